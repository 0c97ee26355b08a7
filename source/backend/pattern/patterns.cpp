// Evaluate_TPat: the formula of every pattern kind and the common tail that
// shapes the raw value. Each kind is a small function of the warped point
// that the one switch below calls; none allocates or locks.

#include <cmath>
#include <string>
#include <vector>

#include "backend/pattern/cellcoords.h"
#include "backend/pattern/densityfile.h"
#include "backend/pattern/fractalpatterns.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/pavementpatterns.h"
#include "backend/pattern/tilingpatterns.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kInvPi = 0.3183098861837907;
constexpr double kThird = 0.3333333333333333;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kHalfSqrt3 = 0.8660254037844386;

// The turbulence of agate when its list lacks the tail warp the parser
// always appends: the parser's defaults.
const Turb_Struct kDefaultTurbulence{};

// a minus its truncation, plus 1 when that is negative.
inline double Frac(double a)
{
    // -0.25 gives 0.75. A negative value too small to change 1 when added gives exactly 1.
    const double f = a - std::trunc(a);
    return f < 0.0 ? f + 1.0 : f;
}

// The cell start of the hexagon and quilted kinds: floor for a non-negative
// value, -1 - floor(-a) for a negative one (so -2 starts cell -3).
inline double CellStart(double a)
{
    // The offset from the cell start thus lies in [0, 1) for non-negative values and in (0, 1] for
    // negative ones: -1.5 starts cell -2 with offset 0.5, and -2 has offset 1.
    return a >= 0.0 ? std::floor(a) : -1.0 - std::floor(-a);
}

inline double Length(const double p[3])
{
    return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
}

// The classic turbulence warp at the tail of the list, or null.
inline const Turb_Struct* TailTurbulence(const Pattern_Struct* pattern)
{
    // Looks at the last warp alone; a classic turbulence further up the list is not reported. The
    // type test is what makes the downcast valid.
    const Warps_Struct* warp = pattern->warps;
    if (warp == nullptr)
        return nullptr;
    while (warp->next != nullptr)
        warp = warp->next;
    return warp->type == ClassicTurbulenceWarp ? static_cast<const Turb_Struct*>(warp) : nullptr;
}

// The scalar turbulence term of marble and the spirals.
inline double MarbleTurbulence(const Pattern_Struct* pattern, const double p[3], int generator)
{
    // Uses just the first component of the turbulence amount, as the result is added to a scalar.
    const Turb_Struct* turb = TailTurbulence(pattern);
    return turb != nullptr ? Turbulence(p, turb, generator) * turb->turbulence[0] : 0.0;
}

// Noise rescaled for the generators 2 and 3.
inline double RescaledNoise(const double p[3], int generator)
{
    const double n = Noise(p, generator);
    if (generator != 2 && generator != 3)
        return n;
    // Stretches the middle half of the noise range, 0.25 to 0.75, over 0 to 1 and clamps the rest:
    // 0.6 becomes 0.7 and 0.2 becomes 0.
    const double r = 2.0 * n - 0.5;
    return r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
}

// ----- List patterns.

double Checker(const double p[3])
{
    // The nudge of 1e-10 puts a coordinate that rounding left just under an integer into the upper
    // cell, so faces on integer planes do not speckle. The point (0.5, 1.2, -0.3) sums to 0 + 1 -
    // 1 = 0, which is even and gives 0.
    const double s = std::floor(p[0] + 1e-10) + std::floor(p[1] + 1e-10) + std::floor(p[2] + 1e-10);
    return cells::IsOdd(s) ? 1.0 : 0.0;
}

// Gives 0 in the mortar and 1 in the brick. The brick sizes are divisors and must not be zero.
double Brick(const Pattern_Struct* pattern, const double p[3])
{
    const double m = pattern->vals.brick.mortar;
    const double* size = pattern->vals.brick.brick_size;
    const double x = p[0] + m + 1e-10, y = p[1] + m + 1e-10, z = p[2] + m + 1e-10;
    // The first m of each course height is the horizontal joint. With size (8, 3, 4.5) and mortar
    // 0.5, a height of 2.7 becomes 3.2, whose fraction 0.067 of a course is within 0.167, so it is
    // mortar.
    if (Frac(y / size[1]) <= m / size[1])
        return 0.0;
    // Halving the course number makes the fraction tell even courses from odd ones. Even courses
    // shift the z joints by half a brick and odd courses the x joints, which staggers the bond.
    const bool even = Frac((y / size[1]) * 0.5) <= 0.5;
    if (even ? Frac(x / size[0]) <= m / size[0] : Frac(x / size[0] + 0.5) <= m / size[0])
        return 0.0;
    if (even ? Frac(z / size[2] + 0.5) <= m / size[2] : Frac(z / size[2]) <= m / size[2])
        return 0.0;
    return 1.0;
}

