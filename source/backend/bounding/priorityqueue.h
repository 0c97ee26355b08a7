// The best-first queue of the bounding-box tree traversal. Holds for now its
// storage only; insertion and removal join it with the bounding traversal.
#ifndef QEL_BACKEND_BOUNDING_PRIORITYQUEUE_H
#define QEL_BACKEND_BOUNDING_PRIORITYQUEUE_H

#include <vector>

#include "backend/bounding/bbox.h"

namespace qel
{

// A binary min-heap of (depth, node) entries, room for 256 at the start,
// grown by doubling.
class PriorityQueue
{
public:
    struct Qelem
    {
        double depth;
        const BBox_Tree_Struct* node;
    };

    PriorityQueue() { entries.reserve(256); }
    ~PriorityQueue() = default;

    PriorityQueue(const PriorityQueue&) = delete;
    PriorityQueue& operator=(const PriorityQueue&) = delete;

    bool IsEmpty() const { return entries.empty(); }
    std::size_t Capacity() const { return entries.capacity(); }

private:
    std::vector<Qelem> entries;
};

} // namespace qel

#endif
