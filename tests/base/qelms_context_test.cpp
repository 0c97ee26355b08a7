/*
 * Exercises the QELMS messaging calls with GoogleTest: requests and replies between threads,
 * nested waits, time-outs, closed destinations, damaged buffers, handler dispatch and argument
 * checks. Most tests run on a fixture that opens a context on the test's own thread and closes it
 * afterwards, while a helper thread serves a second context where somebody else has to answer.
 * Handlers are plain functions that reach their state through the user-data pointer given at
 * installation, so that state must live as long as messages can be handled. A message sent to the
 * test's own context stays queued until the test processes it, which lets one thread check
 * delivery step by step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/qelms.h"
#include "base/qelmssys.h"

namespace
{

using qel_base::FourCC;
using Clock = std::chrono::steady_clock;

// Class and payload key shared by the tests. NewMessage stamps kClass on its messages and the
// receivers are installed under it, so a test has to change the class itself to get a mismatch.
constexpr QELMSType kClass = FourCC("Test");
constexpr QELMSType kValue = FourCC("Valu");

// Uses EXPECT rather than ASSERT because GoogleTest's fatal checks need a function returning void.
// The tests do not delete the message once it went to QELMS_Send, apart from the locked one in
// SendRefusals; messages given straight to QELMS_Receive are deleted by the test.
QELMSObject NewMessage(QELMSType id, QELMSAddress destination)
{
    QELMSObject msg;
    EXPECT_EQ(QELMSObject_New(&msg, FourCC("Mess")), 0);
    EXPECT_EQ(QELMSMsg_SetupMessage(&msg, kClass, id), 0);
    EXPECT_EQ(QELMSMsg_SetDestinationAddress(&msg, destination), 0);
    return msg;
}

// The caller keeps the reply object through the send, whether it succeeds or times out, and
// deletes it afterwards.
QELMSObject NewReplyObject()
{
    QELMSObject reply;
    EXPECT_EQ(QELMSObject_New(&reply, FourCC("Resu")), 0);
    return reply;
}

// Starts from -999, a value no test expects, so a lookup that fails without writing a result also
// shows up in the caller's comparison.
QELMSLong GetLong(QELMSObject* object, QELMSType key)
{
    QELMSLong value = -999;
    EXPECT_EQ(QELMSUtil_GetLong(object, key, &value), 0);
    return value;
}

QELMSInt GetInt(QELMSObject* object, QELMSType key)
{
    QELMSInt value = -999;
    EXPECT_EQ(QELMSUtil_GetInt(object, key, &value), 0);
    return value;
}

// A thread that owns a context and serves its queue until it is destroyed.
class Peer
{
public:
    // Returns after the new thread has opened its context, run setup on it and stored its address,
    // so receivers are in place before the first message can be sent. The context is opened on the
    // thread that uses it because requests are tied to the context's own thread. The promise lives
    // on this stack frame, so the thread must not touch it after set_value.
    explicit Peer(std::function<void(QELMSContext)> setup)
    {
        std::promise<void> ready;
        // Started in the body, not in the initializer list: m_Stop is declared after m_Thread and
        // would not be initialized yet when the thread reads it.
        m_Thread = std::thread(
            [this, setup, &ready]
            {
                QELMS_OpenContext(&m_Context);
                setup(m_Context);
                QELMS_GetContextAddress(m_Context, &m_Address);
                ready.set_value();
                while (!m_Stop.load())
                    QELMS_ProcessMessages(m_Context, true, false);
                QELMS_CloseContext(m_Context);
            });
        ready.get_future().wait();
    }
    // The flag is looked at between two processing calls, so the join lasts until the current call
    // returns. State used by the peer's handlers must be declared before the Peer in a test; it is
    // then destroyed after this join, when no handler can run any more.
    ~Peer()
    {
        m_Stop.store(true);
        m_Thread.join();
    }
    QELMSAddress Address() const { return m_Address; }

private:
    std::thread m_Thread;
    QELMSContext m_Context = nullptr;
    QELMSAddress m_Address = QELMSInvalidAddress;
    std::atomic<bool> m_Stop{false};
};

class ContextTest : public ::testing::Test
{
protected:
    // When this ASSERT fails GoogleTest skips the test body, so the tests use m_Context without
    // checking it.
    void SetUp() override { ASSERT_EQ(QELMS_OpenContext(&m_Context), 0); }
    // Expects a successful close, so a test must leave m_Context open and have no request still
    // waiting on it.
    void TearDown() override { EXPECT_EQ(QELMS_CloseContext(m_Context), 0); }
    QELMSAddress Address()
    {
        QELMSAddress address = QELMSInvalidAddress;
        EXPECT_EQ(QELMS_GetContextAddress(m_Context, &address), 0);
        return address;
    }
    QELMSContext m_Context = nullptr;
};

// ---------------------------------------------------------------------------
// Request and reply across threads.

struct EchoRecord
{
    // Written by handlers on the peer's thread and read by the test thread, hence atomic.
    std::atomic<QELMSLong> mseq{0};
    std::atomic<QELMSLong> rseq{0};
    std::atomic<int> notes{0};
    std::atomic<QELMSLong> noteSeq{0};
};

// Runs on the peer's thread. It notes both sequence numbers, which the message and the prepared
// reply already carry on entry, and answers with the received value plus one, so 41 comes back as
// 42.
int EchoHandler(QELMSObject* msg, QELMSObject* reply, int mode, void* data)
{
    auto* record = static_cast<EchoRecord*>(data);
    record->mseq = GetLong(msg, kQELMSMessageSequenceID);
    record->rseq = GetLong(reply, kQELMSResultSequenceID);
    EXPECT_EQ(mode, kQELMSSendMode_WaitReply);
    QELMSUtil_SetInt(reply, kValue, GetInt(msg, kValue) + 1);
    return 0;
}

int NoteHandler(QELMSObject* msg, QELMSObject*, int, void* data)
{
    auto* record = static_cast<EchoRecord*>(data);
    // The number is stored before the counter goes up. The test waits for the counter and then
    // reads the number; in the other order it could still see 0.
    record->noteSeq = GetLong(msg, kQELMSMessageSequenceID);
    ++record->notes;
    return 0;
}

// Follows the sequence numbers over three sends from one context: the request takes 1 and 2, the
// note 3, the second request 4 and 5.
TEST_F(ContextTest, RequestAndReplyBetweenTwoThreads)
{
    EchoRecord record;
    Peer peer(
        [&](QELMSContext c)
        {
            QELMS_InstallReceiver(c, EchoHandler, kClass, FourCC("Echo"), &record);
            QELMS_InstallReceiver(c, NoteHandler, kClass, FourCC("Note"), &record);
        });

    QELMSObject msg = NewMessage(FourCC("Echo"), peer.Address());
    QELMSUtil_SetInt(&msg, kValue, 41);
    QELMSObject reply = NewReplyObject();
    ASSERT_EQ(QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply), 0);

    // The first request of a new context carries MSEQ 1 and RSEQ 2.
    EXPECT_EQ(record.mseq.load(), 1);
    EXPECT_EQ(record.rseq.load(), 2);
    EXPECT_EQ(GetInt(&reply, kQELMSMessageErrorID), 0);
    EXPECT_EQ(GetLong(&reply, kQELMSResultSequenceID), 2);
    EXPECT_EQ(GetInt(&reply, kValue), 42);
    QELMSAddress src = nullptr, dst = nullptr;
    ASSERT_EQ(QELMSMsg_GetSourceAddress(&reply, &src), 0);
    ASSERT_EQ(QELMSMsg_GetDestinationAddress(&reply, &dst), 0);
    // The reply travels the opposite way, so its source is the peer and its destination this
    // context.
    EXPECT_EQ(src, peer.Address());
    EXPECT_EQ(dst, Address());
    QELMSObject_Delete(&reply);

    // A send without reply takes one number, a request two.
    QELMSObject note = NewMessage(FourCC("Note"), peer.Address());
    ASSERT_EQ(QELMS_Send(m_Context, &note, nullptr, kQELMSSendMode_NoReply), 0);
    // A send without reply does not wait for the handler, so the test polls for it. The limit
    // turns a lost message into a failed check instead of a hang.
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (record.notes.load() == 0 && Clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_EQ(record.noteSeq.load(), 3);

    msg = NewMessage(FourCC("Echo"), peer.Address());
    QELMSUtil_SetInt(&msg, kValue, 0);
    reply = NewReplyObject();
    ASSERT_EQ(QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply), 0);
    // The note in between took 3, so this request continues with 4 for the message and 5 for its
    // reply.
    EXPECT_EQ(record.mseq.load(), 4);
    EXPECT_EQ(record.rseq.load(), 5);
    QELMSObject_Delete(&reply);
}

// Needs no lock although four threads send: handlers run on the thread that processes the queue,
// here the test thread.
int CollectSequence(QELMSObject* msg, QELMSObject*, int, void* data)
{
    static_cast<std::vector<QELMSLong>*>(data)->push_back(GetLong(msg, kQELMSMessageSequenceID));
    return 0;
}

// Sends without reply may use a context from threads other than its own; a request may not, as
// RequestFromAnotherThreadIsACriticalError shows.
TEST_F(ContextTest, SendsFromOtherThreadsThroughOneContextTakeDistinctNumbers)
{
    std::vector<QELMSLong> seen;
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, CollectSequence, kClass, FourCC("Note"), &seen), 0);
    constexpr int kThreads = 4, kEach = 50;
    const QELMSAddress self = Address();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back(
            [&]
            {
                for (int i = 0; i < kEach; ++i)
                {
                    QELMSObject msg = NewMessage(FourCC("Note"), self);
                    EXPECT_EQ(QELMS_Send(m_Context, &msg, nullptr, kQELMSSendMode_NoReply), 0);
                }
            });
    for (auto& s : senders)
        s.join();
    // Runs after all senders were joined, so the first result other than 1 means the queue is
    // drained and not merely empty for the moment.
    while (QELMS_ProcessMessages(m_Context, false, false) == 1)
    {
    }
    // The threads interleave freely, so arrival order says nothing. Once sorted, the 4 * 50 = 200
    // numbers must be exactly 1 to 200; a number given out twice or skipped breaks the comparison.
    std::sort(seen.begin(), seen.end());
    std::vector<QELMSLong> expected(kThreads * kEach);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(seen, expected);
}

// ---------------------------------------------------------------------------
// Nested requests: the reply of the outer request arrives while a handler's
// inner request waits. It must be kept for the outer wait.

struct NestedRecord
{
    // Plain fields are enough because RequesterPing runs on the test thread, inside the outer
    // QELMS_Send. A value still at -999 afterwards means that step was not reached.
    QELMSContext outerContext = nullptr;
    QELMSAddress peerAddress = nullptr;
    int innerResult = -999;
    int innerValue = -999;
    int closeWhileWaiting = -999;
};

int PeerOuter(QELMSObject* msg, QELMSObject* reply, int, void* data)
{
    // Sends a message back before the reply, so the requester handles it
    // (and makes its inner request) with this reply already on its way.
    auto* context = static_cast<QELMSContext*>(data);
    QELMSAddress requester = nullptr;
    // The requester's address comes from the message itself, so the handler needs no other
    // knowledge of who asked.
    QELMSMsg_GetSourceAddress(msg, &requester);
    QELMSObject ping = NewMessage(FourCC("Ping"), requester);
    EXPECT_EQ(QELMS_Send(*context, &ping, nullptr, kQELMSSendMode_NoReply), 0);
    // The outer reply carries 1 and the inner one 2, so a mix-up of the two shows in the values.
    QELMSUtil_SetInt(reply, kValue, 1);
    return 0;
}

int PeerInner(QELMSObject*, QELMSObject* reply, int, void*)
{
    QELMSUtil_SetInt(reply, kValue, 2);
    return 0;
}

// Called while the outer request is waiting. The peer works through its queue on one thread and
// finishes PeerOuter, reply included, before it gets to this inner request. The outer reply
// therefore arrives ahead of the inner one, and the inner wait has to step over it without losing
// it.
int RequesterPing(QELMSObject*, QELMSObject*, int, void* data)
{
    auto* record = static_cast<NestedRecord*>(data);
    QELMSObject inner = NewMessage(FourCC("Innr"), record->peerAddress);
    // Time-out in seconds; it keeps a lost reply from holding the test up for the longer default.
    QELMSUtil_SetInt(&inner, kQELMSMessageTimeoutID, 5);
    QELMSObject reply = NewReplyObject();
    record->innerResult = QELMS_Send(record->outerContext, &inner, &reply, kQELMSSendMode_WaitReply);
    // Without a successful send the reply has no value to read, and GetInt would add a second,
    // misleading failure.
    if (record->innerResult == 0)
        record->innerValue = GetInt(&reply, kValue);
    QELMSObject_Delete(&reply);
    // Closing the context while its outer request waits is refused.
    record->closeWhileWaiting = QELMS_CloseContext(record->outerContext);
    return 0;
}

TEST_F(ContextTest, NestedRequestKeepsTheOuterReply)
{
    QELMSContext peerContext = nullptr;
    Peer peer(
        [&](QELMSContext c)
        {
            // Stored before the receiver is installed, because PeerOuter gets the address of this
            // variable and reads the context through it. The variable is declared ahead of the
            // peer so that it outlives the peer's thread.
            peerContext = c;
            QELMS_InstallReceiver(c, PeerOuter, kClass, FourCC("Outr"), &peerContext);
            QELMS_InstallReceiver(c, PeerInner, kClass, FourCC("Innr"), nullptr);
        });
    NestedRecord record;
    record.outerContext = m_Context;
    record.peerAddress = peer.Address();
    // Has to be in place before the outer request goes out, since the ping is handled during that
    // very call.
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, RequesterPing, kClass, FourCC("Ping"), &record), 0);

    QELMSObject msg = NewMessage(FourCC("Outr"), peer.Address());
    QELMSUtil_SetInt(&msg, kQELMSMessageTimeoutID, 5);
    QELMSObject reply = NewReplyObject();
    // Must return the outer reply with value 1, although the inner request completed first on the
    // same context.
    EXPECT_EQ(QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply), 0);
    EXPECT_EQ(GetInt(&reply, kValue), 1);
    EXPECT_EQ(GetInt(&reply, kQELMSMessageErrorID), 0);
    EXPECT_EQ(record.innerResult, 0);
    EXPECT_EQ(record.innerValue, 2);
    EXPECT_EQ(record.closeWhileWaiting, qel_base::NotNow);
    QELMSObject_Delete(&reply);

    // Nothing is left over in the queue.
    EXPECT_EQ(QELMS_ProcessMessages(m_Context, false, false), 0);
}

// ---------------------------------------------------------------------------
// Requests that get no reply.

int FailHandler(QELMSObject*, QELMSObject*, int, void* data)
{
    ++*static_cast<std::atomic<int>*>(data);
    return qel_base::UnhandledDataType;
}

// For receivers on the test's own context, where handling happens on the test thread and a plain
// int will do.
int CountHandler(QELMSObject*, QELMSObject*, int, void* data)
{
    ++*static_cast<int*>(data);
    return 0;
}

TEST_F(ContextTest, RequestWhoseHandlerFailsTimesOut)
{
    std::atomic<int> failures{0};
    Peer peer([&](QELMSContext c)
              { QELMS_InstallReceiver(c, FailHandler, kClass, FourCC("Fail"), &failures); });

    QELMSObject msg = NewMessage(FourCC("Fail"), peer.Address());
    QELMSUtil_SetInt(&msg, kQELMSMessageTimeoutID, 1);
    QELMSObject reply = NewReplyObject();
    const auto start = Clock::now();
    EXPECT_EQ(QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply), qel_base::TimedOut);
    // The lower bound shows that the request really waited its one second and was not refused
    // early.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
    // Separates a failed handler from a message that never arrived: the time-out alone would look
    // the same in both cases.
    EXPECT_EQ(failures.load(), 1);
    QELMSObject_Delete(&reply);
}

// With a time-out of 0 the request is handed over but the own queue is not served, so a note
// already waiting there must survive untouched.
TEST_F(ContextTest, ZeroTimeOutFailsWithoutHandlingIncomingMessages)
{
    std::atomic<int> failures{0};
    Peer peer([&](QELMSContext c)
              { QELMS_InstallReceiver(c, FailHandler, kClass, FourCC("Fail"), &failures); });
    int handled = 0;
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, CountHandler, kClass, FourCC("Note"), &handled), 0);

    QELMSObject note = NewMessage(FourCC("Note"), Address());
    ASSERT_EQ(QELMS_Send(m_Context, &note, nullptr, kQELMSSendMode_NoReply), 0);

    QELMSObject msg = NewMessage(FourCC("Fail"), peer.Address());
    QELMSUtil_SetInt(&msg, kQELMSMessageTimeoutID, 0);
    QELMSObject reply = NewReplyObject();
    EXPECT_EQ(QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply), qel_base::TimedOut);
    // Still 0 after the request. The next processing call then finds the note, returns 1 and
    // raises the count to 1.
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(QELMS_ProcessMessages(m_Context, false, false), 1);
    EXPECT_EQ(handled, 1);
    QELMSObject_Delete(&reply);
}

// ---------------------------------------------------------------------------
// Addresses of closed contexts.

TEST_F(ContextTest, SendToClosedContextFailsAtOnce)
{
    QELMSContext other = nullptr;
    ASSERT_EQ(QELMS_OpenContext(&other), 0);
    QELMSAddress gone = nullptr;
    // The address has to be fetched while the context is open; it stays behind as a stale value
    // after the close.
    ASSERT_EQ(QELMS_GetContextAddress(other, &gone), 0);
    ASSERT_EQ(QELMS_CloseContext(other), 0);

    QELMSObject msg = NewMessage(FourCC("Note"), gone);
    EXPECT_EQ(QELMS_Send(m_Context, &msg, nullptr, kQELMSSendMode_NoReply), qel_base::QueueFull);

    // A request that cannot be handed over does not wait out its time-out
    // (10 seconds by default).
    msg = NewMessage(FourCC("Note"), gone);
    QELMSObject reply = NewReplyObject();
    const auto start = Clock::now();
    EXPECT_EQ(QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply), qel_base::QueueFull);
    // Five seconds lies well between an immediate refusal and the default wait of ten, so a slow
    // machine does not fail the test while a full wait does.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    QELMSObject_Delete(&reply);

    // The invalid address gives the same result as the address of a closed context, not a
    // parameter error.
    msg = NewMessage(FourCC("Note"), QELMSInvalidAddress);
    EXPECT_EQ(QELMS_Send(m_Context, &msg, nullptr, kQELMSSendMode_NoReply), qel_base::QueueFull);
}

TEST(ContextRaceTest, CloseRacingWithSend)
{
    // One thread opens and closes contexts; another sends to whatever address
    // it last saw. Every send is delivered or refused with 3. The owner goes
    // on until the sender has sent a few, however the threads are scheduled.
    std::atomic<QELMSAddress> latest{QELMSInvalidAddress};
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread owner(
        [&]
        {
            // Runs at least 300 rounds, and longer while fewer than 50 sends have been made.
            for (int i = 0; i < 300 || sent.load() < 50; ++i)
            {
                QELMSContext c = nullptr;
                QELMS_OpenContext(&c);
                QELMSAddress a = nullptr;
                QELMS_GetContextAddress(c, &a);
                latest.store(a);
                // Gives the sender a chance to reach this context while it is still open; without
                // it most sends might meet closed ones.
                std::this_thread::yield();
                QELMS_ProcessMessages(c, false, false);
                QELMS_CloseContext(c);
            }
            done.store(true);
        });
    QELMSContext sender = nullptr;
    ASSERT_EQ(QELMS_OpenContext(&sender), 0);
    int delivered = 0, refused = 0, other = 0;
    while (!done.load())
    {
        // Until the owner has stored its first address this is QELMSInvalidAddress, and the send
        // counts as refused.
        QELMSObject msg = NewMessage(FourCC("Note"), latest.load());
        const int r = QELMS_Send(sender, &msg, nullptr, kQELMSSendMode_NoReply);
        (r == 0 ? delivered : r == qel_base::QueueFull ? refused : other)++;
        // Counts every attempt whatever its result. The owner's loop depends on it: without the
        // increment neither thread would come to an end.
        sent.fetch_add(1);
    }
    owner.join();
    EXPECT_EQ(QELMS_CloseContext(sender), 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(delivered + refused, 0);
}

// ---------------------------------------------------------------------------
// Damaged buffers.

class DamagedBufferTest : public ContextTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because the receiver is installed on the context it opens.
        ContextTest::SetUp();
        ASSERT_EQ(QELMS_InstallReceiver(m_Context, CountHandler, kClass, FourCC("Note"), &m_Handled), 0);
    }
    // A well-formed buffer as it travels, taken straight from the queue.
    std::vector<unsigned char> TakeBuffer()
    {
        int length = 0;
        // Reads the queue directly, below the dispatching layer, so the buffer is taken without
        // any handler being called. The block belongs to the caller, who releases it with free
        // once the bytes are copied.
        void* raw = vov::vov_QELMS_Sys_QueueReceive(vov::vov_QELMS_Sys_AddressToQueue(Address()), &length,
                                                    false, false);
        EXPECT_NE(raw, nullptr);
        std::vector<unsigned char> bytes(static_cast<unsigned char*>(raw),
                                         static_cast<unsigned char*>(raw) + length);
        std::free(raw);
        return bytes;
    }
    // Lets QELMS_Send build the buffer, then removes it from the queue again, so m_Handled does
    // not change and the queue is left as it was.
    std::vector<unsigned char> NoteBuffer()
    {
        QELMSObject msg = NewMessage(FourCC("Note"), Address());
        QELMSUtil_SetString(&msg, kValue, "payload");
        EXPECT_EQ(QELMS_Send(m_Context, &msg, nullptr, kQELMSSendMode_NoReply), 0);
        return TakeBuffer();
    }
    // Hands a copy of the bytes to the queue and processes it.
    int Deliver(const std::vector<unsigned char>& bytes)
    {
        // The extra byte keeps the request nonzero for the empty case, since malloc(0) may return
        // null. The copy is not freed here after the queue has accepted it.
        void* copy = std::malloc(bytes.size() + 1);
        if (!bytes.empty())
            std::memcpy(copy, bytes.data(), bytes.size());
        EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(vov::vov_QELMS_Sys_AddressToQueue(Address()), copy,
                                               static_cast<int>(bytes.size())),
                  0);
        return QELMS_ProcessMessages(m_Context, false, false);
    }
    // Writes big-endian, highest byte first: 850 is 0x352, so offset 8 gets 00 00 03 52. The four
    // bytes from the given offset must lie inside the buffer.
    static void PutInt(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
    int m_Handled = 0;
};

// Damages one thing per case, always starting from a new copy of a good buffer, so a refusal can
// be traced to that one field. The patched fields are the magic at offset 0, the version at 8, the
// total at 12 and the object count at 20.
TEST_F(DamagedBufferTest, HeaderDamageIsDiscarded)
{
    const std::vector<unsigned char> good = NoteBuffer();
    // Guards the patches below, the last of which writes offsets 20 to 23.
    ASSERT_GT(good.size(), 28u);
    EXPECT_EQ(std::memcmp(good.data(), "QELTRCMS", 8), 0);

    std::vector<std::vector<unsigned char>> cases;
    cases.emplace_back(good.begin(), good.begin() + 16); // 16 bytes
    cases.push_back(good);
    PutInt(cases.back(), 12, static_cast<std::uint32_t>(good.size() + 1)); // total differs
    cases.push_back(good);
    PutInt(cases.back(), 8, 850); // version
    cases.push_back(good);
    cases.back()[0] = 'X'; // magic
    cases.push_back(good);
    PutInt(cases.back(), 20, 3); // object count
    cases.push_back(good);
    PutInt(cases.back(), 20, 0);
    cases.emplace_back(); // empty
    // Damaged buffers are dropped quietly: processing returns 0, the same as for an empty queue,
    // and no handler runs.
    for (const auto& bytes : cases)
        EXPECT_EQ(Deliver(bytes), 0);
    EXPECT_EQ(m_Handled, 0);

    // The unchanged buffer is handled.
    EXPECT_EQ(Deliver(good), 1);
    EXPECT_EQ(m_Handled, 1);
}

TEST_F(DamagedBufferTest, TruncatedAndCorruptedItemsNeverReadPastTheBuffer)
{
    // A request with a reply object, from a context that is gone by the time
    // any reply would be sent.
    std::vector<unsigned char> request;
    {
        const QELMSAddress target = Address();
        // The zero time-out lets the request return at once while its buffer stays in the target's
        // queue. After the join the sender's context is closed, and the test thread can take the
        // buffer out.
        std::thread(
            [&]
            {
                QELMSContext c = nullptr;
                QELMS_OpenContext(&c);
                QELMSObject msg = NewMessage(FourCC("Note"), target);
                QELMSUtil_SetInt(&msg, kQELMSMessageTimeoutID, 0);
                QELMSObject reply = NewReplyObject();
                QELMSUtil_SetString(&reply, kValue, "reply text");
                EXPECT_EQ(QELMS_Send(c, &msg, &reply, kQELMSSendMode_WaitReply), qel_base::TimedOut);
                QELMSObject_Delete(&reply);
                QELMS_CloseContext(c);
            })
            .join();
        // Must come before NoteBuffer is called below, which takes the next buffer from the same
        // queue and expects its own.
        request = TakeBuffer();
    }
    for (const auto& good : {NoteBuffer(), request})
    {
        // Every truncation, with the total made to agree.
        for (std::size_t n = 17; n < good.size(); ++n)
        {
            std::vector<unsigned char> cut(good.begin(), good.begin() + n);
            // Without the matching total each cut would already fail on the length and the item
            // parsing would not be reached.
            PutInt(cut, 12, static_cast<std::uint32_t>(n));
            EXPECT_EQ(Deliver(cut), 0) << "cut at " << n;
        }
        // Every byte after the header changed in turn; the sanitizer build
        // checks that no read goes astray.
        for (std::size_t i = 16; i < good.size(); ++i)
            for (unsigned char x : {0x01, 0x80, 0xFF})
            {
                std::vector<unsigned char> bad = good;
                bad[i] ^= x;
                const int r = Deliver(bad);
                // Both results are acceptable: a change inside a text may leave a valid message
                // that is handled, while a damaged length or type gets the buffer dropped.
                EXPECT_TRUE(r == 0 || r == 1) << "byte " << i << " result " << r;
            }
    }
    // A changed source address may have pointed a reply back at this context.
    for (int i = 0; i < 100 && QELMS_ProcessMessages(m_Context, false, false) != 0; ++i)
    {
    }
}

TEST(MessageHeaderTest, Checks)
{
    // Eight bytes of magic, then two big-endian integers: version 0x351, which is 849, and a total
    // of 40.
    unsigned char good[16] = {'Q', 'E', 'L', 'T', 'R', 'C', 'M', 'S', 0, 0, 3, 0x51, 0, 0, 0, 40};
    int total = -1;
    EXPECT_EQ(QELMSStream_CheckMessageHeader(good, 16, &total), 0);
    // The total may exceed the 16 bytes passed in, since just the header is checked here.
    EXPECT_EQ(total, 40);
    EXPECT_EQ(QELMSStream_CheckMessageHeader(good, 15, &total), qel_base::IncompleteData);
    // A failed check also clears the total, which still held 40 from the call before.
    EXPECT_EQ(total, 0);
    EXPECT_EQ(QELMSStream_CheckMessageHeader(nullptr, 16, &total), qel_base::InvalidParameter);
    EXPECT_EQ(QELMSStream_CheckMessageHeader(good, 16, nullptr), qel_base::InvalidParameter);

    unsigned char small[16];
    std::memcpy(small, good, 16);
    // A total of 15 is less than the header's own 16 bytes and cannot be right.
    small[15] = 15;
    EXPECT_EQ(QELMSStream_CheckMessageHeader(small, 16, &total), qel_base::InvalidDataSize);
    unsigned char version[16];
    std::memcpy(version, good, 16);
    version[11] = 0x52;
    version[0] = 'X'; // the version is checked before the magic
    EXPECT_EQ(QELMSStream_CheckMessageHeader(version, 16, &total), qel_base::InvalidVersion);
    unsigned char magic[16];
    std::memcpy(magic, good, 16);
    magic[7] = 'X';
    EXPECT_EQ(QELMSStream_CheckMessageHeader(magic, 16, &total), qel_base::UnhandledDataType);
}

// ---------------------------------------------------------------------------
// Receivers and dispatch.

struct Tagged
{
    // The handler both records the tag and returns it, so the result of QELMS_Receive tells which
    // receiver ran and the shared list tells in which order.
    int tag;
    std::vector<int>* calls;
};

int TaggedHandler(QELMSObject*, QELMSObject*, int, void* data)
{
    auto* t = static_cast<Tagged*>(data);
    t->calls->push_back(t->tag);
    return t->tag;
}

// QELMS_Receive is called directly, without a queue, so the message needs no destination and can
// be dispatched several times.
TEST_F(ContextTest, DispatchTakesTheMostRecentMatchingHandler)
{
    std::vector<int> calls;
    Tagged first{1, &calls}, second{2, &calls}, third{3, &calls};
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, TaggedHandler, kClass, FourCC("Xxxx"), &first), 0);
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, TaggedHandler, kClass, kQELMSType_WildCard, &second), 0);

    QELMSObject msg = NewMessage(FourCC("Xxxx"), nullptr);
    QELMSObject reply = NewReplyObject();
    // Both receivers match. The wildcard was installed later and wins with 2, although the other
    // names the exact id; the handler's result is also stored in the reply as its error id.
    EXPECT_EQ(QELMS_Receive(m_Context, &msg, &reply, 1), 2);
    EXPECT_EQ(GetInt(&reply, kQELMSMessageErrorID), 2);

    EXPECT_EQ(QELMS_RemoveReceiver(m_Context, kClass, kQELMSType_WildCard), 0);
    EXPECT_EQ(QELMS_Receive(m_Context, &msg, nullptr, 1), 1);
    // Removing what is not there leaves the chain as it is.
    EXPECT_NE(QELMS_RemoveReceiver(m_Context, kClass, kQELMSType_WildCard), 0);
    EXPECT_NE(QELMS_RemoveReceiver(m_Context, FourCC("Othr"), FourCC("Xxxx")), 0);
    EXPECT_EQ(QELMS_Receive(m_Context, &msg, nullptr, 1), 1);

    // The user-data form removes only the handler installed with that data.
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, TaggedHandler, kClass, FourCC("Xxxx"), &third), 0);
    // The second receiver's data was never installed under this id, so nothing is removed. Taking
    // out the first then leaves the third as the remaining match.
    EXPECT_NE(QELMS_RemoveReceiver(m_Context, kClass, FourCC("Xxxx"), &second), 0);
    EXPECT_EQ(QELMS_RemoveReceiver(m_Context, kClass, FourCC("Xxxx"), &first), 0);
    EXPECT_EQ(QELMS_Receive(m_Context, &msg, nullptr, 1), 3);
    // One entry per successful dispatch: the wildcard, the first receiver twice, then the third.
    // The failed removals in between called nothing.
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 1, 3}));

    QELMSObject other = NewMessage(FourCC("Xxxx"), nullptr);
    QELMSMsg_SetMessageClass(&other, FourCC("Othr"));
    EXPECT_EQ(QELMS_Receive(m_Context, &other, nullptr, 1), qel_base::UnhandledDataType);
    // A bare reply object carries no message class, so there is nothing to dispatch on.
    QELMSObject noClass = NewReplyObject();
    EXPECT_NE(QELMS_Receive(m_Context, &noClass, nullptr, 1), 0);

    EXPECT_EQ(QELMS_InstallReceiver(m_Context, nullptr, kClass, kClass, nullptr), qel_base::InvalidParameter);
    EXPECT_EQ(QELMS_InstallReceiver(nullptr, TaggedHandler, kClass, kClass, nullptr),
              qel_base::InvalidParameter);
    QELMSObject_Delete(&msg);
    QELMSObject_Delete(&reply);
    QELMSObject_Delete(&other);
    QELMSObject_Delete(&noClass);
}

int ThrowingHandler(QELMSObject*, QELMSObject*, int, void*)
{
    throw std::runtime_error("handler failed");
}

TEST_F(ContextTest, HandlerExceptionPassesThroughProcessing)
{
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, ThrowingHandler, kClass, FourCC("Boom"), nullptr), 0);
    QELMSObject msg = NewMessage(FourCC("Boom"), Address());
    // Gives the message a string, so there is payload to release while the exception unwinds.
    QELMSUtil_SetString(&msg, kValue, "freed on the way out");
    ASSERT_EQ(QELMS_Send(m_Context, &msg, nullptr, kQELMSSendMode_NoReply), 0);
    EXPECT_THROW(QELMS_ProcessMessages(m_Context, false, false), std::runtime_error);
    // The message left the queue before its handler threw; otherwise this call would throw again.
    EXPECT_EQ(QELMS_ProcessMessages(m_Context, false, false), 0);
}

// ---------------------------------------------------------------------------
// Send argument checks.

TEST_F(ContextTest, SendRefusals)
{
    EXPECT_EQ(QELMS_Send(m_Context, nullptr, nullptr, kQELMSSendMode_NoReply), qel_base::InvalidParameter);

    QELMSObject locked = NewMessage(FourCC("Note"), Address());
    locked.type = kQELMSType_LockedObject;
    EXPECT_EQ(QELMS_Send(m_Context, &locked, nullptr, kQELMSSendMode_NoReply), qel_base::NotNow);
    // Puts the real type back so that the object can be deleted. The lock was simulated by
    // overwriting the type field.
    locked.type = kQELMSType_Object; // left untouched by the refusal
    EXPECT_EQ(QELMSObject_Delete(&locked), 0);

    QELMSObject reply = NewReplyObject();
    // Combinations of context, reply object and mode that do not fit together, such as a reply
    // object with a mode that asks for no reply.
    struct Case
    {
        QELMSContext context;
        bool withReply;
        int mode;
    };
    const Case refused[] = {
        {m_Context, false, 0},
        {m_Context, false, 4},
        {m_Context, true, kQELMSSendMode_NoReply},
        {m_Context, false, 2},
        {nullptr, true, 2},
        {nullptr, false, kQELMSSendMode_NoReplyObject},
        {m_Context, true, 3},
        {nullptr, false, 1 /*no MSRC, no context*/},
    };
    for (const Case& c : refused)
    {
        // Built anew in each round and stripped of any source address, so a send without a context
        // has nowhere to take one from.
        QELMSObject msg = NewMessage(FourCC("Note"), Address());
        QELMSObject_Remove(&msg, kQELMSSourceAddressID);
        EXPECT_EQ(QELMS_Send(c.context, &msg, c.withReply ? &reply : nullptr, c.mode),
                  qel_base::InvalidParameter)
            << "mode " << c.mode;
    }

    // A message without destination.
    QELMSObject msg = NewMessage(FourCC("Note"), Address());
    QELMSObject_Remove(&msg, kQELMSDestinationAddressID);
    EXPECT_EQ(QELMS_Send(m_Context, &msg, nullptr, kQELMSSendMode_NoReply), qel_base::InvalidParameter);

    // Without a context a message carrying its own source address goes out.
    int handled = 0;
    ASSERT_EQ(QELMS_InstallReceiver(m_Context, CountHandler, kClass, FourCC("Note"), &handled), 0);
    msg = NewMessage(FourCC("Note"), Address());
    // Supplies what the context would otherwise fill in. This is the counterpart of the last
    // refused case above, which lacked both.
    QELMSMsg_SetSourceAddress(&msg, Address());
    EXPECT_EQ(QELMS_Send(nullptr, &msg, nullptr, kQELMSSendMode_NoReply), 0);
    EXPECT_EQ(QELMS_ProcessMessages(m_Context, false, false), 1);
    EXPECT_EQ(handled, 1);

    QELMSObject_Delete(&reply);
}

