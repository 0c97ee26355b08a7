// Algebraic surfaces and curves: polynomials in x, y, z = P0, P1, P2 scaled
// by S = P3. Most return the value limited to [-10, 10] (some negated so
// that the inside is negative), which keeps the root finder of an
// isosurface from meeting huge values far from the surface. The curves
// (names ending in _2d and the algebraic cylinders) are evaluated in a
// plane (X, Y), optionally revolved about the y axis and rotated.
//
// Each function reads only its arguments: no allocation, no shared state.
#include "backend/vm/fnintern.h"

#include <cmath>

namespace qel
{

namespace
{

// Turns an angle in degrees into radians: 90 becomes 1.5708.
constexpr double kDegToRad = 0.017453292519943295;

// Comparisons written out so that a NaN passes through unchanged.
inline double Clamp10(double v)
{
    if (v < -10.0)
        v = -10.0;
    if (v > 10.0)
        v = 10.0;
    return v;
}

// The upper bound is applied first and the lower one second, so the range [-limit, limit] needs a
// limit of 0 or more. A limit of 0 turns every number into 0, and a negative limit ends at -limit
// whatever the number: with limit -2, v = 5 becomes -2 and then 2. A NaN fails both tests and
// comes back as it is.
inline double Limit(double v, double limit)
{
    if (limit < v)
        v = limit;
    if (v < -limit)
        v = -limit;
    return v;
}

// The plane point of a curve from the switch, offset and angle at P[first],
// P[first + 1], P[first + 2]: revolved about y when the switch is on, then
// rotated by the angle (degrees) when it is not zero.
inline void CurvePoint(const double* P, int first, double& X, double& Y)
{
    // With the switch off z plays no part, so the curve is drawn out along the z axis, and the
    // offset is not read.
    X = P[0];
    Y = P[1];
    // X becomes the distance from the y axis less the offset: P[0] = 3, P[2] = 4 and an offset of
    // 1 give 5 - 1 = 4. What the curve has at X = 0 therefore lies on a ring whose radius is the
    // offset.
    if (P[first] > 0.0)
        X = std::sqrt(P[0] * P[0] + P[2] * P[2]) - P[first + 1];
    const double a = P[first + 2] * kDegToRad;
    // An angle of 0 skips the sine and cosine and leaves X and Y exactly as they were.
    if (a != 0.0)
    {
        const double c = std::cos(a);
        const double s = std::sin(a);
        // Both new coordinates are worked out from the old X and Y before either is overwritten.
        // At 90 degrees the point (1, 0) goes to (0, 1); as it is the sample point that turns, the
        // curve itself appears turned the other way.
        const double rx = X * c - Y * s;
        const double ry = X * s + Y * c;
        X = rx;
        Y = ry;
    }
}

// The unlimited value shared by f_cushion and f_odd. Both limit it in the same way and return the
// same number, so a change here changes both.
inline double Cushion(const double* P)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double xz = x2 - z;
    return P[3] * (x2 - z2 - xz * xz + (x2 - z2) * z2 + 2.0 * z2 * z - 2.0 * x2 * z + 2.0 * y2 * z + y2 -
                   y2 * y2 - 2.0 * x2 * y2 - y2 * z2);
}

} // namespace

double f_algbr_cyl1(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 5, X, Y);
    // The fold comes after the revolving and the rotation, so the mirror line X = 0 turns with the
    // curve. X = -2, Y = 0 is evaluated as X = 2 and gives 8 - 4 = 4 times P[3].
    X = std::fabs(X);
    const double X2 = X * X;
    return Limit(P[3] * (X2 * X - X2 + Y * Y), P[4]);
}

double f_algbr_cyl2(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 5, X, Y);
    const double X2 = X * X, Y2 = Y * Y;
    // The sign is changed after limiting, which keeps the result within the same range because
    // that range is symmetric about 0. P[4] is the limit here, and the three values CurvePoint
    // reads follow it from P[5] on.
    return -Limit(P[3] * (2.0 * X2 * X2 - 3.0 * X2 * Y + Y2 * Y2 - 2.0 * Y2 * Y + Y2), P[4]);
}

