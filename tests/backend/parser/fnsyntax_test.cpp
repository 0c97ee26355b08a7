#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/vm/fncode.h"
#include "backend/vm/fnpcode.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// Function bodies read by the function syntax from scene text "fn.qel",
// with a float function F of one parameter and a vector function G of one
// parameter and three results declared beforehand.
class FnSyntaxTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    FnSyntaxTest() : ParserText(u"fn.qel") {}

    Parser& Body(const std::string& text)
    {
        Parser& p = Open(text);
        F = Declare("F", FUNCT_ID_TOKEN, 1, 0);
        G = Declare("G", VECTFUNCT_ID_TOKEN, 1, 3);
        p.Add_Symbol(1, "V", VECTOR_ID_TOKEN)->Data = new Vector3d(1.0, 2.0, 3.0);
        return p;
    }

    // A function identifier whose function has no code; the symbol table
    // frees its handle.
    FUNCTION Declare(const char* name, int kind, int params, int results)
    {
        FunctionCode code;
        code.name = name;
        code.param_count = static_cast<std::uint8_t>(params);
        code.result_count = static_cast<std::uint8_t>(results);
        auto* id = new FunctionID{scene->functionVM->AddFunction(&code)};
        parser->Add_Symbol(1, name, kind)->Data = id;
        return id->fn;
    }

    static std::string Dump(Parser::ExprNode* tree)
    {
        char* text = nullptr;
        std::size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        Parser::dump_expr(f, tree);
        std::fclose(f);
        std::string out(text, size);
        std::free(text);
        return out;
    }

    // The optimised tree of a body ended by '}', as dumped.
    std::string Tree(const std::string& text)
    {
        Body(text);
        Parser::ExprNode* tree = parser->FNSyntax_ParseExpression();
        std::string out = Dump(tree);
        parser->FNSyntax_DeleteExpression(tree);
        parser->Get_Token();
        EXPECT_EQ(parser->CurrentToken().Token_Id, RIGHT_CURLY_TOKEN) << text;
        return out;
    }

    // An expected dump with fnF and fnG standing for the numbers of F and G.
    std::string Named(std::string text) const
    {
        for (const auto& [mark, fn] : {std::pair<std::string, FUNCTION>{"fnF", F}, {"fnG", G}})
        {
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), "fn" + std::to_string(fn));
        }
        return text;
    }

    Failure BodyError(const std::string& text)
    {
        Body(text);
        return ErrorOf(
            [&]
            {
                Parser::ExprNode* tree = parser->FNSyntax_ParseExpression();
                parser->FNSyntax_DeleteExpression(tree);
            });
    }

    FUNCTION F = 0;
    FUNCTION G = 0;
};

TEST_F(FnSyntaxTest, OperatorsBuildLevelsByPrecedence)
{
    struct Case
    {
        const char* body;
        const char* tree;
    };
    const std::vector<Case> cases = {
        // The add operator holds the level of the product.
        {"x + y * z }", "[((x) + ((y) * (z)))]"},
        {"x * y + z }", "[(((x) * (y)) + (z))]"},
        // The sign binds tighter than the product; '+' as a sign is dropped.
        {"-x * 2 }", "[(( -(x)) * (2.000000))]"},
        {"+x }", "[(x)]"},
        {"x - -y }", "[((x) - ( -(y)))]"},
        // Loosest first: '|', '&', the comparisons.
        {"x | y & z = u }", "[((x) | ((y) & ((z) == (u))))]"},
        {"x <= y != z >= u }", "[((x) <= (y) != (z) >= (u))]"},
        // Parentheses and call arguments are sub-expressions.
        {"(x + y) * z }", "[([((x) + (y))] * (z))]"},
        {"max(x, y + 1) }", "[(fn0[(x)((y) + (1.000000))])]"},
        // A member access is a level of its own above the product.
        {"2 * G(x).y }", "[((2.000000) * ((fnG[(x)]).(y)))]"},
        {"G(x).red }", "[((fnG[(x)]).(red))]"},
        // pi and clock are constants; undeclared names are variables.
        {"pi * a + clock }", "[(((3.141593) * (a)) + (0.000000))]"},
    };
    for (const Case& c : cases)
    {
        const std::string tree = Tree(c.body);
        EXPECT_EQ(tree, Named(c.tree)) << c.body;
    }
}

