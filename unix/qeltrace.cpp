// The console program: turns the command line into render options, runs one
// render through the session and reports its messages, state banners and
// result (exit code 0 success, 1 failure, 2 cancelled by a signal or at the
// benchmark prompt). Termination signals are blocked in every thread and
// taken by a signal thread of their own, which never waits for the render:
// while the main thread waits for events it wakes that thread, and at any
// other time it ends the program itself.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "backend/control/benchmark.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "base/version.h"
#include "vov/unix/vovmacsession.h"
#include "vov/vovdisplay.h"
#include "vov/vovfrontend.h"
#include "vov/vovsession.h"

namespace
{

const char* const kTitle = "Vantor Command line Mac";
const char* const kVersion = "3.7.0.unofficial";
const char* const kProductVersion = "3.7";
const char* const kDefaultIniPath = "/Qeltrace 3.7 Unofficial/qeltrace.ini";
const char* const kDefaultIniFolder = "/Qeltrace 3.7 Unofficial/";

// The formats whose readers and writers are built; the others answer with
// "Unsupported file type".
const char* const kSupportedFormats = "tga ppm pgm hdr png jpeg bmp";
const char* const kUnsupportedFormats = "gif iff tiff exr";

using vov::vovSession;

// The program's exit codes.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitCancelled = 2;

// The status bits that tell of messages to print.
constexpr int kMessageEvents = vovSession::EventConsoleText | vovSession::EventErrorText |
                               vovSession::EventWarningText | vovSession::EventStatusText;

const int kMaxThreads = 512;

// How long the program may take to end after a signal that the main thread
// acts on; then, or at a second signal, the signal thread ends it.
const auto kCancelGrace = std::chrono::seconds(5);

// Shared by the main thread and the signal thread, under gSignalMutex. The
// mutex is only ever held briefly, never across a wait for the render.
std::mutex gSignalMutex;
vovSession* gVovSession = nullptr;
// The signal the main thread has still to act on.
int gSignalNumber = 0;
// Its "received signal" line has been printed.
bool gSignalReported = false;
// The main thread waits for events and acts on signals itself; at other
// times the signal thread ends the program.
bool gMainActsOnSignals = false;
// Temporary files of the benchmark, removed should the program be ended.
std::vector<std::string> gScratchFiles;
// Written by the signal thread to end the main thread's wait at the
// benchmark prompt.
int gWakePipe[2] = {-1, -1};

// Main thread only: a signal asked for a cancel.
bool gCancelRender = false;

std::string ToLower(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
}

bool isOptionSet(const std::string& option, char** argv)
{
    const std::string wanted = ToLower(option);
    for (int i = 1; argv[i] != nullptr; ++i)
        if (ToLower(argv[i]) == wanted)
            return true;
    return false;
}

void PrintStatus(vovSession* session)
{
    static int lastType = 0;
    vovSession::MessageType type;
    std::string text;
    while (session->GetNextCombinedMessage(type, text))
    {
        // The frame's line is console text of its own (ConsoleSession).
        if (int(type) == int(vovSession::AnimationStatusText))
            continue;
        if (int(type) == int(vovSession::StatusLineText))
            std::fprintf(stderr, "%s\r", text.c_str());
        else
        {
            if (lastType == int(vovSession::StatusLineText))
                std::fputc('\n', stderr);
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        lastType = int(type);
    }
    std::fflush(stderr);
}

// The line a termination signal prints, or null for any other signal.
const char* SignalText(int signum)
{
    switch (signum)
    {
    case SIGINT:
        return "\n%s: received signal SIGINT: Interrupt; requested render cancel\n";
    case SIGQUIT:
        return "\n%s: received signal SIGQUIT: Quit; requested render cancel\n";
    case SIGPIPE:
        return "\n%s: received signal SIGPIPE: Broken pipe; requested render cancel\n";
    case SIGTERM:
        return "\n%s: received signal SIGTERM: Termination; requested render cancel\n";
    default:
        return nullptr;
    }
}

// Main thread: acts on a signal the signal thread passed on. The line is
// printed outside the lock: a stalled standard error must not hold the
// signal thread.
void ProcessSignal()
{
    const char* text = nullptr;
    {
        std::lock_guard<std::mutex> lock(gSignalMutex);
        text = SignalText(gSignalNumber);
        gSignalNumber = 0;
        if (text != nullptr)
            gSignalReported = true;
    }
    if (text != nullptr)
    {
        std::fprintf(stderr, text, kTitle);
        std::fflush(stderr);
        gCancelRender = true;
    }
}

// Whether the main thread acts on signals from now on.
void SetMainActsOnSignals(bool on)
{
    std::lock_guard<std::mutex> lock(gSignalMutex);
    gMainActsOnSignals = on;
}

// The signals the main thread blocks before any other thread starts, and the
// only ones the signal thread waits for.
void TerminationSignals(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGPIPE);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGCHLD);
}

