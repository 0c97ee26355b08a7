#!/usr/bin/python3
"""Generates source/backend/pattern/hexpentagon.inc: the edge codes of the 22
pavements of five hexagons, one row of 60 codes per arrangement.

The hexagon grid is the triangle grid with every hexagon made of the six
triangle cells around one of its centres. A cell (u, v) lies in row v and
spans x = u/2 .. u/2 + 1; it points up when u + v is even. In the integer
vertex coordinates (X, v) used here (x = X/2, z = v sqrt(3)/2) an up cell has
A = (u, v), B = (u + 2, v), C = (u + 1, v + 1) and a down cell A = (u + 2, v + 1),
B = (u, v + 1), C = (u + 1, v). The hexagon centres are the vertices with
X = 2 + 3v (mod 6).

Each arrangement is a periodic pavement of one pentahex (a tile of five
hexagons), two tiles per period. The period is fixed by the index rule that
the evaluator applies to the arrangement's number (INDEX below). Every pavement
of every pentahex on each of those lattices is enumerated, and the 22 free
pentahexes are given to the 22 numbers so that each appears once: a bipartite
matching in which number 1 is the straight row of five and the lower numbers
take the longer pentahexes first.

A cell's code follows the rule that the hand-made tables of one to four
hexagons follow; the script checks the rule against them (read from
pavementpatterns.cpp) before it trusts it:
  - bit 0x80 always (the hexagon's centre corner is never filled);
  - the outer side (opposite the centre) is a border when the hexagon across
    it is in another tile; the cell then also carries the centre's own bit
    (0x20 A, 0x10 B, 0x40 C);
  - at each outer corner V, with W the third hexagon at V: when the outer side
    is a border and W is in another tile too, V is a convex tile corner and
    the special-corner pair "region V about the centre" is set; when the
    outer side is not a border but W is in another tile, V is a concave tile
    corner and its force bit is set.

Before writing, every row is checked: its index rule takes 60 distinct values
that the code repeats under the period; every tile is exactly five whole
hexagons (thirty cells); the two cells on each side agree on whether it is a
border; the 22 rows lay 22 different pentahexes; and row 1 is the fixed
straight row.

    /usr/bin/python3 scripts/make-pavement-tables.py
"""

import os
import re
import sys
from collections import defaultdict

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SOURCE = os.path.join(ROOT, "source", "backend", "pattern", "pavementpatterns.cpp")
OUTPUT = os.path.join(ROOT, "source", "backend", "pattern", "hexpentagon.inc")

# The straight row of five, the one arrangement whose codes are fixed.
ROW1 = (
    "691 3c4 5a2 5a2 3c4 691 5a2 3c4 691 491 3080 4a2 491 3080 4a2 4a2 3080 491 "
    "4a2 3080 491 491 3080 4a2 491 3080 4a2 4a2 3080 491 4a2 3080 491 491 3080 4a2 "
    "491 3080 4a2 4a2 3080 491 4a2 3080 491 491 3080 4a2 491 3080 4a2 4a2 3080 491 "
    "4a2 3080 491 691 3c4 5a2"
)


def fail(message):
    sys.exit("make-pavement-tables: " + message)


# ---- the grid ---------------------------------------------------------------


def vertices(u, v):
    if (u + v) % 2 == 0:
        return {"A": (u, v), "B": (u + 2, v), "C": (u + 1, v + 1)}
    return {"A": (u + 2, v + 1), "B": (u, v + 1), "C": (u + 1, v)}


def is_centre(p):
    return (p[0] - 2 - 3 * p[1]) % 6 == 0


SIDE_BIT = {frozenset("AC"): 0x1, frozenset("BC"): 0x2, frozenset("AB"): 0x4}
CENTRE_BIT = {"A": 0x20, "B": 0x10, "C": 0x40}
# (corner region, rounded about) -> special-corner pair
PAIR = {("C", "A"): 0x120, ("A", "C"): 0x140, ("C", "B"): 0x210, ("B", "C"): 0x240, ("A", "B"): 0x410, ("B", "A"): 0x420}
FORCE = {"C": 0x4000, "A": 0x2000, "B": 0x1000}


def cell_geometry(u, v):
    """The cell's centre letter, its outer letters, its vertices, its hexagon
    centre and the centre of the hexagon across its outer side."""
    vs = vertices(u, v)
    centre = [k for k in "ABC" if is_centre(vs[k])]
    if len(centre) != 1:
        fail("cell (%d, %d) has %d hexagon centres" % (u, v, len(centre)))
    c = centre[0]
    outer = [k for k in "ABC" if k != c]
    h = vs[c]
    p, q = vs[outer[0]], vs[outer[1]]
    return c, outer, vs, h, (p[0] + q[0] - h[0], p[1] + q[1] - h[1])


