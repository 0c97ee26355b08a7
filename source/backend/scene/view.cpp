#include "backend/scene/view.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "backend/control/messagefactory.h"
#include "backend/control/renderbackend.h"
#include "backend/lighting/photontasks.h"
#include "backend/render/radiositytask.h"
#include "backend/render/tracetask.h"
#include "backend/scene/quality.h"
#include "backend/scene/statisticsmessage.h"
#include "backend/shape/objectbase.h"
#include "base/blocklayout.h"
#include "base/errors.h"
#include "base/image/gamma.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"

namespace qel
{

using namespace qel_base::Protocol;
using namespace qel_base::OptionKeys;

namespace
{

// Render threads per parallel stage: each is a task with thread data and a
// thread of its own, so an outside count is bounded.
constexpr int kMaxRenderThreads = 512;

// Pretrace step counts above this are cut down to it.
constexpr int kMaxPretraceSteps = 251;

double Clamp01(float v)
{
    if (!(v > 0.0f))
        return 0.0;
    return v > 1.0f ? 1.0 : double(v);
}

// The largest power of two not above v (v >= 1).
unsigned int FloorPowerOfTwo(unsigned int v)
{
    unsigned int p = 1;
    while (p <= v / 2)
        p *= 2;
    return p;
}

[[noreturn]] void InvalidArea(const char* text)
{
    throw qel_base::Exception("StartRender", __FILE__, __LINE__, qel_base::InvalidParameter, text);
}

// One vector of the camera override; absent, short or not finite vectors
// leave v as it is.
bool ReadCameraVector(const QELMS_Object& camera, QELMSType key, Vector3d& v)
{
    if (!camera.Exist(key))
        return false;
    const std::vector<QELMSFloat> values = camera.GetFloatVector(key);
    if (values.size() < 3)
        return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (!std::isfinite(values[i]))
            return false;
    v = Vector3d(values[0], values[1], values[2]);
    return true;
}

// Points the camera at lookAt, keeping the lengths of its axes and its
// handedness. A look-at point on the location, or a sky along the new
// direction with a right vector of no length, has no axes to give: the
// camera then keeps its own.
void AimCamera(Camera& camera, const Vector3d& lookAt)
{
    camera.look_at = lookAt;

    const Vector3d oldDirection = camera.direction;
    const Vector3d oldRight = camera.right;
    const Vector3d oldUp = camera.up;

    const Vector3d toTarget = lookAt - camera.location;
    const double distance = toTarget.length();
    if (!(distance > 0.0) || !std::isfinite(distance))
        return;
    const Vector3d direction = toTarget / distance;

    Vector3d right = cross(camera.sky, direction);
    if (std::fabs(right.x()) < 1e-10 && std::fabs(right.y()) < 1e-10 && std::fabs(right.z()) < 1e-10)
        right = oldRight;
    const double rightLength = right.length();
    if (!(rightLength > 0.0) || !std::isfinite(rightLength))
        return;
    Vector3d unitRight = right / rightLength;
    if (!(dot(cross(oldUp, oldDirection), oldRight) > 0.0))
        unitRight = -unitRight;

    camera.right = unitRight * oldRight.length();
    camera.up = cross(direction, unitRight) * oldUp.length();
    camera.direction = direction * oldDirection.length();
}

// Bytes a pixel of the output image, of the display and of the real-time
// frame buffer.
constexpr std::uint64_t kImagePixelBytes = 20;
constexpr std::uint64_t kDisplayPixelBytes = 4;
constexpr std::uint64_t kFramePixelBytes = 20;

// ---------------------------------------------------------------------------
// The steps of View::StartRender that read the render options, numbered as
// there.

// 3. Quality: the level (0 to 9) and its feature flags, into the view data.
unsigned int SetQuality(const QELMS_Object& options, ViewData& viewData)
{
    const int quality = std::clamp(options.TryGetInt(kOpt_Quality, 9), 0, 9);
    const unsigned int qualityFlags = View::kQualityFlags[quality];
    viewData.SetQuality(quality, qualityFlags);
    return qualityFlags;
}

// 4. Anti-aliasing.
void ReadAntialiasing(const QELMS_Object& options, View::TraceSettings& ts)
{
    if (options.TryGetBool(kOpt_Antialias, kDefaultAntialias))
    {
        const int method = options.TryGetInt(kOpt_SamplingMethod, kDefaultSamplingMethod);
        ts.tracingMethod = unsigned(std::clamp(method, int(AA_NONE), int(AA_STOCHASTIC)));
    }
    // The depth is read unsigned, so a negative depth counts as a very deep
    // one and renders with 9, while the option printout, which clamps the
    // signed number, shows it as 1. Both are meant so.
    ts.depth = unsigned(options.TryGetInt(kOpt_AntialiasDepth, kDefaultAntialiasDepth));
    if (ts.depth == 0)
        ts.depth = 1;
    else if (ts.depth > 9)
        ts.depth = 9;
    ts.threshold = Clamp01(options.TryGetFloat(kOpt_AntialiasThreshold, kDefaultAntialiasThreshold));
    ts.confidence = Clamp01(options.TryGetFloat(kOpt_AntialiasConfidence, kDefaultAntialiasConfidence));
    ts.jitter = options.TryGetBool(kOpt_Jitter, kDefaultJitter)
                    ? Clamp01(options.TryGetFloat(kOpt_JitterAmount, kDefaultJitterAmount))
                    : 0.0;
}

// 5. Anti-aliasing gamma, from working values when the scene has a working
// gamma.
qel_base::GammaCurvePtr AntialiasingGamma(const QELMS_Object& options, const SceneData& scene)
{
    qel_base::GammaCurvePtr antialiasingGamma;
    const float aaGamma = options.TryGetFloat(kOpt_AntialiasGamma, kDefaultAntialiasGamma);
    if (aaGamma > 0.0f)
        antialiasingGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(aaGamma);
    if (scene.workingGamma)
        antialiasingGamma = qel_base::TranscodingGammaCurve::Get(scene.workingGamma, antialiasingGamma);
    return antialiasingGamma;
}

// 6. Preview sizes: powers of two, the end no larger than the start. Needs
// the tracing method of step 4.
void ReadPreviewSizes(const QELMS_Object& options, View::TraceSettings& ts)
{
    unsigned int previewStart = unsigned(options.TryGetInt(kOpt_PreviewStartSize, 1));
    if (previewStart == 0)
        previewStart = 1;
    else if (previewStart > 64)
        previewStart = 64;
    previewStart = FloorPowerOfTwo(previewStart);
    unsigned int previewEnd = unsigned(options.TryGetInt(kOpt_PreviewEndSize, 1));
    if (previewEnd == 0)
        previewEnd = 1;
    else if (previewEnd > previewStart)
        previewEnd = previewStart;
    previewEnd = FloorPowerOfTwo(previewEnd);
    if (previewEnd == 2 && ts.tracingMethod == AA_NONE)
        previewEnd = 1;
    ts.previewStartSize = previewStart;
    ts.previewEndSize = previewEnd;
}

// 7. Reproducibility and the radiosity cache file.
void ReadReproducibilityAndCache(const QELMS_Object& options, View::TraceSettings& ts, ViewData& viewData)
{
    ts.highReproducibility = options.TryGetBool(kOpt_HighReproducibility, false);
    const bool radiosityFromFile = options.TryGetBool(kOpt_RadiosityFromFile, false);
    const bool radiosityToFile = options.TryGetBool(kOpt_RadiosityToFile, false);
    if (radiosityFromFile || radiosityToFile)
    {
        const qel_base::Path path(options.TryGetUCS2String(kOpt_RadiosityFileName, "object.rca"));
        bool loaded = false;
        if (radiosityFromFile)
            loaded = viewData.GetRadiosityCache().Load(path);
        if (radiosityToFile)
            viewData.GetRadiosityCache().InitAutosave(path, loaded);
    }
}

// 8. Scene settings. The scene data is shared by every view of the scene and
// read by their tasks, so the view takes its own copy and leaves the scene
// data as parsed.
ViewData::SceneSettings MakeSceneSettings(const QELMS_Object& options, const SceneData& scene,
                                          unsigned int qualityFlags)
{
    ViewData::SceneSettings sceneSettings;
    sceneSettings.vainPretrace = options.TryGetBool(kOpt_RadiosityVainPretrace, true);
    sceneSettings.radiosityEnabled =
        scene.radiositySettingsEnabled && (qualityFlags & kQualityRadiosityAndPhotons);
    sceneSettings.photonsEnabled =
        scene.photonSettings.photonsEnabled && (qualityFlags & kQualityRadiosityAndPhotons);
    sceneSettings.useSubsurface = scene.useSubsurface && (qualityFlags & kQualitySubsurface);
    sceneSettings.photonMaxTraceLevel = scene.photonSettings.Max_Trace_Level < 0
                                            ? scene.parsedMaxTraceLevel
                                            : scene.photonSettings.Max_Trace_Level;
    sceneSettings.photonAdcBailout =
        scene.photonSettings.adcBailout < 0.0 ? scene.parsedAdcBailout : scene.photonSettings.adcBailout;
    sceneSettings.photonSpacing = scene.photonSettings.surfaceSeparation;
    return sceneSettings;
}

// 9. Render area; raises for an area outside the image or without pixels.
qel_base::QELRect ReadRenderArea(const QELMS_Object& options, unsigned int width, unsigned int height)
{
    using qel_base::BlockLayout::AreaCheck;
    qel_base::QELRect area;
    const AreaCheck check = qel_base::BlockLayout::ReadRenderArea(options, width, height, area);
    if (check == AreaCheck::kInvalidStart)
        InvalidArea("Invalid start column or row");
    if (check == AreaCheck::kInvalidEnd)
        InvalidArea("Invalid end column or row");
    return area;
}

// 10. Blocks: their size, pattern and step over the area.
void SetBlocks(const QELMS_Object& options, const qel_base::QELRect& area, ViewData& viewData)
{
    const unsigned int blockSize = qel_base::BlockLayout::ReadBlockSize(options, area);
    viewData.SetRenderArea(viewData.GetWidth(), viewData.GetHeight(), area, blockSize);
    viewData.SetRenderPattern(qel_base::BlockLayout::ReadRenderPattern(options));
    viewData.SetBlockStep(qel_base::BlockLayout::ReadBlockStep(options, viewData.GetBlockCount()));
}

// 11. A continued render leaves out the blocks finished before: they go
// into skip. Gives the first block to render.
unsigned int SetContinuedBlocks(const QELMS_Object& options, std::set<unsigned int>& skip, ViewData& viewData)
{
    const unsigned int firstBlock = unsigned(options.TryGetInt(kOpt_FirstBlock, 0));
    if (options.Exist(kOpt_SkippedBlocks))
        for (QELMSInt block : options.GetIntVector(kOpt_SkippedBlocks))
            skip.insert(unsigned(block));
    viewData.SetNextRectangle(skip, firstBlock);
    return firstBlock;
}

// 12. Render threads and real-time mode. Every parallel stage needs at least
// one task, or the script would finish without tracing.
void SetThreads(const QELMS_Object& options, View::TraceSettings& ts, ViewData& viewData)
{
    const int threads = std::clamp(options.TryGetInt(kOpt_WorkThreads, 1), 1, kMaxRenderThreads);
    ts.threads = threads;
    viewData.SetRealTimeRaytracing(options.TryGetBool(kOpt_RealTimeRaytracing, false), threads);
}

// 13. Camera: the parsed one, with the vectors of the override.
Camera ReadCamera(const QELMS_Object& options, const Camera& parsed)
{
    Camera camera = parsed;
    if (!options.Exist(kOpt_Camera))
        return camera;
    QELMS_Object cameraOptions;
    options.Get(kOpt_Camera, cameraOptions);
    ReadCameraVector(cameraOptions, kCam_Location, camera.location);
    ReadCameraVector(cameraOptions, kCam_Direction, camera.direction);
    ReadCameraVector(cameraOptions, kCam_Up, camera.up);
    ReadCameraVector(cameraOptions, kCam_Right, camera.right);
    ReadCameraVector(cameraOptions, kCam_Sky, camera.sky);
    Vector3d lookAt;
    if (ReadCameraVector(cameraOptions, kCam_LookAt, lookAt))
        AimCamera(camera, lookAt);
    return camera;
}

} // namespace

std::uint64_t UsableMemory()
{
    std::uint64_t memory = 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
    {
        const std::uint64_t p = std::uint64_t(pages), s = std::uint64_t(pageSize);
        memory = p > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max()
                                                                   : p * s;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        const std::uint64_t space = std::uint64_t(limit.rlim_cur);
        memory = memory == 0 ? space : std::min(memory, space);
    }
    return memory;
}

std::uint64_t RenderBufferBytes(std::uint64_t width, std::uint64_t height, const QELMS_Object& options)
{
    // Saturating: a size past every limit needs "everything".
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    if (width != 0 && height > kAll / width)
        return kAll;
    const std::uint64_t pixels = width * height;
    constexpr std::uint64_t kMostBytesPerPixel = kImagePixelBytes + kDisplayPixelBytes + kFramePixelBytes;
    if (pixels > kAll / kMostBytesPerPixel)
        return kAll;

    std::uint64_t bytes = 0;
    if (options.TryGetBool(kOpt_OutputToFile, true))
    {
        // The front end keeps an image above its buffer memory on disk,
        // with that much memory as its cache.
        const std::uint64_t image = pixels * kImagePixelBytes;
        const std::uint64_t limit = std::uint64_t(std::max<QELMSInt>(
            options.TryGetInt(kOpt_MaxImageBufferMemory, kDefaultMaxImageBufferMemory), 0));
        bytes += (limit != 0 && (image >> 20) > limit) ? (limit << 20) : image;
    }
    if (options.TryGetBool(kOpt_Display, true))
        bytes += pixels * kDisplayPixelBytes;
    if (options.TryGetBool(kOpt_RealTimeRaytracing, false))
        bytes += pixels * kFramePixelBytes;
    return bytes;
}

void CheckImageSize(std::uint64_t width, std::uint64_t height, const QELMS_Object& options,
                    std::uint64_t memory)
{
    const bool tooManyPixels = width != 0 && height > kMaxRenderPixels / width;
    if (tooManyPixels || (memory != 0 && RenderBufferBytes(width, height, options) > memory))
    {
        const std::string text = "Image size " + std::to_string(width) + " x " + std::to_string(height) +
                                 " is too large for this machine's memory";
        throw qel_base::Exception("CheckImageSize", __FILE__, __LINE__, qel_base::OutOfMemory, text.c_str());
    }
}

const unsigned int View::kQualityFlags[10] = {3, 3, 2, 2, 6, 14, 28, 28, 124, 1020};

View::View(const std::shared_ptr<SceneData>& sd, unsigned int width, unsigned int height, int viewId)
    : viewData(sd), stopRequested(false), scriptBuilding(false), scriptsQueued(0), failureReported(false)
{
    viewData.SetRenderArea(width, height, qel_base::QELRect(0, 0, height - 1, width - 1), 32);
    viewData.SetViewId(viewId);
}

View::~View()
{
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        stopRequested.store(true);
    }
    controlCondition.notify_all();
    // Stopping the queue also wakes a control thread that waits in Process.
    renderTasks.Stop();
    if (renderControlThread)
    {
        if (renderControlThread->joinable())
            renderControlThread->join();
        renderControlThread.reset();
    }
    DeleteThreadData();
}

