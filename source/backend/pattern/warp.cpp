/*
 * Moves a point through a pattern's linked list of warps and carries normals through the same
 * list. Create_Warp makes records that carry a type tag, and the casts in the other functions rely
 * on that tag. Warp_EPoint walks from head to tail and hands each warp the point left by the one
 * before, so the order of the list changes the result. The normal routines heed only transform
 * warps, and UnWarp_Normal goes back along the prev links, which must therefore mirror next.
 */
#include "backend/pattern/warp.h"

#include <cmath>
#include <new>
#include <type_traits>

#include "backend/pattern/cellcoords.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kCoordinateLimit = 1e17;

// Destroy_Warps hands the raw memory to QEL_FREE, so a member that owns memory, such as a
// std::vector, would leak. A new record type belongs in this list too.
static_assert(std::is_trivially_destructible_v<Turb_Struct> &&
                  std::is_trivially_destructible_v<Repeat_Warp> &&
                  std::is_trivially_destructible_v<Black_Hole_Warp> &&
                  std::is_trivially_destructible_v<Transform_Warp> &&
                  std::is_trivially_destructible_v<Mapping_Warp> &&
                  std::is_trivially_destructible_v<Toroidal_Warp>,
              "warp records are freed without running destructors");

// T must be the record that fits this type, because later code casts by the tag alone. The memory
// comes from QEL_MALLOC and has to go back through QEL_FREE, not delete.
template <class T> Warps_Struct* NewWarp(int type)
{
    T* warp = new (QEL_MALLOC(sizeof(T), "warp")) T();
    warp->type = static_cast<unsigned short>(type);
    return warp;
}

// Copies the whole record, links included, so the caller has to relink the copy afterwards.
template <class T> void CopyFields(Warps_Struct* dst, const Warps_Struct* src)
{
    *static_cast<T*>(dst) = *static_cast<const T*>(src);
}

// acos and asin of a ratio that rounding may push just past +-1.
double ClampUnit(double v)
{
    return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
}

// The distance factor of the mapping warps: D^E, with the exponents 0 and 1
// exact.
double DistanceScale(double distance, double exponent)
{
    if (exponent == 1.0)
        return distance;
    if (exponent == 0.0)
        return 1.0;
    return std::pow(distance, exponent);
}

// value * scale, where a zero value stays 0 even for an infinite scale.
double Scaled(double value, double scale)
{
    // A negative exponent at distance 0 gives an infinite scale, and 0 times infinity would be
    // not-a-number. ApplyToroidal can meet this on its major circle.
    return value == 0.0 ? 0.0 : value * scale;
}

// The angle of (x, z) around the y axis from +x, in [0, 2pi); r = |(x, z)| > 0.
double AngleAroundY(double x, double z, double r)
{
    if (z == 0.0)
        return x > 0.0 ? 0.0 : kPi;
    // acos covers only 0 to pi, so the half with negative z is mirrored: (0, -1) gives acos(0) =
    // pi/2 and then 2pi - pi/2 = 3pi/2.
    const double t = std::acos(ClampUnit(x / r));
    return z < 0.0 ? kTwoPi - t : t;
}

// (u, v, w) turned by the mapping warp's orientation into the result.
void Orient(double p[3], const Vector3d& o, double u, double v, double w)
{
    // The general formula agrees for finite values, but with an infinite coordinate its zero
    // factors would produce not-a-number.
    if (o[0] == 0.0 && o[1] == 0.0 && o[2] == 1.0)
    {
        p[0] = u;
        p[1] = v;
        p[2] = w;
        return;
    }
    // An orientation of (1, 0, 0) yields (w, v, -u), and (0, 1, 0) yields (u, -w, v).
    p[0] = o[0] * w + o[1] * u + o[2] * u;
    p[1] = o[0] * v - o[1] * w + o[2] * v;
    p[2] = -o[0] * u + o[1] * v + o[2] * w;
}

