"""morv-info: look at Morv data files from the shell.

The summary table of a file (what `summary` returns), its header as sorted
key=value lines, or its description as JSON, made from `describe` alone:
of the channel data, only the largest entry of each channel and segment is
inflated, to show its recorded size true.

Every text it prints, argparse's included, reaches the terminal with the
characters that a terminal acts on or does not show escaped, so that a crafted
file cannot recolour, retitle or otherwise drive it, nor give two names that
look the same; JSON comes out as ASCII. It imports only what a run needs: the
version is looked up for --version alone.
"""

from __future__ import annotations

import argparse
import os
import sys
import unicodedata
from collections.abc import Iterable, Sequence
from dataclasses import asdict
from typing import TYPE_CHECKING, Any, NoReturn, override

from morv_tools._description import ChannelInfo, MapInfo, by_segments, describe, repacked_text
from morv_tools._exceptions import MapFileError
from morv_tools._sources import is_url, shown_url

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

_EPILOG = """\
examples:
  morv-info examples/data/sample.morv          the summary table
  morv-info --header map.morv | grep grid      the header, one key=value a line
  morv-info --json maps/*.morv > maps.jsonl    one JSON object per file and line
  morv-info -- *.morv                          files whose names start with "-" too

Every file is described from its header and the names and sizes in its ZIP
directory; of the channel data, only the largest entry of each channel and
segment is read, to check the longest curve. A file that cannot be read gets a
line "FILE: <the reader's message>" on standard error, and below it a line,
indented, for each hint on what is wrong; the others are still shown. The
exit status is 0 when every file was read, 1 otherwise.

A "re-packed" line names the curves whose entry names give another order than
the archive's (morv_tools.open_dataset places them by the names). An
"interrupted" line tells the segments whose curves fill only part of the grid
("N of M positions recorded": the measurement stopped early).

Names, values and paths holding a control character (C0, DEL, C1), a format
character (Unicode's bidirectional controls, zero-width and invisible ones
such as U+200B, U+FEFF and the soft hyphen, tags), a line or paragraph
separator, or text that is not valid UTF-8 are shown quoted, as JSON strings
with those characters escaped ("h\\u001b[31m", "a\\u200bb"); --json writes
ASCII only.
"""

# The Unicode categories whose characters are shown escaped: Cc, the C0, DEL
# and C1 controls, which a terminal acts on; Cf, the format characters: the
# bidirectional controls, which reorder the text after them, and invisible ones
# (U+200B, U+FEFF, the soft hyphen, the tags), with which two names look the
# same; Zl and Zp, the line and paragraph separators; and Cs, the lone
# surrogates that stand for bytes of a path that are not UTF-8 (which cannot
# be written out at all).
_ESCAPED_CATEGORIES = frozenset({"Cc", "Cf", "Zl", "Zp", "Cs"})


def _is_escaped(character: str) -> bool:
    # str.isprintable is quick, and false for each of those characters.
    return not character.isprintable() and unicodedata.category(character) in _ESCAPED_CATEGORIES


def _escape(character: str) -> str:
    """`character` as JSON escapes it: \\uXXXX, or a surrogate pair above U+FFFF."""
    code = ord(character)
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    code -= 0x10000
    return f"\\u{0xD800 | (code >> 10):04x}\\u{0xDC00 | (code & 0x3FF):04x}"


def _escaped(text: str) -> str:
    """`text` with every character of those categories escaped."""
    return text if text.isprintable() else "".join(_escape(c) if _is_escaped(c) else c for c in text)


def _quoted(text: str) -> str:
    """`text` as a JSON string with every character of those categories escaped."""
    import json  # here and for --json only: a table of ordinary text needs none

    return _escaped(json.dumps(text, ensure_ascii=False))


def _shown(text: str) -> str:
    """`text` as it is where a terminal shows it as it is, quoted otherwise
    (also when it starts with a quote, so that a quoted text is never
    mistaken for one written that way)."""
    return _quoted(text) if text.startswith('"') or _escaped(text) != text else text


