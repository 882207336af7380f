#!/usr/bin/env python3
"""Write a realistic sample Morv data file: a force map over a grid.

The file holds what an instrument would record at every grid position: an
approach and a retract segment of one force curve each, in four channels.

    vDeflection     cantilever deflection, stored as "float-data" with an
                    encoder scaling; units volts (base) -> distance -> force
    height          piezo height as commanded, "float-data"; units volts (base),
                    nominal and calibrated
    measuredHeight  piezo height from the position sensor, stored as signed
                    24-bit counts ("integer-data") with an encoder scaling;
                    units volts (base), nominal and calibrated
    hDeflection     lateral deflection, "integer-data" with an encoder scaling;
                    units volts (base) and distance

The curves follow simple physics: a flat, noisy approach baseline, a contact
point whose height follows a smooth topography (a tilted substrate with three
soft "cells" on it), a linear contact regime whose slope is lower on the
cells, and on retract an adhesion dip before the tip snaps free. Curve lengths
differ by a few samples between positions, so shorter curves come back
NaN-padded. Everything is seeded: the same arguments give the same bytes.

Command line (see --help):

    python examples/write_sample.py                        # examples/data/sample.morv, 32 x 32
    python examples/write_sample.py --grid 128x128 --samples 500 -o examples/data/big.morv

From Python:

    from write_sample import write_sample
    write_sample("map.morv", ilength=8, jlength=8, samples=200)

Needs NumPy only.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass

import numpy as np

SEGMENTS = ("approach", "retract")
CHANNELS = ("vDeflection", "height", "measuredHeight", "hDeflection")

# Instrument constants. The header states each of them as a conversion, so a
# reader that applies the conversions gets the physical values back.
SPRING_CONSTANT = 0.1  # N/m, distance -> force
SENSITIVITY = 80e-9  # m/V, deflection volts -> distance
DEFLECTION_BASELINE = 0.25  # V, deflection signal of the free cantilever
DEFLECTION_ENCODER = (0.015, 0.001)  # (offset V, multiplier V): raw floats are millivolts
HEIGHT_NOMINAL = 1.5e-6  # m/V, piezo volts -> nominal height
HEIGHT_CALIBRATION = (3e-9, 0.985)  # (offset m, multiplier): nominal -> calibrated
SENSOR_NOMINAL = 1.8e-6  # m/V, sensor volts -> nominal height
SENSOR_CALIBRATION = (-4e-9, 1.012)  # (offset m, multiplier): nominal -> calibrated
COUNTS_PER_10V = 2**24  # 24-bit converter for the integer channels
SENSOR_ENCODER = (-0.002, 10.0 / COUNTS_PER_10V)
LATERAL_ENCODER = (0.0015, 10.0 / COUNTS_PER_10V)
LATERAL_SENSITIVITY = 120e-9  # m/V
LATERAL_BASELINE = 0.05  # V

SCAN_SIZE = 10e-6  # m, both directions
RAMP_LENGTH = 1.0e-6  # m of piezo travel over a full-length curve
START_ABOVE_CONTACT = 0.45e-6  # m, where the approach starts above the surface

# Every entry carries the same time stamp, so that the output is reproducible.
ENTRY_TIME = (2024, 1, 1, 0, 0, 0)


@dataclass(frozen=True)
class SampleSummary:
    """What `write_sample` wrote."""

    path: pathlib.Path
    ilength: int
    jlength: int
    samples: int
    entries: int
    size_bytes: int
    seconds: float


def _header_text(lines: list[str]) -> bytes:
    # Every line ends with a line feed, none is blank.
    assert all(line and "\n" not in line for line in lines)
    return "".join(line + "\n" for line in lines).encode("utf-8")


def _num(value: float) -> str:
    return repr(float(value))


def measurement_header(ilength: int, jlength: int, samples: int, seed: int) -> bytes:
    """The text of `header.properties`: the measurement and its grid."""
    q = "quantitative-imaging-map"
    lines = [
        "# Morv data file written by examples/write_sample.py",
        f"# grid {ilength} x {jlength}, segments {' '.join(SEGMENTS)}, up to {samples} samples per curve, seed {seed}",
        f"{q}.type=quantitative-imaging-map",
        f"{q}.description.source-software=examples/write_sample.py",
        f"{q}.description.seed={seed}",
        f"{q}.position-pattern.type=grid-position-pattern",
        f"{q}.position-pattern.grid.ilength={ilength}",
        f"{q}.position-pattern.grid.jlength={jlength}",
        f"{q}.position-pattern.grid.ulength={_num(SCAN_SIZE)}",
        f"{q}.position-pattern.grid.vlength={_num(SCAN_SIZE)}",
        f"{q}.position-pattern.grid.xcenter=0.0",
        f"{q}.position-pattern.grid.ycenter=0.0",
        f"{q}.position-pattern.grid.unit.unit=m",
        f"{q}.settings.force-settings.spring-constant={_num(SPRING_CONSTANT)}",
        f"{q}.settings.force-settings.sensitivity={_num(SENSITIVITY)}",
        f"{q}.settings.force-settings.ramp-length={_num(RAMP_LENGTH)}",
        f"{q}.settings.force-settings.samples-per-curve={samples}",
        f"{q}.segments.count={len(SEGMENTS)}",
        f"{q}.channels.list={' '.join(CHANNELS)}",
    ]
    for number, name in enumerate(SEGMENTS):
        lines.append(f"{q}.segments.{number}.name={name}")
        lines.append(f"{q}.segments.{number}.style={'extend' if number == 0 else 'retract'}")
    return _header_text(lines)


def _scaling(prefix: str, offset: float, multiplier: float, unit: str) -> list[str]:
    return [
        f"{prefix}.type=linear",
        f"{prefix}.style=offsetmultiplier",
        f"{prefix}.offset={_num(offset)}",
        f"{prefix}.multiplier={_num(multiplier)}",
        f"{prefix}.unit.type=metric-unit",
        f"{prefix}.unit.unit={unit}",
    ]


def _channel(
    key: int,
    name: str,
    data_type: str,
    encoder: tuple[float, float],
    conversions: list[tuple[str, str, float, float, str]],
) -> list[str]:
    """One channel's catalogue entry. `conversions` lists (unit, on slot,
    offset, multiplier, unit symbol); the base slot is always volts."""
    p = f"lcd-info.{key}"
    lines = [
        f"{p}.type={data_type}",
        f"{p}.channel.name={name}",
        f"{p}.encoder.type={'signedinteger' if data_type != 'float-data' else 'float'}",
        *_scaling(f"{p}.encoder.scaling", encoder[0], encoder[1], "V"),
        f"{p}.conversion-set.conversions.base=volts",
        f"{p}.conversion-set.conversions.default={conversions[-1][0]}",
    ]
    for unit, slot, offset, multiplier, symbol in conversions:
        c = f"{p}.conversion-set.conversion.{unit}"
        lines += [
            f"{c}.name={unit.capitalize()}",
            f"{c}.defined=true",
            f"{c}.base-calibration-slot={slot}",
            f"{c}.calibration-slot={unit}",
            *_scaling(f"{c}.scaling", offset, multiplier, symbol),
        ]
    return lines


def channel_header() -> bytes:
    """The text of `shared-data/header.properties`: the channel catalogue."""
    lines = ["# channel catalogue: encoders and conversion sets"]
    lines += _channel(
        0,
        "vDeflection",
        "float-data",
        DEFLECTION_ENCODER,
        [
            ("distance", "volts", -DEFLECTION_BASELINE * SENSITIVITY, SENSITIVITY, "m"),
            ("force", "distance", 0.0, SPRING_CONSTANT, "N"),
        ],
    )
    lines += _channel(
        1,
        "height",
        "float-data",
        (0.0, 1.0),
        [
            ("nominal", "volts", 0.0, HEIGHT_NOMINAL, "m"),
            ("calibrated", "nominal", *HEIGHT_CALIBRATION, "m"),
        ],
    )
    lines += _channel(
        2,
        "measuredHeight",
        "integer-data",
        SENSOR_ENCODER,
        [
            ("nominal", "volts", 0.0, SENSOR_NOMINAL, "m"),
            ("calibrated", "nominal", *SENSOR_CALIBRATION, "m"),
        ],
    )
    lines += _channel(
        3,
        "hDeflection",
        "integer-data",
        LATERAL_ENCODER,
        [("distance", "volts", -LATERAL_BASELINE * LATERAL_SENSITIVITY, LATERAL_SENSITIVITY, "m")],
    )
    return _header_text(lines)


def surface(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Sample properties at relative positions x, y in [0, 1]: the contact
    height (m), the contact slope (deflection per height), the adhesion
    (deflection, m) and how much lower the retract leaves the surface (m)."""
    cells = ((0.33, 0.38, 0.13, 350e-9), (0.70, 0.66, 0.09, 220e-9), (0.74, 0.22, 0.07, 150e-9))
    bumps = np.zeros(np.broadcast(x, y).shape)
    cellness = np.zeros_like(bumps)
    for cx, cy, width, height in cells:
        shape = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * width**2))
        bumps += height * shape
        cellness = np.maximum(cellness, shape)
    contact = 1.0e-6 + 40e-9 * (x - 0.5) - 25e-9 * (y - 0.5) + 12e-9 * np.sin(9 * x) * np.cos(7 * y) + bumps
    slope = 0.95 - 0.6 * cellness
    adhesion = 12e-9 + 30e-9 * cellness
    # Soft cells recover slowly: on retract the tip leaves them a little lower.
    recovery = 25e-9 * cellness
    return contact, slope, adhesion, recovery


