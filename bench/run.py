"""Benchmark of get_channel_data against the plain-Python way and the floor.

    .venv/bin/python bench/run.py [--rounds 9] [--shapes many-curves long-curves many-curves-grouped]

For each shape it writes a large map file once (cached under build/bench-data),
builds the floor program (bench/inflate_floor.cpp) and then, in rounds whose
order is shuffled so that a busy machine hurts every contender alike, times:
constructing MorvDataFIle, get_channel_data, the same array computed with
zipfile and NumPy (a fresh ZipFile per call, and one kept open), the floor
(inflating the matching entries from memory into fresh memory and decoding
them, with zlib and with the fast decompressor) and a bare walk of the central
directory. Medians are printed, with the peak memory of one call measured in a
fresh process.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import random
import statistics
import subprocess
import sys
import time
import zipfile
from collections.abc import Callable, Mapping
from typing import IO, Any

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import make_data  # noqa: E402
from morv_data_reader import MorvDataFIle  # noqa: E402

BUILD = ROOT / "build" / "bench"
DATA = ROOT / "build" / "bench-data"
SEGMENT = 0


# ---- the plain-Python way ----------------------------------------------------


def parse_properties(text: str) -> dict[str, str]:
    values: dict[str, str] = {}
    for raw_line in text.splitlines():
        line = raw_line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = value.strip()
    return values


def header_of(archive: zipfile.ZipFile) -> dict[str, str]:
    text = archive.read("header.properties").decode() + archive.read("shared-data/header.properties").decode()
    return parse_properties(text)


def conversion_of(header: dict[str, str], channel: str, unit: str) -> tuple[str, float, float]:
    """(data type, offset, multiplier) of the channel in the unit, composed as
    the header's chain of base calibration slots describes."""
    key = next(
        k.split(".")[1]
        for k, v in header.items()
        if k.startswith("lcd-info.") and k.endswith(".channel.name") and v == channel
    )
    prefix = f"lcd-info.{key}"
    offset = float(header.get(f"{prefix}.encoder.scaling.offset", 0.0))
    multiplier = float(header.get(f"{prefix}.encoder.scaling.multiplier", 1.0))
    base = header[f"{prefix}.conversion-set.conversions.base"]
    steps = []
    while unit != base:
        conversion = f"{prefix}.conversion-set.conversion.{unit}"
        steps.append((float(header[f"{conversion}.scaling.offset"]), float(header[f"{conversion}.scaling.multiplier"])))
        unit = header[f"{conversion}.base-calibration-slot"]
    for step_offset, step_multiplier in reversed(steps):
        offset, multiplier = step_offset + step_multiplier * offset, step_multiplier * multiplier
    return header[f"{prefix}.type"], offset, multiplier


def plain_channel_data(archive: zipfile.ZipFile, channel: str, segment: int, unit: str) -> np.ndarray:
    header = header_of(archive)
    data_type, offset, multiplier = conversion_of(header, channel, unit)
    grid = "quantitative-imaging-map.position-pattern.grid"
    ilength, jlength = int(header[f"{grid}.ilength"]), int(header[f"{grid}.jlength"])
    suffix = f"/{segment}/channels/{channel}.dat"
    dtype = ">f4" if data_type == "float-data" else ">i4"
    curves = [
        np.frombuffer(archive.read(info), dtype=dtype, count=info.file_size // 4)
        for info in archive.infolist()
        if info.filename.endswith(suffix)
    ]
    n = max((curve.size for curve in curves), default=0)
    samples = np.full((len(curves), n), np.nan)
    for row, curve in zip(samples, curves, strict=True):
        row[: curve.size] = curve
    samples *= multiplier
    samples += offset
    return samples.reshape(ilength, jlength, n)


def plain_fresh(path: str | os.PathLike[str], channel: str, segment: int, unit: str) -> np.ndarray:
    with zipfile.ZipFile(path) as archive:
        return plain_channel_data(archive, channel, segment, unit)


# ---- the floor program -------------------------------------------------------


def build_floor(target: str = "inflate_floor") -> pathlib.Path:
    venv_bin = pathlib.Path(sys.executable).parent
    cmake = venv_bin / "cmake" if (venv_bin / "cmake").exists() else "cmake"
    configure = [str(cmake), "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", "-DMORV_BUILD_BENCH=ON"]
    if (venv_bin / "ninja").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={venv_bin / 'ninja'}"]
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(cmake), "--build", str(BUILD), "--target", target], check=True, stdout=subprocess.DEVNULL)
    return BUILD / target


def pipes(process: subprocess.Popen[str]) -> tuple[IO[str], IO[str]]:
    """The standard input and output of a process started with both piped."""
    assert process.stdin is not None
    assert process.stdout is not None
    return process.stdin, process.stdout


class TimingProgram:
    """A program of bench/ in a process of its own: each line written to it
    runs one round, which it answers with one line of JSON timings."""

    def __init__(self, command: list[str]) -> None:
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.stdin, self.stdout = pipes(self.process)

    def round(self) -> dict[str, float]:
        self.stdin.write("round\n")
        self.stdin.flush()
        times: dict[str, float] = json.loads(self.stdout.readline())
        return times

    def close(self) -> None:
        self.stdin.close()
        self.process.wait()


