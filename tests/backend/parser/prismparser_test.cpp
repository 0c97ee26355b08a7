#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/prism.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::ObjectBase;
using qel::Prism;
using qel_test::parser_messages::kWarning;

struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

class PrismParserTest : public ::testing::Test
{
protected:
    // The prism of the one statement of text, read to its end.
    Prism* Parse(const std::string& text)
    {
        qel::Parser& p = reader.Open(text);
        object.reset(p.Parse_Object());
        EXPECT_EQ(reader.Next().Token_Id, qel::END_OF_FILE_TOKEN) << text;
        Prism* prism = dynamic_cast<Prism*>(object.get());
        EXPECT_NE(prism, nullptr) << text;
        return prism;
    }

    // Warning texts without their prefix.
    std::vector<std::string> Warnings()
    {
        std::vector<std::string> out;
        for (const std::string& t : reader.Texts(kWarning))
            out.push_back(t.substr(t.find(": ") + 2));
        return out;
    }

    qel_test::ParserText::Failure ErrorOf(const std::string& text)
    {
        qel::Parser& p = reader.Open(text);
        qel_test::ParserText::Failure f = reader.ErrorOf([&] { object.reset(p.Parse_Object()); });
        f.text = qel_test::ParserText::WithoutErrorPrefix(f.text);
        return f;
    }

    qel_test::ParserText reader{u"prism.qel"};
    ObjectPtr object;
};

} // namespace