def _with_notes(line: str, notes: Iterable[object]) -> str:
    """A line of morv-info's own, and each of `notes` (the hints of an error)
    shown on a line of its own below it, indented."""
    return "".join(f"{text}\n" for text in [line, *(f"  {_shown(str(note))}" for note in notes)])


def _aligned(rows: Iterable[Sequence[str]], indent: str) -> list[str]:
    """Rows of cells as lines whose columns line up."""
    rows = [list(row) for row in rows]
    widths = [max(len(row[column]) for row in rows if column < len(row)) for column in range(max(map(len, rows)))]
    return [
        (indent + "  ".join(cell.ljust(widths[column]) for column, cell in enumerate(row))).rstrip() for row in rows
    ]


def _name(name: str) -> str:
    """A channel or unit name as it can be told apart in a row: quoted when
    empty or holding blanks, and where _shown quotes it."""
    return _shown(name) if name and not any(c.isspace() for c in name) else _quoted(name)


def _samples(count: int) -> str:
    return f"{count} sample" if count == 1 else f"{count} samples"


def _unit(channel: ChannelInfo, unit: str) -> str:
    symbol = channel.symbols.get(unit)
    return f"{_name(unit)} [{_shown(symbol)}]" if symbol is not None else _name(unit)


def _size(size: int) -> str:
    for factor, prefix in ((1e9, "GB"), (1e6, "MB"), (1e3, "kB")):
        if size >= factor:
            return f"{size:,} bytes ({size / factor:.1f} {prefix})"
    return f"{size:,} bytes"


def summary(info: MapInfo) -> str:
    """The inspector's table of one file: size, grid, the segments with their
    channels, and every channel with its data type, base and other units."""
    if info.grid is None:
        grid = "none (the header has no usable ilength and jlength)"
    else:
        grid = f"{info.grid.ilength} x {info.grid.jlength} positions, {info.curves} curves"
    lines = [_shown(str(info.path))]
    lines += _aligned([("size", _size(info.size)), ("grid", grid), ("segments", str(len(info.segments)))], "  ")
    if info.segments:
        lines += _aligned(
            [("segment", "entries", "longest curve", "channels")]
            + [
                (str(s.number), str(s.entries), _samples(s.max_samples), " ".join(map(_name, s.channels)))
                for s in info.segments
            ],
            "    ",
        )
    if info.grid is not None and any(s.recorded < info.curves for s in info.segments):
        recorded = by_segments(
            (s.number, f"{s.recorded} of {info.curves} positions recorded" if s.recorded < info.curves else "")
            for s in info.segments
        )
        lines += _aligned([("interrupted", recorded)], "  ")
    if info.repacked:
        placed = repacked_text(((s.number, s.repacked) for s in info.segments), _name, " ")
        lines += _aligned([("re-packed", f"entry names and archive order differ for {placed}")], "  ")
    lines += _aligned([("channels", str(len(info.channels)))], "  ")
    if info.channels:
        lines += _aligned(
            [("channel", "data type", "base", "other units")]
            + [
                (
                    _name(c.name),
                    _name(c.data_type) if c.data_type is not None else "-",
                    _unit(c, c.base_unit) if c.base_unit is not None else "-",
                    ", ".join(_unit(c, u) for u in c.units if u != c.base_unit) or "-",
                )
                for c in info.channels
            ],
            "    ",
        )
    return "\n".join(lines)


def as_json(info: MapInfo) -> dict[str, object]:
    """The description as JSON values: the dataclasses as objects, the path as text."""
    return {**asdict(info), "path": str(info.path)}


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose every text passes through morv-info's
    escaping: usage, help and warnings with each character of those categories
    escaped, an error's message (which may hold an argument as given) shown as
    a file's text is, with `notes` below it."""

    notes: Sequence[str] = ()

    @override
    def _print_message(self, message: str, file: SupportsWrite[str] | None = None) -> None:
        # Every text argparse prints comes here.
        super()._print_message("\n".join(map(_escaped, message.split("\n"))), file)

    @override
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, _with_notes(f"{self.prog}: error: {_shown(message)}", self.notes))


