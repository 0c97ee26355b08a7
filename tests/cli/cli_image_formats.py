"""End-to-end tests of the program: an image file of every readable format,
mapped onto a plane, comes back pixel for pixel.

Each case writes a small image (8 x 6, a different colour in every pixel)
into the case's folder: Pillow writes the formats it can, netpbm's ppmtoilbm
the IFF pictures, and the OpenEXR, Radiance HDR, 16-bit RGB PNG, 16-bit PGM
and plain PGM and PPM files are written here byte by byte. The expected
pixels are what Pillow reads back from the file (for the files it cannot
read, or reads only in part: what was written, decoded by the format's own
definition).

The scene maps the image onto the plane z = 0 with the default planar
projection: map pixel column c covers x in [c / W, (c + 1) / W), and row r
(row 0 at the top) covers y in [1 - (r + 1) / H, 1 - r / H). An orthographic
camera at <0.5, 0.5, -1> with right x and up y sees exactly the unit square,
so rendered at W x H without anti-aliasing, pixel (i, j) looks at
((i + 0.5) / W, 1 - (j + 0.5) / H), the centre of map pixel (i, j). A flat
finish (ambient 1, diffuse 0) shows the pigment as it is. With a linear
working space, `gamma 1.0` on the image and File_Gamma=1.0 on the output,
each output byte is the file's value; with `gamma 2.2` it is the value
decoded by that power. Transparent pixels show the background behind them
in proportion to their transparency. A file cut short, a POT height
file and the undefined system format are parse errors of the image_map
line.
"""

import math
import os
import shutil
import struct
import subprocess
import zlib

from PIL import Image

from cli_test import CliCase, ppm_parse

W, H = 8, 6
BACKGROUND = (0.25, 0.5, 0.75)

SCENE = """#version 3.7;
global_settings { assumed_gamma 1.0 }
background { rgb <%g, %g, %g> }
camera { orthographic location <0.5, 0.5, -1> direction z right x up y }
plane { z, 0
  pigment { image_map { %%s } }
  finish { ambient 1 diffuse 0 }
}
""" % BACKGROUND


def pixels():
    """(x, y) of every pixel, row by row from the top."""
    return [(x, y) for y in range(H) for x in range(W)]


def colour(x, y):
    # Red and green alone tell every pixel apart.
    return (16 + 31 * x, 24 + 41 * y, (97 * x + 53 * y + 40) % 256)


def grey(x, y):
    return 12 + 5 * (y * W + x)


def alpha(x, y):
    return (255, 170, 85, 0)[(x + y) % 4]


def deep(x, y):
    """16-bit RGB whose low bytes vary too."""
    r, g, b = colour(x, y)
    return (r * 256 + (37 * x + 11 * y) % 256, g * 256 + (13 * x + 71 * y) % 256, b * 256 + (5 * x + 3 * y))


def deep_grey(x, y):
    return grey(x, y) * 256 + (29 * x + 7 * y) % 256


PALETTE_SIZE = 48


def palette_entry(k):
    return ((10 + 5 * k) % 256, (250 - 4 * k) % 256, (71 * k) % 256)


def palette_index(x, y):
    # A permutation of the entries: the raster order is not the palette's.
    return (7 * (y * W + x) + 3) % PALETTE_SIZE


def rgb_image():
    im = Image.new("RGB", (W, H))
    im.putdata([colour(x, y) for x, y in pixels()])
    return im


def rgba_image():
    im = Image.new("RGBA", (W, H))
    im.putdata([colour(x, y) + (alpha(x, y),) for x, y in pixels()])
    return im


def grey_image():
    im = Image.new("L", (W, H))
    im.putdata([grey(x, y) for x, y in pixels()])
    return im


def grey16_image():
    im = Image.new("I;16", (W, H))
    im.putdata([deep_grey(x, y) for x, y in pixels()])
    return im


def palette_image():
    im = Image.new("P", (W, H))
    im.putpalette([c for k in range(PALETTE_SIZE) for c in palette_entry(k)])
    im.putdata([palette_index(x, y) for x, y in pixels()])
    return im


