// The fractal kinds against a direct model of their iterations in complex
// arithmetic, the signed binomial table, and crackle against a brute-force
// search of the feature points, through a cold, a warm and a full cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/threaddata.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Vector3d;
using Cx = std::complex<double>;

// What the common tail leaves of a raw value with frequency 0 and the ramp
// wave: negatives wrapped into [0, 1), non-finite values 0.
double Tail(double v)
{
    if (v < 0.0)
        v -= std::floor(v);
    return std::isfinite(v) ? v : 0.0;
}

enum class Family
{
    Julia,
    Mandel,
    Magnet1Mandel,
    Magnet1Julia,
    Magnet2Mandel,
    Magnet2Julia
};

struct FractalSetup
{
    Family family;
    int exponent; // julia and mandel
    Cx parameter;
    int iterations;
    int interiorType;
    double interiorFactor;
    int exteriorType;
    double exteriorFactor;
};

// The iterations written out with std::complex, following the definitions
// of the kinds rather than the evaluator's real arithmetic.
double ModelFractal(const FractalSetup& s, double x, double y)
{
    const Cx xy(x, y);
    const bool mandel =
        s.family == Family::Mandel || s.family == Family::Magnet1Mandel || s.family == Family::Magnet2Mandel;
    const bool magnet = s.family != Family::Julia && s.family != Family::Mandel;
    const Cx c = mandel ? xy : s.parameter;
    Cx z = magnet && mandel ? Cx(0.0, 0.0) : xy;
    double m = magnet && mandel ? 10000.0 : std::norm(z);
    const int n = s.iterations;
    for (int i = 0; i < n; ++i)
    {
        if (!magnet)
        {
            Cx p(1.0, 0.0);
            for (int k = 0; k < s.exponent; ++k)
                p *= z;
            z = p + c;
        }
        else if (s.family == Family::Magnet1Mandel || s.family == Family::Magnet1Julia)
        {
            const Cx q = (z * z + c - 1.0) / (2.0 * z + c - 2.0);
            z = q * q;
        }
        else
        {
            const Cx q = (z * z * z + 3.0 * (c - 1.0) * z + (c - 1.0) * (c - 2.0)) /
                         (3.0 * z * z + 3.0 * (c - 2.0) * z + (c - 1.0) * (c - 2.0) + 1.0);
            z = q * q;
        }
        m = std::min(m, std::norm(z));
        const bool escaped =
            magnet ? std::norm(z) > 10000.0 || std::norm(z - 1.0) < 0.0001 : std::norm(z) > 4.0;
        if (!escaped)
            continue;
        const double f = s.exteriorFactor;
        switch (s.exteriorType)
        {
        case 0:
            return f;
        case 1:
            return double(i) / n;
        case 2:
            return f * z.real();
        case 3:
            return f * z.imag();
        case 4:
            return f * z.real() * z.real();
        case 5:
            return f * z.imag() * z.imag();
        case 6:
            return f * std::abs(z);
        case 7:
            return double(std::uint32_t(i) % std::uint32_t(std::trunc(f))) / f;
        default:
            return double(std::uint32_t(i) % std::uint32_t(std::trunc(f + 1.0))) / f;
        }
    }
    const double g = s.interiorFactor;
    switch (s.interiorType)
    {
    case 0:
        return g;
    case 1:
        return g * std::sqrt(m);
    case 2:
        return g * z.real();
    case 3:
        return g * z.imag();
    case 4:
        return g * z.real() * z.real();
    case 5:
        return g * z.imag() * z.imag();
    default:
        return g * std::norm(z);
    }
}

class FractalPatternTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        PatternTest::SetUp();
        pattern.frequency = 0.0f;
    }

    // The pattern's kind and values for the setup; general selects the
    // binomial kind even for exponents 2 to 4.
    void Configure(const FractalSetup& s, bool general)
    {
        auto& f = pattern.vals.fractal;
        f.fractal_parameter[0] = s.parameter.real();
        f.fractal_parameter[1] = s.parameter.imag();
        f.iterations = s.iterations;
        f.exponent = s.exponent;
        f.interior_type = static_cast<unsigned char>(s.interiorType);
        f.interior_factor = s.interiorFactor;
        f.exterior_type = static_cast<unsigned char>(s.exteriorType);
        f.exterior_factor = s.exteriorFactor;
        const int step = general || s.exponent > 4 ? 3 : s.exponent - 2;
        switch (s.family)
        {
        case Family::Julia:
            pattern.type = static_cast<unsigned short>(qel::JuliaPattern + step);
            break;
        case Family::Mandel:
            pattern.type = static_cast<unsigned short>(qel::MandelPattern + step);
            break;
        case Family::Magnet1Mandel:
            pattern.type = qel::Magnet1MandelPattern;
            break;
        case Family::Magnet1Julia:
            pattern.type = qel::Magnet1JuliaPattern;
            break;
        case Family::Magnet2Mandel:
            pattern.type = qel::Magnet2MandelPattern;
            break;
        case Family::Magnet2Julia:
            pattern.type = qel::Magnet2JuliaPattern;
            break;
        }
    }

    double Value(double x, double y)
    {
        const double p[3] = {x, y, 0.37};
        return qel::Evaluate_TPat(&pattern, p, nullptr, nullptr, thread.get());
    }
};

TEST_F(FractalPatternTest, BinomialTableIsPascalsTriangleWithTheSignsOfIPowers)
{
    for (int k = 0; k <= 33; ++k)
    {
        long long c = 1;
        for (int j = 0; j <= k; ++j)
        {
            const long long expected = (j % 4 == 2 || j % 4 == 3) ? -c : c;
            EXPECT_EQ(qel::BinomialCoefficients[k * (k + 1) / 2 + j], expected) << k << ", " << j;
            c = c * (k - j) / (j + 1);
        }
    }
}

TEST_F(FractalPatternTest, CrackleCubeTableHoldsTheNeighbourCellsInOrder)
{
    std::vector<std::vector<int>> expected;
    for (int x = -2; x <= 2; ++x)
        for (int y = -2; y <= 2; ++y)
            for (int z = -2; z <= 2; ++z)
                if ((std::abs(x) == 2) + (std::abs(y) == 2) + (std::abs(z) == 2) <= 1)
                    expected.push_back({x, y, z});
    ASSERT_EQ(expected.size(), 81u);
    for (int k = 0; k < 81; ++k)
        EXPECT_EQ(std::vector<int>(qel::CrackleCubeTable[k], qel::CrackleCubeTable[k] + 3), expected[k]) << k;
}

TEST_F(FractalPatternTest, EveryFamilyExponentAndValueTypeMatchesTheModel)
{
    // Points inside, on the edge of and outside the sets; few iterations so
    // that rounding has no room to change an escape step.
    const double points[][2] = {{0.1, 0.05}, {-0.4, 0.3}, {0.35, -0.2}, {-1.1, 0.1},   {0.6, 0.6},
                                {1.2, -0.3}, {-0.2, 0.9}, {2.5, 0.5},   {-0.75, -0.1}, {0.0, 0.0}};
    std::vector<FractalSetup> setups;
    for (int e = 2; e <= 33; ++e)
    {
        setups.push_back({Family::Julia, e, Cx(-0.4, 0.6), 12, 0, 1, 0, 1});
        setups.push_back({Family::Mandel, e, Cx(), 12, 0, 1, 0, 1});
    }
    for (Family f :
         {Family::Magnet1Mandel, Family::Magnet1Julia, Family::Magnet2Mandel, Family::Magnet2Julia})
        setups.push_back({f, 0, Cx(1.3, 0.4), 15, 0, 1, 0, 1});

    for (FractalSetup s : setups)
        for (bool general : {false, true})
        {
            if (general && (s.family != Family::Julia && s.family != Family::Mandel))
                continue;
            for (int interior = 0; interior <= 6; ++interior)
                for (int exterior = 0; exterior <= 8; ++exterior)
                {
                    s.interiorType = interior;
                    s.interiorFactor = 0.7;
                    s.exteriorType = exterior;
                    s.exteriorFactor = 3.6; // 7: i mod 3, 8: i mod 4, over 3.6
                    Configure(s, general);
                    for (const auto& p : points)
                    {
                        // The tail keeps only the fraction of a large value,
                        // so the tolerance grows with the raw value and the
                        // difference is taken round the unit circle.
                        const double raw = ModelFractal(s, p[0], p[1]);
                        const double expected = Tail(raw);
                        const double got = Value(p[0], p[1]);
                        const double diff = std::fabs(got - expected);
                        EXPECT_LE(std::min(diff, 1.0 - diff), 1e-9 * std::max(1.0, std::fabs(raw)))
                            << got << " against " << expected << "family " << int(s.family) << " exponent "
                            << s.exponent << " general " << general << " interior " << interior
                            << " exterior " << exterior << " at " << p[0] << ", " << p[1];
                    }
                }
        }
}

