"""Just enough of ELF (64-bit, little-endian: amd64 and arm64) to check the portable agent
without the target's tools: its machine, program headers, dynamic entries, build id and
sections, so that two builds can be compared section by section."""

import struct
from dataclasses import dataclass
from typing import Dict, List

EM_X86_64 = 62
EM_AARCH64 = 183
PT_DYNAMIC = 2
PT_INTERP = 3
DT_NULL = 0
DT_NEEDED = 1
SHT_NOBITS = 8
NT_GNU_BUILD_ID = 3


@dataclass
class Section:
    name: str
    type: int
    offset: int
    size: int
    data: bytes


class Elf:
    def __init__(self, data: bytes):
        if data[:4] != b"\x7fELF":
            raise ValueError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        self.data = data
        (self.type, self.machine, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.segments = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
                         for i in range(phnum)]
        raw = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
               for i in range(shnum)]
        names = raw[shstrndx] if raw else None
        self.sections: Dict[str, Section] = {}
        for name_off, stype, _, _, offset, size, *_ in raw[1:]:
            name = self._string(names[4] + name_off)
            body = b"" if stype == SHT_NOBITS else data[offset:offset + size]
            self.sections[name] = Section(name, stype, offset, size, body)

    @classmethod
    def read(cls, path: str) -> "Elf":
        with open(path, "rb") as f:
            return cls(f.read())

    def _string(self, at: int) -> str:
        return self.data[at:self.data.index(b"\0", at)].decode()

    def segment_types(self) -> List[int]:
        return [seg[0] for seg in self.segments]

    def needed(self) -> List[int]:
        """The DT_NEEDED entries (string offsets): the shared libraries asked for."""
        out = []
        for p_type, _, offset, _, _, filesz, _, _ in self.segments:
            if p_type != PT_DYNAMIC:
                continue
            for at in range(offset, offset + filesz, 16):
                tag, value = struct.unpack_from("<qQ", self.data, at)
                if tag == DT_NULL:
                    break
                if tag == DT_NEEDED:
                    out.append(value)
        return out

    def build_id(self) -> str:
        note = self.sections[".note.gnu.build-id"].data
        namesz, descsz, ntype = struct.unpack_from("<III", note, 0)
        if ntype != NT_GNU_BUILD_ID:
            raise ValueError("no GNU build id note")
        start = 12 + ((namesz + 3) & ~3)
        return note[start:start + descsz].hex()

    def debuglink(self):
        """(file name, CRC-32) of .gnu_debuglink."""
        data = self.sections[".gnu_debuglink"].data
        name = data[:data.index(b"\0")].decode()
        crc_at = (len(name) + 1 + 3) & ~3
        return name, struct.unpack_from("<I", data, crc_at)[0]
