#!/usr/bin/python3
"""Writes shape_values.inc: the expected values of the internal shape
functions at chosen points, computed here from their formulas with plain
double arithmetic (math only), for fnshapes_test.cpp.

Run from this folder: /usr/bin/python3 make_shape_values.py
"""
import math

PI = math.pi
SQRT3 = 1.7320508075688772
HALF_SQRT3 = 0.8660254037844386


def blob(x, y, z, p3, p4, p5, p6, p7):
    h = p3 / 2
    d1 = p7 ** 2 * ((x - h) ** 2 + y ** 2 + z ** 2)
    d2 = p5 ** 2 * ((x + h) ** 2 + y ** 2 + z ** 2)
    w1 = 0.0 if d1 > 1 else 1 - d1
    w2 = 0.0 if d2 > 1 else 1 - d2
    return -(p6 * w1 ** 2 + p4 * w2 ** 2)


def blob2(x, y, z, p3, p4, p5, p6):
    r2 = x * x + y * y + z * z
    return p6 - p5 * (math.exp(-p4 * r2) + math.exp(-p4 * ((x - p3) ** 2 + y * y + z * z)))


def ellipsoid_terms(x, y, z, p3, p4):
    e1 = math.exp(-p4 * (p3 * (x * x + y * y) + z * z))
    e2 = math.exp(-p4 * (p3 * x * x + y * y + p3 * z * z))
    e3 = math.exp(-p4 * (x * x + p3 * y * y + p3 * z * z))
    return e1, e2, e3


def cross_ellipsoids(x, y, z, p3, p4, p5, p6):
    return p6 - p5 * max(ellipsoid_terms(x, y, z, p3, p4))


def flange_cover(x, y, z, p3, p4, p5, p6):
    return p6 - p5 * sum(ellipsoid_terms(x, y, z, p3, p4))


def isect_ellipsoids(x, y, z, p3, p4, p5, p6):
    return p6 - p5 * min(ellipsoid_terms(x, y, z, p3, p4))


def spikes(x, y, z, p3, p4, p5, p6, p7):
    e = ellipsoid_terms(x, y, z, p3, p4)
    return p5 * (e[0] + e[1] + e[2] - p7 * math.exp(-p6 * (x * x + y * y + z * z)))


def spikes_2d(x, y, z, p3, p4, p5, p6):
    return y - p3 * math.cos(p4 * x) * math.cos(p5 * z) * math.exp(-p6 * (x * x + z * z))


def ellipsoid(x, y, z, p3, p4, p5):
    return math.sqrt((p3 * x) ** 2 + (p4 * y) ** 2 + (p5 * z) ** 2)


def sphere(x, y, z, p3):
    return math.sqrt(x * x + y * y + z * z) - p3


def r(x, y, z):
    return math.sqrt(x * x + y * y + z * z)


def th(x, y, z):
    return math.atan2(x, z)


def ph(x, y, z):
    return math.atan2(math.sqrt(x * x + z * z), y)


def torus(x, y, z, p3, p4):
    return math.sqrt((math.sqrt(x * x + z * z) - p3) ** 2 + y * y) - p4


def superellipsoid(x, y, z, e, n):
    a = abs(x) ** (2 / e) + abs(y) ** (2 / e)
    return 1 - (a ** (e / n) + abs(z) ** (2 / n)) ** (n / 2)


def poly4(x, y, z, p3, p4, p5, p6, p7):
    return math.sqrt(x * x + z * z) - max(p3 + p4 * y + p5 * y ** 2 + p6 * y ** 3 + p7 * y ** 4, -5)


def rounded_box(x, y, z, rr, hx, hy, hz):
    def excess(c, h):
        a = c - (h - rr) if c >= h - rr else 0.0
        b = (rr - h) - c if c <= rr - h else 0.0
        return max(a, b)
    dx, dy, dz = excess(x, hx), excess(y, hy), excess(z, hz)
    return math.sqrt(dx * dx + dy * dy + dz * dz) - rr - 0.000001


