"""Tools on top of morv_data_reader: a typed description of a map file
(`describe`), the `morv-info` inspector, and a map as an xarray dataset
(`open_dataset`, with the xarray extra)."""

from importlib import metadata

from morv_tools._description import (
    ChannelInfo,
    Grid,
    MapInfo,
    SegmentInfo,
    describe,
    flatten_header,
)
from morv_tools._exceptions import MapFileError, RepackedWarning
from morv_tools._open_dataset import open_dataset

# morv_tools ships in the morv_data_reader distribution, and has its version.
try:
    __version__ = metadata.version("morv_data_reader")
except metadata.PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "unknown"

__all__ = [
    "ChannelInfo",
    "Grid",
    "MapFileError",
    "MapInfo",
    "RepackedWarning",
    "SegmentInfo",
    "describe",
    "flatten_header",
    "open_dataset",
]
