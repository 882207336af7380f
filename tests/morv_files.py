"""Complete map files for tests: a header describing channels, their
conversion sets and the grid, plus the channel data entries, all written with
the low-level archive writer in morv_writer.

A header is plain text, so tests that need a damaged or unusual header can
build the pieces here and add, drop or override lines themselves. Remember
that the reader keeps the first occurrence of a key: lines placed in front of
generated ones win over them.
"""

import pathlib
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Unpack

from morv_writer import ArchiveOptions, Entry, channel_entry_name, header_entries, pack_samples, write_archive

GRID_PREFIX = "quantitative-imaging-map.position-pattern.grid"


@dataclass
class Conversion:
    """One unit of a conversion set: x -> x * multiplier + offset, applied
    on top of the unit (or base slot) named by `slot`."""

    slot: str
    offset: str = "0"
    multiplier: str = "1"


@dataclass
class Channel:
    """One lcd-info entry. A field set to None leaves its keys out."""

    name: str | None
    type: str | None = "float-data"
    base: str | None = "volts"
    encoder: tuple[str, str] | None = ("0", "1")  # (offset, multiplier)
    conversions: dict[str, Conversion] = field(default_factory=dict)


def lines(*items: str) -> str:
    """Header text with every item on a line of its own."""
    return "".join(item + "\n" for item in items)


def channel_lines(key: str, channel: Channel) -> str:
    prefix = f"lcd-info.{key}"
    out = []
    if channel.name is not None:
        out.append(f"{prefix}.channel.name={channel.name}")
    if channel.type is not None:
        out.append(f"{prefix}.type={channel.type}")
    if channel.encoder is not None:
        offset, multiplier = channel.encoder
        out.append(f"{prefix}.encoder.scaling.offset={offset}")
        out.append(f"{prefix}.encoder.scaling.multiplier={multiplier}")
    if channel.base is not None:
        out.append(f"{prefix}.conversion-set.conversions.base={channel.base}")
    for unit, conversion in channel.conversions.items():
        unit_prefix = f"{prefix}.conversion-set.conversion.{unit}"
        out.append(f"{unit_prefix}.base-calibration-slot={conversion.slot}")
        out.append(f"{unit_prefix}.scaling.offset={conversion.offset}")
        out.append(f"{unit_prefix}.scaling.multiplier={conversion.multiplier}")
    return lines(*out)


def grid_lines(ilength: int | str | None, jlength: int | str | None) -> str:
    """The grid keys; a count of None is left out."""
    out = []
    if ilength is not None:
        out.append(f"{GRID_PREFIX}.ilength={ilength}")
    if jlength is not None:
        out.append(f"{GRID_PREFIX}.jlength={jlength}")
    return lines(*out)


def map_header(
    channels: Sequence[Channel] | dict[str, Channel],
    grid: tuple[int | str | None, int | str | None] | None = (1, 1),
    *,
    first: str = "",
    last: str = "",
) -> str:
    """A header for `channels` (a list, keyed 0, 1, ... under lcd-info, or a
    dict from lcd-info key to Channel) and the grid; `grid=None` leaves the
    grid out. `first` lines win over generated ones with the same key."""
    if not isinstance(channels, dict):
        channels = {str(index): channel for index, channel in enumerate(channels)}
    body = "".join(channel_lines(key, channel) for key, channel in channels.items())
    grid_text = "" if grid is None else grid_lines(*grid)
    return first + body + grid_text + last


def curve_entries(
    channel: str, segment: int, curves: Iterable[Sequence[float] | bytes | bytearray], kind: str = "float"
) -> list[Entry]:
    """One data entry per curve, in grid order. A curve is a list of values
    (packed as `kind`) or raw bytes taken as they are."""
    entries = []
    for index, curve in enumerate(curves):
        data = curve if isinstance(curve, (bytes, bytearray)) else pack_samples(curve, kind)
        entries.append(Entry(channel_entry_name(index, segment, channel), bytes(data)))
    return entries


def write_map_file(
    path: str | pathlib.Path, header: str, entries: Iterable[Entry] = (), **archive_options: Unpack[ArchiveOptions]
) -> pathlib.Path:
    """Writes a map file: the header entries first, then `entries`."""
    return write_archive(path, [*header_entries(header), *entries], **archive_options)
