"""
A re-packed map, placed by its names
====================================

A map unpacked and packed again keeps its entries' names but not their
order: the reader, which places curves in archive order, then scrambles the
map without an error. The entry names (``index/<k>/segments/...``) still say
where each curve belongs, and ``open_dataset`` places the curves by them,
with a ``RepackedWarning`` that says so.
"""

import pathlib
import tempfile
import warnings
import zipfile

import matplotlib.pyplot as plt
import numpy as np

import morv_tools
from morv_data_reader import MorvDataFIle

workspace = tempfile.TemporaryDirectory()  # removed with the example
folder = pathlib.Path(workspace.name)
written = morv_tools.write_sample_map(folder / "map.morv", ilength=24, jlength=24, samples=150)

# %%
# Packed again with the entries sorted by name, as a walk of the unpacked
# folder stores them: ``index/10`` comes before ``index/2``.
repacked = folder / "repacked.morv"
with zipfile.ZipFile(written) as source, zipfile.ZipFile(repacked, "w", zipfile.ZIP_DEFLATED) as target:
    for info in sorted(source.infolist(), key=lambda info: info.filename):
        target.writestr(info.filename, source.read(info))
print(morv_tools.describe(repacked).segment(0).repacked)

# %%
# The largest force of each approach curve, three ways.
as_written = np.nanmax(MorvDataFIle(written).get_channel_data("vDeflection", 0, "force"), axis=-1)
in_archive_order = np.nanmax(MorvDataFIle(repacked).get_channel_data("vDeflection", 0, "force"), axis=-1)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", morv_tools.RepackedWarning)
    ds = morv_tools.open_dataset(repacked, channels="vDeflection", units={"vDeflection": "force"}, segments=0)
by_names = ds["vDeflection"].sel(segment=0).max(dim="sample").values
print(caught[0].message)
print("placed by the names as written:", np.array_equal(by_names, as_written))

fig, axes = plt.subplots(1, 3, figsize=(10, 3.6), layout="constrained", sharey=True)
panels = (
    (as_written, "as written"),
    (in_archive_order, "re-packed, archive order"),
    (by_names, "re-packed, by the names"),
)
images = [ax.imshow(values * 1e9, origin="lower", cmap="viridis") for ax, (values, _) in zip(axes, panels, strict=True)]
for ax, (_, title) in zip(axes, panels, strict=True):
    ax.set_title(title)
    ax.set_xlabel("j")
axes[0].set_ylabel("i")
fig.colorbar(images[0], ax=axes, label="largest force of the approach [nN]")
plt.show()
