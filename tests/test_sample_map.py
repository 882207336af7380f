"""morv_tools.write_sample_map: the synthetic force map read back through the
module, its seeding and Deflate level, its arguments, a write that fails
half-way, and that it needs NumPy alone."""

import pathlib
import subprocess
import sys
import textwrap
import zipfile
from typing import Any

import numpy as np
import pytest

from checks import untyped
from morv_data_reader import MorvDataFIle
from morv_tools import _sample_map, write_sample_map


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    # Not square, so that a swap of the grid axes shows.
    return write_sample_map(tmp_path_factory.mktemp("sample") / "map.morv", ilength=3, jlength=5, samples=120, seed=7)


def every_channel(path: pathlib.Path) -> dict[tuple[str, int, str], np.ndarray]:
    """Every channel of both segments in every unit, the base among them."""
    data = MorvDataFIle(path)
    return {
        (channel, segment, unit): data.get_channel_data(channel, segment, unit)
        for channel in data.get_channels()
        for unit in ["volts", *data.get_channel_units(channel)]
        for segment in (0, 1)
    }


def test_catalogue(sample: pathlib.Path) -> None:
    data = MorvDataFIle(sample)
    assert sorted(data.get_channels()) == sorted(_sample_map.CHANNELS)
    units = {channel: sorted(data.get_channel_units(channel)) for channel in data.get_channels()}
    assert units == {
        "vDeflection": ["distance", "force"],
        "height": ["calibrated", "nominal"],
        "measuredHeight": ["calibrated", "nominal"],
        "hDeflection": ["distance"],
    }


@pytest.mark.parametrize("segment", [0, 1])
@pytest.mark.parametrize("channel", _sample_map.CHANNELS)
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
    np.testing.assert_allclose(force, distance * _sample_map.SPRING_CONSTANT, rtol=1e-12, atol=1e-21)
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
    contact, *_ = _sample_map.surface(x[None, :], y[:, None])
    start = heights[..., 0] - _sample_map.START_ABOVE_CONTACT
    np.testing.assert_allclose(start, contact, atol=30e-9)


def test_same_arguments_give_the_same_bytes(tmp_path: pathlib.Path) -> None:
    first = write_sample_map(tmp_path / "a.morv", ilength=2, jlength=2, samples=20, seed=3)
    second = write_sample_map(tmp_path / "b.morv", ilength=2, jlength=2, samples=20, seed=3)
    other = write_sample_map(tmp_path / "c.morv", ilength=2, jlength=2, samples=20, seed=4)
    with zipfile.ZipFile(first) as archive:
        assert len([name for name in archive.namelist() if name.endswith(".dat")]) == 2 * 2 * 2 * 4
    assert first.read_bytes() == second.read_bytes()
    assert other.read_bytes() != first.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.morv", "b.morv", "c.morv"]


def test_the_deflate_level_changes_the_size_alone(tmp_path: pathlib.Path) -> None:
    fastest = write_sample_map(tmp_path / "0.morv", ilength=2, jlength=3, samples=50, compresslevel=0)
    smallest = write_sample_map(tmp_path / "9.morv", ilength=2, jlength=3, samples=50, compresslevel=9)
    assert fastest.stat().st_size > smallest.stat().st_size
    stored, packed = every_channel(fastest), every_channel(smallest)
    assert stored.keys() == packed.keys()
    for key, values in stored.items():
        np.testing.assert_array_equal(values, packed[key], err_msg=str(key))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"ilength": 0}, ValueError, "ilength is a count of grid positions, at least 1, not 0"),
        ({"jlength": -3}, ValueError, "jlength is a count of grid positions, at least 1, not -3"),
        ({"samples": 1}, ValueError, "samples is the longest curve's length, at least 2 samples, not 1"),
        ({"seed": -1}, ValueError, "seed is a seed of NumPy's random generator, at least 0, not -1"),
        ({"compresslevel": 10}, ValueError, "compresslevel is a Deflate level from 0 to 9, not 10"),
        ({"ilength": 2.0}, TypeError, "ilength is an integer, not float"),
        ({"samples": "100"}, TypeError, "samples is an integer, not str"),
        ({"jlength": True}, TypeError, "jlength is an integer, not bool"),
        ({"seed": None}, TypeError, "seed is an integer, not NoneType"),
    ],
)
def test_arguments_are_checked_before_anything_is_written(
    tmp_path: pathlib.Path, arguments: dict[str, object], error: type[Exception], message: str
) -> None:
    with pytest.raises(error) as raised:
        write_sample_map(tmp_path / "map.morv", **untyped(arguments))
    assert str(raised.value) == message
    assert not list(tmp_path.iterdir())


def test_integer_likes_are_taken(tmp_path: pathlib.Path) -> None:
    path = write_sample_map(tmp_path / "map.morv", ilength=np.int64(2), jlength=np.uint8(3), samples=np.int32(9))
    assert MorvDataFIle(path).get_channel_data("height", 1, "volts").shape == (2, 3, 9)


def test_a_write_that_fails_leaves_the_old_file_and_nothing_else(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = write_sample_map(tmp_path / "map.morv", ilength=2, jlength=2, samples=10)
    before = path.read_bytes()
    row_curves = _sample_map._row_curves
    rows = 0

    def second_row_fails(*arguments: Any) -> Any:
        nonlocal rows
        rows += 1
        if rows == 2:
            raise KeyboardInterrupt
        return row_curves(*arguments)

    monkeypatch.setattr(_sample_map, "_row_curves", second_row_fails)
    with pytest.raises(KeyboardInterrupt):
        write_sample_map(path, ilength=3, jlength=2, samples=10, seed=1)
    assert rows == 2
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["map.morv"]


def test_needs_numpy_alone_and_imports_it_only_when_asked_for(tmp_path: pathlib.Path) -> None:
    script = textwrap.dedent(
        """
        import sys
        for name in ("matplotlib", "xarray", "dask", "distributed", "scipy", "pandas"):
            sys.modules[name] = None
        import morv_tools
        print("numpy" in sys.modules)
        path = morv_tools.write_sample_map(sys.argv[1], ilength=2, jlength=2, samples=30)
        print("numpy" in sys.modules, path.name, morv_tools.describe(path).curves)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "map.morv")], check=True, capture_output=True, text=True
    )
    assert result.stdout.splitlines() == ["False", "True map.morv 4"]
