#!/usr/bin/env python3
"""Summarise every Morv data file of a folder, several files at a time.

    python examples/summarise_folder.py FOLDER [--pattern "*.morv"] [--workers N]
                                        [--scheduler local | --scheduler ADDRESS]

Each file is handled by `summarise`, one task per file, on one of three
engines: by default a `concurrent.futures.ProcessPoolExecutor` on this
machine; with `--scheduler local` a `dask.distributed.LocalCluster` of worker
processes that the script starts and stops; with `--scheduler ADDRESS` a
running Dask cluster (`dask scheduler` and `dask worker` processes, on any
machines that see the files under the same paths and have morv_data_reader
installed). A worker opens its own files: only the path goes to the worker
and only a small dict of plain numbers and texts comes back, so nothing large
(and no open file) crosses between processes. A file that cannot be read is
reported with its OSError and the others go on. The summary is the same
whatever the engine; on a terminal a progress bar runs on standard error.

The Dask engines need the extra: pip install "morv_data_reader[dask]".

The defaults fit maps from morv_tools.write_sample_map (channel vDeflection
with unit force); other channels: --channel and --unit.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import multiprocessing
import os
import pathlib
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import Any, TextIO, TypedDict

import numpy as np

# submit(function, *arguments) -> a future, and the futures as they finish.
Engine = tuple[Callable[..., Any], Callable[[list[Any]], Iterable[Any]]]


class Summary(TypedDict):
    """What `summarise` condenses a file into."""

    file: str
    grid: tuple[int, int]
    samples: int
    channels: int
    median_peak: float


def summarise(path: str | os.PathLike[str], channel: str = "vDeflection", unit: str = "force") -> Summary:
    """Open one data file and condense it: grid, channels, and for `channel`
    in `unit` on segment 0 the curve length and the median of the largest
    value of each curve. Raises OSError when the file cannot be read."""
    # Imported here: when this script runs as __main__, Dask sends this
    # function by value, and the class (whose __module__ is "builtins") cannot
    # travel by reference; the module can.
    from morv_data_reader import MorvDataFIle

    data = MorvDataFIle(path)
    curves = data.get_channel_data(channel, 0, unit)
    with np.errstate(all="ignore"):
        peaks = np.nanmax(curves, axis=-1) if curves.shape[-1] else np.full(curves.shape[:2], np.nan)
    return {
        "file": str(data.location),
        "grid": (curves.shape[0], curves.shape[1]),
        "samples": curves.shape[-1],
        "channels": len(data.get_channels()),
        "median_peak": float(np.nanmedian(peaks)) if np.isfinite(peaks).any() else float("nan"),
    }


def summarise_or_error(path: str | os.PathLike[str], channel: str, unit: str) -> Summary | OSError:
    """One task: the summary, or the OSError of a file that cannot be read (a
    result, not a failure, so that no engine logs it as one)."""
    try:
        return summarise(path, channel, unit)
    except OSError as error:
        return error


@contextlib.contextmanager
def process_pool(workers: int | None) -> Iterator[Engine]:
    # Forking copies this process with its other threads (a Dask client's,
    # say) stopped mid-step; while such threads run, workers come from a fork
    # server instead (which needs the calling script's `if __name__ ==
    # "__main__":` guard, as spawning does).
    context = multiprocessing.get_context("forkserver" if threading.active_count() > 1 else None)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        yield pool.submit, concurrent.futures.as_completed


@contextlib.contextmanager
def dask_cluster(scheduler: str, workers: int | None) -> Iterator[Engine]:
    """A client of the cluster at the address `scheduler`, or of a new
    LocalCluster of `workers` single-threaded worker processes for "local"."""
    try:
        from dask.distributed import Client, LocalCluster, as_completed
    except ImportError as error:
        raise ImportError(f'a Dask scheduler needs Dask: pip install "morv_data_reader[dask]" ({error})') from error
    with contextlib.ExitStack() as stack:
        address: Any = scheduler
        if scheduler == "local":
            address = stack.enter_context(
                LocalCluster(
                    n_workers=workers or os.process_cpu_count(),
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=":0",  # any free port, so that clusters side by side never clash
                )
            )
        client = stack.enter_context(Client(address))
        # pure=False: a file may change between two runs of the same client.
        yield (lambda *task: client.submit(*task, pure=False)), as_completed


class ProgressBar:
    """Files done out of all, redrawn on one line of `stream` (standard error
    by default) when that is a terminal; nothing otherwise."""

    def __init__(self, total: int, stream: TextIO | None = None, width: int = 30) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.shown = self.stream.isatty()
        self.total, self.width, self.done = total, width, 0
        self.draw()

    def advance(self) -> None:
        self.done += 1
        self.draw()

    def draw(self) -> None:
        if self.shown:
            filled = self.width * self.done // max(self.total, 1)
            bar = "#" * filled + "-" * (self.width - filled)
            self.stream.write(f"\r[{bar}] {self.done}/{self.total} files")
            self.stream.flush()

    def close(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def summarise_folder(
    folder: str | os.PathLike[str],
    pattern: str = "*.morv",
    workers: int | None = None,
    channel: str = "vDeflection",
    unit: str = "force",
    scheduler: str | None = None,
    progress: TextIO | None = None,
) -> list[tuple[pathlib.Path, Summary | OSError]]:
    """Summaries of every file in `folder` matching `pattern`, in name order;
    an OSError in place of the summary of a file that could not be read.
    `scheduler`: None for a process pool of `workers` processes, "local" for
    a LocalCluster of `workers` processes, or the address of a Dask
    scheduler. `progress`: where the progress bar goes (standard error)."""
    paths = sorted(pathlib.Path(folder).glob(pattern))
    engine = process_pool(workers) if scheduler is None else dask_cluster(scheduler, workers)
    outcomes: dict[pathlib.Path, Summary | OSError] = {}
    with engine as (submit, as_completed):
        # Absolute paths, so that workers started elsewhere find the files.
        futures = {submit(summarise_or_error, os.path.abspath(path), channel, unit): path for path in paths}
        bar = ProgressBar(len(futures), progress)
        try:
            for future in as_completed(list(futures)):
                outcomes[futures[future]] = future.result()
                bar.advance()
        finally:
            bar.close()
    return [(path, outcomes[path]) for path in paths]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Summarise every Morv data file of a folder in parallel.")
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--pattern", default="*.morv", help='file name pattern (default: "*.morv")')
    parser.add_argument(
        "--workers",
        type=int,
        default=None,
        help="worker processes of the pool or of --scheduler local (default: one per CPU)",
    )
    parser.add_argument(
        "--scheduler",
        default=None,
        metavar="local|ADDRESS",
        help="run on Dask: 'local' starts a LocalCluster of --workers processes, an address such as "
        "tcp://scheduler-host:8786 connects to a running `dask scheduler` (default: a process pool)",
    )
    parser.add_argument("--channel", default="vDeflection")
    parser.add_argument("--unit", default="force")
    args = parser.parse_args(argv)

    try:
        results = summarise_folder(
            args.folder, args.pattern, args.workers, args.channel, args.unit, scheduler=args.scheduler
        )
    except ImportError as error:
        print(error, file=sys.stderr)
        return 2
    if not results:
        print(f"no files matching {args.pattern} in {args.folder}", file=sys.stderr)
        return 1
    width = max(len(path.name) for path, _ in results)
    print(f"{'file':<{width}}  {'grid':>9}  {'samples':>7}  {'channels':>8}  median peak ({args.unit})")
    failures = 0
    for path, summary in results:
        if isinstance(summary, OSError):
            failures += 1
            print(f"{path.name:<{width}}  cannot be read: {summary}")
            continue
        grid = f"{summary['grid'][0]} x {summary['grid'][1]}"
        print(
            f"{path.name:<{width}}  {grid:>9}  {summary['samples']:>7}  {summary['channels']:>8}"
            f"  {summary['median_peak']:.4g}"
        )
    print(f"{len(results) - failures} of {len(results)} files summarised")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
