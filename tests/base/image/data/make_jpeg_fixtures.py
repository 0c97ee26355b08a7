#!/usr/bin/python3
"""Makes the small JPEG fixtures of the JPEG reader tests.

Run with Debian's /usr/bin/python3 (it has Pillow) from this folder, with
ImageMagick's convert on PATH. Files named jpeg_pillow_* are written by
Pillow, jpeg_magick_* by ImageMagick. jpeg_expected.txt holds Pillow's
decoding of every file the reader accepts, one line per file:
    name width height channels sample...
"""
import os
import subprocess
import tempfile

from PIL import Image


def colour(w, h):
    im = Image.new("RGB", (w, h))
    im.putdata([(x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x * 37 + y * 91) % 256)
                for y in range(h) for x in range(w)])
    return im


def grey(w, h):
    im = Image.new("L", (w, h))
    im.putdata([(x * 29 + y * 53) % 256 for y in range(h) for x in range(w)])
    return im


def magick(im, name, *options):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src.png")
        im.save(src)
        subprocess.run(["convert", src, *options, name], check=True)


def main():
    colour(16, 12).save("jpeg_pillow_rgb.jpg", quality=90)
    colour(13, 7).save("jpeg_pillow_rgb_prog.jpg", quality=95, progressive=True, subsampling=0)
    grey(15, 9).save("jpeg_pillow_gray.jpg", quality=85)
    grey(9, 5).save("jpeg_pillow_gray_prog.jpg", quality=75, progressive=True)
    Image.new("CMYK", (4, 4), (10, 200, 30, 40)).save("jpeg_pillow_cmyk.jpg")
    magick(colour(11, 6), "jpeg_magick_rgb.jpg", "-quality", "80", "-sampling-factor", "2x1")
    magick(grey(7, 10), "jpeg_magick_gray_prog.jpg", "-colorspace", "Gray", "-interlace", "JPEG",
           "-quality", "70")

    names = ["jpeg_pillow_rgb.jpg", "jpeg_pillow_rgb_prog.jpg", "jpeg_pillow_gray.jpg",
             "jpeg_pillow_gray_prog.jpg", "jpeg_magick_rgb.jpg", "jpeg_magick_gray_prog.jpg"]
    with open("jpeg_expected.txt", "w") as out:
        for name in names:
            im = Image.open(name)
            im.load()
            channels = 1 if im.mode == "L" else 3
            assert im.mode in ("L", "RGB"), (name, im.mode)
            data = im.tobytes()
            out.write("%s %d %d %d %s\n" % (name, im.size[0], im.size[1], channels, " ".join(map(str, data))))


if __name__ == "__main__":
    main()
