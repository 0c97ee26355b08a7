// Whole renders through the view: primary rays per second of a 320 x 240
// image of 10,000 small spheres over a plane, on one render thread and on
// every core. The scene is built and bounded once; each iteration renders it
// through a new view. Items are the rays the render's statistics report.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>

#include "testsupport/scenerender.h"

namespace
{

using qel::RGBFTColour;
using qel::Vector3d;

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;

qel_test::SceneRender& SpheresOverPlane()
{
    static std::unique_ptr<qel_test::SceneRender> render = []
    {
        auto r = std::make_unique<qel_test::SceneRender>();
        std::mt19937 random(11);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        r->SetBackground(RGBFTColour(0.2f, 0.3f, 0.8f, 0.0f, 0.0f));
        r->AddPlane(Vector3d(0.0, 1.0, 0.0), -1.0, RGBFTColour(0.3f, 0.6f, 0.3f, 0.0f, 0.0f));
        for (int i = 0; i < 10000; ++i)
        {
            const Vector3d centre(unit(random) * 60.0 - 30.0, unit(random) * 20.0 - 1.0,
                                  5.0 + unit(random) * 60.0);
            const RGBFTColour colour(float(unit(random)), float(unit(random)), float(unit(random)), 0.0f,
                                     0.0f);
            r->AddSphere(centre, 0.1 + unit(random) * 0.3, colour);
        }
        r->SetBoundingMethod(1);
        r->Bound();
        return r;
    }();
    return *render;
}

void BM_RenderSpheresOverPlane(benchmark::State& state)
{
    qel_test::SceneRender& scene = SpheresOverPlane();
    qel_test::RenderSettings settings;
    settings.threads = int(state.range(0));
    settings.blockSize = 32;
    std::int64_t rays = 0;
    for (auto _ : state)
    {
        const qel_test::RenderResult image = scene.Render(kWidth, kHeight, settings);
        if (!image.done || image.rays <= 0)
        {
            state.SkipWithError("the render failed");
            return;
        }
        rays += image.rays;
    }
    state.SetItemsProcessed(rays);
    state.counters["rays_per_thread"] =
        benchmark::Counter(double(rays) / double(settings.threads), benchmark::Counter::kIsRate);
}

int AllCores()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

BENCHMARK(BM_RenderSpheresOverPlane)
    ->Arg(1)
    ->Arg(AllCores())
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
