/*
 * Finds where a ray meets a superellipsoid, whether a point is inside it and which way its surface
 * faces, using a function F that is negative inside and positive outside. Intersect takes the ray
 * into object space, cuts it to a cube and splits it at a set of planes. It walks the pieces by
 * distance: a change of sign is narrowed down by solve_hit1, and a piece without one is searched
 * by check_hit2. Hits reach the stack through insert_hit, and the first accepted one ends the
 * search unless OBJ_CHILD is set in Type.
 */
#include "backend/shape/superellipsoid.h"

#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

static_assert(Superellipsoid_Tests == 76 && Superellipsoid_Tests_Succeeded == 77,
              "the superellipsoid's statistics row counts into 76 and 77");

namespace
{

// Values of F below this in magnitude are on the surface; direction
// components and plane slopes below it count as zero.
constexpr double kZeroTolerance = 1e-10;
// The search starts no closer than this, and hits at or before it are the
// surface the ray starts from.
constexpr double kDepthTolerance = 1e-4;
// Hits at or beyond this are dropped.
constexpr double kMaxDistance = 1e7;
// Half the side of the cube the ray is cut to.
constexpr double kCubeLimit = 1.01;
// The interval of a slab the ray runs parallel to.
constexpr double kUnboundedDepth = 2e10;
// Half the side of the bounding box before the transform.
constexpr double kBoxHalfSide = 1.0001;
// Steps of the secant walk and of the bracketing refinement.
constexpr int kMaxIterations = 20;
// The walk's first trial lies this fraction of the piece past its start.
constexpr double kFirstStep = 1e-4;
// Two distances and one crossing per symmetry plane.
constexpr int kMaxDistances = 11;

} // namespace

// With power[0] and power[2] at 2, F is sqrt(x^2 + y^2 + z^2) - 1, so the shape starts as the unit
// sphere.
Superellipsoid::Superellipsoid() : ObjectBase(0), power(2.0, 2.0, 2.0)
{
    objectTransform = Create_Transform();
}

Superellipsoid::~Superellipsoid()
{
    Destroy_Transform(objectTransform);
}

// Stores the powers only when all three are finite and positive, so a refused call leaves the
// shape as it was. e = 1 and n = 0.5 give 2, 2 and 4; an e so small that 2 / e overflows is
// refused.
bool Superellipsoid::Set_Exponents(double e, double n)
{
    if (!(e > 0.0) || !(n > 0.0))
        return false;
    const Vector3d exponents(2.0 / e, e / n, 2.0 / n);
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(exponents[i]) || !(exponents[i] > 0.0))
            return false;
    power = exponents;
    return true;
}

ObjectBase* Superellipsoid::Copy()
{
    Superellipsoid* copy = new Superellipsoid(*this);
    // The copy needs a transform of its own, because each object's destructor destroys the one it
    // holds.
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Superellipsoid::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Superellipsoid_Tests];
    if (!Intersect(ray, stack, thread))
        return false;
    ++stats[Superellipsoid_Tests_Succeeded];
    return true;
}

