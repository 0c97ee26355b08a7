// Starting and stopping the render back end: its main thread owns the back
// end's message context, accepts one front end and serves the render
// protocol until it is told to end.
#ifndef QEL_BACKEND_QELTRACE_H
#define QEL_BACKEND_QELTRACE_H

#include <functional>

#include "base/qelms.h"

namespace qel
{
class BackendThread;
}

// Starts the back end unless it runs already and returns its main thread.
// threadExit runs on the main thread when that ends and must not be empty.
// When addressOut is given it receives the address to which the front end
// sends its commands. Raises when the thread cannot start its message
// context.
qel::BackendThread* qeltrace_init(const std::function<void()>& threadExit, QELMSAddress* addressOut);
// Stops the back end and waits until its main thread has ended.
void qeltrace_terminate();
// Whether the main thread has ended since the last qeltrace_init.
bool qeltrace_terminated();

#endif
