"""Reads Morv data files (map measurements stored as ZIP archives) into NumPy arrays."""

import os
import pathlib
from typing import Any, SupportsIndex, final

import numpy
import numpy.typing

__all__ = ["MorvDataFIle"]

@final
class MorvDataFIle:
    """One open Morv data file: its header, its channels and their data."""

    def __new__(cls, location: str | os.PathLike[str]) -> MorvDataFIle:
        """Open the file at `location` and parse its header; raises OSError for any problem with the file."""
        ...
    @property
    def location(self) -> pathlib.Path:
        """The path the file was opened from."""
        ...
    @property
    def header(self) -> dict[str, Any]:
        """The whole header as nested dicts whose leaves are str."""
        ...
    def get_channels(self) -> list[str]:
        """The names of the channels the header describes."""
        ...
    def get_channel_units(self, channel_name: str) -> list[str]:
        """The units a channel converts into (its base unit is accepted as well, listed or not)."""
        ...
    def get_channel_data(
        self, name: str, segment: SupportsIndex, unit_type: str
    ) -> numpy.typing.NDArray[numpy.float64]:
        """One channel of one segment over the grid, in `unit_type`: shape (ilength, jlength, n), NaN-padded."""
        ...
