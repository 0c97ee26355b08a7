// The session: construction, status bits, front-end state, pause and
// resume, display, accessors, and the start, cancel and stop of a render.
// Its messages, I/O paths, options and worker are in vovsession_*.cpp.
#include "vov/vovsession.h"

#include <chrono>
#include <utility>

#include "base/errors.h"
#include "base/renderoptionkeys.h"
#include "base/unicode.h"
#include "vov/unix/sysqueue.h"
#include "vov/vovdisplay.h"
#include "vov/vovfrontend.h"
#include "vov/vovprocessrenderoptions.h"

namespace
{

using qel_base::UCS2String;
using qel_frontend::State;
using namespace qel_base::OptionKeys;

// Time a pause or resume has to be answered.
constexpr int kRequestTimeoutMs = 3000;

struct ErrorEntry
{
    int code;
    const char* text;
};

// Searched from the top by GetErrorString; a code without an entry here gets that method's
// fallback text.
const ErrorEntry kErrorTexts[] = {
    {vov::vovSession::kNoError, "No error"},
    {vov::vovSession::kNoInputFile, "No input file provided"},
    {vov::vovSession::kBlockSizeTooSmall, "Specified block size is too small"},
    {vov::vovSession::kIniWriteFailed, "Failed to write output INI file"},
    {vov::vovSession::kSourceFileFailed, "Failed to set source file"},
    {vov::vovSession::kIniParseFailed, "Failed to parse INI file"},
    {vov::vovSession::kAccessDenied, "I/O restriction settings prohibit access to file"},
    {vov::vovSession::kCommandLineFailed, "Failed to parse command-line option"},
    {vov::vovSession::kThreadCountFailed, "Failed to set number of render threads"},
    {vov::vovSession::kStartRequestFailed, "Failed to send render start request"},
    {vov::vovSession::kOptionsNotSet, "Render options not set, cannot start render"},
    {vov::vovSession::kAlreadyStopping, "Renderer is already stopping"},
    {vov::vovSession::kNotRunning, "Renderer is not running"},
    {vov::vovSession::kUnknownFailure, "Something broke but we're not sure what"},
    {vov::vovSession::kOneSessionOnly, "Only one session at once permitted in this version"},
    {vov::vovSession::kMessagingInitFailed, "Failed to initialize local messaging subsystem"},
    {vov::vovSession::kContextOpenFailed, "Failed to open context with core messaging subsystem"},
    {vov::vovSession::kConnectFailed, "Failed to connect to core messaging subsystem"},
    {vov::vovSession::kWorkerStartTimeout, "Timed out waiting for worker thread startup"},
    {vov::vovSession::kOptionsStorageFailed, "Failed to initialize internal options storage"},
    {vov::vovSession::kUnexpectedException, "Caught exception of unexpected type"},
    {vov::vovSession::kCriticalError, "Caught critical error"},
    {vov::vovSession::kDisplayGammaTooSmall, "Specified display gamma is too small"},
    {vov::vovSession::kFileGammaTooSmall, "Specified file gamma is too small"},
    {vov::vovSession::kUnsupportedOptions, "Unsupported combination of options"},
};

// The match is exact and case-sensitive. These names denote streams rather than files, so they
// must not reach the access policy as an output file.
bool IsStandardStreamName(const UCS2String& name)
{
    return name == u"stdout" || name == u"stderr";
}

} // namespace

