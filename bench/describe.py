"""Benchmark of opening a map: morv_tools.describe and MapIndex against
MorvDataFIle, a minimal walk-and-parse probe, and one get_channel_data call.

    .venv/bin/python bench/describe.py [--rounds 15] [--shapes many-curves]

MapIndex opens the file once (the header read and parsed, the central
directory walked and its channel data entries grouped, nothing inflated);
describe is that and the description built from it. The probe
(bench/index_floor.cpp, built once under build/bench) opens the file as
MorvDataFIle does and then groups the entries with nothing more than the walk
needs. Every figure is a ratio paired within its round (the rounds' order
shuffled), printed as the median with the lowest and highest round. The peak
memory of opening the index is measured in a fresh process, against what the
index keeps once open. The data files are those of bench/run.py
(bench/make_data.py, cached under build/bench-data).

Targets, on the many-curves map: the index opens in at most 2 x MorvDataFIle's
construction and 1.3 x the probe, peaking at 1.2 x what it keeps; describe
takes at most 3 x MorvDataFIle's construction and a quarter of one
get_channel_data call (one channel of one segment).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import random
import statistics
import subprocess
import sys
from collections.abc import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import make_data  # noqa: E402
from morv_data_reader import MorvDataFIle  # noqa: E402
from morv_tools import describe  # noqa: E402
from morv_tools._index import MapIndex  # noqa: E402
from run import SEGMENT, TimingProgram, build_floor, data_file, ms, timed  # noqa: E402

# (numerator, denominator) -> the most their ratio may be, round by round.
TARGETS = {
    ("index", "construct"): 2.0,
    ("index", "probe"): 1.3,
    ("describe", "construct"): 3.0,
    ("describe", "get"): 0.25,
}
PEAK_TARGET = 1.2

LABELS = {
    "describe": "describe",
    "index": "MapIndex open",
    "construct": "MorvDataFIle construction",
    "probe": "walk-and-parse probe",
    "core index": "the core's index alone",
    "get": "get_channel_data",
}


class Probe(TimingProgram):
    """bench/index_floor.cpp: each round times the probe and the core's
    index, one after the other."""

    def __init__(self, path: pathlib.Path) -> None:
        super().__init__([str(build_floor("index_floor")), str(path)])

    def round(self) -> dict[str, float]:
        times = super().round()
        return {"probe": times["probe"], "core index": times["index"]}


PEAK_SCRIPT = """
import json, sys
from morv_tools._index import MapIndex

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # resets the peak resident size to the current one
before = status("VmRSS")
index = MapIndex(sys.argv[1])
print(json.dumps({"peak": status("VmHWM") - before, "kept": status("VmRSS") - before}))
"""


def opening_memory(path: pathlib.Path) -> dict[str, int]:
    output = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, str(path)], check=True, capture_output=True, text=True
    ).stdout
    memory: dict[str, int] = json.loads(output)
    return memory


def bench_shape(shape_name: str, rounds: int) -> dict[str, list[float]]:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    data = MorvDataFIle(path)
    contenders: dict[str, Callable[[], object]] = {
        "describe": lambda: describe(path),
        "index": lambda: MapIndex(path),
        "construct": lambda: MorvDataFIle(path),
        "get": lambda: data.get_channel_data(channel, SEGMENT, unit),
    }
    probe = Probe(path)
    times: dict[str, list[float]] = {name: [] for name in [*contenders, "probe", "core index"]}
    order = [*contenders, "probe"]
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            if name == "probe":
                for key, value in probe.round().items():
                    times[key].append(value)
            else:
                times[name].append(timed(contenders[name]))
    probe.close()
    return times


def verdict(value: float, target: float, judged: bool) -> str:
    return (f"(target <= {target})" + ("" if value <= target else "  MISSED")) if judged else ""


def paired(times: dict[str, list[float]], numerator: str, denominator: str) -> list[float]:
    return [top / bottom for top, bottom in zip(times[numerator], times[denominator], strict=True)]


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--shapes", nargs="+", default=["many-curves"], choices=sorted(make_data.SHAPES))
    arguments = parser.parse_args()
    missed = False
    for shape_name in arguments.shapes:
        info = describe(data_file(shape_name))
        times = bench_shape(shape_name, arguments.rounds)
        print(
            f"\n{shape_name}: {info.curves} curves, "
            f"{sum(segment.entries for segment in info.segments)} data entries, "
            f"medians of {arguments.rounds} interleaved rounds (lowest to highest round)"
        )
        for name, values in times.items():
            print(f"  {LABELS[name]:28}{ms(statistics.median(values))}")
        judged = shape_name == "many-curves"

        for (numerator, denominator), target in TARGETS.items():
            ratios = paired(times, numerator, denominator)
            median = statistics.median(ratios)
            missed |= judged and median > target
            print(
                f"  {LABELS[numerator]} / {LABELS[denominator]:26}{median:6.3f} x "
                f"[{min(ratios):.3f}-{max(ratios):.3f}]  {verdict(median, target, judged)}"
            )
        memory = opening_memory(data_file(shape_name))
        peak_ratio = memory["peak"] / max(memory["kept"], 1)
        missed |= judged and peak_ratio > PEAK_TARGET
        print(
            f"  opening the index peaks at   {memory['peak'] / 2**20:6.1f} MiB, "
            f"keeps {memory['kept'] / 2**20:.1f} MiB: {peak_ratio:.2f} x  {verdict(peak_ratio, PEAK_TARGET, judged)}"
        )
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
