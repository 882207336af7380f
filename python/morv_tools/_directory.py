"""Stand-in for the directory walker extension: the same answer, slowly."""

import re
import zipfile

_SUFFIX = re.compile(rb"/(0|[1-9][0-9]{0,2})/channels/")


def data_entries(path: bytes) -> list[tuple[int, str, int, int]]:
    groups: dict[tuple[int, str], list[int]] = {}
    with zipfile.ZipFile(path.decode()) as archive:
        for info in archive.infolist():
            raw = info.orig_filename.encode("cp437" if not info.flag_bits & 0x800 else "utf-8")
            if not raw.endswith(b".dat"):
                continue
            for match in _SUFFIX.finditer(raw):
                segment = int(match.group(1))
                if segment > 255 or match.end() > len(raw) - 4:
                    continue
                try:
                    channel = raw[match.end() : -4].decode("utf-8")
                except UnicodeDecodeError:
                    continue
                group = groups.setdefault((segment, channel), [0, 0])
                group[0] += 1
                group[1] = max(group[1], info.file_size)
    return [(s, c, n, m) for (s, c), (n, m) in groups.items()]
