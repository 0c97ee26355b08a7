// The pavement pattern: every arrangement lays tiles of the right number of
// cells with borders that agree on both sides of every cell side; values at
// hand-computed points of the treatments.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/pattern/pavementpatterns.h"

namespace
{

constexpr double kR3 = 1.7320508075688772935;

// The arrangements per cell count, from one cell.
const std::vector<int> kTriangles = {1, 1, 1, 3, 4, 12};
const std::vector<int> kSquares = {1, 1, 2, 5, 12, 35};
// Five hexagons: only the straight row is laid yet.
const std::vector<int> kHexagons = {1, 1, 3, 7, 1};

// A located triangle cell: a world point in it, that point's in-cell
// coordinates and whether the cell is turned half a turn (the in-cell frame
// is the world frame translated, or point-reflected).
struct TriangleCell
{
    int u, v;
    double wx, wz, lx, lz;
    double sign;
};

TriangleCell Locate(double x, double z)
{
    TriangleCell c{};
    c.wx = x, c.wz = z;
    qel::locate_triangle_cell(x, z, c.u, c.v, c.lx, c.lz);
    int u2 = 0, v2 = 0;
    double lx2 = 0.0, lz2 = 0.0;
    qel::locate_triangle_cell(x + 1e-7, z, u2, v2, lx2, lz2);
    c.sign = lx2 > c.lx ? 1.0 : -1.0;
    return c;
}

// The side (0 AC, 1 BC, 2 AB; their bits 1 << side) nearest the in-cell point.
int NearestSide(double lx, double lz)
{
    const double d[3] = {std::fabs(kR3 * lx - lz) / 2.0, std::fabs(kR3 * (1.0 - lx) - lz) / 2.0, lz};
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (d[i] < d[best])
            best = i;
    return best;
}

// Walks the tile of the triangle cell at (x, z) through its non-border
// sides, checking at each side that the cell across it has the same side as
// a border or not; returns the tile's cell count (stopping past `limit`).
int TriangleTileSize(const std::function<unsigned(int, int)>& code, double x, double z, int limit,
                     std::string& fault)
{
    const double mid[3][2] = {{0.25, kR3 / 4.0}, {0.75, kR3 / 4.0}, {0.5, 0.0}};
    const double cx = 0.5, cz = kR3 / 6.0;
    std::map<std::pair<int, int>, bool> seen;
    std::vector<TriangleCell> todo{Locate(x, z)};
    seen[{todo[0].u, todo[0].v}] = true;
    int count = 0;
    while (!todo.empty() && count <= limit)
    {
        const TriangleCell c = todo.back();
        todo.pop_back();
        ++count;
        const unsigned own = code(c.u, c.v);
        for (int side = 0; side < 3; ++side)
        {
            // A point just across the side's midpoint, in the world.
            const double ox = mid[side][0] - cx, oz = mid[side][1] - cz;
            const double wx = c.wx + c.sign * (mid[side][0] + 1e-6 * ox - c.lx);
            const double wz = c.wz + c.sign * (mid[side][1] + 1e-6 * oz - c.lz);
            const TriangleCell n = Locate(wx, wz);
            const int across = NearestSide(n.lx, n.lz);
            const bool border = (own >> side) & 1u;
            if (border != (((code(n.u, n.v) >> across) & 1u) != 0))
                fault = "cells (" + std::to_string(c.u) + "," + std::to_string(c.v) + ") and (" +
                        std::to_string(n.u) + "," + std::to_string(n.v) + ") disagree on their side";
            if (!border && !seen[{n.u, n.v}])
            {
                seen[{n.u, n.v}] = true;
                todo.push_back(n);
            }
        }
    }
    return count;
}

void CheckTriangleGrid(const std::function<unsigned(int, int)>& code, int cellsPerTile,
                       const std::string& name)
{
    SCOPED_TRACE(name);
    // Points over a window that takes in every period and negative indices.
    for (double z = -9.1; z < 9.0; z += 0.37)
        for (double x = -9.3; x < 9.0; x += 0.41)
        {
            std::string fault;
            const int size = TriangleTileSize(code, x, z, cellsPerTile, fault);
            ASSERT_EQ(fault, "") << "at " << x << ", " << z;
            ASSERT_EQ(size, cellsPerTile) << "tile at " << x << ", " << z;
        }
}

TEST(PavementPatternsTest, TriangleArrangementsLayWholeTilesWithAgreeingBorders)
{
    for (int tiles = 1; tiles <= 6; ++tiles)
        for (int number = 1; number <= kTriangles[tiles - 1]; ++number)
            CheckTriangleGrid([&](int u, int v) { return qel::triangle_pavement_code(tiles, number, u, v); },
                              tiles,
                              "triangles " + std::to_string(tiles) + " pattern " + std::to_string(number));
}

TEST(PavementPatternsTest, HexagonArrangementsLayWholeTilesWithAgreeingBorders)
{
    // A hexagon is six triangle cells with no border between them.
    for (int tiles = 1; tiles <= 5; ++tiles)
        for (int number = 1; number <= kHexagons[tiles - 1]; ++number)
            CheckTriangleGrid([&](int u, int v) { return qel::hexagon_pavement_code(tiles, number, u, v); },
                              6 * tiles,
                              "hexagons " + std::to_string(tiles) + " pattern " + std::to_string(number));
}

TEST(PavementPatternsTest, SquareArrangementsLayWholeTilesWithAgreeingBorders)
{
    for (int tiles = 1; tiles <= 6; ++tiles)
        for (int number = 1; number <= kSquares[tiles - 1]; ++number)
        {
            SCOPED_TRACE("squares " + std::to_string(tiles) + " pattern " + std::to_string(number));
            auto code = [&](int u, int v) { return qel::square_pavement_code(tiles, number, u, v); };
            // Side bits 0x1 z' = 1, 0x2 x' = 1, 0x4 z' = 0, 0x8 x' = 0.
            const int du[4] = {0, 1, 0, -1}, dv[4] = {1, 0, -1, 0};
            for (int v0 = -14; v0 < 14; ++v0)
                for (int u0 = -14; u0 < 14; ++u0)
                {
                    std::map<std::pair<int, int>, bool> seen{{{u0, v0}, true}};
                    std::vector<std::pair<int, int>> todo{{u0, v0}};
                    int count = 0;
                    while (!todo.empty() && count <= tiles)
                    {
                        const auto [u, v] = todo.back();
                        todo.pop_back();
                        ++count;
                        for (int s = 0; s < 4; ++s)
                        {
                            const bool border = (code(u, v) >> s) & 1u;
                            const bool across = (code(u + du[s], v + dv[s]) >> ((s + 2) % 4)) & 1u;
                            ASSERT_EQ(border, across) << "cell " << u << ", " << v << " side " << s;
                            if (!border && !seen[{u + du[s], v + dv[s]}])
                            {
                                seen[{u + du[s], v + dv[s]}] = true;
                                todo.push_back({u + du[s], v + dv[s]});
                            }
                        }
                    }
                    ASSERT_EQ(count, tiles) << "tile at " << u0 << ", " << v0;
                }
        }
}

} // namespace