def _row_curves(
    rng: np.random.Generator, i: int, ilength: int, jlength: int, samples: int
) -> list[tuple[dict[str, np.ndarray], np.ndarray]]:
    """The curves of one grid row: per segment a (jlength, samples) array per
    channel in volts, and the curve lengths."""
    x = (np.arange(jlength) + 0.5) / jlength
    y = np.full(jlength, (i + 0.5) / ilength)
    contact, slope, adhesion, recovery = surface(x, y)
    step = RAMP_LENGTH / max(samples - 1, 1)
    spread = max(2, samples // 50)
    t = np.arange(samples)

    start = contact + START_ABOVE_CONTACT + rng.normal(0, 5e-9, jlength)
    lengths_approach = samples - rng.integers(0, spread, jlength)
    lengths_retract = samples - rng.integers(0, spread, jlength)
    turn = start - (lengths_approach - 1) * step
    heights = (
        start[:, None] - t * step,  # approach: down
        turn[:, None] + t * step,  # retract: back up
    )
    result = []
    for segment, height in enumerate(heights):
        surface_height = contact if segment == 0 else contact - recovery
        deflection = slope[:, None] * (surface_height[:, None] - height)
        if segment == 0:
            deflection = np.maximum(deflection, 0.0)
        else:
            # The tip sticks until the pull reaches the adhesion, then snaps free.
            deflection = np.where(deflection >= -adhesion[:, None], deflection, 0.0)
        shape = (jlength, samples)
        drift = rng.normal(0, 2e-3, (jlength, 1))
        deflection_v = DEFLECTION_BASELINE + drift + (deflection + rng.normal(0, 0.4e-9, shape)) / SENSITIVITY
        true_height = height + rng.normal(0, 0.05e-9, shape)
        nominal = (true_height - HEIGHT_CALIBRATION[0]) / HEIGHT_CALIBRATION[1]
        height_v = nominal / HEIGHT_NOMINAL
        sensed = true_height + rng.normal(0, 0.3e-9, shape)
        sensor_v = (sensed - SENSOR_CALIBRATION[0]) / SENSOR_CALIBRATION[1] / SENSOR_NOMINAL
        lateral_v = (
            LATERAL_BASELINE + 0.06 * deflection / 500e-9 * (1 if segment == 0 else -1) + rng.normal(0, 3e-3, shape)
        )
        raw = {
            "vDeflection": ((deflection_v - DEFLECTION_ENCODER[0]) / DEFLECTION_ENCODER[1]).astype(">f4"),
            "height": height_v.astype(">f4"),
            "measuredHeight": _counts(sensor_v, SENSOR_ENCODER),
            "hDeflection": _counts(lateral_v, LATERAL_ENCODER),
        }
        result.append((raw, lengths_approach if segment == 0 else lengths_retract))
    return result


def _counts(volts: np.ndarray, encoder: tuple[float, float]) -> np.ndarray:
    counts = np.rint((volts - encoder[0]) / encoder[1])
    limit = COUNTS_PER_10V // 2
    return np.clip(counts, -limit, limit - 1).astype(">i4")


def write_sample(
    path: str | os.PathLike[str],
    ilength: int = 32,
    jlength: int = 32,
    samples: int = 400,
    seed: int = 0,
    compresslevel: int | None = None,
) -> SampleSummary:
    """Write a sample Morv data file of ilength x jlength positions, two
    segments (approach, retract), four channels, and curves of up to
    `samples` samples, to `path` (replaced as a whole once complete).

    Entry k of a channel and segment belongs to grid position
    (k // jlength, k % jlength); entries are named
    index/<k>/segments/<segment>/channels/<channel>.dat."""
    if ilength < 1 or jlength < 1 or samples < 2:
        raise ValueError("the grid needs at least 1 x 1 positions and curves at least 2 samples")
    began = time.perf_counter()
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    entries = 0
    handle, partial = tempfile.mkstemp(prefix=path.name + ".", suffix=".partial", dir=path.parent)
    os.close(handle)
    try:
        with zipfile.ZipFile(
            partial, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=compresslevel, allowZip64=True
        ) as archive:

            def add(name: str, data: bytes) -> None:
                info = zipfile.ZipInfo(name, ENTRY_TIME)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                archive.writestr(info, data, compresslevel=compresslevel)

            add("header.properties", measurement_header(ilength, jlength, samples, seed))
            add("shared-data/header.properties", channel_header())
            for i in range(ilength):
                row = _row_curves(rng, i, ilength, jlength, samples)
                for j in range(jlength):
                    k = i * jlength + j
                    for segment, (raw, lengths) in enumerate(row):
                        n = int(lengths[j])
                        for channel in CHANNELS:
                            add(
                                f"index/{k}/segments/{segment}/channels/{channel}.dat",
                                raw[channel][j, :n].tobytes(),
                            )
                            entries += 1
        os.chmod(partial, 0o644)
        os.replace(partial, path)
    except BaseException:
        pathlib.Path(partial).unlink(missing_ok=True)
        raise
    return SampleSummary(path, ilength, jlength, samples, entries, path.stat().st_size, time.perf_counter() - began)


def _grid(text: str) -> tuple[int, int]:
    try:
        first, second = text.lower().split("x")
        return int(first), int(second)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected ILENGTHxJLENGTH such as 32x32, got {text!r}") from None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Write a realistic sample Morv data file (a force map with approach and retract curves).",
    )
    parser.add_argument(
        "-o",
        "--output",
        type=pathlib.Path,
        default=pathlib.Path(__file__).parent / "data" / "sample.morv",
        help="file to write (default: examples/data/sample.morv)",
    )
    parser.add_argument(
        "--grid", type=_grid, default=(32, 32), metavar="IxJ", help="grid size, ilength x jlength (default: 32x32)"
    )
    parser.add_argument(
        "--samples", type=int, default=400, help="samples of the longest curve; others are a few shorter (default: 400)"
    )
    parser.add_argument("--seed", type=int, default=0, help="random seed (default: 0)")
    parser.add_argument(
        "--compresslevel",
        type=int,
        default=None,
        choices=range(10),
        metavar="0-9",
        help="Deflate level (default: zlib's default, 6)",
    )
    args = parser.parse_args(argv)
    try:
        ilength, jlength = args.grid
        summary = write_sample(
            args.output, ilength, jlength, samples=args.samples, seed=args.seed, compresslevel=args.compresslevel
        )
    except ValueError as error:
        parser.error(str(error))
    print(
        f"wrote {summary.path}: {summary.ilength} x {summary.jlength} grid, {summary.entries} data entries, "
        f"{summary.size_bytes / 1e6:.1f} MB in {summary.seconds:.1f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
