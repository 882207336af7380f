"""Writes Morv data files: the ZIP structures by hand, and the entries of a map.

A Morv data file is a ZIP archive: two header entries (``header.properties`` and
``shared-data/header.properties``, lines of ``key=value``) and one raw-Deflate
entry of big-endian 32-bit samples per grid position, segment and channel.

The records are packed here (``struct`` and ``zlib``), not by ``zipfile``, so
that a file can also be damaged or unusual on purpose: stored entries, data
descriptors with or without their signature, ZIP64 extra blocks and end
records, wrong CRCs or sizes, bytes in front of the archive, comments of any
length. The tests make every file they read with it, the benchmark its maps
and ``write_sample_map`` its sample.

    entries = header_entries("a.b=1\\n", "c=2\\n")
    entries.append(Entry(channel_entry_name(0, 0, "height"), pack_samples([1.0, 2.0])))
    path = write_archive(tmp_path / "map.morv", entries)

Large maps are written as a stream (``ArchiveWriter``), and the costly part of
an entry, its Deflate stream and CRC-32, can be made in worker processes
(``Entry.pack``, whose result pickles small).
"""

from __future__ import annotations

import io
import os
import pathlib
import struct
import zlib
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import BinaryIO, NamedTuple, TypedDict, Unpack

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
ZIP64_END_RECORD_LENGTH = 56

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
# 1 January 2024, 00:00, in the MS-DOS encoding ZIP uses: every entry has the
# same time stamp, so that the same entries give the same bytes.
DOS_TIME = 0
DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1

DEFAULT_LEVEL = 6  # zlib's own default

_LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
_DIRECTORY_RECORD = struct.Struct("<IHHHHHHIIIHHHHHII")
_END_RECORD = struct.Struct("<IHHHHIIH")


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
    the directory record's extra field, in front of any ZIP64 block. ``level``
    is the Deflate level of ``data``.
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
    level: int = DEFAULT_LEVEL

    def raw_name(self) -> bytes:
        return self.name.encode("utf-8") if isinstance(self.name, str) else self.name

    def payload(self) -> bytes:
        if self.compressed_override is not None:
            return self.compressed_override
        return raw_deflate(self.data, self.level) if self.deflate else self.data

    def recorded_crc(self) -> int:
        return zlib.crc32(self.data) if self.crc is None else self.crc

    def recorded_size(self) -> int:
        return len(self.data) if self.uncompressed_size is None else self.uncompressed_size

    def pack(self) -> PackedEntry:
        """The entry as the archive will hold it: compressed, its CRC-32
        taken, its local header in front. Sizes that do not fit the 32-bit
        fields make it a ZIP64 entry (unless it has a data descriptor, whose
        sizes are 32 bits without ZIP64). A value of exactly 0xFFFFFFFF is
        written as it is, saturated without a ZIP64 block, as a damaged file
        may have it."""
        name, payload = self.raw_name(), self.payload()
        crc, size, compressed = self.recorded_crc(), self.recorded_size(), len(payload)
        zip64 = self.zip64 or (max(compressed, size) > SATURATED_32 and not self.data_descriptor)
        flags = FLAG_DATA_DESCRIPTOR if self.data_descriptor else 0
        if not name.isascii():
            flags |= FLAG_UTF8_NAME
        method = METHOD_DEFLATED if self.deflate else METHOD_STORED
        # With a data descriptor the local header leaves CRC and sizes at zero,
        # as a writer that streams its output must.
        local_crc, local_compressed, local_size = (0, 0, 0) if self.data_descriptor else (crc, compressed, size)
        local_extra = b""
        if zip64:
            local_extra = extra_block(ZIP64_EXTRA_ID, struct.pack("<QQ", local_size, local_compressed))
            local_compressed = local_size = SATURATED_32
        local = _LOCAL_HEADER.pack(
            LOCAL_HEADER_SIGNATURE,
            VERSION_ZIP64 if zip64 else VERSION_DEFAULT,
            flags,
            method,
            DOS_TIME,
            DOS_DATE,
            local_crc,
            local_compressed,
            local_size,
            len(name),
            len(local_extra),
        )
        descriptor = b""
        if self.data_descriptor:
            descriptor_crc = crc if self.descriptor_crc is None else self.descriptor_crc
            size_format = "<QQ" if zip64 else "<II"
            descriptor = struct.pack("<I", descriptor_crc) + struct.pack(size_format, compressed, size)
            if self.descriptor_signature:
                descriptor = signature_bytes(DATA_DESCRIPTOR_SIGNATURE) + descriptor
        written = local + name + local_extra + payload + descriptor
        return PackedEntry(written, name, crc, compressed, size, method, flags, zip64, self.extra)


class PackedEntry(NamedTuple):
    """An entry as the archive holds it, ready for ``ArchiveWriter.add``: the
    bytes written at its place (local header, data, data descriptor), and
    what its directory record states: name, CRC-32, compressed and
    uncompressed size, method, flags, whether it is ZIP64 (the sizes and the
    offset saturated, their values in an extra block) and the extra field in
    front of that block. It pickles small, so that worker processes can
    compress the entries of a large archive that one process writes."""

    written: bytes
    name: bytes
    crc: int
    compressed: int
    size: int
    method: int
    flags: int
    zip64: bool
    extra: bytes

    def __reduce__(self) -> tuple[object, tuple[object, ...]]:
        # Made again by tuple.__new__ alone: unpickling then costs a third.
        return tuple.__new__, (PackedEntry, tuple(self))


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
    level: int


def signature_bytes(signature: int) -> bytes:
    """A record signature as the archive holds it."""
    return struct.pack("<I", signature)


