"""Where a map's bytes come from: a local file, a URL (any protocol fsspec
knows, with its storage options), or an open binary file object.

A local file is read as morv_data_reader reads it, through the operating
system. Every other source is read in three steps: the index says which
byte ranges a read needs, they are fetched (a URL's concurrently, in one
`cat_ranges` call; a file object's one after another, under a lock), and the
reader decodes them on several threads without the interpreter lock. Where
the fetched bytes turn out not to be enough (a local header whose extra field
is longer than the directory's, a directory beyond the tail fetched first),
the reader names the ranges it lacks, and they are fetched too.

Opening fetches the object's size (and its ETag, where the store gives one),
then its last TAIL bytes and its first HEAD bytes at once: the end record,
a small directory and, in the usual map, the header entries. A read first
checks that the object still has the size and ETag it was opened with: a
changed object is refused, never read with the old layout.
"""

from __future__ import annotations

import asyncio
import bisect
import collections
import io
import os
import pathlib
import re
import threading
import weakref
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, BinaryIO

from morv_tools._exceptions import map_file_error, naming
from morv_tools._index import MapIndex

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

TAIL = 1 << 17  # the end record search reads from the back; most directories of small maps fit
HEAD = 1 << 16  # the header entries come first in the usual map
# An object of at most this many bytes is fetched whole when it is opened:
# the bytes beyond its head and tail take less time to arrive than the
# requests that would fetch the entries it is checked by and read from.
SMALL_OBJECT = 1 << 20
# The reader asks for more bytes at most this often in one open or read: each
# time it names every range it can tell it lacks, so two or three suffice for
# the usual map (more for a directory behind data in front of the archive,
# or entries whose sizes fail to check out).
MOST_ROUNDS = 16
# Ranges are joined across gaps of up to JOINED_GAP bytes, fetching the gap
# along: a request costs more than that many bytes take to arrive from a
# nearby store. Beyond that, the smallest gaps are joined until a read makes
# at most MOST_REQUESTS requests: a map's channels lie side by side, so the
# entries of one variable lie apart by the others', and fetching them one by
# one would take a request per curve. Long runs are cut into pieces of
# PIECE bytes or more again, as many as MOST_REQUESTS allows, so that they
# arrive over several connections at once.
JOINED_GAP = 1 << 20
MOST_REQUESTS = 64
PIECE = 4 << 20

# What a map changed since it was opened is refused with: a file (or an
# object reopened after the file cache closed it) whose fingerprint is
# another, and an object whose size, ETag or time of writing is.
CHANGED = (
    "the file changed since the dataset was opened (its size or central directory is another); open it again to read it"
)
OBJECT_CHANGED = (
    "the object changed since it was opened (its size, ETag or time of writing is another); open it again to read it"
)

# Keys of storage options whose values are secrets, at any depth.
_SECRET_KEY = re.compile(r"key|secret|token|password|passwd|credential|auth|sas|signature|session", re.IGNORECASE)
# The user and password of a URL (scheme://user:password@host/...).
_USER_INFO = re.compile(r"^([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@]*@")
_PROTOCOL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*://")

Fetched = list[tuple[int, bytes]]


def is_url(location: object) -> bool:
    """Whether `location` is a str with a protocol (s3://, https://, ...)."""
    return isinstance(location, str) and _PROTOCOL.match(location) is not None


def is_file_object(location: object) -> bool:
    return all(callable(getattr(location, name, None)) for name in ("read", "seek", "tell"))


def source_of(location: object, storage_options: Mapping[str, Any] | None = None) -> MapSource:
    """The source of a map at `location`: a local path (str or os.PathLike),
    a URL with a protocol, opened through fsspec with `storage_options`, or
    an open binary file object. TypeError for anything else, and for
    storage options with a location that takes none."""
    if storage_options is not None and not isinstance(storage_options, Mapping):
        raise TypeError(f"storage_options is a mapping (dict) of options, not {type(storage_options).__name__}")
    if isinstance(location, MapSource):
        return location
    if is_url(location):
        return UrlMap(str(location), dict(storage_options or {}))
    if storage_options:
        raise TypeError("storage_options are for a URL (s3://..., https://...), not a local path or file object")
    if isinstance(location, (str, os.PathLike)):
        path = os.fspath(location)
        if isinstance(path, bytes):
            raise TypeError("a map's path is a str or os.PathLike of str, not bytes")
        return LocalMap(path)
    if isinstance(location, io.TextIOBase):
        raise TypeError("a map's file object must be opened in binary mode ('rb'), not as text")
    if is_file_object(location):
        return FileObjectMap(location)  # type: ignore[arg-type]
    raise TypeError(
        "a map is opened from a path, a URL or an open binary file object (read, seek, tell), "
        f"not {type(location).__name__}"
    )


