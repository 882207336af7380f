"""Benchmark of the xarray dataset: its threads, one curve, Dask, and a folder of maps.

    .venv/bin/python bench/dataset.py [--rounds 9] [--cpus N] [--parts variable curve dask folder]

variable: one variable, open_dataset(path, channels=[name], units=...,
threads=T)[name].values for T = 1, 4 and the default (None), against the
get_channel_data calls it replaces (MorvDataFIle(path) and one call per
segment), on both benchmark shapes. Targets: threads=1 at most 1.02 x the
calls' time, 4 threads at least 3 x faster than them.

curve: one curve of every channel of the many-curves map,
ds.isel(segment=0, i=k, j=l).load() at a random position of a dataset opened
once (all four channels): at most 5 ms.

dask: ds.compute() of 4 channels x 2 segments of a dataset opened with
chunks={}, on Dask's threaded scheduler with 4 workers and the default
threads (1 per task there), against a serial loop of get_channel_data over
the same (channel, segment) pairs: at least 3 x faster.

folder: 8 copies of the many-curves file summarised by
examples/summarise_folder.py on a process pool of 4 workers and on a
LocalCluster of 4 worker processes, each at least 3 x faster than a serial
loop. The pool is started for each round, as the script does; the cluster is
started once and its start-up is printed apart.

Each part runs in rounds that run every contender once, in a shuffled order;
a speed-up or ratio is taken within each round (paired), and every figure is
the median over the rounds with the lowest and highest round beside it. The
thread and worker targets are judged on at least 4 cores. --cpus N keeps this
process and every worker it starts on N cores (default: all). The data files
are those of bench/run.py (bench/make_data.py, cached under build/bench-data).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import random
import shutil
import statistics
import sys
import time
from collections.abc import Callable, Mapping, Sequence

import numpy as np
import xarray as xr

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "examples"))

import make_data  # noqa: E402
import morv_tools  # noqa: E402
import summarise_folder  # noqa: E402
from batch import cores, spread  # noqa: E402
from morv_data_reader import MorvDataFIle  # noqa: E402
from morv_tools._threads import default_threads  # noqa: E402
from run import DATA, data_file  # noqa: E402

ONE_THREAD_TARGET = 1.02  # at most, times the calls' time
FOUR_THREADS_TARGET = 3.0  # at least, the calls' time over the dataset's
ONE_CURVE_TARGET = 5e-3
DASK_TARGET = 3.0
FOLDER_TARGET = 3.0
COPIES = 8
WORKERS = 4
CURVE_CALLS = 200


def median_range(values: Sequence[float], scale: float = 1e3, unit: str = "ms", digits: int = 1) -> str:
    """The median and the lowest and highest value: "12.3 ms (11.9 to 14.0)"."""
    return (
        f"{statistics.median(values) * scale:.{digits}f} {unit} "
        f"({min(values) * scale:.{digits}f} to {max(values) * scale:.{digits}f})"
    )


def paired(times: Mapping[str, list[float]], numerator: str, denominator: str) -> list[float]:
    """Per round, the time of `numerator` over that of `denominator`."""
    return [top / bottom for top, bottom in zip(times[numerator], times[denominator], strict=True)]


def judged(ok: bool) -> str:
    return "" if ok else "   MISSED"


def bench_variable(shape_name: str, rounds: int) -> bool:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    segments = [segment.number for segment in morv_tools.describe(path).segments]

    def through_dataset(threads: int | None) -> Callable[[], np.ndarray]:
        return lambda: (
            morv_tools.open_dataset(path, channels=[channel], units={channel: unit}, threads=threads)[channel].values
        )

    def direct() -> list[np.ndarray]:
        data = MorvDataFIle(path)
        return [data.get_channel_data(channel, segment, unit) for segment in segments]

    contenders: dict[str, Callable[[], object]] = {"calls": direct}
    thread_counts: dict[str, int | None] = {"threads=1": 1, "threads=4": 4, "default": None}
    contenders.update({name: through_dataset(threads) for name, threads in thread_counts.items()})
    for name, threads in thread_counts.items():
        values = through_dataset(threads)()
        for padded, plain in zip(values, direct(), strict=True):
            if padded.tobytes() != plain.tobytes():
                raise SystemExit(f"{shape_name}: the dataset ({name}) and get_channel_data disagree")
        del values
    times = spread(contenders, rounds)

    print(
        f"\n{shape_name}: {channel} in {unit}, {len(segments)} segments; "
        f"open_dataset(...)[name].values against MorvDataFIle + get_channel_data"
    )
    print(f"  get_channel_data x {len(segments)}       {median_range(times['calls'])}")
    one = paired(times, "threads=1", "calls")
    four = paired(times, "calls", "threads=4")
    default = paired(times, "calls", "default")
    one_ok = statistics.median(one) <= ONE_THREAD_TARGET
    print(
        f"  dataset, threads=1          {median_range(times['threads=1'])}   "
        f"{median_range(one, 1, 'x', 3)} the calls' time (target <= {ONE_THREAD_TARGET}){judged(one_ok)}"
    )
    four_ok = statistics.median(four) >= FOUR_THREADS_TARGET or cores() < 4
    print(
        f"  dataset, threads=4          {median_range(times['threads=4'])}   "
        f"{median_range(four, 1, 'x', 2)} faster (target >= {FOUR_THREADS_TARGET}){judged(four_ok)}"
    )
    print(
        f"  dataset, default threads    {median_range(times['default'])}   "
        f"{median_range(default, 1, 'x', 2)} faster ({default_threads()} threads here)"
    )
    if cores() < 4:
        print("  fewer than 4 cores: the 4-thread target is not judged here")
    return one_ok and four_ok


def bench_curve() -> bool:
    path = data_file("many-curves")
    dataset = morv_tools.open_dataset(path)
    ilength, jlength = dataset.sizes["i"], dataset.sizes["j"]
    rng = random.Random(2)
    data = MorvDataFIle(path)
    i, j = rng.randrange(ilength), rng.randrange(jlength)
    one = dataset.isel(segment=0, i=i, j=j).load()
    for name, variable in one.data_vars.items():
        expected = data.get_channel_data(str(name), 0, variable.attrs["unit"])[i, j]
        if variable.values[: expected.size].tobytes() != expected.tobytes():
            raise SystemExit(f"many-curves: one curve of {name} disagrees with get_channel_data")
    times: list[float] = []
    for _ in range(CURVE_CALLS):
        i, j = rng.randrange(ilength), rng.randrange(jlength)
        started = time.perf_counter()
        dataset.isel(segment=0, i=i, j=j).load()
        times.append(time.perf_counter() - started)
    ok = statistics.median(times) <= ONE_CURVE_TARGET
    print(
        f"\nmany-curves: one curve of each of {len(dataset.data_vars)} channels, "
        f"ds.isel(segment=0, i=k, j=l).load(), {len(times)} random positions"
    )
    print(
        f"  one curve of every channel  {median_range(times, digits=2)}   "
        f"(target <= {ONE_CURVE_TARGET * 1e3:g} ms){judged(ok)}"
    )
    return ok


def bench_dask(shape_name: str, rounds: int) -> bool:
    import dask

    path = data_file(shape_name)
    info = morv_tools.describe(path)
    pairs = [(channel.name, segment.number) for channel in info.channels for segment in info.segments]
    unit_of = {channel.name: channel.base_unit for channel in info.channels}

    def serial() -> list[np.ndarray]:
        data = MorvDataFIle(path)
        return [data.get_channel_data(name, segment, str(unit_of[name])) for name, segment in pairs]

    def on_dask() -> xr.Dataset:
        with dask.config.set(scheduler="threads", num_workers=WORKERS):
            return morv_tools.open_dataset(path, chunks={}).compute()

    computed = on_dask()
    for (name, segment), plain in zip(pairs, serial(), strict=True):
        values = computed[name].sel(segment=segment).values
        if values[..., : plain.shape[-1]].tobytes() != plain.tobytes():
            raise SystemExit(f"{shape_name}: Dask's {name} of segment {segment} disagrees with get_channel_data")
    del computed
    times = spread({"serial": serial, "dask": on_dask}, rounds)
    speedup = paired(times, "serial", "dask")
    ok = statistics.median(speedup) >= DASK_TARGET or cores() < 4
    print(
        f"\n{shape_name}: {len(info.channels)} channels x {len(info.segments)} segments, "
        f"open_dataset(path, chunks={{}}).compute() on Dask's threads, {WORKERS} workers"
    )
    print(f"  serial get_channel_data     {median_range(times['serial'])}")
    print(
        f"  Dask, {WORKERS} workers              {median_range(times['dask'])}   "
        f"{median_range(speedup, 1, 'x', 2)} faster (target >= {DASK_TARGET}){judged(ok)}"
    )
    return ok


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
    pool = spread(
        {"serial": serial, "engine": lambda: summarise_folder.summarise_folder(folder, workers=WORKERS)}, rounds
    )
    started = time.perf_counter()
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        start_up = time.perf_counter() - started
        address = cluster.scheduler_address
        summarise_folder.summarise_folder(folder, scheduler=address)  # the workers import once
        on_cluster = spread(
            {"serial": serial, "engine": lambda: summarise_folder.summarise_folder(folder, scheduler=address)}, rounds
        )
    print(f"\nfolder: {COPIES} copies of many-curves, summarised (vDeflection in force, segment 0)")
    ok = True
    for label, times in ((f"process pool, {WORKERS} workers", pool), (f"LocalCluster, {WORKERS} workers", on_cluster)):
        speedup = paired(times, "serial", "engine")
        ok_here = statistics.median(speedup) >= FOLDER_TARGET or cores() < 4
        ok &= ok_here
        print(
            f"  {label:<26}  {median_range(times['engine'])}   serial {median_range(times['serial'])}   "
            f"{median_range(speedup, 1, 'x', 2)} (target >= {FOLDER_TARGET}){judged(ok_here)}"
        )
    print(f"  (LocalCluster start-up, once: {start_up * 1e3:.1f} ms)")
    return ok


PARTS = ("variable", "curve", "folder", "dask")


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cpus", type=int, default=None, help="cores to run on (default: all)")
    parser.add_argument("--parts", nargs="+", default=list(PARTS), choices=PARTS)
    arguments = parser.parse_args()
    if arguments.cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: arguments.cpus])
    load = os.getloadavg()
    print(
        f"{time.strftime('%Y-%m-%d')}, {platform.processor() or platform.machine()}, "
        f"{cores()} of {os.cpu_count()} cores, load {load[0]:.1f}; {arguments.rounds} rounds, "
        f"medians (lowest to highest round)"
    )
    ok = True
    if "variable" in arguments.parts:
        for shape_name in ("many-curves", "long-curves"):
            ok &= bench_variable(shape_name, arguments.rounds)
    if "curve" in arguments.parts:
        ok &= bench_curve()
    # The folder's process pool before Dask's threads: the script forks its
    # workers only while it runs no other thread.
    if "folder" in arguments.parts:
        ok &= bench_folder(arguments.rounds)
    if "dask" in arguments.parts:
        for shape_name in ("many-curves", "long-curves"):
            ok &= bench_dask(shape_name, arguments.rounds)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
