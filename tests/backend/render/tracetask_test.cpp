// The render tasks a view queues: trace passes, radiosity pretrace passes
// and the photon phase, each run on its own over a small view.
#include "backend/render/tracetask.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/lighting/photontasks.h"
#include "backend/render/radiositytask.h"
#include "backend/scene/threaddata.h"
#include "base/platformbase.h"
#include "testsupport/probetask.h"
#include "testsupport/renderfrontendstub.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::SceneThreadData;
using qel::Task;
using qel_base::FourCC;
using qel_base::QELRect;

class RenderTasksTest : public ::testing::Test
{
protected:
    RenderTasksTest()
    {
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->backgroundColour = qel::RGBFTColour(0.25f, 0.5f, 0.75f, 0.125f, 0.0625f);
        view.SetViewId(4);
        view.SetRenderArea(40, 24, QELRect(0, 0, 23, 39), 8);
    }

    // Starts every task at once and waits for all of them; returns their
    // failure codes.
    std::vector<int> RunAll(const std::vector<Task*>& tasks)
    {
        for (Task* t : tasks)
            t->Start([] {});
        std::vector<int> codes;
        for (Task* t : tasks)
        {
            EXPECT_TRUE(qel_test::WaitUntil([t] { return t->IsDone(); }));
            t->Stop();
            codes.push_back(t->FailureCode(0));
        }
        return codes;
    }

    // Photons as a render of the view would have them: the photon tasks
    // read the view's own copy of the scene settings.
    void SetPhotons(bool on)
    {
        qel::ViewData::SceneSettings settings = view.GetSceneSettings();
        settings.photonsEnabled = on;
        view.SetSceneSettings(settings);
    }

    static SceneThreadData& DataOf(Task& t) { return *dynamic_cast<SceneThreadData*>(t.GetDataPtr()); }

    std::vector<QELMSFloat> Background() const { return {0.25f, 0.5f, 0.75f, 0.125f, 0.0625f}; }

    qel_test::RenderFrontend frontend;
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    qel::ViewData view{scene};
};

// A task and the thread data it leaves behind, deleted together.
template <class T> struct Owned
{
    template <class... Args>
    explicit Owned(Args&&... args)
        : task(std::make_unique<T>(std::forward<Args>(args)...)), data(task->GetDataPtr())
    {
    }
    std::unique_ptr<T> task;
    std::unique_ptr<Task::TaskData> data;
};

struct FullPassCase
{
    int tasks;
    bool final;
};

// An empty scene without a language version shows the background colour
// everywhere (the old sky form), one traced pixel per pixel and no
// supersample.
TEST_F(RenderTasksTest, FullPassDeliversEveryPixelOnceInTheBackgroundColour)
{
    const FullPassCase cases[] = {{1, true}, {3, true}, {2, false}};
    for (const FullPassCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.tasks << " tasks, final " << c.final);
        frontend.Clear();
        view.SetNextRectangle({}, 0);
        std::vector<std::unique_ptr<Owned<qel::TraceTask>>> tasks;
        std::vector<Task*> raw;
        for (int i = 0; i < c.tasks; ++i)
        {
            tasks.push_back(std::make_unique<Owned<qel::TraceTask>>(
                &view, 0u, 1.0, 0.3, 0.9, 3u, qel_base::GammaCurvePtr(), 0u, false, c.final, false));
            raw.push_back(tasks.back()->task.get());
        }
        for (int code : RunAll(raw))
            EXPECT_EQ(code, 0);

        std::vector<QELMS_Message> blocks = frontend.With(FourCC("PxBS"));
        ASSERT_EQ(blocks.size(), 15u);
        qel_test::PixelCoverage coverage(40, 24);
        std::set<int> serials;
        for (QELMS_Message& m : blocks)
        {
            coverage.Add(m, Background());
            EXPECT_EQ(m.GetInt(FourCC("PiSi")), 1);
            EXPECT_EQ(m.Exist(FourCC("PiId")), c.final);
            if (c.final)
                serials.insert(m.GetInt(FourCC("PiId")));
        }
        EXPECT_TRUE(coverage.EachOnce());
        EXPECT_EQ(coverage.wrongColours, 0);
        EXPECT_EQ(serials.size(), c.final ? 15u : 0u);
        EXPECT_TRUE(frontend.With(FourCC("PxSe")).empty());
        EXPECT_EQ(view.GetHighestTraceLevel(), 1u);

        std::uint64_t tiles = 0, pixels = 0, samples = 0;
        for (auto& t : tasks)
        {
            SceneThreadData& td = DataOf(*t->task);
            tiles += td.TileCount();
            pixels += td.Stats()[qel::Number_Of_Pixels];
            samples += td.Stats()[qel::Number_Of_Samples];
            EXPECT_EQ(td.timeType, SceneThreadData::kTraceTime);
            EXPECT_EQ(td.realTime, t->task->ConsumedRealTime());
            EXPECT_GE(td.realTime, 0);
            EXPECT_EQ(td.cpuTime, t->task->ConsumedCPUTime());
        }
        EXPECT_EQ(tiles, 15u);
        EXPECT_EQ(pixels, 40u * 24u);
        EXPECT_EQ(samples, 0u);
    }
}

