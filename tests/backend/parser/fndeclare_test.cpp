/*
 * Tests of function declarations in scene text, from parsing through the entry in the scene's
 * function table to its release. Run reads a text to its end and returns what its #debug lines
 * printed, so results are checked as formatted strings; ErrorOf handles texts that must fail and
 * gives message, line and column. Afterwards the tests look into the table: a slot counts as alive
 * while its reference count is above zero, and identifiers, array elements and compiled calls hold
 * those references. A leak or an early release therefore shows up as a wrong count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// Function declarations read from scene text "f.qel" to its end; their
// functions live in the scene's function table.
class FnDeclareTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    FnDeclareTest() : ParserText(u"f.qel") {}

    // Reads text to its end, which must come without an error; the #debug
    // lines it printed.
    std::vector<std::string> Run(const std::string& text)
    {
        Open(text);
        try
        {
            ReadToEnd();
        }
        catch (const qel_base::Exception& e)
        {
            ADD_FAILURE() << text << ": " << FirstError().text;
        }
        // A #debug text without a closing newline, such as "6.0", may still sit in the buffer, so
        // it is flushed before the lines are collected.
        parser->FlushDebugMessageBuffer();
        return Texts(kDebug);
    }

    FunctionVM& VM() { return *scene->functionVM; }

    // The function number a global function identifier holds.
    FUNCTION Fn(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        EXPECT_NE(e, nullptr) << name;
        // A missing identifier or one without data yields the table limit instead of a null
        // dereference, so the test can go on to its comparisons.
        if (e == nullptr || e->Data == nullptr)
            return kFunctionTableLimit;
        return static_cast<const FunctionID*>(e->Data)->fn;
    }

    int References(const char* name) { return VM().ReferenceCount(Fn(name)); }

    // Functions alive in the table.
    int Live()
    {
        int n = 0;
        // Walks the whole table, since freed numbers may lie between used ones.
        for (std::size_t i = 0; i < VM().TableSize(); ++i)
            n += VM().ReferenceCount(static_cast<FUNCTION>(i)) > 0 ? 1 : 0;
        return n;
    }
};

TEST_F(FnDeclareTest, DeclaredFunctionsComputeTheirBodies)
{
    const std::vector<std::string> debug = Run("#declare A = 10;\n"
                                               "#declare F = function(a, b, c) { a + b * c - A }\n"
                                               "#declare A = 100;\n"
                                               "#declare P = function { x * 2 + y - z }\n"
                                               "#declare Q = function(u, v) { select(u - v, -1, 1) }\n"
                                               "#declare S = function { \"flag\" x * 3 }\n"
                                               "#debug concat(str(F(1, 2, 3), 0, 3), \"\\n\")\n"
                                               "#debug concat(str(P(4, 5, 6), 0, 3), \"\\n\")\n"
                                               "#debug concat(str(Q(1, 2) + Q(3, 2), 0, 3), \"\\n\")\n"
                                               "#debug concat(str(S(2, 0, 0), 0, 3), \"\\n\")\n");
    // 1 + 2 * 3 - 10 with A frozen at 10; 4 * 2 + 5 - 6; -1 + 1; a leading
    // string has no effect: 2 * 3.
    EXPECT_EQ(debug, (std::vector<std::string>{"-3.000", "7.000", "0.000", "6.000"}));
    EXPECT_EQ(Kind("F"), FUNCT_ID_TOKEN);
    EXPECT_EQ(VM().GetFunction(Fn("F"))->param_count, 3);
    EXPECT_EQ(VM().GetFunction(Fn("F"))->name, "F");
    // Without a parameter list a function takes x, y and z, which is why P and S are called with
    // three arguments.
    EXPECT_EQ(VM().GetFunction(Fn("P"))->param_count, 3);
}

TEST_F(FnDeclareTest, CopiesShareTheFunctionAndUndefReleasesIt)
{
    Run("#declare F = function(x) { x * 3 }\n"
        "#declare G = F;\n");
    EXPECT_EQ(Fn("G"), Fn("F"));
    EXPECT_EQ(References("F"), 2);

    // The next Run starts afresh, and the first function declared there gets the same number
    // again, so f can be compared with later texts.
    const FUNCTION f = Fn("F");
    Run("#declare F = function(x) { x * 3 }\n"
        "#declare G = F;\n"
        "#undef F\n"
        "#debug str(G(2), 0, 1)\n"
        "#undef G\n");
    EXPECT_EQ(VM().ReferenceCount(f), 0);
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"6.0"}));

    // A freed number is given to the next function.
    Run("#declare F = function { 1 }\n"
        "#declare H = function { 2 }\n"
        "#undef F\n"
        "#declare K = function { 3 }\n");
    // F gave up its number by #undef while H kept its own, so K takes it and two functions are
    // alive.
    EXPECT_EQ(Fn("K"), f);
    EXPECT_EQ(Live(), 2);
}

TEST_F(FnDeclareTest, CallsInABodyHoldTheirCalleeOnlyThroughTheCompiledCode)
{
    Run("#declare F = function(x) { x + 1 }\n"
        "#declare H = function(x) { F(x) * F(2) }\n"
        "#debug str(H(3), 0, 1)\n");
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"12.0"}));
    // One reference of F's identifier and one of each of H's compiled
    // calls; the tree's references went with the tree.
    EXPECT_EQ(References("F"), 3);
    EXPECT_EQ(References("H"), 1);

    Run("#declare F = function(x) { x + 1 }\n"
        "#declare H = function(x) { F(x) * F(2) }\n"
        "#undef H\n");
    // Removing H releases both references its compiled calls held, leaving the one of the
    // identifier F.
    EXPECT_EQ(References("F"), 1);
}

TEST_F(FnDeclareTest, LocalFunctionsGoWithTheirMacro)
{
    Run("#macro M(N)\n"
        "  #local L = function(x) { x * N }\n"
        "  #debug concat(str(L(4), 0, 1), \"\\n\")\n"
        "#end\n"
        "M(2)\nM(3)\n");
    // N takes the argument of the call, giving 4 * 2 and 4 * 3, and both functions are gone once
    // their macro has ended.
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"8.0", "12.0"}));
    EXPECT_EQ(Live(), 0);

    Run("#local L = function { x }\n");
    EXPECT_EQ(VM().GetFunction(Fn("L"))->flags, 2u);
}

TEST_F(FnDeclareTest, MacroParametersCopyFunctionIdentifiers)
{
    // The parameter is a copy: the caller's identifier may go meanwhile.
    Run("#declare F = function(x) { x - 1 }\n"
        "#macro M(P)\n"
        "  #undef F\n"
        "  #debug str(P(5), 0, 1)\n"
        "#end\n"
        "#declare F2 = F;\n"
        "M(F)\n");
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"4.0"}));
    EXPECT_EQ(Entry("F"), nullptr);
    // The parameter's reference ended with the macro and F's with the #undef; F2 alone still holds
    // the function.
    EXPECT_EQ(References("F2"), 1);
}

TEST_F(FnDeclareTest, ArraysTakeFunctionsInEmptyElements)
{
    Run("#declare R = array[2] { function { x + 1 }, function { x + 2 } }\n"
        "#declare S = array[1]\n"
        "#declare S[0] = function { x + 3 }\n"
        "#debug str(R[0](1, 0, 0) + R[1](1, 0, 0) * S[0](1, 0, 0), 0, 1)\n");
    // The three calls give 2, 3 and 4, and 2 + 3 * 4 = 14.
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"14.0"}));
    EXPECT_EQ(Live(), 3);

    Run("#declare E = array[2]\n"
        "#declare E[1] = function { y }\n"
        "#undef E\n");
    // Destroying the array releases the function in element 1 and passes over the empty element 0.
    EXPECT_EQ(Live(), 0);
}

TEST_F(FnDeclareTest, DirectivesInsideABodyCannotStrandAFunction)
{
    // The identifier removed while its body is read takes the function
    // with it.
    Run("#declare F = function { x #undef F }\n");
    EXPECT_EQ(Entry("F"), nullptr);
    EXPECT_EQ(Live(), 0);

    // A declaration of the same element inside the body gives way to the
    // outer one.
    Run("#declare R = array[1]\n"
        "#declare R[0] = function { x #declare R[0] = function { y } }\n"
        "#debug str(R[0](5, 7, 0), 0, 0)\n");
    // The 5 is x from the outer body; the inner one would have printed y, which is 7. The inner
    // function is released when the outer one takes the element, so one is alive.
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"5"}));
    EXPECT_EQ(Live(), 1);
}

TEST_F(FnDeclareTest, RedefinitionsAreRefusedAndLeaveTheOldValue)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // The ban covers functions replacing functions, by name or by element, and changes of kind in
    // either direction. In the last case the first element fixes the kind for the whole array.
    const std::vector<Case> cases = {
        {"#declare F = function { 1 }\n#declare F = function { 2 }", "Redeclaring functions is not allowed - "
                                                                     "#undef the function first!"},
        {"#declare R = array[1]\n#declare R[0] = function { 1 }\n#declare R[0] = function { 2 }",
         "Redeclaring functions is not allowed - #undef the function first!"},
        {"#declare A = 1;\n#declare A = function { 2 }", "Attempted to redefine float identifier as function "
                                                         "identifier."},
        {"#declare Q = array[1] { 1 }\n#declare Q[0] = function { 2 }",
         "Attempted to redefine float identifier as function identifier."},
        {"#declare S = array[2] { function { 1 }, 2 }",
         "Attempted to redefine function identifier as float identifier."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf(c.text).text, std::string("Parse Error: ") + c.error);
    }
    // After the refusal the float keeps its value, and the function read
    // for it is gone.
    ErrorOf("#declare A = 1;\n#declare A = function { 2 }");
    // The symbols remain after the failure, so the old value can be read back.
    EXPECT_EQ(Kind("A"), FLOAT_ID_TOKEN);
    EXPECT_EQ(*static_cast<const double*>(Entry("A")->Data), 1.0);
    EXPECT_EQ(Live(), 0);

    // After an #undef the name is free again.
    Run("#declare F = function { 1 }\n#undef F\n#declare F = function { 2 }\n#debug str(F(0, 0, 0), 0, 0)\n");
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"2"}));
}

TEST_F(FnDeclareTest, FailedDeclarationsLeaveNoFunction)
{
    struct Case
    {
        const char* text;
        const char* error;
        std::int64_t line;
        std::int64_t column;
    };
    const char* const pre = "#declare F = function(x) { x }\n";
    // Columns count from 0 and point at the token where the parser noticed the error. In the first
    // case the 0 stands at column 31, yet 33, the closing brace, is reported: the division is
    // judged after the next token has been read.
    const std::vector<Case> cases = {
        {"#declare E = function { F(x) / 0 }", "Division by zero.", 2, 33},
        {"#declare E = function(a) { F(a) + b }",
         "Expected 'parameter identifier or floating-point constant "
         "identifier', } found instead",
         2, 36},
        {"#declare E = function { F(x) + (y }", "Expected ')', } found instead", 2, 34},
        // While its body is read, the function has no value.
        {"#declare E = function { x + E(1) }",
         "Illegal attempt to evaluate a function being currently "
         "declared; did you miss a closing brace?",
         2, 28},
        {"#declare E = function { x\n#if (E(1)) #end\n}",
         "Illegal attempt to evaluate a function being "
         "currently declared; did you miss a closing brace?",
         3, 5},
        {"#declare E = function x", "Missing { after 'function', vector function 'x' found instead", 2, 22},
        {"#declare E = function(a, b) { pigment { rgb 1 } }",
         "Function parameters for pigment functions are not allowed.", 2, 30},
        {"#declare E = function(a) { pattern { bozo } }",
         "Function parameters for pattern functions are not allowed.", 2, 27},
        {"#declare E = function(a) { spline { 0, 1 } }",
         "Function parameters for spline functions are not allowed.", 2, 27},
        {"#declare E = function { internal(79) }", "Function 'internal(79)' does not exist.", 2, 35},
        {"#declare E = function { internal 3 }",
         "Expected '(', float function 'float constant' found instead", 2, 33},
        {"#declare E = function { internal(x) }",
         "Expected 'internal function identifier', vector function 'x' found instead", 2, 33},
        {"#declare E = function { internal(3 }", "Expected ')', } found instead", 2, 35},
        {"#declare E = function { \"a\", \"b\" }", "A function body of strings is not supported.", 2, 30},
        {"#declare E = function { \"a\", x }",
         "Expected 'valid function expression', vector function 'x' found instead", 2, 29},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = ErrorOf(std::string(pre) + c.text);
        EXPECT_EQ(f.text, std::string("Parse Error: ") + c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        // F alone is left, holding only its identifier's reference.
        EXPECT_EQ(Live(), 1);
        EXPECT_EQ(References("F"), 1);
        // The name E may remain, as long as it does not name a function.
        EXPECT_NE(Kind("E"), FUNCT_ID_TOKEN);
    }
}

TEST_F(FnDeclareTest, LongChainsAndDeepNestingStayWithinTheStack)
{
    // A list is walked, not recursed: its length is not bounded.
    std::string chain = "x";
    // The loop brings the chain to 5000 terms, so F(1, 3, 0) is 5000 - 3 * 2 = 4994.
    for (int i = 1; i < 5000; ++i)
        chain += " + x";
    const std::string deep = std::string(250, '(') + "x + 1" + std::string(250, ')');
    EXPECT_EQ(Run("#declare F = function { " + chain + " - y * 2 }\n#declare G = function { " + deep +
                  " }\n#debug concat(str(F(1, 3, 0), 0, 1), \"\\n\", str(G(2, 0, 0), 0, 1), \"\\n\")\n"),
              (std::vector<std::string>{"4994.0", "3.0"}));

    // 250 nested parentheses pass above and 300 are refused, so the limit lies between them; going
    // past it is a parse error, not an exhausted stack.
    const Failure f =
        ErrorOf("#declare G = function { " + std::string(300, '(') + "x" + std::string(300, ')') + " }");
    EXPECT_EQ(f.text, "Parse Error: Function expression nested too deeply.");
    EXPECT_EQ(Live(), 0);
}

TEST_F(FnDeclareTest, AnonymousBodiesBecomeFunctionsOfTheCoordinates)
{
    Open("{ x * 2 + z }\n{ y + }");
    // Takes the first of the two bodies; the second stays unread for the failure checked at the
    // end.
    FunctionID* id = parser->Parse_Function();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(VM().ReferenceCount(id->fn), 1);
    const FunctionCode* code = VM().GetFunction(id->fn);
    EXPECT_EQ(code->name, "");
    EXPECT_EQ(code->flags, 0u);
    FPUContext* context = VM().NewContext(nullptr);
    // Locals 0, 1 and 2 are x, y and z: 3 * 2 + 0.5 = 6.5. The 100 in y would spoil the result if
    // the slots were mixed up.
    context->SetLocal(0, 3.0);
    context->SetLocal(1, 100.0);
    context->SetLocal(2, 0.5);
    EXPECT_EQ(QELFPU_RunDefault(context, id->fn), 6.5);
    VM().DeleteContext(context);

    // A copy shares the function; each handle holds one reference.
    FunctionID* copy = Parser::Copy_Function(&VM(), id);
    EXPECT_EQ(copy->fn, id->fn);
    EXPECT_EQ(VM().ReferenceCount(id->fn), 2);
    // The count falls from 2 to 0 over these two calls, and the function goes with the second. A
    // null handle is accepted and changes nothing.
    parser->Destroy_Function(copy);
    parser->Destroy_Function(id);
    parser->Destroy_Function(nullptr);
    EXPECT_EQ(Live(), 0);

    // A failed body leaves no function and no handle.
    EXPECT_EQ(ErrorOf([&] { parser->Parse_Function(); }).text,
              "Parse Error: Expected 'operand', } found instead");
    EXPECT_EQ(Live(), 0);
}

} // namespace