def comma(x, y, z, b):
    if x == 0 and z == 0:
        x = 0.0001
    t = math.atan2(z, x)
    e = b / 2
    f = math.sqrt((x - e) ** 2 + z * z + y * y)
    g = math.sqrt((x + b / 4) ** 2 + z * z) - 0.75 * b
    d = min(math.cos(t / 2) * b / 2 - math.sqrt(g * g + y * y), z)
    return -max(e - f, d)


def wrap_angle(v):
    t = math.fmod(v, 2 * PI)
    if t < 0:
        t += 2 * PI
    return t - PI


def helical_torus(x, y, z, *p):
    P = [x, y, z] + list(p)
    rho = math.sqrt(x * x + z * z)
    if x == 0 and z == 0:
        x = 0.000001
    theta = math.atan2(x, z)
    phi = math.atan2(rho - P[3], y)
    t = wrap_angle(phi * P[5] + theta * P[4])
    d = math.sqrt(y * y + (rho - P[3]) ** 2)
    alpha = math.atan2(P[11] * t, d - P[8])
    h = P[6] * math.cos(P[12] * theta + P[10] * alpha) + P[7] - min(d + P[8], math.sqrt(P[9] * t * t + (d - P[8]) ** 2))
    l = P[7] + P[8] - P[3] - rho
    return -max(h, l)


def metric(a, b, e):
    if e == 1:
        return math.sqrt(a * a + b * b)
    a, b = abs(a), abs(b)
    if e == 0:
        return max(a, b)
    return (a ** (2 / e) + b ** (2 / e)) ** (e / 2)


def helix1(x, y, z, *p):
    P = [x, y, z] + list(p)
    rho = math.sqrt(x * x + z * z)
    xs = 0.000001 if (x == 0 and z == 0) else x
    theta = math.atan2(z, xs)
    t = wrap_angle((y * P[4] + theta) * P[3])
    u = t / (P[4] * P[3] * P[7])
    h = rho - P[6]
    if P[8] == 1:
        m = math.sqrt(u * u + h * h)
    else:
        if P[9] != 0:
            a = P[9] * 0.017453292519943295
            u, h = u * math.cos(a) + h * math.sin(a), h * math.cos(a) - u * math.sin(a)
        m = metric(u, h, P[8])
    return min(rho + P[6], m) - P[5]


def helix2(x, y, z, *p):
    P = [x, y, z] + list(p)
    a = y * P[4]
    c, s = math.cos(a), math.sin(a)
    e = z - P[6] * s
    u = s * e + c * (x - c * P[6])
    w = e * c - (x - c * P[6]) * s
    if P[8] == 1:
        h = math.sqrt(w * w + u * u)
    else:
        h = metric(w, u, P[8])
    return h - P[5]


def spiral(x, y, z, *p):
    P = [x, y, z] + list(p)
    xs = 0.000001 if (x == 0 and z == 0) else x
    theta = math.atan2(z, xs)
    e = math.fmod(math.sqrt(x * x + z * z) + theta * P[3] * 0.15915494309189535, P[3])
    w = e - P[3] / 2
    h = math.sqrt(y * y + w * w) if P[8] == 1 else metric(y, w, P[8])
    rho = math.sqrt(y * y + xs * xs + z * z)
    return -min(P[4] - min(h, rho), P[5] - rho)


def hex_xy(x, y):
    a = math.fmod(abs(x), SQRT3)
    b = abs(math.fmod(abs(y), 3) - 1.5)
    a1 = abs(a - HALF_SQRT3)
    c2 = (HALF_SQRT3 - a1, 1.5 - b)
    X, Y = (c2 if c2[0] ** 2 + c2[1] ** 2 < a1 * a1 + b * b else (a1, b))
    if math.atan2(Y, X) >= 0.5235987755982988:
        return X * 0.5000000000000001 + Y * HALF_SQRT3, abs(Y * 0.5000000000000001 - X * HALF_SQRT3)
    return X, Y


