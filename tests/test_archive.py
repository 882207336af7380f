"""The ZIP container of a data file: finding the central directory, walking it,
inflating and verifying entries, and the header text made of the two header
entries."""

import errno
import os
import pathlib
import random
import re
import struct
import zlib
from collections.abc import Callable
from typing import Unpack

import numpy as np
import pytest

from checks import (
    Expected,
    assert_message,
    needs_descriptor_list,
    needs_fifos,
    open_descriptors,
    os_error_message,
    system_error_message,
)
from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, map_header
from morv_tools._writer import (
    DIRECTORY_RECORD_OFFSET_FIELD,
    DIRECTORY_RECORD_SIGNATURE,
    END_RECORD_DIRECTORY_OFFSET_FIELD,
    END_RECORD_LENGTH,
    END_RECORD_SIGNATURE,
    LOCAL_HEADER_SIGNATURE,
    ZIP64_EXTRA_ID,
    ZIP64_LOCATOR_SIGNATURE,
    ArchiveOptions,
    ArchiveWriter,
    Entry,
    EntryOptions,
    build_archive,
    channel_entry_name,
    curve_entries,
    extra_block,
    header_entries,
    pack_samples,
    raw_deflate,
    signature_bytes,
    write_archive,
)

MISSING_HEADER = "Expected File shared-data header, but this file was not present in the archive."
HEADER = b"a.b=1\nc=2\n"
SHARED = b"s=3\n"
HEADER_DICT = {"a": {"b": "1"}, "c": "2", "s": "3"}
END_RECORD_SEARCH_LIMIT = 1024 * 1024


def assert_fails(path: pathlib.Path, expected: Expected) -> None:
    """Opening `path` raises exactly OSError whose one argument is `expected`
    (a text, or a pattern the whole message matches), and leaves no file open
    (where the system lists them)."""
    descriptors = open_descriptors()
    assert_message(os_error_message(MorvDataFIle, path), expected)
    assert open_descriptors() == descriptors


def standard_entries(**options: Unpack[EntryOptions]) -> list[Entry]:
    return [Entry("header.properties", HEADER, **options), Entry("shared-data/header.properties", SHARED, **options)]


def standard_archive(**options: Unpack[ArchiveOptions]) -> bytes:
    return build_archive(standard_entries(), **options)


def large_header() -> bytes:
    """A header whose entry inflates from many 32 KiB input chunks."""
    values = random.Random(3)
    return "".join(f"k{index}={values.getrandbits(64):016x}\n" for index in range(40_000)).encode()


# --- The header text -------------------------------------------------------


@pytest.mark.parametrize(
    "entries, expected",
    [
        # Joined with nothing between: an unterminated last line runs into the
        # first line of the next entry, and a final unterminated line is dropped.
        (header_entries("a=1", "b=2\n"), {"a": "1b=2"}),
        (header_entries("a=1", "b=2\n", shared_first=True), {"b": "2"}),
        # Of a key in both entries, the entry listed first wins.
        (header_entries("k=header\n", "k=shared\n"), {"k": "header"}),
        (header_entries("k=header\n", "k=shared\n", shared_first=True), {"k": "shared"}),
        # One count covers both names.
        ([Entry("header.properties", b"a=1\n"), Entry("header.properties", b"b=2\n")], {"a": "1", "b": "2"}),
        # Other entries do not matter, wherever they stand.
        (
            [
                Entry(channel_entry_name(0, 0, "height"), pack_samples([1.0])),
                *header_entries("a=1\n", "b=2\n"),
                Entry("notes/header.properties.bak", b"\xff"),
            ],
            {"a": "1", "b": "2"},
        ),
    ],
    ids=["header-first", "shared-first", "first-wins", "first-wins-shared", "header-twice", "other-entries"],
)
def test_header_text_joins_both_entries_in_directory_order(
    tmp_path: pathlib.Path, entries: list[Entry], expected: dict[str, str]
) -> None:
    path = write_archive(tmp_path / "map.morv", entries)
    assert MorvDataFIle(path).header == expected


