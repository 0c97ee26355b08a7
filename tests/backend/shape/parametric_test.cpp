#include "backend/shape/parametric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/support/statistics.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Parametric;
using qel::Vector3d;
using qel_test::parser_messages::kWarning;

const double kPi = 3.141592653589793;

// A sphere of radius 2 about the origin: u around y, v from pole to pole.
const char* const kSphere = "function { 2 * cos(u) * cos(v) } function { 2 * sin(v) } "
                            "function { 2 * sin(u) * cos(v) } <0, -pi / 2>, <2 * pi, pi / 2> "
                            "contained_by { sphere { 0, 2.1 } } max_gradient 2 ";
// The unit square x = u, y = v in the plane z = 0, in a box 0.2 thick.
const char* const kSquare =
    "{ u } { v } { 0 } <0, 0>, <1, 1> contained_by { box { <0, 0, -0.1>, <1, 1, 0.1> } } ";

struct DestroyObject
{
    void operator()(qel::ObjectBase* o) const { qel::Destroy_Object(o); }
};
using ObjectPtr = std::unique_ptr<qel::ObjectBase, DestroyObject>;

// Parametric statements read by the real parser, their functions in the
// scene's table, and intersected on a thread of that scene.
class ParametricTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    ParametricTest() : ParserText(u"p.qel") {}
    ~ParametricTest() override
    {
        object.reset();
        thread.reset();
    }

    // The shape of "parametric { body }"; it must parse without an error.
    Parametric& Make(const std::string& body)
    {
        object.reset();
        thread.reset();
        Open("parametric { " + body + " }");
        object.reset(parser->Parse_Object());
        thread = std::make_unique<qel::SceneThreadData>(scene);
        auto* shape = dynamic_cast<Parametric*>(object.get());
        if (shape == nullptr)
            throw std::logic_error("not a parametric surface: " + body);
        return *shape;
    }

    // The error that ends "parametric { body }".
    std::string ErrorText(const std::string& body)
    {
        object.reset();
        thread.reset();
        Open("parametric { " + body + " }");
        return ErrorOf([&] { ObjectPtr o(parser->Parse_Object()); }).text;
    }

    // The hits of the ray, which the shape must report truthfully.
    std::vector<qel::Intersection> Hits(qel::ObjectBase& shape, const Vector3d& origin,
                                        const Vector3d& direction)
    {
        std::vector<qel::Intersection> hits;
        qel::IntersectionStack stack(thread.get());
        const bool reported = shape.All_Intersections(qel::Ray(origin, direction), stack, thread.get());
        while (!stack.empty())
        {
            hits.push_back(stack.top());
            stack.pop();
        }
        EXPECT_EQ(reported, !hits.empty());
        return hits;
    }

    std::uint64_t Counter(qel::IntCounterIndex index) const { return thread->Stats()[index]; }

    ObjectPtr object;
    std::unique_ptr<qel::SceneThreadData> thread;
};

