"""Benchmark of morv_tools' batch reader against get_channel_data.

    .venv/bin/python bench/batch.py [--rounds 9] [--shapes many-curves long-curves]

For each shape (the files of bench/run.py, cached under build/bench-data) it
reads one channel of one segment whole with get_channel_data and with
MapIndex.read_into on 1 to min(8, cores) threads, in interleaved rounds whose
order is shuffled, each read into fresh memory as get_channel_data's is. It
prints the medians with their spread (the lowest and highest round), the
speed-up of each thread count, one curve read once the index is open, and the
opening of the index (header and directory) against one get_channel_data call.

Targets: at least 3.2 x get_channel_data on 4 threads (on a machine with at
least 4 cores), read_into on 7 threads at least 6 x itself on 1 (paired in
each round; on a machine with at least 7 cores), one curve in at most 1 ms,
and opening the index in at most 1/8 of a get_channel_data call. Figures a
machine has too few cores for are skipped, and it says so.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import statistics
import sys
import time
from collections.abc import Callable, Mapping

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import make_data  # noqa: E402
from morv_data_reader import MorvDataFIle  # noqa: E402
from morv_tools._index import MapIndex  # noqa: E402
from run import SEGMENT, data_file  # noqa: E402

FOUR_THREADS_TARGET = 3.2
# read_into on 7 threads against itself on 1, paired within each round.
SEVEN_THREADS_TARGET = 6.0
ONE_CURVE_TARGET = 1e-3
OPENING_TARGET = 1 / 8
ONE_CURVE_CALLS = 200


def cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def spread(contenders: Mapping[str, Callable[[], object]], rounds: int) -> dict[str, list[float]]:
    """Every round's time of each contender, the rounds run in shuffled order."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    order = list(contenders)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            started = time.perf_counter()
            contenders[name]()
            times[name].append(time.perf_counter() - started)
    return times


def summary(values: list[float]) -> str:
    return f"{statistics.median(values) * 1e3:8.2f} ms  ({min(values) * 1e3:.2f} to {max(values) * 1e3:.2f})"


def bench_shape(shape_name: str, rounds: int) -> bool:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    data = MorvDataFIle(path)
    index = MapIndex(path)
    groups = {(segment, name): (entries, largest // 4) for segment, name, entries, largest, _ in index.groups()}
    entries, samples = groups[(SEGMENT, channel)]
    every_curve = list(range(entries))

    def read_into(threads: int) -> Callable[[], object]:
        def read() -> object:
            out = np.empty((entries, samples))
            index.read_into(channel, SEGMENT, unit, every_curve, out, threads)
            return out

        return read

    thread_counts = list(range(1, min(8, cores()) + 1))
    contenders: dict[str, Callable[[], object]] = {
        "get_channel_data": lambda: data.get_channel_data(channel, SEGMENT, unit),
        "open the index": lambda: MapIndex(path),
    }
    contenders.update({f"{threads} threads": read_into(threads) for threads in thread_counts})
    times = spread(contenders, rounds)

    rng = random.Random(1)
    one_curve: list[float] = []
    out = np.empty((1, samples))
    for _ in range(ONE_CURVE_CALLS):
        curve = [rng.randrange(entries)]
        started = time.perf_counter()
        index.read_into(channel, SEGMENT, unit, curve, out, 1)
        one_curve.append(time.perf_counter() - started)

    reference = statistics.median(times["get_channel_data"])
    print(
        f"\n{shape_name}: {channel} in {unit}, segment {SEGMENT}: {entries} curves of up to {samples} samples; "
        f"medians of {rounds} interleaved rounds (lowest to highest), {cores()} cores"
    )
    print(f"  get_channel_data         {summary(times['get_channel_data'])}")
    print("  read_into, threads       median         (range)             speed-up")
    for threads in thread_counts:
        values = times[f"{threads} threads"]
        print(f"    {threads}                    {summary(values)}   {reference / statistics.median(values):5.2f} x")
    opening = statistics.median(times["open the index"]) / reference
    print(
        f"  open the index           {summary(times['open the index'])}   {opening:5.3f} x get_channel_data "
        f"(target <= {OPENING_TARGET:.3f})"
    )
    print(
        f"  one curve, index open    {summary(one_curve)}   (target <= {ONE_CURVE_TARGET * 1e3:.0f} ms, "
        f"{ONE_CURVE_CALLS} calls)"
    )

    missed = opening > OPENING_TARGET or statistics.median(one_curve) > ONE_CURVE_TARGET
    if 4 in thread_counts:
        four = reference / statistics.median(times["4 threads"])
        if four < FOUR_THREADS_TARGET:
            print(f"  4 threads: {four:.2f} x, short of the target {FOUR_THREADS_TARGET} x")
            missed = True
    else:
        print(f"  fewer than 4 cores: the 4-thread target ({FOUR_THREADS_TARGET} x) is not judged here")
    if 7 in thread_counts:
        scaling = [one / seven for one, seven in zip(times["1 threads"], times["7 threads"], strict=True)]
        seven = statistics.median(scaling)
        print(
            f"  7 threads against 1      {seven:5.2f} x [{min(scaling):.2f}-{max(scaling):.2f}] paired in each round "
            f"(target >= {SEVEN_THREADS_TARGET} x)" + ("" if seven >= SEVEN_THREADS_TARGET else "  MISSED")
        )
        missed |= seven < SEVEN_THREADS_TARGET
    else:
        print(f"  fewer than 7 cores: the 7-thread target ({SEVEN_THREADS_TARGET} x 1 thread) is skipped here")
    return missed


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--shapes", nargs="+", default=["many-curves", "long-curves"], choices=sorted(make_data.SHAPES))
    arguments = parser.parse_args()
    missed = False
    for shape_name in arguments.shapes:
        missed |= bench_shape(shape_name, arguments.rounds)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
