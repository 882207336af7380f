"""Raw Deflate streams (RFC 1951) written bit by bit, for tests that need
streams no compressor makes: symbols the format leaves undefined, more codes
declared than it allows, block types that do not exist, codes with a codeword
left unused.

A stream is a list of blocks; each block says what it holds and how it is
coded, and ``deflate`` writes them:

    stream = deflate([Stored(b"abc"), Fixed([b"de", Match(3, 5)], final=True)])

``lenient_output`` gives what a decoder that checks nothing makes of the same
blocks: the bytes that the literals and matches spell, each undefined distance
symbol read with the base that the preceding symbol's range ends at (24,577 for
30 and 31, with 13 extra bits), each undefined length symbol as 258.
"""

from __future__ import annotations

import heapq
from collections.abc import Sequence
from dataclasses import dataclass

END_OF_BLOCK = 256
# (first length, extra bits) of the length symbols 257..285.
LENGTH_BASES = [
    (3, 0),
    (4, 0),
    (5, 0),
    (6, 0),
    (7, 0),
    (8, 0),
    (9, 0),
    (10, 0),
    (11, 1),
    (13, 1),
    (15, 1),
    (17, 1),
    (19, 2),
    (23, 2),
    (27, 2),
    (31, 2),
    (35, 3),
    (43, 3),
    (51, 3),
    (59, 3),
    (67, 4),
    (83, 4),
    (99, 4),
    (115, 4),
    (131, 5),
    (163, 5),
    (195, 5),
    (227, 5),
    (258, 0),
]
# (first distance, extra bits) of the distance symbols 0..29.
DISTANCE_BASES = [
    (1, 0),
    (2, 0),
    (3, 0),
    (4, 0),
    (5, 1),
    (7, 1),
    (9, 2),
    (13, 2),
    (17, 3),
    (25, 3),
    (33, 4),
    (49, 4),
    (65, 5),
    (97, 5),
    (129, 6),
    (193, 6),
    (257, 7),
    (385, 7),
    (513, 8),
    (769, 8),
    (1025, 9),
    (1537, 9),
    (2049, 10),
    (3073, 10),
    (4097, 11),
    (6145, 11),
    (8193, 12),
    (12289, 12),
    (16385, 13),
    (24577, 13),
]
# The order in which a dynamic block lists the code-length code's lengths.
CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class BitWriter:
    """Bits packed from the least significant end of each byte, as Deflate
    packs them; Huffman codewords go most significant bit first."""

    def __init__(self) -> None:
        self.bits: list[int] = []

    def value(self, value: int, count: int) -> None:
        self.bits += [(value >> k) & 1 for k in range(count)]

    def codeword(self, code: int, length: int) -> None:
        self.bits += [(code >> k) & 1 for k in reversed(range(length))]

    def align(self) -> None:
        self.bits += [0] * (-len(self.bits) % 8)

    def data(self) -> bytes:
        padded = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(bit << k for k, bit in enumerate(padded[i : i + 8])) for i in range(0, len(padded), 8))


@dataclass(frozen=True)
class Match:
    """A copy of `length` bytes from `distance` bytes back, coded with the
    symbols the format defines for them."""

    length: int
    distance: int


@dataclass(frozen=True)
class RawMatch:
    """A match spelt symbol by symbol, defined or not: the length symbol and
    its extra bits, the distance symbol and its extra bits (`distance_bits`
    of them, whatever the symbol's own count). `distance_codeword` (code,
    length) replaces the distance symbol's codeword, which a code that leaves
    a codeword unused needs."""

    length_symbol: int
    length_extra: int
    distance_symbol: int
    distance_extra: int
    distance_bits: int
    distance_codeword: tuple[int, int] | None = None


@dataclass(frozen=True)
class RawCodeword:
    """A codeword of the block's literal/length code given by its bits."""

    code: int
    length: int


Item = bytes | Match | RawMatch | RawCodeword


@dataclass
class Stored:
    data: bytes
    final: bool = False
    # The complement field as written; the true one's complement by default.
    nlen: int | None = None
    # Bytes written in place of `data` (a block cut short).
    written: bytes | None = None


