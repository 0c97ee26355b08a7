// The queue of tasks, synchronisation points, messages and functions that a
// scene or a view runs. Its owner's control thread advances it one step at a
// time with Process.
#ifndef QEL_BACKEND_SUPPORT_TASKQUEUE_H
#define QEL_BACKEND_SUPPORT_TASKQUEUE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "backend/support/task.h"
#include "base/qelmscpp.h"

namespace qel
{

class TaskQueue
{
public:
    typedef std::function<void(TaskQueue&)> Function;

    TaskQueue();
    ~TaskQueue();

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Takes ownership of the task, clears the failure code and returns the
    // task's data, which the caller keeps (and deletes once the task is done).
    Task::TaskData* AppendTask(Task* task);
    // Passes only when every task started before it has finished and has
    // been reaped.
    void AppendSync();
    void AppendMessage(QELMS_Message& msg);
    void AppendFunction(const Function& fn);

    // One step: reaps finished tasks, stops everything on a failure, then
    // handles at most one entry. Waits while the queue is empty, or while a
    // synchronisation point holds it for running tasks, until an append, a
    // task's completion or Stop. True while entries remain. A call nested in
    // a queued function never waits.
    bool Process();

    // Stops and joins every active task and discards every entry. The
    // failure code stays.
    void Stop();
    // Affect only tasks already started.
    void Pause();
    void Resume();

    bool IsPaused();
    // Some started task is paused, and every one not done is held in its
    // pause: nothing more comes from the queue's tasks until they resume.
    bool IsHeld();
    bool IsRunning();
    bool IsDone();
    bool Failed();
    int FailureCode(int defval = 0);
    // The failing task's own text when its failure carried no error code
    // (Task::FailureText); empty otherwise.
    std::string FailureText();

    // Wakes a waiting Process; the completion callback of every task the
    // queue starts. Never takes the queue mutex, so task threads never block
    // on it.
    void Notify();

private:
    struct TaskEntry
    {
        enum Kind
        {
            kTask = 0,
            kSync = 1,
            kMessage = 2,
            kFunction = 3
        };

        int kind = kSync;
        std::shared_ptr<Task> task;
        QELMS_Message message;
        Function function;
    };

    std::deque<TaskEntry> queue;
    std::list<TaskEntry> activeTasks;
    std::recursive_mutex queueMutex;
    int failureCode;
    std::string failureText;
    int processDepth;

    // A wake-up is remembered until a waiting Process takes it, so one that
    // comes before the wait begins is not lost.
    std::mutex wakeMutex;
    std::condition_variable processCondition;
    bool wakePending;

    void Wake();
    void WaitForWake(std::unique_lock<std::recursive_mutex>& lock);
};

} // namespace qel

#endif
