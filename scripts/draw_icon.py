#!/usr/bin/env python3
"""Draws the programs' icons and writes them as a Windows .ico file.

Usage: draw_icon.py {updater|registrar} OUT.ico

Each icon holds thirteen images: four sizes in 16 colours, the same four in
256 colours, and five sizes in 32-bit colour, the 256-pixel one stored as PNG.
Only the standard library is used, so the build needs nothing extra.
"""
import math
import struct
import sys
import zlib

# The artwork: a rounded tile with a glyph, sampled with 4x4 supersampling.
THEMES = {
    # tile colours (top, bottom), glyph colour
    "updater": ((0x2E, 0x9B, 0xF0), (0x10, 0x4E, 0xB8), (0xFF, 0xFF, 0xFF)),
    "registrar": ((0x4C, 0xC0, 0x6A), (0x17, 0x7A, 0x3A), (0xFF, 0xFF, 0xFF)),
}

# Image order in the icon directory, as (size, bits per pixel).
ORDERS = {
    "updater": [(16, 4), (24, 4), (32, 4), (48, 4), (16, 8), (24, 8), (32, 8), (48, 8),
                (16, 32), (24, 32), (32, 32), (48, 32), (256, 32)],
    "registrar": [(48, 4), (32, 4), (24, 4), (16, 4), (48, 8), (32, 8), (24, 8), (16, 8),
                  (256, 32), (48, 32), (32, 32), (24, 32), (16, 32)],
}


def inside_tile(x, y):
    """Rounded square covering most of the unit square."""
    m, r = 0.06, 0.2
    cx = min(max(x, m + r), 1 - m - r)
    cy = min(max(y, m + r), 1 - m - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and m <= x <= 1 - m and m <= y <= 1 - m


def inside_arrow(x, y):
    """A downward arrow over a tray line: 'install an update'."""
    if 0.42 <= x <= 0.58 and 0.2 <= y <= 0.55:
        return True
    if 0.5 <= y <= 0.72 and abs(x - 0.5) <= (0.72 - y) * 1.1:
        return True
    return 0.22 <= x <= 0.78 and 0.78 <= y <= 0.85


def inside_ring(x, y):
    """A cog: ring with eight teeth and a hole: 'a registered component'."""
    dx, dy = x - 0.5, y - 0.5
    d = math.hypot(dx, dy)
    a = math.atan2(dy, dx)
    tooth = math.cos(8 * a) > 0.35
    outer = 0.34 if tooth else 0.27
    return 0.12 <= d <= outer


GLYPHS = {"updater": inside_arrow, "registrar": inside_ring}


def render(kind, size):
    top, bottom, glyph_colour = THEMES[kind]
    glyph = GLYPHS[kind]
    n = 4 if size <= 64 else 2
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if not inside_tile(x, y):
                        continue
                    if glyph(x, y):
                        c = glyph_colour
                    else:
                        c = tuple(top[i] + (bottom[i] - top[i]) * y for i in range(3))
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1
            cov = acc[3] / (n * n)
            if acc[3]:
                rgb = tuple(int(round(acc[i] / acc[3])) for i in range(3))
            else:
                rgb = (0, 0, 0)
            row.append((rgb[0], rgb[1], rgb[2], int(round(cov * 255))))
        rows.append(row)
    return rows


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette256():
    pal = list(VGA16)
    for r in range(6):
        for g in range(6):
            for b in range(6):
                pal.append((r * 51, g * 51, b * 51))
    while len(pal) < 256:
        v = (len(pal) - 232) * 10 + 8
        pal.append((v, v, v))
    return pal


def nearest(pal, rgb):
    return min(range(len(pal)), key=lambda i: sum((pal[i][k] - rgb[k]) ** 2 for k in range(3)))


def and_mask(pixels, size):
    stride = ((size + 31) // 32) * 4
    out = bytearray()
    for row in reversed(pixels):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def dib(pixels, size, bpp):
    """A BITMAPINFOHEADER image with XOR and AND masks, bottom-up."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0,
                         0 if bpp == 32 else (1 << bpp), 0)
    body = bytearray()
    if bpp == 32:
        for row in reversed(pixels):
            for r, g, b, a in row:
                body += bytes((b, g, r, a))
        return header + bytes(body) + and_mask(pixels, size)
    pal = VGA16 if bpp == 4 else palette256()
    cache = {}
    stride = ((size * bpp + 31) // 32) * 4
    for row in reversed(pixels):
        line = bytearray(stride)
        for x, (r, g, b, a) in enumerate(row):
            key = (r, g, b) if a >= 128 else (0, 0, 0)
            idx = cache.get(key)
            if idx is None:
                idx = cache[key] = nearest(pal, key)
            if bpp == 8:
                line[x] = idx
            else:
                line[x // 2] |= idx << (4 if x % 2 == 0 else 0)
        body += line
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in pal)
    return header + table + bytes(body) + and_mask(pixels, size)


def png(pixels, size):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    kind, out = sys.argv[1], sys.argv[2]
    order = ORDERS[kind]
    rendered = {}
    images = []
    for size, bpp in order:
        if size not in rendered:
            rendered[size] = render(kind, size)
        pixels = rendered[size]
        data = png(pixels, size) if size == 256 else dib(pixels, size, bpp)
        images.append((size, bpp, data))
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    blobs = b""
    for size, bpp, data in images:
        colours = 16 if bpp == 4 else 0
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bpp, len(data), offset)
        offset += len(data)
        blobs += data
    with open(out, "wb") as f:
        f.write(head + entries + blobs)


if __name__ == "__main__":
    main()
