"""Damaged maps and failing stores away from the local disk.

Every byte string of the differential corpus of test_faults (the small map
cut short at every length, each byte flipped, each bit of its directory, a
corrupt Deflate stream in each data entry, sizes recorded beyond the end,
pieces cut out before the directory) gives the same verdicts, messages and
bits through fsspec's memory file system, a file object and an HTTP server
as through the local path: describe, opening a dataset, reading each of its
variables and curves, and the warnings on the way.

A store's own failures are the companion's: a short answer, a server that
ignores Range, an HTTP error, a missing or changed object, each a
MapFileError naming the URL, with the next read right once the store is."""

import pathlib
import struct
import warnings
from collections.abc import Callable, Hashable
from functools import partial

import pytest

import morv_tools
from morv_tools import MapFileError
from morv_tools._sources import SMALL_OBJECT
from morv_tools._writer import (
    END_RECORD_DIRECTORY_OFFSET_FIELD,
    END_RECORD_SIGNATURE,
    build_archive,
    signature_bytes,
)
from object_stores import Place, Placed, RangeServer
from test_faults import (
    COMMENT,
    CORRUPT_STREAMS,
    DATASET_UNITS,
    SMALL_CURVES,
    small_map_bytes,
    small_map_entries,
    with_recorded_sizes,
)

pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")
pytest.importorskip("fsspec", reason="the fsspec extra is installed by `make test`")

import xarray as xr

pytestmark = pytest.mark.timeout(300)

# What each attempt gave: a value (bytes of a read, a description) or an error as compared.
Verdicts = dict[Hashable, object]


def comparable(error: BaseException, shown: str) -> tuple[object, ...]:
    """What a user is told by `error` of the map named `shown`, the name
    taken out: its builtin types, whether it is a MapFileError (which must
    name the map), its error number, message and notes."""
    if isinstance(error, MapFileError):
        assert error.filename == shown, (error.filename, shown)
    builtin = tuple(kind.__name__ for kind in type(error).__mro__ if kind.__module__ == "builtins")
    message = error.strerror if isinstance(error, OSError) and error.strerror is not None else str(error)
    notes = [note.replace(shown, "<map>") for note in getattr(error, "__notes__", [])]
    return (
        builtin,
        isinstance(error, MapFileError),
        getattr(error, "errno", None),
        message.replace(shown, "<map>"),
        notes,
    )


def attempt(call: Callable[[], object], shown: str) -> object:
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - whatever it is, the local file's must be the same
        return comparable(error, shown)


def bits(array: xr.DataArray) -> bytes:
    return array.values.tobytes()


def verdicts(where: Placed, *, curves_alone: bool = True) -> Verdicts:
    """describe, a dataset of segment 0 in DATASET_UNITS opened, each of its
    variables read whole and (with `curves_alone`) each curve alone, and
    the warnings given."""
    got: Verdicts = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        def described() -> object:
            info = morv_tools.describe(where.location, **where.options)
            assert info.path == where.shown or str(info.path) == where.shown
            return {**vars(info), "path": None}

        got["describe"] = attempt(described, where.shown)
        try:
            dataset = xr.open_dataset(
                where.location, engine="morv", cache=False, units=DATASET_UNITS, segments=[0], **where.options
            )
        except Exception as error:  # noqa: BLE001 - compared as above
            got["open"] = comparable(error, where.shown)
        else:
            assert dataset.attrs.pop("source") == where.shown
            got["dataset"] = repr(dataset.attrs)
            for name in sorted(map(str, dataset.data_vars)):
                variable = dataset[name].isel(segment=0)
                got[name] = attempt(partial(bits, variable), where.shown)
                for j in range(2) if curves_alone else ():
                    got[name, j] = attempt(partial(bits, variable.isel(j=j)), where.shown)
    got["warnings"] = [
        (warning.category.__name__, str(warning.message).replace(where.shown, "<map>")) for warning in caught
    ]
    return got


@pytest.fixture(scope="module")
def on_disk(tmp_path_factory: pytest.TempPathFactory) -> Callable[[bytes], Verdicts]:
    """The verdicts of a byte string as a local file, each found once."""
    path = tmp_path_factory.mktemp("local") / "map.morv"
    found: dict[bytes, Verdicts] = {}

    def local_verdicts(data: bytes) -> Verdicts:
        if data not in found:
            path.write_bytes(data)
            found[data] = verdicts(Placed(str(path), None, str(path)))
        return found[data]

    return local_verdicts


