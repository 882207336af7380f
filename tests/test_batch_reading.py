"""morv_tools' batch reader (MapIndex.read_into): any curves of a channel and
segment, on several threads, into an array the caller gives. For every
request it must give what get_channel_data gives for those curves: the same
bits, or the same message of the first failing entry in archive order."""

import pathlib
import random
import threading
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
import pytest

from checks import os_error_message, untyped
from morv_data_reader import MorvDataFIle
from morv_tools._index import MapIndex
from morv_tools._map_header import Channel, Conversion, map_header
from morv_tools._writer import ArchiveOptions, Entry, curve_entries, write_map_file

CHANNELS = [
    Channel("height", base="volts", encoder=("0.5", "2"), conversions={"force": Conversion("volts", "1", "3")}),
    Channel(
        "count", type="integer-data", base="raw", encoder=None, conversions={"nominal": Conversion("raw", "-1e3", ".5")}
    ),
]
CALLS = [("height", "volts"), ("height", "force"), ("count", "raw"), ("count", "nominal")]


def curves_of(rng: random.Random, count: int, longest: int, kind: str) -> list[list[float]]:
    """`count` curves of 0 to `longest` samples; floats hold NaN, infinities and -0.0 now and then."""
    specials = [float("nan"), float("inf"), -0.0]
    curves: list[list[float]] = []
    for _ in range(count):
        length = rng.randrange(longest + 1)
        if kind == "int":
            curves.append([rng.randrange(-(2**31), 2**31) for _ in range(length)])
        else:
            curves.append(
                [rng.choice(specials) if rng.random() < 0.05 else rng.uniform(-1e6, 1e6) for _ in range(length)]
            )
    return curves


def map_entries(rng: random.Random, positions: int, segments: int, longest: int, **entry_options: bool) -> list[Entry]:
    """The data entries of a map, position by position, every channel of
    every segment of one position together (the usual layout)."""
    by_position: list[list[Entry]] = [[] for _ in range(positions)]
    for segment in range(segments):
        for channel in CHANNELS:
            assert channel.name is not None
            kind = "int" if channel.type == "integer-data" else "float"
            for index, entry in enumerate(
                curve_entries(channel.name, segment, curves_of(rng, positions, longest, kind), kind)
            ):
                for option, value in entry_options.items():
                    setattr(entry, option, value)
                by_position[index].append(entry)
    return [entry for entries in by_position for entry in entries]


def shapes(rng: random.Random) -> list[tuple[str, tuple[int, int], list[Entry], ArchiveOptions]]:
    """(name, grid, entries, archive options) of the files every request is tried on."""
    grouped = sorted(map_entries(rng, 12, 2, 40), key=lambda entry: str(entry.name).split("/")[2:])
    repacked = map_entries(rng, 12, 1, 30)
    rng.shuffle(repacked)
    trailing = map_entries(rng, 6, 1, 10)
    for entry in trailing:
        entry.data += b"\x01\x02\x03"[: rng.randrange(4)]
    doubled = map_entries(rng, 4, 1, 8)
    return [
        ("interleaved", (3, 4), map_entries(rng, 12, 2, 40), {}),
        ("grouped", (3, 4), grouped, {}),
        ("long-curves", (2, 2), map_entries(rng, 4, 1, 5000), {}),
        ("data-descriptors", (2, 3), map_entries(rng, 6, 1, 20, data_descriptor=True), {}),
        ("zip64", (2, 3), map_entries(rng, 6, 1, 20, zip64=True), {"zip64_end": True}),
        ("prefixed", (2, 3), map_entries(rng, 6, 1, 20), {"prefix": b"x" * 1000}),
        ("repacked", (3, 4), repacked, {}),
        ("trailing-bytes", (2, 3), trailing, {}),
        ("duplicated-entries", (2, 4), doubled + doubled, {}),
        ("empty-curves", (1, 5), map_entries(rng, 5, 1, 0), {}),
    ]


@pytest.fixture(scope="module")
def shape_files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, pathlib.Path]:
    rng = random.Random(7)
    folder = tmp_path_factory.mktemp("shapes")
    files = {}
    for name, grid, entries, options in shapes(rng):
        header = map_header(CHANNELS, grid=grid)
        files[name] = write_map_file(folder / f"{name}.morv", header, entries, **options)
    return files


