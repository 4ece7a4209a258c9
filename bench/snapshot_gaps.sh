#!/usr/bin/env bash
# How much snapshots hold up a stream, before and after snapshot PNGs moved off the work queue, in
# one run: builds this tree and the commit before that change in Release, then for a 1179x2556 and
# a 2048x2732 simulated device measures one viewer's stream part gaps (median, 99th percentile,
# maximum) without snapshots and with one every 250 ms (bench/snapshot_gaps.cpp).
#   bench/snapshot_gaps.sh [SECONDS_PER_RUN [BASELINE_COMMIT]]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
change=$(git log -1 --format=%H --grep='^Snapshots are encoded on a thread of their own')
baseline=${2:-${change:+$change^}}
[[ -n $baseline ]] || { echo "no baseline commit: give one" >&2; exit 2; }

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 tavimo-pavisto-sim snapshot_gaps >/dev/null

tmp=$(mktemp -d)
trap 'git worktree remove --force "$tmp/before" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
git worktree add --detach "$tmp/before" "$baseline" >/dev/null 2>&1
cmake -S "$tmp/before" -B "$tmp/before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DPAVISTO_BENCH=OFF >/dev/null
ninja -C "$tmp/before/build" -j2 tavimo-pavisto-sim >/dev/null

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; baseline $(git rev-parse --short "$baseline")" >&2
"$build/bench/snapshot_gaps" "$seconds" "before=$tmp/before/build/tavimo-pavisto-sim" \
    "after=$build/tavimo-pavisto-sim" > "$tmp/figures.jsonl"

python3 - "$tmp/figures.jsonl" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
print(f"{'device':10} {'snapshots':>10} {'build':>7} {'parts/s':>8} {'gap median':>11} {'p99':>8} {'max':>8}"
      f" {'snapshot median':>16}")
for r in rows:
    snap = f"{r['snapshot_median_ms']:.1f} ms ({r['snapshot_count']})" if r["snapshots"] else ""
    print(f"{r['size']:10} {'every 250ms' if r['snapshots'] else 'none':>10} {r['program']:>7} {r['parts_per_s']:>8.1f}"
          f" {r['gap_median_ms']:>8.1f} ms {r['gap_p99_ms']:>5.1f} ms {r['gap_max_ms']:>5.1f} ms {snap:>16}")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