def directory_start(data: bytes) -> int:
    end_record = data.rindex(signature_bytes(END_RECORD_SIGNATURE))
    start: int = struct.unpack_from("<I", data, end_record + END_RECORD_DIRECTORY_OFFSET_FIELD)[0]
    return start


def cut_short(small: bytes) -> list[bytes]:
    return [small[:length] for length in range(len(small) + 1)]


def each_byte_flipped(small: bytes) -> list[bytes]:
    return [small[:at] + bytes([small[at] ^ 0xFF]) + small[at + 1 :] for at in range(len(small))]


def a_bit_of_each_directory_byte(small: bytes) -> list[bytes]:
    return [
        small[:at] + bytes([small[at] ^ 1 << at % 8]) + small[at + 1 :]
        for at in range(directory_start(small), len(small) - len(COMMENT))
    ]


def corrupt_streams(_: bytes) -> list[bytes]:
    damaged = []
    for stream in CORRUPT_STREAMS.values():
        for number in range(2, 2 + sum(map(len, SMALL_CURVES.values()))):  # the data entries
            entries = small_map_entries()
            entries[number].compressed_override = stream(entries[number].data)
            damaged.append(build_archive(entries, comment=COMMENT))
    return damaged


def sizes_beyond_the_end(small: bytes) -> list[bytes]:
    name = "index/0/segments/0/channels/height.dat"
    return [
        with_recorded_sizes(small, name, compressed, uncompressed)
        for compressed, uncompressed in [(2**31 - 1, 2**31 - 1), (2**30, 2**30 - 1), (2**22, 2**30 - 1), (9, 8)]
    ]


def pieces_cut_out(small: bytes) -> list[bytes]:
    # Shorter than the directory says: every offset after the cut points too far.
    return [small[:at] + small[at + length :] for at in range(0, directory_start(small), 9) for length in (1, 40)]


CORPUS: dict[str, Callable[[bytes], list[bytes]]] = {
    "cut short": cut_short,
    "each byte flipped": each_byte_flipped,
    "a bit of each directory byte": a_bit_of_each_directory_byte,
    "corrupt deflate streams": corrupt_streams,
    "sizes beyond the end": sizes_beyond_the_end,
    "pieces cut out": pieces_cut_out,
}
# Every string of a family goes through memory, single curves included. A
# file object and HTTP fetch the same plans by other means, so a share of
# the strings goes there, their variables read whole only: over HTTP each
# attempt is a few requests.
ALL_OF_IT = (1, True)
BY_FILE_OBJECT = (4, False)
OVER_HTTP = (6, False)


@pytest.mark.parametrize("family", list(CORPUS))
@pytest.mark.parametrize(
    "place, share", [("memory", ALL_OF_IT), ("file object", BY_FILE_OBJECT), ("http", OVER_HTTP)], indirect=["place"]
)
def test_the_corpus_gives_the_local_files_verdicts(
    place: Place, share: tuple[int, bool], family: str, on_disk: Callable[[bytes], Verdicts]
) -> None:
    step, curves_alone = share
    corpus = CORPUS[family](small_map_bytes())
    failures = 0
    for number, data in enumerate(corpus[::step]):
        expected = {key: value for key, value in on_disk(data).items() if curves_alone or not isinstance(key, tuple)}
        got = verdicts(place(f"map-{number}.morv", data), curves_alone=curves_alone)
        assert got == expected, (family, number * step)
        failures += any(isinstance(value, tuple) and isinstance(value[1], bool) for value in got.values())
    assert failures > 0  # the loop really reads damaged maps
    assert verdicts(place("intact.morv", small_map_bytes())) == on_disk(small_map_bytes())


# --- The store's failures -----------------------------------------------------


