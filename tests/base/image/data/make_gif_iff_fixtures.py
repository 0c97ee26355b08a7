#!/usr/bin/python3
"""Makes the GIF, POT and IFF ILBM fixtures of the reader tests.

Run with Debian's /usr/bin/python3 (it has Pillow) from this folder, with
ImageMagick 6 at /usr/bin/convert and netpbm's ppmtoilbm and ilbmtoppm.
Files named *_pillow_* are written by Pillow, *_magick_* by ImageMagick,
*_netpbm_* by ppmtoilbm and *_handmade_* here (code streams of literal codes,
which no encoder writes). gif_iff_expected.txt holds, per file, its width,
height and every pixel (of the files of a few hundred pixels) as red, green, blue and alpha, as Pillow reads the GIF
files and as ilbmtoppm decodes the ILBM files; for POT files the pixels are
the 16-bit heights made from Pillow's reading of the indices.
"""
import os
import subprocess

from PIL import Image

CONVERT = "/usr/bin/convert"


def pattern(w, h, colours, seed):
    """Indices that are neither flat nor periodic, so that the codes vary."""
    s = seed
    out = []
    for y in range(h):
        for x in range(w):
            s = (s * 1103515245 + 12345) & 0x7FFFFFFF
            out.append((x + 2 * y + (s >> 16)) % colours)
    return out


def palette(colours):
    p = []
    for i in range(colours):
        p += [(i * 37 + 11) % 256, (i * 91 + 3) % 256, (255 - i * 13) % 256]
    return p


def palette_image(w, h, colours, seed):
    im = Image.new("P", (w, h))
    im.putpalette(palette(colours))
    im.putdata(pattern(w, h, colours, seed))
    return im


def pillow_files():
    palette_image(7, 5, 4, 1).save("gif_pillow_87a_pal4.gif", optimize=False)
    palette_image(16, 12, 16, 2).save("gif_pillow_87a_pal16.gif", optimize=False)
    palette_image(9, 6, 8, 3).save("gif_pillow_89a_transp3.gif", optimize=False, transparency=3)
    # 256 colours of noise: the code width grows to 12 bits.
    palette_image(80, 64, 256, 4).save("gif_pillow_89a_pal256.gif", optimize=False, interlace=False,
                                                    comment=b"a comment")
    # Heights: the left half holds the high bytes, the right half the low.
    heights = [(x * 4099 + y * 257) % 65536 for y in range(3) for x in range(4)]
    im = Image.new("P", (8, 3))
    im.putpalette([i for i in range(256) for _ in range(3)])
    im.putdata([heights[y * 4 + x] >> 8 if x < 4 else heights[y * 4 + x - 4] & 0xFF
                for y in range(3) for x in range(8)])
    im.save("pot_pillow_4x3.pot", format="GIF", optimize=False)
    palette_image(512, 2, 256, 5).save("pot_pillow_512.pot", format="GIF", optimize=False)
    palette_image(511, 1, 256, 6).save("pot_pillow_511.pot", format="GIF", optimize=False)


def magick_files():
    palette_image(13, 7, 32, 7).save("magick_source.png")
    try:
        subprocess.run([CONVERT, "magick_source.png", "gif_magick_pal32.gif"], check=True)
        subprocess.run([CONVERT, "magick_source.png", "-transparent", "rgb(%d,%d,%d)" % tuple(palette(32)[15:18]),
                        "gif_magick_transp.gif"], check=True)
    finally:
        os.remove("magick_source.png")


def literal_codes(indices, code_size, clear_at=()):
    """An LZW code stream of one literal code per pixel, widened as a decoder
    widens it, with clear codes before the pixels numbered in clear_at."""
    clear = 1 << code_size
    codes = []
    width = code_size + 1
    slot = top = first = None

    def reset():
        nonlocal width, slot, top, first
        codes.append((clear, width))
        width, slot, top, first = code_size + 1, clear + 2, 1 << (code_size + 1), True

    reset()
    for n, index in enumerate(indices):
        if n in clear_at:
            reset()
        codes.append((index, width))
        if first:
            first = False
            continue
        if slot < top:
            slot += 1
        if slot >= top and width < 12:
            width += 1
            top <<= 1
    codes.append((clear + 1, width))
    bits = acc = 0
    data = bytearray()
    for code, w in codes:
        acc |= code << bits
        bits += w
        while bits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        data.append(acc)
    blocks = bytearray([code_size])
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\0")