@pytest.mark.parametrize(
    "entries",
    [
        [],
        [Entry("header.properties", b"a=1\n")],
        [Entry("shared-data/header.properties", b"a=1\n")],
        # Only the two exact names count: no folder in front, no other case,
        # no other separator.
        [Entry("data/header.properties", b"a=1\n"), Entry("shared-data/header.properties", b"b=2\n")],
        [Entry("/header.properties", b"a=1\n"), Entry("shared-data/header.properties", b"b=2\n")],
        [Entry("Header.properties", b"a=1\n"), Entry("shared-data/header.properties", b"b=2\n")],
        [Entry("header.properties", b"a=1\n"), Entry("shared-data/Header.properties", b"b=2\n")],
        [Entry("header.properties", b"a=1\n"), Entry("shared-data\\header.properties", b"b=2\n")],
        [Entry("header.properties", b"a=1\n"), Entry("x/shared-data/header.properties", b"b=2\n")],
        [*header_entries("a=1\n", "b=2\n"), Entry("header.properties", b"c=3\n")],
    ],
    ids=[
        "no-entries",
        "header-only",
        "shared-only",
        "in-folder",
        "leading-slash",
        "capital",
        "shared-capital",
        "backslash",
        "shared-in-folder",
        "three",
    ],
)
def test_not_exactly_two_header_entries_is_a_missing_file(tmp_path: pathlib.Path, entries: list[Entry]) -> None:
    assert_fails(write_archive(tmp_path / "map.morv", entries), MISSING_HEADER)


def test_damaged_header_entry_is_reported_before_the_count(tmp_path: pathlib.Path) -> None:
    path = write_archive(tmp_path / "map.morv", [Entry("header.properties", HEADER, crc=0x0BADF00D)])
    assert_fails(path, f"Invalid checksum: expected 0x{zlib.crc32(HEADER):08x}, got 0x0badf00d")


@pytest.mark.parametrize(
    "header, shared, detail",
    [
        (b"\xffa=1\n", b"b=2\n", "invalid utf-8 sequence of 1 bytes from index 0"),
        # Offsets count from the start of the first entry.
        (b"a=1\n", b"b=\xe2\x82\n", "invalid utf-8 sequence of 2 bytes from index 6"),
        (b"a=1\n", b"b=2\n\xe2", "incomplete utf-8 byte sequence from index 8"),
    ],
    ids=["first-byte", "second-entry", "incomplete-at-end"],
)
def test_header_must_be_utf8_across_the_joined_entries(
    tmp_path: pathlib.Path, header: bytes, shared: bytes, detail: str
) -> None:
    path = write_archive(tmp_path / "map.morv", header_entries(header, shared))
    assert_fails(path, f"Header is invalid utf8, {detail}.")


def test_utf8_sequence_split_between_the_entries_is_whole(tmp_path: pathlib.Path) -> None:
    path = write_archive(tmp_path / "map.morv", header_entries(b"a=\xe2\x82", b"\xac\n"))
    assert MorvDataFIle(path).header == {"a": "\u20ac"}


# --- Archive shapes that read correctly --------------------------------------


def many_channel_entries(count: int) -> list[Entry]:
    """Data entries whose directory records, of varied lengths, fill the 64 KiB
    working buffer many times over, so records are split between refills."""
    lengths = random.Random(7)
    return [
        Entry(channel_entry_name(index, 0, "height" + "x" * lengths.randrange(60)), pack_samples([index]))
        for index in range(count)
    ]


