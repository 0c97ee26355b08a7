// Patterns and the per-thread pattern state that the per-thread data holds.
// Holds for now the crackle cache records; the pattern records and
// generators join it with the pattern code.
#ifndef QEL_BACKEND_PATTERN_PATTERN_H
#define QEL_BACKEND_PATTERN_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"

namespace qel
{

// Builds the tables of the pattern generators; after Initialize_Noise.
void InitializePatternGenerators();

// A cell of the crackle pattern's lattice.
struct Crackle_Cell_Coord
{
    int x = 0, y = 0, z = 0;
    bool operator==(const Crackle_Cell_Coord& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct Crackle_Cell_Hasher
{
    std::size_t operator()(const Crackle_Cell_Coord& c) const
    {
        std::uint64_t h = static_cast<std::uint32_t>(c.x);
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(c.y);
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(c.z);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The 81 cached points of the cells around one cell, stamped with the tile
// count of their last use.
struct Crackle_Cache_Entry
{
    std::size_t lastUsed = 0;
    Vector3d data[81];
};

} // namespace qel

#endif
