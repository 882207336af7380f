"""The code blocks of the README and of the documentation's pages, run as
written, each page in a fresh temporary folder of its own.

What a fence's language means here (docs/development/documentation.md tells
the writers of pages):

- `python`: run; the blocks of one page share one interpreter, in order;
- `text` right after a `python` block: what that block prints, compared as
  doctest compares (`...` stands for any text);
- `console`: a shell session: each `$ ` line (with the lines its trailing
  backslashes continue) is run with bash, and the lines up to the next `$ `
  are what it prints, standard error included, compared the same way;
- `sh`: commands run with bash, which must all succeed;
- a MyST directive (`{toctree}` ...) is no code.

Any other language fails the test, so that no block goes unrun by mistake.
The install commands are the only blocks not run as written: INSTALLS lists
them, and `make docs` runs each against the wheel it builds from this tree,
or in this tree as a clone (test_install_commands).

Pages run with the installed package: the interpreter of this test run, whose
folder of commands comes first on PATH (python, morv-info, dask), in an empty
folder. The README and the development pages (CLONE_PAGES) run from the root
of a clone instead: a copy of this tree's files (those git tracks or would
track), whose .venv is this tree's, already built.
"""

from __future__ import annotations

import contextlib
import dataclasses
import doctest
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
from collections.abc import Iterator
from typing import Self

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
PAGES = sorted([ROOT / "README.md", *DOCS.rglob("*.md")]) if (ROOT / "README.md").exists() else []
CLONE_PAGES = ("README.md", "docs/development/")
BIN = pathlib.Path(sys.executable).parent
TIMEOUT = 240

# The install commands, by their whole text, and what each is run against
# instead: "wheel", the wheel `make docs` builds, into a new environment that
# sees this run's other packages (a requirement of the package becomes that
# wheel, with the same extras; a wheel file named by a pattern is a copy of
# it in the folder the command runs in); "clone", this
# tree, in which the command installs into the environment of the run with
# the build's tools it already holds (without build isolation: a new one
# would build the whole extension anew).
INSTALLS = {
    "python -m pip install morv_data_reader": "wheel",
    'python -m pip install "morv_data_reader[xarray]"': "wheel",
    "python -m pip install ./morv_data_reader-*.whl": "wheel",
    'python -m pip install ".[xarray]"': "clone",
}
WHEEL = os.environ.get("MORV_DOCS_WHEEL")
OPTIONS = doctest.ELLIPSIS


