// The best-first queue of the bounding-box tree walks: a binary min-heap of
// (entry depth, node) entries, one per walking thread. A walk empties it
// first, so nothing survives from one ray to the next, and it grows by
// doubling, so a warm queue never allocates.
#ifndef QEL_BACKEND_BOUNDING_PRIORITYQUEUE_H
#define QEL_BACKEND_BOUNDING_PRIORITYQUEUE_H

#include <cstdint>

#include "backend/bounding/bbox.h"

namespace qel
{

struct Queue_Entry
{
    double depth;
    const BBox_Tree_Struct* node;
};

class PriorityQueue
{
public:
    static constexpr std::uint32_t kInitialCapacity = 256;

    // Room for 256 entries from the tracked allocator.
    PriorityQueue();
    ~PriorityQueue();

    PriorityQueue(const PriorityQueue&) = delete;
    PriorityQueue& operator=(const PriorityQueue&) = delete;

    bool IsEmpty() const { return count == 0; }
    void Clear() { count = 0; }
    // Doubles the room, keeping the entries.
    void Grow();

    // Entries in heap[1] .. heap[count]; slot 0 is never used, so at most
    // capacity - 1 entries fit before the array grows.
    std::uint32_t count;
    std::uint32_t capacity;
    Queue_Entry* heap;
};

// Adds an entry; of equal depths the one added first need not come out first.
void Priority_Queue_Insert(PriorityQueue& queue, double depth, const BBox_Tree_Struct* node);
// Removes the entry of least depth and returns it; the queue must not be
// empty.
void Priority_Queue_Delete(PriorityQueue& queue, double* depth, const BBox_Tree_Struct** node);

} // namespace qel

#endif
