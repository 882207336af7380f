"""Checks a repaired wheel before it is installed anywhere, and prints its
platform tag and size:

- its platform tag is a manylinux tag no newer than the target glibc;
- it ships every licence file that pyproject.toml names (license-files);
- every extension module in it exports nothing but its own init function
  (PyInit_<name>) and needs no shared library beyond the C library's own, the
  unwinder (libgcc_s) and whatever auditwheel grafted into the wheel: no
  libstdc++, zlib or libdeflate of the build machine;
- it stays well under the size a user expects of such a package.

    python scripts/check_wheel_contents.py WHEEL manylinux_2_17_x86_64

Run from the repository's root; needs pyelftools (installed with auditwheel).
"""

from __future__ import annotations

import argparse
import io
import os
import re
import sys
import tomllib
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection

LARGEST_WHEEL = 2 * 1000 * 1000

# Libraries every glibc system has, from the C library and the compiler.
SYSTEM_LIBRARIES = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "librt.so.1",
    "libpthread.so.0",
    "libgcc_s.so.1",
    "ld-linux-x86-64.so.2",
}

MANYLINUX_TAG = re.compile(r"manylinux_(\d+)_(\d+)_x86_64")


def glibc_of(tag: str) -> tuple[int, int] | None:
    match = MANYLINUX_TAG.fullmatch(tag)
    return (int(match[1]), int(match[2])) if match else None


def platform_tags(wheel_name: str) -> list[str]:
    # name-version-python-abi-platform.whl; the platform part may list several tags.
    return wheel_name.removesuffix(".whl").split("-")[-1].split(".")


def license_files() -> list[str]:
    with open("pyproject.toml", "rb") as project:
        return list(tomllib.load(project)["project"]["license-files"])


def extension_problems(name: str, image: bytes, grafted: set[str]) -> list[str]:
    elf = ELFFile(io.BytesIO(image))
    problems = []
    init = "PyInit_" + name.rsplit("/", 1)[-1].split(".", 1)[0]
    dynsym = elf.get_section_by_name(".dynsym")
    assert isinstance(dynsym, SymbolTableSection), f"{name} has no dynamic symbol table"
    exported = {
        symbol.name
        for symbol in dynsym.iter_symbols()
        if symbol.name
        and symbol["st_shndx"] != "SHN_UNDEF"
        and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
    }
    if exported != {init}:
        problems.append(f"{name} exports {sorted(exported)}, not just {init}")
    dynamic = elf.get_section_by_name(".dynamic")
    assert isinstance(dynamic, DynamicSection), f"{name} is not dynamically linked"
    # pyelftools sets the attribute `needed` on DT_NEEDED tags only.
    needed = {str(getattr(tag, "needed")) for tag in dynamic.iter_tags("DT_NEEDED")}
    foreign = needed - SYSTEM_LIBRARIES - grafted
    if foreign:
        problems.append(f"{name} needs {sorted(foreign)}")
    return problems


def main(wheel: str, target: str) -> int:
    target_glibc = glibc_of(target)
    assert target_glibc, f"not a manylinux target: {target}"
    wheel_name = wheel.rsplit("/", 1)[-1]
    tags = platform_tags(wheel_name)
    problems = []
    glibcs = [glibc for glibc in map(glibc_of, tags) if glibc]
    if not glibcs:
        problems.append(f"{wheel_name} has no manylinux tag: {tags}")
    elif min(glibcs) > target_glibc:
        problems.append(f"{wheel_name} needs glibc {'.'.join(map(str, min(glibcs)))}, newer than {target}")

    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        shipped = {name.split("/licenses/", 1)[1] for name in names if re.match(r"[^/]+\.dist-info/licenses/", name)}
        for licence in license_files():
            if licence not in shipped:
                problems.append(f"{wheel_name} does not ship {licence}")
        grafted = {name.rsplit("/", 1)[-1] for name in names if re.search(r"\.libs/[^/]+\.so[.\d]*$", name)}
        extensions = [name for name in names if name.endswith(".so") and ".libs/" not in name]
        if not extensions:
            problems.append(f"{wheel_name} holds no extension module")
        for name in extensions:
            problems += extension_problems(name, archive.read(name), grafted)

    size = os.path.getsize(wheel)
    if size > LARGEST_WHEEL:
        problems.append(f"{wheel_name} is {size:,} bytes, more than {LARGEST_WHEEL:,}")

    print(f"repaired wheel: {wheel_name}")
    print(f"  platform tag: {'.'.join(tags)} (target: {target} or older)")
    print(f"  size:         {size:,} bytes ({size / 1024:.0f} KiB)")
    print(f"  extensions:   {', '.join(sorted(extensions))}")
    sys.stdout.flush()
    for problem in problems:
        print(f"error: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Check a repaired wheel and print its tag and size.")
    parser.add_argument("wheel")
    parser.add_argument("target", help="the newest acceptable platform tag, e.g. manylinux_2_17_x86_64")
    args = parser.parse_args()
    sys.exit(main(args.wheel, args.target))
