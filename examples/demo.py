#!/usr/bin/env python3
"""Read a Morv data file and show what is in it: a short table and a figure.

    python examples/demo.py [DATA_FILE] [--figure PNG]

The table is morv-info's (the file, its grid, segments and channels with
their units, all from morv_tools.describe), followed by one channel of one
segment as the dataset gives it. The figure puts a map of the height at the
contact point beside a few force curves (approach and retract) in physical
units.

The curves are read through morv_tools.open_dataset, which puts each curve at
the grid position its entry name gives: a file unpacked and packed again in
another order, or one whose measurement stopped early (those positions stay
NaN and blank in the map), still shows its map as measured. get_channel_data
places curves in archive order, which would scramble such a map.

The defaults fit a map from morv_tools.write_sample_map (or its command
line, examples/write_sample.py): channel vDeflection (unit force) and
measuredHeight (unit calibrated). Needs matplotlib and xarray
(pip install ".[examples]").
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import warnings

import numpy as np

from morv_tools import MapInfo, describe, open_dataset
from morv_tools.cli import summary

HERE = pathlib.Path(__file__).parent
SI_PREFIXES = {-15: "f", -12: "p", -9: "n", -6: "µ", -3: "m", 0: ""}


def engineering(values: np.ndarray, symbol: str) -> tuple[float, str]:
    """A factor and a prefixed symbol for showing `values` (e.g. 1e9, "nN")."""
    largest = float(np.nanmax(np.abs(values))) if np.isfinite(values).any() else 1.0
    exponent = 0 if largest == 0 else int(np.floor(np.log10(largest) / 3) * 3)
    exponent = min(max(exponent, -15), 0)
    return 10.0**-exponent, SI_PREFIXES[exponent] + symbol


def contact_index(force: np.ndarray) -> np.ndarray:
    """Per curve, the first sample of an approach that rises clearly out of the
    baseline noise (-1 where none does, as at a position not recorded)."""
    baseline = force[..., : max(force.shape[-1] // 5, 2)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the all-NaN curves of positions not recorded
        level = np.nanmedian(baseline, axis=-1)
        noise = np.nanstd(baseline, axis=-1)
        reach = np.nanmax(force, axis=-1) - level
    threshold = level + np.maximum(8 * noise, 0.02 * reach)
    above = force > threshold[..., None]
    return np.where(above.any(axis=-1), above.argmax(axis=-1), -1)


def table(rows: list[tuple[str, str]]) -> str:
    width = max(len(key) for key, _ in rows)
    return "\n".join(f"  {key:<{width}}  {value}" for key, value in rows)


def symbol(info: MapInfo, channel: str, unit: str) -> str:
    """The symbol (m, N, V, ...) the header gives for one unit of a channel,
    or the unit's name when it gives none."""
    return info.channel(channel).symbols.get(unit, unit)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_file", nargs="?", type=pathlib.Path, default=HERE / "data" / "sample.morv")
    parser.add_argument("--figure", type=pathlib.Path, default=HERE / "output" / "demo.png")
    parser.add_argument("--deflection", default="vDeflection", help="channel with a force unit")
    parser.add_argument("--force-unit", default="force")
    parser.add_argument("--height", default="measuredHeight", help="height channel")
    parser.add_argument("--height-unit", default="calibrated")
    args = parser.parse_args(argv)

    try:
        info = describe(args.data_file)
    except OSError as error:
        print(f"cannot read {args.data_file}: {error}", file=sys.stderr)
        return 1
    if info.grid is None or not info.segments:
        print(f"cannot show {args.data_file}: it has no grid or no segments", file=sys.stderr)
        return 1

    # The first two segments are approach and retract.
    segments = [segment.number for segment in info.segments][:2]
    try:
        dataset = open_dataset(
            args.data_file,
            channels=[args.deflection, args.height],
            units={args.deflection: args.force_unit, args.height: args.height_unit},
            segments=segments,
        )
        force = [dataset[args.deflection].sel(segment=s).values for s in segments]
        height = [dataset[args.height].sel(segment=s).values for s in segments]
    except OSError as error:
        print(f"cannot read {args.data_file}: {error}", file=sys.stderr)
        return 1

    print(summary(info))
    print()
    sample = force[0]
    padded = int(np.isnan(sample).sum())
    longest = max(info.segment(s).max_samples for s in segments)
    missing = info.curves - info.segment(segments[0]).recorded
    rows = [
        ("array", f'open_dataset(...)["{args.deflection}"].sel(segment={segments[0]}) in {args.force_unit}'),
        ("  shape", f"{sample.shape}  (ilength, jlength, longest curve: {longest} samples, as describe says)"),
        ("  dtype", str(sample.dtype)),
        (
            "  range",
            f"{np.nanmin(sample):.4g} to {np.nanmax(sample):.4g} {symbol(info, args.deflection, args.force_unit)}",
        ),
        (
            "  NaN padding",
            f"{padded} of {sample.size} values (curves shorter than the longest"
            + (f", {missing} positions not recorded)" if missing else ")"),
        ),
    ]
    print(table(rows))

    draw(args, info, force, height)
    print(f"figure written to {args.figure}")
    return 0