def gif_file(w, h, colours, data):
    exponent = colours.bit_length() - 2
    head = b"GIF89a" + w.to_bytes(2, "little") + h.to_bytes(2, "little") + bytes([0x80 | exponent, 0, 0])
    desc = b"," + bytes(4) + w.to_bytes(2, "little") + h.to_bytes(2, "little") + b"\0"
    return head + bytes(palette(colours)) + desc + data + b";"


def handmade_files():
    # 64 x 64 literal codes: the table fills at 12 bits and stays full.
    indices = pattern(64, 64, 256, 8)
    with open("gif_handmade_full12.gif", "wb") as f:
        f.write(gif_file(64, 64, 256, literal_codes(indices, 8)))
    # The same with clear codes, one after the table is full.
    with open("gif_handmade_clears.gif", "wb") as f:
        f.write(gif_file(64, 64, 256, literal_codes(indices, 8, clear_at=(1000, 3999))))

def check_large_files():
    """The larger files are checked by the tests against pattern() and
    palette(); Pillow reads them so."""
    for name, w, h, colours, seed in (("gif_handmade_full12.gif", 64, 64, 256, 8),
                                      ("gif_handmade_clears.gif", 64, 64, 256, 8),
                                      ("gif_pillow_89a_pal256.gif", 80, 64, 256, 4),
                                      ("pot_pillow_512.pot", 512, 2, 256, 5)):
        im = Image.open(name)
        assert im.size == (w, h), name
        assert list(im.getdata()) == pattern(w, h, colours, seed), name
        assert im.getpalette()[:3 * colours] == palette(colours), name


def netpbm_files():
    rgb = Image.new("RGB", (21, 5))
    rgb.putdata([(x * 12, 255 - y * 50, (x * y * 7) % 256) for y in range(5) for x in range(21)])
    rgb.save("netpbm_rgb.ppm")
    pal = palette_image(21, 5, 32, 9).convert("RGB")
    pal.save("netpbm_pal.ppm")
    try:
        def ilbm(source, target, *flags):
            with open(target, "wb") as out:
                subprocess.run(["ppmtoilbm", *flags, source], stdout=out, stderr=subprocess.DEVNULL, check=True)

        ilbm("netpbm_pal.ppm", "iff_netpbm_pal_plain.iff", "-nocompress")
        ilbm("netpbm_pal.ppm", "iff_netpbm_pal_byterun1.iff", "-compress")
        ilbm("netpbm_rgb.ppm", "iff_netpbm_ham6.iff", "-ham6")
        ilbm("netpbm_rgb.ppm", "iff_netpbm_24.iff", "-24force", "-compress")
    finally:
        os.remove("netpbm_rgb.ppm")
        os.remove("netpbm_pal.ppm")


def expected_line(name):
    if name.endswith(".iff"):
        ppm = subprocess.run(["ilbmtoppm", name], capture_output=True, check=True).stdout
        with open("decoded.ppm", "wb") as f:
            f.write(ppm)
        im = Image.open("decoded.ppm").convert("RGBA")
        os.remove("decoded.ppm")
        values = [v for px in im.getdata() for v in px]
    elif name.endswith(".pot"):
        src = Image.open(name)
        w, h = src.size
        if w % 2:
            return None
        idx = list(src.getdata())
        im = src
        values = [idx[y * w + x] * 256 + idx[y * w + x + w // 2] for y in range(h) for x in range(w // 2)]
        return "%s %d %d %s" % (name, w // 2, h, " ".join(map(str, values)))
    else:
        im = Image.open(name).convert("RGBA")
        values = [v for px in im.getdata() for v in px]
    w, h = im.size
    return "%s %d %d %s" % (name, w, h, " ".join(map(str, values)))


def main():
    pillow_files()
    magick_files()
    handmade_files()
    netpbm_files()
    check_large_files()
    large = ("gif_handmade_full12.gif", "gif_handmade_clears.gif", "gif_pillow_89a_pal256.gif", "pot_pillow_512.pot")
    names = sorted(n for n in os.listdir(".")
                   if n.startswith(("gif_", "pot_", "iff_")) and n.endswith((".gif", ".pot", ".iff")) and n not in large)
    lines = [line for line in map(expected_line, names) if line]
    with open("gif_iff_expected.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
