// The per-render data of a view, shared by its render tasks: image size and
// render area, the division of the area into square blocks and their
// hand-out, the pixel counters behind the progress messages, the view's own
// camera and radiosity cache, and the frame buffer of real-time mode.
#ifndef QEL_BACKEND_SCENE_VIEWDATA_H
#define QEL_BACKEND_SCENE_VIEWDATA_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/lighting/radiosity.h"
#include "backend/math/vector.h"
#include "backend/scene/camera.h"
#include "backend/scene/scenedata.h"
#include "base/blocklayout.h"

namespace qel
{

class ViewData;

// The frame buffer of real-time mode.
class RTRData
{
public:
    RTRData(ViewData& vd, int threads);
    ~RTRData();

    RTRData(const RTRData&) = delete;
    RTRData& operator=(const RTRData&) = delete;

    // Called by a render thread that has finished its share of a frame:
    // waits (at most 3 s) for the other threads, and the last one restarts
    // the block hand-out for the next frame. Returns the camera of the next
    // frame in clockless animation, else null.
    const Camera* CompletedFrame();

    // Sends the finished frame and its progress to the front end. Called by
    // the view data when the frame's last block has been collected.
    void SendFrame();

    unsigned int GetFrameCount() const;

    std::vector<float> rtrPixels;

private:
    unsigned int numFrames;
    int numThreads;
    int numThreadsCompleted;
    ViewData& viewData;
    mutable std::mutex counterMutex;
    std::condition_variable event;
    std::uint64_t numPixelsCompleted;
    // Advanced each time all threads have met, so that waiters of one frame
    // are not confused with arrivals for the next.
    std::uint64_t barrierGeneration;
    unsigned int width;
    unsigned int height;
};

class ViewData
{
public:
    // Per-block state that one pass leaves for a later one. The view data
    // owns every info it is given: a task must not delete an info it was
    // handed; it gives back a new one (or null) and the view data frees the
    // one it replaces.
    class BlockInfo
    {
    public:
        virtual ~BlockInfo() = default;
    };

    // The scene settings as this view's render uses them: the parsed ones
    // cut down by the render's quality and options. Each view keeps its own
    // copy, set before its tasks start, so that starting one view never
    // changes what the tasks of another read.
    struct SceneSettings
    {
        bool radiosityEnabled = false;
        bool vainPretrace = true;
        bool photonsEnabled = false;
        bool useSubsurface = false;
        int photonMaxTraceLevel = 10;
        double photonAdcBailout = 0.001;
        // The photon spacing of this render: the scene's spacing, which the
        // photon estimation may adjust to the scene's photon count. Kept
        // here, never in the scene data, so that every render and every
        // view starts again from the scene's own value.
        double photonSpacing = 0.0;
    };

    explicit ViewData(const std::shared_ptr<SceneData>& sd);
    ~ViewData();

    ViewData(const ViewData&) = delete;
    ViewData& operator=(const ViewData&) = delete;

    // Next block of a trace pass; false when none is left.
    bool GetNextRectangle(qel_base::QELRect& rect, unsigned int& serial);
    // Next block of a radiosity pretrace pass with its info; stride 0 is the
    // pretrace that runs all its steps in one pass over the blocks.
    bool GetNextRectangle(qel_base::QELRect& rect, unsigned int& serial, BlockInfo*& blockInfo,
                          unsigned int stride);

    // Records a block as done, without pixels.
    void CompletedRectangle(const qel_base::QELRect& rect, unsigned int serial, float completion,
                            BlockInfo* blockInfo);
    // Delivers a block's pixels (one per pixel of rect, row by row from the
    // top), then records it as done.
    void CompletedRectangle(const qel_base::QELRect& rect, unsigned int serial,
                            const std::vector<RGBFTColour>& pixels, unsigned int size, bool final,
                            float completion, BlockInfo* blockInfo);
    // Delivers scattered samples of a block, then records it as done.
    void CompletedRectangle(const qel_base::QELRect& rect, unsigned int serial,
                            const std::vector<Vector2d>& positions, const std::vector<RGBFTColour>& colours,
                            unsigned int size, bool final, float completion, BlockInfo* blockInfo);

    // Starts a new pass: skip these blocks, begin at first.
    void SetNextRectangle(const std::set<unsigned int>& bsl, unsigned int first);
    void SetHighestTraceLevel(unsigned int htl);

