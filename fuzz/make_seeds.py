"""Writes the seed corpus of every fuzz harness into the directory given.

    python fuzz/make_seeds.py CORPUS_DIR

makes CORPUS_DIR/<harness>/ for archive, header, numbers, decimal and conversion. The
archives come from morv_tools' writer, the tests' own, so the fuzzers start from the
same kind of files the tests read: well-formed maps in the shapes the writer can make
(data descriptors, ZIP64 records, shifted offsets, comments), and a few that are
damaged on purpose.
"""

from __future__ import annotations

import hashlib
import pathlib
import struct
import sys

from morv_tools._map_header import Channel, Conversion, channel_lines, map_header
from morv_tools._writer import Entry, build_archive, channel_entry_name, header_entries, pack_samples


def channel_header(key: str, name: str, data_type: str, units: dict[str, tuple[str, str, str]],
                   encoder: tuple[str, str] | None = ("0.5", "2")) -> str:
    """lcd-info lines of one channel; units map a unit to (slot, offset, multiplier)."""
    conversions = {unit: Conversion(*conversion) for unit, conversion in units.items()}
    return channel_lines(key, Channel(name, data_type, encoder=encoder, conversions=conversions))


CHANNELS = [
    Channel("height", encoder=("0.5", "2"),
            conversions={"distance": Conversion("volts", "10", "3"), "force": Conversion("distance", "0.5", "4")}),
    Channel("count", "integer-data", encoder=None, conversions={"nominal": Conversion("volts", "-1e3", ".5")}),
]


def map_text(ilength: int, jlength: int) -> str:
    return map_header(CHANNELS, (ilength, jlength))


def map_entries(ilength: int, jlength: int, **entry_options: bool) -> list[Entry]:
    entries = header_entries("# a map\n" + map_text(ilength, jlength), "shared.key=value\n")
    for index in range(ilength * jlength):
        curve = [float(index + k) / 4 for k in range(index % 3 + 1)]
        entries.append(Entry(channel_entry_name(index, 0, "height"), pack_samples(curve), **entry_options))
        entries.append(Entry(channel_entry_name(index, 0, "count"), pack_samples([index, -index], "int"),
                             **entry_options))
        entries.append(Entry(channel_entry_name(index, 1, "height"), pack_samples([1.5] * index)))
    return entries


def archive_seeds() -> list[bytes]:
    seeds = [
        build_archive(map_entries(1, 2)),
        build_archive(map_entries(2, 2, data_descriptor=True)),
        build_archive(map_entries(1, 1, data_descriptor=True, descriptor_signature=False)),
        build_archive(map_entries(1, 2, zip64=True), zip64_end=True),
        build_archive(map_entries(1, 2), prefix=b"not part of the archive", comment=b"a comment"),
        build_archive(map_entries(1, 2), prefix=b"#!/bin/sh\n", shift_offsets=True),
        build_archive(header_entries("a=1\n", "b.c=2\n", shared_first=True)),
        build_archive([]),
    ]
    damaged = map_entries(1, 2)
    damaged[2] = Entry(damaged[2].name, damaged[2].data, crc=0x12345678)
    damaged[3] = Entry(damaged[3].name, damaged[3].data, deflate=False)
    seeds.append(build_archive(damaged))
    return seeds


def header_seeds() -> list[bytes]:
    texts = [
        map_text(2, 3),
        "#c\na.b=1\na.c=x=y\nd=\na.b=9\n",
        "a.b=2\na=1\n",
        "a=1\na.b=2\n",
        "=5\n.x=5\nx.=5\na..b=1\n",
        "k =  v\r\nonly\r\n\n",
        "\ufeff# comment\nx=1\n",
        "a=1\nb=2",
        "",
    ]
    return [text.encode("utf-8") for text in texts]


def number_seeds() -> list[bytes]:
    texts = ["0", "+17", "18446744073709551615", "18446744073709551616", "-3", "1,5", "1e3", "+2.5", ".5",
             "5.", "-0", "inf", "-INF", "Infinity", "nan", "2.2250738585072011e-308", "4.9e-324", "2.4e-324",
             "1.7976931348623157e308", "1.7976931348623159e308", "0.1e400", "1" + "0" * 400 + "e-400",
             "123456789012345678901234567890", "e5", "1e", "1e+", ""]
    return [text.encode("ascii") for text in texts]


def decimal_seeds() -> list[bytes]:
    # A first byte divisible by 4 makes the rest digits (after two bytes of
    # exponent); any other seeds the harness's own choice of decimals.
    return [bytes([0, 0x02, 0x7D]) + b"17976931348623157", bytes([4, 0x00, 0x05]) + b"49406564584124654",
            bytes([1, 2, 3]), bytes([2]) * 8, bytes([3, 0xFF, 0x00, 0x7F])]


def conversion_seeds() -> list[bytes]:
    chain = channel_header("0", "height", "float-data",
                           {f"u{k}": (f"u{k + 1}" if k < 9 else "volts", str(k), "1.5") for k in range(10)})
    ring = channel_header("0", "height", "float-data",
                          {"a": ("b", "1", "2"), "b": ("c", "1", "2"), "c": ("a", "1", "2")})
    selfish = channel_header("0", "height", "float-data", {"me": ("me", "1", "2")})
    broken = (channel_header("0", "height", "float-data", {"distance": ("missing", "1", "2")})
              + "lcd-info.1.type=float-data\n")
    return [(map_text(1, 2) + "\0force").encode(), (chain + "\0u0").encode(), (ring + "\0a").encode(),
            (selfish + "\0me").encode(), (broken + "\0distance").encode(),
            struct.pack(">4f", 1.0, -2.0, float("inf"), float("nan")) + b"\n"]


SEEDS = {"archive": archive_seeds, "header": header_seeds, "numbers": number_seeds,
         "decimal": decimal_seeds, "conversion": conversion_seeds}


def main(corpus: pathlib.Path) -> None:
    for harness, make in SEEDS.items():
        directory = corpus / harness
        directory.mkdir(parents=True, exist_ok=True)
        for seed in make():
            # Named by content, as libFuzzer names what it adds, so reruns
            # neither duplicate nor drop anything.
            (directory / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
