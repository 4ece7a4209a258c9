#!/usr/bin/env bash
# Builds the simulator build and the soak, then runs the soak against it. Arguments go to the
# soak, e.g.  bench/soak.sh --seconds 600   (default 120 s). Exit status 1 on any failed check.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j2 soak tavimo-pavisto-sim >/dev/null
exec build/bench/soak --program build/tavimo-pavisto-sim "$@"