@pytest.fixture(scope="module")
def sample_bytes(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    """A map larger than what opening fetches (a small one is fetched whole),
    so that reads fetch ranges."""
    path = tmp_path_factory.mktemp("maps") / "sample.morv"
    data = morv_tools.write_sample_map(path, ilength=12, jlength=10, samples=400, seed=8).read_bytes()
    assert len(data) > SMALL_OBJECT
    return data


@pytest.fixture(scope="module")
def local_values(sample_bytes: bytes, tmp_path_factory: pytest.TempPathFactory) -> dict[str, bytes]:
    path = tmp_path_factory.mktemp("maps") / "local.morv"
    path.write_bytes(sample_bytes)
    dataset = morv_tools.open_dataset(path)
    return {str(name): dataset[name].values.tobytes() for name in dataset.data_vars}


def values_of(dataset: xr.Dataset) -> dict[str, bytes]:
    return {str(name): dataset[name].values.tobytes() for name in dataset.data_vars}


def short_answers(server: RangeServer) -> None:
    server.short_body = True


def server_errors(server: RangeServer) -> None:
    server.fail_after = server.requests  # every later request is answered 500


def range_ignored(server: RangeServer) -> None:
    server.ignore_range = True


def object_removed(server: RangeServer) -> None:
    server.objects.clear()


StoreFault = Callable[[RangeServer], None]
# Each fault, and what its MapFileError's message must hold, if anything.
FAULTS: dict[str, tuple[StoreFault, str | None]] = {
    "short answers": (short_answers, None),
    "HTTP 500": (server_errors, "500"),
    "Range ignored": (range_ignored, None),
    "object removed": (object_removed, None),
}


def assert_store_failure(error: BaseException, url: str, fault: str) -> None:
    assert isinstance(error, MapFileError), repr(error)
    assert error.filename == url
    assert str(error).startswith(f"{url}: ")
    assert isinstance(error, FileNotFoundError) == (fault == "object removed"), repr(error)
    said = FAULTS[fault][1]
    assert said is None or said in str(error.strerror), error.strerror


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("when", ["opening", "reading"])
def test_a_failing_server_gives_a_map_file_error_then_reads_again(
    range_server: RangeServer, sample_bytes: bytes, local_values: dict[str, bytes], fault: str, when: str
) -> None:
    pytest.importorskip("aiohttp", reason="fsspec's HTTP file system needs aiohttp, installed by `make test`")
    url = range_server.put("sample.morv", sample_bytes)
    dataset = morv_tools.open_dataset(url) if when == "reading" else None
    FAULTS[fault][0](range_server)
    try:
        got = values_of(dataset if dataset is not None else morv_tools.open_dataset(url))
    except MapFileError as error:
        assert_store_failure(error, url, fault)
    else:  # read right in spite of it, which only a server that ignores Range may give
        assert fault == "Range ignored"
        assert got == local_values
    # Once the server answers as it should, the same URL reads right.
    range_server.reset()
    range_server.put("sample.morv", sample_bytes)
    if dataset is not None:
        assert values_of(dataset) == local_values
    assert values_of(morv_tools.open_dataset(url)) == local_values


def other_map(sample: bytes, tmp_path: pathlib.Path) -> bytes:
    del sample
    path = morv_tools.write_sample_map(tmp_path / "other.morv", ilength=5, jlength=6, samples=200, seed=9)
    return path.read_bytes()


def one_byte_changed(sample: bytes, _: pathlib.Path) -> bytes:
    middle = len(sample) // 2  # in some entry's data
    return sample[:middle] + bytes([sample[middle] ^ 0x01]) + sample[middle + 1 :]


def replace(where: Placed, place: Place, name: str, data: bytes) -> None:
    if isinstance(where.location, str):
        assert place(name, data).location == where.location
    else:
        where.location.seek(0)
        where.location.truncate()
        where.location.write(data)


@pytest.mark.parametrize(
    "place, change",
    [
        ("memory", other_map),
        ("file object", other_map),
        ("http", other_map),
        ("s3", other_map),
        # The same size: the ETag tells, or where there is none the time of writing.
        ("memory", one_byte_changed),
        ("http", one_byte_changed),
        ("s3", one_byte_changed),
    ],
    indirect=["place"],
)
def test_an_object_changed_since_opening_is_refused_never_read_with_the_old_layout(
    place: Place,
    change: Callable[[bytes, pathlib.Path], bytes],
    sample_bytes: bytes,
    local_values: dict[str, bytes],
    tmp_path: pathlib.Path,
) -> None:
    where = place("sample.morv", sample_bytes)
    dataset = xr.open_dataset(where.location, engine="morv", cache=False, **where.options)
    one_curve = {"segment": 0, "i": 1, "j": 2}
    assert dataset["height"].isel(one_curve).values.shape == (dataset.sizes["sample"],)
    changed = change(sample_bytes, tmp_path)
    replace(where, place, "sample.morv", changed)
    for read in (lambda: values_of(dataset), lambda: dataset["height"].isel(one_curve).values):
        with pytest.raises(MapFileError) as raised:
            read()
        assert raised.value.filename == where.shown
        assert "changed" in str(raised.value.strerror), raised.value.strerror
    # Opened again, it is the new map, as a local file of its bytes reads.
    path = tmp_path / "changed.morv"
    path.write_bytes(changed)
    reopened = attempt(lambda: values_of(morv_tools.open_dataset(where.location, **where.options)), where.shown)
    assert reopened == attempt(lambda: values_of(morv_tools.open_dataset(path)), str(path))
    assert reopened != local_values
