#!/usr/bin/python3
"""Makes the small PNG fixtures of the PNG reader tests.

Run with Debian's /usr/bin/python3 (it has Pillow) from this folder. Files
named png_pillow_* are written by Pillow; png_adam7_* are interlaced files
encoded here, since Pillow does not write interlaced PNGs.
"""
import struct
import zlib

from PIL import Image


def pillow_files():
    im = Image.new("RGB", (5, 3))
    im.putdata([(x * 50, y * 100, 7) for y in range(3) for x in range(5)])
    im.save("png_pillow_rgb8.png")

    im = Image.new("RGBA", (4, 2))
    im.putdata([(x * 60, y * 200, 30, 255 - x * 80) for y in range(2) for x in range(4)])
    im.save("png_pillow_rgba8.png")

    im = Image.new("1", (10, 2))
    im.putdata([(x + y) % 2 * 255 for y in range(2) for x in range(10)])
    im.save("png_pillow_gray1.png")

    im = Image.new("I;16", (3, 2))
    im.putdata([0, 1000, 65535, 256, 40000, 12345])
    im.save("png_pillow_gray16.png")

    im = Image.new("P", (3, 2))
    im.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])
    im.putdata([0, 1, 2, 3, 2, 1])
    im.save("png_pillow_pal.png", transparency=bytes([0, 128]))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


# Adam7: (start x, start y, step x, step y) of each pass.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def pack_row(samples, depth):
    if depth == 8:
        return bytes(samples)
    out = bytearray()
    acc = 0
    n = 0
    for s in samples:
        acc = (acc << depth) | s
        n += depth
        if n == 8:
            out.append(acc)
            acc = n = 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def interlaced(path, width, height, depth, colour_type, pixel):
    """pixel(x, y) gives the list of samples of one pixel."""
    raw = bytearray()
    for sx, sy, dx, dy in ADAM7:
        xs = range(sx, width, dx)
        if not xs:
            continue
        for y in range(sy, height, dy):
            samples = [s for x in xs for s in pixel(x, y)]
            raw += b"\x00" + pack_row(samples, depth)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 1)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    pillow_files()
    interlaced("png_adam7_rgb8.png", 9, 7, 8, 2, lambda x, y: [x * 20, y * 30, (x + y) * 5])
    interlaced("png_adam7_gray2.png", 11, 6, 2, 0, lambda x, y: [(x + 2 * y) % 4])
