/*
 * Tests how shell-out commands are parsed from a command line, expanded, run at the stages of a
 * render, and turned by their return codes into skip, cancel, abort or fatal-error state. Scene
 * options go in through Configure, and a subclass with an in-memory command runner stands in for
 * real processes, so a test picks the return codes and then inspects the recorded commands, flags
 * and messages. Requests have an order: the pre-scene event comes before the others, and a started
 * command is polled to its end before the outcome is read. The plain base class is also exercised,
 * both for its parsing and as a platform that starts nothing.
 */
#include "frontend/shelloutprocessing.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "base/errors.h"
#include "base/qelmscpp.h"

namespace
{

using qel_base::FourCC;
using qel_frontend::ShelloutAction;
using qel_frontend::ShelloutProcessing;
using Event = ShelloutProcessing::shelloutEvent;

// Platforms derive from the class and are deleted through it.
static_assert(std::has_virtual_destructor_v<ShelloutProcessing>);

// Indexed directly by the event's numeric value, so the order here has to follow the order of the
// enumerators. A swapped pair would store a command under another event's key.
constexpr QELMSType kEventKeys[] = {FourCC("PrSC"), FourCC("PoSc"), FourCC("PrFC"),
                                    FourCC("PoFC"), FourCC("UAbC"), FourCC("FErC")};

// Configures the event's command and, unless letter is 0, its return letter.
void Configure(QELMS_Object& opts, Event event, const std::string& command, int letter = 0)
{
    // The event's settings form a nested object stored under the event's own key. With letter 0
    // the return-action entry is left out altogether, which is how the tests reach the default
    // action 'i'.
    QELMS_Object e(kQELMSType_WildCard);
    e.SetString(FourCC("ComS"), command);
    if (letter != 0)
        e.SetInt(FourCC("RAct"), letter);
    opts.Set(kEventKeys[event], e);
}

QELMS_Object Options()
{
    return QELMS_Object(kQELMSType_WildCard);
}

// A platform that "runs" commands: it records them, and each finishes at once
// with the next return code of the list (0 once the list is used up).
class RecordingShellouts : public ShelloutProcessing
{
public:
    // The first code goes to the first command collected, the second to the next, and so on. The
    // size 320 by 240 is arbitrary.
    RecordingShellouts(const QELMS_Object& opts, std::vector<int> codes = {})
        : ShelloutProcessing(opts, "box.qel", 320, 240), returnCodes(codes)
    {
        // Every numbered field is put between bars, so one string comparison checks the value and
        // the position of all nine cancel fields, and of the six skip fields below. The phase
        // comes first, which Recorded relies on.
        SetCancelMessage("%1%|%2%|%3%|%4%|%5%|%6%|%7%|%8%|%9%");
        SetSkipMessage("%1%|%2%|%3%|%4%|%5%|%6%");
    }

    struct Run
    {
        std::string command, parameters;
    };
    std::vector<Run> runs;
    std::vector<int> returnCodes;
    // Both switches are read when a command is about to start, so a test can let the pre-scene
    // command through and flip them before the next event.
    bool permit = true;
    bool failToStart = false;

    // Runs one event to its end, as the state machine's polling does.
    bool RunEvent(Event e)
    {
        // The result of ProcessEvent covers only what is known when the command starts. A return
        // code is collected later and can still set cancelRender, so both are combined at the end.
        const bool cancel = ProcessEvent(e);
        // The body is empty, so any progress has to come from the ShelloutRunning call itself.
        while (ShelloutRunning())
        {
        }
        return cancel || cancelRender;
    }

