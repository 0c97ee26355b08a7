// The camera-ray tracer: the rays of every projection for chosen image
// positions, the averaging of a pixel's rays and their tickets, the interiors
// that primary rays start in under every bounding method, the camera normal,
// the aperture pattern and lens rays of focal blur, the errors of what is not
// built, and the mesh camera's bin rule.
#include "backend/render/tracepixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/bounding/boundingtask.h"
#include "backend/interior/interior.h"
#include "backend/math/chi2.h"
#include "backend/pattern/noise.h"
#include "backend/render/jitter.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/viewdata.h"
#include "backend/shape/sphere.h"
#include "backend/support/precomputedsequences.h"
#include "backend/support/randomsequences.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"
#include "testsupport/parsertext.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::Camera;
using qel::Ray;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_base::QELRect;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Records every ray it is asked to trace and answers with the next of the
// scripted colours, in turn.
class RecordingTracePixel : public qel::TracePixel
{
public:
    struct Traced
    {
        Ray ray;
        TraceTicket ticket;
        float weight;
        bool continued;
        double maxDepth;
    };

    using qel::Trace::TraceRay;
    using qel::TracePixel::TracePixel;

    double TraceRay(const Ray& ray, RGBFTColour& colour, float weight, TraceTicket& ticket, bool continued,
                    double maxDepth) override
    {
        traced.push_back(Traced{ray, ticket, weight, continued, maxDepth});
        if (!colours.empty())
            colour += colours[(traced.size() - 1) % colours.size()];
        return std::numeric_limits<double>::infinity();
    }

    std::vector<RGBFTColour> colours;
    std::vector<Traced> traced;
};

class TracePixelTest : public ::testing::Test
{
protected:
    TracePixelTest() { scene->outputAlpha = true; }
    ~TracePixelTest() override
    {
        tracer.reset();
        thread.reset();
        view.reset();
    }

    // A tracer of the camera over a width x height view of the scene.
    RecordingTracePixel& Tracer(const Camera& camera, unsigned int width = 4, unsigned int height = 2,
                                bool pretrace = false)
    {
        tracer.reset();
        thread.reset();
        view = std::make_unique<qel::ViewData>(scene);
        view->SetRenderArea(width, height, QELRect(0, 0, height - 1, width - 1), 32);
        view->SetCamera(camera);
        thread = std::make_unique<qel::ViewThreadData>(view.get());
        tracer = std::make_unique<RecordingTracePixel>(view.get(), thread.get(), 5, 0.01, 1020, cooperate,
                                                       media, radiosity, pretrace);
        return *tracer;
    }

    // Runs the bounding task of the scene's method to its end.
    void Bound(int method)
    {
        scene->boundingMethod = method;
        qel::BoundingTask task(scene, 1);
        std::unique_ptr<qel::Task::TaskData> data(task.GetDataPtr());
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        task.Start([&done] { done.set_value(); });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        task.Stop();
        ASSERT_EQ(task.FailureCode(0), 0);
    }

    // A sphere with an interior of its own, added to the scene.
    qel::Interior* AddSphere(const Vector3d& centre, double radius, bool inverted = false)
    {
        auto* sphere = new qel::Sphere();
        sphere->center = centre;
        sphere->radius = radius;
        if (inverted)
            sphere->Invert();
        sphere->Compute_BBox();
        sphere->interior = new qel::Interior();
        scene->objects.push_back(sphere);
        return sphere->interior;
    }

    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    std::unique_ptr<qel::ViewData> view;
    std::unique_ptr<qel::ViewThreadData> thread;
    std::unique_ptr<RecordingTracePixel> tracer;
    qel_test::NoCooperate cooperate;
    qel_test::NoMedia media;
    qel::Trace::RadiosityFunctor radiosity;
};

void ExpectVectorNear(const Vector3d& actual, const Vector3d& expected, double tolerance,
                      const std::string& what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << ", component " << i;
}

Camera MakeCamera(qel::CameraType type, const Vector3d& right = Vector3d(1.33, 0.0, 0.0),
                  const Vector3d& up = Vector3d(0.0, 1.0, 0.0), double angle = 90.0)
{
    Camera camera;
    camera.type = type;
    camera.right = right;
    camera.up = up;
    camera.angle = angle;
    return camera;
}

struct ProjectionCase
{
    std::string name;
    Camera camera;
    unsigned int width, height;
    double x, y;
    // Before normalising.
    Vector3d direction;
    Vector3d origin;
};

