// The front end's side of the render protocol: the connection to one back
// end, the control requests, the routing of incoming messages, and the
// records the front end keeps of each back-end scene and view.
#ifndef QEL_FRONTEND_RENDERFRONTEND_H
#define QEL_FRONTEND_RENDERFRONTEND_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/optionreaders.h"
#include "base/path.h"
#include "base/protocolkeys.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/renderoptionkeys.h"
#include "base/textstreambuffer.h"
#include "base/types.h"
#include "frontend/console.h"
#include "frontend/display.h"
#include "frontend/imageprocessing.h"

namespace qel_frontend
{

typedef std::shared_ptr<Console> ConsolePtr;
typedef std::shared_ptr<Display> DisplayPtr;
typedef std::shared_ptr<qel_base::Image> ImagePtr;

// Scene states.
enum SceneState
{
    kSceneCreated = 1,
    kSceneParsing = 2,
    kSceneParsePaused = 3,
    kSceneStopping = 4,
    kSceneReady = 5,
    kSceneViewing = 6,
    kSceneClosing = 7,
    kSceneFailed = 8,
    kSceneInvalid = 9
};

// View states.
enum ViewState
{
    kViewCreated = 1,
    kViewRendering = 2,
    kViewRenderPaused = 3,
    kViewStopping = 4,
    kViewRendered = 5,
    kViewFailed = 7,
    kViewInvalid = 8
};

// Number of console stream slots; slots 2 to 7 are used.
constexpr int kStreamSlots = 8;

// Console stream numbers.
enum StreamNumber
{
    kStreamDebug = 2,
    kStreamFatal = 3,
    kStreamRender = 4,
    kStreamStatistics = 5,
    kStreamWarning = 6,
    kStreamAll = 7
};

// The front end's record of one back-end scene. Copying shares the console
// and the stream buffers and copies everything else.
struct SceneData
{
    int state = kSceneInvalid;
    ConsolePtr console;
    std::list<QELMS_Object> readFiles;
    std::list<QELMS_Object> createdFiles;
    qel_base::Path scenePath;
    qel_base::Path outputPath;
    std::list<qel_base::Path> searchPaths;
    std::shared_ptr<qel_base::TextStreamBuffer> streams[kStreamSlots];
    qel_base::UCS2String streamNames[kStreamSlots];
    bool consoleOutput[kStreamSlots] = {true, true, true, true, true, true, true, false};
    bool verbose = true;
    int legacyGammaMode = 0;
    int workingGammaType = 1;
    float workingGamma = 1.0f;
};

// The front end's record of one back-end view.
struct ViewData
{
    int state = kViewInvalid;
    ImagePtr image;
    DisplayPtr display;
    std::shared_ptr<qel_base::OStream> stateStream;
    qel_base::Path stateFilePath;
    // Compresses the image's rows as their pixels arrive; null when the
    // output is not written that way.
    std::shared_ptr<BandEncoder> bandEncoder;
};

// Makes the records buffered for the view's render-state file reach the
// file; a failure closes the stream and raises code -17 with the
// "Cannot write to render state file" text.
void FlushStateFile(ViewData& vd);

class RenderFrontendBase : public QELMS_MessageReceiver
{
public:
    // One scene or view of a back end; the default Id names none.
    class Id
    {
    public:
        Id() : address(QELMSInvalidAddress), identifier(0) {}
        Id(QELMSAddress addr, std::int32_t ident) : address(addr), identifier(ident) {}

        // By identifier alone. The front end works with one back end, whose
        // identifiers are unique, while the address of a message names the
        // context that sent it (a task thread's for file requests), so
        // lookups must not depend on it. Mixing address and identifier in
        // one test would not be a strict ordering, and could match another
        // scene's record.
        bool operator<(const Id& other) const { return identifier < other.identifier; }
        bool operator==(const Id& other) const
        {
            return address == other.address && identifier == other.identifier;
        }
        bool operator!=(const Id& other) const { return !(*this == other); }

        QELMSAddress GetAddress() const { return address; }
        std::int32_t GetIdentifier() const { return identifier; }

    private:
        QELMSAddress address;
        std::int32_t identifier;
    };

