#!/usr/bin/python3
"""Makes the small TIFF fixtures of the TIFF reader tests.

Run with Debian's /usr/bin/python3 (it has Pillow) from this folder, with
libtiff's tiffcp and ImageMagick's convert on PATH. Files named
tiff_pillow_* are written by Pillow, tiff_tiffcp_* rewritten by tiffcp,
tiff_magick_* by ImageMagick and tiff_hand_* by the small writer below (for
what no program writes: odd colour maps, impossible sizes, broken strips).

tiff_expected.txt holds every pixel of every file that reads, as 8-bit
RGBA, one line per file:
    name width height r g b a r g b a ...
computed from the pictures the files were made from, and checked against
Pillow's decoding wherever Pillow reads the file. Colour is premultiplied by
alpha, as the library's RGBA conversion delivers it for unassociated alpha.
"""
import os
import struct
import subprocess
import tempfile

from PIL import Image


def colour(w, h):
    return [(x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x * 37 + y * 91) % 256)
            for y in range(h) for x in range(w)]


def grey(w, h):
    return [(x * 29 + y * 53) % 256 for y in range(h) for x in range(w)]


def alpha(w, h):
    return [(x * 61 + y * 17 + 5) % 256 for y in range(h) for x in range(w)]


# A palette of 8-bit colours and a picture of its indices.
PALETTE = [((i * 47) % 256, (i * 101 + 13) % 256, (255 - i * 3) % 256) for i in range(256)]


def indices(w, h, n):
    return [(x * 7 + y * 11) % n for y in range(h) for x in range(w)]


def premultiplied(c, a):
    return (c * a + 127) // 255


EXPECTED = {}


def expect(name, w, h, rgba):
    EXPECTED[name] = (w, h, rgba)


def check_pillow(name):
    w, h, rgba = EXPECTED[name]
    im = Image.open(name)
    im.load()
    im = im.convert("RGBA")
    assert im.size == (w, h), name
    for (r, g, b, a), (er, eg, eb, ea) in zip(im.getdata(), rgba):
        # Pillow gives straight colour; compare after premultiplying.
        assert (premultiplied(r, a), premultiplied(g, a), premultiplied(b, a), a) == (er, eg, eb, ea), name


def tiffcp(src, dst, *options):
    subprocess.run(["tiffcp", *options, src, dst], check=True)


# --- A minimal TIFF writer: little-endian, one image, one strip per
# `rows` rows, uncompressed unless the strips are given.

SHORT, LONG = 3, 4


def hand_tiff(name, width, height, bits, spp, photometric, data, rows=None, colormap=None, strips=None):
    rows = rows or max(height, 1)
    if strips is None:
        stride = (width * bits * spp + 7) // 8
        strips = [data[r * stride:(r + rows) * stride] for r in range(0, max(height, 1), rows)]
    entries = [
        (256, LONG, [width]),
        (257, LONG, [height]),
        (258, SHORT, [bits] * spp),
        (259, SHORT, [1]),
        (262, SHORT, [photometric]),
        (273, LONG, None),  # strip offsets, filled below
        (277, SHORT, [spp]),
        (278, LONG, [rows]),
        (279, LONG, [len(s) for s in strips]),
    ]
    if colormap is not None:
        entries.append((320, SHORT, colormap))
    entries.sort()
    # Layout: header, strips, out-of-line values, IFD.
    out = bytearray(b"II*\0\0\0\0\0")
    offsets = []
    for s in strips:
        offsets.append(len(out))
        out += s
    entries = [(t, k, offsets if v is None else v) for t, k, v in entries]
    blobs = {}
    for tag, kind, values in entries:
        size = 2 if kind == SHORT else 4
        if len(values) * size > 4:
            if len(out) % 2:
                out += b"\0"
            blobs[tag] = len(out)
            out += struct.pack("<%d%s" % (len(values), "H" if kind == SHORT else "I"), *values)
    if len(out) % 2:
        out += b"\0"
    struct.pack_into("<I", out, 4, len(out))
    out += struct.pack("<H", len(entries))
    for tag, kind, values in entries:
        size = 2 if kind == SHORT else 4
        if tag in blobs:
            out += struct.pack("<HHII", tag, kind, len(values), blobs[tag])
        else:
            field = struct.pack("<%d%s" % (len(values), "H" if kind == SHORT else "I"), *values)
            out += struct.pack("<HHI", tag, kind, len(values)) + field.ljust(4, b"\0")
    out += struct.pack("<I", 0)
    with open(name, "wb") as f:
        f.write(out)


