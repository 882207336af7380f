"""Object stores on this machine for the tests and the benchmarks, free of
pytest: an HTTP server of byte ranges with switches for its faults
(RangeServer), an S3 endpoint (moto's server mode, S3Endpoint) with a bucket
per test (S3Bucket), and fsspec's memory file system (MemoryStore). Each
store puts bytes under a name and gives the URL that reads them back, with
the storage options it needs.

Every server listens on 127.0.0.1 only, on a port the system picks, and
stops with its context; each bounds the time a connection may wait and the
number of requests it answers."""

from __future__ import annotations

import contextlib
import hashlib
import http.server
import importlib
import io
import itertools
import logging
import os
import re
import socket
import socketserver
import threading
import time
from collections.abc import Callable, Iterator, MutableMapping
from dataclasses import dataclass
from types import TracebackType
from typing import Any, ClassVar, Protocol, Self

# No server here answers more requests than this, nor waits longer for a
# client's next bytes (seconds), whatever a test or a benchmark does wrong.
MOST_REQUESTS = 100_000
SOCKET_TIMEOUT = 10.0

_RANGE = re.compile(r"bytes=([0-9]*)-([0-9]*)")


class Store(Protocol):
    """Where a test puts a map: `put` stores bytes under a name and gives
    the URL that reads them, with `storage_options`."""

    @property
    def storage_options(self) -> dict[str, Any]: ...

    def put(self, name: str, data: bytes) -> str: ...


@dataclass(frozen=True)
class Placed:
    """A map put somewhere: what opens it (`location`, with
    `storage_options`), and how errors and describe name it (`shown`)."""

    location: str | io.BytesIO
    storage_options: dict[str, Any] | None
    shown: str

    @property
    def options(self) -> dict[str, Any]:
        """The keyword arguments that open it, with the location."""
        return {} if self.storage_options is None else {"storage_options": self.storage_options}


# Puts bytes under a name in a store, and says how to open them.
Place = Callable[[str, bytes], Placed]


def etag(data: bytes) -> str:
    """The quoted ETag RangeServer gives `data`: a hash of its bytes."""
    return '"' + hashlib.sha256(data).hexdigest()[:32] + '"'


class UnsatisfiableRangeError(ValueError):
    """A Range that asks only for bytes beyond the object's end."""


def byte_range(header: str | None, size: int) -> tuple[int, int] | None:
    """The bytes [start, end) that a Range header asks for of an object of
    `size` bytes; None for none or one this server does not take (several
    ranges, another unit, a malformed one: the whole object is answered, as
    HTTP lets a server do). UnsatisfiableRangeError where it asks only beyond the end."""
    if header is None:
        return None
    match = _RANGE.fullmatch(header.strip())
    if match is None or match[1] == match[2] == "":
        return None
    if match[1] == "":  # bytes=-n: the last n bytes
        suffix = int(match[2])
        if suffix == 0 or size == 0:
            raise UnsatisfiableRangeError(header)
        return max(size - suffix, 0), size
    start = int(match[1])
    if match[2] != "" and int(match[2]) < start:
        return None  # a last byte before the first: malformed, ignored
    if start >= size:
        raise UnsatisfiableRangeError(header)
    return start, size if match[2] == "" else min(int(match[2]) + 1, size)


class _Served:
    """A server that runs while its context lasts: start() on entry, stop()
    on exit."""

    def start(self) -> Self:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.stop()


