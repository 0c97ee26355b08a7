/*
 * Lifts a 3D point to a four-component number, repeats q -> map(q) + c on it, and derives distance
 * estimates and normals from the points passed on the way. Orbit is the shared loop: the Iteration
 * and D_Iteration routines hand it their map, and it writes step i into column i of the caller's
 * stack. The normal routines run no orbit of their own, so an iteration call for the same point
 * must have filled the stack up to index n first. The hypercomplex routines form a product P of
 * factors taken from the stored points and pass it to Gradient, while the quaternion normals carry
 * three derivative rows along the orbit. The sphere tests stand apart and use neither orbit nor
 * stack. The complex functions at the end are reached through the fractal's complex_function
 * pointer, once for each complex half of a number.
 */
#include "backend/math/hypercomplex.h"

#include <cmath>

namespace qel
{

namespace
{

// This is the squared length, with no root taken, so it compares directly with exit_value. For (1,
// 1, 1, 1) it gives 4, which does not exceed an exit value of 4, so such a point has not escaped.
double Norm(const double q[4])
{
    return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
}

// The four-component number of an object-space point on the slice.
void Start(double q[4], const Vector3d& point, const Fractal_Data* f)
{
    // The first three components are the point itself. The fourth solves slice . q =
    // slice_distance, which requires slice[3] to be nonzero. With slice (0, 0, 0, 1) and distance
    // 0.5, every point gets q[3] = 0.5.
    q[0] = point[0];
    q[1] = point[1];
    q[2] = point[2];
    q[3] = (f->slice_distance - f->slice[0] * point[0] - f->slice[1] * point[1] - f->slice[2] * point[2]) /
           f->slice[3];
}

// The stack has four rows, one per component, and the column is the step number: stack[k][i] is
// component k of q_i.
void Store(double** stack, int i, const double q[4])
{
    for (int k = 0; k < 4; ++k)
        stack[k][i] = q[k];
}

void Load(double q[4], double** stack, int i)
{
    for (int k = 0; k < 4; ++k)
        q[k] = stack[k][i];
}

// Runs the orbit of the point under q -> map(q) + c, recording it. Returns 1
// when it stays bounded for max_iteration steps, else 0 with the escape step
// in escape.
template <class Map>
int Orbit(const Vector3d& point, const Fractal_Data* f, double** stack, Map&& map, int* escape)
{
    double q[4];
    Start(q, point, f);
    // The starting point takes column 0, so column i always holds the point after i steps.
    Store(stack, 0, q);
    for (int i = 0; i < f->max_iteration; ++i)
    {
        // The test comes before the step, so a start already beyond the exit value escapes at step
        // 0 and the map is never applied to an escaped point.
        if (Norm(q) > f->exit_value)
        {
            *escape = i;
            return 0;
        }
        // The map writes to a separate buffer because several maps still read components of q
        // after writing their first result.
        double next[4];
        map(next, q);
        for (int k = 0; k < 4; ++k)
            q[k] = next[k] + f->julia_parameter[k];
        // Columns run up to max_iteration, so each stack row needs max_iteration + 1 entries.
        Store(stack, i + 1, q);
    }
    // The point stored last, in column max_iteration, has not been compared with the exit value:
    // boundedness is judged on columns 0 to max_iteration - 1.
    return 1;
}

void QuatSqr(double r[4], const double q[4])
{
    r[0] = q[0] * q[0] - q[1] * q[1] - q[2] * q[2] - q[3] * q[3];
    r[1] = 2.0 * q[0] * q[1];
    r[2] = 2.0 * q[0] * q[2];
    r[3] = 2.0 * q[0] * q[3];
}

// Splits q into a real part x and a vector part v with s = |v|^2, which gives q^3 = x (x^2 - 3s) +
// v (3x^2 - s) without a general product. For (1, 1, 0, 0), s = 1 and b = 2, so the result is (-2,
// 2, 0, 0), matching (1 + i)^3.
void QuatCube(double r[4], const double q[4])
{
    const double x2 = q[0] * q[0];
    const double s = q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    const double b = 3.0 * x2 - s;
    r[0] = q[0] * (x2 - 3.0 * s);
    r[1] = q[1] * b;
    r[2] = q[2] * b;
    r[3] = q[3] * b;
}

// This is HCompl_Mult(q, q) with equal terms merged. The w * w term enters r[0] with a plus sign,
// unlike in QuatSqr, because the fourth unit squares to +1 in this algebra.
void HSqr(double r[4], const double q[4])
{
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    r[0] = x * x - y * y - z * z + w * w;
    r[1] = 2.0 * (x * y - z * w);
    r[2] = 2.0 * (x * z - y * w);
    r[3] = 2.0 * (y * z + x * w);
}

void HCube(double r[4], const double q[4])
{
    // The square needs its own buffer, and r must not be q, since HCompl_Mult reads its operands
    // after it has begun writing the result.
    double s[4];
    HSqr(s, q);
    HCompl_Mult(r, s, q);
}

// The quaternion distance estimate at escape step k: ln(l) sqrt(l / |P|^2)
// times factor^(k+1), P the product of the orbit q_0 .. q_k.
double QuatDistance(const Fractal_Data* f, double** stack, int k, double factor)
{
    // The product starts from q_0, so at k = 0 the loop is skipped and l / pn is 1. A start of (3,
    // 0, 0, 0) with factor 0.5 then gives ln(9) * 0.5, about 1.1.
    double p[4], q[4];
    Load(p, stack, 0);
    for (int i = 1; i <= k; ++i)
    {
        Load(q, stack, i);
        double r[4];
        // Quaternion products do not commute, so each later orbit point is multiplied on the
        // right. The result goes through r because Quaternion_Mult cannot write over an operand.
        Quaternion_Mult(r, p, q);
        for (int j = 0; j < 4; ++j)
            p[j] = r[j];
    }
    Load(q, stack, k);
    const double l = Norm(q);
    const double pn = Norm(p);
    // A vanishing or overflowing product gives no usable estimate: the
    // smallest step is taken.
    if (!(pn > 0.0) || !std::isfinite(pn))
        return f->precision;
    // l is above the exit value here, so the logarithm is positive for exit values of 1 or more.
    // The result is not raised to precision when it is smaller; only a non-finite one is replaced.
    const double d = std::log(l) * std::sqrt(l / pn) * std::pow(factor, k + 1);
    return std::isfinite(d) ? d : f->precision;
}

// The hypercomplex normal rule from the running product P and the scaled
// last point Q.
void Gradient(Vector3d& result, const double P[4], const double Q[4])
{
    // Component j is the dot product of Q with P times the j-th unit (1, i, j) in the hypercomplex
    // product. For j = 1, P times i is (-P[1], P[0], -P[3], P[2]), whose dot product with Q is the
    // second line.
    result[0] = P[0] * Q[0] + P[1] * Q[1] + P[2] * Q[2] + P[3] * Q[3];
    result[1] = P[0] * Q[1] - P[1] * Q[0] - P[3] * Q[2] + P[2] * Q[3];
    result[2] = P[0] * Q[2] - P[2] * Q[0] - P[3] * Q[1] + P[1] * Q[3];
}

// The hypercomplex step at escape from the gradient g there.
double HypercomplexStep(const Fractal_Data* f, const Vector3d& g, const Vector3d& direction, double m)
{
    const double gd = dot(g, direction);
    // The estimate is used only when the ray runs against the gradient, where the orbit norm falls
    // along it. The negated comparison also sends a NaN to the smallest step.
    if (!(gd < -1e-8))
        return f->precision;
    const double g2 = -2.0 * gd;
    // The quotient m / g2 is accepted only between 1 and 30 times precision; outside that range
    // the step falls back to precision, even when the quotient was too large. With precision 0.05
    // and m = 5, gd = -5 gives g2 = 10 and a step of 0.5, while gd = -1 gives 2.5, over the limit
    // of 1.5, and so 0.05.
    if (m > f->precision * g2 && m < 30.0 * f->precision * g2)
        return m / g2;
    return f->precision;
}

void Scale(double q[4], double s)
{
    for (int k = 0; k < 4; ++k)
        q[k] *= s;
}

// The normal rule with P = q_0 h(q_1) .. h(q_(n-1)), where factor(h, q)
// gives h(q), and Q = scale q_n.
template <class Factor>
void ProductGradient(Vector3d& result, int n, double** stack, Factor&& factor, double scale)
{
    double P[4], Q[4];
    Load(P, stack, 0);
    // The loop ends before q_n, which enters only through Q. Factors are requested in rising j, an
    // order that matters to a factor that carries state from one call to the next, as the
    // reciprocal's does.
    for (int j = 1; j < n; ++j)
    {
        double q[4], h[4], r[4];
        Load(q, stack, j);
        factor(h, q);
        HCompl_Mult(r, P, h);
        for (int k = 0; k < 4; ++k)
            P[k] = r[k];
    }
    // A negative n is read as column 0. For n = 0 both P and Q come from q_0.
    Load(Q, stack, n < 0 ? 0 : n);
    Scale(Q, scale);
    Gradient(result, P, Q);
}

// Hypercomplex sqr: P = q_0 q_1 .. q_(n-1), Q = 2^n q_n (2 below n = 2).
void HSqrGradient(Vector3d& result, int n, double** stack)
{
    // Each squaring has derivative 2 q_j; the twos are collected in the scale, leaving the plain
    // points as factors. For n = 3, P = q_0 q_1 q_2 and Q = 8 q_3.
    ProductGradient(
        result, n, stack,
        [](double h[4], const double q[4])
        {
            for (int k = 0; k < 4; ++k)
                h[k] = q[k];
        },
        n < 2 ? 2.0 : std::pow(2.0, n));
}

// Hypercomplex cube: the derivative of q_n is the product of 3 q_j^2 over
// j = 0 .. n-1, so P = q_0^2 .. q_(n-1)^2 and Q = 3^n q_n; at n = 0, P = q_0
// and Q = 3 q_0.
void HCubeGradient(Vector3d& result, int n, double** stack)
{
    double P[4], Q[4];
    // With no step taken there is no q_0^2 factor, so P is q_0 itself. This branch also catches a
    // negative n before it could index the stack.
    if (n <= 0)
    {
        Load(P, stack, 0);
        Load(Q, stack, 0);
        Scale(Q, 3.0);
        Gradient(result, P, Q);
        return;
    }
    double q[4];
    // ProductGradient cannot be used here because it starts P at q_0, while this product starts at
    // q_0^2. For n = 2, P = q_0^2 q_1^2 and Q = 9 q_2.
    Load(q, stack, 0);
    HSqr(P, q);
    for (int j = 1; j < n; ++j)
    {
        double h[4], r[4];
        Load(q, stack, j);
        HSqr(h, q);
        HCompl_Mult(r, P, h);
        for (int k = 0; k < 4; ++k)
            P[k] = r[k];
    }
    Load(Q, stack, n);
    Scale(Q, std::pow(3.0, n));
    Gradient(result, P, Q);
}

// The reciprocal with the rule for a number that has none: the previous
// reciprocal, and zero before there is one.
void ReciprocalOrPrevious(double r[4], const double q[4], double previous[4])
{
    // A successful reciprocal is remembered in previous, which the caller must zero before an
    // orbit and keep through it. HCompl_Reciprocal leaves r untouched on failure, so r is filled
    // from previous in that case.
    if (HCompl_Reciprocal(r, q))
    {
        for (int k = 0; k < 4; ++k)
            previous[k] = r[k];
    }
    else
    {
        for (int k = 0; k < 4; ++k)
            r[k] = previous[k];
    }
}

// F applied to both complex halves of q.
void HFunc(double r[4], const double q[4], const Fractal_Data* f)
{
    // In the coordinates (x - w, y + z) and (x + w, y - z) the hypercomplex product becomes two
    // independent complex products, so a complex function can be applied to each half alone. The
    // lines after the calls invert this change of coordinates.
    const cmplx c1{q[0] - q[3], q[1] + q[2]};
    const cmplx c2{q[0] + q[3], q[1] - q[2]};
    cmplx f1{0.0, 0.0}, f2{0.0, 0.0};
    const cmplx e{f->exponent[0], f->exponent[1]};
    // The pointer is called without a test, so complex_function must be set before any of the
    // function-family routines run.
    f->complex_function(&f1, &c1, &e);
    f->complex_function(&f2, &c2, &e);
    r[0] = 0.5 * (f1.x + f2.x);
    r[1] = 0.5 * (f1.y + f2.y);
    r[2] = 0.5 * (f1.y - f2.y);
    r[3] = 0.5 * (f2.x - f1.x);
}

// The distance estimate of the quaternion kinds: the orbit under map, and
// at escape the estimate from the running product with the kind's factor.
template <class Map>
int QuaternionEstimate(const Vector3d& point, const Fractal_Data* f, double* distance, double** stack,
                       Map&& map, double factor)
{
    // k is set only on escape, and only then is it read. The factor is one over the degree of the
    // map: 0.5 for sqr, 1/3 for cube.
    int k = 0;
    if (Orbit(point, f, stack, map, &k) != 0)
    {
        *distance = f->precision;
        return 1;
    }
    *distance = QuatDistance(f, stack, k, factor);
    return 0;
}

// The distance estimate of the hypercomplex kinds: the orbit under map, and
// at escape the step along the gradient that gradient(g, k) gives.
template <class Map, class GradientAt>
int HypercomplexEstimate(const Vector3d& point, const Fractal_Data* f, const Vector3d& direction,
                         double* distance, double** stack, Map&& map, GradientAt&& gradient)
{
    int k = 0;
    if (Orbit(point, f, stack, map, &k) != 0)
    {
        *distance = f->precision;
        return 1;
    }
    Vector3d g;
    // At escape the stack is filled exactly up to column k, so the gradient may read columns 0 to
    // k and no further.
    gradient(g, k);
    double q[4];
    Load(q, stack, k);
    *distance = HypercomplexStep(f, g, direction, Norm(q));
    return 0;
}

// The quaternion normal: three rows of the orbit's Jacobian, advanced by
// step(rows, q_i) for every member before the last, applied to the last.
template <class Step> void QuaternionNormal(Vector3d& result, int n, double** stack, Step&& step)
{
    double q[4];
    if (n <= 0)
    {
        Load(q, stack, 0);
        result = Vector3d(q[0], q[1], q[2]);
        return;
    }
    // Row j is the derivative of the current point with respect to component j of q_0, so the rows
    // begin as unit vectors.
    double rows[3][4] = {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}};
    for (int i = 0; i < n; ++i)
    {
        Load(q, stack, i);
        step(rows, q);
    }
    Load(q, stack, n);
    // Each dot product is half the derivative of |q_n|^2 along one axis, up to any constant factor
    // the step leaves out. The vector is not normalised here.
    for (int k = 0; k < 3; ++k)
        result[k] = rows[k][0] * q[0] + rows[k][1] * q[1] + rows[k][2] * q[2] + rows[k][3] * q[3];
}

// Intersects the ray with the bounding sphere; direction must have unit length. With the centre 5
// ahead and radius 3, c = 25, b = 5 and h = 9, giving depths 2 and 8. An origin inside the sphere
// gives a negative depth1, and on false neither depth is written.
bool SphereBound(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* f, double* depth1,
                 double* depth2)
{
    const double ocx = f->bound_center[0] - origin[0];
    const double ocy = f->bound_center[1] - origin[1];
    const double ocz = f->bound_center[2] - origin[2];
    const double c = ocx * ocx + ocy * ocy + ocz * ocz;
    const double b = ocx * direction[0] + ocy * direction[1] + ocz * direction[2];
    // The origin is on or outside the sphere and the centre is not ahead of it, so the ray cannot
    // enter.
    if (c >= f->radius_squared && b < 1e-10)
        return false;
    // h is the squared half-length of the chord. Requiring it to exceed a small positive bound
    // rejects misses and near-tangent rays and keeps the root real.
    const double h = f->radius_squared - c + b * b;
    if (!(h > 1e-10))
        return false;
    const double s = std::sqrt(h);
    *depth1 = b - s;
    *depth2 = b + s;
    return true;
}

double Sign(double v)
{
    return v < 0.0 ? -1.0 : 1.0;
}

} // namespace

