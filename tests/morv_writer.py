"""Writes Morv data files for the tests.

A Morv data file is a ZIP archive: two header entries (``header.properties`` and
``shared-data/header.properties``, lines of ``key=value``) and one raw-Deflate
entry of big-endian 32-bit samples per grid position, segment and channel.

This writer builds the ZIP structures by hand (``struct`` and ``zlib``) so that
tests can also make archives that are damaged or unusual on purpose: stored
entries, data descriptors with or without their signature, ZIP64 extra blocks
and end records, wrong CRCs or sizes, bytes in front of the archive, comments of
any length.

    entries = header_entries("a.b=1\\n", "c=2\\n")
    entries.append(Entry(channel_entry_name(0, 0, "height"), pack_samples([1.0, 2.0])))
    path = write_archive(tmp_path / "map.morv", entries)
"""

from __future__ import annotations

import pathlib
import struct
import zlib
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TypedDict, Unpack

HEADER_NAME = "header.properties"
SHARED_HEADER_NAME = "shared-data/header.properties"

LOCAL_HEADER_SIGNATURE = 0x04034B50
DIRECTORY_RECORD_SIGNATURE = 0x02014B50
END_RECORD_SIGNATURE = 0x06054B50
ZIP64_END_RECORD_SIGNATURE = 0x06064B50
ZIP64_LOCATOR_SIGNATURE = 0x07064B50
DATA_DESCRIPTOR_SIGNATURE = 0x08074B50

# Fixed parts of the records, and where fields lie in them.
END_RECORD_LENGTH = 22
END_RECORD_DIRECTORY_OFFSET_FIELD = 16
DIRECTORY_RECORD_LENGTH = 46
DIRECTORY_RECORD_SIZES_FIELD = 20  # compressed, then uncompressed, 32 bits each
DIRECTORY_RECORD_OFFSET_FIELD = 42  # of the local header

ZIP64_EXTRA_ID = 0x0001
SATURATED_16 = 0xFFFF
SATURATED_32 = 0xFFFFFFFF

FLAG_DATA_DESCRIPTOR = 0x0008
FLAG_UTF8_NAME = 0x0800
METHOD_STORED = 0
METHOD_DEFLATED = 8
VERSION_DEFAULT = 20
VERSION_ZIP64 = 45
# Made on Unix, so the external attributes below are read as permissions.
MADE_BY_UNIX = 3 << 8
REGULAR_FILE_ATTRIBUTES = 0o100644 << 16
# 1 January 2024, 00:00, in the MS-DOS encoding ZIP uses.
DOS_TIME = 0
DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1


@dataclass
class Entry:
    """One archive entry and what the archive records about it.

    ``deflate=False`` stores ``data`` as it is (method 0), which a Morv reader
    must refuse. ``crc`` and ``uncompressed_size`` replace the values recorded in
    the local header and the central directory (the true ones by default);
    ``descriptor_crc`` likewise replaces the CRC written into the data
    descriptor. ``compressed_override`` is written as the entry's data in place
    of ``data`` compressed; the recorded CRC and size still describe ``data``.
    ``zip64=True`` saturates the sizes and the offset and carries the real values
    in ZIP64 extra blocks (local header and directory). ``extra`` is written into
    the directory record's extra field, in front of any ZIP64 block.
    """

    name: str | bytes
    data: bytes
    deflate: bool = True
    data_descriptor: bool = False
    descriptor_signature: bool = True
    zip64: bool = False
    crc: int | None = None
    uncompressed_size: int | None = None
    compressed_override: bytes | None = None
    descriptor_crc: int | None = None
    extra: bytes = b""

    def raw_name(self) -> bytes:
        return self.name.encode("utf-8") if isinstance(self.name, str) else self.name

    def flags(self) -> int:
        flags = FLAG_DATA_DESCRIPTOR if self.data_descriptor else 0
        if not self.raw_name().isascii():
            flags |= FLAG_UTF8_NAME
        return flags

    def payload(self) -> bytes:
        if self.compressed_override is not None:
            return self.compressed_override
        return raw_deflate(self.data) if self.deflate else self.data

    def recorded_crc(self) -> int:
        return zlib.crc32(self.data) if self.crc is None else self.crc

    def recorded_size(self) -> int:
        return len(self.data) if self.uncompressed_size is None else self.uncompressed_size