class RangeServer(_Served):
    """An HTTP/1.1 server on 127.0.0.1, one thread per connection, that
    answers HEAD and GET of `/<name>` for each object of the mutable mapping
    `objects` (name -> bytes): 200 with the whole object, 206 with
    Content-Range for a Range of one span (bytes=a-b, bytes=a-, bytes=-n),
    416 for a range beyond the end, 404 for a name it lacks. Every answer
    has Content-Length, Accept-Ranges: bytes and, for an object, its ETag.

    Switches a test may set at any time:
    - `delay`: seconds waited before each answer (a store some way off);
    - `ignore_range`: every GET answered 200 with the whole object;
    - `fail_after`: with N, every request after the first N counted ones is
      answered 500 (None: none is);
    - `short_body`: an answer sends fewer bytes than its Content-Length
      (about half) and closes the connection.

    Counters, kept under a lock: `requests`, `bytes_sent` (of answers'
    bodies), `log` of (method, Range header or None) per request; reset()
    sets them to nothing. Past MOST_REQUESTS requests every answer is 503."""

    def __init__(self, objects: MutableMapping[str, bytes] | None = None, *, delay: float = 0.0) -> None:
        self.objects: MutableMapping[str, bytes] = {} if objects is None else objects
        self.delay = delay
        self.ignore_range = False
        self.fail_after: int | None = None
        self.short_body = False
        self.requests = 0
        self.bytes_sent = 0
        self.log: list[tuple[str, str | None]] = []
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        # The ETag of each object's bytes, found once: hashing a large map
        # for every request would cost more than answering it.
        self._etags: dict[int, tuple[bytes, str]] = {}
        self._server = _Server(self)
        self._thread: threading.Thread | None = None

    @property
    def port(self) -> int:
        port: int = self._server.server_address[1]
        return port

    @property
    def storage_options(self) -> dict[str, Any]:
        return {}

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def put(self, name: str, data: bytes) -> str:
        self.objects[name] = data
        return self.url(name)

    def reset(self) -> None:
        """The counters back to none, and every switch off."""
        with self._lock:
            self.requests = 0
            self.bytes_sent = 0
            self.log = []
        self.delay = 0.0
        self.ignore_range = False
        self.fail_after = None
        self.short_body = False

    def start(self) -> Self:
        # A short poll keeps stop() quick: serve_forever notices it between polls.
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, name="RangeServer", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops serving and closes every connection still open, so that no
        thread of the server outlives it."""
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(SOCKET_TIMEOUT)
            self._thread = None
        with self._lock:
            open_connections = list(self._connections)
        for connection in open_connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
        self._server.server_close()

    # What the handler threads call.

    def _count(self, method: str, range_header: str | None) -> int:
        with self._lock:
            self.requests += 1
            self.log.append((method, range_header))
            return self.requests

    def _etag(self, data: bytes) -> str:
        with self._lock:
            known = self._etags.get(id(data))
        if known is not None and known[0] is data:
            return known[1]
        tag = etag(data)
        with self._lock:
            self._etags[id(data)] = (data, tag)
        return tag

    def _sent(self, count: int) -> None:
        with self._lock:
            self.bytes_sent += count

    def _opened(self, connection: socket.socket) -> None:
        with self._lock:
            self._connections.add(connection)

    def _closed(self, connection: socket.socket) -> None:
        with self._lock:
            self._connections.discard(connection)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True  # stop() closes their connections; nothing joins them
    request_queue_size = 64

    def __init__(self, owner: RangeServer) -> None:
        self.owner = owner
        super().__init__(("127.0.0.1", 0), _Handler)

    def server_bind(self) -> None:
        # HTTPServer's own looks the host's name up, which needs no resolver here.
        socketserver.TCPServer.server_bind(self)
        host, self.server_port = self.server_address[:2]
        self.server_name = str(host)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT  # on the connection's socket
    server: _Server

    # An answer leaves as soon as it is written, not once the client has
    # acknowledged the one before.
    disable_nagle_algorithm = True

    def setup(self) -> None:
        super().setup()
        self.server.owner._opened(self.connection)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.owner._closed(self.connection)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass  # quiet: the tests read the server's own log

    def do_HEAD(self) -> None:
        self._answer(body=False)

    def do_GET(self) -> None:
        self._answer(body=True)

    def _answer(self, *, body: bool) -> None:
        owner = self.server.owner
        range_header = self.headers.get("Range")
        number = owner._count(self.command, range_header)
        if owner.delay > 0:
            time.sleep(owner.delay)
        if number > MOST_REQUESTS:
            self._send(503, b"too many requests for one test server\n", body=body, close=True)
            return
        fail_after = owner.fail_after
        if fail_after is not None and number > fail_after:
            self._send(500, b"failing on purpose\n", body=body)
            return
        name = self.path.partition("?")[0].removeprefix("/")
        data = owner.objects.get(name)
        if data is None:
            self._send(404, b"no such object\n", body=body)
            return
        headers = {"ETag": owner._etag(data)}
        try:
            span = None if owner.ignore_range else byte_range(range_header, len(data))
        except UnsatisfiableRangeError:
            headers["Content-Range"] = f"bytes */{len(data)}"
            self._send(416, b"range not satisfiable\n", headers, body=body)
            return
        if span is None:
            self._send(200, data, headers, body=body)
        else:
            start, end = span
            headers["Content-Range"] = f"bytes {start}-{end - 1}/{len(data)}"
            self._send(206, data[start:end], headers, body=body)

    def _send(
        self, status: int, content: bytes, headers: dict[str, str] | None = None, *, body: bool, close: bool = False
    ) -> None:
        owner = self.server.owner
        fields = {
            "Date": self.date_time_string(),
            "Content-Type": "application/octet-stream",
            "Content-Length": str(len(content)),
            "Accept-Ranges": "bytes",
            **(headers or {}),
        }
        short = body and owner.short_body and len(content) > 0
        if short or close:
            fields["Connection"] = "close"
            self.close_connection = True
        sent = (content[: len(content) // 2] if short else content) if body else b""
        # The status line, the headers and the body in one write: a client
        # waits for no second packet.
        lines = [f"{self.protocol_version} {status} {self.responses[status][0]}"]
        lines += [f"{name}: {value}" for name, value in fields.items()]
        answer = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + sent
        try:
            self.wfile.write(answer)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        owner._sent(len(sent))


# --- S3 -----------------------------------------------------------------------

# Credentials nobody has: moto takes any, and a test searches its outputs for them.
FAKE_KEY = "MORVTESTKEY0000000000"
FAKE_SECRET = "morv-test-secret-never-shown-0a1b2c3d4e5f"
REGION = "eu-west-1"


def no_real_cloud_configuration(folder: str | os.PathLike[str]) -> dict[str, str | None]:
    """The environment (name -> value, None: unset) under which the AWS
    libraries read nothing of this machine's: fake credentials, files that
    do not exist in `folder` for their configuration, no profile, and no
    instance metadata service asked."""
    return {
        "AWS_ACCESS_KEY_ID": FAKE_KEY,
        "AWS_SECRET_ACCESS_KEY": FAKE_SECRET,
        "AWS_SESSION_TOKEN": None,
        "AWS_SECURITY_TOKEN": None,
        "AWS_PROFILE": None,
        "AWS_DEFAULT_PROFILE": None,
        "AWS_ENDPOINT_URL": None,
        "AWS_ENDPOINT_URL_S3": None,
        "AWS_DEFAULT_REGION": REGION,
        "AWS_REGION": REGION,
        "AWS_CONFIG_FILE": os.path.join(folder, "no-aws-config"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(folder, "no-aws-credentials"),
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI": None,
        "AWS_CONTAINER_CREDENTIALS_FULL_URI": None,
        "AWS_WEB_IDENTITY_TOKEN_FILE": None,
        "AWS_ROLE_ARN": None,
    }


class S3Endpoint(_Served):
    """moto's S3 in server mode on 127.0.0.1, on a port the system picks, in
    a thread of this process; a real HTTP endpoint, so that other processes
    (Dask's workers) reach it too. Run it under no_real_cloud_configuration.
    Buckets are made by bucket()."""

    _numbers: ClassVar[Iterator[int]] = itertools.count(1)

    def __init__(self) -> None:
        from moto.server import ThreadedMotoServer

        # moto's server logs each request through Werkzeug's logger.
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        self._server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self.url = ""

    def start(self) -> Self:
        self._server.start()
        inner: Any = self._server._server  # Werkzeug's server, bound by now, before any request
        inner.app = _capped(inner.app)
        inner.RequestHandlerClass = type("TimedHandler", (inner.RequestHandlerClass,), {"timeout": SOCKET_TIMEOUT})
        host, port = inner.server_address[:2]
        self.url = f"http://{host}:{port}"
        return self

    def stop(self) -> None:
        self._server.stop()

    @property
    def storage_options(self) -> dict[str, Any]:
        """What s3fs needs to reach this endpoint, the fake credentials
        given outright (the environment holds the same)."""
        return {
            "key": FAKE_KEY,
            "secret": FAKE_SECRET,
            "endpoint_url": self.url,
            "client_kwargs": {"region_name": REGION},
            # No call waits long for an endpoint that stopped answering.
            "config_kwargs": {"connect_timeout": SOCKET_TIMEOUT, "read_timeout": SOCKET_TIMEOUT},
        }

    def bucket(self) -> S3Bucket:
        """A new, empty bucket of its own name."""
        return S3Bucket(self, f"morv-test-{next(self._numbers)}")


def _capped(app: Any) -> Any:
    """The WSGI application `app`, answering 503 past MOST_REQUESTS requests."""
    counter = itertools.count(1)

    def capped(environ: dict[str, Any], start_response: Any) -> Any:
        if next(counter) > MOST_REQUESTS:
            start_response("503 Service Unavailable", [("Content-Length", "0")])
            return [b""]
        return app(environ, start_response)

    return capped


class S3Bucket:
    """One bucket of an S3Endpoint, made on creation; remove() empties and
    deletes it."""

    def __init__(self, endpoint: S3Endpoint, name: str) -> None:
        s3fs = importlib.import_module("s3fs")
        self.endpoint = endpoint
        self.name = name
        # An instance of its own, outside fsspec's cache of instances.
        self.fs = s3fs.S3FileSystem(skip_instance_cache=True, **endpoint.storage_options)
        self.fs.mkdir(name)

    @property
    def storage_options(self) -> dict[str, Any]:
        return self.endpoint.storage_options

    def url(self, name: str) -> str:
        return f"s3://{self.name}/{name}"

    def put(self, name: str, data: bytes) -> str:
        self.fs.pipe_file(f"{self.name}/{name}", data)
        self.fs.invalidate_cache()
        return self.url(name)

    def remove(self) -> None:
        self.fs.invalidate_cache()
        self.fs.rm(self.name, recursive=True)


class MemoryStore:
    """fsspec's memory file system, whose files live in one dictionary of
    this process, under a folder of its own; clear() forgets every file and
    folder of the memory file system."""

    def __init__(self, folder: str = "morv-tests") -> None:
        self.fs = importlib.import_module("fsspec").filesystem("memory")
        self.folder = folder

    @property
    def storage_options(self) -> dict[str, Any]:
        return {}

    def url(self, name: str) -> str:
        return f"memory://{self.folder}/{name}"

    def put(self, name: str, data: bytes) -> str:
        self.fs.pipe_file(f"/{self.folder}/{name}", data)
        return self.url(name)

    def clear(self) -> None:
        self.fs.store.clear()
        self.fs.pseudo_dirs.clear()
        self.fs.pseudo_dirs.append("")


def clear_fsspec_instances() -> None:
    """Forgets the file-system instances fsspec keeps for reuse, which hold
    a listing cache (sizes and ETags of objects since replaced) and, for
    HTTP and S3, sessions with connections to servers since stopped."""
    with contextlib.suppress(ImportError):
        for kind in _subclasses(importlib.import_module("fsspec").AbstractFileSystem):
            kind.clear_instance_cache()


def _subclasses(kind: type[Any]) -> set[type[Any]]:
    found = set(kind.__subclasses__())
    for sub in list(found):
        found |= _subclasses(sub)
    return found
