#include "backend/shape/box.h"

#include <cmath>
#include <utility>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// A direction component of at most this magnitude counts as zero.
constexpr double kZeroComponent = 1e-10;
// Parameters closer than this count as the same face crossing (a near tie)
// and hits closer than this are the surface the ray starts from.
constexpr double kDepthTolerance = 1e-6;
// The largest parameter a face may limit the ray at.
constexpr double kBigParameter = 2e10;

const char* const kUnknownSide = "Unknown box side in Box_Normal().";

// Whether a z face beats the face that holds a side in a near tie: the
// steeper crossing wins, and a side without a face keeps none.
inline bool ZFaceWins(int side, const double direction[3])
{
    const double z = std::fabs(direction[2]);
    switch (side)
    {
    case Box::kSideX1:
    case Box::kSideX2:
        return z > std::fabs(direction[0]);
    case Box::kSideY1:
    case Box::kSideY2:
        return z > std::fabs(direction[1]);
    default:
        return false;
    }
}

// The parameters the ray spends inside the slabs met so far, with the faces
// it enters and leaves by.
struct SlabSpan
{
    double tmin;
    double tmax;
    int entrySide;
    int exitSide;
};

// The first slab the ray is not parallel to, of origin p and direction d on
// its axis: the ray leaves by the face exitFace at exitCorner and enters by
// entryFace at entryCorner. A face beyond the largest parameter limits
// nothing, and a ray that starts inside the slab enters by no face.
inline bool FirstSlab(double p, double d, double exitCorner, double entryCorner, int exitFace, int entryFace,
                      SlabSpan& span)
{
    double t = (exitCorner - p) / d;
    if (t < 0.0)
        return false;
    span.exitSide = t <= kBigParameter ? exitFace : Box::kSideNone;
    span.tmax = t < kBigParameter ? t : kBigParameter;

    t = (entryCorner - p) / d;
    if (t >= 0.0)
    {
        span.entrySide = entryFace;
        if (t > span.tmax)
            return false;
        span.tmin = t;
    }
    else
    {
        span.tmin = 0.0;
        span.entrySide = Box::kSideNone;
    }
    return true;
}

// The first axis, with the faces lowFace at low and highFace at high: the
// ray leaves by the face it heads for. A ray parallel to the axis runs
// between the faces (or on one), limited by none of them, or misses.
inline bool FirstAxis(double p, double d, double low, double high, int lowFace, int highFace, SlabSpan& span)
{
    if (d < -kZeroComponent)
        return FirstSlab(p, d, low, high, lowFace, highFace, span);
    if (d > kZeroComponent)
        return FirstSlab(p, d, high, low, highFace, lowFace, span);
    if (p < low || p > high)
        return false;
    span.tmin = 0.0;
    span.tmax = kBigParameter;
    span.entrySide = span.exitSide = Box::kSideNone;
    return true;
}

// A later slab the ray is not parallel to, as FirstSlab: it narrows the span.
// In a near tie with the face that holds a side, faceWins(side) tells whether
// this slab's face takes the side over.
template <typename FaceWins>
inline bool NextSlab(double p, double d, double exitCorner, double entryCorner, int exitFace, int entryFace,
                     const FaceWins& faceWins, SlabSpan& span)
{
    double t = (exitCorner - p) / d;
    if (t < span.tmin)
        return false;
    if (t <= span.tmax - kDepthTolerance)
    {
        span.exitSide = exitFace;
        span.tmax = t;
    }
    else if (t <= span.tmax + kDepthTolerance && faceWins(span.exitSide))
        span.exitSide = exitFace;

    t = (entryCorner - p) / d;
    if (t >= span.tmin + kDepthTolerance)
    {
        span.entrySide = entryFace;
        if (t > span.tmax)
            return false;
        span.tmin = t;
    }
    else if (t >= span.tmin - kDepthTolerance && faceWins(span.entrySide))
        span.entrySide = entryFace;
    return true;
}

// A later axis, as FirstAxis. A ray parallel to the axis keeps the span when
// it runs between the faces (or on one) and misses otherwise.
template <typename FaceWins>
inline bool NextAxis(double p, double d, double low, double high, int lowFace, int highFace,
                     const FaceWins& faceWins, SlabSpan& span)
{
    if (d < -kZeroComponent)
        return NextSlab(p, d, low, high, lowFace, highFace, faceWins, span);
    if (d > kZeroComponent)
        return NextSlab(p, d, high, low, highFace, lowFace, faceWins, span);
    return !(p < low || p > high);
}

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

    SlabSpan span;

    // x axis: the first limits.
    if (!FirstAxis(p[0], d[0], corner1[0], corner2[0], kSideX1, kSideX2, span))
        return false;

    // y axis: in a near tie with the x face the steeper crossing wins.
    const auto yFaceWins = [&d](int) { return std::fabs(d[0]) < std::fabs(d[1]); };
    if (!NextAxis(p[1], d[1], corner1[1], corner2[1], kSideY1, kSideY2, yFaceWins, span))
        return false;

    // z axis: in a near tie the z face wins when the ray crosses it more
    // steeply than the face that holds the side.
    const auto zFaceWins = [&d](int side) { return ZFaceWins(side, d); };
    if (!NextAxis(p[2], d[2], corner1[2], corner2[2], kSideZ1, kSideZ2, zFaceWins, span))
        return false;

    if (span.tmax < kDepthTolerance)
        return false;

    *depth1 = span.tmin;
    *depth2 = span.tmax;
    *side1 = span.entrySide;
    *side2 = span.exitSide;
    return true;
}

ObjectBase* Box::Copy()
{
    Box* copy = new Box(*this);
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
    if (depth1 > kDepthTolerance && side1 != kSideNone &&
        PushUnclipped(this, stack, thread, depth1, ray.Evaluate(depth1), side1))
        found = true;
    // The exit is at least the tolerance deep (Intersect refuses less).
    if (side2 != kSideNone && PushUnclipped(this, stack, thread, depth2, ray.Evaluate(depth2), side2))
        found = true;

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

    switch (hit->auxInt1)
    {
    case kSideX1:
        result[0] = z / 4.0;
        result[1] = y / 3.0 + 1.0 / 3.0;
        break;
    case kSideX2:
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
    Flags ^= FLAG_INVERTED;
}

void Box::Compute_BBox()
{
    Make_BBox(bbox, corner1[0], corner1[1], corner1[2], corner2[0] - corner1[0], corner2[1] - corner1[1],
              corner2[2] - corner1[2]);
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
