// Platform hooks of the message system: the queue of each context, thread
// identity, address conversion and the general-purpose allocator.
#ifndef QEL_BASE_QELMSSYS_H
#define QEL_BASE_QELMSSYS_H

#include <cstddef>
#include <cstdint>

#include "base/qelms.h"

typedef std::uintptr_t QELMSThreadID;

namespace vov
{

// Called by the session worker before it opens its context; returns true.
bool QELMS_Init();
void QELMS_Shutdown();

// The calling thread's identity.
QELMSThreadID QELMS_GetCurrentThread();

// Queues are named by opaque handles that double as addresses. A handle is
// never reused, so a handle of a closed queue names no queue: sending to it
// fails (-1) and never touches freed memory.
void* vov_QELMS_Sys_QueueOpen();
void vov_QELMS_Sys_QueueClose(void* q);
// Appends a buffer (the queue takes it over on success): -1 when no live
// queue has this handle or the queue is closed, -3 when no node can be
// allocated, else 0. A queue may be bounded: a sender other than the
// queue's consumer then first waits until the buffer fits (it always fits
// an empty queue) or the queue is closed.
int vov_QELMS_Sys_QueueSend(void* q, void* p, int l);
// Takes the oldest buffer (now the caller's) and its length, or null. With
// wait, waits at most 50 ms for one; a wake-up of the queue (posted during
// the wait or before it) ends the wait early, and null is then returned
// when nothing is queued. With a handle that names no live queue and yield,
// pauses 1 ms.
void* vov_QELMS_Sys_QueueReceive(void* q, int* l, bool wait, bool yield);
QELMSAddress vov_QELMS_Sys_QueueToAddress(void* q);
void* vov_QELMS_Sys_AddressToQueue(QELMSAddress a);

void* vov_QELMS_Sys_Malloc(std::size_t s, const char* f, int l);
void* vov_QELMS_Sys_Calloc(std::size_t m, std::size_t s, const char* f, int l);
void* vov_QELMS_Sys_Realloc(void* p, std::size_t s, const char* f, int l);
void vov_QELMS_Sys_Free(void* p, const char* f, int l);

} // namespace vov

// Portable fallback forms, compiled but not installed. None of them locks.
void* QELMS_Sys_QueueOpen_Default();
void QELMS_Sys_QueueClose_Default(void* q);
int QELMS_Sys_QueueSend_Default(void* q, void* p, int l);
void* QELMS_Sys_QueueReceive_Default(void* q, int* l, bool wait, bool yield);
QELMSAddress QELMS_Sys_QueueToAddress_Default(void* q);
void* QELMS_Sys_AddressToQueue_Default(QELMSAddress a);
QELMSThreadID QELMS_Sys_GetCurrentThread_Default();

#endif
