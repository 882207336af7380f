"""A whole map file written byte by byte, not by morv_tools' writer, read to
values worked out by hand: the suite's files all come from that writer, and
this one does not, so a fault that the writer and the reader shared would
show here."""

import math
import pathlib
import zlib
from collections.abc import Callable

import numpy as np
import pytest

from checks import os_error_message
from morv_data_reader import MorvDataFIle
from morv_tools import describe

# A 1 x 2 grid, one float channel "h": encoder (0.5, 2) to the base slot
# volts, and "nm" on volts (1, 10). Two curves of segment 0: 1.0 and -2.0 at
# position 0, 0.25 at position 1. Every entry is raw Deflate: the three
# texts and the second curve as one stored block (01, its length, the
# length's complement, the bytes), the first curve as a block of fixed
# Huffman codes. All records are made on Unix on 1 January 2024, version 20,
# no flags, no extra fields, no comments.
MAP = bytes.fromhex(
    # local header of header.properties: CRC 0x165C38F2, 0x77 bytes of Deflate for 0x72
    "504B030414000000080000002158F2385C167700000072000000110000006865616465722E70726F70657274696573"
    # "quantitative-imaging-map.position-pattern.grid.ilength=1\n" and the jlength=2 line
    "0172008DFF7175616E74697461746976652D696D6167696E672D6D61702E706F736974696F6E2D7061747465726E2E67"
    "7269642E696C656E6774683D310A7175616E74697461746976652D696D6167696E672D6D61702E706F736974696F6E2D"
    "7061747465726E2E677269642E6A6C656E6774683D320A"
    # local header of shared-data/header.properties: CRC 0xD6CE73E8, 0x174 bytes of Deflate for 0x16F
    "504B030414000000080000002158E873CED6740100006F0100001D0000007368617265642D646174612F686561646572"
    "2E70726F70657274696573"
    # lcd-info.0.channel.name=h, .type=float-data, .encoder.scaling.offset=0.5 and .multiplier=2,
    # .conversion-set.conversions.base=volts, .conversion-set.conversion.nm.base-calibration-slot=volts,
    # and its .scaling.offset=1 and .multiplier=10
    "016F0190FE6C63642D696E666F2E302E6368616E6E656C2E6E616D653D680A6C63642D696E666F2E302E747970653D66"
    "6C6F61742D646174610A6C63642D696E666F2E302E656E636F6465722E7363616C696E672E6F66667365743D302E350A"
    "6C63642D696E666F2E302E656E636F6465722E7363616C696E672E6D756C7469706C6965723D320A6C63642D696E666F"
    "2E302E636F6E76657273696F6E2D7365742E636F6E76657273696F6E732E626173653D766F6C74730A6C63642D696E66"
    "6F2E302E636F6E76657273696F6E2D7365742E636F6E76657273696F6E2E6E6D2E626173652D63616C6962726174696F"
    "6E2D736C6F743D766F6C74730A6C63642D696E666F2E302E636F6E76657273696F6E2D7365742E636F6E76657273696F"
    "6E2E6E6D2E7363616C696E672E6F66667365743D310A6C63642D696E666F2E302E636F6E76657273696F6E2D7365742E"
    "636F6E76657273696F6E2E6E6D2E7363616C696E672E6D756C7469706C6965723D31300A"
    # local header of index/0/segments/0/channels/h.dat: CRC 0xC7949A4C, 10 bytes of Deflate for 8
    "504B0304140000000800000021584C9A94C70A0000000800000021000000696E6465782F302F7365676D656E74732F30"
    "2F6368616E6E656C732F682E646174"
    # 3F800000 C0000000 (1.0, -2.0), in fixed Huffman codes
    "B36F606038C0C0C00000"
    # local header of index/1/segments/0/channels/h.dat: CRC 0xD0854B0E, 9 bytes of Deflate for 4
    "504B0304140000000800000021580E4B85D0090000000400000021000000696E6465782F312F7365676D656E74732F30"
    "2F6368616E6E656C732F682E646174"
    # 3E800000 (0.25), stored
    "010400FBFF3E800000"
    # the central directory: the four records again, at offsets 0, 0xA6, 0x255 and 0x29E
    "504B0102140314000000080000002158F2385C167700000072000000110000000000000000000000A481000000006865"
    "616465722E70726F70657274696573504B0102140314000000080000002158E873CED6740100006F0100001D00000000"
    "00000000000000A481A60000007368617265642D646174612F6865616465722E70726F70657274696573504B01021403"
    "140000000800000021584C9A94C70A00000008000000210000000000000000000000A48155020000696E6465782F302F"
    "7365676D656E74732F302F6368616E6E656C732F682E646174504B01021403140000000800000021580E4B85D0090000"
    "0004000000210000000000000000000000A4819E020000696E6465782F312F7365676D656E74732F302F6368616E6E65"
    "6C732F682E646174"
    # the end record: 4 entries, a directory of 0x128 bytes at 0x2E6
    "504B0506000000000400040028010000E60200000000"
)
SECOND_CURVE = MAP.index(bytes.fromhex("3E800000"))
FILL_BITS = 0x7FF8000000000000