    using ShelloutProcessing::cancelReturnCode;
    using ShelloutProcessing::PostProcessEvent;

protected:
    // The base class answers false here, as the console test checks; without this override the
    // configured commands would be skipped.
    bool ShelloutsSupported() override { return true; }
    bool CommandPermitted(const std::string&, const std::string&) override { return permit; }
    bool ExecuteCommand(const std::string& cmd, const std::string& params) override
    {
        // Throwing before the push keeps a command that failed to start out of runs, so the size
        // of runs counts successful starts only.
        if (failToStart)
            throw qel_base::Exception("ExecuteCommand", __FILE__, __LINE__, qel_base::CannotOpenFile,
                                      "cannot start");
        runs.push_back({cmd, params});
        return true;
    }
    int CollectCommand(std::string& output) override
    {
        // Deliberately different from the "out" of LastShelloutResult. The expected messages end
        // in "out", which shows which of the two texts reaches them.
        output = "ignored";
        if (returnCodes.empty())
            return 0;
        const int code = returnCodes.front();
        // Removing the code makes it apply once. With the list {1}, "ev" gets 1 and a following
        // "fatal" gets 0, so the follow-up command triggers no action of its own.
        returnCodes.erase(returnCodes.begin());
        return code;
    }
    std::string LastShelloutResult() override { return "out"; }
};

// ---------------------------------------------------------------------------
// Command lines

TEST(ShelloutCommandLine, SplitsProgramAndParameters)
{
    // Quotes are stripped only when they enclose the whole first word: 'my prog' loses them, but
    // 'a b'c keeps them because text follows the closing quote. A backslash joins a space to the
    // word, and a lone one at the end is dropped. An empty or blank program name is refused even
    // if parameters follow it.
    struct
    {
        const char* line;
        bool ok;
        const char* command;
        const char* parameters;
    } cases[] = {
        {"render.sh -o %o -f %n", true, "render.sh", "-o %o -f %n"},
        {"\"my prog\" a b", true, "my prog", "a b"},
        {"'my prog'   a  b  ", true, "my prog", "a  b"},
        {"my\\ prog a", true, "my prog", "a"},
        {"  solo  ", true, "solo", ""},
        {"'a b'c d", true, "'a b'c", "d"},
        {"\" x \"", true, "x", ""},
        {"tail\\", true, "tail", ""},
        {"", false, "", ""},
        {"   \t ", false, "", ""},
        {"\"\"", false, "", ""},
        {"''", false, "", ""},
        {"\"   \" a", false, "", ""},
    };
    ShelloutProcessing sp(Options(), "box.qel", 1, 1);
    for (const auto& c : cases)
    {
        // Filled beforehand so that an output left unwritten on success shows up as a mismatch.
        // After a refusal the two strings are not checked.
        std::string command = "stale", parameters = "stale";
        EXPECT_EQ(sp.ExtractCommand(c.line, command, parameters), c.ok) << c.line;
        if (c.ok)
        {
            EXPECT_EQ(command, c.command) << c.line;
            EXPECT_EQ(parameters, c.parameters) << c.line;
        }
    }
}

TEST(ShelloutCommandLine, ActionNeedsACommandAndAKnownLetter)
{
    // An upper-case letter gives the lower-case action with the negate flag, so 'S' becomes 's'
    // and true. The value 0x161 has the low byte 0x61, which is 'a', so it catches a narrowing to
    // char before the range check. Every rejected entry must read back as 'i' without negation,
    // even where the letter was valid but the command was empty.
    struct
    {
        const char* line;
        int letter; // 0: none stored
        bool set;
        char action;
        bool negate;
    } cases[] = {
        {"cmd", 0, true, 'i', false},      {"cmd", 'a', true, 'a', false},  {"cmd", 'S', true, 's', true},
        {"cmd", 'F', true, 'f', true},     {"cmd", 'x', false, 'i', false}, {"cmd", 'X', false, 'i', false},
        {"cmd", 0x161, false, 'i', false}, {"cmd", -1, false, 'i', false},  {"\"\"", 'q', false, 'i', false},
    };
    ShelloutProcessing sp(Options(), "box.qel", 1, 1);
    for (const auto& c : cases)
    {
        QELMS_Object opts = Options();
        Configure(opts, ShelloutProcessing::preFrame, c.line, c.letter);
        ShelloutAction action(sp, kEventKeys[ShelloutProcessing::preFrame], opts);
        EXPECT_EQ(action.IsSet(), c.set) << c.line << " " << c.letter;
        EXPECT_EQ(action.ReturnAction(), c.action) << c.letter;
        EXPECT_EQ(action.ReturnNegate(), c.negate) << c.letter;
    }
    // No object, or something else under the key, configures nothing.
    QELMS_Object opts = Options();
    EXPECT_FALSE(ShelloutAction(sp, kEventKeys[0], opts).IsSet());
    // An integer under the event's key must be treated like a missing entry, not raise an error.
    opts.SetInt(kEventKeys[0], 3);
    EXPECT_FALSE(ShelloutAction(sp, kEventKeys[0], opts).IsSet());
}

TEST(ShelloutCommandLine, ExpandsEveryPercentCode)
{
    // Unknown codes such as %x, the upper-case %O and a lone percent at the end pass through
    // unchanged. A doubled percent is kept as a pair, so "%%o" must not turn into a percent sign
    // followed by the output name. The clock is printed with six decimals: -1.25 gives
    // "-1.250000".
    struct
    {
        const char* parameters;
        float clock;
        const char* expanded;
    } cases[] = {
        {"-o %o -f %n", 0.0f, "-o out/box07.png -f 7"},
        {"%s %w %h", 0.0f, "box.qel 320 240"},
        {"%k", 0.0f, "0.000000"},
        {"%k", -1.25f, "-1.250000"},
        {"100%% %x %O", 0.0f, "100%% %x %O"},
        {"end%", 0.0f, "end%"},
        {"%%o", 0.0f, "%%o"},
    };
    ShelloutProcessing sp(Options(), "box.qel", 1, 1);
    for (const auto& c : cases)
    {
        QELMS_Object opts = Options();
        Configure(opts, ShelloutProcessing::preFrame, std::string("cmd ") + c.parameters);
        ShelloutAction action(sp, kEventKeys[ShelloutProcessing::preFrame], opts);
        ASSERT_TRUE(action.IsSet());
        action.ExpandParameters("box.qel", "out/box07.png", 320, 240, c.clock, 7);
        EXPECT_EQ(action.ExpandedParameters(), c.expanded) << c.parameters;
        EXPECT_EQ(action.Command(), "cmd");
    }
}

// ---------------------------------------------------------------------------
// The console platform

TEST(ShelloutConsole, ConfiguredCommandsAreSkipped)
{
    QELMS_Object opts = Options();
    // Casting 0 to 5 relies on the six events being numbered without gaps. The letter 'f' would
    // make a failing command fatal, so any command that did run and fail would be noticed.
    for (int e = 0; e < 6; ++e)
        Configure(opts, Event(e), "cmd", 'f');
    ShelloutProcessing sp(opts, "box.qel", 1, 1);
    sp.SetCancelMessage("Render halted because the %1% shell-out ('%6%') requested Vantor to %5%.");
    for (Event e : {ShelloutProcessing::preScene, ShelloutProcessing::preFrame, ShelloutProcessing::postFrame,
                    ShelloutProcessing::postScene})
    {
        EXPECT_FALSE(sp.ProcessEvent(e)) << e;
        EXPECT_FALSE(sp.ShelloutRunning()) << e;
        EXPECT_EQ(sp.ProcessName(), "");
    }
    // The once-only markers are set by the event itself, even though no command ran for it.
    EXPECT_TRUE(sp.hadPreScene);
    EXPECT_TRUE(sp.hadPostScene);
    EXPECT_FALSE(sp.cancelRender);
    EXPECT_FALSE(sp.skipFrame || sp.skipAllFrames);
    EXPECT_EQ(sp.ProcessID(), -1);
    EXPECT_EQ(sp.LastShelloutResult(), "");
    EXPECT_FALSE(sp.ShelloutsSupported());
}

// ---------------------------------------------------------------------------
// Return actions

struct ActionCase
{
    Event event;
    // A lower-case letter acts on a non-zero return code, an upper-case one on zero: 'a' with 2
    // and 'A' with 0 both skip all frames, while 'A' with 1 does nothing.
    int letter;
    // Return code of the event's own command; a follow-up command gets 0.
    int code;
    bool cancel; // the render is to stop
    // The expected messages pair 0 with success, 1 with a fatal error and 2 with a user abort.
    // Skipping all frames or quitting cancels the render yet leaves 0.
    int reason;  // cancelReason afterwards
    bool skipFrame;
    bool skipAll;
    const char* cancelMessage; // "" when none is recorded
    const char* skipMessage;
    std::vector<std::string> ran; // commands run, in order
};

// A message whose phase (its first field) is empty was never recorded.
std::string Recorded(const std::string& message)
{
    return message.empty() || message[0] == '|' ? std::string() : message;
}

TEST(ShelloutActions, ReturnCodesBecomeActions)
{
    using S = ShelloutProcessing;
    // The same letter means different things by phase. 's' with code 1 skips just frame 7 before a
    // frame, but cancels with "skip all frames" before the scene, and during a user abort the
    // abort simply goes on. 'f' and 'u' also run the fatal-error or user-abort command, hence two
    // entries in the last column. After a fatal error, 'q' changes nothing: the reason stays 1 and
    // no message is recorded.
    const ActionCase cases[] = {
        {S::preFrame, 's', 1, false, 0, true, false, "", "pre-frame|skip frame 7|ev|p 7|1|out", {"ev"}},
        {S::preFrame, 's', 0, false, 0, false, false, "", "", {"ev"}},
        {S::preFrame, 'i', 5, false, 0, false, false, "", "", {"ev"}},
        {S::preFrame,
         'a',
         2,
         true,
         0,
         false,
         true,
         "pre-frame|0|SUCCESS|success|skip all frames|ev|p 7|2|out",
         "pre-frame|skip all remaining frames|ev|p 7|2|out",
         {"ev"}},
        {S::postFrame,
         'A',
         0,
         true,
         0,
         false,
         true,
         "post-frame|0|SUCCESS|success|skip all remaining frames|ev|p 7|0|out",
         "post-frame|skip all remaining frames|ev|p 7|0|out",
         {"ev"}},
        {S::postFrame, 'A', 1, false, 0, false, false, "", "", {"ev"}},
        {S::postFrame,
         'S',
         0,
         true,
         0,
         false,
         true,
         "post-frame|0|SUCCESS|success|skip all remaining frames|ev|p 7|0|out",
         "post-frame|skip all remaining frames|ev|p 7|0|out",
         {"ev"}},
        {S::preScene,
         'q',
         3,
         true,
         0,
         false,
         false,
         "pre-scene|0|SUCCESS|success|quit rendering|ev|p 7|3|out",
         "",
         {"ev"}},
        {S::preScene,
         's',
         1,
         true,
         0,
         false,
         false,
         "pre-scene|0|SUCCESS|success|skip all frames|ev|p 7|1|out",
         "pre-scene|skip all frames|ev|p 7|1|out",
         {"ev"}},
        {S::postScene, 'a', 1, false, 0, false, false, "", "", {"ev"}},
        {S::preFrame,
         'f',
         1,
         true,
         1,
         false,
         false,
         "pre-frame|1|FATAL ERROR|fatal error|generate a fatal error|ev|p 7|1|out",
         "",
         {"ev", "fatal"}},
        {S::postFrame,
         'u',
         1,
         true,
         2,
         false,
         false,
         "post-frame|2|USER ABORT|user abort|generate a user abort|ev|p 7|1|out",
         "",
         {"ev", "abort"}},
        {S::userAbort,
         's',
         1,
         true,
         2,
         false,
         false,
         "user abort|2|USER ABORT|user abort|generate a user abort|ev|p 7|1|out",
         "",
         {"ev"}},
        {S::userAbort,
         'f',
         1,
         true,
         1,
         false,
         false,
         "user abort|1|FATAL ERROR|fatal error|generate a fatal error|ev|p 7|1|out",
         "",
         {"ev", "fatal"}},
        {S::fatalError, 'q', 1, true, 1, false, false, "", "", {"ev"}},
    };
    for (const ActionCase& c : cases)
    {
        const std::string what =
            S::GetPhaseName(c.event) + " " + char(c.letter) + " " + std::to_string(c.code);
        QELMS_Object opts = Options();
        Configure(opts, c.event, "ev p %n", c.letter);
        // The follow-up commands are added only for events other than the one under test, because
        // storing them under the same key would replace "ev".
        if (c.event != S::fatalError)
            Configure(opts, S::fatalError, "fatal");
        if (c.event != S::userAbort)
            Configure(opts, S::userAbort, "abort");
        RecordingShellouts sp(opts, {c.code});
        // Feeds %n, so "p %n" appears as "p 7" in the messages.
        sp.frameNumber = 7;
        // The pre-scene event comes first; without a command it runs none.
        if (c.event != S::preScene)
        {
            EXPECT_FALSE(sp.RunEvent(S::preScene)) << what;
        }
        EXPECT_EQ(sp.RunEvent(c.event), c.cancel) << what;
        EXPECT_EQ(sp.cancelReason, c.reason) << what;
        EXPECT_EQ(sp.skipFrame, c.skipFrame) << what;
        EXPECT_EQ(sp.skipAllFrames, c.skipAll) << what;
        EXPECT_EQ(Recorded(sp.GetCancelMessage()), c.cancelMessage) << what;
        EXPECT_EQ(Recorded(sp.GetSkipMessage()), c.skipMessage) << what;
        std::vector<std::string> ran;
        for (const RecordingShellouts::Run& r : sp.runs)
            ran.push_back(r.command);
        EXPECT_EQ(ran, c.ran) << what;
    }
}

TEST(ShelloutActions, OnceOnlyEventsAndSuppression)
{
    using S = ShelloutProcessing;
    QELMS_Object opts = Options();
    Configure(opts, S::preScene, "pre", 'q');
    Configure(opts, S::postScene, "post");
    Configure(opts, S::userAbort, "abort");
    Configure(opts, S::preFrame, "frame");
    {
        // Quitting stops every later command, the post-scene one included.
        RecordingShellouts sp(opts, {1});
        // The code 1 triggers 'q'. The frame and post-scene requests after it must leave runs at
        // one entry.
        EXPECT_TRUE(sp.RunEvent(S::preScene));
        sp.RunEvent(S::preFrame);
        sp.RunEvent(S::postScene);
        ASSERT_EQ(sp.runs.size(), 1u);
        EXPECT_EQ(sp.runs[0].command, "pre");
    }
    {
        // A request before the pre-scene event runs the pre-scene command.
        RecordingShellouts sp(opts, {0});
        // The request is used up by the pre-scene command: "frame" itself does not run, and it is
        // therefore absent from the final list. The code 0 does not trigger 'q', so later events
        // stay possible.
        sp.RunEvent(S::preFrame);
        ASSERT_EQ(sp.runs.size(), 1u);
        EXPECT_EQ(sp.runs[0].command, "pre");
        EXPECT_TRUE(sp.hadPreScene);
        // User abort runs once; pre-scene never again, nor after post-scene.
        sp.RunEvent(S::userAbort);
        sp.RunEvent(S::userAbort);
        sp.RunEvent(S::preScene);
        sp.RunEvent(S::postScene);
        sp.RunEvent(S::preScene);
        std::vector<std::string> ran;
        for (const RecordingShellouts::Run& r : sp.runs)
            ran.push_back(r.command);
        EXPECT_EQ(ran, (std::vector<std::string>{"pre", "abort", "post"}));
    }
    {
        // A skipped frame runs no further frame commands until it is cleared.
        QELMS_Object skip = Options();
        Configure(skip, S::preFrame, "frame", 's');
        RecordingShellouts sp(skip, {1});
        sp.RunEvent(S::preScene);
        sp.RunEvent(S::preFrame);
        EXPECT_TRUE(sp.skipFrame);
        sp.RunEvent(S::preFrame);
        EXPECT_EQ(sp.runs.size(), 1u);
        // The flag is cleared by the caller, not by the next request. The list held a single 1, so
        // the second run returns 0 and does not skip again.
        sp.skipFrame = false;
        sp.RunEvent(S::preFrame);
        EXPECT_EQ(sp.runs.size(), 2u);
    }
}

TEST(ShelloutActions, FatalErrorRunsOnceUnlessForced)
{
    using S = ShelloutProcessing;
    QELMS_Object opts = Options();
    Configure(opts, S::fatalError, "fatal");
    RecordingShellouts sp(opts);
    sp.RunEvent(S::preScene);
    // Cancels although the command returned 0: the event itself stops the render, whatever its
    // command reports.
    EXPECT_TRUE(sp.RunEvent(S::fatalError));
    EXPECT_EQ(sp.cancelReason, 1);
    EXPECT_TRUE(sp.RunEvent(S::fatalError));
    // Passing true does not start the command again here; the call still reports a cancel.
    EXPECT_TRUE(sp.HandleProcessEvent(S::fatalError, true));
    ASSERT_EQ(sp.runs.size(), 1u); // suppressed after the first
    EXPECT_EQ(sp.runs[0].command, "fatal");
}

TEST(ShelloutActions, RefusedFailedAndKilledCommands)
{
    using S = ShelloutProcessing;
    QELMS_Object opts = Options();
    Configure(opts, S::preScene, "pre");
    Configure(opts, S::preFrame, "frame x", 'a');
    {
        RecordingShellouts sp(opts);
        sp.RunEvent(S::preScene);
        sp.permit = false;
        try
        {
            sp.ProcessEvent(S::preFrame);
            ADD_FAILURE() << "a refused command was run";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(0), qel_base::CannotOpenFile);
            // The message names the program only, without the parameter "x".
            EXPECT_STREQ(e.what(), "Execution of shellout 'frame' prohibited");
        }
        // The refusal counts as a failure of the command.
        EXPECT_FALSE(sp.ShelloutRunning());
        // The refusal is recorded as return code 1, which is non-zero and so sets off the
        // configured 'a'.
        EXPECT_TRUE(sp.skipAllFrames);
        EXPECT_EQ(sp.cancelReturnCode, 1);
        EXPECT_EQ(sp.runs.size(), 1u);
    }
    {
        RecordingShellouts sp(opts);
        sp.RunEvent(S::preScene);
        sp.failToStart = true;
        EXPECT_THROW(sp.ProcessEvent(S::preFrame), qel_base::Exception);
        // Starting is allowed again, so the missing second run comes from the state left by the
        // failure and not from another throw.
        sp.failToStart = false;
        EXPECT_FALSE(sp.ShelloutRunning());
        sp.RunEvent(S::preFrame);
        EXPECT_EQ(sp.runs.size(), 1u); // nothing runs after a failed start
    }
    {
        RecordingShellouts sp(opts, {0, 0});
        sp.RunEvent(S::preScene);
        // Called directly instead of through RunEvent, so that no polling comes between the start
        // of the command and the kill.
        sp.ProcessEvent(S::preFrame);
        EXPECT_TRUE(sp.KillShellouts(1, false));
        EXPECT_TRUE(sp.PostProcessEvent());
        EXPECT_FALSE(sp.skipAllFrames);
    }
}

