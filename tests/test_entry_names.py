"""Which entries a channel of a segment is read from: the names that end with
"/<segment>/channels/<channel>.dat", byte for byte. get_channel_data finds
them by that suffix and the index by reading names back; both must pick the
same entries as a plain endswith, in archive order, over random names and
names made to sit close to the rule."""

import pathlib
import random

import pytest

from morv_data_reader import MorvDataFIle
from morv_tools._index import MapIndex
from morv_tools._map_header import Channel, map_header
from morv_tools._writer import Entry, pack_samples, write_map_file

# Pieces that names are put together from: the suffix's own parts, segments
# on either side of the rule (leading zeros, a sign, past 255), look-alikes.
FRAGMENTS = [
    "/",
    "0",
    "1",
    "10",
    "255",
    "256",
    "01",
    "-1",
    "channels",
    "/channels/",
    "channel",
    ".dat",
    ".DAT",
    "h",
    "x",
    "é",
    "\\",
    "index/",
    "segments/",
]
CHANNELS = ["h", "x", "0", "channels", "h/0/channels/h", "", "é", ".dat"]
SEGMENTS = [0, 1, 10, 255]


def random_name(rng: random.Random) -> str:
    return "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 9)))


def crafted_names(channel: str, segment: int) -> list[str]:
    suffix = f"/{segment}/channels/{channel}.dat"
    return [
        suffix,
        "index/7/segments" + suffix,
        f"a/{segment}/channels/x{suffix}",  # the suffix read twice
        f"/0{segment}/channels/{channel}.dat",  # a leading zero
        f"/{segment + 1}/channels/{channel}.dat",
        f"{segment}/channels/{channel}.dat",  # no "/" in front
        suffix + "/",
        suffix[:-4] + ".DAT",
        f"/{segment}/channels/{channel}x.dat",
        f"/{segment}/channels//{channel}.dat",
    ]


@pytest.mark.parametrize("seed", range(40))
def test_the_reader_and_the_index_take_the_names_that_end_with_the_suffix(tmp_path: pathlib.Path, seed: int) -> None:
    rng = random.Random(seed)
    channel, segment = rng.choice(CHANNELS), rng.choice(SEGMENTS)
    names = [random_name(rng) for _ in range(30)] + crafted_names(channel, segment)
    rng.shuffle(names)
    suffix = f"/{segment}/channels/{channel}.dat".encode()
    expected = [k for k, name in enumerate(names) if name.encode().endswith(suffix)]
    # Each entry's one sample is its place in the archive.
    entries = [Entry(name, pack_samples([float(k)])) for k, name in enumerate(names)]
    path = write_map_file(tmp_path / "map.morv", map_header([Channel(channel)], (1, len(expected))), entries)

    curves = MorvDataFIle(path).get_channel_data(channel, segment, "volts")
    assert curves.reshape(-1).tolist() == [float(k) for k in expected]
    index = MapIndex(path)
    counts = {(s, c): count for s, c, count, *_ in index.groups()}
    found = [index.entry_name(segment, channel, k) for k in range(counts.get((segment, channel), 0))]
    assert found == [names[k] for k in expected]


# Names of one archive that differ only in the digits of their position, in
# several layouts; {k} is the position, {s} the segment, {c} the channel.
LAYOUTS = [
    "index/{k}/segments/{s}/channels/{c}.dat",
    "{k}/{s}/channels/{c}.dat",
    "1/{k}/x/{s}/channels/{c}.dat",  # two all-digit components: the last decides
    "scan7/{k}/channels-{k}/{s}/channels/{c}.dat",  # the position's digits twice
]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_names_that_differ_in_their_position_alone_place_each_curve_by_it(tmp_path: pathlib.Path, layout: str) -> None:
    # Positions of one and two digits, in an order unlike the archive's, so
    # that each curve's place comes from its own name.
    rng = random.Random(layout)
    positions = list(range(12))
    rng.shuffle(positions)
    entries = [
        Entry(layout.format(k=k, s=s, c=c), pack_samples([float(k)]))
        for k in positions
        for s in (0, 1)
        for c in ("h", "x")
    ]
    path = write_map_file(tmp_path / "map.morv", map_header([Channel("h"), Channel("x")], (3, 4)), entries)
    groups = {(segment, channel): placement for segment, channel, _, _, placement in MapIndex(path).groups()}
    assert groups == {(s, c): positions for s in (0, 1) for c in ("h", "x")}


def test_a_name_like_another_but_for_its_digits_is_still_read_in_full(tmp_path: pathlib.Path) -> None:
    # After "a/1234/channels/q/0/channels/h.dat", whose first "/channels/"
    # has no segment in front (four digits), come names where it has one.
    names = [
        "a/1234/channels/q/0/channels/h.dat",
        "a/12/channels/q/0/channels/h.dat",
        "a/7/channels/q/0/channels/h.dat",
    ]
    entries = [Entry(name, pack_samples([1.0])) for name in names]
    header = map_header([Channel("h"), Channel("q/0/channels/h")], (1, 3))
    path = write_map_file(tmp_path / "map.morv", header, entries)
    found = {(segment, channel): count for segment, channel, count, *_ in MapIndex(path).groups()}
    assert found == {(0, "h"): 3, (12, "q/0/channels/h"): 1, (7, "q/0/channels/h"): 1}
