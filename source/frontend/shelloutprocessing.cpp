/*
 * Runs the commands that the render options attach to points of a render (start and end of scene
 * and frame, user abort, fatal error) and turns their return codes into a decision to go on, skip
 * frames or cancel. The constructor parses one action per event, and ProcessEvent starts the
 * command of an event. The caller then has to poll ShelloutRunning, which evaluates an ended
 * command through PostProcessEvent and may start a follow-up command. Both halves share the
 * cancel, skip and suppress flags, which decide what later events may still start. The process
 * functions defined here run nothing.
 */
#include "frontend/shelloutprocessing.h"

#include <charconv>
#include <string>

#include "base/errors.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"
#include "base/unicode.h"

namespace qel_frontend
{

using namespace qel_base::OptionKeys;

namespace
{

// The options' key of each event, indexed by event.
constexpr QELMSType kEventKeys[ShelloutProcessing::lastShelloutEvent] = {
    kOpt_PreSceneCommand,  kOpt_PostSceneCommand, kOpt_PreFrameCommand,
    kOpt_PostFrameCommand, kOpt_UserAbortCommand, kOpt_FatalErrorCommand,
};

// Indexed by event like kEventKeys, so both tables have to change together with the enumeration.
// These texts reach the user through the cancel and skip messages.
const char* const kPhaseNames[ShelloutProcessing::lastShelloutEvent] = {
    "pre-scene", "post-scene", "pre-frame", "post-frame", "user abort", "fatal error",
};

// White space as the C locale has it.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trimmed(const std::string& s)
{
    // On text that is all white space the first loop moves begin up to end, the second stops at
    // once and the result is empty.
    std::size_t begin = 0, end = s.size();
    while (begin < end && IsBlank(s[begin]))
        ++begin;
    while (end > begin && IsBlank(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

bool IsAction(char c)
{
    // Lower case only: the ShelloutAction constructor folds an upper-case letter before it asks.
    return c == 'a' || c == 'f' || c == 'i' || c == 'q' || c == 's' || c == 'u';
}

// Every format error is reported except surplus arguments, so that a format
// may use any subset of its placeholders.
void PrepareFormat(boost::format& f)
{
    // The mask is part of the format object, so the copies made in GetCancelMessage and
    // GetSkipMessage inherit it.
    f.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
}

void ParseFormat(boost::format& f, const std::string& text)
{
    try
    {
        // A malformed format fails here, when it is set, and not in the middle of a render when
        // the message is first needed.
        f.parse(text);
    }
    catch (const boost::io::format_error& e)
    {
        throw qel_base::Exception("SetMessage", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  ("Invalid message format '" + text + "': " + e.what()).c_str());
    }
}

std::string FormatText(boost::format& f)
{
    try
    {
        // A placeholder beyond the arguments passes parsing and fails only here: a skip message
        // supplies six values, so a format with %7% throws.
        return f.str();
    }
    catch (const boost::io::format_error& e)
    {
        throw qel_base::Exception("GetMessage", __FILE__, __LINE__, qel_base::InvalidParameter, e.what());
    }
}

// The command line of an event's object: a byte string, or a 16-bit string
// taken as UTF-8. Anything else is no command.
bool ReadCommandLine(const QELMS_Object& event, std::string& line)
{
    if (!event.Exist(kShellout_Command))
        return false;
    QELMS_Attribute value;
    event.Get(kShellout_Command, value);
    if (value.Type() == kQELMSType_CString)
        line = value.GetString();
    else if (value.Type() == kQELMSType_UCS2String)
        line = qel_base::UCS2toUTF8(value.GetUCS2String());
    else
        return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// ShelloutAction

ShelloutAction::ShelloutAction(const ShelloutProcessing& sp, QELMSType eventKey, const QELMS_Object& opts)
    : isSet(false), returnNegate(false), returnAction(ignore)
{
    // Every early return below leaves isSet false, and the event then has no command. The action
    // and its negation are stored only after all checks have passed.
    if (!opts.Exist(eventKey))
        return;
    QELMS_Object event;
    opts.Get(eventKey, event);
    if (event.Type() != kQELMSType_Object || !ReadCommandLine(event, rawCommand))
        return;
    if (!sp.ExtractCommand(rawCommand, command, parameters))
        return;

    // An upper-case letter is the negated test; only plain ASCII letters
    // are letters here.
    const QELMSInt stored = event.TryGetInt(kShellout_ReturnAction, 'i');
    // Checked before the narrowing to char, which could turn a number out of range into a valid
    // letter: 358 would typically become 102, an 'f'.
    if (stored < 0 || stored > 127)
        return;
    char letter = char(stored);
    bool negate = false;
    if (letter >= 'A' && letter <= 'Z')
    {
        letter = char(letter - 'A' + 'a');
        negate = true;
    }
    if (!IsAction(letter))
        return;
    returnAction = letter;
    returnNegate = negate;
    isSet = true;
}

void ShelloutAction::ExpandParameters(const std::string& scene, const std::string& outputFile,
                                      unsigned int width, unsigned int height, float clock,
                                      unsigned int frame)
{
    // Works in a single pass, so inserted text is not expanded again: a scene name that contains
    // "%o" stays as it is. With scene "box" and frame 7, "+i%s -n%n 100%" becomes "+ibox -n7
    // 100%".
    expandedParameters.clear();
    const std::size_t n = parameters.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const char c = parameters[i];
        if (c != '%' || i + 1 == n)
        {
            // A '%' that ends the text has nothing to pair with and stays.
            expandedParameters.push_back(c);
            continue;
        }
        const char code = parameters[++i];
        switch (code)
        {
        case 'o':
            expandedParameters += outputFile;
            break;
        case 's':
            expandedParameters += scene;
            break;
        case 'w':
            expandedParameters += std::to_string(width);
            break;
        case 'h':
            expandedParameters += std::to_string(height);
            break;
        case 'n':
            expandedParameters += std::to_string(frame);
            break;
        case 'k':
        {
            // Six decimals in the C locale, whatever the process's locale.
            char buffer[64];
            // The buffer holds any finite float: the largest has 39 digits before the point, so
            // sign, point and six decimals make 47 characters. to_chars writes no terminating
            // zero, hence the append up to r.ptr. A clock of 0.5 gives "0.500000".
            const std::to_chars_result r =
                std::to_chars(buffer, buffer + sizeof(buffer), double(clock), std::chars_format::fixed, 6);
            if (r.ec == std::errc())
                expandedParameters.append(buffer, r.ptr);
            break;
        }
        default:
            // "%%" and unknown codes keep both characters.
            expandedParameters.push_back('%');
            // Both characters are consumed together, so in "%%o" the 'o' is plain text and not a
            // code.
            expandedParameters.push_back(code);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// ShelloutProcessing

ShelloutProcessing::ShelloutProcessing(const QELMS_Object& opts, const std::string& scene, unsigned int width,
                                       unsigned int height)
    : frameNumber(0), clockValue(0.0f), cancelReason(0), skipAllFrames(false), skipFrame(false),
      cancelRender(false), hadPreScene(false), hadPostScene(false), cancelReturnCode(0), skipReturnCode(0),
      suppressShellouts(false), killRequested(false), hadUserAbort(false), commandProhibited(false),
      imageWidth(width), imageHeight(height), sceneName(scene), shelloutStarted(false),
      currentEvent(lastShelloutEvent)
{
    // The error masks are set before any message can be parsed. The actions call back into this
    // object while it is still being constructed, so it is this class's ExtractCommand that splits
    // their command lines.
    PrepareFormat(cancelFormat);
    PrepareFormat(skipFormat);
    for (int i = 0; i < lastShelloutEvent; ++i)
        actions[i] = std::make_shared<ShelloutAction>(*this, kEventKeys[i], opts);
}

ShelloutProcessing::~ShelloutProcessing() {}

std::string ShelloutProcessing::GetPhaseName(shelloutEvent event)
{
    // The value lastShelloutEvent, which currentEvent holds while no command is pending, yields an
    // empty name too.
    if (event < preScene || event >= lastShelloutEvent)
        return std::string();
    return kPhaseNames[event];
}

std::string ShelloutProcessing::GetCancelMessage()
{
    const char* outcome = cancelReason == 0 ? "SUCCESS" : cancelReason == 2 ? "USER ABORT" : "FATAL ERROR";
    const char* outcomeLower = cancelReason == 0   ? "success"
                               : cancelReason == 2 ? "user abort"
                                                   : "fatal error";
    // The arguments are fed to a copy, so the stored format stays unfilled and can be used again.
    // Their order fixes the placeholder numbers, from %1% for the phase to %9% for the output;
    // inserting a value in between would change the meaning of existing formats. Until a format is
    // set the message is empty.
    boost::format f(cancelFormat);
    f % cancelPhase % cancelReason % outcome % outcomeLower % cancelRequest % cancelCommand %
        cancelParameters % cancelReturnCode % cancelOutput;
    return FormatText(f);
}

void ShelloutProcessing::SetCancelMessage(const std::string& format)
{
    ParseFormat(cancelFormat, format);
}

std::string ShelloutProcessing::GetSkipMessage()
{
    // Numbered separately from the cancel message: here %2% is the request and %5% the return
    // code.
    boost::format f(skipFormat);
    f % skipPhase % skipRequest % skipCommand % skipParameters % skipReturnCode % skipOutput;
    return FormatText(f);
}

void ShelloutProcessing::SetSkipMessage(const std::string& format)
{
    ParseFormat(skipFormat, format);
}

bool ShelloutProcessing::ProcessEvent(shelloutEvent event)
{
    return HandleProcessEvent(event, false);
}

bool ShelloutProcessing::HandleProcessEvent(shelloutEvent event, bool forceIfFatal)
{
    // The result of this method is whether the render is to be cancelled, not whether a command
    // was started. What the command itself decides is known only after PostProcessEvent.
    if (hadPostScene && event == preScene)
        return cancelRender;
    // Nothing runs before the pre-scene command.
    if (!hadPreScene)
        event = preScene;

    // Read before the switch because a fatal error sets suppressShellouts itself; testing the new
    // value would block the fatal error command as well.
    const bool wasSuppressed = suppressShellouts;

    switch (event)
    {
    case preScene:
        if (hadPreScene)
            return cancelRender;
        hadPreScene = true;
        break;
    case postScene:
        if (hadPostScene)
            return cancelRender;
        hadPostScene = true;
        break;
    case userAbort:
        if (hadUserAbort)
            return cancelRender;
        hadUserAbort = true;
        break;
    case preFrame:
    case postFrame:
        // A frame skipped by its pre-frame command gets no post-frame command either.
        if (skipFrame || skipAllFrames)
            return cancelRender;
        break;
    case fatalError:
        // A render that is already cancelled does not report a fatal error again. PostProcessEvent
        // sets cancelRender before it raises one, so it has to force the event.
        if (cancelRender && !forceIfFatal)
            return true;
        cancelRender = true;
        suppressShellouts = true;
        cancelReason = 1;
        break;
    default:
        return cancelRender;
    }

    if (wasSuppressed)
        return cancelRender;

    ShelloutAction& action = *actions[event];
    if (action.IsSet() && ShelloutsSupported())
    {
        // Set before the permission check and the start, either of which can throw. The next
        // ShelloutRunning then still passes through PostProcessEvent and clears this state.
        shelloutStarted = true;
        runningCommand = action.Command();
        currentEvent = event;
        commandProhibited = false;
        // Expanded now, as clock, frame and output file can differ from one event to the next, and
        // before the check, so that CommandPermitted sees exactly the text that would run.
        action.ExpandParameters(sceneName, outputFileName, imageWidth, imageHeight, clockValue, frameNumber);
        if (!CommandPermitted(action.Command(), action.ExpandedParameters()))
        {
            commandProhibited = true;
            throw qel_base::Exception(
                "HandleProcessEvent", __FILE__, __LINE__, qel_base::CannotOpenFile,
                ("Execution of shellout '" + action.Command() + "' prohibited").c_str());
        }
        try
        {
            ExecuteCommand(action.Command(), action.ExpandedParameters());
        }
        catch (...)
        {
            // After a failed start no later event starts a command, while the exception goes on to
            // the caller.
            suppressShellouts = true;
            throw;
        }
    }
    return cancelRender;
}

bool ShelloutProcessing::ShelloutRunning()
{
    // The first call after a command has ended evaluates it. That can start a user abort or fatal
    // error command, so CommandRunning is asked again for the result.
    if (!CommandRunning() && shelloutStarted)
        PostProcessEvent();
    return CommandRunning();
}

std::string ShelloutProcessing::ProcessName()
{
    // Goes through ShelloutRunning, so asking for the name can itself evaluate an ended command.
    return ShelloutRunning() ? runningCommand : std::string();
}

void ShelloutProcessing::RecordCancel(const std::string& phase, const ShelloutAction& action, int ret,
                                      const char* request)
{
    // Called before a follow-up command is started, so that LastShelloutResult still belongs to
    // the command being recorded. A later call replaces the whole record.
    cancelPhase = phase;
    cancelReturnCode = ret;
    cancelCommand = action.Command();
    cancelParameters = action.ExpandedParameters();
    cancelOutput = LastShelloutResult();
    cancelRequest = request;
}

void ShelloutProcessing::RecordSkip(const std::string& phase, const ShelloutAction& action, int ret,
                                    const std::string& request)
{
    skipPhase = phase;
    skipReturnCode = ret;
    skipCommand = action.Command();
    skipParameters = action.ExpandedParameters();
    skipOutput = LastShelloutResult();
    skipRequest = request;
}

bool ShelloutProcessing::PostProcessEvent()
{
    const shelloutEvent event = currentEvent;
    const std::string phase = GetPhaseName(event);
    // The pending state is cleared before anything else, so that a command is evaluated once and a
    // follow-up started further down can store its own event without losing it here.
    shelloutStarted = false;
    runningCommand.clear();
    currentEvent = lastShelloutEvent;
    if (event < preScene || event >= lastShelloutEvent)
        return cancelRender;

    std::string output;
    int ret = CollectCommand(output);
    // A prohibited command never ran, so a zero for it is no success and counts as 1.
    if (ret == 0)
        ret = commandProhibited ? 1 : 0;

    // The return code of a killed command is not tested against its action; the answer is to stop,
    // with cancelRender left as it was.
    if (killRequested)
        return true;

    const ShelloutAction& action = *actions[event];
    const bool failed = ret != 0;
    // The action applies when failure and negation differ. With 'q', code 1 quits and code 0 does
    // not; with 'Q', code 0 quits and code 1 does not.
    if (failed == action.ReturnNegate() || action.ReturnAction() == ShelloutAction::ignore)
        return cancelRender;

    const char act = action.ReturnAction();
    switch (event)
    {
    case preScene:
    case postScene:
    case preFrame:
    case postFrame:
        if (act == ShelloutAction::fatalError)
        {
            cancelRender = true;
            cancelReason = 1;
            RecordCancel(phase, action, ret, "generate a fatal error");
            HandleProcessEvent(fatalError, true);
            return true;
        }
        if (act == ShelloutAction::userAbort)
        {
            cancelRender = true;
            cancelReason = 2;
            RecordCancel(phase, action, ret, "generate a user abort");
            HandleProcessEvent(userAbort, true);
            return true;
        }
        if (act == ShelloutAction::quit)
        {
            cancelRender = true;
            // Quitting also silences the remaining commands, the post-scene command included, and
            // with reason 0 the message reports success.
            suppressShellouts = true;
            cancelReason = 0;
            RecordCancel(phase, action, ret, "quit rendering");
            return true;
        }
        // Skip actions, by event.
        if (event == preScene)
        {
            cancelRender = true;
            cancelReason = 0;
            RecordCancel(phase, action, ret, "skip all frames");
            RecordSkip(phase, action, ret, "skip all frames");
            // Either skip action drops all frames at this point. Only skipAll also stops later
            // commands; after the other one the post-scene command can still run.
            if (act == ShelloutAction::skipAll)
                suppressShellouts = true;
            return true;
        }
        if (event == preFrame)
        {
            if (act == ShelloutAction::skipAll)
            {
                RecordSkip(phase, action, ret, "skip all remaining frames");
                skipAllFrames = true;
                cancelRender = true;
                cancelReason = 0;
                RecordCancel(phase, action, ret, "skip all frames");
            }
            else
            {
                // Only this frame is dropped: cancelRender is not touched, so the render goes on.
                skipFrame = true;
                RecordSkip(phase, action, ret, "skip frame " + std::to_string(frameNumber));
            }
            return cancelRender;
        }
        if (event == postFrame)
        {
            // The frame is already finished, so either skip action can only apply to the frames
            // after it.
            skipAllFrames = true;
            cancelRender = true;
            RecordCancel(phase, action, ret, "skip all remaining frames");
            RecordSkip(phase, action, ret, "skip all remaining frames");
        }
        // For the post-scene command no frames are left, so a skip action changes nothing.
        return cancelRender;
    case userAbort:
        // The render is being aborted already, so every action other than ignore ends as a user
        // abort, quit included; only a fatal error raises the reason from 2 to 1.
        cancelRender = true;
        cancelReason = 2;
        RecordCancel(phase, action, ret, "generate a user abort");
        if (act == ShelloutAction::fatalError)
        {
            cancelReason = 1;
            RecordCancel(phase, action, ret, "generate a fatal error");
            HandleProcessEvent(fatalError, true);
        }
        return true;
    default: // fatal error: nothing further can be asked for
        return cancelRender;
    }
}

bool ShelloutProcessing::KillShellouts(int timeout, bool force)
{
    // Set before the kill, so that a command that ends while KillCommand is at work already counts
    // as killed.
    killRequested = true;
    return KillCommand(timeout, force);
}

int ShelloutProcessing::ProcessID()
{
    return -1;
}

std::string ShelloutProcessing::LastShelloutResult()
{
    return std::string();
}

bool ShelloutProcessing::ShelloutsSupported()
{
    // While this is false HandleProcessEvent still tracks events and flags but never reaches
    // ExecuteCommand.
    return false;
}

bool ShelloutProcessing::ExecuteCommand(const std::string&, const std::string&)
{
    throw qel_base::Exception("ExecuteCommand", __FILE__, __LINE__, qel_base::CannotOpenFile,
                              "Shellouts not implemented on this platform");
}

bool ShelloutProcessing::KillCommand(int, bool)
{
    return true;
}

bool ShelloutProcessing::CommandRunning()
{
    return false;
}

int ShelloutProcessing::CollectCommand(std::string&)
{
    // Not zero, so PostProcessEvent would take it for a failed command.
    return -2;
}

int ShelloutProcessing::CollectCommand()
{
    return -2;
}

bool ShelloutProcessing::CommandPermitted(const std::string&, const std::string&)
{
    // A false result makes HandleProcessEvent throw instead of starting the command.
    return true;
}

bool ShelloutProcessing::ExtractCommand(const std::string& src, std::string& cmd, std::string& params) const
{
    cmd.clear();
    params.clear();
    // Splits at the first white space outside quotes. For "my tool" -x 1, with the quotes typed,
    // the scan stops at index 9, rest is 10, the command becomes my tool and the parameters -x 1.
    const std::string source = Trimmed(src);

    bool inSingle = false, inDouble = false;
    std::size_t i = 0;
    std::size_t rest = source.size();
    for (; i < source.size(); ++i)
    {
        const char c = source[i];
        if (c == '\\')
        {
            // Dropped; the next character is taken as it is.
            if (++i < source.size())
                cmd.push_back(source[i]);
            continue;
        }
        if (c == '\'')
            inSingle = !inSingle;
        else if (c == '"')
            inDouble = !inDouble;
        else if (IsBlank(c) && !inSingle && !inDouble)
        {
            rest = i + 1;
            break;
        }
        // Quotes are kept during the scan; only a matching pair around the whole command is
        // removed below.
        cmd.push_back(c);
    }

    cmd = Trimmed(cmd);
    if (cmd.empty())
        return false;
    if (cmd.size() >= 2 && (cmd.front() == '"' || cmd.front() == '\'') && cmd.back() == cmd.front())
    {
        cmd = Trimmed(cmd.substr(1, cmd.size() - 2));
        // A command of two quotes with nothing or only blanks between them counts as no command.
        if (cmd.empty())
            return false;
    }
    params = rest < source.size() ? Trimmed(source.substr(rest)) : std::string();
    return true;
}

} // namespace qel_frontend
