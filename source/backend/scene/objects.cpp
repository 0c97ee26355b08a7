/*
 * Answers nearest-hit and inside questions for any object, and moves, inverts, copies and destroys
 * an object together with its textures, interior and bounding and clipping objects. A ray query
 * drops null and blinked-out objects, then tests the box, then the bounding objects, and only then
 * asks the shape for hits through Nearest_Shape_Hit. Bounding objects are searched by the same
 * functions, so queries recurse, and their counts go into the statistics of the thread passed in.
 * Move, copy and destroy all rely on one rule: an object in both the bounding and the clipping
 * list is one object and is handled once.
 */
#include "backend/scene/objects.h"

#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/texture/texture.h"

namespace qel
{

namespace
{

// Compares addresses, not contents. With boundedBy {A} and clippedBy {A, B}, a translation by 5
// moves A in the bounding pass and B in the clipping pass; without this test A would end up moved
// by 10, and on destruction it would be deleted twice.
bool Contains(std::span<ObjectBase* const> list, const ObjectBase* object)
{
    for (const ObjectBase* o : list)
        if (o == object)
            return true;
    return false;
}

// Whether a bounding object passes: the ray meets it or starts inside it.
bool PassesBound(const Ray& ray, ObjectBase* bound, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Bounding_Region_Tests];
    // Only whether there is a hit matters here, so the hit itself is dropped. The inside test runs
    // only when no hit was found: a ray that starts inside a bound may have no acceptable hit with
    // it and must still pass.
    Intersection scratch;
    if (Find_Intersection(&scratch, bound, ray, thread) || Inside_Object(ray.origin.data(), bound, thread))
    {
        ++stats[Bounding_Region_Tests_Succeeded];
        return true;
    }
    return false;
}

// Steps 4 to 9 of the nearest-hit rule, after the blink and box tests.
template <class Accept>
bool NearestHit(Intersection* result, ObjectBase* object, const Ray& ray, SceneThreadData* thread,
                const Accept& accept)
{
    // A single failed bound rejects the object before its own surface is looked at. An object
    // without bounding objects goes straight on.
    for (ObjectBase* bound : object->boundedBy)
        if (!PassesBound(ray, bound, thread))
            return false;
    // No nearer hit is known at this point, so the limit is infinite. The comparison with it is
    // strict, so a hit at infinite depth is never kept.
    return Nearest_Shape_Hit(*result, object, ray, std::numeric_limits<double>::infinity(), thread, accept);
}

// Whether the ray meets nothing of the object: there is none, or it blinks
// out at the ray's blink value.
bool Absent(const ObjectBase* object, const Ray& ray)
{
    // The null test has to come first, since Blinks_Out reads the object. Both ends of the blink
    // interval count as present: with blinkStart 0.25 and blinkEnd 0.5, a ray at 0.5 still sees
    // the object and one at 0.6 does not.
    return object == nullptr || Blinks_Out(object, ray);
}

struct AcceptAll
{
    bool operator()(double) const { return true; }
};

// Binds the caller's condition to one ray and object, so that the hit walk needs to pass only a
// depth. It holds references and is meant to live no longer than the call it is built for. The
// walk asks it only about hits that already pass the depth tests, and a refused hit does not
// shorten the search.
struct AcceptByCondition
{
    const RayObjectCondition& condition;
    const Ray& ray;
    const ObjectBase* object;
    bool operator()(double depth) const { return condition(ray, object, depth); }
};

// Applies one transformation to everything an object carries; shapeStep
// runs the object's own part of it last.
template <class Recurse, class ShapeStep>
void TransformCarried(ObjectBase* object, const Transform_Struct* transform, const Recurse& recurse,
                      const ShapeStep& shapeStep)
{
    // Ends the recursion for null entries and lets callers pass a null object.
    if (object == nullptr)
        return;

    for (ObjectBase* bound : object->boundedBy)
        recurse(bound);
    // A clipping object that is also a bounding object has just been moved.
    for (ObjectBase* clip : object->clippedBy)
        if (!Contains(object->boundedBy, clip))
            recurse(clip);

    // A UV-mapped object keeps its textures untouched; its movement is recorded in uvTransform
    // below. For the others the texture must be made private first, or the change would also reach
    // the declaration that shares it.
    if ((object->Flags & FLAG_UV_MAPPING) == 0)
    {
        Own_Object_Texture(object);
        Transform_Textures(object->texture, transform);
        Transform_Textures(object->interiorTexture, transform);
    }

    if (transform != nullptr)
    {
        // Made on demand: a null uvTransform means that no transformation has been recorded for
        // the object yet.
        if (object->uvTransform == nullptr)
            object->uvTransform = Create_Transform();
        Compose_Transforms(object->uvTransform, transform);
    }

    if (object->interior != nullptr)
        object->interior->Transform(transform);

    shapeStep(object);
}

// The box pre-test with the given inputs, then the nearest hit that accept
// takes, for an object that is present.
template <class Accept>
bool BoxedNearestHit(Intersection* result, ObjectBase* object, const Ray& ray,
                     ObjectBase::BBoxDirection direction, const float origin[3],
                     const float inverseDirection[3], SceneThreadData* thread, const Accept& accept)
{
    // The box comes before the bounding objects because each of those costs a complete
    // intersection search of its own. The caller must already have ruled out a null object.
    if (!object->Intersect_BBox(direction, origin, inverseDirection, std::numeric_limits<float>::infinity()))
        return false;
    return NearestHit(result, object, ray, thread, accept);
}

// The same with the box pre-test inputs made from the ray.
template <class Accept>
bool RayBoxedNearestHit(Intersection* result, ObjectBase* object, const Ray& ray, SceneThreadData* thread,
                        const Accept& accept)
{
    ObjectBase::BBoxDirection direction;
    float origin[3], inverse[3];
    // Bounding objects come through here as well, so their inputs are made afresh from the ray
    // even when the caller supplied them for the outer object.
    BBoxTestInputs(ray, direction, origin, inverse);
    return BoxedNearestHit(result, object, ray, direction, origin, inverse, thread, accept);
}

} // namespace

