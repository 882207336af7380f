"""Benchmark of a map read over HTTP: requests, bytes and time of opening,
one curve, one variable of one segment and the whole dataset.

    .venv/bin/python bench/remote.py [--rounds 5] [--delay 0.020] [--baseline-rows 8] [--small 16] [--whole-baseline]

The many-curves map (128 x 128 x 500, bench/make_data.py, cached under
build/bench-data) is served from memory by the tests' HTTP server
(tests/object_stores.py's RangeServer) on 127.0.0.1, which waits `--delay`
seconds (20 ms) before each answer, as a nearby object store would, and
counts the requests and the bytes of its answers. Over http://127.0.0.1:...
it times, in rounds whose order is shuffled:

- opening: morv_tools.open_dataset(url);
- one curve: ds[name].isel(segment=0, i=k, j=l).values at a random position;
- one variable of one segment: ds[name].isel(segment=0).values, whose bytes
  fetched are held against the compressed bytes of that variable's entries
  (these two each on a dataset opened for the round, untimed: a dataset keeps
  the bytes its reads fetched, for the reads after them);
- the whole dataset: open_dataset(url).load(), opening included.

Each against the same on the local file, and against the plain-Python way:
zipfile.ZipFile(fsspec.open(url).open()) with fsspec's default cache
settings (printed, as fsspec gives them), the header parsed and each entry
inflated by zipfile and decoded with NumPy, as bench/run.py does. That
baseline runs on the opening and on one curve of the large map; reading all
of it takes about a minute, so for the whole dataset it reads every
variable's entries of the first --baseline-rows grid rows, and its time is
extrapolated per entry: its opening, plus what it spends whatever the rows
(each variable's header and directory scan, timed apart), plus the rest of
its time on those rows times the grid's rows over them. --whole-baseline
runs it once on every entry as well, and judges by that. It also reads the
whole of a small map of the same curves (--small, 16 x 16), which lies in
fsspec's first block, beside the dataset over HTTP. Values are checked
equal to the local file's before anything is timed.

Targets: opening in at most 3 requests; one curve, once open, in at most 2
requests and 3 x the delay; one variable of one segment in at most 3 x the
local file's time and 64 requests; the whole dataset at least 20 x faster
than the baseline. Each is printed with whether it was met. The script exits
0 either way: its figures rest on a round trip that the loopback server only
simulates, so they inform rather than gate.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import pathlib
import platform
import random
import statistics
import sys
import time
import zipfile
from collections.abc import Callable, Mapping
from typing import Any

import fsspec  # type: ignore[import-untyped]
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests"))

import make_data  # noqa: E402
import morv_tools  # noqa: E402
from morv_tools._writer import channel_entry_name  # noqa: E402
from object_stores import RangeServer  # noqa: E402
from run import conversion_of, data_file, header_of, plain_channel_data  # noqa: E402

LARGE = "many-curves"
CHANNEL = make_data.DATA_CHANNEL
SEGMENT = 0

OPENING_REQUESTS = 3  # at most
CURVE_REQUESTS = 2  # at most
CURVE_DELAYS = 3.0  # at most, times the delay
VARIABLE_OVER_LOCAL = 3.0  # at most
VARIABLE_REQUESTS = 64  # at most
WHOLE_OVER_BASELINE = 20.0  # at least


# ---- the plain-Python way over fsspec ---------------------------------------


class Plain:
    """A map as the plain-Python way opens it: a ZipFile over the file object
    fsspec opens with its defaults, and the header parsed."""

    def __init__(self, url: str) -> None:
        self.archive = zipfile.ZipFile(fsspec.open(url).open())
        self.header = header_of(self.archive)

    def curve(self, channel: str, segment: int, unit: str, index: int) -> np.ndarray:
        data_type, offset, multiplier = conversion_of(self.header, channel, unit)
        raw = self.archive.read(channel_entry_name(index, segment, channel))
        samples: np.ndarray = np.frombuffer(raw, ">f4" if data_type == "float-data" else ">i4") * multiplier
        samples += offset
        return samples

    def first_entries(self, units: Mapping[str, str], segments: list[int], count: int) -> None:
        """What plain_channel_data does for each channel (in `units`) and
        segment, on only the first `count` entries of each: the header, the
        directory's entries of the channel, each inflated and decoded."""
        for channel, unit in units.items():
            for segment in segments:
                data_type, offset, multiplier = conversion_of(header_of(self.archive), channel, unit)
                suffix = f"/{segment}/channels/{channel}.dat"
                entries = [info for info in self.archive.infolist() if info.filename.endswith(suffix)]
                for info in entries[:count]:
                    samples = np.frombuffer(self.archive.read(info), ">f4" if data_type == "float-data" else ">i4")
                    samples = samples * multiplier
                    samples += offset

    def close(self) -> None:
        self.archive.close()