@dataclass
class Fixed:
    items: Sequence[Item]
    final: bool = False
    end_of_block: bool = True


@dataclass
class Dynamic:
    """A block with codes of its own, built for the symbols `items` use.
    `litlen_count` and `distance_count` are the numbers of code lengths the
    block declares (at least those its codes need); `litlen_lengths` and
    `distance_lengths` replace the built codes' lengths."""

    items: Sequence[Item]
    final: bool = False
    litlen_count: int | None = None
    distance_count: int | None = None
    litlen_lengths: dict[int, int] | None = None
    distance_lengths: dict[int, int] | None = None


@dataclass
class BlockType3:
    """A block header of the type the format does not define, then `tail`."""

    final: bool = True
    tail: bytes = b"\xff\xff"


@dataclass
class Truncated:
    """Cuts the stream written so far to its first `size` bytes."""

    size: int


Block = Stored | Fixed | Dynamic | BlockType3 | Truncated


def length_symbol(length: int) -> tuple[int, int, int]:
    """(symbol, extra value, extra bit count) of a match length."""
    if length == 258:
        return 285, 0, 0
    for index in reversed(range(len(LENGTH_BASES))):
        base, bits = LENGTH_BASES[index]
        if length >= base:
            return 257 + index, length - base, bits
    raise ValueError(length)


def distance_symbol(distance: int) -> tuple[int, int, int]:
    """(symbol, extra value, extra bit count) of a match distance."""
    for index in reversed(range(len(DISTANCE_BASES))):
        base, bits = DISTANCE_BASES[index]
        if distance >= base:
            return index, distance - base, bits
    raise ValueError(distance)


def canonical_codes(lengths: dict[int, int]) -> dict[int, tuple[int, int]]:
    """Symbol -> (code, length) of the canonical code with these lengths."""
    codes: dict[int, tuple[int, int]] = {}
    code = 0
    for length in range(1, 16):
        for symbol in sorted(s for s, n in lengths.items() if n == length):
            codes[symbol] = (code, length)
            code += 1
        code <<= 1
    return codes


def huffman_lengths(symbols: set[int]) -> dict[int, int]:
    """Lengths of a complete code for `symbols`, all equally likely (two at
    least, so that the code can be complete)."""
    heap = [(1, [symbol]) for symbol in sorted(symbols)]
    lengths = dict.fromkeys(symbols, 0)
    heapq.heapify(heap)
    while len(heap) > 1:
        weight_a, a = heapq.heappop(heap)
        weight_b, b = heapq.heappop(heap)
        for symbol in a + b:
            lengths[symbol] += 1
        heapq.heappush(heap, (weight_a + weight_b, a + b))
    return lengths


FIXED_LITLEN = canonical_codes({s: 8 if s < 144 else 9 if s < 256 else 7 if s < 280 else 8 for s in range(288)})
FIXED_DISTANCE = {s: (s, 5) for s in range(32)}


def item_symbols(items: Sequence[Item]) -> tuple[set[int], set[int]]:
    litlen, distance = {END_OF_BLOCK}, set()
    for item in items:
        if isinstance(item, bytes):
            litlen.update(item)
        elif isinstance(item, Match):
            litlen.add(length_symbol(item.length)[0])
            distance.add(distance_symbol(item.distance)[0])
        elif isinstance(item, RawMatch):
            litlen.add(item.length_symbol)
            distance.add(item.distance_symbol)
    return litlen, distance


def write_items(
    out: BitWriter,
    items: Sequence[Item],
    litlen: dict[int, tuple[int, int]],
    distance: dict[int, tuple[int, int]],
    end_of_block: bool,
) -> None:
    for item in items:
        if isinstance(item, bytes):
            for byte in item:
                out.codeword(*litlen[byte])
        elif isinstance(item, RawCodeword):
            out.codeword(item.code, item.length)
        else:
            if isinstance(item, Match):
                symbol, extra, bits = length_symbol(item.length)
                d_symbol, d_extra, d_bits = distance_symbol(item.distance)
            else:
                symbol, extra = item.length_symbol, item.length_extra
                bits = LENGTH_BASES[symbol - 257][1] if symbol <= 285 else 0
                d_symbol, d_extra, d_bits = item.distance_symbol, item.distance_extra, item.distance_bits
            out.codeword(*litlen[symbol])
            out.value(extra, bits)
            codeword = getattr(item, "distance_codeword", None)
            out.codeword(*(codeword or distance[d_symbol]))
            out.value(d_extra, d_bits)
    if end_of_block:
        out.codeword(*litlen[END_OF_BLOCK])


