/*
 * Traces an image block by block with one of five sampling loops, which Run picks from the
 * anti-aliasing method and, without anti-aliasing, the preview size. Each loop brackets its work
 * between NextBlock, which prepares the tracer, media and radiosity for the block's serial number,
 * and EndBlock, then hands the colours to the view data. All rays pass through TracePosition,
 * which also counts lens samples. SmartBlock holds a block and its surrounding ring for the two
 * methods that compare neighbouring positions. The loops share the thread data's statistics and
 * call cooperate after each traced position, so a stop or pause takes effect inside a block.
 */
#include "backend/render/tracetask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "backend/math/chi2.h"
#include "backend/render/jitter.h"
#include "backend/support/randomsequences.h"

#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace qel
{

namespace
{

// The first multiple of step at or after from.
std::uint64_t FirstOnGrid(std::uint64_t from, std::uint64_t step)
{
    // Integer division rounds down, so adding step - 1 first rounds up: from 5 and step 4 give 8 /
    // 4 * 4 = 8, and from 8 gives 11 / 4 * 4 = 8 as well. A step of 0 would divide by zero; Run
    // takes the mosaic path only for a non-zero size.
    return (from + step - 1) / step * step;
}

// The mean of four colours, summed in single precision; a quarter of a float
// sum is exact whether divided in double or multiplied in single precision.
void AverageOfFour(const RGBFTColour& a, const RGBFTColour& b, const RGBFTColour& c, const RGBFTColour& d,
                   RGBFTColour& result)
{
    // The sum is a copy, so result may be one of the four inputs.
    RGBFTColour sum = a;
    sum += b;
    sum += c;
    sum += d;
    for (std::size_t k = 0; k < 5; ++k)
        result[k] = sum[k] * 0.25f;
}

SceneThreadData* SceneThreadDataOf(Task& task)
{
    // The constructor passes through this check while it builds the tracer, so a task with missing
    // or foreign thread data fails there, before any block is taken.
    auto* td = dynamic_cast<SceneThreadData*>(task.GetDataPtr());
    if (td == nullptr)
        throw qel_base::Exception("TraceTask", __FILE__, __LINE__, qel_base::NullPointer,
                                  "Internal error: a trace task without thread data");
    return td;
}

} // namespace

// The ring needs two columns of h, two rows of w and four corners: a block of 8 x 4 has 32 pixels
// and 2 * 8 + 2 * 4 + 4 = 28 ring slots. All flags start as not done.
SmartBlock::SmartBlock(int bx, int by, int w, int h)
    : border(std::size_t(2 * w + 2 * h + 4)), pixels(std::size_t(w) * std::size_t(h)),
      borderDone(std::size_t(2 * w + 2 * h + 4), false), pixelDone(std::size_t(w) * std::size_t(h), false),
      x(bx), y(by), width(w), height(h)
{
}

// Slots 0 to 3 are the corners, followed by the left column, top row, right column and bottom row.
// For an 8 x 4 block at (16, 16), position (15, 18) has c = -1 and r = 2, hence slot 6 and offset
// -7. How far outside a position lies is dropped, so (10, 18) shares that slot.
long long SmartBlock::GetOffset(long long px, long long py) const
{
    const long long c = px - x;
    const long long r = py - y;
    const long long w = width;
    const long long h = height;
    const bool left = c < 0, right = c >= w, above = r < 0, below = r >= h;
    if (!left && !right && !above && !below)
        return c + r * w;
    long long slot;
    if (above)
        slot = left ? 0 : right ? 1 : 4 + h + c;
    else if (below)
        slot = left ? 2 : right ? 3 : 4 + 2 * h + w + c;
    else
        slot = left ? 4 + r : 4 + h + w + r;
    // The extra -1 keeps slot 0 apart from pixel 0: ring offsets start at -1 and go down, pixel
    // offsets start at 0 and go up. Readers undo it with -1 - offset, which turns -7 back into 6.
    return -1 - slot;
}

const RGBFTColour& SmartBlock::operator()(long long px, long long py) const
{
    const long long offset = GetOffset(px, py);
    return offset >= 0 ? pixels[std::size_t(offset)] : border[std::size_t(-1 - offset)];
}

// Flags use the same offsets as the colours, so a position's flag and colour lie at the same index
// of their vectors.
bool SmartBlock::GetFlag(long long px, long long py) const
{
    const long long offset = GetOffset(px, py);
    return offset >= 0 ? pixelDone[std::size_t(offset)] : borderDone[std::size_t(-1 - offset)];
}

void SmartBlock::SetFlag(long long px, long long py, bool value)
{
    const long long offset = GetOffset(px, py);
    if (offset >= 0)
        pixelDone[std::size_t(offset)] = value;
    else
        borderDone[std::size_t(-1 - offset)] = value;
}

// The depth is clamped to 1 to 9 because the methods divide by it and shift by it: 9 gives a
// subdivision buffer of 513 x 513 cells and a stochastic limit of 262144 samples per pixel. A
// negative trace level becomes 0 before the conversion to unsigned, which would otherwise make it
// huge.
TraceTask::TraceTask(ViewData* vd, unsigned int tm, double js, double aat, double aac, unsigned int aad,
                     const qel_base::GammaCurvePtr& aag, unsigned int ps, bool psnf, bool fp, bool hr)
    : RenderTask(vd), aaMethod(tm), aaJitter(js), aaThreshold(aat), aaConfidence(aac),
      aaDepth(std::clamp(aad, 1u, 9u)), previewSize(ps), previewSkip(psnf), finalPass(fp),
      highReproducibility(hr), aaGamma(aag),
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
    // The unchecked cast relies on the constructor, which has already verified the type through
    // SceneThreadDataOf.
    return *static_cast<SceneThreadData*>(GetDataPtr());
}

