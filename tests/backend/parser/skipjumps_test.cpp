// Skips that start again where an earlier one started go straight to the
// directive that ended it: the tokens, positions, messages, errors and
// token counts must be those of reading every skipped token.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "base/errors.h"
#include "base/qelmscpp.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using qel_base::FourCC;

// Everything a run of the tokenizer shows.
struct Trace
{
    std::vector<std::string> tokens;   // text@line:column, floats by value
    std::vector<std::string> messages; // kind, text, line, column
    std::uint64_t count = 0;
    std::uint64_t jumps = 0;

    bool operator==(const Trace& o) const
    {
        return tokens == o.tokens && messages == o.messages && count == o.count;
    }
};

std::string Value(const Parser::TokenState& t)
{
    char text[64];
    if (t.Function_Id == FLOAT_ID_TOKEN && t.Data != nullptr)
        std::snprintf(text, sizeof text, "%g", *static_cast<const double*>(t.Data));
    else if (t.Function_Id == FLOAT_TOKEN)
        std::snprintf(text, sizeof text, "%g", t.Token_Float);
    else
        return t.Token_String != nullptr ? t.Token_String : "";
    return text;
}

class SkipJumpTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    SkipJumpTest() : ParserText(u"j.qel") {}

    // Reads text to its end or its first error. With everyToken, a memory
    // gauge is set: the tokenizer then reads every skipped token itself.
    Trace Read(const std::string& text, bool everyToken)
    {
        Open(text);
        if (everyToken)
            parser->SetMemoryBudget([]() -> std::uint64_t { return 0; }, UINT64_MAX);
        Trace trace;
        try
        {
            for (int i = 0; i < 1000000; ++i)
            {
                parser->Get_Token();
                const Parser::TokenState& t = parser->CurrentToken();
                if (t.End_Of_File)
                    break;
                trace.tokens.push_back(Value(t) + "@" + std::to_string(t.Token_Line_No) + ":" +
                                       std::to_string(t.Token_Col_No));
            }
        }
        catch (const qel_base::Exception&)
        {
        }
        for (const QELMS_Message& m : Messages())
            trace.messages.push_back(std::to_string(m.GetIdentifier()) + " " + m.GetString(FourCC("ETxt")) +
                                     " " + std::to_string(m.TryGetLong(FourCC("Line"), -1)) + ":" +
                                     std::to_string(m.TryGetLong(FourCC("Colu"), -1)));
        trace.count = parser->TokenCount();
        trace.jumps = parser->SkipJumps();
        return trace;
    }

    // The token texts of a trace, without their positions.
    static std::string Texts(const Trace& trace)
    {
        std::string out;
        for (const std::string& t : trace.tokens)
            out += (out.empty() ? "" : " ") + t.substr(0, t.find('@'));
        return out;
    }

    // Reads text both ways: the traces must agree, and the skips must have
    // jumped where jumps says. Returns the trace of the jumping run.
    Trace Both(const std::string& text, bool jumps = true)
    {
        const Trace read = Read(text, true);
        const Trace jumped = Read(text, false);
        EXPECT_EQ(read.jumps, 0u);
        EXPECT_EQ(jumped.jumps > 0, jumps);
        EXPECT_EQ(jumped.tokens, read.tokens);
        EXPECT_EQ(jumped.messages, read.messages);
        EXPECT_EQ(jumped.count, read.count);
        return jumped;
    }
};

struct JumpCase
{
    const char* name;
    std::string text;
    const char* tokens;
};