TEST_F(FractalPatternTest, KnownOrbits)
{
    // julia with c = 0 at 0.5 never escapes: the interior value.
    Configure({Family::Julia, 2, Cx(0, 0), 20, 0, 1, 1, 1}, false);
    EXPECT_DOUBLE_EQ(Value(0.5, 0.0), 1.0);
    // Its smallest |z|^2 is the last one: 0.5^16 after three steps.
    Configure({Family::Julia, 2, Cx(0, 0), 3, 1, 1, 1, 1}, false);
    EXPECT_DOUBLE_EQ(Value(0.5, 0.0), std::pow(0.5, 8.0));

    // mandel at (1, 1) escapes at step 0 with z = (1, 3).
    Configure({Family::Mandel, 2, Cx(), 10, 0, 1, 1, 1}, false);
    EXPECT_DOUBLE_EQ(Value(1.0, 1.0), 0.0);
    Configure({Family::Mandel, 2, Cx(), 10, 0, 1, 0, 0.25}, false);
    EXPECT_DOUBLE_EQ(Value(1.0, 1.0), 0.25);
    Configure({Family::Mandel, 2, Cx(), 10, 0, 1, 6, 0.25}, false);
    EXPECT_DOUBLE_EQ(Value(1.0, 1.0), 0.25 * std::sqrt(10.0));

    // No iterations: the interior value at the start point.
    for (int n : {0, -5})
    {
        Configure({Family::Julia, 2, Cx(0.3, 0.2), n, 2, 0.5, 1, 1}, false);
        EXPECT_DOUBLE_EQ(Value(0.8, 0.1), 0.4);
    }

    // magnet 1 mandel: c = 1.5 reaches the fixed point 1 at step 0, c = (4, 1)
    // comes near it at step 3; both count as escaped.
    Configure({Family::Magnet1Mandel, 0, Cx(), 10, 0, 1, 1, 1}, false);
    EXPECT_DOUBLE_EQ(Value(1.5, 0.0), 0.0);
    EXPECT_NEAR(Value(4.0, 1.0), 0.3, 1e-15);
    Configure({Family::Magnet1Mandel, 0, Cx(), 10, 0, 0.6, 0, 0.8}, false);
    EXPECT_DOUBLE_EQ(Value(4.0, 1.0), 0.8);
    EXPECT_DOUBLE_EQ(Value(3.0, 0.0), 0.6); // settles at 4
}

TEST_F(FractalPatternTest, CyclicExteriorsNeverDivideByZero)
{
    // Records the parser refuses (a whole divisor below 1), made directly:
    // the evaluator gives 0 instead of a remainder by zero.
    for (const auto& [type, factor] : std::vector<std::pair<int, double>>{
             {7, 0.5}, {7, -2.0}, {7, 0.0}, {7, std::nan("")}, {8, -0.5}, {8, -7.0}, {8, std::nan("")}})
    {
        Configure({Family::Mandel, 2, Cx(), 10, 0, 1, type, factor}, false);
        EXPECT_EQ(Value(1.0, 1.0), 0.0) << type << " " << factor;
    }
    // A factor beyond every step index leaves the index itself.
    Configure({Family::Magnet1Mandel, 0, Cx(), 10, 0, 1, 7, 1e12}, false);
    EXPECT_DOUBLE_EQ(Value(4.0, 1.0), 3.0 / 1e12);
    // A general exponent no parser makes falls back to 2.
    Configure({Family::Mandel, 40, Cx(), 10, 0, 1, 6, 1}, true);
    EXPECT_DOUBLE_EQ(Value(1.0, 1.0), std::sqrt(10.0));
}