// The face of the dominant axis, ties to the earlier rule.
double Cubic(const double p[3])
{
    // The faces are numbered +x, +y, +z, -x, -y, -z from 0 to 5. For (0.2, -0.9, 0.3) the first
    // four tests fail and the fifth gives 4. The origin meets the first test and gives 0.
    const double x = p[0], y = p[1], z = p[2];
    const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    if (x >= 0.0 && x >= ay && x >= az)
        return 0.0;
    if (y >= 0.0 && y >= ax && y >= az)
        return 1.0;
    if (z >= 0.0 && z >= ax && z >= ay)
        return 2.0;
    if (x < 0.0 && x <= -ay && x <= -az)
        return 3.0;
    if (y < 0.0 && y <= -ax && y <= -az)
        return 4.0;
    return 5.0;
}

// Numbers the four squares of a 2 by 2 block in a ring: even x with even z is 0, then 1, 2 and 3
// for even-odd, odd-odd and odd-even. The y coordinate plays no part.
double Square(const double p[3])
{
    const bool oddX = cells::IsOdd(std::floor(p[0]));
    const bool oddZ = cells::IsOdd(std::floor(p[2]));
    if (!oddX)
        return oddZ ? 1.0 : 0.0;
    return oddZ ? 2.0 : 3.0;
}

// A coordinate reduced to [0, period] by rounding-prone arithmetic, brought
// back by one period when rounding left it just outside; 0 where nothing
// is left of the cell (not a number, or beyond the double's resolution).
inline double InPeriod(double v, double period)
{
    if (v < 0.0)
        v += period;
    else if (v > period)
        v -= period;
    return v >= 0.0 && v <= period ? v : 0.0;
}

// Works in the xz plane on a tile 3 wide and sqrt(3) deep, holding two rows of triangles with side
// 1, and returns one of six indices, 0 to 5.
double Triangular(const double p[3])
{
    const double xs = InPeriod(p[0] - 3.0 * std::floor(p[0] * kThird), 3.0);
    const double zs = InPeriod(p[2] - kSqrt3 * std::floor(p[2] * 0.5773502691896258), kSqrt3);
    const double column = std::floor(xs);
    const int i = static_cast<int>(column);
    const double f = xs - column;
    // The upper row is the mirror image of the lower one, so both share the same edge tests; the
    // final 5 - value then gives the mirrored triangles their own numbers.
    const double h = zs < kHalfSqrt3 ? zs : kSqrt3 - zs;
    int k;
    // On a column border one of the divisions below would be by zero. Choosing k = 1 also makes xs
    // = 3 agree with xs = 0, as fmod(7, 6) is 1.
    if (f == 0.0 || 1.0 - f == 0.0)
        k = 1;
    else
    {
        // The two tests place the point right of the left slanted edge and left of the right one.
        // Both true means the triangle standing on the base (k = 0); otherwise it is the inverted
        // triangle on the left (1) or right (3).
        const bool a = h / f < kSqrt3;
        const bool b = h / (1.0 - f) < kSqrt3;
        k = a && !b ? 3 : (b && !a ? 1 : 0);
    }
    // Upright triangles get 0, 4, 2 and inverted ones 1, 3, 5. The inverted triangle shared by two
    // columns gets one number from both sides: column 0 with k = 3 and column 1 with k = 1 both
    // give 3.
    double value = (k & 1) ? std::fmod(2.0 * i + k, 6.0) : std::fmod(6.0 - 2.0 * i, 6.0);
    if (zs >= kHalfSqrt3)
        value = 5.0 - value;
    return value;
}

