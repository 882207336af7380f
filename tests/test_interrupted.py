"""Interrupted maps: a measurement that stopped early leaves fewer curves than
the grid has positions. describe counts the positions recorded, morv-info says
so, and the dataset puts the curves where their names place them (else in
archive order from the first position) and leaves the other positions NaN."""

import pathlib
import random
import warnings
from collections.abc import Callable

import numpy as np
import pytest

from checks import os_error_message
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools import RepackedWarning, describe
from morv_tools._map_header import Channel, map_header
from morv_tools._writer import Entry, channel_entry_name, pack_samples, write_map_file
from morv_tools.cli import summary

pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")

import xarray as xr

import morv_tools

GRID = (3, 4)
POSITIONS = GRID[0] * GRID[1]
CHANNELS = {"deflection": Channel("deflection"), "height": Channel("height", type="integer-data", base="counts")}
# (segment, channel) -> the positions recorded: segment 0 stopped after
# position 8's deflection, segment 1 after position 4.
RECORDED = {(0, "deflection"): 9, (0, "height"): 8, (1, "deflection"): 5, (1, "height"): 5}


def curve(segment: int, channel: str, position: int) -> list[int]:
    """A curve that tells where it belongs, of a length of its own."""
    offset = 1000 * segment + (500 if channel == "height" else 0) + 10 * position
    return [offset + t for t in range(3 + position % 3)]


def name(stem: str, position: int, segment: int, channel: str) -> str:
    """An entry name with a position (as written) or, for stem "curve", without one."""
    if stem == "curve":
        return f"run/curve-{chr(ord('a') + position)}/segments/{segment}/channels/{channel}.dat"
    return channel_entry_name(position, segment, channel)


def written(stem: str = "index") -> list[Entry]:
    """The entries position by position, as an instrument writes a map."""
    entries = []
    for position in range(POSITIONS):
        for (segment, channel), count in RECORDED.items():
            if position < count:
                kind = "int" if channel == "height" else "float"
                data = pack_samples(curve(segment, channel, position), kind)
                entries.append(Entry(name(stem, position, segment, channel), data))
    return entries


def shuffled(entries: list[Entry]) -> list[Entry]:
    random.Random(4).shuffle(entries)
    return entries


# How the map was stored -> its entries, and whether the names place the curves elsewhere than the archive's order.
LAYOUTS: dict[str, tuple[Callable[[], list[Entry]], bool]] = {
    "in order": (written, False),
    "re-packed": (lambda: shuffled(written()), True),
    "names without positions": (lambda: written("curve"), False),
}


