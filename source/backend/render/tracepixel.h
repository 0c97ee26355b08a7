// The camera-ray tracer of a render task: turns a position in the image into
// the primary rays of the view's camera (every projection), traces them and
// averages their colours. The interiors that contain the camera are found
// once per camera setup and given to every primary ray that starts there.
#ifndef QEL_BACKEND_RENDER_TRACEPIXEL_H
#define QEL_BACKEND_RENDER_TRACEPIXEL_H

#include <memory>
#include <vector>

#include "backend/render/trace.h"
#include "backend/scene/camera.h"

namespace qel
{

class ViewData;
struct BBox_Tree_Struct;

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
    // to the rays' tickets. A camera with an aperture and blur samples
    // traces the position through its lens instead (TraceRayWithFocalBlur).
    // Returns the number of samples averaged: the camera rays traced, or
    // the lens samples taken.
    unsigned int operator()(double x, double y, double width, double height, RGBFTColour& colour,
                            unsigned int stochasticCount = 0);

    // Fills the primary ray of the given index for the position, with the
    // interiors that contain its origin; false when the position lies
    // outside the projection or no mesh face serves it. Raises "Unknown
    // camera type in CreateCameraRay()." for a type outside the
    // projections.
    bool CreateCameraRay(Ray& ray, double x, double y, double width, double height, unsigned int rayIndex);

    // The lens of a camera with focal blur: where on the aperture each of
    // its blur samples starts, in [-0.5, 0.5]^2, how far a sample may be
    // jittered, when a pixel's samples agree well enough, and the plane of
    // the lens.
    struct FocalBlurData
    {
        // Raises "Too many focal blur samples." above kMaxBlurSamples.
        FocalBlurData(const Camera& camera, SceneThreadData* threadData);

        // The camera's focal distance in units of its direction's length.
        double focalDistance;
        // Index n - 1: the variance below which n samples suffice.
        std::vector<double> sampleThreshold;
        // Sizes of the groups of samples between two convergence tests,
        // ending with 0; null: groups of 4.
        const int* sampleGroupSizes;
        std::vector<Vector2d> sampleGrid;
        // Half-width of the jitter of a grid sample.
        double sampleJitter;
        // Unit vectors spanning the lens plane.
        Vector3d xPerp;
        Vector3d yPerp;
    };

    // More samples than this would take memory and set-up time out of
    // proportion (an aperture pigment may need up to the square of the count
    // of attempts).
    static constexpr int kMaxBlurSamples = 10000;

    // The lens of the current camera; null without focal blur.
    const FocalBlurData* GetFocalBlurData() const { return focalBlurData.get(); }

private:
    bool useFocalBlur;
    // The rays made for a position: the camera's rays per pixel, less
    // those that could never find a mesh face.
    unsigned int raysPerPosition;
    std::unique_ptr<FocalBlurData> focalBlurData;
    bool precomputeContainingInteriors;
    // Outermost first, so that the innermost is on top of a ray's stack.
    RayInteriorVector containingInteriors;
    ContainingObjectVector containingObjects;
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
    // The objects found are ordered outermost first by the size of their
    // boxes, whatever the bounding method found them in.
    void InitRayContainerState(Ray& ray, bool recompute);

    // Moves the ray's origin onto the lens, by the blur sample of the ray
    // index jittered by the position, and aims it at the point of the focal
    // plane the ray would have reached.
    void JitterCameraRay(Ray& ray, double x, double y, unsigned int rayIndex);
    // The colour of a position through the lens: groups of blur samples
    // until their colours agree or the camera's maximum count is reached.
    // Returns the number of lens samples taken.
    unsigned int TraceRayWithFocalBlur(RGBFTColour& colour, double x, double y, double width, double height,
                                       unsigned int stochasticCount);
    // Traces one primary ray with a fresh ticket into colour.
    void TracePrimaryRay(Ray& ray, RGBFTColour& colour, unsigned int stochasticDepth,
                         unsigned int stochasticCount);
    // The bounding-box tree walk of that search below one node: appends to
    // containingObjects the objects of the node that contain the origin.
    void InitRayContainerStateTree(Ray& ray, const BBox_Tree_Struct* node);

    // A position of the image as the projections see it, and what a
    // projection gives back besides the ray.
    struct CameraRayPoint
    {
        // The position shifted by half a pixel to the right and up, and the
        // image size.
        double x = 0.0;
        double y = 0.0;
        double width = 0.0;
        double height = 0.0;
        // The position across the image, y upwards: -0.5 .. 0.5, and -1 .. 1
        // for the projections that ask (the common ones do not, and spare
        // the divisions).
        double x0 = 0.0;
        double y0 = 0.0;
        double xs() const { return 2.0 * x / width - 1.0; }
        double ys() const { return 2.0 * (height - 1.0 - y) / height - 1.0; }
        // The point at which the camera's normal perturbs the direction.
        double px = 0.0;
        double py = 0.0;
        // Whether the ray's origin needs its containing interiors found
        // afresh.
        bool recompute = false;
    };

    // One function per projection, dispatched on the camera's type: each
    // sets the ray's direction, unnormalised, and its origin where the
    // projection moves it off the camera's location; false when the
    // position lies outside the projection.
    bool PerspectiveRay(Ray& ray, CameraRayPoint& p) const;
    bool OrthographicRay(Ray& ray, CameraRayPoint& p) const;
    bool FisheyeRay(Ray& ray, CameraRayPoint& p) const;
    bool UltraWideAngleRay(Ray& ray, CameraRayPoint& p) const;
    bool OmnimaxRay(Ray& ray, CameraRayPoint& p) const;
    bool PanoramicRay(Ray& ray, CameraRayPoint& p) const;
    bool Cylinder1Ray(Ray& ray, CameraRayPoint& p) const;
    bool Cylinder2Ray(Ray& ray, CameraRayPoint& p) const;
    bool Cylinder3Ray(Ray& ray, CameraRayPoint& p) const;
    bool Cylinder4Ray(Ray& ray, CameraRayPoint& p) const;
    bool SphericalRay(Ray& ray, CameraRayPoint& p) const;
    // The ray of a face of the camera's meshes, chosen by the distribution
    // from the position clamped into the image and the ray index; false
    // when no face serves them.
    bool MeshRay(Ray& ray, CameraRayPoint& p, unsigned int rayIndex) const;
};

} // namespace qel

#endif
