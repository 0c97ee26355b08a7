#include "vov/vovsession.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "backend/qeltrace.h"
#include "base/errors.h"
#include "base/platform.h"
#include "base/qelmssys.h"
#include "base/unicode.h"
#include "frontend/imageprocessing.h"
#include "frontend/processrenderoptions.h"
#include "vov/unix/sysqueue.h"
#include "vov/vovconsole.h"
#include "vov/vovdisplay.h"
#include "vov/vovfrontend.h"
#include "vov/vovplatformbase.h"
#include "vov/vovprocessrenderoptions.h"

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

using qel_base::UCS2String;
using qel_frontend::State;

constexpr QELMSType kOpt_WorkThreads = qel_base::FourCC("MRTh");
constexpr QELMSType kOpt_InputFileName = qel_base::FourCC("IFNa");
constexpr QELMSType kOpt_Width = qel_base::FourCC("Widt");
constexpr QELMSType kOpt_Height = qel_base::FourCC("Heig");
constexpr QELMSType kOpt_LibraryPath = qel_base::FourCC("LibP");
constexpr QELMSType kOpt_RealTimeRaytracing = qel_base::FourCC("RTRa");
constexpr QELMSType kOpt_OutputToFile = qel_base::FourCC("OToF");
constexpr QELMSType kOpt_OutputFileType = qel_base::FourCC("OFTy");
constexpr QELMSType kOpt_OutputFileName = qel_base::FourCC("OFNa");
constexpr QELMSType kOpt_GrayscaleOutput = qel_base::FourCC("GOut");
constexpr QELMSType kOpt_OutputAlpha = qel_base::FourCC("OAlp");
constexpr QELMSType kOpt_RenderBlockSize = qel_base::FourCC("RBSi");
constexpr QELMSType kOpt_DisplayGammaType = qel_base::FourCC("DGaT");
constexpr QELMSType kOpt_DisplayGamma = qel_base::FourCC("DGam");
constexpr QELMSType kOpt_FileGammaType = qel_base::FourCC("FGaT");
constexpr QELMSType kOpt_FileGamma = qel_base::FourCC("FGam");
constexpr QELMSType kOpt_CreateIni = qel_base::FourCC("CIni");
constexpr QELMSType kClassRenderOptions = qel_base::FourCC("ROpt");

constexpr int kGammaTypePowerLaw = 2;
constexpr int kDefaultGammaType = 3;
constexpr int kDefaultFileType = 3;
constexpr int kDefaultBlockSize = 32;
constexpr double kMinimumGamma = 0.001;

// Time Initialize gives the worker to set up, and a pause or resume to be
// answered.
constexpr auto kWorkerStartWait = std::chrono::seconds(3);
constexpr int kRequestTimeoutMs = 3000;
// How long a failed worker handles queued messages before it stops the
// state machine.
constexpr std::int64_t kFailureDrainMs = 2500;
// How far the back end's threads may run ahead of the worker: buffers and
// bytes queued for it, beyond which they wait. A cancel is acted on once
// the worker has worked through what is queued before it.
constexpr int kWorkerQueueBuffers = 256;
constexpr std::size_t kWorkerQueueBytes = std::size_t(64) << 20;

struct ErrorEntry
{
    int code;
    const char* text;
};

const ErrorEntry kErrorTexts[] = {
    {0, "No error"},
    {1024, "No input file provided"},
    {1025, "Specified block size is too small"},
    {1026, "Failed to write output INI file"},
    {1027, "Failed to set source file"},
    {1028, "Failed to parse INI file"},
    {1029, "I/O restriction settings prohibit access to file"},
    {1030, "Failed to parse command-line option"},
    {1031, "Failed to set number of render threads"},
    {1032, "Failed to send render start request"},
    {1033, "Render options not set, cannot start render"},
    {1034, "Renderer is already stopping"},
    {1035, "Renderer is not running"},
    {1036, "Something broke but we're not sure what"},
    {1037, "Only one session at once permitted in this version"},
    {1038, "Failed to initialize local messaging subsystem"},
    {1039, "Failed to open context with core messaging subsystem"},
    {1040, "Failed to connect to core messaging subsystem"},
    {1041, "Timed out waiting for worker thread startup"},
    {1043, "Failed to initialize internal options storage"},
    {1044, "Caught exception of unexpected type"},
    {1045, "Caught critical error"},
    {1046, "Specified display gamma is too small"},
    {1047, "Specified file gamma is too small"},
    {1048, "Unsupported combination of options"},
};

bool IsStandardStreamName(const UCS2String& name)
{
    return name == u"stdout" || name == u"stderr";
}

