// Pseudo-random numbers: the scene language's generator, fixed tables of
// uniform numbers, the sample-generator interfaces, the Mersenne Twister
// generators and the mappings of a stream of doubles onto shapes.
//
// Every generator starts from a fixed seed (5489 for the Mersenne Twister), so
// equal arguments always give equal streams.
#ifndef QEL_BACKEND_SUPPORT_RANDOMSEQUENCES_H
#define QEL_BACKEND_SUPPORT_RANDOMSEQUENCES_H

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "backend/math/vector.h"

namespace qel
{

// Reports a broken precondition of the sampling code (a programming error of
// the caller) and stops the program.
[[noreturn]] void SamplingAssertionFailed(const char* condition, const char* function, const char* file,
                                          int line);

#define QEL_SAMPLING_ASSERT(cond, function)                                                                  \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
            ::qel::SamplingAssertionFailed(#cond, function, __FILE__, __LINE__);                             \
    } while (false)

// One step of the scene language's 32-bit linear congruential generator:
// advances the caller's state and returns it scaled to [0, 1] (both ends occur).
inline double QEL_rand(std::uint32_t& state)
{
    state = state * 1812433253u + 12345u;
    return double(state) * 2.3283064370807974e-10;
}

// ---------------------------------------------------------------------------
// Generator interfaces.

template <class T> class SequentialNumberGenerator
{
public:
    typedef T ValueType;
    virtual ~SequentialNumberGenerator() = default;

    // The next value.
    virtual T operator()() = 0;
    // The next count values.
    virtual std::shared_ptr<std::vector<T>> GetSequence(std::uint64_t count)
    {
        auto data = std::make_shared<std::vector<T>>();
        data->reserve(count);
        for (std::uint64_t i = 0; i < count; i++)
            data->push_back((*this)());
        return data;
    }
    // The length after which the stream repeats; 0 means unbounded.
    virtual std::uint64_t CycleLength() const = 0;
};

template <class T> class SeedableNumberGenerator : public SequentialNumberGenerator<T>
{
public:
    virtual void Seed(std::uint64_t seed) = 0;
};

template <class T> class IndexedNumberGenerator
{
public:
    typedef T ValueType;
    virtual ~IndexedNumberGenerator() = default;

    virtual T operator[](std::uint64_t index) const = 0;
    // The values at index .. index + count - 1.
    virtual std::shared_ptr<std::vector<T>> GetSequence(std::uint64_t index, std::uint64_t count) const
    {
        auto data = std::make_shared<std::vector<T>>();
        data->reserve(count);
        for (std::uint64_t i = 0; i < count; i++)
            data->push_back((*this)[index + i]);
        return data;
    }
    virtual std::uint64_t MaxIndex() const = 0;
};

// A sequential cursor over its own indexed sequence. A size of 0 means the
// sequence is unbounded and the cursor never wraps.
template <class T>
class HybridNumberGenerator : public SeedableNumberGenerator<T>, public IndexedNumberGenerator<T>
{
public:
    typedef T ValueType;
    using IndexedNumberGenerator<T>::GetSequence;

    explicit HybridNumberGenerator(std::uint64_t size = 0) : size(size), index(0) {}

    T operator()() override
    {
        const T value = (*this)[index];
        index++;
        if (size != 0)
            index %= size;
        return value;
    }

    std::shared_ptr<std::vector<T>> GetSequence(std::uint64_t count) override
    {
        std::shared_ptr<std::vector<T>> data = this->GetSequence(index, count);
        if (size != 0)
            index = (index + count % size) % size;
        else
            index += count;
        return data;
    }

