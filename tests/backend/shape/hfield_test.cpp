#include "backend/shape/hfield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backend/scene/objectops.h"
#include "backend/scene/objects.h"
#include "base/errors.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::HField;
using qel::Vector3d;
using qel_test::RayCase;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<HField> HFieldPtr;
// Grid heights: rows[z][x] is the height of vertex (x, z).
typedef std::vector<std::vector<unsigned short>> Rows;

struct GridImage
{
    const Rows* rows;
};

// Pixel (x, y) of an image whose top row is the grid's last row.
unsigned short GridPixel(const void* image, int x, int y)
{
    const Rows& rows = *static_cast<const GridImage*>(image)->rows;
    return rows[rows.size() - 1 - static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
}

// Deterministic pseudo-random numbers in [0, 1).
struct Lcg
{
    std::uint64_t state;
    double Next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

// The nearest and all hits of a ray with every triangle of the grid,
// computed plainly: each cell's two triangles as planes over their exact
// (fx, fz) regions, with no bounding, blocks or walk. Depths between lo and
// hi only; heights below the floor are not surface.
struct BruteHit
{
    double depth;
    double fx, fz;
};

std::vector<BruteHit> BruteForce(const Rows& rows, const Vector3d& O, const Vector3d& D, double lo, double hi,
                                 double floor)
{
    std::vector<BruteHit> hits;
    const int gw = static_cast<int>(rows[0].size());
    const int gh = static_cast<int>(rows.size());
    for (int z = 0; z + 1 < gh; ++z)
        for (int x = 0; x + 1 < gw; ++x)
        {
            const double h00 = rows[z][x], h10 = rows[z][x + 1], h01 = rows[z + 1][x],
                         h11 = rows[z + 1][x + 1];
            for (int upper = 0; upper < 2; ++upper)
            {
                // Height over the cell: a + bx fx + bz fz.
                const double a = upper ? h10 + h01 - h11 : h00;
                const double bx = upper ? h11 - h01 : h10 - h00;
                const double bz = upper ? h11 - h10 : h01 - h00;
                // O.y + t D.y = a + bx (O.x + t D.x - x) + bz (O.z + t D.z - z)
                const double denom = D[1] - bx * D[0] - bz * D[2];
                if (std::fabs(denom) < 1e-12)
                    continue;
                const double t = (a + bx * (O[0] - x) + bz * (O[2] - z) - O[1]) / denom;
                if (!(t >= lo && t <= hi))
                    continue;
                const double fx = O[0] + t * D[0] - x, fz = O[2] + t * D[2] - z;
                if (fx < 0 || fz < 0 || fx > 1 || fz > 1)
                    continue;
                if (upper ? fx + fz < 1 : fx + fz > 1)
                    continue;
                if (O[1] + t * D[1] < floor)
                    continue;
                hits.push_back({t, fx, fz});
            }
        }
    std::sort(hits.begin(), hits.end(),
              [](const BruteHit& a, const BruteHit& b) { return a.depth < b.depth; });
    return hits;
}

// Whether the point lies within d of its cell's edges or diagonal, where
// the field's edge tolerance may pick the neighbouring plane.
bool NearEdge(const BruteHit& h, double d)
{
    return std::min({h.fx, 1 - h.fx, h.fz, 1 - h.fz, std::fabs(h.fx + h.fz - 1)}) < d;
}

class HFieldTest : public ShapeTest
{
protected:
    // A field as the parser leaves it, in its own grid units (no scaling):
    // corners, flags and water level set, then the grid and the box.
    HFieldPtr Make(const Rows& rows, unsigned int flags = 0, double water = 0.0, bool hierarchy = true)
    {
        HFieldPtr f(new HField());
        f->corner1[0] = 0;
        f->corner1[1] = water;
        f->corner1[2] = 0;
        f->corner2[0] = static_cast<double>(rows[0].size()) - 1;
        f->corner2[1] = 65536;
        f->corner2[2] = static_cast<double>(rows.size()) - 1;
        f->Flags |= flags;
        if (!hierarchy)
            f->Flags &= ~qel::FLAG_HIERARCHY;
        const GridImage image{&rows};
        f->Compute_HField(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), GridPixel, &image);
        f->Compute_BBox();
        return f;
    }

    static Rows Random(int gw, int gh, std::uint64_t seed)
    {
        Lcg r{seed};
        Rows rows(static_cast<std::size_t>(gh), std::vector<unsigned short>(static_cast<std::size_t>(gw)));
        for (int z = 0; z < gh; ++z)
            for (int x = 0; x < gw; ++x)
                rows[z][x] = static_cast<unsigned short>(200 + 150 * std::sin(0.4 * x) * std::cos(0.3 * z) +
                                                         40 * r.Next() + 3 * x);
        return rows;
    }
};

// One cell: h00 = 0, h10 = 100, h01 = 200, h11 = 50. The lower triangle is
// y = 100 fx + 200 fz, normal (-100, 1, -200); the upper is
// y = 50 + 150 (1 - fx) + 50 (1 - fz), normal (150, 1, 50).
const Rows kCell = {{0, 100}, {200, 50}};

TEST_F(HFieldTest, OneCellHitsBothTrianglesWithTheirPlaneNormals)
{
    HFieldPtr f = Make(kCell);
    EXPECT_EQ(f->data->max_x, 0);
    EXPECT_EQ(f->data->max_z, 0);
    EXPECT_EQ(f->data->block_count_x, 1);
    EXPECT_EQ(f->data->block_count_z, 1);
    EXPECT_DOUBLE_EQ(f->corner1[1], 0 - 0.001);
    EXPECT_DOUBLE_EQ(f->corner2[1], 200 + 0.001);

    const Vector3d lower(-100, 1, -200), upper(150, 1, 50);
    ExpectCases(*f, {
                        {"down onto the lower triangle", {0.25, 1000, 0.25}, {0, -1, 0}, {{925, lower}}},
                        {"down onto the upper triangle", {0.75, 1000, 0.75}, {0, -1, 0}, {{900, upper}}},
                        // On the diagonal fx + fz = 1 both planes meet at 150.
                        {"down the diagonal: both triangles", {0.5, 1000, 0.5}, {0, -1, 0}, {{850}, {850}}},
                        {"up from below the surface", {0.25, 10, 0.25}, {0, 1, 0}, {{65, lower}}},
                        // Slanted: x = 0.1 + t / 1000 leaves the box (x = 1) at
                        // t = 900, before y = 300 - t / 10 comes down to the top.
                        {"slanted out of the box above the top", {0.1, 300, 0.2}, {0.001, -0.1, 0}, {}},
                        // Along x at z = 0.5, y = 60: below the surface everywhere.
                        {"below the surface all along", {-5, 60, 0.5}, {1, 0, 0}, {}},
                        {"above the highest vertex", {-5, 201, 0.5}, {1, 0, 0}, {}},
                        // Level at y = 100 along z = 0.1: the lower plane
                        // 100 fx + 20 reaches it at fx = 0.8, the upper plane
                        // 95 + 150 (1 - fx) falls below it past fx = 29 / 30.
                        {"level through the ridge: in by the lower, out by the upper",
                         {-5, 100, 0.1},
                         {1, 0, 0},
                         {{5.8, lower}, {5 + 29.0 / 30, upper}}},
                    });
}

TEST_F(HFieldTest, DiagonalHitsWithinTheEdgeToleranceCountForBothTriangles)
{
    // Vertical rays at (0.5 + d, 0.5): the lower plane is at 150 + 100 d,
    // the upper at 150 - 150 d. A triangle takes hits up to 0.0001 past the
    // diagonal (fx + fz = 1 + d).
    HFieldPtr f = Make(kCell);
    ExpectCases(
        *f,
        {
            {"just past the diagonal: both", {0.50004, 1000, 0.5}, {0, -1, 0}, {{849.996}, {850.006}}},
            {"just before it: both", {0.49996, 1000, 0.5}, {0, -1, 0}, {{849.994}, {850.004}}},
            {"farther past: the upper only", {0.5002, 1000, 0.5}, {0, -1, 0}, {{850.03}}},
            {"farther before: the lower only", {0.4998, 1000, 0.5}, {0, -1, 0}, {{850.02}}},
        },
        1e-7);
}

TEST_F(HFieldTest, WaterLevelRaisesTheFloorAndBelowItIsInside)
{
    // Heights 0 .. 200 with the water at 120: the lower bound is 119.999,
    // rays meet only the surface above it, and points below it are inside.
    HFieldPtr f = Make(kCell, 0, 120);
    EXPECT_DOUBLE_EQ(f->corner1[1], 120 - 0.001);
    ExpectCases(*f, {
                        {"onto the surface above the water", {0.2, 1000, 0.9}, {0, -1, 0}, {{1000 - 175}}},
                        // The lower triangle at (0.25, 0.25) lies at 75: under water.
                        {"onto the surface under the water", {0.25, 1000, 0.25}, {0, -1, 0}, {}},
                        {"level under the water", {-5, 100, 0.5}, {1, 0, 0}, {}},
                    });
    ExpectInside(*f, {
                         {"under the water", {0.25, 110, 0.25}, true},
                         // Inside raises every height to the floor: the lower plane
                         // there runs through 119.999, 119.999 and 200: 140 at
                         // (0.25, 0.25).
                         {"above the water, under the raised plane", {0.25, 130, 0.25}, true},
                         {"above the raised plane", {0.25, 145, 0.25}, false},
                         {"above the water, below the surface", {0.2, 170, 0.9}, true},
                         {"beside the grid", {1.5, 50, 0.5}, false},
                         {"x at the far corner is outside", {1.0, 50, 0.5}, false},
                         {"above the top bound", {0.5, 200.01, 0.5}, false},
                     });
    f->Invert();
    ExpectInside(*f, {
                         {"inverted: under the water", {0.25, 110, 0.25}, false},
                         {"inverted: beside the grid", {1.5, 50, 0.5}, true},
                     });
}

TEST_F(HFieldTest, InsideFollowsBothTrianglesOfTheCell)
{
    HFieldPtr f = Make(kCell);
    // Lower: 100 fx + 200 fz; upper: 50 + 150 (1 - fx) + 50 (1 - fz).
    ExpectInside(*f, {
                         {"just below the lower plane", {0.25, 74.9, 0.25}, true},
                         {"just above the lower plane", {0.25, 75.1, 0.25}, false},
                         {"just below the upper plane", {0.75, 99.9, 0.75}, true},
                         {"just above the upper plane", {0.75, 100.1, 0.75}, false},
                     });
}

TEST_F(HFieldTest, SmoothNormalsAreTheMeanOfTheTrianglesAroundEachVertex)
{
    // A flat grid stores (0, 32767, 0) everywhere; hits carry no normal.
    HFieldPtr flat = Make({{5, 5, 5}, {5, 5, 5}, {5, 5, 5}}, qel::FLAG_SMOOTHED);
    ASSERT_EQ(flat->data->normal_rows, 3);
    for (int z = 0; z < 3; ++z)
        for (int x = 0; x < 3; ++x)
        {
            EXPECT_EQ(flat->data->normals[z][x][0], 0);
            EXPECT_EQ(flat->data->normals[z][x][1], 32767);
            EXPECT_EQ(flat->data->normals[z][x][2], 0);
        }

    // A ramp y = 2 x: every triangle's normal is (-2, 1, 0) / sqrt 5, stored
    // truncated: -29307 and 14653.
    HFieldPtr ramp = Make({{0, 2, 4}, {0, 2, 4}, {0, 2, 4}}, qel::FLAG_SMOOTHED);
    EXPECT_EQ(ramp->data->normals[1][1][0], -29307);
    EXPECT_EQ(ramp->data->normals[1][1][1], 14653);
    EXPECT_EQ(ramp->data->normals[1][1][2], 0);
    auto hits = HitsOf(*ramp, qel::Ray(Vector3d(1.3, 100, 0.6), Vector3d(0, -1, 0)));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FALSE(hits[0].hasNormal);
    EXPECT_NEAR(hits[0].depth, 100 - 2.6, 1e-9);
    double n[3];
    ramp->Normal(n, &hits[0], Thread());
    EXPECT_NEAR(n[0], -2 / std::sqrt(5.0), 1e-4);
    EXPECT_NEAR(n[1], 1 / std::sqrt(5.0), 1e-4);
    EXPECT_NEAR(n[2], 0, 1e-12);

    // A single raised centre of a 3 x 3 grid: its vertex normal is straight
    // up, the corner (0, 0) has one triangle (through (1, 0) and (0, 1),
    // both at 0) and so is up too, and the edge vertex (1, 0) leans away
    // from the centre along -z. Halfway between (1, 1) and (1, 0) the blend
    // is the normalised mean of the two.
    HFieldPtr bump = Make({{0, 0, 0}, {0, 9, 0}, {0, 0, 0}}, qel::FLAG_SMOOTHED);
    auto stored = [&](int x, int z)
    {
        const std::int16_t* v = bump->data->normals[z][x];
        return Vector3d(v[0], v[1], v[2]).normalized();
    };
    EXPECT_NEAR(stored(1, 1)[1], 1.0, 1e-12);
    EXPECT_NEAR(stored(0, 0)[1], 1.0, 1e-12);
    EXPECT_LT(stored(1, 0)[2], -0.1);
    EXPECT_NEAR(stored(1, 0)[0], 0.0, 1e-12);
    qel::Intersection at(1.0, Vector3d(1.0, 4.5, 0.5), bump.get());
    bump->Normal(n, &at, Thread());
    const Vector3d mean = (stored(1, 1) + stored(1, 0)).normalized();
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(n[k], mean[k], 1e-9) << k;

    // A one-pixel-wide grid: smoothing finds no triangle at a vertex, and
    // without smoothing no cell exists.
    const Rows column = {{1}, {2}, {3}};
    const GridImage image{&column};
    for (const bool smooth : {true, false})
    {
        HFieldPtr thin(new HField());
        if (smooth)
            thin->Flags |= qel::FLAG_SMOOTHED;
        try
        {
            thin->Compute_HField(1, 3, GridPixel, &image);
            ADD_FAILURE() << "no error";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(),
                         smooth ? "Failed to find any normals at."
                                : "Height field image must be at least 2 pixels wide and 2 pixels high.");
        }
    }
}

