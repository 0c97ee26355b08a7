/*
 * Checks polynomial surfaces of order 1 to 35, from storing coefficients by exponent to finding
 * ray hits, normals, inside answers and boxes. The usual path is MakePoly, which fills the terms,
 * may request Sturm sequences and computes the box, after which a table of rays or points goes to
 * the fixture's helpers. Expected depths are roots worked out by hand along each ray, and expected
 * normals are gradients there. Tests that add clipping objects and look at the box have to compute
 * it again, because the one from MakePoly was made without them. Counters keep running between
 * calls, so they are compared with an earlier reading.
 */
#include "backend/shape/poly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Poly;
using qel::Vector3d;
using qel_test::BoxClip;
using qel_test::CountCase;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Poly> PolyPtr;

const Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);
const Vector3d kZero(0, 0, 0);

// One term c x^i y^j z^k.
struct Term
{
    // Exponents of x, y and z. Their sum may not exceed the order passed to MakePoly, otherwise
    // Set_Coeff refuses the term and the build reports a failure.
    unsigned i, j, k;
    double c;
};

// Terms left out of the list keep the zero from the constructor, so a sparse list is enough even
// for high orders. The Sturm flag has to be chosen here when the same surface is wanted with both
// root finders.
PolyPtr MakePoly(int order, const std::vector<Term>& terms, bool sturm = false)
{
    PolyPtr p(new Poly(order));
    // A fatal ASSERT does not compile in a function that returns a value, so a refused term is
    // reported with its exponents and the remaining terms are still stored.
    for (const Term& t : terms)
        EXPECT_TRUE(p->Set_Coeff(t.i, t.j, t.k, t.c)) << t.i << " " << t.j << " " << t.k;
    if (sturm)
        p->Flags |= qel::FLAG_STURM;
    // No clipping object is attached yet, so the box comes out unbounded. A test that pushes clips
    // and then reads the box must call this again.
    p->Compute_BBox();
    return p;
}

// x^2 + y^2 + z^2 - 1 written with the given order.
PolyPtr UnitSphere(int order = 2)
{
    // A higher order leaves the surface the same and only adds zero coefficients: order 2 stores
    // 10 of them, order 4 stores 35. That takes a known sphere through the code for other orders.
    return MakePoly(order, {{2, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 2, 1}, {0, 0, 0, -1}});
}

// The torus about z with major radius 2 and minor radius 0.5:
// (x^2 + y^2 + z^2 + 3.75)^2 - 16 (x^2 + y^2).
PolyPtr Torus(bool sturm)
{
    // Major radius squared minus minor radius squared, 4 - 0.25 = 3.75, the constant inside the
    // squared bracket.
    const double k = 2.0 * 2.0 - 0.5 * 0.5;
    // Expanding the square gives 1 for each fourth power and 2 for each mixed product. The x^2 and
    // y^2 terms get 7.5 - 16 = -8.5, z^2 gets 7.5 and the constant is 14.0625. Check at x = 2.5:
    // 39.0625 - 53.125 + 14.0625 = 0.
    return MakePoly(4,
                    {{4, 0, 0, 1},
                     {0, 4, 0, 1},
                     {0, 0, 4, 1},
                     {2, 2, 0, 2},
                     {2, 0, 2, 2},
                     {0, 2, 2, 2},
                     {2, 0, 0, 2 * k - 16},
                     {0, 2, 0, 2 * k - 16},
                     {0, 0, 2, 2 * k},
                     {0, 0, 0, k * k}},
                    sturm);
}

// ---------------------------------------------------------------------------
// Construction and coefficients.

TEST_F(ShapeTest, PolyConstructedHasZeroCoefficientsAndIdentity)
{
    // Takes in both ends of the accepted range, 1 and 35; the second loop takes their outer
    // neighbours 0 and 36.
    for (int order : {1, 2, 4, 35})
    {
        SCOPED_TRACE(order);
        Poly p(order);
        EXPECT_EQ(p.order, order);
        EXPECT_EQ(p.Type, qel::OBJ_STURM_CAPABLE);
        EXPECT_EQ(p.Flags, 0u);
        EXPECT_TRUE(p.bbox.IsUnbounded());
        ASSERT_NE(p.objectTransform, nullptr);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
            {
                EXPECT_EQ(p.objectTransform->matrix[r][c], r == c ? 1.0 : 0.0);
                EXPECT_EQ(p.objectTransform->inverse[r][c], r == c ? 1.0 : 0.0);
            }
        // The number of exponent triples whose sum is at most the order: 3 * 4 * 5 / 6 = 10 for
        // order 2 and 36 * 37 * 38 / 6 = 8436 for order 35. The division is exact because one of
        // three consecutive integers is a multiple of 3 and at least one is even.
        const int count = (order + 1) * (order + 2) * (order + 3) / 6;
        EXPECT_EQ(Poly::Term_Count(order), count);
        for (int m = 0; m < count; ++m)
            EXPECT_EQ(p.coeffs[m], 0.0) << m;
    }

    // With INT_MAX even order + 1 overflows an int, so the range has to be checked before any size
    // is derived from the order.
    for (int order : {-1, 0, 36, INT_MAX})
    {
        SCOPED_TRACE(order);
        try
        {
            Poly p(order);
            // Reached only when the constructor returns, so a missing exception fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << "no error";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Order of poly is out of range.");
        }
    }
}