// Returns 0, 1 or 2 for the hexagon holding the point in the xz plane. The repeating tile is cut
// into 6 by 6 cells; most columns lie wholly inside one hexagon and are read straight from a
// table.
double Hexagon(const double p[3])
{
    static const int kOuter[6] = {0, 1, 1, 2, 2, 0};
    static const int kMiddle[6] = {2, 2, 0, 0, 1, 1};
    static const int kBelow[6] = {0, 2, 1, 0, 2, 1};
    static const int kAbove[6] = {2, 1, 0, 2, 1, 0};

    // x is mirrored about 0, while a negative z is shifted up by one tile depth, 3 * sqrt(3).
    const double xx = std::fabs(p[0]);
    const double zz = p[2] >= 0.0 ? p[2] : 5.196152424 - std::fabs(p[2]);
    // Scales one tile, 3 wide and 3 * sqrt(3) deep, to 6 units on each axis and removes whole
    // tiles.
    const double xs = 2.0 * xx - 6.0 * std::floor(xx * kThird);
    const double zs = 1.1547005380918363 * zz - 6.0 * std::floor(zz * 0.19245008968197272);
    const double startX = CellStart(xs), startZ = CellStart(zs);
    // Remainders in double, with the dividend's sign: the same as on 32-bit
    // integers where those hold the value, and defined everywhere else.
    const double c = cells::IntRemainder(startX, 6), r = cells::IntRemainder(startZ, 6);
    // The comparisons are written so that not-a-number fails them too; the row then never indexes
    // a table out of range.
    if (!(c >= 0.0 && c <= 5.0 && r >= 0.0 && r <= 5.0))
        return 0.0;
    const int column = static_cast<int>(c), row = static_cast<int>(r);
    int value;
    switch (column)
    {
    case 0:
    case 5:
        value = kOuter[row];
        break;
    case 2:
    case 3:
        value = kMiddle[row];
        break;
    default:
    {
        // Columns 1 and 4 are crossed by slanted hexagon edges, so the cell's diagonal decides
        // between two tables. For (0.7, 0, 0.2), xs is 1.4 and zs about 0.23: column 1, row 0, fx
        // mirrored to 0.6, t about 0.38, and kBelow[0] gives 0.
        double fx = xs - startX;
        const double fz = zs - startZ;
        // The diagonal leans the other way in alternate cells; mirroring fx lets one test serve
        // both.
        if ((column + row) & 1)
            fx = 1.0 - fx;
        // Keeps the division below finite.
        if (fx == 0.0)
            fx = 0.0001;
        const double t = fz / fx;
        value = t < 1.0 || !(t == t) ? kBelow[row] : kAbove[row];
        break;
    }
    }
    return std::fmod(static_cast<double>(value), 3.0);
}

// ----- Distance and angle patterns.

double Gradient(const Pattern_Struct* pattern, const double p[3])
{
    const double* g = pattern->vals.gradient;
    const double v = p[0] * g[0] + p[1] * g[1] + p[2] * g[2];
    // Folds only above 1, so exactly 1 keeps the top of the map: 2.3 gives 0.3. Negative values
    // pass through and are folded by Evaluate_TPat.
    return v > 1.0 ? std::fmod(v, 1.0) : v;
}

// The mean of three sines lies in [-1, 1], so its square stays in [0, 1].
double Leopard(const double p[3])
{
    const double v = (std::sin(p[1]) + std::sin(p[0]) + std::sin(p[2])) * kThird;
    return v * v;
}

// Falls back to 0.25 near the y axis, where the angle around it is lost.
double Radial(const double p[3])
{
    // The angle fills one turn from 0.25 to 1.25: the +z direction gives 0.75 and +x gives 1.
    // Evaluate_TPat folds what exceeds its range when the frequency is not zero.
    if (std::fabs(p[0]) >= 0.001 || std::fabs(p[2]) >= 0.001)
        return (std::atan2(p[0], p[2]) + kPi) * kInvTwoPi + 0.25;
    return 0.25;
}

// Shared by the planar, spherical, boxed and cylindrical kinds: falls from 1 at distance 0 to 0 at
// distance 1 and stays 0 beyond, also for not-a-number.
inline double OneMinusWithin(double d)
{
    return d <= 1.0 ? 1.0 - d : 0.0;
}

