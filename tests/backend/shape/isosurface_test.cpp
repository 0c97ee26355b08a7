#include "backend/shape/isosurface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/control/messagefactory.h"
#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/support/statistics.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::IsoSurface;
using qel::ObjectBase;
using qel::Vector3d;
using qel_test::parser_messages::kWarning;

struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

// The unit sphere as a function (gradient 1 everywhere but the centre) and
// two balls of radius 0.5 centred at z = -1.5 and z = 1.5.
const char* const kUnitSphere = "#declare F = function { sqrt(x*x + y*y + z*z) - 1 }\n";
const char* const kTwoBalls = "#declare F = function { min(sqrt(x*x + y*y + (z+1.5)*(z+1.5)) - 0.5, "
                              "sqrt(x*x + y*y + (z-1.5)*(z-1.5)) - 0.5) }\n";
// Negative below r = 1, positive for 1 < r < 1.5, negative again beyond.
const char* const kShell =
    "#declare F = function { -(sqrt(x*x + y*y + z*z) - 1) * (sqrt(x*x + y*y + z*z) - 1.5) }\n";

// Hits are found to within the accuracy (0.001), just past the root.
constexpr double kRootTolerance = 1.5e-3;

struct Hit
{
    double depth;
    std::optional<Vector3d> normal = std::nullopt;
    // The container face the hit lies on, when given.
    std::optional<int> side = std::nullopt;
};

class IsoSurfaceTest : public ::testing::Test
{
protected:
    // Parses the text's declarations and its one object statement, and
    // makes a render thread's data for the scene.
    ObjectBase* Object(const std::string& text)
    {
        qel::Parser& p = pt.Open(text);
        ObjectBase* object = p.Parse_Object();
        EXPECT_NE(object, nullptr) << text;
        objects.emplace_back(object);
        NewThread();
        return object;
    }

    IsoSurface* Iso(const std::string& text)
    {
        auto* iso = dynamic_cast<IsoSurface*>(Object(text));
        EXPECT_NE(iso, nullptr);
        return iso;
    }

    // A render thread's data for the scene just parsed, which is kept until
    // its objects are gone.
    void NewThread()
    {
        thread = std::make_unique<qel::SceneThreadData>(pt.scene);
        scenes.push_back(pt.scene);
    }

    std::uint64_t Count(qel::IntCounterIndex index) const { return thread->Stats()[index]; }

    std::vector<qel::Intersection> HitsOf(ObjectBase& object, const qel::Ray& ray)
    {
        std::vector<qel::Intersection> hits;
        qel::IntersectionStack stack(thread.get());
        const bool reported = object.All_Intersections(ray, stack, thread.get());
        while (!stack.empty())
        {
            hits.push_back(stack.top());
            stack.pop();
        }
        EXPECT_EQ(reported, !hits.empty());
        std::sort(hits.begin(), hits.end(),
                  [](const qel::Intersection& a, const qel::Intersection& b) { return a.depth < b.depth; });
        return hits;
    }

    void ExpectHits(ObjectBase& object, const Vector3d& origin, const Vector3d& direction,
                    const std::vector<Hit>& expected)
    {
        const qel::Ray ray(origin, direction);
        std::vector<qel::Intersection> hits = HitsOf(object, ray);
        ASSERT_EQ(hits.size(), expected.size());
        for (std::size_t i = 0; i < hits.size(); ++i)
        {
            SCOPED_TRACE("hit " + std::to_string(i));
            EXPECT_NEAR(hits[i].depth, expected[i].depth, kRootTolerance);
            const Vector3d point = ray.Evaluate(hits[i].depth);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(hits[i].point[k], point[k], 1e-9);
            if (expected[i].side)
            {
                EXPECT_EQ(hits[i].auxInt1, *expected[i].side);
            }
            if (expected[i].normal)
            {
                double n[3];
                hits[i].object->Normal(n, &hits[i], thread.get());
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(n[k], (*expected[i].normal)[k], 2e-3) << "normal " << k;
            }
        }
    }

