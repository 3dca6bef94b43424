#!/usr/bin/env python3
"""Takes a screenshot of the X display in $DISPLAY as a PNG (Xlib and zlib
only, so it needs nothing beyond the tray's own package):

    screenshot.py OUT.png [X Y W H]     the root window, or the area given

and prints one line "x y rrggbb" per extra "--pixel X,Y" asked for, read from
the same image (the tests check colours where they stand on screen).
"""
import struct
import sys
import zlib

from Xlib import X, display


def png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--pixel")]
    pixels = [tuple(int(v) for v in a.split("=", 1)[1].split(",")) for a in sys.argv[1:] if a.startswith("--pixel=")]
    d = display.Display()
    root = d.screen().root
    geometry = root.get_geometry()
    x, y, w, h = (int(v) for v in args[1:5]) if len(args) >= 5 else (0, 0, geometry.width, geometry.height)
    image = root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF)
    data = image.data
    stride = len(data) // h
    rows = []
    for row in range(h):
        line = data[row * stride:row * stride + w * 4]
        # 24-bit visuals come as B, G, R, pad.
        rgb = bytearray(w * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    png(args[0], w, h, rows)
    for px, py in pixels:
        r = rows[py - y][(px - x) * 3:(px - x) * 3 + 3]
        print("%d %d %02x%02x%02x" % (px, py, r[0], r[1], r[2]))


if __name__ == "__main__":
    sys.exit(main())
