/*
 * Feeds short scene texts to the parser's colour, colour map, blend map, blend list and spline
 * readers, then checks the parsed values, the token left for the caller, the warnings and the
 * error texts. A test opens a text first, adds the identifiers it needs to the parser that opening
 * returned, and only then calls a reader, since symbols go into the current parser's table.
 * Results that must be released are held in small owner structs, while records lent to the symbol
 * table are detached from it before they are freed. The tests on maps of records also compare
 * memory use before and after, which makes leaks on normal and error paths visible.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/colour/colour.h"
#include "backend/math/splines.h"
#include "backend/parser/parser.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/image/gamma.h"
#include "qelmem.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Blend_Map_Struct;
using qel::Parser;
using qel::SPLINE;
using qel_test::parser_messages::kWarning;

// Frees a map or spline the parser returned.
struct MapOwner
{
    // Releasing gives back one reference, so two owners may hold the same map when its count is 2.
    // An owner itself must not be copied, as both copies would release the same reference.
    Blend_Map_Struct* map = nullptr;
    ~MapOwner() { qel::Destroy_Blend_Map(map); }
};
struct SplineOwner
{
    SPLINE* spline = nullptr;
    ~SplineOwner() { qel::Release_Spline_Reference(spline); }
};

class ColoursTest : public ::testing::Test
{
protected:
    Parser& Open(const std::string& text) { return reader.OpenOnScene(text); }

    // Returns the five components in the order red, green, blue, filter, transmit. The array
    // starts uninitialised, so the result depends on Parse_Colour writing all five, even when the
    // text holds no colour.
    std::vector<float> Colour(const std::string& text, bool wantFT = true)
    {
        Parser& p = Open(text);
        float c[5];
        p.Parse_Colour(c, wantFT);
        return std::vector<float>(c, c + 5);
    }

    // The token after what was parsed.
    int NextToken()
    {
        // This consumes the token, so two calls give two successive tokens. The current token
        // stays readable afterwards, which lets a test look at its Data.
        reader.parser->Get_Token();
        return reader.parser->CurrentToken().Token_Id;
    }

    // The texts without their "Parse Warning: " prefix.
    std::vector<std::string> Warnings()
    {
        // The message list covers the latest Open only: AlphaWarnsFromVersion156 expects it to be
        // empty after a second text, although the first one warned.
        std::vector<std::string> out;
        for (const std::string& t : reader.Texts(kWarning))
            out.push_back(t.substr(t.find(": ") + 2));
        return out;
    }

    // The error of step, without its "Parse Error: " prefix.
    std::string ErrorOf(Parser& p, const std::function<void(Parser&)>& step)
    {
        const std::string t = reader.ErrorOf([&] { step(p); }).text;
        // Only the first ": " is looked for, so a later colon inside the message is kept, and a
        // text without one is returned whole.
        const std::size_t colon = t.find(": ");
        return colon == std::string::npos ? t : t.substr(colon + 2);
    }
    std::string ErrorOf(const std::string& text, const std::function<void(Parser&)>& step)
    {
        // For texts that need no identifiers. A test that has to add symbols between opening and
        // parsing uses the overload that takes the parser.
        return ErrorOf(Open(text), step);
    }

    // Hands a record to the parser as the value of an identifier, which
    // the test frees itself.
    void Name(const char* name, int kind, void* value)
    {
        reader.parser->Add_Symbol(1, name, kind)->Data = value;
    }
    // Must run before the record is freed, or the symbol table would keep a pointer to released
    // memory and the parser could reach it when it cleans up.
    void Unname(const char* name) { reader.parser->Find_Symbol(1, name)->Data = nullptr; }

    void DeclareColour(const char* name, float r, float g, float b, float f, float t)
    {
        // Unlike a record handed over with Name, this colour is not freed by the test: the pointer
        // stays with the symbol table.
        reader.parser->Add_Symbol(1, name, qel::COLOUR_ID_TOKEN)->Data = new qel::RGBFTColour(r, g, b, f, t);
    }

    // The test framework builds a new fixture for each test, so a gamma curve or language version
    // set on the scene lasts through later Open calls of one test but does not reach the next.
    qel_test::ParserText reader{u"colours.qel"};
};

const char* const kFilterText =
    "Expected pure RGB color expression, unexpected filter component will have no effect.";

// One text with the full outcome of parsing it. The identifier C is declared as red 1, green 2,
// blue 3, filter 0, transmit 0.5 for each row.
struct ColourCase
{
    const char* text;
    // False asks for a pure RGB colour. Filter and transmit are then reported in a warning, yet
    // their values still arrive in the result, as in the row where rgbf <1, 1, 1, 0.5> keeps its
    // 0.5.
    bool wantFT;
    std::vector<float> colour;
    int next; // token left for the caller
    std::vector<std::string> warnings;
};

TEST_F(ColoursTest, ColourForms)
{
    // Some rows show where surplus components go: rgb with four values keeps the fourth as filter,
    // while rgbt with five stores the fourth as transmit and drops the fifth. C * 2 scales all
    // five components, so transmit 0.5 becomes 1. The wording of the pure RGB warning follows the
    // form used and not the values: rgbft <1, 1, 1, 0, 0.5> names both filter and transmit
    // although its filter is 0.
    const ColourCase cases[] = {
        {"color rgb <1, 0.5, 0>", true, {1, 0.5f, 0, 0, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"colour rgbt <1, 1, 1, 0.7>", true, {1, 1, 1, 0, 0.7f}, qel::END_OF_FILE_TOKEN, {}},
        {"rgbf <1, 1, 1, 0.5>", true, {1, 1, 1, 0.5f, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"rgbft <1, 2, 3, 4, 5>", true, {1, 2, 3, 4, 5}, qel::END_OF_FILE_TOKEN, {}},
        {"rgb 0.5", true, {0.5f, 0.5f, 0.5f, 0, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"rgb <1, 0, 0> filter 0.5", true, {1, 0, 0, 0.5f, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"red 1 green 0.5", true, {1, 0.5f, 0, 0, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"blue 0.25 transmit 0.5",
         false,
         {0, 0, 0.25f, 0, 0.5f},
         qel::END_OF_FILE_TOKEN,
         {"Expected pure RGB color expression, unexpected transmit component will have no effect."}},
        // A whole form after a component begins the next item.
        {"red 1 rgb <0, 1, 0>", true, {1, 0, 0, 0, 0}, qel::COLOUR_KEY_TOKEN, {}},
        {"rgb 1 rgb 0", true, {1, 1, 1, 0, 0}, qel::COLOUR_KEY_TOKEN, {}},
        // gray reads nothing; the number after it ends the colour.
        {"gray 0.5", true, {0, 0, 0, 0, 0}, qel::FLOAT_FUNCT_TOKEN, {}},
        {"rgb <1, 2, 3, 4>",
         true,
         {1, 2, 3, 4, 0},
         qel::END_OF_FILE_TOKEN,
         {"Suspicious expression after rgb."}},
        {"rgbt <1, 2, 3, 4, 5>",
         true,
         {1, 2, 3, 0, 4},
         qel::END_OF_FILE_TOKEN,
         {"Suspicious expression after rgbt."}},
        // A pure RGB colour keeps red, green and blue and warns.
        {"rgbf <1, 1, 1, 0.5>", false, {1, 1, 1, 0.5f, 0}, qel::END_OF_FILE_TOKEN, {kFilterText}},
        {"filter 0.5", false, {0, 0, 0, 0.5f, 0}, qel::END_OF_FILE_TOKEN, {kFilterText}},
        {"rgbt <1, 1, 1, 0.5>",
         false,
         {1, 1, 1, 0, 0.5f},
         qel::END_OF_FILE_TOKEN,
         {"Expected pure RGB color expression, unexpected transmit component will have no effect."}},
        {"rgbft <1, 1, 1, 0, 0.5>",
         false,
         {1, 1, 1, 0, 0.5f},
         qel::END_OF_FILE_TOKEN,
         {"Expected pure RGB color expression, unexpected filter and transmit components will have no "
          "effect."}},
        // Expressions and identifiers.
        {"<1, 2, 3, 4, 5>", true, {1, 2, 3, 4, 5}, qel::END_OF_FILE_TOKEN, {}},
        {"C * 2", true, {2, 4, 6, 0, 1}, qel::END_OF_FILE_TOKEN, {}},
        {"C transmit 0", true, {1, 2, 3, 0, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"<1, 2, 3>", false, {1, 2, 3, 0, 0}, qel::END_OF_FILE_TOKEN, {}},
        {"C",
         false,
         {1, 2, 3, 0, 0.5f},
         qel::END_OF_FILE_TOKEN,
         {"Expected pure RGB color expression, unexpected filter and transmit components will have no "
          "effect."}},
        // An identifier after a whole form is left for the caller.
        {"rgb 1 C", true, {1, 1, 1, 0, 0}, qel::COLOUR_ID_TOKEN, {}},
        // Not a colour: nothing is read.
        {"+1", true, {0, 0, 0, 0, 0}, qel::PLUS_TOKEN, {}},
    };
    for (const ColourCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        Parser& p = Open(c.text);
        // Has to follow Open, which supplies the parser that receives the symbol. The text is read
        // only as tokens are asked for, so C is known in time.
        DeclareColour("C", 1, 2, 3, 0, 0.5f);
        float colour[5];
        p.Parse_Colour(colour, c.wantFT);
        EXPECT_EQ(std::vector<float>(colour, colour + 5), c.colour);
        EXPECT_EQ(NextToken(), c.next);
        EXPECT_EQ(Warnings(), c.warnings);
        // Reading a colour may permit bare identifiers for a while; the flag must be back at false
        // for whatever is parsed next.
        EXPECT_FALSE(p.Allow_Identifier_In_Call);
    }
}

TEST_F(ColoursTest, ColourInExpressionsAndTypedReaders)
{
    // The single number after rgbt is spread to red, green, blue and transmit, giving 0.5, 0.5,
    // 0.5, 0, 0.5. Added to 1, 0, 0, 0, 0 this makes 1.5, 0.5, 0.5, 0, 0.5, and the term count
    // rises from 1 to 5.
    Parser& p = Open("rgb <1, 0, 0> + rgbt 0.5");
    qel::EXPRESS e = {0, 0, 0, 0, 0};
    int terms = 1;
    p.Parse_Express(e, &terms);
    EXPECT_EQ(terms, 5);
    EXPECT_EQ(std::vector<double>(e, e + 5), (std::vector<double>{1.5, 0.5, 0.5, 0, 0.5}));

    // Both typed readers run on one parser, so the second also proves that the first stopped
    // exactly at the end of its own colour.
    Parser& q = Open("rgbft <0.1, 0.2, 0.3, 0.4, 0.5> rgb <1, 1, 0>");
    qel::RGBFTColour full;
    q.Parse_Colour(full);
    EXPECT_FLOAT_EQ(full.filter(), 0.4f);
    EXPECT_FLOAT_EQ(full.transmit(), 0.5f);
    qel::RGBColour plain;
    q.Parse_Colour(plain);
    EXPECT_EQ(plain, qel::RGBColour(1, 1, 0));

    // The bare-identifier permission is restored, also after an error.
    Parser& r = Open("rgb <1, 2");
    // Set to true beforehand because a reader that merely cleared the flag on its way out would
    // pass unnoticed if it had started as false.
    r.Allow_Identifier_In_Call = true;
    // The vector is cut off in the middle, so this fails. Only the state left behind matters, and
    // the error itself is ignored.
    reader.ErrorOf([&] { r.Parse_Colour_Factor(e, &terms); });
    EXPECT_TRUE(r.Allow_Identifier_In_Call);
}

TEST_F(ColoursTest, ColoursCanBeDeclared)
{
    // The first NextToken call carries out both declarations on its way to the token C. The whole
    // expression is evaluated before it is stored: transmit 0.5 * 2 gives 1 and red 1 * 2 gives 2.
    Open("#declare C = colour rgbt <1, 0, 0, 0.5> * 2; #declare D = red 1; C D");
    ASSERT_EQ(NextToken(), qel::COLOUR_ID_TOKEN);
    EXPECT_EQ(*static_cast<const qel::RGBFTColour*>(reader.parser->CurrentToken().Data),
              qel::RGBFTColour(2, 0, 0, 0, 1));
    ASSERT_EQ(NextToken(), qel::COLOUR_ID_TOKEN);
    EXPECT_EQ(*static_cast<const qel::RGBFTColour*>(reader.parser->CurrentToken().Data),
              qel::RGBFTColour(1, 0, 0, 0, 0));
}

TEST_F(ColoursTest, NestedColoursEndInAnErrorNotAStackOverflow)
{
    std::string text;
    // Each keyword wants a value and finds another keyword that starts a value of its own, so
    // every word adds a level of nesting. The depth limit must stop this before the text runs out.
    for (int i = 0; i < 5000; ++i)
        text += "red rgb ";
    EXPECT_EQ(ErrorOf(text,
                      [](Parser& p)
                      {
                          float c[5];
                          p.Parse_Colour(c, true);
                      }),
              "Expression nested too deeply.");
}

TEST_F(ColoursTest, SrgbNeedsTheWorkingGammaAndDecodes)
{
    EXPECT_EQ(ErrorOf("srgb <0.5, 0.5, 0.5>",
                      [](Parser& p)
                      {
                          float c[5];
                          p.Parse_Colour(c, true);
                      }),
              "Cannot parse sRGB colors before assumed_gamma has been set.");

    // From here on the scene has a working gamma. It is neutral, so the expected result is the
    // plain sRGB decoding of the input.
    reader.scene->workingGammaToSRGB = qel_base::TranscodingGammaCurve::Get(
        qel_base::NeutralGammaCurve::Get(), qel_base::SRGBGammaCurve::Get());
    const float d = qel_base::SRGBGammaCurve::Get()->Decode(0.5f);
    // Only red, green and blue are decoded. Filter and transmit are not light intensities and pass
    // through unchanged, here as 0.25.
    EXPECT_EQ(Colour("srgbt <0.5, 0.5, 0.5, 0.25>"), (std::vector<float>{d, d, d, 0, 0.25f}));
    EXPECT_EQ(Colour("srgb 0.5"), (std::vector<float>{d, d, d, 0, 0}));
    EXPECT_EQ(Colour("srgbf <0.5, 0.5, 0.5, 0.25>"), (std::vector<float>{d, d, d, 0.25f, 0}));
    EXPECT_EQ(Colour("srgbft <0.5, 0.5, 0.5, 0.25, 0.75>"), (std::vector<float>{d, d, d, 0.25f, 0.75f}));
}

TEST_F(ColoursTest, AlphaWarnsFromVersion156)
{
    EXPECT_EQ(Colour("alpha 0.5"), (std::vector<float>{0, 0, 0, 0.5f, 0}));
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Keyword ALPHA discontinued. Use FILTER instead."});
    // The setting stays on the scene and takes effect when Colour opens the next text.
    reader.scene->languageVersion = 150;
    Colour("alpha 0.5");
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ColoursTest, ColourMaps)
{
    {
        // Identical neighbours are merged; the old two-entry form gives two.
        Parser& p = Open("{ [0 rgb 1] [0 rgb 1] [0.2, 0.4 color rgb 1 color red 1] [1 (C)] }");
        // All five components differ, so the check for 5 in the last slot would catch a shifted or
        // swapped component.
        DeclareColour("C", 1, 2, 3, 4, 5);
        MapOwner m{p.Parse_Colour_Map()};
        ASSERT_EQ(m.map->entry_count, 4);
        EXPECT_EQ(m.map->map_type, qel::ColourBlendMap);
        EXPECT_EQ(m.map->references, 1);
        const float values[] = {0, 0.2f, 0.4f, 1};
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(m.map->entries[i].value, values[i]);
        EXPECT_FLOAT_EQ(m.map->entries[1].vals.colour[1], 1);
        EXPECT_FLOAT_EQ(m.map->entries[2].vals.colour[0], 1);
        EXPECT_FLOAT_EQ(m.map->entries[2].vals.colour[1], 0);
        EXPECT_FLOAT_EQ(m.map->entries[3].vals.colour[4], 5);
    }
    {
        // Equal fields merge even where the bytes differ (0 and -0).
        Parser& p = Open("{ [0 rgb 0] [-0 rgb -0] }");
        MapOwner m{p.Parse_Colour_Map()};
        EXPECT_EQ(m.map->entry_count, 1);
    }
    {
        // A colour map identifier is shared.
        Open("{ M }");
        // The test holds the first reference here and the parser adds a second for m. Both owners
        // let go at the end of the block, and m goes first.
        MapOwner named{qel::Create_Blend_Map()};
        Name("M", qel::COLOUR_MAP_ID_TOKEN, named.map);
        MapOwner m{reader.parser->Parse_Colour_Map()};
        EXPECT_EQ(m.map, named.map);
        EXPECT_EQ(named.map->references, 2);
        // The table entry holds no reference of its own, so it is cleared before the owners
        // release the map.
        Unname("M");
    }
}

TEST_F(ColoursTest, ColourMapErrors)
{
    // When parsing throws, no owner is built and the parser must clean up itself. The owner only
    // matters if a text parses when it should not.
    auto map = [](Parser& p) { MapOwner m{p.Parse_Colour_Map()}; };
    std::string many = "{";
    // Each entry gets its own colour, because identical neighbours are merged and could keep the
    // list within the limit of 256.
    for (int i = 0; i < 257; ++i)
        many += " [0.5 rgb " + std::to_string(i) + "]";
    many += " }";
    std::string pairs = "{";
    // These pairs make 254 entries. Their colours alternate so that no neighbours are equal and
    // merging cannot lower the count.
    for (int i = 0; i < 127; ++i)
        pairs += " [0.5, 0.6 rgb 0 color rgb 1]";
    // The 255th entry, then a pair that would make 257.
    pairs += " [1 rgb 1] [0.5, 0.6 rgb 0 color rgb 1] }";
    // A bare vector is refused as an entry's colour, and in parentheses it fails with a different
    // message. In the two-value form the first colour may stand without 'color', but the second
    // needs it, as the last row shows.
    const std::pair<std::string, std::string> cases[] = {
        {"{ }", "Must have at least one color in color map."},
        {many, "Blend_Map too long."},
        {pairs, "Blend_Map too long."},
        {"{ [0 <1, 2, 3>] }", "Expected 'color', < found instead"},
        {"{ [0 (<1, 2, 3>)] }", "Illegal expression syntax in color_map."},
        {"{ [0 rgb 1 }", "Expected ']', } found instead"},
        {"{ [0, 1 rgb 1 rgb 0] }", "Expected 'color', color keyword 'rgb' found instead"},
    };
    for (const auto& [text, error] : cases)
    {
        // Shortened because two of the texts hold over a hundred entries and would flood the
        // failure output.
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(ErrorOf(text, map), error);
    }
}

TEST_F(ColoursTest, BlendMapsOfSlopesAndIdentifiers)
{
    {
        // The comma after an entry's value is optional. The second entry gives one number in place
        // of a pair, and that number lands in the first component, 0.25.
        Parser& p = Open("{ [0 <0, 1>] [0.5, 0.25] }");
        MapOwner m{p.Parse_Blend_Map(qel::SlopeBlendMap, 0)};
        ASSERT_EQ(m.map->entry_count, 2);
        EXPECT_EQ(m.map->map_type, qel::SlopeBlendMap);
        EXPECT_DOUBLE_EQ(m.map->entries[0].vals.point_slope[1], 1.0);
        EXPECT_FLOAT_EQ(m.map->entries[1].value, 0.5f);
        EXPECT_DOUBLE_EQ(m.map->entries[1].vals.point_slope[0], 0.25);
    }
    auto slopes = [](Parser& p) { MapOwner m{p.Parse_Blend_Map(qel::SlopeBlendMap, 0)}; };
    std::string many = "{";
    // The entries are identical on purpose: slope entries all count towards the limit, with no
    // merging to rescue an overlong map.
    for (int i = 0; i < 257; ++i)
        many += " [0 <0, 1>]";
    many += " }";
    EXPECT_EQ(ErrorOf("{ }", slopes), "Must have at least one entry in map.");
    EXPECT_EQ(ErrorOf(many, slopes), "Too many entries in map. The maximum is 256 entries per map.");
    EXPECT_EQ(ErrorOf("{ [0 <0, 1, 2>] }", slopes),
              "UV_Vector expected but vector or color expression found.");
    EXPECT_EQ(ErrorOf("{ [0 <1, 0>] [1 <0, 1> }", slopes), "Expected ']', } found instead");
    // Colour maps have their own reader, Parse_Colour_Map; asking the general one for that type is
    // an error even when the text is a valid colour map.
    EXPECT_EQ(
        ErrorOf("{ [0 rgb 1] }", [](Parser& p) { MapOwner m{p.Parse_Blend_Map(qel::ColourBlendMap, 0)}; }),
        "Type not implemented yet.");

    // A map identifier must be of the kind asked for.
    Parser& p = Open("{ M }");
    MapOwner named{qel::Create_Blend_Map()};
    named.map->map_type = qel::SlopeBlendMap;
    Name("M", qel::SLOPE_MAP_ID_TOKEN, named.map);
    // The parser is passed in already opened because M had to be added first. The result is not
    // held, since the kind is rejected before a map is returned.
    EXPECT_EQ(ErrorOf(p, [](Parser& q) { q.Parse_Blend_Map(qel::PigmentBlendMap, 0); }),
              "Wrong identifier type");
    // The refusal must not have taken a reference, or the map would outlive its only owner.
    EXPECT_EQ(named.map->references, 1);
    Unname("M");
}

TEST_F(ColoursTest, BlendListsOfColours)
{
    {
        // One colour given: the second comes from the default map.
        Parser& p = Open("color rgb <1, 0, 0>, }");
        MapOwner m{p.Parse_Blend_List(2, &qel::Check_Default_Map, qel::PigmentBlendMap)};
        ASSERT_EQ(m.map->entry_count, 2);
        // A pigment list was asked for, but the item is a bare colour, so the result becomes a
        // colour map and the entries must be read through vals.colour.
        EXPECT_EQ(m.map->map_type, qel::ColourBlendMap);
        EXPECT_FLOAT_EQ(m.map->entries[0].vals.colour[0], 1);
        // Entries in a list have no written values. They are numbered by position, so the second
        // one gets 1.
        EXPECT_FLOAT_EQ(m.map->entries[1].value, 1);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(m.map->entries[1].vals.colour[k], qel::Check_Default_Map.entries[1].vals.colour[k]);
        EXPECT_EQ(NextToken(), qel::RIGHT_CURLY_TOKEN);
    }
    {
        // No more than the count is read.
        Parser& p = Open("rgb 1 rgb 0.5 rgb 0");
        MapOwner m{p.Parse_Blend_List(2, &qel::Check_Default_Map, qel::PigmentBlendMap)};
        ASSERT_EQ(m.map->entry_count, 2);
        EXPECT_FLOAT_EQ(m.map->entries[1].vals.colour[0], 0.5f);
        EXPECT_EQ(NextToken(), qel::COLOUR_KEY_TOKEN);
    }
    {
        // '+' begins an item, which the colour reader, taking no leading
        // '+', reads as nothing: the list is full and the '+' stays.
        Parser& p = Open("+1");
        MapOwner m{p.Parse_Blend_List(2, &qel::Check_Default_Map, qel::PigmentBlendMap)};
        ASSERT_EQ(m.map->entry_count, 2);
        EXPECT_EQ(m.map->map_type, qel::ColourBlendMap);
        // Both items count as given although they read nothing, so the entries are zero and not
        // filled from the default map.
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(m.map->entries[i].vals.colour[k], 0.0f);
        EXPECT_EQ(NextToken(), qel::PLUS_TOKEN);
    }
    {
        // A normal list without items is no map; a density list fills empty items.
        Parser& p = Open("}");
        // The '}' is not consumed, so the same parser can be used for the second list below.
        EXPECT_EQ(p.Parse_Blend_List(2, nullptr, qel::NormalBlendMap), nullptr);
        MapOwner m{p.Parse_Blend_List(3, nullptr, qel::DensityBlendMap)};
        ASSERT_EQ(m.map->entry_count, 3);
        EXPECT_EQ(m.map->entries[2].vals.pigment, nullptr);
    }
    {
        Parser& p = Open("rgbt <0, 0, 1, 0.5>");
        MapOwner m{p.Parse_Item_Into_Blend_List(qel::ColourBlendMap)};
        ASSERT_EQ(m.map->entry_count, 1);
        EXPECT_FLOAT_EQ(m.map->entries[0].value, 0);
        EXPECT_FLOAT_EQ(m.map->entries[0].vals.colour[4], 0.5f);
    }
}

TEST_F(ColoursTest, Splines)
{
    {
        // Sorted, the later entry at t = 1 replacing the earlier.
        Parser& p = Open("1, <1, 1, 1> 0, <0, 0, 0>, 1 <2, 2, 2> }");
        SplineOwner s{p.Parse_Spline()};
        ASSERT_EQ(s.spline->Number_Of_Entries, 2);
        EXPECT_EQ(s.spline->Type, qel::LINEAR_SPLINE);
        EXPECT_EQ(s.spline->Terms, 3);
        EXPECT_DOUBLE_EQ(s.spline->SplineEntries[0].par, 0);
        EXPECT_DOUBLE_EQ(s.spline->SplineEntries[1].par, 1);
        EXPECT_DOUBLE_EQ(s.spline->SplineEntries[1].vec[0], 2);
        EXPECT_EQ(NextToken(), qel::RIGHT_CURLY_TOKEN);
    }
    {
        // A copy of a named spline, of a new kind, with one more entry.
        Parser& p = Open("S natural_spline cubic_spline 2, 5");
        SPLINE* named = qel::Create_Spline(qel::LINEAR_SPLINE);
        const double v[5] = {1, 2, 3, 4, 0};
        qel::Insert_Spline_Entry(named, 0, v);
        // Set by hand because Insert_Spline_Entry is given a vector without being told how many of
        // its components count. The copy must keep these 4 terms although its new entry is a
        // single number.
        named->Terms = 4;
        Name("S", qel::SPLINE_ID_TOKEN, named);
        SplineOwner s{p.Parse_Spline()};
        EXPECT_NE(s.spline, named);
        EXPECT_EQ(s.spline->Type, qel::CATMULL_ROM_SPLINE);
        EXPECT_EQ(s.spline->Number_Of_Entries, 2);
        EXPECT_EQ(s.spline->Terms, 4);
        // The lone 5 is spread over the components, so the second one holds it too.
        EXPECT_DOUBLE_EQ(s.spline->SplineEntries[1].vec[1], 5);
        EXPECT_EQ(named->Type, qel::LINEAR_SPLINE);
        EXPECT_EQ(named->Number_Of_Entries, 1);
        Unname("S");
        // The copy in s is still alive at this point, which works only because it shares no
        // entries with the named spline.
        qel::Release_Spline_Reference(named);
    }
    // The last kind keyword counts.
    const std::pair<const char*, int> kinds[] = {
        {"quadratic_spline 0, 1", qel::QUADRATIC_SPLINE},
        {"natural_spline 0, 1", qel::NATURAL_SPLINE},
        {"cubic_spline 0, 1", qel::CATMULL_ROM_SPLINE},
        {"cubic_spline linear_spline 0, 1", qel::LINEAR_SPLINE},
    };
    for (const auto& [text, type] : kinds)
    {
        SCOPED_TRACE(text);
        Parser& p = Open(text);
        SplineOwner s{p.Parse_Spline()};
        EXPECT_EQ(s.spline->Type, type);
    }
    // Kind keywords alone do not make a spline; at least one entry must follow.
    EXPECT_EQ(ErrorOf("quadratic_spline }", [](Parser& p) { SplineOwner s{p.Parse_Spline()}; }),
              "Spline must have at least one entry.");
    // The text ends inside the second entry, so the error arrives when one entry has already been
    // read.
    EXPECT_EQ(ErrorOf("0, <1, 2> 1, <1, 2", [](Parser& p) { SplineOwner s{p.Parse_Spline()}; }),
              "Expected '>', End of File found instead");
}

// Maps and lists whose entries are pigments, normals or textures, each
// entry read by the record's own parser.
TEST_F(ColoursTest, BlendMapsOfRecords)
{
    // Measured before the first Open. Each block releases its maps as it ends and Close lets go of
    // what the parser holds, so the figure at the end must be the same again.
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    {
        // An identifier entry is a copy; each entry owns its record.
        Parser& p = Open("{ [0 rgb 1] [0.5, P] [1 checker rgb 0 rgb 1] }");
        qel::Pigment_Struct* named = qel::Create_Pigment();
        named->pattern.type = qel::PlainPattern;
        named->colour = qel::RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, 0.0f);
        Name("P", qel::PIGMENT_ID_TOKEN, named);
        MapOwner m{p.Parse_Blend_Map(qel::PigmentBlendMap, 0)};
        ASSERT_EQ(m.map->entry_count, 3);
        EXPECT_EQ(m.map->map_type, qel::PigmentBlendMap);
        const qel::Pigment_Struct* e0 = m.map->entries[0].vals.pigment;
        const qel::Pigment_Struct* e1 = m.map->entries[1].vals.pigment;
        const qel::Pigment_Struct* e2 = m.map->entries[2].vals.pigment;
        ASSERT_TRUE(e0 != nullptr && e1 != nullptr && e2 != nullptr);
        EXPECT_EQ(e0->pattern.type, qel::PlainPattern);
        EXPECT_EQ(e0->colour, qel::RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f));
        EXPECT_FLOAT_EQ(m.map->entries[1].value, 0.5f);
        // A different pointer with an equal colour proves a copy. Sharing the record would break
        // when the test destroys the named pigment while the map is still alive.
        EXPECT_NE(e1, named);
        EXPECT_EQ(e1->colour, named->colour);
        EXPECT_EQ(e2->pattern.type, qel::CheckerPattern);
        // A map's reader takes the closing brace itself, whereas a list's reader leaves '}' for
        // its caller.
        EXPECT_EQ(NextToken(), qel::END_OF_FILE_TOKEN);
        Unname("P");
        qel::Destroy_Pigment(named);
    }
    {
        Parser& p = Open("{ [0 bumps 0.4] [1 dents] }");
        MapOwner m{p.Parse_Blend_Map(qel::NormalBlendMap, 0)};
        ASSERT_EQ(m.map->entry_count, 2);
        EXPECT_EQ(m.map->map_type, qel::NormalBlendMap);
        ASSERT_NE(m.map->entries[0].vals.tnormal, nullptr);
        EXPECT_EQ(m.map->entries[0].vals.tnormal->pattern.type, qel::BumpsPattern);
        EXPECT_FLOAT_EQ(m.map->entries[0].vals.tnormal->amount, 0.4f);
        ASSERT_NE(m.map->entries[1].vals.tnormal, nullptr);
        EXPECT_EQ(m.map->entries[1].vals.tnormal->pattern.type, qel::DentsPattern);
    }
    {
        Parser& p = Open("{ [0 pigment { rgb 1 }] [1 pigment { rgb 0 } finish { phong 1 }] }");
        MapOwner m{p.Parse_Blend_Map(qel::TextureBlendMap, 0)};
        ASSERT_EQ(m.map->entry_count, 2);
        EXPECT_EQ(m.map->map_type, qel::TextureBlendMap);
        const qel::Texture_Struct* t1 = m.map->entries[1].vals.texture;
        ASSERT_NE(t1, nullptr);
        EXPECT_EQ(t1->pattern.type, qel::PlainPattern);
        // The finish is written in the second entry only, so reading it there shows that a texture
        // entry takes more than one block before its ']'.
        ASSERT_NE(t1->finish, nullptr);
        EXPECT_FLOAT_EQ(t1->finish->phong, 1.0f);
    }
    reader.Close();
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST_F(ColoursTest, BlendListsOfRecords)
{
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    {
        // One pigment given: the second is the default pigment.
        Parser& p = Open("pigment { rgb <1, 0, 0> }, }");
        MapOwner m{p.Parse_Blend_List(2, &qel::Check_Default_Map, qel::PigmentBlendMap)};
        ASSERT_EQ(m.map->entry_count, 2);
        // The same request gave a colour map when the item was a bare colour; a pigment block
        // makes it a pigment list.
        EXPECT_EQ(m.map->map_type, qel::PigmentBlendMap);
        ASSERT_NE(m.map->entries[0].vals.pigment, nullptr);
        EXPECT_FLOAT_EQ(m.map->entries[0].vals.pigment->colour.red(), 1.0f);
        EXPECT_NE(m.map->entries[1].vals.pigment, nullptr);
        EXPECT_FLOAT_EQ(m.map->entries[1].value, 1.0f);
        EXPECT_EQ(NextToken(), qel::RIGHT_CURLY_TOKEN);
    }
    {
        Parser& p = Open("normal { bumps 0.2 } normal { dents 0.3 } normal { waves }");
        MapOwner m{p.Parse_Blend_List(2, nullptr, qel::NormalBlendMap)};
        ASSERT_EQ(m.map->entry_count, 2);
        ASSERT_NE(m.map->entries[1].vals.tnormal, nullptr);
        EXPECT_FLOAT_EQ(m.map->entries[1].vals.tnormal->amount, 0.3f);
        // The list ends after its count: the third item is the caller's.
        EXPECT_EQ(NextToken(), qel::NORMAL_TOKEN);
    }
    {
        // Missing textures are plain default textures, never null.
        Parser& p = Open("texture { pigment { rgb 1 } }");
        MapOwner m{p.Parse_Blend_List(3, nullptr, qel::TextureBlendMap)};
        ASSERT_EQ(m.map->entry_count, 3);
        EXPECT_EQ(m.map->map_type, qel::TextureBlendMap);
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            const qel::Texture_Struct* t = m.map->entries[i].vals.texture;
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->pattern.type, qel::PlainPattern);
            EXPECT_NE(t->pigment, nullptr);
            // The values are plain positions 0, 1 and 2 and are not scaled into the range 0 to 1.
            EXPECT_FLOAT_EQ(m.map->entries[i].value, float(i));
        }
    }
    {
        Parser& p = Open("rgb <0, 1, 0> bozo");
        MapOwner m{p.Parse_Item_Into_Blend_List(qel::PigmentBlendMap)};
        ASSERT_EQ(m.map->entry_count, 1);
        EXPECT_FLOAT_EQ(m.map->entries[0].value, 0.0f);
        // Here a bare colour is read as the body of a pigment and yields a record, unlike in
        // Parse_Blend_List, where it turns the list into colours.
        ASSERT_NE(m.map->entries[0].vals.pigment, nullptr);
        EXPECT_EQ(m.map->entries[0].vals.pigment->colour, qel::RGBFTColour(0.0f, 1.0f, 0.0f, 0.0f, 0.0f));
    }
    reader.Close();
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST_F(ColoursTest, RecordEntryErrorsFreeWhatWasRead)
{
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    // Each text fails after at least one record could be read. No owner exists at that moment, so
    // only the parser's own clean-up can bring the memory figure back.
    auto pigments = [](Parser& p) { MapOwner m{p.Parse_Blend_Map(qel::PigmentBlendMap, 0)}; };
    auto textures = [](Parser& p) { MapOwner m{p.Parse_Blend_List(2, nullptr, qel::TextureBlendMap)}; };
    {
        // The error points at the token found in place of ']'.
        Open("{ [0 rgb 1] [1 rgb 0 }");
        // The reader's own ErrorOf is used because the fixture's version returns the text alone,
        // without line and column.
        const auto f = reader.ErrorOf([&] { pigments(*reader.parser); });
        EXPECT_EQ(f.text, "Parse Error: Expected ']', } found instead");
        EXPECT_EQ(f.line, 1);
        // Lines count from 1 but columns from 0: the '}' is the 22nd character of the text.
        EXPECT_EQ(f.column, 21);
    }
    // The first texture is complete and the second lacks its closing brace, so both a finished and
    // a half-read record have to be freed.
    EXPECT_EQ(ErrorOf("texture { pigment { rgb 1 } } texture { pigment { rgb 0 }", textures),
              "No matching } in 'texture', End of File found instead");
    // A density entry takes a density body, not a density block.
    EXPECT_EQ(ErrorOf("{ [0 density { }] }",
                      [](Parser& p) { MapOwner m{p.Parse_Blend_Map(qel::DensityBlendMap, 0)}; }),
              "Expected ']', density found instead");
    // The parser must be closed before measuring, or what it still holds would count as a leak.
    reader.Close();
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

} // namespace
