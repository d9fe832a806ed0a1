#!/usr/bin/env python3
"""Draws the application icon and writes every size the program and its
installer use. Run by hand when the artwork changes; the build only reads
the files this writes.

    python3 icons/make_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICO_SIZES = [32, 16, 24, 48, 64, 256]  # the 32-pixel image comes first
SUPERSAMPLE = 4

BACKGROUND = (18, 20, 28)
# The flame of the window's brand mark (ui/index.html), in its colours: the
# icon the tray shows is the same flame the window's words name.
FLAME = (255, 122, 26)
FLAME_CORE = (255, 194, 74)


def cubic(p0, p1, p2, p3, steps=24):
    """Points along a cubic Bezier curve, its start left out."""
    out = []
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        out.append(tuple(u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d
                         for a, b, c, d in zip(p0, p1, p2, p3)))
    return out


def lower_half_circle(cx, cy, r, steps=32):
    """From the circle's left point through its bottom to its right point."""
    return [(cx - r * math.cos(math.pi * i / steps), cy + r * math.sin(math.pi * i / steps))
            for i in range(1, steps + 1)]


def outline(start, pieces):
    points = [start]
    for piece in pieces:
        points += piece(points[-1])
    return points


# The brand mark's two paths in its 32-unit box, as polygons.
FLAME_OUTLINE = outline((16, 2), [
    lambda p: cubic(p, (17, 8), (9, 11), (9, 19)),
    lambda p: lower_half_circle(16, 19, 7),
    lambda p: cubic(p, (23, 15), (21, 13), (20, 10)),
    lambda p: cubic(p, (19, 13), (18, 14), (16, 14)),
    lambda p: cubic(p, (18, 10), (18, 6), (16, 2)),
])
CORE_OUTLINE = outline((16, 17), [
    lambda p: cubic(p, (16, 20), (13, 21), (13, 24)),
    lambda p: lower_half_circle(16, 24, 3),
    lambda p: cubic(p, (19, 22), (18, 21), (16, 17)),
])


def inside_polygon(points, x, y):
    """Even-odd rule."""
    hit = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def in_mark(points):
    """The mark's box (y 2 to 26 of 32) centred in the icon."""
    return lambda x, y: inside_polygon(points, x * 32, y * 32 - 2)


def coverage(size, inside):
    """Fraction of each pixel's sub-samples for which inside(x, y) holds,
    in unit coordinates (0..1 across the image)."""
    n = SUPERSAMPLE
    out = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    hits += inside(x, y)
            row.append(hits / (n * n))
        out.append(row)
    return out


def rounded_square(x, y, r=0.22):
    dx = max(r - x, 0.0, x - (1 - r))
    dy = max(r - y, 0.0, y - (1 - r))
    return dx * dx + dy * dy <= r * r


def draw(size):
    layers = [(coverage(size, rounded_square), BACKGROUND),
              (coverage(size, in_mark(FLAME_OUTLINE)), FLAME),
              (coverage(size, in_mark(CORE_OUTLINE)), FLAME_CORE)]
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            r = g = b = 0.0
            a = 0.0
            for cov, colour in layers:
                c = cov[py][px]
                if c == 0:
                    continue
                # "over" compositing on premultiplied values
                r = colour[0] * c + r * (1 - c)
                g = colour[1] * c + g * (1 - c)
                b = colour[2] * c + b * (1 - c)
                a = c + a * (1 - c)
            if a > 0:
                pixels += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                pixels += bytes(4)
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    count = len(images)
    head = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    drawn = {size: draw(size) for size in sorted(set(ICO_SIZES + [128]))}
    pngs = {size: png(size, rgba) for size, rgba in drawn.items()}
    write("icon.ico", ico([(size, pngs[size]) for size in ICO_SIZES]))
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    # The default window icon the program embeds: raw 32 x 32 RGBA.
    write("32x32.rgba", drawn[32])


if __name__ == "__main__":
    main()
