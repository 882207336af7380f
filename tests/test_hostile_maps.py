"""Hostile maps through the companion: a damaged recorded size, an entry of a
channel the header does not list, names of thousands of readings and a huge
grid cost what their bytes allow, and the reader's verdicts stand. A damaged
entry fails when its curve is read, with the reader's message; nothing of it
widens the other curves. Each file is also opened, described and read in a
child process bounded in address space and in time."""

import dataclasses
import json
import os
import pathlib
import subprocess
import sys
from collections.abc import Callable
from typing import Unpack

import numpy as np
import pytest

from checks import needs_linux, os_error_message
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools import describe
from morv_tools._map_header import Channel, map_header
from morv_tools._writer import Entry, EntryOptions, channel_entry_name, pack_samples, write_map_file
from morv_tools.cli import summary

pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")

import morv_tools

CHANNELS = [Channel("height"), Channel("deflection")]
# Two curves a channel; deflection's are the longer, 160 bytes each.
CURVES = {
    "height": [[float(k) + 100 * p for k in range(30)] for p in range(2)],
    "deflection": [[-float(k) - 100 * p for k in range(40)] for p in range(2)],
}
LONGEST = 40
GRID = (1, 2)


def intact(positions: tuple[int, int] = (0, 1)) -> list[Entry]:
    """Both channels' curves, the k-th named for grid position positions[k]."""
    return [
        Entry(channel_entry_name(position, 0, channel), pack_samples(curve))
        for channel, curves in CURVES.items()
        for position, curve in zip(positions, curves, strict=True)
    ]


def damaged(**recorded: Unpack[EntryOptions]) -> list[Entry]:
    """The intact map but for what the directory records of deflection's
    second entry."""
    entries = intact()
    entries[-1] = dataclasses.replace(entries[-1], **recorded)
    return entries


def with_entries(*extra: Entry) -> Callable[[], list[Entry]]:
    return lambda: [*intact(), *extra]


LONG_NAME = Entry("/0/channels/" * 5400 + "0.dat", pack_samples([1.0]))
HUGE_STRAY = Entry(channel_entry_name(0, 0, "ghost"), pack_samples([1.0]), zip64=True, uncompressed_size=2**62)


@dataclasses.dataclass(frozen=True)
class Hostile:
    entries: Callable[[], list[Entry]]
    grid: tuple[int, int] = GRID
    # Where the curves of each channel sit (flat grid indices).
    positions: tuple[int, int] = (0, 1)


# The files the bounded child opens, each with intact curves of height.
HOSTILE = {
    "one name of 5,400 readings": Hostile(with_entries(LONG_NAME)),
    "four names of 5,400 readings": Hostile(with_entries(*[LONG_NAME] * 4)),
    "size 2**31 + 160": Hostile(lambda: damaged(uncompressed_size=2**31 + 160)),
    "ZIP64 size 2**62": Hostile(lambda: damaged(zip64=True, uncompressed_size=2**62)),
    "stray channel of size 2**62": Hostile(with_entries(HUGE_STRAY)),
    # Two curves named out of archive order: placed by the names.
    "grid 30,000 x 30,000": Hostile(lambda: intact((899_999_999, 30_001)), (30_000, 30_000), (899_999_999, 30_001)),
    "grid 10**6 x 10**6": Hostile(lambda: intact((999_999_999, 5)), (10**6, 10**6), (999_999_999, 5)),
}


def write(path: pathlib.Path, hostile: Hostile) -> pathlib.Path:
    return write_map_file(path, map_header(CHANNELS, hostile.grid), hostile.entries())


def padded(curve: list[float], samples: int = LONGEST) -> np.ndarray:
    return np.concatenate([curve, np.full(samples - len(curve), np.nan)])


@pytest.mark.filterwarnings("ignore::morv_tools.RepackedWarning")
@pytest.mark.parametrize("name", list(HOSTILE))
def test_a_hostile_map_reads_its_intact_curves(tmp_path: pathlib.Path, name: str) -> None:
    hostile = HOSTILE[name]
    path = write(tmp_path / "hostile.morv", hostile)
    dataset = morv_tools.open_dataset(path, threads=1)
    assert dict(dataset.sizes) == {"segment": 1, "i": hostile.grid[0], "j": hostile.grid[1], "sample": LONGEST}
    height = dataset["height"].isel(segment=0)
    for position, curve in zip(hostile.positions, CURVES["height"], strict=True):
        i, j = divmod(position, hostile.grid[1])
        np.testing.assert_array_equal(height.isel(i=i, j=j).values, padded(curve), strict=True)
    if 1 not in hostile.positions:
        assert np.isnan(height.isel(i=0, j=1).values).all()
    # What morv-info shows stays a screenful, whatever the names hold.
    assert len(summary(describe(path))) < 4096


# A recorded size of deflection's second entry that no read shows true
# (an entry of 160 bytes) -> what the reader says of that entry.
DAMAGED_SIZES: dict[str, tuple[EntryOptions, str]] = {
    "bit 31 set": ({"uncompressed_size": 2**31 + 160}, "Invalid size: expected 2147483808, got 160"),
    "ZIP64 2**62": ({"zip64": True, "uncompressed_size": 2**62}, "Invalid size: expected 4611686018427387904, got 160"),
    # No more than Deflate can make of its bytes, so inflated to be checked.
    "could be true": ({"uncompressed_size": 4000}, "Invalid size: expected 4000, got 160"),
    "one sample more": ({"uncompressed_size": 164}, "Invalid size: expected 164, got 160"),
}


