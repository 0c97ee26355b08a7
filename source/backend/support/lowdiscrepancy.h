// Low-discrepancy (Halton) sample generators and the legacy table of
// cosine-weighted hemisphere directions. Each value depends only on its index;
// the inherited cursor hands the values out in index order.
#ifndef QEL_BACKEND_SUPPORT_LOWDISCREPANCY_H
#define QEL_BACKEND_SUPPORT_LOWDISCREPANCY_H

#include <cstdint>
#include <memory>

#include "backend/math/vector.h"
#include "backend/support/randomsequences.h"

namespace qel
{

// The first 25 primes, the bases of the Halton generators.
extern const std::uint32_t primeTable[25];
constexpr unsigned int PRIME_TABLE_COUNT = 25;

// Radical inverse of n in base b (digits least significant first).
inline double HaltonRadicalInverse(std::uint64_t n, std::uint32_t base)
{
    double sum = 0.0;
    double f = 1.0;
    const double b = double(base);
    while (n != 0)
    {
        f = f / b;
        sum = sum + double(n % base) * f;
        n = n / base;
    }
    return sum;
}

// The one-dimensional Halton sequence over [min, max): index i gives
// min + h(i + 1) * (max - min). Unbounded. The base must be at least 2.
template <class ValueType> class HaltonGenerator final : public HybridNumberGenerator<ValueType>
{
public:
    struct ParameterStruct
    {
        ParameterStruct(std::uint32_t b, ValueType minval, ValueType maxval)
            : base(b), min(minval), max(maxval)
        {
        }
        std::uint32_t base;
        ValueType min;
        ValueType max;

        bool operator<(const ParameterStruct& other) const
        {
            if (base != other.base)
                return base < other.base;
            if (min != other.min)
                return min < other.min;
            return max < other.max;
        }
    };

    explicit HaltonGenerator(const ParameterStruct& param)
        : HybridNumberGenerator<ValueType>(0), base(param.base), offset(param.min),
          scale(param.max - param.min)
    {
        QEL_SAMPLING_ASSERT(param.base >= 2, "HaltonGenerator");
    }

    ValueType operator[](std::uint64_t i) const override
    {
        // The largest index wraps to n = 0, which gives the offset itself.
        return ValueType(HaltonRadicalInverse(i + 1, base) * scale + offset);
    }

protected:
    const std::uint32_t base;
    const ValueType offset;
    const ValueType scale;
};

// Two Halton generators, one per component, read at the same index.
template <class ValueType, class T1 = double, class T2 = double>
class Halton2dBasedGenerator : public HybridNumberGenerator<ValueType>
{
public:
    struct ParameterStruct
    {
        ParameterStruct(std::uint32_t bx, std::uint32_t by, T1 minx, T1 maxx, T2 miny, T2 maxy)
            : baseX(bx), baseY(by), minX(minx), maxX(maxx), minY(miny), maxY(maxy)
        {
        }
        std::uint32_t baseX;
        std::uint32_t baseY;
        T1 minX;
        T1 maxX;
        T2 minY;
        T2 maxY;

        bool operator<(const ParameterStruct& other) const
        {
            if (baseX != other.baseX)
                return baseX < other.baseX;
            if (baseY != other.baseY)
                return baseY < other.baseY;
            if (minX != other.minX)
                return minX < other.minX;
            if (maxX != other.maxX)
                return maxX < other.maxX;
            if (minY != other.minY)
                return minY < other.minY;
            return maxY < other.maxY;
        }
    };

    explicit Halton2dBasedGenerator(const ParameterStruct& param)
        : HybridNumberGenerator<ValueType>(0),
          generatorX(std::make_shared<HaltonGenerator<T1>>(
              typename HaltonGenerator<T1>::ParameterStruct(param.baseX, param.minX, param.maxX))),
          generatorY(std::make_shared<HaltonGenerator<T2>>(
              typename HaltonGenerator<T2>::ParameterStruct(param.baseY, param.minY, param.maxY)))
    {
    }

    ~Halton2dBasedGenerator() override
    {
        generatorY.reset();
        generatorX.reset();
    }

    ValueType operator[](std::uint64_t i) const override = 0;

protected:
    std::shared_ptr<HaltonGenerator<T1>> generatorX;
    std::shared_ptr<HaltonGenerator<T2>> generatorY;
};

// 2-D Halton points in a rectangle.
class Halton2dGenerator final : public Halton2dBasedGenerator<Vector2d>
{
public:
    typedef Halton2dBasedGenerator<Vector2d>::ParameterStruct ParameterStruct;

    explicit Halton2dGenerator(const ParameterStruct& param) : Halton2dBasedGenerator<Vector2d>(param) {}
    Vector2d operator[](std::uint64_t i) const override;
};

// Points uniform on the disc of a given radius around the origin.
class HaltonOnDiscGenerator final : public Halton2dBasedGenerator<Vector2d>
{
public:
    // The six-field record with X in [0, radius^2] and Y in [0, 2 pi].
    struct ParameterStruct : Halton2dBasedGenerator<Vector2d>::ParameterStruct
    {
        ParameterStruct(std::uint32_t bx, std::uint32_t by, double radius);
    };

    explicit HaltonOnDiscGenerator(const ParameterStruct& param) : Halton2dBasedGenerator<Vector2d>(param) {}
    Vector2d operator[](std::uint64_t i) const override;
};

// Unit vectors uniform on the sphere, the first component axial.
class HaltonUniformDirectionGenerator final : public Halton2dBasedGenerator<Vector3d>
{
public:
    // X in [-1, 1], Y in [0, 2 pi].
    struct ParameterStruct : Halton2dBasedGenerator<Vector3d>::ParameterStruct
    {
        ParameterStruct(std::uint32_t bx, std::uint32_t by);
    };

    explicit HaltonUniformDirectionGenerator(const ParameterStruct& param)
        : Halton2dBasedGenerator<Vector3d>(param)
    {
    }
    Vector3d operator[](std::uint64_t i) const override;
};

// Unit vectors on the hemisphere of positive second component, cosine-weighted.
class HaltonCosWeightedDirectionGenerator final : public Halton2dBasedGenerator<Vector3d>
{
public:
    // X in [0, 1], Y in [0, 2 pi].
    struct ParameterStruct : Halton2dBasedGenerator<Vector3d>::ParameterStruct
    {
        ParameterStruct(std::uint32_t bx, std::uint32_t by);
    };

    explicit HaltonCosWeightedDirectionGenerator(const ParameterStruct& param)
        : Halton2dBasedGenerator<Vector3d>(param)
    {
    }
    Vector3d operator[](std::uint64_t i) const override;
};

// The decoded directions of the rad_samples table, entry i mod 1600. Reports
// an unbounded cycle although the values repeat every 1600 indices.
class LegacyCosWeightedDirectionGenerator final : public HybridNumberGenerator<Vector3d>
{
public:
    // No fields: all records are equal.
    struct ParameterStruct
    {
        bool operator<(const ParameterStruct&) const { return false; }
    };

    LegacyCosWeightedDirectionGenerator() : HybridNumberGenerator<Vector3d>(0) {}
    explicit LegacyCosWeightedDirectionGenerator(const ParameterStruct&) : HybridNumberGenerator<Vector3d>(0)
    {
    }
    Vector3d operator[](std::uint64_t i) const override;
};

} // namespace qel

#endif
