"""Header text parsing, tree lookups and the number parsers, seen through the
module: the `header` attribute, the grid counts (the shape of an empty
channel read) and conversion offsets (the values of a channel read)."""

import math
import pathlib
import struct
from collections.abc import Callable
from typing import Any

import pytest

from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, Conversion, grid_lines, lines, map_header
from morv_tools._writer import curve_entries, write_map_file

OpenHeader = Callable[[str], MorvDataFIle]


@pytest.fixture
def open_header(tmp_path: pathlib.Path) -> OpenHeader:
    """Opens a file whose whole header text is the given one."""

    def open_with(text: str) -> MorvDataFIle:
        return MorvDataFIle(write_map_file(tmp_path / "header.morv", text))

    return open_with


# ---- parsing -----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", {}),
        ("a=1", {}),  # the piece after the last line feed is never a line
        ("a=1\nb=2", {"a": "1"}),
        ("#comment\na.b=1\na.c=x=y\nd=\na.b=9\n", {"a": {"b": "1", "c": "x=y"}, "d": ""}),
        ("a=1\na=2\n", {"a": "1"}),
        ("k = v\n", {"k ": " v"}),
        ("k=v\r\n", {"k": "v\r"}),
        ("=5\n", {"": "5"}),
        (".x=5\nx.=6\n", {"": {"x": "5"}, "x": {"": "6"}}),
        ("a..b=1\n", {"a": {"": {"b": "1"}}}),
        ("a=1\na.b=2\n", {"a": "1"}),  # the earlier line replaces the map built by the later
        ("a\\=1\nb:2=3\n", {"a\\": "1", "b:2": "3"}),
        ("#no equals here\n#\n", {}),
    ],
)
def test_parsed_tree(open_header: OpenHeader, text: str, expected: dict[str, Any]) -> None:
    assert open_header(text).header == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("abc\n", "invalid header line abc (missing '=')"),
        ("\r\n", "invalid header line \r (missing '=')"),
        ("a=1\n\n\n", "invalid header line  (missing '=')"),
        ("\ufeff#comment\n", "invalid header line \ufeff#comment (missing '=')"),
        (" #comment\n", "invalid header line  #comment (missing '=')"),
        ("!comment\n", "invalid header line !comment (missing '=')"),
        ("first\na=1\nlast\n", "invalid header line last (missing '=')"),
        ("a.b=2\na=1\n", "Expected vrariant map got (Value)"),
    ],
)
def test_malformed_header(open_header: OpenHeader, text: str, message: str) -> None:
    with pytest.raises(OSError) as caught:
        open_header(text)
    assert caught.type is OSError
    assert caught.value.args == (message,)


def test_very_deep_key_is_built_replaced_and_freed(open_header: OpenHeader) -> None:
    deep_key = ".".join(["k"] * 1_000_000)
    data_file = open_header(f"{deep_key}=1\n")
    del data_file
    # The earlier line replaces the whole million-level subtree.
    assert open_header(f"k=flat\n{deep_key}=1\n").header == {"k": "flat"}


def test_many_siblings(open_header: OpenHeader) -> None:
    text = "".join(f"m.k{index}={index}\n" for index in range(100_000))
    tree = open_header(text).header
    assert len(tree["m"]) == 100_000
    assert tree["m"]["k99999"] == "99999"


# ---- lookups and unsigned integers: the grid counts ----------------------------

CHANNEL = Channel("height", type="int", base="volts")


def grid_shape(tmp_path: pathlib.Path, grid_text: str) -> tuple[int, ...]:
    """The shape of a read that finds no data entries: (ilength, jlength, 0)."""
    path = write_map_file(tmp_path / "grid.morv", map_header([CHANNEL], grid=None, last=grid_text))
    return MorvDataFIle(path).get_channel_data("height", 0, "volts").shape


@pytest.mark.parametrize(
    "ilength, expected",
    [("12", 12), ("+12", 12), ("012", 12), ("007", 7), ("0", 0)],
)
def test_grid_count_parses(tmp_path: pathlib.Path, ilength: str, expected: int) -> None:
    assert grid_shape(tmp_path, grid_lines(ilength, 3)) == (expected, 3, 0)