TEST_F(ShapeTest, PolyBinomialTableHoldsEveryRowTheOrdersRead)
{
    // Row 35 does not fit 32 bits in its middle; rows up to 37 are read for
    // the coefficient index of orders 33 to 35.
    static_assert(qel::kBinomialRows >= Poly::kMaxOrder + 3);
    // This value still fits an unsigned 32-bit integer, whose largest value is 4294967295. The
    // middle of row 35 no longer does, so a table of 32-bit entries would fail on the next line.
    EXPECT_EQ(qel::binomials[34][17], 2333606220u);
    EXPECT_EQ(qel::binomials[35][17], 4537567650u);
    EXPECT_EQ(qel::binomials[37][18], 17672631900u);
    EXPECT_EQ(qel::binomials[37][3], 7770u);
    EXPECT_EQ(qel::binomials[36][2], 630u);
    // A column beyond the end of its row must read as zero, not as a neighbouring entry.
    EXPECT_EQ(qel::binomials[5][6], 0u);
    // Each row must read the same from both ends, which catches a single wrong entry that the spot
    // checks above miss.
    for (int r = 0; r < qel::kBinomialRows; ++r)
        for (int k = 0; k <= r; ++k)
            ASSERT_EQ(qel::binomials[r][k], qel::binomials[r][r - k]) << r << " " << k;
}

TEST_F(ShapeTest, PolyCoefficientIndexFollowsTheTermOrder)
{
    // The documented order of a quadratic.
    const std::vector<std::vector<unsigned>> quadratic = {{2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 0, 0},
                                                          {0, 2, 0}, {0, 1, 1}, {0, 1, 0}, {0, 0, 2},
                                                          {0, 0, 1}, {0, 0, 0}};
    for (std::size_t m = 0; m < quadratic.size(); ++m)
        EXPECT_EQ(Poly::Coeff_Index(2, quadratic[m][0], quadratic[m][1], quadratic[m][2]), int(m));

    // Every term of every order, the highest ones included, lands at its
    // place in the enumeration.
    for (int order : {1, 3, 4, 33, 34, 35})
    {
        SCOPED_TRACE(order);
        // Counts through the terms with the x exponent falling slowest and the z exponent fastest.
        // The pure power of x is therefore at 0 and the constant comes last.
        int index = 0;
        for (int i = order; i >= 0; --i)
            for (int j = order - i; j >= 0; --j)
                for (int k = order - i - j; k >= 0; --k, ++index)
                    ASSERT_EQ(Poly::Coeff_Index(order, i, j, k), index) << i << " " << j << " " << k;
        // The count after the loops equals the array size, so the indices fill 0 to Term_Count - 1
        // without a gap or a double.
        EXPECT_EQ(index, Poly::Term_Count(order));
    }
}

TEST_F(ShapeTest, PolySetCoeffByExponents)
{
    struct Case
    {
        unsigned i, j, k;
        bool stored;
        // Place where the value must appear. A refused term has -1, which no m equals, so the loop
        // below then demands that every coefficient is still zero.
        int index;
    };
    // For order 3 the places run x^3 at 0, three terms with x^2 at 1 to 3, then x y^2 at 4 and x y
    // z at 5; z^3 is at 16 and the constant at 19. In 32 bits UINT_MAX + 1 is 0 and UINT_MAX +
    // UINT_MAX + 3 is 1, sums that would pass for valid degrees if the exponents were simply
    // added.
    const std::vector<Case> cases = {
        {3, 0, 0, true, 0},
        {0, 0, 0, true, 19},
        {0, 0, 3, true, 16},
        {1, 1, 1, true, 5},
        {3, 1, 0, false, -1},
        {0, 0, 4, false, -1},
        // Exponents that would wrap around in 32 bits.
        {UINT_MAX, 1, 0, false, -1},
        {UINT_MAX, UINT_MAX, 3, false, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.i) + " " + std::to_string(c.j) + " " + std::to_string(c.k));
        Poly p(3);
        EXPECT_EQ(p.Set_Coeff(c.i, c.j, c.k, 2.5), c.stored);
        for (int m = 0; m < Poly::Term_Count(3); ++m)
            EXPECT_EQ(p.coeffs[m], m == c.index ? 2.5 : 0.0) << m;
    }

    // Orders 33 to 35 reach their last coefficient.
    for (int order : {33, 34, 35})
    {
        Poly p(order);
        EXPECT_TRUE(p.Set_Coeff(0, 0, 0, 1.0));
        EXPECT_TRUE(p.Set_Coeff(0, 0, order, 2.0));
        EXPECT_FALSE(p.Set_Coeff(0, 0, order + 1, 3.0));
        // The constant is last and z^order lies order places before it: 8435 and 8400 for order
        // 35. Both values must also survive the refused call before.
        EXPECT_EQ(p.coeffs[Poly::Term_Count(order) - 1], 1.0);
        EXPECT_EQ(p.coeffs[Poly::Term_Count(order) - order - 1], 2.0);
    }
}

