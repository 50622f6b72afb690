#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico of seven PNG images.

The artwork is described here as shapes: a rounded square with a violet-to-blue
gradient and a white "Z" made of three convex pieces. Each pixel's coverage
comes from signed distances, so every size is drawn sharp on its own grid
rather than scaled from a large picture.

usage: icon.py OUT.ico [PNG_DIR]   (PNG_DIR: also write icon-<size>.png there)
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)

TOP = (0x7B, 0x2F, 0xF7)      # upper left
BOTTOM = (0x12, 0x8C, 0xF5)   # lower right
INK = (0xFF, 0xFF, 0xFF)

# The Z in unit coordinates (y down), each piece a convex polygon listed
# clockwise. The diagonal reaches well into both bars (and is cut to their
# width), because pieces that merely touch would leave a seam of half-covered
# pixels where they meet.
Z_LEFT, Z_RIGHT = 0.27, 0.73
Z_PIECES = (
    ((0.27, 0.25), (0.73, 0.25), (0.73, 0.365), (0.27, 0.365)),   # top bar
    ((0.27, 0.635), (0.73, 0.635), (0.73, 0.75), (0.27, 0.75)),   # bottom bar
    # From the top bar's right end (0.585..0.73 at y 0.365) to the bottom
    # bar's left end (0.27..0.415 at y 0.635), extended to y 0.30 and 0.70.
    ((0.66083, 0.30), (0.80583, 0.30), (0.33917, 0.70), (0.19417, 0.70)),
)


def rounded_square_distance(x, y, inset, radius):
    """Signed distance (negative inside) to a square [inset, 1-inset]^2 with round corners."""
    half = 0.5 - inset
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def polygon_distance(x, y, points):
    """Signed distance to a convex polygon listed clockwise (y down), exact enough near edges."""
    d = -1e9
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # Outward normal of a clockwise edge in y-down coordinates.
        nx, ny = ey / length, -ex / length
        d = max(d, (x - ax) * nx + (y - ay) * ny)
    return d


def coverage(distance, pixel):
    """Area of the pixel inside the shape, from the distance in unit coordinates."""
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def draw(size):
    pixel = 1.0 / size
    # Small sizes use the whole square: every pixel counts.
    inset = 0.0 if size <= 24 else 0.03
    radius = 0.2
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * pixel
            y = (j + 0.5) * pixel
            bg = coverage(rounded_square_distance(x, y, inset, radius), pixel)
            t = min(max((x + y) / 2.0, 0.0), 1.0)
            base = [TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3)]
            # The union of the pieces: the nearest one decides, so shared edges leave no seam.
            band = max(Z_LEFT - x, x - Z_RIGHT)
            ink = coverage(max(min(polygon_distance(x, y, piece) for piece in Z_PIECES), band), pixel)
            ink = min(ink, bg)
            color = [base[k] + (INK[k] - base[k]) * (ink / bg if bg > 0 else 0.0) for k in range(3)]
            row += bytes(int(round(c)) for c in color) + bytes([int(round(bg * 255))])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)  # filter type 0 on every line
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    images = [(s, png(s, draw(s))) for s in SIZES]
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(ico(images))
    os.replace(tmp, sys.argv[1])
    if len(sys.argv) == 3:
        os.makedirs(sys.argv[2], exist_ok=True)
        for size, data in images:
            with open(os.path.join(sys.argv[2], "icon-%d.png" % size), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
