"""A typed description of a map file, read from its header and from the names
and recorded sizes in its central directory. A recorded size counts only once
it is shown to be true: the largest entry of each (segment, channel) is
inflated to check it (its output counted, not kept), and the next largest
where it fails. The file is opened once, as a MapIndex, whose catalogue and
number rules are the reader's own."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, BinaryIO

from morv_tools._exceptions import naming
from morv_tools._index import MapIndex
from morv_tools._sources import source_of

_BYTES_PER_SAMPLE = 4


@dataclass(frozen=True)
class Grid:
    ilength: int
    jlength: int


@dataclass(frozen=True)
class SegmentInfo:
    number: int  # the segment number as the data entry names give it
    channels: tuple[str, ...]  # sorted names of the channels that have entries in this segment
    entries: int  # data entries of this segment, all channels together
    # The longest curve: the largest uncompressed size shown to be true (see
    # describe) among its entries, channels the header does not list
    # included, // 4.
    max_samples: int
    # The grid positions that hold a curve of at least one of its channels
    # (fewer than MapInfo.curves where the measurement stopped early); without
    # a grid, the most curves any one channel has.
    recorded: int
    # Sorted names of the channels whose entry names place their curves in
    # another order than the archive's (a re-packed file; see describe).
    repacked: tuple[str, ...] = ()


@dataclass(frozen=True)
class ChannelInfo:
    name: str
    data_type: str | None  # the channel's data type text from the header
    base_unit: str | None  # the name of the channel's base slot
    units: tuple[str, ...]  # get_channel_units, sorted; () for a channel without a "conversion" map
    has_encoder_scaling: bool
    # unit (the base slot or another) -> the symbol the header gives for it
    # ("unit.unit" beside the unit's scaling), for the units that have one
    symbols: dict[str, str] = field(default_factory=dict, hash=False)


@dataclass(frozen=True, repr=False)
class MapInfo:
    # The local file's path; a URL's text (without any password it carries);
    # a file object's name, or "<module.Type>" where it has none.
    path: pathlib.Path | str
    size: int  # bytes on disk, or of the object
    grid: Grid | None  # None where the header lacks a usable ilength/jlength
    curves: int  # ilength * jlength (0 without a grid)
    segments: tuple[SegmentInfo, ...]  # ascending by number
    channels: tuple[ChannelInfo, ...]  # sorted by name
    header: dict[str, str]  # the flattened header, dotted key -> text, sorted by key

    def __repr__(self) -> str:
        # A few lines: the header and the channels' other fields are one attribute away.
        grid = f"grid {self.grid.ilength} x {self.grid.jlength}" if self.grid is not None else "no grid"
        lines = [f"<MapInfo {os.fspath(self.path)!r}: {_count(self.size, 'byte')}, {grid}"]
        lines += [
            f"  segment {s.number}: {_count(s.entries, 'entry', 'entries')}, longest curve "
            f"{_count(s.max_samples, 'sample')}, channels {_names(s.channels)}"
            for s in self.segments
        ] or ["  no segments"]
        lines.append(f"  channels {_names(c.name for c in self.channels)}" if self.channels else "  no channels")
        lines.append(f"  header: {_count(len(self.header), 'key')}, in .header>")
        return "\n".join(lines)

    @property
    def repacked(self) -> bool:
        """Whether the entry names place any curves in another order than the
        archive's (SegmentInfo.repacked tells which)."""
        return any(segment.repacked for segment in self.segments)

    def segment(self, number: int) -> SegmentInfo:
        """The segment with this number; KeyError if the file has none."""
        for segment in self.segments:
            if segment.number == number:
                return segment
        raise KeyError(number)

    def channel(self, name: str) -> ChannelInfo:
        """The catalogue's channel of this name; KeyError if it has none."""
        for channel in self.channels:
            if channel.name == name:
                return channel
        raise KeyError(name)


def _names(names: Iterable[str]) -> str:
    return ", ".join(map(repr, names))


def _count(number: int, one: str, many: str = "") -> str:
    """`number` and the noun as the number asks: 1 sample, 2 samples (`many`
    is the plural where it is not `one` + "s")."""
    return f"{number:,} {one if number == 1 else many or one + 's'}"


def flatten_header(header: Mapping[str, object]) -> dict[str, str]:
    """The nested header as dotted key -> text, sorted by key. Keys are joined
    with "." as the header text writes them; a map without children adds no key."""
    flat: dict[str, str] = {}

    def walk(node: Mapping[str, object], prefix: str) -> None:
        for key, value in node.items():
            dotted = prefix + key
            if isinstance(value, Mapping):
                walk(value, dotted + ".")
            else:
                flat[dotted] = str(value)

    walk(header, "")
    return dict(sorted(flat.items()))


def by_segments(texts: Iterable[tuple[int, str]]) -> str:
    """(segment, text) pairs as one text, the segments with the same text
    together and those with an empty one left out: "segments 0, 1: a; segment 3: b"."""
    segments_of: dict[str, list[str]] = {}
    for number, text in texts:
        if text:
            segments_of.setdefault(text, []).append(str(number))
    return "; ".join(
        f"segment{'s' if len(numbers) > 1 else ''} {', '.join(numbers)}: {text}"
        for text, numbers in segments_of.items()
    )


def repacked_text(
    repacked: Iterable[tuple[int, Sequence[str]]], show: Callable[[str], str] = str, between: str = ", "
) -> str:
    """(segment, channels whose names place their curves) pairs as text, the
    segments with the same channels together: "segments 0, 1: a, b; segment 3: c"."""
    return by_segments((number, between.join(map(show, channels))) for number, channels in repacked)


