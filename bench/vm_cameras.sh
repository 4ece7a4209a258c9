#!/usr/bin/env bash
# The helper and ustreamer side by side on one virtual camera: v4l2loopback in the virtual machine
# that tests/vm/run boots, fed by ffmpeg with prepared frames (testsrc2), and one viewer reading the
# stream as fast as it can. For YUYV 1280x720, Motion-JPEG 1280x720 and Motion-JPEG 1920x1080 it
# prints each program's CPU time (utime + stime from /proc/PID/stat over a window) per stream part
# the viewer got, and parts/s, side by side, with the ratio helper/ustreamer; windows alternate
# between the two several times in one boot, and the median window counts. In the same boot,
# bench/camera_bench.cpp gives the bare library cost of each way of making a part (its floor/ and
# through_bgra/ figures) on pictures of its own.
#
# ustreamer runs as `ustreamer --device NODE --encoder CPU --workers 2 --host 127.0.0.1 --port P`
# with the camera's format and size, and the helper's JPEG quality (72). It is a benchmark's
# yardstick only, installed here with apt-get when missing. Builds in Release in build-release/;
# needs root (tests/vm/run reads the kernel image). Under emulation every figure is many times a
# real machine's: compare within a run, not with other machines.
#
#   bench/vm_cameras.sh [SECONDS_PER_WINDOW [ROUNDS]]        (defaults 6 and 3)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --guest ]]; then
shift
exec python3 - "$@" <<'EOF'
import json, os, re, socket, statistics, subprocess, sys, threading, time, urllib.parse

build, window, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
HELPER = f"{build}/tavimo-pavisto"
FLOORS = f"{build}/bench/camera_bench"
VIDEO_NR = 43
NODE = f"/dev/video{VIDEO_NR}"
DEVICE = f"/devices/virtual/video4linux/video{VIDEO_NR}"
PORT = 8093
WORK = "/tmp/vm-cameras"
TICK = os.sysconf("SC_CLK_TCK")
INPUTS = [("yuyv", 1280, 720), ("mjpeg", 1280, 720), ("mjpeg", 1920, 1080)]
PATIENCE = 30.0
LENGTH = re.compile(rb"Content-Length: *(\d+)\r\n", re.I)


