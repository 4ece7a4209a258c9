#!/usr/bin/env python3
"""Many devices at once, this tree against a baseline build, in one run: builds this tree and the
baseline in Release, then with 1, 4, 8, 12 and 16 simulated 1179x2556 devices at 30 frames/s, one
viewer each, measures the parts each device delivers, the helper's CPU, and how soon a `list` and
a wrong-token request are answered meanwhile (bench/many_devices.cpp). Runs alternate between the
builds; each is repeated REPEAT times and the best (most parts/s) is shown. The default baseline
is the last build that encodes every stream on the one work thread.
  bench/many_devices.py [SECONDS_PER_RUN [REPEAT [BASELINE_COMMIT]]]
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time

import benchkit

BASELINE = "becace197f0b60a63947be2a7b7d42e695393cf5"


def report(path):
    best = {}
    with open(path) as f:
        for r in map(json.loads, f):
            key = (r["devices"], r["program"])
            if key not in best or r["parts_per_s"] > best[key]["parts_per_s"]:
                best[key] = r
    print(f"\n{'devices':>7} {'build':>6} {'parts/s':>8} {'per device min/median/max':>26} {'slow/fast':>9}"
          f" {'CPU':>6} {'CPU/part':>9} {'list median/max':>17} {'request median/max':>19} {'load':>5}")
    for (devices, program), r in sorted(best.items(), key=lambda kv: (kv[0][0], kv[0][1] != "before")):
        flags = (f"  {r['late']} late probes" if r["late"] else "") + (f"  {r['broken']} broken streams" if r["broken"] else "")
        print(f"{devices:>7} {program:>6} {r['parts_per_s']:>8.1f}"
              f" {r['device_min']:>12.1f} /{r['device_median']:>5.1f} /{r['device_max']:>5.1f} {r['slowest_to_fastest']:>9.2f}"
              f" {r['cpu_percent']:>5.0f}% {r['cpu_ms_per_part']:>6.2f} ms"
              f" {r['list_median_ms']:>6.1f} /{r['list_max_ms']:>6.1f} ms {r['request_median_ms']:>7.1f} /{r['request_max_ms']:>6.1f} ms"
              f" {r['load1']:>5}{flags}")
    before, after = best.get((12, "before")), best.get((12, "after"))
    if before and after:
        gain = after["parts_per_s"] / before["parts_per_s"]
        print(f"\ngoals with 12 devices: total parts/s after / before >= 1.6: {gain:.2f} {'met' if gain >= 1.6 else 'MISSED'};"
              f"  CPU >= 150% of one core: {after['cpu_percent']:.0f}% {'met' if after['cpu_percent'] >= 150 else 'MISSED'};"
              f"  slowest / fastest device >= 0.8: {after['slowest_to_fastest']:.2f}"
              f" {'met' if after['slowest_to_fastest'] >= 0.8 else 'MISSED'}"
              + ("  (every frame served: the CPU is all the devices ask for)"
                 if after["device_min"] >= 29.5 else ""))
    before, after = best.get((16, "before")), best.get((16, "after"))
    if before and after:
        print(f"with 16 devices, more than the cores give: total after / before {after['parts_per_s'] / before['parts_per_s']:.2f},"
              f" CPU {after['cpu_percent']:.0f}% of one core, slowest / fastest {after['slowest_to_fastest']:.2f}")


def main():
    started = time.monotonic()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", nargs="?", default="10", help="seconds per run (default 10)")
    parser.add_argument("repeat", nargs="?", default="2", help="runs of each, the best shown (default 2)")
    parser.add_argument("baseline", nargs="?", default=BASELINE, help="commit to compare with")
    args = parser.parse_args()
    benchkit.at_root()

    release = benchkit.RELEASE_DIR
    benchkit.build(benchkit.RELEASE, "tavimo-pavisto-sim", "many_devices")
    with benchkit.baseline_helper(args.baseline) as before, tempfile.NamedTemporaryFile(suffix=".jsonl") as figures:
        benchkit.log(f"load average before: {benchkit.load()} on {benchkit.cores()} cores;"
                     f" baseline {benchkit.short(args.baseline)}; {args.seconds} s per run, best of {args.repeat}")
        # As it goes, each run's figures on the screen and kept for the table.
        with subprocess.Popen([f"{release}/bench/many_devices", args.seconds, args.repeat, f"before={before}",
                               f"after={release}/tavimo-pavisto-sim"], stdout=subprocess.PIPE) as driver:
            for line in driver.stdout:
                sys.stdout.buffer.write(line)
                sys.stdout.flush()
                figures.write(line)
        if driver.returncode:
            return driver.returncode
        figures.flush()
        report(figures.name)
    benchkit.log(f"load average after: {benchkit.load()}; took {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