class EntryOptions(TypedDict, total=False):
    """Entry's fields after its name and data, as keyword arguments."""

    deflate: bool
    data_descriptor: bool
    descriptor_signature: bool
    zip64: bool
    crc: int | None
    uncompressed_size: int | None
    compressed_override: bytes | None
    descriptor_crc: int | None
    extra: bytes


def signature_bytes(signature: int) -> bytes:
    """A record signature as the archive holds it."""
    return struct.pack("<I", signature)


def raw_deflate(data: bytes, level: int = 6) -> bytes:
    """``data`` as a raw Deflate stream (RFC 1951, no zlib or gzip wrapper)."""
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def extra_block(block_id: int, body: bytes) -> bytes:
    """One block of an extra field: its ID, its length and ``body``."""
    return struct.pack("<HH", block_id, len(body)) + body


def _local_record(entry: Entry, payload: bytes) -> bytes:
    # With a data descriptor the local header leaves CRC and sizes at zero,
    # as a writer that streams its output must.
    crc = 0 if entry.data_descriptor else entry.recorded_crc()
    compressed = 0 if entry.data_descriptor else len(payload)
    uncompressed = 0 if entry.data_descriptor else entry.recorded_size()
    extra = b""
    if entry.zip64:
        extra = extra_block(ZIP64_EXTRA_ID, struct.pack("<QQ", uncompressed, compressed))
        compressed = uncompressed = SATURATED_32
    name = entry.raw_name()
    header = struct.pack(
        "<IHHHHHIIIHH",
        LOCAL_HEADER_SIGNATURE,
        VERSION_ZIP64 if entry.zip64 else VERSION_DEFAULT,
        entry.flags(),
        METHOD_DEFLATED if entry.deflate else METHOD_STORED,
        DOS_TIME,
        DOS_DATE,
        crc,
        compressed,
        uncompressed,
        len(name),
        len(extra),
    )
    return header + name + extra + payload + _data_descriptor(entry, payload)


def _data_descriptor(entry: Entry, payload: bytes) -> bytes:
    if not entry.data_descriptor:
        return b""
    crc = entry.recorded_crc() if entry.descriptor_crc is None else entry.descriptor_crc
    size_format = "<QQ" if entry.zip64 else "<II"
    descriptor = struct.pack("<I", crc) + struct.pack(size_format, len(payload), entry.recorded_size())
    if entry.descriptor_signature:
        descriptor = struct.pack("<I", DATA_DESCRIPTOR_SIGNATURE) + descriptor
    return descriptor


def _directory_record(entry: Entry, payload: bytes, offset: int) -> bytes:
    compressed, uncompressed, recorded_offset = len(payload), entry.recorded_size(), offset
    extra = entry.extra
    if entry.zip64:
        extra += extra_block(ZIP64_EXTRA_ID, struct.pack("<QQQ", uncompressed, compressed, offset))
        compressed = uncompressed = recorded_offset = SATURATED_32
    version = VERSION_ZIP64 if entry.zip64 else VERSION_DEFAULT
    name = entry.raw_name()
    record = struct.pack(
        "<IHHHHHHIIIHHHHHII",
        DIRECTORY_RECORD_SIGNATURE,
        MADE_BY_UNIX | version,
        version,
        entry.flags(),
        METHOD_DEFLATED if entry.deflate else METHOD_STORED,
        DOS_TIME,
        DOS_DATE,
        entry.recorded_crc(),
        compressed,
        uncompressed,
        len(name),
        len(extra),
        0,  # comment length
        0,  # disk number
        0,  # internal attributes
        REGULAR_FILE_ATTRIBUTES,
        recorded_offset,
    )
    return record + name + extra