// Signal thread: writes the text only if standard error takes it at once,
// so that a stalled reader cannot hold the thread.
void WriteWithoutWaiting(const std::string& text)
{
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0)
        (void)write(STDERR_FILENO, text.data(), text.size());
}

// Signal thread: ends the program at once with the cancel's exit code. No
// image is written by then; the benchmark's temporary files are removed.
// The closing line is written when no render could write its own.
[[noreturn]] void EndProgram(int signum, bool closingLine)
{
    std::lock_guard<std::mutex> lock(gSignalMutex);
    std::string text;
    const char* line = SignalText(signum);
    if (line != nullptr && !gSignalReported)
    {
        char buffer[256];
        std::snprintf(buffer, sizeof(buffer), line, kTitle);
        text += buffer;
        if (closingLine)
            text += "Render cancelled by user\n";
    }
    for (const std::string& name : gScratchFiles)
    {
        text += std::string(kTitle) + ": removing " + name + "\n";
        (void)unlink(name.c_str());
    }
    WriteWithoutWaiting(text);
    _exit(kExitCancelled);
}

// Waits for a termination signal (child status signals are dropped) until
// the deadline, or without limit when there is none: the signal, or 0 when
// the deadline passed.
int WaitForSignal(const sigset_t& set, const std::chrono::steady_clock::time_point* deadline)
{
    for (;;)
    {
        int signum = 0;
        if (deadline == nullptr)
        {
            if (sigwait(&set, &signum) != 0)
                continue;
        }
        else
        {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return 0;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
            signum = sigtimedwait(&set, nullptr, &wait);
            if (signum < 0)
            {
                if (errno == EAGAIN)
                    return 0;
                continue;
            }
        }
        if (signum != SIGCHLD)
            return signum;
    }
}

// The signal thread. It only ever holds gSignalMutex briefly, so a signal is
// always acted on: passed to the main thread while that waits for events,
// else the program is ended here. Once passed on, the program has
// kCancelGrace to end, and longer while the render's final image is being
// written (a cancel does not stop that); a further signal ends it at once.
void SignalHandler()
{
    sigset_t set;
    TerminationSignals(&set);
    const int signum = WaitForSignal(set, nullptr);
    bool passedOn = false;
    {
        std::lock_guard<std::mutex> lock(gSignalMutex);
        if (gMainActsOnSignals)
        {
            passedOn = true;
            gSignalNumber = signum;
            if (gWakePipe[1] >= 0)
                (void)write(gWakePipe[1], "s", 1);
            if (gVovSession != nullptr)
                gVovSession->NotifyEvent(vovSession::EventClientWake);
        }
    }
    if (!passedOn)
        EndProgram(signum, true);
    for (;;)
    {
        const auto deadline = std::chrono::steady_clock::now() + kCancelGrace;
        const int next = WaitForSignal(set, &deadline);
        if (next != 0)
            EndProgram(next, false);
        std::lock_guard<std::mutex> lock(gSignalMutex);
        if (gVovSession == nullptr || !gVovSession->WritingFinalOutput())
            break;
    }
    EndProgram(signum, false);
}

void PrintOptions()
{
    std::fprintf(stderr, "Platform specific command line options:\n");
    std::fprintf(stderr, "\tgeneral options:\n");
    std::fprintf(stderr, "\t\t-version|version\t\tdisplay program version\n");
    std::fprintf(stderr, "\t\t-help|help\t\t\tdisplay this (usage information)\n");
    std::fprintf(stderr, "\t\t-benchmark|benchmark\trun the standard QelTrace benchmark\n");
    std::fflush(stderr);
}

