/*
 * Runs real threads through BackendThread and checks their stack size and the rules for joining.
 * Each thread body leaves its findings in an atomic, which the test reads only after the join.
 */
#include "backend/support/backendthread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace
{

using qel::BackendThread;

// Gives 0 when the attributes cannot be read, which fails the size check below.
std::size_t CurrentStackSize()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0)
    {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(BackendThreadTest, RunsWithALargeStackAndJoins)
{
    std::atomic<std::size_t> stack{0};
    BackendThread thread([&] { stack.store(CurrentStackSize()); });
    EXPECT_TRUE(thread.Joinable());
    EXPECT_FALSE(thread.IsCurrentThread());
    EXPECT_TRUE(thread.Join());
    EXPECT_FALSE(thread.Joinable());
    EXPECT_FALSE(thread.Join());
    // 8 << 20 is 8388608 bytes, or 8 MiB.
    EXPECT_GE(stack.load(), std::size_t(8) << 20);
}

TEST(BackendThreadTest, NeverJoinsItselfAndSurvivesAnEscapingException)
{
    std::atomic<BackendThread*> self{nullptr};
    std::atomic<int> result{-1};
    auto thread = std::make_unique<BackendThread>(
        [&]
        {
            // The body may start before make_unique has returned, so it waits until the pointer is
            // published.
            while (self.load() == nullptr)
            {
            }
            result.store(self.load()->IsCurrentThread() && !self.load()->Join() ? 1 : 0);
            throw std::runtime_error("dropped");
        });
    self.store(thread.get());
    thread.reset(); // the destructor joins
    EXPECT_EQ(result.load(), 1);
}

} // namespace
