"""morv_tools.open_dataset, importable without xarray, and the checks of
its arguments that need no file."""

from __future__ import annotations

import operator
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO, Literal, SupportsIndex

from morv_tools._threads import MOST_THREADS

if TYPE_CHECKING:
    import xarray

XARRAY_EXTRA = 'pip install "morv_data_reader[xarray]"'
POSITIONS = ("names", "archive")  # what places the curves on the grid


@dataclass(frozen=True)
class Arguments:
    """The arguments of open_dataset (and of the "morv" engine) that choose
    what a dataset holds, of the types checked: a wrong type is a TypeError
    naming the argument, before the file is opened. Whether the file has the
    channels, units and segments they name is checked once it is described."""

    channels: tuple[str, ...] | None  # None: every channel
    units: dict[str, str]  # channel name -> unit name
    segments: tuple[int, ...] | None  # None: every segment of the file
    drop_variables: tuple[str, ...]
    by_names: bool  # positions="names"
    threads: int | None  # None: the default at each read

    @classmethod
    def checked(
        cls,
        channels: object = None,
        units: object = None,
        segments: object = None,
        drop_variables: object = None,
        positions: object = "names",
        threads: object = None,
    ) -> Arguments:
        return cls(
            channels=_texts(channels, "channels", "channel name"),
            units=_units(units),
            segments=_segments(segments),
            drop_variables=_texts(drop_variables, "drop_variables", "variable name") or (),
            by_names=_positions(positions) == "names",
            threads=_threads(threads),
        )


def _texts(value: object, argument: str, what: str) -> tuple[str, ...] | None:
    """A str or an iterable of str (not bytes), as a tuple; None stays None."""
    if value is None:
        return None
    if isinstance(value, str):
        return (value,)
    if not isinstance(value, (bytes, bytearray, memoryview)):
        try:
            texts = tuple(iter(value))  # type: ignore[call-overload]
        except TypeError:
            pass
        else:
            for text in texts:
                if not isinstance(text, str):
                    raise TypeError(f"{argument} holds {what}s (str), not {type(text).__name__}: {text!r}")
            return texts
    raise TypeError(f"{argument} is a {what} (str) or an iterable of them, not {type(value).__name__}")


def _units(units: object) -> dict[str, str]:
    if units is None:
        return {}
    if not isinstance(units, Mapping):
        raise TypeError(f"units is a mapping of channel name to unit name, not {type(units).__name__}")
    for channel, unit in units.items():
        if not isinstance(channel, str):
            raise TypeError(f"units maps channel names (str), not {type(channel).__name__}: {channel!r}")
        if not isinstance(unit, str):
            raise TypeError(f"units[{channel!r}] is a unit name (str), not {type(unit).__name__}: {unit!r}")
    return dict(units)


def _integer(value: object) -> int | None:
    """`value` as an int where it is one or has __index__ (NumPy's integers,
    say), else None. A bool is not taken for one: True where a number is
    asked for is a mistake far more often than the number 1, and NumPy's
    bools have no __index__ either."""
    if isinstance(value, bool):
        return None
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        return None


def _segments(segments: object) -> tuple[int, ...] | None:
    if segments is None:
        return None
    one = _integer(segments)
    if one is not None:
        return (one,)
    if not isinstance(segments, (str, bytes, bytearray, memoryview)):
        try:
            given = tuple(iter(segments))  # type: ignore[call-overload]
        except TypeError:
            pass
        else:
            numbers = []
            for item in given:
                number = _integer(item)
                if number is None:
                    raise TypeError(f"segments holds segment numbers (int), not {type(item).__name__}: {item!r}")
                numbers.append(number)
            return tuple(numbers)
    raise TypeError(f"segments is a segment number (int) or an iterable of them, not {type(segments).__name__}")


def _positions(positions: object) -> str:
    if not isinstance(positions, str):
        raise TypeError(f"positions is 'names' or 'archive', not {type(positions).__name__}")
    if positions not in POSITIONS:
        raise ValueError(f"positions is 'names' or 'archive', not {positions!r}")
    return positions


def _threads(threads: object) -> int | None:
    """`threads` checked, as an int (None: the default rule at each read)."""
    if threads is None:
        return None
    count = _integer(threads)
    if count is None:
        raise TypeError(f"threads is an int or None, not {type(threads).__name__}")
    if not 1 <= count <= MOST_THREADS:
        raise ValueError(f"threads is 1 to {MOST_THREADS}, or None for the default, not {count}")
    return count


