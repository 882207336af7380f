"""The "morv" engine of xarray: a map file as a Dataset with one variable per
channel, dims ("segment", "i", "j", "sample"), read lazily.

Opening reads only the header and the central directory (`describe`), which
give every shape. A variable's values are read when first needed, one
`get_channel_data` call per (channel, segment) that an indexing touches, and
copied once into the array that indexing asks for, NaN after the end of each
segment's curves up to the longest curve of the chosen segments. Where the
entry names place the curves in another order than the archive's (a re-packed
file), the rows are put where the names say, unless positions="archive".

Open files are held in xarray's file cache (CachingFileManager), so that any
number of datasets, open_mfdataset's included, keep at most
xarray.get_options()["file_cache_maxsize"] maps open at once.
"""

from __future__ import annotations

import functools
import itertools
import os
import threading
import warnings
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, ClassVar, Literal

import numpy as np
import numpy.typing as npt
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint, CachingFileManager
from xarray.core import indexing

from morv_data_reader import MorvDataFIle
from morv_tools._description import MapInfo, describe_with_placements, repacked_text
from morv_tools._exceptions import RepackedWarning, naming

DIMS = ("segment", "i", "j", "sample")
SEGMENTS = range(256)  # the segment numbers a data entry name can carry
POSITIONS = ("names", "archive")  # what places the curves on the grid
# Results this large have their pages faulted in ahead (see _outer_read).
_LARGE_BYTES = 16 << 20
_PAGE_BYTES = 4096

# One element of an outer indexer as xarray hands it to a backend.
_AxisKey = int | slice | npt.NDArray[np.integer[Any]]


class OpenMap:
    """A MorvDataFIle as xarray's file cache holds it.

    close() leaves the reader to its last reference: the cache's, and that of
    a read still running on another thread when the cache lets it go, so a
    read is never cut off by another file's opening."""

    def __init__(self, path: str) -> None:
        self.data = MorvDataFIle(path)

    def close(self) -> None:
        pass


