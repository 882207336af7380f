"""Benchmark of morv_tools.describe against one get_channel_data call.

    .venv/bin/python bench/describe.py [--rounds 9] [--shapes many-curves]

describe opens the file once as a MapIndex (the header read and parsed, the
central directory walked, nothing inflated); the target is at most a quarter
of one get_channel_data call on the same file (one channel of one segment).
The data files are those of bench/run.py (bench/make_data.py, cached under
build/bench-data). Rounds are interleaved; medians are printed, with opening
the index as its part and the construction of MorvDataFIle beside it.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import make_data  # noqa: E402
from morv_data_reader import MorvDataFIle  # noqa: E402
from morv_tools import describe  # noqa: E402
from morv_tools._index import MapIndex  # noqa: E402
from run import SEGMENT, data_file, interleaved, ms  # noqa: E402

TARGET = 0.25


def bench_shape(shape_name: str, rounds: int) -> dict[str, float]:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    data = MorvDataFIle(path)
    contenders = {
        "describe": lambda: describe(path),
        "index": lambda: MapIndex(path),
        "construct": lambda: MorvDataFIle(path),
        "get": lambda: data.get_channel_data(channel, SEGMENT, unit),
    }
    return interleaved(contenders, rounds)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--shapes", nargs="+", default=["many-curves"], choices=sorted(make_data.SHAPES))
    arguments = parser.parse_args()
    missed = False
    for shape_name in arguments.shapes:
        info = describe(data_file(shape_name))
        result = bench_shape(shape_name, arguments.rounds)
        ratio = result["describe"] / result["get"]
        missed |= ratio > TARGET
        print(
            f"\n{shape_name}: {info.curves} curves, "
            f"{sum(segment.entries for segment in info.segments)} data entries, "
            f"medians of {arguments.rounds} interleaved rounds"
        )
        print(
            f"  describe                      {ms(result['describe'])}   "
            f"{ratio:5.3f} x get_channel_data (target <= {TARGET})"
        )
        print(f"    opening the index           {ms(result['index'])}")
        print(f"  MorvDataFIle construction     {ms(result['construct'])}")
        print(f"  get_channel_data              {ms(result['get'])}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
