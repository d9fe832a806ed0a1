#!/usr/bin/env python3
"""Draws the application icon and writes every size the program and its
installer use. Run by hand when the artwork changes; the build only reads
the files this writes.

    python3 icons/make_icons.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICO_SIZES = [32, 16, 24, 48, 64, 256]  # the 32-pixel image comes first
SUPERSAMPLE = 4

BACKGROUND = (18, 20, 28)
RING = (255, 148, 44)
DOT = (86, 214, 196)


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


def ring(x, y):
    d = ((x - 0.5) ** 2 + (y - 0.5) ** 2) ** 0.5
    return 0.20 <= d <= 0.34


def dot(x, y):
    return (x - 0.70) ** 2 + (y - 0.30) ** 2 <= 0.085 ** 2


def draw(size):
    layers = [(coverage(size, rounded_square), BACKGROUND),
              (coverage(size, ring), RING),
              (coverage(size, dot), DOT)]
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
