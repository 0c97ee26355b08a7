// The session: status bits and waits, message lists, error texts, option
// processing, and renders through the real worker, front end and back end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/qeltrace.h"
#include "base/errors.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"
#include "base/types.h"
#include "base/unicode.h"
#include "testsupport/scopedenv.h"
#include "testsupport/tempdir.h"
#include "vov/unix/vovmacsession.h"
#include "vov/vovsession.h"

namespace
{

using qel_base::UCS2String;
using vov::vovSession;
typedef vovSession::MessageType MessageType;

// The console platform's session, with a clock the test may hold still and
// records of what the worker and the back end's thread saw.
class TestSession : public vovPlatform::vovMacSession
{
public:
    // The id travels with the session's messages: StreamTextIsSplitAtLineEnds reads 5 back as m_Id
    // for a session built without an argument.
    explicit TestSession(int id = 5) : vovMacSession(id) {}
    // Shutdown must run here and not be left to the base class's destructor. While this body runs,
    // virtual calls still reach the overrides below and the mutex and condition variable they use
    // still exist. A test may have called Shutdown already, so a repeated call has to be accepted.
    ~TestSession() override { Shutdown(false); }

    std::int64_t GetTimestamp() const override
    {
        // The atomic is read once into a local, so the value tested is also the value returned
        // even if a test changes the time in between. A negative value selects the real clock;
        // zero would count as a held time.
        const std::int64_t t = fixedTime;
        return t >= 0 ? t : vovMacSession::GetTimestamp();
    }

    // Copies the text, so it can be read after the caller's buffer is gone. The test that looks at
    // it first waits for EventWorkerFailed.
    void NotifyCriticalError(const char* text, const char*, int) override { criticalText = text; }

    qel_frontend::ShelloutProcessing* CreateShelloutProcessing(QELMS_Object& options,
                                                               const std::string& scene, unsigned int width,
                                                               unsigned int height) override
    {
        // Notes the calling thread before forwarding, so the id is recorded even when the base
        // class's call raises. Tests read it after StartRender has returned.
        startThread = std::this_thread::get_id();
        return vovMacSession::CreateShelloutProcessing(options, scene, width, height);
    }

    void BackendThreadNotify() override
    {
        // Sampled before the base class handles the notification, so nothing done there can change
        // the answer. Shutdown tests use it to check that the platform object outlives the back
        // end.
        platformAtBackendEnd = qel_base::PlatformBase::GetInstance() != nullptr;
        vovMacSession::BackendThreadNotify();
    }

    // A test that ends the back end itself holds the worker's own ending of
    // it until its call has returned: the worker is woken at once, and two
    // callers must not end the back end together.
    void WorkerThreadShutdown() override
    {
        {
            // Without a hold the predicate is true at once and the worker passes straight through.
            // The inner scope gives the mutex back before the base class ends the back end, so
            // that longer work does not run under the lock.
            std::unique_lock<std::mutex> lock(backendMutex);
            backendCondition.wait(lock, [this] { return !backendHeld; });
        }
        vovMacSession::WorkerThreadShutdown();
    }
    void HoldBackendEnd()
    {
        // Call this before whatever wakes the worker, or the worker may already be past the wait.
        // Each hold needs a matching ReleaseBackendEnd, since the worker would otherwise stay
        // blocked in WorkerThreadShutdown.
        std::lock_guard<std::mutex> lock(backendMutex);
        backendHeld = true;
    }
    void ReleaseBackendEnd()
    {
        {
            std::lock_guard<std::mutex> lock(backendMutex);
            backendHeld = false;
        }
        // Notifies after the lock is released, so a woken worker can take the mutex at once. The
        // flag was changed under the lock, so a worker about to wait cannot miss it.
        backendCondition.notify_all();
    }

    // A test sets the flag to false to make a start with output to stdout raise on the worker. The
    // flag is atomic because it is written on the test's thread and may be read on another.
    bool ImageOutputToStdoutSupported() override { return stdoutSupported; }

    using vovSession::StateChanged;
    // Sets the protected flag directly, so the cancelled outcome can be tested without a render,
    // even together with success.
    void MarkCancelled() { m_RenderCancelled = true; }

    std::atomic<std::int64_t> fixedTime{-1};
    std::string criticalText;
    // A default-constructed id equals that of no running thread, so it doubles as the mark that
    // CreateShelloutProcessing was not called.
    std::thread::id startThread;
    std::atomic<bool> platformAtBackendEnd{false};
    std::atomic<bool> stdoutSupported{true};
    std::mutex backendMutex;
    std::condition_variable backendCondition;
    bool backendHeld = false;
};

struct Taken
{
    // Held as int so that it compares directly with the session's enumerators in the checks.
    int type;
    std::string text;
};

// Drains the session: each message is removed as it is read, so a later call returns just what was
// added since. Messages keep the order in which the session handed them out. Event bits are not
// touched.
std::vector<Taken> TakeCombined(vovSession& session)
{
    std::vector<Taken> out;
    MessageType type;
    std::string text;
    while (session.GetNextCombinedMessage(type, text))
        out.push_back({int(type), text});
    return out;
}

// Matches type and full text exactly; the position in the list plays no part. Tests that care
// about order compare the entries by index instead.
bool HasText(const std::vector<Taken>& messages, int type, const std::string& text)
{
    for (const Taken& m : messages)
        if (m.type == type && m.text == text)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Status bits and waits

TEST(SessionStatus, NewSessionHasResetRaisedAndResetKeepsOnlyStickyBits)
{
    TestSession s;
    // The first argument says whether reading clears the bits. With false the same value must come
    // back on the next read, which the line below checks.
    EXPECT_EQ(s.GetStatus(false, 0), vovSession::EventReset);
    EXPECT_EQ(s.GetStatus(false, 0), vovSession::EventReset); // nothing cleared
    EXPECT_EQ(s.GetEventMask(), -1);

    s.NotifyEvent(vovSession::EventShutdownRequested | vovSession::EventFrameDone);
    EXPECT_EQ(s.GetStatus(true, 0),
              vovSession::EventReset | vovSession::EventShutdownRequested | vovSession::EventFrameDone);
    // The read above cleared EventReset and EventFrameDone, but the shutdown bit is sticky and
    // survives clearing. Several rounds show that it lasts beyond the first clearing read.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventShutdownRequested);
}

TEST(SessionStatus, MaskAlwaysHoldsStickyBits)
{
    TestSession s;
    // Even an empty mask comes back as StickyEvents, so a waiter with a narrow mask cannot shut
    // itself off from a shutdown request.
    s.SetEventMask(0);
    EXPECT_EQ(s.GetEventMask(), vovSession::StickyEvents);
    s.SetEventMask(vovSession::EventFrameDone);
    EXPECT_EQ(s.GetEventMask(), vovSession::EventFrameDone | vovSession::StickyEvents);
}

TEST(SessionStatus, WaitEndsWhenAMaskBitIsRaisedByAnotherThread)
{
    TestSession s;
    // Takes away the EventReset every new session starts with; it would otherwise show up in the
    // exact comparison below.
    s.GetStatus(true, 0);
    s.SetEventMask(vovSession::EventFrameDone);
    std::thread raiser(
        [&s]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Outside the mask: does not end the wait, but is returned with it.
            s.NotifyEvent(vovSession::EventConsoleText);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            s.NotifyEvent(vovSession::EventFrameDone);
        });
    // The 60 seconds are just a bound against a hang; the wait should end after about 5 ms. Had
    // the console bit ended it, EventFrameDone would be absent from the result. If the raiser
    // finishes before this call starts, the outcome is the same, because raised bits stay pending
    // until a read clears them.
    const int status = s.GetStatus(true, 60000);
    raiser.join();
    EXPECT_EQ(status, vovSession::EventConsoleText | vovSession::EventFrameDone);
    EXPECT_EQ(s.GetStatus(false, 0), 0);
}

TEST(SessionStatus, TimedWaitReturnsUnmaskedBitsWhenItRunsOut)
{
    TestSession s;
    s.GetStatus(true, 0);
    s.SetEventMask(vovSession::EventFrameDone);
    // Raised before the wait and outside the mask, so the wait below has to run its full 5 ms and
    // still report the bit at the end. Reading without clearing leaves it in place for the check
    // with -7.
    s.NotifyEvent(vovSession::EventConsoleText);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(s.GetStatus(false, 5), vovSession::EventConsoleText);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(5));
    // Zero and negative time-outs other than -1 do not wait.
    EXPECT_EQ(s.GetStatus(false, -7), vovSession::EventConsoleText);
}

