#include "backend/support/taskqueue.h"

namespace qel
{

TaskQueue::TaskQueue() : failureCode(0), processDepth(0), wakePending(false) {}

TaskQueue::~TaskQueue()
{
    Stop();
}

Task::TaskData* TaskQueue::AppendTask(Task* task)
{
    if (task == nullptr)
        throw qel_base::Exception("AppendTask", __FILE__, __LINE__, qel_base::NullPointer);

    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    TaskEntry entry;
    entry.kind = TaskEntry::kTask;
    entry.task.reset(task);
    failureCode = 0;
    failureText.clear();
    queue.push_back(std::move(entry));
    Wake();
    return task->GetDataPtr();
}

void TaskQueue::AppendSync()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    queue.emplace_back();
    Wake();
}

void TaskQueue::AppendMessage(QELMS_Message& msg)
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    TaskEntry entry;
    entry.kind = TaskEntry::kMessage;
    entry.message = msg;
    queue.push_back(std::move(entry));
    Wake();
}

void TaskQueue::AppendFunction(const Function& fn)
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    TaskEntry entry;
    entry.kind = TaskEntry::kFunction;
    entry.function = fn;
    queue.push_back(std::move(entry));
    Wake();
}

bool TaskQueue::Process()
{
    std::unique_lock<std::recursive_mutex> lock(queueMutex);

    struct DepthGuard
    {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } depthGuard(processDepth);

    // Reap in starting order. A task's failure code is final once it is done,
    // so done is read first: a failure set just before done is never missed.
    for (auto i = activeTasks.begin(); i != activeTasks.end();)
    {
        const bool taskDone = i->task->IsDone();
        if (failureCode == 0)
        {
            failureCode = i->task->FailureCode(0);
            if (failureCode != 0)
                failureText = i->task->FailureText();
        }
        if (taskDone)
            i = activeTasks.erase(i);
        else
            ++i;
    }

    if (failureCode != 0)
    {
        Stop();
        return false;
    }

    if (!queue.empty())
    {
        TaskEntry& front = queue.front();
        switch (front.kind)
        {
        case TaskEntry::kTask:
        {
            activeTasks.push_back(front);
            queue.pop_front();
            activeTasks.back().task->Start([this]() { Notify(); });
            break;
        }
        case TaskEntry::kSync:
            if (!activeTasks.empty())
            {
                // Nothing passes before the running tasks end: wait for
                // a completion (or an append or a stop) rather than
                // have the caller ask again.
                if (processDepth != 1)
                    return false;
                WaitForWake(lock);
                return !queue.empty();
            }
            queue.pop_front();
            break;
        case TaskEntry::kMessage:
        {
            // Taken off first: sending consumes the message.
            QELMS_Message msg(std::move(front.message));
            queue.pop_front();
            try
            {
                QELMS_SendMessage(msg);
            }
            catch (const qel_base::Exception&)
            {
            }
            break;
        }
        case TaskEntry::kFunction:
        {
            // Taken off first: the function may change the queue.
            Function fn(std::move(front.function));
            queue.pop_front();
            try
            {
                fn(*this);
            }
            catch (const qel_base::Exception&)
            {
            }
            break;
        }
        default:
            queue.pop_front();
            break;
        }
    }

    // A nested call (from a queued function) must not wait: the mutex would
    // stay held by the outer call.
    if (queue.empty() && processDepth == 1)
        WaitForWake(lock);

    return !queue.empty();
}

void TaskQueue::Stop()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);

    for (auto& entry : activeTasks)
        entry.task->RequestStop();
    for (auto& entry : activeTasks)
        entry.task->Stop();

    activeTasks.clear();
    queue.clear();

    Wake();
}

void TaskQueue::Pause()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    for (auto& entry : activeTasks)
        entry.task->Pause();
}

void TaskQueue::Resume()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    for (auto& entry : activeTasks)
        entry.task->Resume();
}

bool TaskQueue::IsPaused()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    for (auto& entry : activeTasks)
        if (!entry.task->IsDone() && entry.task->IsPaused())
            return true;
    return false;
}

bool TaskQueue::IsHeld()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    bool any = false;
    for (auto& entry : activeTasks)
    {
        if (entry.task->IsDone())
            continue;
        if (!entry.task->IsHeld())
            return false;
        any = true;
    }
    return any;
}

bool TaskQueue::IsRunning()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    if (!queue.empty())
        return true;
    for (auto& entry : activeTasks)
        if (entry.task->IsRunning())
            return true;
    return false;
}

bool TaskQueue::IsDone()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    if (!queue.empty())
        return false;
    for (auto& entry : activeTasks)
        if (!entry.task->IsDone())
            return false;
    return true;
}

bool TaskQueue::Failed()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    return failureCode != 0;
}

int TaskQueue::FailureCode(int defval)
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    return failureCode == 0 ? defval : failureCode;
}

std::string TaskQueue::FailureText()
{
    std::lock_guard<std::recursive_mutex> lock(queueMutex);
    return failureText;
}

void TaskQueue::Notify()
{
    Wake();
}

void TaskQueue::Wake()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakePending = true;
    }
    processCondition.notify_one();
}

void TaskQueue::WaitForWake(std::unique_lock<std::recursive_mutex>& lock)
{
    // The wake mutex is taken before the queue mutex is let go, so an append
    // or a stop that follows the check above sets the pending flag only once
    // this thread is ready to see it.
    std::unique_lock<std::mutex> wakeLock(wakeMutex);
    lock.unlock();
    processCondition.wait(wakeLock, [this]() { return wakePending; });
    wakePending = false;
    wakeLock.unlock();
    lock.lock();
}

} // namespace qel
