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
inline void Priority_Queue_Insert(PriorityQueue& queue, double depth, const BBox_Tree_Struct* node)
{
    if (queue.count + 1 >= queue.capacity)
        queue.Grow();
    std::uint32_t slot = ++queue.count;
    Queue_Entry* heap = queue.heap;
    while (slot > 1 && depth < heap[slot / 2].depth)
    {
        heap[slot] = heap[slot / 2];
        slot /= 2;
    }
    heap[slot].depth = depth;
    heap[slot].node = node;
}

// Removes the entry of least depth and returns it; the queue must not be
// empty.
inline void Priority_Queue_Delete(PriorityQueue& queue, double* depth, const BBox_Tree_Struct** node)
{
    Queue_Entry* heap = queue.heap;
    *depth = heap[1].depth;
    *node = heap[1].node;

    const Queue_Entry last = heap[queue.count];
    const std::uint32_t size = --queue.count;
    std::uint32_t slot = 1;
    for (;;)
    {
        std::uint32_t child = 2 * slot;
        if (child > size)
            break;
        // Of equal children the right one is taken. Chosen without a
        // branch, whose outcome no predictor could guess: the slot after
        // the last still holds the entry that was last, so it may be read.
        child += static_cast<std::uint32_t>(child + 1 <= size) &
                 static_cast<std::uint32_t>(heap[child].depth >= heap[child + 1].depth);
        if (!(last.depth > heap[child].depth))
            break;
        heap[slot] = heap[child];
        slot = child;
    }
    heap[slot] = last;
}

} // namespace qel

#endif