TEST_F(TracePixelTest, EveryProjectionAimsItsRaysAsItsFormulaSays)
{
    const Vector3d atOrigin(0.0, 0.0, 0.0);
    const Vector3d wide(2.0, 0.0, 0.0);
    const Vector3d tall(0.0, 3.0, 0.0);
    const Vector3d up(0.0, 1.0, 0.0);
    const Vector3d unitRight(1.0, 0.0, 0.0);
    Camera moved = MakeCamera(qel::ORTHOGRAPHIC_CAMERA);
    moved.location = Vector3d(1.0, 2.0, 3.0);
    Camera cyl3 = MakeCamera(qel::CYL_3_CAMERA, wide, tall);
    cyl3.location = Vector3d(1.0, 2.0, 3.0);
    Camera cyl4 = MakeCamera(qel::CYL_4_CAMERA, wide, tall);
    cyl4.location = Vector3d(1.0, 2.0, 3.0);
    const double a = 0.375 * 90.0 * kDeg; // x0 0.375 of a 90 degree field
    const double b = 0.25 * 90.0 * kDeg;  // y0 0.25 of a 90 degree field

    const std::vector<ProjectionCase> cases = {
        // x0 = 0.5 / 2 - 0.5, y0 = 0.5 / 1 - 0.5.
        {"perspective, left pixel of 2x1", Camera(), 2, 1, 0, 0, Vector3d(-0.3325, 0, 1), atOrigin},
        {"perspective, right pixel of 2x1", Camera(), 2, 1, 1, 0, Vector3d(0.3325, 0, 1), atOrigin},
        {"perspective, 1x1", Camera(), 1, 1, 0, 0, Vector3d(0, 0, 1), atOrigin},
        {"perspective, top left of 4x4", Camera(), 4, 4, 0, 0, Vector3d(-0.375 * 1.33, 0.375, 1), atOrigin},
        // The origin moves across the image: L + x0 R + y0 U, x0 -0.25, y0 0.25.
        {"orthographic", moved, 2, 2, 0, 0, Vector3d(0, 0, 1), Vector3d(1.0 - 0.25 * 1.33, 2.25, 3.0)},
        {"fisheye, centre", MakeCamera(qel::FISHEYE_CAMERA, unitRight, up, 180.0), 3, 3, 1, 1,
         Vector3d(0, 0, 1), atOrigin},
        // xs 0.5 on the axis: phi 0, theta 0.5 * 180 / 2 degrees.
        {"fisheye, right", MakeCamera(qel::FISHEYE_CAMERA, unitRight, up, 180.0), 4, 1, 2.5, 0,
         Vector3d(std::sin(45 * kDeg), 0, std::cos(45 * kDeg)), atOrigin},
        // xs -0.5: phi pi.
        {"fisheye, left", MakeCamera(qel::FISHEYE_CAMERA, unitRight, up, 180.0), 4, 1, 0.5, 0,
         Vector3d(-std::sin(45 * kDeg), 0, std::cos(45 * kDeg)), atOrigin},
        // Aspect up / right = 0.5; the axes are normalised.
        {"ultra wide angle", MakeCamera(qel::ULTRA_WIDE_ANGLE_CAMERA, wide, up), 4, 2, 3, 0,
         Vector3d(std::sin(a), std::sin(0.25 * 0.5 * kPi / 2), std::cos(a) * std::cos(0.25 * 0.5 * kPi / 2)),
         atOrigin},
        // a = (1 - 0.5 / 4) pi, b = 0.5 * pi / 2.
        {"panoramic", MakeCamera(qel::PANORAMIC_CAMERA), 4, 2, 0, 0,
         Vector3d(1.33 * std::cos(0.875 * kPi), 1.0, std::sin(0.875 * kPi)), atOrigin},
        // Aspect |up| = 3 for the height, the angle across.
        {"cylinder 1", MakeCamera(qel::CYL_1_CAMERA, wide, tall), 4, 2, 3, 0,
         Vector3d(std::sin(a), 0.25 * 3.0, std::cos(a)), atOrigin},
        // Aspect |right| = 2 across, the angle for the height.
        {"cylinder 2", MakeCamera(qel::CYL_2_CAMERA, wide, tall), 4, 2, 3, 0,
         Vector3d(0.375 * 2.0, std::sin(b), std::cos(b)), atOrigin},
        {"cylinder 3", cyl3, 4, 2, 3, 0, Vector3d(std::sin(a), 0, std::cos(a)), Vector3d(1.0, 2.75, 3.0)},
        {"cylinder 4", cyl4, 4, 2, 3, 0, Vector3d(0, std::sin(b), std::cos(b)), Vector3d(1.75, 2.0, 3.0)},
        // a = 0.375 * 360 degrees, b = 0.25 * 180 degrees.
        {"spherical", MakeCamera(qel::SPHERICAL_CAMERA), 4, 2, 3, 0,
         Vector3d(std::cos(45 * kDeg) * std::sin(135 * kDeg), std::sin(45 * kDeg),
                  std::cos(45 * kDeg) * std::cos(135 * kDeg)),
         atOrigin},
    };

    for (const ProjectionCase& c : cases)
    {
        RecordingTracePixel& pixel = Tracer(c.camera, c.width, c.height);
        Ray ray;
        ASSERT_TRUE(pixel.CreateCameraRay(ray, c.x, c.y, c.width, c.height, 0)) << c.name;
        ExpectVectorNear(ray.Direction(), c.direction.normalized(), 1e-12, c.name);
        ExpectVectorNear(ray.Origin(), c.origin, 1e-12, c.name);
        EXPECT_NEAR(ray.Direction().length(), 1.0, 1e-12) << c.name;
        EXPECT_TRUE(ray.IsPrimaryRay()) << c.name;
        EXPECT_FALSE(ray.IsPretraceRay()) << c.name;
    }
}

TEST_F(TracePixelTest, PanoramicRowsStraightUpAndDownUseAFixedSlope)
{
    // Column a = pi / 2, rows at b = +-pi / 2: the direction is U +- 2e10 + D,
    // so its z component is 1 / 2e10 of its length, not the tangent's 1e-16.
    RecordingTracePixel& pixel = Tracer(MakeCamera(qel::PANORAMIC_CAMERA), 1, 1);
    for (double y : {-0.5, 0.5})
    {
        Ray ray;
        ASSERT_TRUE(pixel.CreateCameraRay(ray, 0.0, y, 1.0, 1.0, 0));
        EXPECT_NEAR(ray.Direction().y(), y < 0 ? 1.0 : -1.0, 1e-15) << y;
        EXPECT_NEAR(ray.Direction().z() * 2e10, 1.0, 1e-6) << y;
    }
}

TEST_F(TracePixelTest, FisheyeAndOmnimaxServeOnlyTheirCircle)
{
    // The corner of a 2x2 image: rad = sqrt(2).
    RecordingTracePixel& fisheye = Tracer(MakeCamera(qel::FISHEYE_CAMERA, Vector3d(1, 0, 0)), 2, 2);
    Ray ray;
    EXPECT_FALSE(fisheye.CreateCameraRay(ray, -0.5, -0.5, 2, 2, 0));
    // The default right of 1.33 puts the right edge of the middle row
    // outside the circle.
    RecordingTracePixel& wider = Tracer(MakeCamera(qel::FISHEYE_CAMERA), 4, 1);
    EXPECT_FALSE(wider.CreateCameraRay(ray, 3.5, 0.0, 4, 1, 0));
    EXPECT_TRUE(wider.CreateCameraRay(ray, 2.5, 0.0, 4, 1, 0));

    // Omnimax, square image: straight below the centre, theta beyond 45
    // degrees is cut off (ys -0.6), just short of it is not (ys -0.5); at
    // the left rim theta passes 90 degrees.
    RecordingTracePixel& omnimax = Tracer(MakeCamera(qel::OMNIMAX_CAMERA, Vector3d(1, 0, 0)), 10, 10);
    EXPECT_TRUE(omnimax.CreateCameraRay(ray, 4.5, 7.0, 10, 10, 0));
    EXPECT_FALSE(omnimax.CreateCameraRay(ray, 4.5, 7.5, 10, 10, 0));
    EXPECT_FALSE(omnimax.CreateCameraRay(ray, -0.5, 4.5, 10, 10, 0));
}