    // Registers the receiver for the incoming message classes on ctx, the
    // context of the thread that processes the front end's messages.
    explicit RenderFrontendBase(QELMSContext ctx);
    // Unregisters the receiver; sends nothing.
    ~RenderFrontendBase() noexcept override;

    virtual ConsolePtr GetConsole(Id sceneId) = 0;
    virtual ImagePtr GetImage(Id viewId) = 0;
    virtual DisplayPtr GetDisplay(Id viewId) = 0;

    // The requests. Waiting requests succeed only on a "Done" reply; any
    // other reply raises qel_base::Exception with the reply's "ErrN". A
    // failed state precondition raises code 2 and sends nothing.
    void ConnectToBackend(QELMSAddress backendaddress, QELMS_Object& obj, QELMS_Object* resultobj,
                          const ConsolePtr& console);
    void DisconnectFromBackend(QELMSAddress backendaddress);

    Id CreateScene(SceneData& sd, QELMSAddress backendaddress, QELMS_Object& obj);
    void CloseScene(SceneData& sd, Id sid);

    void StartParser(SceneData& sd, Id sid, QELMS_Object& obj);
    void PauseParser(SceneData& sd, Id sid);
    void ResumeParser(SceneData& sd, Id sid);
    void StopParser(SceneData& sd, Id sid);

    Id CreateView(SceneData& sd, ViewData& vd, Id sid, QELMS_Object& obj);
    void CloseView(ViewData& vd, Id vid);

    void StartRender(ViewData& vd, Id vid, QELMS_Object& obj);
    void PauseRender(ViewData& vd, Id vid);
    void ResumeRender(ViewData& vd, Id vid);
    void StopRender(ViewData& vd, Id vid);

    // The render-state file. None of them opens anything that is not a
    // regular file (code -8), and none touches the output image: an older
    // image stays until a new one replaces it.
    void MakeBackupPath(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath);
    void NewBackup(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath);
    // Replays the file's records into the view. A record counts as a
    // finished block only where its pixels are exactly that block's in the
    // block layout of opts (image size, render area, block size, order);
    // any other record is passed over and its block is rendered again.
    void ContinueBackup(QELMS_Object& opts, ViewData& vd, Id viewId, int& serial, std::vector<int>& skip,
                        const qel_base::Path& outputpath);
    // Sets the view's stateFilePath and tells whether a render-state file is
    // there to continue from; raises code -8 when the path names something
    // other than a regular file.
    bool HasBackup(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath);

    // Whether the address has connected and not disconnected.
    bool IsConnected(QELMSAddress backendaddress) const
    {
        return backendaddresses.count(backendaddress) != 0;
    }

protected:
    // The dispatchers. The message is the incoming message, or for "POpt"
    // and "ROpt" the options object that is shown as such.
    virtual void HandleParserMessage(Id sceneId, QELMSType ident, QELMS_Object& msg) = 0;
    virtual void HandleFileMessage(Id sceneId, QELMSType ident, QELMS_Object& msg, QELMS_Object& reply) = 0;
    virtual void HandleRenderMessage(Id viewId, QELMSType ident, QELMS_Object& msg) = 0;
    virtual void HandleImageMessage(Id viewId, QELMSType ident, QELMS_Object& msg) = 0;
    virtual void OutputFatalError(const std::string& text, int code) = 0;

    QELMSContext context;

private:
    std::set<QELMSAddress> backendaddresses;

    // Routes every registered message by its class.
    void HandleMessage(QELMS_Message& msg, QELMS_Message& reply, int mode);

    // Sends msg to addr and waits for its reply, which it returns.
    QELMS_Message SendAndWait(QELMS_Message& msg, QELMSAddress addr);
    void SendTolerant(const char* fn, QELMSType msgClass, QELMSType ident, QELMSType idKey, Id id);
};

// The front end proper over its handler types: one parser and one file
// message handler per scene, one render and one image message handler per
// view. ImageProcessingType is the output image processing handed to
// CreateView.
template <class PARSER_MH, class FILE_MH, class RENDER_MH, class IMAGE_MH,
          class ImageProcessingType = ImageProcessing>
class RenderFrontend : public RenderFrontendBase
{
public:
    typedef std::function<ConsolePtr()> ConsoleFactory;
    typedef std::function<DisplayPtr(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                                     float glareDesaturation)>
        DisplayFactory;

