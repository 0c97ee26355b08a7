// The common operations through which every caller uses objects
// (objectops.h), and the walk over a shape's hits on a stack borrowed from the
// thread.
#ifndef QEL_BACKEND_SCENE_OBJECTS_H
#define QEL_BACKEND_SCENE_OBJECTS_H

#include "backend/render/ray.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "base/errors.h"

namespace qel
{

// Asks the shape for its hits and keeps in result the nearest one nearer than
// limit that accept(depth) takes, not nearer than kMinIsectDepth unless the
// ray is a subsurface ray; of equal depths the one popped first stays. A
// shape's hits go on a stack borrowed from the thread and handed back emptied
// whatever happens.
template <class Accept>
bool Nearest_Shape_Hit(Intersection& result, ObjectBase* object, const Ray& ray, double limit,
                       SceneThreadData* thread, const Accept& accept)
{
    const bool anyDepth = ray.IsSubsurfaceRay();
    double best = limit;

    // A sphere without transform or clipping hands over its depths instead
    // of pushing hits; they are taken as the stack would give them, the far
    // one first, and the kept one made as the sphere would have made it.
    if ((object->Type & OBJ_SPHERE) != 0 && static_cast<const Sphere*>(object)->PlainHits())
    {
        double depths[2];
        const int count = static_cast<const Sphere*>(object)->WorldHits(ray, thread, depths);
        int kept = -1;
        for (int i = count; i-- > 0;)
        {
            if (depths[i] < best && (anyDepth || depths[i] >= kMinIsectDepth) && accept(depths[i]))
            {
                kept = i;
                best = depths[i];
            }
        }
        if (kept < 0)
            return false;
        result = Intersection(depths[kept], ray.origin + ray.direction * depths[kept], object);
        return true;
    }

    // An unclipped plane has at most its one hit.
    if ((object->Type & OBJ_PLANE) != 0 && object->clippedBy.empty())
    {
        double depth;
        if (!static_cast<const Plane*>(object)->Intersect(ray, &depth, thread) || !(depth < best) ||
            !(anyDepth || depth >= kMinIsectDepth) || !accept(depth))
            return false;
        result = Intersection(depth, ray.origin + depth * ray.direction, object);
        return true;
    }

    IntersectionStack stack(thread);
    QEL_INTERNAL_ASSERT(stack.empty(), "depthstack->empty()");

    if (!object->All_Intersections(ray, stack, thread))
    {
        QEL_INTERNAL_ASSERT(stack.empty(), "depthstack->empty()");
        return false;
    }

    // Looks at the hits in the order they would be popped, top first, and
    // copies only the one kept; the handle empties the stack.
    const Intersection* kept = nullptr;
    IStack& hits = stack.stack();
    for (std::size_t i = hits.size(); i-- > 0;)
    {
        const Intersection& hit = hits[i];
        if (hit.depth < best && (anyDepth || hit.depth >= kMinIsectDepth) && accept(hit.depth))
        {
            kept = &hit;
            best = hit.depth;
        }
    }
    if (kept == nullptr)
        return false;
    result = *kept;
    return true;
}

} // namespace qel

#endif
