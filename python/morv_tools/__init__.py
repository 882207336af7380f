"""Tools on top of morv_data_reader: a typed description of a map file
(`describe`), the `morv-info` inspector, a map as an xarray dataset
(`open_dataset`, with the xarray extra), and a synthetic map to try them on
(`write_sample_map`)."""

from typing import TYPE_CHECKING

from morv_tools._description import (
    ChannelInfo,
    Grid,
    MapInfo,
    SegmentInfo,
    describe,
    flatten_header,
)
from morv_tools._exceptions import MapFileError, MissingSegmentWarning, RenamedChannelWarning, RepackedWarning
from morv_tools._open_dataset import open_dataset

if TYPE_CHECKING:
    from morv_tools._sample_map import write_sample_map

# morv_tools ships in the morv_data_reader distribution, and has its version
# ("unknown" when imported from a tree that was never installed). It is looked
# up on first use: importing importlib.metadata takes longer than all of
# morv_tools, and morv-info needs the version only for --version. So is
# write_sample_map, which needs NumPy: describing a map does not.
__version__: str

if not TYPE_CHECKING:  # to the type checker, the module has no other attributes

    def __getattr__(name: str) -> object:
        if name == "write_sample_map":
            from morv_tools._sample_map import write_sample_map

            globals()[name] = write_sample_map
            return write_sample_map
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib import metadata

        try:
            version = metadata.version("morv_data_reader")
        except metadata.PackageNotFoundError:
            version = "unknown"
        globals()["__version__"] = version
        return version

    def __dir__() -> list[str]:
        return sorted({*globals(), "__version__", "write_sample_map"})


__all__ = [
    "ChannelInfo",
    "Grid",
    "MapFileError",
    "MapInfo",
    "MissingSegmentWarning",
    "RenamedChannelWarning",
    "RepackedWarning",
    "SegmentInfo",
    "describe",
    "flatten_header",
    "open_dataset",
    "write_sample_map",
]
