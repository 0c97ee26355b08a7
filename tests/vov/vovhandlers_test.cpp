// The session-side console, message handlers, option processor and platform
// base: what each of them leaves in the session's message lists and state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "base/types.h"
#include "base/unicode.h"
#include "frontend/renderfrontend.h"
#include "testsupport/tempdir.h"
#include "vov/unix/vovmacsession.h"
#include "vov/vovconsole.h"
#include "vov/vovmessagehandlers.h"
#include "vov/vovplatformbase.h"
#include "vov/vovprocessrenderoptions.h"
#include "vov/vovsession.h"

namespace
{

using qel_base::FourCC;
using qel_base::UCS2String;
using namespace qel_base::Protocol;
// The checks compare types by number. In the cases here 0 is plain text, 1 debug, 2 info, 3 a
// warning, 5 an error and 7 a status line, so renumbering the session's enum breaks them.
typedef vov::vovSession::MessageType MessageType;

struct Message
{
    int type;
    std::string text;
};

// Every message of the session's lists, oldest first.
std::vector<Message> TakeAll(vov::vovSession& session)
{
    // Reading removes the messages. The tests call this between steps so that each check sees just
    // what the last step produced, and also where the result itself is of no interest.
    std::vector<Message> out;
    MessageType type;
    std::string text;
    while (session.GetNextCombinedMessage(type, text))
        out.push_back({int(type), text});
    return out;
}

// Unlike Message, this also keeps the source position, which the combined list does not hand out.
struct Located
{
    int type;
    std::string text;
    UCS2String file;
    int line;
    int column;
};

// Takes warnings and errors but leaves status lines behind. A test that wants both has to call
// this first and TakeAll second, because TakeAll returns errors and warnings too, stripped of
// their file, line and column.
std::vector<Located> TakeNonStatus(vov::vovSession& session)
{
    std::vector<Located> out;
    MessageType type;
    std::string text;
    UCS2String file;
    int line = 0, column = 0;
    while (session.GetNextNonStatusMessage(type, text, file, line, column))
        out.push_back({int(type), text, file, line, column});
    return out;
}

// Gives each test a fresh session with a console attached. The handlers get no session argument,
// just the scene, so the scene's console and state must be set before a message is passed in.
class Handlers : public ::testing::Test
{
protected:
    Handlers() : session(7)
    {
        console = std::make_shared<vov::vovConsole>(&session, 80);
        scene.console = console;
        scene.state = qel_frontend::kSceneParsing;
        // Discards whatever construction has queued, so the message counts in the tests start from
        // an empty list.
        TakeAll(session);
    }

    // A parser or render output message with a position.
    static QELMS_Object Diagnostic(const char* text, const char16_t* file, QELMSLong line, QELMSLong column)
    {
        // A null pointer or a negative number leaves the attribute out altogether, which is how
        // the tests build messages with missing fields. Zero is stored, so a line of 0 and an
        // absent line are two different inputs.
        QELMS_Object obj(kObjectControl);
        if (text != nullptr)
            obj.SetString(kAttrEnglishText, text);
        if (file != nullptr)
            obj.SetUCS2String(FourCC("File"), file);
        if (line >= 0)
            obj.SetLong(FourCC("Line"), line);
        // Positions go in counted from zero: a 3 stored here comes out of the handlers as column
        // 4.
        if (column >= 0)
            obj.SetLong(FourCC("Colu"), column);
        return obj;
    }

    // The array reference accepts exactly four characters plus the terminating zero, so a class
    // code of another length does not compile.
    static QELMS_Object Progress(const char (&cls)[5])
    {
        QELMS_Object obj(kObjectControl);
        obj.SetType(FourCC("OCLA"), FourCC(cls));
        return obj;
    }

    // Declared before the console, which holds a raw pointer to it. Members are destroyed in
    // reverse order, so the session outlives both the console and the scene's shared reference to
    // it.
    vovPlatform::vovMacSession session;
    std::shared_ptr<vov::vovConsole> console;
    qel_frontend::SceneData scene;
    qel_frontend::ViewData view;
};

// ---------------------------------------------------------------------------
// Console

TEST_F(Handlers, ConsoleSendsWholeLinesAndKeepsTheRest)
{
    // A length of 0 means the text runs to its terminator. Without a newline nothing is sent yet:
    // "abc" waits, the next call completes it to "abcdef", and "ghi" stays pending.
    console->BufferOutput("abc", 0, vov::vovSession::PlainText);
    console->BufferOutput("def\nghi", 0, vov::vovSession::PlainText);
    std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 0);
    EXPECT_EQ(m[0].text, "abcdef");
    EXPECT_STREQ(console->PendingText(), "ghi");

