// Pseudo-random numbers.

#include "backend/support/randomsequences.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qel
{
namespace
{

TEST(QelRandTest, FirstValuesAndBothEnds)
{
    std::uint32_t state = 0;
    EXPECT_EQ(QEL_rand(state), 2.8742942965762444e-06);
    EXPECT_EQ(state, 12345u);
    EXPECT_EQ(QEL_rand(state), 0.46656368450880137);
    EXPECT_EQ(QEL_rand(state), 0.24907022883395438);

    // The states that step to 4294967295 and to 0 (1812433253 is odd, so they exist).
    std::uint32_t inverse = 1; // 1812433253^-1 modulo 2^32 by Newton's iteration
    // Each round doubles the number of correct low bits. Starting from 1, which is right in the
    // lowest bit for an odd factor, five rounds give 2, 4, 8, 16 and 32 bits.
    for (int i = 0; i < 5; i++)
        inverse *= 2u - 1812433253u * inverse;
    // Undoing the step means subtracting the increment and multiplying by the inverse; unsigned
    // wraparound supplies the modulo 2^32.
    std::uint32_t top = (4294967295u - 12345u) * inverse;
    std::uint32_t bottom = (0u - 12345u) * inverse;
    EXPECT_EQ(QEL_rand(top), 1.0);
    EXPECT_EQ(QEL_rand(bottom), 0.0);
}

TEST(UniformGeneratorTest, FirstValuesFromTheDefaultSeed)
{
    Mt19937IntGenerator ints(0, 9);
    // These are the first ten outputs of the default seed scaled to ten bins. The same stream read
    // as doubles starts with 0.8147, 0.1355 and 0.9058, matching 8, 1 and 9.
    const int expectedInts[] = {8, 1, 9, 8, 1, 9, 9, 2, 6, 3};
    for (int e : expectedInts)
        EXPECT_EQ(ints(), e);

    Mt19937DoubleGenerator doubles(0.0, 1.0);
    EXPECT_EQ(doubles(), 0.8147236919030547);
    EXPECT_EQ(doubles(), 0.13547700410708785);
    EXPECT_EQ(doubles(), 0.9057919341139495);

    // Reseeding repeats the stream; only the low 32 bits of the seed count.
    doubles.Seed(5489);
    EXPECT_EQ(doubles(), 0.8147236919030547);
    Mt19937DoubleGenerator other(0.0, 1.0);
    // Adding 2^32 changes only bits above the low 32, so this must give the same stream as seed
    // 77.
    other.Seed(77 + (std::uint64_t(1) << 32));
    doubles.Seed(77);
    EXPECT_EQ(doubles(), other());

    // These generators report the largest 64-bit value as their cycle length, not the 0 that marks
    // an unbounded index range elsewhere.
    EXPECT_EQ(ints.CycleLength(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(doubles.CycleLength(), std::numeric_limits<std::uint64_t>::max());
}

// An engine that hands out given outputs and counts its draws.
struct ScriptedEngine
{
    typedef std::uint32_t result_type;
    std::vector<std::uint32_t> outputs;
    std::size_t draws = 0;
    // Reading with at() throws once the script runs out, so a mapping that draws too often fails
    // the test instead of reading past the end.
    std::uint32_t operator()() { return outputs.at(draws++); }
};

TEST(UniformGeneratorTest, IntegerMappingEdgeCases)
{
    // min = max draws nothing.
    ScriptedEngine engine{{1, 2, 3}};
    UniformIntMapping single(7, 7);
    EXPECT_EQ(single(engine), 7);
    EXPECT_EQ(engine.draws, 0u);

    // The whole 32-bit range adds the raw output, wrapping around.
    UniformIntMapping full(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // The sum is formed modulo 2^32: output 5 gives min + 5, and 0xFFFFFFFF reaches max exactly.
    engine = ScriptedEngine{{0u, 5u, 0xFFFFFFFFu}};
    EXPECT_EQ(full(engine), std::numeric_limits<int>::min());
    EXPECT_EQ(full(engine), std::numeric_limits<int>::min() + 5);
    EXPECT_EQ(full(engine), std::numeric_limits<int>::max());

    // Outputs beyond the last full bin are drawn again: [0, 2] has bins of
    // 1431655765 (4294967295 mod 3 = 0, which is not the range 2).
    UniformIntMapping three(10, 12);
    // Dividing 4294967295 by the bin size gives 3, beyond the last bin 2, so the first two outputs
    // are rejected. The third gives 2 and maps to 10 + 2 = 12.
    engine = ScriptedEngine{{4294967295u, 4294967295u, 1431655765u * 2u + 3u}};
    EXPECT_EQ(three(engine), 12);
    EXPECT_EQ(engine.draws, 3u);

    // A range whose remainder equals itself gets one more per bin: [0, 1]
    // (4294967295 mod 2 = 1), bins of 2147483648, never a redraw.
    UniformIntMapping two(-1, 0);
    // The first two outputs lie on either side of the bin border: 2147483647 falls in bin 0 and
    // 2147483648 in bin 1. The largest output still belongs to bin 1.
    engine = ScriptedEngine{{2147483647u, 2147483648u, 4294967295u}};
    EXPECT_EQ(two(engine), -1);
    EXPECT_EQ(two(engine), 0);
    EXPECT_EQ(two(engine), 0);
    EXPECT_EQ(engine.draws, 3u);
}

// Outputs are divided by 2^32, so the upper end stays excluded: 0xFFFFFFFF gives 3 - 2^-30, which
// a double holds exactly, and 0x80000000 gives the middle, -1 + 0.5 * 4 = 1.
TEST(UniformGeneratorTest, RealMappingIsExact)
{
    ScriptedEngine engine{{0u, 0xFFFFFFFFu, 0x80000000u}};
    UniformRealMapping map(-1.0, 3.0);
    EXPECT_EQ(map(engine), -1.0);
    EXPECT_LT(map(engine), 3.0);
    EXPECT_EQ(map(engine), 1.0);
}

TEST(UniformGeneratorDeathTest, MinAboveMaxStops)
{
    EXPECT_DEATH(Mt19937IntGenerator(3, 2), "minvalue <= maxvalue");
    EXPECT_DEATH(Mt19937DoubleGenerator(1.0, 0.0), "minvalue <= maxvalue");
}

TEST(RandomTableTest, TablesShareTheirLeadingEntries)
{
    const std::vector<double> small = RandomDoubles(0.0, 1.0, 10);
    const std::vector<double> large = RandomDoubles(0.0, 1.0, 32768);
    ASSERT_EQ(small.size(), 10u);
    ASSERT_EQ(large.size(), 32768u);
    EXPECT_EQ(small[0], 0.8147236919030547);
    // A table's length must not influence its contents, so that a shorter table can be replaced by
    // a longer one without changing the leading values.
    for (std::size_t i = 0; i < small.size(); i++)
        EXPECT_EQ(small[i], large[i]);
    // The plain function accepts a count of zero, whereas the sequence classes stop on it because
    // their index is taken modulo the length.
    EXPECT_TRUE(RandomDoubles(0.0, 1.0, 0).empty());

    const std::vector<int> ints = RandomInts(0, 9, 10);
    EXPECT_EQ(ints, (std::vector<int>{8, 1, 9, 8, 1, 9, 9, 2, 6, 3}));

    RandomDoubleSequence seq(-1.0, 1.0, 2047);
    EXPECT_EQ(seq.size(), 2047u);
    for (std::uint64_t i = 0; i < 2047; i++)
    {
        EXPECT_GE(seq(i), -1.0);
        EXPECT_LT(seq(i), 1.0);
    }
    EXPECT_EQ(seq(2047), seq(0));
}

TEST(RandomTableTest, CursorsWalkCyclicallyFromOneAfterTheSeed)
{
    // A wide range makes it unlikely that a wrong index goes unnoticed because two entries happen
    // to be equal.
    RandomIntSequence seq(0, 1000000, 10);
    std::vector<int> entries;
    for (std::uint64_t i = 0; i < 10; i++)
        entries.push_back(seq(i));

    // A cursor advances first and reads afterwards, so seed 0 yields entry 1, and entry 0 appears
    // only at the end of the round.
    RandomIntSequence::Generator fromZero(&seq, 0);
    const int order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1};
    for (int i : order)
        EXPECT_EQ(fromZero(), entries[i]);

    RandomIntSequence::Generator from25(&seq, 25);
    // The constructor keeps the seed as given; the first draw reduces it, (25 mod 10 + 1) mod 10 =
    // 6.
    EXPECT_EQ(from25.GetSeed(), 25u);
    EXPECT_EQ(from25(), entries[6]);
    EXPECT_EQ(from25.GetSeed(), 6u);
    EXPECT_EQ(from25(13), entries[3]); // indexed reads leave the cursor
    EXPECT_EQ(from25.GetSeed(), 6u);

    from25.SetSeed(13);
    // Unlike the constructor, SetSeed reduces at once, so 13 reads back as 3 and the next draw is
    // entry 4.
    EXPECT_EQ(from25.GetSeed(), 3u);
    EXPECT_EQ(from25(), entries[4]);

    // The largest seed still steps to its successor modulo the length.
    RandomIntSequence::Generator fromMax(&seq, std::numeric_limits<std::uint64_t>::max());
    // The largest seed ends in 5, so the expected entry is 6. Adding 1 before reducing would
    // overflow to 0 and read entry 0 instead.
    EXPECT_EQ(fromMax(), entries[(std::numeric_limits<std::uint64_t>::max() % 10 + 1) % 10]);

    RandomDoubleSequence doubles(0.0, 1.0, 10);
    // Seed 9 is the last position, and the step from it reaches entry 0, the first number of the
    // stream.
    RandomDoubleSequence::Generator d(&doubles, 9);
    EXPECT_EQ(d(), 0.8147236919030547);
}

TEST(RandomTableDeathTest, EmptyTablesAreRefused)
{
    EXPECT_DEATH(RandomDoubleSequence(0.0, 1.0, 0), "count > 0");
    EXPECT_DEATH(RandomIntSequence(0, 1, 0), "count > 0");
}

TEST(RandomDoubleGeneratorTest, FirstValueIsAlreadyDrawn)
{
    SeedableDoubleGeneratorPtr g = GetRandomDoubleGenerator(0.0, 1.0);
    // The stream's first number, 0.8147, is used up before the caller's first draw, so results
    // start with the second.
    EXPECT_EQ((*g)(), 0.13547700410708785);
    EXPECT_EQ((*g)(), 0.9057919341139495);
    // Each call gives a private generator.
    SeedableDoubleGeneratorPtr h = GetRandomDoubleGenerator(0.0, 1.0);
    EXPECT_NE(g, h);
    EXPECT_EQ((*h)(), 0.13547700410708785);
}

TEST(ShapeMappingTest, SquareDrawsFourValues)
{
    SeedableDoubleGeneratorPtr g = GetRandomDoubleGenerator(0.0, 1.0);
    const std::vector<double> stream = RandomDoubles(0.0, 1.0, 12);
    const Vector2d a = Uniform2dOnSquare(g);
    // The generator starts at stream[1], and a call takes four values but keeps the last two:
    // entries 1 to 4 yield 3 and 4, entries 5 to 8 yield 7 and 8. Drawing fewer would shift all
    // numbers taken after it.
    EXPECT_EQ(a.x(), stream[3]);
    EXPECT_EQ(a.y(), stream[4]);
    const Vector2d b = Uniform2dOnSquare(g);
    EXPECT_EQ(b.x(), stream[7]);
    EXPECT_EQ(b.y(), stream[8]);
}

// A source handing out given values.
class ListSource : public SequentialNumberGenerator<double>
{
public:
    explicit ListSource(std::vector<double> v) : values(std::move(v)) {}
    double operator()() override { return values.at(next++); }
    std::uint64_t CycleLength() const override { return values.size(); }
    // Public so that tests can check how many values a mapping consumed.
    std::size_t next = 0;

private:
    std::vector<double> values;
};

TEST(ShapeMappingTest, DiscSphereAndHemisphere)
{
    const double twoPi = 6.283185307179586;
    // 0.25 is the squared radius, giving 0.5, and 0.125 is an eighth of a turn.
    ListSource disc({0.25, 0.125});
    const Vector2d d = Uniform2dOnDisc(disc);
    EXPECT_DOUBLE_EQ(d.x(), 0.5 * std::cos(twoPi * 0.125));
    EXPECT_DOUBLE_EQ(d.y(), 0.5 * std::sin(twoPi * 0.125));
    EXPECT_EQ(disc.next, 2u);

    // x = 2 * 0.75 - 1 = 0.5 leaves a circle of radius sqrt(0.75), and a quarter turn puts all of
    // it on z. The cosine of a rounded pi/2 is not quite zero, hence the tolerance on y.
    ListSource sphere({0.75, 0.25});
    const Vector3d s = Uniform3dOnSphere(sphere);
    EXPECT_EQ(s.x(), 0.5);
    EXPECT_NEAR(s.y(), 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(s.z(), std::sqrt(0.75));
    EXPECT_EQ(sphere.next, 2u);

    // Radius sqrt(0.36) = 0.6 and half a turn give x = -0.6; the height is sqrt(1 - 0.36) = 0.8.
    ListSource hemi({0.36, 0.5});
    const Vector3d h = CosWeighted3dOnHemisphere(hemi);
    EXPECT_DOUBLE_EQ(h.x(), -0.6);
    EXPECT_NEAR(h.z(), 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(h.y(), 0.8);

    // Many samples: unit length, upper hemisphere, mean height 2/3.
    SeedableDoubleGeneratorPtr g = GetRandomDoubleGenerator(0.0, 1.0);
    double sum = 0.0;
    for (int i = 0; i < 20000; i++)
    {
        const Vector3d v = CosWeighted3dOnHemisphere(g);
        ASSERT_NEAR(v.length(), 1.0, 1e-12);
        ASSERT_GE(v.y(), 0.0);
        sum += v.y();
        ASSERT_NEAR(Uniform3dOnSphere(g).length(), 1.0, 1e-12);
        ASSERT_LE(Uniform2dOnDisc(g).length(), 1.0);
    }
    // Heights have a standard deviation of about 0.236, so the mean of 20000 strays by about
    // 0.0017; the tolerance leaves roughly six times that.
    EXPECT_NEAR(sum / 20000, 2.0 / 3.0, 0.01);
}

// A bounded hybrid generator whose value at i is i * 10.
class TensGenerator : public HybridNumberGenerator<int>
{
public:
    explicit TensGenerator(std::uint64_t size) : HybridNumberGenerator<int>(size) {}
    // The index is deliberately left unreduced, so the tests can see whether the base class
    // wrapped it or passed it on.
    int operator[](std::uint64_t i) const override { return int(i) * 10; }
};

TEST(HybridGeneratorTest, CursorWrapsAtTheCycleLength)
{
    TensGenerator g(5);
    g.Seed(4);
    EXPECT_EQ(g(), 40);
    EXPECT_EQ(g(), 0); // moved to index 0

    g.Seed(3);
    // Only the cursor wraps here. The sequence reads indices 3 to 9 as they are, hence values up
    // to 90 from a cycle of 5.
    std::shared_ptr<std::vector<int>> seq = g.GetSequence(7);
    EXPECT_EQ(*seq, (std::vector<int>{30, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(g(), 0); // (3 + 7) mod 5

    // The seed is reduced on entry: 12 mod 5 = 2 gives 20 and leaves the cursor at 3, where the
    // draw after the indexed sequence finds 30.
    g.Seed(12);
    EXPECT_EQ(g(), 20);
    EXPECT_EQ(g.CycleLength(), 5u);
    EXPECT_EQ(g.MaxIndex(), 4u);

    // The indexed sequence does not move the cursor.
    EXPECT_EQ(*g.GetSequence(std::uint64_t(1), std::uint64_t(3)), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(g(), 30);

    // Size 0 means no bound: seeds are kept whole, the cursor just counts on, and the largest
    // index is the 64-bit maximum instead of size - 1.
    TensGenerator unbounded(0);
    EXPECT_EQ(unbounded.MaxIndex(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(unbounded.CycleLength(), 0u);
    unbounded.Seed(1000);
    EXPECT_EQ(unbounded(), 10000);
    EXPECT_EQ(unbounded(), 10010);
}

} // namespace
} // namespace qel
