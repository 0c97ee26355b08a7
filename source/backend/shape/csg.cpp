#include "backend/shape/csg.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/lighting/lightsource.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/shape/quadric.h"

namespace qel
{

namespace
{

// Light sources without a looks_like object have no inside and no surface:
// the inside and containment tests pass over them.
inline bool IsChildlessLight(const ObjectBase* object)
{
    return (object->Type & OBJ_LIGHT_SOURCE) != 0 && object->IsCompound() &&
           static_cast<const CompoundObject*>(object)->children.empty();
}

inline bool BoundsMissed(const Ray& ray, const ObjectBase* child, SceneThreadData* thread)
{
    return !child->boundedBy.empty() && !Ray_In_Bound(ray, child->boundedBy, thread);
}

// Copies made inside a CSG copy on this thread. Only the outermost copy
// remaps the local lights, once for everything below it.
thread_local int csgCopyDepth = 0;

struct CopyDepth
{
    CopyDepth() { ++csgCopyDepth; }
    ~CopyDepth() { --csgCopyDepth; }
    CopyDepth(const CopyDepth&) = delete;
    CopyDepth& operator=(const CopyDepth&) = delete;
    bool Outermost() const { return csgCopyDepth == 1; }
};

// Gives every object of a copied tree the local lights of its original,
// each light replaced by its copy. Lights from outside the tree (groups the
// original is a member of) are not the copy's and are left out; a copy that
// is put into a light group gets that group's lights from it.
void RemapLocalLights(const ObjectBase* original, ObjectBase* copy)
{
    std::vector<std::pair<const ObjectBase*, ObjectBase*>> pairs;
    pairs.emplace_back(original, copy);
    std::unordered_map<const LightSource*, LightSource*> lights;
    bool anyLocalLights = false;
    for (std::size_t i = 0; i < pairs.size(); ++i)
    {
        const ObjectBase* from = pairs[i].first;
        ObjectBase* to = pairs[i].second;
        anyLocalLights = anyLocalLights || !from->localLights.empty();
        if ((from->Type & OBJ_LIGHT_SOURCE) != 0)
        {
            const LightSource* fromLight = dynamic_cast<const LightSource*>(from);
            LightSource* toLight = dynamic_cast<LightSource*>(to);
            if (fromLight != nullptr && toLight != nullptr)
                lights.emplace(fromLight, toLight);
        }
        const CompoundObject* fromCompound = dynamic_cast<const CompoundObject*>(from);
        CompoundObject* toCompound = dynamic_cast<CompoundObject*>(to);
        if (fromCompound == nullptr || toCompound == nullptr)
            continue;
        const std::size_t n = std::min(fromCompound->children.size(), toCompound->children.size());
        for (std::size_t k = 0; k < n; ++k)
            if (fromCompound->children[k] != nullptr && toCompound->children[k] != nullptr)
                pairs.emplace_back(fromCompound->children[k], toCompound->children[k]);
    }
    if (!anyLocalLights)
        return;

    for (const auto& [from, to] : pairs)
    {
        to->localLights.clear();
        for (LightSource* light : from->localLights)
        {
            const auto found = lights.find(light);
            if (found != lights.end())
                to->localLights.push_back(found->second);
        }
    }
}

// The box of a child as lower and upper corners.
void BoundsOf(const Bounding_Box_Struct& box, double lower[3], double upper[3])
{
    for (int axis = 0; axis < 3; ++axis)
    {
        lower[axis] = box.corner[axis];
        upper[axis] = static_cast<double>(box.corner[axis]) + static_cast<double>(box.lengths[axis]);
    }
}

void Overlap(double lower[3], double upper[3], const double childLower[3], const double childUpper[3])
{
    for (int axis = 0; axis < 3; ++axis)
    {
        lower[axis] = std::max(lower[axis], childLower[axis]);
        upper[axis] = std::min(upper[axis], childUpper[axis]);
    }
}

// Pushes a hit accepted by a CSG object on the caller's stack.
inline void Accept(Intersection hit, ObjectBase* parent, IntersectionStack& stack)
{
    hit.csgParent = parent;
    stack.push(hit);
}

// Runs the children that the ray may meet (skips(child) false, bounds
// passed) into a stack of this thread's and hands on to the caller's stack,
// as hits accepted by parent, those for which keeps(hit, child) holds. Tells
// whether any was handed on. Forced inline, so that the hit loop of each CSG
// kind stays one function (the size of its frame would keep it a call).
template <typename Skips, typename Keeps>
[[gnu::always_inline]] inline bool
FilterChildHits(const Ray& ray, ObjectBase* parent, const std::vector<ObjectBase*>& children,
                IntersectionStack& stack, SceneThreadData* thread, const Skips& skips, const Keeps& keeps)
{
    IntersectionStack local(thread);
    QEL_INTERNAL_ASSERT(local.empty(), "Local_Stack->empty()");
    bool found = false;
    for (ObjectBase* child : children)
    {
        if (skips(child) || BoundsMissed(ray, child, thread))
            continue;
        child->All_Intersections(ray, local, thread);
        while (!local.empty())
        {
            const Intersection hit = local.top();
            local.pop();
            if (!keeps(hit, child))
                continue;
            Accept(hit, parent, stack);
            found = true;
        }
    }
    QEL_INTERNAL_ASSERT(local.empty(), "Local_Stack->empty()");
    return found;
}

} // namespace

// ---------------------------------------------------------------------------
// CSG

void CSG::Normal(double[3], Intersection*, SceneThreadData*) const {}

void CSG::Translate(const double vector[3], const Transform_Struct* transform)
{
    for (ObjectBase* child : children)
        Translate_Object(child, vector, transform);
    Recompute_BBox(&bbox, transform);
}

void CSG::Rotate(const double angles[3], const Transform_Struct* transform)
{
    for (ObjectBase* child : children)
        Rotate_Object(child, angles, transform);
    Recompute_BBox(&bbox, transform);
}

void CSG::Scale(const double factors[3], const Transform_Struct* transform)
{
    for (ObjectBase* child : children)
        Scale_Object(child, factors, transform);
    Recompute_BBox(&bbox, transform);
}

void CSG::Transform(const Transform_Struct* transform)
{
    for (ObjectBase* child : children)
        Transform_Object(child, transform);
    Recompute_BBox(&bbox, transform);
}

void CSG::Invert()
{
    for (ObjectBase*& child : children)
    {
        if ((child->Type & IS_CSG_OBJECT) != 0)
        {
            ObjectBase* inverted = Invert_CSG_Object(child);
            child = inverted;
        }
        else
            Invert_Object(child);
    }
    Flags ^= FLAG_INVERTED;
}

void CSG::Compute_BBox()
{
    double lower[3], upper[3];

    if (dynamic_cast<const CSGIntersection*>(this) != nullptr)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            lower[axis] = -2e10;
            upper[axis] = 2e10;
        }

