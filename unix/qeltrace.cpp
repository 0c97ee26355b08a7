// The console program: turns the command line into render options, runs one
// render through the session and reports its messages, state banners and
// result (exit code 0 success, 1 failure, 2 cancelled by a signal or at the
// benchmark prompt). Termination signals are blocked in every thread and
// taken by a signal thread of their own.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "backend/control/benchmark.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "base/version.h"
#include "vov/unix/vovmacsession.h"
#include "vov/vovdisplay.h"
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
const char* const kSupportedFormats = "tga ppm pgm hdr png bmp";
const char* const kUnsupportedFormats = "gif iff jpeg tiff exr";

// Status bits of the session.
const int kEventAnimationStatus = 0x1000;
const int kEventStateChanged = 0x2000;
const int kEventRenderStopped = 0x8000;
const int kMessageBits = 0xF00;
const int kStickyBits = 0x30000000;
const int kEventWorkerFailed = 0x20000000;

const int kStateIdle = 1;

// How long the status loop waits for an event before it looks for a
// pending signal again.
const int kStatusWaitMs = 100;

const int kMaxThreads = 512;

vov::vovSession* gVovSession = nullptr;
std::mutex gSignalMutex;
int gSignalNumber = 0;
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

void PrintStatus(vov::vovSession* session)
{
    static int lastType = 0;
    vov::vovSession::MessageType type;
    std::string text;
    while (session->GetNextCombinedMessage(type, text))
    {
        if (int(type) == int(vov::vovSession::StatusLineText))
            std::fprintf(stderr, "%s\r", text.c_str());
        else
        {
            if (lastType == int(vov::vovSession::StatusLineText))
                std::fputc('\n', stderr);
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        lastType = int(type);
    }
    std::fflush(stderr);
}

void ProcessSignal()
{
    std::lock_guard<std::mutex> lock(gSignalMutex);
    const char* text = nullptr;
    switch (gSignalNumber)
    {
        case SIGINT:
            text = "\n%s: received signal SIGINT: Interrupt; requested render cancel\n";
            break;
        case SIGQUIT:
            text = "\n%s: received signal SIGQUIT: Quit; requested render cancel\n";
            break;
        case SIGPIPE:
            text = "\n%s: received signal SIGPIPE: Broken pipe; requested render cancel\n";
            break;
        case SIGTERM:
            text = "\n%s: received signal SIGTERM: Termination; requested render cancel\n";
            break;
        default:
            break;
    }
    if (text != nullptr)
    {
        std::fprintf(stderr, text, kTitle);
        std::fflush(stderr);
        gCancelRender = true;
    }
    gSignalNumber = 0;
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

void SignalHandler()
{
    sigset_t set;
    TerminationSignals(&set);
    for (;;)
    {
        int signum = 0;
        if (sigwait(&set, &signum) != 0)
            continue;
        std::lock_guard<std::mutex> lock(gSignalMutex);
        gSignalNumber = signum;
    }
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
    std::fprintf(stderr,
                 "Compilation settings:\n  Build architecture:  %s\n  Built/Optimized for: %s\n"
                 "  Compiler version:    %s\n",
                 QEL_BUILD_ARCH, QEL_BUILD_TARGET, QEL_COMPILER_NAME);
    std::fflush(stderr);
}

void PrintStatusChanged(vov::vovSession* session, int state)
{
    if (state == 0)
        state = int(session->GetBackendState());
    switch (state)
    {
        case 5:
            std::fprintf(stderr, "==== [Parsing...] ==========================================================\n");
            break;
        case 7:
            std::fprintf(stderr, "==== [Rendering...] ========================================================\n");
            break;
        case 8:
            std::fprintf(stderr, "==== [Paused] ==============================================================\n");
            break;
        case 15:
            std::fprintf(stderr, "==== [Done] ==============================================================\n");
            break;
        default:
            break;
    }
    std::fflush(stderr);
}

// Polls every 10 ms until the session is Idle, or until its worker has
// failed, after which the state no longer changes.
void WaitUntilIdle(vov::vovSession* session)
{
    while (int(session->GetBackendState()) != kStateIdle)
    {
        if ((session->GetStatus(false, 0) & kEventWorkerFailed) != 0)
            break;
        qel_base::Delay(10);
    }
}

void CancelRender(vov::vovSession* session)
{
    session->CancelRender();
    PrintStatus(session);
    WaitUntilIdle(session);
    PrintStatus(session);
}

[[noreturn]] void ErrorExit(vov::vovSession* session)
{
    std::fprintf(stderr, "%s\n", session->GetErrorString(-1).c_str());
    std::fflush(stderr);
    session->Shutdown(false);
    delete session;
    gVovSession = nullptr;
    std::exit(1);
}

// A file name as the file system gives it (UTF-8) in its 16-bit form.
qel_base::UCS2String FileName(const std::string& name)
{
    return qel_base::UTF8toUCS2Lenient(name);
}

// Leading blanks, an optional sign and digits, as atoi reads them, without
// its overflow: out-of-range values saturate.
long ReadLeadingInteger(const char* text)
{
    return std::strtol(text, nullptr, 10);
}

// Creates the file exclusively (mode 0600), so that nothing placed under
// its name beforehand is written through.
bool CreateExclusive(const std::string& name)
{
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The name the temporary files of the benchmark are formed from; created by
// the session and removed again by CleanupBenchmark.
std::string gBenchmarkBaseName;

int PrepareBenchmark(vov::vovSession* session, vov::vovRenderOptions& options, std::string& iniName,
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

    const int version = qel::Get_Benchmark_Version();
    std::fprintf(stderr,
                 "%s %s%s\n\nEntering the standard QelTrace %s benchmark version %x.%02x.\n\n"
                 "There will be neither display nor file output, and\n"
                 "any additional command-line option except setting the number of render\n"
                 "threads (+wtN for N threads) and library paths (+Lpath) will be ignored.\n"
                 "To get an accurate benchmark result you might consider running QelTrace\n"
                 "with the Unix 'time' command (e.g. 'time qeltrace -benchmark').\n\n"
                 "The benchmark will run using %d render thread(s).\n"
                 "Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t",
                 kTitle, kVersion, QEL_COMPILER_VER, kProductVersion, unsigned(version / 256),
                 unsigned(version % 256), options.m_ThreadCount);
    std::fflush(stderr);

    for (;;)
    {
        ProcessSignal();
        if (gCancelRender)
        {
            std::fprintf(stderr, "Render cancelled by user\n");
            std::fflush(stderr);
            return 2;
        }
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(STDIN_FILENO, &readSet);
        timeval noWait{0, 0};
        const int ready = select(STDIN_FILENO + 1, &readSet, nullptr, nullptr, &noWait);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready > 0)
        {
            char c;
            (void)read(STDIN_FILENO, &c, 1);
            (void)tcflush(STDIN_FILENO, TCIFLUSH);
            break;
        }
        qel_base::Delay(20);
    }

    gBenchmarkBaseName = qel_base::UCS2toUTF8(session->CreateTemporaryFile());
    if (gBenchmarkBaseName.empty())
    {
        std::fprintf(stderr, "%s: failed to write temporary files for benchmark\n", kTitle);
        std::fflush(stderr);
        return 1;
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
        return 0;
    }

    // Only the files created here are removed; a name that was taken already
    // is left alone.
    if (sceneCreated)
        (void)unlink(sceneName.c_str());
    if (iniCreated)
        (void)unlink(iniName.c_str());
    session->DeleteTemporaryFile(FileName(gBenchmarkBaseName));
    gBenchmarkBaseName.clear();
    std::fprintf(stderr, "%s: failed to write temporary files for benchmark\n", kTitle);
    std::fflush(stderr);
    return 1;
}

void CleanupBenchmark(vov::vovSession* session, const std::string& iniName, const std::string& sceneName)
{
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
    Place places[3];
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        places[0] = Place{config, config};
    else if (!home.empty())
        places[0] = Place{home + "/.config", "~/.config"};
    if (!home.empty())
    {
        places[1] = Place{home + "/Documents", "~/Documents"};
        places[2] = Place{home, "~"};
    }

    for (const Place& place : places)
    {
        if (place.folder.empty())
            continue;
        const std::string file = place.folder + kDefaultIniPath;
        if (!IsReadableFile(file))
            continue;
        std::fprintf(stdout, "using default qeltrace.ini file at %s%s\n", place.shown.c_str(), kDefaultIniFolder);
        std::fflush(stdout);
        options.AddINI(file);
        return;
    }
}

// Prints the failed start and drains the status bits.
void FailedStart(vov::vovSession* session, const std::string& reason)
{
    std::fprintf(stderr, "\nFailed to start render: %s\n", reason.c_str());
    std::fflush(stderr);
    session->CancelRender();
    while ((session->GetStatus(true, 0) & ~kStickyBits) != 0)
    {
    }
}

// The status loop; returns its exit value.
int StatusLoop(vov::vovSession* session)
{
    try
    {
        for (;;)
        {
            const int status = session->GetStatus(true, kStatusWaitMs);
            if ((status & kEventRenderStopped) != 0)
                return 0;
            ProcessSignal();
            if (gCancelRender)
            {
                CancelRender(session);
                return 0;
            }
            if ((status & kEventAnimationStatus) != 0)
            {
                std::fprintf(stderr, "\nRendering frame %d of %d\n", session->GetCurrentFrame(),
                             session->GetTotalFrames());
                std::fflush(stderr);
            }
            if ((status & kMessageBits) != 0)
                PrintStatus(session);
            if ((status & kEventStateChanged) != 0)
                PrintStatusChanged(session, int(session->GetBackendState()));
            // A worker that has failed raises nothing more.
            if ((status & kEventWorkerFailed) != 0)
                return 0;
        }
    }
    catch (const std::exception& e)
    {
        FailedStart(session, e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    vov::vovRenderOptions options;
    std::string benchmarkIni;
    std::string benchmarkScene;
    bool benchmarking = false;

    // Blocked here, before any other thread exists, so that every thread
    // inherits the mask and only the signal thread's wait receives them.
    sigset_t blocked;
    TerminationSignals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::thread* signalThread = new std::thread(SignalHandler);

    // The signal thread stays blocked in its wait and ends with the process.
    auto releaseSignalThread = [&signalThread]() {
        if (signalThread != nullptr)
        {
            signalThread->detach();
            delete signalThread;
            signalThread = nullptr;
        }
    };

    vov::vovSession* session = new vovPlatform::vovMacSession(0);
    gVovSession = session;
    if (session->Initialize(nullptr, nullptr) != 0)
    {
        releaseSignalThread();
        ErrorExit(session);
    }

    session->OptimizeForConsoleOutput(true);
    session->SetDisplayCreator(vov::MacDisplayCreator);
    session->Clear(true);
    session->ClearOptions();

    options.m_ThreadCount = DefaultThreadCount();

    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        argc = 1;

    if (argc > 1 && (isOptionSet("help", argv) || isOptionSet("-help", argv)))
    {
        session->Shutdown(false);
        PrintStatus(session);
        PrintOptions();
        releaseSignalThread();
        delete session;
        gVovSession = nullptr;
        return 0;
    }
    if (argc > 1 && (isOptionSet("version", argv) || isOptionSet("-version", argv)))
    {
        session->Shutdown(false);
        PrintVersion();
        releaseSignalThread();
        delete session;
        gVovSession = nullptr;
        return 0;
    }
    if (argc > 1 && (isOptionSet("benchmark", argv) || isOptionSet("-benchmark", argv)))
    {
        const int result = PrepareBenchmark(session, options, benchmarkIni, benchmarkScene, argc, argv);
        if (result != 0)
        {
            session->Shutdown(false);
            releaseSignalThread();
            delete session;
            gVovSession = nullptr;
            return result;
        }
        options.AddINI(benchmarkIni);
        options.m_SourceFile = FileName(benchmarkScene);
        benchmarking = true;
    }
    else if (argc <= 1)
    {
        std::fprintf(stderr, "\nNo arguments on the command line\n");
        std::fflush(stderr);
        AddDefaultIni(options);
    }
    else
    {
        session->SetDisplayCreator(vov::MacDisplayCreator);
        for (int i = 1; i < argc; ++i)
            options.m_Commands.push_back(argv[i]);
    }

    int exitValue = 0;
    bool started = false;
    try
    {
        const int result = session->SetOptions(options);
        if (result == 0)
        {
            session->SetEventMask(-1);
            if (session->StartRender() != 0)
            {
                releaseSignalThread();
                ErrorExit(session);
            }
            started = true;
        }
        else if (result == 1024)
            FailedStart(session, "No source file specified, either directly or via an INI file.");
        else
            FailedStart(session, session->GetErrorString(-1));
    }
    catch (const std::exception& e)
    {
        FailedStart(session, e.what());
    }

    if (started)
        exitValue = StatusLoop(session);
    else
        exitValue = 1;

    if (benchmarking)
        CleanupBenchmark(session, benchmarkIni, benchmarkScene);

    // Taken before Shutdown, after which Succeeded() reads false.
    int exitCode;
    if (session->Succeeded())
        exitCode = exitValue;
    else
        exitCode = gCancelRender ? 2 : 1;

    session->Shutdown(false);
    PrintStatus(session);
    releaseSignalThread();
    delete session;
    gVovSession = nullptr;
    return exitCode;
}
