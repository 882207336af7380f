"""
A map of the largest deflection
===============================

One number per curve, over the grid: the largest deflection of each approach
curve, in force. The soft cells of the sample map push back less than the
substrate around them, so they show as the lower values.
"""

import pathlib
import tempfile

import matplotlib.pyplot as plt

import morv_tools

workspace = tempfile.TemporaryDirectory()  # removed with the example
folder = pathlib.Path(workspace.name)
path = morv_tools.write_sample_map(folder / "map.morv", ilength=32, jlength=32, samples=200)
ds = morv_tools.open_dataset(path, channels="vDeflection", units={"vDeflection": "force"}, segments=0)

# %%
# ``max`` over the samples skips the NaN that pads the shorter curves.
peak = ds["vDeflection"].sel(segment=0).max(dim="sample")
print(f"largest deflection from {float(peak.min()):.3e} to {float(peak.max()):.3e} {peak.attrs.get('units', 'N')}")

fig, ax = plt.subplots(figsize=(5.5, 4.5), layout="constrained")
image = ax.imshow(peak * 1e9, origin="lower", cmap="viridis")
fig.colorbar(image, ax=ax, label="largest deflection of the approach [nN]")
ax.set_xlabel("j (grid position)")
ax.set_ylabel("i (grid position)")
ax.set_title("vDeflection, segment 0")
plt.show()
