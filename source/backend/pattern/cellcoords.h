// Integer cell coordinates of the patterns and warps, defined for every
// double: lattice cells are counted in 32-bit integers, so a coordinate
// beyond that range (up to the warps' clamp at 1e17, or unclamped points) is
// wrapped modulo 2^32 as an integer would wrap, and a coordinate that is not
// a number, or infinite, counts as cell 0. No conversion below is ever out
// of range.
#ifndef QEL_BACKEND_PATTERN_CELLCOORDS_H
#define QEL_BACKEND_PATTERN_CELLCOORDS_H

#include <cmath>

#include "backend/pattern/noise.h"

namespace qel
{
namespace cells
{

// The integer-valued double c as a 32-bit integer, wrapped modulo 2^32.
inline int WrapToInt(double c)
{
    if (c >= -2147483648.0 && c < 2147483648.0)
        return static_cast<int>(c);
    double m = std::fmod(c, 4294967296.0); // exact; NaN for NaN and infinities
    if (!(m == m))
        return 0;
    if (m < -2147483648.0)
        m += 4294967296.0;
    else if (m >= 2147483648.0)
        m -= 4294967296.0;
    return static_cast<int>(m);
}

// floor(c) as a wrapped 32-bit cell number.
inline int FloorToInt(double c)
{
    return WrapToInt(std::floor(c));
}

// Whether the integer-valued double n is odd; false for NaN and infinities.
// The same parity as the wrapped 32-bit integer, since 2^32 is even.
inline bool IsOdd(double n)
{
    if (n >= -2147483648.0 && n < 2147483648.0)
        return (static_cast<int>(n) & 1) != 0;
    const double r = std::fmod(n, 2.0);
    return r == 1.0 || r == -1.0;
}

// The remainder of the integer-valued double n modulo m, with the sign of n
// as on integers; not a number for NaN and infinities.
inline double IntRemainder(double n, int m)
{
    if (n >= -2147483648.0 && n < 2147483648.0)
        return static_cast<double>(static_cast<int>(n) % m);
    return std::fmod(n, static_cast<double>(m));
}

// The hash of a cell of the noise hash table.
inline int CellHash(int cx, int cy, int cz)
{
    return hashTable[(cz & 4095) ^ hashTable[(cy & 4095) ^ hashTable[cx & 4095]]];
}

} // namespace cells
} // namespace qel

#endif
