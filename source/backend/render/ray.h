// Rays and the hits they make. A ray carries its kind, the blink value that
// objects compare with their blink range, the spectral band it stands for and
// the stack of interiors it is inside. Shapes report hits by pushing
// Intersection records on an IntersectionStack borrowed from the calling
// thread's pool.
#ifndef QEL_BACKEND_RENDER_RAY_H
#define QEL_BACKEND_RENDER_RAY_H

#include <cstdint>
#include <utility>
#include <vector>

#include "backend/colour/spectral.h"
#include "backend/math/vector.h"
#include "backend/support/refpool.h"
#include "backend/support/simplevector.h"

namespace qel
{

class Interior;
class ObjectBase;
class SceneThreadData;

typedef FixedSimpleVector<Interior*, 512> RayInteriorVector;

// Kind bits of a ray.
enum RayFlag : std::uint16_t
{
    RAY_PRIMARY = 0x1,
    RAY_REFLECTION = 0x2,
    RAY_REFRACTION = 0x4,
    RAY_SUBSURFACE = 0x8,
    RAY_SHADOW_TEST = 0x10,
    RAY_PHOTON = 0x20,
    RAY_RADIOSITY = 0x40,
    RAY_MONOCHROMATIC = 0x80,
    RAY_HOLLOW = 0x100,
    RAY_PRETRACE = 0x200
};

class Ray
{
    // The type bits of a type; other values set none.
    static constexpr std::uint16_t TypeBits(int type)
    {
        switch (type)
        {
        case PrimaryRay:
            return RAY_PRIMARY;
        case ReflectionRay:
            return RAY_REFLECTION;
        case RefractionRay:
            return RAY_REFRACTION;
        case SubsurfaceRay:
            return RAY_SUBSURFACE;
        default:
            return 0;
        }
    }
    static constexpr std::uint16_t KindBits(bool shadowTest, bool photon, bool radiosity, bool monochromatic,
                                            bool pretrace)
    {
        return static_cast<std::uint16_t>(
            (shadowTest ? RAY_SHADOW_TEST : 0) | (photon ? RAY_PHOTON : 0) | (radiosity ? RAY_RADIOSITY : 0) |
            (monochromatic ? RAY_MONOCHROMATIC : 0) | (pretrace ? RAY_PRETRACE : 0));
    }

public:
    // 1 primary, 2 reflection, 3 refraction, 4 subsurface; any other value
    // stands for any other ray and sets no type bit.
    enum RayType
    {
        OtherRay = 0,
        PrimaryRay = 1,
        ReflectionRay = 2,
        RefractionRay = 3,
        SubsurfaceRay = 4
    };

    explicit Ray(int type = OtherRay, bool shadowTest = false, bool photon = false, bool radiosity = false,
                 bool monochromatic = false, bool pretrace = false)
        : blinkValue(0.5f),
          flags(static_cast<std::uint16_t>(
              TypeBits(type) | KindBits(shadowTest, photon, radiosity, monochromatic, pretrace) | RAY_HOLLOW))
    {
    }
    Ray(const double o[3], const double d[3], int type = OtherRay, bool shadowTest = false,
        bool photon = false, bool radiosity = false, bool monochromatic = false, bool pretrace = false)
        : Ray(type, shadowTest, photon, radiosity, monochromatic, pretrace)
    {
        origin = Vector3d(o[0], o[1], o[2]);
        direction = Vector3d(d[0], d[1], d[2]);
    }
    Ray(const Vector3d& o, const Vector3d& d, int type = OtherRay, bool shadowTest = false,
        bool photon = false, bool radiosity = false, bool monochromatic = false, bool pretrace = false)
        : Ray(type, shadowTest, photon, radiosity, monochromatic, pretrace)
    {
        origin = o;
        direction = d;
    }

    // Rewrites the type bits and the five kind bits; the hollow bit stays.
    void SetFlags(int type, bool shadowTest, bool photon, bool radiosity, bool monochromatic, bool pretrace)
    {
        flags = static_cast<std::uint16_t>((flags & RAY_HOLLOW) | TypeBits(type) |
                                           KindBits(shadowTest, photon, radiosity, monochromatic, pretrace));
    }
    // A secondary ray of the parent: the type bits from the type (a
    // reflection keeps the parent's refraction bit and the other way
    // round), the five kind bits from the parent; the hollow bit stays.
    void SetFlags(int type, const Ray& parent);

    // Interior stack. A full stack raises the list's limit error.
    void AppendInterior(Interior* interior);
    void AppendInteriors(const RayInteriorVector& list);
    // Removes the lowest occurrence; false when the interior is not there.
    bool RemoveInterior(const Interior* interior);
    bool IsInterior(const Interior* interior) const;
    const RayInteriorVector& GetInteriors() const { return interiors; }
    void ClearInteriors()
    {
        interiors.clear();
        flags |= RAY_HOLLOW;
    }

    void SetSpectralBand(const SpectralBand& band);
    const SpectralBand& GetSpectralBand() const { return spectralBand; }

    const Vector3d& Origin() const { return origin; }
    const Vector3d& Direction() const { return direction; }
    Vector3d& Origin() { return origin; }
    Vector3d& Direction() { return direction; }
    // The point at parameter t, in units of the direction's length.
    Vector3d Evaluate(double t) const { return origin + direction * t; }

