/*
 * Checks SceneThreadData, the scratch memory and counters a thread builds from a shared scene. Its
 * constructor reads the scene's maxima and lights, so tests set these up before they make the
 * object. Lights are copied per thread while the wave table is shared, and function contexts
 * belong to the scene's VM. Leak tests compare the memory in use before and after a block in which
 * the thread data lives. The last tests cover the crackle cache trimmed by AfterTile and the view
 * seen through ViewThreadData.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/math/polynomialsolver.h"
#include "backend/pattern/noise.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/viewdata.h"
#include "backend/shape/complexscratch.h"
#include "backend/shape/isosurface.h"
#include "backend/vm/fnpcode.h"
#include "qelmem.h"

namespace
{

class ThreadDataTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The scene owns its lights through its object list.
        qel::Destroy_Object(scene->objects);
    }

    // The scene keeps ownership of the returned light. Both lists get the same pointer, so it is
    // freed through objects alone. Call this before building thread data, which copies the lights
    // on construction.
    qel::LightSource* AddLight(float red)
    {
        auto* light = new qel::LightSource;
        light->colour = qel::RGBColour(red, 0.0f, 0.0f);
        scene->objects.push_back(light);
        scene->lightSources.push_back(light);
        return light;
    }

    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
};

TEST_F(ThreadDataTest, BuildsScratchFromTheSceneDefaults)
{
    qel::SceneThreadData td(scene);
    EXPECT_EQ(td.GetSceneData(), scene);
    for (double* stack : td.Fractal_IStack)
        EXPECT_EQ(stack, nullptr) << "no fractal in the scene";
    EXPECT_NE(td.Blob_Queue, nullptr);
    EXPECT_EQ(td.Max_Blob_Queue_Size, 1);
    // The default of 1000 blob components gives 5 * 1000 coefficients and 2 * 1000 intervals.
    EXPECT_EQ(td.Blob_Coefficient_Count, 5000);
    EXPECT_EQ(td.Blob_Interval_Count, 2000);
    ASSERT_NE(td.isosurfaceData, nullptr);
    EXPECT_EQ(td.isosurfaceData->cached_object, nullptr);
    EXPECT_EQ(td.isosurfaceData->context, nullptr);
    EXPECT_FALSE(td.isosurfaceData->cache_valid);
    EXPECT_EQ(td.isosurfaceData->sign, 1);
    EXPECT_NE(td.Lathe_Intervals, nullptr);
    EXPECT_NE(td.Sor_Intervals, nullptr);
    ASSERT_NE(td.functionContext, nullptr);
    EXPECT_EQ(td.functionContext->thread_data, &td);
    EXPECT_TRUE(td.functionPatternContext.empty());
    EXPECT_EQ(td.facetsLastSeed, -2147483647 - 1);
    EXPECT_TRUE(td.lightSources.empty()) << "a scene without lights";
    ASSERT_NE(td.surfacePhotonMap, nullptr);
    ASSERT_NE(td.mediaPhotonMap, nullptr);
    EXPECT_EQ(td.surfacePhotonMap->numPhotons, 0u);
    EXPECT_FLOAT_EQ(td.mCrackleCache.max_load_factor(), 50.0f);
    EXPECT_EQ(td.waves, nullptr) << "no waves or ripples in the scene";
    EXPECT_EQ(td.timeType, qel::SceneThreadData::kNoTime);
    EXPECT_EQ(td.cpuTime, 0);
    EXPECT_EQ(td.realTime, 0);
    EXPECT_EQ(td.qualityFlags, 1020u);
    EXPECT_EQ(td.TileCount(), 0u);
    EXPECT_EQ(td.Stats()[qel::Number_Of_Rays], 0u);
    const double r = (*td.randomNumberGenerator)();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
}

TEST_F(ThreadDataTest, SizesScratchFromTheSceneMaxima)
{
    scene->Fractal_Iteration_Stack_Length = 7;
    scene->Max_Blob_Components = 3;
    scene->functionPatternCount = 4;
    scene->Max_Bounding_Cylinders = 5;
    scene->numberOfWaves = 2;
    scene->waveTable = qel::Make_Wave_Table(2);
    qel::SceneThreadData td(scene);
    for (double* stack : td.Fractal_IStack)
    {
        ASSERT_NE(stack, nullptr);
        stack[7] = 1.0; // n + 1 doubles each
    }
    EXPECT_EQ(td.Blob_Coefficient_Count, 15);
    EXPECT_EQ(td.Blob_Interval_Count, 6);
    // With 3 components there are 5 * 3 = 15 coefficients and 2 * 3 = 6 intervals; with 5 bounding
    // cylinders the lathe arrays need at least 20 and 10 entries and the Sor one 10. The writes go
    // to the last of these, where a memory checker would report a shorter array.
    td.Blob_Coefficients[14] = 1.0;
    td.Blob_Intervals[5].Distance = 1.0;
    td.Lathe_Intervals[19].depths[0] = 1.0;
    td.Lathe_Intervals_2[9].depths[0] = 1.0;
    td.Sor_Intervals[9].depths[0] = 1.0;
    EXPECT_EQ(td.functionPatternContext, std::vector<qel::FPUContext*>(4, nullptr));
    // The scene's one table, shared rather than copied.
    EXPECT_EQ(td.waves, scene->waveTable);
    EXPECT_EQ(td.waves->size(), 2u);
}

TEST_F(ThreadDataTest, ImpossibleMaximaAreRefusedWithoutLeaking)
{
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    // Five coefficients per component would make 10000000000, far above the int maximum of
    // 2147483647. An object's destructor does not run when its constructor throws, so memory
    // already taken has to be released during construction.
    scene->Max_Blob_Components = 2000000000;
    // The object needs a name: SceneThreadData(scene) as a statement would declare a new variable
    // called scene.
    EXPECT_THROW(qel::SceneThreadData td(scene), qel_base::Exception);
    scene->Max_Blob_Components = 1000;
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);

    // A thread builds no wave sources of its own, whatever their number.
    scene->numberOfWaves = 2000000000;
    {
        qel::SceneThreadData td(scene);
        EXPECT_EQ(td.waves, nullptr);
    }
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);

    EXPECT_THROW(qel::SceneThreadData td(nullptr), qel_base::Exception);
}

TEST_F(ThreadDataTest, NegativeMaximaCountAsNone)
{
    scene->Fractal_Iteration_Stack_Length = -3;
    scene->Max_Blob_Components = -1;
    scene->functionPatternCount = -2;
    scene->numberOfWaves = -5;
    qel::SceneThreadData td(scene);
    EXPECT_EQ(td.Fractal_IStack[0], nullptr);
    // A count of -1 component is taken as 0, not turned into -5 coefficients, and the array
    // pointer still is not null.
    EXPECT_EQ(td.Blob_Coefficient_Count, 0);
    EXPECT_NE(td.Blob_Coefficients, nullptr);
    EXPECT_TRUE(td.functionPatternContext.empty());
    EXPECT_EQ(td.waves, nullptr);
}

TEST_F(ThreadDataTest, CopiesEveryLightAndFreesEverythingItAllocated)
{
    AddLight(0.5f);
    AddLight(0.25f);
    // Taken after the lights exist, since they outlive the block and must not show up in the
    // difference.
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    {
        qel::SceneThreadData a(scene);
        qel::SceneThreadData b(scene);
        ASSERT_EQ(a.lightSources.size(), 2u);
        ASSERT_EQ(b.lightSources.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
        {
            EXPECT_NE(a.lightSources[i], scene->lightSources[i]);
            EXPECT_NE(a.lightSources[i], b.lightSources[i]);
            EXPECT_EQ(a.lightSources[i]->colour.red(), scene->lightSources[i]->colour.red());
        }
        EXPECT_NE(a.functionContext, b.functionContext);
        a.scratchVectors.push_back(new std::vector<double>(16));
        // Shows that the figure does move while the two objects live; without this the equality
        // below would prove little.
        EXPECT_GT(qel::mem_stats_current_mem_usage(), before);
    }
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST_F(ThreadDataTest, ReleasesEveryFunctionContextItHolds)
{
    scene->functionPatternCount = 3;
    qel::FunctionVM* vm = scene->functionVM;
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    qel::FPUContext* own = nullptr;
    qel::FPUContext* first = nullptr;
    qel::FPUContext* last = nullptr;
    {
        qel::SceneThreadData td(scene);
        own = td.functionContext;
        // Patterns make their contexts on first use; slot 1 stays unused.
        first = td.functionPatternContext[0] = vm->NewContext(&td);
        last = td.functionPatternContext[2] = vm->NewContext(&td);
        EXPECT_TRUE(vm->HasContext(first));
        EXPECT_TRUE(vm->HasContext(last));
    }
    EXPECT_FALSE(vm->HasContext(own));
    EXPECT_FALSE(vm->HasContext(first));
    EXPECT_FALSE(vm->HasContext(last));
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);

    // After a reset the VM has freed the contexts itself; the thread data
    // must not free them again.
    {
        qel::SceneThreadData td(scene);
        td.functionPatternContext[1] = vm->NewContext(&td);
        vm->Reset();
        // The thread data still holds both addresses although the VM has dropped them, so its
        // destructor has to tell stale contexts from live ones.
        EXPECT_FALSE(vm->HasContext(td.functionPatternContext[1]));
        EXPECT_FALSE(vm->HasContext(td.functionContext));
    }
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST_F(ThreadDataTest, CountsThePolynomialSolversWork)
{
    qel::SceneThreadData td(scene);
    // Highest power first: x^4 - 6x^3 + 11x^2 - 6x = x(x - 1)(x - 2)(x - 3). The zero constant
    // term lets the solver drop the root at 0, so 3 of the 4 roots are returned.
    const double c[] = {1.0, -6.0, 11.0, -6.0, 0.0}; // roots 0, 1, 2, 3
    double roots[4];
    const qel::PolynomialStatistics counters = td.PolynomialCounters();
    const int n = qel::Solve_Polynomial(4, c, roots, 1, 1e-8, counters);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(td.Stats()[qel::Polynomials_Tested], 1u);
    EXPECT_EQ(td.Stats()[qel::Roots_Eliminated], 1u) << "the root at zero";
}

// Fills the crackle cache with count entries, the i-th stamped stamps[i % size].
void FillCrackle(qel::SceneThreadData& td, int count, const std::vector<std::size_t>& stamps)
{
    // Each i gives another x and so another cell, which makes the cache exactly count entries
    // large. With stamps {0, 2, 2} and 9000 entries, 3000 carry stamp 0 and 6000 carry stamp 2.
    td.mCrackleCache.clear();
    for (int i = 0; i < count; ++i)
    {
        qel::Crackle_Cell_Coord c;
        c.x = i;
        td.mCrackleCache[c].lastUsed = stamps[static_cast<std::size_t>(i) % stamps.size()];
    }
}

TEST_F(ThreadDataTest, AfterTileTrimsTheCrackleCacheByGenerations)
{
    // Entries go by whole stamps, oldest first. Of 7993 entries over {0, 1, 2}, 2665 have stamp 0;
    // dropping them leaves 5328, which is enough. Over {0, 1, 1, 1, 1, 1, 2}, 1142 have stamp 0;
    // the 6851 left are still too many, so the 5710 with stamp 1 follow and 1141 remain. Entries
    // of the tile just finished stay, even if that keeps all 9000.
    struct Case
    {
        const char* what;
        int entries;
        std::vector<std::size_t> stamps;
        std::size_t expected;
    };
    // The tile count is 3 after the AfterTile under test, so stamp 2 is the
    // tile just finished.
    const Case cases[] = {
        {"just below the trigger", 7992, {0, 1, 2}, 7992},
        {"just above: oldest generation goes, down to 5328", 7993, {0, 1, 2}, 5328},
        {"two generations go until 10 MiB is reached", 7993, {0, 1, 1, 1, 1, 1, 2}, 1141},
        {"never below the last tile", 9000, {0, 2, 2}, 6000},
        {"all from the last tile", 9000, {2}, 9000},
        {"stamps beyond 32 bits still trim (no endless loop)", 9000, {3000000000u, 3000000001u}, 4500},
    };
    for (const Case& c : cases)
    {
        qel::SceneThreadData td(scene);
        // Two tiles pass on an empty cache to bring the count to 2. The cache is filled only then,
        // so the third call alone does the trimming.
        td.AfterTile();
        td.AfterTile();
        FillCrackle(td, c.entries, c.stamps);
        td.AfterTile();
        EXPECT_EQ(td.TileCount(), 3u);
        EXPECT_EQ(td.mCrackleCache.size(), c.expected) << c.what;
    }
}

TEST_F(ThreadDataTest, ViewThreadDataReportsItsView)
{
    qel::ViewData view(scene);
    qel::ViewThreadData td(&view);
    EXPECT_EQ(td.GetViewData(), &view);
    EXPECT_EQ(td.GetSceneData(), scene);
    EXPECT_EQ(td.GetWidth(), view.GetWidth());
    EXPECT_EQ(td.GetHeight(), view.GetHeight());
    // Addresses are compared: the area must be the view's own object and not a copy.
    EXPECT_EQ(&td.GetRenderArea(), &view.GetRenderArea());
    EXPECT_THROW(qel::ViewThreadData(nullptr), qel_base::Exception);
}

} // namespace
