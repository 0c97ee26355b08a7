// The back end's entry and exit: its main thread, which owns the back end's
// message context and serves the render protocol, and the handlers through
// which one front end connects and disconnects.
#include "backend/qeltrace.h"

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <boost/version.hpp>

#include "backend/control/renderbackend.h"
#include "backend/pattern/pattern.h"
#include "backend/qeltraceinternal.h"
#include "backend/support/backendthread.h"
#include "base/errors.h"
#include "base/protocolkeys.h"
#include "base/types.h"
#include "base/version.h"
#include "qelmem.h"

namespace
{

using namespace qel_base::Protocol;

// State of the back end. The thread object and the front-end address are
// each touched by one thread only (the session's and the main thread's);
// the flags and the context are shared and therefore atomic.
std::unique_ptr<qel::BackendThread> QEL_MainThread;
std::atomic<bool> QEL_TerminateMainThread{false};
std::atomic<bool> QEL_MainThreadTerminated{false};
std::atomic<QELMSContext> QEL_RenderContext{nullptr};
QELMSAddress QEL_FrontendAddress = QELMSInvalidAddress;

// Guards the hand-over of the context: its address is read only while the
// main thread cannot close it, and the session's waits are woken when the
// context appears or goes, or the main thread ends.
std::mutex gStateMutex;
std::condition_variable gStateChanged;

std::atomic<int (*)(QELMSContext*)> gContextOpener{nullptr};
std::atomic<int (*)(QELMSType)> gConnectReplyFailure{nullptr};

void PublishContext(QELMSContext ctx)
{
    {
        std::lock_guard<std::mutex> lock(gStateMutex);
        QEL_RenderContext.store(ctx);
    }
    gStateChanged.notify_all();
}

// Wakes the main thread from its wait for messages, so that it sees the
// request to end at once. The context is read under the state lock, while
// the main thread cannot close it.
void WakeMainThread()
{
    std::lock_guard<std::mutex> lock(gStateMutex);
    QELMSContext ctx = QEL_RenderContext.load();
    QELMSAddress address = QELMSInvalidAddress;
    if (ctx == nullptr || QELMS_GetContextAddress(ctx, &address) != 0)
        return;
    try
    {
        QELMS_Message wake(kObjectControl, kClassBackendControl, kIdentWake);
        wake.SetSourceAddress(address);
        wake.SetDestinationAddress(address);
        QELMS_SendMessage(wake);
    }
    catch (...)
    {
        // Without the message the wait still ends at its next message.
    }
}

void MarkMainThreadEnded()
{
    {
        std::lock_guard<std::mutex> lock(gStateMutex);
        QEL_MainThreadTerminated.store(true);
    }
    gStateChanged.notify_all();
}

// ---------------------------------------------------------------------------
// Connection

const char* const kEditionNotice =
    "This is an unofficial edition of Vantor, built by the QelTrace developers.\n"
    "The makers of the official Vantor releases do not support this edition:\n"
    "please send questions and reports about it to the QelTrace developers.\n"
    "Its source code is written and published by the QelTrace developers.";

const char* const kPrimaryDevelopers[] = {"The QelTrace architects"};
const char* const kAssistingDevelopers[] = {"The QelTrace developers"};
const char* const kContributingDevelopers[] = {"The QelTrace contributors"};
const char* const kEditionDevelopers[] = {"The QelTrace developers"};

int InjectedFailure(QELMSType key)
{
    int (*failure)(QELMSType) = gConnectReplyFailure.load(std::memory_order_relaxed);
    return failure != nullptr ? failure(key) : 0;
}

// Stores a text as a "CSTR" value whose size counts its terminating zero.
int SetCString(QELMSData* value, const std::string& text)
{
    return QELMSAttr_Set(value, kQELMSType_CString, text.c_str(), int(text.size() + 1));
}

// A list of texts under a key; every element must be stored.
template <typename Texts> int AddStringList(QELMSObject* reply, QELMSType key, const Texts& texts)
{
    QELMSValueOwner list;
    int err = QELMSAttrList_New(&list.value);
    for (const auto& text : texts)
    {
        if (err != 0)
            break;
        QELMSValueOwner item;
        err = SetCString(&item.value, std::string(text));
        if (err == 0)
            err = QELMSAttrList_Append(&list.value, &item.value);
        if (err == 0)
            item.Release();
    }
    if (err == 0)
        err = InjectedFailure(key);
    if (err == 0)
        err = QELMSObject_Set(reply, &list.value, key);
    if (err == 0)
        list.Release();
    return err;
}

// The keys of a successful connect, in their order; the first failing
// call's result, or 0.
int AddConnectionInfo(QELMSObject* reply)
{
    int err = InjectedFailure(kAttrPlatform);
    if (err == 0)
        err = QELMSUtil_SetString(reply, kAttrPlatform, "Unknown Platform");
    if (err == 0)
        err = InjectedFailure(kAttrCoreVersion);
    if (err == 0)
        err = qel::QELMSUtil_SetFormatString(reply, kAttrCoreVersion, "Vantor Raytracer Version %s%s",
                                             QEL_VERSION_STRING, QEL_COMPILER_VER);
    if (err == 0)
        err = InjectedFailure(kAttrEnglishText);
    if (err == 0)
        err = QELMSUtil_SetString(reply, kAttrEnglishText, kEditionNotice);
    if (err == 0)
        err = InjectedFailure(kAttrOfficial);
    if (err == 0)
        err = QELMSUtil_SetBool(reply, kAttrOfficial, false);
    if (err == 0)
        err = AddStringList(reply, kAttrPrimaryDevs, kPrimaryDevelopers);
    if (err == 0)
        err = AddStringList(reply, kAttrAssistingDevs, kAssistingDevelopers);
    if (err == 0)
        err = AddStringList(reply, kAttrContributingDevs, kContributingDevelopers);
    if (err == 0)
        err = AddStringList(reply, kAttrEditionDevs, kEditionDevelopers);
    if (err == 0)
    {
        std::string lines[qel::kLibraryVersionLineCount];
        for (int i = 0; i < qel::kLibraryVersionLineCount; i++)
            lines[i] = qel::LibraryVersionLine(i);
        err = AddStringList(reply, kAttrLibraryVersions, lines);
    }
    return err;
}

void SetFailedReply(QELMSObject* reply, int code)
{
    if (reply == nullptr)
        return;
    QELMSUtil_SetInt(reply, kAttrErrorNumber, code);
    QELMSMsg_SetMessageIdentifier(reply, kIdentFailed);
}

// "BCtr"/"Info": the sender becomes the one connected front end and is told
// the version and the library lines. A reply that cannot be completed
// refuses the connection with the failing call's code.
int ConnectToFrontend(QELMSObject* msg, QELMSObject* reply, int, void*)
{
    QELMSAddress sender = QELMSInvalidAddress;
    if (QEL_FrontendAddress != QELMSInvalidAddress || QELMSMsg_GetSourceAddress(msg, &sender) != 0 ||
        sender == QELMSInvalidAddress)
    {
        SetFailedReply(reply, qel_base::UnauthorisedAccess);
        return 0;
    }
    QEL_FrontendAddress = sender;
    if (reply == nullptr)
        return 0;

    const int err = AddConnectionInfo(reply);
    if (err != 0)
    {
        // A front end that was refused is not connected.
        QEL_FrontendAddress = QELMSInvalidAddress;
        SetFailedReply(reply, err);
        return 0;
    }
    QELMSMsg_SetMessageIdentifier(reply, kIdentDone);
    return 0;
}

// "BCtr"/"Done": only the connected front end may disconnect. Scenes and
// views stay as they are.
int DisconnectFromFrontend(QELMSObject* msg, QELMSObject* reply, int, void*)
{
    QELMSAddress sender = QELMSInvalidAddress;
    if (QELMSMsg_GetSourceAddress(msg, &sender) == 0 && sender != QELMSInvalidAddress &&
        sender == QEL_FrontendAddress)
    {
        QEL_FrontendAddress = QELMSInvalidAddress;
        if (reply != nullptr)
            QELMSMsg_SetMessageIdentifier(reply, kIdentDone);
        return 0;
    }
    SetFailedReply(reply, qel_base::UnauthorisedAccess);
    return 0;
}

bool ValidateFrontendAddress(QELMSAddress address)
{
    return address != QELMSInvalidAddress && address == QEL_FrontendAddress;
}

// ---------------------------------------------------------------------------
// Main thread

int OpenContext(QELMSContext* ctx)
{
    int (*opener)(QELMSContext*) = gContextOpener.load();
    return opener != nullptr ? opener(ctx) : QELMS_OpenContext(ctx);
}

// Serves the back end's context until qeltrace_terminate asks it to stop.
// Every critical error stays inside the thread; the session learns of the
// end through threadExit, which runs before the context is released.
void MainThreadFunction(const std::function<void()>& threadExit)
{
    // A new back end has no front end connected yet.
    QEL_FrontendAddress = QELMSInvalidAddress;

    QELMSContext ctx = nullptr;
    bool opened = false;
    try
    {
        opened = OpenContext(&ctx) == 0 && ctx != nullptr;
        if (!opened)
            vov::vovAssert("Opening QELMS context failed in main Vantor backend thread.", __FILE__, __LINE__);
    }
    catch (...)
    {
        // The critical error ends the thread below.
    }

    if (opened)
    {
        std::optional<qel::RenderBackend> backend;
        try
        {
            try
            {
                backend.emplace(ctx, &ValidateFrontendAddress);
                qel::mem_init();

                if (QELMS_InstallReceiver(ctx, &ConnectToFrontend, kClassBackendControl, kIdentInfo,
                                          nullptr) != 0 ||
                    QELMS_InstallReceiver(ctx, &DisconnectFromFrontend, kClassBackendControl, kIdentDone,
                                          nullptr) != 0)
                    vov::vovAssert(
                        "Installing QELMS receive handler functions failed in main Vantor backend thread.",
                        __FILE__, __LINE__);

                // Ready: the session may now hand the address to its front end.
                PublishContext(ctx);

                while (!QEL_TerminateMainThread.load())
                {
                    try
                    {
                        QELMS_ProcessMessages(ctx, true, true);
                    }
                    catch (const std::bad_alloc&)
                    {
                        // The command handlers have answered with -2 already.
                    }
                    catch (...)
                    {
                        vov::vovAssert(
                            "Unhandled exception in QELMS receive handler in main Vantor backend thread.",
                            __FILE__, __LINE__);
                    }
                    std::this_thread::yield();
                }

                qel::mem_release_all();
                backend.reset();
            }
            catch (...)
            {
                backend.reset();
                vov::vovAssert("Unexpected fatal error in main Vantor backend thread.", __FILE__, __LINE__);
            }
        }
        catch (...)
        {
            // The critical error ends the thread.
        }
    }

    try
    {
        if (threadExit)
            threadExit();
    }
    catch (...)
    {
        // The context must be released whatever the notification does.
    }
    PublishContext(nullptr);
    if (ctx != nullptr)
        QELMS_CloseContext(ctx);
    MarkMainThreadEnded();
}

// ---------------------------------------------------------------------------
// Library versions

struct JpegErrorJump
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegErrorJump*>(cinfo->err)->jump, 1);
}