    std::uint16_t Flags() const { return flags; }
    bool IsPrimaryRay() const { return (flags & RAY_PRIMARY) != 0; }
    bool IsReflectionRay() const { return (flags & RAY_REFLECTION) != 0; }
    bool IsRefractionRay() const { return (flags & RAY_REFRACTION) != 0; }
    bool IsSubsurfaceRay() const { return (flags & RAY_SUBSURFACE) != 0; }
    bool IsShadowTestRay() const { return (flags & RAY_SHADOW_TEST) != 0; }
    bool IsPhotonRay() const { return (flags & RAY_PHOTON) != 0; }
    bool IsRadiosityRay() const { return (flags & RAY_RADIOSITY) != 0; }
    bool IsMonochromaticRay() const { return (flags & RAY_MONOCHROMATIC) != 0; }
    bool IsHollowRay() const { return (flags & RAY_HOLLOW) != 0; }
    bool IsPretraceRay() const { return (flags & RAY_PRETRACE) != 0; }
    // What an image shows: camera rays and rays refracted but never reflected.
    bool IsImageRay() const { return IsPrimaryRay() || (IsRefractionRay() && !IsReflectionRay()); }

    Vector3d origin;
    Vector3d direction;
    float blinkValue;

private:
    RayInteriorVector interiors;
    SpectralBand spectralBand;
    std::uint16_t flags;
};

// One hit. The common constructors leave normal, perturbedNormal, localPoint
// and the auxiliary fields they are not given unset; nothing reads them
// unless they were set.
struct Intersection
{
    Intersection() : depth(2e10), object(nullptr), csgParent(nullptr) {}
    Intersection(double d, const Vector3d& p, ObjectBase* o)
        : depth(d), point(p), uv(p.x(), p.y()), object(o), hasNormal(false), hasLocalPoint(false),
          csgParent(nullptr)
    {
    }
    Intersection(double d, const Vector3d& p, ObjectBase* o, int a)
        : depth(d), point(p), uv(p.x(), p.y()), object(o), hasNormal(false), hasLocalPoint(false), auxInt1(a),
          csgParent(nullptr)
    {
    }
    Intersection(double d, const Vector3d& p, ObjectBase* o, int a, double r)
        : depth(d), point(p), uv(p.x(), p.y()), object(o), hasNormal(false), hasLocalPoint(false), auxInt1(a),
          auxReal(r), csgParent(nullptr)
    {
    }
    Intersection(double d, const Vector3d& p, ObjectBase* o, int a, int b, double r)
        : depth(d), point(p), uv(p.x(), p.y()), object(o), hasNormal(false), hasLocalPoint(false), auxInt1(a),
          auxInt2(b), auxReal(r), csgParent(nullptr)
    {
    }
    Intersection(double d, const Vector3d& p, ObjectBase* o, const void* a)
        : depth(d), point(p), uv(p.x(), p.y()), object(o), hasNormal(false), hasLocalPoint(false),
          auxPointer(a), csgParent(nullptr)
    {
    }
    Intersection(double d, const Vector3d& p, const Vector3d& n, ObjectBase* o)
        : depth(d), point(p), normal(n), uv(p.x(), p.y()), object(o), hasNormal(true), hasLocalPoint(false),
          csgParent(nullptr)
    {
    }
    Intersection(double d, const Vector3d& p, const Vector2d& surfaceUV, ObjectBase* o)
        : depth(d), point(p), uv(surfaceUV), object(o), hasNormal(false), hasLocalPoint(false),
          csgParent(nullptr)
    {
    }

    double depth;
    Vector3d point;
    Vector3d normal;
    Vector3d perturbedNormal;
    Vector2d uv;
    // The leaf shape that produced the hit, never a CSG object.
    ObjectBase* object;
    Vector3d localPoint;
    bool hasNormal = false;
    bool hasLocalPoint = false;
    int auxInt1 = 0;
    int auxInt2 = 0;
    double auxReal = 0.0;
    const void* auxPointer = nullptr;
    // The CSG object that accepted the hit.
    ObjectBase* csgParent;
};

// The stack behind an IntersectionStack handle: grows without limit and
// keeps its storage when emptied.
class IStack
{
public:
    IStack() { entries.reserve(16); }
    void push(const Intersection& i) { entries.push_back(i); }
    // Constructs the hit in place.
    template <class... Args> void emplace(Args&&... args)
    {
        entries.emplace_back(std::forward<Args>(args)...);
    }
    Intersection& top() { return entries.back(); }
    const Intersection& top() const { return entries.back(); }
    void pop() { entries.pop_back(); }
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    void clear() noexcept { entries.clear(); }
    Intersection& operator[](std::size_t i) { return entries[i]; }
    const Intersection& operator[](std::size_t i) const { return entries[i]; }

private:
    std::vector<Intersection> entries;
};

typedef RefPool<IStack> IStackPool;

// A stack borrowed from a thread's pool for the handle's lifetime; handed
// back empty. Shapes only push; consumers pop or read the hits in place.
class IntersectionStack
{
public:
    explicit IntersectionStack(IStackPool& pool) : ref(pool) {}
    // Borrows from the thread's pool (defined with the thread data).
    inline explicit IntersectionStack(SceneThreadData* thread);

    void push(const Intersection& i) { ref->push(i); }
    template <class... Args> void emplace(Args&&... args) { ref->emplace(std::forward<Args>(args)...); }
    Intersection& top() { return ref->top(); }
    const Intersection& top() const { return ref->top(); }
    void pop() { ref->pop(); }
    bool empty() const { return ref->empty(); }
    std::size_t size() const { return ref->size(); }
    IStack& stack() { return *ref; }
    const IStack* get() const { return ref.get(); }

private:
    Ref<IStack> ref;
};

} // namespace qel

#endif
