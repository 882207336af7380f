"""morv_tools.describe: a map file described from its header and its central
directory, agreeing with what the reader itself answers."""

import dataclasses
import errno
import functools
import os
import pathlib
import pickle
import struct
from collections.abc import Callable

import pytest

from checks import WINDOWS, os_error_message, untyped
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools import ChannelInfo, Grid, MapInfo, SegmentInfo, describe, flatten_header
from morv_tools._exceptions import map_file_error
from morv_tools._index import MapIndex
from morv_tools._map_header import Channel, Conversion, grid_lines, lines, map_header
from morv_tools._writer import (
    DIRECTORY_RECORD_SIGNATURE,
    DIRECTORY_RECORD_SIZES_FIELD,
    Entry,
    build_archive,
    channel_entry_name,
    curve_entries,
    header_entries,
    pack_samples,
    write_archive,
    write_map_file,
)

HEIGHT = Channel(
    "height", conversions={"nominal": Conversion("volts", "1", "2"), "calibrated": Conversion("nominal", "0", "3")}
)
FORCE = Channel("force", type="integer-data", encoder=None, conversions={"newton": Conversion("volts")})
PLAIN = Channel("plain", base="raw", conversions={})  # no "conversion" map at all


def curves(count: int, longest: int) -> list[list[float]]:
    """`count` curves of different lengths, the longest `longest` samples."""
    return [list(range(longest - k % 2)) for k in range(count)]


# name -> (channels, grid, {segment: {channel: longest curve}})
Shape = tuple[list[Channel], tuple[int, int], dict[int, dict[str, int]]]
SHAPES: dict[str, Shape] = {
    "one segment": ([HEIGHT], (2, 3), {0: {"height": 5}}),
    "three segments": (
        [HEIGHT, FORCE],
        (1, 2),
        {0: {"height": 4, "force": 2}, 1: {"height": 3, "force": 6}, 7: {"height": 1, "force": 1}},
    ),
    "a channel without conversions": ([PLAIN, HEIGHT], (2, 2), {0: {"plain": 3, "height": 2}}),
    "a channel in one segment only": ([HEIGHT, FORCE], (3, 1), {0: {"height": 2, "force": 4}, 1: {"height": 2}}),
    "an empty grid": ([HEIGHT, FORCE], (0, 4), {}),
}


