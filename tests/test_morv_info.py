"""morv-info, run as users run it: the console script and python -m morv_tools,
in processes of their own, on good, damaged and mixed lists of files."""

import functools
import json
import pathlib
import shutil
import subprocess
import sys
import unicodedata
from collections.abc import Callable
from importlib import metadata

import pytest

import morv_tools
import morv_tools.cli
from checks import needs_control_characters_in_names
from morv_data_reader import MorvDataFIle
from morv_tools import ChannelInfo, MapInfo, describe
from morv_tools._exceptions import map_file_error
from morv_tools._map_header import Channel, Conversion, lines, map_header
from morv_tools._writer import curve_entries, write_map_file
from morv_tools.cli import main, summary

COMMANDS = {
    "console script": [str(pathlib.Path(sys.executable).with_name("morv-info"))],
    "python -m": [sys.executable, "-m", "morv_tools"],
}

SYMBOLS = lines(
    "lcd-info.0.encoder.scaling.unit.unit=V", "lcd-info.0.conversion-set.conversion.force.scaling.unit.unit=N"
)
DEFLECTION = Channel("vDeflection", conversions={"distance": Conversion("volts"), "force": Conversion("distance")})
HEIGHT = Channel("height", type="integer-data", encoder=None)


# Runs morv-info with these arguments.
MorvInfo = Callable[..., subprocess.CompletedProcess[str]]


