// Radiosity through whole renders of tiny in-memory scenes (the real view,
// pretrace and trace tasks): a furnace whose indirect light follows the
// geometric series of its albedo, colour bleeding from a red wall, sample
// importance, the pretrace steps' sample counts, threads and the cache file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "backend/interior/interior.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/unicode.h"
#include "testsupport/scenerender.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::RGBColour;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::RenderResult;
using qel_test::RenderSettings;
using qel_test::SceneRender;
using qel_test::SurfaceFinish;

void EnableRadiosity(SceneRender& r, int count, int recursionLimit)
{
    qel::SceneData& s = r.Scene();
    s.languageVersion = 370;
    s.languageVersionSet = true;
    s.radiositySettingsEnabled = true;
    s.radiositySettings.count = count;
    s.radiositySettings.directionPoolSize = 1600;
    s.radiositySettings.recursionLimit = recursionLimit;
}

// A closed sphere around the camera whose inside emits e x albedo and
// reflects diffusely with the albedo; no light source.
qel::Sphere* AddFurnace(SceneRender& r, const RGBColour& albedo, float emission)
{
    SurfaceFinish finish;
    finish.ambient = 0.0f;
    finish.diffuse = 1.0f;
    finish.emission = emission;
    return r.AddSphere(Vector3d(0, 0, 0), 10.0,
                       RGBFTColour(albedo.red(), albedo.green(), albedo.blue(), 0.0f, 0.0f), finish);
}

// A value of the view's statistics message; -1 when it has none.
std::int64_t Statistic(const SceneRender& r, QELMSType key)
{
    for (const QELMS_Message& m : r.messages)
    {
        auto& msg = const_cast<QELMS_Message&>(m);
        if (msg.GetIdentifier() == qel_base::Protocol::kIdentRenderStatistics && msg.Exist(key))
            return msg.GetLong(key);
    }
    return -1;
}

