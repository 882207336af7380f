"""Fixtures of the stores a map is read from (object_stores): an HTTP server
of byte ranges, an S3 endpoint with a bucket per test, fsspec's memory file
system, and `place`, which puts a map in each of them and in a file object
in turn. Each server starts and stops on 127.0.0.1 within the run, and no
fixture leaves a file-system instance of fsspec behind it."""

import io
import os
from collections.abc import Iterator
from typing import Any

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


@pytest.fixture(scope="module")
def cluster() -> Iterator[Any]:
    """A Dask cluster of two worker processes, for a module's tests."""
    distributed = pytest.importorskip("dask.distributed", reason="the dask extra is installed by `make test`")
    with pytest.MonkeyPatch.context() as patch:
        # Under the leak checker every worker process would scan its whole
        # heap when it exits (an interpreter with NumPy, xarray and Dask
        # loaded), which on a busy machine outlasts the 5 s that a closing
        # cluster waits for each worker. A worker's report fails no run, so
        # the processes started while the cluster lives skip the check (the
        # cluster starts and restarts its workers when it sees fit).
        if "ASAN_OPTIONS" in os.environ:
            patch.setenv("LSAN_OPTIONS", ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "detect_leaks=0"])))
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local_cluster:
            yield local_cluster
