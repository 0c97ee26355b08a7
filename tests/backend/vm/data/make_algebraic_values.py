#!/usr/bin/python3
"""Reference values of the algebraic-surface internal functions.

Each polynomial below is written out from its textbook form, term by term,
independently of the C++ code; the script evaluates it at a set of points per
function and writes algebraic_values.inc, a C++ initialiser list read by
fnalgebraic_test.cpp. Rows: {name, function, parameter count, {P0, ...},
expected result}.

Run: /usr/bin/python3 tests/backend/vm/data/make_algebraic_values.py
"""
import math
import os

DEG = 0.017453292519943295


def clamp10(v):
    # Raise to -10 first, then lower to 10 (a NaN passes both comparisons).
    if v < -10.0:
        v = -10.0
    if v > 10.0:
        v = 10.0
    return v


def limit(v, l):
    return max(min(v, l), -l)


def curve_point(p, k):
    """(X, Y) of a plane curve: switch p[k], offset p[k+1], angle p[k+2]."""
    x, y, z = p[0], p[1], p[2]
    X, Y = x, y
    if p[k] > 0:
        X = math.sqrt(x ** 2 + z ** 2) - p[k + 1]
    a = p[k + 2] * DEG
    if a != 0:
        X, Y = X * math.cos(a) - Y * math.sin(a), X * math.sin(a) + Y * math.cos(a)
    return X, Y


def cushion(p):
    x, y, z, S = p[:4]
    return S * (x ** 2 - z ** 2 - (x ** 2 - z) ** 2 + (x ** 2 - z ** 2) * z ** 2 + 2 * z ** 3
                - 2 * x ** 2 * z + 2 * y ** 2 * z + y ** 2 - y ** 4 - 2 * x ** 2 * y ** 2
                - y ** 2 * z ** 2)


def algbr_cyl1(p):
    X, Y = curve_point(p, 5)
    X = abs(X)
    return limit(p[3] * (X ** 3 - X ** 2 + Y ** 2), p[4])


def algbr_cyl2(p):
    X, Y = curve_point(p, 5)
    return -limit(p[3] * (2 * X ** 4 - 3 * X ** 2 * Y + Y ** 4 - 2 * Y ** 3 + Y ** 2), p[4])


def algbr_cyl3(p):
    X, Y = curve_point(p, 5)
    return -limit(p[3] * (X ** 4 + X ** 2 * Y ** 2 - 2 * X ** 2 * Y - X * Y ** 2 + Y ** 2), p[4])


def algbr_cyl4(p):
    X, Y = curve_point(p, 5)
    return -limit(p[3] * ((X ** 2 + Y ** 2) ** 2 + 3 * X ** 2 * Y - Y ** 3), p[4])


def bicorn(p):
    x, y, z, S, a = p
    return clamp10(S * ((a ** 2 - x ** 2 - z ** 2) * y ** 2 - (2 * a * y + x ** 2 + z ** 2 - a ** 2) ** 2))


def bifolia(p):
    x, y, z, S, a = p
    return -clamp10(S * ((x ** 2 + y ** 2 + z ** 2) ** 2 - a * y * (x ** 2 + z ** 2)))


def boy_surface(p):
    x, y, z, S, t = p
    r2 = x ** 2 + y ** 2
    h = 1 - z
    G = 9 * r2 - 2 * z ** 2
    A = 152.73506473629428 * x * z * (x ** 2 - 3 * y ** 2) - 72 * z ** 2 * r2 - 81 * r2 ** 2 + 4 * z ** 4
    B = 50.91168824543143 * y * z * (y ** 2 - 3 * x ** 2) - 24 * z ** 2 * r2 + 27 * r2 ** 2 + 4 * z ** 4
    return clamp10(S * t * (A * G + B * 12 * h * z - 48 * h ** 2 * z ** 2 * (3 * r2 + 2 * z ** 2)
                            + 64 * h ** 3 * z ** 3))


def crossed_trough(p):
    x, y, z, S = p
    return clamp10(S * (x ** 2 * z ** 2 - y))


def cubic_saddle(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 3 - y ** 3 - z))


def devils_curve(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 4 + 2 * x ** 2 * z ** 2 + z ** 4 - 0.36 * x ** 2 - y ** 4 + 0.25 * y ** 2))