// An unknown method number is treated as AA_NONE. The preview size counts only in that case; the
// other methods ignore it.
void TraceTask::Run()
{
    switch (aaMethod)
    {
    case AA_NON_ADAPTIVE:
        NonAdaptiveSupersamplingM1();
        break;
    case AA_ADAPTIVE:
        AdaptiveSupersamplingM2();
        break;
    case AA_STOCHASTIC:
        StochasticSupersamplingM3();
        break;
    case AA_NONE:
    default:
        if (previewSize != 0)
            SimpleSamplingM0P();
        else
            SimpleSamplingM0();
        break;
    }

    // Reported once, after the last block, since the tracer is kept for the whole run.
    viewData->SetHighestTraceLevel(tracePixel.GetHighestTraceLevel());
}

// On false no block was started, so the caller leaves its loop without calling EndBlock. On true
// the caller must finish the block with EndBlock before it asks for the next one.
bool TraceTask::NextBlock(qel_base::QELRect& rect, unsigned int& serial)
{
    if (!viewData->GetNextRectangle(rect, serial))
        return false;
    // An image depends only on the scene and the options, not on which
    // thread traced which block before this one.
    tracePixel.StartBlock(serial);
    media.StartBlock(serial);
    // Only with high reproducibility does this call receive the block's own number; otherwise it
    // gets 0 for each block.
    radiosity.BeforeTile(highReproducibility ? int(serial) : 0, 255);
    radiosity.StartBlock(serial, 255);
    return true;
}

// The sampling loops call this after a block's last ray and before they deliver its colours.
void TraceTask::EndBlock()
{
    radiosity.AfterTile();
    ThreadData().AfterTile();
}