    std::uint64_t CycleLength() const override { return size; }
    void Seed(std::uint64_t seed) override { index = (size != 0) ? seed % size : seed; }
    std::uint64_t MaxIndex() const override { return size - 1; }

protected:
    const std::uint64_t size;
    std::uint64_t index;
};

typedef std::shared_ptr<SequentialNumberGenerator<int>> SequentialIntGeneratorPtr;
typedef std::shared_ptr<SequentialNumberGenerator<double>> SequentialDoubleGeneratorPtr;
typedef std::shared_ptr<SequentialNumberGenerator<Vector3d>> SequentialVectorGeneratorPtr;
typedef std::shared_ptr<SequentialNumberGenerator<Vector2d>> SequentialVector2dGeneratorPtr;
typedef std::shared_ptr<SeedableNumberGenerator<int>> SeedableIntGeneratorPtr;
typedef std::shared_ptr<SeedableNumberGenerator<double>> SeedableDoubleGeneratorPtr;
typedef std::shared_ptr<SeedableNumberGenerator<Vector3d>> SeedableVectorGeneratorPtr;
typedef std::shared_ptr<SeedableNumberGenerator<Vector2d>> SeedableVector2dGeneratorPtr;
typedef std::shared_ptr<IndexedNumberGenerator<int>> IndexedIntGeneratorPtr;
typedef std::shared_ptr<IndexedNumberGenerator<double>> IndexedDoubleGeneratorPtr;
typedef std::shared_ptr<IndexedNumberGenerator<Vector3d>> IndexedVectorGeneratorPtr;
typedef std::shared_ptr<IndexedNumberGenerator<Vector2d>> IndexedVector2dGeneratorPtr;

// ---------------------------------------------------------------------------
// Uniform mappings of 32-bit engine outputs. Written out rather than taken from
// a library, since every table's values depend on them.

// Every integer of [min, max], both ends included.
class UniformIntMapping
{
public:
    typedef int result_type;

    UniformIntMapping(int minval, int maxval);

    template <class Engine> int operator()(Engine& engine)
    {
        if (range == 0)
            return minval;
        if (range == 0xFFFFFFFFu)
            return int(std::uint32_t(minval) + std::uint32_t(engine()));
        std::uint32_t r;
        do
            r = std::uint32_t(engine()) / bin;
        while (r > range);
        return int(std::uint32_t(minval) + r);
    }

    int min() const { return minval; }
    int max() const { return maxval; }

private:
    int minval;
    int maxval;
    std::uint32_t range; // max - min as an unsigned 32-bit number
    std::uint32_t bin;
};

// Doubles in [min, max).
class UniformRealMapping
{
public:
    typedef double result_type;

    UniformRealMapping(double minval, double maxval);

    template <class Engine> double operator()(Engine& engine)
    {
        const double u = double(std::uint32_t(engine())) * (1.0 / 4294967296.0);
        return u * (maxval - minval) + minval;
    }

    double min() const { return minval; }
    double max() const { return maxval; }

private:
    double minval;
    double maxval;
};

// A Mersenne Twister generator mapped onto uniform ints or doubles; starts at
// the engine's default seed 5489.
template <class ValueType, class Engine, class Distribution,
          std::uint64_t CYCLE_LENGTH = std::numeric_limits<std::uint64_t>::max()>
class UniformRandomNumberGenerator : public SeedableNumberGenerator<ValueType>
{
public:
    struct ParameterStruct
    {
        ParameterStruct(ValueType minval, ValueType maxval) : min(minval), max(maxval) {}
        ValueType min;
        ValueType max;

        bool operator<(const ParameterStruct& other) const
        {
            if (min != other.min)
                return min < other.min;
            return max < other.max;
        }
    };

    explicit UniformRandomNumberGenerator(const ParameterStruct& param)
        : generator(), distribution(param.min, param.max)
    {
    }
    UniformRandomNumberGenerator(ValueType minval, ValueType maxval)
        : generator(), distribution(minval, maxval)
    {
    }

    ValueType operator()() override { return distribution(generator); }
    std::uint64_t CycleLength() const override { return CYCLE_LENGTH; }
    // The engine takes the low 32 bits of the seed.
    void Seed(std::uint64_t seed) override
    {
        generator.seed(typename Engine::result_type(std::uint32_t(seed)));
    }

protected:
    Engine generator;
    Distribution distribution;
};

typedef UniformRandomNumberGenerator<int, std::mt19937, UniformIntMapping> Mt19937IntGenerator;
typedef UniformRandomNumberGenerator<double, std::mt19937, UniformRealMapping> Mt19937DoubleGenerator;

// ---------------------------------------------------------------------------
// Fixed tables.

// count integers uniform in [min, max] from a fresh engine at seed 5489.
std::vector<int> RandomInts(int minval, int maxval, std::uint64_t count);
// count doubles uniform in [min, max) from a fresh engine at seed 5489. Entry k
// is the (k+1)-th value of the stream, whatever the count.
std::vector<double> RandomDoubles(double minval, double maxval, std::uint64_t count);

// A read-only table of uniform integers. Tables of no entries are refused,
// since they could not be read.
class RandomIntSequence
{
public:
    RandomIntSequence(int minval, int maxval, std::uint64_t count);

