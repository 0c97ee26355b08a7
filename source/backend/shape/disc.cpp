/*
 * Intersects rays with a flat ring by moving them into a local frame where it lies in z = 0, so a
 * hit needs one division and a comparison of squared radii. Code that changes center, normal or
 * the radii must call Compute_Disc afterwards, because the matrix and the box are derived from
 * them there. Later transforms accumulate in objectTransform, while the world normal is updated
 * alongside it and handed out unchanged.
 */
#include "backend/shape/disc.h"

#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

namespace
{

// Parallel rays and the accepted depth range (both ends excluded).
constexpr double kDiscParallel = 1e-10;
constexpr double kDiscMinDepth = 1e-6;
constexpr double kDiscMaxDepth = 1e7;
// Half the thickness of the local box.
constexpr double kDiscHalfThickness = 0.001;

} // namespace

Disc::Disc()
    : ObjectBase(0), center(0.0, 0.0, 0.0), normal(0.0, 0.0, 1.0), planeConstant(0.0),
      innerRadiusSquared(0.0), outerRadiusSquared(1.0)
{
    objectTransform = Create_Transform();
    Make_BBox(bbox, -1.0, -1.0, -kDiscHalfThickness, 2.0, 2.0, 2.0 * kDiscHalfThickness);
}

Disc::~Disc()
{
    Destroy_Transform(objectTransform);
}

ObjectBase* Disc::Copy()
{
    Disc* copy = new Disc(*this);
    // Each destructor destroys the transform it holds, so the copy needs one of its own.
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

void Disc::Compute_Disc()
{
    Compute_Coordinate_Transform(objectTransform, center, normal, 1.0, 1.0);
    Compute_BBox();
}

bool Disc::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    ++thread->Stats()[Disc_Tests];

    Vector3d p, d;
    MInvTransPoint(p, ray.origin, objectTransform);
    MInvTransDirection(d, ray.direction, objectTransform);
    // The inverse transform can change the length of the direction, so t below is a local distance
    // and is divided by this length to get the world depth: a unit direction under a scale by 2
    // has length 0.5, and t = 3 becomes depth 6.
    const double length = d.length();
    d /= length;

    if (std::fabs(d.z()) <= kDiscParallel)
        return false;

    const double t = -p.z() / d.z();
    if (t < 0.0)
        return false;

    // A point exactly on either rim belongs to the disc.
    const double x = p.x() + t * d.x();
    const double y = p.y() + t * d.y();
    const double r2 = x * x + y * y;
    if (r2 < innerRadiusSquared || r2 > outerRadiusSquared)
        return false;

    const double depth = t / length;
    if (!InDepthRange(depth, kDiscMinDepth, kDiscMaxDepth))
        return false;

    ++thread->Stats()[Disc_Tests_Succeeded];

    return PushUnclipped(this, stack, thread, depth, ray.origin + depth * ray.direction);
}

bool Disc::Inside(const double point[3], SceneThreadData*) const
{
    double p[3];
    MInvTransPoint(p, point, objectTransform);
    // The radii play no part here. A point exactly in the plane is not behind it, so it counts as
    // inside only when inverted.
    const bool behind = p[2] < 0.0;
    return (Flags & FLAG_INVERTED) != 0 ? !behind : behind;
}

void Disc::Normal(double result[3], Intersection*, SceneThreadData*) const
{
    result[0] = normal[0];
    result[1] = normal[1];
    result[2] = normal[2];
}

void Disc::Transform(const Transform_Struct* transform)
{
    MTransNormal(normal, normal, transform);
    normal.normalize();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Disc::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Disc::Compute_BBox()
{
    const double r = std::sqrt(outerRadiusSquared);
    Make_BBox(bbox, -r, -r, -kDiscHalfThickness, 2.0 * r, 2.0 * r, 2.0 * kDiscHalfThickness);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
