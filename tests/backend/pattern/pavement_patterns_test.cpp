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
const std::vector<int> kHexagons = {1, 1, 3, 7, 22};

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

// The value at an in-cell point of the first triangle cell near the origin
// whose code is `wanted` (hexagon grid when `hexagons`).
double AtTriangleCode(const qel::PavementParams& params, unsigned wanted, double lx, double lz)
{
    for (double z = 0.1; z < 12.0; z += 0.29)
        for (double x = 0.1; x < 12.0; x += 0.31)
        {
            const TriangleCell c = Locate(x, z);
            const unsigned code = params.sides == 6
                                      ? qel::hexagon_pavement_code(params.tiles, params.number, c.u, c.v)
                                      : qel::triangle_pavement_code(params.tiles, params.number, c.u, c.v);
            if (code == wanted)
                return qel::pavement_value(params, c.wx + c.sign * (lx - c.lx), c.wz + c.sign * (lz - c.lz));
        }
    ADD_FAILURE() << "no cell with code " << wanted;
    return -1.0;
}

TEST(PavementPatternsTest, SingleCellsAreOneOnTheirSidesAndZeroInTheMiddle)
{
    const qel::PavementParams triangles{3, 1, 1, 0, 0, 0};
    const qel::PavementParams squares{4, 1, 1, 0, 0, 0};
    // Triangle side midpoints and centres, also at negative coordinates.
    for (double x0 : {0.0, -3.0, 5.0})
    {
        EXPECT_NEAR(qel::pavement_value(triangles, x0 + 0.5, kR3 / 6.0), 0.0, 1e-9);
        EXPECT_NEAR(qel::pavement_value(triangles, x0 + 0.5, 1e-12), 1.0, 1e-9);
        EXPECT_NEAR(qel::pavement_value(triangles, x0 + 0.25, kR3 / 4.0), 1.0, 1e-9);
        EXPECT_NEAR(qel::pavement_value(squares, x0 + 0.5, -2.5), 0.0, 1e-12);
        EXPECT_NEAR(qel::pavement_value(squares, x0, -2.5), 1.0, 1e-12);
        EXPECT_NEAR(qel::pavement_value(squares, x0 + 0.25, 0.5), 0.5, 1e-12);
    }
}

TEST(PavementPatternsTest, TriangleTreatments)
{
    struct Case
    {
        qel::PavementParams params;
        unsigned code;
        double lx, lz, value;
    };
    const Case cases[] = {
        // One cell (code 7) near its centre, on the side of corner A:
        // sharp keeps the larger ramp, cut and rounded replace it.
        {{3, 1, 1, 0, 0, 0}, 7, 0.4, 0.25, 0.233013},
        {{3, 1, 1, 1, 0, 0}, 7, 0.4, 0.25, 0.366987},
        {{3, 1, 1, 2, 0, 0}, 7, 0.4, 0.25, 0.371418},
        // Code 4 (six cells, pattern 1): only AB a border, corner C filled.
        {{3, 6, 1, 0, 0, 0}, 4, 0.5, 0.8, 0.771281},
        {{3, 6, 1, 0, 1, 0}, 4, 0.5, 0.8, 0.828461},
        {{3, 6, 1, 0, 2, 0}, 4, 0.5, 0.8, 0.801924},
        // Code 0x215: the special corner 0x210 in the third at C.
        {{3, 6, 1, 0, 0, 0}, 0x215, 0.5, 0.7, 0.712436},
        {{3, 6, 1, 0, 0, 1}, 0x215, 0.5, 0.7, 1.0},
        {{3, 6, 1, 0, 0, 2}, 0x215, 0.5, 0.7, 0.979933},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " exterior " << c.params.exterior
                                        << " interior " << c.params.interior << " form " << c.params.form);
        EXPECT_NEAR(AtTriangleCode(c.params, c.code, c.lx, c.lz), c.value, 1e-5);
    }
    // Exterior treatments do nothing on hexagons.
    for (int exterior : {1, 2})
    {
        const qel::PavementParams sharp{6, 1, 1, 0, 0, 0};
        const qel::PavementParams treated{6, 1, 1, exterior, 0, 0};
        for (double x = -2.0; x < 2.0; x += 0.13)
            EXPECT_EQ(qel::pavement_value(sharp, x, 0.3 * x + 0.2),
                      qel::pavement_value(treated, x, 0.3 * x + 0.2));
    }
}

TEST(PavementPatternsTest, SquareTreatments)
{
    struct Case
    {
        qel::PavementParams params;
        double x, z, value;
    };
    const Case cases[] = {
        // Two cells: code 0xe in cell (0, 0), outer corner at (1, 0).
        {{4, 2, 1, 0, 0, 0}, 0.7, 0.4, 0.4},
        {{4, 2, 1, 1, 0, 0}, 0.7, 0.4, 0.6},
        {{4, 2, 1, 2, 0, 0}, 0.7, 0.4, 0.447214},
        // Four cells, pattern 3: code 0x34 in cell (1, 0), inner corner at (0, 1).
        {{4, 4, 3, 0, 0, 0}, 1.1, 0.9, 0.8},
        {{4, 4, 3, 0, 1, 0}, 1.1, 0.9, 0.6},
        {{4, 4, 3, 0, 2, 0}, 1.1, 0.9, 0.717157},
        // Three cells, pattern 2: code 0x16 in cell (2, 0). Form 0 keeps the
        // square corner whatever the interior; form 3 follows the interior.
        {{4, 3, 2, 0, 2, 0}, 2.1, 0.9, 0.8},
        {{4, 3, 2, 0, 0, 1}, 2.1, 0.9, 0.6},
        {{4, 3, 2, 0, 0, 2}, 2.1, 0.9, 0.717157},
        {{4, 3, 2, 1, 2, 3}, 2.1, 0.9, 0.717157},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.z << " exterior " << c.params.exterior
                                        << " interior " << c.params.interior << " form " << c.params.form);
        EXPECT_NEAR(qel::pavement_value(c.params, c.x, c.z), c.value, 1e-5);
    }
}

TEST(PavementPatternsTest, ValuesStayInRangeAndChangeSmoothlyWithoutTreatments)
{
    // Without treatments every value is a ramp of slope at most 2 sqrt(3):
    // nearby points differ little, also across cell sides.
    for (int sides : {3, 4, 6})
        for (int tiles = 1; tiles <= (sides == 6 ? 5 : 6); ++tiles)
        {
            const qel::PavementParams params{sides, tiles, 1, 0, 0, 0};
            for (double x = -4.03; x < 4.0; x += 0.0731)
            {
                const double z = 0.61 * x - 0.37;
                const double a = qel::pavement_value(params, x, z);
                const double b = qel::pavement_value(params, x + 1e-4, z + 1e-4);
                ASSERT_GE(a, 0.0);
                ASSERT_LE(a, 1.0);
                ASSERT_NEAR(a, b, 1e-3) << sides << " sides, " << tiles << " tiles at " << x;
            }
        }
}

} // namespace
