"""Writes the map files that the thread checks read (scripts/test-threads):
    python tests/native/write_maps.py FOLDER
prints their paths, one a line."""

import pathlib
import random
import sys

from morv_tools._map_header import Channel, Conversion, map_header
from morv_tools._writer import ArchiveOptions, Entry, curve_entries, write_map_file

CHANNELS = [
    Channel("height", base="volts", encoder=("0.5", "2"), conversions={"force": Conversion("volts", "1", "3")}),
    Channel(
        "count", type="integer-data", base="raw", encoder=None, conversions={"nominal": Conversion("raw", "-1e3", ".5")}
    ),
]


def entries(rng: random.Random, positions: int, segments: int, longest: int, **options: bool) -> list[Entry]:
    """Every channel of every segment of one position together, position by position."""
    by_position: list[list[Entry]] = [[] for _ in range(positions)]
    for segment in range(segments):
        for channel in CHANNELS:
            assert channel.name is not None
            kind = "int" if channel.type == "integer-data" else "float"
            curves = [
                [
                    rng.randrange(-(2**31), 2**31) if kind == "int" else rng.uniform(-1e3, 1e3)
                    for _ in range(rng.randrange(longest + 1))
                ]
                for _ in range(positions)
            ]
            for index, entry in enumerate(curve_entries(channel.name, segment, curves, kind)):
                for option, value in options.items():
                    setattr(entry, option, value)
                by_position[index].append(entry)
    return [entry for position in by_position for entry in position]


def main() -> None:
    folder = pathlib.Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(3)
    damaged = entries(rng, 64, 1, 50)
    damaged[77].compressed_override = b"\xff\xff"
    maps: dict[str, tuple[tuple[int, int], list[Entry], ArchiveOptions]] = {
        "interleaved": ((16, 16), entries(rng, 256, 2, 300), {}),
        "grouped": ((16, 16), sorted(entries(rng, 256, 2, 300), key=lambda e: str(e.name).split("/")[2:]), {}),
        "long-curves": ((2, 2), entries(rng, 4, 1, 20000), {}),
        "descriptors": ((8, 8), entries(rng, 64, 1, 50, data_descriptor=True), {}),
        "zip64": ((8, 8), entries(rng, 64, 1, 50, zip64=True), {"zip64_end": True}),
        "damaged": ((8, 8), damaged, {}),
        "interrupted": ((8, 8), entries(rng, 50, 1, 50), {}),
    }
    for name, (grid, data, options) in maps.items():
        print(write_map_file(folder / f"{name}.morv", map_header(CHANNELS, grid=grid), data, **options))


if __name__ == "__main__":
    main()
