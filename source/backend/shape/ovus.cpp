#include "backend/shape/ovus.h"

#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

namespace
{

// The depth of a candidate that does not exist.
constexpr double kNoHit = -100.0;
// Candidates at or below this object-space depth are the surface the ray
// starts from.
constexpr double kMinDepth = 1e-10;
// Below this a half-chord counts as a graze, and a centre as not ahead.
constexpr double kSphereTolerance = 1e-10;
// A band root off its circle by more than this lies on the near branch of
// the torus (or is a poor root).
constexpr double kBandTolerance = 1e-4;
// Lets the solver drop a root at zero distance.
constexpr double kSolverEpsilon = 1e-4;
constexpr double kPi = 3.141592653589793;

inline double Clamp1(double x)
{
    return x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x);
}

} // namespace

Ovus::Ovus()
    : ObjectBase(OBJ_STURM_CAPABLE), bottom_radius(0.0), top_radius(0.0), spindle_offset(0.0),
      spindle_height(0.0), bottom_limit(0.0), top_limit(0.0), spindle_radius(0.0)
{
    objectTransform = Create_Transform();
}

Ovus::~Ovus()
{
    Destroy_Transform(objectTransform);
}

OvusRadii Ovus::Compute_Ovus_Data(double bottom, double top)
{
    // Not a number fails these as well.
    if (!(bottom >= 0.0) || !(top >= 0.0))
        return OvusRadii::Negative;
    if (!std::isfinite(bottom) || !std::isfinite(top))
        return OvusRadii::NotFinite;
    if (top >= 2.0 * bottom)
        return OvusRadii::Sphere;

    // From here 0 < bottom and 0 <= top < 2 * bottom. The generating circle
    // touches both spheres' meridian circles from outside them; the limits
    // are the heights of the two points where it touches.
    const double b = bottom, t = top;
    double c, k, h2, lower, upper;
    if (b <= t)
    {
        c = 2.0 * t;
        k = 1.5 * t * t / b - 2.0 * t + b;
        h2 = t * t - (k - b) * (k - b);
        upper = 2.0 * b - k;
        lower = k * b / (b - 2.0 * t);
    }
    else
    {
        c = 2.0 * b;
        k = (2.0 * t - b) - t * t / (2.0 * b);
        h2 = b * b - k * k;
        lower = -k;
        upper = (b - k) * t / (2.0 * b - t) + b;
    }
    // Radii so large (or small) that the squares the shape works with leave
    // the range of doubles.
    if (!std::isfinite(c * c) || !std::isfinite(k) || !std::isfinite(h2) || !std::isfinite(lower) ||
        !std::isfinite(upper))
        return OvusRadii::NotFinite;

    bottom_radius = b;
    top_radius = t;
    spindle_radius = c;
    spindle_height = k;
    // Rounding may take the square a hair below 0 where the centre lies on
    // the axis.
    spindle_offset = h2 > 0.0 ? std::sqrt(h2) : 0.0;
    bottom_limit = lower;
    top_limit = upper;
    Compute_BBox();
    return OvusRadii::Valid;
}

