"""Maps read from elsewhere than a local file: fsspec's memory file system, an
open file object, an HTTP server and an S3 endpoint on 127.0.0.1. Each gives
the local file's values bit for bit and its description, names itself by its
URL, keeps the credentials of its storage options to itself, and pickles as
its URL (a Dask cluster's workers open it themselves) or refuses to, clearly."""

import dataclasses
import json
import os
import pathlib
import pickle
import struct
import subprocess
import sys
import threading
import warnings
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest

import morv_tools
from checks import WINDOWS, untyped
from morv_tools import MapFileError, RepackedWarning, describe
from morv_tools._writer import Entry, PackedEntry, build_archive, channel_entry_name, header_entries, pack_samples
from object_stores import FAKE_KEY, FAKE_SECRET, MemoryStore, Place, Placed, RangeServer, S3Bucket

pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")
pytest.importorskip("fsspec", reason="the fsspec extra is installed by `make test`")

import xarray as xr

# A hung server, store or cluster fails its test instead of the run.
pytestmark = pytest.mark.timeout(120)

FORCE = {"vDeflection": "force"}


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A sample map larger than what opening fetches from its two ends, so
    that reads fetch ranges of their own."""
    path = morv_tools.write_sample_map(
        tmp_path_factory.mktemp("maps") / "sample.morv", ilength=9, jlength=7, samples=300, seed=4
    )
    assert path.stat().st_size > 3 << 17
    return path


def with_local_extra(entry: Entry, length: int) -> PackedEntry:
    """`entry` packed with an extra field of `length` bytes in its local
    header (one unknown block), where its directory record has none."""
    packed = entry.pack()
    assert not packed.zip64
    header_length = 30  # the fixed part of a local header; the extra field's length is its last field
    name_end = header_length + len(packed.name)
    extra = struct.pack("<HH", 0xCAFE, length - 4) + bytes(length - 4)
    written = packed.written[: header_length - 2] + struct.pack("<H", length) + packed.name + extra
    return packed._replace(written=written + packed.written[name_end:])


@pytest.fixture(scope="module")
def long_local_extras(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A 3 x 2 map whose local headers carry extra fields the directory does
    not have, the longest far longer than any margin a plan of ranges leaves."""
    from morv_tools._map_header import Channel, map_header

    header = map_header([Channel("h")], (3, 2))
    entries = header_entries(header)
    curves = [Entry(channel_entry_name(k, 0, "h"), pack_samples([k + 0.5, -k, 2.0**k])) for k in range(6)]
    lengths = [4, 100, 1_000, 40_000, 65_535, 40]  # the longest the field holds
    packed: list[Entry | PackedEntry] = [*entries]
    packed += [with_local_extra(curve, length) for curve, length in zip(curves, lengths, strict=True)]
    path = tmp_path_factory.mktemp("maps") / "long-extras.morv"
    path.write_bytes(build_archive(packed))
    return path


def placed_copy(place: Place, path: pathlib.Path) -> Placed:
    return place(path.name, path.read_bytes())


def assert_same_dataset(remote: xr.Dataset, local: xr.Dataset, shown: str) -> None:
    """Every variable's values bit for bit, whole and in selections, and the
    same coordinates and attributes but "source", which is `shown`."""
    assert remote.attrs.pop("source") == shown
    assert local.attrs.pop("source") is not None
    xr.testing.assert_identical(remote, local)  # the values too: NaN where NaN, -0.0 where -0.0
    for name in local.data_vars:
        assert remote[name].values.tobytes() == local[name].values.tobytes(), name
        for selection in (
            {"segment": -1, "i": -1, "j": 0},
            {"i": [-1, 0], "j": slice(None, None, 2), "sample": slice(2, -1)},
        ):
            assert remote[name].isel(selection).values.tobytes() == local[name].isel(selection).values.tobytes()