def log(*what):
    print(*what, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    # Fields after the command name: utime and stime are the 14th and 15th of the line.
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Viewer:
    """Reads a multipart stream as fast as it arrives, counting whole parts."""

    def __init__(self, port, target):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.socket.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.parts = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer, skip = b"", 0
        try:
            while chunk := self.socket.recv(1 << 20):
                if skip:
                    taken = min(skip, len(chunk))
                    skip -= taken
                    chunk = chunk[taken:]
                    if skip:
                        continue
                    self.parts += 1
                buffer += chunk
                while (head := LENGTH.search(buffer)) and (end := buffer.find(b"\r\n\r\n", head.end() - 2)) >= 0:
                    body = end + 4 + int(head.group(1))
                    if body > len(buffer):
                        skip = body - len(buffer)
                        buffer = b""
                        break
                    self.parts += 1
                    buffer = buffer[body:]
                else:
                    buffer = buffer[-256:]
        except OSError:
            pass

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()


def wait_for(what, done):
    deadline = time.monotonic() + PATIENCE
    while not done():
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {what} within {PATIENCE:.0f} s")
        time.sleep(0.1)


def start_helper():
    process = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready = None
    while ready is None:
        event = json.loads(process.stdout.readline())
        if event["event"] == "ready":
            ready = event
    # Later events are not read; they are few and the pipe holds them.
    target = f"/{ready['token']}/stream?device={urllib.parse.quote(DEVICE, safe='')}"
    return process, Viewer(ready["port"], target), lambda: (process.stdin.close(), process.wait())


def start_ustreamer(fourcc, width, height):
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


def measure(start):
    process, viewer, stop = start()
    try:
        wait_for("first parts", lambda: viewer.parts >= 10)
        cpu0, parts0, t0 = cpu_seconds(process.pid), viewer.parts, time.monotonic()
        time.sleep(window)
        cpu1, parts1, t1 = cpu_seconds(process.pid), viewer.parts, time.monotonic()
    finally:
        viewer.close()
        stop()
    parts = parts1 - parts0
    return {"cpu_ms_per_part": 1000 * (cpu1 - cpu0) / max(parts, 1), "parts_per_s": parts / (t1 - t0)}


def prepare(kind, width, height):
    """30 frames of ffmpeg's testsrc2, as the camera will send them."""
    path = f"{WORK}/{kind}-{width}x{height}"
    source = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=30",
              "-frames:v", "30"]
    if kind == "yuyv":
        subprocess.run(source + ["-pix_fmt", "yuyv422", "-f", "rawvideo", path], check=True)
        return path, ["-f", "rawvideo", "-pixel_format", "yuyv422", "-video_size", f"{width}x{height}",
                      "-framerate", "30", "-i", path, "-c:v", "rawvideo"]
    subprocess.run(source + ["-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "4", "-f", "mjpeg", path], check=True)
    return path, ["-f", "mjpeg", "-framerate", "30", "-i", path, "-c:v", "copy"]


def can_capture():
    done = subprocess.run(["v4l2-ctl", "-d", NODE, "--info"], capture_output=True, text=True)
    return "Video Capture" in done.stdout.split("Device Caps", 1)[-1]


def main():
    os.makedirs(WORK, exist_ok=True)
    log(f"guest: {os.cpu_count()} CPUs under emulation; {window:.0f} s windows, {rounds} rounds")
    results = {}
    for kind, width, height in INPUTS:
        name = f"{'YUYV' if kind == 'yuyv' else 'MJPEG'} {width}x{height}"
        log(f"== {name}: preparing frames")
        _, source = prepare(kind, width, height)
        # A fresh module for each writer: v4l2loopback 0.12 takes no second one.
        subprocess.run(["modprobe", "v4l2loopback", "devices=1", f"video_nr={VIDEO_NR}", "card_label=Bench Camera",
                        "exclusive_caps=1"], check=True)
        writer = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", *source,
                                   "-f", "v4l2", NODE])
        try:
            wait_for("frames from ffmpeg", can_capture)
            fourcc = "YUYV" if kind == "yuyv" else "MJPEG"
            windows = {"helper": [], "ustreamer": []}
            for n in range(rounds):
                for program, start in (("helper", start_helper),
                                       ("ustreamer", lambda: start_ustreamer(fourcc, width, height))):
                    figures = measure(start)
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
    done = subprocess.run([FLOORS, f"--benchmark_filter=^(floor|through_bgra)/({inputs})$",
                           "--benchmark_min_warmup_time=2", "--benchmark_repetitions=3", "--benchmark_format=json"],
                          capture_output=True, text=True, check=True)
    best = {}
    for figure in json.loads(done.stdout)["benchmarks"]:
        if figure["run_type"] != "iteration":
            continue
        ms = figure["cpu_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[figure["time_unit"]]
        best[figure["run_name"]] = min(ms, best.get(figure["run_name"], ms))
    for name, ms in best.items():
        way, kind, size = name.split("/")
        print(json.dumps({"floor": f"{way} {kind} {size}", "ms": ms}), flush=True)
        floors.setdefault(f"{kind.upper()} {size}", []).append({"floor": way, "ms": ms})

    def median(windows, key):
        return statistics.median(w[key] for w in windows)
    print()
    print(f"{'input':18} {'helper CPU/part':>16} {'parts/s':>8} {'ustreamer CPU/part':>19} {'parts/s':>8}"
          f" {'helper/ustreamer':>17}   library floor")
    for name, windows in results.items():
        helper, ustreamer = median(windows["helper"], "cpu_ms_per_part"), median(windows["ustreamer"], "cpu_ms_per_part")
        floor = ", ".join(f"{f['floor']} {f['ms']:.2f} ms" for f in floors.get(name, []))
        print(f"{name:18} {helper:13.2f} ms {median(windows['helper'], 'parts_per_s'):8.1f}"
              f" {ustreamer:16.2f} ms {median(windows['ustreamer'], 'parts_per_s'):8.1f}"
              f" {helper / ustreamer:17.2f}   {floor}")
    print(json.dumps({"windows": results}))


main()
EOF
fi

window=${1:-6}
rounds=${2:-3}
if [[ $(dpkg-query -W -f='${Status}' ustreamer 2>/dev/null || true) != "install ok installed" ]]; then
  echo "installing ustreamer (for this benchmark only)" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ustreamer >/dev/null
fi
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 tavimo-pavisto camera_bench >/dev/null
# Three inputs, two programs, a few seconds each to start and warm up, and the frames to prepare.
PAVISTO_VM_TIMEOUT=$((600 + 6 * rounds * (window + 15))) tests/vm/run bench/vm_cameras.sh --guest "$build" "$window" "$rounds"
