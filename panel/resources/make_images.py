#!/usr/bin/env python3
"""Draws the settings program's pictures and its icon file.

    make_images.py OUTDIR

writes background.png (384 x 204), zel.png (256 x 256), nodral_about.png
(384 x 242), all 8-bit RGBA, and NodralPan.ico (16, 32 and 48 pixels in
32-bit colour plus a 256-pixel PNG). Pure arithmetic: the same bytes on every
run and every machine.
"""
import math
import os
import struct
import sys
import zlib


class Canvas:
    def __init__(self, width, height, colour):
        self.width = width
        self.height = height
        self.pixels = [list(colour) for _ in range(width * height)]

    def blend(self, x, y, colour, coverage=1.0):
        if not (0 <= x < self.width and 0 <= y < self.height):
            return
        alpha = colour[3] / 255.0 * coverage
        if alpha <= 0:
            return
        dst = self.pixels[y * self.width + x]
        out_a = alpha + dst[3] / 255.0 * (1 - alpha)
        for c in range(3):
            if out_a > 0:
                dst[c] = int(round((colour[c] * alpha + dst[c] * dst[3] / 255.0 * (1 - alpha)) / out_a))
        dst[3] = int(round(out_a * 255))

    def fill(self, shape, colour):
        """Fills where the shape's inside(x, y) holds, within its box, 4 x 4
        samples a pixel for soft edges."""
        inside, (x0, y0, x1, y1) = shape
        for y in range(max(0, int(y0)), min(self.height, int(math.ceil(y1)))):
            for x in range(max(0, int(x0)), min(self.width, int(math.ceil(x1)))):
                hits = 0
                for sy in range(4):
                    for sx in range(4):
                        if inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4):
                            hits += 1
                if hits:
                    self.blend(x, y, colour, hits / 16.0)

    def png(self):
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)
            for x in range(self.width):
                rows.extend(self.pixels[y * self.width + x])
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
                + chunk(b"IEND", b""))

    def scaled(self, size):
        """Box-filtered copy at size x size (for the small icon images)."""
        out = Canvas(size, size, (0, 0, 0, 0))
        step = self.width / size
        for y in range(size):
            for x in range(size):
                acc = [0.0] * 4
                count = 0
                for yy in range(int(y * step), int((y + 1) * step)):
                    for xx in range(int(x * step), int((x + 1) * step)):
                        p = self.pixels[yy * self.width + xx]
                        a = p[3] / 255.0
                        for c in range(3):
                            acc[c] += p[c] * a
                        acc[3] += a
                        count += 1
                alpha = acc[3] / count
                out.pixels[y * size + x] = [int(round(acc[c] / acc[3])) if acc[3] else 0 for c in range(3)] + [
                    int(round(alpha * 255))]
        return out


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside, (x0, y0, x1, y1)


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return inside, (min(xs), min(ys), max(xs), max(ys))


def disc(cx, cy, r):
    return (lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r), (cx - r, cy - r, cx + r, cy + r)


def vertical_gradient(canvas, top, bottom):
    for y in range(canvas.height):
        t = y / max(1, canvas.height - 1)
        colour = [int(round(top[c] + (bottom[c] - top[c]) * t)) for c in range(3)] + [255]
        for x in range(canvas.width):
            canvas.pixels[y * canvas.width + x] = list(colour)


def background():
    # Dark blue, far from the grey and white of the buttons, so that a button's
    # state can be told by its colour over it.
    canvas = Canvas(384, 204, (0, 0, 0, 255))
    vertical_gradient(canvas, (24, 40, 72), (10, 18, 36))
    for left in (10, 130, 250):
        canvas.fill(rounded_rect(left, 6, left + 124, 198, 8), (255, 255, 255, 22))
    # A thin key-bed motif along the bottom edge.
    for k in range(32):
        canvas.fill(rounded_rect(k * 12 + 1, 200, k * 12 + 11, 204, 1), (255, 255, 255, 30))
    return canvas


def logo(size):
    canvas = Canvas(size, size, (0, 0, 0, 0))
    s = size / 256.0
    canvas.fill(disc(128 * s, 128 * s, 120 * s), (20, 60, 130, 255))
    canvas.fill(disc(128 * s, 128 * s, 104 * s), (40, 110, 200, 255))
    # A stylised Z made of three bars.
    canvas.fill(polygon([(70 * s, 64 * s), (186 * s, 64 * s), (186 * s, 92 * s), (70 * s, 92 * s)]), (250, 250, 250, 255))
    canvas.fill(polygon([(70 * s, 164 * s), (186 * s, 164 * s), (186 * s, 192 * s), (70 * s, 192 * s)]), (250, 250, 250, 255))
    canvas.fill(polygon([(154 * s, 92 * s), (186 * s, 92 * s), (102 * s, 164 * s), (70 * s, 164 * s)]), (250, 250, 250, 255))
    return canvas


def about():
    canvas = Canvas(384, 242, (0, 0, 0, 255))
    vertical_gradient(canvas, (236, 240, 246), (196, 206, 222))
    # Keyboard strip across the top half.
    canvas.fill(rounded_rect(16, 16, 368, 118, 6), (30, 36, 48, 255))
    for k in range(21):
        x = 22 + k * 16.4
        canvas.fill(rounded_rect(x, 22, x + 15, 112, 2), (250, 250, 250, 255))
    for k in range(21):
        if k % 7 in (2, 6):
            continue
        x = 22 + k * 16.4 + 10.5
        canvas.fill(rounded_rect(x, 22, x + 10, 80, 1.5), (24, 28, 36, 255))
    canvas.fill(rounded_rect(16, 124, 368, 127, 1), (40, 110, 200, 255))
    return canvas


def ico(image):
    sizes = (16, 32, 48)
    blobs = []
    for size in sizes:
        small = image.scaled(size)
        dib = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        for y in reversed(range(size)):
            for x in range(size):
                r, g, b, a = small.pixels[y * size + x]
                dib += bytes((b, g, r, a))
        mask_row = ((size + 31) // 32) * 4
        dib += b"\0" * (mask_row * size)
        blobs.append((size, 32, dib))
    blobs.append((0, 32, image.png()))  # 0 stands for 256
    out = struct.pack("<HHH", 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    for size, bits, blob in blobs:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bits, len(blob), offset)
        offset += len(blob)
    for _, _, blob in blobs:
        out += blob
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    zel = logo(256)
    files = {
        "background.png": background().png(),
        "zel.png": zel.png(),
        "nodral_about.png": about().png(),
        "NodralPan.ico": ico(zel),
    }
    for name, data in files.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
