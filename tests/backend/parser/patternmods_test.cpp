/*
 * Checks how the parser reads pattern modifiers such as turbulence, blend maps, warps and the
 * values of single pattern types. Modify and Error set the pattern type on a header, open a text
 * and call Parse_Pattern_Modifier until it returns false or fails; the tests then look at the
 * header, its warp list, its map and the warnings. The headers belong to a pigment and a normal
 * made fresh for each test, but within a test they keep what earlier calls wrote, and several
 * tests build on that. The last test goes through Parse_Pigment instead, so that the closing
 * checks run as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/parser/parser.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "testsupport/parsertext.h"

namespace
{

using qel::Parser;
using qel::Pattern_Struct;
using qel_test::parser_messages::kWarning;

// The kind tells Parse_Pattern_Modifier which statement the header belongs to, and so which
// keywords it may take. The same text can pass for one kind and fail for another: color_map is
// taken for kDensity and refused for kNormal.
constexpr int kPigment = 0;
constexpr int kNormal = 1;
constexpr int kTexture = 4;
constexpr int kDensity = 7;
// With this kind, keywords for maps and record fields are not errors; the parser simply leaves
// them for its caller.
constexpr int kFunction = Parser::kPatternFunctionModifiers;

// Runs the modifiers of a header over scene text, as the pattern parser's
// loop does: a pigment's header for kind 0, a normal's for kind 1, and the
// pigment's for the kinds that touch only the header.
class PatternModsTest : public ::testing::Test
{
protected:
    // The test framework builds a new fixture for each test, so values cannot leak from one test
    // to the next.
    void SetUp() override
    {
        pigment = qel::Create_Pigment();
        normal = qel::Create_Tnormal();
    }
    void TearDown() override
    {
        // The reader is closed first, while the records its parser was writing to still exist.
        reader.Close();
        qel::Destroy_Pigment(pigment);
        qel::Destroy_Tnormal(normal);
    }

    // The header must sit inside a real record of the right sort. quick_color and bump_size write
    // to fields of the pigment or normal around it, although the parser is handed just the header.
    Pattern_Struct& Header(int kind) { return kind == kNormal ? normal->pattern : pigment->pattern; }

    // Reads modifiers of the text for a pattern of the type; returns how
    // many were taken and checks that the token after them is left.
    int Modify(const std::string& text, int type, int kind = kPigment)
    {
        // The added brace is a token that no modifier takes. It ends the loop and gives a known
        // token to look for afterwards.
        Parser& p = reader.OpenOnScene(text + " }");
        Pattern_Struct& h = Header(kind);
        // Many modifiers check the type before they read their values, so it has to be set before
        // the loop. Everything else in the header stays as the last call left it.
        h.type = static_cast<unsigned short>(type);
        int count = 0;
        while (p.Parse_Pattern_Modifier(&h, kind))
            ++count;
        p.Get_Token();
        EXPECT_EQ(p.CurrentToken().Token_Id, qel::RIGHT_CURLY_TOKEN) << text;
        return count;
    }

    // The error that the modifiers of the text end with, without its
    // "Parse Error: " prefix.
    std::string Error(const std::string& text, int type, int kind = kPigment)
    {
        // No brace is added here, so a text can also break off in the middle of a statement and
        // run into the end of the input.
        Parser& p = reader.OpenOnScene(text);
        Pattern_Struct& h = Header(kind);
        h.type = static_cast<unsigned short>(type);
        // The failure is kept in the member so that a test can also check its line and column
        // after the call.
        failure = reader.ErrorOf(
            [&]
            {
                while (p.Parse_Pattern_Modifier(&h, kind))
                {
                }
            });
        // Cutting at the first ": " removes just the prefix, even if the message itself has
        // another one later. A text without it is returned whole.
        const std::size_t colon = failure.text.find(": ");
        return colon == std::string::npos ? failure.text : failure.text.substr(colon + 2);
    }

    std::vector<std::string> Warnings()
    {
        // These are the warnings of the text opened last. The exponent cases rely on this: a case
        // that expects none follows directly after one that warns.
        std::vector<std::string> out;
        for (const std::string& t : reader.Texts(kWarning))
            out.push_back(t.substr(t.find(": ") + 2));
        return out;
    }

    // The warp types of the list from its head, checking the back links.
    static std::vector<int> WarpTypes(const Pattern_Struct& h)
    {
        std::vector<int> types;
        // Starting from null also checks that the head has no predecessor. A node linked in
        // forward direction alone would fail here.
        const qel::Warps_Struct* prev = nullptr;
        for (const qel::Warps_Struct* w = h.warps; w != nullptr; w = w->next)
        {
            EXPECT_EQ(w->prev, prev);
            types.push_back(w->type);
            prev = w;
        }
        return types;
    }
    // Neither the index nor the type is checked: the list must be long enough and the warp there
    // must really be a T, or the behaviour is undefined. Compare WarpTypes first when the list is
    // in doubt.
    template <typename T> static const T& Warp(const Pattern_Struct& h, int index)
    {
        const qel::Warps_Struct* w = h.warps;
        for (int i = 0; i < index; ++i)
            w = w->next;
        return *static_cast<const T*>(w);
    }

    qel_test::ParserText reader{u"patternmods.qel"};
    qel::Pigment_Struct* pigment = nullptr;
    qel::Tnormal_Struct* normal = nullptr;
    qel_test::ParserText::Failure failure;
};

TEST_F(PatternModsTest, OtherTokensArePushedBack)
{
    for (const char* text : {"", "bozo", "pigment { }", "1"})
    {
        SCOPED_TRACE(text);
        Parser& p = reader.OpenOnScene(std::string(text) + " }");
        // The comma operator reads the token before its id is taken. For the empty text that token
        // is the added brace.
        const int first = (p.Get_Token(), p.CurrentToken().Token_Id);
        // The token goes back so that the modifier call sees it first. Reading it again after the
        // call proves that it was pushed back and not consumed.
        p.Unget_Token();
        EXPECT_FALSE(p.Parse_Pattern_Modifier(&pigment->pattern, kPigment));
        p.Get_Token();
        EXPECT_EQ(p.CurrentToken().Token_Id, first);
    }
    // A function pattern takes no maps, record fields or pavement values.
    for (const char* text : {"color_map { [0 rgb 0] }", "pigment_map { }", "normal_map { }", "slope_map { }",
                             "texture_map { }", "density_map { }", "quick_color rgb 1", "bump_size 1",
                             "accuracy 0.1", "pattern 1", "number_of_sides 4", "number_of_tiles 2"})
    {
        SCOPED_TRACE(text);
        // The same words with a pigment or normal kind either work or raise an error. Here a plain
        // false is expected, with no exception.
        Parser& p = reader.OpenOnScene(text);
        EXPECT_FALSE(p.Parse_Pattern_Modifier(&pigment->pattern, kFunction));
    }
}

TEST_F(PatternModsTest, ClassicTurbulenceLivesAtTheTail)
{
    // Four modifiers are counted but one warp results, because octaves, omega and lambda change
    // the warp that turbulence has put at the tail. The 4.9 octaves are cut to 4, not rounded.
    EXPECT_EQ(Modify("turbulence <0.5, 0.25, 1> octaves 4.9 omega 0.3 lambda 3", qel::BozoPattern), 4);
    ASSERT_EQ(WarpTypes(pigment->pattern), std::vector<int>{qel::ClassicTurbulenceWarp});
    const auto& turb = Warp<qel::Turb_Struct>(pigment->pattern, 0);
    EXPECT_EQ(turb.turbulence, qel::Vector3d(0.5, 0.25, 1));
    EXPECT_EQ(turb.octaves, 4);
    EXPECT_FLOAT_EQ(turb.omega, 0.3f);
    EXPECT_FLOAT_EQ(turb.lambda, 3.0f);

    // A turbulence warp block is not the tail warp: classic turbulence is
    // appended after it. Transformations go to the head.
    qel::Destroy_Warps(pigment->pattern.warps);
    // Destroying the list does not clear the header's pointer, and the next modifier would
    // otherwise follow it into freed memory.
    pigment->pattern.warps = nullptr;
    // Step by step: the block gives one warp, turbulence 0.3 appends a classic one behind it, and
    // scale puts a transformation in front. octaves 3 then goes to the tail, and rotate joins the
    // transformation already at the head, so three warps remain and not four.
    Modify("warp { turbulence 0.5 } turbulence 0.3 scale 2 octaves 3 rotate 90*y", qel::BozoPattern);
    EXPECT_EQ(WarpTypes(pigment->pattern),
              (std::vector<int>{qel::TransformWarp, qel::TurbulenceWarp, qel::ClassicTurbulenceWarp}));
    EXPECT_EQ(Warp<qel::Turb_Struct>(pigment->pattern, 1).turbulence, qel::Vector3d(0.5, 0.5, 0.5));
    EXPECT_EQ(Warp<qel::Turb_Struct>(pigment->pattern, 2).turbulence, qel::Vector3d(0.3, 0.3, 0.3));
    EXPECT_EQ(Warp<qel::Turb_Struct>(pigment->pattern, 2).octaves, 3);
}

TEST_F(PatternModsTest, OctavesAreHeldToOneToTen)
{
    // Fractions are dropped, so 1.99 gives 1. The values of 1e300 fit no int, so the limits have
    // to be applied before the conversion.
    const std::pair<const char*, int> cases[] = {{"0", 1},   {"-3", 1},     {"1.99", 1},  {"10", 10},
                                                 {"20", 10}, {"-1e300", 1}, {"1e300", 10}};
    for (const auto& [value, octaves] : cases)
    {
        SCOPED_TRACE(value);
        qel::Destroy_Warps(pigment->pattern.warps);
        pigment->pattern.warps = nullptr;
        // The value is read on both paths, as a plain modifier and inside a warp block. The block
        // is linked in front of the classic warp, so index 0 is the block and index 1 the plain
        // modifier.
        Modify(std::string("octaves ") + value + " warp { turbulence 1 octaves " + value + " }",
               qel::BozoPattern);
        ASSERT_EQ(WarpTypes(pigment->pattern),
                  (std::vector<int>{qel::TurbulenceWarp, qel::ClassicTurbulenceWarp}));
        EXPECT_EQ(Warp<qel::Turb_Struct>(pigment->pattern, 0).octaves, octaves);
        EXPECT_EQ(Warp<qel::Turb_Struct>(pigment->pattern, 1).octaves, octaves);
    }
}

TEST_F(PatternModsTest, WaveShapeAndFlags)
{
    // The last entry names two waves in one text: the later word wins.
    const std::pair<const char*, int> waves[] = {
        {"sine_wave", qel::SineWave},       {"triangle_wave", qel::TriangleWave},
        {"scallop_wave", qel::ScallopWave}, {"cubic_wave", qel::CubicWave},
        {"poly_wave", qel::PolyWave},       {"sine_wave ramp_wave", qel::RampWave}};
    for (const auto& [text, wave] : waves)
    {
        SCOPED_TRACE(text);
        Modify(text, qel::BozoPattern);
        EXPECT_EQ(pigment->pattern.wave_type, wave);
    }
    // poly_wave keeps its exponent unless a float follows.
    Modify("poly_wave 3 frequency 2 phase 0.25", qel::BozoPattern);
    EXPECT_FLOAT_EQ(pigment->pattern.exponent, 3.0f);
    EXPECT_FLOAT_EQ(pigment->pattern.frequency, 2.0f);
    EXPECT_FLOAT_EQ(pigment->pattern.phase, 0.25f);
    // The 3 expected below was written by the previous Modify call, as the header is not reset
    // between calls.
    Modify("poly_wave", qel::BozoPattern);
    EXPECT_FLOAT_EQ(pigment->pattern.exponent, 3.0f);

    // The last noise generator counts; other bits stay.
    pigment->pattern.flags = qel::PATFLAG_FILTER_TRANSMIT;
    Modify("noise_generator 2 noise_generator 1.7 no_bump_scale", qel::BozoPattern);
    // The 1.7 is cut to 1. The bits of the earlier 2 must be cleared before the 1 goes in, since 2
    // | 1 would leave 3.
    EXPECT_EQ(pigment->pattern.flags, qel::PATFLAG_FILTER_TRANSMIT | qel::PATFLAG_NO_BUMP_SCALE |
                                          (1 << qel::PATFLAG_NOISE_GENERATOR_SHIFT));
    for (const char* value : {"4", "-1", "1e30"})
        EXPECT_EQ(Error(std::string("noise_generator ") + value, qel::BozoPattern),
                  "Value for noise_generator must be 0, 1, 2, or 3.");
}

TEST_F(PatternModsTest, MapsAndRecordFieldsCheckKindAndType)
{
    struct Case
    {
        const char* text;
        int type;
        int kind;
        const char* error;
    };
    // Kind and type are checked apart: color_map fails for a normal whatever its type, and for a
    // checker even in a pigment. The refusal comes at the keyword, so the map bodies can be left
    // empty. Both spellings are reported as color_map.
    const Case cases[] = {
        {"color_map { [0 rgb 0] }", qel::BozoPattern, kNormal,
         "Keyword 'color_map' can only be used in a pigment statement."},
        {"colour_map { [0 rgb 0] }", qel::BozoPattern, kTexture,
         "Keyword 'color_map' can only be used in a pigment statement."},
        {"color_map { [0 rgb 0] }", qel::CheckerPattern, kPigment,
         "Cannot use color_map with this pattern type."},
        {"color_map { [0 rgb 0] }", qel::AveragePattern, kDensity,
         "Cannot use color_map with this pattern type."},
        {"color_map { [0 rgb 0] }", qel::PlainPattern, kPigment,
         "Cannot use color_map with this pattern type."},
        {"pigment_map { }", qel::BozoPattern, kNormal,
         "Keyword 'pigment_map' can only be used in a pigment statement."},
        {"pigment_map { }", qel::HexagonPattern, kPigment,
         "Keyword 'pigment_map' cannot be used with this pigment type."},
        {"normal_map { }", qel::BozoPattern, kPigment,
         "Keyword 'normal_map' can only be used in a normal statement."},
        {"normal_map { }", qel::FacetsPattern, kNormal,
         "Keyword 'normal_map' cannot be used with this normal type."},
        {"slope_map { }", qel::BozoPattern, kTexture,
         "Keyword 'slope_map' can only be used in a normal statement."},
        {"slope_map { }", qel::AveragePattern, kNormal,
         "Keyword 'slope_map' cannot be used with this normal type."},
        {"texture_map { }", qel::BozoPattern, kPigment,
         "Keyword 'texture_map' can only be used in a texture statement."},
        {"texture_map { }", qel::BrickPattern, kTexture,
         "Keyword 'texture_map' cannot be used with this pattern type."},
        {"density_map { }", qel::BozoPattern, kPigment,
         "Keyword 'density_map' can only be used in a density statement."},
        {"density_map { }", qel::BitmapPattern, kDensity,
         "Keyword 'density_map' cannot be used with this density type."},
        {"quick_color rgb 1", qel::BozoPattern, kNormal,
         "Keyword 'quick_color' can only be used in a pigment statement."},
        {"bump_size 1", qel::BozoPattern, kPigment,
         "Keyword 'bump_size' can only be used in a normal statement."},
        {"accuracy 0.1", qel::BozoPattern, kTexture, "accuracy can only be used with normal patterns."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Error(c.text, c.type, c.kind), c.error);
    }
    // The error stands at the keyword (columns count from 0).
    Error("\n  pigment_map { }", qel::CheckerPattern);
    EXPECT_EQ(failure.line, 2);
    EXPECT_EQ(failure.column, 2);
}

TEST_F(PatternModsTest, EachMapRefusesOnlyItsOwnPatternTypes)
{
    // facets is refused by normal_map only, average by slope_map and
    // color_map only: every other map takes them.
    struct Case
    {
        const char* text;
        int type;
        int kind;
        int mapType;
    };
    const Case cases[] = {
        {"pigment_map { [0 rgb 0] [1 rgb 1] }", qel::AveragePattern, kPigment, qel::PigmentBlendMap},
        {"pigment_map { [0 rgb 0] [1 rgb 1] }", qel::FacetsPattern, kPigment, qel::PigmentBlendMap},
        {"normal_map { [0 bumps] [1 dents] }", qel::AveragePattern, kNormal, qel::NormalBlendMap},
        {"slope_map { [0 <0, 1>] [1 <1, 0>] }", qel::FacetsPattern, kNormal, qel::SlopeBlendMap},
        {"texture_map { [0 pigment { rgb 0 }] [1 pigment { rgb 1 }] }", qel::AveragePattern, kTexture,
         qel::TextureBlendMap},
        {"density_map { [0 rgb 0] [1 rgb 1] }", qel::FacetsPattern, kDensity, qel::DensityBlendMap},
        {"color_map { [0 rgb 0] [1 rgb 1] }", qel::FacetsPattern, kPigment, qel::ColourBlendMap},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A whole map, with its entries and closing brace, counts as one modifier.
        EXPECT_EQ(Modify(c.text, c.type, c.kind), 1);
        // The pointer is fetched again in each case because cases of the same kind share a header,
        // and a new map takes the place of the one before.
        const qel::Blend_Map_Struct* map = Header(c.kind).blend_map;
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->map_type, c.mapType);
        EXPECT_EQ(map->entry_count, 2);
    }
}

TEST_F(PatternModsTest, MapsReplaceTheOldOne)
{
    // Two entries in the first map and three in the second tell them apart, so a count of 3 shows
    // that the later map was kept and nothing was merged.
    Modify("color_map { [0 rgb 0] [1 rgb 1] } colour_map { [0 rgb 0] [0.5 rgb 1] [1 rgb 0] }",
           qel::BozoPattern);
    ASSERT_NE(pigment->pattern.blend_map, nullptr);
    EXPECT_EQ(pigment->pattern.blend_map->entry_count, 3);
    EXPECT_EQ(pigment->pattern.blend_map->map_type, qel::ColourBlendMap);

    // A density takes colour maps too; a failed map leaves the old one.
    Modify("color_map { [0 rgb 1] }", qel::BozoPattern, kDensity);
    // The pointer is saved to compare the address after the failure, not just the contents. The
    // broken text ends before the entry's closing bracket, so the new map never gets finished.
    qel::Blend_Map_Struct* kept = pigment->pattern.blend_map;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->entry_count, 1);
    Error("color_map { [0 rgb 1", qel::BozoPattern, kDensity);
    EXPECT_EQ(pigment->pattern.blend_map, kept);
}

TEST_F(PatternModsTest, PigmentAndNormalFields)
{
    Modify("quick_colour rgbft <0.1, 0.2, 0.3, 0.4, 0.5>", qel::BozoPattern);
    EXPECT_EQ(pigment->quick_colour, qel::RGBFTColour(0.1f, 0.2f, 0.3f, 0.4f, 0.5f));
    // bump_size is stored as amount and accuracy as delta, both on the normal itself and not in
    // its pattern header.
    Modify("bump_size 0.4 accuracy 0.05", qel::BumpsPattern, kNormal);
    EXPECT_FLOAT_EQ(normal->amount, 0.4f);
    EXPECT_FLOAT_EQ(normal->delta, 0.05f);
}

TEST_F(PatternModsTest, PatternParameters)
{
    Modify("agate_turb 2 agate_turb 3", qel::AgatePattern);
    EXPECT_FLOAT_EQ(pigment->pattern.vals.agate_turb_scale, 3.0f);
    // agate_turb also needs a classic turbulence warp. The second use finds the first one's warp
    // at the tail, so a single warp is left.
    EXPECT_EQ(WarpTypes(pigment->pattern), std::vector<int>{qel::ClassicTurbulenceWarp});

    Modify("brick_size <1, 2, 3> mortar 0.1", qel::BrickPattern);
    EXPECT_EQ(std::vector<double>(pigment->pattern.vals.brick.brick_size,
                                  pigment->pattern.vals.brick.brick_size + 3),
              (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(pigment->pattern.vals.brick.mortar, static_cast<float>(0.1 - 2e-10));

    Modify("control0 0.25 control1 0.75", qel::QuiltedPattern);
    EXPECT_FLOAT_EQ(pigment->pattern.vals.quilted.control0, 0.25f);
    EXPECT_FLOAT_EQ(pigment->pattern.vals.quilted.control1, 0.75f);

    // solid takes no number and simply sets its flag. metric is a single number, so a vector gives
    // its first component, while form keeps all three.
    Modify("offset 0.5 solid metric <3, 9, 9> form <1, 2, 3>", qel::CracklePattern);
    const auto& crackle = pigment->pattern.vals.crackle;
    EXPECT_EQ(crackle.offset, 0.5);
    EXPECT_EQ(crackle.solid, 1);
    EXPECT_EQ(crackle.metric, 3.0);
    EXPECT_EQ(std::vector<double>(crackle.form, crackle.form + 3), (std::vector<double>{1, 2, 3}));

    Modify("metric 1 coords 0.5 size 0.2", qel::FacetsPattern, kNormal);
    EXPECT_EQ(normal->pattern.vals.facets.metric, 1.0);
    EXPECT_EQ(normal->pattern.vals.facets.coords, 0.5);
    EXPECT_EQ(normal->pattern.vals.facets.size, 0.2);

    struct Case
    {
        const char* text;
        int type;
        int kind;
        const char* error;
    };
    // The form message depends on the kind as well: a pavement is named as a possible place for it
    // in a pigment, but not for kFunction, where pavement values are not taken.
    const Case cases[] = {
        {"agate_turb 1", qel::BozoPattern, kPigment, "Keyword 'agate_turb' cannot be used with non-agate."},
        {"brick_size 1", qel::CheckerPattern, kPigment,
         "Keyword 'brick_size' cannot be used with non-brick."},
        {"mortar 0.1", qel::BozoPattern, kPigment, "Keyword 'mortar' cannot be used with non-brick."},
        {"control0 1", qel::BozoPattern, kPigment, "Keyword 'control0' cannot be used with this pattern."},
        {"control1 1", qel::BozoPattern, kPigment, "Keyword 'control1' cannot be used with this pattern."},
        {"offset 1", qel::FacetsPattern, kNormal,
         "Keyword 'offset' can only be used in a crackle statement."},
        {"solid", qel::BozoPattern, kPigment, "Keyword 'solid' can only be used in a crackle statement."},
        {"metric 1", qel::BozoPattern, kPigment,
         "Keyword 'metric' can only be used in a facets or crackle statement."},
        {"form 1", qel::BozoPattern, kPigment,
         "Keyword 'form' can only be used in a crackle or pavement statement."},
        {"form 1", qel::PavementPattern, kFunction,
         "Keyword 'form' can only be used in a crackle statement."},
        {"coords 1", qel::CracklePattern, kPigment,
         "Keyword 'coords' can only be used in a facets statement."},
        {"size 1", qel::CracklePattern, kPigment, "Keyword 'size' can only be used in a facets statement."},
        {"interpolate 1", qel::BozoPattern, kDensity,
         "Keyword 'interpolate' cannot be used with non-density_file."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Error(c.text, c.type, c.kind), c.error);
    }
}

TEST_F(PatternModsTest, FractalExponentPicksTheType)
{
    // The line break of the texts reaches the front end as a space.
    const char* const julia =
        "Invalid julia pattern exponent found. Supported exponents are 2 to 33. Using default exponent 2.";
    const char* const mandel =
        "Invalid mandel pattern exponent found. Supported exponents are 2 to 33. Using default exponent 2.";
    // The exponent is cut to an int and then selects the type: 2 is the base pattern, 3 and 4 have
    // types of their own, and 5 to 33 use the X type. The variant set before does not matter, so
    // Julia3Pattern with 33 becomes JuliaXPattern. Outside 2 to 33 the base type is used with a
    // warning, and the record holds the number as written.
    struct Case
    {
        int type;
        const char* value;
        int newType;
        int exponent;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {qel::JuliaPattern, "2", qel::JuliaPattern, 2, {}},
        {qel::JuliaPattern, "3", qel::Julia3Pattern, 3, {}},
        {qel::JuliaXPattern, "4.9", qel::Julia4Pattern, 4, {}},
        {qel::JuliaPattern, "7", qel::JuliaXPattern, 7, {}},
        {qel::Julia3Pattern, "33", qel::JuliaXPattern, 33, {}},
        {qel::JuliaXPattern, "40", qel::JuliaPattern, 40, {julia}},
        {qel::JuliaPattern, "1", qel::JuliaPattern, 1, {julia}},
        {qel::MandelPattern, "3", qel::Mandel3Pattern, 3, {}},
        {qel::MandelPattern, "5", qel::MandelXPattern, 5, {}},
        {qel::MandelXPattern, "-2", qel::MandelPattern, -2, {mandel}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // Modify sets the starting type first, so the type compared next is the one the exponent
        // has chosen.
        Modify(std::string("exponent ") + c.value, c.type);
        EXPECT_EQ(pigment->pattern.type, c.newType);
        EXPECT_EQ(pigment->pattern.vals.fractal.exponent, c.exponent);
        EXPECT_EQ(Warnings(), c.warnings);
    }
    // The magnet patterns take interior and exterior but no exponent, although they are fractals
    // too.
    EXPECT_EQ(Error("exponent 3", qel::Magnet1MandelPattern),
              "Keyword 'exponent' can only be used in a mandel or julia statement.");
    // A value no int holds is refused before it is narrowed.
    for (const char* value : {"1e30", "-3e9"})
        EXPECT_EQ(Error(std::string("exponent ") + value, qel::JuliaPattern),
                  "Fractal exponent is out of integer range.");
}

TEST_F(PatternModsTest, FractalInteriorAndExterior)
{
    // The comma between type and factor may be left out, as the exterior part shows.
    Modify("interior 6, 0.5 exterior 8 2", qel::Magnet2JuliaPattern);
    // This is a reference into the header, so it also shows what the later Modify call writes.
    const auto& fractal = pigment->pattern.vals.fractal;
    EXPECT_EQ(fractal.interior_type, 6);
    EXPECT_EQ(fractal.interior_factor, 0.5);
    EXPECT_EQ(fractal.exterior_type, 8);
    EXPECT_EQ(fractal.exterior_factor, 2.0);
    Modify("exterior 6, 1", qel::JuliaPattern, kFunction);
    EXPECT_EQ(fractal.exterior_type, 6);

    const char* const interior = "Invalid fractal pattern interior type. Valid types are 0 to 6.";
    const char* const exterior8 = "Invalid fractal pattern exterior type. Valid types are 0 to 8.";
    // The far values are chosen to land in range if they were cut to 8 bits first: -250 + 256 and
    // 262 - 256 are both 6, and -248 + 256 is 8. The factor is compared before any cut too: -0.5
    // is refused although it would become 0.
    struct Case
    {
        const char* text;
        int type;
        int kind;
        const char* error;
    };
    // Values are checked before they are narrowed: none wraps into range.
    const Case cases[] = {
        {"interior 7, 1", qel::JuliaPattern, kPigment, interior},
        {"interior -1, 1", qel::MandelPattern, kPigment, interior},
        {"interior -250, 1", qel::MandelPattern, kPigment, interior},
        {"interior 262, 1", qel::MandelPattern, kPigment, interior},
        {"exterior 9, 1", qel::JuliaPattern, kPigment, exterior8},
        {"exterior -248, 1", qel::JuliaPattern, kPigment, exterior8},
        {"exterior 8, 1", qel::JuliaPattern, kFunction,
         "Invalid fractal pattern exterior type. Valid types are 0 to 6."},
        // The cyclic types need a whole divisor of at least 1.
        {"exterior 7, 0.9", qel::JuliaPattern, kPigment,
         "Fractal exterior factor must be at least 1 for exterior type 7."},
        {"exterior 7, -3", qel::MandelPattern, kPigment,
         "Fractal exterior factor must be at least 1 for exterior type 7."},
        {"exterior 8, -0.5", qel::JuliaPattern, kPigment,
         "Fractal exterior factor must be at least 0 for exterior type 8."},
        {"exterior 8, -5", qel::Magnet1MandelPattern, kPigment,
         "Fractal exterior factor must be at least 0 for exterior type 8."},
        {"interior 1, 1", qel::BozoPattern, kPigment,
         "Keyword 'interior' can only be used in a mandel, julia, magnet or pavement statement."},
        {"exterior 1, 1", qel::PavementPattern, kFunction,
         "Keyword 'exterior' can only be used in a mandel, julia or magnet statement."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Error(c.text, c.type, c.kind), c.error);
    }
}

TEST_F(PatternModsTest, PavementValues)
{
    // A pavement's interior and exterior read one float; the second number
    // is left for the caller.
    Parser& p =
        reader.OpenOnScene("number_of_sides 6 number_of_tiles 5 pattern 22 interior 2 exterior 1 form 5 7");
    // The loop is written out here because Modify expects a brace after the last modifier, while
    // this text ends in a number.
    Pattern_Struct& h = pigment->pattern;
    h.type = qel::PavementPattern;
    while (p.Parse_Pattern_Modifier(&h, kPigment))
    {
    }
    // If form had read two numbers, as a fractal's interior does, the 7 would be gone by now.
    EXPECT_EQ(p.Parse_Float(), 7.0);
    const auto& pavement = h.vals.pavement;
    EXPECT_EQ(pavement.number_of_sides, 6);
    EXPECT_EQ(pavement.number_of_tiles, 5);
    // 22 is the highest pattern number for six sides and five tiles, so this is also the upper
    // limit of the range.
    EXPECT_EQ(pavement.pavement_number, 22);
    EXPECT_EQ(pavement.interior, 2);
    EXPECT_EQ(pavement.exterior, 1);
    EXPECT_EQ(pavement.form, 5);

    // Counts outside 8 bits are refused at the value with their closing
    // checks' texts, and never wrap into range.
    const std::pair<const char*, const char*> cases[] = {
        {"number_of_sides 260", "number_of_sides of pavement must be 3, 4 or 6."},
        {"number_of_sides 3 number_of_tiles -250", "number_of_tiles of pavement must be between 1 and 6."},
        {"number_of_sides 6 number_of_tiles 256", "number_of_tiles of pavement must be between 1 and 5."},
        {"number_of_sides 3 pattern 1e20",
         "pattern value for pavement is out of range. max per tile:(1,1,1,3,4,12)"},
        {"number_of_sides 4 pattern 300",
         "pattern value for pavement is out of range. max per tile:(1,1,2,5,12,35)"},
        {"interior -1", "Value for interior of pavement must be between 0 and 255."},
        {"exterior 256", "Value for exterior of pavement must be between 0 and 255."},
        {"form -3", "Value for form of pavement must be between 0 and 255."},
    };
    // The record keeps the sides and tiles of earlier texts, so cases whose limit depends on the
    // sides name them first: three sides allow 6 tiles, six sides allow 5. Cut to 8 bits, 260
    // would pass as 4 sides and -250 as 6 tiles.
    for (const auto& [text, error] : cases)
        EXPECT_EQ(Error(text, qel::PavementPattern), error);
    for (const char* word : {"pattern", "number_of_sides", "number_of_tiles"})
        EXPECT_EQ(Error(std::string(word) + " 1", qel::TilingPattern),
                  std::string("Keyword '") + word + "' can only be used in a pavement statement.");
}

TEST_F(PatternModsTest, WarpBlocksLinkAtTheHead)
{
    // Each block goes in front of the earlier ones, so the list reads in reverse: cylindrical,
    // written last, is index 0, and cubic is index 5.
    Modify(
        "warp { cubic } warp { planar } warp { planar <0, 3, 0>, 2 } warp { spherical orientation <0, 0, -2> "
        "dist_exp 1.5 } warp { toroidal major_radius 3 orientation x dist_exp 2 } warp { cylindrical }",
        qel::BozoPattern);
    const Pattern_Struct& h = pigment->pattern;
    ASSERT_EQ(WarpTypes(h), (std::vector<int>{qel::CylindricalWarp, qel::ToroidalWarp, qel::SphericalWarp,
                                              qel::PlanarWarp, qel::PlanarWarp, qel::CubicWarp}));
    // Without an orientation the z axis is used. A given one is scaled to length 1, so <0, 0, -2>
    // becomes <0, 0, -1> and <0, 3, 0> becomes <0, 1, 0>.
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 0).orientation, qel::Vector3d(0, 0, 1));
    const auto& torus = Warp<qel::Toroidal_Warp>(h, 1);
    EXPECT_EQ(torus.orientation, qel::Vector3d(1, 0, 0));
    EXPECT_EQ(torus.dist_exp, 2.0);
    EXPECT_EQ(torus.major_radius, 3.0);
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 2).orientation, qel::Vector3d(0, 0, -1));
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 2).dist_exp, 1.5);
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 3).orientation, qel::Vector3d(0, 1, 0));
    // The number after planar's vector is stored as dist_exp; the plain planar below has 0.
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 3).dist_exp, 2.0);
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 4).orientation, qel::Vector3d(0, 0, 1));
    EXPECT_EQ(Warp<qel::Mapping_Warp>(h, 4).dist_exp, 0.0);

    Modify("warp { repeat x*2 flip <3, 0, 0> offset <1, 2, 3> } warp { turbulence <1, 2, 3> octaves 20 omega "
           "0.25 "
           "lambda 4 }",
           qel::BozoPattern);
    // The two new warps stand in front of the six from before, again in reverse: turbulence at 0
    // and repeat at 1.
    const auto& turb = Warp<qel::Turb_Struct>(h, 0);
    EXPECT_EQ(turb.type, qel::TurbulenceWarp);
    EXPECT_EQ(turb.turbulence, qel::Vector3d(1, 2, 3));
    EXPECT_EQ(turb.octaves, 10);
    EXPECT_FLOAT_EQ(turb.omega, 0.25f);
    EXPECT_FLOAT_EQ(turb.lambda, 4.0f);
    // The vector x*2 is split into the axis 0 and the width 2. In flip, a component that is not
    // zero becomes -1 and a zero becomes 1, so <3, 0, 0> gives <-1, 1, 1>.
    const auto& repeat = Warp<qel::Repeat_Warp>(h, 1);
    EXPECT_EQ(repeat.axis, 0);
    EXPECT_FLOAT_EQ(repeat.width, 2.0f);
    EXPECT_EQ(repeat.flip, qel::Vector3d(-1, 1, 1));
    EXPECT_EQ(repeat.offset, qel::Vector3d(1, 2, 3));
    Modify("warp { repeat -0.5*z }", qel::BozoPattern);
    EXPECT_EQ(Warp<qel::Repeat_Warp>(h, 0).axis, 2);
    // The sign stays with the width, as the axis is a bare index.
    EXPECT_FLOAT_EQ(Warp<qel::Repeat_Warp>(h, 0).width, -0.5f);
}

TEST_F(PatternModsTest, WarpErrors)
{
    // A single number stands for all three components, so "repeat 0" names no axis and
    // "orientation 0" is a zero vector, which has no direction to scale to length 1. The
    // black_hole type is checked before it is narrowed, so -1 is refused and does not wrap.
    const std::pair<const char*, const char*> cases[] = {
        {"warp { repeat <1, 1, 0> }", "Can only repeat along 1 axis."},
        {"warp { repeat 0 }", "No axis specified in repeat."},
        {"warp { bozo }", "Expected 'warp type', bozo found instead"},
        {"warp { cylindrical orientation 0 }", "Zero length orientation vector in warp."},
        {"warp { planar <0, 0, 0>, 1 }", "Zero length orientation vector in warp."},
        {"warp { black_hole 0, 1 type -1 }", "Value for black_hole type must be between 0 and 65535."},
        {"warp repeat x", "Missing { after 'warp', repeat found instead"},
    };
    for (const auto& [text, error] : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(Error(text, qel::BozoPattern), error);
    }
    // A word of another warp type ends the parameters; the brace is then
    // missing. The list is left whole.
    Error("warp { cubic } warp { cylindrical major_radius 2 }", qel::BozoPattern);
    EXPECT_NE(failure.text.find("No matching } in"), std::string::npos) << failure.text;
    // The warps that failed in the loop above are not in the list. This cylindrical one is, since
    // its own parameters were complete when the brace was found missing.
    EXPECT_EQ(WarpTypes(pigment->pattern), (std::vector<int>{qel::CylindricalWarp, qel::CubicWarp}));
}

TEST_F(PatternModsTest, BlackHole)
{
    Modify("warp { black_hole <1, 2, 3>, 0.5 strength 2 falloff 3 inverse type 1 }", qel::BozoPattern);
    const auto& hole = Warp<qel::Black_Hole_Warp>(pigment->pattern, 0);
    EXPECT_EQ(hole.center, qel::Vector3d(1, 2, 3));
    EXPECT_EQ(hole.radius, 0.5);
    EXPECT_EQ(hole.strength, 2.0);
    EXPECT_EQ(hole.falloff, 3.0);
    EXPECT_EQ(hole.inverse, 1);
    EXPECT_EQ(hole.bh_type, 1);
    // inverse is a bare word that sets its flag, while repeat stays 0 because the text has no
    // repeat.
    EXPECT_EQ(hole.repeat, 0);
    EXPECT_TRUE(Warnings().empty());

    // repeat raises the centre to the radius and the repeat to centre +
    // radius + uncertainty; a later turbulence checks again.
    Modify("warp { black_hole <0, 0, 0>, 1 repeat <1, 0, 5> turbulence <0, 0, 4> }", qel::BozoPattern);
    // At repeat <1, 0, 5> with radius 1, the centre's x and z rise to 1; y does not repeat and
    // stays 0. The x repeat is below 1 + 1 and becomes 2, while 5 is enough for z. The turbulence
    // then adds 4 in z, so 1 + 1 + 4 = 6 is needed and the 5 is raised too.
    const auto& cell = Warp<qel::Black_Hole_Warp>(pigment->pattern, 0);
    EXPECT_EQ(cell.center, qel::Vector3d(1, 0, 1));
    EXPECT_EQ(cell.repeat_vector, qel::Vector3d(2, 0, 6));
    EXPECT_EQ(cell.uncertainty, qel::Vector3d(0, 0, 4));
    EXPECT_EQ(cell.repeat, 1);
    EXPECT_EQ(cell.uncertain, 1);
    EXPECT_EQ(Warnings(),
              (std::vector<std::string>{"Black Hole repeat vector X too small ; increased to 2",
                                        "Black Hole repeat vector Z too small ; increased to 6"}));

    // A repeat that stays below 1e-10 is dropped.
    Modify("warp { black_hole <0, 0, 0>, 0 repeat <1e-12, 0, 0> }", qel::BozoPattern);
    // With centre and radius 0 nothing raises the repeat, so 1e-12 stays below the limit. The
    // limit is printed with six decimals, which is why the message shows 0.000000.
    EXPECT_EQ(Warp<qel::Black_Hole_Warp>(pigment->pattern, 0).repeat_vector, qel::Vector3d(0, 0, 0));
    EXPECT_EQ(Warnings(),
              std::vector<std::string>{"Black Hole repeat vector X is less than 0.000000 ; ignored"});
}

TEST_F(PatternModsTest, CheckTurbAppendsToTheTail)
{
    Parser& p = reader.OpenOnScene("");
    qel::Warps_Struct* list = nullptr;
    // The address of the list is passed because an empty list gets its head from this call.
    qel::Turb_Struct* first = p.Check_Turb(&list);
    ASSERT_EQ(list, first);
    EXPECT_EQ(first->type, qel::ClassicTurbulenceWarp);
    EXPECT_EQ(first->octaves, 6);
    EXPECT_EQ(p.Check_Turb(&list), first);

    // Behind a warp of another type a new one is appended.
    qel::Warps_Struct* head = qel::Create_Warp(qel::CubicWarp);
    // The links are set by hand in both directions, giving cubic, classic turbulence, repeat. The
    // classic warp is then in the middle, and only a classic warp at the tail may be used again.
    head->next = list;
    list->prev = head;
    list = head;
    qel::Warps_Struct* tail = qel::Create_Warp(qel::RepeatWarp);
    first->next = tail;
    tail->prev = first;
    qel::Turb_Struct* second = p.Check_Turb(&list);
    EXPECT_NE(second, first);
    EXPECT_EQ(tail->next, second);
    EXPECT_EQ(second->prev, tail);
    EXPECT_EQ(second->next, nullptr);
    // This list hangs on no header, so TearDown would not free it.
    qel::Destroy_Warps(list);
}

} // namespace

namespace
{

// The modifiers as the pigment parser runs them, closing checks included.
TEST_F(PatternModsTest, ThroughThePigmentParser)
{
    // Parse_Pigment starts behind the opening brace, so the text has just the closing one.
    // agate_turb and turbulence share one warp, and octaves 20 is held to 10.
    Parser& p = reader.OpenOnScene("agate agate_turb 2 turbulence 0.5 octaves 20 }");
    p.Parse_Pigment(&pigment);
    EXPECT_EQ(pigment->pattern.type, qel::AgatePattern);
    EXPECT_FLOAT_EQ(pigment->pattern.vals.agate_turb_scale, 2.0f);
    ASSERT_EQ(WarpTypes(pigment->pattern), std::vector<int>{qel::ClassicTurbulenceWarp});
    EXPECT_EQ(Warp<qel::Turb_Struct>(pigment->pattern, 0).octaves, 10);

    const std::pair<const char*, const char*> cases[] = {
        {"checker color_map { [0 rgb 0] } }", "Cannot use color_map with this pattern type."},
        {"bozo mortar 0.1 }", "Keyword 'mortar' cannot be used with non-brick."},
    };
    for (const auto& [text, error] : cases)
    {
        SCOPED_TRACE(text);
        Parser& q = reader.OpenOnScene(text);
        const std::string got = reader.ErrorOf([&] { q.Parse_Pigment(&pigment); }).text;
        EXPECT_EQ(got.substr(got.find(": ") + 2), error);
    }

    // Out-of-range counts meet the closing checks' own texts. The pavement
    // keyword is refused until the pattern is built: the record is set up
    // as the keyword would.
    const std::pair<const char*, const char*> pavements[] = {
        {"number_of_tiles 257 }", "number_of_tiles of pavement must be between 1 and 6."},
        {"number_of_sides 6 number_of_tiles 5 pattern -234 }",
         "pattern value for pavement is out of range. max per tile:(1,1,3,7,22)"},
        {"number_of_sides 260 }", "number_of_sides of pavement must be 3, 4 or 6."},
    };
    for (const auto& [text, error] : pavements)
    {
        SCOPED_TRACE(text);
        // A new record is made for each case, since sides and tiles left by the case before would
        // change which limit applies.
        qel::Destroy_Pigment(pigment);
        pigment = qel::Create_Pigment();
        pigment->pattern.type = qel::PavementPattern;
        // The reference must be taken after the new pigment is created, as one from an earlier
        // round would point into a destroyed record.
        auto& values = pigment->pattern.vals.pavement;
        values.number_of_sides = 3;
        values.number_of_tiles = 1;
        values.pavement_number = 1;
        Parser& q = reader.OpenOnScene(text);
        // Each count would be valid if it were cut to 8 bits: 257 - 256 = 1 tile, -234 + 256 = 22
        // as the pattern, and 260 - 256 = 4 sides. An error therefore proves that the full value
        // was checked.
        const std::string got = reader.ErrorOf([&] { q.Parse_Pigment(&pigment); }).text;
        EXPECT_EQ(got.substr(got.find(": ") + 2), error);
    }
}

} // namespace