class _Version(argparse.Action):
    """--version: the only path that looks the version up."""

    @override
    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> NoReturn:
        from morv_tools import __version__

        print(_shown(f"{parser.prog} {__version__}"), flush=True)
        parser.exit()


def _parser() -> _Parser:
    parser = _Parser(
        prog="morv-info",
        description="Describe Morv data files: grid, segments, channels and units, or the header.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    if sys.version_info >= (3, 14):
        parser.color = False  # its colours would reach the terminal escaped
    parser.add_argument(
        "--version",
        action=_Version,
        nargs=0,
        dest=argparse.SUPPRESS,
        default=argparse.SUPPRESS,
        help="show program's version number and exit",
    )
    parser.add_argument(
        "files",
        nargs="+",
        metavar="FILE",
        help="Morv data files (.morv): paths, or URLs that fsspec opens (s3://..., https://...)",
    )
    parser.add_argument(
        "--storage-options",
        metavar="JSON",
        help="options for fsspec's file system of the URLs, as a JSON object (such as "
        "'{\"anon\": true}' or an endpoint); credentials come from the protocol's usual configuration "
        "unless given here, and are never printed",
    )
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument(
        "--header",
        action="store_true",
        help="print the whole header as sorted key=value lines (a '# FILE' line before each file's "
        "when there are several)",
    )
    shown.add_argument(
        "--json",
        action="store_true",
        help="print the description as JSON, one object per file and line: path, size, grid, curves, "
        "segments, channels and the flattened header",
    )
    return parser


_OPTION_LIKE_FILES = 'files whose names start with "-" go after "--": morv-info [--header | --json] -- FILE ...'


def _storage_options(parser: _Parser, text: str | None) -> dict[str, Any] | None:
    """The --storage-options JSON object; its text is never shown, as it may
    hold credentials."""
    if text is None:
        return None
    import json

    try:
        options = json.loads(text)
    except json.JSONDecodeError as error:
        parser.error(f"argument --storage-options: not JSON (line {error.lineno}, column {error.colno})")
    if not isinstance(options, dict):
        parser.error(f"argument --storage-options: a JSON object, not {type(options).__name__}")
    return options


def main(argv: Sequence[str] | None = None) -> int:
    """Runs morv-info with `argv` (the command line when None); returns the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    parser = _parser()
    # `morv-info *.morv` in a folder that holds a file named like an option.
    if any(argument.startswith("-") and os.path.lexists(argument) for argument in argv):
        parser.notes = [_OPTION_LIKE_FILES]
    arguments, unknown = parser.parse_known_args(argv)
    if unknown:
        parser.error(f"unrecognized arguments: {' '.join(map(_shown, unknown))}")
    storage_options = _storage_options(parser, arguments.storage_options)
    failed = False
    shown = 0
    for given in arguments.files:
        url = is_url(given)
        # A URL's password, where it carries one, is not shown.
        name = shown_url(given) if url else given
        try:
            info = describe(given, storage_options=storage_options if url else None)
        except (OSError, ValueError, ImportError) as error:
            # A file's error carries the path already; others do not all.
            message = str(error.strerror) if isinstance(error, MapFileError) else str(error)
            notes = getattr(error, "__notes__", ())
            print(_with_notes(f"{_shown(name)}: {_shown(message)}", notes), end="", file=sys.stderr, flush=True)
            failed = True
            continue
        if arguments.json:
            import json

            print(json.dumps(as_json(info)))
        elif arguments.header:
            if len(arguments.files) > 1:
                print(f"# {_shown(name)}")
            print("".join(f"{_shown(key)}={_shown(value)}\n" for key, value in info.header.items()), end="")
        else:
            print(("\n" if shown else "") + summary(info))
        shown += 1
        sys.stdout.flush()
    return 1 if failed else 0
