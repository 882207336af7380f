"""Tools on top of morv_data_reader: a typed description of a map file
(`describe`), the `morv-info` inspector, and a map as an xarray dataset
(`open_dataset`, with the xarray extra)."""

from morv_tools._description import (
    ChannelInfo,
    Grid,
    MapInfo,
    SegmentInfo,
    describe,
    flatten_header,
)
from morv_tools._open_dataset import open_dataset

__all__ = ["ChannelInfo", "Grid", "MapInfo", "SegmentInfo", "describe", "flatten_header", "open_dataset"]
