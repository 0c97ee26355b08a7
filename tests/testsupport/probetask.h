// Test aid: a task whose behaviour is chosen per test and that records what
// happened to it.
#ifndef QEL_TESTS_TESTSUPPORT_PROBETASK_H
#define QEL_TESTS_TESTSUPPORT_PROBETASK_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/support/task.h"
#include "base/platform.h"

namespace qel_test
{

// What a probe task saw; outlives the task.
struct Probe
{
    std::atomic<int> runs{0};
    std::atomic<int> stopped{0};
    std::atomic<int> finished{0};
    std::atomic<int> completions{0};
    std::atomic<long> steps{0};
    std::atomic<bool> release{false};
    std::atomic<bool> doneAtCompletion{false};
    std::atomic<bool> slotSeenInRun{false};

    std::mutex mutex;
    std::vector<std::string> fatalTexts;
    std::vector<std::string> fatalFunctions;

    void RecordFatal(const qel_base::Exception& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        fatalTexts.push_back(e.what());
        fatalFunctions.push_back(e.function_name() != nullptr ? e.function_name() : "");
    }
    std::size_t FatalCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return fatalTexts.size();
    }
};

class ProbeTask : public qel::Task
{
public:
    enum class Behaviour
    {
        Return,          // ends at once
        Loop,            // cooperates until stopped
        LoopThroughSlot, // cooperates through the thread's slot until stopped
        UntilReleased,   // cooperates until probe.release is set
        ThrowCoded,      // qel_base::Exception with code -7
        ThrowUncoded,    // qel_base::Exception without a code
        ThrowStandard,   // std::runtime_error
        ThrowBadAlloc,   // std::bad_alloc
        ThrowOther,      // an int
        StoppedThrows,   // loops; Stopped throws an int
        FinishThrows     // returns; Finish throws an int
    };

    ProbeTask(Probe& p, Behaviour b, qel::Task::TaskData* data)
        : qel::Task(data, [&p](qel_base::Exception& e) { p.RecordFatal(e); }), probe(p), behaviour(b)
    {
    }
    ~ProbeTask() override { Stop(); }

    // Extra work inside Run, before the behaviour.
    std::function<void(ProbeTask&)> onRun;

protected:
    void Run() override
    {
        ++probe.runs;
        probe.slotSeenInRun.store(qel::Task::CurrentTaskData() == GetDataPtr() &&
                                  qel::Task::CurrentTaskData()->GetTask() == this);
        if (onRun)
            onRun(*this);
        switch (behaviour)
        {
        case Behaviour::Return:
        case Behaviour::FinishThrows:
            return;
        case Behaviour::Loop:
        case Behaviour::StoppedThrows:
            for (;;)
                Step();
        case Behaviour::LoopThroughSlot:
            for (;;)
            {
                ++probe.steps;
                qel::Task::CooperateCurrentTask();
                std::this_thread::yield();
            }
        case Behaviour::UntilReleased:
            while (!probe.release.load())
                Step();
            return;
        case Behaviour::ThrowCoded:
            throw qel_base::Exception("Run", __FILE__, __LINE__, qel_base::CannotParseInput, "coded failure");
        case Behaviour::ThrowUncoded:
            throw qel_base::Exception("Run", __FILE__, __LINE__, "uncoded failure");
        case Behaviour::ThrowStandard:
            throw std::runtime_error("standard failure");
        case Behaviour::ThrowBadAlloc:
            throw std::bad_alloc();
        case Behaviour::ThrowOther:
            throw 42;
        }
    }

    void Stopped() override
    {
        ++probe.stopped;
        if (behaviour == Behaviour::StoppedThrows)
            throw 1;
    }

    void Finish() override
    {
        ++probe.finished;
        if (behaviour == Behaviour::FinishThrows)
            throw 2;
    }

private:
    Probe& probe;
    Behaviour behaviour;

    void Step()
    {
        ++probe.steps;
        Cooperate();
        std::this_thread::yield();
    }
};

// Polls until the condition holds or five seconds have passed.
template <class Condition> bool WaitUntil(Condition condition)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        qel_base::Delay(1);
    }
    return true;
}

} // namespace qel_test

#endif
