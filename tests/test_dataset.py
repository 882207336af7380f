"""Map files as xarray datasets: morv_tools.open_dataset and the "morv"
engine of xarray.open_dataset, read lazily."""

import concurrent.futures
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap
import warnings
from collections.abc import Callable, Hashable, Mapping
from typing import Literal

import numpy as np
import pytest

from checks import os_error_message as error_of
from checks import untyped
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, Conversion, lines, map_header
from morv_tools._writer import Entry, build_archive, channel_entry_name, curve_entries, header_entries, write_map_file

pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")

import xarray as xr

import morv_tools
from morv_tools import _exceptions as morv_tools_exceptions
from morv_tools import _sources
from morv_tools._index import MapIndex

GRID = (2, 3)
DEFLECTION = Channel(
    "deflection",
    base="volts",
    conversions={"metres": Conversion("volts", "0", "2"), "newtons": Conversion("metres", "1", "0.5")},
)
HEIGHT = Channel("height", type="integer-data", base="counts", encoder=("5", "3"))
# Curve lengths per segment and channel, in grid order. Segment 1 has no
# height entries; segment numbers leave a gap.
LENGTHS = {
    0: {"deflection": [4, 6, 5, 6, 4, 5], "height": [5, 5, 5, 5, 5, 5]},
    1: {"deflection": [8, 7, 8, 8, 3, 8]},
    3: {"deflection": [2, 3, 3, 3, 3, 3], "height": [1, 2, 2, 2, 2, 2]},
}


def curves(lengths: list[int], seed: int, integers: bool) -> list[list[float]] | list[list[int]]:
    rng = np.random.default_rng(seed)
    if integers:
        return [rng.integers(-1000, 1000, n).tolist() for n in lengths]
    return [rng.standard_normal(n).astype(np.float32).tolist() for n in lengths]


def map_entries(lengths: Mapping[int, Mapping[str, list[int]]] = LENGTHS) -> list[Entry]:
    entries: list[Entry] = []
    for segment, channels in lengths.items():
        for name, curve_lengths in channels.items():
            integers = name == "height"
            entries += curve_entries(
                name, segment, curves(curve_lengths, segment, integers), "int" if integers else "float"
            )
    return entries


