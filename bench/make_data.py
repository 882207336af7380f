"""Writes large, realistic Morv data files for the benchmark.

A map measurement: for every grid position and segment (0 = extend,
1 = retract), one raw-Deflate entry per channel of big-endian 32-bit samples,
plus a small segment header. The curves are shaped like force curves with ADC
noise in the low bits, so Deflate compresses them about 1.3 : 1, as it does
real recordings; a few curves are cut short, so reading them needs NaN padding.

    python bench/make_data.py many-curves /tmp/many.morv
    python bench/make_data.py long-curves /tmp/long.morv

Curves are generated and compressed in worker processes; the archive's
records are written here, in position order, by morv_tools' writer.
"""

from __future__ import annotations

import argparse
import os
import pathlib
from collections.abc import Iterable
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

import numpy as np

from morv_tools._map_header import Channel, Conversion, catalogue, grid_lines, lines
from morv_tools._writer import ArchiveWriter, Entry, PackedEntry, channel_entry_name, header_entries


@dataclass(frozen=True)
class Shape:
    ilength: int
    jlength: int
    samples: int  # the longest curve of a segment
    megabytes: int  # the file's size as written with the default seed
    segments: int = 2
    # "positions": every channel of every segment of one position together,
    # position by position, as an instrument writes a map; "channels": all
    # the positions of one segment's channel together, channel by channel.
    layout: str = "positions"

    def data_entries(self) -> int:
        return self.ilength * self.jlength * self.segments * len(CHANNELS)

    def entries(self) -> int:
        # A segment header beside each segment's channels, and the two header entries.
        return self.data_entries() + self.ilength * self.jlength * self.segments + 2

    def describe(self) -> tuple[str, str]:
        return (
            (
                f"{self.ilength} x {self.jlength} grid, {self.segments} segments, {len(CHANNELS)} channels, "
                f"curves of up to {self.samples:,} samples;"
            ),
            f"{self.entries():,} entries ({self.data_entries():,} of channel data), about {self.megabytes} MB",
        )


# "force" goes through "distance".
CHANNELS = [
    Channel(
        "height",
        "integer-data",
        encoder=("0.0", "1.52587890625e-05"),
        conversions={
            "nominal": Conversion("volts", "0.0", "-1.5e-06"),
            "calibrated": Conversion("volts", "2.1e-07", "-1.47e-06"),
        },
    ),
    Channel(
        "vDeflection",
        "integer-data",
        encoder=("-1.25", "3.0517578125e-07"),
        conversions={
            "distance": Conversion("volts", "0.0", "5.3e-08"),
            "force": Conversion("distance", "0.0", "0.093"),
        },
    ),
    Channel("hDeflection", "integer-data", encoder=("0.0", "3.0517578125e-07")),
    Channel(
        "measuredHeight",
        "float-data",
        encoder=("0.0", "1.0"),
        conversions={"nominal": Conversion("volts", "0.0", "-1.5e-06")},
    ),
]

SHAPES = {
    "many-curves": Shape(128, 128, 500, megabytes=246),
    "long-curves": Shape(32, 32, 4000, megabytes=100),
    # The many curves stored channel by channel: one channel's entries lie
    # one after another, which reading takes in runs.
    "many-curves-grouped": Shape(128, 128, 500, megabytes=246, layout="channels"),
}

DATA_CHANNEL = "vDeflection"  # what the benchmark reads
DATA_UNIT = "force"

BATCH_POSITIONS = 256


def header_texts(shape: Shape) -> tuple[str, str]:
    grid = "quantitative-imaging-map.position-pattern.grid"
    header = (
        lines("quantitative-imaging-map.description.source-software=bench writer")
        + grid_lines(shape.ilength, shape.jlength)
        + lines(
            f"{grid}.ulength=5.0E-6",
            f"{grid}.vlength=5.0E-6",
            f"quantitative-imaging-map.indexes.max={shape.ilength * shape.jlength - 1}",
        )
    )
    return header, catalogue(CHANNELS)


