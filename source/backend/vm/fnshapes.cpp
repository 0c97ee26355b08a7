/*
 * Computes the built-in functions that compiled code can call. A float function reads its
 * arguments from P, the point in P[0] to P[2] and its parameters after that, and returns one
 * value. f_pigment, f_transform and f_spline instead find their arguments behind the slots
 * reserved for their results and store those through SetLocal. Functions that need more than
 * numbers reach it through the context: the thread data leads to the scene's noise generator, and
 * the function number leads to the record's private data. Nothing is kept between calls here, and
 * the small helpers at the top are shared by related shapes.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/math/matrices.h"
#include "backend/math/splines.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnintern.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegrees = 0.017453292519943295;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kHalfSqrt3 = 0.8660254037844386;

// Octave counts of the fractal noises and the tube count of f_polytubes
// come from scene values: they are limited so that no value makes a loop
// endless or long.
constexpr double kMaxOctaves = 100.0;
constexpr double kMaxTubes = 10000.0;

double Sqr(double v)
{
    return v * v;
}

// v limited to [0, limit]; NaN gives 0, so loops over it do not run.
double LoopCount(double v, double limit)
{
    if (std::isnan(v) || v < 0.0)
        return 0.0;
    // The fraction is kept, because f_hetero_mf and f_ridge weight a partial octave by it.
    return std::min(v, limit);
}

// v truncated toward zero to an int, NaN giving 0 and values beyond the int
// range the nearest int (a plain conversion of those is undefined).
int TruncatedInt(double v)
{
    // NaN must be caught first: it fails both range tests below and would reach the cast.
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// The noise generator number of an argument: truncated, and 3.
int Generator(double v)
{
    // The mask gives 0 to 3 for negative values too: 5.7 becomes 5 and then 1, and -1 becomes 3.
    return TruncatedInt(v) & 3;
}

// The noise generator of the scene the context's thread renders; 2 without
// a scene.
int SceneGenerator(const FPUContext* ctx)
{
    const SceneThreadData* thread = ctx != nullptr ? ctx->thread_data : nullptr;
    if (thread == nullptr || thread->GetSceneData() == nullptr)
        return 2;
    return thread->GetSceneData()->noiseGenerator;
}

double NoiseAt(double x, double y, double z, int generator)
{
    const double p[3] = {x, y, z};
    return Noise(p, generator);
}

// The private data of the running function, null when it has none.
void* PrivateData(const FPUContext* ctx, unsigned int fn)
{
    // The context must not be null, and GetFunction throws if fn is not a live function.
    return ctx->vm->GetFunction(fn)->private_data;
}

// (|a|^(2/e) + |b|^(2/e))^(e/2), with the plain distance for e = 1 and the
// larger magnitude for e = 0: the cross-section metric of the helices and
// the spiral.
double SectionMetric(double a, double b, double e)
{
    // For a = 3 and b = 4 the result is 5 with e = 1, 4 with e = 0 and 7 with e = 2. The shortcut
    // for 1 saves three powers; the one for 0 avoids dividing by zero and gives the limit for
    // small positive e.
    if (e == 1.0)
        return std::sqrt(a * a + b * b);
    a = std::fabs(a);
    b = std::fabs(b);
    if (e == 0.0)
        return std::max(a, b);
    return std::pow(std::pow(a, 2.0 / e) + std::pow(b, 2.0 / e), e / 2.0);
}

// fmod(v, 2 pi) moved into [-pi, pi).
double AngleAround(double v)
{
    // fmod keeps the sign of v, hence the correction. The result is 0 at odd multiples of pi, not
    // at 0: v = 0 gives -pi and v = pi gives 0.
    double t = std::fmod(v, kTwoPi);
    if (t < 0.0)
        t += kTwoPi;
    return t - kPi;
}

// Three exponentials that equal 1 at the origin. In each, one axis (z, y, then x) enters unscaled
// and the other two are weighted by P[3], while P[4] sets how fast the term falls off. Callers
// combine them by largest, smallest or sum.
void EllipsoidTerms(const double* P, double& e1, double& e2, double& e3)
{
    const double x2 = P[0] * P[0], y2 = P[1] * P[1], z2 = P[2] * P[2];
    e1 = std::exp(-P[4] * (P[3] * (x2 + y2) + z2));
    e2 = std::exp(-P[4] * (P[3] * x2 + y2 + P[3] * z2));
    e3 = std::exp(-P[4] * (x2 + P[3] * y2 + P[3] * z2));
}

// max(c - (H - r) when c >= H - r, (r - H) - c when c <= r - H, else 0).
double BoxExcess(double c, double h, double r)
{
    // Measures how far c lies outside the inner interval of half-width h - r. With h = 2 and r =
    // 0.5, c = 1.8 gives 0.3, c = -3 gives 1.5 and c = 1 gives 0.
    const double a = c >= h - r ? c - (h - r) : 0.0;
    const double b = c <= r - h ? (r - h) - c : 0.0;
    return std::max(a, b);
}

double PositiveMod(double u, double n)
{
    // fmod(-1, 4) is -1, which becomes 3, so a repeating pattern continues unbroken across zero
    // for positive n.
    double m = std::fmod(u, n);
    if (m < 0.0)
        m += n;
    return m;
}

// fmod(|x|, sqrt 3), |fmod(|y|, 3) - 1.5| folded to the nearer hexagon
// centre; true when the point lies in the upper wedge (angle >= pi/6).
bool HexCell(const double* P, double& X, double& Y)
{
    // Folding by symmetry leaves two candidate centres, with offsets (a1, b) and (a2, b2), and the
    // shorter offset wins. At the origin a = 0 and b = 1.5, so a2 and b2 are both 0: the origin is
    // itself a centre.
    const double a = std::fmod(std::fabs(P[0]), kSqrt3);
    const double b = std::fabs(std::fmod(std::fabs(P[1]), 3.0) - 1.5);
    const double a1 = std::fabs(a - kHalfSqrt3);
    const double a2 = kHalfSqrt3 - a1, b2 = 1.5 - b;
    if (a2 * a2 + b2 * b2 < a1 * a1 + b * b)
    {
        X = a2;
        Y = b2;
    }
    else
    {
        X = a1;
        Y = b;
    }
    return std::atan2(Y, X) >= 0.5235987755982988;
}

} // namespace

double f_blob(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double h = P[3] / 2.0;
    // P[7] and P[6] belong to the ball at x = +h, P[5] and P[4] to the one at x = -h. A ball's
    // influence ends at distance 1/|P[7]| or 1/|P[5]|; squaring the weight makes it fade out there
    // without a kink.
    const double d1 = P[7] * P[7] * ((x - h) * (x - h) + y * y + z * z);
    const double d2 = P[5] * P[5] * ((x + h) * (x + h) + y * y + z * z);
    const double w1 = d1 > 1.0 ? 0.0 : 1.0 - d1;
    const double w2 = d2 > 1.0 ? 0.0 : 1.0 - d2;
    return -(P[6] * w1 * w1 + P[4] * w2 * w2);
}

double f_blob2(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    // One term is centred on the origin, the other on x = P[3]. Neither is cut off, so both reach
    // everywhere, unlike the balls of f_blob.
    return P[6] - P[5] * (std::exp(-P[4] * (x * x + y * y + z * z)) +
                          std::exp(-P[4] * ((x - P[3]) * (x - P[3]) + y * y + z * z)));
}

double f_comma(FPUContext*, double* P, unsigned int)
{
    double x = P[0];
    const double y = P[1], z = P[2], b = P[3];
    // The y axis has no angle of its own; the small x makes theta 0 there, and it also enters f
    // and g.
    if (x == 0.0 && z == 0.0)
        x = 0.0001;
    const double theta = std::atan2(z, x);
    const double e = b / 2.0;
    const double f = std::sqrt((x - e) * (x - e) + z * z + y * y);
    const double g = std::sqrt((x + b / 4.0) * (x + b / 4.0) + z * z) - 0.75 * b;
    // The tail follows a circle of radius 0.75 b around x = -b/4 and is cut to z > 0. For positive
    // b its radius shrinks from b/2 at theta = 0, where it meets the centre of the ball measured
    // by f, to 0 at theta = pi. Taking the larger term joins ball and tail, and the sign makes the
    // inside negative.
    const double d = std::min(std::cos(theta / 2.0) * b / 2.0 - std::sqrt(g * g + y * y), z);
    return -std::max(e - f, d);
}

double f_cross_ellipsoids(FPUContext*, double* P, unsigned int)
{
    double e1, e2, e3;
    EllipsoidTerms(P, e1, e2, e3);
    return P[6] - P[5] * std::max({e1, e2, e3});
}

double f_ellipsoid(FPUContext*, double* P, unsigned int)
{
    // The parameters multiply the coordinates, so at level 1 they are reciprocal half-axes: P[3] =
    // 0.5 puts the surface at x = 2.
    return std::sqrt(Sqr(P[3] * P[0]) + Sqr(P[4] * P[1]) + Sqr(P[5] * P[2]));
}

double f_flange_cover(FPUContext*, double* P, unsigned int)
{
    double e1, e2, e3;
    EllipsoidTerms(P, e1, e2, e3);
    return P[6] - P[5] * (e1 + e2 + e3);
}

double f_helical_torus(FPUContext*, double* P, unsigned int)
{
    double x = P[0];
    const double y = P[1], z = P[2];
    const double rho = std::sqrt(x * x + z * z);
    // rho was taken before this adjustment, so only theta is affected.
    if (x == 0.0 && z == 0.0)
        x = 0.000001;
    const double theta = std::atan2(x, z);
    const double phi = std::atan2(rho - P[3], y);
    // Combines the angle around the tube with the angle around the y axis, so that each winding
    // maps onto the same interval, with its centre at t = 0.
    const double t = AngleAround(phi * P[5] + theta * P[4]);
    const double d = std::sqrt(y * y + Sqr(rho - P[3]));
    const double alpha = std::atan2(P[11] * t, d - P[8]);
    const double h = P[6] * std::cos(P[12] * theta + P[10] * alpha) + P[7] -
                     std::min(d + P[8], std::sqrt(P[9] * t * t + Sqr(d - P[8])));
    // Positive only for rho below P[7] + P[8] - P[3], so it matters where the tube reaches across
    // the axis. With P[3] = 1, P[7] = 0.1 and P[8] = 0.2 it is never above -0.7.
    const double l = P[7] + P[8] - P[3] - rho;
    return -std::max(h, l);
}

double f_helix1(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double rho = std::sqrt(x * x + z * z);
    const double xs = (x == 0.0 && z == 0.0) ? 0.000001 : x;
    const double theta = std::atan2(z, xs);
    // P[3] multiplies the whole angle, so that many strands are folded onto one.
    const double t = AngleAround((y * P[4] + theta) * P[3]);
    // Dividing by P[4] * P[3] turns the angle back into a height offset from the strand's centre;
    // P[7] then scales the section vertically.
    double u = t / (P[4] * P[3] * P[7]);
    double h = rho - P[6];
    double m;
    // A round section looks the same at any rotation, so P[9] is ignored in this case.
    if (P[8] == 1.0)
        m = std::sqrt(u * u + h * h);
    else
    {
        if (P[9] != 0.0)
        {
            const double a = P[9] * kDegrees;
            const double c = std::cos(a), s = std::sin(a);
            // Both rotated values are computed from the old u and h before either is replaced.
            const double ur = u * c + h * s;
            const double hr = h * c - u * s;
            u = ur;
            h = hr;
        }
        m = SectionMetric(u, h, P[8]);
    }
    return std::min(rho + P[6], m) - P[5];
}

double f_helix2(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double alpha = y * P[4];
    const double c = std::cos(alpha), s = std::sin(alpha);
    // Works in the horizontal plane at height y, where the section's centre lies at angle alpha
    // and radius P[6] from the axis. u is the offset along that radius and w the offset across it,
    // so the section turns with the helix.
    const double e = z - P[6] * s;
    const double u = s * e + c * (x - c * P[6]);
    const double w = e * c - (x - c * P[6]) * s;
    return SectionMetric(w, u, P[8]) - P[5];
}

double f_hex_x(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    // In the upper wedge the point is turned back by 60 degrees, to within 30 degrees of the x
    // axis. f_hex_y applies the same turn, so the two results form one pair of coordinates. The
    // point (0, 0.5) gives about 0.433 here and 0.25 there.
    if (HexCell(P, X, Y))
        return X * 0.5000000000000001 + Y * kHalfSqrt3;
    return X;
}

double f_hex_y(FPUContext*, double* P, unsigned int)
{
    double X, Y;
    if (HexCell(P, X, Y))
        return std::fabs(Y * 0.5000000000000001 - X * kHalfSqrt3);
    return Y;
}

double f_hetero_mf(FPUContext*, double* P, unsigned int)
{
    const double H = P[3], lacunarity = P[4], offset = P[6];
    const double octaves = LoopCount(P[5], kMaxOctaves);
    const int power = TruncatedInt(P[7]);
    const int g = Generator(P[8]);
    double x = P[0], y = P[1], z = P[2];

    double v = 2.0 * NoiseAt(x, y, z, g) - 1.0 + offset;
    x *= lacunarity;
    y *= lacunarity;
    z *= lacunarity;
    // The weight shrinks by this factor per octave: lacunarity 2 and H = 1 give 0.5, 0.25 and so
    // on.
    const double w = std::pow(lacunarity, -H);
    double weight = w;
    // The counter is compared with the unrounded count: 3.5 runs i = 1, 2 and 3, and the remainder
    // 0.5 then weights one more sample.
    for (int i = 1; i < octaves; ++i)
    {
        double inc = (2.0 * NoiseAt(x, y, z, g) - 1.0 + offset) * weight;
        // v is still the sum of the earlier octaves here, so detail is scaled by the height
        // reached so far. Adding inc before this step would change the result.
        if (power > 0)
            inc *= std::pow(v, power);
        x *= lacunarity;
        y *= lacunarity;
        z *= lacunarity;
        weight *= w;
        v += inc;
    }
    const double frac = octaves - std::trunc(octaves);
    if (frac != 0.0)
        return v + frac * (2.0 * NoiseAt(x, y, z, g) - 1.0 + offset) * weight * v;
    return v;
}

double f_isect_ellipsoids(FPUContext*, double* P, unsigned int)
{
    double e1, e2, e3;
    EllipsoidTerms(P, e1, e2, e3);
    return P[6] - P[5] * std::min({e1, e2, e3});
}

double f_mesh1(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double cz = std::cos((kPi / P[4]) * z);
    const double cx = std::cos((kPi / P[3]) * x);
    // d1 and d2 measure threads running along z, at odd and even multiples of P[3]; d3 and d4 do
    // the same for threads along x with P[4]. Neighbours wave in opposite phase, which makes the
    // weave: with P[3] = P[4] = 1, at x = 1 and z = 0 one thread passes at y = P[6] and the
    // crossing one at y = -P[6].
    const double d1 =
        std::sqrt(Sqr(P[5] * std::fabs(PositiveMod(x, 2.0 * P[3]) - P[3])) + Sqr(P[7] * (y - P[6] * cz)));
    const double d2 = std::sqrt(Sqr(P[5] * std::fabs(PositiveMod(x - P[3], 2.0 * P[3]) - P[3])) +
                                Sqr(P[7] * (y + P[6] * cz)));
    const double d3 =
        std::sqrt(Sqr(P[5] * std::fabs(PositiveMod(z, 2.0 * P[4]) - P[4])) + Sqr(P[7] * (y + P[6] * cx)));
    const double d4 = std::sqrt(Sqr(P[5] * std::fabs(PositiveMod(z - P[4], 2.0 * P[4]) - P[4])) +
                                Sqr(P[7] * (y - P[6] * cx)));
    return std::min({d1, d2, d3, d4});
}

double f_ph(FPUContext*, double* P, unsigned int)
{
    // The angle from the positive y axis, from 0 to pi: (0, 1, 0) gives 0, (1, 0, 0) gives pi/2
    // and (0, -1, 0) gives pi.
    return std::atan2(std::sqrt(P[0] * P[0] + P[2] * P[2]), P[1]);
}

double f_poly4(FPUContext*, double* P, unsigned int)
{
    const double y = P[1];
    const double profile = P[3] + P[4] * y + P[5] * y * y + P[6] * y * y * y + P[7] * y * y * y * y;
    // The floor of -5 keeps the value within 5 of the distance from the axis where the polynomial
    // runs far below zero.
    return std::sqrt(P[0] * P[0] + P[2] * P[2]) - std::max(profile, -5.0);
}

double f_polytubes(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const int n = static_cast<int>(LoopCount(P[3], kMaxTubes));
    if (n < 1)
        return 10000.0;
    const double f = P[4] + P[5] * y + P[6] * y * y + P[7] * y * y * y + P[8] * y * y * y * y;
    double best = 10000.0;
    // Finds the nearest of n centres spaced around a circle whose radius f varies with y, starting
    // on the z axis. The starting value of best caps the result at 10000, the same value returned
    // when there are no tubes.
    for (int i = 0; i < n; ++i)
    {
        const double phi = i * kTwoPi / P[3];
        const double d = std::sqrt(Sqr(z - std::cos(phi) * f) + Sqr(x - std::sin(phi) * f));
        best = std::min(best, d);
    }
    return best;
}

double f_quantum(FPUContext*, double* P, unsigned int)
{
    double x = P[0];
    const double y = P[1], z = P[2];
    if (x == 0.0 && z == 0.0)
        x = 0.000001;
    const double rho = std::sqrt(x * x + z * z);
    const double c = std::cos(std::atan2(rho, y));
    const double q = 2.0 * std::sqrt(y * y + rho * rho);
    // c is the cosine of the angle from the y axis and q twice the distance from the origin. Far
    // out the exponential wins, v goes to 0 and the result settles at 1.2; it is negative where v
    // * v exceeds 12.
    const double v = (3.0 * c * c - 1.0) * std::exp(-0.33333333 * q) * q * q;
    return -0.1 * (v * v - 12.0);
}

double f_r(FPUContext*, double* P, unsigned int)
{
    return std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);
}

double f_ridge(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double factor = P[3], weightFactor = P[5], offset = P[6], ridge = P[7];
    const double octaves = LoopCount(P[4], kMaxOctaves);
    const int g = Generator(P[8]);
    // Scales the largest possible distance from ridge to 1 for noise in 0 to 1: with ridge = 0.3 a
    // noise value of 1 gives 0.7 / 0.7. For any number the divisor is at least 0.5, so it cannot
    // be zero.
    const double s = 1.0 / std::max(1.0 - ridge, ridge);

    double v = std::fabs(NoiseAt(x, y, z, g) - ridge) * s - offset;
    double total = 1.0, f = factor, w = weightFactor;
    // Here 3.5 octaves run i = 1 and 2, and the remainder adds half of the next octave.
    const int whole = static_cast<int>(octaves);
    for (int i = 1; i < whole; ++i)
    {
        v += (std::fabs(NoiseAt(f * x, f * y, f * z, g) - ridge) * s - offset) * w;
        total += w;
        f *= factor;
        w *= weightFactor;
    }
    const double frac = octaves - whole;
    if (frac != 0.0)
    {
        v += (std::fabs(NoiseAt(f * x, f * y, f * z, g) - ridge) * s - offset) * w * frac;
        total += frac * w;
    }
    // Dividing by the summed weights gives a weighted mean; the second divisor brings the range
    // from -offset to 1 - offset within -1 to 1.
    return (v / total) / std::max(1.0 - offset, offset);
}

double f_ridged_mf(FPUContext*, double* P, unsigned int)
{
    const double H = P[3], lacunarity = P[4], offset = P[6], gain = P[7];
    const double octaves = LoopCount(P[5], kMaxOctaves);
    const int g = Generator(P[8]);
    double x = P[0], y = P[1], z = P[2];

    double n = 2.0 * NoiseAt(x, y, z, g) - 1.0;
    double signal = Sqr(offset - std::fabs(n));
    double result = signal;
    // The weight of octave i, (lacunarity^i)^-H, is kept as a running
    // product: the function keeps no table, so it writes nothing while
    // rendering, and takes one power per call.
    const double step = std::pow(lacunarity, -H);
    double octaveWeight = 1.0;
    // A fractional count is rounded up by this test: 3.5 octaves give four in total, with no
    // partial one.
    for (int i = 1; i < octaves; ++i)
    {
        x *= lacunarity;
        y *= lacunarity;
        z *= lacunarity;
        octaveWeight *= step;
        // Uses the signal of the previous octave, so it must come before signal is overwritten:
        // weak spots stay smooth and strong ones gain detail.
        const double weight = std::clamp(signal * gain, 0.0, 1.0);
        n = 2.0 * NoiseAt(x, y, z, g) - 1.0;
        signal = weight * Sqr(offset - std::fabs(n));
        result += octaveWeight * signal;
    }
    return result;
}

double f_rounded_box(FPUContext*, double* P, unsigned int)
{
    const double r = P[3];
    const double dx = BoxExcess(P[0], P[4], r);
    const double dy = BoxExcess(P[1], P[5], r);
    const double dz = BoxExcess(P[2], P[6], r);
    // Inside the inner box the excesses are 0 and the value is constant. The small extra term
    // keeps it negative even when r is 0.
    return std::sqrt(dx * dx + dy * dy + dz * dz) - r - 0.000001;
}

double f_sphere(FPUContext*, double* P, unsigned int)
{
    return std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]) - P[3];
}

double f_spikes(FPUContext*, double* P, unsigned int)
{
    double e1, e2, e3;
    EllipsoidTerms(P, e1, e2, e3);
    const double r2 = P[0] * P[0] + P[1] * P[1] + P[2] * P[2];
    // The last term hollows out the middle: at the origin the value is P[5] * (3 - P[7]).
    return P[5] * (e1 + e2 + e3 - P[7] * std::exp(-P[6] * r2));
}

double f_spikes_2d(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    // The height above a field of bumps that is P[3] high at the origin and fades with distance
    // from the y axis.
    return y - P[3] * std::cos(P[4] * x) * std::cos(P[5] * z) * std::exp(-P[6] * (x * x + z * z));
}

double f_spiral(FPUContext*, double* P, unsigned int)
{
    const double x = P[0], y = P[1], z = P[2];
    const double xs = (x == 0.0 && z == 0.0) ? 0.000001 : x;
    const double theta = std::atan2(z, xs);
    // One full turn of theta adds P[3] to the radius, so the arms lie P[3] apart and the jump of
    // theta from pi to -pi is a whole period that fmod removes.
    const double e = std::fmod(std::sqrt(x * x + z * z) + theta * P[3] * 0.15915494309189535, P[3]);
    const double w = e - P[3] / 2.0;
    const double h = SectionMetric(y, w, P[8]);
    const double rho = std::sqrt(y * y + xs * xs + z * z);
    // Equals the larger of min(h, rho) - P[4] and rho - P[5]: the arm of thickness P[4] is cut off
    // by a sphere of radius P[5].
    return -std::min(P[4] - std::min(h, rho), P[5] - rho);
}

double f_superellipsoid(FPUContext*, double* P, unsigned int)
{
    const double e = P[3], n = P[4];
    const double xy = std::pow(std::fabs(P[0]), 2.0 / e) + std::pow(std::fabs(P[1]), 2.0 / e);
    // The sign is opposite to that of f_sphere: positive inside, negative outside. With e = n = 1
    // it is 1 minus the distance from the origin. Both exponents are divisors and must not be 0.
    return 1.0 - std::pow(std::pow(xy, e / n) + std::pow(std::fabs(P[2]), 2.0 / n), n / 2.0);
}

double f_th(FPUContext*, double* P, unsigned int)
{
    // The angle is measured from the z axis toward x, so x = 1, z = 0 gives pi/2.
    return std::atan2(P[0], P[2]);
}

double f_torus(FPUContext*, double* P, unsigned int)
{
    return std::sqrt(Sqr(std::sqrt(P[0] * P[0] + P[2] * P[2]) - P[3]) + P[1] * P[1]) - P[4];
}

double f_noise3d(FPUContext* ctx, double* P, unsigned int)
{
    return NoiseAt(P[0], P[1], P[2], SceneGenerator(ctx));
}

double f_pattern(FPUContext* ctx, double* P, unsigned int fn)
{
    // The cast is unchecked: the record must hold a Pigment_Struct as its private data.
    const auto* pigment = static_cast<const Pigment_Struct*>(PrivateData(ctx, fn));
    if (pigment == nullptr)
        return 0.0;
    const Pattern_Struct* pattern = &pigment->pattern;
    // Kinds without a pattern value (none, a plain colour) give 0.
    if (pattern->type < WavesPattern)
        return 0.0;
    const double point[3] = {P[0], P[1], P[2]};
    double warped[3];
    Warp_EPoint(warped, point, pattern);
    return Evaluate_TPat(pattern, warped, nullptr, nullptr, ctx->thread_data);
}

double f_noise_generator(FPUContext*, double* P, unsigned int)
{
    return NoiseAt(P[0], P[1], P[2], Generator(P[3]));
}

// The multi-value functions read their arguments before storing the first
// result: SetLocal may move the value stack that P points into.

void f_pigment(FPUContext* ctx, double* P, unsigned int fn, unsigned int frame_base)
{
    // Slots 0 to 4 are reserved for the five results, so the point starts at 5.
    const double point[3] = {P[5], P[6], P[7]};
    const auto* pigment = static_cast<const Pigment_Struct*>(PrivateData(ctx, fn));
    double out[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    if (pigment != nullptr)
    {
        RGBFTColour colour;
        Compute_Pigment(colour, pigment, point, nullptr, nullptr, ctx->thread_data);
        out[0] = colour.red();
        out[1] = colour.green();
        out[2] = colour.blue();
        out[3] = colour.filter();
        out[4] = colour.transmit();
    }
    // SetLocal counts from the bottom of the whole stack, so the frame's base has to be added; P
    // is already relative to it.
    for (unsigned int i = 0; i < 5; ++i)
        ctx->SetLocal(frame_base + i, out[i]);
}

void f_transform(FPUContext* ctx, double* P, unsigned int fn, unsigned int frame_base)
{
    const double point[3] = {P[3], P[4], P[5]};
    const auto* transform = static_cast<const TRANSFORM*>(PrivateData(ctx, fn));
    double out[3] = {0.0, 0.0, 0.0};
    // Without a transform the three results stay 0.
    if (transform != nullptr)
        MTransPoint(out, point, transform);
    for (unsigned int i = 0; i < 3; ++i)
        ctx->SetLocal(frame_base + i, out[i]);
}

void f_spline(FPUContext* ctx, double* P, unsigned int fn, unsigned int frame_base)
{
    const FunctionCode* code = ctx->vm->GetFunction(fn);
    // The parameter sits behind the result slots: a spline of three terms finds it in P[3].
    const double t = P[code->result_count];
    auto* spline = static_cast<SPLINE*>(code->private_data);
    if (spline == nullptr)
    {
        for (unsigned int i = 0; i < 3; ++i)
            ctx->SetLocal(frame_base + i, 0.0);
        return;
    }
    double values[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    int terms = 0;
    Get_Spline_Val(spline, t, values, &terms);
    // The clamp keeps the loop inside values and stores at least two results; entries the spline
    // did not fill are still 0.
    const int count = std::clamp(terms, 2, 5);
    for (int i = 0; i < count; ++i)
        ctx->SetLocal(frame_base + static_cast<unsigned int>(i), values[i]);
}

} // namespace qel
