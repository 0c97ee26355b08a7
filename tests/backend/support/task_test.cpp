/*
 * Runs probe tasks on real threads and checks how a task reports its outcome, its pauses and its
 * times. A test builds a task over a TaskData, starts it with a completion callback, waits on the
 * probe's atomic counters and then calls Stop before it reads the final codes and consumed times.
 * The probe is shared by the test thread and the task thread, so its recorded texts are read under
 * its mutex. The waits matter: without them a stop or pause could arrive before the task has
 * entered its loop.
 */
#include "backend/support/task.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <memory>

#include "testsupport/probetask.h"

namespace
{

using qel::Task;
using qel_test::Probe;
using qel_test::ProbeTask;
using qel_test::WaitUntil;
using Behaviour = ProbeTask::Behaviour;
using Clock = std::chrono::steady_clock;

// Counts only the CPU time of the calling thread, so sleeping does not advance it. The nanoseconds
// are cut to whole milliseconds: 1 s and 2,999,999 ns give 1002.
std::int64_t ThreadCPUMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class TaskTest : public ::testing::Test
{
protected:
    std::unique_ptr<ProbeTask> Make(Behaviour b) { return std::make_unique<ProbeTask>(probe, b, data.get()); }

    // The callback keeps references to the fixture and the task, so both must outlive the run. It
    // stores doneAtCompletion before it raises the count, so a test that has seen the count can
    // rely on the flag.
    void StartAndRecord(ProbeTask& task)
    {
        task.Start(
            [this, &task]()
            {
                probe.doneAtCompletion.store(task.IsDone());
                ++probe.completions;
            });
    }

    Probe probe;
    std::unique_ptr<Task::TaskData> data = std::make_unique<Task::TaskData>();
};

TEST_F(TaskTest, NormalRun)
{
    auto task = Make(Behaviour::Return);
    EXPECT_EQ(data->GetTask(), task.get());
    // Consumed times read -1 until a run has ended; after it they are zero or more, even for a run
    // shorter than a millisecond.
    EXPECT_EQ(task->ConsumedRealTime(), -1);
    EXPECT_EQ(task->ConsumedCPUTime(), -1);
    StartAndRecord(*task);
    ASSERT_TRUE(WaitUntil([&] { return probe.completions.load() == 1; }));
    task->Stop();

    EXPECT_TRUE(task->IsDone());
    EXPECT_TRUE(probe.doneAtCompletion.load());
    EXPECT_EQ(probe.runs.load(), 1);
    // The run had already returned when Stop was called, so Stopped is not entered; finishing
    // happens either way.
    EXPECT_EQ(probe.stopped.load(), 0);
    EXPECT_EQ(probe.finished.load(), 1);
    // The argument is what a task without a failure answers, so 0 gives 0 and -31 gives -31. A
    // task that did fail answers with its own code instead.
    EXPECT_EQ(task->FailureCode(0), 0);
    EXPECT_EQ(task->FailureCode(-31), -31);
    EXPECT_GE(task->ConsumedRealTime(), 0);
    EXPECT_GE(task->ConsumedCPUTime(), 0);
    EXPECT_EQ(probe.FatalCount(), 0u);

    // A task runs at most once.
    StartAndRecord(*task);
    task->Stop();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.completions.load(), 1);

    // The TaskData outlives its task here, and the task's destructor has to take its pointer out
    // of it, or GetTask would return a dangling one.
    task.reset();
    EXPECT_EQ(data->GetTask(), nullptr);
}

TEST_F(TaskTest, NullDataIsRefused)
{
    try
    {
        ProbeTask task(probe, Behaviour::Return, nullptr);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Internal error: TaskData is NULL in Task constructor");
        EXPECT_STREQ(e.function_name(), "Task");
    }
}

// One way for a task to go wrong, with what the caller should see afterwards: the code, the text
// sent to the fatal error handler and the text kept for the report.
struct FailureCase
{
    Behaviour behaviour;
    int code;
    const char* fatalText;   // null: the handler is not called
    const char* failureText; // what the failure is reported with besides its code
};