double f_algbr_cyl3(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 5, X, Y);
    const double X2 = X * X, Y2 = Y * Y;
    return -Limit(P[3] * (X2 * X2 + X2 * Y2 - 2.0 * X2 * Y - X * Y2 + Y2), P[4]);
}

double f_algbr_cyl4(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 5, X, Y);
    const double X2 = X * X, Y2 = Y * Y;
    const double r2 = X2 + Y2;
    return -Limit(P[3] * (r2 * r2 + 3.0 * X2 * Y - Y2 * Y), P[4]);
}

double f_bicorn(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2], a = P[4];
    const double a2 = a * a, xz2 = x * x + z * z;
    const double t = 2.0 * a * y + xz2 - a2;
    // On the y axis the polynomial factors into a2 * (a - y) * (3y - a). For positive a and P[3]
    // it is therefore positive between y = a/3 and y = a, and 0 at both ends.
    return Clamp10(P[3] * ((a2 - x * x - z * z) * y * y - t * t));
}

double f_bifolia(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double r2 = x * x + y * y + z * z;
    // x and z enter only through x * x + z * z, so the surface is round about the y axis. With
    // P[4] = 4 the point (1, 1, 0) lies on it: r2 is 2, and 4 - 4 = 0.
    return -Clamp10(P[3] * (r2 * r2 - P[4] * y * (x * x + z * z)));
}

double f_boy_surface(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double r2 = x2 + y2;
    const double r4 = r2 * r2, z4 = z2 * z2;
    const double h = 1.0 - z;
    const double G = 9.0 * r2 - 2.0 * z2;
    // x * (x2 - 3 y2) here and y * (y2 - 3 x2) in B keep their value when the point turns by 120
    // degrees about z. This gives the surface its threefold symmetry, so the two factors must keep
    // matching forms.
    const double A = 152.73506473629428 * x * z * (x2 - 3.0 * y2) - 72.0 * z2 * r2 - 81.0 * r4 + 4.0 * z4;
    const double B = 50.91168824543143 * y * z * (y2 - 3.0 * x2) - 24.0 * z2 * r2 + 27.0 * r4 + 4.0 * z4;
    const double v =
        A * G + B * 12.0 * h * z - 48.0 * h * h * z2 * (3.0 * r2 + 2.0 * z2) + 64.0 * h * h * h * z2 * z;
    // P[4] is a second scale factor: 2 and 3 in P[3] and P[4] act like 6 and 1. A negative value
    // in just one of them swaps the signs of the two sides.
    return Clamp10(P[3] * P[4] * v);
}

double f_crossed_trough(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    // Positive below the sheet y = x2 * z2 for a positive P[3]: the point (2, 0, 1) gives 4.
    return Clamp10(P[3] * (x * x * z * z - y));
}

double f_cubic_saddle(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    return -Clamp10(P[3] * (x * x * x - y * y * y - z));
}

double f_cushion(FPUContext*, double* P, unsigned int)
{
    return Clamp10(Cushion(P));
}

double f_devils_curve(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    return -Clamp10(P[3] * (x2 * x2 + 2.0 * x2 * z2 + z2 * z2 - 0.36 * x2 - y2 * y2 + 0.25 * y2));
}

double f_devils_curve_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 6, X, Y);
    const double X2 = X * X, Y2 = Y * Y;
    // Only the squares of P[4] and P[5] count, so their signs do not matter. On the line Y = 0 the
    // curve is met at X = 0 and at P[4] either side, on X = 0 at Y = 0 and at P[5] either side.
    return -Clamp10(P[3] * (X2 * (X2 - P[4] * P[4]) + Y2 * (P[5] * P[5] - Y2)));
}