namespace vov
{

// ---------------------------------------------------------------------------
// Construction

std::atomic<bool> vovSession::m_Initialized{false};
// Atomic because GetSessionFromThreadID reads it without a lock; MakeCurrentLocked and
// ReleaseCurrentLocked change it and expect m_CurrentMutex to be held.
std::atomic<vovSession*> vovSession::m_CurrentSessionTemporaryHack{nullptr};
std::mutex vovSession::m_CurrentMutex;

// m_StopReported starts out true, so no closing line can be written before StartOnWorker clears it
// for a real render. The event mask of -1 lets every bit wake a waiter.
vovSession::vovSession(int id)
    : m_Id(id), m_RenderWidth(0), m_RenderHeight(0), m_StartErrorCode(0), m_LastError(0), m_ConsoleWidth(80),
      m_PercentComplete(0), m_PixelsRendered(0), m_TotalPixels(0), m_CurrentFrame(0), m_TotalFrames(0),
      m_Failed(false), m_Succeeded(false), m_HadErrorMessage(false), m_UsingAlpha(false),
      m_RenderingAnimation(false), m_RealTimeRaytracing(false), m_ClocklessAnimation(false),
      m_RenderCancelled(false), m_CancelRequested(false), m_OutputToFileSet(false), m_OptionsSet(false),
      m_OptimizeForConsoleOutput(true), m_PauseWhenDone(false), m_StartTime(0), m_EventMask(-1), m_Status(0),
      m_MaxStatusMessages(-1), m_MaxGenericMessages(-1), m_MaxConsoleMessages(-1), m_NextMessageSequence(0),
      m_Frontend(nullptr), m_BackendState(0), m_BackendThread(nullptr), m_WorkerEndedFlag(false),
      m_BackendFailed(false), m_ShutdownRequested(false), m_Request(kRequestNone), m_RequestResult(false),
      m_RequestSerial(0), m_AnsweredSerial(0), m_WorkerReady(false), m_IsInitialized(false),
      m_StopReported(true), m_FailureReported(false), m_FileAccess(std::make_shared<vovFileAccessPolicy>()),
      m_WorkerQueue(nullptr), m_OutputCommitted(false)
{
    // Goes through the virtual table, so a derived session's creator serves.
    m_DisplayCreator = [this](unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                              float glareDesaturation, vovSession* session, bool visible)
    { return DefaultDisplayCreator(width, height, gamma, glareDesaturation, session, visible); };
    {
        // A session built while another one runs does not take the lookup
        // away from the running one's handlers.
        std::lock_guard<std::mutex> lock(m_CurrentMutex);
        // Taken over when there is no current session or the current one is not initialised, so of
        // two idle sessions the newer one becomes current.
        vovSession* current = m_CurrentSessionTemporaryHack;
        if (current == nullptr || !current->m_IsInitialized)
            MakeCurrentLocked();
    }
    Reset();
}

// The order matters: the worker is joined before the front end is deleted, because it works
// through m_Frontend, and the current-session pointer is given up last.
vovSession::~vovSession()
{
    // The client shuts the worker down first; should it not have, the worker
    // is still asked to end and joined, since it uses this object.
    if (m_WorkerThread && m_WorkerThread->joinable())
    {
        // Set before the wake-up, so that a worker that wakes and asks WorkerCalled already sees
        // it.
        m_ShutdownRequested = true;
        WakeWorker();
        m_WorkerThread->join();
    }
    delete m_Frontend.exchange(nullptr);
    // The exchange lets only a session that was itself initialised clear the process-wide flag;
    // destroying an idle one leaves a running session's flag alone.
    if (m_IsInitialized.exchange(false))
        m_Initialized = false;
    std::lock_guard<std::mutex> lock(m_CurrentMutex);
    ReleaseCurrentLocked();
}

// Session and access policy are installed together, so file checks follow the same session as the
// message handlers. The caller holds m_CurrentMutex.
void vovSession::MakeCurrentLocked()
{
    m_CurrentSessionTemporaryHack = this;
    SetCurrentFileAccessPolicy(m_FileAccess);
}

// Does nothing unless this session is the current one, so destroying another session cannot cut
// off the running one. The caller holds m_CurrentMutex.
void vovSession::ReleaseCurrentLocked()
{
    if (m_CurrentSessionTemporaryHack == this)
    {
        m_CurrentSessionTemporaryHack = nullptr;
        // The policy is removed only if it is still this session's own; one installed since then
        // stays.
        if (GetCurrentFileAccessPolicy() == m_FileAccess)
            SetCurrentFileAccessPolicy(nullptr);
    }
}

// Returns the one process-wide session whichever thread asks. With no current session it throws
// instead of returning null, so callers may use the result unchecked.
vovSession* vovSession::GetSessionFromThreadID()
{
    vovSession* session = m_CurrentSessionTemporaryHack;
    if (session == nullptr)
        throw vovCriticalError("connection to backend has been terminated", std::string(), 0);
    return session;
}
// ---------------------------------------------------------------------------
// Status bits and summary flags

void vovSession::NotifyEvent(int bits)
{
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // Bits pile up until GetStatus resets them. One outside the mask is still recorded, but wakes
    // nobody.
    m_Status |= bits;
    if ((m_Status & m_EventMask) != 0)
        m_EventCondition.notify_all();
}

// A positive timeout waits that many milliseconds, -1 waits without limit, and any other value,
// such as 0, returns at once. The result holds all raised bits, including those outside the mask,
// so a caller must test for the bits it wants.
int vovSession::GetStatus(bool reset, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_EventMutex);
    // Spurious wake-ups do not end the wait; only a bit of the mask does.
    const auto raised = [this] { return (m_Status & m_EventMask) != 0; };
    if (timeoutMs > 0)
        m_EventCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), raised);
    else if (timeoutMs == -1)
        m_EventCondition.wait(lock, raised);
    const int status = m_Status;
    // Sticky bits survive the reset, and SetEventMask keeps them in the mask, so while one is
    // raised each further wait returns immediately.
    if (reset)
        m_Status &= StickyEvents;
    return status;
}