// The INI keyword row of the render options, compared exactly.
const qel_base::ProcessOptions::INI_Parser_Table* FindOption(const char* keyword)
{
    if (keyword == nullptr)
        return nullptr;
    for (const qel_base::ProcessOptions::INI_Parser_Table* row = qel_frontend::RenderOptions_INI_Table;
         row->keyword != nullptr; ++row)
        if (std::strcmp(row->keyword, keyword) == 0)
            return row;
    return nullptr;
}

const qel_frontend::Output_FileType_Table* FindFileType(int internalId)
{
    for (const qel_frontend::Output_FileType_Table* row = qel_frontend::FileTypeTable; row->ftype != 0; ++row)
        if (row->internalId == internalId)
            return row;
    return nullptr;
}

// A U2ST value of a list entry, or nothing for any other kind of entry.
bool ListString(const QELMS_List& list, int index, UCS2String& out)
{
    QELMS_Attribute attr;
    list.GetNth(index, attr);
    if (attr.Type() != kQELMSType_UCS2String)
        return false;
    out = attr.GetUCS2String();
    return true;
}

// Paths in the order first added, each once (Path equality: volume, every
// folder and the file exactly). The set beside the list keeps each addition
// constant in time, so that many Library_Path entries read in linear time.
class UniquePathList
{
public:
    void Add(const qel_base::Path& path)
    {
        if (m_Seen.insert(path).second)
            m_Paths.push_back(path);
    }
    const std::vector<qel_base::Path>& Paths() const { return m_Paths; }

private:
    // Equal paths have equal text forms, so the text serves as the hash.
    struct Hash
    {
        std::size_t operator()(const qel_base::Path& p) const { return std::hash<UCS2String>()(p()); }
    };
    std::vector<qel_base::Path> m_Paths;
    std::unordered_set<qel_base::Path, Hash> m_Seen;
};

} // namespace

namespace vov
{

// ---------------------------------------------------------------------------
// Render options container

vovRenderOptions::vovRenderOptions() : m_ThreadCount(2) {}

vovRenderOptions::vovRenderOptions(const vovRenderOptions& other)
    : m_ThreadCount(other.m_ThreadCount), m_IniFiles(other.m_IniFiles), m_LibraryPaths(other.m_LibraryPaths),
      m_Commands(other.m_Commands), m_SourceFile(other.m_SourceFile), m_Options(other.m_Options),
      m_InvalidIniFiles(other.m_InvalidIniFiles), m_InvalidLibraryPaths(other.m_InvalidLibraryPaths)
{
}

vovRenderOptions& vovRenderOptions::operator=(const vovRenderOptions& other)
{
    if (this != &other)
    {
        m_ThreadCount = other.m_ThreadCount;
        m_IniFiles = other.m_IniFiles;
        m_LibraryPaths = other.m_LibraryPaths;
        m_Commands = other.m_Commands;
        m_SourceFile = other.m_SourceFile;
        m_Options = other.m_Options;
        m_InvalidIniFiles = other.m_InvalidIniFiles;
        m_InvalidLibraryPaths = other.m_InvalidLibraryPaths;
    }
    return *this;
}

vovRenderOptions::~vovRenderOptions() {}

// File names are UTF-8 on this platform; they are kept as UTF-16 and turned
// back into the same bytes when the files are opened. Other bytes have no
// such form: they wait, unchanged, for SetOptions to refuse them.
void vovRenderOptions::AddINI(const std::string& file)
{
    UCS2String wide;
    if (qel_base::UTF8toUCS2(file, wide))
        m_IniFiles.push_back(wide);
    else
        m_InvalidIniFiles.push_back(file);
}

void vovRenderOptions::AddLibraryPath(const std::string& path)
{
    UCS2String wide;
    if (qel_base::UTF8toUCS2(path, wide))
        m_LibraryPaths.push_back(wide);
    else
        m_InvalidLibraryPaths.push_back(path);
}

void vovRenderOptions::Clear()
{
    m_IniFiles.clear();
    m_LibraryPaths.clear();
    m_Commands.clear();
    m_SourceFile.clear();
    m_InvalidIniFiles.clear();
    m_InvalidLibraryPaths.clear();
    m_ThreadCount = 2;
    m_Options = QELMS_Object(kClassRenderOptions);
}

// ---------------------------------------------------------------------------
// Message records

vovSession::MessageBase::MessageBase(const vovSession& session, MessageType type, const std::string& text)
    : m_TimeStamp(session.GetTimestamp()), m_Type(type), m_Message(text), m_Id(session.GetID()),
      m_Sequence(session.m_NextMessageSequence.fetch_add(1))
{
}

vovSession::StatusMessage::StatusMessage(const vovSession& session, const std::string& text, int delay)
    : MessageBase(session, StatusLineText, text), m_Delay(delay), m_Frame(0), m_TotalFrames(0)
{
}

vovSession::StatusMessage::StatusMessage(const vovSession& session, const UCS2String& file, int frame,
                                         int totalFrames)
    : MessageBase(session, AnimationStatusText, std::string()), m_Delay(0), m_Frame(frame),
      m_TotalFrames(totalFrames), m_Filename(file)
{
}

vovSession::GenericMessage::GenericMessage(const vovSession& session, MessageType type,
                                           const std::string& text, const UCS2String& file, int line,
                                           int column)
    : MessageBase(session, type, text), m_Line(line), m_Column(column), m_Filename(file)
{
}

// ---------------------------------------------------------------------------
// Construction

std::atomic<bool> vovSession::m_Initialized{false};
std::atomic<vovSession*> vovSession::m_CurrentSessionTemporaryHack{nullptr};
std::mutex vovSession::m_CurrentMutex;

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
        vovSession* current = m_CurrentSessionTemporaryHack;
        if (current == nullptr || !current->m_IsInitialized)
            MakeCurrentLocked();
    }
    Reset();
}