class Floor(TimingProgram):
    def __init__(self, program: pathlib.Path, path: pathlib.Path, channel: str, segment: int, unit: str) -> None:
        super().__init__([str(program), str(path), channel, str(segment), unit])
        self.description: dict[str, int] = json.loads(self.stdout.readline())


# ---- another build of the module, in a process of its own -------------------

# The module built with zlib alone (make test-zlib-only).
ZLIB_ONLY_SITE = ROOT / "build" / "zlib-only" / "site"

OTHER_BUILD_SCRIPT = """
import sys, time
from morv_data_reader import MorvDataFIle
data = MorvDataFIle(sys.argv[1])
print(MorvDataFIle.__module__, flush=True)
for line in sys.stdin:
    started = time.perf_counter()
    data.get_channel_data(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    print(time.perf_counter() - started, flush=True)
"""


class OtherBuild:
    """get_channel_data of the module installed under `site` (or of this
    environment's, with None), in a process of its own."""

    def __init__(self, site: pathlib.Path | None, path: pathlib.Path, channel: str, segment: int, unit: str) -> None:
        environment = dict(os.environ)
        if site is not None:
            environment["PYTHONPATH"] = str(site)
        self.process = subprocess.Popen(
            [sys.executable, "-c", OTHER_BUILD_SCRIPT, str(path), channel, str(segment), unit],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=environment,
        )
        self.stdin, self.stdout = pipes(self.process)
        self.stdout.readline()

    def round(self) -> float:
        self.stdin.write("round\n")
        self.stdin.flush()
        return float(self.stdout.readline())

    def close(self) -> None:
        self.stdin.close()
        self.process.wait()


# ---- peak memory -------------------------------------------------------------

PEAK_SCRIPT = """
import json, sys
import numpy
from morv_data_reader import MorvDataFIle

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

data = MorvDataFIle(sys.argv[1])
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # resets the peak resident size to the current one
before = status("VmRSS")
array = data.get_channel_data(sys.argv[2], int(sys.argv[3]), sys.argv[4])
print(json.dumps({"peak": status("VmHWM") - before, "result": array.nbytes}))
"""


def peak_memory(
    path: pathlib.Path, channel: str, segment: int, unit: str, site: pathlib.Path | None = None
) -> dict[str, int]:
    """The peak memory of one call, in a fresh process (of the module under
    `site`, where given)."""
    environment = dict(os.environ, PYTHONPATH=str(site)) if site is not None else None
    output = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, str(path), channel, str(segment), unit],
        check=True,
        capture_output=True,
        text=True,
        env=environment,
    ).stdout
    memory: dict[str, int] = json.loads(output)
    return memory


# ---- one shape ---------------------------------------------------------------


def data_file(shape_name: str) -> pathlib.Path:
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / f"{shape_name}.morv"
    source_stamp = os.stat(HERE / "make_data.py").st_mtime
    if not path.exists() or path.stat().st_mtime < source_stamp:
        started = time.perf_counter()
        make_data.write_map(path, make_data.SHAPES[shape_name])
        print(
            f"wrote {path} ({path.stat().st_size / 1e6:.0f} MB) in {time.perf_counter() - started:.1f} s",
            file=sys.stderr,
        )
    return path


def timed(function: Callable[[], object]) -> float:
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


