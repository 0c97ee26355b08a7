/*
 * Parses sphere_sweep statements from strings and checks the objects that come out: interpolation,
 * spheres, segments, bounding box and transform. The first test goes through the fixture's Parse,
 * which keeps the object alive between checks, while the other two drive the parser directly. One
 * of these reads two sweeps with one parser to follow the largest segment count into the
 * per-thread hit lists; the other matches error texts and their positions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/spheresweep.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::ObjectBase;
using qel::SphereSweep;
using qel::Vector3d;

// Lets unique_ptr release parsed objects through Destroy_Object in place of a plain delete.
struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

class SphereSweepParserTest : public ::testing::Test
{
protected:
    // The one object statement of the text (declarations first).
    SphereSweep* Parse(const std::string& text)
    {
        // The sweep of the previous call goes before the next text is opened, so a pointer
        // returned earlier is dead from here on.
        object.reset();
        qel::Parser& p = pt.Open(text);
        object.reset(p.Parse_Object());
        // The result is borrowed from object, and null if the statement made something else, hence
        // the ASSERT_NE after each call.
        auto* sweep = dynamic_cast<SphereSweep*>(object.get());
        EXPECT_NE(sweep, nullptr) << text;
        return sweep;
    }

    qel_test::ParserText pt{u"sweep.qel"};
    // Declared after pt, so it is destroyed first, while pt still exists.
    ObjectPtr object;
};

TEST_F(SphereSweepParserTest, EachInterpolationWithItsSpheresAndTolerance)
{
    SphereSweep* s = Parse("sphere_sweep { linear_spline 3, <0, 0, 0>, 1, <2, 0, 0> 0.5 <2, 2, 0>, 0.25 }");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->interpolation, SphereSweep::kLinear);
    ASSERT_EQ(s->modeling_sphere_count, 3);
    EXPECT_EQ(s->modeling_spheres[1].center, Vector3d(2, 0, 0));
    EXPECT_EQ(s->modeling_spheres[2].radius, 0.25);
    // A linear sweep has one segment between neighbouring spheres, so 3 spheres give 2.
    EXPECT_EQ(s->segment_count, 2);
    EXPECT_EQ(s->sphere_count, 3);
    EXPECT_EQ(s->tolerance, 1e-6);
    EXPECT_EQ(s->objectTransform, nullptr);
    // The first sphere reaches x = 0 - 1. In y the box runs from -1 to 2 + 0.25, a length of 3.25.
    EXPECT_FLOAT_EQ(s->bbox.corner[0], -1.0f);
    EXPECT_FLOAT_EQ(s->bbox.lengths[1], 3.25f);

    const std::string four = "4, <0, 0, 0>, 1, <1, 0, 0>, 1, <2, 0, 0>, 1, <3, 0, 0>, 1";
    s = Parse("sphere_sweep { cubic_spline " + four + " tolerance 0.01 }");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->interpolation, SphereSweep::kCatmullRom);
    // Four spheres are the fewest a cubic spline takes, and they make a single segment.
    EXPECT_EQ(s->segment_count, 1);
    EXPECT_EQ(s->tolerance, 0.01);
    // Twice the radius on every side.
    EXPECT_FLOAT_EQ(s->bbox.corner[1], -2.0f);

    // The object modifiers follow; a translation moves the spheres.
    s = Parse("sphere_sweep { b_spline, " + four + " translate <0, 0, 5> }");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->interpolation, SphereSweep::kBSpline);
    // The translation is worked into the centres, z going from 0 to 5, so no transform has to be
    // stored.
    EXPECT_EQ(s->modeling_spheres[3].center, Vector3d(3, 0, 5));
    EXPECT_EQ(s->objectTransform, nullptr);

    // An identifier gives a copy with arrays of its own.
    s = Parse(
        "#declare S = sphere_sweep { linear_spline 2, 0, 1, x, 1 }\nsphere_sweep { S scale <1, 2, 1> }");
    ASSERT_NE(s, nullptr);
    const auto* declared = static_cast<const SphereSweep*>(pt.Entry("S")->Data);
    EXPECT_NE(s->modeling_spheres, declared->modeling_spheres);
    // An uneven scale would turn spheres into ellipsoids, so it stays a transform, and on the copy
    // alone.
    EXPECT_NE(s->objectTransform, nullptr);
    EXPECT_EQ(declared->objectTransform, nullptr);
}

TEST_F(SphereSweepParserTest, TheLargestSweepSizesTheThreadLists)
{
    // Thirty spheres in a row give 29 segments; the two of the second statement give 1.
    std::string text = "sphere_sweep { linear_spline 30";
    for (int i = 0; i < 30; ++i)
        text += ", <" + std::to_string(i) + ", 0, 0>, 1";
    text += " }\nsphere_sweep { linear_spline 2, 0, 1, x, 1 }";
    qel::Parser& p = pt.Open(text);
    ObjectPtr big(p.Parse_Object());
    ObjectPtr small(p.Parse_Object());
    ASSERT_NE(small, nullptr);
    // The smaller sweep after it leaves the largest count alone.
    EXPECT_EQ(pt.scene->Max_Sphere_Sweep_Segments, 29);
    auto* thread = static_cast<qel::SceneThreadData*>(p.GetDataPtr());
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->Sphere_Sweep_Hit_Capacity, qel::SceneThreadData::Sphere_Sweep_Hits_For(29));
    // A render thread made afterwards has the room already.
    qel::SceneThreadData render(pt.scene);
    EXPECT_EQ(render.Sphere_Sweep_Hit_Capacity, qel::SceneThreadData::Sphere_Sweep_Hits_For(29));
}

TEST_F(SphereSweepParserTest, BadStatementsAreErrorsAtTheirPlace)
{
    struct Case
    {
        std::string text;
        std::string error;
        int line, column;
    };
    const std::string tooFew = "Too few modeling spheres for interpolation type.";
    // The count 3.9 is not rounded up to the 4 a cubic spline needs. In the second case the 1
    // stands in column 1 and the comma in column 2, where the error points.
    const std::vector<Case> cases = {
        {"sphere_sweep {\n  2, 0, 1, x, 1 }", "Invalid type of interpolation.", 2, 2},
        {"sphere_sweep { linear_spline\n 1, 0, 1 }", tooFew, 2, 2},
        {"sphere_sweep { linear_spline -1e30 }", tooFew, 1, 35},
        {"sphere_sweep { cubic_spline 3.9, 0, 1, x, 1, 2 * x, 1, 3 * x, 1 }", tooFew, 1, 31},
        {"sphere_sweep { b_spline 3, 0, 1, x, 1, 2 * x, 1 }", tooFew, 1, 25},
        {"sphere_sweep { linear_spline 1e9, 0, 1 }", "Too many modeling spheres in sphere sweep.", 1, 32},
        {"sphere_sweep { linear_spline 2, 0, 1,\n x, exp(1000) }",
         "Illegal value in sphere sweep: not a finite number.", 2, 14},
        {"sphere_sweep { linear_spline 2, 0, 1, x, 1 tolerance -exp(1000) }",
         "Illegal value in sphere sweep: not a finite number.", 1, 64},
        // Fewer spheres than the count: the next one is expected.
        {"sphere_sweep { linear_spline 3, 0, 1, x, 1 }", "Expected 'numeric expression'", 1, 43},
    };
    // Columns count from 0; a bad value is reported at the token after it.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Parser& p = pt.Open(c.text);
        // Should the statement parse after all, object takes the result and still frees it.
        const qel_test::ParserText::Failure f = pt.ErrorOf([&] { object.reset(p.Parse_Object()); });
        EXPECT_NE(f.text.find(c.error), std::string::npos) << f.text;
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

} // namespace