void TraceTask::TracePosition(double x, double y, RGBFTColour& colour, unsigned int stochasticCount)
{
    // The target may be a block slot or other reused storage, so it is reset before the tracer
    // receives it.
    colour = RGBFTColour();
    const unsigned int taken = tracePixel(x, y, double(viewData->GetWidth()), double(viewData->GetHeight()),
                                          colour, stochasticCount);
    // The lens samples beyond the position's first.
    if (taken > 1)
        ThreadData().Stats()[Number_Of_Samples] += taken - 1;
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
            // Both bounds are inclusive, and the row-by-row order gives the delivered vector its
            // layout: pixel (c, r) of the block lies at c + r * width.
            for (unsigned int x = rect.left; x <= rect.right; ++x)
            {
                RGBFTColour colour;
                TracePosition(double(x), double(y), colour);
                ++stats[Number_Of_Pixels];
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
        // An upper bound for the reservation: columns 0 to 31 with size 8 give 31 / 8 + 1 = 4. A
        // block whose corner is off the grid, or a pass that skips positions, may fill less.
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
            // With size 8 and previewSkip set, (16, 32) is left out because both coordinates are
            // multiples of 16, while (24, 32) and (16, 40) are traced. One grid position in four
            // is thus skipped.
            for (std::uint64_t x = FirstOnGrid(rect.left, size); x <= rect.right; x += size)
            {
                // The previous, twice as coarse pass traced these.
                if (previewSkip && x % doubled == 0 && y % doubled == 0)
                    continue;
                RGBFTColour colour;
                TracePosition(double(x), double(y), colour);
                ++stats[Number_Of_Pixels];
                // Positions and colours grow together: entry n of one belongs to entry n of the
                // other, as skipped cells leave no placeholder in either.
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

// Only red, green and blue go through the curve; filter and transmit stay as they are. Without a
// curve, or with a neutral one, the colour is returned unchanged. The result serves comparisons,
// while the averages are taken from the unencoded colours.
RGBFTColour TraceTask::Encode(const RGBFTColour& c) const
{
    if (!aaGamma || aaGamma->IsNeutral())
        return c;
    return RGBFTColour(aaGamma->Encode(c.red()), aaGamma->Encode(c.green()), aaGamma->Encode(c.blue()),
                       c.filter(), c.transmit());
}

// The channel differences add up, so several small ones can reach the threshold together: (0.5,
// 0.5, 0.5) against (0.4, 0.5, 0.3) with equal transmit gives 0.3. Filter is not compared.
double TraceTask::Difference(const RGBFTColour& a, const RGBFTColour& b)
{
    const float rgb =
        std::fabs(a.red() - b.red()) + std::fabs(a.green() - b.green()) + std::fabs(a.blue() - b.blue());
    return double(rgb) + std::fabs(double(a.transmit()) - double(b.transmit()));
}

bool TraceTask::Differ(const RGBFTColour& a, const RGBFTColour& b) const
{
    // Equality counts as different, so a threshold of 0 makes even identical colours differ and
    // every tested pixel gets refined.
    return Difference(a, b) >= aaThreshold;
}

void TraceTask::Jitter(double& x, double& y) const
{
    if (aaJitter <= 0.0)
        return;
    // Both offsets are taken from the unmoved position. Moving x first would change the input of
    // JitterY.
    const double jx = JitterX(x, y);
    const double jy = JitterY(x, y);
    x += jx * aaJitter;
    y += jy * aaJitter;
}

void TraceTask::SupersampleOnePixel(double x, double y, RGBFTColour& colour)
{
    RenderStatistics& stats = ThreadData().Stats();
    const double step = 1.0 / aaDepth;
    const double half = step / 2.0;
    ++stats[Number_Of_Pixels_Supersampled];

    // Summed in double, starting from the colour already traced, which is why samples starts at 1.
    // Depth 3 adds 9 samples and divides by 10.
    double sum[5] = {colour[0], colour[1], colour[2], colour[3], colour[4]};
    unsigned int samples = 1;
    // The offsets are the centres of the sub-pixels: depth 3 gives -1/3, 0 and 1/3. The small
    // excess in the bound absorbs the rounding that repeated addition of step builds up; without
    // it the last row or column could be lost.
    for (double dy = half - 0.5; dy <= 0.5000000001 - half; dy += step)
    {
        for (double dx = half - 0.5; dx <= 0.5000000001 - half; dx += step)
        {
            double px = x + dx;
            double py = y + dy;
            Jitter(px, py);
            RGBFTColour sample;
            TracePosition(px, py, sample);
            for (std::size_t k = 0; k < 5; ++k)
                sum[k] += sample[k];
            ++samples;
            ++stats[Number_Of_Samples];
            cooperate();
        }
    }
    // The colour the pixel had is one of its samples.
    for (std::size_t k = 0; k < 5; ++k)
        colour[k] = float(sum[k] / samples);
}

// On entry sampleLeft and sampleTop say that the neighbour may still be supersampled; on return
// they say that it was. The incoming sampleCurrent is not read. A neighbour that is already done
// still counts in the comparison and can cause the current pixel to be supersampled.
void TraceTask::NonAdaptiveSupersamplingForOnePixel(long long x, long long y, RGBFTColour& left,
                                                    RGBFTColour& top, RGBFTColour& current, bool& sampleLeft,
                                                    bool& sampleTop, bool& sampleCurrent)
{
    // All comparisons come before any supersampling, so refining the left pixel cannot change the
    // verdict on the current one.
    const RGBFTColour encoded = Encode(current);
    const bool differsLeft = Differ(Encode(left), encoded);
    const bool differsTop = Differ(Encode(top), encoded);
    sampleLeft = sampleLeft && differsLeft;
    sampleTop = sampleTop && differsTop;
    sampleCurrent = differsLeft || differsTop;
    if (sampleLeft)
        SupersampleOnePixel(double(x - 1), double(y), left);
    if (sampleTop)
        SupersampleOnePixel(double(x), double(y - 1), top);
    if (sampleCurrent)
        SupersampleOnePixel(double(x), double(y), current);
}

// Divides the aaJitter member in place, so it must run once per task; a second run would shrink
// the jitter again.
void TraceTask::NonAdaptiveSupersamplingM1()
{
    RenderStatistics& stats = ThreadData().Stats();
    // A supersample moves by at most a sub-pixel's width.
    aaJitter /= aaDepth;
    qel_base::QELRect rect;
    unsigned int serial = 0;

    while (NextBlock(rect, serial))
    {
        const long long left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
        SmartBlock block(int(left), int(top), int(right - left + 1), int(bottom - top + 1));
        const auto traceInto = [&](long long x, long long y)
        {
            TracePosition(double(x), double(y), block(x, y));
            ++stats[Number_Of_Pixels];
            cooperate();
        };

        // The ring above and left of the block is traced only to compare
        // the block's first row and column with; it is never supersampled.
        for (long long x = left; x <= right; ++x)
        {
            // The ring's corners stay untraced, since a pixel is compared only with its left and
            // upper neighbours.
            traceInto(x, top - 1);
            block.SetFlag(x, top - 1, true);
        }
        for (long long y = top; y <= bottom; ++y)
        {
            traceInto(left - 1, y);
            block.SetFlag(left - 1, y, true);
            for (long long x = left; x <= right; ++x)
            {
                // A pixel can still change after its own turn, when its right or lower neighbour
                // is compared with it, so the block's colours are final only after the last pixel.
                traceInto(x, y);
                bool sampleLeft = !block.GetFlag(x - 1, y);
                bool sampleTop = !block.GetFlag(x, y - 1);
                bool sampleCurrent = true;
                NonAdaptiveSupersamplingForOnePixel(x, y, block(x - 1, y), block(x, y - 1), block(x, y),
                                                    sampleLeft, sampleTop, sampleCurrent);
                if (sampleLeft)
                    block.SetFlag(x - 1, y, true);
                if (sampleTop)
                    block.SetFlag(x, y - 1, true);
                if (sampleCurrent)
                    block.SetFlag(x, y, true);
            }
        }
        EndBlock();
        viewData->CompletedRectangle(rect, serial, block.GetPixels(), 1, finalPass, 1.0f, nullptr);
        cooperate();
    }
}

// Index i runs along x and j along y. With depth 3 the first call has size 8, half-width 0.5 and
// level 2; the next have size 4 and level 1, then size 2 and level 0, where the corners are just
// averaged. Size is therefore 2^(level + 1), and halving it stays exact.
void TraceTask::SubdivideOnePixel(double x, double y, double d, std::size_t i, std::size_t j,
                                  std::size_t size, SubdivisionBuffer& buffer, RGBFTColour& result,
                                  unsigned int level)
{
    RGBFTColour& a = buffer(i, j);
    RGBFTColour& b = buffer(i, j + size);
    RGBFTColour& c = buffer(i + size, j);
    RGBFTColour& dd = buffer(i + size, j + size);

    bool subdivide = false;
    if (level > 0)
    {
        // Each of the six corner pairs is tested, so a contrast across a diagonal is enough to
        // subdivide.
        const RGBFTColour ea = Encode(a), eb = Encode(b), ec = Encode(c), ed = Encode(dd);
        subdivide = Differ(ea, eb) || Differ(ea, ec) || Differ(ea, ed) || Differ(eb, ec) || Differ(eb, ed) ||
                    Differ(ec, ed);
    }
    if (!subdivide)
    {
        AverageOfFour(a, b, c, dd, result);
        return;
    }

    RenderStatistics& stats = ThreadData().Stats();
    const std::size_t h = size / 2;
    const auto sample = [&](std::size_t ci, std::size_t cj, double px, double py)
    {
        // Neighbouring quarters share the middle of their common edge. In a buffer of size 8 the
        // cell (4, 2) belongs to both upper quarters, and the first to reach it traces it for
        // both.
        if (buffer.Sampled(ci, cj))
            return;
        // The coordinates are the lambda's own copies, so jitter moves the ray but not the cell
        // that stores its colour.
        Jitter(px, py);
        RGBFTColour colour;
        TracePosition(px, py, colour);
        buffer.SetSample(ci, cj, colour);
        ++stats[Number_Of_Samples];
        cooperate();
    };
    // Four edge middles and the centre turn the square's 3 x 3 points into the corners of its four
    // quarters.
    sample(i, j + h, x - d, y);
    sample(i + h, j, x, y - d);
    sample(i + size, j + h, x + d, y);
    sample(i + h, j + size, x, y + d);
    sample(i + h, j + h, x, y);

    // Half of d is both the shift to a quarter's centre and that quarter's half-width: 0.5 gives
    // centres at x - 0.25 and x + 0.25 with half-width 0.25.
    const double quarter = d / 2.0;
    RGBFTColour r1, r2, r3, r4;
    SubdivideOnePixel(x - quarter, y - quarter, quarter, i, j, h, buffer, r1, level - 1);
    SubdivideOnePixel(x - quarter, y + quarter, quarter, i, j + h, h, buffer, r2, level - 1);
    SubdivideOnePixel(x + quarter, y - quarter, quarter, i + h, j, h, buffer, r3, level - 1);
    SubdivideOnePixel(x + quarter, y + quarter, quarter, i + h, j + h, h, buffer, r4, level - 1);
    // Each quarter weighs the same whatever number of samples it took, so a finely divided quarter
    // does not dominate the pixel. The level cannot drop below 0, as level 0 returned above.
    AverageOfFour(r1, r2, r3, r4, result);
}

void TraceTask::AdaptiveSupersamplingM2()
{
    RenderStatistics& stats = ThreadData().Stats();
    // Depth 3 gives 8 intervals per pixel side and thus a 9 x 9 buffer.
    const std::size_t s = std::size_t(1) << aaDepth;
    SubdivisionBuffer buffer(s + 1);
    // A sample moves by at most the finest subdivision's width.
    aaJitter /= double(s + 1);
    qel_base::QELRect rect;
    unsigned int serial = 0;

    while (NextBlock(rect, serial))
    {
        const long long left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
        SmartBlock block(int(left), int(top), int(right - left + 1), int(bottom - top + 1));

        // The pixel corners, shared by neighbouring pixels; those right of
        // and below the block land on the ring.
        for (long long y = top; y <= bottom + 1; ++y)
        {
            for (long long x = left; x <= right + 1; ++x)
            {
                // Slot (x, y) holds the top-left corner of pixel (x, y), half a pixel up and left
                // of its centre. An 8 x 8 block traces 81 corners.
                TracePosition(double(x) - 0.5, double(y) - 0.5, block(x, y));
                ++stats[Number_Of_Pixels];
                cooperate();
            }
        }

        // Row by row, a pixel reads its corners before its colour replaces
        // its top-left one.
        for (long long y = top; y <= bottom; ++y)
        {
            for (long long x = left; x <= right; ++x)
            {
                // Without this, samples of the previous pixel would still be flagged and taken for
                // this pixel's own.
                buffer.Clear();
                buffer.SetSample(0, 0, block(x, y));
                buffer.SetSample(s, 0, block(x + 1, y));
                buffer.SetSample(0, s, block(x, y + 1));
                buffer.SetSample(s, s, block(x + 1, y + 1));
                // The corners were counted before this point, so a changed counter means that this
                // pixel was subdivided.
                const std::uint64_t before = stats[Number_Of_Samples];
                RGBFTColour colour;
                SubdivideOnePixel(double(x), double(y), 0.5, 0, 0, s, buffer, colour, aaDepth - 1);
                if (stats[Number_Of_Samples] != before)
                    ++stats[Number_Of_Pixels_Supersampled];
                block(x, y) = colour;
                cooperate();
            }
        }
        EndBlock();
        viewData->CompletedRectangle(rect, serial, block.GetPixels(), 1, finalPass, 1.0f, nullptr);
        cooperate();
    }
}

void TraceTask::StochasticSupersamplingM3()
{
    SceneThreadData& td = ThreadData();
    RenderStatistics& stats = td.Stats();
    // The two-sided normal quantile of the confidence; divided by the square
    // root of a pooled sample count it bounds the error of their mean.
    const std::size_t limit = std::size_t(1) << (2 * aaDepth);
    // A confidence of 0.9 gives ndtri(0.95), about 1.645.
    const double quantile = ndtri((aaConfidence + 1.0) / 2.0);

    // The colour sums hold the traced colours and yield the final mean; sum and squares hold the
    // encoded ones and serve the confidence test.
    struct PixelSums
    {
        double colour[5];
        double sum[5];
        double squares[5];
        std::size_t count;
    };
    std::vector<PixelSums> sums;
    qel_base::QELRect rect;
    unsigned int serial = 0;

    while (NextBlock(rect, serial))
    {
        const std::size_t w = std::size_t(rect.right - rect.left) + 1;
        const std::size_t h = std::size_t(rect.bottom - rect.top) + 1;
        sums.assign(w * h, PixelSums{});

        // The first pass gives each pixel one sample without a test. Later passes add at most one
        // sample per pixel, and the loop ends after a pass that adds none. A pixel that passed is
        // tested again next time, since new samples of its neighbours can change the pooled
        // result.
        bool sampled = true;
        while (sampled)
        {
            sampled = false;
            for (std::size_t r = 0; r < h; ++r)
            {
                for (std::size_t c = 0; c < w; ++c)
                {
                    PixelSums& own = sums[c + r * w];
                    // Caps the cost of pixels that do not settle: depth 3 allows 64 samples each.
                    if (own.count >= limit)
                        continue;
                    if (own.count > 0)
                    {
                        // Pooled with the neighbours inside the block.
                        double g = 0.0, s[5] = {}, q[5] = {};
                        const auto pool = [&](const PixelSums& p)
                        {
                            g += double(p.count);
                            for (std::size_t k = 0; k < 5; ++k)
                            {
                                s[k] += p.sum[k];
                                q[k] += p.squares[k];
                            }
                        };
                        pool(own);
                        if (c > 0)
                            pool(sums[c - 1 + r * w]);
                        if (r > 0)
                            pool(sums[c + (r - 1) * w]);
                        if (c + 1 < w)
                            pool(sums[c + 1 + r * w]);
                        if (r + 1 < h)
                            pool(sums[c + (r + 1) * w]);
                        // g is at least 1, as the pixel's own count is above 0. Five pooled
                        // samples at quantile 1.645 give about 0.736, so a sigma of 0.2 yields
                        // 0.147 and fails a threshold of 0.1.
                        const double zg = quantile / std::sqrt(g);
                        bool confident = true;
                        // Index 3, filter, is left out, as in Difference. Here each channel must
                        // meet the threshold on its own instead of in a sum.
                        for (std::size_t k : {0, 1, 2, 4})
                        {
                            // The sample deviation from running sums: values 0.2 and 0.4 give s =
                            // 0.6, q = 0.2 and g = 2, so the variance is (0.2 - 0.18) / 1 = 0.02
                            // and sigma about 0.141.
                            const double sigma = std::sqrt((q[k] - s[k] * s[k] / g) / (g - 1.0));
                            // NaN (a single sample) passes.
                            if (zg * sigma > aaThreshold)
                                confident = false;
                        }
                        if (confident)
                            continue;
                    }

                    const Vector2d uv = Uniform2dOnSquare(td.randomNumberGenerator);
                    RGBFTColour colour;
                    // Subtracting 0.5 centres the offset on the pixel, so uv of (0.5, 0.5) hits
                    // its centre. The count passed is at least 1, also for the first sample,
                    // because 0 is what the other methods pass by default.
                    TracePosition(double(rect.left + c) + uv.u() - 0.5, double(rect.top + r) + uv.v() - 0.5,
                                  colour, unsigned(std::max<std::size_t>(1, own.count)));
                    const RGBFTColour encoded = Encode(colour);
                    for (std::size_t k = 0; k < 5; ++k)
                    {
                        own.colour[k] += colour[k];
                        own.sum[k] += encoded[k];
                        own.squares[k] += double(encoded[k]) * double(encoded[k]);
                    }
                    ++own.count;
                    if (own.count == 1)
                        ++stats[Number_Of_Pixels];
                    else
                    {
                        if (own.count == 2)
                            ++stats[Number_Of_Pixels_Supersampled];
                        ++stats[Number_Of_Samples];
                    }
                    cooperate();
                    sampled = true;
                }
            }
        }

        pixels.clear();
        pixels.reserve(w * h);
        for (const PixelSums& p : sums)
        {
            // The count is at least 1, since the first pass sampled each pixel, so the division is
            // defined.
            const double n = double(p.count);
            pixels.emplace_back(float(p.colour[0] / n), float(p.colour[1] / n), float(p.colour[2] / n),
                                float(p.colour[3] / n), float(p.colour[4] / n));
        }
        EndBlock();
        viewData->CompletedRectangle(rect, serial, pixels, 1, finalPass, 1.0f, nullptr);
        cooperate();
    }
}

void TraceTask::Stopped() {}

// Stores the task's consumed processor and real time in its thread data, labelled as trace time.
void TraceTask::Finish()
{
    SceneThreadData& td = ThreadData();
    td.timeType = SceneThreadData::kTraceTime;
    td.cpuTime = ConsumedCPUTime();
    td.realTime = ConsumedRealTime();
}

} // namespace qel