    console->BufferOutput("\n", 1, vov::vovSession::PlainText);
    m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "ghi");

    // A typed line; a lone newline on an empty buffer still sends a line.
    console->Output(std::string("note"), vov::vovSession::InfoText);
    // Output ends its line itself, so "note" has already gone out when this newline arrives. That
    // makes two messages, the second one empty, rather than a single "note".
    console->BufferOutput("\n", 1, vov::vovSession::InfoText);
    m = TakeAll(session);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, 2);
    EXPECT_EQ(m[0].text, "note");
    EXPECT_EQ(m[1].text, "");

    // Word-wrapped text of the base console arrives as plain lines.
    console->printf("one\ntwo\n");
    m = TakeAll(session);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, 0);
    EXPECT_EQ(m[0].text, "one");
    EXPECT_EQ(m[1].text, "two");
}

TEST_F(Handlers, ConsoleCutsTextBeyondItsBuffer)
{
    // One byte of the buffer is kept for the terminator, so kBufferSize - 1 characters survive of
    // the kBufferSize + 500 passed in.
    const std::string longText(vov::vovConsole::kBufferSize + 500, 'a');
    console->BufferOutput(longText.c_str(), unsigned(longText.size()), 0);
    console->BufferOutput("tail\nmore", 0, 0); // no room left: dropped
    // A newline must still work when the buffer is full, otherwise the console would stay stuck.
    // It sends the kept text and empties the buffer. The newline inside the dropped "tail\nmore"
    // sent nothing, hence one message in total.
    console->BufferOutput("\n", 1, 0);
    const std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, std::string(vov::vovConsole::kBufferSize - 1, 'a'));
    EXPECT_STREQ(console->PendingText(), "");
}

TEST_F(Handlers, ConsoleDropsTheParserFailureLineOnlyAfterAnError)
{
    // No error has been reported yet, so this line is the sole hint of what went wrong and has to
    // get through.
    console->Output(std::string("Fatal error in parser: boom"));
    std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "Fatal error in parser: boom");

    session.AppendErrorMessage("the real error");
    // Draining the list does not make the session forget that it had an error: the parser line
    // below is still suppressed although "the real error" has already been taken.
    TakeAll(session);
    console->Output(std::string("Fatal error in parser: boom"));
    console->Output(std::string("Fatal error in renderer: kept"));
    m = TakeAll(session);
    // Guards the call to back() below, which is undefined on an empty vector. The loop would also
    // pass on an empty list without checking anything.
    ASSERT_FALSE(m.empty());
    for (const Message& message : m)
        EXPECT_EQ(message.text.find("Fatal error in parser"), std::string::npos);
    EXPECT_EQ(m.back().text, "Fatal error in renderer: kept");
}

// ---------------------------------------------------------------------------
// Message details

TEST_F(Handlers, DetailsCountColumnsFromOneAndDefaultMissingFields)
{
    QELMS_Object obj = Diagnostic("text", u"dir/scene.qel", 12, 4);
    obj.SetLong(FourCC("FPos"), 345);
    const vov::QELMSMessageDetails d(obj);
    EXPECT_EQ(d.file, u"dir/scene.qel");
    EXPECT_EQ(d.filename, "dir/scene.qel");
    EXPECT_EQ(d.message, "text");
    EXPECT_EQ(d.line, 12);
    // The stored column 4 counts from zero and is reported as 5, while the line is passed through
    // unchanged.
    EXPECT_EQ(d.col, 5);
    EXPECT_EQ(d.offset, 345);

    const vov::QELMSMessageDetails none(Diagnostic(nullptr, nullptr, -1, -1));
    EXPECT_TRUE(none.file.empty());
    EXPECT_TRUE(none.message.empty());
    // Line and column fall back to 0, which a present column cannot yield because it starts at 1.
    // The offset falls back to -1, so a real offset of 0 stays distinguishable from a missing one.
    EXPECT_EQ(none.line, 0);
    EXPECT_EQ(none.col, 0);
    EXPECT_EQ(none.offset, -1);

    // Out-of-range positions saturate instead of overflowing; names and texts
    // are cut to their room.
    const vov::QELMSMessageDetails big(
        Diagnostic(std::string(5000, 'x').c_str(), UCS2String(3000, u'n').c_str(), 1LL << 40, 0x7FFFFFFF));
    // 1LL << 40 does not fit an int and is clamped to 2147483647. The column already is that
    // value, so adding one for the count from 1 would overflow; it stays where it is.
    EXPECT_EQ(big.line, 0x7FFFFFFF);
    EXPECT_EQ(big.col, 0x7FFFFFFF);
    // The limits include a terminator, so the 3000 and 5000 characters passed in are cut to one
    // less than kMaxName and kMaxText.
    EXPECT_EQ(big.file.size(), vov::QELMSMessageDetails::kMaxName - 1);
    EXPECT_EQ(big.message.size(), vov::QELMSMessageDetails::kMaxText - 1);

    // A non-ASCII name reaches the texts as UTF-8.
    const vov::QELMSMessageDetails wide(Diagnostic("t", u"caf\u00e9.qel", 1, 0));
    // The accented letter is one UCS-2 unit but two UTF-8 bytes, so filename is 9 bytes long where
    // file has 8 units.
    EXPECT_EQ(wide.filename, "caf\xc3\xa9.qel");
}

