#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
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

using namespace qel_test::parser_messages;

// A token as the tables below write it: float identifiers by their value,
// string literals in quotes, everything else by its text.
std::string Describe(const Parser::TokenState& t)
{
    if (t.Function_Id == FLOAT_ID_TOKEN && t.Data != nullptr)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%g", *static_cast<const double*>(t.Data));
        return text;
    }
    const std::string text = t.Token_String != nullptr ? t.Token_String : "";
    if (t.Token_Id == STRING_LITERAL_TOKEN)
        return "\"" + text + "\"";
    return text;
}

// What the tokens of a text came to: the tokens, joined by blanks, and the
// first error with its position (empty when there was none).
struct Outcome
{
    std::string tokens;
    std::string error;
    std::int64_t line = -1;
    std::int64_t column = -1;
};

// A parser whose tokenizer reads the given text as the file "d.qel"; its
// messages go to a collector on the test thread.
class DirectivesTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    DirectivesTest() : ParserText(u"d.qel", 5) {}

    // Reads every token of the text.
    Outcome Run(const std::string& text, int version = 370)
    {
        Open(text, version);
        Outcome out;
        try
        {
            for (int i = 0; i < 100000; ++i)
            {
                parser->Get_Token();
                const auto& t = parser->CurrentToken();
                if (t.End_Of_File)
                    break;
                if (!out.tokens.empty())
                    out.tokens += ' ';
                out.tokens += Describe(t);
            }
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), -7);
            const Failure f = FirstError();
            out.error = f.text;
            out.line = f.line;
            out.column = f.column;
        }
        parser->FlushDebugMessageBuffer();
        return out;
    }
};

struct FlowCase
{
    const char* input;
    const char* tokens;
};

TEST_F(DirectivesTest, ConditionalsAndLoopsChooseTheTokens)
{
    const std::vector<FlowCase> cases = {
        // #if, #else, #elseif.
        {"#if (1) a #else b #end c", "a c"},
        {"#if (0) a #else b #end c", "b c"},
        {"#if (0.5 - 0.5) a #end c", "c"},
        {"#if (1e-11) a #else b #end", "b"},
        {"#if (0) a #elseif (0) b #elseif (1) c #elseif (1) d #else e #end", "c"},
        {"#if (1) a #elseif (1) b #else c #end", "a"},
        {"#if (0) a #elseif (0) b #else c #end", "c"},
        // A nested conditional in a skipped branch keeps its own #else.
        {"#if (0) #if (1) x #else y #end z #else w #end", "w"},
        {"#if (1) #if (0) x #else y #end z #else w #end", "y z"},
        {"#if (0) #while (1) #for (I, 1, 2) #switch (1) #case (1) #end #end #end #else w #end", "w"},
        // #ifdef and #ifndef.
        {"#ifdef (N) a #else b #end", "b"},
        {"#ifndef (N) a #else b #end", "a"},
        {"#ifdef (sphere) a #else b #end", "b"},
        {"#for (N, 1, 1) #end #ifdef (N) a #end #ifndef (N) b #end", "a"},
        // #switch with #case, #range, #else and #break.
        {"#switch (2) #case (1) A #case (2) B #case (3) C #break #case (4) D #end x", "B C x"},
        {"#switch (5) #range (1, 10) R #break #else E #end", "R"},
        {"#switch (5) #range (6, 10) R #break #else E #end", "E"},
        {"#switch (5) #case (1) A #else E #end", "E"},
        {"#switch (5) #case (1) A #end x", "x"},
        {"#switch (3) #case (1) #if (1) a #else b #end #case (3) c #end", "c"},
        {"#switch (1) #case (1) #if (1) a #break b #end c #case (2) d #end e", "a e"},
        // #for and #while; the loop variable keeps the first value beyond the end.
        {"#for (I, 1, 3) I #end I", "1 2 3 4"},
        {"#for (I, 3, 1, -1) I #end I", "3 2 1 0"},
        {"#for (I, 1, 0) I #end x", "x"},
        {"#for (I, 0, 1, 0.5) I #end", "0 0.5 1"},
        {"#for (I, 1, 2) #for (J, 1, 2) I J #end #end", "1 1 1 2 2 1 2 2"},
        {"#for (I, 1, 5) I #if (I = 2) #break #end #end x", "1 2 x"},
        {"#for (I, 1, 3) #switch (I) #case (2) #break #else I #end #end", "1 3"},
        {"#for (I, 1, 3) #while (0) x #end I #end", "1 2 3"},
        {"#for (I, 1, 3) #ifdef (I) I #end #end", "1 2 3"},
        // A word after '#' that is no directive reads as if it stood alone.
        {"#sphere { 1 }", "sphere { 1 }"},
        // Skipped text is tokenized, but nothing in it is looked up or run.
        {"#if (0) undeclared #version 3.71; #error \"x\" #include \"none\" #undef y #end ok", "ok"},
        {"#if (0) #break #end ok", "ok"},
        {"#if (0) #macro M() x #end #end ok", "ok"},
        {"#if (0)\n#debug \"d\"\n#end\n#if (1) a #end", "a"},
        // #render and #statistics still warn while skipping.
        {"#if (0) #render \"r\" #end ok", "ok"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        const Outcome out = Run(c.input);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.tokens, c.tokens);
        EXPECT_TRUE(Texts(kDebug).empty());
    }
}

