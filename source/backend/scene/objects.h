// The common operations through which every caller uses objects: the nearest
// hit of a ray under the blink, box, bounding-object and minimum-depth rules;
// bounding and clipping tests; transformations that move everything an object
// carries; inversion; deep copy and destruction.
#ifndef QEL_BACKEND_SCENE_OBJECTS_H
#define QEL_BACKEND_SCENE_OBJECTS_H

#include <vector>

#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "base/errors.h"

namespace qel
{

struct Transform_Struct;

// Nearest acceptable hit of the ray with the object, written to *result.
bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray, SceneThreadData* thread);
bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray,
                       const RayObjectCondition& condition, SceneThreadData* thread);
// The same with the box pre-test inputs computed once per ray by the caller.
bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray,
                       ObjectBase::BBoxDirection direction, const float origin[3],
                       const float inverseDirection[3], SceneThreadData* thread);
bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray,
                       ObjectBase::BBoxDirection direction, const float origin[3],
                       const float inverseDirection[3], const RayObjectCondition& condition,
                       SceneThreadData* thread);

// Whether the object takes no part in the ray's scene: it blinks out at the
// ray's blink value.
inline bool Blinks_Out(const ObjectBase* object, const Ray& ray)
{
    return object->blinkStart > ray.blinkValue || ray.blinkValue > object->blinkEnd;
}

// Asks the shape for its hits and keeps in result the nearest one nearer than
// limit that accept(depth) takes, not nearer than kMinIsectDepth unless the
// ray is a subsurface ray; of equal depths the one popped first stays. The
// stack is borrowed from the thread and handed back emptied whatever happens.
template <class Accept>
bool Nearest_Shape_Hit(Intersection& result, ObjectBase* object, const Ray& ray, double limit,
                       SceneThreadData* thread, const Accept& accept)
{
    IntersectionStack stack(thread);
    QEL_INTERNAL_ASSERT(stack.empty(), "depthstack->empty()");

    if (!object->All_Intersections(ray, stack, thread))
    {
        QEL_INTERNAL_ASSERT(stack.empty(), "depthstack->empty()");
        return false;
    }

    const bool anyDepth = ray.IsSubsurfaceRay();
    double best = limit;
    bool found = false;
    while (!stack.empty())
    {
        const Intersection& hit = stack.top();
        if (hit.depth < best && (anyDepth || hit.depth >= kMinIsectDepth) && accept(hit.depth))
        {
            result = hit;
            best = hit.depth;
            found = true;
        }
        stack.pop();
    }
    return found;
}

// The single-precision inputs of the box pre-test for a ray.
void BBoxTestInputs(const Ray& ray, ObjectBase::BBoxDirection& direction, float origin[3],
                    float inverseDirection[3]);

// Whether the ray meets every bounding object (or starts inside it).
bool Ray_In_Bound(const Ray& ray, const std::vector<ObjectBase*>& bounds, SceneThreadData* thread);
// Whether the point is inside the object and all of its clipping objects.
bool Inside_Object(const double point[3], ObjectBase* object, SceneThreadData* thread);
// Whether the point is inside every clipping object.
bool Point_In_Clip(const double point[3], const std::vector<ObjectBase*>& clips, SceneThreadData* thread);

// Transformations of everything an object carries; the vector and the
// matching transform are prepared by the caller. A null object is ignored.
void Translate_Object(ObjectBase* object, const double vector[3], const Transform_Struct* transform);
void Rotate_Object(ObjectBase* object, const double angles[3], const Transform_Struct* transform);
void Scale_Object(ObjectBase* object, const double factors[3], const Transform_Struct* transform);
void Transform_Object(ObjectBase* object, const Transform_Struct* transform);

// Inverts an object that is not a CSG object; null is ignored.
void Invert_Object(ObjectBase* object);
// Inverts a CSG object into its De Morgan twin, which it returns; the
// caller's pointer is set to null. Null gives null.
ObjectBase* Invert_CSG_Object(ObjectBase*& object);

// Deep copy; null gives null.
ObjectBase* Copy_Object(ObjectBase* object);
std::vector<ObjectBase*> Copy_Objects(const std::vector<ObjectBase*>& list);
// Destroys an object with everything it owns; null is ignored.
void Destroy_Object(ObjectBase* object);
// Destroys every object of the list in order and leaves it empty.
void Destroy_Object(std::vector<ObjectBase*>& list);

// One more than the deepest nestingDepth of the objects directly below the
// object (children, a light's projected_through shape, bounding and clipping
// objects), or 0 when there are none: the object's own nestingDepth once
// those are complete.
int Nesting_Depth(const ObjectBase* object);

// Whether two object lists hold the same objects in the same order: a
// clipping list that is its bounding list is copied, moved and destroyed once.
bool SameObjectList(const std::vector<ObjectBase*>& a, const std::vector<ObjectBase*>& b);

} // namespace qel

#endif
