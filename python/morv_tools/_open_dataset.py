"""morv_tools.open_dataset, importable without xarray."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Literal

if TYPE_CHECKING:
    import xarray

XARRAY_EXTRA = 'pip install "morv_data_reader[xarray]"'


def open_dataset(
    path: str | os.PathLike[str],
    *,
    channels: str | Iterable[str] | None = None,
    units: Mapping[str, str] | None = None,
    segments: int | Iterable[int] | None = None,
    chunks: int | Mapping[str, int] | Literal["auto"] | None = None,
    positions: Literal["names", "archive"] = "names",
    threads: int | None = None,
) -> xarray.Dataset:
    """The map file at `path` as an xarray.Dataset, read lazily: opening reads
    the header and the central directory (and checks the recorded sizes that
    the curves' length rests on, as describe does); an indexing reads the
    curves it selects and no others, on several threads, straight into the
    array it returns (ds["h"].isel(segment=0, i=5, j=7) reads one curve).

    One data variable per channel of `channels` (default: all), with dims
    ("segment", "i", "j", "sample"), in the unit that `units` (channel name ->
    unit name) gives, or else in the channel's base unit; curves are padded
    with NaN to the longest curve of the header's channels over the chosen
    `segments` (default: every segment of the file; one the file lacks is all
    NaN), as far as sizes shown true tell: a damaged entry widens nothing,
    and its curve fails when read. Coordinates segment, i and j (grid
    indices: no physical coordinates are made up). Each variable has the
    attributes units (the unit's symbol where the header gives one, else its
    name), long_name (the channel's name), unit (the unit's name), base_unit
    and data_type; the dataset's attributes are the flattened header (dotted
    key -> text) and "source", the path. `chunks={}` or `"auto"` gives Dask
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

    `threads` is how many threads each read uses (1 to 1024). None, the
    default, decides at each read, where it runs: inside a Dask task (on a
    distributed worker, on a thread of Dask's threaded scheduler, or in a
    worker process of its multiprocessing scheduler) 1 thread, since Dask
    already runs a task on each of its cores; anywhere else every CPU this
    process may use, os.process_cpu_count(). A read on threads of a pool of
    your own is not recognised: give threads= there. Every thread count gives
    the same values.

    The same as xarray.open_dataset(path, engine="morv", ...), except that
    there chunks="auto" leaves the chunk sizes to Dask. Needs the extra:
    pip install "morv_data_reader[xarray]" (ImportError without it).
    A file the reader refuses raises its message as an OSError of that file
    (see describe), when opening or when the values are read; so do curves
    with samples that do not fit the grid, and a file changed on disk since
    it was opened, once the file cache has closed and reopened it. Arguments
    naming a channel or unit the file lacks, or a segment outside 0-255,
    raise a ValueError naming the file and what it has."""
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
    )