// The one description of the build, in the version text and the benchmark
// banner alike.
void PrintBuildDescription()
{
    std::fprintf(stderr,
                 "Compilation settings:\n  Build architecture:  %s\n  Built/Optimized for: %s\n"
                 "  Compiler version:    %s\n",
                 QEL_BUILD_ARCH, QEL_BUILD_TARGET, QEL_COMPILER_NAME);
}

void PrintVersion()
{
    std::fprintf(stderr, "%s %s\n\n%s\n%s\n%s\n%s\n%s\n%s\n\n", kTitle, kVersion,
                 "This is an unofficial version compiled by the QelTrace developers.",
                 "The QelTrace team is not responsible for supporting this version.",
                 "QelTrace comes with ABSOLUTELY NO WARRANTY.",
                 "It is distributed under the terms of its licence; see the file that",
                 "accompanies the program for the conditions of use, copying and",
                 "distribution of the program and of the images made with it.");
    std::fprintf(stderr,
                 "Built-in features:\n  I/O restrictions:          %s\n  X Window display:          %s\n"
                 "  Supported image formats:   %s\n  Unsupported image formats: %s\n\n",
                 "enabled", "disabled", kSupportedFormats, kUnsupportedFormats);
    PrintBuildDescription();
    std::fflush(stderr);
}

// The banner of a state, or null.
const char* StateBanner(qel_frontend::State state)
{
    switch (state)
    {
    case qel_frontend::kParsing:
        return "==== [Parsing...] ==========================================================";
    case qel_frontend::kRendering:
        return "==== [Rendering...] ========================================================";
    case qel_frontend::kPausedRendering:
        return "==== [Paused] ==============================================================";
    case qel_frontend::kDone:
        return "==== [Done] ==============================================================";
    default:
        return nullptr;
    }
}

// The console program's session: the state banners and the frame lines are
// console text, written by the worker as it gets there, so that each comes
// in its place among the messages however quickly the states pass.
class ConsoleSession : public vovPlatform::vovMacSession
{
public:
    explicit ConsoleSession(int id) : vovMacSession(id) {}

    void StateChanged(qel_frontend::State state) override
    {
        if (const char* banner = StateBanner(state))
            AppendStreamMessage(PlainText, banner, false);
        vovMacSession::StateChanged(state);
    }

    // A frame's set-up may run twice (before and after the pre-scene step):
    // its line is written once.
    void AppendAnimationStatus(int frame, int totalFrames, const qel_base::UCS2String& filename) override
    {
        vovMacSession::AppendAnimationStatus(frame, totalFrames, filename);
        if (frame == m_FrameShown)
            return;
        m_FrameShown = frame;
        AppendStreamMessage(PlainText,
                            (boost::format("\nRendering frame %d of %d") % frame % totalFrames).str().c_str(),
                            false);
    }

private:
    int m_FrameShown = 0;
};

// Waits until the session is Idle, or until its worker has failed, after
// which the state no longer changes. Every state change raises an event.
void WaitUntilIdle(vovSession* session)
{
    while (session->GetBackendState() != qel_frontend::kReady)
    {
        const int status = session->GetStatus(true, -1);
        if ((status & kMessageEvents) != 0)
            PrintStatus(session);
        if ((status & vovSession::EventWorkerFailed) != 0)
            break;
    }
}

// True when the session took the cancel: the render then stops without its
// image.
bool CancelRender(vovSession* session)
{
    const bool taken = session->CancelRender() == 0;
    PrintStatus(session);
    WaitUntilIdle(session);
    PrintStatus(session);
    return taken;
}

// Owns the program's session, which the signal thread reaches while it
// lives. On every way out of main the session is shut down and freed, after
// the signal thread has lost sight of it.
class SessionGuard
{
public:
    SessionGuard() : m_Session(std::make_unique<ConsoleSession>(0))
    {
        std::lock_guard<std::mutex> lock(gSignalMutex);
        gVovSession = m_Session.get();
    }
    ~SessionGuard()
    {
        try
        {
            End(false);
        }
        catch (...)
        {
            Forget();
        }
    }

    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    vovSession* get() const { return m_Session.get(); }
    vovSession* operator->() const { return m_Session.get(); }