// The repeat warp's cell number in single precision; beyond the float range
// it is held at the largest float of its sign.
float RepeatCell(double v)
{
    // floor instead of truncation keeps the cells equally wide across zero: -0.25 belongs to cell
    // -1. Converting a double beyond the float range is undefined, hence the limits below.
    const double n = std::floor(v);
    constexpr double kFloatMax = 3.4028234663852886e38;
    if (n > kFloatMax)
        return static_cast<float>(kFloatMax);
    if (n < -kFloatMax)
        return static_cast<float>(-kFloatMax);
    return static_cast<float>(n); // exact for an integer in range; NaN stays NaN
}

// Folds the coordinate along the axis into one cell, mirrors odd cells and shifts by the cell
// number. With width 2 and a flip of -1 on the axis, 3.5 lies in cell 1, leaves 1.5, turns into
// -1.5 and ends as 0.5.
void ApplyRepeat(double p[3], const Repeat_Warp* warp)
{
    const int a = warp->axis;
    const float w = warp->width;
    // Another axis would index past p, and a zero width would divide by zero; either leaves the
    // point unchanged.
    if (a < 0 || a > 2 || w == 0.0f)
        return;
    const double v = p[a];
    const float n = RepeatCell(v / w);
    double c[3] = {p[0], p[1], p[2]};
    c[a] = v - static_cast<double>(w * n);
    if (cells::IsOdd(n))
    {
        for (int i = 0; i < 3; ++i)
            c[i] *= warp->flip[i];
        // A flip of -1 turns the range 0 to w into -w to 0; adding the width brings it back into
        // the cell.
        if (warp->flip[a] < 0.0)
            c[a] += w;
    }
    for (int i = 0; i < 3; ++i)
        p[i] = c[i] + n * warp->offset[i];
}

