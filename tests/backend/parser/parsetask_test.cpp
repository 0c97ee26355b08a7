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
        parser->FlushDebugMessageBuffer();
        return Texts(kDebug);
    }

    static std::string Skipped(const std::string& word)
    {
        return "Parse Warning: Statement '" + word + "' is not supported yet and is skipped.";
    }
};

TEST_F(ParseTaskTest, UnbuiltStatementsAreSkippedWithOneWarningEach)
{
    Scene("#version 3.7;\n"
          "blob { threshold 1 sphere { 0, 1, 1 } }\n"
          "lathe { linear_spline 2, <0, 0>, <1, 1> }\n"
          "sphere { 0, 1 pigment { color rgb <1, 0, 0> } } sor { }\n"
          "#debug \"after\\n\"\n");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{Skipped("blob"), Skipped("lathe"), Skipped("sor")}));
    const auto warnings = Received(kWarning);
    ASSERT_EQ(warnings.size(), 3u);
    // Each warning points at the statement's word.
    EXPECT_EQ(warnings[2].GetLong(qel_base::FourCC("Line")), 4);
    EXPECT_EQ(warnings[2].GetLong(qel_base::FourCC("Colu")), 48);
    EXPECT_EQ(Debug(), (std::vector<std::string>{"after"}));
    // The sphere is built, the skipped shapes are not.
    EXPECT_EQ(scene->objects.size(), 1u);
}

TEST_F(ParseTaskTest, DirectivesAndMacrosInsideASkippedBlockRun)
{
    Scene("#declare A = 1;\n"
          "#macro Ball(R) sphere { 0, R } #end\n"
          "blob {\n"
          "  #declare A = 2;\n"
          "  Ball(A)\n"
          "  #if (A = 2) box { 0, 1 } #end\n"
          "}\n"
          "#if (A = 2) #debug \"two\\n\" #end\n");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{Skipped("blob")}));
    EXPECT_EQ(Debug(), (std::vector<std::string>{"two"}));
    EXPECT_TRUE(scene->objects.empty());
}

TEST_F(ParseTaskTest, ObjectsOfEveryFormJoinTheFrame)
{
    // A union without bounds is split into its children; a difference and
    // a union with split_union off stay whole; a statement that is skipped
    // between two objects leaves both.
    Scene("#version 3.7;\n"
          "#macro Ball(R) sphere { 0, R } #end\n"
          "sphere { <0, 0, 5>, 1 }\n"
          "union { Ball(1) box { 0, 1 } }\n"
          "union { Ball(2) Ball(3) split_union off }\n"
          "difference { box { -1, 1 } Ball(0.5) }\n"
          "blob { threshold 0.5 sphere { 0, 1, 1 } }\n"
          "#declare B = box { 0, 2 }\n"
          "object { B }\n");
    EXPECT_TRUE(Received(kError).empty()) << FirstError().text;
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{Skipped("blob")}));
    ASSERT_EQ(scene->objects.size(), 6u);
    for (const ObjectBase* o : scene->objects)
        EXPECT_EQ(o->Type & OBJ_CHILD, 0) << o->Type;
    EXPECT_NE(scene->objects[3]->Type & IS_CSG_OBJECT, 0);
    EXPECT_NE(scene->objects[4]->Type & OBJ_DIFFERENCE, 0);
}

TEST_F(ParseTaskTest, DeclaredValuesOfUnbuiltKindsAreSkippedAndDeclareNothing)
{
    Scene("#declare T = blob { threshold 1 sphere { 0, 1, 1 } }\n"
          "#declare N = 3;\n"
          "#debug \"done\\n\"\n");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{Skipped("blob")}));
    EXPECT_EQ(Debug(), (std::vector<std::string>{"done"}));
    const Sym_Table_Entry* n = parser->Find_Symbol(1, "N");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*static_cast<const double*>(n->Data), 3.0);

    // As a macro argument such a value leaves the parameter named but
    // without a value; as an array element it leaves the element empty.
    Scene("#macro M(A, B) #ifdef (A) #debug \"a\" #end #debug str(B, 0, 0) #end\n"
          "M(blob { }, 5)\n"
          "#declare R = array[2] { lathe { }, 4 }\n"
          "#ifdef (R[0]) #debug \"r0\" #end #debug str(R[1], 0, 0)\n");
    EXPECT_EQ(Texts(kWarning), (std::vector<std::string>{Skipped("blob"), Skipped("lathe")}));
    EXPECT_EQ(Debug(), (std::vector<std::string>{"a54"}));
}

TEST_F(ParseTaskTest, OldFormsWithoutHashRunAsDirectives)
{
    Scene("version 3.7;\ndeclare X = 4;\n#debug \"x\\n\"\n", 360);
    EXPECT_EQ(scene->languageVersion, 370);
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
    scene->declaredVariables = {
        {"W", "2.5"},  {"Big", "1.23457e+08"}, {"Junk", "abc"},
        {"Empty", ""}, {"S", "\"a\\u0022b\""}, {"P", "\"C:\\\\new\""},
    };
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
    EXPECT_EQ(Debug(), (std::vector<std::string>{"2.5abc"}));
}

// The scenes that come with the program parse without errors.
TEST_F(ParseTaskTest, ShippedScenesParse)
{
    {
        SCOPED_TRACE("benchmark");
        Scene(Benchmark_File);
        const auto lines = Debug();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Benchmark: reading the settings");
        EXPECT_EQ(lines.back(), "Benchmark: scene complete");
        EXPECT_TRUE(Received(kPossible).empty());
    }
    {
        SCOPED_TRACE("demo");
        std::ifstream in(QEL_TEST_SOURCE_DIR "/../demo/demo.qel", std::ios::binary);
        ASSERT_TRUE(in) << "demo scene not found";
        std::stringstream text;
        text << in.rdbuf();
        Scene(text.str());
        // Every statement of the demo is built: its seven shapes, its floor
        // and its two lights.
        EXPECT_EQ(Texts(kWarning), std::vector<std::string>{});
        EXPECT_TRUE(Received(kPossible).empty());
        EXPECT_EQ(scene->objects.size(), 10u);
    }
}

} // namespace