def test_the_values_are_the_local_files_bit_for_bit(place: Place, sample: pathlib.Path) -> None:
    where = placed_copy(place, sample)
    local = morv_tools.open_dataset(sample, units=FORCE)
    assert_same_dataset(morv_tools.open_dataset(where.location, units=FORCE, **where.options), local, where.shown)
    lazy = xr.open_dataset(where.location, engine="morv", units=FORCE, chunks={}, **where.options)
    assert lazy["vDeflection"].chunks is not None  # read by Dask's threads
    assert_same_dataset(lazy.compute(), morv_tools.open_dataset(sample, units=FORCE), where.shown)


def test_local_headers_with_longer_extra_fields_read_the_same(place: Place, long_local_extras: pathlib.Path) -> None:
    where = placed_copy(place, long_local_extras)
    local = morv_tools.open_dataset(long_local_extras)
    expected = [[[k + 0.5, -k, 2.0**k] for k in range(j, 6, 2)] for j in range(2)]
    assert local["h"].isel(segment=0).values.transpose(1, 0, 2).tolist() == expected
    remote = morv_tools.open_dataset(where.location, **where.options)
    for curve in range(6):
        i, j = divmod(curve, 2)
        assert (
            remote["h"].isel(segment=0, i=i, j=j).values.tobytes()
            == local["h"].isel(segment=0, i=i, j=j).values.tobytes()
        )
    assert_same_dataset(remote, local, where.shown)


def test_describe_gives_the_local_files_description(place: Place, sample: pathlib.Path) -> None:
    where = placed_copy(place, sample)
    info = describe(where.location, **where.options)
    assert type(info.path) is str
    assert info.path == where.shown
    assert dataclasses.replace(info, path=sample) == describe(sample)
    assert repr(info).startswith(f"<MapInfo {where.shown!r}: ")


def test_describe_of_an_open_file_is_named_by_it(sample: pathlib.Path) -> None:
    with open(sample, "rb") as file:
        info = describe(file)
        values = morv_tools.open_dataset(file, units=FORCE)["vDeflection"].values
        assert file.tell() == 0  # its position is put back
    assert (type(info.path), info.path) == (str, str(sample))
    assert dataclasses.replace(info, path=sample) == describe(sample)
    assert values.tobytes() == morv_tools.open_dataset(sample, units=FORCE)["vDeflection"].values.tobytes()


def test_a_file_url_reads_as_its_path(sample: pathlib.Path) -> None:
    url = sample.as_uri()
    assert url.startswith("file://")
    assert_same_dataset(morv_tools.open_dataset(url, units=FORCE), morv_tools.open_dataset(sample, units=FORCE), url)
    assert describe(url).path == url


def test_a_file_object_that_cannot_seek_is_refused_clearly(sample: pathlib.Path) -> None:
    if WINDOWS:
        pytest.skip("a pipe on Windows may take a seek")
    reading, writing = os.pipe()
    with open(reading, "rb") as pipe, open(writing, "wb") as feed:
        feed.write(sample.read_bytes()[:1000])
        feed.flush()
        with pytest.raises(MapFileError) as raised:
            describe(pipe)
    assert raised.value.filename == "<_io.BufferedReader>"
    assert "seek" in str(raised.value.strerror), raised.value.strerror


def test_a_file_object_of_text_is_refused_before_it_is_read(sample: pathlib.Path) -> None:
    with open(sample, encoding="latin-1") as text:
        for call in (describe, morv_tools.open_dataset):
            with pytest.raises(TypeError) as raised:
                call(untyped(text))
            assert "binary" in str(raised.value)
        assert text.tell() == 0


def test_opening_and_reads_fetch_few_ranges(range_server: RangeServer, sample: pathlib.Path) -> None:
    size = sample.stat().st_size
    url = range_server.put("sample.morv", sample.read_bytes())
    dataset = xr.open_dataset(url, engine="morv", cache=False, units=FORCE)
    # The size and ETag, then the tail and the head of the object together
    # (of a map this small, the whole object).
    assert range_server.requests <= 3, range_server.log
    assert range_server.bytes_sent <= size
    local = morv_tools.open_dataset(sample, units=FORCE)
    for selection, most in [({"segment": 1, "i": 4, "j": 6}, 2), ({"segment": 0}, 65)]:
        range_server.reset()
        got = dataset["vDeflection"].isel(selection).values
        assert got.tobytes() == local["vDeflection"].isel(selection).values.tobytes()
        assert range_server.requests <= most, range_server.log
        assert range_server.bytes_sent <= size
        assert ("HEAD", None) in range_server.log  # whether the object is still the one opened