TEST_F(FnSyntaxTest, ConstantsFoldOnlyWhereLeftToRightEvaluationAgrees)
{
    struct Case
    {
        const char* body;
        const char* tree;
    };
    const std::vector<Case> cases = {
        {"2 + 3 * 4 }", "[(14.000000)]"},
        {"2 * -3 }", "[(-6.000000)]"},
        {"-(2 + 1) }", "[(-3.000000)]"},
        {"pow(2, 3) }", "[(8.000000)]"},
        {"x / (3 - 3) }", "[((x) / (0.000000))]"},
        {"pow(x, 2) }", "[[((x) ^ (2.000000))]]"},
        {"8 / 2 / 2 + x }", "[((2.000000) + (x))]"},
        {"2 < 3 < 0.5 }", "[(0.000000)]"},
        {"1 & 0 | 2 }", "[(1.000000)]"},
        // Each operator at the boundaries of its values.
        {"(2 < 2) + (2 <= 2) * 2 + (2 = 2) * 4 + (2 != 2) * 8 + (2 > 2) * 16 + (2 >= 2) * 32 }",
         "[(38.000000)]"},
        {"(0 | 0) + (0 | -1) * 2 + (0.5 & 2) * 4 + (2 & 0) * 8 + (0 & 3) * 16 }", "[(6.000000)]"},
        // Chains only of '+' (subtractions of constants become additions)
        // or only of '*' combine their constants.
        {"x - 2 - 3 }", "[((x) + (-5.000000))]"},
        {"2 + x + 3 }", "[((5.000000) + (x))]"},
        {"x * 2 * 3 }", "[((x) * (6.000000))]"},
        // Elsewhere constants after a variable or a call stay.
        {"x / 2 * 4 }", "[((x) / (2.000000) * (4.000000))]"},
        {"F(1) / 2 * 4 }", "[((fnF[(1.000000)]) / (2.000000) * (4.000000))]"},
        {"x < 2 < 3 }", "[((x) < (2.000000) < (3.000000))]"},
        {"x - y - 2 }", "[((x) - (y) + (-2.000000))]"},
        // A division by a constant zero is left for the compiler.
        {"1 / 0 }", "[((1.000000) / (0.000000))]"},
        // Built-in calls are not folded.
        {"abs(-2) }", "[(fn0[(-2.000000)])]"},
    };
    for (const Case& c : cases)
    {
        const std::string tree = Tree(c.body);
        EXPECT_EQ(tree, Named(c.tree)) << c.body;
    }
}

TEST_F(FnSyntaxTest, DeclaredFloatsAreFrozenIntoTheBody)
{
    EXPECT_EQ(Tree("#declare A = 2.5;\nA * x #declare A = 7; }"), "[((2.500000) * (x))]");
    // The later value is that of the identifier, not of the tree.
    EXPECT_EQ(*static_cast<const double*>(Entry("A")->Data), 7.0);
}

TEST_F(FnSyntaxTest, CallsOfUserFunctionsHoldAReferenceWhileTheTreeLives)
{
    Body("F(x) + G(F(y)).z }");
    FunctionVM& vm = *scene->functionVM;
    ASSERT_EQ(vm.ReferenceCount(F), 1);
    Parser::ExprNode* tree = parser->FNSyntax_ParseExpression();
    EXPECT_EQ(vm.ReferenceCount(F), 3);
    EXPECT_EQ(vm.ReferenceCount(G), 2);
    parser->FNSyntax_DeleteExpression(tree);
    EXPECT_EQ(vm.ReferenceCount(F), 1);
    EXPECT_EQ(vm.ReferenceCount(G), 1);

    // A failed body drops what it took.
    Body("F(x) + F(y) + G(x) }");
    EXPECT_EQ(ErrorOf([&] { parser->FNSyntax_ParseExpression(); }).text,
              "Parse Error: Expected '.', } found instead");
    EXPECT_EQ(scene->functionVM->ReferenceCount(F), 1);
    EXPECT_EQ(scene->functionVM->ReferenceCount(G), 1);
}

TEST_F(FnSyntaxTest, MalformedBodiesAreErrorsAtTheirToken)
{
    struct Case
    {
        const char* body;
        const char* error;
        std::int64_t column;
    };
    const std::vector<Case> cases = {
        {"x ^ 2 }", "Expected 'operator', ^ found instead", 2},
        {"x q }", "Expected 'operator', undeclared identifier 'q' found instead", 2},
        {"!x }", "Expected 'sign or operand', ! found instead", 0},
        {"- -x }", "Expected 'operand', - found instead", 2},
        {"abs() }", "Expected 'operand', ) found instead", 4},
        {"abs x }", "Expected '(', vector function 'x' found instead", 4},
        {"abs(x }", "Expected ')', } found instead", 6},
        {"(x }", "Expected ')', } found instead", 3},
        {"G(x) + 1 }", "Expected '.', + found instead", 5},
        {"G(x).(y) }", "Expected 'color or vector member', ( found instead", 5},
        {"V * 2 }", "Expected 'operand', vector function 'vector identifier' found instead", 0},
        {"x + { }", "Expected 'operand', { found instead", 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        const Failure f = BodyError(c.body);
        EXPECT_EQ(f.text, std::string("Parse Error: ") + c.error);
        EXPECT_EQ(f.line, 1);
        EXPECT_EQ(f.column, c.column);
    }
    // An identifier or token where an operator belongs is first suspected
    // to be a missing function.
    BodyError("x q }");
    const std::vector<std::string> possible = Texts(kPossible);
    ASSERT_EQ(possible.size(), 1u);
    EXPECT_NE(possible[0].find("Suspicious identifier found in function!"), std::string::npos) << possible[0];
}

TEST_F(FnSyntaxTest, TrapExpressionsStandAlone)
{
    Body("");
    Parser::ExprNode* trap = parser->FNSyntax_GetTrapExpression(77);
    EXPECT_EQ(trap->op, OP_TRAP);
    EXPECT_EQ(trap->trap, 77u);
    EXPECT_EQ(trap->parent, nullptr);
    EXPECT_EQ(trap->child, nullptr);
    EXPECT_EQ(trap->next, nullptr);
    parser->FNSyntax_DeleteExpression(trap);
    parser->FNSyntax_DeleteExpression(nullptr);
}

} // namespace