// Measures the point from the centre of its unit cell, each component within 0.5 of it, then
// scales those offsets by the eased distance and averages their sizes.
double Quilted(const Pattern_Struct* pattern, const double p[3])
{
    double t[3];
    for (int i = 0; i < 3; ++i)
        t[i] = p[i] - CellStart(p[i]) - 0.5;
    const double q = quilt_cubic(Length(t), pattern->vals.quilted.control0, pattern->vals.quilted.control1);
    return (std::fabs(t[0] * q) + std::fabs(t[1] * q) + std::fabs(t[2] * q)) * kThird;
}

// One hash per unit cell picks one table entry, so all points of a cell share a value. The nudge
// keeps points on integer planes in the upper cell.
double Cells(const double p[3])
{
    const int k = cells::CellHash(cells::FloorToInt(p[0] + 1e-10), cells::FloorToInt(p[1] + 1e-10),
                                  cells::FloorToInt(p[2] + 1e-10));
    const double v = PatternRands(k);
    return v < 1.0 ? v : 1.0;
}

// ----- Surface patterns.

// A cosine clamped to [-1, 1]; not-a-number gives -1.
inline double ClampCosine(double c)
{
    if (!(c >= -1.0))
        return -1.0;
    return c > 1.0 ? 1.0 : c;
}

// The component of v along the direction coded by axis (k + 1 or -(k + 1)
// for the unit vectors along axis k), or v . direction for code 0.
inline double AlongAxis(const double v[3], short axis, const double direction[3])
{
    // Code -2, for example, gives -v[1], and the direction array is not read for coded axes.
    if (axis >= 1 && axis <= 3)
        return v[axis - 1];
    if (axis <= -1 && axis >= -3)
        return -v[-axis - 1];
    return v[0] * direction[0] + v[1] * direction[1] + v[2] * direction[2];
}

// The value in [0, 1): a value at or just above 1 stays just below it.
inline double WrapUnit(double v, double upper)
{
    // Without this step a value of exactly 1 would fold to 0 and jump to the opposite end of the
    // map.
    if (v >= 1.0 && v < upper)
        return v - 1e-10;
    const double f = std::fmod(v, 1.0);
    return v < 0.0 ? f + 1.0 : f;
}

double Slope(const Pattern_Struct* pattern, const double p[3], const Intersection* isect)
{
    if (isect == nullptr)
        return 0.0;
    const Slope_Struct& sl = pattern->vals.slope;
    const double* n = isect->perturbedNormal.data();
    double s;
    // With point_at the direction runs from the intersection point to the target and is not of
    // unit length, hence the division. If the two coincide, the quotient is not a number and the
    // clamp below turns it into -1.
    if (sl.point_at)
    {
        const double d[3] = {sl.slope_direction[0] - isect->point[0], sl.slope_direction[1] - isect->point[1],
                             sl.slope_direction[2] - isect->point[2]};
        s = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / Length(d);
    }
    else
        s = AlongAxis(n, sl.slope_axis, sl.slope_direction);
    // Turns the cosine into an angle share: -1 gives 0, a normal at right angles to the direction
    // gives 0.5, and 1 gives 1.
    double a = std::asin(ClampCosine(s)) * kInvPi + 0.5;
    // A zero range means no rescaling, which also keeps the division valid.
    if (sl.slope_range != 0.0)
        a = (a - sl.slope_low) / sl.slope_range;
    if (sl.altitude_share == 0.0)
    {
        if (a == 1.0)
            return 1.0 - 1e-10;
        const double f = std::fmod(a, 1.0);
        return a < 0.0 ? f + 1.0 : f;
    }
    // The altitude is taken from the warped point p, whereas point_at above measures from the
    // intersection's own point; warps therefore move the altitude bands alone.
    double h = AlongAxis(p, sl.altitude_axis, sl.altitude_direction);
    if (sl.altitude_range != 0.0)
        h = (h - sl.altitude_low) / sl.altitude_range;
    return WrapUnit(a * sl.slope_share + h * sl.altitude_share, 1.0 + 1e-10);
}

