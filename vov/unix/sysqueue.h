// The queue of one message context: carries serialised message buffers from
// any thread to the thread that owns the context.
#ifndef QEL_VOV_UNIX_SYSQUEUE_H
#define QEL_VOV_UNIX_SYSQUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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
    // closed, -3 when no node can be allocated.
    int Send(void* p, int l);
    // Takes the oldest buffer (now the caller's) and its length, or null.
    // With wait, waits at most 50 ms for one.
    void* Receive(int* l, bool wait);
    // Refuses further buffers, frees those still queued and wakes every waiter.
    void Close();

    // Receivers now waiting for a buffer.
    int Waiting() const { return m_Waiting.load(std::memory_order_acquire); }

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

    std::uint32_t m_Sanity;
    std::int32_t m_Count;
    std::int32_t m_QueueNumber;
    DataNode* m_First;
    DataNode* m_Last;
    bool m_Closed;
    std::atomic<int> m_Waiting;
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
};

} // namespace vov

#endif
