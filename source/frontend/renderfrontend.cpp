/*
 * Sends the front end's requests to the back end, turns replies into Ids or exceptions, and passes
 * incoming messages to the virtual handlers by class. The order is connect, create a scene, parse
 * it, create a view, render it; the state field of the scene or view record guards the start,
 * pause, resume and stop calls. Starting a parse or render does not wait, so its outcome arrives
 * later through HandleMessage; the other requests wait for a reply. CreateScene also fills the
 * scene record from the options. The helpers in RenderFrontendDetail check names and build texts
 * for code such as the RenderFrontend template.
 */
#include "frontend/renderfrontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/processoptions.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "frontend/filetextstreambuffer.h"
#include "frontend/message2console.h"

namespace qel_frontend
{

using namespace qel_base::OptionKeys;

namespace
{

using qel_base::UCS2String;
using namespace qel_base::Protocol;

// Console switch of streams 2 to 6.
const QELMSType kConsoleSwitch[kStreamSlots] = {0,
                                                0,
                                                kOpt_DebugConsole,
                                                kOpt_FatalConsole,
                                                kOpt_RenderConsole,
                                                kOpt_StatisticConsole,
                                                kOpt_WarningConsole,
                                                0};

// Ties a stream-file option to its slot in the scene record; defaultName is used when the option's
// value is a true word instead of a file name.
struct StreamFileOption
{
    QELMSType key;
    int slot;
    const char* defaultName;
};

const StreamFileOption kStreamFiles[] = {
    {kOpt_DebugFile, kStreamDebug, "debug.out"},       {kOpt_FatalFile, kStreamFatal, "fatal.out"},
    {kOpt_RenderFile, kStreamRender, "render.out"},    {kOpt_StatisticFile, kStreamStatistics, "stats.out"},
    {kOpt_WarningFile, kStreamWarning, "warning.out"}, {kOpt_AllFile, kStreamAll, "alltext.out"}};

const char* const kAppendBanner =
    "\n==============================================================================\n"
    "=                       Appending to stream output file                      =\n"
    "==============================================================================\n";

// Whether a stream-file option turns its file off: the value is exactly one
// of the words the option processor reads as false. Only the whole word
// counts, so that a real file name such as "no_debug.out" still opens.
bool SwitchesStreamFileOff(const std::string& value)
{
    // Lower case is required here, because the value's characters are lowered before they are
    // compared and the words are not.
    static const char* const kFalseWords[] = {"off", "false", "no", "0"};
    for (const char* word : kFalseWords)
    {
        // Both strings must end together. "OFF" runs i to 3, where value and word are both used
        // up, and matches; "offline.txt" also stops at 3 but has characters left; "of" ends at 2
        // while the word still has an "f".
        std::size_t i = 0;
        // The casts matter: std::tolower is undefined for a negative char, which a byte above 127
        // can be.
        while (value.size() > i && word[i] != '\0' &&
               std::tolower(static_cast<unsigned char>(value[i])) == static_cast<unsigned char>(word[i]))
            ++i;
        if (i == value.size() && word[i] == '\0')
            return true;
    }
    return false;
}

// The reply's code, with the reply's own text when it carries one (the back
// end says why, e.g. that an image is too large), else the code's text.
[[noreturn]] void ThrowReplyError(const char* fn, const char* file, unsigned int line,
                                  const QELMS_Message& reply)
{
    // A reply without an error number is raised with code 0.
    const int code = int(reply.TryGetInt(kAttrErrorNumber, 0));
    std::string text;
    if (reply.Exist(kAttrEnglishText))
    {
        QELMS_Attribute attr;
        reply.Get(kAttrEnglishText, attr);
        // Text stored under another type is passed over, so the exception then falls back on the
        // code alone.
        if (attr.Type() == kQELMSType_CString)
            text = attr.GetString();
    }
    if (!text.empty())
        throw qel_base::Exception(fn, file, line, code, text.c_str());
    throw qel_base::Exception(fn, file, line, code);
}

// A macro, so that the file and line in the exception are those of the failed request and not of
// the helper.
#define QEL_REPLY_FAIL(fn, reply) ThrowReplyError(fn, __FILE__, __LINE__, reply)

bool IsDone(const QELMS_Message& reply)
{
    return reply.GetIdentifier() == kIdentDone;
}

// Control requests that tolerate "cannot perform now" answers: a failure
// reply whose code is 0 or 2 counts as success.
void CheckTolerantReply(const char* fn, const char* file, unsigned int line, const QELMS_Message& reply)
{
    if (IsDone(reply))
        return;
    // A missing number reads as 0 too, so a failure reply that gives no code passes as success.
    const int code = reply.TryGetInt(kAttrErrorNumber, 0);
    if (code != 0 && code != qel_base::NotNow)
        throw qel_base::Exception(fn, file, line, code);
}

#define QEL_CHECK_TOLERANT(fn, reply) CheckTolerantReply(fn, __FILE__, __LINE__, reply)

// Raised for a state test that fails in the front end itself, before anything is sent. It carries
// the same code that CheckTolerantReply accepts when it comes from the back end.
[[noreturn]] void ThrowNotNow(const char* fn, const char* file, unsigned int line)
{
    throw qel_base::Exception(fn, file, line, int(qel_base::NotNow));
}

#define QEL_NOT_NOW(fn) ThrowNotNow(fn, __FILE__, __LINE__)

} // namespace

namespace RenderFrontendDetail
{

// RenderFrontend::CreateView prints this when the parser reported gamma mode 0 but the options
// carry a version of at least 3.7. It then switches the scene to mode 3 with a working gamma of
// 1.0.
const char* const kGammaVersionWarning =
    "------------------------------------------------------------------------------\n"
    "Warning: A version of 3.7 or greater was specified in an INI file or on the\n"
    "command-line, but the scene finished parsing with a #version of 3.6x or\n"
    "earlier and without assumed_gamma set. Output gamma correction is being turned\n"
    "on as per the 3.7 default using an assumed_gamma default of 1.0,\n"
    "rather than left off (which was the 3.6x and earlier default), because the INI\n"
    "file or command-line specified version directive takes precedence.";

// The comparison is exact and case-sensitive: "stdout" matches, while "STDOUT" and "stdout.png"
// are ordinary file names. An empty name is not a stream.
bool IsStandardStream(const qel_base::UCS2String& name)
{
    const std::string bytes = QELMS_UCS2toASCIIString(name);
    return bytes == "-" || bytes == "stdout" || bytes == "stderr";
}

bool RemoveFile(const qel_base::UCS2String& name)
{
    return vov::vovRemove(name);
}

// Only ENOENT from stat means kMissing. A name such as "a.txt/b", where "a.txt" is a regular file,
// fails with ENOTDIR and gives kUnknown. An empty name gives kUnknown as well, although its error
// is ENOENT, so it is not taken for a free file name.
FileStatus StatFile(const qel_base::UCS2String& name)
{
    // A zero unit would cut the name short at the file system.
    if (name.empty() || name.find(u'\0') != qel_base::UCS2String::npos)
        return {FileStatus::kUnknown, ENOENT};
    struct stat st;
    if (::stat(qel_base::UCS2toUTF8(name).c_str(), &st) != 0)
    {
        const int error = errno;
        return {error == ENOENT ? FileStatus::kMissing : FileStatus::kUnknown, error};
    }
    return {S_ISREG(st.st_mode) ? FileStatus::kRegular : FileStatus::kOther, 0};
}

// Zero is handled apart because the library would otherwise supply a text for "no error", which
// would read oddly in a failure message.
std::string ErrorText(int error)
{
    return error != 0 ? std::error_code(error, std::generic_category()).message() : std::string();
}

std::string NamedFailure(const char* text, const qel_base::UCS2String& name, int error)
{
    std::string message = std::string(text) + " '" + qel_base::UCS2toUTF8(name) + "'";
    if (error != 0)
        message += ": " + ErrorText(error);
    return message;
}

// Drops the file part of the name and returns what is left without its closing slash, so
// "out/a.png" gives "out" and "/a.png" gives "/".
qel_base::UCS2String OutputFolderOf(const qel_base::UCS2String& name)
{
    qel_base::Path path(name);
    path.SetFile(u"");
    qel_base::UCS2String folder = path();
    // An empty folder means the current one; "." gives stat and access in FolderWriteError a name
    // they can resolve.
    if (folder.empty())
        return u".";
    // The size test keeps the root folder: stripping the slash from "/" would leave an empty name.
    if (folder.size() > 1 && folder.back() == u'/')
        folder.pop_back();
    return folder;
}

// Returns the error of the first test that fails: existence, being a folder, then permission. The
// answer describes this moment only and reserves nothing, so creating a file there later can still
// fail.
int FolderWriteError(const qel_base::UCS2String& folder)
{
    if (folder.empty() || folder.find(u'\0') != qel_base::UCS2String::npos)
        return ENOENT;
    const std::string bytes = qel_base::UCS2toUTF8(folder);
    struct stat st;
    if (::stat(bytes.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Creating the image and its scratch file needs both.
    if (::access(bytes.c_str(), W_OK | X_OK) != 0)
        return errno;
    return 0;
}

// Only kOther is refused. A missing name is the normal case of a new image, and kUnknown, which
// includes an empty name, passes without an error here. RenderFrontend::StartRender calls this
// before it opens the render-state file or sends the request, so a refusal leaves both undone.
void CheckOutputImageName(const qel_base::UCS2String& name)
{
    if (StatFile(name).kind == FileStatus::kOther)
    {
        const std::string text = "Output file '" + qel_base::UCS2toUTF8(name) + "' is not a regular file.";
        throw qel_base::Exception("StartRender", __FILE__, __LINE__, int(qel_base::CannotOpenFile),
                                  text.c_str());
    }
}

// The reason is the text of the exception that ended the attempt to continue. StartRender prints
// the result only if a render-state file was there, since otherwise nothing is replaced.
std::string DiscardedStateWarning(const qel_base::UCS2String& name, const std::string& reason)
{
    return "Warning: Cannot continue from render state file '" + qel_base::UCS2toUTF8(name) + "' (" + reason +
           "); it is replaced and the render starts from the beginning.";
}

} // namespace RenderFrontendDetail

RenderFrontendBase::RenderFrontendBase(QELMSContext ctx) : QELMS_MessageReceiver(ctx), context(ctx)
{
    typedef QELMS_MessageReceiver::MemberHandlerOO<RenderFrontendBase> Handler;
    struct Route
    {
        QELMSType hclass;
        QELMSType hid;
    };
    // The class and identifier pairs to receive. All of them share one handler, which tells them
    // apart by class, so a new class needs a row here and a case in HandleMessage; a new
    // identifier of a listed class needs only the row.
    static const Route kRoutes[] = {
        {kClassBackendControl, kIdentFailed},
        {kClassSceneOutput, kIdentParserStatistics},
        {kClassSceneOutput, kIdentWarning},
        {kClassSceneOutput, kIdentPossibleError},
        {kClassSceneOutput, kIdentError},
        {kClassSceneOutput, kIdentDebug},
        {kClassSceneOutput, kIdentProgress},
        {kClassSceneOutput, kIdentDone},
        {kClassSceneOutput, kIdentFailed},
        {kClassViewOutput, kIdentRenderStatistics},
        {kClassViewOutput, kIdentWarning},
        {kClassViewOutput, kIdentPossibleError},
        {kClassViewOutput, kIdentError},
        {kClassViewOutput, kIdentDebug},
        {kClassViewOutput, kIdentProgress},
        {kClassViewOutput, kIdentDone},
        {kClassViewOutput, kIdentFailed},
        {kClassViewImage, kIdentPixelSet},
        {kClassViewImage, kIdentPixelBlockSet},
        {kClassViewImage, kIdentPixelRowSet},
        {kClassViewImage, kIdentRectangleFrameSet},
        {kClassViewImage, kIdentFilledRectangleSet},
        {kClassFileAccess, kIdentFindFile},
        {kClassFileAccess, kIdentReadFile},
        {kClassFileAccess, kIdentCreatedFile},
    };
    for (const Route& r : kRoutes)
        AddNodeFront(r.hclass, r.hid, new Handler(this, &RenderFrontendBase::HandleMessage));
}

RenderFrontendBase::~RenderFrontendBase() noexcept
{
    backendaddresses.clear();
}

// Blocks until the answer is there and returns it unjudged: the caller must test it with IsDone or
// the tolerant check. The destination is written into the caller's message.
QELMS_Message RenderFrontendBase::SendAndWait(QELMS_Message& msg, QELMSAddress addr)
{
    msg.SetDestinationAddress(addr);
    QELMS_Message reply(kObjectResult, kQELMSType_WildCard, kQELMSType_WildCard);
    QELMS_SendMessage(context, msg, &reply, kQELMSSendMode_WaitReply);
    return reply;
}

void RenderFrontendBase::ConnectToBackend(QELMSAddress backendaddress, QELMS_Object& obj,
                                          QELMS_Object* resultobj, const ConsolePtr& console)
{
    QELMS_Message msg(obj, kClassBackendControl, kIdentInfo);
    QELMS_Message reply = SendAndWait(msg, backendaddress);
    if (!IsDone(reply))
        QEL_REPLY_FAIL("ConnectToBackend", reply);

    // The address is recorded only after a "Done" reply, so a refused connection leaves
    // IsConnected false and CreateScene keeps rejecting the address.
    backendaddresses.insert(backendaddress);
    if (resultobj != nullptr)
        *resultobj = reply;
    if (console)
        Message2Console::InitInfo(reply, console.get());
}

void RenderFrontendBase::DisconnectFromBackend(QELMSAddress backendaddress)
{
    // Forgotten before the request is sent: even if the back end refuses or the send fails, no new
    // scene can be created on this address without connecting again.
    backendaddresses.erase(backendaddress);
    QELMS_Message msg(kObjectControl, kClassBackendControl, kIdentDone);
    QELMS_Message reply = SendAndWait(msg, backendaddress);
    if (!IsDone(reply))
        QEL_REPLY_FAIL("DisconnectFromBackend", reply);
}

// Works in two stages: the back end creates the scene, then sd is filled from obj. It leaves
// sd.state and sd.console to the caller, and may add the output path to obj.
RenderFrontendBase::Id RenderFrontendBase::CreateScene(SceneData& sd, QELMSAddress backendaddress,
                                                       QELMS_Object& obj)
{
    if (!IsConnected(backendaddress))
        throw qel_base::Exception("CreateScene", __FILE__, __LINE__, "TODO");

    QELMS_Message msg(obj, kClassBackendControl, kIdentCreateScene);
    QELMS_Message reply = SendAndWait(msg, backendaddress);
    if (!IsDone(reply))
        QEL_REPLY_FAIL("CreateScene", reply);

    // The back end holds a scene from here on, so the work that follows sits in a try block that
    // closes it again on failure.
    const Id sid(backendaddress, reply.GetInt(kAttrSceneId));

    try
    {
        // Clearing the file part leaves the folder of the scene file, so "scenes/a.qel" gives
        // "scenes/".
        sd.scenePath = qel_base::Path(obj.TryGetUCS2String(kOpt_InputFileName, ""));
        sd.scenePath.SetFile(u"");

        sd.outputPath = qel_base::Path(obj.TryGetUCS2String(kOpt_OutputPath, ""));
        // Without an explicit output path the folder of the output file serves, and it is written
        // back to obj for later readers of the option. A file name without a folder leaves the
        // option unset.
        if (sd.outputPath.Empty())
        {
            sd.outputPath = qel_base::Path(obj.TryGetUCS2String(kOpt_OutputFileName, ""));
            sd.outputPath.SetFile(u"");
            if (!sd.outputPath.Empty())
                obj.SetUCS2String(kOpt_OutputPath, sd.outputPath());
        }

        sd.verbose = obj.TryGetBool(kOpt_Verbose, true);

        // Resets whatever the record held before, so that options absent from obj mean no stream
        // file and console output on.
        for (int i = 0; i < kStreamSlots; ++i)
        {
            sd.streams[i].reset();
            sd.streamNames[i].clear();
            sd.consoleOutput[i] = true;
        }
        // The combined slot starts silent and stays so: both loops below end at kStreamWarning,
        // one slot before it.
        sd.consoleOutput[kStreamAll] = false;

        // The common switch overrides the single ones, which are not even read when it exists.
        // With it off and the debug switch on, debug text stays off the console.
        if (obj.Exist(kOpt_AllConsole))
        {
            const bool all = obj.GetBool(kOpt_AllConsole);
            for (int i = kStreamDebug; i <= kStreamWarning; ++i)
                sd.consoleOutput[i] = all;
        }
        else
        {
            for (int i = kStreamDebug; i <= kStreamWarning; ++i)
                if (obj.Exist(kConsoleSwitch[i]))
                    sd.consoleOutput[i] = obj.GetBool(kConsoleSwitch[i]);
        }

        // Settles the name for each slot. For the debug option a true word gives "debug.out", "No"
        // gives no file, and "my.txt" is taken as the name itself.
        for (const StreamFileOption& f : kStreamFiles)
        {
            if (!obj.Exist(f.key))
                continue;
            const UCS2String value = obj.GetUCS2String(f.key);
            // The byte form serves only the word tests. A real file name is stored from the 16-bit
            // value, so characters outside ASCII are kept.
            const std::string bytes = QELMS_UCS2toASCIIString(value);
            // An empty value names no file; the truth test would take it
            // for "on", since it matches words by their beginning.
            if (bytes.empty())
                sd.streamNames[f.slot].clear();
            else if (qel_base::ProcessOptions::IsTrue(bytes.c_str()))
                sd.streamNames[f.slot] = QELMS_ASCIItoUCS2String(f.defaultName);
            else if (SwitchesStreamFileOff(bytes))
                sd.streamNames[f.slot].clear();
            else
                sd.streamNames[f.slot] = value;
        }

        // Continuing a trace implies appending, so that the text of the interrupted run is kept
        // even when the append option is off.
        const bool append =
            obj.TryGetBool(kOpt_ContinueTrace, false) || obj.TryGetBool(kOpt_AppendConsoleFiles, false);

        for (int i = 0; i < kStreamSlots; ++i)
        {
            if (sd.streamNames[i].empty())
                continue;
            const qel_base::Path name(sd.streamNames[i]);
            // A bare file name is required, because the output path is put in front of it below.
            // With output path "out/", "debug.out" becomes "out/debug.out", while "logs/debug.out"
            // is refused, as is a name that repeats the output folder.
            if (name.HasVolume() || !name.GetAllFolders().empty())
                throw qel_base::Exception(
                    "CreateScene", __FILE__, __LINE__, int(qel_base::InvalidParameter),
                    "Stream output files must reside in same directory as image output file.");
            const UCS2String file = qel_base::Path(sd.outputPath, name)();
            sd.streams[i] = std::make_shared<FileTextStreamBuffer>(file.c_str(), append);
            // The debug file is appended to without a banner.
            if (append && i != kStreamDebug)
                sd.streams[i]->printf("%s", kAppendBanner);
        }

        sd.searchPaths.clear();
        if (obj.Exist(kOpt_LibraryPath))
        {
            QELMS_List paths;
            obj.Get(kOpt_LibraryPath, paths);
            // List items are numbered from 1, so the last index equals the list size.
            for (int i = 1; i <= paths.GetListSize(); ++i)
            {
                QELMS_Attribute item;
                paths.GetNth(i, item);
                UCS2String lp = item.GetUCS2String();
                // Skipping empty entries is necessary: back() is undefined on an empty string, and
                // adding a slash would turn the entry into the root folder.
                if (lp.empty())
                    continue;
                // The closing slash makes Path take the last name as a folder and not as a file:
                // "inc" becomes "inc/".
                if (lp.back() != u'/')
                    lp += u'/';
                sd.searchPaths.push_back(qel_base::Path(lp));
            }
        }
    }
    catch (...)
    {
        // The back end holds the scene already: close it again so that a
        // failed creation leaves nothing behind there. The original failure
        // is the one reported.
        for (int i = 0; i < kStreamSlots; ++i)
            sd.streams[i].reset();
        try
        {
            // A failed close marks the record it is given as invalid; the scratch record takes
            // that mark in place of the caller's.
            SceneData scratch;
            CloseScene(scratch, sid);
        }
        catch (...)
        {
        }
        // Raises the original failure, since the inner handler has already ended. The caller never
        // receives the Id, so its own cleanup calls CloseScene with the default Id, which returns
        // at once and does not close the scene twice.
        throw;
    }

    return sid;
}

void RenderFrontendBase::CloseScene(SceneData& sd, Id sid)
{
    // The default Id means that no scene was created, which lets cleanup code call this without
    // knowing how far creation got.
    if (sid == Id())
        return;
    try
    {
        QELMS_Message msg(kObjectControl, kClassBackendControl, kIdentCloseScene);
        msg.SetInt(kAttrSceneId, sid.GetIdentifier());
        QELMS_Message reply = SendAndWait(msg, sid.GetAddress());
        if (!IsDone(reply))
            QEL_REPLY_FAIL("CloseScene", reply);
    }
    catch (...)
    {
        // After a failed close it is unknown whether the back end still has the scene, so the
        // record is marked unusable. On success the state is left alone and the caller drops the
        // record.
        sd.state = kSceneInvalid;
        throw;
    }
}

// Pause, resume and stop: the request waits, and "not now" counts as done.
void RenderFrontendBase::SendTolerant(const char* fn, QELMSType msgClass, QELMSType ident, QELMSType idKey,
                                      Id id)
{
    QELMS_Message msg(kObjectControl, msgClass, ident);
    msg.SetInt(idKey, id.GetIdentifier());
    QELMS_Message reply = SendAndWait(msg, id.GetAddress());
    QEL_CHECK_TOLERANT(fn, reply);
}

// Returns as soon as the request is sent. The result comes as a scene output message, "Done" or
// "Failed", which HandleParserMessage turns into kSceneReady or kSceneFailed.
void RenderFrontendBase::StartParser(SceneData& sd, Id sid, QELMS_Object& obj)
{
    if (sd.state != kSceneCreated)
        QEL_NOT_NOW("StartParser");
    QELMS_Message msg(obj, kClassSceneControl, kIdentStartParser);
    msg.SetInt(kAttrSceneId, sid.GetIdentifier());
    msg.SetDestinationAddress(sid.GetAddress());
    QELMS_SendMessage(context, msg, nullptr, kQELMSSendMode_NoReply);
    // Set after the send, so that a send that raises leaves the scene in kSceneCreated and the
    // start can be tried again.
    sd.state = kSceneParsing;
}

void RenderFrontendBase::PauseParser(SceneData& sd, Id sid)
{
    if (sd.state != kSceneParsing)
        QEL_NOT_NOW("PauseParser");
    SendTolerant("PauseParser", kClassSceneControl, kIdentPauseParser, kAttrSceneId, sid);
    // Reached only if the request did not raise; a "not now" answer also counts, so the record
    // then says paused.
    sd.state = kSceneParsePaused;
}

void RenderFrontendBase::ResumeParser(SceneData& sd, Id sid)
{
    if (sd.state != kSceneParsePaused)
        QEL_NOT_NOW("ResumeParser");
    SendTolerant("ResumeParser", kClassSceneControl, kIdentResumeParser, kAttrSceneId, sid);
    sd.state = kSceneParsing;
}

void RenderFrontendBase::StopParser(SceneData& sd, Id sid)
{
    if (sd.state != kSceneParsing && sd.state != kSceneParsePaused)
        QEL_NOT_NOW("StopParser");
    // Recorded before the request, unlike pause and resume, so it holds even if the request
    // raises, and a second stop is refused. RenderFrontend::CloseScene does not accept this state:
    // the parser's closing message has to arrive first.
    sd.state = kSceneStopping;
    SendTolerant("StopParser", kClassSceneControl, kIdentStopParser, kAttrSceneId, sid);
}

// Leaves both records untouched and makes no state test; RenderFrontend::CreateView requires
// kSceneReady beforehand and fills the view record afterwards. The view is reached at the same
// address as its scene.
RenderFrontendBase::Id RenderFrontendBase::CreateView(SceneData&, ViewData&, Id sid, QELMS_Object& obj)
{
    QELMS_Message msg(obj, kClassSceneControl, kIdentCreateView);
    msg.SetInt(kAttrSceneId, sid.GetIdentifier());
    QELMS_Message reply = SendAndWait(msg, sid.GetAddress());
    if (!IsDone(reply))
        QEL_REPLY_FAIL("CreateView", reply);
    return Id(sid.GetAddress(), reply.GetInt(kAttrViewId));
}

void RenderFrontendBase::CloseView(ViewData& vd, Id vid)
{
    // As with scenes, the default Id marks a view that was not created, so the cleanup in
    // RenderFrontend::CreateView may call this after any failure.
    if (vid == Id())
        return;
    try
    {
        QELMS_Message msg(kObjectControl, kClassSceneControl, kIdentCloseView);
        msg.SetInt(kAttrViewId, vid.GetIdentifier());
        QELMS_Message reply = SendAndWait(msg, vid.GetAddress());
        if (!IsDone(reply))
            QEL_REPLY_FAIL("CloseView", reply);
    }
    catch (...)
    {
        vd.state = kViewInvalid;
        throw;
    }
}

void RenderFrontendBase::StartRender(ViewData& vd, Id vid, QELMS_Object& obj)
{
    // A finished view may be rendered again, but a failed one may not.
    if (vd.state != kViewCreated && vd.state != kViewRendered)
        QEL_NOT_NOW("StartRender");
    QELMS_Message msg(obj, kClassViewControl, kIdentStartRender);
    msg.SetInt(kAttrViewId, vid.GetIdentifier());
    msg.SetDestinationAddress(vid.GetAddress());
    // Pixel messages can arrive once this is sent, so whatever receives them must be ready first;
    // RenderFrontend::StartRender opens the render-state file before it calls this.
    QELMS_SendMessage(context, msg, nullptr, kQELMSSendMode_NoReply);
    vd.state = kViewRendering;
}

void RenderFrontendBase::PauseRender(ViewData& vd, Id vid)
{
    if (vd.state != kViewRendering)
        QEL_NOT_NOW("PauseRender");
    SendTolerant("PauseRender", kClassViewControl, kIdentPauseRender, kAttrViewId, vid);
    vd.state = kViewRenderPaused;
}

void RenderFrontendBase::ResumeRender(ViewData& vd, Id vid)
{
    if (vd.state != kViewRenderPaused)
        QEL_NOT_NOW("ResumeRender");
    SendTolerant("ResumeRender", kClassViewControl, kIdentResumeRender, kAttrViewId, vid);
    vd.state = kViewRendering;
}

void RenderFrontendBase::StopRender(ViewData& vd, Id vid)
{
    if (vd.state != kViewRendering && vd.state != kViewRenderPaused)
        QEL_NOT_NOW("StopRender");
    // Set before the request for the same reason as in StopParser. The view leaves this state when
    // the render's "Done" or "Failed" message is handled, and can be closed only after that.
    vd.state = kViewStopping;
    SendTolerant("StopRender", kClassViewControl, kIdentStopRender, kAttrViewId, vid);
}

// Builds the Id from the sender's address and the number in the message. Scene output and file
// messages carry a scene number, view output and image messages a view number, and each must go to
// the handler that looks up that kind.
void RenderFrontendBase::HandleMessage(QELMS_Message& msg, QELMS_Message& reply, int)
{
    const QELMSType msgclass = msg.GetClass();
    const QELMSType ident = msg.GetIdentifier();

    switch (msgclass)
    {
    // A failure of the back end as a whole belongs to no scene or view, so no Id is read, and
    // defaults stand in for a missing text or code.
    case kClassBackendControl:
        OutputFatalError(msg.TryGetString(kAttrEnglishText, "Unknown failure in backend!"),
                         msg.TryGetInt(kAttrErrorNumber, 0));
        break;
    case kClassSceneOutput:
        HandleParserMessage(Id(msg.GetSourceAddress(), msg.GetInt(kAttrSceneId)), ident, msg);
        break;
    case kClassViewOutput:
        HandleRenderMessage(Id(msg.GetSourceAddress(), msg.GetInt(kAttrViewId)), ident, msg);
        break;
    case kClassViewImage:
        HandleImageMessage(Id(msg.GetSourceAddress(), msg.GetInt(kAttrViewId)), ident, msg);
        break;
    case kClassFileAccess:
        // The one handler that is given the reply, because file requests are questions whose
        // answer the sender needs.
        HandleFileMessage(Id(msg.GetSourceAddress(), msg.GetInt(kAttrSceneId)), ident, msg, reply);
        break;
    default:
        break;
    }
}

} // namespace qel_frontend