TEST(ShelloutMessages, FormatsAreCheckedAndStartEmpty)
{
    ShelloutProcessing sp(Options(), "box.qel", 1, 1);
    EXPECT_EQ(sp.GetCancelMessage(), "");
    EXPECT_EQ(sp.GetSkipMessage(), "");
    // The fields are numbered, so a format may use them in any order, here %3% before %2%. With
    // nothing recorded they expand to empty text and the rest stays.
    sp.SetSkipMessage("The %1% shell-out ('%3%') requested Vantor to %2%.");
    EXPECT_EQ(sp.GetSkipMessage(), "The  shell-out ('') requested Vantor to .");
    // A well-formed field number beyond the nine available is accepted when set and throws only
    // when the message is built. An unterminated field, as in "%1" below, is refused at once.
    sp.SetCancelMessage("%10%");
    EXPECT_THROW(sp.GetCancelMessage(), qel_base::Exception);
    EXPECT_THROW(sp.SetSkipMessage("%1"), qel_base::Exception);
    // The end marker of the enumeration is a valid argument and yields an empty name.
    EXPECT_EQ(ShelloutProcessing::GetPhaseName(ShelloutProcessing::lastShelloutEvent), "");
    EXPECT_EQ(ShelloutProcessing::GetPhaseName(ShelloutProcessing::fatalError), "fatal error");
}

} // namespace
