// The front-end state machine against the real back end, in-process: the
// test thread plays the session worker, handling the front end's messages
// and stepping the machine, with tiny images written to a private folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/qeltrace.h"
#include "base/errors.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/types.h"
#include "base/unicode.h"
#include "frontend/renderfrontend.h"
#include "testsupport/tempdir.h"
#include "vov/unix/vovmacsession.h"
#include "vov/vovconsole.h"
#include "vov/vovfrontend.h"
#include "vov/vovplatformbase.h"
#include "vov/vovsession.h"

namespace
{

using qel_base::FourCC;
using qel_base::UCS2String;
using qel_frontend::State;

// A session whose options are set directly by the test.
class TestSession : public vovPlatform::vovMacSession
{
public:
    TestSession() : vovMacSession(3) {}

    // These overrides answer from the members below, so a test sets an option by assigning to a
    // member.
    bool OutputToFileSet() override { return outputToFile; }
    UCS2String GetInputFilename() override { return inputFile; }
    bool TestAccessAllowed(const qel_base::Path& path, bool isWrite) const override
    {
        // Reads pass, and so does an empty path even when writing is turned off; other writes
        // follow allowWrite.
        return !isWrite || allowWrite || path.Empty();
    }

    bool outputToFile = true;
    bool allowWrite = true;
    UCS2String inputFile;
};

bool Exists(const std::string& name)
{
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

// Takes messages until the queue is empty and keeps one type. The others are lost, so a second
// call for another type finds nothing from before.
std::vector<std::string> Texts(vov::vovSession& session, int type)
{
    std::vector<std::string> out;
    vov::vovSession::MessageType t;
    std::string text;
    while (session.GetNextCombinedMessage(t, text))
        if (int(t) == type)
            out.push_back(text);
    return out;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    for (const std::string& t : texts)
        if (t == text)
            return true;
    return false;
}

std::atomic<int> gBackendExits{0};

class FrontEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The scene has a background and no objects, so parsing and rendering finish quickly.
        ASSERT_TRUE(dir.Write("scene.qel", "#version 3.7;\nbackground { rgb <0.2, 0.4, 0.6> }\n"));
        session.inputFile = Wide(dir.At("scene.qel"));
        // Starts the back end and fills in its address, which the front end needs in order to send
        // messages to it; the order of these steps follows from such needs.
        ASSERT_NE(qeltrace_init([] { gBackendExits.fetch_add(1); }, &backend), nullptr);
        ASSERT_EQ(QELMS_OpenContext(&context), 0);
        QELMS_Object connect(qel_base::Protocol::kObjectControl);
        console = std::make_shared<vov::vovConsole>(&session, 80);
        // The front end gets the session by pointer and the context by handle, so both have to
        // outlive it.
        fe.reset(new vov::VirtualFrontEnd(&session, context, backend, connect, nullptr, console));
        EXPECT_EQ(fe->GetState(), qel_frontend::kReady);
    }

    void TearDown() override
    {
        // The front end goes first, while the back end and the context it talks through still
        // exist. The context is closed last.
        fe.reset();
        qeltrace_terminate();
        QELMS_CloseContext(context);
    }

    static UCS2String Wide(const std::string& s) { return qel_base::UTF8toUCS2Lenient(s); }

    // Describes a still image; tests add a frame range or the continue flag before Start. The name
    // is given in full, so a frame number can later be placed before its extension.
    QELMS_Object Options(const std::string& outputName = "image.png")
    {
        QELMS_Object opts(FourCC("ROpt"));
        opts.SetUCS2String(FourCC("IFNa"), session.inputFile);
        opts.SetUCS2String(FourCC("OPat"), Wide(dir.path() + "/"));
        opts.SetUCS2String(FourCC("OFNa"), Wide(dir.At(outputName)));
        opts.SetInt(FourCC("OFTy"), 3);
        opts.SetInt(FourCC("Widt"), 16);
        opts.SetInt(FourCC("Heig"), 12);
        opts.SetInt(FourCC("RBSi"), 8);
        opts.SetInt(FourCC("MRTh"), 2);
        return opts;
    }

