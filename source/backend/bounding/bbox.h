// Bounding boxes of objects and the bounding-box tree: the hierarchy of
// single-precision boxes over a scene's objects (bounding slabs) or a mesh's
// triangles, built bottom-up by a surface-area cost and walked best first by
// the depth at which a ray enters each box; and the double-precision slab
// test of an axis-aligned box that boxes and the BSP tree share. The tree is
// built in bboxbuild.cpp and walked in bboxtree.cpp.
#ifndef QEL_BACKEND_BOUNDING_BBOX_H
#define QEL_BACKEND_BOUNDING_BBOX_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace qel
{

struct Transform_Struct;
struct Intersection;
class ObjectBase;
class PointObjectCondition;
class PriorityQueue;
class Ray;
class RayObjectCondition;
class SceneThreadData;
class Vector3d;

// The box of the unbounded object, and the limit every transformed box is
// cut to.
constexpr float kBoundHuge = 2e10f;
constexpr double kBoxLimit = 1e10;

// An axis-aligned world-space box in single precision: the minimum corner
// and the extent along each axis.
struct Bounding_Box_Struct
{
    float corner[3] = {-1e10f, -1e10f, -1e10f};
    float lengths[3] = {2e10f, 2e10f, 2e10f};

    bool IsUnbounded() const
    {
        return corner[0] <= -1e10f && corner[1] <= -1e10f && corner[2] <= -1e10f && lengths[0] >= 2e10f &&
               lengths[1] >= 2e10f && lengths[2] >= 2e10f;
    }
};

// The faces of an axis-aligned box, as the slab test names them.
enum BoxSide
{
    kBoxSideNone = 0, // no face limits the ray (or it starts inside)
    kBoxSideX1 = 1,   // x = corner1.x
    kBoxSideX2 = 2,   // x = corner2.x
    kBoxSideY1 = 3,
    kBoxSideY2 = 4,
    kBoxSideZ1 = 5,
    kBoxSideZ2 = 6
};

// Face crossings of the slab test closer than this count as the same (a near
// tie), and a box the ray leaves nearer than this is missed.
constexpr double kBoxSlabTolerance = 1e-6;

// The steps of Intersect_Box_Slabs, inline so that each caller's test
// compiles to straight code.
namespace box_slabs
{

// A direction component of at most this magnitude counts as zero.
constexpr double kZeroComponent = 1e-10;
// Parameters closer than this count as the same face crossing (a near tie).
constexpr double kDepthTolerance = kBoxSlabTolerance;
// The largest parameter a face may limit the ray at.
constexpr double kBigParameter = 2e10;

// Whether a z face beats the face that holds a side in a near tie: the
// steeper crossing wins, and a side without a face keeps none.
inline bool ZFaceWins(int side, const double direction[3])
{
    const double z = std::fabs(direction[2]);
    switch (side)
    {
    case kBoxSideX1:
    case kBoxSideX2:
        return z > std::fabs(direction[0]);
    case kBoxSideY1:
    case kBoxSideY2:
        return z > std::fabs(direction[1]);
    default:
        return false;
    }
}

// The parameters the ray spends inside the slabs met so far, with the faces
// it enters and leaves by.
struct SlabSpan
{
    double tmin;
    double tmax;
    int entrySide;
    int exitSide;
};

// The first slab the ray is not parallel to, of origin p and direction d on
// its axis: the ray leaves by the face exitFace at exitCorner and enters by
// entryFace at entryCorner. A face beyond the largest parameter limits
// nothing, and a ray that starts inside the slab enters by no face.
inline bool FirstSlab(double p, double d, double exitCorner, double entryCorner, int exitFace, int entryFace,
                      SlabSpan& span)
{
    double t = (exitCorner - p) / d;
    if (t < 0.0)
        return false;
    span.exitSide = t <= kBigParameter ? exitFace : kBoxSideNone;
    span.tmax = t < kBigParameter ? t : kBigParameter;

    t = (entryCorner - p) / d;
    if (t >= 0.0)
    {
        span.entrySide = entryFace;
        if (t > span.tmax)
            return false;
        span.tmin = t;
    }
    else
    {
        span.tmin = 0.0;
        span.entrySide = kBoxSideNone;
    }
    return true;
}

// The first axis, with the faces lowFace at low and highFace at high: the
// ray leaves by the face it heads for. A ray parallel to the axis runs
// between the faces (or on one), limited by none of them, or misses.
inline bool FirstAxis(double p, double d, double low, double high, int lowFace, int highFace, SlabSpan& span)
{
    if (d < -kZeroComponent)
        return FirstSlab(p, d, low, high, lowFace, highFace, span);
    if (d > kZeroComponent)
        return FirstSlab(p, d, high, low, highFace, lowFace, span);
    if (p < low || p > high)
        return false;
    span.tmin = 0.0;
    span.tmax = kBigParameter;
    span.entrySide = span.exitSide = kBoxSideNone;
    return true;
}

// A later slab the ray is not parallel to, as FirstSlab: it narrows the span.
// In a near tie with the face that holds a side, faceWins(side) tells whether
// this slab's face takes the side over.
template <typename FaceWins>
inline bool NextSlab(double p, double d, double exitCorner, double entryCorner, int exitFace, int entryFace,
                     const FaceWins& faceWins, SlabSpan& span)
{
    double t = (exitCorner - p) / d;
    if (t < span.tmin)
        return false;
    if (t <= span.tmax - kDepthTolerance)
    {
        span.exitSide = exitFace;
        span.tmax = t;
    }
    else if (t <= span.tmax + kDepthTolerance && faceWins(span.exitSide))
        span.exitSide = exitFace;

    t = (entryCorner - p) / d;
    if (t >= span.tmin + kDepthTolerance)
    {
        span.entrySide = entryFace;
        if (t > span.tmax)
            return false;
        span.tmin = t;
    }
    else if (t >= span.tmin - kDepthTolerance && faceWins(span.entrySide))
        span.entrySide = entryFace;
    return true;
}

// A later axis, as FirstAxis. A ray parallel to the axis keeps the span when
// it runs between the faces (or on one) and misses otherwise.
template <typename FaceWins>
inline bool NextAxis(double p, double d, double low, double high, int lowFace, int highFace,
                     const FaceWins& faceWins, SlabSpan& span)
{
    if (d < -kZeroComponent)
        return NextSlab(p, d, low, high, lowFace, highFace, faceWins, span);
    if (d > kZeroComponent)
        return NextSlab(p, d, high, low, highFace, lowFace, faceWins, span);
    return !(p < low || p > high);
}

} // namespace box_slabs

// Entry and exit parameters of the ray of origin p and direction d (not
// normalised) with the axis-aligned box of the two corners (corner1 <= corner2
// on every axis), with the faces of entry and exit (a BoxSide). A ray that
// starts inside enters by no face; a face beyond the largest parameter limits
// nothing. False when the ray misses the box or leaves it nearer than
// kBoxSlabTolerance.
inline bool Intersect_Box_Slabs(const double p[3], const double d[3], const double corner1[3],
                                const double corner2[3], double* depth1, double* depth2, int* side1,
                                int* side2)
{
    using namespace box_slabs;
    SlabSpan span;

    // x axis: the first limits.
    if (!FirstAxis(p[0], d[0], corner1[0], corner2[0], kBoxSideX1, kBoxSideX2, span))
        return false;

    // y axis: in a near tie with the x face the steeper crossing wins.
    const auto yFaceWins = [&d](int) { return std::fabs(d[0]) < std::fabs(d[1]); };
    if (!NextAxis(p[1], d[1], corner1[1], corner2[1], kBoxSideY1, kBoxSideY2, yFaceWins, span))
        return false;

    // z axis: in a near tie the z face wins when the ray crosses it more
    // steeply than the face that holds the side.
    const auto zFaceWins = [&d](int side) { return ZFaceWins(side, d); };
    if (!NextAxis(p[2], d[2], corner1[2], corner2[2], kBoxSideZ1, kBoxSideZ2, zFaceWins, span))
        return false;

    if (span.tmax < kBoxSlabTolerance)
        return false;

    *depth1 = span.tmin;
    *depth2 = span.tmax;
    *side1 = span.entrySide;
    *side2 = span.exitSide;
    return true;
}

// Sets a box from its minimum corner and lengths.
inline void Make_BBox(Bounding_Box_Struct& box, double cx, double cy, double cz, double lx, double ly,
                      double lz)
{
    box.corner[0] = static_cast<float>(cx);
    box.corner[1] = static_cast<float>(cy);
    box.corner[2] = static_cast<float>(cz);
    box.lengths[0] = static_cast<float>(lx);
    box.lengths[1] = static_cast<float>(ly);
    box.lengths[2] = static_cast<float>(lz);
}

inline void Make_Unbounded_BBox(Bounding_Box_Struct& box)
{
    Make_BBox(box, -1e10, -1e10, -1e10, 2e10, 2e10, 2e10);
}

// Stores the double-precision bounds low .. high, each cut to -limit ..
// limit (NaN opens its end to the limit), in the single-precision box,
// rounded outwards so that the stored box (its upper face corner + lengths in
// single precision, as the box test computes it) never cuts them.
void Store_BBox_Outward(Bounding_Box_Struct& box, const double low[3], const double high[3], double limit);

// The share of a box's size by which the box tests widen it: enough to
// cover the rounding of the single-precision box and of the tests' float
// arithmetic, so that a box never rejects a ray that the exact shape test
// lets meet the object (a ray grazing an edge of the box, say).
constexpr double kBoxWidening = 1.0 / 524288.0;
// The share of a float origin's magnitude (times the inverse direction) by
// which the box tests widen a ray's span of depths: the origin's rounding
// and the relative error of the float differences and products it enters.
constexpr double kBoxOriginShare = 1.0 / 1048576.0;

// The box widened on each axis by kBoxWidening times the sum of the
// magnitudes of its two face coordinates, on both sides, stored outwards.
// An axis of negative or undefined length is left as it is.
Bounding_Box_Struct Widened_BBox(const Bounding_Box_Struct& box);

// Replaces the box by the box of its eight transformed corners, cut to
// -1e10..1e10 on each axis; a null transform leaves it unchanged.
void Recompute_BBox(Bounding_Box_Struct* box, const Transform_Struct* transform);

// How a node is stored (BBox_Tree_Struct::block).
enum : std::uint32_t
{
    // A node of its own, with its own child array.
    kBBoxSeparateNode = 0,
    // The root of a tree laid out in one block, which it owns.
    kBBoxBlockRoot = 1,
    // Any other node of such a tree: freed with the block.
    kBBoxBlockMember = 2
};

// The boxes of four children of an inner node laid out for a slab test of
// the four at once: on each axis the four lower faces, then the four upper
// faces (corner + lengths in single precision, as the slab test rounds
// them). Lanes past the last child hold zeros, and the walk ignores them.
// With them each child's walk entry (see kBBoxLeafTag), so that the walk
// goes from group to group without reading the tree's nodes.
struct alignas(64) BBoxChildGroup
{
    float low[3][4];
    float high[3][4];
    std::uintptr_t child[4];
};

// A walk entry of a child group: for a leaf its payload with the lowest bit
// set; for an inner node with child groups and at most kBBoxMaxEntryChildren
// children the address of its first group with kBBoxGroupTag set and the
// number of children less one from bit kBBoxCountShift on (groups are
// aligned far enough to leave those bits free); for any other node the node.
constexpr std::uintptr_t kBBoxLeafTag = 1;
constexpr std::uintptr_t kBBoxGroupTag = 2;
constexpr int kBBoxCountShift = 2;
constexpr int kBBoxMaxEntryChildren = 16;
constexpr std::uintptr_t kBBoxEntryBits = 63;
static_assert(alignof(BBoxChildGroup) > kBBoxEntryBits, "the entry's bits must lie below the alignment");
static_assert(((kBBoxMaxEntryChildren - 1) << kBBoxCountShift | kBBoxGroupTag | kBBoxLeafTag) <=
              static_cast<int>(kBBoxEntryBits));

// One node of a bounding-box tree. A leaf (entry_count 0) links to its
// payload, a scene object or a mesh triangle, which the tree never owns; an
// inner node links to its owned array of entry_count children. Nodes and
// child arrays come from the tracked allocator. A finished tree is laid out
// in one block: its nodes in breadth-first order, each inner node's child
// array followed by its children, so that a walk reads neighbouring memory.
struct BBox_Tree_Struct
{
    // Non-zero for a leaf of an unbounded object, for the group node of the
    // unbounded leaves and for a root that holds that group: every ray
    // enters such a node without a box test.
    short infinite = 0;
    short entry_count = 0;
    Bounding_Box_Struct box;
    // kBBoxSeparateNode, kBBoxBlockRoot or kBBoxBlockMember; it fills the
    // room before link, so a node is no larger for it.
    std::uint32_t block = kBBoxSeparateNode;
    void* link = nullptr;
    // The children's boxes in groups of four (Pack_BBox_Tree), for a finite
    // inner node whose children are all finite; null where the walk tests
    // each child's own box.
    const BBoxChildGroup* groups = nullptr;

    BBox_Tree_Struct* const* Children() const { return static_cast<BBox_Tree_Struct* const*>(link); }
    ObjectBase* Object() const { return static_cast<ObjectBase*>(link); }
};

// The most children a node of a tree holds. A group that the cost rule would
// keep larger is halved instead, so that entry_count never overflows; a
// root keeps one slot free for the group of unbounded leaves.
constexpr std::uint64_t kMaxBBoxEntries = 32766;

// A leaf from the tracked allocator over the payload, with a copy of box.
BBox_Tree_Struct* Create_BBox_Leaf(const Bounding_Box_Struct& box, void* payload, bool infinite);

// Builds a tree over leaves made with Create_BBox_Leaf: finite holds the
// numOfFiniteObjects bounded leaves in a tracked array with room for twice as
// many pointers (the builder appends the group nodes it makes and may grow
// the array, so the caller's pointer may change); infinite holds the
// unbounded leaves. maxFiniteCount receives the finite array's room. With no
// leaf at all nothing happens and *root stays as it was. Afterwards the tree
// owns every leaf; if the build fails, every leaf and group node is freed
// before the exception passes on. Either way the caller frees only the two
// arrays. The finished tree is copied into one block (see BBox_Tree_Struct)
// and the nodes it was built from are freed, so the pointers left in the two
// arrays no longer name tree nodes. Large trees are built on up to `threads`
// threads; the tree is the same whatever their number.
void Build_BBox_Tree(BBox_Tree_Struct** root, std::uint64_t numOfFiniteObjects, BBox_Tree_Struct**& finite,
                     std::uint64_t numOfInfiniteObjects, BBox_Tree_Struct** infinite,
                     std::uint64_t& maxFiniteCount, unsigned threads = 1);

// Builds the tree over a scene's objects: a light source stands in by its
// first child (one without children is left out, one with a child counted in
// numberOfLightSources); a bounded object's leaf holds its box widened
// (Widened_BBox); unbounded objects and objects whose inside reaches
// beyond their box form the group that every ray enters, and the leaves of
// the latter get the unbounded box, so that a point walk by boxes always
// reaches them. The two counts are those of the two kinds of leaves. With
// nothing to hold *root stays as it was. Built on up to `threads` threads,
// as Build_BBox_Tree.
void Build_Bounding_Slabs(BBox_Tree_Struct** root, const std::vector<ObjectBase*>& objects,
                          std::uint32_t& numberOfFiniteObjects, std::uint32_t& numberOfInfiniteObjects,
                          std::uint32_t& numberOfLightSources, unsigned threads = 1);

// Frees a tree or subtree, without recursion; null is ignored. A tree laid
// out in one block is freed through its root; a node inside such a block
// goes with the block, so destroying it alone does nothing.
void Destroy_BBox_Tree(BBox_Tree_Struct* node);

// The child groups of one tree, made by Pack_BBox_Tree; they must be kept
// while the tree is walked.
struct PackedBBoxTree
{
    std::vector<BBoxChildGroup> groups;
};

// The finishing pass of a built tree: gives every finite inner node whose
// children are all finite its child groups, held in packed (which is
// emptied first). The walk then tests four children at once; its decisions
// and counts are those of the children's own boxes. Null is ignored.
void Pack_BBox_Tree(BBox_Tree_Struct* root, PackedBBoxTree& packed);

// A ray prepared for the slab tests: float origin, float inverse direction
// on the axes where the direction is not zero (-0 counts as zero), and the
// signs.
struct Rayinfo
{
    explicit Rayinfo(const Ray& ray);
    // The same from the box pre-test inputs of the ray (BBoxTestInputs),
    // which hold the same float origin and inverses.
    Rayinfo(const Ray& ray, const float rayOrigin[3], const float inverseDirection[3]);

    float origin[3];
    float inv_direction[3];
    int nonzero[3];
    int positive[3];
    // How far the rounding of the float origin can shift a face's depth:
    // the slab test widens every span by it.
    double slack;
};

// Tests the node's box against the ray and queues the node at its entry
// depth when the ray can meet it; an infinite node is queued at -1e7 without
// a test. Counts the "Bounding Box" tests and successes.
void Check_And_Enqueue(PriorityQueue& queue, const BBox_Tree_Struct* node, const Bounding_Box_Struct* box,
                       const Rayinfo* rayinfo, SceneThreadData* thread);

// The nearest hit of the ray with the tree's objects that is nearer than the
// depth of *best on entry, written to *best. False for a null root. The
// queue must not be one that the objects' own tree walks use (a mesh walks
// the thread's Mesh_Queue).
bool Intersect_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray,
                         Intersection* best, SceneThreadData* thread);
