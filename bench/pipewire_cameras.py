#!/usr/bin/env python3
"""The helper on PipeWire cameras beside GStreamer, the one general streamer that reads them. For each
input (YUY2 1280x720, Motion-JPEG 1280x720 and Motion-JPEG 1920x1080, 30 frames/s), alternating
several rounds, in a private session (scripts/desktop-session) with one test camera
(scripts/pipewire-camera: colour bars with a moving block, Motion-JPEG as 4:2:2 at quality 85,
each buffer stamped with the time it was made, as a V4L2 camera's node stamps it):
  helper     tavimo-pavisto-pipewire, one viewer reading /TOKEN/stream?device=ID over loopback as
             fast as it can: its CPU time (utime + stime from /proc/PID/stat, all threads) over a
             window per stream part the viewer got, parts/s and kB per part;
  gstreamer  gst-launch-1.0 reading the same node and making what the helper makes of it, the
             multipart stream written to a pipe and counted the same way:
               YUY2         videoconvert to I420 (the helper encodes 4:2:0) ! jpegenc quality=72
               MJPEG fits   the camera's JPEG forwarded, as the helper does with one no larger
                            than the stream size (capture/stream_encoder.cpp)
               MJPEG larger jpegdec, scaled to the helper's stream size (longest edge 1440,
                            capture/tunables.h: 1920x1080 -> 1440x810) ! jpegenc quality=72
             each then ! multipartmux ! fdsink.
The median window counts. Then bench/camera_bench's floor/<input>: the library calls alone on
prepared buffers, CPU per part (median of 3 repetitions). Its pictures are camera_bench's own
(noisy), not the test camera's flat bars, which cost less to decode and encode:
helper/floor compares work, not the same pixels; helper/gstreamer compares the same frames.

CPU time, not wall time, and medians, because the machine may be shared; the load average is
printed before and after. /proc counts CPU in clock ticks (10 ms at 100 Hz): a forwarded JPEG's
window is a few ticks. The camera's own process (libyuv, and TurboJPEG for Motion-JPEG) runs
beside and is not counted. Builds in Release in build-release/ (the release preset; ccache when
present).

  bench/pipewire_cameras.py [SECONDS_PER_WINDOW [ROUNDS]]        (defaults 6 and 3)
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

import benchkit
from benchkit import Parts, Viewer, cpu_seconds, log, wait_for

CAMERA = "Bench"
NODE = "test-camera.Bench"  # the node.name scripts/pipewire-camera gives it
INPUTS = [("YUY2", 1280, 720), ("MJPG", 1280, 720), ("MJPG", 1920, 1080)]
STREAM_MAX_EDGE = 1440  # capture/tunables.h
WARM_PARTS = 30


def load():
    return f"{benchkit.load()} on {os.cpu_count()} cores"


def stream_size(width, height):
    longest = max(width, height)
    if longest <= STREAM_MAX_EDGE:
        return width, height
    return tuple(max(1, int(edge * STREAM_MAX_EDGE / longest + 0.5)) for edge in (width, height))


class Bench:
    def __init__(self, build, window, rounds, work):
        self.helper = f"{build}/tavimo-pavisto-pipewire"
        self.floors_program = f"{build}/bench/camera_bench"
        self.window, self.rounds, self.work = window, rounds, work

    def start_helper(self, env, fourcc, width, height):
        helper = benchkit.Helper(self.helper, env, stderr=open(f"{self.work}/helper.log", "a"))
        ready = helper.ready()

        def camera():
            for _, event in helper.events:
                if event["event"] == "devices":
                    found = next((d["id"] for d in event["devices"] if d["name"] == CAMERA), None)
                    if found:
                        return found
            return None
        wait_for("the camera listed", camera)
        viewer = Viewer(ready["port"], f"/{ready['token']}/stream?device={urllib.parse.quote(camera(), safe='')}")

        def stop():
            viewer.close()
            helper.end()
        return helper.process, viewer, stop

    def start_gstreamer(self, env, fourcc, width, height):
        sw, sh = stream_size(width, height)
        if fourcc != "MJPG":
            make = [f"video/x-raw,format={fourcc}", "!", "videoconvert", "!", "videoscale", "!",
                    f"video/x-raw,format=I420,width={sw},height={sh}", "!", "jpegenc", "quality=72"]
        elif (sw, sh) == (width, height):
            make = ["image/jpeg"]
        else:
            make = ["image/jpeg", "!", "jpegdec", "!", "videoconvert", "!", "videoscale", "!",
                    f"video/x-raw,format=I420,width={sw},height={sh}", "!", "jpegenc", "quality=72"]
        # pipewiresrc links only with caps to offer: each way names the camera's format.
        command = ["gst-launch-1.0", "-q", "pipewiresrc", f"target-object={NODE}", "!", *make, "!", "multipartmux",
                   "!", "fdsink", "fd=1"]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=open(f"{self.work}/gstreamer.log", "a"), env=env)
        fd = process.stdout.fileno()

        def stop():
            process.terminate()
            process.wait()
            process.stdout.close()
        return process, Parts(lambda n: os.read(fd, n)), stop

    def measure(self, start):
        process, parts, stop = start()
        try:
            wait_for("first parts", lambda: parts.parts >= WARM_PARTS)
            cpu0, parts0, bytes0, t0 = cpu_seconds(process.pid), parts.parts, parts.bytes, time.monotonic()
            time.sleep(self.window)
            cpu1, parts1, bytes1, t1 = cpu_seconds(process.pid), parts.parts, parts.bytes, time.monotonic()
        finally:
            stop()
        count = max(parts1 - parts0, 1)
        return {"cpu_ms_per_part": 1000 * (cpu1 - cpu0) / count, "parts_per_s": (parts1 - parts0) / (t1 - t0),
                "kb_per_part": (bytes1 - bytes0) / count / 1000}

    def session(self, fourcc, width, height):
        """A private PipeWire session with the one camera; its environment and how to end it."""
        return benchkit.desktop_session([f"{CAMERA},{fourcc},{width}x{height},30"], os.environ,
                                        open(f"{self.work}/session.log", "a"))

    def floors(self):
        inputs = "|".join(f"{'yuyv' if fourcc == 'YUY2' else 'mjpeg'}/{w}x{h}" for fourcc, w, h in INPUTS)
        done = subprocess.run([self.floors_program, f"--benchmark_filter=^floor/({inputs})$",
                               "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                               "--benchmark_format=json"],
                              capture_output=True, text=True, check=True)
        found = {}
        for figure in json.loads(done.stdout)["benchmarks"]:
            if figure.get("aggregate_name") == "median":
                ms = benchkit.cpu_ms(figure)
                _, kind, size = figure["run_name"].split("/")
                found[("YUY2" if kind == "yuyv" else "MJPG", size)] = ms
                print(json.dumps({"floor": figure["run_name"], "cpu_ms": ms}), flush=True)
        return found

    def run(self):
        log(f"load average before: {load()}; {self.window:.0f} s windows, {self.rounds} rounds")
        results = {}
        for fourcc, width, height in INPUTS:
            name = f"{fourcc} {width}x{height}"
            sw, sh = stream_size(width, height)
            log(f"== {name} -> stream {sw}x{sh}")
            windows = {"helper": [], "gstreamer": []}
            env, end = self.session(fourcc, width, height)
            try:
                for n in range(self.rounds):
                    for program, start in (("helper", self.start_helper), ("gstreamer", self.start_gstreamer)):
                        figures = self.measure(lambda: start(env, fourcc, width, height))
                        windows[program].append(figures)
                        log(f"   round {n + 1} {program:9}  {figures['cpu_ms_per_part']:7.2f} ms CPU/part"
                            f"  {figures['parts_per_s']:5.1f} parts/s  {figures['kb_per_part']:6.1f} kB/part")
            finally:
                end()
            results[name] = windows
        log("== floors (bench/camera_bench floor/)")
        floor = self.floors()
        log(f"load average after: {load()}")

        def median(windows, key):
            return statistics.median(w[key] for w in windows)
        print()
        print(f"{'input':16} {'helper CPU/part':>15} {'parts/s':>7} {'kB/part':>7} {'GStreamer CPU/part':>18}"
              f" {'parts/s':>7} {'kB/part':>7} {'helper/GSt':>10} {'floor':>9} {'helper/floor':>12}")
        for (fourcc, width, height), (name, windows) in zip(INPUTS, results.items()):
            h, g = median(windows["helper"], "cpu_ms_per_part"), median(windows["gstreamer"], "cpu_ms_per_part")
            f = floor.get((fourcc, f"{width}x{height}"))
            # A forwarded JPEG's floor is one copy: no ratio worth printing.
            ratio = "forwarded" if fourcc == "MJPG" and stream_size(width, height) == (width, height) else f"{h / f:.2f}"
            print(f"{name:16} {h:12.2f} ms {median(windows['helper'], 'parts_per_s'):7.1f}"
                  f" {median(windows['helper'], 'kb_per_part'):7.1f} {g:15.2f} ms"
                  f" {median(windows['gstreamer'], 'parts_per_s'):7.1f} {median(windows['gstreamer'], 'kb_per_part'):7.1f}"
                  f" {h / g:10.2f} {f:6.3f} ms {ratio:>12}")
        print(json.dumps({"load_after": load(), "windows": results}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("window", nargs="?", type=float, default=6.0, help="seconds per window (default 6)")
    parser.add_argument("rounds", nargs="?", type=int, default=3, help="rounds of each input (default 3)")
    args = parser.parse_args()
    benchkit.at_root()

    # A preset cannot ask whether ccache is there: the launcher is given here when it is.
    launcher = ()
    if shutil.which("ccache"):
        launcher = ("-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    build = benchkit.RELEASE_DIR
    benchkit.build(benchkit.RELEASE, "tavimo-pavisto-pipewire", "camera_bench", "pipewire_test_camera", settings=launcher)
    os.environ["PIPEWIRE_TEST_CAMERA"] = f"{os.getcwd()}/{build}/tests/pipewire/pipewire_test_camera"

    work = tempfile.mkdtemp(prefix="pipewire-cameras.")
    Bench(build, args.window, args.rounds, work).run()
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