    // Steps the machine, handling the front end's messages between steps,
    // until stop() holds for the state or 30 seconds have passed. Every
    // state the machine enters is appended to states.
    bool RunUntil(const std::function<bool(State)>& stop)
    {
        // The steady clock is not moved by changes of the wall clock, so the limit stays 30
        // seconds.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        State last = fe->GetState();
        // Tested before stepping: if the condition already holds, nothing is processed and states
        // stays as it was.
        while (!stop(last))
        {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            // Messages are handled before the step so that the machine sees their effect. A second
            // call, with both flags set, is made when the step changed nothing and this call did
            // not return 1.
            const int handled = QELMS_ProcessMessages(context, false, false);
            const State now = fe->Process();
            // Changes are seen between steps alone, and the state at the time of the call is not
            // recorded, so a list begins with the first state reached after it.
            if (now != last)
                states.push_back(int(now));
            else if (handled != 1)
                QELMS_ProcessMessages(context, true, true);
            last = now;
        }
        return true;
    }

    bool RunToIdle()
    {
        return RunUntil([](State s) { return s == qel_frontend::kReady; });
    }

    bool RunTo(State target)
    {
        // Also stops at idle, so a job that ends before reaching the target fails at once instead
        // of using up the 30 seconds. The comparison afterwards tells the two endings apart.
        return RunUntil([target](State s) { return s == target || s == qel_frontend::kReady; }) &&
               fe->GetState() == target;
    }

    // Declared first and so destroyed last, after the members that may still refer to files in it.
    qel_test::TempDir dir;
    TestSession session;
    QELMSAddress backend = QELMSInvalidAddress;
    QELMSContext context = nullptr;
    std::shared_ptr<vov::vovConsole> console;
    std::unique_ptr<vov::VirtualFrontEnd> fe;
    // Grows across calls of RunUntil; a test that runs several jobs clears it to see one job's
    // path alone.
    std::vector<int> states;
};

TEST(FrontEndStates, NamesCoverEveryState)
{
    // The value 0 has a name of its own, while numbers outside the table, here 16 and -1, give a
    // different text.
    EXPECT_STREQ(qel_frontend::GetStateName(0), "Unknown state");
    EXPECT_STREQ(qel_frontend::GetStateName(qel_frontend::kReady), "Idle");
    EXPECT_STREQ(qel_frontend::GetStateName(qel_frontend::kPostShelloutPause),
                 "Paused after running shellout");
    EXPECT_STREQ(qel_frontend::GetStateName(qel_frontend::kDone), "Done");
    EXPECT_STREQ(qel_frontend::GetStateName(16), "Invalid State");
    EXPECT_STREQ(qel_frontend::GetStateName(-1), "Invalid State");
}

TEST_F(FrontEnd, StillImageWalksEveryStepAndGivesUpItsRenderState)
{
    QELMS_Object opts = Options();
    opts.SetInt(FourCC("IFrm"), 1);
    opts.SetInt(FourCC("FFrm"), 1);
    ASSERT_TRUE(fe->Start(opts));
    EXPECT_EQ(fe->GetState(), qel_frontend::kStarting);
    // The first job is not disturbed by the refused call, as the rest of the test runs it to its
    // end.
    EXPECT_FALSE(fe->Start(opts)) << "only an idle machine starts";

    // 1/1 is a still image: the six clock declarations are 0, after the
    // three job declarations.
    QELMS_List decl;
    // Options sets no such list: Start adds it to the caller's object, with 3 + 6 = 9 entries.
    opts.Get(FourCC("Decl"), decl);
    ASSERT_EQ(decl.GetListSize(), 9);
    QELMS_Object frameNumber;
    decl.GetNth(7, frameNumber);
    EXPECT_EQ(frameNumber.GetString(FourCC("Iden")), "frame_number");
    EXPECT_EQ(frameNumber.GetFloat(FourCC("Valu")), 0.0f);
    EXPECT_EQ(fe->GetFrameOptions().GetUCS2String(FourCC("OFNa")), Wide(dir.At("image.png")));

    ASSERT_TRUE(RunToIdle());
    // One frame's pass is 2, 4, 5, 7, 9. The 3 comes once before the first frame, 13, 10 and 15
    // once after the last, and 1 is the idle state.
    const std::vector<int> expected = {3, 2, 4, 5, 7, 9, 13, 10, 15, 1};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(session.Succeeded());
    EXPECT_FALSE(session.Failed());
    EXPECT_TRUE(Exists(dir.At("image.png")));
    // The state file is there to continue an interrupted job, so it goes once the image is
    // written.
    EXPECT_FALSE(Exists(dir.At("image.qel-state")));
    EXPECT_EQ(session.GetOutputFilename(), Wide(dir.At("image.png")));
}