        // Inverted children constrain nothing, and neither do height
        // fields or discs (whose inside is the half-space behind them, not
        // their thin box). Quadrics come last, confined to what the others
        // leave.
        for (ObjectBase* child : children)
        {
            if ((child->Flags & FLAG_INVERTED) != 0 || dynamic_cast<const Quadric*>(child) != nullptr ||
                dynamic_cast<const Disc*>(child) != nullptr)
                continue;
            double childLower[3], childUpper[3];
            if (const Plane* plane = dynamic_cast<const Plane*>(child))
                Quadric::Compute_Plane_Min_Max(plane, childLower, childUpper);
            else
                BoundsOf(child->bbox, childLower, childUpper);
            Overlap(lower, upper, childLower, childUpper);
        }
        for (ObjectBase* child : children)
        {
            if ((child->Flags & FLAG_INVERTED) != 0)
                continue;
            Quadric* quadric = dynamic_cast<Quadric*>(child);
            if (quadric == nullptr)
                continue;
            // The quadric works in the limits it is given: pass copies.
            double limitLower[3] = {lower[0], lower[1], lower[2]};
            double limitUpper[3] = {upper[0], upper[1], upper[2]};
            quadric->Compute_BBox(limitLower, limitUpper);
            double childLower[3], childUpper[3];
            BoundsOf(quadric->bbox, childLower, childUpper);
            Overlap(lower, upper, childLower, childUpper);
        }
    }
    else
    {
        if (children.empty())
            return;
        for (int axis = 0; axis < 3; ++axis)
        {
            lower[axis] = 2e10;
            upper[axis] = -2e10;
        }
        for (const ObjectBase* child : children)
        {
            double childLower[3], childUpper[3];
            BoundsOf(child->bbox, childLower, childUpper);
            for (int axis = 0; axis < 3; ++axis)
            {
                lower[axis] = std::min(lower[axis], childLower[axis]);
                upper[axis] = std::max(upper[axis], childUpper[axis]);
            }
        }
    }

    // The box only ever shrinks.
    for (int axis = 0; axis < 3; ++axis)
        if (upper[axis] < lower[axis])
            return;
    const double volume = (upper[0] - lower[0]) * (upper[1] - lower[1]) * (upper[2] - lower[2]);
    const double oldVolume = static_cast<double>(bbox.lengths[0]) * static_cast<double>(bbox.lengths[1]) *
                             static_cast<double>(bbox.lengths[2]);
    if (volume >= oldVolume)
        return;

    Make_BBox(bbox, lower[0], lower[1], lower[2], upper[0] - lower[0], upper[1] - lower[1],
              upper[2] - lower[2]);
    if (bbox.lengths[0] > 1e6f || bbox.lengths[1] > 1e6f || bbox.lengths[2] > 1e6f)
        Make_Unbounded_BBox(bbox);
}