void ApplyBlackHole(double p[3], const Black_Hole_Warp* warp)
{
    Vector3d centre = warp->center;
    if (warp->repeat)
    {
        int index[3] = {0, 0, 0};
        // A step below 1e-10 means no repetition along that axis: the index stays 0 and a division
        // by zero is avoided.
        for (int i = 0; i < 3; ++i)
            if (warp->repeat_vector[i] >= 1e-10)
                index[i] = cells::FloorToInt(p[i] / warp->repeat_vector[i]);
        if (warp->uncertain)
        {
            // The hash depends on the cell alone, so all points of a cell see the same displaced
            // centre.
            const int k = cells::CellHash(index[0], index[1], index[2]);
            centre[0] += WarpRands(k) * warp->uncertainty[0];
            centre[1] += WarpRands(k + 1) * warp->uncertainty[1];
            centre[2] += WarpRands(k + 2) * warp->uncertainty[2];
        }
        for (int i = 0; i < 3; ++i)
            centre[i] += index[i] * warp->repeat_vector[i];
    }
    const double d[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // The negated test also returns for a not-a-number distance. As a length is not negative, a
    // zero or negative radius returns here too, before the division by it.
    if (!(length < warp->radius) || warp->bh_type != 0)
        return;
    // With radius 2, falloff 2, strength 1 and distance 1, s is 0.5 squared = 0.25 and the point
    // moves out to distance 1.25. At the cap of 1 the distance doubles, or, with inverse set, the
    // point lands on the centre.
    double s = std::pow((warp->radius - length) / warp->radius, warp->falloff) * warp->strength;
    if (s > 1.0)
        s = 1.0;
    if (warp->inverse)
        s = -s;
    for (int i = 0; i < 3; ++i)
        p[i] += s * d[i];
}

// Unrolls space around the y axis: u is the fraction of a turn times r^dist_exp, v the height and
// w the radius. With exponent 1 and orientation (0, 0, 1), (0, 5, -2) gives u = 0.75 * 2 and so
// (1.5, 5, 2).
void ApplyCylindrical(double p[3], const Mapping_Warp* warp)
{
    const double x = p[0], y = p[1], z = p[2];
    const double r = std::sqrt(x * x + z * z);
    // On the axis there is no angle and x / r would be 0 / 0, so the point stays as it is.
    if (r == 0.0)
        return;
    const double u = Scaled(AngleAroundY(x, z, r) / kTwoPi, DistanceScale(r, warp->dist_exp));
    Orient(p, warp->orientation, u, y, r);
}

void ApplySpherical(double p[3], const Mapping_Warp* warp)
{
    const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    if (length == 0.0)
        return;
    const double nx = p[0] / length, ny = p[1] / length, nz = p[2] / length;
    const double latitude = std::asin(ClampUnit(ny));
    const double around = std::sqrt(nx * nx + nz * nz);
    // At the poles the longitude is undefined and is taken as 0, since AngleAroundY needs a
    // positive radius.
    const double u = around != 0.0 ? AngleAroundY(nx, nz, around) / kTwoPi : 0.0;
    // Runs from 0 at the -y pole through 0.5 at the equator to 1 at the +y pole.
    const double v = latitude / kPi + 0.5;
    const double scale = DistanceScale(length, warp->dist_exp);
    Orient(p, warp->orientation, Scaled(u, scale), Scaled(v, scale), length);
}

// On the major circle (R = 0) the angle around the tube has no direction of
// its own; it is taken as 0, the limit from the inner side in the equator
// plane, so that such points get a defined value.
void ApplyToroidal(double p[3], const Toroidal_Warp* warp)
{
    const double x = p[0], y = p[1], z = p[2];
    const double r = std::sqrt(x * x + z * z);
    if (r == 0.0)
        return;
    const double t = AngleAroundY(x, z, r);
    const double major = warp->major_radius;
    const double tube = std::sqrt((r - major) * (r - major) + y * y);
    double angle = 0.0;
    if (tube != 0.0)
    {
        // The angle is 0 on the inner side of the tube and pi on the outer. With major radius 3,
        // (2, 0, 0) gives acos(1) = 0 and (4, 0, 0) gives acos(-1) = pi. Positive y takes the
        // second half: (3, 1, 0) gives 3pi/2, (3, -1, 0) gives pi/2.
        angle = std::acos(ClampUnit((major - r) / tube));
        if (y > 0.0)
            angle = kTwoPi - angle;
    }
    const double scale = DistanceScale(tube, warp->dist_exp);
    Orient(p, warp->orientation, Scaled(t / kTwoPi, scale), Scaled(angle / kTwoPi, scale), tube);
}

// The origin lies on every face; it takes the centre of the first face (the
// limit along +x), where the ratios below would be 0 / 0.
void ApplyCubic(double p[3])
{
    const double x = p[0], y = p[1], z = p[2];
    const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    // The coordinate of largest magnitude picks the face, and dividing by it keeps the ratios
    // within -1 to 1. The faces lie in a grid of four columns and three rows: -x, +z, +x and -z
    // fill the middle row, +y sits above +z and -y below it. On a tie the first matching test
    // wins.
    if (x >= 0.0 && x >= ay && x >= az)
    {
        if (x == 0.0)
        {
            p[0] = 0.625;
            p[1] = 0.5;
            p[2] = 0.0;
            return;
        }
        // (2, 1, 0) gives 0.75 - 0.125 = 0.625, 1/3 + 1.5/6 = 0.583 and 2.
        p[0] = 0.75 - 0.125 * (z / x + 1.0);
        p[1] = 1.0 / 3.0 + (y / x + 1.0) / 6.0;
        p[2] = x;
    }
    else if (y >= 0.0 && y >= ax && y >= az)
    {
        p[0] = 0.25 + 0.125 * (x / y + 1.0);
        p[1] = 1.0 - (z / y + 1.0) / 6.0;
        p[2] = y;
    }
    else if (z >= 0.0 && z >= ax && z >= ay)
    {
        p[0] = 0.25 + 0.125 * (x / z + 1.0);
        p[1] = 1.0 / 3.0 + (y / z + 1.0) / 6.0;
        p[2] = z;
    }
    else if (x < 0.0 && x <= -ay && x <= -az)
    {
        p[0] = 0.125 * (1.0 - z / x);
        p[1] = 1.0 / 3.0 + (1.0 - y / x) / 6.0;
        p[2] = -x;
    }
    else if (y < 0.0 && y <= -ax && y <= -az)
    {
        p[0] = 0.25 + 0.125 * (1.0 - x / y);
        p[1] = (1.0 - z / y) / 6.0;
        p[2] = -y;
    }
    else
    {
        // Not-a-number input also ends here, since it fails each test above.
        p[0] = 1.0 + 0.125 * (x / z - 1.0);
        p[1] = 1.0 / 3.0 + (1.0 - y / z) / 6.0;
        p[2] = -z;
    }
}

void Normalize(double v[3])
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector, or one whose length is not-a-number, is left unchanged.
    if (length == 0.0 || !(length == length))
        return;
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
}

} // namespace

