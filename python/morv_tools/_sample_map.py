"""morv_tools.write_sample_map: a realistic synthetic force map, to try things on.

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
Needs NumPy only.
"""

from __future__ import annotations

import operator
import os
import pathlib
import tempfile
from typing import SupportsIndex

import numpy as np

from morv_tools._map_header import Channel, Conversion, catalogue, grid_lines, lines
from morv_tools._writer import DEFAULT_LEVEL, ArchiveWriter, Entry, channel_entry_name, header_entries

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

WRITER = "morv_tools.write_sample_map"


def write_sample_map(
    path: str | os.PathLike[str],
    *,
    ilength: SupportsIndex = 32,
    jlength: SupportsIndex = 32,
    samples: SupportsIndex = 400,
    seed: SupportsIndex = 0,
    compresslevel: SupportsIndex = DEFAULT_LEVEL,
) -> pathlib.Path:
    """Writes a synthetic force map to ``path`` and returns its path.

    The map has ``ilength`` x ``jlength`` grid positions, two segments
    (approach and retract) and four channels (vDeflection, height,
    measuredHeight, hDeflection), each with an encoder scaling and a chain
    of conversions to physical units (force in N, heights in m). Its curves
    have up to ``samples`` samples (a few shorter at most positions, which
    reads NaN-padded), follow the topography of a substrate with three soft,
    sticky cells, and carry noise drawn from ``seed``: the same arguments
    give the same bytes. ``compresslevel`` is the entries' Deflate level, 0
    to 9. Folders on the way to ``path`` are made; the file replaces any
    there once it is complete.

    Entry k of a channel and segment belongs to grid position
    (k // jlength, k % jlength), and is named
    index/<k>/segments/<segment>/channels/<channel>.dat.

    A 32 x 32 map of 400 samples is about 12 MB and takes a second or two;
    128 x 128 of 500 samples, about 240 MB. Raises TypeError for an argument
    that is not an integer and ValueError for one out of range."""
    _write(
        pathlib.Path(path),
        _number(ilength, "ilength", "a count of grid positions, at least 1", range(1, 2**63)),
        _number(jlength, "jlength", "a count of grid positions, at least 1", range(1, 2**63)),
        _number(samples, "samples", "the longest curve's length, at least 2 samples", range(2, 2**63)),
        _number(seed, "seed", "a seed of NumPy's random generator, at least 0", range(2**128)),
        _number(compresslevel, "compresslevel", "a Deflate level from 0 to 9", range(10)),
    )
    return pathlib.Path(path)


def _write(path: pathlib.Path, ilength: int, jlength: int, samples: int, seed: int, level: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    handle, partial = tempfile.mkstemp(prefix=path.name + ".", suffix=".partial", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as stream:
            writer = ArchiveWriter(stream)
            for entry in header_entries(measurement_header(ilength, jlength, samples, seed), channel_header()):
                entry.level = level
                writer.add(entry)
            for i in range(ilength):
                row = _row_curves(rng, i, ilength, jlength, samples)
                for j in range(jlength):
                    k = i * jlength + j
                    for segment, (raw, lengths) in enumerate(row):
                        n = int(lengths[j])
                        for channel in CHANNELS:
                            data = raw[channel][j, :n].tobytes()
                            writer.add(Entry(channel_entry_name(k, segment, channel), data, level=level))
            writer.finish()
        os.chmod(partial, 0o644)
        os.replace(partial, path)
    except BaseException:
        pathlib.Path(partial).unlink(missing_ok=True)
        raise


def _number(value: object, argument: str, what: str, allowed: range) -> int:
    """``value`` as an int in ``allowed``: a TypeError naming the argument
    where it is no integer (a bool is none: True for a count is a slip), a
    ValueError naming it where it is out of range."""
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{argument} is an integer, not {type(value).__name__}") from None
    if number not in allowed:
        raise ValueError(f"{argument} is {what}, not {number}")
    return number


def _num(value: float) -> str:
    return repr(float(value))


def measurement_header(ilength: int, jlength: int, samples: int, seed: int) -> str:
    """The text of `header.properties`: the measurement and its grid."""
    q = "quantitative-imaging-map"
    head = lines(
        f"# Morv data file written by {WRITER}",
        f"# grid {ilength} x {jlength}, segments {' '.join(SEGMENTS)}, up to {samples} samples per curve, seed {seed}",
        f"{q}.type=quantitative-imaging-map",
        f"{q}.description.source-software={WRITER}",
        f"{q}.description.seed={seed}",
        f"{q}.position-pattern.type=grid-position-pattern",
    )
    pattern = lines(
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
    )
    segments = [
        line
        for number, name in enumerate(SEGMENTS)
        for line in (
            f"{q}.segments.{number}.name={name}",
            f"{q}.segments.{number}.style={('extend', 'retract')[number]}",
        )
    ]
    return head + grid_lines(ilength, jlength) + pattern + lines(*segments)


def _conversion(slot: str, offset: float, multiplier: float, symbol: str) -> Conversion:
    return Conversion(slot, _num(offset), _num(multiplier), symbol)


def _channel(name: str, data_type: str, encoder: tuple[float, float], conversions: dict[str, Conversion]) -> Channel:
    """A channel whose encoder gives volts, its base slot."""
    return Channel(name, data_type, encoder=(_num(encoder[0]), _num(encoder[1])), conversions=conversions, symbol="V")


def _height(
    name: str, data_type: str, encoder: tuple[float, float], nominal: float, calibration: tuple[float, float]
) -> Channel:
    """A height channel: volts -> nominal (m) -> calibrated (m)."""
    conversions = {
        "nominal": _conversion("volts", 0.0, nominal, "m"),
        "calibrated": _conversion("nominal", *calibration, "m"),
    }
    return _channel(name, data_type, encoder, conversions)


def channel_header() -> str:
    """The text of `shared-data/header.properties`: the channel catalogue."""
    deflection = {
        "distance": _conversion("volts", -DEFLECTION_BASELINE * SENSITIVITY, SENSITIVITY, "m"),
        "force": _conversion("distance", 0.0, SPRING_CONSTANT, "N"),
    }
    lateral = {"distance": _conversion("volts", -LATERAL_BASELINE * LATERAL_SENSITIVITY, LATERAL_SENSITIVITY, "m")}
    channels = [
        _channel("vDeflection", "float-data", DEFLECTION_ENCODER, deflection),
        _height("height", "float-data", (0.0, 1.0), HEIGHT_NOMINAL, HEIGHT_CALIBRATION),
        _height("measuredHeight", "integer-data", SENSOR_ENCODER, SENSOR_NOMINAL, SENSOR_CALIBRATION),
        _channel("hDeflection", "integer-data", LATERAL_ENCODER, lateral),
    ]
    return lines("# channel catalogue: encoders and conversion sets") + catalogue(channels)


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
    channel of raw samples, and the curve lengths."""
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