// Rays at the sphere of radius 2, with each precompute setting: the hit lies
// on the sphere (|O + tD| = 2) at the depth the geometry gives, within the
// accuracy; its (u, v) maps back onto the hit point, and the normal is
// radial.
TEST_F(ParametricTest, RaysMeetTheSphereWhereTheGeometrySays)
{
    struct RayCase
    {
        const char* name;
        Vector3d origin, direction;
        // The nearest root of |O + tD| = 2, or none.
        std::optional<double> depth;
    };
    const double s = 1.0 / std::sqrt(3.0);
    const std::vector<RayCase> rays = {
        {"along z through the centre (x and y slabs parallel)", {0, 0, -10}, {0, 0, 1}, 8.0},
        {"along -x", {10, 0, 0}, {-1, 0, 0}, 8.0},
        {"along y onto the pole", {0, -10, 0}, {0, 1, 0}, 8.0},
        {"off the centre", {1, 0, -10}, {0, 0, 1}, 10.0 - std::sqrt(3.0)},
        {"a direction of length 2 halves the depth", {0, 1, -10}, {0, 0, 2}, (10.0 - std::sqrt(3.0)) / 2.0},
        {"oblique", {-10 * s, -10 * s, -10 * s}, {s, s, s}, 8.0},
        {"from inside the container", {0, 0, 0}, {0.6, 0, 0.8}, 2.0},
        {"between the sphere and its container", {2.05, 0, -10}, {0, 0, 1}, std::nullopt},
        {"grazing the container", {2.1, 0, -10}, {0, 0, 1}, std::nullopt},
        {"missing the container", {3, 0, -10}, {0, 0, 1}, std::nullopt},
        {"pointing away", {0, 0, -10}, {0, 0, -1}, std::nullopt},
    };
    const std::vector<std::string> settings = {"",
                                               "precompute 1 x y z",
                                               "precompute 8, x",
                                               "precompute 8 y",
                                               "precompute 8 z",
                                               "precompute 14, x, y, z"};
    for (const std::string& setting : settings)
    {
        SCOPED_TRACE(setting);
        Parametric& shape = Make(std::string(kSphere) + setting);
        for (const RayCase& c : rays)
        {
            SCOPED_TRACE(c.name);
            const std::vector<qel::Intersection> hits = Hits(shape, c.origin, c.direction);
            if (!c.depth)
            {
                EXPECT_TRUE(hits.empty());
                continue;
            }
            ASSERT_EQ(hits.size(), 1u);
            const qel::Intersection& hit = hits[0];
            const double length = c.direction.length();
            EXPECT_NEAR(hit.depth * length, *c.depth * length, 0.01);
            // The bounds are those of the coordinates less the accuracy: the
            // hit may lie that much off on each axis, and a rectangle less
            // than the accuracy in size further.
            EXPECT_NEAR((c.origin + c.direction * hit.depth).length(), 2.0, 0.01);
            for (int k = 0; k < 3; ++k)
                EXPECT_DOUBLE_EQ(hit.point[k], (c.origin + c.direction * hit.depth)[k]);

            // UVCoord gives back the (u, v) stored with the hit, which lies
            // in the rectangle and maps to the hit point.
            double uv[2];
            shape.UVCoord(uv, &hit, thread.get());
            EXPECT_EQ(uv[0], hit.uv[0]);
            EXPECT_EQ(uv[1], hit.uv[1]);
            EXPECT_GE(uv[0], 0.0);
            EXPECT_LE(uv[0], 2 * kPi);
            EXPECT_GE(uv[1], -kPi / 2);
            EXPECT_LE(uv[1], kPi / 2);
            const Vector3d onSurface(2 * std::cos(uv[0]) * std::cos(uv[1]), 2 * std::sin(uv[1]),
                                     2 * std::sin(uv[0]) * std::cos(uv[1]));
            EXPECT_LT((onSurface - hit.point).length(), 0.01);

            double n[3];
            qel::Intersection copy = hit;
            shape.Normal(n, &copy, thread.get());
            const Vector3d normal(n[0], n[1], n[2]);
            EXPECT_NEAR(normal.length(), 1.0, 1e-12);
            // Radial, either way round: the surface's orientation follows
            // its parameters.
            EXPECT_GT(std::fabs(qel::dot(normal, hit.point / hit.point.length())), 0.99);
        }
    }
}

TEST_F(ParametricTest, CountsContainerTestsAndSurfaceTests)
{
    Parametric& shape = Make(kSphere);
    struct CountCase
    {
        const char* name;
        Vector3d origin;
        int boundSuccesses, tests, successes;
    } cases[] = {
        {"missing the container counts only a container test", {3, 0, -10}, 0, 0, 0},
        {"through the container past the sphere", {2.05, 0, -10}, 1, 1, 0},
        {"onto the sphere", {0, 0, -10}, 1, 1, 1},
    };
    for (const CountCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::uint64_t b0 = Counter(qel::Parametric_Bound_Tests);
        const std::uint64_t bs0 = Counter(qel::Parametric_Bound_Tests_Succeeded);
        const std::uint64_t t0 = Counter(qel::Parametric_Tests);
        const std::uint64_t ts0 = Counter(qel::Parametric_Tests_Succeeded);
        Hits(shape, c.origin, Vector3d(0, 0, 1));
        EXPECT_EQ(Counter(qel::Parametric_Bound_Tests) - b0, 1u);
        EXPECT_EQ(Counter(qel::Parametric_Bound_Tests_Succeeded) - bs0, std::uint64_t(c.boundSuccesses));
        EXPECT_EQ(Counter(qel::Parametric_Tests) - t0, std::uint64_t(c.tests));
        EXPECT_EQ(Counter(qel::Parametric_Tests_Succeeded) - ts0, std::uint64_t(c.successes));
    }
}

