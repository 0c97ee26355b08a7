/*
 * Runs a given function on a new POSIX thread. The constructor passes the object's own address to
 * the trampoline, which calls the stored function, so the object must stay at that address.
 * Joining clears the joinable flag, which keeps the destructor from waiting on the same handle
 * twice.
 */
#include "backend/support/backendthread.h"

#include <limits.h>

#include <system_error>

namespace qel
{

BackendThread::BackendThread(std::function<void()> fn, std::size_t stackSize)
    : body(std::move(fn)), handle(), joinable(false)
{
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0)
        throw std::system_error(err, std::generic_category(), "pthread_attr_init");
    // A size below the platform minimum would make pthread_attr_setstacksize fail, so it is raised
    // first.
    if (stackSize < std::size_t(PTHREAD_STACK_MIN))
        stackSize = std::size_t(PTHREAD_STACK_MIN);
    err = pthread_attr_setstacksize(&attr, stackSize);
    if (err == 0)
        err = pthread_create(&handle, &attr, &BackendThread::Trampoline, this);
    // The attributes are released on success and failure alike, before an error in err is thrown.
    pthread_attr_destroy(&attr);
    if (err != 0)
        throw std::system_error(err, std::generic_category(), "pthread_create");
    joinable = true;
}

BackendThread::~BackendThread()
{
    if (joinable)
    {
        // A thread that destroys its own handle cannot wait for itself: let
        // it run out on its own.
        if (IsCurrentThread())
            pthread_detach(handle);
        else
            pthread_join(handle, nullptr);
    }
}

bool BackendThread::Join()
{
    if (!joinable || IsCurrentThread())
        return false;
    pthread_join(handle, nullptr);
    joinable = false;
    return true;
}

bool BackendThread::IsCurrentThread() const
{
    return pthread_equal(handle, pthread_self()) != 0;
}

void* BackendThread::Trampoline(void* arg)
{
    auto* self = static_cast<BackendThread*>(arg);
    try
    {
        self->body();
    }
    catch (...)
    {
        // Nothing may leave a thread's start routine.
    }
    return nullptr;
}

} // namespace qel
