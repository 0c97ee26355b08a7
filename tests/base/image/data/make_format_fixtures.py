#!/usr/bin/python3
"""Makes the small TGA, PPM/PGM, BMP and HDR fixtures of the reader tests.

Run with Debian's /usr/bin/python3 (it has Pillow) from this folder, with
ImageMagick 6 (Debian's imagemagick package) at /usr/bin/convert. Files named
*_pillow_* are written by Pillow, *_magick_* by ImageMagick, and *_handmade_*
here, for layouts neither tool writes. The fuzz targets' seed corpora are
copies of some of these files.
"""
import shutil
import subprocess

from PIL import Image

CONVERT = "/usr/bin/convert"


def palette_image():
    im = Image.new("P", (5, 3))
    im.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])
    im.putdata([(x + y) % 4 for y in range(3) for x in range(5)])
    return im


def rgb_image():
    im = Image.new("RGB", (5, 3))
    im.putdata([(x * 50, y * 100, 7) for y in range(3) for x in range(5)])
    return im


def rgba_image():
    im = Image.new("RGBA", (4, 2))
    im.putdata([(x * 60, y * 200, 30, 255 - x * 80) for y in range(2) for x in range(4)])
    return im


def pillow_files():
    rgb_image().save("tga_pillow_rgb_bottomup.tga")
    rgba_image().save("tga_pillow_rgba_rle.tga", compression="tga_rle")
    palette_image().save("tga_pillow_pal_rle.tga", compression="tga_rle")
    im = Image.new("L", (3, 2))
    im.putdata([0, 40, 80, 120, 160, 255])
    im.save("tga_pillow_grey.tga")

    rgb_image().save("ppm_pillow_rgb.ppm")
    im = Image.new("I", (3, 2))
    im.putdata([0, 1000, 65535, 256, 40000, 12345])
    im.save("pgm_pillow_grey16.pgm")

    rgb_image().save("bmp_pillow_rgb24.bmp")
    rgba_image().save("bmp_pillow_rgba32.bmp")
    palette_image().save("bmp_pillow_pal8.bmp")
    im = Image.new("1", (10, 2))
    im.putdata([(x + y) % 2 * 255 for y in range(2) for x in range(10)])
    im.save("bmp_pillow_bit1.bmp")


def magick_files():
    palette_image().save("magick_source.bmp")
    try:
        subprocess.run([CONVERT, "magick_source.bmp", "-compress", "none", "ppm_magick_plain.ppm"], check=True)
        subprocess.run([CONVERT, "magick_source.bmp", "-colorspace", "gray", "-compress", "none",
                        "pgm_magick_plain.pgm"], check=True)
        subprocess.run([CONVERT, "magick_source.bmp", "-compress", "RLE", "BMP3:bmp_magick_rle8.bmp"], check=True)
        # ImageMagick's default BMP has the 124-byte header; 4 colours give 4 bits.
        subprocess.run([CONVERT, "magick_source.bmp", "BMP:bmp_magick_v5_pal4.bmp"], check=True)
        # A vertical gradient from red to blue, run-length encoded.
        subprocess.run([CONVERT, "-size", "10x3", "gradient:red-blue", "hdr_magick_rle.hdr"], check=True)
    finally:
        subprocess.run(["rm", "-f", "magick_source.bmp"], check=True)


def handmade_files():
    # Width 5 is below the run-length form, so rows are flat; the second row
    # is one pixel and a repeat pixel of the old form (1,1,1,4: four more).
    header = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n+Y 2 +X 5\n"
    row0 = bytes([128, 64, 32, 129, 0, 0, 0, 0, 255, 255, 255, 136, 128, 128, 128, 128, 10, 20, 30, 140])
    row1 = bytes([128, 0, 0, 130, 1, 1, 1, 4])
    with open("hdr_handmade_oldform.hdr", "wb") as f:
        f.write(header + row0 + row1)


def corpora():
    seeds = {
        "targa_fuzz": ["tga_pillow_rgb_bottomup.tga", "tga_pillow_rgba_rle.tga", "tga_pillow_pal_rle.tga",
                       "tga_pillow_grey.tga"],
        "ppm_fuzz": ["ppm_pillow_rgb.ppm", "pgm_pillow_grey16.pgm", "ppm_magick_plain.ppm", "pgm_magick_plain.pgm"],
        "bmp_fuzz": ["bmp_pillow_rgb24.bmp", "bmp_pillow_rgba32.bmp", "bmp_pillow_pal8.bmp", "bmp_pillow_bit1.bmp",
                     "bmp_magick_rle8.bmp", "bmp_magick_v5_pal4.bmp"],
        "hdr_fuzz": ["hdr_magick_rle.hdr", "hdr_handmade_oldform.hdr"],
    }
    for target, files in seeds.items():
        for name in files:
            shutil.copy(name, "../../../fuzz/corpus/%s/%s" % (target, name))


if __name__ == "__main__":
    pillow_files()
    magick_files()
    handmade_files()
    corpora()