TEST_F(HFieldTest, RaysAlongGridLinesAndThroughCornersFindTheSurface)
{
    // A 5 x 4 field at 1000 with one raised vertex (2, 1) at 1400.
    Rows rows(4, std::vector<unsigned short>(5, 1000));
    rows[1][2] = 1400;
    HFieldPtr f = Make(rows);
    // Descending along the grid line z = 1: x = t - 5, y = 2000 - 100 t. On
    // the line the surface rises from 1000 at x = 1 to 1400 at x = 2, met
    // at x = 1.8 (1500 - 100 x = 1000 + 400 (x - 1)).
    ExpectCases(*f, {
                        {"along the grid line z = 1", {-5, 2000, 1}, {1, -100, 0}, {{6.8}}},
                        {"along the grid line x = 2, in -z", {2, 2000, 8}, {0, -100, -1}, {{6.8}}},
                        {"vertical onto the raised vertex", {2, 5000, 1}, {0, -1, 0}, {{3600}}},
                    });

    // A flat field: the ray along x = z passes through the corners (1, 1)
    // and (2, 2) and comes down to 1000 at t = 10, at (1.5, 1.5), on the
    // diagonal of cell (1, 1), where both its triangles report the hit.
    HFieldPtr flat = Make(Rows(4, std::vector<unsigned short>(5, 1000)));
    ExpectCases(*flat,
                {
                    {"through the cell corners", {0.5, 2000, 0.5}, {0.1, -100, 0.1}, {{10}, {10}}},
                    {"through the corners in -x -z", {3.5, 2000, 2.5}, {-0.1, -100, -0.1}, {{10}, {10}}},
                });
}