// Blocks of one pixel each trace one position and send one colour.
TEST_F(RenderTasksTest, BlocksOfOnePixel)
{
    view.SetRenderArea(3, 2, QELRect(0, 0, 1, 2), 1);
    view.SetNextRectangle({}, 0);
    Owned<qel::TraceTask> t(&view, 0u, 1.0, 0.3, 0.9, 3u, qel_base::GammaCurvePtr(), 0u, false, true, false);
    EXPECT_EQ(RunAll({t.task.get()})[0], 0);
    std::vector<QELMS_Message> blocks = frontend.With(FourCC("PxBS"));
    ASSERT_EQ(blocks.size(), 6u);
    qel_test::PixelCoverage coverage(3, 2);
    for (QELMS_Message& m : blocks)
    {
        EXPECT_EQ(m.GetFloatVector(FourCC("PBlo")).size(), 5u);
        coverage.Add(m, Background());
    }
    EXPECT_TRUE(coverage.EachOnce());
    EXPECT_EQ(coverage.wrongColours, 0);
    EXPECT_EQ(DataOf(*t.task).Stats()[qel::Number_Of_Pixels], 6u);
}

// The supersampling methods on blocks of one pixel, with threshold 0 so that
// equal colours count as differing: method 1 traces the pixel and its ring
// neighbours above and left, then depth^2 supersamples; method 2 the four
// corners, then all (2^(depth-1) + 1)^2 - 4 cells of a full subdivision;
// method 3 one sample, as a lone pixel has no neighbours to compare with.
// The first traces count as pixels, only what follows as samples.
// A depth outside 1 to 9 is taken as the nearest of them.
TEST_F(RenderTasksTest, SupersamplingBlocksOfOnePixel)
{
    const struct
    {
        unsigned int method, depth;
        std::uint64_t pixels, samples;
    } cases[] = {{1, 0, 3, 1}, {1, 20, 3, 81}, {2, 0, 4, 0}, {2, 20, 4, 257 * 257 - 4}, {3, 3, 1, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "method " << c.method << ", depth " << c.depth);
        frontend.Clear();
        view.SetRenderArea(3, 2, QELRect(0, 0, 1, 2), 1);
        view.SetNextRectangle({}, 0);
        Owned<qel::TraceTask> t(&view, c.method, 1.0, 0.0, 0.9, c.depth, qel_base::GammaCurvePtr(), 0u, false,
                                true, false);
        EXPECT_EQ(RunAll({t.task.get()})[0], 0);
        std::vector<QELMS_Message> blocks = frontend.With(FourCC("PxBS"));
        ASSERT_EQ(blocks.size(), 6u);
        qel_test::PixelCoverage coverage(3, 2);
        for (QELMS_Message& m : blocks)
            coverage.Add(m, Background());
        EXPECT_TRUE(coverage.EachOnce());
        EXPECT_EQ(coverage.wrongColours, 0);
        EXPECT_EQ(DataOf(*t.task).Stats()[qel::Number_Of_Pixels], 6 * c.pixels);
        EXPECT_EQ(DataOf(*t.task).Stats()[qel::Number_Of_Samples], 6 * c.samples);
    }
}