def fsspec_defaults(url: str) -> str:
    """What fsspec opens an HTTP URL with by default: the file's class, its
    block size and its cache."""
    with fsspec.open(url) as file:
        cache = getattr(file, "cache", None)
        return (
            f"fsspec {fsspec.__version__}'s {type(file).__name__}, block size {getattr(file, 'blocksize', '?'):,} "
            f"bytes, cache type {getattr(cache, 'name', '?')!r} ({type(cache).__name__})"
        )


def merging() -> str:
    """How morv_tools joins the byte ranges of a read into requests, as its
    settings say."""
    from morv_tools import _sources

    gap, most, piece = (getattr(_sources, name, None) for name in ("JOINED_GAP", "MOST_REQUESTS", "PIECE"))
    if not all(isinstance(value, int) for value in (gap, most, piece)):
        return "(morv_tools._sources names no JOINED_GAP, MOST_REQUESTS and PIECE)"
    return (
        f"ranges joined across gaps of up to {gap:,} bytes, then across the smallest gaps left until at most {most} "
        f"requests, cut into pieces of {piece:,} bytes or more within those (morv_tools._sources)"
    )


# ---- rounds, with the server's counts ---------------------------------------


@dataclasses.dataclass
class Figures:
    """A contender's time, requests and bytes in each round."""

    seconds: list[float] = dataclasses.field(default_factory=list)
    requests: list[int] = dataclasses.field(default_factory=list)
    sent: list[int] = dataclasses.field(default_factory=list)

    @property
    def time(self) -> float:
        return statistics.median(self.seconds)

    def counts(self) -> str:
        requests, sent = statistics.median(self.requests), statistics.median(self.sent)
        return f"{requests:6.0f} " + (f"{sent / 1e6:9.2f} MB" if sent >= 1e5 else f"{sent / 1e3:9.1f} kB")


# What a contender is: something made before each round's timing (an open
# dataset, say; neither timed nor counted), and what is timed on it.
Contender = tuple[Callable[[], Any], Callable[[Any], object]]


def rounds_of(
    server: RangeServer, delay: float, contenders: Mapping[str, Contender], rounds: int
) -> dict[str, Figures]:
    """Each contender's figures over `rounds` rounds, each running every
    contender once in a shuffled order, the server answering after `delay`.
    What was made for the round and what the timed part returns are closed
    afterwards where they can be (a dataset, an archive), so that the next
    round opens afresh: a dataset keeps the bytes its reads fetched, which
    would serve the next round's."""
    figures = {name: Figures() for name in contenders}
    order = list(contenders)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            prepare, timed = contenders[name]
            prepared = prepare()
            server.reset()  # which sets the delay to none as well
            server.delay = delay
            started = time.perf_counter()
            result = timed(prepared)
            elapsed = time.perf_counter() - started
            figures[name].seconds.append(elapsed)
            figures[name].requests.append(server.requests)
            figures[name].sent.append(server.bytes_sent)
            for made in (result, prepared):
                close = getattr(made, "close", None)
                if callable(close):
                    close()
    return figures


def nothing() -> None:
    return None


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:9.1f} ms"


def spread(figures: Figures) -> str:
    return f"{ms(figures.time)} ({min(figures.seconds) * 1e3:.1f} to {max(figures.seconds) * 1e3:.1f})"