// The omnimax direction for the lens point (X, Y) with unit axes along x, y, z.
Vector3d OmnimaxDirection(double X, double Y)
{
    const double rad = std::sqrt(X * X + Y * Y);
    double phi = rad > 0.0 ? std::asin(Y / rad) : 0.0;
    if (X < 0.0)
        phi = kPi - phi;
    const double rad2 = rad * rad;
    const double theta = rad * (1.411269 - 0.09439 * rad2 + 0.25674 * rad2 * rad2);
    const double s = std::sin(theta);
    return Vector3d(std::cos(phi) * s, std::sin(phi) * s, std::cos(theta)).normalized();
}

TEST_F(TracePixelTest, OmnimaxFitsThePictureByItsAspectRatio)
{
    // A 20x4 image, position (10.5, 1): xs just above 0.1, ys 0.25.
    const double xs = 2.0 * 11.0 / 20.0 - 1.0;
    const double ys = 0.25;
    struct AspectCase
    {
        double aspect;
        Vector3d expected;
    };
    const double wideScale = 0.7791450908405262;
    const std::vector<AspectCase> cases = {
        {0.8, OmnimaxDirection(xs, ys / 0.8)},
        {1.0, OmnimaxDirection(xs, ys)},
        {1.2, OmnimaxDirection(xs, (ys - 1.0) / 1.2 + 1.0)},
        {1.283458, OmnimaxDirection(xs, (ys - 1.0) / 1.283458 + 1.0)},
        {2.0, OmnimaxDirection(xs * 2.0 * wideScale, (ys - 1.0) * wideScale + 1.0)},
    };
    for (const AspectCase& c : cases)
    {
        RecordingTracePixel& pixel = Tracer(MakeCamera(qel::OMNIMAX_CAMERA, Vector3d(c.aspect, 0, 0)), 20, 4);
        Ray ray;
        ASSERT_TRUE(pixel.CreateCameraRay(ray, 10.5, 1.0, 20, 4, 0)) << c.aspect;
        ExpectVectorNear(ray.Direction(), c.expected, 1e-12, "aspect " + std::to_string(c.aspect));
    }

    // At exactly 1.283458 the two rules agree but for rounding: the middle
    // one is the one taken, to the last bit.
    const Vector3d wideRule = OmnimaxDirection(xs * 1.283458 * wideScale, (ys - 1.0) * wideScale + 1.0);
    const Vector3d middleRule = cases[3].expected;
    ASSERT_TRUE(wideRule.x() != middleRule.x() || wideRule.y() != middleRule.y() ||
                wideRule.z() != middleRule.z())
        << "the position does not tell the rules apart";
    RecordingTracePixel& pixel = Tracer(MakeCamera(qel::OMNIMAX_CAMERA, Vector3d(1.283458, 0, 0)), 20, 4);
    Ray ray;
    ASSERT_TRUE(pixel.CreateCameraRay(ray, 10.5, 1.0, 20, 4, 0));
    EXPECT_EQ(ray.Direction().x(), middleRule.x());
    EXPECT_EQ(ray.Direction().y(), middleRule.y());
    EXPECT_EQ(ray.Direction().z(), middleRule.z());
}

TEST_F(TracePixelTest, APixelIsTheAverageOfItsRaysWithFreshTickets)
{
    Camera camera;
    camera.rays_per_pixel = 3;
    camera.max_ray_distance = 50.0;
    RecordingTracePixel& pixel = Tracer(camera, 4, 2, true);
    pixel.colours = {RGBFTColour(0.3f, 0.0f, 1.0f, 0.0f, 0.0f), RGBFTColour(0.6f, 0.3f, 1.0f, 0.5f, 0.0f),
                     RGBFTColour(0.9f, 0.0f, 1.0f, 1.0f, 0.75f)};

    RGBFTColour colour(7.0f);
    pixel(1.0, 1.0, 4.0, 2.0, colour);
    EXPECT_FLOAT_EQ(colour.red(), 0.6f);
    EXPECT_FLOAT_EQ(colour.green(), 0.1f);
    EXPECT_FLOAT_EQ(colour.blue(), 1.0f);
    EXPECT_FLOAT_EQ(colour.filter(), 0.5f);
    EXPECT_FLOAT_EQ(colour.transmit(), 0.25f);

    // The blink values are the thread generator's next values, rounded.
    qel::SeedableDoubleGeneratorPtr fresh = qel::GetRandomDoubleGenerator(0.0, 1.0);
    ASSERT_EQ(pixel.traced.size(), 3u);
    for (const RecordingTracePixel::Traced& t : pixel.traced)
    {
        const qel::Trace::TraceTicket& k = t.ticket;
        EXPECT_EQ(k.traceLevel, 0u);
        EXPECT_EQ(k.maxAllowedTraceLevel, 5u);
        EXPECT_EQ(k.maxFoundTraceLevel, 0u);
        EXPECT_DOUBLE_EQ(k.adcBailout, 0.01);
        EXPECT_TRUE(k.transparentBackground);
        EXPECT_EQ(k.radiosityRecursionDepth, 0);
        EXPECT_EQ(k.radiosityImportanceQueried, -1.0f);
        EXPECT_EQ(k.radiosityImportanceFound, -1.0f);
        EXPECT_EQ(k.radiosityQuality, 1.0f);
        EXPECT_EQ(k.subsurfaceRecursionDepth, 0);
        EXPECT_EQ(k.stochasticDepth, 0);
        EXPECT_EQ(k.stochasticCount, 0u);
        EXPECT_EQ(k.blinkValue, static_cast<float>((*fresh)()));
        EXPECT_EQ(t.ray.blinkValue, k.blinkValue);
        EXPECT_EQ(t.weight, 1.0f);
        EXPECT_FALSE(t.continued);
        EXPECT_EQ(t.maxDepth, 50.0);
        EXPECT_TRUE(t.ray.IsPrimaryRay());
        EXPECT_TRUE(t.ray.IsPretraceRay());
    }

    // A stochastic count goes to the tickets with depth 1.
    pixel.traced.clear();
    pixel(1.0, 1.0, 4.0, 2.0, colour, 7);
    ASSERT_EQ(pixel.traced.size(), 3u);
    EXPECT_EQ(pixel.traced[0].ticket.stochasticDepth, 1);
    EXPECT_EQ(pixel.traced[0].ticket.stochasticCount, 7u);
}

