#include "backend/render/tracetask.h"

#include <algorithm>
#include <cstdint>

#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace qel
{

namespace
{

// The first multiple of step at or after from.
std::uint64_t FirstOnGrid(std::uint64_t from, std::uint64_t step)
{
    return (from + step - 1) / step * step;
}

SceneThreadData* SceneThreadDataOf(Task& task)
{
    auto* td = dynamic_cast<SceneThreadData*>(task.GetDataPtr());
    if (td == nullptr)
        throw qel_base::Exception("TraceTask", __FILE__, __LINE__, qel_base::NullPointer,
                                  "Internal error: a trace task without thread data");
    return td;
}

} // namespace

TraceTask::TraceTask(ViewData* vd, unsigned int tm, double js, double aat, double aac, unsigned int aad,
                     const qel_base::GammaCurvePtr& aag, unsigned int ps, bool psnf, bool fp, bool hr)
    : RenderTask(vd), aaMethod(tm), aaJitter(js), aaThreshold(aat), aaConfidence(aac), aaDepth(aad),
      previewSize(ps), previewSkip(psnf), finalPass(fp), highReproducibility(hr), aaGamma(aag),
      tracePixel(vd, SceneThreadDataOf(*this), unsigned(std::max(vd->GetSceneData()->parsedMaxTraceLevel, 0)),
                 vd->GetSceneData()->parsedAdcBailout, vd->GetQualityFeatureFlags(), cooperate, media,
                 radiosity, false),
      cooperate(*this), media(SceneThreadDataOf(*this), &tracePixel, &photonGatherer),
      radiosity(vd->GetSceneData(), SceneThreadDataOf(*this), vd->GetSceneData()->radiositySettings,
                vd->GetRadiosityCache(), cooperate, fp, vd->GetCamera().location),
      photonGatherer(&vd->GetSceneData()->mediaPhotonMap, vd->GetSceneData()->photonSettings)
{
    ThreadData().qualityFlags = vd->GetQualityFeatureFlags();
}

TraceTask::~TraceTask()
{
    // The run uses the tracer and the block vectors: it must end before they
    // go.
    Stop();
}

SceneThreadData& TraceTask::ThreadData() const
{
    return *static_cast<SceneThreadData*>(GetDataPtr());
}

void TraceTask::Run()
{
    switch (aaMethod)
    {
    case 0:
    default:
        // Methods 1 to 3 (supersampling) trace one ray per pixel until
        // anti-aliasing joins the task.
        if (previewSize != 0)
            SimpleSamplingM0P();
        else
            SimpleSamplingM0();
        break;
    }

    viewData->SetHighestTraceLevel(tracePixel.GetHighestTraceLevel());
}

bool TraceTask::NextBlock(qel_base::QELRect& rect, unsigned int& serial)
{
    if (!viewData->GetNextRectangle(rect, serial))
        return false;
    radiosity.BeforeTile(highReproducibility ? int(serial) : 0, 255);
    return true;
}

void TraceTask::EndBlock()
{
    radiosity.AfterTile();
    ThreadData().AfterTile();
}

void TraceTask::TracePosition(double x, double y, RGBFTColour& colour)
{
    colour = RGBFTColour();
    tracePixel(x, y, double(viewData->GetWidth()), double(viewData->GetHeight()), colour, 0);
}

void TraceTask::SimpleSamplingM0()
{
    RenderStatistics& stats = ThreadData().Stats();
    qel_base::QELRect rect;
    unsigned int serial = 0;

    while (NextBlock(rect, serial))
    {
        pixels.clear();
        pixels.reserve(std::size_t(rect.GetArea()));
        for (unsigned int y = rect.top; y <= rect.bottom; ++y)
        {
            for (unsigned int x = rect.left; x <= rect.right; ++x)
            {
                RGBFTColour colour;
                TracePosition(double(x), double(y), colour);
                ++stats[Number_Of_Pixels];
                // One sample per pixel of a full pass.
                ++stats[Number_Of_Samples];
                pixels.push_back(colour);
                cooperate();
            }
        }
        EndBlock();
        viewData->CompletedRectangle(rect, serial, pixels, 1, finalPass, 1.0f, nullptr);
        cooperate();
    }
}

void TraceTask::SimpleSamplingM0P()
{
    RenderStatistics& stats = ThreadData().Stats();
    const std::uint64_t size = previewSize;
    const std::uint64_t doubled = size * 2;
    qel_base::QELRect rect;
    unsigned int serial = 0;

    while (NextBlock(rect, serial))
    {
        positions.clear();
        colours.clear();
        const std::size_t across = std::size_t((std::uint64_t(rect.right) - rect.left) / size + 1);
        const std::size_t down = std::size_t((std::uint64_t(rect.bottom) - rect.top) / size + 1);
        positions.reserve(across * down);
        colours.reserve(across * down);
        // Positions on the image's grid of the cell size (for a block whose
        // corner lies on it: the corner plus multiples of the size). 64-bit
        // coordinates: stepping past the last row or column of a block at
        // the edge of a 32-bit image must not wrap.
        for (std::uint64_t y = FirstOnGrid(rect.top, size); y <= rect.bottom; y += size)
        {
            for (std::uint64_t x = FirstOnGrid(rect.left, size); x <= rect.right; x += size)
            {
                // The previous, twice as coarse pass traced these.
                if (previewSkip && x % doubled == 0 && y % doubled == 0)
                    continue;
                RGBFTColour colour;
                TracePosition(double(x), double(y), colour);
                ++stats[Number_Of_Pixels];
                positions.emplace_back(double(x), double(y));
                colours.push_back(colour);
                cooperate();
            }
        }
        EndBlock();
        // A block that yielded no new position sends no pixels.
        if (positions.empty())
            viewData->CompletedRectangle(rect, serial, 1.0f, nullptr);
        else
            viewData->CompletedRectangle(rect, serial, positions, colours, previewSize, finalPass, 1.0f,
                                         nullptr);
        cooperate();
    }
}

void TraceTask::Stopped() {}

void TraceTask::Finish()
{
    SceneThreadData& td = ThreadData();
    td.timeType = SceneThreadData::kTraceTime;
    td.cpuTime = ConsumedCPUTime();
    td.realTime = ConsumedRealTime();
}

} // namespace qel