def devils_curve_2d(p):
    X, Y = curve_point(p, 6)
    return -clamp10(p[3] * (X ** 2 * (X ** 2 - p[4] ** 2) + Y ** 2 * (p[5] ** 2 - Y ** 2)))


def dupin_cyclid(p):
    x, y, z, S, p4, p5, p6, p7, p8 = p
    q = p8 ** 2
    K = (p5 ** 2 - p7 ** 2 - (p6 - p4) ** 2) * (p5 ** 2 - p7 ** 2 - (p6 + p4) ** 2)
    return -clamp10(S * (q ** 4 + 4 * q ** 2 * p4 ** 2 * y ** 2
                         + 4 * q ** 2 * (p7 * y + p6 * x - q) * (p7 * y + p6 * x)
                         + 2 * q * (x ** 2 + y ** 2 + z ** 2)
                         * ((2 * p7 * y + 2 * p6 * x - q) * (p5 ** 2 + p4 ** 2 - p7 ** 2 - p6 ** 2)
                            - 4 * p7 * p5 ** 2 * y)
                         + 2 * K * (x ** 2 * y ** 2 + x ** 2 * z ** 2 + y ** 2 * z ** 2)
                         + K * (x ** 4 + y ** 4 + z ** 4)))


def enneper(p):
    x, y, z, S = p
    e = 0.2 if abs(z) < 0.2 else z
    b = y ** 2 - x ** 2
    f = b / (4 * e)
    g = (2 / 9) * z ** 2 + b / (2 * e)
    return -clamp10(S * (g ** 3 - 6 * f ** 2))


def folium_surface(p):
    x, y, z, S, a, b = p
    return clamp10(S * ((b + 1) * x ** 2 + ((b - 4 * a) * x + 1) * (y ** 2 + z ** 2)))


def folium_surface_2d(p):
    X, Y = curve_point(p, 6)
    a, b = p[4], p[5]
    return -clamp10(p[3] * ((b + 1) * X ** 2 + ((b - 4 * a) * X + 1) * Y ** 2))


def glob(p):
    x, y, z, S = p
    return clamp10(S * (x ** 5 / 2 + x ** 4 / 2 - y ** 2 - z ** 2))


def heart(p):
    x, y, z, S = p
    return -clamp10(S * ((2 * x ** 2 + y ** 2 + z ** 2 - 1) ** 3 - 0.1 * x ** 2 * z ** 3 - y ** 2 * z ** 3))


def hunt_surface(p):
    x, y, z, S = p
    return -clamp10(S * (27 * (3 * x ** 2 + y ** 2 - 4 * z ** 2 - 12) ** 2
                         + 4 * (x ** 2 + y ** 2 + z ** 2 - 13) ** 3))


def hyperbolic_torus(p):
    x, y, z, S, P4, P5 = p
    a, b = P4 ** 2, P5 ** 2
    return -clamp10(S * ((x ** 2 + y ** 2) ** 2 + z ** 4 - 2 * x ** 2 * z ** 2 - 2 * y ** 2 * z ** 2
                         - 2 * (a + b) * x ** 2 + 2 * (a + b) * z ** 2 + 2 * (a - b) * y ** 2
                         + (a - b) ** 2))


def kampyle_of_eudoxus(p):
    x, y, z, S, a, b = p
    return -clamp10(S * (a ** 2 * b ** 2 * x ** 2 - b ** 2 * x ** 4 + y ** 2 + z ** 2))


def kampyle_of_eudoxus_2d(p):
    X, Y = curve_point(p, 6)
    a, b = p[4], p[5]
    return -clamp10(p[3] * (a * b ** 3 * X ** 2 - b ** 2 * X ** 4 + Y ** 2))


def klein_bottle(p):
    x, y, z, S = p
    e = x ** 2 + y ** 2 + z ** 2
    f = e - 2 * y - 1
    return -clamp10(S * ((e + 2 * y - 1) * (f ** 2 - 8 * z ** 2) + 16 * x * z * f))


def kummer_surface_v1(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 4 + y ** 4 + z ** 4 - x ** 2 - y ** 2 - z ** 2 - x ** 2 * y ** 2
                         - x ** 2 * z ** 2 - y ** 2 * z ** 2 + 1))


