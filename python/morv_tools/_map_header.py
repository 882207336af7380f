"""The header text of a map file: channels, their conversion sets and the grid.

A header is plain text, lines of ``key=value`` with dotted keys, so a file
that needs a damaged or unusual header can be built from the pieces here,
with lines added, dropped or overridden. The reader keeps the first
occurrence of a key: lines placed in front of generated ones win over them.

    header = map_header([Channel("height", conversions={"nominal": Conversion("volts", "0", "2")})], (2, 3))

Numbers are texts, written as they are, so that a header can also hold ones
that do not parse. By default a channel has the keys the reader reads; with
a unit symbol it has the others an instrument writes as well (the kind of
encoder, the scalings' kind and unit, each unit's name).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

GRID_PREFIX = "quantitative-imaging-map.position-pattern.grid"


@dataclass
class Conversion:
    """One unit of a conversion set: x -> x * multiplier + offset, applied
    on top of the unit (or base slot) named by ``slot``. With a ``symbol``
    (the unit's, such as "m") the conversion is written in full."""

    slot: str
    offset: str = "0"
    multiplier: str = "1"
    symbol: str | None = None


@dataclass
class Channel:
    """One lcd-info entry. A field set to None leaves its keys out. With a
    ``symbol`` (the base unit's, such as "V") the channel is written in full,
    its default unit the last of ``conversions``."""

    name: str | None
    type: str | None = "float-data"
    base: str | None = "volts"
    encoder: tuple[str, str] | None = ("0", "1")  # (offset, multiplier)
    conversions: dict[str, Conversion] = field(default_factory=dict)
    symbol: str | None = None


def lines(*items: str) -> str:
    """Header text with every item on a line of its own."""
    return "".join(item + "\n" for item in items)


def scaling_lines(prefix: str, offset: str, multiplier: str, symbol: str | None = None) -> list[str]:
    """The keys of one scaling under ``prefix``; with a symbol, also its kind and unit."""
    if symbol is None:
        return [f"{prefix}.offset={offset}", f"{prefix}.multiplier={multiplier}"]
    return [
        f"{prefix}.type=linear",
        f"{prefix}.style=offsetmultiplier",
        f"{prefix}.offset={offset}",
        f"{prefix}.multiplier={multiplier}",
        f"{prefix}.unit.type=metric-unit",
        f"{prefix}.unit.unit={symbol}",
    ]


def conversion_lines(prefix: str, unit: str, conversion: Conversion) -> list[str]:
    """The keys of one conversion, under ``prefix`` (a channel's lcd-info key)."""
    unit_prefix = f"{prefix}.conversion-set.conversion.{unit}"
    if conversion.symbol is None:
        described = [f"{unit_prefix}.base-calibration-slot={conversion.slot}"]
    else:
        described = [
            f"{unit_prefix}.name={unit.capitalize()}",
            f"{unit_prefix}.defined=true",
            f"{unit_prefix}.base-calibration-slot={conversion.slot}",
            f"{unit_prefix}.calibration-slot={unit}",
        ]
    scaling = scaling_lines(f"{unit_prefix}.scaling", conversion.offset, conversion.multiplier, conversion.symbol)
    return described + scaling


def channel_lines(key: str, channel: Channel) -> str:
    """The lines of one channel, under lcd-info.``key``."""
    prefix = f"lcd-info.{key}"
    out = []
    if channel.name is not None:
        out.append(f"{prefix}.channel.name={channel.name}")
    if channel.type is not None:
        out.append(f"{prefix}.type={channel.type}")
    if channel.encoder is not None:
        if channel.symbol is not None:
            out.append(f"{prefix}.encoder.type={'float' if channel.type == 'float-data' else 'signedinteger'}")
        out += scaling_lines(f"{prefix}.encoder.scaling", *channel.encoder, channel.symbol)
    if channel.base is not None:
        out.append(f"{prefix}.conversion-set.conversions.base={channel.base}")
    if channel.symbol is not None and channel.conversions:
        out.append(f"{prefix}.conversion-set.conversions.default={list(channel.conversions)[-1]}")
    for unit, conversion in channel.conversions.items():
        out += conversion_lines(prefix, unit, conversion)
    return lines(*out)


def grid_lines(ilength: int | str | None, jlength: int | str | None) -> str:
    """The grid keys; a count of None is left out."""
    out = []
    if ilength is not None:
        out.append(f"{GRID_PREFIX}.ilength={ilength}")
    if jlength is not None:
        out.append(f"{GRID_PREFIX}.jlength={jlength}")
    return lines(*out)


def catalogue(channels: Sequence[Channel] | dict[str, Channel]) -> str:
    """The lines of ``channels``: a list, keyed 0, 1, ... under lcd-info, or a
    dict from lcd-info key to Channel."""
    if not isinstance(channels, dict):
        channels = {str(index): channel for index, channel in enumerate(channels)}
    return "".join(channel_lines(key, channel) for key, channel in channels.items())


def map_header(
    channels: Sequence[Channel] | dict[str, Channel],
    grid: tuple[int | str | None, int | str | None] | None = (1, 1),
    *,
    first: str = "",
    last: str = "",
) -> str:
    """A header for ``channels`` (as ``catalogue`` takes them) and the grid;
    ``grid=None`` leaves the grid out. ``first`` lines win over generated ones
    with the same key."""
    grid_text = "" if grid is None else grid_lines(*grid)
    return first + catalogue(channels) + grid_text + last