def draw(args: argparse.Namespace, info: MapInfo, force: list[np.ndarray], height: list[np.ndarray]) -> None:
    import matplotlib as mpl

    mpl.use("Agg")
    import matplotlib.pyplot as plt

    approach_force, approach_height = force[0], height[0]
    index = contact_index(approach_force)
    rows, cols = np.indices(index.shape)
    at_contact = np.where(index >= 0, approach_height[rows, cols, np.maximum(index, 0)], np.nan)

    height_symbol = symbol(info, args.height, args.height_unit)
    force_symbol = symbol(info, args.deflection, args.force_unit)
    h_factor, h_label = engineering(at_contact, height_symbol)
    f_factor, f_label = engineering(approach_force, force_symbol)

    grid = "quantitative-imaging-map.position-pattern.grid"
    size_u = float(info.header.get(f"{grid}.ulength", int(approach_force.shape[1])))
    size_v = float(info.header.get(f"{grid}.vlength", int(approach_force.shape[0])))
    scan_symbol = info.header.get(f"{grid}.unit.unit", "")
    s_factor, s_label = engineering(np.array([size_u, size_v]), scan_symbol) if scan_symbol else (1.0, "positions")

    figure, (map_axes, curve_axes) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [1, 1.15]})
    image = map_axes.imshow(
        at_contact * h_factor,
        origin="lower",
        extent=(0, size_u * s_factor, 0, size_v * s_factor),
        cmap="viridis",
    )
    figure.colorbar(image, ax=map_axes, label=f"{args.height} ({args.height_unit}) at contact [{h_label}]")
    map_axes.set_title("Height at the contact point")
    map_axes.set_xlabel(f"x [{s_label}]  (j)")
    map_axes.set_ylabel(f"y [{s_label}]  (i)")

    # Three positions: the lowest, a middle and the highest contact point.
    finite = np.flatnonzero(np.isfinite(at_contact))
    order = finite[np.argsort(at_contact.flat[finite])]
    picks = [order[0], order[len(order) // 2], order[-1]] if len(order) else []
    colours = ["tab:blue", "tab:orange", "tab:red"]
    cell_i = size_v * s_factor / at_contact.shape[0]
    cell_j = size_u * s_factor / at_contact.shape[1]
    for flat, colour in zip(picks, colours, strict=False):
        i, j = np.unravel_index(flat, at_contact.shape)
        map_axes.plot((j + 0.5) * cell_j, (i + 0.5) * cell_i, "o", ms=9, mfc="none", mec=colour, mew=2)
        label = f"position ({i}, {j})"
        for segment, style in zip(range(len(force)), ("-", "--"), strict=False):
            curve_axes.plot(
                height[segment][i, j] * h_factor,
                force[segment][i, j] * f_factor,
                style,
                color=colour,
                lw=1.2,
                label=f"{label} {'approach' if segment == 0 else 'retract'}",
            )
    curve_axes.set_title("Force curves (solid: approach, dashed: retract)")
    curve_axes.set_xlabel(f"{args.height} ({args.height_unit}) [{h_label}]")
    curve_axes.set_ylabel(f"{args.deflection} ({args.force_unit}) [{f_label}]")
    curve_axes.grid(alpha=0.3)
    curve_axes.legend(fontsize=8)
    assert info.grid is not None  # main shows no map without a grid
    figure.suptitle(f"{args.data_file.name}: {info.grid.ilength} x {info.grid.jlength} map")
    figure.tight_layout()
    args.figure.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.figure, dpi=110)
    plt.close(figure)


if __name__ == "__main__":
    sys.exit(main())