void vovSession::SetEventMask(int mask)
{
    std::lock_guard<std::mutex> lock(m_EventMutex);
    m_EventMask = mask | StickyEvents;
    // A wider mask can make a bit count that was recorded earlier; without this wake-up a waiter
    // would sleep on although its condition already holds.
    if ((m_Status & m_EventMask) != 0)
        m_EventCondition.notify_all();
}

int vovSession::GetEventMask() const
{
    return m_EventMask;
}

// Readies the flags and counters for another render but keeps messages, file names and the event
// mask, which Reset handles. m_BackendFailed is also left as it is, so Succeeded stays false after
// a worker failure.
void vovSession::Clear(bool notify)
{
    {
        // The three flags change under one lock, so CancelRender and CommitFinalOutput never act
        // on a half-cleared set.
        std::lock_guard<std::mutex> lock(m_CancelMutex);
        m_RenderCancelled = false;
        m_CancelRequested = false;
        m_OutputCommitted = false;
    }
    m_PauseWhenDone = false;
    m_HadErrorMessage = false;
    m_Failed = false;
    m_Succeeded = false;
    m_StartErrorCode = 0;
    m_PercentComplete = 0;
    m_PixelsRendered = 0;
    m_TotalPixels = 0;
    m_CurrentFrame = 0;
    m_TotalFrames = 0;
    if (notify)
        NotifyEvent(EventCleared);
}

void vovSession::Reset()
{
    // No notification here, since the status word is zeroed further down and the bit would be
    // lost.
    Clear(false);
    {
        std::lock_guard<std::mutex> lock(m_MessageMutex);
        m_GenericMessages.clear();
        m_StatusMessages.clear();
        m_ConsoleMessages.clear();
        m_OutputFilename.clear();
        m_InputFilename.clear();
    }
    m_RenderingAnimation = false;
    m_RealTimeRaytracing = false;
    m_ClocklessAnimation = false;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_EventMask = -1;
        // Zeroed before EventReset is raised; in the other order the reset would erase its own
        // event.
        m_Status = 0;
    }
    NotifyEvent(EventReset);
}

void vovSession::SetFailed()
{
    // The exchange makes only the first failure raise the event; later ones stay silent until
    // Clear has lowered the flag.
    if (!m_Failed.exchange(true))
        NotifyEvent(EventFailed);
}

void vovSession::SetSucceeded(bool ok)
{
    // Raised on a change in either direction, so setting the same value twice gives one event.
    if (m_Succeeded.exchange(ok) != ok)
        NotifyEvent(EventSucceededChanged);
}

bool vovSession::Failed() const
{
    return m_Failed;
}

bool vovSession::HadErrorMessage() const
{
    return m_HadErrorMessage;
}

bool vovSession::Succeeded() const
{
    // A worker failure overrules a success noted earlier.
    return m_Succeeded && !m_BackendFailed;
}

void vovSession::AdviseOutputFilename(const UCS2String& filename)
{
    // The image is written below its own folder, which the access policy
    // therefore opens for writing.
    if (!filename.empty() && !IsStandardStreamName(filename))
        m_FileAccess->SetOutputFile(filename);
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_OutputFilename = filename;
    // Raised with m_MessageMutex held, so the lock order is message mutex, then event mutex. Code
    // that holds m_EventMutex must not take m_MessageMutex, or the two can deadlock.
    NotifyEvent(EventOutputName);
}

