/*
 * Declares functions whose bodies are internal table entries or pigment, transform, spline and
 * pattern blocks, then checks what they return, what is recorded about them and when they go away.
 * Scene text goes through the parser, its #debug lines bring computed values back as strings, and
 * the symbol table leads from a name to the function held by the scene's virtual machine. Calls
 * are made both straight from scene text and from inside other function bodies. The later tests
 * count functions that still hold references, after failed declarations and after #undef.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/math/splines.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// Functions declared over internal functions and over pigment, transform,
// spline and pattern blocks, read from scene text "t.qel".
class FnTrapsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    FnTrapsTest() : ParserText(u"t.qel") {}

    // Reads text to its end, which must come without an error; the #debug
    // lines it printed.
    std::vector<std::string> Run(const std::string& text)
    {
        // An exception ends the reading but not the method: ADD_FAILURE only records it, so the
        // caller still gets the lines printed up to that point.
        Open(text);
        try
        {
            ReadToEnd();
        }
        catch (const qel_base::Exception&)
        {
            ADD_FAILURE() << text << ": " << FirstError().text;
        }
        // Text printed without a closing newline, such as a bare str(...), has to be flushed
        // before the messages are collected.
        parser->FlushDebugMessageBuffer();
        return Texts(kDebug);
    }

    FunctionVM& VM() { return *scene->functionVM; }

    // The function behind an identifier, or null after a recorded failure when the name is missing
    // or has no data. The cast is unchecked, so name must be a function identifier; a float or
    // pigment would be read as the wrong type.
    const FunctionCode* Code(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        EXPECT_NE(e, nullptr) << name;
        if (e == nullptr || e->Data == nullptr)
            return nullptr;
        return VM().GetFunction(static_cast<const FunctionID*>(e->Data)->fn);
    }

    // Counts functions, not references: a table slot adds 1 however many identifiers share it, and
    // a slot whose count fell to 0 adds nothing.
    int Live()
    {
        int n = 0;
        for (std::size_t i = 0; i < VM().TableSize(); ++i)
            n += VM().ReferenceCount(static_cast<FUNCTION>(i)) > 0 ? 1 : 0;
        return n;
    }
};

TEST_F(FnTrapsTest, InternalFunctionsRunTheTableEntry)
{
    const auto debug = Run("#declare f_sphere = function { internal(61) }\n"
                           "#declare f_r = function { internal(57.9) }\n"
                           "#declare G = function { f_sphere(x, y, z, 5) * 2 }\n"
                           "#debug concat(str(f_sphere(3, 4, 0, 5), 0, 6), \"\\n\")\n"
                           "#debug concat(str(f_sphere(3, 4, 12, 1), 0, 6), \"\\n\")\n"
                           "#debug concat(str(f_r(3, 4, 12), 0, 6), \"\\n\")\n"
                           "#debug concat(str(G(0, 0, 8), 0, 6), \"\\n\")\n");
    // sqrt(9 + 16) - 5; sqrt(9 + 16 + 144) - 1; 13; (8 - 5) * 2.
    EXPECT_EQ(debug, (std::vector<std::string>{"0.000000", "12.000000", "13.000000", "6.000000"}));
    const FunctionCode* f = Code("f_sphere");
    // The assertion stops the test here, since the lines below read through f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags, 1u);
    EXPECT_EQ(f->param_count, 4);
    // A result count of 0 marks a function that returns a plain float, which goes with
    // FUNCT_ID_TOKEN; vector functions carry their number of results and VECTFUNCT_ID_TOKEN.
    EXPECT_EQ(f->result_count, 0);
    EXPECT_EQ(Kind("f_sphere"), FUNCT_ID_TOKEN);
    // 57.9 truncates to 57, f_r of three parameters.
    EXPECT_EQ(Code("f_r")->param_count, 3);
}

TEST_F(FnTrapsTest, PigmentFunctionsGiveFiveChannels)
{
    // P is reached in three ways: from the compiled body of G, as a whole vector stored in C, and
    // through a single member in scene text. The colour is uniform, so the 7 passed to G does not
    // affect the result.
    const auto debug = Run("#declare P = function { pigment { rgbft <0.25, 0.5, 1, 0.125, 0.75> } }\n"
                           "#declare G = function { P(x, 0, 0).green * 4 + P(0, 0, 0).transmit }\n"
                           "#declare C = P(1, 2, 3);\n"
                           "#debug concat(str(G(7, 0, 0), 0, 6), \"\\n\")\n"
                           "#debug concat(vstr(5, C, \",\", 0, 4), \"\\n\")\n"
                           "#debug concat(str(P(0, 0, 0).red, 0, 4), \"\\n\")\n");
    // 0.5 * 4 + 0.75; the five channels as declared.
    EXPECT_EQ(debug, (std::vector<std::string>{"2.750000", "0.2500,0.5000,1.0000,0.1250,0.7500", "0.2500"}));
    const FunctionCode* p = Code("P");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->result_count, 5);
    EXPECT_EQ(p->param_count, 3);
    EXPECT_EQ(Kind("P"), VECTFUNCT_ID_TOKEN);
    // The object made from the block hangs on private_data, and the two hooks beside it handle its
    // copying and destruction.
    ASSERT_NE(p->private_data, nullptr);
    EXPECT_EQ(p->destroy_private != nullptr && p->copy_private != nullptr, true);
}

TEST_F(FnTrapsTest, PatternedPigmentFunctionsEvaluateOutsideAnIntersection)
{
    // gradient x with the default map: black at 0, white at 1; x = 0.25 is a
    // quarter of the way.
    const auto debug = Run("#declare P = function { pigment { gradient x } }\n"
                           "#debug concat(str(P(0.25, 9, 9).red, 0, 4), \"\\n\")\n");
    EXPECT_EQ(debug, (std::vector<std::string>{"0.2500"}));

    // uv mapping needs an intersection, which a function call has not.
    Open("#declare P = function { pigment { uv_mapping gradient x } }\n"
         "#declare A = P(0.5, 0, 0).red;\n");
    // Stays empty if nothing is thrown; the search below then finds nothing and the test fails, so
    // no separate check for a missing exception is needed.
    std::string error;
    try
    {
        ReadToEnd();
    }
    catch (const qel_base::Exception& e)
    {
        error = e.what();
    }
    EXPECT_NE(error.find("The 'uv_mapping' pattern cannot be used as part of a pigment function!"),
              std::string::npos)
        << error;
}

TEST_F(FnTrapsTest, TransformAndSplineFunctions)
{
    // The spline values come from linear interpolation: at 0.25 the y term is 10 + 0.25 * (30 -
    // 10) = 15. For G(1, 0, 1) the scale gives (2, 0, 2), the translation (3, 2, 5), and 3 + 5 =
    // 8.
    const auto debug =
        Run("#declare T = function { transform { scale 2 translate <1, 2, 3> } }\n"
            "#declare S = function { spline { linear_spline 0, <0, 10, 20> 1, <1, 30, 40> } }\n"
            "#declare G = function { T(x, y, z).x + T(x, y, z).z }\n"
            "#debug concat(str(T(0, 0, 0).x, 0, 3), \"\\n\")\n"
            "#debug concat(vstr(3, T(1, 1, 1), \",\", 0, 3), \"\\n\")\n"
            "#debug concat(str(G(1, 0, 1), 0, 3), \"\\n\")\n"
            "#debug concat(vstr(3, S(0.5), \",\", 0, 3), \"\\n\")\n"
            "#debug concat(str(S(0.25).y, 0, 3), \"\\n\")\n");
    // (0, 0, 0) scaled then moved is (1, 2, 3); (1, 1, 1) goes to (3, 4, 5);
    // x + z of (3, 2, 5); the spline halfway and a quarter of the way.
    EXPECT_EQ(debug, (std::vector<std::string>{"1.000", "3.000,4.000,5.000", "8.000", "0.500,20.000,30.000",
                                               "15.000"}));
    EXPECT_EQ(Code("T")->result_count, 3);
    EXPECT_EQ(Kind("T"), VECTFUNCT_ID_TOKEN);
    EXPECT_EQ(Code("S")->result_count, 3);
    // A spline function takes the one value at which the curve is read, not a point in space as
    // pigment and pattern functions do.
    EXPECT_EQ(Code("S")->param_count, 1);
    EXPECT_EQ(Kind("S"), VECTFUNCT_ID_TOKEN);
}

TEST_F(FnTrapsTest, SplineOfTwoTermsFillsTwoResults)
{
    // A natural spline is ready before any evaluation.
    Run("#declare N = function { spline { natural_spline 0, 0 1, 1 2, 4 3, 9 } }\n");
    // The script only declares N and never calls it, so the coefficients must have been computed
    // during the declaration.
    EXPECT_NE(static_cast<const SPLINE*>(Code("N")->private_data)->Coeffs_Computed, 0);

    const auto debug = Run("#declare S = function { spline { linear_spline 0, <0, 10> 2, <4, 30> } }\n"
                           "#debug concat(vstr(2, S(1), \",\", 0, 3), \"\\n\")\n");
    // 1 lies halfway between the keys 0 and 2, hence (0 + 4) / 2 and (10 + 30) / 2.
    EXPECT_EQ(debug, (std::vector<std::string>{"2.000,20.000"}));
    // The number of results follows the terms of the spline's vectors: two here, three for the
    // spline of three-term vectors in the test above.
    EXPECT_EQ(Code("S")->result_count, 2);
}

TEST_F(FnTrapsTest, PatternFunctionsGiveThePatternValue)
{
    const auto debug = Run("#declare F = function { pattern { gradient x } }\n"
                           "#declare W = function { pattern { gradient y scale 4 } }\n"
                           "#declare G = function { F(x, 0, 0) * 2 }\n"
                           "#debug concat(str(F(0.25, 3, 3), 0, 6), \"\\n\")\n"
                           "#debug concat(str(W(0, 1, 0), 0, 6), \"\\n\")\n"
                           "#debug concat(str(G(0.375, 0, 0), 0, 6), \"\\n\")\n");
    // gradient x at x = 0.25; gradient y scaled by 4 at y = 1 is 1/4; twice
    // 0.375.
    EXPECT_EQ(debug, (std::vector<std::string>{"0.250000", "0.250000", "0.750000"}));
    // A pattern yields one float, so its calls stand directly in arithmetic, as in F(x, 0, 0) * 2,
    // with no member access after them.
    EXPECT_EQ(Kind("F"), FUNCT_ID_TOKEN);
    EXPECT_EQ(Code("F")->result_count, 0);
    EXPECT_EQ(Code("F")->param_count, 3);
}

TEST_F(FnTrapsTest, BadBodiesAreParseErrorsAndLeaveNoFunction)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // Three kinds of failure: an internal number with no function, a parameter list in front of a
    // block that accepts none, and a stray token after a finished block. 1e30 does not fit an int
    // and is reported as 2147483647, the largest 32-bit value, so it is clamped rather than
    // wrapped.
    const std::vector<Case> cases = {
        {"#declare E = function { internal(79) }", "Function 'internal(79)' does not exist."},
        {"#declare E = function { internal(1e30) }", "Function 'internal(2147483647)' does not exist."},
        {"#declare E = function(a) { pigment { rgb 1 } }",
         "Function parameters for pigment functions are not allowed."},
        {"#declare E = function(a) { transform { scale 2 } }",
         "Function parameters for transform functions are not allowed."},
        {"#declare E = function(a) { pattern { bozo } }",
         "Function parameters for pattern functions are not allowed."},
        {"#declare E = function(a) { spline { 0, 1 } }",
         "Function parameters for spline functions are not allowed."},
        // The block's object is freed with the half-read function.
        {"#declare E = function { pigment { rgb 1 } x }",
         "No matching } in 'function', vector function 'x' found instead"},
        {"#declare E = function { transform { scale 2 } x }",
         "No matching } in 'function', vector function 'x' found instead"},
        {"#declare E = function { spline { 0, 1 } x }",
         "No matching } in 'function', vector function 'x' found instead"},
        {"#declare E = function { pattern { gradient x } y }",
         "No matching } in 'function', vector function 'y' found instead"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = ErrorOf(c.text);
        EXPECT_EQ(f.text, std::string("Parse Error: ") + c.error);
        // Checked after every case, so a function left behind is reported with the text that
        // caused it.
        EXPECT_EQ(Live(), 0);
    }
}

TEST_F(FnTrapsTest, CopiesShareTheObjectAndTheLastReferenceFreesIt)
{
    Run("#declare P = function { pigment { rgb <1, 0, 0> } }\n"
        "#declare Q = P;\n"
        "#declare T = function { transform { translate 1 } }\n"
        "#declare S = function { spline { 0, 1 } }\n"
        "#declare R = function { pattern { bozo } }\n");
    // One reference for P and one for Q, which name the same function.
    EXPECT_EQ(VM().ReferenceCount(static_cast<const FunctionID*>(Entry("P")->Data)->fn), 2);
    // Five identifiers but four functions, as P and Q share one.
    EXPECT_EQ(Live(), 4);
    // The same declarations again, now removed one by one. Q is called after #undef P, so its
    // result shows that the shared pigment outlives the first name.
    Run("#declare P = function { pigment { rgb <1, 0, 0> } }\n"
        "#declare Q = P;\n"
        "#declare T = function { transform { translate 1 } }\n"
        "#declare S = function { spline { 0, 1 } }\n"
        "#declare R = function { pattern { bozo } }\n"
        "#undef P\n"
        "#debug str(Q(0, 0, 0).red, 0, 1)\n"
        "#undef Q\n"
        "#undef T\n"
        "#undef S\n"
        "#undef R\n");
    // The lines returned by Run were dropped above, so they are read again from the collected
    // messages.
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"1.0"}));
    EXPECT_EQ(Live(), 0);

    // A pigment identifier's copy takes the place of the new pigment.
    EXPECT_EQ(Run("#declare G = pigment { rgb <0, 1, 0> }\n"
                  "#declare P = function { pigment { G } }\n"
                  "#debug str(P(0, 0, 0).green, 0, 1)\n"
                  "#undef P\n"),
              (std::vector<std::string>{"1.0"}));
    // G is still declared here, but it is a pigment and not a function, so it does not count.
    EXPECT_EQ(Live(), 0);
}

} // namespace