def kummer_surface_v2(p):
    x, y, z, S, a, b, c = p
    return -clamp10(S * (x ** 4 + y ** 4 + z ** 4 + a * (x ** 2 + y ** 2 + z ** 2)
                         + b * (x ** 2 * y ** 2 + x ** 2 * z ** 2 + y ** 2 * z ** 2) + c * x * y * z - 1))


def lemniscate_of_gerono(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 4 - x ** 2 + y ** 2 + z ** 2))


def lemniscate_of_gerono_2d(p):
    X, Y = curve_point(p, 6)
    a, b = p[4], p[5]
    return -clamp10(p[3] * (b ** 2 * X ** 4 - a ** 2 * b ** 2 * X ** 2 + Y ** 2))


def mitre(p):
    x, y, z, S = p
    return -clamp10(S * (4 * x ** 2 * (x ** 2 + y ** 2 + z ** 2) + y ** 2 * (y ** 2 + z ** 2 - 1)))


def nodal_cubic(p):
    x, y, z, S = p
    return -clamp10(S * (y ** 3 + z ** 3 - 6 * y * z))


def odd(p):
    return clamp10(cushion(p))


def ovals_of_cassini(p):
    x, y, z, S, a, b, c = p
    bb = x ** 2 + y ** 2 + z ** 2 + a ** 2
    return -clamp10(S * (bb ** 2 - c * a ** 2 * (x ** 2 + z ** 2) - b ** 2))


def paraboloid(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 2 + z ** 2 - y))


def parabolic_torus(p):
    x, y, z, S, P4, P5 = p
    a, b = P4 ** 2, P5 ** 2
    return -clamp10(S * ((x ** 2 + y ** 2) ** 2 + z ** 2 - 2 * x ** 2 * z - 2 * y ** 2 * z
                         - (a + b) * x ** 2 + (a + b) * z + (a - b) * y ** 2 + (a - b) ** 2))


def pillow(p):
    x, y, z, S = p
    return clamp10(S * (x ** 4 + y ** 4 + z ** 4 - x ** 2 - y ** 2 - z ** 2))


def piriform(p):
    x, y, z, S = p
    return clamp10(S * (x ** 4 - x ** 3 + y ** 2 + z ** 2))


def piriform_2d(p):
    X, Y = curve_point(p, 7)
    a, b, c = p[4], p[5], p[6]
    return -clamp10(p[3] * (Y ** 2 - a * c ** 2 * X ** 3 - b * c ** 2 * X ** 4))


def quartic_paraboloid(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 4 + z ** 4 - y))


def quartic_saddle(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 4 - z ** 4 - y))


def quartic_cylinder(p):
    x, y, z, S, a, b = p
    return -clamp10(S * ((x ** 2 + z ** 2) * (y ** 2 + b ** 2) - a ** 2 * b ** 2))


def steiners_roman(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 2 * y ** 2 + x ** 2 * z ** 2 + y ** 2 * z ** 2 + x * y * z))


def strophoid(p):
    x, y, z, S, a, b, c = p
    return -clamp10(S * ((b - x) * (y ** 2 + z ** 2) - a * c ** 2 * x ** 2 - c ** 2 * x ** 3))


def strophoid_2d(p):
    X, Y = curve_point(p, 7)
    a, b, c = p[4], p[5], p[6]
    return -clamp10(p[3] * ((b - X) * Y ** 2 - a * c ** 2 * X ** 2 - c ** 2 * X ** 3))


def torus2(p):
    x, y, z, S, P4, P5 = p
    a, b = P4 ** 2, P5 ** 2
    return -clamp10(S * ((x ** 2 + y ** 2 + z ** 2) ** 2 - 2 * (a + b) * (x ** 2 + z ** 2)
                         + 2 * (a - b) * y ** 2 + (a - b) ** 2))


def torus_gumdrop(p):
    x, y, z, S = p
    return -clamp10(S * (4 * (x ** 4 + (y ** 2 + z ** 2) ** 2) + 17 * x ** 2 * (y ** 2 + z ** 2)
                         - 20 * (x ** 2 + y ** 2 + z ** 2) + 17))


def umbrella(p):
    x, y, z, S = p
    return -clamp10(S * (x ** 2 - y * z ** 2))


def witch_of_agnesi(p):
    x, y, z, S, a = p
    return -clamp10(S * (y * (x ** 2 + z ** 2) + a * (y - 1)))


