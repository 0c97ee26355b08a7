/*
 * Traces one step of one block per round of the loop in Run, until the view data has no more to
 * hand out. What must survive between a block's steps (step count, subdivision, sub-blocks still
 * queued, share reported) lives in its block info, not in the task. Within a round, BeforeTile and
 * AfterTile bracket the tracing; each sub-block is sampled, then either dropped or split and
 * queued again for the next step. The round ends by giving back the samples, the share of work
 * done and, if steps remain, the info.
 */
#include "backend/render/radiositytask.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/randomsequences.h"

namespace qel
{

namespace
{

// Length of the jitter table of a pretrace run.
constexpr std::uint64_t kJitterCount = 2047;
// A sub-block is judged only once it took this many samples.
constexpr unsigned int kMinimumSubBlockSamples = 9;

// The constructor's initialisers call this too, so a task without thread data fails while it is
// being built, before Run can start.
SceneThreadData* SceneThreadDataOf(Task& task)
{
    auto* td = dynamic_cast<SceneThreadData*>(task.GetDataPtr());
    if (td == nullptr)
        throw qel_base::Exception("RadiosityTask", __FILE__, __LINE__, qel_base::NullPointer,
                                  "Internal error: a radiosity task without thread data");
    return td;
}

// Halves startSize once per level but never goes below endSize: from 32 to 4 the levels give 32,
// 16, 8, 4, 4 and so on.
double PixelSize(unsigned int level, double startSize, double endSize)
{
    // The clamp keeps the negated level within int; a shift by 4096 already takes any finite
    // double to zero, so the result is the same.
    return std::max(std::ldexp(startSize, -int(std::min(level, 4096u))), endSize);
}

// The share of a block's work done in its step l of n: the steps weigh
// 1, 4, 16, ... as their sample counts do. Computed in double precision, as
// 4^n overflows single precision from 64 steps on.
float StepShare(unsigned int l, unsigned int n)
{
    // The sum of 4^k for k below n. For n = 3 it is 21, which makes the shares 1/21, 4/21 and
    // 16/21.
    const double total = (std::ldexp(1.0, 2 * int(n)) - 1.0) / 3.0;
    return float(std::ldexp(1.0, 2 * int(l)) / total);
}

} // namespace

// One sub-block in a 1 by 1 grid is the whole block, so the first step samples all of it.
RadiosityTask::RadiosityBlockInfo::RadiosityBlockInfo()
{
    subBlocks.emplace(0, 0);
}

// The tracer is built first and is handed cooperate, media and radiosity before their constructors
// have run, so it may only bind them there, not use them. A step count of 0 becomes 1, and a
// negative trace level limit becomes 0.
RadiosityTask::RadiosityTask(ViewData* vd, double ss, double es, unsigned int first, unsigned int n,
                             unsigned int s)
    : RenderTask(vd),
      tracePixel(vd, SceneThreadDataOf(*this), unsigned(std::max(vd->GetSceneData()->parsedMaxTraceLevel, 0)),
                 vd->GetSceneData()->parsedAdcBailout, vd->GetQualityFeatureFlags(), cooperate, media,
                 radiosity, !vd->GetSceneSettings().vainPretrace),
      startSize(ss), endSize(es),
      adaptiveNearestCount(float(vd->GetSceneData()->radiositySettings.nearestCountAPT)), cooperate(*this),
      media(SceneThreadDataOf(*this), &tracePixel, &photonGatherer),
      radiosity(vd->GetSceneData(), SceneThreadDataOf(*this), vd->GetSceneData()->radiositySettings,
                vd->GetRadiosityCache(), cooperate, false, vd->GetCamera().location),
      photonGatherer(&vd->GetSceneData()->mediaPhotonMap, vd->GetSceneData()->photonSettings),
      firstStep(first), steps(n < 1 ? 1 : n), stride(s)
{
}

RadiosityTask::~RadiosityTask()
{
    // The run uses the tracer and the sample vectors: it must end before
    // they go.
    Stop();
}

void RadiosityTask::Run()
{
    SceneThreadData& td = *SceneThreadDataOf(*this);
    const RandomDoubleSequence jitterTable(-1.0, 1.0, kJitterCount);
    RandomDoubleSequence::Generator random(&jitterTable, 0);
    const double width = double(viewData->GetWidth());
    const double height = double(viewData->GetHeight());

    qel_base::QELRect rect;
    unsigned int serial = 0;
    ViewData::BlockInfo* given = nullptr;

    while (viewData->GetNextRectangle(rect, serial, given, stride))
    {
        // The view data owns the info it hands out and frees it when another
        // (or none) comes back; a fresh one is this task's until given back.
        auto* info = dynamic_cast<RadiosityBlockInfo*>(given);
        // Frees a fresh info if an exception leaves the round or the block is finished; only
        // release() below passes it on.
        std::unique_ptr<RadiosityBlockInfo> fresh;
        if (info == nullptr)
        {
            fresh = std::make_unique<RadiosityBlockInfo>();
            info = fresh.get();
        }

        // The block's own step l sets pixel size and share, while the radiosity calls and the seed
        // take the step number counted from firstStep.
        const unsigned int l = info->pass;
        const unsigned int step = firstStep + l;
        tracePixel.StartBlock(serial);
        media.StartBlock(serial);
        radiosity.BeforeTile(stride != 0 ? int(serial % stride) : 0, step);
        radiosity.StartBlock(serial, step);
        // The seed depends only on step and serial, so a block's jitter does not depend on which
        // thread takes it.
        random.SetSeed(std::uint64_t(step) * 17 + std::uint64_t(serial) * 13);

        const double ps = PixelSize(l, startSize, endSize);
        const double left = double(rect.left);
        const double top = double(rect.top);
        // The right and bottom edges are inclusive, hence the added 1.
        const double w = double(rect.right) - left + 1.0;
        const double h = double(rect.bottom) - top + 1.0;
        // The first multiple of ps from half a pixel before the edge on. Counting from the image's
        // origin lets neighbouring blocks share one grid: with ps = 8, left = 32 gives 32 and left
        // = 33 gives 40.
        const double gx = std::ceil((left - 0.5) / ps) * ps;
        const double gy = std::ceil((top - 0.5) / ps) * ps;
        // A sample lies near the middle of its square of ps pixels, at most one pixel off: ps = 8
        // gives offset 3.5 and jitter 1, ps = 1 gives 0 and 0.5.
        const double jitter = std::min(ps / 2.0, 1.0);
        const double offset = (ps - 1.0) / 2.0;

        unsigned int nx = 1, ny = 1;
        if (adaptiveNearestCount != 0.0f)
        {
            const double next = PixelSize(l + 1, startSize, endSize);
            // Splits so that a part keeps about four samples of the next step across. With w = 32,
            // next = 4 and subdivX = 1 there are 8 samples, so nx = 2.
            nx = std::max(1u, unsigned(int((w + next - 1.0) / next) / (4 * int(info->subdivX))));
            ny = std::max(1u, unsigned(int((h + next - 1.0) / next) / (4 * int(info->subdivY))));
        }

        positions.clear();
        colours.clear();
        // Taken before the loop, which appends the next step's sub-blocks to the same queue; they
        // must not be traced in this step.
        const std::size_t queued = info->subBlocks.size();
        for (std::size_t i = 0; i < queued; ++i)
        {
            const RadiositySubBlockInfo sub = info->subBlocks.front();
            radiosity.ResetTopLevelStats();
            // Sub-blocks are half-open, from xs up to but not including xe, so a grid point on a
            // shared edge belongs to one of them only.
            const double xs = left + double(sub.x) * w / double(info->subdivX);
            const double xe = xs + w / double(info->subdivX);
            const double ys = top + double(sub.y) * h / double(info->subdivY);
            const double ye = ys + h / double(info->subdivY);

            unsigned int samples = 0;
            for (double y = gy; y < ye; y += ps)
            {
                if (y < ys)
                    continue;
                for (double x = gx; x < xe; x += ps)
                {
                    if (x < xs)
                        continue;
                    // Drawn in separate statements because the order in which call arguments are
                    // evaluated is not fixed.
                    const double r1 = random();
                    const double r2 = random();
                    RGBFTColour colour;
                    tracePixel(x + offset + r1 * jitter, y + offset + r2 * jitter, width, height, colour, 0);
                    // Records the grid point, not the jittered place that was traced.
                    positions.emplace_back(x, y);
                    colours.push_back(colour);
                    cooperate();
                    ++samples;
                }
            }

            long queries = 0;
            float reuse = 0.0f;
            radiosity.GetTopLevelStats(queries, reuse);
            // Without queries there is nothing to gather here, even with the adaptive count off;
            // testing that first also avoids a division by zero. Otherwise the mean reuse decides:
            // 400 over 40 queries is 10, which meets a nearest count of 8.
            const bool done = samples >= kMinimumSubBlockSamples &&
                              (queries == 0 || (adaptiveNearestCount != 0.0f &&
                                                reuse / float(queries) >= adaptiveNearestCount));

            info->subBlocks.pop();
            if (!done)
                for (unsigned int cy = 0; cy < ny; ++cy)
                    for (unsigned int cx = 0; cx < nx; ++cx)
                        info->subBlocks.emplace(std::uint16_t(sub.x * nx + cx),
                                                std::uint16_t(sub.y * ny + cy));
        }

        td.Stats()[Number_Of_Pixels] += positions.size();
        radiosity.AfterTile();

        info->pass = std::uint16_t(l + 1);
        float share;
        RadiosityBlockInfo* back = nullptr;
        // A block can end early, when no sub-block is left. The last share is whatever is missing
        // from 1: a block of 3 steps that ends after its second reports 1/21, then 20/21.
        if (info->pass >= steps || info->subBlocks.empty())
            share = 1.0f - info->completion;
        else
        {
            share = StepShare(l, steps);
            info->subdivX = std::uint16_t(info->subdivX * nx);
            info->subdivY = std::uint16_t(info->subdivY * ny);
            info->completion += share;
            back = info;
        }
        // The info is about to go back to the view data, so the task must give up ownership first.
        // For an info that came from the view data, fresh is empty and this does nothing.
        if (back != nullptr)
            (void)fresh.release();

        td.AfterTile();
        // A coarse grid can miss a block: with ps = 64, a block from 32 to 63 has its first grid
        // point at 64. Its sub-block stays queued, having too few samples to be judged.
        if (positions.empty())
            viewData->CompletedRectangle(rect, serial, share, back);
        else
        {
            // The first of many steps can have a pixel size far beyond any
            // image; a square larger than the image stands for the same.
            const unsigned size = unsigned(std::min(std::ceil(ps), double(1u << 30)));
            viewData->CompletedRectangle(rect, serial, positions, colours, size, false, share, back);
        }
    }

    viewData->SetHighestTraceLevel(tracePixel.GetHighestTraceLevel());
}

void RadiosityTask::Stopped() {}

// Stores the run's times in the thread data; unlike SceneThreadDataOf, it returns quietly when
// there is none.
void RadiosityTask::Finish()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kRadiosityTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
