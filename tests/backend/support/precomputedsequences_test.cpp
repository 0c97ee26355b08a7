// Shared precomputed tables and the generator getters.

#include "backend/support/precomputedsequences.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel
{
namespace
{

// A source whose value number k (from 1) is k, counting what it hands out.
class CountingSource : public SequentialNumberGenerator<int>
{
public:
    // Incrementing before returning makes the first value 1, so a table filled in order holds k +
    // 1 at position k.
    int operator()() override { return ++drawn; }
    std::uint64_t CycleLength() const override { return 0; }
    // Serves both as the last value handed out and as the total number of draws.
    int drawn = 0;
};

// A request beyond the current table yields the larger of the request and twice the current
// length. After 100, asking for 150 gives 200; asking for 500 then exceeds 2 * 200 and gives
// exactly 500; asking for 50 is already covered.
TEST(NumberSequenceFactoryTest, TablesGrowByAtLeastDoubling)
{
    auto source = std::make_shared<CountingSource>();
    NumberSequenceFactory<int> factory(source);
    const std::uint64_t requests[] = {100, 150, 500, 50};
    const std::size_t lengths[] = {100, 200, 500, 500};
    std::vector<std::shared_ptr<const std::vector<int>>> tables;
    for (int i = 0; i < 4; i++)
    {
        tables.push_back(factory(requests[i]));
        EXPECT_EQ(tables.back()->size(), lengths[i]);
    }
    // Growing has to reuse the values drawn before. Redrawing each table from scratch would take
    // 100 + 200 + 500 = 800 draws, and the source could not repeat its earlier numbers anyway.
    EXPECT_EQ(source->drawn, 500);
    // This compares pointers, so the small request must return the very same table, not an equal
    // copy.
    EXPECT_EQ(tables[2], tables[3]); // no growth needed

    // Earlier tables are untouched and each is a prefix of the next.
    for (int i = 0; i < 4; i++)
    {
        EXPECT_EQ(tables[i]->size(), lengths[i]);
        for (std::size_t k = 0; k < tables[i]->size(); k++)
            ASSERT_EQ((*tables[i])[k], int(k) + 1);
    }
}

// The source counts without any locking of its own, so the factory has to serialize the draws. A
// lost, repeated or misplaced draw would show up as an entry other than k + 1.
TEST(NumberSequenceFactoryTest, ConcurrentRequestsShareOneTable)
{
    auto source = std::make_shared<CountingSource>();
    NumberSequenceFactory<int> factory(source);
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<const std::vector<int>>> tables(8);
    // Each thread writes only its own slot of a vector sized beforehand, so the results need no
    // lock.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] { tables[t] = factory(std::uint64_t(100 * (t + 1))); });
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < 8; t++)
    {
        // The order in which the threads reach the factory decides how far each table has grown,
        // so only the lower bound is fixed.
        ASSERT_GE(tables[t]->size(), std::size_t(100 * (t + 1)));
        for (std::size_t k = 0; k < tables[t]->size(); k++)
            ASSERT_EQ((*tables[t])[k], int(k) + 1);
    }
}

TEST(PrecomputedGeneratorTest, CyclesThroughTheFirstCountEntries)
{
    auto factory = std::make_shared<NumberSequenceFactory<int>>(std::make_shared<CountingSource>());
    // With 20 entries in the factory's table, wrapping by table length instead of by the
    // generator's count of 5 would give g[7] = 8 rather than 3.
    factory->operator()(20); // a longer table than the generator uses
    PrecomputedNumberGenerator<int> g(factory, 5);
    EXPECT_EQ(g[7], g[2]);
    EXPECT_EQ(g[2], 3);
    // The two arguments are start and count: indices 3, 4, 5, 6 reduce to 3, 4, 0, 1. The casts
    // select the 64-bit overload.
    EXPECT_EQ(*g.GetSequence(std::uint64_t(3), std::uint64_t(4)), (std::vector<int>{4, 5, 1, 2}));
    // A start past the end is reduced as well, 9 mod 5 = 4, and a count above the cycle length
    // goes round more than once.
    EXPECT_EQ(*g.GetSequence(std::uint64_t(9), std::uint64_t(12)),
              (std::vector<int>{5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1}));
    EXPECT_EQ(g.CycleLength(), 5u);
    EXPECT_EQ(g.MaxIndex(), 4u);

    // The walk starts at 1 because none of the indexed reads above moved the cursor.
    const int walk[] = {1, 2, 3, 4, 5, 1, 2};
    for (int v : walk)
        EXPECT_EQ(g(), v);
    // Seeding reduces modulo the count: 13 mod 5 = 3, where the value is 4. The cursor then stands
    // at 4, six more values take it to 10 mod 5 = 0, and the next draw is 1.
    g.Seed(13);
    EXPECT_EQ(g(), 4);
    EXPECT_EQ(*g.GetSequence(std::uint64_t(6)), (std::vector<int>{5, 1, 2, 3, 4, 5}));
    EXPECT_EQ(g(), 1);
}

TEST(GetterTest, RandomGeneratorsOverTables)
{
    SeedableIntGeneratorPtr ints = GetRandomIntGenerator(0, 9, 10);
    // The cursor steps before it reads, so a fresh generator starts at table entry 1. Entry 0, the
    // 8, comes tenth, and the eleventh draw is entry 1 again.
    const int expected[] = {1, 9, 8, 1, 9, 9, 2, 6, 3, 8, 1};
    for (int e : expected)
        EXPECT_EQ((*ints)(), e);
    EXPECT_EQ(ints->CycleLength(), 10u);

    IndexedDoubleGeneratorPtr indexed = GetIndexedRandomDoubleGenerator(0, 1, 10);
    // Indexed access has no such offset: index 0 is the first number of the stream, and index 10
    // wraps back to it.
    EXPECT_EQ((*indexed)[0], 0.8147236919030547);
    EXPECT_EQ((*indexed)[10], 0.8147236919030547);
    EXPECT_EQ(indexed->MaxIndex(), 9u);

    SeedableDoubleGeneratorPtr doubles = GetRandomDoubleGenerator(0, 1, 3);
    // With three entries the order is 1, 2, 0, so the first number of the stream comes last.
    EXPECT_EQ((*doubles)(), 0.13547700410708785);
    EXPECT_EQ((*doubles)(), 0.9057919341139495);
    EXPECT_EQ((*doubles)(), 0.8147236919030547);
}

TEST(GetterDeathTest, CountZeroIsRefused)
{
    // The pattern also demands the getter's name after the condition, so the message must tell
    // which call was refused.
    EXPECT_DEATH(GetRandomIntGenerator(0, 9, 0), "count > 0.*GetRandomIntGenerator");
    EXPECT_DEATH(GetRandomDoubleGenerator(0, 1, 0), "count > 0.*GetRandomDoubleGenerator");
    EXPECT_DEATH(GetIndexedRandomDoubleGenerator(0, 1, 0), "count > 0.*GetIndexedRandomDoubleGenerator");
}

void ExpectSameValues(SequentialNumberGenerator<Vector3d>& a, const IndexedNumberGenerator<Vector3d>& b,
                      int n)
{
    // Drawing moves a's cursor while b is read by index, so a must stand at its start when passed
    // in. A failed ASSERT leaves only this helper, and the calling test goes on.
    for (int i = 0; i < n; i++)
        ASSERT_EQ(a(), b[std::uint64_t(i)]) << "index " << i;
}

TEST(GetterTest, CosWeightedDirectionsPickTheirTable)
{
    LegacyCosWeightedDirectionGenerator legacy;
    HaltonCosWeightedDirectionGenerator halton23(HaltonCosWeightedDirectionGenerator::ParameterStruct(2, 3));
    HaltonCosWeightedDirectionGenerator halton35(HaltonCosWeightedDirectionGenerator::ParameterStruct(3, 5));

    // Id 0 with fewer than 1600 directions is served from the direction table; 1599 is the largest
    // such count.
    SeedableVectorGeneratorPtr g = GetSubRandomCosWeightedDirectionGenerator(0, 1599);
    EXPECT_EQ(g->CycleLength(), 1599u);
    ExpectSameValues(*g, legacy, 1599);
    EXPECT_EQ((*g)(), legacy[0]); // wrapped

    // At 1600 the same id switches to Halton points with bases 2 and 3.
    g = GetSubRandomCosWeightedDirectionGenerator(0, 1600);
    ExpectSameValues(*g, halton23, 1600);
    // Id 25 has the same bases as id 0, since 25 mod 25 = 0, yet a small count doesn't bring in
    // the direction table: that choice depends on the id itself, not on the reduced one.
    g = GetSubRandomCosWeightedDirectionGenerator(25, 10);
    ExpectSameValues(*g, halton23, 10);
    g = GetSubRandomCosWeightedDirectionGenerator(1, 10);
    ExpectSameValues(*g, halton35, 10);

    // Count 0 asks for an unbounded generator. The cast shows that the Halton generator is
    // returned directly, without a precomputed table in front of it.
    g = GetSubRandomCosWeightedDirectionGenerator(0, 0);
    EXPECT_EQ(g->CycleLength(), 0u);
    EXPECT_NE(std::dynamic_pointer_cast<HaltonCosWeightedDirectionGenerator>(g), nullptr);
    ExpectSameValues(*g, halton23, 3000);
}

// An id selects the primes at id mod 25 and (id + 1) mod 25 as bases, so id 0 means 2 and 3, and
// id 2 means 5 and 7.
TEST(GetterTest, SubRandomGeneratorsUseTheBasesOfTheirId)
{
    SeedableVectorGeneratorPtr dir = GetSubRandomDirectionGenerator(0, 0);
    const Vector3d first = (*dir)();
    EXPECT_NEAR(first.x(), 0.0, 1e-15);
    EXPECT_NEAR(first.y(), -0.5, 1e-15);
    EXPECT_NEAR(first.z(), 0.8660254037844386, 1e-15);
    EXPECT_EQ(dir->CycleLength(), 0u);

    // id 24 gives bases 97 and 2.
    Halton2dGenerator square(Halton2dGenerator::ParameterStruct(97, 2, -0.5, 0.5, -0.5, 0.5));
    SeedableVector2dGeneratorPtr points = GetSubRandom2dGenerator(24, -0.5, 0.5, -0.5, 0.5, 50);
    // 120 draws from 50 points go round twice and end partway through the third pass.
    for (std::uint64_t i = 0; i < 120; i++)
        ASSERT_EQ((*points)(), square[i % 50]);

    HaltonOnDiscGenerator disc(HaltonOnDiscGenerator::ParameterStruct(5, 7, 0.5));
    SeedableVector2dGeneratorPtr onDisc = GetSubRandomOnDiscGenerator(2, 0.5, 40);
    for (std::uint64_t i = 0; i < 40; i++)
        ASSERT_EQ((*onDisc)(), disc[i]);
    onDisc = GetSubRandomOnDiscGenerator(2, 0.5, 0);
    for (std::uint64_t i = 0; i < 40; i++)
        ASSERT_EQ((*onDisc)(), disc[i]);

    // One dimension needs one base: 26 mod 25 = 1 selects 3. The inverses 1/3, 2/3, 1/9, 4/9
    // stretch to -1/3, 1/3, -7/9, -1/9 over [-1, 1), and the fifth draw wraps to the first.
    SeedableDoubleGeneratorPtr d = GetSubRandomDoubleGenerator(26, -1, 1, 4);
    const double expected[] = {-1.0 / 3, 1.0 / 3, -7.0 / 9, -1.0 / 9, -1.0 / 3};
    for (double e : expected)
        EXPECT_NEAR((*d)(), e, 1e-15);
    d = GetSubRandomDoubleGenerator(26, -1, 1, 0);
    EXPECT_NEAR((*d)(), -1.0 / 3, 1e-15);
    EXPECT_EQ(d->CycleLength(), 0u);

    // The largest id still takes both bases from the table.
    SeedableVectorGeneratorPtr last = GetSubRandomDirectionGenerator(4294967295u, 0);
    // The successor is computed in 64 bits. The id reduces to 20 and its successor to 21, giving
    // 73 and 79; a 32-bit sum would wrap to 0 and pick 2 as the second base.
    HaltonUniformDirectionGenerator expectedLast(HaltonUniformDirectionGenerator::ParameterStruct(
        primeTable[4294967295u % 25], primeTable[(4294967295ull + 1) % 25]));
    EXPECT_EQ((*last)(), expectedLast[0]);
}

// Overlapping getter calls share one factory; later calls rebuild an equal table.
TEST(GetterTest, TablesAreRebuiltWithEqualValues)
{
    SeedableVector2dGeneratorPtr a = GetSubRandomOnDiscGenerator(7, 2.0, 100);
    SeedableVector2dGeneratorPtr b = GetSubRandomOnDiscGenerator(7, 2.0, 1000);
    a.reset();
    // At this point b is still alive and a is gone. Whichever table c ends up using, its 300
    // values must match the start of b's sequence.
    SeedableVector2dGeneratorPtr c = GetSubRandomOnDiscGenerator(7, 2.0, 300);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ((*b)(), (*c)());

    // Many threads asking for the same key at once get the same values.
    std::vector<std::thread> threads;
    std::vector<std::vector<Vector3d>> results(8);
    for (int t = 0; t < 8; t++)
        threads.emplace_back(
            [&, t]
            {
                // Every thread has its own generator, and so its own cursor. The counts run from
                // 200 to 900, so the 200 draws below don't wrap in any of them and all results are
                // comparable.
                SeedableVectorGeneratorPtr g =
                    GetSubRandomDirectionGenerator(3, 200 + 100 * std::uint64_t(t));
                for (int i = 0; i < 200; i++)
                    results[t].push_back((*g)());
            });
    for (std::thread& t : threads)
        t.join();
    for (int t = 1; t < 8; t++)
        EXPECT_EQ(results[t], results[0]);
}

} // namespace
} // namespace qel
