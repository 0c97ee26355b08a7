#!/usr/bin/python3
"""Generates source/backend/support/radsamples.cpp: the table of 1600
cosine-weighted directions of the upper hemisphere used by the legacy
direction generator and the radiosity code.

A cosine-weighted direction is a point spread uniformly over the unit disc
(its first and third components) lifted onto the hemisphere, the second
component being the height. The points are chosen one at a time by
best-candidate sampling in the disc: of several random candidates, the one
farthest from the points already chosen is taken. Every prefix of the table is
therefore itself a well-spread cosine-weighted set, which matters because the
generators cycle through the first n entries only. The rim has no neighbours
beyond it and would draw too many points (too many low directions), so a
candidate's distance to the rim, times RIM_FACTOR, counts as a neighbour
distance too; the factor is the one that keeps the mean height of every prefix
closest to that of the cosine-weighted distribution.

Each direction is stored as three bytes (b0, b1, b2) decoded as
x = b0 * 2/255 - 1, y = b1 / 255, z = b2 * 2/255 - 1; the byte triple closest
in direction whose decoded length lies within [0.9955, 1.0055] is chosen.

The first three entries and the last one are fixed. The output is
deterministic: run it with /usr/bin/python3 from the repository root.

    /usr/bin/python3 scripts/make-rad-samples.py
"""

import math
import os
import random
import sys

COUNT = 1600
FIXED_FIRST = [(250, 71, 127), (116, 251, 109), (146, 191, 45)]
FIXED_LAST = (221, 172, 117)

# Lowest height of a generated direction; bounds the disc the points fill.
MIN_HEIGHT = 0.12
DISC_RADIUS = math.sqrt(1.0 - MIN_HEIGHT * MIN_HEIGHT)
CANDIDATES = 40
RIM_FACTOR = 5.0
SEED = 1

LENGTH_LOW = 0.9955
LENGTH_HIGH = 1.0055

OUTPUT = os.path.join("source", "backend", "support", "radsamples.cpp")


def decode(b):
    return (b[0] * 2.0 / 255.0 - 1.0, b[1] / 255.0, b[2] * 2.0 / 255.0 - 1.0)


def normalised(v):
    n = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    return (v[0] / n, v[1] / n, v[2] / n)


class Grid:
    """Points of the disc in square cells, for nearest-distance queries."""

    def __init__(self, cell):
        self.cell = cell
        self.cells = {}

    def key(self, p):
        return (int(math.floor(p[0] / self.cell)), int(math.floor(p[1] / self.cell)))

    def add(self, p):
        self.cells.setdefault(self.key(p), []).append(p)

    def nearest_sqr(self, p):
        """Squared distance to the nearest point, searched ring by ring."""
        cx, cy = self.key(p)
        best = float("inf")
        max_ring = int(2.0 / self.cell) + 2
        for ring in range(max_ring + 1):
            # Points of this ring are at least (ring - 1) cells away.
            reach = (ring - 1) * self.cell
            if ring > 0 and reach > 0 and reach * reach > best:
                break
            for ix in range(cx - ring, cx + ring + 1):
                for iy in range(cy - ring, cy + ring + 1):
                    if max(abs(ix - cx), abs(iy - cy)) != ring:
                        continue
                    for q in self.cells.get((ix, iy), ()):
                        d = (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2
                        if d < best:
                            best = d
        return best


def disc_point(rng):
    while True:
        x = rng.uniform(-DISC_RADIUS, DISC_RADIUS)
        z = rng.uniform(-DISC_RADIUS, DISC_RADIUS)
        if x * x + z * z < DISC_RADIUS * DISC_RADIUS:
            return (x, z)


def encode(d):
    """The byte triple nearest in direction to the unit vector d."""
    fx = (d[0] + 1.0) * 127.5
    fy = d[1] * 255.0
    fz = (d[2] + 1.0) * 127.5
    best = None
    for spread in (1, 2, 3):
        for bx in range(int(math.floor(fx)) - spread + 1, int(math.floor(fx)) + spread + 1):
            for by in range(int(math.floor(fy)) - spread + 1, int(math.floor(fy)) + spread + 1):
                for bz in range(int(math.floor(fz)) - spread + 1, int(math.floor(fz)) + spread + 1):
                    if not (0 <= bx <= 255 and 30 <= by <= 255 and 0 <= bz <= 255):
                        continue
                    v = decode((bx, by, bz))
                    length = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
                    if not (LENGTH_LOW <= length <= LENGTH_HIGH):
                        continue
                    cosang = (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / length
                    if best is None or cosang > best[0]:
                        best = (cosang, (bx, by, bz))
        if best is not None:
            return best[1]
    raise RuntimeError("no byte encoding for %r" % (d,))


def generate():
    rng = random.Random(SEED)
    grid = Grid(0.04)
    for b in FIXED_FIRST:
        v = normalised(decode(b))
        grid.add((v[0], v[2]))

    table = list(FIXED_FIRST)
    while len(table) < COUNT - 1:
        best = None
        for _ in range(CANDIDATES):
            p = disc_point(rng)
            d = grid.nearest_sqr(p)
            rim = RIM_FACTOR * (DISC_RADIUS - math.sqrt(p[0] * p[0] + p[1] * p[1]))
            d = min(d, rim * rim)
            if best is None or d > best[0]:
                best = (d, p)
        p = best[1]
        height = math.sqrt(max(0.0, 1.0 - p[0] * p[0] - p[1] * p[1]))
        b = encode((p[0], height, p[1]))
        table.append(b)
        v = normalised(decode(b))
        grid.add((v[0], v[2]))
    table.append(FIXED_LAST)
    return table


def check(table):
    assert len(table) == COUNT
    lengths = []
    heights = []
    for b in table:
        v = decode(b)
        lengths.append(math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]))
        heights.append(normalised(v)[1])
    assert min(lengths) >= 0.995 and max(lengths) <= 1.006, (min(lengths), max(lengths))
    assert min(heights) >= 0.117 and max(heights) <= 1.0, (min(heights), max(heights))
    for prefix in (25, 50, 100, 200, 400, 800, 1599):
        sys.stdout.write("mean height of the first %d: %.4f\n" % (prefix, sum(heights[:prefix]) / prefix))
    below = sum(1 for h in heights if h <= 0.7071) / float(COUNT)
    assert 0.44 <= below <= 0.53, below
    return min(lengths), max(lengths), min(heights), max(heights), below


def write(table, path):
    lines = []
    lines.append("// Generated by scripts/make-rad-samples.py; do not edit.")
    lines.append("// 1600 cosine-weighted directions of the upper hemisphere, three bytes each:")
    lines.append("// x = b0 * 2/255 - 1, y = b1 / 255 (the height), z = b2 * 2/255 - 1.")
    lines.append("")
    lines.append('#include "backend/support/radsamples.h"')
    lines.append("")
    lines.append("namespace qel")
    lines.append("{")
    lines.append("")
    lines.append("const BYTE_XYZ rad_samples[RAD_SAMPLE_COUNT] = {")
    per_line = 6
    for i in range(0, len(table), per_line):
        row = ", ".join("{%d, %d, %d}" % b for b in table[i:i + per_line])
        lines.append("    " + row + ",")
    lines.append("};")
    lines.append("")
    lines.append("} // namespace qel")
    lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    table = generate()
    stats = check(table)
    write(table, OUTPUT)
    sys.stdout.write("%s: lengths %.4f to %.4f, heights %.4f to %.4f, height <= 0.7071: %.3f\n"
                     % ((OUTPUT,) + stats))


if __name__ == "__main__":
    main()