void BBoxTestInputs(const Ray& ray, ObjectBase::BBoxDirection& direction, float origin[3],
                    float inverseDirection[3])
{
#if defined(__SSE2__)
    // The same divisions and roundings, two axes to an instruction: every
    // ray's walk starts here.
    const __m128d one = _mm_set1_pd(1.0);
    // The lanes become 1/x, 1/y, 1/z and a filler of 1.0 left over from the constant. A zero
    // component gives an infinity with the sign of that zero, which the box test receives as it
    // is.
    const __m128 inverse = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(one, _mm_loadu_pd(&ray.direction[0]))),
                                         _mm_cvtpd_ps(_mm_div_sd(one, _mm_load_sd(&ray.direction[2]))));
    const __m128 start =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(&ray.origin[0])), _mm_cvtpd_ps(_mm_load_sd(&ray.origin[2])));
    // Stored as two floats and then one, because the caller's arrays have room for only three; a
    // full four-lane store would write past their end.
    _mm_storel_pi(reinterpret_cast<__m64*>(inverseDirection), inverse);
    _mm_store_ss(inverseDirection + 2, _mm_movehl_ps(inverse, inverse));
    _mm_storel_pi(reinterpret_cast<__m64*>(origin), start);
    _mm_store_ss(origin + 2, _mm_movehl_ps(start, start));
    // The negative axes (x 4, y 2, z 1), as BBoxDirectionOf gives them.
    static constexpr ObjectBase::BBoxDirection kBits[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // The mask has x in bit 0, y in bit 1 and z in bit 2, the reverse of the order BBoxDirection
    // uses, hence the table. Direction (1, -2, -4) has inverses (1, -0.5, -0.25), mask 2 + 4 = 6,
    // and kBits[6] = 3 = 2 + 1, meaning y and z negative.
    direction = kBits[_mm_movemask_ps(_mm_cmplt_ps(inverse, _mm_setzero_ps())) & 7];
#else
    // Must give the same values as the vector branch, so a change to one belongs in the other.
    for (int axis = 0; axis < 3; ++axis)
    {
        inverseDirection[axis] = static_cast<float>(1.0 / ray.direction[axis]);
        origin[axis] = static_cast<float>(ray.origin[axis]);
    }
    direction = BBoxDirectionOf(inverseDirection);
#endif
}

bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray, SceneThreadData* thread)
{
    return !Absent(object, ray) && RayBoxedNearestHit(result, object, ray, thread, AcceptAll());
}

bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray,
                       const RayObjectCondition& condition, SceneThreadData* thread)
{
    return !Absent(object, ray) &&
           RayBoxedNearestHit(result, object, ray, thread, AcceptByCondition{condition, ray, object});
}

bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray,
                       ObjectBase::BBoxDirection direction, const float origin[3],
                       const float inverseDirection[3], SceneThreadData* thread)
{
    return !Absent(object, ray) &&
           BoxedNearestHit(result, object, ray, direction, origin, inverseDirection, thread, AcceptAll());
}

bool Find_Intersection(Intersection* result, ObjectBase* object, const Ray& ray,
                       ObjectBase::BBoxDirection direction, const float origin[3],
                       const float inverseDirection[3], const RayObjectCondition& condition,
                       SceneThreadData* thread)
{
    return !Absent(object, ray) && BoxedNearestHit(result, object, ray, direction, origin, inverseDirection,
                                                   thread, AcceptByCondition{condition, ray, object});
}

// Applies the bounding rule of the nearest-hit search to a list supplied by the caller, with the
// same counting. An empty list passes, and the first bound missed ends the test.
bool Ray_In_Bound(const Ray& ray, std::span<ObjectBase* const> bounds, SceneThreadData* thread)
{
    for (ObjectBase* bound : bounds)
        if (!PassesBound(ray, bound, thread))
            return false;
    return true;
}

bool Inside_Object(const double point[3], ObjectBase* object, SceneThreadData* thread)
{
    // Recursive, so a clipping object counts only where its own clipping objects allow it. Nothing
    // is counted here, unlike in Point_In_Clip, and the object must not be null.
    for (ObjectBase* clip : object->clippedBy)
        if (!Inside_Object(point, clip, thread))
            return false;
    return object->Inside(point, thread);
}

bool Point_In_Clip(const double point[3], std::span<ObjectBase* const> clips, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    for (ObjectBase* clip : clips)
    {
        // Counted before the test, so a failure shows as a test without a success: if the second
        // of three clips fails, tests grow by 2 and successes by 1, and the third is not looked
        // at.
        ++stats[Clipping_Region_Tests];
        if (!Inside_Object(point, clip, thread))
            return false;
        ++stats[Clipping_Region_Tests_Succeeded];
    }
    return true;
}

// The vector and the transform must describe the same movement: the shape receives both, while
// textures, uvTransform and interior see only the transform. Recursing through this function makes
// each bounding or clipping object carry its own textures and lists along.
void Translate_Object(ObjectBase* object, const double vector[3], const Transform_Struct* transform)
{
    TransformCarried(
        object, transform, [&](ObjectBase* o) { Translate_Object(o, vector, transform); },
        [&](ObjectBase* o) { o->Translate(vector, transform); });
}

void Rotate_Object(ObjectBase* object, const double angles[3], const Transform_Struct* transform)
{
    TransformCarried(
        object, transform, [&](ObjectBase* o) { Rotate_Object(o, angles, transform); },
        [&](ObjectBase* o) { o->Rotate(angles, transform); });
}

void Scale_Object(ObjectBase* object, const double factors[3], const Transform_Struct* transform)
{
    TransformCarried(
        object, transform, [&](ObjectBase* o) { Scale_Object(o, factors, transform); },
        [&](ObjectBase* o) { o->Scale(factors, transform); });
}

