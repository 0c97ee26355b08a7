#include "backend/support/task.h"

#include <pthread.h>

#include <exception>
#include <new>

#include "backend/support/backendthread.h"

namespace qel
{

namespace
{

// The data of the task that runs on this thread; set by the task thread
// itself for as long as it runs its phases.
thread_local Task::TaskData* taskDataPtr = nullptr;

std::int64_t ClockMilliseconds(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return std::int64_t(ts.tv_sec) * 1000 + std::int64_t(ts.tv_nsec) / 1000000;
}

} // namespace

Task::TaskData::~TaskData()
{
    if (task != nullptr)
        task->taskData = nullptr;
}

Task::TaskData* Task::CurrentTaskData()
{
    return taskDataPtr;
}

void Task::CooperateCurrentTask()
{
    TaskData* td = taskDataPtr;
    if (td != nullptr && td->task != nullptr)
        td->task->Cooperate();
}

Task::Task(TaskData* td, const FatalErrorHandlerFunction& handler)
    : taskData(td), fatalErrorHandler(handler), stopRequested(false), paused(false), held(false), done(false),
      failureCode(0), realTime(-1), cpuTime(-1), timer(nullptr), cpuClock(), cpuClockValid(false),
      cpuClockStart(0), taskThreadId(), context(nullptr)
{
    if (td == nullptr)
        throw qel_base::Exception("Task", __FILE__, __LINE__,
                                  "Internal error: TaskData is NULL in Task constructor");
    // The thread-specific slot is set by the task's own thread when it starts
    // (see TaskThread), not here on the constructing thread.
    td->task = this;
}

Task::~Task()
{
    RequestStop();
    if (taskThread)
    {
        taskThread->Join();
        taskThread.reset();
    }
    if (taskData != nullptr)
    {
        if (taskDataPtr == taskData)
            taskDataPtr = nullptr;
        taskData->task = nullptr;
        taskData = nullptr;
    }
}

void Task::Start(const CompletionFunction& completion)
{
    if (done.load() || taskThread)
        return;
    try
    {
        taskThread = std::make_unique<BackendThread>([this, completion]() { TaskThread(completion); });
    }
    catch (...)
    {
        // No thread could be made: the task ends as failed at once, and the
        // owner is told as if it had run, so nothing waits for it.
        failureCode.store(qel_base::OutOfMemory, std::memory_order_release);
        done.store(true, std::memory_order_release);
        try
        {
            if (completion)
                completion();
        }
        catch (...)
        {
        }
    }
}

void Task::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        stopRequested.store(true);
    }
    pauseCondition.notify_all();
}

void Task::Pause()
{
    std::lock_guard<std::mutex> lock(pauseMutex);
    paused.store(true);
}

void Task::Resume()
{
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        paused.store(false);
    }
    pauseCondition.notify_all();
}

void Task::WaitWhilePaused()
{
    std::unique_lock<std::mutex> lock(pauseMutex);
    held.store(true);
    pauseCondition.wait(lock, [this] { return !paused.load() || stopRequested.load(); });
    held.store(false);
    if (stopRequested.load())
        throw StopThreadException();
}

void Task::Stop()
{
    RequestStop();
    if (taskThread && !taskThread->IsCurrentThread())
    {
        taskThread->Join();
        taskThread.reset();
    }
}

bool Task::IsRunning() const
{
    return taskThread != nullptr && !done.load() && !paused.load() && !stopRequested.load();
}

std::int64_t Task::ElapsedRealTime() const
{
    std::lock_guard<std::mutex> lock(timerMutex);
    if (timer == nullptr)
        throw qel_base::Exception("ElapsedRealTime", __FILE__, __LINE__, qel_base::NullPointer,
                                  "timer != NULL");
    return timer->ElapsedRealTime();
}

std::int64_t Task::ElapsedCPUTime() const
{
    std::lock_guard<std::mutex> lock(timerMutex);
    if (timer == nullptr)
        throw qel_base::Exception("ElapsedCPUTime", __FILE__, __LINE__, qel_base::NullPointer,
                                  "timer != NULL");
    if (std::this_thread::get_id() == taskThreadId)
        return timer->ElapsedCPUTime();
    // Another thread asks: read the task thread's own CPU clock.
    if (!cpuClockValid)
        return -1;
    return ClockMilliseconds(cpuClock) - cpuClockStart;
}

void Task::FatalErrorHandler(const qel_base::Exception& e)
{
    qel_base::Exception copy(e);
    ReportFatalError(copy);
}

