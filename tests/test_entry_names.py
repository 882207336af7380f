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
