// The BSP tree of a scene: a partition of space by axis-aligned planes over
// the scene's bounded objects. Holds for now only its release; building and
// traversal join it with the bounding code.
#ifndef QEL_BACKEND_SUPPORT_BSPTREE_H
#define QEL_BACKEND_SUPPORT_BSPTREE_H

namespace qel
{

class BSPTree
{
public:
    virtual ~BSPTree() = default;
};

} // namespace qel

#endif
