"""Hints: where morv_tools can tell more about a refused map file than the
reader's fixed message, its error carries notes, one line each, that say what
the file is and what to do; the error is otherwise the same."""

import os
import pathlib
import pickle
import random
import traceback
import zipfile
from collections.abc import Callable
from typing import Any, Self

import pytest

import morv_tools
from checks import os_error_message, untyped
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools import _hints as hints
from morv_tools import describe
from morv_tools._exceptions import map_file_error
from morv_tools._map_header import Channel, Conversion, lines, map_header
from morv_tools._writer import (
    HEADER_NAME,
    SHARED_HEADER_NAME,
    Entry,
    build_archive,
    curve_entries,
    header_entries,
    write_archive,
)

GRID = (2, 2)
HEIGHT = Channel("height", type="integer-data")
DEFLECTION = Channel(
    "deflection", conversions={"metres": Conversion("volts", "0", "2"), "newtons": Conversion("metres", "0", "3")}
)
# Unit symbols of deflection: its base slot's and one of its units'.
SYMBOLS = lines(
    "lcd-info.1.encoder.scaling.unit.unit=V", "lcd-info.1.conversion-set.conversion.newtons.scaling.unit.unit=N"
)


def map_entries(header: str = map_header([HEIGHT, DEFLECTION], GRID, first=SYMBOLS)) -> list[Entry]:
    """A 2 x 2 map of two channels in segments 0 and 1, every curve distinct."""
    entries = header_entries(header)
    for segment in (0, 1):
        entries += curve_entries("height", segment, [[segment * 10 + k] * (k + 1) for k in range(4)], "int")
        entries += curve_entries("deflection", segment, [[segment + k / 4] * 3 for k in range(4)])
    return entries


