"""Channels through the module: the catalogue (get_channels,
get_channel_units), conversion sets and the reading and decoding of channel
data (get_channel_data)."""

import math
import pathlib
import struct
import subprocess
import sys
import textwrap
from collections.abc import Iterable, Sequence
from typing import Protocol

import numpy as np
import pytest

from checks import needs_linux, untyped
from checks import os_error_message as error_of
from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, Conversion, lines, map_header
from morv_tools._writer import Entry, channel_entry_name, curve_entries, pack_samples, write_map_file

FILL_BITS = 0x7FF8000000000000

# The worked example: encoder (1, 2) into volts; distance on volts (10, 3);
# force on distance (0.5, 4).
HEIGHT = Channel(
    "height",
    type="int",
    encoder=("1", "2"),
    base="volts",
    conversions={
        "distance": Conversion("volts", offset="10", multiplier="3"),
        "force": Conversion("distance", offset="0.5", multiplier="4"),
    },
)


class MakeFile(Protocol):
    def __call__(self, header: str, entries: Iterable[Entry] = ()) -> MorvDataFIle: ...


@pytest.fixture
def make_file(tmp_path: pathlib.Path) -> MakeFile:
    """Writes a map file from a header text and data entries and opens it."""
    counter = iter(range(1_000_000))

    def make(header: str, entries: Iterable[Entry] = ()) -> MorvDataFIle:
        path = write_map_file(tmp_path / f"map{next(counter)}.morv", header, entries)
        return MorvDataFIle(path)

    return make


def unit_lines(unit: str, *items: str, key: str = "0") -> str:
    """Raw lines under one conversion of channel `key`, for damaged conversions."""
    return lines(*(f"lcd-info.{key}.conversion-set.conversion.{unit}.{item}" for item in items))


# ---- the catalogue ---------------------------------------------------------------


def test_channels_listed_once_per_entry_duplicates_kept(make_file: MakeFile) -> None:
    data_file = make_file(map_header({"a": Channel("height"), "b": Channel("force"), "c": Channel("height")}))
    assert sorted(data_file.get_channels()) == ["force", "height", "height"]


def test_units_are_the_conversion_children(make_file: MakeFile) -> None:
    channel = Channel(
        "height",
        base="volts",
        conversions={"nominal": Conversion("volts"), "distance": Conversion("nominal")},
    )
    data_file = make_file(map_header([channel]))
    units = data_file.get_channel_units("height")
    assert sorted(units) == ["distance", "nominal"]  # the base slot is not a child
    assert sorted(data_file.get_channel_units(channel_name="height")) == sorted(units)


@pytest.mark.parametrize("asked", ["Height", "height ", "heigh", ""])
def test_names_compared_exactly(make_file: MakeFile, asked: str) -> None:
    data_file = make_file(map_header([HEIGHT]))
    expected = f"No such such Channel:  {asked}"
    assert error_of(data_file.get_channel_units, asked) == expected
    assert error_of(data_file.get_channel_data, asked, 0, "volts") == expected


@pytest.mark.parametrize(
    "broken_entry, message",
    [
        (lines("lcd-info.9.type=int"), "Expected header to have key channel but it did not."),
        (lines("lcd-info.9.channel.label=x"), "Expected header to have key name but it did not."),
        (lines("lcd-info.9.channel.name.x=1"), "Expected vrariant Value got (Map)"),
        (lines("lcd-info.9=flat"), "Expected vrariant map got (Value)"),
    ],
)
def test_one_broken_entry_breaks_every_channel(make_file: MakeFile, broken_entry: str, message: str) -> None:
    data_file = make_file(map_header([HEIGHT], last=broken_entry))
    assert error_of(data_file.get_channels) == message
    assert error_of(data_file.get_channel_units, "height") == message
    assert error_of(data_file.get_channel_data, "height", 0, "volts") == message


@pytest.mark.parametrize(
    "header, message",
    [
        (lines("other=1"), "Expected header to have key lcd-info but it did not."),
        (lines("lcd-info=flat"), "Expected vrariant map got (Value)"),
    ],
)
def test_catalogue_missing(make_file: MakeFile, header: str, message: str) -> None:
    data_file = make_file(header)
    assert error_of(data_file.get_channels) == message
    assert error_of(data_file.get_channel_units, "height") == message


