/*
 * Checks the fractal shape's hits, inside answers, bounds and choice of routines against a second
 * implementation of the same iteration. Set holds the parameters and decides membership with plain
 * quaternion or complex arithmetic; Make turns a Set into a configured Fractal. Tests copy the
 * fractal's exit value back into the Set before asking it anything, then compare hits with a slow
 * march along the ray or test points just before and after a hit. Each test runs with an iteration
 * stack that the fixture gives to the thread.
 */
#include "backend/shape/fractal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Fractal;
using qel::Vector3d;
typedef qel_test::ObjectPtr<Fractal> FractalPtr;
typedef std::complex<double> C;

// Component 0 is the real part and 1 to 3 are the imaginary parts, for both algebras.
struct Q4
{
    double v[4];
};

// ---- An independent twin: the orbit by the test's own arithmetic ----

Q4 Hamilton(const Q4& a, const Q4& b)
{
    // Splits each factor into a real part and a vector, giving s t - u.w for the real part and s w
    // + t u + u x w for the rest. The cross product makes the order matter: i times j is k, j
    // times i is -k.
    const double s = a.v[0], t = b.v[0];
    const double u[3] = {a.v[1], a.v[2], a.v[3]}, w[3] = {b.v[1], b.v[2], b.v[3]};
    return {{s * t - (u[0] * w[0] + u[1] * w[1] + u[2] * w[2]),
             s * w[0] + t * u[0] + u[1] * w[2] - u[2] * w[1], s * w[1] + t * u[1] + u[2] * w[0] - u[0] * w[2],
             s * w[2] + t * u[2] + u[0] * w[1] - u[1] * w[0]}};
}

// A hypercomplex number is a pair of complex numbers, mapped half by half.
template <class F> Q4 PairMap(const Q4& q, F f)
{
    // The halves are (a - d) + (b + c)i and (a + d) + (b - c)i, and the return undoes this by half
    // sums and half differences. For (1, 2, 3, 4) they are -3 + 5i and 5 - i, which the identity
    // map would turn back into (1, 2, 3, 4).
    const C c1 = f(C(q.v[0] - q.v[3], q.v[1] + q.v[2])), c2 = f(C(q.v[0] + q.v[3], q.v[1] - q.v[2]));
    return {{(c1.real() + c2.real()) / 2, (c1.imag() + c2.imag()) / 2, (c1.imag() - c2.imag()) / 2,
             (c2.real() - c1.real()) / 2}};
}

enum Family
{
    QuatSqr,
    QuatCube,
    HyperSqr,
    HyperCube,
    // Handled by the default branch in Set::Inside, so a family added without its own case there
    // would be iterated as a sine.
    HyperSin
};

// The c values are added after each map, n is the number of rounds, and slice with distance picks
// the three-dimensional cut through four-dimensional space. The exit bound applies to the squared
// length, and the values written in the tables are replaced from the fractal before use.
struct Set
{
    Family family;
    double c[4];
    int n;
    double slice[4]; // normalised
    double distance;
    double exit;

    bool Inside(const Vector3d& p) const
    {
        // The fourth component is solved from slice . q = distance, so slice[3] must not be zero.
        // With slice (0, 0.7071, 0, 0.7071) and distance 0.2 the origin gets about 0.283.
        Q4 q{{p[0], p[1], p[2], (distance - slice[0] * p[0] - slice[1] * p[1] - slice[2] * p[2]) / slice[3]}};
        for (int i = 0; i < n; ++i)
        {
            // Tested before each map, so the start point is checked and the result of the last
            // round is not. A value equal to the bound still counts as inside.
            if (q.v[0] * q.v[0] + q.v[1] * q.v[1] + q.v[2] * q.v[2] + q.v[3] * q.v[3] > exit)
                return false;
            Q4 m;
            switch (family)
            {
            case QuatSqr:
                m = Hamilton(q, q);
                break;
            case QuatCube:
                // Powers of one quaternion commute, so the grouping of the cube doesn't matter.
                m = Hamilton(q, Hamilton(q, q));
                break;
            case HyperSqr:
                m = PairMap(q, [](const C& z) { return z * z; });
                break;
            case HyperCube:
                m = PairMap(q, [](const C& z) { return z * z * z; });
                break;
            default:
                m = PairMap(q, [](const C& z) { return std::sin(z); });
                break;
            }
            for (int k = 0; k < 4; ++k)
                q.v[k] = m.v[k] + c[k];
        }
        return true;
    }
};

// The first depth beyond start where the state changes, marching in steps
// of h; -1 when none before end.
double BruteFirstChange(const Set& s, const Vector3d& o, const Vector3d& d, double start, double end,
                        double h)
{
    // Works from either side, since only a change from the starting state counts. The answer is
    // the first sample past the crossing, up to h too deep, and two crossings within one step go
    // unseen.
    const bool first = s.Inside(o + d * start);
    for (double t = start + h; t < end; t += h)
        if (s.Inside(o + d * t) != first)
            return t;
    return -1.0;
}

