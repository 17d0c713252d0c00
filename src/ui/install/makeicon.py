#!/usr/bin/env python3
"""Draws the program's desktop icon: kelmo1fdb.svg, kelmo1fdb-<N>.png (N = 48, 128, 256) and, for
Windows, kelmo1fdb.ico holding PNG images of the sizes Windows shows (16 to 48 for title bars, the
task bar and lists at 100 % to 200 % scaling, 64 to 256 for large views).

A cash register seen from the front: a grey body with a display, a keypad, and a paper receipt
coming out of the top. The PNG files are kept in the repository, so a build needs no Python.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "icons"))
from pngfile import png  # noqa: E402

# Shapes on a 64 x 64 design grid: (kind, colour, coordinates...).
BODY = (70, 80, 92, 255)
BODY_TOP = (96, 108, 122, 255)
DISPLAY = (32, 160, 96, 255)
DISPLAY_TEXT = (200, 255, 220, 255)
KEY = (230, 234, 238, 255)
KEY_RED = (214, 64, 52, 255)
PAPER = (250, 250, 245, 255)
PAPER_LINE = (150, 150, 150, 255)

SHAPES = [
    # receipt behind the top of the body
    ("rect", PAPER, 20, 4, 44, 26),
    ("rect", PAPER_LINE, 24, 9, 40, 10),
    ("rect", PAPER_LINE, 24, 13, 36, 14),
    ("rect", PAPER_LINE, 24, 17, 40, 18),
    # body
    ("rrect", BODY_TOP, 8, 20, 56, 30, 3),
    ("rrect", BODY, 4, 26, 60, 60, 4),
    # display
    ("rrect", DISPLAY, 10, 31, 54, 40, 2),
    ("rect", DISPLAY_TEXT, 36, 34, 50, 37),
    # keypad: 4 x 3 keys, the last one red
] + [
    ("rrect", KEY_RED if (r, c) == (2, 3) else KEY, 10 + c * 11, 43 + r * 5.5, 18 + c * 11, 47 + r * 5.5, 1)
    for r in range(3)
    for c in range(4)
]


def inside(shape, x, y):
    kind = shape[0]
    if kind == "rect":
        _, _, x0, y0, x1, y1 = shape
        return x0 <= x < x1 and y0 <= y < y1
    _, _, x0, y0, x1, y1, rad = shape
    if not (x0 <= x < x1 and y0 <= y < y1):
        return False
    cx = min(max(x, x0 + rad), x1 - rad)
    cy = min(max(y, y0 + rad), y1 - rad)
    return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


def render(size, samples=4):
    scale = 64.0 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    colour = (0, 0, 0, 0)
                    for shape in SHAPES:
                        if inside(shape, x, y):
                            colour = shape[1]
                    a = colour[3] / 255.0
                    acc[0] += colour[0] * a
                    acc[1] += colour[1] * a
                    acc[2] += colour[2] * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return rows


def svg():
    def col(c):
        return "#%02x%02x%02x" % c[:3]

    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">']
    for shape in SHAPES:
        if shape[0] == "rect":
            _, c, x0, y0, x1, y1 = shape
            parts.append('<rect x="%g" y="%g" width="%g" height="%g" fill="%s"/>' % (x0, y0, x1 - x0, y1 - y0, col(c)))
        else:
            _, c, x0, y0, x1, y1, rad = shape
            parts.append(
                '<rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>' % (x0, y0, x1 - x0, y1 - y0, rad, col(c))
            )
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def ico(images):
    """An icon file whose images are PNG data (Windows Vista and later read them): the header,
    one 16-byte entry per image (a size of 256 is written as 0), then the images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    with open(os.path.join(HERE, "kelmo1fdb.svg"), "w") as f:
        f.write(svg())
    images = []
    for size in (16, 20, 24, 32, 40, 48, 64, 128, 256):
        data = png(render(size), size, size)
        images.append((size, data))
        if size in (48, 128, 256):
            with open(os.path.join(HERE, "kelmo1fdb-%d.png" % size), "wb") as f:
                f.write(data)
    with open(os.path.join(HERE, "kelmo1fdb.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
