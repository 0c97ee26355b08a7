// Message contexts: one per thread, each with its own queue. Sending
// serialises a message (and the reply object of a request) into one private
// buffer; the receiving thread rebuilds the values and dispatches them to the
// handlers installed on its context, and a request waits for its reply while
// it keeps serving its own queue.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"
#include "base/qelms.h"
#include "base/qelmssys.h"

namespace
{

constexpr char kMagic[8] = {'Q', 'E', 'L', 'T', 'R', 'C', 'M', 'S'};
constexpr QELMSInt kVersion = 849;
// Magic, version, total, mode, object count and the message item's length.
constexpr int kHeaderSize = 28;
constexpr QELMSInt kDefaultTimeout = 10; // seconds

// A request waiting for its reply. Nested requests (made by handlers that run
// while an outer request waits) form a chain from the innermost outwards, so
// that a reply for any of them is kept until its own wait collects it.
struct WaitFrame
{
    QELMSLong sequence; // the "RSEQ" awaited
    QELMSData reply;    // the parked reply once it has arrived
    bool arrived;
    WaitFrame* outer;
};

} // namespace

struct QELMSReceiveHandlerNode
{
    QELMSReceiveHandlerNode* last;
    QELMSReceiveHandlerNode* next;
    QELMSType handledclass;
    QELMSType handledid;
    void* handlerprivatedata;
    QELMSReceiveHandlerPtr handler;
};

struct QELMSContextData
{
    // Read by threads that send through this context without a reply.
    std::atomic<unsigned char> valid;
    QELMSReceiveHandlerNode* receiveHandlerNode;
    void* queue;
    QELMSThreadID owner;
    // The innermost waiting request, or none when the context is idle.
    WaitFrame* waits;
    // Source of "MSEQ" and "RSEQ"; advanced by other threads in sends without reply.
    std::atomic<QELMSLong> counter;
};