class FractalTest : public qel_test::ShapeTest
{
protected:
    static constexpr int kStack = 64;
    // The iteration works on storage held by the thread, so it's allocated before any test body
    // runs. The sets here use at most 8 iterations, well below its 64 entries.
    FractalTest() { Fractal::Allocate_Iteration_Stack(Thread()->Fractal_IStack, kStack); }

    static FractalPtr Make(const Set& s, double precision)
    {
        FractalPtr f(new Fractal());
        for (int k = 0; k < 4; ++k)
        {
            f->julia_parameter[k] = s.c[k];
            f->slice[k] = s.slice[k];
        }
        f->slice_distance = s.distance;
        f->max_iteration = s.n;
        f->precision = precision;
        switch (s.family)
        {
        // Relies on a new Fractal already being a quaternion square.
        case QuatSqr:
            break;
        case QuatCube:
            f->function_type = Fractal::CUBE_STYPE;
            break;
        case HyperSqr:
            f->algebra = Fractal::HYPERCOMPLEX_TYPE;
            break;
        case HyperCube:
            f->algebra = Fractal::HYPERCOMPLEX_TYPE;
            f->function_type = Fractal::CUBE_STYPE;
            break;
        case HyperSin:
            f->algebra = Fractal::HYPERCOMPLEX_TYPE;
            f->function_type = 2;
            break;
        }
        // Must follow all the assignments: it derives the radius, exit value and routines from
        // them.
        f->SetUp_Fractal();
        return f;
    }

    static Set Quaternion(int n)
    {
        // The slice is the hyperplane where the fourth component is 0. Exit is left at 0, which
        // would put every point but the origin outside, so callers must fill it in first.
        return {QuatSqr, {-0.083, 0.0, -0.83, -0.025}, n, {0, 0, 0, 1}, 0.0, 0.0};
    }
};

// Rays from z = -3 towards points of the plane z = 0.
std::vector<Vector3d> Targets()
{
    return {Vector3d(0, 0, 0),      Vector3d(0.3, 0.1, 0), Vector3d(-0.4, 0.3, 0),
            Vector3d(0.1, -0.5, 0), Vector3d(0.5, 0.5, 0), Vector3d(-0.2, -0.2, 0)};
}

TEST_F(FractalTest, HitsAgreeWithABruteMarchAndLieOnTheBoundary)
{
    // Makes the tilted slice (0, s2, 0, s2) a unit vector, as 0.5 + 0.5 = 1.
    const double s2 = std::sqrt(0.5);
    struct Case
    {
        const char* name;
        Set set;
        double precision;
    };
    std::vector<Case> cases = {
        {"quaternion sqr, 8 iterations", Quaternion(8), 0.01},
        {"quaternion sqr, 3 iterations", Quaternion(3), 0.01},
        {"quaternion sqr, coarse precision", Quaternion(8), 0.1},
        {"quaternion cube", {QuatCube, {-0.3, 0.2, 0.1, 0.0}, 6, {0, 0, 0, 1}, 0.0, 0.0}, 0.01},
        {"quaternion on a tilted slice", {QuatSqr, {-0.4, 0.3, 0.1, 0.2}, 6, {0, s2, 0, s2}, 0.2, 0.0}, 0.01},
        {"hypercomplex sqr", {HyperSqr, {-0.3, 0.1, 0.2, 0.1}, 6, {0, 0, 0, 1}, 0.0, 16.0}, 0.01},
        {"hypercomplex cube", {HyperCube, {-0.1, 0.2, 0.0, 0.1}, 6, {0, 0, 0, 1}, 0.0, 16.0}, 0.01},
        {"hypercomplex sin", {HyperSin, {0.4, 0.1, 0.0, 0.0}, 6, {0, 0, 0, 1}, 0.1, 16.0}, 0.01},
    };
    int hits = 0;
    // Not const, because the exit bound is written into each case below.
    for (Case& c : cases)
    {
        FractalPtr f = Make(c.set, c.precision);
        c.set.exit = f->exit_value;
        for (const Vector3d& target : Targets())
        {
            SCOPED_TRACE(std::string(c.name) + " towards " + std::to_string(target[0]) + ", " +
                         std::to_string(target[1]));
            const Vector3d o(0, 0, -3);
            const Vector3d d = (target - o).normalized();
            const std::vector<qel::Intersection> found = HitsOf(*f, qel::Ray(o, d));
            // The origin lies 3 from the centre and the largest bounding radius is 4, so 7 units
            // take any ray past the far side.
            const double expected = BruteFirstChange(c.set, o, d, 0.0, 7.0, 1e-3);
            if (expected < 0)
            {
                EXPECT_TRUE(found.empty());
                continue;
            }
            // Outside a compound only the nearest crossing is reported, even where the ray goes on
            // through the set.
            ASSERT_EQ(found.size(), 1u);
            const qel::Intersection& hit = found[0];
            if (c.precision > 0.05)
                // A step this long may pass over a thin part of the set; the
                // hit is then a later crossing.
                EXPECT_GT(hit.depth, expected - 2e-3);
            else
                EXPECT_NEAR(hit.depth, expected, 2e-3);
            EXPECT_NEAR((hit.point - (o + d * hit.depth)).length(), 0.0, 1e-9);
            // Points 1e-5 to each side must disagree, which pins the hit to the boundary far more
            // tightly than the march can.
            EXPECT_TRUE(c.set.Inside(hit.point + d * 1e-5)) << "just beyond the hit is inside";
            EXPECT_FALSE(c.set.Inside(hit.point - d * 1e-5)) << "just before the hit is outside";
            ASSERT_TRUE(hit.hasNormal);
            EXPECT_NEAR(hit.normal.length(), 1.0, 1e-9);
            // The function family's normal is built from F(q) itself rather
            // than from its derivative, and need not face the ray.
            if (c.set.family != HyperSin)
            {
                EXPECT_LT(dot(hit.normal, d), 0.0) << "the normal faces the ray";
            }
            ++hits;
        }
    }
    // Misses skip the checks above, so this keeps the test from passing on empty results: 8 sets
    // with 6 targets make 48 rays.
    EXPECT_GT(hits, 30);
}

