/*
 * Runs a render job as a polled state machine. Start checks the options, prepares the shell-outs
 * and the output name and moves from kReady to kStarting. Each Process call then does one step,
 * through shell-outs, parsing and rendering and back to kStarting for another frame, until
 * kStopped, kDone and finally kReady again. Stop, Pause and Resume act on the same m_State and
 * send requests to the back end, whose progress Process reads from the scene and view data. Failed
 * jobs pass through kStopped as well, where EndOfJob closes the view and scene.
 */
#include "vov/vovfrontend.h"

#include <exception>
#include <string>

#include "base/errors.h"
#include "base/path.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"
#include "base/unicode.h"
#include "vov/vovconsole.h"
#include "vov/vovdisplay.h"
#include "vov/vovplatformbase.h"
#include "vov/vovsession.h"

namespace qel_frontend
{

const char* GetStateName(int state)
{
    // Indexed by the numeric value of the state, so the strings must stay in the order of the
    // enumeration. A state added without a string here would leave a null pointer at the end of
    // the table.
    static const char* const kNames[kStateCount] = {"Unknown state",
                                                    "Idle",
                                                    "Starting",
                                                    "Running pre-scene shellout",
                                                    "Running pre-frame shellout",
                                                    "Parsing",
                                                    "Parse Paused",
                                                    "Rendering",
                                                    "Render Paused",
                                                    "Running post-frame shellout",
                                                    "Running post-scene shellout",
                                                    "Paused after running shellout",
                                                    "Stopping",
                                                    "Stopped",
                                                    "Failed",
                                                    "Done"};
    if (state < 0 || state >= kStateCount)
        return "Invalid State";
    return kNames[state];
}

} // namespace qel_frontend

