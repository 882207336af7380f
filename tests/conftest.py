"""Fixtures of the stores a map is read from (object_stores): an HTTP server
of byte ranges, an S3 endpoint with a bucket per test, fsspec's memory file
system. Each starts and stops on 127.0.0.1 within the run, and leaves no
file-system instance of fsspec behind it."""

from collections.abc import Iterator

import pytest

from object_stores import (
    MemoryStore,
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
