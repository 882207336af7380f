"""Channel data entries, read as get_channel_data reads them: each entry whole
from one read where it can, and otherwise (or when that fails) inflated in
chunks, whose results and messages are the only ones a caller may see. The suite
runs against builds with and without libdeflate, so every expectation here
holds for both."""

import dataclasses
import pathlib
import re
import zlib
from collections.abc import Iterable
from typing import Unpack

import numpy as np
import pytest

from checks import Expected, assert_message, os_error_message
from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, map_header
from morv_tools._writer import (
    LOCAL_HEADER_SIGNATURE,
    Entry,
    EntryOptions,
    channel_entry_name,
    curve_entries,
    raw_deflate,
    signature_bytes,
    write_map_file,
)

HEADER = map_header([Channel("height")], grid=(1, 3))
CURVES = [[1.0, 2.0, 3.0], [4.0, 5.5, -6.0, 7.0], [8.0]]


def with_zero_crc(data: bytes) -> bytes:
    """`data` and four bytes more, chosen so that the CRC-32 of all is 0.
    The CRC of data + x is an affine function of x's 32 bits; solve for 0."""
    base = zlib.crc32(data + bytes(4))
    pivots: dict[int, tuple[int, int]] = {}  # leading bit -> (column, the bits of x that make it)
    for bit in range(32):
        column = zlib.crc32(data + (1 << bit).to_bytes(4, "little")) ^ base
        made = 1 << bit
        while column:
            top = column.bit_length() - 1
            if top not in pivots:
                pivots[top] = (column, made)
                break
            column ^= pivots[top][0]
            made ^= pivots[top][1]
    target, x = base, 0
    while target:
        column, made = pivots[target.bit_length() - 1]
        target ^= column
        x ^= made
    result = data + x.to_bytes(4, "little")
    assert zlib.crc32(result) == 0
    return result