    struct SceneHandler
    {
        SceneData data;
        PARSER_MH parser;
        FILE_MH file;
    };

    struct ViewHandler
    {
        ViewData data;
        RENDER_MH render;
        IMAGE_MH image;
    };

    explicit RenderFrontend(QELMSContext ctx) : RenderFrontendBase(ctx) {}
    ~RenderFrontend() noexcept override;

    using RenderFrontendBase::CloseScene;
    using RenderFrontendBase::CloseView;
    using RenderFrontendBase::CreateScene;
    using RenderFrontendBase::CreateView;
    using RenderFrontendBase::StartRender;

    Id CreateScene(QELMSAddress backendaddress, QELMS_Object& obj, const ConsoleFactory& consoleFactory);
    void CloseScene(Id sid);

    Id CreateView(Id sid, QELMS_Object& obj, const std::shared_ptr<ImageProcessingType>& imageProcessing,
                  const DisplayFactory& displayFactory);
    void CloseView(Id vid);

    void StartRender(Id vid, QELMS_Object& obj);

    // Removes the view's render-state file. The render "Done" message only
    // closes the file: it is deleted through this call once the output image
    // has been written successfully (or when the render writes no output
    // file), so that an image write that fails still leaves a continue.
    void RemoveRenderState(Id vid);
    // Writes out every view's buffered render-state records, so that the
    // file holds every block received so far. Called before the front end
    // waits for the back end.
    void FlushRenderState();

    ConsolePtr GetConsole(Id sceneId) override;
    ImagePtr GetImage(Id viewId) override;
    DisplayPtr GetDisplay(Id viewId) override;

    // The records of registered scenes and views; null for any other Id.
    SceneData* GetSceneData(Id sceneId);
    ViewData* GetViewData(Id viewId);
    // The scene of a registered view; the default Id for any other.
    Id GetSceneId(Id viewId) const;

