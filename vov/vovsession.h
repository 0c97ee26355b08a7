// The render session: the one object through which a client drives a render.
// It owns the render options, the front-end state machine (run by its worker
// thread), the console that collects front-end text, three lists of messages
// for the client, the status bits on which the client waits, the last error
// and the progress counters.
//
// Threads: the client calls Initialize, SetOptions, StartRender, CancelRender,
// Pause, Resume, Shutdown, GetStatus and takes messages; the worker thread
// runs the front end and its handlers, which append messages and advise the
// session; the back end's main thread calls only BackendThreadNotify.
// Requests that touch the state machine (start, pause, resume, cancel) are
// handed to the worker, which alone drives it.
#ifndef VOV_VOVSESSION_H
#define VOV_VOVSESSION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include "base/image/gamma.h"
#include "base/path.h"
#include "base/processoptions.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/types.h"
#include "frontend/renderfrontend.h"
#include "frontend/shelloutprocessing.h"
#include "vov/vovfileaccess.h"
#include "vov/vovfrontend.h"

namespace qel
{
class BackendThread;
}

namespace vov
{

class vovConsole;
class vovDisplay;
class vovSession;

// A remote destination and credentials for Initialize. Neither is
// supported: any non-null value is refused.
class vovDestInfo
{
public:
    virtual ~vovDestInfo() {}
};

class vovAuthInfo
{
public:
    virtual ~vovAuthInfo() {}
};

// An entry of the session's I/O path lists.
class IOPath
{
public:
    IOPath() : m_Recursive(false) {}
    IOPath(const qel_base::Path& path, bool recursive) : m_Path(path), m_Recursive(recursive) {}
    virtual ~IOPath() {}

    const qel_base::Path& GetPath() const { return m_Path; }
    bool IsRecursive() const { return m_Recursive; }

private:
    qel_base::Path m_Path;
    bool m_Recursive;
};

// What the client hands to SetOptions: INI files, library paths,
// command-line strings, a scene file and a thread count. After SetOptions,
// m_Options holds the processed options object.
class vovRenderOptions
{
public:
    vovRenderOptions();
    vovRenderOptions(const vovRenderOptions& other);
    vovRenderOptions& operator=(const vovRenderOptions& other);
    virtual ~vovRenderOptions();

    // Each decodes the UTF-8 name and appends it. A name that is not valid
    // UTF-8 is kept aside as it came, and SetOptions refuses the options
    // with an error that names it.
    void AddINI(const std::string& file);
    void AddLibraryPath(const std::string& path);
    // Empties the lists and the scene file, sets two threads and replaces
    // the options object with an empty one of class 'ROpt'.
    void Clear();

    int m_ThreadCount;
    std::vector<qel_base::UCS2String> m_IniFiles;
    std::vector<qel_base::UCS2String> m_LibraryPaths;
    std::vector<std::string> m_Commands;
    qel_base::UCS2String m_SourceFile;
    QELMS_Object m_Options;
    // What AddINI and AddLibraryPath could not decode.
    std::vector<std::string> m_InvalidIniFiles;
    std::vector<std::string> m_InvalidLibraryPaths;
};

class vovSession
{
public:
    // What a message record holds.
    enum MessageType
    {
        PlainText = 0,
        DebugText = 1,
        InfoText = 2,
        WarningText = 3,
        PossibleErrorText = 4,
        ErrorText = 5,
        AnimationStatusText = 6,
        StatusLineText = 7,
        DividerText = 8
    };

    // Status bits raised by NotifyEvent and read by GetStatus.
    static constexpr int EventCleared = 0x1;
    static constexpr int EventReset = 0x2;
    static constexpr int EventFailed = 0x4;
    static constexpr int EventSucceededChanged = 0x8;
    static constexpr int EventStatusListCleared = 0x10;
    static constexpr int EventOutputName = 0x20;
    static constexpr int EventAnimation = 0x40;
    static constexpr int EventFrameDone = 0x80;
    static constexpr int EventConsoleText = 0x100;
    static constexpr int EventErrorText = 0x200;
    static constexpr int EventWarningText = 0x400;
    static constexpr int EventStatusText = 0x800;
    static constexpr int EventAnimationStatus = 0x1000;
    static constexpr int EventStateChanged = 0x2000;
    static constexpr int EventRenderStarted = 0x4000;
    static constexpr int EventRenderStopped = 0x8000;
    static constexpr int EventShutdownRequested = 0x10000000;
    static constexpr int EventWorkerFailed = 0x20000000;
    // Raised by the client itself to end its own wait in GetStatus early
    // (a signal arrived, say); the session never raises it.
    static constexpr int EventClientWake = 0x40000000;
    // Bits that a reset keeps and every mask includes.
    static constexpr int StickyEvents = EventShutdownRequested | EventWorkerFailed;