// m_Context was opened by the test thread, so a waiting request from another thread is answered
// with an exception, not an error code.
TEST_F(ContextTest, RequestFromAnotherThreadIsACriticalError)
{
    std::thread(
        [&]
        {
            QELMSObject msg = NewMessage(FourCC("Note"), Address());
            QELMSObject reply = NewReplyObject();
            // The exception has to be caught within the thread function, because one that leaves
            // it ends the program through std::terminate.
            try
            {
                QELMS_Send(m_Context, &msg, &reply, kQELMSSendMode_WaitReply);
                ADD_FAILURE() << "no critical error";
            }
            catch (const vov::vovCriticalError& e)
            {
                EXPECT_STREQ(e.what(), "QELMS_Send context not valid for this thread");
            }
            QELMSObject_Delete(&reply);
        })
        .join();
    // Nothing was handed over.
    EXPECT_EQ(QELMS_ProcessMessages(m_Context, false, false), 0);
}

TEST(ContextLifecycleTest, NullArguments)
{
    EXPECT_EQ(QELMS_OpenContext(nullptr), qel_base::InvalidParameter);
    EXPECT_EQ(QELMS_CloseContext(nullptr), qel_base::InvalidParameter);
    QELMSAddress a;
    EXPECT_EQ(QELMS_GetContextAddress(nullptr, &a), qel_base::InvalidParameter);
    EXPECT_EQ(QELMS_ProcessMessages(nullptr, false, false), qel_base::InvalidParameter);
    QELMSContext c = nullptr;
    ASSERT_EQ(QELMS_OpenContext(&c), 0);
    EXPECT_EQ(QELMS_GetContextAddress(c, nullptr), qel_base::InvalidParameter);
    // An open context with an empty queue gives 0 and does not wait, in contrast to the error for
    // a null context.
    EXPECT_EQ(QELMS_ProcessMessages(c, false, false), 0);
    EXPECT_EQ(QELMS_CloseContext(c), 0);
}

