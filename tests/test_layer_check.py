"""scripts/check-layers, which `make lint` runs over src/: on a small tree of
each layer's folder, it passes, and it fails on each kind of include the
layers forbid, naming the file, the include and the rule."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).parents[1] / "scripts" / "check-layers"

# One file in each layer's folder, each including what it may.
LAYERED = {
    "errors/reader_error.h": "",
    "errors/result.h": '#include "errors/reader_error.h"\n',
    "platform/file.h": '#include "errors/result.h"\n',
    "archive/data_archive.h": '#include "errors/result.h"\n#include "platform/file.h"\n',
    "header/tree.h": '#include "errors/result.h"\n',
    "data_file/loading.h": '#include "archive/data_archive.h"\n#include "header/tree.h"\n',
    "data_file/loading.cpp": '#include "data_file/loading.h"\n',
    "channels/catalogue.h": '#include "header/tree.h"\n',
    "channels/catalogue.cpp": '#include "channels/catalogue.h"\n#include "archive/data_archive.h"\n',
    "python_glue/python.h": "",
    "python_glue/header_dict.h": '#include "python_glue/python.h"\n#include "header/tree.h"\n',
    "module/module.h": '#include "python_glue/python.h"\n#include "channels/catalogue.h"\n',
    "index_module/index_module.h": '  #  include "python_glue/python.h"\n#include "data_file/loading.h"\n',
    "lib.cpp": '#include "module/module.h"\n',
}


def check(root: pathlib.Path, planted: dict[str, str]) -> subprocess.CompletedProcess[str]:
    for name, text in (LAYERED | planted).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--root", str(root)], check=False, capture_output=True, text=True, timeout=60
    )


def test_layered_tree_passes(tmp_path: pathlib.Path) -> None:
    result = check(tmp_path / "src", {})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "layers of src/: 14 files, 18 includes, none upward, sideways or in a cycle\n"


@pytest.mark.parametrize(
    "planted, problem",
    [
        (
            {"errors/reader_error.h": '#include <string>\n#include "python_glue/python.h"\n'},
            (
                'src/errors/reader_error.h:2: #include "python_glue/python.h": an include from a lower layer to a'
                " higher one: errors/ may include only errors/"
            ),
        ),
        (
            {"channels/catalogue.cpp": '#include "python_glue/python.h"\n'},
            (
                'src/channels/catalogue.cpp:1: #include "python_glue/python.h": an include from a lower layer to a'
                " higher one: channels/ may include only errors/, platform/, archive/, header/, channels/"
            ),
        ),
        (
            {"header/tree.h": '#include "platform/file.h"\n'},
            (
                'src/header/tree.h:1: #include "platform/file.h": header/ and platform/ sit beside each other and'
                " neither includes the other: header/ may include only errors/, header/"
            ),
        ),
        (
            {"channels/catalogue.h": '#include "data_file/loading.h"\n'},
            (
                'src/channels/catalogue.h:1: #include "data_file/loading.h": channels/ and data_file/ sit beside'
                " each other and neither includes the other: channels/ may include only errors/, platform/,"
                " archive/, header/, channels/"
            ),
        ),
        (
            {"lib.cpp": '#include "index_module/index_module.h"\n'},
            (
                'src/lib.cpp:1: #include "index_module/index_module.h": module/ and index_module/ sit beside each'
                " other and neither includes the other: module/ may include only errors/, platform/, archive/,"
                " header/, data_file/, channels/, python_glue/, module/"
            ),
        ),
        (
            {"header/tree.h": '#include "header/numbers.h"\n', "header/numbers.h": '#include "tree.h"\n'},
            "include cycle: src/header/numbers.h -> src/header/tree.h -> src/header/numbers.h",
        ),
        (
            {"platform/file.h": '#include "platform/file.h"\n'},
            "include cycle: src/platform/file.h -> src/platform/file.h",
        ),
        (
            {"archive/data_archive.h": '#include "archive/records.h"\n'},
            'src/archive/data_archive.h:1: #include "archive/records.h" names no file under src/',
        ),
        (
            {"tools/helper.h": '#include "errors/result.h"\n'},
            (
                "src/tools/helper.h: the folder tools/ is in no layer (add it to LAYERS or TOP_FILES in"
                " scripts/check-layers)"
            ),
        ),
    ],
)
def test_forbidden_include_fails_naming_it(tmp_path: pathlib.Path, planted: dict[str, str], problem: str) -> None:
    root = tmp_path / "src"
    result = check(root, planted)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"1 problem(s) with the layers of {root}:\n  {problem}\n"