void Task::ReportFatalError(qel_base::Exception& e) noexcept
{
    // A handler that fails while reporting must not take the thread down.
    try
    {
        if (fatalErrorHandler)
            fatalErrorHandler(e);
    }
    catch (...)
    {
    }
}

void Task::PublishTimer(qel_base::vovTimer* t)
{
    std::lock_guard<std::mutex> lock(timerMutex);
    timer = t;
    if (t != nullptr)
    {
        taskThreadId = std::this_thread::get_id();
        cpuClockValid = pthread_getcpuclockid(pthread_self(), &cpuClock) == 0;
        cpuClockStart = cpuClockValid ? ClockMilliseconds(cpuClock) : 0;
    }
}

void Task::HandleFailure(Phase phase, const std::exception_ptr& ex, bool setCode)
{
    int code = qel_base::Uncategorized;
    // The failure's own text; without memory for it, the code's text stands.
    std::string text;
    auto keep = [&text](const char* t) noexcept
    {
        try
        {
            text = t;
        }
        catch (...)
        {
            text.clear();
        }
    };
    try
    {
        std::rethrow_exception(ex);
    }
    catch (const std::bad_alloc& e)
    {
        if (phase == Phase::Running)
        {
            code = qel_base::OutOfMemory;
        }
        else
        {
            qel_base::Exception report("TaskThread", __FILE__, __LINE__, e.what());
            FatalErrorHandler(report);
        }
    }
    catch (qel_base::Exception& e)
    {
        ReportFatalError(e);
        // An exception without a code, or with code 0, still is a failure.
        if (e.error_code_set() && e.error_code() != 0)
            code = e.error_code();
        else
            keep(e.what());
    }
    catch (const std::exception& e)
    {
        keep(e.what());
        qel_base::Exception report("TaskThread", __FILE__, __LINE__, e.what());
        FatalErrorHandler(report);
    }
    catch (...)
    {
        const char* unknown = "An unknown error occured running a task!";
        if (phase == Phase::Stopping)
            unknown = "An unknown error occured stopping a task!";
        else if (phase == Phase::Finishing)
            unknown = "An unknown error occured finishing a task!";
        keep(unknown);
        qel_base::Exception report("TaskThread", __FILE__, __LINE__, unknown);
        FatalErrorHandler(report);
    }
    if (setCode)
    {
        failureText.swap(text);
        failureCode.store(code, std::memory_order_release);
    }
}

void Task::RunPhases()
{
    try
    {
        Run();
    }
    catch (const StopThreadException&)
    {
        try
        {
            Stopped();
        }
        catch (...)
        {
            HandleFailure(Phase::Stopping, std::current_exception(), true);
        }
    }
    catch (...)
    {
        HandleFailure(Phase::Running, std::current_exception(), true);
    }
}

void Task::TaskThread(const CompletionFunction& completion)
{
    // Code on this thread that does not know its task finds it here.
    taskDataPtr = taskData;

    int err = qel_base::NoError;
    try
    {
        err = QELMS_OpenContext(&context);
    }
    catch (const std::bad_alloc&)
    {
        err = qel_base::OutOfMemory;
    }
    catch (...)
    {
        err = qel_base::Uncategorized;
    }

    if (err != qel_base::NoError || context == nullptr)
    {
        // No phase runs; the owner is still told, so that nothing waits for
        // a completion that never comes.
        context = nullptr;
        failureCode.store(err != qel_base::NoError ? err : int(qel_base::InvalidContext),
                          std::memory_order_release);
        taskDataPtr = nullptr;
        done.store(true, std::memory_order_release);
    }
    else
    {
        try
        {
            qel_base::vovSysThreadStartup();
        }
        catch (...)
        {
        }

        {
            qel_base::vovTimer runTimer(true);
            PublishTimer(&runTimer);

            RunPhases();

            realTime.store(runTimer.ElapsedRealTime());
            cpuTime.store(runTimer.HasValidCPUTime() ? runTimer.ElapsedCPUTime() : -1);

            try
            {
                Finish();
            }
            catch (...)
            {
                HandleFailure(Phase::Finishing, std::current_exception(), false);
            }

            PublishTimer(nullptr);
        }

        // The slot is cleared before the task counts as done, since the owner
        // may delete the data from then on.
        taskDataPtr = nullptr;
        done.store(true, std::memory_order_release);

        try
        {
            qel_base::vovSysThreadCleanup();
        }
        catch (...)
        {
        }
        QELMS_CloseContext(context);
        context = nullptr;
    }

    try
    {
        if (completion)
            completion();
    }
    catch (...)
    {
    }
}

} // namespace qel
