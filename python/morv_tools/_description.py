"""A typed description of a map file, read from its header and from the names
and recorded sizes in its central directory; no data entry is inflated. The
file is opened once, as a MapIndex, whose catalogue and number rules are the
reader's own."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field

from morv_tools._exceptions import naming
from morv_tools._index import MapIndex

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
    max_samples: int  # the longest curve: largest recorded uncompressed size of its entries // 4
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


@dataclass(frozen=True)
class MapInfo:
    path: pathlib.Path
    size: int  # bytes on disk
    grid: Grid | None  # None where the header lacks a usable ilength/jlength
    curves: int  # ilength * jlength (0 without a grid)
    segments: tuple[SegmentInfo, ...]  # ascending by number
    channels: tuple[ChannelInfo, ...]  # sorted by name
    header: dict[str, str]  # the flattened header, dotted key -> text, sorted by key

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


def repacked_text(
    repacked: Iterable[tuple[int, Sequence[str]]], show: Callable[[str], str] = str, between: str = ", "
) -> str:
    """(segment, channels whose names place their curves) pairs as text, the
    segments with the same channels together: "segments 0, 1: a, b; segment 3: c"."""
    segments_of: dict[tuple[str, ...], list[str]] = {}
    for number, channels in repacked:
        if channels:
            segments_of.setdefault(tuple(channels), []).append(str(number))
    return "; ".join(
        f"segment{'s' if len(numbers) > 1 else ''} {', '.join(numbers)}: {between.join(map(show, channels))}"
        for channels, numbers in segments_of.items()
    )


def describe(path: str | os.PathLike[str]) -> MapInfo:
    """Describes the map file at `path` from its header and central directory,
    without inflating any data entry. A file the reader refuses raises the
    reader's message as an OSError of that file (`filename` is `path`, and
    where the operating system failed the type is its: FileNotFoundError,
    PermissionError, ...); whatever the header lacks is None or empty.

    The data entry names give each curve's grid position where every entry of
    a (segment, channel) has one: in front of the suffix
    /<segment>/channels/<channel>.dat, the name's last component made only of
    ASCII digits, 1 to 9 of them (index/12/segments/0/channels/h.dat is
    position 12), all different and each below ilength * jlength. Where those
    positions differ from the archive's order, SegmentInfo.repacked names the
    channel."""
    return describe_with_placements(path)[0]


# (segment, channel) -> the grid position of each curve, in archive order.
Placements = dict[tuple[int, str], list[int]]


def describe_with_placements(path: str | os.PathLike[str]) -> tuple[MapInfo, Placements]:
    """The description, and the placement by names of every (segment,
    channel) whose names place its curves in another order than the archive's."""
    with naming(path):
        index = MapIndex(path)
    return describe_index(index, pathlib.Path(os.fspath(path)))


def describe_index(index: MapIndex, location: pathlib.Path) -> tuple[MapInfo, Placements]:
    """describe_with_placements of the file that `index` has open, at `location`."""
    with naming(location):
        size = location.stat().st_size
    grid = Grid(*index.grid) if index.grid is not None else None
    segments, placements = _segments(index)
    info = MapInfo(
        path=location,
        size=size,
        grid=grid,
        curves=grid.ilength * grid.jlength if grid is not None else 0,
        segments=segments,
        channels=_channels(index),
        header=flatten_header(index.header),
    )
    return info, placements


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


def _segments(index: MapIndex) -> tuple[tuple[SegmentInfo, ...], Placements]:
    by_segment: dict[int, list[tuple[str, int, int]]] = {}
    placements: Placements = {}
    for segment, channel, entries, largest_size, placement in index.groups():
        by_segment.setdefault(segment, []).append((channel, entries, largest_size))
        if placement is not None:
            placements[segment, channel] = placement
    segments = tuple(
        SegmentInfo(
            number=number,
            channels=tuple(sorted({channel for channel, _, _ in groups})),
            entries=sum(entries for _, entries, _ in groups),
            max_samples=max(largest for _, _, largest in groups) // _BYTES_PER_SAMPLE,
            repacked=tuple(sorted({channel for channel, _, _ in groups if (number, channel) in placements})),
        )
        for number, groups in sorted(by_segment.items())
    )
    return segments, placements
