/*
 * Checks the noise generators, the vector noise, the octave sums built on them and two periodic
 * wave functions. Expected results come from three places: a table of stored values, sums that a
 * test recomputes itself through Noise and DNoise, and pairs of points that have to agree. The
 * fixture builds the noise tables before each of its tests, while the wave function test runs
 * without it. Exact comparison is used where both sides should go through the same arithmetic, and
 * a tolerance where rounding or a real distance between the points comes in.
 */
#include "backend/pattern/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "backend/pattern/warp.h"

namespace
{

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

class NoiseTest : public testing::Test
{
protected:
    // Noise and DNoise read these tables, so they have to stand before a test body runs. Repeating
    // the call for each test is harmless, because a call while the tables stand built leaves them
    // alone.
    void SetUp() override { qel::Initialize_Noise(); }

    // Points on a skewed grid around the origin, across many cells and both
    // signs.
    static std::vector<qel::Vector3d> Grid()
    {
        std::vector<qel::Vector3d> points;
        // Gives 19 * 19 * 9 = 3249 points. Mixing k into x and y, and i into z, keeps the
        // fractions from repeating from row to row. The middle point, i = j = k = 0, is exactly
        // the origin and so a lattice corner.
        for (int i = -9; i <= 9; ++i)
            for (int j = -9; j <= 9; ++j)
                for (int k = -4; k <= 4; ++k)
                    points.emplace_back(i * 0.713 + 0.05 * k, j * 1.37 - 0.21 * k, k * 2.9 + 0.11 * i);
        return points;
    }
};

// The inner max keeps its first argument when the comparison fails, so a NaN comes out as 0 rather
// than passing through.
double Clamp01(double v)
{
    return std::min(1.0, std::max(0.0, v));
}

// Values of an independent model of the three generators and the vector
// noise, built from the same tables.
struct Reference
{
    double point[3];
    // The first two follow from dnoise[0]: with -0.099106 in the first entry below, noise1 is
    // -0.099106 + 0.5 = 0.400894 and noise2 is (-0.099106 + 1.05242) * 0.48985582 = 0.466986. An
    // entry changed by hand has to keep these relations, or the lattice test and this table
    // contradict each other.
    double noise1, noise2, noise3;
    double dnoise[3];
};

const Reference kReference[] = {
    {{0.5, 0.25, 0.125},
     0.4008935974769592,
     0.46698621400922574,
     0.5412675039799492,
     {-0.09910640252304079, -0.1887228303855896, -0.1428414654367065}},
    {{1.3, -2.7, 4.1},
     0.3889295067419493,
     0.4611255345316731,
     0.4926447081452735,
     {-0.11107049325805068, -0.11193538504248816, 0.24745009203778248}},
    {{-0.75, 10.5, -3.25},
     0.5901289831542968,
     0.5596842690332142,
     0.4702072494150595,
     {0.09012898315429686, -0.07983579445800781, 0.10231293930664065}},
    {{0.0, 0.0, 0.0}, 0.436042, 0.48420386354884, 0.5113543053730359, {-0.063958, -0.004626095, 0.466498}},
    {{123.456, -78.9, 0.001},
     0.4495381915183807,
     0.49081505151195337,
     0.7805741461113119,
     {-0.05046180848161932, -0.15381222142812656, -0.08373546457505773}},
    // -1.0 lies in cell -1 with fraction 0; -1e-11 in cell 0 with fraction
    // -1e-11.
    {{-1.0, -1e-11, 2.5},
     0.36528649999750973,
     0.4495438700756101,
     0.44522900481317923,
     {-0.13471350000249027, -0.031012275000359434, -0.12545582499432906}},
    {{-1000.5, 2047.75, -0.3},
     0.940514924590625,
     0.7313228616919787,
     0.4048764293152781,
     {0.44051492459062497, -0.17601029350500008, -0.025220235510937536}},
};

TEST_F(NoiseTest, GeneratorsAndVectorNoiseMatchTheReferenceValues)
{
    for (const Reference& r : kReference)
    {
        SCOPED_TRACE(testing::Message() << r.point[0] << ", " << r.point[1] << ", " << r.point[2]);
        // The stored values come from a separate model that may round its last bits differently,
        // so the comparison allows the 4 units in the last place of EXPECT_DOUBLE_EQ instead of
        // asking for identity.
        EXPECT_DOUBLE_EQ(qel::Noise(r.point, 1), r.noise1);
        EXPECT_DOUBLE_EQ(qel::Noise(r.point, 2), r.noise2);
        EXPECT_DOUBLE_EQ(qel::Noise(r.point, 3), r.noise3);
        double d[3];
        qel::DNoise(d, r.point);
        for (int j = 0; j < 3; ++j)
            EXPECT_DOUBLE_EQ(d[j], r.dnoise[j]) << "component " << j;
    }
}

// Generators 1 and 2 and the first component of the vector noise are one
// lattice sum with different offsets, scales and clamps.
TEST_F(NoiseTest, LatticeGeneratorsShareTheVectorNoisesFirstComponent)
{
    for (const qel::Vector3d& p : Grid())
    {
        double d[3];
        qel::DNoise(d, p.data());
        // Equality is exact on purpose: it holds as long as the scalar and the vector code add up
        // the lattice terms with the same rounding. Reordering the sum in just one of them can
        // break it.
        ASSERT_EQ(qel::Noise(p.data(), 1), Clamp01(d[0] + 0.5));
        // This offset and scale send -1.05242 to 0 and about 0.989 to 1, so generator 2 clamps far
        // less often than generator 1, which already clamps outside -0.5 to 0.5.
        ASSERT_EQ(qel::Noise(p.data(), 2), Clamp01((d[0] + 1.05242) * 0.48985582));
        for (int j = 0; j < 3; ++j)
            ASSERT_LE(std::fabs(d[j]), 1.5) << "component " << j;
    }
}

TEST_F(NoiseTest, EveryGeneratorStaysInTheUnitIntervalAndOthersActAsOne)
{
    // The minima start at 1 and the maxima at 0, the far ends of the allowed range, so the first
    // value seen replaces them. Slot 0 stays unused so that the generator number can serve as the
    // index.
    double lo[4] = {1, 1, 1, 1}, hi[4] = {0, 0, 0, 0};
    for (const qel::Vector3d& p : Grid())
    {
        for (int g = 1; g <= 3; ++g)
        {
            const double n = qel::Noise(p.data(), g);
            ASSERT_GE(n, 0.0);
            ASSERT_LE(n, 1.0);
            lo[g] = std::min(lo[g], n);
            hi[g] = std::max(hi[g], n);
        }
        // Generator numbers outside 1 to 3 fall back to generator 1. Zero, a number just above the
        // range and a negative one each stand for a way to miss it.
        const double one = qel::Noise(p.data(), 1);
        ASSERT_EQ(qel::Noise(p.data(), 0), one);
        ASSERT_EQ(qel::Noise(p.data(), 4), one);
        ASSERT_EQ(qel::Noise(p.data(), -7), one);
    }
    // Not a constant: every generator spreads over a good part of [0, 1].
    for (int g = 1; g <= 3; ++g)
        EXPECT_GT(hi[g] - lo[g], 0.4) << "generator " << g;
}

// Noise is continuous across cell borders, the border at 0 (where (-1e-10, 0)
// belongs to cell 0) and at -1 included.
TEST_F(NoiseTest, NoiseIsContinuousAcrossCellBorders)
{
    for (double border : {-1.0, 0.0, 1.0, 7.0, -2048.0})
    {
        SCOPED_TRACE(border);
        // At border 0 the steps take different paths: -1e-6 falls in cell -1, -1e-11 counts as
        // cell 0 with a slightly negative fraction, and -1e-10 sits on the limit between the two.
        // At -2048 doubles lie about 4.5e-13 apart, so even the smallest step still gives two
        // distinct points.
        for (double eps : {1e-6, 1e-10, 1e-11})
        {
            // x and z stay well inside their cells, so y alone crosses a border and a jump can be
            // put down to that axis.
            const double below[3] = {0.3, border - eps, 0.6};
            const double above[3] = {0.3, border + eps, 0.6};
            // The two points are at most 2e-6 apart, so a tolerance of 1e-5 leaves room for a
            // slope of 5 while a real jump at the border still shows.
            for (int g = 1; g <= 3; ++g)
                EXPECT_NEAR(qel::Noise(below, g), qel::Noise(above, g), 1e-5) << "generator " << g;
            double d1[3], d2[3];
            qel::DNoise(d1, below);
            qel::DNoise(d2, above);
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(d1[j], d2[j], 1e-5);
        }
    }
}

TEST_F(NoiseTest, VectorNoiseMayWriteOverItsPoint)
{
    double p[3] = {1.3, -2.7, 4.1};
    double expected[3];
    // Taken before the call in place, which destroys the point. DNoise has to read all three
    // coordinates before it stores the first component, or the later components would be computed
    // from a changed point.
    qel::DNoise(expected, p);
    qel::DNoise(p, p);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(p[j], expected[j]);
}

// Coordinates whose integer part does not fit 32 bits: no undefined
// conversion (the sanitizer build checks), defined values in range, and the
// lattice keeps its period of 4096 cells beyond 2^31.
TEST_F(NoiseTest, HugeInfiniteAndNaNCoordinatesGiveDefinedValues)
{
    // The values straddle the limits of the integer types: 2147483648 is one above the largest
    // 32-bit int, 9.3e18 lies beyond 2^63, and the last entry is 2^62. At 1e17 doubles are 16
    // apart, so no fraction is left. The two tiny values check the other end, one of them
    // subnormal.
    const double odd[] = {
        3e9 + 0.25, -3e9 - 0.75, 2147483648.0, -2147483649.5, 9.3e18,        -9.3e18,
        1e17,       -1e17,       1e300,        -1e300,        DBL_MAX,       -DBL_MAX,
        kInf,       -kInf,       kNaN,         DBL_MIN,       -DBL_TRUE_MIN, 4.6116860184273879e18};
    for (double c : odd)
        for (int axis = 0; axis < 3; ++axis)
        {
            SCOPED_TRACE(testing::Message() << c << " on axis " << axis);
            // One axis at a time gets the odd value while the others stay ordinary, so a range
            // check missing on a single axis shows up in the trace.
            double p[3] = {0.3, -0.6, 0.9};
            p[axis] = c;
            for (int g = 1; g <= 3; ++g)
            {
                const double n = qel::Noise(p, g);
                // Comparisons with NaN are false, so this pair of checks also fails on a NaN
                // result.
                EXPECT_GE(n, 0.0) << "generator " << g;
                EXPECT_LE(n, 1.0) << "generator " << g;
            }
            double d[3];
            qel::DNoise(d, p);
            for (int j = 0; j < 3; ++j)
                EXPECT_TRUE(std::isfinite(d[j]));
        }

    // NaN counts as 0; infinities as plus or minus 2^62.
    const double two62 = 4611686018427387904.0;
    const struct
    {
        // Finite values beyond 2^62 saturate like the infinities, as the 1e300 and -DBL_MAX pairs
        // show. The results for given and same have to be identical, not just close.
        double given, same;
    } equal[] = {{kNaN, 0.0}, {kInf, two62}, {-kInf, -two62}, {1e300, two62}, {-DBL_MAX, -two62}};
    for (const auto& e : equal)
    {
        SCOPED_TRACE(e.given);
        const double p[3] = {0.3, e.given, 0.9};
        const double q[3] = {0.3, e.same, 0.9};
        for (int g = 1; g <= 3; ++g)
            EXPECT_EQ(qel::Noise(p, g), qel::Noise(q, g)) << "generator " << g;
        double d1[3], d2[3];
        qel::DNoise(d1, p);
        qel::DNoise(d2, q);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(d1[j], d2[j]);
    }

    // 2^32 is a whole number of lattice periods (4096) and gradient periods
    // (2048): the fractions stay exact for the lattice, nearly so for the
    // gradient noise whose shift rounds.
    const double near[3] = {0.25, -0.75, 0.5};
    // Both sums are exact, since doubles near 2^32 are 2^-20 apart and the fractions are multiples
    // of 0.25. The shift is 1048576 lattice periods, upwards in x and downwards in y.
    const double far[3] = {0.25 + 4294967296.0, -0.75 - 4294967296.0, 0.5};
    EXPECT_EQ(qel::Noise(far, 1), qel::Noise(near, 1));
    EXPECT_EQ(qel::Noise(far, 2), qel::Noise(near, 2));
    EXPECT_NEAR(qel::Noise(far, 3), qel::Noise(near, 3), 1e-6);
    double dn[3], df[3];
    qel::DNoise(dn, near);
    qel::DNoise(df, far);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(df[j], dn[j]);
}

// Fields other than these three keep their value-initialised state. lambda and omega are narrowed
// to float here, which the expected sums have to imitate.
qel::Turb_Struct MakeTurb(int octaves, float lambda, float omega)
{
    qel::Turb_Struct t{};
    t.octaves = octaves;
    t.lambda = lambda;
    t.omega = omega;
    return t;
}

TEST_F(NoiseTest, TurbulenceSumsOctavesWithLambdaAndOmega)
{
    const double p[3] = {1.3, -2.7, 4.1};
    for (int g = 1; g <= 3; ++g)
    {
        SCOPED_TRACE(testing::Message() << "generator " << g);
        const double n = qel::Noise(p, g);
        // The first term: plain for generator 1, 2n - 0.5 clamped above it.
        const double first = g == 1 ? n : Clamp01(2.0 * n - 0.5);
        // Octave counts below 1 still yield the first term, and with no later octave lambda and
        // omega have no influence.
        for (int octaves : {-3, 0, 1})
        {
            const qel::Turb_Struct t = MakeTurb(octaves, 2.0f, 0.5f);
            EXPECT_EQ(qel::Turbulence(p, &t, g), first) << octaves << " octaves";
        }

        // Later octaves at point * lambda^i, weighted omega^i, 2n - 0.5
        // unclamped above generator 1; lambda and omega are single precision.
        const qel::Turb_Struct t = MakeTurb(4, 2.3f, 0.6f);
        // The float 2.3f is about 2.29999995 as a double. Starting from the double 2.3 would shift
        // the sample points by far more than the final comparison allows.
        double expected = first, l = double(2.3f), o = double(0.6f);
        for (int i = 1; i < 4; ++i)
        {
            // Each octave scales the original point by the running product, here 2.3, 5.29 and
            // 12.167, with weights 0.6, 0.36 and 0.216. Scaling the previous point again would
            // round differently.
            const double q[3] = {p[0] * l, p[1] * l, p[2] * l};
            const double m = qel::Noise(q, g);
            // Without the clamp a later term may be negative: a noise of 0.1 gives 2 * 0.1 - 0.5 =
            // -0.3, so the sum can fall as well as rise.
            expected += o * (g == 1 ? m : 2.0 * m - 0.5);
            l *= double(2.3f);
            o *= double(0.6f);
        }
        EXPECT_DOUBLE_EQ(qel::Turbulence(p, &t, g), expected);
    }
}

TEST_F(NoiseTest, VectorTurbulenceSumsOctavesOfVectorNoise)
{
    double p[3] = {-0.75, 10.5, -3.25};
    double single[3], base[3];
    qel::DNoise(base, p);
    const qel::Turb_Struct one = MakeTurb(1, 2.0f, 0.5f);
    qel::DTurbulence(single, p, &one);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(single[j], base[j]);

    const qel::Turb_Struct t = MakeTurb(3, 1.9f, 0.45f);
    // The vector noise goes into the sum as it is, with no 2n - 0.5 step and no clamp in any
    // octave. The later weights are 0.45 and 0.2025.
    double expected[3] = {base[0], base[1], base[2]};
    double l = double(1.9f), o = double(0.45f);
    for (int i = 1; i < 3; ++i)
    {
        const double q[3] = {p[0] * l, p[1] * l, p[2] * l};
        double d[3];
        qel::DNoise(d, q);
        for (int j = 0; j < 3; ++j)
            expected[j] += o * d[j];
        l *= double(1.9f);
        o *= double(0.45f);
    }
    double r[3];
    // Written to a separate array first: it serves as the expected value for the call in place
    // that follows.
    qel::DTurbulence(r, p, &t);
    for (int j = 0; j < 3; ++j)
        EXPECT_DOUBLE_EQ(r[j], expected[j]);

    // The result may be the point itself.
    qel::DTurbulence(p, p, &t);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(p[j], r[j]);
}

TEST_F(NoiseTest, TurbulenceOfHugePointsStaysDefined)
{
    // With lambda at 1e10 the second octave already takes -1e300 past the largest double to
    // infinity, and 3e9 grows to about 3e99 by the tenth. Each octave therefore has to cope with
    // such coordinates, not just the first.
    const qel::Turb_Struct t = MakeTurb(10, 1e10f, 0.5f);
    for (double c : {1e17, -1e300, kInf, kNaN, 3e9})
    {
        SCOPED_TRACE(c);
        const double p[3] = {c, 0.5, -c};
        for (int g = 1; g <= 3; ++g)
            EXPECT_TRUE(std::isfinite(qel::Turbulence(p, &t, g)));
        double r[3];
        qel::DTurbulence(r, p, &t);
        for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(std::isfinite(r[j]));
    }
}

TEST(NoiseWaveFunctionTest, CycloidalAndTriangleWaveHavePeriodOne)
{
    // cycloidal is the sine of a full turn per unit and odd, so -0.25 gives -1. The triangle is
    // even: it climbs from 0 to 1 at one half and falls back, so 0.75 and -0.25 both give 0.5.
    const struct
    {
        double v, cycloidal, triangle;
    } cases[] = {
        {0.0, 0.0, 0.0},
        {0.25, 1.0, 0.5},
        {-0.25, -1.0, 0.5},
        {0.5, 0.0, 1.0},
        {-0.5, 0.0, 1.0},
        {-1.0, 0.0, 0.0},
        {1.0, 0.0, 0.0},
        {0.75, -1.0, 0.5},
        {-0.75, 1.0, 0.5},
        {2.25, 1.0, 0.5},
        {-3.25, -1.0, 0.5},
        {0.1, std::sin(0.2 * kPi), 0.2},
        {-0.1, -std::sin(0.2 * kPi), 0.2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.v);
        EXPECT_NEAR(qel::cycloidal(c.v), c.cycloidal, 1e-12);
        EXPECT_NEAR(qel::Triangle_Wave(c.v), c.triangle, 1e-12);
    }
    // The steps include pairs on either side of 0, such as -0.56 and 0.44, where code that treats
    // negative input separately has to meet the positive branch.
    for (double v = -5.0; v < 5.0; v += 0.37)
    {
        EXPECT_NEAR(qel::cycloidal(v + 1.0), qel::cycloidal(v), 1e-12);
        EXPECT_NEAR(qel::Triangle_Wave(v + 1.0), qel::Triangle_Wave(v), 1e-12);
        EXPECT_GE(qel::Triangle_Wave(v), 0.0);
        EXPECT_LE(qel::Triangle_Wave(v), 1.0);
    }
}

} // namespace
