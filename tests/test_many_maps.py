"""Many maps: a folder of maps on a real Dask cluster (the example's summary
through a LocalCluster of worker processes against the process pool, and
xarray.open_mfdataset with the "morv" engine on that cluster), and hundreds
of maps in one dataset under a low limit of open files."""

import errno
import io
import json
import os
import pathlib
import subprocess
import sys
import textwrap
from typing import Any

import numpy as np
import pytest

import morv_tools
from checks import needs_resource_limits, system_error_message
from file_errors import file_error
from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, map_header
from morv_tools._threads import default_threads
from morv_tools._writer import curve_entries, write_map_file

pytest.importorskip("dask.distributed", reason="the dask extra is installed by `make test`")
pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")

import dask
import xarray as xr
from dask import distributed

EXAMPLES = pathlib.Path(__file__).parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import summarise_folder  # noqa: E402

# A hung cluster fails its test instead of the run.
pytestmark = pytest.mark.timeout(120)

DAMAGED = "map-6-damaged.morv"


@pytest.fixture(scope="module")
def maps(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """Six small maps, the last of them cut short."""
    folder = tmp_path_factory.mktemp("maps")
    for seed in range(1, 6):
        morv_tools.write_sample_map(folder / f"map-{seed}.morv", ilength=3, jlength=4, samples=60, seed=seed)
    (folder / DAMAGED).write_bytes((folder / "map-1.morv").read_bytes()[:2000])
    return folder


def comparable(results: list[tuple[pathlib.Path, summarise_folder.Summary | OSError]]) -> list[tuple[str, object]]:
    return [
        (path.name, (type(outcome), str(outcome)) if isinstance(outcome, OSError) else outcome)
        for path, outcome in results
    ]


def test_the_cluster_gives_the_summaries_of_the_process_pool(
    maps: pathlib.Path, cluster: distributed.LocalCluster
) -> None:
    on_pool = summarise_folder.summarise_folder(maps, workers=2)
    on_cluster = summarise_folder.summarise_folder(maps, scheduler=cluster.scheduler_address)
    assert comparable(on_cluster) == comparable(on_pool)
    assert [name for name, _ in comparable(on_pool)] == [f"map-{n}.morv" for n in range(1, 6)] + [DAMAGED]
    assert comparable(on_pool)[-1][1] == (OSError, "Missing end of central directory")
    assert all(
        not isinstance(summary, OSError) and summary["grid"] == (3, 4) and summary["samples"] == 60
        for _, summary in on_pool[:-1]
    )


def run_example(*arguments: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "summarise_folder.py"), *map(str, arguments)],
        check=False,
        capture_output=True,
        text=True,
        timeout=100,
    )


def test_the_command_prints_the_same_summary_on_every_engine(
    maps: pathlib.Path, cluster: distributed.LocalCluster
) -> None:
    runs = [
        run_example(maps, "--workers", "2"),
        run_example(maps, "--scheduler", "local", "--workers", "2"),
        run_example(maps, "--scheduler", cluster.scheduler_address),
    ]
    assert [run.stdout for run in runs] == [runs[0].stdout] * 3
    assert [run.returncode for run in runs] == [1, 1, 1]  # one file failed
    lines = runs[0].stdout.splitlines()
    assert lines[-2] == f"{DAMAGED}  cannot be read: Missing end of central directory"
    assert lines[-1] == "5 of 6 files summarised"
    assert all(run.stderr == "" for run in runs), [run.stderr for run in runs]  # no bar off a terminal


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("on_cluster", [False, True], ids=["process pool", "cluster"])
def test_a_progress_bar_on_a_terminal(maps: pathlib.Path, cluster: distributed.LocalCluster, on_cluster: bool) -> None:
    scheduler = cluster.scheduler_address if on_cluster else None
    terminal = Terminal()
    summarise_folder.summarise_folder(maps, workers=2, scheduler=scheduler, progress=terminal)
    frames = terminal.getvalue().split("\r")
    assert frames[0] == ""
    assert frames[1] == "[------------------------------] 0/6 files"
    assert frames[-1] == "[##############################] 6/6 files\n"
    assert len(frames) == 8