    // Error codes; GetErrorString gives their texts.
    enum ErrorCode
    {
        kNoError = 0,
        kNoInputFile = 1024,
        kBlockSizeTooSmall = 1025,
        kIniWriteFailed = 1026,
        kSourceFileFailed = 1027,
        kIniParseFailed = 1028,
        kAccessDenied = 1029,
        kCommandLineFailed = 1030,
        kThreadCountFailed = 1031,
        kStartRequestFailed = 1032,
        kOptionsNotSet = 1033,
        kAlreadyStopping = 1034,
        kNotRunning = 1035,
        kUnknownFailure = 1036,
        kOneSessionOnly = 1037,
        kMessagingInitFailed = 1038,
        kContextOpenFailed = 1039,
        kConnectFailed = 1040,
        kWorkerStartTimeout = 1041,
        kRequestTimeout = 1042,
        kOptionsStorageFailed = 1043,
        kUnexpectedException = 1044,
        kCriticalError = 1045,
        kDisplayGammaTooSmall = 1046,
        kFileGammaTooSmall = 1047,
        kUnsupportedOptions = 1048
    };

    // Every record takes its timestamp, id and sequence number from the
    // session that builds it. The sequence number counts the records of the
    // session in the order they are built (under the message lock, as they
    // are added), so that records of one millisecond keep their order.
    class MessageBase
    {
    public:
        MessageBase() : m_TimeStamp(0), m_Type(PlainText), m_Id(0), m_Sequence(0) {}
        MessageBase(const vovSession& session, MessageType type, const std::string& text);
        virtual ~MessageBase() {}

        std::int64_t m_TimeStamp;
        MessageType m_Type;
        std::string m_Message;
        int m_Id;
        std::uint64_t m_Sequence;
    };

    class StatusMessage : public MessageBase
    {
    public:
        StatusMessage() : m_Delay(0), m_Frame(0), m_TotalFrames(0) {}
        // A status line (type 7).
        StatusMessage(const vovSession& session, const std::string& text, int delay);
        // An animation status entry (type 6, empty text).
        StatusMessage(const vovSession& session, const qel_base::UCS2String& file, int frame,
                      int totalFrames);
        ~StatusMessage() override {}

        int m_Delay;
        int m_Frame;
        int m_TotalFrames;
        qel_base::UCS2String m_Filename;
    };

    class GenericMessage : public MessageBase
    {
    public:
        GenericMessage() : m_Line(0), m_Column(0) {}
        GenericMessage(const vovSession& session, MessageType type, const std::string& text,
                       const qel_base::UCS2String& file, int line, int column);
        ~GenericMessage() override {}

        int m_Line;
        int m_Column;
        qel_base::UCS2String m_Filename;
    };

    // Makes a new display (owned by the caller).
    typedef std::function<vovDisplay*(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                                      float glareDesaturation, vovSession* session, bool visible)>
        DisplayCreator;

    // The session's id is stamped into every message. The new session
    // becomes the current one unless an initialised session holds that
    // place. Ends with Reset.
    explicit vovSession(int id);
    // Does not stop a running worker: call Shutdown first.
    virtual ~vovSession();

    vovSession(const vovSession&) = delete;
    vovSession& operator=(const vovSession&) = delete;