// A pass of size 4 after one of size 8 traces the 4 grid without the 8 grid.
TEST_F(RenderTasksTest, PreviewSkipLeavesOutTheCoarserGrid)
{
    view.SetRenderArea(12, 12, QELRect(0, 0, 11, 11), 12);
    view.SetNextRectangle({}, 0);
    Owned<qel::TraceTask> t(&view, 0u, 1.0, 0.3, 0.9, 3u, qel_base::GammaCurvePtr(), 4u, true, false, false);
    EXPECT_EQ(RunAll({t.task.get()})[0], 0);
    std::vector<QELMS_Message> sets = frontend.With(FourCC("PxSe"));
    ASSERT_EQ(sets.size(), 1u);
    const std::vector<QELMSInt> positions = sets[0].GetIntVector(FourCC("PPos"));
    std::set<std::pair<int, int>> traced;
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2)
        traced.insert({positions[i], positions[i + 1]});
    EXPECT_EQ(traced, (std::set<std::pair<int, int>>{{4, 0}, {0, 4}, {4, 4}, {8, 4}, {4, 8}}));
    EXPECT_EQ(positions.size(), 10u);
    EXPECT_EQ(DataOf(*t.task).Stats()[qel::Number_Of_Pixels], 5u);
}

// A paused task waits inside its cooperate point; a stop request then ends
// it without delivering the rest.
TEST_F(RenderTasksTest, StopDuringPauseEndsTheTask)
{
    // Every sampling method, threshold 0 keeping the supersampling ones
    // busy in every pixel.
    for (unsigned int method : {0u, 1u, 2u, 3u})
    {
        SCOPED_TRACE(method);
        frontend.Clear();
        view.SetRenderArea(1000, 1000, QELRect(0, 0, 999, 999), 8);
        view.SetNextRectangle({}, 0);
        Owned<qel::TraceTask> t(&view, method, 1.0, 0.0, 0.9, 3u, qel_base::GammaCurvePtr(), 0u, false, true,
                                false);
        t.task->Start([] {});
        ASSERT_TRUE(frontend.WaitFor(FourCC("PxBS")));
        t.task->Pause();
        t.task->RequestStop();
        EXPECT_TRUE(qel_test::WaitUntil([&] { return t.task->IsDone(); }));
        t.task->Stop();
        EXPECT_LT(frontend.Count(FourCC("PxBS")), view.GetBlockCount());
    }
}

struct PreviewCase
{
    unsigned size;
    bool notFirst;
    unsigned expectedSamples;
};

// Samples lie on the image's grid of the preview size, whatever the render
// area's offset; a later pass leaves out the grid of twice its size; blocks
// without a sample send no pixels but are still recorded as done.
TEST_F(RenderTasksTest, PreviewPassSamplesItsGrid)
{
    // Columns 5 to 39 and rows 3 to 23.
    const QELRect area(3, 5, 23, 39);
    view.SetRenderArea(40, 24, area, 8);
    const unsigned blocks = view.GetBlockCount();
    // On the 4 grid: columns 8..36 (8), rows 4..20 (5). On the 2 grid:
    // columns 6..38 (17), rows 4..22 (10). On the 16 grid: columns 16, 32
    // and row 16.
    const PreviewCase cases[] = {
        {4, false, 8 * 5}, {2, true, 17 * 10 - 8 * 5}, {16, false, 2}, {1, true, 35 * 21 - 17 * 10}};
    for (const PreviewCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", not first " << c.notFirst);
        frontend.Clear();
        view.SetNextRectangle({}, 0);
        Owned<qel::TraceTask> t(&view, 0u, 1.0, 0.3, 0.9, 3u, qel_base::GammaCurvePtr(), c.size, c.notFirst,
                                false, false);
        EXPECT_EQ(RunAll({t.task.get()})[0], 0);

        std::vector<QELMS_Message> sets = frontend.With(FourCC("PxSe"));
        EXPECT_LE(sets.size(), blocks);
        EXPECT_EQ(frontend.Count(FourCC("Prog")), blocks);
        qel_test::PixelCoverage coverage(40, 24);
        for (QELMS_Message& m : sets)
        {
            EXPECT_EQ(m.GetInt(FourCC("PiSi")), int(c.size));
            EXPECT_FALSE(m.Exist(FourCC("PiId")));
            EXPECT_FALSE(m.GetIntVector(FourCC("PPos")).empty());
            coverage.Add(m, Background());
        }
        EXPECT_EQ(coverage.outside, 0);
        EXPECT_EQ(coverage.wrongColours, 0);
        unsigned samples = 0;
        for (unsigned y = 0; y < 24; ++y)
            for (unsigned x = 0; x < 40; ++x)
            {
                const int hits = coverage.hits[y * 40 + x];
                const bool inside = x >= area.left && y >= area.top;
                const bool onGrid = x % c.size == 0 && y % c.size == 0;
                const bool doneBefore = c.notFirst && x % (2 * c.size) == 0 && y % (2 * c.size) == 0;
                ASSERT_EQ(hits, (inside && onGrid && !doneBefore) ? 1 : 0) << x << "," << y;
                samples += unsigned(hits);
            }
        EXPECT_EQ(samples, c.expectedSamples);
        EXPECT_TRUE(frontend.With(FourCC("PxBS")).empty());
    }
}