void ExpectUniform(const RenderResult& image, const RGBColour& expected, float tolerance)
{
    ASSERT_TRUE(image.done);
    ASSERT_TRUE(image.EachPixelOnce());
    for (unsigned y = 0; y < image.height; ++y)
        for (unsigned x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(image.At(x, y).rgb()[c], expected[c], tolerance)
                    << x << "," << y << " channel " << c;
}

// Emission e p seen directly, plus the indirect light of every bounce below
// the limit, each scaled by the brightness: e p sum_k (b p)^k, k = 0 .. N.
TEST(RadiosityRenderTest, FurnaceFollowsTheGeometricSeriesOfItsAlbedo)
{
    struct Case
    {
        float albedo;
        int limit;
        double brightness;
        int poolSize;
    };
    // A pool of one direction makes every gather a single ray, whose share
    // of importance must still count.
    const Case cases[] = {{0.5f, 1, 1.0, 1600},
                          {0.5f, 3, 1.0, 1600},
                          {0.8f, 2, 1.0, 1600},
                          {0.5f, 2, 1.5, 1600},
                          {0.5f, 2, 1.0, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "albedo " << c.albedo << ", limit " << c.limit << ", brightness "
                                        << c.brightness << ", pool " << c.poolSize);
        SceneRender r;
        EnableRadiosity(r, 10, c.limit);
        r.Scene().radiositySettings.brightness = c.brightness;
        r.Scene().radiositySettings.directionPoolSize = c.poolSize;
        r.Scene().radiositySettings.count = std::min(10, c.poolSize);
        AddFurnace(r, RGBColour(c.albedo), 1.0f);
        double expected = 0.0, term = c.albedo;
        for (int k = 0; k <= c.limit; ++k, term *= c.brightness * c.albedo)
            expected += term;
        ExpectUniform(r.Render(8, 6), RGBColour(float(expected)), 1e-3f);
    }
}

// Grey pull, one bounce: L = e p + p b ((1 - g) e p + g lum(e p)).
TEST(RadiosityRenderTest, GrayThresholdPullsTheGatheredLightToItsGrey)
{
    const RGBColour p(0.8f, 0.4f, 0.2f);
    const double lum = 0.297 * 0.8 + 0.589 * 0.4 + 0.114 * 0.2;
    for (double g : {0.0, 0.5, 1.0})
    {
        SCOPED_TRACE(g);
        SceneRender r;
        EnableRadiosity(r, 10, 1);
        r.Scene().radiositySettings.grayThreshold = g;
        AddFurnace(r, p, 1.0f);
        RGBColour expected;
        for (int c = 0; c < 3; ++c)
            expected[c] = float(p[c] + p[c] * ((1.0 - g) * p[c] + g * lum));
        ExpectUniform(r.Render(8, 6), expected, 1e-3f);
    }
}

// Of the n sample rays of a gather, ray k asks for importance k / (n - 1):
// an object of importance 1/2 takes rays 0 to floor((n - 1) / 2), weighted up
// so that the furnace keeps its value. Every ray that counts is shaded and
// queries radiosity one bounce deeper, once.
TEST(RadiosityRenderTest, ImportanceLowersTheSamplesAnObjectTakes)
{
    struct Case
    {
        double importance;
        std::int64_t raysPerGather;
    };
    // 20 rays a gather at bounce 0.
    for (const Case& c : {Case{1.0, 20}, Case{0.5, 10}, Case{0.25, 5}})
    {
        SCOPED_TRACE(c.importance);
        SceneRender r;
        EnableRadiosity(r, 20, 2);
        qel::Sphere* furnace = AddFurnace(r, RGBColour(0.5f), 1.0f);
        furnace->hasRadiosityImportance = true;
        furnace->radiosityImportance = c.importance;
        ExpectUniform(r.Render(8, 6), RGBColour(0.875f), 1e-3f);
        const std::int64_t gathers = Statistic(r, qel_base::FourCC("RGCT"));
        ASSERT_GT(gathers, 0);
        EXPECT_EQ(Statistic(r, qel_base::Protocol::StatRadiosityQueries(1)), c.raysPerGather * gathers);
    }
}

// A white floor lit from above beside a red wall: near the wall the floor
// turns red, more with one bounce more.
TEST(RadiosityRenderTest, RedWallBleedsOntoTheFloorNearIt)
{
    const auto render = [](int limit)
    {
        SceneRender r;
        EnableRadiosity(r, 30, limit);
        SurfaceFinish diffuse;
        diffuse.ambient = 0.0f;
        diffuse.diffuse = 0.7f;
        r.AddPlane(Vector3d(0, 1, 0), 0.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), diffuse);
        r.AddBox(Vector3d(1, -1, -10), Vector3d(2, 10, 20), RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f),
                 diffuse);
        r.AddPointLight(Vector3d(-1, 8, 3), RGBColour(1.0f));
        r.Camera().location = Vector3d(-1, 6, 3);
        r.Camera().direction = Vector3d(0, -1, 0);
        r.Camera().up = Vector3d(0, 0, 1);
        r.Camera().right = Vector3d(1.33, 0, 0);
        return r.Render(16, 12);
    };
    const RenderResult one = render(1);
    const RenderResult two = render(2);
    ASSERT_TRUE(one.done && two.done);
    // The wall's face at x = 1 lies 2 units right of the camera at height
    // 6: its pixels start past the image's right three quarters.
    const auto redness = [](const RenderResult& image, unsigned x)
    {
        double sum = 0.0;
        for (unsigned y = 4; y < 8; ++y)
            sum += image.At(x, y).red() - image.At(x, y).green();
        return sum;
    };
    EXPECT_GT(redness(one, 11), 1.3 * redness(one, 0));
    EXPECT_GT(redness(one, 0), 0.0);
    EXPECT_GT(redness(two, 11), 1.3 * redness(one, 11));
}

std::int64_t PretraceSamples(const SceneRender& r, int step)
{
    return Statistic(r, qel_base::Protocol::StatRadiositySamples(step, 0));
}

