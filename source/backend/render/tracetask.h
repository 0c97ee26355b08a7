// The render task of one trace pass: takes blocks from the view data until
// none is left and delivers their pixels, in full or as the scattered
// samples of a preview mosaic. Until the ray-tracing core joins it, every
// pixel gets the scene's background colour.
#ifndef QEL_BACKEND_RENDER_TRACETASK_H
#define QEL_BACKEND_RENDER_TRACETASK_H

#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/render/rendertask.h"
#include "base/image/gamma.h"

namespace qel
{

class TraceTask : public RenderTask
{
public:
    // previewSize 0 traces every pixel; P >= 1 traces one sample per P x P
    // cell of the image's P grid, leaving out, when notFirstPreviewPass, the
    // cells of the 2P grid that the pass before did.
    TraceTask(ViewData* vd, unsigned int tracingMethod, double jitterScale, double threshold,
              double confidence, unsigned int depth, const qel_base::GammaCurvePtr& antialiasingGamma,
              unsigned int previewSize, bool notFirstPreviewPass, bool finalPass, bool highReproducibility);
    ~TraceTask() override;

    unsigned int GetTracingMethod() const { return tracingMethod; }
    unsigned int GetPreviewSize() const { return previewSize; }
    bool IsNotFirstPreviewPass() const { return notFirstPreviewPass; }
    bool IsFinalPass() const { return finalPass; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    unsigned int tracingMethod;
    double jitterScale;
    double aaThreshold;
    double aaConfidence;
    unsigned int aaDepth;
    qel_base::GammaCurvePtr aaGamma;
    unsigned int previewSize;
    bool notFirstPreviewPass;
    bool finalPass;
    bool highReproducibility;

    // The current block's pixels or samples; kept across blocks so that a
    // block allocates nothing once the first has sized them.
    std::vector<RGBFTColour> pixels;
    std::vector<Vector2d> positions;
    std::vector<RGBFTColour> colours;

    void TraceBlock(const qel_base::QELRect& rect, unsigned int serial);
    void TracePreviewBlock(const qel_base::QELRect& rect, unsigned int serial);
};

} // namespace qel

#endif