TEST(SessionStatus, SummaryFlagsRaiseTheirEventsOnlyOnChange)
{
    TestSession s;
    s.GetStatus(true, 0);
    s.SetFailed();
    EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventFailed);
    // Failure is already recorded, so setting it again must raise nothing; a caller would
    // otherwise be woken for news it has had.
    s.SetFailed();
    EXPECT_EQ(s.GetStatus(true, 0), 0);
    EXPECT_TRUE(s.Failed());

    // The event of this first change is read away unchecked, so that the zero below belongs to the
    // repeated call alone.
    s.SetSucceeded(true);
    s.GetStatus(true, 0);
    s.SetSucceeded(true);
    EXPECT_EQ(s.GetStatus(true, 0), 0);
    EXPECT_TRUE(s.Succeeded());
    // The back end's end is the end of success, also after a good render.
    s.BackendThreadNotify();
    EXPECT_FALSE(s.Succeeded());
    EXPECT_TRUE(s.BackendFailed());

    // The exact match also demands that nothing raised by BackendThreadNotify is left: after
    // Clear, EventCleared stands alone and both summary flags are back to false.
    s.Clear(true);
    EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventCleared);
    EXPECT_FALSE(s.Succeeded());
    EXPECT_FALSE(s.Failed());
}

TEST(SessionStatus, StateNamesAndStateChanges)
{
    TestSession s;
    EXPECT_STREQ(s.GetBackendStateName(), "Unknown state");
    s.StateChanged(qel_frontend::kParsing);
    EXPECT_STREQ(s.GetBackendStateName(), "Parsing");
    // Tests a single bit because a state change may raise other events along with
    // EventStateChanged.
    EXPECT_NE(s.GetStatus(true, 0) & vovSession::EventStateChanged, 0);
    // Numbers outside the known states, here one above and one below, get a fixed text instead of
    // indexing past the names. It differs from the text for a session that has had no state yet.
    s.StateChanged(qel_frontend::State(16));
    EXPECT_STREQ(s.GetBackendStateName(), "Invalid State");
    s.StateChanged(qel_frontend::State(-1));
    EXPECT_STREQ(s.GetBackendStateName(), "Invalid State");
    s.StateChanged(qel_frontend::kDone);
    EXPECT_STREQ(s.GetBackendStateName(), "Done");
}

// ---------------------------------------------------------------------------
// Message lists

TEST(SessionMessages, OldestFirstAcrossTheThreeLists)
{
    TestSession s;
    s.fixedTime = 30;
    s.AppendStreamMessage(vovSession::PlainText, "console 30", false);
    s.fixedTime = 10;
    s.AppendStatusMessage("status 10", 0);
    s.fixedTime = 20;
    s.AppendWarningMessage("warning 20");
    s.fixedTime = 20;
    s.AppendStreamMessage(vovSession::InfoText, "console 20", false);
    s.fixedTime = 5;
    s.AppendErrorMessage("error 5");

    // The merge compares just the heads of the three lists. Console holds 30, 20; status 10;
    // warnings and errors 20, 5. From heads 30, 10, 20 it takes status 10, then warning 20 over
    // console 30. That uncovers error 5, which goes next, and the two console records follow in
    // the order they were added.
    const std::vector<Taken> got = TakeCombined(s);
    ASSERT_EQ(got.size(), 5u);
    // Within one list the order of appending holds even against the clock.
    const std::vector<std::string> expected = {"status 10", "warning 20", "error 5", "console 30",
                                               "console 20"};
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].text, expected[i]) << i;
    EXPECT_EQ(got[0].type, vovSession::StatusLineText);
    EXPECT_EQ(got[1].type, vovSession::WarningText);
    EXPECT_EQ(got[2].type, vovSession::ErrorText);
    EXPECT_EQ(got[4].type, vovSession::InfoText);
}

