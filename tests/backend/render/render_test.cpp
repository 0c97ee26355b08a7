// Whole renders of scenes built in memory, through the real bounding task,
// view and trace tasks: what each pixel sees, the camera projections, fog
// and sky sphere, the bounding methods, the mosaic preview, the statistics
// and a continued render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/scene/atmosphere.h"
#include "qelmem.h"
#include "testsupport/scenerender.h"

namespace
{

using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::RenderResult;
using qel_test::RenderSettings;
using qel_test::SceneRender;

const RGBFTColour kRed(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
const RGBFTColour kGreen(0.0f, 1.0f, 0.0f, 0.0f, 0.0f);
const RGBFTColour kBlue(0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
const RGBFTColour kSky(0.25f, 0.5f, 0.75f, 0.0f, 0.0f);

::testing::AssertionResult Near(const RGBFTColour& actual, const RGBFTColour& expected,
                                float tolerance = 1e-5f)
{
    for (int i = 0; i < 5; ++i)
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance))
            return ::testing::AssertionFailure()
                   << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", " << actual[3] << ", "
                   << actual[4] << ") instead of (" << expected[0] << ", " << expected[1] << ", "
                   << expected[2] << ", " << expected[3] << ", " << expected[4] << ")";
    return ::testing::AssertionSuccess();
}

// The camera with unit axes along x, y and z, at the origin.
qel::Camera UnitCamera(qel::CameraType type, double angle = 90.0)
{
    qel::Camera c;
    c.type = type;
    c.location = Vector3d(0.0, 0.0, 0.0);
    c.direction = Vector3d(0.0, 0.0, 1.0);
    c.right = Vector3d(1.0, 0.0, 0.0);
    c.up = Vector3d(0.0, 1.0, 0.0);
    c.angle = angle;
    return c;
}

struct PixelCase
{
    unsigned x, y;
    const char* sees;
    RGBFTColour colour;
};

// The default camera (origin, +z, right 1.33, up 1) on a 40 x 30 image: the
// ray of pixel (x, y) runs along (1.33 x0, y0, 1) with x0 = (x + 0.5) / 40 -
// 0.5 and y0 = (29 - (y - 0.5)) / 30 - 0.5. A sphere of radius 1 at (0, 0, 5)
// is hit when dx^2 + dy^2 <= 1/24, and the plane y = -1 by every ray with
// dy < 0: rows 0 to 14 look up (dy = +1/60 on row 14), rows 15 to 29 down.
TEST(RenderTest, SphereOverPlaneWithFlatFinishes)
{
    SceneRender r;
    r.SetBackground(kBlue);
    r.AddSphere(Vector3d(0.0, 0.0, 5.0), 1.0, kRed);
    r.AddPlane(Vector3d(0.0, 1.0, 0.0), -1.0, kGreen);
    // A flat finish ignores lights.
    r.AddPointLight(Vector3d(0.0, 10.0, 0.0), qel::RGBColour(1.0f, 1.0f, 1.0f));
    const RenderResult image = r.Render(40, 30);
    ASSERT_TRUE(image.done);
    EXPECT_TRUE(image.EachPixelOnce());

    const PixelCase cases[] = {
        {20, 15, "sphere near the centre", kRed},
        // dx = 1.33 * 0.1375 = 0.183: inside; column 26 has dx = 0.216.
        {25, 14, "the sphere's right edge", kRed},
        {26, 14, "sky beside the sphere", kBlue},
        {26, 15, "the plane beside the sphere", kGreen},
        {0, 0, "sky", kBlue},
        {39, 14, "sky at the horizon", kBlue},
        {39, 15, "the plane at the horizon", kGreen},
        // dy = -0.483: the plane at depth 2.07, before the sphere.
        {20, 29, "the plane below the sphere", kGreen},
    };
    for (const PixelCase& c : cases)
        EXPECT_TRUE(Near(image.At(c.x, c.y), c.colour)) << c.sees << " at " << c.x << "," << c.y;
}

// On a 2 x 1 image the default camera's first ray runs along (-0.3325, 0, 1):
// a small sphere on that line is seen by pixel 0 only, one beside it by none.
TEST(RenderTest, DefaultCameraFirstRayOfTwoByOne)
{
    struct Case
    {
        double offset;
        bool seen;
    };
    const Vector3d along = Vector3d(-0.3325, 0.0, 1.0) * 10.0;
    for (const Case& c : {Case{0.0, true}, Case{0.12, false}, Case{-0.12, false}})
    {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset);
        SceneRender r;
        r.SetBackground(kBlue);
        r.AddSphere(along + Vector3d(c.offset, 0.0, 0.0), 0.05, kRed);
        const RenderResult image = r.Render(2, 1);
        ASSERT_TRUE(image.done);
        EXPECT_TRUE(Near(image.At(0, 0), c.seen ? kRed : kBlue));
        EXPECT_TRUE(Near(image.At(1, 0), kBlue));
    }
}

