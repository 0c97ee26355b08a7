#include "backend/render/tracetask.h"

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

} // namespace

TraceTask::TraceTask(ViewData* vd, unsigned int tm, double js, double aat, double aac, unsigned int aad,
                     const qel_base::GammaCurvePtr& aag, unsigned int ps, bool psnf, bool fp, bool hr)
    : RenderTask(vd), tracingMethod(tm), jitterScale(js), aaThreshold(aat), aaConfidence(aac), aaDepth(aad),
      aaGamma(aag), previewSize(ps), notFirstPreviewPass(psnf), finalPass(fp), highReproducibility(hr)
{
}

TraceTask::~TraceTask()
{
    // The run uses the block vectors: it must end before they go.
    Stop();
}

void TraceTask::Run()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    qel_base::QELRect rect;
    unsigned int serial = 0;

    while (viewData->GetNextRectangle(rect, serial))
    {
        Cooperate();
        if (previewSize == 0)
        {
            TraceBlock(rect, serial);
            // One sample per pixel of the full pass.
            if (td != nullptr)
            {
                td->Stats()[Number_Of_Pixels] += rect.GetArea();
                td->Stats()[Number_Of_Samples] += rect.GetArea();
            }
        }
        else
            TracePreviewBlock(rect, serial);
        if (td != nullptr)
            td->AfterTile();
    }

    viewData->SetHighestTraceLevel(1);
}

void TraceTask::TraceBlock(const qel_base::QELRect& rect, unsigned int serial)
{
    const RGBFTColour& background = GetSceneData()->backgroundColour;
    pixels.assign(std::size_t(rect.GetArea()), background);
    viewData->CompletedRectangle(rect, serial, pixels, 1, finalPass, 1.0f, nullptr);
}

void TraceTask::TracePreviewBlock(const qel_base::QELRect& rect, unsigned int serial)
{
    const RGBFTColour& background = GetSceneData()->backgroundColour;
    const std::uint64_t size = previewSize;
    const std::uint64_t doubled = size * 2;

    positions.clear();
    colours.clear();
    // 64-bit coordinates: stepping past the last row or column of a block at
    // the edge of a 32-bit image must not wrap.
    for (std::uint64_t y = FirstOnGrid(rect.top, size); y <= rect.bottom; y += size)
    {
        for (std::uint64_t x = FirstOnGrid(rect.left, size); x <= rect.right; x += size)
        {
            if (notFirstPreviewPass && x % doubled == 0 && y % doubled == 0)
                continue;
            positions.emplace_back(double(x), double(y));
            colours.push_back(background);
        }
    }
    viewData->CompletedRectangle(rect, serial, positions, colours, previewSize, finalPass, 1.0f, nullptr);
}

void TraceTask::Stopped() {}

void TraceTask::Finish()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kTraceTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