@pytest.fixture(scope="module")
def good(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    return write_archive(tmp_path_factory.mktemp("maps") / "map.morv", map_entries())


def repacked(
    source: pathlib.Path,
    target: pathlib.Path,
    method: int,
    folder: str = "",
    method_of: Callable[[str], int] | None = None,
) -> pathlib.Path:
    """`source` unpacked and packed again with Python's zipfile, every entry
    by `method` (or `method_of` its name) and in `folder` (with the folder
    entries a zip of a folder has)."""
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(target, "w", method) as out:
        if folder:
            out.mkdir(folder)
            out.mkdir(f"{folder}shared-data")
        for name in archive.namelist():
            out.writestr(folder + name, archive.read(name), method_of(name) if method_of else method)
    return target


def only(*names: str) -> Callable[[pathlib.Path, pathlib.Path], bytes]:
    """The entries of the map named `names`, and no others."""
    return lambda _good, _tmp: build_archive(entry for entry in map_entries() if entry.name in names)


def bzip2_copy(good: pathlib.Path, target: pathlib.Path) -> bytes:
    pytest.importorskip("bz2", reason="zipfile compresses with method 12 through the bz2 module")
    return repacked(good, target, zipfile.ZIP_BZIP2).read_bytes()


def cut_short(at: int) -> str:
    return (
        f"the file holds ZIP entries (a local header at byte {at}) but no end record in its last MiB, where a ZIP "
        "archive ends: probably an incomplete copy (a download or a copy cut short); copy it again"
    )


STORED_EVERYWHERE = (
    "all 17 of its non-empty entries are stored without compression (method 0, the default of Python's zipfile "
    "and of zip -0); the reader needs Deflate: re-pack the file with zipfile.ZIP_DEFLATED (or zip without -0)"
)
# How a file is made from the good map -> the hints on it, whatever the
# reader's message.
FILES: dict[str, tuple[Callable[[pathlib.Path, pathlib.Path], bytes], list[str]]] = {
    "empty": (lambda _good, _tmp: b"", ["the file is empty (0 bytes): it was never written, or its copy failed"]),
    "a text file": (
        lambda _good, _tmp: b"time,force\n0.0,1.5\n" * 100,
        ["the file is not a ZIP archive at all (it holds no ZIP entry); a map file is a ZIP archive"],
    ),
    "cut short": (
        lambda good, _tmp: good.read_bytes()[:700],
        [cut_short(0)],
    ),
    "cut short, after other bytes": (
        lambda good, _tmp: b"\0" * 300 + good.read_bytes()[:-30],
        [cut_short(300)],
    ),
    "zipped from its parent folder": (
        lambda good, tmp: repacked(good, tmp / "from-parent.morv", zipfile.ZIP_DEFLATED, "scan-01/").read_bytes(),
        [
            (
                "'header.properties' is in the folder 'scan-01/' of the archive, not at its top level: the folder "
                "was zipped from its parent; zip what the folder holds instead (inside it: zip -r ../map.morv .)"
            )
        ],
    ),
    "no shared header": (
        only(HEADER_NAME, "index/0/segments/0/channels/height.dat"),
        ["the archive has 'header.properties' but no 'shared-data/header.properties'; a map file has both"],
    ),
    "no header": (
        only(SHARED_HEADER_NAME),
        ["the archive has 'shared-data/header.properties' but no 'header.properties'; a map file has both"],
    ),
    "headers twice": (
        lambda _good, _tmp: build_archive([*map_entries(), *header_entries("a=1\n")]),
        [
            (
                "the archive has 2 entries 'header.properties' and 2 'shared-data/header.properties'; "
                "a map file has one of each"
            )
        ],
    ),
    "another ZIP archive": (
        lambda _good, _tmp: build_archive([Entry("notes.txt", b"not a map")]),
        ["a ZIP archive, but no map file: it has neither 'header.properties' nor 'shared-data/header.properties'"],
    ),
    "stored by zipfile": (
        lambda good, tmp: repacked(good, tmp / "stored.morv", zipfile.ZIP_STORED).read_bytes(),
        [STORED_EVERYWHERE],
    ),
    "stored, with ZIP64 end records": (
        lambda _good, _tmp: build_archive(
            [Entry(e.name, e.data, deflate=False) for e in map_entries()], zip64_end=True
        ),
        [STORED_EVERYWHERE],
    ),
    "compressed by another method": (
        lambda good, tmp: bzip2_copy(good, tmp / "bzip2.morv"),
        [
            (
                "all 17 of its non-empty entries are compressed with method 12, not Deflate (method 8); the reader "
                "needs Deflate: re-pack the file with zipfile.ZIP_DEFLATED"
            )
        ],
    ),
    # Nothing to add to the reader's message. The first entry is
    # header.properties: its data follow its 30-byte local header and name.
    "a header entry damaged": (
        lambda good, _tmp: good.read_bytes()[:47] + b"\xff\xff\xff" + good.read_bytes()[50:],
        [],
    ),
}


@pytest.mark.parametrize("case", list(FILES))
def test_a_refused_file_is_told_what_it_is(tmp_path: pathlib.Path, good: pathlib.Path, case: str) -> None:
    make, expected = FILES[case]
    path = tmp_path / "map.morv"
    path.write_bytes(make(good, tmp_path))
    error = file_error(describe, path)
    assert error.strerror == os_error_message(MorvDataFIle, path)  # the reader's message, unchanged
    assert getattr(error, "__notes__", []) == expected
    if expected:  # each a line of its own under the message
        assert traceback.format_exception(error)[-len(expected) :] == [f"{note}\n" for note in expected]


def test_hints_change_nothing_else_of_the_error(tmp_path: pathlib.Path, good: pathlib.Path) -> None:
    path = repacked(good, tmp_path / "stored.morv", zipfile.ZIP_STORED)
    error = file_error(describe, path)
    bare = map_file_error(None, os_error_message(MorvDataFIle, path), str(path))
    assert untyped(error).__notes__ == [STORED_EVERYWHERE]
    facts = (type(error), error.args, error.errno, error.strerror, error.filename, str(error), repr(error))
    assert facts == (type(bare), bare.args, bare.errno, bare.strerror, bare.filename, str(bare), repr(bare))
    # As a Dask worker's error reaches the client: the notes go along.
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.args, copy.filename, str(copy)) == (type(error), error.args, error.filename, str(error))
    assert untyped(copy).__notes__ == [STORED_EVERYWHERE]
    missing = file_error(describe, tmp_path / "missing.morv")  # no hint to give
    assert not hasattr(missing, "__notes__")
    assert not hasattr(pickle.loads(pickle.dumps(missing)), "__notes__")


