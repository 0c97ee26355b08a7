/*
 * Tests rays and points against a box held as two corners, and derives its normals, texture
 * coordinates and bounds. Queries first bring their input into the space of the corners through
 * the inverse of objectTransform, if there is one. The face code found with a hit travels in
 * auxInt1 and later selects the normal and the part of the texture map. Translations and scalings
 * edit the corners directly until a general transform has been applied; from then on they are
 * composed into objectTransform. Changes to the corners or the transform end by rebuilding bbox.
 */
#include "backend/shape/box.h"

#include <cmath>
#include <utility>

#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// Hits closer than this are the surface the ray starts from.
constexpr double kDepthTolerance = kBoxSlabTolerance;

const char* const kUnknownSide = "Unknown box side in Box_Normal().";

} // namespace

Box::Box() : ObjectBase(0), corner1(-1.0, -1.0, -1.0), corner2(1.0, 1.0, 1.0)
{
    Make_BBox(bbox, -1.0, -1.0, -1.0, 2.0, 2.0, 2.0);
}

Box::~Box()
{
    Destroy_Transform(objectTransform);
}

bool Box::Intersect(const Ray& ray, const Transform_Struct* transform, const double corner1[3],
                    const double corner2[3], double* depth1, double* depth2, int* side1, int* side2)
{
    double p[3], d[3];
    if (transform != nullptr)
    {
        // Not normalised, so that the parameters stay those of the world ray.
        MInvTransPoint(p, ray.origin.data(), transform);
        // For a box from -1 to 1 enlarged by 2, a ray from z = -5 along (0, 0, 1) becomes z = -2.5
        // with step 0.5. It enters at (-1 + 2.5) / 0.5 = 3, which is also the world depth: -5 + 3
        // = -2.
        MInvTransDirection(d, ray.direction.data(), transform);
    }
    else
    {
        for (int i = 0; i < 3; ++i)
        {
            p[i] = ray.origin[i];
            d[i] = ray.direction[i];
        }
    }

    return Intersect_Box_Slabs(p, d, corner1, corner2, depth1, depth2, side1, side2);
}

ObjectBase* Box::Copy()
{
    Box* copy = new Box(*this);
    // The copy must own its transform: the destructor destroys objectTransform, so a shared
    // pointer would be destroyed twice.
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Box::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Box_Tests];

    double depth1, depth2;
    int side1, side2;
    if (!Intersect(ray, objectTransform, corner1.data(), corner2.data(), &depth1, &depth2, &side1, &side2))
        return false;

    // A crossing that no face limits (side 0) has no surface and no normal:
    // it is not a hit.
    bool found = false;
    // For a ray that starts inside the box the entry lies behind the origin, so depth1 is negative
    // and only the exit can be pushed.
    if (depth1 > kDepthTolerance && side1 != kSideNone &&
        PushUnclipped(this, stack, thread, depth1, ray.Evaluate(depth1), side1))
        found = true;
    // The exit is at least the tolerance deep (Intersect refuses less).
    if (side2 != kSideNone && PushUnclipped(this, stack, thread, depth2, ray.Evaluate(depth2), side2))
        found = true;

    // Counted once for the ray, even when entry and exit are both pushed.
    if (found)
        ++stats[Box_Tests_Succeeded];
    return found;
}

bool Box::Inside(const double point[3], SceneThreadData*) const
{
    Vector3d p(point[0], point[1], point[2]);
    if (objectTransform != nullptr)
        MInvTransPoint(p, p, objectTransform);
    // Both faces belong to the box.
    const bool inside = p[0] >= corner1[0] && p[0] <= corner2[0] && p[1] >= corner1[1] &&
                        p[1] <= corner2[1] && p[2] >= corner1[2] && p[2] <= corner2[2];
    // As the faces count as inside, a point exactly on a face is outside an inverted box.
    return (Flags & FLAG_INVERTED) ? !inside : inside;
}

