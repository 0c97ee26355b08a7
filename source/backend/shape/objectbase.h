// The interface of every scene object: analytic and complex shapes, CSG
// combinations and light sources. It holds what all objects share (kind
// bits, option flags, textures, interior, bounding and clipping objects, local
// lights, a single-precision world box, transforms, a blink range, photon and
// radiosity settings) and declares what every object answers. Callers use the
// generic operations (backend/scene/objectops.h) rather than these directly.
#ifndef QEL_BACKEND_SHAPE_OBJECTBASE_H
#define QEL_BACKEND_SHAPE_OBJECTBASE_H

#include <cfloat>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/shape/objectlist.h"
#include "backend/support/simplevector.h"

namespace qel
{

class Interior;
class LightSource;
class MessageFactory;
class SceneThreadData;
struct Texture_Struct;
struct Transform_Struct;

// Object kind bits (Type).
enum : int
{
    OBJ_PATCH = 0x1,
    OBJ_TEXTURED = 0x2,
    OBJ_COMPOUND = 0x4,
    OBJ_STURM_CAPABLE = 0x8,
    // A Sphere or a Plane, whose unclipped hits the nearest-hit search takes
    // without a stack.
    OBJ_SPHERE = 0x10,
    OBJ_PLANE = 0x40,
    OBJ_LIGHT_SOURCE = 0x20,
    OBJ_CHILD = 0x100,
    OBJ_HIERARCHY_CAPABLE = 0x200,
    OBJ_LIGHTS_ONLY_UNION = 0x400,
    OBJ_LIGHT_GROUP = 0x800,
    OBJ_LIGHT_IN_GROUP = 0x1000,
    OBJ_DIFFERENCE = 0x2000,
    IS_CSG_OBJECT = 0x4000
};

// Object option bits (Flags).
enum : unsigned int
{
    FLAG_NO_SHADOW = 0x1,
    FLAG_CLOSED = 0x2,
    FLAG_INVERTED = 0x4,
    FLAG_SMOOTHED = 0x8,
    FLAG_CYLINDER = 0x10,
    FLAG_DEGENERATE = 0x20,
    FLAG_STURM = 0x40,
    FLAG_OPAQUE = 0x80,
    FLAG_COMPONENT_TEXTURES = 0x100,
    FLAG_UNBOUNDED = 0x200,
    FLAG_HIERARCHY = 0x400,
    FLAG_HOLLOW = 0x800,
    FLAG_HOLLOW_GIVEN = 0x1000,
    FLAG_UV_MAPPING = 0x2000,
    FLAG_DOUBLE_ILLUMINATE = 0x4000,
    FLAG_NO_IMAGE = 0x8000,
    FLAG_NO_REFLECTION = 0x10000,
    FLAG_LIGHT_GROUP_ONLY = 0x20000,
    FLAG_PHOTON_TARGET = 0x80000,
    FLAG_PHOTON_PASS_THROUGH = 0x100000,
    FLAG_PHOTON_REFLECTION_ON = 0x200000,
    FLAG_PHOTON_REFLECTION_OFF = 0x400000,
    FLAG_PHOTON_REFRACTION_ON = 0x800000,
    FLAG_PHOTON_REFRACTION_OFF = 0x1000000,
    FLAG_PHOTON_NO_COLLECT = 0x2000000,
    // The texture is a declared texture list taken as it is and shared with
    // the declaration until the object changes it (Own_Object_Texture).
    FLAG_SHARED_TEXTURE = 0x4000000,
    FLAG_NO_RADIOSITY = 0x8000000,
    FLAG_CUTAWAY_TEXTURES = 0x10000000
};

// The minimum depth the box pre-test and the nearest-hit rule accept.
constexpr double kMinIsectDepth = 1e-4;

// One texture of a hit with its weight; the tracer blends a hit's list of
// these by weight.
struct WeightedTexture
{
    WeightedTexture() : weight(0.0f), texture(nullptr) {}
    WeightedTexture(float w, Texture_Struct* t) : weight(w), texture(t) {}