@pytest.mark.parametrize(
    "entry_text, message",
    [
        (lines("lcd-info.0.channel.name=height"), "Expected header to have key conversion-set but it did not."),
        (
            lines("lcd-info.0.channel.name=height", "lcd-info.0.conversion-set.conversions.base=volts"),
            "Expected header to have key conversion but it did not.",
        ),
        (
            lines("lcd-info.0.channel.name=height", "lcd-info.0.conversion-set=flat"),
            "Expected vrariant map got (Value)",
        ),
        (
            lines("lcd-info.0.channel.name=height", "lcd-info.0.conversion-set.conversion=flat"),
            "Expected vrariant map got (Value)",
        ),
    ],
)
def test_units_lookup_failures(make_file: MakeFile, entry_text: str, message: str) -> None:
    assert error_of(make_file(entry_text).get_channel_units, "height") == message


# ---- conversions ----------------------------------------------------------------


def read_raw(
    make_file: MakeFile, header: str, unit: str, raw: Sequence[float] = (5,), kind: str = "int"
) -> list[float]:
    data_file = make_file(header, curve_entries("height", 0, [list(raw)], kind=kind))
    values: list[float] = data_file.get_channel_data("height", 0, unit)[0, 0].tolist()
    return values


@pytest.mark.parametrize(
    "unit, expected",
    [("force", 172.5), ("distance", 43.0), ("volts", 11.0)],
)
def test_worked_example(make_file: MakeFile, unit: str, expected: float) -> None:
    assert read_raw(make_file, map_header([HEIGHT]), unit) == [expected]


def test_composed_map_not_stepwise(make_file: MakeFile) -> None:
    # Composed once: offset = 0.1 + 3 * 0.1, multiplier = 3 * 1; a raw 1 then
    # gives 3 + 0.4000000000000001, not (1 + 0.1) * 3 + 0.1.
    channel = Channel(
        "height",
        type="int",
        encoder=("0.1", "1"),
        conversions={"u": Conversion("volts", offset="0.1", multiplier="3")},
    )
    composed_offset = 0.1 + 3 * 0.1
    assert read_raw(make_file, map_header([channel]), "u", raw=[1]) == [1 * 3.0 + composed_offset]


def test_base_unit_ignores_a_malformed_conversion_of_that_name(make_file: MakeFile) -> None:
    header = map_header([HEIGHT], last=unit_lines("volts", "scaling=flat"))
    assert read_raw(make_file, header, "volts") == [11.0]


ONE_STEP = {"u": Conversion("volts", offset="10", multiplier="3")}


@pytest.mark.parametrize(
    "encoder_text",
    [
        "",
        lines("lcd-info.0.encoder=flat"),
        lines("lcd-info.0.encoder.scaling=flat"),
        lines("lcd-info.0.encoder.scaling.multiplier=2"),
        lines("lcd-info.0.encoder.scaling.offset=1"),
        lines("lcd-info.0.encoder.scaling.offset=1", "lcd-info.0.encoder.scaling.multiplier=x"),
        lines("lcd-info.0.encoder.scaling.offset=x", "lcd-info.0.encoder.scaling.multiplier=2"),
        lines("lcd-info.0.encoder.scaling.offset.a=1", "lcd-info.0.encoder.scaling.multiplier=2"),
        lines("lcd-info.0.encoder.scaling.offset=", "lcd-info.0.encoder.scaling.multiplier=2"),
    ],
)
def test_unreadable_encoder_is_the_identity(make_file: MakeFile, encoder_text: str) -> None:
    channel = Channel("height", type="int", encoder=None, conversions=ONE_STEP)
    header = map_header([channel], last=encoder_text)
    assert read_raw(make_file, header, "volts") == [5.0]
    assert read_raw(make_file, header, "u") == [25.0]  # 5 * 3 + 10: the good offset 1 is not used


def test_one_step_after_encoder(make_file: MakeFile) -> None:
    channel = Channel("height", type="int", encoder=("1", "2"), conversions=ONE_STEP)
    assert read_raw(make_file, map_header([channel]), "u", raw=[0, 1]) == [13.0, 19.0]


# A channel whose conversions the table below supplies as raw lines.
BARE = Channel("height", type="int", base="volts")
GOOD_U = ("base-calibration-slot=volts", "scaling.offset=1", "scaling.multiplier=2")