@pytest.fixture(params=sorted(SHAPES))
def shaped(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> tuple[pathlib.Path, *Shape]:
    channels, grid, segments = SHAPES[request.param]
    entries = [
        entry
        for segment, longest in segments.items()
        for channel, samples in longest.items()
        for entry in curve_entries(channel, segment, curves(grid[0] * grid[1], samples))
    ]
    path = write_map_file(tmp_path / "map.morv", map_header(channels, grid), entries)
    return path, channels, grid, segments


def test_well_formed_files_are_described_as_the_reader_reads_them(shaped: tuple[pathlib.Path, *Shape]) -> None:
    path, channels, grid, segments = shaped
    info = describe(path)
    data = MorvDataFIle(path)
    assert info.path == data.location
    assert info.size == os.path.getsize(path)
    assert info.grid == Grid(*grid)
    assert info.curves == grid[0] * grid[1]
    assert [s.number for s in info.segments] == sorted(segments)
    for segment in info.segments:
        assert segment.channels == tuple(sorted(segments[segment.number]))
        assert segment.entries == info.curves * len(segment.channels)
        assert segment.max_samples == max(segments[segment.number].values())
        assert segment.recorded == info.curves
        # What get_channel_data returns for every channel of the catalogue.
        for channel in info.channels:
            assert channel.base_unit is not None
            shape = data.get_channel_data(channel.name, segment.number, channel.base_unit).shape
            expected = segments[segment.number].get(channel.name, 0)
            assert shape == (*grid, expected)
    assert [c.name for c in info.channels] == sorted(str(c.name) for c in channels)
    for channel in info.channels:
        assert (
            channel.units == tuple(sorted(data.get_channel_units(channel.name)))
            if channel.name != "plain"
            else channel.units == ()
        )
    assert info.header == dict(sorted(info.header.items()))
    assert info.header == flatten_header(data.header)


def test_channel_fields_come_from_the_catalogue(tmp_path: pathlib.Path) -> None:
    bad_encoder = Channel("bad encoder", encoder=("0", "1,5"))
    path = write_map_file(tmp_path / "map.morv", map_header({"z": HEIGHT, "a": FORCE, "m": PLAIN, "q": bad_encoder}))
    info = describe(path)
    assert info.channels == (
        ChannelInfo("bad encoder", "float-data", "volts", (), False),
        ChannelInfo("force", "integer-data", "volts", ("newton",), False),
        ChannelInfo("height", "float-data", "volts", ("calibrated", "nominal"), True),
        ChannelInfo("plain", "float-data", "raw", (), True),
    )
    assert info.channel("height").units == ("calibrated", "nominal")
    with pytest.raises(KeyError):
        info.channel("Height")
    with pytest.raises(KeyError):
        info.segment(0)


@pytest.mark.parametrize(
    "offset, multiplier, used",
    [
        ("1", "2", True),
        (".5", "5.", True),
        ("-inf", "1e3", True),
        ("NaN", "+1", True),
        ("0", "1", True),
        ("1", "1,5", False),
        ("1", "", False),
        (" 1", "2", False),
        ("1_0", "2", False),
        ("-", "2", False),
    ],
)
def test_encoder_scaling_is_there_when_the_reader_applies_it(
    tmp_path: pathlib.Path, offset: str, multiplier: str, used: bool
) -> None:
    channel = Channel("c", encoder=(offset, multiplier))
    path = write_map_file(tmp_path / "map.morv", map_header([channel]), curve_entries("c", 0, [[3.0, 4.0]]))
    assert describe(path).channel("c").has_encoder_scaling is used
    values = MorvDataFIle(path).get_channel_data("c", 0, "volts")[0, 0]
    expected = [3.0 * float(multiplier) + float(offset), 4.0 * float(multiplier) + float(offset)] if used else [3, 4]
    assert values.tolist() == pytest.approx(expected, nan_ok=True)


def test_unit_symbols_are_the_headers(tmp_path: pathlib.Path) -> None:
    symbols = lines(
        "lcd-info.0.encoder.scaling.unit.unit=V",
        "lcd-info.0.conversion-set.conversion.nominal.scaling.unit.unit=m",
    )
    path = write_map_file(tmp_path / "map.morv", map_header([HEIGHT], first=symbols))
    assert describe(path).channel("height").symbols == {"volts": "V", "nominal": "m"}


@pytest.mark.parametrize(
    "header, grid, channels",
    [
        pytest.param("a=1\n", None, (), id="no catalogue, no grid"),
        pytest.param(lines("lcd-info.0.type=float-data") + grid_lines(2, 2), Grid(2, 2), (), id="entry without name"),
        pytest.param(lines("lcd-info=flat", "lcd-info.x=1"), None, (), id="catalogue is a value"),
        pytest.param(
            lines("lcd-info.0.channel.name=bare"),
            None,
            (ChannelInfo("bare", None, None, (), False),),
            id="entry with a name alone",
        ),
        pytest.param(grid_lines("+12", "012"), Grid(12, 12), (), id="counts as the reader parses them"),
        pytest.param(grid_lines(2**64 - 1, 1), Grid(2**64 - 1, 1), (), id="largest count"),
        pytest.param(grid_lines(2**64, 1), None, (), id="count too large"),
        pytest.param(grid_lines("-0", 1), None, (), id="signed count"),
        pytest.param(grid_lines("1_0", 1), None, (), id="underscore"),
        pytest.param(grid_lines("", 1), None, (), id="empty count"),
        pytest.param(grid_lines(3, None), None, (), id="no jlength"),
        pytest.param(
            lines("quantitative-imaging-map.position-pattern.grid.ilength.x=1") + grid_lines(None, 1),
            None,
            (),
            id="ilength is a map",
        ),
    ],
)
def test_what_the_header_lacks_is_none_or_empty(
    tmp_path: pathlib.Path, header: str, grid: Grid | None, channels: tuple[ChannelInfo, ...]
) -> None:
    info = describe(write_map_file(tmp_path / "map.morv", header))
    assert info.grid == grid
    assert info.channels == channels
    assert info.segments == ()
    assert info.curves == (grid.ilength * grid.jlength if grid else 0)


def test_every_data_entry_corrupt_still_describes_and_then_fails_to_read(tmp_path: pathlib.Path) -> None:
    good = curve_entries("height", 0, curves(4, 6)) + curve_entries("height", 1, curves(4, 3))
    corrupt = [dataclasses.replace(entry, compressed_override=b"\xff" * 7) for entry in good]
    header = map_header([HEIGHT], (2, 2))
    bad = describe(write_map_file(tmp_path / "bad.morv", header, corrupt))
    expected = describe(write_map_file(tmp_path / "good.morv", header, good))
    # No entry reads, so no recorded size is shown to be true: the curves'
    # length is all that differs.
    assert bad.segments == (SegmentInfo(0, ("height",), 4, 0, 4), SegmentInfo(1, ("height",), 4, 0, 4))
    assert dataclasses.replace(bad, path=expected.path, size=expected.size, segments=expected.segments) == expected
    assert os_error_message(MorvDataFIle(bad.path).get_channel_data, "height", 0, "volts") == "corrupt deflate stream"


def damaged(archive: bytes, damage: str) -> bytes:
    end = archive.rindex(b"PK\x05\x06")
    directory = int.from_bytes(archive[end + 16 : end + 20], "little")
    return {
        "not an archive": b"just text",
        "empty": b"",
        "bad directory record": archive[:directory] + b"XXXX" + archive[directory + 4 :],
        "directory cut short": archive[: directory + 20] + archive[end:],
        # The first entry is header.properties: its data follow its 30-byte local header and name.
        "corrupt header entry": archive[:47] + b"\xff\xff\xff" + archive[50:],
    }[damage]


@pytest.mark.parametrize(
    "damage",
    [
        "not an archive",
        "empty",
        "bad directory record",
        "directory cut short",
        "corrupt header entry",
        "one header entry",
    ],
)
def test_a_file_the_reader_refuses_raises_its_message_naming_the_file(tmp_path: pathlib.Path, damage: str) -> None:
    path = tmp_path / "damaged.morv"
    if damage == "one header entry":
        write_archive(path, header_entries(map_header([HEIGHT]))[:1])
    else:
        good = write_map_file(tmp_path / "good.morv", map_header([HEIGHT]), curve_entries("height", 0, [[1.0]]))
        path.write_bytes(damaged(good.read_bytes(), damage))
    error = file_error(describe, path)
    assert (error.errno, error.filename) == (None, str(path))
    assert error.strerror == os_error_message(MorvDataFIle, path)


def unreadable(tmp_path: pathlib.Path) -> pathlib.Path:
    path = write_map_file(tmp_path / "locked.morv", map_header([HEIGHT]))
    path.chmod(0)
    if os.access(path, os.R_OK):  # as root, or on Windows, where mode 0 only makes the file read-only
        pytest.skip("permissions do not keep this user out")
    return path


# The system's own error codes of Windows that the tests name.
ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS = 2, 3, 5, 183

# How a path fails to open -> the error number and the type Python gives it;
# on Windows the system's error code and that type, where it is certain.
OpenFailure = tuple[Callable[[pathlib.Path], pathlib.Path], int, type[OSError], tuple[int, type[OSError]] | None]
OPEN_FAILURES: dict[str, OpenFailure] = {
    "missing": (
        lambda tmp_path: tmp_path / "missing.morv",
        errno.ENOENT,
        FileNotFoundError,
        (ERROR_FILE_NOT_FOUND, FileNotFoundError),
    ),
    # Windows opens no directory as a file: access is denied.
    "a directory": (
        lambda tmp_path: tmp_path,
        errno.EISDIR,
        IsADirectoryError,
        (ERROR_ACCESS_DENIED, PermissionError),
    ),
    "under a file": (
        lambda tmp_path: write_map_file(tmp_path / "map.morv", map_header([HEIGHT])) / "x.morv",
        errno.ENOTDIR,
        NotADirectoryError,
        (ERROR_PATH_NOT_FOUND, FileNotFoundError),
    ),
    "no permission": (unreadable, errno.EACCES, PermissionError, None),
}


@pytest.mark.parametrize("failure", sorted(OPEN_FAILURES))
@pytest.mark.parametrize("as_given", [str, lambda path: path], ids=["str", "Path"])
def test_a_file_the_system_cannot_open_raises_the_systems_error_type(
    tmp_path: pathlib.Path, failure: str, as_given: Callable[[pathlib.Path], str | pathlib.Path]
) -> None:
    make, number, kind, on_windows = OPEN_FAILURES[failure]
    path = make(tmp_path)
    error = file_error(describe, as_given(path))
    if WINDOWS:
        number, kind = on_windows or (untyped(error).winerror, type(error))
        assert untyped(error).winerror == number
    else:
        assert error.errno == number
    assert isinstance(error, kind)
    assert error.filename == os.fspath(as_given(path))
    assert error.strerror == os_error_message(MorvDataFIle, path)
    assert error.strerror.endswith(f"(os error {number})")
    # As a Dask worker's error reaches the client.
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.args, copy.filename, str(copy)) == (type(error), error.args, error.filename, str(error))