def curve_lengths(rng: np.random.Generator, count: int, samples: int) -> np.ndarray:
    # Most curves run to the end; about one in fifty stops early (the tip
    # stuck, the set point reached sooner), which leaves NaN in the array.
    lengths = np.full(count, samples)
    short = rng.random(count) < 0.02
    lengths[short] = rng.integers(samples // 2, samples, short.sum())
    return lengths


def channel_words(rng: np.random.Generator, channel: int, count: int, samples: int, segment: int) -> np.ndarray:
    """(count, samples) big-endian words of one channel and segment."""
    t = np.linspace(0.0, 1.0, samples)
    if segment == 1:
        t = t[::-1]
    contact = rng.uniform(0.4, 0.8, (count, 1))
    if CHANNELS[channel].type == "float-data":
        ramp = 2.0e-6 * t + rng.normal(0.0, 2.0e-10, (count, samples))
        return ramp.astype(">f4")
    indentation = np.clip(t - contact, 0.0, None)
    if channel == 0:
        clean, sigma = 6.0e5 * t - 3.0e5, 900.0
    else:
        # The baseline drifts with the piezo's travel; the detector is noisier.
        clean, sigma = 2.5e6 * indentation**1.5 + 3.0e5 * t - 1.5e5, 2000.0
    noise = rng.normal(0.0, sigma, (count, samples))
    return np.rint(clean + noise).astype(">i4")


def segment_header(index: int, segment: int, samples: int) -> bytes:
    return (
        f"force-segment-header.num-points={samples}\n"
        f"force-segment-header.name.name={'extend' if segment == 0 else 'retract'}\n"
        f"force-segment-header.position-index={index}\n"
    ).encode()


def make_batch(task: tuple[Shape, int, int, int]) -> list[PackedEntry]:
    """The entries of positions [first, last), deflated."""
    shape, first, last, seed = task
    rng = np.random.default_rng([seed, first])
    count = last - first
    per_segment = []
    for segment in range(shape.segments):
        lengths = curve_lengths(rng, count, shape.samples)
        words = [channel_words(rng, c, count, shape.samples, segment) for c in range(len(CHANNELS))]
        per_segment.append((lengths, words))
    entries = []
    for offset in range(count):
        index = first + offset
        for segment, (lengths, words) in enumerate(per_segment):
            n = int(lengths[offset])
            raw = segment_header(index, segment, n)
            entries.append(Entry(f"index/{index}/segments/{segment}/segment-header.properties", raw).pack())
            for c, channel in enumerate(CHANNELS):
                assert channel.name is not None
                raw = words[c][offset, :n].tobytes()
                entries.append(Entry(channel_entry_name(index, segment, channel.name), raw).pack())
    return entries


def _channel_order(entry: PackedEntry) -> tuple[int, bytes, int]:
    """index/<k>/segments/<s>/<rest> sorts by segment, then rest, then position."""
    _, index, _, segment, rest = entry.name.split(b"/", 4)
    return int(segment), rest, int(index)


def write_map(path: str | os.PathLike[str], shape: Shape, seed: int = 1, workers: int | None = None) -> pathlib.Path:
    path = pathlib.Path(path)
    positions = shape.ilength * shape.jlength
    tasks = [
        (shape, first, min(first + BATCH_POSITIONS, positions), seed) for first in range(0, positions, BATCH_POSITIONS)
    ]
    header, shared = header_texts(shape)
    workers = workers or min(8, os.cpu_count() or 1)
    with open(path, "wb", buffering=1 << 20) as stream, ProcessPoolExecutor(workers) as pool:
        writer = ArchiveWriter(stream)
        for header_entry in header_entries(header, shared):
            writer.add(header_entry)
        batches: Iterable[list[PackedEntry]] = pool.map(make_batch, tasks)
        if shape.layout == "channels":
            batches = [sorted((entry for batch in batches for entry in batch), key=_channel_order)]
        for batch in batches:
            for entry in batch:
                writer.add(entry)
        writer.finish()
    return path


def main() -> None:
    width = max(map(len, SHAPES))
    shapes = ["shapes:"]
    for name, shape in SHAPES.items():
        grid, entries = shape.describe()
        shapes += [f"  {name:<{width}}  {grid}", f"  {'':<{width}}  {entries}"]
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="\n".join(shapes),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("shape", choices=sorted(SHAPES), help="which map to write (see below)")
    parser.add_argument("path", help="the file to write")
    parser.add_argument("--seed", type=int, default=1, help="random seed of the curves (default: 1)")
    arguments = parser.parse_args()
    write_map(arguments.path, SHAPES[arguments.shape], arguments.seed)


if __name__ == "__main__":
    main()