void View::AppendTask(Task* task)
{
    std::unique_ptr<Task> owned(task);
    Task::TaskData* data = owned->GetDataPtr();
    ViewThreadData* threadData = dynamic_cast<ViewThreadData*>(data);
    if (threadData == nullptr)
    {
        owned.reset();
        delete data;
        throw qel_base::Exception("AppendTask", __FILE__, __LINE__, qel_base::NullPointer,
                                  "Internal error: a render task without view thread data");
    }

    // Room first, so that keeping the data cannot fail once the queue has
    // the task. The list lock is not held while the queue is: the control
    // thread takes them the other way round when it sends the statistics.
    {
        std::lock_guard<std::mutex> lock(threadDataMutex);
        if (viewThreadData.size() == viewThreadData.capacity())
            viewThreadData.reserve(2 * viewThreadData.size() + 8);
    }
    try
    {
        renderTasks.AppendTask(owned.release());
    }
    catch (...)
    {
        // The queue has destroyed the task; its data is ours to free.
        delete data;
        throw;
    }
    std::lock_guard<std::mutex> lock(threadDataMutex);
    viewThreadData.push_back(threadData);
}

void View::DeleteThreadData()
{
    std::lock_guard<std::mutex> lock(threadDataMutex);
    for (ViewThreadData* td : viewThreadData)
        delete td;
    viewThreadData.clear();
}

