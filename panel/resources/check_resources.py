#!/usr/bin/env python3
"""Checks the program's compiled resources (windres -O res):

    check_resources.py NodralPan.res

two icon groups IDI_ICON1 and IDI_ICON2 of 16, 32 and 48 pixels in 32-bit
colour plus a 256-pixel PNG; a manifest asking for the invoker's rights and
common controls 6; a version of 1.0.0.0 named "Nodral Asio Settings".
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def name_or_id(data, at):
    if struct.unpack_from("<H", data, at)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def entries(data):
    at = 0
    while at + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, at)
        kind, after = name_or_id(data, at + 8)
        name, _ = name_or_id(data, after)
        body = data[at + header:at + header + size]
        if size:
            yield kind, name, body
        at = (at + header + size + 3) & ~3


def main():
    data = open(sys.argv[1], "rb").read()
    found = list(entries(data))
    icons = {name: body for kind, name, body in found if kind == RT_ICON}
    problems = []
    for group in ("IDI_ICON1", "IDI_ICON2"):
        bodies = [body for kind, name, body in found if kind == RT_GROUP_ICON and name == group]
        if not bodies:
            problems.append("no icon group " + group)
            continue
        _, _, count = struct.unpack_from("<HHH", bodies[0], 0)
        sizes = []
        for i in range(count):
            width, _, _, _, _, bits, _, ident = struct.unpack_from("<BBBBHHIH", bodies[0], 6 + 14 * i)
            sizes.append((width or 256, bits))
            image = icons.get(ident, b"")
            if (width or 256) == 256 and not image.startswith(b"\x89PNG"):
                problems.append(group + ": the 256-pixel image is not a PNG")
        if sorted(sizes) != [(16, 32), (32, 32), (48, 32), (256, 32)]:
            problems.append("%s holds %s" % (group, sorted(sizes)))
    manifests = [body for kind, name, body in found if kind == RT_MANIFEST and name == 1]
    manifest = manifests[0].decode("utf-8") if manifests else ""
    for needed in ('level="asInvoker"', 'uiAccess="false"', 'name="Microsoft.Windows.Common-Controls"',
                   'version="6.0.0.0"'):
        if needed not in manifest:
            problems.append("manifest lacks " + needed)
    versions = [body for kind, name, body in found if kind == RT_VERSION]
    version = versions[0] if versions else b""
    fixed = version.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0 or struct.unpack_from("<IIII", version, fixed + 8) != (0x10000, 0, 0x10000, 0):
        problems.append("file and product version are not 1.0.0.0")
    for text in ("Nodral Asio Settings", "1.0.0.0"):
        if text.encode("utf-16-le") not in version:
            problems.append("version resource lacks " + text)
    for problem in problems:
        print(problem)
    print("resources: %s" % ("ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