@pytest.mark.parametrize("datasets", ["one", "one each"])
def test_one_file_object_shared_by_threads(sample: pathlib.Path, datasets: str) -> None:
    # Eight threads read curves of one file, unbuffered (its reads let other
    # threads run between a seek and a read), through one dataset or a
    # dataset each: the file's position is what they share.
    local = morv_tools.open_dataset(sample, units=FORCE)["vDeflection"]
    start = threading.Barrier(8)

    def reads(worker: int) -> list[bool]:
        start.wait()
        same = []
        for round_ in range(6):
            one = {"segment": round_ % 2, "i": worker, "j": round_}
            dataset = shared if shared is not None else morv_tools.open_dataset(file, units=FORCE, threads=1)
            same.append(dataset["vDeflection"].isel(one).values.tobytes() == local.isel(one).values.tobytes())
        return same

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        with open(sample, "rb", buffering=0) as file, ThreadPoolExecutor(8) as pool:
            shared = morv_tools.open_dataset(file, units=FORCE, threads=1) if datasets == "one" else None
            outcomes = list(pool.map(reads, range(8)))
    finally:
        sys.setswitchinterval(interval)
    assert outcomes == [[True] * 6] * 8


@pytest.mark.parametrize("place", ["memory", "http", "s3"], indirect=True)
def test_a_missing_object_is_a_file_not_found_error_naming_the_url(place: Place, sample: pathlib.Path) -> None:
    where = placed_copy(place, sample)
    missing = str(where.location).replace("sample.morv", "missing.morv")
    for call in (lambda: describe(missing, **where.options), lambda: morv_tools.open_dataset(missing, **where.options)):
        with pytest.raises(MapFileError) as raised:
            call()
        assert isinstance(raised.value, FileNotFoundError)
        assert raised.value.filename == missing
        assert str(raised.value).startswith(f"{missing}: ")


def run_morv_info(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "morv_tools", *arguments], check=False, capture_output=True, text=True, timeout=60
    )


def test_morv_info_of_a_url(range_server: RangeServer, s3_store: S3Bucket, sample: pathlib.Path) -> None:
    local = run_morv_info(str(sample))
    assert local.returncode == 0, local.stderr
    http_url = range_server.put("sample.morv", sample.read_bytes())
    s3_url = s3_store.put("sample.morv", sample.read_bytes())
    options = json.dumps(s3_store.storage_options)
    # Without credentials among the options, s3fs takes the environment's.
    from_environment = json.dumps({"endpoint_url": s3_store.storage_options["endpoint_url"]})
    for url, arguments in [
        (http_url, []),
        (s3_url, ["--storage-options", options]),
        (s3_url, ["--storage-options", from_environment]),
    ]:
        result = run_morv_info(*arguments, url)
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout == local.stdout.replace(str(sample), url, 1)
        assert FAKE_SECRET not in result.stdout
        as_json = run_morv_info("--json", *arguments, url)
        assert json.loads(as_json.stdout)["path"] == url


@pytest.mark.parametrize(
    "options",
    [
        '{"secret": "' + FAKE_SECRET + '", ',
        '["' + FAKE_SECRET + '"]',
        '{"key": 1, "secret": "' + FAKE_SECRET + '", "client_kwargs": 5}',
    ],
)
def test_morv_info_refuses_bad_storage_options_without_showing_them(range_server: RangeServer, options: str) -> None:
    url = range_server.put("missing-or-not.morv", b"")
    result = run_morv_info("--storage-options", options, url)
    assert result.returncode in (1, 2)
    assert result.stderr != ""
    assert FAKE_SECRET not in result.stdout + result.stderr


# --- Credentials --------------------------------------------------------------


