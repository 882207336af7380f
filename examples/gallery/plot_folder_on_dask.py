"""
A folder of maps on Dask
========================

Every map of a folder summarised on a Dask cluster, one task per file: each
task gets a path, opens its own file and returns a few numbers, so nothing
large travels. A file that cannot be read fails its task alone, with the
``OSError`` that names it. ``distributed.progress`` prints the tasks'
progress, and each task's end is recorded for the figure. Needs the ``dask``
extra.
"""

import pathlib
import tempfile
import time

import matplotlib.pyplot as plt
from distributed import Client, LocalCluster, progress

import morv_tools

workspace = tempfile.TemporaryDirectory()  # removed with the example
folder = pathlib.Path(workspace.name)
for seed in range(1, 7):
    morv_tools.write_sample_map(folder / f"map-{seed}.morv", ilength=12, jlength=12, samples=150, seed=seed)
(folder / "map-7-truncated.morv").write_bytes((folder / "map-1.morv").read_bytes()[:50_000])
paths = sorted(folder.glob("*.morv"))


def summarise(path: pathlib.Path) -> float | str:
    """The median over the grid of each approach curve's largest force, or
    the message of the file's error."""
    try:
        ds = morv_tools.open_dataset(path, channels="vDeflection", units={"vDeflection": "force"}, segments=0)
    except OSError as error:
        return str(error.strerror)
    return float(ds["vDeflection"].max(dim="sample").median())


# %%
# A local cluster of two workers in this process; the same code runs on a
# cluster of worker processes or of many machines (the user guide's "Dask
# and clusters").
finished: list[float] = []
start = time.perf_counter()
with (
    LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None) as cluster,
    Client(cluster) as client,
):
    futures = client.map(summarise, paths)
    for future in futures:
        future.add_done_callback(lambda _: finished.append(time.perf_counter()))
    progress(futures)
    results: list[float | str] = client.gather(futures)
for path, result in zip(paths, results, strict=True):
    print(f"{path.name:22} {result:.3e} N" if isinstance(result, float) else f"{path.name:22} {result}")

# %%
# The figure: the summary per map, and how the tasks finished over time.
fig, (summary, timeline) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
names = [path.stem for path in paths]
values = [result * 1e9 if isinstance(result, float) else 0.0 for result in results]
summary.barh(names, values, color="tab:blue")
for row, result in enumerate(results):
    if not isinstance(result, float):
        summary.text(1, row, f"cannot be read: {result}", va="center", color="tab:red")
summary.set_xlabel("median largest force of the approach [nN]")
summary.set_title("one task per map")
times = [0.0, *sorted(moment - start for moment in finished)]
timeline.step(times, range(len(times)), where="post")
timeline.set_xlabel("time since the start [s]")
timeline.set_ylabel("tasks finished")
timeline.set_title("progress")
plt.show()