@pytest.fixture(params=sorted(COMMANDS))
def morv_info(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> MorvInfo:
    def run(*arguments: object) -> subprocess.CompletedProcess[str]:
        # Away from the clone, so that only the installed package is imported.
        return subprocess.run(
            [*COMMANDS[request.param], *map(str, arguments)],
            check=False,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=60,
        )

    return run


@pytest.fixture
def good(tmp_path: pathlib.Path) -> pathlib.Path:
    entries = [
        *curve_entries("vDeflection", 0, [[1.0] * 4, [2.0] * 3]),
        *curve_entries("height", 0, [[1, 2], [3]], "int"),
        *curve_entries("vDeflection", 1, [[1.0], [2.0]]),
    ]
    return write_map_file(tmp_path / "good.morv", map_header([DEFLECTION, HEIGHT], (1, 2), first=SYMBOLS), entries)


# The hint morv-info prints under the reader's message for the damaged file.
NOT_A_ZIP = "  the file is not a ZIP archive at all (it holds no ZIP entry); a map file is a ZIP archive"


@pytest.fixture
def damaged(tmp_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "damaged.morv"
    path.write_bytes(b"no archive here")
    return path


def test_table_of_a_good_file(morv_info: MorvInfo, good: pathlib.Path) -> None:
    result = morv_info(good)
    assert (result.returncode, result.stderr) == (0, "")
    assert (
        result.stdout
        == f"""\
{good}
  size      {good.stat().st_size:,} bytes ({good.stat().st_size / 1e3:.1f} kB)
  grid      1 x 2 positions, 2 curves
  segments  2
    segment  entries  longest curve  channels
    0        4        4 samples      height vDeflection
    1        2        1 sample       vDeflection
  channels  2
    channel      data type     base       other units
    height       integer-data  volts      -
    vDeflection  float-data    volts [V]  distance, force [N]
"""
    )
    assert result.stdout == summary(describe(good)) + "\n"


def test_damaged_and_mixed_lists(
    morv_info: MorvInfo, good: pathlib.Path, damaged: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    missing = tmp_path / "missing.morv"
    alone = morv_info(damaged)
    assert (alone.returncode, alone.stdout) == (1, "")
    assert alone.stderr == f"{damaged}: Missing end of central directory\n{NOT_A_ZIP}\n"

    mixed = morv_info(damaged, good, missing, good)
    assert mixed.returncode == 1
    with pytest.raises(OSError) as missing_error:
        MorvDataFIle(missing)
    assert mixed.stderr.splitlines() == [
        f"{damaged}: Missing end of central directory",
        NOT_A_ZIP,
        f"{missing}: {missing_error.value}",
    ]
    table = summary(describe(good))
    assert mixed.stdout == f"{table}\n\n{table}\n"


@pytest.mark.parametrize(
    "failure",
    [
        pytest.param(lambda: map_file_error(None, "Missing end of central directory", "bad.morv"), id="file error"),
        pytest.param(lambda: ValueError("Missing end of central directory"), id="ValueError"),
    ],
)
def test_hints_follow_a_files_line_each_on_a_line_of_its_own(
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    good: pathlib.Path,
    failure: Callable[[], Exception],
) -> None:
    error = failure()
    for note in ("The file is empty.", "see \x1b]0;title\x07", "two\nlines", '"quoted" already'):
        error.add_note(note)

    def failing(path: str, **_: object) -> MapInfo:
        if path == "bad.morv":
            raise error
        return describe(path)

    monkeypatch.setattr(morv_tools.cli, "describe", failing)
    assert main(["bad.morv", str(good)]) == 1
    shown = capsys.readouterr()
    assert shown.err.splitlines() == [
        "bad.morv: Missing end of central directory",
        "  The file is empty.",
        '  "see \\u001b]0;title\\u0007"',
        '  "two\\nlines"',
        '  "\\"quoted\\" already"',
    ]
    assert shown.out == summary(describe(good)) + "\n"


def test_json_reads_back_as_the_description(morv_info: MorvInfo, good: pathlib.Path, damaged: pathlib.Path) -> None:
    result = morv_info("--json", good, damaged, good)
    assert result.returncode == 1
    assert result.stderr.startswith(f"{damaged}: ")
    objects = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(objects) == 2
    assert objects[0] == objects[1]
    info = describe(good)
    described = objects[0]
    assert described["path"] == str(good)
    assert described["size"] == info.size
    assert described["grid"] == {"ilength": 1, "jlength": 2}
    assert described["curves"] == 2
    assert described["segments"] == [
        {
            "number": 0,
            "channels": ["height", "vDeflection"],
            "entries": 4,
            "max_samples": 4,
            "recorded": 2,
            "repacked": [],
        },
        {"number": 1, "channels": ["vDeflection"], "entries": 2, "max_samples": 1, "recorded": 2, "repacked": []},
    ]
    assert described["channels"][1] == {
        "name": "vDeflection",
        "data_type": "float-data",
        "base_unit": "volts",
        "units": ["distance", "force"],
        "has_encoder_scaling": True,
        "symbols": {"volts": "V", "force": "N"},
    }
    assert described["header"] == info.header


def test_header_lines(morv_info: MorvInfo, good: pathlib.Path, damaged: pathlib.Path) -> None:
    one = morv_info("--header", good)
    assert one.returncode == 0
    assert one.stdout == "".join(f"{key}={value}\n" for key, value in sorted(describe(good).header.items()))
    several = morv_info("--header", good, damaged, good)
    assert several.returncode == 1
    assert several.stdout == f"# {good}\n{one.stdout}# {good}\n{one.stdout}"


def test_a_repacked_file_gets_a_line(morv_info: MorvInfo, good: pathlib.Path, tmp_path: pathlib.Path) -> None:
    entries = [
        *curve_entries("vDeflection", 0, [[float(k)] for k in range(12)]),
        *curve_entries("height", 0, [[k] for k in range(12)], "int"),
        *curve_entries("vDeflection", 1, [[float(k)] for k in range(12)]),
    ]
    # Segment 0 in a directory walk's order (index/0, index/1, index/10, ...), segment 1 as written.
    repacked = sorted(entries[:24], key=lambda entry: entry.name) + entries[24:]
    path = write_map_file(tmp_path / "repacked.morv", map_header([DEFLECTION, HEIGHT], (3, 4), first=SYMBOLS), repacked)
    table = morv_info(path).stdout.splitlines()
    assert table[5:9] == [
        "    0        24       1 sample       height vDeflection",
        "    1        12       1 sample       vDeflection",
        "  re-packed  entry names and archive order differ for segment 0: height vDeflection",
        "  channels  2",
    ]
    assert "re-packed" not in morv_info(good).stdout


# A channel name, a unit symbol and a header value that would recolour the
# terminal, set its title, clear it, and turn the text after them around.
HOSTILE_NAME = "h\x1b[31mRED\x1b]0;title\x07"
HOSTILE_SYMBOL = "\x1b[2JN"
HOSTILE_VALUE = "a\u202ecba\x9b2J\x7f\u2066"

# What never reaches the terminal as it is: the characters of Unicode's
# controls (C0, DEL, C1), format characters (the bidirectional controls and
# invisible ones) and line and paragraph separators, and the lone surrogates
# that stand for bytes of a path that are not UTF-8.
ESCAPED_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Cs"}


def unescaped(text: str) -> list[str]:
    """The characters of `text` that should have been escaped (a newline ends a line)."""
    return [c for c in text if c != "\n" and unicodedata.category(c) in ESCAPED_CATEGORIES]


@functools.cache
def escaped_characters() -> list[str]:
    """Every character of those categories."""
    return [chr(c) for c in range(sys.maxunicode + 1) if unicodedata.category(chr(c)) in ESCAPED_CATEGORIES]


@pytest.fixture
def hostile(tmp_path: pathlib.Path) -> pathlib.Path:
    channel = Channel(HOSTILE_NAME, conversions={"force": Conversion("volts")})
    header = map_header(
        [channel],
        (1, 1),
        first=lines(
            f"comment={HOSTILE_VALUE}", f"lcd-info.0.conversion-set.conversion.force.scaling.unit.unit={HOSTILE_SYMBOL}"
        ),
    )
    return write_map_file(tmp_path / "map\x1b[2J.morv", header, curve_entries(HOSTILE_NAME, 0, [[1.0]]))


@needs_control_characters_in_names
def test_a_crafted_file_cannot_drive_the_terminal(
    morv_info: MorvInfo, hostile: pathlib.Path, damaged: pathlib.Path
) -> None:
    quoted_path = json.dumps(str(hostile))  # its ESC as \u001b
    table = morv_info(hostile)
    header = morv_info("--header", hostile, hostile)
    for result in (table, header):
        assert result.returncode == 0
        assert not unescaped(result.stdout), repr(result.stdout)
    assert table.stdout.splitlines()[0] == quoted_path
    assert '    0        1        1 sample       "h\\u001b[31mRED\\u001b]0;title\\u0007"' in table.stdout
    assert 'force ["\\u001b[2JN"]' in table.stdout
    assert 'comment="a\\u202ecba\\u009b2J\\u007f\\u2066"\n' in header.stdout
    assert header.stdout.startswith(f"# {quoted_path}\n")
    # JSON: ASCII only, and the same text once read back.
    result = morv_info("--json", hostile)
    assert result.stdout.isascii()
    described = json.loads(result.stdout)
    assert (described["header"]["comment"], described["channels"][0]["name"]) == (HOSTILE_VALUE, HOSTILE_NAME)
    # A file that cannot be read: its name escaped in the error line too.
    bad = damaged.rename(damaged.with_name("bad\x1b]0;x\x07.morv"))
    assert morv_info(bad).stderr == f"{json.dumps(str(bad))}: Missing end of central directory\n{NOT_A_ZIP}\n"


def test_ordinary_text_is_shown_as_it_is(morv_info: MorvInfo, tmp_path: pathlib.Path) -> None:
    channel = Channel("Höhe", conversions={"Kraft": Conversion("volts")})
    header = map_header([channel], (1, 1), first=lines('note=say "µm" \\ not \\u001b', 'quote="a" b'))
    path = write_map_file(tmp_path / "Messung µ.morv", header, curve_entries("Höhe", 0, [[1.0]]))
    table = morv_info(path).stdout
    assert table.startswith(f"{path}\n")
    assert "    0        1        1 sample       Höhe\n" in table
    assert "    Höhe     float-data  volts  Kraft\n" in table
    shown = morv_info("--header", path).stdout.splitlines()
    assert 'note=say "µm" \\ not \\u001b' in shown
    assert r'quote="\"a\" b"' in shown  # one that starts with a quote is quoted, so that none is ambiguous


# Characters that a terminal shows as nothing (or as a mere hyphen), so that
# two names holding them look the same.
INVISIBLE = {
    "zero-width space": "\u200b",
    "soft hyphen": "\u00ad",
    "byte order mark": "\ufeff",
    "word joiner": "\u2060",
    "line separator": "\u2028",
    "paragraph separator": "\u2029",
    "tag": "\U000e0041",
}


@pytest.mark.parametrize("invisible", INVISIBLE.values(), ids=INVISIBLE)
def test_names_that_would_look_alike_are_told_apart(
    morv_info: MorvInfo, tmp_path: pathlib.Path, invisible: str
) -> None:
    twin = f"hei{invisible}ght"
    header = map_header([Channel("height"), Channel(twin)], (1, 1), first=lines(f"comment={invisible}"))
    entries = [*curve_entries("height", 0, [[1.0]]), *curve_entries(twin, 0, [[1.0]])]
    path = write_map_file(tmp_path / "twins.morv", header, entries)
    shown = json.dumps(twin)  # ASCII, with a surrogate pair above U+FFFF
    table = morv_info(path).stdout
    assert f"    0        2        1 sample       height {shown}\n" in table
    assert f"    {shown}  float-data" in table
    assert f"comment={json.dumps(invisible)}\n" in morv_info("--header", path).stdout


def test_every_control_format_and_separator_character_is_escaped(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    # Each character alone as a channel name and a header value, and those
    # beside them, and ordinary text, shown as they are.
    as_they_are = ["\u00ac", "\u00ae", "\u2010", "\u2027", "\u2030", "\ufefe", "é", "中", "\U0001f600", "a\u0301"]
    names = [*escaped_characters(), *as_they_are]
    path = "map\x1b\u200b\udcff.morv"  # a byte that is not UTF-8, from the file system
    info = MapInfo(
        path=pathlib.Path(path),
        size=1,
        grid=None,
        curves=0,
        segments=(),
        channels=tuple(ChannelInfo(name, None, None, (), False) for name in sorted(names)),
        header={f"k{index}": name for index, name in enumerate(names)},
    )
    monkeypatch.setattr(morv_tools.cli, "describe", lambda *_, **__: info)

    def read_back(text: str) -> str:
        return str(json.loads(text)) if text.startswith('"') else text

    assert main([path]) == 0
    table = capsys.readouterr().out
    assert not unescaped(table)
    rows = table.splitlines()
    assert read_back(rows[0]) == path
    cells = [row.split()[0] for row in rows[[row.split()[0] for row in rows].index("channel") + 1 :]]
    assert [read_back(cell) for cell in cells] == sorted(names)
    assert [cell for cell in cells if not cell.startswith('"')] == sorted(as_they_are)

    assert main(["--header", path]) == 0
    header = capsys.readouterr().out
    assert not unescaped(header)
    assert [read_back(line.split("=", 1)[1]) for line in header.splitlines()] == names


# What `morv-info *.morv` becomes in a folder that holds a file of this name.
OPTION_LIKE = "--\x1b]0;x\x07.morv"


@pytest.mark.parametrize(
    "arguments, error",
    [
        ([OPTION_LIKE, "a.morv"], 'morv-info: error: unrecognized arguments: "--\\u001b]0;x\\u0007.morv"'),
        (["a.morv", "--\u202e", "-x"], 'morv-info: error: unrecognized arguments: "--\\u202e" -x'),
        (["--he=\x1bx", "a.morv"], 'morv-info: error: "ambiguous option: --he=\\u001bx could match --help, --header"'),
    ],
)
def test_usage_errors_show_the_arguments_escaped(morv_info: MorvInfo, arguments: list[str], error: str) -> None:
    result = morv_info(*arguments)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines() == [
        "usage: morv-info [-h] [--version] [--storage-options JSON] [--header | --json]",
        "                 FILE [FILE ...]",
        error,
    ]


@needs_control_characters_in_names
def test_a_file_named_like_an_option_is_read_after_double_dash(
    morv_info: MorvInfo, good: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    shutil.copy(good, tmp_path / OPTION_LIKE)
    refused = morv_info(good, OPTION_LIKE)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr.splitlines()[2:] == [
        'morv-info: error: unrecognized arguments: "--\\u001b]0;x\\u0007.morv"',
        '  files whose names start with "-" go after "--": morv-info [--header | --json] -- FILE ...',
    ]
    read = morv_info("--", OPTION_LIKE, good)
    assert (read.returncode, read.stderr) == (0, "")
    assert read.stdout.splitlines()[0] == json.dumps(OPTION_LIKE)
    assert read.stdout.count("  grid      1 x 2 positions, 2 curves\n") == 2


def test_version(morv_info: MorvInfo) -> None:
    result = morv_info("--version")
    assert (result.returncode, result.stdout) == (0, f"morv-info {morv_tools.__version__}\n")
    assert morv_tools.__version__ == metadata.version("morv_data_reader")


def test_the_version_is_looked_up_when_asked_for_alone(good: pathlib.Path, tmp_path: pathlib.Path) -> None:
    # importlib.metadata takes longer to import than all else that morv-info does.
    code = """if True:
        import sys, morv_tools, morv_tools.cli
        assert morv_tools.cli.main(sys.argv[1:]) == 0
        print("importlib.metadata" in sys.modules, hasattr(morv_tools, "no_such_name"))
        print("__version__" in dir(morv_tools), morv_tools.__version__, "importlib.metadata" in sys.modules)
    """
    result = subprocess.run(
        [sys.executable, "-c", code, str(good)], check=True, cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.stdout.splitlines()[-2:] == ["False False", f"True {metadata.version('morv_data_reader')} True"]


def test_help_explains_with_an_example_and_usage_errors_exit_2(morv_info: MorvInfo) -> None:
    result = morv_info("--help")
    assert result.returncode == 0
    for text in (
        "usage: morv-info",
        "--header",
        "--json",
        "morv-info examples/data/sample.morv",
        "exit status",
        "re-packed",
        '"h\\u001b[31m"',
    ):
        assert text in result.stdout
    assert morv_info().returncode == 2
    assert morv_info("--json", "--header", "x.morv").returncode == 2