void Ovus::Intersect_Ovus_Spheres(const Vector3d& p, const Vector3d& d, double* bottom1, double* bottom2,
                                  double* top1, double* top2, double* band1, double* band2,
                                  SceneThreadData* thread) const
{
    *bottom1 = *bottom2 = *top1 = *top2 = *band1 = *band2 = kNoHit;

    const double b2 = bottom_radius * bottom_radius;
    const double t2 = top_radius * top_radius;
    int valid = 0;

    // Bottom sphere: only its cap below the band counts. Each sphere keeps
    // the height where it meets the band, which the band itself leaves out,
    // so that a ray crossing exactly at a join still finds the surface.
    {
        const double l = p.lengthSqr();
        const double b = -dot(p, d);
        if (l < b2 || b > kSphereTolerance)
        {
            // b^2 + B^2 - l, with the squared distance of the line from the
            // centre taken at its nearest point rather than as the difference
            // of two squares, which loses everything for a far origin.
            const double disc = b2 - (p + d * b).lengthSqr();
            if (disc > kSphereTolerance)
            {
                const double s = std::sqrt(disc);
                *bottom1 = b - s;
                *bottom2 = b + s;
                const bool first = p.y() + *bottom1 * d.y() <= bottom_limit;
                const bool second = p.y() + *bottom2 * d.y() <= bottom_limit;
                if (first && second)
                    return;
                valid = (first ? 1 : 0) + (second ? 1 : 0);
            }
        }
    }

    // Top sphere, centre (0, B, 0): only its cap above the band counts.
    {
        const Vector3d pq(p.x(), p.y() - bottom_radius, p.z());
        const double v = pq.lengthSqr();
        const double u = -dot(pq, d);
        if (v < t2 || u > kSphereTolerance)
        {
            const double disc = t2 - (pq + d * u).lengthSqr();
            if (disc > kSphereTolerance)
            {
                const double s = std::sqrt(disc);
                *top1 = u - s;
                *top2 = u + s;
                valid += p.y() + *top1 * d.y() >= top_limit ? 1 : 0;
                valid += p.y() + *top2 * d.y() >= top_limit ? 1 : 0;
            }
        }
    }

    // The surface is convex: two crossings are all a line makes.
    if (valid > 1)
        return;

    // Band: the torus of major radius h and minor radius c about the y axis
    // at height k, of which only the far branch (rho + h)^2 + (y - k)^2 = c^2
    // between the limits is the ovus.
    const double h = spindle_offset;
    const double k = spindle_height;
    const double c = spindle_radius;
    const double h2 = h * h;

    // From a far origin the coefficients grow with the fourth power of the
    // distance and the roots lose the band. The quartic is then set up from
    // a point of the line well outside a sphere about the shape, still
    // before it, and its roots are counted from the ray's origin again.
    const double reach = 2.0 * (c + bottom_radius + top_radius);
    double shift = (0.5 * top_radius - p.y()) * d.y() - p.x() * d.x() - p.z() * d.z() - reach;
    if (!(shift > 0.0))
        shift = 0.0;
    const Vector3d pk(p.x() + shift * d.x(), p.y() + shift * d.y() - k, p.z() + shift * d.z());
    const double g = dot(pk, d);
    const double s = pk.lengthSqr() - h2 - c * c;
    const double coefficients[5] = {1.0, 4.0 * g, 4.0 * (g * g + h2 * d.y() * d.y()) + 2.0 * s,
                                    4.0 * (g * s + 2.0 * h2 * pk.y() * d.y()),
                                    s * s + 4.0 * h2 * (pk.y() * pk.y() - c * c)};
    double roots[4];
    const int count =
        Solve_Polynomial(4, coefficients, roots, (Flags & FLAG_STURM) != 0 ? 1 : 0, kSolverEpsilon,
                         thread != nullptr ? thread->PolynomialCounters() : PolynomialStatistics());

    for (int i = count - 1; i >= 0; --i)
    {
        const double t = roots[i] + shift;
        const double y = p.y() + t * d.y();
        if (!(bottom_limit < y && y < top_limit))
            continue;
        const double x = p.x() + t * d.x();
        const double z = p.z() + t * d.z();
        const double rho = std::sqrt(x * x + z * z);
        const double off = (y - k) * (y - k) + (rho + h) * (rho + h) - c * c;
        if (!(std::fabs(off) < kBandTolerance))
            continue;
        if (*band1 < 0.0)
            *band1 = t;
        else
            *band2 = t;
    }
}