void View::StartRender(QELMS_Object& options)
{
    // 1. The blocks that every pass leaves out.
    const auto skip = std::make_shared<std::set<unsigned int>>();

    // 2. The control thread, once for the life of the view.
    if (!renderControlThread)
        renderControlThread = std::make_unique<std::thread>([this]() { RenderControlThread(); });

    // The thread data of a render that ended without reaching its
    // statistics (failed or stopped) would be counted into this one.
    if (renderTasks.IsDone())
        DeleteThreadData();

    // 3 to 13: the settings of the render, from the options.
    const SceneData& scene = *viewData.GetSceneData();
    TraceSettings ts;
    const unsigned int qualityFlags = SetQuality(options, viewData);
    ReadAntialiasing(options, ts);
    const qel_base::GammaCurvePtr antialiasingGamma = AntialiasingGamma(options, scene);
    ReadPreviewSizes(options, ts);
    ReadReproducibilityAndCache(options, ts, viewData);
    const ViewData::SceneSettings sceneSettings = MakeSceneSettings(options, scene, qualityFlags);
    viewData.SetSceneSettings(sceneSettings);
    const qel_base::QELRect area = ReadRenderArea(options, viewData.GetWidth(), viewData.GetHeight());
    SetBlocks(options, area, viewData);
    const unsigned int firstBlock = SetContinuedBlocks(options, *skip, viewData);
    SetThreads(options, ts, viewData);
    viewData.SetCamera(ReadCamera(options, scene.parsedCamera));

    settings = ts;

    // 15 to 18: the script of photon, pretrace, preview and trace passes.
    QueueScript(ts, sceneSettings, antialiasingGamma, BlockReset{skip, firstBlock});
}