    // Shuts the session down (printing the messages it leaves when
    // printMessages is set) and frees it; later calls do nothing.
    void End(bool printMessages)
    {
        if (!m_Session)
            return;
        m_Session->Shutdown(false);
        if (printMessages)
            PrintStatus(m_Session.get());
        Forget();
        m_Session.reset();
    }

private:
    // The signal thread no longer reaches the session.
    static void Forget()
    {
        std::lock_guard<std::mutex> lock(gSignalMutex);
        gVovSession = nullptr;
    }

    std::unique_ptr<vovSession> m_Session;
};

// A code of the session's own, which has a text of its own.
bool IsSessionErrorCode(int code)
{
    return code >= vovSession::kNoInputFile && code <= vovSession::kUnsupportedOptions;
}

// After a failed Initialize or StartRender: the messages the session queued
// (the reason of a refused start among them) and the text of a code of the
// session's own. Gives the exit code.
int ErrorExit(SessionGuard& session, int code)
{
    const std::string reason = IsSessionErrorCode(code) ? session->GetErrorString(code) : std::string();
    session.End(true);
    if (!reason.empty())
        std::fprintf(stderr, "%s\n", reason.c_str());
    std::fflush(stderr);
    return kExitFailure;
}

// A file name as the file system gives it (UTF-8) in its 16-bit form; empty
// for a name that is not valid UTF-8. Only the names of the temporary files
// come here, which are valid.
qel_base::UCS2String FileName(const std::string& name)
{
    qel_base::UCS2String wide;
    qel_base::UTF8toUCS2(name, wide);
    return wide;
}

// Leading blanks, an optional sign and digits, as atoi reads them, without
// its overflow: out-of-range values saturate.
long ReadLeadingInteger(const char* text)
{
    return std::strtol(text, nullptr, 10);
}

// Creates the file exclusively (mode 0600), so that nothing placed under
// its name beforehand is written through, and lists it for removal should
// the program be ended.
bool CreateExclusive(const std::string& name)
{
    std::lock_guard<std::mutex> lock(gSignalMutex);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    close(fd);
    gScratchFiles.push_back(name);
    return true;
}

// Takes the file off the list of CreateExclusive.
void ForgetScratchFile(const std::string& name)
{
    std::lock_guard<std::mutex> lock(gSignalMutex);
    gScratchFiles.erase(std::remove(gScratchFiles.begin(), gScratchFiles.end(), name), gScratchFiles.end());
}

// Whether a termination signal has arrived that the signal thread has not
// taken yet.
bool TerminationSignalPending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (const int signum : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        if (sigismember(&pending, signum) == 1)
            return true;
    return false;
}