@pytest.mark.skipif(not WINDOWS, reason="the system's own error codes are Windows'")
@pytest.mark.parametrize(
    "code, number, kind",
    [
        (ERROR_FILE_NOT_FOUND, errno.ENOENT, FileNotFoundError),
        (ERROR_PATH_NOT_FOUND, errno.ENOENT, FileNotFoundError),
        (ERROR_ACCESS_DENIED, errno.EACCES, PermissionError),
        (ERROR_ALREADY_EXISTS, errno.EEXIST, FileExistsError),
    ],
)
def test_a_windows_error_code_gives_the_errno_and_type_it_means(code: int, number: int, kind: type[OSError]) -> None:
    message = f"The system's text. (os error {code})"
    error = map_file_error(code, message, "C:\\maps\\map.morv")
    assert isinstance(error, kind)
    assert (error.errno, untyped(error).winerror, error.strerror, error.filename) == (
        number,
        code,
        message,
        "C:\\maps\\map.morv",
    )
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.args, untyped(copy).winerror, str(copy)) == (type(error), error.args, code, str(error))


NAME_CASES: list[tuple[str | bytes, list[tuple[int, str]]]] = [
    # raw name -> the (segment, channel) readings get_channel_data would find it under
    ("index/0/segments/3/channels/height.dat", [(3, "height")]),
    ("x/255/channels/h.dat", [(255, "h")]),
    ("/0/channels/h.dat", [(0, "h")]),
    ("x/0/channels/.dat", [(0, "")]),
    ("x/1/channels/a/0/channels/h.dat", [(0, "h"), (1, "a/0/channels/h")]),
    ("x/2/channels/sub/h.dat", [(2, "sub/h")]),
    ("x/01/channels/h.dat", []),  # leading zero: "1" is written without one
    ("x/256/channels/h.dat", []),  # segments stop at 255
    ("x/1000/channels/h.dat", []),
    ("x/-1/channels/h.dat", []),
    ("0/channels/h.dat", []),  # the suffix starts with "/"
    ("x/a0/channels/h.dat", []),
    ("x/0/channels/h.DAT", []),
    ("x/0/channels/h.dat/", []),
    ("x/0/channel/h.dat", []),
    ("x/0/channels.dat", []),
    (b"x/0/channels/\xff.dat", []),  # no str encodes to this
    ("x/0/channels/höhe.dat", [(0, "höhe")]),
    ("header.properties.dat", []),
]