namespace
{

void PutInt(unsigned char* p, QELMSInt value)
{
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

QELMSInt GetInt(const unsigned char* p)
{
    const std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                            (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    return static_cast<QELMSInt>(v);
}

QELMSData EmptyValue()
{
    return QELMSData{kQELMSType_Null, 0, nullptr};
}

struct BufferHolder
{
    void* buffer;
    explicit BufferHolder(void* b) : buffer(b) {}
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder() { vov::vov_QELMS_Sys_Free(buffer, __FILE__, __LINE__); }
};

// Links a waiting request into its context and unlinks it on every exit,
// exceptions included, freeing a reply that was parked but not collected.
struct WaitScope
{
    QELMSContextData* context;
    WaitFrame frame;
    WaitScope(QELMSContextData* c, QELMSLong sequence)
        : context(c), frame{sequence, EmptyValue(), false, c->waits}
    {
        context->waits = &frame;
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    ~WaitScope()
    {
        context->waits = frame.outer;
        QELMSValueOwner::Free(frame.reply);
    }
};

bool IsOpen(const QELMSContextData* context)
{
    return context->valid.load(std::memory_order_acquire) != 0;
}

QELMSReceiveHandlerNode* QELMS_AddReceiveHandlerNode(QELMSContextData* context)
{
    auto* node = new (std::nothrow) QELMSReceiveHandlerNode;
    if (node == nullptr)
        vov::vovAssert("QELMS_AddReceiveHandlerNode failed, out of memory", __FILE__, __LINE__);
    node->last = nullptr;
    node->next = context->receiveHandlerNode;
    node->handledclass = kQELMSType_Null;
    node->handledid = kQELMSType_Null;
    node->handlerprivatedata = nullptr;
    node->handler = nullptr;
    if (node->next != nullptr)
        node->next->last = node;
    context->receiveHandlerNode = node;
    return node;
}

QELMSReceiveHandlerNode* QELMS_FindReceiveHandlerNode(QELMSContextData* context, QELMSType hclass,
                                                      QELMSType hid)
{
    for (QELMSReceiveHandlerNode* node = context->receiveHandlerNode; node != nullptr; node = node->next)
        if (node->handledclass == hclass && node->handledid == hid)
            return node;
    return nullptr;
}

void QELMS_RemoveReceiveHandlerNode(QELMSContextData* context, QELMSReceiveHandlerNode* node)
{
    if (node->last != nullptr)
        node->last->next = node->next;
    else
        context->receiveHandlerNode = node->next;
    if (node->next != nullptr)
        node->next->last = node->last;
    delete node;
}

bool ModeAllowed(QELMSContext context, const QELMSObject* result, int mode)
{
    switch (mode)
    {
    case kQELMSSendMode_NoReply:
        return result == nullptr;
    case kQELMSSendMode_WaitReply:
        return context != nullptr && result != nullptr;
    case kQELMSSendMode_NoReplyObject:
        return context != nullptr && result == nullptr;
    default:
        return false;
    }
}

// Serialises the message (and, for a request, the reply object) into one
// buffer and hands it to the destination's queue.
int HandOver(QELMSObject* msg, QELMSObject* result, int mode, QELMSAddress destination)
{
    const int messageLength = QELMSStream_Size(msg);
    const int replyLength = (result != nullptr) ? QELMSStream_Size(result) : 0;
    if (messageLength <= 0 || replyLength < 0)
        return qel_base::InvalidDataSize;
    const std::int64_t total =
        std::int64_t(kHeaderSize) + messageLength + ((result != nullptr) ? std::int64_t(4) + replyLength : 0);
    if (total > std::numeric_limits<int>::max())
        return qel_base::InvalidDataSize;

    auto* buffer =
        static_cast<unsigned char*>(vov::vov_QELMS_Sys_Malloc(std::size_t(total), __FILE__, __LINE__));
    if (buffer == nullptr)
        return qel_base::OutOfMemory;

    std::memcpy(buffer, kMagic, sizeof(kMagic));
    PutInt(buffer + 8, kVersion);
    PutInt(buffer + 12, static_cast<QELMSInt>(total));
    PutInt(buffer + 16, mode);
    PutInt(buffer + 20, (result != nullptr) ? 2 : 1);
    PutInt(buffer + 24, messageLength);

    // Every byte must be written: a buffer with gaps would travel with
    // undefined contents.
    int remaining = messageLength;
    bool complete = QELMSStream_Write(msg, buffer + kHeaderSize, &remaining) == messageLength;
    if (complete && result != nullptr)
    {
        unsigned char* reply = buffer + kHeaderSize + messageLength;
        PutInt(reply, replyLength);
        remaining = replyLength;
        complete = QELMSStream_Write(result, reply + 4, &remaining) == replyLength;
    }
    if (!complete)
    {
        vov::vov_QELMS_Sys_Free(buffer, __FILE__, __LINE__);
        return qel_base::InvalidDataSize;
    }

    void* queue = vov::vov_QELMS_Sys_AddressToQueue(destination);
    if (vov::vov_QELMS_Sys_QueueSend(queue, buffer, static_cast<int>(total)) != 0)
    {
        vov::vov_QELMS_Sys_Free(buffer, __FILE__, __LINE__);
        return qel_base::QueueFull;
    }
    return qel_base::NoError;
}

// Points the reply of an incoming request back at its sender.
int AddressReply(QELMSObject* msg, QELMSObject* reply, QELMSLong* replySequence)
{
    QELMSAddress addr = QELMSInvalidAddress;
    int err = QELMSMsg_GetSourceAddress(msg, &addr);
    if (err != 0 || addr == QELMSInvalidAddress)
        err = QELMSMsg_GetSourceAddress(reply, &addr);
    if (err == 0)
        err = QELMSMsg_SetDestinationAddress(reply, addr);
    if (err == 0)
    {
        err = QELMSMsg_GetDestinationAddress(msg, &addr);
        if (err != 0 || addr == QELMSInvalidAddress)
            err = QELMSMsg_GetDestinationAddress(reply, &addr);
    }
    if (err == 0)
        err = QELMSMsg_SetSourceAddress(reply, addr);
    if (err == 0)
        err = QELMSUtil_GetLong(reply, kQELMSResultSequenceID, replySequence);
    return err;
}

} // namespace

int QELMS_OpenContext(QELMSContext* contextrefptr)
{
    if (contextrefptr == nullptr)
        return qel_base::InvalidParameter;
    *contextrefptr = nullptr;

    QELMSStream_Init();

    auto* context = new (std::nothrow) QELMSContextData;
    if (context == nullptr)
        vov::vovAssert("QELMS_Open_Context failed, out of memory", __FILE__, __LINE__);

    void* queue = nullptr;
    try
    {
        queue = vov::vov_QELMS_Sys_QueueOpen();
    }
    catch (const std::bad_alloc&)
    {
        queue = nullptr;
    }
    if (queue == nullptr)
    {
        delete context;
        vov::vovAssert("QELMS_Open_Context failed, out of memory", __FILE__, __LINE__);
    }

    context->valid.store(1, std::memory_order_release);
    context->receiveHandlerNode = nullptr;
    context->queue = queue;
    context->owner = vov::QELMS_GetCurrentThread();
    context->waits = nullptr;
    context->counter.store(1, std::memory_order_relaxed);

    *contextrefptr = context;
    return qel_base::NoError;
}

int QELMS_CloseContext(QELMSContext contextref)
{
    if (contextref == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;
    // A request of this context is still waiting further up the stack (a
    // handler tried to close it): freeing it now would pull the context out
    // from under that wait.
    if (contextref->waits != nullptr)
        return qel_base::NotNow;

    contextref->valid.store(0, std::memory_order_release);
    vov::vov_QELMS_Sys_QueueClose(contextref->queue);
    while (contextref->receiveHandlerNode != nullptr)
        QELMS_RemoveReceiveHandlerNode(contextref, contextref->receiveHandlerNode);
    delete contextref;
    return qel_base::NoError;
}

int QELMS_GetContextAddress(QELMSContext contextref, QELMSAddress* addrptr)
{
    if (contextref == nullptr || addrptr == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;
    *addrptr = vov::vov_QELMS_Sys_QueueToAddress(contextref->queue);
    return qel_base::NoError;
}

int QELMS_InstallReceiver(QELMSContext contextref, QELMSReceiveHandlerPtr hptr, QELMSType hclass,
                          QELMSType hid, void* hpd)
{
    if (contextref == nullptr || hptr == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;

    QELMSReceiveHandlerNode* node = QELMS_AddReceiveHandlerNode(contextref);
    node->handledclass = hclass;
    node->handledid = hid;
    node->handlerprivatedata = hpd;
    node->handler = hptr;
    return qel_base::NoError;
}

int QELMS_RemoveReceiver(QELMSContext contextref, QELMSType hclass, QELMSType hid)
{
    if (contextref == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;

    QELMSReceiveHandlerNode* node = QELMS_FindReceiveHandlerNode(contextref, hclass, hid);
    if (node == nullptr)
        return qel_base::InvalidParameter;
    QELMS_RemoveReceiveHandlerNode(contextref, node);
    return qel_base::NoError;
}

int QELMS_RemoveReceiver(QELMSContext contextref, QELMSType hclass, QELMSType hid, void* hpd)
{
    if (contextref == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;

    for (QELMSReceiveHandlerNode* node = contextref->receiveHandlerNode; node != nullptr; node = node->next)
        if (node->handledclass == hclass && node->handledid == hid && node->handlerprivatedata == hpd)
        {
            QELMS_RemoveReceiveHandlerNode(contextref, node);
            return qel_base::NoError;
        }
    return qel_base::InvalidParameter;
}

int QELMS_Send(QELMSContext contextref, QELMSObject* msg, QELMSObject* result, int mode)
{
    if (msg == nullptr)
        return qel_base::InvalidParameter;
    if (msg->type == kQELMSType_LockedObject)
        return qel_base::NotNow;

    // From here on the message is consumed whatever the outcome.
    struct MessageHolder
    {
        QELMSObject* msg;
        ~MessageHolder() { QELMSObject_Delete(msg); }
    } holder{msg};

    if (!ModeAllowed(contextref, result, mode))
        return qel_base::InvalidParameter;

    int err = qel_base::NoError;

    QELMSAddress source = QELMSInvalidAddress;
    if (QELMSMsg_GetSourceAddress(msg, &source) != 0 || source == QELMSInvalidAddress)
    {
        if (contextref == nullptr)
            return qel_base::InvalidParameter;
        if (!IsOpen(contextref))
            err = qel_base::InvalidContext;
        else
            err = QELMSMsg_SetSourceAddress(msg, vov::vov_QELMS_Sys_QueueToAddress(contextref->queue));
    }

    QELMSInt timeout = kDefaultTimeout;
    if (QELMSUtil_GetInt(msg, kQELMSMessageTimeoutID, &timeout) != 0)
        timeout = kDefaultTimeout;

    QELMSLong replySequence = 0;
    if (contextref != nullptr)
    {
        // A request takes two numbers: its own and the one its reply carries.
        const QELMSLong sequence = contextref->counter.fetch_add(mode == kQELMSSendMode_WaitReply ? 2 : 1,
                                                                 std::memory_order_relaxed);
        if (err == 0)
            err = QELMSUtil_SetLong(msg, kQELMSMessageSequenceID, sequence);
        if (mode == kQELMSSendMode_WaitReply && err == 0)
        {
            if (contextref->owner != vov::QELMS_GetCurrentThread())
            {
                QELMSObject_Delete(msg);
                holder.msg = nullptr;
                vov::vovAssert("QELMS_Send context not valid for this thread", __FILE__, __LINE__);
            }
            replySequence = sequence + 1;
            err = QELMSUtil_SetLong(result, kQELMSResultSequenceID, replySequence);
        }
    }

    QELMSAddress destination = QELMSInvalidAddress;
    if (err == 0)
        err = QELMSMsg_GetDestinationAddress(msg, &destination);
    if (err == 0)
        err = HandOver(msg, mode == kQELMSSendMode_WaitReply ? result : nullptr, mode, destination);

    // A request that was not handed over has nothing to wait for.
    if (err != 0 || mode != kQELMSSendMode_WaitReply)
        return err;

    QELMSObject_Delete(msg);
    holder.msg = nullptr;

    WaitScope wait(contextref, replySequence);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
    while (!wait.frame.arrived && std::chrono::steady_clock::now() < deadline)
    {
        if (QELMS_ProcessMessages(contextref, true, true) < 0)
            break;
    }

    if (!wait.frame.arrived)
        return qel_base::TimedOut;

    QELMSObject_Delete(result);
    *result = wait.frame.reply;
    wait.frame.reply = EmptyValue();
    return qel_base::NoError;
}

int QELMS_ProcessMessages(QELMSContext contextref, bool waitforever, bool yielding)
{
    if (contextref == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;
    if (contextref->waits != nullptr && contextref->waits->arrived)
        return qel_base::NotNow;

    int length = 0;
    void* received = vov::vov_QELMS_Sys_QueueReceive(contextref->queue, &length, waitforever, yielding);
    if (received == nullptr)
        return 0;
    BufferHolder buffer(received);
    const auto* stream = static_cast<const unsigned char*>(received);

    // Damaged buffers are discarded: too short for the header, a wrong magic,
    // version or total, an object count other than 1 or 2, or items that do
    // not decode into objects within the buffer.
    if (length < kHeaderSize)
        return 0;
    if (std::memcmp(stream, kMagic, sizeof(kMagic)) != 0 || GetInt(stream + 8) != kVersion ||
        GetInt(stream + 12) != length)
        return 0;
    const int mode = GetInt(stream + 16);
    const int count = GetInt(stream + 20);
    if (count != 1 && count != 2)
        return 0;

    QELMSValueOwner msg, reply;
    int remaining = length - kHeaderSize;
    const int messageUsed = QELMSStream_Read(&msg.value, stream + kHeaderSize, &remaining);
    if (messageUsed <= 0 || msg.value.type != kQELMSType_Object)
        return 0;
    if (count == 2)
    {
        if (remaining < 4)
            return 0;
        remaining -= 4;
        const int replyUsed =
            QELMSStream_Read(&reply.value, stream + kHeaderSize + messageUsed + 4, &remaining);
        if (replyUsed <= 0 || (reply.value.type != kQELMSType_Object && reply.value.type != kQELMSType_Null))
            return 0;
    }

    // A reply for any request of this context that is still waiting is kept
    // for that request, the outer ones of nested requests included.
    QELMSLong sequence = 0;
    if (QELMSUtil_GetLong(&msg.value, kQELMSResultSequenceID, &sequence) != 0)
        sequence = 0;
    if (sequence != 0)
    {
        for (WaitFrame* frame = contextref->waits; frame != nullptr; frame = frame->outer)
            if (!frame->arrived && frame->sequence == sequence)
            {
                frame->reply = msg.Release();
                frame->arrived = true;
                return 0;
            }
    }

    const bool hasReply = count == 2 && reply.value.type == kQELMSType_Object;
    if (!hasReply)
        reply.Reset(); // an empty reply record is passed to the handler

    QELMSLong replySequence = 0;
    if (hasReply && AddressReply(&msg.value, &reply.value, &replySequence) != 0)
        return 1;

    const int result = QELMS_Receive(contextref, &msg.value, &reply.value, mode);

    if (hasReply && result == 0)
    {
        QELMSData answer = reply.Release();
        if (QELMSUtil_SetLong(&answer, kQELMSResultSequenceID, replySequence) == 0)
            QELMS_Send(contextref, &answer, nullptr, kQELMSSendMode_NoReply);
        QELMSValueOwner::Free(answer);
    }
    return 1;
}

int QELMS_Receive(QELMSContext contextref, QELMSObject* msg, QELMSObject* result, int mode)
{
    if (contextref == nullptr || msg == nullptr)
        return qel_base::InvalidParameter;
    if (!IsOpen(contextref))
        return qel_base::InvalidContext;
    if (msg->type == kQELMSType_LockedObject)
        return qel_base::NotNow;

    QELMSType msgclass = 0;
    QELMSType msgid = 0;
    int err = QELMSMsg_GetMessageClass(msg, &msgclass);
    if (err != 0)
        return err;
    err = QELMSMsg_GetMessageIdentifier(msg, &msgid);
    if (err != 0)
        return err;

    QELMSReceiveHandlerNode* node = contextref->receiveHandlerNode;
    while (node != nullptr && !(node->handledclass == msgclass &&
                                (node->handledid == msgid || node->handledid == kQELMSType_WildCard)))
        node = node->next;
    if (node == nullptr)
        return qel_base::UnhandledDataType;
    if (node->handler == nullptr)
        return qel_base::NullPointer;

    // The handler may remove its own node; nothing of it is used afterwards.
    const int handlerResult = node->handler(msg, result, mode, node->handlerprivatedata);
    if (result != nullptr)
        QELMSUtil_SetInt(result, kQELMSMessageErrorID, handlerResult);
    return handlerResult;
}

int QELMSStream_CheckMessageHeader(const QELMSStream* stream, int datasize, int* totalsize)
{
    if (stream == nullptr || totalsize == nullptr)
        return qel_base::InvalidParameter;
    *totalsize = 0;
    if (datasize < 16)
        return qel_base::IncompleteData;
    *totalsize = GetInt(stream + 12);
    if (*totalsize < 16)
        return qel_base::InvalidDataSize;
    if (GetInt(stream + 8) != kVersion)
        return qel_base::InvalidVersion;
    if (std::memcmp(stream, kMagic, sizeof(kMagic)) != 0)
        return qel_base::UnhandledDataType;
    return qel_base::NoError;
}

namespace qel
{

int QELMSUtil_SetFormatString(QELMSObject* object, QELMSType key, const char* format, ...)
{
    if (format == nullptr)
        return qel_base::InvalidParameter;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer texts are cut at 1,023 characters.
    if (std::vsnprintf(text, sizeof(text), format, args) < 0)
        text[0] = '\0';
    va_end(args);
    return QELMSUtil_SetString(object, key, text);
}

} // namespace qel