// The pixels showing the given colour.
std::vector<std::pair<unsigned, unsigned>> PixelsOf(const RenderResult& image, const RGBFTColour& colour)
{
    std::vector<std::pair<unsigned, unsigned>> out;
    for (unsigned y = 0; y < image.height; ++y)
        for (unsigned x = 0; x < image.width; ++x)
            if (Near(image.At(x, y), colour))
                out.emplace_back(x, y);
    return out;
}

// The centre pixel of an odd-sized image looks along the camera direction in
// every projection: a small sphere straight ahead is seen there.
TEST(RenderTest, EveryProjectionSeesStraightAheadAtTheCentre)
{
    const qel::CameraType types[] = {
        qel::PERSPECTIVE_CAMERA, qel::ORTHOGRAPHIC_CAMERA, qel::FISHEYE_CAMERA,  qel::ULTRA_WIDE_ANGLE_CAMERA,
        qel::OMNIMAX_CAMERA,     qel::PANORAMIC_CAMERA,    qel::CYL_1_CAMERA,    qel::CYL_2_CAMERA,
        qel::CYL_3_CAMERA,       qel::CYL_4_CAMERA,        qel::SPHERICAL_CAMERA};
    for (qel::CameraType type : types)
    {
        SCOPED_TRACE(testing::Message() << "camera type " << int(type));
        SceneRender r;
        r.SetBackground(kBlue);
        r.Camera() = UnitCamera(type);
        r.AddSphere(Vector3d(0.0, 0.0, 10.0), 0.05, kRed);
        const RenderResult image = r.Render(9, 9);
        ASSERT_TRUE(image.done);
        const auto seen = PixelsOf(image, kRed);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], std::make_pair(4u, 4u));
    }
}

struct OffAxisCase
{
    const char* name;
    qel::CameraType type;
    double angle;
    unsigned width, height;
    Vector3d centre;
    double radius;
    unsigned x, y;
};

// Pixel centres at x' = x + 0.5, y' = y - 0.5 give x0 = x'/W - 0.5 and
// y0 = (H - 1 - y')/H - 0.5 (xs = 2 x0, ys = 2 y0). On a 10 x 9 image,
// pixel (7, 4) has x0 = 0.25, y0 = 0; on 9 x 10, pixel (4, 2) has x0 = 0,
// y0 = 0.25.
TEST(RenderTest, ProjectionsPlaceOffAxisSpheresByTheirFormulas)
{
    const double s = std::sqrt(0.5);
    const OffAxisCase cases[] = {
        // dir = D + x0 R.
        {"perspective", qel::PERSPECTIVE_CAMERA, 90.0, 10, 9, Vector3d(2.5, 0.0, 10.0), 0.3, 7, 4},
        // origin = L + x0 R.
        {"orthographic", qel::ORTHOGRAPHIC_CAMERA, 90.0, 10, 9, Vector3d(0.25, 0.0, 10.0), 0.04, 7, 4},
        // rad = 0.5, theta = rad * 360 / 2 degrees = 90: straight right.
        {"fisheye", qel::FISHEYE_CAMERA, 360.0, 10, 9, Vector3d(10.0, 0.0, 0.0), 0.8, 7, 4},
        // a = x0 * 360 degrees = 90.
        {"ultra wide angle", qel::ULTRA_WIDE_ANGLE_CAMERA, 360.0, 10, 9, Vector3d(10.0, 0.0, 0.0), 0.8, 7, 4},
        // a = (1 - x'/W) 180 degrees = 45: halfway between right and ahead.
        {"panoramic", qel::PANORAMIC_CAMERA, 90.0, 10, 9, Vector3d(10.0 * s, 0.0, 10.0 * s), 0.8, 7, 4},
        // a = x0 * 360 degrees = 90.
        {"cylinder 1", qel::CYL_1_CAMERA, 360.0, 10, 9, Vector3d(10.0, 0.0, 0.0), 0.8, 7, 4},
        // b = y0 * 360 degrees = 90: straight up.
        {"cylinder 2", qel::CYL_2_CAMERA, 360.0, 9, 10, Vector3d(0.0, 10.0, 0.0), 0.8, 4, 2},
    };
    for (const OffAxisCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SceneRender r;
        r.SetBackground(kBlue);
        r.Camera() = UnitCamera(c.type, c.angle);
        r.AddSphere(c.centre, c.radius, kRed);
        const RenderResult image = r.Render(c.width, c.height);
        ASSERT_TRUE(image.done);
        const auto seen = PixelsOf(image, kRed);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], std::make_pair(c.x, c.y));
    }
}