@pytest.mark.parametrize("name, readings", NAME_CASES, ids=[repr(name) for name, _ in NAME_CASES])
def test_data_entries_are_those_get_channel_data_matches(
    tmp_path: pathlib.Path, name: str | bytes, readings: list[tuple[int, str]]
) -> None:
    catalogue = sorted({"h", *(channel for _, channel in readings)})
    header = map_header([Channel(channel) for channel in catalogue])
    path = write_archive(tmp_path / "map.morv", [*header_entries(header), Entry(name, pack_samples([1.0, 2.0, 3.0]))])
    assert MapIndex(path).groups() == sorted((s, c, 1, 12, None) for s, c in readings)
    # The reader finds the entry under each of these readings, and as "h" of
    # a segment only where one of them says so.
    data = MorvDataFIle(path)
    for segment, channel in readings:
        assert data.get_channel_data(channel, segment, "volts").shape == (1, 1, 3)
    for segment in (0, 1, 2, 255):
        expected = 3 if (segment, "h") in readings else 0
        assert data.get_channel_data("h", segment, "volts").shape == (1, 1, expected)


@pytest.mark.parametrize(
    "catalogue, name, groups",
    [
        # No channel of the header: the name is told once, by its last reading.
        (["h"], "a/1/channels/x/0/channels/y.dat", [(0, "y")]),
        (["h"], "/0/channels/" * 5400 + "0.dat", [(0, "0")]),
        # A reading that names a channel of the header hides the others.
        (["x/0/channels/y"], "a/1/channels/x/0/channels/y.dat", [(1, "x/0/channels/y")]),
    ],
    ids=["nested", "5,400 readings", "catalogued"],
)
def test_names_of_no_channel_of_the_header_are_told_once(
    tmp_path: pathlib.Path, catalogue: list[str], name: str, groups: list[tuple[int, str]]
) -> None:
    header = map_header([Channel(channel) for channel in catalogue])
    path = write_archive(tmp_path / "map.morv", [*header_entries(header), Entry(name, pack_samples([1.0]))])
    assert [(segment, channel) for segment, channel, *_ in MapIndex(path).groups()] == groups
    assert [(s.number, s.channels, s.entries) for s in describe(path).segments] == [
        (segment, (channel,), 1) for segment, channel in groups
    ]