TEST_F(FractalTest, TransformedFractalsHitWhereTheirObjectSpaceRaysDo)
{
    // Scaled by 2 and moved: the world depth is twice the object depth.
    FractalPtr plain = Make(Quaternion(8), 0.01);
    FractalPtr moved = Make(Quaternion(8), 0.01);
    // Scaling first gives world = 2 p + (1, 0, 0), the same mapping used for the ray's origin
    // below. Uniform scaling leaves directions and normals unchanged.
    ScaleBy(moved.get(), 2, 2, 2);
    TranslateBy(moved.get(), 1, 0, 0);
    const Vector3d o(0, 0, -3), d = Vector3d(0.1, 0.05, 1).normalized();
    const auto expected = HitsOf(*plain, qel::Ray(o, d));
    const auto got = HitsOf(*moved, qel::Ray(o * 2.0 + Vector3d(1, 0, 0), d));
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].depth, 2 * expected[0].depth, 1e-6);
    EXPECT_NEAR((got[0].point - (expected[0].point * 2.0 + Vector3d(1, 0, 0))).length(), 0.0, 1e-5);
    EXPECT_NEAR((got[0].normal - expected[0].normal).length(), 0.0, 1e-6);
    EXPECT_TRUE(qel_test::InBox(moved->bbox, got[0].point));
}

TEST_F(FractalTest, InsideACompoundEveryCrossingIsReported)
{
    Set s = Quaternion(8);
    FractalPtr f = Make(s, 0.01);
    s.exit = f->exit_value;
    const Vector3d o(0, 0, -3), d(0, 0, 1);
    ASSERT_EQ(HitsOf(*f, qel::Ray(o, d)).size(), 1u);
    // The same ray and object are used again, so the additional hits come from the child flag
    // alone.
    f->Type |= qel::OBJ_CHILD;
    const auto hits = HitsOf(*f, qel::Ray(o, d));
    ASSERT_GE(hits.size(), 2u);
    // The crossings alternate into and out of the set.
    for (std::size_t i = 0; i < hits.size(); ++i)
    {
        SCOPED_TRACE(i);
        // The origin is outside the set, so even indices enter it and odd ones leave.
        EXPECT_EQ(s.Inside(hits[i].point + d * 1e-5), i % 2 == 0);
        EXPECT_EQ(s.Inside(hits[i].point - d * 1e-5), i % 2 == 1);
    }
}