def palette_map16(n):
    return ([PALETTE[i][0] * 257 for i in range(n)] + [PALETTE[i][1] * 257 for i in range(n)] +
            [PALETTE[i][2] * 257 for i in range(n)])


def main():
    tmp = tempfile.mkdtemp()

    # RGB in one uncompressed strip, then LZW in tiles with partial edge tiles.
    w, h = 20, 18
    rgb = Image.new("RGB", (w, h))
    rgb.putdata(colour(w, h))
    rgb.save("tiff_pillow_rgb.tif")
    expect("tiff_pillow_rgb.tif", w, h, [(r, g, b, 255) for r, g, b in colour(w, h)])
    tiffcp("tiff_pillow_rgb.tif", "tiff_tiffcp_rgb_lzw_tiled.tif", "-c", "lzw", "-t", "-w", "16", "-l", "16")
    expect("tiff_tiffcp_rgb_lzw_tiled.tif", *EXPECTED["tiff_pillow_rgb.tif"])

    # Grey, PackBits, three rows a strip.
    w, h = 9, 7
    g = Image.new("L", (w, h))
    g.putdata(grey(w, h))
    g.save(os.path.join(tmp, "grey.tif"))
    tiffcp(os.path.join(tmp, "grey.tif"), "tiff_tiffcp_grey_packbits.tif", "-c", "packbits", "-r", "3")
    expect("tiff_tiffcp_grey_packbits.tif", w, h, [(v, v, v, 255) for v in grey(w, h)])

    # RGBA (unassociated alpha), Deflate.
    w, h = 6, 5
    rgba = Image.new("RGBA", (w, h))
    rgba.putdata([c + (a,) for c, a in zip(colour(w, h), alpha(w, h))])
    rgba.save("tiff_pillow_rgba_deflate.tif", compression="tiff_adobe_deflate")
    expect("tiff_pillow_rgba_deflate.tif", w, h,
           [(premultiplied(r, a), premultiplied(g, a), premultiplied(b, a), a)
            for (r, g, b), a in zip(colour(w, h), alpha(w, h))])

    # 8-bit palette: LZW strips of two rows, and the same in LZW tiles
    # (libtiff's own reading without a file mapping refuses small
    # uncompressed tiles). The colour map holds 257 v for each 8-bit v.
    w, h = 11, 5
    hand_tiff(os.path.join(tmp, "pal.tif"), w, h, 8, 1, 3, bytes(indices(w, h, 256)),
              colormap=palette_map16(256))
    tiffcp(os.path.join(tmp, "pal.tif"), "tiff_tiffcp_pal8_lzw.tif", "-c", "lzw", "-r", "2")
    tiffcp(os.path.join(tmp, "pal.tif"), "tiff_tiffcp_pal8_tiled.tif", "-c", "lzw", "-t", "-w", "16", "-l", "16")
    pal_rgba = [PALETTE[i] + (255,) for i in indices(w, h, 256)]
    expect("tiff_tiffcp_pal8_lzw.tif", w, h, pal_rgba)
    expect("tiff_tiffcp_pal8_tiled.tif", w, h, pal_rgba)

    # Bilevel, CCITT Group 4.
    w, h = 13, 4
    bits = [1 if (x + y) % 3 == 0 else 0 for y in range(h) for x in range(w)]
    b = Image.new("1", (w, h))
    b.putdata([255 * v for v in bits])
    b.save(os.path.join(tmp, "bits.tif"))
    tiffcp(os.path.join(tmp, "bits.tif"), "tiff_tiffcp_bilevel_g4.tif", "-c", "g4")
    expect("tiff_tiffcp_bilevel_g4.tif", w, h, [(255 * v, 255 * v, 255 * v, 255) for v in bits])

    # 16-bit RGB: every 8-bit value v stored as 257 v.
    w, h = 5, 3
    src = Image.new("RGB", (w, h))
    src.putdata(colour(w, h))
    src.save(os.path.join(tmp, "src.png"))
    subprocess.run(["convert", os.path.join(tmp, "src.png"), "-depth", "16", "-compress", "None",
                    "tiff_magick_rgb16.tif"], check=True)
    expect("tiff_magick_rgb16.tif", w, h, [(r, g, b, 255) for r, g, b in colour(w, h)])

    # Hand-made palette files: a 4-bit palette (two indices a byte) and an
    # 8-bit palette whose colour map stays at or below 255. (A 16-bit
    # palette needs a colour map of 393 kB; the tests write it with libtiff.)
    w, h = 5, 3
    idx = indices(w, h, 16)
    packed = bytearray()
    for y in range(h):
        row = idx[y * w:(y + 1) * w] + [0]
        packed += bytes((row[i] << 4) | row[i + 1] for i in range(0, w, 2))
    hand_tiff("tiff_hand_pal4.tif", w, h, 4, 1, 3, bytes(packed), colormap=palette_map16(16))
    expect("tiff_hand_pal4.tif", w, h, [PALETTE[i] + (255,) for i in idx])

    w, h = 4, 3
    idx = indices(w, h, 256)
    small = [PALETTE[i][0] for i in range(256)] + [PALETTE[i][1] for i in range(256)] + \
        [PALETTE[i][2] for i in range(256)]
    hand_tiff("tiff_hand_pal8_map255.tif", w, h, 8, 1, 3, bytes(idx), colormap=small)
    expect("tiff_hand_pal8_map255.tif", w, h, [PALETTE[i] + (255,) for i in idx])

    # Impossible sizes: a width of 0, and 65535 x 65535 over a few bytes.
    hand_tiff("tiff_hand_width0.tif", 0, 4, 8, 1, 1, b"", strips=[b"\0"])
    hand_tiff("tiff_hand_huge.tif", 65535, 65535, 8, 1, 1, b"", strips=[b"\0" * 16])

    # A strip that fails to decode: LZW data that is no LZW code stream.
    hand_tiff("tiff_hand_bad_lzw.tif", 4, 2, 8, 1, 1, b"", strips=[b"\xff" * 8])
    with open("tiff_hand_bad_lzw.tif", "r+b") as f:
        data = bytearray(f.read())
    # Compression (tag 259) becomes 5, LZW.
    pos = data.index(struct.pack("<HHI", 259, SHORT, 1))
    struct.pack_into("<H", data, pos + 8, 5)
    with open("tiff_hand_bad_lzw.tif", "wb") as f:
        f.write(data)
    # The same for an 8-bit palette file: the strip road fails too.
    hand_tiff("tiff_hand_pal8_bad_lzw.tif", 4, 2, 8, 1, 3, b"", strips=[b"\xff" * 8],
              colormap=palette_map16(256))
    with open("tiff_hand_pal8_bad_lzw.tif", "r+b") as f:
        data = bytearray(f.read())
    pos = data.index(struct.pack("<HHI", 259, SHORT, 1))
    struct.pack_into("<H", data, pos + 8, 5)
    with open("tiff_hand_pal8_bad_lzw.tif", "wb") as f:
        f.write(data)

    # Pillow reads 16-bit RGB only in part, and takes every colour map as
    # 16-bit values.
    for name in EXPECTED:
        if name not in ("tiff_magick_rgb16.tif", "tiff_hand_pal8_map255.tif"):
            check_pillow(name)
    with open("tiff_expected.txt", "w") as out:
        for name in sorted(EXPECTED):
            w, h, rgba = EXPECTED[name]
            out.write("%s %d %d %s\n" % (name, w, h, " ".join(str(v) for px in rgba for v in px)))


if __name__ == "__main__":
    main()