ACCEPTED_SHAPES: dict[str, tuple[list[Entry], ArchiveOptions]] = {
    "plain": (standard_entries(), {}),
    "descriptor-with-signature": (standard_entries(data_descriptor=True), {}),
    "descriptor-without-signature": (standard_entries(data_descriptor=True, descriptor_signature=False), {}),
    # With a descriptor, its CRC is the one compared, not the directory's.
    "descriptor-crc-over-directory-crc": (
        [
            Entry(entry.name, entry.data, data_descriptor=True, crc=0x0BADF00D, descriptor_crc=zlib.crc32(entry.data))
            for entry in standard_entries()
        ],
        {},
    ),
    "zip64-extra-blocks": (standard_entries(zip64=True), {}),
    "zip64-extra-after-other-block": (standard_entries(zip64=True, extra=extra_block(0x5455, b"\x01\0\0\0\0")), {}),
    "zip64-descriptors": (standard_entries(zip64=True, data_descriptor=True), {}),
    "zip64-end-record": (standard_entries(), {"zip64_end": True}),
    "zip64-throughout": (standard_entries(zip64=True), {"zip64_end": True}),
    "bytes-in-front-not-counted": (standard_entries(), {"prefix": b"#!/bin/sh\n" * 100}),
    "bytes-in-front-counted": (standard_entries(), {"prefix": b"\0" * 1000, "shift_offsets": True}),
    "bytes-in-front-zip64": (standard_entries(), {"prefix": b"\0" * 1000, "shift_offsets": True, "zip64_end": True}),
    # These comment lengths put the end record's signature across the boundary
    # between two of the pieces the end of the file is searched in.
    "comment-65533": (standard_entries(), {"comment": b"c" * 65533}),
    "comment-65535": (standard_entries(), {"comment": b"c" * 65535}),
    "end-record-at-search-limit": (
        standard_entries(),
        {"comment": b"c" * (END_RECORD_SEARCH_LIMIT - END_RECORD_LENGTH)},
    ),
    "directory-beyond-working-buffer": (many_channel_entries(3000) + standard_entries(), {}),
}


@pytest.mark.parametrize("entries, options", ACCEPTED_SHAPES.values(), ids=ACCEPTED_SHAPES.keys())
def test_archive_shapes_that_read_correctly(
    tmp_path: pathlib.Path, entries: list[Entry], options: ArchiveOptions
) -> None:
    path = write_archive(tmp_path / "map.morv", entries, **options)
    assert MorvDataFIle(path).header == HEADER_DICT


def test_large_entry_inflates_whole(tmp_path: pathlib.Path) -> None:
    text = large_header()
    path = write_archive(tmp_path / "map.morv", header_entries(text, SHARED))
    header = MorvDataFIle(path).header
    assert len(header) == 40_001
    assert header["k0"] == text[3:19].decode()
    assert header["k39999"] == text.splitlines()[-1].split(b"=")[1].decode()


def test_computed_crc_of_zero_is_not_compared(tmp_path: pathlib.Path) -> None:
    # The CRC-32 of no bytes is 0, so an empty entry passes whatever is recorded.
    entries = [Entry("header.properties", HEADER), Entry("shared-data/header.properties", b"", crc=0x12345678)]
    assert MorvDataFIle(write_archive(tmp_path / "map.morv", entries)).header == {"a": {"b": "1"}, "c": "2"}


def test_more_entries_than_the_end_record_counts_read(tmp_path: pathlib.Path) -> None:
    # 256 x 256 curves and the two header entries: past the 65,534 that the end
    # record can count, so the writer adds the ZIP64 end record, unasked.
    header = map_header([Channel("n", type="int", base="raw", encoder=None)], (256, 256))
    entries = [Entry(channel_entry_name(k, 0, "n"), pack_samples([k], "int")) for k in range(256 * 256)]
    data = build_archive([*header_entries(header), *entries])
    end = find_last_signature(data, END_RECORD_SIGNATURE)
    assert struct.unpack_from("<HH", data, end + 8) == (0xFFFF, 0xFFFF)
    path = tmp_path / "map.morv"
    path.write_bytes(data)
    values = MorvDataFIle(path).get_channel_data("n", 0, "raw")
    assert values.tolist() == [[[float(i * 256 + j)] for j in range(256)] for i in range(256)]