// The flat square, where depths and (u, v) are exact by hand.
TEST_F(ParametricTest, TheSquareIsHitAtItsPlaneWithTheParametersOfThePoint)
{
    Parametric& shape = Make(kSquare);
    const std::vector<qel::Intersection> hits = Hits(shape, Vector3d(0.3, 0.4, -5), Vector3d(0, 0, 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].depth, 5.0, 0.005);
    // The lower corner of a rectangle about the accuracy in size that holds
    // the point (x = u and y = v, found less the accuracy).
    EXPECT_NEAR(hits[0].uv[0], 0.3, 0.002);
    EXPECT_NEAR(hits[0].uv[1], 0.4, 0.002);

    // Beside the square, through its box.
    EXPECT_TRUE(Hits(shape, Vector3d(1.2, 0.4, -5), Vector3d(0, 0, 1)).empty());
    // A direction whose every component is below the threshold of a
    // parallel slab finds no depth, even from a point on the surface.
    EXPECT_TRUE(Hits(shape, Vector3d(0.3, 0.4, 0), Vector3d(1e-11, 0, 1e-11)).empty());
    // A path through the container shorter than 4 x accuracy finds nothing.
    Parametric& thin =
        Make("{ u } { v } { 0 } <0, 0>, <1, 1> contained_by { box { <0, 0, -0.001>, <1, 1, 0.001> } }");
    EXPECT_TRUE(Hits(thin, Vector3d(0.3, 0.4, -5), Vector3d(0, 0, 1)).empty());
    // The surface has no inside, and inverting it changes nothing.
    thin.Invert();
    EXPECT_FALSE(thin.Inside(Vector3d(0.3, 0.4, 0).data(), thread.get()));
    EXPECT_EQ(thin.Flags & qel::FLAG_INVERTED, 0u);
}

// An accuracy far below what 32 rectangles deep reach: the search stops
// splitting when its stack is full and takes the rectangle as found, close
// to the true hit.
TEST_F(ParametricTest, ASearchDeeperThanTheStackTakesTheLastRectangleAsTheHit)
{
    Parametric& shape = Make(std::string(kSquare) + "accuracy 1e-12");
    const std::vector<qel::Intersection> hits = Hits(shape, Vector3d(0.3, 0.4, -5), Vector3d(0, 0, 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].depth, 5.0, 1e-3);
    EXPECT_NEAR(hits[0].uv[0], 0.3, 1e-3);
    EXPECT_NEAR(hits[0].uv[1], 0.4, 1e-3);

    Parametric& sphere = Make(std::string(kSphere) + "accuracy 1e-12");
    const std::vector<qel::Intersection> sphereHits = Hits(sphere, Vector3d(1, 0, -10), Vector3d(0, 0, 1));
    ASSERT_EQ(sphereHits.size(), 1u);
    EXPECT_NEAR(sphereHits[0].depth, 10.0 - std::sqrt(3.0), 1e-3);
}

