"""Re-packed maps: a tool that unpacks a file and packs it again keeps the
entry names but may store the entries in another order. The names give each
curve's grid position, and where every entry of a (segment, channel) gives
one, the companion places the curves by them."""

import pathlib
import pickle
import random
import warnings
from collections.abc import Callable, Hashable, Mapping
from typing import Literal, TypedDict, Unpack

import numpy as np
import pytest

from checks import untyped
from morv_data_reader import MorvDataFIle
from morv_tools import RepackedWarning, describe
from morv_tools._map_header import Channel, Conversion, map_header
from morv_tools._writer import Entry, curve_entries, header_entries, pack_samples, write_archive, write_map_file

pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")

import xarray as xr

import morv_tools

GRID = (3, 4)
DEFLECTION = Channel("deflection", conversions={"force": Conversion("volts", "1", "2")})
HEIGHT = Channel("height", type="integer-data", base="counts")
FORCE = {"deflection": "force"}


def in_order_entries() -> list[Entry]:
    """Both channels in segments 0 and 1, every curve distinct and of its own length."""
    rng = np.random.default_rng(5)
    curves = GRID[0] * GRID[1]
    entries: list[Entry] = []
    for segment in (0, 1):
        entries += curve_entries(
            "deflection", segment, [rng.standard_normal(4 + k % 3).astype(np.float32).tolist() for k in range(curves)]
        )
        entries += curve_entries(
            "height", segment, [rng.integers(-99, 99, 3 + k % 2).tolist() for k in range(curves)], "int"
        )
    return entries


def write(path: pathlib.Path, entries: list[Entry]) -> pathlib.Path:
    return write_map_file(path, map_header([DEFLECTION, HEIGHT], GRID), entries)


