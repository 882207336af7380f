"""Hints on a map file the reader refused: what the companion can tell
beyond the reader's fixed message, each one line of text, which the error
carries as a note (BaseException.add_note).

The reader's message says what failed; a hint says what the file is and
what to do about it: an empty file, one that is no ZIP archive, a ZIP cut
short, a ZIP that is no map or was zipped from the folder above its files,
entries stored without compression. Diagnosing reads the file again, only
after a failure, and only a few MiB of it whatever its size: its first MiB,
its last MiB (where the reader looks for the end record), and the first
2 MiB of its central directory. Whatever goes wrong while diagnosing gives
no hint, never an error of its own.
"""

from __future__ import annotations

import os
import stat
import struct
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass

# How much of a file a diagnosis reads, at the most.
HEAD = 1 << 20  # from its start
TAIL = (1 << 20) + (1 << 16)  # from its end: the reader's search for the end record, and that record
DIRECTORY = 2 << 20  # from the start of the central directory

# The reader's messages that a hint explains.
NO_END_RECORD = "Missing end of central directory"
NO_HEADER = "Expected File shared-data header, but this file was not present in the archive."
# Those of an entry that does not inflate to what the directory records.
INFLATE_FAILURES = ("corrupt deflate stream", "Invalid size: ", "Invalid checksum: ")

HEADER = b"header.properties"
SHARED_HEADER = b"shared-data/header.properties"

LOCAL_HEADER = b"PK\x03\x04"
DIRECTORY_RECORD = b"PK\x01\x02"
END_RECORD = b"PK\x05\x06"
ZIP64_END_RECORD = b"PK\x06\x06"
ZIP64_LOCATOR = b"PK\x06\x07"
END_RECORD_LENGTH = 22
ZIP64_END_RECORD_LENGTH = 56
ZIP64_LOCATOR_LENGTH = 20
DIRECTORY_RECORD_LENGTH = 46
STORED, DEFLATED = 0, 8


def file_hints(
    path: str | bytes,
    message: str,
    hint_bytes: Callable[[], tuple[int, Callable[[int, int], bytes]] | None] | None = None,
) -> list[str]:
    """The hints on the file at `path`, which the reader refused with
    `message`; none where there is nothing to add, or the file cannot be
    looked at again. `hint_bytes` gives the size and a reader of byte ranges
    of a map that is not a local file."""

    def sample() -> Sample:
        if hint_bytes is None:
            return _read(path)
        given = hint_bytes()
        if given is None:
            raise OSError("the map cannot be looked at again")
        return _sample(*given)

    try:
        if message == NO_END_RECORD:
            return _no_archive(sample())
        if message == NO_HEADER:
            return _no_map(sample())
        if message.startswith(INFLATE_FAILURES):
            return _not_deflated(sample())
    except Exception:  # noqa: BLE001 - a hint is a bonus; the reader's error stands alone
        pass
    return []


@dataclass(frozen=True)
class Record:
    """What a diagnosis needs of one record of the central directory."""

    name: bytes
    method: int
    size: int  # uncompressed, as recorded (saturated where ZIP64 carries it)


@dataclass(frozen=True)
class Sample:
    """The parts of a file a diagnosis reads."""

    size: int
    head: bytes
    tail: bytes  # the file's last bytes
    records: tuple[Record, ...]  # of the central directory, in its order, as far as read
    whole: bool  # whether `records` is the whole directory


def _read(path: str | bytes) -> Sample:
    # Only a regular file: opening a FIFO, say, would wait for a writer.
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise OSError("not a regular file")
    with open(path, "rb") as file:

        def read(start: int, end: int) -> bytes:
            file.seek(start)
            return file.read(end - start)

        return _sample(os.fstat(file.fileno()).st_size, read)


def _sample(size: int, read: Callable[[int, int], bytes]) -> Sample:
    """The parts of a map of `size` bytes a diagnosis reads, by `read(start, end)`."""
    head = read(0, min(HEAD, size))
    tail = read(max(0, size - TAIL), size)
    span = _directory_span(tail, size)
    if span is None:
        return Sample(size, head, tail, (), False)
    start, length = span
    records, whole = _records(read(start, min(start + min(length, DIRECTORY), size)), length)
    return Sample(size, head, tail, records, whole)


def _directory_span(tail: bytes, size: int) -> tuple[int, int] | None:
    """Where the central directory lies (its offset in the file and its
    length), found as the reader finds it: from the end record nearest the
    end of the file. A directory lies right in front of its end record (the
    ZIP64 one where there is one), whatever offset it records."""
    end = tail.rfind(END_RECORD)
    if end < 0 or end + END_RECORD_LENGTH > len(tail):
        return None
    on_disk, length, offset = struct.unpack_from("<H2xII", tail, end + 8)
    before = end  # where the directory ends, in `tail`
    if on_disk == 0xFFFF or offset == 0xFFFFFFFF:
        record = end - ZIP64_LOCATOR_LENGTH - ZIP64_END_RECORD_LENGTH
        if record < 0 or tail[end - ZIP64_LOCATOR_LENGTH : end - ZIP64_LOCATOR_LENGTH + 4] != ZIP64_LOCATOR:
            return None
        if tail[record : record + 4] != ZIP64_END_RECORD:
            return None
        length = struct.unpack_from("<Q", tail, record + 40)[0]
        before = record
    start = size - len(tail) + before - length
    return (start, length) if start >= 0 else None


