#!/usr/bin/python3
"""Writes the structured seed inputs of the fuzz targets that read their input through
FuzzedDataProvider (strings from the front, each ended by a lone backslash; flags and numbers
from the back), built from the captured host trees in tests/fixtures.

Run from the repository root: /usr/bin/python3 fuzz/make_seeds.py
"""
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIX = ROOT / "tests" / "fixtures"
CORPUS = ROOT / "fuzz" / "corpus"

RELEASE_FILES = [
    "lsb-release", "oracle-release", "enterprise-release", "slackware-version",
    "debian_version", "neokylin-release", "redhat-release", "system-release",
    "gentoo-release", "SuSE-release", "arch-release", "alpine-release", "os-release",
]


class Seed:
    """Front bytes and back bytes in the order the target consumes them."""

    def __init__(self):
        self.front = bytearray()
        self.back = []  # consumed from the end of the input, first item first

    def string(self, data: bytes):
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"

    def byte(self, value: int):
        self.back.append(bytes([value]))

    def u32(self, value: int):
        # Read back to front, the last byte being the most significant.
        self.back.append(value.to_bytes(4, "little"))

    def rest(self, data: bytes):
        self.front += data

    def bytes(self) -> bytes:
        tail = b"".join(reversed(self.back))
        return bytes(self.front) + tail


def distro_seed(etc: pathlib.Path, lsb_output: bytes, raspi: bool) -> bytes:
    s = Seed()
    for name in RELEASE_FILES:
        p = etc / name
        s.byte(1 if p.exists() else 0)
        if p.exists():
            s.u32(0xFFFFFFFF)  # readable
            s.string(p.read_bytes())
    s.byte(1 if lsb_output else 0)
    s.byte(1 if raspi else 0)
    s.rest(lsb_output)
    return s.bytes()


def meminfo_seed(meminfo: bytes, zoneinfo: bytes) -> bytes:
    s = Seed()
    s.byte(12)  # page size 4096
    s.byte(1 if zoneinfo else 0)
    s.string(zoneinfo)
    s.rest(meminfo)
    return s.bytes()


def write(target: str, name: str, data: bytes):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def main():
    for etc in sorted(FIX.glob("etc_*")):
        write("distro", etc.name, distro_seed(etc, b"", etc.name == "etc_debian"))
    write("distro", "lsb_program", distro_seed(
        FIX / "etc_empty",
        b"Distributor ID:\tRedHat\nDescription:\tRed Hat 7\nRelease:\t7.9\nCodename:\tMaipo\n",
        False))
    for proc in ("proc_x86", "proc_oldkernel"):
        zone = FIX / proc / "zoneinfo"
        write("proc_meminfo", proc, meminfo_seed(
            (FIX / proc / "meminfo").read_bytes(), zone.read_bytes() if zone.exists() else b""))


if __name__ == "__main__":
    os.umask(0o022)
    main()
