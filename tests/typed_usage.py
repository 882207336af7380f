"""What a type checker sees of the module and of morv_tools. Never run:
`make lint` type-checks it. An assert_type fails the check where a type
differs; each `type: ignore[code]` marks a use the checker must refuse, and
fails the check (as an unused ignore) where it no longer does."""

import pathlib
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

from morv_data_reader import MorvDataFIle
from morv_tools import Grid, describe


def reader_members() -> None:
    data = MorvDataFIle(pathlib.Path("map.morv"))
    assert_type(data.location, pathlib.Path)
    assert_type(data.header, dict[str, Any])
    assert_type(data.get_channels(), list[str])
    assert_type(data.get_channel_units("height"), list[str])
    assert_type(data.get_channel_data("height", 0, "nominal"), npt.NDArray[np.float64])
    assert_type(data.get_channel_data("height", np.int64(0), "nominal"), npt.NDArray[np.float64])
    data.get_channel_data("height", "0", "nominal")  # type: ignore[arg-type]


def description_members() -> None:
    info = describe("map.morv")
    assert_type(info.grid, Grid | None)
    assert_type(info.segment(0).max_samples, int)
    assert_type(info.channel("height").units, tuple[str, ...])
    info.segments[0].number = 1  # type: ignore[misc]
