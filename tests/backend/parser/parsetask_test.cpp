/*
 * Runs whole scenes through Parse_Scene and checks what the parser leaves behind: the objects and
 * language version on the scene, the symbols, and the messages it sent. Scene expects a parse
 * without errors, SceneError returns the failure with its text and position, and Debug reads the
 * #debug output. A text has to be opened before the parser is used. Tests that need declared
 * variables put them on the scene first and then open with OpenOnScene, which keeps the scene as
 * it was prepared.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/control/benchmark.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "backend/shape/objectbase.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using namespace qel_test::parser_messages;

// Whole scenes read by the frame loop from scene text held as "t.qel".
class ParseTaskTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    ParseTaskTest() : ParserText(u"t.qel") {}

    // Reads text as a whole scene; it must end without an error.
    void Scene(const std::string& text, int version = 370)
    {
        // The version is the language version times 100, so 370 means 3.7. It is just the starting
        // value: a version statement in the text can still change it.
        Open(text, version);
        parser->Parse_Scene();
        EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    }

    // Reads text as a whole scene, which must end with an error.
    Failure SceneError(const std::string& text)
    {
        Open(text);
        return ErrorOf([&] { parser->Parse_Scene(); });
    }

    std::vector<std::string> Debug()
    {
        // Debug text without a closing newline can still be waiting in the buffer, so it is
        // flushed before the messages are read. Three #debug statements without newlines then
        // arrive as one text.
        parser->FlushDebugMessageBuffer();
        return Texts(kDebug);
    }
};

TEST_F(ParseTaskTest, StatementErrorsCarryTheirPosition)
{
    // The error is held without its "Parse Error: " prefix. Lines count from 1, and the position
    // is that of the token the message complains about: in "#declare X = text { }" the closing
    // brace is the character at column 20. For the function cases it is the keyword, such as
    // pigment at column 27.
    struct Case
    {
        const char* text;
        const char* error;
        std::int64_t line;
        std::int64_t column;
    };
    // Wherever a value or an object may stand (columns count from 0); what
    // was built before the error is freed once (checked under the sanitizer
    // build).
    const std::vector<Case> cases = {
        {"#version 3.7;\nsphere { 0, 1 }\ntext { }\n", "Expected 'ttf or internal', } found instead", 3, 7},
        {"union { sphere { 0, 1 } text { } }", "Expected 'ttf or internal', } found instead", 1, 31},
        {"#declare X = object { text { } }", "Expected 'ttf or internal', } found instead", 1, 29},
        {"#declare X = text { }", "Expected 'ttf or internal', } found instead", 1, 20},
        {"#local X = text { }", "Expected 'ttf or internal', } found instead", 1, 18},
        {"#declare F = function(a) { pigment { rgb 1 } }",
         "Function parameters for pigment functions are not allowed.", 1, 27},
        {"#declare F = function(a, b) { transform { scale 2 } }",
         "Function parameters for transform functions are not allowed.", 1, 30},
        {"#macro M(A, B) #end\nM(5, text { })", "Expected 'ttf or internal', } found instead", 2, 12},
        {"#declare R = array[2] { 4, text { } }", "Expected 'ttf or internal', } found instead", 1, 34},
        {"#declare R = array[2]\n#declare R[1] = function(a) { spline { 0, 1 } }",
         "Function parameters for spline functions are not allowed.", 2, 30},
        {"light_source { 0, 1 looks_like { text { } } }", "Expected 'ttf or internal', } found instead", 1,
         40},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = SceneError(c.text);
        EXPECT_EQ(f.text, std::string("Parse Error: ") + c.error);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
        // The failing statement must end in the error alone, with no warning sent on the way to
        // it.
        EXPECT_TRUE(Received(kWarning).empty());
    }
}

TEST_F(ParseTaskTest, ObjectsOfEveryFormJoinTheFrame)
{
    // A union without bounds is split into its children; a difference and
    // a union with split_union off stay whole.
    Scene("#version 3.7;\n"
          "#macro Ball(R) sphere { 0, R } #end\n"
          "sphere { <0, 0, 5>, 1 }\n"
          "union { Ball(1) box { 0, 1 } }\n"
          "union { Ball(2) Ball(3) split_union off }\n"
          "difference { box { -1, 1 } Ball(0.5) }\n"
          "#declare B = box { 0, 2 }\n"
          "object { B }\n");
    EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    // The count adds up as one sphere, two children of the split union, the unsplit union, the
    // difference and the object made from B. Declaring B adds nothing by itself. ASSERT is needed
    // because the checks below index the list.
    ASSERT_EQ(scene->objects.size(), 6u);
    // The ball and box taken out of the split union now stand alone in the frame, so they may not
    // keep the flag of a child.
    for (const ObjectBase* o : scene->objects)
        EXPECT_EQ(o->Type & OBJ_CHILD, 0) << o->Type;
    EXPECT_NE(scene->objects[3]->Type & IS_CSG_OBJECT, 0);
    EXPECT_NE(scene->objects[4]->Type & OBJ_DIFFERENCE, 0);
}

TEST_F(ParseTaskTest, OldFormsWithoutHashRunAsDirectives)
{
    // The parse starts at 360 so that the 370 checked next can only come from the version
    // statement in the text.
    Scene("version 3.7;\ndeclare X = 4;\n#debug \"x\\n\"\n", 360);
    EXPECT_EQ(scene->languageVersion, 370);
    // The full list is compared, so it also shows that version without '#' gives no warning while
    // declare does.
    EXPECT_EQ(Texts(kWarning),
              (std::vector<std::string>{"Parse Warning: Should have '#' before 'declare'."}));
    const Sym_Table_Entry* x = parser->Find_Symbol(1, "X");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(*static_cast<const double*>(x->Data), 4.0);
    EXPECT_EQ(Debug(), (std::vector<std::string>{"x"}));
}

TEST_F(ParseTaskTest, WhatStartsNoStatementIsAnError)
{
    const struct
    {
        const char* text;
        const char* error;
        std::int64_t line;
        std::int64_t column;
    } cases[] = {
        {"#version 3.7;\n  1.5",
         "Parse Error: Expected 'object or directive', float function 'float constant' found instead", 2, 2},
        {"sin(1)", "Parse Error: Expected 'object or directive', float function 'sin' found instead", 1, 0},
        {"Thing { }",
         "Parse Error: Expected 'object or directive', undeclared identifier 'Thing' found instead", 1, 0},
        {"}", "Parse Error: Expected 'object or directive', } found instead", 1, 0},
        {"sphere\n<0, 0, 0>, 1", "Parse Error: Missing { after 'sphere', < found instead", 2, 0},
        {"box { <0, 0, 0>, 1 pigment { color rgb 1 }\n",
         "Parse Error: No matching } in 'box', End of File found instead", -1, -1},
        {"#declare T = texture 1;",
         "Parse Error: Missing { after 'texture', float function 'float constant' found instead", 1, 21},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Failure f = SceneError(c.text);
        EXPECT_EQ(f.text, c.error);
        if (c.line >= 0)
        {
            EXPECT_EQ(f.line, c.line);
            EXPECT_EQ(f.column, c.column);
        }
    }
}

TEST_F(ParseTaskTest, SceneDeclarationsBecomeGlobalIdentifiers)
{
    // Unquoted values are read as numbers: "1.23457e+08" is 123457000, and "abc" counts as 0. An
    // empty value declares no identifier.
    scene->declaredVariables = {
        {"W", "2.5"},  {"Big", "1.23457e+08"}, {"Junk", "abc"},
        {"Empty", ""}, {"S", "\"a\\u0022b\""}, {"P", "\"C:\\\\new\""},
    };
    // The debug output sits inside the #if, so one wrong number leaves it empty and fails the
    // comparison at the end.
    OpenOnScene("#if (W = 2.5 & Big = 123457000 & Junk = 0) #debug S #debug \"|\" #debug P #end\n");
    parser->Parse_Scene();
    EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    EXPECT_EQ(parser->Find_Symbol(1, "Empty"), nullptr);
    // Escapes in the quoted texts are interpreted.
    EXPECT_EQ(Debug(), (std::vector<std::string>{"a\"b|C:\\new"}));
}

TEST_F(ParseTaskTest, DebugOfStringFunctions)
{
    scene->declaredVariables = {{"W", "2.5"}};
    OpenOnScene("#debug concat(str(W, 0, 1), \"abc\", \"\\n\")\n");
    parser->Parse_Scene();
    EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    // The last argument of str asks for one decimal, giving "2.5". The newline ends the debug line
    // and is not part of the text received.
    EXPECT_EQ(Debug(), (std::vector<std::string>{"2.5abc"}));
}

// The scenes that come with the program parse without errors.
TEST_F(ParseTaskTest, ShippedScenesParse)
{
    {
        SCOPED_TRACE("benchmark");
        Scene(Benchmark_File);
        const auto lines = Debug();
        // front and back are undefined on an empty vector, so the test has to stop here if nothing
        // was written.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Benchmark: reading the settings");
        EXPECT_EQ(lines.back(), "Benchmark: scene complete");
        EXPECT_TRUE(Received(kPossible).empty());
    }
    {
        SCOPED_TRACE("demo");
        // The path is built from a macro, so the test does not depend on the working directory.
        // Binary mode passes the bytes on without line end conversion.
        std::ifstream in(QEL_TEST_SOURCE_DIR "/../demo/demo.qel", std::ios::binary);
        ASSERT_TRUE(in) << "demo scene not found";
        std::stringstream text;
        text << in.rdbuf();
        Scene(text.str());
        // Every statement of the demo is built: its seven shapes, its floor
        // and its two lights.
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{});
        EXPECT_TRUE(Received(kPossible).empty());
        // Lights are counted among the objects, which is how seven shapes, a floor and two lights
        // come to 10.
        EXPECT_EQ(scene->objects.size(), 10u);
    }
}

} // namespace
