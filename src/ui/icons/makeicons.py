#!/usr/bin/env python3
"""Draws the program's 16 x 16 icons as PNG files (main/NN.png, view/NN.png) and icons.qrc.

Run it from anywhere after changing a picture; the PNG files and icons.qrc are kept in the
repository, so a build needs no Python.
"""
import os
import struct

from pngfile import png

HERE = os.path.dirname(os.path.abspath(__file__))
N = 16


class Canvas:
    def __init__(self):
        self.px = [[(0, 0, 0, 0)] * N for _ in range(N)]

    def dot(self, x, y, c):
        if 0 <= x < N and 0 <= y < N:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.dot(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        self.line(x0, y0, x1, y0, c)
        self.line(x0, y1, x1, y1, c)
        self.line(x0, y0, x0, y1, c)
        self.line(x1, y0, x1, y1, c)

    def line(self, x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.dot(x0, y0, c)
            if x0 == x1 and y0 == y1:
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def disc(self, cx, cy, r, c, ring=None):
        for y in range(N):
            for x in range(N):
                d = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
                if d <= r * r:
                    self.dot(x, y, c)
                    if ring and d >= (r - 1.2) ** 2:
                        self.dot(x, y, ring)

    def png(self):
        return png([b"".join(struct.pack("4B", *p) for p in row) for row in self.px], N, N)


BLACK = (40, 40, 40, 255)
GREY = (128, 128, 128, 255)
LIGHT = (225, 225, 225, 255)
WHITE = (255, 255, 255, 255)
BLUE = (40, 90, 200, 255)
SKY = (120, 170, 235, 255)
GREEN = (40, 150, 60, 255)
RED = (200, 40, 40, 255)
YELLOW = (240, 200, 40, 255)
ORANGE = (230, 130, 30, 255)


def plug():  # connect
    c = Canvas()
    c.rect(2, 6, 8, 10, GREY)
    c.frame(2, 6, 8, 10, BLACK)
    c.line(9, 7, 13, 7, BLACK)
    c.line(9, 9, 13, 9, BLACK)
    c.line(0, 8, 1, 8, BLACK)
    c.disc(12.5, 3.5, 2.5, GREEN)
    return c


def door():  # quit
    c = Canvas()
    c.rect(3, 1, 10, 14, (150, 100, 50, 255))
    c.frame(3, 1, 10, 14, BLACK)
    c.dot(8, 8, YELLOW)
    c.line(11, 8, 15, 8, RED)
    c.line(13, 6, 15, 8, RED)
    c.line(13, 10, 15, 8, RED)
    return c


def grid(c=None, color=BLUE):  # table
    c = c or Canvas()
    c.rect(1, 2, 14, 13, WHITE)
    c.rect(1, 2, 14, 4, color)
    c.frame(1, 2, 14, 13, BLACK)
    for y in (7, 10):
        c.line(1, y, 14, y, GREY)
    for x in (5, 10):
        c.line(x, 5, x, 13, GREY)
    return c


def folder(arrow=None):  # load from a file
    c = Canvas()
    c.rect(1, 5, 13, 13, YELLOW)
    c.rect(1, 3, 6, 5, YELLOW)
    c.frame(1, 5, 13, 13, BLACK)
    c.line(1, 3, 6, 3, BLACK)
    c.line(1, 3, 1, 5, BLACK)
    c.line(6, 3, 7, 5, BLACK)
    if arrow:
        c.line(11, 0, 11, 6, arrow)
        c.line(9, 4, 11, 6, arrow)
        c.line(13, 4, 11, 6, arrow)
    return c


def disk(mark=None):  # save
    c = Canvas()
    c.rect(1, 1, 14, 14, BLUE)
    c.rect(4, 1, 11, 5, LIGHT)
    c.rect(9, 2, 10, 4, BLUE)
    c.rect(3, 8, 12, 14, WHITE)
    c.frame(1, 1, 14, 14, BLACK)
    if mark:
        c.line(5, 10, 10, 10, mark)
        c.line(5, 12, 10, 12, mark)
    return c


def gear():  # settings
    c = Canvas()
    c.disc(8, 8, 6.5, GREY, ring=BLACK)
    for x, y in ((7, 0), (8, 0), (7, 15), (8, 15), (0, 7), (0, 8), (15, 7), (15, 8)):
        c.dot(x, y, BLACK)
    c.disc(8, 8, 2.5, WHITE, ring=BLACK)
    return c


def letter(ch_pixels, bg):  # a round sign with a letter drawn from pixels
    c = Canvas()
    c.disc(8, 8, 7.5, bg, ring=BLACK)
    for x, y in ch_pixels:
        c.dot(x, y, WHITE)
    return c


QUESTION = [(6, 4), (7, 3), (8, 3), (9, 3), (10, 4), (10, 5), (9, 6), (8, 7), (8, 8), (8, 9), (8, 11), (8, 12),
            (7, 3), (6, 5)]
INFO = [(8, 3), (8, 4), (7, 6), (8, 6), (8, 7), (8, 8), (8, 9), (8, 10), (8, 11), (7, 12), (8, 12), (9, 12)]


def magnifier():  # auto-search
    c = Canvas()
    c.disc(6, 6, 5, SKY, ring=BLACK)
    c.line(9, 10, 14, 15, BLACK)
    c.line(10, 9, 15, 14, BLACK)
    return c


def template():  # goods-list template
    c = Canvas()
    c.rect(3, 1, 12, 14, WHITE)
    c.frame(3, 1, 12, 14, BLACK)
    for y in (4, 7, 10):
        c.line(5, y, 10, y, GREY)
    c.rect(9, 10, 15, 15, GREEN)
    c.frame(9, 10, 15, 15, BLACK)
    return c


def device():  # device information: a register with a paper strip
    c = Canvas()
    c.rect(1, 6, 14, 14, LIGHT)
    c.frame(1, 6, 14, 14, BLACK)
    c.rect(3, 8, 9, 10, GREEN)
    for x in (4, 7, 10):
        c.dot(x, 12, BLACK)
    c.rect(10, 1, 13, 6, WHITE)
    c.frame(10, 1, 13, 6, GREY)
    return c


def eraser():  # clear the sale log
    c = Canvas()
    c.rect(2, 2, 11, 14, WHITE)
    c.frame(2, 2, 11, 14, BLACK)
    for y in (5, 8, 11):
        c.line(4, y, 9, y, GREY)
    c.line(8, 8, 15, 15, RED)
    c.line(15, 8, 8, 15, RED)
    return c


def book():  # read one field
    c = Canvas()
    c.rect(2, 2, 13, 13, WHITE)
    c.frame(2, 2, 13, 13, BLACK)
    c.line(7, 2, 7, 13, GREY)
    c.line(8, 5, 12, 5, BLUE)
    c.line(8, 8, 12, 8, BLUE)
    return c


def ranges():
    c = Canvas()
    for i, y in enumerate((2, 6, 10)):
        c.rect(1, y, 14, y + 2, SKY if i != 1 else ORANGE)
        c.frame(1, y, 14, y + 2, BLACK)
    return c


def cross():  # close
    c = Canvas()
    for d in (0, 1):
        c.line(3 + d, 3, 12, 12 - d, RED)
        c.line(12 - d, 3, 3, 12 - d, RED)
        c.line(3, 3 + d, 12 - d, 12, RED)
        c.line(12, 3 + d, 3 + d, 12, RED)
    return c


def export_csv():
    c = grid(color=GREEN)
    c.line(9, 8, 15, 8, RED)
    c.line(13, 6, 15, 8, RED)
    c.line(13, 10, 15, 8, RED)
    return c


def import_csv():
    c = grid(color=GREEN)
    c.line(15, 8, 9, 8, BLUE)
    c.line(11, 6, 9, 8, BLUE)
    c.line(11, 10, 9, 8, BLUE)
    return c


MAIN = [plug(), door(), grid(), folder(GREEN), disk(GREEN), gear(), letter(QUESTION, BLUE), letter(INFO, GREEN),
        magnifier(), template(), device(), eraser()]
VIEW = [disk(), book(), export_csv(), import_csv(), ranges(), cross()]


def main():
    files = []
    for folder_name, images in (("main", MAIN), ("view", VIEW)):
        os.makedirs(os.path.join(HERE, folder_name), exist_ok=True)
        for i, img in enumerate(images):
            rel = "%s/%02d.png" % (folder_name, i)
            with open(os.path.join(HERE, rel), "wb") as f:
                f.write(img.png())
            files.append(rel)
    with open(os.path.join(HERE, "..", "icons.qrc"), "w") as f:
        f.write("<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/icons\">\n")
        for rel in files:
            f.write("    <file alias=\"%s\">icons/%s</file>\n" % (rel, rel))
        f.write("  </qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