@pytest.fixture(scope="module")
def path(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    return write_map_file(
        tmp_path_factory.mktemp("map") / "map.morv", map_header([DEFLECTION, HEIGHT], GRID), map_entries()
    )


# A read the datasets make: (channel, segment, unit, curves asked for, threads).
Read = tuple[str, int, str, list[int], int]


@pytest.fixture
def reads(monkeypatch: pytest.MonkeyPatch) -> list[Read]:
    """Every MapIndex.read_into call the datasets make."""
    calls: list[Read] = []

    class CountingIndex:
        def __init__(self, path: str) -> None:
            self.index = MapIndex(path)

        def __getattr__(self, name: str) -> object:
            return getattr(self.index, name)

        def read_into(
            self, channel: str, segment: int, unit: str, curves: list[int], out: np.ndarray, threads: int
        ) -> None:
            calls.append((channel, segment, unit, list(curves), threads))
            self.index.read_into(channel, segment, unit, curves, out, threads)

    monkeypatch.setattr(_sources, "MapIndex", CountingIndex)
    return calls


def padded_reference(path: pathlib.Path, channel: str, unit: str, numbers: list[int], samples: int) -> np.ndarray:
    """get_channel_data of each segment, NaN-padded to `samples`, stacked."""
    reader = MorvDataFIle(path)
    stacked = np.full((len(numbers), *GRID, samples), np.nan)
    for index, number in enumerate(numbers):
        curves = reader.get_channel_data(channel, number, unit)
        stacked[index, ..., : curves.shape[-1]] = curves
    return stacked


@pytest.mark.parametrize("segments, numbers", [(None, [0, 1, 3]), ([1], [1]), ([3, 0], [3, 0]), (0, [0])])
def test_variables_hold_the_readers_arrays_padded_to_the_longest_curve(
    path: pathlib.Path, segments: int | list[int] | None, numbers: list[int]
) -> None:
    units = {"deflection": "newtons"}  # height comes in its base unit
    dataset = morv_tools.open_dataset(path, segments=segments, units=units)
    longest = max(max(map(max, LENGTHS[number].values())) for number in numbers)
    assert dict(dataset.sizes) == {"segment": len(numbers), "i": 2, "j": 3, "sample": longest}
    assert dataset["segment"].values.tolist() == numbers
    assert dataset["i"].values.tolist() == [0, 1]
    assert dataset["j"].values.tolist() == [0, 1, 2]
    assert dataset.attrs == {**morv_tools.describe(path).header, "source": str(path)}
    assert list(dataset.data_vars) == ["deflection", "height"]
    assert dataset["deflection"].attrs == {
        "units": "newtons",
        "long_name": "deflection",
        "unit": "newtons",
        "base_unit": "volts",
        "data_type": "float-data",
    }
    assert dataset["height"].attrs == {
        "units": "counts",
        "long_name": "height",
        "unit": "counts",
        "base_unit": "counts",
        "data_type": "integer-data",
    }

    reader = MorvDataFIle(path)
    for name in ("deflection", "height"):
        variable = dataset[name]
        assert variable.dims == ("segment", "i", "j", "sample")
        assert variable.dtype == np.float64
        for number in numbers:
            expected = reader.get_channel_data(name, number, units.get(name, variable.attrs["base_unit"]))
            values = variable.sel(segment=number).values
            recorded = expected.shape[-1]
            assert recorded == max(LENGTHS[number].get(name, [0]))
            np.testing.assert_array_equal(values[..., :recorded], expected, strict=True)
            assert np.isnan(values[..., recorded:]).all()


def test_the_xarray_engine_opens_the_same_dataset(path: pathlib.Path) -> None:
    ours = morv_tools.open_dataset(path, channels=["height"], segments=[3])
    assert "morv" in xr.backends.list_engines()
    for theirs in (
        xr.open_dataset(path, engine="morv", channels=["height"], segments=[3]),
        xr.open_dataset(path, channels="height", segments=3),  # the engine is known from the suffix
    ):
        assert theirs.identical(ours)
    whole = xr.open_dataset(path, engine="morv", drop_variables=["deflection"])
    assert list(whole.data_vars) == ["height"]


Touch = Callable[[xr.Dataset], object]


def both(*reads: Touch) -> Touch:
    return lambda dataset: [read(dataset) for read in reads]


EVERY = list(range(6))
# How a dataset is touched -> the (channel, segment, curves) read.
TOUCHES: dict[str, tuple[Touch, list[tuple[str, int, list[int]]]]] = {
    "open": (lambda dataset: dataset, []),
    "one segment": (lambda dataset: dataset["deflection"].isel(segment=0).values, [("deflection", 0, EVERY)]),
    "two segments": (
        lambda dataset: dataset["deflection"].isel(segment=[0, 2]).values,
        [("deflection", 0, EVERY), ("deflection", 3, EVERY)],
    ),
    "absent segment skipped": (
        lambda dataset: dataset["height"].values,
        [("height", 0, EVERY), ("height", 3, EVERY)],
    ),
    "absent segment alone": (lambda dataset: dataset["height"].isel(segment=1).values, []),
    "one curve": (lambda dataset: dataset["height"].isel(segment=2, i=1, j=0).values, [("height", 3, [3])]),
    "a slice": (
        lambda dataset: dataset["deflection"].isel(i=1, j=[0, 2], sample=slice(2, 7, 2)).values,
        [("deflection", 0, [3, 5]), ("deflection", 1, [3, 5]), ("deflection", 3, [3, 5])],
    ),
    "positions in reverse": (
        lambda dataset: dataset["deflection"].isel(segment=1, i=slice(None, None, -1), j=2).values,
        [("deflection", 1, [2, 5])],
    ),
    "nothing selected": (lambda dataset: dataset["deflection"].isel(i=slice(0, 0)).values, []),
    "cached": (
        both(lambda dataset: dataset["deflection"].values, lambda dataset: dataset["deflection"].values),
        [("deflection", 0, EVERY), ("deflection", 1, EVERY), ("deflection", 3, EVERY)],
    ),
}


@pytest.mark.parametrize("touch", list(TOUCHES))
def test_an_indexing_reads_the_curves_it_selects_and_no_others(
    path: pathlib.Path, reads: list[Read], touch: str
) -> None:
    action, expected = TOUCHES[touch]
    action(morv_tools.open_dataset(path, units={"deflection": "metres"}))
    units = {"deflection": "metres", "height": "counts"}
    assert [read[:4] for read in reads] == [(name, segment, units[name], curves) for name, segment, curves in expected]


THREADS = [1, 2, 3, 4, None]


@pytest.mark.parametrize("threads", THREADS, ids=[f"threads={threads}" for threads in THREADS])
@pytest.mark.parametrize("segments", [None, [3, 0]], ids=["every segment", "two, reordered"])
def test_whole_variables_are_get_channel_datas_bits_on_any_threads(
    path: pathlib.Path, threads: int | None, segments: list[int] | None
) -> None:
    dataset = morv_tools.open_dataset(path, segments=segments, units={"deflection": "newtons"}, threads=threads)
    numbers = dataset["segment"].values.tolist()
    for name, unit in (("deflection", "newtons"), ("height", "counts")):
        expected = padded_reference(path, name, unit, numbers, dataset.sizes["sample"])
        assert dataset[name].values.tobytes() == expected.tobytes()


# Selections as isel takes them, each compared with the same selection of
# get_channel_data's arrays (NaN-padded and stacked).
SELECTIONS: list[dict[Hashable, int | list[int] | slice]] = [
    {"segment": 1, "i": 0, "j": 2},  # one curve
    {"segment": -1, "i": -1, "j": -3},  # one curve, counted from the ends
    {"segment": 0, "i": 1, "j": 1, "sample": 3},  # one value
    {"segment": 2, "i": 0, "j": 1, "sample": -1},  # the last value of a curve shorter than others
    {"segment": 1, "i": 0, "j": 2, "sample": slice(0, 3)},  # the start of a curve, read where it is returned
    {"segment": 1, "i": 0, "j": 2, "sample": slice(None, 7)},  # past the end of a shorter curve
    {"segment": [2, 0], "j": [2, 0], "sample": [0, 5, 7]},
    {"segment": [1, 2]},  # the first of them has the longest curve
    {"i": slice(None, None, -1), "sample": slice(None, None, -3)},
    {"segment": slice(1, None), "sample": slice(3, None)},
    {"i": 1, "j": slice(1, 3), "sample": slice(2, 8, 2)},
    {"sample": slice(6, None)},  # beyond every curve of some segments
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("selection", SELECTIONS, ids=[str(selection) for selection in SELECTIONS])
def test_a_selection_is_the_same_selection_of_get_channel_data(
    path: pathlib.Path, selection: dict[Hashable, int | list[int] | slice], threads: int
) -> None:
    lazy = xr.open_dataset(path, engine="morv", cache=False, threads=threads)["deflection"]  # every selection reads
    reference = xr.DataArray(
        padded_reference(path, "deflection", "volts", lazy["segment"].values.tolist(), lazy.sizes["sample"]),
        dims=lazy.dims,
    )
    assert np.isnan(reference.values).any()  # the padding is part of what is indexed
    assert lazy.isel(selection).values.tobytes() == reference.isel(selection).values.tobytes()


@pytest.mark.parametrize("chunks", [{}, "auto"])
def test_dask_chunks_are_channel_segments(
    path: pathlib.Path, reads: list[Read], chunks: dict[str, int] | Literal["auto"]
) -> None:
    pytest.importorskip("dask", reason="the dask extra is installed by `make test`")
    dataset = morv_tools.open_dataset(path, chunks=chunks)
    for variable in dataset.data_vars.values():
        assert variable.chunks == ((1, 1, 1), (2,), (3,), (8,))
    assert reads == []
    loaded = dataset.compute()  # on Dask's threads, several reads of the one index at a time
    assert sorted(read[:3] for read in reads) == [("deflection", s, "volts") for s in (0, 1, 3)] + [
        ("height", s, "counts") for s in (0, 3)
    ]
    assert loaded.identical(morv_tools.open_dataset(path).load())


# Where a dataset is read -> the threads each read uses by default: the CPUs
# outside Dask; inside a task of Dask's threaded scheduler as many as its
# pool has (the CPUs by default, its num_workers), so that tasks left running
# once the others are done still have every core.
def in_dask(**compute: object) -> Touch:
    return lambda dataset: dataset.chunk({"segment": 1}).compute(**compute)


CPUS = os.process_cpu_count() or 1


def dask_pool() -> int:
    from dask.system import CPU_COUNT  # the size of the threaded scheduler's default pool

    return min(CPU_COUNT, CPUS)


WHERE: dict[str, tuple[Touch, Callable[[], int]]] = {
    "outside Dask": (lambda dataset: dataset.load(), lambda: CPUS),
    "Dask's threads": (in_dask(scheduler="threads"), dask_pool),
    "Dask's threads, num_workers=3": (in_dask(scheduler="threads", num_workers=3), lambda: min(3, CPUS)),
    "Dask's threads, num_workers above the CPUs": (
        in_dask(scheduler="threads", num_workers=CPUS + 2),
        lambda: CPUS,
    ),
    "Dask's threads, from another thread": (
        lambda dataset: concurrent.futures.ThreadPoolExecutor(1).submit(in_dask(scheduler="threads"), dataset).result(),
        dask_pool,
    ),
    "Dask's synchronous scheduler": (in_dask(scheduler="synchronous"), lambda: CPUS),
    "a pool of the caller's": (
        lambda dataset: concurrent.futures.ThreadPoolExecutor(2).submit(dataset.load).result(),
        lambda: CPUS,
    ),
}


@pytest.mark.parametrize("where", list(WHERE))
@pytest.mark.parametrize("threads", [None, 3], ids=["default", "threads=3"])
def test_the_default_threads_are_the_cpus_outside_dask_and_the_pools_on_dasks_threads(
    path: pathlib.Path, reads: list[Read], where: str, threads: int | None
) -> None:
    pytest.importorskip("dask", reason="the dask extra is installed by `make test`")
    touch, default = WHERE[where]
    touch(morv_tools.open_dataset(path, threads=threads))
    assert len(reads) == 5  # both channels, every segment that has entries
    assert {read[4] for read in reads} == {threads or default()}


def through_the_engine(path: pathlib.Path, **arguments: object) -> xr.Dataset:
    return xr.open_dataset(path, engine="morv", **untyped(arguments))


OPENINGS = [untyped(morv_tools.open_dataset), through_the_engine]


# Arguments whose type is wrong, or whose value is wrong whatever the file
# holds -> the error and its message, which names the argument.
ARGUMENT_ERRORS: list[tuple[dict[str, object], type[Exception], str]] = [
    ({"channels": b"height"}, TypeError, "channels is a channel name (str) or an iterable of them, not bytes"),
    ({"channels": 7}, TypeError, "channels is a channel name (str) or an iterable of them, not int"),
    (
        {"channels": ["height", b"deflection"]},
        TypeError,
        "channels holds channel names (str), not bytes: b'deflection'",
    ),
    ({"units": ["height"]}, TypeError, "units is a mapping of channel name to unit name, not list"),
    ({"units": "height"}, TypeError, "units is a mapping of channel name to unit name, not str"),
    ({"units": {"height": 1}}, TypeError, "units['height'] is a unit name (str), not int: 1"),
    ({"units": {b"height": "counts"}}, TypeError, "units maps channel names (str), not bytes: b'height'"),
    ({"segments": "0"}, TypeError, "segments is a segment number (int) or an iterable of them, not str"),
    ({"segments": 1.0}, TypeError, "segments is a segment number (int) or an iterable of them, not float"),
    ({"segments": True}, TypeError, "segments is a segment number (int) or an iterable of them, not bool"),
    ({"segments": [0, np.float64(1)]}, TypeError, "segments holds segment numbers (int), not float64: np.float64(1.0)"),
    ({"segments": [np.True_]}, TypeError, "segments holds segment numbers (int), not bool: np.True_"),
    ({"positions": 0}, TypeError, "positions is 'names' or 'archive', not int"),
    ({"positions": "name"}, ValueError, "positions is 'names' or 'archive', not 'name'"),
    ({"threads": 0}, ValueError, "threads is 1 to 1024, or None for the default, not 0"),
    ({"threads": np.int64(1025)}, ValueError, "threads is 1 to 1024, or None for the default, not 1025"),
    ({"threads": 2.0}, TypeError, "threads is an int or None, not float"),
    ({"threads": True}, TypeError, "threads is an int or None, not bool"),
    ({"threads": "2"}, TypeError, "threads is an int or None, not str"),
]


@pytest.mark.parametrize("opening", OPENINGS, ids=["open_dataset", "engine"])
@pytest.mark.parametrize(
    "arguments, error, message", ARGUMENT_ERRORS, ids=[str(arguments) for arguments, _, _ in ARGUMENT_ERRORS]
)
def test_arguments_of_the_wrong_type_or_value_are_refused_before_the_file_is_opened(
    tmp_path: pathlib.Path,
    arguments: dict[str, object],
    error: type[Exception],
    message: str,
    opening: Callable[..., xr.Dataset],
) -> None:
    with pytest.raises(error) as raised:
        opening(tmp_path / "missing.morv", **arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "drop_variables, message",
    [
        (b"height", "drop_variables is a variable name (str) or an iterable of them, not bytes"),
        (3, "drop_variables is a variable name (str) or an iterable of them, not int"),
        ([None], "drop_variables holds variable names (str), not NoneType: None"),
    ],
)
def test_drop_variables_of_the_wrong_type_are_refused(path: pathlib.Path, drop_variables: object, message: str) -> None:
    with pytest.raises(TypeError) as raised:
        through_the_engine(path, drop_variables=drop_variables)
    assert str(raised.value) == message


class Index:
    """An integer-like that is no int: it has __index__ alone."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize("opening", OPENINGS, ids=["open_dataset", "engine"])
@pytest.mark.parametrize(
    "segments, threads",
    [
        (np.int64(3), np.int32(2)),
        (np.uint8(3), Index(2)),
        (Index(3), np.uint64(2)),
        (np.array([3]), 2),
        ([np.int16(3)], 2),
        (range(3, 4), 2),
    ],
)
def test_integer_likes_are_taken_wherever_an_int_is(
    path: pathlib.Path, reads: list[Read], segments: object, threads: object, opening: Callable[..., xr.Dataset]
) -> None:
    dataset = opening(path, segments=segments, threads=threads).load()
    assert {read[1:5:3] for read in reads} == {(3, 2)}  # (segment, threads)
    assert dataset.identical(morv_tools.open_dataset(path, segments=[3]).load())


def test_a_dataset_travels_unread_and_opens_its_file_where_it_lands(path: pathlib.Path, reads: list[Read]) -> None:
    dataset = morv_tools.open_dataset(path, segments=[0])
    copy = pickle.loads(pickle.dumps(dataset))
    assert reads == []
    assert copy.identical(dataset.load())


def replace_with(path: pathlib.Path, content: bytes) -> None:
    """Puts a new file holding `content` at `path`, as a program saving a file does."""
    new = path.with_name(path.name + ".new")
    new.write_bytes(content)
    os.replace(new, path)


def longer_curves() -> bytes:
    longer = {segment: {name: [n + 100 for n in ns] for name, ns in of.items()} for segment, of in LENGTHS.items()}
    return build_archive([*header_entries(map_header([DEFLECTION, HEIGHT], GRID)), *map_entries(longer)])


def another_grid() -> bytes:
    lengths = {0: {"deflection": [3] * 9, "height": [2] * 9}}
    return build_archive([*header_entries(map_header([DEFLECTION, HEIGHT], (3, 3))), *map_entries(lengths)])


def repacked() -> bytes:
    # The same entries, deflection's of segment 0 last to first: the same size.
    entries = map_entries()
    first = entries[:6][::-1]
    return build_archive([*header_entries(map_header([DEFLECTION, HEIGHT], GRID)), *first, *entries[6:]])


def the_same() -> bytes:
    return build_archive([*header_entries(map_header([DEFLECTION, HEIGHT], GRID)), *map_entries()])


CHANGED = "the file changed since the dataset was opened"
# What is put at the map's path once the file cache has closed it, its
# modification time set back -> whether the dataset refuses to go on.
REPLACEMENTS: dict[str, tuple[Callable[[], bytes], bool]] = {
    "longer curves": (longer_curves, True),
    "another grid": (another_grid, True),
    "re-packed, of the same size": (repacked, True),
    "the same bytes": (the_same, False),
}


@pytest.mark.filterwarnings("ignore::morv_tools.RepackedWarning")
@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
def test_a_map_replaced_since_its_dataset_was_opened_is_refused(tmp_path: pathlib.Path, replacement: str) -> None:
    make, refused = REPLACEMENTS[replacement]
    path = tmp_path / "map.morv"
    path.write_bytes(the_same())
    other = write_map_file(tmp_path / "other.morv", map_header([HEIGHT], (1, 1)), curve_entries("height", 0, [[1]]))
    written = path.stat()
    with xr.set_options(file_cache_maxsize=1):  # type: ignore[no-untyped-call]
        dataset = xr.open_dataset(path, engine="morv", cache=False)
        before = dataset["deflection"].values
        copy = pickle.dumps(dataset)  # as Dask sends it to its workers
        xr.open_dataset(other, engine="morv")["height"].load()  # the cache closes the map
        replace_with(path, make())
        os.utime(path, ns=(written.st_atime_ns, written.st_mtime_ns))
        reads: list[Callable[[], np.ndarray]] = [
            lambda: dataset["deflection"].values,
            lambda: dataset["height"].isel(segment=0, i=1, j=2).values,
            lambda: pickle.loads(copy)["deflection"].values,
        ]
        for read in reads:
            if refused:
                error = file_error(read)
                assert (error.errno, error.filename) == (None, str(path))
                assert str(error.strerror).startswith(CHANGED)
            else:
                read()
        if not refused:
            assert dataset["deflection"].values.tobytes() == before.tobytes()


@pytest.mark.parametrize("selection", [{}, {"j": 1}, {"sample": slice(0, 0)}, {"sample": []}])
@pytest.mark.parametrize("samples", [0, 2], ids=["no samples", "others of 2 samples"])
def test_a_read_of_no_samples_verifies_the_entries_it_covers(
    tmp_path: pathlib.Path, selection: dict[Hashable, int | list[int] | slice], samples: int
) -> None:
    # Two curves of 3 bytes, no sample in either, the second's CRC-32 wrong;
    # another channel may give the dataset's curves their length.
    entries = curve_entries("h", 0, [b"abc", b"def"])
    entries[1].crc = 0x12345678
    channels = [Channel("h")]
    if samples:
        channels.append(Channel("g"))
        entries += curve_entries("g", 0, [[1.0] * samples, [2.0]])
    path = write_map_file(tmp_path / "empty.morv", map_header(channels, (1, 2)), entries)
    message = error_of(MorvDataFIle(path).get_channel_data, "h", 0, "volts")
    assert message.startswith("Invalid checksum: ")
    variable = xr.open_dataset(path, engine="morv", cache=False)["h"]
    assert variable.sizes["sample"] == samples
    error = file_error(lambda: variable.isel(selection).values)
    assert (error.errno, error.filename, error.strerror) == (None, str(path), message)
    assert np.isnan(variable.isel(j=0).values).all()  # the other entry is sound


# Unit symbols for the base slot of deflection and for one of its units.
SYMBOLS = lines(
    "lcd-info.0.encoder.scaling.unit.unit=V", "lcd-info.0.conversion-set.conversion.newtons.scaling.unit.unit=N"
)


@pytest.mark.parametrize("unit, units", [("volts", "V"), ("newtons", "N"), ("metres", "metres")])
def test_units_are_the_headers_symbols_where_it_gives_them(tmp_path: pathlib.Path, unit: str, units: str) -> None:
    path = write_map_file(tmp_path / "map.morv", map_header([DEFLECTION, HEIGHT], GRID, first=SYMBOLS), map_entries())
    variable = morv_tools.open_dataset(path, units={"deflection": unit})["deflection"]
    assert variable.attrs == {
        "units": units,
        "long_name": "deflection",
        "unit": unit,
        "base_unit": "volts",
        "data_type": "float-data",
    }
    assert "x" not in variable.coords
    assert variable["i"].values.tolist() == [0, 1]  # grid indices, nothing made up


def test_a_curve_plots_with_its_name_and_symbol(tmp_path: pathlib.Path) -> None:
    matplotlib = pytest.importorskip("matplotlib", reason="the examples extra is installed by `make test`")
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    path = write_map_file(tmp_path / "map.morv", map_header([DEFLECTION, HEIGHT], GRID, first=SYMBOLS), map_entries())
    dataset = morv_tools.open_dataset(path, units={"deflection": "newtons"})
    figure = plt.figure()
    try:
        # xarray's plot accessor wraps its __call__ in functools.wraps, whose
        # stub hides that the method is bound: mypy asks for `self`.
        (line,) = dataset["deflection"].isel(segment=0, i=1, j=2).plot()  # type: ignore[call-arg]
        assert line.axes.get_ylabel() == "deflection [N]"
    finally:
        plt.close(figure)


def test_corrupt_data_entries_open_and_fail_when_read_naming_the_file(tmp_path: pathlib.Path) -> None:
    entries = map_entries()
    for entry in entries:
        if entry.name == channel_entry_name(4, 1, "deflection"):
            entry.compressed_override = b"\xff" * 8
    path = write_map_file(tmp_path / "corrupt.morv", map_header([DEFLECTION, HEIGHT], GRID), entries)
    dataset = morv_tools.open_dataset(path)
    assert dataset["deflection"].isel(segment=0).values.shape == (2, 3, 8)
    message = error_of(MorvDataFIle(path).get_channel_data, "deflection", 1, "volts")
    error = file_error(lambda: dataset["deflection"].values)
    assert (error.errno, error.filename, error.strerror) == (None, str(path), message)
    pytest.importorskip("dask", reason="the dask extra is installed by `make test`")
    lazy = morv_tools.open_dataset(path, chunks={})["deflection"]
    assert file_error(lazy.compute).args == error.args  # from Dask's threads as well


def test_a_file_the_reader_refuses_raises_its_message_naming_the_file(
    tmp_path: pathlib.Path, path: pathlib.Path
) -> None:
    damaged = tmp_path / "damaged.morv"
    damaged.write_bytes(path.read_bytes()[:-30])
    message = error_of(MorvDataFIle, damaged)
    for opening in (morv_tools.open_dataset, lambda path: xr.open_dataset(path, engine="morv")):
        error = file_error(opening, damaged)
        assert (error.errno, error.filename, error.strerror) == (None, str(damaged), message)
    missing = file_error(morv_tools.open_dataset, tmp_path / "missing.morv")
    assert isinstance(missing, FileNotFoundError)
    assert missing.filename == str(tmp_path / "missing.morv")


# Arguments that name what the file lacks -> the argument at fault and what
# the error says of it.
FILE_ARGUMENT_ERRORS: list[tuple[dict[str, object], str, str]] = [
    ({"channels": ["deflection", "force"]}, "channels", "no channel 'force'; the file has deflection, height"),
    ({"channels": "Height"}, "channels", "no channel 'Height'; the file has deflection, height"),
    ({"channels": ["height", "height"]}, "channels", "a channel named more than once: ['height', 'height']"),
    (
        {"units": {"deflection": "furlongs"}},
        "units",
        "channel 'deflection' has no unit 'furlongs'; it has volts, metres, newtons",
    ),
    ({"units": {"force": "newtons"}}, "units", "no channel 'force'; the file has deflection, height"),
    (
        {"channels": ["height"], "units": {"deflection": "metres"}},
        "units",
        "given for channels that are not opened: 'deflection'",
    ),
    ({"segments": [0, 256]}, "segments", "segment 256 is outside 0-255; the file has segments 0, 1, 3"),
    ({"segments": -1}, "segments", "segment -1 is outside 0-255; the file has segments 0, 1, 3"),
    ({"segments": [3, np.int64(3)]}, "segments", "a segment named more than once: [3, 3]"),
]


@pytest.mark.parametrize("opening", OPENINGS, ids=["open_dataset", "engine"])
@pytest.mark.parametrize(
    "arguments, argument, message", FILE_ARGUMENT_ERRORS, ids=[str(case[0]) for case in FILE_ARGUMENT_ERRORS]
)
def test_refuses_what_the_file_cannot_give(
    path: pathlib.Path, arguments: Mapping[str, object], argument: str, message: str, opening: Callable[..., xr.Dataset]
) -> None:
    with pytest.raises(ValueError) as raised:
        opening(path, **arguments)
    assert str(raised.value) == f"{path}: {argument}: {message}"


@pytest.mark.parametrize(
    "segments, absent",
    [([0, 7], "segment 7"), ([2], "segment 2"), (range(4, 6), "segments 4, 5")],
)
def test_segments_the_file_lacks_are_all_nan_and_warned_of(
    path: pathlib.Path, reads: list[Read], segments: list[int], absent: str
) -> None:
    with pytest.warns(morv_tools_exceptions.MissingSegmentWarning) as warned:
        dataset = morv_tools.open_dataset(path, segments=segments)
    (warning,) = warned
    assert str(warning.message).startswith(f"{path}: segments: the file has no {absent} (it has segments 0, 1, 3); ")
    assert warning.filename == __file__  # the caller's line
    missing = [number for number in segments if number not in LENGTHS]
    assert np.isnan(dataset["deflection"].sel(segment=missing).values).all()
    assert reads == []
    assert dataset.sizes["sample"] == (6 if 0 in segments else 0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # arguments refused open nothing to warn of
        with pytest.raises(ValueError, match="no channel 'force'"):
            morv_tools.open_dataset(path, segments=segments, channels="force")


def test_a_map_without_segments_warns_of_every_one_asked_for(tmp_path: pathlib.Path) -> None:
    path = write_map_file(tmp_path / "empty.morv", map_header([DEFLECTION], GRID))
    with pytest.warns(
        morv_tools_exceptions.MissingSegmentWarning, match="the file has no segment 0 \\(it has no segments\\)"
    ):
        assert morv_tools.open_dataset(path, segments=0).sizes["sample"] == 0


@pytest.mark.parametrize(
    "grid, given",
    [
        (None, "ilength is missing, .jlength is missing"),
        (("abc", 3), "ilength is 'abc', .jlength is '3'"),
        ((2, -1), "ilength is '2', .jlength is '-1'"),
        ((2, None), "ilength is '2', .jlength is missing"),
    ],
)
def test_a_map_without_a_usable_grid_is_an_error_of_its_file(
    tmp_path: pathlib.Path, grid: tuple[int | str | None, int | str | None] | None, given: str
) -> None:
    path = write_map_file(tmp_path / "nogrid.morv", map_header([DEFLECTION], grid), map_entries())
    assert morv_tools.describe(path).grid is None
    for opening in OPENINGS:
        error = file_error(opening, path)
        assert (error.errno, error.filename) == (None, str(path))
        assert error.strerror == (
            f"the header gives no usable grid: quantitative-imaging-map.position-pattern.grid.{given}; "
            "each must be a whole number (0 or more)"
        )


def test_without_xarray_the_package_imports_and_open_dataset_names_the_extra(path: pathlib.Path) -> None:
    script = textwrap.dedent(
        """
        import sys
        sys.modules["xarray"] = None  # as if it were not installed
        import morv_tools
        print(morv_tools.describe(sys.argv[1]).grid)
        try:
            morv_tools.open_dataset(sys.argv[1])
        except ImportError as error:
            print(error)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60, check=True
    )
    assert result.stdout.splitlines() == [
        "Grid(ilength=2, jlength=3)",
        'morv_tools.open_dataset needs xarray: pip install "morv_data_reader[xarray]"',
    ]


# Channels named like the dimensions, and one named like the variable that
# "i" would otherwise become.
LIKE_DIMENSIONS = ["segment", "i", "j", "sample", "i_channel"]
AS_VARIABLES = {
    "i": "i_channel_channel",
    "i_channel": "i_channel",
    "j": "j_channel",
    "sample": "sample_channel",
    "segment": "segment_channel",
}


@pytest.fixture
def like_dimensions(tmp_path: pathlib.Path) -> pathlib.Path:
    entries = [
        entry
        for k, name in enumerate(LIKE_DIMENSIONS)
        for entry in curve_entries(name, 0, [[float(k), 1.0], [2.0 + k]])
    ]
    return write_map_file(tmp_path / "dims.morv", map_header([Channel(n) for n in LIKE_DIMENSIONS], (1, 2)), entries)


def renamed_warning(path: pathlib.Path, *names: str) -> str:
    renamed = ", ".join(f"{name!r} as {AS_VARIABLES[name]!r}" for name in names)
    return (
        f"{path}: channels named like a dimension of the dataset are read as other variables: {renamed} "
        "(long_name keeps the channel's name; channels=, units= and drop_variables= take it too)"
    )


def test_channels_named_like_a_dimension_are_read_as_other_variables(like_dimensions: pathlib.Path) -> None:
    with pytest.warns(morv_tools_exceptions.RenamedChannelWarning) as warned:
        dataset = morv_tools.open_dataset(like_dimensions)
    assert [str(warning.message) for warning in warned] == [
        renamed_warning(like_dimensions, "i", "j", "sample", "segment")
    ]
    assert warned[0].filename == __file__
    assert dict(dataset.sizes) == {"segment": 1, "i": 1, "j": 2, "sample": 2}
    assert sorted(map(str, dataset.coords)) == ["i", "j", "segment"]
    reader = MorvDataFIle(like_dimensions)
    assert {str(name): dataset[name].attrs["long_name"] for name in dataset.data_vars} == {
        variable: name for name, variable in AS_VARIABLES.items()
    }
    for name, variable in AS_VARIABLES.items():
        assert dataset[variable].dims == ("segment", "i", "j", "sample")
        np.testing.assert_array_equal(dataset[variable].values[0], reader.get_channel_data(name, 0, "volts"))


def test_a_renamed_channel_is_chosen_by_its_own_name(like_dimensions: pathlib.Path) -> None:
    with pytest.warns(morv_tools_exceptions.RenamedChannelWarning) as warned:
        chosen = morv_tools.open_dataset(like_dimensions, channels=["sample", "i"], units={"i": "volts"})
    assert list(chosen.data_vars) == ["sample_channel", "i_channel_channel"]
    assert [str(warning.message) for warning in warned] == [renamed_warning(like_dimensions, "sample", "i")]
    for argument in ("channels", "units"):
        with pytest.raises(ValueError) as raised:
            untyped(morv_tools.open_dataset)(like_dimensions, **{argument: {"sample_channel": "volts"}})
        assert str(raised.value).startswith(f"{like_dimensions}: {argument}: no channel 'sample_channel'; ")
        assert untyped(raised.value).__notes__ == [
            f"'sample_channel': the variable of channel 'sample'; {argument}= takes the channel's name"
        ]
    with pytest.warns(morv_tools_exceptions.RenamedChannelWarning):
        # By the channel's name or the variable's: "i_channel" is a channel's own.
        kept = xr.open_dataset(like_dimensions, engine="morv", drop_variables=["segment", "j_channel", "i_channel"])
    assert list(kept.data_vars) == ["i_channel_channel", "sample_channel"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no renamed channel opened, no warning
        quiet = xr.open_dataset(like_dimensions, engine="morv", channels="i_channel")
    assert list(quiet.data_vars) == ["i_channel"]
