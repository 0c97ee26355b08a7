// The camera-ray tracer of a render task: turns a position in the image into
// the primary rays of the view's camera (every projection), traces them and
// averages their colours. The interiors that contain the camera are found
// once per camera setup and given to every primary ray that starts there.
#ifndef QEL_BACKEND_RENDER_TRACEPIXEL_H
#define QEL_BACKEND_RENDER_TRACEPIXEL_H

#include <memory>

#include "backend/render/trace.h"
#include "backend/scene/camera.h"

namespace qel
{

class ViewData;
struct BBox_Tree_Struct;

// Accepts the objects that have an interior.
class HasInteriorPointObjectCondition : public PointObjectCondition
{
public:
    bool operator()(const Vector3d& point, const ObjectBase* object) const override;
};

// Appends the object's interior to the list and accepts the object; a full
// list raises its internal-limit error.
class ContainingInteriorsPointObjectCondition : public PointObjectCondition
{
public:
    explicit ContainingInteriorsPointObjectCondition(RayInteriorVector& list) : containingInteriors(list) {}
    bool operator()(const Vector3d& point, const ObjectBase* object) const override;

private:
    RayInteriorVector& containingInteriors;
};

class TracePixel : public Trace
{
public:
    // The view data and the thread data must outlive the tracer.
    TracePixel(ViewData* viewData, SceneThreadData* threadData, unsigned int maxTraceLevel, double adcBailout,
               unsigned int qualityFlags, CooperateFunctor& cooperate, MediaFunctor& media,
               RadiosityFunctor& radiosity, bool pretrace = false);
    ~TracePixel() override;

    // Takes a copy of the camera and prepares it for ray generation; the
    // interiors that contain the camera are found again with the next ray.
    void SetupCamera(const Camera& camera);

    // The colour of the image position (x, y) of a width x height image:
    // integral positions are pixel centres, x to the right, y downwards. The
    // average of the camera's rays for the position; a position no ray
    // serves is transparent black. A stochastic count other than 0 is given
    // to the rays' tickets. Raises "Focal blur is not yet implemented." for
    // a camera with an aperture and blur samples.
    void operator()(double x, double y, double width, double height, RGBFTColour& colour,
                    unsigned int stochasticCount = 0);

    // Fills the primary ray of the given index for the position, with the
    // interiors that contain its origin; false when the position lies
    // outside the projection. Raises "Mesh cameras are not yet
    // implemented." for the mesh camera and "Unknown camera type in
    // CreateCameraRay()." for a type outside the projections.
    bool CreateCameraRay(Ray& ray, double x, double y, double width, double height, unsigned int rayIndex);

private:
    // Focal blur data, built by SetupCamera for a camera with an aperture.
    struct FocalBlurData;

    bool useFocalBlur;
    std::unique_ptr<FocalBlurData> focalBlurData;
    bool precomputeContainingInteriors;
    RayInteriorVector containingInteriors;
    Vector3d cameraDirection;
    Vector3d cameraRight;
    Vector3d cameraUp;
    Vector3d cameraLocation;
    double cameraLengthRight;
    double cameraLengthUp;
    double aspectRatio;
    Camera camera;
    unsigned int maxTraceLevel;
    double adcBailout;
    bool pretrace;

    // Gives a primary ray the interiors that contain its origin: the cached
    // list, or one found afresh when recompute is set or the camera changed.
    void InitRayContainerState(Ray& ray, bool recompute);
    void InitRayContainerStateTree(Ray& ray, const BBox_Tree_Struct* node);
};

} // namespace qel

#endif
