"""The examples: the sample writer's command line, the parallel folder
summary and the demo."""

import pathlib
import subprocess
import sys
import zipfile

import pytest

from morv_tools import write_sample_map

EXAMPLES = pathlib.Path(__file__).parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import write_sample  # noqa: E402


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    # Not square, so that a swap of the grid axes shows.
    return write_sample_map(tmp_path_factory.mktemp("sample") / "map.morv", ilength=3, jlength=5, samples=120, seed=7)


def test_writer_command_line_writes_the_map_of_its_arguments(
    tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path = tmp_path / "x.morv"
    assert write_sample.main(["--output", str(path), "--grid", "2x3", "--samples", "10", "--seed", "5"]) == 0
    assert capsys.readouterr().out.startswith(f"wrote {path}: 2 x 3 grid, 48 data entries, ")
    expected = write_sample_map(tmp_path / "y.morv", ilength=2, jlength=3, samples=10, seed=5)
    assert path.read_bytes() == expected.read_bytes()


@pytest.mark.parametrize(
    "arguments, message",
    [(["--grid", "4by4"], "expected ILENGTHxJLENGTH"), (["--samples", "1"], "at least 2 samples")],
)
def test_writer_command_line_refuses_bad_sizes(
    tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str], arguments: list[str], message: str
) -> None:
    with pytest.raises(SystemExit):
        write_sample.main(["--output", str(tmp_path / "x.morv"), *arguments])
    assert message in capsys.readouterr().err
    assert not list(tmp_path.iterdir())


def test_summarise_folder_reports_unreadable_files(tmp_path: pathlib.Path, sample: pathlib.Path) -> None:
    import summarise_folder

    (tmp_path / "a.morv").write_bytes(sample.read_bytes())
    (tmp_path / "b.morv").write_bytes(sample.read_bytes()[:1000])
    (tmp_path / "ignored.txt").write_text("not a data file")
    results = summarise_folder.summarise_folder(tmp_path, workers=2)
    assert [path.name for path, _ in results] == ["a.morv", "b.morv"]
    good, bad = results[0][1], results[1][1]
    assert not isinstance(good, OSError), good
    assert good["grid"] == (3, 5)
    assert good["samples"] == 120
    assert good["channels"] == 4
    assert 20e-9 < good["median_peak"] < 60e-9
    assert isinstance(bad, OSError)
    assert str(bad) == "Missing end of central directory"


def test_demo_prints_the_table_and_writes_the_figure(
    tmp_path: pathlib.Path, sample: pathlib.Path, capsys: pytest.CaptureFixture[str]
) -> None:
    pytest.importorskip("matplotlib", reason="the demo's extra is installed by `make test`")
    import demo

    figure = tmp_path / "out" / "figure.png"
    assert demo.main([str(sample), "--figure", str(figure)]) == 0
    out = capsys.readouterr().out
    # The inspector's table first, then the array.
    from morv_tools import describe
    from morv_tools.cli import summary

    assert out.startswith(summary(describe(sample)) + "\n\n")
    assert "3 x 5 positions, 15 curves" in out
    assert "vDeflection     float-data    volts [V]  distance [m], force [N]" in out
    assert "(3, 5, 120)" in out
    assert "float64" in out
    assert out.rstrip().endswith(f"figure written to {figure}")
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def repacked_copy(source: pathlib.Path, target: pathlib.Path, dropped: int, repack: bool) -> pathlib.Path:
    """`source` packed again with zipfile, without the entries of its last
    `dropped` positions, and with `repack` in name order (index/0, index/1,
    index/10, ..., as a directory walk gives them)."""
    target.parent.mkdir(parents=True)
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
        infos = [
            info
            for info in archive.infolist()
            if not info.filename.startswith("index/") or int(info.filename.split("/")[1]) < 15 - dropped
        ]
        for info in sorted(infos, key=lambda info: info.filename) if repack else infos:
            out.writestr(info.filename, archive.read(info))
    return target


@pytest.mark.filterwarnings("ignore::morv_tools.RepackedWarning")
@pytest.mark.parametrize("dropped", [0, 4], ids=["whole map", "interrupted"])
def test_the_demo_shows_a_repacked_map_as_measured(
    tmp_path: pathlib.Path, sample: pathlib.Path, capsys: pytest.CaptureFixture[str], dropped: int
) -> None:
    pytest.importorskip("matplotlib", reason="the demo's extra is installed by `make test`")
    pytest.importorskip("xarray", reason="the demo's extra is installed by `make test`")
    import demo

    figures = []
    for repack in (False, True):
        folder = tmp_path / ("repacked" if repack else "in-order")
        path = repacked_copy(sample, folder / "map.morv", dropped, repack)
        assert demo.main([str(path), "--figure", str(folder / "figure.png")]) == 0
        figures.append((folder / "figure.png").read_bytes())
        assert ("4 positions not recorded" in capsys.readouterr().out) == bool(dropped)
    assert figures[0] == figures[1]


def test_summarise_folder_names_the_dask_extra_when_dask_is_missing(
    tmp_path: pathlib.Path, sample: pathlib.Path
) -> None:
    (tmp_path / "a.morv").write_bytes(sample.read_bytes())
    script = (
        "import runpy, sys; sys.modules['dask'] = sys.modules['dask.distributed'] = None; "
        f"sys.argv = ['summarise_folder.py', {str(tmp_path)!r}, '--scheduler', 'local']; "
        f"runpy.run_path({str(EXAMPLES / 'summarise_folder.py')!r}, run_name='__main__')"
    )
    result = subprocess.run([sys.executable, "-c", script], check=False, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith('a Dask scheduler needs Dask: pip install "morv_data_reader[dask]"')