def _end_records(
    count: int, directory_offset: int, directory_size: int, zip64_offset: int | None, comment: bytes
) -> bytes:
    records = b""
    if zip64_offset is not None:
        records += struct.pack(
            "<IQHHIIQQQQ",
            ZIP64_END_RECORD_SIGNATURE,
            56 - 12,  # size of the record after this field
            MADE_BY_UNIX | VERSION_ZIP64,
            VERSION_ZIP64,
            0,
            0,
            count,
            count,
            directory_size,
            directory_offset,
        )
        records += struct.pack("<IIQI", ZIP64_LOCATOR_SIGNATURE, 0, zip64_offset, 1)
        count, directory_size, directory_offset = SATURATED_16, SATURATED_32, SATURATED_32
    # A comment longer than its 16-bit length field is written whole, with the
    # field saturated: the way to put more than 64 KiB after the end record.
    records += struct.pack(
        "<IHHHHIIH",
        END_RECORD_SIGNATURE,
        0,
        0,
        count,
        count,
        directory_size,
        directory_offset,
        min(len(comment), SATURATED_16),
    )
    return records + comment


def build_archive(
    entries: Iterable[Entry],
    *,
    prefix: bytes = b"",
    comment: bytes = b"",
    zip64_end: bool = False,
    shift_offsets: bool = False,
) -> bytes:
    """The bytes of a ZIP archive holding ``entries`` in the given order.

    ``prefix`` is written in front of the archive. With ``shift_offsets=False``
    the recorded offsets count from the end of the prefix, as when an archive is
    appended to other data unchanged (a reader has to notice the shift); with
    ``True`` they count from the start of the file. ``zip64_end`` adds a ZIP64
    end record and its locator and saturates the classic end record; the
    locator's offset follows ``shift_offsets`` like every other.
    """
    entries = list(entries)
    shift = len(prefix) if shift_offsets else 0
    body = bytearray()
    directory = bytearray()
    for entry in entries:
        payload = entry.payload()
        directory += _directory_record(entry, payload, shift + len(body))
        body += _local_record(entry, payload)
    directory_offset = shift + len(body)
    zip64_offset = directory_offset + len(directory) if zip64_end else None
    end = _end_records(len(entries), directory_offset, len(directory), zip64_offset, comment)
    return prefix + bytes(body) + bytes(directory) + end


def header_entries(header: bytes | str, shared: bytes | str = b"", *, shared_first: bool = False) -> list[Entry]:
    """The two header entries, ``header.properties`` first unless ``shared_first``."""

    def as_bytes(text: bytes | str) -> bytes:
        return text.encode("utf-8") if isinstance(text, str) else text

    entries = [Entry(HEADER_NAME, as_bytes(header)), Entry(SHARED_HEADER_NAME, as_bytes(shared))]
    return entries[::-1] if shared_first else entries


def channel_entry_name(index: int, segment: int, channel: str) -> str:
    """The name of the data entry of one grid position, segment and channel."""
    return f"index/{index}/segments/{segment}/channels/{channel}.dat"


def pack_samples(values: Sequence[float] | Sequence[int], kind: str = "float") -> bytes:
    """Samples as a data entry holds them: big-endian float32 or int32."""
    codes = {"float": "f", "int": "i"}
    if kind not in codes:
        raise ValueError(f"kind must be 'float' or 'int', not {kind!r}")
    return struct.pack(f">{len(values)}{codes[kind]}", *values)


class ArchiveOptions(TypedDict, total=False):
    """The keyword arguments of build_archive."""

    prefix: bytes
    comment: bytes
    zip64_end: bool
    shift_offsets: bool


def write_archive(
    path: str | pathlib.Path, entries: Iterable[Entry], **options: Unpack[ArchiveOptions]
) -> pathlib.Path:
    """Writes ``build_archive(entries, **options)`` to ``path`` and returns it."""
    path = pathlib.Path(path)
    path.write_bytes(build_archive(entries, **options))
    return path