void Box::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d n(0.0, 0.0, 0.0);
    switch (hit->auxInt1)
    {
    case kSideX1:
        n[0] = -1.0;
        break;
    case kSideX2:
        n[0] = 1.0;
        break;
    case kSideY1:
        n[1] = -1.0;
        break;
    case kSideY2:
        n[1] = 1.0;
        break;
    case kSideZ1:
        n[2] = -1.0;
        break;
    case kSideZ2:
        n[2] = 1.0;
        break;
    default:
        throw qel_base::Exception("Normal", __FILE__, __LINE__, kUnknownSide);
    }

    if (objectTransform != nullptr)
    {
        // Under uneven scaling normals do not transform like directions, and the result need not
        // have unit length.
        MTransNormal(n, n, objectTransform);
        n.normalize();
    }
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Box::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    Vector3d p = hit->point;
    if (objectTransform != nullptr)
        MInvTransPoint(p, p, objectTransform);

    // Each 0 to 1 across the box.
    const double x = (p[0] - corner1[0]) / (corner2[0] - corner1[0]);
    const double y = (p[1] - corner1[1]) / (corner2[1] - corner1[1]);
    const double z = (p[2] - corner1[2]) / (corner2[2] - corner1[2]);

    // The map has four columns and three rows. X1, Z2, X2 and Z1 fill the middle row in that
    // order; Y1 and Y2 adjoin Z2 at lower and higher v.
    switch (hit->auxInt1)
    {
    case kSideX1:
        result[0] = z / 4.0;
        result[1] = y / 3.0 + 1.0 / 3.0;
        break;
    case kSideX2:
        // Runs against z to meet its neighbours: z = 1 gives 1/2, where Z2 ends, and z = 0 gives
        // 3/4, where Z1 begins.
        result[0] = 3.0 / 4.0 - z / 4.0;
        result[1] = y / 3.0 + 1.0 / 3.0;
        break;
    case kSideY1:
        result[0] = x / 4.0 + 1.0 / 4.0;
        result[1] = z / 3.0;
        break;
    case kSideY2:
        result[0] = x / 4.0 + 1.0 / 4.0;
        result[1] = 1.0 - z / 3.0;
        break;
    case kSideZ1:
        result[0] = 1.0 - x / 4.0;
        result[1] = y / 3.0 + 1.0 / 3.0;
        break;
    case kSideZ2:
        result[0] = x / 4.0 + 1.0 / 4.0;
        result[1] = y / 3.0 + 1.0 / 3.0;
        break;
    default:
        throw qel_base::Exception("UVCoord", __FILE__, __LINE__, kUnknownSide);
    }
}

void Box::Translate(const double vector[3], const Transform_Struct* transform)
{
    // The corners are in object space, so a world vector added to them would itself be rotated or
    // scaled by the transform.
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    const Vector3d v(vector[0], vector[1], vector[2]);
    corner1 += v;
    corner2 += v;
    Compute_BBox();
}

void Box::Scale(const double factors[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    for (int i = 0; i < 3; ++i)
    {
        // With a factor of -2, an extent of 1 to 3 becomes -2 to -6 and is swapped to -6 to -2.
        // Inside and the lengths in Compute_BBox rely on that order.
        corner1[i] *= factors[i];
        corner2[i] *= factors[i];
        // A negative factor mirrors the axis: keep corner1 the minimum.
        if (corner1[i] > corner2[i])
            std::swap(corner1[i], corner2[i]);
    }
    Compute_BBox();
}

void Box::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Box::Invert()
{
    // The corners, hits and normals stay as they are; of the methods here only Inside reads the
    // flag.
    Flags ^= FLAG_INVERTED;
}

void Box::Compute_BBox()
{
    // Starts again from the corners each time, because Recompute_BBox changes the box in place and
    // would otherwise apply the transform to an already transformed box.
    Make_BBox(bbox, corner1[0], corner1[1], corner1[2], corner2[0] - corner1[0], corner2[1] - corner1[1],
              corner2[2] - corner1[2]);
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