void vovSession::AdviseFrameCompleted()
{
    NotifyEvent(EventFrameDone);
}

void vovSession::SetRenderingAnimation()
{
    m_RenderingAnimation = true;
    NotifyEvent(EventAnimation);
}

void vovSession::SetPercentComplete(int percent)
{
    // Raises no event; a client has to poll for progress.
    m_PercentComplete = percent;
}

void vovSession::SetPixelsRendered(int rendered, int total)
{
    m_PixelsRendered = rendered;
    m_TotalPixels = total;
}

void vovSession::SetUsingAlpha()
{
    m_UsingAlpha = true;
}

void vovSession::SetClocklessAnimation()
{
    m_ClocklessAnimation = true;
}

void vovSession::SetRealTimeRaytracing()
{
    m_RealTimeRaytracing = true;
}
// ---------------------------------------------------------------------------
// Front-end state

bool vovSession::ProcessFrontend()
{
    VirtualFrontEnd* frontend = m_Frontend;
    if (frontend == nullptr)
        return false;
    frontend->Process();
    const State state = frontend->GetState();
    // Only a state that differs from the last one recorded is passed on, so the result is true
    // once per change and not once per pass.
    if (int(state) == m_BackendState)
        return false;
    StateChanged(state);
    return true;
}

// Needs the previous state to tell whether a render was under way, so m_BackendState may be
// overwritten only after the first test. The event comes last, so a client woken by it reads the
// new state and finds the closing line already written.
void vovSession::StateChanged(State state)
{
    if ((state == qel_frontend::kReady || state == qel_frontend::kStopping) && m_BackendState >= 2)
        ReportRenderStopped();
    if (state == qel_frontend::kRendering)
        m_StartTime = GetTimestamp();
    m_BackendState = int(state);
    NotifyEvent(EventStateChanged);
}

// Reached from StateChanged and from ProcessCancelRender; whichever comes first writes the line,
// and StartOnWorker arms it again for the next render.
void vovSession::ReportRenderStopped()
{
    // Stopping and the later return to Idle both end the same render; its
    // closing line is written once.
    if (!m_StopReported.exchange(true))
        RenderStopped();
}

State vovSession::GetBackendState() const
{
    return State(int(m_BackendState));
}

const char* vovSession::GetBackendStateName() const
{
    return qel_frontend::GetStateName(int(m_BackendState));
}

std::int64_t vovSession::GetElapsedTime() const
{
    // Counted from the last entry into the rendering state, in the units of GetTimestamp; while
    // m_StartTime is still 0 the raw timestamp comes back.
    return GetTimestamp() - m_StartTime;
}
// ---------------------------------------------------------------------------
// Pause and resume

void vovSession::CheckFrontend() const
{
    if (m_Frontend == nullptr)
        throw qel_base::Exception("CheckFrontend", __FILE__, __LINE__, "Frontend not connected");
}

bool vovSession::IsPausable()
{
    // The lock spans both the check and the call, so code taking the same mutex cannot remove the
    // front end in between. Without a front end the check throws.
    std::lock_guard<std::mutex> lock(m_FrontendMutex);
    CheckFrontend();
    return m_Frontend.load()->IsPausable();
}

bool vovSession::Paused()
{
    std::lock_guard<std::mutex> lock(m_FrontendMutex);
    CheckFrontend();
    return m_Frontend.load()->Paused();
}

// False has two meanings, told apart by m_LastError: kNoError when the worker answered but the
// pause did not take place, kRequestTimeout when no answer came. With no front end HandToWorker
// throws instead.
bool vovSession::Pause()
{
    bool result = false;
    // Stays empty for a pause or resume: ServeRequest lets their exceptions continue on the worker
    // instead of handing them back.
    std::exception_ptr failure;
    const bool answered = HandToWorker(kRequestPause, kRequestTimeoutMs, result, failure);
    m_LastError = answered ? int(kNoError) : int(kRequestTimeout);
    return answered && result;
}

bool vovSession::Resume()
{
    bool result = false;
    std::exception_ptr failure;
    const bool answered = HandToWorker(kRequestResume, kRequestTimeoutMs, result, failure);
    m_LastError = answered ? int(kNoError) : int(kRequestTimeout);
    return answered && result;
}