// Constant fog of distance 5 over a hit at depth 4 keeps e^-0.8 of the
// surface and adds the rest in fog colour; a ray that hits nothing ends in
// fog colour.
TEST(RenderTest, ConstantFogOverAFullRender)
{
    SceneRender r;
    r.SetBackground(kBlue);
    r.Camera() = UnitCamera(qel::PERSPECTIVE_CAMERA);
    r.AddSphere(Vector3d(0.0, 0.0, 5.0), 1.0, kRed);
    qel::Fog_Struct* fog = qel::Create_Fog();
    fog->fog_type = qel::CONSTANT_FOG;
    fog->distance = 5.0;
    fog->colour = RGBFTColour(0.2f, 0.4f, 0.6f, 0.0f, 0.0f);
    r.Scene().fog = fog;
    const RenderResult image = r.Render(9, 9);
    ASSERT_TRUE(image.done);

    const float e = float(std::exp(-0.8));
    EXPECT_TRUE(Near(image.At(4, 4),
                     RGBFTColour(0.2f * (1 - e) + e, 0.4f * (1 - e), 0.6f * (1 - e), 0.0f, 0.0f), 1e-4f));
    EXPECT_TRUE(Near(image.At(0, 0), RGBFTColour(0.2f, 0.4f, 0.6f, 0.0f, 0.0f), 1e-4f));
}

// Without a language version the sky sphere takes its old form: a plain
// pigment C of transmit 0.5 gives 0.5 background + 0.5 C, and transmit 0.5
// times the background's.
TEST(RenderTest, SkySphereOverTheBackground)
{
    SceneRender r;
    r.SetBackground(RGBFTColour(0.2f, 0.2f, 0.2f, 0.0f, 0.4f));
    qel::Skysphere_Struct* sky = qel::Create_Skysphere();
    r.Scene().skysphere = sky;
    sky->pigments =
        static_cast<qel::Pigment_Struct**>(QEL_MALLOC(sizeof(qel::Pigment_Struct*), "sky sphere"));
    sky->pigments[0] = qel::Create_Pigment();
    sky->count = 1;
    sky->pigments[0]->pattern.type = qel::PlainPattern;
    sky->pigments[0]->colour = RGBFTColour(0.8f, 0.6f, 0.4f, 0.0f, 0.5f);
    qel::Post_Pigment(sky->pigments[0]);
    const RenderResult image = r.Render(6, 4);
    ASSERT_TRUE(image.done);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 6; ++x)
            ASSERT_TRUE(Near(image.At(x, y), RGBFTColour(0.5f, 0.4f, 0.3f, 0.0f, 0.2f))) << x << "," << y;
}

// A scene of many overlapping objects, some blinking.
void FillCrowdedScene(SceneRender& r)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    r.SetBackground(kSky);
    r.AddPlane(Vector3d(0.0, 1.0, 0.0), -2.0, kGreen);
    r.AddBox(Vector3d(-3.0, -2.0, 8.0), Vector3d(-1.0, 0.0, 9.0), RGBFTColour(0.5f, 0.5f, 0.0f, 0.0f, 0.0f));
    for (int i = 0; i < 60; ++i)
    {
        const Vector3d centre(unit(random) * 8.0 - 4.0, unit(random) * 5.0 - 2.0, 4.0 + unit(random) * 10.0);
        const RGBFTColour colour(float(unit(random)), float(unit(random)), float(unit(random)), 0.0f, 0.0f);
        qel::Sphere* s = r.AddSphere(centre, 0.2 + unit(random) * 0.6, colour);
        if (i % 5 == 0)
        {
            // Seen by about half of the rays.
            s->blinkStart = 0.0f;
            s->blinkEnd = 0.5f;
        }
    }
}

TEST(RenderTest, BoundingMethodsGiveIdenticalImages)
{
    SceneRender r;
    FillCrowdedScene(r);
    std::vector<RenderResult> images;
    for (int method : {0, 1, 2})
    {
        r.SetBoundingMethod(method);
        images.push_back(r.Render(48, 36));
        ASSERT_TRUE(images.back().done) << "method " << method;
        ASSERT_TRUE(images.back().EachPixelOnce()) << "method " << method;
    }
    // The scene is not trivially uniform.
    EXPECT_GT(PixelsOf(images[0], kSky).size(), 0u);
    EXPECT_LT(PixelsOf(images[0], kSky).size(), std::size_t(48 * 36));
    for (std::size_t i = 1; i < images.size(); ++i)
        EXPECT_EQ(std::memcmp(images[i].pixels.data(), images[0].pixels.data(), images[0].pixels.size() * 4),
                  0)
            << "method " << i << " differs from method 0";
}

