// The message system's platform hooks on POSIX: context queues, the registry
// that turns queue handles (the addresses messages carry) into live queues,
// thread identity and the general-purpose allocator.
#include "vov/unix/sysqueue.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "base/errors.h"
#include "base/platform.h"
#include "base/sessionhooks.h"

namespace vov
{

namespace
{

constexpr std::uint32_t kSanity = 0xEDFEEFBE;
constexpr auto kReceiveWait = std::chrono::milliseconds(50);

// The bytes a buffer of length l counts for.
std::size_t Bytes(int l)
{
    return l > 0 ? std::size_t(l) : 0;
}

// Live queues by handle. Handles count up from 1 and are never reused, so the
// handle of a closed queue finds nothing.
struct QueueRegistry
{
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<SysQNode>> queues;
    std::uintptr_t next = 1;
};

QueueRegistry& Registry()
{
    static QueueRegistry* registry = new QueueRegistry; // lives for the process
    return *registry;
}

} // namespace

std::atomic<std::int32_t> SysQNode::QueueID{0};

SysQNode::SysQNode()
    : m_Sanity(kSanity), m_Count(0), m_QueueNumber(QueueID.fetch_add(1, std::memory_order_relaxed)),
      m_First(nullptr), m_Last(nullptr), m_Closed(false), m_WakePending(false), m_Bytes(0), m_MaxBuffers(0),
      m_MaxBytes(0), m_Consumer(std::this_thread::get_id()), m_Waiting(0), m_SendersWaiting(0)
{
}

SysQNode::~SysQNode()
{
    QELMS_ASSERT(m_Sanity == kSanity, "m_Sanity == 0xEDFEEFBE");
    FreeNodes();
    m_Sanity = 0;
}

void SysQNode::FreeNodes()
{
    // Buffers still queued are never delivered; their memory is released.
    while (m_First != nullptr)
    {
        DataNode* node = m_First;
        m_First = node->next;
        std::free(node->data);
        delete node;
    }
    m_Last = nullptr;
    m_Count = 0;
    m_Bytes = 0;
}

bool SysQNode::Full(int l) const
{
    if (m_Count == 0)
        return false;
    if (m_MaxBuffers > 0 && m_Count >= m_MaxBuffers)
        return true;
    return m_MaxBytes > 0 && m_Bytes + Bytes(l) > m_MaxBytes;
}

int SysQNode::Send(void* p, int l)
{
    QELMS_ASSERT(m_Sanity == kSanity, "m_Sanity == 0xEDFEEFBE");

    DataNode* node = new (std::nothrow) DataNode{l, p, nullptr};
    if (node == nullptr)
        return -3;

    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The consumer never waits for room: only its own receiving makes
        // room, so it would wait for ever.
        if (!m_Closed && Full(l) && std::this_thread::get_id() != m_Consumer)
        {
            m_SendersWaiting.fetch_add(1, std::memory_order_acq_rel);
            m_RoomCondition.wait(lock, [this, l] { return m_Closed || !Full(l); });
            m_SendersWaiting.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (m_Closed)
        {
            delete node;
            return -1;
        }
        if (m_Last != nullptr)
            m_Last->next = node;
        else
            m_First = node;
        m_Last = node;
        ++m_Count;
        m_Bytes += Bytes(l);
    }
    m_Condition.notify_one();
    return 0;
}

void* SysQNode::Receive(int* l, bool wait)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    QELMS_ASSERT(m_Sanity == kSanity, "m_Sanity == 0xEDFEEFBE");

    if (wait)
    {
        // A wake-up posted before this wait ends it at once: the consumer
        // looked at its other events before it came here.
        if (m_Count == 0 && !m_Closed && !m_WakePending)
        {
            m_Waiting.fetch_add(1, std::memory_order_acq_rel);
            m_Condition.wait_for(lock, kReceiveWait,
                                 [this] { return m_Count != 0 || m_Closed || m_WakePending; });
            m_Waiting.fetch_sub(1, std::memory_order_acq_rel);
        }
        m_WakePending = false;
    }
    if (m_Count == 0)
        return nullptr;

    if (m_First == nullptr)
        throw vovInvalidDataError("NULL data node in SysQNode::Receive");