def witch_of_agnesi_2d(p):
    X, Y = curve_point(p, 6)
    return -clamp10(p[3] * ((X ** 2 + p[4] ** 2) * Y - p[5]))


# Points in space: near the origin, on or near most surfaces, and far away
# (where the clamp shows); each with scale 1 and some with other scales.
SPACE = [
    (0.0, 0.0, 0.0, 1.0),
    (0.3, -0.4, 0.5, 1.0),
    (-0.7, 0.2, -0.6, 1.0),
    (1.1, 0.9, -0.25, 0.5),
    (0.05, 0.1, -0.15, 2.0),
    (-1.3, -0.8, 0.45, -0.75),
    (2.5, -1.5, 1.75, 1.0),
    (-6.0, 7.0, 5.0, 1.0),
    (6.0, -7.0, -5.0, 1.0),
]

# Points of the plane curves, each with every prelude below.
PLANE = [
    (0.0, 0.0, 0.0),
    (0.4, 0.3, -0.2),
    (-0.8, -0.5, 0.6),
    (1.3, 0.7, 0.9),
    (5.0, -6.0, 4.0),
]
# (scale, switch, offset, angle): plain, revolved, rotated, both.
PRELUDES = [
    (1.0, 0.0, 0.0, 0.0),
    (1.0, 1.0, 0.5, 0.0),
    (0.5, 0.0, 0.0, 30.0),
    (1.0, 1.0, 0.25, -45.0),
    (2.0, -1.0, 0.75, 0.0),
]


def space_rows(extra, points=SPACE):
    return [list(pt) + list(extra) for pt in points]


def curve_rows(extra):
    rows = []
    for pt in PLANE:
        for s, sw, off, ang in PRELUDES:
            rows.append(list(pt) + [s] + list(extra) + [sw, off, ang])
    return rows


FUNCTIONS = []


def add(name, fn, rows):
    FUNCTIONS.append((name, fn, rows))


# The algebraic cylinders: limit L at P4; the far points show it.
for name, fn in [("f_algbr_cyl1", algbr_cyl1), ("f_algbr_cyl2", algbr_cyl2),
                 ("f_algbr_cyl3", algbr_cyl3), ("f_algbr_cyl4", algbr_cyl4)]:
    rows = curve_rows([0.5])
    rows += [list(pt) + [s, 100.0, sw, off, ang] for pt in PLANE[:4] for s, sw, off, ang in PRELUDES[:3]]
    rows.append([2.0, 0.0, 0.0, 1.0, 0.5, 0.0, 0.0, 0.0])
    add(name, fn, rows)

add("f_bicorn", bicorn, space_rows([1.0]) + space_rows([0.6], SPACE[1:4]))
add("f_bifolia", bifolia, space_rows([3.0]) + space_rows([-1.5], SPACE[1:4]))
add("f_boy_surface", boy_surface, space_rows([1.0]) + space_rows([0.01], SPACE[1:7]))
add("f_crossed_trough", crossed_trough, space_rows([]))
add("f_cubic_saddle", cubic_saddle, space_rows([]))
add("f_cushion", lambda p: clamp10(cushion(p)), space_rows([]))
add("f_devils_curve", devils_curve, space_rows([]))
add("f_devils_curve_2d", devils_curve_2d, curve_rows([1.2, 0.8]))
add("f_dupin_cyclid", dupin_cyclid,
    space_rows([1.0, 0.9, 0.4, 0.2, 1.0]) + space_rows([0.5, 1.5, -0.3, 0.6, 0.8], SPACE[:7]))
add("f_enneper", enneper,
    space_rows([]) + [[0.4, 0.7, 0.0, 1.0], [0.4, 0.7, 0.19, 1.0], [0.4, 0.7, -0.19, 1.0],
                               [0.4, 0.7, 0.2, 1.0], [0.4, 0.7, -0.2, 1.0], [0.4, 0.7, 0.5, 1.0],
                               [-0.9, 0.3, -0.35, 0.5]])
add("f_folium_surface", folium_surface,
    space_rows([1.0, 1.0]) + space_rows([0.5, -2.0], SPACE[1:6]))
