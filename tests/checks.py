"""Assertions shared by the test modules."""

import os
import platform
import re
import subprocess
import sys
from collections.abc import Callable
from typing import Any

import pytest

# A whole message, or a pattern the whole message matches.
Expected = str | re.Pattern[str]


def untyped(value: object) -> Any:
    """`value`, unknown to the type checker: a test that passes wrong
    arguments on purpose gets them past it to the checks of the runtime."""
    return value


def os_error_message(call: Callable[..., object], *args: object, **kwargs: object) -> str:
    """Calls `call`, which must raise exactly OSError with one argument, and
    returns that argument: the reader's message."""
    with pytest.raises(OSError) as raised:
        call(*args, **kwargs)
    assert type(raised.value) is OSError
    message: str
    (message,) = raised.value.args
    return message


def assert_message(message: str, expected: Expected) -> None:
    """`expected` is the whole message, or a pattern the whole message matches."""
    if isinstance(expected, re.Pattern):
        assert expected.fullmatch(message), message
    else:
        assert message == expected


# --- What the system gives the tests ------------------------------------------

WINDOWS = sys.platform == "win32"
LINUX = sys.platform.startswith("linux")
GLIBC = platform.libc_ver()[0] == "glibc"

# Linux's /proc (the peak of the address space, the pages in use), and the
# address-space limit (RLIMIT_AS), which only Linux enforces.
needs_linux = pytest.mark.skipif(not LINUX, reason="needs Linux's /proc and its address-space limit")
# The resource module (getrlimit, setrlimit): every POSIX system's.
needs_resource_limits = pytest.mark.skipif(WINDOWS, reason="needs POSIX resource limits (the resource module)")
needs_fifos = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs (os.mkfifo)")
needs_control_characters_in_names = pytest.mark.skipif(
    WINDOWS, reason="Windows file names cannot hold control characters"
)

# Where the system lists a process's own open file descriptors.
_DESCRIPTORS = next((folder for folder in ("/proc/self/fd", "/dev/fd") if os.path.isdir(folder)), None)


needs_descriptor_list = pytest.mark.skipif(
    _DESCRIPTORS is None, reason="needs a list of the open file descriptors (/proc/self/fd or /dev/fd)"
)


def open_descriptors() -> list[str] | None:
    """The file descriptors open in this process, by name; None on a system
    that lists none (Windows), where comparing two lists checks nothing."""
    return None if _DESCRIPTORS is None else sorted(os.listdir(_DESCRIPTORS))


def system_error_message(number: int, glibc_text: str) -> Expected:
    """The reader's message for a failed system call that set errno to
    `number`: "TEXT (os error N)" with glibc's text `glibc_text` on glibc and
    the C library's own (os.strerror) on the other POSIX systems. On Windows
    the number is the system's own error code and the text its own: any
    message of that form."""
    if WINDOWS:
        return re.compile(r".+ \(os error [0-9]+\)")
    return f"{glibc_text if GLIBC else os.strerror(number)} (os error {number})"


# Run in a process of its own: the peak of the address space only ever grows.
_PEAK_PROBE = """
import sys
import numpy  # its import takes address space of its own, before measuring
from morv_data_reader import MorvDataFIle

def peak_kib():
    status = open("/proc/self/status").read()
    return int(status.split("VmPeak:")[1].split()[0])

path, channel = sys.argv[1:]
before = peak_kib()
try:
    data = MorvDataFIle(path)
    if channel:
        data.get_channel_data(channel, 0, "volts")
except OSError as error:
    print(error)
print(peak_kib() - before)
"""


def peak_growth(path: str | os.PathLike[str], channel: str | None = None) -> tuple[str, int]:
    """Opens the file at `path` (and reads `channel` of segment 0 in volts) in a
    fresh interpreter, which must fail with OSError; returns its message and
    how far the peak of the address space grew meanwhile, in KiB."""
    probe = subprocess.run(
        [sys.executable, "-c", _PEAK_PROBE, str(path), channel or ""], capture_output=True, text=True, check=True
    )
    message, growth_kib = probe.stdout.splitlines()
    return message, int(growth_kib)
