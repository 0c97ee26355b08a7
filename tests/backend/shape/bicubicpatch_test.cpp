#include "backend/shape/bicubicpatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/objects.h"
#include "backend/shape/triangle.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Bezier_Node_Struct;
using qel::BicubicPatch;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<BicubicPatch> PatchPtr;

// Heights of a patch over the square -1..1 in x and y: control point [i][j]
// at x = -1 + 2i/3, y = -1 + 2j/3, so that x = 2u - 1 and y = 2v - 1 on the
// surface and z is the Bernstein sum of these heights.
typedef double Heights[4][4];
const Heights kFlat = {};
const Heights kDome = {{0, 0.5, 0.5, 0}, {0.5, 1.5, 1.5, 0.5}, {0.5, 1.5, 1.5, 0.5}, {0, 0.5, 0.5, 0}};
const Heights kSaddle = {{1, 0, 0, -1}, {0, 0.3, -0.2, 0}, {0.2, -0.1, 0.4, 0}, {-1, 0, 0, 1}};

// The cubic Bernstein weights and their derivatives, written out here.
double B(int k, double t)
{
    const double c[4] = {1, 3, 3, 1};
    return c[k] * std::pow(t, k) * std::pow(1 - t, 3 - k);
}

double DB(int k, double t)
{
    const double c[4] = {1, 3, 3, 1};
    double d = 0;
    if (k > 0)
        d += k * std::pow(t, k - 1) * std::pow(1 - t, 3 - k);
    if (k < 3)
        d -= (3 - k) * std::pow(t, k) * std::pow(1 - t, 2 - k);
    return c[k] * d;
}

// The height of the surface and its unit normal at (x, y), from the
// parameters u = (x + 1) / 2 and v = (y + 1) / 2.
double Height(const Heights& h, double x, double y)
{
    const double u = (x + 1) / 2, v = (y + 1) / 2;
    double z = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            z += B(i, u) * B(j, v) * h[i][j];
    return z;
}

Vector3d SurfaceNormal(const Heights& h, double x, double y)
{
    const double u = (x + 1) / 2, v = (y + 1) / 2;
    double zu = 0, zv = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            zu += DB(i, u) * B(j, v) * h[i][j];
            zv += B(i, u) * DB(j, v) * h[i][j];
        }
    // Tu = (2, 0, zu), Tv = (0, 2, zv): Tu x Tv = (-2 zv ... ) scaled.
    return Vector3d(-2 * zu, -2 * zv, 4).normalized();
}

class BicubicPatchTest : public ShapeTest
{
protected:
    // A patch as the parser leaves it.
    PatchPtr Make(const Heights& h, int type, int usteps, int vsteps, double flatness = 0.0)
    {
        PatchPtr p(new BicubicPatch());
        p->patch_type = type;
        p->u_steps = usteps;
        p->v_steps = vsteps;
        p->flatness = flatness;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                p->control_points[i][j][0] = -1 + 2.0 * i / 3;
                p->control_points[i][j][1] = -1 + 2.0 * j / 3;
                p->control_points[i][j][2] = h[i][j];
            }
        p->Precompute_Patch_Values();
        p->Compute_BBox();
        return p;
    }

    std::vector<qel::Intersection> Hits(BicubicPatch& p, const Vector3d& o, const Vector3d& d)
    {
        return HitsOf(p, qel::Ray(o, d.normalized()));
    }

    // Leaves of a tree, with the depth of each.
    static void Leaves(const Bezier_Node_Struct* n, int depth, std::vector<int>& depths)
    {
        if (n->node_type == BicubicPatch::kLeafNode)
        {
            depths.push_back(depth);
            return;
        }
        auto* const* children = static_cast<Bezier_Node_Struct* const*>(n->data);
        for (int i = 0; i < n->count; ++i)
            Leaves(children[i], depth + 1, depths);
    }
};