TEST(SessionMessages, EqualTimesKeepTheOrderOfArrival)
{
    // Records of one millisecond come out as they were added, whichever
    // lists they are in (a refused start's error after the banner before
    // it), in the combined and in the non-status form.
    TestSession s;
    s.fixedTime = 7;
    for (int pass = 0; pass < 2; ++pass)
    {
        s.AppendStreamMessage(vovSession::PlainText, "c", false);
        s.AppendStatusMessage("s", 0);
        s.AppendErrorMessage("e");
        s.AppendWarningMessage("w", u"scene.qel", 12, 3);
    }
    s.AppendStatusMessage("s", 0);
    std::string order;
    for (const Taken& m : TakeCombined(s))
        order += m.text;
    // Two passes of c, s, e, w and a last s, nine records with one time in three lists. A merge
    // that settled ties by list would group the letters by list instead of alternating them.
    EXPECT_EQ(order, "csewcsews");

    // A distinct time still decides first: the error of time 6, added after
    // the console text of time 7, comes before it.
    s.AppendWarningMessage("w", u"scene.qel", 12, 3);
    s.AppendStreamMessage(vovSession::PlainText, "c", false);
    s.fixedTime = 6;
    s.AppendErrorMessage("e");
    s.fixedTime = 7;
    s.AppendStreamMessage(vovSession::PlainText, "d", false);
    MessageType type;
    std::string text, file;
    // Starts at -1, a value no message here carries, so a call that failed to set line or column
    // would show.
    int line = -1, column = -1;
    // Warnings and errors hold w at 7 and e at 6; the console holds c and d at 7. The heads w and
    // c tie, and w came first. Then e at 6 beats c at 7, and c and d remain.
    ASSERT_TRUE(s.GetNextNonStatusMessage(type, text, file, line, column));
    EXPECT_EQ(text, "w");
    EXPECT_EQ(file, "scene.qel");
    EXPECT_EQ(line, 12);
    EXPECT_EQ(column, 3);
    ASSERT_TRUE(s.GetNextNonStatusMessage(type, text, file, line, column));
    EXPECT_EQ(text, "e");
    ASSERT_TRUE(s.GetNextNonStatusMessage(type, text, file, line, column));
    EXPECT_EQ(text, "c");
    // A console message has no source position, so the file name and line are overwritten with
    // empty and 0, not left as an earlier message set them.
    EXPECT_EQ(file, "");
    EXPECT_EQ(line, 0);
    ASSERT_TRUE(s.GetNextNonStatusMessage(type, text));
    EXPECT_EQ(text, "d");
    EXPECT_FALSE(s.GetNextNonStatusMessage(type, text));
}

TEST(SessionMessages, StreamTextIsSplitAtLineEnds)
{
    struct Case
    {
        const char* text;
        // Without this flag n line ends give n + 1 records, so "x\ny\n" becomes x, y and an empty
        // one. With it a line end that closes the text stays on the last record: "a\nb\n" becomes
        // a and "b\n".
        bool keepFinal;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb", false, {"a", "b"}},       {"a\n", false, {"a", ""}},     {"", false, {""}},
        {"x\ny\n", false, {"x", "y", ""}}, {"\n\n", false, {"", "", ""}}, {"a\nb\n", true, {"a", "b\n"}},
    };
    for (const Case& c : cases)
    {
        TestSession s;
        s.GetStatus(true, 0);
        s.AppendStreamMessage(vovSession::InfoText, c.text, c.keepFinal);
        // One append raises the console event and nothing else, however many records the text was
        // split into.
        EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventConsoleText) << c.text;
        vovSession::MessageBase m;
        std::vector<std::string> lines;
        while (s.GetNextConsoleMessage(m))
        {
            EXPECT_EQ(m.m_Type, vovSession::InfoText);
            EXPECT_EQ(m.m_Id, 5);
            lines.push_back(m.m_Message);
        }
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

TEST(SessionMessages, ListLimitsDropTheOldest)
{
    TestSession s;
    // A limit of 0 keeps no messages at all; it does not mean unlimited.
    s.SetMaxConsoleMessages(0);
    s.AppendStreamMessage(vovSession::PlainText, "gone", false);
    vovSession::MessageBase m;
    EXPECT_FALSE(s.GetNextConsoleMessage(m));

    s.SetMaxConsoleMessages(2);
    // The limit counts records after splitting, not calls: this one append makes three records,
    // and the oldest, "1", is dropped to leave two.
    s.AppendStreamMessage(vovSession::PlainText, "1\n2\n3", false);
    ASSERT_TRUE(s.GetNextConsoleMessage(m));
    EXPECT_EQ(m.m_Message, "2");
    ASSERT_TRUE(s.GetNextConsoleMessage(m));
    EXPECT_EQ(m.m_Message, "3");

    // Each list has its own limit, and warnings and errors share the generic one. With room for
    // one, the newest message wins and keeps the delay it was added with.
    s.SetMaxStatusMessages(1);
    s.SetMaxGenericMessages(1);
    s.AppendStatusMessage("old", 0);
    s.AppendStatusMessage("new", 250);
    s.AppendErrorMessage("e1");
    s.AppendErrorMessage("e2");
    vovSession::StatusMessage sm;
    ASSERT_TRUE(s.GetNextStatusMessage(sm));
    EXPECT_EQ(sm.m_Message, "new");
    EXPECT_EQ(sm.m_Delay, 250);
    EXPECT_FALSE(s.GetNextStatusMessage(sm));
    vovSession::GenericMessage gm;
    ASSERT_TRUE(s.GetNextGenericMessage(gm));
    EXPECT_EQ(gm.m_Message, "e2");
    EXPECT_FALSE(s.GetNextGenericMessage(gm));
}

TEST(SessionMessages, PossibleErrorsAreNotErrors)
{
    struct Case
    {
        const char* text;
        int type;
        bool error;
    };
    // The kind is decided by how the text begins, compared exactly: a small p, a leading space,
    // the word "Possible" alone or an empty text all make an ordinary error.
    const Case cases[] = {{"Possible problem", vovSession::PossibleErrorText, false},
                          {"possible problem", vovSession::ErrorText, true},
                          {" Possible problem", vovSession::ErrorText, true},
                          {"Possible", vovSession::ErrorText, true},
                          {"", vovSession::ErrorText, true}};
    for (const Case& c : cases)
    {
        TestSession s;
        s.GetStatus(true, 0);
        s.AppendErrorMessage(c.text, u"f.qel", 4, 2);
        // Both kinds raise the same event, so a waiter has to look at the message type or at
        // HadErrorMessage to tell them apart.
        EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventErrorText);
        vovSession::GenericMessage m;
        ASSERT_TRUE(s.GetNextGenericMessage(m));
        EXPECT_EQ(int(m.m_Type), c.type) << c.text;
        EXPECT_EQ(s.HadErrorMessage(), c.error) << c.text;
        EXPECT_EQ(m.m_Filename, u"f.qel");
        EXPECT_EQ(m.m_Line, 4);
        EXPECT_EQ(m.m_Column, 2);
    }
}

