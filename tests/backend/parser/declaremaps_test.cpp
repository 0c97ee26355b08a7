/*
 * Runs short scene texts that declare colour maps, blend maps and splines through a parser, then
 * checks what the symbol table holds. Reading the tokens carries out the declarations, so the
 * lookup helpers, which search table 1 by name, make sense only after the text has been read. The
 * checks turn on ownership: a map assigned to another name is shared and counted in its references
 * field, while a spline is copied, so pointer comparisons and counts show which of the two
 * happened. Texts that must fail go through ErrorText instead, which returns the message for
 * comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/math/splines.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;

// Declarations of colour maps, blend maps and splines, run through the
// tokenizer as a scene runs them.
class DeclareMapsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    DeclareMapsTest() : ParserText(u"maps.qel") {}

    // Reads the text to its end.
    void Run(const std::string& text)
    {
        Open(text);
        // The bound turns a tokenizer that never reports the end of the file into a test failure
        // instead of a hang.
        for (int i = 0; i < 100000; ++i)
        {
            parser->Get_Token();
            if (parser->CurrentToken().End_Of_File)
                return;
        }
        ADD_FAILURE() << "no end of file";
    }

    Sym_Table_Entry* Entry(const char* name) { return parser->Find_Symbol(1, name); }

    // Gives -1 for a name that is not in the table, which is how the tests see that an #undef or
    // the end of a macro removed it.
    int Kind(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        return e != nullptr ? e->Token_Number : -1;
    }

    // The cast does not look at the kind of the entry, so this is only for names that hold a map;
    // where that is in doubt, check Kind first. Spline below does check, and returns null for
    // another kind.
    Blend_Map_Struct* Map(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        return e != nullptr ? static_cast<Blend_Map_Struct*>(e->Data) : nullptr;
    }

    SPLINE* Spline(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        return e != nullptr && e->Token_Number == SPLINE_ID_TOKEN ? static_cast<SPLINE*>(e->Data) : nullptr;
    }

    Vector3d Vector(const char* name)
    {
        Sym_Table_Entry* e = Entry(name);
        if (e == nullptr || e->Token_Number != VECTOR_ID_TOKEN)
        {
            // The failure is recorded and a zero vector returned, so the caller can go on
            // comparing without a null pointer.
            ADD_FAILURE() << name << " is no vector";
            return Vector3d(0, 0, 0);
        }
        return *static_cast<const Vector3d*>(e->Data);
    }

    // The error text of a scene, without its "Parse Error: " prefix.
    std::string ErrorText(const std::string& text)
    {
        // The prefix is cut off only if it is there. Another text comes back whole, so the failed
        // comparison shows what was really reported.
        const std::string t = ErrorOf(text).text;
        const std::string head = "Parse Error: ";
        return t.compare(0, head.size(), head) == 0 ? t.substr(head.size()) : t;
    }
};

// The numbers are chosen for easy checks: the middle entry of M is pure red, and S runs in a
// straight line from <0, 0, 0> at 0 to <2, 4, 6> at 1, so S(0.5) is <1, 2, 3>.
const char* const kMaps = "#declare M = color_map { [0 rgb 0] [0.5 rgb <1, 0, 0>] [1 rgb 1] }\n"
                          "#declare SM = slope_map { [0 <0, 1>] [1 <1, 0>] }\n"
                          "#declare S = spline { linear_spline 0, <0, 0, 0>, 1, <2, 4, 6> }\n";

TEST_F(DeclareMapsTest, EachKindIsDeclaredAndUsed)
{
    // The semicolon is left out after SM on purpose of coverage: both forms of the assignment have
    // to be accepted for a map.
    Run(std::string(kMaps) + "#declare M2 = M;\n"
                             "#declare SM2 = SM\n"
                             "#declare S2 = S;\n"
                             "#declare V = S(0.5);\n"
                             "#declare W = S2(1);\n"
                             "#declare S3 = spline { S cubic_spline 2, <0, 0, 0> }\n");

    const struct
    {
        const char* name;
        int kind;
        int mapType;
        int entries;
    } maps[] = {
        {"M", COLOUR_MAP_ID_TOKEN, ColourBlendMap, 3},
        {"M2", COLOUR_MAP_ID_TOKEN, ColourBlendMap, 3},
        {"SM", SLOPE_MAP_ID_TOKEN, SlopeBlendMap, 2},
        {"SM2", SLOPE_MAP_ID_TOKEN, SlopeBlendMap, 2},
    };
    for (const auto& m : maps)
    {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(Kind(m.name), m.kind);
        ASSERT_NE(Map(m.name), nullptr);
        EXPECT_EQ(Map(m.name)->map_type, m.mapType);
        EXPECT_EQ(Map(m.name)->entry_count, m.entries);
    }
    // A map assigned from another is shared; a spline is copied.
    EXPECT_EQ(Map("M"), Map("M2"));
    // One reference is held by M and one by M2.
    EXPECT_EQ(Map("M")->references, 2);
    EXPECT_EQ(Map("SM"), Map("SM2"));
    // Entry 1 is [0.5 rgb <1, 0, 0>], whose first component is red. In the slope map below, entry
    // 0 is <0, 1>, so index 1 holds its slope.
    EXPECT_FLOAT_EQ(Map("M")->entries[1].vals.colour[0], 1.0f);
    EXPECT_DOUBLE_EQ(Map("SM")->entries[0].vals.point_slope[1], 1.0);

    ASSERT_NE(Spline("S"), nullptr);
    ASSERT_NE(Spline("S2"), nullptr);
    EXPECT_NE(Spline("S"), Spline("S2"));
    EXPECT_EQ(Spline("S2")->Number_Of_Entries, 2);
    EXPECT_EQ(Spline("S2")->Terms, 3);
    EXPECT_EQ(Vector("V"), Vector3d(1, 2, 3));
    EXPECT_EQ(Vector("W"), Vector3d(2, 4, 6));
    // A spline made from another leaves it as it was.
    ASSERT_NE(Spline("S3"), nullptr);
    // The keyword cubic_spline after S changes the type of the new spline only. Its three entries
    // are the two taken from S and the one added at 2.
    EXPECT_EQ(Spline("S3")->Type, CATMULL_ROM_SPLINE);
    EXPECT_EQ(Spline("S3")->Number_Of_Entries, 3);
    EXPECT_EQ(Spline("S")->Type, LINEAR_SPLINE);
    EXPECT_EQ(Spline("S")->Number_Of_Entries, 2);
}

TEST_F(DeclareMapsTest, DeclaredMapsStandInMapBodies)
{
    // Nothing has been read yet at this point. The first parse call reads through the declarations
    // on its way to the opening brace, so M is in the table only once that call returns.
    Open(std::string(kMaps) + "{ M } { SM }");
    Blend_Map_Struct* colours = parser->Parse_Colour_Map();
    EXPECT_EQ(colours, Map("M"));
    Blend_Map_Struct* slopes = parser->Parse_Blend_Map(SlopeBlendMap, 0);
    EXPECT_EQ(slopes, Map("SM"));
    // A parse call that meets a declared map returns the same record with one more reference: one
    // for SM and one for the caller.
    EXPECT_EQ(Map("SM")->references, 2);
    // The caller has to give its reference back. This lowers the count and leaves the declared map
    // alive, as the count of 1 for M shows.
    Destroy_Blend_Map(colours);
    Destroy_Blend_Map(slopes);
    EXPECT_EQ(Map("M")->references, 1);
}

// Keep holds on to the first map of M, so replacing M twice must not free it. The line S = S only
// works if the spline is copied before the old one is destroyed. S then changes from a spline to
// the map of Keep, which brings the references of that map to 2 again.
TEST_F(DeclareMapsTest, RedeclaredAndUndefinedValuesAreFreed)
{
    // Run under the sanitizers, these show no leak and no double free.
    Run(std::string(kMaps) + "#declare Keep = M;\n"
                             "#declare M = color_map { [0 rgb 1] }\n"
                             "#declare M = 1;\n"
                             "#declare SM = spline { 0, <1, 1> }\n"
                             "#declare S = S;\n"
                             "#declare S = color_map { Keep }\n"
                             "#undef SM\n"
                             "#local L = color_map { [0 rgb 0] }\n"
                             "#undef L\n");
    EXPECT_EQ(Kind("M"), FLOAT_ID_TOKEN);
    EXPECT_EQ(Kind("SM"), -1);
    EXPECT_EQ(Kind("L"), -1);
    ASSERT_EQ(Kind("S"), COLOUR_MAP_ID_TOKEN);
    EXPECT_EQ(Map("S"), Map("Keep"));
    EXPECT_EQ(Map("Keep")->references, 2);
    EXPECT_EQ(Map("Keep")->entry_count, 3);
}

TEST_F(DeclareMapsTest, MacroParametersByReferenceAndByValue)
{
    // R is written by both calls of At, so RS saves the first result, S(0.5) = <1, 2, 3>. The
    // second call passes an unnamed spline from <1, 1, 1> at 0 to <3, 3, 3> at 2; at 1 it is
    // halfway, which gives <2, 2, 2>. Local evaluates its own copy of S at 1, the end point <2, 4,
    // 6>.
    Run(std::string(kMaps) + "#macro SetMap(P) #declare P = color_map { [0 rgb 1] } #end\n"
                             "#macro Take(P) #declare Got = P; #end\n"
                             "#macro At(P, T) #declare R = P(T); #end\n"
                             "#macro Local(P) #local Q = P; #declare N = Q(1); #end\n"
                             "SetMap(M)\n"
                             "Take(color_map { [0 rgb 0] [1 rgb 1] })\n"
                             "Take(SM)\n"
                             "At(S, 0.5)\n"
                             "#declare RS = R;\n"
                             "At(spline { 0, <1, 1, 1> 2, <3, 3, 3> }, 1)\n"
                             "Local(S)\n");
    // By reference: the macro replaced the caller's map.
    ASSERT_EQ(Kind("M"), COLOUR_MAP_ID_TOKEN);
    // The new map has a single entry where the one from kMaps had three.
    EXPECT_EQ(Map("M")->entry_count, 1);
    // By value: the parameter's reference went with the macro's end.
    ASSERT_EQ(Kind("Got"), SLOPE_MAP_ID_TOKEN);
    // Got was first set from the unnamed colour map; the second Take replaced it with the map of
    // SM, now held by SM and Got.
    EXPECT_EQ(Map("Got"), Map("SM"));
    EXPECT_EQ(Map("SM")->references, 2);
    EXPECT_EQ(Kind("P"), -1);
    EXPECT_EQ(Vector("RS"), Vector3d(1, 2, 3));
    EXPECT_EQ(Vector("R"), Vector3d(2, 2, 2));
    EXPECT_EQ(Vector("N"), Vector3d(2, 4, 6));
}

TEST_F(DeclareMapsTest, ArraysOfMapsAndSplines)
{
    // SB is copied before SA[0] is replaced. SA[0](0) therefore gives the new <7, 7, 7>, while
    // SB[0] still is the copy of S and gives <2, 4, 6> at 1.
    Run(std::string(kMaps) + "#declare A = array[2] { color_map { [0 rgb 0] }, M }\n"
                             "#declare B = A;\n"
                             "#declare SA = array[2] { S, spline { 0, <5, 5, 5> } }\n"
                             "#declare SB = SA;\n"
                             "#declare V = SB[1](0);\n"
                             "#declare SA[0] = spline { 0, <7, 7, 7> }\n"
                             "#declare V0 = SA[0](0);\n"
                             "#declare W0 = SB[0](1);\n");
    ASSERT_EQ(Kind("B"), ARRAY_ID_TOKEN);
    auto* a = static_cast<Parser::QEL_ARRAY*>(Entry("A")->Data);
    auto* b = static_cast<Parser::QEL_ARRAY*>(Entry("B")->Data);
    EXPECT_EQ(a->Type, COLOUR_MAP_ID_TOKEN);
    // The copied array shares the maps: M is held by M, A[1] and B[1].
    EXPECT_EQ(a->DataPtrs[1], Map("M"));
    EXPECT_EQ(b->DataPtrs[1], Map("M"));
    EXPECT_EQ(Map("M")->references, 3);
    // This map has no name of its own, so its two references are A[0] and B[0].
    EXPECT_EQ(static_cast<Blend_Map_Struct*>(a->DataPtrs[0])->references, 2);
    EXPECT_EQ(Vector("V"), Vector3d(5, 5, 5));
    EXPECT_EQ(Vector("V0"), Vector3d(7, 7, 7));
    EXPECT_EQ(Vector("W0"), Vector3d(2, 4, 6));
}

TEST_F(DeclareMapsTest, Errors)
{
    // The later cases concern kinds: a colour map is refused in a pigment map, the first element
    // of an array fixes the kind of the others, and a spline without a call after it cannot stand
    // in an expression. The text is a std::string because some cases put kMaps in front.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        // An entry holds a body, not a block with its keyword.
        {"#declare P = pigment_map { [0 pigment { rgb 1 }] }", "Expected ']', pigment found instead"},
        {"#declare P = normal_map { [0 normal { bumps }] }", "Expected ']', normal found instead"},
        {"#declare P = texture_map { [0 texture { }] }", "Expected ']', texture found instead"},
        {"#declare P = density_map { [0 density { }] }", "Expected ']', density found instead"},
        {"#declare P = pigment_map { }", "Must have at least one entry in map."},
        {"#declare M = color_map { }", "Must have at least one color in color map."},
        {"#declare S = spline { }", "Spline must have at least one entry."},
        {"#declare S = spline { 0, <1, 1> 1, <2, 2>", "No matching } in 'spline', End of File found instead"},
        {"#declare S = spline 0, <1, 1> }", "Missing { after 'spline', float function 'float constant' found "
                                            "instead"},
        {"#declare M = color_map { [0 rgb 1] }\n#declare P = pigment_map { M }", "Wrong identifier type"},
        {std::string(kMaps) + "#declare A = array[2] { M, 1 }",
         "Attempted to redefine colour map identifier as float identifier."},
        {std::string(kMaps) + "#declare A = array[2] { S, M }",
         "Attempted to redefine spline identifier as colour map identifier."},
        {std::string(kMaps) + "#declare V = S;\n#declare U = V + 1;",
         "Identifier expected, incomplete function call or spline call found instead."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorText(c.text), c.error);
    }
}

} // namespace