def test_sizes_come_from_the_directory_zip64_included(tmp_path: pathlib.Path) -> None:
    entries = [
        Entry(channel_entry_name(0, 0, "height"), pack_samples([1.0] * 5), zip64=True),
        Entry(channel_entry_name(1, 0, "height"), pack_samples([1.0] * 9), data_descriptor=True),
        Entry(channel_entry_name(0, 0, "force"), pack_samples([1] * 2, "int")),
        # A recorded size counts once its entry shows it true, and this one
        # does not: its segment's curves have no samples to tell.
        Entry(channel_entry_name(0, 2, "force"), pack_samples([1] * 2, "int"), uncompressed_size=4003),
    ]
    path = write_map_file(tmp_path / "map.morv", map_header([HEIGHT, FORCE], (1, 2)), entries, zip64_end=True)
    assert describe(path).segments == (
        SegmentInfo(0, ("force", "height"), 3, 9, 2),
        SegmentInfo(2, ("force",), 1, 0, 1),  # of 2 positions: an interrupted segment
    )
    assert MapIndex(path).groups() == [
        (0, "force", 1, 8, None),
        (0, "height", 2, 36, None),
        (2, "force", 1, 0, None),
    ]


def test_the_longest_entry_is_the_largest_size_shown_true(tmp_path: pathlib.Path) -> None:
    name = functools.partial(channel_entry_name, segment=0, channel="h")
    entries = [
        Entry(name(0), pack_samples([1.0] * 3)),
        Entry(name(1), pack_samples([1.0] * 5), uncompressed_size=2**31 + 160),  # more than its bytes can make
        Entry(name(2), pack_samples([1.0] * 4), uncompressed_size=24),  # could be, but does not read
        Entry(name(3), pack_samples([1.0] * 5)),  # its compressed size damaged below, yet it reads
    ]
    archive = bytearray(build_archive([*header_entries(map_header([Channel("h")], (1, 4))), *entries]))
    record = archive.rindex(DIRECTORY_RECORD_SIGNATURE.to_bytes(4, "little"))
    struct.pack_into("<I", archive, record + DIRECTORY_RECORD_SIZES_FIELD, 2**32 - 2)
    path = tmp_path / "map.morv"
    path.write_bytes(archive)
    assert MapIndex(path).groups() == [(0, "h", 4, 20, None)]
    curves = MorvDataFIle(path).get_channel_data
    assert os_error_message(curves, "h", 0, "volts") == "Invalid size: expected 2147483808, got 20"


