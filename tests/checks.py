"""Assertions shared by the test modules."""

import re

import pytest


def os_error_message(call, *args, **kwargs) -> str:
    """Calls `call`, which must raise exactly OSError with one argument, and
    returns that argument: the reader's message."""
    with pytest.raises(OSError) as raised:
        call(*args, **kwargs)
    assert type(raised.value) is OSError
    (message,) = raised.value.args
    return message


def assert_message(message: str, expected) -> None:
    """`expected` is the whole message, or a pattern the whole message matches."""
    if isinstance(expected, re.Pattern):
        assert expected.fullmatch(message), message
    else:
        assert message == expected