@pytest.mark.parametrize("name", list(DAMAGED_SIZES))
def test_a_damaged_recorded_size_widens_no_curve_and_fails_when_read(tmp_path: pathlib.Path, name: str) -> None:
    recorded, message = DAMAGED_SIZES[name]
    path = write_map_file(tmp_path / "damaged.morv", map_header(CHANNELS, GRID), damaged(**recorded))
    reader = MorvDataFIle(path)
    assert os_error_message(reader.get_channel_data, "deflection", 0, "volts") == message
    dataset = morv_tools.open_dataset(path)
    assert dataset.sizes["sample"] == LONGEST
    assert describe(path).segment(0).max_samples == LONGEST
    height = reader.get_channel_data("height", 0, "volts")
    assert dataset["height"].values.tobytes() == np.stack([padded(c) for c in CURVES["height"]])[None, None].tobytes()
    assert dataset["height"].values[0, ..., :30].tobytes() == height.tobytes()
    # The damaged entry's curve fails as the reader's does; the other reads.
    for read in (lambda: dataset["deflection"].values, lambda: dataset["deflection"].isel(j=1).values):
        error = file_error(read)
        assert (error.filename, error.strerror) == (str(path), message)
    np.testing.assert_array_equal(dataset["deflection"].isel(segment=0, i=0, j=0).values, CURVES["deflection"][0])


@pytest.mark.parametrize(
    "stray, described",
    [(HUGE_STRAY, LONGEST), (Entry(channel_entry_name(0, 0, "ghost"), pack_samples([2.0] * 1000)), 1000)],
    ids=["size 2**62", "a true size of 1000 samples"],
)
def test_entries_of_a_channel_the_header_lacks_widen_no_variable(
    tmp_path: pathlib.Path, stray: Entry, described: int
) -> None:
    path = write_map_file(tmp_path / "stray.morv", map_header(CHANNELS, GRID), [*intact(), stray])
    # describe counts every entry whose size is shown true; the dataset has
    # variables of the header's channels alone, and so their curves only.
    info = describe(path)
    assert (info.segment(0).channels, info.segment(0).max_samples) == (("deflection", "ghost", "height"), described)
    dataset = morv_tools.open_dataset(path)
    assert list(dataset.data_vars) == ["deflection", "height"]
    assert dataset.sizes["sample"] == LONGEST
    reader = MorvDataFIle(path)
    for channel in CURVES:
        curves = reader.get_channel_data(channel, 0, "volts")
        values = dataset[channel].values[0]
        assert values[..., : curves.shape[-1]].tobytes() == curves.tobytes()
        assert np.isnan(values[..., curves.shape[-1] :]).all()


# Opens the map, describes it and reads one curve, under an address-space
# limit set once the imports are done and a warm-up read has made xarray's
# first-use state (its engines, its lazily imported modules).
_BOUNDED_CHILD = """
import json, resource, sys
import numpy, xarray
import morv_tools
from morv_tools.cli import summary

def kib(field):
    status = open("/proc/self/status").read()
    return int(status.split(field + ":")[1].split()[0])

def open_describe_read(path, i, j):
    dataset = morv_tools.open_dataset(path, threads=1)
    curve = dataset["height"].isel(segment=0, i=i, j=j).values
    return dataset.sizes["sample"], len(summary(morv_tools.describe(path))), curve.tolist()

open_describe_read(sys.argv[1], 0, 0)
baseline = kib("VmSize")
limit = (baseline << 10) + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
print("ready", flush=True)
path, i, j = json.loads(sys.stdin.readline())
samples, shown, curve = open_describe_read(path, i, j)
print(json.dumps({"samples": samples, "shown": shown, "curve": curve, "growth_kib": kib("VmPeak") - baseline}))
"""
# One thread everywhere: a thread's stack and its allocator's arena would
# count against the limit.
_ONE_THREAD = dict.fromkeys(("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"), "1")


@needs_linux
@pytest.mark.parametrize("name", list(HOSTILE))
def test_a_hostile_map_opens_describes_and_reads_in_256_mib_and_2_seconds(tmp_path: pathlib.Path, name: str) -> None:
    hostile = HOSTILE[name]
    path = write(tmp_path / "hostile.morv", hostile)
    warm_up = write_map_file(tmp_path / "intact.morv", map_header(CHANNELS, GRID), intact())
    child = subprocess.Popen(
        [sys.executable, "-W", "ignore", "-c", _BOUNDED_CHILD, str(warm_up)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**os.environ, **_ONE_THREAD, "MALLOC_ARENA_MAX": "1"},
    )
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == b"ready\n", child.communicate()[1].decode()
        i, j = divmod(hostile.positions[0], hostile.grid[1])
        out, err = child.communicate(json.dumps([str(path), i, j]).encode() + b"\n", timeout=2)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err.decode()
    result = json.loads(out)
    assert result["samples"] == LONGEST
    assert result["shown"] < 4096
    np.testing.assert_array_equal(result["curve"], padded(CURVES["height"][0]))
    assert result["growth_kib"] < 256 << 10