class MapFile:
    """The reader of one map file, shared by the variables of its dataset.

    Opened at the first read in each process and kept in xarray's file cache,
    which closes the least recently used files beyond its size. Pickling keeps
    only the path, so a dataset sent to Dask workers opens the file there.
    Reads take turns, because the reader lends its file to one channel read
    at a time."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._manager: CachingFileManager[OpenMap] = CachingFileManager(OpenMap, path)

    def read(self, channel: str, segment: int, unit: str) -> npt.NDArray[np.float64]:
        with self._lock, naming(self.path), self._manager.acquire_context() as reader:
            return reader.data.get_channel_data(channel, segment, unit)

    def close(self) -> None:
        self._manager.close()

    def __getstate__(self) -> str:
        return self.path

    def __setstate__(self, path: str) -> None:
        self.__init__(path)  # type: ignore[misc]


class ChannelArray(BackendArray):
    """One channel in one unit over the chosen segments, as a lazily indexed
    backend array of shape (segments, ilength, jlength, samples)."""

    def __init__(
        self,
        file: MapFile,
        channel: str,
        unit: str,
        segments: Sequence[int],
        recorded: Sequence[bool],
        placements: Sequence[npt.NDArray[np.intp] | None],
        grid: tuple[int, int],
        samples: int,
    ) -> None:
        self.file = file
        self.channel = channel
        self.unit = unit
        self.segments = tuple(segments)
        self.recorded = tuple(recorded)  # whether the file has entries of the channel in each segment
        # Per segment, the grid position of each curve in archive order where
        # the curves go elsewhere than the archive's order puts them.
        self.placements = tuple(placements)
        self.shape = (len(self.segments), *grid, samples)
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> npt.NDArray[np.float64]:
        result: npt.NDArray[np.float64] = indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._outer_read
        )
        return result

    def _outer_read(self, key: tuple[_AxisKey, ...]) -> npt.NDArray[np.float64]:
        segment_key, *curve_key = key
        positions = np.arange(len(self.segments))[segment_key]
        chosen = np.atleast_1d(positions)
        # Holds the last segment read, for the shortcut to hand on.
        curves_of = functools.lru_cache(maxsize=1)(self._curves)
        if len(chosen) == 1 and all(isinstance(k, slice) and k == slice(None) for k in curve_key):
            curves = curves_of(chosen[0])
            if curves is not None and curves.shape[-1] == self.shape[-1]:
                # One whole segment holding the longest curve: the reader's
                # array is the answer as it is.
                return curves if positions.ndim == 0 else curves[np.newaxis]
        selected = [np.arange(size)[k].shape for size, k in zip(self.shape[1:], curve_key, strict=True)]
        out: npt.NDArray[np.float64] = np.empty((len(chosen), *itertools.chain(*selected)))
        # Fresh memory costs a page fault (and the kernel's zeroing) per page
        # at its first write. A large array takes those on another thread
        # while the first segment is inflated: NumPy writes without the
        # interpreter lock, which the reader holds throughout.
        prefault = threading.Thread(target=_touch_pages, args=(out,)) if out.nbytes >= _LARGE_BYTES else None
        if prefault is not None:
            prefault.start()
        for index, position in enumerate(chosen):
            curves = curves_of(position)
            if prefault is not None:
                prefault.join()
                prefault = None
            _fill_padded(out[index, ...], curves, curve_key, self.shape[-1])
        return out if positions.ndim else out[0]

    def _curves(self, position: int) -> npt.NDArray[np.float64] | None:
        """The reader's array of the segment at `position`; None where the
        file has no entries of this channel in that segment."""
        if not self.recorded[position]:
            return None
        curves = self.file.read(self.channel, self.segments[position], self.unit)
        placement = self.placements[position]
        if placement is None or curves.shape[-1] == 0:
            return curves
        # The reader returned a curve for every position (it refuses any
        # other count), so the rows are a permutation of the grid's.
        placed = np.empty_like(curves)
        samples = curves.shape[-1]
        placed.reshape(-1, samples)[placement] = curves.reshape(-1, samples)
        return placed


def _fill_padded(
    part: npt.NDArray[np.float64], curves: npt.NDArray[np.float64] | None, key: Sequence[_AxisKey], length: int
) -> None:
    """Writes into `part` what `key` (i, j, sample) selects from `curves` read
    as if NaN-padded to `length` samples (all NaN for None)."""
    if curves is None:
        part[...] = np.nan
        return
    i_key, j_key, sample_key = key
    if isinstance(i_key, np.ndarray) and isinstance(j_key, np.ndarray):
        grid: npt.NDArray[np.float64] = curves[np.ix_(i_key, j_key)]
    else:
        grid = curves[i_key, j_key]  # at most one index array: numpy indexes it along its own axis
    recorded = grid.shape[-1]
    if isinstance(sample_key, slice):
        start, stop, step = sample_key.indices(length)
        if step > 0:
            stop = min(stop, recorded)
            present = len(range(start, stop, step))
            part[..., :present] = grid[..., start:stop:step]
            part[..., present:] = np.nan
            return
    index = np.atleast_1d(np.arange(length)[sample_key])
    in_curve = index < recorded
    padded = np.full((*grid.shape[:-1], index.size), np.nan)
    padded[..., in_curve] = grid[..., index[in_curve]]
    part[...] = padded.reshape(part.shape)


def _touch_pages(array: npt.NDArray[np.float64]) -> None:
    """Writes one value into every page of `array` (which its filling then overwrites)."""
    array.reshape(-1)[:: _PAGE_BYTES // array.itemsize] = 0.0


class MorvBackendEntrypoint(BackendEntrypoint):
    """xarray.open_dataset(path, engine="morv", channels=None, units=None,
    segments=None, positions="names"): see morv_tools.open_dataset."""

    description = "Morv data files (map measurements) through morv_data_reader"
    open_dataset_parameters: ClassVar[tuple[str, ...] | None] = (
        "filename_or_obj",
        "drop_variables",
        "channels",
        "units",
        "segments",
        "positions",
    )

    def open_dataset(  # type: ignore[override]
        self,
        filename_or_obj: str | os.PathLike[str],
        *,
        drop_variables: str | Iterable[str] | None = None,
        channels: str | Iterable[str] | None = None,
        units: Mapping[str, str] | None = None,
        segments: int | Iterable[int] | None = None,
        positions: Literal["names", "archive"] = "names",
    ) -> xr.Dataset:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError(f"the morv engine opens a path, not {type(filename_or_obj).__name__}")
        return map_dataset(filename_or_obj, channels, units, segments, drop_variables, positions)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        return isinstance(filename_or_obj, (str, os.PathLike)) and os.fspath(filename_or_obj).endswith(".morv")


def map_dataset(
    path: str | os.PathLike[str],
    channels: str | Iterable[str] | None = None,
    units: Mapping[str, str] | None = None,
    segments: int | Iterable[int] | None = None,
    drop_variables: str | Iterable[str] | None = None,
    positions: Literal["names", "archive"] = "names",
) -> xr.Dataset:
    """The dataset of the map file at `path`, none of its data read yet
    (arguments as morv_tools.open_dataset takes them)."""
    if positions not in POSITIONS:
        raise ValueError(f"positions is 'names' or 'archive', not {positions!r}")
    info, placements = describe_with_placements(path)
    if info.grid is None:
        raise ValueError(f"{os.fspath(path)}: the header gives no grid (ilength and jlength)")
    grid = (info.grid.ilength, info.grid.jlength)
    numbers = _segment_numbers(segments, info)
    names = [name for name in _channel_names(channels, info) if name not in _names(drop_variables)]
    unit_of = _units(units or {}, names, info)
    in_file = {segment.number: segment for segment in info.segments}
    samples = max((in_file[number].max_samples for number in numbers if number in in_file), default=0)
    if positions == "archive":
        placements = {}
    _warn_if_repacked(info, placements, numbers, names)

    file = MapFile(os.fspath(path))
    shape = dict(zip(DIMS, (len(numbers), *grid, samples), strict=True))
    # One chunk per segment; xarray takes these for chunks={}.
    preferred_chunks = {dim: 1 if dim == "segment" else size for dim, size in shape.items() if size}
    variables = {}
    for name in names:
        channel = info.channel(name)
        unit = unit_of[name]
        recorded = [number in in_file and name in in_file[number].channels for number in numbers]
        placed = [_placement(placements.get((number, name))) for number in numbers]
        array = ChannelArray(file, name, unit, numbers, recorded, placed, grid, samples)
        attributes = {
            # As the CF conventions name them, which plots label with.
            "units": channel.symbols.get(unit, unit),
            "long_name": name,
            "unit": unit,
            "base_unit": channel.base_unit,
            "data_type": channel.data_type,
        }
        variables[name] = xr.Variable(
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
    dataset = xr.Dataset(variables, coordinates, {**info.header, "source": os.fspath(path)})
    dataset.set_close(file.close)
    return dataset


def _placement(positions: list[int] | None) -> npt.NDArray[np.intp] | None:
    return None if positions is None else np.array(positions, dtype=np.intp)


def _warn_if_repacked(
    info: MapInfo, placements: Mapping[tuple[int, str], object], numbers: Sequence[int], names: Sequence[str]
) -> None:
    """Warns of the opened variables whose curves the names place."""
    placed = repacked_text((number, [name for name in names if (number, name) in placements]) for number in numbers)
    if placed:
        warnings.warn(
            f"{info.path}: entry names and archive order differ (a re-packed file); curves placed by the names "
            f"for {placed} (positions='archive' keeps the archive's order)",
            RepackedWarning,
            skip_file_prefixes=_OUR_AND_XARRAYS,
        )


# The warning points at the first caller outside both packages.
_OUR_AND_XARRAYS = (os.path.dirname(__file__), os.path.dirname(xr.__file__))


def _names(names: str | Iterable[str] | None) -> list[str]:
    if names is None:
        return []
    return [names] if isinstance(names, str) else list(names)


def _channel_names(channels: str | Iterable[str] | None, info: MapInfo) -> list[str]:
    available = [channel.name for channel in info.channels]
    if channels is None:
        return available
    names = _names(channels)
    unknown = [name for name in names if name not in available]
    if unknown:
        raise ValueError(f"{info.path}: no channel {', '.join(map(repr, unknown))}; it has {', '.join(available)}")
    if len(set(names)) != len(names):
        raise ValueError(f"{info.path}: channels named more than once: {names}")
    return names


def _units(units: Mapping[str, str], names: Sequence[str], info: MapInfo) -> dict[str, str]:
    stray = [name for name in units if name not in names]
    if stray:
        raise ValueError(f"{info.path}: units given for channels that are not opened: {', '.join(map(repr, stray))}")
    chosen = {}
    for name in names:
        channel = info.channel(name)
        unit = units.get(name, channel.base_unit)
        if unit is None:
            raise ValueError(f"{info.path}: channel {name!r} has no base unit; name its unit in units=")
        if unit != channel.base_unit and unit not in channel.units:
            known = ", ".join(u for u in (channel.base_unit, *channel.units) if u is not None)
            raise ValueError(f"{info.path}: channel {name!r} has no unit {unit!r}; it has {known}")
        chosen[name] = unit
    return chosen


def _segment_numbers(segments: int | Iterable[int] | None, info: MapInfo) -> list[int]:
    if segments is None:
        return [segment.number for segment in info.segments]
    numbers = [segments] if isinstance(segments, int) else list(segments)
    for number in numbers:
        if isinstance(number, bool) or not isinstance(number, (int, np.integer)):
            raise TypeError(f"a segment is an int, not {type(number).__name__}")
        if number not in SEGMENTS:
            raise ValueError(f"{info.path}: segment {number} is outside 0-255; the file has {_listed(info)}")
    if len(set(numbers)) != len(numbers):
        raise ValueError(f"{info.path}: segments named more than once: {numbers}")
    return [int(number) for number in numbers]


def _listed(info: MapInfo) -> str:
    numbers = [str(segment.number) for segment in info.segments]
    return f"segments {', '.join(numbers)}" if numbers else "no segments"