def test_entries_past_4_gib_read(tmp_path: pathlib.Path) -> None:
    # Written after 4 GiB and a half of nothing (sparse where the file system
    # can): small entries whose directory records need ZIP64 for their
    # offsets alone, which the writer gives them, unasked.
    hole = (4 << 30) + (512 << 20)
    path = tmp_path / "far.morv"
    with path.open("wb") as file:
        file.truncate(hole)
        file.seek(hole)
        writer = ArchiveWriter(file, offset=hole)
        header = map_header([Channel("height")], (1, 2))
        for entry in [*header_entries(header), *curve_entries("height", 0, [[1.5, 2.5], [-1.0]])]:
            writer.add(entry)
        writer.finish()
    blocks = getattr(os.stat(path), "st_blocks", None)
    if blocks is None or blocks * 512 > 64 << 20:
        pytest.skip("the file system makes no sparse files")
    with path.open("rb") as file:
        file.seek(hole)
        archive = file.read()
    record = find_signature(archive, DIRECTORY_RECORD_SIGNATURE)
    assert struct.unpack_from("<I", archive, record + DIRECTORY_RECORD_OFFSET_FIELD) == (0xFFFFFFFF,)
    values = MorvDataFIle(path).get_channel_data("height", 0, "volts")
    assert values[0].tolist()[0] == [1.5, 2.5]
    assert values[0, 1, 0] == -1.0
    assert np.isnan(values[0, 1, 1])


# --- Damaged files -----------------------------------------------------------


def patch(data: bytes, at: int, fmt: str, value: int) -> bytes:
    size = struct.calcsize(fmt)
    return data[:at] + struct.pack(fmt, value) + data[at + size :]


def find_signature(data: bytes, signature: int) -> int:
    return data.find(signature_bytes(signature))


def find_last_signature(data: bytes, signature: int) -> int:
    return data.rfind(signature_bytes(signature))


def with_first_header_entry(**options: Unpack[EntryOptions]) -> bytes:
    """The two header entries, the first with `options` applied."""
    return build_archive(
        [Entry("header.properties", HEADER, **options), Entry("shared-data/header.properties", SHARED)]
    )


def local_header_cut_by_file_end() -> bytes:
    data = standard_archive()
    record = find_signature(data, DIRECTORY_RECORD_SIGNATURE)
    return patch(data, record + DIRECTORY_RECORD_OFFSET_FIELD, "<I", len(data) - 10)


def directory_offset_past_end_record() -> bytes:
    data = standard_archive()
    end = find_last_signature(data, END_RECORD_SIGNATURE)
    return patch(data, end + END_RECORD_DIRECTORY_OFFSET_FIELD, "<I", end + 1)


def zip64_end_record_past_file() -> bytes:
    data = standard_archive(zip64_end=True)
    return patch(data, find_last_signature(data, ZIP64_LOCATOR_SIGNATURE) + 8, "<Q", 1 << 40)


def data_range_beyond_64_bits() -> bytes:
    # The compressed size in the ZIP64 block of the first directory record.
    data = build_archive(standard_entries(zip64=True))
    block = data.find(struct.pack("<HH", ZIP64_EXTRA_ID, 24), find_signature(data, DIRECTORY_RECORD_SIGNATURE))
    return patch(data, block + 4 + 8, "<Q", 2**64 - 1)


def damaged_signature(signature: int, find: Callable[[bytes, int], int] = find_signature) -> bytes:
    data = standard_archive(zip64_end=True)
    return patch(data, find(data, signature), "<I", 0x00004B50)


def truncated_stream() -> bytes:
    text = large_header()
    entry = Entry("header.properties", text, compressed_override=raw_deflate(text)[:5000])
    return build_archive([entry, Entry("shared-data/header.properties", SHARED)])


ZIP64_MARKED_END_RECORD_ALONE = struct.pack("<IHHHHIIH", END_RECORD_SIGNATURE, 0, 0, 0xFFFF, 0xFFFF, 0, 0xFFFFFFFF, 0)
HEADER_CRC = zlib.crc32(HEADER)

