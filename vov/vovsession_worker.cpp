// The session's worker: initialisation, the worker thread that runs the
// front end's state machine and message handling, and the shut-down.
#include "vov/vovsession.h"

#include <chrono>

#include "backend/qeltrace.h"
#include "base/protocolkeys.h"
#include "base/qelmssys.h"
#include "vov/unix/sysqueue.h"
#include "vov/vovconsole.h"
#include "vov/vovfrontend.h"
#include "vov/vovplatformbase.h"

namespace qel
{

// The worker's message context and address, and the back end's address.
// Only one session runs at a time, so one set serves the process.
static QELMSContext QELMS_GUI_Context = nullptr;
static QELMSAddress GUIThreadAddr = QELMSInvalidAddress;
// Written by the back end's thread as it ends, read by the worker.
static std::atomic<QELMSAddress> RenderThreadAddr{QELMSInvalidAddress};

} // namespace qel

namespace
{

QELMSContext QELMS_Output_Context = nullptr;

using namespace qel_base::Protocol;

// Time Initialize gives the worker to set up.
constexpr auto kWorkerStartWait = std::chrono::seconds(3);
// How long a failed worker handles queued messages before it stops the
// state machine.
constexpr std::int64_t kFailureDrainMs = 2500;
// The least time between two write-outs of the render-state records while
// the front end keeps receiving blocks.
constexpr auto kStateFlushInterval = std::chrono::milliseconds(100);
// How far the back end's threads may run ahead of the worker: buffers and
// bytes queued for it, beyond which they wait. A cancel is acted on once
// the worker has worked through what is queued before it.
constexpr int kWorkerQueueBuffers = 256;
constexpr std::size_t kWorkerQueueBytes = std::size_t(64) << 20;

} // namespace