// Client side of the exchange with ServeRequest: posts the request under a fresh serial number,
// wakes the worker and sleeps until that number is answered. Returns false when time runs out or
// the worker ends first, leaving result and failure untouched. It must not be called on the worker
// itself, which could not serve the request while waiting here.
bool vovSession::HandToWorker(int request, int timeoutMs, bool& result, std::exception_ptr& failure)
{
    std::unique_lock<std::mutex> lock(m_RequestMutex);
    CheckFrontend();
    // Example: request 7 times out while the worker is busy with it, and request 8 follows. The
    // late answer sets m_AnsweredSerial to 7, which is below 8, so the second wait goes on until
    // its own answer arrives.
    const std::uint64_t serial = ++m_RequestSerial;
    m_Request = request;
    m_RequestResult = false;
    m_RequestException = nullptr;
    // Still under the lock, so the worker cannot take the request and answer before this thread
    // has begun to wait.
    WakeWorker();
    // Only the answer to this request ends the wait, or the worker's end.
    const auto done = [this, serial] { return m_AnsweredSerial >= serial || m_WorkerEndedFlag; };
    // A negative timeout leaves only the answer or the worker's end to finish the wait;
    // StartRender relies on this.
    if (timeoutMs < 0)
        m_RequestCondition.wait(lock, done);
    else
        m_RequestCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    if (m_AnsweredSerial >= serial)
    {
        result = m_RequestResult;
        failure = m_RequestException;
        m_RequestException = nullptr;
        return true;
    }
    // Withdrawn; should the worker take it late, its answer counts for no
    // later request.
    m_Request = kRequestNone;
    return false;
}

// Worker side of HandToWorker: takes the posted request, runs it with the mutex released, then
// publishes the outcome under its serial number. With nothing posted it returns at once, so it can
// be called on every pass.
void vovSession::ServeRequest()
{
    int request;
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        request = m_Request;
        if (request == kRequestNone)
            return;
        // Emptied as it is taken, so the request runs once and WorkerCalled stops reporting it.
        m_Request = kRequestNone;
        serial = m_RequestSerial;
    }

    bool result = false;
    std::exception_ptr failure;
    // If the front end is gone the request is still answered, with false, so that the client does
    // not wait in vain.
    VirtualFrontEnd* frontend = m_Frontend;
    try
    {
        if (frontend != nullptr)
        {
            if (request == kRequestResume)
                result = frontend->Resume();
            else if (request == kRequestPause)
                result = frontend->Pause();
            else if (request == kRequestStart)
                result = StartOnWorker();
        }
    }
    catch (...)
    {
        // A start reports its failure to the client; a pause or resume that
        // raises fails the render like any other step of the worker.
        if (request != kRequestStart)
        {
            {
                // The answer has to be published before the exception travels on; otherwise the
                // client would sit out its whole timeout.
                std::lock_guard<std::mutex> lock(m_RequestMutex);
                m_RequestResult = false;
                m_AnsweredSerial = serial;
            }
            m_RequestCondition.notify_all();
            throw;
        }
        // Carried over to the client's thread, where StartRender rethrows it and turns it into an
        // error code.
        failure = std::current_exception();
    }

    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        m_RequestResult = result;
        m_RequestException = failure;
        // Set in the same locked section as result and exception, since it is what tells the
        // waiting client that both are valid.
        m_AnsweredSerial = serial;
    }
    m_RequestCondition.notify_all();
}

void vovSession::PauseWhenDone(bool pause)
{
    m_PauseWhenDone = pause;
}

bool vovSession::GetPauseWhenDone() const
{
    return m_PauseWhenDone;
}
// ---------------------------------------------------------------------------
// Display

void vovSession::SetDisplayCreator(DisplayCreator creator)
{
    std::lock_guard<std::mutex> lock(m_DisplayMutex);
    m_DisplayCreator = std::move(creator);
}

vovDisplay* vovSession::CreateDisplay(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                                      float glareDesaturation, bool visible)
{
    // Copied under the lock and called outside it, so a slow creator does not block
    // SetDisplayCreator and may even call it without deadlock.
    DisplayCreator creator;
    {
        std::lock_guard<std::mutex> lock(m_DisplayMutex);
        creator = m_DisplayCreator;
    }
    if (!creator)
        return nullptr;
    return creator(width, height, gamma, glareDesaturation, this, visible);
}

