"""The type stubs as installed: beside the module, as its stub package, and
in morv_tools with its py.typed marker. That they agree with the runtime
objects and type the package strictly is `make lint`'s (stubtest, mypy
--strict, and typed_usage.py for what a type checker sees)."""

import pathlib

import pytest

import morv_data_reader
import morv_tools

ROOT = pathlib.Path(__file__).parents[1]
SITE = pathlib.Path(morv_data_reader.__file__).parent


@pytest.mark.parametrize("installed", ["morv_data_reader.pyi", "morv_data_reader-stubs/__init__.pyi"])
def test_stub_is_installed_with_the_module(installed: str) -> None:
    assert (SITE / installed).read_text() == (ROOT / "morv_data_reader.pyi").read_text()


def test_morv_tools_is_installed_typed() -> None:
    package = pathlib.Path(morv_tools.__file__).parent
    assert (package / "py.typed").exists()
    assert (package / "_index.pyi").read_text() == (ROOT / "python" / "morv_tools" / "_index.pyi").read_text()
