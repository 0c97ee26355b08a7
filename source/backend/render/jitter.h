// The fixed sample tables of anti-aliasing and focal blur: the jitter table
// with its two position-hashed lookups, and the square and hexagonal aperture
// grids with the group sizes in which focal blur takes their samples. All are
// constant data, shared by every render thread without locks.
#ifndef QEL_BACKEND_RENDER_JITTER_H
#define QEL_BACKEND_RENDER_JITTER_H

#include <array>

#include "backend/math/vector.h"

namespace qel
{

namespace detail
{

// The hash behind the jitter table: the XOR of those of eight 15-bit
// constants whose position is a set bit of the index.
constexpr unsigned int JitterHash(unsigned int index)
{
    unsigned int h = 0;
    for (unsigned int b = 0; b < 8; ++b)
    {
        if ((index & (1u << b)) != 0)
            h ^= ((1u << 14) ^ (1u << (b + 7)) ^ (1u << (b + 6)) ^ 1u) & 0x7FFFu;
    }
    return h;
}

// Entry i is H(i) / 32768 - 0.5 written with six decimals, a tie rounded
// away from zero: in millionths that is (H(i) * 15625 - 256000000) / 512,
// rounded here in integers so that no tie is lost.
constexpr std::array<float, 256> MakeJitterTable()
{
    std::array<float, 256> table{};
    for (unsigned int i = 0; i < 256; ++i)
    {
        const long long n = (long long)JitterHash(i) * 15625 - 256000000;
        const long long millionths = n >= 0 ? (n + 256) / 512 : -((-n + 256) / 512);
        table[i] = float(double(millionths) / 1e6);
    }
    return table;
}

} // namespace detail

// 256 offsets in [-0.5, 0.5), indexed by a byte.
inline constexpr std::array<float, 256> JitterTable = detail::MakeJitterTable();

// Aperture grids in [-0.5, 0.5]^2 and their point counts.
extern const Vector2d Grid1[4];
extern const Vector2d HexGrid2[7];
extern const Vector2d HexGrid3[19];
extern const Vector2d HexGrid4[37];
constexpr int kGrid1Size = 4;
constexpr int kHexGrid2Size = 7;
constexpr int kHexGrid3Size = 19;
constexpr int kHexGrid4Size = 37;

// Sizes of the sample groups between two convergence tests of focal blur;
// each list ends with 0 and sums to its grid's point count.
extern const int HexGrid2Samples[2];
extern const int HexGrid3Samples[4];
extern const int HexGrid4Samples[9];

// The low bits of the value truncated toward zero, as a 32-bit int would
// hold them: the hashes below mask them, so a position beyond the range of
// int gives some entry rather than undefined behaviour. NaN gives 0.
int TruncatedBits(double v);

// The jitter lookups of an image position: the same position always gets the
// same pair of offsets. They read the noise hash table, which must be built.
float JitterX(double a, double b);
float JitterY(double a, double b);

} // namespace qel

#endif
