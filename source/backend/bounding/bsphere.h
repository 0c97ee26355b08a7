// The bounding-sphere tree of a blob's field elements: built bottom-up from
// one leaf sphere per element by the same grouping passes as the
// bounding-box tree, with sphere centres in place of boxes and squared radii
// in place of surface areas. The blob walks the tree itself.
#ifndef QEL_BACKEND_BOUNDING_BSPHERE_H
#define QEL_BACKEND_BOUNDING_BSPHERE_H

namespace qel
{

// One node. A leaf (entry_count 0) links to the element it stands for, which
// the tree does not own; an inner node links to its owned array of
// entry_count child pointers. Nodes and arrays come from the tracked
// allocator.
struct BSphere_Tree_Struct
{
    short entry_count;
    double centre[3];
    double radius2;
    void* link;

    BSphere_Tree_Struct** Children() const { return static_cast<BSphere_Tree_Struct**>(link); }
};

// The tracked allocator's tag of the tree's nodes and arrays.
constexpr const char* kBSphereTag = "blob bounding hierarchy";

// Merges the sphere (centre2, radius2Second) into (centre, radius2): the
// larger one when it holds the other, else the smallest sphere holding
// both.
void Merge_Spheres(double centre[3], double* radius2, const double centre2[3], double radius2Second);

// Builds the tree over numOfElements leaves. elements is the caller's
// tracked array of the leaves with room for 2 x numOfElements pointers;
// every node made is appended to it, and it is grown (and the caller's
// pointer updated) when full. The caller frees the array; the tree owns the
// nodes. With no elements nothing happens and *root is left as it was.
void Build_Bounding_Sphere_Hierarchy(BSphere_Tree_Struct** root, int numOfElements,
                                     BSphere_Tree_Struct**& elements);

// Frees a node with every node below it; null is ignored.
void Destroy_Bounding_Sphere_Hierarchy(BSphere_Tree_Struct* node);

} // namespace qel

#endif