TEST(SessionMessages, StatusLineAnimationStatusAndCombinedForms)
{
    TestSession s;
    s.GetStatus(true, 0);
    // One call feeds two readers. The status line gets a finished sentence, while the queued
    // record keeps an empty text and carries the frame numbers and file name for callers that word
    // it themselves.
    s.AppendAnimationStatus(3, 10, u"frame03.png");
    EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventAnimationStatus);
    EXPECT_EQ(s.GetStatusLineMessage(), "Rendering frame 3 of 10");
    EXPECT_EQ(s.GetCurrentFrame(), 3);
    EXPECT_EQ(s.GetTotalFrames(), 10);
    vovSession::StatusMessage sm;
    ASSERT_TRUE(s.GetNextStatusMessage(sm));
    EXPECT_EQ(sm.m_Type, vovSession::AnimationStatusText);
    EXPECT_EQ(sm.m_Message, "");
    EXPECT_EQ(sm.m_Filename, u"frame03.png");
    EXPECT_EQ(sm.m_Frame, 3);
    EXPECT_EQ(sm.m_TotalFrames, 10);

    s.AppendStatusMessage(boost::format("%1% of %2%") % 4 % 9, 0);
    EXPECT_EQ(s.GetStatusLineMessage(), "4 of 9");
    // Empties the lists so that the count below covers the three paired calls alone. The pending
    // EventStatusText from the line above stays, but it is expected below in any case.
    TakeCombined(s);
    s.OptimizeForConsoleOutput(false);
    s.AppendErrorAndStatusMessage("broken", 0);
    s.AppendWarningAndStatusMessage("careful", 0);
    s.AppendErrorAndStatusMessage("at", u"scene.qel", 3, 4);
    EXPECT_EQ(s.GetStatus(true, 0),
              vovSession::EventStatusText | vovSession::EventErrorText | vovSession::EventWarningText);
    std::vector<Taken> got = TakeCombined(s);
    // Each of the three calls adds one message and one status line, which makes six.
    EXPECT_EQ(got.size(), 6u);
    EXPECT_TRUE(HasText(got, vovSession::ErrorText, "broken"));
    EXPECT_TRUE(HasText(got, vovSession::StatusLineText, "broken"));
    EXPECT_TRUE(HasText(got, vovSession::WarningText, "careful"));
    EXPECT_TRUE(HasText(got, vovSession::StatusLineText, "careful"));
    EXPECT_TRUE(HasText(got, vovSession::StatusLineText, "at"));

    // Optimised for the console, where every message is printed, the status
    // line would repeat the text: only the message is kept.
    s.OptimizeForConsoleOutput(true);
    s.AppendErrorAndStatusMessage("broken", 0);
    s.AppendWarningAndStatusMessage("careful", 0);
    s.AppendErrorAndStatusMessage("at", u"scene.qel", 3, 4);
    // EventStatusText must be absent as well: the status half is skipped altogether, not queued
    // and hidden.
    EXPECT_EQ(s.GetStatus(true, 0), vovSession::EventErrorText | vovSession::EventWarningText);
    got = TakeCombined(s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, vovSession::ErrorText);
    EXPECT_EQ(got[1].type, vovSession::WarningText);
    EXPECT_EQ(got[2].text, "at");

    s.AppendStatusMessage("x", 0);
    // Clearing drops queued status messages and raises an event of its own, so a display can learn
    // that its line is out of date.
    s.ClearStatusMessages();
    EXPECT_FALSE(s.GetNextStatusMessage(sm));
    EXPECT_NE(s.GetStatus(true, 0) & vovSession::EventStatusListCleared, 0);
}

TEST(SessionMessages, RenderStoppedLineFollowsTheOutcome)
{
    struct Case
    {
        bool succeeded;
        bool cancelled;
        const char* text;
    };
    // Success is looked at first: a render that finished although a cancel was noted still reports
    // as finished. The cancel matters only when there was no success, and plain failure is what
    // remains.
    const Case cases[] = {{true, true, "Vantor finished"},
                          {false, true, "Render cancelled by user"},
                          {false, false, "Render failed"}};
    for (const Case& c : cases)
    {
        TestSession s;
        s.SetSucceeded(c.succeeded);
        if (c.cancelled)
            s.MarkCancelled();
        s.RenderStopped();
        const std::vector<Taken> got = TakeCombined(s);
        // The closing line is followed by an empty divider record, in that order, so a console can
        // set off one render from the next.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, vovSession::PlainText);
        EXPECT_EQ(got[0].text, c.text);
        EXPECT_EQ(got[1].type, vovSession::DividerText);
        EXPECT_EQ(got[1].text, "");
        EXPECT_NE(s.GetStatus(true, 0) & vovSession::EventRenderStopped, 0);
    }
}

// ---------------------------------------------------------------------------
// Accessors and error texts

TEST(SessionAccessors, ErrorTextsAndConsoleWidth)
{
    TestSession s;
    // The codes 1023 and 1049 lie just outside the range that has texts, and 1042 is a gap within
    // it. All three fall back to the same text, as does -2.
    const std::pair<int, const char*> texts[] = {{0, "No error"},
                                                 {1024, "No input file provided"},
                                                 {1036, "Something broke but we're not sure what"},
                                                 {1041, "Timed out waiting for worker thread startup"},
                                                 {1042, "Unknown error code"},
                                                 {1045, "Caught critical error"},
                                                 {1048, "Unsupported combination of options"},
                                                 {1023, "Unknown error code"},
                                                 {1049, "Unknown error code"},
                                                 {-2, "Unknown error code"}};
    for (const auto& t : texts)
        EXPECT_EQ(s.GetErrorString(t.first), t.second) << t.first;
    // The value -1 asks for the session's last error instead of naming a code. Nothing has gone
    // wrong yet, hence the text for 0.
    EXPECT_EQ(s.GetErrorString(-1), "No error");
    // Any non-null destination serves here: Initialize answers 1036, whereas a null one starts
    // normally in the worker tests. The code is also stored, which the next line reads back
    // through -1.
    EXPECT_EQ(s.Initialize(reinterpret_cast<vov::vovDestInfo*>(&s), nullptr), 1036);
    EXPECT_EQ(s.GetErrorString(-1), "Something broke but we're not sure what");

    // Widths are held between 80 and 999: 5000 is cut to 999 and 10 raised to 80, while 120 passes
    // unchanged.
    s.SetConsoleWidth(5000);
    EXPECT_EQ(s.GetConsoleWidth(), 999);
    s.SetConsoleWidth(10);
    EXPECT_EQ(s.GetConsoleWidth(), 80);
    s.SetConsoleWidth(120);
    EXPECT_EQ(s.GetConsoleWidth(), 120);
    // Turning console optimisation off also replaces the width: the 120 just set gives way to the
    // maximum of 999.
    s.OptimizeForConsoleOutput(false);
    EXPECT_EQ(s.GetConsoleWidth(), 999);
    EXPECT_FALSE(s.GetOptimizeForConsoleOutput());
}

