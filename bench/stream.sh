#!/usr/bin/env bash
# End-to-end figures of the Motion-JPEG stream, all as ratios measured in this one run:
#   1. the built helper on a simulated 2048x2732 device at 60 frames/s with 1, 10 and 50 viewers
#      reading over loopback (bench/stream_viewers.cpp): frames/s per viewer, the helper's CPU time
#      per encoded frame against the library floor (ARGBScale + tjCompress2 on prepared buffers),
#      resident memory;
#   2. arrival on work to send completion with one viewer, against the floor (bench/pipeline_bench.cpp);
#   3. GStreamer and ffmpeg scaling and encoding the same pictures, CPU time per frame;
#   and, where perf may sample, where the helper's time goes with 50 viewers.
# Builds in Release in build-release/ (shared with bench/imaging.sh). CPU time, not wall time,
# wherever it can be, and the best of several runs, so other work on the machine disturbs the
# figures little; how busy the machine was is printed too. Takes about three minutes.
#   bench/stream.sh [SECONDS_PER_WINDOW [WINDOWS]]
set -euo pipefail
cd "$(dirname "$0")/.."

window=${1:-4}
windows=${2:-3}
width=2048 height=2732 fps=60 frames=60

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 tavimo-pavisto-sim stream_viewers pipeline_bench >/dev/null
viewers="$build/bench/stream_viewers"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
figures="$tmp/figures.jsonl"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2

# CPU seconds (user + system) of one command, one JSON line.
cpu_of() {
  local label=$1 frames=$2
  shift 2
  /usr/bin/time -f '%U %S' -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  read -r user system <"$tmp/time"
  echo "{\"kind\":\"tool\",\"tool\":\"$label\",\"frames\":$frames,\"cpu_s\":$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')}" >>"$figures"
}

echo "floor ..." >&2
"$viewers" floor "$width" "$height" >>"$figures"

echo "helper with 1, 10, 50 viewers ..." >&2
"$viewers" viewers "$build/tavimo-pavisto-sim" "$width" "$height" "$fps" "$window" "$windows" 1 10 50 >>"$figures"

# Where the helper's time goes with 50 viewers, by sampling: the share of libyuv and TurboJPEG is
# the library work, so total / that share estimates CPU per frame against the floor in a way that
# load on the machine (which slows both alike) does not move.
if command -v perf >/dev/null && perf record -q -e cpu-clock -o "$tmp/probe.data" true >/dev/null 2>&1; then
  echo "profile with 50 viewers ..." >&2
  "$viewers" viewers "$build/tavimo-pavisto-sim" "$width" "$height" "$fps" 6 1 50 >"$tmp/profiled.jsonl" &
  driver=$!
  sleep 3
  helper=$(pgrep -P "$driver")
  perf record -q -e cpu-clock -F 499 -p "$helper" -o "$tmp/perf.data" -- sleep 4 >/dev/null 2>&1 || true
  wait "$driver"
  perf report -i "$tmp/perf.data" --sort dso --stdio 2>/dev/null |
    awk '$1 ~ /%$/ { sub(/%/, "", $1); printf "{\"kind\":\"profile\",\"dso\":\"%s\",\"share\":%s}\n", $2, $1 / 100 }' >>"$figures"
fi

echo "latency ..." >&2
"$build/bench/pipeline_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.4 --benchmark_out="$tmp/pipeline.json" --benchmark_out_format=json >/dev/null 2>&1

echo "GStreamer and ffmpeg ..." >&2
raw="$tmp/frames.bgra"
"$viewers" dump "$width" "$height" "$frames" "$raw"
read -r sw sh < <(python3 -c "import json,sys; f=json.loads(open(sys.argv[1]).readline()); print(f['scaled_width'], f['scaled_height'])" "$figures")
frame_bytes=$((width * height * 4))
gst_input=(gst-launch-1.0 -q filesrc location="$raw" blocksize=$frame_bytes
  ! rawvideoparse format=bgra width=$width height=$height framerate=$fps/1)
gst=("${gst_input[@]}" ! videoscale ! video/x-raw,width=$sw,height=$sh ! videoconvert ! jpegenc quality=72
  ! multipartmux ! filesink location="$tmp/gst.mjpeg")
ff_input=(ffmpeg -nostdin -v error -f rawvideo -pix_fmt bgra -s ${width}x$height -r $fps -i "$raw")

# ffmpeg's -q:v is not a 0-100 quality: take the value whose average JPEG is closest in size to ours.
ours=$(python3 -c "import json,sys; print(json.loads(open(sys.argv[1]).readline())['jpeg_bytes'])" "$figures")
best_q= best_gap=
for q in 3 4 5 6 7 8; do
  "${ff_input[@]}" -frames:v 12 -vf scale=$sw:$sh:flags=bilinear -c:v mjpeg -q:v $q -f image2pipe -y "$tmp/q.mjpeg"
  size=$(stat -c %s "$tmp/q.mjpeg")
  gap=$(python3 -c "print(abs($size / 12 - $ours))")
  if [[ -z $best_q ]] || python3 -c "import sys; sys.exit(0 if $gap < $best_gap else 1)"; then best_q=$q best_gap=$gap; fi
done
ff=("${ff_input[@]}" -vf scale=$sw:$sh:flags=bilinear -c:v mjpeg -q:v $best_q -f mpjpeg -y "$tmp/ff.mjpeg")
echo "{\"kind\":\"ffmpeg_q\",\"q\":$best_q}" >>"$figures"

for run in 1 2 3; do
  cpu_of gstreamer $frames "${gst[@]}"
  cpu_of ffmpeg $frames "${ff[@]}"
done
for run in 1 2; do
  cpu_of gstreamer_input $frames "${gst_input[@]}" ! fakesink enable-last-sample=false sync=false
  cpu_of ffmpeg_input $frames "${ff_input[@]}" -c copy -f null -
done
echo "{\"kind\":\"sizes\",\"gstreamer\":$(stat -c %s "$tmp/gst.mjpeg"),\"ffmpeg\":$(stat -c %s "$tmp/ff.mjpeg"),\"frames\":$frames}" >>"$figures"
echo "{\"kind\":\"load\",\"after\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}" >>"$figures"

python3 - "$figures" "$tmp/pipeline.json" <<'EOF'
import json, sys

figures = [json.loads(line) for line in open(sys.argv[1])]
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

bench = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].removesuffix("/manual_time")
    best = bench.get(name)
    if best is None or b["median_ms"] < best["median_ms"]:
        bench[name] = b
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
EOF