    float weight;
    Texture_Struct* texture;
};

typedef FixedSimpleVector<WeightedTexture, 512> WeightedTextureVector;

class ObjectBase;

// Accepts or rejects a hit of a ray with a (top-level) object at a depth.
class RayObjectCondition
{
public:
    virtual ~RayObjectCondition() = default;
    virtual bool operator()(const Ray& ray, const ObjectBase* object, double depth) const = 0;
};

// Accepts or rejects an object for a point query.
class PointObjectCondition
{
public:
    virtual ~PointObjectCondition() = default;
    virtual bool operator()(const Vector3d& point, const ObjectBase* object) const = 0;
};

class ObjectBase
{
public:
    // The direction code of a ray for the box pre-test: 4 for a negative x
    // component of the inverse direction, plus 2 for y, plus 1 for z.
    typedef unsigned int BBoxDirection;

    explicit ObjectBase(int type);
    // The base part of an object that changes class: everything taken over
    // from the source; with transfer the source gives up what the new object
    // now owns.
    ObjectBase(int type, ObjectBase& source, bool transfer);
    // Releases the storage of the three lists only: the listed objects,
    // textures, interior and transforms go with Destroy_Object.
    virtual ~ObjectBase();

    ObjectBase& operator=(const ObjectBase&) = delete;

    // A new object of the same class: base fields copied field by field
    // (pointers shared), shape data copied with its own objectTransform.
    // Copy_Object then makes the shared parts private.
    virtual ObjectBase* Copy() = 0;
    // Pushes every hit the shape reports and returns whether it pushed any.
    virtual bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) = 0;
    virtual bool Inside(const double point[3], SceneThreadData* thread) const = 0;
    // The world-space surface normal at a hit.
    virtual void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const = 0;
    // Default: (x, y) of the hit point.
    virtual void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const;
    // Each step comes with its matrix form; by default a shape applies that
    // through Transform. Shapes that move their own geometry override them.
    virtual void Translate(const double vector[3], const Transform_Struct* transform);
    virtual void Rotate(const double angles[3], const Transform_Struct* transform);
    virtual void Scale(const double factors[3], const Transform_Struct* transform);
    virtual void Transform(const Transform_Struct* transform) = 0;
    virtual void Invert() = 0;
    virtual void Compute_BBox() = 0;
    // Appends the textures that apply at the hit with their weights.
    virtual void Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& textures,
                                    SceneThreadData* thread);
    // The single-precision slab test against bbox.
    virtual bool Intersect_BBox(BBoxDirection direction, const float origin[3],
                                const float inverseDirection[3], float maxDistance) const;
    // Reports what the object gathered during the render once it has ended.
    virtual void DispatchShutdownMessages(MessageFactory&) {}

    bool IsCompound() const { return (Type & OBJ_COMPOUND) != 0; }

    // The fields run from the widest to the narrowest, so that the record
    // has no holes and a shape's small first field fills its tail.
    Texture_Struct* texture;
    Texture_Struct* interiorTexture;
    Interior* interior;
    ObjectList<ObjectBase*> boundedBy;
    ObjectList<ObjectBase*> clippedBy;
    ObjectList<LightSource*> localLights;
    Bounding_Box_Struct bbox;
    Transform_Struct* objectTransform;
    Transform_Struct* uvTransform;
    double radiosityImportance;
    float blinkStart;
    float blinkEnd;
    float photonDensity;
    int Type;
    unsigned int Flags;
    // Levels of objects below this one (children, a light's shapes, bounding
    // and clipping objects), kept as objects are built so that the parser
    // can bound every recursion over an object: copying, preparing, tracing
    // and destroying it.
    int nestingDepth;
    bool hasRadiosityImportance;

protected:
    // Field-by-field copy for the shapes' Copy: pointers are shared.
    ObjectBase(const ObjectBase&) = default;
};

// An object with an ordered list of owned children: CSG and light sources.
class CompoundObject : public ObjectBase
{
public:
    explicit CompoundObject(int type) : ObjectBase(type | OBJ_COMPOUND) {}
    CompoundObject(int type, CompoundObject& source, bool transfer);
    ~CompoundObject() override = default;

    std::vector<ObjectBase*> children;

protected:
    CompoundObject(const CompoundObject&) = default;
};

// The direction code of an inverse direction (single precision).
inline ObjectBase::BBoxDirection BBoxDirectionOf(const float inverseDirection[3])
{
    return (inverseDirection[0] < 0.0f ? 4u : 0u) | (inverseDirection[1] < 0.0f ? 2u : 0u) |
           (inverseDirection[2] < 0.0f ? 1u : 0u);
}

} // namespace qel

#endif
