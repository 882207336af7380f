"""
One force curve
===============

The approach and retract curves of one grid position: the cantilever's
deflection in force against the piezo's measured height, each axis in the
unit the header gives for it. ``open_dataset`` converts both channels into
the units asked for by name, and each variable's ``units`` attribute holds
the header's symbol for its unit.
"""

import pathlib
import tempfile

import matplotlib.pyplot as plt

import morv_tools

workspace = tempfile.TemporaryDirectory()  # removed with the example
folder = pathlib.Path(workspace.name)
path = morv_tools.write_sample_map(folder / "map.morv", ilength=16, jlength=16, samples=300)
ds = morv_tools.open_dataset(path, units={"vDeflection": "force", "measuredHeight": "calibrated"})

# %%
# One position, both segments. Heights in nm and forces in nN read more
# easily than in m and N.
position = {"i": 5, "j": 9}
force = ds["vDeflection"].sel(position)
height = ds["measuredHeight"].sel(position)
print(force.attrs["units"], height.attrs["units"], dict(force.sizes))

fig, ax = plt.subplots(figsize=(6, 4), layout="constrained")
for segment, label in ((0, "approach"), (1, "retract")):
    ax.plot(height.sel(segment=segment) * 1e9, force.sel(segment=segment) * 1e9, label=label)
ax.set_xlabel(f"{height.attrs['long_name']} [n{height.attrs['units']}]")
ax.set_ylabel(f"{force.attrs['long_name']} [n{force.attrs['units']}]")
ax.set_title(f"force curve at (i, j) = ({position['i']}, {position['j']})")
ax.legend()
plt.show()