TEST_F(TracePixelTest, APixelNoRayServesIsTransparentBlack)
{
    Camera camera = MakeCamera(qel::FISHEYE_CAMERA, Vector3d(1, 0, 0));
    camera.rays_per_pixel = 2;
    RecordingTracePixel& pixel = Tracer(camera, 2, 2);
    pixel.colours = {RGBFTColour(1.0f)};
    RGBFTColour colour(0.5f);
    pixel(-0.5, -0.5, 2.0, 2.0, colour);
    EXPECT_TRUE(pixel.traced.empty());
    EXPECT_EQ(colour, RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 1.0f));
}

TEST_F(TracePixelTest, TheCameraNormalPerturbsTheDirectionAtTheProjectionPoint)
{
    qel::Tnormal_Struct* normal = qel::Create_Tnormal();
    normal->pattern.type = qel::GradientPattern;
    normal->pattern.vals.gradient[0] = 1.0;
    normal->amount = 0.5f;
    qel::Post_Tnormal(normal);
    Camera camera;
    camera.normal = normal; // owned by the camera from here

    RecordingTracePixel& pixel = Tracer(camera, 4, 2);
    Ray ray;
    ASSERT_TRUE(pixel.CreateCameraRay(ray, 3.0, 0.0, 4.0, 2.0, 0));

    // Perspective: the point is (x0, y0, 0) = (0.375, 0.25, 0).
    Vector3d expected = Vector3d(0.375 * 1.33, 0.25, 1.0).normalized();
    const Vector3d unperturbed = expected;
    const double point[3] = {0.375, 0.25, 0.0};
    qel::Perturb_Normal(expected.data(), camera.normal, point, nullptr, nullptr, thread.get());
    expected.normalize();
    ASSERT_GT((expected - unperturbed).length(), 1e-3) << "the normal does not bend the direction";
    ExpectVectorNear(ray.Direction(), expected, 1e-12, "perturbed");
}

TEST_F(TracePixelTest, RaysStartInTheInteriorsThatContainTheCamera)
{
    // The camera is inside the first sphere and outside the inverted one,
    // whose inside reaches beyond its box; the third sphere is elsewhere.
    qel::Interior* around = AddSphere(Vector3d(0, 0, 0), 2.0);
    qel::Interior* inverted = AddSphere(Vector3d(10, 0, 0), 1.0, true);
    AddSphere(Vector3d(0, 10, 0), 1.0);

    for (int method : {0, 1, 2})
    {
        Bound(method);
        ASSERT_EQ(scene->boundingMethod, method);
        RecordingTracePixel& pixel = Tracer(Camera(), 4, 2);
        for (double x : {0.0, 3.0})
        {
            Ray ray;
            ASSERT_TRUE(pixel.CreateCameraRay(ray, x, 0.0, 4.0, 2.0, 0));
            EXPECT_EQ(ray.GetInteriors().size(), 2u) << "method " << method;
            EXPECT_TRUE(ray.IsInterior(around)) << "method " << method;
            EXPECT_TRUE(ray.IsInterior(inverted)) << "method " << method;
        }

        // A new camera outside the first sphere is looked at afresh.
        Camera outside;
        outside.location = Vector3d(0, 0, -5);
        pixel.SetupCamera(outside);
        Ray ray;
        ASSERT_TRUE(pixel.CreateCameraRay(ray, 0.0, 0.0, 4.0, 2.0, 0));
        EXPECT_EQ(ray.GetInteriors().size(), 1u) << "method " << method;
        EXPECT_TRUE(ray.IsInterior(inverted)) << "method " << method;

        // Primary rays through the pixel operator carry them too.
        pixel.SetupCamera(Camera());
        RGBFTColour colour;
        pixel(0.0, 0.0, 4.0, 2.0, colour);
        ASSERT_EQ(pixel.traced.size(), 1u);
        EXPECT_TRUE(pixel.traced[0].ray.IsInterior(around)) << "method " << method;
    }
}

// Leaving an object, a ray looks at the interior beneath it on its stack, so
// the camera's interiors go outermost first, the innermost on top: by the
// size of their boxes, an object reaching beyond its box (inverted) counting
// as unbounded, whatever the bounding method and the order of the objects.
TEST_F(TracePixelTest, TheCameraInteriorsGoOutermostFirstWhateverTheTraversal)
{
    qel::Interior* small = AddSphere(Vector3d(0, 0, 0), 1.0);
    qel::Interior* large = AddSphere(Vector3d(0, 0, 0), 3.0);
    qel::Interior* inverted = AddSphere(Vector3d(10, 0, 0), 1.0, true);
    qel::Interior* middle = AddSphere(Vector3d(0, 0, 0), 2.0);
    const std::vector<qel::Interior*> expected = {inverted, large, middle, small};

    for (bool reversed : {false, true})
    {
        if (reversed)
            std::reverse(scene->objects.begin(), scene->objects.end());
        for (int method : {0, 1, 2})
        {
            SCOPED_TRACE(testing::Message() << "method " << method << ", reversed " << reversed);
            Bound(method);
            RecordingTracePixel& pixel = Tracer(Camera());
            Ray ray;
            ASSERT_TRUE(pixel.CreateCameraRay(ray, 0.0, 0.0, 4.0, 2.0, 0));
            const qel::RayInteriorVector& interiors = ray.GetInteriors();
            EXPECT_EQ(std::vector<qel::Interior*>(interiors.begin(), interiors.end()), expected);
        }
    }
}

