"""Fixtures of the stores a map is read from (object_stores): an HTTP server
of byte ranges, an S3 endpoint with a bucket per test, fsspec's memory file
system, and `place`, which puts a map in each of them and in a file object
in turn. Each server starts and stops on 127.0.0.1 within the run, and no
fixture leaves a file-system instance of fsspec behind it."""

import io
from collections.abc import Iterator

import pytest

from object_stores import (
    MemoryStore,
    Place,
    Placed,
    RangeServer,
    S3Bucket,
    S3Endpoint,
    clear_fsspec_instances,
    no_real_cloud_configuration,
)


@pytest.fixture
def range_server() -> Iterator[RangeServer]:
    """A RangeServer of no objects yet, its counters at none."""
    with RangeServer() as server:
        yield server
    clear_fsspec_instances()


@pytest.fixture(scope="session")
def s3_endpoint(tmp_path_factory: pytest.TempPathFactory) -> Iterator[S3Endpoint]:
    """moto's S3 on 127.0.0.1 for the whole run, and an environment in which
    neither this process nor the ones it starts reads this machine's cloud
    configuration."""
    pytest.importorskip("moto.server", reason="moto's server mode is installed by `make test`")
    pytest.importorskip("s3fs", reason="s3fs is installed by `make test`")
    with pytest.MonkeyPatch.context() as patch:
        for name, value in no_real_cloud_configuration(tmp_path_factory.mktemp("no-cloud")).items():
            if value is None:
                patch.delenv(name, raising=False)
            else:
                patch.setenv(name, value)
        with S3Endpoint() as endpoint:
            yield endpoint
        clear_fsspec_instances()


@pytest.fixture
def s3_store(s3_endpoint: S3Endpoint) -> Iterator[S3Bucket]:
    """An empty bucket of its own on the S3 endpoint, removed afterwards."""
    bucket = s3_endpoint.bucket()
    yield bucket
    bucket.remove()
    clear_fsspec_instances()


@pytest.fixture
def memory_store() -> Iterator[MemoryStore]:
    """fsspec's memory file system, emptied afterwards."""
    pytest.importorskip("fsspec", reason="fsspec is installed by `make test`")
    store = MemoryStore()
    yield store
    store.clear()
    clear_fsspec_instances()


# Where `place` puts a map, one test each; a test picks some with
# @pytest.mark.parametrize("place", [...], indirect=True).
PLACES = ("memory", "file object", "http", "s3")


@pytest.fixture(params=PLACES)
def place(request: pytest.FixtureRequest) -> Place:
    """Puts bytes under a name in one store (an io.BytesIO of them for "file
    object") and says how to open them."""
    kind: str = request.param
    if kind == "file object":
        return lambda _, data: Placed(io.BytesIO(data), None, "<_io.BytesIO>")
    if kind == "http":
        pytest.importorskip("fsspec", reason="fsspec is installed by `make test`")
        pytest.importorskip("aiohttp", reason="fsspec's HTTP file system needs aiohttp, installed by `make test`")
    store = request.getfixturevalue({"memory": "memory_store", "http": "range_server", "s3": "s3_store"}[kind])

    def put(name: str, data: bytes) -> Placed:
        url = store.put(name, data)
        return Placed(url, store.storage_options or None, url)

    return put
