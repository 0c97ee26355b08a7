#include "backend/pattern/noise.h"

#include <cstdint>

#include <cmath>
#include <memory>

namespace qel
{

namespace
{

constexpr unsigned kNoiseHashSize = 4096;

std::unique_ptr<unsigned short[]> gNoiseHash;

// A small fixed-seed generator, so that every table is the same in every run.
class TableRandom
{
public:
    explicit TableRandom(std::uint32_t seed) : state(seed) {}
    std::uint32_t Next()
    {
        state = state * 1812433253u + 12345u;
        return state >> 8;
    }
    // Uniform in [0, 1).
    double NextDouble() { return static_cast<double>(Next()) / 16777216.0; }

private:
    std::uint32_t state;
};

} // namespace

void Initialize_Noise()
{
    if (!gNoiseHash)
        gNoiseHash.reset(new unsigned short[kNoiseHashSize]);
    for (unsigned i = 0; i < kNoiseHashSize; ++i)
        gNoiseHash[i] = static_cast<unsigned short>(i);
    TableRandom r(0);
    for (unsigned i = kNoiseHashSize - 1; i > 0; --i)
    {
        const unsigned j = r.Next() % (i + 1);
        const unsigned short t = gNoiseHash[i];
        gNoiseHash[i] = gNoiseHash[j];
        gNoiseHash[j] = t;
    }
}

void Free_Noise_Tables()
{
    gNoiseHash.reset();
}

bool Noise_Tables_Ready()
{
    return static_cast<bool>(gNoiseHash);
}

const unsigned short* Noise_Hash_Table()
{
    return gNoiseHash.get();
}

void Initialize_Waves(std::vector<double>& waveFrequencies, std::vector<Vector3d>& waveSources,
                      unsigned int count)
{
    waveFrequencies.clear();
    waveSources.clear();
    waveFrequencies.reserve(count);
    waveSources.reserve(count);
    TableRandom r(1);
    for (unsigned i = 0; i < count; ++i)
    {
        Vector3d point;
        double len;
        // Directions uniform over the sphere: points in the unit ball, pushed
        // out to its surface.
        do
        {
            point =
                Vector3d(r.NextDouble() * 2.0 - 1.0, r.NextDouble() * 2.0 - 1.0, r.NextDouble() * 2.0 - 1.0);
            len = std::sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]);
        } while (len > 1.0 || len < 1e-6);
        waveSources.push_back(point / len);
        waveFrequencies.push_back(r.NextDouble() * 2.0 + 0.01);
    }
}

} // namespace qel
