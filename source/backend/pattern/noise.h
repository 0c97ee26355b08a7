// The process-wide noise tables and the functions built on them: solid noise
// with three generators, vector noise, scalar and vector turbulence, the
// per-thread wave sources and the two periodic wave functions that shape
// pattern values.
//
// The tables are built once by Initialize_Noise before any render or parse
// thread exists and are only read afterwards, so every thread reads them
// without locks.
#ifndef QEL_BACKEND_PATTERN_NOISE_H
#define QEL_BACKEND_PATTERN_NOISE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/math/vector.h"

namespace qel
{

struct Turb_Struct;

// Entries 0-4095: a permutation of 0-4095; entries 4096-8191 repeat them, so
// an index up to 8191 needs no masking. Also drives cell hashing in patterns
// and warps and the anti-aliasing jitter.
extern unsigned short hashTable[8192];
// Lattice-noise coefficients: fixed values at the even positions, half of the
// entry before at each odd position.
extern double RTable[534];
// 2048 unit gradients followed by 2050 wrap-around copies.
extern double NoiseGradients[4098][3];
// 2048 permuted lattice indices followed by 2050 wrap-around copies; the last
// two entries are unused.
extern int NoisePermutation[4100];

// Builds every noise table; once, at back-end start-up, before any reader
// thread exists. A second call while the tables stand built does nothing.
void Initialize_Noise();
// The shut-down counterpart of Initialize_Noise, after every reader thread
// has ended: the tables live in static storage, so it only marks them as not
// built. Calling it again does nothing.
void Free_Noise_Tables();
// Whether the noise tables are built.
bool Noise_Tables_Ready();
// hashTable (8192 entries) while the tables are built, else null.
const unsigned short* Noise_Hash_Table();

// Solid noise in [0, 1]. Generator 2 and 3 select the rescaled lattice noise
// and the gradient noise; any other value gives the plain lattice noise
// (generator 1).
double Noise(const double point[3], int generator);
// Vector noise; each component lies roughly in [-1, 1]. result may be point.
void DNoise(double result[3], const double point[3]);
// Octave sum of Noise with the record's octave count, lambda and omega.
double Turbulence(const double point[3], const Turb_Struct* turb, int generator);
// Octave sum of DNoise with the record's octave count, lambda and omega.
// result may be point.
void DTurbulence(double result[3], const double point[3], const Turb_Struct* turb);

// Fills count wave sources (unit directions) and count frequencies, the same
// on every call; needs the noise tables.
void Initialize_Waves(std::vector<double>& waveFrequencies, std::vector<Vector3d>& waveSources,
                      unsigned int count);

// The wave sources of the waves and ripples patterns and normals: one
// frequency and one source point (a unit direction) per wave, as
// Initialize_Waves makes them. A scene builds one table, and only when one
// of those patterns exists; every thread reads it and none writes it.
struct WaveTable
{
    std::vector<double> frequencies;
    std::vector<Vector3d> sources;

    std::size_t size() const
    {
        return sources.size() < frequencies.size() ? sources.size() : frequencies.size();
    }
};

// The memory a table of count waves takes, its vectors' elements.
std::uint64_t Wave_Table_Bytes(std::uint64_t count);

// Whether a table of count waves fits into memory bytes (0: unknown, so
// anything fits): the rule of the image size.
bool Wave_Table_Fits(std::uint64_t count, std::uint64_t memory);

// A new table of count waves; needs the noise tables.
std::shared_ptr<const WaveTable> Make_Wave_Table(unsigned int count);

// A sine wave of period 1.
double cycloidal(double value);
// A triangle wave of period 1 with values in [0, 1].
double Triangle_Wave(double value);

} // namespace qel

#endif