TEST(SessionAccessors, NoFrontendMeansNoPauseAndNoStart)
{
    TestSession s;
    // Pause questions need a front end and raise without one, while StartRender and CancelRender
    // report a code. A caller must therefore be ready for both ways of refusal before Initialize.
    EXPECT_THROW(s.IsPausable(), qel_base::Exception);
    EXPECT_THROW(s.Paused(), qel_base::Exception);
    EXPECT_THROW(s.Pause(), qel_base::Exception);
    EXPECT_THROW(s.Resume(), qel_base::Exception);
    EXPECT_FALSE(s.GetDisplay());
    EXPECT_EQ(s.StartRender(), 1033);
    EXPECT_EQ(s.CancelRender(), 1035);
    s.Shutdown(false); // nothing to shut down
    s.Shutdown(false);
}

TEST(SessionCancel, ACancelAndTheFinalImageExcludeEachOther)
{
    TestSession s;
    EXPECT_EQ(s.CancelRender(), 1035);
    // The state is set by hand, so no worker is needed. It matters because CancelRender answers
    // 1035 unless a render is under way, as the line above shows.
    s.StateChanged(qel_frontend::kRendering);
    ASSERT_EQ(s.CancelRender(), 0);
    EXPECT_TRUE(s.GetCancelRequested());
    // The cancel came first: the image is not written.
    EXPECT_FALSE(s.CommitFinalOutput());

    // The next render's image is being written: its cancel comes too late.
    s.Clear(false);
    EXPECT_FALSE(s.GetCancelRequested());
    EXPECT_FALSE(s.WritingFinalOutput());
    // Success here closes the door to cancelling: CancelRender then answers 1034 and must not
    // leave a request behind, since nothing would act on it while the image is being written.
    EXPECT_TRUE(s.CommitFinalOutput());
    EXPECT_TRUE(s.WritingFinalOutput());
    EXPECT_EQ(s.CancelRender(), 1034);
    EXPECT_FALSE(s.GetCancelRequested());
    // Moving on to the next state ends the writing phase; no separate call is needed for that.
    s.StateChanged(qel_frontend::kPostFrameShellout);
    EXPECT_FALSE(s.WritingFinalOutput());
    s.Clear(false);
    // The answer is 0 and not 1035, so Clear(false) has dropped the requests but kept the state
    // set before it.
    EXPECT_EQ(s.CancelRender(), 0);
}

TEST(SessionAccessors, CurrentSessionLookup)
{
    {
        TestSession s;
        // Construction alone makes the session findable, without Initialize. Once it is destroyed
        // the lookup raises instead of returning a dangling pointer.
        EXPECT_EQ(vovSession::GetSessionFromThreadID(), &s);
    }
    EXPECT_THROW(vovSession::GetSessionFromThreadID(), vov::vovCriticalError);
}

// ---------------------------------------------------------------------------
// Options

class SessionOptions : public ::testing::Test
{
protected:
    int Set(const std::vector<std::string>& inis, const std::vector<std::string>& commands,
            const std::string& source = std::string())
    {
        // The container is reused between calls, so names and commands of the previous call must
        // go first or they would mix with the new ones. INI names are taken inside the test's
        // folder, while commands and the scene name are passed as given.
        options.Clear();
        for (const std::string& ini : inis)
            options.AddINI(dir.At(ini));
        for (const std::string& c : commands)
            options.m_Commands.push_back(c);
        // An empty name means that no source file is set, which lets a test leave the scene to an
        // INI file or a command. The file need not exist: SetOptions works with the name, and the
        // tests never write s.qel.
        if (!source.empty())
            options.m_SourceFile = qel_base::UTF8toUCS2Lenient(source);
        return session.SetOptions(options);
    }

    // INI files are read and written through the platform's streams.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir{"qelsession"};
    // Declared after the platform and the folder, so it is destroyed before them and its Shutdown
    // still finds both in place.
    TestSession session;
    vov::vovRenderOptions options;
};

TEST_F(SessionOptions, NoSceneAnywhereGives1024)
{
    EXPECT_EQ(Set({}, {"+W32"}), 1024);
    EXPECT_EQ(session.GetErrorString(-1), "No input file provided");
}

TEST_F(SessionOptions, SceneNamedByIniSourceAndCommandLineInThatOrderOfStrength)
{
    // All three sources name a different scene, so each step shows which one wins: the source file
    // over the INI file, and the command line over both. Width and height from the INI file are
    // readable both through their own getters and by keyword.
    ASSERT_TRUE(dir.Write("a.ini", "Input_File_Name=ini.qel\nWidth=64\nHeight=48\n"));
    EXPECT_EQ(Set({"a.ini"}, {}), 0);
    EXPECT_EQ(session.GetInputFilename(), u"ini.qel");
    EXPECT_EQ(session.GetRenderWidth(), 64);
    EXPECT_EQ(session.GetRenderHeight(), 48);
    EXPECT_EQ(session.GetUCS2StringOption("Input_File_Name", u""), u"ini.qel");
    EXPECT_EQ(session.GetIntOption("Width", 0), 64);
    EXPECT_TRUE(session.OptionPresent("Height"));

    EXPECT_EQ(Set({"a.ini"}, {}, "source.qel"), 0);
    EXPECT_EQ(session.GetInputFilename(), u"source.qel");
    EXPECT_EQ(Set({"a.ini"}, {"+Icommand.qel"}, "source.qel"), 0);
    EXPECT_EQ(session.GetInputFilename(), u"command.qel");
    // The container keeps the processed object, the session a copy of all.
    EXPECT_EQ(options.m_Options.GetUCS2String(qel_base::FourCC("IFNa")), u"command.qel");
    EXPECT_EQ(session.GetOptions().m_Commands.size(), 1u);
}