// The pretrace's finer steps gather more samples than its coarser ones, and
// the final trace, after a fine pretrace, adds few; one thread and three
// agree.
TEST(RadiosityRenderTest, PretraceFillsTheCacheCoarseToFine)
{
    const auto render = [](int threads, SceneRender& r)
    {
        EnableRadiosity(r, 10, 1);
        r.Scene().radiositySettings.pretraceStart = 0.25;
        r.Scene().radiositySettings.pretraceEnd = 1.0 / 32.0;
        SurfaceFinish diffuse;
        diffuse.ambient = 0.0f;
        diffuse.diffuse = 0.8f;
        diffuse.emission = 0.5f;
        r.AddSphere(Vector3d(0, 0, 0), 10.0, RGBFTColour(0.6f, 0.6f, 0.6f, 0.0f, 0.0f), diffuse);
        r.AddSphere(Vector3d(0.5, -0.5, 4), 1.0, RGBFTColour(0.9f, 0.3f, 0.3f, 0.0f, 0.0f), diffuse);
        r.AddPointLight(Vector3d(0, 5, 0), RGBColour(1.0f));
        RenderSettings settings;
        settings.threads = threads;
        return r.Render(32, 24, settings);
    };
    SceneRender single;
    const RenderResult a = render(1, single);
    ASSERT_TRUE(a.done);
    // 32 x 24 pixels: pixel sizes 8, 4, 2 and 1 in four steps, so 12, 48,
    // 192 and 768 positions, each asking once at bounce 0. The first step
    // finds an empty cache; every later one still adds samples where the
    // coarser grids left gaps.
    const std::int64_t positions[] = {12, 48, 192, 768};
    EXPECT_EQ(PretraceSamples(single, 1), 12);
    for (int step = 2; step <= 4; ++step)
    {
        const std::int64_t samples = PretraceSamples(single, step);
        EXPECT_GT(samples, 0) << "step " << step;
        EXPECT_LE(samples, positions[step - 1]) << "step " << step;
    }
    EXPECT_EQ(PretraceSamples(single, 5), 0);
    const std::int64_t pretrace =
        Statistic(single, qel_base::FourCC("RGCt")) - Statistic(single, qel_base::FourCC("RGCF"));
    EXPECT_LT(Statistic(single, qel_base::Protocol::StatRadiosityFinalSamples(0)), pretrace / 10);
    EXPECT_GT(Statistic(single, qel_base::FourCC("RGCT")), 0);

    SceneRender threaded;
    const RenderResult b = render(3, threaded);
    ASSERT_TRUE(b.done);
    double difference = 0.0;
    for (unsigned y = 0; y < 24; ++y)
        for (unsigned x = 0; x < 32; ++x)
            difference += std::fabs(a.At(x, y).green() - b.At(x, y).green());
    EXPECT_LT(difference / (32 * 24), 0.02);
}

// 32 x 24 pixels in 8 x 8 blocks, pixel sizes 8, 4, 2 and 1: a block takes
// 1, 4, 16 and 64 samples in its four steps. A block whose 9 or more samples
// made no radiosity query (a flat scene) is done after that step; one step
// alone finishes every block.
TEST(RadiosityRenderTest, PretraceDropsBlocksThatNeedNoRadiosity)
{
    struct Case
    {
        float diffuse;
        double end;
        std::size_t samples;
    };
    const Case cases[] = {
        {0.8f, 1.0 / 32.0, 12 * (1 + 4 + 16 + 64)}, {0.0f, 1.0 / 32.0, 12 * (1 + 4 + 16)}, {0.8f, 0.25, 12}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "diffuse " << c.diffuse << ", end " << c.end);
        SceneRender r;
        EnableRadiosity(r, 5, 1);
        r.Scene().radiositySettings.pretraceStart = 0.25;
        r.Scene().radiositySettings.pretraceEnd = c.end;
        qel::Finish_Struct* finish = AddFurnace(r, RGBColour(0.5f), 1.0f)->texture->finish;
        finish->diffuse = finish->raw_diffuse = c.diffuse;
        const RenderResult image = r.Render(32, 24);
        ASSERT_TRUE(image.done);
        EXPECT_EQ(image.previewSamples.size() / 7, c.samples);
        EXPECT_TRUE(image.EachPixelOnce());
    }
}

