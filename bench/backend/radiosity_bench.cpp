// Radiosity cache lookups (reported as lookups per second) in caches of
// 10,000 and 100,000 samples spread over the floor and walls of a room, with
// and without samples of the second bounce, on one thread and on four at
// once. The caches and the query points are made
// before the timed loops; a lookup allocates nothing and takes no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/lighting/radiosity.h"
#include "backend/support/statistics.h"

namespace
{

constexpr int kQueries = 4096;

// Deterministic values in [0, 1).
struct Lcg
{
    std::uint32_t x = 12345u;
    double operator()()
    {
        x = x * 1664525u + 1013904223u;
        return double(x >> 8) / 16777216.0;
    }
};

// A sample on the floor (normal up) or on one of two walls, in a room of
// 100 x 20 x 100.
void PlaceOnSurface(Lcg& next, qel::Vector3d& point, qel::Vector3d& normal)
{
    const double u = next() * 100.0, v = next() * 20.0;
    switch (int(next() * 3.0))
    {
    case 0:
        point = qel::Vector3d(u, 0.0, next() * 100.0);
        normal = qel::Vector3d(0, 1, 0);
        break;
    case 1:
        point = qel::Vector3d(0.0, v, u);
        normal = qel::Vector3d(1, 0, 0);
        break;
    default:
        point = qel::Vector3d(u, v, 100.0);
        normal = qel::Vector3d(0, 0, -1);
        break;
    }
}

// A cache of the given number of samples; one in every secondBounceEvery
// (none for 0) is of the second bounce.
qel::RadiosityCache& CacheOf(int samples, int secondBounceEvery)
{
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::unique_ptr<qel::RadiosityCache>> caches;
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<qel::RadiosityCache>& cache = caches[{samples, secondBounceEvery}];
    if (!cache)
    {
        cache = std::make_unique<qel::RadiosityCache>(qel::SceneRadiositySettings());
        qel::RadiosityCache::BlockPool* pool = cache->AcquireBlockPool();
        Lcg next;
        for (int i = 0; i < samples; ++i)
        {
            qel::Vector3d p, n;
            PlaceOnSurface(next, p, n);
            // Validity radii as a room of this size gives them. Samples of
            // the second bounce are filed in far larger cells, and a lookup
            // walks past them in every node it visits.
            const bool second = secondBounceEvery > 0 && i % secondBounceEvery == 0;
            const double hmd = 0.5 + next() * 2.0;
            cache->AddBlock(pool, nullptr, p, n, -n, qel::RGBColour(0.5f, 0.5f, 0.5f), hmd, hmd * 0.5, 1.0,
                            second ? 1 : 0, 1 + i % 3, 0);
        }
        cache->ReleaseBlockPool(pool);
    }
    return *cache;
}

struct Query
{
    qel::Vector3d point;
    qel::Vector3d normal;
};

const std::vector<Query>& Queries()
{
    static const std::vector<Query> queries = []
    {
        std::vector<Query> q(kQueries);
        Lcg next;
        next.x = 987654u;
        for (Query& each : q)
            PlaceOnSurface(next, each.point, each.normal);
        return q;
    }();
    return queries;
}

// Final-trace lookups at bounce depth 0 with the default error bound.
void BM_RadiosityCacheLookup(benchmark::State& state)
{
    qel::RadiosityCache& cache = CacheOf(int(state.range(0)), int(state.range(1)));
    const std::vector<Query>& queries = Queries();
    qel::RenderStatistics stats;
    std::size_t i = std::size_t(state.thread_index()) * 997;
    double weight = 0;
    for (auto _ : state)
    {
        const Query& q = queries[i % queries.size()];
        qel::RGBColour colour;
        weight += cache.FindReusableBlock(stats, 1.8, q.point, q.normal, colour, 0, qel::OT_PASS_FINAL, 0);
        benchmark::DoNotOptimize(colour);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["examined/lookup"] =
        benchmark::Counter(double(stats[qel::Radiosity_OctreeLookups]) / double(state.iterations()));
    state.counters["weight/lookup"] = benchmark::Counter(weight / double(state.iterations()));
}
// Arguments: the number of samples, and one in how many is of the second
// bounce (0: none).
BENCHMARK(BM_RadiosityCacheLookup)
    ->Args({10000, 8})
    ->Args({100000, 8})
    ->Args({100000, 0})
    ->Threads(1)
    ->Threads(4);

} // namespace