// ---------------------------------------------------------------------------
// Rays.

struct SurfaceCase
{
    std::string name;
    int order;
    std::vector<Term> terms;
    std::vector<RayCase> rays;
    // Passed to ExpectCases for the surface built without the Sturm flag. The Sturm pass below
    // uses at least 1e-7 instead.
    double tolerance;
};

TEST_F(ShapeTest, PolySurfacesGiveKnownDepthsAndNormals)
{
    // On the diagonal x = y = z = a the rounded cube demands 3 a^6 = 1, so a is about 0.8327. A
    // ray from (-3, -3, -3) along (1, 1, 1) then hits at 3 - a and 3 + a, about 2.167 and 3.833.
    const double a6 = std::pow(3.0, -1.0 / 6.0);
    // Shared by the quadratic and the cubic case. In the cubic the t^3 coefficient is zero along
    // the ray, so the solver has to go down to degree 2.
    const std::vector<Term> sphere = {{2, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 2, 1}, {0, 0, 0, -1}};
    // P = y - x^3 with gradient (-3x^2, 1, 0), hence the normal (-3, 1, 0) at (1, 1, 0). Its
    // degree along a ray depends on the direction: cubic along x, linear along y and constant
    // along z.
    const std::vector<Term> cubicCurve = {{0, 1, 0, 1}, {3, 0, 0, -1}};
    const std::vector<Term> roundedCube = {{6, 0, 0, 1}, {0, 6, 0, 1}, {0, 0, 6, 1}, {0, 0, 0, -1}};
    // Normals are written as a positive multiple of the gradient, so their sign matters: x^3 - x
    // has slopes 2, -1 and 2 at x = -1, 0 and 1, which turns the middle plane's normal. Depths
    // count in lengths of the given direction. For x + y^6 = 1 at y = 0.5, x is 1 - 1/64 =
    // 0.984375, giving depth 5.984375 from x = -5. For z = 2 from 0.5 with a z step of 4, the
    // depth is 1.5 / 4 = 0.375. A ray on which P is zero throughout gives no hit.
    const std::vector<SurfaceCase> cases = {
        {"plane x = 2",
         1,
         {{1, 0, 0, 1}, {0, 0, 0, -2}},
         {{"towards it", kZero, kX, {{2, kX}}},
          {"oblique, longer direction", kZero, Vector3d(2, 2, 0), {{1, kX}}},
          {"away", kZero, -kX, {}},
          {"parallel", kZero, kY, {}}},
         1e-12},
        {"unit sphere as a quadratic",
         2,
         sphere,
         {{"through the centre", Vector3d(0, 0, -5), kZ, {{4, -kZ}, {6, kZ}}},
          {"from inside", kZero, kY, {{1, kY}}},
          {"from the surface: the root at 0 is dropped", Vector3d(-1, 0, 0), kX, {{2, kX}}},
          {"tangent: the double root is one hit", Vector3d(-5, 1, 0), kX, {{5, kY}}},
          {"behind", Vector3d(0, 0, 5), kZ, {}},
          {"miss", Vector3d(-5, 2, 0), kX, {}}},
         1e-12},
        {"quadratic that is linear along some rays: z = x^2",
         2,
         {{2, 0, 0, 1}, {0, 0, 1, -1}},
         {{"down the axis", Vector3d(0, 0, 5), -kZ, {{5, Vector3d(0, 0, -1)}}},
          {"across", Vector3d(-5, 0, 1), kX, {{4, Vector3d(-2, 0, -1)}, {6, Vector3d(2, 0, -1)}}},
          {"along y: constant", Vector3d(0, -5, 1), kY, {}}},
         1e-12},
        {"unit sphere in a cubic: the cubic term vanishes",
         3,
         sphere,
         {{"through the centre", Vector3d(0, 0, -5), kZ, {{4, -kZ}, {6, kZ}}},
          {"miss", Vector3d(-5, 2, 0), kX, {}}},
         1e-9},
        {"three planes x^3 - x",
         3,
         {{3, 0, 0, 1}, {1, 0, 0, -1}},
         {{"across all three", Vector3d(-5, 0.3, 0.2), kX, {{4, kX}, {5, -kX}, {6, kX}}},
          {"parallel", Vector3d(-5, 0.3, 0.2), kY, {}}},
         1e-9},
        {"cubic curve y = x^3",
         3,
         cubicCurve,
         {{"along x: one real root", Vector3d(-5, 1, 0), kX, {{6, Vector3d(-3, 1, 0)}}},
          {"along y: linear along the ray", Vector3d(1, -5, 0), kY, {{6, Vector3d(-3, 1, 0)}}},
          {"along y, away", Vector3d(1, 5, 0), kY, {}},
          {"along z on the surface: zero all along", Vector3d(1, 1, -5), kZ, {}},
          {"along z off it: constant", Vector3d(0, 1, -5), kZ, {}}},
         1e-9},
        {"quartic x^4 + z = 2",
         4,
         {{0, 0, 1, 1}, {0, 0, 0, -2}, {4, 0, 0, 1}},
         {{"z = 2 along z: linear along the ray", kZero, kZ, {{2, kZ}}},
          {"z = 2 across x: x^4 + z - 2 has two roots",
           Vector3d(-5, 0, 1),
           kX,
           {{4, Vector3d(-4, 0, 1)}, {6, Vector3d(4, 0, 1)}}}},
         1e-9},
        {"rounded cube x^6 + y^6 + z^6 = 1",
         6,
         roundedCube,
         {{"along x", Vector3d(-5, 0, 0), kX, {{4, -kX}, {6, kX}}},
          {"along the diagonal, longer direction",
           Vector3d(-3, -3, -3),
           Vector3d(1, 1, 1),
           {{3 - a6, -Vector3d(1, 1, 1)}, {3 + a6, Vector3d(1, 1, 1)}}},
          {"miss", Vector3d(-5, 1.5, 0), kX, {}}},
         1e-9},
        {"order 6, linear along x: x + y^6 = 1",
         6,
         {{1, 0, 0, 1}, {0, 6, 0, 1}, {0, 0, 0, -1}},
         {{"along x", Vector3d(-5, 0.5, 0), kX, {{5.984375, Vector3d(1, 0.1875, 0)}}},
          {"along z: constant", Vector3d(0, 0.5, -5), kZ, {}}},
         1e-9},
        {"order 35: z^35 = 2^35",
         35,
         {{0, 0, 35, 1}, {0, 0, 0, -std::pow(2.0, 35)}},
         {{"from z = 1", kZ, kZ, {{1, kZ}}},
          {"from z = -1", -kZ, kZ, {{3, kZ}}},
          {"from z = 0.5 obliquely", Vector3d(0, 0, 0.5), Vector3d(3, 0, 4), {{0.375, kZ}}}},
         1e-7},
    };

    for (const SurfaceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        PolyPtr p = MakePoly(c.order, c.terms);
        ExpectCases(*p, c.rays, c.tolerance);

        // Sturm sequences find the same hits, to the solver's accuracy
        // (its bisection over 0 .. 1e7 ends at about 1e-8).
        SCOPED_TRACE("sturm");
        PolyPtr sturm = MakePoly(c.order, c.terms, true);
        // Works on a copy, so the case table keeps its normals. They were checked in the first
        // pass, and the root finder affects them only through the position of the hit.
        std::vector<RayCase> depthsOnly = c.rays;
        for (RayCase& ray : depthsOnly)
            for (ExpectedHit& hit : ray.hits)
                hit.normal.reset();
        ExpectCases(*sturm, depthsOnly, std::max(c.tolerance, 1e-7));
    }
}

