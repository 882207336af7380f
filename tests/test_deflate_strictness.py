"""Hand-made Deflate streams that the format forbids or that end early, read
as a data entry (the whole-entry way first) and as a header entry (inflated in
chunks). Each entry records the size and CRC-32 of what a decoder that checks
nothing would make of it, so that only the decoder's strictness decides. The
suite runs against builds with and without libdeflate: every build must give
the same samples or the same message, the one zlib's raw inflate leads to."""

import zlib

import numpy as np
import pytest

from checks import os_error_message
from deflate_streams import (BlockType3, Dynamic, Fixed, Match, RawCodeword, RawMatch, Stored, Truncated,
                             deflate, lenient_output)
from morv_data_reader import MorvDataFIle
from morv_files import Channel, map_header, write_map_file
from morv_writer import SHARED_HEADER_NAME, Entry, channel_entry_name, header_entries, write_archive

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
    pieces = [data[i:i + 65535] for i in range(0, len(data), 65535)]
    return [Stored(piece, final=final and i == len(pieces) - 1) for i, piece in enumerate(pieces)]


def truncated_fixed() -> list:
    blocks = [Fixed([SHORT, Match(40, 100), SHORT[:20]], final=True)]
    return [*blocks, Truncated(len(deflate(blocks)) - 30)]


CASES = {
    "well-formed-every-block-type": (
        [*stored(SHORT[:100]), Fixed([SHORT[100:200], Match(10, 50), Match(258, 7)]),
         Dynamic([SHORT[200:300], Match(30, 200), Match(3, 1), Match(100, 4)]), Stored(b"wxyz"),
         Fixed([b"ab", Match(6, 2)], final=True)],
        None,
    ),
    "bytes-after-the-final-block": ([Fixed([SHORT[:64]], final=True), Stored(b"more", final=True)], None),
    "distance-symbol-30": ([*stored(PERIODIC[:24580]), Fixed([RawMatch(258, 0, 30, 0, 13)], final=True)], CORRUPT),
    "distance-symbol-31": ([*stored(PERIODIC[:24600]), Fixed([RawMatch(258, 0, 31, 5, 13)], final=True)], CORRUPT),
    # Distance symbol 30 with 14 zero extra bits: 32,769 to a decoder with
    # wider distances, 24,577 and then one spare zero bit to one that takes
    # symbol 29's. Either way the last sample holds bytes copied from 32,769
    # back; the end-of-block code is seven zero bits, so both end the stream.
    "distance-32769": ([*stored(PERIODIC[:32769]), Fixed([RawMatch(257, 0, 30, 0, 14)], final=True)], CORRUPT),
    "literal-length-symbol-286": ([Fixed([SHORT[:40], RawMatch(286, 0, 3, 0, 0)], final=True)], CORRUPT),
    "literal-length-symbol-287": ([Fixed([SHORT[:40], RawMatch(287, 0, 3, 0, 0)], final=True)], CORRUPT),
    "287-literal-length-codes": ([Dynamic([SHORT[:64], Match(8, 4)], final=True, litlen_count=287)], CORRUPT),
    "288-literal-length-codes": ([Dynamic([SHORT[:64], Match(8, 4)], final=True, litlen_count=288)], CORRUPT),
    "31-distance-codes": ([Dynamic([SHORT[:64], Match(8, 4)], final=True, distance_count=31)], CORRUPT),
    "32-distance-codes": ([Dynamic([SHORT[:64], Match(8, 4)], final=True, distance_count=32)], CORRUPT),
    # A code of one codeword leaves the other one-bit codeword unused; a code
    # of none leaves both.
    "unused-literal-length-codeword": (
        [Stored(SHORT[:64]), Dynamic([RawCodeword(1, 1)], final=True, litlen_lengths={256: 1})], CORRUPT),
    "unused-distance-codeword": (
        [Stored(SHORT[:64]), Dynamic([RawMatch(260, 0, 0, 0, 0, (1, 1))], final=True, distance_lengths={0: 1})],
        CORRUPT),
    "match-without-distance-codes": (
        [Stored(SHORT[:64]), Dynamic([RawMatch(260, 0, 0, 0, 0, (0, 1))], final=True, distance_lengths={})],
        CORRUPT),
    "one-distance-codeword-used": (
        [Stored(SHORT[:64]), Dynamic([Match(6, 1)], final=True, distance_lengths={0: 1})], None),
    "stored-lengths-disagree": ([Stored(SHORT[:64], final=True, nlen=~64 & 0xFFFF ^ 1)], CORRUPT),
    "block-type-3": ([Stored(SHORT[:64]), BlockType3()], CORRUPT),
    "ends-inside-a-block": (truncated_fixed(), "Invalid size: expected 460, got 393"),
    # Everything but the end of the stored block's data: the output has its
    # recorded size and CRC, and inflating in chunks stops where input ends.
    "ends-inside-a-stored-block": ([Stored(SHORT[:64], final=True, written=SHORT[:60])], None),
}


def entry_parts(blocks) -> tuple[bytes, bytes]:
    return deflate(blocks), lenient_output(blocks)


def read_as_data_entry(tmp_path, stream: bytes, content: bytes):
    entry = Entry(channel_entry_name(0, 0, "height"), content, compressed_override=stream)
    path = write_map_file(tmp_path / "data.morv", HEADER, [entry])
    return MorvDataFIle(path).get_channel_data("height", 0, "volts")


def read_as_header_entry(tmp_path, stream: bytes, content: bytes):
    """The shared header entry holds the stream. Its content has no line feed,
    so it is the header text's last piece, which the parser drops."""
    entries = header_entries(HEADER)
    entries[1] = Entry(SHARED_HEADER_NAME, content, compressed_override=stream)
    return MorvDataFIle(write_archive(tmp_path / "header.morv", entries))


@pytest.mark.parametrize("blocks, expected", CASES.values(), ids=CASES.keys())
def test_stream_read_as_data_entry(tmp_path, blocks, expected):
    stream, content = entry_parts(blocks)
    if expected is not None:
        assert os_error_message(read_as_data_entry, tmp_path, stream, content) == expected
        return
    array = read_as_data_entry(tmp_path, stream, content)
    samples = np.frombuffer(content[: len(content) // 4 * 4], ">i4").astype(np.float64)
    assert np.array_equal(array, samples.reshape(1, 1, -1))


@pytest.mark.parametrize("blocks, expected", CASES.values(), ids=CASES.keys())
def test_stream_read_as_header_entry(tmp_path, blocks, expected):
    stream, content = entry_parts(blocks)
    assert b"\n" not in content
    if expected is not None:
        assert os_error_message(read_as_header_entry, tmp_path, stream, content) == expected
        return
    assert read_as_header_entry(tmp_path, stream, content).get_channels() == ["height"]


@pytest.mark.parametrize("blocks, expected", CASES.values(), ids=CASES.keys())
def test_zlib_agrees(blocks, expected):
    """The table's verdicts are zlib's: it refuses each refused stream (or
    runs out of input), and makes the content of each accepted one."""
    stream, content = entry_parts(blocks)
    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    try:
        produced = inflater.decompress(stream)
    except zlib.error:
        assert expected == CORRUPT
        return
    assert expected != CORRUPT
    if expected is None:
        assert produced == content
    else:
        assert not inflater.eof
        assert expected == f"Invalid size: expected {len(content)}, got {len(produced)}"