struct ErrorCase
{
    std::string input;
    std::string text;
    std::int64_t line;
    std::int64_t column;
};

TEST_F(DirectivesTest, MismatchedAndInvalidDirectivesAreErrors)
{
    const std::vector<ErrorCase> cases = {
        {"a\n#else", "Parse Error: Mis-matched '#else'.", 2, 1},
        {"#if (0) #else #else #end", "Parse Error: Mis-matched '#else'.", 1, 15},
        {"#end", "Parse Error: Mis-matched '#end'.", 1, 1},
        {"#if (1) #end #end", "Parse Error: Mis-matched '#end'.", 1, 14},
        {"#elseif (1)", "Parse Error: Mis-matched '#elseif'.", 1, 1},
        {"#if (0) #else #elseif (1) #end", "Parse Error: Mis-matched '#elseif'.", 1, 15},
        {"#case (1)", "Parse Error: Mis-matched '#case' or '#range'.", 1, 1},
        {"#if (1) #range (1, 2) #end", "Parse Error: Mis-matched '#case' or '#range'.", 1, 9},
        {"#switch (1) x #end", "Parse Error: #switch not followed by #case or #range.", 1, 12},
        {"#switch (1) case (1) #end", "Parse Error: #switch not followed by #case or #range.", 1, 12},
        {"#switch (1)\n#end", "Parse Error: Mis-matched '#end'.", 2, 1},
        {"#break", "Parse Error: Invalid context for #break", 1, 1},
        {"#if (1) #break\n#end", "Parse Error: Invalid context for #break", 2, 1},
        {"#if (1) a", "Parse Error: End of file reached but #end expected.", 1, 8},
        {"#while (0) a", "Parse Error: End of file reached but #end expected.", 1, 11},
        {"#if (", "Parse Error: End of file reached but #end expected.", 1, 4},
        {"#if 1", "Parse Error: Expected '(', float function 'float constant' found instead", 1, 4},
        {"#ifdef N", "Parse Error: Expected '(', undeclared identifier 'N' found instead", 1, 7},
        {"#ifdef (N q", "Parse Error: Expected ')', undeclared identifier 'q' found instead", 1, 10},
        {"#for (I, 0, 1, 0) #end", "Parse Error: #for loop increment must be non-zero.", 1, 16},
        // Columns stay right after a loop has gone back.
        {"#for (I, 1, 3) #end #end", "Parse Error: Mis-matched '#end'.", 1, 21},
        {"#for (I, 1, 2) #undef I #end",
         "Parse Error: #for loop variable must remain defined and numerical during loop.", 1, 25},
        {"#for (1, 2, 3) #end",
         "Parse Error: Expected 'undeclared identifier', float function 'float constant' found instead", 1,
         6},
        {"#for (sphere, 2, 3) #end", "Parse Error: Expected 'undeclared identifier', sphere found instead", 1,
         6},
        {"#for (I, 1, 2, 3 q", "Parse Error: Expected ')', undeclared identifier 'q' found instead", 1, 17},
        {"#for (I 1 2 3 #end", "Parse Error: Mis-matched '#end'.", 1, 15},
        {"#error \"stop here\"", "Parse Error: Parse halted by #error directive: stop here", 1, 8},
        {"#error \"" + std::string(161, 'e') + "\"",
         "Parse Error: Parse halted by #error directive: " + std::string(124, 'e') + "...", 1, 8},
        {"#error 5",
         "Parse Error: Expected 'string expression', float function 'float constant' found instead", 1, 7},
        {"#debug \"a\\qb\"", "Parse Error: Illegal escape sequence in string.", 1, 8},
        {"#debug \"\\u12\"", "Parse Error: Unexpected end of escape sequence in text string.", 1, 8},
        {"#version 3.71;", "Parse Error: Your scene file requires QelTrace version 3.71 or later! ", 1, 13},
        {"#version 1e300;", "Parse Error: Your scene file requires QelTrace version 1e+300 or later! ", 1,
         14},
        {"#version -1;", "Parse Error: Invalid #version value -1.", 1, 11},
        {"#version unofficial other 3.7;",
         "Parse Error: This file was created for unofficial version 'other' and cannot work as-is with "
         "Vantor",
         1, 20},
        {"#patch \"nosuch\" 1.0;",
         "Parse Error: Your scene file requires the 'nosuch' patch, which is not supported by this branch.",
         1, 19},
        {"#patch \"vtor-blink\" 1.0;",
         "Parse Error: Your scene file requires version 1.00 of the 'vtor-blink' patch, but this branch only "
         "supports version 0.90.",
         1, 23},
        {"#patch 1.5;",
         "Parse Error: Your scene file requires version 1.50 of the 'patch' interface, but this branch only "
         "supports version 0.99.",
         1, 10},
        {"#patch \"vtor\" 1e300;",
         "Parse Error: Your scene file requires version 21474836.47 of the 'vtor' patch, but this branch "
         "only "
         "supports version 137.00.",
         1, 19},
        {"#undef 1",
         "Parse Error: Expected 'undeclared identifier', float function 'float constant' found instead", 1,
         7},
        {"#undef", "Parse Error: Expected 'undeclared identifier', End of File found instead", 1, 1},
        {"#include", "Parse Error: Expecting a string after INCLUDE.", 1, 1},
        {"#fopen 1",
         "Parse Error: Expected 'undeclared identifier', float function 'float constant' found instead", 1,
         7},
        {"#5", "Parse Error: Expected 'object or directive.', float function 'float constant' found instead",
         1, 1},
        // Skipped text is still tokenized.
        {"#if (0)\n \x01 #end", "Parse Error: Illegal character in input file, value is 01.", 2, 1},
        {"#if (0)\n \"abc #end", "Parse Error: No end quote for string.", 2, 1},
        {"#if (0)\n /* #end", "Parse Error: No */ closing comment found.", 2, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        const Outcome out = Run(c.input);
        EXPECT_EQ(out.error, c.text);
        EXPECT_EQ(out.line, c.line);
        EXPECT_EQ(out.column, c.column);
    }
}

TEST_F(DirectivesTest, NestingStopsAtTheConditionalStack)
{
    // 199 open conditionals fit besides the root entry; the 200th is refused.
    std::string fits;
    for (int i = 0; i < 199; ++i)
        fits += "#if (1) ";
    std::string ends;
    for (int i = 0; i < 199; ++i)
        ends += "#end ";
    EXPECT_EQ(Run(fits + "x " + ends).tokens, "x");

    const Outcome out = Run(fits + "#if (1) x");
    EXPECT_EQ(out.error, "Parse Error: Too many nested conditionals or macros.");

    // Skipping nests as deep without running out of stack.
    std::string skipped = "#if (0) ";
    for (int i = 0; i < 198; ++i)
        skipped += "#if (1) ";
    EXPECT_EQ(Run(skipped + ends + "y").tokens, "y");
}

TEST_F(DirectivesTest, VersionSetsTheLanguageAndItsDefaults)
{
    struct VersionCase
    {
        const char* input;
        int version;
        int noise;
        int gammaBefore;
        int gammaAfter;
        bool late;
    };
    const std::vector<VersionCase> cases = {
        {"#version 3.5; x", 350, 2, 0, 0, false},  {"#version 3.7; x", 370, 2, 0, 3, false},
        {"#version 3.49; x", 349, 1, 3, 0, false}, {"#version 3.7; x", 370, 2, 1, 2, false},
        {"#version 3.6; x", 360, 2, 2, 1, false},  {"#version unofficial patch 3.7; x", 370, 2, 0, 3, false},
        {"#version 3.1 x", 310, 1, 0, 0, false},   {"a b #version 3.7; x", 370, 2, 0, 3, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        // Nothing is read before the first token is asked for.
        Open(c.input, 100);
        scene->gammaMode = c.gammaBefore;
        std::string tokens;
        for (int i = 0; i < 10; ++i)
        {
            parser->Get_Token();
            if (parser->CurrentToken().End_Of_File)
                break;
            tokens += Describe(parser->CurrentToken());
        }
        EXPECT_EQ(tokens.back(), 'x');
        EXPECT_EQ(scene->languageVersion, c.version);
        EXPECT_EQ(parser->MessageLanguageVersion(), static_cast<unsigned int>(c.version));
        EXPECT_TRUE(scene->languageVersionSet);
        EXPECT_EQ(scene->languageVersionLate, c.late);
        EXPECT_EQ(scene->noiseGenerator, c.noise);
        EXPECT_EQ(scene->gammaMode, c.gammaAfter);
    }

    // An explicit noise generator stays.
    Open("#version 3.0;");
    scene->explicitNoiseGenerator = true;
    scene->noiseGenerator = 3;
    parser->Get_Token();
    EXPECT_EQ(scene->noiseGenerator, 3);
}

TEST_F(DirectivesTest, VersionAfterAnyNumberOfTokensIsLate)
{
    // However many tokens came first, also a multiple of the progress
    // window of 2500.
    for (int filler = 2495; filler <= 2505; ++filler)
    {
        SCOPED_TRACE(filler);
        std::string text;
        for (int i = 0; i < filler; ++i)
            text += "0 ";
        Run(text + "#version 3.6;");
        EXPECT_EQ(scene->languageVersion, 360);
        EXPECT_TRUE(scene->languageVersionLate);
    }
}

TEST_F(DirectivesTest, MessageDirectives)
{
    const std::string long200(200, 'w');
    Run("#warning \"" + long200 + "\" #warning \"short\" x");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{"Parse Warning: " + std::string(124, 'w') + "...",
                                                         "Parse Warning: short"}));

    // A text of 200 characters (its line end included) stays whole and
    // wraps at 160 columns; a longer one is cut.
    Outcome out = Run("#debug \"one\\n\" #debug \"" + std::string(199, 'd') +
                      "\\n\" #debug \"t\\tu\\\\\\u0041\\n\" #debug \"" + std::string(200, 'e') + "\\n\" x");
    EXPECT_EQ(out.tokens, "x");
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"one", std::string(160, 'd'), std::string(39, 'd'),
                                                       "t\tu\\A", std::string(156, 'e') + "..."}));

    out = Run("#render \"r\\n\" #statistics \"s\\n\" x");
    EXPECT_EQ(out.tokens, "x");
    // The message's line end reaches the front end as a blank.
    const std::string redirect = "Parse Warning: #render and #statistics streams are no longer available. "
                                 "Redirecting output to #debug stream.";
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{redirect, redirect}));
    EXPECT_EQ(Texts(kDebug), (std::vector<std::string>{"r", "s"}));

    Run("#undef Nothing x");
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{"Parse Warning: Attempt to undef unknown identifier"}));
}