// ---------------------------------------------------------------------------
// Parser messages

TEST_F(Handlers, ParserWarningInConsoleModeGoesToTheConsoleOnly)
{
    session.OptimizeForConsoleOutput(true);
    vov::vovParserMessageHandler handler;
    handler.HandleMessage(scene, kIdentWarning, Diagnostic("x", u"scene.qel", 12, 3));
    std::vector<Message> m = TakeAll(session);
    // A single message of type 0: in console mode the warning is printed as plain text and does
    // not enter the session as a warning as well. The printed form names file and line but leaves
    // out the column.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 0);
    EXPECT_EQ(m[0].text, "File 'scene.qel' line 12: x");

    // With the warning stream switched off nothing is shown.
    scene.consoleOutput[qel_frontend::kStreamWarning] = false;
    handler.HandleMessage(scene, kIdentWarning, Diagnostic("x", u"scene.qel", 12, 3));
    EXPECT_TRUE(TakeAll(session).empty());
}

TEST_F(Handlers, ParserWarningOutsideConsoleModeIsAWarningAndAStatus)
{
    session.OptimizeForConsoleOutput(false);
    vov::vovParserMessageHandler handler;
    handler.HandleMessage(scene, kIdentWarning, Diagnostic("x", u"scene.qel", 12, 3));
    handler.HandleMessage(scene, kIdentWarning, Diagnostic("bare", nullptr, -1, -1));
    // No text: nothing at all.
    handler.HandleMessage(scene, kIdentWarning, Diagnostic(nullptr, u"scene.qel", 12, 3));

    // Three warnings went in and two come out, since the one without text is dropped even though
    // it has a position. The positions must be read before the TakeAll below.
    const std::vector<Located> located = TakeNonStatus(session);
    ASSERT_EQ(located.size(), 2u);
    EXPECT_EQ(located[0].type, 3);
    EXPECT_EQ(located[0].text, "x");
    EXPECT_EQ(located[0].file, u"scene.qel");
    EXPECT_EQ(located[0].line, 12);
    EXPECT_EQ(located[0].column, 4);
    EXPECT_EQ(located[1].text, "bare");

    const std::vector<Message> status = TakeAll(session);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].type, 7);
    EXPECT_EQ(status[0].text, "File 'scene.qel' line 12: x");
    // Without a file and line there is no prefix, just the bare text.
    EXPECT_EQ(status[1].text, "bare");
    EXPECT_FALSE(session.Failed());
}