void View::QueueScript(const TraceSettings& ts, const ViewData::SceneSettings& sceneSettings,
                       const qel_base::GammaCurvePtr& antialiasingGamma, const BlockReset& reset)
{
    // The script's end, queued or failed, wakes the control thread.
    struct BuildingScope
    {
        View& view;
        explicit BuildingScope(View& v) : view(v) { view.scriptBuilding.store(true); }
        ~BuildingScope()
        {
            {
                std::lock_guard<std::mutex> lock(view.controlMutex);
                view.scriptBuilding.store(false);
                ++view.scriptsQueued;
            }
            view.controlCondition.notify_all();
        }
    } building(*this);

    // Outlives the queue's stop below: queued shooting tasks point to it.
    std::unique_ptr<PhotonShootingStrategy> strategy;

    try
    {
        if (sceneSettings.photonsEnabled)
            QueuePhotonPasses(ts.threads, strategy); // 15
        if (sceneSettings.radiosityEnabled)
            QueueRadiosityPretrace(ts, reset);          // 16
        QueueTracePasses(ts, antialiasingGamma, reset); // 17
        QueueRenderEnd();                               // 18
    }
    catch (...)
    {
        // Half a script must not run.
        renderTasks.Stop();
        DeleteThreadData();
        throw;
    }

    // Queueing the tasks has cleared the queue's failure code, so a failure
    // seen from now on is this render's own. Cleared while the script is
    // still marked as building, before the control thread looks again.
    failureReported.store(false);
}