TEST_F(TaskTest, FailuresBecomeCodesAndReports)
{
    // A failure whose exception has no code keeps its own text for the
    // report, so that the catch-all code's text does not stand for it.
    const FailureCase cases[] = {
        {Behaviour::ThrowCoded, qel_base::CannotParseInput, "coded failure", ""},
        {Behaviour::ThrowUncoded, qel_base::Uncategorized, "uncoded failure", "uncoded failure"},
        {Behaviour::ThrowStandard, qel_base::Uncategorized, "standard failure", "standard failure"},
        {Behaviour::ThrowBadAlloc, qel_base::OutOfMemory, nullptr, ""},
        {Behaviour::ThrowOther, qel_base::Uncategorized, "An unknown error occured running a task!",
         "An unknown error occured running a task!"},
        {Behaviour::FinishThrows, 0, "An unknown error occured finishing a task!", ""},
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.behaviour));
        // A fresh probe and TaskData for each case keep the counts and recorded texts of one
        // failure out of the next.
        Probe p;
        auto td = std::make_unique<Task::TaskData>();
        ProbeTask task(p, c.behaviour, td.get());
        task.Start([] {});
        ASSERT_TRUE(WaitUntil([&] { return task.IsDone(); }));
        task.Stop();
        // FinishThrows expects 0 because its run succeeded: an exception while finishing reaches
        // the handler but does not make the task a failed one.
        EXPECT_EQ(task.FailureCode(0), c.code);
        EXPECT_EQ(task.FailureText(), c.failureText);
        EXPECT_EQ(p.finished.load(), 1);
        EXPECT_GE(task.ConsumedRealTime(), 0);
        std::lock_guard<std::mutex> lock(p.mutex);
        if (c.fatalText == nullptr)
        {
            EXPECT_TRUE(p.fatalTexts.empty());
        }
        else
        {
            ASSERT_EQ(p.fatalTexts.size(), 1u);
            EXPECT_EQ(p.fatalTexts[0], c.fatalText);
        }
    }
}

TEST_F(TaskTest, StopReachesTheTaskAtItsCooperationPoint)
{
    auto task = Make(Behaviour::Loop);
    StartAndRecord(*task);
    ASSERT_TRUE(WaitUntil([&] { return probe.steps.load() > 10; }));
    EXPECT_TRUE(task->IsRunning());
    task->Stop();

    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(probe.stopped.load(), 1);
    EXPECT_EQ(probe.finished.load(), 1);
    EXPECT_EQ(probe.completions.load(), 1);
    // A stop that Stopped handles quietly is no failure.
    EXPECT_EQ(task->FailureCode(0), 0);
    EXPECT_EQ(probe.FatalCount(), 0u);
}

TEST_F(TaskTest, StoppedThatThrowsIsReported)
{
    auto task = Make(Behaviour::StoppedThrows);
    StartAndRecord(*task);
    // The exception under test comes from the handling of the stop, so the task must be in its
    // loop before Stop is called.
    ASSERT_TRUE(WaitUntil([&] { return probe.steps.load() > 0; }));
    task->Stop();
    EXPECT_EQ(task->FailureCode(0), qel_base::Uncategorized);
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_EQ(probe.fatalTexts.size(), 1u);
    EXPECT_EQ(probe.fatalTexts[0], "An unknown error occured stopping a task!");
    EXPECT_EQ(probe.fatalFunctions[0], "TaskThread");
}

TEST_F(TaskTest, PauseHoldsTheTaskAndResumeReleasesIt)
{
    auto task = Make(Behaviour::Loop);
    StartAndRecord(*task);
    ASSERT_TRUE(WaitUntil([&] { return probe.steps.load() > 10; }));

    task->Pause();
    EXPECT_TRUE(task->IsPaused());
    EXPECT_FALSE(task->IsRunning());
    // The step in progress completes; then the task waits in its pause.
    ASSERT_TRUE(WaitUntil([&] { return task->IsHeld(); }));
    // Read only once the task is held, since the step in progress at Pause may still raise the
    // count.
    const long atHold = probe.steps.load();
    qel_base::Delay(50);
    EXPECT_EQ(probe.steps.load(), atHold);
    EXPECT_TRUE(task->IsHeld());

    task->Resume();
    // Steps made between Resume and this read are simply left out; ten more after it prove that
    // the loop runs again.
    const long atResume = probe.steps.load();
    EXPECT_TRUE(WaitUntil([&] { return probe.steps.load() > atResume + 10; }));
    EXPECT_FALSE(task->IsHeld());
    task->Stop();
    EXPECT_EQ(probe.stopped.load(), 1);
}