vovDisplay* vovSession::DefaultDisplayCreator(unsigned int width, unsigned int height,
                                              qel_base::GammaCurvePtr gamma, float glareDesaturation,
                                              vovSession* session, bool visible)
{
    return new vovDisplay(width, height, gamma, glareDesaturation, session, visible);
}

// Unlike IsPausable and Paused, a missing front end gives an empty pointer here, not an exception.
qel_frontend::DisplayPtr vovSession::GetDisplay()
{
    std::lock_guard<std::mutex> lock(m_FrontendMutex);
    VirtualFrontEnd* frontend = m_Frontend;
    if (frontend == nullptr)
        return qel_frontend::DisplayPtr();
    return frontend->GetDisplay();
}

// The session keeps ownership and deletes the front end in its destructor; callers must not delete
// it, and may get null.
VirtualFrontEnd* vovSession::GetFrontend()
{
    return m_Frontend;
}

qel_frontend::ShelloutProcessing* vovSession::CreateShelloutProcessing(QELMS_Object& options,
                                                                       const std::string& scene,
                                                                       unsigned int width,
                                                                       unsigned int height)
{
    return new qel_frontend::ShelloutProcessing(options, scene, width, height);
}
// ---------------------------------------------------------------------------
// Plain accessors

int vovSession::GetID() const
{
    return m_Id;
}

bool vovSession::RenderingAnimation() const
{
    return m_RenderingAnimation;
}

int vovSession::GetCurrentFrame() const
{
    return m_CurrentFrame;
}

int vovSession::GetTotalFrames() const
{
    return m_TotalFrames;
}

int vovSession::GetPercentComplete() const
{
    return m_PercentComplete;
}

int vovSession::GetPixelsRendered() const
{
    return m_PixelsRendered;
}

int vovSession::GetTotalPixels() const
{
    return m_TotalPixels;
}

bool vovSession::GetUsingAlpha() const
{
    return m_UsingAlpha;
}

bool vovSession::GetClocklessAnimation() const
{
    return m_ClocklessAnimation;
}

bool vovSession::GetRealTimeRaytracing() const
{
    return m_RealTimeRaytracing;
}

bool vovSession::OutputToFileSet()
{
    return m_OutputToFileSet;
}

bool vovSession::ImageOutputToStdoutSupported()
{
    return true;
}

int vovSession::GetRenderWidth() const
{
    return m_RenderWidth;
}

int vovSession::GetRenderHeight() const
{
    return m_RenderHeight;
}

vovRenderOptions& vovSession::GetOptions()
{
    return m_RenderOptions;
}

bool vovSession::GetCancelRequested() const
{
    // True both for a cancel still waiting for the worker and for one already recorded.
    return m_RenderCancelled || m_CancelRequested;
}

bool vovSession::BackendFailed() const
{
    return m_BackendFailed;
}

void vovSession::ShrinkHeap() {}

void vovSession::SetConsoleWidth(int width)
{
    // Kept within 80 to 999: 40 becomes 80, 120 stays, 1000 becomes 999.
    m_ConsoleWidth = width >= 1000 ? 999 : width < 80 ? 80 : width;
}

int vovSession::GetConsoleWidth() const
{
    return m_ConsoleWidth;
}

void vovSession::OptimizeForConsoleOutput(bool on)
{
    m_OptimizeForConsoleOutput = on;
    // Replaces any width set before, so SetConsoleWidth has to be called after this method to take
    // effect.
    m_ConsoleWidth = on ? 80 : 999;
}

std::string vovSession::GetErrorString(int code) const
{
    // Here -1 asks for the text of the last error.
    if (code == -1)
        code = m_LastError;
    for (const ErrorEntry& e : kErrorTexts)
        if (e.code == code)
            return e.text;
    return "Unknown error code";
}

bool vovSession::TestAccessAllowed(const qel_base::Path& file, bool isWrite) const
{
    return m_FileAccess->TestAccessAllowed(file, isWrite);
}
// ---------------------------------------------------------------------------
// Start, cancel and stop