TEST_F(SessionOptions, LibraryPathsAreListedOnceInOrder)
{
    ASSERT_TRUE(dir.Write("lib.ini", "Library_Path=/one/\nLibrary_Path=/two/\n"));
    options.Clear();
    options.AddINI(dir.At("lib.ini"));
    options.AddLibraryPath("/two/");
    options.AddLibraryPath("/three/");
    options.m_SourceFile = u"s.qel";
    ASSERT_EQ(session.SetOptions(options), 0);
    // The INI file gives /one/ and /two/, then the container adds /two/ and /three/. The second
    // /two/ is dropped and the first keeps its place, so INI paths are listed, and presumably
    // searched, ahead of added ones.
    QELMS_List list;
    options.m_Options.Get(qel_base::FourCC("LibP"), list);
    ASSERT_EQ(list.GetListSize(), 3);
    const char16_t* expected[] = {u"/one/", u"/two/", u"/three/"};
    // List positions count from 1 while the array of expected names counts from 0, hence the i -
    // 1.
    for (int i = 1; i <= 3; ++i)
    {
        QELMS_Attribute a;
        list.GetNth(i, a);
        EXPECT_EQ(a.GetUCS2String(), expected[i - 1]);
    }
}

TEST_F(SessionOptions, NamesThatAreNotUtf8AreRefusedByName)
{
    // Valid names of any plane are kept as UTF-16.
    options.Clear();
    // One character takes two bytes in UTF-8 and the other four. The second lies beyond the 16-bit
    // range, so it must come out as a surrogate pair.
    options.AddLibraryPath("/caf\xc3\xa9/\xf0\x9f\x8e\xa8/");
    options.m_SourceFile = u"s.qel";
    ASSERT_EQ(session.SetOptions(options), 0);
    EXPECT_EQ(options.m_LibraryPaths.at(0), u"/caf\u00e9/\U0001F3A8/");

    struct Case
    {
        bool ini;
        const char* name;
        int result;
        const char* text;
    };
    // The byte 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte, which "(" is not.
    // The characters after the escapes also matter to the compiler: "." and "(" end a hex escape,
    // whereas a hex digit would be read as part of it.
    const Case cases[] = {
        {true, "/x/bad\xff.ini", 1028, "File name '/x/bad\\xFF.ini' is not valid UTF-8."},
        {false, "/lib/\xc3(", 1030, "Library path '/lib/\\xC3(' is not valid UTF-8."},
    };
    for (const Case& c : cases)
    {
        // Adding a bad name reports nothing yet. The refusal is remembered and comes out of
        // SetOptions, as 1028 for an INI file and 1030 for a library path.
        options.Clear();
        (c.ini ? options.AddINI(c.name) : options.AddLibraryPath(c.name));
        options.m_SourceFile = u"s.qel";
        EXPECT_EQ(session.SetOptions(options), c.result) << c.text;
        // The refused name is not stored in any form, so nothing can later open a path that
        // differs from the one given. The message shows the offending byte as an escape.
        EXPECT_TRUE(options.m_IniFiles.empty());
        EXPECT_TRUE(options.m_LibraryPaths.empty());
        const std::vector<Taken> got = TakeCombined(session);
        ASSERT_EQ(got.size(), 1u) << c.text;
        EXPECT_EQ(got[0].type, vovSession::ErrorText);
        EXPECT_EQ(got[0].text, c.text);
        // The SetOptions call before the loop succeeded, yet its options are no longer available:
        // a refused call leaves the session without any.
        EXPECT_THROW(session.OptionPresent("Width"), qel_base::Exception);
    }
    // Clear forgets a refused name.
    options.Clear();
    options.m_SourceFile = u"s.qel";
    EXPECT_EQ(session.SetOptions(options), 0);
}

TEST_F(SessionOptions, ChecksOfTheProcessedOptions)
{
    struct Case
    {
        // One string may hold several options, separated by spaces.
        const char* command;
        int result;
    };
    // Limits are tested from both sides: block size 3 fails and 4 passes, display gamma 0.0005
    // fails and 0.001 passes. The checks on file type and output folder apply only while file
    // output is on, so -F turns the same settings from 1048 into 0.
    const Case cases[] = {
        {"Render_Block_Size=3", 1025},
        {"Render_Block_Size=4", 0},
        {"Display_Gamma=0.0005", 1046},
        {"Display_Gamma=0.001", 0},
        {"Display_Gamma=sRGB", 0},
        {"File_Gamma=0.0002", 1047},
        {"Grayscale_Output=on +FC", 1048},
        {"Grayscale_Output=on +FN", 0},
        {"Grayscale_Output=on -F", 0},
        {"+FJ", 0},
        {"+FE", 0},
        // Standard output is refused for such a type when the output is named.
        {"+FE +O-", 0},
        {"-FJ", 0},
        {"Real_Time_Raytracing=on +FE", 0},
        {"+O/nonexistent/dir/x.png", 1048},
        {"-F +O/nonexistent/dir/x.png", 0},
        {"Unknown_Keyword_Here=1", 1030},
    };
    for (const Case& c : cases)
    {
        // Starts each case without the error or options of the one before. The check through -1
        // below then shows that this call stored its own result, including 0.
        session.Reset();
        EXPECT_EQ(Set({}, {c.command}, "s.qel"), c.result) << c.command;
        EXPECT_EQ(session.GetErrorString(-1), session.GetErrorString(c.result)) << c.command;
        if (c.result != 0)
        {
            EXPECT_THROW(session.OptionPresent("Width"), qel_base::Exception) << c.command;
        }
    }
}

TEST_F(SessionOptions, GreyAndAlphaReportsAndRealTimeTurnsFileOutputOff)
{
    // With console optimisation off the refusal arrives both as an error and as a status line,
    // hence two messages. After it is switched back on, the same refusal gives one.
    session.OptimizeForConsoleOutput(false);
    EXPECT_EQ(Set({}, {"Grayscale_Output=on", "+FB"}, "s.qel"), 1048);
    const std::vector<Taken> grey = TakeCombined(session);
    const char* greyText = "Grayscale output not currently supported with selected output file type.";
    ASSERT_EQ(grey.size(), 2u);
    EXPECT_TRUE(HasText(grey, vovSession::StatusLineText, greyText));
    EXPECT_TRUE(HasText(grey, vovSession::ErrorText, greyText));
    session.OptimizeForConsoleOutput(true);

    // Every type the options can name has a writer; the refusal of one
    // without a writer is checked where the output image is made.
    EXPECT_EQ(Set({}, {"Grayscale_Output=on +FE"}, "s.qel"), 1048);
    const std::vector<Taken> exrGrey = TakeCombined(session);
    ASSERT_EQ(exrGrey.size(), 1u);
    EXPECT_EQ(exrGrey[0].text, greyText);

    // Alpha with this file type is accepted, unlike greyscale: the result is 0, a single warning
    // is queued and file output stays on.
    EXPECT_EQ(Set({}, {"Output_Alpha=on +FB"}, "s.qel"), 0);
    const std::vector<Taken> alpha = TakeCombined(session);
    ASSERT_EQ(alpha.size(), 1u);
    EXPECT_EQ(alpha[0].type, vovSession::WarningText);
    EXPECT_TRUE(session.OutputToFileSet());

    EXPECT_EQ(Set({}, {"Real_Time_Raytracing=on Output_To_File=on"}, "s.qel"), 0);
    EXPECT_FALSE(session.OutputToFileSet());
    // The default passed is true, so the false that comes back must be a stored value: real-time
    // mode has overwritten the explicit "on", not just hidden it.
    EXPECT_FALSE(session.GetBoolOption("Output_To_File", true));
}

