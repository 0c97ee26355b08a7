// Photon map kernels: gathering from a map of one million photons (reported
// as gathers per second) and building such a map into its kd-tree. The map
// and the query points are made before the timed loops; a gather allocates
// nothing and takes no lock.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/lighting/photons.h"

namespace
{

constexpr std::size_t kPhotons = 1000000;
constexpr int kQueries = 4096;

// Deterministic coordinates in [0, 100).
struct Lcg
{
    std::uint32_t x = 12345u;
    float operator()()
    {
        x = x * 1664525u + 1013904223u;
        return float(x >> 8) / 16777216.0f * 100.0f;
    }
};

// Photons on the floor of a room and spread through its volume, as caustics
// and media leave them.
void FillMap(qel::PhotonMap& map)
{
    Lcg next;
    for (std::size_t i = 0; i < kPhotons; ++i)
    {
        qel::Photon* p = map.AllocatePhoton();
        const bool onFloor = (i & 3) != 0;
        *p = qel::Photon{{next(), onFloor ? 0.0f : next(), next()}, {128, 128, 128, 250}, 0, 0, 0, 0};
    }
}

const qel::PhotonMap& TreeMap()
{
    static const std::unique_ptr<qel::PhotonMap> map = []
    {
        auto m = std::make_unique<qel::PhotonMap>();
        FillMap(*m);
        m->buildTree();
        return m;
    }();
    return *map;
}

const std::vector<qel::Vector3d>& Queries()
{
    static const std::vector<qel::Vector3d> points = []
    {
        std::vector<qel::Vector3d> q;
        Lcg next;
        next.x = 987654u;
        for (int i = 0; i < kQueries; ++i)
            q.emplace_back(next(), 0.0, next());
        return q;
    }();
    return points;
}

// Fixed-radius gathers of up to 100 photons, the radius holding about that
// many on the floor.
void BM_PhotonGatherFixed(benchmark::State& state)
{
    const qel::PhotonMap& map = TreeMap();
    const std::vector<qel::Vector3d>& queries = Queries();
    qel::ScenePhotonSettings settings;
    settings.maxGatherCount = 100;
    qel::PhotonGatherer gatherer(&map, settings);
    const qel::Vector3d up(0, 1, 0);
    const double radius = state.range(0) / 100.0;
    std::size_t i = 0;
    std::int64_t found = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(gatherer.gatherPhotons(queries[i], radius, &up, true));
        found += gatherer.gathered.count;
        i = (i + 1) % queries.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["photons/gather"] = benchmark::Counter(double(found) / double(state.iterations()));
}
BENCHMARK(BM_PhotonGatherFixed)->Arg(50)->Arg(100)->Arg(200);

// Adaptive gathers with the radius the map estimates for itself.
void BM_PhotonGatherAdaptive(benchmark::State& state)
{
    static const std::unique_ptr<qel::PhotonMap> map = []
    {
        auto m = std::make_unique<qel::PhotonMap>();
        FillMap(*m);
        m->buildTree();
        qel::ScenePhotonSettings s;
        m->setGatherOptions(s, 0);
        return m;
    }();
    const std::vector<qel::Vector3d>& queries = Queries();
    qel::ScenePhotonSettings settings;
    qel::PhotonGatherer gatherer(map.get(), settings);
    const qel::Vector3d up(0, 1, 0);
    std::size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(gatherer.gatherPhotonsAdaptive(queries[i], up, true));
        i = (i + 1) % queries.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["radius"] = benchmark::Counter(map->gather_radius);
}
BENCHMARK(BM_PhotonGatherAdaptive);

// Filling one million photons and balancing them into the tree.
void BM_PhotonMapBuild(benchmark::State& state)
{
    for (auto _ : state)
    {
        qel::PhotonMap map;
        FillMap(map);
        map.buildTree();
        benchmark::DoNotOptimize(map.photon(0));
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kPhotons));
}
BENCHMARK(BM_PhotonMapBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
