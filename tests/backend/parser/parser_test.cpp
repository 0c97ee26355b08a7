/*
 * Drives a parser over short scene strings and checks the values it returns, the exceptions it
 * throws and the messages it sends to a collector. A test calls Open to start a fresh parser with
 * an empty message list, moves it on by tokens or calls a parse routine directly, then reads what
 * arrived by kind. Reading leaves the messages in place, so a later check in the same test sees
 * the earlier ones too. Errors end in an exception that ErrorOf catches, after which the same
 * parser is still used for further calls. One test runs the parser as a task of its own instead,
 * to cover what happens when the task ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "base/qelmscpp.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using qel_base::FourCC;

using namespace qel_test::parser_messages;

// A parser over scene text read as the file "s.qel"; its messages go to a
// collector on the test thread.
class ParserShellTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    // The name and the number come back in messages as the File and ScId values, so the tests
    // below depend on both.
    ParserShellTest() : ParserText(u"s.qel", 4) {}

    // Runs f, which must end the parse with an error, and returns its text.
    template <typename F> std::string ErrorOf(F f) { return ParserText::ErrorOf(f).text; }
};

TEST_F(ParserShellTest, MessagesCarryThePositionOfTheCurrentToken)
{
    Open("camera\n  sphere  box");
    // Before the first token there is no position.
    parser->Warning(0, "early");
    parser->Get_Token();
    parser->Get_Token();
    EXPECT_EQ(ErrorOf([&] { parser->Error("bad %d%%", 5); }), "Parse Error: bad 5%");
    // The per-cent sign comes in through an argument, not the format. If the finished text were
    // formatted again, its %d would read an argument that was never passed.
    parser->Warning(0, "w %s", "100%d");
    parser->PossibleError("p");

    const auto errors = Received(kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetUCS2String(FourCC("File")), u"s.qel");
    EXPECT_EQ(errors[0].GetLong(FourCC("Line")), 2);
    EXPECT_EQ(errors[0].GetLong(FourCC("Colu")), 2);
    // The offset is that of the stream after the token.
    EXPECT_EQ(errors[0].GetLong(FourCC("FPos")), 15);
    EXPECT_EQ(errors[0].GetInt(FourCC("ScId")), 4);

    const auto warnings = Received(kWarning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].GetString(FourCC("ETxt")), "Parse Warning: early");
    EXPECT_FALSE(warnings[0].Exist(FourCC("File")));
    // Per-cent signs of the text are not read a second time.
    EXPECT_EQ(warnings[1].GetString(FourCC("ETxt")), "Parse Warning: w 100%d");
    EXPECT_EQ(warnings[1].GetLong(FourCC("Line")), 2);
    EXPECT_EQ(warnings[1].GetLong(FourCC("Colu")), 2);

    const auto possible = Received(kPossible);
    ASSERT_EQ(possible.size(), 1u);
    EXPECT_EQ(possible[0].GetString(FourCC("ETxt")), "Possible Parse Error: p");
    EXPECT_EQ(possible[0].GetUCS2String(FourCC("File")), u"s.qel");

    // Without a token, an error has no position keys at all.
    Open("");
    EXPECT_EQ(ErrorOf([&] { parser->Error("none"); }), "Parse Error: none");
    // Index 0 is the new error, because Open dropped the messages of the previous parser.
    EXPECT_FALSE(Received(kError)[0].Exist(FourCC("File")));
    EXPECT_FALSE(Received(kError)[0].Exist(FourCC("Line")));
}

TEST_F(ParserShellTest, WarningsFollowTheScenesLanguageVersion)
{
    // The first argument is a version threshold: a warning passes if it is 0 or below the language
    // version. At 310, 300 passes, while 310 itself and 350 do not.
    Open("", 310);
    parser->Warning(0, "a");
    parser->Warning(300, "b");
    parser->Warning(310, "c");
    parser->Warning(350, "d");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{"Parse Warning: a", "Parse Warning: b"}));

    Open("", 370);
    EXPECT_EQ(parser->MessageLanguageVersion(), 370u);
    parser->Warning(350, "d");
    // The threshold is compared with the version in force at the call, so the same 350 that passed
    // at 370 is now held back.
    parser->SetMessageLanguageVersion(300);
    parser->Warning(350, "e");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{"Parse Warning: d"}));
}

TEST_F(ParserShellTest, FoundInsteadNamesWhatStands)
{
    struct Case
    {
        const char* input;
        const char* text;
    };
    // The text depends on the class of the token: functions, color keywords and undeclared
    // identifiers get a describing prefix and quotes, other tokens just their name. A number is
    // reported as the float function 'float constant', and colour under the name color, since the
    // name comes from the token and not from the input.
    const std::vector<Case> cases = {
        {"sin", "Parse Error: Expected '(', float function 'sin' found instead"},
        {"vcross", "Parse Error: Expected '(', vector function 'vcross' found instead"},
        {"red", "Parse Error: Expected '(', color keyword 'red' found instead"},
        {"Foo", "Parse Error: Expected '(', undeclared identifier 'Foo' found instead"},
        {"sphere", "Parse Error: Expected '(', sphere found instead"},
        {"{", "Parse Error: Expected '(', { found instead"},
        {"", "Parse Error: Expected '(', End of File found instead"},
        {"1", "Parse Error: Expected '(', float function 'float constant' found instead"},
        {"colour", "Parse Error: Expected '(', color found instead"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        Open(c.input);
        parser->Get_Token();
        EXPECT_EQ(ErrorOf([&] { parser->Parse_Error(LEFT_PAREN_TOKEN); }), c.text);
    }

    Open("box");
    parser->Get_Token();
    EXPECT_EQ(ErrorOf([&] { parser->Expectation_Error("numeric expression"); }),
              "Parse Error: Expected 'numeric expression', box found instead");
    // The first error did not consume the token, so box is still the one found.
    EXPECT_EQ(ErrorOf([&] { parser->Found_Instead_Error("Missing", "thing"); }),
              "Parse Error: Missing 'thing', box found instead");
}

TEST_F(ParserShellTest, Braces)
{
    // Parse_Begin records the keyword that stands before the brace and Parse_End drops that
    // record. The sphere pair is closed first, so the failing Parse_End has to name box.
    Open("sphere { } box { 1");
    parser->Get_Token();
    parser->Parse_Begin();
    parser->Parse_End();
    parser->Get_Token();
    parser->Parse_Begin();
    EXPECT_EQ(ErrorOf([&] { parser->Parse_End(); }),
              "Parse Error: No matching } in 'box', float function 'float constant' found instead");

    Open("sphere <");
    parser->Get_Token();
    EXPECT_EQ(ErrorOf([&] { parser->Parse_Begin(); }),
              "Parse Error: Missing { after 'sphere', < found instead");

    Open("sphere {");
    parser->Get_Token();
    parser->Parse_Begin();
    EXPECT_EQ(ErrorOf([&] { parser->Parse_End(); }),
              "Parse Error: No matching } in 'sphere', End of File found instead");

    // An unmatched '}' only warns.
    Open("} }");
    parser->Parse_End();
    parser->Parse_End();
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{"Parse Warning: Possible '}' brace missmatch.",
                                                         "Parse Warning: Possible '}' brace missmatch."}));
}

TEST_F(ParserShellTest, DeepBracesWarnAndReplaceTheTopRecord)
{
    std::string text;
    // With box this makes 201 open braces. The first 199 get records of their own; the 200th and
    // 201st each warn and overwrite the top one, which is why exactly two warnings are expected.
    for (int i = 0; i < 200; ++i)
        text += "union {";
    // The 7 stands where a closing brace is wanted, so Parse_End fails and shows which keyword the
    // top record holds.
    text += "box { 7";
    Open(text);
    for (int i = 0; i < 201; ++i)
    {
        parser->Get_Token();
        parser->Parse_Begin();
    }
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{"Parse Warning: Too many nested '{' braces.",
                                                         "Parse Warning: Too many nested '{' braces."}));
    // Depth 199 now records the keyword of the newest brace.
    EXPECT_EQ(ErrorOf([&] { parser->Parse_End(); }),
              "Parse Error: No matching } in 'box', float function 'float constant' found instead");
}

TEST_F(ParserShellTest, CommaIsOptional)
{
    Open(", 1 2");
    parser->Parse_Comma();
    parser->Get_Token();
    EXPECT_EQ(parser->CurrentToken().Token_Float, 1.0);
    // The next token is 2, not a comma. Parse_Comma has to give it back, or the following
    // Get_Token would miss it.
    parser->Parse_Comma();
    parser->Get_Token();
    EXPECT_EQ(parser->CurrentToken().Token_Float, 2.0);
}

TEST_F(ParserShellTest, SemicolonRulesByVersion)
{
    struct Case
    {
        int version;
        bool required;
        QELMSType ident; // 0: nothing is said
    };
    // A missing semicolon is an error only if it is required and the version is at least 350.
    // Otherwise it is a possible error from 310 upwards, and below 310 it passes in silence. The
    // pairs 350/349 and 310/309 pin both limits.
    const std::vector<Case> cases = {
        {370, true, kError},    {350, true, kError}, {349, true, kPossible}, {370, false, kPossible},
        {310, true, kPossible}, {309, true, 0},      {100, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.version);
        Open("box", c.version);
        if (c.ident == kError)
        {
            EXPECT_EQ(
                ErrorOf([&] { parser->Parse_Semi_Colon(c.required); }),
                "Parse Error: All #declares of float, vector, and color require semi-colon ';' at end if "
                "the language version is set to 3.5 or higher. Either add the semi-colon or set the "
                "language version to 3.1 or lower.");
            // The error has ended this parse, so the check of the token left behind applies to the
            // other outcomes only.
            continue;
        }
        parser->Parse_Semi_Colon(c.required);
        if (c.ident == kPossible)
            EXPECT_EQ(Texts(kPossible),
                      (std::vector<std::string>{
                          "Possible Parse Error: All #version and #declares of float, vector, "
                          "and color require semi-colon ';' at end."}));
        else
            EXPECT_TRUE(Texts(kPossible).empty());
        // The token that is not a semicolon is left for the caller.
        parser->Get_Token();
        EXPECT_EQ(parser->CurrentToken().Token_Id, BOX_TOKEN);
    }

    Open("; box", 370);
    // A semicolon that is present is consumed, so box comes next.
    parser->Parse_Semi_Colon(true);
    parser->Get_Token();
    EXPECT_EQ(parser->CurrentToken().Token_Id, BOX_TOKEN);
    EXPECT_TRUE(Texts(kError).empty());
}

TEST_F(ParserShellTest, WarnCompat)
{
    Open("");
    // Zero selects the wording "may not be" and a nonzero value, here 7, selects "is not".
    parser->Warn_Compat(0, "Old syntax.");
    parser->Warn_Compat(7, "Older syntax.");
    // Line feeds of a message become blanks on the way.
    EXPECT_EQ(
        Texts(kWarning),
        (std::vector<std::string>{
            "Parse Warning: Old syntax.   Use of this syntax may not be backwards compatable with earlier "
            "versions of QelTrace.   The #version directive or +MV switch will not help.",
            "Parse Warning: Older syntax.   Use of this syntax is not backwards compatable with earlier "
            "versions of QelTrace.   The #version directive or +MV switch will not help."}));
}

TEST_F(ParserShellTest, PatchVersions)
{
    EXPECT_EQ(GetPatchVersion("vtor"), 13700);
    EXPECT_EQ(GetPatchVersion("VTOR-BLINK"), 90);
    EXPECT_EQ(GetPatchVersion("vtor-file_time"), 90);
    EXPECT_EQ(GetPatchVersion("vtor-read-text"), 100);
    EXPECT_EQ(GetPatchVersion("vtor-reflection-roughness"), 90);
    // An unknown name and an empty one both give 0, which callers can tell from the 99 returned
    // for a null pointer.
    EXPECT_EQ(GetPatchVersion("vtor-none"), 0);
    EXPECT_EQ(GetPatchVersion(""), 0);
    EXPECT_EQ(GetPatchVersion(nullptr), 99);
}

TEST_F(ParserShellTest, DebugTextIsSentLineByLineAndFlushedAtTheEnd)
{
    Open("");
    parser->Debug_Info("one\ntwo %d%%", 2);
    // Text is held until a line feed completes it. The leading line feed here releases "two 2%"
    // from the previous call, and "three" stays behind in the buffer.
    EXPECT_EQ(parser->Debug_Info("%s", "\nthree"), 0);
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"one", "two 2%"}));
    const auto first = Received(kDebug)[0];
    EXPECT_EQ(first.GetInt(FourCC("ScId")), 4);
    EXPECT_EQ(first.GetType(kQELMSObjectClassID), FourCC("CtrD"));
    EXPECT_EQ(first.GetClass(), FourCC("SOut"));

    // Text without a final newline is not lost when the parse ends.
    Close();
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"one", "two 2%", "three"}));

    Open("");
    parser->Debug_Info("held");
    parser->FlushDebugMessageBuffer();
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"held"}));
    // The flush emptied the buffer, so closing must not send "held" again or add an empty line.
    Close();
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"held"}));
}

// A parse whose run writes #debug text without a final newline and then
// fails or succeeds.
class DebugRunParser : public Parser
{
public:
    DebugRunParser(const std::shared_ptr<SceneData>& sd, bool fail) : Parser(sd, false, 0.0), fail(fail) {}
    // Stop is called in this destructor because Run and the member fail belong to this class. By
    // the time the base destructor runs, both are gone, and a task still running would use them.
    ~DebugRunParser() override { Stop(); }

protected:
    // Leaves "tail" in the buffer on both paths, so only the end of the task can send it, whether
    // Run returns or is left by the exception of Error.
    void Run() override
    {
        Debug_Info("tail");
        if (fail)
            Error("Stop here.");
    }

private:
    // Set before the task starts and not changed afterwards, so Run can read it without a lock.
    bool fail;
};

TEST_F(ParserShellTest, TheEndOfTheParseTaskFlushesDebugText)
{
    for (bool fail : {false, true})
    {
        SCOPED_TRACE(fail);
        Open("");
        // Declared before the task so that it is destroyed after it: the task's data, owned here,
        // outlives the task that uses it.
        std::unique_ptr<Task::TaskData> data;
        DebugRunParser task(scene, fail);
        data.reset(task.GetDataPtr());
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        // The callback fulfils the promise when the task ends, which lets the test wait with a
        // time limit instead of hanging.
        task.Start([&done] { done.set_value(); });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Sent by the task's end, while the parser still lives.
        ASSERT_TRUE(frontend.WaitFor(fail ? 2 : 1));
        EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"tail"}));
        EXPECT_EQ(task.FailureCode(), fail ? -7 : 0);
    }
}

TEST_F(ParserShellTest, DebugLinesWrapAt160Columns)
{
    Open("");
    // Ten words of 30 characters, each with a blank, make 310 characters, too many for one line of
    // 160. At least two lines must therefore arrive.
    const std::string word(30, 'w');
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += word + " ";
    parser->Debug_Info("%s\n", text.c_str());
    const auto lines = Texts(kDebug);
    ASSERT_GE(lines.size(), 2u);
    for (const auto& l : lines)
        EXPECT_LE(l.size(), 160u);
}

TEST_F(ParserShellTest, FloatToIntChecksTheRangeFirst)
{
    Open("");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Good
    {
        double value;
        int result;
    };
    // The fraction is cut towards zero, so a value is accepted if its whole part fits an int.
    // 2147483647.9 gives INT_MAX, although it is larger than INT_MAX itself.
    for (const Good& g : {Good{2.9, 2}, Good{-2.9, -2}, Good{0.0, 0}, Good{-0.5, 0},
                          Good{2147483647.9, INT_MAX}, Good{-2147483648.9, INT_MIN}})
        EXPECT_EQ(parser->Float_To_Int(g.value, "Bad count."), g.result) << g.value;
    // Converting such a value to int is undefined behaviour in C++, so the check has to come
    // before the cast. NaN fails every ordered comparison and is easily let through by a test
    // written as "too small or too large".
    for (double bad : {nan, inf, -inf, 2147483648.0, -2147483649.0, 1e300})
    {
        EXPECT_EQ(ErrorOf([&] { parser->Float_To_Int(bad, "Bad count."); }), "Parse Error: Bad count.")
            << bad;
    }
    // The limits are inclusive and apply to the whole part: 9.99 becomes 9 and passes, 10.0 does
    // not.
    EXPECT_EQ(parser->Float_To_Int(9.99, 0, 9, "Out."), 9);
    EXPECT_EQ(ErrorOf([&] { parser->Float_To_Int(10.0, 0, 9, "Out."); }), "Parse Error: Out.");
    EXPECT_EQ(ErrorOf([&] { parser->Float_To_Int(-1.0, 0, 9, "Out."); }), "Parse Error: Out.");
}

TEST_F(ParserShellTest, FatalErrorsAreReportedOnce)
{
    Open("");
    qel_base::Exception fresh("Somewhere", __FILE__, __LINE__, "Out of luck.");
    parser->SendFatalError(fresh);
    EXPECT_TRUE(fresh.front_end_notified());
    // The first call marked the exception as notified, so this one sends nothing and a single
    // message remains.
    parser->SendFatalError(fresh);
    EXPECT_EQ(Texts(kPossible), (std::vector<std::string>{"Possible Parse Error: Out of luck."}));
}

// A memory reading that the test sets.
std::uint64_t g_memoryInUse = 0;
std::uint64_t MemoryInUse()
{
    return g_memoryInUse;
}

TEST_F(ParserShellTest, BudgetsBoundTheWorkAndMemoryOfAParse)
{
    // A function image's pixels count against the token budget before they
    // are made: 40000 of them end a parse that may read 1000 tokens.
    const std::string image = "#declare P = pigment { image_map { function 200, 200 { x } } }";
    Open(image);
    parser->SetTokenBudget(1000);
    EXPECT_THROW(ReadToEnd(), Task::StopThreadException);
    Open(image);
    // Enough for the 40000 pixels and the few tokens of the text itself, so the same declaration
    // now completes.
    parser->SetTokenBudget(50000);
    ReadToEnd();
    EXPECT_EQ(Kind("P"), PIGMENT_ID_TOKEN);

    // Past the memory limit the next token fails as an allocation does.
    Open("1 2 3 4");
    g_memoryInUse = 100;
    // The parser gets a function to call, not a value, so changing the variable later changes what
    // it sees. Usage equal to the limit is still allowed: two tokens pass at 100 and the next
    // fails at 101.
    parser->SetMemoryBudget(MemoryInUse, 100);
    Next();
    Next();
    g_memoryInUse = 101;
    EXPECT_THROW(Next(), std::bad_alloc);
}

TEST_F(ParserShellTest, ConstructionState)
{
    Open("", 370, true);
    EXPECT_EQ(parser->betaFlags, Parser::kBetaFeatureRealTimeRaytracing);
    EXPECT_EQ(parser->experimentalFlags, 0u);
    EXPECT_EQ(parser->Ok_To_Declare, 1);
    // Level 0 holds the reserved words, level 1 the globals.
    EXPECT_EQ(parser->Table_Index(), 1);
    Open("", 370, false);
    EXPECT_EQ(parser->betaFlags, 0u);
}

} // namespace