class Verdicts:
    """The targets, each printed where it is judged and once more at the end."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def __call__(self, what: str, value: str, met: bool) -> str:
        self.lines.append(f"  {what}: {value}  {'met' if met else 'MISSED'}")
        return f"(target {what}: {'met' if met else 'MISSED'})"


# ---- the benchmark ------------------------------------------------------------


def small_map(size: int) -> tuple[pathlib.Path, make_data.Shape]:
    """The baseline's small map, the large map's curves on a grid of size x
    size positions, written once as data_file writes the large one."""
    large = make_data.SHAPES[LARGE]
    positions = large.ilength * large.jlength
    shape = dataclasses.replace(large, ilength=size, jlength=size, megabytes=large.megabytes * size * size // positions)
    name = f"{LARGE}-{size}x{size}"
    make_data.SHAPES[name] = shape
    return data_file(name), shape


def units_of(dataset: Any) -> dict[str, str]:
    return {str(name): str(variable.attrs["unit"]) for name, variable in dataset.data_vars.items()}


def compressed_bytes(path: pathlib.Path, channel: str, segment: int) -> int:
    """The compressed sizes of one channel's entries of one segment, summed."""
    suffix = f"/{segment}/channels/{channel}.dat"
    with zipfile.ZipFile(path) as archive:
        return sum(info.compress_size for info in archive.infolist() if info.filename.endswith(suffix))


