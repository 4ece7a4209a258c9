#!/usr/bin/env python3
"""How much snapshots hold up a stream, before and after snapshot PNGs moved off the work queue, in
one run: builds this tree and the commit before that change in Release, then for a 1179x2556 and
a 2048x2732 simulated device measures one viewer's stream part gaps (median, 99th percentile,
maximum) without snapshots and with one every 250 ms (bench/snapshot_gaps.cpp).
  bench/snapshot_gaps.py [SECONDS_PER_RUN [BASELINE_COMMIT]]
"""

import argparse
import json
import subprocess
import sys
import tempfile

import benchkit


def report(path):
    with open(path) as f:
        rows = [json.loads(line) for line in f]
    print(f"{'device':10} {'snapshots':>10} {'build':>7} {'parts/s':>8} {'gap median':>11} {'p99':>8} {'max':>8}"
          f" {'snapshot median':>16}")
    for r in rows:
        snap = f"{r['snapshot_median_ms']:.1f} ms ({r['snapshot_count']})" if r["snapshots"] else ""
        print(f"{r['size']:10} {'every 250ms' if r['snapshots'] else 'none':>10} {r['program']:>7} {r['parts_per_s']:>8.1f}"
              f" {r['gap_median_ms']:>8.1f} ms {r['gap_p99_ms']:>5.1f} ms {r['gap_max_ms']:>5.1f} ms {snap:>16}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", nargs="?", default="10", help="seconds per run (default 10)")
    parser.add_argument("baseline", nargs="?",
                        help="commit to compare with (default: the one before snapshots got a thread of their own)")
    args = parser.parse_args()
    benchkit.at_root()

    baseline = args.baseline
    if not baseline:
        change = subprocess.run(["git", "log", "-1", "--format=%H", "--grep=^Snapshots are encoded on a thread of their own"],
                                capture_output=True, text=True).stdout.strip()
        if not change:
            benchkit.log("no baseline commit: give one")
            return 2
        baseline = f"{change}^"

    release = benchkit.RELEASE_DIR
    benchkit.build(benchkit.RELEASE, "tavimo-pavisto-sim", "snapshot_gaps")
    with benchkit.baseline_helper(baseline) as before, tempfile.NamedTemporaryFile(suffix=".jsonl") as figures:
        benchkit.log(f"load average before: {benchkit.load()} on {benchkit.cores()} cores;"
                     f" baseline {benchkit.short(baseline)}")
        benchkit.run([f"{release}/bench/snapshot_gaps", args.seconds, f"before={before}",
                      f"after={release}/tavimo-pavisto-sim"], stdout=figures)
        report(figures.name)
    benchkit.log(f"load average after: {benchkit.load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
