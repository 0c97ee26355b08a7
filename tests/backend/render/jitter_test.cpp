// The fixed sample tables of anti-aliasing and focal blur: the jitter table's
// values, its two hashed lookups and the aperture grids with their groups.
#include "backend/render/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/pattern/noise.h"

namespace
{

TEST(JitterTableTest, HoldsTheHashedOffsetsWrittenWithSixDecimals)
{
    EXPECT_EQ(qel::detail::JitterHash(0), 0u);
    EXPECT_EQ(qel::detail::JitterHash(1), 16577u);
    EXPECT_EQ(qel::detail::JitterHash(3), 320u);
    EXPECT_EQ(qel::detail::JitterHash(255), 16448u);

    const struct
    {
        int index;
        float value;
    } cases[] = {{0, -0.5f},      {1, 0.00589f},   {2, 0.011749f}, {3, -0.490234f}, {4, 0.023468f},
                 {5, -0.470703f}, {6, -0.480469f}, {7, 0.017609f}, {255, 0.001953f}};
    for (const auto& c : cases)
        EXPECT_EQ(qel::JitterTable[std::size_t(c.index)], c.value) << "entry " << c.index;

    EXPECT_EQ(*std::min_element(qel::JitterTable.begin(), qel::JitterTable.end()), -0.5f);
    EXPECT_EQ(*std::max_element(qel::JitterTable.begin(), qel::JitterTable.end()), 0.496094f);
}

TEST(JitterTableTest, LookupsHashThePositionThroughTheNoiseTable)
{
    qel::Initialize_Noise();
    const unsigned short* hash = qel::hashTable;
    const auto j1 = [hash](int a, int b)
    { return qel::JitterTable[hash[(hash[a & 4095] ^ b) & 4095] & 255]; };

    // Hand evaluations of the first lookup (1021 a, 1019 b) and of the
    // second with the factors swapped, at pixel centres, a fraction and a
    // negative position (truncated toward zero, masked as two's complement).
    const struct
    {
        double a, b;
        int ia, ib;
    } cases[] = {{0, 0, 0, 0}, {3, 7, 3063, 7133}, {2.25, 0.5, 2297, 509}, {-1.5, -2, -1531, -2038}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(qel::JitterX(c.a, c.b), j1(c.ia, c.ib)) << c.a << ", " << c.b;
        EXPECT_EQ(qel::JitterY(c.b, c.a), j1(int(std::trunc(1019.0 * c.b)), int(std::trunc(1021.0 * c.a))))
            << c.a << ", " << c.b;
    }

    // Positions beyond the range of int keep the low 32 bits of their
    // truncation (worked out by hand: 1021e12 mod 2^32 = 374394880, 1019e12
    // mod 2^32 = 1829154816); those beyond 64 bits, infinities and NaN give
    // 0 bits. Never undefined behaviour.
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double v;
        int ia, ib;
    } huge[] = {{1e12, 374394880, 1829154816},
                {-1e12, -374394880, -1829154816},
                {1e300, 0, 0},
                {inf, 0, 0},
                {-inf, 0, 0},
                {std::numeric_limits<double>::quiet_NaN(), 0, 0}};
    for (const auto& c : huge)
    {
        EXPECT_EQ(qel::JitterX(c.v, c.v), j1(c.ia, c.ib)) << c.v;
        EXPECT_EQ(qel::JitterY(c.v, c.v), j1(c.ib, c.ia)) << c.v;
    }
}

TEST(JitterTableTest, ApertureGridsLieInTheSquareAndTheirGroupsCoverThem)
{
    const struct
    {
        const qel::Vector2d* grid;
        int size;
        const int* groups;
    } grids[] = {{qel::Grid1, qel::kGrid1Size, nullptr},
                 {qel::HexGrid2, qel::kHexGrid2Size, qel::HexGrid2Samples},
                 {qel::HexGrid3, qel::kHexGrid3Size, qel::HexGrid3Samples},
                 {qel::HexGrid4, qel::kHexGrid4Size, qel::HexGrid4Samples}};
    for (const auto& g : grids)
    {
        SCOPED_TRACE(g.size);
        for (int i = 0; i < g.size; ++i)
        {
            EXPECT_LE(std::fabs(g.grid[i].x()), 0.5);
            EXPECT_LE(std::fabs(g.grid[i].y()), 0.5);
            for (int k = 0; k < i; ++k)
                EXPECT_FALSE(g.grid[i] == g.grid[k]) << "points " << k << " and " << i;
        }
        if (g.groups == nullptr)
            continue;
        int sum = 0;
        for (const int* n = g.groups; *n != 0; ++n)
            sum += *n;
        EXPECT_EQ(sum, g.size);
    }
}

} // namespace