void JpegSilentMessage(j_common_ptr) {}

// libjpeg's version text, from the message table of a decompressor; null
// when the library refuses to make one. Only plain data lives here, so the
// error jump skips no destructor.
const char* JpegVersionText()
{
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof(cinfo));
    JpegErrorJump error;
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = &JpegErrorExit;
    error.manager.output_message = &JpegSilentMessage;
    const char* volatile text = nullptr;
    if (setjmp(error.jump) == 0)
    {
        jpeg_create_decompress(&cinfo);
        if (error.manager.jpeg_message_table != nullptr && JMSG_VERSION <= error.manager.last_jpeg_message)
            text = error.manager.jpeg_message_table[JMSG_VERSION];
    }
    // The decompressor was zeroed first, so this is safe however far its
    // creation got.
    jpeg_destroy_decompress(&cinfo);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------

namespace qel
{

std::string ExtractLibraryVersion(const char* text)
{
    std::string version;
    if (text == nullptr)
        return version;
    const char* p = text;
    while (*p != '\0' && !(*p >= '0' && *p <= '9'))
        p++;
    for (; *p != '\0' && version.size() < 10; p++)
    {
        const char c = *p;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.')
            break;
        version.push_back(c);
    }
    return version;
}

std::string LibraryVersionLine(int index)
{
    switch (index)
    {
    case 0:
        return "ZLib " + ExtractLibraryVersion(zlibVersion()) + ", Copyright Jean-loup Gailly and Mark Adler";
    case 1:
        return "LibPNG " + ExtractLibraryVersion(png_get_libpng_ver(nullptr)) +
               ", Copyright Glenn Randers-Pehrson and the PNG Reference Library Authors";
    case 2:
        return "LibJPEG " + ExtractLibraryVersion(JpegVersionText()) +
               ", Copyright Thomas G. Lane, Guido Vollbeding and the libjpeg-turbo Project";
    case 3:
        return "LibTIFF " + ExtractLibraryVersion(TIFFGetVersion()) +
               ", Copyright Sam Leffler and Silicon Graphics, Inc.";
    case 4:
    {
        char numbers[32];
        std::snprintf(numbers, sizeof(numbers), "%d.%d", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000);
        return std::string("Boost ") + numbers + ", http://www.boost.org/";
    }
    case 5:
        return "OpenEXR, Copyright Contributors to the OpenEXR Project";
    default:
        return std::string();
    }
}

namespace qeltrace_test
{

void SetContextOpener(int (*opener)(QELMSContext*))
{
    gContextOpener.store(opener);
}

void SetConnectReplyFailure(int (*failure)(QELMSType key))
{
    gConnectReplyFailure.store(failure);
}

} // namespace qeltrace_test

} // namespace qel