// The angle between ray and perturbed normal as a share of pi: 0.5 for a grazing ray and 1 for one
// running straight against the normal. Dividing by both lengths means neither vector has to be of
// unit length.
double Aoi(const Intersection* isect, const Ray* ray)
{
    if (isect == nullptr || ray == nullptr)
        return 0.0;
    const Vector3d& n = isect->perturbedNormal;
    const Vector3d& d = ray->direction;
    const double nl = Length(n.data()), dl = Length(d.data());
    const double c = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / (nl * dl);
    return std::acos(ClampCosine(c)) * kInvPi;
}

// ----- Noise-based patterns.

double Wrinkles(const double p[3], int generator)
{
    // Sums ten octaves, each at twice the scale and half the weight of the one before. The weights
    // add up to just under 2, so the final halving keeps the result within [0, 1].
    double value = RescaledNoise(p, generator);
    double scale = 2.0, weight = 0.5;
    for (int i = 1; i < 10; ++i)
    {
        const double q[3] = {p[0] * scale, p[1] * scale, p[2] * scale};
        value += weight * RescaledNoise(q, generator);
        scale *= 2.0;
        weight *= 0.5;
    }
    return value * 0.5;
}

// Six octaves starting at scale 4, each adding the noise's distance from its middle value.
double Granite(const double p[3], int generator)
{
    const bool rescaled = generator == 2 || generator == 3;
    double value = 0.0, scale = 4.0, weight = 1.0;
    for (int k = 0; k < 6; ++k)
    {
        const double q[3] = {p[0] * scale, p[1] * scale, p[2] * scale};
        const double n = Noise(q, generator);
        double t;
        if (rescaled)
        {
            // Doubles the distance from the middle and caps it at 0.5, the same limit the plain
            // generator reaches by itself. With weights summing to 1.96875, the total stays below
            // 1 either way.
            t = std::fabs(1.0 - 2.0 * n);
            if (t > 0.5)
                t = 0.5;
        }
        else
            t = std::fabs(0.5 - n);
        value += weight * t;
        scale *= 2.0;
        weight *= 0.5;
    }
    return value;
}

// The distance to a wave source; 1 on the source itself.
inline double SourceDistance(const double p[3], const Vector3d& source)
{
    const double d[3] = {p[0] - source[0], p[1] - source[1], p[2] - source[2]};
    const double length = Length(d);
    return length == 0.0 ? 1.0 : length;
}

// The scene's wave table as the thread sees it; null without one.
inline const WaveTable* WavesOf(const SceneThreadData* thread)
{
    return thread != nullptr ? thread->waves.get() : nullptr;
}

double Waves(const Pattern_Struct* pattern, const double p[3], const SceneThreadData* thread)
{
    // The count is the shorter of the table's two vectors, so both can be indexed safely up to it.
    const WaveTable* table = WavesOf(thread);
    const std::size_t n = table != nullptr ? table->size() : 0;
    const double frequency = pattern->frequency, phase = pattern->phase;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double f = table->frequencies[i];
        // Dividing by the wave's frequency makes fast waves shallower. The pattern's frequency and
        // phase act inside each wave here, and Evaluate_TPat applies them to the result once more.
        sum += cycloidal(frequency * SourceDistance(p, table->sources[i]) * f + phase) / f;
    }
    // Without a table, or with an empty one, the value is a flat 0.2 * 2.5 = 0.5.
    return 0.2 * (2.5 + (n != 0 ? sum / static_cast<double>(n) : 0.0));
}

// Like Waves, but all waves weigh the same and the table's own frequencies are not used, so the
// mean lies in [-1, 1] and the result in [0, 1]. With no waves it is 0.5.
double Ripples(const Pattern_Struct* pattern, const double p[3], const SceneThreadData* thread)
{
    const WaveTable* table = WavesOf(thread);
    const std::size_t n = table != nullptr ? table->size() : 0;
    const double frequency = pattern->frequency, phase = pattern->phase;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += cycloidal(frequency * SourceDistance(p, table->sources[i]) + phase);
    return 0.5 * (1.0 + (n != 0 ? sum / static_cast<double>(n) : 0.0));
}