def centres_at(p):
    x, v = p
    near = [(x + 2, v), (x - 2, v), (x + 1, v + 1), (x - 1, v + 1), (x + 1, v - 1), (x - 1, v - 1)]
    return [n for n in near if is_centre(n)]


def cell_code(u, v, tile):
    c, outer, vs, h, n = cell_geometry(u, v)
    code = 0x80
    border = tile(h) != tile(n)
    if border:
        code |= SIDE_BIT[frozenset(outer)] | CENTRE_BIT[c]
    for o in outer:
        third = [w for w in centres_at(vs[o]) if w != h and w != n]
        if len(third) != 1:
            fail("corner %s of cell (%d, %d) is not met by three hexagons" % (o, u, v))
        apart = tile(h) != tile(third[0])
        if border and apart:
            code |= PAIR[(o, c)]
        elif not border and apart:
            code |= FORCE[o]
    return code


def cells_window(n=60):
    return [(u, v) for u in range(-n, n) for v in range(-n, n)]


# ---- checks on a laid table ------------------------------------------------


def check_pavement(code, hexagons, label):
    """Borders agree across every side; every tile is `hexagons` whole
    hexagons; no inner side of a hexagon is a border."""
    edges = defaultdict(list)
    for u, v in cells_window(50):
        c, outer, vs, h, n = cell_geometry(u, v)
        k = code(u, v)
        if k & 0x7 & ~SIDE_BIT[frozenset(outer)]:
            fail("%s: cell (%d, %d) has a border inside its hexagon" % (label, u, v))
        for side, bit in SIDE_BIT.items():
            a, b = sorted(side)
            edges[frozenset((vs[a], vs[b]))].append(((u, v), bool(k & bit)))
    joined = defaultdict(set)
    for edge, owners in edges.items():
        if len(owners) == 2:
            (c1, b1), (c2, b2) = owners
            if b1 != b2:
                fail("%s: cells %s and %s disagree on their side" % (label, c1, c2))
            if not b1:
                joined[c1].add(c2)
                joined[c2].add(c1)
    for start in [(u, v) for u in range(0, 30) for v in range(0, 20)]:
        seen = {start}
        todo = [start]
        while todo and len(seen) <= 6 * hexagons:
            for n in joined[todo.pop()]:
                if n not in seen:
                    seen.add(n)
                    todo.append(n)
        centres = {cell_geometry(*c)[3] for c in seen}
        if len(seen) != 6 * hexagons or len(centres) != hexagons:
            fail("%s: the tile of cell %s has %d cells in %d hexagons" % (label, start, len(seen), len(centres)))


def lay_row(index, tile, label):
    """The row of 60 codes under an index rule, checked to repeat."""
    row = [None] * 60
    for u, v in cells_window():
        i = index(u, v)
        k = cell_code(u, v, tile)
        if row[i] is None:
            row[i] = k
        elif row[i] != k:
            fail("%s: entry %d takes two codes under its index rule" % (label, i))
    if None in row:
        fail("%s: entry %d is never indexed" % (label, row.index(None)))
    return row


# ---- the hand-made tables: the code rule must reproduce them ---------------


def read_hand_tables():
    text = open(SOURCE).read()
    tables = {}
    for name in ("hexmonogon", "hexdigon", "hextrigon", "hextetragon"):
        m = re.search(r"const unsigned short %s\[\]\[\d+\] = \{(.*?)\n\};" % name, text, re.S)
        if not m:
            fail("table %s not found in %s" % (name, SOURCE))
        rows = re.findall(r"\{([^{}]*)\}", m.group(1))
        tables[name] = [[int(x, 16) for x in r.split(",") if x.strip()] for r in rows]
    return tables


