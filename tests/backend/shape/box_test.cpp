/*
 * Checks Box on two levels: the static Intersect, which returns ray parameters and face numbers,
 * and the whole object with its hits, normals, surface coordinates, inside answers, clipping and
 * counters. Most tests start from MakeBox, which sets ordered corners and computes the bounds,
 * then move the box and compare it with worked depths. Face numbers link the levels, because
 * normals and coordinates are chosen by them and a crossing without a face must not become a hit.
 * Translation and scaling alter the corners as long as the box has no transform; after a rotation
 * they go into the transform instead.
 */
#include "backend/shape/box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "base/errors.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Box;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::ShapeTest;

const double kRoot2 = std::sqrt(2.0);

typedef qel_test::ObjectPtr<Box> BoxPtr;

// A box as the parser leaves it: ordered corners, then its box.
BoxPtr MakeBox(const Vector3d& corner1 = Vector3d(-1, -1, -1), const Vector3d& corner2 = Vector3d(1, 1, 1))
{
    // Corner1 must hold the smaller value on each axis, as nothing here sorts them. The bounds are
    // computed last because they depend on the corners.
    BoxPtr b(new Box());
    b->corner1 = corner1;
    b->corner2 = corner2;
    b->Compute_BBox();
    return b;
}

const Vector3d kMinusX(-1, 0, 0), kPlusX(1, 0, 0), kMinusY(0, -1, 0), kPlusY(0, 1, 0), kMinusZ(0, 0, -1),
    kPlusZ(0, 0, 1);

TEST(BoxStatic, IntersectReportsParametersAndFaces)
{
    // Sides are numbered 1 and 2 for the low and high x face, 3 and 4 for y, 5 and 6 for z; 0
    // means that no face was met. On a miss the parameters and sides are placeholders and are not
    // compared.
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        bool hit;
        double d1, d2;
        int side1, side2;
    };
    const double c1[3] = {-1, -1, -1}, c2[3] = {1, 1, 1};
    // Parameters count in lengths of the direction: from x = -5 with direction (2, 0, 0) the faces
    // lie at 4 / 2 = 2 and 6 / 2 = 3. The corner miss reaches x = -1 at parameter 4, but has
    // already left the y range at 1 / 0.5 = 2, so the exit would come before the entry.
    const Case cases[] = {
        {"through along +x", Vector3d(-5, 0, 0), Vector3d(1, 0, 0), true, 4, 6, 1, 2},
        {"through along -y", Vector3d(0, 5, 0), Vector3d(0, -1, 0), true, 4, 6, 4, 3},
        {"through along +z", Vector3d(0, 0, -5), Vector3d(0, 0, 1), true, 4, 6, 5, 6},
        {"parameters of a non-unit direction", Vector3d(-5, 0, 0), Vector3d(2, 0, 0), true, 2, 3, 1, 2},
        {"from inside: no entry face", Vector3d(0, 0, 0), Vector3d(1, 0, 0), true, 0, 1, 0, 2},
        {"pointing away", Vector3d(5, 0, 0), Vector3d(1, 0, 0), false, 0, 0, 0, 0},
        {"parallel, outside", Vector3d(-5, 1.5, 0), Vector3d(1, 0, 0), false, 0, 0, 0, 0},
        {"misses a corner", Vector3d(-5, 0, 0), Vector3d(1, 0.5, 0), false, 0, 0, 0, 0},
        // No face within 2e10 along the only axis the ray moves along.
        {"no direction", Vector3d(0, 0, 0), Vector3d(0, 0, 0), true, 0, 2e10, 0, 0},
        {"no direction, outside", Vector3d(0, 2, 0), Vector3d(0, 0, 0), false, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Start values that no case expects, so an output left unset on a hit shows up as a
        // failure.
        double d1 = -99, d2 = -99;
        int s1 = -9, s2 = -9;
        ASSERT_EQ(Box::Intersect(qel::Ray(c.origin, c.direction), nullptr, c1, c2, &d1, &d2, &s1, &s2),
                  c.hit);
        if (c.hit)
        {
            EXPECT_NEAR(d1, c.d1, 1e-12);
            EXPECT_NEAR(d2, c.d2, 1e-12);
            EXPECT_EQ(s1, c.side1);
            EXPECT_EQ(s2, c.side2);
        }
    }

    // In the space of a transform: the box of the corners stretched twice
    // along x, with parameters of the world ray.
    qel::Transform_Struct t;
    // The stretched box spans x from -2 to 2, so a world ray from x = -10 meets it at 8 and 12.
    // Parameters measured in the box's own space without matching the ray would differ.
    qel::Compute_Scaling_Transform(&t, Vector3d(2, 1, 1));
    double d1, d2;
    int s1, s2;
    ASSERT_TRUE(
        Box::Intersect(qel::Ray(Vector3d(-10, 0, 0), Vector3d(1, 0, 0)), &t, c1, c2, &d1, &d2, &s1, &s2));
    EXPECT_NEAR(d1, 8, 1e-12);
    EXPECT_NEAR(d2, 12, 1e-12);
}

