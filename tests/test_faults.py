"""Hostile files: damaged, changing, huge or contradictory data files, and
objects shared between threads or made by the thousand. Whatever happens, the
reader answers with the right data or an OSError (MemoryError where memory
runs out), never with other numbers and never by crashing; the batch reader
and the dataset give the same verdicts (assert_batch_agrees,
assert_dataset_agrees)."""

import contextlib
import ctypes
import gc
import importlib.util
import os
import pathlib
import struct
import sys
import threading
import time
import tracemalloc
import warnings
import zlib
from collections.abc import Callable, Hashable
from typing import Any

import numpy as np
import pytest

from checks import needs_linux, open_descriptors, os_error_message, peak_growth
from deflate_streams import BlockType3, Dynamic, Fixed, Match, Stored, deflate
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools import MapFileError, RepackedWarning
from morv_tools._index import MapIndex
from morv_tools._map_header import Channel, Conversion, map_header
from morv_tools._writer import (
    DIRECTORY_RECORD_LENGTH,
    DIRECTORY_RECORD_SIGNATURE,
    DIRECTORY_RECORD_SIZES_FIELD,
    END_RECORD_DIRECTORY_OFFSET_FIELD,
    END_RECORD_SIGNATURE,
    Entry,
    build_archive,
    channel_entry_name,
    header_entries,
    pack_samples,
    raw_deflate,
    signature_bytes,
    write_map_file,
)

# A 1 x 2 map with a float channel (one conversion, the second curve shorter)
# and an integer channel, one entry behind a data descriptor, and a comment
# after the end record. No entry's data has the CRC-32 0, which is never
# compared: every corruption of the data must be caught by its CRC.
SMALL_HEADER = map_header(
    [
        Channel("height", base="volts", encoder=("0.5", "2"), conversions={"force": Conversion("volts", "1", "3")}),
        Channel(
            "count",
            type="integer-data",
            base="raw",
            encoder=None,
            conversions={"nominal": Conversion("raw", "-1e3", ".5")},
        ),
    ],
    grid=(1, 2),
)
SMALL_CURVES: dict[str, tuple[list[float], ...]] = {"height": ([1.0, 2.5], [-3.0]), "count": ([7, -8, 9], [1])}
SMALL_CALLS = [("height", "volts"), ("height", "force"), ("count", "raw"), ("count", "nominal")]
COMMENT = b"small map"


def small_map_entries() -> list[Entry]:
    entries = header_entries(SMALL_HEADER, "shared.note=kept\n")
    for channel, curves in SMALL_CURVES.items():
        kind = "float" if channel == "height" else "int"
        for index, curve in enumerate(curves):
            entries.append(
                Entry(
                    channel_entry_name(index, 0, channel),
                    pack_samples(curve, kind),
                    data_descriptor=(channel, index) == ("count", 1),
                )
            )
    assert all(zlib.crc32(entry.data) != 0 for entry in entries)
    return entries


def small_map_bytes() -> bytes:
    return build_archive(small_map_entries(), comment=COMMENT)


# A member's answer, by the member ("header", ("units", channel), (channel, unit), ...).
Outcomes = dict[str | tuple[str, str], object]


def outcomes(path: pathlib.Path, data: MorvDataFIle | None = None) -> Outcomes:
    """What every member answers for the small map, each value or OSError;
    {"open": OSError} when the constructor fails. Anything else propagates.
    Where the file is opened here, the batch reader and the dataset read it
    too and must agree (see assert_batch_agrees and assert_dataset_agrees)."""
    if data is None:
        try:
            data = MorvDataFIle(path)
        except OSError as error:
            refused = error
        else:
            checked = outcomes(path, data)
            assert_batch_agrees(MapIndex(path), checked)
            assert_dataset_agrees(path, checked)
            return checked
        assert os_error_message(MapIndex, path) == str(refused)
        assert_dataset_agrees(path, {"open": refused})
        return {"open": refused}
    opened = data
    results = {}

    def record(key: str | tuple[str, str], call: Callable[..., object], *args: str) -> None:
        try:
            results[key] = call(*args)
        except OSError as error:
            results[key] = error

    def curves(channel: str, unit: str) -> tuple[tuple[int, ...], bytes]:
        # Shape and exact bits, so that NaN fill compares equal and -0.0 does not.
        array = opened.get_channel_data(channel, 0, unit)
        return array.shape, array.tobytes()

    record("header", lambda: opened.header)
    record("channels", lambda: sorted(opened.get_channels()))
    for channel in SMALL_CURVES:
        record(("units", channel), lambda name: sorted(opened.get_channel_units(name)), channel)
    for channel, unit in SMALL_CALLS:
        record((channel, unit), curves, channel, unit)
    return results