namespace vov
{

// ---------------------------------------------------------------------------
// Initialisation, worker and shut-down

int vovSession::Initialize(vovDestInfo* dest, vovAuthInfo* auth)
{
    std::unique_lock<std::mutex> lock(m_InitializeMutex);
    if (dest != nullptr || auth != nullptr)
    {
        m_LastError = kUnknownFailure;
        return kUnknownFailure;
    }
    bool expected = false;
    if (!m_Initialized.compare_exchange_strong(expected, true))
    {
        m_LastError = kOneSessionOnly;
        return kOneSessionOnly;
    }
    if (m_WorkerThread)
    {
        // The worker of an earlier Initialize that was not shut down: one
        // that has ended is joined, a running one refuses the new start.
        if (!m_WorkerEndedFlag)
        {
            m_Initialized = false;
            m_LastError = kOneSessionOnly;
            return kOneSessionOnly;
        }
        if (m_WorkerThread->joinable())
            m_WorkerThread->join();
        m_WorkerThread.reset();
    }
    m_IsInitialized = true;

    Reset();
    m_WorkerEndedFlag = false;
    m_ShutdownRequested = false;
    m_WorkerReady = false;
    m_BackendState = 0;
    {
        std::lock_guard<std::mutex> eventLock(m_EventMutex);
        m_Status = 0;
        m_EventMask = -1;
    }
    m_LastError = 0;

    // This session's handlers and file checks are the current ones while its
    // worker runs.
    {
        std::lock_guard<std::mutex> currentLock(m_CurrentMutex);
        MakeCurrentLocked();
    }
    InstallFileAccessChecks();

    const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
    try
    {
        m_WorkerThread = std::make_unique<std::thread>(vovSessionWorker(this));
    }
    catch (const std::exception&)
    {
        m_IsInitialized = false;
        m_Initialized = false;
        m_LastError = kUnknownFailure;
        return kUnknownFailure;
    }

    const bool settled =
        m_WorkerStarted.wait_until(lock, deadline, [this] { return m_WorkerReady || m_LastError != 0; });
    if (!settled)
    {
        m_ShutdownRequested = true;
        m_IsInitialized = false;
        m_Initialized = false;
        m_LastError = kWorkerStartTimeout;
        return kWorkerStartTimeout;
    }
    if (m_LastError != 0)
    {
        lock.unlock();
        m_WorkerThread->join();
        m_WorkerThread.reset();
        return m_LastError;
    }

    lock.unlock();
    NotifyEvent(EventStateChanged);
    AppendStreamMessage(DividerText, "", false);
    return 0;
}

void vovSession::BackendThreadNotify()
{
    m_BackendFailed = true;
    qel::RenderThreadAddr = QELMSInvalidAddress;
    {
        // The worker never deletes the front end while this holds the lock.
        std::lock_guard<std::mutex> lock(m_FrontendMutex);
        VirtualFrontEnd* frontend = m_Frontend;
        if (frontend != nullptr)
            frontend->InvalidateBackend();
    }
    WakeWorker();
}

void vovSession::vovSessionWorker::operator()() const
{
    try
    {
        m_Session->WorkerThread();
    }
    catch (...)
    {
        // Nothing may leave the thread's entry.
    }
}

void vovSession::WorkerThreadStartup() {}

void vovSession::WorkerThreadShutdown() {}

void vovSession::SetupFailed(int code)
{
    std::lock_guard<std::mutex> lock(m_InitializeMutex);
    m_LastError = code;
    m_WorkerStarted.notify_all();
}

void vovSession::WorkerThread()
{
    WorkerThreadStartup();

    if (!QELMS_Init())
    {
        SetupFailed(kMessagingInitFailed);
        FinishWorker();
        return;
    }
    QELMSContext context = nullptr;
    if (QELMS_OpenContext(&context) != 0 || context == nullptr)
    {
        SetupFailed(kContextOpenFailed);
        FinishWorker();
        return;
    }
    qel::QELMS_GUI_Context = context;
    if (QELMS_GetContextAddress(context, &qel::GUIThreadAddr) != 0)
    {
        QELMS_CloseContext(context);
        SetupFailed(kConnectFailed);
        FinishWorker();
        return;
    }
    // The back end's threads wait rather than queue without bound when this
    // thread falls behind. Other threads wake it through the queue.
    void* queue = vov_QELMS_Sys_AddressToQueue(qel::GUIThreadAddr);
    vov_QELMS_Sys_QueueBound(queue, kWorkerQueueBuffers, kWorkerQueueBytes);
    m_WorkerQueue = queue;

    // A back end that does not start or a front end that cannot connect
    // ends the worker like a failed connection, with everything undone.
    QELMS_Object connect(kObjectControl);
    try
    {
        QELMSAddress backend = QELMSInvalidAddress;
        m_BackendFailed = false;
        m_BackendThread = qeltrace_init([this] { BackendThreadNotify(); }, &backend);
        qel::RenderThreadAddr = backend;
        QELMS_Output_Context = context;
        m_Console = std::make_shared<vovConsole>(this, int(m_ConsoleWidth));
        m_Frontend = new VirtualFrontEnd(this, QELMS_Output_Context, qel::RenderThreadAddr, connect, nullptr,
                                         m_Console);
    }
    catch (...)
    {
        m_BackendThread = nullptr;
        m_WorkerQueue = nullptr;
        vov_QELMS_Sys_QueueBound(queue, 0, 0);
        try
        {
            qeltrace_terminate();
        }
        catch (...)
        {
        }
        QELMS_CloseContext(context);
        QELMS_Output_Context = nullptr;
        SetupFailed(kConnectFailed);
        FinishWorker();
        return;
    }

    {
        std::lock_guard<std::mutex> lock(m_InitializeMutex);
        m_BackendState = int(m_Frontend.load()->GetState());
        m_WorkerReady = true;
        m_WorkerStarted.notify_all();
    }

    while (!m_ShutdownRequested)
    {
        try
        {
            WorkerPass(context);
        }
        catch (const vovCriticalError& e)
        {
            m_Failed = true;
            m_LastError = kCriticalError;
            NotifyCriticalError(e.what(), e.File().c_str(), e.Line());
            break;
        }
        catch (...)
        {
            m_Failed = true;
            m_LastError = kUnexpectedException;
            break;
        }
    }

    WorkerExit(context);
}

void vovSession::WorkerPass(QELMSContext context)
{
    if (m_BackendFailed)
        throw vovCriticalError("Backend worker thread shut down prematurely: please re-start Vantor.",
                               std::string(), 0);
    try
    {
        // Every message is followed by a step of the state machine. The
        // worker waits for the next message only when a step changed
        // nothing; the wait ends early when the worker is called.
        bool stepped = ProcessFrontend();
        while (!WorkerCalled())
        {
            // Nothing waits to be handled: the render-state file is brought
            // up to date before the wait, at most every kStateFlushInterval
            // while blocks stream in (a wait lasts 50 ms at most, so no
            // record stays in the buffer much longer than the interval).
            if (VirtualFrontEnd* frontend = m_Frontend; !stepped && frontend != nullptr)
            {
                const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
                if (now - m_StateFlushed >= kStateFlushInterval)
                {
                    m_StateFlushed = now;
                    frontend->GetRenderFrontend().FlushRenderState();
                }
            }
            const int received = QELMS_ProcessMessages(context, !stepped, !stepped);
            const bool changed = ProcessFrontend();
            if (received != 1 && !stepped && !changed)
                break; // woken, or the wait ran out
            stepped = changed;
        }

        // A cancel stops the state machine at once. Messages still queued
        // are handled afterwards: they only finish what is stopping.
        if (m_CancelRequested)
        {
            m_RenderCancelled = true;
            if (ProcessCancelRender())
                m_CancelRequested = false;
            else if (QELMS_ProcessMessages(context, true, true) == 1)
                ProcessFrontend(); // tried again after the next message
        }

        ServeRequest();
    }
    catch (const std::exception& e)
    {
        // Messages still queued when a failure stops the render may fail in
        // turn for the same cause (a render-state file that could not be
        // written refuses every later record, without the cause): only the
        // first failure of a render is reported.
        SetFailed();
        const std::string reason = m_FailureReported ? std::string() : std::string(e.what());
        m_FailureReported = true;
        if (!StopRender(reason))
            m_CancelRequested = true;
    }
}

void vovSession::WorkerExit(QELMSContext context)
{
    // From here on this thread stops receiving: no sender may wait for it,
    // or the back end's threads could never end.
    void* queue = m_WorkerQueue.exchange(nullptr);
    vov_QELMS_Sys_QueueBound(queue, 0, 0);

    if (m_LastError == kUnexpectedException || m_LastError == kCriticalError)
    {
        // Whatever is still queued is handled (for a bounded time) before the
        // state machine is stopped.
        try
        {
            const std::int64_t deadline = GetTimestamp() + kFailureDrainMs;
            while (QELMS_ProcessMessages(context, false, false) == 1)
            {
                ProcessFrontend();
                if (GetTimestamp() > deadline)
                    break;
            }
            ProcessFrontend();
            ProcessCancelRender();
        }
        catch (...)
        {
        }
        if (m_LastError == kUnexpectedException || m_LastError == kCriticalError)
            NotifyEvent(EventRenderStopped | EventWorkerFailed);
    }

    // The platform base stays installed until the back end has stopped: its
    // threads may still open files through it while they end.
    std::shared_ptr<vovPlatformBase> platform;
    VirtualFrontEnd* frontend = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_FrontendMutex);
        frontend = m_Frontend.exchange(nullptr);
    }
    if (frontend != nullptr)
        platform = frontend->GetPlatformBase();
    delete frontend;

    // Every step runs, whatever an earlier one raised, so the session is
    // always left ended.
    try
    {
        WorkerThreadShutdown();
    }
    catch (...)
    {
    }
    m_BackendThread = nullptr;
    try
    {
        qeltrace_terminate();
    }
    catch (...)
    {
    }
    platform.reset();
    QELMS_CloseContext(context);
    QELMS_Output_Context = nullptr;
    qel::QELMS_GUI_Context = nullptr;
    qel::GUIThreadAddr = QELMSInvalidAddress;
    FinishWorker();
}

void vovSession::FinishWorker()
{
    if (m_IsInitialized.exchange(false))
        m_Initialized = false;
    {
        std::lock_guard<std::mutex> lock(m_CurrentMutex);
        ReleaseCurrentLocked();
    }
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        m_WorkerEndedFlag = true;
    }
    m_RequestCondition.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_InitializeMutex);
        m_WorkerEnded.notify_all();
    }
}

void vovSession::Shutdown(bool)
{
    if (!m_WorkerThread)
        return;
    if (m_IsInitialized)
    {
        m_ShutdownRequested = true;
        WakeWorker();
        NotifyEvent(EventShutdownRequested);
    }
    if (m_WorkerThread->joinable())
        m_WorkerThread->join();
    m_WorkerThread.reset();
}

} // namespace vov