// The distance from the z axis, which the tail of Evaluate_TPat folds into rings. A tail
// turbulence first displaces x and y by a sine of the disturbed coordinate, by at most 1 each.
double Wood(const Pattern_Struct* pattern, const double p[3])
{
    double x = p[0], y = p[1];
    if (const Turb_Struct* turb = TailTurbulence(pattern))
    {
        double d[3];
        DTurbulence(d, p, turb);
        x = p[0] + cycloidal((p[0] + d[0]) * turb->turbulence[0]);
        y = p[1] + cycloidal((p[1] + d[1]) * turb->turbulence[1]);
    }
    return std::sqrt(x * x + y * y);
}

double Agate(const Pattern_Struct* pattern, const double p[3], int generator)
{
    const Turb_Struct* turb = TailTurbulence(pattern);
    // The record supplies octaves, lambda and omega; the strength comes from agate_turb_scale
    // rather than the record's turbulence vector.
    const double t = Turbulence(p, turb != nullptr ? turb : &kDefaultTurbulence, generator) *
                     pattern->vals.agate_turb_scale;
    const double c = (cycloidal(1.1 * p[2] + 1.3 * t) + 1.0) * 0.5;
    // Rounding below zero would make the power below not a number. The exponent 0.77 then
    // brightens the middle: 0.5 becomes about 0.59.
    if (c < 0.0)
        return 0.0;
    return std::pow(c < 1.0 ? c : 1.0, 0.77);
}

// z + r + arms * (angle around z) / 2pi.
double SpiralBase(const Pattern_Struct* pattern, const double p[3], double r)
{
    double a = 0.0;
    // On the axis there is no angle, and dividing by r would fail, so a stays 0.
    if (r != 0.0)
    {
        const double s = p[1] / r;
        const double b = std::asin(s > 1.0 ? 1.0 : (s < -1.0 ? -1.0 : s));
        // asin covers half a turn only, so the sign of x picks the half. The angle runs from 0 at
        // -y through +x to a full turn, and as arms is a whole number, the jump there is a whole
        // number too. For (1, 0, 0) with 2 arms the angle is a quarter turn, giving 1 + 0.5 = 1.5.
        a = p[0] >= 0.0 ? b + kPi / 2.0 : 4.71238898038469 - b;
    }
    return p[2] + r + pattern->vals.arms * a * kInvTwoPi;
}

// The function pattern's value: the user function at the point, run in this
// thread's context for the pattern's slot (made on the thread's first use).
double FunctionValue(const Pattern_Struct* pattern, const double p[3], SceneThreadData* thread)
{
    const auto& fn = pattern->vals.function;
    if (fn.function_id == nullptr || fn.function_vm == nullptr)
        return 0.0;
    // The thread is used without a null test, so a function pattern needs one.
    std::vector<FPUContext*>& contexts = thread->functionPatternContext;
    if (contexts.size() <= fn.context_slot)
        contexts.resize(std::size_t(fn.context_slot) + 1, nullptr);
    // Taken after the resize, which may move the elements. It is a reference so that a new context
    // is stored in the slot and reused for later points.
    FPUContext*& context = contexts[fn.context_slot];
    if (context == nullptr)
        context = fn.function_vm->NewContext(thread);
    // The user function reads x, y and z from locals 0 to 2, so they must be set before each run.
    context->SetLocal(0, p[0]);
    context->SetLocal(1, p[1]);
    context->SetLocal(2, p[2]);
    const double value = QELFPU_RunDefault(context, fn.function_id->fn);
    // Exactly 1 is kept; negative results are left for the tail of Evaluate_TPat.
    return value > 1.0 ? std::fmod(value, 1.0) : value;
}

// The pigment_pattern value: the luminance of the pigment at the point.
double PigmentValue(const Pattern_Struct* pattern, const double p[3], const Intersection* isect,
                    const Ray* ray, SceneThreadData* thread)
{
    if (pattern->vals.pigment == nullptr)
        return 0.0;
    RGBFTColour colour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    if (!Compute_Pigment(colour, pattern->vals.pigment, p, isect, ray, thread))
        return 0.0;
    // The weights sum to 1, so white gives 1; filter and transmit are ignored.
    return static_cast<float>(0.297 * colour.red() + 0.589 * colour.green() + 0.114 * colour.blue());
}

} // namespace