TEST(BoxStatic, ExitBeyondTheLimitHasNoFace)
{
    // Longer than 2e10 along x.
    const double c1[3] = {-1, -1, -1}, c2[3] = {3e10, 1, 1};
    double d1, d2;
    int s1, s2;
    ASSERT_TRUE(
        Box::Intersect(qel::Ray(Vector3d(0, 0, 0), Vector3d(1, 0, 0)), nullptr, c1, c2, &d1, &d2, &s1, &s2));
    EXPECT_EQ(d2, 2e10);
    EXPECT_EQ(s2, 0);

    // A y face that limits the ray first gives the exit its face.
    ASSERT_TRUE(Box::Intersect(qel::Ray(Vector3d(0, 0, 0), Vector3d(1, 2e-10, 0)), nullptr, c1, c2, &d1, &d2,
                               &s1, &s2));
    // The ray climbs 2e-10 per unit and reaches y = 1 at 1 / 2e-10 = 5e9, well before the limit,
    // so the exit has a face again.
    EXPECT_NEAR(d2, 5e9, 1e-3);
    EXPECT_EQ(s2, 4);
}

TEST_F(ShapeTest, BoxRays)
{
    BoxPtr b = MakeBox();
    // The coordinates place the faces on an unfolded cross four squares wide and three high. The
    // centre of +z is at 1.5 / 4 = 0.375, that of +x at 2.5 / 4 = 0.625, and the y faces sit below
    // and above +z at 0.5 / 3 and 2.5 / 3. The slanted ray reaches x = -1 at 2 / 0.8 = 2.5 and
    // leaves through y = 1 at 2 / 0.6 = 3.3333, where x is still -0.3333.
    ExpectCases(
        *b,
        {
            {"along +x",
             Vector3d(-5, 0, 0),
             Vector3d(1, 0, 0),
             {{4, kMinusX, Vector2d(0.125, 0.5)}, {6, kPlusX, Vector2d(0.625, 0.5)}}},
            {"along -x", Vector3d(5, 0, 0), Vector3d(-1, 0, 0), {{4, kPlusX}, {6, kMinusX}}},
            {"along +y",
             Vector3d(0, -5, 0),
             Vector3d(0, 1, 0),
             {{4, kMinusY, Vector2d(0.375, 1.0 / 6)}, {6, kPlusY, Vector2d(0.375, 5.0 / 6)}}},
            {"along +z",
             Vector3d(0, 0, -5),
             Vector3d(0, 0, 1),
             {{4, kMinusZ, Vector2d(0.875, 0.5)}, {6, kPlusZ, Vector2d(0.375, 0.5)}}},
            {"from inside only the exit", Vector3d(0, 0, 0), Vector3d(0, 0, -1), {{1, kMinusZ}}},
            {"from the entry face only the exit", Vector3d(-1, 0, 0), Vector3d(1, 0, 0), {{2, kPlusX}}},
            {"in the face plane y = 1", Vector3d(-5, 1, 0), Vector3d(1, 0, 0), {{4, kMinusX}, {6, kPlusX}}},
            {"parallel above the face", Vector3d(-5, 1.5, 0), Vector3d(1, 0, 0), {}},
            {"pointing away", Vector3d(5, 0, 0), Vector3d(1, 0, 0), {}},
            {"slanted through two faces",
             Vector3d(-3, -1, 0),
             Vector3d(0.8, 0.6, 0),
             {{2.5, kMinusX}, {2.0 / 0.6, kPlusY}}},
        });
}

