// Text kernels: the layout of a 100-character string in the first built-in
// font (its tables and glyphs read afresh each time, as for every text object
// in a built-in font), and nearest hits with the union of glyph objects it
// makes, 0.5 deep, for rays from in front of the line aimed at points of its
// baseline band: some land on strokes, the rest in the gaps between them.
// The rays meet the union as one object (every glyph tested), and its glyph
// objects one by one behind their boxes, as the bounding hierarchy offers
// them when a scene's union is split into its glyphs.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/shape/textobject.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

const std::u16string& Line()
{
    static const std::u16string line = []
    {
        const std::u16string sentence = u"The quick brown fox jumps over the lazy dog. ";
        std::u16string s;
        while (s.size() < 100)
            s += sentence;
        return s.substr(0, 100);
    }();
    return line;
}

qel_bench::ObjectPtr<qel::CSGUnion> Layout(const std::shared_ptr<qel::SceneData>& scene)
{
    qel_bench::ObjectPtr<qel::CSGUnion> csg(new qel::CSGUnion());
    const double offset[3] = {0.0, 0.0, 0.0};
    qel::TrueType::ProcessNewTTF(csg.get(), nullptr, 1, Line().c_str(), 0.5, offset, nullptr, scene);
    csg->Compute_BBox();
    return csg;
}

void BM_TextLayout(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        auto scene = std::make_shared<qel::SceneData>();
        state.ResumeTiming();
        auto csg = Layout(scene);
        benchmark::DoNotOptimize(csg.get());
        state.PauseTiming();
        csg.reset();
        scene.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(Line().size()));
}
BENCHMARK(BM_TextLayout)->Unit(benchmark::kMicrosecond);

// Rays aimed at targets along the line at stroke height; seeded, so every
// run aims the same rays.
std::vector<qel::Ray> Aimed(const qel::CSGUnion& csg)
{
    const double length = csg.bbox.lengths[0];
    std::mt19937 random(7);
    std::uniform_real_distribution<double> along(0.0, length), up(0.05, 0.6);
    std::vector<qel::Ray> rays;
    for (int n = 0; n < qel_bench::kRays; ++n)
    {
        const Vector3d target(along(random), up(random), 0.25);
        const Vector3d from(target[0] * 0.9 + 1.0, 0.3, -5.0);
        rays.emplace_back(from, (target - from).normalized(), qel::Ray::PrimaryRay);
    }
    return rays;
}

void BM_TextRays(benchmark::State& state)
{
    auto scene = std::make_shared<qel::SceneData>();
    auto csg = Layout(scene);
    qel_bench::RunRays(state, csg.get(), Aimed(*csg));
}
BENCHMARK(BM_TextRays);

void BM_TextRaysBoxed(benchmark::State& state)
{
    auto scene = std::make_shared<qel::SceneData>();
    auto csg = Layout(scene);
    const std::vector<qel::Ray> rays = Aimed(*csg);
    qel::SceneThreadData thread(scene);
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state)
    {
        const qel::Ray& ray = rays[i];
        const float origin[3] = {float(ray.origin[0]), float(ray.origin[1]), float(ray.origin[2])};
        const float inverse[3] = {float(1.0 / ray.direction[0]), float(1.0 / ray.direction[1]),
                                  float(1.0 / ray.direction[2])};
        const qel::ObjectBase::BBoxDirection direction = qel::BBoxDirectionOf(inverse);
        qel::Intersection nearest, hit;
        for (qel::ObjectBase* glyph : csg->children)
            if (glyph->Intersect_BBox(direction, origin, inverse, float(nearest.depth)) &&
                qel::Find_Intersection(&hit, glyph, ray, &thread) && hit.depth < nearest.depth)
                nearest = hit;
        hits += nearest.object != nullptr ? 1 : 0;
        benchmark::DoNotOptimize(nearest);
        i = (i + 1) % rays.size();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["hit_fraction"] =
        benchmark::Counter(double(hits) / double(state.iterations() > 0 ? state.iterations() : 1));
}
BENCHMARK(BM_TextRaysBoxed);

} // namespace
