#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;

// Random expressions over the parameters a, b and c, written as scene text:
// once as the body of a declared function called with three values, once
// with the values written in place of the parameters, so that the ordinary
// expression evaluator computes it. Both must agree: exactly where the
// expression is exact arithmetic on the values (eighths of small numbers,
// so that sums and products are exact and comparisons never fall within
// the evaluator's tolerance of equality), within a small relative error
// where division, roots, powers or transcendental functions take part.
// Every domain that is an error (a logarithm of 0, a division or mod by 0)
// is kept out by construction.
class ExpressionGenerator
{
public:
    explicit ExpressionGenerator(std::uint32_t seed) : random(seed) {}

    // An expression; inexact set when its value may carry rounding.
    std::string Expression(bool& inexact)
    {
        inexact = false;
        return Any(4, inexact);
    }

    // A parameter value: an eighth between -5 and 5.
    double Value() { return (static_cast<int>(Pick(81)) - 40) / 8.0; }

private:
    std::mt19937 random;

    unsigned int Pick(unsigned int n) { return static_cast<unsigned int>(random() % n); }

    std::string Leaf()
    {
        switch (Pick(5))
        {
        case 0:
            return "a";
        case 1:
            return "b";
        case 2:
            return "c";
        case 3:
            return std::to_string(Pick(10));
        default:
        {
            char text[16];
            std::snprintf(text, sizeof(text), "%.2f", Pick(20) / 4.0);
            return text;
        }
        }
    }

    // A chain of one precedence level, written without parentheses.
    std::string Chain(const char* const* ops, unsigned int count, int depth, bool exactOnly, bool& inexact)
    {
        std::string text = Operand(depth - 1, exactOnly, inexact);
        const unsigned int n = 1 + Pick(3);
        for (unsigned int i = 0; i < n; ++i)
            text += std::string(" ") + ops[Pick(count)] + " " + Operand(depth - 1, exactOnly, inexact);
        return text;
    }

    // An operand of a chain: a leaf, a call or a parenthesised expression.
    std::string Operand(int depth, bool exactOnly, bool& inexact)
    {
        if (depth <= 0 || Pick(3) == 0)
            return Leaf();
        return exactOnly ? Exact(depth) : Any(depth, inexact);
    }

    // Exact arithmetic on eighths: sums, differences, products, signs and
    // the functions and operators whose values are exact.
    std::string Exact(int depth)
    {
        if (depth <= 0)
            return Leaf();
        static const char* const kSum[] = {"+", "-"};
        static const char* const kProduct[] = {"*"};
        static const char* const kCompare[] = {"<", "<=", "=", "!=", ">", ">="};
        static const char* const kLogic[] = {"&", "|"};
        const int d = depth - 1;
        switch (Pick(13))
        {
        case 0:
        case 1:
        {
            bool unused = false;
            return "(" + Chain(kSum, 2, depth, true, unused) + ")";
        }
        case 2:
            return "(" + Exact(d) + " * " + Leaf() + ")";
        case 3:
            return "(-" + Exact(d) + ")";
        case 4:
            return "abs(" + Exact(d) + ")";
        case 5:
            return (Pick(2) != 0 ? "min(" : "max(") + Exact(d) + ", " + Exact(d) +
                   (Pick(2) != 0 ? ", " + Exact(d) : std::string()) + ")";
        case 6:
        {
            static const char* const kRound[] = {"floor(", "ceil(", "int("};
            return kRound[Pick(3)] + Exact(d) + ")";
        }
        case 7:
            return "select(" + Exact(d) + ", " + Exact(d) + ", " + Exact(d) +
                   (Pick(2) != 0 ? ", " + Exact(d) : std::string()) + ")";
        case 8:
            return "(" + Exact(d) + " " + kCompare[Pick(6)] + " " + Exact(d) + ")";
        case 9:
            return "(" + Exact(d) + " " + kLogic[Pick(2)] + " " + Exact(d) + ")";
        case 10:
        {
            // A product of small factors stays exact.
            bool unused = false;
            return "(" + Chain(kProduct, 1, 1, true, unused) + ")";
        }
        case 11:
            return "mod(" + Exact(d) + ", " + std::to_string(1 + Pick(4)) + ")";
        default:
            return "div(" + Exact(d) + ", " + std::to_string(1 + Pick(4)) + ")";
        }
    }