def test_a_huge_file_is_diagnosed_from_a_few_mib(
    tmp_path: pathlib.Path, good: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # 16 GiB of zeros, sparse where the file system can, then a map stored by zipfile.
    stored = repacked(good, tmp_path / "stored.morv", zipfile.ZIP_STORED).read_bytes()
    path = tmp_path / "huge.morv"
    with path.open("wb") as file:
        file.seek(16 << 30)
        file.write(stored)
    blocks = getattr(os.stat(path), "st_blocks", None)
    if blocks is None or blocks * 512 > 64 << 20:
        pytest.skip("the file system makes no sparse files")
    read: list[int] = []

    class Counted:
        def __init__(self, file: object) -> None:
            self.file = file

        def __getattr__(self, name: str) -> object:
            return getattr(self.file, name)

        def __enter__(self) -> Self:
            return self

        def __exit__(self, *exception: object) -> None:
            untyped(self.file).close()

        def read(self, size: int = -1) -> bytes:
            data: bytes = untyped(self.file).read(size)
            read.append(len(data))
            return data

    monkeypatch.setattr(hints, "open", lambda *arguments: Counted(open(*arguments)), raising=False)  # noqa: SIM115
    error = file_error(describe, path)
    assert untyped(error).__notes__ == [STORED_EVERYWHERE]
    assert 0 < sum(read) <= 4 << 20


def damaged_copies(archive: bytes, seed: int) -> list[bytes]:
    """`archive` cut at every length, and with bytes of its end (the central
    directory and the end record) set to 0, 0xff or a random value."""
    rng = random.Random(seed)
    copies = [archive[:length] for length in range(0, len(archive), 7)]
    copies += [
        archive[:at] + bytes([value]) + archive[at + 1 :]
        for at in range(max(0, len(archive) - 400), len(archive))
        for value in (0, 0xFF, rng.randrange(256))
    ]
    return copies


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_diagnosing_a_damaged_file_never_fails(tmp_path: pathlib.Path, good: pathlib.Path, method: int) -> None:
    archive = repacked(good, tmp_path / "source.morv", method).read_bytes()
    path = tmp_path / "damaged.morv"
    for copy in damaged_copies(archive, method):
        path.write_bytes(copy)
        try:
            describe(path)
            continue
        except OSError as raised:
            error = raised
        assert error.strerror == os_error_message(MorvDataFIle, path)
        notes = getattr(error, "__notes__", [])
        assert all(isinstance(note, str) and "\n" not in note for note in notes), notes


# --- datasets: their arguments and their reads -------------------------------


@pytest.fixture
def needs_xarray() -> None:
    pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")


def failing_at(entries: list[Entry], name: str) -> list[Entry]:
    for entry in entries:
        if entry.name == name:
            entry.compressed_override = b"\xff" * 8
    return entries


DAMAGED = "index/2/segments/1/channels/height.dat"  # grid position (1, 0) by its name
CURVE_NOTE = "the curve that failed: entry '{}', segment 1, channel 'height', grid position (i, j) {}"
# How the map's entries are stored -> the options of open_dataset, and the
# grid position the damaged curve is read for.
ORDERS: dict[str, tuple[Callable[[list[Entry]], list[Entry]], dict[str, str], tuple[int, int]]] = {
    "in order": (lambda entries: entries, {}, (1, 0)),
    # Placed by the names: still position (1, 0).
    "reversed": (lambda entries: entries[:2] + entries[2:][::-1], {}, (1, 0)),
    # In archive order, height's segment 1 reversed: the entry is the second.
    "reversed, archive order": (lambda entries: entries[:2] + entries[2:][::-1], {"positions": "archive"}, (0, 1)),
}
# A read of the dataset that covers the damaged curve.
READS: dict[str, Callable[[Any], object]] = {
    "the variable": lambda dataset: dataset["height"].values,
    "its segment": lambda dataset: dataset["height"].sel(segment=1).values,
    "the curve's last samples": lambda dataset: dataset["height"].isel(segment=1, sample=slice(1, None)).values,
    "on Dask's threads": lambda dataset: dataset["height"].chunk({"segment": 1}).compute(),
}


@pytest.mark.usefixtures("needs_xarray")
@pytest.mark.filterwarnings("ignore::morv_tools.RepackedWarning")
@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("order", list(ORDERS))
def test_a_curve_that_fails_is_named_with_its_entry_and_grid_position(
    tmp_path: pathlib.Path, order: str, read: str
) -> None:
    if read == "on Dask's threads":
        pytest.importorskip("dask", reason="the dask extra is installed by `make test`")
    arrange, options, (i, j) = ORDERS[order]
    path = write_archive(tmp_path / "map.morv", arrange(failing_at(map_entries(), DAMAGED)))
    dataset = morv_tools.open_dataset(path, **untyped(options))
    error = file_error(READS[read], dataset)
    assert error.strerror == os_error_message(MorvDataFIle(path).get_channel_data, "height", 1, "volts")
    assert untyped(error).__notes__ == [CURVE_NOTE.format(DAMAGED, (i, j))]
    assert dataset["height"].isel(segment=1, i=1 - i, j=1 - j).notnull().any()  # the others read


@pytest.mark.usefixtures("needs_xarray")
def test_a_curve_stored_without_compression_is_named_and_so_is_the_cause(
    tmp_path: pathlib.Path, good: pathlib.Path
) -> None:
    def method_of(name: str) -> int:
        return zipfile.ZIP_STORED if name == DAMAGED else zipfile.ZIP_DEFLATED

    path = repacked(good, tmp_path / "map.morv", zipfile.ZIP_DEFLATED, method_of=method_of)
    error = file_error(lambda: morv_tools.open_dataset(path)["height"].values)
    assert untyped(error).__notes__ == [
        CURVE_NOTE.format(DAMAGED, (1, 0)),
        (
            "1 of its 17 non-empty entries is stored without compression (method 0, the default of Python's zipfile "
            "and of zip -0); the reader needs Deflate: re-pack the file with zipfile.ZIP_DEFLATED (or zip without -0)"
        ),
    ]


def symbol_note(symbol: str, unit: str) -> str:
    return f"{symbol!r} is the symbol of the unit {unit!r}; units= takes unit names: units={{'deflection': {unit!r}}}"


@pytest.mark.parametrize(
    "arguments, notes",
    [
        ({"channels": ["Deflection"]}, ["'Deflection': did you mean 'deflection'?"]),
        (
            {"channels": ["height", "hieght", "deflexion"]},
            ["'hieght': did you mean 'height'?", "'deflexion': did you mean 'deflection'?"],
        ),
        ({"channels": "pressure"}, []),
        ({"units": {"Height": "counts"}}, ["'Height': did you mean 'height'?"]),
        ({"units": {"deflection": "newton"}}, ["did you mean 'newtons'?"]),
        ({"units": {"deflection": "N"}}, [symbol_note("N", "newtons")]),
        ({"units": {"deflection": "V"}}, [symbol_note("V", "volts")]),
        ({"units": {"deflection": "furlongs"}}, []),
    ],
)
@pytest.mark.usefixtures("needs_xarray")
def test_a_channel_or_unit_the_file_lacks_is_told_the_nearest_names(
    good: pathlib.Path, arguments: dict[str, object], notes: list[str]
) -> None:
    with pytest.raises(ValueError) as raised:
        morv_tools.open_dataset(good, **untyped(arguments))
    assert getattr(raised.value, "__notes__", []) == notes