// Crackle.

struct CrackleSetup
{
    double form[3];
    double metric;
    double offset;
};

class CrackleTest : public FractalPatternTest
{
protected:
    void Configure(const CrackleSetup& s, bool solid = false)
    {
        pattern.type = qel::CracklePattern;
        auto& c = pattern.vals.crackle;
        std::copy(s.form, s.form + 3, c.form);
        c.metric = s.metric;
        c.offset = s.offset;
        c.solid = solid ? 1 : 0;
    }

    double At(const Vector3d& p)
    {
        return qel::Evaluate_TPat(&pattern, p.data(), nullptr, nullptr, thread.get());
    }

    // The feature point of cell (x, y, z), from the hash and random tables.
    static Vector3d FeaturePoint(int x, int y, int z)
    {
        const int s = qel::hashTable[(z & 4095) ^ qel::hashTable[(y & 4095) ^ qel::hashTable[x & 4095]]];
        return Vector3d(x + qel::PatternRands(s), y + qel::PatternRands(s + 1), z + qel::PatternRands(s + 2));
    }

    // Every feature point of the cells around the point's cell (at most one
    // offset coordinate of magnitude 2), sorted by distance.
    static std::vector<std::pair<double, Vector3d>> Nearest(const Vector3d& p, double metric)
    {
        const int cx = int(std::floor(p[0] - 1e-10)), cy = int(std::floor(p[1] - 1e-10)),
                  cz = int(std::floor(p[2] - 1e-10));
        std::vector<std::pair<double, Vector3d>> found;
        for (int x = -2; x <= 2; ++x)
            for (int y = -2; y <= 2; ++y)
                for (int z = -2; z <= 2; ++z)
                {
                    if ((std::abs(x) == 2) + (std::abs(y) == 2) + (std::abs(z) == 2) > 1)
                        continue;
                    const Vector3d q = FeaturePoint(cx + x, cy + y, cz + z);
                    double d = 0.0;
                    for (int i = 0; i < 3; ++i)
                        d += std::pow(std::fabs(p[i] - q[i]), metric);
                    found.emplace_back(d, q);
                }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return found;
    }

    static double Expected(const CrackleSetup& s, const Vector3d& p)
    {
        const auto n = Nearest(p, s.metric);
        double v = 0.0;
        for (int i = 0; i < 3; ++i)
            v += s.form[i] * std::pow(n[i].first + std::pow(s.offset, s.metric), 1.0 / s.metric);
        return std::clamp(v, 0.0, 1.0);
    }

    // Points near cell borders, near a feature point and elsewhere.
    static std::vector<Vector3d> Points()
    {
        const Vector3d f = FeaturePoint(2, -1, 0);
        return {Vector3d(0.5, 0.5, 0.5),           Vector3d(1.0000001, 0.3, -0.7),
                Vector3d(0.9999999, 0.3, -0.7),    Vector3d(-3.2, 7.0, 11.9999999),
                Vector3d(f[0] + 1e-4, f[1], f[2]), Vector3d(f[0], f[1] - 0.02, f[2]),
                Vector3d(-0.01, -0.01, -0.01),     Vector3d(123.4, -56.7, 8.9)};
    }

    static std::vector<CrackleSetup> Setups()
    {
        return {{{-1, 1, 0}, 2, 0},       {{1, 0, 0}, 2, 0},   {{0, 0, 1}, 2, 0},
                {{0.3, -0.2, 0.6}, 1, 0}, {{-1, 1, 0}, 1, 0},  {{1, 0.5, 0}, 3, 0},
                {{-1, 1, 0}, 2, 0.3},     {{1, 0, 0}, 1, 0.2}, {{0.5, 0, 0}, 2.5, 0.1}};
    }
};

