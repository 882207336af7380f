"""A typed description of a map file, read from its header and from the names
and recorded sizes in its central directory; no data entry is inflated."""

from __future__ import annotations

import os
import pathlib
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field

from morv_data_reader import MorvDataFIle
from morv_tools import _directory
from morv_tools._exceptions import naming

# The reader's own number grammars: an unsigned count is an optional "+" and
# ASCII digits up to 2**64 - 1; a float is an optional sign and a decimal
# literal, or inf, infinity or nan in any case. Python's int() and float()
# accept more (blanks, underscores, other digits), so they are not used alone.
_UNSIGNED = re.compile(r"\+?[0-9]+", re.ASCII)
_FLOAT = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))", re.ASCII)
_LARGEST_UNSIGNED = 2**64 - 1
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
        data = MorvDataFIle(path)
        header = data.header
        grid = _grid(header)
        location = data.location
        curves = grid.ilength * grid.jlength if grid is not None else 0
        segments, placements = _segments(location, curves)
    info = MapInfo(
        path=location,
        size=location.stat().st_size,
        grid=grid,
        curves=curves,
        segments=segments,
        channels=_channels(data, header),
        header=flatten_header(header),
    )
    return info, placements


def _child(node: object, *keys: str) -> object:
    """The node under `keys`, or None where a key is missing or a value is in the way."""
    for key in keys:
        if not isinstance(node, Mapping):
            return None
        node = node.get(key)
    return node


def _text(node: object, *keys: str) -> str | None:
    value = _child(node, *keys)
    return value if isinstance(value, str) else None


def _unsigned(text: str | None) -> int | None:
    if text is None or _UNSIGNED.fullmatch(text) is None:
        return None
    value = int(text)
    return value if value <= _LARGEST_UNSIGNED else None


def _grid(header: Mapping[str, object]) -> Grid | None:
    grid = _child(header, "quantitative-imaging-map", "position-pattern", "grid")
    ilength = _unsigned(_text(grid, "ilength"))
    jlength = _unsigned(_text(grid, "jlength"))
    if ilength is None or jlength is None:
        return None
    return Grid(ilength, jlength)


def _is_float(text: str | None) -> bool:
    return text is not None and _FLOAT.fullmatch(text) is not None


def _channels(data: MorvDataFIle, header: Mapping[str, object]) -> tuple[ChannelInfo, ...]:
    try:
        names = data.get_channels()
    except OSError:
        # One malformed catalogue entry makes the reader refuse every channel.
        return ()
    catalogue = _child(header, "lcd-info")
    entries = list(catalogue.values()) if isinstance(catalogue, Mapping) else []
    channels = []
    for name in sorted(set(names)):
        # The reader answers for the first entry of a name, in the catalogue's order.
        entry = next(e for e in entries if _text(e, "channel", "name") == name)
        try:
            units = tuple(sorted(data.get_channel_units(name)))
        except OSError:
            units = ()
        scaling = _child(entry, "encoder", "scaling")
        base_unit = _text(entry, "conversion-set", "conversions", "base")
        channels.append(
            ChannelInfo(
                name=name,
                data_type=_text(entry, "type"),
                base_unit=base_unit,
                units=units,
                has_encoder_scaling=_is_float(_text(scaling, "offset")) and _is_float(_text(scaling, "multiplier")),
                symbols=_symbols(entry, scaling, base_unit, units),
            )
        )
    return tuple(channels)


def _symbols(entry: object, encoder_scaling: object, base_unit: str | None, units: tuple[str, ...]) -> dict[str, str]:
    symbols = {}
    if base_unit is not None and (symbol := _text(encoder_scaling, "unit", "unit")) is not None:
        symbols[base_unit] = symbol
    for unit in units:
        # Asking for the base slot gives the encoder's scaling, whatever "conversion" holds.
        if (
            unit != base_unit
            and (symbol := _text(entry, "conversion-set", "conversion", unit, "scaling", "unit", "unit")) is not None
        ):
            symbols[unit] = symbol
    return symbols


def _segments(location: pathlib.Path, curves: int) -> tuple[tuple[SegmentInfo, ...], Placements]:
    by_segment: dict[int, list[tuple[str, int, int]]] = {}
    placements: Placements = {}
    for segment, channel, entries, largest_size, placement in _directory.data_entries(
        location, min(curves, _LARGEST_UNSIGNED)
    ):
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