// The caller owns the record and frees it with Destroy_Warps. NoWarp throws just like an unknown
// number.
Warps_Struct* Create_Warp(int type)
{
    switch (type)
    {
    case ClassicTurbulenceWarp:
    case TurbulenceWarp:
        return NewWarp<Turb_Struct>(type);
    case RepeatWarp:
        return NewWarp<Repeat_Warp>(type);
    case BlackHoleWarp:
        return NewWarp<Black_Hole_Warp>(type);
    case TransformWarp:
    {
        Warps_Struct* warp = NewWarp<Transform_Warp>(type);
        Transform_Struct& t = static_cast<Transform_Warp*>(warp)->transform;
        // Starting from the identity, a new transform warp leaves points where they are. Whoever
        // fills it must keep the two matrices inverse to each other.
        MIdentity(t.matrix);
        MIdentity(t.inverse);
        return warp;
    }
    case CylindricalWarp:
    case SphericalWarp:
    case PlanarWarp:
        return NewWarp<Mapping_Warp>(type);
    case ToroidalWarp:
        return NewWarp<Toroidal_Warp>(type);
    case CubicWarp:
        return NewWarp<Warps_Struct>(type);
    default:
        throw qel_base::Exception("Create_Warp", __FILE__, __LINE__, "Unknown Warp type.");
    }
}

Warps_Struct* Copy_Warps(const Warps_Struct* list)
{
    Warps_Struct* head = nullptr;
    Warps_Struct* tail = nullptr;
    try
    {
        for (const Warps_Struct* old = list; old != nullptr; old = old->next)
        {
            Warps_Struct* copy = Create_Warp(old->type);
            switch (old->type)
            {
            case ClassicTurbulenceWarp:
            case TurbulenceWarp:
                CopyFields<Turb_Struct>(copy, old);
                break;
            case RepeatWarp:
                CopyFields<Repeat_Warp>(copy, old);
                break;
            case BlackHoleWarp:
                CopyFields<Black_Hole_Warp>(copy, old);
                break;
            case TransformWarp:
                CopyFields<Transform_Warp>(copy, old);
                break;
            case CylindricalWarp:
            case SphericalWarp:
            case PlanarWarp:
                CopyFields<Mapping_Warp>(copy, old);
                break;
            case ToroidalWarp:
                CopyFields<Toroidal_Warp>(copy, old);
                break;
            // A cubic warp has no fields of its own, and Create_Warp has already set its type.
            default:
                break;
            }
            // CopyFields has overwritten the links with those of the source, so they can be set
            // only now. The null next keeps a partial list well formed for the catch block.
            copy->prev = tail;
            copy->next = nullptr;
            if (tail != nullptr)
                tail->next = copy;
            else
                head = copy;
            tail = copy;
        }
    }
    catch (...)
    {
        Destroy_Warps(head);
        throw;
    }
    return head;
}

// Expects the head of a list, as it walks forward only; next is read before the record is freed.
void Destroy_Warps(Warps_Struct* list)
{
    while (list != nullptr)
    {
        Warps_Struct* next = list->next;
        QEL_FREE(list);
        list = next;
    }
}