def open_dataset(
    path: str | os.PathLike[str] | BinaryIO,
    *,
    channels: str | Iterable[str] | None = None,
    units: Mapping[str, str] | None = None,
    segments: SupportsIndex | Iterable[SupportsIndex] | None = None,
    chunks: int | Mapping[str, int] | Literal["auto"] | None = None,
    positions: Literal["names", "archive"] = "names",
    threads: SupportsIndex | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> xarray.Dataset:
    """The map file at `path` as an xarray.Dataset, read lazily: opening reads
    the header and the central directory (and checks the recorded sizes that
    the curves' length rests on, as describe does); an indexing reads the
    curves it selects and no others, on several threads, straight into the
    array it returns (ds["h"].isel(segment=0, i=5, j=7) reads one curve).

    One data variable per channel of `channels` (a name or an iterable of
    names; default: all), with dims ("segment", "i", "j", "sample"), in the
    unit that `units` (channel name -> unit name) gives, or else in the
    channel's base unit; curves are padded with NaN to the longest curve of
    the header's channels over the chosen `segments` (a segment number or an
    iterable of them; default: every segment of the file; one the file lacks
    is all NaN, with a morv_tools.MissingSegmentWarning), as far as sizes
    shown true tell: a damaged entry widens nothing, and its curve fails
    when read. Coordinates segment, i and j (grid indices: no physical
    coordinates are made up). Each variable has the attributes units (the
    unit's symbol where the header gives one, else its name), long_name (the
    channel's name), unit (the unit's name), base_unit and data_type; the
    dataset's attributes are the flattened header (dotted key -> text) and
    "source", the path. A channel named like a dimension (segment, i, j,
    sample) is the variable <name>_channel, with a
    morv_tools.RenamedChannelWarning; channels=, units= and the engine's
    drop_variables= take its own name. `chunks={}` or `"auto"` gives Dask
    arrays with one chunk per (channel, segment); other values go to
    xarray.open_dataset.

    `positions="names"` (the default) places each curve at the grid position
    its entry name gives, where the names of every entry of a (channel,
    segment) give one (see describe); where that differs from the archive's
    order, a re-packed file, a morv_tools.RepackedWarning says so.
    `positions="archive"` keeps the archive's order, as get_channel_data
    returns it. Where a (channel, segment) has fewer curves than the grid has
    positions (a measurement that stopped early), the curves go where the
    names place them, or else in archive order from the first position on,
    and the positions without one are NaN (describe's SegmentInfo.recorded
    counts those with one).

    `threads` is how many threads each read uses (1 to 1024). Segment
    numbers and thread counts may be any integer-like (NumPy's integers,
    anything with __index__) but bool. None, the
    default, decides at each read, where it runs: in a task of Dask's
    threaded scheduler as many threads as its pool has (at most the CPUs),
    so that tasks left running once the others are done still have every
    core; in another Dask task (on a distributed worker, or in a worker
    process of its multiprocessing scheduler) 1 thread, since Dask already
    runs a task on each of its cores; anywhere else every CPU this process
    may use, os.process_cpu_count(). A read on threads of a pool of
    your own is not recognised: give threads= there. Every thread count gives
    the same values.

    `path` is a local path, a URL with a protocol ("s3://bucket/map.morv",
    "https://...", "memory://...": any protocol fsspec knows, which needs the
    fsspec extra and the protocol's own package), whose `storage_options`
    (a dict) go to fsspec, or an open binary file object (read, seek,
    tell). Of a URL or file object, opening fetches the object's size and
    ETag, its tail, head and central directory; a read fetches the byte
    ranges of the entries it reads, joined where they lie close together,
    concurrently. A dataset of a URL pickles as its URL and storage options,
    so Dask workers open it themselves; one of a file object or of
    memory:// stays in its process, and pickling it raises a TypeError.
    Transport failures (a missing object, HTTP errors, short reads, an
    object changed since it was opened) are MapFileErrors naming the URL.

    The same as xarray.open_dataset(path, engine="morv", ...), except that
    there chunks="auto" leaves the chunk sizes to Dask. Needs the extra:
    pip install "morv_data_reader[xarray]" (ImportError without it).
    A file the reader refuses raises its message as an OSError of that file
    (see describe), when opening or when the values are read; so do curves
    with samples that do not fit the grid, and a file changed on disk since
    it was opened, once the file cache has closed and reopened it, and a
    header without a usable grid. Where the companion can tell more, such an
    error carries hints as notes (the entry, segment, channel and grid
    position of a curve that fails, say). An argument of the wrong type
    raises a TypeError naming it; one naming a channel or unit the file
    lacks (with the nearest names as a note), or a segment outside 0-255, a
    ValueError naming the file, the argument and what the file has."""
    try:
        import xarray
    except ModuleNotFoundError as error:
        if error.name != "xarray":
            raise
        raise ImportError(f"morv_tools.open_dataset needs xarray: {XARRAY_EXTRA}") from error

    from morv_tools.xarray_backend import MorvBackendEntrypoint

    if chunks == "auto" or (isinstance(chunks, Mapping) and not chunks):
        chunks = {"segment": 1}
    return xarray.open_dataset(
        path,
        engine=MorvBackendEntrypoint,
        chunks=chunks,
        channels=channels,
        units=units,
        segments=segments,
        positions=positions,
        threads=threads,
        storage_options=storage_options,
    )
