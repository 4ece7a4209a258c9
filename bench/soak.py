#!/usr/bin/env python3
"""Builds the simulator build and the soak (the plain preset, in build/, as scripts/test does),
then runs the soak against it. Arguments go to the soak, e.g.  bench/soak.py --seconds 600
(default 120 s). Exit status 1 on any failed check.
"""

import os
import sys

import benchkit


def main(arguments):
    benchkit.at_root()
    benchkit.build("plain", "soak", "tavimo-pavisto-sim")
    soak = "build/bench/soak"
    os.execv(soak, [soak, "--program", "build/tavimo-pavisto-sim", *arguments])


if __name__ == "__main__":
    main(sys.argv[1:])