def test_the_index_reports_the_readers_messages(tmp_path: pathlib.Path) -> None:
    (tmp_path / "text.morv").write_bytes(b"not a zip")
    assert os_error_message(MapIndex, tmp_path / "text.morv") == "Missing end of central directory"
    assert os_error_message(MapIndex, str(tmp_path / "none.morv")) == os_error_message(
        MorvDataFIle, tmp_path / "none.morv"
    )
    with pytest.raises(ValueError, match="embedded null byte"):
        MapIndex("map\0.morv")
    with pytest.raises(TypeError, match="argument 'location': 'bytes' object cannot be cast as 'str'"):
        MapIndex(untyped(b"map.morv"))


def test_flatten_header_joins_keys_with_dots_and_sorts() -> None:
    nested = {"b": {"y": "2", "x": {"deep": "3"}}, "a": "1", "empty": {}}
    assert list(flatten_header(nested).items()) == [("a", "1"), ("b.x.deep", "3"), ("b.y", "2")]


def test_the_repr_is_a_few_lines_and_the_header_one_attribute_away(tmp_path: pathlib.Path) -> None:
    comments = lines(*(f"comment.{k}=a remark of the operator, number {k}" for k in range(500)))
    entries = [
        *curve_entries("height", 0, curves(2, 4)),
        *curve_entries("force", 0, curves(2, 2)),
        *curve_entries("height", 3, curves(1, 1)),
    ]
    path = write_map_file(tmp_path / "map.morv", map_header([HEIGHT, FORCE], (1, 2), last=comments), entries)
    info = describe(path)
    assert repr(info) == (
        f"<MapInfo {str(path)!r}: {path.stat().st_size:,} bytes, grid 1 x 2\n"
        "  segment 0: 4 entries, longest curve 4 samples, channels 'force', 'height'\n"
        "  segment 3: 1 entry, longest curve 1 sample, channels 'height'\n"
        "  channels 'force', 'height'\n"
        f"  header: {len(info.header)} keys, in .header>"
    )
    # The header is all there, in equality and asdict as in the attribute.
    assert len(info.header) > 500
    assert dataclasses.asdict(info)["header"] == info.header == flatten_header(MorvDataFIle(path).header)
    assert dataclasses.replace(info, header={}) != info


def test_the_repr_of_a_file_without_grid_segments_or_channels(tmp_path: pathlib.Path) -> None:
    path = write_map_file(tmp_path / "bare.morv", "a=1\n")
    assert repr(describe(path)) == (
        f"<MapInfo {str(path)!r}: {path.stat().st_size:,} bytes, no grid\n"
        "  no segments\n"
        "  no channels\n"
        "  header: 1 key, in .header>"
    )
    # Names that would drive a terminal show escaped, as str's repr shows them.
    name = "h\x1b[31m\u200b"
    path = write_map_file(tmp_path / "h.morv", map_header([Channel(name)], (1, 1)), curve_entries(name, 0, [[1.0]]))
    shown = repr(describe(path)).splitlines()
    assert shown[1:3] == [
        "  segment 0: 1 entry, longest curve 1 sample, channels 'h\\x1b[31m\\u200b'",
        "  channels 'h\\x1b[31m\\u200b'",
    ]


def test_descriptions_are_frozen(shaped: tuple[pathlib.Path, *Shape]) -> None:
    info = describe(shaped[0])
    with pytest.raises(dataclasses.FrozenInstanceError):
        untyped(info).curves = 1
    assert isinstance(info, MapInfo)


@pytest.mark.parametrize("grid, placement", [((1, 3), [2, 0, 1]), ((1, 2), None), ((2, 2), [2, 0, 1]), (None, None)])
def test_the_index_hands_over_where_names_place_curves(
    tmp_path: pathlib.Path, grid: tuple[int, int] | None, placement: list[int] | None
) -> None:
    entries = [Entry(channel_entry_name(k, 0, "h"), pack_samples([1.0])) for k in (2, 0, 1)]
    path = write_archive(tmp_path / "map.morv", [*header_entries(map_header([Channel("h")], grid)), *entries])
    assert MapIndex(path).groups() == [(0, "h", 3, 4, placement)]
