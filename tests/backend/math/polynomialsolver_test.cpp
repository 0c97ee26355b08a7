// Polynomial roots.

#include "backend/math/polynomialsolver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel
{
namespace
{

// Coefficients, highest power first, of lead * prod (x - r).
std::vector<double> FromRoots(const std::vector<double>& roots, double lead = 1.0)
{
    // Begins with the constant polynomial lead and multiplies in one factor (x - r) per root, so
    // the result has one more entry than there are roots.
    std::vector<double> c{lead};
    for (double r : roots)
    {
        std::vector<double> next(c.size() + 1, 0.0);
        for (std::size_t i = 0; i < c.size(); i++)
        {
            // Multiplying by x keeps the index, since the array grows by one at the low end;
            // multiplying by -r moves one place down. For {1, -1} and r = 2 this gives 1, then -2
            // - 1 = -3, then 2.
            next[i] += c[i];
            next[i + 1] -= c[i] * r;
        }
        c = next;
    }
    return c;
}

// The counters start at zero for every solve, so a test reads the effect of one call and not a
// running total.
struct Solved
{
    std::vector<double> roots;
    std::uint64_t tested = 0;
    std::uint64_t eliminated = 0;
};

// Runs Solve_Polynomial once and checks its contract on the way: the count lies between 0 and the
// order, and slots past the count are untouched. Every test that goes through here gets these
// checks, even if it ignores the roots.
Solved Solve(const std::vector<double>& c, int sturm, double epsilon)
{
    Solved s;
    // The statistics hold pointers into s, so the solver increments the counters of the result
    // directly.
    PolynomialStatistics stats{&s.tested, &s.eliminated};
    const int order = int(c.size()) - 1;
    // NaN marks a slot as unwritten, and the four spare slots let an overrun show up as a failed
    // check instead of memory damage.
    std::vector<double> roots(std::max(order, 1) + 4, std::numeric_limits<double>::quiet_NaN());
    const int n = Solve_Polynomial(order, c.data(), roots.data(), sturm, epsilon, stats);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, order);
    // EXPECT_GE does not stop the function, so a negative count is clamped to keep the iterator
    // range valid.
    s.roots.assign(roots.begin(), roots.begin() + std::max(n, 0));
    // Nothing beyond the reported count is written.
    for (std::size_t i = std::size_t(std::max(n, 0)); i < roots.size(); i++)
        EXPECT_TRUE(std::isnan(roots[i])) << "slot " << i << " written";
    return s;
}

// One row of the table. A non-zero sturm asks for the Sturm solver even at orders that have a
// closed form, and an epsilon above 0 lets the solver drop a root that is nearly zero.
struct RootCase
{
    const char* name;
    std::vector<double> coefficients;
    int sturm;
    double epsilon;
    std::vector<double> expected; // sorted
    double tolerance;             // relative to the root's magnitude, at least 1
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// in place of the raw bytes of the struct.
void PrintTo(const RootCase& c, std::ostream* os)
{
    *os << c.name;
}

class PolynomialRootsTest : public testing::TestWithParam<RootCase>
{
};

TEST_P(PolynomialRootsTest, FindsTheKnownRoots)
{
    const RootCase& c = GetParam();
    Solved s = Solve(c.coefficients, c.sturm, c.epsilon);
    // The order of the solver's output is not part of this test, so it is sorted to line up with
    // the expected list.
    std::sort(s.roots.begin(), s.roots.end());
    // This has to be an ASSERT: the loop below indexes both lists by the same counter, and a
    // different count would read out of range.
    ASSERT_EQ(s.roots.size(), c.expected.size()) << testing::PrintToString(s.roots);
    // The tolerance grows with the root but never shrinks below its absolute value: 1e-9 allows an
    // error of 2e-3 at root 2e6, while a root of 1e-4 is held to the plain tolerance.
    for (std::size_t i = 0; i < s.roots.size(); i++)
        EXPECT_NEAR(s.roots[i], c.expected[i], c.tolerance * std::max(1.0, std::fabs(c.expected[i])))
            << "root " << i;
    EXPECT_EQ(s.tested, 1u);
}

// Expected lists follow the solver used. Closed forms report negative roots, and the cubic repeats
// a double root, while the quadratic gives it once. The Sturm solver, used for order 5 and up,
// gives positive roots only, each distinct one once, and misses 2e7 as out of range. A vanishing
// leading coefficient lowers the order: {1e-11, 2, -3} is solved as 2x - 3, giving 1.5.
const RootCase kRootCases[] = {
    {"linear", {2, -4}, 0, 0, {2}, 1e-15},
    {"linear_vanishing_slope", {0, 3}, 0, 0, {}, 0},
    {"quadratic_two", {1, -3, 2}, 0, 0, {1, 2}, 1e-15},
    {"quadratic_double", {1, -2, 1}, 0, 0, {1}, 1e-15},
    {"quadratic_none", {1, 0, 1}, 0, 0, {}, 0},
    {"quadratic_all_but_constant_vanish", {1e-11, 1e-11, 5}, 0, 0, {}, 0},
    {"quadratic_with_vanishing_lead", {1e-11, 2, -3}, 0, 0, {1.5}, 1e-15},
    {"cubic_three", FromRoots({1, 2, 3}), 0, 0, {1, 2, 3}, 1e-12},
    {"cubic_negative_roots", FromRoots({-4, -1, 0.5}), 0, 0, {-4, -1, 0.5}, 1e-12},
    {"cubic_one_real", {1, -2, 1, -2}, 0, 0, {2}, 1e-12},
    {"cubic_double", FromRoots({1, 1, 3}), 0, 0, {1, 1, 3}, 1e-6},
    {"cubic_triple", FromRoots({1, 1, 1}), 0, 0, {1, 1, 1}, 1e-15},
    {"cubic_triple_scaled", FromRoots({-2, -2, -2}, 3.0), 0, 0, {-2, -2, -2}, 1e-12},
    {"cubic_triple_at_zero", {1, 0, 0, 0}, 0, 0, {0, 0, 0}, 0},
    {"cubic_sturm_positive_only", FromRoots({-1, 2, 3}), 1, 0, {2, 3}, 1e-9},
    {"cubic_zero_root_dropped", {1, -3, 2, 1e-9}, 0, 1e-4, {1, 2}, 1e-6},
    {"quartic_four", FromRoots({1, 2, 3, 4}), 0, 0, {1, 2, 3, 4}, 1e-9},
    {"quartic_none", {1, 0, 5, 0, 4}, 0, 0, {}, 0},
    {"quartic_mixed_signs", FromRoots({-3, -0.5, 0.25, 7}), 0, 0, {-3, -0.5, 0.25, 7}, 1e-9},
    {"quartic_two_real", {1, 0, 0, 0, -16}, 0, 0, {-2, 2}, 1e-9},
    {"quartic_vanishing_lead", {1e-12, 1, -6, 11, -6}, 0, 0, {1, 2, 3}, 1e-12},
    {"quartic_sturm", FromRoots({-1, 0.5, 2, 6}), 1, 0, {0.5, 2, 6}, 1e-9},
    {"quartic_zero_root_dropped", {1, -6, 11, -6, 1e-9}, 0, 1e-4, {1, 2, 3}, 1e-6},
    // Coefficients spanning more than twelve orders of magnitude go to the
    // Sturm solver, which reports only positive roots.
    {"quartic_difficult", FromRoots({1e6, 2e6, 3, -2}), 0, 0, {3, 1e6, 2e6}, 1e-9},
    {"quintic", FromRoots({-1, 2, 3, 4, 5}), 0, 0, {2, 3, 4, 5}, 1e-9},
    {"quintic_root_beyond_range", FromRoots({1, 2, 3, 4, 2e7}), 0, 0, {1, 2, 3, 4}, 1e-8},
    {"quintic_near_zero_roots", FromRoots({1e-4, 2e-4, 1, 2, 3}), 0, 0, {1e-4, 2e-4, 1, 2, 3}, 1e-11},
    {"sextic_zero_root_dropped",
     []
     {
         // The constant term of this product is zero, and 1e-9 replaces it. The linear coefficient
         // is -120, so the root at 0 moves to about 8e-12, small enough to be dropped at epsilon
         // 1e-4.
         std::vector<double> c = FromRoots({0, 1, 2, 3, 4, 5});
         c.back() = 1e-9;
         return c;
     }(),
     0,
     1e-4,
     {1, 2, 3, 4, 5},
     1e-8},
    {"sextic", FromRoots({0.5, 1, 1.5, 2, 2.5, 3}), 0, 0, {0.5, 1, 1.5, 2, 2.5, 3}, 1e-9},
    {"sextic_multiple_root_counted_once", FromRoots({1, 1, 2, 3, 4, 5}), 0, 0, {1, 2, 3, 4, 5}, 1e-6},
    {"septic", FromRoots({0.1, 0.7, 1.3, 2.9, 4.4, -1, -2}), 0, 0, {0.1, 0.7, 1.3, 2.9, 4.4}, 1e-9},
    {"octic", FromRoots({1, 2, 3, 4, 5, 6, 7, 8}), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 1e-7},
    {"nonic",
     FromRoots({0.25, 0.5, 1, 2, 4, 8, 16, 32, 64}),
     0,
     0,
     {0.25, 0.5, 1, 2, 4, 8, 16, 32, 64},
     1e-7},
    {"decic",
     FromRoots({0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5}, 2.0),
     0,
     0,
     {0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5},
     1e-6},
    {"decic_no_positive_roots", FromRoots({-1, -2, -3, -4, -5, -6, -7, -8, -9, -10}), 0, 0, {}, 0},
};

// The names become part of the test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Orders1To10, PolynomialRootsTest, testing::ValuesIn(kRootCases),
                         [](const testing::TestParamInfo<RootCase>& info)
                         { return std::string(info.param.name); });

TEST(PolynomialTest, QuadraticRootsInOrder)
{
    Solved s = Solve({1, -3, 2}, 0, 0);
    ASSERT_EQ(s.roots.size(), 2u);
    // Looks at the raw order, which the table test hides by sorting: the root with the plus sign,
    // (3 + 1) / 2, comes before (3 - 1) / 2. Both are exact in floating point.
    EXPECT_EQ(s.roots[0], 2.0);
    EXPECT_EQ(s.roots[1], 1.0);
}

TEST(PolynomialTest, CountsEliminatedRoots)
{
    struct Case
    {
        std::vector<double> c;
        int sturm;
        double epsilon;
        std::uint64_t eliminated;
    };
    // Near zero the first cubic is about 2x + 1e-9, with a root near -5e-10, far below epsilon
    // 1e-4. With 1e-3 as the constant the root is near -5e-4, too large to drop. The Sturm row
    // shows that elimination is counted on that path too.
    const Case cases[] = {
        {{1, -3, 2, 1e-9}, 0, 1e-4, 1},
        {{1, -3, 2, 1e-9}, 0, 0, 0},    // epsilon 0 disables the test
        {{1, -3, 2, 1e-9}, 0, -1, 0},   // so does a negative one
        {{1, -3, 2, 1e-3}, 0, 1e-4, 0}, // not negligible
        {{1, -6, 11, -6, 1e-9}, 1, 1e-4, 1},
        {[]
         {
             std::vector<double> c = FromRoots({0, 1, 2, 3, 4, 5});
             c.back() = 1e-9;
             return c;
         }(),
         0, 1e-4, 1},
    };
    for (const Case& c : cases)
    {
        Solved s = Solve(c.c, c.sturm, c.epsilon);
        EXPECT_EQ(s.eliminated, c.eliminated);
        EXPECT_EQ(s.tested, 1u);
    }
}

TEST(PolynomialTest, NullCountersAreSkipped)
{
    const std::vector<double> c{1, -3, 2, 1e-9};
    double roots[3];
    // An empty PolynomialStatistics holds null pointers. The input is one whose small root is
    // dropped, so the code that would update both counters runs; two of the three roots remain.
    EXPECT_EQ(Solve_Polynomial(3, c.data(), roots, 0, 1e-4, PolynomialStatistics{}), 2);
}

// Close to a triple root, rounding can push the cosine's argument beyond 1;
// the closed form still returns numbers.
TEST(PolynomialTest, NearTripleRootsGiveNumbers)
{
    for (double shift : {1e-16, -1e-16, 1e-13, -1e-13, 1e-10})
    {
        for (double root : {1.0, 0.3, -7.0, 1e3})
        {
            std::vector<double> c = FromRoots({root, root, root});
            // Only the constant term moves. Around a triple root a change of d shifts the roots by
            // about the cube root of d, so 1e-10 gives roughly 4.6e-4, inside the 1e-3 allowed
            // below.
            c[3] += shift;
            double roots[3];
            const int n = solve_cubic(c.data(), roots);
            // A real cubic has at least one real root, so a count of 0 would be wrong for any of
            // these shifts.
            ASSERT_GE(n, 1);
            for (int i = 0; i < n; i++)
            {
                EXPECT_TRUE(std::isfinite(roots[i])) << "root " << root << " shift " << shift;
                EXPECT_NEAR(roots[i], root, 1e-3 * std::max(1.0, std::fabs(root)));
            }
        }
    }
}

TEST(PolynomialTest, OrdersBeyondTheSturmSolverGiveNoRoots)
{
    // Order n needs n + 1 coefficients, hence 37 entries for order 36.
    std::vector<double> c(37, 0.0);
    c[0] = 1.0;
    c[36] = -1.0; // x^36 = 1
    std::vector<double> roots(36);
    // The equation has the real roots 1 and -1, yet the answer is 0: an order above the limit is
    // reported as having no roots and raises no error. A caller cannot tell the two situations
    // apart from the count.
    EXPECT_EQ(Solve_Polynomial(36, c.data(), roots.data(), 0, 0, PolynomialStatistics{}), 0);
    EXPECT_EQ(Solve_Polynomial(0, c.data(), roots.data(), 0, 0, PolynomialStatistics{}), 0);
    // With a vanishing leading coefficient the order falls within range.
    c[0] = 0.0;
    // Leading zeros are removed before the order is compared with the limit, so the same call with
    // order 36 is now solved as order 35 and finds its single real root.
    c[1] = 1.0;
    c[36] = -1.0; // x^35 = 1
    EXPECT_EQ(Solve_Polynomial(36, c.data(), roots.data(), 0, 0, PolynomialStatistics{}), 1);
    EXPECT_NEAR(roots[0], 1.0, 1e-6);
}

// Arbitrary coefficients, not-a-number and infinities among them: the solver
// never writes more roots than the order and never fails.
TEST(PolynomialTest, ArbitraryCoefficientsStayInBounds)
{
    // A fixed seed makes the run repeatable with a given standard library; the distributions may
    // produce other values with another one.
    std::mt19937 engine(12345);
    std::uniform_real_distribution<double> value(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-14, 8);
    // Values 0 to 5 out of 0 to 40 pick an entry of specials, so about one coefficient in seven is
    // special. Changing the size of that array means changing the comparison with 6 as well.
    std::uniform_int_distribution<int> special(0, 40);
    const double specials[] = {0.0,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               1e-300,
                               1e300};
    for (int trial = 0; trial < 600; trial++)
    {
        // Cycles through the orders from 1 up to MAX_POLYNOMIAL_ORDER, so each is tried many
        // times.
        const int order = 1 + trial % MAX_POLYNOMIAL_ORDER;
        std::vector<double> c(order + 1);
        for (double& x : c)
        {
            const int s = special(engine);
            x = (s < 6) ? specials[s] : value(engine) * std::pow(10.0, exponent(engine));
        }
        for (int sturm = 0; sturm < 2; sturm++)
        {
            // The roots themselves are not judged, since nothing is known about them; the count
            // and overrun checks sit inside Solve. Odd trials turn on the removal of tiny roots,
            // even ones leave it off.
            Solved s = Solve(c, sturm, (trial & 1) ? 1e-4 : 0.0);
            EXPECT_EQ(s.tested, 1u);
        }
    }
}

} // namespace
} // namespace qel