TEST_F(ShapeTest, BoxEdgeHitsTakeTheSteeperFace)
{
    // Rays through the edges of the unit box, where entry (or exit)
    // parameters of two axes coincide: the face met most steeply wins, and
    // an equal slope keeps the earlier axis.
    BoxPtr b = MakeBox();
    // Directions are kept unnormalised so that depths can be written as a step count times the
    // length. From (-3, -5, 0) along (1, 2, 0), two steps reach x = -1 and y = -1 together, a
    // depth of 2 sqrt(5) = 4.4721. The slope in y is larger, so the normal is -y. A third step
    // reaches y = 1 at x = 0, where only the y face is met.
    const Vector3d xy(1, 1, 0), x2y(1, 2, 0), xz2(2, 0, 1), x2z(1, 0, 2), yz(0, 1, 1), y2z(0, 1, 2);
    ExpectCases(*b,
                {
                    {"x and y equally steep",
                     Vector3d(-5, -5, 0),
                     xy.normalized(),
                     {{4 * kRoot2, kMinusX}, {6 * kRoot2, kPlusX}}},
                    {"y steeper than x",
                     Vector3d(-3, -5, 0),
                     x2y.normalized(),
                     {{2 * x2y.length(), kMinusY}, {3 * x2y.length(), kPlusY}}},
                    {"x steeper than z",
                     Vector3d(-5, 0, -3),
                     xz2.normalized(),
                     {{2 * xz2.length(), kMinusX}, {3 * xz2.length(), kPlusX}}},
                    {"z steeper than x",
                     Vector3d(-3, 0, -5),
                     x2z.normalized(),
                     {{2 * x2z.length(), kMinusZ}, {3 * x2z.length(), kPlusZ}}},
                    {"y and z equally steep",
                     Vector3d(0, -5, -5),
                     yz.normalized(),
                     {{4 * kRoot2, kMinusY}, {6 * kRoot2, kPlusY}}},
                    {"z steeper than y",
                     Vector3d(0, -3, -5),
                     y2z.normalized(),
                     {{2 * y2z.length(), kMinusZ}, {3 * y2z.length(), kPlusZ}}},
                },
                1e-9);
}

TEST_F(ShapeTest, BoxCountsOneSuccessPerReportingTest)
{
    BoxPtr b = MakeBox();
    // The last two numbers of a case are the hits and the successes: two hits from one ray still
    // count once. A zero direction from inside gives an interval with no face at either end, so it
    // reports nothing and counts as no success.
    ExpectCounts(*b, qel::Box_Tests, qel::Box_Tests_Succeeded,
                 {
                     {"two hits", Vector3d(-5, 0, 0), Vector3d(1, 0, 0), 2, 1},
                     {"from inside", Vector3d(0, 0, 0), Vector3d(1, 0, 0), 1, 1},
                     {"miss", Vector3d(-5, 3, 0), Vector3d(1, 0, 0), 0, 0},
                     {"no direction", Vector3d(0, 0, 0), Vector3d(0, 0, 0), 0, 0},
                 });
}