TEST_F(FractalTest, RaysThatMissTheBoundStartInsideOrLeave)
{
    Set s = Quaternion(8);
    FractalPtr f = Make(s, 0.01);
    s.exit = f->exit_value;
    const double r = std::sqrt(f->radius_squared);
    // Passing beside the bounding sphere, and leaving it behind the origin.
    EXPECT_TRUE(HitsOf(*f, qel::Ray(Vector3d(r + 0.01, 0, -3), Vector3d(0, 0, 1))).empty());
    EXPECT_TRUE(HitsOf(*f, qel::Ray(Vector3d(0, 0, r + 1), Vector3d(0, 0, 1))).empty());
    // Starts just within the sphere, where the remaining 1e-8 of path is too short to give a hit.
    EXPECT_TRUE(HitsOf(*f, qel::Ray(Vector3d(0, 0, r - 1e-8), Vector3d(0, 0, 1))).empty());
    // From inside the set the first hit is where the ray leaves it.
    const Vector3d o(0, 0, 0), d(0, 0, 1);
    ASSERT_TRUE(s.Inside(o));
    const auto hits = HitsOf(*f, qel::Ray(o, d));
    ASSERT_EQ(hits.size(), 1u);
    // Beginning at 2e-7 rather than 0 steps off the origin, and the tolerance is two march steps
    // of 1e-4.
    EXPECT_NEAR(hits[0].depth, BruteFirstChange(s, o, d, 2e-7, r, 1e-4), 2e-4);
    EXPECT_FALSE(s.Inside(hits[0].point + d * 1e-5));
    // A world direction of zero length in object space gives no hit.
    ScaleBy(f.get(), 2, 2, 2);
    EXPECT_TRUE(HitsOf(*f, qel::Ray(Vector3d(0, 0, -3), Vector3d(0, 0, 0))).empty());
}

TEST_F(FractalTest, InsideFollowsTheSetAndTheInversionThroughTransforms)
{
    Set s = Quaternion(8);
    FractalPtr f = Make(s, 0.01);
    s.exit = f->exit_value;
    const std::vector<Vector3d> points = {Vector3d(0, 0, 0), Vector3d(0.2, 0.1, 0.3), Vector3d(1.5, 0, 0),
                                          Vector3d(5, 5, 5), Vector3d(0, 0.6, 0)};
    TranslateBy(f.get(), 0, 1, 0);
    auto expect = [&](bool inverted)
    {
        for (const Vector3d& p : points)
        {
            const Vector3d world = p + Vector3d(0, 1, 0);
            // Comparing with != flips the expected answer when inverted, including for (5, 5, 5),
            // far outside the bound.
            EXPECT_EQ(f->Inside(world.data(), Thread()), s.Inside(p) != inverted)
                << p[0] << ", " << p[1] << ", " << p[2] << " inverted " << inverted;
        }
    };
    expect(false);
    // Inverted, then transformed: the inversion stays.
    f->Invert();
    // The two moves cancel, so the offset of 1 in y used in the check stays valid.
    TranslateBy(f.get(), 0, 0.5, 0);
    TranslateBy(f.get(), 0, -0.5, 0);
    expect(true);
    f->Invert();
    expect(false);
}

TEST_F(FractalTest, BoundsAndRoutinesFollowTheAlgebra)
{
    FractalPtr f(new Fractal());
    f->julia_parameter[0] = 0;
    f->SetUp_Fractal();
    // The radius is 1.0000001 plus the size of the first parameter, which 0.9999999 brings to 2
    // and a square of 4. The exit value sits 1e-7 above the squared radius.
    EXPECT_EQ(f->radius_squared, 1.0000001 * 1.0000001);
    EXPECT_EQ(f->exit_value, 1.0000001 * 1.0000001 + 1e-7);
    f->julia_parameter[0] = 0.9999999;
    f->SetUp_Fractal();
    EXPECT_EQ(f->radius_squared, 4.0);
    EXPECT_EQ(f->exit_value, 4.0 + 1e-7);
    f->algebra = Fractal::HYPERCOMPLEX_TYPE;
    // These types have no routine of their own, so all must get the general one; the hypercomplex
    // bounds are a fixed 16 whatever the parameter.
    for (int type : {-1, 15, 18})
    {
        f->function_type = type;
        f->SetUp_Fractal();
        EXPECT_EQ(f->iteration_method, &qel::Iteration_HCompl) << type;
        EXPECT_EQ(f->radius_squared, 16.0);
        EXPECT_EQ(f->exit_value, 16.0);
    }
    f->function_type = Fractal::CUBE_STYPE;
    f->SetUp_Fractal();
    EXPECT_EQ(f->normal_calc_method, &qel::Normal_Calc_HCompl_z3);

    f->algebra = Fractal::QUATERNION_TYPE;
    f->function_type = Fractal::RECIPROCAL_STYPE;
    try
    {
        f->SetUp_Fractal();
        // Reached only if no exception was thrown, so silent acceptance fails the test.
        ADD_FAILURE() << "quaternion reciprocal accepted";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Illegal function: quaternion only supports sqr and cube");
    }
    // The function type is still the reciprocal refused above, yet the message must now be about
    // the algebra.
    f->algebra = 2;
    try
    {
        f->SetUp_Fractal();
        ADD_FAILURE() << "algebra 2 accepted";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Algebra unknown in fractal.");
    }
}

} // namespace