@pytest.mark.parametrize(
    "ilength, message",
    [
        ("", "cannot parse integer from empty string"),
        ("+", "invalid digit found in string"),
        ("-", "invalid digit found in string"),
        ("-0", "invalid digit found in string"),
        ("++1", "invalid digit found in string"),
        (" 12", "invalid digit found in string"),
        ("12 ", "invalid digit found in string"),
        ("12\r", "invalid digit found in string"),
        ("1_0", "invalid digit found in string"),
        ("0x10", "invalid digit found in string"),
        ("1.0", "invalid digit found in string"),
        ("18446744073709551616", "number too large to fit in target type"),
        ("99999999999999999999x", "number too large to fit in target type"),
        ("1x99999999999999999999", "invalid digit found in string"),
    ],
)
def test_grid_count_refused(tmp_path: pathlib.Path, ilength: str, message: str) -> None:
    # jlength is missing too: the bad ilength is what gets reported.
    with pytest.raises(OSError) as caught:
        grid_shape(tmp_path, grid_lines(ilength, None))
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "grid_text, message",
    [
        (grid_lines(2, None), "Expected header to have key jlength but it did not."),
        (grid_lines(2, "+"), "invalid digit found in string"),
        (
            lines("quantitative-imaging-map.position-pattern.Grid.ilength=1"),
            "Expected header to have key grid but it did not.",
        ),
        (
            lines("quantitative-imaging-map.position-pattern=flat"),
            "Expected vrariant map got (Value)",
        ),
        (
            lines(
                "quantitative-imaging-map.position-pattern.grid.ilength.x=1",
                "quantitative-imaging-map.position-pattern.grid.jlength=1",
            ),
            "Expected vrariant Value got (Map)",
        ),
        ("", "Expected header to have key quantitative-imaging-map but it did not."),
    ],
)
def test_grid_lookup_failures(tmp_path: pathlib.Path, grid_text: str, message: str) -> None:
    with pytest.raises(OSError) as caught:
        grid_shape(tmp_path, grid_text)
    assert caught.value.args == (message,)


def test_largest_unsigned_count_is_not_a_parse_error(tmp_path: pathlib.Path) -> None:
    # 2^64 - 1 parses; 2^64 does not (above). With jlength bad, reaching the
    # jlength error proves that ilength was accepted.
    with pytest.raises(OSError) as caught:
        grid_shape(tmp_path, grid_lines("18446744073709551615", "x"))
    assert caught.value.args == ("invalid digit found in string",)
    with pytest.raises(OSError) as caught:
        grid_shape(tmp_path, grid_lines("18446744073709551616", "x"))
    assert caught.value.args == ("number too large to fit in target type",)


# ---- floats: a conversion offset ----------------------------------------------


def converted_zero(tmp_path: pathlib.Path, offset_text: str) -> float:
    """Reads raw integer 0 through a conversion whose multiplier is -1, so the
    result is -0.0 + offset: exactly the parsed offset, its sign included."""
    channel = Channel(
        "height",
        type="int",
        encoder=None,
        conversions={"unit": Conversion("volts", offset=offset_text, multiplier="-1")},
    )
    path = write_map_file(
        tmp_path / "float.morv",
        map_header([channel], grid=(1, 1)),
        curve_entries("height", 0, [[0]], kind="int"),
    )
    return float(MorvDataFIle(path).get_channel_data("height", 0, "unit")[0, 0, 0])


def bits(value: float) -> bytes:
    return struct.pack("<d", value)


LONG_HALFWAY = "9007199254740993." + "0" * 100_000 + "1"  # just above a tie: rounds up
# Exact ties that need every one of their ~750 (or 309) significant digits:
# 2^-1075 lies halfway between 0 and the smallest subnormal, and
# 2^1024 - 2^970 halfway between the largest double and the overflow.
SUBNORMAL_TIE = f"{5**1075}e-1075"
SUBNORMAL_TIE_ABOVE = f"{5**1075}1e-1076"
THREE_HALF_SUBNORMALS = f"{3 * 5**1075}e-1075"
OVERFLOW_TIE = str(2**1024 - 2**970)
BELOW_OVERFLOW_TIE = str(2**1024 - 2**970 - 1)


def exactly(mantissa: int, power: int) -> str:
    """mantissa x 2^power written out in decimal, every digit of it."""
    return f"{mantissa * 5**-power}e{power}" if power < 0 else str(mantissa << power)


def then(text: str, tail: str) -> str:
    """The decimal `text` (digits and exponent) with more digits after its own."""
    digits, exponent = text.split("e")
    return f"{digits}{tail}e{int(exponent) - len(tail)}"