TEST_F(TracePixelTest, ProjectionsWithMovingOriginsFindTheirInteriorsPerRay)
{
    // A sphere of radius 0.5 round the origin: an orthographic camera of
    // width 4 starts its left rays outside it and its middle rays inside.
    qel::Interior* interior = AddSphere(Vector3d(0, 0, 0), 0.5);
    Bound(1);
    Camera camera = MakeCamera(qel::ORTHOGRAPHIC_CAMERA, Vector3d(4, 0, 0));
    RecordingTracePixel& pixel = Tracer(camera, 4, 1);
    Ray left, middle, right;
    ASSERT_TRUE(pixel.CreateCameraRay(left, 0.0, 0.0, 4.0, 1.0, 0));   // x -1.5
    ASSERT_TRUE(pixel.CreateCameraRay(middle, 1.5, 0.0, 4.0, 1.0, 0)); // x 0
    ASSERT_TRUE(pixel.CreateCameraRay(right, 3.0, 0.0, 4.0, 1.0, 0));  // x 1.5
    EXPECT_TRUE(left.GetInteriors().empty());
    EXPECT_TRUE(middle.IsInterior(interior));
    EXPECT_TRUE(right.GetInteriors().empty());

    // Cylinder 4 moves its origin along right as well.
    Camera cylinder = MakeCamera(qel::CYL_4_CAMERA, Vector3d(4, 0, 0));
    RecordingTracePixel& cyl = Tracer(cylinder, 4, 1);
    ASSERT_TRUE(cyl.CreateCameraRay(middle, 1.5, 0.0, 4.0, 1.0, 0));
    ASSERT_TRUE(cyl.CreateCameraRay(right, 3.0, 0.0, 4.0, 1.0, 0));
    EXPECT_TRUE(middle.IsInterior(interior));
    EXPECT_TRUE(right.GetInteriors().empty());
}

TEST_F(TracePixelTest, MoreContainingInteriorsThanARayHoldsAreAnError)
{
    for (int i = 0; i < 513; ++i)
        AddSphere(Vector3d(0, 0, 0), 1.0 + i);
    RecordingTracePixel& pixel = Tracer(Camera());
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        Ray ray;
        try
        {
            pixel.CreateCameraRay(ray, 0, 0, 4, 2, 0);
            ADD_FAILURE() << "no error, attempt " << attempt;
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), -30) << "attempt " << attempt;
            EXPECT_EQ(std::string(e.what()), "Internal limit exceeded in FixedSimpleVector");
        }
    }
}

