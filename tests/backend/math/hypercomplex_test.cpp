/*
 * Checks four-component algebra, complex functions and fractal iteration against arithmetic worked
 * out independently here or taken from std::complex. HamiltonProduct and PairProduct are the
 * references for the two kinds of product; they are first compared with the library's products on
 * seeded sample points and later serve as the maps that the iterated orbits must follow. The
 * fixture shares one parameter set and one orbit stack between calls: an iteration routine fills
 * the stack and a normal routine reads it, so the iteration has to run first with the same
 * parameters.
 */
#include "backend/math/hypercomplex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace
{

using qel::cmplx;
using qel::Vector3d;
typedef std::complex<double> C;

// Component 0 is the real part, and 1 to 3 belong to i, j and k. Wrapping the array lets it be
// returned and copied by value, while v can still be passed to routines that take plain double
// pointers.
struct Q4
{
    double v[4];
};

std::vector<Q4> Samples()
{
    // The fixed seed repeats the same points on each run, so a failure reported by its index can
    // be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<Q4> s;
    for (int i = 0; i < 40; ++i)
        s.push_back({{u(random), u(random), u(random), u(random)}});
    return s;
}

// Hamilton's product in scalar-and-vector form: (s t - u.v, s v + t u + u x v).
Q4 HamiltonProduct(const Q4& a, const Q4& b)
{
    const double s = a.v[0], t = b.v[0];
    // The vector part of b is called w here; it is the v of the formula above.
    const double u[3] = {a.v[1], a.v[2], a.v[3]}, w[3] = {b.v[1], b.v[2], b.v[3]};
    const double cross[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    return {{s * t - (u[0] * w[0] + u[1] * w[1] + u[2] * w[2]), s * w[0] + t * u[0] + cross[0],
             s * w[1] + t * u[1] + cross[1], s * w[2] + t * u[2] + cross[2]}};
}

// The hypercomplex number as its two complex halves, where the product is
// taken half by half.
void ToPair(const Q4& q, C& c1, C& c2)
{
    // The first half replaces both i and j by the complex i and k by -1; the second replaces j by
    // -i and k by 1. Both respect i j = j i = k and k k = 1, which is why products can be taken
    // separately in each half.
    c1 = C(q.v[0] - q.v[3], q.v[1] + q.v[2]);
    c2 = C(q.v[0] + q.v[3], q.v[1] - q.v[2]);
}

Q4 FromPair(const C& c1, const C& c2)
{
    // Undoes ToPair by sums and differences. For (1, 2, 3, 4) the halves are -3 + 5i and 5 - i,
    // and the sums 2 and 4 and the differences 6 and 8, each halved, give 1, 2, 3 and 4 again.
    return {{(c1.real() + c2.real()) / 2, (c1.imag() + c2.imag()) / 2, (c1.imag() - c2.imag()) / 2,
             (c2.real() - c1.real()) / 2}};
}

Q4 PairProduct(const Q4& a, const Q4& b)
{
    C a1, a2, b1, b2;
    ToPair(a, a1, a2);
    ToPair(b, b1, b2);
    return FromPair(a1 * b1, a2 * b2);
}

// A tolerance of 0 demands equal values, which the callers use where no rounding can occur or
// where a result must not have been touched.
void ExpectNear(const Q4& got, const Q4& expected, double tolerance)
{
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(got.v[k], expected.v[k], tolerance) << "component " << k;
}

Q4 Quat(const Q4& a, const Q4& b)
{
    // The result is left uninitialized on purpose to keep the wrapper plain: the routine has to
    // write all four components, and it never aliases an operand here.
    Q4 r;
    qel::Quaternion_Mult(r.v, a.v, b.v);
    return r;
}

Q4 Hyper(const Q4& a, const Q4& b)
{
    Q4 r;
    qel::HCompl_Mult(r.v, a.v, b.v);
    return r;
}

TEST(HypercomplexAlgebra, QuaternionProductIsHamiltonsAndAssociative)
{
    const std::vector<Q4> s = Samples();
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
    {
        SCOPED_TRACE(i);
        ExpectNear(Quat(s[i], s[i + 1]), HamiltonProduct(s[i], s[i + 1]), 1e-12);
        // Nested products reach larger values and round more often, so associativity gets ten
        // times the tolerance of a single product.
        ExpectNear(Quat(Quat(s[i], s[i + 1]), s[i + 2]), Quat(s[i], Quat(s[i + 1], s[i + 2])), 1e-11);
    }
    // Not commutative: i j = k = -j i.
    const Q4 i{{0, 1, 0, 0}}, j{{0, 0, 1, 0}};
    ExpectNear(Quat(i, j), Q4{{0, 0, 0, 1}}, 0.0);
    ExpectNear(Quat(j, i), Q4{{0, 0, 0, -1}}, 0.0);
}

TEST(HypercomplexAlgebra, HypercomplexProductIsThePairProductAndCommutes)
{
    const std::vector<Q4> s = Samples();
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
    {
        SCOPED_TRACE(i);
        ExpectNear(Hyper(s[i], s[i + 1]), PairProduct(s[i], s[i + 1]), 1e-12);
        ExpectNear(Hyper(s[i], s[i + 1]), Hyper(s[i + 1], s[i]), 1e-12);
        ExpectNear(Hyper(Hyper(s[i], s[i + 1]), s[i + 2]), Hyper(s[i], Hyper(s[i + 1], s[i + 2])), 1e-11);
    }
}

TEST(HypercomplexAlgebra, ReciprocalInvertsAndRefusesTheNullCone)
{
    for (const Q4& q : Samples())
    {
        Q4 r;
        ASSERT_TRUE(qel::HCompl_Reciprocal(r.v, q.v));
        C q1, q2;
        ToPair(q, q1, q2);
        // The inverse is taken in each half separately. A half close to zero has a large
        // reciprocal that magnifies rounding, hence the wider tolerance.
        ExpectNear(r, FromPair(1.0 / q1, 1.0 / q2), 1e-9);
    }
    // (1, 0, 0, 1) has the complex half 0: no inverse, and the result is
    // left alone.
    Q4 r{{5, 5, 5, 5}};
    // Its halves are (1 - 1) + 0i = 0 and (1 + 1) + 0i = 2, and one zero half is enough to rule
    // out an inverse. The fives make any write to r visible.
    const Q4 q{{1, 0, 0, 1}};
    EXPECT_FALSE(qel::HCompl_Reciprocal(r.v, q.v));
    ExpectNear(r, Q4{{5, 5, 5, 5}}, 0.0);
}

// ---- The complex functions ----

C Call(qel::Complex_Function_Method f, const C& z, const C& e = C(0, 0))
{
    // Every function in the list shares one signature with a second operand. Only the power tests
    // pass one; the others leave it at 0.
    const cmplx a{z.real(), z.imag()}, x{e.real(), e.imag()};
    // The starting value is far from the expected results, so a component that the function fails
    // to write shows up.
    cmplx r{-99.0, -99.0};
    f(&r, &a, &x);
    return C(r.x, r.y);
}

TEST(ComplexFunctions, AgreeWithStdComplexAwayFromPolesAndCuts)
{
    struct Case
    {
        const char* name;
        int index;
        C (*expected)(const C&);
    };
    // The index is the position in Complex_Function_List, so the table also fixes the order of
    // that list: reordering it breaks these cases. The inverse cosines are tested separately by
    // name.
    const Case cases[] = {
        {"exp", 0, [](const C& z) { return std::exp(z); }},
        {"ln", 1, [](const C& z) { return std::log(z); }},
        {"sin", 2, [](const C& z) { return std::sin(z); }},
        {"asin", 3, [](const C& z) { return std::asin(z); }},
        {"cos", 4, [](const C& z) { return std::cos(z); }},
        {"tan", 6, [](const C& z) { return std::tan(z); }},
        {"atan", 7, [](const C& z) { return std::atan(z); }},
        {"sinh", 8, [](const C& z) { return std::sinh(z); }},
        {"asinh", 9, [](const C& z) { return std::asinh(z); }},
        {"cosh", 10, [](const C& z) { return std::cosh(z); }},
        {"tanh", 12, [](const C& z) { return std::tanh(z); }},
        {"atanh", 13, [](const C& z) { return std::atanh(z); }},
    };
    // Neither axis is on the grid: the branch cuts lie on them.
    const double values[] = {-1.7, -0.9, -0.35, 0.2, 0.6, 1.3};
    for (const Case& c : cases)
        for (double a : values)
            for (double b : values)
            {
                const C z(a, b);
                const C got = Call(qel::Complex_Function_List[c.index], z);
                const C expected = c.expected(z);
                EXPECT_NEAR(got.real(), expected.real(), 1e-9) << c.name << " at " << z;
                EXPECT_NEAR(got.imag(), expected.imag(), 1e-9) << c.name << " at " << z;
            }
}

TEST(ComplexFunctions, InverseCosinesInvertTheirFunctions)
{
    // acos and acosh are ln(z + sqrt(z^2 - 1)) times -i or 1, a sheet that is
    // the negative of the principal value over part of the plane: what holds
    // everywhere is that they invert cos and cosh.
    const double values[] = {-1.7, -0.9, -0.35, 0.2, 0.6, 1.3};
    for (double a : values)
        for (double b : values)
        {
            const C z(a, b);
            // Applying cos or cosh last makes the check independent of the sheet, because both are
            // even: w and -w lead back to the same z. The opposite order would depend on which
            // sheet was chosen.
            const C c = std::cos(Call(qel::Complex_ACos, z)), h = std::cosh(Call(qel::Complex_ACosh, z));
            EXPECT_NEAR(std::abs(c - z), 0.0, 1e-9) << "acos at " << z;
            EXPECT_NEAR(std::abs(h - z), 0.0, 1e-9) << "acosh at " << z;
        }
}

TEST(ComplexFunctions, PowerAgreesWithStdComplexAndVanishesAtZeroAndFarBelow)
{
    const C exponents[] = {C(2, 0), C(0.5, 0), C(-1.5, 0.7), C(0.3, -2)};
    for (const C& e : exponents)
        for (const C& z : {C(0.7, -1.2), C(-1.1, 0.4), C(2, 3)})
        {
            const C got = Call(qel::Complex_Pwr, z, e), expected = std::pow(z, e);
            EXPECT_NEAR(got.real(), expected.real(), 1e-9) << z << "^" << e;
            EXPECT_NEAR(got.imag(), expected.imag(), 1e-9) << z << "^" << e;
        }
    // A zero base gives zero even though the exponent's real part is negative, where the
    // mathematical power grows without bound.
    EXPECT_EQ(Call(qel::Complex_Pwr, C(0, 0), C(-3, 1)), C(0, 0));
    // ln|z| Re e = ln(1e-100) * 3 < -690: zero rather than an underflow.
    EXPECT_EQ(Call(qel::Complex_Pwr, C(1e-100, 0), C(3, 0)), C(0, 0));
}

TEST(ComplexFunctions, DefinedValuesOnTheAxesAndAtThePoles)
{
    const double big = qel::kComplexPoleValue;
    struct Case
    {
        const char* name;
        qel::Complex_Function_Method f;
        C z, expected;
    };
    const double halfPi = std::numbers::pi / 2;
    const Case cases[] = {
        // Poles: a large value of the limit's sign.
        {"tan at pi/2", qel::Complex_Tan, C(halfPi, 0), C(big, 0)},
        {"tanh at i pi/2", qel::Complex_Tanh, C(0, halfPi), C(0, big)},
        {"atanh at 1", qel::Complex_ATanh, C(1, 0), C(big, 0)},
        {"atanh at -1", qel::Complex_ATanh, C(-1, 0), C(-big, 0)},
        // The axis cases of atan and atanh.
        {"atan of 0", qel::Complex_ATan, C(0, 0), C(0, 0)},
        {"atan of a real", qel::Complex_ATan, C(0.5, 0), C(std::atan(0.5), 0)},
        {"atan of i b, |b| < 1", qel::Complex_ATan, C(0, 0.5), C(0, std::atanh(0.5))},
        {"atanh of i b", qel::Complex_ATanh, C(0, 2), C(0, std::atan(2.0))},
        {"atanh of a real inside", qel::Complex_ATanh, C(-0.5, 0), C(std::atanh(-0.5), 0)},
    };
    for (const Case& c : cases)
    {
        const C got = Call(c.f, c.z);
        // The tolerance grows with the expected value, so the same check serves both the pole
        // value and results near 0.
        EXPECT_NEAR(got.real(), c.expected.real(), 1e-12 * (1 + std::abs(c.expected.real()))) << c.name;
        EXPECT_NEAR(got.imag(), c.expected.imag(), 1e-12 * (1 + std::abs(c.expected.imag()))) << c.name;
    }
}

// ---- The iteration routines ----

class FractalRoutines : public ::testing::Test
{
protected:
    // Serves as both the iteration limit and the last stack index. An orbit has its starting point
    // plus kN iterates, so each row needs kN + 1 entries.
    static constexpr int kN = 6;
    FractalRoutines()
    {
        // The routines take an array of row pointers, indexed first by component and then by
        // iteration. The pointers lead into this object's own storage.
        for (int k = 0; k < 4; ++k)
            stack[k] = storage[k];
        f.max_iteration = kN;
        // The limit is compared with the squared length: the far point below has 9 + 4 + 4 + 0.09
        // = 17.09 and so is outside from the start.
        f.exit_value = 16.0;
        f.precision = 0.01;
        f.slice_distance = 0.3; // w = 0.3 everywhere
        f.julia_parameter[0] = -0.2;
        f.julia_parameter[1] = 0.4;
        f.julia_parameter[2] = 0.1;
        f.julia_parameter[3] = -0.3;
    }
    Q4 At(int i) const { return {{stack[0][i], stack[1][i], stack[2][i], stack[3][i]}}; }
    Q4 C4() const
    {
        return {{f.julia_parameter[0], f.julia_parameter[1], f.julia_parameter[2], f.julia_parameter[3]}};
    }
    static Q4 Add(const Q4& a, const Q4& b)
    {
        return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
    }
    static double Norm(const Q4& q)
    {
        return q.v[0] * q.v[0] + q.v[1] * q.v[1] + q.v[2] * q.v[2] + q.v[3] * q.v[3];
    }

    // |q_n|^2 of the point's orbit under q -> map(q) + c, by the test's own
    // arithmetic.
    template <class Map> double OrbitNorm(const Vector3d& p, int n, Map map) const
    {
        // The fourth component is written out as 0.3 and must match slice_distance; a test that
        // changes the slice cannot use this helper as it stands.
        Q4 q{{p[0], p[1], p[2], 0.3}};
        for (int i = 0; i < n; ++i)
            q = Add(map(q), C4());
        return Norm(q);
    }

    qel::Fractal_Data f;
    double storage[4][kN + 1];
    double* stack[4];
};

TEST_F(FractalRoutines, OrbitsFollowTheirMapsAndRecordEveryMember)
{
    const Vector3d p(0.1, -0.2, 0.25);
    struct Case
    {
        const char* name;
        qel::Fractal_Iteration_Method iterate;
        Q4 (*map)(const Q4&);
    };
    const Case cases[] = {
        {"quaternion sqr", qel::Iteration_Julia, [](const Q4& q) { return HamiltonProduct(q, q); }},
        {"quaternion cube", qel::Iteration_z3,
         [](const Q4& q) { return HamiltonProduct(q, HamiltonProduct(q, q)); }},
        {"hypercomplex sqr", qel::Iteration_HCompl, [](const Q4& q) { return PairProduct(q, q); }},
        {"hypercomplex cube", qel::Iteration_HCompl_z3,
         [](const Q4& q) { return PairProduct(q, PairProduct(q, q)); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A return value of 1 means the orbit stayed within the limit for all iterations, so that
        // the whole stack can be compared. An escape would end the recording early.
        ASSERT_EQ(c.iterate(p, &f, stack), 1);
        Q4 q{{p[0], p[1], p[2], 0.3}};
        for (int i = 0; i <= kN; ++i)
        {
            // The comparison comes before the step, so i = 0 checks the starting point itself and
            // i = 6 the last iterate.
            ExpectNear(At(i), q, 1e-12);
            q = Add(c.map(q), C4());
        }
    }
    // Far out the orbit escapes at once, and the quaternion estimate is then
    // 0.5 ln(l) by itself.
    double d = 0.0;
    const Vector3d far(3.0, 2.0, 2.0);
    EXPECT_EQ(qel::D_Iteration_Julia(far, &f, Vector3d(1, 0, 0), &d, stack), 0);
    EXPECT_NEAR(d, 0.5 * std::log(9 + 4 + 4 + 0.09), 1e-12);
    EXPECT_EQ(qel::D_Iteration_Julia(p, &f, Vector3d(1, 0, 0), &d, stack), 1);
    // For a point that does not escape, the distance is exactly the precision setting, so no
    // tolerance is needed.
    EXPECT_EQ(d, f.precision);
}

TEST_F(FractalRoutines, HypercomplexNormalsAreTheGradientOfTheLastNorm)
{
    // The normal from the orbit up to q_n points along the gradient of
    // |q_n|^2 over (x, y, z), taken here by central differences.
    struct Case
    {
        const char* name;
        qel::Fractal_Iteration_Method iterate;
        qel::Fractal_Normal_Method normal;
        Q4 (*map)(const Q4&);
    };
    const Case cases[] = {
        {"sqr", qel::Iteration_HCompl, qel::Normal_Calc_HCompl,
         [](const Q4& q) { return PairProduct(q, q); }},
        {"cube", qel::Iteration_HCompl_z3, qel::Normal_Calc_HCompl_z3,
         [](const Q4& q) { return PairProduct(q, PairProduct(q, q)); }},
    };
    const Vector3d p(0.31, -0.42, 0.17);
    for (const Case& c : cases)
        for (int n = 1; n <= 3; ++n)
        {
            SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n));
            // The normal routine works only from the recorded orbit, so the stack must hold this
            // point's orbit under this map before the call.
            c.iterate(p, &f, stack);
            Vector3d g;
            c.normal(g, n, &f, stack);
            Vector3d numeric;
            const double h = 1e-6;
            for (int k = 0; k < 3; ++k)
            {
                Vector3d a = p, b = p;
                // Moving the point both ways cancels the first-order error of the difference
                // quotient. The step 1e-6 is small enough for that and still large compared with
                // rounding.
                a[k] += h;
                b[k] -= h;
                numeric[k] = (OrbitNorm(a, n, c.map) - OrbitNorm(b, n, c.map)) / (2 * h);
            }
            // Only the direction counts, as the normal's length is left open. A cosine above
            // 0.9999 allows less than one degree between the two, and a normal pointing the
            // opposite way gives a negative value and fails.
            EXPECT_GT(dot(g, numeric) / (g.length() * numeric.length()), 0.9999);
        }
}

TEST_F(FractalRoutines, ReciprocalWithoutAnInverseUsesZeroThenThePrevious)
{
    // The point (1, 0, 0) on w = 1 has no inverse: before any reciprocal
    // there is none to reuse, so q_1 = 0 + c.
    f.slice_distance = 1.0;
    // The huge limit keeps the orbit from escaping, so both iterates get recorded.
    f.exit_value = 1e30;
    f.max_iteration = 2;
    ASSERT_EQ(qel::Iteration_HCompl_Reciprocal(Vector3d(1, 0, 0), &f, stack), 1);
    ExpectNear(At(1), C4(), 0.0);
    Q4 r;
    const Q4 c = C4();
    // The halves of c are 0.1 + 0.5i and -0.5 + 0.3i. Neither is zero, so the second step has an
    // ordinary inverse and q_2 = 1/c + c.
    ASSERT_TRUE(qel::HCompl_Reciprocal(r.v, c.v));
    ExpectNear(At(2), Add(r, c), 1e-12);
    Vector3d g;
    qel::Normal_Calc_HCompl_Reciprocal(g, 2, &f, stack);
    // The orbit up to q_2 includes the starting point without an inverse, so the normal must cope
    // with that step and still come out finite.
    EXPECT_TRUE(std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]));
}

} // namespace