double f_dupin_cyclid(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double p4 = P[4], p5 = P[5], p6 = P[6], p7 = P[7];
    const double q = P[8] * P[8];
    const double q2 = q * q;
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double p5s = p5 * p5, p7s = p7 * p7;
    const double dm = p6 - p4, dp = p6 + p4;
    const double K = (p5s - p7s - dm * dm) * (p5s - p7s - dp * dp);
    const double lin = p7 * y + p6 * x;
    // At the origin only q2 * q2 is left, the eighth power of P[8], so P[8] = 1 and P[3] = 1
    // return -1 there. The two terms with K add up to K times the square of x2 + y2 + z2, written
    // out.
    const double v =
        q2 * q2 + 4.0 * q2 * p4 * p4 * y2 + 4.0 * q2 * (lin - q) * lin +
        2.0 * q * (x2 + y2 + z2) *
            ((2.0 * p7 * y + 2.0 * p6 * x - q) * (p5s + p4 * p4 - p7s - p6 * p6) - 4.0 * p7 * p5s * y) +
        2.0 * K * (x2 * y2 + x2 * z2 + y2 * z2) + K * (x2 * x2 + y2 * y2 + z2 * z2);
    return -Clamp10(P[3] * v);
}

double f_enneper(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    // Stands in for z as a divisor only, so that the plane z = 0 does not divide by 0; the 2/9
    // term keeps the true z. For z = 0.1, f divides by 4 * 0.2 = 0.8, for z = 0.5 by 2.
    const double e = std::fabs(z) < 0.2 ? 0.2 : z;
    const double b = y * y - x * x;
    const double f = b / (4.0 * e);
    const double g = (2.0 / 9.0) * z * z + b / (2.0 * e);
    return -Clamp10(P[3] * (g * g * g - 6.0 * f * f));
}

double f_folium_surface(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    return Clamp10(P[3] * ((P[5] + 1.0) * x * x + ((P[5] - 4.0 * P[4]) * x + 1.0) * (y * y + z * z)));
}

double f_folium_surface_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 6, X, Y);
    // The polynomial of f_folium_surface with Y * Y in place of y * y + z * z, but negated, so the
    // two have opposite signs for the same values.
    return -Clamp10(P[3] * ((P[5] + 1.0) * X * X + ((P[5] - 4.0 * P[4]) * X + 1.0) * Y * Y));
}

double f_glob(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x4 = x * x * x * x;
    // Positive where y2 + z2 is less than x^4 (x + 1) / 2. The radius is 0 at x = -1 and x = 0, is
    // 1 at x = 1 and keeps growing from there.
    return Clamp10(P[3] * (x4 * x / 2.0 + x4 / 2.0 - y * y - z * z));
}

double f_heart(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, z3 = z * z * z;
    const double t = 2.0 * x2 + y * y + z * z - 1.0;
    return -Clamp10(P[3] * (t * t * t - 0.1 * x2 * z3 - y * y * z3));
}

double f_hunt_surface(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double a = 3.0 * x2 + y2 - 4.0 * z2 - 12.0;
    const double b = x2 + y2 + z2 - 13.0;
    // Far from the surface the limit takes over. At the origin a = -12 and b = -13, so the sum is
    // 3888 - 8788 = -4900; with P[3] = 1 it is limited to -10 and returned as 10.
    return -Clamp10(P[3] * (27.0 * a * a + 4.0 * b * b * b));
}

double f_hyperbolic_torus(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double a = P[4] * P[4], b = P[5] * P[5];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double r2 = x2 + y2;
    const double d = a - b;
    // The first four terms are the square of r2 - z2, written out. On the x axis the surface is
    // met at P[4] + P[5] and P[4] - P[5], as in f_torus2.
    return -Clamp10(P[3] * (r2 * r2 + z2 * z2 - 2.0 * x2 * z2 - 2.0 * y2 * z2 - 2.0 * (a + b) * x2 +
                            2.0 * (a + b) * z2 + 2.0 * d * y2 + d * d));
}

double f_kampyle_of_eudoxus(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, a2 = P[4] * P[4], b2 = P[5] * P[5];
    // The squared radius about the x axis is b2 * x2 * (x2 - a2), so apart from the origin the
    // surface starts at x = P[4] either side.
    return -Clamp10(P[3] * (a2 * b2 * x2 - b2 * x2 * x2 + y * y + z * z));
}

