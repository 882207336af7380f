import os
from collections.abc import Sequence
from typing import final

import numpy as np
import numpy.typing as npt

# What gives header floats their bits in this build: "from_chars", or
# "fallback" where the standard library has no from_chars for double (or the
# build was made to use the fallback).
header_float_converter: str

# One map file opened once: its header, and every data entry by (segment,
# channel); read_into reads any of its curves on several threads. fingerprint
# is (file length, directory start, directory end, CRC-32 of the directory).
@final
class MapIndex:
    def __new__(cls, location: str | os.PathLike[str]) -> MapIndex: ...
    @property
    def header(self) -> dict[str, object]: ...
    @property
    def grid(self) -> tuple[int, int] | None: ...
    @property
    def fingerprint(self) -> tuple[int, int, int, int]: ...
    def groups(self) -> list[tuple[int, str, int, int, list[int] | None]]: ...
    def channels(
        self,
    ) -> list[tuple[str, str | None, str | None, list[str], tuple[float, float] | None, dict[str, str]]]: ...
    def entry_name(self, segment: int, channel: str, entry: int) -> str | None: ...
    # The map of an object of `length` bytes from (offset, bytes) pieces of it,
    # or the (start, end) ranges to fetch besides.
    @classmethod
    def of_fetched(cls, length: int, fetched: Sequence[tuple[int, bytes]]) -> MapIndex | list[tuple[int, int]]: ...
    def planned_ranges(self, segment: int, channel: str, curves: Sequence[int]) -> list[tuple[int, int]]: ...
    def read_fetched(
        self,
        channel: str,
        segment: int,
        unit: str,
        curves: Sequence[int],
        out: npt.NDArray[np.float64],
        threads: int,
        fetched: Sequence[tuple[int, bytes]],
    ) -> list[tuple[int, int]] | None: ...
    def read_into(
        self,
        channel: str,
        segment: int,
        unit: str,
        curves: Sequence[int],
        out: npt.NDArray[np.float64],
        threads: int,
    ) -> None: ...