class OpenedMap:
    """A map's index, with what reading through it takes."""

    def __init__(self, index: MapIndex) -> None:
        self.index = index

    @property
    def fingerprint(self) -> tuple[object, ...]:
        """What tells the map opened from another put in its place since."""
        return tuple(self.index.fingerprint)

    def read(
        self, channel: str, segment: int, unit: str, curves: list[int], out: npt.NDArray[np.float64], threads: int
    ) -> None:
        self.index.read_into(channel, segment, unit, curves, out, threads)


class MapSource:
    """Where one map's bytes are. `shown` names it in messages and in a
    dataset's "source" attribute (no credentials); `location` is what
    describe gives as MapInfo.path."""

    shown: str
    location: pathlib.Path | str

    def open(self) -> OpenedMap:
        """The map's index; the reader's failures as its OSError (which
        naming(shown) turns into a MapFileError), transport failures as a
        MapFileError of the source."""
        raise NotImplementedError

    def naming(self) -> Any:
        """naming() for this source: the reader's errors as MapFileErrors of it."""
        return naming(self.shown)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.shown}>"


class LocalMap(MapSource):
    def __init__(self, path: str) -> None:
        self.path = path
        self.shown = path
        self.location = pathlib.Path(path)

    def open(self) -> OpenedMap:
        return OpenedMap(MapIndex(self.path))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, LocalMap) and other.path == self.path

    def __hash__(self) -> int:
        return hash(self.path)

    def __reduce__(self) -> tuple[Any, ...]:
        return (LocalMap, (self.path,))


class FetchingMap(MapSource):
    """A source whose bytes are fetched in ranges: a URL's object or a file
    object. Subclasses give stat() and fetch()."""

    def stat(self) -> tuple[int, str | None]:
        """The object's size and its ETag (None where there is none)."""
        raise NotImplementedError

    def fetch(self, ranges: Sequence[tuple[int, int]], size: int) -> Fetched:
        """The bytes of `ranges` ((start, end) pairs within `size`), each as
        one (start, bytes) piece of exactly end - start bytes; a failure is a
        MapFileError of the source."""
        raise NotImplementedError

    def fetch_unchanged(self, ranges: Sequence[tuple[int, int]], size: int, tag: str | None) -> Fetched:
        """fetch(), of an object that still has the `size` and `tag` it was
        opened with; a MapFileError saying it changed where it has not."""
        self._unchanged(self.stat(), size, tag)
        return self.fetch(ranges, size)

    def _unchanged(self, stat: tuple[int, str | None], size: int, tag: str | None) -> None:
        if stat != (size, tag):
            raise map_file_error(None, OBJECT_CHANGED, self.shown)

    def open(self) -> OpenedMap:
        size, tag = self.stat()
        first = [(0, HEAD), (size - TAIL, size)] if size > SMALL_OBJECT else [(0, size)]
        pieces = self.fetch(first, size) if size else []
        for _ in range(MOST_ROUNDS):
            opened = MapIndex.of_fetched(size, pieces)
            if isinstance(opened, MapIndex):
                return FetchedMapIndex(self, opened, size, tag, pieces)
            pieces += self.fetch(opened, size)
        raise map_file_error(None, "the reader kept asking for more bytes than were fetched", self.shown)

    def hint_bytes(self) -> tuple[int, Callable[[int, int], bytes]] | None:
        """The size and a reader of byte ranges, for the hints on a map the
        reader refused."""

        def read(start: int, end: int) -> bytes:
            return self.fetch([(start, end)], size)[0][1] if end > start else b""

        try:
            size = self.stat()[0]
        except Exception:  # noqa: BLE001 - a hint is a bonus
            return None
        return size, read

    def naming(self) -> Any:
        return naming(self.shown, self.hint_bytes)


