/*
 * Supplies the behaviour scene objects share unless a class overrides it: construction, takeover
 * by an object of another class, fallback uv and textures, and a cheap box rejection. Takeover
 * copies the source's fields first and only then, on a transfer, empties the source. The default
 * move, turn and resize steps all funnel into the virtual Transform, so a shape need only
 * implement that one. The box test reads only bbox, which therefore has to be current before rays
 * are tested.
 */
#include "backend/shape/objectbase.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel
{

// The blink range spans every finite float, so a new object starts without a time limit.
// objectTransform starts null; a shape that works in its own space creates one, as Ovus does.
ObjectBase::ObjectBase(int type)
    : texture(nullptr), interiorTexture(nullptr), interior(nullptr), objectTransform(nullptr),
      uvTransform(nullptr), radiosityImportance(0.0), blinkStart(-FLT_MAX), blinkEnd(FLT_MAX),
      photonDensity(0.0f), Type(type), Flags(0), nestingDepth(0), hasRadiosityImportance(false)
{
}

ObjectBase::ObjectBase(int type, ObjectBase& source, bool transfer)
    : texture(source.texture), interiorTexture(source.interiorTexture), interior(source.interior),
      boundedBy(source.boundedBy), clippedBy(source.clippedBy), localLights(source.localLights),
      bbox(source.bbox), objectTransform(source.objectTransform), uvTransform(source.uvTransform),
      radiosityImportance(source.radiosityImportance), blinkStart(source.blinkStart),
      blinkEnd(source.blinkEnd), photonDensity(source.photonDensity), Type(type), Flags(source.Flags),
      nestingDepth(source.nestingDepth), hasRadiosityImportance(source.hasRadiosityImportance)
{
    // Until here both objects hold the same pointers, and both lists name the same objects.
    // Clearing the source leaves one owner, so destroying the source later cannot free what the
    // new object uses.
    if (transfer)
    {
        source.texture = nullptr;
        source.interiorTexture = nullptr;
        source.interior = nullptr;
        source.objectTransform = nullptr;
        source.uvTransform = nullptr;
        source.boundedBy.clear();
        source.clippedBy.clear();
        source.localLights.clear();
    }
}

ObjectBase::~ObjectBase() = default;

void ObjectBase::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->point[0];
    result[1] = hit->point[1];
}

void ObjectBase::Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& textures,
                                    SceneThreadData* thread)
{
    // A hit from inside without an interior texture falls through to the outer one. With neither
    // texture nor a parent to ask, the list stays as it was.
    if (interiorTexture != nullptr && hitFromInside)
        textures.push_back(WeightedTexture(1.0f, interiorTexture));
    else if (texture != nullptr)
        textures.push_back(WeightedTexture(1.0f, texture));
    // A compound object that asks its CSG parent would be asked back by it
    // without end: only leaves hand the question up.
    else if (hit->csgParent != nullptr && hit->csgParent != this && !IsCompound())
        hit->csgParent->Determine_Textures(hit, hitFromInside, textures, thread);
}

bool ObjectBase::Intersect_BBox(BBoxDirection direction, const float origin[3],
                                const float inverseDirection[3], float maxDistance) const
{
    if (direction > 7)
        return false;

    // The box is widened as the bounding tree widens its boxes, and every
    // span by the slack of the float origin, so that rounding never rejects
    // a ray that the exact test lets meet the object.
    float entry[3], exit[3];
    // The largest slack of the three axes, since a single distance error has to cover all spans.
    float slack = 0.0f;
    for (int axis = 0; axis < 3; ++axis)
    {
        float lower = bbox.corner[axis];
        float upper = bbox.corner[axis] + bbox.lengths[axis];
        if (bbox.lengths[axis] >= 0.0f)
        {
            const float margin = static_cast<float>(kBoxWidening) * (std::fabs(lower) + std::fabs(upper));
            lower -= margin;
            upper += margin;
        }
        // 4, 2 and 1 stand for x, y and z. A negative component meets the upper face first: for a
        // box from 0 to 2, origin 5 and inverse -1, entry is (2 - 5) * -1 = 3 and exit is 5.
        const bool negative = (direction & (4u >> axis)) != 0;
        entry[axis] = ((negative ? upper : lower) - origin[axis]) * inverseDirection[axis];
        exit[axis] = ((negative ? lower : upper) - origin[axis]) * inverseDirection[axis];
        // Not a number comes of a ray that runs in the plane of a face: that
        // axis sets no limit, whichever axis it is.
        if (entry[axis] != entry[axis])
            entry[axis] = -std::numeric_limits<float>::infinity();
        if (exit[axis] != exit[axis])
            exit[axis] = std::numeric_limits<float>::infinity();
        const float shift = std::fabs(origin[axis]) * std::fabs(inverseDirection[axis]);
        // An axis the ray does not move along gives an infinite or undefined shift, which would
        // otherwise open every span and let all boxes pass.
        if (std::isfinite(shift))
            slack = std::max(slack, static_cast<float>(kBoxOriginShare) * shift);
    }
    for (int axis = 0; axis < 3; ++axis)
    {
        entry[axis] -= slack;
        exit[axis] += slack;
    }

    if (entry[0] > exit[1] || entry[1] > exit[0])
        return false;
    float tmin = entry[0] > entry[1] ? entry[0] : entry[1];
    float tmax = exit[0] < exit[1] ? exit[0] : exit[1];

    if (tmin > exit[2] || entry[2] > tmax)
        return false;
    if (entry[2] > tmin)
        tmin = entry[2];
    if (exit[2] < tmax)
        tmax = exit[2];

    // A box entered no nearer than maxDistance cannot improve on it. An origin inside the box
    // gives a negative tmin and passes.
    if (tmin >= maxDistance)
        return false;
    // A box wholly behind the origin has a negative tmax and fails here.
    return tmax > static_cast<float>(kMinIsectDepth);
}

CompoundObject::CompoundObject(int type, CompoundObject& source, bool transfer)
    : ObjectBase(type, source, transfer), children(source.children)
{
    // The base constructor leaves children alone, so the list was still whole when copied.
    if (transfer)
        source.children.clear();
}

void ObjectBase::Translate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void ObjectBase::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void ObjectBase::Scale(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

} // namespace qel
