"""The stores the remote tests read maps from, through HTTP and fsspec alone:
the range server's answers and fault switches, the S3 endpoint and the
memory file system giving back the bytes put there."""

import http.client
from collections.abc import Iterator

import pytest

from object_stores import MemoryStore, RangeServer, S3Bucket, etag

OBJECT = bytes(range(256)) * 40  # 10,240 bytes, each offset's byte its own


@pytest.fixture
def served(range_server: RangeServer) -> RangeServer:
    range_server.put("object.bin", OBJECT)
    return range_server


@pytest.fixture
def connection(served: RangeServer) -> Iterator[http.client.HTTPConnection]:
    connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    yield connection
    connection.close()


def ask(
    connection: http.client.HTTPConnection, method: str = "GET", name: str = "object.bin", span: str | None = None
) -> tuple[int, dict[str, str], bytes]:
    connection.request(method, f"/{name}", headers={} if span is None else {"Range": span})
    answer = connection.getresponse()
    return answer.status, dict(answer.getheaders()), answer.read()


@pytest.mark.parametrize(
    "span, status, body, content_range",
    [
        (None, 200, OBJECT, None),
        ("bytes=10-19", 206, OBJECT[10:20], "bytes 10-19/10240"),
        ("bytes=10240-", 416, None, "bytes */10240"),
        ("bytes=10000-", 206, OBJECT[10000:], "bytes 10000-10239/10240"),
        ("bytes=10000-99999", 206, OBJECT[10000:], "bytes 10000-10239/10240"),
        ("bytes=-5", 206, OBJECT[-5:], "bytes 10235-10239/10240"),
        ("bytes=-99999", 206, OBJECT, "bytes 0-10239/10240"),
        ("bytes=-0", 416, None, "bytes */10240"),
        ("bytes=0-0", 206, OBJECT[:1], "bytes 0-0/10240"),
        # Forms the server does not take are ignored, as HTTP allows.
        ("bytes=0-1,5-6", 200, OBJECT, None),
        ("bytes=9-3", 200, OBJECT, None),
        ("lines=1-2", 200, OBJECT, None),
    ],
)
def test_ranges_are_answered_as_http_says(
    served: RangeServer,
    connection: http.client.HTTPConnection,
    span: str | None,
    status: int,
    body: bytes | None,
    content_range: str | None,
) -> None:
    got_status, headers, got_body = ask(connection, span=span)
    assert got_status == status
    if body is not None:
        assert got_body == body
    assert headers.get("Content-Range") == content_range
    assert headers["Content-Length"] == str(len(got_body))
    assert (headers["Accept-Ranges"], headers["ETag"]) == ("bytes", etag(OBJECT))
    # HEAD answers the same headers without the body, over the same connection.
    head_status, head_headers, head_body = ask(connection, "HEAD", span=span)
    assert (head_status, head_body) == (status, b"")
    assert {name: head_headers[name] for name in headers} == headers
    assert served.log == [("GET", span), ("HEAD", span)]
    assert (served.requests, served.bytes_sent) == (2, len(got_body))


def test_a_missing_name_and_a_changed_object(served: RangeServer, connection: http.client.HTTPConnection) -> None:
    status, headers, _ = ask(connection, name="other.bin")
    assert status == 404
    assert "ETag" not in headers
    served.objects["object.bin"] = b"changed"
    status, headers, body = ask(connection)
    assert (status, body, headers["ETag"]) == (200, b"changed", etag(b"changed"))
    assert etag(b"changed") != etag(OBJECT)


def test_the_fault_switches(served: RangeServer, connection: http.client.HTTPConnection) -> None:
    served.ignore_range = True
    assert ask(connection, span="bytes=0-9")[::2] == (200, OBJECT)
    served.ignore_range = False
    served.fail_after = 2
    assert [ask(connection, span="bytes=0-9")[0] for _ in range(3)] == [206, 500, 500]
    served.fail_after = None  # recovered
    assert ask(connection, span="bytes=0-9")[::2] == (206, OBJECT[:10])
    served.short_body = True
    connection.request("GET", "/object.bin")
    answer = connection.getresponse()
    assert answer.getheader("Content-Length") == str(len(OBJECT))
    with pytest.raises(http.client.IncompleteRead) as raised:
        answer.read()
    assert raised.value.partial == OBJECT[: len(OBJECT) // 2]
    assert served.requests == 6
    served.reset()
    assert (served.requests, served.bytes_sent, served.log, served.short_body) == (0, 0, [], False)


def test_the_range_server_through_fsspec(served: RangeServer) -> None:
    fsspec = pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp", reason="fsspec's HTTP file system needs aiohttp, installed by `make test`")
    fs, path = fsspec.core.url_to_fs(served.url("object.bin"))
    info = fs.info(path)
    assert (info["size"], info["ETag"]) == (len(OBJECT), etag(OBJECT))
    served.reset()
    assert fs.cat_ranges([path, path, path], [0, 100, 10_000], [10, 300, 10_240]) == [
        OBJECT[:10],
        OBJECT[100:300],
        OBJECT[10_000:],
    ]
    assert sorted(served.log) == [("GET", "bytes=0-9"), ("GET", "bytes=100-299"), ("GET", "bytes=10000-10239")]


def test_the_s3_endpoint_through_fsspec(s3_store: S3Bucket) -> None:
    fsspec = pytest.importorskip("fsspec")
    url = s3_store.put("maps/object.bin", OBJECT)
    assert url == f"s3://{s3_store.name}/maps/object.bin"
    fs, path = fsspec.core.url_to_fs(url, **s3_store.storage_options)
    assert fs.info(path)["size"] == len(OBJECT)
    assert fs.info(path)["ETag"].startswith('"')
    assert fs.cat_ranges([path, path], [0, 10_000], [10, None]) == [OBJECT[:10], OBJECT[10_000:]]
    with pytest.raises(FileNotFoundError):
        fs.info(path + ".missing")


@pytest.mark.parametrize("round_", [1, 2])
def test_the_memory_store_starts_empty_every_test(memory_store: MemoryStore, round_: int) -> None:
    fsspec = pytest.importorskip("fsspec")
    fs, path = fsspec.core.url_to_fs(memory_store.url("object.bin"))
    assert not fs.exists(path)  # the other round's file was cleared
    url = memory_store.put("object.bin", OBJECT[:round_])
    assert fsspec.core.url_to_fs(url)[0].cat_file(path) == OBJECT[:round_]
