"""Checks of the errors morv_tools raises about one map file."""

import os
import sys
from collections.abc import Callable

import pytest


def file_error(call: Callable[..., object], *args: object, **kwargs: object) -> OSError:
    """Calls `call`, which must raise an OSError of one file, and returns it
    once checked: `filename` set, str() "PATH: MESSAGE" with the reader's
    message in `strerror`, and of the type Python gives its error number
    (FileNotFoundError for ENOENT, plain OSError for none; on Windows the
    number in the message is the system's error code, `winerror`)."""
    with pytest.raises(OSError) as raised:
        call(*args, **kwargs)
    error = raised.value
    assert error.filename is not None
    assert isinstance(error.strerror, str)
    assert str(error) == f"{os.fsdecode(error.filename)}: {error.strerror}"
    builtin = OSError if error.errno is None else type(OSError(error.errno, ""))
    assert [kind for kind in type(error).__mro__ if kind.__module__ == "builtins"] == list(builtin.__mro__)
    if sys.platform == "win32" and error.errno is not None:
        assert error.strerror.endswith(f"(os error {error.winerror})")
    return error
