#include "vov/unix/sysqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

void* Buffer(int tag, int length)
{
    auto* p = static_cast<unsigned char*>(std::malloc(length));
    std::memset(p, tag, length);
    return p;
}

TEST(SysQueueTest, BuffersComeOutInOrderWithTheirLengths)
{
    void* q = vov::vov_QELMS_Sys_QueueOpen();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(vov::vov_QELMS_Sys_AddressToQueue(vov::vov_QELMS_Sys_QueueToAddress(q)), q);

    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(i, 10 * i), 10 * i), 0);
    for (int i = 1; i <= 5; ++i)
    {
        int length = -1;
        auto* p = static_cast<unsigned char*>(vov::vov_QELMS_Sys_QueueReceive(q, &length, false, false));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(length, 10 * i);
        EXPECT_EQ(p[length - 1], i);
        std::free(p);
    }
    int length = -1;
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueReceive(q, &length, false, false), nullptr);
    EXPECT_EQ(length, 0);
    vov::vov_QELMS_Sys_QueueClose(q);
}

TEST(SysQueueTest, WaitOnEmptyQueueGivesUpAfterItsDeadline)
{
    void* q = vov::vov_QELMS_Sys_QueueOpen();
    const auto start = Clock::now();
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueReceive(q, nullptr, true, false), nullptr);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    vov::vov_QELMS_Sys_QueueClose(q);
}

TEST(SysQueueTest, SendWakesAWaitingReceiver)
{
    void* q = vov::vov_QELMS_Sys_QueueOpen();
    std::shared_ptr<vov::SysQNode> node = vov::SysQNode::Find(q);
    ASSERT_NE(node, nullptr);

    std::thread sender(
        [&]
        {
            while (node->Waiting() == 0)
                std::this_thread::yield();
            EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(7, 3), 3), 0);
        });
    int length = 0;
    void* p = vov::vov_QELMS_Sys_QueueReceive(q, &length, true, false);
    sender.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(length, 3);
    std::free(p);
    vov::vov_QELMS_Sys_QueueClose(q);
}

// Yields until the condition holds; false should it not within a generous
// bound that only guards against a hang.
template <class Condition> bool Eventually(Condition condition)
{
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!condition())
    {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

int Tag(void* p)
{
    const int tag = static_cast<unsigned char*>(p)[0];
    std::free(p);
    return tag;
}

TEST(SysQueueTest, ABoundHoldsOtherSendersUntilTheConsumerMakesRoom)
{
    // Opened here: this thread is the consumer.
    void* q = vov::vov_QELMS_Sys_QueueOpen();
    std::shared_ptr<vov::SysQNode> node = vov::SysQNode::Find(q);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Consumer(), std::this_thread::get_id());
    vov::vov_QELMS_Sys_QueueBound(q, 2, 0);

    // The consumer itself is never held: only its receiving makes room.
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(i, 8), 8), 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(Tag(vov::vov_QELMS_Sys_QueueReceive(q, nullptr, false, false)), i);

    std::atomic<int> sent{0};
    std::thread sender(
        [&]
        {
            for (int i = 1; i <= 3; ++i)
                if (vov::vov_QELMS_Sys_QueueSend(q, Buffer(i, 8), 8) == 0)
                    ++sent;
        });
    ASSERT_TRUE(Eventually([&] { return node->SendersWaiting() == 1; }));
    EXPECT_EQ(sent.load(), 2);
    // One buffer taken: the third one goes, in its place behind the others.
    EXPECT_EQ(Tag(vov::vov_QELMS_Sys_QueueReceive(q, nullptr, true, false)), 1);
    sender.join();
    EXPECT_EQ(sent.load(), 3);
    EXPECT_EQ(Tag(vov::vov_QELMS_Sys_QueueReceive(q, nullptr, false, false)), 2);
    EXPECT_EQ(Tag(vov::vov_QELMS_Sys_QueueReceive(q, nullptr, false, false)), 3);
    vov::vov_QELMS_Sys_QueueClose(q);
}

TEST(SysQueueTest, ByteBoundAndTheWaysAHeldSenderIsReleased)
{
    void* q = vov::vov_QELMS_Sys_QueueOpen();
    std::shared_ptr<vov::SysQNode> node = vov::SysQNode::Find(q);
    ASSERT_NE(node, nullptr);
    vov::vov_QELMS_Sys_QueueBound(q, 0, 100);

    // A buffer larger than the bound still goes to an empty queue; the next
    // one waits for it to be taken.
    std::thread big(
        [&]
        {
            EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(1, 500), 500), 0);
            EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(2, 60), 60), 0);
        });
    ASSERT_TRUE(Eventually([&] { return node->SendersWaiting() == 1; }));
    int length = 0;
    EXPECT_EQ(Tag(vov::vov_QELMS_Sys_QueueReceive(q, &length, false, false)), 1);
    EXPECT_EQ(length, 500);
    big.join();

    // 60 + 60 bytes pass the bound: lifting it releases the sender.
    std::thread lifted([&] { EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(3, 60), 60), 0); });
    ASSERT_TRUE(Eventually([&] { return node->SendersWaiting() == 1; }));
    vov::vov_QELMS_Sys_QueueBound(q, 0, 0);
    lifted.join();

    // Closing releases a held sender too; its buffer stays its own.
    vov::vov_QELMS_Sys_QueueBound(q, 1, 0);
    std::thread closed(
        [&]
        {
            void* b = Buffer(4, 8);
            EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(q, b, 8), -1);
            std::free(b);
        });
    ASSERT_TRUE(Eventually([&] { return node->SendersWaiting() == 1; }));
    vov::vov_QELMS_Sys_QueueClose(q);
    closed.join();
    EXPECT_EQ(node->SendersWaiting(), 0);
}