# ---------------------------------------------------------------------------
# Files written byte by byte


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png16_rgb_bytes():
    rows = b"".join(b"\0" + b"".join(struct.pack(">3H", *deep(x, y)) for x in range(W)) for y in range(H))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 16, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b""))


def plain_pnm_bytes(magic, maxval, values):
    """A plain (text) PGM or PPM file, one image row per line."""
    per_row = len(values) // H
    lines = [" ".join(str(v) for v in values[y * per_row:(y + 1) * per_row]) for y in range(H)]
    return ("%s\n# written by the format tests\n%d %d\n%d\n%s\n" % (magic, W, H, maxval, "\n".join(lines))).encode()


def half(v):
    return struct.unpack("<e", struct.pack("<e", v))[0]


def exr_attribute(name, kind, data):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(data)) + data


def exr_bytes(values):
    """An uncompressed scanline OpenEXR file of half-float B, G and R
    channels; values maps (x, y) to (r, g, b)."""
    channels = b"".join(n + b"\0" + struct.pack("<iB3xii", 1, 0, 1, 1) for n in (b"B", b"G", b"R")) + b"\0"
    window = struct.pack("<4i", 0, 0, W - 1, H - 1)
    header = (b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + exr_attribute("channels", "chlist", channels) +
              exr_attribute("compression", "compression", b"\0") + exr_attribute("dataWindow", "box2i", window) +
              exr_attribute("displayWindow", "box2i", window) + exr_attribute("lineOrder", "lineOrder", b"\0") +
              exr_attribute("pixelAspectRatio", "float", struct.pack("<f", 1.0)) +
              exr_attribute("screenWindowCenter", "v2f", struct.pack("<ff", 0.0, 0.0)) +
              exr_attribute("screenWindowWidth", "float", struct.pack("<f", 1.0)) + b"\0")
    lines = []
    for y in range(H):
        data = b"".join(struct.pack("<%de" % W, *(values(x, y)[c] for x in range(W))) for c in (2, 1, 0))
        lines.append(struct.pack("<ii", y, len(data)) + data)
    offset = len(header) + 8 * H
    table = b""
    for line in lines:
        table += struct.pack("<Q", offset)
        offset += len(line)
    return header + table + b"".join(lines)


def rgbe(r, g, b):
    """The shared-exponent form of a colour: mantissas and exponent + 128."""
    top = max(r, g, b)
    if top < 1e-30:
        return (0, 0, 0, 0)
    _, e = math.frexp(top)
    scale = 256.0 / 2.0 ** e
    return (int(r * scale), int(g * scale), int(b * scale), e + 128)


def from_rgbe(p):
    if p[3] == 0:
        return (0.0, 0.0, 0.0)
    return tuple((m + 0.5) / 256.0 * 2.0 ** (p[3] - 128) for m in p[:3])


def hdr_bytes(encoded):
    """A Radiance file of flat (not run-length coded) RGBE rows."""
    assert encoded[0][:2] != (2, 2), "the first pixel would read as a run-length row"
    head = b"#?RADIANCE\n# written by the format tests\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (H, W)
    return head + b"".join(bytes(p) for p in encoded)


# ---------------------------------------------------------------------------
# The cases: a file name, the keyword of its type and a maker that writes
# the file into a folder and returns its expected pixels (red, green, blue,
# alpha in 0..1, row by row from the top).


def read_by_pillow(path):
    with Image.open(path) as im:
        if im.mode in ("I;16", "I;16B", "I"):
            # Deep greys, which Pillow keeps as they are.
            return [(v / 65535,) * 3 + (1.0,) for v in im.getdata()]
        return [tuple(v / 255 for v in p) for p in im.convert("RGBA").getdata()]


def by_pillow(make_image, **save):
    def make(path):
        make_image().save(path, **save)
        return read_by_pillow(path)
    return make


