/*
 * Checks how julia_fractal statements are parsed and what the parse leaves behind for rendering.
 * The tests compare the fields of the parsed Fractal, the length of the iteration stacks recorded
 * in the scene, inside tests on inverted and moved fractals, and the place reported for errors.
 * The fixture remembers the parser as well as the object, because the inside tests need the thread
 * data that belongs to that parser. Parsing another text destroys the former object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/shape/fractal.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Fractal;
using qel::ObjectBase;

struct ObjectDestroyer
{
    void operator()(ObjectBase* object) const { qel::Destroy_Object(object); }
};
using ObjectPtr = std::unique_ptr<ObjectBase, ObjectDestroyer>;

// ParseObject has to run before ParseThread, since it is what sets the parser pointer.
class JuliaParserTest : public ::testing::Test
{
protected:
    ObjectBase* ParseObject(const std::string& text)
    {
        object.reset();
        parser = &pt.Open(text);
        object.reset(parser->Parse_Object());
        return object.get();
    }
    // Returns a view of the object that the fixture owns, or null with a recorded failure if the
    // statement gave something else.
    Fractal* Parse(const std::string& text)
    {
        auto* f = dynamic_cast<Fractal*>(ParseObject(text));
        EXPECT_NE(f, nullptr) << text;
        return f;
    }
    // The cast holds because the parser's data pointer refers to the scene thread data used while
    // parsing.
    qel::SceneThreadData* ParseThread() { return static_cast<qel::SceneThreadData*>(parser->GetDataPtr()); }

    qel_test::ParserText pt{u"julia.qel"};
    qel::Parser* parser = nullptr;
    ObjectPtr object;
};

TEST_F(JuliaParserTest, DefaultsAndEveryOption)
{
    Fractal* f = Parse("julia_fractal { <0.5, 0, 0, 0> }");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->algebra, Fractal::QUATERNION_TYPE);
    EXPECT_EQ(f->function_type, Fractal::SQR_STYPE);
    EXPECT_EQ(f->max_iteration, 20);
    EXPECT_EQ(f->precision, 0.05);
    EXPECT_EQ(f->iteration_method, &qel::Iteration_Julia);
    // R = |c| + 1.0000001, below 2.
    EXPECT_NEAR(f->radius_squared, 1.5000001 * 1.5000001, 1e-15);
    EXPECT_NEAR(f->exit_value, 1.5000001 * 1.5000001 + 1e-7, 1e-15);
    // The box reaches R to each side of the origin, so its low corner is -R.
    EXPECT_FLOAT_EQ(f->bbox.corner[0], -1.5000001f);

    f = Parse("julia_fractal { <0, 0, 0, 0> hypercomplex pwr(2, -0.5) max_iteration 7.9 precision 20\n"
              "  slice <0, 0, 3, 4>, 0.5 }");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->algebra, Fractal::HYPERCOMPLEX_TYPE);
    EXPECT_EQ(f->function_type, Fractal::PWR_STYPE);
    EXPECT_EQ(f->exponent[0], 2.0);
    EXPECT_EQ(f->exponent[1], -0.5);
    EXPECT_EQ(f->complex_function, &qel::Complex_Pwr);
    EXPECT_EQ(f->max_iteration, 7);
    // Precision is stored as its reciprocal, 1 / 20 = 0.05. The default seen above therefore
    // corresponds to a written precision of 20.
    EXPECT_DOUBLE_EQ(f->precision, 0.05);
    // The slice vector is normalised: <0, 0, 3, 4> has length 5, giving 3 / 5 = 0.6 and 4 / 5 =
    // 0.8. The distance of 0.5 is kept as written.
    EXPECT_DOUBLE_EQ(f->slice[2], 0.6);
    EXPECT_DOUBLE_EQ(f->slice[3], 0.8);
    EXPECT_EQ(f->slice_distance, 0.5);
    EXPECT_EQ(f->radius_squared, 16.0);
    EXPECT_EQ(f->exit_value, 16.0);

    // Low precision and iteration counts are raised; the last word wins.
    f = Parse("julia_fractal { <1, 1, 0, 0> max_iteration -5 precision 0.5 quaternion cube }");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->max_iteration, 1);
    // The written 0.5 is raised to 1 first, and its reciprocal is 1 again.
    EXPECT_EQ(f->precision, 1.0);
    EXPECT_EQ(f->iteration_method, &qel::Iteration_z3);
    // Here |c| is about 1.414, so |c| + 1.0000001 would exceed 2. R stops at 2, and its square is
    // 4.
    EXPECT_EQ(f->radius_squared, 4.0);

    struct Word
    {
        const char* text;
        int type;
    };
    const Word words[] = {{"exp", 0},   {"ln", 1},     {"sin", 2},   {"asin", 3},   {"cos", 4},
                          {"acos", 5},  {"tan", 6},    {"atan", 7},  {"sinh", 8},   {"asinh", 9},
                          {"cosh", 10}, {"acosh", 11}, {"tanh", 12}, {"atanh", 13}, {"reciprocal", 17}};
    for (const Word& w : words)
    {
        f = Parse(std::string("julia_fractal { <0, 0, 0, 0> hypercomplex ") + w.text + " }");
        ASSERT_NE(f, nullptr) << w.text;
        EXPECT_EQ(f->function_type, w.type) << w.text;
        // Types below 15 are also indices into Complex_Function_List. Of the words tested, only
        // reciprocal, type 17, lies beyond them.
        if (w.type < 15)
        {
            EXPECT_EQ(f->complex_function, qel::Complex_Function_List[w.type]) << w.text;
        }
    }
}

TEST_F(JuliaParserTest, TheLargestIterationCountSizesTheStacks)
{
    // The larger count comes first, so a scene that merely kept the latest value would end with
    // 12.
    ASSERT_NE(ParseObject("union { julia_fractal { <0, 0, 0, 0> max_iteration 30 }\n"
                          "julia_fractal { <0, 0, 0, 0> max_iteration 12 } }"),
              nullptr);
    EXPECT_EQ(pt.scene->Fractal_Iteration_Stack_Length, 30);
    // The parse thread's stack holds 31 members: the last one is writable.
    ParseThread()->Fractal_IStack[3][30] = 1.0;
    // Thread data created after the parse takes its stack size from the scene, so index 30 must
    // exist here too. No assertion guards the write itself; a stack that is too short shows up as
    // memory damage or under a memory checker.
    qel::SceneThreadData render(pt.scene);
    ASSERT_NE(render.Fractal_IStack[0], nullptr);
    render.Fractal_IStack[3][30] = 1.0;
}

TEST_F(JuliaParserTest, AnInversionLastsThroughLaterTransforms)
{
    // The fractal's own inverse, and a difference's inversion of it, both
    // followed by a transform.
    Fractal* f = Parse("julia_fractal { <0, 0, 0, 0> inverse translate x }");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->inverted, 1);
    // The translation by x moves the centre of the fractal to this point. It would be inside a
    // plain fractal, so the inverted one has to answer false.
    const double origin[3] = {1, 0, 0};
    EXPECT_FALSE(f->Inside(origin, ParseThread()));

    ObjectBase* d = ParseObject("difference { sphere { 0, 3 } julia_fractal { <0, 0, 0, 0> } translate x }");
    ASSERT_NE(d, nullptr);
    auto* csg = dynamic_cast<qel::CSG*>(d);
    ASSERT_NE(csg, nullptr);
    // The second operand of the difference, which is stored inverted so that being inside it means
    // being outside the fractal.
    auto* inner = dynamic_cast<Fractal*>(csg->children.at(1));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->inverted, 1);
    EXPECT_FALSE(d->Inside(origin, ParseThread())); // the fractal's centre is cut out
    // The moved sphere spans -2 to 4 on x. This point is 2.5 from the common centre: within the
    // radius of 3, but well beyond the fractal's 1.0000001.
    const double shell[3] = {3.5, 0, 0};            // outside the fractal, inside the sphere
    EXPECT_TRUE(d->Inside(shell, ParseThread()));
}

TEST_F(JuliaParserTest, BadStatementsAreErrorsAtTheirPlace)
{
    struct Case
    {
        std::string text;
        std::string error;
        int line, column;
    };
    const std::string infinite = "Illegal value in julia fractal: not a finite number.";
    // In the first row the 1 is at column 22 and the closing brace at 24, where the error is
    // reported. The reciprocal row also fails at the brace, because an algebra word could still
    // follow the function. An unknown word such as sqrt is reported at its own start. A slice t
    // component of 1e-11 already counts as zero.
    const std::vector<Case> cases = {
        {"julia_fractal { <0, 0, 0, 0>\n  slice <0, 0, 0, 0>, 1 }", "Slice vector is zero.", 2, 24},
        {"julia_fractal { <0, 0, 0, 0> slice <1, 0, 0, 1e-11>, 1 }", "Slice t component is zero.", 1, 55},
        {"julia_fractal { <0, 0, 0, 0> reciprocal\n}",
         "Illegal function: quaternion only supports sqr and cube", 2, 0},
        {"julia_fractal { <0, 0, 0, 0>\n  sqrt }", "Expected 'fractal keyword'", 2, 2},
        {"julia_fractal { <0, 0, 0, 0> max_iteration 1e12 }", "Julia fractal max_iteration is out of range.",
         1, 48},
        {"julia_fractal { <0, 0, 0, 0> max_iteration 0/0 }", "Julia fractal max_iteration is out of range.",
         1, 47},
        {"julia_fractal { <0, exp(1000), 0, 0> }", infinite, 1, 37},
        {"julia_fractal { <0, 0, 0, 0> precision exp(1000) }", infinite, 1, 49},
    };
    // Columns count from 0; a bad value is reported at the token after it.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Opened directly, without ParseObject, so the fixture's parser pointer is not updated and
        // ParseThread must not be used in this test.
        qel::Parser& p = pt.Open(c.text);
        const qel_test::ParserText::Failure f = pt.ErrorOf([&] { object.reset(p.Parse_Object()); });
        EXPECT_NE(f.text.find(c.error), std::string::npos) << f.text;
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

} // namespace