@pytest.fixture(params=list(LAYOUTS))
def interrupted(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> tuple[pathlib.Path, bool]:
    entries, repacked = LAYOUTS[request.param]
    return write_map_file(tmp_path / "interrupted.morv", map_header(list(CHANNELS.values()), GRID), entries()), repacked


def expected(channel: str, archive_order: list[Entry] | None = None) -> np.ndarray:
    """The channel over both segments, (segment, i, j, sample): curve k at
    position k, or where `archive_order` puts it (the k-th of its entries at
    position k), NaN elsewhere."""
    longest = 5  # 3 + position % 3 samples at most
    values = np.full((2, POSITIONS, longest), np.nan)
    for segment in (0, 1):
        suffix = f"/{segment}/channels/{channel}.dat"
        if archive_order is None:
            curves = [curve(segment, channel, k) for k in range(RECORDED[segment, channel])]
        else:
            kind = ">i4" if channel == "height" else ">f4"
            curves = [np.frombuffer(e.data, kind).tolist() for e in archive_order if str(e.name).endswith(suffix)]
        for position, samples in enumerate(curves):
            values[segment, position, : len(samples)] = samples
    return values.reshape(2, *GRID, longest)


def test_describe_counts_the_positions_recorded_and_morv_info_says_so(interrupted: tuple[pathlib.Path, bool]) -> None:
    path, repacked = interrupted
    info = describe(path)
    assert [(s.number, s.entries, s.recorded, s.max_samples) for s in info.segments] == [(0, 17, 9, 5), (1, 10, 5, 5)]
    assert info.repacked is repacked
    lines = summary(info).splitlines()
    assert "  interrupted  segment 0: 9 of 12 positions recorded; segment 1: 5 of 12 positions recorded" in lines
    # The reader itself is unchanged: it still refuses a grid its curves do not fill.
    assert os_error_message(MorvDataFIle(path).get_channel_data, "height", 0, "counts").startswith("ValueError: ")


@pytest.mark.filterwarnings("ignore::morv_tools.RepackedWarning")
@pytest.mark.parametrize("threads", [1, 4])
def test_recorded_curves_go_to_their_positions_and_the_rest_is_nan(
    interrupted: tuple[pathlib.Path, bool], threads: int
) -> None:
    path, repacked = interrupted
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset = morv_tools.open_dataset(path, threads=threads)
    assert [w.category for w in caught] == ([RepackedWarning] if repacked else [])
    for channel in CHANNELS:
        values = dataset[channel].values
        assert values.tobytes() == expected(channel).tobytes()
        np.testing.assert_array_equal(dataset[channel].isel(segment=1, i=2, j=3).values, np.full(5, np.nan))
        lazy = xr.open_dataset(path, engine="morv", cache=False, threads=threads)[channel]
        for selection in (
            {"segment": 0, "i": 2},
            {"i": [0, 2], "j": 0, "sample": slice(1, None)},
            {"segment": 0, "i": 0, "j": 1},  # one curve recorded
            {"segment": 1, "i": 2, "j": 3},  # one curve not
        ):
            assert lazy.isel(selection).values.tobytes() == dataset[channel].isel(selection).values.tobytes()


def test_positions_archive_fills_from_the_first_position_in_archive_order(tmp_path: pathlib.Path) -> None:
    entries = shuffled(written())
    path = write_map_file(tmp_path / "interrupted.morv", map_header(list(CHANNELS.values()), GRID), entries)
    dataset = morv_tools.open_dataset(path, positions="archive")
    for channel in CHANNELS:
        assert dataset[channel].values.tobytes() == expected(channel, entries).tobytes()


def test_more_curves_than_positions_fail_when_read_naming_the_file(tmp_path: pathlib.Path) -> None:
    extra = Entry(channel_entry_name(POSITIONS, 0, "height"), pack_samples([1], "int"))
    full = [
        Entry(channel_entry_name(k, 0, "height"), pack_samples(curve(0, "height", k), "int")) for k in range(POSITIONS)
    ]
    path = write_map_file(tmp_path / "overfull.morv", map_header([CHANNELS["height"]], GRID), [*full, extra])
    info = describe(path)
    assert info.segment(0).recorded == POSITIONS
    assert "interrupted" not in summary(info)
    dataset = morv_tools.open_dataset(path)
    error = file_error(lambda: dataset["height"].values)
    assert (error.errno, error.filename) == (None, str(path))
    assert error.strerror == "segment 0 has 13 curves of channel 'height', more than the 12 positions of its grid"


@pytest.mark.parametrize("grid", [(0, 2), (2, 0)])
@pytest.mark.parametrize("curve, refused", [(bytes(8), True), (b"abc", False)], ids=["2 samples", "no samples"])
def test_curves_with_samples_beyond_an_empty_grid_are_refused(
    tmp_path: pathlib.Path, grid: tuple[int, int], curve: bytes, refused: bool
) -> None:
    entries = [Entry(channel_entry_name(k, 0, "height"), curve) for k in range(2)]
    path = write_map_file(tmp_path / "empty-grid.morv", map_header([CHANNELS["height"]], grid), entries)
    reader = MorvDataFIle(path)
    dataset = morv_tools.open_dataset(path)
    if refused:
        assert os_error_message(reader.get_channel_data, "height", 0, "counts").startswith("ValueError: ")
        error = file_error(lambda: dataset["height"].values)
        assert (error.errno, error.filename) == (None, str(path))
        assert error.strerror == "segment 0 has 2 curves of channel 'height', more than the 0 positions of its grid"
    else:
        # As the reader shapes curves without samples into any grid.
        assert dataset["height"].values.shape == (1, *reader.get_channel_data("height", 0, "counts").shape)
