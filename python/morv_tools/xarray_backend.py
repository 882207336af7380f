"""The "morv" engine of xarray: a map file as a Dataset with one variable per
channel, dims ("segment", "i", "j", "sample"), read lazily.

Opening reads the header and the central directory (describe_index on the
file's MapIndex), which give every shape; of the data entries, it inflates
only those that show true the recorded sizes that the curves' length rests
on. A variable's values are read when first needed: an indexing reads the
curves it selects and no others, however few samples it asks for (so every
entry it covers is verified), through MapIndex.read_into, straight into the
array it returns, each curve followed by NaN up to the longest curve of the
header's channels over the chosen segments. A curve sits at the grid
position its entry name gives where the names of its (segment, channel)
place the curves in another order than the archive's (a re-packed file),
unless positions="archive"; otherwise the k-th curve of the archive is
position k, and positions past the last curve (a map whose measurement
stopped early) are NaN. The entry that fails a read is named in its error,
with its segment, channel and grid position, in a note.

Open files are held in xarray's file cache (CachingFileManager), so that any
number of datasets, open_mfdataset's included, keep at most
xarray.get_options()["file_cache_maxsize"] maps open at once; a map reopened
after the cache closed it must be the file that was described (MapFile).
Reads of one file share its index and may run at the same time, on any
threads.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, BinaryIO, ClassVar, Literal, SupportsIndex

import numpy as np
import numpy.typing as npt
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint, CachingFileManager
from xarray.core import indexing

from morv_tools._description import CurveLayout, Layouts, MapInfo, describe_index, repacked_text
from morv_tools._exceptions import (
    MissingSegmentWarning,
    RenamedChannelWarning,
    RepackedWarning,
    map_file_error,
)
from morv_tools._hints import curve_hint, did_you_mean
from morv_tools._open_dataset import Arguments
from morv_tools._sources import CHANGED, MapSource, OpenedMap, is_url, source_of
from morv_tools._threads import default_threads

DIMS = ("segment", "i", "j", "sample")
SEGMENTS = range(256)  # the segment numbers a data entry name can carry
# A channel named like a dimension is read as the variable NAME + RENAMED.
RENAMED = "_channel"
GRID_KEYS = "quantitative-imaging-map.position-pattern.grid"

# One element of an outer indexer as xarray hands it to a backend.
_AxisKey = int | slice | npt.NDArray[np.integer[Any]]


class OpenMap:
    """A map's index as xarray's file cache holds it.

    close() lets go of the index, which closes with its last reference: a
    read still running on another thread when the cache lets the file go
    keeps it until it ends, so a read is never cut off by another file's
    opening, and a MapFile that kept this object finds None and asks the
    cache again."""

    def __init__(self, source: MapSource) -> None:
        self.opened: OpenedMap | None = source.open()

    def close(self) -> None:
        self.opened = None


class MapFile:
    """The index of one map, shared by the variables of its dataset.

    Opened once in the process that opens the dataset (describing the file
    through it) and kept in xarray's file cache, which closes the least
    recently used files beyond its size and reopens them at their next read.
    The shapes of the dataset are those of the file as it was described, so
    the index's fingerprint (the file's size, where its central directory
    lies and the CRC-32 of its bytes) is kept from then, and a read through
    an index with another, a file changed or replaced since, is refused.
    A map fetched from a URL has the object's ETag in its fingerprint too,
    and each read first checks the object's size and ETag.
    Pickling keeps the source (a path, or a URL and its storage options) and
    the fingerprint, so a dataset sent to Dask workers opens the map there
    and refuses it there too if it changed; a map read from a file object or
    from memory:// refuses to be pickled (_sources).
    The index changes nothing once open, so reads need no lock."""

    def __init__(self, source: MapSource, fingerprint: tuple[object, ...] | None = None) -> None:
        self.source = source
        self.path = source.shown  # what messages and the "source" attribute name
        self.fingerprint = fingerprint  # None until described
        self._manager: CachingFileManager[OpenMap] = CachingFileManager(OpenMap, source)
        # What the cache last gave, its fingerprint checked: a read takes the
        # index from it while the cache holds it (while its index is not
        # None) without going through the cache's lock and lookup. Such reads
        # leave the file where it is in the cache's order of use.
        self._opened: OpenMap | None = None

    def describe(self) -> tuple[MapInfo, Layouts]:
        with self.source.naming():
            index = self._index(described=False).index
            return describe_index(index, self.source.location)

    def _index(self, described: bool = True) -> OpenedMap:
        """The open index; one the cache (re)opens must have the fingerprint
        of the map as described (`described`), or else is described now."""
        held = self._opened
        opened = None if held is None else held.opened
        while opened is None:
            held = self._manager.acquire()
            opened = held.opened
            if opened is None:
                continue  # let go of by the cache meanwhile
            if not described:
                self.fingerprint = opened.fingerprint
            elif opened.fingerprint != self.fingerprint:
                raise map_file_error(None, CHANGED, self.path)
            self._opened = held
        return opened

    def read(
        self,
        channel: str,
        segment: int,
        unit: str,
        curves: list[int],
        out: npt.NDArray[np.float64],
        threads: int,
        position: Callable[[int], tuple[int, int]],
    ) -> None:
        """Reads the entries `curves` of (segment, channel) into `out`;
        where one fails, its error names the grid position (i, j) that
        `position` gives for its index into `curves`."""
        with self.source.naming():
            # The index stays open while this read holds it, even should the
            # cache let it go meanwhile (OpenMap.close), so it needs no pin.
            opened = self._index()
            try:
                opened.read(channel, segment, unit, curves, out, threads)
            except OSError as error:
                hint = curve_hint(error, channel, segment, curves, position, opened.index.entry_name)
                if hint is not None:
                    error.add_note(hint)
                raise

    def close(self) -> None:
        self._manager.close()

    def __getstate__(self) -> tuple[MapSource, tuple[object, ...] | None]:
        return self.source, self.fingerprint

    def __setstate__(self, state: tuple[MapSource, tuple[object, ...] | None]) -> None:
        self.__init__(*state)  # type: ignore[misc]


class SegmentCurves:
    """Which entry holds the curve of each grid position, for one channel in
    one segment: archive-order indices for read_into, -1 where none does.
    Where the names place the curves, their positions are kept sorted, so
    that what this holds grows with the curves, not with the grid."""

    def __init__(self, layout: CurveLayout | None, positions: int, by_names: bool) -> None:
        self.entries = 0 if layout is None else layout.entries
        self.samples = 0 if layout is None else layout.samples
        self.positions = positions
        placement = None if layout is None or not by_names else layout.placement
        # The positions the names give, ascending, and the entry at each.
        self.placed: tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]] | None = None
        if placement:
            by_position = np.argsort(placement).astype(np.intp)
            self.placed = (np.asarray(placement, dtype=np.intp)[by_position], by_position)

    def overfull(self) -> bool:
        """Whether it has curves with samples beyond the positions of the
        grid, which get_channel_data cannot shape into it either."""
        return self.samples > 0 and self.entries > self.positions

    def entries_at(self, positions: npt.NDArray[np.intp]) -> npt.NDArray[np.intp]:
        """The entry at each of `positions` (flat grid indices)."""
        if self.placed is not None:
            placed, entries = self.placed
            found = np.minimum(np.searchsorted(placed, positions), placed.size - 1)
            return np.where(placed[found] == positions, entries[found], -1)
        if self.entries < self.positions:
            return np.where(positions < self.entries, positions, -1)
        return positions


class ChannelArray(BackendArray):
    """One channel in one unit over the chosen segments, as a lazily indexed
    backend array of shape (segments, ilength, jlength, samples)."""

    def __init__(
        self,
        file: MapFile,
        channel: str,
        unit: str,
        segments: Sequence[int],
        curves: Sequence[SegmentCurves],
        grid: tuple[int, int],
        samples: int,
        threads: int | None,
    ) -> None:
        self.file = file
        self.channel = channel
        self.unit = unit
        self.segments = tuple(segments)
        self.curves = tuple(curves)  # per segment
        self.threads = threads  # None: default_threads() at each read
        self.shape = (len(self.segments), *grid, samples)
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> npt.NDArray[np.float64]:
        # Integers and forward slices are read as they are given (xarray's
        # adapter would hand them on unchanged); arrays of indices and
        # backward slices go through it, which sorts them for the read and
        # puts the result in the order asked for.
        if isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)) and all(map(_forward, key.tuple)):
            return self._outer_read(key.tuple)
        result: npt.NDArray[np.float64] = indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._outer_read
        )
        return result

    def _outer_read(self, key: tuple[_AxisKey, ...]) -> npt.NDArray[np.float64]:
        segment_key, i_key, j_key, sample_key = key
        segments, ilength, jlength, length = self.shape
        # Samples 0 to n - 1 are what read_into writes, so such a selection
        # is read where it is returned; any other is read up to the last
        # sample it needs and taken from there.
        picks: npt.NDArray[np.intp] | None = None
        if isinstance(sample_key, slice) and sample_key.indices(length)[::2] == (0, 1):
            width = len(range(*sample_key.indices(length)))
        else:
            picks = np.atleast_1d(np.arange(length)[sample_key])
            width = picks.size
        if isinstance(segment_key, _INTEGERS) and isinstance(i_key, _INTEGERS) and isinstance(j_key, _INTEGERS):
            # One curve, as a plot of one grid position asks for: no index
            # arrays, and one thread, whatever may be taken.
            curve: npt.NDArray[np.float64] = np.empty(width)
            flat = np.array([range(ilength)[i_key] * jlength + range(jlength)[j_key]], dtype=np.intp)
            self._read_segment(range(segments)[segment_key], flat, curve.reshape(1, width), picks, 1)
            return curve.reshape(() if isinstance(sample_key, _INTEGERS) else (width,))
        chosen, i_index, j_index = (
            _selected(size, part) for size, part in ((segments, segment_key), (ilength, i_key), (jlength, j_key))
        )
        flat = (i_index[:, np.newaxis] * jlength + j_index).ravel()
        out: npt.NDArray[np.float64] = np.empty((chosen.size, i_index.size, j_index.size, width))
        threads = self.threads or default_threads()
        for block, position in zip(out, chosen.tolist(), strict=True):
            self._read_segment(position, flat, block.reshape(flat.size, width), picks, threads)
        # The indices given as integers leave their dimensions out.
        return out.reshape(
            tuple(size for size, part in zip(out.shape, key, strict=True) if not isinstance(part, _INTEGERS))
        )

    def _read_segment(
        self,
        position: int,
        flat: npt.NDArray[np.intp],
        rows: npt.NDArray[np.float64],
        picks: npt.NDArray[np.intp] | None,
        threads: int,
    ) -> None:
        """Reads the curves at grid positions `flat` of the segment at
        `position` into `rows`, the samples `picks` of each (None: from the
        first sample on)."""
        curves = self.curves[position]
        if curves.overfull():
            raise map_file_error(
                None,
                f"segment {self.segments[position]} has {curves.entries} curves of channel {self.channel!r}, "
                f"more than the {curves.positions} positions of its grid",
                self.file.path,
            )
        # Whatever the width asked for, every entry at the positions asked
        # for is read, and so verified: a read of no samples fails where
        # get_channel_data does.
        if curves.entries == 0 or flat.size == 0:
            rows[...] = np.nan
            return
        entries = curves.entries_at(flat).tolist()

        def grid_position(curve: int) -> tuple[int, int]:
            i, j = divmod(int(flat[curve]), self.shape[2])
            return i, j

        if picks is None:
            self.file.read(self.channel, self.segments[position], self.unit, entries, rows, threads, grid_position)
            return
        read: npt.NDArray[np.float64] = np.empty((len(entries), int(picks.max()) + 1 if picks.size else 0))
        self.file.read(self.channel, self.segments[position], self.unit, entries, read, threads, grid_position)
        rows[...] = read[:, picks]


_INTEGERS = (int, np.integer)


def _forward(part: _AxisKey) -> bool:
    """Whether an element of a key is an integer or a slice that steps forwards."""
    return isinstance(part, _INTEGERS) or (isinstance(part, slice) and (part.step is None or part.step > 0))


def _selected(size: int, part: _AxisKey) -> npt.NDArray[np.intp]:
    """The indices that `part` selects of an axis of `size`, as a 1-D array."""
    selected: npt.NDArray[np.intp] = np.arange(size, dtype=np.intp)[part].reshape(-1)
    return selected


class MorvBackendEntrypoint(BackendEntrypoint):
    """xarray.open_dataset(location, engine="morv", channels=None, units=None,
    segments=None, positions="names", threads=None, storage_options=None):
    see morv_tools.open_dataset.
    drop_variables names channels to leave out, by their own names or by
    their variables' (a renamed channel's <name>_channel); other names are
    passed over, as by xarray's other engines."""

    description = "Morv data files (map measurements) through morv_data_reader"
    open_dataset_parameters: ClassVar[tuple[str, ...] | None] = (
        "filename_or_obj",
        "drop_variables",
        "channels",
        "units",
        "segments",
        "positions",
        "threads",
        "storage_options",
    )

    def open_dataset(  # type: ignore[override]
        self,
        filename_or_obj: str | os.PathLike[str] | BinaryIO,
        *,
        drop_variables: str | Iterable[str] | None = None,
        channels: str | Iterable[str] | None = None,
        units: Mapping[str, str] | None = None,
        segments: SupportsIndex | Iterable[SupportsIndex] | None = None,
        positions: Literal["names", "archive"] = "names",
        threads: SupportsIndex | None = None,
        storage_options: Mapping[str, Any] | None = None,
    ) -> xr.Dataset:
        return map_dataset(
            filename_or_obj, channels, units, segments, drop_variables, positions, threads, storage_options
        )

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if is_url(filename_or_obj):
            return str(filename_or_obj).partition("?")[0].endswith(".morv")
        return isinstance(filename_or_obj, (str, os.PathLike)) and os.fspath(filename_or_obj).endswith(".morv")