// Waits at the benchmark prompt for a line (or the end) of the standard
// input or for a signal: true for the input.
bool WaitAtPrompt()
{
    SetMainActsOnSignals(true);
    bool input = false;
    bool watchInput = true;
    for (;;)
    {
        ProcessSignal();
        if (gCancelRender)
            break;
        pollfd fds[2] = {{watchInput ? STDIN_FILENO : -1, POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
        const int ready = poll(fds, gWakePipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            input = true; // as at the end of the input
            break;
        }
        if (fds[1].revents != 0)
        {
            char drain[16];
            (void)read(gWakePipe[0], drain, sizeof(drain));
        }
        if (fds[0].revents != 0)
        {
            // A signal sent before the input (or its end) came is acted on
            // first: the signal thread is about to pass it on through the
            // wake pipe, which is all there is to wait for then.
            if (gWakePipe[0] >= 0 && TerminationSignalPending())
            {
                watchInput = false;
                continue;
            }
            // Readable, at its end, or no input at all: the wait is over.
            if ((fds[0].revents & POLLIN) != 0)
            {
                char c;
                (void)read(STDIN_FILENO, &c, 1);
                (void)tcflush(STDIN_FILENO, TCIFLUSH);
            }
            input = true;
            break;
        }
    }
    // Until the render runs, a signal ends the program at once.
    SetMainActsOnSignals(false);
    ProcessSignal();
    return input && !gCancelRender;
}

// The name the temporary files of the benchmark are formed from; created by
// the session and removed again by CleanupBenchmark.
std::string gBenchmarkBaseName;

int PrepareBenchmark(vovSession* session, vov::vovRenderOptions& options, std::string& iniName,
                     std::string& sceneName, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg(argv[i]);
        const std::string lower = ToLower(arg);
        if (lower.compare(0, 3, "+wt") == 0 || lower.compare(0, 3, "-wt") == 0)
        {
            const long n = ReadLeadingInteger(lower.c_str() + 3);
            if (n != 0)
                options.m_ThreadCount = int(std::clamp(n, 1L, long(kMaxThreads)));
            else
                std::fprintf(stderr, "%s: ignoring malformed '%s' command-line option\n", kTitle, argv[i]);
        }
        else if (lower.compare(0, 2, "+l") == 0 || lower.compare(0, 2, "-l") == 0)
            // The path keeps its case: file names are case-sensitive.
            options.AddLibraryPath(arg.substr(2));
    }

    // The title line, and the build as the version text describes it.
    const int version = qel::Get_Benchmark_Version();
    std::fprintf(stderr, "%s %s.\n\n", kTitle, kVersion);
    PrintBuildDescription();
    std::fprintf(stderr,
                 "\nEntering the standard QelTrace %s benchmark version %x.%02x.\n\n"
                 "There will be neither display nor file output, and\n"
                 "any additional command-line option except setting the number of render\n"
                 "threads (+wtN for N threads) and library paths (+Lpath) will be ignored.\n"
                 "To get an accurate benchmark result you might consider running QelTrace\n"
                 "with the Unix 'time' command (e.g. 'time qeltrace -benchmark').\n\n"
                 "The benchmark will run using %d render thread(s).\n"
                 "Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t",
                 kProductVersion, unsigned(version / 256), unsigned(version % 256), options.m_ThreadCount);
    std::fflush(stderr);

    if (!WaitAtPrompt())
    {
        std::fprintf(stderr, "Render cancelled by user\n");
        std::fflush(stderr);
        return kExitCancelled;
    }

    {
        std::lock_guard<std::mutex> lock(gSignalMutex);
        gBenchmarkBaseName = qel_base::UCS2toUTF8(session->CreateTemporaryFile());
        if (!gBenchmarkBaseName.empty())
            gScratchFiles.push_back(gBenchmarkBaseName);
    }
    if (gBenchmarkBaseName.empty())
    {
        std::fprintf(stderr, "%s: failed to write temporary files for benchmark\n", kTitle);
        std::fflush(stderr);
        return kExitFailure;
    }
    iniName = gBenchmarkBaseName + ".ini";
    sceneName = gBenchmarkBaseName + ".qel";

    const bool iniCreated = CreateExclusive(iniName);
    const bool sceneCreated = iniCreated && CreateExclusive(sceneName);
    if (sceneCreated && qel::Write_Benchmark_File(sceneName.c_str(), iniName.c_str()))
    {
        std::fprintf(stderr, "%s: creating %s\n", kTitle, iniName.c_str());
        std::fprintf(stderr, "%s: creating %s\n", kTitle, sceneName.c_str());
        std::fprintf(stderr, "Running standard QelTrace benchmark version %x.%02x\n", unsigned(version / 256),
                     unsigned(version % 256));
        std::fflush(stderr);
        return kExitSuccess;
    }

    // Only the files created here are removed; a name that was taken already
    // is left alone.
    if (sceneCreated)
    {
        ForgetScratchFile(sceneName);
        (void)unlink(sceneName.c_str());
    }
    if (iniCreated)
    {
        ForgetScratchFile(iniName);
        (void)unlink(iniName.c_str());
    }
    ForgetScratchFile(gBenchmarkBaseName);
    session->DeleteTemporaryFile(FileName(gBenchmarkBaseName));
    gBenchmarkBaseName.clear();
    std::fprintf(stderr, "%s: failed to write temporary files for benchmark\n", kTitle);
    std::fflush(stderr);
    return kExitFailure;
}

void CleanupBenchmark(vovSession* session, const std::string& iniName, const std::string& sceneName)
{
    ForgetScratchFile(iniName);
    ForgetScratchFile(sceneName);
    ForgetScratchFile(gBenchmarkBaseName);
    std::fprintf(stderr, "%s: removing %s\n", kTitle, iniName.c_str());
    session->DeleteTemporaryFile(FileName(iniName));
    std::fprintf(stderr, "%s: removing %s\n", kTitle, sceneName.c_str());
    session->DeleteTemporaryFile(FileName(sceneName));
    if (!gBenchmarkBaseName.empty())
        session->DeleteTemporaryFile(FileName(gBenchmarkBaseName));
    std::fflush(stderr);
}

int DefaultThreadCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 1)
        n = sysconf(_SC_NPROCESSORS_CONF);
    if (n < 2)
        n = 4;
    if (n > kMaxThreads)
        n = kMaxThreads;
    return int(std::max(n, 1L));
}