    // The entry at index modulo the table length.
    int operator()(std::uint64_t index) const { return values[index % values.size()]; }
    std::uint64_t size() const { return values.size(); }

    // A cursor: each draw moves one entry on (cyclically) and returns the entry
    // there, so a cursor seeded with s returns entries s + 1, s + 2, ...
    class Generator
    {
    public:
        explicit Generator(const RandomIntSequence* seq, std::uint64_t seedval = 0)
            : sequence(seq), seed(seedval)
        {
        }
        int operator()()
        {
            const std::uint64_t n = sequence->values.size();
            seed = (seed % n + 1) % n;
            return sequence->values[seed];
        }
        int operator()(std::uint64_t index) const { return (*sequence)(index); }
        std::uint64_t GetSeed() const { return seed; }
        void SetSeed(std::uint64_t seedval) { seed = seedval % sequence->values.size(); }

    private:
        const RandomIntSequence* sequence;
        std::uint64_t seed;
    };

private:
    std::vector<int> values;
};

// A read-only table of uniform doubles; see RandomIntSequence.
class RandomDoubleSequence
{
public:
    RandomDoubleSequence(double minval, double maxval, std::uint64_t count);

    double operator()(std::uint64_t index) const { return values[index % values.size()]; }
    std::uint64_t size() const { return values.size(); }

    class Generator
    {
    public:
        explicit Generator(const RandomDoubleSequence* seq, std::uint64_t seedval = 0)
            : sequence(seq), seed(seedval)
        {
        }
        double operator()()
        {
            const std::uint64_t n = sequence->values.size();
            seed = (seed % n + 1) % n;
            return sequence->values[seed];
        }
        double operator()(std::uint64_t index) const { return (*sequence)(index); }
        std::uint64_t GetSeed() const { return seed; }
        void SetSeed(std::uint64_t seedval) { seed = seedval % sequence->values.size(); }

    private:
        const RandomDoubleSequence* sequence;
        std::uint64_t seed;
    };

private:
    std::vector<double> values;
};

// A private generator of doubles in [min, max) at seed 5489, advanced by one
// draw (the first value the caller sees is the engine's second output).
SeedableDoubleGeneratorPtr GetRandomDoubleGenerator(double minval, double maxval);

// ---------------------------------------------------------------------------
// Mappings of a stream of doubles onto shapes.

// Draws four values and keeps the last two, (third, fourth).
Vector2d Uniform2dOnSquare(SequentialNumberGenerator<double>& source);
// Uniform on the unit disc for a source uniform in [0, 1); two draws.
Vector2d Uniform2dOnDisc(SequentialNumberGenerator<double>& source);
// Uniform on the unit sphere, the first component axial; two draws.
Vector3d Uniform3dOnSphere(SequentialNumberGenerator<double>& source);
// Cosine-weighted on the hemisphere around the second axis; two draws.
Vector3d CosWeighted3dOnHemisphere(SequentialNumberGenerator<double>& source);

inline Vector2d Uniform2dOnSquare(const SequentialDoubleGeneratorPtr& source)
{
    return Uniform2dOnSquare(*source);
}
inline Vector2d Uniform2dOnDisc(const SequentialDoubleGeneratorPtr& source)
{
    return Uniform2dOnDisc(*source);
}
inline Vector3d Uniform3dOnSphere(const SequentialDoubleGeneratorPtr& source)
{
    return Uniform3dOnSphere(*source);
}
inline Vector3d CosWeighted3dOnHemisphere(const SequentialDoubleGeneratorPtr& source)
{
    return CosWeighted3dOnHemisphere(*source);
}

} // namespace qel

#endif