def assert_batch_agrees(index: MapIndex, results: Outcomes) -> None:
    """Every curve of each call read by the batch reader, on one thread and on
    three, gives get_channel_data's bits or its message. Only the grid, which
    get_channel_data checks after reading, is the batch reader's caller's."""
    groups = {
        channel: (entries, largest // 4) for segment, channel, entries, largest, _ in index.groups() if segment == 0
    }
    grid = index.grid
    for channel, unit in SMALL_CALLS:
        expected = results[(channel, unit)]
        entries, samples = groups.get(channel, (0, 0))
        for threads in (1, 3):
            out = np.empty((entries, samples))
            failure: OSError | None = None
            try:
                index.read_into(channel, 0, unit, range(entries), out, threads)
            except OSError as error:
                failure = error
            if failure is not None:
                assert isinstance(expected, OSError), (channel, unit, threads)
                assert str(failure) == str(expected), (channel, unit, threads)
            elif isinstance(expected, OSError):
                assert grid is None or grid[0] * grid[1] != entries, (channel, unit, str(expected))
            else:
                assert isinstance(expected, tuple)
                assert out.tobytes() == expected[1], (channel, unit, threads)


# The dataset paths are checked where the xarray extra is installed.
HAS_XARRAY = importlib.util.find_spec("xarray") is not None
# The calls of SMALL_CALLS whose units convert twice, as a dataset's
# variables. The batch reader checks every call's conversion; what a read
# verifies and where it puts the curves is the same in every unit.
DATASET_UNITS = {"height": "force", "count": "nominal"}
# Selections of a variable (segment 0 of the 1 x 2 grid), as isel takes them:
# all of it, each curve, ranges and arrays on i, j and sample, none. Sample
# numbers beyond a dataset's width are left out of its arrays.
Selection = dict[Hashable, int | list[int] | slice]
DATASET_SELECTIONS: list[Selection] = [
    {},
    {"j": [1, 0]},
    {"j": 0, "sample": slice(0, 1)},
    {"j": slice(1, None), "sample": slice(1, None)},
    {"i": [0], "sample": [2, 0]},
    {"sample": slice(0, 0)},
    {"i": slice(0, 0)},
]


def outer_selection(array: np.ndarray, selection: Selection, dims: tuple[Hashable, ...]) -> np.ndarray:
    """`array` (of `dims`) indexed as isel indexes: each dimension on its own."""
    for axis in reversed(range(len(dims))):
        part = selection.get(dims[axis], slice(None))
        array = np.take(array, np.arange(array.shape[axis])[part], axis=axis)
    return array


def assert_dataset_agrees(path: pathlib.Path, results: Outcomes) -> None:
    """The calls of DATASET_UNITS through the dataset (a variable over segment
    0: `.values`, selections, single curves) agree with get_channel_data:

    - where the file does not open, neither does the dataset: a MapFileError
      of the file whose strerror is the reader's message;
    - where get_channel_data returns an array, every path gives its bits,
      each curve followed by NaN up to the dataset's sample width;
    - where it raises an entry's error, the curve of that entry (the first
      in archive order that fails) raises a MapFileError of the file whose
      strerror is that message, and so does every read that covers it;
    - a read raises exactly where it covers a curve that fails alone, with
      the message of the first such curve in archive order, and otherwise
      gives the bits of the curves read alone.

    The dataset's documented differences are the only exceptions: where a
    (segment, channel) has fewer curves than the grid has positions (an
    interrupted map), get_channel_data fails to shape them ("ValueError: ...")
    and the dataset reads them, NaN at the positions without one; where the
    names place the curves in another order than the archive's, the dataset
    puts them there; where there are more curves with samples than
    positions, both refuse, the dataset with a message of its own."""
    if not HAS_XARRAY:
        return
    import xarray as xr

    def opened(units: dict[str, str]) -> xr.Dataset:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RepackedWarning)
            return xr.open_dataset(path, engine="morv", cache=False, units=units, segments=[0])

    if "open" in results:
        error = file_error(opened, DATASET_UNITS)
        assert (error.filename, error.strerror) == (str(path), str(results["open"]))
        return
    index = MapIndex(path)
    assert index.grid is not None  # the header is the small map's, its CRC-32 checked
    ilength, jlength = index.grid
    positions = ilength * jlength
    groups = {
        channel: (entries, largest, placement)
        for segment, channel, entries, largest, placement in index.groups()
        if segment == 0
    }
    dataset = opened(DATASET_UNITS)
    width = dataset.sizes["sample"]
    for channel, unit in DATASET_UNITS.items():
        expected = results[(channel, unit)]
        entries, largest, placement = groups.get(channel, (0, 0, None))
        variable = dataset[channel].variable.isel(segment=0)
        case = (channel, unit)

        def read(selection: Selection, variable: "xr.Variable[Any, Any]" = variable) -> np.ndarray | str:
            """The values, or the message of the MapFileError of the file."""
            try:
                return variable.isel(selection).values
            except MapFileError as error:
                refused = error
            assert refused.filename == str(path)
            return str(refused.strerror)

        if largest // 4 > 0 and entries > positions:
            assert isinstance(expected, OSError), case
            assert str(expected).startswith("ValueError: "), case
            for selection in DATASET_SELECTIONS:
                refused = read(selection)
                assert isinstance(refused, str), (case, selection)
                assert refused.endswith(f"more than the {positions} positions of its grid")
            continue
        # The entry at each position in archive order (-1: none), and each curve read alone.
        entry_at = [-1] * positions
        for entry, position in enumerate(placement or range(min(entries, positions))):
            entry_at[position] = entry
        alone = [read({"i": position // jlength, "j": position % jlength}) for position in range(positions)]
        # (entry, position) of the curves that fail alone, in archive order.
        failing = sorted((entry_at[p], p) for p, curve in enumerate(alone) if isinstance(curve, str))
        by_one = np.full((ilength, jlength, width), np.nan)
        for position, curve in enumerate(alone):
            if isinstance(curve, np.ndarray):
                by_one.reshape(positions, width)[position] = curve

        if isinstance(expected, tuple):
            assert failing == [], case
            shape, raw = expected
            curves = np.frombuffer(raw).reshape(positions, shape[-1])
            padded = np.full((positions, width), np.nan)
            for position, entry in enumerate(entry_at):
                if entry >= 0:
                    padded[position, : shape[-1]] = curves[entry]
            assert by_one.tobytes() == padded.tobytes(), case
        elif str(expected).startswith("ValueError: "):
            assert entries != positions, case
            assert failing == [], case
        else:
            assert failing, case
            assert alone[failing[0][1]] == str(expected), case

        covering = np.arange(positions).reshape(ilength, jlength, 1)
        for chosen in DATASET_SELECTIONS:
            selection = {
                dim: [k for k in part if k < width] if isinstance(part, list) and dim == "sample" else part
                for dim, part in chosen.items()
            }
            got = read(selection)
            covered = set(np.ravel(outer_selection(covering, {**selection, "sample": 0}, variable.dims)))
            first_covered = [p for _, p in failing if p in covered][:1]
            if first_covered:
                assert isinstance(got, str), (case, selection)
                assert got == alone[first_covered[0]], (case, selection)
            else:
                assert isinstance(got, np.ndarray), (case, selection, got)
                reference = outer_selection(by_one, selection, variable.dims)
                assert got.tobytes() == reference.tobytes(), (case, selection)


def assert_right_or_oserror(got: Outcomes, expected: Outcomes, case: int) -> None:
    if "open" in got:
        assert isinstance(got["open"], OSError), case
        return
    assert got.keys() == expected.keys(), case
    for key, value in got.items():
        if not isinstance(value, OSError):
            assert value == expected[key], (case, key)


@pytest.fixture(scope="module")
def small_map() -> bytes:
    return small_map_bytes()


@pytest.fixture(scope="module")
def expected(small_map: bytes, tmp_path_factory: pytest.TempPathFactory) -> Outcomes:
    path = tmp_path_factory.mktemp("expected") / "map.morv"
    path.write_bytes(small_map)
    results = outcomes(path)
    assert not any(isinstance(value, OSError) for value in results.values()), results
    return results


def test_small_map_reads_as_written(expected: Outcomes) -> None:
    """The reference every fault test compares with, checked once by value."""
    read = expected[("height", "force")]
    assert isinstance(read, tuple)
    shape, raw = read
    force = np.frombuffer(raw).reshape(shape)
    # encoder (0.5, 2) then force (1, 3): x -> 6x + 2.5
    np.testing.assert_array_equal(force, [[[8.5, 17.5], [-15.5, np.nan]]])
    read = expected[("count", "raw")]
    assert isinstance(read, tuple)
    shape, raw = read
    np.testing.assert_array_equal(np.frombuffer(raw).reshape(shape), [[[7, -8, 9], [1, np.nan, np.nan]]])
    assert expected[("units", "height")] == ["force"]


def test_every_truncation_fails_or_reads_right(small_map: bytes, expected: Outcomes, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "cut.morv"
    # The end record is the last thing before the comment; cutting into the
    # comment keeps everything a reader needs.
    complete = len(small_map) - len(COMMENT)
    for length in range(len(small_map) + 1):
        path.write_bytes(small_map[:length])
        got = outcomes(path)
        if length >= complete:
            assert got == expected, length
        else:
            assert str(got.get("open")) == "Missing end of central directory", length


def test_truncating_an_open_file_fails_or_reads_right_and_recovers(
    small_map: bytes, expected: Outcomes, tmp_path: pathlib.Path
) -> None:
    path = tmp_path / "map.morv"
    path.write_bytes(small_map)
    data = MorvDataFIle(path)
    directory_end = small_map.rindex(signature_bytes(END_RECORD_SIGNATURE))
    for length in range(len(small_map) + 1):
        os.truncate(path, length)
        got = outcomes(path, data)
        assert_right_or_oserror(got, expected, length)
        # The header was read when the object was made; the data entries need
        # the whole directory.
        assert got["header"] == expected["header"]
        if length >= directory_end:
            assert got == expected, length
        with open(path, "r+b") as file:
            file.seek(length)
            file.write(small_map[length:])
        # A failed read leaves nothing behind.
        assert outcomes(path, data) == expected, length


def test_every_flipped_byte_fails_or_reads_right(small_map: bytes, expected: Outcomes, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "flipped.morv"
    failures = 0
    for position in range(len(small_map)):
        damaged = bytearray(small_map)
        damaged[position] ^= 0xFF
        path.write_bytes(damaged)
        got = outcomes(path)
        assert_right_or_oserror(got, expected, position)
        failures += any(isinstance(value, OSError) for value in got.values())
    # Most bytes matter: the loop really reads damaged files.
    assert failures > len(small_map) // 2


def test_a_bit_of_each_byte_of_the_directory_flipped_fails_or_reads_right(
    small_map: bytes, expected: Outcomes, tmp_path: pathlib.Path
) -> None:
    # From the first directory record to the comment, one bit of each byte,
    # the bit moving on from byte to byte: sizes that could be true but are
    # not, names of other positions, segments and channels, other offsets.
    path = tmp_path / "flipped.morv"
    end_record = small_map.rindex(signature_bytes(END_RECORD_SIGNATURE))
    (start,) = struct.unpack_from("<I", small_map, end_record + END_RECORD_DIRECTORY_OFFSET_FIELD)
    failures = 0
    for position in range(start, len(small_map) - len(COMMENT)):
        damaged = bytearray(small_map)
        damaged[position] ^= 1 << position % 8
        path.write_bytes(damaged)
        got = outcomes(path)
        for key, value in got.items():
            # Where a record's name, extra field or comment grows over the
            # records after it, fewer bytes than a record are left at the
            # directory's end, which the reader ignores: a channel whose
            # records those were has no curves.
            swallowed = value == ((1, 2, 0), b"")
            assert isinstance(value, OSError) or value == expected[key] or swallowed, (position, key)
        failures += any(isinstance(value, OSError) for value in got.values())
    assert failures > (len(small_map) - start) // 4


# Deflate streams put in the place of a data entry's, its recorded size and
# CRC-32 kept: each fails that entry's curves, and those alone.
CORRUPT_STREAMS: dict[str, Callable[[bytes], bytes]] = {
    "block type 3": lambda _: deflate([BlockType3()]),
    "a copy from before the start": lambda data: deflate([Fixed([data[:2], Match(3, 5)], final=True)]),
    "stored lengths that disagree": lambda data: deflate([Stored(data, final=True, nlen=0)]),
    "287 literal/length codes": lambda data: deflate([Dynamic([data, Match(3, 1)], final=True, litlen_count=287)]),
    "cut short": lambda data: raw_deflate(data)[:-3],
    "more than recorded": lambda data: raw_deflate(data + data),
    "other bytes": lambda data: raw_deflate(bytes(len(data))),
    "none": lambda _: b"",
}


@pytest.mark.parametrize("stream", list(CORRUPT_STREAMS))
def test_a_corrupt_deflate_stream_fails_its_curves_alone(
    expected: Outcomes, tmp_path: pathlib.Path, stream: str
) -> None:
    path = tmp_path / "corrupt.morv"
    data_entries = range(2, 2 + sum(map(len, SMALL_CURVES.values())))  # behind the two header entries
    for number in data_entries:
        entries = small_map_entries()
        entries[number].compressed_override = CORRUPT_STREAMS[stream](entries[number].data)
        path.write_bytes(build_archive(entries, comment=COMMENT))
        got = outcomes(path)
        damaged = {call for call in SMALL_CALLS if f"/{call[0]}.dat" in str(entries[number].name)}
        assert all(isinstance(got[call], OSError) for call in damaged), (number, got)
        assert {key: value for key, value in got.items() if key not in damaged} == {
            key: value for key, value in expected.items() if key not in damaged
        }


def overwrite_with_zeros(path: pathlib.Path) -> None:
    with open(path, "r+b") as file:
        file.write(bytes(path.stat().st_size))


def replace_by_another_file(path: pathlib.Path) -> None:
    other = path.with_name("other.morv")
    other.write_bytes(build_archive(header_entries("a=1\n", "b=2\n")))
    os.replace(other, path)


@pytest.mark.parametrize(
    "change, data_kept",
    [
        (os.unlink, True),  # the open file lives on without a name
        (replace_by_another_file, True),  # the name now means another file
        (lambda path: os.truncate(path, 0), False),
        (overwrite_with_zeros, False),
    ],
    ids=["deleted", "replaced", "truncated", "overwritten"],
)
def test_file_changed_under_an_open_object(
    small_map: bytes,
    expected: Outcomes,
    tmp_path: pathlib.Path,
    change: Callable[[pathlib.Path], None],
    data_kept: bool,
) -> None:
    path = tmp_path / "map.morv"
    path.write_bytes(small_map)
    data = MorvDataFIle(path)
    change(path)
    got = outcomes(path, data)
    for key in ("header", "channels", ("units", "height"), ("units", "count")):
        assert got[key] == expected[key]
    for call in SMALL_CALLS:
        if data_kept:
            assert got[call] == expected[call]
        else:
            assert isinstance(got[call], OSError)


def test_key_of_a_million_segments(tmp_path: pathlib.Path) -> None:
    depth = 1_000_000
    data = MorvDataFIle(write_map_file(tmp_path / "deep.morv", "k." * (depth - 1) + "k=bottom\n"))
    node: Any = data.header  # nested dicts, down to the text at the bottom
    for _ in range(depth):
        node = node["k"]
    assert node == "bottom"
    with pytest.raises(OSError, match=r"^Expected header to have key lcd-info but it did not\.$"):
        data.get_channels()


def test_hundred_thousand_sibling_keys(tmp_path: pathlib.Path) -> None:
    count = 100_000
    header = "".join(f"lcd-info.{k}.channel.name=c{k}\n" for k in range(count))
    header += map_header(
        {"last": Channel("height", encoder=None, conversions={"force": Conversion("volts", "1", "2")})}
    )
    entries = [Entry(channel_entry_name(0, 0, "height"), pack_samples([4.0]))]
    data = MorvDataFIle(write_map_file(tmp_path / "wide.morv", header, entries))
    assert len(data.header["lcd-info"]) == count + 1
    assert sorted(data.get_channels()) == sorted([f"c{k}" for k in range(count)] + ["height"])
    assert data.get_channel_units("height") == ["force"]
    assert data.get_channel_data("height", 0, "force").tolist() == [[[9.0]]]


CHAIN_LENGTH = 10_000


@pytest.mark.parametrize(
    "conversions, unit, offset",
    [
        ({"self": ("self", "1", "1")}, "self", None),
        ({"a": ("b", "1", "1"), "b": ("c", "1", "1"), "c": ("a", "1", "1")}, "b", None),
        # A ring behind a good start never reaches the base either.
        ({"start": ("a", "1", "1"), "a": ("b", "1", "1"), "b": ("a", "1", "1")}, "start", None),
        (
            {f"u{k}": (f"u{k + 1}" if k + 1 < CHAIN_LENGTH else "volts", "1", "1") for k in range(CHAIN_LENGTH)},
            "u0",
            CHAIN_LENGTH,
        ),
    ],
    ids=["self-reference", "ring-of-three", "lead-into-ring", "chain-of-10000"],
)
def test_conversion_chains(
    tmp_path: pathlib.Path, conversions: dict[str, tuple[str, str, str]], unit: str, offset: int | None
) -> None:
    header = map_header(
        [Channel("height", encoder=None, conversions={unit: Conversion(*step) for unit, step in conversions.items()})]
    )
    entries = [Entry(channel_entry_name(0, 0, "height"), pack_samples([0.5]))]
    data = MorvDataFIle(write_map_file(tmp_path / "chain.morv", header, entries))
    assert sorted(data.get_channel_units("height")) == sorted(conversions)
    if offset is None:
        with pytest.raises(OSError, match="does not reach the base calibration slot 'volts'"):
            data.get_channel_data("height", 0, unit)
    else:
        assert data.get_channel_data("height", 0, unit).tolist() == [[[offset + 0.5]]]
    # The object stays usable after either outcome.
    assert data.get_channel_data("height", 0, "volts").tolist() == [[[0.5]]]


def overcommit_always() -> bool:
    # macOS grants address space of any size and commits it page by page.
    if sys.platform == "darwin":
        return True
    try:
        return pathlib.Path("/proc/sys/vm/overcommit_memory").read_text().strip() == "1"
    except OSError:
        return False


@pytest.mark.skipif(overcommit_always(), reason="the system would grant the buffer and the test would fill it")
def test_sample_buffer_that_cannot_be_allocated(tmp_path: pathlib.Path) -> None:
    # One curve of 2**24 samples (64 MiB of zeros, a small entry) and 2**14
    # entries in all: the buffer of every curve padded to that length needs
    # 2**41 bytes, far more than any machine here can give.
    longest, count = 2**24, 2**14
    name = channel_entry_name(0, 0, "height")
    entries = [Entry(name, bytes(4 * longest))] + [Entry(name, b"")] * (count - 1)
    header = map_header([Channel("height", encoder=None)], grid=(2**7, 2**7))
    data = MorvDataFIle(write_map_file(tmp_path / "huge.morv", header, entries))
    with pytest.raises(MemoryError):
        data.get_channel_data("height", 0, "volts")
    # Nothing was half made: a small read on the same object still works.
    assert data.get_channels() == ["height"]
    assert data.get_channel_data("height", 1, "volts").shape == (2**7, 2**7, 0)


class YieldingSegment:
    """A segment whose conversion lets other threads run while the caller
    holds its borrow."""

    def __index__(self) -> int:
        time.sleep(0)
        return 0


def test_threads_sharing_one_object(small_map: bytes, expected: Outcomes, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "map.morv"
    path.write_bytes(small_map)
    data = MorvDataFIle(path)
    calls: dict[str, tuple[Callable[[], object], object]] = {
        "location": (lambda: data.location, path),
        "header": (lambda: data.header, expected["header"]),
        "channels": (lambda: sorted(data.get_channels()), expected["channels"]),
        "units": (lambda: sorted(data.get_channel_units("height")), expected[("units", "height")]),
        "data": (
            lambda: (lambda a: (a.shape, a.tobytes()))(data.get_channel_data("height", YieldingSegment(), "force")),
            expected[("height", "force")],
        ),
    }
    problems: list[tuple[str, str]] = []
    refusals: list[str] = []
    start = threading.Barrier(8)

    def worker(offset: int) -> None:
        start.wait()
        names = list(calls)
        for round_ in range(150):
            name = names[(offset + round_) % len(names)]
            call, want = calls[name]
            try:
                got = call()
            except RuntimeError as error:
                if str(error) not in ("Already borrowed", "Already mutably borrowed"):
                    problems.append((name, repr(error)))
                refusals.append(name)
                continue
            except BaseException as error:  # noqa: BLE001 - any other outcome is the failure
                problems.append((name, repr(error)))
                continue
            if got != want:
                problems.append((name, "wrong result"))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert problems == []
    # The borrows really met: some calls were refused, the others answered.
    assert 0 < len(refusals) < 8 * 150
    # Nothing is left borrowed afterwards.
    assert outcomes(path, data) == expected


class MallocInfo(ctypes.Structure):
    _fields_ = [
        (field, ctypes.c_size_t)
        for field in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def native_bytes_in_use() -> int | None:
    """Bytes the C allocator has handed out and not had back, or None where it
    cannot tell (a sanitizer's allocator, another C library, Windows, whose
    ctypes opens no library for None)."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError, TypeError):
        return None
    mallinfo2.restype = MallocInfo
    info = mallinfo2()
    in_use: int = info.uordblks + info.hblkhd
    return in_use or None


@pytest.mark.usefixtures("expected")  # the map is known to read right before it is used ten thousand times
def test_ten_thousand_objects_leave_nothing_behind(small_map: bytes, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "map.morv"
    path.write_bytes(small_map)

    def use_and_drop(rounds: int) -> None:
        for _ in range(rounds):
            data = MorvDataFIle(path)
            header = data.header
            channels = data.get_channels()
            force = data.get_channel_data("height", 0, "force")
            with contextlib.suppress(OSError):
                data.get_channel_data("height", 0, "missing unit")
            del data, header, channels, force

    use_and_drop(1_000)  # warm-up: NumPy's import, caches, free lists
    gc.collect()
    fds = open_descriptors()
    native_before = native_bytes_in_use()
    tracemalloc.start()
    try:
        use_and_drop(9_000)
        gc.collect()
        python_growth, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    native_after = native_bytes_in_use()

    assert open_descriptors() == fds
    # A leak of even a small object or buffer per round shows as hundreds of
    # kilobytes over 9,000 rounds.
    assert python_growth < 64 * 1024
    if native_before is not None and native_after is not None:
        assert native_after - native_before < 256 * 1024


def with_recorded_sizes(archive: bytes, name: str, compressed: int, uncompressed: int) -> bytes:
    """`archive` with the directory record of entry `name` claiming other sizes."""
    raw_name = name.encode()
    signature = signature_bytes(DIRECTORY_RECORD_SIGNATURE)
    record = archive.index(signature)
    while archive[record + DIRECTORY_RECORD_LENGTH : record + DIRECTORY_RECORD_LENGTH + len(raw_name)] != raw_name:
        record = archive.index(signature, record + len(signature))
    patched = bytearray(archive)
    struct.pack_into("<II", patched, record + DIRECTORY_RECORD_SIZES_FIELD, compressed, uncompressed)
    return bytes(patched)


@pytest.mark.parametrize(
    "compressed, uncompressed",
    [(2**31 - 1, 2**31 - 1), (2**30, 2**30 - 1), (2**22, 2**30 - 1)],
    ids=["2-gib", "1-gib", "1-gib-from-4-mib"],
)
@needs_linux
def test_sizes_recorded_beyond_the_end_of_the_file_take_no_memory(
    small_map: bytes, tmp_path: pathlib.Path, compressed: int, uncompressed: int
) -> None:
    # A few hundred bytes that claim an entry of a gigabyte or two: only what
    # the file holds can be inflated, so no more than that is set aside.
    path = tmp_path / "claims.morv"
    path.write_bytes(with_recorded_sizes(small_map, channel_entry_name(0, 0, "height"), compressed, uncompressed))
    message, growth_kib = peak_growth(path, "height")
    assert message == f"Invalid size: expected {uncompressed}, got 8"
    assert growth_kib < 64 * 1024