// The user's home folder: $HOME, else the password database.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return std::string();
}

bool IsReadableFile(const std::string& name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return access(name.c_str(), R_OK) == 0;
}

// The first default INI file that exists, with the notice on standard
// output, added to the options.
void AddDefaultIni(vov::vovRenderOptions& options)
{
    const std::string home = HomeFolder();

    struct Place
    {
        std::string folder; // absolute, "" when unknown
        std::string shown;  // as the notice names it
    };
    std::vector<Place> places;
    // A configuration folder that is not valid UTF-8 counts as unset, so
    // that ~/.config is looked at after it.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const bool configUsable = config != nullptr && config[0] == '/';
    if (configUsable)
        places.push_back(Place{config, config});
    if ((!configUsable || !qel_base::IsValidUTF8(config)) && !home.empty())
        places.push_back(Place{home + "/.config", "~/.config"});
    if (!home.empty())
    {
        places.push_back(Place{home + "/Documents", "~/Documents"});
        places.push_back(Place{home, "~"});
    }

    for (const Place& place : places)
    {
        const std::string file = place.folder + kDefaultIniPath;
        if (!IsReadableFile(file))
            continue;
        // Names travel as UTF-16: one that is not valid UTF-8 (from HOME or
        // XDG_CONFIG_HOME) cannot be read as the file it names.
        if (!qel_base::IsValidUTF8(file))
        {
            std::fprintf(stderr, "%s: ignoring default INI file '%s', whose name is not valid UTF-8\n",
                         kTitle, qel_base::UTF8ForMessage(file).c_str());
            std::fflush(stderr);
            continue;
        }
        std::fprintf(stdout, "using default qeltrace.ini file at %s%s\n", place.shown.c_str(),
                     kDefaultIniFolder);
        std::fflush(stdout);
        options.AddINI(file);
        return;
    }
}

// Prints the failed start and drains the status bits.
void FailedStart(vovSession* session, const std::string& reason)
{
    std::fprintf(stderr, "\nFailed to start render: %s\n", reason.c_str());
    std::fflush(stderr);
    session->CancelRender();
    while ((session->GetStatus(true, 0) & ~vovSession::StickyEvents) != 0)
    {
    }
}

// The status loop; returns its exit value. It waits for the session's
// events only: every message, state change and the render's end raise one,
// and the signal thread raises one for a signal. cancelled tells whether a
// cancel was taken.
int StatusLoop(vovSession* session, bool& cancelled)
{
    SetMainActsOnSignals(true);
    try
    {
        for (;;)
        {
            const int status = session->GetStatus(true, -1);
            if ((status & vovSession::EventRenderStopped) != 0)
                return kExitSuccess;
            ProcessSignal();
            if (gCancelRender)
            {
                cancelled = CancelRender(session);
                return kExitSuccess;
            }
            if ((status & (kMessageEvents | vovSession::EventAnimationStatus)) != 0)
                PrintStatus(session);
            // A worker that has failed raises nothing more.
            if ((status & vovSession::EventWorkerFailed) != 0)
                return kExitSuccess;
        }
    }
    catch (const std::exception& e)
    {
        FailedStart(session, e.what());
        return kExitFailure;
    }
}