def map_dataset(
    location: str | os.PathLike[str] | BinaryIO,
    channels: str | Iterable[str] | None = None,
    units: Mapping[str, str] | None = None,
    segments: SupportsIndex | Iterable[SupportsIndex] | None = None,
    drop_variables: str | Iterable[str] | None = None,
    positions: Literal["names", "archive"] = "names",
    threads: SupportsIndex | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> xr.Dataset:
    """The dataset of the map at `location`, none of its data read yet
    (arguments as morv_tools.open_dataset takes them)."""
    arguments = Arguments.checked(channels, units, segments, drop_variables, positions, threads)
    file = MapFile(source_of(location, storage_options))
    try:
        return _dataset(file, arguments)
    except BaseException:
        file.close()
        raise


def _dataset(file: MapFile, arguments: Arguments) -> xr.Dataset:
    info, layouts = file.describe()
    if info.grid is None:
        raise map_file_error(None, f"the header gives no usable grid: {_grid_fault(info.header)}", file.path)
    grid = (info.grid.ilength, info.grid.jlength)
    numbers = _segment_numbers(arguments.segments, info)
    variable_of = _variable_names(info)
    dropped = _dropped(arguments.drop_variables, variable_of)
    names = [name for name in _channel_names(arguments.channels, info, variable_of) if name not in dropped]
    unit_of = _units(arguments.units, names, info, variable_of)
    samples = _longest_curve(info, layouts, numbers)
    # The arguments hold: what they open is worth a word.
    if arguments.segments is not None:
        _warn_if_missing(info, numbers)
    if arguments.by_names:
        _warn_if_repacked(info, layouts, numbers, names)
    _warn_if_renamed(info, names, variable_of)

    shape = dict(zip(DIMS, (len(numbers), *grid, samples), strict=True))
    # One chunk per segment; xarray takes these for chunks={}.
    preferred_chunks = {dim: 1 if dim == "segment" else size for dim, size in shape.items() if size}
    variables = {}
    for name in names:
        channel = info.channel(name)
        unit = unit_of[name]
        curves = [SegmentCurves(layouts.get((number, name)), info.curves, arguments.by_names) for number in numbers]
        array = ChannelArray(file, name, unit, numbers, curves, grid, samples, arguments.threads)
        attributes = {
            # As the CF conventions name them, which plots label with.
            "units": channel.symbols.get(unit, unit),
            "long_name": name,
            "unit": unit,
            "base_unit": channel.base_unit,
            "data_type": channel.data_type,
        }
        variables[variable_of[name]] = xr.Variable(
            DIMS,
            indexing.LazilyIndexedArray(array),
            {key: value for key, value in attributes.items() if value is not None},
            {"preferred_chunks": preferred_chunks},
        )
    coordinates = {
        "segment": np.array(numbers, dtype=np.int64),
        "i": np.arange(grid[0]),
        "j": np.arange(grid[1]),
    }
    dataset = xr.Dataset(variables, coordinates, {**info.header, "source": file.path})
    # xarray would otherwise give the location as it was given, a URL's
    # password included.
    dataset.encoding["source"] = file.path
    dataset.set_close(file.close)
    return dataset


def _grid_fault(header: Mapping[str, str]) -> str:
    """What the header gives for the grid's two counts, which the reader
    could not take for a grid."""

    def given(count: str) -> str:
        key = f"{GRID_KEYS}.{count}"
        if key in header:
            return repr(header[key])
        return "a group of keys" if any(name.startswith(f"{key}.") for name in header) else "missing"

    return (
        f"{GRID_KEYS}.ilength is {given('ilength')}, .jlength is {given('jlength')}; "
        "each must be a whole number (0 or more)"
    )


def _longest_curve(info: MapInfo, layouts: Layouts, numbers: Sequence[int]) -> int:
    """The samples of the longest curve of the header's channels over the
    segments `numbers`, as far as the sizes shown to be true tell (entries
    of channels the header does not list, which no variable reads, and
    damaged sizes widen nothing)."""
    chosen = set(numbers)
    catalogue = {channel.name for channel in info.channels}
    return max(
        (layout.samples for (number, name), layout in layouts.items() if number in chosen and name in catalogue),
        default=0,
    )


def _warn(message: str, category: type[Warning]) -> None:
    # The warning points at the first caller outside both packages.
    warnings.warn(message, category, skip_file_prefixes=_OUR_AND_XARRAYS)


def _warn_if_repacked(info: MapInfo, layouts: Layouts, numbers: Sequence[int], names: Sequence[str]) -> None:
    """Warns of the opened variables whose curves the names place."""
    placed = repacked_text(
        (number, [name for name in names if _placed(layouts.get((number, name)))]) for number in numbers
    )
    if placed:
        _warn(
            f"{info.path}: entry names and archive order differ (a re-packed file); curves placed by the names "
            f"for {placed} (positions='archive' keeps the archive's order)",
            RepackedWarning,
        )


def _placed(layout: CurveLayout | None) -> bool:
    return layout is not None and layout.placement is not None


_OUR_AND_XARRAYS = (os.path.dirname(__file__), os.path.dirname(xr.__file__))


def _variable_names(info: MapInfo) -> dict[str, str]:
    """Each channel's variable: its name, or for a name that a dimension has
    (so that xarray would take the variable for that dimension's coordinate)
    the name followed by "_channel", as often as it takes to name no other
    channel."""
    names = {channel.name for channel in info.channels}
    variable_of: dict[str, str] = {}
    for channel in info.channels:
        variable = channel.name
        if variable in DIMS:
            variable += RENAMED
            while variable in names or variable in variable_of.values():
                variable += RENAMED
        variable_of[channel.name] = variable
    return variable_of


def _warn_if_renamed(info: MapInfo, names: Sequence[str], variable_of: Mapping[str, str]) -> None:
    renamed = [f"{name!r} as {variable_of[name]!r}" for name in names if variable_of[name] != name]
    if renamed:
        _warn(
            f"{info.path}: channels named like a dimension of the dataset are read as other variables: "
            f"{', '.join(renamed)} (long_name keeps the channel's name; channels=, units= and drop_variables= "
            "take it too)",
            RenamedChannelWarning,
        )


def _dropped(drop_variables: Sequence[str], variable_of: Mapping[str, str]) -> set[str]:
    """The channels `drop_variables` names, by the channel's name or by its
    variable's; names of neither are passed over, as xarray's engines do."""
    channel_of = {variable: name for name, variable in variable_of.items()}
    dropped = set()
    for name in drop_variables:
        if name in variable_of:
            dropped.add(name)
        elif name in channel_of:
            dropped.add(channel_of[name])
    return dropped


def _unknown_channels(
    argument: str, unknown: Sequence[str], info: MapInfo, variable_of: Mapping[str, str]
) -> ValueError:
    """A ValueError of `argument` naming the `unknown` channels and the
    file's, with a hint on each: the channel whose variable it names, or the
    nearest names."""
    available = [channel.name for channel in info.channels]
    have = ", ".join(available) if available else "none"
    error = ValueError(f"{info.path}: {argument}: no channel {', '.join(map(repr, unknown))}; the file has {have}")
    channel_of = {variable: name for name, variable in variable_of.items() if variable != name}
    for name in unknown:
        if name in channel_of:
            hint: str | None = f"the variable of channel {channel_of[name]!r}; {argument}= takes the channel's name"
        else:
            hint = did_you_mean(name, available)
        if hint is not None:
            error.add_note(f"{name!r}: {hint}")
    return error


def _channel_names(channels: Sequence[str] | None, info: MapInfo, variable_of: Mapping[str, str]) -> list[str]:
    available = [channel.name for channel in info.channels]
    if channels is None:
        return available
    unknown = [name for name in channels if name not in available]
    if unknown:
        raise _unknown_channels("channels", unknown, info, variable_of)
    if len(set(channels)) != len(channels):
        raise ValueError(f"{info.path}: channels: a channel named more than once: {list(channels)}")
    return list(channels)


def _units(
    units: Mapping[str, str], names: Sequence[str], info: MapInfo, variable_of: Mapping[str, str]
) -> dict[str, str]:
    unknown = [name for name in units if name not in variable_of]
    if unknown:
        raise _unknown_channels("units", unknown, info, variable_of)
    stray = [name for name in units if name not in names]
    if stray:
        raise ValueError(f"{info.path}: units: given for channels that are not opened: {', '.join(map(repr, stray))}")
    chosen = {}
    for name in names:
        channel = info.channel(name)
        unit = units.get(name, channel.base_unit)
        if unit is None:
            raise ValueError(f"{info.path}: units: channel {name!r} has no base unit; name its unit in units=")
        if unit != channel.base_unit and unit not in channel.units:
            known = [u for u in (channel.base_unit, *channel.units) if u is not None]
            error = ValueError(f"{info.path}: units: channel {name!r} has no unit {unit!r}; it has {', '.join(known)}")
            hint = _symbol_hint(unit, name, channel.symbols) or did_you_mean(unit, known)
            if hint is not None:
                error.add_note(hint)
            raise error
        chosen[name] = unit
    return chosen


def _symbol_hint(symbol: str, channel: str, symbols: Mapping[str, str]) -> str | None:
    """Where `symbol` is the symbol of units of `channel`, a hint that names them."""
    units = [unit for unit, of_unit in symbols.items() if of_unit == symbol]
    if not units:
        return None
    names = " and ".join(map(repr, units))
    return (
        f"{symbol!r} is the symbol of the unit{'s' if len(units) > 1 else ''} {names}; units= takes unit names: "
        f"units={{{channel!r}: {units[0]!r}}}"
    )


def _segment_numbers(segments: Sequence[int] | None, info: MapInfo) -> list[int]:
    present = [segment.number for segment in info.segments]
    if segments is None:
        return present
    for number in segments:
        if number not in SEGMENTS:
            has = _listed(present)
            raise ValueError(f"{info.path}: segments: segment {number} is outside 0-255; the file has {has}")
    if len(set(segments)) != len(segments):
        raise ValueError(f"{info.path}: segments: a segment named more than once: {list(segments)}")
    return list(segments)


def _warn_if_missing(info: MapInfo, numbers: Sequence[int]) -> None:
    """Warns of the segments of `numbers`, which were asked for, that the
    file does not have (get_channel_data gives no curves for them)."""
    present = [segment.number for segment in info.segments]
    missing = [number for number in numbers if number not in present]
    if missing:
        _warn(
            f"{info.path}: segments: the file has no {_listed(missing)} (it has {_listed(present)}); "
            f"{'their' if len(missing) > 1 else 'its'} curves are all NaN",
            MissingSegmentWarning,
        )


def _listed(numbers: Sequence[int]) -> str:
    if not numbers:
        return "no segments"
    return f"segment{'s' if len(numbers) > 1 else ''} {', '.join(map(str, numbers))}"