TEST_F(BicubicPatchTest, AFlatPatchHitsLikeTheTwoTrianglesOfItsSquare)
{
    // The flat square as the two triangles (P00, P03, P33) and (P00, P33,
    // P30); their hits, the patch's uv (x and y mapped to 0..1) and the
    // normal +z, for both types and with and without subdivision.
    qel_test::ObjectPtr<qel::Triangle> t1(new qel::Triangle()), t2(new qel::Triangle());
    t1->vertex1 = Vector3d(-1, -1, 0);
    t1->vertex2 = Vector3d(-1, 1, 0);
    t1->vertex3 = Vector3d(1, 1, 0);
    t2->vertex1 = Vector3d(-1, -1, 0);
    t2->vertex2 = Vector3d(1, 1, 0);
    t2->vertex3 = Vector3d(1, -1, 0);
    ASSERT_TRUE(t1->Compute_Triangle());
    ASSERT_TRUE(t2->Compute_Triangle());

    for (int type : {0, 1})
        for (int steps : {0, 2})
        {
            SCOPED_TRACE("type " + std::to_string(type) + " steps " + std::to_string(steps));
            PatchPtr p = Make(kFlat, type, steps, steps);
            for (double x = -1.25; x <= 1.25; x += 0.1)
                for (double y = -1.25; y <= 1.25; y += 0.1)
                {
                    const Vector3d o(x, y, -3), d = Vector3d(0.1, -0.05, 1).normalized();
                    const qel::Ray ray(o, d);
                    const bool twin = !HitsOf(*t1, ray).empty() || !HitsOf(*t2, ray).empty();
                    const std::vector<qel::Intersection> hits = HitsOf(*p, ray);
                    // Rays near the square's border are left out; inside it,
                    // a ray on a piece's edge or diagonal may be reported
                    // by both triangles there, at the same depth.
                    const Vector3d q = ray.Evaluate(3.0 / d[2]);
                    if (std::fabs(std::fabs(q[0]) - 1) < 1e-6 || std::fabs(std::fabs(q[1]) - 1) < 1e-6)
                        continue;
                    ASSERT_EQ(!hits.empty(), twin) << x << ", " << y;
                    if (!twin)
                        continue;
                    for (const qel::Intersection& h : hits)
                        EXPECT_NEAR(h.depth, hits[0].depth, 1e-9);
                    EXPECT_NEAR(hits[0].depth, 3.0 / d[2], 1e-9);
                    double n[3], uv[2];
                    qel::Intersection hit = hits[0];
                    p->Normal(n, &hit, Thread());
                    p->UVCoord(uv, &hit, Thread());
                    EXPECT_NEAR(n[2], 1.0, 1e-12);
                    EXPECT_NEAR(uv[0], (q[0] + 1) / 2, type == 1 ? 1e-6 : 1e-9);
                    EXPECT_NEAR(uv[1], (q[1] + 1) / 2, type == 1 ? 1e-6 : 1e-9);
                }
        }
}