qel::BackendThread* qeltrace_init(const std::function<void()>& threadExit, QELMSAddress* addressOut)
{
    if (!QEL_MainThread)
    {
        // The main thread's last act is this call; an empty one would leave
        // the context open for ever.
        if (!threadExit)
            throw qel_base::Exception("qeltrace_init", __FILE__, __LINE__, qel_base::InvalidParameter,
                                      "The back end needs a thread-exit notification.");

        QEL_TerminateMainThread.store(false);
        QEL_MainThreadTerminated.store(false);

        try
        {
            qel::Initialize_Noise();
            qel::InitializePatternGenerators();
            std::function<void()> notify = threadExit;
            QEL_MainThread = std::make_unique<qel::BackendThread>([notify]() { MainThreadFunction(notify); });
        }
        catch (const std::exception& e)
        {
            qel::Free_Noise_Tables();
            const std::string text = std::string("The back end could not start its main thread: ") + e.what();
            throw qel_base::Exception("qeltrace_init", __FILE__, __LINE__, qel_base::OutOfMemory,
                                      text.c_str());
        }

        bool ready;
        {
            std::unique_lock<std::mutex> lock(gStateMutex);
            gStateChanged.wait(
                lock, [] { return QEL_RenderContext.load() != nullptr || QEL_MainThreadTerminated.load(); });
            ready = QEL_RenderContext.load() != nullptr;
        }
        if (!ready)
        {
            // The thread ended before it could serve: undo the start.
            QEL_MainThread->Join();
            QEL_MainThread.reset();
            qel::Free_Noise_Tables();
            throw qel_base::Exception(
                "qeltrace_init", __FILE__, __LINE__, qel_base::InvalidContext,
                "The back end's main thread ended before it opened its message context.");
        }
    }

    if (addressOut == nullptr)
        return QEL_MainThread.get();

    int err;
    {
        std::lock_guard<std::mutex> lock(gStateMutex);
        QELMSContext ctx = QEL_RenderContext.load();
        err = ctx != nullptr ? QELMS_GetContextAddress(ctx, addressOut) : int(qel_base::InvalidContext);
    }
    if (err != 0)
        throw qel_base::Exception("qeltrace_init", __FILE__, __LINE__, err);
    return QEL_MainThread.get();
}

void qeltrace_terminate()
{
    QEL_TerminateMainThread.store(true);
    WakeMainThread();
    {
        std::unique_lock<std::mutex> lock(gStateMutex);
        gStateChanged.wait(lock, [] { return QEL_RenderContext.load() == nullptr; });
    }
    if (QEL_MainThread)
    {
        QEL_MainThread->Join();
        QEL_MainThread.reset();
    }
    qel::Free_Noise_Tables();
}

bool qeltrace_terminated()
{
    return QEL_MainThreadTerminated.load();
}
