#!/usr/bin/env python3
"""Summarise every Morv data file of a folder, several files at a time.

    python examples/summarise_folder.py FOLDER [--pattern "*.morv"] [--workers N]

Each file is handled by `summarise`, in a worker process of its own from a
`concurrent.futures.ProcessPoolExecutor`. A worker opens its own files: only
the path goes to the worker and only a small dict of plain numbers and texts
comes back, so nothing large (and no open file) crosses between processes.
A file that cannot be read is reported with its OSError and the others go on.

`summarise` depends on nothing but its path argument, so the same function
runs unchanged on a cluster engine such as Dask, e.g.
`client.gather(client.map(summarise, paths))`.

The defaults fit files from examples/write_sample.py (channel vDeflection
with unit force); other channels: --channel and --unit.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import sys

import numpy as np

from morv_data_reader import MorvDataFIle


def summarise(path: str | os.PathLike[str], channel: str = "vDeflection", unit: str = "force") -> dict:
    """Open one data file and condense it: grid, channels, and for `channel`
    in `unit` on segment 0 the curve length and the median of the largest
    value of each curve. Raises OSError when the file cannot be read."""
    data = MorvDataFIle(path)
    curves = data.get_channel_data(channel, 0, unit)
    with np.errstate(all="ignore"):
        peaks = np.nanmax(curves, axis=-1) if curves.shape[-1] else np.full(curves.shape[:2], np.nan)
    return {
        "file": str(data.location),
        "grid": curves.shape[:2],
        "samples": curves.shape[-1],
        "channels": len(data.get_channels()),
        "median_peak": float(np.nanmedian(peaks)) if np.isfinite(peaks).any() else float("nan"),
    }


def summarise_folder(
    folder: str | os.PathLike[str],
    pattern: str = "*.morv",
    workers: int | None = None,
    channel: str = "vDeflection",
    unit: str = "force",
) -> list[tuple[pathlib.Path, dict | OSError]]:
    """Summaries of every file in `folder` matching `pattern`, in name order;
    an OSError in place of the summary of a file that could not be read."""
    paths = sorted(pathlib.Path(folder).glob(pattern))
    results: list[tuple[pathlib.Path, dict | OSError]] = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(summarise, path, channel, unit) for path in paths]
        for path, future in zip(paths, futures):
            try:
                results.append((path, future.result()))
            except OSError as error:
                results.append((path, error))
    return results


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Summarise every Morv data file of a folder in parallel.")
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--pattern", default="*.morv", help='file name pattern (default: "*.morv")')
    parser.add_argument("--workers", type=int, default=None, help="worker processes (default: one per CPU)")
    parser.add_argument("--channel", default="vDeflection")
    parser.add_argument("--unit", default="force")
    args = parser.parse_args(argv)

    results = summarise_folder(args.folder, args.pattern, args.workers, args.channel, args.unit)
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