void ExpectError(const std::function<void()>& action, const std::string& text)
{
    try
    {
        action();
        ADD_FAILURE() << "no error, expected \"" << text << "\"";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// A perspective camera along +z with unit axes and focal blur.
Camera BlurredCamera(double aperture, int samples, int minimum = 0, double focalDistance = 5.0)
{
    Camera camera = MakeCamera(qel::PERSPECTIVE_CAMERA, Vector3d(1.0, 0.0, 0.0));
    camera.aperture = aperture;
    camera.blur_samples_max = samples;
    camera.blur_samples_min = minimum;
    camera.focal_distance = focalDistance;
    return camera;
}

TEST_F(TracePixelTest, TheAperturePatternFollowsTheSampleCount)
{
    qel::Initialize_Noise();
    const struct
    {
        int samples;
        const qel::Vector2d* grid;
        int gridSize;
        const int* groups;
        double jitter;
    } cases[] = {{1, qel::Grid1, 4, nullptr, 0.5},
                 {4, qel::Grid1, 4, nullptr, 0.25},
                 {7, qel::HexGrid2, 7, qel::HexGrid2Samples, 0.144338},
                 {12, qel::HexGrid2, 7, qel::HexGrid2Samples, 0.5 / std::sqrt(12.0)},
                 {19, qel::HexGrid3, 19, qel::HexGrid3Samples, 0.096225},
                 {37, qel::HexGrid4, 37, qel::HexGrid4Samples, 0.0721688},
                 {50, qel::HexGrid4, 37, qel::HexGrid4Samples, 0.5 / std::sqrt(50.0)}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.samples);
        Camera camera = BlurredCamera(0.5, c.samples);
        camera.direction = Vector3d(0.0, 0.0, 2.0);
        camera.focal_distance = 6.0;
        camera.confidence = 0.8;
        camera.variance = 0.01;
        const qel::TracePixel::FocalBlurData* blur = Tracer(camera).GetFocalBlurData();
        ASSERT_NE(blur, nullptr);
        EXPECT_EQ(blur->sampleGroupSizes, c.groups);
        EXPECT_DOUBLE_EQ(blur->sampleJitter, c.jitter);
        EXPECT_DOUBLE_EQ(blur->focalDistance, 3.0);
        ExpectVectorNear(blur->xPerp, Vector3d(1.0, 0.0, 0.0), 1e-15, "xPerp");
        ExpectVectorNear(blur->yPerp, Vector3d(0.0, 1.0, 0.0), 1e-15, "yPerp");

        ASSERT_EQ(blur->sampleGrid.size(), std::size_t(c.samples));
        const int fixed = std::min(c.samples, c.gridSize);
        for (int i = 0; i < fixed; ++i)
            EXPECT_TRUE(blur->sampleGrid[std::size_t(i)] == c.grid[i]) << "sample " << i;
        // Beyond the grid: distinct points of the disc of radius 0.5.
        for (int i = fixed; i < c.samples; ++i)
        {
            const qel::Vector2d& p = blur->sampleGrid[std::size_t(i)];
            EXPECT_LE(p.x() * p.x() + p.y() * p.y(), 0.25) << "sample " << i;
            for (int k = 0; k < i; ++k)
                EXPECT_FALSE(p == blur->sampleGrid[std::size_t(k)]) << "samples " << k << " and " << i;
        }

        // The threshold after n samples, reaching the camera's variance with
        // the full count.
        ASSERT_EQ(blur->sampleThreshold.size(), std::size_t(c.samples));
        if (c.samples == 1)
            EXPECT_EQ(blur->sampleThreshold[0], 0.0);
        else
        {
            EXPECT_DOUBLE_EQ(blur->sampleThreshold[0],
                             qel::chdtri(1.0, 0.8) * 0.01 / qel::chdtri(double(c.samples - 1), 0.8));
            EXPECT_DOUBLE_EQ(blur->sampleThreshold[std::size_t(c.samples - 2)], 0.01);
            EXPECT_TRUE(std::is_sorted(blur->sampleThreshold.begin(), blur->sampleThreshold.end()));
        }
    }
}

TEST_F(TracePixelTest, AnAperturePigmentPlacesTheSamplesWhereItIsBright)
{
    qel::Initialize_Noise();
    for (float grey : {1.0f, 0.0f})
    {
        SCOPED_TRACE(grey);
        Camera camera = BlurredCamera(0.5, 20);
        camera.bokeh = qel::Create_Pigment();
        camera.bokeh->pattern.type = qel::PlainPattern;
        camera.bokeh->colour = RGBFTColour(grey);
        qel::Post_Pigment(camera.bokeh);
        // A black aperture still ends: the allowance of attempts grows.
        const qel::TracePixel::FocalBlurData* blur = Tracer(camera).GetFocalBlurData();
        ASSERT_NE(blur, nullptr);
        EXPECT_EQ(blur->sampleGroupSizes, nullptr);
        EXPECT_DOUBLE_EQ(blur->sampleJitter, 0.5 / std::sqrt(20.0));
        ASSERT_EQ(blur->sampleGrid.size(), 20u);
        for (const qel::Vector2d& p : blur->sampleGrid)
            EXPECT_TRUE(std::fabs(p.x()) <= 0.5 && std::fabs(p.y()) <= 0.5);
        // A white aperture takes the square's sub-random points in turn.
        if (grey == 1.0f)
        {
            qel::SeedableVector2dGeneratorPtr points =
                qel::GetSubRandom2dGenerator(0, -0.5, 0.5, -0.5, 0.5, 0);
            for (const qel::Vector2d& p : blur->sampleGrid)
                EXPECT_TRUE(p == (*points)());
        }
    }
}

TEST_F(TracePixelTest, LensRaysMeetInTheFocalPlaneAndSpreadByTheApertureOffIt)
{
    qel::Initialize_Noise();
    const double x = 1.0, y = 2.0, width = 8.0, height = 6.0;
    // The undisturbed direction of the position (unit camera vectors).
    const Vector3d aimed((x + 0.5) / width - 0.5, (height - 1.0 - (y - 0.5)) / height - 0.5, 1.0);
    std::vector<double> spread;
    for (double aperture : {0.4, 0.8})
    {
        SCOPED_TRACE(aperture);
        RecordingTracePixel& pixel = Tracer(BlurredCamera(aperture, 19), 8, 6);
        double widest = 0.0;
        for (unsigned int i = 0; i < 19; ++i)
        {
            Ray ray;
            ASSERT_TRUE(pixel.CreateCameraRay(ray, x, y, width, height, i));
            const Vector3d& o = ray.Origin();
            const Vector3d& d = ray.Direction();
            EXPECT_NEAR(d.length(), 1.0, 1e-12);
            EXPECT_EQ(o.z(), 0.0);
            // On the lens, within its radius (grid point plus jitter).
            const double offset = std::hypot(o.x(), o.y());
            EXPECT_LE(offset, aperture / 2.0 * (0.5 + 2.0 * 0.096225 * 0.5) * std::sqrt(2.0));
            widest = std::max(widest, offset);
            // Every lens ray passes the focal plane where the sharp ray does.
            const Vector3d focal = o + d * ((5.0 - o.z()) / d.z());
            ExpectVectorNear(focal, aimed * 5.0, 1e-12, "focal point " + std::to_string(i));
            // Twice as far it misses that ray by the lens offset, mirrored.
            const Vector3d far = o + d * ((10.0 - o.z()) / d.z());
            ExpectVectorNear(far, aimed * 10.0 - o, 1e-12, "far point " + std::to_string(i));
        }
        spread.push_back(widest);
    }
    EXPECT_NEAR(spread[1], 2.0 * spread[0], 1e-12);
}

struct BlurCountCase
{
    const char* name;
    int samples, minimum;
    unsigned int stochasticCount;
    bool agreeing;
    std::size_t traced;
    int ticketDepth;
    unsigned int ticketCount;
};

TEST_F(TracePixelTest, FocalBlurTakesGroupsOfSamplesUntilTheirColoursAgree)
{
    qel::Initialize_Noise();
    const BlurCountCase cases[] = {
        // Agreeing colours stop after the first group; disagreeing ones take
        // every sample.
        {"hexagonal, agreeing", 37, 0, 0, true, 7, 1, 1},
        {"hexagonal, disagreeing", 37, 0, 0, false, 37, 1, 1},
        {"square groups of four", 4, 0, 0, true, 4, 1, 1},
        {"more than the grid, disagreeing", 10, 0, 0, false, 10, 1, 1},
        // A minimum takes whole groups until it is reached: 7, 13, 19, 23.
        {"minimum 20", 37, 20, 0, true, 23, 1, 20},
        // Stochastic anti-aliasing shares the counts out: at most 10, at
        // least 5 of them.
        {"stochastic, agreeing", 37, 20, 4, true, 7, 2, 20},
        {"stochastic, disagreeing", 37, 20, 4, false, 10, 2, 20},
    };
    for (const BlurCountCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTracePixel& pixel = Tracer(BlurredCamera(0.5, c.samples, c.minimum), 8, 6);
        if (c.agreeing)
            pixel.colours = {RGBFTColour(0.25f, 0.5f, 0.75f, 0.5f, 0.0f)};
        else
            pixel.colours = {RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.0f),
                             RGBFTColour(0.0f, 0.0f, 0.0f, 0.5f, 0.0f)};
        RGBFTColour colour(9.0f);
        pixel(3.0, 2.0, 8.0, 6.0, colour, c.stochasticCount);
        ASSERT_EQ(pixel.traced.size(), c.traced);
        for (const RecordingTracePixel::Traced& t : pixel.traced)
        {
            EXPECT_EQ(t.ticket.stochasticDepth, c.ticketDepth);
            EXPECT_EQ(t.ticket.stochasticCount, c.ticketCount);
        }
        if (c.agreeing)
            EXPECT_EQ(colour, RGBFTColour(0.25f, 0.5f, 0.75f, 0.5f, 0.0f));
        else
            EXPECT_FLOAT_EQ(colour.red(), float((c.traced + 1) / 2) / float(c.traced));
        // A position always gets the same lens rays.
        if (c.stochasticCount == 0)
        {
            const std::vector<RecordingTracePixel::Traced> first = pixel.traced;
            pixel.traced.clear();
            pixel(3.0, 2.0, 8.0, 6.0, colour, 0);
            ASSERT_EQ(pixel.traced.size(), first.size());
            for (std::size_t i = 0; i < first.size(); ++i)
                EXPECT_TRUE(pixel.traced[i].ray.Origin() == first[i].ray.Origin() &&
                            pixel.traced[i].ray.Direction() == first[i].ray.Direction());
        }
    }
}