void View::AppendBlockReset(const BlockReset& reset)
{
    renderTasks.AppendSync();
    const std::shared_ptr<std::set<unsigned int>> blocks = reset.skip;
    const unsigned int firstBlock = reset.firstBlock;
    renderTasks.AppendFunction([this, blocks, firstBlock](TaskQueue& tq)
                               { SetNextRectangle(tq, blocks, firstBlock); });
    renderTasks.AppendSync();
}

// 15. Photons: loaded from their file, or estimated, shot by every thread and
// sorted.
void View::QueuePhotonPasses(int threads, std::unique_ptr<PhotonShootingStrategy>& strategy)
{
    const SceneData& scene = *viewData.GetSceneData();
    if (!scene.photonSettings.fileName.empty() && scene.photonSettings.loadFile)
    {
        AppendTask(new PhotonSortingTask(&viewData, {}, {}, nullptr));
        renderTasks.AppendSync();
        return;
    }
    strategy = std::make_unique<PhotonShootingStrategy>();
    AppendTask(new PhotonEstimationTask(&viewData));
    renderTasks.AppendSync();
    AppendTask(new PhotonStrategyTask(&viewData, strategy.get()));
    renderTasks.AppendSync();
    std::vector<PhotonMap*> surfaceMaps;
    std::vector<PhotonMap*> mediaMaps;
    for (int i = 0; i < threads; ++i)
    {
        auto task = std::make_unique<PhotonShootingTask>(&viewData, strategy.get());
        surfaceMaps.push_back(task->getSurfacePhotonMap());
        mediaMaps.push_back(task->getMediaPhotonMap());
        AppendTask(task.release());
    }
    renderTasks.AppendSync();
    auto sorting = std::make_unique<PhotonSortingTask>(&viewData, surfaceMaps, mediaMaps, strategy.get());
    // The sorting task owns the strategy from here on.
    strategy.release();
    AppendTask(sorting.release());
    renderTasks.AppendSync();
}