def test_open_mfdataset_in_parallel_on_the_cluster(maps: pathlib.Path, cluster: distributed.LocalCluster) -> None:
    paths = sorted(maps.glob("map-[1-5].morv"))
    with distributed.Client(cluster):
        dataset = xr.open_mfdataset(
            paths, engine="morv", combine="nested", concat_dim="map", parallel=True, units={"vDeflection": "force"}
        )
        assert dataset["vDeflection"].chunks == ((1,) * 5, (1, 1), (3,), (4,), (dataset.sizes["sample"],))
        values = dataset["vDeflection"].values  # computed by the workers
    assert dataset["vDeflection"].dims == ("map", "segment", "i", "j", "sample")
    for index, path in enumerate(paths):
        reader = MorvDataFIle(path)
        for segment in (0, 1):
            expected = reader.get_channel_data("vDeflection", segment, "force")
            recorded = expected.shape[-1]
            np.testing.assert_array_equal(values[index, segment, ..., :recorded], expected, strict=True)
            assert np.isnan(values[index, segment, ..., recorded:]).all()


def test_a_files_error_on_a_worker_reaches_the_client_as_raised(
    maps: pathlib.Path, cluster: distributed.LocalCluster
) -> None:
    missing = maps / "missing.morv"
    with distributed.Client(cluster) as client:
        future = client.submit(morv_tools.describe, str(missing), pure=False)
        error = file_error(future.result)
    assert isinstance(error, FileNotFoundError)
    assert error.filename == str(missing)


def test_a_read_on_a_dask_worker_takes_one_thread(cluster: distributed.LocalCluster) -> None:
    # What a dataset's read with the default threads uses where it runs.
    with distributed.Client(cluster) as client:
        assert client.submit(default_threads, pure=False).result() == 1
    untyped_dask: Any = dask  # its compute and delayed carry no annotations
    on_a_process = untyped_dask.delayed(default_threads)()
    assert untyped_dask.compute(on_a_process, scheduler="processes", num_workers=1) == (1,)
    assert default_threads() == os.process_cpu_count()


HUNDREDS = 300
SMALL_GRID = (2, 3)


@pytest.fixture(scope="module")
def hundreds(tmp_path_factory: pytest.TempPathFactory) -> list[pathlib.Path]:
    """Map m holds the value 10 m + k at the first sample of position k."""
    folder = tmp_path_factory.mktemp("hundreds")
    curves = SMALL_GRID[0] * SMALL_GRID[1]
    for m in range(HUNDREDS):
        entries = curve_entries("h", 0, [[10.0 * m + k, 0.5] for k in range(curves)])
        write_map_file(folder / f"map-{m:03d}.morv", map_header([Channel("h")], SMALL_GRID), entries)
    return sorted(folder.glob("*.morv"))


# Run in a process of its own under the limit; the values come back in a file.
UNDER_A_LIMIT = """
import json, resource, sys
limit, cache, paths, out = int(sys.argv[1]), int(sys.argv[2]), json.load(open(sys.argv[3])), sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

import numpy as np
import xarray as xr
import morv_tools
from morv_data_reader import MorvDataFIle

xr.set_options(file_cache_maxsize=cache)
try:  # the limit binds: every map kept open at once does not fit
    [MorvDataFIle(path) for path in paths]
except OSError as error:
    print(error)
maps = xr.open_mfdataset(paths, engine="morv", combine="nested", concat_dim="map")
in_turn = [morv_tools.open_dataset(path) for path in paths]
np.savez(out, mfdataset=maps["h"].values, in_turn=np.stack([dataset["h"].values for dataset in in_turn]))
"""


@needs_resource_limits
@pytest.mark.parametrize("limit, cache", [(256, 128), (64, 32)], ids=["limit 256", "limit 64, cache 32"])
def test_hundreds_of_maps_in_one_dataset_under_a_low_open_file_limit(
    hundreds: list[pathlib.Path], tmp_path: pathlib.Path, limit: int, cache: int
) -> None:
    (tmp_path / "paths.json").write_text(json.dumps(list(map(str, hundreds))))
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(UNDER_A_LIMIT),
            str(limit),
            str(cache),
            str(tmp_path / "paths.json"),
            str(tmp_path / "values.npz"),
        ],
        check=False,
        capture_output=True,
        text=True,
        timeout=100,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{system_error_message(errno.EMFILE, 'Too many open files')}\n"
    expected = np.array([[10.0 * m + k, 0.5] for m in range(HUNDREDS) for k in range(6)]).reshape(
        HUNDREDS, 1, *SMALL_GRID, 2
    )
    with np.load(tmp_path / "values.npz") as values:
        for name in ("mfdataset", "in_turn"):
            np.testing.assert_array_equal(values[name], expected, strict=True)
