// The radiosity function driven directly over a bounded in-memory scene: the
// hemisphere directions, a gather and what it stores, reuse, the statistics
// and the ticket it leaves behind.
#include "backend/lighting/radiosityfunction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "backend/scene/threaddata.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/scenerender.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::RadiosityFunction;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::SceneRender;
using qel_test::SurfaceFinish;

using Generator = RadiosityFunction::SampleDirectionGenerator;

// The raw normal bounds every direction, and the layer normal adds a second bound when it differs.
// With rawOnly set, the generator is asked to ignore the layer normal, so the checks below switch
// to the raw one as reference.
TEST(RadiositySampleDirectionTest, DirectionsLieAroundTheNormalAndAboveTheRawSurface)
{
    const Vector3d up(0, 1, 0);
    const Vector3d tilted = Vector3d(1, 1, 0).normalized();
    struct Case
    {
        Vector3d raw, normal;
        bool rawOnly;
    };
    for (const Case& c :
         {Case{up, up, true}, Case{up, tilted, false}, Case{Vector3d(0, 0, -1), tilted, false},
          Case{Vector3d(0, -1, 0), Vector3d(0, -1, 0), true}})
    {
        SCOPED_TRACE(testing::Message() << c.normal.x() << " " << c.normal.y() << " " << c.normal.z());
        Generator g;
        g.Reset(1600);
        unsigned int count = 35;
        EXPECT_EQ(g.InitSequence(count, c.raw, c.normal, c.rawOnly), 1600u);
        EXPECT_EQ(count, 35u);
        // With only the raw surface to respect, the whole pool stays available. With a tilted
        // layer normal some directions get rejected, so the tries are limited, here to 175 = 5 x
        // 35.
        EXPECT_EQ(g.remainingDirections, c.rawOnly ? 1600u : 175u);
        double meanCos = 0.0;
        int taken = 0;
        Vector3d d;
        // GetDirection may return false before 200 directions are taken: the tilted cases have 175
        // tries at most, and rejected directions use them up too.
        while (taken < 200 && g.GetDirection(d))
        {
            ASSERT_NEAR(d.length(), 1.0, 1e-9);
            ASSERT_GT(dot(d, c.raw), c.rawOnly ? -1e-12 : 0.0);
            ASSERT_GE(dot(d, c.rawOnly ? c.raw : c.normal), -1e-9);
            meanCos += dot(d, c.rawOnly ? c.raw : c.normal);
            ++taken;
        }
        // Cosine weighting: the mean cosine over the hemisphere is 2/3.
        if (c.rawOnly)
        {
            // The tilted cases are left out because cutting away the part below the raw surface
            // shifts their mean. The cosine's variance is 1/2 - 4/9 = 1/18, so independent
            // directions would give a mean over 200 with a standard deviation of about 0.017, and
            // 0.05 allows three of them.
            EXPECT_NEAR(meanCos / taken, 2.0 / 3.0, 0.05);
        }
    }
}

TEST(RadiositySampleDirectionTest, ALayerNormalBelowTheSurfaceRunsOutOfTries)
{
    Generator g;
    g.Reset(1600);
    unsigned int count = 10;
    g.InitSequence(count, Vector3d(0, 1, 0), Vector3d(0, -1, 0), false);
    Vector3d d;
    // No direction is strictly above the raw surface and also above a layer normal pointing the
    // opposite way, so the search has to end by spending its tries, not by finding a hit.
    EXPECT_FALSE(g.GetDirection(d));
    EXPECT_EQ(g.remainingDirections, 0u);
    // A pool shorter than the count cuts it.
    Generator one;
    one.Reset(1);
    count = 10;
    EXPECT_EQ(one.InitSequence(count, Vector3d(0, 1, 0), Vector3d(0, 1, 0), true), 1u);
    EXPECT_EQ(count, 1u);
}

