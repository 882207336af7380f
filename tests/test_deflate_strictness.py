"""Hand-made Deflate streams that the format forbids, that end early or that
go on past the recorded size, read as a data entry (the whole-entry way first)
and as a header entry (inflated in chunks). Each entry records the size and
CRC-32 of what a decoder that checks nothing would make of it, so that only the
decoder's strictness decides, unless the case records others. The suite runs
against builds with and without libdeflate: every build must give the same
samples or the same message, the one zlib's raw inflate leads to."""

import functools
import pathlib
import zlib
from collections.abc import Callable, Sequence
from typing import NamedTuple

import numpy as np
import pytest

from checks import needs_linux, os_error_message, peak_growth
from deflate_streams import (
    Block,
    BlockType3,
    Dynamic,
    Fixed,
    Match,
    RawCodeword,
    RawMatch,
    Stored,
    Truncated,
    deflate,
    lenient_output,
)
from morv_data_reader import MorvDataFIle
from morv_tools._map_header import Channel, map_header
from morv_tools._writer import (
    SHARED_HEADER_NAME,
    Entry,
    channel_entry_name,
    header_entries,
    write_archive,
    write_map_file,
)

HEADER = map_header([Channel("height", type="integer-data")])
CORRUPT = "corrupt deflate stream"