TEST_F(Handlers, ParserErrorsNameTheirPlaceAndFatalOnesFailTheSession)
{
    session.OptimizeForConsoleOutput(false);
    vov::vovParserMessageHandler handler;
    // "ErrW" is a possible error: reported, but the session goes on.
    handler.HandleMessage(scene, kIdentPossibleError, Diagnostic(nullptr, u"scene.qel", 12, 0));
    EXPECT_FALSE(session.Failed());
    std::vector<Message> m = TakeAll(session);
    // The error itself keeps its empty text, while the status line gets a sentence built from the
    // position. A possible error without text is therefore still reported, unlike a warning
    // without text.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, 5);
    EXPECT_EQ(m[0].text, "");
    EXPECT_EQ(m[1].type, 7);
    EXPECT_EQ(m[1].text, "Parse error in file 'scene.qel' at line 12");

    // Neither text nor position: nothing.
    handler.HandleMessage(scene, kIdentPossibleError, Diagnostic(nullptr, u"scene.qel", 0, 0));
    // A line of 0 does not count as a position, so the file name alone is not enough to report
    // anything.
    EXPECT_TRUE(TakeAll(session).empty());

    handler.HandleMessage(scene, kIdentError, Diagnostic("No matching } in 'sphere'", u"a.qel", 3, 1));
    EXPECT_TRUE(session.Failed());
    EXPECT_TRUE(session.HadErrorMessage());
    m = TakeAll(session);
    // A lower bound, because a fatal error may be followed by further text from the front end. The
    // first two messages are the ones under test.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].type, 5);
    EXPECT_EQ(m[0].text, "No matching } in 'sphere'");
    EXPECT_EQ(m[1].text, "File 'a.qel' line 3: No matching } in 'sphere'");
}

TEST_F(Handlers, ParserErrorInConsoleModeIsPrintedOnly)
{
    session.OptimizeForConsoleOutput(true);
    vov::vovParserMessageHandler handler;
    handler.HandleMessage(scene, kIdentError, Diagnostic("bad", u"a.qel", 3, 1));
    EXPECT_TRUE(session.Failed());
    // The session has failed, yet no error message is recorded, because the text went through the
    // console as plain output. Code that needs to know about failure in console mode has to ask
    // Failed().
    EXPECT_FALSE(session.HadErrorMessage());
    const std::vector<Message> m = TakeAll(session);
    // The console form, then the front end's own fatal-error text.
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0].type, 0);
    EXPECT_EQ(m[0].text, "File 'a.qel' line 3: bad");
}

TEST_F(Handlers, ParserDebugTextNeedsItsText)
{
    session.OptimizeForConsoleOutput(false);
    vov::vovParserMessageHandler handler;
    handler.HandleMessage(scene, kIdentDebug, Diagnostic("dbg", nullptr, -1, -1));
    std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 1);
    EXPECT_EQ(m[0].text, "dbg");

    // Debug text is mandatory: a missing text attribute throws here, where the warning handler
    // quietly skips the message.
    EXPECT_THROW(handler.HandleMessage(scene, kIdentDebug, Diagnostic(nullptr, nullptr, -1, -1)),
                 qel_base::Exception);
}

TEST_F(Handlers, ParserProgressAndOptionsReachTheSession)
{
    vov::vovParserMessageHandler handler;
    QELMS_Object bsp = Progress("BouP");
    bsp.SetLong(FourCC("CNCo"), 12345);
    QELMS_Object tokens = Progress("ParP");
    // Three thousand million exceeds a 32-bit int, so the count must stay 64 bits wide until it is
    // divided by 1000 to give 3000000K.
    tokens.SetLong(FourCC("CTCo"), 3000000000LL);
    handler.HandleMessage(scene, kIdentProgress, bsp);
    handler.HandleMessage(scene, kIdentProgress, tokens);
    handler.HandleMessage(scene, kIdentProgress, Progress("Othr"));
    const std::vector<Message> m = TakeAll(session);
    // Three progress messages yield two status lines, because a class the handler does not know is
    // ignored.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, 7);
    EXPECT_EQ(m[0].text, "Constructed 12K BSP nodes");
    EXPECT_EQ(m[1].text, "Parsing 3000000K tokens");

    QELMS_Object opts(kObjectControl);
    opts.SetBool(FourCC("OAlp"), true);
    opts.SetBool(FourCC("RTRa"), true);
    scene.consoleOutput[qel_frontend::kStreamRender] = false;
    handler.HandleMessage(scene, kIdentParserOptions, opts);
    EXPECT_TRUE(session.GetUsingAlpha());
    EXPECT_TRUE(session.GetRealTimeRaytracing());
    // This option was not put in the object, and a missing option reads as false.
    EXPECT_FALSE(session.GetClocklessAnimation());
}

// ---------------------------------------------------------------------------
// Render messages

QELMS_Object RenderProgress(const char (&cls)[5], int done, int total)
{
    QELMS_Object obj(kObjectControl);
    obj.SetType(FourCC("OCLA"), FourCC(cls));
    obj.SetInt(FourCC("PCom"), done);
    obj.SetInt(FourCC("Pixe"), total);
    return obj;
}