TEST_F(FrontEnd, TwoFrameAnimationRendersEachFrame)
{
    QELMS_Object opts = Options();
    opts.SetInt(FourCC("IFrm"), 1);
    opts.SetInt(FourCC("FFrm"), 2);
    ASSERT_TRUE(fe->Start(opts));
    EXPECT_TRUE(session.RenderingAnimation());
    ASSERT_TRUE(RunToIdle());
    // The pass 2, 4, 5, 7, 9 appears twice, once for each frame, while the steps around it still
    // happen once.
    const std::vector<int> expected = {3, 2, 4, 5, 7, 9, 2, 4, 5, 7, 9, 13, 10, 15, 1};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(session.Succeeded());
    // The frame number goes between the base name and the extension: image.png becomes image1.png
    // and image2.png.
    EXPECT_TRUE(Exists(dir.At("image1.png")));
    EXPECT_TRUE(Exists(dir.At("image2.png")));
    EXPECT_FALSE(Exists(dir.At("image1.qel-state")));
    EXPECT_FALSE(Exists(dir.At("image2.qel-state")));
    EXPECT_EQ(session.GetTotalFrames(), 2);
    EXPECT_EQ(session.GetCurrentFrame(), 2);
}

TEST_F(FrontEnd, RefusedJobsLeaveTheMachineIdle)
{
    // A subset that starts beyond the last frame leaves nothing to render.
    QELMS_Object opts = Options();
    opts.SetInt(FourCC("IFrm"), 1);
    opts.SetInt(FourCC("FFrm"), 2);
    // The subset starts at frame 5 while the range ends at 2, so no frame is left.
    opts.SetFloat(FourCC("SStF"), 5.0f);
    try
    {
        fe->Start(opts);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
        EXPECT_NE(std::string(e.what()).find("beyond the final frame"), std::string::npos) << e.what();
    }
    // The exception leaves no half-started job, so the same machine can be used for the next
    // attempt.
    EXPECT_EQ(fe->GetState(), qel_frontend::kReady);

    // A still image whose output may not be written.
    session.allowWrite = false;
    opts = Options();
    // A still image has its output name checked within Start, so the refusal arrives as an
    // exception.
    try
    {
        fe->Start(opts);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
        EXPECT_EQ(std::string(e.what()),
                  "IO Restrictions prohibit write access to '" + dir.At("image.png") + "'");
    }
    EXPECT_EQ(fe->GetState(), qel_frontend::kReady);

    // In an animation the refusal fails the first frame.
    opts = Options();
    opts.SetInt(FourCC("IFrm"), 1);
    opts.SetInt(FourCC("FFrm"), 2);
    // Start succeeds although writing is still turned off: the names of an animation's files are
    // checked as each frame comes up.
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunToIdle());
    // The failure is the first change of state, before any parsing.
    EXPECT_EQ(states.front(), int(qel_frontend::kFailed));
    EXPECT_TRUE(session.Failed());
    EXPECT_TRUE(Contains(Texts(session, vov::vovSession::ErrorText),
                         "IO Restrictions prohibit write access to '" + dir.At("image1.png") + "'"));
}

TEST_F(FrontEnd, FailedImageWriteKeepsTheRenderState)
{
    // A folder takes the image's place once the render runs: the render
    // succeeds, the write fails.
    QELMS_Object opts = Options();
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunTo(qel_frontend::kRendering));
    // Succeeds only if no file of that name exists yet, which also shows that the image is not
    // created before this point.
    ASSERT_EQ(::mkdir(dir.At("image.png").c_str(), 0700), 0);
    ASSERT_TRUE(RunToIdle());
    EXPECT_TRUE(session.Failed());
    EXPECT_FALSE(session.Succeeded());
    bool sawFailed = false;
    for (int s : states)
        sawFailed |= s == qel_frontend::kFailed;
    EXPECT_TRUE(sawFailed);
    // A finished job removes this file; here the image was not written, so the rendered pixels
    // must stay available.
    EXPECT_TRUE(Exists(dir.At("image.qel-state"))) << "a later continue needs it";
}

