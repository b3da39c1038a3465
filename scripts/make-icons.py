#!/usr/bin/env python3
"""Draws the program's icon (a broadcast mark on a blue tile) and writes
web/favicon.png (64 px) and web/favicon.ico (16, 32 and 48 px PNG entries).
Only the standard library is needed:  python3 scripts/make-icons.py"""
import math
import os
import struct
import zlib

BLUE = (37, 99, 168)
WHITE = (255, 255, 255)


def coverage(size, x, y):
    """Returns (alpha of tile, alpha of white mark) at pixel centre x, y in 0..1 units."""
    r = 0.2  # corner radius of the tile
    dx = max(r - x, 0, x - (1 - r))
    dy = max(r - y, 0, y - (1 - r))
    tile = 1.0 if dx * dx + dy * dy <= r * r else 0.0
    cx, cy = 0.5, 0.62
    d = math.hypot(x - cx, y - cy)
    ang = math.degrees(math.atan2(cy - y, x - cx))
    mark = 0.0
    if d <= 0.075:
        mark = 1.0
    elif 45 <= ang <= 135:
        for radius in (0.2, 0.33):
            if abs(d - radius) <= 0.045:
                mark = 1.0
    # The mast below the dot.
    if abs(x - cx) <= 0.035 and cy <= y <= 0.86:
        mark = 1.0
    return tile, mark * tile


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            t_sum = m_sum = 0.0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    t, m = coverage(size, x, y)
                    t_sum += t
                    m_sum += m
            n = ss * ss
            t, m = t_sum / n, m_sum / n
            if t == 0:
                row += bytes((0, 0, 0, 0))
                continue
            mix = m / t
            rgb = [round(BLUE[i] * (1 - mix) + WHITE[i] * mix) for i in range(3)]
            row += bytes(rgb + [round(255 * t)])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(images)


here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")
with open(os.path.join(here, "favicon.png"), "wb") as f:
    f.write(png(64))
with open(os.path.join(here, "favicon.ico"), "wb") as f:
    f.write(ico([16, 32, 48]))