void CSG::Determine_Textures(Intersection* hit, bool hitFromInside, WeightedTextureVector& textures,
                             SceneThreadData* thread)
{
    if (children.empty())
        return;

    // Only CSG children answer for their own children; every other child,
    // light sources with a looks_like object too, is a leaf here.
    const auto addChild = [&](ObjectBase* child)
    {
        if ((child->Type & IS_CSG_OBJECT) != 0)
            child->Determine_Textures(hit, hitFromInside, textures, thread);
        else if (child->texture != nullptr)
            textures.push_back(WeightedTexture(1.0f, child->texture));
    };

    if ((Type & OBJ_DIFFERENCE) != 0)
    {
        ObjectBase* first = children.front();
        if (first->Inside(hit->point.data(), thread))
            addChild(first);
        return;
    }

    const std::size_t start = textures.size();
    for (ObjectBase* child : children)
        if (child->Inside(hit->point.data(), thread))
            addChild(child);
    const std::size_t added = textures.size() - start;
    if (added == 0)
        return;
    const float weight = 1.0f / static_cast<float>(added);
    for (std::size_t i = start; i < textures.size(); ++i)
        textures[i].weight = weight;
}

void CSG::CopyChildrenInto(CSG* copy) const
{
    CopyDepth depth;
    copy->children.clear();
    try
    {
        copy->children.reserve(children.size());
        for (ObjectBase* child : children)
            copy->children.push_back(Copy_Object(child));
        copy->localLights.clear();
        if (depth.Outermost())
            RemapLocalLights(this, copy);
    }
    catch (...)
    {
        // The copy shares everything else with this object: the destructor
        // frees none of it.
        Destroy_Object(copy->children);
        delete copy;
        throw;
    }
}

// ---------------------------------------------------------------------------
// Union

bool CSGUnion::SkipsChild(const Ray& ray, const ObjectBase* child)
{
    const unsigned int flags = child->Flags;
    if (ray.IsPhotonRay())
        return (flags & FLAG_NO_SHADOW) != 0;
    return ((flags & FLAG_NO_IMAGE) != 0 && ray.IsRefractionRay() && !ray.IsReflectionRay() &&
            !ray.IsPrimaryRay()) ||
           ((flags & FLAG_NO_REFLECTION) != 0 && ray.IsReflectionRay()) ||
           ((flags & FLAG_NO_RADIOSITY) != 0 && ray.IsRadiosityRay());
}

ObjectBase* CSGUnion::Copy()
{
    CSGUnion* copy = new CSGUnion(*this);
    CopyChildrenInto(copy);
    return copy;
}

