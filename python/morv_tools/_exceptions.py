"""What morv_tools raises and warns about a map file.

The reader raises a bare OSError whose one argument is its message, which
names no file; a study over hundreds of maps needs to know which one failed,
and `except FileNotFoundError` needs the type the operating system's error
implies. Here the reader's error becomes one that carries the path in
`filename`, the reader's message in `strerror`, reads "PATH: MESSAGE", and,
where the message ends in "(os error N)", is also the subclass of OSError
that Python picks for that error number (FileNotFoundError, PermissionError,
IsADirectoryError, ...). N is errno, and on Windows the system's own error
code (GetLastError), which OSError takes as `winerror` and maps to errno.

Where the companion can tell more than the reader's fixed message, the error
carries hints as notes (BaseException.add_note, one line each; see _hints):
they change neither its type, its args, strerror, filename nor str(), and a
pickled copy keeps them.
"""

from __future__ import annotations

import contextlib
import os
import re
import sys
from collections.abc import Callable, Iterator
from typing import Any

# How the reader ends the message of a failed operating-system call.
_OS_ERROR_NUMBER = re.compile(r"\(os error ([0-9]+)\)\Z")


class MissingSegmentWarning(UserWarning):
    """A dataset was asked for segments the map file does not have: their
    curves are all NaN (get_channel_data gives no curves for them either)."""


class RenamedChannelWarning(UserWarning):
    """A channel of the map file is named like one of the dataset's
    dimensions (segment, i, j, sample): it is read as the variable
    <name>_channel, whose long_name is the channel's name."""


class RepackedWarning(UserWarning):
    """The entry names of a map file place its curves in another order than
    the archive's: the file was unpacked and packed again by a tool that
    stores the entries in another order. The curves are placed by the names;
    positions="archive" keeps the archive's order."""


class MapFileError(OSError):
    """A map file that cannot be read: `filename` is its path, `strerror` the
    reader's message, `errno` the operating system's error number or None.
    Where there is one, the error is also of the builtin subclass of OSError
    for it (FileNotFoundError, PermissionError, ...)."""

    def __str__(self) -> str:
        return f"{os.fsdecode(self.filename)}: {self.strerror}"

    def __reduce__(self) -> tuple[Any, ...]:
        # The classes for error numbers are made at run time, so a copy in
        # another process (a Dask worker's error at the client) is made anew,
        # from the number as the reader's message gives it; the attributes
        # set on it since, its notes among them, go along as its state.
        state = self.__dict__ or None
        if sys.platform == "win32":
            return (map_file_error, (self.winerror, self.strerror, self.filename), state)
        return (map_file_error, (self.errno, self.strerror, self.filename), state)


# The builtin subclass for an error number -> MapFileError's subclass of it.
_WITH_BUILTIN: dict[type[OSError], type[MapFileError]] = {}


def map_file_error(number: int | None, message: str, path: str | bytes) -> MapFileError:
    """The error of the file at `path`, the reader's `message`, and the
    operating system's error `number` as the message gives it (None where the
    failure is not one)."""
    arguments: tuple[int | str | bytes | None, ...] = (number, message, path)
    if sys.platform == "win32" and number is not None:
        # errno, and with it the subclass, is what OSError maps the code to.
        arguments = (None, message, path, number)
    builtin = OSError if number is None else type(OSError(*arguments))
    if builtin is OSError:
        return MapFileError(*arguments)
    kind = _WITH_BUILTIN.get(builtin)
    if kind is None:
        kind = _WITH_BUILTIN[builtin] = type(
            builtin.__name__, (MapFileError, builtin), {"__module__": __name__, "__doc__": MapFileError.__doc__}
        )
    return kind(*arguments)


@contextlib.contextmanager
def naming(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    hint_bytes: Callable[[], tuple[int, Callable[[int, int], bytes]] | None] | None = None,
) -> Iterator[None]:
    """Raises the reader's OSErrors inside as errors of the file at `path`,
    with the notes they carry and the hints on the file (_hints.file_hints);
    `hint_bytes` gives, for a map that is not a local file, its size and a
    reader of its byte ranges (start, end) for the hints to look at."""
    try:
        yield
    except OSError as error:
        # Only the reader's own: an exact OSError with its message alone.
        if type(error) is not OSError or len(error.args) != 1 or not isinstance(error.args[0], str):
            raise
        message = error.args[0]
        number = _OS_ERROR_NUMBER.search(message)
        location = os.fspath(path)
        named = map_file_error(int(number[1]) if number else None, message, location)
        # Diagnosing is only ever needed after a failure.
        from morv_tools._hints import file_hints

        hints = file_hints(location, message) if hint_bytes is None else file_hints(location, message, hint_bytes)
        for note in [*getattr(error, "__notes__", ()), *hints]:
            named.add_note(note)
        raise named from None