TEST_F(PrismParserTest, StatementsBuildTheCurvesTheyDescribe)
{
    struct Case
    {
        const char* text;
        int spline, sweep, segments;
        double hmin, hmax;
        bool closed, degenerate;
        // The curve's rectangle: min u, min v, max u, max v.
        double rect[4];
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        // A linear curve that does not close gets its first point again.
        {"prism { 1, -1, 4, <0, 0>, <1, 0>, <1, 1>, <0, 1> }",
         1,
         1,
         4,
         -1,
         1,
         true,
         false,
         {0, 0, 1, 1},
         {"Linear prism not closed. Closing it."}},
        // A, B, C, A, D, E, F, D: the second sub-curve starts right after the
        // closing A; the heights are ordered.
        {"prism { linear_spline linear_sweep 2, -3, 8, <0, 0>, <4, 0>, <4, 4>, <0, 0>,\n"
         "  <1, 1>, <2, 1>, <2, 2>, <1, 1> }",
         1,
         1,
         6,
         -3,
         2,
         true,
         false,
         {0, 0, 4, 4},
         {}},
        // The last spline word counts. A quadratic curve runs through its
        // points from the second on and closes on it; the bulge of its last
        // segment, v = t^2 / 2 - t / 2, reaches below its points to -1/8.
        {"prism { cubic_spline quadratic_spline conic_sweep 0, 1, 5,\n"
         "  <0, -1>, <1, 0>, <0, 1>, <-1, 0>, <1, 0> open }",
         2,
         2,
         3,
         0,
         1,
         false,
         false,
         {-1, -0.125, 1, 1},
         {}},
        // Two Bezier segments that meet and close.
        {"prism { bezier_spline 0, 1, 8, <0, 0>, <1, 0>, <1, 0>, <1, 1>, <1, 1>, <0, 1>, <0, 1>, <0, 0> }",
         4,
         1,
         2,
         0,
         1,
         true,
         false,
         {0, 0, 1, 1},
         {}},
        // A Bezier curve that does not close is kept but never hit.
        {"prism { bezier_spline 0, 1, 4, <0, 0>, <1, 0>, <1, 1>, <0, 1> }",
         4,
         1,
         1,
         0,
         1,
         true,
         true,
         {0, 0, 1, 1},
         {"Prism not closed. Ignoring it."}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Prism* prism = Parse(c.text);
        ASSERT_NE(prism, nullptr);
        EXPECT_EQ(prism->spline_type, c.spline);
        EXPECT_EQ(prism->sweep_type, c.sweep);
        EXPECT_EQ(prism->count, c.segments);
        EXPECT_EQ(prism->height_min, c.hmin);
        EXPECT_EQ(prism->height_max, c.hmax);
        EXPECT_EQ((prism->Flags & qel::FLAG_CLOSED) != 0, c.closed);
        EXPECT_EQ((prism->Flags & qel::FLAG_DEGENERATE) != 0, c.degenerate);
        ASSERT_NE(prism->segment_data, nullptr);
        EXPECT_NEAR(prism->curve_min_u, c.rect[0], 1e-12);
        EXPECT_NEAR(prism->curve_min_v, c.rect[1], 1e-12);
        EXPECT_NEAR(prism->curve_max_u, c.rect[2], 1e-12);
        EXPECT_NEAR(prism->curve_max_v, c.rect[3], 1e-12);
        EXPECT_EQ(Warnings(), c.warnings);
    }
}

TEST_F(PrismParserTest, ErrorsWithTheirPlaces)
{
    struct Case
    {
        const char* text;
        const char* error;
        std::int64_t line, column;
    };
    const Case cases[] = {
        // Counts below each spline's least, in the statement's own words.
        {"prism { 0, 1, 2, <0, 0>, <1, 0> }", "Prism with linear splines must have at least three points.", 1,
         15},
        {"prism { quadratic_spline 0, 1, 4, <0, 0>, <1, 0>, <0, 1>, <0, 0> }",
         "Prism with quadratic splines must have at least five points.", 1, 32},
        {"prism { cubic_spline 0, 1, 5, <0, 0>, <1, 0>, <0, 1>, <0, 0>, <1, 0> }",
         "Prism with cubic splines must have at least six points.", 1, 28},
        // Bezier counts: at least four, in fours; none and negative ones too.
        {"prism { bezier_spline 0, 1, 0 }", "Prism with Bezier splines must have four points per segment.", 1,
         30},
        {"prism { bezier_spline 0, 1, -4, <0, 0> }",
         "Prism with Bezier splines must have four points per segment.", 1, 30},
        {"prism { bezier_spline 0, 1, 3, <0, 0> }",
         "Prism with Bezier splines must have four points per segment.", 1, 29},
        {"prism { bezier_spline 0, 1, 6, <0, 0> }",
         "Prism with Bezier splines must have four points per segment.", 1, 29},
        // Counts beyond any real curve, infinite or not a number, refused
        // before room is made for them.
        {"prism { 0, 1, 1e30, <0, 0> }", "Prism point count is out of range.", 1, 18},
        {"prism { 0, 1, 1e300 * 1e300, <0, 0> }", "Prism point count is out of range.", 1, 27},
        {"prism { 0, 1, 1e300 * 1e300 - 1e300 * 1e300, <0, 0> }", "Prism point count is out of range.", 1,
         43},
        {"prism { 0, 1, -1e300 * 1e300, <0, 0> }",
         "Prism with linear splines must have at least three points.", 1, 28},
        // A large count with few points ends at the missing point.
        {"prism { 0, 1, 16777216, <0, 0>, <1, 0>, <0, 1> }", "Expected 'numeric expression', } found instead",
         1, 47},
        {"prism { 1e300 * 1e300, 1, 3, <0, 0>, <1, 0>, <0, 1> }",
         "Illegal value in prism: not a finite number.", 1, 21},
        {"prism { 0, 1, 3, <0, 0>, <1e300 * 1e300, 0>, <0, 1> }",
         "Illegal value in prism: not a finite number.", 1, 43},
        // A quadratic or cubic curve that does not close runs out of points.
        {"prism { quadratic_spline 0, 1, 5, <0, 0>, <1, 0>, <0, 1>, <-1, 0>, <0, -1> }",
         "Too few points in prism.", 1, 75},
        {"prism { cubic_spline 0, 1, 6, <0, 0>, <1, 0>, <0, 1>, <-1, 0>, <0, -1>, <2, 2> }",
         "Too few points in prism.", 1, 79},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const qel_test::ParserText::Failure f = ErrorOf(c.text);
        EXPECT_EQ(f.text, c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        EXPECT_EQ(object, nullptr);
    }
}