LARGEST = 1.7976931348623157e308
SMALLEST_NORMAL = 2.2250738585072014e-308
LARGEST_SUBNORMAL = math.nextafter(SMALLEST_NORMAL, 0.0)
# The digits kept of a longer decimal (any nonzero rest marks them); the
# subnormal tie has 752 significant digits.
KEPT_DIGITS = 800
TIE_DIGITS = len(str(5**1075))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1e3", 1000.0),
        ("+2.5", 2.5),
        (".5", 0.5),
        ("5.", 5.0),
        ("-0", -0.0),
        ("0", 0.0),
        ("1E-2", 0.01),
        ("2.5e+1", 25.0),
        ("0.1", 0.1),
        ("inf", math.inf),
        ("INF", math.inf),
        ("infinity", math.inf),
        ("-InFiNiTy", -math.inf),
        ("1e400", math.inf),
        ("-1e400", -math.inf),
        ("1e-400", 0.0),
        ("-1e-400", -0.0),
        ("1e99999999999999999999", math.inf),
        ("1e-99999999999999999999", 0.0),
        ("0e99999999999999999999", 0.0),
        ("1.7976931348623157e308", 1.7976931348623157e308),
        ("1.7976931348623159e308", math.inf),
        ("4.9406564584124654e-324", 5e-324),
        ("2.4703282292062327e-324", 0.0),
        ("9007199254740993", 9007199254740992.0),  # ties go to the even mantissa
        ("9007199254740995", 9007199254740996.0),
        (LONG_HALFWAY, 9007199254740994.0),
        (SUBNORMAL_TIE, 0.0),
        ("-" + SUBNORMAL_TIE, -0.0),
        (SUBNORMAL_TIE_ABOVE, 5e-324),
        (THREE_HALF_SUBNORMALS, 1e-323),
        (OVERFLOW_TIE, math.inf),
        (BELOW_OVERFLOW_TIE, 1.7976931348623157e308),
        (exactly(1, -1074), 5e-324),
        (exactly(5, -1075), 1e-323),  # 2.5 subnormals: down to the even 2
        (exactly(2**52 - 1, -1074), LARGEST_SUBNORMAL),
        (exactly(2**52, -1074), SMALLEST_NORMAL),
        (exactly(2**53 - 1, -1075), SMALLEST_NORMAL),  # the tie between them goes up, to even
        (then(exactly(2**53 - 1, -1075), "0" * 500 + "1"), SMALLEST_NORMAL),
        (str((2**53 - 1) * 5**1075 - 1) + "e-1075", LARGEST_SUBNORMAL),
        (exactly(2**53 + 1, -53), 1.0),  # 1 + half an ulp: down to the even 1
        (then(exactly(2**53 + 1, -53), "1"), math.nextafter(1.0, 2.0)),
        (exactly(2**53 + 3, -53), 1.0 + 2**-51),  # 1 + three halves: up to the even
        (str(2**1024 - 2**971), LARGEST),
        (str(2**1024), math.inf),
        ("-" + str(2**1024), -math.inf),
        (then(BELOW_OVERFLOW_TIE + "e0", "9" * KEPT_DIGITS), LARGEST),
        (then(OVERFLOW_TIE + "e0", "0" * KEPT_DIGITS), math.inf),
        # The subnormal tie, then a nonzero digit: the last one kept, the first
        # one dropped, or far beyond; then nothing but zeros.
        (then(SUBNORMAL_TIE, "0" * (KEPT_DIGITS - TIE_DIGITS - 1) + "1"), 5e-324),
        (then(SUBNORMAL_TIE, "0" * (KEPT_DIGITS - TIE_DIGITS) + "1"), 5e-324),
        (then(SUBNORMAL_TIE, "0" * 5000 + "3"), 5e-324),
        (then(SUBNORMAL_TIE, "0" * 5000), 0.0),
        ("0" * 100_000 + "2.5", 2.5),
        ("0." + "0" * 100_000 + "15e100001", 1.5),
    ],
    ids=lambda value: value[:40] if isinstance(value, str) else None,
)
def test_float_parses(tmp_path: pathlib.Path, text: str, expected: float) -> None:
    assert bits(converted_zero(tmp_path, text)) == bits(expected)


@pytest.mark.parametrize("text", ["nan", "NaN", "-nan"])
def test_float_nan(tmp_path: pathlib.Path, text: str) -> None:
    assert math.isnan(converted_zero(tmp_path, text))


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "cannot parse float from empty string"),
        ("-", "invalid float literal"),
        ("+", "invalid float literal"),
        ("1,5", "invalid float literal"),
        (" 1", "invalid float literal"),
        ("1.5 ", "invalid float literal"),
        ("1.5\r", "invalid float literal"),
        ("e5", "invalid float literal"),
        ("1e", "invalid float literal"),
        ("1e+", "invalid float literal"),
        (".", "invalid float literal"),
        ("1.2.3", "invalid float literal"),
        ("0x1p3", "invalid float literal"),
        ("1_000", "invalid float literal"),
        ("+-1", "invalid float literal"),
        ("infinit", "invalid float literal"),
        ("nan(1)", "invalid float literal"),
    ],
)
def test_float_refused(tmp_path: pathlib.Path, text: str, message: str) -> None:
    with pytest.raises(OSError) as caught:
        converted_zero(tmp_path, text)
    assert caught.value.args == (message,)