def entry_counts(index: MapIndex) -> dict[tuple[int, str], tuple[int, int]]:
    """(segment, channel) -> (entries, longest curve)."""
    return {(segment, channel): (entries, largest // 4) for segment, channel, entries, largest, _ in index.groups()}


def read_rows(
    index: MapIndex, channel: str, segment: int, unit: str, curves: Sequence[int], samples: int, threads: int
) -> npt.NDArray[np.float64]:
    out = np.full((len(curves), samples), 12345.0)
    index.read_into(channel, segment, unit, list(curves), out, threads)
    return out


def reference_rows(data: MorvDataFIle, channel: str, segment: int, unit: str) -> npt.NDArray[np.float64]:
    array = data.get_channel_data(channel, segment, unit)
    return array.reshape(array.shape[0] * array.shape[1], array.shape[2])


@pytest.mark.parametrize("shape", [name for name, *_ in shapes(random.Random(7))])
def test_any_curves_on_any_threads_are_get_channel_datas_bits(shape_files: dict[str, pathlib.Path], shape: str) -> None:
    path = shape_files[shape]
    data, index = MorvDataFIle(path), MapIndex(path)
    rng = random.Random(shape)
    for (segment, channel), (entries, samples) in entry_counts(index).items():
        for unit in [unit for name, unit in CALLS if name == channel]:
            reference = reference_rows(data, channel, segment, unit)
            assert reference.shape == (entries, samples)
            requests = [range(entries), rng.sample(range(entries), entries // 2), [entries - 1, 0, entries - 1]]
            for curves in requests:
                for threads in (1, 2, 3, 4):
                    rows = read_rows(index, channel, segment, unit, curves, samples, threads)
                    assert rows.tobytes() == reference[list(curves)].tobytes(), (segment, channel, unit, threads)


def test_rows_end_in_nan_up_to_the_arrays_width_and_none_is_all_nan(shape_files: dict[str, pathlib.Path]) -> None:
    index = MapIndex(shape_files["interleaved"])
    reference = reference_rows(MorvDataFIle(shape_files["interleaved"]), "height", 0, "force")
    wide = read_rows(index, "height", 0, "force", [3, -1, 5], reference.shape[1] + 7, 2)
    assert wide[[0, 2], : reference.shape[1]].tobytes() == reference[[3, 5]].tobytes()
    assert np.isnan(wide[1]).all()
    assert np.isnan(wide[:, reference.shape[1] :]).all()
    narrow = read_rows(index, "height", 0, "force", [3], 2, 1)
    assert narrow.tobytes() == reference[[3], :2].tobytes()


def test_rows_of_a_larger_array(shape_files: dict[str, pathlib.Path]) -> None:
    """Each curve's samples next to each other, rows any whole number of values apart."""
    index = MapIndex(shape_files["interleaved"])
    reference = reference_rows(MorvDataFIle(shape_files["interleaved"]), "count", 1, "raw")
    grid = np.zeros((4, 12, reference.shape[1] + 3))
    index.read_into("count", 1, "raw", range(12), grid[2, :, 1 : reference.shape[1] + 1], 3)
    assert grid[2, :, 1 : reference.shape[1] + 1].tobytes() == reference.tobytes()
    assert not grid[[0, 1, 3]].any()
    assert not grid[2, :, 0].any()
    assert not grid[2, :, -2:].any()


@pytest.mark.parametrize(
    "out, error, message",
    [
        (np.zeros((2, 4), dtype=np.float32), TypeError, "out must be an array of float64"),
        ([[0.0] * 4] * 2, TypeError, "out must be an array of float64, not list"),
        (np.zeros((3, 4)), ValueError, "out must have two dimensions, one row for each of the 2 curves"),
        (np.zeros(8), ValueError, "out must have two dimensions"),
        (np.zeros((2, 8))[:, ::2], ValueError, "out must hold each row's samples next to each other"),
        (np.zeros((4, 2)).T, ValueError, "out must hold each row's samples next to each other"),
        (np.zeros((2, 4))[::-1], ValueError, "out must hold each row's samples next to each other"),
        (np.zeros((2, 4)).astype(">f8"), TypeError, "native byte order"),
    ],
)
def test_arrays_that_do_not_fit_are_refused_by_name(
    shape_files: dict[str, pathlib.Path], out: object, error: type[Exception], message: str
) -> None:
    index = MapIndex(shape_files["interleaved"])
    with pytest.raises(error, match=message):
        index.read_into("height", 0, "volts", [0, 1], untyped(out), 1)


def test_a_read_only_array_is_refused(shape_files: dict[str, pathlib.Path]) -> None:
    out = np.zeros((1, 4))
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out is read-only"):
        MapIndex(shape_files["interleaved"]).read_into("height", 0, "volts", [0], out, 1)


@pytest.mark.parametrize(
    "curves, error, message",
    [
        ([0, 12], ValueError, r"curves\[1\] is 12: the entries are 0 to 11 \(and -1 for none\)"),
        ([-2], ValueError, r"curves\[0\] is -2"),
        ([0.5], TypeError, r"curves\[0\] must be an int, not float"),
        (5, TypeError, "curves must be a sequence of ints"),
    ],
)
def test_curves_that_name_no_entry_are_refused_by_name(
    shape_files: dict[str, pathlib.Path], curves: object, error: type[Exception], message: str
) -> None:
    index = MapIndex(shape_files["interleaved"])
    rows = len(curves) if isinstance(curves, list) else 1
    with pytest.raises(error, match=message):
        index.read_into("height", 0, "volts", untyped(curves), np.zeros((rows, 4)), 1)


@pytest.mark.parametrize(
    "segment, threads, message",
    [
        (256, 1, "segment must be 0 to 255, not 256"),
        (-1, 1, "segment must be 0 to 255, not -1"),
        (0, 0, "threads must be 1 to 1024, not 0"),
    ],
)
def test_numbers_out_of_range_are_refused_by_name(
    shape_files: dict[str, pathlib.Path], segment: int, threads: int, message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        MapIndex(shape_files["interleaved"]).read_into("height", segment, "volts", [], np.zeros((0, 4)), threads)


def test_a_channel_or_unit_the_header_lacks_is_the_readers_error(shape_files: dict[str, pathlib.Path]) -> None:
    path = shape_files["interleaved"]
    data, index = MorvDataFIle(path), MapIndex(path)
    for channel, unit in [("Height", "volts"), ("height", "nominal")]:
        expected = os_error_message(data.get_channel_data, channel, 0, unit)
        assert os_error_message(index.read_into, channel, 0, unit, [], np.zeros((0, 1)), 2) == expected


def test_a_segment_without_entries_reads_only_rows_of_none(shape_files: dict[str, pathlib.Path]) -> None:
    index = MapIndex(shape_files["interleaved"])
    rows = read_rows(index, "height", 9, "volts", [-1, -1], 3, 2)
    assert np.isnan(rows).all()
    with pytest.raises(ValueError, match=r"curves\[0\] is 0: the entries are 0 to -1"):
        index.read_into("height", 9, "volts", [0], np.zeros((1, 3)), 1)


def damaged_map(tmp_path: pathlib.Path, damage: dict[int, bytes]) -> tuple[pathlib.Path, int]:
    """A 6 x 5 map of "height" whose entries at the given positions hold these
    compressed bytes instead of their own."""
    entries = curve_entries("height", 0, [[float(k)] * (k + 1) for k in range(30)])
    for position, compressed in damage.items():
        entries[position].compressed_override = compressed
    return write_map_file(tmp_path / "damaged.morv", map_header(CHANNELS, grid=(6, 5)), entries), 30


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_the_first_failing_entry_in_archive_order_decides(tmp_path: pathlib.Path, threads: int) -> None:
    # Entry 7 inflates to one byte, entry 21 is no Deflate stream at all.
    path, curves = damaged_map(tmp_path, {7: b"\x4b\x04\x00", 21: b"\xff\xff\xff\xff"})
    data, index = MorvDataFIle(path), MapIndex(path)
    expected = os_error_message(data.get_channel_data, "height", 0, "volts")
    out = np.zeros((curves, 30))
    # Asked for in any order, among others, the earliest failing entry asked for speaks.
    order = list(range(curves))
    random.Random(threads).shuffle(order)
    assert os_error_message(index.read_into, "height", 0, "volts", order, out, threads) == expected
    later = os_error_message(index.read_into, "height", 0, "volts", [22, 21, 0], out[:3], threads)
    assert later == "corrupt deflate stream"
    assert later != expected
    # Without the failing ones, all is read (curve k holds k + 1 samples k, in
    # volts 2k + 0.5).
    good = [k for k in range(curves) if k not in (7, 21)]
    index.read_into("height", 0, "volts", good, out[: len(good)], threads)
    for row, k in zip(out[: len(good)], good, strict=True):
        np.testing.assert_array_equal(row, [2 * k + 0.5] * (k + 1) + [np.nan] * (29 - k))


def test_reads_of_one_index_run_at_once(shape_files: dict[str, pathlib.Path]) -> None:
    """Threads of the caller share one index: every read gives its bits."""
    path = shape_files["interleaved"]
    index = MapIndex(path)
    data = MorvDataFIle(path)
    references = {(channel, unit): reference_rows(data, channel, 0, unit) for channel, unit in CALLS}
    failures = []

    def reader(seed: int) -> None:
        rng = random.Random(seed)
        for _ in range(30):
            channel, unit = rng.choice(CALLS)
            reference = references[(channel, unit)]
            rows = read_rows(index, channel, 0, unit, range(reference.shape[0]), reference.shape[1], rng.randint(1, 3))
            if rows.tobytes() != reference.tobytes():
                failures.append((channel, unit))

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