// A translucent ball inside the furnace, lit by nothing but radiosity. With
// radiosity inside subsurface off, its surface takes the indirect light as
// any diffuse surface does; with it on, the light reaches it through its
// subsurface transport instead. Either way it glows, and differently.
TEST(RadiosityRenderTest, SubsurfaceTakesRadiosityInsideOrAtItsSurface)
{
    const auto centre = [](bool inside, bool sampleRaysSeeSubsurface)
    {
        SceneRender r;
        EnableRadiosity(r, 10, 1);
        qel::SceneData& s = r.Scene();
        s.useSubsurface = true;
        s.subsurfaceSamplesDiffuse = 8;
        s.subsurfaceSamplesRotations = 8;
        s.mmPerUnit = 10.0;
        s.atmosphereIOR = 1.0;
        s.subsurfaceUseRadiosity = inside;
        s.radiositySettings.subsurface = sampleRaysSeeSubsurface;
        AddFurnace(r, RGBColour(0.5f), 1.0f);
        SurfaceFinish diffuse;
        diffuse.ambient = 0.0f;
        diffuse.diffuse = 1.0f;
        qel::Sphere* ball =
            r.AddSphere(Vector3d(0, 0, 5), 1.0, RGBFTColour(0.8f, 0.8f, 0.8f, 0.0f, 0.0f), diffuse);
        qel::Finish_Struct* f = ball->texture->finish;
        f->use_subsurface = true;
        for (float& t : f->subsurface_translucency)
            t = 1.0f;
        ball->interior = new qel::Interior();
        ball->interior->ior = 1.0;
        ball->interior->subsurface = std::make_shared<qel::SubsurfaceInterior>(1.0);
        const RenderResult image = r.Render(5, 5);
        EXPECT_TRUE(image.done);
        for (float v : image.pixels)
            EXPECT_TRUE(std::isfinite(v));
        return image.At(2, 2).green();
    };
    const float surface = centre(false, false);
    const float inside = centre(true, false);
    EXPECT_GT(surface, 0.05f);
    EXPECT_GT(inside, 0.05f);
    EXPECT_GT(std::fabs(surface - inside), 1e-3f);
    EXPECT_GT(centre(true, true), 0.05f);
}

// Samples saved to the cache file by one render and loaded by the next: the
// file holds every stored sample, and the second render (without pretrace,
// its final trace at the same positions) finds one in reach nearly
// everywhere, gathers few and shows the same image.
TEST(RadiosityRenderTest, CacheFileCarriesTheSamplesIntoANewRender)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    const std::string file = dir.path() + "/furnace.rca";
    const auto render = [&file](bool save, bool load, SceneRender& r)
    {
        EnableRadiosity(r, 10, 1);
        // A start below the end leaves the pretrace out.
        r.Scene().radiositySettings.pretraceStart = 0.01;
        r.Scene().radiositySettings.pretraceEnd = 1.0;
        AddFurnace(r, RGBColour(0.5f, 0.4f, 0.3f), 1.0f);
        RenderSettings settings;
        settings.extra = [&](QELMS_Object& options)
        {
            options.SetBool(qel_base::FourCC("RaTF"), save);
            options.SetBool(qel_base::FourCC("RaFF"), load);
            options.SetUCS2String(qel_base::FourCC("RaFN"), qel_base::UTF8toUCS2Lenient(file));
        };
        return r.Render(8, 6, settings);
    };
    SceneRender first;
    const RenderResult a = render(true, false, first);
    const std::int64_t stored =
        Statistic(first, qel_base::FourCC("RGCt")) - Statistic(first, qel_base::FourCC("RUCo"));
    ASSERT_GT(stored, 0);
    std::ifstream in(file);
    std::string line;
    std::int64_t lines = 0;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == 'C')
            ++lines;
    EXPECT_EQ(lines, stored);

    SceneRender second;
    const RenderResult b = render(false, true, second);
    EXPECT_LT(Statistic(second, qel_base::FourCC("RGCt")), stored / 4);
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(a.At(x, y).rgb()[c], b.At(x, y).rgb()[c], 1e-3f);
}

} // namespace