add("f_folium_surface_2d", folium_surface_2d, curve_rows([1.0, 1.0]))
add("f_glob", glob, space_rows([]))
add("f_heart", heart, space_rows([]))
add("f_hunt_surface", hunt_surface, space_rows([], SPACE + [(3.2, 1.0, 1.1, 0.01), (1.0, 2.0, 0.5, 0.001)]))
add("f_hyperbolic_torus", hyperbolic_torus,
    space_rows([1.0, 0.5]) + space_rows([0.7, 1.2], SPACE[1:6]))
add("f_kampyle_of_eudoxus", kampyle_of_eudoxus,
    space_rows([1.0, 1.0]) + space_rows([1.5, 0.7], SPACE[1:6]))
add("f_kampyle_of_eudoxus_2d", kampyle_of_eudoxus_2d, curve_rows([1.5, 0.7]))
add("f_klein_bottle", klein_bottle, space_rows([]))
add("f_kummer_surface_v1", kummer_surface_v1, space_rows([]))
add("f_kummer_surface_v2", kummer_surface_v2,
    space_rows([1.0, -1.0, 0.5]) + space_rows([-0.8, 2.0, -3.0], SPACE[1:6]))
add("f_lemniscate_of_gerono", lemniscate_of_gerono, space_rows([]))
add("f_lemniscate_of_gerono_2d", lemniscate_of_gerono_2d,
    curve_rows([1.0, 1.0]) + [[2.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0]])
add("f_mitre", mitre, space_rows([]))
add("f_nodal_cubic", nodal_cubic, space_rows([]))
add("f_odd", odd, space_rows([]))
add("f_ovals_of_cassini", ovals_of_cassini,
    space_rows([0.5, 0.3, 4.0]) + space_rows([1.1, 1.0, 2.0], SPACE[1:6]))
add("f_paraboloid", paraboloid, space_rows([]) + [[0.0, -100.0, 0.0, 1.0]])
add("f_parabolic_torus", parabolic_torus,
    space_rows([1.0, 0.5]) + space_rows([0.6, 0.9], SPACE[1:6]))
add("f_pillow", pillow, space_rows([]))
add("f_piriform", piriform, space_rows([]))
add("f_piriform_2d", piriform_2d, curve_rows([1.0, -1.0, 1.0]) + curve_rows([0.5, -0.8, 1.3])[::3])
add("f_quartic_paraboloid", quartic_paraboloid, space_rows([]))
add("f_quartic_saddle", quartic_saddle, space_rows([]))
add("f_quartic_cylinder", quartic_cylinder,
    space_rows([0.5, 1.0]) + space_rows([1.2, 0.4], SPACE[1:6]))
add("f_steiners_roman", steiners_roman, space_rows([]))
add("f_strophoid", strophoid,
    space_rows([0.0, 1.0, 1.0]) + space_rows([0.7, -0.5, 1.4], SPACE[1:6]))
add("f_strophoid_2d", strophoid_2d, curve_rows([0.7, -0.5, 1.4]))
add("f_torus2", torus2, space_rows([1.0, 0.25]) + space_rows([0.8, 0.6], SPACE[1:6])
    + [[1.0, 0.0, 0.0, 1.0, 1.0, 0.25], [0.0, 0.25, 1.0, 1.0, 1.0, 0.25]])
add("f_torus_gumdrop", torus_gumdrop, space_rows([]))
add("f_umbrella", umbrella, space_rows([]))
add("f_witch_of_agnesi", witch_of_agnesi,
    space_rows([1.0]) + space_rows([0.3], SPACE[1:6]))
add("f_witch_of_agnesi_2d", witch_of_agnesi_2d, curve_rows([1.0, 0.4]))

def lit(v):
    if math.isnan(v) or math.isinf(v):
        raise ValueError("non-finite reference value")
    s = repr(float(v))
    return s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "algebraic_values.inc")
    lines = [
        "// Generated by make_algebraic_values.py: do not edit.",
        "// {name, function, parameter count, {P0, ...}, expected result}",
    ]
    count = 0
    for name, fn, rows in FUNCTIONS:
        for p in rows:
            p = [float(v) for v in p]
            v = fn(p)
            lines.append("{\"%s\", %s, %d, {%s}, %s}," % (name, name, len(p), ", ".join(lit(a) for a in p), lit(v)))
            count += 1
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%d rows of %d functions written to %s" % (count, len(FUNCTIONS), out))


if __name__ == "__main__":
    main()