FAILURES: dict[str, tuple[Callable[[], bytes], Expected]] = {
    "empty-file": (lambda: b"", "Missing end of central directory"),
    "not-a-zip": (lambda: b"Not an archive, just text.\n" * 5000, "Missing end of central directory"),
    "end-record-beyond-search-limit": (
        lambda: standard_archive(comment=b"c" * (END_RECORD_SEARCH_LIMIT - END_RECORD_LENGTH + 1)),
        "Missing end of central directory",
    ),
    "zip64-without-room-for-locator": (lambda: ZIP64_MARKED_END_RECORD_ALONE, "Missing zip64 end of central directory"),
    "zip64-locator-signature": (
        lambda: damaged_signature(ZIP64_LOCATOR_SIGNATURE, find_last_signature),
        "Invalid signature: expected 0x07064b50, got 0x00004b50",
    ),
    "zip64-end-record-past-file": (zip64_end_record_past_file, "Unexpected end of file"),
    "directory-offset-past-end-record": (directory_offset_past_end_record, "Invalid end of central directory"),
    "directory-record-signature": (
        lambda: damaged_signature(DIRECTORY_RECORD_SIGNATURE),
        "Invalid signature: expected 0x02014b50, got 0x00004b50",
    ),
    "directory-record-longer-than-buffer": (
        lambda: build_archive([*standard_entries(), Entry("n" * 65535, b"")]),
        "Buffer size too small",
    ),
    "local-header-signature": (
        lambda: damaged_signature(LOCAL_HEADER_SIGNATURE),
        "Invalid signature: expected 0x04034b50, got 0x00004b50",
    ),
    "local-header-cut-by-file-end": (local_header_cut_by_file_end, "failed to fill whole buffer"),
    "data-range-beyond-64-bits": (data_range_beyond_64_bits, "Unexpected end of file"),
    "wrong-crc": (
        lambda: with_first_header_entry(crc=0x0BADF00D),
        f"Invalid checksum: expected 0x{HEADER_CRC:08x}, got 0x0badf00d",
    ),
    "wrong-descriptor-crc": (
        lambda: with_first_header_entry(data_descriptor=True, descriptor_crc=0xFF),
        f"Invalid checksum: expected 0x{HEADER_CRC:08x}, got 0x000000ff",
    ),
    "wrong-unsigned-descriptor-crc": (
        lambda: with_first_header_entry(data_descriptor=True, descriptor_signature=False, descriptor_crc=0xFF),
        f"Invalid checksum: expected 0x{HEADER_CRC:08x}, got 0x000000ff",
    ),
    "recorded-size-too-large": (
        lambda: with_first_header_entry(uncompressed_size=len(HEADER) + 1),
        f"Invalid size: expected {len(HEADER) + 1}, got {len(HEADER)}",
    ),
    "absurd-recorded-size": (
        lambda: with_first_header_entry(zip64=True, uncompressed_size=2**62),
        f"Invalid size: expected {2**62}, got {len(HEADER)}",
    ),
    # Longer data than recorded stop as soon as the recorded size is reached.
    "recorded-size-too-small": (
        lambda: with_first_header_entry(uncompressed_size=4),
        re.compile(r"Invalid (size: expected 4, got \d+|checksum: expected 0x[0-9a-f]{8}, got 0x[0-9a-f]{8})"),
    ),
    "truncated-stream": (truncated_stream, re.compile(rf"Invalid size: expected {len(large_header())}, got \d+")),
    "invalid-block-type": (
        lambda: with_first_header_entry(compressed_override=b"\x07" + raw_deflate(HEADER)[1:]),
        "corrupt deflate stream",
    ),
    # Stored data go to the decompressor like any other.
    "stored-entry": (
        lambda: with_first_header_entry(deflate=False),
        re.compile(r"corrupt deflate stream|Invalid size: expected \d+, got \d+"),
    ),
}


@pytest.mark.parametrize("build, expected", FAILURES.values(), ids=FAILURES.keys())
def test_damaged_archives_fail_with_their_message(
    tmp_path: pathlib.Path, build: Callable[[], bytes], expected: Expected
) -> None:
    path = tmp_path / "map.morv"
    path.write_bytes(build())
    assert_fails(path, expected)


