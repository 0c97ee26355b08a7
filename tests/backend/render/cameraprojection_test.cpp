// The point at which each camera projection has its normal perturb a ray's
// direction: the projection's own coordinates of the image position, worked
// out by hand from its formula.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/pattern/noise.h"
#include "backend/render/tracepixel.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/viewdata.h"
#include "backend/texture/normal.h"

namespace
{

using qel::Camera;
using qel::Ray;
using qel::Vector3d;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

class NoCooperate : public qel::Trace::CooperateFunctor
{
public:
    void operator()() override {}
};

class NoMedia : public qel::Trace::MediaFunctor
{
public:
    void ComputeMedia(std::vector<qel::Media>&, const Ray&, qel::Intersection&, qel::RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
    void ComputeMedia(const qel::RayInteriorVector&, const Ray&, qel::Intersection&, qel::RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
    void ComputeMedia(qel::MediaVector&, const Ray&, qel::Intersection&, qel::RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
};

// The camera rays of a 4 x 2 view.
class CameraRays
{
public:
    explicit CameraRays(const Camera& camera)
    {
        view = std::make_unique<qel::ViewData>(scene);
        view->SetRenderArea(4, 2, qel_base::QELRect(0, 0, 1, 3), 32);
        view->SetCamera(camera);
        thread = std::make_unique<qel::ViewThreadData>(view.get());
        pixel = std::make_unique<qel::TracePixel>(view.get(), thread.get(), 5, 0.01, 1020, cooperate, media,
                                                  radiosity);
    }
    ~CameraRays()
    {
        pixel.reset();
        thread.reset();
        view.reset();
    }

    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    std::unique_ptr<qel::ViewData> view;
    std::unique_ptr<qel::ViewThreadData> thread;
    std::unique_ptr<qel::TracePixel> pixel;
    NoCooperate cooperate;
    NoMedia media;
    qel::Trace::RadiosityFunctor radiosity;
};

// Bumps: a perturbation that differs from point to point in both
// coordinates.
qel::Tnormal_Struct* Bumps()
{
    qel::Tnormal_Struct* normal = qel::Create_Tnormal();
    normal->pattern.type = qel::BumpsPattern;
    normal->amount = 0.5f;
    qel::Post_Tnormal(normal);
    return normal;
}

Vector3d Perturbed(Vector3d direction, const qel::Tnormal_Struct* normal, double px, double py,
                   qel::SceneThreadData* thread)
{
    direction.normalize();
    const double point[3] = {px, py, 0.0};
    qel::Perturb_Normal(direction.data(), normal, point, nullptr, nullptr, thread);
    return direction.normalized();
}

struct NormalPointCase
{
    std::string name;
    qel::CameraType type;
    Vector3d right, up;
    double angle;
    // The projection's coordinates of position (3, 0).
    double px, py;
};

TEST(CameraProjectionTest, EachProjectionPerturbsAtItsOwnCoordinates)
{
    qel::Initialize_Noise();
    // Position (3, 0) of 4 x 2, shifted by half a pixel: x0 = 3.5 / 4 - 0.5
    // = 0.375, y0 = (2 - 1 + 0.5) / 2 - 0.5 = 0.25, xs = 0.75, ys = 0.5.
    const Vector3d wide(2, 0, 0), tall(0, 3, 0), unitRight(1, 0, 0), unitUp(0, 1, 0);
    // Fisheye and omnimax with unit axes: the polar angle and radius of
    // (xs, ys), the radius turned into theta by each lens's own rule.
    const double rad = std::sqrt(0.75 * 0.75 + 0.5 * 0.5);
    const double phi = std::asin(0.5 / rad);
    const double rad2 = rad * rad;
    const double omnimaxTheta = rad * (1.411269 - 0.09439 * rad2 + 0.25674 * rad2 * rad2);

    const std::vector<NormalPointCase> cases = {
        {"perspective", qel::PERSPECTIVE_CAMERA, Vector3d(1.33, 0, 0), unitUp, 90.0, 0.375, 0.25},
        {"orthographic", qel::ORTHOGRAPHIC_CAMERA, Vector3d(1.33, 0, 0), unitUp, 90.0, 0.375, 0.25},
        {"fisheye", qel::FISHEYE_CAMERA, unitRight, unitUp, 180.0, phi, rad * 90.0 * kDeg},
        // The aspect up / right is 0.5.
        {"ultra wide angle", qel::ULTRA_WIDE_ANGLE_CAMERA, wide, unitUp, 90.0, 0.375 * 90.0 * kDeg,
         0.25 * 0.5 * 90.0 * kDeg},
        {"omnimax", qel::OMNIMAX_CAMERA, unitRight, unitUp, 180.0, phi, omnimaxTheta},
        // (1 - 3.5 / 4) pi across, ys pi / 2 up.
        {"panoramic", qel::PANORAMIC_CAMERA, Vector3d(1.33, 0, 0), unitUp, 90.0, 0.125 * kPi, 0.25 * kPi},
        // The angle across and |up| = 3 up, or |right| = 2 across and the
        // angle up.
        {"cylinder 1", qel::CYL_1_CAMERA, wide, tall, 90.0, 0.375 * 90.0 * kDeg, 0.25 * 3.0},
        {"cylinder 2", qel::CYL_2_CAMERA, wide, tall, 90.0, 0.375 * 2.0, 0.25 * 90.0 * kDeg},
        {"cylinder 3", qel::CYL_3_CAMERA, wide, tall, 90.0, 0.375 * 90.0 * kDeg, 0.25 * 3.0},
        {"cylinder 4", qel::CYL_4_CAMERA, wide, tall, 90.0, 0.375 * 2.0, 0.25 * 90.0 * kDeg},
        // 360 degrees across, 180 up.
        {"spherical", qel::SPHERICAL_CAMERA, Vector3d(1.33, 0, 0), unitUp, 90.0, 135.0 * kDeg, 45.0 * kDeg},
    };

    for (const NormalPointCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Camera camera;
        camera.type = c.type;
        camera.right = c.right;
        camera.up = c.up;
        camera.angle = c.angle;
        camera.h_angle = 360.0;
        camera.v_angle = 180.0;

        CameraRays plain(camera);
        Ray straight;
        ASSERT_TRUE(plain.pixel->CreateCameraRay(straight, 3.0, 0.0, 4.0, 2.0, 0));

        camera.normal = Bumps(); // owned by the camera from here
        CameraRays bumped(camera);
        Ray ray;
        ASSERT_TRUE(bumped.pixel->CreateCameraRay(ray, 3.0, 0.0, 4.0, 2.0, 0));

        const qel::Tnormal_Struct* normal = camera.normal;
        const Vector3d expected = Perturbed(straight.Direction(), normal, c.px, c.py, bumped.thread.get());
        // The coordinates swapped perturb otherwise, so that a mix-up shows.
        const Vector3d swapped = Perturbed(straight.Direction(), normal, c.py, c.px, bumped.thread.get());
        ASSERT_GT((expected - swapped).length(), 1e-6);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(ray.Direction()[i], expected[i], 1e-12) << "component " << i;
    }
}

} // namespace