double Evaluate_TPat(const Pattern_Struct* pattern, const double point[3], const Intersection* isect,
                     const Ray* ray, SceneThreadData* thread)
{
    const double* p = point;
    double value;
    // The first switch yields the raw value, which may be an index, a distance or a fraction. What
    // follows folds it and applies the wave shape.
    switch (pattern->type)
    {
    case WavesPattern:
        value = Waves(pattern, p, thread);
        break;
    case RipplesPattern:
        value = Ripples(pattern, p, thread);
        break;
    case WrinklesPattern:
        value = Wrinkles(p, GetNoiseGen(pattern, thread));
        break;
    // These three kinds share the same raw noise, without the stretch that Wrinkles applies.
    case BumpsPattern:
    case BozoPattern:
    case SpottedPattern:
        value = Noise(p, GetNoiseGen(pattern, thread));
        break;
    case QuiltedPattern:
        value = Quilted(pattern, p);
        break;
    case DentsPattern:
    {
        const double n = Noise(p, GetNoiseGen(pattern, thread));
        // Cubing pushes most of the noise towards 0 (0.5 becomes 0.125), leaving isolated peaks.
        value = n * n * n;
        break;
    }
    case CheckerPattern:
        value = Checker(p);
        break;
    case ObjectPattern:
        value = pattern->vals.object != nullptr && Inside_Object(p, pattern->vals.object, thread) ? 1.0 : 0.0;
        break;
    case BrickPattern:
        value = Brick(pattern, p);
        break;
    // Cubic, square, triangular and hexagon return an entry index. It survives the tail only with
    // frequency 0: at frequency 1 and phase 0, index 2 would become 0.99999.
    case CubicPattern:
        value = Cubic(p);
        break;
    case SquarePattern:
        value = Square(p);
        break;
    case TriangularPattern:
        value = Triangular(p);
        break;
    case HexagonPattern:
        value = Hexagon(p);
        break;
    case CellsPattern:
        value = Cells(p);
        break;
    case MarblePattern:
        value = p[0] + MarbleTurbulence(pattern, p, GetNoiseGen(pattern, thread));
        break;
    case WoodPattern:
        value = Wood(pattern, p);
        break;
    case AgatePattern:
        value = Agate(pattern, p, GetNoiseGen(pattern, thread));
        break;
    case GranitePattern:
        value = Granite(p, GetNoiseGen(pattern, thread));
        break;
    case GradientPattern:
        value = Gradient(pattern, p);
        break;
    case OnionPattern:
        // Shells one unit thick: a distance of 2.3 gives 0.3.
        value = std::fmod(Length(p), 1.0);
        break;
    case LeopardPattern:
        value = Leopard(p);
        break;
    case RadialPattern:
        value = Radial(p);
        break;
    case Spiral1Pattern:
    {
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        value = MarbleTurbulence(pattern, p, GetNoiseGen(pattern, thread)) + SpiralBase(pattern, p, r);
        break;
    }
    case Spiral2Pattern:
    {
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        const double t = MarbleTurbulence(pattern, p, GetNoiseGen(pattern, thread));
        // The sum of two waves in [0, 1] can reach 2; the frequency step below folds it back.
        value = Triangle_Wave(t + SpiralBase(pattern, p, r)) + Triangle_Wave(r);
        break;
    }
    case PlanarPattern:
        value = OneMinusWithin(std::fabs(p[1]));
        break;
    case SphericalPattern:
        value = OneMinusWithin(Length(p));
        break;
    case BoxedPattern:
    {
        const double ax = std::fabs(p[0]), ay = std::fabs(p[1]), az = std::fabs(p[2]);
        // The largest absolute coordinate, so surfaces of equal value are cubes around the origin.
        const double m = ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
        value = OneMinusWithin(m);
        break;
    }
    case CylindricalPattern:
        value = OneMinusWithin(std::sqrt(p[0] * p[0] + p[2] * p[2]));
        break;
    case SlopePattern:
        value = Slope(pattern, p, isect);
        break;
    case AoiPattern:
        value = Aoi(isect, ray);
        break;
    case DensityFilePattern:
        value = density_file_value(pattern->vals.density_file, p);
        break;
    case FunctionPattern:
        value = FunctionValue(pattern, p, thread);
        break;
    case PigmentPattern:
        value = PigmentValue(pattern, p, isect, ray, thread);
        break;
    case ImagePattern:
        value = image_pattern(p, pattern);
        break;
    case JuliaPattern:
    case Julia3Pattern:
    case Julia4Pattern:
    case JuliaXPattern:
    case MandelPattern:
    case Mandel3Pattern:
    case Mandel4Pattern:
    case MandelXPattern:
    case Magnet1MandelPattern:
    case Magnet1JuliaPattern:
    case Magnet2MandelPattern:
    case Magnet2JuliaPattern:
        value = FractalValue(pattern, p);
        break;
    case CracklePattern:
        value = CrackleValue(pattern, p, thread);
        break;
    case PavementPattern:
    {
        // Pavement and tiling lie in the xz plane; y is not passed.
        const auto& pv = pattern->vals.pavement;
        value = pavement_value(
            {pv.number_of_sides, pv.number_of_tiles, pv.pavement_number, pv.exterior, pv.interior, pv.form},
            p[0], p[2]);
        break;
    }
    case TilingPattern:
        value = tiling_value(pattern->vals.tiling.tiling_number, p[0], p[2]);
        break;
    // The facets kind ends here, as do the kinds numbered below waves.
    default:
        throw qel_base::Exception("Evaluate_TPat", __FILE__, __LINE__, "Problem in Evaluate_TPat.");
    }

    // The divisor is slightly above 1 so that a value of exactly 1 stays 1 instead of wrapping to
    // 0; 2.3 becomes 0.29998. With frequency 0 the phase is skipped as well.
    if (pattern->frequency != 0.0f)
        value = std::fmod(
            value * static_cast<double>(pattern->frequency) + static_cast<double>(pattern->phase), 1.00001);
    // Brings negative values up into the unit range: -0.25 becomes 0.75. It runs before the finite
    // test because subtracting the floor of negative infinity yields not-a-number, which that test
    // then catches.
    if (value < 0.0)
        value -= std::floor(value);
    // What no point of the pattern's space yields (not a number, infinities
    // from points beyond the double range) becomes 0.
    if (!std::isfinite(value))
        value = 0.0;

    switch (pattern->wave_type)
    {
    case RampWave:
        return value;
    case SineWave:
        // Shifts the sine from [-1, 1] to [0, 1], so a value of 0 gives 0.5.
        return (cycloidal(value) + 1.0) * 0.5;
    case TriangleWave:
        return Triangle_Wave(value);
    case ScallopWave:
        // Halving the argument leaves one arch per unit: 0 at both ends and 1 at 0.5.
        return std::fabs(cycloidal(value * 0.5));
    case CubicWave:
        // An ease with zero slope at 0 and 1: 0.25 gives 0.15625.
        return value * value * (3.0 - 2.0 * value);
    case PolyWave:
        // The folding above leaves value non-negative, which a fractional exponent needs.
        return std::pow(value, static_cast<double>(pattern->exponent));
    default:
        throw qel_base::Exception("Evaluate_TPat", __FILE__, __LINE__, "Unknown Wave Type.");
    }
}

