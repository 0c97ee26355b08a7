// The render task of one trace pass: takes blocks from the view data until
// none is left, traces their pixels through the task's own camera-ray tracer
// and delivers them, in full or as the scattered samples of a preview mosaic.
#ifndef QEL_BACKEND_RENDER_TRACETASK_H
#define QEL_BACKEND_RENDER_TRACETASK_H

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

    unsigned int aaMethod;
    // Read by supersampling, which one ray per pixel does not use.
    [[maybe_unused]] double aaJitter;
    [[maybe_unused]] double aaThreshold;
    [[maybe_unused]] double aaConfidence;
    [[maybe_unused]] unsigned int aaDepth;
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

    // Steps 1, 2, 4 and 6 of every block around the method's own tracing.
    bool NextBlock(qel_base::QELRect& rect, unsigned int& serial);
    void EndBlock();

    // The colour of one image position.
    void TracePosition(double x, double y, RGBFTColour& colour);
};

} // namespace qel

#endif
