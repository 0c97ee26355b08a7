/*
 * Runs #declare, #undef, array and macro directives through the parser's tokenizer and checks the
 * symbols, warnings and errors they leave. Directives take effect while tokens are fetched, so the
 * fixture fetches tokens up to the end of the text and then looks names up in the symbol tables.
 * Error cases stop at the first error and compare its message and position. Macros in include
 * files need a front end that supplies the files, so those tests write temporary files, run a
 * parse task against a file server and compare the floats the task kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/textstream.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/parsertext.h"
#include "testsupport/parsetaskrun.h"
#include "testsupport/tempdir.h"

namespace
{

using namespace qel;
using qel_base::FourCC;

// One text that must fail, with the whole message including its prefix. Lines count from 1 and
// columns from 0: in "#declare sin = 1;" the name sin is at column 9.
struct ErrorCase
{
    std::string input;
    std::string text;
    std::int64_t line;
    std::int64_t column;
};

// A parser over a scene text "t.qel"; its messages go to a collector on
// the test thread.
class MacroTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    MacroTest() : ParserText(u"t.qel") {}

    // Reads the text to its end; the float values of the tokens delivered.
    std::vector<double> Run(const std::string& text, int version = 370)
    {
        // The version is a hundred times the language version, so 370 stands for 3.70 and 300 for
        // 3.00.
        Open(text, version);
        std::vector<double> values;
        // The bound turns a text that never reaches its end into a failure instead of a hang.
        for (int i = 0; i < 100000; ++i)
        {
            parser->Get_Token();
            const Parser::TokenState& t = parser->CurrentToken();
            if (t.End_Of_File)
                return values;
            // A literal carries its value in the token itself, a float identifier only a pointer
            // to it, which may be null and is then passed over.
            if (t.Function_Id == FLOAT_TOKEN)
                values.push_back(t.Token_Float);
            else if (t.Function_Id == FLOAT_ID_TOKEN && t.Data != nullptr)
                values.push_back(*static_cast<const double*>(t.Data));
        }
        ADD_FAILURE() << "no end of file";
        return values;
    }

    // The visible entry of a name after the run.
    Sym_Table_Entry* Entry(const char* name)
    {
        // Searches from the innermost level outwards, so a local hides a global of the same name.
        // The search stops at level 1, and null means that the name is not declared.
        for (int level = parser->Table_Index(); level >= 1; --level)
            if (Sym_Table_Entry* e = parser->Find_Symbol(level, name))
                return e;
        return nullptr;
    }

    double Float(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        if (e == nullptr || e->Token_Number != FLOAT_ID_TOKEN || e->Data == nullptr)
        {
            ADD_FAILURE() << name << " is no float";
            // NaN equals no number, so the caller's EXPECT_EQ fails as well and nothing is
            // dereferenced.
            return NAN;
        }
        return *static_cast<const double*>(e->Data);
    }

    int Kind(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        // -1 marks an undeclared name, so the caller's comparison with a token kind fails instead
        // of following a null entry.
        return e != nullptr ? e->Token_Number : -1;
    }

    void ExpectErrors(const std::vector<ErrorCase>& cases)
    {
        // Each case is a run of its own, so one failing case does not keep the others from being
        // checked.
        for (const ErrorCase& c : cases)
        {
            SCOPED_TRACE(c.input);
            const Failure f = ErrorOf(c.input);
            EXPECT_EQ(f.text, c.text);
            EXPECT_EQ(f.line, c.line);
            EXPECT_EQ(f.column, c.column);
        }
    }
};

// ---- Declarations ----

TEST_F(MacroTest, DeclarationsStoreValuesByTheirComponentCount)
{
    // The number of components picks the kind: one gives a float, two a UV vector, three a vector,
    // four a 4D vector and five a colour. G is -6 + 1 = -5, so the minus binds to F alone.
    Run("#declare F = 2*3;\n"
        "#declare UV = <1, 2>;\n"
        "#declare V = <1, 2, 3>;\n"
        "#declare V4 = <1, 2, 3, 4>;\n"
        "#declare C = <0.5, 0.25, 1, 0, 0.125>;\n"
        "#declare C2 = C;\n"
        "#declare S = \"text\";\n"
        "#declare S2 = S;\n"
        "#declare G = -F + 1;");
    EXPECT_EQ(Float("F"), 6.0);
    EXPECT_EQ(Float("G"), -5.0);
    // Data is an untyped pointer whose meaning follows from the kind, so the kind is asserted
    // before each cast.
    ASSERT_EQ(Kind("UV"), UV_ID_TOKEN);
    EXPECT_EQ((*static_cast<Vector2d*>(Entry("UV")->Data))[1], 2.0);
    ASSERT_EQ(Kind("V"), VECTOR_ID_TOKEN);
    EXPECT_EQ((*static_cast<Vector3d*>(Entry("V")->Data))[2], 3.0);
    ASSERT_EQ(Kind("V4"), VECTOR_4D_ID_TOKEN);
    EXPECT_EQ(static_cast<double*>(Entry("V4")->Data)[3], 4.0);
    for (const char* name : {"C", "C2"})
    {
        ASSERT_EQ(Kind(name), COLOUR_ID_TOKEN) << name;
        const RGBFTColour& c = *static_cast<RGBFTColour*>(Entry(name)->Data);
        // The second and fifth components. Both values are exact in binary, which allows a plain
        // comparison.
        EXPECT_EQ(c[1], 0.25f);
        EXPECT_EQ(c[4], 0.125f);
    }
    // Declaring one identifier from another copies the value: a shared pointer would tie C2 to
    // later changes of C.
    EXPECT_NE(Entry("C")->Data, Entry("C2")->Data);
    for (const char* name : {"S", "S2"})
    {
        ASSERT_EQ(Kind(name), STRING_ID_TOKEN) << name;
        EXPECT_EQ(qel_base::UCS2String(static_cast<qel_base::UCS2*>(Entry(name)->Data)), u"text");
    }
}

TEST_F(MacroTest, RedefinitionAndSemicolonRules)
{
    // An ordinary identifier may change its kind.
    Run("#declare A = 1; #declare A = <1, 2, 3>;");
    // The three components make A a vector, although it was a float one statement before.
    EXPECT_EQ(Kind("A"), VECTOR_ID_TOKEN);

    // A missing ';' after a float: silent below 3.1, a possible error
    // below 3.5.
    Run("#declare A = 1 #declare B = 2", 300);
    EXPECT_EQ(Float("B"), 2.0);
    EXPECT_TRUE(Texts(FourCC("ErrW")).empty());
    Run("#declare A = 1 #declare B = 2", 310);
    EXPECT_EQ(Float("B"), 2.0);
    // One for each declaration, the last included: the end of the text does not stand in for the
    // semicolon.
    EXPECT_EQ(Texts(FourCC("ErrW")).size(), 2u);

    // The semicolon after an array declaration is optional and consumed.
    Run("#declare R = array[2]; #declare R2 = array[2] 5");
    // The 5 follows the second array with no semicolon between, and the declaration still holds.
    EXPECT_EQ(Kind("R2"), ARRAY_ID_TOKEN);
}

TEST_F(MacroTest, DeclarationErrors)
{
    ExpectErrors({
        // The look-ahead after the float runs the next directive first.
        {"#declare A = 1\n#declare B = 2;",
         "Parse Error: All #declares of float, vector, and color require semi-colon ';' at end if the "
         "language "
         "version is set to 3.5 or higher. Either add the semi-colon or set the language version to 3.1 or "
         "lower.",
         2, 14},
        {"#declare sin = 1;",
         "Parse Error: Expected 'undeclared identifier', float function 'sin' found instead", 1, 9},
        {"#declare A 1;", "Parse Error: Expected '=', float function 'float constant' found instead", 1, 11},
        {"#declare A = ;", "Parse Error: Expected 'RValue to declare', ; found instead", 1, 13},
        {"#declare A = B;", "Parse Error: Cannot assign uninitialized identifier.", 1, 13},
        {"#local A = \"s\"\n#local A[1] = 2;", "Parse Error: Expected '=', [ found instead", 2, 8},
    });
}

TEST_F(MacroTest, DeprecatedDeclarationsWarnWhenUsed)
{
    // A is used twice but declared with once, so its own text appears a single time; C warns at
    // both uses with the standard text. The values are not affected: 1 + 1 + 2 + 2 = 6.
    Run("#declare deprecated once \"use B\" A = 1;\n"
        "#declare deprecated C = 2;\n"
        "#declare X = A + A + C + C;");
    EXPECT_EQ(Float("X"), 6.0);
    EXPECT_EQ(Entry("A")->Flags & (SYM_ENTRY_FLAG_DEPRECATED | SYM_ENTRY_FLAG_DEPRECATED_ONCE),
              SYM_ENTRY_FLAG_DEPRECATED | SYM_ENTRY_FLAG_DEPRECATED_ONCE);
    const std::vector<std::string> warnings = Texts(FourCC("Warn"));
    const std::vector<std::string> expected = {"Parse Warning: use B",
                                               "Parse Warning: Identifier 'C' was declared deprecated.",
                                               "Parse Warning: Identifier 'C' was declared deprecated."};
    // The whole list is compared, so the warnings must also come in the order of use.
    EXPECT_EQ(warnings, expected);
}

// ---- Arrays ----

TEST_F(MacroTest, ArraysWithInitialisersAndSubscripts)
{
    // The loop builds S from the second column: 2, then 2 * 10 + 4 = 24, then 24 * 10 + 6 = 246.
    // The comma after the last row of A is allowed. D uses five dimensions, the most that are
    // accepted.
    Run("#declare A = array[3][2] {{1, 2}, {3, 4}, {5, 6},}\n"
        "#declare S = 0;\n"
        "#declare I = 0;\n"
        "#while (I < 3) #declare S = S * 10 + A[I][1]; #declare I = I + 1; #end\n"
        "#declare B = array[2];\n"
        "#declare B[1] = <1, 2, 3>;\n"
        "#declare C = A;\n"
        "#declare A[0][0] = 9;\n"
        "#declare D = array[2][2][2][2][2] {{{{{1,2},{3,4}},{{5,6},{7,8}}},{{{9,10},{11,12}},{{13,14},{15,"
        "16}}}},{{{{17,18},{19,20}},{{21,22},{23,24}}},{{{25,26},{27,28}},{{29,30},{31,32}}}}}\n"
        "#declare E = D[1][0][1][1][0];\n"
        "#undef B[1]\n");
    EXPECT_EQ(Float("S"), 246.0);
    // D holds 1 to 32 in order, so [1][0][1][1][0] is offset 16 + 0 + 4 + 2 + 0 = 22 and its value
    // 23.
    EXPECT_EQ(Float("E"), 23.0);

    auto* a = static_cast<Parser::QEL_ARRAY*>(Entry("A")->Data);
    ASSERT_EQ(a->Dims, 2);
    EXPECT_EQ(a->Total, 6);
    EXPECT_EQ(a->Type, FLOAT_ID_TOKEN);
    // Mags are strides, not sizes: A[i][j] lies at i * 2 + j, which puts A[2][1] at offset 5.
    EXPECT_EQ(a->Mags[0], 2);
    EXPECT_EQ(a->Mags[1], 1);
    EXPECT_EQ(*static_cast<double*>(a->DataPtrs[0]), 9.0);
    EXPECT_EQ(*static_cast<double*>(a->DataPtrs[5]), 6.0);

    // The copy is independent of the original.
    auto* c = static_cast<Parser::QEL_ARRAY*>(Entry("C")->Data);
    // A[0][0] became 9 after the copy was made, and C still holds the 1.
    EXPECT_EQ(*static_cast<double*>(c->DataPtrs[0]), 1.0);

    auto* b = static_cast<Parser::QEL_ARRAY*>(Entry("B")->Data);
    // The array keeps the element type that its first assignment gave it, even after #undef has
    // emptied that element. Element 0 was never set, so both pointers are null.
    EXPECT_EQ(b->Type, VECTOR_ID_TOKEN);
    EXPECT_EQ(b->DataPtrs[0], nullptr);
    EXPECT_EQ(b->DataPtrs[1], nullptr);
}

TEST_F(MacroTest, ArrayErrors)
{
    // Dimensions are checked one by one as each bracket closes. In array[-2][-2] the error stands
    // at the first bracket, so the positive product 4 never hides the signs. In
    // array[65536][65536]... it comes at the second, where 4294967296 elements exceed the limit;
    // all four factors multiplied would give 2 to the 64th, which wraps to 0 in 64 bits. An array
    // of size 3 has the subscripts 0 to 2, and an element in range must also have been set before
    // it is read.
    ExpectErrors({
        {"#declare A = array[3][2] {{1, 2}, {3, 4}}", "Parse Error: Missing { after '}', } found instead", 1,
         40},
        {"#declare A = array[3] {1, 2}", "Parse Error: Insufficent number of initializers", 1, 27},
        {"#declare A = array[2] {1, 2, 3}",
         "Parse Error: No matching } in '{', float function 'float constant' found instead", 1, 29},
        {"#declare A = array[2] {1, <1, 2, 3>}",
         "Parse Error: Attempted to redefine float identifier as vector identifier.", 1, 35},
        {"#declare A = array[6][1][1][1][1][1]", "Parse Error: Too many array dimensions", 1, 33},
        {"#declare A = array[0]", "Parse Error: Invalid dimension size for an array", 1, 20},
        {"#declare A = array[-2][-2]", "Parse Error: Invalid dimension size for an array", 1, 21},
        {"#declare A = array", "Parse Error: An array declaration must have at least one dimension", 1, 13},
        {"#declare A = array[1e300]", "Parse Error: Invalid dimension size for an array", 1, 24},
        // Sizes are multiplied in 64 bits and refused above the limit,
        // never wrapped into a small allocation.
        {"#declare A = array[65536][65536][65536][65536]",
         "Parse Error: Array too large: more than 16777216 "
         "elements.",
         1, 31},
        {"#declare A = array[2147483647][2147483647][2147483647]",
         "Parse Error: Array too large: more than 16777216 elements.", 1, 29},
        {"#declare A = array[3]\n#declare B = A[3];", "Parse Error: Array subscript out of range", 2, 16},
        {"#declare A = array[3]\n#declare B = A[-1];", "Parse Error: Negative subscript", 2, 17},
        {"#declare A = array[3]\n#declare B = A[1];",
         "Parse Error: Attempt to access uninitialized array element.", 2, 16},
        {"#declare A = array[2][2] {{1, 2}, {3, 4}}\n#declare A[1][0] = <1, 2, 3>;",
         "Parse Error: Attempted to redefine float identifier as vector identifier.", 2, 28},
        {"#declare A = array[2] {1, 2}\n#undef A[0]\n#declare B = A[0];",
         "Parse Error: Attempt to access uninitialized array element.", 3, 16},
    });
}

// ---- Macros ----

TEST_F(MacroTest, MacrosRunWithParameters)
{
    // A macro call may stand inside the arguments of another, and a macro with an empty body may
    // stand wherever a token could.
    Run("#macro Twice(X) (2 * X) #end\n"
        "#macro Sum(A, B, C) A + B + C #end\n"
        "#declare T = Twice(3);\n"
        "#declare U = Sum(1, Twice(2), 3) * 10;\n"
        "#macro Twice(X) (3 * X) #end\n"
        "#declare W = Twice(3);\n"
        "#macro Empty() #end\n"
        "Empty() 42 Empty()\n");
    EXPECT_EQ(Float("T"), 6.0);
    // The body of Sum is text: 1 + (2 * 2) + 3 * 10.
    EXPECT_EQ(Float("U"), 35.0);
    // A redeclaration replaces the macro.
    EXPECT_EQ(Float("W"), 9.0);
    EXPECT_EQ(Kind("Twice"), MACRO_ID_TOKEN);
    // No conditional entry or symbol level is left over.
    EXPECT_EQ(parser->Table_Index(), 1);
}

TEST_F(MacroTest, ParametersByReferenceAndByValue)
{
    // A bare identifier is passed by reference and an expression by value: Set(X) makes X 5, while
    // Set(Y + 0) leaves Y at 1. The reference passes through nested calls, so Outer(X) lets Inner
    // double X to 10.
    Run("#declare X = 1;\n"
        "#declare Y = 1;\n"
        "#macro Set(P) #declare P = 5; #end\n"
        "Set(X)\n"
        "Set(Y + 0)\n"
        "#macro Inner(Q) #declare Q = Q * 2; #end\n"
        "#macro Outer(R) Inner(R) #end\n"
        "Outer(X)\n"
        // #local inside a macro is gone after it returns and leaves the
        // global of the same name alone; #declare assigns the global.
        "#declare G = 1;\n"
        "#declare H = 1;\n"
        "#macro Loc() #local G = 7; #local Only = 1; #declare H = G; #end\n"
        "Loc()\n"
        "#declare A = array[2] {1, 2}\n"
        "#macro SetElem(E) #declare E = 20; #end\n"
        "SetElem(A[1])\n");
    EXPECT_EQ(Float("X"), 10.0);
    EXPECT_EQ(Float("Y"), 1.0);
    EXPECT_EQ(Float("G"), 1.0);
    // H is global but was assigned inside Loc, where G meant the local 7.
    EXPECT_EQ(Float("H"), 7.0);
    // Locals and parameters go with the symbol level of their macro.
    EXPECT_EQ(Entry("Only"), nullptr);
    EXPECT_EQ(Entry("P"), nullptr);
    auto* a = static_cast<Parser::QEL_ARRAY*>(Entry("A")->Data);
    // An array element is passed by reference too, so assigning E writes into A.
    EXPECT_EQ(*static_cast<double*>(a->DataPtrs[1]), 20.0);
}

TEST_F(MacroTest, UndefInsideAMacroLeavesNoDanglingReference)
{
    // The parameter keeps the undefined identifier's entry alive until the
    // macro returns; the macro record outlives its own #undef and
    // redeclaration.
    Run("#declare X = 4;\n"
        "#macro M(P) #undef X #declare Y = P + 1; #declare P = 6; #declare Z = P; #end\n"
        "M(X)\n"
        "#macro N() #undef N #declare K = 1; #end\n"
        "N()\n"
        "#macro O() #macro O() #declare L = 2; #end #declare K2 = 3; #end\n"
        "O() O()\n"
        // Replaced or undefined while its own arguments are read.
        "#macro P(A) #declare R1 = A; #end\n"
        "P(1 #macro P(B) #declare R2 = B * 10; #end)\n"
        "P(2)\n"
        "#macro Q(A) #declare R3 = A; #end\n"
        "Q(7 #undef Q)\n");
    EXPECT_EQ(Entry("X"), nullptr);
    // P still reads 4 after X is undefined, hence 4 + 1; the assignment to P that follows works on
    // the same kept value, hence the 6 in Z.
    EXPECT_EQ(Float("Y"), 5.0);
    EXPECT_EQ(Float("Z"), 6.0);
    EXPECT_EQ(Float("K"), 1.0);
    EXPECT_EQ(Entry("N"), nullptr);
    // The first O() replaces O while its body is running and still goes on to K2 = 3. The second
    // O() runs the new body, which sets L.
    EXPECT_EQ(Float("K2"), 3.0);
    EXPECT_EQ(Float("L"), 2.0);
    // The call that was already reading its arguments runs the old body with 1; only P(2) uses the
    // new one, and gives 2 * 10 = 20.
    EXPECT_EQ(Float("R1"), 1.0);
    EXPECT_EQ(Float("R2"), 20.0);
    // The call completes although Q was undefined among its own arguments.
    EXPECT_EQ(Float("R3"), 7.0);
    EXPECT_EQ(Entry("Q"), nullptr);

    // An element alias keeps its array: the array cannot be replaced while
    // the parameter lives; the whole array may, through an alias of it.
    const Failure f = ErrorOf("#declare A = array[2] {1, 2}\n"
                              "#macro M(E) #declare A = 1; #end\n"
                              "M(A[0])");
    // E refers to an element of A, so giving A a new value would leave E without its array.
    EXPECT_EQ(f.text, "Parse Error: Cannot redefine an array while a macro parameter refers to one of its "
                      "elements.");
    Run("#declare A = array[2] {1, 2}\n"
        "#macro M(E) #declare E = 3; #end\n"
        "M(A)");
    // Here the alias stands for the whole array, so assigning E turns A itself into a float.
    EXPECT_EQ(Float("A"), 3.0);
}

TEST_F(MacroTest, ParameterCounts)
{
    std::string names;
    std::string args;
    // Builds the lists P0 to P54 and 0 to 54. Each parameter gets its own index as value, so a
    // shifted argument would show in the result.
    for (int i = 0; i < 55; ++i)
    {
        names += (i > 0 ? ", P" : "P") + std::to_string(i);
        args += (i > 0 ? ", " : "") + std::to_string(i);
    }
    Run("#macro M(" + names + ") P54 #end\n#declare R = M(" + args + ");");
    // The last parameter is read because it is the one at the limit: 55 are accepted, and one more
    // is refused below.
    EXPECT_EQ(Float("R"), 54.0);

    const Failure f = ErrorOf("#macro M(" + names + ", P55) #end");
    EXPECT_EQ(f.text, "Parse Error: Too many parameters");
}

TEST_F(MacroTest, MacroErrors)
{
    ExpectErrors({
        {"#macro M(A, B) A #end\n#declare X = M(1);", "Parse Error: Expected 2 parameters but only 1 found.",
         2, 16},
        {"#macro M(A) A #end\n#declare X = M(1, 2);",
         "Parse Error: Expected ')', float function 'float constant' found instead", 2, 18},
        {"#macro M(A) A #end\n#declare X = M 1;",
         "Parse Error: Expected '(', float function 'float constant' found instead", 2, 15},
        {"#macro M(A, M) #end", "Parse Error: Can't invoke a macro while declaring its parameters", 1, 12},
        {"#macro M M #end", "Parse Error: Can't invoke a macro while declaring its parameters", 1, 9},
        {"#macro M A #end",
         "Parse Error: Expected 'identifier or expression.', undeclared identifier 'A' "
         "found instead",
         1, 9},
        {"#macro M(1) #end",
         "Parse Error: Expected 'identifier or expression.', float function 'float constant' found instead",
         1, 9},
        {"#macro sin() #end",
         "Parse Error: Expected 'undeclared identifier', float function 'sin' found "
         "instead",
         1, 7},
        {"#macro M(A) A #end\n#declare X = M(Undefined);",
         "Parse Error: Cannot pass uninitialized identifier as macro parameter. Initialize identifier first.",
         2, 15},
        // Endless recursion stops at the symbol-table stack.
        {"#macro R(N) R(N + 1) #end\nR(0)", "Parse Error: Too many nested symbol tables", 1, 19},
        // Columns after a macro has returned, and inside its body.
        {"#macro M() #end\nM() 1.2.3", "Parse Error: Unexpected additional '.' in floating-point number", 2,
         4},
        {"#macro M()\n  1.2.3 #end\nM()", "Parse Error: Unexpected additional '.' in floating-point number",
         2, 2},
    });

    // Macros need language version 3.1.
    Failure f = ErrorOf("#macro M() #end", 300);
    // Refused at the declaration already, before any call.
    EXPECT_EQ(f.text, "Parse Error: Macros require #version 3.1 or later but #version 3.00 is set.");
    // Declared under 3.70 and called after the version was lowered: the call checks the version
    // again.
    f = ErrorOf("#macro M() 1 #end\n#version 3.0;\n#declare X = M();", 370);
    EXPECT_EQ(f.text, "Parse Error: Macros require #version 3.1 or later but #version 3.00 is set.");
}

TEST_F(MacroTest, MacroRecursionStopsAtTheConditionalStack)
{
    // Each level opens a conditional of its own as well: the conditional
    // stack fills before the symbol tables do.
    const Failure f = ErrorOf("#macro R(N) #if (1) #if (1) #if (1) R(N + 1) #end #end #end #end\nR(0)");
    EXPECT_EQ(f.text, "Parse Error: Too many nested conditionals or macros.");

    // A bounded recursion returns through every level.
    Run("#macro F(N) #if (N > 0) #declare Acc = Acc + N; F(N - 1) #end #end\n"
        "#declare Acc = 0;\nF(90)\n");
    // The sum 90 + 89 + ... + 1 = 90 * 91 / 2. F(0) skips its #if block, which ends the recursion,
    // and then each open #if and macro call has to find its own #end.
    EXPECT_EQ(Float("Acc"), 4095.0);
}

// ---- Macros in include files, read by a parse task that asks a front end ----

// A parse task over the scene "s.qel" that keeps the floats of the given
// names as they stand at the end of the text.
class FloatsTask : public Parser
{
public:
    // Only stores its arguments; text is parsed in Run, and the names are looked up there once the
    // end is reached.
    FloatsTask(const std::shared_ptr<SceneData>& sd, std::string text, std::vector<std::string> names)
        : Parser(sd, false, 0.0), text(std::move(text)), names(std::move(names))
    {
    }
    // Stopped here and not left to the base class: Run uses text, names and values, which are
    // destroyed before the base destructor begins.
    ~FloatsTask() override { Stop(); }

    // Filled by Run, so it is complete only when the task has finished. A name that is missing or
    // no float gets no entry.
    std::map<std::string, double> values;

protected:
    void Run() override
    {
        auto* mem =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        Initialize_Tokenizer(new qel_base::ITextStream(u"s.qel", mem));
        // Fetching the tokens carries out the directives; the tokens themselves are not needed.
        // The count bounds a text that never ends.
        for (int i = 0; i < 100000 && !CurrentToken().End_Of_File; ++i)
            Get_Token();
        // Looked up at level 1, the globals, while the tokenizer is still set up.
        for (const std::string& name : names)
        {
            Sym_Table_Entry* e = Find_Symbol(1, name.c_str());
            if (e != nullptr && e->Token_Number == FLOAT_ID_TOKEN)
                values[name] = *static_cast<const double*>(e->Data);
        }
        Terminate_Tokenizer();
    }

private:
    std::string text;
    std::vector<std::string> names;
};

class MacroFileTest : public ::testing::Test
{
protected:
    std::string File(const std::string& name, const std::string& text)
    {
        // The path is added to known, which Parse hands to the file server, so the files of a test
        // have to be written before Parse is called. The full path is returned for use in the
        // #include line.
        EXPECT_TRUE(temp.Write(name, text));
        known.push_back(qel_base::UTF8toUCS2Lenient(temp.At(name)));
        return temp.At(name);
    }

    struct Result
    {
        std::map<std::string, double> values;
        // Empty when the parse ended without an error.
        std::string error;
    };

    Result Parse(const std::string& text, std::vector<std::string> names)
    {
        // Created first and therefore destroyed last: scene and task use its address for as long
        // as they exist.
        qel_test::FileServer frontend(known);
        auto scene = std::make_shared<SceneData>();
        // The one server stands at both ends, so requests addressed to either side reach it.
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->languageVersion = 370;
        auto task = std::make_unique<FloatsTask>(scene, text, std::move(names));
        Result r;
        r.error = qel_test::RunParseTask(*task, frontend).error;
        // Copied out before the task is reset below, as the map is a member of the task.
        r.values = task->values;
        // The unique_ptr deletes the data when Parse returns, after the task itself has gone.
        std::unique_ptr<Task::TaskData> data(task->GetDataPtr());
        task.reset();
        return r;
    }

    // Streams of found files are made by the platform base.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir temp{"qelmacro"};
    std::vector<qel_base::UCS2String> known;
};

TEST_F(MacroFileTest, MacroDeclaredInAnIncludeFileRunsFromTheScene)
{
    const std::string inc = File("m.inc", "#macro Inc(A) #declare Got = A * 2; #end\n"
                                          "#macro Val() 7 #end\n");
    // Inc runs twice, first with 21 and then through Local with 4, so Got ends at 8 and not at 42.
    // Local lives in the scene and calls into the include file. Last shows that reading returns to
    // the right place in the scene after the nested calls.
    const Result r = Parse("#include \"" + inc +
                               "\"\n"
                               "Inc(21)\n"
                               "#declare After = Val() + 1;\n"
                               "#macro Local(B) Inc(B) #declare InLocal = B; #end\n"
                               "Local(4)\n"
                               "#declare Last = 3;\n",
                           {"Got", "After", "InLocal", "Last"});
    EXPECT_EQ(r.error, "");
    const std::map<std::string, double> expected = {
        {"Got", 8.0}, {"After", 8.0}, {"InLocal", 4.0}, {"Last", 3.0}};
    // The whole map is compared, so a name that never became a float fails the test as well.
    EXPECT_EQ(r.values, expected);
}

TEST_F(MacroFileTest, SkippedBranchesOfAnIncludedMacroRunAgainOnEveryCall)
{
    // The macro's file is opened again for each call once the include has
    // ended: every call skips in a stream of its own.
    const std::string inc =
        File("k.inc", "#macro Pick(N)\n"
                      "  #if (N > 0) #declare Pos = Pos + N; #else #declare Neg = Neg + 1; #end\n"
                      "#end\n"
                      "Pick(1) Pick(0) Pick(2)\n");
    // The calls in the scene take both branches in turn, so a skipped branch is followed by one
    // that runs, and the other way round.
    const Result r = Parse("#declare Pos = 0; #declare Neg = 0;\n"
                           "#include \"" +
                               inc +
                               "\"\n"
                               "Pick(3) Pick(0) Pick(4) Pick(-1)\n",
                           {"Pos", "Neg"});
    EXPECT_EQ(r.error, "");
    // The include itself leaves Pos at 1 + 2 = 3 and Neg at 1. The scene adds 3 + 4 to Pos, and
    // its calls with 0 and -1 both take the #else, which makes 10 and 3.
    const std::map<std::string, double> expected = {{"Pos", 10.0}, {"Neg", 3.0}};
    EXPECT_EQ(r.values, expected);
}

} // namespace