TEST_F(BicubicPatchTest, CurvedPatchesMeetTheSurfaceAndItsNormalsAndBothTypesAgree)
{
    // Vertical rays: the true height and normal follow from the Bernstein
    // sum above. 32 x 32 pieces keep the flat copy within 2e-3 of it; the
    // two types find the same pieces, so the same depths. The rays keep off
    // the pieces' edges and diagonals, where rounding may drop a hit.
    for (const Heights* h : {&kDome, &kSaddle})
    {
        PatchPtr p0 = Make(*h, 0, 5, 5);
        PatchPtr p1 = Make(*h, 1, 5, 5);
        for (double x = -0.95; x < 1; x += 0.1731)
            for (double y = -0.93; y < 1; y += 0.1277)
            {
                SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
                const Vector3d o(x, y, -5);
                const std::vector<qel::Intersection> a = Hits(*p0, o, Vector3d(0, 0, 1));
                const std::vector<qel::Intersection> b = Hits(*p1, o, Vector3d(0, 0, 1));
                ASSERT_GE(a.size(), 1u);
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t k = 0; k < a.size(); ++k)
                    EXPECT_NEAR(a[k].depth, b[k].depth, 1e-12);
                EXPECT_NEAR(a[0].depth - 5, Height(*h, x, y), 2e-3);
                const Vector3d n = SurfaceNormal(*h, x, y);
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(a[0].normal[k], n[k], 5e-3);
                // The normal is not turned towards the ray: from above too.
                const std::vector<qel::Intersection> above = Hits(*p1, Vector3d(x, y, 5), Vector3d(0, 0, -1));
                ASSERT_GE(above.size(), 1u);
                EXPECT_NEAR(above[0].normal[2], n[2], 5e-3);
            }
    }

    // A flatness tolerance stops the halving early: the hits stay within it.
    PatchPtr coarse = Make(kDome, 1, 8, 8, 0.01);
    std::vector<int> depths;
    Leaves(coarse->tree, 0, depths);
    EXPECT_LT(depths.size(), 4096u);
    for (double x = -0.8; x < 0.9; x += 0.23)
    {
        const std::vector<qel::Intersection> hits = Hits(*coarse, Vector3d(x, 0.1, -5), Vector3d(0, 0, 1));
        ASSERT_GE(hits.size(), 1u);
        EXPECT_NEAR(hits[0].depth - 5, Height(kDome, x, 0.1), 0.01);
    }
}

