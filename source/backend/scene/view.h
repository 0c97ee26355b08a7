// One render of a parsed scene: turns the render options into the view data
// and a render script of photon, pretrace, preview and trace passes, and
// runs the script on a control thread of its own.
#ifndef QEL_BACKEND_SCENE_VIEW_H
#define QEL_BACKEND_SCENE_VIEW_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/viewdata.h"
#include "backend/support/taskqueue.h"
#include "base/qelmscpp.h"

namespace qel
{

class PhotonShootingStrategy;

// The most pixels a render takes on, however much memory the machine has:
// the largest image an output file holds.
constexpr std::uint64_t kMaxRenderPixels = 0x7FFFFFFFu;

// The memory this process can hold: the machine's physical memory, or less
// under an address-space limit; 0 when neither is known.
std::uint64_t UsableMemory();

// The bytes of the buffers that a render of width x height with these render
// options needs: the output image while it is held in memory (five floats a
// pixel; one larger than the image buffer memory "MIBM" lives on disk), the
// display (four bytes a pixel) and the frame buffer of real-time mode.
std::uint64_t RenderBufferBytes(std::uint64_t width, std::uint64_t height, const QELMS_Object& options);

// Checked once for every view, when its size arrives: raises "Image size W x
// H is too large for this machine's memory" when the image has more than
// kMaxRenderPixels pixels or its buffers need more than memory bytes (0:
// unknown, only the pixel count is checked).
void CheckImageSize(std::uint64_t width, std::uint64_t height, const QELMS_Object& options,
                    std::uint64_t memory);

class View
{
public:
    // The feature flags of the ten quality levels.
    static const unsigned int kQualityFlags[10];

    View(const std::shared_ptr<SceneData>& sd, unsigned int width, unsigned int height, int viewId);
    // Stops a running render and waits for the control thread.
    ~View();

    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Reads the render options and queues the whole render. Raises on an
    // invalid render area and on failures to set up the render.
    void StartRender(QELMS_Object& options);
    // Stops the render and reports it halted by the front end.
    void StopRender();
    void PauseRender();
    void ResumeRender();

    bool IsRendering();
    bool IsPaused();
    // Paused, and every render thread waits in its pause.
    bool IsHeld();
    bool Failed();

    // The render statistics of the tasks queued so far.
    void GetStatistics(QELMS_Object& renderStats);

    int GetViewId() const { return viewData.GetViewId(); }
    ViewData& GetViewData() { return viewData; }
    const ViewData& GetViewData() const { return viewData; }

    // What the options made of the anti-aliasing and preview settings, for
    // the trace passes and for inspection.
    struct TraceSettings
    {
        unsigned int tracingMethod = 0;
        unsigned int depth = 3;
        double threshold = 0.3;
        double confidence = 0.9;
        double jitter = 1.0;
        unsigned int previewStartSize = 1;
        unsigned int previewEndSize = 1;
        bool highReproducibility = false;
        int threads = 1;
    };
    const TraceSettings& GetTraceSettings() const { return settings; }

private:
    TaskQueue renderTasks;
    // Guards the thread-data list, which the back-end main thread fills and
    // the control thread empties.
    std::mutex threadDataMutex;
    std::vector<ViewThreadData*> viewThreadData;
    ViewData viewData;
    std::atomic<bool> stopRequested;
    // Set while StartRender fills the queue: the control thread then leaves
    // the queue alone, so that a task failing early cannot end the render
    // before the rest of the script is queued.
    std::atomic<bool> scriptBuilding;
    // Wakes the control thread when a script has been queued (or its
    // queueing failed) and when the view stops; the count of such scripts
    // lets a control thread that saw a render fail wait for the next one.
    std::mutex controlMutex;
    std::condition_variable controlCondition;
    std::uint64_t scriptsQueued;
    // Whether the failure of the current render has been reported.
    std::atomic<bool> failureReported;
    std::unique_ptr<std::thread> renderControlThread;
    TraceSettings settings;

    // What a block reset between passes restores: the blocks that every
    // pass leaves out, and the first block.
    struct BlockReset
    {
        std::shared_ptr<std::set<unsigned int>> skip;
        unsigned int firstBlock;
    };

    // The steps of StartRender that queue the script of the render.
    void QueueScript(const TraceSettings& ts, const ViewData::SceneSettings& sceneSettings,
                     const qel_base::GammaCurvePtr& antialiasingGamma, const BlockReset& reset);
    void AppendBlockReset(const BlockReset& reset);
    void QueuePhotonPasses(int threads, std::unique_ptr<PhotonShootingStrategy>& strategy);
    void QueueRadiosityPretrace(const TraceSettings& ts, const BlockReset& reset);
    void AppendTracePass(const TraceSettings& ts, const qel_base::GammaCurvePtr& antialiasingGamma,
                         unsigned int method, unsigned int previewSize, bool notFirst, bool final);
    void QueueTracePasses(const TraceSettings& ts, const qel_base::GammaCurvePtr& antialiasingGamma,
                          const BlockReset& reset);
    void QueueRenderEnd();

    void SetNextRectangle(TaskQueue& tq, const std::shared_ptr<std::set<unsigned int>>& bsl, unsigned int fs);
    void DispatchShutdownMessages(TaskQueue& tq);
    void SendStatistics(TaskQueue& tq);
    void RenderControlThread();
    // Queues the task and keeps its thread data.
    void AppendTask(Task* task);
    // Deletes the thread data of every task in the list.
    void DeleteThreadData();
};

} // namespace qel

#endif
