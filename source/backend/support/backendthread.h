// A joinable thread with an explicit stack size. Task and render threads
// recurse deeply (rays and texture lists live on the stack), so they get far
// more than the platform's default.
#ifndef QEL_BACKEND_SUPPORT_BACKENDTHREAD_H
#define QEL_BACKEND_SUPPORT_BACKENDTHREAD_H

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qel
{

class BackendThread
{
public:
    static constexpr std::size_t kDefaultStackSize = std::size_t(16) << 20;

    // Starts the thread at once. Throws std::system_error when the thread
    // cannot be created. An exception that escapes the body is dropped.
    explicit BackendThread(std::function<void()> body, std::size_t stackSize = kDefaultStackSize);
    // Joins a thread that was not joined yet.
    ~BackendThread();

    BackendThread(const BackendThread&) = delete;
    BackendThread& operator=(const BackendThread&) = delete;

    // Waits for the thread to end. A thread never joins itself: called on the
    // thread itself, this does nothing and returns false.
    bool Join();
    bool IsCurrentThread() const;
    bool Joinable() const { return joinable; }

private:
    static void* Trampoline(void* arg);

    std::function<void()> body;
    pthread_t handle;
    bool joinable;
};

} // namespace qel

#endif