TEST_F(ShapeTest, PolyTorusWithAndWithoutSturm)
{
    // The tubes cover distances 1.5 to 2.5 from the z axis, so a ray from x = -5 enters and leaves
    // at 2.5, 3.5, 6.5 and 7.5. The normal at x = -1.5 points into the hole, which is +x.
    const std::vector<RayCase> rays = {
        {"along x through both tubes",
         Vector3d(-5, 0, 0),
         kX,
         {{2.5, -kX}, {3.5, kX}, {6.5, -kX}, {7.5, kX}}},
        {"down through one tube", Vector3d(2, 0, 5), -kZ, {{4.5, kZ}, {5.5, -kZ}}},
        {"through the hole", Vector3d(0, 0, 5), -kZ, {}},
        {"above the torus", Vector3d(-5, 0, 1), kX, {}},
    };
    for (bool sturm : {false, true})
    {
        SCOPED_TRACE(sturm ? "sturm" : "closed form");
        PolyPtr torus = Torus(sturm);
        ExpectCases(*torus, rays, 1e-9);
        // P is -3.9375 at (2, 0, 0), 14.0625 at the centre of the hole and 18.5625 at (3, 0, 0);
        // the negative value is the inside one.
        ExpectInside(*torus, {{"in the tube", Vector3d(2, 0, 0), true},
                              {"in the hole", kZero, false},
                              {"outside", Vector3d(3, 0, 0), false}});
    }
}

TEST_F(ShapeTest, PolyDepthLimitsAreOnTheObjectSpaceRoot)
{
    struct Case
    {
        double k;
        double scale;
        bool hit;
    };
    // The plane x = k (object space), scaled, met from the origin along +x.
    const std::vector<Case> cases = {
        {1e-4, 1, false},
        {2e-4, 1, true},
        {1e9, 1, true},
        // World depth 1e-3, but the object-space root is 1e-4.
        {1e-4, 10, false},
        {2e-4, 10, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.k) + " scaled by " + std::to_string(c.scale));
        PolyPtr p = MakePoly(1, {{1, 0, 0, 1}, {0, 0, 0, -c.k}});
        ScaleBy(p.get(), c.scale, c.scale, c.scale);
        // Reported depths are in world units although the limit is applied before scaling: 2e-4
        // scaled by 10 is expected at 2e-3.
        const double depth = c.k * c.scale;
        // The tolerance grows with the depth, since a fixed 1e-12 is finer than a double can
        // resolve near 1e9; there about 1e-3 is allowed.
        ExpectCase(
            *p,
            {"plane", kZero, kX, c.hit ? std::vector<ExpectedHit>{{depth, kX}} : std::vector<ExpectedHit>{}},
            1e-12 * (1 + depth));
    }
}