def expected_array(contents: Iterable[bytes]) -> np.ndarray:
    curves = [np.frombuffer(data[: len(data) // 4 * 4], dtype=">f4").astype(np.float64) for data in contents]
    n = max(len(curve) for curve in curves)
    array = np.full((len(curves), n), np.nan)
    for row, curve in zip(array, curves, strict=True):
        row[: len(curve)] = curve
    return array.reshape(1, 3, n)


def read_height(tmp_path: pathlib.Path, entries: list[Entry]) -> np.ndarray:
    return MorvDataFIle(write_map_file(tmp_path / "map.morv", HEADER, entries)).get_channel_data("height", 0, "volts")


class Changes(EntryOptions, total=False):
    data: bytes


def with_middle(**options: Unpack[Changes]) -> list[Entry]:
    """The three curve entries, the middle one changed by `options`."""
    entries = curve_entries("height", 0, CURVES)
    entries[1] = dataclasses.replace(entries[1], **options)
    return entries


MIDDLE = curve_entries("height", 0, CURVES)[1].data
ZERO_CRC_MIDDLE = with_zero_crc(MIDDLE)

READ_CORRECTLY: dict[str, list[Entry]] = {
    "plain": with_middle(),
    "descriptor-with-signature": with_middle(data_descriptor=True),
    "descriptor-without-signature": with_middle(data_descriptor=True, descriptor_signature=False),
    "descriptor-crc-over-directory-crc": with_middle(
        data_descriptor=True, crc=0x0BADF00D, descriptor_crc=zlib.crc32(MIDDLE)
    ),
    # The ZIP64 blocks of the local header and the directory differ in length,
    # so the data do not start where the directory record suggests.
    "zip64-blocks": with_middle(zip64=True),
    "zip64-descriptor": with_middle(zip64=True, data_descriptor=True),
    "local-extra-field": with_middle(extra=b"\x55\x54\x05\x00\x01\0\0\0\0"),
    "bytes-after-the-stream": with_middle(compressed_override=raw_deflate(MIDDLE) + b"not deflate at all"),
    "computed-crc-zero-passes-any-recorded": with_middle(data=ZERO_CRC_MIDDLE, crc=0x12345678),
    "computed-crc-zero-with-descriptor": with_middle(data=ZERO_CRC_MIDDLE, data_descriptor=True, descriptor_crc=7),
    "empty-entry-with-wrong-crc": with_middle(data=b"", crc=0x0BADF00D),
    "large-entry": with_middle(data=np.arange(300_000, dtype=">f4").tobytes()),
}


@pytest.mark.parametrize("entries", READ_CORRECTLY.values(), ids=READ_CORRECTLY.keys())
def test_entries_read_correctly(tmp_path: pathlib.Path, entries: list[Entry]) -> None:
    array = read_height(tmp_path, entries)
    expected = expected_array([entry.data for entry in entries])
    assert array.shape == expected.shape
    assert np.array_equal(array, expected, equal_nan=True)


MIDDLE_CRC = zlib.crc32(MIDDLE)
LONG = np.arange(50_000, dtype=">i4").tobytes()

FAILURES: dict[str, tuple[list[Entry], Expected]] = {
    "wrong-crc": (with_middle(crc=0x0BADF00D), f"Invalid checksum: expected 0x{MIDDLE_CRC:08x}, got 0x0badf00d"),
    "wrong-descriptor-crc": (
        with_middle(data_descriptor=True, descriptor_crc=0xFF),
        f"Invalid checksum: expected 0x{MIDDLE_CRC:08x}, got 0x000000ff",
    ),
    "wrong-unsigned-descriptor-crc": (
        with_middle(data_descriptor=True, descriptor_signature=False, descriptor_crc=0xFF),
        f"Invalid checksum: expected 0x{MIDDLE_CRC:08x}, got 0x000000ff",
    ),
    "recorded-size-too-large": (
        with_middle(uncompressed_size=len(MIDDLE) + 4),
        f"Invalid size: expected {len(MIDDLE) + 4}, got {len(MIDDLE)}",
    ),
    "recorded-size-too-small": (
        with_middle(uncompressed_size=8),
        f"Invalid checksum: expected 0x{zlib.crc32(MIDDLE[:8]):08x}, got 0x{MIDDLE_CRC:08x}",
    ),
    # Sizes no Deflate stream of that length can reach, which no one may
    # allocate for blindly.
    "absurd-recorded-size": (
        with_middle(zip64=True, uncompressed_size=2**62),
        f"Invalid size: expected {2**62}, got {len(MIDDLE)}",
    ),
    "recorded-size-beyond-expansion": (
        with_middle(uncompressed_size=2**31),
        f"Invalid size: expected {2**31}, got {len(MIDDLE)}",
    ),
    "truncated-stream": (
        with_middle(data=LONG, compressed_override=raw_deflate(LONG)[:2000]),
        re.compile(rf"Invalid size: expected {len(LONG)}, got \d+"),
    ),
    "invalid-block-type": (
        with_middle(compressed_override=b"\x07" + raw_deflate(MIDDLE)[1:]),
        "corrupt deflate stream",
    ),
    "stored-entry": (
        with_middle(deflate=False),
        re.compile(r"corrupt deflate stream|Invalid size: expected \d+, got \d+"),
    ),
}


@pytest.mark.parametrize("entries, expected", FAILURES.values(), ids=FAILURES.keys())
def test_damaged_entries_fail_with_the_chunked_readers_message(
    tmp_path: pathlib.Path, entries: list[Entry], expected: Expected
) -> None:
    assert_message(os_error_message(read_height, tmp_path, entries), expected)


def test_the_first_damaged_entry_is_reported(tmp_path: pathlib.Path) -> None:
    entries = curve_entries("height", 0, CURVES)
    entries[1] = dataclasses.replace(entries[1], compressed_override=b"\x07")
    entries[2] = dataclasses.replace(entries[2], crc=1)
    with pytest.raises(OSError, match=r"^corrupt deflate stream$"):
        read_height(tmp_path, entries)


def test_local_header_signature_of_a_data_entry(tmp_path: pathlib.Path) -> None:
    path = write_map_file(tmp_path / "map.morv", HEADER, curve_entries("height", 0, CURVES))
    data = path.read_bytes()
    name = channel_entry_name(1, 0, "height").encode()
    local = data.rfind(signature_bytes(LOCAL_HEADER_SIGNATURE), 0, data.find(name))
    path.write_bytes(data[:local] + signature_bytes(0x00004B50) + data[local + 4 :])
    with pytest.raises(OSError, match=r"^Invalid signature: expected 0x04034b50, got 0x00004b50$"):
        MorvDataFIle(path).get_channel_data("height", 0, "volts")