// ---------------------------------------------------------------------------

TEST(FormatStringTest, FormatsAndCutsLongTexts)
{
    QELMSObject object;
    ASSERT_EQ(QELMSObject_New(&object, FourCC("Obje")), 0);
    EXPECT_EQ(qel::QELMSUtil_SetFormatString(&object, kValue, "%s %d", "frame", 12), 0);
    char text[2048];
    // Goes in as the size of the buffer and comes back as the length of the text, so it is set
    // again before the second read.
    int length = sizeof(text);
    ASSERT_EQ(QELMSUtil_GetString(&object, kValue, text, &length), 0);
    EXPECT_STREQ(text, "frame 12");

    const std::string longText(2000, 'x');
    EXPECT_EQ(qel::QELMSUtil_SetFormatString(&object, kValue, "%s", longText.c_str()), 0);
    length = sizeof(text);
    ASSERT_EQ(QELMSUtil_GetString(&object, kValue, text, &length), 0);
    // Texts are cut to 1023 characters; the length of 1024 counts the terminating zero as well.
    EXPECT_EQ(length, 1024);
    EXPECT_EQ(std::string(text), longText.substr(0, 1023));

    EXPECT_EQ(qel::QELMSUtil_SetFormatString(nullptr, kValue, "x"), qel_base::InvalidParameter);
    QELMSObject_Delete(&object);
}

} // namespace
