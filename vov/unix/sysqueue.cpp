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
      m_First(nullptr), m_Last(nullptr), m_Closed(false), m_Waiting(0)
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
}

int SysQNode::Send(void* p, int l)
{
    QELMS_ASSERT(m_Sanity == kSanity, "m_Sanity == 0xEDFEEFBE");

    DataNode* node = new (std::nothrow) DataNode{l, p, nullptr};
    if (node == nullptr)
        return -3;

    {
        std::lock_guard<std::mutex> lock(m_Mutex);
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
    }
    m_Condition.notify_one();
    return 0;
}

void* SysQNode::Receive(int* l, bool wait)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    QELMS_ASSERT(m_Sanity == kSanity, "m_Sanity == 0xEDFEEFBE");

    if (m_Count == 0)
    {
        if (!wait || m_Closed)
            return nullptr;
        m_Waiting.fetch_add(1, std::memory_order_acq_rel);
        m_Condition.wait_for(lock, kReceiveWait, [this] { return m_Count != 0 || m_Closed; });
        m_Waiting.fetch_sub(1, std::memory_order_acq_rel);
        if (m_Count == 0)
            return nullptr;
    }

    if (m_First == nullptr)
        throw vovInvalidDataError("NULL data node in SysQNode::Receive");

    DataNode* node = m_First;
    m_First = node->next;
    if (m_First == nullptr)
        m_Last = nullptr;
    --m_Count;
    QELMS_ASSERT(m_Count != 0 || (m_First == nullptr && m_Last == nullptr),
                 "m_Count != 0 || (m_First == NULL && m_Last == NULL)");

    void* data = node->data;
    if (l != nullptr)
        *l = node->length;
    delete node;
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

void QELMS_Shutdown()
{
}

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