    qel::MessageFactory Factory()
    {
        return qel::MessageFactory(10, 370, "Shutdown", pt.frontend.Address(), pt.frontend.Address(), 0, 0);
    }

    qel_test::ParserText pt{u"iso.qel"};
    std::vector<std::shared_ptr<qel::SceneData>> scenes;
    std::unique_ptr<qel::SceneThreadData> thread;
    std::vector<ObjectPtr> objects;
};

const Vector3d kZ(0, 0, 1);

TEST_F(IsoSurfaceTest, RaysMeetTheSurfaceWhereTheGeometrySaysTheyDo)
{
    struct Case
    {
        std::string name;
        std::string text;
        Vector3d origin, direction;
        std::vector<Hit> hits;
    };
    const std::string box2 = " contained_by { box { -2, 2 } } ";
    const std::vector<Case> cases = {
        // From outside: the first root only, where |O + tD| = 1.
        {"box, outside",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) }" + box2 + "}",
         Vector3d(0, 0, -5),
         kZ,
         {{4.0, Vector3d(0, 0, -1), 0}}},
        {"box, oblique",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) }" + box2 + "}",
         Vector3d(0, 0.6, -5),
         kZ,
         {{5.0 - 0.8, Vector3d(0, 0.6, -0.8), 0}}},
        {"box, miss",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) }" + box2 + "}",
         Vector3d(0, 3, -5),
         kZ,
         {}},
        {"box, through the container beside the surface",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) }" + box2 + "}",
         Vector3d(0, 1.5, -5),
         kZ,
         {}},
        {"all_intersections: entry and exit",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) }" + box2 + "all_intersections }",
         Vector3d(0, 0, -5),
         kZ,
         {{4.0, Vector3d(0, 0, -1)}, {6.0, Vector3d(0, 0, 1)}}},
        {"max_trace 2 of four roots",
         std::string(kTwoBalls) +
             "isosurface { function { F(x, y, z) } contained_by { box { -3, 3 } } max_trace 2 }",
         Vector3d(0, 0, -5),
         kZ,
         {{3.0}, {4.0}}},
        {"max_trace 3 of four roots",
         std::string(kTwoBalls) +
             "isosurface { function { F(x, y, z) } contained_by { box { -3, 3 } } max_trace 3 }",
         Vector3d(0, 0, -5),
         kZ,
         {{3.0}, {4.0}, {6.0}}},
        {"all four roots",
         std::string(kTwoBalls) +
             "isosurface { function { F(x, y, z) } contained_by { box { -3, 3 } } all_intersections }",
         Vector3d(0, 0, -5),
         kZ,
         {{3.0}, {4.0}, {6.0}, {7.0}}},
        // A negative threshold: sqrt(...) - 3 = -2 is the unit sphere.
        {"negative threshold",
         "isosurface { function { sqrt(x*x + y*y + z*z) - 3 } threshold -2" + box2 + "}",
         Vector3d(0, 0, -5),
         kZ,
         {{4.0, Vector3d(0, 0, -1)}}},
        // The box lies within the sphere: f is negative at the wall, which
        // is then the surface, with its face's axis normal.
        {"closed wall, entry face z1",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } }",
         Vector3d(0, 0, -5),
         kZ,
         {{4.5, Vector3d(0, 0, -1), qel::Box::kSideZ1}}},
        {"closed wall, entry face x2",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } }",
         Vector3d(5, 0.1, 0),
         Vector3d(-1, 0, 0),
         {{4.5, Vector3d(1, 0, 0), qel::Box::kSideX2}}},
        {"open: no wall",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } open }",
         Vector3d(0, 0, -5),
         kZ,
         {}},
        // From inside a closed container: the exit wall where f is negative
        // there, and the one root on the way.
        {"inside, exit wall and one root",
         std::string(kShell) +
             "isosurface { function { F(x, y, z) } contained_by { box { -2, 2 } } max_gradient 3 }",
         Vector3d(0, 0, 0),
         kZ,
         {{1.0, Vector3d(0, 0, 1)}, {2.0, Vector3d(0, 0, 1), qel::Box::kSideZ2}}},
        {"inside, exit wall only",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } }",
         Vector3d(0, 0, 0),
         kZ,
         {{0.5, Vector3d(0, 0, 1), qel::Box::kSideZ2}}},
        // Open, starting where f is negative: the point where f rises to 0.
        {"open, from inside",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) }" + box2 + "open }",
         Vector3d(0, 0, 0),
         kZ,
         {{1.0, Vector3d(0, 0, 1)}}},
        // Sphere containers, with and without a transform.
        {"sphere container",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) } contained_by { sphere { 0, 2 } } }",
         Vector3d(0, 0, -5),
         kZ,
         {{4.0, Vector3d(0, 0, -1)}}},
        {"sphere container wall",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { sphere { 0, 0.5 } } }",
         Vector3d(0, 0, -5),
         kZ,
         {{4.5, Vector3d(0, 0, -1), 0}}},
        {"sphere container, scaled",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { sphere { 0, 2 } } scale 2 }",
         Vector3d(0, 0, -5),
         kZ,
         {{3.0, Vector3d(0, 0, -1)}}},
        {"sphere container, scaled and moved, oblique",
         std::string(kUnitSphere) + "isosurface { function { F(x, y, z) } contained_by { sphere { 0, 2 } } "
                                    "scale <1, 2, 1> translate <0, 0, 1> }",
         Vector3d(0, -5, 1),
         Vector3d(0, 2, 0),
         {{1.5, Vector3d(0, -1, 0)}}},
        {"box container, rotated wall",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } rotate <0, 90, 0> }",
         Vector3d(0.1, 0, -5),
         kZ,
         {{4.5, Vector3d(0, 0, -1)}}},
        // Across the corner x = 0.5, z = -0.5: in at depth 5 through z, out
        // through x after 0.005 (short of the accuracy) or 0.05.
        {"short path through the container",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } accuracy 0.01 }",
         Vector3d(-4.505, 0, -5.5),
         Vector3d(1, 0, 1),
         {}},
        {"longer path through the container",
         std::string(kUnitSphere) +
             "isosurface { function { F(x, y, z) } contained_by { box { -0.5, 0.5 } } accuracy 0.01 }",
         Vector3d(-4.55, 0, -5.5),
         Vector3d(1, 0, 1),
         {{5.0, Vector3d(0, 0, -1), qel::Box::kSideZ1}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ObjectBase* iso = Object(c.text);
        ASSERT_NE(iso, nullptr);
        ExpectHits(*iso, c.origin, c.direction, c.hits);
    }
}