TEST_F(ShapeTest, PolyCountsTestsSuccessesAndSolverCalls)
{
    PolyPtr sphere = UnitSphere();
    // Each row ends with the expected hits and the expected successes. From x = 5 the roots are -6
    // and -4: they exist, so the test succeeds, yet both are behind the origin and give no hit.
    ExpectCounts(*sphere, qel::Poly_Tests, qel::Poly_Tests_Succeeded,
                 {{"two hits", Vector3d(-5, 0, 0), kX, 2, 1},
                  {"roots behind: a success without hits", Vector3d(5, 0, 0), kX, 0, 1},
                  {"tangent", Vector3d(-5, 1, 0), kX, 1, 1},
                  {"miss", Vector3d(-5, 2, 0), kX, 0, 0},
                  {"no direction", Vector3d(-5, 0, 0), kZero, 0, 0}});

    PolyPtr clipped = UnitSphere();
    clipped->clippedBy.push_back(BoxClip(Vector3d(0, -10, -10), Vector3d(10, 10, 10)));
    // The last two numbers are the tests made on the clipping object and those it passed. The
    // roots lie at x = -1 and x = 1 and the clip begins at x = 0, so two are tested and one is
    // kept.
    ExpectCounts(*clipped, qel::Poly_Tests, qel::Poly_Tests_Succeeded,
                 {{"one side clipped", Vector3d(-5, 0, 0), kX, 1, 1, 2, 1},
                  {"behind: nothing to clip", Vector3d(5, 0, 0), kX, 0, 1, 0, 0}});

    // A polynomial linear along the ray is a success of the general path.
    PolyPtr curve = MakePoly(3, {{0, 1, 0, 1}, {3, 0, 0, -1}});
    // Along y at x = 1 the polynomial is t - 6, which has one root. Along z at (0, 1) it stays 1,
    // so there is no root and no success.
    ExpectCounts(*curve, qel::Poly_Tests, qel::Poly_Tests_Succeeded,
                 {{"linear along the ray", Vector3d(1, -5, 0), kY, 1, 1},
                  {"constant along the ray", Vector3d(0, 1, -5), kZ, 0, 0}});

    // Orders from 3 go through the shared solver, which counts its calls;
    // a constant along the ray never reaches it.
    const std::uint64_t solved = Counter(qel::Polynomials_Tested);
    // The hits are ignored here, as only the change of the counter matters. The quadratic must
    // leave it alone, the torus must raise it by exactly one, and the constant ray on the cubic
    // must add nothing more.
    HitsOf(*sphere, qel::Ray(Vector3d(-5, 0, 0), kX));
    EXPECT_EQ(Counter(qel::Polynomials_Tested), solved);
    PolyPtr torus = Torus(false);
    HitsOf(*torus, qel::Ray(Vector3d(-5, 0, 0), kX));
    EXPECT_EQ(Counter(qel::Polynomials_Tested), solved + 1);
    HitsOf(*curve, qel::Ray(Vector3d(0, 1, -5), kZ));
    EXPECT_EQ(Counter(qel::Polynomials_Tested), solved + 1);
}

TEST_F(ShapeTest, PolyClippingDropsHitsOutsideTheClip)
{
    PolyPtr torus = Torus(false);
    torus->clippedBy.push_back(BoxClip(Vector3d(0, -10, -10), Vector3d(10, 10, 10)));
    // The dropped hits would be at x = -2.5 and -1.5, outside the box that begins at x = 0; the
    // kept ones are at 1.5 and 2.5.
    ExpectCases(*torus, {{"the near tube is clipped", Vector3d(-5, 0, 0), kX, {{6.5, -kX}, {7.5, kX}}}},
                1e-9);
    // Clipping does not enter the surface's own inside test.
    EXPECT_TRUE(torus->Inside(Vector3d(-2, 0, 0).data(), Thread()));
}

// ---------------------------------------------------------------------------
// Transformations, inside, normals.