vovSession::~vovSession()
{
    // The client shuts the worker down first; should it not have, the worker
    // is still asked to end and joined, since it uses this object.
    if (m_WorkerThread && m_WorkerThread->joinable())
    {
        m_ShutdownRequested = true;
        WakeWorker();
        m_WorkerThread->join();
    }
    delete m_Frontend.exchange(nullptr);
    if (m_IsInitialized.exchange(false))
        m_Initialized = false;
    std::lock_guard<std::mutex> lock(m_CurrentMutex);
    ReleaseCurrentLocked();
}

void vovSession::MakeCurrentLocked()
{
    m_CurrentSessionTemporaryHack = this;
    SetCurrentFileAccessPolicy(m_FileAccess);
}

void vovSession::ReleaseCurrentLocked()
{
    if (m_CurrentSessionTemporaryHack == this)
    {
        m_CurrentSessionTemporaryHack = nullptr;
        if (GetCurrentFileAccessPolicy() == m_FileAccess)
            SetCurrentFileAccessPolicy(nullptr);
    }
}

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
    m_Status |= bits;
    if ((m_Status & m_EventMask) != 0)
        m_EventCondition.notify_all();
}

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
    if (reset)
        m_Status &= StickyEvents;
    return status;
}

void vovSession::SetEventMask(int mask)
{
    std::lock_guard<std::mutex> lock(m_EventMutex);
    m_EventMask = mask | StickyEvents;
    if ((m_Status & m_EventMask) != 0)
        m_EventCondition.notify_all();
}

int vovSession::GetEventMask() const
{
    return m_EventMask;
}

void vovSession::Clear(bool notify)
{
    {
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
        m_Status = 0;
    }
    NotifyEvent(EventReset);
}

void vovSession::SetFailed()
{
    if (!m_Failed.exchange(true))
        NotifyEvent(EventFailed);
}

void vovSession::SetSucceeded(bool ok)
{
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
// Appending messages

template <class T> void vovSession::Trim(std::deque<T>& list, int max)
{
    if (max < 0)
        return;
    while (list.size() > std::size_t(max))
        list.pop_front();
}

void vovSession::AppendStreamMessage(MessageType type, const char* text, bool keepFinalNewline)
{
    if (text == nullptr)
        text = "";
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    const char* lineStart = text;
    for (const char* p = text; *p != '\0'; ++p)
    {
        if (*p != '\n')
            continue;
        if (keepFinalNewline && p[1] == '\0')
            break;
        m_ConsoleMessages.emplace_back(*this, type, std::string(lineStart, p));
        lineStart = p + 1;
    }
    m_ConsoleMessages.emplace_back(*this, type, std::string(lineStart));
    Trim(m_ConsoleMessages, m_MaxConsoleMessages);
    NotifyEvent(EventConsoleText);
}

void vovSession::AppendStreamMessage(MessageType type, const boost::format& fmt, bool keepFinalNewline)
{
    AppendStreamMessage(type, fmt.str().c_str(), keepFinalNewline);
}

void vovSession::AppendErrorMessage(const std::string& text)
{
    AppendErrorMessage(text, UCS2String(), 0, 0);
}

void vovSession::AppendErrorMessage(const std::string& text, const UCS2String& file, int line, int column)
{
    const bool possible = text.compare(0, 9, "Possible ") == 0;
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_GenericMessages.emplace_back(*this, possible ? PossibleErrorText : ErrorText, text, file, line, column);
    if (!possible)
        m_HadErrorMessage = true;
    Trim(m_GenericMessages, m_MaxGenericMessages);
    NotifyEvent(EventErrorText);
}

void vovSession::AppendWarningMessage(const std::string& text)
{
    AppendWarningMessage(text, UCS2String(), 0, 0);
}

void vovSession::AppendWarningMessage(const std::string& text, const UCS2String& file, int line, int column)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_GenericMessages.emplace_back(*this, WarningText, text, file, line, column);
    Trim(m_GenericMessages, m_MaxGenericMessages);
    NotifyEvent(EventWarningText);
}

