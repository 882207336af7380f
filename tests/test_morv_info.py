"""morv-info, run as users run it: the console script and python -m morv_tools,
in processes of their own, on good, damaged and mixed lists of files."""

import json
import pathlib
import subprocess
import sys

import pytest

from morv_data_reader import MorvDataFIle
from morv_files import Channel, Conversion, curve_entries, lines, map_header, write_map_file
from morv_tools import describe
from morv_tools.cli import summary

COMMANDS = {
    "console script": [str(pathlib.Path(sys.executable).with_name("morv-info"))],
    "python -m": [sys.executable, "-m", "morv_tools"],
}

SYMBOLS = lines("lcd-info.0.encoder.scaling.unit.unit=V", "lcd-info.0.conversion-set.conversion.force.scaling.unit.unit=N")
DEFLECTION = Channel("vDeflection", conversions={"distance": Conversion("volts"), "force": Conversion("distance")})
HEIGHT = Channel("height", type="integer-data", encoder=None)


@pytest.fixture(params=sorted(COMMANDS))
def morv_info(request, tmp_path):
    def run(*arguments):
        # Away from the clone, so that only the installed package is imported.
        return subprocess.run([*COMMANDS[request.param], *map(str, arguments)], cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
    return run


@pytest.fixture
def good(tmp_path):
    entries = [*curve_entries("vDeflection", 0, [[1.0] * 4, [2.0] * 3]), *curve_entries("height", 0, [[1, 2], [3]], "int"),
               *curve_entries("vDeflection", 1, [[1.0], [2.0]])]
    return write_map_file(tmp_path / "good.morv", map_header([DEFLECTION, HEIGHT], (1, 2), first=SYMBOLS), entries)


@pytest.fixture
def damaged(tmp_path):
    path = tmp_path / "damaged.morv"
    path.write_bytes(b"no archive here")
    return path


def test_table_of_a_good_file(morv_info, good):
    result = morv_info(good)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"""\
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
    assert result.stdout == summary(describe(good)) + "\n"


def test_damaged_and_mixed_lists(morv_info, good, damaged, tmp_path):
    missing = tmp_path / "missing.morv"
    alone = morv_info(damaged)
    assert (alone.returncode, alone.stdout) == (1, "")
    assert alone.stderr == f"{damaged}: Missing end of central directory\n"

    mixed = morv_info(damaged, good, missing, good)
    assert mixed.returncode == 1
    with pytest.raises(OSError) as missing_error:
        MorvDataFIle(missing)
    assert mixed.stderr.splitlines() == [f"{damaged}: Missing end of central directory",
                                         f"{missing}: {missing_error.value}"]
    table = summary(describe(good))
    assert mixed.stdout == f"{table}\n\n{table}\n"


def test_json_reads_back_as_the_description(morv_info, good, damaged):
    result = morv_info("--json", good, damaged, good)
    assert result.returncode == 1 and result.stderr.startswith(f"{damaged}: ")
    objects = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(objects) == 2 and objects[0] == objects[1]
    info = describe(good)
    described = objects[0]
    assert described["path"] == str(good) and described["size"] == info.size
    assert described["grid"] == {"ilength": 1, "jlength": 2} and described["curves"] == 2
    assert described["segments"] == [
        {"number": 0, "channels": ["height", "vDeflection"], "entries": 4, "max_samples": 4},
        {"number": 1, "channels": ["vDeflection"], "entries": 2, "max_samples": 1},
    ]
    assert described["channels"][1] == {
        "name": "vDeflection", "data_type": "float-data", "base_unit": "volts", "units": ["distance", "force"],
        "has_encoder_scaling": True, "symbols": {"volts": "V", "force": "N"},
    }
    assert described["header"] == info.header


def test_header_lines(morv_info, good, damaged):
    one = morv_info("--header", good)
    assert one.returncode == 0
    assert one.stdout == "".join(f"{key}={value}\n" for key, value in sorted(describe(good).header.items()))
    several = morv_info("--header", good, damaged, good)
    assert several.returncode == 1
    assert several.stdout == f"# {good}\n{one.stdout}# {good}\n{one.stdout}"


def test_help_explains_with_an_example_and_usage_errors_exit_2(morv_info):
    result = morv_info("--help")
    assert result.returncode == 0
    for text in ("usage: morv-info", "--header", "--json", "morv-info examples/data/sample.morv", "exit status"):
        assert text in result.stdout
    assert morv_info().returncode == 2
    assert morv_info("--json", "--header", "x.morv").returncode == 2
