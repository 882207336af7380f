"""Benchmark of the xarray dataset: its threads, one curve, Dask, and a folder of maps.

    .venv/bin/python bench/dataset.py [--rounds 9] [--cpus N] [--parts variable curve dask folder]

variable: one variable, open_dataset(path, channels=[name], units=...,
threads=N)[name].values, against MapIndex(path) and read_into of each
segment on N threads into one array (what the dataset does underneath), for
N = 1, 4 and 7, on both benchmark shapes; on 1 and 4 threads also against
the get_channel_data calls it replaces (MorvDataFIle(path) and one call per
segment). Targets: the dataset at most 1.1 x the index's time on every N;
on 1 thread at most 1.02 x the calls' time; on 4 threads at least 3 x faster
than them.

curve: one curve of every channel of the many-curves map, through a dataset
opened once (all four channels): ds.isel(segment=0, i=k, j=l) at a random
position, then .load() of that selection, against read_into of the same
curves (one call per channel). Target: the .load() at most 0.5 ms. The
selection is xarray's own work and reads nothing; it is printed beside it,
with xarray's isel of a dataset of the same variables held in memory.

dask: the whole dataset (4 channels x 2 segments) opened with chunks={} and
computed on Dask's threaded scheduler with N workers and the default threads,
against the same dataset opened without chunks and .load()ed on N threads,
for N = 4 and 7; on 4 also against a serial loop of get_channel_data over the
same (channel, segment) pairs. Targets: Dask at most 1.1 x the .load()'s
time; on 4 workers at least 0.75 x 4 = 3 x faster than the serial loop.

folder: 8 copies of the many-curves file summarised by
examples/summarise_folder.py on a process pool of 4 workers and on a
LocalCluster of 4 worker processes, each at least 3 x faster than a serial
loop. The pool is started for each round, as the script does; the cluster is
started once and its start-up is printed apart.

Each part runs in rounds that run every contender once, in a shuffled order;
a speed-up or ratio is taken within each round (paired), and every figure is
the median over the rounds with the lowest and highest round beside it. A
figure on N threads or workers is measured with every thread of this process
on N cores (the first N it may use), so that each contender has the same
cores; one that needs more cores than there are is skipped, and said so.
--cpus N keeps this process and every worker it starts on N cores (default:
all). The data files are those of bench/run.py (bench/make_data.py, cached
under build/bench-data).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import platform
import random
import shutil
import statistics
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence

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
from morv_tools._index import MapIndex  # noqa: E402
from run import DATA, data_file  # noqa: E402

INDEX_TARGET = 1.1  # at most, the dataset's time over the index's
ONE_THREAD_TARGET = 1.02  # at most, times the calls' time
FOUR_THREADS_TARGET = 3.0  # at least, the calls' time over the dataset's
ONE_CURVE_TARGET = 0.5e-3
DASK_LOAD_TARGET = 1.1  # at most, Dask's time over the .load()'s
DASK_SERIAL_SHARE = 0.75  # at least, times N: the serial loop's time over Dask's
FOLDER_TARGET = 3.0
THREAD_COUNTS = (1, 4, 7)
DASK_WORKERS = (4, 7)
SERIAL_WORKERS = 4
COPIES = 8
WORKERS = 4
CURVE_ROUNDS = 9
CURVES_PER_ROUND = 50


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


def ratio_line(label: str, ratios: Sequence[float], target: float, at_most: bool) -> bool:
    """Prints a paired ratio against its target; whether it meets it."""
    ok = statistics.median(ratios) <= target if at_most else statistics.median(ratios) >= target
    print(
        f"  {label:<44} {median_range(ratios, 1, 'x', 3)}   (target {'<=' if at_most else '>='} {target:g}){judged(ok)}"
    )
    return ok


@contextlib.contextmanager
def on_cores(count: int) -> Iterator[None]:
    """Every thread of this process, and every thread it starts meanwhile, on
    the first `count` cores it may use (threads started before, such as a
    pool of Dask's, included)."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = set(allowed[:count])
    threads = [int(task) for task in os.listdir("/proc/self/task")]
    for thread in threads:
        with contextlib.suppress(OSError):  # a thread that has ended meanwhile
            os.sched_setaffinity(thread, chosen)
    try:
        yield
    finally:
        for thread in [int(task) for task in os.listdir("/proc/self/task")]:
            with contextlib.suppress(OSError):
                os.sched_setaffinity(thread, allowed)


def timed(
    count: int, contenders: Mapping[str, Callable[[], object]], rounds: int, label: str
) -> dict[str, list[float]]:
    """Every round's time of each contender, with this process on `count`
    cores; prints each one's after `label`."""
    with on_cores(count):
        times = spread(contenders, rounds)
    print(f"  {label:<22} " + ", ".join(f"{name} {median_range(values)}" for name, values in times.items()))
    return times


def fitting(counts: Sequence[int], what: str) -> list[int]:
    """The counts of `counts` that this process has the cores for; says which it skips."""
    fit = [count for count in counts if count <= cores()]
    skipped = [count for count in counts if count > cores()]
    if skipped:
        print(f"  skipped: {what} {', '.join(map(str, skipped))} (only {cores()} cores here)")
    return fit


def bench_variable(shape_name: str, rounds: int) -> bool:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    segments = [segment.number for segment in morv_tools.describe(path).segments]

    def through_dataset(threads: int) -> Callable[[], np.ndarray]:
        return lambda: (
            morv_tools.open_dataset(path, channels=[channel], units={channel: unit}, threads=threads)[channel].values
        )

    def through_index(threads: int) -> Callable[[], np.ndarray]:
        def read() -> np.ndarray:
            index = MapIndex(path)
            groups = {(segment, name): (entries, largest // 4) for segment, name, entries, largest, _ in index.groups()}
            longest = max(samples for (_, name), (_, samples) in groups.items() if name in CATALOGUE)
            entries = max(groups[(segment, channel)][0] for segment in segments)
            out = np.empty((len(segments), entries, longest))
            for block, segment in zip(out, segments, strict=True):
                index.read_into(channel, segment, unit, range(groups[(segment, channel)][0]), block, threads)
            return out

        return read

    def direct() -> list[np.ndarray]:
        data = MorvDataFIle(path)
        return [data.get_channel_data(channel, segment, unit) for segment in segments]

    reference = direct()
    print(
        f"\n{shape_name}: {channel} in {unit}, {len(segments)} segments; open_dataset(...)[name].values "
        "against MapIndex + read_into on as many threads, and against MorvDataFIle + get_channel_data"
    )
    ok = True
    for threads in fitting(THREAD_COUNTS, "threads"):
        values, by_index = through_dataset(threads)(), through_index(threads)()
        if values.tobytes() != by_index.reshape(values.shape).tobytes():
            raise SystemExit(f"{shape_name}: the dataset and read_into disagree on {threads} threads")
        for padded, plain in zip(values, reference, strict=True):
            if padded.tobytes() != plain.tobytes():
                raise SystemExit(f"{shape_name}: the dataset ({threads} threads) and get_channel_data disagree")
        del values, by_index
        contenders: dict[str, Callable[[], object]] = {
            "index": through_index(threads),
            "dataset": through_dataset(threads),
        }
        if threads in (1, 4):
            contenders["get_channel_data"] = direct
        label = f"{threads} thread{'s' if threads > 1 else ''} on {threads} core{'s' if threads > 1 else ''}"
        times = timed(threads, contenders, rounds, label)
        ok &= ratio_line("    dataset / index", paired(times, "dataset", "index"), INDEX_TARGET, at_most=True)
        if threads == 1:
            ok &= ratio_line(
                "    dataset / the calls", paired(times, "dataset", "get_channel_data"), ONE_THREAD_TARGET, True
            )
        if threads == 4:
            ok &= ratio_line(
                "    the calls / dataset", paired(times, "get_channel_data", "dataset"), FOUR_THREADS_TARGET, False
            )
    return ok


# The channels of the benchmark's maps, whose longest curve pads a variable.
CATALOGUE = {channel.name for channel in make_data.CHANNELS}


def bench_curve(rounds: int) -> bool:
    path = data_file("many-curves")
    dataset = morv_tools.open_dataset(path)
    ilength, jlength = dataset.sizes["i"], dataset.sizes["j"]
    units = {str(name): str(variable.attrs["unit"]) for name, variable in dataset.data_vars.items()}
    index = MapIndex(path)
    samples = dataset.sizes["sample"]
    in_memory = xr.Dataset(
        {name: (variable.dims, np.zeros((*variable.shape[:3], 1))) for name, variable in dataset.data_vars.items()},
        dataset.coords,
        dataset.attrs,
    )
    rng = random.Random(2)
    data = MorvDataFIle(path)
    i, j = rng.randrange(ilength), rng.randrange(jlength)
    one = dataset.isel(segment=0, i=i, j=j).load()
    for name, unit in units.items():
        expected = data.get_channel_data(name, 0, unit)[i, j]
        if one[name].values[: expected.size].tobytes() != expected.tobytes():
            raise SystemExit(f"many-curves: one curve of {name} disagrees with get_channel_data")
    times: dict[str, list[float]] = {"isel": [], "load": [], "read_into": [], "isel in memory": []}

    def through_dataset(i: int, j: int) -> None:
        started = time.perf_counter()
        selection = dataset.isel(segment=0, i=i, j=j)
        selected = time.perf_counter()
        selection.load()
        spent["isel"] += selected - started
        spent["load"] += time.perf_counter() - selected

    def through_index(i: int, j: int) -> None:
        started = time.perf_counter()
        for name, unit in units.items():
            out = np.empty((1, samples))
            index.read_into(name, 0, unit, [i * jlength + j], out, 1)
        spent["read_into"] += time.perf_counter() - started

    def in_memory_isel(i: int, j: int) -> None:
        started = time.perf_counter()
        in_memory.isel(segment=0, i=i, j=j)
        spent["isel in memory"] += time.perf_counter() - started

    contenders = [through_dataset, through_index, in_memory_isel]
    for _ in range(rounds):
        spent = dict.fromkeys(times, 0.0)
        for _ in range(CURVES_PER_ROUND):
            position = rng.randrange(ilength), rng.randrange(jlength)
            rng.shuffle(contenders)
            for contender in contenders:
                contender(*position)
        for name, total in spent.items():
            times[name].append(total / CURVES_PER_ROUND)
    print(
        f"\nmany-curves: one curve of each of {len(units)} channels at a random position of a dataset opened once; "
        f"{rounds} rounds of {CURVES_PER_ROUND} positions, each round's mean"
    )
    ok = statistics.median(times["load"]) <= ONE_CURVE_TARGET
    print(
        f"  ds.isel(...).load(): the .load()          {median_range(times['load'], 1e3, 'ms', 3)}   "
        f"(target <= {ONE_CURVE_TARGET * 1e3:g} ms){judged(ok)}"
    )
    print(f"  read_into of the same curves            {median_range(times['read_into'], 1e3, 'ms', 3)}")
    print(f"    .load() / read_into                   {median_range(paired(times, 'load', 'read_into'), 1, 'x', 2)}")
    print(f"  ds.isel(...) itself (xarray, no read)   {median_range(times['isel'], 1e3, 'ms', 3)}")
    print(f"  xarray's isel of the same held in memory {median_range(times['isel in memory'], 1e3, 'ms', 3)}")
    in_all = [selection + load for selection, load in zip(times["isel"], times["load"], strict=True)]
    print(f"  ds.isel(...).load() in all              {median_range(in_all, 1e3, 'ms', 3)}")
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

    def on_dask(workers: int) -> Callable[[], xr.Dataset]:
        def compute() -> xr.Dataset:
            with dask.config.set(scheduler="threads", num_workers=workers):
                return morv_tools.open_dataset(path, chunks={}).compute()

        return compute

    def loaded(threads: int) -> Callable[[], xr.Dataset]:
        return lambda: morv_tools.open_dataset(path, threads=threads).load()

    print(
        f"\n{shape_name}: {len(info.channels)} channels x {len(info.segments)} segments, "
        "open_dataset(path, chunks={}).compute() on Dask's threads against open_dataset(path, threads=N).load()"
    )
    ok = True
    for workers in fitting(DASK_WORKERS, "workers"):
        with on_cores(workers):
            computed = on_dask(workers)()
        for (name, segment), plain in zip(pairs, serial(), strict=True):
            values = computed[name].sel(segment=segment).values
            if values[..., : plain.shape[-1]].tobytes() != plain.tobytes():
                raise SystemExit(f"{shape_name}: Dask's {name} of segment {segment} disagrees with get_channel_data")
        if not computed.identical(loaded(workers)()):
            raise SystemExit(f"{shape_name}: Dask's dataset and the loaded one differ")
        del computed
        contenders: dict[str, Callable[[], object]] = {"dask": on_dask(workers), "load": loaded(workers)}
        if workers == SERIAL_WORKERS:
            contenders["serial"] = serial
        times = timed(workers, contenders, rounds, f"{workers} workers on {workers} cores")
        ok &= ratio_line("    Dask / .load()", paired(times, "dask", "load"), DASK_LOAD_TARGET, at_most=True)
        if "serial" in times:
            target = DASK_SERIAL_SHARE * workers
            ok &= ratio_line("    serial / Dask", paired(times, "serial", "dask"), target, at_most=False)
            best = paired(times, "serial", "load")
            print(f"    (serial / .load(), which Dask can at best match: {median_range(best, 1, 'x', 3)})")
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
        ok &= bench_curve(arguments.rounds)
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
