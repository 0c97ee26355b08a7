/*
 * Feeds short scene-language bodies to the parser in-process and compares the records it fills,
 * the token it stops at, and its error and warning texts with expected values. A text is opened,
 * parsed into a pigment, normal or texture record held by the fixture, and then examined; the
 * error helpers run the same parse inside a catcher and return message, line and column. Since the
 * records are shared fixture state, a reference obtained from one parse is valid just until the
 * next one replaces the record. Parser settings and symbols are put in place between opening the
 * text and parsing it. Some tests fill a record by hand first, to reach modifiers, closing checks
 * or replacement of old contents.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "testsupport/parsertext.h"

namespace
{

using namespace qel;
using qel_test::parser_messages::kWarning;

// Pigment, normal and pattern bodies parsed in-process: the text is the body
// after its '{', and the closing '}' must be the token the parser leaves.
class PatternsTest : public ::testing::Test, public qel_test::ParserText
{
protected:
    PatternsTest() : ParserText(u"patterns.qel") {}
    ~PatternsTest() override
    {
        // A test may leave some of these pointers null, so the fixture relies on the Destroy
        // functions accepting null. The helpers do the same on their first call.
        Close();
        Destroy_Pigment(pigment);
        Destroy_Tnormal(normal);
        Destroy_Textures(texture);
    }

    // The record parsed last; replaced by every call.
    Pigment_Struct* pigment = nullptr;
    Tnormal_Struct* normal = nullptr;
    Texture_Struct* texture = nullptr;

    // Takes one token from the stream and checks it, so it is called once per successful parse. A
    // parser that stopped too early, or swallowed the brace itself, shows up here.
    void ExpectClosingBrace()
    {
        parser->Get_Token();
        EXPECT_EQ(parser->CurrentToken().Token_Id, RIGHT_CURLY_TOKEN);
    }

    // Returns a reference to the fixture's own record. The next call destroys that record, so
    // finish the checks on one result before asking for another.
    const Pigment_Struct& Pigment(const std::string& text)
    {
        Destroy_Pigment(pigment);
        pigment = Create_Pigment();
        Open(text + " }");
        // The address of the pointer is passed because an identifier standing first in the body
        // can put another record in its place; the member is read again afterwards for the return
        // value.
        parser->Parse_Pigment(&pigment);
        ExpectClosingBrace();
        return *pigment;
    }

    // A normal parsed from a null start.
    const Tnormal_Struct& Normal(const std::string& text)
    {
        Destroy_Tnormal(normal);
        // The null must be set after the destroy: it keeps the freed record from being used, and
        // it makes Parse_Tnormal create the record itself.
        normal = nullptr;
        Open(text + " }");
        parser->Parse_Tnormal(&normal);
        ExpectClosingBrace();
        return *normal;
    }

    // The error text (without its "Parse Error: " prefix), line and column.
    struct Error
    {
        std::string text;
        std::int64_t line = -1;
        std::int64_t column = -1;
    };

    // The prefix is cut just when the text really starts with it; any other text comes back whole,
    // so a differently worded failure is still readable in the test output.
    static Error Stripped(const Failure& f)
    {
        const std::string head = "Parse Error: ";
        const std::string text =
            f.text.compare(0, head.size(), head) == 0 ? f.text.substr(head.size()) : f.text;
        return Error{text, f.line, f.column};
    }

    // kind 0 pigment, 1 normal, 4 texture, 7 density.
    Error ErrorIn(int kind, const std::string& text)
    {
        // The text is opened outside the catcher, so the lambda covers the parse alone. The added
        // brace matters for the columns: a check made when the body closes is reported at that
        // brace, one space after the text.
        Open(text + " }");
        return Stripped(ErrorOf(
            [&]
            {
                // Normals go through Parse_Tnormal from a null start, while the other kinds call
                // Parse_Pattern directly on a new record. The default branch serves both pigment
                // and density, since kind is passed on and the record type is the same.
                switch (kind)
                {
                case NormalBlendMap:
                    // Whatever a failed parse leaves in the record stays with the fixture, and is
                    // freed by the next call or by the destructor.
                    Destroy_Tnormal(normal);
                    normal = nullptr;
                    parser->Parse_Tnormal(&normal);
                    break;
                case TextureBlendMap:
                    Destroy_Textures(texture);
                    texture = Create_Texture();
                    parser->Parse_Pattern(&texture->pattern, TextureBlendMap);
                    break;
                default:
                    Destroy_Pigment(pigment);
                    pigment = Create_Pigment();
                    parser->Parse_Pattern(&pigment->pattern, kind);
                    break;
                }
            }));
    }

    // A pigment record of a pattern whose keyword is refused until the
    // pattern is built, made by hand so that its modifiers and closing checks
    // can be reached.
    void Unbuilt(unsigned short type)
    {
        // Parsing bozo gives a complete record, and then just the type is changed. The values in
        // vals are not set up for the new type, so the test has to fill those that the closing
        // checks will read.
        Pigment("bozo");
        pigment->pattern.type = type;
    }

    // Parses the body into the pigment as it stands, so that a test may set
    // the record up first.
    void Reparse(const std::string& text)
    {
        // With an empty text the body is just the closing brace, so the parse amounts to the
        // closing checks on the record as the test left it.
        Open(text + " }");
        parser->Parse_Pattern(&pigment->pattern, PigmentBlendMap);
        ExpectClosingBrace();
    }

    Error ReparseError(const std::string& text)
    {
        // Works on the existing record like Reparse, but expects no closing brace, because the
        // parse ends at the error.
        Open(text + " }");
        return Stripped(ErrorOf([&] { parser->Parse_Pattern(&pigment->pattern, PigmentBlendMap); }));
    }

    std::vector<std::string> Warnings()
    {
        // Keeps what follows the first colon and space, so the tests compare the message without
        // its leading label.
        std::vector<std::string> out;
        for (const std::string& t : Texts(kWarning))
            out.push_back(t.substr(t.find(": ") + 2));
        return out;
    }
};

TEST_F(PatternsTest, KeywordsWithoutParametersSetOnlyTheType)
{
    // These keywords take no value, so the rest of the record must still hold the starting
    // settings: ramp wave, frequency 1, no map and no warps.
    const struct
    {
        const char* word;
        unsigned short type;
    } cases[] = {
        {"aoi", AoiPattern},         {"bozo", BozoPattern},           {"boxed", BoxedPattern},
        {"bumps", BumpsPattern},     {"cells", CellsPattern},         {"cylindrical", CylindricalPattern},
        {"dents", DentsPattern},     {"granite", GranitePattern},     {"leopard", LeopardPattern},
        {"onion", OnionPattern},     {"planar", PlanarPattern},       {"radial", RadialPattern},
        {"ripples", RipplesPattern}, {"spherical", SphericalPattern}, {"spotted", SpottedPattern},
        {"waves", WavesPattern},     {"wrinkles", WrinklesPattern},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.word);
        const Pigment_Struct& p = Pigment(c.word);
        EXPECT_EQ(p.pattern.type, c.type);
        EXPECT_EQ(p.pattern.wave_type, RampWave);
        EXPECT_EQ(p.pattern.frequency, 1.0f);
        EXPECT_EQ(p.pattern.blend_map, nullptr);
        EXPECT_EQ(p.pattern.warps, nullptr);
    }
}

TEST_F(PatternsTest, KeywordsWithParameters)
{
    // Marble and wood select the triangle wave by themselves, unlike the plain keywords of the
    // test above, which stay with the ramp wave.
    const Pigment_Struct& marble = Pigment("marble");
    EXPECT_EQ(marble.pattern.type, MarblePattern);
    EXPECT_EQ(marble.pattern.wave_type, TriangleWave);

    const Pigment_Struct& wood = Pigment("wood");
    EXPECT_EQ(wood.pattern.type, WoodPattern);
    EXPECT_EQ(wood.pattern.wave_type, TriangleWave);

    // The arm count is cut towards zero, so -5.9 gives -5 and not -6. A negative count is
    // accepted.
    const Pigment_Struct& spiral = Pigment("spiral2 -5.9");
    EXPECT_EQ(spiral.pattern.type, Spiral2Pattern);
    EXPECT_EQ(spiral.pattern.vals.arms, -5);
    EXPECT_EQ(spiral.pattern.wave_type, TriangleWave);

    // The gradient is stored as a unit vector: <0, 3, 4> has length 5, which gives 0, 0.6 and 0.8.
    // The comparison allows for rounding in the division.
    const Pigment_Struct& gradient = Pigment("gradient <0, 3, 4>");
    EXPECT_EQ(gradient.pattern.type, GradientPattern);
    EXPECT_DOUBLE_EQ(gradient.pattern.vals.gradient[0], 0.0);
    EXPECT_DOUBLE_EQ(gradient.pattern.vals.gradient[1], 0.6);
    EXPECT_DOUBLE_EQ(gradient.pattern.vals.gradient[2], 0.8);

    // Quilted sets the frequency to 0, where the plain keywords leave it at 1.
    const Pigment_Struct& quilted = Pigment("quilted");
    EXPECT_EQ(quilted.pattern.type, QuiltedPattern);
    EXPECT_EQ(quilted.pattern.vals.quilted.control0, 1.0f);
    EXPECT_EQ(quilted.pattern.vals.quilted.control1, 1.0f);
    EXPECT_EQ(quilted.pattern.frequency, 0.0f);

    // Facets is read through a normal because the keyword is refused in a pigment; KeywordErrors
    // covers that refusal.
    const Tnormal_Struct& facets = Normal("facets");
    EXPECT_EQ(facets.pattern.type, FacetsPattern);
    EXPECT_EQ(facets.pattern.vals.facets.size, 0.1);
    EXPECT_EQ(facets.pattern.vals.facets.coords, 0.0);
    EXPECT_EQ(facets.pattern.vals.facets.metric, 2.0);
}

TEST_F(PatternsTest, FractalAndCrackleKeywordsReadTheirValuesAndDefaults)
{
    // The iteration count drops its fraction, 30.9 becoming 30. Exponent, interior and exterior
    // are not given here, so the remaining checks show their defaults.
    const Pigment_Struct& julia = Pigment("julia <0.3, -0.5>, 30.9");
    EXPECT_EQ(julia.pattern.type, JuliaPattern);
    const auto& f = julia.pattern.vals.fractal;
    EXPECT_EQ(f.fractal_parameter[0], 0.3);
    EXPECT_EQ(f.fractal_parameter[1], -0.5);
    EXPECT_EQ(f.iterations, 30);
    EXPECT_EQ(f.exponent, 2);
    EXPECT_EQ(f.interior_type, 0);
    EXPECT_EQ(f.exterior_type, 1);
    EXPECT_EQ(f.interior_factor, 1.0);
    EXPECT_EQ(f.exterior_factor, 1.0);

    // An exponent of 7 turns plain mandel into the general MandelXPattern, with the 7 kept in the
    // record. The checks through pigment read the same record that the call just returned.
    EXPECT_EQ(Pigment("mandel 12 exponent 7").pattern.type, MandelXPattern);
    EXPECT_EQ(pigment->pattern.vals.fractal.exponent, 7);
    // The magnet number and the word after it together choose the type. These types store exponent
    // 0, not the 2 of an ordinary julia.
    EXPECT_EQ(Pigment("magnet 1 mandel 10").pattern.type, Magnet1MandelPattern);
    EXPECT_EQ(pigment->pattern.vals.fractal.exponent, 0);
    EXPECT_EQ(Pigment("magnet 2 julia <1, 2> 10").pattern.type, Magnet2JuliaPattern);
    EXPECT_EQ(pigment->pattern.vals.fractal.fractal_parameter[1], 2.0);
    EXPECT_EQ(pigment->pattern.vals.fractal.iterations, 10);

    const Pigment_Struct& crackle = Pigment("crackle");
    EXPECT_EQ(crackle.pattern.type, CracklePattern);
    const auto& c = crackle.pattern.vals.crackle;
    // The three form values are copied into a vector so that one comparison covers them and a
    // failure prints them together.
    EXPECT_EQ(std::vector<double>(c.form, c.form + 3), (std::vector<double>{-1, 1, 0}));
    EXPECT_EQ(c.metric, 2.0);
    EXPECT_EQ(c.offset, 0.0);
    EXPECT_EQ(c.solid, 0);

    // The magnet rows fail on the number or on the word after it. The others give counts outside a
    // 32-bit int, whose upper limit is 2147483647: 3e9 and 1e10 lie above it and -1e12 below the
    // lower one, so the range has to be tested before the conversion.
    const std::pair<const char*, const char*> errors[] = {
        {"magnet 3 julia <0, 0> 10", "Invalid magnet-julia pattern type found. Valid types are 1 and 2."},
        {"magnet 0 mandel 10", "Invalid magnet-mandel pattern type found. Valid types are 1 and 2."},
        {"magnet 1 bozo 10", "Invalid magnet pattern found. Valid types are 'mandel' and 'julia'."},
        {"mandel 3e9", "Fractal iteration count is out of integer range."},
        {"julia <0, 0>, -1e12", "Fractal iteration count is out of integer range."},
        {"magnet 1 mandel 1e10", "Fractal iteration count is out of integer range."},
    };
    for (const auto& [text, message] : errors)
        EXPECT_EQ(ErrorIn(PigmentBlendMap, text).text, message) << text;
}

TEST_F(PatternsTest, ColourKeywordsMakeAPlainPigment)
{
    // The fourth number of rgbt is transmit, so 0.5 lands in the fifth channel and filter, the
    // fourth, stays 0.
    const Pigment_Struct& rgb = Pigment("rgbt <0.25, 0.5, 0.75, 0.5>");
    EXPECT_EQ(rgb.pattern.type, PlainPattern);
    EXPECT_EQ(rgb.colour, RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, 0.5f));

    // The declaration stands inside the pigment body, so it must be carried out before the parser
    // looks for the first item, which is then the identifier C.
    const Pigment_Struct& named = Pigment("#declare C = rgb <0, 1, 0>; C");
    EXPECT_EQ(named.pattern.type, PlainPattern);
    EXPECT_EQ(named.colour, RGBFTColour(0.0f, 1.0f, 0.0f, 0.0f, 0.0f));

    const Pigment_Struct& keyword = Pigment("color red 1");
    EXPECT_EQ(keyword.colour, RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f));

    // A density is a pigment record too.
    Destroy_Pigment(pigment);
    pigment = Create_Pigment();
    Open("rgb 0.5 }");
    // Just the address of the pattern is handed over, yet the colour that changes is the
    // surrounding pigment's. With this kind the pattern must therefore be the member of a real
    // pigment.
    parser->Parse_Pattern(&pigment->pattern, DensityBlendMap);
    EXPECT_EQ(pigment->pattern.type, PlainPattern);
    EXPECT_EQ(pigment->colour.red(), 0.5f);
}

TEST_F(PatternsTest, ListPatternsTakeTheirDefaultsOrTheGivenColours)
{
    const Pigment_Struct& plain = Pigment("checker");
    EXPECT_EQ(plain.pattern.type, CheckerPattern);
    EXPECT_EQ(plain.pattern.frequency, 0.0f);
    // The map pointer and the entry count are asserted before the loop, since the loop would
    // otherwise read through a null map or past its end.
    ASSERT_NE(plain.pattern.blend_map, nullptr);
    ASSERT_EQ(plain.pattern.blend_map->entry_count, 2);
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(plain.pattern.blend_map->entries[i].vals.colour[c],
                      Check_Default_Map.entries[i].vals.colour[c]);

    // Two colours are given for a pattern of three. Entries 0 and 1 take them, and entry 2 is
    // filled from the default hexagon map.
    const Pigment_Struct& given = Pigment("hexagon rgb <1, 0, 0>, rgb <0, 1, 0>");
    EXPECT_EQ(given.pattern.type, HexagonPattern);
    ASSERT_NE(given.pattern.blend_map, nullptr);
    ASSERT_EQ(given.pattern.blend_map->entry_count, 3);
    EXPECT_EQ(given.pattern.blend_map->entries[0].vals.colour[0], 1.0f);
    EXPECT_EQ(given.pattern.blend_map->entries[1].vals.colour[1], 1.0f);
    EXPECT_EQ(given.pattern.blend_map->entries[2].vals.colour[0], Hex_Default_Map.entries[2].vals.colour[0]);

    // The count is the number of entries each keyword needs, and it must be complete even when no
    // colour is given.
    const struct
    {
        const char* word;
        unsigned short type;
        int count;
    } lists[] = {{"brick", BrickPattern, 2},
                 {"cubic", CubicPattern, 6},
                 {"square", SquarePattern, 4},
                 {"triangular", TriangularPattern, 6},
                 {"hexagon", HexagonPattern, 3}};
    for (const auto& l : lists)
    {
        SCOPED_TRACE(l.word);
        const Pigment_Struct& p = Pigment(l.word);
        EXPECT_EQ(p.pattern.type, l.type);
        EXPECT_EQ(p.pattern.frequency, 0.0f);
        ASSERT_NE(p.pattern.blend_map, nullptr);
        EXPECT_EQ(p.pattern.blend_map->entry_count, l.count);
    }
}

TEST_F(PatternsTest, UvMappingHoldsOneItemOfTheRecordsKind)
{
    Pigment("bozo");
    // The old map holds two plain colours, while uv_mapping needs one entry that is a pigment.
    // Finding one pigment entry afterwards shows that the old map was replaced, not reused.
    pigment->pattern.blend_map = Copy_Blend_Map(&Check_Default_Map);
    Reparse("uv_mapping checker rgb 1, rgb 0");
    EXPECT_EQ(pigment->pattern.type, UVMappingPattern);
    const Blend_Map_Struct* map = pigment->pattern.blend_map;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->map_type, PigmentBlendMap);
    ASSERT_EQ(map->entry_count, 1);
    EXPECT_EQ(map->entries[0].vals.pigment->pattern.type, CheckerPattern);

    // The 0.3 belongs to the inner bumps normal, so it is looked up in the map entry and not in
    // the outer record.
    const Tnormal_Struct& n = Normal("uv_mapping bumps 0.3");
    EXPECT_EQ(n.pattern.type, UVMappingPattern);
    ASSERT_NE(n.pattern.blend_map, nullptr);
    EXPECT_EQ(n.pattern.blend_map->map_type, NormalBlendMap);
    EXPECT_EQ(n.pattern.blend_map->entries[0].vals.tnormal->amount, 0.3f);
}

TEST_F(PatternsTest, ListPatternReplacesTheOldMapAndResetsANormalsDelta)
{
    // A pigment already patterned: the new list takes the old map's place.
    Pigment("square rgb 1");
    // Square left four entries, so a count of two shows that the list was built anew rather than
    // written over the first entries.
    Reparse("checker rgb <0, 0, 1>");
    ASSERT_NE(pigment->pattern.blend_map, nullptr);
    EXPECT_EQ(pigment->pattern.blend_map->entry_count, 2);
    EXPECT_EQ(pigment->pattern.blend_map->entries[0].vals.colour[2], 1.0f);

    Destroy_Tnormal(normal);
    normal = Create_Tnormal();
    // A delta other than the usual 0.02 is set first; otherwise the reset by the list keyword
    // could not be seen. The normal is passed in ready-made, because the Normal helper would start
    // from null and lose this value.
    normal->delta = 0.5f;
    Open("checker }");
    parser->Parse_Tnormal(&normal);
    EXPECT_EQ(normal->pattern.type, CheckerPattern);
    EXPECT_EQ(normal->delta, 0.02f);
    // A normal list without items has no map.
    EXPECT_EQ(normal->pattern.blend_map, nullptr);
}

TEST_F(PatternsTest, BrickKeepsItsSizeAndMortarWhenAlreadyABrick)
{
    Pigment("brick");
    EXPECT_EQ(pigment->pattern.vals.brick.brick_size[0], 8.0);
    EXPECT_EQ(pigment->pattern.vals.brick.brick_size[1], 3.0);
    EXPECT_EQ(pigment->pattern.vals.brick.brick_size[2], 4.5);
    EXPECT_EQ(pigment->pattern.vals.brick.mortar, 0.5f);

    // The defaults are written just when the record is not yet a brick. Sizes changed here must
    // therefore survive a second brick keyword: 2.0 stays instead of 8.0, and 0.25 instead of 0.5.
    pigment->pattern.vals.brick.brick_size[0] = 2.0;
    pigment->pattern.vals.brick.mortar = 0.25f;
    Reparse("brick");
    EXPECT_EQ(pigment->pattern.vals.brick.brick_size[0], 2.0);
    EXPECT_EQ(pigment->pattern.vals.brick.mortar, 0.25f);
}

TEST_F(PatternsTest, NormalAmountFollowsThePatternKeyword)
{
    // The amount may follow the keyword with or without a comma, stand alone without a pattern, or
    // come from bump_size; if it is absent it is 0.5. The last row shows that scale changes
    // neither amount nor delta.
    const struct
    {
        const char* text;
        float amount;
    } cases[] = {{"bumps 0.4", 0.4f}, {"bumps, 0.4", 0.4f},          {"bumps", 0.5f},
                 {"0.3", 0.3f},       {"bumps bump_size 0.4", 0.4f}, {"bumps 0.2 scale 2", 0.2f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Tnormal_Struct& n = Normal(c.text);
        EXPECT_EQ(n.amount, c.amount);
        EXPECT_EQ(n.delta, 0.02f);
    }
}

TEST_F(PatternsTest, NullNormalStartsFromTheDefaultTexturesNormal)
{
    Open("bumps }");
    Texture_Struct* defaults = Create_Texture();
    // The texture's own normal is released before the pointer is overwritten, because the texture
    // owns it. The values 0.75 and 0.125 differ from the usual 0.5 and 0.02, so their origin is
    // plain in the result.
    Destroy_Tnormal(defaults->tnormal);
    defaults->tnormal = Create_Tnormal();
    defaults->tnormal->amount = 0.75f;
    defaults->tnormal->delta = 0.125f;
    parser->Default_Texture = defaults;
    Destroy_Tnormal(normal);
    normal = nullptr;
    parser->Parse_Tnormal(&normal);
    // The parser's pointer is cleared before the texture is destroyed, so that the parser is not
    // left pointing at freed memory. The checks come after the destroy, which means the parsed
    // normal must be a copy of its own.
    parser->Default_Texture = nullptr;
    Destroy_Textures(defaults);
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->pattern.type, BumpsPattern);
    EXPECT_EQ(normal->amount, 0.75f);
    EXPECT_EQ(normal->delta, 0.125f);
}

TEST_F(PatternsTest, IdentifiersStandingFirstReplaceTheRecord)
{
    Destroy_Pigment(pigment);
    pigment = Create_Pigment();
    // A type, a frequency and a map are set so that the test can tell which of them the identifier
    // passes on and which the following keyword changes.
    pigment->pattern.type = BozoPattern;
    pigment->pattern.frequency = 3.0f;
    pigment->pattern.blend_map = Copy_Blend_Map(&Check_Default_Map);
    Open("P spotted }");
    Sym_Table_Entry* entry = parser->Add_Symbol(1, "P", PIGMENT_ID_TOKEN);
    // The symbol gets its own copy. The fixture's record is then replaced by a new one, so
    // frequency 3 can reach the result through the identifier alone.
    entry->Data = Copy_Pigment(pigment);
    Destroy_Pigment(pigment);
    pigment = Create_Pigment();
    parser->Parse_Pigment(&pigment);
    ExpectClosingBrace();
    // The copy keeps the identifier's modifiers and changes only the type.
    EXPECT_EQ(pigment->pattern.type, SpottedPattern);
    EXPECT_EQ(pigment->pattern.frequency, 3.0f);
    // The built-in map keeps its address through Copy_Blend_Map, Copy_Pigment and the parse: it is
    // shared, not duplicated. Destroying a pigment that holds it must leave it usable, as the
    // destroy above does.
    EXPECT_EQ(pigment->pattern.blend_map, &Check_Default_Map);
    // The parser hands out a copy of the symbol's record, so changing or freeing the pigment does
    // not touch the declared one.
    EXPECT_NE(pigment, entry->Data);

    // Alone, the identifier keeps its type too.
    Open("P }");
    // The symbol is added again because a new text has been opened.
    entry = parser->Add_Symbol(1, "P", PIGMENT_ID_TOKEN);
    entry->Data = Copy_Pigment(pigment);
    parser->Parse_Pigment(&pigment);
    ExpectClosingBrace();
    EXPECT_EQ(pigment->pattern.type, SpottedPattern);
    EXPECT_EQ(pigment->pattern.frequency, 3.0f);
    EXPECT_TRUE(Warnings().empty());

    Destroy_Tnormal(normal);
    normal = Create_Tnormal();
    normal->amount = 0.9f;
    Open("N }");
    entry = parser->Add_Symbol(1, "N", TNORMAL_ID_TOKEN);
    entry->Data = Copy_Tnormal(normal);
    // Dents is set in the symbol's copy alone. The normal passed to the parser does not have it,
    // so finding it afterwards proves that the identifier replaced the record.
    static_cast<Tnormal_Struct*>(entry->Data)->pattern.type = DentsPattern;
    parser->Parse_Tnormal(&normal);
    ExpectClosingBrace();
    EXPECT_EQ(normal->pattern.type, DentsPattern);
    EXPECT_EQ(normal->amount, 0.9f);
}

TEST_F(PatternsTest, PigmentWithoutTypeWarnsOutsideDefault)
{
    // The body is empty, so no type is set; the parse still succeeds and reports this as a
    // warning.
    Pigment("");
    EXPECT_EQ(pigment->pattern.type, NoPattern);
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Pigment type unspecified or not 1st item."});

    Destroy_Pigment(pigment);
    pigment = Create_Pigment();
    Open("}");
    // Inside a default statement a pigment may lack its type, so the same empty body gives no
    // warning. The empty list also shows that the warning of the previous text is no longer
    // counted.
    parser->Not_In_Default = false;
    parser->Parse_Pigment(&pigment);
    EXPECT_TRUE(Warnings().empty());

    // Level 155: below that language version it is not shown.
    Destroy_Pigment(pigment);
    pigment = Create_Pigment();
    Open("}", 150);
    parser->Parse_Pigment(&pigment);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(PatternsTest, Slope)
{
    // The axis code is 1, 2 or 3 for x, y or z, with a minus sign for the opposite direction, and
    // 0 when there is no such axis. Without altitude the slope has the whole share, 1 to 0.
    const auto& y = Pigment("slope y").pattern.vals.slope;
    EXPECT_EQ(pigment->pattern.type, SlopePattern);
    EXPECT_EQ(y.slope_axis, 2);
    EXPECT_EQ(y.altitude_axis, 0);
    EXPECT_EQ(y.slope_share, 1.0);
    EXPECT_EQ(y.altitude_share, 0.0);

    EXPECT_EQ(Pigment("slope -x").pattern.vals.slope.slope_axis, -1);
    // Not a unit axis after normalising: no code.
    EXPECT_EQ(Pigment("slope <1, 1, 0>").pattern.vals.slope.slope_axis, 0);

    // The shares come from the vector lengths before normalising: 2 and 3 out of 5 give 0.4 and
    // 0.6. The limits are stored as a low value and a width, so 0.2 to 0.8 becomes 0.2 and 0.6,
    // and 1 to 3 becomes 1 and 2.
    const auto& full = Pigment("slope { <0, 2, 0>, 0.2, 0.8 altitude <0, 0, 3>, 1, 3 }").pattern.vals.slope;
    EXPECT_EQ(full.slope_axis, 2);
    EXPECT_EQ(full.altitude_axis, 3);
    EXPECT_DOUBLE_EQ(full.slope_share, 0.4);
    EXPECT_DOUBLE_EQ(full.altitude_share, 0.6);
    EXPECT_DOUBLE_EQ(full.slope_low, 0.2);
    EXPECT_DOUBLE_EQ(full.slope_range, 0.6);
    EXPECT_DOUBLE_EQ(full.altitude_low, 1.0);
    EXPECT_DOUBLE_EQ(full.altitude_range, 2.0);
    EXPECT_DOUBLE_EQ(full.altitude_direction[2], 1.0);
    EXPECT_NE(parser->experimentalFlags & 0x2u, 0u);

    // With point_at the vector is a position, so it is kept as written and not normalised: the
    // third value remains 3. The flag bit that the altitude form set must be clear for this text.
    const auto& point = Pigment("slope { point_at <1, 2, 3> }").pattern.vals.slope;
    EXPECT_EQ(point.point_at, 1);
    EXPECT_EQ(point.slope_direction[2], 3.0);
    EXPECT_EQ(point.slope_share, 1.0);
    EXPECT_EQ(point.altitude_share, 0.0);
    EXPECT_EQ(parser->experimentalFlags & 0x2u, 0u);

    // Equal limits make a range of width zero. The parser drops the whole range, setting the low
    // value to 0 as well, and warns once for slope and once for altitude. The missing comma
    // between the last two numbers is accepted.
    const auto& zero = Pigment("slope { <0, 1, 0>, 0.5, 0.5 altitude y, 0.25 0.25 }").pattern.vals.slope;
    EXPECT_EQ(zero.slope_low, 0.0);
    EXPECT_EQ(zero.slope_range, 0.0);
    EXPECT_EQ(zero.altitude_low, 0.0);
    EXPECT_EQ(zero.altitude_range, 0.0);
    EXPECT_EQ(Warnings(),
              (std::vector<std::string>{"Zero slope range, ignoring.", "Zero gradient range, ignoring."}));
}

TEST_F(PatternsTest, PigmentPatternOwnsItsPigment)
{
    Pigment("pigment_pattern { checker }");
    ASSERT_EQ(pigment->pattern.type, PigmentPattern);
    ASSERT_NE(pigment->pattern.vals.pigment, nullptr);
    EXPECT_EQ(pigment->pattern.vals.pigment->pattern.type, CheckerPattern);
    // The inner pigment must already be finished when its own block closes.
    EXPECT_NE(pigment->pattern.vals.pigment->pattern.flags & PATFLAG_FINISHED, 0) << "post-processed";

    // Copies are deep, and a later keyword frees the held pigment.
    Pigment_Struct* copy = Copy_Pigment(pigment);
    ASSERT_NE(copy->pattern.vals.pigment, nullptr);
    EXPECT_NE(copy->pattern.vals.pigment, pigment->pattern.vals.pigment);
    EXPECT_EQ(copy->pattern.vals.pigment->pattern.type, CheckerPattern);
    Destroy_Pigment(copy);
    Reparse("gradient x");
    EXPECT_EQ(pigment->pattern.type, GradientPattern);
    EXPECT_EQ(pigment->pattern.vals.gradient[0], 1.0);
}

TEST_F(PatternsTest, ClosingChecksOfPavements)
{
    // The rows sit on the limits and one past them, for example 12 and 13 for six triangles. An
    // accepted form is reduced modulo 3 for three or six sides and modulo 4 for four sides: 5
    // becomes 2 with triangles but 1 with squares.
    const struct
    {
        int sides, tiles, number, form, exterior;
        const char* error; // or null
        int closedForm;
    } cases[] = {
        {3, 1, 1, 5, 4, nullptr, 2},
        {3, 6, 12, 3, 0, nullptr, 0},
        {3, 6, 13, 0, 0, "pattern value for pavement is out of range. max per tile:(1,1,1,3,4,12)", 0},
        {3, 7, 1, 0, 0, "number_of_tiles of pavement must be between 1 and 6.", 0},
        {4, 5, 12, 5, 0, nullptr, 1},
        {4, 6, 35, 7, 0, nullptr, 3},
        {4, 6, 36, 0, 0, "pattern value for pavement is out of range. max per tile:(1,1,2,5,12,35)", 0},
        {4, 0, 1, 0, 0, "number_of_tiles of pavement must be between 1 and 6.", 0},
        {6, 5, 1, 4, 0, nullptr, 1},
        {6, 5, 22, 5, 0, nullptr, 2},
        {6, 5, 23, 0, 0, "pattern value for pavement is out of range. max per tile:(1,1,3,7,22)", 0},
        {6, 6, 1, 0, 0, "number_of_tiles of pavement must be between 1 and 5.", 0},
        {6, 1, 0, 0, 0, "pattern value for pavement is out of range. max per tile:(1,1,3,7,22)", 0},
        {5, 1, 1, 0, 0, "number_of_sides of pavement must be 3, 4 or 6.", 0},
        {0, 1, 1, 0, 0, "number_of_sides of pavement must be 3, 4 or 6.", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.sides << " sides, " << c.tiles << " tiles, pattern " << c.number);
        Unbuilt(PavementPattern);
        // The reference stays good across the parse because Parse_Pattern fills the record in
        // place; only the next Unbuilt call replaces it.
        auto& pavement = pigment->pattern.vals.pavement;
        pavement.number_of_sides = static_cast<unsigned char>(c.sides);
        pavement.number_of_tiles = static_cast<unsigned char>(c.tiles);
        pavement.pavement_number = static_cast<unsigned char>(c.number);
        pavement.form = static_cast<unsigned char>(c.form);
        pavement.exterior = static_cast<unsigned char>(c.exterior);
        pavement.interior = 5;
        if (c.error != nullptr)
        {
            const Error e = ReparseError("");
            EXPECT_EQ(e.text, c.error);
            EXPECT_EQ(e.line, 1);
            continue;
        }
        // Interior and exterior are reduced modulo 3 whatever the number of sides, so interior 5
        // becomes 2 and exterior 4 becomes 1.
        Reparse("");
        EXPECT_EQ(pavement.form, c.closedForm);
        EXPECT_EQ(pavement.exterior, c.exterior % 3);
        EXPECT_EQ(pavement.interior, 2);
    }
}

TEST_F(PatternsTest, PavementsWithTheirModifiers)
{
    // A pavement record as its keyword would set it up.
    auto pavement = [&]
    {
        Unbuilt(PavementPattern);
        auto& values = pigment->pattern.vals.pavement;
        values.number_of_sides = 3;
        values.number_of_tiles = 1;
        values.pavement_number = 1;
    };
    pavement();
    // Pattern 7 is the highest for four hexagons but too high for the record's starting shape, so
    // the limit has to be taken from the modifiers given in the same body.
    Reparse("number_of_sides 6 number_of_tiles 4 pattern 7");
    EXPECT_EQ(pigment->pattern.vals.pavement.pavement_number, 7);
    pavement();
    Reparse("number_of_sides 6 number_of_tiles 5 pattern 22");
    EXPECT_EQ(pigment->pattern.vals.pavement.pavement_number, 22);
    pavement();
    // Form 5 becomes 1 because four sides reduce it modulo 4; with the starting three sides it
    // would be 2.
    Reparse("number_of_sides 4 form 5");
    EXPECT_EQ(pigment->pattern.vals.pavement.form, 1);

    // As a byte, 257 would be 1, and both 259 and -253 would be 3, which are valid values. The
    // check must therefore see the number before it is narrowed.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"number_of_sides 6 number_of_tiles 5 pattern 23",
         "pattern value for pavement is out of range. max per tile:(1,1,3,7,22)"},
        // Values that would wrap into range in a byte are refused.
        {"pattern 257", "pattern value for pavement is out of range. max per tile:(1,1,1,3,4,12)"},
        {"number_of_tiles 257", "number_of_tiles of pavement must be between 1 and 6."},
        {"number_of_sides 259", "number_of_sides of pavement must be 3, 4 or 6."},
        {"number_of_sides -253", "number_of_sides of pavement must be 3, 4 or 6."},
        {"number_of_sides (1/0 - 1/0)", "number_of_sides of pavement must be 3, 4 or 6."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The record is set up again for each row, so values left by a refused body cannot affect
        // the next one.
        pavement();
        EXPECT_EQ(ReparseError(c.text).text, c.error);
    }
}

TEST_F(PatternsTest, AgateHasOneClassicTurbulenceWarp)
{
    const auto& agate = Pigment("agate").pattern;
    EXPECT_EQ(agate.type, AgatePattern);
    EXPECT_EQ(agate.vals.agate_turb_scale, 1.0f);
    ASSERT_NE(agate.warps, nullptr);
    EXPECT_EQ(agate.warps->type, ClassicTurbulenceWarp);
    EXPECT_EQ(agate.warps->next, nullptr);

    // The modifier after the keyword changes the scale of the turbulence and must not add a second
    // warp.
    const auto& scaled = Pigment("agate agate_turb 2").pattern;
    EXPECT_EQ(scaled.vals.agate_turb_scale, 2.0f);
    ASSERT_NE(scaled.warps, nullptr);
    EXPECT_EQ(scaled.warps->next, nullptr);
}

TEST_F(PatternsTest, ClosingChecksOfFractalsAndTilings)
{
    // Interior 6 and exterior 8 are the highest accepted values, 7 and 9 the first refused. The
    // rows use different julia, mandel and magnet types, as the same closing check applies to
    // them.
    const struct
    {
        unsigned short type;
        int interior, exterior;
        const char* error;
    } cases[] = {
        {JuliaPattern, 6, 8, nullptr},
        {Magnet2JuliaPattern, 7, 1, "Invalid fractal pattern interior type. Valid types are 0 to 6."},
        {MandelPattern, 0, 9, "Invalid fractal pattern exterior type. Valid types are 0 to 8."},
        {Mandel3Pattern, 255, 0, "Invalid fractal pattern interior type. Valid types are 0 to 6."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        Unbuilt(c.type);
        pigment->pattern.vals.fractal.interior_type = static_cast<unsigned char>(c.interior);
        pigment->pattern.vals.fractal.exterior_type = static_cast<unsigned char>(c.exterior);
        if (c.error == nullptr)
            Reparse("");
        else
            EXPECT_EQ(ReparseError("").text, c.error);
    }

    // A tiling number of 0 placed directly in the record is refused when the body closes, so the
    // range does not depend on the keyword's own check.
    Unbuilt(TilingPattern);
    pigment->pattern.vals.tiling.tiling_number = 0;
    EXPECT_EQ(ReparseError("").text, "Tiling number must be between 1 and 27.");
}

TEST_F(PatternsTest, TilingNumberIsCheckedBeforeItIsNarrowed)
{
    // Truncated towards zero; 257 or -1 would wrap into 1 to 27 as 8 bits.
    const std::pair<const char*, int> numbers[] = {{"1", 1}, {"27", 27}, {"3.9", 3}, {"0.5 + 26", 26}};
    for (const auto& [text, number] : numbers)
    {
        SCOPED_TRACE(text);
        const Pigment_Struct& tiling = Pigment(std::string("tiling ") + text);
        EXPECT_EQ(tiling.pattern.type, TilingPattern);
        EXPECT_EQ(tiling.pattern.vals.tiling.tiling_number, number);
    }
    // Both 257 and -255 leave 1 when cut to 8 bits. 1e308 * 10 exceeds the largest double and
    // becomes infinite, and the difference of two such values is not a number, so the test must
    // refuse what fails to lie within the range.
    for (const char* text : {"0", "28", "257", "-1", "-255", "1e308 * 10", "1e308 * 10 - 1e308 * 10"})
    {
        SCOPED_TRACE(text);
        const Error e = ErrorIn(PigmentBlendMap, std::string("tiling ") + text);
        EXPECT_EQ(e.text, "Tiling number must be between 1 and 27.");
    }
}

TEST_F(PatternsTest, KeywordErrors)
{
    // Columns count from 0. The first text has 18 characters, so the added brace is at 19, where
    // the missing length is noticed. A keyword in the wrong kind of statement is reported at its
    // own column, 0 here, and a string one place after its opening quote.
    const struct
    {
        int kind;
        const char* text;
        const char* error;
        int column;
    } cases[] = {
        {PigmentBlendMap, "gradient <0, 0, 0>", "Zero length gradient vector.", 19},
        {NormalBlendMap, "gradient 0", "Zero length gradient vector.", 11},
        {PigmentBlendMap, "gradient (1/0 - 1/0)", "Zero length gradient vector.", 21},
        {PigmentBlendMap, "spiral1 40000", "Number of spiral arms is out of range.", 14},
        {PigmentBlendMap, "average", "Average must have map.", 8},
        {TextureBlendMap, "bozo", "Patterned texture must have texture_map.", 5},
        {NormalBlendMap, "rgb 1", "Keyword 'color' can only be used in a pigment or density statement.", 0},
        {TextureBlendMap, "color red 1",
         "Keyword 'color' can only be used in a pigment or density statement.", 0},
        {PigmentBlendMap, "facets", "Keyword 'facets' can only be used in a normal statement.", 0},
        {PigmentBlendMap, "bump_map { png \"a.png\" }",
         "Keyword 'bump_map' can only be used in a normal statement.", 0},
        {NormalBlendMap, "bump_map { \"a.txt\" }",
         "Could not determine valid image file type from extension.", 12},
        {NormalBlendMap, "image_map { png \"a.png\" }",
         "Keyword 'image_map' can only be used in a pigment statement.", 0},
        {PigmentBlendMap, "image_map { \"a.txt\" }",
         "Could not determine valid image file type from extension.", 13},
        {PigmentBlendMap, "image_pattern { pot \"a.pot\" }", "File type not supported here.", 21},
        {PigmentBlendMap, "density_file \"a.df3\"", "Expected 'df3', string literal found instead", 14},
        {PigmentBlendMap, "slope { <0, 0, 0> }", "Zero length for both slope and gradient.", 18},
        {PigmentBlendMap, "slope { point_at <1, 2, 3> altitude y }",
         "Keyword 'altitude' cannot be used with 'point_at' in slope pattern.", 27},
        {PigmentBlendMap, "slope", "Zero length for both slope and gradient.", 6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Error e = ErrorIn(c.kind, c.text);
        EXPECT_EQ(e.text, c.error);
        EXPECT_EQ(e.line, 1);
        if (c.column >= 0)
        {
            EXPECT_EQ(e.column, c.column);
        }
    }
}

TEST_F(PatternsTest, FunctionPatternsReadTheReducedSyntax)
{
    Pattern_Struct pattern;
    // The pattern stands alone, outside any pigment, and is initialised before the lambda first
    // destroys it, because destroying reads the fields.
    Init_TPat_Fields(&pattern);
    auto parse = [&](const std::string& text)
    {
        Destroy_TPat_Fields(&pattern);
        Init_TPat_Fields(&pattern);
        // No closing brace is added here. The function form stops at the first token it cannot
        // use, and the tests look at that token through Next.
        Open(text);
        parser->Parse_PatternFunction(&pattern);
    };

    // No blend list: the colours stay for the caller.
    parse("checker rgb 1");
    // Type and frequency are set as in a pigment, but no map is built. The colour keyword must
    // still be waiting in the stream afterwards.
    EXPECT_EQ(pattern.type, CheckerPattern);
    EXPECT_EQ(pattern.blend_map, nullptr);
    EXPECT_EQ(pattern.frequency, 0.0f);
    EXPECT_EQ(Next().Token_Id, COLOUR_KEY_TOKEN);

    parse("brick }");
    EXPECT_EQ(pattern.type, BrickPattern);
    EXPECT_EQ(pattern.vals.brick.mortar, 0.5f);
    EXPECT_EQ(Next().Token_Id, RIGHT_CURLY_TOKEN);

    // Keywords of no function pattern end it with the type unset.
    for (const char* text : {"average", "aoi", "square", "tiling 3", "facets", "rgb 1", "uv_mapping",
                             "bump_map { png \"a.png\" }", "image_map { png \"a.png\" }"})
    {
        SCOPED_TRACE(text);
        // These words are valid patterns, colours or mappings elsewhere. Here they raise no error;
        // the parse just returns with the type as Init_TPat_Fields left it.
        parse(text);
        EXPECT_EQ(pattern.type, NoPattern);
    }

    // A modifier of no function pattern ends it.
    parse("bozo color_map { [0 rgb 0] [1 rgb 1] }");
    // The pattern read before the refused modifier is kept, and the color_map keyword is left
    // unread for the caller.
    EXPECT_EQ(pattern.type, BozoPattern);
    EXPECT_EQ(pattern.blend_map, nullptr);
    EXPECT_EQ(Next().Token_Id, COLOUR_MAP_TOKEN);

    // Unlike color_map, these modifiers are recognised here but belong to other pattern types, so
    // they raise an error instead of ending the pattern quietly.
    const struct
    {
        const char* text;
        const char* error;
    } errors[] = {
        {"bozo interior 1, 1", "Keyword 'interior' can only be used in a mandel, julia or magnet statement."},
        {"bozo exterior 1", "Keyword 'exterior' can only be used in a mandel, julia or magnet statement."},
        {"bozo form <1, 0, 0>", "Keyword 'form' can only be used in a crackle statement."},
        {"image_pattern { \"a.txt\" }", "Could not determine valid image file type from extension."},
    };
    for (const auto& e : errors)
    {
        SCOPED_TRACE(e.text);
        // The steps of the lambda are repeated by hand because the parse itself has to run inside
        // ErrorOf. The reset also clears what the previous failed parse left behind.
        Destroy_TPat_Fields(&pattern);
        Init_TPat_Fields(&pattern);
        Open(e.text);
        EXPECT_EQ(Stripped(ErrorOf([&] { parser->Parse_PatternFunction(&pattern); })).text, e.error);
    }
    // This pattern is local, so the fixture's destructor does not release it and the test must do
    // so itself.
    Destroy_TPat_Fields(&pattern);
}

} // namespace
