"""The type stub: installed with the module, found by type checkers, and in
step with the runtime objects."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

import morv_data_reader

pytest.importorskip("mypy", reason="mypy is installed by `make test`")

REPOSITORY_STUB = pathlib.Path(__file__).parents[1] / "morv_data_reader.pyi"
SITE = pathlib.Path(morv_data_reader.__file__).parent


def run_mypy_tool(arguments: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    # Run outside the repository, so that only the installed stub is seen.
    return subprocess.run(
        [sys.executable, "-m", *arguments], check=False, cwd=cwd, capture_output=True, text=True, timeout=300
    )


@pytest.mark.parametrize("installed", ["morv_data_reader.pyi", "morv_data_reader-stubs/__init__.pyi"])
def test_stub_is_installed_with_the_module(installed: str) -> None:
    assert (SITE / installed).read_text() == REPOSITORY_STUB.read_text()


# morv_tools: its own modules, and the stub of its private extension.
@pytest.mark.parametrize("module", ["morv_data_reader", "morv_tools"])
def test_stubtest_finds_no_difference_from_the_runtime(tmp_path: pathlib.Path, module: str) -> None:
    result = run_mypy_tool(["mypy.stubtest", module], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def type_check(tmp_path: pathlib.Path, source: str) -> tuple[list[str], str]:
    """mypy's revealed types for `source` (without "builtins."), and its whole output."""
    (tmp_path / "use.py").write_text(textwrap.dedent(source))
    result = run_mypy_tool(["mypy", "--cache-dir", str(tmp_path / "cache"), "use.py"], tmp_path)
    revealed = [
        line.split("Revealed type is ")[1].replace("builtins.", "")
        for line in result.stdout.splitlines()
        if "Revealed type is " in line
    ]
    return revealed, result.stdout


def test_type_checker_sees_the_member_types(tmp_path: pathlib.Path) -> None:
    revealed, output = type_check(
        tmp_path,
        """
        import pathlib
        from morv_data_reader import MorvDataFIle

        data = MorvDataFIle(pathlib.Path("map.morv"))
        reveal_type(data.location)
        reveal_type(data.header)
        reveal_type(data.get_channels())
        reveal_type(data.get_channel_units("height"))
        reveal_type(data.get_channel_data("height", 0, "nominal"))
        data.get_channel_data("height", "0", "nominal")
        """,
    )
    assert revealed == [
        '"pathlib.Path"',
        '"dict[str, Any]"',
        '"list[str]"',
        '"list[str]"',
        '"numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.float64]]"',
    ], output
    # The one wrong call is reported, and nothing else.
    assert 'Argument 2 to "get_channel_data" of "MorvDataFIle" has incompatible type "str"' in output
    assert "Found 1 error in 1 file" in output


# ---- morv_tools: typed throughout ------------------------------------------


def test_morv_tools_is_strictly_typed(tmp_path: pathlib.Path) -> None:
    import morv_tools

    package = pathlib.Path(morv_tools.__file__).parent
    assert (package / "py.typed").exists()
    assert (package / "_directory.pyi").exists()
    result = run_mypy_tool(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p", "morv_tools"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checker_sees_the_description_types(tmp_path: pathlib.Path) -> None:
    revealed, output = type_check(
        tmp_path,
        """
        from morv_tools import describe

        info = describe("map.morv")
        reveal_type(info.grid)
        reveal_type(info.segment(0).max_samples)
        reveal_type(info.channel("height").units)
        info.segments[0].number = 1
        """,
    )
    assert revealed == ['"morv_tools._description.Grid | None"', '"int"', '"tuple[str, ...]"'], output
    assert 'Property "number" defined in "SegmentInfo" is read-only' in output
    assert "Found 1 error in 1 file" in output
