#!/usr/bin/env python3
"""Builds imaging_bench in Release (the release preset, in build-release/, beside the everyday
build) and runs it: StreamEncoder::streamJpeg and snapshotPng against the bare library calls, then
the filter, subsampling and PNG settings they were chosen from. Extra arguments go to the
benchmark, e.g.
  bench/imaging.py --benchmark_filter='stream/'
Each benchmark runs several times in random order and the fastest CPU time counts, so that other
work on the machine disturbs the ratios as little as possible.
"""

import json
import subprocess
import sys
import tempfile

import benchkit


def report(path):
    with open(path) as f:
        runs = benchkit.best_runs(json.load(f)["benchmarks"])

    def size_of(name):
        return name.rsplit("/", 1)[1]

    sizes = []
    for name in runs:
        if name.startswith(("stream/imaging/", "png/imaging/")) and size_of(name) not in sizes:
            sizes.append(size_of(name))

    def ratio_line(kind, size, goal, unit_bytes):
        mine, floor = runs.get(f"{kind}/imaging/{size}"), runs.get(f"{kind}/floor/{size}")
        if not mine or not floor:
            return None
        r = mine["cpu_time"] / floor["cpu_time"]
        flag = "" if r <= goal else "  over goal"
        return (f"  {size:>10}  {mine['cpu_time']:8.2f} ms  floor {floor['cpu_time']:8.2f} ms"
                f"  ratio {r:5.3f} (goal <= {goal:.2f}){flag}  {mine['bytes'] / unit_bytes:8.3f}"
                f" {'KB' if unit_bytes == 1e3 else 'MB'}")

    for kind, title, goal, unit in (("stream", "streamJpeg against ARGBScale + tjCompress2", 1.10, 1e3),
                                    ("png", "snapshotPng against spng_encode_image", 1.20, 1e6)):
        lines = [l for l in (ratio_line(kind, s, goal, unit) for s in sizes) if l]
        if lines:
            print(f"{title} (fastest of the repetitions, CPU time)")
            print("\n".join(lines))

    variants = sorted((n for n in runs if n.startswith("stream/variant/")), key=lambda n: (size_of(n), n))
    if variants:
        print("\nstream variants: filter/subsampling  time  JPEG bytes  PSNR of the scaled picture and of the"
              " decoded JPEG against an exact area average")
        for n in variants:
            b = runs[n]
            print(f"  {n[len('stream/variant/'):]:28}  {b['cpu_time']:6.2f} ms  {b['bytes'] / 1e3:7.1f} KB"
                  f"  scale {b['psnr_scale']:5.2f} dB  jpeg {b['psnr']:5.2f} dB")

    variants = sorted((n for n in runs if n.startswith("png/variant/")), key=lambda n: (size_of(n), n))
    if variants:
        print("\npng variants: level/filter/strategy  time  PNG bytes")
        for n in variants:
            b = runs[n]
            print(f"  {n[len('png/variant/'):]:28}  {b['cpu_time']:7.1f} ms  {b['bytes'] / 1e6:6.3f} MB")


def main(arguments):
    if any(a in ("-h", "--help") for a in arguments):
        print(__doc__.strip())
        return 0
    benchkit.at_root()
    benchkit.build(benchkit.RELEASE, "imaging_bench")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        benchkit.run([f"{benchkit.RELEASE_DIR}/bench/imaging_bench", "--benchmark_repetitions=7",
                      "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2",
                      f"--benchmark_out={out.name}", "--benchmark_out_format=json", *arguments],
                     stdout=subprocess.DEVNULL)
        report(out.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