    // Clears the render flags and counters; raises EventCleared when asked.
    virtual void Clear(bool notify = true);
    // Clear(false), empties the message lists and the file names, sets the
    // mask to all bits and the status to EventReset. Only while no worker
    // runs.
    virtual void Reset();
    virtual void ClearStatusMessages();
    virtual bool HadErrorMessage() const;
    // False once the back end's thread has ended, whatever the render did.
    virtual bool Succeeded() const;
    virtual bool Failed() const;
    // Starts the worker and waits until it is set up; 0 or an error code.
    virtual int Initialize(vovDestInfo* dest, vovAuthInfo* auth);
    virtual int GetID() const;
    // The front end's current display; empty without a front end.
    virtual qel_frontend::DisplayPtr GetDisplay();
    virtual vovDisplay* CreateDisplay(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                                      float glareDesaturation, bool visible);
    virtual void SetDisplayCreator(DisplayCreator creator);
    virtual VirtualFrontEnd* GetFrontend();
    // Waits (timeoutMs > 0: at most that long; -1: without limit; otherwise
    // not at all) until a bit of the event mask is raised, and returns all
    // raised bits. With reset every bit except the sticky ones is cleared.
    virtual int GetStatus(bool reset, int timeoutMs);
    virtual void SetEventMask(int mask);
    virtual int GetEventMask() const;
    // Without a front end these four raise "Frontend not connected".
    virtual bool IsPausable();
    virtual bool Paused();
    // Handed to the worker; false with error 1042 when it does not answer
    // within 3 seconds.
    virtual bool Pause();
    virtual void PauseWhenDone(bool pause);
    virtual bool GetPauseWhenDone() const;
    virtual bool Resume();
    virtual bool RenderingAnimation() const;
    virtual int GetCurrentFrame() const;
    virtual int GetTotalFrames() const;
    virtual int GetPercentComplete() const;
    virtual int GetPixelsRendered() const;
    virtual int GetTotalPixels() const;
    virtual qel_base::UCS2String GetTemporaryPath() const = 0;
    virtual qel_base::UCS2String CreateTemporaryFile() const = 0;
    virtual void DeleteTemporaryFile(const qel_base::UCS2String& filename) const = 0;
    // Milliseconds that never decrease; callable from any thread.
    virtual std::int64_t GetTimestamp() const = 0;
    virtual void NotifyCriticalError(const char* text, const char* filename, int line) = 0;
    // Asks the worker to end and joins it. The argument is not used.
    virtual void Shutdown(bool forced = false);
    // 0, 1034 (already stopping, or the render's final image is already
    // being written) or 1035 (not running); the worker carries the cancel
    // out at once. Never blocks, so that any thread may call it.
    virtual int CancelRender();
    // Hands the accepted options to the worker, which starts the state
    // machine; 0 or an error code.
    virtual int StartRender();
    // Processes and checks the options; 0 or an error code.
    virtual int SetOptions(vovRenderOptions& options);
    virtual void ClearOptions();
    // Option queries by INI keyword (exact case). An unknown keyword raises
    // "Invalid option"; before SetOptions succeeded they raise "Options not
    // set".
    virtual bool OptionPresent(const char* keyword);
    virtual void OptimizeForConsoleOutput(bool on);
    virtual qel_frontend::State GetBackendState() const;
    virtual const char* GetBackendStateName() const;
    virtual qel_base::UCS2String GetInputFilename();
    virtual qel_base::UCS2String GetOutputFilename();
    virtual bool OutputToFileSet();
    virtual bool ImageOutputToStdoutSupported();
    virtual int GetRenderWidth() const;
    virtual int GetRenderHeight() const;
    virtual vovRenderOptions& GetOptions();
    // Each removes what it returns; false when there is nothing. The
    // combined and non-status forms take the oldest record of their lists:
    // the earliest timestamp, and of equal timestamps the one added first.
    virtual bool GetNextCombinedMessage(MessageType& type, std::string& text);
    virtual bool GetNextNonStatusMessage(MessageType& type, std::string& text, qel_base::UCS2String& file,
                                         int& line, int& column);
    virtual bool GetNextNonStatusMessage(MessageType& type, std::string& text, std::string& file, int& line,
                                         int& column);
    virtual bool GetNextNonStatusMessage(MessageType& type, std::string& text);
    virtual bool GetNextStatusMessage(StatusMessage& message);
    virtual bool GetNextGenericMessage(GenericMessage& message);
    virtual bool GetNextConsoleMessage(MessageBase& message);
    virtual std::string GetStatusLineMessage();
    // -1 means unlimited; applies from the next append.
    virtual void SetMaxStatusMessages(int max);
    virtual void SetMaxGenericMessages(int max);
    virtual void SetMaxConsoleMessages(int max);
    // The code's text; -1 means the last error.
    virtual std::string GetErrorString(int code) const;
    // The session's file-access policy: reading everywhere, writing below
    // the working folder, the output image's folder and the temporary folder.
    virtual bool TestAccessAllowed(const qel_base::Path& file, bool isWrite) const;
    // 80 to 999.
    virtual void SetConsoleWidth(int width);
    virtual int GetConsoleWidth() const;
    virtual void ClearPaths();
    virtual void AddReadPath(const qel_base::Path& path, bool recursive = true);
    virtual void AddReadPath(const qel_base::UCS2String& path, bool recursive = true);
    virtual void AddReadPath(const std::string& path, bool recursive = true);
    virtual void AddReadPath(const IOPath& path);
    virtual void AddWritePath(const qel_base::Path& path, bool recursive = true);
    virtual void AddWritePath(const qel_base::UCS2String& path, bool recursive = true);
    virtual void AddWritePath(const std::string& path, bool recursive = true);
    virtual void AddWritePath(const IOPath& path);
    virtual void AddExcludedPath(const qel_base::Path& path, bool recursive = true);
    virtual void AddExcludedPath(const qel_base::UCS2String& path, bool recursive = true);
    virtual void AddExcludedPath(const std::string& path, bool recursive = true);
    virtual void AddExcludedPath(const IOPath& path);
    virtual const std::vector<IOPath>& GetReadPaths() const;
    virtual std::vector<IOPath> GetReadPaths();
    virtual const std::vector<IOPath>& GetWritePaths() const;
    virtual std::vector<IOPath> GetWritePaths();
    virtual const std::vector<IOPath>& GetExcludedPaths() const;
    virtual bool GetUsingAlpha() const;
    virtual bool GetClocklessAnimation() const;
    virtual bool GetRealTimeRaytracing() const;
    // Milliseconds since the latest start of the rendering phase.
    virtual std::int64_t GetElapsedTime() const;
    // An error text beginning "Possible " is stored as type 4 and does not
    // count as an error message.
    virtual void AppendErrorMessage(const std::string& text);
    virtual void AppendWarningMessage(const std::string& text);
    virtual void AppendStatusMessage(const std::string& text, int delay = 0);
    virtual void AppendStatusMessage(const boost::format& fmt, int delay = 0);
    // The message and, unless the session is optimised for console output
    // (where the status line would print the text a second time), the same
    // text as a status line.
    virtual void AppendWarningAndStatusMessage(const std::string& text, int delay = 0);
    virtual void AppendErrorAndStatusMessage(const std::string& text, int delay = 0);
    virtual void AppendErrorAndStatusMessage(const std::string& text, const qel_base::UCS2String& file,
                                             int line, int column);
    virtual bool GetCancelRequested() const;
    virtual bool BackendFailed() const;
    virtual void SetFailed();
    virtual void SetSucceeded(bool ok);
    // Also makes the file's folder the output folder of the access policy.
    virtual void AdviseOutputFilename(const qel_base::UCS2String& filename);
    // Worker only: the final image of the render is about to be written. True
    // when it may be, after which a cancel comes too late; false when a
    // cancel came first (then nothing is written).
    virtual bool CommitFinalOutput();
    // The final image is being written: the render cannot be cancelled, and
    // it ends once the image is safe.
    bool WritingFinalOutput() const;
    virtual void AdviseFrameCompleted();
    virtual void SetRenderingAnimation();
    virtual void SetPercentComplete(int percent);
    virtual void SetPixelsRendered(int rendered, int total);
    // Splits the text at its line ends into console messages of the type.
    virtual void AppendStreamMessage(MessageType type, const char* text, bool keepFinalNewline = false);
    virtual void AppendStreamMessage(MessageType type, const boost::format& fmt,
                                     bool keepFinalNewline = false);
    virtual void AppendErrorMessage(const std::string& text, const qel_base::UCS2String& file, int line = 0,
                                    int column = 0);
    virtual void AppendWarningMessage(const std::string& text, const qel_base::UCS2String& file, int line = 0,
                                      int column = 0);
    virtual void AppendAnimationStatus(int frame, int totalFrames, const qel_base::UCS2String& filename);
    virtual void SetUsingAlpha();
    virtual void SetClocklessAnimation();
    virtual void SetRealTimeRaytracing();
    virtual void NotifyEvent(int bits);
    // Run by the back end's main thread as it ends.
    virtual void BackendThreadNotify();
    // The worker's body and its hooks.
    virtual void WorkerThread();
    virtual void WorkerThreadStartup();
    virtual void WorkerThreadShutdown();
    // Worker only: one step of the state machine; true when its state changed.
    virtual bool ProcessFrontend();
    // Worker only: stops the state machine; true when the cancel is complete.
    virtual bool ProcessCancelRender();
    // Worker only: reports the reason and stops the state machine.
    virtual bool StopRender(const std::string& reason);
    // The closing console line and EventRenderStopped.
    virtual void RenderStopped();
    virtual void ShrinkHeap();
    virtual void StateChanged(qel_frontend::State state);
    virtual bool RequestNewOutputPath(int code, const std::string& reason, const qel_base::UCS2String& path,
                                      qel_base::UCS2String& newPath) = 0;
    // A new shell-out processor for a job, owned by the caller.
    virtual qel_frontend::ShelloutProcessing* CreateShelloutProcessing(QELMS_Object& options,
                                                                       const std::string& scene,
                                                                       unsigned int width,
                                                                       unsigned int height);
    virtual vovDisplay* DefaultDisplayCreator(unsigned int width, unsigned int height,
                                              qel_base::GammaCurvePtr gamma, float glareDesaturation,
                                              vovSession* session, bool visible);

