// Low-discrepancy sample generators.

#include "backend/support/lowdiscrepancy.h"

#include <cmath>

#include "backend/support/radsamples.h"

namespace qel
{

namespace
{

// Turns Halton numbers, or a byte table for the legacy generator, into points and unit vectors.
// The parameter constructors fix each component's range; each Halton operator[] then reads both
// component generators at one index and maps the pair onto its shape.
constexpr double kTwoPi = 6.283185307179586;

} // namespace

const std::uint32_t primeTable[25] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                      43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};

Vector2d Halton2dGenerator::operator[](std::uint64_t i) const
{
    return Vector2d((*generatorX)[i], (*generatorY)[i]);
}

HaltonOnDiscGenerator::ParameterStruct::ParameterStruct(std::uint32_t bx, std::uint32_t by, double radius)
    : Halton2dBasedGenerator<Vector2d>::ParameterStruct(bx, by, 0.0, radius * radius, 0.0, kTwoPi)
{
}

Vector2d HaltonOnDiscGenerator::operator[](std::uint64_t i) const
{
    // X already spans the squared radius, so its root spreads points evenly by area. With radius 2
    // and base 2, index 0 gives X = 0.5 * 4 = 2 and r = 1.414.
    const double r = std::sqrt((*generatorX)[i]);
    const double a = (*generatorY)[i];
    return Vector2d(r * std::cos(a), r * std::sin(a));
}

HaltonUniformDirectionGenerator::ParameterStruct::ParameterStruct(std::uint32_t bx, std::uint32_t by)
    : Halton2dBasedGenerator<Vector3d>::ParameterStruct(bx, by, -1.0, 1.0, 0.0, kTwoPi)
{
}

Vector3d HaltonUniformDirectionGenerator::operator[](std::uint64_t i) const
{
    const double h = (*generatorX)[i];
    // Slices of equal height cover equal areas of a sphere, so h can stay uniform.
    const double r = std::sqrt(1.0 - h * h);
    const double a = (*generatorY)[i];
    return Vector3d(h, r * std::cos(a), r * std::sin(a));
}

HaltonCosWeightedDirectionGenerator::ParameterStruct::ParameterStruct(std::uint32_t bx, std::uint32_t by)
    : Halton2dBasedGenerator<Vector3d>::ParameterStruct(bx, by, 0.0, 1.0, 0.0, kTwoPi)
{
}

Vector3d HaltonCosWeightedDirectionGenerator::operator[](std::uint64_t i) const
{
    // Lifting a uniform disc point onto the hemisphere gives the cosine weighting: X = 0.36 has r
    // = 0.6 and height 0.8.
    const double r = std::sqrt((*generatorX)[i]);
    const double a = (*generatorY)[i];
    const double x = r * std::cos(a);
    const double z = r * std::sin(a);
    // Rounding may take the radicand a hair below 0 right at the rim.
    const double h2 = (1.0 - x * x) - z * z;
    return Vector3d(x, std::sqrt(h2 > 0.0 ? h2 : 0.0), z);
}

Vector3d LegacyCosWeightedDirectionGenerator::operator[](std::uint64_t i) const
{
    const BYTE_XYZ& s = rad_samples[i % RAD_SAMPLE_COUNT];
    // Bytes 0 to 255 map to -1 to 1 for x and z but 0 to 1 for y.
    double x = s.x * 0.00784313725490196 - 1.0;
    double y = s.y * 0.00392156862745098;
    double z = s.z * 0.00784313725490196 - 1.0;
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len != 0.0)
    {
        x /= len;
        y /= len;
        z /= len;
    }
    return Vector3d(x, y, z);
}

} // namespace qel
