// The generic object operations, without the thread's and the scene's data:
// the nearest hit of a ray under the blink, box, bounding-object and
// minimum-depth rules; bounding and clipping tests; transformations that move
// everything an object carries; inversion; deep copy and destruction. Shapes
// include this; objects.h adds the shape-hit walk over a thread's stacks.
#ifndef QEL_BACKEND_SCENE_OBJECTOPS_H
#define QEL_BACKEND_SCENE_OBJECTOPS_H

#include <span>
#include <vector>

#include "backend/render/ray.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class SceneThreadData;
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

// The single-precision inputs of the box pre-test for a ray.
void BBoxTestInputs(const Ray& ray, ObjectBase::BBoxDirection& direction, float origin[3],
                    float inverseDirection[3]);

// Whether the ray meets every bounding object (or starts inside it).
bool Ray_In_Bound(const Ray& ray, std::span<ObjectBase* const> bounds, SceneThreadData* thread);
// Whether the point is inside the object and all of its clipping objects.
bool Inside_Object(const double point[3], ObjectBase* object, SceneThreadData* thread);
// Whether the point is inside every clipping object.
bool Point_In_Clip(const double point[3], std::span<ObjectBase* const> clips, SceneThreadData* thread);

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

// Deep copy; null gives null. A texture still shared with its declaration
// stays shared: the copy makes it private when it changes it.
ObjectBase* Copy_Object(ObjectBase* object);
// Gives an object whose texture is still shared with its declaration
// (FLAG_SHARED_TEXTURE) a private copy of it, as every change to the
// object's texture needs; any other object is left as it is.
void Own_Object_Texture(ObjectBase* object);
std::vector<ObjectBase*> Copy_Objects(const std::vector<ObjectBase*>& list);
// Destroys an object with everything it owns; null is ignored.
void Destroy_Object(ObjectBase* object);
// Destroys every object of the list in order and leaves it empty.
void Destroy_Object(std::vector<ObjectBase*>& list);
void Destroy_Object(ObjectList<ObjectBase*>& list);

// One more than the deepest nestingDepth of the objects directly below the
// object (children, a light's projected_through shape, bounding and clipping
// objects), or 0 when there are none: the object's own nestingDepth once
// those are complete.
int Nesting_Depth(const ObjectBase* object);

// Whether two object lists hold the same objects in the same order: a
// clipping list that is its bounding list is copied, moved and destroyed once.
bool SameObjectList(std::span<ObjectBase* const> a, std::span<ObjectBase* const> b);

} // namespace qel

#endif