HAND_INDEX = {
    ("hexmonogon", 1): lambda u, v: (u + 3 * (v & 1)) % 6,
    ("hexdigon", 1): lambda u, v: 6 * (v % 2) + u % 6,
    ("hextrigon", 1): lambda u, v: u % 6 + 6 * (v % 6),
    ("hextrigon", 2): lambda u, v: u % 6 + 6 * ((v + 2 * (u % 18 // 6)) % 6),
    ("hextrigon", 3): lambda u, v: u % 18 + 18 * (v % 2),
    ("hextetragon", 1): lambda u, v: u % 6 + 6 * (v % 8),
    ("hextetragon", 2): lambda u, v: u % 6 + 6 * ((v + 2 * (u % 12 // 6)) % 8),
    ("hextetragon", 3): lambda u, v: u % 12 + 12 * (v % 2),
    ("hextetragon", 4): lambda u, v: u % 6 + 6 * ((v - 2 * (u % 24 // 6)) % 8),
    ("hextetragon", 5): lambda u, v: u % 6 + 6 * ((v - 2 * (u % 24 // 6)) % 8),
    ("hextetragon", 6): lambda u, v: u % 6 + 6 * ((v - 2 * (u % 24 // 6)) % 8),
    ("hextetragon", 7): lambda u, v: u % 12 + 12 * (v % 4),
}


def check_rule_on_hand_tables():
    tables = read_hand_tables()
    for (name, number), index in HAND_INDEX.items():
        row = tables[name][number - 1]
        code = lambda u, v: row[index(u, v)]
        # The tiles as the hand table lays them, joined across its non-borders.
        joined = defaultdict(set)
        for u, v in cells_window(50):
            c, outer, vs, h, n = cell_geometry(u, v)
            if not code(u, v) & SIDE_BIT[frozenset(outer)]:
                joined[h].add(n)
        labels = {}

        def tile(h):
            if h not in labels:
                seen = {h}
                todo = [h]
                while todo:
                    for n in joined[todo.pop()]:
                        if n not in seen:
                            seen.add(n)
                            todo.append(n)
                for s in seen:
                    labels[s] = min(seen)
            return labels[h]

        for u, v in [(u, v) for u in range(0, 36) for v in range(0, 16)]:
            if cell_code(u, v, tile) != code(u, v):
                fail("the code rule gives %#x for cell (%d, %d) of %s row %d, the table %#x"
                     % (cell_code(u, v, tile), u, v, name, number, code(u, v)))


# ---- pentahexes and their pavements ----------------------------------------

# Axial hexagon coordinates (p, q): centre X = 2 + 3 (p - q), v = p + q.
NEIGHBOURS = [(1, 0), (1, 1), (0, 1), (-1, 0), (-1, -1), (0, -1)]


def to_axial(c):
    d = (c[0] - 2) // 3
    return ((c[1] + d) // 2, (c[1] - d) // 2)


def translate_norm(shape):
    p0 = min(shape)
    return tuple(sorted((p - p0[0], q - p0[1]) for p, q in shape))


def orientations(shape):
    out = []
    for mirrored in (False, True):
        s = [(q, p) for p, q in shape] if mirrored else list(shape)
        for _ in range(6):
            out.append(translate_norm(s))
            s = [(p - q, p) for p, q in s]  # a sixth of a turn
    return out


def free_form(shape):
    return min(orientations(shape))


def fixed_pentahexes():
    shapes = {((0, 0),)}
    for _ in range(4):
        grown = set()
        for s in shapes:
            for p, q in s:
                for dp, dq in NEIGHBOURS:
                    h = (p + dp, q + dq)
                    if h not in s:
                        grown.add(translate_norm(s + (h,)))
        shapes = grown
    return sorted(shapes)


def extent(shape):
    def dist(a, b):
        dp, dq = a[0] - b[0], a[1] - b[1]
        return max(abs(dp), abs(dq)) if dp * dq >= 0 else abs(dp) + abs(dq)

    return max(dist(a, b) for a in shape for b in shape)


# The index rules of the evaluator, by arrangement number, and the period
# lattice (two cell translations) each one repeats under.
def index_rule(number):
    if number in (2, 5, 10):
        return lambda u, v: u % 6 + 6 * ((v - 2 * (u % 30 // 6)) % 10), [(6, 2), (0, 10)]
    if number == 8:
        return lambda u, v: u % 3 + 3 * ((v - 7 * (u % 60 // 3)) % 20), [(3, 7), (0, 20)]
    if number in (9, 11, 14, 15, 16, 18, 21, 22):
        return lambda u, v: u % 6 + 6 * ((v + 2 * (u % 30 // 6)) % 10), [(6, -2), (0, 10)]
    if number in (12, 17):
        return lambda u, v: u % 6 + 6 * ((v - 6 * (u % 30 // 6)) % 10), [(6, 6), (0, 10)]
    if number in (13, 19):
        return lambda u, v: u % 6 + 6 * ((v + 6 * (u % 30 // 6)) % 10), [(6, -6), (0, 10)]
    return lambda u, v: u % 6 + 6 * (v % 10), [(6, 0), (0, 10)]


def classifier(lattice):
    """Hexagon (axial) -> its class modulo the lattice, of 10 classes."""
    (a, c), (b, d) = [to_axial((2 + dx, dv)) for dx, dv in lattice]
    det = a * d - b * c
    if abs(det) != 10:
        fail("a period of %d hexagons" % abs(det))
    n = abs(det)
    return lambda h: ((d * h[0] - b * h[1]) % n, (-c * h[0] + a * h[1]) % n)


def pavements(lattice, fixed):
    """Every pavement of one pentahex on the lattice, two tiles per period:
    (free form, tile P, tile Q), the tiles placed anywhere in one period."""
    cls = classifier(lattice)
    shifts = {}
    for p in range(-10, 10):
        for q in range(-10, 10):
            shifts.setdefault(cls((p, q)), (p, q))
    if len(shifts) != 10:
        fail("a period of %d classes" % len(shifts))
    placed = defaultdict(list)
    for shape in fixed:
        for t in shifts.values():
            moved = tuple((p + t[0], q + t[1]) for p, q in shape)
            classes = frozenset(cls(h) for h in moved)
            if len(classes) == 5:
                placed[classes].append(moved)
    found = []
    every = frozenset(shifts)
    for classes, tiles in placed.items():
        for P in tiles:
            form = free_form(P)
            for Q in placed.get(every - classes, []):
                if free_form(Q) == form:
                    found.append((form, P, Q))
    return found


def preference(pavement):
    """Pavements by translation first, then by a half turn, then the rest."""
    form, P, Q = pavement
    nq = translate_norm(Q)
    if nq == P:
        kind = 0
    elif nq == translate_norm([(-p, -q) for p, q in P]):
        kind = 1
    else:
        kind = 2
    return (kind, P, Q)


def tile_function(lattice, P, Q):
    cls = classifier(lattice)
    owner = {}
    for name, tile in (("P", P), ("Q", Q)):
        for h in tile:
            owner[cls(h)] = (name, h)

    def tile(centre):
        h = to_axial(centre)
        name, member = owner[cls(h)]
        return (name, h[0] - member[0], h[1] - member[1])

    return tile


def assign(fixed):
    """Number -> its pavements of the free pentahex it is given, the
    preferred first; each free pentahex is given once."""
    by_number = {}
    options = {}
    for number in range(1, 23):
        _, lattice = index_rule(number)
        key = tuple(lattice)
        if key not in options:
            options[key] = pavements(lattice, fixed)
        by_number[number] = options[key]
    forms = sorted({free_form(s) for s in fixed}, key=lambda f: (-extent(f), f))
    if len(forms) != 22:
        fail("%d free pentahexes" % len(forms))
    straight = free_form(((0, 0), (1, 0), (2, 0), (3, 0), (4, 0)))
    possible = {n: {p[0] for p in by_number[n]} for n in by_number}

    def completes(taken, numbers):
        # Whether the remaining numbers can still each get a form of their own.
        match = {}

        def augment(n, seen):
            for f in forms:
                if f in possible[n] and f not in taken and f not in seen:
                    seen.add(f)
                    if f not in match or augment(match[f], seen):
                        match[f] = n
                        return True
            return False

        return all(augment(n, set()) for n in numbers)

    chosen = {1: straight}
    if straight not in possible[1]:
        fail("the straight row does not pave its own period")
    for n in range(2, 23):
        for f in forms:
            if f in possible[n] and f not in chosen.values():
                if completes(set(chosen.values()) | {f}, range(n + 1, 23)):
                    chosen[n] = f
                    break
        else:
            fail("no pentahex left for arrangement %d" % n)
    return {n: sorted((p for p in by_number[n] if p[0] == f), key=preference) for n, f in chosen.items()}


def main():
    check_rule_on_hand_tables()
    fixed = fixed_pentahexes()
    if len(fixed) != 186:
        fail("%d fixed pentahexes" % len(fixed))
    rows = []
    forms = set()
    straight = [int(x, 16) for x in ROW1.split()]
    for number, candidates in sorted(assign(fixed).items()):
        index, lattice = index_rule(number)
        form, P, Q = candidates[0]
        if number == 1:
            # The straight row's codes are fixed: take the pavement that lays them.
            laid = [c for c in candidates if lay_row(index, tile_function(lattice, c[1], c[2]), "") == straight]
            if not laid:
                fail("no pavement of the straight row lays its fixed codes")
            form, P, Q = laid[0]
        for du, dv in lattice:
            for u, v in [(1, 2), (5, 7), (-3, 4), (13, -9)]:
                if index(u + du, v + dv) != index(u, v):
                    fail("arrangement %d: its index rule does not repeat under (%d, %d)" % (number, du, dv))
        label = "arrangement %d" % number
        row = lay_row(index, tile_function(lattice, P, Q), label)
        check_pavement(lambda u, v: row[index(u, v)], 5, label)
        forms.add(form)
        rows.append(row)
    if len(forms) != 22:
        fail("the arrangements lay %d different pentahexes" % len(forms))
    lines = ["// Generated by scripts/make-pavement-tables.py; do not edit.",
             "// The edge codes of the 22 pavements of five hexagons.",
             "const unsigned short hexpentagon[][60] = {"]
    for row in rows:
        lines.append("    {")
        for i in range(0, 60, 12):
            lines.append("        " + ", ".join("%#x" % k for k in row[i:i + 12]) + ",")
        lines.append("    },")
    lines.append("};")
    with open(OUTPUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("make-pavement-tables: wrote %s" % os.path.relpath(OUTPUT, ROOT))


if __name__ == "__main__":
    main()
