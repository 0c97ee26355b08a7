/*
 * Checks how Recompute_BBox rebuilds an axis-aligned box from its transformed corners, for
 * ordinary matrices as well as for results that are huge, infinite or not a number. Each test
 * builds a box and a transform, recomputes the box in place, then compares the minimum corner and
 * the lengths with values worked out by hand. Coordinates are expected to stay within -1e10 to
 * 1e10, so a box that fills this range has corner -1e10 and length 2e10 on each axis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"

namespace
{

qel::Bounding_Box_Struct Box(double cx, double cy, double cz, double lx, double ly, double lz)
{
    qel::Bounding_Box_Struct box;
    qel::Make_BBox(box, cx, cy, cz, lx, ly, lz);
    return box;
}

// Wraps raw numbers that the library's own transform builders would not produce, such as
// infinities. The byte copy needs t.matrix to have the same layout as m, four rows of four
// doubles.
qel::Transform_Struct Matrix(const double (&m)[4][4])
{
    qel::Transform_Struct t;
    std::memcpy(t.matrix, m, sizeof(t.matrix));
    // Only a placeholder, not the inverse of m, so the result suits only code that reads the
    // forward matrix.
    qel::MIdentity(t.inverse);
    return t;
}

void ExpectBox(const qel::Bounding_Box_Struct& box, const double (&corner)[3], const double (&lengths)[3],
               double tolerance)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        EXPECT_NEAR(box.corner[axis], corner[axis], tolerance) << "corner " << axis;
        EXPECT_NEAR(box.lengths[axis], lengths[axis], tolerance) << "length " << axis;
        // The tolerance above would let a slightly negative length pass for an expected zero; this
        // bound does not.
        EXPECT_GE(box.lengths[axis], 0.0f) << "length " << axis;
    }
}

TEST(RecomputeBBoxTest, NullTransformLeavesTheBoxExactly)
{
    qel::Bounding_Box_Struct unbounded;
    EXPECT_TRUE(unbounded.IsUnbounded());
    qel::Recompute_BBox(&unbounded, nullptr);
    EXPECT_TRUE(unbounded.IsUnbounded());
    EXPECT_EQ(unbounded.corner[1], -1e10f);
    EXPECT_EQ(unbounded.lengths[2], 2e10f);

    // Values such as 0.1 have no exact binary form, so even a harmless-looking pass through corner
    // plus length and back could change a bit, which memcmp would catch.
    qel::Bounding_Box_Struct odd = Box(0.1, -0.3, 7.7, 1.9, 0.0, 3.3);
    const qel::Bounding_Box_Struct before = odd;
    qel::Recompute_BBox(&odd, nullptr);
    EXPECT_EQ(std::memcmp(&odd, &before, sizeof(odd)), 0);
    qel::Recompute_BBox(nullptr, nullptr);
}

TEST(RecomputeBBoxTest, BoxOfTheTransformedCorners)
{
    qel::Bounding_Box_Struct box = Box(-1, -1, -1, 2, 2, 2);
    qel::Transform_Struct rotation;
    // Turning 45 degrees about z takes the corners (±1, ±1) onto the axes at distance sqrt(2),
    // while z keeps its span.
    qel::Compute_Rotation_Transform(&rotation, qel::Vector3d(0, 0, 45));
    qel::Recompute_BBox(&box, &rotation);
    const double half = std::sqrt(2.0);
    ExpectBox(box, {-half, -half, -1}, {2 * half, 2 * half, 2}, 1e-5);

    qel::Bounding_Box_Struct moved = Box(1, 2, 3, 1, 1, 1);
    qel::Transform_Struct translation;
    qel::Compute_Translation_Transform(&translation, qel::Vector3d(10, -20, 0.5));
    qel::Recompute_BBox(&moved, &translation);
    ExpectBox(moved, {11, -18, 3.5}, {1, 1, 1}, 1e-5);

    // A mirror swaps the ends; the corner stays the minimum.
    qel::Bounding_Box_Struct mirrored = Box(1, 2, 3, 1, 1, 1);
    qel::Transform_Struct scaling;
    qel::Compute_Scaling_Transform(&scaling, qel::Vector3d(-2, 1, 1));
    qel::Recompute_BBox(&mirrored, &scaling);
    ExpectBox(mirrored, {-4, 2, 3}, {2, 1, 1}, 1e-5);
}

TEST(RecomputeBBoxTest, ResultIsCutToTheRangeAndNeverNegative)
{
    struct Case
    {
        const char* name;
        double scale;
        double shift;
        double corner;
        double length;
    };
    // The x axis of a box from 1 to 2, scaled and then shifted.
    const Case cases[] = {
        {"reaches beyond both ends", 2e10, -3e10, -1e10, 2e10},
        {"reaches beyond the top", 1e10, 0, 1e10, 0},
        {"wholly beyond the top", 1e10, 1e10, 1e10, 0},
        {"wholly below the bottom", 1e10, -5e10, -1e10, 0},
        {"inside the range", 1, 0, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Bounding_Box_Struct box = Box(1, 0, 0, 1, 1, 1);
        // Points multiply as row vectors, so the shift sits in the last row: x' = x * scale +
        // shift.
        const double m[4][4] = {{c.scale, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {c.shift, 0, 0, 1}};
        const qel::Transform_Struct t = Matrix(m);
        qel::Recompute_BBox(&box, &t);
        // The relative part allows for float spacing, which is 1024 near 1e10; the absolute part
        // keeps the tolerance above zero when 0 is expected.
        EXPECT_NEAR(box.corner[0], c.corner, std::fabs(c.corner) * 1e-6 + 1e-6);
        EXPECT_NEAR(box.lengths[0], c.length, std::fabs(c.length) * 1e-6 + 1e-6);
        EXPECT_GE(box.lengths[0], 0.0f);
        EXPECT_NEAR(box.lengths[1], 1.0, 1e-6) << "other axes untouched";
    }

    // The unbounded box stays unbounded under a rotation.
    qel::Bounding_Box_Struct unbounded;
    qel::Transform_Struct rotation;
    qel::Compute_Rotation_Transform(&rotation, qel::Vector3d(10, 20, 30));
    qel::Recompute_BBox(&unbounded, &rotation);
    EXPECT_TRUE(unbounded.IsUnbounded());
}

TEST(RecomputeBBoxTest, AxisWithUnknownCornersOpensToTheWholeRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Every corner's x is not a number; some corners' y are; z is finite.
    {
        qel::Bounding_Box_Struct box = Box(1, 1, 1, 1, 1, 1);
        const double m[4][4] = {{nan, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
        const qel::Transform_Struct t = Matrix(m);
        qel::Recompute_BBox(&box, &t);
        ExpectBox(box, {-1e10, 1, 1}, {2e10, 1, 1}, 1e3);
    }
    {
        // Infinity times a zero coordinate gives a not-a-number corner.
        qel::Bounding_Box_Struct box = Box(0, 1, 1, 1, 1, 1);
        // Here y' = x * inf + y: corners at x = 0 give not-a-number and those at x = 1 give
        // infinity, so only y opens to the whole range.
        const double m[4][4] = {{1, inf, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
        const qel::Transform_Struct t = Matrix(m);
        qel::Recompute_BBox(&box, &t);
        ExpectBox(box, {0, -1e10, 1}, {1, 2e10, 1}, 1e3);
    }
}

} // namespace