// A point at the origin facing up, under a ceiling at height h that emits
// e x pigment, with the camera 10 away: the maximum reuse radius is 2, so a
// ceiling nearer than 0.0002 keeps the sample out of the cache.
class RadiosityFunctionTest : public ::testing::Test
{
protected:
    // The settings and the ceiling must be in place before the cache and the function are
    // constructed, since both constructors receive the radiosity settings. Each test calls this
    // once, before touching thread, cache or function, which are null until then.
    void Build(double ceiling, int count, int limit)
    {
        qel::SceneData& s = render.Scene();
        s.languageVersion = 370;
        s.languageVersionSet = true;
        s.radiositySettingsEnabled = true;
        s.radiositySettings.count = count;
        s.radiositySettings.recursionLimit = limit;
        SurfaceFinish glow;
        glow.ambient = 0.0f;
        glow.emission = 1.0f;
        render.AddPlane(Vector3d(0, 1, 0), ceiling, RGBFTColour(0.5f, 0.25f, 1.0f, 0.0f, 0.0f), glow);
        render.Bound();
        thread = std::make_unique<qel::SceneThreadData>(render.ScenePtr());
        cache = std::make_unique<qel::RadiosityCache>(s.radiositySettings);
        function = std::make_unique<RadiosityFunction>(render.ScenePtr(), thread.get(), s.radiositySettings,
                                                       *cache, cooperate, false, Vector3d(0, 0, -10));
    }

    std::size_t Stored() const
    {
        // VisitBlocks returns the number of blocks it visited, so a visitor that does nothing
        // turns it into a count.
        return cache->VisitBlocks([](const qel::ot_block_struct&) {});
    }

    SceneRender render;
    qel_test::NoCooperate cooperate;
    std::unique_ptr<qel::SceneThreadData> thread;
    std::unique_ptr<qel::RadiosityCache> cache;
    // The function is given the raw thread pointer and the cache by reference. Members are
    // destroyed in reverse order of declaration, so it has to stay declared after them to go
    // first.
    std::unique_ptr<RadiosityFunction> function;
};

TEST_F(RadiosityFunctionTest, GatherStoresASampleAndLeavesTheTicketAsItWas)
{
    Build(1.0, 35, 1);
    // Tile 7 and pretrace step 2 come back in the stored block and choose the statistics counter
    // checked below.
    function->BeforeTile(7, 2);
    qel::Trace::TraceTicket ticket(5, 0.003, true);
    // These values are set by hand so that a gather which changes them for its own rays and does
    // not put them back is noticed. Only radiosityQuality is meant to end up different, moving
    // from 0.5 to 0.8.
    ticket.traceLevel = 2;
    ticket.stochasticDepth = 3;
    ticket.stochasticCount = 4;
    ticket.blinkValue = 0.25f;
    ticket.radiosityQuality = 0.5f;
    RGBColour ambient;
    function->ComputeAmbient(Vector3d(0, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 1, 0), ambient, 1.0, ticket);
    function->AfterTile();

    // Every ray sees the ceiling: emission 1 x pigment.
    EXPECT_NEAR(ambient.red(), 0.5f, 1e-6f);
    EXPECT_NEAR(ambient.green(), 0.25f, 1e-6f);
    EXPECT_NEAR(ambient.blue(), 1.0f, 1e-6f);
    EXPECT_EQ(ticket.traceLevel, 2u);
    EXPECT_EQ(ticket.maxAllowedTraceLevel, 5u);
    EXPECT_EQ(ticket.adcBailout, 0.003);
    EXPECT_EQ(ticket.stochasticDepth, 3);
    EXPECT_EQ(ticket.stochasticCount, 4u);
    EXPECT_EQ(ticket.blinkValue, 0.25f);
    EXPECT_TRUE(ticket.transparentBackground);
    EXPECT_EQ(ticket.radiosityRecursionDepth, 0);
    // One gather of quality 1 at reuse count 5: 4 x 1 / 5.
    EXPECT_NEAR(ticket.radiosityQuality, 0.8f, 1e-6f);

    const qel::RenderStatistics& stats = thread->Stats();
    EXPECT_EQ(stats[qel::Radiosity_RayCount], 35u);
    EXPECT_EQ(stats[qel::Radiosity_GatherCount], 1u);
    // The counters start at pretrace step 1, bounce 0. Offset 5 is step 2 at the same bounce, so
    // each step spans five counters.
    EXPECT_EQ(stats[qel::IntCounterIndex(qel::Radiosity_SamplesTaken_PTS1_R0 + 5)], 1u);
    EXPECT_EQ(stats[qel::Radiosity_Query_Count_R0], 1u);
    EXPECT_EQ(stats[qel::Radiosity_Weight_R0], 1.0);

    long queries = 0;
    float reuse = -1.0f;
    function->GetTopLevelStats(queries, reuse);
    EXPECT_EQ(queries, 1);
    // The single query had to gather its own sample, so the share answered by reuse is 0.
    EXPECT_EQ(reuse, 0.0f);

    ASSERT_EQ(Stored(), 1u);
    cache->VisitBlocks(
        [](const qel::ot_block_struct& b)
        {
            EXPECT_EQ(b.bounceDepth, 0);
            EXPECT_EQ(b.pretraceStep, 2);
            EXPECT_EQ(b.tileId, 7);
            EXPECT_EQ(b.quality, 1.0f);
            // The nearest hit lies straight up, at least the ceiling's height.
            EXPECT_GE(b.nearestDistance, 1.0f);
            // None of the 35 directions has to point exactly up, so the nearest hit may lean by up
            // to about 25 degrees.
            EXPECT_GT(b.toNearestSurface.y(), 0.9);
            // Harmonic mean distance, at most the maximum radius.
            EXPECT_LE(b.harmonicMeanDistance, 2.0f);
            EXPECT_GE(b.harmonicMeanDistance, 0.15f);
        });
}