TEST(SysQueueTest, NullAndClosedQueues)
{
    int length = 5;
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueReceive(nullptr, &length, true, false), nullptr);
    EXPECT_EQ(length, 0);
    const auto start = Clock::now();
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueReceive(nullptr, nullptr, false, true), nullptr);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1));

    void* buffer = Buffer(1, 4);
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(nullptr, buffer, 4), -1);

    // Closing frees what is still queued; the handle then names no queue and
    // is never handed out again.
    void* q = vov::vov_QELMS_Sys_QueueOpen();
    ASSERT_EQ(vov::vov_QELMS_Sys_QueueSend(q, Buffer(2, 8), 8), 0);
    vov::vov_QELMS_Sys_QueueClose(q);
    EXPECT_EQ(vov::SysQNode::Find(q), nullptr);
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(q, buffer, 4), -1); // the buffer stays ours
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueReceive(q, &length, false, false), nullptr);
    vov::vov_QELMS_Sys_QueueClose(q); // closing twice is harmless
    vov::vov_QELMS_Sys_QueueClose(nullptr);

    void* again = vov::vov_QELMS_Sys_QueueOpen();
    EXPECT_NE(again, q);
    vov::vov_QELMS_Sys_QueueClose(again);

    // Handles that were never given out name no queue either.
    EXPECT_EQ(vov::vov_QELMS_Sys_QueueSend(reinterpret_cast<void*>(~std::uintptr_t(0)), buffer, 4), -1);
    std::free(buffer);
}

TEST(SysQueueTest, CloseRacingWithSenders)
{
    // One thread opens and closes queues while others send to every handle
    // handed out so far; each send either hands its buffer over or is refused
    // and keeps it. The sanitizer build checks that nothing is used after free
    // and nothing leaks.
    constexpr int kQueues = 2000;
    std::vector<std::atomic<void*>> handles(kQueues);
    std::atomic<int> published{0};
    std::atomic<bool> done{false};

    std::thread owner(
        [&]
        {
            for (int i = 0; i < kQueues; ++i)
            {
                void* q = vov::vov_QELMS_Sys_QueueOpen();
                handles[i].store(q);
                published.store(i + 1);
                std::this_thread::yield();
                vov::vov_QELMS_Sys_QueueClose(q);
            }
            done.store(true);
        });
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back(
            [&]
            {
                // One more pass once the owner is done, so that every sender
                // sends at least once however the threads are scheduled.
                for (bool last = false; !last;)
                {
                    last = done.load();
                    const int n = published.load();
                    for (int i = n > 3 ? n - 3 : 0; i < n; ++i)
                    {
                        void* b = Buffer(i & 0xFF, 16);
                        if (vov::vov_QELMS_Sys_QueueSend(handles[i].load(), b, 16) == 0)
                            ++accepted;
                        else
                        {
                            std::free(b);
                            ++refused;
                        }
                    }
                }
            });
    owner.join();
    for (auto& s : senders)
        s.join();
    EXPECT_GT(accepted.load() + refused.load(), 0);
}

TEST(SysQueueDefaultTest, PlainQueueWithoutWaiting)
{
    void* q = QELMS_Sys_QueueOpen_Default();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(QELMS_Sys_AddressToQueue_Default(QELMS_Sys_QueueToAddress_Default(q)), q);
    EXPECT_EQ(QELMS_Sys_GetCurrentThread_Default(), 0u);

    int length = 9;
    EXPECT_EQ(QELMS_Sys_QueueReceive_Default(q, &length, true, true), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(QELMS_Sys_QueueSend_Default(q, Buffer(1, 4), 4), 0);
    EXPECT_EQ(QELMS_Sys_QueueSend_Default(q, Buffer(2, 6), 6), 0);
    auto* p = static_cast<unsigned char*>(QELMS_Sys_QueueReceive_Default(q, &length, false, false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(p[0], 1);
    std::free(p);

    void* b = Buffer(3, 2);
    EXPECT_EQ(QELMS_Sys_QueueSend_Default(nullptr, b, 2), -1);
    EXPECT_EQ(QELMS_Sys_QueueReceive_Default(nullptr, &length, false, false), nullptr);
    std::free(b);
    QELMS_Sys_QueueClose_Default(q); // frees the buffer still queued
}

} // namespace
