// The front-end state machine: carries one render job, a still image or an
// animation, through the render front end one step per Process call. It
// runs on the session worker's thread only.
#ifndef VOV_VOVFRONTEND_H
#define VOV_VOVFRONTEND_H

#include <atomic>
#include <memory>

#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "frontend/animationprocessing.h"
#include "frontend/console.h"
#include "frontend/display.h"
#include "frontend/filemessagehandler.h"
#include "frontend/imagemessagehandler.h"
#include "frontend/imageprocessing.h"
#include "frontend/renderfrontend.h"
#include "frontend/shelloutprocessing.h"
#include "vov/vovmessagehandlers.h"

namespace qel_frontend
{

// The states of the front-end state machine.
enum State
{
    kUnknown = 0,
    kReady = 1,
    kStarting = 2,
    kPreSceneShellout = 3,
    kPreFrameShellout = 4,
    kParsing = 5,
    kPausedParsing = 6,
    kRendering = 7,
    kPausedRendering = 8,
    kPostFrameShellout = 9,
    kPostSceneShellout = 10,
    kPostShelloutPause = 11,
    kStopping = 12,
    kStopped = 13,
    kFailed = 14,
    kDone = 15
};

constexpr int kStateCount = 16;

// "Unknown state", "Idle", ... "Done" for 0 to 15; "Invalid State" for any
// other value.
const char* GetStateName(int state);

} // namespace qel_frontend

namespace vov
{

class vovSession;
class vovPlatformBase;

typedef qel_frontend::RenderFrontend<vovParserMessageHandler, qel_frontend::FileMessageHandler,
                                     vovRenderMessageHandler, qel_frontend::ImageMessageHandler>
    vovRenderFrontend;

class VirtualFrontEnd
{
public:
    typedef qel_frontend::RenderFrontendBase::Id Id;

    // Builds the front end on ctx, installs the session's platform base and
    // connects to the back end at addr, printing the banner on console. A
    // failed connect uninstalls the platform base, releases everything and
    // propagates.
    VirtualFrontEnd(vovSession* session, QELMSContext ctx, QELMSAddress addr, QELMS_Object& obj,
                    QELMS_Object* result, const qel_frontend::ConsolePtr& console);
    // Disconnects unless InvalidateBackend was called. The platform base is
    // shared: a holder of GetPlatformBase keeps it installed beyond this
    // object (the session keeps it until the back end has stopped).
    virtual ~VirtualFrontEnd();

    VirtualFrontEnd(const VirtualFrontEnd&) = delete;
    VirtualFrontEnd& operator=(const VirtualFrontEnd&) = delete;

    // Only in state Idle; false otherwise. Writes the job's declarations into
    // opts ("Decl"). Raises the shared exception for a refused output name
    // and whatever the option readers raise, leaving the state Idle.
    virtual bool Start(QELMS_Object& opts);
    virtual bool Stop();
    virtual bool Pause();
    virtual bool Resume();
    // One step; exceptions are reported to the session, never raised.
    virtual qel_frontend::State Process();
    virtual qel_frontend::State GetState() const;
    // The console and display locations are stored only; the image location
    // is not kept.
    virtual void SetResultPointers(qel_frontend::ConsolePtr* console, qel_frontend::ImagePtr* image,
                                   qel_frontend::DisplayPtr* display);
    virtual bool IsPausable();
    virtual bool Paused();
    virtual bool PausePending();
    // The display of the current view; empty when there is none.
    virtual qel_frontend::DisplayPtr GetDisplay();
    // The back end is gone: the destructor sends no disconnect.
    virtual void InvalidateBackend();
    // A new vovConsole for the session with its console width.
    virtual qel_frontend::ConsolePtr CreateConsole();
    // The session's display for a new view (not visible).
    virtual qel_frontend::DisplayPtr CreateDisplay(unsigned int width, unsigned int height,
                                                   qel_base::GammaCurvePtr gamma, float glareDesaturation);

    // The installed platform base.
    std::shared_ptr<vovPlatformBase> GetPlatformBase() const { return m_Platform; }

    // For inspection.
    vovRenderFrontend& GetRenderFrontend() { return m_RenderFrontend; }
    Id GetSceneId() const { return m_SceneId; }
    Id GetViewId() const { return m_ViewId; }
    const QELMS_Object& GetFrameOptions() const { return m_FrameOptions; }

protected:
    // Ends the job when a shell-out asked for it: true when it did.
    bool HandleShelloutCancel();
    bool RunFrameShellout(qel_frontend::ShelloutProcessing::shelloutEvent event);

    vovRenderFrontend m_RenderFrontend;
    // InvalidateBackend runs on the back end's thread as that ends.
    std::atomic<QELMSAddress> m_BackendAddress;
    // Start runs on the client's thread while the worker reads the state,
    // and the client reads the state and the pause flag: both are atomic,
    // and the job's fields that Start fills are published by its store of
    // the state.
    std::atomic<qel_frontend::State> m_State;
    QELMS_Object m_FrameOptions;
    Id m_SceneId;
    Id m_ViewId;
    std::shared_ptr<qel_frontend::AnimationProcessing> m_Animation;
    std::shared_ptr<qel_frontend::ImageProcessing> m_ImageOutput;
    std::shared_ptr<qel_frontend::ShelloutProcessing> m_Shellouts;
    qel_frontend::ConsolePtr* m_ResultConsole;
    qel_frontend::DisplayPtr* m_ResultDisplay;
    vovSession* m_Session;
    std::shared_ptr<vovPlatformBase> m_Platform;
    bool m_HeldBetweenFrames;
    std::atomic<bool> m_PausePending;
    qel_frontend::State m_StateAfterPause;

private:
    void FrameSetup();
    void SkipFrame();
    void StartScene();
    void FollowScene();
    void FollowView();
    void NextFrame();
    void EndOfJob();
    // The next state, or the pause state when a pause is pending.
    void EnterOrPause(qel_frontend::State next);
    void StartView();
    void FrameDone();
    // Closes the current view and scene, errors ignored.
    void CloseViewAndScene();
    // The next frame of the animation, or the successful end: the state
    // that follows a frame that was skipped.
    qel_frontend::State AdvanceAfterSkip();
    bool OutputToFile() const;
    void ReportErrorAndStatus(const char* text);
    void ReportCombined(const char* text);
    void Fail();
};

} // namespace vov

#endif
