// A unit of back-end work on a thread of its own, with cooperative stop and
// pause and a handler that reports its fatal errors.
#ifndef QEL_BACKEND_SUPPORT_TASK_H
#define QEL_BACKEND_SUPPORT_TASK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/platform.h"
#include "base/qelms.h"

namespace qel
{

class BackendThread;

class Task
{
public:
    // The per-thread data of a task. The task does not own it: whoever made
    // the task keeps the data and deletes it once the task is done.
    class TaskData
    {
        friend class Task;

    public:
        TaskData() : task(nullptr) {}
        // Data deleted before their finished task leave it without data.
        virtual ~TaskData();

        // The task using the data, or null.
        Task* GetTask() const { return task; }

    private:
        Task* task;
    };

    // Thrown at a cooperation point to unwind a task that was asked to stop.
    class StopThreadException
    {
    };

    typedef std::function<void(qel_base::Exception&)> FatalErrorHandlerFunction;
    typedef std::function<void()> CompletionFunction;

    Task(TaskData* td, const FatalErrorHandlerFunction& handler);
    // Stops and joins the thread. A subclass whose phases use its own members
    // calls Stop in its own destructor, before those members go.
    virtual ~Task();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Starts the task's thread; completion runs on that thread when the task
    // is done. A task runs at most once: later calls do nothing.
    void Start(const CompletionFunction& completion);
    // Asks the task to stop and waits until its thread has ended.
    void Stop();
    // Also wakes a task held by a pause.
    void RequestStop();
    void Pause();
    void Resume();

    bool IsPaused() const { return paused.load(); }
    // Paused and waiting in its cooperation check: until it is resumed the
    // task does no more work and sends nothing.
    bool IsHeld() const { return held.load(); }
    bool IsStopRequested() const { return stopRequested.load(); }
    bool IsDone() const { return done.load(std::memory_order_acquire); }
    // Started, and neither done, paused nor asked to stop.
    bool IsRunning() const;

    // The failure code, or defval while there is none.
    int FailureCode(int defval = 0) const
    {
        const int code = failureCode.load(std::memory_order_acquire);
        return code == 0 ? defval : code;
    }

    // The text of the exception that ended the run when it carried no
    // error code of its own, so that the failure can be reported with its
    // text rather than the catch-all code's; empty for any other run.
    std::string FailureText() const
    {
        return failureCode.load(std::memory_order_acquire) != 0 ? failureText : std::string();
    }

    // Milliseconds that the run took; -1 until it has ended (CPU time also
    // when the timer has none).
    std::int64_t ConsumedRealTime() const { return realTime.load(); }
    std::int64_t ConsumedCPUTime() const { return cpuTime.load(); }
    // Milliseconds since the run started, while it runs. The CPU time is that
    // of the task's own thread, whichever thread asks.
    std::int64_t ElapsedRealTime() const;
    std::int64_t ElapsedCPUTime() const;

    TaskData* GetDataPtr() const { return taskData; }

    // The message context of the task's thread, through which the task asks
    // the front end and waits for its answer; null outside the run.
    QELMSContext GetContext() const { return context; }

    // Hands a copy of the exception to the fatal-error handler.
    void FatalErrorHandler(const qel_base::Exception& e);

    // The cooperation check: unwinds the task when a stop was asked for and
    // holds it while it is paused. Lock-free unless the task is paused.
    void Cooperate()
    {
        if (stopRequested.load(std::memory_order_relaxed))
            throw StopThreadException();
        if (paused.load(std::memory_order_relaxed))
            WaitWhilePaused();
    }

    // The data of the task running on the calling thread, or null on a thread
    // that runs no task.
    static TaskData* CurrentTaskData();
    // The cooperation check of the task running on the calling thread, for
    // code that does not know its task; does nothing on other threads.
    static void CooperateCurrentTask();

protected:
    virtual void Run() = 0;
    // Called when Run was unwound by a stop request.
    virtual void Stopped() = 0;
    // Called after Run in every case.
    virtual void Finish() = 0;

private:
    enum class Phase
    {
        Running,
        Stopping,
        Finishing
    };

    TaskData* taskData;
    FatalErrorHandlerFunction fatalErrorHandler;
    std::atomic<bool> stopRequested;
    std::atomic<bool> paused;
    std::atomic<bool> held;
    std::atomic<bool> done;
    std::atomic<int> failureCode;
    // Written once, before failureCode is set, and only read after it.
    std::string failureText;
    std::atomic<std::int64_t> realTime;
    std::atomic<std::int64_t> cpuTime;

    // A paused task waits here until it is resumed or asked to stop.
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;

    // The running thread's timer and CPU clock; guarded by timerMutex so that
    // other threads may read the elapsed times safely.
    mutable std::mutex timerMutex;
    qel_base::vovTimer* timer;
    clockid_t cpuClock;
    bool cpuClockValid;
    std::int64_t cpuClockStart;
    std::thread::id taskThreadId;

    std::unique_ptr<BackendThread> taskThread;
    QELMSContext context;

    void WaitWhilePaused();
    void TaskThread(const CompletionFunction& completion);
    void RunPhases();
    void HandleFailure(Phase phase, const std::exception_ptr& ex, bool setCode);
    void ReportFatalError(qel_base::Exception& e) noexcept;
    void PublishTimer(qel_base::vovTimer* t);
};

} // namespace qel

#endif
