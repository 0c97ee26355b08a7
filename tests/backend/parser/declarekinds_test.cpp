#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/scenedata.h"
#include "qelmem.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;

// Declarations of every kind of value, run through the tokenizer as a scene
// runs them.
class DeclareKindsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    DeclareKindsTest() : ParserText(u"kinds.qel") {}

    // Reads the text to its end; it must not fail.
    void Run(const std::string& text, int version = 370)
    {
        Open(text, version);
        ReadToEnd();
        EXPECT_TRUE(Received(qel_test::parser_messages::kError).empty()) << FirstError().text;
    }

    // The error of the text, without its "Parse Error: " prefix.
    std::string ErrorText(const std::string& text, int version = 370)
    {
        Open(text, version);
        return WithoutErrorPrefix(ErrorOf([&] { ReadToEnd(); }).text);
    }

    void* Data(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        return e != nullptr ? e->Data : nullptr;
    }

    double Float(const char* name)
    {
        if (Kind(name) != FLOAT_ID_TOKEN || Data(name) == nullptr)
        {
            ADD_FAILURE() << name << " is no float";
            return -1.0;
        }
        return *static_cast<const double*>(Data(name));
    }

    const RGBFTColour& Colour(const char* name)
    {
        static const RGBFTColour none(-1.0f, -1.0f, -1.0f, -1.0f, -1.0f);
        if (Kind(name) != COLOUR_ID_TOKEN || Data(name) == nullptr)
        {
            ADD_FAILURE() << name << " is no colour";
            return none;
        }
        return *static_cast<const RGBFTColour*>(Data(name));
    }

    static const Parser::QEL_ARRAY* Array(void* data) { return static_cast<const Parser::QEL_ARRAY*>(data); }
};

// One value of each kind a declaration can make, and whether a copy of it
// shares the record (maps are reference-counted) or owns a new one.
struct KindCase
{
    const char* value;
    int kind;
    bool shared;
};

const std::vector<KindCase>& EveryKind()
{
    static const std::vector<KindCase> cases = {
        {"1.5;", FLOAT_ID_TOKEN, false},
        {"<1, 2>;", UV_ID_TOKEN, false},
        {"<1, 2, 3>;", VECTOR_ID_TOKEN, false},
        {"<1, 2, 3, 4>;", VECTOR_4D_ID_TOKEN, false},
        {"rgbft <1, 0.5, 0.25, 0, 0.125>;", COLOUR_ID_TOKEN, false},
        {"\"text\";", STRING_ID_TOKEN, false},
        {"camera { location <0, 1, -3> }", CAMERA_ID_TOKEN, false},
        {"colour_map { [0 rgb 0] [1 rgb 1] }", COLOUR_MAP_ID_TOKEN, true},
        {"pigment_map { [0 rgb 0] [1 rgb 1] }", PIGMENT_MAP_ID_TOKEN, true},
        {"normal_map { [0 bumps] [1 dents] }", NORMAL_MAP_ID_TOKEN, true},
        {"slope_map { [0 <0, 1>] [1 <1, 0>] }", SLOPE_MAP_ID_TOKEN, true},
        {"texture_map { [0 pigment { rgb 0 }] [1 pigment { rgb 1 }] }", TEXTURE_MAP_ID_TOKEN, true},
        {"density_map { [0 rgb 0] [1 rgb 1] }", DENSITY_MAP_ID_TOKEN, true},
        {"finish { diffuse 0.5 }", FINISH_ID_TOKEN, false},
        {"sphere { 0, 1 }", OBJECT_ID_TOKEN, false},
        {"light_source { 0, 1 }", OBJECT_ID_TOKEN, false},
        {"pigment { rgb 1 }", PIGMENT_ID_TOKEN, false},
        {"density { spherical }", DENSITY_ID_TOKEN, false},
        {"texture { pigment { rgb 1 } } texture { pigment { rgbt 0.5 } }", TEXTURE_ID_TOKEN, false},
        {"normal { bumps 0.5 }", TNORMAL_ID_TOKEN, false},
        {"transform { translate x }", TRANSFORM_ID_TOKEN, false},
        {"rainbow { angle 42 width 5 distance 100 direction <0, 0, 1> colour_map { [0 rgb 1] [1 rgb 0] } }",
         RAINBOW_ID_TOKEN, false},
        {"fog { distance 10 rgb 1 }", FOG_ID_TOKEN, false},
        {"sky_sphere { pigment { rgb 1 } }", SKYSPHERE_ID_TOKEN, false},
        {"media { absorption 1 }", MEDIA_ID_TOKEN, false},
        {"interior { ior 1.5 }", INTERIOR_ID_TOKEN, false},
        {"material { texture { pigment { rgb 1 } } }", MATERIAL_ID_TOKEN, false},
        {"array[2] { 1, 2 }", ARRAY_ID_TOKEN, false},
        {"spline { linear_spline 0, <0, 0, 0> 1, <1, 1, 1> }", SPLINE_ID_TOKEN, false},
    };
    return cases;
}

