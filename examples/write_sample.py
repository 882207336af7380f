#!/usr/bin/env python3
"""Write a realistic sample Morv data file: a force map over a grid.

The command line of morv_tools.write_sample_map (see its documentation for
what the map holds: approach and retract curves in four channels over a
topography, seeded so that the same arguments give the same bytes).

    python examples/write_sample.py                        # examples/data/sample.morv, 32 x 32
    python examples/write_sample.py --grid 128x128 --samples 500 -o examples/data/big.morv

From Python, without this script:

    from morv_tools import write_sample_map
    write_sample_map("map.morv", ilength=8, jlength=8, samples=200)
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

from morv_tools import describe, write_sample_map


def _grid(text: str) -> tuple[int, int]:
    try:
        first, second = text.lower().split("x")
        return int(first), int(second)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected ILENGTHxJLENGTH such as 32x32, got {text!r}") from None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Write a realistic sample Morv data file (a force map with approach and retract curves).",
    )
    parser.add_argument(
        "-o",
        "--output",
        type=pathlib.Path,
        default=pathlib.Path(__file__).parent / "data" / "sample.morv",
        help="file to write (default: examples/data/sample.morv)",
    )
    parser.add_argument(
        "--grid", type=_grid, default=(32, 32), metavar="IxJ", help="grid size, ilength x jlength (default: 32x32)"
    )
    parser.add_argument(
        "--samples", type=int, default=400, help="samples of the longest curve; others are a few shorter (default: 400)"
    )
    parser.add_argument("--seed", type=int, default=0, help="random seed (default: 0)")
    parser.add_argument(
        "--compresslevel",
        type=int,
        default=6,
        choices=range(10),
        metavar="0-9",
        help="Deflate level (default: zlib's default, 6)",
    )
    args = parser.parse_args(argv)
    began = time.perf_counter()
    ilength, jlength = args.grid
    try:
        path = write_sample_map(
            args.output,
            ilength=ilength,
            jlength=jlength,
            samples=args.samples,
            seed=args.seed,
            compresslevel=args.compresslevel,
        )
    except ValueError as error:
        parser.error(str(error))
    seconds = time.perf_counter() - began
    entries = sum(segment.entries for segment in describe(path).segments)
    print(
        f"wrote {path}: {ilength} x {jlength} grid, {entries} data entries, "
        f"{path.stat().st_size / 1e6:.1f} MB in {seconds:.1f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
