"""Paths as the operating system sees them: names that no ANSI code page
holds, and a path longer than Windows' old 260-character limit.

On Windows the module must open files through the system's wide-character
calls: a name with π survives a Western code page only if it never goes
through one, a CJK name survives no single-byte code page, and an emoji
outside the Basic Multilingual Plane (a surrogate pair in UTF-16) survives
none at all. Each file is read back and compared with the same bytes at an
ASCII name, so that a name mangled into another existing file would show.
"""

import dataclasses
import os
import pathlib
import shutil

import numpy as np
import numpy.typing as npt
import pytest

from checks import WINDOWS
from morv_data_reader import MorvDataFIle
from morv_tools import describe, write_sample_map

# Every channel of the sample map, in its base unit and each converted one.
Reads = dict[tuple[str, int, str], npt.NDArray[np.float64]]


def read_everything(path: str | os.PathLike[str]) -> Reads:
    data = MorvDataFIle(path)
    return {
        (channel, segment, unit): data.get_channel_data(channel, segment, unit)
        for channel in data.get_channels()
        for unit in data.get_channel_units(channel)
        for segment in (0, 1)
    }


def assert_same_reads(reads: Reads, expected: Reads) -> None:
    assert reads.keys() == expected.keys()
    for key, values in expected.items():
        np.testing.assert_array_equal(reads[key], values, err_msg=str(key))


@pytest.fixture(scope="module")
def reference(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A small sample map at an ASCII name, which every test copies."""
    return write_sample_map(tmp_path_factory.mktemp("ascii") / "map.morv", ilength=3, jlength=2, samples=24)


@pytest.mark.parametrize(
    "folder, name",
    [
        # Greek: in no Western code page (1252), though in the Greek one.
        ("Messungen", "Kraftkarte π.morv"),
        # CJK: in no single-byte code page.
        ("測定データ", "力曲線.morv"),
        # Outside the Basic Multilingual Plane: in no ANSI code page at all.
        ("Proben 🔬", "Zelle 🧫.morv"),
        # All of them in one path, which no code page holds together.
        ("π 測定 🔬", "π-力-🧫.morv"),
    ],
)
def test_a_name_outside_the_ansi_code_pages(
    tmp_path: pathlib.Path, reference: pathlib.Path, folder: str, name: str
) -> None:
    path = tmp_path / folder / name
    path.parent.mkdir()
    shutil.copyfile(reference, path)
    expected = read_everything(reference)
    for given in (path, str(path)):
        data = MorvDataFIle(given)
        assert data.location == path
        assert str(data.location) == str(path)
        assert_same_reads(read_everything(given), expected)
    # The companion's extension opens it through its own copy of the path code.
    assert describe(path) == dataclasses.replace(describe(reference), path=path)


def extended_length(path: pathlib.Path) -> pathlib.Path:
    """Where Windows limits paths to 260 characters, its extended-length
    form reaches past the limit; the test makes its files through it."""
    return pathlib.Path("\\\\?\\" + str(path)) if WINDOWS else path


def test_a_path_longer_than_260_characters(tmp_path: pathlib.Path, reference: pathlib.Path) -> None:
    path = tmp_path / ("lange Ordnernamen " * 7) / ("deeper folder names " * 6) / "Kraftkarte π.morv"
    assert len(str(path)) > 260
    made = extended_length(path)
    made.parent.mkdir(parents=True)
    shutil.copyfile(reference, made)
    try:
        with open(path, "rb"):
            pass
    except OSError as refused:
        # Windows without long paths enabled refuses the path to every
        # program. The module passes the path on as it was given (no
        # extended-length prefix, nothing made absolute), so it meets the
        # same limit: that is the system's, and the test records it.
        with pytest.raises(OSError):
            MorvDataFIle(path)
        pytest.skip(f"the system refuses a path of {len(str(path))} characters to Python too: {refused}")
    data = MorvDataFIle(path)
    assert str(data.location) == str(path)
    assert not str(data.location).startswith("\\\\?\\")
    assert_same_reads(read_everything(path), read_everything(reference))
    assert describe(path) == dataclasses.replace(describe(reference), path=path)