def tiff_palette(path):
    """A palette TIFF by Pillow. Its ColorMap holds 16-bit values: Pillow
    writes an 8-bit entry v as v * 256 (and reads it back as v), which
    stands for v * 256 / 65535 of full scale."""
    palette_image().save(path)
    with Image.open(path) as im:
        colour_map = im.tag_v2[320]
        n = len(colour_map) // 3
        return [tuple(colour_map[k * n + i] / 65535 for k in range(3)) + (1.0,) for i in im.getdata()]


def by_bytes(data, expected=None):
    """A file written here, read back by Pillow unless expected is given."""
    def make(path):
        with open(path, "wb") as f:
            f.write(data())
        return expected() if expected else read_by_pillow(path)
    return make


def by_ppmtoilbm(make_image, *flags):
    def make(path):
        source = path + ".ppm"
        make_image().convert("RGB").save(source)
        tool = shutil.which("ppmtoilbm")
        assert tool, "netpbm's ppmtoilbm is needed (scripts/install-deps installs it)"
        with open(path, "wb") as out:
            subprocess.run([tool, *flags, source], stdout=out, stderr=subprocess.DEVNULL, check=True)
        with Image.open(source) as im:
            return [tuple(v / 255 for v in p) + (1.0,) for p in im.getdata()]
    return make


def hdr_case():
    encoded = [rgbe(*(c / 255 for c in colour(x, y))) for x, y in pixels()]
    return by_bytes(lambda: hdr_bytes(encoded), lambda: [from_rgbe(p) + (1.0,) for p in encoded])


def exr_case():
    def values(x, y):
        return tuple(half(c / 255) for c in colour(x, y))
    return by_bytes(lambda: exr_bytes(values), lambda: [values(x, y) + (1.0,) for x, y in pixels()])


CASES = [
    ("gif palette", "palette.gif", "gif", by_pillow(palette_image, optimize=False)),
    ("tga rgb", "rgb.tga", "tga", by_pillow(rgb_image)),
    ("tga rgba rle", "rgba_rle.tga", "tga", by_pillow(rgba_image, compression="tga_rle")),
    ("tga grey", "grey.tga", "tga", by_pillow(grey_image)),
    ("tga palette", "palette.tga", "tga", by_pillow(palette_image)),
    ("iff palette byterun1", "palette.iff", "iff", by_ppmtoilbm(palette_image, "-maxplanes", "8", "-compress")),
    ("iff 24 planes", "deep.iff", "iff", by_ppmtoilbm(rgb_image, "-24force", "-nocompress")),
    ("pgm", "grey.pgm", "pgm", by_pillow(grey_image)),
    ("pgm 16-bit", "grey16.pgm", "pgm",
     by_bytes(lambda: b"P5\n%d %d\n65535\n" % (W, H) +
              struct.pack(">%dH" % (W * H), *[deep_grey(x, y) for x, y in pixels()]))),
    ("pgm plain", "plain.pgm", "pgm",
     by_bytes(lambda: plain_pnm_bytes("P2", 255, [grey(x, y) for x, y in pixels()]),
              lambda: [(grey(x, y) / 255,) * 3 + (1.0,) for x, y in pixels()])),
    ("ppm", "rgb.ppm", "ppm", by_pillow(rgb_image)),
    ("ppm plain", "plain.ppm", "ppm",
     by_bytes(lambda: plain_pnm_bytes("P3", 255, [c for x, y in pixels() for c in colour(x, y)]),
              lambda: [tuple(c / 255 for c in colour(x, y)) + (1.0,) for x, y in pixels()])),
    ("png rgb", "rgb.png", "png", by_pillow(rgb_image)),
    ("png rgb 16-bit", "rgb16.png", "png",
     by_bytes(png16_rgb_bytes, lambda: [tuple(c / 65535 for c in deep(x, y)) + (1.0,) for x, y in pixels()])),
    ("png grey", "grey.png", "png", by_pillow(grey_image)),
    ("png grey 16-bit", "grey16.png", "png", by_pillow(grey16_image)),
    ("png rgba", "rgba.png", "png", by_pillow(rgba_image)),
    ("png palette", "palette.png", "png", by_pillow(palette_image)),
    ("jpeg rgb", "rgb.jpg", "jpeg", by_pillow(rgb_image, quality=95, subsampling=0)),
    ("jpeg grey", "grey.jpeg", "jpeg", by_pillow(grey_image, quality=95)),
    ("tiff rgb", "rgb.tif", "tiff", by_pillow(rgb_image)),
    ("tiff rgba lzw", "rgba.tiff", "tiff", by_pillow(rgba_image, compression="tiff_lzw")),
    ("tiff grey", "grey.tif", "tiff", by_pillow(grey_image)),
    ("tiff palette", "palette.tif", "tiff", tiff_palette),
    ("bmp rgb", "rgb.bmp", "bmp", by_pillow(rgb_image)),
    ("bmp palette", "palette.bmp", "bmp", by_pillow(palette_image)),
    ("exr half", "half.exr", "exr", exr_case()),
    ("hdr", "flat.hdr", "hdr", hdr_case()),
]