TEST_F(ShapeTest, BoxReportsNoCrossingWithoutAFace)
{
    // Every pushed hit has a face, so its normal and coordinates exist.
    BoxPtr longBox = MakeBox(Vector3d(-1, -1, -1), Vector3d(3e10, 1, 1));
    // From x = -5 the entry at 4 is kept although the exit lies beyond the limit: each end is
    // judged by itself. The wide tolerance suits the depth of 5e9.
    ExpectCases(*longBox,
                {
                    {"exit beyond 2e10 from inside", Vector3d(0, 0, 0), Vector3d(1, 0, 0), {}},
                    {"exit beyond 2e10 from outside",
                     Vector3d(-5, 0, 0),
                     Vector3d(1, 0, 0),
                     {{4, kMinusX, Vector2d(0.125, 0.5)}}},
                    {"exit through a y face", Vector3d(0, 0, 0), Vector3d(1, 2e-10, 0), {{5e9, kPlusY}}},
                },
                1e-3);
    BoxPtr b = MakeBox();
    // Intersect accepts this ray with side 0 at both ends, so it is the missing faces that keep
    // the hit list empty.
    ExpectCase(*b, {"no direction from inside", Vector3d(0, 0, 0), Vector3d(0, 0, 0), {}});
}

TEST_F(ShapeTest, BoxUnknownSideRaisesTheBoxError)
{
    BoxPtr b = MakeBox();
    // Valid sides run from 1 to 6; these values test just below, just above and a negative number.
    for (int side : {0, 7, -1})
    {
        SCOPED_TRACE(side);
        qel::Intersection hit(1.0, Vector3d(1, 0, 0), b.get(), side);
        double n[3], uv[2];
        try
        {
            b->Normal(n, &hit, Thread());
            // Reached only if nothing was thrown. It records a failure without leaving the test,
            // so UVCoord is still tried.
            ADD_FAILURE() << "Normal did not raise";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Unknown box side in Box_Normal().");
            // Both methods raise the same text, so only the function name tells which of them
            // failed.
            EXPECT_STREQ(e.function_name(), "Normal");
            EXPECT_FALSE(e.error_code_set());
        }
        try
        {
            b->UVCoord(uv, &hit, Thread());
            ADD_FAILURE() << "UVCoord did not raise";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Unknown box side in Box_Normal().");
            EXPECT_STREQ(e.function_name(), "UVCoord");
        }
    }
}

TEST_F(ShapeTest, BoxInside)
{
    BoxPtr b = MakeBox(Vector3d(-1, -2, -3), Vector3d(1, 2, 3));
    // The solid is closed: points on a face or a corner count as inside.
    ExpectInside(*b, {
                         {"centre", Vector3d(0, 0, 0), true},
                         {"on a face", Vector3d(1, 0, 0), true},
                         {"on a corner", Vector3d(-1, -2, -3), true},
                         {"just outside", Vector3d(0, 2.001, 0), false},
                     });
    // The inverse is the exact complement, so the face point that was inside is now outside.
    qel::Invert_Object(b.get());
    ExpectInside(*b, {
                         {"inverse: centre", Vector3d(0, 0, 0), false},
                         {"inverse: on a face", Vector3d(1, 0, 0), false},
                         {"inverse: outside", Vector3d(0, 0, 3.5), true},
                     });
    // Inversion changes neither the hits nor the normals.
    ExpectCase(*b, {"inverse ray", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{2, kMinusZ}, {8, kPlusZ}}});

    qel::Invert_Object(b.get()); // back to the solid
    // A quarter turn about z swaps the half extents of 1 and 2. In world space x now reaches 2 and
    // y only 1, so 1.9 along x is inside and 1.1 along y is not.
    RotateBy(b.get(), 0, 0, 90);
    ExpectInside(*b, {
                         {"rotated: along x within 2", Vector3d(1.9, 0, 0), true},
                         {"rotated: along y beyond 1", Vector3d(0, 1.1, 0), false},
                     });
}