def interleaved(contenders: Mapping[str, Callable[[], object]], rounds: int) -> dict[str, float]:
    """The median time of each contender (name -> function) over `rounds`
    rounds, each running all of them once in a shuffled order."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    order = list(contenders)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            times[name].append(timed(contenders[name]))
    return {name: statistics.median(values) for name, values in times.items()}


def bench_shape(shape_name: str, floor_program: pathlib.Path, rounds: int) -> dict[str, Any]:
    path = data_file(shape_name)
    channel, unit = make_data.DATA_CHANNEL, make_data.DATA_UNIT
    floor = Floor(floor_program, path, channel, SEGMENT, unit)

    data = MorvDataFIle(path)
    ours = data.get_channel_data(channel, SEGMENT, unit)
    theirs = plain_fresh(path, channel, SEGMENT, unit)
    if (
        ours.shape != theirs.shape
        or not np.array_equal(ours, theirs, equal_nan=True)
        or not np.array_equal(np.isnan(ours), np.isnan(theirs))
    ):
        raise SystemExit(f"{shape_name}: the module and the plain-Python way disagree")
    del ours, theirs

    kept_open = zipfile.ZipFile(path)
    zlib_only = OtherBuild(ZLIB_ONLY_SITE, path, channel, SEGMENT, unit) if ZLIB_ONLY_SITE.exists() else None
    times: dict[str, list[float]] = {name: [] for name in ("construct", "get", "plain_fresh", "plain_open")}
    if zlib_only:
        times["get_zlib_only"] = []
    floor_times: dict[str, list[float]] = {}

    def get() -> None:
        data.get_channel_data(channel, SEGMENT, unit)

    contenders: dict[str, Callable[[], object]] = {
        "construct": lambda: MorvDataFIle(path),
        "get": get,
        "plain_fresh": lambda: plain_fresh(path, channel, SEGMENT, unit),
        "plain_open": lambda: plain_channel_data(kept_open, channel, SEGMENT, unit),
    }
    # Those that time themselves, in another process.
    self_timed: dict[str, Callable[[], float]] = {"get_zlib_only": zlib_only.round} if zlib_only else {}
    order = [*contenders, "floor", *self_timed]
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            if name == "floor":
                for key, value in floor.round().items():
                    floor_times.setdefault(key, []).append(value)
            elif name in self_timed:
                times[name].append(self_timed[name]())
            else:
                times[name].append(timed(contenders[name]))
    floor.close()
    kept_open.close()
    if zlib_only:
        zlib_only.close()

    result: dict[str, Any] = {name: statistics.median(values) for name, values in times.items()}
    result.update({f"floor_{key}": statistics.median(values) for key, values in floor_times.items()})
    # get_channel_data over the floor of the same round, round by round.
    floor_rounds = floor_times["fast"] if "fast" in floor_times else floor_times["zlib"]
    result["over_floor"] = [get / floor for get, floor in zip(times["get"], floor_rounds, strict=True)]
    result["description"] = floor.description
    result["memory"] = peak_memory(path, channel, SEGMENT, unit)
    return result


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:8.1f} ms"


# get_channel_data over the floor, median of the rounds, where it is held to one.
OVER_FLOOR_TARGETS = {"many-curves": 1.20}


def missed(shape_name: str, result: dict[str, Any]) -> bool:
    target = OVER_FLOOR_TARGETS.get(shape_name)
    return target is not None and statistics.median(result["over_floor"]) > target


def report(shape_name: str, result: dict[str, Any]) -> None:
    description = result["description"]
    fast = "floor_fast" in result
    inflated, entries, n = description["inflated"], description["entries"], description["curve_length"]
    budget = inflated + entries * n * 8 + (1 << 20)
    print(
        f"\n{shape_name}: {entries} matching entries, {inflated / 1e6:.1f} MB inflated from "
        f"{description['compressed'] / 1e6:.1f} MB ({inflated / description['compressed']:.2f} : 1), n = {n}"
    )
    print(
        f"  construction                     {ms(result['construct'])}   "
        f"{result['construct'] / result['floor_walk']:5.2f} x bare walk ({ms(result['floor_walk']).strip()})"
    )
    print(f"  get_channel_data                 {ms(result['get'])}")
    if "get_zlib_only" in result:
        print(
            f"  get_channel_data, zlib-only build{ms(result['get_zlib_only'])}   "
            f"{result['get_zlib_only'] / result['get']:5.2f} x slower than this build"
        )
    print(
        f"  plain Python, fresh ZipFile      {ms(result['plain_fresh'])}   "
        f"{result['plain_fresh'] / result['get']:5.2f} x slower than the module"
    )
    print(
        f"  plain Python, ZipFile kept open  {ms(result['plain_open'])}   "
        f"{result['plain_open'] / result['get']:5.2f} x slower than the module"
    )
    print(
        f"  floor, zlib                      {ms(result['floor_zlib'])}   "
        f"(inflating {ms(result['floor_zlib_inflate']).strip()})"
    )
    if fast:
        print(
            f"  floor, libdeflate                {ms(result['floor_fast'])}   "
            f"(inflating {ms(result['floor_fast_inflate']).strip()}; "
            f"{result['floor_zlib_inflate'] / result['floor_fast_inflate']:.2f} x zlib)"
        )
    over_floor = result["over_floor"]
    target = OVER_FLOOR_TARGETS.get(shape_name)
    print(
        f"  module / floor ({'libdeflate' if fast else 'zlib'})        {statistics.median(over_floor):8.2f}   "
        f"[{min(over_floor):.2f}-{max(over_floor):.2f}] paired in each round"
        + (f" (target <= {target:.2f})" if target else "")
    )
    memory = result["memory"]
    print(
        f"  peak memory of one call          {memory['peak'] / 2**20:8.1f} MiB   "
        f"budget {budget / 2**20:.1f} MiB (entries + samples + 1 MiB)"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument(
        "--shapes",
        nargs="+",
        default=["many-curves", "long-curves", "many-curves-grouped"],
        choices=sorted(make_data.SHAPES),
    )
    arguments = parser.parse_args()
    floor_program = build_floor()
    load = os.getloadavg()
    print(
        f"{time.strftime('%Y-%m-%d')}, {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
        f"load {load[0]:.1f}; medians of {arguments.rounds} interleaved rounds"
    )
    failed = False
    for shape_name in arguments.shapes:
        result = bench_shape(shape_name, floor_program, arguments.rounds)
        report(shape_name, result)
        failed |= missed(shape_name, result)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