@pytest.mark.parametrize(
    "channel, extra, unit, message",
    [
        (Channel("height", type=None), "", "volts", "Expected header to have key type but it did not."),
        (Channel("height", type=None), lines("lcd-info.0.type.x=1"), "volts", "Expected vrariant Value got (Map)"),
        # type is checked before the unit
        (Channel("height", type=None), "", "nothing", "Expected header to have key type but it did not."),
        (Channel("height", base=None), "", "volts", "Expected header to have key conversion-set but it did not."),
        (
            Channel("height", base=None),
            lines("lcd-info.0.conversion-set.other=1"),
            "volts",
            "Expected header to have key conversions but it did not.",
        ),
        (
            Channel("height", base=None),
            lines("lcd-info.0.conversion-set.conversions.other=1"),
            "volts",
            "Expected header to have key base but it did not.",
        ),
        (
            Channel("height", base=None),
            lines("lcd-info.0.conversion-set=x"),
            "volts",
            "Expected vrariant map got (Value)",
        ),
        (
            Channel("height", base=None),
            lines("lcd-info.0.conversion-set.conversions=x"),
            "volts",
            "Expected vrariant map got (Value)",
        ),
        (
            Channel("height", base=None),
            lines("lcd-info.0.conversion-set.conversions.base.x=1"),
            "volts",
            "Expected vrariant Value got (Map)",
        ),
        (BARE, "", "force", "Expected header to have key conversion but it did not."),
        (BARE, lines("lcd-info.0.conversion-set.conversion=x"), "force", "Expected vrariant map got (Value)"),
        (BARE, unit_lines("u", *GOOD_U), "force", "Expected header to have key force but it did not."),
        (BARE, unit_lines("u", *GOOD_U), "Volts", "Expected header to have key Volts but it did not."),
        (BARE, lines("lcd-info.0.conversion-set.conversion.u=x"), "u", "Expected vrariant map got (Value)"),
        # within one conversion: slot present, offset, multiplier, slot a value
        (
            BARE,
            unit_lines("u", "scaling.offset=bad", "scaling.multiplier=2"),
            "u",
            "Expected header to have key base-calibration-slot but it did not.",
        ),
        (
            BARE,
            unit_lines("u", "base-calibration-slot=volts"),
            "u",
            "Expected header to have key scaling but it did not.",
        ),
        (BARE, unit_lines("u", "base-calibration-slot=volts", "scaling=x"), "u", "Expected vrariant map got (Value)"),
        (
            BARE,
            unit_lines("u", "base-calibration-slot.x=1", "scaling.multiplier=2"),
            "u",
            "Expected header to have key offset but it did not.",
        ),
        (BARE, unit_lines("u", "base-calibration-slot.x=1", "scaling.offset=1,5"), "u", "invalid float literal"),
        (
            BARE,
            unit_lines("u", "base-calibration-slot.x=1", "scaling.offset=1"),
            "u",
            "Expected header to have key multiplier but it did not.",
        ),
        (
            BARE,
            unit_lines("u", "base-calibration-slot.x=1", "scaling.offset=1", "scaling.multiplier.y=2"),
            "u",
            "Expected vrariant Value got (Map)",
        ),
        (
            BARE,
            unit_lines("u", "base-calibration-slot.x=1", "scaling.offset=1", "scaling.multiplier="),
            "u",
            "cannot parse float from empty string",
        ),
        (
            BARE,
            unit_lines("u", "base-calibration-slot.x=1", "scaling.offset=1", "scaling.multiplier=2"),
            "u",
            "Expected vrariant Value got (Map)",
        ),
        (
            BARE,
            unit_lines("u", "base-calibration-slot=gone", "scaling.offset=1", "scaling.multiplier=2"),
            "u",
            "Expected header to have key gone but it did not.",
        ),
        # the conversion nearest the requested unit is examined first
        (
            BARE,
            unit_lines("u", "base-calibration-slot=w", "scaling.offset=x", "scaling.multiplier=2")
            + unit_lines("w", "scaling.offset=1", "scaling.multiplier=2"),
            "u",
            "invalid float literal",
        ),
        (
            BARE,
            unit_lines("u", "base-calibration-slot=w", "scaling.offset=1", "scaling.multiplier=2")
            + unit_lines("w", "scaling.offset=1", "scaling.multiplier=2"),
            "u",
            "Expected header to have key base-calibration-slot but it did not.",
        ),
    ],
)
def test_conversion_failures(make_file: MakeFile, channel: Channel, extra: str, unit: str, message: str) -> None:
    data_file = make_file(map_header([channel], last=extra), curve_entries("height", 0, [[1]], kind="int"))
    assert error_of(data_file.get_channel_data, "height", 0, unit) == message