@pytest.fixture(scope="module")
def in_order(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    return write(tmp_path_factory.mktemp("maps") / "in-order.morv", in_order_entries())


def by_name(entries: list[Entry]) -> list[Entry]:
    # What a directory walk gives: index/0, index/1, index/10, index/11, index/2, ...
    return sorted(entries, key=lambda entry: entry.name)


def shuffled(entries: list[Entry]) -> list[Entry]:
    random.Random(3).shuffle(entries)
    return entries


def segment_0_shuffled(entries: list[Entry]) -> list[Entry]:
    first = [entry for entry in entries if b"/segments/0/" in entry.raw_name()]
    return shuffled(first) + [entry for entry in entries if entry not in first]


BOTH = ("deflection", "height")
# How a map is re-packed -> the channels of each segment whose order changes,
# as the description and the warning tell them.
Changed = dict[int, tuple[str, ...]]
REPACKINGS: dict[str, tuple[Callable[[list[Entry]], list[Entry]], Changed, str]] = {
    "sorted by name": (by_name, {0: BOTH, 1: BOTH}, "segments 0, 1: deflection, height"),
    "shuffled": (shuffled, {0: BOTH, 1: BOTH}, "segments 0, 1: deflection, height"),
    "one segment shuffled": (segment_0_shuffled, {0: BOTH, 1: ()}, "segment 0: deflection, height"),
}


@pytest.fixture(params=sorted(REPACKINGS))
def repacked(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> tuple[pathlib.Path, Changed, str]:
    repack, changed, told = REPACKINGS[request.param]
    return write(tmp_path / "repacked.morv", repack(in_order_entries())), changed, told


class Opening(TypedDict, total=False):
    """The other arguments of open_dataset that these tests give."""

    segments: list[int]
    chunks: dict[str, int]
    positions: Literal["names", "archive"]


def opened(
    path: pathlib.Path, units: Mapping[str, str] | None = FORCE, **arguments: Unpack[Opening]
) -> tuple[xr.Dataset, list[warnings.WarningMessage]]:
    """open_dataset's dataset and the RepackedWarnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset = morv_tools.open_dataset(path, units=units, **arguments)
    return dataset, [warning for warning in caught if issubclass(warning.category, RepackedWarning)]


def without_source(dataset: xr.Dataset) -> xr.Dataset:
    return dataset.drop_attrs(deep=False)


def test_a_repacked_map_reads_as_written_and_says_so(
    in_order: pathlib.Path, repacked: tuple[pathlib.Path, Changed, str]
) -> None:
    path, changed, told = repacked
    expected, quiet = opened(in_order)
    assert quiet == []
    assert not describe(in_order).repacked

    info = describe(path)
    assert info.repacked
    assert {s.number: s.repacked for s in info.segments} == changed
    dataset, caught = opened(path)
    (warning,) = caught
    assert warning.filename == __file__  # the caller's line, not the package's
    assert str(warning.message) == (
        f"{path}: entry names and archive order differ (a re-packed file); curves "
        f"placed by the names for {told} (positions='archive' keeps the archive's order)"
    )
    assert without_source(dataset.load()).identical(without_source(expected.load()))
    # Nothing to say where the segments opened are in order.
    in_order_segments = [number for number, names in changed.items() if not names]
    assert in_order_segments == [] or opened(path, segments=in_order_segments)[1] == []


@pytest.mark.filterwarnings("ignore::morv_tools.RepackedWarning")
def test_every_read_of_a_repacked_map_is_placed(
    in_order: pathlib.Path, repacked: tuple[pathlib.Path, Changed, str]
) -> None:
    path = repacked[0]
    expected = opened(in_order)[0]["deflection"].values
    lazy = xr.open_dataset(path, engine="morv", cache=False, units=FORCE)["deflection"]
    selections: list[dict[Hashable, int | list[int] | slice]] = [
        {"segment": 0},
        {"segment": 1, "i": 1, "j": 2},  # one curve
        {"segment": 0, "i": -1, "j": 0, "sample": 2},
        {"i": 1, "j": [3, 0]},
        {"segment": [1, 0], "sample": slice(1, None, 2)},
    ]
    for selection in selections:
        key = tuple(selection.get(dim, slice(None)) for dim in lazy.dims)
        want = expected
        for axis, part in reversed(list(enumerate(key))):
            want = np.take(want, np.arange(expected.shape[axis])[part], axis=axis)
        np.testing.assert_array_equal(lazy.isel(selection).values, want, strict=True)
    dataset = opened(path)[0]
    assert pickle.loads(pickle.dumps(dataset)).identical(dataset.load())  # the placement travels too
    pytest.importorskip("dask", reason="the dask extra is installed by `make test`")
    np.testing.assert_array_equal(opened(path, chunks={})[0]["deflection"].values, expected, strict=True)


def test_positions_archive_keeps_the_readers_order(repacked: tuple[pathlib.Path, Changed, str]) -> None:
    path = repacked[0]
    dataset, caught = opened(path, positions="archive")
    assert caught == []
    reader = MorvDataFIle(path)
    for segment in (0, 1):
        values = dataset["height"].sel(segment=segment).values
        archive = reader.get_channel_data("height", segment, "counts")
        np.testing.assert_array_equal(values[..., : archive.shape[-1]], archive, strict=True)
    theirs = xr.open_dataset(path, engine="morv", positions="archive", units=FORCE)
    assert theirs.identical(dataset)
    with pytest.raises(ValueError, match="positions is 'names' or 'archive', not 'grid'"):
        untyped(morv_tools.open_dataset)(path, positions="grid")


# The part of the name in front of "/0/channels/h.dat" for the curve of grid
# position k -> whether the names place the curves (else archive order holds).
STEMS: dict[str, tuple[Callable[[int], str], bool]] = {
    "index/{k}/segments": (lambda k: f"index/{k}/segments", True),
    "only the position": (lambda k: f"{k}", True),
    "leading zeros": (lambda k: f"index/00{k}/segments", True),
    "widths differ: 0, 01, 002": (lambda k: f"index/{k:0{k + 1}d}/segments", True),
    "nine digits": (lambda k: f"index/{k:09d}/segments", True),
    "ten digits": (lambda k: f"index/{k:010d}/segments", False),
    "the last all-digit component": (lambda k: f"run/7/{k}/x7/segments", True),
    "an empty component before it": (lambda k: f"index//{k}/segments", True),
    "an empty component after it": (lambda k: f"index/{k}//segments", False),
    "ends in an empty component": (lambda k: f"index/{k}/", False),
    "the same for all": (lambda k: f"index/{k}/segments/7", False),
    "01 and 1 are one position": (lambda k: f"index/{['01', '1', '2'][k]}/segments", False),
    "beyond the grid": (lambda k: f"index/{k + 1}/segments", False),
    "one without": (lambda k: f"index/{k}/segments" if k else "index/segments", False),
    "names without positions": (lambda k: f"curve-{'abc'[k]}/segments", False),
    "digits that are not ASCII": (lambda k: f"index/{chr(0x660 + k)}/segments", False),
    "a sign": (lambda k: f"index/+{k}/segments", False),
}


@pytest.mark.parametrize("stem", sorted(STEMS))
def test_which_names_give_positions(tmp_path: pathlib.Path, stem: str) -> None:
    name_of, placed = STEMS[stem]
    curves = {k: [float(k)] * (k + 1) for k in range(3)}
    written = [2, 0, 1]  # archive order
    entries = [Entry(f"{name_of(k)}/0/channels/h.dat", pack_samples(curves[k])) for k in written]
    path = write_archive(tmp_path / "map.morv", [*header_entries(map_header([Channel("h")], (1, 3))), *entries])
    assert describe(path).segment(0).repacked == (("h",) if placed else ())
    dataset, caught = opened(path, units=None)
    assert len(caught) == placed
    first_samples = dataset["h"].values[0, 0, :, 0].tolist()
    assert first_samples == ([0.0, 1.0, 2.0] if placed else [2.0, 0.0, 1.0])