TEST_F(BicubicPatchTest, RaysThatMissGrazeOrStartOnThePatch)
{
    PatchPtr dome = Make(kDome, 0, 3, 3);
    PatchPtr flat = Make(kFlat, 1, 2, 2);
    struct Case
    {
        const char* name;
        BicubicPatch* patch;
        Vector3d origin, direction;
        std::size_t hits;
    };
    const std::vector<Case> cases = {
        {"beside the square", flat.get(), {1.2, 0, -1}, {0, 0, 1}, 0},
        {"away from it", flat.get(), {0, 0, -1}, {0, 0, -1}, 0},
        {"in its plane", flat.get(), {-3, 0.1, 0}, {1, 0, 0}, 0},
        {"starting on it", flat.get(), {0.1, 0.2, 0}, {0, 0, 1}, 0},
        {"leaving it from just above", flat.get(), {0.1, 0.2, 2e-5}, {0, 0, -1}, 1},
        {"over the dome's top", dome.get(), {-3, 0, 1.2}, {1, 0, 0}, 0},
        {"through the dome twice", dome.get(), {-3, 0.05, 0.5}, {1, 0, 0}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hits(*c.patch, c.origin, c.direction).size(), c.hits) << c.name;

    // A ray down the shared diagonal is taken by both triangles.
    PatchPtr one = Make(kFlat, 0, 0, 0);
    EXPECT_EQ(Hits(*one, Vector3d(0.25, 0.25, -1), Vector3d(0, 0, 1)).size(), 2u);
}

TEST_F(BicubicPatchTest, UvVectorsMapTheParameterCorners)
{
    // (u, v) = ((x + 1) / 2, (y + 1) / 2); corners given for (0, 0), (1, 0),
    // (1, 1), (0, 1); the mapped value is their bilinear blend.
    struct Case
    {
        const char* name;
        double corners[4][2];
        std::function<Vector2d(double, double)> expected;
    };
    const std::vector<Case> cases = {
        {"default", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, [](double u, double v) { return Vector2d(u, v); }},
        {"doubled",
         {{0, 0}, {2, 0}, {2, 2}, {0, 2}},
         [](double u, double v) { return Vector2d(2 * u, 2 * v); }},
        {"turned", {{1, 0}, {1, 1}, {0, 1}, {0, 0}}, [](double u, double v) { return Vector2d(1 - v, u); }},
        {"a trapezium",
         {{0, 0}, {4, 0}, {3, 1}, {1, 1}},
         [](double u, double v) { return Vector2d((1 - v) * 4 * u + v * (1 + 2 * u), v); }},
    };
    for (const Case& c : cases)
        for (int type : {0, 1})
        {
            SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
            PatchPtr p = Make(kFlat, type, 2, 3);
            std::memcpy(p->uv_corners, c.corners, sizeof(c.corners));
            for (const Vector2d xy : {Vector2d(0.3, -0.55), Vector2d(-0.8, 0.9), Vector2d(0.61, 0.07)})
            {
                const std::vector<qel::Intersection> hits =
                    Hits(*p, Vector3d(xy[0], xy[1], -1), Vector3d(0, 0, 1));
                ASSERT_EQ(hits.size(), 1u);
                const Vector2d want = c.expected((xy[0] + 1) / 2, (xy[1] + 1) / 2);
                double uv[2];
                p->UVCoord(uv, &hits[0], Thread());
                EXPECT_NEAR(uv[0], want[0], 1e-6);
                EXPECT_NEAR(uv[1], want[1], 1e-6);
            }
        }
}

TEST_F(BicubicPatchTest, ClippingKeepsOnlyTheHitsInsideTheClip)
{
    // A box over x >= 0 keeps the half of the dome on that side; both
    // crossings of a level ray are tested, the far one kept.
    for (int type : {0, 1})
    {
        SCOPED_TRACE(type);
        PatchPtr p = Make(kDome, type, 3, 3);
        p->clippedBy.push_back(qel_test::BoxClip(Vector3d(0, -10, -10), Vector3d(10, 10, 10)));
        const std::uint64_t successes = Counter(qel::Bicubic_Patch_Tests_Succeeded);
        EXPECT_TRUE(Hits(*p, Vector3d(-0.5, 0.2, -5), Vector3d(0, 0, 1)).empty());
        EXPECT_EQ(Counter(qel::Bicubic_Patch_Tests_Succeeded), successes);
        EXPECT_EQ(Hits(*p, Vector3d(0.5, 0.2, -5), Vector3d(0, 0, 1)).size(), 1u);
        const std::vector<qel::Intersection> level = Hits(*p, Vector3d(-3, 0.05, 0.5), Vector3d(1, 0, 0));
        ASSERT_EQ(level.size(), 1u);
        EXPECT_GT(level[0].point[0], 0.0);
    }
}

TEST_F(BicubicPatchTest, TreeShapeFollowsTheStepsAndTheFlatness)
{
    struct Case
    {
        const char* name;
        const Heights* heights;
        int usteps, vsteps;
        double flatness;
        std::vector<int> leafDepths;
        int rootChildren;
    };
    const std::vector<Case> cases = {
        {"no steps: one leaf", &kDome, 0, 0, 0.0, {0}, 0},
        {"u 2, v 1", &kDome, 2, 1, 0.0, std::vector<int>(8, 2), 4},
        {"v only", &kDome, 0, 2, 0.0, std::vector<int>(4, 2), 2},
        {"flat at the root", &kFlat, 5, 5, 0.1, {0}, 0},
        // A flatness of 0 makes nothing flat, a plane included.
        {"flat, no tolerance", &kFlat, 1, 1, 0.0, std::vector<int>(4, 1), 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PatchPtr p = Make(*c.heights, 1, c.usteps, c.vsteps, c.flatness);
        ASSERT_NE(p->tree, nullptr);
        std::vector<int> depths;
        Leaves(p->tree, 0, depths);
        EXPECT_EQ(depths, c.leafDepths);
        EXPECT_EQ(p->tree->node_type == BicubicPatch::kLeafNode ? 0 : p->tree->count, c.rootChildren);
    }
    // Type 0 never has a tree.
    EXPECT_EQ(Make(kDome, 0, 3, 3)->tree, nullptr);

    // Coinciding corners give no plane: never flat.
    BicubicPatch::ControlPoints pts = {};
    pts[3][3][0] = 1;
    pts[3][0][1] = 1;
    EXPECT_GE(BicubicPatch::determine_subpatch_flatness(pts), 0.0) << "P03 = P00: the plane through P33";
    pts[3][3][0] = 0;
    EXPECT_EQ(BicubicPatch::determine_subpatch_flatness(pts), -1.0);
}

TEST_F(BicubicPatchTest, TransformsCopiesBoxAndInside)
{
    PatchPtr p = Make(kDome, 1, 5, 5);
    EXPECT_FLOAT_EQ(p->bbox.corner[0], -1.0f);
    EXPECT_FLOAT_EQ(p->bbox.lengths[2], 1.5f);
    const double cx = p->tree->centre[0];

    const double by[3] = {1, 0, 0};
    p->Translate(by, nullptr);
    EXPECT_DOUBLE_EQ(p->control_points[2][1][0], 1.0 / 3 + 1);
    EXPECT_DOUBLE_EQ(p->tree->centre[0], cx + 1);
    EXPECT_FLOAT_EQ(p->bbox.corner[0], 0.0f);

    // Scale then rotate 90 degrees about z: (x, y) -> (-y, x), heights doubled.
    const double factors[3] = {1, 1, 2};
    p->Scale(factors, nullptr);
    qel::Transform_Struct turn;
    qel::Compute_Rotation_Transform(&turn, Vector3d(0, 0, 90));
    const double angles[3] = {0, 0, 90};
    p->Rotate(angles, &turn);
    const std::vector<qel::Intersection> hits = Hits(*p, Vector3d(-0.2, 1.3, -5), Vector3d(0, 0, 1));
    ASSERT_GE(hits.size(), 1u);
    // World (-0.2, 1.3) was (1.3, 0.2), i.e. (0.3, 0.2) before the shift.
    EXPECT_NEAR(hits[0].depth - 5, 2 * Height(kDome, 0.3, 0.2), 5e-3);

    // A copy owns its tree and outlives the original.
    PatchPtr copy(static_cast<BicubicPatch*>(qel::Copy_Object(p.get())));
    EXPECT_NE(copy->tree, p->tree);
    p.reset();
    EXPECT_EQ(Hits(*copy, Vector3d(-0.2, 1.3, -5), Vector3d(0, 0, 1)).size(), hits.size());

    // No inside, also after Invert; a single-point patch has a point box.
    copy->Invert();
    const double centre[3] = {-0.2, 1.3, 0.1};
    EXPECT_FALSE(copy->Inside(centre, Thread()));
    BicubicPatch point;
    for (auto& row : point.control_points)
        for (auto& c : row)
            c[0] = 2, c[1] = 3, c[2] = 4;
    point.Compute_BBox();
    EXPECT_FLOAT_EQ(point.bbox.corner[1], 3.0f);
    EXPECT_FLOAT_EQ(point.bbox.lengths[1], 0.0f);
}

TEST_F(BicubicPatchTest, CountersAndImpossibleStates)
{
    PatchPtr p = Make(kDome, 0, 1, 1);
    qel_test::CountCase hit{"hit", {0.1, 0.3, -5}, {0, 0, 1}, 1, 1};
    qel_test::CountCase miss{"miss", {5, 0, -5}, {0, 0, 1}, 0, 0};
    ExpectCount(*p, qel::Bicubic_Patch_Tests, qel::Bicubic_Patch_Tests_Succeeded, hit);
    ExpectCount(*p, qel::Bicubic_Patch_Tests, qel::Bicubic_Patch_Tests_Succeeded, miss);

    p->patch_type = 2;
    qel::IntersectionStack stack(Thread());
    try
    {
        p->All_Intersections(qel::Ray(Vector3d(0, 0, -5), Vector3d(0, 0, 1)), stack, Thread());
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Bad patch type in All_Bicubic_Patch_Intersections.");
    }
    PatchPtr tree = Make(kDome, 1, 0, 0);
    tree->tree->node_type = 7;
    EXPECT_THROW(tree->All_Intersections(qel::Ray(Vector3d(0, 0, -5), Vector3d(0, 0, 1)), stack, Thread()),
                 qel_base::Exception);
    tree->tree->node_type = BicubicPatch::kLeafNode;
}

} // namespace