def chain_lines(links: dict[str, str]) -> str:
    """Conversions (offset 1, multiplier 1) from each unit to the slot it names."""
    return "".join(
        unit_lines(unit, f"base-calibration-slot={slot}", "scaling.offset=1", "scaling.multiplier=1")
        for unit, slot in links.items()
    )


@pytest.mark.parametrize(
    "links, unit",
    [
        ({"self": "self"}, "self"),
        ({"a": "b", "b": "a"}, "a"),
        ({"a": "b", "b": "c", "c": "b"}, "a"),  # the ring starts one step in
        ({f"u{i}": f"u{(i + 1) % 500}" for i in range(500)}, "u7"),
    ],
)
def test_chain_without_end_fails_cleanly(make_file: MakeFile, links: dict[str, str], unit: str) -> None:
    data_file = make_file(map_header([BARE], last=chain_lines(links)))
    message = error_of(data_file.get_channel_data, "height", 0, unit)
    assert message == (
        f"Invalid input: conversion chain of unit '{unit}' does not reach the base calibration slot 'volts'"
    )
    # the object stays usable
    assert data_file.get_channel_data("height", 0, "volts").shape == (1, 1, 0)


def test_long_chain_reaches_the_base(make_file: MakeFile) -> None:
    steps = 10_000
    links = {f"u{i}": (f"u{i + 1}" if i + 1 < steps else "volts") for i in range(steps)}
    data_file = make_file(map_header([BARE], last=chain_lines(links)), curve_entries("height", 0, [[0]], kind="int"))
    assert data_file.get_channel_data("height", 0, "u0").tolist() == [[[float(steps)]]]


# ---- decoding -------------------------------------------------------------------

WORKED_BYTES = bytes.fromhex("3F800000C0000000AB")  # 1.0f, -2.0f, one stray byte


@pytest.mark.parametrize(
    "data_type, expected",
    [
        ("float-data", [2.5, -3.5]),
        ("Float-data", [1065353216 * 2 + 0.5, -1073741824 * 2 + 0.5]),
        ("float-data ", [1065353216 * 2 + 0.5, -1073741824 * 2 + 0.5]),
        ("float", [1065353216 * 2 + 0.5, -1073741824 * 2 + 0.5]),
        ("", [1065353216 * 2 + 0.5, -1073741824 * 2 + 0.5]),
    ],
)
def test_data_type_decides_decoding(make_file: MakeFile, data_type: str, expected: list[float]) -> None:
    channel = Channel("height", type=data_type, encoder=("0.5", "2"))
    data_file = make_file(map_header([channel]), curve_entries("height", 0, [WORKED_BYTES]))
    assert data_file.get_channel_data("height", 0, "volts").tolist() == [[expected]]


def test_integer_words_are_twos_complement(make_file: MakeFile) -> None:
    words = bytes.fromhex("FFFFFFFE800000007FFFFFFF00000001")
    data_file = make_file(map_header([Channel("height", type="int")]), curve_entries("height", 0, [words]))
    assert data_file.get_channel_data("height", 0, "volts").tolist() == [[[-2.0, -2147483648.0, 2147483647.0, 1.0]]]


def test_float_specials_go_through_plain_arithmetic(make_file: MakeFile) -> None:
    curve = struct.pack(">4f", math.inf, -math.inf, math.nan, 1.5)
    channel = Channel("height", encoder=("1", "2"))
    values = make_file(map_header([channel]), curve_entries("height", 0, [curve])).get_channel_data(
        "height", 0, "volts"
    )
    assert values[0, 0, 0] == math.inf
    assert values[0, 0, 1] == -math.inf
    assert math.isnan(values[0, 0, 2])
    assert values[0, 0, 3] == 4.0