TEST_F(IsoSurfaceTest, MaxTraceDecidesWhatACsgChildContributes)
{
    // Only the far half (z >= 0) of the sphere is kept. The box's face
    // z = 0 is inside the sphere; the sphere's far side at z = 1 is reached
    // only when the isosurface reports more than its first root.
    const std::string csg =
        std::string(kUnitSphere) +
        "intersection { isosurface { function { F(x, y, z) } contained_by { box { -2, 2 } } %s "
        "} box { <-2, -2, 0>, 2 } }";
    auto text = [&](const char* option)
    {
        std::string t = csg;
        t.replace(t.find("%s"), 2, option);
        return t;
    };
    ExpectHits(*Object(text("")), Vector3d(0, 0, -5), kZ, {{5.0}});
    ExpectHits(*Object(text("all_intersections")), Vector3d(0, 0, -5), kZ, {{5.0}, {6.0}});
}

TEST_F(IsoSurfaceTest, InsideFollowsTheFunctionWithinTheContainer)
{
    IsoSurface* iso = Iso(std::string(kUnitSphere) + "isosurface { function { F(x, y, z) } }");
    struct Case
    {
        Vector3d point;
        bool inside;
    };
    const std::vector<Case> cases = {{Vector3d(0, 0, 0), true},     {Vector3d(0.9, 0, 0), true},
                                     {Vector3d(1, 0, 0), true},     {Vector3d(0.9, 0.9, 0), false},
                                     {Vector3d(0, 0, 1.01), false}, {Vector3d(1.5, 0, 0), false}};
    for (const Case& c : cases)
        EXPECT_EQ(iso->Inside(c.point.data(), thread.get()), c.inside) << c.point[0] << " " << c.point[1];

    // Inverted: outside the container counts as inside.
    qel::Invert_Object(iso);
    for (const Case& c : cases)
        EXPECT_EQ(iso->Inside(c.point.data(), thread.get()), !c.inside);

    IsoSurface* ball =
        Iso(std::string(kUnitSphere) +
            "isosurface { function { F(x, y, z) } contained_by { sphere { <0, 0, 5>, 0.5 } } }");
    const double centre[3] = {0, 0, 5}, beside[3] = {0, 0, 0};
    EXPECT_FALSE(ball->Inside(centre, thread.get()));
    EXPECT_FALSE(ball->Inside(beside, thread.get())) << "outside the container";
}