int vovSession::StartRender()
{
    // Checks that options are set, writes the INI file if one is asked for, then has the worker
    // start the render. Returns 0 once the start is accepted, not when the render ends; on each
    // path m_LastError matches the returned code.
    if (!m_OptionsSet)
    {
        m_LastError = kOptionsNotSet;
        return kOptionsNotSet;
    }

    const UCS2String iniOut = m_RenderOptions.m_Options.TryGetUCS2String(kOpt_CreateIni, "");
    if (!iniOut.empty())
    {
        // Opens the output folder in the access policy before the INI file is written.
        AdviseOutputFolder(m_RenderOptions.m_Options);
        vovProcessRenderOptions processor(this);
        if (processor.WriteFile(qel_base::UCS2toUTF8(iniOut).c_str(), *m_RenderOptions.m_Options) != 0)
        {
            m_LastError = kIniWriteFailed;
            return kIniWriteFailed;
        }
    }

    // The state machine belongs to the worker: the start is carried out
    // there, and this thread waits for its outcome.
    bool answered = false;
    bool started = false;
    std::exception_ptr failure;
    try
    {
        // Waits without limit, so no answer means that there was no front end or that the worker
        // ended.
        answered = HandToWorker(kRequestStart, -1, started, failure);
    }
    catch (const qel_base::Exception&)
    {
        // No front end: nothing can be started.
    }
    if (!answered)
    {
        m_LastError = kStartRequestFailed;
        return kStartRequestFailed;
    }

    if (failure)
    {
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const std::exception& e)
        {
            const qel_base::Exception* qe = dynamic_cast<const qel_base::Exception*>(&e);
            m_StartErrorCode = qe != nullptr ? qe->error_code() : 0;
            // Zero would read as success, so an exception without a code of its own is reported as
            // -1. A std::runtime_error therefore returns -1, while a qel_base::Exception with code
            // 5 returns 5.
            if (m_StartErrorCode == 0)
                m_StartErrorCode = -1;
            m_Failed = true;
            // A start that already reported an error is not reported a second time with the
            // exception's text.
            if (!m_HadErrorMessage)
                AppendErrorAndStatusMessage(e.what(), 0);
            m_LastError = int(m_StartErrorCode);
            return m_StartErrorCode;
        }
        catch (...)
        {
            m_StartErrorCode = -1;
            m_Failed = true;
            m_LastError = -1;
            return -1;
        }
    }

    if (!started)
    {
        // The worker answered, but the front end turned the start down or was gone by then.
        m_LastError = kStartRequestFailed;
        return kStartRequestFailed;
    }
    m_LastError = 0;
    return 0;
}

// Runs on the worker through ServeRequest. The output folder is opened before the front end
// starts. An exception from Start leaves the flags below untouched and reaches the client through
// ServeRequest.
bool vovSession::StartOnWorker()
{
    VirtualFrontEnd* frontend = m_Frontend;
    if (frontend == nullptr)
        return false;
    AdviseOutputFolder(m_RenderOptions.m_Options);
    if (!frontend->Start(m_RenderOptions.m_Options))
        return false;
    // Cleared only after an accepted start, so a refused one produces no closing line, and before
    // the state change, so that every later stop of this render is reported.
    m_StopReported = false;
    m_FailureReported = false;
    NotifyEvent(EventRenderStarted);
    StateChanged(qel_frontend::kStarting);
    return true;
}

void vovSession::AdviseOutputFolder(const QELMS_Object& options)
{
    // The image goes to the folder of the output name, or beside the scene
    // when no name is given; that folder is checked before the image's name
    // is advised, so it is opened here.
    if (!m_OutputToFileSet)
        return;
    UCS2String name = options.TryGetUCS2String(kOpt_OutputFileName, "");
    // A standard stream has no folder to open.
    if (IsStandardStreamName(name))
        return;
    if (name.empty())
        name = options.TryGetUCS2String(kOpt_InputFileName, "");
    // With neither an output nor an input name the policy stays as it was.
    if (!name.empty())
        m_FileAccess->SetOutputFile(name);
}