def test_curves_filled_with_nan_in_archive_order(make_file: MakeFile) -> None:
    # Entries of 8, 12 and 4 bytes: 1.0 2.0, 3.0 4.0 5.0, 6.0 as big-endian floats.
    curves = [bytes.fromhex(words) for words in ("3F800000 40000000", "40400000 40800000 40A00000", "40C00000")]
    data_file = make_file(map_header([Channel("height")], grid=(1, 3)), curve_entries("height", 0, curves))
    values = data_file.get_channel_data("height", 0, "volts")
    assert values.shape == (1, 3, 3)
    filled = values.view(np.uint64)
    expected: list[list[int | None]] = [[1, 2, None], [3, 4, 5], [6, None, None]]
    for position, row in enumerate(expected):
        for index, value in enumerate(row):
            if value is None:
                assert filled[0, position, index] == FILL_BITS
            else:
                assert values[0, position, index] == value


@pytest.mark.parametrize(
    "lengths, expected_n",
    [((7, 4), 1), ((3, 0), 0), ((0, 9), 2)],
)
def test_trailing_bytes_ignored(make_file: MakeFile, lengths: tuple[int, int], expected_n: int) -> None:
    curves = [bytes([0, 0, 0, 1]) * (length // 4) + b"\x7f" * (length % 4) for length in lengths]
    data_file = make_file(map_header([Channel("height", type="int")], grid=(1, 2)), curve_entries("height", 0, curves))
    values = data_file.get_channel_data("height", 0, "volts")
    assert values.shape == (1, 2, expected_n)
    for position, length in enumerate(lengths):
        assert values[0, position].tolist()[: length // 4] == [1.0] * (length // 4)
        assert np.isnan(values[0, position, length // 4 :]).all()


# ---- which entries are read -----------------------------------------------------


def test_segment_selects_entries_by_suffix(make_file: MakeFile) -> None:
    entries = curve_entries("height", 0, [[1]], kind="int")
    for segment in (10, 20, 100, 255):
        entries += curve_entries("height", segment, [[segment], [-segment]], kind="int")
    entries += curve_entries("height0", 0, [[-1]], kind="int")  # another channel, same ending digits
    entries += curve_entries("Height", 0, [[-2]], kind="int")
    entries.append(Entry("deep/er/path/0/channels/height.dat", struct.pack(">i", 7)))
    entries.append(Entry("0/channels/height.dat", struct.pack(">i", -3)))  # no "/" before the 0
    data_file = make_file(map_header([Channel("height", type="int")], grid=(1, 2)), entries)
    assert data_file.get_channel_data("height", 0, "volts").tolist() == [[[1.0], [7.0]]]
    assert data_file.get_channel_data("height", 10, "volts").tolist() == [[[10.0], [-10.0]]]
    assert data_file.get_channel_data("height", 255, "volts").tolist() == [[[255.0], [-255.0]]]
    assert data_file.get_channel_data("height", True, "volts").shape == (1, 2, 0)  # segment 1


@pytest.mark.parametrize(
    "segment, error, message",
    [
        (256, OverflowError, "out of range integral type conversion attempted"),
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (1.0, TypeError, "argument 'segment': 'float' object cannot be interpreted as an integer"),
        (None, TypeError, "argument 'segment': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_segment_refused(make_file: MakeFile, segment: object, error: type[Exception], message: str) -> None:
    data_file = make_file(map_header([Channel("height")]))
    with pytest.raises(error) as caught:
        untyped(data_file).get_channel_data("height", segment, "volts")
    assert caught.type is error
    assert str(caught.value) == message


def test_unit_none_refused(make_file: MakeFile) -> None:
    data_file = make_file(map_header([Channel("height")]))
    with pytest.raises(TypeError) as caught:
        untyped(data_file).get_channel_data("height", 0, None)
    assert str(caught.value) == "argument 'unit_type': 'NoneType' object cannot be cast as 'str'"


@pytest.mark.parametrize(
    "curves, grid, shape",
    [
        ([], (2, 3), (2, 3, 0)),
        ([b""] * 6, (2, 2), (2, 2, 0)),  # with no samples the count need not fit
        ([b"abc", b""], (4, 1), (4, 1, 0)),
    ],
)
def test_no_samples_gives_empty_curves(
    make_file: MakeFile, curves: list[bytes], grid: tuple[int, int], shape: tuple[int, int, int]
) -> None:
    data_file = make_file(map_header([Channel("height")], grid=grid), curve_entries("height", 0, curves))
    assert data_file.get_channel_data("height", 0, "volts").shape == shape


def test_entry_count_must_fit_grid(make_file: MakeFile) -> None:
    curves = [[1.0] * 5] * 6
    data_file = make_file(map_header([Channel("height")], grid=(2, 2)), curve_entries("height", 0, curves))
    message = error_of(data_file.get_channel_data, "height", 0, "volts")
    assert message.startswith("ValueError: ")


def test_result_array(make_file: MakeFile) -> None:
    curves = [[1.0, 2.0], [3.0]]
    data_file = make_file(map_header([Channel("height")], grid=(2, 1)), curve_entries("height", 0, curves))
    first = data_file.get_channel_data("height", 0, "volts")
    second = data_file.get_channel_data(name="height", segment=0, unit_type="volts")
    assert type(first) is np.ndarray
    assert first.dtype == np.float64
    assert first.dtype.isnative
    assert first.flags.c_contiguous
    assert first.flags.writeable
    assert first.shape == (2, 1, 2)
    np.testing.assert_array_equal(first, second)  # NaN in the same places
    assert not np.shares_memory(first, second)
    first[0, 0, 0] = 99.0
    assert second[0, 0, 0] == 1.0
    del data_file
    # the buffer outlives the object
    assert first[0, 0, 1] == 2.0
    assert first[1, 0, 0] == 3.0
    assert math.isnan(first[1, 0, 1])


# ---- order of failures around the archive -----------------------------------------


def damaged_entries(tmp_path: pathlib.Path, header: str) -> MorvDataFIle:
    """A file whose one matching entry records a wrong CRC-32."""
    entries = [Entry(channel_entry_name(0, 0, "height"), pack_samples([1.0]), crc=0x12345678)]
    return MorvDataFIle(write_map_file(tmp_path / "damaged.morv", header, entries))


def test_damaged_entry_reported_before_missing_grid(tmp_path: pathlib.Path) -> None:
    data_file = damaged_entries(tmp_path, map_header([Channel("height")], grid=None))
    assert error_of(data_file.get_channel_data, "height", 0, "volts").startswith("Invalid checksum")


def test_unknown_channel_or_unit_reported_before_the_archive(tmp_path: pathlib.Path) -> None:
    channel = Channel("height", conversions=ONE_STEP)
    data_file = damaged_entries(tmp_path, map_header([channel], grid=None))
    assert error_of(data_file.get_channel_data, "Height", 0, "volts") == "No such such Channel:  Height"
    assert error_of(data_file.get_channel_data, "height", 0, "amps") == (
        "Expected header to have key amps but it did not."
    )


def test_missing_grid_reported_after_entries_read(make_file: MakeFile) -> None:
    data_file = make_file(map_header([Channel("height")], grid=None), curve_entries("height", 0, [[1.0]]))
    assert error_of(data_file.get_channel_data, "height", 0, "volts") == (
        "Expected header to have key quantitative-imaging-map but it did not."
    )


# ---- exhausted memory -------------------------------------------------------------


@needs_linux
def test_sample_buffer_that_cannot_be_had_is_memory_error(tmp_path: pathlib.Path) -> None:
    # One 4 MiB entry sets the curve length for 4096 entries: a 32 GiB sample
    # buffer, far above the address-space limit set in the child process.
    curves = [b"\0" * (4 << 20)] + [b""] * 4095
    path = write_map_file(
        tmp_path / "huge.morv",
        map_header([Channel("height")], grid=(64, 64)),
        curve_entries("height", 0, curves),
    )
    script = textwrap.dedent(
        f"""
        import resource
        import numpy
        from morv_data_reader import MorvDataFIle

        data_file = MorvDataFIle({str(path)!r})
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[0])
        limit = pages * resource.getpagesize() + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            data_file.get_channel_data("height", 0, "volts")
        except MemoryError:
            print("MemoryError")
        print(data_file.get_channel_data("height", 1, "volts").shape)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], check=False, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["MemoryError", "(64, 64, 0)"]


@pytest.mark.parametrize("ilength", [2**64 - 1, 2**63])
def test_grid_count_beyond_array_dimensions_is_an_error(make_file: MakeFile, ilength: int) -> None:
    data_file = make_file(
        map_header([Channel("height")], grid=(ilength, 2)), curve_entries("height", 0, [[1.0], [2.0]])
    )
    with pytest.raises(OSError, match=rf"^ValueError: grid of {ilength} x 2 positions is too large for an array$"):
        data_file.get_channel_data("height", 0, "volts")
