#!/usr/bin/python3
"""Makes the small OpenEXR fixtures of the OpenEXR reader tests.

Run from this folder with the OpenEXR tools (exrmaketiled) on PATH. Files
named exr_handmade_* are written here byte by byte as uncompressed scanline
files; exr_tiled_* are the OpenEXR library's own tiled, compressed copies of
them made by exrmaketiled. exr_expected.txt holds, one line per file, the
pixels the library's RGBA interface delivers:
    name width height r g b a ...
(values as the half floats the interface carries; a missing alpha is 1 and
luminance is gray).
"""
import struct
import subprocess

HALF, FLOAT = 1, 2


def as_half(v):
    return struct.unpack("<e", struct.pack("<e", v))[0]


def attr(name, type_name, data):
    return name.encode() + b"\0" + type_name.encode() + b"\0" + struct.pack("<i", len(data)) + data


def box(x0, y0, x1, y1):
    return struct.pack("<iiii", x0, y0, x1, y1)


def exr(width, height, channels, origin=(0, 0)):
    """channels: {name: (pixel type, function (x, y) -> value)}."""
    x0, y0 = origin
    names = sorted(channels)
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", channels[n][0], 0, 1, 1) for n in names) + b"\0"
    window = box(x0, y0, x0 + width - 1, y0 + height - 1)
    header = (b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + attr("channels", "chlist", chlist) +
              attr("compression", "compression", b"\0") + attr("dataWindow", "box2i", window) +
              attr("displayWindow", "box2i", window) + attr("lineOrder", "lineOrder", b"\0") +
              attr("pixelAspectRatio", "float", struct.pack("<f", 1.0)) +
              attr("screenWindowCenter", "v2f", struct.pack("<ff", 0.0, 0.0)) +
              attr("screenWindowWidth", "float", struct.pack("<f", 1.0)) + b"\0")
    blocks = []
    for y in range(height):
        data = b""
        for n in names:
            kind, f = channels[n]
            data += b"".join(struct.pack("<e" if kind == HALF else "<f", f(x, y)) for x in range(width))
        blocks.append(struct.pack("<ii", y0 + y, len(data)) + data)
    offset = len(header) + 8 * height
    table = b""
    for b in blocks:
        table += struct.pack("<Q", offset)
        offset += len(b)
    return header + table + b"".join(blocks)


def red(x, y):
    return x / 8.0


def green(x, y):
    return y / 4.0 + 0.125


def blue(x, y):
    return ((x * 3 + y * 5) % 7) / 3.0  # not representable in half: rounds


def alpha(x, y):
    return ((x + 2 * y) % 5) / 4.0


def lum(x, y):
    return (x * 7 + y * 3) % 11 / 2.0


FILES = {
    # name: (width, height, channels, origin, expected (x, y) -> rgba)
    "exr_handmade_rgba_half.exr": (16, 12, {"R": (HALF, red), "G": (HALF, green), "B": (HALF, blue),
                                             "A": (HALF, alpha)}, (0, 0),
                                    lambda x, y: (red(x, y), green(x, y), blue(x, y), alpha(x, y))),
    "exr_handmade_rgb_float.exr": (15, 9, {"R": (FLOAT, red), "G": (FLOAT, green), "B": (FLOAT, blue)}, (0, 0),
                                   lambda x, y: (red(x, y), green(x, y), blue(x, y), 1.0)),
    "exr_handmade_y_half.exr": (13, 7, {"Y": (HALF, lum)}, (0, 0),
                                lambda x, y: (lum(x, y), lum(x, y), lum(x, y), 1.0)),
    "exr_handmade_window.exr": (6, 5, {"R": (HALF, red), "G": (HALF, green), "B": (HALF, blue)}, (10, 20),
                                lambda x, y: (red(x, y), green(x, y), blue(x, y), 1.0)),
}

TILED = {
    "exr_tiled_rgba_zip.exr": ("exr_handmade_rgba_half.exr", ["-t", "8", "8", "-z", "zip"]),
    "exr_tiled_y_piz.exr": ("exr_handmade_y_half.exr", ["-t", "4", "4", "-z", "piz"]),
    "exr_tiled_rgb_float_mip.exr": ("exr_handmade_rgb_float.exr", ["-m", "-t", "8", "8", "-z", "rle"]),
}


def main():
    lines = []
    expected = {}
    for name, (w, h, channels, origin, rgba) in FILES.items():
        with open(name, "wb") as f:
            f.write(exr(w, h, channels, origin))
        values = [as_half(v) for y in range(h) for x in range(w) for v in rgba(x, y)]
        expected[name] = (w, h, values)
    for name, (source, options) in TILED.items():
        subprocess.run(["exrmaketiled", *options, source, name], check=True)
        expected[name] = expected[source]
    for name in sorted(expected):
        w, h, values = expected[name]
        lines.append(" ".join([name, str(w), str(h)] + [repr(v) for v in values]))
    with open("exr_expected.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