TEST_F(SessionOptions, IniProblemsAndOptionQueries)
{
    EXPECT_EQ(Set({"missing.ini"}, {}, "s.qel"), 1028);
    EXPECT_TRUE(session.Failed());
    // Even a keyword that exists raises here, because the failed call left no options to ask.
    EXPECT_THROW(session.GetBoolOption("Width", false), qel_base::Exception);

    ASSERT_EQ(Set({}, {}, "s.qel"), 0);
    try
    {
        session.OptionPresent("width"); // keywords are exact
        // Reached only when the call did not raise; without this the test would pass in silence.
        // The catch form is used because the text and function name of the exception are checked
        // too.
        ADD_FAILURE();
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Invalid option");
        EXPECT_STREQ(e.function_name(), "OptionPresent");
    }
    // A known keyword that was not set is no error: OptionPresent says false and the getters hand
    // back the caller's default.
    EXPECT_FALSE(session.OptionPresent("Width"));
    EXPECT_EQ(session.GetIntOption("Width", 77), 77);
    EXPECT_FLOAT_EQ(session.GetFloatOption("Clock", 0.5f), 0.5f);
    // The default of 0 is not what comes back: the thread count is present among the processed
    // options although no command named it.
    EXPECT_EQ(session.GetIntOption("Work_Threads", 0), 2);

    session.ClearOptions();
    try
    {
        session.GetIntOption("Width", 0);
        ADD_FAILURE();
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Options not set");
    }
}

TEST_F(SessionOptions, CreateIniWritesTheProcessedOptions)
{
    const std::string out = dir.At("written.ini");
    EXPECT_EQ(Set({}, {"+W40 Create_Ini=" + out}, "s.qel"), 0);
    // The file holds the options after processing, not the command text: +W40 appears as Width,
    // and the scene set through the container appears as a quoted Input_File_Name.
    const std::string text = dir.Read("written.ini");
    EXPECT_NE(text.find("Width=40"), std::string::npos) << text;
    EXPECT_NE(text.find("Input_File_Name=\"s.qel\""), std::string::npos) << text;

    // A folder that does not exist cannot take the file.
    EXPECT_EQ(Set({}, {"Create_Ini=" + dir.At("none/x.ini")}, "s.qel"), 1026);
}

// ---------------------------------------------------------------------------
// The worker, front end and back end in-process

class SessionWorker : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The session goes first: its destructor calls Shutdown, so the worker has ended by the
        // time the hooks are reset.
        session.reset();
        // The checks the session installed need a session; later tests of
        // this program run without one.
        qel_base::ResetSessionHooks();
    }

    // Waits for one of the bits, with a generous bound against a hang.
    int WaitFor(int bits)
    {
        // Each read clears the bits it returns, so they are gathered here; a bit that came in an
        // earlier round is still in the result. Waiting in slices of 200 ms lets the deadline be
        // checked. On a time-out the result lacks the wanted bits, so callers must test it.
        int seen = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((seen & bits) == 0 && std::chrono::steady_clock::now() < until)
            seen |= session->GetStatus(true, 200);
        return seen;
    }

    // Returns the first code that is not 0, whether from SetOptions or StartRender, and does not
    // start a render with refused options. The -100 marks a scene file that could not be written
    // and matches no session code used here.
    int StartScene(const std::string& extra)
    {
        if (!dir.Write("scene.qel", "#version 3.7;\nbackground { rgb <0.2, 0.4, 0.6> }\n"))
            return -100;
        vov::vovRenderOptions opts;
        opts.m_ThreadCount = 2;
        ::mkdir(dir.At("images").c_str(), 0700);
        // The extra options come last so that they can override the ones before; the "+Ostdout" of
        // one test replaces the image path given here.
        opts.m_Commands.push_back("+W16 +H12 +FN -D +O" + dir.At("images/out.png") + " " + extra);
        opts.m_SourceFile = qel_base::UTF8toUCS2Lenient(dir.At("scene.qel"));
        const int set = session->SetOptions(opts);
        if (set != 0)
            return set;
        return session->StartRender();
    }

    // The session's temporary folder is a subfolder of the test's folder,
    // so that the image folder beside it is writable only as output folder.
    static std::unique_ptr<TestSession> MakeSession(const qel_test::TempDir& dir)
    {
        const std::string zone = dir.At("tmpzone");
        ::mkdir(zone.c_str(), 0700);
        // The variable needs to be set only while the session is constructed. The return value is
        // built before env goes out of scope, so the session sees the test's folder.
        const qel_test::ScopedEnv env("TMPDIR", zone);
        return std::make_unique<TestSession>(9);
    }

    // Must be declared before the session: MakeSession uses the folder in the session's
    // initialiser, and members are initialised in order of declaration.
    qel_test::TempDir dir{"qelsession"};
    std::unique_ptr<TestSession> session{MakeSession(dir)};
};

bool FileExists(const std::string& name)
{
    struct stat st;
    // An empty file does not count, so output that was opened but never written is not taken for
    // an image.
    return ::stat(name.c_str(), &st) == 0 && st.st_size > 0;
}

