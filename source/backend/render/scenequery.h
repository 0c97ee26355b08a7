// What a ray or a point meets in the scene: the nearest hit of a ray and the
// objects that contain a point, answered through the BSP tree, the
// bounding-box tree or the object list, whichever the scene was bounded with.
//
// A tracer builds one query from the scene it traces and keeps it: the
// method is picked once, and the traversal scratch (the box tree's queue,
// the BSP tree's mailbox) belongs to the query, so that no ray allocates
// and no two threads share it. The scene and the thread data must outlive
// the query.
#ifndef QEL_BACKEND_RENDER_SCENEQUERY_H
#define QEL_BACKEND_RENDER_SCENEQUERY_H

#include <cstddef>
#include <vector>

#include "backend/bounding/priorityqueue.h"
#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/shape/objectbase.h"
#include "backend/support/bsptree.h"
#include "backend/support/simplevector.h"

namespace qel
{

class SceneData;
class SceneThreadData;
struct BBox_Tree_Struct;

// The objects found to contain a point, before their interiors are listed.
typedef FixedSimpleVector<const ObjectBase*, 512> ContainingObjectVector;

// Accepts the objects that have an interior.
class HasInteriorPointObjectCondition : public PointObjectCondition
{
public:
    bool operator()(const Vector3d& point, const ObjectBase* object) const override;
};

// Appends the object to the list and accepts it; a full list raises its
// internal-limit error.
class ContainingObjectsPointObjectCondition : public PointObjectCondition
{
public:
    explicit ContainingObjectsPointObjectCondition(ContainingObjectVector& list) : containingObjects(list) {}
    bool operator()(const Vector3d& point, const ObjectBase* object) const override;

private:
    ContainingObjectVector& containingObjects;
};

class SceneQuery
{
public:
    // How the scene is searched: the BSP tree when the scene asks for it and
    // has one, the bounding-box tree likewise, and otherwise every object
    // of the list one by one. A method number the scene cannot have gives
    // no ray a hit.
    enum class Method
    {
        ObjectList,
        BoxTree,
        BSPTree,
        Unknown
    };

    SceneQuery(const SceneData& scene, SceneThreadData* thread);

    SceneQuery(const SceneQuery&) = delete;
    SceneQuery& operator=(const SceneQuery&) = delete;

    Method GetMethod() const { return method; }

    // Nearest hit of the ray with the scene, nearer than best's depth: true
    // when best was replaced. The pre-condition chooses the objects (tested
    // at depth 0), the post-condition the hits.
    bool NearestHit(Intersection& best, const Ray& ray, const RayObjectCondition& precondition,
                    const RayObjectCondition& postcondition);
    // The same taking every object and every hit.
    bool NearestHit(Intersection& best, const Ray& ray);

    // Nearest hit of the ray with one object, nearer than maxDepth and not
    // nearer than the minimum hit depth (any depth for subsurface rays);
    // honours the object's box, bounding objects and blink range. A null
    // object has no hit.
    bool NearestHit(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth) const;
    bool NearestHit(ObjectBase* object, Intersection& isect, const Ray& ray,
                    const RayObjectCondition& postcondition, double maxDepth) const;

    // Appends to list the objects with an interior that contain the point,
    // in the order the method finds them: the list's order, the box tree's
    // walk order, or the BSP tree's finite objects followed by the infinite
    // ones it leaves out.
    void ContainingObjects(const Vector3d& point, ContainingObjectVector& list);

    // The box-tree walk of ContainingObjects below one node: nothing when
    // the point lies outside the node's box, an inner node's children in
    // order, and a leaf's object when it has an interior and contains the
    // point.
    void ContainingObjectsInTree(const Vector3d& point, const BBox_Tree_Struct* node,
                                 ContainingObjectVector& list) const;

private:
    const SceneData& scene;
    SceneThreadData* thread;
    Method method;
    // Where the objects the BSP tree leaves out begin in the object list.
    std::size_t firstUnbounded;

    PriorityQueue priorityQueue;
    BSPTree::Mailbox mailbox;
};

} // namespace qel

#endif