@pytest.fixture
def path(tmp_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "by-hand.morv"
    path.write_bytes(MAP)
    return path


@pytest.mark.parametrize(
    "unit, expected",
    [
        # raw x -> 2x + 0.5
        ("volts", [[[2.5, -3.5], [1.0, None]]]),
        # then 10v + 1: 20x + 6
        ("nm", [[[26.0, -34.0], [11.0, None]]]),
    ],
)
def test_the_reader_gives_the_values_worked_out_by_hand(
    path: pathlib.Path, unit: str, expected: list[list[list[float | None]]]
) -> None:
    data = MorvDataFIle(path)
    assert data.get_channels() == ["h"]
    assert data.get_channel_units("h") == ["nm"]
    assert data.header["quantitative-imaging-map"] == {"position-pattern": {"grid": {"ilength": "1", "jlength": "2"}}}
    assert data.header["lcd-info"]["0"]["conversion-set"]["conversion"]["nm"]["scaling"] == {
        "offset": "1",
        "multiplier": "10",
    }
    values = data.get_channel_data("h", 0, unit)
    assert values.shape == (1, 2, 2)
    for position, curve in enumerate(expected[0]):
        for index, value in enumerate(curve):
            if value is None:
                assert values.view(np.uint64)[0, position, index] == FILL_BITS
            else:
                assert values[0, position, index] == value
    assert data.get_channel_data("h", 1, unit).shape == (1, 2, 0)


def test_the_description_of_the_map(path: pathlib.Path) -> None:
    info = describe(path)
    assert info.size == 1060
    assert info.grid is not None
    assert (info.grid.ilength, info.grid.jlength, info.curves) == (1, 2, 2)
    ((segment,),) = [info.segments]
    assert (segment.number, segment.channels, segment.entries, segment.max_samples) == (0, ("h",), 2, 2)
    assert (segment.recorded, segment.repacked) == (2, ())
    ((channel,),) = [info.channels]
    assert (channel.name, channel.data_type, channel.base_unit, channel.units) == ("h", "float-data", "volts", ("nm",))
    assert channel.has_encoder_scaling


def test_the_dataset_places_the_curves_by_their_names(path: pathlib.Path) -> None:
    pytest.importorskip("xarray", reason="the xarray extra is installed by `make test`")
    from morv_tools import open_dataset

    h = open_dataset(path, units={"h": "nm"})["h"]
    assert h.dims == ("segment", "i", "j", "sample")
    assert h.values[0, 0, :, 0].tolist() == [26.0, 11.0]
    assert h.values[0, 0, 0, 1] == -34.0
    assert math.isnan(h.values[0, 0, 1, 1])


@pytest.mark.parametrize(
    "damage, expected",
    [
        (
            lambda data: data[: SECOND_CURVE + 3] + b"\x01" + data[SECOND_CURVE + 4 :],
            f"Invalid checksum: expected 0x{zlib.crc32(bytes.fromhex('3E800001')):08x}, got 0xd0854b0e",
        ),
        (lambda data: data[:-1], "Missing end of central directory"),
    ],
    ids=["a sample's byte", "the end record cut"],
)
def test_a_damaged_copy_fails_with_its_message(
    path: pathlib.Path, damage: Callable[[bytes], bytes], expected: str
) -> None:
    path.write_bytes(damage(MAP))
    assert os_error_message(lambda: MorvDataFIle(path).get_channel_data("h", 0, "volts")) == expected