class FetchedMapIndex(OpenedMap):
    """The index of a fetched map, and the size and ETag it was opened with."""

    def __init__(self, source: FetchingMap, index: MapIndex, size: int, tag: str | None, opened: Fetched) -> None:
        super().__init__(index)
        self.source = source
        self.size = size
        self.tag = tag
        self._held = _HeldBytes()
        # What opening fetched serves reads too: a small map's every entry.
        self._held.keep(opened)

    @property
    def fingerprint(self) -> tuple[object, ...]:
        return (*self.index.fingerprint, self.tag)

    def read(
        self, channel: str, segment: int, unit: str, curves: list[int], out: npt.NDArray[np.float64], threads: int
    ) -> None:
        wanted = requests(self.index.planned_ranges(segment, channel, curves))
        held, lacking = self._held.covering(wanted)
        fetched = self.source.fetch_unchanged(requests(lacking), self.size, self.tag)
        self._held.keep(fetched)
        pieces = held + fetched
        for _ in range(MOST_ROUNDS):
            missing = self.index.read_fetched(channel, segment, unit, curves, out, threads, pieces)
            if missing is None:
                return
            pieces += self.source.fetch(missing, self.size)
        raise map_file_error(None, "the reader kept asking for more bytes than were fetched", self.source.shown)


class _HeldBytes:
    """Bytes that reads of one map fetched, kept for the reads after them (a
    dataset's variables lie side by side in the map, so the bytes fetched
    for one are mostly those of the others too), within HELD_BYTES of all
    maps of the process together, the least recently used let go first.
    Pieces are kept apart: one that overlaps a piece held is not kept."""

    def __init__(self) -> None:
        self._starts: list[int] = []
        self._pieces: dict[int, bytes] = {}

    def covering(self, wanted: Sequence[tuple[int, int]]) -> tuple[Fetched, list[tuple[int, int]]]:
        """The pieces held that lie within `wanted` (ascending ranges, apart),
        and the parts of `wanted` that none holds."""
        held: Fetched = []
        taken: set[int] = set()
        lacking: list[tuple[int, int]] = []
        with _HELD_LOCK:
            for start, end in wanted:
                at = start
                k = max(bisect.bisect_right(self._starts, at) - 1, 0)
                while at < end:
                    piece_start = self._starts[k] if k < len(self._starts) else end
                    piece = self._pieces.get(piece_start, b"")
                    if piece_start <= at < piece_start + len(piece):
                        if piece_start not in taken:
                            taken.add(piece_start)
                            held.append((piece_start, piece))
                            _HELD.move_to_end((id(self), piece_start))
                        at = piece_start + len(piece)
                        k += 1
                    elif piece_start > at:
                        lacking.append((at, min(piece_start, end)))
                        at = min(piece_start, end)
                    else:
                        k += 1
        return held, lacking

    def keep(self, pieces: Fetched) -> None:
        with _HELD_LOCK:
            for start, data in pieces:
                end = start + len(data)
                k = bisect.bisect_right(self._starts, start)
                before_ends = k == 0 or self._starts[k - 1] + len(self._pieces[self._starts[k - 1]]) <= start
                # Pieces held that lie wholly within the new one give way to it.
                within = k
                while (
                    within < len(self._starts) and self._starts[within] + len(self._pieces[self._starts[within]]) <= end
                ):
                    within += 1
                after_starts = within == len(self._starts) or self._starts[within] >= end
                if not (before_ends and after_starts) or len(data) > HELD_BYTES:
                    continue
                for covered in self._starts[k:within]:
                    _held_total[0] -= _HELD.pop((id(self), covered))[1]
                    del self._pieces[covered]
                del self._starts[k:within]
                self._starts.insert(k, start)
                self._pieces[start] = data
                _HELD[(id(self), start)] = (self, len(data))
                _held_total[0] += len(data)
            while _held_total[0] > HELD_BYTES:
                (_, start), (owner, length) = _HELD.popitem(last=False)
                owner._let_go(start)
                _held_total[0] -= length

    def _let_go(self, start: int) -> None:
        del self._pieces[start]
        self._starts.pop(bisect.bisect_left(self._starts, start))

    def __del__(self) -> None:
        with _HELD_LOCK:
            for start in self._starts:
                entry = _HELD.pop((id(self), start), None)
                if entry is not None:
                    _held_total[0] -= entry[1]