def hex_x(x, y, z, p3):
    return hex_xy(x, y)[0]


def hex_y(x, y, z, p3):
    return hex_xy(x, y)[1]


def mesh1(x, y, z, p3, p4, p5, p6, p7):
    def m(u, n):
        v = math.fmod(u, n)
        return v + n if v < 0 else v
    cz = math.cos((PI / p4) * z)
    cx = math.cos((PI / p3) * x)
    d1 = math.sqrt((p5 * abs(m(x, 2 * p3) - p3)) ** 2 + (p7 * (y - p6 * cz)) ** 2)
    d2 = math.sqrt((p5 * abs(m(x - p3, 2 * p3) - p3)) ** 2 + (p7 * (y + p6 * cz)) ** 2)
    d3 = math.sqrt((p5 * abs(m(z, 2 * p4) - p4)) ** 2 + (p7 * (y + p6 * cx)) ** 2)
    d4 = math.sqrt((p5 * abs(m(z - p4, 2 * p4) - p4)) ** 2 + (p7 * (y - p6 * cx)) ** 2)
    return min(d1, d2, d3, d4)


def polytubes(x, y, z, p3, p4, p5, p6, p7, p8):
    n = int(p3)
    if n < 1:
        return 10000.0
    f = p4 + p5 * y + p6 * y ** 2 + p7 * y ** 3 + p8 * y ** 4
    best = 10000.0
    for i in range(n):
        phi = i * 2 * PI / p3
        best = min(best, math.sqrt((z - math.cos(phi) * f) ** 2 + (x - math.sin(phi) * f) ** 2))
    return best


def quantum(x, y, z, p3):
    if x == 0 and z == 0:
        x = 0.000001
    rho = math.sqrt(x * x + z * z)
    c = math.cos(math.atan2(rho, y))
    q = 2 * math.sqrt(y * y + rho * rho)
    v = (3 * c * c - 1) * math.exp(-0.33333333 * q) * q * q
    return -0.1 * (v * v - 12)