    // Typed option queries, by INI keyword; see OptionPresent.
    bool GetBoolOption(const char* keyword, bool def);
    int GetIntOption(const char* keyword, int def);
    float GetFloatOption(const char* keyword, float def);
    std::string GetStringOption(const char* keyword, const char* def);
    qel_base::UCS2String GetUCS2StringOption(const char* keyword, const qel_base::UCS2String& def);

    bool GetOptimizeForConsoleOutput() const { return m_OptimizeForConsoleOutput; }
    // The file-access policy this session applies.
    std::shared_ptr<vovFileAccessPolicy> GetFileAccessPolicy() const { return m_FileAccess; }
    // Whether the worker thread has run its exit sequence.
    bool WorkerEnded() const { return m_WorkerEndedFlag; }

    // The current session; raises vovCriticalError "connection to backend
    // has been terminated" when there is none. The same for every thread.
    static vovSession* GetSessionFromThreadID();

    // The worker thread's entry.
    class vovSessionWorker
    {
    public:
        explicit vovSessionWorker(vovSession* session) : m_Session(session) {}
        void operator()() const;

    private:
        vovSession* m_Session;
    };

protected:
    // Requests handed to the worker through m_RequestMutex.
    enum Request
    {
        kRequestNone = 0,
        kRequestPause = 1,
        kRequestResume = 2,
        kRequestStart = 3
    };