TEST_F(SessionWorker, InitializeRecordsIdleAndRefusesASecondStart)
{
    ASSERT_EQ(session->Initialize(nullptr, nullptr), 0);
    EXPECT_EQ(session->GetBackendState(), qel_frontend::kReady);
    EXPECT_NE(session->GetFrontend(), nullptr);
    EXPECT_NE(session->GetStatus(true, 0) & vovSession::EventStateChanged, 0);
    EXPECT_TRUE(HasText(TakeCombined(*session), vovSession::DividerText, ""));
    EXPECT_EQ(vovSession::GetSessionFromThreadID(), session.get());

    // One running session at a time: a second Initialize gets 1037, whether it comes from the
    // running session or from another one.
    EXPECT_EQ(session->Initialize(nullptr, nullptr), 1037);
    {
        TestSession other(11);
        EXPECT_EQ(other.Initialize(nullptr, nullptr), 1037);
        // A session built meanwhile does not take the running one's place.
        EXPECT_EQ(vovSession::GetSessionFromThreadID(), session.get());
    }
    // The other session has been destroyed by now, with its own Shutdown, and this one must still
    // be running and answer as an idle session does.
    EXPECT_EQ(session->CancelRender(), 1035);
    EXPECT_FALSE(session->Pause()); // Idle: nothing to pause, answered at once
    // The earlier refusals returned codes of their own, yet after a Pause with nothing to do the
    // last error reads as none.
    EXPECT_EQ(session->GetErrorString(-1), "No error");

    session->Shutdown(false);
    EXPECT_NE(session->GetStatus(false, 0) & vovSession::EventShutdownRequested, 0);
    EXPECT_EQ(session->GetFrontend(), nullptr);
    EXPECT_TRUE(session->WorkerEnded());
    // The session object still exists, but after Shutdown it is no longer the current one, so the
    // lookup raises just as it does after destruction.
    EXPECT_THROW(vovSession::GetSessionFromThreadID(), vov::vovCriticalError);
    EXPECT_TRUE(session->platformAtBackendEnd);
    // A second call after a full shutdown must return without waiting for a worker that has
    // already ended.
    session->Shutdown(false);
}

TEST_F(SessionWorker, RendersATinyImageOnTheWorkerThread)
{
    ASSERT_EQ(session->Initialize(nullptr, nullptr), 0);
    ASSERT_EQ(StartScene(""), 0) << session->GetErrorString(-1);
    // The start ran on the worker, not on this thread.
    EXPECT_NE(session->startThread, std::this_thread::get_id());
    // Rules out the default id, which would also differ from this thread's and let the check above
    // pass although nothing was recorded.
    EXPECT_NE(session->startThread, std::thread::id());

    const int status = WaitFor(vovSession::EventRenderStopped);
    ASSERT_NE(status & vovSession::EventRenderStopped, 0);
    EXPECT_TRUE(session->Succeeded());
    EXPECT_FALSE(session->Failed());
    EXPECT_TRUE(FileExists(dir.At("images/out.png")));
    EXPECT_EQ(session->GetOutputFilename(), qel_base::UTF8toUCS2Lenient(dir.At("images/out.png")));
    // Writing elsewhere stays refused.
    EXPECT_FALSE(session->TestAccessAllowed(qel_base::Path(dir.At("elsewhere.txt")), true));
    // The folder of the output image is opened for writing as a whole, so another file beside the
    // image is allowed too.
    EXPECT_TRUE(session->TestAccessAllowed(qel_base::Path(dir.At("images/other.txt")), true));

    // The state machine comes back to Idle; the closing line is written once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // EventRenderStopped can arrive before the state is back to kReady, so the state is polled
    // with a bound of its own. GetStatus serves as the pause between two looks.
    while (session->GetBackendState() != qel_frontend::kReady && std::chrono::steady_clock::now() < until)
        session->GetStatus(true, 20);
    EXPECT_EQ(session->GetBackendState(), qel_frontend::kReady);
    // Nothing has read the lists since Initialize, so this takes the whole run's messages and the
    // count below would show a closing line written twice.
    const std::vector<Taken> got = TakeCombined(*session);
    int finished = 0;
    for (const Taken& m : got)
        finished += m.text == "Vantor finished" ? 1 : 0;
    EXPECT_EQ(finished, 1);

    session->Shutdown(false);
    // Read before the shut-down ended the back end, success is gone now.
    EXPECT_FALSE(session->Succeeded());
    EXPECT_TRUE(session->platformAtBackendEnd);
}

TEST_F(SessionWorker, AStartThatTheFrontEndRefusesFailsTheRender)
{
    ASSERT_EQ(session->Initialize(nullptr, nullptr), 0);
    // Image output to the standard output, which this session refuses: the
    // start raises on the worker, and this thread gets its code and text.
    session->stdoutSupported = false;
    // The code of the exception raised on the worker is handed back as it is. -8 has no entry
    // among the error texts, so GetErrorString gives the fallback, and the useful wording is found
    // in the message list.
    EXPECT_EQ(StartScene("+Ostdout"), -8);
    EXPECT_EQ(session->GetErrorString(-1), "Unknown error code");
    EXPECT_TRUE(session->Failed());
    EXPECT_TRUE(HasText(TakeCombined(*session), vovSession::ErrorText,
                        "Image output to STDOUT/STDERR not supported on this platform"));
    // A refused start brings the state machine back to idle, so the session can be shut down in
    // the ordinary way.
    EXPECT_EQ(session->GetBackendState(), qel_frontend::kReady);
    session->Shutdown(false);
}

TEST_F(SessionWorker, BackendEndingOnItsOwnEndsTheWorkerWithACriticalError)
{
    ASSERT_EQ(session->Initialize(nullptr, nullptr), 0);
    session->GetStatus(true, 0);
    // Has to come before the call that ends the back end, because the worker may wake while that
    // call is still running.
    session->HoldBackendEnd();
    qeltrace_terminate();
    session->ReleaseBackendEnd();
    const int status = WaitFor(vovSession::EventWorkerFailed);
    EXPECT_NE(status & vovSession::EventWorkerFailed, 0);
    // No render was started here, yet the stop event is raised as well, so a caller waiting only
    // for the end of a render does not hang when the worker dies.
    EXPECT_NE(status & vovSession::EventRenderStopped, 0);
    EXPECT_EQ(session->GetErrorString(-1), "Caught critical error");
    EXPECT_EQ(session->criticalText, "Backend worker thread shut down prematurely: please re-start Vantor.");
    EXPECT_FALSE(session->Succeeded());
    EXPECT_TRUE(session->Failed());
    // Sticky: every later read reports it.
    EXPECT_NE(session->GetStatus(true, 0) & vovSession::EventWorkerFailed, 0);
    EXPECT_NE(session->GetStatus(true, 0) & vovSession::EventWorkerFailed, 0);
    // Shutdown has to work after the worker has failed by itself, with the back end already gone.
    session->Shutdown(false);
    EXPECT_TRUE(session->WorkerEnded());
}

} // namespace
