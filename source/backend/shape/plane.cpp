#include "backend/shape/plane.h"

#include <algorithm>
#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/disc.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

namespace
{

// Parallel rays and the accepted depth range.
constexpr double kPlaneParallel = 1e-10;
constexpr double kPlaneMinDepth = 1e-6;
constexpr double kPlaneMaxDepth = 1e7;
// Points this close in front of the plane still count as inside.
constexpr double kPlaneInsideTolerance = 1e-10;

// Whether the inside of a clipping object lies within its box, so that the
// box limits where a plane clipped by it can be seen. Inverted objects are
// inside outside their box; a disc is inside in the half-space behind it.
bool BoxBoundsInside(const ObjectBase* clip)
{
    if ((clip->Flags & FLAG_INVERTED) != 0)
        return false;
    return dynamic_cast<const Disc*>(clip) == nullptr;
}

} // namespace

Plane::Plane() : ObjectBase(OBJ_PLANE), normal(0.0, 1.0, 0.0), distance(0.0) {}

Plane::~Plane()
{
    Destroy_Transform(objectTransform);
}

ObjectBase* Plane::Copy()
{
    Plane* copy = new Plane(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Plane::Intersect(const Ray& ray, double* depth, SceneThreadData* thread) const
{
    ++thread->Stats()[Plane_Tests];

    Vector3d p = ray.origin;
    Vector3d d = ray.direction;
    if (objectTransform != nullptr)
    {
        MInvTransPoint(p, ray.origin, objectTransform);
        MInvTransDirection(d, ray.direction, objectTransform);
    }

    const double n = dot(normal, d);
    if (std::fabs(n) < kPlaneParallel)
        return false;

    *depth = -(dot(normal, p) + distance) / n;
    if (*depth >= kPlaneMinDepth && *depth <= kPlaneMaxDepth)
    {
        ++thread->Stats()[Plane_Tests_Succeeded];
        return true;
    }
    return false;
}

bool Plane::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    double depth;
    if (!Intersect(ray, &depth, thread))
        return false;

    return PushUnclipped(this, stack, thread, depth, ray.origin + depth * ray.direction);
}

bool Plane::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d p(point[0], point[1], point[2]);
    if (objectTransform != nullptr)
        MInvTransPoint(p.data(), point, objectTransform);
    return dot(normal, p) + distance < kPlaneInsideTolerance;
}

void Plane::Normal(double result[3], Intersection*, SceneThreadData*) const
{
    Vector3d n = normal;
    if (objectTransform != nullptr)
    {
        MTransNormal(n, normal, objectTransform);
        n.normalize();
    }
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Plane::Translate(const double vector[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    distance -= dot(normal, Vector3d(vector[0], vector[1], vector[2]));
    Compute_BBox();
}

void Plane::Rotate(const double[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    MTransDirection(normal, normal, transform);
    Compute_BBox();
}

void Plane::Scale(const double factors[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    normal = Vector3d(normal[0] / factors[0], normal[1] / factors[1], normal[2] / factors[2]);
    const double length = normal.length();
    normal /= length;
    distance /= length;
    Compute_BBox();
}

void Plane::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Plane::Invert()
{
    normal = -normal;
    distance = -distance;
}

void Plane::Compute_BBox()
{
    // Every visible point passes all clipping objects, so it lies in the box
    // of each clipping object whose inside its box holds, and in their
    // overlap. The others (inverted ones above all) say nothing about where
    // the plane shows.
    double low[3] = {0.0, 0.0, 0.0};
    double high[3] = {0.0, 0.0, 0.0};
    bool bounded = false;
    for (const ObjectBase* clip : clippedBy)
    {
        if (!BoxBoundsInside(clip))
            continue;
        for (int axis = 0; axis < 3; ++axis)
        {
            const double clipLow = clip->bbox.corner[axis];
            const double clipHigh = clipLow + static_cast<double>(clip->bbox.lengths[axis]);
            low[axis] = bounded ? std::max(low[axis], clipLow) : clipLow;
            high[axis] = bounded ? std::min(high[axis], clipHigh) : clipHigh;
        }
        bounded = true;
    }

    if (!bounded)
    {
        Make_Unbounded_BBox(bbox);
        return;
    }

    // Boxes that do not overlap leave an empty box at the overlap's lower
    // corner: nothing of the plane can be seen then.
    double lengths[3];
    for (int axis = 0; axis < 3; ++axis)
        lengths[axis] = high[axis] > low[axis] ? high[axis] - low[axis] : 0.0;
    Make_BBox(bbox, low[0], low[1], low[2], lengths[0], lengths[1], lengths[2]);
}

} // namespace qel