def texts_of(value: object) -> Iterator[str]:
    """Every text a user could be shown of `value`: str and repr, and of an
    exception its args, filename and notes too; of a dataset its attributes,
    encoding and those of its variables."""
    yield str(value)
    yield repr(value)
    if isinstance(value, BaseException):
        yield from map(repr, value.args)
        yield repr(getattr(value, "filename", None))
        yield from getattr(value, "__notes__", [])
        # The exceptions a traceback shows with it.
        chained = value.__cause__ or (None if value.__suppress_context__ else value.__context__)
        if chained is not None:
            yield from texts_of(chained)
    if isinstance(value, xr.Dataset):
        yield repr(value.attrs)
        yield repr(value.encoding)
        for variable in value.variables.values():
            yield repr(variable.attrs)
            yield repr(variable.encoding)


def repacked() -> bytes:
    """A small map whose curves' entries are stored out of the names' order."""
    from morv_tools._map_header import Channel, map_header

    entries = [Entry(channel_entry_name(k, 0, "h"), pack_samples([float(k)])) for k in range(12)]
    return build_archive(header_entries(map_header([Channel("h")], (3, 4))) + sorted(entries, key=lambda e: e.name))


def test_credentials_are_never_shown(s3_store: S3Bucket, sample: pathlib.Path) -> None:
    options = s3_store.storage_options
    assert options["secret"] == FAKE_SECRET
    good = s3_store.put("sample.morv", sample.read_bytes())
    damaged = s3_store.put("damaged.morv", sample.read_bytes()[:5000])
    shuffled = s3_store.put("repacked.morv", repacked())
    shown: list[object] = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset = morv_tools.open_dataset(good, storage_options=options, units=FORCE)
        shown += [dataset, dataset["vDeflection"], describe(good, storage_options=options)]
        morv_tools.open_dataset(shuffled, storage_options=options, segments=[0, 5])
        for call in (
            lambda: describe(damaged, storage_options=options),
            lambda: morv_tools.open_dataset(s3_store.url("missing.morv"), storage_options=options),
            lambda: describe(f"s3://no-such-bucket-{s3_store.name}/map.morv", storage_options=options),
        ):
            with pytest.raises(MapFileError) as raised:
                call()
            shown.append(raised.value)
        s3_store.put("sample.morv", sample.read_bytes()[:-1])  # changed since it was opened
        with pytest.raises(MapFileError) as raised:
            dataset["vDeflection"].values  # noqa: B018 - the read is the test
        shown.append(raised.value)
    categories = {warning.category for warning in caught}
    assert RepackedWarning in categories
    shown += [warning.message for warning in caught]
    texts = [text for value in shown for text in texts_of(value)]
    assert all(FAKE_SECRET not in text and FAKE_KEY not in text for text in texts), [
        text for text in texts if FAKE_SECRET in text or FAKE_KEY in text
    ]


@pytest.mark.parametrize("in_url", [True, False], ids=["in the URL", "in a header"])
def test_credentials_of_http_are_never_shown(range_server: RangeServer, sample: pathlib.Path, in_url: bool) -> None:
    range_server.put("sample.morv", sample.read_bytes())
    plain = range_server.url("sample.morv")
    url = plain.replace("http://", f"http://reader:{FAKE_SECRET}@") if in_url else plain
    options = None if in_url else {"headers": {"Authorization": f"Bearer {FAKE_SECRET}"}}
    dataset = morv_tools.open_dataset(url, storage_options=options, units=FORCE)
    info = describe(url, storage_options=options)
    shown: list[object] = [dataset, info]
    assert dataset.attrs["source"] == info.path
    assert info.path == plain.replace("http://", "http://***@") if in_url else plain
    range_server.fail_after = range_server.requests  # every later request fails
    with pytest.raises(MapFileError) as raised:
        dataset["vDeflection"].values  # noqa: B018 - the read is the test
    shown.append(raised.value)
    range_server.reset()
    # A missing object, and a port nothing listens on.
    for elsewhere in (url.replace("sample", "other"), url.replace(f":{range_server.port}/", ":1/")):
        with pytest.raises(MapFileError) as raised:
            describe(elsewhere, storage_options=options)
        shown.append(raised.value)
    texts = [text for value in shown for text in texts_of(value)]
    assert all(FAKE_SECRET not in text and FAKE_KEY not in text for text in texts), [
        text for text in texts if FAKE_SECRET in text or FAKE_KEY in text
    ]