TEST_F(DirectivesTest, PatchChecksTheBranchVersions)
{
    Outcome out = Run("#patch \"vtor\" 1.37; x");
    EXPECT_EQ(out.tokens, "x");
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{"Parse Warning: Your scene file was designed for version 1.37 of the "
                                        "'vtor' patch, but this branch is at version 137.00; backward "
                                        "compatibility may not be guaranteed."}));

    out = Run("#patch 0.99; x");
    EXPECT_EQ(out.tokens, "x");
    EXPECT_TRUE(Texts(kWarning).empty());

    out = Run("#patch 0.5 y");
    EXPECT_EQ(out.tokens, "y");
    EXPECT_TRUE(Texts(kWarning).empty());

    // The token after #patch is read as a directive keyword.
    out = Run("#patch \"VTOR-read-text\" 1.0; if (0) a #else b #end");
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.tokens, "b");
}

TEST_F(DirectivesTest, UndefRemovesIdentifiersAndElements)
{
    Outcome out = Run("#for (I, 1, 1) #end #undef I #ifdef (I) a #else b #end");
    EXPECT_EQ(out.tokens, "b");

    // An array element becomes unset.
    Open("#undef A[1] #ifdef (A[0]) a #end #ifdef (A[1]) b #end A[1]");
    Sym_Table_Entry* entry = parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN);
    auto* array = new Parser::QEL_ARRAY{1, FLOAT_ID_TOKEN, 2, {2}, {1}, new void*[2]};
    array->DataPtrs[0] = new double(1.0);
    array->DataPtrs[1] = new double(2.0);
    entry->Data = array;
    parser->Get_Token();
    EXPECT_EQ(Describe(parser->CurrentToken()), "a");
    try
    {
        parser->Get_Token();
        ADD_FAILURE() << "no error";
    }
    catch (const qel_base::Exception&)
    {
    }
    EXPECT_EQ(Texts(kError).back(), "Parse Error: Attempt to access uninitialized array element.");
    EXPECT_EQ(array->DataPtrs[1], nullptr);

    // A subscript of #ifdef is checked as any other.
    Open("#ifdef (A[2]) a #end");
    entry = parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN);
    entry->Data = new Parser::QEL_ARRAY{1, FLOAT_ID_TOKEN, 2, {2}, {1}, new void*[2]()};
    EXPECT_THROW(parser->Get_Token(), qel_base::Exception);
    EXPECT_EQ(Texts(kError).back(), "Parse Error: Array subscript out of range");
}

