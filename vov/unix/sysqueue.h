// The queue of one message context: carries serialised message buffers from
// any thread to the thread that owns the context. A queue may be bounded: a
// sender other than its consumer then waits while the consumer is behind.
#ifndef QEL_VOV_UNIX_SYSQUEUE_H
#define QEL_VOV_UNIX_SYSQUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/qelmssys.h"

namespace vov
{

class SysQNode
{
public:
    SysQNode();
    ~SysQNode();

    SysQNode(const SysQNode&) = delete;
    SysQNode& operator=(const SysQNode&) = delete;

    // Appends a buffer, which the queue then owns: 0, -1 once the queue is
    // closed, -3 when no node can be allocated. On a bounded queue a sender
    // other than the consumer first waits until the buffer fits (a buffer
    // always fits an empty queue) or the queue is closed.
    int Send(void* p, int l);
    // Takes the oldest buffer (now the caller's) and its length, or null.
    // With wait, waits for one at most 50 ms; a wake-up ends the wait early.
    void* Receive(int* l, bool wait);
    // Refuses further buffers, frees those still queued and wakes every waiter.
    void Close();
    // Ends the consumer's current wait, or its next one should it not be
    // waiting: the consumer then looks at what else it waits for.
    void Wake();
    // Bounds what senders other than the consumer may queue: at most
    // maxBuffers buffers and maxBytes bytes (0: no bound of that kind).
    // Lifting a bound wakes the senders that wait for it.
    void SetBound(int maxBuffers, std::size_t maxBytes);

    // The thread that receives: the one that opened the queue.
    std::thread::id Consumer() const { return m_Consumer; }
    // Receivers now waiting for a buffer, and senders waiting for room.
    int Waiting() const { return m_Waiting.load(std::memory_order_acquire); }
    int SendersWaiting() const { return m_SendersWaiting.load(std::memory_order_acquire); }

    // The live queue with this handle, or none. The shared owner keeps the
    // queue alive while a send or receive uses it, even if it is closed.
    static std::shared_ptr<SysQNode> Find(void* handle);

    static std::atomic<std::int32_t> QueueID;

private:
    struct DataNode
    {
        int length;
        void* data;
        DataNode* next;
    };

    void FreeNodes();
    // Under m_Mutex: a buffer of length l must wait for room.
    bool Full(int l) const;

    std::uint32_t m_Sanity;
    std::int32_t m_Count;
    std::int32_t m_QueueNumber;
    DataNode* m_First;
    DataNode* m_Last;
    bool m_Closed;
    bool m_WakePending;
    std::size_t m_Bytes;
    int m_MaxBuffers;
    std::size_t m_MaxBytes;
    const std::thread::id m_Consumer;
    std::atomic<int> m_Waiting;
    std::atomic<int> m_SendersWaiting;
    std::mutex m_Mutex;
    // Receivers wait on the first for a buffer, senders on the second for
    // room.
    std::condition_variable m_Condition;
    std::condition_variable m_RoomCondition;
};

// Ends the wait of the queue's consumer early (see SysQNode::Wake); nothing
// for a handle that names no live queue.
void vov_QELMS_Sys_QueueWake(void* q);
// Bounds the queue (see SysQNode::SetBound); nothing for a handle that names
// no live queue.
void vov_QELMS_Sys_QueueBound(void* q, int maxBuffers, std::size_t maxBytes);

} // namespace vov

#endif