# --- Pickling -----------------------------------------------------------------

# Reads a pickled dataset from standard input, writes its values to standard output.
READ_PICKLED = """
import pickle, sys
dataset = pickle.load(sys.stdin.buffer)
sys.stdout.buffer.write(b"".join(dataset[name].values.tobytes() for name in sorted(dataset.data_vars)))
"""


def all_values(dataset: xr.Dataset) -> bytes:
    return b"".join(dataset[name].values.tobytes() for name in sorted(map(str, dataset.data_vars)))


@pytest.mark.parametrize("place", ["http", "s3"], indirect=True)
def test_a_url_dataset_pickles_and_reads_in_another_process(place: Place, sample: pathlib.Path) -> None:
    where = placed_copy(place, sample)
    dataset = morv_tools.open_dataset(where.location, units=FORCE, **where.options)
    copy = pickle.dumps(dataset)
    result = subprocess.run(
        [sys.executable, "-c", READ_PICKLED], input=copy, capture_output=True, check=False, timeout=60
    )
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == all_values(morv_tools.open_dataset(sample, units=FORCE))


@pytest.mark.parametrize("place", ["memory", "file object"], indirect=True)
@pytest.mark.parametrize("chunks", [None, {}], ids=["loaded lazily", "dask"])
def test_a_dataset_of_this_process_alone_refuses_to_pickle(
    place: Place, sample: pathlib.Path, chunks: dict[str, int] | None
) -> None:
    where = placed_copy(place, sample)
    dataset = xr.open_dataset(where.location, engine="morv", chunks=chunks, **where.options)
    for value in (dataset, dataset["vDeflection"]):
        with pytest.raises(TypeError) as raised:
            pickle.dumps(value)
        assert where.shown in str(raised.value)
        assert "process" in str(raised.value)
    # Where it is, it still reads.
    assert all_values(dataset) == all_values(morv_tools.open_dataset(sample))


def test_open_mfdataset_over_s3_on_a_cluster(s3_store: S3Bucket, cluster: Any, tmp_path: pathlib.Path) -> None:
    from dask import distributed

    paths = [
        morv_tools.write_sample_map(tmp_path / f"map-{seed}.morv", ilength=3, jlength=4, samples=60, seed=seed)
        for seed in range(1, 5)
    ]
    urls = [s3_store.put(path.name, path.read_bytes()) for path in paths]
    with distributed.Client(cluster) as client:
        dataset = xr.open_mfdataset(
            urls,
            engine="morv",
            storage_options=s3_store.storage_options,
            combine="nested",
            concat_dim="map",
            parallel=True,  # opened by the workers too
            units=FORCE,
        )
        assert dataset["vDeflection"].chunks == ((1,) * 4, (1, 1), (3,), (4,), (dataset.sizes["sample"],))
        # The reads run on the workers, which reach the endpoint themselves.
        futures = client.compute([dataset["vDeflection"].data, dataset["height"].data])
        deflection, height = client.gather(futures)
        held = client.run(lambda: "opened")  # every worker still answers
    assert len(held) == 2
    local = xr.open_mfdataset(paths, engine="morv", combine="nested", concat_dim="map", units=FORCE)
    assert deflection.tobytes() == local["vDeflection"].values.tobytes()
    assert height.tobytes() == local["height"].values.tobytes()


def test_a_memory_dataset_sent_to_a_cluster_fails_at_once(
    memory_store: MemoryStore, cluster: Any, sample: pathlib.Path
) -> None:
    from dask import distributed

    url = memory_store.put("sample.morv", sample.read_bytes())
    dataset = xr.open_dataset(url, engine="morv", chunks={})
    with distributed.Client(cluster) as client, pytest.raises(TypeError) as raised:
        client.compute(dataset["vDeflection"].data).result(timeout=60)
    error: BaseException | None = raised.value
    messages = []
    while error is not None:
        messages.append(str(error))
        error = error.__cause__ or error.__context__
    assert any(url in message and "process" in message for message in messages), messages