TEST_F(RadiosityFunctionTest, ASurfaceTooNearStoresNothingYetGivesItsLight)
{
    // The height 0.00015 is below the 0.0002 at which samples start to be kept, so the gather runs
    // in full, with 6 rays, but is counted as unsaved.
    Build(0.00015, 6, 3);
    function->BeforeTile(0, 1);
    qel::Trace::TraceTicket ticket(5, 0.003, false);
    RGBColour ambient;
    function->ComputeAmbient(Vector3d(0, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 1, 0), ambient, 1.0, ticket);
    function->AfterTile();
    EXPECT_NEAR(ambient.blue(), 1.0f, 1e-6f);
    EXPECT_EQ(Stored(), 0u);
    EXPECT_EQ(thread->Stats()[qel::Radiosity_UnsavedCount], 1u);
    EXPECT_EQ(thread->Stats()[qel::Radiosity_RayCount], 6u);
}

TEST_F(RadiosityFunctionTest, RecursionLimitAndBlockPool)
{
    Build(1.0, 6, 2);
    qel::Trace::TraceTicket ticket(5, 0.003, false);
    for (int depth : {0, 1, 2, 3})
    {
        ticket.radiosityRecursionDepth = depth;
        // The limit is exclusive: with 2, depths 0 and 1 may gather and depth 2 may not.
        EXPECT_EQ(function->CheckRadiosityTraceLevel(ticket), depth < 2) << depth;
    }
    function->BeforeTile(0, 1);
    // BeforeTile and AfterTile must alternate. Opening a tile while one is open throws, and the
    // open one can still be closed normally afterwards.
    EXPECT_THROW(function->BeforeTile(0, 1), qel_base::Exception);
    function->AfterTile();
    // A depth the limit forbids gets no light and takes no sample.
    ticket.radiosityRecursionDepth = 2;
    function->BeforeTile(0, 1);
    // Starting from white shows that the refused call writes black instead of leaving the caller's
    // colour untouched.
    RGBColour ambient(1.0f);
    function->ComputeAmbient(Vector3d(0, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 1, 0), ambient, 1.0, ticket);
    EXPECT_EQ(ambient, RGBColour(0.0f));
    EXPECT_EQ(thread->Stats()[qel::Radiosity_RayCount], 0u);
}

} // namespace