def raw_deflate(data: bytes, level: int = DEFAULT_LEVEL) -> bytes:
    """``data`` as a raw Deflate stream (RFC 1951, no zlib or gzip wrapper)."""
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def extra_block(block_id: int, body: bytes) -> bytes:
    """One block of an extra field: its ID, its length and ``body``."""
    return struct.pack("<HH", block_id, len(body)) + body


def _directory_record(entry: PackedEntry, offset: int) -> bytes:
    """The directory record of ``entry``, whose local header lies at ``offset``."""
    _, name, crc, compressed, size, method, flags, zip64, extra = entry
    version, recorded_compressed, recorded_size, recorded_offset = VERSION_DEFAULT, compressed, size, offset
    if zip64:
        extra += extra_block(ZIP64_EXTRA_ID, struct.pack("<QQQ", size, compressed, offset))
        version, recorded_compressed, recorded_size, recorded_offset = VERSION_ZIP64, *(SATURATED_32,) * 3
    elif offset > SATURATED_32:
        # Past 4 GiB in an archive of small entries: the offset alone needs ZIP64.
        extra += extra_block(ZIP64_EXTRA_ID, struct.pack("<Q", offset))
        version, recorded_offset = VERSION_ZIP64, SATURATED_32
    record = _DIRECTORY_RECORD.pack(
        DIRECTORY_RECORD_SIGNATURE,
        MADE_BY_UNIX | version,
        version,
        flags,
        method,
        DOS_TIME,
        DOS_DATE,
        crc,
        recorded_compressed,
        recorded_size,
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
            ZIP64_END_RECORD_LENGTH - 12,  # size of the record after this field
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
    records += _END_RECORD.pack(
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


class ArchiveWriter:
    """Writes an archive to ``stream`` one entry after another, in the order
    they are added; ``finish`` then writes the central directory and the end
    records. ``offset`` is what the records give as the offset of the first
    entry: the stream's own position in the file, or anything else."""

    def __init__(self, stream: BinaryIO, *, offset: int = 0) -> None:
        self._stream = stream
        self._offset = offset
        self._directory = bytearray()
        self._count = 0

    def add(self, entry: Entry | PackedEntry) -> None:
        """Writes ``entry`` (an Entry is packed first)."""
        packed = entry.pack() if isinstance(entry, Entry) else entry
        self._directory += _directory_record(packed, self._offset)
        self._stream.write(packed.written)
        self._offset += len(packed.written)
        self._count += 1

    def finish(self, *, comment: bytes = b"", zip64_end: bool = False) -> None:
        """Writes the directory, the end records and ``comment``. A ZIP64 end
        record and its locator come in front of the end record with
        ``zip64_end``, or when its fields cannot hold the count or an offset."""
        directory_offset = self._offset
        needs_zip64 = max(directory_offset, len(self._directory)) >= SATURATED_32 or self._count >= SATURATED_16
        zip64_offset = directory_offset + len(self._directory) if zip64_end or needs_zip64 else None
        self._stream.write(self._directory)
        self._stream.write(_end_records(self._count, directory_offset, len(self._directory), zip64_offset, comment))


class ArchiveOptions(TypedDict, total=False):
    """The keyword arguments of build_archive."""

    prefix: bytes
    comment: bytes
    zip64_end: bool
    shift_offsets: bool


def _write_archive(
    stream: BinaryIO,
    entries: Iterable[Entry | PackedEntry],
    *,
    prefix: bytes = b"",
    comment: bytes = b"",
    zip64_end: bool = False,
    shift_offsets: bool = False,
) -> None:
    stream.write(prefix)
    writer = ArchiveWriter(stream, offset=len(prefix) if shift_offsets else 0)
    for entry in entries:
        writer.add(entry)
    writer.finish(comment=comment, zip64_end=zip64_end)


def build_archive(entries: Iterable[Entry | PackedEntry], **options: Unpack[ArchiveOptions]) -> bytes:
    """The bytes of a ZIP archive holding ``entries`` in the given order.

    ``prefix`` is written in front of the archive. With ``shift_offsets=False``
    the recorded offsets count from the end of the prefix, as when an archive is
    appended to other data unchanged (a reader has to notice the shift); with
    ``True`` they count from the start of the file. ``zip64_end`` adds a ZIP64
    end record and its locator and saturates the classic end record; the
    locator's offset follows ``shift_offsets`` like every other.
    """
    stream = io.BytesIO()
    _write_archive(stream, entries, **options)
    return stream.getvalue()


def write_archive(
    path: str | os.PathLike[str], entries: Iterable[Entry | PackedEntry], **options: Unpack[ArchiveOptions]
) -> pathlib.Path:
    """Writes ``build_archive(entries, **options)`` to ``path`` and returns it."""
    path = pathlib.Path(path)
    with open(path, "wb") as stream:
        _write_archive(stream, entries, **options)
    return path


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


def curve_entries(
    channel: str, segment: int, curves: Iterable[Sequence[float] | bytes | bytearray], kind: str = "float"
) -> list[Entry]:
    """One data entry per curve, in grid order. A curve is a list of values
    (packed as ``kind``) or raw bytes taken as they are."""
    entries = []
    for index, curve in enumerate(curves):
        data = curve if isinstance(curve, (bytes, bytearray)) else pack_samples(curve, kind)
        entries.append(Entry(channel_entry_name(index, segment, channel), bytes(data)))
    return entries


def write_map_file(
    path: str | os.PathLike[str],
    header: str,
    entries: Iterable[Entry | PackedEntry] = (),
    **archive_options: Unpack[ArchiveOptions],
) -> pathlib.Path:
    """Writes a map file: the header entries first, then ``entries``."""
    return write_archive(path, [*header_entries(header), *entries], **archive_options)