void Ovus::CalcUV(const Vector3d& point, double result[2]) const
{
    Vector3d p;
    ToObjectPoint(p, point, objectTransform);
    const double x = p.x();
    const double y = p.y() - top_radius / 2.0;
    const double z = p.z();
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r == 0.0)
        return;

    const double v = std::asin(Clamp1(y / r)) / kPi + 0.5;

    const double xr = x / r;
    const double zr = z / r;
    const double e = xr * xr + zr * zr;
    double u = 0.0;
    if (e > 1e-10)
    {
        double angle;
        if (zr != 0.0)
        {
            angle = std::acos(Clamp1(xr / std::sqrt(e)));
            if (zr < 0.0)
                angle = 2.0 * kPi - angle;
        }
        else
            angle = xr > 0.0 ? 0.0 : kPi;
        u = angle / (2.0 * kPi);
    }

    result[0] = u;
    result[1] = v;
}

ObjectBase* Ovus::Copy()
{
    Ovus* copy = new Ovus(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Ovus::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Ovus_Tests];

    Vector3d p, d;
    ToObjectPoint(p, ray.origin, objectTransform);
    ToObjectDirection(d, ray.direction, objectTransform);
    const double length = d.length();
    // A ray without a usable direction meets nothing.
    if (!(length > 0.0 && length < HUGE_VAL))
        return false;
    d /= length;

    double depths[6];
    Intersect_Ovus_Spheres(p, d, &depths[0], &depths[1], &depths[2], &depths[3], &depths[4], &depths[5],
                           thread);

    const double h = spindle_offset;
    const double k = spindle_height;
    bool found = false;
    for (int i = 0; i < 6; ++i)
    {
        const double t = depths[i];
        if (!(t > kMinDepth))
            continue;
        const Vector3d s = p + d * t;

        Vector3d normal;
        if (i < 2)
        {
            if (!(s.y() <= bottom_limit))
                continue;
            normal = s / bottom_radius;
        }
        else if (i < 4)
        {
            if (!(s.y() >= top_limit))
                continue;
            normal = Vector3d(s.x(), s.y() - bottom_radius, s.z()) / top_radius;
        }
        else
        {
            // From the generating circle's centre on the far side of the axis,
            // in the hit's meridian plane. The band never reaches the axis.
            const double rho = std::sqrt(s.x() * s.x() + s.z() * s.z());
            const double outward = rho > 0.0 ? h / rho : 0.0;
            normal = Vector3d(s.x() + outward * s.x(), s.y() - k, s.z() + outward * s.z());
            normal /= normal.length();
        }

        Vector3d point;
        ToWorldPoint(point, s, objectTransform);
        if (!clippedBy.empty() && !Point_In_Clip(point.data(), clippedBy, thread))
            continue;
        ToWorldNormal(normal, normal, objectTransform);
        normal /= normal.length();
        stack.push(Intersection(t / length, point, normal, this));
        found = true;
    }

    if (found)
        ++stats[Ovus_Tests_Succeeded];
    return found;
}

bool Ovus::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d p;
    ToObjectPoint(p, Vector3d(point[0], point[1], point[2]), objectTransform);
    const double x = p.x(), y = p.y(), z = p.z();
    const double xz = x * x + z * z;
    const double above = y - bottom_radius;

    bool inside = xz + above * above < top_radius * top_radius || xz + y * y < bottom_radius * bottom_radius;
    if (!inside && bottom_limit < y && y < top_limit)
    {
        const double rho = std::sqrt(xz);
        const double dy = y - spindle_height;
        const double dr = rho + spindle_offset;
        inside = dy * dy + dr * dr < spindle_radius * spindle_radius;
    }
    return (Flags & FLAG_INVERTED) ? !inside : inside;
}

void Ovus::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->normal[0];
    result[1] = hit->normal[1];
    result[2] = hit->normal[2];
}

void Ovus::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    CalcUV(hit->point, result);
}

void Ovus::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    if (transform != nullptr)
        Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Ovus::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Ovus::Compute_BBox()
{
    double w = spindle_radius - spindle_offset;
    if (bottom_radius > w)
        w = bottom_radius;
    if (top_radius > w)
        w = top_radius;
    Make_BBox(bbox, -w, -bottom_radius, -w, 2.0 * w, 2.0 * bottom_radius + top_radius, 2.0 * w);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