TEST_F(ParametricTest, NormalsFollowTheTangentsAndStayUnitWhereTheyVanish)
{
    // The square: (1, 0, 0) x (0, 1, 0) is +z; scaled and rotated with the
    // object.
    Parametric& square = Make(std::string(kSquare) + "scale <1, 1, 3> rotate 90 * x");
    qel::Intersection hit;
    hit.uv = qel::Vector2d(0.5, 0.5);
    double n[3];
    square.Normal(n, &hit, thread.get());
    EXPECT_NEAR(n[0], 0.0, 1e-9);
    EXPECT_NEAR(n[1], -1.0, 1e-9);
    EXPECT_NEAR(n[2], 0.0, 1e-9);

    // A line (no v tangent) and a point (no tangents, and a transform):
    // the tangents' cross product is zero, and a fixed unit normal stands in.
    for (const char* body :
         {"{ u } { 0 } { 0 } <0, 0>, <1, 1>", "{ 0.5 } { 0.5 } { 0 } <0, 0>, <1, 1> scale 2"})
    {
        SCOPED_TRACE(body);
        Parametric& shape = Make(body);
        shape.Normal(n, &hit, thread.get());
        const Vector3d normal(n[0], n[1], n[2]);
        EXPECT_TRUE(std::isfinite(normal[0]) && std::isfinite(normal[1]) && std::isfinite(normal[2]));
        EXPECT_NEAR(normal.length(), 1.0, 1e-12);
    }
}

// Copies share the precomputed tables and hold their own references on the
// functions; the copy outlives its source.
TEST_F(ParametricTest, ACopySharesThePrecomputedTablesAndOutlivesItsSource)
{
    Parametric& shape = Make(std::string(kSphere) + "precompute 10 x y z translate <0, 0, 1>");
    ASSERT_NE(shape.precomputed, nullptr);
    EXPECT_EQ(shape.precomputed->tree_depth, 10);
    EXPECT_EQ(shape.precomputed->flags, 7);
    EXPECT_EQ(shape.precomp_leaf_start, 512);
    // Node 1 bounds the whole sphere, less the accuracy.
    EXPECT_LE(shape.precomputed->low[1][1], -2.001);
    EXPECT_GE(shape.precomputed->high[1][1], 1.999);

    const qel::FUNCTION x = shape.functions[0]->fn;
    const int references = scene->functionVM->ReferenceCount(x);
    ObjectPtr copy(qel::Copy_Object(&shape));
    auto* twin = dynamic_cast<Parametric*>(copy.get());
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->precomputed, shape.precomputed);
    EXPECT_EQ(twin->precomputed->refcount, 2);
    EXPECT_NE(twin->functions[0], shape.functions[0]);
    EXPECT_EQ(scene->functionVM->ReferenceCount(x), references + 1);
    EXPECT_NE(twin->objectTransform, shape.objectTransform);

    object.reset();
    EXPECT_EQ(twin->precomputed->refcount, 1);
    EXPECT_EQ(scene->functionVM->ReferenceCount(x), references);
    const std::vector<qel::Intersection> hits = Hits(*twin, Vector3d(0, 0, -10), Vector3d(0, 0, 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].depth, 9.0, 0.01);
}

TEST_F(ParametricTest, TheStatementSortsItsRangesAndReadsItsOptions)
{
    Parametric& shape =
        Make("function { u } { v } function { u * v }, <1, 3>, <-1, 2> accuracy 0.01 "
             "max_gradient 2 contained_by { box { <1, 2, 3>, <-1, -2, -3> } } precompute 3.7, x, z");
    EXPECT_EQ(shape.umin, -1.0);
    EXPECT_EQ(shape.umax, 1.0);
    EXPECT_EQ(shape.vmin, 2.0);
    EXPECT_EQ(shape.vmax, 3.0);
    EXPECT_EQ(shape.accuracy, 0.01);
    EXPECT_EQ(shape.max_gradient, 2.0);
    EXPECT_EQ(shape.container_kind, 0);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(shape.container[k], -(k + 1.0));
        EXPECT_EQ(shape.container[3 + k], k + 1.0);
    }
    ASSERT_NE(shape.precomputed, nullptr);
    EXPECT_EQ(shape.precomputed->tree_depth, 3);
    EXPECT_EQ(shape.precomputed->flags, 5);
    EXPECT_EQ(shape.precomputed->low[1], nullptr);
    // Leaf 4 is u in [-1, -0.5], v in [2, 3] (u is split while it is at
    // least as long as v). X = u less the accuracy has corner values -1.01
    // and -0.51; a gradient of 2 reaches 1 further along v on each u edge,
    // and 0.25 further between the edges.
    EXPECT_NEAR(shape.precomputed->low[0][4], -2.26, 1e-12);
    EXPECT_NEAR(shape.precomputed->high[0][4], 0.74, 1e-12);
    EXPECT_EQ(shape.bbox.corner[0], -1.0f);
    EXPECT_EQ(shape.bbox.lengths[2], 6.0f);

    // A sphere container, and precompute without a coordinate builds nothing.
    Parametric& ball =
        Make("{ u } { v } { 0 } <0, 0>, <1, 1> contained_by { sphere { <1, 2, 3>, 0.5 } } precompute 5");
    EXPECT_EQ(ball.container_kind, 1);
    EXPECT_EQ(ball.container[3], 0.5);
    EXPECT_EQ(ball.precomputed, nullptr);
    EXPECT_EQ(ball.bbox.corner[2], 2.5f);
    EXPECT_EQ(ball.bbox.lengths[0], 1.0f);

    // Values that bound nothing fall back to the defaults, with a warning.
    Parametric& loose = Make(std::string(kSquare) + "accuracy 0 max_gradient -1");
    EXPECT_EQ(loose.accuracy, 0.001);
    EXPECT_EQ(loose.max_gradient, 1.0);
    EXPECT_EQ(Texts(kWarning).size(), 2u);
}