// The same, trying only objects the pre-condition accepts (at depth 0) and
// only hits the post-condition accepts.
bool Intersect_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray,
                         Intersection* best, const RayObjectCondition& precondition,
                         const RayObjectCondition& postcondition, SceneThreadData* thread);

// The point query: visits, in tree order, the objects of the leaves whose
// boxes hold the point and counts every object that the pre-condition
// accepts, that contains the point (Inside_Object) and that the
// post-condition accepts. Returns whether any did; with stopAtFirst it
// returns at the first. False for a null root. The queue serves as the
// walk's stack, under the same rule as for Intersect_BBox_Tree.
bool Inside_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Vector3d& point,
                      const PointObjectCondition& precondition, const PointObjectCondition& postcondition,
                      SceneThreadData* thread, bool stopAtFirst);
// Whether any object of the tree contains the point.
bool Inside_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Vector3d& point,
                      SceneThreadData* thread);

// Whether the point lies in the box, faces included.
bool Point_In_BBox(const Bounding_Box_Struct& box, const Vector3d& point);

// Whether the object's inside (with its clipping) may hold points outside its
// box: inverted objects and discs, CSG objects built on such children, and
// objects clipped by such objects. A point query must then test the object
// whatever its box.
bool Inside_Beyond_BBox(const ObjectBase* object);

// The box pre-check of a point query of one object: false only when the
// object cannot contain the point.
bool Point_May_Be_Inside(const ObjectBase* object, const Vector3d& point);

} // namespace qel

#endif
