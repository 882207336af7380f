"""Benchmark of the xarray dataset and of a folder of maps on Dask.

    .venv/bin/python bench/dataset.py [--rounds 5] [--cpus N] [--parts overhead folder]

overhead: one variable read through morv_tools.open_dataset(path)[name].values
against the get_channel_data calls it makes (one per segment, on a
MorvDataFIle opened for the round), on both benchmark shapes; the target is
at most 10 % more time (one copy into the padded 4-D array is expected, and
is timed apart: the same reads plus one plain copy into a fresh array).

folder: 8 copies of the many-curves file summarised by
examples/summarise_folder.py: a serial loop, the process pool of 4 workers and
a LocalCluster of 4 worker processes, each target at least 3 x faster than
serial (each timed in rounds interleaved with the serial loop). The pool is
started for each round, as the script does; the cluster is started once and
its start-up is printed apart.

--cpus N keeps this process and every worker it starts on N cores (default:
all). The data files are those of bench/run.py (bench/make_data.py, cached
under build/bench-data). Rounds are interleaved; medians are printed.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import shutil
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "examples"))

import make_data  # noqa: E402
import morv_tools  # noqa: E402
import summarise_folder  # noqa: E402
from morv_data_reader import MorvDataFIle  # noqa: E402
from run import DATA, data_file, interleaved  # noqa: E402

OVERHEAD_TARGET = 1.10
SPEEDUP_TARGET = 3.0
COPIES = 8
WORKERS = 4


def bench_overhead(shape_name: str, rounds: int) -> bool:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    segments = [segment.number for segment in morv_tools.describe(path).segments]

    def through_dataset() -> np.ndarray:
        return morv_tools.open_dataset(path, channels=[channel], units={channel: unit})[channel].values

    def direct() -> list[np.ndarray]:
        data = MorvDataFIle(path)
        return [data.get_channel_data(channel, segment, unit) for segment in segments]

    def direct_and_one_copy() -> np.ndarray | None:
        # The same reads, each copied as it comes into one fresh 4-D array
        # (the curves of this shape are all full length, so no padding).
        data = MorvDataFIle(path)
        stacked: np.ndarray | None = None
        for index, segment in enumerate(segments):
            curves = data.get_channel_data(channel, segment, unit)
            if stacked is None:
                stacked = np.empty((len(segments), *curves.shape))
            stacked[index] = curves
        return stacked

    values = through_dataset()
    for padded, plain in zip(values, direct(), strict=True):
        if not np.array_equal(padded[..., : plain.shape[-1]], plain, equal_nan=True):
            raise SystemExit(f"{shape_name}: the dataset and get_channel_data disagree")
    del values
    result = interleaved({"dataset": through_dataset, "direct": direct, "copy": direct_and_one_copy}, rounds)
    ratio = result["dataset"] / result["direct"]
    print(f"\n{shape_name}: {channel} in {unit}, {len(segments)} segments")
    print(
        f"  open_dataset(...)[name].values   {result['dataset'] * 1e3:8.1f} ms   "
        f"overhead {ratio - 1:+6.1%} (target <= {OVERHEAD_TARGET - 1:.0%})"
    )
    print(f"  MorvDataFIle + get_channel_data  {result['direct'] * 1e3:8.1f} ms")
    print(
        f"  the same + one plain copy        {result['copy'] * 1e3:8.1f} ms   "
        f"{result['copy'] / result['direct'] - 1:+6.1%} (the copy alone)"
    )
    return ratio <= OVERHEAD_TARGET


def copies_folder() -> pathlib.Path:
    source = data_file("many-curves")
    folder = DATA / "folder"
    folder.mkdir(exist_ok=True)
    for index in range(COPIES):
        copy = folder / f"map-{index}.morv"
        if not copy.exists() or copy.stat().st_mtime < source.stat().st_mtime:
            shutil.copyfile(source, copy)
    return folder


def bench_folder(rounds: int) -> bool:
    from dask.distributed import LocalCluster

    folder = copies_folder()
    paths = sorted(folder.glob("*.morv"))

    def serial() -> list[object]:
        return [summarise_folder.summarise_or_error(path, "vDeflection", "force") for path in paths]

    # The pool first, while this process runs no other thread (as the script's does).
    result = {
        f"pool {key}": value
        for key, value in interleaved(
            {"serial": serial, "engine": lambda: summarise_folder.summarise_folder(folder, workers=WORKERS)}, rounds
        ).items()
    }
    started = time.perf_counter()
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        start_up = time.perf_counter() - started
        address = cluster.scheduler_address
        summarise_folder.summarise_folder(folder, scheduler=address)  # the workers import once
        result.update(
            {
                f"cluster {key}": value
                for key, value in interleaved(
                    {"serial": serial, "engine": lambda: summarise_folder.summarise_folder(folder, scheduler=address)},
                    rounds,
                ).items()
            }
        )
    print(f"\nfolder: {COPIES} copies of many-curves, summarised (vDeflection in force, segment 0)")
    ok = True
    for name, label in (("pool", f"process pool, {WORKERS} workers"), ("cluster", f"LocalCluster, {WORKERS} workers")):
        serial_time, engine_time = result[f"{name} serial"], result[f"{name} engine"]
        speedup = serial_time / engine_time
        ok &= speedup >= SPEEDUP_TARGET
        print(
            f"  {label:<30} {engine_time * 1e3:8.1f} ms   serial {serial_time * 1e3:8.1f} ms   "
            f"{speedup:5.2f} x (target >= {SPEEDUP_TARGET:g})"
        )
    print(f"  (LocalCluster start-up, once   {start_up * 1e3:8.1f} ms)")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", type=int, default=None, help="cores to run on (default: all)")
    parser.add_argument("--parts", nargs="+", default=["overhead", "folder"], choices=["overhead", "folder"])
    arguments = parser.parse_args()
    if arguments.cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: arguments.cpus])
    load = os.getloadavg()
    print(
        f"{time.strftime('%Y-%m-%d')}, {platform.processor() or platform.machine()}, "
        f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores, load {load[0]:.1f}; "
        f"medians of {arguments.rounds} interleaved rounds"
    )
    ok = True
    if "overhead" in arguments.parts:
        for shape_name in ("many-curves", "long-curves"):
            ok &= bench_overhead(shape_name, arguments.rounds)
    if "folder" in arguments.parts:
        ok &= bench_folder(arguments.rounds)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