TEST_F(SkipJumpTest, RepeatedSkipsGiveTheTokensOfReadingThem)
{
    const std::vector<JumpCase> cases = {
        {"both branches skipped in turn, calls from several places",
         "#declare Hit = 0; #declare Miss = 0;\n"
         "#macro M(N)\n"
         "  #if (N > 0)\n"
         "    #declare Hit = Hit + 1;\n"
         "  #else\n"
         "    #declare Miss = Miss + 1; /* comment */ \"text\" 2.5e1 // line\n"
         "  #end\n"
         "  N\n"
         "#end\n"
         "M(1) M(0) M(1)\n"
         "  M(0) M(1) M(0)\n"
         "M(2) Hit Miss\n",
         "1 text 25 0 1 text 25 0 1 text 25 0 2 4 3"},
        {"a recursion skips at every depth",
         "#declare Calls = 0;\n"
         "#macro R(L)\n"
         "  #declare Calls = Calls + 1;\n"
         "  #if (L > 0)\n"
         "    #local I = 0;\n"
         "    #while (I < 3)\n"
         "      #if (I < 2) #local K = 1; #else #local K = 2; #end\n"
         "      R(L - 1)\n"
         "      #local I = I + 1;\n"
         "    #end\n"
         "  #end\n"
         "#end\n"
         "R(3) Calls\n",
         "40"},
        {"a redefined macro skips its own body",
         "#macro M(N) #if (N) a #else b c #end #end\n"
         "M(0) M(1) M(0)\n"
         "#macro M(N) #if (N) d #else e f #end #end\n"
         "M(0) M(1) M(0)\n",
         "b c a b c e f d e f"},
        {"#local in taken and skipped branches shadows the global",
         "#declare V = 1;\n"
         "#macro S(N) #if (N) #local V = 10; #else #local V = 20; #end V #end\n"
         "S(1) S(0) S(1) S(0) V\n",
         "10 20 10 20 1"},
        {"#break skips to the end of its loop",
         "#macro B(N) #local I = 0; #while (1) #if (I = N) #break #end I #local I = I + 1; #end #end\n"
         "B(2) B(3) B(2)\n",
         "0 1 0 1 2 0 1"},
        {"#elseif conditions are read again in every skip",
         "#macro E(N) #if (N = 0) zero #elseif (N = 1) one #elseif (N = 2) two #else many #end #end\n"
         "E(2) E(1) E(2) E(5) E(0) E(2)\n",
         "two one two many zero two"},
        {"nested conditionals and a macro declaration inside the skipped branch",
         "#macro N(A) #if (A) x #else #if (1) #while (0) #end #end #macro Inner() #end y #end #end\n"
         "N(1) N(0) N(1) N(1)\n",
         "x y x x"},
    };
    for (const JumpCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Texts(Both(c.text)), c.tokens);
    }
}

TEST_F(SkipJumpTest, WarningsInSkippedBranchesComeEveryTime)
{
    // The old output streams warn while their branch is skipped: such a
    // span is read again each time (and once when the declaration is read).
    const Trace t = Both("#macro W(N) #if (N) #else\n#statistics \"s\" #end #end\nW(1) W(1) W(1)\n", false);
    int warnings = 0;
    for (const std::string& m : t.messages)
        warnings += m.find("#render and #statistics") != std::string::npos;
    EXPECT_EQ(warnings, 4);
}

TEST_F(SkipJumpTest, ErrorsAfterAJumpPointAtTheirToken)
{
    const std::string text = "#macro M(N)\n"
                             "  #if (N) a #else b c d #end\n"
                             "  #if (N = 3) #declare Z = Undefined_Id; #end\n"
                             "#end\n"
                             "M(1) M(0) M(1)\n"
                             "M(3)\n";
    Both(text);
    const Failure f = ErrorOf(text);
    EXPECT_EQ(f.text, "Parse Error: Cannot assign uninitialized identifier.");
    EXPECT_EQ(f.line, 3);
    EXPECT_EQ(f.column, 27);
}

TEST_F(SkipJumpTest, SpansThatReachTheProgressCheckAreReadAgain)
{
    // A skipped branch longer than the progress window: the check (stop
    // requests, the token budget) must run at the same token each time.
    std::string branch;
    for (int i = 0; i < 1500; ++i)
        branch += "w" + std::to_string(i % 10) + " 1 ";
    const std::string text =
        "#macro L(N) #if (N) #else " + branch + "#end N #end\n" + "L(1) L(1) L(1) L(1)\n";
    const Trace t = Both(text, false);
    EXPECT_EQ(Texts(t), "1 1 1 1");
}

} // namespace
