#!/usr/bin/env python3
"""Draws the Brivola Connect icon and writes it as a Windows .ico file.

The icon is described here as shapes (a rounded blue tile with two white chain
links: PC and phone joined), rendered with 4x4 supersampling at each size Windows
asks for. Small sizes are stored as 32-bit bitmaps, 256 px as PNG, which is what
Windows itself ships.

    brivola-connect-icon.py OUT.ico [--png OUT.png]   (--png: the 256 px image, for a look)
"""

import math
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
SUPERSAMPLE = 4

TOP = (0x2B, 0x8C, 0xEE)     # tile gradient, top
BOTTOM = (0x10, 0x4A, 0xB0)  # tile gradient, bottom
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_square(x, y, half, radius):
    """Signed distance to a square centred at (0.5, 0.5) with rounded corners."""
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by):
    """Distance to the segment from (ax, ay) to (bx, by)."""
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def link(x, y, ax, ay, bx, by, radius, width):
    """Signed distance to a chain link: the outline of a stadium around a segment."""
    return abs(segment(x, y, ax, ay, bx, by) - radius) - width / 2


def sample(x, y, size):
    """Colour and coverage (0 or 1) of one sub-pixel at unit coordinates (x, y)."""
    if rounded_square(x, y, 0.47, 0.11) > 0:
        return (0, 0, 0), 0.0
    # Thicker strokes at small sizes keep the links readable at 16 px.
    width = 0.08 if size >= 48 else 0.1
    radius = 0.14
    # The links' near ends lie 0.16 apart, less than one link's inner width, so each
    # passes through the other and a small gap shows between them.
    first = link(x, y, 0.302, 0.698, 0.443, 0.557, radius, width)
    second = link(x, y, 0.557, 0.443, 0.698, 0.302, radius, width)
    if min(first, second) <= 0:
        return WHITE, 1.0
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)), 1.0


def render(size):
    """Rows of (r, g, b, a) tuples, top row first."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    colour, cover = sample((px + (sx + 0.5) / n) / size,
                                           (py + (sy + 0.5) / n) / size, size)
                    r += colour[0] * cover
                    g += colour[1] * cover
                    b += colour[2] * cover
                    a += cover
            if a > 0:
                pixel = (round(r / a), round(g / a), round(b / a), round(255 * a / (n * n)))
            else:
                pixel = (0, 0, 0, 0)
            row.append(pixel)
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    """A 32-bit BGRA bitmap as an icon stores it: bottom-up, doubled height, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico(images):
    """images: list of (size, data). The ICONDIR, its entries, then the image data."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--png"):
        sys.exit(__doc__)
    images = []
    big = None
    for size in SIZES:
        rows = render(size)
        if size >= 256:
            big = rows
            images.append((size, png(rows)))
        else:
            images.append((size, dib(rows)))
    with open(argv[1], "wb") as f:
        f.write(ico(images))
    if len(argv) == 4:
        with open(argv[3], "wb") as f:
            f.write(png(big))


if __name__ == "__main__":
    main(sys.argv)