LETTERS = b"abcdefghijklmnopqrstuvwxyz"
# Letters that repeat every 8,192 bytes, so that a copy from 32,769 bytes back
# gives what one from 24,577 back gives: whichever base a lenient decoder takes
# for distance symbol 30, it makes the same bytes.
PERIODIC = bytes(LETTERS[(i * 7 + i // 26) % 26] for i in range(8192)) * 4 + b"a"
SHORT = PERIODIC[:400]


def stored(data: bytes, final: bool = False) -> list[Stored]:
    """`data` in stored blocks (at most 65,535 bytes each)."""
    pieces = [data[i : i + 65535] for i in range(0, len(data), 65535)]
    return [Stored(piece, final=final and i == len(pieces) - 1) for i, piece in enumerate(pieces)]


# Output beyond the recorded size is counted in pieces of this many bytes.
EXCESS_PIECE = 256 * 1024
NINE = b"ABCDEFGHI"
# Nine letters, then four copied from nine back: 13 bytes.
THIRTEEN = [Fixed([NINE, Match(4, 9)], final=True)]


@functools.cache
def deflate_bomb() -> bytes:
    """The nine letters, then 256 MiB of zeros: a valid stream of 255 KiB."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    return compressor.compress(NINE) + b"".join(compressor.compress(zeros) for _ in range(256)) + compressor.flush()


class Recorded(NamedTuple):
    """What the archive records for an entry in place of the size and CRC-32 of
    what its blocks spell: the size of `content`, the CRC-32 of `crc_of`."""

    content: bytes
    crc_of: bytes


def recorded(content: bytes, crc_of: bytes | None = None) -> Recorded:
    return Recorded(content, content if crc_of is None else crc_of)


# The blocks of the stream, or a function that makes the stream.
Blocks = Sequence[Block] | Callable[[], bytes]


class Case(NamedTuple):
    blocks: Blocks
    # The reader's message; None where it reads the stream.
    expected: str | None
    recorded: Recorded | None = None


def truncated_fixed() -> list[Block]:
    blocks = [Fixed([SHORT, Match(40, 100), SHORT[:20]], final=True)]
    return [*blocks, Truncated(len(deflate(blocks)) - 30)]


CASES: dict[str, Case] = {
    "well-formed-every-block-type": Case(
        [
            *stored(SHORT[:100]),
            Fixed([SHORT[100:200], Match(10, 50), Match(258, 7)]),
            Dynamic([SHORT[200:300], Match(30, 200), Match(3, 1), Match(100, 4)]),
            Stored(b"wxyz"),
            Fixed([b"ab", Match(6, 2)], final=True),
        ],
        None,
    ),
    "bytes-after-the-final-block": Case([Fixed([SHORT[:64]], final=True), Stored(b"more", final=True)], None),
    "distance-symbol-30": Case([*stored(PERIODIC[:24580]), Fixed([RawMatch(258, 0, 30, 0, 13)], final=True)], CORRUPT),
    "distance-symbol-31": Case([*stored(PERIODIC[:24600]), Fixed([RawMatch(258, 0, 31, 5, 13)], final=True)], CORRUPT),
    # Distance symbol 30 with 14 zero extra bits: 32,769 to a decoder with
    # wider distances, 24,577 and then one spare zero bit to one that takes
    # symbol 29's. Either way the last sample holds bytes copied from 32,769
    # back; the end-of-block code is seven zero bits, so both end the stream.
    "distance-32769": Case([*stored(PERIODIC[:32769]), Fixed([RawMatch(257, 0, 30, 0, 14)], final=True)], CORRUPT),
    "literal-length-symbol-286": Case([Fixed([SHORT[:40], RawMatch(286, 0, 3, 0, 0)], final=True)], CORRUPT),
    "literal-length-symbol-287": Case([Fixed([SHORT[:40], RawMatch(287, 0, 3, 0, 0)], final=True)], CORRUPT),
    "287-literal-length-codes": Case([Dynamic([SHORT[:64], Match(8, 4)], final=True, litlen_count=287)], CORRUPT),
    "288-literal-length-codes": Case([Dynamic([SHORT[:64], Match(8, 4)], final=True, litlen_count=288)], CORRUPT),
    "31-distance-codes": Case([Dynamic([SHORT[:64], Match(8, 4)], final=True, distance_count=31)], CORRUPT),
    "32-distance-codes": Case([Dynamic([SHORT[:64], Match(8, 4)], final=True, distance_count=32)], CORRUPT),
    # A code of one codeword leaves the other one-bit codeword unused; a code
    # of none leaves both.
    "unused-literal-length-codeword": Case(
        [Stored(SHORT[:64]), Dynamic([RawCodeword(1, 1)], final=True, litlen_lengths={256: 1})],
        CORRUPT,
    ),
    "unused-distance-codeword": Case(
        [Stored(SHORT[:64]), Dynamic([RawMatch(260, 0, 0, 0, 0, (1, 1))], final=True, distance_lengths={0: 1})],
        CORRUPT,
    ),
    "match-without-distance-codes": Case(
        [Stored(SHORT[:64]), Dynamic([RawMatch(260, 0, 0, 0, 0, (0, 1))], final=True, distance_lengths={})],
        CORRUPT,
    ),
    "one-distance-codeword-used": Case(
        [Stored(SHORT[:64]), Dynamic([Match(6, 1)], final=True, distance_lengths={0: 1})],
        None,
    ),
    "stored-lengths-disagree": Case([Stored(SHORT[:64], final=True, nlen=~64 & 0xFFFF ^ 1)], CORRUPT),
    "block-type-3": Case([Stored(SHORT[:64]), BlockType3()], CORRUPT),
    "ends-inside-a-block": Case(truncated_fixed(), "Invalid size: expected 460, got 393"),
    # Everything but the end of the stored block's data: the output has its
    # recorded size and CRC, and inflating in chunks stops where input ends.
    "ends-inside-a-stored-block": Case([Stored(SHORT[:64], final=True, written=SHORT[:60])], None),
    # A stream that goes on past the recorded size is judged on what it makes
    # up to the first piece beyond that size, all of it inflated.
    "goes-on-past-the-recorded-size": Case(THIRTEEN, "Invalid size: expected 9, got 13", recorded(NINE)),
    "goes-on-3-bytes-past": Case(THIRTEEN, "Invalid size: expected 12, got 13", recorded(b"ABCDEFGHIABC")),
    "goes-on-into-a-bad-match": Case([Fixed([NINE, Match(4, 10)], final=True)], CORRUPT, recorded(NINE)),
    "bad-match-after-nothing-recorded": Case([Fixed([Match(3, 9)], final=True)], CORRUPT, recorded(b"")),
    # The first check sees exactly the recorded bytes, whatever comes after.
    "checksum-of-more-than-recorded": Case(
        THIRTEEN,
        f"Invalid checksum: expected 0x{zlib.crc32(NINE):08x}, got 0x{zlib.crc32(b'ABCDEFGHIABCD'):08x}",
        recorded(NINE, crc_of=b"ABCDEFGHIABCD"),
    ),
    # Counting stops at the first piece past the recorded size.
    "deflate-bomb": Case(deflate_bomb, f"Invalid size: expected 9, got {9 + EXCESS_PIECE}", recorded(NINE)),
}


def entry_parts(case: Case) -> tuple[bytes, Entry]:
    """The case's stream, and an entry holding it that records the case's size
    and CRC-32 (its name is the caller's)."""
    stream = case.blocks() if callable(case.blocks) else deflate(case.blocks)
    if case.recorded is None:
        assert not callable(case.blocks)  # a stream made by a function records what it makes
        return stream, Entry("", lenient_output(case.blocks), compressed_override=stream)
    content, crc_of = case.recorded
    return stream, Entry("", content, compressed_override=stream, crc=zlib.crc32(crc_of))


def read_as_data_entry(tmp_path: pathlib.Path, entry: Entry) -> np.ndarray:
    entry.name = channel_entry_name(0, 0, "height")
    path = write_map_file(tmp_path / "data.morv", HEADER, [entry])
    return MorvDataFIle(path).get_channel_data("height", 0, "volts")


def header_entry_file(tmp_path: pathlib.Path, entry: Entry) -> pathlib.Path:
    """A file whose shared header entry is `entry`. Its content has no line
    feed, so it is the header text's last piece, which the parser drops."""
    assert b"\n" not in entry.data
    entries = header_entries(HEADER)
    entry.name = SHARED_HEADER_NAME
    entries[1] = entry
    return write_archive(tmp_path / "header.morv", entries)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_stream_read_as_data_entry(tmp_path: pathlib.Path, case: Case) -> None:
    _, entry = entry_parts(case)
    if case.expected is not None:
        assert os_error_message(read_as_data_entry, tmp_path, entry) == case.expected
        return
    content = entry.data
    array = read_as_data_entry(tmp_path, entry)
    samples = np.frombuffer(content[: len(content) // 4 * 4], ">i4").astype(np.float64)
    assert np.array_equal(array, samples.reshape(1, 1, -1))


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_stream_read_as_header_entry(tmp_path: pathlib.Path, case: Case) -> None:
    _, entry = entry_parts(case)
    path = header_entry_file(tmp_path, entry)
    if case.expected is not None:
        assert os_error_message(MorvDataFIle, path) == case.expected
        return
    assert MorvDataFIle(path).get_channels() == ["height"]


@needs_linux
@pytest.mark.parametrize("as_header", [False, True], ids=["data-entry", "header-entry"])
def test_deflate_bomb_costs_one_piece_of_memory(tmp_path: pathlib.Path, as_header: bool) -> None:
    """Nothing past the recorded size is kept, however much the stream makes."""
    _, entry = entry_parts(CASES["deflate-bomb"])
    if as_header:
        message, growth_kib = peak_growth(header_entry_file(tmp_path, entry))
    else:
        entry.name = channel_entry_name(0, 0, "height")
        message, growth_kib = peak_growth(write_map_file(tmp_path / "data.morv", HEADER, [entry]), "height")
    assert message == CASES["deflate-bomb"].expected
    assert growth_kib < 4 * 1024


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_zlib_agrees(case: Case) -> None:
    """The table's verdicts are zlib's: it refuses each refused stream (or
    runs out of input, or makes more or other bytes than recorded), and makes
    the content of each accepted one."""
    stream, entry = entry_parts(case)
    content, recorded_crc = entry.data, entry.recorded_crc()
    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    try:
        # As far as the reader inflates: one piece past the recorded size.
        produced = inflater.decompress(stream, len(content) + EXCESS_PIECE)
    except zlib.error:
        assert case.expected == CORRUPT
        return
    assert case.expected != CORRUPT
    first_crc = zlib.crc32(produced[: len(content)])
    if case.expected is None:
        assert produced == content
    elif len(produced) >= len(content) and first_crc != recorded_crc:
        assert case.expected == f"Invalid checksum: expected 0x{first_crc:08x}, got 0x{recorded_crc:08x}"
    else:
        assert len(produced) != len(content)
        assert case.expected == f"Invalid size: expected {len(content)}, got {len(produced)}"