// Ignores SIGXFSZ, blocks the termination signals in every thread and starts
// the signal thread, which takes them.
void StartSignalHandling()
{
    // A write past the file-size limit fails like any other write, through
    // the writer's own error and clean-up, instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);

    // Blocked here, before any other thread exists, so that every thread
    // inherits the mask and only the signal thread's wait receives them.
    sigset_t blocked;
    TerminationSignals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        gWakePipe[0] = gWakePipe[1] = -1;
    // The signal thread stays blocked in its wait and ends with the process.
    std::thread(SignalHandler).detach();
}

// Whether the command line holds the request "name" or "-name" (in any
// case).
bool IsRequested(const char* name, int argc, char** argv)
{
    return argc > 1 && (isOptionSet(name, argv) || isOptionSet(std::string("-") + name, argv));
}

// A render from the command line: without arguments the default INI file
// gives its options, else the arguments are its switches.
void ReadCommandLine(vovSession* session, vov::vovRenderOptions& options, int argc, char** argv)
{
    if (argc <= 1)
    {
        std::fprintf(stderr, "\nNo arguments on the command line\n");
        std::fflush(stderr);
        AddDefaultIni(options);
        return;
    }
    session->SetDisplayCreator(vov::MacDisplayCreator);
    for (int i = 1; i < argc; ++i)
        options.m_Commands.push_back(argv[i]);
}

// Sets the options and starts the render: true when it runs. Refused options
// are reported here; when the session fails to start the render, startError
// holds its code (0 otherwise).
bool SetOptionsAndStart(vovSession* session, vov::vovRenderOptions& options, int& startError)
{
    startError = 0;
    try
    {
        const int result = session->SetOptions(options);
        if (result == vovSession::kNoError)
        {
            session->SetEventMask(-1);
            startError = session->StartRender();
            return startError == 0;
        }
        if (result == vovSession::kNoInputFile)
            FailedStart(session, "No source file specified, either directly or via an INI file.");
        else
            FailedStart(session, session->GetErrorString(-1));
    }
    catch (const std::exception& e)
    {
        FailedStart(session, e.what());
    }
    return false;
}

// The exit code of a render that ran or was refused. Taken before the
// session is shut down, after which Succeeded() reads false. A cancel the
// session took always ends the render without its image.
int FinalExitCode(const vovSession* session, bool cancelled, int exitValue)
{
    if (cancelled)
        return kExitCancelled;
    if (session->Succeeded())
        return exitValue;
    return gCancelRender ? kExitCancelled : kExitFailure;
}

} // namespace

int main(int argc, char** argv)
{
    StartSignalHandling();

    SessionGuard session;
    const int initialized = session->Initialize(nullptr, nullptr);
    if (initialized != 0)
        return ErrorExit(session, initialized);
    session->OptimizeForConsoleOutput(true);
    session->SetDisplayCreator(vov::MacDisplayCreator);
    session->Clear(true);
    session->ClearOptions();

    vov::vovRenderOptions options;
    options.m_ThreadCount = DefaultThreadCount();

    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        argc = 1;
    if (IsRequested("help", argc, argv))
    {
        session.End(true);
        PrintOptions();
        return kExitSuccess;
    }
    if (IsRequested("version", argc, argv))
    {
        session.End(false);
        PrintVersion();
        return kExitSuccess;
    }

    std::string benchmarkIni;
    std::string benchmarkScene;
    const bool benchmarking = IsRequested("benchmark", argc, argv);
    if (benchmarking)
    {
        const int result = PrepareBenchmark(session.get(), options, benchmarkIni, benchmarkScene, argc, argv);
        if (result != kExitSuccess)
        {
            session.End(false);
            return result;
        }
        options.AddINI(benchmarkIni);
        options.m_SourceFile = FileName(benchmarkScene);
    }
    else
        ReadCommandLine(session.get(), options, argc, argv);

    int startError = 0;
    bool cancelled = false;
    int exitValue = kExitFailure;
    if (SetOptionsAndStart(session.get(), options, startError))
        exitValue = StatusLoop(session.get(), cancelled);
    else if (startError != 0)
        return ErrorExit(session, startError);

    if (benchmarking)
        CleanupBenchmark(session.get(), benchmarkIni, benchmarkScene);
    const int exitCode = FinalExitCode(session.get(), cancelled, exitValue);
    session.End(true);
    return exitCode;
}