TEST_F(TaskTest, StopWhilePausedEndsThePauseLoop)
{
    auto task = Make(Behaviour::Loop);
    StartAndRecord(*task);
    ASSERT_TRUE(WaitUntil([&] { return probe.steps.load() > 10; }));
    task->Pause();
    // Gives the task time to finish its step and enter the pause loop, so that Stop meets it
    // asleep there. The two-second bound below allows for about twenty of its sleeps.
    qel_base::Delay(20);

    const auto before = Clock::now();
    task->Stop();
    const auto took = Clock::now() - before;
    // The pause loop sleeps 100 ms between its checks.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(probe.stopped.load(), 1);
    EXPECT_EQ(probe.finished.load(), 1);
    EXPECT_EQ(task->FailureCode(0), 0);
}

TEST_F(TaskTest, TheTaskThreadFindsItsTaskThroughTheSlot)
{
    auto task = Make(Behaviour::LoopThroughSlot);
    // The constructing thread's slot is not touched.
    EXPECT_EQ(Task::CurrentTaskData(), nullptr);
    // Outside a task thread the cooperation through the slot does nothing.
    EXPECT_NO_THROW(Task::CooperateCurrentTask());

    StartAndRecord(*task);
    ASSERT_TRUE(WaitUntil([&] { return probe.steps.load() > 10; }));
    task->Stop();

    EXPECT_TRUE(probe.slotSeenInRun.load());
    EXPECT_EQ(probe.stopped.load(), 1);
    EXPECT_EQ(task->FailureCode(0), 0);
    EXPECT_EQ(Task::CurrentTaskData(), nullptr);
}

TEST_F(TaskTest, CPUTimeIsTheTaskThreadsOwn)
{
    // The task sleeps while this thread burns CPU: its CPU time stays small.
    auto sleeper = Make(Behaviour::Return);
    // The hook is set before Start because the task thread calls it during the run.
    sleeper->onRun = [](ProbeTask&) { qel_base::Delay(80); };
    sleeper->Start([] {});
    // Spinning for 80 ms of this thread's CPU time takes at least as long in real time, so it
    // spans the sleep. A clock for the whole process would charge the sleeper with about 80 ms,
    // well over the limit of 40.
    const std::int64_t spinUntil = ThreadCPUMilliseconds() + 80;
    while (ThreadCPUMilliseconds() < spinUntil)
    {
    }
    sleeper->Stop();
    EXPECT_GE(sleeper->ConsumedRealTime(), 79);
    EXPECT_LT(sleeper->ConsumedCPUTime(), 40);

    // The task burns CPU while this thread sleeps; its elapsed CPU time read
    // from here is the task's.
    Probe p;
    auto td = std::make_unique<Task::TaskData>();
    // Runs until release is set, so its timers can be read from this thread while it is still
    // busy.
    ProbeTask burner(p, Behaviour::UntilReleased, td.get());
    burner.Start([] {});
    ASSERT_TRUE(WaitUntil([&] { return p.steps.load() > 0; }));
    EXPECT_TRUE(WaitUntil([&] { return burner.ElapsedCPUTime() >= 30; }));
    EXPECT_GE(burner.ElapsedRealTime(), 25);
    p.release.store(true);
    burner.Stop();
    // Both clocks count whole milliseconds from slightly different starts.
    EXPECT_GE(burner.ConsumedCPUTime(), 25);

    // Without a running thread there is no timer.
    EXPECT_THROW(burner.ElapsedRealTime(), qel_base::Exception);
    EXPECT_THROW(burner.ElapsedCPUTime(), qel_base::Exception);
}

} // namespace