TEST_F(Handlers, RenderProgressSetsTheCountersAndAStatus)
{
    vov::vovRenderMessageHandler handler;
    struct Case
    {
        // The rows cover the edges of the percentage. A total of 0 must not be divided by and
        // gives 0%. 50 of 200 gives 50 * 100 / 200 = 25. For two thousand million, multiplying by
        // 100 in 32 bits would overflow.
        int done, total, percent;
        const char* text;
    } cases[] = {
        {0, 0, 0, "Rendered 0 of 0 pixels (0%)"},
        {50, 200, 25, "Rendered 50 of 200 pixels (25%)"},
        {2000000000, 2000000000, 100, "Rendered 2000000000 of 2000000000 pixels (100%)"},
    };
    for (const Case& c : cases)
    {
        handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RenP", c.done, c.total));
        EXPECT_EQ(session.GetPercentComplete(), c.percent) << c.text;
        EXPECT_EQ(session.GetPixelsRendered(), c.done) << c.text;
        EXPECT_EQ(session.GetTotalPixels(), c.total) << c.text;
        const std::vector<Message> m = TakeAll(session);
        ASSERT_EQ(m.size(), 1u) << c.text;
        EXPECT_EQ(m[0].type, 7);
        EXPECT_EQ(m[0].text, c.text);
    }

    handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RadP", 0, 0));
    handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RadP", 30, 120));
    QELMS_Object photons = Progress("PhoP");
    photons.SetInt(FourCC("CPCo"), 4711);
    handler.HandleMessage(scene, view, kIdentProgress, photons);
    const std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].text, "Performing radiosity pretrace: 0 of 0 pixels (0%)");
    EXPECT_EQ(m[1].text, "Performing radiosity pretrace: 30 of 120 pixels (25%)");
    // Still the 30 of 120 from the radiosity step: the photon message that followed it changes the
    // status text but not the percentage.
    EXPECT_EQ(session.GetPercentComplete(), 25);
    EXPECT_EQ(m[2].text, "Photon count 4711");
}

TEST_F(Handlers, DisabledRenderProgressIsSilentOnlyInConsoleMode)
{
    vov::vovRenderMessageHandler handler;
    scene.verbose = false;
    session.OptimizeForConsoleOutput(true);
    handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RenP", 5, 10));
    EXPECT_TRUE(TakeAll(session).empty());
    // Just the text is muted. The counters are updated regardless, so a caller polling the session
    // still sees 5 of 10 as 50%.
    EXPECT_EQ(session.GetPercentComplete(), 50);

    session.OptimizeForConsoleOutput(false);
    handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RenP", 5, 10));
    EXPECT_EQ(TakeAll(session).size(), 1u);
}

TEST_F(Handlers, RealTimeProgressCountsFramesAndSurvivesAnEmptyImage)
{
    vov::vovRenderMessageHandler handler;
    session.SetRealTimeRaytracing();

    handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RenP", 25, 10));
    // With 10 pixels to a frame, 25 rendered pixels are 2.5 frames. The counter holds the part of
    // the current frame, 25 mod 10 = 5, so it stays below the total.
    EXPECT_EQ(session.GetPixelsRendered(), 5);
    EXPECT_EQ(session.GetTotalPixels(), 10);
    std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a prefix test. What follows "over " is left unchecked.
    EXPECT_EQ(m[0].text.rfind("Rendered 2.5 frames over ", 0), 0u) << m[0].text;

    // No pixel count: nothing to divide by.
    handler.HandleMessage(scene, view, kIdentProgress, RenderProgress("RenP", 7, 0));
    EXPECT_EQ(session.GetPixelsRendered(), 0);
    EXPECT_EQ(session.GetTotalPixels(), 0);
    m = TakeAll(session);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text.rfind("Rendered 0 frames over ", 0), 0u) << m[0].text;
    // A floating-point division by the zero total would not crash but would print one of these
    // words.
    EXPECT_EQ(m[0].text.find("nan"), std::string::npos) << m[0].text;
    EXPECT_EQ(m[0].text.find("inf"), std::string::npos) << m[0].text;
}

