"""Writes the data files that scripts/check-platforms reads on every target.

    python cross_checks/make_files.py OUTPUT_DIR

Prints the files' names, one a line, in the order the checksum table lists
them. Each file stresses one part of reading that could differ between
processors, operating systems or C++ runtimes: byte order and rounding of
the conversions, the archive's records, 64-bit offsets, names outside
ASCII and outside every ANSI code page, and the failures of damaged files (their messages are compared too).
"""

from __future__ import annotations

import os
import pathlib
import random
import struct
import sys

from morv_tools._map_header import Channel, Conversion, map_header
from morv_tools._writer import ArchiveWriter, Entry, curve_entries, header_entries, write_map_file

# Past the 32-bit range, for reads at 64-bit offsets; written as a hole.
HOLE = (4 << 30) + (512 << 20)

# Conversions whose products and sums round: a fused multiply-add, or a
# decimal parsed differently, changes the values' last bits.
CHANNELS = [
    Channel(
        "height",
        encoder=("0.1", "1.25e-7"),
        conversions={
            "metres": Conversion("volts", "-3.5e-9", "0.3333333333333333"),
            "nanometres": Conversion("metres", "0", "1e9"),
        },
    ),
    Channel(
        "force",
        type="integer-data",
        encoder=("-12.75", "0.0009765625"),
        conversions={"newtons": Conversion("volts", "1e-12", "2.2e-10")},
    ),
    Channel("error", encoder=("3", "7")),
]
GRID = (3, 2)


def float_curve(rng: random.Random, length: int) -> list[float]:
    """float32 values of every magnitude, subnormals and infinities among them."""
    values = []
    for _ in range(length):
        bits = rng.getrandbits(32)
        if (bits >> 23) & 0xFF == 0xFF and bits & 0x7FFFFF:
            bits &= ~0x7FFFFF  # NaN payloads would test the processor, not the reader
        values.append(struct.unpack(">f", struct.pack(">I", bits))[0])
    return values


def int_curve(rng: random.Random, length: int) -> list[int]:
    return [rng.randint(-(2**31), 2**31 - 1) for _ in range(length)]


def map_entries(seed: int, *, segments: int = 2, curve_length: int = 600) -> list[Entry]:
    """Every channel of every segment on the grid; the last curve of each
    channel is shorter (the reader fills the rest with NaN)."""
    rng = random.Random(seed)
    positions = GRID[0] * GRID[1]
    entries = []
    for segment in range(segments):
        for channel in CHANNELS:
            lengths = [curve_length] * (positions - 1) + [curve_length // 3]
            if channel.type == "integer-data":
                curves = [int_curve(rng, n) for n in lengths]
                entries += curve_entries(channel.name or "", segment, curves, kind="int")
            else:
                entries += curve_entries(channel.name or "", segment, [float_curve(rng, n) for n in lengths])
    return entries


def header() -> str:
    return map_header(CHANNELS, GRID)


def write_after_hole(path: pathlib.Path, entries: list[Entry]) -> None:
    """A ZIP64 archive whose every record lies past HOLE bytes of nothing:
    the recorded offsets need 64 bits, and the file costs no disk."""
    with open(path, "wb") as file:
        file.truncate(HOLE)
        file.seek(HOLE)
        writer = ArchiveWriter(file, offset=HOLE)
        for entry in entries:
            entry.zip64 = True
            writer.add(entry)
        writer.finish(zip64_end=True)


def write_files(folder: pathlib.Path) -> list[pathlib.Path]:
    folder.mkdir(parents=True, exist_ok=True)
    files: list[pathlib.Path] = []

    def add(name: str) -> pathlib.Path:
        files.append(folder / name)
        return files[-1]

    write_map_file(add("plain.morv"), header(), map_entries(1))
    # One long curve: inflated in pieces rather than whole.
    long_curve = curve_entries("height", 0, [float_curve(random.Random(2), 400_000)])
    write_map_file(add("long-curve.morv"), map_header(CHANNELS[:1], (1, 1)), long_curve)
    descriptors = map_entries(4)
    for k, entry in enumerate(descriptors):
        entry.data_descriptor = True
        entry.descriptor_signature = k % 2 == 0
    write_map_file(add("data-descriptors.morv"), header(), descriptors)
    zip64 = map_entries(5)
    for entry in zip64:
        entry.zip64 = True
    write_map_file(add("zip64.morv"), header(), zip64, zip64_end=True)
    write_map_file(add("prefixed.morv"), header(), map_entries(6), prefix=b"#!/bin/false\n" * 300)
    write_map_file(add("Kraftkurve-ä-π.morv"), header(), map_entries(7))
    # Beyond every ANSI code page: CJK (no single-byte one has it) and an
    # emoji outside the Basic Multilingual Plane (a surrogate pair in UTF-16,
    # in no code page at all). Windows reaches them only through its wide calls.
    write_map_file(add("測定-🔬.morv"), header(), map_entries(11))
    write_after_hole(add("beyond-4gib.morv"), [*header_entries(header()), *map_entries(8)])
    # A hole in front of an archive that knows nothing of it.
    with open(add("beyond-4gib-prefix.morv"), "wb") as file:
        file.truncate(HOLE)
        file.seek(HOLE)
        file.write((folder / "plain.morv").read_bytes())

    bad_crc = map_entries(9)
    bad_crc[-2].crc = 0x12345678
    write_map_file(add("bad-crc.morv"), header(), bad_crc)
    bad_deflate = map_entries(10)
    bad_deflate[4].compressed_override = bytes(range(7, 200))
    write_map_file(add("bad-deflate.morv"), header(), bad_deflate)
    whole = (folder / "plain.morv").read_bytes()
    add("truncated.morv").write_bytes(whole[: len(whole) * 2 // 3])
    return files


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: make_files.py OUTPUT_DIR")
    for path in write_files(pathlib.Path(sys.argv[1])):
        sys.stdout.buffer.write(os.fsencode(path.name) + b"\n")


if __name__ == "__main__":
    main()