// Only records the wish and wakes the worker; the front end is stopped there, so a return of 0
// means accepted, not yet stopped. It goes by the last state recorded in the session.
int vovSession::CancelRender()
{
    {
        // Shared with CommitFinalOutput, so a cancel and the final write cannot both win:
        // whichever takes the lock first decides, and the other is refused.
        std::lock_guard<std::mutex> lock(m_CancelMutex);
        const int state = m_BackendState;
        if (state < qel_frontend::kStarting)
        {
            m_LastError = kNotRunning;
            return kNotRunning;
        }
        if (state >= qel_frontend::kStopping || m_OutputCommitted)
        {
            m_LastError = kAlreadyStopping;
            return kAlreadyStopping;
        }
        m_CancelRequested = true;
        m_LastError = 0;
    }
    WakeWorker();
    return 0;
}

// To be called just before the final image is written. True closes the door to cancelling, and
// CancelRender then answers kAlreadyStopping until Clear resets the flag; false means a cancel
// came first and the output must not be written.
bool vovSession::CommitFinalOutput()
{
    std::lock_guard<std::mutex> lock(m_CancelMutex);
    if (m_CancelRequested || m_RenderCancelled)
        return false;
    m_OutputCommitted = true;
    return true;
}

bool vovSession::WritingFinalOutput() const
{
    std::lock_guard<std::mutex> lock(m_CancelMutex);
    // The commit flag stays up after the render leaves this state, so both conditions are needed.
    return m_OutputCommitted && m_BackendState == int(qel_frontend::kRendering);
}

void vovSession::WakeWorker()
{
    // Carries no message of its own: callers set their flag or request first, and the worker finds
    // it after waking.
    vov_QELMS_Sys_QueueWake(m_WorkerQueue.load());
}

bool vovSession::WorkerCalled() const
{
    // A quick test without locks; ServeRequest reads the request again under its mutex before
    // acting on it.
    return m_CancelRequested || m_Request != kRequestNone || m_ShutdownRequested || m_BackendFailed;
}

// True means nothing is left to stop; false asks the caller to try again later. Only
// qel_base::Exception is handled here, and others pass through to the caller.
bool vovSession::StopFrontend()
{
    VirtualFrontEnd* frontend = m_Frontend;
    if (frontend == nullptr)
        return true;
    try
    {
        frontend->Stop();
        return true;
    }
    catch (const qel_base::Exception& e)
    {
        // Not stopped yet: the worker goes on handling messages and tries
        // again on its next pass.
        if (e.error_code() == qel_base::NotNow || frontend->GetState() >= qel_frontend::kStarting)
            return frontend->GetState() == qel_frontend::kReady;
        // The stop failed, but the front end is below the starting state, so no render is running
        // and this counts as stopped.
        return true;
    }
}

bool vovSession::ProcessCancelRender()
{
    VirtualFrontEnd* frontend = m_Frontend;
    // The front end's own state is preferred, since m_BackendState only catches up when a change
    // is processed.
    const int state = frontend != nullptr ? int(frontend->GetState()) : int(m_BackendState);
    if (state < qel_frontend::kStarting)
    {
        // The front end may have become ready before StateChanged heard of it; the closing line is
        // then written here, and ReportRenderStopped prevents a second one.
        if (state == qel_frontend::kReady)
            ReportRenderStopped();
        return true;
    }
    return StopFrontend();
}

// Does nothing, and drops the reason, when no render is active. Each call on an active render
// appends a non-empty reason again, so a retry after false should pass an empty one.
bool vovSession::StopRender(const std::string& reason)
{
    VirtualFrontEnd* frontend = m_Frontend;
    const int state = frontend != nullptr ? int(frontend->GetState()) : int(m_BackendState);
    if (state < qel_frontend::kStarting)
        return true;
    if (!reason.empty())
        AppendErrorAndStatusMessage(reason, 0);
    return StopFrontend();
}

void vovSession::RenderStopped()
{
    // Success is tested first, so a render that succeeded is reported as finished even if it is
    // also marked cancelled. m_Succeeded must therefore be set before the stop is reported.
    const char* text = m_Succeeded         ? "Vantor finished"
                       : m_RenderCancelled ? "Render cancelled by user"
                                           : "Render failed";
    AppendStreamMessage(PlainText, text, false);
    AppendStreamMessage(DividerText, "", false);
    ShrinkHeap();
    // Comes after the messages, so a client woken by it finds the closing lines in place.
    NotifyEvent(EventRenderStopped);
}

} // namespace vov