// Works on a local copy, so result may be the same array as point. With a null pattern or no warps
// only the limits at the end apply.
void Warp_EPoint(double result[3], const double point[3], const Pattern_Struct* pattern)
{
    double p[3] = {point[0], point[1], point[2]};
    for (const Warps_Struct* warp = pattern != nullptr ? pattern->warps : nullptr; warp != nullptr;
         warp = warp->next)
    {
        switch (warp->type)
        {
        case NoWarp:
            break;
        case ClassicTurbulenceWarp:
            // Marble and wood apply it themselves.
            if (pattern->type == NoPattern || pattern->type == MarblePattern || pattern->type == WoodPattern)
                break;
            [[fallthrough]];
        case TurbulenceWarp:
        {
            const Turb_Struct* turb = static_cast<const Turb_Struct*>(warp);
            double d[3];
            // The displacement is taken before p changes, so moving one axis does not affect the
            // others.
            DTurbulence(d, p, turb);
            p[0] += d[0] * turb->turbulence[0];
            p[1] += d[1] * turb->turbulence[1];
            p[2] += d[2] * turb->turbulence[2];
            break;
        }
        case RepeatWarp:
            ApplyRepeat(p, static_cast<const Repeat_Warp*>(warp));
            break;
        case BlackHoleWarp:
            ApplyBlackHole(p, static_cast<const Black_Hole_Warp*>(warp));
            break;
        case TransformWarp:
            // Moving a pattern means looking it up at the inversely moved point: a shift by +1 in
            // x reads it at x - 1.
            MInvTransPoint(p, p, &static_cast<const Transform_Warp*>(warp)->transform);
            break;
        case CylindricalWarp:
            ApplyCylindrical(p, static_cast<const Mapping_Warp*>(warp));
            break;
        case SphericalWarp:
            ApplySpherical(p, static_cast<const Mapping_Warp*>(warp));
            break;
        case ToroidalWarp:
            ApplyToroidal(p, static_cast<const Toroidal_Warp*>(warp));
            break;
        case PlanarWarp:
        {
            const Mapping_Warp* planar = static_cast<const Mapping_Warp*>(warp);
            // The third coordinate becomes the constant dist_exp, so with orientation (0, 0, 1)
            // the pattern no longer varies along z.
            Orient(p, planar->orientation, p[0], p[1], planar->dist_exp);
            break;
        }
        case CubicWarp:
            ApplyCubic(p);
            break;
        default:
            throw qel_base::Exception("Warp_EPoint", __FILE__, __LINE__, "Warp type not yet implemented.");
        }
    }
    // Not-a-number leaves as -1e17 in x and as 1e17 in y and z.
    if (!(p[0] >= -kCoordinateLimit))
        p[0] = -kCoordinateLimit;
    else if (p[0] > kCoordinateLimit)
        p[0] = kCoordinateLimit;
    // The negated tests are what catch not-a-number: a plain p > limit is false for it and would
    // let it through.
    for (int i = 1; i < 3; ++i)
    {
        if (!(p[i] <= kCoordinateLimit))
            p[i] = kCoordinateLimit;
        else if (p[i] < -kCoordinateLimit)
            p[i] = -kCoordinateLimit;
    }
    result[0] = p[0];
    result[1] = p[1];
    result[2] = p[2];
}

void Warp_Normal(double result[3], const double normal[3], const Pattern_Struct* pattern, bool dont_normalize)
{
    double n[3] = {normal[0], normal[1], normal[2]};
    if (!dont_normalize)
        Normalize(n);
    for (const Warps_Struct* warp = pattern != nullptr ? pattern->warps : nullptr; warp != nullptr;
         warp = warp->next)
        if (warp->type == TransformWarp)
            MInvTransNormal(n, n, &static_cast<const Transform_Warp*>(warp)->transform);
    // The transforms may scale the normal, so its length has to be restored after the walk.
    if (!dont_normalize)
        Normalize(n);
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

// Reverses Warp_Normal: the last transform is undone first, with MTransNormal in place of
// MInvTransNormal. Going forward would give a wrong result as soon as two transforms do not
// commute, such as a rotation and an uneven scaling.
void UnWarp_Normal(double result[3], const double normal[3], const Pattern_Struct* pattern,
                   bool dont_normalize)
{
    double n[3] = {normal[0], normal[1], normal[2]};
    if (!dont_normalize)
        Normalize(n);
    const Warps_Struct* tail = pattern != nullptr ? pattern->warps : nullptr;
    while (tail != nullptr && tail->next != nullptr)
        tail = tail->next;
    for (const Warps_Struct* warp = tail; warp != nullptr; warp = warp->prev)
        if (warp->type == TransformWarp)
            MTransNormal(n, n, &static_cast<const Transform_Warp*>(warp)->transform);
    if (!dont_normalize)
        Normalize(n);
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

} // namespace qel