namespace vov
{

using namespace qel_frontend;
using namespace qel_base::OptionKeys;
using namespace qel_base::Protocol;
using qel_base::UCS2String;

namespace
{

const char kAlreadyRendered[] = "File already rendered and continue requested; skipping.";

void AppendDeclaration(QELMS_List& list, const char* name, float value)
{
    // Each declaration is an object of its own holding an identifier and a value; the overloads
    // differ only in whether the value is a float or a string.
    QELMS_Object item(kQELMSType_WildCard);
    item.SetString(kDecl_Identifier, name);
    item.SetFloat(kDecl_Value, value);
    list.Append(item);
}

void AppendDeclaration(QELMS_List& list, const char* name, const std::string& value)
{
    QELMS_Object item(kQELMSType_WildCard);
    item.SetString(kDecl_Identifier, name);
    item.SetString(kDecl_Value, value);
    list.Append(item);
}

// A notice on the console and, where no console shows it, on the status
// line.
void ReportInfo(vovSession* session, const std::string& text)
{
    if (!session->GetOptimizeForConsoleOutput())
        session->AppendStatusMessage(text, 0);
    session->AppendStreamMessage(vovSession::InfoText, text.c_str(), false);
}

bool IsStandardStreamName(const UCS2String& name)
{
    // The comparison is exact, so a name such as "Stdout" or "./stdout" counts as an ordinary file
    // and goes through the write check.
    return name == u"stdout" || name == u"stderr";
}

bool IsNotPermittedShellout(const qel_base::Exception& e)
{
    // Only the error code tells a refusal from other failures, so every shell-out error carrying
    // this code is reported and then passed by.
    return e.error_code(0) == qel_base::CannotOpenFile;
}

[[noreturn]] void ThrowWriteRefused(const UCS2String& name)
{
    // Raised both by Start for a still image and by FrameSetup for an animation frame; Start lets
    // it out to its caller, while FrameSetup turns it into a failed job.
    throw qel_base::Exception(
        "Start", __FILE__, __LINE__, qel_base::CannotOpenFile,
        ("IO Restrictions prohibit write access to '" + qel_base::UCS2toUTF8(name) + "'").c_str());
}

} // namespace

VirtualFrontEnd::VirtualFrontEnd(vovSession* session, QELMSContext ctx, QELMSAddress addr, QELMS_Object& obj,
                                 QELMS_Object* result, const ConsolePtr& console)
    : m_RenderFrontend(ctx), m_BackendAddress(addr), m_State(kReady), m_ResultConsole(nullptr),
      m_ResultDisplay(nullptr), m_Session(session), m_Platform(std::make_shared<vovPlatformBase>(session)),
      m_HeldBetweenFrames(false), m_PausePending(false), m_StateAfterPause(kReady)
{
    try
    {
        // The connection is the last step of construction, so a front end that exists has been
        // connected.
        m_RenderFrontend.ConnectToBackend(addr, obj, result, console);
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the platform
        // object is released here before the error goes on.
        m_Platform.reset();
        throw;
    }
}

VirtualFrontEnd::~VirtualFrontEnd()
{
    m_ImageOutput.reset();
    const QELMSAddress backend = m_BackendAddress;
    // InvalidateBackend sets this address to the invalid one, which is how a back end already gone
    // is spared the disconnect message.
    if (backend != QELMSInvalidAddress)
    {
        try
        {
            m_RenderFrontend.DisconnectFromBackend(backend);
        }
        catch (...)
        {
            // A back end that does not answer is shut down by the session.
        }
    }
    m_State = kUnknown;
    m_Platform.reset();
    m_Shellouts.reset();
    m_Animation.reset();
}

// ---------------------------------------------------------------------------
// Reporting

void VirtualFrontEnd::ReportErrorAndStatus(const char* text)
{
    m_Session->AppendErrorAndStatusMessage(text, 0);
}

void VirtualFrontEnd::ReportCombined(const char* text)
{
    m_Session->AppendErrorAndStatusMessage(text, 0);
}

void VirtualFrontEnd::Fail()
{
    // The caller only has to return after this. The next Process call finds kFailed, sends the
    // fatalError event and moves to kStopped, from where EndOfJob cleans up.
    m_Session->SetFailed();
    m_State = kFailed;
}

bool VirtualFrontEnd::OutputToFile() const
{
    // Both parts are needed: the session setting says that a file is wanted, but m_ImageOutput
    // exists only between Start and EndOfJob.
    return m_Session->OutputToFileSet() && m_ImageOutput;
}

void VirtualFrontEnd::EnterOrPause(State next)
{
    // Uses up a pause requested while a shell-out was running. With a pause pending and next equal
    // to kParsing, the state becomes kPostShelloutPause, and Resume later enters kParsing from
    // m_StateAfterPause. Clearing the flag keeps the same request from pausing the job a second
    // time.
    if (m_PausePending)
    {
        m_StateAfterPause = next;
        m_PausePending = false;
        m_State = kPostShelloutPause;
    }
    else
        m_State = next;
}

// ---------------------------------------------------------------------------
// Start

bool VirtualFrontEnd::Start(QELMS_Object& opts)
{
    // A job can start only from kReady. Process must therefore be called once more after it has
    // returned kDone, since that call is what brings kReady back.
    if (m_State != kReady)
        return false;

    // Whatever the previous job left in the flags is dropped before anything can throw, so a
    // leftover pause or hold cannot affect this job.
    m_Session->Clear(true);
    m_Animation.reset();
    m_HeldBetweenFrames = false;
    m_PausePending = false;
    m_StateAfterPause = kReady;

    try
    {
        const qel_base::Path inputFile(m_Session->GetInputFilename());
        const std::string inputName = qel_base::UCS2toUTF8(inputFile.GetFile());

        m_Shellouts.reset(m_Session->CreateShelloutProcessing(opts, inputName, m_Session->GetRenderWidth(),
                                                              m_Session->GetRenderHeight()));
        m_Shellouts->SetCancelMessage(
            "Render halted because the %1% shell-out ('%6%') requested Vantor to %5%.");
        m_Shellouts->SetSkipMessage("The %1% shell-out ('%3%') requested Vantor to %2%.");

        QELMS_List declarations;
        // Declarations already in the options are kept, and the ones made here are appended after
        // them.
        if (opts.Exist(kOpt_Declare))
            opts.Get(kOpt_Declare, declarations);
        AppendDeclaration(declarations, "image_width", opts.TryGetFloat(kOpt_Width, float(kDefaultWidth)));
        AppendDeclaration(declarations, "image_height", opts.TryGetFloat(kOpt_Height, float(kDefaultHeight)));
        AppendDeclaration(declarations, "input_file_name", inputName);

        const QELMSInt initialFrame = opts.TryGetInt(kOpt_InitialFrame, 0);
        const QELMSInt finalFrame = opts.TryGetInt(kOpt_FinalFrame, 0);
        // Only the frame pairs 0 to 0 and 1 to 1 make a still image. A range from 5 to 5 is an
        // animation of one frame, with its own frame number and file name digits.
        const bool stillImage =
            (initialFrame == 0 && finalFrame == 0) || (initialFrame == 1 && finalFrame == 1);

        if (stillImage)
        {
            // A still image has no clock, so the animation identifiers are declared as zero. For
            // an animation nothing is declared for them here.
            for (const char* name : {"clock_delta", "final_clock", "final_frame", "frame_number",
                                     "initial_clock", "initial_frame"})
                AppendDeclaration(declarations, name, 0.0f);
            // The extended list has to be back in opts before the options are handed on, or the
            // frame would be parsed without these declarations.
            opts.Set(kOpt_Declare, declarations);
            m_ImageOutput.reset();
            m_FrameOptions = opts;

            if (m_Session->OutputToFileSet())
            {
                m_ImageOutput = std::make_shared<ImageProcessing>(opts);
                // Frame 0 with 0 digits stands for a still image here; FrameDone passes the same
                // two values to WriteImage.
                const UCS2String name = m_ImageOutput->GetOutputFilename(opts, 0, 0);
                m_FrameOptions.SetUCS2String(kOpt_OutputFileName, name);
                if (IsStandardStreamName(name))
                {
                    // The standard streams are not files, so they skip the write check and depend
                    // on the platform's support instead.
                    if (!m_Session->ImageOutputToStdoutSupported())
                        throw qel_base::Exception(
                            "Start", __FILE__, __LINE__, qel_base::CannotOpenFile,
                            "Image output to STDOUT/STDERR not supported on this platform");
                }
                else if (!m_Session->TestAccessAllowed(qel_base::Path(name), true))
                    ThrowWriteRefused(name);
                // The shell-outs and the session learn the name only after it has passed the
                // checks above.
                m_Shellouts->outputFileName = qel_base::UCS2toUTF8(name);
                m_Session->AdviseOutputFilename(name);
            }
        }
        else
        {
            m_Session->SetRenderingAnimation();
            // AnimationProcessing is built from opts below, so the declarations must be in place
            // first. File names are not checked here, because each frame has its own; FrameSetup
            // does that.
            opts.Set(kOpt_Declare, declarations);
            m_ImageOutput.reset();
            if (m_Session->OutputToFileSet())
                m_ImageOutput = std::make_shared<ImageProcessing>(opts);
            m_Animation = std::make_shared<AnimationProcessing>(opts);
            m_FrameOptions = m_Animation->GetFrameRenderOptions();
        }
    }
    catch (...)
    {
        // Nothing of a refused job is kept: the output image may be large.
        m_ImageOutput.reset();
        m_Animation.reset();
        throw;
    }

    // The state changes only after everything has succeeded. When an exception leaves Start the
    // front end is still in kReady, and another job can be started.
    m_State = kStarting;
    return true;
}

// ---------------------------------------------------------------------------
// Process

State VirtualFrontEnd::Process()
{
    try
    {
        // At most one step is taken per call, and none of the steps waits: a shell-out, parser or
        // render still at work leaves the state as it is for the next call.
        switch (m_State)
        {
        // Nothing moves by itself in these states. Start leads out of kReady, and Resume or Stop
        // out of kPostShelloutPause.
        case kUnknown:
        case kReady:
        case kPostShelloutPause:
            break;
        case kStarting:
            FrameSetup();
            break;
        case kPreSceneShellout:
            // The cancel flag is looked at only once no shell-out is running. HandleShelloutCancel
            // sets the next state itself when it returns true, so nothing may overwrite m_State
            // after it.
            if (m_Shellouts->ShelloutRunning() || HandleShelloutCancel())
                break;
            // Goes back to kStarting rather than on to parsing: FrameSetup runs again for the same
            // frame and this time leads to the pre-frame shell-out.
            EnterOrPause(kStarting);
            break;
        case kPreFrameShellout:
            if (m_Shellouts->ShelloutRunning() || HandleShelloutCancel())
                break;
            if (m_Shellouts->skipFrame)
                SkipFrame();
            else
                StartScene();
            break;
        case kParsing:
        case kPausedParsing:
            FollowScene();
            break;
        case kRendering:
        case kPausedRendering:
            FollowView();
            break;
        case kPostFrameShellout:
            if (m_Shellouts->ShelloutRunning() || HandleShelloutCancel())
                break;
            NextFrame();
            break;
        case kPostSceneShellout:
            // The job's result is settled by now, so a cancel request from this shell-out is not
            // looked at.
            if (!m_Shellouts->ShelloutRunning())
                m_State = kDone;
            break;
        case kStopping:
        {
            const SceneData* sd = m_RenderFrontend.GetSceneData(m_SceneId);
            const ViewData* vd = m_RenderFrontend.GetViewData(m_ViewId);
            // With neither a scene nor a view left there is nothing to wait
            // for (a stop between frames).
            if ((sd != nullptr && (sd->state == kSceneReady || sd->state == kSceneFailed)) ||
                (vd != nullptr && (vd->state == kViewRendered || vd->state == kViewFailed)) ||
                (sd == nullptr && vd == nullptr))
                m_State = kStopped;
            break;
        }
        case kStopped:
            EndOfJob();
            break;
        case kFailed:
            m_Session->SetFailed();
            // An error from this event is dropped, because the job has already failed and must
            // still reach kStopped to be cleaned up.
            try
            {
                if (m_Shellouts)
                    m_Shellouts->ProcessEvent(ShelloutProcessing::fatalError);
            }
            catch (const std::exception&)
            {
            }
            m_State = kStopped;
            break;
        case kDone:
            // The call that enters kDone returns it to the caller; only the following call makes
            // the front end ready for another Start.
            m_State = kReady;
            break;
        }
    }
    catch (const std::exception& e)
    {
        // Every step reports its own failures; this catches what a shell-out
        // query or a message text may still raise.
        const State state = m_State;
        m_Session->SetFailed();
        ReportCombined(e.what());
        // A failure during cleanup goes straight to kDone. Sending it to kFailed would lead back
        // to kStopped and the same cleanup, which could fail again without end.
        m_State = state == kStopped || state == kFailed ? kDone : kFailed;
    }
    return m_State;
}

void VirtualFrontEnd::FrameSetup()
{
    try
    {
        // Success is withdrawn for each frame and granted only when the job ends well, in
        // NextFrame, AdvanceAfterSkip or HandleShelloutCancel.
        m_Session->SetSucceeded(false);
        if (m_Animation)
        {
            const int frame = m_Animation->GetFrameNumber();
            // A skip request holds for one frame. Moving from frame 2 to frame 3 clears it, while
            // the second pass through here for frame 3 finds the number unchanged and keeps what a
            // shell-out asked for in between.
            if (m_Shellouts->frameNumber != unsigned(frame))
                m_Shellouts->skipFrame = false;
            m_Shellouts->frameNumber = unsigned(frame);
            m_Shellouts->clockValue = m_Animation->GetClockValue();
            if (!m_Shellouts->skipFrame)
            {
                // The options are fetched anew for each frame, so the output name has to be put
                // into them again as well.
                m_FrameOptions = m_Animation->GetFrameRenderOptions();
                UCS2String name;
                if (OutputToFile())
                {
                    name = m_ImageOutput->GetOutputFilename(m_FrameOptions, frame,
                                                            m_Animation->GetFrameNumberDigits());
                    m_FrameOptions.SetUCS2String(kOpt_OutputFileName, name);
                    if (!IsStandardStreamName(name) &&
                        !m_Session->TestAccessAllowed(qel_base::Path(name), true))
                        ThrowWriteRefused(name);
                    m_Shellouts->outputFileName = qel_base::UCS2toUTF8(name);
                    m_Session->AdviseOutputFilename(name);
                }
                // The position is counted from the start frame: with a start frame of 5, frame 7
                // is reported as number 3.
                m_Session->AppendAnimationStatus(frame - m_Animation->GetStartFrame() + 1,
                                                 m_Animation->GetTotalFrames(), name);
            }
        }
    }
    catch (const std::exception& e)
    {
        m_Session->SetFailed();
        ReportCombined(e.what());
        m_State = kFailed;
        return;
    }

    // Read before the event, because the event may change the flag. While it is still false the
    // job waits in kPreSceneShellout and then returns to kStarting, so the steps above run twice
    // for the first frame and must bear being repeated.
    const bool hadPreScene = m_Shellouts->hadPreScene;
    if (!RunFrameShellout(ShelloutProcessing::preFrame))
        return;
    if (HandleShelloutCancel())
        return;
    m_State = hadPreScene ? kPreFrameShellout : kPreSceneShellout;
}

// Moves past a frame that is not rendered and returns the next state instead of setting it, so
// that SkipFrame can let a pending pause step in while StartView assigns it directly. Without a
// further frame the job counts as successful.
State VirtualFrontEnd::AdvanceAfterSkip()
{
    if (m_Animation && m_Animation->MoreFrames())
    {
        m_Animation->ComputeNextFrame();
        // The progress figures start again from zero for the next frame, while the total number of
        // pixels is kept.
        m_Session->SetPixelsRendered(0, m_Session->GetTotalPixels());
        m_Session->SetPercentComplete(0);
        return kStarting;
    }
    m_Session->SetSucceeded(true);
    return kStopped;
}

void VirtualFrontEnd::SkipFrame()
{
    ReportInfo(m_Session, m_Shellouts->GetSkipMessage());
    // Nothing has to be closed here, since the scene of this frame would only be created by
    // StartScene.
    EnterOrPause(AdvanceAfterSkip());
}

void VirtualFrontEnd::StartScene()
{
    try
    {
        // The Id is stored before the parser is started, so if the second step fails EndOfJob can
        // still close the scene. The console factory captures this object and must not be called
        // after it is gone.
        m_SceneId = m_RenderFrontend.CreateScene(m_BackendAddress, m_FrameOptions,
                                                 [this] { return CreateConsole(); });
    }
    catch (const std::exception& e)
    {
        ReportErrorAndStatus(e.what());
        Fail();
        return;
    }

    try
    {
        if (SceneData* sd = m_RenderFrontend.GetSceneData(m_SceneId))
        {
            m_RenderFrontend.StartParser(*sd, m_SceneId, m_FrameOptions);
            m_RenderFrontend.HandleParserMessage(m_SceneId, kIdentParserOptions, m_FrameOptions);
        }
    }
    catch (const std::exception& e)
    {
        ReportErrorAndStatus(e.what());
        Fail();
        return;
    }

    // A pause requested during the shell-out takes hold only now, with the parser already started.
    // FollowScene catches up with the scene's state after Resume.
    EnterOrPause(kParsing);
}

void VirtualFrontEnd::FollowScene()
{
    const SceneData* sd = m_RenderFrontend.GetSceneData(m_SceneId);
    if (sd == nullptr)
        return;

    // Translates the state the back end last reported for the scene into the job's own state;
    // states not listed leave the job where it is.
    switch (sd->state)
    {
    case kSceneParsePaused:
        m_State = kPausedParsing;
        break;
    case kSceneStopping:
        m_State = kStopping;
        break;
    case kSceneReady:
        // A scene that finishes parsing while the job is paused waits here: Resume sets kParsing,
        // and the next Process call then starts the view.
        if (m_State == kParsing)
            StartView();
        break;
    case kSceneFailed:
        // Goes to kStopped without passing kFailed. EndOfJob sees the session marked as failed and
        // sends the fatalError event from there.
        m_Session->SetFailed();
        m_State = kStopped;
        break;
    default:
        break;
    }
}

void VirtualFrontEnd::StartView()
{
    try
    {
        // m_ImageOutput is empty when no file is wanted. As with the scene, the Id is kept before
        // rendering starts, so a failed start still leaves a view that can be closed.
        m_ViewId =
            m_RenderFrontend.CreateView(m_SceneId, m_FrameOptions, m_ImageOutput,
                                        [this](unsigned int width, unsigned int height,
                                               qel_base::GammaCurvePtr gamma, float glareDesaturation)
                                        { return CreateDisplay(width, height, gamma, glareDesaturation); });
    }
    catch (const std::exception& e)
    {
        ReportErrorAndStatus(e.what());
        Fail();
        return;
    }

    try
    {
        m_RenderFrontend.StartRender(m_ViewId, m_FrameOptions);
    }
    catch (const qel_base::Exception& e)
    {
        m_Session->ClearStatusMessages();
        // With continue requested, an image that is already complete is no failure: the frame is
        // reported and skipped, and the job goes on with the next one or ends successfully. Its
        // post-frame shell-out is not run.
        if (e.error_code(0) == qel_base::ImageAlreadyRendered)
        {
            ReportInfo(m_Session, kAlreadyRendered);
            // The next frame creates a scene and view of its own, so these must be closed before
            // their Ids are overwritten.
            CloseViewAndScene();
            m_State = AdvanceAfterSkip();
        }
        else
        {
            ReportErrorAndStatus(e.what());
            Fail();
        }
        return;
    }
    catch (const std::exception& e)
    {
        ReportErrorAndStatus(e.what());
        Fail();
        return;
    }

    // Show belongs to vovDisplay and not to the general display type. The cast gives null for a
    // missing display or one of another kind, and the call is then left out.
    if (vovDisplay* display = dynamic_cast<vovDisplay*>(GetDisplay().get()))
        display->Show();
    m_State = kRendering;
}

void VirtualFrontEnd::FollowView()
{
    const ViewData* vd = m_RenderFrontend.GetViewData(m_ViewId);
    if (vd == nullptr)
        return;

    switch (vd->state)
    {
    case kViewRenderPaused:
        m_State = kPausedRendering;
        break;
    case kViewStopping:
        m_State = kStopping;
        break;
    case kViewRendered:
        // A render that completes while the job is paused is neither written nor followed by its
        // shell-out until Resume has set kRendering again.
        if (m_State == kRendering)
            FrameDone();
        break;
    case kViewFailed:
        m_Session->SetFailed();
        m_State = kStopped;
        break;
    default:
        break;
    }
}

void VirtualFrontEnd::FrameDone()
{
    // The render's final image is written only when no cancel came first;
    // once it is being written, a cancel comes too late. A refused write
    // leaves the view as it is for the cancel to stop, and the render state
    // with it.
    const bool finalImage = !m_Animation || !m_Animation->MoreFrames();
    // In an animation of three frames only the third asks for this. After a refusal the state
    // stays kRendering, so each further Process call comes back here and asks again until Stop
    // changes the state.
    if (finalImage && !m_Session->CommitFinalOutput())
        return;

    try
    {
        if (m_Animation)
        {
            if (OutputToFile())
                m_Session->AdviseOutputFilename(m_ImageOutput->WriteImage(
                    m_FrameOptions, m_Animation->GetFrameNumber(), m_Animation->GetFrameNumberDigits()));
            m_Session->AdviseFrameCompleted();
        }
        else if (OutputToFile())
            m_Session->AdviseOutputFilename(m_ImageOutput->WriteImage(m_FrameOptions, 0, 0));
        // The render state is given up only once the image is safe (or when
        // no image is written); a failed write keeps it for a continue.
        m_RenderFrontend.RemoveRenderState(m_ViewId);
    }
    catch (const std::exception& e)
    {
        ReportErrorAndStatus(e.what());
        Fail();
        return;
    }

    if (!RunFrameShellout(ShelloutProcessing::postFrame))
        return;
    // Catches a cancel flag that is already set once the event returns; a shell-out still running
    // is checked later in kPostFrameShellout.
    if (HandleShelloutCancel())
        return;
    m_State = kPostFrameShellout;
}

void VirtualFrontEnd::NextFrame()
{
    const bool moreFrames = m_Animation && m_Animation->MoreFrames();
    // A request to skip all remaining frames matters only while there are some; after the last
    // frame the job ends in the ordinary way below.
    if (moreFrames && m_Shellouts->skipAllFrames)
    {
        m_Session->SetSucceeded(true);
        ReportInfo(m_Session, m_Shellouts->GetSkipMessage());
        EnterOrPause(kStopped);
    }
    else if (moreFrames)
    {
        // Only this branch closes them here. The branches that lead to kStopped leave that to
        // EndOfJob.
        CloseViewAndScene();
        m_Animation->ComputeNextFrame();
        if (m_Session->GetPauseWhenDone())
        {
            // Marks a kPausedRendering that has no view behind it. Resume then goes to kStarting
            // instead of resuming a render, and Stop goes straight to kStopped. A pause still
            // pending is merged into this hold, so that one Resume is enough.
            m_HeldBetweenFrames = true;
            m_PausePending = false;
            m_State = kPausedRendering;
        }
        else
            EnterOrPause(kStarting);
    }
    else
    {
        m_Session->SetSucceeded(true);
        EnterOrPause(kStopped);
    }
}

void VirtualFrontEnd::CloseViewAndScene()
{
    // The view goes first because it was created from the scene. Each close has its own handler,
    // so a failure with the view does not keep the scene from being closed.
    try
    {
        m_RenderFrontend.CloseView(m_ViewId);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        m_RenderFrontend.CloseScene(m_SceneId);
    }
    catch (const std::exception&)
    {
    }
    // Forget the Ids that no longer name anything.
    if (m_RenderFrontend.GetViewData(m_ViewId) == nullptr)
        m_ViewId = Id();
    if (m_RenderFrontend.GetSceneData(m_SceneId) == nullptr)
        m_SceneId = Id();
}

void VirtualFrontEnd::EndOfJob()
{
    // The view is closed before m_ImageOutput is released, since the view was created with that
    // image.
    CloseViewAndScene();
    m_Animation.reset();
    m_ImageOutput.reset();

    // Without a pre-scene event the shell-outs never began for this job, so neither the fatalError
    // nor the post-scene event is sent.
    if (!m_Shellouts || !m_Shellouts->hadPreScene)
    {
        m_State = kDone;
        return;
    }
    if (m_Session->Failed())
    {
        try
        {
            m_Shellouts->ProcessEvent(ShelloutProcessing::fatalError);
        }
        catch (const std::exception&)
        {
        }
    }
    // Tested after the fatalError event, so that a post-scene shell-out already accounted for by
    // then is not requested again.
    if (m_Shellouts->hadPostScene)
    {
        m_State = kDone;
        return;
    }
    try
    {
        m_Shellouts->ProcessEvent(ShelloutProcessing::postScene);
    }
    catch (const std::exception&)
    {
    }
    // Entered even when the event failed: Process then finds no shell-out running and moves on to
    // kDone.
    m_State = kPostSceneShellout;
}

// A frame's shell-out: a refusal because shell-outs are not permitted is
// reported and passed by; any other failure fails the job (false).
bool VirtualFrontEnd::RunFrameShellout(ShelloutProcessing::shelloutEvent event)
{
    try
    {
        m_Shellouts->ProcessEvent(event);
    }
    catch (const qel_base::Exception& e)
    {
        ReportCombined(e.what());
        if (!IsNotPermittedShellout(e))
        {
            Fail();
            return false;
        }
    }
    return true;
}

bool VirtualFrontEnd::HandleShelloutCancel()
{
    // Returns true only after choosing the next state itself. A cancel reason of 0 is a requested
    // end and counts as success through kStopped; any other value fails the job through kFailed.
    if (!m_Shellouts || !m_Shellouts->cancelRender)
        return false;

    std::string message;
    try
    {
        message = m_Shellouts->GetCancelMessage();
    }
    catch (const std::exception& e)
    {
        // Building the message can fail too; the error text then takes its place, and the cancel
        // is still carried out.
        message = e.what();
    }
    if (m_Shellouts->cancelReason != 0)
    {
        m_State = kFailed;
        m_Session->SetFailed();
    }
    else
    {
        m_State = kStopped;
        m_Session->SetSucceeded(true);
    }
    m_Session->AppendErrorAndStatusMessage(message, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Stop, pause and resume

bool VirtualFrontEnd::Stop()
{
    // The state is read once, so the whole stop is decided on one value. The result is false when
    // nothing was running or when stopping raised an error.
    const State state = m_State;
    bool result = true;

    try
    {
        switch (state)
        {
        case kStarting:
            // No scene exists yet for this frame, so there is nothing to wait for and kStopping is
            // passed over.
            m_Session->SetFailed();
            m_State = kStopped;
            break;
        case kPreSceneShellout:
        case kPreFrameShellout:
        case kPostFrameShellout:
        case kPostSceneShellout:
            if (m_Shellouts && m_Shellouts->ShelloutRunning())
            {
                // The second attempt is made only when the first reports failure, and the message
                // appears only when both do. The job is stopped in either case.
                if (!m_Shellouts->KillShellouts(2, false) && !m_Shellouts->KillShellouts(1, true))
                    ReportCombined("Failed to terminate currently-running shellout process");
            }
            if (state == kPostSceneShellout)
            {
                // The render is already over, so its result stays as it is and no userAbort event
                // is sent.
                m_State = kDone;
                return true;
            }
            m_Session->SetFailed();
            m_State = kStopped;
            break;
        case kParsing:
        case kPausedParsing:
            if (SceneData* sd = m_RenderFrontend.GetSceneData(m_SceneId))
            {
                // A request the back end rejects does not prevent the stop: the state still
                // becomes kStopping, and Process watches the scene from there.
                try
                {
                    m_RenderFrontend.StopParser(*sd, m_SceneId);
                }
                catch (const qel_base::Exception&)
                {
                }
            }
            m_Session->SetFailed();
            m_State = kStopping;
            break;
        case kRendering:
        case kPausedRendering:
            m_Session->SetFailed();
            if (m_HeldBetweenFrames)
            {
                // Held between two frames there is no render to stop, so the job can go directly
                // to its cleanup.
                m_HeldBetweenFrames = false;
                m_State = kStopped;
            }
            else
            {
                if (ViewData* vd = m_RenderFrontend.GetViewData(m_ViewId))
                {
                    try
                    {
                        m_RenderFrontend.StopRender(*vd, m_ViewId);
                    }
                    catch (const qel_base::Exception&)
                    {
                    }
                }
                m_State = kStopping;
            }
            break;
        case kPostShelloutPause:
            m_Session->SetFailed();
            // The pause may have come with or without a scene, so the decision is left to the
            // kStopping step, which moves on at once when it finds neither scene nor view.
            m_State = kStopping;
            break;
        default:
            // Nothing runs, so nothing is stopped and no abort is reported.
            return false;
        }
    }
    catch (const qel_base::Exception& e)
    {
        m_Session->SetFailed();
        ReportCombined(e.what());
        result = false;
    }

    if (m_Shellouts)
    {
        try
        {
            // Sent last, when the work itself has been told to stop. It is also sent after an
            // error above, because the user's abort stands regardless.
            m_Shellouts->ProcessEvent(ShelloutProcessing::userAbort);
        }
        catch (const qel_base::Exception& e)
        {
            ReportCombined(e.what());
            if (!IsNotPermittedShellout(e))
                m_Session->SetFailed();
        }
    }
    return result;
}

bool VirtualFrontEnd::Pause()
{
    try
    {
        switch (m_State)
        {
        case kPreSceneShellout:
        case kPreFrameShellout:
        case kPostFrameShellout:
            // A running shell-out is not interrupted. The request is only noted, and EnterOrPause
            // acts on it once the shell-out has finished.
            m_PausePending = true;
            return true;
        case kParsing:
            // The state is set without waiting for the back end's confirmation. If the request
            // throws, the state stays kParsing and the caller gets false.
            if (SceneData* sd = m_RenderFrontend.GetSceneData(m_SceneId))
                m_RenderFrontend.PauseParser(*sd, m_SceneId);
            m_State = kPausedParsing;
            return true;
        case kRendering:
            if (ViewData* vd = m_RenderFrontend.GetViewData(m_ViewId))
                m_RenderFrontend.PauseRender(*vd, m_ViewId);
            m_State = kPausedRendering;
            return true;
        default:
            return false;
        }
    }
    catch (const qel_base::Exception&)
    {
        return false;
    }
}

bool VirtualFrontEnd::Resume()
{
    try
    {
        switch (m_State)
        {
        case kPausedParsing:
        {
            SceneData* sd = m_RenderFrontend.GetSceneData(m_SceneId);
            // Resume is sent only when the scene really reports a pause. Parsing may have finished
            // before the pause reached it, and then only the job's own state has to change.
            if (sd != nullptr && sd->state == kSceneParsePaused)
                m_RenderFrontend.ResumeParser(*sd, m_SceneId);
            m_State = kParsing;
            return true;
        }
        case kPausedRendering:
            if (m_HeldBetweenFrames)
            {
                // Cleared before going on, or a later pause during rendering would be taken for a
                // hold between frames.
                m_HeldBetweenFrames = false;
                m_State = kStarting;
            }
            else
            {
                ViewData* vd = m_RenderFrontend.GetViewData(m_ViewId);
                if (vd != nullptr && vd->state == kViewRenderPaused)
                    m_RenderFrontend.ResumeRender(*vd, m_ViewId);
                m_State = kRendering;
            }
            return true;
        case kPostShelloutPause:
            // Continues with the step EnterOrPause put off, which may also be kStopped when the
            // pause was requested during the last frame's shell-out.
            m_State = m_StateAfterPause;
            return true;
        default:
            return false;
        }
    }
    catch (const qel_base::Exception&)
    {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Queries and factories

State VirtualFrontEnd::GetState() const
{
    return m_State;
}

void VirtualFrontEnd::SetResultPointers(ConsolePtr* console, ImagePtr*, DisplayPtr* display)
{
    // Only the addresses of the caller's console and display pointers are kept; the image pointer
    // is not used.
    m_ResultConsole = console;
    m_ResultDisplay = display;
}

bool VirtualFrontEnd::IsPausable()
{
    const State state = m_State;
    // The first test is a range and relies on the numeric order of the states, so a state inserted
    // between these two becomes pausable as well. kPostShelloutPause lies outside the range and is
    // named separately.
    return (state >= kPreSceneShellout && state <= kPostFrameShellout) || state == kPostShelloutPause;
}

bool VirtualFrontEnd::Paused()
{
    // During a shell-out a noted request already counts as paused, so the caller sees its pause at
    // once although the shell-out is still running.
    switch (m_State.load())
    {
    case kPausedParsing:
    case kPausedRendering:
    case kPostShelloutPause:
        return true;
    case kPreSceneShellout:
    case kPreFrameShellout:
    case kPostFrameShellout:
        return m_PausePending;
    default:
        return false;
    }
}

bool VirtualFrontEnd::PausePending()
{
    return m_PausePending;
}

DisplayPtr VirtualFrontEnd::GetDisplay()
{
    // Looked up through the current view Id, so the answer belongs to the present frame and should
    // not be held on to across frames.
    return m_RenderFrontend.GetDisplay(m_ViewId);
}

void VirtualFrontEnd::InvalidateBackend()
{
    // Affects StartScene as well as the destructor, since new scenes are created at this address.
    m_BackendAddress = QELMSInvalidAddress;
}

ConsolePtr VirtualFrontEnd::CreateConsole()
{
    return std::make_shared<vovConsole>(m_Session, m_Session->GetConsoleWidth());
}

DisplayPtr VirtualFrontEnd::CreateDisplay(unsigned int width, unsigned int height,
                                          qel_base::GammaCurvePtr gamma, float glareDesaturation)
{
    // The session returns a raw pointer, and the DisplayPtr made here takes ownership of it. The
    // display is requested as not visible; StartView calls Show once rendering has started.
    return DisplayPtr(m_Session->CreateDisplay(width, height, gamma, glareDesaturation, false));
}

} // namespace vov