def _records(data: bytes, length: int) -> tuple[tuple[Record, ...], bool]:
    """The records in `data`, the first bytes of a directory of `length`
    bytes, and whether they are all of its records."""
    records = []
    at = 0
    while at + DIRECTORY_RECORD_LENGTH <= len(data) and data[at : at + 4] == DIRECTORY_RECORD:
        method, size, name_length, extra_length, comment_length = struct.unpack_from("<10xH12xIHHH", data, at)
        name_at = at + DIRECTORY_RECORD_LENGTH
        following = name_at + name_length + extra_length + comment_length
        if following > len(data):
            break
        records.append(Record(data[name_at : name_at + name_length], method, size))
        at = following
    return tuple(records), at == length == len(data)


def _no_archive(sample: Sample) -> list[str]:
    """An empty file, one with no ZIP structures, and a ZIP cut short."""
    if sample.size == 0:
        return ["the file is empty (0 bytes): it was never written, or its copy failed"]
    local = sample.head.find(LOCAL_HEADER)
    if local >= 0:
        cut_short = (
            f"the file holds ZIP entries (a local header at byte {local}) but no end record in its last MiB, "
            "where a ZIP archive ends: probably an incomplete copy (a download or a copy cut short); copy it again"
        )
        return [cut_short]
    seen = "it holds" if sample.size <= HEAD else "its first MiB holds"
    return [f"the file is not a ZIP archive at all ({seen} no ZIP entry); a map file is a ZIP archive"]


def _no_map(sample: Sample) -> list[str]:
    """A ZIP archive without the two header entries at its top level."""
    names = [record.name for record in sample.records]
    hints = []
    folders = sorted(
        {
            name.removesuffix(HEADER)
            for name in names
            if name.endswith(b"/" + HEADER) and name != SHARED_HEADER and not name.endswith(b"/" + SHARED_HEADER)
        }
    )
    if folders:
        hints.append(
            f"{_show(HEADER)} is in the folder {', '.join(map(_show, folders))} of the archive, not at its top "
            "level: the folder was zipped from its parent; zip what the folder holds instead "
            "(inside it: zip -r ../map.morv .)"
        )
    if not sample.whole:
        return hints
    header, shared = names.count(HEADER), names.count(SHARED_HEADER)
    if header == shared == 0:
        if not folders:
            hints.append(f"a ZIP archive, but no map file: it has neither {_show(HEADER)} nor {_show(SHARED_HEADER)}")
    elif header == 0 or shared == 0:
        present, missing = (HEADER, SHARED_HEADER) if shared == 0 else (SHARED_HEADER, HEADER)
        hints.append(f"the archive has {_show(present)} but no {_show(missing)}; a map file has both")
    else:
        hints.append(
            f"the archive has {header} entries {_show(HEADER)} and {shared} {_show(SHARED_HEADER)}; "
            "a map file has one of each"
        )
    return hints


def _not_deflated(sample: Sample) -> list[str]:
    """Entries of another compression method than Deflate, which the reader
    inflates as Deflate all the same."""
    filled = [record for record in sample.records if record.size > 0]
    if not filled:
        first = _first_local_header(sample.head)
        return _methods_hints([first], whole=False) if first is not None else []
    return _methods_hints(filled, whole=sample.whole)


def _first_local_header(head: bytes) -> Record | None:
    at = head.find(LOCAL_HEADER)
    if at < 0 or at + 30 > len(head):
        return None
    method, size = struct.unpack_from("<8xH12xI", head, at)
    return Record(b"", method, size) if size > 0 else None


def _methods_hints(records: Sequence[Record], whole: bool) -> list[str]:
    hints = []
    for method in sorted({record.method for record in records} - {DEFLATED}):
        count = sum(record.method == method for record in records)
        if not whole:
            which = f"at least {count} of its non-empty entries"
        elif count == len(records):
            which = f"all {count} of its non-empty entries" if count > 1 else "its one non-empty entry"
        else:
            which = f"{count} of its {len(records)} non-empty entries"
        verb = "is" if count == 1 else "are"
        how = (
            f"{verb} stored without compression (method 0, the default of Python's zipfile and of zip -0)"
            if method == STORED
            else f"{verb} compressed with method {method}, not Deflate (method 8)"
        )
        hints.append(
            f"{which} {how}; the reader needs Deflate: re-pack the file with zipfile.ZIP_DEFLATED"
            + (" (or zip without -0)" if method == STORED else "")
        )
    return hints


def _show(name: bytes) -> str:
    return repr(name.decode("utf-8", "backslashreplace"))


def nearest(name: str, names: Iterable[str]) -> list[str]:
    """The names of `names` nearest to `name` (difflib's), closest first."""
    import difflib

    return difflib.get_close_matches(name, list(names), n=3, cutoff=0.6)


def did_you_mean(name: str, names: Iterable[str]) -> str | None:
    """A hint naming the names nearest to `name`, or None where none is near."""
    close = nearest(name, names)
    return f"did you mean {' or '.join(map(repr, close))}?" if close else None


def curve_hint(
    error: BaseException,
    channel: str,
    segment: int,
    curves: Sequence[int],
    position: Callable[[int], tuple[int, int]],
    entry_name: Callable[[int, str, int], str | None],
) -> str | None:
    """The hint on the curve whose entry failed a read of `curves` (the
    entries of `channel` in `segment`, in archive order), as `error` gives
    it in its attribute `curve` (an index into `curves`): its entry's name,
    its segment, its channel and the grid position (i, j) that `position`
    gives for that index. `entry_name(segment, channel, entry)` is
    MapIndex.entry_name."""
    try:
        curve = getattr(error, "curve", None)
        if not isinstance(curve, int) or not 0 <= curve < len(curves):
            return None
        i, j = position(curve)
        name = entry_name(segment, channel, curves[curve])
        entry = "" if name is None else f"entry {name!r}, "
        return f"the curve that failed: {entry}segment {segment}, channel {channel!r}, grid position (i, j) ({i}, {j})"
    except Exception:  # noqa: BLE001 - as file_hints: no hint rather than another error
        return None