bool CSGUnion::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[CSG_Union_Tests];
    bool found = false;

    if (clippedBy.empty())
    {
        // The children's hits go straight to the caller.
        for (ObjectBase* child : children)
        {
            if (SkipsChild(ray, child) || BoundsMissed(ray, child, thread))
                continue;
            if (child->All_Intersections(ray, stack, thread))
                found = true;
        }
    }
    else
    {
        const auto skips = [&ray](const ObjectBase* child) { return SkipsChild(ray, child); };
        const auto keeps = [this, thread](const Intersection& hit, const ObjectBase*)
        { return Point_In_Clip(hit.point.data(), clippedBy, thread); };
        found = FilterChildHits(ray, this, children, stack, thread, skips, keeps);
    }

    if (found)
        ++stats[CSG_Union_Tests_Succeeded];
    return found;
}

bool CSGUnion::Inside(const double point[3], SceneThreadData* thread) const
{
    for (ObjectBase* child : children)
        if (!IsChildlessLight(child) && Inside_Object(point, child, thread))
            return true;
    return false;
}

CSG* CSGUnion::Morph()
{
    CSGIntersection* twin = new CSGIntersection(false, *this, true);
    delete this;
    return twin;
}

// ---------------------------------------------------------------------------
// Merge

bool CSGMerge::SkipsChild(const Ray& ray, const ObjectBase* child)
{
    const unsigned int flags = child->Flags;
    bool candidate;
    if (ray.IsPhotonRay())
        candidate = (flags & FLAG_NO_SHADOW) != 0;
    else
        candidate = ((flags & FLAG_NO_IMAGE) != 0 && ray.IsImageRay()) ||
                    ((flags & FLAG_NO_REFLECTION) != 0 && ray.IsReflectionRay()) ||
                    ((flags & FLAG_NO_RADIOSITY) != 0 && ray.IsRadiosityRay());
    // Shadow tests still meet every child that casts a shadow.
    return candidate && !(ray.IsShadowTestRay() && (flags & FLAG_NO_SHADOW) == 0);
}

ObjectBase* CSGMerge::Copy()
{
    CSGMerge* copy = new CSGMerge(*this);
    CopyChildrenInto(copy);
    return copy;
}

bool CSGMerge::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[CSG_Merge_Tests];

    const auto skips = [&ray](const ObjectBase* child) { return SkipsChild(ray, child); };
    const auto keeps = [this, &ray, thread](const Intersection& hit, const ObjectBase* child)
    {
        if (!clippedBy.empty() && !Point_In_Clip(hit.point.data(), clippedBy, thread))
            return false;
        // A crossing inside another child is internal to the volume.
        for (ObjectBase* other : children)
        {
            if (other == child || IsChildlessLight(other) || SkipsChild(ray, other))
                continue;
            if (Inside_Object(hit.point.data(), other, thread))
                return false;
        }
        return true;
    };
    const bool found = FilterChildHits(ray, this, children, stack, thread, skips, keeps);

    if (found)
        ++stats[CSG_Merge_Tests_Succeeded];
    return found;
}

// ---------------------------------------------------------------------------
// Intersection

ObjectBase* CSGIntersection::Copy()
{
    CSGIntersection* copy = new CSGIntersection(*this);
    CopyChildrenInto(copy);
    return copy;
}

bool CSGIntersection::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[CSG_Intersection_Tests];

    const auto skips = [](const ObjectBase*) { return false; };
    const auto keeps = [this, thread](const Intersection& hit, const ObjectBase* child)
    {
        for (ObjectBase* other : children)
        {
            if (other == child || IsChildlessLight(other))
                continue;
            if (!Inside_Object(hit.point.data(), other, thread))
                return false;
        }
        return clippedBy.empty() || Point_In_Clip(hit.point.data(), clippedBy, thread);
    };
    const bool found = FilterChildHits(ray, this, children, stack, thread, skips, keeps);

    if (found)
        ++stats[CSG_Intersection_Tests_Succeeded];
    return found;
}

bool CSGIntersection::Inside(const double point[3], SceneThreadData* thread) const
{
    for (ObjectBase* child : children)
        if (!IsChildlessLight(child) && !Inside_Object(point, child, thread))
            return false;
    return true;
}

CSG* CSGIntersection::Morph()
{
    CSGMerge* twin = new CSGMerge(*this, true);
    delete this;
    return twin;
}

} // namespace qel
