/*
 * Checks how a bicubic_patch statement in scene text becomes a BicubicPatch, and which warnings or
 * errors it raises. The tests build statements around a shared list of points, open the text on
 * the fixture's parser text and read one object from it. That object stays owned by the fixture
 * and is replaced by the next parse, so a returned pointer must not be used after that. Failing
 * statements are opened directly instead, so that the error's text, line and column can be caught.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/shape/bicubicpatch.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::BicubicPatch;
using qel::ObjectBase;
using qel_test::parser_messages::kWarning;

struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

// Sixteen control points over the square 0..3 in x and y, z = i * j.
std::string Points()
{
    std::string text;
    // The separator goes before a point rather than after it, so the text neither starts nor ends
    // with a comma, and a search for the last ", <" finds where the sixteenth point begins.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            text += (i || j ? ", <" : "<") + std::to_string(i) + ", " + std::to_string(j) + ", " +
                    std::to_string(i * j) + ">";
    return text;
}

class BicubicParserTest : public ::testing::Test
{
protected:
    // Returns the object read as a patch, or null with a recorded failure if it is something else.
    // A function that returns a value cannot use ASSERT, so callers must test for null before they
    // dereference.
    BicubicPatch* Parse(const std::string& text)
    {
        object.reset();
        qel::Parser& p = pt.Open(text);
        object.reset(p.Parse_Object());
        auto* patch = dynamic_cast<BicubicPatch*>(object.get());
        EXPECT_NE(patch, nullptr) << text;
        return patch;
    }

    std::vector<std::string> Warnings() { return pt.Texts(kWarning); }

    static std::string W(const std::string& text) { return "Parse Warning: " + text; }

    qel_test::ParserText pt{u"patch.qel"};
    // Declared after pt, so it is destroyed before the parser text that its object was read from.
    ObjectPtr object;
};

TEST_F(BicubicParserTest, KeywordsPointsAndModifiers)
{
    BicubicPatch* p = Parse("bicubic_patch { type 1 flatness 0.05 u_steps 3.9 v_steps 2 accuracy 0.001\n"
                            "  uv_vectors <0, 0>, <2, 0> <2, 2>, <0, 2> " +
                            Points() + " translate <0, 0, 10> }");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->patch_type, 1);
    // Step counts drop their fraction: 3.9 becomes 3.
    EXPECT_EQ(p->u_steps, 3);
    EXPECT_EQ(p->v_steps, 2);
    EXPECT_EQ(p->flatness, 0.05);
    EXPECT_EQ(p->accuracy, 0.001);
    // The corners keep their order in the text: [1] is <2, 0> and [3] is <0, 2>.
    EXPECT_EQ(p->uv_corners[1][0], 2.0);
    EXPECT_EQ(p->uv_corners[3][1], 2.0);
    // Row by row: [1][2] is the seventh point; the translation moved it.
    EXPECT_EQ(p->control_points[1][2][0], 1.0);
    EXPECT_EQ(p->control_points[1][2][1], 2.0);
    EXPECT_EQ(p->control_points[1][2][2], 12.0);
    ASSERT_NE(p->tree, nullptr);
    // z runs from 0 to 3 * 3 = 9 over the points, so after the move by 10 the box starts at 10 and
    // is 9 long.
    EXPECT_FLOAT_EQ(p->bbox.corner[2], 10.0f);
    EXPECT_FLOAT_EQ(p->bbox.lengths[2], 9.0f);
    EXPECT_TRUE(Warnings().empty());

    // Type 0 keeps no tree; an identifier gives a copy with a tree of its own.
    p = Parse("bicubic_patch { type 0 " + Points() + " }");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->patch_type, 0);
    EXPECT_EQ(p->tree, nullptr);
    EXPECT_EQ(p->flatness, 0.0);
    p = Parse("#declare P = bicubic_patch { type 1 u_steps 1 " + Points() + " }\nbicubic_patch { P }");
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->tree, nullptr);
    EXPECT_NE(p->tree, static_cast<const BicubicPatch*>(pt.Entry("P")->Data)->tree);
}

TEST_F(BicubicParserTest, TypeRulesAndTheOlderBareNumbers)
{
    struct Case
    {
        std::string head;
        int type;
        double flatness;
        int usteps, vsteps;
        std::vector<std::string> warnings;
    };
    const std::string keywords = W("Should use keywords for bicubic parameters.");
    const std::string noLonger = W("Patch type no longer supported. Using type 1.");
    // In the keyword form, flatness and steps that are not given are 0. The bare form sets
    // flatness to 0.1 unless its type is 2 or 3, which take a number for it; so "flatness 0.5 0,
    // 1, 1" ends with 0.1, not 0.5. The type drops its fraction, which makes 0.9 a type 0.
    const std::vector<Case> cases = {
        {"type 2", 1, 0.0, 0, 0, {noLonger}},
        {"type 1e30 u_steps 1", 1, 0.0, 1, 0, {noLonger}},
        {"type 0.9", 0, 0.0, 0, 0, {}},
        // Bare numbers: type, flatness for types 2 and 3, the two steps.
        {"1, 2, 3", 1, 0.1, 2, 3, {keywords}},
        {"2, 0.3, 2, 3", 1, 0.3, 2, 3, {keywords, noLonger}},
        {"0 4 5", 0, 0.1, 4, 5, {keywords}},
        {"3, 0.25, 1, 2", 1, 0.25, 1, 2, {keywords, noLonger}},
        {"-(-1) 1 1", 1, 0.1, 1, 1, {keywords}},
        {"flatness 0.5 0, 1, 1", 0, 0.1, 1, 1, {keywords}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.head);
        BicubicPatch* p = Parse("bicubic_patch { " + c.head + " " + Points() + " }");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->patch_type, c.type);
        EXPECT_EQ(p->flatness, c.flatness);
        EXPECT_EQ(p->u_steps, c.usteps);
        EXPECT_EQ(p->v_steps, c.vsteps);
        // Whole lists are compared, so an extra warning or a changed order fails too. This relies
        // on Open starting without the warnings of the case before.
        EXPECT_EQ(Warnings(), c.warnings);
    }
}

TEST_F(BicubicParserTest, StepsAboveTheLimitAreCappedWithAWarning)
{
    BicubicPatch* p = Parse("bicubic_patch { type 1 u_steps 40 v_steps 1e300 " + Points() + " }");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->u_steps, 8);
    EXPECT_EQ(p->v_steps, 8);
    EXPECT_EQ(Warnings(),
              (std::vector<std::string>{W("Bicubic patch u_steps 40 is above the limit; using 8."),
                                        W("Bicubic patch v_steps 1e+300 is above the limit; using 8.")}));
    ASSERT_NE(p->tree, nullptr);
    // The limit itself is taken as it is.
    p = Parse("bicubic_patch { type 0 u_steps 8 v_steps 8.7 " + Points() + " }");
    ASSERT_NE(p, nullptr);
    // 8.7 is cut to 8 and is not reported as above the limit.
    EXPECT_EQ(p->v_steps, 8);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(BicubicParserTest, BadStatementsAreErrorsAtTheirPlace)
{
    struct Case
    {
        std::string text;
        std::string error;
        // Lines count from 1 and columns from 0. A bad type is reported at the token after it: in
        // "bicubic_patch { type -1 <" there are 24 characters before the "<", hence column 24.
        int line, column;
    };
    const std::string undefined = "Undefined bicubic patch type.";
    const std::string points = Points();
    const std::vector<Case> cases = {
        {"bicubic_patch {\n  u_steps 2 " + points + " }", undefined, 2, 12},
        {"bicubic_patch { type -1 " + points + " }", undefined, 1, 24},
        {"bicubic_patch { type -1e30 " + points + " }", undefined, 1, 27},
        {"bicubic_patch { type 1\n u_steps -1 " + points + " }",
         "Bicubic patch u_steps must be between 0 and 8.", 2, 12},
        {"bicubic_patch { type 1 v_steps 0/0 " + points + " }",
         "Bicubic patch v_steps must be between 0 and 8.", 1, 35},
        {"bicubic_patch { 1, 0, -2 " + points + " }", "Bicubic patch v_steps must be between 0 and 8.", 1,
         25},
        {"bicubic_patch { type 0 flatness exp(1000) " + points + " }",
         "Illegal value in bicubic patch: not a finite number.", 1, 42},
        {"bicubic_patch { type 0\n <0, 0, exp(1000)> }",
         "Illegal value in bicubic patch: not a finite number.", 2, 19},
        // uv_vectors ends the keywords: a type after it is no point.
        {"bicubic_patch { uv_vectors <0, 0>, <1, 0>, <1, 1>, <0, 1> type 1 " + points + " }", undefined, 1,
         58},
        // Fifteen points: the sixteenth is expected.
        {"bicubic_patch { type 0 " + points.substr(0, points.rfind(", <")) + " }",
         "Expected 'numeric expression'", 1, static_cast<int>(23 + points.rfind(", <") + 1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        qel::Parser& p = pt.Open(c.text);
        // If the parse unexpectedly succeeds, its object goes to the fixture and is freed there;
        // if it fails, reset is not reached.
        const qel_test::ParserText::Failure f = pt.ErrorOf([&] { object.reset(p.Parse_Object()); });
        EXPECT_NE(f.text.find(c.error), std::string::npos) << f.text;
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

} // namespace