bool Superellipsoid::Intersect(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    Vector3d origin, direction;
    ToObjectPoint(origin, ray.origin, objectTransform);
    if (objectTransform != nullptr)
        MInvTransDirection(direction, ray.direction, objectTransform);
    else
        direction = ray.direction;
    // The search measures along the unit direction, and dividing by length turns such a distance
    // back into a depth on the ray: with length 0.5, distance 2 is depth 4.
    const double length = direction.length();
    // A ray without a usable direction meets nothing.
    if (!(length > 0.0) || !std::isfinite(length))
        return false;
    direction /= length;

    double tmin, tmax;
    if (!intersect_box(origin, direction, &tmin, &tmax) || tmax < kDepthTolerance)
        return false;
    // A ray that starts inside the cube has a negative tmin; the search then begins just ahead of
    // the origin.
    if (tmin < kDepthTolerance)
        tmin = kDepthTolerance;

    double distances[kMaxDistances];
    distances[0] = tmin;
    distances[1] = tmax;
    const int count = find_ray_plane_points(origin, direction, 2, distances, tmin, tmax);

    const bool every = (Type & OBJ_CHILD) != 0;
    bool found = false;

    double t0 = distances[0];
    Vector3d p0 = origin + direction * t0;
    double v0 = evaluate_superellipsoid(p0);

    if (std::fabs(v0) < kZeroTolerance && insert_hit(ray, t0 / length, stack, thread))
    {
        if (!every)
            return true;
        found = true;
    }

    // t0, p0 and v0 describe the near end of the piece and are carried over from the previous one,
    // which saves a second evaluation of F there.
    for (int i = 1; i < count; ++i)
    {
        const double t1 = distances[i];
        const Vector3d p1 = origin + direction * t1;
        const double v1 = evaluate_superellipsoid(p1);

        double depth = 0.0;
        bool offered = false;
        if (std::fabs(v1) < kZeroTolerance)
        {
            depth = t1;
            offered = true;
        }
        else if (v0 * v1 >= 0.0)
        {
            // No sign change across the piece: a root may still hide inside
            // it where the surface is crossed twice or touched.
            Vector3d point;
            if (check_hit2(origin, direction, t0, p0, v0, t1, &depth, point))
            {
                if (!insert_hit(ray, depth / length, stack, thread))
                    return found;
                if (!every)
                    return true;
                found = true;
            }
        }
        else
        {
            Vector3d point;
            solve_hit1(v0, p0, v1, p1, point);
            // The point lies on the ray ahead of the origin, so its distance from there is the
            // depth along the unit direction.
            depth = (point - origin).length();
            offered = true;
        }

        if (offered && insert_hit(ray, depth / length, stack, thread))
        {
            if (!every)
                return true;
            found = true;
        }

        t0 = t1;
        p0 = p1;
        v0 = v1;
    }
    return found;
}

bool Superellipsoid::intersect_box(const Vector3d& origin, const Vector3d& direction, double* tmin,
                                   double* tmax)
{
    // Narrows low .. high, axis by axis, to the part of the ray between both planes of each pair.
    // From (-3, 0, 0) along x the x planes give 1.99 and 4.01; y and z are parallel and within the
    // limits, and change nothing.
    double low = -kUnboundedDepth, high = kUnboundedDepth;
    for (int axis = 0; axis < 3; ++axis)
    {
        const double p = origin[axis], d = direction[axis];
        if (std::fabs(d) > kZeroTolerance)
        {
            const double a = (-kCubeLimit - p) / d;
            const double b = (kCubeLimit - p) / d;
            const double entry = d > 0.0 ? a : b;
            const double exit = d > 0.0 ? b : a;
            if (exit < kZeroTolerance)
                return false;
            if (axis == 0)
            {
                low = entry;
                high = exit;
            }
            else
            {
                if (entry > low)
                    low = entry;
                if (exit < high)
                    high = exit;
            }
            if (low > high)
                return false;
        }
        else if (p < -kCubeLimit || p > kCubeLimit)
            return false;
    }
    *tmin = low;
    *tmax = high;
    return true;
}

int Superellipsoid::find_ray_plane_points(const Vector3d& origin, const Vector3d& direction, int count,
                                          double* distances, double tmin, double tmax) const
{
    // Scales with the interval, so that a crossing right at one of its ends is not lost to
    // rounding.
    const double tolerance = (tmax - tmin) * 1e-10;
    for (const double* plane : planes)
    {
        const double slope = plane[0] * direction[0] + plane[1] * direction[1] + plane[2] * direction[2];
        if (std::fabs(slope) < kZeroTolerance)
            continue;
        const double at = plane[0] * origin[0] + plane[1] * origin[1] + plane[2] * origin[2];
        const double t = (plane[3] - at) / slope;
        if (t >= tmin - tolerance && t <= tmax + tolerance)
            distances[count++] = t;
    }

    // Insertion sort: at most eleven entries.
    for (int i = 1; i < count; ++i)
    {
        const double value = distances[i];
        int j = i;
        // Equal distances stay side by side. Off the surface, the piece of no length between them
        // is turned away at the top of check_hit2.
        while (j > 0 && compdists(distances[j - 1], value) > 0)
        {
            distances[j] = distances[j - 1];
            --j;
        }
        distances[j] = value;
    }
    return count;
}

