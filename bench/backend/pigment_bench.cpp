// Pigment evaluation: Compute_Pigment through a colour map (a gradient and a
// bozo with its default map) and through a pigment map of two plain
// pigments, in evaluations per second. Pigments, maps, points and per-thread
// data are built before the timed loop; the loops allocate nothing and take
// no lock.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchpoints.h"

#include "backend/colour/blendmap.h"
#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"

namespace
{

using qel_bench::kPoints;

qel_bench::PointFixture& Data()
{
    return qel_bench::Points();
}

qel::Pigment_Struct* Plain(float r, float g, float b)
{
    qel::Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::PlainPattern;
    p->colour = qel::RGBFTColour(r, g, b);
    return p;
}

// A gradient along y through a four-entry colour map with a hard step.
qel::Pigment_Struct* GradientThroughColourMap()
{
    qel::Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::GradientPattern;
    p->pattern.vals.gradient[0] = 0.0;
    p->pattern.vals.gradient[1] = 1.0;
    p->pattern.vals.gradient[2] = 0.0;
    qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->entry_count = 4;
    map->entries = qel::Create_BMap_Entries(4);
    const float entries[4][6] = {
        {0.0f, 1, 0, 0, 0, 0}, {0.3f, 0, 1, 0, 0.2f, 0}, {0.3f, 0, 0, 1, 0, 0.5f}, {1.0f, 1, 1, 1, 0, 0}};
    for (int i = 0; i < 4; ++i)
    {
        map->entries[i].value = entries[i][0];
        for (int c = 0; c < 5; ++c)
            map->entries[i].vals.colour[c] = entries[i][1 + c];
    }
    p->pattern.blend_map = map;
    return p;
}

qel::Pigment_Struct* BozoWithDefaultMap()
{
    qel::Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::BozoPattern;
    return p;
}

qel::Pigment_Struct* CheckerOfTwoPigments()
{
    qel::Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::CheckerPattern;
    p->pattern.frequency = 0.0f;
    qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->map_type = qel::PigmentBlendMap;
    map->entry_count = 2;
    map->entries = qel::Create_BMap_Entries(2);
    map->entries[0].value = 0.0f;
    map->entries[0].vals.pigment = Plain(1, 0, 0);
    map->entries[1].value = 1.0f;
    map->entries[1].vals.pigment = Plain(0, 0, 1);
    p->pattern.blend_map = map;
    return p;
}

void Evaluate(benchmark::State& state, qel::Pigment_Struct* (*make)())
{
    qel_bench::PointFixture& d = Data();
    qel::Pigment_Struct* pigment = make();
    qel::Post_Pigment(pigment);
    std::size_t i = 0;
    qel::RGBFTColour colour;
    for (auto _ : state)
    {
        const qel::Vector3d& p = d.points[i++ & (kPoints - 1)];
        benchmark::DoNotOptimize(
            qel::Compute_Pigment(colour, pigment, p.data(), nullptr, nullptr, d.thread.get()));
        benchmark::DoNotOptimize(colour);
    }
    state.SetItemsProcessed(state.iterations());
    qel::Destroy_Pigment(pigment);
}

void BM_GradientColourMap(benchmark::State& s)
{
    Evaluate(s, GradientThroughColourMap);
}
void BM_BozoDefaultMap(benchmark::State& s)
{
    Evaluate(s, BozoWithDefaultMap);
}
void BM_CheckerPigmentMap(benchmark::State& s)
{
    Evaluate(s, CheckerOfTwoPigments);
}

BENCHMARK(BM_GradientColourMap);
BENCHMARK(BM_BozoDefaultMap);
BENCHMARK(BM_CheckerPigmentMap);

} // namespace
