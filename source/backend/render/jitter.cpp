/*
 * Supplies fixed sub-pixel sample offsets and a repeatable pseudo-random jitter for a position.
 * The offset tables are constants centred on the origin, and the count arrays split the hexagonal
 * ones into successive batches. The two jitter functions share one path: each coordinate is
 * scaled, cut to an integer, mixed through the hash table and used to pick a jitter table entry.
 * They keep no state, so equal inputs give equal jitter while the tables stay unchanged.
 */
#include "backend/render/jitter.h"

#include <cmath>
#include <cstdint>

#include "backend/pattern/noise.h"

namespace qel
{

namespace
{

// The mask keeps the index within 0 to 4095 even for negative input: -1 becomes 4095.
inline unsigned int Hash(int index)
{
    return hashTable[unsigned(index) & 4095u];
}

} // namespace

const Vector2d Grid1[4] = {{-0.25, 0.25}, {0.25, 0.25}, {-0.25, -0.25}, {0.25, -0.25}};

// Neighbouring points lie 0.57735 / n apart in HexGrid n, here 0.288675.
const Vector2d HexGrid2[7] = {{-0.288675, 0},     {0, 0},           {0.288675, 0},    {-0.144338, 0.25},
                              {-0.144338, -0.25}, {0.144338, 0.25}, {0.144338, -0.25}};

// Order matters: the centre and outer corners come first, then rings of six at radius 0.333333 and
// 0.19245, matching HexGrid3Samples.
const Vector2d HexGrid3[19] = {{-0.19245, 0.333333},
                               {-0.19245, -0.333333},
                               {0.19245, 0.333333},
                               {0.19245, -0.333333},
                               {0.3849, 0},
                               {-0.3849, 0},
                               {0, 0},
                               {0, 0.333333},
                               {0, -0.333333},
                               {-0.288675, 0.166667},
                               {-0.288675, -0.166667},
                               {0.288675, 0.166667},
                               {0.288675, -0.166667},
                               {-0.096225, 0.166667},
                               {-0.096225, -0.166667},
                               {0.096225, 0.166667},
                               {0.096225, -0.166667},
                               {-0.19245, 0},
                               {0.19245, 0}};

const Vector2d HexGrid4[37] = {{0, 0},
                               {-0.216506, 0.375},
                               {0.216506, -0.375},
                               {-0.216506, -0.375},
                               {0.216506, 0.375},
                               {-0.433013, 0},
                               {0.433013, 0},
                               {-0.144338, 0.25},
                               {0.144338, -0.25},
                               {-0.144338, -0.25},
                               {0.144338, 0.25},
                               {-0.288675, 0},
                               {0.288675, 0},
                               {-0.072169, 0.125},
                               {0.072169, -0.125},
                               {-0.072169, -0.125},
                               {0.072169, 0.125},
                               {-0.144338, 0},
                               {0.144338, 0},
                               {-0.360844, 0.125},
                               {-0.360844, -0.125},
                               {0.360844, 0.125},
                               {0.360844, -0.125},
                               {-0.288675, 0.25},
                               {-0.288675, -0.25},
                               {0.288675, 0.25},
                               {0.288675, -0.25},
                               {-0.072169, 0.375},
                               {-0.072169, -0.375},
                               {0.072169, 0.375},
                               {0.072169, -0.375},
                               {-0.216506, 0.125},
                               {-0.216506, -0.125},
                               {0.216506, 0.125},
                               {0.216506, -0.125},
                               {0, 0.25},
                               {0, -0.25}};

// Batch sizes end with 0 and add up to the table's length, as in 7 + 6 + 6 = 19 for HexGrid3.
const int HexGrid2Samples[2] = {7, 0};
const int HexGrid3Samples[4] = {7, 6, 6, 0};
const int HexGrid4Samples[9] = {7, 6, 6, 4, 4, 4, 4, 2, 0};

int TruncatedBits(double v)
{
    // Written as a negated comparison so that NaN also gives 0; converting a value beyond the
    // 64-bit range would be undefined.
    if (!(std::fabs(v) < 9.2e18))
        return 0;
    // Keeps the low 32 bits after truncating towards zero: -1.5 gives -1, and 4294967301.0 gives
    // 5.
    return int(std::uint32_t(std::uint64_t(std::int64_t(v))));
}

float JitterX(double a, double b)
{
    // For a = 0.5 and b = 0.25 the hashed integers are 510 and 254.
    return JitterTable[Hash(int(Hash(TruncatedBits(1021.0 * a)) ^ unsigned(TruncatedBits(1019.0 * b)))) &
                       255u];
}

float JitterY(double a, double b)
{
    // Swapping the multipliers separates this from JitterX: the same pair gives 509 and 255.
    return JitterTable[Hash(int(Hash(TruncatedBits(1019.0 * a)) ^ unsigned(TruncatedBits(1021.0 * b)))) &
                       255u];
}

} // namespace qel