void vovSession::AppendStatusMessage(const std::string& text, int delay)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_StatusMessages.emplace_back(*this, text, delay);
    m_StatusLineMessage = text;
    Trim(m_StatusMessages, m_MaxStatusMessages);
    NotifyEvent(EventStatusText);
}

void vovSession::AppendStatusMessage(const boost::format& fmt, int delay)
{
    AppendStatusMessage(fmt.str(), delay);
}

void vovSession::AppendAnimationStatus(int frame, int totalFrames, const UCS2String& filename)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_CurrentFrame = frame;
    m_TotalFrames = totalFrames;
    m_StatusMessages.emplace_back(*this, filename, frame, totalFrames);
    m_StatusLineMessage = (boost::format("Rendering frame %d of %d") % frame % totalFrames).str();
    Trim(m_StatusMessages, m_MaxStatusMessages);
    NotifyEvent(EventAnimationStatus);
}

void vovSession::AppendWarningAndStatusMessage(const std::string& text, int delay)
{
    AppendWarningMessage(text);
    if (!m_OptimizeForConsoleOutput)
        AppendStatusMessage(text, delay);
}

void vovSession::AppendErrorAndStatusMessage(const std::string& text, int delay)
{
    AppendErrorMessage(text);
    if (!m_OptimizeForConsoleOutput)
        AppendStatusMessage(text, delay);
}

void vovSession::AppendErrorAndStatusMessage(const std::string& text, const UCS2String& file, int line,
                                             int column)
{
    AppendErrorMessage(text, file, line, column);
    if (!m_OptimizeForConsoleOutput)
        AppendStatusMessage(text, 0);
}

// ---------------------------------------------------------------------------
// Taking messages

namespace
{

// Where a record stands among all of the session's: by timestamp, and among
// equal timestamps by the order in which the records were added. An empty
// list stands after every record.
using OrderKey = std::pair<std::int64_t, std::uint64_t>;

template <class T> OrderKey KeyOfFront(const std::deque<T>& list)
{
    if (list.empty())
        return {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
    return {list.front().m_TimeStamp, list.front().m_Sequence};
}

} // namespace

bool vovSession::GetNextCombinedMessage(MessageType& type, std::string& text)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_GenericMessages.empty() && m_StatusMessages.empty() && m_ConsoleMessages.empty())
        return false;
    const OrderKey kG = KeyOfFront(m_GenericMessages);
    const OrderKey kS = KeyOfFront(m_StatusMessages);
    const OrderKey kC = KeyOfFront(m_ConsoleMessages);
    // The oldest record comes first (the session numbers every record, so
    // keys do not tie). An empty list never wins: at least one is not.
    if (!m_GenericMessages.empty() && kG <= kS && kG <= kC)
    {
        type = m_GenericMessages.front().m_Type;
        text = m_GenericMessages.front().m_Message;
        m_GenericMessages.pop_front();
    }
    else if (!m_StatusMessages.empty() && kS <= kC)
    {
        type = m_StatusMessages.front().m_Type;
        text = m_StatusMessages.front().m_Message;
        m_StatusMessages.pop_front();
    }
    else
    {
        type = m_ConsoleMessages.front().m_Type;
        text = m_ConsoleMessages.front().m_Message;
        m_ConsoleMessages.pop_front();
    }
    return true;
}

bool vovSession::GetNextNonStatusMessage(MessageType& type, std::string& text, UCS2String& file, int& line,
                                         int& column)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_GenericMessages.empty() && m_ConsoleMessages.empty())
        return false;
    const bool takeConsole =
        !m_ConsoleMessages.empty() &&
        (m_GenericMessages.empty() || KeyOfFront(m_ConsoleMessages) <= KeyOfFront(m_GenericMessages));
    if (takeConsole)
    {
        type = m_ConsoleMessages.front().m_Type;
        text = m_ConsoleMessages.front().m_Message;
        file.clear();
        line = 0;
        column = 0;
        m_ConsoleMessages.pop_front();
    }
    else
    {
        const GenericMessage& m = m_GenericMessages.front();
        type = m.m_Type;
        text = m.m_Message;
        file = m.m_Filename;
        line = m.m_Line;
        column = m.m_Column;
        m_GenericMessages.pop_front();
    }
    return true;
}