double Superellipsoid::evaluate_superellipsoid(const Vector3d& point) const
{
    const double xy = evaluate_g(std::fabs(point[0]), std::fabs(point[1]), power[0]);
    // F + 1 is proportional to the distance along a line from the centre: (2, 0, 0) gives F = 1
    // and (0.5, 0, 0) gives F = -0.5.
    return evaluate_g(xy, std::fabs(point[2]), power[2]) - 1.0;
}

// Computes (a^p + b^p)^(1/p) for a and b that are not negative. The larger one is taken out, so
// the ratio stays at most 1 and its power cannot overflow. For 3, 4 and p = 2 this is 4 * sqrt(1 +
// 0.5625) = 5.
double Superellipsoid::evaluate_g(double a, double b, double p)
{
    if (a > b)
    {
        const double w = 1.0 + power_of(b / a, p);
        return w == 1.0 ? a : a * power_of(w, 1.0 / p);
    }
    // b is at least a here, so both are zero and the division below would be 0 / 0.
    if (b == 0.0)
        return 0.0;
    const double w = 1.0 + power_of(a / b, p);
    return w == 1.0 ? b : b * power_of(w, 1.0 / p);
}

double Superellipsoid::power_of(double base, double exponent)
{
    if (exponent >= 0.0 && exponent <= 6.0 && exponent == std::floor(exponent))
    {
        double result = 1.0;
        for (int i = static_cast<int>(exponent); i > 0; --i)
            result *= base;
        return result;
    }
    return std::pow(base, exponent);
}

// Follows F from the near end by secant steps, looking for a zero although both ends have the same
// sign. It gives up once F turns away or the steps run out, so false does not prove the piece
// empty.
bool Superellipsoid::check_hit2(const Vector3d& origin, const Vector3d& direction, double t0,
                                Vector3d& point0, double value0, double t1, double* depth,
                                Vector3d& point) const
{
    if (t0 >= t1)
        return false;

    const double range = t1 - t0;
    double t = t0 + kFirstStep * range;
    double previousT = t0;
    double previousValue = value0;

    for (int evaluations = 1;; ++evaluations)
    {
        const Vector3d q = origin + direction * t;
        const double value = evaluate_superellipsoid(q);

        if (previousValue * value < 0.0)
        {
            // Every earlier trial kept the sign of value0, so point0 and q
            // bracket the root.
            solve_hit1(previousValue, point0, value, q, point);
            point0 = point - origin;
            *depth = (point - origin).length();
            return true;
        }
        if (std::fabs(value) < kZeroTolerance)
        {
            point = q;
            *depth = t;
            return true;
        }

        // F moving away from zero, or standing still: no root ahead.
        if ((previousValue > 0.0 && value > previousValue) ||
            (previousValue < 0.0 && value < previousValue) || value == previousValue)
            return false;

        // The divisor is not zero, as equal values returned above. While F shrinks towards zero,
        // delta is negative and t moves forward: 0.5 at t = 1 and 0.4 at t = 1.1 give delta = -0.4
        // and the next t = 1.5.
        const double delta = (t - previousT) * value / (value - previousValue);
        if (std::fabs(delta) > range || t >= t1 || evaluations >= kMaxIterations)
            return false;

        previousT = t;
        previousValue = value;
        t -= delta;
    }
}

// Needs values of opposite sign at the two points and keeps that from pass to pass until one of
// them counts as zero, so a root stays enclosed.
void Superellipsoid::solve_hit1(double valueA, const Vector3d& pointA, double valueB, const Vector3d& pointB,
                                Vector3d& point) const
{
    Vector3d a = pointA, b = pointB;
    double va = valueA, vb = valueB;

    for (int i = 0; i < kMaxIterations; ++i)
    {
        if (std::fabs(va) < kZeroTolerance)
        {
            point = a;
            return;
        }
        if (std::fabs(vb) < kZeroTolerance)
        {
            point = b;
            return;
        }

        // The false-position point and the midpoint.
        const Vector3d c = a + (b - a) * (std::fabs(va) / std::fabs(vb - va));
        const double vc = evaluate_superellipsoid(c);
        const Vector3d m = (a + b) * 0.5;
        const double vm = evaluate_superellipsoid(m);

        if (vc * vm < 0.0)
        {
            a = c;
            va = vc;
            b = m;
            vb = vm;
        }
        else
        {
            const bool takeC = std::fabs(vc) < std::fabs(vm);
            const Vector3d& x = takeC ? c : m;
            const double vx = takeC ? vc : vm;
            // The trial nearer to zero replaces the end that has its sign, which keeps the
            // bracket. A value of exactly 0 goes to a, and the next pass returns it.
            if (va * vx >= 0.0)
            {
                a = x;
                va = vx;
            }
            else
            {
                b = x;
                vb = vx;
            }
        }
    }
    point = std::fabs(va) < std::fabs(vb) ? a : b;
}