// 16. Radiosity pretrace: one pass a step in high-reproducibility mode, else
// every step in one pass of each thread.
void View::QueueRadiosityPretrace(const TraceSettings& ts, const BlockReset& reset)
{
    const SceneData& scene = *viewData.GetSceneData();
    const int threads = ts.threads;
    const double larger = double(std::max(viewData.GetWidth(), viewData.GetHeight()));
    double startSize = scene.radiositySettings.pretraceStart * larger;
    double endSize = scene.radiositySettings.pretraceEnd * larger;
    if (!(endSize >= 1.0))
        endSize = 1.0;
    const double stepCount = std::floor(std::log2(startSize / endSize) + 0.9999999999) + 1.0;
    int steps = 0;
    if (stepCount > double(kMaxPretraceSteps))
    {
        startSize = std::ldexp(endSize, kMaxPretraceSteps);
        steps = kMaxPretraceSteps;
    }
    else if (stepCount >= 1.0)
        steps = int(stepCount);

    if (ts.highReproducibility)
    {
        for (int pass = 1; pass <= steps; ++pass)
        {
            const double spacing = std::ldexp(1.0, pass - 1);
            const int tasks = spacing < double(threads) ? int(spacing) : threads;
            // Blocks a stride apart never conflict once the stride reaches
            // the block count, so a cut stride works alike.
            const unsigned int stride = spacing < double(UINT_MAX) ? unsigned(spacing) : UINT_MAX;
            const double size = std::max(endSize, startSize / spacing);
            for (int i = 0; i < tasks; ++i)
                AppendTask(new RadiosityTask(&viewData, size, size, unsigned(pass), 1, stride));
            AppendBlockReset(reset);
        }
    }
    else if (steps >= 1)
    {
        for (int i = 0; i < threads; ++i)
            AppendTask(new RadiosityTask(&viewData, startSize, endSize, 1, unsigned(steps), 0));
        AppendBlockReset(reset);
    }
}