bool vovSession::GetNextNonStatusMessage(MessageType& type, std::string& text, std::string& file, int& line,
                                         int& column)
{
    UCS2String wide;
    if (!GetNextNonStatusMessage(type, text, wide, line, column))
        return false;
    file = QELMS_UCS2toASCIIString(wide);
    return true;
}

bool vovSession::GetNextNonStatusMessage(MessageType& type, std::string& text)
{
    UCS2String file;
    int line = 0;
    int column = 0;
    return GetNextNonStatusMessage(type, text, file, line, column);
}

bool vovSession::GetNextStatusMessage(StatusMessage& message)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_StatusMessages.empty())
        return false;
    message = m_StatusMessages.front();
    m_StatusMessages.pop_front();
    return true;
}

bool vovSession::GetNextGenericMessage(GenericMessage& message)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_GenericMessages.empty())
        return false;
    message = m_GenericMessages.front();
    m_GenericMessages.pop_front();
    return true;
}

bool vovSession::GetNextConsoleMessage(MessageBase& message)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_ConsoleMessages.empty())
        return false;
    message = m_ConsoleMessages.front();
    m_ConsoleMessages.pop_front();
    return true;
}

void vovSession::ClearStatusMessages()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_StatusMessages.clear();
    NotifyEvent(EventStatusListCleared);
}

std::string vovSession::GetStatusLineMessage()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    return m_StatusLineMessage;
}

UCS2String vovSession::GetInputFilename()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    return m_InputFilename;
}

UCS2String vovSession::GetOutputFilename()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    return m_OutputFilename;
}

void vovSession::SetMaxStatusMessages(int max)
{
    m_MaxStatusMessages = max;
}

void vovSession::SetMaxGenericMessages(int max)
{
    m_MaxGenericMessages = max;
}

void vovSession::SetMaxConsoleMessages(int max)
{
    m_MaxConsoleMessages = max;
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
    if (int(state) == m_BackendState)
        return false;
    StateChanged(state);
    return true;
}

void vovSession::StateChanged(State state)
{
    if ((state == qel_frontend::kReady || state == qel_frontend::kStopping) && m_BackendState >= 2)
        ReportRenderStopped();
    if (state == qel_frontend::kRendering)
        m_StartTime = GetTimestamp();
    m_BackendState = int(state);
    NotifyEvent(EventStateChanged);
}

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

std::int64_t vovSession::GetElapsedTime() const
{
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

bool vovSession::Pause()
{
    bool result = false;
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

bool vovSession::HandToWorker(int request, int timeoutMs, bool& result, std::exception_ptr& failure)
{
    std::unique_lock<std::mutex> lock(m_RequestMutex);
    CheckFrontend();
    const std::uint64_t serial = ++m_RequestSerial;
    m_Request = request;
    m_RequestResult = false;
    m_RequestException = nullptr;
    WakeWorker();
    // Only the answer to this request ends the wait, or the worker's end.
    const auto done = [this, serial] { return m_AnsweredSerial >= serial || m_WorkerEndedFlag; };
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

void vovSession::ServeRequest()
{
    int request;
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        request = m_Request;
        if (request == kRequestNone)
            return;
        m_Request = kRequestNone;
        serial = m_RequestSerial;
    }

    bool result = false;
    std::exception_ptr failure;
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
                std::lock_guard<std::mutex> lock(m_RequestMutex);
                m_RequestResult = false;
                m_AnsweredSerial = serial;
            }
            m_RequestCondition.notify_all();
            throw;
        }
        failure = std::current_exception();
    }

    {
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        m_RequestResult = result;
        m_RequestException = failure;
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

qel_frontend::DisplayPtr vovSession::GetDisplay()
{
    std::lock_guard<std::mutex> lock(m_FrontendMutex);
    VirtualFrontEnd* frontend = m_Frontend;
    if (frontend == nullptr)
        return qel_frontend::DisplayPtr();
    return frontend->GetDisplay();
}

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
    return m_RenderCancelled || m_CancelRequested;
}

bool vovSession::BackendFailed() const
{
    return m_BackendFailed;
}

void vovSession::ShrinkHeap() {}

void vovSession::SetConsoleWidth(int width)
{
    m_ConsoleWidth = width >= 1000 ? 999 : width < 80 ? 80 : width;
}

int vovSession::GetConsoleWidth() const
{
    return m_ConsoleWidth;
}