double f_kampyle_of_eudoxus_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 6, X, Y);
    const double X2 = X * X, b = P[5];
    return -Clamp10(P[3] * (P[4] * b * b * b * X2 - b * b * X2 * X2 + Y * Y));
}

double f_klein_bottle(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double e = x * x + y * y + z * z;
    const double f = e - 2.0 * y - 1.0;
    return -Clamp10(P[3] * ((e + 2.0 * y - 1.0) * (f * f - 8.0 * z * z) + 16.0 * x * z * f));
}

double f_kummer_surface_v1(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    return -Clamp10(P[3] * (x2 * x2 + y2 * y2 + z2 * z2 - x2 - y2 - z2 - x2 * y2 - x2 * z2 - y2 * z2 + 1.0));
}

double f_kummer_surface_v2(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    // The constant is -1 where f_kummer_surface_v1 has +1, so coefficients of -1, -1 and 0 do not
    // reproduce that surface.
    return -Clamp10(P[3] * (x2 * x2 + y2 * y2 + z2 * z2 + P[4] * (x2 + y2 + z2) +
                            P[5] * (x2 * y2 + x2 * z2 + y2 * z2) + P[6] * x * y * z - 1.0));
}

double f_lemniscate_of_gerono(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x;
    // The squared radius about the x axis is x2 - x2 * x2, so the shape ends at x = -1 and x = 1
    // and pinches to a point at 0. At x2 = 0.5 the radius is 0.5.
    return -Clamp10(P[3] * (x2 * x2 - x2 + y * y + z * z));
}

double f_lemniscate_of_gerono_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 6, X, Y);
    const double X2 = X * X, a2 = P[4] * P[4], b2 = P[5] * P[5];
    // Solved for Y this is Y2 = b2 * X2 * (a2 - X2): P[4] sets the half length and P[5] scales the
    // height. With both 1 it is the outline of f_lemniscate_of_gerono.
    return -Clamp10(P[3] * (b2 * X2 * X2 - a2 * b2 * X2 + Y * Y));
}

double f_mitre(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    return -Clamp10(P[3] * (4.0 * x2 * (x2 + y2 + z2) + y2 * (y2 + z2 - 1.0)));
}

double f_nodal_cubic(FPUContext*, double* P, unsigned int)
{
    const double y = P[1], z = P[2];
    // x is not read, so the curve is drawn out along the x axis. The point y = z = 3 lies on it:
    // 27 + 27 - 54 = 0.
    return -Clamp10(P[3] * (y * y * y + z * z * z - 6.0 * y * z));
}

double f_odd(FPUContext*, double* P, unsigned int)
{
    return Clamp10(Cushion(P));
}

double f_ovals_of_cassini(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double a2 = P[4] * P[4];
    const double b = x * x + y * y + z * z + a2;
    // With P[6] = 4 and z = 0 the first two terms are the squared product of the distances to
    // (P[4], 0) and (-P[4], 0), and P[5] is the product held constant. With P[4] = 0 the surface
    // is a sphere whose squared radius is the size of P[5].
    return -Clamp10(P[3] * (b * b - P[6] * a2 * (x * x + z * z) - P[5] * P[5]));
}

double f_paraboloid(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    return -Clamp10(P[3] * (x * x + z * z - y));
}

double f_parabolic_torus(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double a = P[4] * P[4], b = P[5] * P[5];
    const double x2 = x * x, y2 = y * y;
    const double r2 = x2 + y2;
    const double d = a - b;
    // The first four terms are the square of r2 - z, written out; z stands here where
    // f_hyperbolic_torus has z2.
    return -Clamp10(
        P[3] * (r2 * r2 + z * z - 2.0 * x2 * z - 2.0 * y2 * z - (a + b) * x2 + (a + b) * z + d * y2 + d * d));
}

double f_pillow(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    // Already negative inside, so it is not negated: the point (0.5, 0, 0) gives 0.0625 - 0.25 =
    // -0.1875, while (1, 0, 0) and (1, 1, 1) give 0.
    return Clamp10(P[3] * (x2 * x2 + y2 * y2 + z2 * z2 - x2 - y2 - z2));
}

