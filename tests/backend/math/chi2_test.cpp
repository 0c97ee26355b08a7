// Statistical inverses.

#include "backend/math/chi2.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace qel
{
namespace
{

// This is 2^127, the finite value that ndtri and lgam return where the true result is infinite or
// too large.
constexpr double kMaxNum = 1.7014118346046923e38;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NdtriTest, KnownQuantiles)
{
    struct Case
    {
        double y, x;
    };
    const Case cases[] = {
        {0.5, 0.0},
        {0.975, 1.9599639845400536},
        {0.99, 2.3263478740408408},
        {0.9, 1.2815515655446008},
        {0.2, -0.8416212335729142},
        {0.13, -1.1263911290388005}, // below exp(-2): the tail approximation
        {0.87, 1.1263911290388005},
        {1e-10, -6.361340902404056},
        {1e-20, -9.262340089798405}, // beyond the switch at 8
        {1e-300, -37.0470962993612},
    };
    // The tolerance is absolute for small quantiles and relative for large ones: 1e-13 at 0, but
    // about 3.7e-12 at -37.05.
    for (const Case& c : cases)
        EXPECT_NEAR(ndtri(c.y), c.x, 1e-13 * std::max(1.0, std::fabs(c.x))) << "y = " << c.y;

    // Arguments at or beyond the ends of (0, 1) do not throw, unlike in chdtri: they give the
    // large value with the sign of the nearer end.
    EXPECT_EQ(ndtri(0.0), -kMaxNum);
    EXPECT_EQ(ndtri(-1.0), -kMaxNum);
    EXPECT_EQ(ndtri(1.0), kMaxNum);
    EXPECT_EQ(ndtri(2.0), kMaxNum);
}

// The second argument is the upper tail's probability, so x grows as y falls. For two degrees of
// freedom x = -2 ln y, which gives 5.99 at y = 0.05.
TEST(ChdtriTest, KnownQuantiles)
{
    struct Case
    {
        double df, y, x;
    };
    const Case cases[] = {
        {2, 0.5, 1.3862943611198906}, // 2 ln 2
        {1, 0.05, 3.841458820694124},  {1, 0.5, 0.454936423119572},    {1, 0.01, 6.6348966010212145},
        {2, 0.05, 5.991464547107979},  {3, 0.05, 7.814727903251178},   {4, 0.05, 9.487729036781154},
        {5, 0.05, 11.070497693516351}, {10, 0.05, 18.307038053275146}, {20, 0.05, 31.410432844230918},
        {3, 0.01, 11.344866730144373},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(chdtri(c.df, c.y), c.x, 1e-9 * c.x) << "df " << c.df << " y " << c.y;
}

// For even df the upper tail has a closed form: exp(-x/2) sum (x/2)^j / j!.
TEST(ChdtriTest, InvertsTheUpperTailForEvenDegrees)
{
    for (int k = 1; k <= 12; k++)
    {
        for (double y : {0.001, 0.1, 0.3, 0.5, 0.8, 0.99})
        {
            const double x = chdtri(2.0 * k, y);
            double term = 1.0, sum = 0.0;
            for (int j = 0; j < k; j++)
            {
                sum += term;
                // On entry to round j, term is (x/2)^j / j!. For k = 2 the sum is 1 + x/2, and
                // multiplied by exp(-x/2) it must return the y that x was computed from.
                term *= (x / 2) / (j + 1);
            }
            EXPECT_NEAR(std::exp(-x / 2) * sum, y, 1e-12) << "df " << 2 * k << " y " << y;
        }
    }
}

TEST(ChdtriTest, EndsOfTheRange)
{
    EXPECT_EQ(chdtri(3, 1.0), 0.0);
    // No finite x has an upper tail of exactly 0, so the test asks only for a very large result.
    EXPECT_GT(chdtri(3, 0.0), 1e6);
}

TEST(ChdtriTest, RefusesIllegalValues)
{
    // The list covers y above 1 and below 0, degrees of freedom below 1, and NaN in either place.
    // NaN needs care in a range check, because each ordered comparison with it is false.
    const double cases[][2] = {{1, 1.5}, {0.5, 0.5}, {1, -0.1}, {kNaN, 0.5}, {2, kNaN}, {-3, 0.5}};
    for (const auto& c : cases)
    {
        try
        {
            chdtri(c[0], c[1]);
            ADD_FAILURE() << "no exception for " << c[0] << ", " << c[1];
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Illegal values in chdtri().");
            EXPECT_STREQ(e.function_name(), "chdtri");
            EXPECT_FALSE(e.error_code_set());
        }
    }
}

// Enormous degrees of freedom need ever longer series; the iteration cap ends
// them.
TEST(ChdtriTest, HugeDegreesOfFreedomEnd)
{
    const double x = chdtri(1e300, 0.5);
    EXPECT_FALSE(std::isinf(x));
    EXPECT_NEAR(chdtri(1e6, 0.5), 1e6, 2e3);
}

TEST(LgamTest, KnownValuesAndSigns)
{
    struct Case
    {
        double x, value;
        int sign;
    };
    const Case cases[] = {
        {0.5, 0.5723649429247004, 1},
        {10, 12.801827480081467, 1},
        {100, 359.1342053695754, 1},
        {2.5, 0.2846828704729196, 1},
        {13, 19.987214495661885, 1},
        {1234.5, 7550.550901077896, 1},
        {3e7, 486501230.4993775, 1},
        {1e-3, 6.907178885383854, 1},
        {-0.5, 1.265512123484645, -1},
        {-2.5, -0.05624371649767457, -1},
        {-34.5, -89.210200379969, -1},
        {-40.5, -111.02964715732848, -1},
        {2.0, 0.0, 1},
        {1.0, 0.0, 1},
    };
    for (const Case& c : cases)
    {
        // Zero is neither of the valid signs, so a call that leaves the sign unset fails.
        int sign = 0;
        EXPECT_NEAR(lgam(c.x, sign), c.value, 1e-13 * std::max(1.0, std::fabs(c.value))) << "x = " << c.x;
        EXPECT_EQ(sign, c.sign) << "x = " << c.x;
    }

    // Gamma(-41.5) is positive, Gamma(-1.5) too.
    int sign = 0;
    // Below zero the sign of Gamma flips at each integer: it is positive where floor(x) is even,
    // as with -42 here, and negative where it is odd, as with -41 for the -40.5 above.
    lgam(-41.5, sign);
    EXPECT_EQ(sign, 1);
    lgam(-1.5, sign);
    EXPECT_EQ(sign, 1);
}

TEST(LgamTest, PolesAndOverflowGiveTheLargeValue)
{
    int sign;
    // Zero and the negative integers are poles. Doubles as large as 1e20 have no fractional part,
    // so the last two are integers as well.
    for (double x : {0.0, -1.0, -3.0, -50.0, -1e20, -1e300})
        EXPECT_EQ(lgam(x, sign), kMaxNum) << "x = " << x;
    // ln Gamma(x) is roughly x (ln x - 1), here 3e305 x 702 = 2.1e308, which exceeds the largest
    // double.
    EXPECT_EQ(lgam(3e305, sign), kMaxNum);
    EXPECT_EQ(lgam(std::numeric_limits<double>::infinity(), sign), kMaxNum);
}

TEST(IgamcTest, KnownValues)
{
    EXPECT_NEAR(igamc(1, 2), std::exp(-2.0), 1e-15);
    EXPECT_NEAR(igamc(1, 0.5), std::exp(-0.5), 1e-15); // the series
    EXPECT_NEAR(igamc(2, 3), 0.19914827347145578, 1e-15);
    EXPECT_NEAR(igamc(0.5, 2), 0.045500263896358396, 1e-15); // erfc(sqrt 2)
    // For a whole first argument a, the upper tail is exp(-x) times the sum of x^j / j! for j
    // below a; with x = 2 the five terms are 1, 2, 2, 4/3 and 2/3.
    EXPECT_NEAR(igamc(5, 2), std::exp(-2.0) * (1 + 2 + 2 + 4.0 / 3 + 2.0 / 3), 1e-14);
    EXPECT_EQ(igamc(0, 2), 1.0);
    EXPECT_EQ(igamc(2, 0), 1.0);
    EXPECT_EQ(igamc(2, 1e5), 0.0); // the exponent underflows
}

} // namespace
} // namespace qel
