#include "backend/bounding/priorityqueue.h"

#include <new>

#include "qelmem.h"

namespace qel
{

PriorityQueue::PriorityQueue() : count(0), capacity(kInitialCapacity), heap(nullptr)
{
    heap = static_cast<Queue_Entry*>(QEL_MALLOC(kInitialCapacity * sizeof(Queue_Entry), "priority queue"));
}

PriorityQueue::~PriorityQueue()
{
    QEL_FREE(heap);
}

void PriorityQueue::Grow()
{
    // The slots are counted in 32 bits.
    if (capacity > UINT32_MAX / 2)
        throw std::bad_alloc();
    const std::uint32_t grown = capacity * 2;
    heap = static_cast<Queue_Entry*>(
        QEL_REALLOC(heap, std::size_t(grown) * sizeof(Queue_Entry), "priority queue"));
    capacity = grown;
}

void Priority_Queue_Insert(PriorityQueue& queue, double depth, const BBox_Tree_Struct* node)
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

void Priority_Queue_Delete(PriorityQueue& queue, double* depth, const BBox_Tree_Struct** node)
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
        // Of equal children the right one is taken.
        if (child + 1 <= size && heap[child].depth >= heap[child + 1].depth)
            ++child;
        if (!(last.depth > heap[child].depth))
            break;
        heap[slot] = heap[child];
        slot = child;
    }
    heap[slot] = last;
}

} // namespace qel