TEST_F(DeclareKindsTest, EveryKindIsDeclaredCopiedAliasedAndFreed)
{
    for (const KindCase& c : EveryKind())
    {
        SCOPED_TRACE(c.value);
        const std::int64_t before = mem_stats_current_mem_usage();
        Run(std::string("#declare A = ") + c.value +
            "\n"
            "#declare B = A;\n"
            // A #local shadows the global in the macro; a #declare there
            // assigns the global.
            "#macro Shadow() #local A = 1; #declare InMacro = A; #declare G = A; #end\n"
            "#declare G = 0;\n"
            "Shadow()\n"
            // A lone identifier is passed by reference, also on through a
            // second macro: the callers' C and E become floats.
            "#macro Assign(P) #declare Got = P; #declare P = 7; #end\n"
            "#macro Outer(P) Assign(P) #end\n"
            "#declare C = A;\n"
            "Assign(C)\n"
            "#declare E = A;\n"
            "Outer(E)\n"
            // An array fixes its element kind with the first element.
            "#declare Arr = array[2]\n"
            "#declare Arr[0] = A;\n"
            "#declare Arr[1] = B;\n"
            "#declare Arr2 = Arr;\n"
            "#declare Gone = A;\n"
            "#undef Gone\n");
        ASSERT_EQ(Kind("A"), c.kind);
        ASSERT_NE(Data("A"), nullptr);
        ASSERT_EQ(Kind("B"), c.kind);
        EXPECT_EQ(Data("B") == Data("A"), c.shared);
        EXPECT_EQ(Kind("Got"), c.kind);
        EXPECT_EQ(Data("Got") == Data("A"), c.shared);
        EXPECT_EQ(Float("InMacro"), 1.0);
        EXPECT_EQ(Float("G"), 1.0);
        EXPECT_EQ(Float("C"), 7.0);
        EXPECT_EQ(Float("E"), 7.0);
        EXPECT_EQ(Kind("P"), -1);
        EXPECT_EQ(Kind("Gone"), -1);

        ASSERT_EQ(Kind("Arr"), ARRAY_ID_TOKEN);
        ASSERT_EQ(Kind("Arr2"), ARRAY_ID_TOKEN);
        const Parser::QEL_ARRAY* arr = Array(Data("Arr"));
        const Parser::QEL_ARRAY* arr2 = Array(Data("Arr2"));
        EXPECT_EQ(arr->Type, c.kind);
        EXPECT_EQ(arr2->Type, c.kind);
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_NE(arr2->DataPtrs[i], nullptr);
            EXPECT_EQ(arr2->DataPtrs[i] == arr->DataPtrs[i], c.shared);
        }
        Close();
        EXPECT_EQ(mem_stats_current_mem_usage(), before);
    }
}

TEST_F(DeclareKindsTest, ArrayElementsKeepTheirKind)
{
    for (const KindCase& c : EveryKind())
    {
        SCOPED_TRACE(c.value);
        // A value of another kind: a string, or a float for a string.
        const bool isString = c.kind == STRING_ID_TOKEN;
        const std::string other = isString ? "1;" : "\"s\";";
        const std::string otherWord = isString ? "float identifier" : "string identifier";
        const std::int64_t before = mem_stats_current_mem_usage();
        EXPECT_EQ(ErrorText(std::string("#declare Arr = array[2]\n#declare Arr[0] = ") + c.value +
                            "\n#declare Arr[0] = " + other),
                  std::string("Attempted to redefine ") + Parser::Get_Token_String(c.kind) + " as " +
                      otherWord + ".");
        // The element keeps its value; an ordinary identifier changes kind.
        const Parser::QEL_ARRAY* arr = Array(Data("Arr"));
        ASSERT_NE(arr, nullptr);
        EXPECT_EQ(arr->Type, c.kind);
        EXPECT_NE(arr->DataPtrs[0], nullptr);
        Run(std::string("#declare X = ") + c.value + "\n#declare X = " + other);
        EXPECT_EQ(Kind("X"), isString ? FLOAT_ID_TOKEN : STRING_ID_TOKEN);
        Close();
        EXPECT_EQ(mem_stats_current_mem_usage(), before);
    }
}