TEST_F(FrontEnd, ContinuedRenderSkipsAFinishedImage)
{
    QELMS_Object opts = Options();
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunToIdle());
    ASSERT_TRUE(session.Succeeded());
    // No message has type -1, so this simply empties the queue, and the texts read later belong to
    // the second job.
    Texts(session, -1);

    states.clear();
    opts = Options();
    opts.SetBool(FourCC("ConT"), true);
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunToIdle());
    // The pass ends after 5, without the 7 and 9 of a full frame, and the job still counts as a
    // success.
    const std::vector<int> expected = {3, 2, 4, 5, 13, 10, 15, 1};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(session.Succeeded());
    EXPECT_FALSE(session.Failed());
    const std::vector<std::string> info = Texts(session, vov::vovSession::InfoText);
    EXPECT_TRUE(Contains(info, "File already rendered and continue requested; skipping."));
}

TEST_F(FrontEnd, ContinuedAnimationSkipsOnlyTheFinishedFrame)
{
    // Not a real image: that a file of this name exists is enough for the frame to be taken as
    // finished.
    ASSERT_TRUE(dir.Write("image1.png", "already here"));
    QELMS_Object opts = Options();
    opts.SetInt(FourCC("IFrm"), 1);
    opts.SetInt(FourCC("FFrm"), 2);
    opts.SetBool(FourCC("ConT"), true);
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunToIdle());
    // Frame 1 gives the short pass 2, 4, 5 and frame 2 the full 2, 4, 5, 7, 9.
    const std::vector<int> expected = {3, 2, 4, 5, 2, 4, 5, 7, 9, 13, 10, 15, 1};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(session.Succeeded());
    // The unchanged text proves that the first frame was skipped and not rendered again.
    EXPECT_EQ(dir.Read("image1.png"), "already here");
    EXPECT_TRUE(Exists(dir.At("image2.png")));
}

TEST_F(FrontEnd, StopBeforeAndDuringTheRenderFailsTheJob)
{
    QELMS_Object opts = Options();
    ASSERT_TRUE(fe->Start(opts));
    EXPECT_FALSE(fe->Pause()) << "no pause while starting";
    ASSERT_TRUE(fe->Stop());
    // Before the first step a stop takes effect at once, without passing through kStopping as it
    // does once parsing has begun.
    EXPECT_EQ(fe->GetState(), qel_frontend::kStopped);
    ASSERT_TRUE(RunToIdle());
    EXPECT_TRUE(session.Failed());
    EXPECT_FALSE(Exists(dir.At("image.png")));
    EXPECT_FALSE(fe->Stop()) << "nothing to stop when idle";
    EXPECT_EQ(fe->GetState(), qel_frontend::kReady);

    for (State at : {qel_frontend::kParsing, qel_frontend::kRendering})
    {
        states.clear();
        opts = Options();
        ASSERT_TRUE(fe->Start(opts));
        // Start has to clear the failure left by the stopped job before it.
        EXPECT_FALSE(session.Failed());
        ASSERT_TRUE(RunTo(at)) << int(at);
        ASSERT_TRUE(fe->Stop());
        EXPECT_EQ(fe->GetState(), qel_frontend::kStopping);
        // Cleared again so that the first entry is the state that follows kStopping.
        states.clear();
        ASSERT_TRUE(RunToIdle()) << int(at);
        EXPECT_EQ(states.front(), int(qel_frontend::kStopped));
        EXPECT_TRUE(session.Failed());
        EXPECT_FALSE(session.Succeeded());
    }
}

TEST_F(FrontEnd, PauseDuringAShelloutHoldsTheNextStep)
{
    QELMS_Object opts = Options();
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunTo(qel_frontend::kPreSceneShellout));
    EXPECT_TRUE(fe->IsPausable());
    EXPECT_FALSE(fe->Paused());
    ASSERT_TRUE(fe->Pause());
    // The request is only noted: the state changes with the next step, but Paused already answers
    // true.
    EXPECT_TRUE(fe->PausePending());
    EXPECT_TRUE(fe->Paused());

    EXPECT_EQ(fe->Process(), qel_frontend::kPostShelloutPause);
    // Further steps stay here until Resume or Stop, and the request is no longer pending once the
    // pause has begun.
    EXPECT_EQ(fe->Process(), qel_frontend::kPostShelloutPause);
    EXPECT_FALSE(fe->PausePending());
    EXPECT_TRUE(fe->Paused());
    ASSERT_TRUE(fe->Resume());
    // Resuming takes the step that the pause held back; a second Resume finds no pause and is
    // refused.
    EXPECT_EQ(fe->GetState(), qel_frontend::kStarting);
    EXPECT_FALSE(fe->Resume());

    ASSERT_TRUE(RunToIdle());
    EXPECT_TRUE(session.Succeeded());
    EXPECT_TRUE(Exists(dir.At("image.png")));
}

