// Shared precomputed sample tables and the getter functions through which the
// renderer obtains its sample generators.
//
// A NumberSequenceFactory fills a table from one source generator and hands it
// out as a shared, never-modified vector, growing it (by building a longer
// copy) when a request needs more values. A NumberSequenceMetaFactory finds the
// live factory for a parameter record or makes a new one. A
// PrecomputedNumberGenerator is a private cursor over the first count values of
// such a table.
#ifndef QEL_BACKEND_SUPPORT_PRECOMPUTEDSEQUENCES_H
#define QEL_BACKEND_SUPPORT_PRECOMPUTEDSEQUENCES_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/math/vector.h"
#include "backend/support/lowdiscrepancy.h"
#include "backend/support/randomsequences.h"

namespace qel
{

template <class ValueType> class NumberSequenceFactory
{
public:
    typedef std::shared_ptr<SequentialNumberGenerator<ValueType>> SourcePtr;
    typedef std::shared_ptr<const std::vector<ValueType>> TablePtr;

    explicit NumberSequenceFactory(SourcePtr src) : source(std::move(src)) {}

    // The current table, grown first to at least count entries. Entry k is
    // always the source's value number k + 1.
    TablePtr operator()(std::uint64_t count)
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (!table)
        {
            table = source->GetSequence(count);
            return table;
        }
        const std::uint64_t n = table->size();
        if (n >= count)
            return table;
        const std::uint64_t newLength = (n > count / 2) ? 2 * n : count;
        std::shared_ptr<std::vector<ValueType>> more = source->GetSequence(newLength - n);
        auto grown = std::make_shared<std::vector<ValueType>>();
        grown->reserve(newLength);
        grown->insert(grown->end(), table->begin(), table->end());
        grown->insert(grown->end(), more->begin(), more->end());
        // Tables handed out earlier stay as they were.
        table = std::move(grown);
        return table;
    }

private:
    SourcePtr source;
    TablePtr table;
    std::mutex tableMutex;
};

template <class ValueType, class GeneratorType> class NumberSequenceMetaFactory
{
public:
    typedef typename GeneratorType::ParameterStruct ParameterStruct;
    typedef std::shared_ptr<NumberSequenceFactory<ValueType>> FactoryPtr;

    NumberSequenceMetaFactory() = delete;

    // The live factory for the record, made anew (with a fresh source) when
    // none is alive.
    static FactoryPtr GetFactory(const ParameterStruct& param)
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        if (lookupTable == nullptr)
            lookupTable = new std::map<ParameterStruct, std::weak_ptr<NumberSequenceFactory<ValueType>>>();
        auto entry = lookupTable->find(param);
        if (entry == lookupTable->end())
            entry = lookupTable->emplace(param, std::weak_ptr<NumberSequenceFactory<ValueType>>()).first;
        FactoryPtr factory = entry->second.lock();
        if (!factory)
        {
            factory =
                std::make_shared<NumberSequenceFactory<ValueType>>(std::make_shared<GeneratorType>(param));
            entry->second = factory;
        }
        return factory;
    }

private:
    static std::mutex lookupMutex;
    // Created on first use and kept for the life of the process; entries whose
    // factory has died stay until they are reused.
    static std::map<ParameterStruct, std::weak_ptr<NumberSequenceFactory<ValueType>>>* lookupTable;
};

template <class ValueType, class GeneratorType>
std::mutex NumberSequenceMetaFactory<ValueType, GeneratorType>::lookupMutex;

template <class ValueType, class GeneratorType>
std::map<typename GeneratorType::ParameterStruct, std::weak_ptr<NumberSequenceFactory<ValueType>>>*
    NumberSequenceMetaFactory<ValueType, GeneratorType>::lookupTable = nullptr;

// A private cursor cycling through the first count values of a factory's table.
template <class ValueType> class PrecomputedNumberGenerator final : public HybridNumberGenerator<ValueType>
{
public:
    using HybridNumberGenerator<ValueType>::GetSequence;

    // count must be at least 1. The factory is not kept, only its table.
    PrecomputedNumberGenerator(const std::shared_ptr<NumberSequenceFactory<ValueType>>& factory,
                               std::uint64_t count)
        : HybridNumberGenerator<ValueType>(count), table((*factory)(count))
    {
        QEL_SAMPLING_ASSERT(count > 0, "PrecomputedNumberGenerator");
    }

    ValueType operator[](std::uint64_t i) const override { return (*table)[i % this->size]; }

    // Copied in blocks: from index mod count to the end of the first count
    // entries, then again from entry 0.
    std::shared_ptr<std::vector<ValueType>> GetSequence(std::uint64_t index,
                                                        std::uint64_t count) const override
    {
        auto data = std::make_shared<std::vector<ValueType>>();
        data->reserve(count);
        std::uint64_t i = index % this->size;
        while (count > 0)
        {
            const std::uint64_t n = std::min(count, this->size - i);
            data->insert(data->end(), table->begin() + std::ptrdiff_t(i),
                         table->begin() + std::ptrdiff_t(i + n));
            count -= n;
            i = 0;
        }
        return data;
    }

private:
    std::shared_ptr<const std::vector<ValueType>> table;
};

// The getters. id picks the Halton bases primeTable[id mod 25] and
// primeTable[(id + 1) mod 25]. A count of 0 gives the unbounded Halton
// generator itself (the sub-random getters only); otherwise a precomputed
// generator of that cycle length. Each result is private to the caller.

// Stop with a failed assertion for a count of 0.
SeedableIntGeneratorPtr GetRandomIntGenerator(int minval, int maxval, std::uint64_t count);
SeedableDoubleGeneratorPtr GetRandomDoubleGenerator(double minval, double maxval, std::uint64_t count);
IndexedDoubleGeneratorPtr GetIndexedRandomDoubleGenerator(double minval, double maxval, std::uint64_t count);

SeedableDoubleGeneratorPtr GetSubRandomDoubleGenerator(unsigned int id, double minval, double maxval,
                                                       std::uint64_t count);
SeedableVectorGeneratorPtr GetSubRandomCosWeightedDirectionGenerator(unsigned int id, std::uint64_t count);
SeedableVectorGeneratorPtr GetSubRandomDirectionGenerator(unsigned int id, std::uint64_t count);
SeedableVector2dGeneratorPtr GetSubRandomOnDiscGenerator(unsigned int id, double radius, std::uint64_t count);
SeedableVector2dGeneratorPtr GetSubRandom2dGenerator(unsigned int id, double minX, double maxX, double minY,
                                                     double maxY, std::uint64_t count);

// Spreads the bits of a 32-bit value over the whole word (an avalanching
// integer mix): seeds of neighbouring blocks or units made from it start far
// apart in a table of random values.
inline std::uint32_t SpreadSeedBits(std::uint32_t h)
{
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

} // namespace qel

#endif
