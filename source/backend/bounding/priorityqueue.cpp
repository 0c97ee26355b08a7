/*
 * Allocates, doubles and releases the heap array; the inline insert and delete in the header do
 * the sifting and call Grow when the array is full.
 */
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

// Reallocation may move the array, so a heap pointer read before this call must be read again
// afterwards, as the insert does.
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

} // namespace qel