# (table index, function, argument lists)
CASES = [
    (6, blob, [(0.2, 0.1, -0.1, 1, 2, 0.8, 3, 0.9), (5, 0, 0, 1, 2, 0.8, 3, 0.9), (0.5, 0, 0, 1, 1, 1, 1, 1)]),
    (7, blob2, [(0.3, 0.2, 0.1, 1.5, 2, 1, 0.5), (0, 0, 0, 1, 1, 1, 1)]),
    (9, comma, [(0.3, 0.1, 0.2, 1), (0, 0.5, 0, 1), (-0.4, 0, 0.7, 2)]),
    (10, cross_ellipsoids, [(0.3, 0.2, 0.1, 0.5, 2, 1, 0.5), (1, 2, 3, 2, 0.5, 1.5, 1)]),
    (17, ellipsoid, [(1, 2, 3, 0.5, 1.5, 2), (-1, 0, 0, 3, 1, 1)]),
    (19, flange_cover, [(0.3, 0.2, 0.1, 0.5, 2, 1, 0.5), (1, 2, 3, 2, 0.5, 1.5, 1)]),
    (24, helical_torus, [(1.2, 0.3, 0.4, 1, 3, 2, 0.1, 0.2, 0.15, 1, 1, 1, 1),
                         (0, 0.5, 0, 1, 3, 2, 0.1, 0.2, 0.15, 1, 1, 1, 1)]),
    (25, helix1, [(0.5, 0.3, 0.4, 2, 1, 0.1, 0.6, 1, 1, 0), (0.5, 0.3, 0.4, 2, 1, 0.1, 0.6, 1, 3, 30),
                  (0, 0.3, 0, 2, 1, 0.1, 0.6, 1, 0, 0), (0.2, -1.7, -0.4, 3, 2, 0.1, 0.6, 0.5, 2, 0)]),
    (26, helix2, [(0.5, 0.3, 0.4, 0, 2, 0.1, 0.6, 0, 1, 0), (0.5, 0.3, 0.4, 0, 2, 0.1, 0.6, 0, 3, 0),
                  (0.5, 0.3, 0.4, 0, 2, 0.1, 0.6, 0, 0, 0)]),
    (27, hex_x, [(0.3, 0.4, 0, 0), (1.2, 2.9, 5, 0), (-4.1, 7.3, 0, 0), (0.8, 0.1, 0, 0)]),
    (28, hex_y, [(0.3, 0.4, 0, 0), (1.2, 2.9, 5, 0), (-4.1, 7.3, 0, 0), (0.8, 0.1, 0, 0)]),
    (32, isect_ellipsoids, [(0.3, 0.2, 0.1, 0.5, 2, 1, 0.5), (1, 2, 3, 2, 0.5, 1.5, 1)]),
    (40, mesh1, [(0.3, 0.1, 0.7, 1, 1, 1, 0.2, 1), (-2.5, 0.05, 3.2, 0.5, 0.75, 2, 0.1, 3)]),
    (47, ph, [(1, 0, 0), (0, 2, 0), (1, -1, 1)]),
    (51, poly4, [(1, 0.5, 0.3, 0.2, 0.1, 0.3, -0.2, 0.05), (0.5, 3, 0, -10, 0, 0, 0, 0)]),
    (52, polytubes, [(0.3, 0.2, 0.5, 5, 0.6, 0.1, 0.1, 0, 0), (0, 0, 0, 0, 1, 0, 0, 0, 0),
                     (1, 1, 1, 3.7, 0.5, 0, 0, 0, 0)]),
    (53, quantum, [(0.5, 0.3, 0.2, 0), (0, 1, 0, 0), (2, -1, 1, 0)]),
    (57, r, [(3, 4, 0), (1, 2, 2)]),
    (60, rounded_box, [(0, 0, 0, 0.1, 1, 1, 1), (1.5, 0.2, -0.1, 0.1, 1, 1, 1), (-2, -2, 2, 0.25, 1, 0.5, 1.5)]),
    (61, sphere, [(3, 4, 0, 5), (1, 1, 1, 0.5)]),
    (62, spikes, [(0.3, 0.2, 0.1, 0.5, 2, 1, 0.7, 0.3), (1, -0.5, 0.2, 2, 1, 1.5, 1, 1)]),
    (63, spikes_2d, [(0.3, 0.2, 0.1, 1, 2, 3, 0.5), (-1, 0.5, 2, 0.8, 1, 1, 0.1)]),
    (64, spiral, [(1.1, 0.05, 0.3, 0.5, 0.1, 2, 0, 0, 1), (1.1, 0.05, 0.3, 0.5, 0.1, 2, 0, 0, 3),
                  (0, 0.1, 0, 0.5, 0.1, 2, 0, 0, 0)]),
    (68, superellipsoid, [(0.3, 0.4, 0.5, 0.5, 0.7), (0.9, 0.1, 0.2, 1, 1), (0.2, 0.2, 0.2, 2, 3)]),
    (69, th, [(1, 0, 0), (0, 0, 1), (-1, 5, -1)]),
    (70, torus, [(2, 0.5, 0, 2, 0.5), (1, 1, 1, 2, 0.5)]),
]


def main():
    lines = ["// Written by make_shape_values.py: {table index, arguments, value}.\n"]
    for index, fn, argsets in CASES:
        for args in argsets:
            value = fn(*[float(a) for a in args])
            text = ", ".join(repr(float(a)) for a in args)
            lines.append("{%d, {%s}, %r},  // %s\n" % (index, text, value, fn.__name__))
    with open("shape_values.inc", "w") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
