#!/usr/bin/env python3
"""The helper and ustreamer side by side on one virtual camera: v4l2loopback in the virtual machine
that tests/vm/run boots, fed by ffmpeg with prepared frames (testsrc2), and one viewer reading the
stream as fast as it can. For YUYV 1280x720, Motion-JPEG 1280x720 and Motion-JPEG 1920x1080 it
prints each program's CPU time (utime + stime from /proc/PID/stat over a window) per stream part
the viewer got, and parts/s, side by side, with the ratio helper/ustreamer; windows alternate
between the two several times in one boot, and the median window counts. In the same boot,
bench/camera_bench.cpp gives the bare library cost of each way of making a part (its floor/ and
through_bgra/ figures) on pictures of its own.

ustreamer runs as `ustreamer --device NODE --encoder CPU --workers 2 --host 127.0.0.1 --port P`
with the camera's format and size, and the helper's JPEG quality (72). It is a benchmark's
yardstick only, installed here with apt-get when missing. Builds in Release in build-release/ (the
release preset); needs root (tests/vm/run reads the kernel image). Under emulation every figure is
many times a real machine's: compare within a run, not with other machines.

  bench/vm_cameras.py [SECONDS_PER_WINDOW [ROUNDS]]        (defaults 6 and 3)
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

import benchkit
from benchkit import Viewer, cpu_seconds, log

VIDEO_NR = 43
NODE = f"/dev/video{VIDEO_NR}"
DEVICE = f"/devices/virtual/video4linux/video{VIDEO_NR}"
PORT = 8093
WORK = "/tmp/vm-cameras"
INPUTS = [("yuyv", 1280, 720), ("mjpeg", 1280, 720), ("mjpeg", 1920, 1080)]


def wait_for(what, done):
    benchkit.wait_for(what, done, every=0.1)


class Guest:
    """What runs inside the virtual machine, from the host's tree (read-only there)."""

    def __init__(self, build, window, rounds):
        self.helper = f"{build}/tavimo-pavisto"
        self.floors_program = f"{build}/bench/camera_bench"
        self.window, self.rounds = window, rounds

    def start_helper(self):
        process = subprocess.Popen([self.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        ready = None
        while ready is None:
            event = json.loads(process.stdout.readline())
            if event["event"] == "ready":
                ready = event
        # Later events are not read; they are few and the pipe holds them.
        target = f"/{ready['token']}/stream?device={urllib.parse.quote(DEVICE, safe='')}"
        return process, Viewer(ready["port"], target), lambda: (process.stdin.close(), process.wait())

    def start_ustreamer(self, fourcc, width, height):
        command = ["ustreamer", "--device", NODE, "--encoder", "CPU", "--workers", "2", "--host", "127.0.0.1",
                   "--port", str(PORT), "--format", fourcc, "--resolution", f"{width}x{height}", "--quality", "72"]
        log_file = open(f"{WORK}/ustreamer.log", "w")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("ustreamer listening", listening)

        def stop():
            process.terminate()
            process.wait()
            log_file.close()
        return process, Viewer(PORT, "/stream"), stop

    def measure(self, start):
        process, viewer, stop = start()
        try:
            wait_for("first parts", lambda: viewer.parts >= 10)
            cpu0, parts0, t0 = cpu_seconds(process.pid), viewer.parts, time.monotonic()
            time.sleep(self.window)
            cpu1, parts1, t1 = cpu_seconds(process.pid), viewer.parts, time.monotonic()
        finally:
            viewer.close()
            stop()
        parts = parts1 - parts0
        return {"cpu_ms_per_part": 1000 * (cpu1 - cpu0) / max(parts, 1), "parts_per_s": parts / (t1 - t0)}

    @staticmethod
    def prepare(kind, width, height):
        """30 frames of ffmpeg's testsrc2, as the camera will send them."""
        path = f"{WORK}/{kind}-{width}x{height}"
        source = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  f"testsrc2=size={width}x{height}:rate=30", "-frames:v", "30"]
        if kind == "yuyv":
            subprocess.run(source + ["-pix_fmt", "yuyv422", "-f", "rawvideo", path], check=True)
            return path, ["-f", "rawvideo", "-pixel_format", "yuyv422", "-video_size", f"{width}x{height}",
                          "-framerate", "30", "-i", path, "-c:v", "rawvideo"]
        subprocess.run(source + ["-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "4", "-f", "mjpeg", path], check=True)
        return path, ["-f", "mjpeg", "-framerate", "30", "-i", path, "-c:v", "copy"]

    @staticmethod
    def can_capture():
        done = subprocess.run(["v4l2-ctl", "-d", NODE, "--info"], capture_output=True, text=True)
        return "Video Capture" in done.stdout.split("Device Caps", 1)[-1]

    def run(self):
        os.makedirs(WORK, exist_ok=True)
        log(f"guest: {os.cpu_count()} CPUs under emulation; {self.window:.0f} s windows, {self.rounds} rounds")
        results = {}
        for kind, width, height in INPUTS:
            name = f"{'YUYV' if kind == 'yuyv' else 'MJPEG'} {width}x{height}"
            log(f"== {name}: preparing frames")
            _, source = self.prepare(kind, width, height)
            # A fresh module for each writer: v4l2loopback 0.12 takes no second one.
            subprocess.run(["modprobe", "v4l2loopback", "devices=1", f"video_nr={VIDEO_NR}",
                            "card_label=Bench Camera", "exclusive_caps=1"], check=True)
            writer = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", *source,
                                       "-f", "v4l2", NODE])
            try:
                wait_for("frames from ffmpeg", self.can_capture)
                fourcc = "YUYV" if kind == "yuyv" else "MJPEG"
                windows = {"helper": [], "ustreamer": []}
                for n in range(self.rounds):
                    for program, start in (("helper", self.start_helper),
                                           ("ustreamer", lambda: self.start_ustreamer(fourcc, width, height))):
                        figures = self.measure(start)
                        windows[program].append(figures)
                        log(f"   round {n + 1} {program:9}  {figures['cpu_ms_per_part']:7.2f} ms CPU/part"
                            f"  {figures['parts_per_s']:5.1f} parts/s")
                with open(f"{WORK}/ustreamer.log") as f:
                    said = [line.strip() for line in f if re.search(r"encoder|JPEG", line, re.I)]
                log("   ustreamer: " + (" | ".join(said[:3]) or "(nothing about its encoder)"))
                results[name] = windows
            finally:
                writer.kill()
                writer.wait()
                subprocess.run(["rmmod", "v4l2loopback"])

        floors = {}
        inputs = "|".join(f"{kind}/{width}x{height}" for kind, width, height in INPUTS)
        # Under emulation the first run of any code pays for its translation: warm up, then the best of
        # three.
        done = subprocess.run([self.floors_program, f"--benchmark_filter=^(floor|through_bgra)/({inputs})$",
                               "--benchmark_min_warmup_time=2", "--benchmark_repetitions=3", "--benchmark_format=json"],
                              capture_output=True, text=True, check=True)
        best = benchkit.best_runs(json.loads(done.stdout)["benchmarks"])
        for name, ms in ((name, benchkit.cpu_ms(figure)) for name, figure in best.items()):
            way, kind, size = name.split("/")
            print(json.dumps({"floor": f"{way} {kind} {size}", "ms": ms}), flush=True)
            floors.setdefault(f"{kind.upper()} {size}", []).append({"floor": way, "ms": ms})

        def median(windows, key):
            return statistics.median(w[key] for w in windows)
        print()
        print(f"{'input':18} {'helper CPU/part':>16} {'parts/s':>8} {'ustreamer CPU/part':>19} {'parts/s':>8}"
              f" {'helper/ustreamer':>17}   library floor")
        for name, windows in results.items():
            helper = median(windows["helper"], "cpu_ms_per_part")
            ustreamer = median(windows["ustreamer"], "cpu_ms_per_part")
            floor = ", ".join(f"{f['floor']} {f['ms']:.2f} ms" for f in floors.get(name, []))
            print(f"{name:18} {helper:13.2f} ms {median(windows['helper'], 'parts_per_s'):8.1f}"
                  f" {ustreamer:16.2f} ms {median(windows['ustreamer'], 'parts_per_s'):8.1f}"
                  f" {helper / ustreamer:17.2f}   {floor}")
        print(json.dumps({"windows": results}))


def host(window, rounds):
    """Builds what the guest runs and boots the virtual machine that runs it."""
    installed = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "ustreamer"], capture_output=True, text=True)
    if installed.stdout != "install ok installed":
        log("installing ustreamer (for this benchmark only)")
        benchkit.run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL)
        benchkit.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "ustreamer"],
                     stdout=subprocess.DEVNULL, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    build = benchkit.RELEASE_DIR
    benchkit.build(benchkit.RELEASE, "tavimo-pavisto", "camera_bench")
    # Three inputs, two programs, a few seconds each to start and warm up, and the frames to prepare.
    timeout = int(600 + 6 * rounds * (window + 15))
    os.environ["PAVISTO_VM_TIMEOUT"] = str(timeout)
    command = ["tests/vm/run", "python3", "bench/vm_cameras.py", "--guest", build, f"{window:g}", str(rounds)]
    os.execv(command[0], command)


def main(arguments):
    benchkit.at_root()
    if arguments[:1] == ["--guest"]:
        build, window, rounds = arguments[1], float(arguments[2]), int(arguments[3])
        Guest(build, window, rounds).run()
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("window", nargs="?", type=float, default=6.0, help="seconds per window (default 6)")
    parser.add_argument("rounds", nargs="?", type=int, default=3, help="rounds of each input (default 3)")
    args = parser.parse_args(arguments)
    host(args.window, args.rounds)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
