#!/usr/bin/env python3
"""Real clients against the simulator over loopback: ffprobe/ffmpeg read the Motion-JPEG stream,
curl fetches a snapshot, headless Chromium shows the stream in an <img>."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

# The simulator's default device: 1179x2556, streamed at 664x1440.
FULL = (1179, 2556)
STREAMED = (664, 1440)
failures = []


def check(condition, message):
    print(("ok    " if condition else "FAIL  ") + message, flush=True)
    if not condition:
        failures.append(message)


def start_helper(binary):
    helper = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env={k: v for k, v in os.environ.items() if k != "PAVISTO_SIM"})
    ready = devices = None
    while ready is None or devices is None:
        event = json.loads(helper.stdout.readline())
        if event["event"] == "ready":
            ready = event
        elif event["event"] == "devices" and ready is not None:
            devices = event
    base = f"http://127.0.0.1:{ready['port']}/{ready['token']}"
    device = urllib.parse.quote(devices["devices"][0]["id"])
    return helper, f"{base}/stream?device={device}", f"{base}/snapshot.png?device={device}"


def run(command, timeout=60):
    return subprocess.run(command, capture_output=True, timeout=timeout)


def ffmpeg_reads_the_stream(stream):
    # Every one of 30 parts decoded, each at the streamed size, with no decoder complaint.
    probe = run(["ffprobe", "-v", "error", "-f", "mpjpeg", "-i", stream, "-select_streams", "v",
                 "-show_entries", "frame=width,height", "-of", "csv=p=0", "-read_intervals", "%+#30"])
    sizes = probe.stdout.decode().split()
    check(len(sizes) >= 30, f"ffprobe decoded {len(sizes)} parts (want at least 30)")
    check(all(s == f"{STREAMED[0]},{STREAMED[1]}" for s in sizes), f"every part is {STREAMED[0]}x{STREAMED[1]}")
    check(probe.stderr == b"", f"no decoder errors: {probe.stderr.decode()[:200]}")


def rgb_pixels(png, width):
    raw = run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]).stdout
    return lambda x, y: tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3])


def near(rgb, expected, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, expected))


def pattern_points(width, height):
    return {
        "top bar": ((7 * width) // 8, height // 32, (48, 48, 48)),
        "upper left": (width // 4, height // 4, (255, 0, 0)),
        "upper right": ((3 * width) // 4, height // 4, (0, 255, 0)),
        "lower left": (width // 4, (7 * height) // 8, (0, 0, 255)),
        "lower right": ((3 * width) // 4, (7 * height) // 8, (255, 255, 0)),
    }


def curl_fetches_a_snapshot(snapshot, workdir):
    png = os.path.join(workdir, "snapshot.png")
    answer = run(["curl", "-sS", "-o", png, "-w", "%{http_code} %{content_type}", snapshot])
    check(answer.stdout.decode() == "200 image/png", f"curl: {answer.stdout.decode()}")
    probe = run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0", png])
    check(probe.stdout.decode().strip() == f"{FULL[0]},{FULL[1]},rgba", f"snapshot is {probe.stdout.decode().strip()}")
    pixel = rgb_pixels(png, FULL[0])
    for name, (x, y, colour) in pattern_points(*FULL).items():
        check(pixel(x, y) == colour, f"snapshot {name} at ({x},{y}) is exactly {colour}: {pixel(x, y)}")


def chromium_shows_the_stream(stream, workdir):
    browser = shutil.which("chromium")
    if not browser:
        check(False, "chromium is installed")
        return
    shown = (STREAMED[0] // 2, STREAMED[1] // 2)
    page = os.path.join(workdir, "page.html")
    with open(page, "w") as f:
        f.write(f'<!doctype html><body style="margin:0;background:#000">'
                f'<img src="{stream}" style="display:block;width:{shown[0]}px;height:{shown[1]}px">')
    shot = os.path.join(workdir, "shot.png")
    run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
         f"--user-data-dir={os.path.join(workdir, 'profile')}", f"--window-size={shown[0]},{shown[1]}",
         "--hide-scrollbars", "--timeout=4000", f"--screenshot={shot}", "file://" + page], timeout=120)
    check(os.path.exists(shot), "chromium took a screenshot")
    if not os.path.exists(shot):
        return
    pixel = rgb_pixels(shot, shown[0])
    for name, (x, y, colour) in pattern_points(*shown).items():
        check(near(pixel(x, y), colour), f"browser shows the {name} at ({x},{y}) as {colour}: {pixel(x, y)}")


def main():
    helper, stream, snapshot = start_helper(sys.argv[1])
    try:
        with tempfile.TemporaryDirectory() as workdir:
            ffmpeg_reads_the_stream(stream)
            curl_fetches_a_snapshot(snapshot, workdir)
            chromium_shows_the_stream(stream, workdir)
    finally:
        helper.stdin.close()
        status = helper.wait(timeout=5)
    check(status == 0, f"helper exited with status {status} after its input closed")
    print(f"{len(failures)} failed" if failures else "all real-client checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