@dataclasses.dataclass
class Block:
    page: pathlib.Path
    line: int  # of the opening fence, from 1
    language: str
    text: str
    output: str | None = None  # a python block's text block

    @property
    def where(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


FENCE = re.compile(r"(`{3,}|~{3,})(.*)")


def blocks(page: pathlib.Path) -> list[Block]:
    """The fenced blocks of a page, each python block with its output: the
    text block that follows it with nothing but blank lines between."""
    found: list[Block] = []
    lines = page.read_text().splitlines()
    number = 0
    code_end = -2  # the closing fence of the last python block without its output yet
    while number < len(lines):
        opening = FENCE.fullmatch(lines[number])
        if opening is None:
            assert not FENCE.fullmatch(lines[number].lstrip()), f"{page}:{number + 1}: an indented fence"
            number += 1
            continue
        fence, info = opening.groups()
        end = number + 1
        while not (lines[end].startswith(fence) and not lines[end].strip(fence[0])):
            end += 1
        block = Block(page, number + 1, info.strip(), "\n".join(lines[number + 1 : end]) + "\n")
        if block.language == "text":
            follows = code_end >= 0 and not "".join(lines[code_end + 1 : number]).strip()
            assert follows, f"{block.where}: a text block that no python block prints"
            found[-1].output = block.text
            code_end = -2
        elif not block.language.startswith("{"):
            assert block.language in {"python", "console", "sh"}, f"{block.where}: a block in {block.language!r}"
            found.append(block)
            code_end = end if block.language == "python" else -2
        number = end + 1
    return found


def page_id(page: pathlib.Path) -> str:
    return str(page.relative_to(ROOT))


def is_clone_page(page: pathlib.Path) -> bool:
    return any(page_id(page).startswith(prefix) for prefix in CLONE_PAGES)


def assert_output(block: Block, want: str, got: str, command: str | None = None) -> None:
    checker = doctest.OutputChecker()
    if not checker.check_output(want, got, OPTIONS):
        example = doctest.Example(command or block.text, want)
        raise AssertionError(f"{block.where}: {checker.output_difference(example, got, OPTIONS)}")


# The interpreter of one page: it runs the blocks it reads from standard
# input, one JSON object a line, each with its printing captured, and answers
# each with one JSON line on the standard output it started with (what else
# the blocks or their child processes write there goes nowhere).
SESSION = r"""
import contextlib, io, json, os, sys, traceback
replies = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
namespace = {"__name__": "__main__"}
for line in sys.stdin:
    block = json.loads(line)
    out, err = io.StringIO(), io.StringIO()
    error = None
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            exec(compile(block["code"], block["where"], "exec"), namespace)
        except BaseException:
            error = traceback.format_exc()
    replies.write(json.dumps({"out": out.getvalue(), "err": err.getvalue(), "error": error}) + "\n")
    replies.flush()
replies.close()
"""


def environment(bin_folder: pathlib.Path) -> dict[str, str]:
    """This process's environment as a new shell has it (none of the make
    that may run the tests), with `bin_folder` first on PATH, and matplotlib
    drawing into files."""
    env = {name: value for name, value in os.environ.items() if name not in {"MAKEFLAGS", "MAKELEVEL", "MFLAGS"}}
    return {**env, "PATH": f"{bin_folder}{os.pathsep}{os.environ.get('PATH', '')}", "MPLBACKEND": "Agg"}


def run_shell(script: str, folder: pathlib.Path, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    """`script` run by bash in `folder`, in a process group of its own that
    is ended afterwards, with whatever it left running in the background."""
    process = subprocess.Popen(
        ["bash", "-c", script],
        cwd=folder,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    )
    try:
        out, _ = process.communicate(timeout=TIMEOUT)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    return subprocess.CompletedProcess(process.args, process.returncode, out, None)


def console_commands(block: Block) -> Iterator[tuple[str, str]]:
    """Each command of a console block with the output shown after it."""
    command: list[str] = []
    output: list[str] = []
    lines = block.text.splitlines()
    for index, line in enumerate(lines):
        continued = bool(command) and command[-1].endswith("\\") and not output
        if line.startswith("$ ") and not continued:
            if command:
                yield "\n".join(command), "".join(f"{text}\n" for text in output)
            command, output = [line[2:]], []
        elif continued:
            command.append(line)
        else:
            assert command, f"{block.where}: line {index + 1} is output of no command"
            output.append(line)
    if command:
        yield "\n".join(command), "".join(f"{text}\n" for text in output)


class Page:
    """Runs the blocks of one page, in order, in `folder`, with the
    interpreter and commands of `bin_folder`."""

    def __init__(self, folder: pathlib.Path, bin_folder: pathlib.Path) -> None:
        self.folder = folder
        self.env = environment(bin_folder)
        self.python = bin_folder / "python"
        self.session: subprocess.Popen[str] | None = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        if self.session is not None:
            assert self.session.stdin is not None
            self.session.stdin.close()
            try:
                self.session.wait(timeout=TIMEOUT)
            finally:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.session.pid, signal.SIGKILL)

    def run(self, block: Block) -> None:
        if block.text.strip() in INSTALLS:
            return
        if block.language == "python":
            self.run_python(block)
        elif block.language == "sh":
            result = run_shell(f"set -eo pipefail\n{block.text}", self.folder, self.env)
            assert result.returncode == 0, f"{block.where}: exit status {result.returncode}\n{result.stdout}"
        else:
            for command, want in console_commands(block):
                got = run_shell(command, self.folder, self.env).stdout
                assert_output(block, want, got, command)

    def run_python(self, block: Block) -> None:
        if self.session is None:
            self.session = subprocess.Popen(
                [str(self.python), "-c", SESSION],
                cwd=self.folder,
                env=self.env,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
                start_new_session=True,
            )
        assert self.session.stdin is not None
        assert self.session.stdout is not None
        self.session.stdin.write(json.dumps({"code": block.text, "where": block.where}) + "\n")
        self.session.stdin.flush()
        reply = json.loads(self.session.stdout.readline() or '{"out": "", "err": "", "error": "the interpreter died"}')
        assert reply["error"] is None, f"{block.where}: {reply['error']}\n{reply['err']}"
        if block.output is not None:
            assert_output(block, block.output, reply["out"])


def clone(folder: pathlib.Path) -> pathlib.Path:
    """A copy of this tree's files, as a fresh clone of it would hold them
    (modification times kept, so that make finds the build up to date), its
    .venv this tree's."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT,
        capture_output=True,
        check=True,
    ).stdout.decode()
    for name in filter(None, listed.split("\0")):
        source = ROOT / name
        if source.is_file():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, folder / name)
    (folder / ".venv").symlink_to(ROOT / ".venv", target_is_directory=True)
    return folder


def needs_clone() -> None:
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("the README and the development pages run from a clone: this tree is none")
    if not (ROOT / ".venv").is_dir() or BIN.resolve() != (ROOT / ".venv" / "bin").resolve():
        pytest.skip("the README and the development pages run with this tree's .venv (make test)")
    stale = subprocess.run(["make", "-q", "build"], cwd=ROOT, capture_output=True, check=False).returncode
    if stale:
        pytest.skip("the build is older than the sources: make build first")


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_page_blocks_run_as_written(page: pathlib.Path, tmp_path: pathlib.Path) -> None:
    folder = tmp_path / "page"
    if is_clone_page(page):
        needs_clone()
        folder = clone(folder)
    else:
        folder.mkdir()
    with Page(folder, BIN) as runner:
        for block in blocks(page):
            runner.run(block)


def test_every_install_command_is_listed_and_shown() -> None:
    if not PAGES:
        pytest.skip("the pages are not beside the tests")
    shown = {block.text.strip() for page in PAGES for block in blocks(page)}
    install = re.compile(r"\bpip install\b|\bgit clone\b")
    assert {text for text in shown if install.search(text)} == set(INSTALLS)


def installed_wheel_command(command: str, wheel: pathlib.Path) -> str:
    """An install command of the package from PyPI, with the wheel for it."""
    requirement = re.compile(r'"morv_data_reader(\[[a-z,]+\])?"|\bmorv_data_reader\b(?![-.\w])')
    return requirement.sub(lambda match: f'"{wheel}{match.group(1) or ""}"', command)


def lend_dependencies(bin_folder: pathlib.Path, shelf: pathlib.Path) -> None:
    """Lets the environment of `bin_folder` see what this run has installed
    (NumPy, xarray and the rest, which pip then finds satisfied instead of
    installing them anew, a minute on 2 cores) but for the package itself
    and pip: a folder of links to them, named in a .pth file."""
    shelf.mkdir()
    own = ("morv_data_reader", "morv_tools", "pip", "_distutils_hack", "distutils-precedence", "__pycache__")
    for entry in pathlib.Path(sysconfig.get_paths()["purelib"]).iterdir():
        if not entry.name.startswith(own):
            (shelf / entry.name).symlink_to(entry)
    purelib = subprocess.run(
        [bin_folder / "python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    (pathlib.Path(purelib) / "lent-dependencies.pth").write_text(f"{shelf}\n")


@pytest.mark.skipif(WHEEL is None, reason="make docs runs the install commands, against the wheel it builds")
@pytest.mark.parametrize("kind", ["wheel", "clone"])
def test_install_commands(kind: str, tmp_path: pathlib.Path) -> None:
    assert WHEEL is not None
    wheel = pathlib.Path(WHEEL)
    getting_started = DOCS / "getting-started.md"
    if kind == "wheel":
        subprocess.run([sys.executable, "-m", "venv", tmp_path / "env"], check=True)
        bin_folder = tmp_path / "env" / "bin"
        lend_dependencies(bin_folder, tmp_path / "dependencies")
        folder = tmp_path / "downloads"
        folder.mkdir()
        shutil.copy(wheel, folder)
    else:
        bin_folder, folder = BIN, ROOT
    for shown, how in INSTALLS.items():
        if how != kind:
            continue
        command = shown
        if kind == "wheel" and "*" not in shown:
            command = installed_wheel_command(shown, wheel)
        elif kind == "clone":
            command = shown.replace("pip install", "pip install -q --no-build-isolation")
        result = run_shell(command, folder, environment(bin_folder))
        assert result.returncode == 0, f"{command}: {result.stdout}"
    located = subprocess.run(
        [bin_folder / "python", "-c", "import morv_data_reader; print(morv_data_reader.__file__)"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert pathlib.Path(located).is_relative_to(bin_folder.parent)
    (tmp_path / "page").mkdir()
    with Page(tmp_path / "page", bin_folder) as runner:
        for block in blocks(getting_started):
            runner.run(block)


GALLERY = sorted((ROOT / "examples" / "gallery").glob("plot_*.py"))


@pytest.mark.parametrize("script", GALLERY, ids=lambda script: script.name)
def test_gallery_example_runs(script: pathlib.Path, tmp_path: pathlib.Path) -> None:
    pytest.importorskip("matplotlib", reason="the gallery's extra is installed by `make test`")
    result = subprocess.run(
        [sys.executable, script],
        check=False,
        cwd=tmp_path,
        env=environment(BIN),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    assert not list(tmp_path.iterdir())
