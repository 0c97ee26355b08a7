#include "backend/shape/torus.h"

#include <algorithm>
#include <cmath>

#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"

namespace qel
{

namespace
{

// Hits at or nearer than this are the surface the ray starts from.
constexpr double kDepthTolerance = 1e-4;
// Hits at or beyond this are dropped.
constexpr double kMaxDistance = 1e7;
// Parameters of the thick-cylinder test: a direction component below this
// counts as zero, and the region must be met between the two limits.
constexpr double kCylinderEpsilon = 1e-10;
// A root at about zero may be left out by the solver.
constexpr double kRootEpsilon = 1e-4;
// Box values are kept within single precision.
constexpr double kFloatRange = 1e30;
constexpr double kPi = 3.141592653589793;

inline double ToFloatRange(double x)
{
    return std::clamp(x, -kFloatRange, kFloatRange);
}

} // namespace

Torus::Torus() : ObjectBase(OBJ_STURM_CAPABLE), major_radius(0.0), minor_radius(0.0)
{
    objectTransform = Create_Transform();
}

Torus::~Torus()
{
    Destroy_Transform(objectTransform);
}

ObjectBase* Torus::Copy()
{
    Torus* copy = new Torus(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

int Torus::Intersect(const Ray& ray, double depths[4], SceneThreadData* thread) const
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Torus_Tests];

    const double R = major_radius;
    const double r = minor_radius;

    // Object space with a unit direction; len converts back to parameters of
    // the world ray.
    Vector3d p, d;
    ToObjectPoint(p, ray.origin, objectTransform);
    ToObjectDirection(d, ray.direction, objectTransform);
    const double len = d.length();
    // A ray without a direction meets nothing.
    if (!(len > 0.0))
        return 0;
    d /= len;

    ++stats[Torus_Bound_Tests];
    const double innerSquared = R < r ? 0.0 : (R - r) * (R - r);
    const double outerSquared = (R + r) * (R + r);
    if (!Test_Thick_Cylinder(p, d, -r, r, innerSquared, outerSquared))
        return 0;
    ++stats[Torus_Bound_Tests_Succeeded];

    // A distant origin is moved along the ray to within reach of the torus,
    // which keeps the coefficients well scaled; the shift is added back to
    // every root. No point of the torus lies on the skipped stretch.
    double shift = 0.0;
    const double reach = R + 2.0 * r;
    const double distanceSquared = p.lengthSqr();
    if (distanceSquared > reach * reach)
    {
        shift = std::sqrt(distanceSquared) - reach;
        p += d * shift;
    }

    // (|p + t d|^2 - R^2 - r^2)^2 + 4 R^2 ((py + t dy)^2 - r^2) = 0.
    const double R2 = R * R;
    const double B = dot(p, d);
    const double S = p.lengthSqr() - R2 - r * r;
    const double py = p[1];
    const double dy = d[1];
    const double c[5] = {1.0, 4.0 * B, 4.0 * (B * B + R2 * dy * dy) + 2.0 * S,
                         4.0 * (B * S + 2.0 * R2 * py * dy), S * S + 4.0 * R2 * (py * py - r * r)};

    double roots[4];
    const int n = Solve_Polynomial(4, c, roots, (Flags & FLAG_STURM) != 0 ? 1 : 0, kRootEpsilon,
                                   thread->PolynomialCounters());

    for (int k = 0; k < n; ++k)
        depths[k] = (roots[n - 1 - k] + shift) / len;

    if (n > 0)
        ++stats[Torus_Tests_Succeeded];
    return n;
}

bool Torus::Test_Thick_Cylinder(const Vector3d& origin, const Vector3d& direction, double h1, double h2,
                                double r1, double r2) const
{
    const double px = origin[0], py = origin[1], pz = origin[2];
    const double dx = direction[0], dy = direction[1], dz = direction[2];

    // The two caps, top first.
    if (std::fabs(dy) >= kCylinderEpsilon)
    {
        for (const double h : {h2, h1})
        {
            const double t = (h - py) / dy;
            if (t > kCylinderEpsilon && t < kMaxDistance)
            {
                const double x = px + t * dx;
                const double z = pz + t * dz;
                const double k = x * x + z * z;
                if (k >= r1 && k <= r2)
                    return true;
            }
        }
    }
    else if (py < h1 || py > h2)
        return false;

    // The outer wall, then the inner one.
    const double m = dx * dx + dz * dz;
    if (m > kCylinderEpsilon)
    {
        const double k = px * px + pz * pz;
        const double b = px * dx + pz * dz;
        for (const double radiusSquared : {r2, r1})
        {
            const double disc = b * b + (radiusSquared - k) * m;
            if (disc < 0.0)
                continue;
            const double root = std::sqrt(disc);
            for (const double t : {(-b + root) / m, (-b - root) / m})
            {
                if (t > kCylinderEpsilon && t < kMaxDistance)
                {
                    const double y = py + t * dy;
                    if (y >= h1 && y <= h2)
                        return true;
                }
            }
        }
    }

    return false;
}

bool Torus::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    double depths[4];
    const int n = Intersect(ray, depths, thread);

    bool found = false;
    for (int k = 0; k < n; ++k)
        if (PushRayHit(this, ray, depths[k], kDepthTolerance, kMaxDistance, stack, thread))
            found = true;
    return found;
}

bool Torus::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d q;
    ToObjectPoint(q, Vector3d(point[0], point[1], point[2]), objectTransform);
    const double rho = std::sqrt(q[0] * q[0] + q[2] * q[2]) - major_radius;
    const bool inside = rho * rho + q[1] * q[1] <= minor_radius * minor_radius;
    return (Flags & FLAG_INVERTED) ? !inside : inside;
}

void Torus::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d q;
    ToObjectPoint(q, hit->point, objectTransform);

    // Away from the nearest point of the circle of tube centres (the origin
    // for a point on the axis).
    const double rho = std::sqrt(q[0] * q[0] + q[2] * q[2]);
    Vector3d n = q;
    if (rho > 1e-10)
    {
        n[0] -= major_radius * q[0] / rho;
        n[2] -= major_radius * q[2] / rho;
    }
    // A point on that circle itself (a tube of no width) has no direction of
    // its own: the axis stands in, rather than a division by zero.
    if (n.lengthSqr() == 0.0)
        n = Vector3d(0.0, 1.0, 0.0);

    if (objectTransform != nullptr)
        MTransNormal(n, n, objectTransform);
    n.normalize();
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Torus::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    CalcUV(hit->point, result);
}

void Torus::CalcUV(const Vector3d& point, double result[2]) const
{
    Vector3d q;
    ToObjectPoint(q, point, objectTransform);
    const double rho = std::sqrt(q[0] * q[0] + q[2] * q[2]);
    result[0] = 1.0 - (std::atan2(q[2], q[0]) + kPi) / (2.0 * kPi);
    result[1] = (std::atan2(q[1], rho - major_radius) + kPi) / (2.0 * kPi);
}

void Torus::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Torus::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Torus::Compute_BBox()
{
    const double extent = ToFloatRange(major_radius + minor_radius);
    const double height = ToFloatRange(minor_radius);
    Make_BBox(bbox, -extent, -height, -extent, 2.0 * extent, 2.0 * height, 2.0 * extent);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