TEST_F(DirectivesTest, ForReusesAVariableOfTheTopLevelOnly)
{
    Open("#for (V, 1, 2) V #end V");
    Sym_Table_Entry* v = parser->Add_Symbol(1, "V", STRING_ID_TOKEN);
    v->Data = new qel_base::UCS2[2]{u'a', 0};
    std::string tokens;
    for (int i = 0; i < 10; ++i)
    {
        parser->Get_Token();
        if (parser->CurrentToken().End_Of_File)
            break;
        tokens += Describe(parser->CurrentToken()) + " ";
    }
    EXPECT_EQ(tokens, "1 2 3 ");
    EXPECT_EQ(parser->Find_Symbol(1, "V"), v);
    EXPECT_EQ(v->Token_Number, FLOAT_ID_TOKEN);

    // A function cannot become a loop variable, nor an array element.
    Open("#for (F, 1, 2) #end");
    parser->Add_Symbol(1, "F", FUNCT_ID_TOKEN);
    EXPECT_THROW(parser->Get_Token(), qel_base::Exception);
    EXPECT_EQ(Texts(kError).back(),
              "Parse Error: Redeclaring functions is not allowed - #undef the function first!");

    Open("#for (A[0], 1, 2) #end");
    Sym_Table_Entry* a = parser->Add_Symbol(1, "A", ARRAY_ID_TOKEN);
    a->Data = new Parser::QEL_ARRAY{1, FLOAT_ID_TOKEN, 1, {1}, {1}, new void*[1]()};
    EXPECT_THROW(parser->Get_Token(), qel_base::Exception);
    EXPECT_EQ(Texts(kError).back(), "Parse Error: #for loop variable must not be an array element");
}

