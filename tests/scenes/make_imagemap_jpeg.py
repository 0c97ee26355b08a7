#!/usr/bin/python3
"""Makes imagemap_jpeg.jpg beside this file: a 16 x 16 stand-in for the
4096 x 4096 image that the whole-program benchmark writes for
bench/scenes/imagemap_jpeg.qel, so that the scene checks, which find files
in this folder, can parse that scene. Run with Debian's /usr/bin/python3
(it has Pillow).
"""
import os

from PIL import Image

im = Image.new("RGB", (16, 16))
im.putdata([(x * 17, y * 17, 255 - x * 8 - y * 7) for y in range(16) for x in range(16)])
im.save(os.path.join(os.path.dirname(os.path.abspath(__file__)), "imagemap_jpeg.jpg"), quality=85)
