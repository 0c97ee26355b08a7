// The render task of one trace pass: takes blocks from the view data until
// none is left, traces their pixels through the task's own camera-ray tracer
// and delivers them, in full or as the scattered samples of a preview mosaic.
// Anti-aliasing supersamples, within each block, the pixels that differ from
// their neighbours (AA_NON_ADAPTIVE), subdivides pixels whose corners differ
// (AA_ADAPTIVE) or adds random samples until a pixel and its neighbours
// agree within a confidence bound (AA_STOCHASTIC). Every traced position counts as a
// sample in the statistics.
#ifndef QEL_BACKEND_RENDER_TRACETASK_H
#define QEL_BACKEND_RENDER_TRACETASK_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/lighting/mediafunction.h"
#include "backend/lighting/photons.h"
#include "backend/lighting/radiosityfunction.h"
#include "backend/math/vector.h"
#include "backend/render/rendertask.h"
#include "backend/render/tracepixel.h"
#include "base/image/gamma.h"

namespace qel
{

// The anti-aliasing methods of a trace task, numbered as the sampling
// method option numbers them.
enum AntialiasMethod : unsigned int
{
    // One ray per pixel, or the preview mosaic.
    AA_NONE = 0,
    // Supersampling, on a jittered grid, of the pixels that differ from a
    // neighbour.
    AA_NON_ADAPTIVE = 1,
    // Recursive subdivision of the pixels whose corners differ.
    AA_ADAPTIVE = 2,
    // Random samples until a pixel and its neighbours agree.
    AA_STOCHASTIC = 3
};

// The colours and done flags of a block and of the one-pixel ring around it.
// Positions are image coordinates; one left of (above, right of, below) the
// block, or further out, fall onto the ring, which has a slot for each of
// its four corners, its left column, top row, right column and bottom row.
class SmartBlock
{
public:
    SmartBlock(int x, int y, int width, int height);

    RGBFTColour& operator()(long long px, long long py) { return Slot(GetOffset(px, py)); }
    const RGBFTColour& operator()(long long px, long long py) const;
    bool GetFlag(long long px, long long py) const;
    void SetFlag(long long px, long long py, bool value);
    // c + r w for a pixel of the block, -1 - (ring slot) on the ring.
    long long GetOffset(long long px, long long py) const;
    const std::vector<RGBFTColour>& GetPixels() const { return pixels; }

private:
    std::vector<RGBFTColour> border;
    std::vector<RGBFTColour> pixels;
    std::vector<bool> borderDone;
    std::vector<bool> pixelDone;
    int x, y, width, height;

    RGBFTColour& Slot(long long offset)
    {
        return offset >= 0 ? pixels[std::size_t(offset)] : border[std::size_t(-1 - offset)];
    }
};

class TraceTask : public RenderTask
{
public:
    // previewSize 0 traces every pixel; P >= 1 traces one sample per P x P
    // cell of the image's P grid, leaving out, when previewSkip is set, the
    // cells of the 2P grid that the pass before did.
    TraceTask(ViewData* vd, unsigned int aaMethod, double aaJitter, double aaThreshold, double aaConfidence,
              unsigned int aaDepth, const qel_base::GammaCurvePtr& aaGamma, unsigned int previewSize,
              bool previewSkip, bool finalPass, bool highReproducibility);
    ~TraceTask() override;