TEST_F(ShapeTest, BoxTranslateAndScaleMoveTheCorners)
{
    BoxPtr b = MakeBox(Vector3d(1, 0, 0), Vector3d(2, 1, 1));
    TranslateBy(b.get(), 0, 1, 0);
    // With no rotation involved the corners take the move directly, and no transform is created.
    EXPECT_EQ(b->objectTransform, nullptr);
    EXPECT_EQ(b->corner1, Vector3d(1, 1, 0));
    EXPECT_EQ(b->corner2, Vector3d(2, 2, 1));

    // A mirror keeps corner1 the minimum.
    ScaleBy(b.get(), -1, 2, 1);
    // Scaling x by -1 turns the range 1 to 2 into -1 to -2, so the ends must be exchanged to keep
    // corner1 the smaller. The y range 1 to 2 becomes 2 to 4.
    EXPECT_EQ(b->objectTransform, nullptr);
    EXPECT_EQ(b->corner1, Vector3d(-2, 2, 0));
    EXPECT_EQ(b->corner2, Vector3d(-1, 4, 1));
    // The bounds must follow the corners: x now starts at -2, and the y length is 4 - 2 = 2.
    EXPECT_FLOAT_EQ(b->bbox.corner[0], -2.0f);
    EXPECT_FLOAT_EQ(b->bbox.lengths[1], 2.0f);
    ExpectCase(*b, {"mirrored", Vector3d(-5, 3, 0.5), Vector3d(1, 0, 0), {{3, kMinusX}, {4, kPlusX}}});
    ExpectInside(*b, {{"mirrored inside", Vector3d(-1.5, 3, 0.5), true}});

    // The coordinates are taken relative to the corners: the face centre
    // still maps to the middle of its square.
    ExpectCase(*b, {"+z face centre",
                    Vector3d(-1.5, 3, 5),
                    Vector3d(0, 0, -1),
                    {{4, kPlusZ, Vector2d(0.375, 0.5)}, {5}}});
}

TEST_F(ShapeTest, BoxRotationKeepsATransform)
{
    BoxPtr b = MakeBox(Vector3d(-2, -1, -1), Vector3d(2, 1, 1));
    RotateBy(b.get(), 0, 0, 90);
    ASSERT_NE(b->objectTransform, nullptr);
    // After the quarter turn the world's -x side is the box's own +y face. The normal is given in
    // world space, while the coordinates are still those of +y, (0.375, 5/6).
    ExpectCases(
        *b, {
                {"across the short side",
                 Vector3d(-5, 0, 0),
                 Vector3d(1, 0, 0),
                 {{4, kMinusX, Vector2d(0.375, 5.0 / 6)}, {6, kPlusX}}},
                {"along the long side", Vector3d(0, -5, 0), Vector3d(0, 1, 0), {{3, kMinusY}, {7, kPlusY}}},
            });

    // Translating and scaling a transformed box compose into its transform.
    TranslateBy(b.get(), 0, 0, 10);
    // The move put z between 9 and 11, and doubling afterwards gives 18 and 22. The corners keep
    // their values, since the box already has a transform.
    ScaleBy(b.get(), 1, 1, 2);
    EXPECT_EQ(b->corner1, Vector3d(-2, -1, -1));
    ExpectCase(*b,
               {"moved and stretched", Vector3d(0, 0, 0), Vector3d(0, 0, 1), {{18, kMinusZ}, {22, kPlusZ}}});

    // A rotation by 30 degrees: the face normal turns with the box.
    BoxPtr c = MakeBox();
    RotateBy(c.get(), 0, 0, 30);
    const double cos30 = std::sqrt(3.0) / 2;
    // The ray passes through the centre at 30 degrees to the face normal, so each half of its path
    // is 1 / cos30 = 1.1547 and the depths are 3.8453 and 6.1547.
    ExpectCase(*c, {"rotated face",
                    Vector3d(-5, 0, 0),
                    Vector3d(1, 0, 0),
                    {{5 - 1 / cos30, Vector3d(-cos30, -0.5, 0)}, {5 + 1 / cos30, Vector3d(cos30, 0.5, 0)}}});
}