void View::AppendTracePass(const TraceSettings& ts, const qel_base::GammaCurvePtr& antialiasingGamma,
                           unsigned int method, unsigned int previewSize, bool notFirst, bool final)
{
    for (int i = 0; i < ts.threads; ++i)
        AppendTask(new TraceTask(&viewData, method, ts.jitter, ts.threshold, ts.confidence, ts.depth,
                                 antialiasingGamma, previewSize, notFirst, final, ts.highReproducibility));
}

// 17. Trace passes: the preview grids from the start size down to the end
// size, then the final pass.
void View::QueueTracePasses(const TraceSettings& ts, const qel_base::GammaCurvePtr& antialiasingGamma,
                            const BlockReset& reset)
{
    const unsigned int previewStart = ts.previewStartSize;
    const unsigned int previewEnd = ts.previewEndSize;
    if (previewStart == 1)
    {
        AppendTracePass(ts, antialiasingGamma, ts.tracingMethod, 0, false, true);
        return;
    }
    AppendTracePass(ts, antialiasingGamma, AA_NONE, previewStart, false, false);
    for (unsigned int size = previewStart / 2; size >= previewEnd; size /= 2)
    {
        // Preview samples reach only the display, so a pass that finishes
        // the image traces every pixel, those of the earlier grids included.
        const bool final = size == 1 && ts.tracingMethod == AA_NONE;
        AppendBlockReset(reset);
        AppendTracePass(ts, antialiasingGamma, AA_NONE, size, !final, final);
    }
    if (previewEnd > 1 || ts.tracingMethod != AA_NONE)
    {
        AppendBlockReset(reset);
        AppendTracePass(ts, antialiasingGamma, ts.tracingMethod, 0, false, true);
    }
}

// 18. The end of the render: shutdown messages, statistics and "Done".
void View::QueueRenderEnd()
{
    const SceneData& scene = *viewData.GetSceneData();
    renderTasks.AppendSync();
    renderTasks.AppendFunction([this](TaskQueue& tq) { DispatchShutdownMessages(tq); });
    renderTasks.AppendSync();
    renderTasks.AppendFunction([this](TaskQueue& tq) { SendStatistics(tq); });
    QELMS_Message done(kObjectResult, kClassViewOutput, kIdentDone);
    done.SetInt(kAttrViewId, viewData.GetViewId());
    done.SetSourceAddress(scene.backendAddress);
    done.SetDestinationAddress(scene.frontendAddress);
    renderTasks.AppendMessage(done);
}

void View::StopRender()
{
    renderTasks.Stop();
    RenderBackend::SendViewFailedResult(viewData.GetViewId(), qel_base::FrontEndHaltedRender,
                                        viewData.GetSceneData()->frontendAddress);
}

void View::PauseRender()
{
    renderTasks.Pause();
}

void View::ResumeRender()
{
    renderTasks.Resume();
}

bool View::IsRendering()
{
    return renderTasks.IsRunning();
}

bool View::IsPaused()
{
    return renderTasks.IsPaused();
}

bool View::IsHeld()
{
    return renderTasks.IsHeld();
}

bool View::Failed()
{
    return renderTasks.Failed();
}