TEST_F(ShapeTest, PolyTransformsMoveTheSurface)
{
    // Scaled by 2: world depths 3 and 7.
    PolyPtr scaled = UnitSphere();
    ScaleBy(scaled.get(), 2, 2, 2);
    ExpectCases(*scaled, {{"scaled sphere", Vector3d(0, 0, -5), kZ, {{3, -kZ}, {7, kZ}}}});

    // Scaled non-uniformly: an ellipsoid x^2 / 4 + y^2 = 1, whose normal is
    // the gradient (x / 4, y, z), not the object-space one.
    PolyPtr ellipsoid = UnitSphere(4);
    ScaleBy(ellipsoid.get(), 2, 1, 1);
    // At x = 1 the ellipse leaves y^2 = 1 - 1/4, so h is about 0.866 and the depths from y = -5
    // are about 4.134 and 5.866.
    const double h = std::sqrt(0.75);
    ExpectCases(*ellipsoid,
                {{"along x", Vector3d(-5, 0, 0), kX, {{3, -kX}, {7, kX}}},
                 {"along y at x = 1",
                  Vector3d(1, -5, 0),
                  kY,
                  {{5 - h, Vector3d(0.25, -h, 0)}, {5 + h, Vector3d(0.25, h, 0)}}}},
                1e-9);

    // Rotated about x the torus stands in the xz plane; then moved.
    PolyPtr torus = Torus(true);
    // The rotation has to come first. After the translation it would also swing the centre (0, 10,
    // 0) round the x axis to (0, 0, 10).
    RotateBy(torus.get(), 90, 0, 0);
    TranslateBy(torus.get(), 0, 10, 0);
    ExpectCases(*torus,
                {{"along z through both tubes",
                  Vector3d(0, 10, -5),
                  kZ,
                  {{2.5, -kZ}, {3.5, kZ}, {6.5, -kZ}, {7.5, kZ}}},
                 {"along y through one tube", Vector3d(2, 5, 0), kY, {{4.5, -kY}, {5.5, kY}}},
                 {"where it was", Vector3d(-5, 0, 0), kX, {}}},
                1e-9);
    ExpectInside(*torus, {{"in the moved tube", Vector3d(0, 10, 2), true},
                          {"where the tube was", Vector3d(0, 2, 0), false}});

    // The box stays unbounded without clipping objects.
    EXPECT_TRUE(torus->bbox.IsUnbounded());

    // y = x^3 turned half round z is the same curve; along the turned y axis
    // the cubic and square terms along the ray come out as rounding residue
    // instead of exact zeros, and the ray still meets the surface. The turn
    // negates P, and with it the normal.
    PolyPtr curve = MakePoly(3, {{0, 1, 0, 1}, {3, 0, 0, -1}});
    // Half a turn replaces x and y by -x and -y, so P becomes x^3 - y with gradient (3, -1, 0) at
    // (1, 1, 0). The depth stays 6 from either start.
    RotateBy(curve.get(), 0, 0, 180);
    ExpectCases(*curve,
                {{"along y", Vector3d(1, -5, 0), kY, {{6, Vector3d(3, -1, 0)}}},
                 {"along x", Vector3d(-5, 1, 0), kX, {{6, Vector3d(3, -1, 0)}}}},
                1e-9);
}

TEST_F(ShapeTest, PolyInsideAndInversion)
{
    PolyPtr sphere = UnitSphere();
    // P is 5e-5 here, slightly positive, and the point still counts as inside. At x = 1.01 it is
    // 0.0201, which does not.
    const Vector3d nearSurface(std::sqrt(1 + 5e-5), 0, 0);
    ExpectInside(*sphere, {{"centre", kZero, true},
                           {"on the surface", kX, true},
                           {"within the tolerance outside", nearSurface, true},
                           {"outside", Vector3d(1.01, 0, 0), false}});

    qel::Invert_Object(sphere.get());
    EXPECT_EQ(sphere->Flags & qel::FLAG_INVERTED, qel::FLAG_INVERTED);
    // Inversion is the exact complement of the first table, so the surface itself and the band of
    // tolerance around it now count as outside.
    ExpectInside(*sphere, {{"centre", kZero, false},
                           {"on the surface", kX, false},
                           {"within the tolerance outside", nearSurface, false},
                           {"outside", Vector3d(1.01, 0, 0), true}});
    // The hits and their normals stay as they were.
    ExpectCases(*sphere, {{"through the centre", Vector3d(-5, 0, 0), kX, {{4, -kX}, {6, kX}}}});
    // Inversion is held in the flag alone. The x^2 coefficient and the constant keep their signs,
    // which is why the normals do not turn.
    EXPECT_EQ(sphere->coeffs[0], 1.0);
    EXPECT_EQ(sphere->coeffs[9], -1.0);

    qel::Invert_Object(sphere.get());
    EXPECT_EQ(sphere->Flags & qel::FLAG_INVERTED, 0u);
    EXPECT_TRUE(sphere->Inside(kZero.data(), Thread()));
}

