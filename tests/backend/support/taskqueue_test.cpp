#include "backend/support/taskqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testsupport/messagecollector.h"
#include "testsupport/probetask.h"

namespace
{

using qel::Task;
using qel::TaskQueue;
using qel_test::Probe;
using qel_test::ProbeTask;
using qel_test::WaitUntil;
using Behaviour = ProbeTask::Behaviour;

// Owns the task data of the tasks it makes, as scenes and views do.
class TaskQueueTest : public ::testing::Test
{
protected:
    ~TaskQueueTest() override
    {
        queue.reset(); // joins every task before their data go
    }

    ProbeTask* NewTask(Probe& p, Behaviour b)
    {
        data.push_back(std::make_unique<Task::TaskData>());
        return new ProbeTask(p, b, data.back().get());
    }

    // Calls Process until the condition holds; false after five seconds.
    // The condition is checked first: Process on an idle queue waits for the
    // next event.
    template <class Condition> bool ProcessUntil(Condition condition)
    {
        return WaitUntil(
            [&]
            {
                if (condition())
                    return true;
                queue->Process();
                return condition();
            });
    }

    std::vector<std::unique_ptr<Task::TaskData>> data;
    std::unique_ptr<TaskQueue> queue = std::make_unique<TaskQueue>();
};

TEST_F(TaskQueueTest, EmptyQueueIsDone)
{
    EXPECT_TRUE(queue->IsDone());
    EXPECT_FALSE(queue->IsRunning());
    EXPECT_FALSE(queue->IsPaused());
    EXPECT_FALSE(queue->Failed());
    EXPECT_EQ(queue->FailureCode(-31), -31);
}

TEST_F(TaskQueueTest, SyncHoldsTheNextTaskUntilTheFirstIsReaped)
{
    Probe a, b;
    std::atomic<bool> aFinishedWhenBRan{false};
    ProbeTask* taskA = NewTask(a, Behaviour::UntilReleased);
    ProbeTask* taskB = NewTask(b, Behaviour::Return);
    taskB->onRun = [&](ProbeTask&) { aFinishedWhenBRan.store(a.finished.load() == 1); };

    EXPECT_EQ(queue->AppendTask(taskA), data[0].get());
    queue->AppendSync();
    queue->AppendTask(taskB);

    EXPECT_TRUE(queue->Process()); // starts A
    ASSERT_TRUE(WaitUntil([&] { return a.runs.load() == 1; }));
    EXPECT_TRUE(queue->IsRunning());
    EXPECT_FALSE(queue->IsDone());

    // A control thread drives the queue: at the sync it waits for A's
    // completion instead of returning to be asked again.
    std::atomic<int> calls{0};
    std::thread control(
        [&]
        {
            while (!queue->IsDone() || b.finished.load() == 0)
            {
                queue->Process();
                ++calls;
            }
        });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
    const int callsWhileHeld = calls.load();
    EXPECT_EQ(b.runs.load(), 0);
    a.release.store(true);
    control.join();
    EXPECT_TRUE(aFinishedWhenBRan.load());
    // Held at the sync, the control thread made no more than a call or two
    // (one for a wake-up left from the appends), not a loop of polls.
    EXPECT_LE(callsWhileHeld, 2);
    EXPECT_FALSE(queue->Failed());
}

TEST_F(TaskQueueTest, ProcessWaitsAtASyncUntilATaskCompletes)
{
    Probe p;
    std::atomic<bool> passed{false};
    queue->AppendTask(NewTask(p, Behaviour::UntilReleased));
    queue->AppendSync();
    queue->AppendFunction([&](TaskQueue&) { passed.store(true); });
    EXPECT_TRUE(queue->Process()); // starts the task
    ASSERT_TRUE(WaitUntil([&] { return p.runs.load() == 1; }));
    queue->Notify(); // a stale wake-up: one early return at most
    EXPECT_TRUE(queue->Process());

    std::atomic<bool> returned{false};
    std::thread control(
        [&]
        {
            EXPECT_TRUE(queue->Process()); // the sync is still there
            returned.store(true);
        });
    qel_base::Delay(20);
    EXPECT_FALSE(returned.load());
    p.release.store(true);
    control.join();
    EXPECT_EQ(p.finished.load(), 1);
    EXPECT_FALSE(passed.load());
    EXPECT_TRUE(queue->Process()); // reaps the task and passes the sync
    EXPECT_FALSE(passed.load());
}

TEST_F(TaskQueueTest, TasksWithoutSyncRunInParallel)
{
    Probe shared;
    queue->AppendTask(NewTask(shared, Behaviour::UntilReleased));
    queue->AppendTask(NewTask(shared, Behaviour::UntilReleased));
    EXPECT_TRUE(queue->Process());
    EXPECT_FALSE(queue->Process());
    // Both run at once: neither can end before the release.
    ASSERT_TRUE(WaitUntil([&] { return shared.runs.load() == 2; }));
    EXPECT_EQ(shared.finished.load(), 0);
    shared.release.store(true);
    ASSERT_TRUE(ProcessUntil([&] { return queue->IsDone(); }));
    EXPECT_EQ(shared.finished.load(), 2);
}

TEST_F(TaskQueueTest, AFailingTaskStopsTheRestWithItsCode)
{
    Probe longRunning, failing;
    std::atomic<bool> functionRan{false};
    queue->AppendTask(NewTask(longRunning, Behaviour::Loop));
    queue->AppendTask(NewTask(failing, Behaviour::ThrowCoded));
    queue->AppendSync();
    queue->AppendFunction([&](TaskQueue&) { functionRan.store(true); });

    ASSERT_TRUE(ProcessUntil([&] { return queue->Failed(); }));
    EXPECT_EQ(queue->FailureCode(-31), qel_base::CannotParseInput);
    EXPECT_TRUE(queue->IsDone());
    EXPECT_FALSE(queue->IsRunning());
    EXPECT_EQ(longRunning.stopped.load(), 1);
    EXPECT_EQ(longRunning.finished.load(), 1);
    EXPECT_FALSE(functionRan.load());
    // A failed queue stays failed and never waits.
    EXPECT_FALSE(queue->Process());
    EXPECT_TRUE(queue->Failed());

    // A new task clears the failure.
    Probe next;
    queue->AppendTask(NewTask(next, Behaviour::Return));
    EXPECT_FALSE(queue->Failed());
    ASSERT_TRUE(ProcessUntil([&] { return next.finished.load() == 1 && queue->IsDone(); }));
    EXPECT_FALSE(queue->Failed());
}

TEST_F(TaskQueueTest, TheFirstFailureInStartingOrderWins)
{
    Probe first, second;
    std::atomic<bool> fail{false};
    ProbeTask* a = NewTask(first, Behaviour::ThrowStandard);
    ProbeTask* b = NewTask(second, Behaviour::ThrowCoded);
    // Both fail only once both run, so that one reaping sees both failures.
    a->onRun = b->onRun = [&](ProbeTask&) { WaitUntil([&] { return fail.load(); }); };
    queue->AppendTask(a);
    queue->AppendTask(b);
    queue->AppendSync();
    EXPECT_TRUE(queue->Process());
    EXPECT_TRUE(queue->Process());
    fail.store(true);
    ASSERT_TRUE(WaitUntil([&] { return first.finished.load() == 1 && second.finished.load() == 1; }));
    EXPECT_FALSE(queue->Process());
    EXPECT_EQ(queue->FailureCode(0), qel_base::Uncategorized);
    // The text goes with the failure that won.
    EXPECT_EQ(queue->FailureText(), "standard failure");
    EXPECT_TRUE(queue->IsDone());

    // A new task clears it with the code.
    Probe next;
    queue->AppendTask(NewTask(next, Behaviour::Return));
    EXPECT_EQ(queue->FailureText(), "");
}

TEST_F(TaskQueueTest, MessagesAndFunctions)
{
    qel_test::MessageCollector frontend({qel_base::FourCC("VOut")});
    std::vector<int> order;

    QELMS_Message good(qel_base::FourCC("CtrD"), qel_base::FourCC("VOut"), qel_base::FourCC("Note"));
    good.SetSourceAddress(frontend.Address());
    good.SetDestinationAddress(frontend.Address());
    // No source address: sending fails, and the entry is dropped.
    QELMS_Message bad(qel_base::FourCC("CtrD"), qel_base::FourCC("VOut"), qel_base::FourCC("Note"));
    bad.SetDestinationAddress(frontend.Address());

    queue->AppendFunction(
        [&](TaskQueue&)
        {
            order.push_back(1);
            throw qel_base::Exception("fn", __FILE__, __LINE__, "dropped");
        });
    queue->AppendMessage(bad);
    queue->AppendMessage(good);
    queue->AppendFunction(
        [&](TaskQueue& q)
        {
            order.push_back(2);
            // A function may change its own queue.
            q.AppendFunction([&](TaskQueue&) { order.push_back(3); });
        });
    EXPECT_TRUE(good.Exist(kQELMSMessageClassID)); // appended as a copy

    while (queue->Process())
    {
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue->IsDone());
    frontend.Drain();
    EXPECT_EQ(frontend.messages.size(), 1u);
}

TEST_F(TaskQueueTest, AFunctionThatStopsItsQueue)
{
    std::atomic<bool> later{false};
    queue->AppendFunction([](TaskQueue& q) { q.Stop(); });
    queue->AppendFunction([&](TaskQueue&) { later.store(true); });
    EXPECT_FALSE(queue->Process());
    EXPECT_FALSE(later.load());
    EXPECT_TRUE(queue->IsDone());
}

TEST_F(TaskQueueTest, ProcessOnAnEmptyQueueWaitsForAnAppend)
{
    std::atomic<int> result{-1};
    std::thread control([&] { result.store(queue->Process() ? 1 : 0); });
    qel_base::Delay(20);
    EXPECT_EQ(result.load(), -1);
    queue->AppendSync();
    control.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(TaskQueueTest, ProcessWaitsForATaskToComplete)
{
    Probe p;
    queue->AppendTask(NewTask(p, Behaviour::UntilReleased));
    EXPECT_FALSE(queue->Process()); // starts the task
    ASSERT_TRUE(WaitUntil([&] { return p.runs.load() == 1; }));

    std::atomic<bool> returned{false};
    std::thread control(
        [&]
        {
            queue->Process(); // nothing to do until the task completes
            returned.store(true);
        });
    qel_base::Delay(20);
    EXPECT_FALSE(returned.load());
    p.release.store(true);
    control.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(queue->IsDone());
}

// A control thread like a scene's: it drives the queue until told to end.
// Stopping the queue must wake it, however the two threads interleave; the
// wake-ups before the stop keep the control thread cycling through its wait.
TEST_F(TaskQueueTest, StoppingAnIdleQueueNeverHangs)
{
    for (int round = 0; round < 500; ++round)
    {
        TaskQueue q;
        std::atomic<bool> terminate{false};
        std::atomic<bool> ended{false};
        std::thread control(
            [&]
            {
                while (!terminate.load())
                    q.Process();
                ended.store(true);
            });
        for (int i = 0; i < round % 50; ++i)
        {
            q.Notify();
            std::this_thread::yield();
        }
        terminate.store(true);
        q.Stop();
        const bool woken = WaitUntil([&] { return ended.load(); });
        EXPECT_TRUE(woken) << "the stop was lost in round " << round;
        // Free a control thread whose wake-up was lost, so the test ends.
        while (!ended.load())
        {
            q.Notify();
            std::this_thread::yield();
        }
        control.join();
        if (!woken)
            break;
    }
}

TEST_F(TaskQueueTest, StopJoinsRunningAndPausedTasks)
{
    Probe running, paused, queued;
    queue->AppendTask(NewTask(running, Behaviour::Loop));
    queue->AppendTask(NewTask(paused, Behaviour::Loop));
    queue->AppendSync();
    queue->AppendTask(NewTask(queued, Behaviour::Return));
    EXPECT_TRUE(queue->Process());
    EXPECT_TRUE(queue->Process());
    ASSERT_TRUE(WaitUntil([&] { return running.steps.load() > 0 && paused.steps.load() > 0; }));

    queue->Pause();
    EXPECT_TRUE(queue->IsPaused());
    queue->Stop();
    EXPECT_EQ(running.stopped.load(), 1);
    EXPECT_EQ(paused.stopped.load(), 1);
    EXPECT_EQ(queued.runs.load(), 0);
    EXPECT_TRUE(queue->IsDone());
    EXPECT_FALSE(queue->IsPaused());
    EXPECT_FALSE(queue->Failed());
}

TEST_F(TaskQueueTest, PauseAffectsOnlyStartedTasks)
{
    Probe first, second;
    queue->AppendTask(NewTask(first, Behaviour::Loop));
    EXPECT_FALSE(queue->Process());
    ASSERT_TRUE(WaitUntil([&] { return first.steps.load() > 0; }));

    queue->Pause();
    EXPECT_TRUE(queue->IsPaused());
    EXPECT_FALSE(queue->IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return queue->IsHeld(); }));

    queue->AppendTask(NewTask(second, Behaviour::Loop));
    EXPECT_FALSE(queue->Process());
    // The task started after the pause runs, so the queue is not held.
    ASSERT_TRUE(WaitUntil([&] { return second.steps.load() > 10; }));
    EXPECT_TRUE(queue->IsRunning());
    EXPECT_FALSE(queue->IsHeld());

    queue->Resume();
    EXPECT_FALSE(queue->IsPaused());
    const long firstAtResume = first.steps.load();
    EXPECT_TRUE(WaitUntil([&] { return first.steps.load() > firstAtResume; }));
    queue->Stop();
}

} // namespace