TEST_F(ParametricTest, BadStatementsFailWithTheirReason)
{
    struct ErrorCase
    {
        std::string body, error;
    } cases[] = {
        {std::string(kSquare) + "precompute 0 x", "Parse Error: Precompute: invalid depth"},
        {std::string(kSquare) + "precompute 21 x", "Parse Error: Precompute: invalid depth"},
        {std::string(kSquare) + "precompute 1e300 x", "Parse Error: Precompute: invalid depth"},
        {std::string(kSquare) + "precompute -1e300", "Parse Error: Precompute: invalid depth"},
        {std::string(kSquare) + "accuracy 1/0",
         "Parse Error: Illegal value in parametric: not a finite number."},
        {std::string(kSquare) + "max_gradient 1e308 * 10",
         "Parse Error: Illegal value in parametric: not a finite number."},
        {"{ u } { v } { 0 } <0, 0>, <1e308 * 10, 1>",
         "Parse Error: Illegal value in parametric: not a finite number."},
        {"{ u } { v } { 0 } <0, 0>, <1, 1> contained_by { sphere { 0, 0/0 } }",
         "Parse Error: Illegal value in parametric: not a finite number."},
        {"{ u } { v } <0, 0>, <1, 1>", "Parse Error: Expected 'function', < found instead"},
    };
    for (const ErrorCase& c : cases)
        EXPECT_EQ(ErrorText(c.body), c.error) << c.body;
    // The functions of the failed statements are all released.
    object.reset();
    int live = 0;
    for (std::size_t i = 0; i < scene->functionVM->TableSize(); ++i)
        live += scene->functionVM->ReferenceCount(static_cast<qel::FUNCTION>(i)) > 0 ? 1 : 0;
    EXPECT_EQ(live, 0);
}

TEST_F(ParametricTest, ADirectPrecomputeRefusesADepthOutsideTheTree)
{
    Parametric& shape = Make(kSquare);
    for (int depth : {0, 21, -5})
    {
        try
        {
            shape.Precompute_Parametric_Values(1, depth, thread->functionContext);
            ADD_FAILURE() << depth;
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Precompute: invalid depth");
        }
        EXPECT_EQ(shape.precomputed, nullptr);
    }
    // Depth 1: node 1 is the one leaf.
    shape.Precompute_Parametric_Values(2, 1, thread->functionContext);
    ASSERT_NE(shape.precomputed, nullptr);
    EXPECT_EQ(shape.precomp_leaf_start, 1);
    // Y = v less the accuracy runs from -0.001 to 0.999 along each u edge;
    // across the edges a gradient of 1 reaches 0.5 further.
    EXPECT_NEAR(shape.precomputed->low[1][1], -0.501, 1e-12);
    EXPECT_NEAR(shape.precomputed->high[1][1], 1.499, 1e-12);
}

} // namespace