void Transform_Object(ObjectBase* object, const Transform_Struct* transform)
{
    TransformCarried(
        object, transform, [&](ObjectBase* o) { Transform_Object(o, transform); },
        [&](ObjectBase* o) { o->Transform(transform); });
}

void Invert_Object(ObjectBase* object)
{
    if (object == nullptr)
        return;
    // Inverting a CSG object yields a different object that the caller has to store, so those must
    // go through Invert_CSG_Object instead.
    QEL_INTERNAL_ASSERT((object->Type & IS_CSG_OBJECT) == 0, "(Object->Type & IS_CSG_OBJECT) == 0");
    object->Invert();
}

ObjectBase* Invert_CSG_Object(ObjectBase*& object)
{
    if (object == nullptr)
        return nullptr;
    CSG* csg_object = dynamic_cast<CSG*>(object);
    QEL_INTERNAL_ASSERT(csg_object != nullptr, "csg_object != NULL");
    // The inversion is done on the old object before Morph turns it into the twin. The caller's
    // pointer is then cleared because only the returned object may be used from here on.
    csg_object->Invert();
    ObjectBase* twin = csg_object->Morph();
    object = nullptr;
    return twin;
}

// Compares addresses in order: {A, B} and {B, A} differ, two empty lists are the same, and equal
// copies of an object do not match.
bool SameObjectList(std::span<ObjectBase* const> a, std::span<ObjectBase* const> b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

int Nesting_Depth(const ObjectBase* object)
{
    // Starting at -1 makes the result 0 when nothing lies below. Children of depth 0 and 2 with a
    // bound of depth 1 give 2 + 1 = 3. The stored depths are read without recursion, so they must
    // be set before this is called.
    int deepest = -1;
    const auto note = [&deepest](const ObjectBase* below)
    {
        if (below != nullptr && below->nestingDepth > deepest)
            deepest = below->nestingDepth;
    };
    // Every compound object carries OBJ_COMPOUND and every light
    // OBJ_LIGHT_SOURCE: the casts are skipped for plain shapes.
    if (const auto* compound = object->IsCompound() ? dynamic_cast<const CompoundObject*>(object) : nullptr)
        for (const ObjectBase* child : compound->children)
            note(child);
    if (const auto* light =
            (object->Type & OBJ_LIGHT_SOURCE) != 0 ? dynamic_cast<const LightSource*>(object) : nullptr)
        note(light->projected_through);
    for (const ObjectBase* bound : object->boundedBy)
        note(bound);
    for (const ObjectBase* clip : object->clippedBy)
        note(clip);
    return deepest + 1;
}

void Own_Object_Texture(ObjectBase* object)
{
    if (object == nullptr || (object->Flags & FLAG_SHARED_TEXTURE) == 0)
        return;
    // The copy is made before the shared texture is released, so a failed copy leaves the object
    // with its old texture and the flag still set.
    Texture_Struct* own = Copy_Textures(object->texture);
    Destroy_Textures(object->texture);
    object->texture = own;
    object->Flags &= ~FLAG_SHARED_TEXTURE;
}

ObjectBase* Copy_Object(ObjectBase* object)
{
    if (object == nullptr)
        return nullptr;

    ObjectBase* copy = object->Copy();

    // What the copy shares with the source until it gets its own; cleared
    // first, so that a failure below destroys only what the copy owns.
    copy->texture = nullptr;
    copy->interiorTexture = nullptr;
    copy->interior = nullptr;
    copy->uvTransform = nullptr;
    copy->boundedBy.clear();
    copy->clippedBy.clear();
    // A light group's copy names its own copied lights (its Copy remaps
    // them); any other copy starts outside every light group.
    if ((object->Type & OBJ_LIGHT_GROUP) == 0)
        copy->localLights.clear();

    copy->Type = object->Type;
    copy->bbox = object->bbox;
    // Brings FLAG_SHARED_TEXTURE along, so the texture step below must agree with it: a pointer
    // copy when it is set, a deep copy when it is clear.
    copy->Flags = object->Flags;
    copy->photonDensity = object->photonDensity;
    copy->hasRadiosityImportance = object->hasRadiosityImportance;
    copy->radiosityImportance = object->radiosityImportance;

    try
    {
        copy->texture = (object->Flags & FLAG_SHARED_TEXTURE) != 0 ? Copy_Texture_Pointer(object->texture)
                                                                   : Copy_Textures(object->texture);
        copy->interiorTexture = Copy_Textures(object->interiorTexture);
        if (object->interior != nullptr)
            copy->interior = new Interior(*object->interior);
        copy->uvTransform = Copy_Transform(object->uvTransform);

        copy->boundedBy.reserve(object->boundedBy.size());
        for (ObjectBase* bound : object->boundedBy)
            copy->boundedBy.push_back(Copy_Object(bound));

        // A clipping object that is also a bounding object is the same copy
        // in both lists, as it is the same object in the source.
        copy->clippedBy.reserve(object->clippedBy.size());
        for (ObjectBase* clip : object->clippedBy)
        {
            // Matches by position: with bounds {A, B} and clips {B, C}, B is found at index 1, so
            // the copy's clips become its own second bound and a fresh copy of C.
            ObjectBase* clipCopy = nullptr;
            for (std::size_t i = 0; i < object->boundedBy.size(); ++i)
                if (object->boundedBy[i] == clip)
                    clipCopy = copy->boundedBy[i];
            copy->clippedBy.push_back(clipCopy != nullptr ? clipCopy : Copy_Object(clip));
        }
    }
    catch (...)
    {
        // Works on a half-built copy because each part is either still null or complete, and the
        // lists hold only finished copies.
        Destroy_Object(copy);
        throw;
    }
    return copy;
}

std::vector<ObjectBase*> Copy_Objects(const std::vector<ObjectBase*>& list)
{
    std::vector<ObjectBase*> copies;
    // With the room reserved, push_back cannot fail after an object has been copied, which would
    // lose that copy.
    copies.reserve(list.size());
    try
    {
        for (ObjectBase* object : list)
            copies.push_back(Copy_Object(object));
    }
    catch (...)
    {
        Destroy_Object(copies);
        throw;
    }
    return copies;
}

// Takes down the owned parts first and the object last. Nothing else may still refer to the object
// or to its bounding and clipping objects afterwards.
void Destroy_Object(ObjectBase* object)
{
    if (object == nullptr)
        return;

    Destroy_Textures(object->texture);
    object->texture = nullptr;
    Destroy_Textures(object->interiorTexture);
    object->interiorTexture = nullptr;

    // A clipping object that is also a bounding object goes once, with the
    // bounding list.
    ObjectList<ObjectBase*> bounds;
    // The lists are moved into locals, so the object no longer names its bounding and clipping
    // objects while they are destroyed. Clips go first, while every entry of bounds still exists.
    bounds.swap(object->boundedBy);
    ObjectList<ObjectBase*> clips;
    clips.swap(object->clippedBy);
    for (ObjectBase* clip : clips)
        if (!Contains(bounds, clip))
            Destroy_Object(clip);
    clips.clear();
    for (ObjectBase* bound : bounds)
        Destroy_Object(bound);

    Destroy_Interior(object->interior);
    object->interior = nullptr;
    Destroy_Transform(object->uvTransform);
    object->uvTransform = nullptr;

    // Children have to go before the delete below, since their list is part of the compound
    // object. They are destroyed through this same function, so whole trees come down recursively.
    if (CompoundObject* compound = dynamic_cast<CompoundObject*>(object))
        Destroy_Object(compound->children);

    delete object;
}

// Entries must be distinct, as a repeated one would be destroyed twice; null entries do no harm.
void Destroy_Object(std::vector<ObjectBase*>& list)
{
    for (ObjectBase* object : list)
        Destroy_Object(object);
    list.clear();
}

void Destroy_Object(ObjectList<ObjectBase*>& list)
{
    for (ObjectBase* object : list)
        Destroy_Object(object);
    list.clear();
}

} // namespace qel