void vovSession::OptimizeForConsoleOutput(bool on)
{
    m_OptimizeForConsoleOutput = on;
    m_ConsoleWidth = on ? 80 : 999;
}

std::string vovSession::GetErrorString(int code) const
{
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
// I/O path lists

void vovSession::ClearPaths()
{
    m_ReadPaths.clear();
    m_WritePaths.clear();
    m_ExcludedPaths.clear();
}

void vovSession::AddReadPath(const qel_base::Path& path, bool recursive)
{
    m_ReadPaths.emplace_back(path, recursive);
}

void vovSession::AddReadPath(const UCS2String& path, bool recursive)
{
    AddReadPath(qel_base::Path(path), recursive);
}

void vovSession::AddReadPath(const std::string& path, bool recursive)
{
    AddReadPath(QELMS_ASCIItoUCS2String(path), recursive);
}

void vovSession::AddReadPath(const IOPath& path)
{
    m_ReadPaths.push_back(path);
}

void vovSession::AddWritePath(const qel_base::Path& path, bool recursive)
{
    m_WritePaths.emplace_back(path, recursive);
}

void vovSession::AddWritePath(const UCS2String& path, bool recursive)
{
    AddWritePath(qel_base::Path(path), recursive);
}

void vovSession::AddWritePath(const std::string& path, bool recursive)
{
    AddWritePath(QELMS_ASCIItoUCS2String(path), recursive);
}

void vovSession::AddWritePath(const IOPath& path)
{
    m_WritePaths.push_back(path);
}

void vovSession::AddExcludedPath(const qel_base::Path& path, bool recursive)
{
    m_ExcludedPaths.emplace_back(path, recursive);
}

void vovSession::AddExcludedPath(const UCS2String& path, bool recursive)
{
    AddExcludedPath(qel_base::Path(path), recursive);
}

void vovSession::AddExcludedPath(const std::string& path, bool recursive)
{
    AddExcludedPath(QELMS_ASCIItoUCS2String(path), recursive);
}

void vovSession::AddExcludedPath(const IOPath& path)
{
    m_ExcludedPaths.push_back(path);
}

const std::vector<IOPath>& vovSession::GetReadPaths() const
{
    return m_ReadPaths;
}

std::vector<IOPath> vovSession::GetReadPaths()
{
    return m_ReadPaths;
}

const std::vector<IOPath>& vovSession::GetWritePaths() const
{
    return m_WritePaths;
}

std::vector<IOPath> vovSession::GetWritePaths()
{
    return m_WritePaths;
}

const std::vector<IOPath>& vovSession::GetExcludedPaths() const
{
    return m_ExcludedPaths;
}

// ---------------------------------------------------------------------------
// Options

void vovSession::ClearOptions()
{
    m_RenderOptions.Clear();
    m_OptionsSet = false;
}

int vovSession::SetOptions(vovRenderOptions& opts)
{
    const auto fail = [this](int code)
    {
        m_LastError = code;
        return code;
    };

    vovProcessRenderOptions processor(this);
    m_OutputToFileSet = false;
    m_RenderWidth = 0;
    m_RenderHeight = 0;
    m_UsingAlpha = false;
    m_RenderingAnimation = false;
    m_RealTimeRaytracing = false;
    m_ClocklessAnimation = false;
    ClearOptions();

    QELMS_Object obj;
    try
    {
        obj = QELMS_Object(kClassRenderOptions);
    }
    catch (const std::exception&)
    {
        return fail(kOptionsStorageFailed);
    }
    try
    {
        obj.SetInt(kOpt_WorkThreads, opts.m_ThreadCount);
    }
    catch (const std::exception&)
    {
        return fail(kThreadCountFailed);
    }

    UCS2String input = opts.m_SourceFile;
    const auto readInput = [&obj, &input]
    {
        if (obj.Exist(kOpt_InputFileName))
            input = obj.GetUCS2String(kOpt_InputFileName);
    };
    const auto setInput = [this, &input]
    {
        std::lock_guard<std::mutex> lock(m_MessageMutex);
        m_InputFilename = input;
    };
    setInput();

    // Names that could not be decoded are refused before any file is read.
    if (!opts.m_InvalidIniFiles.empty())
    {
        AppendErrorMessage("File name '" + qel_base::UTF8ForMessage(opts.m_InvalidIniFiles.front()) +
                           "' is not valid UTF-8.");
        return fail(kIniParseFailed);
    }
    if (!opts.m_InvalidLibraryPaths.empty())
    {
        AppendErrorMessage("Library path '" + qel_base::UTF8ForMessage(opts.m_InvalidLibraryPaths.front()) +
                           "' is not valid UTF-8.");
        return fail(kCommandLineFailed);
    }

    for (const UCS2String& ini : opts.m_IniFiles)
    {
        if (!TestAccessAllowed(qel_base::Path(ini), false))
            return fail(kAccessDenied);
        if (processor.ParseFile(qel_base::UCS2toUTF8(ini).c_str(), *obj) != 0)
            return fail(kIniParseFailed);
        readInput();
        setInput();
    }

    if (!opts.m_SourceFile.empty())
    {
        input = opts.m_SourceFile;
        setInput();
        try
        {
            obj.SetUCS2String(kOpt_InputFileName, opts.m_SourceFile);
        }
        catch (const std::exception&)
        {
            return fail(kSourceFileFailed);
        }
    }

    for (const std::string& command : opts.m_Commands)
    {
        if (processor.ParseString(command.c_str(), *obj, false) != 0)
            return fail(kCommandLineFailed);
        readInput();
        setInput();
    }

    if (!obj.Exist(kOpt_InputFileName))
        return fail(kNoInputFile);
    readInput();
    setInput();
    if (obj.Exist(kOpt_Width))
        m_RenderWidth = obj.GetInt(kOpt_Width);
    if (obj.Exist(kOpt_Height))
        m_RenderHeight = obj.GetInt(kOpt_Height);

    // Library paths: those of the options first, then the container's, each
    // once.
    UniquePathList libraries;
    if (obj.Exist(kOpt_LibraryPath))
    {
        QELMS_List list;
        obj.Get(kOpt_LibraryPath, list);
        const int count = list.GetListSize();
        for (int i = 1; i <= count; ++i)
        {
            UCS2String text;
            if (ListString(list, i, text))
                libraries.Add(qel_base::Path(text));
        }
    }
    for (const UCS2String& text : opts.m_LibraryPaths)
        libraries.Add(qel_base::Path(text));
    if (!libraries.Paths().empty())
    {
        QELMS_List list;
        for (const qel_base::Path& p : libraries.Paths())
        {
            const UCS2String text = p();
            QELMS_Attribute attr(text.c_str());
            list.Append(attr);
        }
        obj.Set(kOpt_LibraryPath, list);
    }

    if (obj.TryGetBool(kOpt_RealTimeRaytracing, false))
        obj.SetBool(kOpt_OutputToFile, false);

    m_OutputToFileSet = obj.TryGetBool(kOpt_OutputToFile, true);
    if (m_OutputToFileSet)
    {
        const qel_frontend::Output_FileType_Table* type =
            FindFileType(obj.TryGetInt(kOpt_OutputFileType, kDefaultFileType));
        // A format the image library cannot write is refused before any
        // work is done. Numbers outside the table keep their own error.
        if (type != nullptr && !qel_frontend::OutputFileTypeHasWriter(type->internalId))
        {
            AppendErrorAndStatusMessage("Unsupported file type for output", 0);
            return fail(kUnsupportedOptions);
        }
        const bool grey = type != nullptr && type->has16BitGrayscale;
        const bool alpha = type != nullptr && type->hasAlpha;
        if (obj.TryGetBool(kOpt_GrayscaleOutput, false) && !grey)
        {
            AppendErrorAndStatusMessage(
                "Grayscale output not currently supported with selected output file type.", 0);
            return fail(kUnsupportedOptions);
        }
        if (obj.TryGetBool(kOpt_OutputAlpha, false) && !alpha)
            AppendWarningMessage(
                "Warning: Alpha channel output currently not (or not officially) supported with "
                "selected output file type.");
    }

    if (obj.TryGetInt(kOpt_RenderBlockSize, kDefaultBlockSize) <= 3)
        return fail(kBlockSizeTooSmall);

    // Written so that a value that is not a number fails as well.
    if (obj.TryGetInt(kOpt_DisplayGammaType, kDefaultGammaType) == kGammaTypePowerLaw &&
        !(double(obj.TryGetFloat(kOpt_DisplayGamma, 1.8f)) >= kMinimumGamma))
        return fail(kDisplayGammaTooSmall);
    if (obj.TryGetInt(kOpt_FileGammaType, kDefaultGammaType) == kGammaTypePowerLaw &&
        !(double(obj.TryGetFloat(kOpt_FileGamma, 2.2f)) >= kMinimumGamma))
        return fail(kFileGammaTooSmall);

    // The INI file may go beside the output image: that folder is opened
    // for writing first.
    const UCS2String iniOut = obj.TryGetUCS2String(kOpt_CreateIni, "");
    if (!iniOut.empty())
    {
        AdviseOutputFolder(obj);
        if (processor.WriteFile(qel_base::UCS2toUTF8(iniOut).c_str(), *obj) != 0)
            return fail(kIniWriteFailed);
    }

    opts.m_Options = obj;
    m_RenderOptions = opts;
    m_OptionsSet = true;
    m_LastError = 0;
    return 0;
}

const qel_base::ProcessOptions::INI_Parser_Table* vovSession::OptionRow(const char* keyword,
                                                                        const char* fn) const
{
    const qel_base::ProcessOptions::INI_Parser_Table* row = FindOption(keyword);
    if (row == nullptr)
        throw qel_base::Exception(fn, __FILE__, __LINE__, "Invalid option");
    if (!m_OptionsSet)
        throw qel_base::Exception(fn, __FILE__, __LINE__, "Options not set");
    return row;
}

bool vovSession::OptionPresent(const char* keyword)
{
    const auto* row = OptionRow(keyword, "OptionPresent");
    return m_RenderOptions.m_Options.Exist(row->key);
}

bool vovSession::GetBoolOption(const char* keyword, bool def)
{
    const auto* row = OptionRow(keyword, "GetBoolOption");
    return m_RenderOptions.m_Options.TryGetBool(row->key, def);
}

int vovSession::GetIntOption(const char* keyword, int def)
{
    const auto* row = OptionRow(keyword, "GetIntOption");
    return m_RenderOptions.m_Options.TryGetInt(row->key, def);
}

float vovSession::GetFloatOption(const char* keyword, float def)
{
    const auto* row = OptionRow(keyword, "GetFloatOption");
    return m_RenderOptions.m_Options.TryGetFloat(row->key, def);
}

std::string vovSession::GetStringOption(const char* keyword, const char* def)
{
    const auto* row = OptionRow(keyword, "GetStringOption");
    return m_RenderOptions.m_Options.TryGetString(row->key, def != nullptr ? def : "");
}

UCS2String vovSession::GetUCS2StringOption(const char* keyword, const UCS2String& def)
{
    const auto* row = OptionRow(keyword, "GetUCS2StringOption");
    return m_RenderOptions.m_Options.TryGetUCS2String(row->key, def);
}

// ---------------------------------------------------------------------------
// Start, cancel and stop

int vovSession::StartRender()
{
    if (!m_OptionsSet)
    {
        m_LastError = kOptionsNotSet;
        return kOptionsNotSet;
    }

    const UCS2String iniOut = m_RenderOptions.m_Options.TryGetUCS2String(kOpt_CreateIni, "");
    if (!iniOut.empty())
    {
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
            if (m_StartErrorCode == 0)
                m_StartErrorCode = -1;
            m_Failed = true;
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
        m_LastError = kStartRequestFailed;
        return kStartRequestFailed;
    }
    m_LastError = 0;
    return 0;
}

bool vovSession::StartOnWorker()
{
    VirtualFrontEnd* frontend = m_Frontend;
    if (frontend == nullptr)
        return false;
    AdviseOutputFolder(m_RenderOptions.m_Options);
    if (!frontend->Start(m_RenderOptions.m_Options))
        return false;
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
    if (IsStandardStreamName(name))
        return;
    if (name.empty())
        name = options.TryGetUCS2String(kOpt_InputFileName, "");
    if (!name.empty())
        m_FileAccess->SetOutputFile(name);
}

int vovSession::CancelRender()
{
    {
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
    return m_OutputCommitted && m_BackendState == int(qel_frontend::kRendering);
}

void vovSession::WakeWorker()
{
    vov_QELMS_Sys_QueueWake(m_WorkerQueue.load());
}

bool vovSession::WorkerCalled() const
{
    return m_CancelRequested || m_Request != kRequestNone || m_ShutdownRequested || m_BackendFailed;
}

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
        return true;
    }
}

bool vovSession::ProcessCancelRender()
{
    VirtualFrontEnd* frontend = m_Frontend;
    const int state = frontend != nullptr ? int(frontend->GetState()) : int(m_BackendState);
    if (state < qel_frontend::kStarting)
    {
        if (state == qel_frontend::kReady)
            ReportRenderStopped();
        return true;
    }
    return StopFrontend();
}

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
    const char* text = m_Succeeded         ? "Vantor finished"
                       : m_RenderCancelled ? "Render cancelled by user"
                                           : "Render failed";
    AppendStreamMessage(PlainText, text, false);
    AppendStreamMessage(DividerText, "", false);
    ShrinkHeap();
    NotifyEvent(EventRenderStopped);
}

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
    QELMS_Object connect(qel_frontend::Protocol::kObjectControl);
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