TEST_F(TracePixelTest, LensRaysOutsideTheFieldDarkenAndClearTheEdgeOfTheImage)
{
    qel::Initialize_Noise();
    Camera camera = BlurredCamera(0.2, 19, 19);
    camera.type = qel::FISHEYE_CAMERA;
    camera.angle = 180.0;
    RecordingTracePixel& pixel = Tracer(camera, 8, 8);
    pixel.colours = {RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f)};

    // Inside the circle every lens ray is traced; at its rim the pixel is
    // white for the part of its samples that lie inside, transparent for
    // the rest; in the corner no ray is traced and the pixel is clear.
    const struct
    {
        double x, y;
        bool inside, outside;
    } cases[] = {{3.5, 3.5, true, false}, {7.5, 3.5, false, false}, {0.0, 0.0, false, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        pixel.traced.clear();
        RGBFTColour colour;
        pixel(c.x, c.y, 8.0, 8.0, colour);
        const float traced = float(pixel.traced.size());
        if (c.inside)
            EXPECT_EQ(traced, 19.0f);
        else if (c.outside)
            EXPECT_EQ(traced, 0.0f);
        else
            EXPECT_TRUE(traced > 0.0f && traced < 19.0f) << traced;
        EXPECT_FLOAT_EQ(colour.red(), traced / 19.0f);
        EXPECT_FLOAT_EQ(colour.transmit(), 1.0f - traced / 19.0f);
        EXPECT_EQ(colour.filter(), 0.0f);
    }
}

TEST_F(TracePixelTest, WhatIsNotBuiltGivesClearErrors)
{
    RGBFTColour colour;
    for (int type : {0, 13, -1})
    {
        Camera camera;
        camera.type = static_cast<qel::CameraType>(type);
        RecordingTracePixel& pixel = Tracer(camera);
        Ray ray;
        ExpectError([&] { pixel.CreateCameraRay(ray, 0, 0, 4, 2, 0); },
                    "Unknown camera type in CreateCameraRay().");
        ExpectError([&] { pixel(0, 0, 4, 2, colour); }, "Unknown camera type in CreateCameraRay().");
    }

    // A mesh camera without meshes has no ray to make.
    RecordingTracePixel& mesh = Tracer(MakeCamera(qel::MESH_CAMERA));
    Ray meshRay;
    EXPECT_FALSE(mesh.CreateCameraRay(meshRay, 0, 0, 4, 2, 0));
    EXPECT_EQ(mesh(0, 0, 4, 2, colour), 0u);

    Camera tooMany;
    tooMany.aperture = 0.5;
    tooMany.blur_samples_max = qel::TracePixel::kMaxBlurSamples + 1;
    ExpectError([&] { Tracer(tooMany); }, "Too many focal blur samples.");

    // No blur without samples, nor with a NaN aperture.
    for (double aperture : {0.5, std::numeric_limits<double>::quiet_NaN()})
    {
        Camera sharp;
        sharp.aperture = aperture;
        sharp.blur_samples_max = std::isnan(aperture) ? 4 : 0;
        RecordingTracePixel& pixel = Tracer(sharp);
        pixel(0, 0, 4, 2, colour);
        EXPECT_EQ(pixel.traced.size(), 1u) << aperture;
    }
}

// The scene camera of the text, read by the real camera parser.
Camera ParsedCamera(const std::string& text)
{
    qel_test::ParserText pt(u"m.qel");
    pt.Open(text);
    pt.parser->Parse_Scene();
    EXPECT_TRUE(pt.Received(qel_test::parser_messages::kError).empty()) << pt.FirstError().text;
    return pt.scene->parsedCamera;
}

// Mesh A: three faces at the origin facing -z, -x and -y, and one at x = 5
// facing +z, with centroids (1, 1, 0), (0, 1, 1), (1, 0, 1) and (6, 1, 0).
// Mesh B: two faces at z = 10 facing -z and -x, centroids (1, 1, 10) and
// (0, 1, 11).
const char* const kMeshA =
    "mesh { triangle { <0,0,0>, <3,0,0>, <0,3,0> } triangle { <0,0,0>, <0,3,0>, <0,0,3> }"
    " triangle { <0,0,0>, <0,0,3>, <3,0,0> } triangle { <5,0,0>, <5,3,0>, <8,0,0> } %s }";
const char* const kMeshB =
    "mesh { triangle { <0,0,10>, <3,0,10>, <0,3,10> } triangle { <0,0,10>, <0,3,10>, <0,0,13> } }";

std::string MeshCameraText(const std::string& head, const std::string& meshes, const std::string& tail = "")
{
    return "camera { mesh_camera { " + head + " " + meshes + " } " + tail + " }";
}

std::string MeshA(const char* modifiers = "")
{
    char text[512];
    std::snprintf(text, sizeof text, kMeshA, modifiers);
    return text;
}

struct MeshRayCase
{
    std::string name;
    double x, y, width, height;
    unsigned int rayIndex;
    // No ray when empty.
    std::vector<Vector3d> ray;
};

void ExpectMeshRays(RecordingTracePixel& pixel, const std::vector<MeshRayCase>& cases)
{
    for (const MeshRayCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Ray ray;
        const bool made = pixel.CreateCameraRay(ray, c.x, c.y, c.width, c.height, c.rayIndex);
        ASSERT_EQ(made, !c.ray.empty());
        if (!made)
            continue;
        ExpectVectorNear(ray.Origin(), c.ray[0], 1e-6, "origin");
        ExpectVectorNear(ray.Direction(), c.ray[1], 1e-12, "direction");
    }
}