TEST_F(ShapeTest, PolyNormalOfAVanishingGradientIsX)
{
    // The apex of the cone x^2 + y^2 = z^2, in a quadratic and in an order-6
    // polynomial (the general gradient).
    for (int order : {2, 6})
    {
        PolyPtr cone = MakePoly(order, {{2, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 2, -1}});
        // The hit is built by hand at the origin, where every component of the gradient is zero
        // and dividing by its length would give no direction. The x axis is the agreed answer.
        qel::Intersection apex(1.0, kZero, cone.get());
        double n[3] = {0, 0, 0};
        cone->Normal(n, &apex, Thread());
        EXPECT_EQ(Vector3d(n[0], n[1], n[2]), kX) << order;
    }
    // A gradient too large to square still has its direction.
    PolyPtr steep = MakePoly(2, {{0, 1, 0, 1e300}, {1, 0, 0, 1e300}});
    // The gradient is (1e300, 1e300, 0). Its squares, 1e600, overflow a double, so it has to be
    // scaled down before its length is taken; the direction is then (0.7071, 0.7071, 0).
    qel::Intersection hit(1.0, kZero, steep.get());
    double n[3];
    steep->Normal(n, &hit, Thread());
    EXPECT_NEAR(n[0], std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(n[1], std::sqrt(0.5), 1e-12);
    EXPECT_EQ(n[2], 0.0);
}

TEST_F(ShapeTest, PolyUnrolledAndGeneralGradientsAgree)
{
    // A fixed seed gives the same coefficients and points on every run, so a failure can be
    // repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int order = 1; order <= 4; ++order)
    {
        SCOPED_TRACE(order);
        std::vector<double> coeffs(Poly::Term_Count(order));
        for (double& c : coeffs)
            c = u(rng);
        // A zero term, which the general loop skips.
        coeffs[1] = 0.0;
        for (int n = 0; n < 20; ++n)
        {
            const double point[3] = {u(rng), u(rng), u(rng)};
            double g0[3], g1[3];
            // Both functions get the same raw coefficients and point, so no object, transform or
            // normalising stands between the two gradients.
            Poly::normal0(g0, order, coeffs.data(), point);
            Poly::normal1(g1, order, coeffs.data(), point);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(g0[k], g1[k], 1e-12 * (1 + std::fabs(g0[k])));

            // And both are the derivative of P.
            for (int k = 0; k < 3; ++k)
            {
                // A larger step adds truncation error, which grows with its square, and a smaller
                // one loses digits in the subtraction. The tolerance of 1e-6 below leaves room for
                // both.
                const double step = 1e-6;
                double up[3] = {point[0], point[1], point[2]}, down[3] = {point[0], point[1], point[2]};
                up[k] += step;
                down[k] -= step;
                // Despite its name, inside is used here for the value of P, and the central
                // difference of two such values gives the slope along axis k.
                const double slope =
                    (Poly::inside(up, order, coeffs.data()) - Poly::inside(down, order, coeffs.data())) /
                    (2 * step);
                EXPECT_NEAR(g0[k], slope, 1e-6 * (1 + std::fabs(slope)));
            }
        }
    }
}

TEST_F(ShapeTest, PolyCopyIsIndependent)
{
    PolyPtr p = Torus(true);
    TranslateBy(p.get(), 1, 0, 0);
    p->clippedBy.push_back(BoxClip(Vector3d(-10, -10, -10), Vector3d(10, 10, 10)));
    // The clip was added after MakePoly had computed the box, so the box is brought up to date
    // before copying.
    p->Compute_BBox();

    PolyPtr copy(static_cast<Poly*>(qel::Copy_Object(p.get())));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->order, 4);
    EXPECT_EQ(copy->Type, p->Type);
    EXPECT_EQ(copy->Flags, p->Flags);
    // A shared array or transform would let the changes made to the copy at the end reach the
    // original.
    ASSERT_NE(copy->coeffs, p->coeffs);
    ASSERT_NE(copy->objectTransform, p->objectTransform);
    for (int m = 0; m < Poly::Term_Count(4); ++m)
        EXPECT_EQ(copy->coeffs[m], p->coeffs[m]);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(copy->objectTransform->matrix[r][c], p->objectTransform->matrix[r][c]);
    ASSERT_EQ(copy->clippedBy.size(), 1u);
    EXPECT_NE(copy->clippedBy[0], p->clippedBy[0]);

    // The torus is centred at x = 1, so its tubes cover -1.5 to -0.5 and 2.5 to 3.5. All four hits
    // lie within the clipping box, which therefore removes none.
    const RayCase moved = {"along x", Vector3d(-5, 0, 0), kX, {{3.5, -kX}, {4.5, kX}, {7.5, -kX}, {8.5, kX}}};
    ExpectCase(*copy, moved, 1e-9);

    // Changing the copy leaves the original alone.
    copy->Set_Coeff(0, 0, 0, 100.0);
    TranslateBy(copy.get(), 0, 50, 0);
    ExpectCase(*p, moved, 1e-9);
}

// ---------------------------------------------------------------------------
// The box from clipping objects.