TEST_F(CrackleTest, ValuesMatchABruteForceSearchWithColdWarmAndFullCaches)
{
    for (const CrackleSetup& s : Setups())
    {
        Configure(s);
        for (const Vector3d& p : Points())
        {
            const double expected = Expected(s, p);
            SCOPED_TRACE(testing::Message() << "metric " << s.metric << " form " << s.form[0] << " "
                                            << s.form[1] << " " << s.form[2] << " offset " << s.offset
                                            << " at " << p[0] << " " << p[1] << " " << p[2]);
            thread->mCrackleCache.clear();
            EXPECT_NEAR(At(p), expected, 1e-12) << "cold";
            EXPECT_NEAR(At(p), expected, 1e-12) << "warm";
        }
    }

    // A cache at its limit keeps no new cell and still gives the same values.
    thread->mCrackleCache.clear();
    const std::size_t limit = 31457280 / qel::SceneThreadData::kCrackleEntryBytes;
    for (std::size_t i = 0; i < limit + 1; ++i)
        thread->mCrackleCache[qel::Crackle_Cell_Coord{int(i), 1000000, 0}];
    const std::size_t full = thread->mCrackleCache.size();
    for (const CrackleSetup& s : Setups())
    {
        Configure(s);
        for (const Vector3d& p : Points())
            EXPECT_NEAR(At(p), Expected(s, p), 1e-12);
    }
    EXPECT_EQ(thread->mCrackleCache.size(), full);
}

TEST_F(CrackleTest, AtAFeaturePointTheDefaultGivesTheSecondDistance)
{
    Configure({{-1, 1, 0}, 2, 0});
    for (const Vector3d& f : {FeaturePoint(0, 0, 0), FeaturePoint(-4, 9, 2), FeaturePoint(30, -1, -8)})
    {
        const auto n = Nearest(f, 2.0);
        ASSERT_EQ(n[0].first, 0.0);
        EXPECT_NEAR(At(f), std::min(1.0, std::sqrt(n[1].first)), 1e-12);
    }
}

TEST_F(CrackleTest, SolidGivesTheNoiseAtTheNearestFeaturePoint)
{
    Configure({{-1, 1, 0}, 2, 0}, true);
    const Vector3d f = FeaturePoint(3, 1, -2);
    const double noise = qel::Noise(f.data(), qel::GetNoiseGen(&pattern, thread.get()));
    // Points around f, in its cell and in neighbouring ones, all nearest to f.
    for (const Vector3d& p : {f, Vector3d(f[0] + 0.05, f[1], f[2]), Vector3d(f[0], f[1] - 0.04, f[2] + 0.03)})
    {
        ASSERT_EQ(Nearest(p, 2.0)[0].second[0], f[0]);
        EXPECT_DOUBLE_EQ(At(p), std::clamp(noise, 0.0, 1.0));
    }
    // A point with another nearest feature point takes that point's noise.
    const Vector3d p(f[0] + 3.5, f[1], f[2]);
    const Vector3d other = Nearest(p, 2.0)[0].second;
    EXPECT_DOUBLE_EQ(
        At(p), std::clamp(qel::Noise(other.data(), qel::GetNoiseGen(&pattern, thread.get())), 0.0, 1.0));
}

TEST_F(CrackleTest, QueriesAndHitsAreCounted)
{
    Configure({{-1, 1, 0}, 2, 0});
    auto& stats = thread->Stats();
    At(Vector3d(0.2, 0.3, 0.4));
    At(Vector3d(0.8, 0.9, 0.1)); // the same cell
    EXPECT_EQ(stats[qel::CrackleCache_Tests], 2u);
    EXPECT_EQ(stats[qel::CrackleCache_Tests_Succeeded], 1u);
    EXPECT_EQ(thread->mCrackleCache.size(), 1u);
    // A new cell is stamped with the thread's tile count.
    thread->AfterTile();
    At(Vector3d(1.5, 0.3, 0.4));
    EXPECT_EQ(stats[qel::CrackleCache_Tests], 3u);
    EXPECT_EQ(stats[qel::CrackleCache_Tests_Succeeded], 1u);
    EXPECT_EQ(thread->mCrackleCache.at(qel::Crackle_Cell_Coord{1, 0, 0}).lastUsed, thread->TileCount());
    // Points beyond the int range give a value, not a fault.
    const double far = At(Vector3d(1e300, -1e300, 3e10));
    EXPECT_GE(far, 0.0);
    EXPECT_LE(far, 1.0);
}

} // namespace