// The same cell gives the same point and hash on every call. The cell is computed before result is
// written, so result may be the same array as point.
int PickInCube(const double point[3], double result[3])
{
    // Subtracting 1e-10 puts a point on an integer plane into the lower cell: 2.0 belongs to cell
    // 1, the opposite of Checker and Cells.
    const double c[3] = {std::floor(point[0] - 1e-10), std::floor(point[1] - 1e-10),
                         std::floor(point[2] - 1e-10)};
    const int k = cells::CellHash(cells::WrapToInt(c[0]), cells::WrapToInt(c[1]), cells::WrapToInt(c[2]));
    // Three neighbouring table entries give the offsets; PatternRands wraps the index, so k + 2
    // may run past the table's end.
    result[0] = c[0] + PatternRands(k);
    result[1] = c[1] + PatternRands(k + 1);
    result[2] = c[2] + PatternRands(k + 2);
    return k;
}

double quilt_cubic(double t, double p1, double p2)
{
    const double it = 1.0 - t;
    // The end values of the curve are 0 and 1, with p1 and p2 as the inner controls, and the
    // factor is 2 / sqrt(3). With both controls 0, t = 0.5 gives 1.1547 * 0.125, about 0.144.
    return 1.154700538 * (3.0 * t * it * it * p1 + 3.0 * t * t * it * p2 + t * t * t);
}

} // namespace qel
