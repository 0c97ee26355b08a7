#include <cmath>
#include <utility>

#include "backend/pattern/cellcoords.h"
#include "backend/pattern/fractalpatterns.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/threaddata.h"

namespace qel
{

namespace
{

// The cache stops taking new cells at this size; AfterTile trims it between
// blocks.
constexpr std::size_t kCrackleCacheLimit = 31457280;

// Adds without signed overflow: a cell at the end of the int range wraps.
inline int WrapAdd(int a, int b)
{
    return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
}

// The feature points of the 81 cells around the cell, in cube-table order.
void FillCrackleCube(const Crackle_Cell_Coord& cell, Vector3d points[kCrackleCubeSize])
{
    for (int k = 0; k < kCrackleCubeSize; ++k)
    {
        const int dx = WrapAdd(cell.x, CrackleCubeTable[k][0]);
        const int dy = WrapAdd(cell.y, CrackleCubeTable[k][1]);
        const int dz = WrapAdd(cell.z, CrackleCubeTable[k][2]);
        const int seed = cells::CellHash(dx, dy, dz);
        points[k] =
            Vector3d(dx + PatternRands(seed), dy + PatternRands(seed + 1), dz + PatternRands(seed + 2));
    }
}

inline double Distance(const double p[3], const Vector3d& q, double metric)
{
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    if (metric == 2.0)
        return dx * dx + dy * dy + dz * dz;
    if (metric == 1.0)
        return std::fabs(dx) + std::fabs(dy) + std::fabs(dz);
    return std::pow(std::fabs(dx), metric) + std::pow(std::fabs(dy), metric) +
           std::pow(std::fabs(dz), metric);
}

inline double Root(double d, double metric)
{
    if (metric == 2.0)
        return std::sqrt(d);
    if (metric == 1.0)
        return d;
    return std::pow(d, 1.0 / metric);
}

// The value at the point from the feature points around its cell.
double CrackleFromPoints(const Pattern_Struct* pattern, const double point[3], const Vector3d* points,
                         const SceneThreadData* thread)
{
    const auto& crackle = pattern->vals.crackle;
    const double metric = crackle.metric;
    // The three nearest, the first three ordered among themselves (the
    // earlier is nearer on a tie).
    int nearest = 0;
    double d1 = Distance(point, points[0], metric);
    double d2 = Distance(point, points[1], metric);
    double d3 = Distance(point, points[2], metric);
    if (d2 < d1)
    {
        std::swap(d1, d2);
        nearest = 1;
    }
    if (d3 < d1)
    {
        const double third = d3;
        d3 = d2;
        d2 = d1;
        d1 = third;
        nearest = 2;
    }
    else if (d3 < d2)
        std::swap(d2, d3);
    for (int k = 3; k < kCrackleCubeSize; ++k)
    {
        const double d = Distance(point, points[k], metric);
        if (d < d1)
        {
            d3 = d2;
            d2 = d1;
            d1 = d;
            nearest = k;
        }
        else if (d < d2)
        {
            d3 = d2;
            d2 = d;
        }
        else if (d < d3)
            d3 = d;
    }

    if (crackle.offset != 0.0)
    {
        const double o = crackle.offset;
        const double add = metric == 2.0 ? o * o : metric == 1.0 ? o : std::pow(o, metric);
        d1 += add;
        d2 += add;
        d3 += add;
    }

    double value;
    if (crackle.solid != 0)
        value = Noise(points[nearest].data(), GetNoiseGen(pattern, thread));
    else
        value = crackle.form[0] * Root(d1, metric) + crackle.form[1] * Root(d2, metric) +
                crackle.form[2] * Root(d3, metric);
    // Not a number (from a metric that makes no distance) counts as 0.
    if (!(value > 0.0))
        return 0.0;
    return value > 1.0 ? 1.0 : value;
}

} // namespace

double CrackleValue(const Pattern_Struct* pattern, const double point[3], SceneThreadData* thread)
{
    const Crackle_Cell_Coord cell{cells::WrapToInt(std::floor(point[0] - 1e-10)),
                                  cells::WrapToInt(std::floor(point[1] - 1e-10)),
                                  cells::WrapToInt(std::floor(point[2] - 1e-10))};
    ++thread->Stats()[CrackleCache_Tests];

    SceneThreadData::CrackleCacheMap& cache = thread->mCrackleCache;
    const auto found = cache.find(cell);
    if (found != cache.end())
    {
        ++thread->Stats()[CrackleCache_Tests_Succeeded];
        return CrackleFromPoints(pattern, point, found->second.data, thread);
    }
    if (cache.size() * SceneThreadData::kCrackleEntryBytes < kCrackleCacheLimit)
    {
        Crackle_Cache_Entry& entry = cache[cell];
        entry.lastUsed = static_cast<std::size_t>(thread->TileCount());
        FillCrackleCube(cell, entry.data);
        return CrackleFromPoints(pattern, point, entry.data, thread);
    }
    // The cache is full: the points are computed for this query only.
    Vector3d scratch[kCrackleCubeSize];
    FillCrackleCube(cell, scratch);
    return CrackleFromPoints(pattern, point, scratch, thread);
}

} // namespace qel
