"""The examples: the sample writer's files read back through the module, the
parallel folder summary and the demo."""

import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from morv_data_reader import MorvDataFIle

EXAMPLES = pathlib.Path(__file__).parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import write_sample  # noqa: E402


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    # Not square, so that a swap of the grid axes shows.
    path = tmp_path_factory.mktemp("sample") / "map.morv"
    write_sample.write_sample(path, ilength=3, jlength=5, samples=120, seed=7)
    return path


def test_catalogue(sample: pathlib.Path) -> None:
    data = MorvDataFIle(sample)
    assert sorted(data.get_channels()) == sorted(write_sample.CHANNELS)
    units = {channel: sorted(data.get_channel_units(channel)) for channel in data.get_channels()}
    assert units == {
        "vDeflection": ["distance", "force"],
        "height": ["calibrated", "nominal"],
        "measuredHeight": ["calibrated", "nominal"],
        "hDeflection": ["distance"],
    }


@pytest.mark.parametrize("segment", [0, 1])
@pytest.mark.parametrize("channel", write_sample.CHANNELS)
def test_curves_fill_the_grid_in_entry_order_with_nan_padding(sample: pathlib.Path, channel: str, segment: int) -> None:
    with zipfile.ZipFile(sample) as archive:
        lengths = [
            archive.getinfo(f"index/{k}/segments/{segment}/channels/{channel}.dat").file_size // 4 for k in range(15)
        ]
    values = MorvDataFIle(sample).get_channel_data(channel, segment, "volts")
    assert values.shape == (3, 5, max(lengths))
    assert len(set(lengths)) > 1  # curves differ in length, so the padding is exercised
    for k, length in enumerate(lengths):
        curve = values[k // 5, k % 5]
        assert np.isfinite(curve[:length]).all()
        assert np.isnan(curve[length:]).all()


def test_conversions_give_the_physical_quantities(sample: pathlib.Path) -> None:
    data = MorvDataFIle(sample)
    distance = data.get_channel_data("vDeflection", 0, "distance")
    force = data.get_channel_data("vDeflection", 0, "force")
    np.testing.assert_allclose(force, distance * write_sample.SPRING_CONSTANT, rtol=1e-12, atol=1e-21)
    # Flat near zero before contact, about 50 nN at the end of the approach.
    assert np.nanmax(np.abs(force[..., :5])) < 0.5e-9
    ends = [force[i, j, np.flatnonzero(np.isfinite(force[i, j]))[-1]] for i in range(3) for j in range(5)]
    assert min(ends) > 20e-9
    assert max(ends) < 60e-9

    # The piezo's own height and its sensor (stored as integers) agree within the noise.
    commanded = data.get_channel_data("height", 0, "calibrated")
    sensed = data.get_channel_data("measuredHeight", 0, "calibrated")
    assert np.nanmax(np.abs(commanded - sensed)) < 3e-9
    nominal = data.get_channel_data("measuredHeight", 0, "nominal")
    np.testing.assert_allclose(sensed, nominal * 1.012 - 4e-9, rtol=1e-12)


def test_heights_follow_the_topography_at_each_position(sample: pathlib.Path) -> None:
    heights = MorvDataFIle(sample).get_channel_data("height", 0, "calibrated")
    x = (np.arange(5) + 0.5) / 5
    y = (np.arange(3) + 0.5) / 3
    contact, *_ = write_sample.surface(x[None, :], y[:, None])
    start = heights[..., 0] - write_sample.START_ABOVE_CONTACT
    np.testing.assert_allclose(start, contact, atol=30e-9)


def test_same_arguments_give_the_same_bytes(tmp_path: pathlib.Path) -> None:
    first = write_sample.write_sample(tmp_path / "a.morv", 2, 2, samples=20, seed=3)
    second = write_sample.write_sample(tmp_path / "b.morv", 2, 2, samples=20, seed=3)
    assert first.entries == 2 * 2 * 2 * 4
    assert first.path.read_bytes() == second.path.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.morv", "b.morv"]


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