double f_piriform(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x;
    // The squared radius about the x axis is x^3 (1 - x), so the shape reaches from x = 0 to x = 1
    // and has radius 0.25 at x = 0.5.
    return Clamp10(P[3] * (x2 * x2 - x2 * x + y * y + z * z));
}

double f_piriform_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 7, X, Y);
    const double X2 = X * X, c2 = P[6] * P[6];
    // P[4], P[5] and P[6] shape the curve, so the values for CurvePoint start at P[7]. With 1, -1
    // and 1 the outline is Y2 = X^3 - X^4, that of f_piriform.
    return -Clamp10(P[3] * (Y * Y - P[4] * c2 * X2 * X - P[5] * c2 * X2 * X2));
}

double f_quartic_paraboloid(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, z2 = z * z;
    return -Clamp10(P[3] * (x2 * x2 + z2 * z2 - y));
}

double f_quartic_saddle(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, z2 = z * z;
    return -Clamp10(P[3] * (x2 * x2 - z2 * z2 - y));
}

double f_quartic_cylinder(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double a2 = P[4] * P[4], b2 = P[5] * P[5];
    // The radius is P[4] at y = 0 and shrinks towards both ends: at y = P[5] its square has fallen
    // to half of a2.
    return -Clamp10(P[3] * ((x * x + z * z) * (y * y + b2) - a2 * b2));
}

double f_steiners_roman(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    // Each term holds at least two of the coordinates, so all three axes lie on the surface.
    return -Clamp10(P[3] * (x2 * y2 + x2 * z2 + y2 * z2 + x * y * z));
}

double f_strophoid(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x, c2 = P[6] * P[6];
    // The squared radius about the x axis is c2 * x2 * (P[4] + x) / (P[5] - x): 0 at x = 0 and x =
    // -P[4], and without bound towards x = P[5].
    return -Clamp10(P[3] * ((P[5] - x) * (y * y + z * z) - P[4] * c2 * x2 - c2 * x2 * x));
}

double f_strophoid_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 7, X, Y);
    const double X2 = X * X, c2 = P[6] * P[6];
    return -Clamp10(P[3] * ((P[5] - X) * Y * Y - P[4] * c2 * X2 - c2 * X2 * X));
}

double f_torus2(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double a = P[4] * P[4], b = P[5] * P[5];
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    const double r2 = x2 + y2 + z2;
    const double d = a - b;
    // P[4] and P[5] are the two radii, with y as the axis. For 5 and 1 the x axis is met at 4 and
    // 6; at x = 5 the sum is 625 - 1300 + 576 = -99, which returns 10 for P[3] = 1.
    return -Clamp10(P[3] * (r2 * r2 - 2.0 * (a + b) * (x2 + z2) + 2.0 * d * y2 + d * d));
}

double f_torus_gumdrop(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double x2 = x * x;
    const double yz = y * y + z * z;
    return -Clamp10(P[3] * (4.0 * (x2 * x2 + yz * yz) + 17.0 * x2 * yz - 20.0 * (x2 + y * y + z * z) + 17.0));
}

double f_umbrella(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    // For y below 0 both terms add up, so only the y axis itself is left of the surface there.
    return -Clamp10(P[3] * (x * x - y * z * z));
}

double f_witch_of_agnesi(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    // Solved for y this is P[4] / (P[4] + x * x + z * z): a bump of height 1 on the y axis. With
    // P[4] = 1 it has fallen to 0.5 at radius 1.
    return -Clamp10(P[3] * (y * (x * x + z * z) + P[4] * (y - 1.0)));
}

double f_witch_of_agnesi_2d(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    CurvePoint(P, 6, X, Y);
    // Solved for Y this is P[5] / (X * X + P[4] * P[4]), so P[5] scales the height and P[4] sets
    // the width.
    return -Clamp10(P[3] * ((X * X + P[4] * P[4]) * Y - P[5]));
}

} // namespace qel