TEST_F(FrontEnd, StopWhilePausedBetweenFramesEnds)
{
    // A pause asked during the first frame's post-frame step holds the
    // machine after that frame's scene is closed: the stop that follows has
    // nothing left to wait for.
    QELMS_Object opts = Options();
    opts.SetInt(FourCC("IFrm"), 1);
    opts.SetInt(FourCC("FFrm"), 2);
    ASSERT_TRUE(fe->Start(opts));
    ASSERT_TRUE(RunTo(qel_frontend::kPostFrameShellout));
    ASSERT_TRUE(fe->Pause());
    EXPECT_EQ(fe->Process(), qel_frontend::kPostShelloutPause);
    ASSERT_TRUE(fe->Stop());
    // The state passes through kStopping here too, so the machine has to leave it by itself at the
    // next change.
    EXPECT_EQ(fe->GetState(), qel_frontend::kStopping);
    states.clear();
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(states.front(), int(qel_frontend::kStopped));
    EXPECT_TRUE(session.Failed());
    // Stopping fails the job but keeps the frame that was already written.
    EXPECT_TRUE(Exists(dir.At("image1.png")));
    EXPECT_FALSE(Exists(dir.At("image2.png")));
}

TEST_F(FrontEnd, PauseWhenDoneHoldsTheAnimationBetweenFrames)
{
    // Both passes use one machine but different output names, so files from the first cannot
    // satisfy the checks of the second.
    for (bool resume : {true, false})
    {
        states.clear();
        QELMS_Object opts = Options(resume ? "resumed.png" : "stopped.png");
        opts.SetInt(FourCC("IFrm"), 1);
        opts.SetInt(FourCC("FFrm"), 2);
        ASSERT_TRUE(fe->Start(opts));
        session.PauseWhenDone(true);
        // Reached after the first frame, with the second still to come.
        ASSERT_TRUE(RunTo(qel_frontend::kPausedRendering));
        EXPECT_TRUE(fe->Paused());
        EXPECT_FALSE(fe->GetDisplay()) << "no view between frames";
        EXPECT_EQ(fe->Process(), qel_frontend::kPausedRendering);

        if (resume)
        {
            ASSERT_TRUE(fe->Resume());
            EXPECT_EQ(fe->GetState(), qel_frontend::kStarting);
            // The second frame must run to the end without another hold, or this would time out.
            ASSERT_TRUE(RunToIdle());
            EXPECT_TRUE(session.Succeeded());
            EXPECT_TRUE(Exists(dir.At("resumed1.png")));
            EXPECT_TRUE(Exists(dir.At("resumed2.png")));
        }
        else
        {
            ASSERT_TRUE(fe->Stop());
            // Stopping from this pause goes straight to kStopped, unlike the pause after a
            // shell-out.
            EXPECT_EQ(fe->GetState(), qel_frontend::kStopped);
            ASSERT_TRUE(RunToIdle());
            EXPECT_TRUE(session.Failed());
            EXPECT_TRUE(Exists(dir.At("stopped1.png")));
            EXPECT_FALSE(Exists(dir.At("stopped2.png")));
        }
    }
}

TEST_F(FrontEnd, PlatformBaseOutlivesTheMachineWhileShared)
{
    std::shared_ptr<vov::vovPlatformBase> platform = fe->GetPlatformBase();
    ASSERT_TRUE(platform);
    EXPECT_EQ(qel_base::PlatformBase::GetInstance(), platform.get());
    // TearDown resets the same pointer again, which does nothing once it is empty.
    fe.reset();
    // Still installed for a back end that has not stopped yet.
    EXPECT_EQ(qel_base::PlatformBase::GetInstance(), platform.get());
    // The last owner is released here, and that is what uninstalls the instance.
    platform.reset();
    EXPECT_EQ(qel_base::PlatformBase::GetInstance(), nullptr);
}

} // namespace
