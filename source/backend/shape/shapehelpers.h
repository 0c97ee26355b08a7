// Steps that the hit loops of the shapes share: the depth range a hit must
// lie in, the clipping test before a hit is pushed, and the transforms of a
// shape that keeps its own. Inline, for the per-ray path.
#ifndef QEL_BACKEND_SHAPE_SHAPEHELPERS_H
#define QEL_BACKEND_SHAPE_SHAPEHELPERS_H

#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/scene/objectops.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// Whether the depth lies strictly between the two limits (NaN does not).
inline bool InDepthRange(double depth, double minDepth, double maxDepth)
{
    return depth > minDepth && depth < maxDepth;
}

// Pushes the object's hit at the depth and point, with the auxiliary values
// the hit takes, unless a clipping object of the object leaves the point out.
// Tells whether the hit was pushed.
template <typename... Aux>
inline bool PushUnclipped(ObjectBase* object, IntersectionStack& stack, SceneThreadData* thread, double depth,
                          const Vector3d& point, Aux... aux)
{
    if (!object->clippedBy.empty() && !Point_In_Clip(point.data(), object->clippedBy, thread))
        return false;
    stack.emplace(depth, point, object, aux...);
    return true;
}

// The hit at a parameter of the ray as it is (its direction not normalised):
// pushed when the parameter lies strictly between the limits and clipping
// keeps the point.
inline bool PushRayHit(ObjectBase* object, const Ray& ray, double depth, double minDepth, double maxDepth,
                       IntersectionStack& stack, SceneThreadData* thread)
{
    return InDepthRange(depth, minDepth, maxDepth) &&
           PushUnclipped(object, stack, thread, depth, ray.origin + ray.direction * depth);
}

// The transforms of a shape that keeps its own; a missing transform stands
// for the identity.
inline void ToObjectPoint(Vector3d& result, const Vector3d& point, const Transform_Struct* transform)
{
    if (transform != nullptr)
        MInvTransPoint(result, point, transform);
    else
        result = point;
}

inline void ToObjectDirection(Vector3d& result, const Vector3d& direction, const Transform_Struct* transform)
{
    if (transform != nullptr)
        MInvTransDirection(result, direction, transform);
    else
        result = direction;
}

inline void ToWorldPoint(Vector3d& result, const Vector3d& point, const Transform_Struct* transform)
{
    if (transform != nullptr)
        MTransPoint(result, point, transform);
    else
        result = point;
}

inline void ToWorldNormal(Vector3d& result, const Vector3d& normal, const Transform_Struct* transform)
{
    if (transform != nullptr)
        MTransNormal(result, normal, transform);
    else
        result = normal;
}

} // namespace qel

#endif