    unsigned int GetTracingMethod() const { return aaMethod; }
    unsigned int GetPreviewSize() const { return previewSize; }
    bool IsNotFirstPreviewPass() const { return previewSkip; }
    bool IsFinalPass() const { return finalPass; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    // The tracer's cooperate point: the task's own stop and pause check,
    // which waits out a pause on the task's condition, without polling.
    class CooperateFunction : public Trace::CooperateFunctor
    {
    public:
        explicit CooperateFunction(Task& t) : task(t) {}
        void operator()() override { task.Cooperate(); }

    private:
        Task& task;
    };

    // The samples of one pixel's subdivision: an n x n grid of colours,
    // cell (i, j) at i + j n, each with a flag that says it was traced.
    class SubdivisionBuffer
    {
    public:
        explicit SubdivisionBuffer(std::size_t n) : colours(n * n), sampled(n * n, false), size(n) {}
        void SetSample(std::size_t i, std::size_t j, const RGBFTColour& colour)
        {
            const std::size_t cell = i + j * size;
            colours[cell] = colour;
            if (!sampled[cell])
            {
                sampled[cell] = true;
                touched.push_back(cell);
            }
        }
        bool Sampled(std::size_t i, std::size_t j) const { return sampled[i + j * size]; }
        RGBFTColour& operator()(std::size_t i, std::size_t j) { return colours[i + j * size]; }
        // Clears the flags of the cells sampled since the last clear: a
        // pixel touches few of the cells of a deep buffer.
        void Clear()
        {
            for (std::size_t cell : touched)
                sampled[cell] = false;
            touched.clear();
        }

    private:
        std::vector<RGBFTColour> colours;
        std::vector<bool> sampled;
        std::vector<std::size_t> touched;
        std::size_t size;
    };

    unsigned int aaMethod;
    double aaJitter;
    double aaThreshold;
    double aaConfidence;
    unsigned int aaDepth;
    unsigned int previewSize;
    bool previewSkip;
    bool finalPass;
    bool highReproducibility;
    qel_base::GammaCurvePtr aaGamma;

    // Declared in this order so that they go in the reverse one: the
    // gatherer first, the tracer last. Each refers only to members built
    // before it or takes their addresses.
    TracePixel tracePixel;
    CooperateFunction cooperate;
    MediaFunction media;
    RadiosityFunction radiosity;
    PhotonGatherer photonGatherer;

    // The current block's pixels or samples; kept across blocks so that a
    // block allocates nothing once the first has sized them.
    std::vector<RGBFTColour> pixels;
    std::vector<Vector2d> positions;
    std::vector<RGBFTColour> colours;

    SceneThreadData& ThreadData() const;

    void SimpleSamplingM0();
    void SimpleSamplingM0P();
    void NonAdaptiveSupersamplingM1();
    void AdaptiveSupersamplingM2();
    void StochasticSupersamplingM3();

    // Method 1: supersamples the pixels whose left or upper neighbour
    // differs from them, with the neighbours that are not done yet.
    void NonAdaptiveSupersamplingForOnePixel(long long x, long long y, RGBFTColour& left, RGBFTColour& top,
                                             RGBFTColour& current, bool& sampleLeft, bool& sampleTop,
                                             bool& sampleCurrent);
    // Method 1: a jittered depth x depth grid averaged with the colour
    // the pixel has.
    void SupersampleOnePixel(double x, double y, RGBFTColour& colour);
    // Method 2: the square of centre (x, y) and half-width d whose corners
    // are the buffer cells (i, j) to (i + size, j + size), subdivided while
    // its corners differ and levels are left.
    void SubdivideOnePixel(double x, double y, double d, std::size_t i, std::size_t j, std::size_t size,
                           SubdivisionBuffer& buffer, RGBFTColour& result, unsigned int level);

    // The colour as the anti-aliasing compares it.
    RGBFTColour Encode(const RGBFTColour& c) const;
    // Whether two encoded colours differ by at least the threshold.
    bool Differ(const RGBFTColour& a, const RGBFTColour& b) const;
    static double Difference(const RGBFTColour& a, const RGBFTColour& b);
    // The position moved by its jitter, scaled by aaJitter.
    void Jitter(double& x, double& y) const;

    // Steps 1, 2, 4 and 6 of every block around the method's own tracing.
    bool NextBlock(qel_base::QELRect& rect, unsigned int& serial);
    void EndBlock();

    // The colour of one image position.
    //
    // The "Samples" statistic counts supersamples: every sample a pixel
    // takes beyond its first. A pixel's first trace (method 0, the mosaic
    // passes, the ring and the pixels of method 1, the corners of method 2,
    // the first sample of method 3) counts as a pixel only; the supersamples
    // of methods 1 to 3 count one each, and the lens samples of a traced
    // position with focal blur count beyond its first. Samples per pixel is
    // thus what a pixel took beyond one, the same way in every path.
    void TracePosition(double x, double y, RGBFTColour& colour, unsigned int stochasticCount = 0);
};

} // namespace qel

#endif
