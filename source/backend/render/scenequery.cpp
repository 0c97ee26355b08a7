// The scene query: the method picked from the scene, the per-object search,
// the object-list search, the BSP tree's ray and point callbacks and the
// box-tree point walk.
#include "backend/render/scenequery.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <limits>

#include "backend/bounding/bbox.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace qel
{

namespace
{

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The box test's limit in single precision; depths beyond the float range
// (and NaN) leave the box test unlimited.
float BoxTestDepth(double depth)
{
    return depth < double(FLT_MAX) ? static_cast<float>(depth) : std::numeric_limits<float>::infinity();
}

struct AnyObject
{
    bool operator()(const Ray&, const ObjectBase*, double) const { return true; }
};

struct ByCondition
{
    const RayObjectCondition& condition;
    bool operator()(const Ray& ray, const ObjectBase* object, double depth) const
    {
        return condition(ray, object, depth);
    }
};

// The per-object search: the nearest hit of the ray with the object nearer
// than maxDepth that post accepts, not nearer than the minimum depth unless
// the ray is a subsurface ray.
template <class Post>
bool ObjectNearestHit(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth,
                      SceneThreadData* thread, const Post& post)
{
    // An object blinks in the per-object search as it does in the trees'
    // searches, so that every bounding method sees the same scene.
    if (object == nullptr || Blinks_Out(object, ray))
        return false;

    ObjectBase::BBoxDirection direction;
    float origin[3], inverse[3];
    BBoxTestInputs(ray, direction, origin, inverse);
    if (!object->Intersect_BBox(direction, origin, inverse, BoxTestDepth(maxDepth)))
        return false;
    if (!object->boundedBy.empty() && !Ray_In_Bound(ray, object->boundedBy, thread))
        return false;

    return Nearest_Shape_Hit(isect, object, ray, maxDepth, thread,
                             [&](double depth) { return post(ray, object, depth); });
}

// Searches objects [begin, end) of the list one by one, keeping in best the
// nearest hit nearer than its depth.
template <class Pre, class Post>
bool SearchObjects(const std::vector<ObjectBase*>& objects, std::size_t begin, Intersection& best,
                   const Ray& ray, SceneThreadData* thread, const Pre& pre, const Post& post)
{
    bool found = false;
    for (std::size_t i = begin; i < objects.size(); ++i)
    {
        ObjectBase* object = objects[i];
        if (object == nullptr || !pre(ray, object, 0.0))
            continue;
        Intersection local;
        if (ObjectNearestHit(object, local, ray, kInfinity, thread, post) && local.depth < best.depth)
        {
            best = local;
            found = true;
        }
    }
    return found;
}

// Appends the object when it has an interior and contains the point. The
// box check lets through objects whose inside reaches beyond their box.
void AddContainingObject(ContainingObjectVector& list, ObjectBase* object, const Vector3d& point,
                         SceneThreadData* thread)
{
    if (object != nullptr && object->interior != nullptr && Point_May_Be_Inside(object, point) &&
        Inside_Object(point.data(), object, thread))
        list.push_back(object);
}

SceneQuery::Method PickMethod(const SceneData& scene)
{
    if (scene.boundingMethod == BOUNDING_BSP_TREE && scene.tree != nullptr)
        return SceneQuery::Method::BSPTree;
    if (scene.boundingMethod == BOUNDING_SLABS && scene.boundingSlabs != nullptr)
        return SceneQuery::Method::BoxTree;
    if (scene.boundingMethod < BOUNDING_NONE || scene.boundingMethod > BOUNDING_BSP_TREE)
        return SceneQuery::Method::Unknown;
    return SceneQuery::Method::ObjectList;
}

} // namespace

// The BSP callback without conditions: the nearest hit of the ray with each
// object the tree hands over.
class BSPIntersectFunctor : public BSPTree::Intersect
{
public:
    BSPIntersectFunctor(Intersection& best, const Ray& ray, const std::vector<ObjectBase*>& objects,
                        SceneThreadData* thread)
        : found(false), objects(&objects), bestisect(&best), ray(ray), thread(thread)
    {
        BBoxTestInputs(ray, direction, origin, invdir);
    }

    bool operator()(std::uint32_t index, double& maxDistance) override
    {
        if (index >= objects->size())
            return found;
        Intersection isect;
        if (Find_Intersection(&isect, (*objects)[index], ray, direction, origin, invdir, thread))
            Offer(isect, maxDistance);
        return found;
    }

    bool operator()() const override { return found; }

protected:
    // Keeps a hit within the tree's distance that is nearer than the best so
    // far, and lowers the distance to it.
    void Offer(const Intersection& isect, double& maxDistance)
    {
        if (isect.depth <= maxDistance && isect.depth < bestisect->depth)
        {
            *bestisect = isect;
            found = true;
            maxDistance = isect.depth;
        }
    }

    bool found;
    const std::vector<ObjectBase*>* objects;
    Intersection* bestisect;
    const Ray& ray;
    float origin[3];
    float invdir[3];
    ObjectBase::BBoxDirection direction;
    SceneThreadData* thread;
};

// The BSP callback with a pre-condition on the objects and a post-condition
// on the hits.
class BSPIntersectCondFunctor : public BSPIntersectFunctor
{
public:
    BSPIntersectCondFunctor(Intersection& best, const Ray& ray, const std::vector<ObjectBase*>& objects,
                            SceneThreadData* thread, const RayObjectCondition& precondition,
                            const RayObjectCondition& postcondition)
        : BSPIntersectFunctor(best, ray, objects, thread), precondition(&precondition),
          postcondition(&postcondition)
    {
    }

    bool operator()(std::uint32_t index, double& maxDistance) override
    {
        if (index >= objects->size())
            return found;
        ObjectBase* object = (*objects)[index];
        if (!(*precondition)(ray, object, 0.0))
            return found;
        Intersection isect;
        if (Find_Intersection(&isect, object, ray, direction, origin, invdir, *postcondition, thread))
            Offer(isect, maxDistance);
        return found;
    }
    using BSPIntersectFunctor::operator();

private:
    const RayObjectCondition* precondition;
    const RayObjectCondition* postcondition;
};

// Point query of the BSP tree: counts the objects that the pre-condition
// accepts, whose box holds the point, that contain it and that the
// post-condition accepts.
class BSPInsideCondFunctor : public BSPTree::Inside
{
public:
    BSPInsideCondFunctor(const std::vector<ObjectBase*>& objects, const Vector3d& point,
                         const PointObjectCondition& precondition, const PointObjectCondition& postcondition,
                         SceneThreadData* thread)
        : found(false), objects(objects), point(point), precondition(precondition),
          postcondition(postcondition), threadData(thread)
    {
    }

    bool operator()(std::uint32_t index) override
    {
        if (index >= objects.size())
            return found;
        ObjectBase* object = objects[index];
        if (precondition(point, object) && Point_In_BBox(object->bbox, point) &&
            Inside_Object(point.data(), object, threadData) && postcondition(point, object))
            found = true;
        return found;
    }

    bool operator()() const override { return found; }

private:
    bool found;
    const std::vector<ObjectBase*>& objects;
    const Vector3d& point;
    const PointObjectCondition& precondition;
    const PointObjectCondition& postcondition;
    SceneThreadData* threadData;
};

namespace
{

// The BSP tree's ray query with the callback, then the objects the tree
// leaves out one by one.
template <class Functor, class Pre, class Post>
bool SearchBSPTree(const BSPTree& tree, BSPTree::Mailbox& mailbox, Functor& intersect,
                   const std::vector<ObjectBase*>& objects, std::size_t firstUnbounded, Intersection& best,
                   const Ray& ray, SceneThreadData* thread, const Pre& pre, const Post& post)
{
    mailbox.clear();
    tree(ray.origin, ray.direction, intersect, mailbox, best.depth);
    const bool unbounded = SearchObjects(objects, firstUnbounded, best, ray, thread, pre, post);
    return intersect() || unbounded;
}

} // namespace

bool HasInteriorPointObjectCondition::operator()(const Vector3d&, const ObjectBase* object) const
{
    return object->interior != nullptr;
}

bool ContainingObjectsPointObjectCondition::operator()(const Vector3d&, const ObjectBase* object) const
{
    containingObjects.push_back(object);
    return true;
}

SceneQuery::SceneQuery(const SceneData& sd, SceneThreadData* td)
    : scene(sd), thread(td), method(PickMethod(sd)),
      firstUnbounded(std::min(std::size_t(std::max(sd.numberOfFiniteObjects, 0)), sd.objects.size()))
{
    if (method == Method::BSPTree)
        mailbox = BSPTree::Mailbox(std::uint32_t(std::max(scene.numberOfFiniteObjects, 0)));
}

bool SceneQuery::NearestHit(Intersection& best, const Ray& ray, const RayObjectCondition& precondition,
                            const RayObjectCondition& postcondition)
{
    const ByCondition pre{precondition};
    const ByCondition post{postcondition};
    switch (method)
    {
    case Method::BoxTree:
        return Intersect_BBox_Tree(priorityQueue, scene.boundingSlabs, ray, &best, precondition,
                                   postcondition, thread);
    case Method::BSPTree:
    {
        BSPIntersectCondFunctor intersect(best, ray, scene.objects, thread, precondition, postcondition);
        return SearchBSPTree(*scene.tree, mailbox, intersect, scene.objects, firstUnbounded, best, ray,
                             thread, pre, post);
    }
    case Method::Unknown:
        return false;
    case Method::ObjectList:
        break;
    }
    return SearchObjects(scene.objects, 0, best, ray, thread, pre, post);
}

bool SceneQuery::NearestHit(Intersection& best, const Ray& ray)
{
    const AnyObject any;
    switch (method)
    {
    case Method::BoxTree:
        return Intersect_BBox_Tree(priorityQueue, scene.boundingSlabs, ray, &best, thread);
    case Method::BSPTree:
    {
        BSPIntersectFunctor intersect(best, ray, scene.objects, thread);
        return SearchBSPTree(*scene.tree, mailbox, intersect, scene.objects, firstUnbounded, best, ray,
                             thread, any, any);
    }
    case Method::Unknown:
        return false;
    case Method::ObjectList:
        break;
    }
    return SearchObjects(scene.objects, 0, best, ray, thread, any, any);
}

bool SceneQuery::NearestHit(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth) const
{
    return ObjectNearestHit(object, isect, ray, maxDepth, thread, AnyObject());
}

bool SceneQuery::NearestHit(ObjectBase* object, Intersection& isect, const Ray& ray,
                            const RayObjectCondition& postcondition, double maxDepth) const
{
    return ObjectNearestHit(object, isect, ray, maxDepth, thread, ByCondition{postcondition});
}

void SceneQuery::ContainingObjects(const Vector3d& point, ContainingObjectVector& list)
{
    const std::vector<ObjectBase*>& objects = scene.objects;
    switch (method)
    {
    case Method::BSPTree:
    {
        // The tree holds the finite objects; the others follow them in the
        // list and are tested one by one.
        const HasInteriorPointObjectCondition precondition;
        const ContainingObjectsPointObjectCondition postcondition(list);
        BSPInsideCondFunctor inside(objects, point, precondition, postcondition, thread);
        mailbox.clear();
        (*scene.tree)(point, inside, mailbox, false);
        for (std::size_t i = firstUnbounded; i < objects.size(); ++i)
            AddContainingObject(list, objects[i], point, thread);
        return;
    }
    case Method::BoxTree:
        ContainingObjectsInTree(point, scene.boundingSlabs, list);
        return;
    case Method::ObjectList:
    case Method::Unknown:
        break;
    }
    for (ObjectBase* object : objects)
        AddContainingObject(list, object, point, thread);
}

void SceneQuery::ContainingObjectsInTree(const Vector3d& point, const BBox_Tree_Struct* node,
                                         ContainingObjectVector& list) const
{
    if (!Point_In_BBox(node->box, point))
        return;

    if (node->entry_count != 0)
    {
        BBox_Tree_Struct* const* children = node->Children();
        for (short i = 0; i < node->entry_count; ++i)
            ContainingObjectsInTree(point, children[i], list);
        return;
    }

    ObjectBase* object = node->Object();
    if (object != nullptr && object->interior != nullptr && Inside_Object(point.data(), object, thread))
        list.push_back(object);
}

} // namespace qel
