#!/usr/bin/env python3
"""The kernel image's PE properties, read from the file itself (no extra packages).

  pe_image.py checksum --write FILE   computes the PE checksum and stores it in the header
  pe_image.py check FILE [MODULE...]  fails unless FILE is fit to load as a driver:
                                      native subsystem, entry point DriverEntry, relocatable,
                                      imports from the given kernel modules only (default:
                                      the kernel, the HAL and the USB client library),
                                      nothing exported, no static constructors (no runtime
                                      in the kernel would run them), no debug sections (they
                                      are in the file its .gnu_debuglink names), and a
                                      checksum that matches.
  pe_image.py dll-exports FILE NAME.. fails unless the DLL exports exactly the names
                                      given and imports system DLLs only.
"""
import os
import struct
import sys

KERNEL_MODULES = {"ntoskrnl.exe", "hal.dll", "usbd.sys"}
SUBSYSTEM_NATIVE = 1
IMAGE_FILE_DLL = 0x2000
IMAGE_FILE_RELOCS_STRIPPED = 0x0001


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ image")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        (self.machine, sections, _, _, _, optional_size, self.characteristics) = struct.unpack_from(
            "<HHIIIHH", data, coff)
        self.optional = coff + 20
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        self.entry = struct.unpack_from("<I", data, self.optional + 16)[0]
        self.checksum_offset = self.optional + 64
        self.subsystem = struct.unpack_from("<H", data, self.optional + 68)[0]
        directories = struct.unpack_from("<I", data, self.optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, self.optional + 112 + 8 * i)
                            for i in range(directories)]
        self.sections = []
        table = self.optional + optional_size
        for i in range(sections):
            raw_name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            name = raw_name.rstrip(b"\0").decode("ascii", "replace")
            if name.startswith("/"):  # long name: offset into the COFF string table
                name = self._long_name(coff, int(name[1:]))
            self.sections.append((name, va, max(vsize, rsize), raw))

    def _long_name(self, coff, offset):
        symbols, count = struct.unpack_from("<II", self.data, coff + 8)
        strings = symbols + 18 * count
        end = self.data.index(b"\0", strings + offset)
        return self.data[strings + offset:end].decode("ascii", "replace")

    def symbol_rva(self, wanted):
        """RVA of a symbol in the COFF symbol table the image keeps, or None."""
        coff = self.optional - 20
        symbols, count = struct.unpack_from("<II", self.data, coff + 8)
        strings = symbols + 18 * count
        i = 0
        while symbols and i < count:
            raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", self.data, symbols + 18 * i)
            if raw[:4] == b"\0\0\0\0":
                offset = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[offset:self.data.index(b"\0", offset)]
            else:
                name = raw.rstrip(b"\0")
            if name == wanted.encode() and 0 < section <= len(self.sections):
                return self.sections[section - 1][1] + value
            i += 1 + aux
        return None

    def read_u64(self, rva):
        return struct.unpack_from("<Q", self.data, self.offset_of(rva))[0]

    def constructors(self):
        """Entries of the static-constructor list the linker built (-1, entries..., 0);
        None when the image has no such list."""
        rva = self.symbol_rva("__CTOR_LIST__")
        if rva is None:
            return None
        entries = []
        rva += 8
        while self.read_u64(rva) != 0:
            entries.append(self.read_u64(rva))
            rva += 8
        return entries

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset_of(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} is in no section")

    def c_string(self, rva):
        start = self.offset_of(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def imports(self):
        rva, _ = self.directory(1)
        modules = []
        while rva:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, self.offset_of(rva))
            if name == 0:
                break
            modules.append(self.c_string(name))
            rva += 20
        return modules

    def exports(self):
        """Number of exported functions and names; (0, 0) without an export directory."""
        rva, size = self.directory(0)
        if rva == 0 or size == 0:
            return 0, 0
        functions, names = struct.unpack_from("<II", self.data, self.offset_of(rva) + 20)
        return functions, names

    def export_names(self):
        """The names the export directory lists, in its order."""
        rva, size = self.directory(0)
        if rva == 0 or size == 0:
            return []
        base = self.offset_of(rva)
        count, = struct.unpack_from("<I", self.data, base + 24)
        names_rva, = struct.unpack_from("<I", self.data, base + 32)
        names = []
        for i in range(count):
            name_rva, = struct.unpack_from("<I", self.data, self.offset_of(names_rva) + 4 * i)
            names.append(self.c_string(name_rva))
        return names

    def debug_link(self):
        """The file name .gnu_debuglink names, or None."""
        for name, _, _, raw in self.sections:
            if name == ".gnu_debuglink":
                return self.data[raw:self.data.index(b"\0", raw)].decode("ascii", "replace")
        return None

    def stored_checksum(self):
        return struct.unpack_from("<I", self.data, self.checksum_offset)[0]

    def computed_checksum(self):
        """The loader's checksum: 16-bit one's-complement-style sum of the file with the
        checksum field taken as zero, folded to 16 bits, plus the file's length."""
        data = bytearray(self.data)
        data[self.checksum_offset:self.checksum_offset + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data.append(0)
        total = 0
        for (word,) in struct.iter_unpack("<H", data):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF


def check(path, modules=None):
    allowed = {m.lower() for m in modules} if modules else KERNEL_MODULES
    image = Image(open(path, "rb").read())
    problems = []
    if image.machine != 0x8664:
        problems.append(f"machine {image.machine:#x}, not x86-64")
    if image.subsystem != SUBSYSTEM_NATIVE:
        problems.append(f"subsystem {image.subsystem}, not native (1)")
    entry = image.symbol_rva("DriverEntry")
    if entry is not None and entry != image.entry:
        problems.append(f"entry point {image.entry:#x} is not DriverEntry ({entry:#x})")
    elif image.entry == 0:
        problems.append("no entry point")
    if image.characteristics & IMAGE_FILE_DLL:
        problems.append("marked as a DLL")
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED or image.directory(5)[1] == 0:
        problems.append("no base relocations: the kernel could not load it at another address")
    imports = image.imports()
    foreign = [m for m in imports if m.lower() not in allowed]
    if foreign:
        problems.append("imports from modules outside the kernel: " + ", ".join(foreign))
    functions, names = image.exports()
    if functions or names:
        problems.append(f"exports {functions} functions ({names} names)")
    constructors = image.constructors()
    if constructors:
        problems.append(f"{len(constructors)} static constructors, which nothing would run")
    debug = [name for name, *_ in image.sections if name.startswith(".debug")]
    if debug:
        problems.append("debug sections left in: " + ", ".join(debug))
    link = image.debug_link()
    if link is None:
        problems.append("no .gnu_debuglink to the separate debug information")
    elif not os.path.isfile(os.path.join(os.path.dirname(path), link)):
        problems.append(f"the debug information file {link} is missing")
    stored, computed = image.stored_checksum(), image.computed_checksum()
    if stored != computed:
        problems.append(f"checksum {stored:#010x}, the image's is {computed:#010x}")

    print(f"{path}: subsystem {image.subsystem}, entry {image.entry:#x} (DriverEntry {entry and hex(entry)}), "
          f"imports {', '.join(imports)}, exports {functions}, "
          f"sections {' '.join(name for name, *_ in image.sections)}, checksum {stored:#010x}")
    for problem in problems:
        print(f"  {problem}")
    return 1 if problems else 0


def write_checksum(path):
    with open(path, "r+b") as f:
        image = Image(f.read())
        f.seek(image.checksum_offset)
        f.write(struct.pack("<I", image.computed_checksum()))
    return 0


# DLLs every Windows installation carries; a user-mode deliverable imports nothing else.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "setupapi.dll", "cfgmgr32.dll",
               "winmm.dll", "ole32.dll", "msvcrt.dll"}


def check_dll(path, exports):
    image = Image(open(path, "rb").read())
    problems = []
    names = sorted(image.export_names())
    if names != sorted(exports):
        problems.append(f"exports {names}, expected exactly {sorted(exports)}")
    foreign = [m for m in image.imports() if m.lower() not in SYSTEM_DLLS and not m.lower().startswith("api-ms-win-")]
    if foreign:
        problems.append(f"imports non-system DLLs {foreign}")
    for problem in problems:
        print(f"{path}: {problem}", file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "dll-exports":
        return check_dll(argv[1], argv[2:])
    if len(argv) >= 2 and argv[0] == "check":
        return check(argv[1], argv[2:])
    if len(argv) == 3 and argv[0] == "checksum" and argv[1] == "--write":
        return write_checksum(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