TEST_F(IsoSurfaceTest, AZeroGradientGivesTheXAxisNormal)
{
    IsoSurface* iso = Iso("isosurface { function { -1 } }");
    qel::Intersection hit(1.0, Vector3d(0.2, 0.3, 0.4), iso, 0);
    double n[3];
    iso->Normal(n, &hit, thread.get());
    EXPECT_DOUBLE_EQ(n[0], 1.0);
    EXPECT_DOUBLE_EQ(n[1], 0.0);
    EXPECT_DOUBLE_EQ(n[2], 0.0);
}

TEST_F(IsoSurfaceTest, CountsTestsSuccessesAndRoots)
{
    IsoSurface* iso = Iso(std::string(kUnitSphere) +
                          "isosurface { function { F(x, y, z) } contained_by { box { -2, 2 } } }");
    struct Case
    {
        std::string name;
        Vector3d origin;
        std::uint64_t containerHits, tests, successes, roots;
    };
    const std::vector<Case> cases = {
        {"miss", Vector3d(0, 3, -5), 0, 0, 0, 0},
        {"hit", Vector3d(0, 0, -5), 1, 1, 1, 1},
        {"container only", Vector3d(0, 1.5, -5), 1, 1, 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::uint64_t before[5] = {Count(qel::Isosurface_Bound_Tests),
                                         Count(qel::Isosurface_Bound_Tests_Succeeded),
                                         Count(qel::Isosurface_Tests), Count(qel::Isosurface_Tests_Succeeded),
                                         Count(qel::Ray_IsoSurface_Find_Root)};
        HitsOf(*iso, qel::Ray(c.origin, kZ));
        EXPECT_EQ(Count(qel::Isosurface_Bound_Tests) - before[0], 1u);
        EXPECT_EQ(Count(qel::Isosurface_Bound_Tests_Succeeded) - before[1], c.containerHits);
        EXPECT_EQ(Count(qel::Isosurface_Tests) - before[2], c.tests);
        EXPECT_EQ(Count(qel::Isosurface_Tests_Succeeded) - before[3], c.successes);
        EXPECT_EQ(Count(qel::Ray_IsoSurface_Find_Root) - before[4], c.roots);
    }
}

TEST_F(IsoSurfaceTest, TheCacheAnswersTheSameRootFreeSegmentWithoutEvaluating)
{
    IsoSurface* iso = Iso(std::string(kUnitSphere) +
                          "isosurface { function { F(x, y, z) } contained_by { box { -2, 2 } } }");
    // Beside the sphere: f is at least 0.5 along the whole path.
    const qel::Ray beside(Vector3d(0, 1.5, -5), kZ);
    const qel::Ray shadow(Vector3d(0, 1.5, -5), kZ, qel::Ray::OtherRay, true);

    // A shadow ray leaves no cache behind.
    EXPECT_TRUE(HitsOf(*iso, shadow).empty());
    EXPECT_TRUE(HitsOf(*iso, beside).empty());
    EXPECT_EQ(Count(qel::Isosurface_Cache), 0u);

    const std::uint64_t calls = Count(qel::Ray_Function_VM_Calls);
    EXPECT_TRUE(HitsOf(*iso, beside).empty());
    EXPECT_EQ(Count(qel::Isosurface_Cache), 1u);
    EXPECT_EQ(Count(qel::Isosurface_Cache_Succeeded), 1u);
    // Only the closed container's entry value is evaluated.
    EXPECT_EQ(Count(qel::Ray_Function_VM_Calls) - calls, 1u);

    // A ray towards the sphere is not answered from the cache, and finds
    // its root.
    ExpectHits(*iso, Vector3d(0, 0, -5), kZ, {{4.0}});
    EXPECT_EQ(Count(qel::Isosurface_Cache), 2u);
    EXPECT_EQ(Count(qel::Isosurface_Cache_Succeeded), 1u);
}

TEST_F(IsoSurfaceTest, EvaluateRaisesTooLowABoundAndReports)
{
    // Bound 0.1 for a gradient of 1: the first estimate over the ray's path
    // (gradient 1) raises it to 1 * 2^2 = 4, which then holds.
    IsoSurface* iso =
        Iso(std::string(kUnitSphere) +
            "isosurface { function { F(x, y, z) } contained_by { box { -2, 2 } } max_gradient 0.1 "
            "evaluate 5, 2, 0.5 }");
    ExpectHits(*iso, Vector3d(0, 0, 0.5), kZ, {{0.5}});
    EXPECT_NEAR(iso->max_gradient.load(), 4.0, 1e-9);
    EXPECT_NEAR(iso->gradient_info->eval_max_found.load(), 4.0, 1e-9);
    EXPECT_NEAR(iso->gradient_info->eval_max_variation.load(), 3.9, 1e-9);
    EXPECT_DOUBLE_EQ(iso->gradient_info->eval_root_count.load(), 1.0);

    // The floor 5 lies above the largest estimate: a warning.
    qel::MessageFactory factory = Factory();
    iso->DispatchShutdownMessages(factory);
    const std::vector<std::string> warnings = pt.Texts(kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Evaluate found a maximum gradient of 4.000 and an average"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find("gradient of 4.000. The maximum gradient variation was 3.900."),
              std::string::npos)
        << warnings[0];
}

TEST_F(IsoSurfaceTest, ReportsWhetherMaxGradientFitsWhatWasFound)
{
    struct Case
    {
        double found, maxGradient;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {2.0, 1.1, "The isosurface may contain holes!"},
        {1.0, 20.0, "get a faster rendering of the isosurface."},
        {1.0, 1.05, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.maxGradient);
        IsoSurface* iso =
            Iso(std::string(kUnitSphere) + "\n\nisosurface { function { F(x, y, z) } max_gradient " +
                std::to_string(c.maxGradient) + " }");
        iso->found_gradient.store(c.found);
        qel::MessageFactory factory = Factory();
        iso->DispatchShutdownMessages(factory);
        const std::vector<QELMS_Message> warnings = pt.Received(kWarning);
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        const std::string text = warnings[0].GetString(qel_base::FourCC("ETxt"));
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_NE(
            text.find("The maximum gradient found was " + std::string(c.found == 2.0 ? "2.000" : "1.000")),
            std::string::npos)
            << text;
        // At the function's place in the scene: its block opens on line 4.
        EXPECT_EQ(warnings[0].TryGetLong(qel_base::FourCC("Line"), -1), 4);
    }
}

TEST_F(IsoSurfaceTest, ADeclaredIsosurfaceUsedTwiceWarnsOnce)
{
    // The scene holds only copies of the declared object: the first copy to
    // report speaks for the shared statistics, the second is silent.
    qel::Parser& p =
        pt.Open(std::string(kUnitSphere) + "#declare I = isosurface { function { F(x, y, z) } }\n"
                                           "object { I } object { I translate x }\n");
    objects.emplace_back(p.Parse_Object());
    objects.emplace_back(p.Parse_Object());
    NewThread();
    auto* first = dynamic_cast<IsoSurface*>(objects[0].get());
    auto* second = dynamic_cast<IsoSurface*>(objects[1].get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->is_copy);
    EXPECT_TRUE(second->is_copy);
    EXPECT_EQ(first->gradient_info, second->gradient_info);

    first->found_gradient.store(2.0);
    second->found_gradient.store(2.0);
    qel::MessageFactory factory = Factory();
    first->DispatchShutdownMessages(factory);
    second->DispatchShutdownMessages(factory);
    const std::vector<std::string> warnings = pt.Texts(kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("may contain holes"), std::string::npos) << warnings[0];
}

TEST_F(IsoSurfaceTest, SteepGradientsFoundWhileTracingReachTheSharedReport)
{
    // A max_gradient below the function's gradient: the searches meet
    // gradients of about 1 and the report warns of holes, whichever copy
    // traced and whichever copy reports.
    qel::Parser& p = pt.Open(std::string(kUnitSphere) +
                             "#declare I = isosurface { function { F(x, y, z) } max_gradient 0.5 }\n"
                             "object { I } object { I }\n");
    objects.emplace_back(p.Parse_Object());
    objects.emplace_back(p.Parse_Object());
    NewThread();
    auto* first = dynamic_cast<IsoSurface*>(objects[0].get());
    auto* second = dynamic_cast<IsoSurface*>(objects[1].get());
    ASSERT_NE(second, nullptr);
    for (double y = -0.9; y < 0.95; y += 0.1)
        HitsOf(*second, qel::Ray(Vector3d(0, y, -5), kZ));
    EXPECT_GT(second->found_gradient.load(), 0.9);
    EXPECT_EQ(first->found_gradient.load(), 0.0);

    qel::MessageFactory factory = Factory();
    first->DispatchShutdownMessages(factory);
    second->DispatchShutdownMessages(factory);
    const std::vector<std::string> warnings = pt.Texts(kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("may contain holes"), std::string::npos) << warnings[0];
}

TEST_F(IsoSurfaceTest, ADeepSearchStaysWithinItsDepthLimit)
{
    // A container ten billion units long and an accuracy of 1e-12 would
    // take over seventy bisections down to the root at z = 0.001; the search
    // stops at its depth limit, still close to the root.
    IsoSurface* iso =
        Iso("isosurface { function { z - 0.001 } contained_by { box { <-1, -1, 0>, <1, 1, 1e10> } } "
            "accuracy 1e-12 open }");
    const std::uint64_t calls = Count(qel::Ray_Function_VM_Calls);
    const std::vector<qel::Intersection> hits = HitsOf(*iso, qel::Ray(Vector3d(0, 0, -1), kZ));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].depth, 1.001, 1e-6);
    // About one evaluation per level: the two ends, then a middle per level.
    EXPECT_LE(Count(qel::Ray_Function_VM_Calls) - calls, 2u + IsoSurface::kMaxRootDepth + 4u);
}

} // namespace