def write_dynamic(out: BitWriter, block: Dynamic) -> None:
    litlen_used, distance_used = item_symbols(block.items)
    litlen_lengths = huffman_lengths(litlen_used | {0} if len(litlen_used) < 2 else litlen_used)
    distance_lengths = huffman_lengths(distance_used | {0, 1} if len(distance_used) < 2 else distance_used)
    if block.litlen_lengths is not None:
        litlen_lengths = block.litlen_lengths
    if block.distance_lengths is not None:
        distance_lengths = block.distance_lengths
    litlen_count = block.litlen_count or max(257, max(litlen_lengths) + 1)
    distance_count = block.distance_count or max(1, max(distance_lengths, default=0) + 1)
    lengths = [litlen_lengths.get(s, 0) for s in range(litlen_count)]
    lengths += [distance_lengths.get(s, 0) for s in range(distance_count)]
    # Every length spelt out, with a code-length code of sixteen 4-bit codewords.
    code_length_code = canonical_codes(dict.fromkeys(range(16), 4))
    out.value(litlen_count - 257, 5)
    out.value(distance_count - 1, 5)
    out.value(len(CODE_LENGTH_ORDER) - 4, 4)
    for symbol in CODE_LENGTH_ORDER:
        out.value(4 if symbol < 16 else 0, 3)
    for length in lengths:
        out.codeword(*code_length_code[length])
    write_items(out, block.items, canonical_codes(litlen_lengths), canonical_codes(distance_lengths), True)


def deflate(blocks: Sequence[Block]) -> bytes:
    """The stream the blocks spell."""
    out = BitWriter()
    for block in blocks:
        if isinstance(block, Truncated):
            out.bits = out.bits[: block.size * 8]
            continue
        out.value(int(block.final), 1)
        if isinstance(block, Stored):
            out.value(0, 2)
            out.align()
            nlen = (~len(block.data) & 0xFFFF) if block.nlen is None else block.nlen
            out.value(len(block.data), 16)
            out.value(nlen, 16)
            for byte in block.data if block.written is None else block.written:
                out.value(byte, 8)
        elif isinstance(block, Fixed):
            out.value(1, 2)
            write_items(out, block.items, FIXED_LITLEN, FIXED_DISTANCE, block.end_of_block)
        elif isinstance(block, Dynamic):
            out.value(2, 2)
            write_dynamic(out, block)
        else:
            out.value(3, 2)
            out.align()
            for byte in block.tail:
                out.value(byte, 8)
    return out.data()


def lenient_output(blocks: Sequence[Block]) -> bytes:
    """What the blocks spell up to the final block when nothing is checked
    (see the module's text)."""
    output = bytearray()
    for block in blocks:
        if isinstance(block, Stored):
            output += block.data if block.written is None else block.written
        elif isinstance(block, (Fixed, Dynamic)):
            for item in block.items:
                if isinstance(item, bytes):
                    output += item
                elif isinstance(item, (Match, RawMatch)):
                    if isinstance(item, Match):
                        length, distance = item.length, item.distance
                    else:
                        length = (
                            258
                            if item.length_symbol >= 285
                            else (LENGTH_BASES[item.length_symbol - 257][0] + item.length_extra)
                        )
                        base, bits = DISTANCE_BASES[min(item.distance_symbol, 29)]
                        distance = base + (item.distance_extra & ((1 << bits) - 1))
                    for _ in range(length):
                        output.append(output[-distance])
        if getattr(block, "final", False):
            break
    return bytes(output)