TEST_F(DeclareKindsTest, LoneIdentifiersAreFoundAfterAnyNumberOfTokens)
{
    // The test that a right-hand side is an identifier alone must hold
    // wherever the scene's running token count stands, also across its
    // progress window of 2500 tokens.
    for (int filler = 2400; filler <= 2510; ++filler)
    {
        SCOPED_TRACE(filler);
        std::string text = "#declare S = spline { linear_spline 0, <0, 0, 0> 1, <1, 1, 1> }\n"
                           "#macro Set(P) #declare P = 2; #end\n"
                           "#declare F = 1;\n";
        for (int i = 0; i < filler; ++i)
            text += "0 ";
        text += "\n#declare S2 = S;\nSet(F)\n";
        Run(text);
        EXPECT_EQ(Kind("S2"), SPLINE_ID_TOKEN);
        EXPECT_EQ(Float("F"), 2.0);
    }
}

TEST_F(DeclareKindsTest, OldColourSyntaxTakesComponentsButNoOperators)
{
    // Below 3.5 a colour identifier on the right is the colour syntax: the
    // component keywords after it change the copy.
    Run("#declare C = rgb <0.5, 0.25, 1>;\n"
        "#declare D = C filter 0.5 green 1;\n"
        "#declare E = colour C transmit 0.25\n",
        310);
    EXPECT_EQ(Colour("C").green(), 0.25f);
    EXPECT_EQ(Colour("D").red(), 0.5f);
    EXPECT_EQ(Colour("D").green(), 1.0f);
    EXPECT_EQ(Colour("D").filter(), 0.5f);
    EXPECT_EQ(Colour("E").transmit(), 0.25f);
    EXPECT_EQ(Colour("E").filter(), 0.0f);

    // Every component keyword sets its own channel; alpha is filter with a
    // warning, and gray takes no value.
    Run("#declare C = rgb <0.5, 0.25, 1>;\n"
        "#declare D = C red 0.125 blue 0.75 gray transmit 0.375 alpha 0.625\n",
        310);
    EXPECT_EQ(Colour("D").red(), 0.125f);
    EXPECT_EQ(Colour("D").green(), 0.25f);
    EXPECT_EQ(Colour("D").blue(), 0.75f);
    EXPECT_EQ(Colour("D").filter(), 0.625f);
    EXPECT_EQ(Colour("D").transmit(), 0.375f);
    EXPECT_EQ(Texts(qel_test::parser_messages::kWarning),
              std::vector<std::string>{"Parse Warning: Keyword ALPHA discontinued. Use FILTER instead."});

    // It takes no operators there; from 3.5 on the identifier starts an
    // expression.
    Open("#declare C = rgb 1;\n#declare D = C * 0.5;\n", 310);
    ReadToEnd();
    EXPECT_EQ(Colour("D").red(), 1.0f);
    Run("#declare C = rgb 1;\n#declare D = C * 0.5;\n", 350);
    EXPECT_EQ(Colour("D").red(), 0.5f);
}

TEST_F(DeclareKindsTest, DeclaredSplinesAreAnExperimentalFeature)
{
    // The scene's report at its end names the feature of this bit.
    Run("#declare F = 1;\n#declare C = F;");
    EXPECT_EQ(parser->experimentalFlags, 0u);
    Run("#declare S = spline { linear_spline 0, <0, 0, 0> 1, <1, 1, 1> }\n");
    EXPECT_EQ(parser->experimentalFlags, 0x08u);
}

TEST_F(DeclareKindsTest, AValueOfAKindWithoutADestroyRuleIsAnError)
{
    Open("", 370);
    double value = 1.0;
    // A reserved word's token number is no identifier kind.
    EXPECT_EQ(WithoutErrorPrefix(ErrorOf([&] { parser->Destroy_Ident_Data(&value, SPHERE_TOKEN); }).text),
              "Do not know how to free memory for identifier type " + std::to_string(SPHERE_TOKEN));
}

} // namespace