TEST_F(ShapeTest, BoxClippedHitsAreDropped)
{
    // Clipped by the half space z >= 0 (a scripted region).
    BoxPtr b = MakeBox();
    qel_test::ScriptedObject* clip = new qel_test::ScriptedObject();
    // Only the lower z limit cuts the box; the other limits of 10 lie well outside it.
    clip->insideLow[0] = clip->insideLow[1] = -10;
    clip->insideLow[2] = 0;
    clip->insideHigh[0] = clip->insideHigh[1] = clip->insideHigh[2] = 10;
    b->clippedBy.push_back(clip);

    // Taken before the rays, so the check below measures only what these two add. The first keeps
    // its exit at z = 1 and succeeds; the second runs at z = -0.5 and loses both hits.
    const std::uint64_t successes = Counter(qel::Box_Tests_Succeeded);
    ExpectCases(*b, {
                        {"entry clipped", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{6, kPlusZ}}},
                        {"both clipped", Vector3d(-5, 0, -0.5), Vector3d(1, 0, 0), {}},
                    });
    // A test whose hits are all clipped is no success.
    EXPECT_EQ(Counter(qel::Box_Tests_Succeeded) - successes, 1u);
}

TEST_F(ShapeTest, BoxBoundsContainTheTransformedSurface)
{
    BoxPtr b = MakeBox(Vector3d(-1, -2, -0.5), Vector3d(1, 2, 0.5));
    // Unequal scaling after a rotation shears the box, so its faces no longer meet at right
    // angles. The bounds have to hold for that shape as well.
    RotateBy(b.get(), 30, 45, 60);
    ScaleBy(b.get(), 2, 1, 3);
    TranslateBy(b.get(), -4, 1, 2);
    ASSERT_NE(b->objectTransform, nullptr);
    const int n = 6;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            for (int k = 0; k <= n; ++k)
            {
                // The grid has 7^3 = 343 points; leaving out the 5^3 = 125 interior ones keeps the
                // 218 on the surface, corners and edges included.
                if (i != 0 && i != n && j != 0 && j != n && k != 0 && k != n)
                    continue; // only points on the surface
                Vector3d p(-1 + 2.0 * i / n, -2 + 4.0 * j / n, -0.5 + 1.0 * k / n);
                // The point is both source and target, so p holds world coordinates from here on.
                qel::MTransPoint(p, p, b->objectTransform);
                for (int a = 0; a < 3; ++a)
                {
                    const double low = b->bbox.corner[a], high = low + b->bbox.lengths[a];
                    // The allowance grows with the size of the coordinates to absorb rounding in
                    // the bounds: for limits of -4 and 4 it is 9e-5.
                    const double slack = 1e-5 * (1 + std::fabs(low) + std::fabs(high));
                    EXPECT_GE(p[a], low - slack) << i << " " << j << " " << k << " axis " << a;
                    EXPECT_LE(p[a], high + slack) << i << " " << j << " " << k << " axis " << a;
                }
            }
}

TEST_F(ShapeTest, BoxCopyOwnsItsTransform)
{
    BoxPtr b = MakeBox(Vector3d(0, 0, 0), Vector3d(1, 1, 1));
    RotateBy(b.get(), 0, 0, 90);
    BoxPtr copy(dynamic_cast<Box*>(qel::Copy_Object(b.get())));
    // The cast gives null if the copy is not a Box, which has to stop the test before the pointer
    // is used.
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->objectTransform, nullptr);
    EXPECT_NE(copy->objectTransform, b->objectTransform);
    EXPECT_EQ(copy->corner2, Vector3d(1, 1, 1));
    // The source goes first on purpose: had the copy shared its transform, the ray below would
    // read one that no longer belongs to a living object.
    b.reset();

    // The rotated box spans x from -1 to 0.
    ExpectCase(*copy, {"copy after the source is gone",
                       Vector3d(-5, 0.5, 0.5),
                       Vector3d(1, 0, 0),
                       {{4, kMinusX}, {5, kPlusX}}});
}

} // namespace