TEST(RenderTest, MosaicPreviewLeavesTheFinalImageAlone)
{
    SceneRender r;
    r.SetBackground(kBlue);
    r.AddSphere(Vector3d(0.0, 0.0, 5.0), 1.0, kRed);
    r.AddPlane(Vector3d(0.0, 1.0, 0.0), -1.0, kGreen);
    const RenderResult plain = r.Render(40, 30);
    RenderSettings preview;
    preview.previewStart = 8;
    preview.previewEnd = 1;
    preview.threads = 2;
    const RenderResult mosaic = r.Render(40, 30, preview);
    ASSERT_TRUE(plain.done);
    ASSERT_TRUE(mosaic.done);
    EXPECT_FALSE(mosaic.previewSamples.empty());
    EXPECT_TRUE(mosaic.EachPixelOnce());
    EXPECT_EQ(std::memcmp(mosaic.pixels.data(), plain.pixels.data(), plain.pixels.size() * 4), 0);
}

// One primary ray per pixel, none of them saved by the bailout.
TEST(RenderTest, EmptySceneStatistics)
{
    SceneRender r;
    r.SetBackground(kBlue);
    RenderSettings settings;
    settings.threads = 3;
    const RenderResult image = r.Render(23, 17, settings);
    ASSERT_TRUE(image.done);
    EXPECT_EQ(image.rays, 23 * 17);
    EXPECT_EQ(image.raysSaved, 0);
    EXPECT_EQ(image.pixelCount, 23 * 17);
    EXPECT_EQ(image.traceLevel, 1);
    EXPECT_TRUE(Near(image.At(11, 8), kBlue));
}

// A continued render delivers the blocks from its first one on that are not
// done yet, each as the whole render had it.
TEST(RenderTest, ContinuedRenderDeliversTheMissingBlocksAsAWholeRenderDoes)
{
    SceneRender r;
    FillCrowdedScene(r);
    // No blinking: every block is then the same whichever rays came before.
    for (qel::ObjectBase* o : r.Scene().objects)
        o->blinkStart = -1e30f, o->blinkEnd = 1e30f;
    const RenderResult whole = r.Render(48, 36);
    ASSERT_TRUE(whole.done);
    ASSERT_EQ(whole.blocks.size(), 6u * 5u);

    RenderSettings continued;
    continued.skippedBlocks = {0, 3, 4, 17, 29};
    continued.firstBlock = 5;
    continued.threads = 2;
    const RenderResult rest = r.Render(48, 36, continued);
    ASSERT_TRUE(rest.done);
    // From the first block on, leaving out the skipped ones.
    std::set<int> expectedSerials, serials;
    for (int serial = continued.firstBlock; serial < 30; ++serial)
        if (std::count(continued.skippedBlocks.begin(), continued.skippedBlocks.end(), serial) == 0)
            expectedSerials.insert(serial);
    for (const auto& entry : rest.blocks)
        serials.insert(entry.first);
    EXPECT_EQ(serials, expectedSerials);
    int differing = 0;
    for (const auto& [serial, block] : rest.blocks)
    {
        const qel_test::DeliveredBlock& expected = whole.blocks.at(serial);
        EXPECT_EQ(block.left, expected.left);
        EXPECT_EQ(block.top, expected.top);
        EXPECT_EQ(block.pixels, expected.pixels) << "block " << serial;
        if (block.pixels != whole.blocks.at(0).pixels)
            ++differing;
    }
    // The blocks are not all alike.
    EXPECT_GT(differing, 0);
}

} // namespace

namespace
{

// A render that fails on an exception without a code of its own reports
// that exception's text as its failure, not the catch-all code's text.
TEST(RenderTest, AFailureWithoutACodeCarriesItsText)
{
    SceneRender r;
    qel::Sphere* sphere = r.AddSphere(Vector3d(0.0, 0.0, 5.0), 1.0, kRed);
    // A pattern kind the renderer has no evaluation for (no scene makes one).
    sphere->texture->pigment->pattern.type = 300;
    const RenderResult image = r.Render(8, 6);
    EXPECT_FALSE(image.done);

    std::vector<std::string> failures;
    for (const QELMS_Message& m : r.messages)
    {
        if (m.GetIdentifier() != qel_base::Protocol::kIdentFailed)
            continue;
        EXPECT_EQ(m.GetInt(qel_base::FourCC("ErrN")), qel_base::Uncategorized);
        failures.push_back(m.GetString(qel_base::FourCC("ETxt")));
    }
    EXPECT_EQ(failures, std::vector<std::string>{"Problem in Evaluate_TPat."});
}

} // namespace