    unsigned int GetQualityFeatureFlags() const { return qualityFlags; }
    const SceneSettings& GetSceneSettings() const { return sceneSettings; }
    RadiosityCache& GetRadiosityCache() { return radiosityCache; }

    // Read accessors of the render tasks.
    unsigned int GetWidth() const { return width; }
    unsigned int GetHeight() const { return height; }
    const qel_base::QELRect& GetRenderArea() const { return renderArea; }
    unsigned int GetBlockSize() const { return blockSize; }
    unsigned int GetBlocksAcross() const { return blockWidth; }
    unsigned int GetBlocksDown() const { return blockHeight; }
    unsigned int GetBlockCount() const { return blockWidth * blockHeight; }
    const Camera& GetCamera() const { return camera; }
    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }
    int GetViewId() const { return viewId; }
    bool GetRealTimeRaytracing() const { return realTimeRaytracing; }
    RTRData* GetRTRData() const { return rtrData.get(); }
    unsigned int GetHighestTraceLevel() const;
    unsigned int GetRenderPattern() const { return renderPattern; }
    unsigned int GetBlockStep() const { return blockStep; }
    int GetQuality() const { return quality; }
    std::uint64_t GetPixelsHandedOut() const;
    std::uint64_t GetPixelsCompleted() const { return pixelsCompleted.load(); }

    // Set by the view before any task starts.
    void SetViewId(int id) { viewId = id; }
    // Sets the image size, the render area (inside the image, left not
    // right of right, top not below bottom) and the block size (at least
    // 1), and divides the area into blocks. Earlier block infos are freed.
    // Raises on an invalid area or block size.
    void SetRenderArea(unsigned int imageWidth, unsigned int imageHeight, const qel_base::QELRect& area,
                       unsigned int size);
    void SetRenderPattern(unsigned int pattern) { renderPattern = pattern; }
    void SetBlockStep(unsigned int step) { blockStep = step; }
    void SetQuality(int q, unsigned int flags)
    {
        quality = q;
        qualityFlags = flags;
    }
    void SetCamera(const Camera& c) { camera = c; }
    // Set by the view before any task starts.
    void SetSceneSettings(const SceneSettings& s) { sceneSettings = s; }
    // Real-time mode with a frame buffer of the current image size for the
    // given number of render threads (below 1 counts as 1); off frees the
    // buffer. Set after the render area.
    void SetRealTimeRaytracing(bool on, int threads);

    // Block column and row of the index-th block handed out.
    void getBlockXY(unsigned int nb, unsigned int& x, unsigned int& y) const;

private:
    friend class RTRData;

    qel_base::QELRect BlockRect(unsigned int x, unsigned int y) const;
    bool Conflicts(unsigned int block, unsigned int stride) const;
    void ReplaceBlockInfo(unsigned int serial, BlockInfo* info);
    void FreeBlockInfos();
    bool FrameCompleteLocked() const;
    void SendProgress(std::uint64_t justCompleted);

    // Pixels of every block handed out since the render started.
    std::uint64_t pixelsHandedOut;
    // Pixels handed out in the current pass.
    std::uint64_t pixelsHandedOutInPass;
    // Pixels completed in the current pass.
    std::atomic<std::uint64_t> pixelsCompleted;
    unsigned int nextBlock;
    mutable std::mutex nextBlockMutex;
    mutable std::mutex setBlockMutex;
    bool nextBlockWrapped;
    unsigned int highestTraceLevel;
    unsigned int width;
    unsigned int height;
    unsigned int blockWidth;
    unsigned int blockHeight;
    unsigned int blockSize;
    std::set<unsigned int> blockSkipList;
    std::set<unsigned int> blockBusyList;
    std::set<unsigned int> blockPostponedList;
    std::vector<BlockInfo*> blockInfoList;
    qel_base::QELRect renderArea;
    Camera camera;
    RadiosityCache radiosityCache;
    std::shared_ptr<SceneData> sceneData;
    int viewId;
    bool realTimeRaytracing;
    std::unique_ptr<RTRData> rtrData;
    unsigned int renderPattern;
    unsigned int blockStep;
    int quality;
    unsigned int qualityFlags;
    SceneSettings sceneSettings;
};

} // namespace qel

#endif