    void HandleParserMessage(Id sceneId, QELMSType ident, QELMS_Object& msg) override;
    void HandleFileMessage(Id sceneId, QELMSType ident, QELMS_Object& msg, QELMS_Object& reply) override;
    void HandleRenderMessage(Id viewId, QELMSType ident, QELMS_Object& msg) override;
    void HandleImageMessage(Id viewId, QELMSType ident, QELMS_Object& msg) override;
    void OutputFatalError(const std::string& text, int code) override;

private:
    std::map<Id, SceneHandler> scenehandler;
    std::map<Id, ViewHandler> viewhandler;
    std::map<Id, std::set<Id>> scene2views;
    std::map<Id, Id> view2scene;
};

// ---------------------------------------------------------------------------
// RenderFrontend

namespace RenderFrontendDetail
{
using namespace qel_base::OptionKeys;

extern const char* const kGammaVersionWarning;

// Whether the output file name names a standard stream.
bool IsStandardStream(const qel_base::UCS2String& name);
// Deletes the file (16-bit name); false when it was not removed.
bool RemoveFile(const qel_base::UCS2String& name);

// What a name refers to, by stat (links followed), without opening it: a
// FIFO or a device would block or misbehave when opened.
struct FileStatus
{
    enum Kind
    {
        kMissing, // nothing there (ENOENT)
        kRegular, // a regular file
        kOther,   // a folder, FIFO, device or socket
        kUnknown  // stat failed otherwise; error holds its errno
    };
    Kind kind;
    int error;
};
FileStatus StatFile(const qel_base::UCS2String& name);
// The text of an errno value; empty for 0.
std::string ErrorText(int error);
// "<text> '<name>'", followed by ": <cause>" when error is not 0.
std::string NamedFailure(const char* text, const qel_base::UCS2String& name, int error);
// The folder that an output image named name goes to, as written ("." for
// a name without folders), and the errno that keeps an image from being
// written there: 0 for a writable folder, ENOTDIR for something else.
qel_base::UCS2String OutputFolderOf(const qel_base::UCS2String& name);
int FolderWriteError(const qel_base::UCS2String& folder);
// Refuses an output image name that exists as something other than a
// regular file (code -8); the image is later renamed onto that name.
void CheckOutputImageName(const qel_base::UCS2String& name);
// The console warning shown when a render-state file cannot be continued
// and is replaced by a fresh one.
std::string DiscardedStateWarning(const qel_base::UCS2String& name, const std::string& reason);
} // namespace RenderFrontendDetail

template <class P, class F, class R, class I, class IP>
RenderFrontend<P, F, R, I, IP>::~RenderFrontend() noexcept
{
    view2scene.clear();
    scene2views.clear();
    viewhandler.clear();
    scenehandler.clear();
}

template <class P, class F, class R, class I, class IP>
RenderFrontendBase::Id RenderFrontend<P, F, R, I, IP>::CreateScene(QELMSAddress backendaddress,
                                                                   QELMS_Object& obj,
                                                                   const ConsoleFactory& consoleFactory)
{
    SceneHandler sh;
    sh.data.state = kSceneInvalid;
    Id sid;

    try
    {
        sid = RenderFrontendBase::CreateScene(sh.data, backendaddress, obj);
        if (consoleFactory)
            sh.data.console = consoleFactory();
        scenehandler[sid] = sh;
        scene2views[sid] = std::set<Id>();
        if (const ConsolePtr& console = scenehandler[sid].data.console)
            console->Initialise();
    }
    catch (...)
    {
        try
        {
            RenderFrontendBase::CloseScene(sh.data, sid);
        }
        catch (...)
        {
        }
        scenehandler.erase(sid);
        scene2views.erase(sid);
        throw;
    }

    scenehandler[sid].data.state = kSceneCreated;
    return sid;
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::CloseScene(Id sid)
{
    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sid);
    if (shi == scenehandler.end())
        return;

    SceneData& sd = shi->second.data;
    if (sd.state != kSceneCreated && sd.state != kSceneReady && sd.state != kSceneFailed)
        throw qel_base::Exception("CloseScene", __FILE__, __LINE__, "TODO");
    sd.state = kSceneClosing;

    typename std::map<Id, std::set<Id>>::iterator views = scene2views.find(sid);
    if (views != scene2views.end() && !views->second.empty())
        throw qel_base::Exception("CloseScene", __FILE__, __LINE__, "TODO");

    RenderFrontendBase::CloseScene(sd, sid);

    scenehandler.erase(shi);
    scene2views.erase(sid);
}

template <class P, class F, class R, class I, class IP>
RenderFrontendBase::Id RenderFrontend<P, F, R, I, IP>::CreateView(Id sid, QELMS_Object& obj,
                                                                  const std::shared_ptr<IP>& imageProcessing,
                                                                  const DisplayFactory& displayFactory)
{
    using namespace RenderFrontendDetail;

    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sid);
    if (shi == scenehandler.end() || shi->second.data.state != kSceneReady)
        throw qel_base::Exception("CreateView", __FILE__, __LINE__, "TODO");
    SceneData& sd = shi->second.data;

    ViewHandler vh;
    Id vid;