TEST_F(DirectivesTest, DirectivesOffDeliverTheHash)
{
    Open("#if (1) a");
    parser->Ok_To_Declare = 0;
    parser->Get_Token();
    EXPECT_EQ(parser->CurrentToken().Token_Id, HASH_TOKEN);
    parser->Get_Token();
    EXPECT_EQ(parser->CurrentToken().Token_Id, IF_TOKEN);
}

TEST_F(DirectivesTest, LoopsAndBreaksWithDeclarationsAndMacros)
{
    const std::vector<FlowCase> cases = {
        {"#declare I = 0; #while (I < 3) I #declare I = I + 1; #end I", "0 1 2 3"},
        {"#declare A = 1; #while (A < 4) #if (A = 2) #break #end A #declare A = A + 1; #end A", "1 2"},
        {"#declare V = <1, 2, 3>; #for (V, 1, 2) V #end", "1 2"},
        // A macro returns at its final #end, also at the very end of the text.
        {"#macro M(X) X #end M(5) M(6)", "5 6"},
        {"#macro R(N) #if (N > 0) N R(N - 1) #end #end R(3) e", "3 2 1 e"},
        // #break leaves the innermost loop, running case or macro.
        {"#macro M(X) #if (X > 2) #break #end X #end M(1) M(3) z", "1 z"},
        {"#macro M() #while (1) #break #end w #end M() x", "w x"},
        {"#macro M() #for (I, 1, 3) #if (I = 2) #break #end I #end #end M() x", "1 x"},
        {"#macro M() #switch (1) #case (1) #break #end s #end M() x", "s x"},
        // A running macro outlives its #undef and its redeclaration.
        {"#macro M() #undef M x #end M() y #ifdef (M) d #else u #end", "x y u"},
        {"#macro M() #macro M() q #end x #end M() M()", "x q"},
        // #undef of a parameter removes the parameter, not what it names.
        {"#macro M(X) #undef X X #end #declare B = 2; M(B) B", "X 2"},
        // A parameter keeps what it names alive through an #undef of that.
        {"#declare B = 2; #macro M(X) #undef B X #ifdef (B) b #end #end M(B) #ifdef (B) b #else u #end",
         "2 u"},
        // A pushed-back '#' starts the next directive in the same call.
        {"#declare S = \"a\" #declare T = \"b\" #ifdef (S) s #end #ifdef (T) t #end", "s t"},
        {"#macro M() #local L = 5; L #end M() #ifdef (L) bad #end", "5"},
        {"#local Q = 1; #undef Q #ifdef (Q) x #else y #end", "y"},
        // Arrays: elements by subscripts, set or unset.
        {"#declare A = array[2][3] {{1, 2, 3}, {4, 5, 6}}; #for (I, 0, 1) #for (J, 0, 2) A[I][J] #end #end",
         "1 2 3 4 5 6"},
        {"#declare A = array[2]; #declare A[1] = 7; #ifdef (A[0]) a #end #ifdef (A[1]) b #end "
         "#ifndef (A[0]) c #end",
         "b c"},
        // A macro name after a declaration runs at once.
        {"#macro M() m #end #declare A = 1 M() A", "m 1"},
        {"#macro M() m #end #declare A = 1; #M() A", "m 1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        const Outcome out = Run(c.input, 310);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.tokens, c.tokens);
    }

    const std::vector<ErrorCase> errors = {
        {"#declare A = array[2] {1, 2}; #undef A[1] A[0] A[1]",
         "Parse Error: Attempt to access uninitialized array element.", 1, 50},
        // Recursion stops at the symbol-table stack or at the conditional
        // stack, whichever is full first.
        {"#macro R(N) R(N + 1) #end R(0)", "Parse Error: Too many nested symbol tables", 1, -1},
        {"#macro R() #if (1) #if (1) R() #end #end #end R()",
         "Parse Error: Too many nested conditionals or macros.", 1, -1},
        // A declaration whose value a loop's end makes another declaration.
        {"#for (I, 1, 1001) #declare A = #end", "Parse Error: Directives are nested too deeply.", 1, -1},
        {"#version 3.0; #macro M() #end",
         "Parse Error: Macros require #version 3.1 or later but #version 3.00 is set.", 1, 15},
    };
    for (const auto& c : errors)
    {
        SCOPED_TRACE(c.input);
        const Outcome out = Run(c.input, 310);
        EXPECT_EQ(out.error, c.text);
        EXPECT_EQ(out.line, c.line);
        // (Columns inside a macro body are not checked.)
        if (c.column >= 0)
        {
            EXPECT_EQ(out.column, c.column);
        }
    }
}

// ---- Include files, read by a parse task that asks a front end ----

// A parser whose task reads the text as the scene "s.qel" (after the
// include header, when one is named) and keeps the tokens it got.
class TokenTask : public Parser
{
public:
    TokenTask(const std::shared_ptr<SceneData>& sd, std::string text, qel_base::UCS2String header)
        : Parser(sd, false, 0.0), text(std::move(text)), header(std::move(header))
    {
    }
    ~TokenTask() override { Stop(); }

    std::string tokens;

protected:
    void Run() override
    {
        auto* mem =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        Initialize_Tokenizer(new qel_base::ITextStream(u"s.qel", mem));
        IncludeHeader(header);
        for (int i = 0; i < 100000; ++i)
        {
            Get_Token();
            if (CurrentToken().End_Of_File)
                break;
            if (!tokens.empty())
                tokens += ' ';
            tokens += Describe(CurrentToken());
        }
        FlushDebugMessageBuffer();
    }

private:
    std::string text;
    qel_base::UCS2String header;
};

class IncludeTest : public ::testing::Test
{
protected:
    // Writes the include files and knows their full names.
    void Files(const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& f : files)
        {
            ASSERT_TRUE(temp.Write(f.first, f.second));
            known.push_back(qel_base::UTF8toUCS2Lenient(temp.At(f.first)));
        }
    }

    std::string At(const std::string& name) const { return temp.At(name); }

    struct Result
    {
        std::string tokens;
        std::string error;
        std::int64_t line = -1;
        std::vector<std::string> debug;
        std::vector<std::string> possible;
    };

    // Parses the text on a task of its own and returns the tokens, the error
    // and the possible errors the front end received.
    Result Parse(const std::string& text, const std::string& header = "")
    {
        qel_test::FileServer frontend(known);
        auto scene = std::make_shared<SceneData>();
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        scene->sceneId = 6;
        scene->languageVersion = 370;
        auto task = std::make_unique<TokenTask>(
            scene, text, header.empty() ? qel_base::UCS2String() : qel_base::UTF8toUCS2Lenient(At(header)));
        const qel_test::ParseTaskOutcome out = qel_test::RunParseTask(*task, frontend);
        Result r;
        r.tokens = task->tokens;
        r.error = out.error;
        r.line = out.line;
        r.debug = out.debug;
        r.possible = out.possible;
        std::unique_ptr<Task::TaskData> data(task->GetDataPtr());
        task.reset();
        return r;
    }

    // Include files are opened through the platform's streams.
    void SetUp() override { platform = std::make_unique<qel_base::DefaultPlatformBase>(); }
    void TearDown() override
    {
        platform.reset();
        qel_base::ResetSessionHooks();
    }

    std::unique_ptr<qel_base::DefaultPlatformBase> platform;
    qel_test::TempDir temp{"qelinc"};
    std::vector<qel_base::UCS2String> known;
};