bool Superellipsoid::insert_hit(const Ray& ray, double depth, IntersectionStack& stack,
                                SceneThreadData* thread)
{
    // depth is in units of the ray's own direction, not of the unit vector used by the search. The
    // negated test also refuses a depth that is not a number.
    if (!(depth > kDepthTolerance && depth < kMaxDistance))
        return false;
    const Vector3d point = ray.origin + ray.direction * depth;
    if (!clippedBy.empty() && !Point_In_Clip(point.data(), clippedBy, thread))
        return false;
    stack.push(Intersection(depth, point, this));
    return true;
}

int Superellipsoid::compdists(double a, double b)
{
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    return 0;
}

bool Superellipsoid::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d p;
    ToObjectPoint(p, Vector3d(point[0], point[1], point[2]), objectTransform);
    const bool inside = evaluate_superellipsoid(p) < kZeroTolerance;
    return (Flags & FLAG_INVERTED) ? !inside : inside;
}

// Gives the gradient of (|x|^p + |y|^p)^(q / p) + |z|^q, with p = power[0] and q = power[2], up to
// a common factor. On the surface the first term equals 1 - |z|^q, which is f, and so needs no
// power of its own. For p = q = 2 the point (0.6, 0, 0.8) gives b = 0.64, f = 0.36 and the normal
// (0.6, 0, 0.8).
void Superellipsoid::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d p;
    ToObjectPoint(p, hit->point, objectTransform);
    const double x = p[0], y = p[1], z = p[2];

    double b = 0.0;
    if (z != 0.0)
        b = power_of(std::fabs(z), power[2]);
    const double f = 1.0 - b;

    double g, nx, ny;
    if (std::fabs(x) > std::fabs(y))
    {
        // Dividing by the larger coordinate keeps g between 0 and 1. The factor 1 + g is
        // multiplied into nz below instead of being divided out of nx and ny.
        g = power_of(std::fabs(y / x), power[0]);
        nx = f / x;
        ny = y != 0.0 ? f * g / y : 0.0;
    }
    else if (y == 0.0)
    {
        // |x| is not above |y|, so both are zero: the point is on the z axis and only nz remains.
        g = 0.0;
        nx = ny = 0.0;
    }
    else
    {
        g = power_of(std::fabs(x / y), power[0]);
        nx = x != 0.0 ? f * g / x : 0.0;
        ny = f / y;
    }
    const double nz = z != 0.0 ? (b / z) * (1.0 + g) : 0.0;

    Vector3d n(nx, ny, nz);
    if (objectTransform != nullptr)
        MTransNormal(n, n, objectTransform);
    const double length = n.length();
    // Only a point at the centre, or one whose components overflow, has no
    // gradient direction.
    if (!(length > 0.0) || !std::isfinite(length))
    {
        result[0] = 1.0;
        result[1] = 0.0;
        result[2] = 0.0;
        return;
    }
    result[0] = n[0] / length;
    result[1] = n[1] / length;
    result[2] = n[2] / length;
}

void Superellipsoid::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Superellipsoid::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Superellipsoid::Compute_BBox()
{
    // No coordinate of a surface point exceeds 1 in magnitude, because evaluate_g is not below the
    // larger of its arguments; the rest is a small margin.
    Make_BBox(bbox, -kBoxHalfSide, -kBoxHalfSide, -kBoxHalfSide, 2.0 * kBoxHalfSide, 2.0 * kBoxHalfSide,
              2.0 * kBoxHalfSide);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
