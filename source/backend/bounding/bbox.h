// Bounding boxes of objects and the bounding-box tree of a scene. The tree
// holds for now only its shape and its release; building and traversal join
// it with the bounding code.
#ifndef QEL_BACKEND_BOUNDING_BBOX_H
#define QEL_BACKEND_BOUNDING_BBOX_H

namespace qel
{

struct Transform_Struct;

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

// Replaces the box by the box of its eight transformed corners, cut to
// -1e10..1e10 on each axis; a null transform leaves it unchanged.
void Recompute_BBox(Bounding_Box_Struct* box, const Transform_Struct* transform);

struct BBox_Tree_Struct
{
    short Infinite = 0;
    short Entries = 0;
    // Owned array of Entries children; null for a leaf.
    BBox_Tree_Struct** Node = nullptr;
};

// Frees a tree recursively: children, child array, node (null allowed).
inline void Destroy_BBox_Tree(BBox_Tree_Struct* node)
{
    if (node == nullptr)
        return;
    if (node->Node != nullptr)
    {
        for (short i = 0; i < node->Entries; ++i)
            Destroy_BBox_Tree(node->Node[i]);
        delete[] node->Node;
    }
    delete node;
}

} // namespace qel

#endif