TEST_F(IncludeTest, IncludedTextIsReadInPlace)
{
    Files({{"b.inc", "b1 #include \"" + At("c.inc") + "\" b2"},
           {"c.inc", "c"},
           {"head.inc", "h"},
           {"loop.inc", "#for (I, 1, 2) I #end"}});
    Result r = Parse("a #include \"" + At("b.inc") + "\" z");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tokens, "a b1 c b2 z");

    r = Parse("a #include \"" + At("c.inc") + "\"", "head.inc");
    EXPECT_EQ(r.tokens, "h a c");

    // #local values of an include file end with it; declarations and macros
    // stay.
    Files({{"defs.inc", "#local L = 1; #declare G = 2; #macro IM(X) X L #end"}});
    r = Parse("#include \"" + At("defs.inc") + "\" #ifdef (L) l #end G IM(3) #local L = 4; IM(5) z");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tokens, "2 3 L 5 4 z");

    // A value whose reading looks past the end of the include file lands in
    // its identifier before the file's table goes: a #local with it.
    Files({{"tex.inc", "#declare G = texture { pigment { rgb 1 } } #local L = texture { pigment { rgb 0 } }"},
           {"old.inc", "#version 3.1; #local L = 1"}});
    r = Parse("#include \"" + At("tex.inc") + "\" #ifdef (G) g #end #ifdef (L) l #end z");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tokens, "g z");
    r = Parse("#include \"" + At("old.inc") + "\" #ifdef (L) l #end z");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tokens, "z");

    // A loop inside an included file, and an include inside a loop.
    r = Parse("#include \"" + At("loop.inc") + "\" #for (J, 1, 2) #include \"" + At("c.inc") + "\" #end");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tokens, "1 2 c c");
}

