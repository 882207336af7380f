"""Reads Morv data files (map measurements stored as ZIP archives) into NumPy arrays."""

import os
import pathlib
from typing import Any, SupportsIndex, final

import numpy
import numpy.typing

__all__ = ["MorvDataFIle"]

@final
class MorvDataFIle:
    """One open Morv data file: its header, its channels and their data.

    The name has a capital I: ``MorvDataFIle``. The object keeps the file
    open until it is garbage-collected; it has no close method and nothing
    it holds can be changed. Every problem with the file, its header or a
    channel lookup raises ``OSError`` with the reader's fixed message.
    """

    def __new__(cls, location: str | os.PathLike[str]) -> MorvDataFIle:
        """Open the file at `location` (a str or an os.PathLike, not bytes) and
        parse its header once; raises OSError for any problem with the file."""
        ...
    @property
    def location(self) -> pathlib.Path:
        """The path the file was opened from, a new pathlib.Path at each read (relative if it was given so)."""
        ...
    @property
    def header(self) -> dict[str, Any]:
        """The whole header as nested dicts whose leaves are str, new at each read:
        the line ``a.b.c=1`` is ``header["a"]["b"]["c"] == "1"``."""
        ...
    def get_channels(self) -> list[str]:
        """The names of the channels the header describes, in the header's own order (not fixed: sort them)."""
        ...
    def get_channel_units(self, channel_name: str) -> list[str]:
        """The names of the units a channel converts into, in the header's own
        order; get_channel_data accepts these and the channel's base unit,
        listed or not. A channel without conversions raises OSError
        "Expected header to have key conversion but it did not."."""
        ...
    def get_channel_data(
        self, name: str, segment: SupportsIndex, unit_type: str
    ) -> numpy.typing.NDArray[numpy.float64]:
        """One channel of one segment (0 to 255) at every grid position, in the
        unit named `unit_type` (its name, such as "force", not its symbol):
        a new float64 array of shape (ilength, jlength, n), the k-th
        matching entry of the archive at (k // jlength, k % jlength), n the
        longest curve's length and shorter curves padded with NaN. A segment
        the file lacks gives n = 0."""
        ...
