// Portable fallback forms of the message system's platform hooks: a plain
// queue without locking or waiting. They are compiled but not installed.
#include <cstdint>
#include <cstdlib>

#include "base/qelmssys.h"

namespace
{

// Stored in magic by open and compared before close, send and receive use a queue, so a pointer to
// something else is turned away when its first four bytes differ.
constexpr std::int32_t kDefaultSanity = 0x12345678;

struct QELMS_Sys_QueueDataNode_Default
{
    QELMS_Sys_QueueDataNode_Default* next;
    // The pointer handed to send, kept as it is; the bytes behind it are not copied.
    void* data;
    int length;
};

struct QELMS_Sys_QueueNode_Default
{
    std::int32_t magic;
    std::int32_t count;
    QELMS_Sys_QueueDataNode_Default* first;
    // Lets send append without walking the chain. It is null exactly when first is null.
    QELMS_Sys_QueueDataNode_Default* last;
};

} // namespace

void* QELMS_Sys_QueueOpen_Default()
{
    auto* q = static_cast<QELMS_Sys_QueueNode_Default*>(std::malloc(sizeof(QELMS_Sys_QueueNode_Default)));
    if (q == nullptr)
        return nullptr;
    q->magic = kDefaultSanity;
    q->count = 0;
    q->first = nullptr;
    q->last = nullptr;
    return q;
}

void QELMS_Sys_QueueClose_Default(void* q)
{
    auto* queue = static_cast<QELMS_Sys_QueueNode_Default*>(q);
    if (queue == nullptr || queue->magic != kDefaultSanity)
        return;
    // Payloads still queued go to std::free, so what is sent must come from malloc unless it is
    // received before the close.
    while (queue->first != nullptr)
    {
        QELMS_Sys_QueueDataNode_Default* node = queue->first;
        queue->first = node->next;
        std::free(node->data);
        std::free(node);
    }
    queue->magic = 0;
    std::free(queue);
}

// On 0 the queue has taken over p. A negative result means nothing was stored and the caller still
// owns p.
int QELMS_Sys_QueueSend_Default(void* q, void* p, int l)
{
    auto* queue = static_cast<QELMS_Sys_QueueNode_Default*>(q);
    if (queue == nullptr)
        return -1;
    if (queue->magic != kDefaultSanity)
        return -2;
    auto* node =
        static_cast<QELMS_Sys_QueueDataNode_Default*>(std::malloc(sizeof(QELMS_Sys_QueueDataNode_Default)));
    if (node == nullptr)
        return -3;
    node->next = nullptr;
    node->data = p;
    node->length = l;
    if (queue->last != nullptr)
        queue->last->next = node;
    else
        queue->first = node;
    queue->last = node;
    queue->count++;
    return 0;
}

void* QELMS_Sys_QueueReceive_Default(void* q, int* l, bool, bool)
{
    // Cleared first so that a null result comes with length 0. The two flags are ignored: an empty
    // queue returns null at once.
    if (l != nullptr)
        *l = 0;
    auto* queue = static_cast<QELMS_Sys_QueueNode_Default*>(q);
    if (queue == nullptr || queue->magic != kDefaultSanity || queue->count <= 0 || queue->first == nullptr)
        return nullptr;
    QELMS_Sys_QueueDataNode_Default* node = queue->first;
    queue->first = node->next;
    // Without this reset, last would point at the freed node and the next send would write through
    // it.
    if (queue->first == nullptr)
        queue->last = nullptr;
    queue->count--;
    void* data = node->data;
    if (l != nullptr)
        *l = node->length;
    std::free(node);
    return data;
}

QELMSAddress QELMS_Sys_QueueToAddress_Default(void* q)
{
    // The address is the queue pointer itself, so converting back gives the same pointer.
    return static_cast<QELMSAddress>(q);
}

void* QELMS_Sys_AddressToQueue_Default(QELMSAddress a)
{
    return static_cast<void*>(a);
}

QELMSThreadID QELMS_Sys_GetCurrentThread_Default()
{
    return 0;
}