    try
    {
        const auto [width, height] = qel_base::ReadImageSize(obj);

        if (sd.legacyGammaMode == 0 && obj.TryGetFloat(kOpt_Version, 0.0f) >= 3.7f)
        {
            sd.legacyGammaMode = 3;
            sd.workingGammaType = 1;
            sd.workingGamma = 1.0f;
            if (sd.console)
                sd.console->Output(kGammaVersionWarning);
        }
        if (sd.legacyGammaMode < 0 || sd.legacyGammaMode > 3)
            throw qel_base::Exception("CreateView", __FILE__, __LINE__,
                                      "Unknown gamma handling mode in CreateView()");

        const QELMSInt displayGammaType = obj.TryGetInt(kOpt_DisplayGammaType, kDefaultDisplayGammaType);
        const QELMSFloat displayGamma = obj.TryGetFloat(kOpt_DisplayGamma, kDefaultDisplayGamma);
        qel_base::GammaCurvePtr displayCurve;
        if (sd.legacyGammaMode == 0)
        {
            obj.SetInt(kOpt_FileGammaType, displayGammaType);
            obj.SetInt(kOpt_WorkingGammaType, displayGammaType);
            obj.SetFloat(kOpt_FileGamma, displayGamma);
            obj.SetFloat(kOpt_WorkingGamma, displayGamma);
            displayCurve = qel_base::NeutralGammaCurve::Get();
        }
        else
        {
            obj.SetInt(kOpt_WorkingGammaType, sd.workingGammaType);
            obj.SetFloat(kOpt_WorkingGamma, sd.workingGamma);
            displayCurve = qel_base::TranscodingGammaCurve::Get(
                qel_base::GetGammaCurve(sd.workingGammaType, sd.workingGamma),
                qel_base::GetGammaCurve(displayGammaType, displayGamma));
        }

        const QELMSFloat glareDesaturation = obj.TryGetFloat(kOpt_GlareDesaturation, 0.0f);

        vh.data.state = kViewInvalid;
        vid = RenderFrontendBase::CreateView(sd, vh.data, sid, obj);

        if (obj.TryGetBool(kOpt_OutputToFile, true))
        {
            if (!imageProcessing)
                throw qel_base::Exception(
                    "CreateView", __FILE__, __LINE__, int(qel_base::NullPointer),
                    "Internal error: output to file is set, but no ImageProcessing object supplied");
            const ImagePtr& partial = imageProcessing->GetImage();
            if (partial)
            {
                if (std::int64_t(partial->GetWidth()) != width ||
                    std::int64_t(partial->GetHeight()) != height)
                    throw qel_base::Exception("CreateView", __FILE__, __LINE__,
                                              "Invalid partial rendered image. Image size does not match!");
                vh.data.image = partial;
                // The output image's rows are compressed as the render
                // completes them.
                if constexpr (std::is_base_of_v<ImageProcessing, IP>)
                    vh.data.bandEncoder = imageProcessing->StartBandEncoding(obj);
            }
            else
                vh.data.image.reset(
                    qel_base::Image::Create(unsigned(width), unsigned(height), qel_base::Image::RGBFTFloat));
        }

        if (obj.TryGetBool(kOpt_Display, true) && displayFactory)
            vh.data.display =
                displayFactory(unsigned(width), unsigned(height), displayCurve, glareDesaturation);

        viewhandler[vid] = vh;
        view2scene[vid] = sid;
        scene2views[sid].insert(vid);

        if (const DisplayPtr& display = viewhandler[vid].data.display)
            display->Initialise();

        sd.state = kSceneViewing;
        viewhandler[vid].data.state = kViewCreated;
    }
    catch (...)
    {
        try
        {
            RenderFrontendBase::CloseView(vh.data, vid);
        }
        catch (...)
        {
        }
        typename std::map<Id, std::set<Id>>::iterator views = scene2views.find(sid);
        if (views != scene2views.end())
            views->second.erase(vid);
        viewhandler.erase(vid);
        view2scene.erase(vid);
        throw;
    }

    return vid;
}