def check_equal(what: str, ours: np.ndarray, theirs: np.ndarray) -> None:
    if ours.shape != theirs.shape or not np.array_equal(ours, theirs, equal_nan=True):
        raise SystemExit(f"{what}: the values disagree")


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--delay", type=float, default=0.020, help="seconds the server waits before each answer")
    parser.add_argument("--small", type=int, default=16, help="the baseline's small map: SMALL x SMALL positions")
    parser.add_argument(
        "--baseline-rows",
        type=int,
        default=8,
        help="the baseline's whole-dataset time is extrapolated from its reading of this many grid rows "
        "(which should span several of fsspec's blocks: 8 rows of the large map are 15 MB)",
    )
    parser.add_argument(
        "--whole-baseline", action="store_true", help="also run the baseline once on every entry of the large map"
    )
    arguments = parser.parse_args()
    rounds, delay = arguments.rounds, arguments.delay
    large_path, large_shape = data_file(LARGE), make_data.SHAPES[LARGE]
    small_path, small_shape = small_map(arguments.small)
    objects = {"large.morv": large_path.read_bytes(), "small.morv": small_path.read_bytes()}
    verdict = Verdicts()

    with RangeServer(objects) as server:
        large, small = server.url("large.morv"), server.url("small.morv")
        load = os.getloadavg()
        print(
            f"{time.strftime('%Y-%m-%d')}, {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
            f"load {load[0]:.1f}; HTTP on 127.0.0.1, each answer after {delay * 1e3:.0f} ms; "
            f"medians of {rounds} shuffled rounds (lowest to highest)"
        )
        print(f"the baseline: zipfile.ZipFile(fsspec.open(url).open()) with {fsspec_defaults(large)}")
        print(f"the reads' requests: {merging()}")

        # The values first: over HTTP as from the local file, the baseline's too.
        local, remote = morv_tools.open_dataset(large_path), morv_tools.open_dataset(large)
        units = units_of(local)
        segments = [int(segment) for segment in local["segment"].values]
        unit = units[CHANNEL]
        ilength, jlength = local.sizes["i"], local.sizes["j"]
        variable = local[CHANNEL].isel(segment=SEGMENT).values
        check_equal("one variable over HTTP", remote[CHANNEL].isel(segment=SEGMENT).values, variable)
        plain = Plain(large)
        curve = plain.curve(CHANNEL, SEGMENT, unit, 5 * jlength + 7)
        check_equal("one curve through zipfile", curve, variable[5, 7, : curve.size])
        plain.close()
        del variable
        small_local = morv_tools.open_dataset(small_path).load()
        plain = Plain(small)
        for name, name_unit in units.items():
            for segment in segments:
                theirs = plain_channel_data(plain.archive, name, segment, name_unit)
                ours = small_local[name].sel(segment=segment).values
                check_equal(f"{name} of the small map through zipfile", ours[..., : theirs.shape[-1]], theirs)
        plain.close()
        small_local.close()

        def one_curve(dataset: Any) -> np.ndarray:
            values: np.ndarray = (
                dataset[CHANNEL].isel(segment=SEGMENT, i=random.randrange(ilength), j=random.randrange(jlength)).values
            )
            return values

        def plain_curve(opened: Plain) -> np.ndarray:
            return opened.curve(CHANNEL, SEGMENT, unit, random.randrange(ilength * jlength))

        def plain_whole(opened: Plain) -> None:
            for name, name_unit in units.items():
                for segment in segments:
                    plain_channel_data(opened.archive, name, segment, name_unit)

        def both_ways(read: Callable[[Any], object]) -> dict[str, Contender]:
            """`read` of a dataset opened for each round over HTTP and from the local file."""
            return {
                "http": (lambda: morv_tools.open_dataset(large), read),
                "file": (lambda: morv_tools.open_dataset(large_path), read),
            }

        def one_variable(dataset: Any) -> np.ndarray:
            values: np.ndarray = dataset[CHANNEL].isel(segment=SEGMENT).values
            return values

        print(
            f"\n{LARGE}: {large_shape.ilength} x {large_shape.jlength} x {large_shape.samples}, "
            f"{large_shape.data_entries():,} data entries, {len(objects['large.morv']) / 1e6:.1f} MB"
        )
        print(f"  {'':38}{'requests':>8} {'bytes':>12} {'time':>12}")

        print("  opening, open_dataset(url)")
        opening = rounds_of(
            server,
            delay,
            {
                "http": (nothing, lambda _: morv_tools.open_dataset(large)),
                "file": (nothing, lambda _: morv_tools.open_dataset(large_path)),
                "zipfile": (nothing, lambda _: Plain(large)),
            },
            rounds,
        )
        requests = statistics.median(opening["http"].requests)
        print(
            f"    over HTTP                         {opening['http'].counts()} {spread(opening['http'])}  "
            + verdict(f"opening <= {OPENING_REQUESTS} requests", f"{requests:.0f}", requests <= OPENING_REQUESTS)
        )
        print(
            f"    the local file                    {'':>23} {spread(opening['file'])}  "
            f"HTTP {opening['http'].time / opening['file'].time:.1f} x its time"
        )
        print(
            f"    zipfile over fsspec               {opening['zipfile'].counts()} {spread(opening['zipfile'])}  "
            f"HTTP {opening['zipfile'].time / opening['http'].time:.1f} x faster"
        )

        print(f"  one curve, ds[{CHANNEL!r}].isel(segment={SEGMENT}, i=k, j=l).values, once open")
        curves = rounds_of(
            server,
            delay,
            {**both_ways(one_curve), "zipfile": (lambda: Plain(large), plain_curve)},
            rounds,
        )
        requests, seconds = statistics.median(curves["http"].requests), curves["http"].time
        met = requests <= CURVE_REQUESTS and seconds <= CURVE_DELAYS * delay
        print(
            f"    over HTTP                         {curves['http'].counts()} {spread(curves['http'])}  "
            + verdict(
                f"one curve <= {CURVE_REQUESTS} requests and <= {CURVE_DELAYS * delay * 1e3:.0f} ms",
                f"{requests:.0f}, {seconds * 1e3:.1f} ms",
                met,
            )
        )
        print(f"    the local file                    {'':>23} {spread(curves['file'])}")
        print(
            f"    zipfile over fsspec, once open    {curves['zipfile'].counts()} {spread(curves['zipfile'])}  "
            f"HTTP {curves['zipfile'].time / seconds:.1f} x faster"
        )

        own = compressed_bytes(large_path, CHANNEL, SEGMENT)
        print(f"  one variable of one segment, ds[{CHANNEL!r}].isel(segment={SEGMENT}).values, once open")
        variables = rounds_of(
            server,
            delay,
            both_ways(one_variable),
            rounds,
        )
        requests = statistics.median(variables["http"].requests)
        over_local = statistics.median(
            [ours / theirs for ours, theirs in zip(variables["http"].seconds, variables["file"].seconds, strict=True)]
        )
        print(
            f"    over HTTP                         {variables['http'].counts()} {spread(variables['http'])}  "
            + verdict(
                f"one variable <= {VARIABLE_OVER_LOCAL:g} x the local file's time and <= {VARIABLE_REQUESTS} requests",
                f"{over_local:.2f} x, {requests:.0f}",
                over_local <= VARIABLE_OVER_LOCAL and requests <= VARIABLE_REQUESTS,
            )
        )
        print(
            f"    the local file                    {'':>23} {spread(variables['file'])}  "
            f"HTTP {over_local:.2f} x its time (paired in each round)"
        )
        fetched = statistics.median(variables["http"].sent)
        print(
            f"    bytes fetched over the variable's own compressed bytes: {fetched / 1e6:.2f} MB / {own / 1e6:.2f} MB "
            f"= {fetched / own:.2f} x"
        )

        print("  the whole dataset, open_dataset(url).load(), opening included")
        whole = rounds_of(
            server,
            delay,
            {
                "http": (nothing, lambda _: morv_tools.open_dataset(large).load()),
                "file": (nothing, lambda _: morv_tools.open_dataset(large_path).load()),
            },
            rounds,
        )
        rows = min(arguments.baseline_rows, ilength)
        # The same without reading any entry: what it costs whatever the
        # rows, which the extrapolation does not scale.
        sliced = rounds_of(
            server,
            delay,
            {
                "rows": (lambda: Plain(large), lambda opened: opened.first_entries(units, segments, rows * jlength)),
                "none": (lambda: Plain(large), lambda opened: opened.first_entries(units, segments, 0)),
            },
            rounds,
        )
        small_rounds = rounds_of(
            server,
            delay,
            {
                "http": (nothing, lambda _: morv_tools.open_dataset(small).load()),
                "zipfile": (lambda: Plain(small), plain_whole),
            },
            rounds,
        )
        share = rows / ilength
        fixed = sliced["none"].time
        baseline = opening["zipfile"].time + fixed + (sliced["rows"].time - fixed) / share
        how = f"extrapolated from {rows} rows"
        print(f"    over HTTP                         {whole['http'].counts()} {spread(whole['http'])}")
        print(
            f"    the local file                    {'':>23} {spread(whole['file'])}  "
            f"HTTP {whole['http'].time / whole['file'].time:.1f} x its time"
        )
        print(
            f"    zipfile over fsspec, {rows:3} rows      {sliced['rows'].counts()} {spread(sliced['rows'])}  "
            f"every variable's first {rows * jlength:,} entries, opened beforehand"
        )
        print(
            f"    zipfile over fsspec, no entry     {sliced['none'].counts()} {spread(sliced['none'])}  "
            "every variable's header and directory scan alone"
        )
        print(
            f"    zipfile over fsspec, extrapolated {'':>23} {ms(baseline)}  its opening + the scans "
            f"+ {ilength} / {rows} x the rest of its time on {rows} rows"
        )
        if arguments.whole_baseline:
            measured = rounds_of(server, delay, {"zipfile": (lambda: Plain(large), plain_whole)}, 1)["zipfile"]
            baseline, how = opening["zipfile"].time + measured.time, "measured"
            print(
                f"    zipfile over fsspec, every entry  {measured.counts()} {ms(measured.time)}  "
                f"once, opened beforehand; {baseline:.1f} s with its opening (above)"
            )
        faster = baseline / whole["http"].time
        print(
            f"    HTTP faster than zipfile over fsspec ({how}): {faster:.1f} x  "
            + verdict(
                f"the whole dataset >= {WHOLE_OVER_BASELINE:g} x faster than zipfile over fsspec ({how})",
                f"{faster:.1f} x",
                faster >= WHOLE_OVER_BASELINE,
            )
        )
        small_name = f"{arguments.small} x {arguments.small} map"
        print(f"  the whole {small_name} of the same curves, {small_shape.data_entries():,} data entries")
        print(
            f"    over HTTP, opening included       {small_rounds['http'].counts()} {spread(small_rounds['http'])}  "
            f"{small_rounds['http'].time / small_shape.data_entries() * 1e6:.1f} us an entry"
        )
        print(
            f"    zipfile over fsspec, once open    {small_rounds['zipfile'].counts()} "
            f"{spread(small_rounds['zipfile'])}  "
            f"{small_rounds['zipfile'].time / small_shape.data_entries() * 1e6:.1f} us an entry "
            f"(on the large map: {(baseline - opening['zipfile'].time) / large_shape.data_entries() * 1e6:.1f} us; "
            f"over HTTP {whole['http'].time / large_shape.data_entries() * 1e6:.1f} us, opening included)"
        )
        local.close()
        remote.close()

    print("\ntargets (reported; this script exits 0 either way):")
    print("\n".join(verdict.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