namespace
{

TEST_F(IsoSurfaceTest, RenderThreadsUpdateTheSharedStatisticsWithoutLosingAny)
{
    // Threads of their own data trace the same object at once; every
    // successful search of each adds one to the shared root count.
    IsoSurface* iso =
        Iso(std::string(kUnitSphere) +
            "isosurface { function { F(x, y, z) } contained_by { box { -2, 2 } } max_gradient 0.1 "
            "evaluate 0, 2, 0.5 }");
    constexpr int kThreads = 4;
    constexpr int kRays = 50;
    std::vector<std::unique_ptr<qel::SceneThreadData>> data;
    for (int i = 0; i < kThreads; ++i)
        data.push_back(std::make_unique<qel::SceneThreadData>(pt.scene));
    std::vector<int> hits(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(
                [&, i]
                {
                    for (int r = 0; r < kRays; ++r)
                    {
                        qel::IntersectionStack stack(data[i].get());
                        const qel::Ray ray(Vector3d(0.001 * r, 0.002 * i, 0.5), kZ);
                        if (iso->All_Intersections(ray, stack, data[i].get()))
                            ++hits[i];
                        while (!stack.empty())
                            stack.pop();
                    }
                });
    }
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(hits[i], kRays);
    EXPECT_DOUBLE_EQ(iso->gradient_info->eval_root_count.load(), kThreads * kRays);
    EXPECT_NEAR(iso->max_gradient.load(), 4.0, 0.1);
    EXPECT_GT(iso->found_gradient.load(), 0.9);
}

} // namespace