template <class P, class F, class R, class I, class IP> void RenderFrontend<P, F, R, I, IP>::CloseView(Id vid)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(vid);
    if (vhi == viewhandler.end())
        return;

    ViewData& vd = vhi->second.data;
    if (vd.state != kViewCreated && vd.state != kViewRendered && vd.state != kViewFailed)
        throw qel_base::Exception("CloseView", __FILE__, __LINE__, "TODO");

    RenderFrontendBase::CloseView(vd, vid);

    const Id sid = GetSceneId(vid);
    typename std::map<Id, std::set<Id>>::iterator views = scene2views.find(sid);
    if (views != scene2views.end())
    {
        views->second.erase(vid);
        if (views->second.empty())
        {
            typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sid);
            if (shi != scenehandler.end())
                shi->second.data.state = kSceneReady;
        }
    }

    viewhandler.erase(vhi);
    view2scene.erase(vid);
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::StartRender(Id vid, QELMS_Object& obj)
{
    using namespace RenderFrontendDetail;

    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(vid);
    if (vhi == viewhandler.end())
        return;
    ViewData& vd = vhi->second.data;

    const qel_base::Path outputpath(obj.TryGetUCS2String(kOpt_OutputPath, ""));
    const qel_base::UCS2String outputname = obj.TryGetUCS2String(kOpt_OutputFileName, "");
    const bool toStandardStream = IsStandardStream(outputname);
    const bool toFile = !outputname.empty() && !toStandardStream && obj.TryGetBool(kOpt_OutputToFile, true);

    bool continued = false;
    if (obj.TryGetBool(kOpt_ContinueTrace, false))
    {
        const bool backup = obj.TryGetBool(kOpt_BackupTrace, true);
        if (toStandardStream && backup)
            throw qel_base::Exception("StartRender", __FILE__, __LINE__, int(qel_base::CannotHandleRequest),
                                      "Cannot continue trace if output to STDOUT or STDERR is specified");
        if (toFile)
            CheckOutputImageName(outputname);

        // A render-state file means an unfinished render, whether or not an
        // older image of the name exists; only without one does an existing
        // image count as already rendered.
        const bool hasBackup = backup && !toStandardStream && HasBackup(obj, vd, outputpath);
        if (!hasBackup && !outputname.empty() && !toStandardStream &&
            qel_base::GetFileLength(qel_base::Path(outputname)) > 0)
            throw qel_base::Exception("StartRender", __FILE__, __LINE__, int(qel_base::ImageAlreadyRendered));

        if (backup)
        {
            try
            {
                int serial = 0;
                std::vector<int> skip;
                ContinueBackup(obj, vd, vid, serial, skip, outputpath);
                obj.SetInt(kOpt_FirstBlock, serial);
                if (!skip.empty())
                    obj.SetIntVector(kOpt_SkippedBlocks, std::vector<QELMSInt>(skip.begin(), skip.end()));
                continued = true;
            }
            catch (qel_base::Exception& e)
            {
                vd.stateStream.reset();
                // An existing file is about to be replaced: say so.
                if (hasBackup)
                {
                    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(GetSceneId(vid));
                    if (shi != scenehandler.end() && shi->second.data.console)
                    {
                        shi->second.data.console->flush();
                        shi->second.data.console->Output(DiscardedStateWarning(vd.stateFilePath(), e.what()));
                    }
                }
            }
        }
    }
    else if (toFile)
        CheckOutputImageName(outputname);

    if (!continued && !toStandardStream &&
        obj.TryGetBool(kOpt_BackupTrace, obj.TryGetBool(kOpt_OutputToFile, true)))
    {
        try
        {
            NewBackup(obj, vd, outputpath);
        }
        catch (...)
        {
            vd.stateStream.reset();
            throw;
        }
    }

    RenderFrontendBase::StartRender(vd, vid, obj);

    HandleRenderMessage(vid, qel_base::Protocol::kIdentRenderOptions, obj);
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::RemoveRenderState(Id vid)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(vid);
    if (vhi == viewhandler.end())
        return;
    ViewData& vd = vhi->second.data;
    // Only a finished render gives up its render state.
    if (vd.state != kViewRendered)
        return;
    vd.stateStream.reset();
    if (!vd.stateFilePath.Empty())
    {
        RenderFrontendDetail::RemoveFile(vd.stateFilePath());
        vd.stateFilePath = qel_base::Path();
    }
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::FlushRenderState()
{
    for (typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.begin(); vhi != viewhandler.end();
         ++vhi)
        FlushStateFile(vhi->second.data);
}

template <class P, class F, class R, class I, class IP>
ConsolePtr RenderFrontend<P, F, R, I, IP>::GetConsole(Id sceneId)
{
    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sceneId);
    return shi != scenehandler.end() ? shi->second.data.console : ConsolePtr();
}

template <class P, class F, class R, class I, class IP>
ImagePtr RenderFrontend<P, F, R, I, IP>::GetImage(Id viewId)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(viewId);
    return vhi != viewhandler.end() ? vhi->second.data.image : ImagePtr();
}

template <class P, class F, class R, class I, class IP>
DisplayPtr RenderFrontend<P, F, R, I, IP>::GetDisplay(Id viewId)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(viewId);
    return vhi != viewhandler.end() ? vhi->second.data.display : DisplayPtr();
}