struct PretraceCase
{
    unsigned steps;
    unsigned stride;
    int tasks;
};

// Every block is given back once per step and then leaves the hand-out;
// tasks sharing the blocks all end.
TEST_F(RenderTasksTest, PretraceGivesEachBlockBackOncePerStep)
{
    const PretraceCase cases[] = {{3, 0, 1}, {3, 0, 3}, {1, 0, 2}, {1, 2, 2}, {1, 1, 1}};
    for (const PretraceCase& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.steps << " steps, stride " << c.stride << ", " << c.tasks << " tasks");
        // A new area clears the block infos of the case before.
        view.SetRenderArea(40, 24, QELRect(0, 0, 23, 39), 8);
        view.SetNextRectangle({}, 0);
        frontend.Clear();
        std::vector<std::unique_ptr<Owned<qel::RadiosityTask>>> tasks;
        std::vector<Task*> raw;
        for (int i = 0; i < c.tasks; ++i)
        {
            tasks.push_back(
                std::make_unique<Owned<qel::RadiosityTask>>(&view, 32.0, 8.0, 1u, c.steps, c.stride));
            raw.push_back(tasks.back()->task.get());
        }
        for (int code : RunAll(raw))
            EXPECT_EQ(code, 0);

        EXPECT_EQ(frontend.Count(FourCC("Prog")), 15u * c.steps);
        EXPECT_TRUE(frontend.With(FourCC("PxBS")).empty());
        std::uint64_t tiles = 0;
        for (auto& t : tasks)
        {
            tiles += DataOf(*t->task).TileCount();
            EXPECT_EQ(DataOf(*t->task).timeType, SceneThreadData::kRadiosityTime);
        }
        EXPECT_EQ(tiles, 15u * c.steps);
    }
}

TEST(PhotonShootingStrategyTest, HandsOutEachUnitOnceUntilRestarted)
{
    qel::PhotonShootingStrategy strategy;
    EXPECT_EQ(strategy.getNextUnit(), nullptr);
    qel::LightSource lights[3];
    for (qel::LightSource& l : lights)
        strategy.createUnitsForCombo(nullptr, &l, 1.0);
    strategy.start();
    EXPECT_EQ(strategy.size(), 3u);
    for (qel::LightSource& l : lights)
    {
        qel::PhotonShootingUnit* unit = strategy.getNextUnit();
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->light, &l);
    }
    EXPECT_EQ(strategy.getNextUnit(), nullptr);
    strategy.start();
    ASSERT_NE(strategy.getNextUnit(), nullptr);
}

TEST_F(RenderTasksTest, ShootingTasksTakeEveryUnitIntoMapsOfTheirOwn)
{
    SetPhotons(true);
    qel::PhotonShootingStrategy strategy;
    qel::LightSource light;
    for (int i = 0; i < 5; ++i)
        strategy.createUnitsForCombo(nullptr, &light, 1.0);
    strategy.start();
    Owned<qel::PhotonShootingTask> a(&view, &strategy);
    Owned<qel::PhotonShootingTask> b(&view, &strategy);
    EXPECT_EQ(a.task->getSurfacePhotonMap(), DataOf(*a.task).surfacePhotonMap);
    EXPECT_EQ(a.task->getMediaPhotonMap(), DataOf(*a.task).mediaPhotonMap);
    EXPECT_NE(a.task->getSurfacePhotonMap(), b.task->getSurfacePhotonMap());
    EXPECT_NE(a.task->getSurfacePhotonMap(), nullptr);

    for (int code : RunAll({a.task.get(), b.task.get()}))
        EXPECT_EQ(code, 0);
    EXPECT_EQ(strategy.getNextUnit(), nullptr);
    EXPECT_EQ(DataOf(*a.task).timeType, SceneThreadData::kPhotonTime);
}