void View::GetStatistics(QELMS_Object& renderStats)
{
    const SceneData& scene = *viewData.GetSceneData();
    ViewStatisticsInfo info;
    info.width = viewData.GetWidth();
    info.height = viewData.GetHeight();
    info.highestTraceLevel = int(std::min<unsigned int>(viewData.GetHighestTraceLevel(), INT_MAX));
    info.maxTraceLevel = scene.parsedMaxTraceLevel;

    std::lock_guard<std::mutex> lock(threadDataMutex);
    AddRenderStatistics(renderStats, info, MakeThreadDataList(viewThreadData));
}

void View::SetNextRectangle(TaskQueue&, const std::shared_ptr<std::set<unsigned int>>& bsl, unsigned int fs)
{
    if (!bsl)
        throw qel_base::Exception("SetNextRectangle", __FILE__, __LINE__, qel_base::NullPointer,
                                  "Internal error: no block skip list");
    viewData.SetNextRectangle(*bsl, fs);
}

void View::DispatchShutdownMessages(TaskQueue&)
{
    const SceneData& scene = *viewData.GetSceneData();
    MessageFactory messageFactory(10, 370, "Shutdown", scene.backendAddress, scene.frontendAddress,
                                  scene.sceneId, viewData.GetViewId());
    for (ObjectBase* object : scene.objects)
        if (object != nullptr)
            object->DispatchShutdownMessages(messageFactory);
}

void View::SendStatistics(TaskQueue&)
{
    try
    {
        const SceneData& scene = *viewData.GetSceneData();
        QELMS_Message msg(kIdentRenderStatistics, kClassViewOutput, kIdentRenderStatistics);
        GetStatistics(msg);
        msg.SetInt(kAttrViewId, viewData.GetViewId());
        msg.SetSourceAddress(scene.backendAddress);
        msg.SetDestinationAddress(scene.frontendAddress);
        QELMS_SendMessage(msg);
    }
    catch (...)
    {
        DeleteThreadData();
        throw;
    }
    DeleteThreadData();
}

void View::RenderControlThread()
{
    while (!stopRequested.load())
    {
        // Every wait ends on an event: the end of a script's queueing here,
        // an append, a task's completion or a stop inside Process.
        std::uint64_t script = 0;
        {
            std::unique_lock<std::mutex> lock(controlMutex);
            controlCondition.wait(lock, [this] { return stopRequested.load() || !scriptBuilding.load(); });
            script = scriptsQueued;
        }
        if (stopRequested.load())
            break;

        try
        {
            while (!stopRequested.load() && !scriptBuilding.load() && renderTasks.Process())
            {
            }
        }
        catch (...)
        {
            // A queued function failed outside the error type the queue
            // handles; its entry is gone and the script goes on.
        }

        // The flag is read first: StartRender clears it only after the new
        // script has cleared the queue's failure code, so an old failure is
        // never reported as the new render's.
        if (!failureReported.load() && !scriptBuilding.load() && renderTasks.IsDone() && renderTasks.Failed())
        {
            failureReported.store(true);
            try
            {
                // A failure without a code of its own carries its text, not
                // the catch-all code's.
                const int code = renderTasks.FailureCode(qel_base::Uncategorized);
                const std::string text = renderTasks.FailureText();
                const QELMSAddress frontend = viewData.GetSceneData()->frontendAddress;
                if (text.empty())
                    RenderBackend::SendViewFailedResult(viewData.GetViewId(), code, frontend);
                else
                    RenderBackend::SendViewFailedResult(
                        viewData.GetViewId(),
                        qel_base::Exception("View", __FILE__, __LINE__, code, text.c_str()), frontend);
            }
            catch (...)
            {
            }
        }

        // A failed queue does not wait in Process: wait for the next script
        // (which clears the failure) or the stop instead.
        if (renderTasks.Failed())
        {
            std::unique_lock<std::mutex> lock(controlMutex);
            controlCondition.wait(lock, [&] { return stopRequested.load() || scriptsQueued != script; });
        }
    }
}

} // namespace qel
