#include "backend/shape/sphere.h"

#include <cmath>

#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"

namespace qel
{

namespace
{

// Hits closer than this are the surface the ray starts from.
constexpr double kDepthTolerance = 1e-6;
// Hits at or beyond this are dropped.
constexpr double kMaxDistance = 1e7;
constexpr double kPi = 3.141592653589793;

// The ray-sphere test on plain arrays: b is the parameter of the point
// nearest the centre and s the half-chord, so the hits lie at b - s and
// b + s.
inline bool SolveSphere(const double origin[3], const double direction[3], const double center[3],
                        double radiusSquared, double& b, double& s)
{
    const double ocx = center[0] - origin[0];
    const double ocy = center[1] - origin[1];
    const double ocz = center[2] - origin[2];
    const double c = ocx * ocx + ocy * ocy + ocz * ocz;
    b = ocx * direction[0] + ocy * direction[1] + ocz * direction[2];

    // Outside (or on) the sphere with the centre not ahead: no hit.
    if (c >= radiusSquared && b < 1e-10)
        return false;

    const double h = radiusSquared - c + b * b;
    if (h <= 1e-10)
        return false;

    s = std::sqrt(h);
    return true;
}

inline double Clamp1(double x)
{
    return x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x);
}

} // namespace

Sphere::Sphere() : ObjectBase(OBJ_SPHERE), isEllipsoid(false), center(0.0, 0.0, 0.0), radius(1.0) {}

Sphere::~Sphere()
{
    Destroy_Transform(objectTransform);
}

bool Sphere::Intersect(const Ray& ray, const double center[3], double radiusSquared, double* depth1,
                       double* depth2)
{
    double b, s;
    if (!SolveSphere(ray.origin.data(), ray.direction.data(), center, radiusSquared, b, s))
        return false;
    *depth1 = b - s;
    *depth2 = b + s;
    return true;
}

ObjectBase* Sphere::Copy()
{
    Sphere* copy = new Sphere(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

int Sphere::WorldHits(const Ray& ray, SceneThreadData* thread, double depths[2]) const
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Sphere_Tests];

    // World space: the ray as it is, with no transform and no normalisation.
    double b, s;
    if (!SolveSphere(ray.origin.data(), ray.direction.data(), center.data(), radius * radius, b, s))
        return 0;

    ++stats[Sphere_Tests_Succeeded];

    int count = 0;
    for (const double depth : {b - s, b + s})
        if (InDepthRange(depth, kDepthTolerance, kMaxDistance))
            depths[count++] = depth;
    return count;
}

bool Sphere::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    bool found = false;

    if (!isEllipsoid)
    {
        double depths[2];
        const int count = WorldHits(ray, thread, depths);
        for (int i = 0; i < count; ++i)
            if (PushUnclipped(this, stack, thread, depths[i], ray.origin + ray.direction * depths[i]))
                found = true;
        return found;
    }

    RenderStatistics& stats = thread->Stats();
    ++stats[Sphere_Tests];
    double b, s;

    // Ellipsoid: intersect in object space with a unit direction; depths go
    // back to world-ray parameters through the direction's length.
    Vector3d origin, direction;
    MInvTransPoint(origin, ray.origin, objectTransform);
    MInvTransDirection(direction, ray.direction, objectTransform);
    const double length = direction.length();
    // A ray without a direction meets nothing.
    if (!(length > 0.0))
        return false;
    direction /= length;

    if (!SolveSphere(origin.data(), direction.data(), center.data(), radius * radius, b, s))
        return false;

    ++stats[Sphere_Tests_Succeeded];

    const double depths[2] = {b - s, b + s};
    for (double depth : depths)
    {
        if (!InDepthRange(depth, kDepthTolerance, kMaxDistance))
            continue;
        Vector3d point;
        MTransPoint(point, origin + direction * depth, objectTransform);
        if (PushUnclipped(this, stack, thread, depth / length, point))
            found = true;
    }
    return found;
}

bool Sphere::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d p(point[0], point[1], point[2]);
    if (isEllipsoid)
        MInvTransPoint(p, p, objectTransform);
    const double distanceSquared = (center - p).lengthSqr();
    const double radiusSquared = radius * radius;
    // A point exactly on the surface is inside neither the sphere nor its
    // inverse.
    if (Flags & FLAG_INVERTED)
        return distanceSquared > radiusSquared;
    return distanceSquared < radiusSquared;
}

void Sphere::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    if (!isEllipsoid)
    {
        for (int i = 0; i < 3; ++i)
            result[i] = (hit->point[i] - center[i]) / radius;
        return;
    }

    Vector3d p;
    MInvTransPoint(p, hit->point, objectTransform);
    Vector3d n = p - center;
    MTransNormal(n, n, objectTransform);
    n.normalize();
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Sphere::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    Vector3d p = hit->point;
    Vector3d c = center;
    if (uvTransform != nullptr)
    {
        MInvTransPoint(p, p, uvTransform);
        if (objectTransform != nullptr)
            MTransPoint(c, c, objectTransform);
        MInvTransPoint(c, c, uvTransform);
    }

    Vector3d v = p - c;
    const double len = v.length();
    if (len == 0.0)
        return;
    v /= len;
    const double x = v[0], y = v[1], z = v[2];

    // Rounding may take a unit component a hair past 1.
    const double phi = std::asin(Clamp1(y));

    const double r2 = x * x + z * z;
    double theta = 0.0;
    if (r2 > 1e-10)
    {
        if (z == 0.0)
            theta = x > 0.0 ? 0.0 : kPi;
        else
        {
            theta = std::acos(Clamp1(x / std::sqrt(r2)));
            if (z < 0.0)
                theta = 2.0 * kPi - theta;
        }
        theta /= 2.0 * kPi;
    }

    result[0] = theta;
    result[1] = phi / kPi + 0.5;
}

void Sphere::Translate(const double vector[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    center += Vector3d(vector[0], vector[1], vector[2]);
    Compute_BBox();
}

void Sphere::Rotate(const double[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    MTransPoint(center, center, transform);
    Compute_BBox();
}

void Sphere::Scale(const double factors[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    if (factors[0] != factors[1] || factors[0] != factors[2])
    {
        // A non-uniform scale makes an ellipsoid; Transform creates the
        // transform and sets isEllipsoid.
        Transform(transform);
        return;
    }
    const double s = factors[0];
    center *= s;
    radius *= std::fabs(s);
    Compute_BBox();
}

void Sphere::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
    {
        isEllipsoid = true;
        objectTransform = Create_Transform();
    }
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Sphere::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Sphere::Compute_BBox()
{
    Make_BBox(bbox, center[0] - radius, center[1] - radius, center[2] - radius, 2.0 * radius, 2.0 * radius,
              2.0 * radius);
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