TEST_F(RenderTasksTest, SortingMergesTheShotMapsAndTakesTheStrategy)
{
    SetPhotons(true);
    qel::PhotonMap surface[2];
    qel::PhotonMap media[2];
    const auto fill = [](qel::PhotonMap& map, int n)
    {
        for (int i = 0; i < n; ++i)
            *map.AllocatePhoton() = qel::Photon{{float(i), 0.0f, 0.0f}, {128, 128, 128, 250}, 0, 0, 0, 0};
    };
    fill(scene->surfacePhotonMap, 1);
    fill(surface[0], 3);
    fill(surface[1], 4);
    fill(media[1], 2);
    // The strategy is the task's to delete; the sanitizer build would see a
    // leak otherwise.
    Owned<qel::PhotonSortingTask> sorting(&view, std::vector<qel::PhotonMap*>{&surface[0], &surface[1]},
                                          std::vector<qel::PhotonMap*>{&media[0], &media[1]},
                                          new qel::PhotonShootingStrategy);
    EXPECT_EQ(RunAll({sorting.task.get()})[0], 0);
    // The scene's photon of an earlier render is replaced, not kept.
    EXPECT_EQ(scene->surfacePhotonMap.numPhotons, 7u);
    EXPECT_EQ(scene->mediaPhotonMap.numPhotons, 2u);
    EXPECT_EQ(surface[0].numPhotons + surface[1].numPhotons + media[1].numPhotons, 0u);
    EXPECT_EQ(DataOf(*sorting.task).timeType, SceneThreadData::kPhotonTime);

    // A sorting task that never runs still frees its strategy.
    Owned<qel::PhotonSortingTask> unrun(&view, std::vector<qel::PhotonMap*>{}, std::vector<qel::PhotonMap*>{},
                                        new qel::PhotonShootingStrategy);
}

TEST_F(RenderTasksTest, SortingWithoutMapsLoadsThePhotonFile)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelphotons");
    // A sound file without photons: a surface count and a media count of 0.
    ASSERT_TRUE(dir.Write("scene.ph", std::string(8, '\0')));
    const std::string present = dir.At("scene.ph");
    const std::string missing = dir.At("missing.ph");

    SetPhotons(true);
    scene->photonSettings.loadFile = true;
    scene->photonSettings.fileName = present;
    {
        Owned<qel::PhotonSortingTask> load(&view, std::vector<qel::PhotonMap*>{},
                                           std::vector<qel::PhotonMap*>{}, nullptr);
        EXPECT_EQ(RunAll({load.task.get()})[0], 0);
    }
    EXPECT_EQ(frontend.Count(FourCC("ErrF")), 0u);

    scene->photonSettings.fileName = missing;
    Owned<qel::PhotonSortingTask> load(&view, std::vector<qel::PhotonMap*>{}, std::vector<qel::PhotonMap*>{},
                                       nullptr);
    EXPECT_EQ(RunAll({load.task.get()})[0], qel_base::CannotOpenFile);
    const std::vector<QELMS_Message> errors = frontend.With(FourCC("ErrF"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].GetString(FourCC("ETxt")).find("Could not load photon map (" + missing + ")"),
              std::string::npos);
    // Reported once: the task's own error handler sees it as reported.
    EXPECT_EQ(frontend.Count(FourCC("ErrW")), 0u);

    // Without photons there is nothing to load.
    SetPhotons(false);
    Owned<qel::PhotonSortingTask> off(&view, std::vector<qel::PhotonMap*>{}, std::vector<qel::PhotonMap*>{},
                                      nullptr);
    EXPECT_EQ(RunAll({off.task.get()})[0], 0);
}

} // namespace