    DataNode* node = m_First;
    m_First = node->next;
    if (m_First == nullptr)
        m_Last = nullptr;
    --m_Count;
    m_Bytes -= Bytes(node->length);
    QELMS_ASSERT(m_Count != 0 || (m_First == nullptr && m_Last == nullptr),
                 "m_Count != 0 || (m_First == NULL && m_Last == NULL)");

    void* data = node->data;
    if (l != nullptr)
        *l = node->length;
    delete node;
    // Room for one more buffer wakes one sender, an empty queue every one
    // (buffers differ in size: any of them may fit now).
    if (m_SendersWaiting.load(std::memory_order_acquire) != 0)
    {
        if (m_Count == 0)
            m_RoomCondition.notify_all();
        else
            m_RoomCondition.notify_one();
    }
    return data;
}

void SysQNode::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closed = true;
        FreeNodes();
    }
    m_Condition.notify_all();
    m_RoomCondition.notify_all();
}

void SysQNode::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_WakePending = true;
    }
    m_Condition.notify_all();
}

void SysQNode::SetBound(int maxBuffers, std::size_t maxBytes)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_MaxBuffers = maxBuffers > 0 ? maxBuffers : 0;
        m_MaxBytes = maxBytes;
    }
    m_RoomCondition.notify_all();
}

std::shared_ptr<SysQNode> SysQNode::Find(void* handle)
{
    if (handle == nullptr)
        return nullptr;
    QueueRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.queues.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == registry.queues.end())
        return nullptr;
    return it->second;
}

bool QELMS_Init()
{
    return true;
}

void QELMS_Shutdown() {}

QELMSThreadID QELMS_GetCurrentThread()
{
    return vovPlatform::GetThreadId();
}

void* vov_QELMS_Sys_QueueOpen()
{
    std::shared_ptr<SysQNode> queue = std::make_shared<SysQNode>();
    QueueRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const std::uintptr_t handle = registry.next++;
    registry.queues.emplace(handle, std::move(queue));
    return reinterpret_cast<void*>(handle);
}

void vov_QELMS_Sys_QueueClose(void* q)
{
    if (q == nullptr)
        return;
    std::shared_ptr<SysQNode> queue;
    {
        QueueRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.queues.find(reinterpret_cast<std::uintptr_t>(q));
        if (it == registry.queues.end())
            return;
        queue = std::move(it->second);
        registry.queues.erase(it);
    }
    // A send that found the queue before it left the registry still holds it;
    // once closed, that send is refused and its buffer stays with the sender.
    queue->Close();
}

int vov_QELMS_Sys_QueueSend(void* q, void* p, int l)
{
    std::shared_ptr<SysQNode> queue = SysQNode::Find(q);
    if (queue == nullptr)
        return -1;
    return queue->Send(p, l);
}

void* vov_QELMS_Sys_QueueReceive(void* q, int* l, bool wait, bool yield)
{
    if (l != nullptr)
        *l = 0;
    std::shared_ptr<SysQNode> queue = SysQNode::Find(q);
    if (queue == nullptr)
    {
        if (yield)
            qel_base::Delay(1);
        return nullptr;
    }
    return queue->Receive(l, wait);
}

void vov_QELMS_Sys_QueueWake(void* q)
{
    if (std::shared_ptr<SysQNode> queue = SysQNode::Find(q))
        queue->Wake();
}

void vov_QELMS_Sys_QueueBound(void* q, int maxBuffers, std::size_t maxBytes)
{
    if (std::shared_ptr<SysQNode> queue = SysQNode::Find(q))
        queue->SetBound(maxBuffers, maxBytes);
}

QELMSAddress vov_QELMS_Sys_QueueToAddress(void* q)
{
    return static_cast<QELMSAddress>(q);
}

void* vov_QELMS_Sys_AddressToQueue(QELMSAddress a)
{
    return static_cast<void*>(a);
}

void* vov_QELMS_Sys_Malloc(std::size_t s, const char*, int)
{
    return std::malloc(s);
}

void* vov_QELMS_Sys_Calloc(std::size_t m, std::size_t s, const char*, int)
{
    return std::calloc(m, s);
}

void* vov_QELMS_Sys_Realloc(void* p, std::size_t s, const char*, int)
{
    return std::realloc(p, s);
}

void vov_QELMS_Sys_Free(void* p, const char*, int)
{
    std::free(p);
}

} // namespace vov