// The result must not share storage with either operand, since r[0] is written before a[0] and
// b[0] are read for the last time. Operand order matters: swapping a and b flips the sign of the
// cross terms in r[1] to r[3].
void Quaternion_Mult(double r[4], const double a[4], const double b[4])
{
    r[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
    r[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
    r[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
    r[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
}

// A commutative product in which the second and third units square to -1 and the fourth, their
// product, to +1. As with Quaternion_Mult, the result must be separate from both operands.
void HCompl_Mult(double r[4], const double a[4], const double b[4])
{
    r[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] + a[3] * b[3];
    r[1] = a[0] * b[1] + a[1] * b[0] - a[2] * b[3] - a[3] * b[2];
    r[2] = a[0] * b[2] + a[2] * b[0] - a[1] * b[3] - a[3] * b[1];
    r[3] = a[0] * b[3] + a[3] * b[0] + a[1] * b[2] + a[2] * b[1];
}

bool HCompl_Reciprocal(double r[4], const double q[4])
{
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double m = Norm(q);
    const double B = x * w - y * z;
    // dp is the product of the squared lengths of the two complex halves, so it vanishes when
    // either half is zero, even for a nonzero q: (1, 0, 0, 1) has no inverse. For (2, 0, 0, 0), m
    // = 4, B = 0 and dp = 16, so r[0] = 8 / 16 = 0.5.
    const double dp = ((x - w) * (x - w) + (y + z) * (y + z)) * ((x + w) * (x + w) + (y - z) * (y - z));
    if (dp == 0.0)
        return false;
    r[0] = (x * m - 2.0 * w * B) / dp;
    r[1] = (-y * m - 2.0 * z * B) / dp;
    r[2] = (-z * m - 2.0 * y * B) / dp;
    r[3] = (w * m - 2.0 * x * B) / dp;
    return true;
}

// Quaternion sqr.

int Iteration_Julia(const Vector3d& point, const Fractal_Data* f, double** stack)
{
    int k = 0;
    return Orbit(point, f, stack, QuatSqr, &k);
}

int D_Iteration_Julia(const Vector3d& point, const Fractal_Data* f, const Vector3d&, double* distance,
                      double** stack)
{
    // The ray direction is ignored: the quaternion estimate depends only on the orbit, not on
    // where the ray is heading.
    return QuaternionEstimate(point, f, distance, stack, QuatSqr, 0.5);
}

void Normal_Calc_Julia(Vector3d& result, int n, const Fractal_Data*, double** stack)
{
    QuaternionNormal(result, n, stack,
                     [](double rows[3][4], const double q[4])
                     {
                         for (int row = 0; row < 3; ++row)
                         {
                             double* r = rows[row];
                             // The old row is copied first because every new entry depends on its
                             // old first entry. The factor 2 of the derivative of q^2 is left out;
                             // it scales all three rows alike and changes only the length of the
                             // normal.
                             const double a = r[0], b = r[1], d = r[2], e = r[3];
                             r[0] = a * q[0] - b * q[1] - d * q[2] - e * q[3];
                             r[1] = a * q[1] + b * q[0];
                             r[2] = a * q[2] + d * q[0];
                             r[3] = a * q[3] + e * q[0];
                         }
                     });
}

bool F_Bound_Julia(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* f, double* depth1,
                   double* depth2)
{
    return SphereBound(origin, direction, f, depth1, depth2);
}

// Quaternion cube.

int Iteration_z3(const Vector3d& point, const Fractal_Data* f, double** stack)
{
    int k = 0;
    return Orbit(point, f, stack, QuatCube, &k);
}

int D_Iteration_z3(const Vector3d& point, const Fractal_Data* f, const Vector3d&, double* distance,
                   double** stack)
{
    return QuaternionEstimate(point, f, distance, stack, QuatCube, 1.0 / 3.0);
}

void Normal_Calc_z3(Vector3d& result, int n, const Fractal_Data*, double** stack)
{
    QuaternionNormal(result, n, stack,
                     [](double rows[3][4], const double q[4])
                     {
                         const double x = q[0], y = q[1], z = q[2], w = q[3];
                         const double s = y * y + z * z + w * w;
                         const double A = x * x - s;
                         const double B = 3.0 * x * x - s;
                         for (int row = 0; row < 3; ++row)
                         {
                             double* r = rows[row];
                             const double a = r[0], b = r[1], d = r[2], e = r[3];
                             // t is half the derivative of s along this row. The row update is
                             // then the product rule on x (x^2 - 3s) and v (3x^2 - s), the two
                             // parts computed by QuatCube, with E the derivative of 3x^2 - s.
                             const double t = b * y + d * z + e * w;
                             const double E = 6.0 * x * a - 2.0 * t;
                             r[0] = 3.0 * (A * a - 2.0 * x * t);
                             r[1] = B * b + y * E;
                             r[2] = B * d + z * E;
                             r[3] = B * e + w * E;
                         }
                     });
}

// Hypercomplex sqr.

int Iteration_HCompl(const Vector3d& point, const Fractal_Data* f, double** stack)
{
    int k = 0;
    return Orbit(point, f, stack, HSqr, &k);
}

int D_Iteration_HCompl(const Vector3d& point, const Fractal_Data* f, const Vector3d& direction,
                       double* distance, double** stack)
{
    // The gradient comes from the same function as the normal, taken at the escape step instead of
    // at a caller's n.
    return HypercomplexEstimate(point, f, direction, distance, stack, HSqr,
                                [stack](Vector3d& g, int k) { HSqrGradient(g, k, stack); });
}

void Normal_Calc_HCompl(Vector3d& result, int n, const Fractal_Data*, double** stack)
{
    HSqrGradient(result, n, stack);
}

bool F_Bound_HCompl(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* f, double* depth1,
                    double* depth2)
{
    return SphereBound(origin, direction, f, depth1, depth2);
}

// Hypercomplex cube.

int Iteration_HCompl_z3(const Vector3d& point, const Fractal_Data* f, double** stack)
{
    int k = 0;
    return Orbit(point, f, stack, HCube, &k);
}

int D_Iteration_HCompl_z3(const Vector3d& point, const Fractal_Data* f, const Vector3d& direction,
                          double* distance, double** stack)
{
    return HypercomplexEstimate(point, f, direction, distance, stack, HCube,
                                [stack](Vector3d& g, int k) { HCubeGradient(g, k, stack); });
}

void Normal_Calc_HCompl_z3(Vector3d& result, int n, const Fractal_Data*, double** stack)
{
    HCubeGradient(result, n, stack);
}

bool F_Bound_HCompl_z3(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* f,
                       double* depth1, double* depth2)
{
    return SphereBound(origin, direction, f, depth1, depth2);
}

// Hypercomplex reciprocal.

int Iteration_HCompl_Reciprocal(const Vector3d& point, const Fractal_Data* f, double** stack)
{
    // The remembered reciprocal lives outside the map so that it lasts from step to step, and it
    // starts at zero for every orbit.
    double previous[4] = {0.0, 0.0, 0.0, 0.0};
    int k = 0;
    return Orbit(
        point, f, stack,
        [&previous](double r[4], const double q[4]) { ReciprocalOrPrevious(r, q, previous); }, &k);
}

void Normal_Calc_HCompl_Reciprocal(Vector3d& result, int n, const Fractal_Data*, double** stack)
{
    double previous[4] = {0.0, 0.0, 0.0, 0.0};
    ProductGradient(
        result, n, stack,
        [&previous](double h[4], const double q[4])
        {
            double inv[4];
            ReciprocalOrPrevious(inv, q, previous);
            // The derivative of 1 / q is -1 / q^2, so the factor is the reciprocal squared and
            // negated. Squaring into h keeps inv intact while HCompl_Mult reads it.
            HCompl_Mult(h, inv, inv);
            Scale(h, -1.0);
        },
        1.0);
}

int D_Iteration_HCompl_Reciprocal(const Vector3d& point, const Fractal_Data* f, const Vector3d& direction,
                                  double* distance, double** stack)
{
    if (Iteration_HCompl_Reciprocal(point, f, stack) != 0)
    {
        *distance = f->precision;
        return 1;
    }
    // The escape step is the first recorded member beyond the exit value.
    int k = 0;
    double q[4];
    // The loop has no upper bound of its own. It ends because a zero return means Orbit found a
    // stored point beyond the same exit value, and that point is read back unchanged.
    for (;; ++k)
    {
        Load(q, stack, k);
        if (Norm(q) > f->exit_value)
            break;
    }
    Vector3d g;
    Normal_Calc_HCompl_Reciprocal(g, k, f, stack);
    *distance = HypercomplexStep(f, g, direction, Norm(q));
    return 0;
}

bool F_Bound_HCompl_Reciprocal(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* f,
                               double* depth1, double* depth2)
{
    return SphereBound(origin, direction, f, depth1, depth2);
}

// Hypercomplex function.

int Iteration_HCompl_Func(const Vector3d& point, const Fractal_Data* f, double** stack)
{
    int k = 0;
    return Orbit(
        point, f, stack, [f](double r[4], const double q[4]) { HFunc(r, q, f); }, &k);
}

void Normal_Calc_HCompl_Func(Vector3d& result, int n, const Fractal_Data* f, double** stack)
{
    // The function is evaluated again at q_1 to q_(n-1) from the stack, so complex_function and
    // exponent must be the same as when the orbit was recorded.
    ProductGradient(
        result, n, stack, [f](double h[4], const double q[4]) { HFunc(h, q, f); }, 1.0);
}

int D_Iteration_HCompl_Func(const Vector3d& point, const Fractal_Data* f, const Vector3d& direction,
                            double* distance, double** stack)
{
    return HypercomplexEstimate(
        point, f, direction, distance, stack, [f](double r[4], const double q[4]) { HFunc(r, q, f); },
        [f, stack](Vector3d& g, int k) { Normal_Calc_HCompl_Func(g, k, f, stack); });
}

bool F_Bound_HCompl_Func(const Vector3d& origin, const Vector3d& direction, const Fractal_Data* f,
                         double* depth1, double* depth2)
{
    return SphereBound(origin, direction, f, depth1, depth2);
}

// Complex arithmetic.

void Complex_Sqrt(cmplx* r, const cmplx* z)
{
    if (z->x == 0.0 && z->y == 0.0)
    {
        r->x = 0.0;
        r->y = 0.0;
        return;
    }
    const double m = std::sqrt(std::sqrt(z->x * z->x + z->y * z->y));
    const double t = 0.5 * std::atan2(z->y, z->x);
    r->x = m * std::cos(t);
    r->y = m * std::sin(t);
}

void Complex_Mult(cmplx* r, const cmplx* a, const cmplx* b)
{
    // Both parts are computed before either is written, so r may be the same object as a or b.
    const double x = a->x * b->x - a->y * b->y;
    const double y = a->x * b->y + a->y * b->x;
    r->x = x;
    r->y = y;
}

void Complex_Div(cmplx* r, const cmplx* a, const cmplx* b)
{
    const double d = b->x * b->x + b->y * b->y;
    // Because r keeps its old value here, the caller has to give it a meaningful one beforehand.
    // Otherwise the quotient is a times the conjugate of b over |b|^2: (1 + 2i) / (1 + i) gives
    // 1.5 + 0.5i.
    if (d == 0.0)
        return;
    const double x = (a->x * b->x + a->y * b->y) / d;
    const double y = (a->y * b->x - a->x * b->y) / d;
    r->x = x;
    r->y = y;
}

void Complex_Exp(cmplx* r, const cmplx* z, const cmplx*)
{
    const double e = std::exp(z->x);
    // z->y is copied before r->x is written, and the other functions likewise read their argument
    // first, so the result may overwrite the argument.
    const double b = z->y;
    r->x = e * std::cos(b);
    r->y = e * std::sin(b);
}

void Complex_Ln(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // The real part is the log of the modulus and the imaginary part the angle, between -pi and
    // pi. At zero the real part is minus infinity.
    r->x = std::log(std::sqrt(a * a + b * b));
    r->y = std::atan2(b, a);
}

void Complex_Sin(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    r->x = std::sin(a) * std::cosh(b);
    r->y = std::cos(a) * std::sinh(b);
}

void Complex_ASin(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // Uses asin z = -i ln(iz + sqrt(1 - z^2)), with t = 1 - z^2 and u = iz + s. Multiplying by -i
    // turns the angle of u into the real part and its negated log modulus into the imaginary part.
    // For z = 1, s = 0 and u = i, giving pi / 2.
    const cmplx t{1.0 - a * a + b * b, -2.0 * a * b};
    cmplx s;
    Complex_Sqrt(&s, &t);
    const double ux = s.x - b, uy = s.y + a;
    r->x = std::atan2(uy, ux);
    r->y = -std::log(std::sqrt(ux * ux + uy * uy));
}

void Complex_Cos(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    r->x = std::cos(a) * std::cosh(b);
    r->y = -std::sin(a) * std::sinh(b);
}

void Complex_ACos(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // Uses acos z = -i ln(z + sqrt(z^2 - 1)). The number u is the same as in Complex_ACosh; only
    // the final multiplication by -i differs. For z = 0, u = i and the result is pi / 2.
    const cmplx t{a * a - b * b - 1.0, 2.0 * a * b};
    cmplx s;
    Complex_Sqrt(&s, &t);
    const double ux = a + s.x, uy = b + s.y;
    r->x = std::atan2(uy, ux);
    r->y = -std::log(std::sqrt(ux * ux + uy * uy));
}

void Complex_Tan(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // The double-angle form gives both parts one real denominator. Since cosh is at least 1 and
    // cos at least -1, it is never negative.
    const double den = std::cos(2.0 * a) + std::cosh(2.0 * b);
    if (den == 0.0)
    {
        // Only on the real axis, at a pole of the real tangent: its limit
        // from below.
        r->x = kComplexPoleValue;
        r->y = 0.0;
        return;
    }
    r->x = std::sin(2.0 * a) / den;
    r->y = std::sinh(2.0 * b) / den;
}

void Complex_ATan(cmplx* r, const cmplx* z, const cmplx* e)
{
    const double a = z->x, b = z->y;
    if (a == 0.0 && b == 0.0)
    {
        r->x = 0.0;
        r->y = 0.0;
    }
    else if (b == 0.0)
    {
        r->x = std::atan(a);
        r->y = 0.0;
    }
    else if (a == 0.0)
    {
        // Uses atan(ib) = i atanh(b): multiplying t by i moves its negated imaginary part to the
        // real part. At b = 1 or -1 the result therefore takes the pole value of Complex_ATanh in
        // its imaginary part.
        const cmplx real{b, 0.0};
        cmplx t;
        Complex_ATanh(&t, &real, e);
        r->x = -t.y;
        r->y = t.x;
    }
    else
    {
        // Here w = (1 - iz) / (1 + iz) and the result is (i / 2) ln w. The denominator d is zero
        // only at z = i, which the a == 0 branch has already taken. For z = 1 + i, w = -1 - 2i,
        // giving about 1.017 + 0.402i.
        const double d = (1.0 - b) * (1.0 - b) + a * a;
        const double wx = ((1.0 + b) * (1.0 - b) - a * a) / d;
        const double wy = -2.0 * a / d;
        r->x = -0.5 * std::atan2(wy, wx);
        r->y = 0.5 * std::log(std::sqrt(wx * wx + wy * wy));
    }
}

void Complex_Sinh(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    r->x = std::sinh(a) * std::cos(b);
    r->y = std::cosh(a) * std::sin(b);
}

void Complex_ASinh(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // Uses asinh z = ln(z + sqrt(z^2 + 1)), with t = z^2 + 1; the log modulus and angle of u are
    // the two parts directly.
    const cmplx t{a * a - b * b + 1.0, 2.0 * a * b};
    cmplx s;
    Complex_Sqrt(&s, &t);
    const double ux = a + s.x, uy = b + s.y;
    r->x = std::log(std::sqrt(ux * ux + uy * uy));
    r->y = std::atan2(uy, ux);
}

void Complex_Cosh(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    r->x = std::cosh(a) * std::cos(b);
    r->y = std::sinh(a) * std::sin(b);
}

void Complex_ACosh(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // Uses acosh z = ln(z + sqrt(z^2 - 1)). At z = 1 the root is zero and u = 1, so the result is
    // 0.
    const cmplx t{a * a - b * b - 1.0, 2.0 * a * b};
    cmplx s;
    Complex_Sqrt(&s, &t);
    const double ux = a + s.x, uy = b + s.y;
    r->x = std::log(std::sqrt(ux * ux + uy * uy));
    r->y = std::atan2(uy, ux);
}

void Complex_Tanh(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    const double den = std::cosh(2.0 * a) + std::cos(2.0 * b);
    if (den == 0.0)
    {
        // Only on the imaginary axis, where tanh(ib) = i tan(b): the limit
        // of tan from below.
        r->x = 0.0;
        r->y = kComplexPoleValue;
        return;
    }
    r->x = std::sinh(2.0 * a) / den;
    r->y = std::sin(2.0 * b) / den;
}

void Complex_ATanh(cmplx* r, const cmplx* z, const cmplx*)
{
    const double a = z->x, b = z->y;
    // On the imaginary axis atanh(ib) = i atan(b), which is finite for every finite b.
    if (a == 0.0)
    {
        r->x = 0.0;
        r->y = std::atan(b);
    }
    else if (b == 0.0 && std::fabs(a) == 1.0)
    {
        // atanh(+-1) diverges to +-infinity.
        r->x = Sign(a) * kComplexPoleValue;
        r->y = 0.0;
    }
    else if (b == 0.0 && std::fabs(a) < 1.0)
    {
        r->x = 0.5 * std::log((1.0 + a) / (1.0 - a));
        r->y = 0.0;
    }
    else
    {
        // The result is half the log of w = (1 + z) / (1 - z). Real arguments beyond 1 in size
        // also arrive here, where w is negative and the angle supplies an imaginary part: for z =
        // 2, w = -3, giving about 0.549 + (pi / 2)i.
        const double d = (1.0 - a) * (1.0 - a) + b * b;
        const double wx = ((1.0 + a) * (1.0 - a) - b * b) / d;
        const double wy = 2.0 * b / d;
        r->x = 0.5 * std::log(std::sqrt(wx * wx + wy * wy));
        r->y = 0.5 * std::atan2(wy, wx);
    }
}

void Complex_Pwr(cmplx* r, const cmplx* z, const cmplx* e)
{
    const double a = z->x, b = z->y;
    // Zero has no logarithm, so it is handled first and gives 0 for every exponent, including 0.
    if (a == 0.0 && b == 0.0)
    {
        r->x = 0.0;
        r->y = 0.0;
        return;
    }
    const double L = std::log(std::sqrt(a * a + b * b));
    const double theta = std::atan2(b, a);
    // The power is exp(e ln z): d is the real part of e ln z and phi the imaginary part. For z =
    // 2i and e = 2, d = 2 ln 2 and phi = pi, giving m = 4 and the result -4, up to rounding.
    const double d = L * e->x - theta * e->y;
    // Below -690 the modulus would be under about 1e-299, so it is set to exactly zero.
    const double m = d < -690.0 ? 0.0 : std::exp(d);
    const double phi = theta * e->x + L * e->y;
    r->x = m * std::cos(phi);
    r->y = m * std::sin(phi);
}

// The order is the contract with function_type: moving an entry changes which function a stored
// type selects. Only the last entry, at index 14, makes use of the exponent; the others accept it
// to share one signature.
const Complex_Function_Method Complex_Function_List[15] = {
    Complex_Exp,  Complex_Ln,    Complex_Sin,  Complex_ASin,  Complex_Cos,
    Complex_ACos, Complex_Tan,   Complex_ATan, Complex_Sinh,  Complex_ASinh,
    Complex_Cosh, Complex_ACosh, Complex_Tanh, Complex_ATanh, Complex_Pwr,
};

} // namespace qel
