"""Assertions shared by the test modules."""

import os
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