TEST_F(TracePixelTest, MeshCameraRaysLeaveTheFaceCentroidTheDistributionChooses)
{
    const Vector3d f0(1, 1, 0), f1(0, 1, 1), f3(6, 1, 0), g1(0, 1, 11);
    const Vector3d mz(0, 0, -1), mx(-1, 0, 0), pz(0, 0, 1);
    const std::string both = MeshA() + " " + kMeshB;

    // One mesh per ray. Positions are clamped into the image first: y 2 of
    // a 2 x 2 image is row 1, x -3 column 0.
    ExpectMeshRays(Tracer(ParsedCamera(MeshCameraText("2 0", both))),
                   {{"pixel 0, mesh A", 0, 0, 2, 2, 0, {f0, mz}},
                    {"pixel 1, mesh B", 1, 0, 2, 2, 1, {g1, mx}},
                    {"pixel 3, mesh A", 1, 2, 2, 2, 0, {f3, pz}},
                    {"pixel 3, past the faces of mesh B", 1, 2, 2, 2, 1, {}},
                    {"left of the image", -3, 0, 2, 2, 0, {f0, mz}},
                    {"a ray index past the meshes", 0, 0, 2, 2, 2, {}}});

    // The faces of A, then of B, numbered across the image; later rays
    // start past the total of 6.
    ExpectMeshRays(Tracer(ParsedCamera(MeshCameraText("3 1", both))),
                   {{"face 0", 0, 0, 2, 2, 0, {f0, mz}},
                    {"face 3", 1, 2, 2, 2, 0, {f3, pz}},
                    {"face 5, the second of B", 1, 2, 4, 2, 0, {g1, mx}},
                    {"face 6, past the total", 2, 2, 4, 2, 0, {}},
                    {"second ray", 0, 0, 2, 2, 1, {}}});

    // The meshes side by side, each numbered from the pixel's column with
    // rows of width / meshes faces.
    ExpectMeshRays(Tracer(ParsedCamera(MeshCameraText("1 2", both))),
                   {{"left half, face 0 of A", 0, 0, 2, 2, 0, {f0, mz}},
                    {"left half, face 1 of A", 0, 2, 2, 2, 0, {f1, mx}},
                    {"right half, face 1 of B", 1, 0, 2, 2, 0, {g1, mx}},
                    {"right half, face 2 of B, past its faces", 1, 2, 2, 2, 0, {}}});

    // Focal blur leaves the rays on their faces; its lens samples past the
    // first find no mesh.
    ExpectMeshRays(Tracer(ParsedCamera(MeshCameraText("1 0", MeshA(), "aperture 0.5 blur_samples 4"))),
                   {{"through the lens", 0, 0, 2, 2, 0, {f0, mz}}, {"lens sample 1", 0, 0, 2, 2, 1, {}}});

    // The location's z moves the origin along the face normal, a direction
    // with negative z turns the ray round, and the mesh's transform moves
    // both: (1, 1, -2) facing +z, turned 90 degrees about y.
    ExpectMeshRays(
        Tracer(ParsedCamera(
            MeshCameraText("1 0", MeshA("rotate 90 * y"), "location <0, 0, 2> direction <0, 0, -1>"))),
        {{"moved, turned round and rotated", 0, 0, 1, 1, 0, {Vector3d(-2, 1, -1), Vector3d(1, 0, 0)}}});
}

TEST_F(TracePixelTest, MeshCameraRaysOfFaceBinsStartWhereTheirUvPointLies)
{
    // A 4 x 4 square at z = 0 whose uv is a quarter of its x and y, split
    // along its diagonal; listed first, a sliver of uv area 1e-15 along v
    // = 0.5, which holds no position.
    const std::string square =
        "mesh2 { vertex_vectors { 7, <0,0,0>, <4,0,0>, <4,4,0>, <0,4,0>, <9,9,9>, <9,8,9>, <8,9,9> }"
        " normal_vectors { 2, <-1,0,0>, <0,0,-1> }"
        " uv_vectors { 7, <0,0>, <1,0>, <1,1>, <0,1>, <0,0.5>, <1,0.5>, <0.5,0.500000000000001> }"
        " face_indices { 3, <4,5,6>, <0,1,2>, <0,2,3> } uv_indices { 3, <4,5,6>, <0,1,2>, <0,2,3> }"
        " normal_indices { 3, <0,0,0>, <0,1,1>, <0,1,0> } }";
    const Camera flat = ParsedCamera(MeshCameraText("1 3", square));
    // Pixel (2, 4) of 8 x 8 is u = 2/8, v = 1 - 4/8: the upper-left face.
    // Position x 7.9 reads u = 6.5/8 (x clamped to 7), y -1 v = 1 - 0.5/8.
    ExpectMeshRays(Tracer(flat),
                   {{"upper left", 2, 4, 8, 8, 0, {Vector3d(1, 2, 0), Vector3d(0, 0, -1)}},
                    {"lower right", 6, 6, 8, 8, 0, {Vector3d(3, 1, 0), Vector3d(0, 0, -1)}},
                    {"clamped", 7.9, -1, 8, 8, 0, {Vector3d(3.25, 3.75, 0), Vector3d(0, 0, -1)}}});

    // The vertex normals are -x at u = 0 and -z at u = 1: with smooth the
    // direction is their blend at the point, (u - 1, 0, -u).
    const Camera smooth = ParsedCamera(MeshCameraText("1 3", square + " smooth"));
    ExpectMeshRays(
        Tracer(smooth),
        {{"upper left", 2, 4, 8, 8, 0, {Vector3d(1, 2, 0), Vector3d(-0.75, 0, -0.25).normalized()}},
         {"lower right", 6, 6, 8, 8, 0, {Vector3d(3, 1, 0), Vector3d(-0.25, 0, -0.75).normalized()}}});

    // A 1 x 1 image reads u = -0.5, v = 0.5: the face reaching below u = 0
    // sits in bin 0, where the position looks for it. The face has no
    // vertex normals: smooth leaves its face normal.
    const Camera left = ParsedCamera(MeshCameraText(
        "1 3", "mesh2 { vertex_vectors { 3, <0,0,0>, <2,0,0>, <0,2,0> }"
               " uv_vectors { 3, <-1,0>, <1,0>, <-1,2> } face_indices { 1, <0,1,2> } } smooth"));
    ExpectMeshRays(Tracer(left, 1, 1),
                   {{"1 x 1", 0, 0, 1, 1, 0, {Vector3d(0.5, 0.5, 0), Vector3d(0, 0, -1)}}});
}

TEST_F(TracePixelTest, MeshCameraMakesOnlyTheRaysThatCanFindAFace)
{
    // Distribution 1 numbers ray i's faces from i times the total, so only
    // ray 0 can find one: the others are not even made.
    RecordingTracePixel& pixel = Tracer(ParsedCamera(MeshCameraText("2000000000 1", MeshA())));
    RGBFTColour colour;
    EXPECT_EQ(pixel(0, 0, 2, 2, colour), 1u);
    EXPECT_EQ(pixel.traced.size(), 1u);
}

TEST(MeshCameraBinTest, KeepsEveryCoordinateInTheTenBins)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double t;
        unsigned int bin;
    } cases[] = {{-0.5, 0}, {-0.05, 0}, {0.0, 0},    {0.55, 5},
                 {0.95, 9}, {1.0, 9},   {2.0, 9},    {1e300, 9},
                 {inf, 9},  {-inf, 0},  {-1e300, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(qel::MeshCameraBin(c.t), c.bin) << c.t;
}

} // namespace
