#!/usr/bin/env python3
"""End-to-end figures of the Motion-JPEG stream, all as ratios measured in this one run:
  1. the built helper on a simulated 2048x2732 device at 60 frames/s with 1, 10 and 50 viewers
     reading over loopback (bench/stream_viewers.cpp): frames/s per viewer, the helper's CPU time
     per encoded frame against the library floor (ARGBScale + tjCompress2 on prepared buffers),
     resident memory;
  2. arrival on work to send completion with one viewer, against the floor (bench/pipeline_bench.cpp);
  3. GStreamer and ffmpeg scaling and encoding the same pictures, CPU time per frame;
  and, where perf may sample, where the helper's time goes with 50 viewers.
Builds in Release in build-release/ (the release preset, shared with bench/imaging.py). CPU time,
not wall time, wherever it can be, and the best of several runs, so other work on the machine
disturbs the figures little; how busy the machine was is printed too. Takes about three minutes.
  bench/stream.py [SECONDS_PER_WINDOW [WINDOWS]]
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import benchkit

WIDTH, HEIGHT, FPS, FRAMES = 2048, 2732, 60, 60


def lines_of(command):
    """The JSON lines a command prints."""
    done = benchkit.run(command, stdout=subprocess.PIPE, text=True)
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def cpu_of(figures, label, command, scratch):
    """CPU seconds (user + system) of one command, as one figure."""
    with open(os.path.join(scratch, "err"), "w+") as err:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=err)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode:
            err.seek(0)
            sys.stderr.write(err.read())
            sys.exit(1)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    figures.append({"kind": "tool", "tool": label, "frames": FRAMES, "cpu_s": round(cpu, 3)})


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += f.read().split()
    return found


def can_profile(scratch):
    if not shutil.which("perf"):
        return False
    done = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", os.path.join(scratch, "probe.data"), "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def profile(figures, viewers, helper, scratch):
    """Where the helper's time goes with 50 viewers, by sampling: the share of libyuv and TurboJPEG
    is the library work, so total / that share estimates CPU per frame against the floor in a way
    that load on the machine (which slows both alike) does not move."""
    benchkit.log("profile with 50 viewers ...")
    data = os.path.join(scratch, "perf.data")
    with open(os.path.join(scratch, "profiled.jsonl"), "w") as out:
        driver = subprocess.Popen([viewers, "viewers", helper, str(WIDTH), str(HEIGHT), str(FPS), "6", "1", "50"],
                                  stdout=out)
        time.sleep(3)
        sampled = children(driver.pid)
        if sampled:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-p", ",".join(sampled), "-o", data,
                            "--", "sleep", "4"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if driver.wait():
            sys.exit(driver.returncode)
    if not sampled:
        return
    done = subprocess.run(["perf", "report", "-i", data, "--sort", "dso", "--stdio"], capture_output=True, text=True)
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].endswith("%"):
            figures.append({"kind": "profile", "dso": fields[1], "share": float(fields[0][:-1]) / 100})


def other_encoders(figures, viewers, scratch):
    raw = os.path.join(scratch, "frames.bgra")
    benchkit.run([viewers, "dump", str(WIDTH), str(HEIGHT), str(FRAMES), raw])
    first = figures[0]
    sw, sh = first["scaled_width"], first["scaled_height"]
    frame_bytes = WIDTH * HEIGHT * 4
    gst_input = ["gst-launch-1.0", "-q", "filesrc", f"location={raw}", f"blocksize={frame_bytes}",
                 "!", "rawvideoparse", "format=bgra", f"width={WIDTH}", f"height={HEIGHT}", f"framerate={FPS}/1"]
    gst_out = os.path.join(scratch, "gst.mjpeg")
    gst = gst_input + ["!", "videoscale", "!", f"video/x-raw,width={sw},height={sh}", "!", "videoconvert", "!",
                       "jpegenc", "quality=72", "!", "multipartmux", "!", "filesink", f"location={gst_out}"]
    ff_input = ["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{WIDTH}x{HEIGHT}",
                "-r", str(FPS), "-i", raw]

    # ffmpeg's -q:v is not a 0-100 quality: take the value whose average JPEG is closest in size to ours.
    ours = first["jpeg_bytes"]
    best_q = best_gap = None
    probe = os.path.join(scratch, "q.mjpeg")
    for q in (3, 4, 5, 6, 7, 8):
        benchkit.run(ff_input + ["-frames:v", "12", "-vf", f"scale={sw}:{sh}:flags=bilinear", "-c:v", "mjpeg",
                                 "-q:v", str(q), "-f", "image2pipe", "-y", probe])
        gap = abs(os.path.getsize(probe) / 12 - ours)
        if best_q is None or gap < best_gap:
            best_q, best_gap = q, gap
    ff_out = os.path.join(scratch, "ff.mjpeg")
    ff = ff_input + ["-vf", f"scale={sw}:{sh}:flags=bilinear", "-c:v", "mjpeg", "-q:v", str(best_q), "-f", "mpjpeg",
                     "-y", ff_out]
    figures.append({"kind": "ffmpeg_q", "q": best_q})

    for _ in range(3):
        cpu_of(figures, "gstreamer", gst, scratch)
        cpu_of(figures, "ffmpeg", ff, scratch)
    for _ in range(2):
        cpu_of(figures, "gstreamer_input", gst_input + ["!", "fakesink", "enable-last-sample=false", "sync=false"],
               scratch)
        cpu_of(figures, "ffmpeg_input", ff_input + ["-c", "copy", "-f", "null", "-"], scratch)
    figures.append({"kind": "sizes", "gstreamer": os.path.getsize(gst_out), "ffmpeg": os.path.getsize(ff_out),
                    "frames": FRAMES})


def report(figures, pipeline):
    floor = min((f for f in figures if f["kind"] == "floor"), key=lambda f: f["floor_cpu_s"])
    fl = floor["floor_cpu_s"]
    print(f"pictures: {floor['width']}x{floor['height']} simulator pattern, scaled to "
          f"{floor['scaled_width']}x{floor['scaled_height']}, JPEG {floor['jpeg_bytes'] / 1e3:.1f} KB")
    print(f"floor (ARGBScale + tjCompress2, prepared buffers): {fl * 1e3:.2f} ms CPU per frame; "
          f"StreamEncoder::streamJpeg {floor['stream_jpeg_cpu_s'] * 1e3:.2f} ms; "
          f"simulator {floor['sim_frame_cpu_s'] * 1e6:.0f} us per frame made")

    print("\nhelper, 60 frames/s source, encoder paced to 1/31 s; each window's CPU per encoded frame is set"
          " against a floor measured just before it (best window; median window in brackets)")
    print(f"  {'viewers':>7}  {'fps/viewer min':>14}  {'median':>6}  {'CPU/frame':>9}  {'x floor':>14}"
          f"  {'RSS MB':>6}  {'machine busy':>12}")
    counts = sorted({f["viewers"] for f in figures if f["kind"] == "viewers"})
    per_frame, ratios = {}, {}
    for n in counts:
        runs = [f for f in figures if f["kind"] == "viewers" and f["viewers"] == n]
        cpu = min(r["helper_cpu_per_frame_s"] for r in runs)
        r = sorted(r["helper_cpu_per_frame_s"] / r["floor_cpu_s"] for r in runs)
        per_frame[n], ratios[n] = cpu, r[0]
        print(f"  {n:>7}  {max(r['fps_min'] for r in runs):>14.1f}  {max(r['fps_median'] for r in runs):>6.1f}"
              f"  {cpu * 1e3:>7.2f}ms  {r[0]:>5.2f} ({r[len(r) // 2]:.2f})"
              f"  {max(r['vm_rss_kb'] for r in runs) / 1024:>6.1f}"
              f"  {min(r['machine_busy'] for r in runs) * 100:>11.0f}%"
              + ("  broken streams!" if any(r["broken"] for r in runs) else ""))
    if 1 in per_frame and 50 in per_frame:
        rss = {n: max(f["vm_rss_kb"] for f in figures if f["kind"] == "viewers" and f["viewers"] == n) for n in (1, 50)}
        print(f"  resident memory per extra viewer: {(rss[50] - rss[1]) / 49:.0f} KB (the rest is mostly the"
              f" simulator's pool of {floor['width']}x{floor['height']} frames, "
              f"{floor['width'] * floor['height'] * 4 / 2**20:.1f} MB each)")
    if 50 in per_frame:
        print(f"  goal: 50 viewers <= 1.3x floor: {ratios[50]:.2f}x {'met' if ratios[50] <= 1.3 else 'MISSED'}")
        fps = max(f["fps_min"] for f in figures if f["kind"] == "viewers" and f["viewers"] == 50)
        print(f"  goal: every viewer >= 30 fps with 50 viewers: slowest {fps:.1f} {'met' if fps >= 30 else 'MISSED'}")

    shares = {f["dso"]: f["share"] for f in figures if f["kind"] == "profile"}
    if shares:
        lib = sum(v for k, v in shares.items() if k.startswith(("libyuv", "libturbojpeg")))
        kernel = sum(v for k, v in shares.items() if k.startswith("[kernel"))
        print(f"  profile at 50 viewers: libyuv + TurboJPEG {lib * 100:.0f}% of the helper's CPU, kernel"
              f" {kernel * 100:.0f}% (TCP sends), the rest {(1 - lib - kernel) * 100:.0f}%;"
              f" load-independent estimate {1 / lib:.2f}x floor")

    with open(pipeline) as f:
        best = benchkit.best_runs(json.load(f)["benchmarks"], by=lambda figure: figure["median_ms"])
    bench = {name.removesuffix("/manual_time"): figure for name, figure in best.items()}
    pipe, pfloor = bench["pipeline/arrival_to_sent"], bench["pipeline/floor"]
    gap = pipe["median_ms"] - pfloor["median_ms"]
    print("\narrival on work to last byte handed to the socket, one viewer (median; best of the repetitions)")
    print(f"  pipeline {pipe['median_ms']:.2f} ms wall ({pipe['median_cpu_ms']:.2f} ms CPU of work)"
          f"  floor {pfloor['median_ms']:.2f} ms wall ({pfloor['median_cpu_ms']:.2f} ms CPU)"
          f"  difference {gap:+.2f} ms wall, {pipe['median_cpu_ms'] - pfloor['median_cpu_ms']:+.2f} ms CPU"
          f"  (goal <= +2 ms: {'met' if gap <= 2 else 'MISSED'})")

    tools = {}
    for f in figures:
        if f["kind"] == "tool":
            tools[f["tool"]] = min(tools.get(f["tool"], 1e9), f["cpu_s"] / f["frames"])
    sizes = next(f for f in figures if f["kind"] == "sizes")
    q = next(f for f in figures if f["kind"] == "ffmpeg_q")["q"]
    # Ours as the best 50-viewer ratio times the floor of this run, so that all rows share one floor.
    ours = ratios.get(50, ratios[max(ratios)]) * fl
    print("\nthe same pictures through other encoders (CPU per frame, best of 3; input = reading the raw"
          " frames alone)")
    print(f"  {'':28}{'CPU/frame':>10}  {'x floor':>7}  {'x ours@50':>9}  {'avg bytes':>9}")
    rows = [("helper, 50 viewers", ours, floor["jpeg_bytes"]),
            ("GStreamer jpegenc quality=72", tools["gstreamer"], sizes["gstreamer"] / sizes["frames"]),
            ("  less its input", tools["gstreamer"] - tools["gstreamer_input"], None),
            (f"ffmpeg mjpeg -q:v {q}", tools["ffmpeg"], sizes["ffmpeg"] / sizes["frames"]),
            ("  less its input", tools["ffmpeg"] - tools["ffmpeg_input"], None)]
    for label, cpu, size in rows:
        print(f"  {label:28}{cpu * 1e3:>8.2f}ms  {cpu / fl:>7.2f}  {cpu / ours:>9.2f}  "
              + (f"{size / 1e3:>7.1f}KB" if size else ""))
    g, f_ = tools["gstreamer"] / ours, tools["ffmpeg"] / ours
    print(f"  goal: GStreamer / ours >= 1.8: {g:.2f} {'met' if g >= 1.8 else 'MISSED'};"
          f"  ffmpeg / ours >= 3: {f_:.2f} {'met' if f_ >= 3 else 'MISSED'}")
    load = next(f for f in figures if f["kind"] == "load")["after"]
    print(f"\nload average after: {load}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("window", nargs="?", default="4", help="seconds per window (default 4)")
    parser.add_argument("windows", nargs="?", default="3", help="windows for each count of viewers (default 3)")
    args = parser.parse_args()
    benchkit.at_root()

    release = benchkit.RELEASE_DIR
    benchkit.build(benchkit.RELEASE, "tavimo-pavisto-sim", "stream_viewers", "pipeline_bench")
    viewers = f"{release}/bench/stream_viewers"
    helper = f"{release}/tavimo-pavisto-sim"

    with tempfile.TemporaryDirectory() as scratch:
        benchkit.log(f"load average before: {benchkit.load()} on {benchkit.cores()} cores")
        benchkit.log("floor ...")
        figures = lines_of([viewers, "floor", str(WIDTH), str(HEIGHT)])

        benchkit.log("helper with 1, 10, 50 viewers ...")
        figures += lines_of([viewers, "viewers", helper, str(WIDTH), str(HEIGHT), str(FPS), args.window, args.windows,
                             "1", "10", "50"])

        if can_profile(scratch):
            profile(figures, viewers, helper, scratch)

        benchkit.log("latency ...")
        pipeline = os.path.join(scratch, "pipeline.json")
        benchkit.run([f"{release}/bench/pipeline_bench", "--benchmark_repetitions=5",
                      "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.4",
                      f"--benchmark_out={pipeline}", "--benchmark_out_format=json"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        benchkit.log("GStreamer and ffmpeg ...")
        other_encoders(figures, viewers, scratch)
        figures.append({"kind": "load", "after": benchkit.load()})

        report(figures, pipeline)
    return 0


if __name__ == "__main__":
    sys.exit(main())