    // Runs the request on the worker; the client waits up to timeoutMs
    // (-1: until the worker answers or ends). False when it timed out or the
    // worker ended; otherwise the worker's result and any exception it
    // raised. Raises "Frontend not connected" without a front end.
    bool HandToWorker(int request, int timeoutMs, bool& result, std::exception_ptr& failure);
    // Worker side: takes a pending request and answers it.
    void ServeRequest();
    // Worker side of a start request.
    bool StartOnWorker();
    // Opens the folder the options' output image goes to for writing.
    void AdviseOutputFolder(const QELMS_Object& options);
    void CheckFrontend() const;
    // The INI row of a keyword, for the option queries of fn.
    const qel_base::ProcessOptions::INI_Parser_Table* OptionRow(const char* keyword, const char* fn) const;
    // Stops the state machine; true when it stopped or need not stop.
    bool StopFrontend();
    // Ends the worker's wait for a message, so that it looks at a request,
    // a cancel, a shut-down or the back end's end at once.
    void WakeWorker();
    // Worker only: something other than a message asks for the worker.
    bool WorkerCalled() const;
    // RenderStopped, once per started render.
    void ReportRenderStopped();
    // One pass of the worker loop; the worker's failure, its exit steps,
    // and the last steps that every end of the worker takes.
    void WorkerPass(QELMSContext context);
    void SetupFailed(int code);
    void WorkerExit(QELMSContext context);
    void FinishWorker();
    // Under m_CurrentMutex.
    void MakeCurrentLocked();
    void ReleaseCurrentLocked();
    template <class T> static void Trim(std::deque<T>& list, int max);

    static std::atomic<bool> m_Initialized;
    static std::atomic<vovSession*> m_CurrentSessionTemporaryHack;
    static std::mutex m_CurrentMutex;

