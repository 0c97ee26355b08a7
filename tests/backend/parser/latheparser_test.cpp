/*
 * Checks the parsing of the two shapes made by turning a profile, lathe and sor: spline kinds,
 * segment counts, flags, refused counts and points, and the sizing of the per-thread lists. Valid
 * texts go through Parse, which returns the requested shape while the fixture keeps ownership.
 * Faulty ones go through Error, which returns the failure with its text and line. The last test
 * follows the largest profile from the parser into the scene and on to the lists of the parse
 * thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/lathe.h"
#include "backend/shape/sor.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Lathe;
using qel::ObjectBase;
using qel::Sor;

struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

class LatheParserTest : public ::testing::Test
{
protected:
    // The caller names the expected shape as T. Another kind of object gives null and a recorded
    // failure, and the result lives until the next call of Parse or Error.
    template <class T> T* Parse(const std::string& text)
    {
        object.reset();
        qel::Parser& p = pt.Open(text);
        object.reset(p.Parse_Object());
        auto* shape = dynamic_cast<T*>(object.get());
        EXPECT_NE(shape, nullptr) << text;
        return shape;
    }

    // The object made inside the lambda is local, so a statement that parses unexpectedly is freed
    // at once and the fixture stays empty.
    qel_test::ParserText::Failure Error(const std::string& text)
    {
        object.reset();
        qel::Parser& p = pt.Open(text);
        return pt.ErrorOf([&] { ObjectPtr o(p.Parse_Object()); });
    }

    qel_test::ParserText pt{u"lathe.qel"};
    ObjectPtr object;
};

TEST_F(LatheParserTest, SplineKindsAndPoints)
{
    struct Case
    {
        const char* text;
        int kind;
        int segments;
    };
    // The segment count follows from the number of points n: n - 1 for linear, n - 2 for
    // quadratic, n - 3 for cubic and n / 4 for Bezier splines. Five cubic points thus give 2
    // segments, and eight Bezier points also give 2. A fractional count is cut, so 3.9 reads three
    // points. Commas between points are optional.
    const Case cases[] = {
        {"lathe { 2, <1, 0>, <1, 1> }", Lathe::LINEAR_SPLINE, 1},
        {"lathe { quadratic_spline 3 <0, 0> <1, 1> <2, 4> }", Lathe::QUADRATIC_SPLINE, 1},
        {"lathe { cubic_spline 5, <0, 0>, <1, 1>, <2, 4>, <3, 9>, <4, 16> }", Lathe::CUBIC_SPLINE, 2},
        {"lathe { bezier_spline 8, <1, 0>, <2, 0>, <2, 1>, <1, 1>, <1, 1>, <0, 1>, <0, 2>, <1, 2> }",
         Lathe::BEZIER_SPLINE, 2},
        // The last spline keyword counts; the first and last radii may be
        // negative.
        {"lathe { bezier_spline linear_spline 3.9, <-1, 0>, <1, 1>, <-1, 2> sturm }", Lathe::LINEAR_SPLINE,
         2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Lathe* l = Parse<Lathe>(c.text);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->spline_type, c.kind);
        EXPECT_EQ(l->count, c.segments);
        ASSERT_NE(l->segment_data, nullptr);
        // The widest curve, the cubic one, reaches a radius of 3, so a fitted box is about 6
        // across and stays under the limit.
        EXPECT_LT(l->bbox.lengths[0], 10.0f) << "the box is made";
    }
    // Index 4 is the row that ends in sturm; adding a row before it means changing the index.
    EXPECT_NE(Parse<Lathe>(cases[4].text)->Flags & qel::FLAG_STURM, 0u);
}

TEST_F(LatheParserTest, SorPointsAndOpen)
{
    Sor* s = Parse<Sor>("sor { 5, <1, -1>, <1, 0>, <2, 1>, <1, 2>, <1, 3> }");
    ASSERT_NE(s, nullptr);
    // The first and last points only shape the slopes at the ends, so five points give 5 - 3 = 2
    // segments.
    EXPECT_EQ(s->count, 2);
    EXPECT_NE(s->Flags & qel::FLAG_CLOSED, 0u);
    // The height range runs from the second point to the last but one, here 0 to 2, and leaves out
    // the outer heights -1 and 3.
    EXPECT_DOUBLE_EQ(s->height_min, 0);
    EXPECT_DOUBLE_EQ(s->height_max, 2);
    // Only the inner heights, 0 and 1, have to rise. The outer ones may lie anywhere, as 5 and -5
    // show.
    s = Parse<Sor>("sor { 4 <1, 5> <1, 0> <1, 1> <1, -5> open translate y }");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 1);
    EXPECT_EQ(s->Flags & qel::FLAG_CLOSED, 0u);
}

TEST_F(LatheParserTest, BadCountsAndPointsAreErrorsAtTheirPlace)
{
    const char* const linear = "Parse Error: Lathe with linear splines must have at least two points.";
    const char* const bezier = "Parse Error: Lathe with Bezier splines must have four points per segment.";
    const char* const sorFew = "Parse Error: Surface of revolution must have at least four points.";
    const char* const sorPoint = "Parse Error: Incorrect point in surface of revolution.";
    struct Case
    {
        std::string text;
        std::string error;
    };
    // Counts that are too low get the message of their spline kind, even when they are hugely
    // negative like -1e300 or just below the 32-bit range like -2147483649. Counts that are too
    // high get the range message. For sor, inner heights must strictly increase, so both a
    // repeated 2 and a step from 1 down to 0.5 are refused. In the last row the slope at the
    // second point spans its neighbours, whose heights are both 1, leaving a difference of 0.
    const std::vector<Case> cases = {
        {"lathe { 1, <1, 0> }", linear},
        {"lathe { 0 }", linear},
        {"lathe { -5 }", linear},
        {"lathe { -1e300 }", linear},
        {"lathe { quadratic_spline 2, <1, 0>, <1, 1> }",
         "Parse Error: Lathe with quadratic splines must have at least three points."},
        {"lathe { cubic_spline 3, <1, 0>, <1, 1>, <1, 2> }",
         "Parse Error: Lathe with cubic splines must have at least four points."},
        // Never a segment at index -1: no count below 4 passes.
        {"lathe { bezier_spline 0 }", bezier},
        {"lathe { bezier_spline -4 }", bezier},
        {"lathe { bezier_spline 3, <1, 0>, <1, 1>, <1, 2> }", bezier},
        {"lathe { bezier_spline 6, <1, 0>, <1, 1>, <1, 2>, <1, 3>, <1, 4>, <1, 5> }", bezier},
        // Checked before any room for the points is taken.
        {"lathe { 1e12, <1, 0> }", "Parse Error: Number of lathe points is out of range."},
        {"lathe { 3e9, <1, 0> }", "Parse Error: Number of lathe points is out of range."},
        {"lathe { 3, <1, 0>, <-1, 1>, <1, 2> }", "Parse Error: Incorrect point in lathe."},
        {"sor { 3, <1, 0>, <1, 1>, <1, 2> }", sorFew},
        {"sor { -2147483649 }", sorFew},
        {"sor { 1e300, <1, 0> }", "Parse Error: Number of surface of revolution points is out of range."},
        {"sor { 4, <1, 0>, <-1, 1>, <1, 2>, <1, 3> }", sorPoint},
        {"sor { 5, <1, 0>, <1, 1>, <1, 2>, <1, 2>, <1, 3> }", sorPoint},
        {"sor { 4, <1, 0>, <1, 1>, <1, 0.5>, <1, 3> }", sorPoint},
        // Heights that leave a slope without a run, refused as the points
        // are turned into segments.
        {"sor { 4, <1, 1>, <1, 0>, <1, 1>, <1, 2> }", sorPoint},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The whole message is compared, prefix included, so any change of wording has to be made
        // here too.
        EXPECT_EQ(Error(c.text).text, c.error);
    }
    // The error points at the offending point, on its line.
    const qel_test::ParserText::Failure f = Error("lathe { 3,\n  <1, 0>,\n  <-1, 1>, <1, 2> }");
    // Lines count from 1. The negative radius is refused because this is the middle point; as a
    // first or last radius it would be accepted.
    EXPECT_EQ(f.line, 3);
    EXPECT_EQ(f.text, "Parse Error: Incorrect point in lathe.");
}

TEST_F(LatheParserTest, TheLargestProfileSizesTheThreadLists)
{
    // The scene keeps its default until a larger profile comes; the parse
    // thread's lists then hold 4n, 2n and 2n records.
    std::string text = "union { lathe { 3, <1, 0>, <1, 1>, <1, 2> } sor { 150";
    // Heights 0 to 149 rise steadily, so the points are valid and give 150 - 3 = 147 segments. The
    // small lathes on both sides show that neither an earlier nor a later profile lowers the
    // maximum.
    for (int i = 0; i < 150; ++i)
        text += ", <1, " + std::to_string(i) + ">";
    text += " } lathe { 3, <1, 0>, <1, 1>, <1, 2> } }";
    qel::Parser& p = pt.Open(text);
    // Read after Open but before the parse, so it is the scene's starting value.
    const int before = pt.scene->Max_Bounding_Cylinders;
    EXPECT_EQ(before, 100);
    object.reset(p.Parse_Object());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(pt.scene->Max_Bounding_Cylinders, 147);
    auto* thread = static_cast<qel::SceneThreadData*>(p.GetDataPtr());
    ASSERT_NE(thread, nullptr);
    // These writes touch the last record of each list, at indices 587, 293 and 293. They have no
    // assertion of their own; a list that was not enlarged would show as memory damage or under a
    // memory checker.
    thread->Lathe_Intervals[4 * 147 - 1].depths[0] = 1.0;
    thread->Lathe_Intervals_2[2 * 147 - 1].depths[0] = 1.0;
    thread->Sor_Intervals[2 * 147 - 1].depths[0] = 1.0;
}

} // namespace