template <class P, class F, class R, class I, class IP>
SceneData* RenderFrontend<P, F, R, I, IP>::GetSceneData(Id sceneId)
{
    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sceneId);
    return shi != scenehandler.end() ? &shi->second.data : nullptr;
}

template <class P, class F, class R, class I, class IP>
ViewData* RenderFrontend<P, F, R, I, IP>::GetViewData(Id viewId)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(viewId);
    return vhi != viewhandler.end() ? &vhi->second.data : nullptr;
}

template <class P, class F, class R, class I, class IP>
RenderFrontendBase::Id RenderFrontend<P, F, R, I, IP>::GetSceneId(Id viewId) const
{
    typename std::map<Id, Id>::const_iterator i = view2scene.find(viewId);
    return i != view2scene.end() ? i->second : Id();
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::HandleParserMessage(Id sceneId, QELMSType ident, QELMS_Object& msg)
{
    using namespace RenderFrontendDetail;

    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sceneId);
    if (shi == scenehandler.end())
        return;
    SceneData& sd = shi->second.data;

    if (ident == qel_base::Protocol::kIdentFailed)
    {
        if (sd.console)
            sd.console->Output("Fatal error in parser: " +
                               msg.TryGetString(qel_base::Protocol::kAttrEnglishText, "Unknown failure!"));
        sd.state = kSceneFailed;
    }
    else if (ident == qel_base::Protocol::kIdentDone)
    {
        sd.legacyGammaMode = msg.TryGetInt(kOpt_LegacyGammaMode, 0);
        sd.workingGammaType = msg.TryGetInt(kOpt_WorkingGammaType, kDefaultWorkingGammaType);
        sd.workingGamma = msg.TryGetFloat(kOpt_WorkingGamma, kDefaultWorkingGamma);
        sd.state = kSceneReady;
    }
    else
        shi->second.parser.HandleMessage(sd, ident, msg);
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::HandleFileMessage(Id sceneId, QELMSType ident, QELMS_Object& msg,
                                                       QELMS_Object& reply)
{
    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(sceneId);
    if (shi == scenehandler.end())
        return;
    shi->second.file.HandleMessage(shi->second.data, ident, msg, reply);
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::HandleRenderMessage(Id viewId, QELMSType ident, QELMS_Object& msg)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(viewId);
    if (vhi == viewhandler.end())
        return;
    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(GetSceneId(viewId));
    if (shi == scenehandler.end())
        return;
    SceneData& sd = shi->second.data;
    ViewData& vd = vhi->second.data;

    if (ident == qel_base::Protocol::kIdentFailed)
    {
        if (sd.console)
            sd.console->Output("Fatal error in renderer: " +
                               msg.TryGetString(qel_base::Protocol::kAttrEnglishText, "Unknown failure!"));
        vd.state = kViewFailed;
        // The render-state file stays for a later continue.
        vd.stateStream.reset();
    }
    else if (ident == qel_base::Protocol::kIdentDone)
    {
        // The last records must reach the file: a render whose state could
        // not be written fails like one whose record could not be appended.
        try
        {
            FlushStateFile(vd);
        }
        catch (...)
        {
            vd.state = kViewFailed;
            throw;
        }
        vd.state = kViewRendered;
        // The file is closed but kept until the output image is safely
        // written (RemoveRenderState). Without an open file this render
        // wrote no render state, and none is removed later.
        if (vd.stateStream)
            vd.stateStream.reset();
        else
            vd.stateFilePath = qel_base::Path();
    }
    else
        vhi->second.render.HandleMessage(sd, vd, ident, msg);
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::HandleImageMessage(Id viewId, QELMSType ident, QELMS_Object& msg)
{
    typename std::map<Id, ViewHandler>::iterator vhi = viewhandler.find(viewId);
    if (vhi == viewhandler.end())
        return;
    typename std::map<Id, SceneHandler>::iterator shi = scenehandler.find(GetSceneId(viewId));
    if (shi == scenehandler.end())
        return;
    vhi->second.image.HandleMessage(shi->second.data, vhi->second.data, ident, msg);
}

template <class P, class F, class R, class I, class IP>
void RenderFrontend<P, F, R, I, IP>::OutputFatalError(const std::string&, int)
{
}

} // namespace qel_frontend

#endif