TEST_F(HFieldTest, BlockWalkFindsWhatEveryCellFindsOnRandomRays)
{
    // 40 x 33 vertices: blocks of 7 x 7 cells, 6 x 5 of them. Every ray's
    // nearest hit must match a pass over all cells; a hierarchy-free copy
    // and a CSG child (every hit reported) must agree.
    const Rows rows = Random(40, 33, 7);
    HFieldPtr f = Make(rows);
    HFieldPtr single = Make(rows, 0, 0, false);
    HFieldPtr child = Make(rows);
    child->Type |= qel::OBJ_CHILD;
    ASSERT_EQ(f->data->block_count_x, 6);
    ASSERT_EQ(f->data->block_count_z, 5);
    ASSERT_EQ(single->data->block_count_x, 1);

    Lcg r{12345};
    int compared = 0, hit = 0;
    for (int n = 0; n < 3000; ++n)
    {
        // Origins above and around the grid; directions mostly downward, a
        // share of them vertical, level or along an axis.
        Vector3d O(-3 + 45 * r.Next(), 100 + 600 * r.Next(), -3 + 38 * r.Next());
        Vector3d D(r.Next() - 0.5, -r.Next() * 20, r.Next() - 0.5);
        switch (n % 8)
        {
        case 0:
            D[0] = D[2] = 0;
            break;
        case 1:
            D[2] = 0;
            O[2] = std::floor(O[2]);
            break;
        case 2:
            D[0] = 0;
            break;
        case 3:
            D[1] = 0;
            O[1] = 150 + 200 * r.Next();
            break;
        default:
            break;
        }
        if (D[0] == 0 && D[1] == 0 && D[2] == 0)
            continue;
        const std::vector<BruteHit> expected =
            BruteForce(rows, O, D, 1e-6, std::numeric_limits<double>::infinity(), f->corner1[1]);
        if (!expected.empty() && NearEdge(expected[0], 1e-3))
            continue;
        ++compared;
        const qel::Ray ray(O, D);
        const auto got = HitsOf(*f, ray);
        const auto got1 = HitsOf(*single, ray);
        const auto all = HitsOf(*child, ray);
        SCOPED_TRACE("ray " + std::to_string(n));
        ASSERT_EQ(got.empty(), expected.empty());
        ASSERT_EQ(got1.empty(), expected.empty());
        ASSERT_EQ(all.empty(), expected.empty());
        if (expected.empty())
            continue;
        ++hit;
        const double tol = 1e-7 * std::max(1.0, expected[0].depth);
        EXPECT_NEAR(got[0].depth, expected[0].depth, tol);
        EXPECT_NEAR(got1[0].depth, expected[0].depth, tol);
        EXPECT_NEAR(all[0].depth, expected[0].depth, tol);
        // The child reports every crossing away from edges: each expected
        // depth appears among its hits.
        for (const BruteHit& e : expected)
        {
            if (NearEdge(e, 1e-3))
                continue;
            const bool seen =
                std::any_of(all.begin(), all.end(),
                            [&](const qel::Intersection& h)
                            { return std::fabs(h.depth - e.depth) < 1e-7 * std::max(1.0, e.depth); });
            EXPECT_TRUE(seen) << "crossing at " << e.depth;
        }
    }
    EXPECT_GT(compared, 2500);
    EXPECT_GT(hit, 1000);
}

