"""get_channel_data of this build against another, in paired rounds.

    .venv/bin/python bench/paired.py --baseline SITE [--rounds 15] [--shapes many-curves long-curves]

SITE is a folder the other build is installed in (`pip install --target`;
`make bench BASELINE=<git revision>` makes it). Each build reads in a process
of its own; in every round both read once, in a shuffled order, so that a
busy machine weighs on both alike. For each shape it prints the median of the
rounds' ratios (this build's time over the other's) with the lowest and the
highest, and the peak memory of one call of each, in a fresh process. Exits
1 when a median ratio is above --limit (default 1.05).
"""

from __future__ import annotations

import argparse
import pathlib
import random
import statistics
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import make_data  # noqa: E402
from run import SEGMENT, OtherBuild, data_file, ms, peak_memory  # noqa: E402


def paired(site: pathlib.Path, shape_name: str, rounds: int) -> tuple[list[float], list[float]]:
    """Each round's time of this build and of the one under `site`."""
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    builds = {
        "this": OtherBuild(None, path, channel, SEGMENT, unit),
        "other": OtherBuild(site, path, channel, SEGMENT, unit),
    }
    times: dict[str, list[float]] = {name: [] for name in builds}
    try:
        for build in builds.values():
            build.round()  # the page cache and the allocator warm for both
        order = list(builds)
        for _ in range(rounds):
            random.shuffle(order)
            for name in order:
                times[name].append(builds[name].round())
    finally:
        for build in builds.values():
            build.close()
    return times["this"], times["other"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", type=pathlib.Path, required=True)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--limit", type=float, default=1.05)
    parser.add_argument("--shapes", nargs="+", default=["many-curves", "long-curves"], choices=sorted(make_data.SHAPES))
    arguments = parser.parse_args()
    missed = False
    print(f"get_channel_data, this build against {arguments.baseline}, {arguments.rounds} paired rounds")
    for shape_name in arguments.shapes:
        this, other = paired(arguments.baseline, shape_name, arguments.rounds)
        ratios = [mine / theirs for mine, theirs in zip(this, other, strict=True)]
        median = statistics.median(ratios)
        missed |= median > arguments.limit
        path = data_file(shape_name)
        channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
        memory = peak_memory(path, channel, SEGMENT, unit)["peak"]
        other_memory = peak_memory(path, channel, SEGMENT, unit, arguments.baseline)["peak"]
        print(
            f"  {shape_name:<14} {ms(statistics.median(this))} against {ms(statistics.median(other))}:"
            f" {median:.3f} x [{min(ratios):.3f}-{max(ratios):.3f}] (limit {arguments.limit});"
            f" peak memory {memory / 2**20:.1f} MiB against {other_memory / 2**20:.1f} MiB"
        )
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