HELD_BYTES = 256 << 20
_HELD_LOCK = threading.RLock()
_HELD: collections.OrderedDict[tuple[int, int], tuple[_HeldBytes, int]] = collections.OrderedDict()
_held_total = [0]


def requests(ranges: Sequence[tuple[int, int]]) -> list[tuple[int, int]]:
    """`ranges` (ascending, apart) as the ranges to ask for: joined across
    gaps of up to JOINED_GAP, then across the smallest gaps left until there
    are at most MOST_REQUESTS, then cut into pieces of PIECE bytes or more,
    MOST_REQUESTS of them at most."""
    if not ranges:
        return []
    gaps = [(ranges[k + 1][0] - ranges[k][1], k) for k in range(len(ranges) - 1)]
    kept = sorted((gap for gap in gaps if gap[0] > JOINED_GAP), reverse=True)[: MOST_REQUESTS - 1]
    cuts = sorted(k for _, k in kept)
    joined = []
    start = ranges[0][0]
    for k in cuts:
        joined.append((start, ranges[k][1]))
        start = ranges[k + 1][0]
    joined.append((start, ranges[-1][1]))
    # Each run gives at most its share of the requests beyond one: no more
    # than MOST_REQUESTS in all.
    total = sum(end - start for start, end in joined)
    largest = max(PIECE, -(-total // max(MOST_REQUESTS - len(joined), 1)))
    pieces: list[tuple[int, int]] = []
    for start, end in joined:
        count = -(-(end - start) // largest)
        step = -(-(end - start) // count)
        pieces.extend((at, min(at + step, end)) for at in range(start, end, step))
    return pieces


def _secrets(options: object) -> list[str]:
    """The values of `options` (at any depth) under keys that name secrets."""
    found: list[str] = []
    if isinstance(options, Mapping):
        for key, value in options.items():
            if isinstance(value, str) and _SECRET_KEY.search(str(key)) and value:
                found.append(value)
            else:
                found.extend(_secrets(value))
    elif isinstance(options, (list, tuple)):
        for value in options:
            found.extend(_secrets(value))
    return found


def shown_url(url: str) -> str:
    """`url` without the user and password it may carry."""
    return _USER_INFO.sub(r"\1***@", url)


class UrlMap(FetchingMap):
    """An object that fsspec reaches by a URL. Pickles as its URL and storage
    options, so that a Dask worker opens it itself; one in fsspec's memory
    file system lives in this process alone and refuses to be pickled."""

    def __init__(self, url: str, storage_options: dict[str, Any]) -> None:
        self.url = url
        self.storage_options = storage_options
        self.shown = shown_url(url)
        self.location = self.shown
        self._secrets = sorted(set(_secrets(storage_options)) | _url_secrets(url), key=len, reverse=True)
        self._filesystem: Any = None
        self._lock = threading.Lock()

    def _redacted(self, text: str) -> str:
        for secret in self._secrets:
            text = text.replace(secret, "***")
        return text

    def _fs(self) -> tuple[Any, str]:
        with self._lock:
            if self._filesystem is None:
                try:
                    from fsspec.core import url_to_fs  # type: ignore[import-untyped]
                except ModuleNotFoundError as error:
                    if error.name != "fsspec":
                        raise
                    raise ImportError(
                        f'opening {self.shown} needs fsspec: pip install "morv_data_reader[fsspec]", and the '
                        "package of its protocol (s3fs, gcsfs, adlfs, aiohttp, ...)"
                    ) from None
                try:
                    self._filesystem = url_to_fs(self.url, **self.storage_options)
                except (ImportError, ValueError) as error:
                    raise map_file_error(
                        None, f"fsspec cannot open this URL: {self._redacted(str(error))}", self.shown
                    ) from None
            return self._filesystem  # type: ignore[no-any-return]

    def _failure(self, what: str, error: BaseException) -> OSError:
        cause = error.__cause__
        if isinstance(error, FileNotFoundError) and cause is not None and not isinstance(cause, FileNotFoundError):
            # fsspec's HTTP file system gives any failure to find the size as
            # FileNotFoundError, from what failed: a 404 is a missing object,
            # anything else a failure of the server.
            status = getattr(cause, "status", None)
            error = error if status in _MISSING else PermissionError() if status in _REFUSED else cause
        if isinstance(error, FileNotFoundError):
            return map_file_error(2, "no such object (os error 2)", self.shown)
        if isinstance(error, PermissionError):
            return map_file_error(13, "the store refused access (os error 13)", self.shown)
        detail = self._redacted(f"{type(error).__name__}: {error}")
        return map_file_error(None, f"{what} failed: {detail}", self.shown)

    def stat(self) -> tuple[int, str | None]:
        filesystem, path = self._fs()
        try:
            info = filesystem.info(path)
        except Exception as error:  # noqa: BLE001 - any transport failure is the source's
            raise self._failure(_ASKING_SIZE, error) from None
        return self._stat_of(info)

    def _stat_of(self, info: Mapping[str, Any]) -> tuple[int, str | None]:
        if info.get("type") == "directory":
            raise map_file_error(21, "Is a directory (os error 21)", self.shown)
        size = info.get("size")
        if not isinstance(size, int):
            raise map_file_error(None, "the store gives no size for the object", self.shown)
        # The ETag where the store gives one, and the time it was last
        # written: a store without ETags (fsspec's memory file system, a
        # local file by file://) still tells an object written anew.
        marks = [f"{key}={info[key]}" for key in _CHANGE_MARKS if info.get(key) not in (None, "")]
        return size, " ".join(marks) or None

    def fetch(self, ranges: Sequence[tuple[int, int]], size: int) -> Fetched:
        if not ranges:
            return []
        filesystem, path = self._fs()
        starts = [start for start, _ in ranges]
        ends = [end for _, end in ranges]
        try:
            answers = filesystem.cat_ranges([path] * len(ranges), starts, ends, on_error="return")
        except Exception as error:  # noqa: BLE001 - any transport failure is the source's
            raise self._failure(f"fetching {len(ranges)} byte ranges", error) from None
        return self._pieces(ranges, answers, size)

    def fetch_unchanged(self, ranges: Sequence[tuple[int, int]], size: int, tag: str | None) -> Fetched:
        # Where the file system is asynchronous, the size and ETag are asked
        # for while the ranges are fetched: one round trip, not two.
        filesystem, path = self._fs()
        if not ranges or not getattr(filesystem, "async_impl", False):
            return super().fetch_unchanged(ranges, size, tag)
        from fsspec.asyn import sync  # type: ignore[import-untyped]

        async def both() -> tuple[Any, Any]:
            fetched = filesystem._cat_ranges(
                [path] * len(ranges), [start for start, _ in ranges], [end for _, end in ranges], on_error="return"
            )
            return await asyncio.gather(filesystem._info(path), fetched, return_exceptions=True)

        try:
            info, answers = sync(filesystem.loop, both)
        except Exception as error:  # noqa: BLE001 - any transport failure is the source's
            raise self._failure(f"fetching {len(ranges)} byte ranges", error) from None
        if isinstance(info, BaseException):
            raise self._failure(_ASKING_SIZE, info)
        self._unchanged(self._stat_of(info), size, tag)
        if isinstance(answers, BaseException):
            raise self._failure(f"fetching {len(ranges)} byte ranges", answers)
        return self._pieces(ranges, answers, size)

    def _pieces(self, ranges: Sequence[tuple[int, int]], answers: Sequence[Any], size: int) -> Fetched:
        pieces = []
        for (start, end), answer in zip(ranges, answers, strict=True):
            if isinstance(answer, BaseException):
                raise self._failure(f"fetching bytes {start}-{end - 1}", answer)
            pieces.append((start, self._checked(answer, start, end, size)))
        return pieces

    def _checked(self, answer: bytes, start: int, end: int, size: int) -> bytes:
        if len(answer) == end - start:
            return answer
        if len(answer) == size and end - start < size:
            # A server that ignores Range answers with the whole object.
            return answer[start:end]
        raise map_file_error(
            None,
            f"the store gave {len(answer)} bytes for bytes {start}-{end - 1} of an object of {size} bytes "
            "(a short read; the object may have changed or been cut short)",
            self.shown,
        )

    def travels(self) -> bool:
        """Whether another process reaches the same object by the URL."""
        filesystem, _ = self._fs()
        protocols = filesystem.protocol if isinstance(filesystem.protocol, tuple) else (filesystem.protocol,)
        return "memory" not in protocols

    def __reduce__(self) -> tuple[Any, ...]:
        if not self.travels():
            raise TypeError(
                f"{self.shown} is in this process's memory file system, which no other process sees: "
                "read the dataset here (with Dask, with its threaded scheduler), or write the map to a "
                "file or object store that the other processes reach"
            )
        return (UrlMap, (self.url, self.storage_options))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, UrlMap) and (other.url, other.storage_options) == (self.url, self.storage_options)

    def __hash__(self) -> int:
        return hash(self.url)


_ASKING_SIZE = "asking the store for the object's size"
_MISSING = (404, 410)  # HTTP statuses of an object that is not there
_REFUSED = (401, 403)
# What fsspec's file systems give in `info` that changes when an object is
# written anew: S3's and HTTP's ETag, the time of the last write.
_CHANGE_MARKS = ("ETag", "etag", "e_tag", "Last-Modified", "LastModified", "last_modified", "mtime", "created")


def _url_secrets(url: str) -> set[str]:
    match = _USER_INFO.match(url)
    if match is None:
        return set()
    user_info = url[len(match[1]) : match.end() - 1]
    return {part for part in user_info.split(":") if part}


# One lock for each file object, whatever number of datasets read through it.
_FILE_LOCKS: weakref.WeakKeyDictionary[object, threading.Lock] = weakref.WeakKeyDictionary()
_FILE_LOCKS_LOCK = threading.Lock()
_UNREFERABLE_FILES = threading.Lock()  # the lock of file objects without weak references


def _file_lock(file: object) -> threading.Lock:
    with _FILE_LOCKS_LOCK:
        try:
            return _FILE_LOCKS.setdefault(file, threading.Lock())
        except TypeError:
            return _UNREFERABLE_FILES


class FileObjectMap(FetchingMap):
    """An open binary file object, read with seek and read under its lock,
    which every source of the same file object shares (its position is put
    back after each read). It lives in this process and refuses to be
    pickled."""

    def __init__(self, file: BinaryIO) -> None:
        self.file = file
        name = getattr(file, "name", None)
        kind = type(file)
        self.location = name if isinstance(name, str) else f"<{kind.__module__}.{kind.__qualname__}>"
        self.shown = self.location
        self._lock = _file_lock(file)

    def _failure(self, what: str, error: BaseException) -> OSError:
        number = error.errno if isinstance(error, OSError) else None
        return map_file_error(number, f"{what} failed: {type(error).__name__}: {error}", self.shown)

    def stat(self) -> tuple[int, str | None]:
        with self._lock:
            try:
                where = self.file.tell()
                size = self.file.seek(0, io.SEEK_END)
                self.file.seek(where)
            except Exception as error:  # noqa: BLE001 - the file object's own failure
                raise self._failure("finding the file object's size", error) from None
        return size, None

    def fetch(self, ranges: Sequence[tuple[int, int]], size: int) -> Fetched:  # noqa: ARG002 - a file gives what it holds
        pieces = []
        with self._lock:
            try:
                where = self.file.tell()
                for start, end in ranges:
                    self.file.seek(start)
                    pieces.append((start, _read_fully(self.file, end - start)))
                self.file.seek(where)
            except Exception as error:  # noqa: BLE001 - the file object's own failure
                raise self._failure(f"reading {len(ranges)} byte ranges", error) from None
        for (start, end), (_, data) in zip(ranges, pieces, strict=True):
            if len(data) != end - start:
                raise map_file_error(
                    None,
                    f"the file object gave {len(data)} bytes for bytes {start}-{end - 1} (a short read; "
                    "it may have been cut short since it was opened)",
                    self.shown,
                )
        return pieces

    def __reduce__(self) -> tuple[Any, ...]:
        raise TypeError(
            f"a map opened from a file object ({self.shown}) lives in this process, and cannot be sent to another: "
            "read it here (with Dask, with its threaded scheduler), or open it by a path or URL that the other "
            "processes reach"
        )


def _read_fully(file: BinaryIO, count: int) -> bytes:
    """Up to `count` bytes, read until the file ends: a raw file object may
    give fewer bytes than asked for in one read."""
    parts = []
    while count > 0:
        part = file.read(count)
        if not part:
            break
        parts.append(bytes(part))
        count -= len(part)
    return b"".join(parts)