TEST_F(IncludeTest, IncludeErrors)
{
    Files({{"self.inc", ""}, {"while.inc", "#end"}, {"opens.inc", "#while (1)"}});
    // The file includes itself until the include stack is full: the scene
    // file and 31 nested include files.
    ASSERT_TRUE(temp.Write("self.inc", "x #include \"" + At("self.inc") + "\""));
    Result r = Parse("#include \"" + At("self.inc") + "\"");
    EXPECT_EQ(r.error, "Parse Error: Too many nested include files.");
    EXPECT_EQ(r.tokens, "x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x");

    // A missing file is named as looked for, then refused.
    r = Parse("#include \"" + At("missing.inc") + "\"");
    EXPECT_EQ(r.error, "Parse Error: Cannot open include file " + At("missing.inc") + ".");
    EXPECT_EQ(r.possible,
              (std::vector<std::string>{"Possible Parse Error: Cannot find file '" + At("missing.inc") +
                                        "', even after trying to append file type extension."}));

    r = Parse("a", "missing.inc");
    EXPECT_EQ(r.error, "Parse Error: Cannot open include header file " + At("missing.inc") + ".");

    r = Parse("#while (1) #include \"" + At("while.inc") + "\"");
    EXPECT_EQ(r.error, "Parse Error: #while loop did not end in file where it started.");

    r = Parse("#include \"" + At("opens.inc") + "\" #end");
    EXPECT_EQ(r.error, "Parse Error: #while loop did not end in file where it started.");

    r = Parse("#for (I, 1, 2)\n#include \"" + At("while.inc") + "\"");
    EXPECT_EQ(r.error, "Parse Error: #for loop did not end in file where it started.");
    EXPECT_EQ(r.line, 1);
}

} // namespace