def test_corrupted_bytes_never_give_wrong_data(tmp_path: pathlib.Path) -> None:
    text = large_header()[:20_000]
    payload = raw_deflate(text)
    reported = re.compile(
        r"corrupt deflate stream|Invalid size: expected \d+, got \d+|"
        r"Invalid checksum: expected 0x[0-9a-f]{8}, got 0x[0-9a-f]{8}"
    )
    for position in range(0, len(payload), 97):
        damaged = payload[:position] + bytes([payload[position] ^ 0x5A]) + payload[position + 1 :]
        entries = [
            Entry("header.properties", text, compressed_override=damaged),
            Entry("shared-data/header.properties", b""),
        ]
        path = write_archive(tmp_path / f"map-{position}.morv", entries)
        with pytest.raises(OSError) as raised:
            MorvDataFIle(path)
        assert reported.fullmatch(raised.value.args[0]), (position, raised.value.args[0])


@pytest.mark.parametrize(
    "make, number, text",
    [
        (lambda _path: None, errno.ENOENT, "No such file or directory"),
        (os.mkdir, errno.EISDIR, "Is a directory"),
        # Opening a FIFO must not wait for a writer.
        pytest.param(getattr(os, "mkfifo", None), errno.ESPIPE, "Illegal seek", marks=needs_fifos),
    ],
    ids=["missing", "directory", "fifo"],
)
def test_paths_that_cannot_be_read(
    tmp_path: pathlib.Path, make: Callable[[pathlib.Path], object], number: int, text: str
) -> None:
    path = tmp_path / "map.morv"
    make(path)
    assert_fails(path, system_error_message(number, text))


# --- The file after opening --------------------------------------------------

CHANNEL_HEADER = (
    b"lcd-info.0.channel.name=height\n"
    b"lcd-info.0.type=float-data\n"
    b"lcd-info.0.conversion-set.conversions.base=volts\n"
    b"quantitative-imaging-map.position-pattern.grid.ilength=1\n"
    b"quantitative-imaging-map.position-pattern.grid.jlength=2\n"
)
CURVES = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


def channel_archive(curves: list[list[float]]) -> bytes:
    entries = header_entries(CHANNEL_HEADER)
    entries += [
        Entry(channel_entry_name(index, 0, "height"), pack_samples(curve)) for index, curve in enumerate(curves)
    ]
    return build_archive(entries)


def replace_file(path: pathlib.Path) -> None:
    replacement = path.with_suffix(".new")
    replacement.write_bytes(channel_archive([[9.0], [9.0]]))
    os.replace(replacement, path)


def truncate_file(path: pathlib.Path) -> None:
    os.truncate(path, 0)


def overwrite_file(path: pathlib.Path) -> None:
    path.write_bytes(b"\0" * len(channel_archive(CURVES)))


@pytest.mark.parametrize(
    "change, keeps_old_data",
    [(os.unlink, True), (replace_file, True), (truncate_file, False), (overwrite_file, False)],
    ids=["deleted", "replaced", "truncated", "overwritten"],
)
def test_changes_after_opening_give_old_data_or_oserror(
    tmp_path: pathlib.Path, change: Callable[[pathlib.Path], None], keeps_old_data: bool
) -> None:
    path = tmp_path / "map.morv"
    path.write_bytes(channel_archive(CURVES))
    data = MorvDataFIle(path)
    change(path)
    if keeps_old_data:
        np.testing.assert_array_equal(data.get_channel_data("height", 0, "volts"), [CURVES])
    else:
        with pytest.raises(OSError):
            data.get_channel_data("height", 0, "volts")
    # The header was read at opening and stays.
    assert data.header["lcd-info"]["0"]["type"] == "float-data"


@needs_descriptor_list
def test_no_file_stays_open_after_objects_go(tmp_path: pathlib.Path) -> None:
    path = write_archive(tmp_path / "map.morv", standard_entries())
    descriptors = open_descriptors() or []
    files = [MorvDataFIle(path) for _ in range(5)]
    assert len(open_descriptors() or []) == len(descriptors) + 5
    del files
    assert open_descriptors() == descriptors