    // Any expression, rounding included.
    std::string Any(int depth, bool& inexact)
    {
        if (depth <= 0)
            return Leaf();
        static const char* const kAll[] = {"+", "-", "*", "/"};
        const int d = depth - 1;
        const unsigned int which = Pick(12);
        if (which < 3)
            return Exact(depth);
        inexact = true;
        switch (which)
        {
        case 3:
        case 4:
        {
            // A chain whose divisions are by at least 1.
            std::string text = Operand(d, false, inexact);
            const unsigned int n = 1 + Pick(3);
            for (unsigned int i = 0; i < n; ++i)
            {
                const char* op = kAll[Pick(4)];
                if (op[0] == '/')
                    text += " / (abs(" + Any(d, inexact) + ") + 1)";
                else
                    text += std::string(" ") + op + " " + Operand(d, false, inexact);
            }
            return "(" + text + ")";
        }
        case 5:
            return "sqrt(abs(" + Any(d, inexact) + "))";
        case 6:
            return (Pick(2) != 0 ? "ln(abs(" : "log(abs(") + Any(d, inexact) + ") + 1)";
        case 7:
        {
            static const char* const kTrig[] = {"sin(", "cos(", "atan(", "tanh(", "asinh("};
            return kTrig[Pick(5)] + Any(d, inexact) + ")";
        }
        case 8:
            return "exp(sin(" + Any(d, inexact) + "))";
        case 9:
            return "pow(abs(" + Any(d, inexact) + ") + 0.5, " +
                   std::to_string(static_cast<int>(Pick(6)) - 2) + ")";
        case 10:
            return "atan2(" + Any(d, inexact) + ", abs(" + Any(d, inexact) + ") + 1)";
        default:
            return (Pick(2) != 0 ? "degrees(" : "radians(") + Any(d, inexact) + ")";
        }
    }
};

// The text with every parameter name replaced by its value.
std::string Substitute(const std::string& text, double a, double b, double c)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char ch = text[i];
        const bool alone = (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                           (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1])));
        if (alone && (ch == 'a' || ch == 'b' || ch == 'c'))
        {
            char value[32];
            std::snprintf(value, sizeof(value), "(%.17g)", ch == 'a' ? a : ch == 'b' ? b : c);
            out += value;
        }
        else
            out += ch;
    }
    return out;
}

class FnDifferentialTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    FnDifferentialTest() : ParserText(u"d.qel") {}

    double Value(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        if (e == nullptr || e->Token_Number != FLOAT_ID_TOKEN || e->Data == nullptr)
        {
            ADD_FAILURE() << name << " is no float";
            return 0.0;
        }
        return *static_cast<const double*>(e->Data);
    }
};

TEST_F(FnDifferentialTest, CompiledBodiesAgreeWithTheExpressionEvaluator)
{
    ExpressionGenerator generate(20261227u);
    int inexactCases = 0;
    for (int i = 0; i < 300; ++i)
    {
        bool inexact = false;
        const std::string body = generate.Expression(inexact);
        const double a = generate.Value();
        const double b = generate.Value();
        const double c = generate.Value();
        char call[128];
        std::snprintf(call, sizeof(call), "F(%.17g, %.17g, %.17g)", a, b, c);
        const std::string text = "#declare F = function(a, b, c) { " + body +
                                 " }\n#declare Compiled = " + call +
                                 ";\n#declare Evaluated = " + Substitute(body, a, b, c) + ";\n";
        SCOPED_TRACE(text);
        Open(text);
        try
        {
            ReadToEnd();
        }
        catch (const qel_base::Exception&)
        {
            ADD_FAILURE() << FirstError().text;
            continue;
        }
        const double compiled = Value("Compiled");
        const double evaluated = Value("Evaluated");
        if (!inexact)
            EXPECT_EQ(compiled, evaluated);
        else
        {
            ++inexactCases;
            EXPECT_NEAR(compiled, evaluated, 1e-12 * std::fmax(1.0, std::fabs(evaluated)));
        }
    }
    // Both kinds of case are drawn.
    EXPECT_GT(inexactCases, 50);
    EXPECT_LT(inexactCases, 250);
}

} // namespace