# The warning the `tiff` keyword gives once the scene is read.
TIFF_WARNING = "This rendering uses the following experimental feature(s): TIFF image support."

# Readers that take the colours as they are stored, whatever gamma is asked.
NO_GAMMA = ("iff",)

# Files whose colours reach the image premultiplied by alpha: the TIFF
# library hands over RGBA pixels so, the reader keeps the image
# premultiplied and decodes those values. Gamma then acts on alpha times
# colour, and a pixel of alpha a and colour c shows transfer(a c) where a
# straight-alpha file shows a transfer(c); both are a c at gamma 1.
PREMULTIPLIED = ("tiff rgba lzw",)


def composite(pixel, transfer, premultiplied=False):
    """The rendered colour of an expected pixel over the background."""
    *rgb, a = pixel
    if premultiplied:
        return tuple(transfer(a * c) + (1 - a) * b for c, b in zip(rgb, BACKGROUND))
    return tuple(a * transfer(c) + (1 - a) * b for c, b in zip(rgb, BACKGROUND))


class ImageFormats(CliCase):
    def render(self, spec):
        """The pixels of the scene with the image_map block spec rendered
        at W x H to PNG. The run must give no error and no warning but the
        one of the experimental `tiff` keyword."""
        self.write("map.qel", SCENE % spec)
        r = self.run_qeltrace("+Imap.qel", "+W%d" % W, "+H%d" % H, "-A", "-D", "+FN", "+Oout.png",
                              "File_Gamma=1.0")
        self.assertSuccess(r)
        self.assertNotIn("Error", r.err, r)
        text = r.err.replace("\n ", " ")
        warnings = 0
        if spec.startswith("tiff "):
            self.assertIn(TIFF_WARNING, text, r)
            warnings = 1
        self.assertEqual(text.count("Warning:"), warnings, r)
        with Image.open(self.path("out.png")) as im:
            self.assertEqual((im.mode, im.size), ("RGB", (W, H)))
            return list(im.getdata())

    def assertImage(self, got, expected, transfer=lambda c: c, premultiplied=False):
        want = [tuple(round(255 * v) for v in composite(p, transfer, premultiplied)) for p in expected]
        # The pixels differ from one another, so a uniform render cannot pass.
        self.assertGreater(len(set(want)), W * H // 2, want)
        self.assertGreater(len(set(got)), W * H // 2, got)
        bad = [(i % W, i // W, g, e) for i, (g, e) in enumerate(zip(got, want))
               if max(abs(a - b) for a, b in zip(g, e)) > 1]
        self.assertEqual(bad, [], "pixels (x, y, rendered, expected) more than one step off")

    def test_every_format_maps_pixel_for_pixel(self):
        for name, file, keyword, make in CASES:
            with self.subTest(name):
                expected = make(self.path(file))
                self.assertImage(self.render('%s "%s" gamma 1.0' % (keyword, file)), expected)

    def test_the_file_name_alone_tells_the_type_by_its_extension(self):
        seen = set()
        for name, file, keyword, make in CASES:
            extension = os.path.splitext(file)[1]
            if extension in seen:
                continue
            seen.add(extension)
            with self.subTest(name):
                expected = make(self.path(file))
                self.assertImage(self.render('"%s" gamma 1.0' % file), expected)

    def test_the_gamma_of_the_scene_decodes_every_format(self):
        for name, file, keyword, make in CASES:
            with self.subTest(name):
                expected = make(self.path(file))
                transfer = (lambda c: c) if keyword in NO_GAMMA else (lambda c: c ** 2.2)
                self.assertImage(self.render('%s "%s" gamma 2.2' % (keyword, file)), expected, transfer,
                                 name in PREMULTIPLIED)

    def test_deep_files_keep_their_low_bytes(self):
        # Rendered to a 16-bit PPM file: an 8-bit reading of these files
        # would be off by up to 255 steps.
        for name, file, keyword, make in CASES:
            if "16-bit" not in name:
                continue
            with self.subTest(name):
                expected = make(self.path(file))
                self.write("map.qel", SCENE % ('%s "%s" gamma 1.0' % (keyword, file)))
                r = self.run_qeltrace("+Imap.qel", "+W%d" % W, "+H%d" % H, "-A", "-D", "+FP16", "+Oout.ppm",
                                      "File_Gamma=1.0")
                self.assertSuccess(r)
                w, h, maxval, data = ppm_parse(self.read("out.ppm"))
                self.assertEqual((w, h, maxval), (W, H, 65535))
                got = struct.unpack(">%dH" % (3 * W * H), data)
                bad = [(i % W, i // W) for i, p in enumerate(expected)
                       if max(abs(got[3 * i + c] - p[c] * 65535) for c in range(3)) > 2]
                self.assertEqual(bad, [])

    def test_a_damaged_file_is_a_parse_error_of_its_line(self):
        seen = set()
        for name, file, keyword, make in CASES:
            if keyword in seen:
                continue
            seen.add(keyword)
            with self.subTest(name):
                make(self.path(file))
                data = self.read(file)
                with open(self.path(file), "wb") as f:
                    f.write(data[:len(data) // 2])
                self.write("map.qel", SCENE % ('%s "%s"' % (keyword, file)))
                r = self.run_qeltrace("+Imap.qel", "+W%d" % W, "+H%d" % H, "-D", "+FN", "+Oout.png")
                self.assertEqual(r.code, 1, r)
                self.assertRegex(r.err.replace("\n ", " "), r"\nFile 'map\.qel' line 6: Parse Error: \S", r)
                self.assertNotIn("Fatal error in renderer", r.err, r)
                self.assertIn("Render failed\n", r.err, r)
                self.assertFalse(os.path.exists(self.path("out.png")))

    def test_height_files_and_the_system_format_are_refused(self):
        # A POT file: a GIF whose left half holds the high bytes of 16-bit
        # heights and whose right half the low bytes. It is read only as
        # heights, never as an image map. The system format is not defined
        # on this platform.
        im = Image.new("P", (2 * W, H))
        im.putpalette([v for v in range(256) for _ in range(3)])
        im.putdata([(deep_grey(x % W, y) >> (0 if x >= W else 8)) & 0xFF for y in range(H) for x in range(2 * W)])
        im.save(self.path("heights.pot"), format="GIF", optimize=False)
        rgb_image().save(self.path("rgb.png"))
        for spec, text in (('pot "heights.pot"', "File type not supported here."),
                           ('sys "rgb.png"', "This platform has not defined a SYS file type")):
            with self.subTest(spec):
                self.write("map.qel", SCENE % spec)
                r = self.run_qeltrace("+Imap.qel", "+W%d" % W, "+H%d" % H, "-D", "+FN", "+Oout.png")
                self.assertEqual(r.code, 1, r)
                self.assertIn("\nFile 'map.qel' line 6: Parse Error: %s\n" % text, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("out.png")))
