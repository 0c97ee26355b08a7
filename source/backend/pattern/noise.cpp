#include "backend/pattern/noise.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "backend/pattern/warp.h"

namespace qel
{

unsigned short hashTable[8192];

double RTable[534] = {
#include "backend/pattern/rtable.inc"
};

double NoiseGradients[4098][3];

int NoisePermutation[4100];

namespace
{

std::atomic<bool> gNoiseTablesReady{false};

// The table generator: one 32-bit linear congruential step per draw.
inline std::uint32_t Step(std::uint32_t x)
{
    return x * 1812433253u + 12345u;
}

// Every coordinate the lattices convert to an integer passes here first.
// Coordinates within 2^62 stay unchanged; their integer parts are taken in 64
// bits, which agrees with 32-bit arithmetic wherever that is defined and keeps
// the noise continuous beyond it (the hash uses only the low bits). Larger or
// infinite coordinates are clamped to plus or minus 2^62, a whole number of
// lattice periods, and NaN counts as 0, so no conversion can overflow.
constexpr double kLatticeLimit = 4611686018427387904.0; // 2^62

inline double LatticeCoordinate(double c)
{
    if (std::fabs(c) < kLatticeLimit)
        return c;
    return std::isnan(c) ? 0.0 : std::copysign(kLatticeLimit, c);
}

inline double Clamp01(double v)
{
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

inline double Lerp(double t, double a, double b)
{
    return a + t * (b - a);
}

// One axis of the lattice shared by generators 1 and 2 and DNoise: the hash
// coordinate, the fraction and the smoothing weight. The integer part rounds
// towards minus infinity, except that coordinates in (-1e-10, 0) belong to
// cell 0.
struct LatticeAxis
{
    int h;
    double f;
    double s;
};

inline LatticeAxis Axis(double coordinate)
{
    const double c = LatticeCoordinate(coordinate);
    // One conversion of a selected value, so that the sign costs no branch.
    const double shifted = c >= 0.0 ? c : c - 0.9999999999;
    const std::int64_t i = static_cast<std::int64_t>(shifted);
    LatticeAxis a;
    a.f = c - static_cast<double>(i);
    a.h = static_cast<int>((i + 1808) & 4095);
    a.s = a.f * a.f * (3.0 - 2.0 * a.f);
    return a;
}

// Calls corner(weight, coefficients, ox, oy, oz) for the eight corners of the
// lattice cell around the point, in the order (a, b, c) = (0,0,0), (1,0,0),
// (0,1,0), (1,1,0), (0,0,1), ... with a, b, c the x, y and z offsets:
// coefficients points at RTable + m for the corner's code m, and (ox, oy, oz)
// is the point's offset from the corner.
template <typename Corner> inline void ForEachCorner(const double point[3], Corner&& corner)
{
    const LatticeAxis x = Axis(point[0]);
    const LatticeAxis y = Axis(point[1]);
    const LatticeAxis z = Axis(point[2]);
    const double wx[2] = {1.0 - x.s, x.s};
    const double wy[2] = {1.0 - y.s, y.s};
    const double wz[2] = {1.0 - z.s, z.s};
    const double ox[2] = {x.f, x.f - 1.0};
    const double oy[2] = {y.f, y.f - 1.0};
    const double oz[2] = {z.f, z.f - 1.0};
    // k = H[H[H[hx + a] xor (hy + b)] xor (hz + c)]; every index stays below
    // 8192, an entry below 4096 xor a value up to 4096.
    const int hx0 = hashTable[x.h];
    const int hx1 = hashTable[x.h + 1];
    const int hxy[4] = {hashTable[hx0 ^ y.h], hashTable[hx1 ^ y.h], hashTable[hx0 ^ (y.h + 1)],
                        hashTable[hx1 ^ (y.h + 1)]};
    for (int c = 0; c < 2; ++c)
        for (int n = 0; n < 4; ++n)
        {
            const int a = n & 1;
            const int b = n >> 1;
            const unsigned k = hashTable[hxy[n] ^ (z.h + c)];
            corner(wx[a] * wy[b] * wz[c], RTable + 2 * (k & 255), ox[a], oy[b], oz[c]);
        }
}

// The corner value of the component whose coefficients start at r.
inline double CornerValue(const double* r, double ox, double oy, double oz)
{
    return r[1] + r[2] * ox + r[4] * oy + r[6] * oz;
}

double LatticeSum(const double point[3])
{
    double sum = 0.0;
    ForEachCorner(point, [&sum](double w, const double* r, double ox, double oy, double oz)
                  { sum += w * CornerValue(r, ox, oy, oz); });
    return sum;
}

// One axis of the gradient noise.
struct GradientAxis
{
    int b0, b1;
    double r0, r1;
    double s;
};

inline GradientAxis GAxis(double coordinate)
{
    const double t = LatticeCoordinate(coordinate) + 10000000.023157213;
    const std::int64_t i = static_cast<std::int64_t>(std::floor(t));
    GradientAxis a;
    a.b0 = static_cast<int>(i & 2047);
    a.b1 = static_cast<int>((i + 1) & 2047);
    a.r0 = t - static_cast<double>(i);
    a.r1 = a.r0 - 1.0;
    a.s = a.r0 * a.r0 * (3.0 - 2.0 * a.r0);
    return a;
}

inline double GradientDot(int index, double rx, double ry, double rz)
{
    const double* g = NoiseGradients[index];
    return rx * g[0] + ry * g[1] + rz * g[2];
}

double GradientNoise(const double point[3])
{
    const GradientAxis x = GAxis(point[0]);
    const GradientAxis y = GAxis(point[1]);
    const GradientAxis z = GAxis(point[2]);
    const int p = NoisePermutation[x.b0];
    const int q = NoisePermutation[x.b1];
    const int b00 = NoisePermutation[p + y.b0];
    const int b10 = NoisePermutation[q + y.b0];
    const int b01 = NoisePermutation[p + y.b1];
    const int b11 = NoisePermutation[q + y.b1];

    double u = GradientDot(b00 + z.b0, x.r0, y.r0, z.r0);
    double v = GradientDot(b10 + z.b0, x.r1, y.r0, z.r0);
    double a = Lerp(x.s, u, v);
    u = GradientDot(b01 + z.b0, x.r0, y.r1, z.r0);
    v = GradientDot(b11 + z.b0, x.r1, y.r1, z.r0);
    double b = Lerp(x.s, u, v);
    const double c = Lerp(y.s, a, b);

    u = GradientDot(b00 + z.b1, x.r0, y.r0, z.r1);
    v = GradientDot(b10 + z.b1, x.r1, y.r0, z.r1);
    a = Lerp(x.s, u, v);
    u = GradientDot(b01 + z.b1, x.r0, y.r1, z.r1);
    v = GradientDot(b11 + z.b1, x.r1, y.r1, z.r1);
    b = Lerp(x.s, u, v);
    const double d = Lerp(y.s, a, b);

    return Clamp01(0.795 * Lerp(z.s, c, d) + 0.4925);
}

// Calls octave(scaled, weight) for each octave of the turbulence after the
// first: the point scaled by lambda^i and the weight omega^i, i = 1, 2, ...
template <typename Octave>
inline void ForEachLaterOctave(const double point[3], const Turb_Struct* turb, Octave&& octave)
{
    const int octaves = turb != nullptr ? turb->octaves : 1;
    if (octaves < 2)
        return;

    const double lambda = turb->lambda;
    const double omega = turb->omega;
    double l = lambda;
    double o = omega;
    for (int i = 1; i < octaves; ++i)
    {
        const double scaled[3] = {point[0] * l, point[1] * l, point[2] * l};
        octave(scaled, o);
        l *= lambda;
        o *= omega;
    }
}

} // namespace

void Initialize_Noise()
{
    if (gNoiseTablesReady.load(std::memory_order_acquire))
        return;

    // Hash table: a shuffle of 0-4095, repeated once.
    for (int i = 0; i < 4096; ++i)
        hashTable[i] = static_cast<unsigned short>(i);
    std::uint32_t x = 0;
    for (int n = 4095; n >= 0; --n)
    {
        x = Step(x);
        const int k = static_cast<int>((x >> 16) & 4095);
        const unsigned short t = hashTable[n];
        hashTable[n] = hashTable[k];
        hashTable[k] = t;
    }
    for (int i = 0; i < 4096; ++i)
        hashTable[4096 + i] = hashTable[i];

    // Gradients: points of the cube, kept inside the unit ball and away from
    // its centre, pushed out to the sphere.
    x = 1;
    for (int i = 0; i < 2048; ++i)
    {
        double v[3];
        double s;
        do
        {
            for (int j = 0; j < 3; ++j)
            {
                x = Step(x);
                v[j] = static_cast<double>(static_cast<int>((x >> 16) & 4095) - 2048) / 2048.0;
            }
            s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (s > 1.0 || s < 1.0e-5);
        const double r = std::sqrt(s);
        for (int j = 0; j < 3; ++j)
            NoiseGradients[i][j] = v[j] / r;
    }

    // Permutation: even positions from 2048 down to 2 swapped, position 2048
    // taking part while it holds 0 (so 0 ends up twice among 0-2047).
    for (int i = 0; i < 2048; ++i)
        NoisePermutation[i] = i;
    NoisePermutation[2048] = 0;
    for (int i = 2048; i > 0; i -= 2)
    {
        x = Step(x);
        const int k = static_cast<int>((x >> 16) & 2047);
        const int t = NoisePermutation[i];
        NoisePermutation[i] = NoisePermutation[k];
        NoisePermutation[k] = t;
    }

    // Wrap-around copies, in increasing order: 4096 and 4097 repeat the
    // permuted entries 0 and 1.
    for (int i = 0; i < 2050; ++i)
    {
        NoisePermutation[2048 + i] = NoisePermutation[i];
        for (int j = 0; j < 3; ++j)
            NoiseGradients[2048 + i][j] = NoiseGradients[i][j];
    }
    NoisePermutation[4098] = 0;
    NoisePermutation[4099] = 0;

    for (int k = 0; k < 267; ++k)
        RTable[2 * k + 1] = 0.5 * RTable[2 * k];

    gNoiseTablesReady.store(true, std::memory_order_release);
}

void Free_Noise_Tables()
{
    gNoiseTablesReady.store(false, std::memory_order_release);
}

bool Noise_Tables_Ready()
{
    return gNoiseTablesReady.load(std::memory_order_acquire);
}

const unsigned short* Noise_Hash_Table()
{
    return Noise_Tables_Ready() ? hashTable : nullptr;
}

double Noise(const double point[3], int generator)
{
    switch (generator)
    {
    case 2:
        return Clamp01((LatticeSum(point) + 1.05242) * 0.48985582);
    case 3:
        return GradientNoise(point);
    default:
        return Clamp01(LatticeSum(point) + 0.5);
    }
}

void DNoise(double result[3], const double point[3])
{
    double r0 = 0.0, r1 = 0.0, r2 = 0.0;
    ForEachCorner(point,
                  [&](double w, const double* r, double ox, double oy, double oz)
                  {
                      r0 += w * CornerValue(r, ox, oy, oz);
                      r1 += w * CornerValue(r + 8, ox, oy, oz);
                      r2 += w * CornerValue(r + 16, ox, oy, oz);
                  });
    result[0] = r0;
    result[1] = r1;
    result[2] = r2;
}

double Turbulence(const double point[3], const Turb_Struct* turb, int generator)
{
    double sum = Noise(point, generator);
    if (generator > 1)
        sum = Clamp01(2.0 * sum - 0.5);

    ForEachLaterOctave(point, turb,
                       [&](const double* scaled, double weight)
                       {
                           double n = Noise(scaled, generator);
                           if (generator > 1)
                               n = 2.0 * n - 0.5;
                           sum += weight * n;
                       });
    return sum;
}

void DTurbulence(double result[3], const double point[3], const Turb_Struct* turb)
{
    const double p[3] = {point[0], point[1], point[2]};
    double r[3];
    DNoise(r, p);

    ForEachLaterOctave(p, turb,
                       [&r](const double* scaled, double weight)
                       {
                           double d[3];
                           DNoise(d, scaled);
                           r[0] += weight * d[0];
                           r[1] += weight * d[1];
                           r[2] += weight * d[2];
                       });
    result[0] = r[0];
    result[1] = r[1];
    result[2] = r[2];
}

void Initialize_Waves(std::vector<double>& waveFrequencies, std::vector<Vector3d>& waveSources,
                      unsigned int count)
{
    waveFrequencies.clear();
    waveSources.clear();
    waveFrequencies.reserve(count);
    waveSources.reserve(count);
    std::uint32_t x = 4099775902u;
    for (unsigned int i = 0; i < count; ++i)
    {
        const double point[3] = {static_cast<double>(i), 0.0, 0.0};
        double d[3];
        DNoise(d, point);
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (length != 0.0)
        {
            d[0] /= length;
            d[1] /= length;
            d[2] /= length;
        }
        waveSources.emplace_back(d[0], d[1], d[2]);
        // The frequency comes from the state before it is stepped.
        waveFrequencies.push_back(static_cast<double>((x >> 16) & 32767) * 3.0518509476e-05 + 0.01);
        x = Step(x);
    }
}

std::uint64_t Wave_Table_Bytes(std::uint64_t count)
{
    constexpr std::uint64_t kPerWave = sizeof(double) + sizeof(Vector3d);
    return count > UINT64_MAX / kPerWave ? UINT64_MAX : count * kPerWave;
}

bool Wave_Table_Fits(std::uint64_t count, std::uint64_t memory)
{
    return memory == 0 || Wave_Table_Bytes(count) <= memory;
}

std::shared_ptr<const WaveTable> Make_Wave_Table(unsigned int count)
{
    auto table = std::make_shared<WaveTable>();
    Initialize_Waves(table->frequencies, table->sources, count);
    return table;
}

double cycloidal(double value)
{
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    if (value >= 0.0)
        return std::sin(kTwoPi * (value - std::floor(value)));
    return std::sin(kTwoPi * (value + std::floor(-value)));
}

double Triangle_Wave(double value)
{
    double a;
    if (value >= 0.0)
        a = value - std::floor(value);
    else
        a = 1.0 + value + std::floor(std::fabs(value));
    if (a >= 0.5)
        a = 1.0 - a;
    return 2.0 * a;
}

} // namespace qel
