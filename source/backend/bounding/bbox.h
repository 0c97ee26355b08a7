// The bounding-box tree and the BSP tree of a scene. Hold for now only their
// shape and their release; building and traversal join them with the
// bounding code.
#ifndef QEL_BACKEND_BOUNDING_BBOX_H
#define QEL_BACKEND_BOUNDING_BBOX_H

namespace qel
{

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

class BSPTree
{
public:
    virtual ~BSPTree() = default;
};

} // namespace qel

#endif