TEST_F(ShapeTest, PolyBoxComesFromClippingObjectsThatBoundTheirInside)
{
    struct Case
    {
        std::string name;
        // Makes new objects on each call, so nothing is allocated until a case runs and no two
        // surfaces get the same clip.
        std::function<std::vector<qel::ObjectBase*>()> clips;
        // Empty: unbounded.
        std::optional<std::pair<Vector3d, Vector3d>> box;
    };
    auto pair = [](Vector3d low, Vector3d high) { return std::make_optional(std::make_pair(low, high)); };
    // These numbers and their differences are exact in float, which lets the boxes below be
    // compared for equality.
    const Vector3d low(-1.5, -0.25, 2), high(3, 0.75, 4.5);
    // Boxes are combined by taking the larger lower bound and the smaller upper bound on each
    // axis. For the boxes apart, x gets max(-1.5, 10) = 10 and min(3, 12) = 3; the upper bound is
    // raised to 10, so the length is 0 and not -7.
    const std::vector<Case> cases = {
        {"none", [] { return std::vector<qel::ObjectBase*>{}; }, std::nullopt},
        {"a box", [&] { return std::vector<qel::ObjectBase*>{BoxClip(low, high)}; }, pair(low, high)},
        {"an inverted box bounds nothing",
         [&] { return std::vector<qel::ObjectBase*>{BoxClip(low, high, true)}; }, std::nullopt},
        {"an inverted box first, then a box",
         [&] {
             return std::vector<qel::ObjectBase*>{BoxClip(kZero, Vector3d(1, 1, 1), true),
                                                  BoxClip(low, high)};
         },
         pair(low, high)},
        {"a disc bounds nothing", [] { return std::vector<qel::ObjectBase*>{new qel::Disc()}; },
         std::nullopt},
        {"two boxes overlap",
         [&]
         {
             return std::vector<qel::ObjectBase*>{BoxClip(low, high),
                                                  BoxClip(Vector3d(0, -5, -5), Vector3d(5, 5, 3))};
         },
         pair(Vector3d(0, -0.25, 2), Vector3d(3, 0.75, 3))},
        {"a box and a plane z <= 3",
         [&]
         {
             qel::Plane* plane = new qel::Plane();
             plane->normal = kZ;
             // The inside of the plane is where the normal times the point plus the distance is at
             // most zero, so -3 stands for z <= 3.
             plane->distance = -3;
             return std::vector<qel::ObjectBase*>{BoxClip(low, high), plane};
         },
         pair(low, Vector3d(3, 0.75, 3))},
        {"boxes apart: empty at the overlap's lower corner",
         [&]
         {
             return std::vector<qel::ObjectBase*>{BoxClip(low, high),
                                                  BoxClip(Vector3d(10, -5, -5), Vector3d(12, 5, 3))};
         },
         pair(Vector3d(10, -0.25, 2), Vector3d(10, 0.75, 3))},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PolyPtr p = UnitSphere(4);
        p->clippedBy = c.clips();
        // Replaces the unbounded box that UnitSphere computed before the clips were attached.
        p->Compute_BBox();
        if (!c.box)
        {
            EXPECT_TRUE(p->bbox.IsUnbounded());
            continue;
        }
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(p->bbox.corner[k], static_cast<float>(c.box->first[k])) << k;
            EXPECT_EQ(p->bbox.lengths[k], static_cast<float>(c.box->second[k] - c.box->first[k])) << k;
        }
    }

    // The first clipping object's box exactly, whatever its rounding.
    PolyPtr p = UnitSphere();
    ScriptedObject* clip = BoxClip(kZero, Vector3d(1, 1, 1));
    // Most of these values have no exact binary form. With one clip its box must be copied as it
    // is, since adding a length to a corner and subtracting it again could change the last bit.
    qel::Make_BBox(clip->bbox, 0.1, -0.3, 1e-7, 0.7, 1.3, 3.3);
    p->clippedBy.push_back(clip);
    p->Compute_BBox();
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(p->bbox.corner[k], clip->bbox.corner[k]);
        EXPECT_EQ(p->bbox.lengths[k], clip->bbox.lengths[k]);
    }

    // The clipping object moves with the surface, and the box with it.
    PolyPtr moved = UnitSphere();
    qel::Sphere* ball = new qel::Sphere();
    ball->radius = 2;
    // The ball's own box must be ready first, because the surface's box is taken from it two lines
    // further down.
    ball->Compute_BBox();
    moved->clippedBy.push_back(ball);
    moved->Compute_BBox();
    TranslateBy(moved.get(), 5, 0, 0);
    // The ball of radius 2 spans -2 to 2 and moves to 3 to 7. It encloses the unit sphere around x
    // = 5, so hits at 4 and 6 survive; a clip left at the origin would end at x = 2 and remove
    // both.
    EXPECT_FLOAT_EQ(moved->bbox.corner[0], 3.0f);
    EXPECT_FLOAT_EQ(moved->bbox.lengths[0], 4.0f);
    ExpectCases(*moved, {{"the moved, clipped sphere", Vector3d(0, 0, 0), kX, {{4, -kX}, {6, kX}}}});
    // The box pre-test is skipped whatever the box.
    const float origin[3] = {0, 100, 0}, inverse[3] = {1, 1e30f, 1e30f};
    // The ray runs along x at y = 100, far outside the box, which covers y from -2 to 2. A real
    // box test would return false; 1e30 stands for the inverse of a zero direction component.
    EXPECT_TRUE(moved->Intersect_BBox(0, origin, inverse, 1e30f));
}

} // namespace
