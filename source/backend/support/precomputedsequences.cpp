// The sample-generator getters.

#include "backend/support/precomputedsequences.h"

#include "backend/support/radsamples.h"

namespace qel
{

namespace
{

// Builds the renderer's sample generators by choosing a source type, its parameter record and a
// cycle length. Each getter with a nonzero count goes through MakePrecomputed, which finds or
// creates the factory for the record and wraps its table in a new cursor. The sub-random getters
// derive their Halton bases from id and, for a count of 0, return the computing generator
// directly, without a table. Cursors are separate objects even when they read the same table.
typedef NumberSequenceMetaFactory<int, Mt19937IntGenerator> Mt19937IntMetaFactory;
typedef NumberSequenceMetaFactory<double, Mt19937DoubleGenerator> Mt19937DoubleMetaFactory;
typedef NumberSequenceMetaFactory<double, HaltonGenerator<double>> HaltonDoubleMetaFactory;
typedef NumberSequenceMetaFactory<Vector2d, Halton2dGenerator> Halton2dMetaFactory;
typedef NumberSequenceMetaFactory<Vector2d, HaltonOnDiscGenerator> HaltonOnDiscMetaFactory;
typedef NumberSequenceMetaFactory<Vector3d, HaltonUniformDirectionGenerator>
    HaltonUniformDirectionMetaFactory;
typedef NumberSequenceMetaFactory<Vector3d, HaltonCosWeightedDirectionGenerator>
    HaltonCosWeightedDirectionMetaFactory;
typedef NumberSequenceMetaFactory<Vector3d, LegacyCosWeightedDirectionGenerator>
    LegacyCosWeightedDirectionMetaFactory;

std::uint32_t BaseX(unsigned int id)
{
    return primeTable[id % PRIME_TABLE_COUNT];
}
std::uint32_t BaseY(unsigned int id)
{
    // Widened before adding, so the largest id does not wrap to 0: id 4294967295 gives entries 20
    // and 21, bases 73 and 79. The two bases always differ; id 24 pairs 97 with 2.
    return primeTable[(std::uint64_t(id) + 1u) % PRIME_TABLE_COUNT];
}

// A precomputed generator over the table of the factory for param; the factory
// is held only while this runs.
template <class MetaFactory, class ValueType>
std::shared_ptr<PrecomputedNumberGenerator<ValueType>>
MakePrecomputed(const typename MetaFactory::ParameterStruct& param, std::uint64_t count)
{
    // The lookup map holds only weak pointers, so this local pointer keeps the factory alive until
    // the table is taken. Overlapping calls with equal records can share one factory; once the
    // last holder lets go, a later call starts a fresh source and gets the same values again.
    typename MetaFactory::FactoryPtr factory = MetaFactory::GetFactory(param);
    return std::make_shared<PrecomputedNumberGenerator<ValueType>>(factory, count);
}

} // namespace

SeedableIntGeneratorPtr GetRandomIntGenerator(int minval, int maxval, std::uint64_t count)
{
    // Checked before any table is built, so the message names this getter.
    QEL_SAMPLING_ASSERT(count > 0, "GetRandomIntGenerator");
    // The cursor starts at entry 0 and is moved on once below, so entry 0 comes last in each
    // cycle: a count of 3 yields entries 1, 2, 0, 1.
    auto generator = MakePrecomputed<Mt19937IntMetaFactory, int>(
        Mt19937IntGenerator::ParameterStruct(minval, maxval), count);
    (*generator)(); // the first value is discarded
    return generator;
}

SeedableDoubleGeneratorPtr GetRandomDoubleGenerator(double minval, double maxval, std::uint64_t count)
{
    QEL_SAMPLING_ASSERT(count > 0, "GetRandomDoubleGenerator");
    auto generator = MakePrecomputed<Mt19937DoubleMetaFactory, double>(
        Mt19937DoubleGenerator::ParameterStruct(minval, maxval), count);
    (*generator)(); // the first value is discarded
    return generator;
}

IndexedDoubleGeneratorPtr GetIndexedRandomDoubleGenerator(double minval, double maxval, std::uint64_t count)
{
    QEL_SAMPLING_ASSERT(count > 0, "GetIndexedRandomDoubleGenerator");
    // Nothing is discarded here, so index 0 is the first value of the stream, unlike in
    // GetRandomDoubleGenerator.
    return MakePrecomputed<Mt19937DoubleMetaFactory, double>(
        Mt19937DoubleGenerator::ParameterStruct(minval, maxval), count);
}

SeedableDoubleGeneratorPtr GetSubRandomDoubleGenerator(unsigned int id, double minval, double maxval,
                                                       std::uint64_t count)
{
    const HaltonGenerator<double>::ParameterStruct param(BaseX(id), minval, maxval);
    // Both branches agree on the first count values. For id 0 over [0, 1) these begin 0.5, 0.25,
    // 0.75; a count of 3 then repeats, while a count of 0 goes on to 0.125.
    if (count == 0)
        return std::make_shared<HaltonGenerator<double>>(param);
    return MakePrecomputed<HaltonDoubleMetaFactory, double>(param, count);
}

SeedableVectorGeneratorPtr GetSubRandomCosWeightedDirectionGenerator(unsigned int id, std::uint64_t count)
{
    const HaltonCosWeightedDirectionGenerator::ParameterStruct param(BaseX(id), BaseY(id));
    if (count == 0)
        return std::make_shared<HaltonCosWeightedDirectionGenerator>(param);
    // Only id 0 with a count below the table length takes the legacy directions, so their table
    // never wraps within a cycle. A count equal to that length, or id 25 with its equal bases,
    // uses Halton values.
    if (id == 0 && count < std::uint64_t(RAD_SAMPLE_COUNT))
        return MakePrecomputed<LegacyCosWeightedDirectionMetaFactory, Vector3d>(
            LegacyCosWeightedDirectionGenerator::ParameterStruct(), count);
    return MakePrecomputed<HaltonCosWeightedDirectionMetaFactory, Vector3d>(param, count);
}

SeedableVectorGeneratorPtr GetSubRandomDirectionGenerator(unsigned int id, std::uint64_t count)
{
    const HaltonUniformDirectionGenerator::ParameterStruct param(BaseX(id), BaseY(id));
    if (count == 0)
        return std::make_shared<HaltonUniformDirectionGenerator>(param);
    return MakePrecomputed<HaltonUniformDirectionMetaFactory, Vector3d>(param, count);
}

SeedableVector2dGeneratorPtr GetSubRandomOnDiscGenerator(unsigned int id, double radius, std::uint64_t count)
{
    const HaltonOnDiscGenerator::ParameterStruct param(BaseX(id), BaseY(id), radius);
    if (count == 0)
        return std::make_shared<HaltonOnDiscGenerator>(param);
    return MakePrecomputed<HaltonOnDiscMetaFactory, Vector2d>(param, count);
}

SeedableVector2dGeneratorPtr GetSubRandom2dGenerator(unsigned int id, double minX, double maxX, double minY,
                                                     double maxY, std::uint64_t count)
{
    // The limits belong to the lookup key, so each rectangle has its own table of already scaled
    // points.
    const Halton2dGenerator::ParameterStruct param(BaseX(id), BaseY(id), minX, maxX, minY, maxY);
    if (count == 0)
        return std::make_shared<Halton2dGenerator>(param);
    return MakePrecomputed<Halton2dMetaFactory, Vector2d>(param, count);
}

} // namespace qel