TEST_F(HFieldTest, CopiesShareTheGridAndTransformsMoveTheSurface)
{
    HFieldPtr f = Make(kCell);
    // Into the unit cube and up by 2, as a scene places it.
    const qel::Transform_Struct s = Scaling(1, 1.0 / 65536, 1);
    const qel::Transform_Struct t = Translation(0, 2, 0);
    f->Transform(&s);
    f->Transform(&t);
    HFieldPtr copy(static_cast<HField*>(qel::Copy_Object(f.get())));
    EXPECT_EQ(copy->data, f->data);
    EXPECT_EQ(f->data->refcount, 2);
    // The lower triangle's point (0.25, 75, 0.25) lies at y = 2 + 75 / 65536.
    for (HField* shape : {f.get(), copy.get()})
    {
        const auto hits = HitsOf(*shape, qel::Ray(Vector3d(0.25, 10, 0.25), Vector3d(0, -1, 0)));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_NEAR(hits[0].depth, 8 - 75.0 / 65536, 1e-9);
        EXPECT_TRUE(hits[0].hasNormal);
        // The plane normal (-100, 1, -200) through the inverse transpose.
        const Vector3d n = Vector3d(-100, 65536, -200).normalized();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(hits[0].normal[k], n[k], 1e-9);
    }
    copy.reset();
    EXPECT_EQ(f->data->refcount, 1);
    // The world box spans the unit square and the heights' range.
    EXPECT_NEAR(f->bbox.corner[1], 2 - 0.001 / 65536, 1e-5);
    EXPECT_NEAR(f->bbox.corner[1] + f->bbox.lengths[1], 2 + 200.001 / 65536, 1e-5);
}

} // namespace