    const int m_Id;
    std::atomic<int> m_RenderWidth;
    std::atomic<int> m_RenderHeight;
    std::atomic<int> m_StartErrorCode;
    std::atomic<int> m_LastError;
    std::atomic<int> m_ConsoleWidth;
    std::atomic<int> m_PercentComplete;
    std::atomic<int> m_PixelsRendered;
    std::atomic<int> m_TotalPixels;
    std::atomic<int> m_CurrentFrame;
    std::atomic<int> m_TotalFrames;
    std::atomic<bool> m_Failed;
    std::atomic<bool> m_Succeeded;
    std::atomic<bool> m_HadErrorMessage;
    std::atomic<bool> m_UsingAlpha;
    std::atomic<bool> m_RenderingAnimation;
    std::atomic<bool> m_RealTimeRaytracing;
    std::atomic<bool> m_ClocklessAnimation;
    std::atomic<bool> m_RenderCancelled;
    std::atomic<bool> m_CancelRequested;
    std::atomic<bool> m_OutputToFileSet;
    std::atomic<bool> m_OptionsSet;
    std::atomic<bool> m_OptimizeForConsoleOutput;
    std::atomic<bool> m_PauseWhenDone;
    std::atomic<std::int64_t> m_StartTime;
    std::atomic<int> m_EventMask;
    int m_Status;
    vovRenderOptions m_RenderOptions;
    std::shared_ptr<vovConsole> m_Console;
    DisplayCreator m_DisplayCreator;
    // The client may replace the creator while the worker uses it.
    std::mutex m_DisplayMutex;
    std::atomic<int> m_MaxStatusMessages;
    std::atomic<int> m_MaxGenericMessages;
    std::atomic<int> m_MaxConsoleMessages;
    // The sequence number of the next message record.
    mutable std::atomic<std::uint64_t> m_NextMessageSequence;
    std::deque<GenericMessage> m_GenericMessages;
    std::deque<StatusMessage> m_StatusMessages;
    std::deque<MessageBase> m_ConsoleMessages;
    std::string m_StatusLineMessage;
    qel_base::UCS2String m_OutputFilename;
    qel_base::UCS2String m_InputFilename;
    std::vector<IOPath> m_ReadPaths;
    std::vector<IOPath> m_WritePaths;
    std::vector<IOPath> m_ExcludedPaths;
    std::atomic<VirtualFrontEnd*> m_Frontend;
    std::atomic<int> m_BackendState;
    std::mutex m_MessageMutex;
    mutable std::mutex m_EventMutex;
    std::condition_variable m_EventCondition;
    std::mutex m_InitializeMutex;
    std::condition_variable m_WorkerStarted;
    std::condition_variable m_WorkerEnded;
    std::unique_ptr<std::thread> m_WorkerThread;
    std::atomic<qel::BackendThread*> m_BackendThread;
    std::atomic<bool> m_WorkerEndedFlag;
    std::atomic<bool> m_BackendFailed;
    std::atomic<bool> m_ShutdownRequested;
    std::mutex m_RequestMutex;
    std::condition_variable m_RequestCondition;
    std::atomic<int> m_Request;
    bool m_RequestResult;
    // Counts requests handed over and answered, so that an answer is never
    // taken for that of a later request.
    std::uint64_t m_RequestSerial;
    std::uint64_t m_AnsweredSerial;
    // An exception raised by a start request on the worker, for the client.
    std::exception_ptr m_RequestException;
    // Set up by the worker (under m_InitializeMutex) once it is ready.
    bool m_WorkerReady;
    // This session passed Initialize and has not ended its worker.
    std::atomic<bool> m_IsInitialized;
    // The closing line of the current render has been written.
    std::atomic<bool> m_StopReported;
    // Worker only: a failure of the current render has been reported.
    bool m_FailureReported;
    // Worker only: when the render-state records were last written out.
    std::chrono::steady_clock::time_point m_StateFlushed;
    // Held while the worker takes the front end away, so that other threads
    // never reach a deleted one.
    std::mutex m_FrontendMutex;
    std::shared_ptr<vovFileAccessPolicy> m_FileAccess;
    // The queue of the worker's message context while it is open.
    std::atomic<void*> m_WorkerQueue;
    // Orders a cancel against the start of the final image's write.
    mutable std::mutex m_CancelMutex;
    bool m_OutputCommitted;
};

} // namespace vov

#endif
