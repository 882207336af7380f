#!/usr/bin/env python3
"""Read a Morv data file and show what is in it: a short table and a figure.

    python examples/demo.py [DATA_FILE] [--figure PNG]

The table names the file, its grid and its channels with their units, and
shows one channel of one segment as the module returns it. The figure puts a
map of the height at the contact point beside a few force curves (approach
and retract) in physical units.

The defaults fit a file from examples/write_sample.py: channel vDeflection
(unit force) and measuredHeight (unit calibrated). Needs matplotlib
(pip install ".[examples]").
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

from morv_data_reader import MorvDataFIle

HERE = pathlib.Path(__file__).parent
SI_PREFIXES = {-15: "f", -12: "p", -9: "n", -6: "µ", -3: "m", 0: ""}


def channel_entry(header: dict, channel: str) -> dict:
    """The catalogue entry of `channel` under "lcd-info" in the header."""
    for entry in header.get("lcd-info", {}).values():
        if entry.get("channel", {}).get("name") == channel:
            return entry
    raise KeyError(channel)


def base_unit(header: dict, channel: str) -> str:
    """The unit the channel's encoder delivers: it can always be asked for."""
    return channel_entry(header, channel)["conversion-set"]["conversions"]["base"]


def unit_symbol(header: dict, channel: str, unit: str) -> str:
    """The symbol (m, N, V, ...) the header gives for one unit of a channel,
    or the unit's name when the header gives none."""
    entry = channel_entry(header, channel)
    if unit == entry["conversion-set"]["conversions"]["base"]:
        scaling = entry.get("encoder", {}).get("scaling", {})
    else:
        scaling = entry["conversion-set"]["conversion"].get(unit, {}).get("scaling", {})
    return scaling.get("unit", {}).get("unit", unit)


def engineering(values: np.ndarray, symbol: str) -> tuple[float, str]:
    """A factor and a prefixed symbol for showing `values` (e.g. 1e9, "nN")."""
    largest = float(np.nanmax(np.abs(values))) if np.isfinite(values).any() else 1.0
    exponent = 0 if largest == 0 else int(np.floor(np.log10(largest) / 3) * 3)
    exponent = min(max(exponent, -15), 0)
    return 10.0 ** -exponent, SI_PREFIXES[exponent] + symbol


def segment_count(data: MorvDataFIle, channel: str, unit: str) -> int:
    """Segments are numbered from 0; count those that hold samples."""
    count = 0
    while count < 256 and data.get_channel_data(channel, count, unit).shape[-1] > 0:
        count += 1
    return count


def contact_index(force: np.ndarray) -> np.ndarray:
    """Per curve, the first sample of an approach that rises clearly out of the
    baseline noise (-1 where none does)."""
    baseline = force[..., : max(force.shape[-1] // 5, 2)]
    level = np.nanmedian(baseline, axis=-1)
    noise = np.nanstd(baseline, axis=-1)
    reach = np.nanmax(force, axis=-1) - level
    threshold = level + np.maximum(8 * noise, 0.02 * reach)
    above = force > threshold[..., None]
    return np.where(above.any(axis=-1), above.argmax(axis=-1), -1)


def table(rows: list[tuple[str, str]]) -> str:
    width = max(len(key) for key, _ in rows)
    return "\n".join(f"  {key:<{width}}  {value}" for key, value in rows)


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
        data = MorvDataFIle(args.data_file)
    except OSError as error:
        print(f"cannot read {args.data_file}: {error}", file=sys.stderr)
        return 1

    header = data.header
    grid = header["quantitative-imaging-map"]["position-pattern"]["grid"]
    channels = data.get_channels()
    segments = segment_count(data, args.deflection, args.force_unit)

    force = [data.get_channel_data(args.deflection, s, args.force_unit) for s in range(min(segments, 2))]
    height = [data.get_channel_data(args.height, s, args.height_unit) for s in range(min(segments, 2))]

    rows = [
        ("file", f"{data.location}  ({data.location.stat().st_size / 1e6:.1f} MB)"),
        ("grid", f"{grid['ilength']} x {grid['jlength']} positions, {segments} segments"),
    ]
    for channel in sorted(channels):
        units = [f"{base_unit(header, channel)} [{unit_symbol(header, channel, base_unit(header, channel))}] (base)"]
        units += [f"{u} [{unit_symbol(header, channel, u)}]" for u in data.get_channel_units(channel)]
        rows.append((f"channel {channel}", ", ".join(units)))
    sample = force[0]
    symbol = unit_symbol(header, args.deflection, args.force_unit)
    padded = int(np.isnan(sample).sum())
    rows += [
        ("array", f'get_channel_data("{args.deflection}", 0, "{args.force_unit}")'),
        ("  shape", f"{sample.shape}  (ilength, jlength, longest curve)"),
        ("  dtype", str(sample.dtype)),
        ("  range", f"{np.nanmin(sample):.4g} to {np.nanmax(sample):.4g} {symbol}"),
        ("  NaN padding", f"{padded} of {sample.size} values (curves shorter than the longest)"),
    ]
    print(table(rows))

    draw(args, header, grid, force, height)
    print(f"figure written to {args.figure}")
    return 0


def draw(args, header: dict, grid: dict, force: list[np.ndarray], height: list[np.ndarray]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    approach_force, approach_height = force[0], height[0]
    index = contact_index(approach_force)
    rows, cols = np.indices(index.shape)
    at_contact = np.where(index >= 0, approach_height[rows, cols, np.maximum(index, 0)], np.nan)

    height_symbol = unit_symbol(header, args.height, args.height_unit)
    force_symbol = unit_symbol(header, args.deflection, args.force_unit)
    h_factor, h_label = engineering(at_contact, height_symbol)
    f_factor, f_label = engineering(approach_force, force_symbol)

    size_u = float(grid.get("ulength", approach_force.shape[1]))
    size_v = float(grid.get("vlength", approach_force.shape[0]))
    scan_symbol = grid.get("unit", {}).get("unit", "")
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
    for flat, colour in zip(picks, colours):
        i, j = np.unravel_index(flat, at_contact.shape)
        map_axes.plot((j + 0.5) * cell_j, (i + 0.5) * cell_i, "o", ms=9, mfc="none", mec=colour, mew=2)
        label = f"position ({i}, {j})"
        for segment, style in zip(range(len(force)), ("-", "--")):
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
    figure.suptitle(f"{args.data_file.name}: {grid['ilength']} x {grid['jlength']} map")
    figure.tight_layout()
    args.figure.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.figure, dpi=110)
    plt.close(figure)


if __name__ == "__main__":
    sys.exit(main())
