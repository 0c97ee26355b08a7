// Matrices and transforms.

#include "backend/math/matrices.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "qelmem.h"

namespace qel
{
namespace
{

// Checks the transform and matrix routines by comparing results with values worked out by hand or
// by undoing them. A TRANSFORM carries a matrix and its inverse, so most tests build one, apply it
// to a point, direction or normal, and then come back through the matching MInv call. Vectors
// behave as rows: the translation sits in row 3 of the matrix, and Compose_Transforms(&t, &u)
// makes t apply its old effect first and u second. The matrix tests cover the products, transposes
// and inverses on their own, including what is left in the output when an inversion fails.
constexpr double kPi = 3.141592653589793;

void ExpectNear(const Vector3d& actual, const Vector3d& expected, double tol = 1e-12)
{
    EXPECT_NEAR(actual[0], expected[0], tol);
    EXPECT_NEAR(actual[1], expected[1], tol);
    EXPECT_NEAR(actual[2], expected[2], tol);
}

// A tolerance of 0.0 demands exact zeros and ones, which the tests use to prove that a matrix was
// not written at all or came straight from initialisation.
void ExpectIdentity(const MATRIX m, double tol = 1e-12)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_NEAR(m[i][j], i == j ? 1.0 : 0.0, tol) << "element " << i << "," << j;
}

// The case with angles (90, 90, 0) pins the order: X takes (0,1,0) to (0,0,1) and Y then takes
// that to (1,0,0). With Y first the point would stay on its axis and end at (0,0,1). Angles are in
// degrees.
TEST(TransformTest, RotationAppliesXThenYThenZ)
{
    struct Case
    {
        Vector3d angles, point, expected;
    };
    const Case cases[] = {
        {Vector3d(0, 0, 90), Vector3d(1, 0, 0), Vector3d(0, 1, 0)},
        {Vector3d(90, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 1)},
        {Vector3d(90, 90, 0), Vector3d(0, 1, 0), Vector3d(1, 0, 0)},
        {Vector3d(0, 90, 0), Vector3d(0, 0, 1), Vector3d(1, 0, 0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "angles " << c.angles[0] << " " << c.angles[1] << " " << c.angles[2]);
        TRANSFORM t;
        Compute_Rotation_Transform(&t, c.angles);
        Vector3d r;
        MTransPoint(r, c.point, &t);
        ExpectNear(r, c.expected);
        // The inverse takes the result back.
        Vector3d back;
        MInvTransPoint(back, r, &t);
        ExpectNear(back, c.point);
    }
}

TEST(TransformTest, AxisRotationMatchesRotationAboutZ)
{
    TRANSFORM a, b;
    // The axis has length 2 on purpose: the result matches a plain Z rotation only if the axis is
    // normalised first. The angle here is in radians, while Compute_Rotation_Transform takes
    // degrees.
    Compute_Axis_Rotation_Transform(&a, Vector3d(0, 0, 2), kPi / 2);
    Compute_Rotation_Transform(&b, Vector3d(0, 0, 90));
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
        {
            EXPECT_NEAR(a.matrix[i][j], b.matrix[i][j], 1e-15);
            EXPECT_NEAR(a.inverse[i][j], b.inverse[i][j], 1e-15);
        }
}

// Every constructor keeps inverse = matrix^-1: points and directions go there
// and back, and the two matrices multiply to the identity.
TEST(TransformTest, EveryConstructorKeepsTheInverse)
{
    // An affine matrix, last column (0,0,0,1), with mixed terms and a translation row. The
    // determinant of its upper 3x3 block is 2 * 1.5 - 0.5 * 1.125 = 2.4375, so it is far from
    // singular.
    MATRIX given = {{2, 0.5, 0, 0}, {0.25, 3, -1, 0}, {1, 0, 0.5, 0}, {4, -5, 6, 1}};
    struct Case
    {
        const char* name;
        std::function<void(TRANSFORM*)> build;
    };
    const Case cases[] = {
        {"scaling", [](TRANSFORM* t) { Compute_Scaling_Transform(t, Vector3d(2, -3, 0.5)); }},
        {"translation", [](TRANSFORM* t) { Compute_Translation_Transform(t, Vector3d(1, -2, 3)); }},
        {"rotation", [](TRANSFORM* t) { Compute_Rotation_Transform(t, Vector3d(30, -45, 60)); }},
        {"axis rotation", [](TRANSFORM* t) { Compute_Axis_Rotation_Transform(t, Vector3d(1, 2, -2), 0.7); }},
        {"matrix", [&given](TRANSFORM* t) { Compute_Matrix_Transform(t, given); }},
        {"coordinate",
         [](TRANSFORM* t)
         {
             // A named variable is needed because the call may write to the vector it is given;
             // CoordinateFrame shows it snapping z.
             Vector3d up = Vector3d(1, 2, 3).normalized();
             Compute_Coordinate_Transform(t, Vector3d(1, 1, -1), up, 0.5, 4);
         }},
        {"composed",
         [](TRANSFORM* t)
         {
             TRANSFORM u;
             Compute_Rotation_Transform(t, Vector3d(10, 20, 30));
             Compute_Scaling_Transform(&u, Vector3d(1, 2, 3));
             // After this call u can be refilled for the next step, because t already holds the
             // combined result: rotate, then scale, then translate.
             Compose_Transforms(t, &u);
             Compute_Translation_Transform(&u, Vector3d(-1, 0, 5));
             Compose_Transforms(t, &u);
         }},
    };
    const Vector3d p(0.3, -1.7, 2.2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TRANSFORM t;
        c.build(&t);

        MATRIX product;
        // Catches an inverse that was not updated along with the matrix, for instance by a
        // composition that multiplies both in the same order; the inverse of a product needs the
        // reversed order.
        MTimesC(product, t.matrix, t.inverse);
        ExpectIdentity(product, 1e-12);

        Vector3d r, back;
        MTransPoint(r, p, &t);
        MInvTransPoint(back, r, &t);
        ExpectNear(back, p, 1e-12);
        MTransDirection(r, p, &t);
        MInvTransDirection(back, r, &t);
        ExpectNear(back, p, 1e-12);
        MTransNormal(r, p, &t);
        MInvTransNormal(back, r, &t);
        ExpectNear(back, p, 1e-12);
    }
}

// Points take the translation, directions and normals do not; normals stay
// perpendicular to transformed tangents under non-uniform scaling.
TEST(TransformTest, PointsDirectionsAndNormalsDiffer)
{
    TRANSFORM t, u;
    // Scaling differs per axis because under uniform scaling a normal and a direction would stay
    // parallel and the test could not tell them apart.
    Compute_Scaling_Transform(&t, Vector3d(1, 4, 0.5));
    Compute_Rotation_Transform(&u, Vector3d(0, 0, 30));
    Compose_Transforms(&t, &u);
    Compute_Translation_Transform(&u, Vector3d(10, 20, 30));
    Compose_Transforms(&t, &u);

    // The tangents are perpendicular to (1,1,1), each having components that sum to zero. Scaling
    // turns (1,-1,0) into (1,-4,0), and the matching normal is along (1, 1/4, 2), so the product
    // is 1 - 1 = 0. The later rotation keeps both angles and lengths.
    const Vector3d normal = Vector3d(1, 1, 1).normalized();
    const Vector3d tangents[] = {Vector3d(1, -1, 0), Vector3d(0, 1, -1), Vector3d(1, 0, -1)};
    Vector3d n;
    MTransNormal(n, normal, &t);
    for (const Vector3d& tangent : tangents)
    {
        Vector3d d;
        MTransDirection(d, tangent, &t);
        EXPECT_NEAR(dot(d, n), 0.0, 1e-12);
        // Transforming the tangent as a normal would break it.
        Vector3d wrong;
        // Scaled as a direction, (1,1,1) becomes (1,4,0.5). Its products with the three scaled
        // tangents are -15, 15.75 and 0.75 before dividing by the square root of 3, all well clear
        // of the 1e-3 limit.
        MTransDirection(wrong, normal, &t);
        EXPECT_GT(std::fabs(dot(d, wrong)), 1e-3);
    }

    // The zero vector is unaffected by scaling and rotation, so whatever comes out is the
    // translation alone: (10,20,30) for a point and nothing for a direction.
    Vector3d origin, dir;
    MTransPoint(origin, Vector3d(0, 0, 0), &t);
    ExpectNear(origin, Vector3d(10, 20, 30));
    MTransDirection(dir, Vector3d(0, 0, 0), &t);
    ExpectNear(dir, Vector3d(0, 0, 0));
}

// The result may be the input vector itself.
TEST(TransformTest, ApplicationInPlace)
{
    TRANSFORM t;
    Compute_Rotation_Transform(&t, Vector3d(10, 20, 30));
    const Vector3d p(1, 2, 3);
    using Fn = void (*)(Vector3d&, const Vector3d&, const TRANSFORM*);
    const Fn fns[] = {MTransPoint,        MInvTransPoint, MTransDirection,
                      MInvTransDirection, MTransNormal,   MInvTransNormal};
    for (Fn fn : fns)
    {
        Vector3d expected, inplace = p;
        fn(expected, p, &t);
        // Input and output are the same object, so a routine that stored r[0] before reading the
        // old x for r[1] would give a different answer. Equality is exact because both calls do
        // the same arithmetic.
        fn(inplace, inplace, &t);
        EXPECT_EQ(inplace, expected);
    }
    // The plain-array forms compute the same.
    double a[3] = {1, 2, 3};
    MTransPoint(a, a, &t);
    Vector3d expected;
    MTransPoint(expected, p, &t);
    EXPECT_EQ(Vector3d(a), expected);
}

TEST(TransformTest, CompositionOrder)
{
    TRANSFORM scale, move, t;
    Compute_Scaling_Transform(&scale, Vector3d(2, 2, 2));
    Compute_Translation_Transform(&move, Vector3d(1, 0, 0));
    Vector3d r, back;

    // Work on a copy, since Compose_Transforms changes its first argument and both originals are
    // needed again below. Scale then move takes x = 1 to 2 and then 3; the reverse order further
    // down gives 2 and then 4.
    t = scale;
    Compose_Transforms(&t, &move);
    MTransPoint(r, Vector3d(1, 0, 0), &t);
    ExpectNear(r, Vector3d(3, 0, 0));
    MInvTransPoint(back, r, &t);
    ExpectNear(back, Vector3d(1, 0, 0));

    t = move;
    Compose_Transforms(&t, &scale);
    MTransPoint(r, Vector3d(1, 0, 0), &t);
    ExpectNear(r, Vector3d(4, 0, 0));
    MInvTransPoint(back, r, &t);
    ExpectNear(back, Vector3d(1, 0, 0));
}

TEST(TransformTest, CoordinateFrame)
{
    TRANSFORM t;
    const Vector3d origin(1, 2, 3);

    // Pointing down: z snapped to -1, rotated by pi about x.
    Vector3d up(0, 0, -1);
    // With radius 2 and length 5, (0,0,1) stretches to (0,0,5), turns to (0,0,-5) and lands at
    // (1,2,-2). The point (1,0,0) becomes (2,0,0), which a turn about x leaves alone, and ends at
    // (3,2,3).
    Compute_Coordinate_Transform(&t, origin, up, 2, 5);
    EXPECT_EQ(up[2], -1.0);
    Vector3d r;
    MTransPoint(r, Vector3d(0, 0, 1), &t);
    ExpectNear(r, Vector3d(1, 2, -2));
    MTransPoint(r, Vector3d(1, 0, 0), &t);
    ExpectNear(r, Vector3d(3, 2, 3));

    // Nearly vertical: the caller's vector is snapped.
    up = Vector3d(0, 0.00001, 0.99999999995);
    Compute_Coordinate_Transform(&t, origin, up, 1, 1);
    EXPECT_EQ(up[2], 1.0);
    // Only z is replaced. The small y stays, so the caller's vector is not renormalised after the
    // snap.
    EXPECT_EQ(up[1], 0.00001);

    // A general axis: the unit shape's axis runs from origin to origin + length * up.
    up = Vector3d(1, 1, 0).normalized();
    Compute_Coordinate_Transform(&t, origin, up, 0.5, 4);
    MTransPoint(r, Vector3d(0, 0, 1), &t);
    ExpectNear(r, origin + up * 4.0);
    MTransPoint(r, Vector3d(1, 0, 0), &t);
    // Only the distance from the axis and the right angle to it are checked, because the turn of
    // the shape around its own axis is left open.
    EXPECT_NEAR((r - origin).length(), 0.5, 1e-12);
    EXPECT_NEAR(dot(r - origin, up), 0.0, 1e-12);
}

TEST(MatrixTest, InversWithoutTolerance)
{
    MATRIX tiny = {{1e-100, 0, 0, 0}, {0, 1e-100, 0, 0}, {0, 0, 1e-100, 0}, {0, 0, 0, 1}};
    MATRIX r;
    // The cofactor 1e-200 over the determinant 1e-300 gives 1e100. Any fixed cut-off for small
    // determinants would reject this valid matrix.
    MInvers(r, tiny); // determinant 1e-300
    EXPECT_DOUBLE_EQ(r[0][0], 1e100);
    EXPECT_DOUBLE_EQ(r[3][3], 1.0);

    MATRIX general = {{2, 1, 0, 0}, {1, 3, 1, 0}, {0, 1, 4, 0}, {5, 6, 7, 1}};
    MATRIX inv, product;
    MInvers(inv, general);
    MTimesC(product, general, inv);
    ExpectIdentity(product);

    // The zero row makes the determinant exactly 0, with no rounding involved.
    MATRIX singular = {{1, 2, 3, 0}, {0, 0, 0, 0}, {4, 5, 6, 0}, {0, 0, 0, 1}};
    MATRIX untouched;
    // Starting from the identity lets the check after the catch prove that MInvers throws before
    // it writes to its result.
    MIdentity(untouched);
    try
    {
        MInvers(untouched, singular);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Singular matrix in MInvers.");
        EXPECT_STREQ(e.function_name(), "MInvers");
        EXPECT_FALSE(e.error_code_set());
    }
    ExpectIdentity(untouched, 0.0);

    // A singular matrix transform leaves the record as it was.
    TRANSFORM t;
    Compute_Translation_Transform(&t, Vector3d(1, 2, 3));
    EXPECT_THROW(Compute_Matrix_Transform(&t, singular), qel_base::Exception);
    // Element [3][2] is the z translation set just above, so the old contents survived the failed
    // call.
    EXPECT_EQ(t.matrix[3][2], 3.0);
}

TEST(MatrixTest, Invers3WritesTheTransposedInverse)
{
    // The shear makes the transposition visible: the plain inverse has -2 at [0][1], and the
    // expected table has it at [1][0].
    const MATRIX3 m = {{1, 2, 0}, {0, 1, 0}, {0, 0, 1}};
    MATRIX3 r;
    ASSERT_EQ(MInvers3(m, r), 1);
    const double expected[3][3] = {{1, 0, 0}, {-2, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_DOUBLE_EQ(r[i][j], expected[i][j]);

    // Nearly singular: 0, with the undivided cofactors.
    const MATRIX3 s = {{1e-4, 0, 0}, {0, 1e-4, 0}, {0, 0, 1e-4}};
    // The determinant is 1e-12, which MInvers3 refuses although MInvers accepts far smaller ones.
    // Callers must test the return value, because r is still overwritten, here with 1e-4 * 1e-4 =
    // 1e-8 on the diagonal.
    EXPECT_EQ(MInvers3(s, r), 0);
    EXPECT_DOUBLE_EQ(r[0][0], 1e-8);
    EXPECT_EQ(r[0][1], 0.0);
}

TEST(MatrixTest, ProductsAndTransposes)
{
    MATRIX a = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    MATRIX b = {
        {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}}; // swaps columns when applied on the right
    MATRIX r;
    MTimesC(r, a, b);
    EXPECT_EQ(r[0][0], 2.0);
    EXPECT_EQ(r[0][1], 1.0);
    EXPECT_EQ(r[0][2], 4.0);

    MATRIX ra;
    std::memcpy(ra, a, sizeof(MATRIX));
    // MTimesA puts the product ra * b back into its first argument, whereas MTimesB below puts b *
    // rb into its second. Small integers multiply exactly, so comparing bytes is valid.
    MTimesA(ra, b);
    EXPECT_EQ(std::memcmp(ra, r, sizeof(MATRIX)), 0);

    MATRIX rb;
    std::memcpy(rb, a, sizeof(MATRIX));
    MTimesB(b, rb); // rows swapped
    EXPECT_EQ(rb[0][0], 5.0);
    EXPECT_EQ(rb[2][0], 13.0);

    MATRIX t;
    MTranspose(t, a);
    // The in-place form has to come second, since it destroys the source that the two-argument
    // form reads.
    MTranspose(a);
    EXPECT_EQ(std::memcmp(t, a, sizeof(MATRIX)), 0);
    EXPECT_EQ(a[0][3], 13.0);
}

TEST(MatrixTest, SquareToQuad)
{
    // Not a parallelogram: the diagonals' end points sum to (3.5, 5) and (3.5, 4.5). An affine map
    // cannot reach all four corners, so the perspective part of the matrix is exercised too.
    const UV_VECT quad[4] = {{1, 1}, {3, 1.5}, {2.5, 4}, {0.5, 3}};
    MATRIX3 m;
    MSquareQuad(quad, m);
    const UV_VECT square[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; i++)
    {
        UV_VECT r;
        MTransUVPoint(square[i], m, r);
        EXPECT_NEAR(r[0], quad[i][0], 1e-12) << "corner " << i;
        EXPECT_NEAR(r[1], quad[i][1], 1e-12) << "corner " << i;
    }

    // Corners 1 and 2 coincide, so the edge between them has zero length and the system for the
    // perspective terms has no solution.
    const UV_VECT degenerate[4] = {{0, 0}, {1, 1}, {1, 1}, {2, 2}};
    try
    {
        MSquareQuad(degenerate, m);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Equal uv-vectors detected, division by zero!");
        EXPECT_STREQ(e.function_name(), "MSquareQuad");
    }
}

TEST(TransformTest, RecordsFromTheTrackedAllocator)
{
    TRANSFORM* t = Create_Transform();
    ExpectIdentity(t->matrix, 0.0);
    ExpectIdentity(t->inverse, 0.0);
    Compute_Translation_Transform(t, Vector3d(1, 2, 3));
    // The copy is a separate block with equal contents, so both records have to be destroyed.
    TRANSFORM* c = Copy_Transform(t);
    ASSERT_NE(c, t);
    EXPECT_EQ(std::memcmp(c, t, sizeof(TRANSFORM)), 0);
    EXPECT_EQ(Copy_Transform(nullptr), nullptr);
    Destroy_Transform(c);
    Destroy_Transform(t);
    Destroy_Transform(nullptr);

    double* values[] = {Create_Vector(), Create_UV_Vect(), Create_Vector_4D(), Create_Float()};
    // Element counts in the same order as the pointers above; the two arrays must be kept in step
    // or the loop reads past a block.
    const int sizes[] = {3, 2, 4, 1};
    for (int k = 0; k < 4; k++)
    {
        for (int i = 0; i < sizes[k]; i++)
            EXPECT_EQ(values[k][i], 0.0);
        QEL_FREE(values[k]);
    }
}

} // namespace
} // namespace qel