TEST_F(Handlers, EveryRenderErrorFailsTheSession)
{
    vov::vovRenderMessageHandler handler;
    handler.HandleMessage(scene, view, kIdentWarning, Diagnostic("just a warning", nullptr, -1, -1));
    EXPECT_FALSE(session.Failed());
    // Stricter than the parser handler, which lets the session go on after the same kind of
    // message.
    handler.HandleMessage(scene, view, kIdentPossibleError, Diagnostic("possible", nullptr, -1, -1));
    EXPECT_TRUE(session.Failed());
}

// ---------------------------------------------------------------------------
// Option processor

TEST_F(Handlers, OptionErrorsAreCutFailTheSessionAndNameTheirFile)
{
    vov::vovProcessRenderOptions options(&session);
    const std::string longText(1500, 'e');
    session.OptimizeForConsoleOutput(false);
    options.ParseError("%s", longText.c_str());
    EXPECT_TRUE(session.Failed());
    // The error, then its status line, both with the cut text.
    std::vector<Message> m = TakeAll(session);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, int(vov::vovSession::ErrorText));
    EXPECT_EQ(m[1].type, int(vov::vovSession::StatusLineText));
    EXPECT_EQ(m[0].text, std::string(vov::vovProcessRenderOptions::kMaxErrorText, 'e'));
    EXPECT_EQ(m[1].text, m[0].text);

    // On a console the status line would print the error a second time.
    session.OptimizeForConsoleOutput(true);
    // Both calls expand their printf-style arguments before the text reaches the session, and each
    // adds exactly one error here.
    options.WriteError("Cannot write '%s'", "x.ini");
    options.ParseError("%s", "bad option");
    m = TakeAll(session);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, 5);
    EXPECT_EQ(m[0].text, "Cannot write 'x.ini'");
    EXPECT_EQ(m[1].type, 5);
    EXPECT_EQ(m[1].text, "bad option");

    qel_test::TempDir dir;
    ASSERT_TRUE(dir.Write("opts.ini", "a\nb\nc\n"));
    // Declared before the stream and after the directory, so the stream goes away first, then the
    // platform, and the files last.
    vov::vovPlatformBase platform(&session);
    const UCS2String name = qel_base::UTF8toUCS2Lenient(dir.At("opts.ini"));
    qel_base::ITextStream stream(name.c_str(), 0u);
    // Reads on to the third line of the file. The loop ends when it meets a 'c', so the text
    // written above has to contain one.
    while (stream.getchar() != 'c')
    {
    }
    options.ParseErrorAt(&stream, "Unknown key '%s' in INI file.", "c");
    const std::vector<Located> located = TakeNonStatus(session);
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].type, 5);
    EXPECT_EQ(located[0].text, "Unknown key 'c' in INI file.");
    EXPECT_EQ(located[0].file, name);
    EXPECT_EQ(located[0].line, int(stream.line()));
    // Comparing with the stream alone would also pass if its line count never moved, so the line
    // must be past the first as well.
    EXPECT_GT(located[0].line, 1);
    EXPECT_EQ(located[0].column, 0);
}

// ---------------------------------------------------------------------------
// Platform base

TEST_F(Handlers, PlatformBaseIsInstalledWhileItLivesAndFetchesNothing)
{
    {
        // The inner block ends the platform's life before the last check, which expects the
        // destructor to have removed it as the global instance.
        vov::vovPlatformBase platform(&session);
        EXPECT_EQ(qel_base::PlatformBase::GetInstance(), &platform);
        EXPECT_EQ(platform.GetTemporaryPath(), session.GetTemporaryPath());
        std::unique_ptr<qel_base::IStream> in(platform.CreateIStream(0));
        std::unique_ptr<qel_base::OStream> out(platform.CreateOStream(0));
        EXPECT_TRUE(in && out);
        // The output stream was checked just above, so the refusal cannot come from a missing
        // destination.
        EXPECT_FALSE(platform.ReadFileFromURL(out.get(), u"http://example.invalid/x"));

        // The file must exist on disk as soon as its name is returned, and deleting it by that
        // same name must remove it.
        const UCS2String temp = platform.CreateTemporaryFile();
        ASSERT_FALSE(temp.empty());
        const std::string tempName = qel_base::UCS2toUTF8(temp);
        EXPECT_TRUE(qel_base::CheckIfFileExists(qel_base::Path(temp)));
        platform.DeleteTemporaryFile(temp);
        EXPECT_FALSE(qel_base::CheckIfFileExists(qel_base::Path(temp))) << tempName;
    }
    EXPECT_EQ(qel_base::PlatformBase::GetInstance(), nullptr);
}

} // namespace
