// Pseudo-random numbers.

#include "backend/support/randomsequences.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qel
{

namespace
{

// Supplies the assertion handler, the uniform mappings' setup, the fixed random tables and the
// mappings onto shapes. Tables are filled by drawing from a new engine through a mapping. The
// shape functions instead advance the caller's source, so the number and order of their draws
// affect everything read from it later.
constexpr double kTwoPi = 6.283185307179586;

} // namespace

void SamplingAssertionFailed(const char* condition, const char* function, const char* file, int line)
{
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", condition, function,
                 file, line);
    // Flushed first because abort need not write out buffered output.
    std::fflush(stderr);
    std::abort();
}

UniformIntMapping::UniformIntMapping(int minvalue, int maxvalue) : minval(minvalue), maxval(maxvalue)
{
    QEL_SAMPLING_ASSERT(minvalue <= maxvalue, "UniformIntMapping");
    // Unsigned subtraction avoids signed overflow: the full int range gives 0xFFFFFFFF.
    range = std::uint32_t(maxvalue) - std::uint32_t(minvalue);
    // The full range is kept out because range + 1 would wrap to 0 and be used as a divisor.
    if (range != 0 && range != 0xFFFFFFFFu)
    {
        // Equal-sized bins over the 32-bit outputs; outputs beyond the last bin
        // are drawn again.
        bin = 0xFFFFFFFFu / (range + 1u);
        // True when range + 1 divides 2^32 exactly, as for range 1, whose bin becomes 0x80000000
        // and needs no redraws. For range 2 the bin is 1431655765, and only output 4294967295 is
        // redrawn.
        if (0xFFFFFFFFu % (range + 1u) == range)
            bin++;
    }
    else
        bin = 1;
}

UniformRealMapping::UniformRealMapping(double minvalue, double maxvalue) : minval(minvalue), maxval(maxvalue)
{
    QEL_SAMPLING_ASSERT(minvalue <= maxvalue, "UniformRealMapping");
}

std::vector<int> RandomInts(int minval, int maxval, std::uint64_t count)
{
    std::mt19937 engine;
    UniformIntMapping dist(minval, maxval);
    std::vector<int> values;
    values.reserve(count);
    for (std::uint64_t i = 0; i < count; i++)
        values.push_back(dist(engine));
    return values;
}

std::vector<double> RandomDoubles(double minval, double maxval, std::uint64_t count)
{
    std::mt19937 engine;
    UniformRealMapping dist(minval, maxval);
    std::vector<double> values;
    values.reserve(count);
    for (std::uint64_t i = 0; i < count; i++)
        values.push_back(dist(engine));
    return values;
}

RandomIntSequence::RandomIntSequence(int minval, int maxval, std::uint64_t count)
{
    QEL_SAMPLING_ASSERT(count > 0, "RandomIntSequence");
    values = RandomInts(minval, maxval, count);
}

RandomDoubleSequence::RandomDoubleSequence(double minval, double maxval, std::uint64_t count)
{
    QEL_SAMPLING_ASSERT(count > 0, "RandomDoubleSequence");
    values = RandomDoubles(minval, maxval, count);
}

SeedableDoubleGeneratorPtr GetRandomDoubleGenerator(double minval, double maxval)
{
    auto generator = std::make_shared<Mt19937DoubleGenerator>(minval, maxval);
    (*generator)(); // the first value is discarded
    return generator;
}

Vector2d Uniform2dOnSquare(SequentialNumberGenerator<double>& source)
{
    // These discarded draws still count: removing them would shift all later values.
    source();
    source();
    // Separate statements fix the draw order, which constructor arguments would leave unspecified.
    const double x = source();
    const double y = source();
    return Vector2d(x, y);
}

Vector2d Uniform2dOnDisc(SequentialNumberGenerator<double>& source)
{
    // The root evens out the area: a draw of 0.25 gives r = 0.5, the circle holding a quarter of
    // the disc.
    const double r = std::sqrt(source());
    const double a = kTwoPi * source();
    return Vector2d(r * std::cos(a), r * std::sin(a));
}

Vector3d Uniform3dOnSphere(SequentialNumberGenerator<double>& source)
{
    const double u1 = source();
    // Needs a draw within [0, 1], or the radicand below turns negative; 0.75 gives x = 0.5.
    const double x = u1 + u1 - 1.0;
    const double r = std::sqrt(1.0 - x * x);
    const double a = kTwoPi * source();
    return Vector3d(x, r * std::cos(a), r * std::sin(a));
}

Vector3d CosWeighted3dOnHemisphere(SequentialNumberGenerator<double>& source)
{
    const double r = std::sqrt(source());
    const double a = kTwoPi * source();
    const double x = r * std::cos(a);
    const double z = r * std::sin(a);
    // Raises the disc point to the unit sphere, so the height is the root of 1 minus the first
    // draw.
    return Vector3d(x, std::sqrt(1.0 - (x * x + z * z)), z);
}

} // namespace qel