def describe(path: str | os.PathLike[str] | BinaryIO, *, storage_options: Mapping[str, Any] | None = None) -> MapInfo:
    """Describes the map file at `path` from its header and central directory.
    `path` is a local path, a URL with a protocol ("s3://...", "https://...",
    "memory://...", any that fsspec knows; `storage_options` go to fsspec),
    or an open binary file object; MapInfo.path is then the path as a
    pathlib.Path, the URL as a str, or the file object's name as a str.
    Of the data entries, it inflates at most those that SegmentInfo.max_samples
    rests on: of each (segment, channel), the entry of the largest recorded
    size that can be true (no more than Deflate can make of the compressed
    bytes the file holds for it), and the next largest where that one does
    not inflate to its recorded size and CRC-32; large entries' output is
    counted, not kept. A damaged entry's size thus sets no curve length, and
    its curve fails when read. A file the reader refuses raises the
    reader's message as an OSError of that file (`filename` is `path`, and
    where the operating system failed the type is its: FileNotFoundError,
    PermissionError, ...); whatever the header lacks is None or empty.

    The data entry names give each curve's grid position where every entry of
    a (segment, channel) has one: in front of the suffix
    /<segment>/channels/<channel>.dat, the name's last component made only of
    ASCII digits, 1 to 9 of them (index/12/segments/0/channels/h.dat is
    position 12), all different and each below ilength * jlength. Where those
    positions differ from the archive's order, SegmentInfo.repacked names the
    channel. Otherwise the k-th curve in the archive is position k, and a map
    whose measurement stopped early holds curves for the first positions only
    (SegmentInfo.recorded counts the positions that have one)."""
    source = source_of(path, storage_options)
    with source.naming():
        opened = source.open()
    return describe_index(opened.index, source.location)[0]


@dataclass(frozen=True)
class CurveLayout:
    """Where the curves of one (segment, channel) go on the grid."""

    entries: int  # its data entries, in archive order
    # Its longest curve: the largest uncompressed size shown to be true // 4
    # (0 where no entry's is).
    samples: int
    # The grid position of each curve in archive order, where the entry names
    # place the curves in another order than the archive's; else None, and
    # the k-th curve is position k.
    placement: list[int] | None


Layouts = dict[tuple[int, str], CurveLayout]


def describe_index(index: MapIndex, location: pathlib.Path | str) -> tuple[MapInfo, Layouts]:
    """The description of the file that `index` has open, at `location` (a
    local file's path, or the text naming another source), and the layout of
    every (segment, channel) it has entries of."""
    if isinstance(location, pathlib.Path):
        with naming(location):
            size = location.stat().st_size
    else:
        size = index.fingerprint[0]
    grid = Grid(*index.grid) if index.grid is not None else None
    # MapIndex.groups() lists segment, channel, entries, the largest
    # uncompressed size shown to be true (0 where none is), placement.
    layouts = {
        (segment, channel): CurveLayout(entries, largest // _BYTES_PER_SAMPLE, placement)
        for segment, channel, entries, largest, placement in index.groups()
    }
    curves = grid.ilength * grid.jlength if grid is not None else 0
    info = MapInfo(
        path=location,
        size=size,
        grid=grid,
        curves=curves,
        segments=_segments(layouts, curves if grid is not None else None),
        channels=_channels(index),
        header=flatten_header(index.header),
    )
    return info, layouts


def _channels(index: MapIndex) -> tuple[ChannelInfo, ...]:
    # Empty where one malformed catalogue entry makes the reader refuse every channel.
    return tuple(
        sorted(
            (
                ChannelInfo(
                    name=name,
                    data_type=data_type,
                    base_unit=base_unit,
                    units=tuple(sorted(units)),
                    has_encoder_scaling=encoder is not None,
                    symbols=_in_unit_order(symbols, base_unit),
                )
                for name, data_type, base_unit, units, encoder, symbols in index.channels()
            ),
            key=lambda channel: channel.name,
        )
    )


def _in_unit_order(symbols: dict[str, str], base_unit: str | None) -> dict[str, str]:
    """The base unit's symbol first, then the others by unit name."""
    order = sorted(symbols, key=lambda unit: (unit != base_unit, unit))
    return {unit: symbols[unit] for unit in order}


def _segments(layouts: Layouts, curves: int | None) -> tuple[SegmentInfo, ...]:
    by_segment: dict[int, dict[str, CurveLayout]] = {}
    for (segment, channel), layout in layouts.items():
        by_segment.setdefault(segment, {})[channel] = layout
    return tuple(
        SegmentInfo(
            number=number,
            channels=tuple(sorted(of_channel)),
            entries=sum(layout.entries for layout in of_channel.values()),
            max_samples=max(layout.samples for layout in of_channel.values()),
            recorded=_recorded(list(of_channel.values()), curves),
            repacked=tuple(sorted(channel for channel, layout in of_channel.items() if layout.placement is not None)),
        )
        for number, of_channel in sorted(by_segment.items())
    )


def _recorded(layouts: Sequence[CurveLayout], curves: int | None) -> int:
    """The grid positions of `curves` (None without a grid) that one of
    `layouts` puts a curve at."""
    if curves is None:
        return max(layout.entries for layout in layouts)
    # In archive order the curves take the first positions.
    first = max((min(layout.entries, curves) for layout in layouts if layout.placement is None), default=0)
    placed = [layout.placement for layout in layouts if layout.placement is not None]
    if not placed:
        return first
    taken = set(range(first))
    for placement in placed:
        taken.update(placement)
    return len(taken)
