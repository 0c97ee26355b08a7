// Pigments: life cycle, post-processing (defaults, default maps, the
// transparency flag), and evaluation of plain colours, quick colours, colour
// maps, pigment maps, averages, uv mapping and density chains.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "backend/colour/blendmap.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"
#include "qelmem.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Blend_Map_Struct;
using qel::Pigment_Struct;
using qel::RGBFTColour;

// Pairs a position on the 0 to 1 scale of pattern values with the colour there. ColourMap copies
// both parts into a map entry, so a list of these can live on the caller's stack.
struct ColourEntry
{
    float value;
    RGBFTColour colour;
};

// Filter and transmit default to 0, so a call with three arguments gives an opaque colour. The
// record is not post-processed here. A test that needs the finished or transparency flags must
// call Post_Pigment itself, and the caller owns the result until it is put in a map or a chain.
Pigment_Struct* Plain(float r, float g, float b, float f = 0.0f, float t = 0.0f)
{
    Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::PlainPattern;
    p->colour = RGBFTColour(r, g, b, f, t);
    return p;
}

// Entries are stored in the order given, without sorting, so the caller lists them by rising
// value. Two entries may share a value, which makes a hard step. The map type is left as
// Create_Blend_Map sets it, unlike in PigmentMap.
Blend_Map_Struct* ColourMap(std::initializer_list<ColourEntry> entries)
{
    Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->entries = qel::Create_BMap_Entries(static_cast<int>(entries.size()));
    map->entry_count = static_cast<short>(entries.size());
    int i = 0;
    for (const ColourEntry& e : entries)
    {
        map->entries[i].value = e.value;
        // The entry's colour is filled channel by channel: red, green, blue, filter, transmit.
        for (int c = 0; c < 5; ++c)
            map->entries[i].vals.colour[c] = e.colour[c];
        ++i;
    }
    return map;
}

// Takes ownership of the pigments.
Blend_Map_Struct* PigmentMap(std::initializer_list<std::pair<float, Pigment_Struct*>> entries,
                             unsigned char type = qel::PigmentBlendMap)
{
    // The entry value is the blend position under most patterns, but the weight under an average
    // pattern. That is why some callers pass negative or repeated values that would make no sense
    // as positions.
    Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->map_type = type;
    map->entries = qel::Create_BMap_Entries(static_cast<int>(entries.size()));
    map->entry_count = static_cast<short>(entries.size());
    int i = 0;
    for (const auto& e : entries)
    {
        map->entries[i].value = e.first;
        map->entries[i].vals.pigment = e.second;
        ++i;
    }
    return map;
}

// A pigment whose pattern value is x (in [0, 1)) through the map.
Pigment_Struct* Gradient(Blend_Map_Struct* map)
{
    // The direction (1, 0, 0) makes y and z irrelevant, so a test picks the place in the map
    // directly through x. The pigment takes over the map. A null map is accepted, for a caller
    // that sets one afterwards.
    Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::GradientPattern;
    p->pattern.vals.gradient[0] = 1.0;
    p->pattern.vals.gradient[1] = 0.0;
    p->pattern.vals.gradient[2] = 0.0;
    p->pattern.blend_map = map;
    return p;
}

// Compares all five channels, so a wrong filter or transmit fails even when the visible colour is
// right. The tolerance of 1e-5 absorbs float rounding in blended values, and the channel index in
// the message tells which one differs.
void ExpectColour(const RGBFTColour& got, const RGBFTColour& want)
{
    for (int c = 0; c < 5; ++c)
        EXPECT_NEAR(got[c], want[c], 1e-5) << "channel " << c;
}

// The fixture owns one pigment, the one that At evaluates. Tests that build further pigments, such
// as the table-driven ones, must destroy them themselves.
class PigmentTest : public qel_test::PatternTest
{
protected:
    void TearDown() override
    {
        // Destroy_Pigment accepts null, so tests that never set the member need no special case.
        // The pigment goes before the base fixture is torn down.
        qel::Destroy_Pigment(pigment);
        PatternTest::TearDown();
    }

    // Evaluates the fixture's pigment at a point with no hit. Patterns that need surface
    // coordinates therefore cannot be tested through it; those tests call Compute_Pigment with a
    // hit of their own.
    RGBFTColour At(double x, double y = 0.0, double z = 0.0, bool* found = nullptr)
    {
        // No test expects 9 in a channel, so an evaluation that returns without writing the colour
        // shows up as a mismatch.
        RGBFTColour colour(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        const double p[3] = {x, y, z};
        const bool result = qel::Compute_Pigment(colour, pigment, p, nullptr, nullptr, thread.get());
        if (found != nullptr)
            *found = result;
        return colour;
    }

    // Returns the text of the error that evaluation raises, or "no error", which differs from the
    // expected message and so fails the comparison. Exceptions of other types are not caught here
    // and reach the test framework.
    std::string ErrorOf(double x)
    {
        try
        {
            At(x);
        }
        catch (const qel_base::Exception& e)
        {
            return e.what();
        }
        return "no error";
    }

    // Owned by the fixture and freed in TearDown. A test that destroys it early must set it back
    // to null, or it would be freed twice.
    Pigment_Struct* pigment = nullptr;
};

TEST_F(PigmentTest, CreateGivesDefaults)
{
    pigment = qel::Create_Pigment();
    EXPECT_EQ(pigment->pattern.type, qel::NoPattern);
    EXPECT_EQ(pigment->pattern.references, 1);
    EXPECT_EQ(pigment->pattern.blend_map, nullptr);
    EXPECT_EQ(pigment->pattern.next, nullptr);
    ExpectColour(pigment->colour, RGBFTColour(0, 0, 0, 0, 0));
    // A red, green or blue of -1 marks the quick colour as not given.
    ExpectColour(pigment->quick_colour, RGBFTColour(-1, -1, -1, 0, 0));
    // Evaluation works before post-processing as well: a pigment without a pattern yields its own
    // colour, which is black by default.
    ExpectColour(At(0.3), RGBFTColour(0, 0, 0, 0, 0));
}

TEST_F(PigmentTest, PostTurnsAnEmptyPigmentIntoOpaqueBlack)
{
    pigment = qel::Create_Pigment();
    // Post_Pigment returns whether the pigment may let light through. False here is therefore the
    // answer "opaque", not a failure.
    EXPECT_FALSE(qel::Post_Pigment(pigment));
    EXPECT_EQ(pigment->pattern.type, qel::PlainPattern);
    EXPECT_TRUE(pigment->pattern.flags & qel::PATFLAG_FINISHED);
    EXPECT_FALSE(pigment->pattern.flags & qel::PATFLAG_FILTER_TRANSMIT);
    ExpectColour(At(0.3), RGBFTColour(0, 0, 0, 0, 0));
}

TEST_F(PigmentTest, PostRefusesAMissingPigment)
{
    try
    {
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below sees only the error from Post_Pigment.
        qel::Post_Pigment(nullptr);
        FAIL() << "no error";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Missing pigment");
    }
}

TEST_F(PigmentTest, PostDropsTheWarpsOfAPlainColour)
{
    pigment = Plain(1, 0, 0);
    // A plain colour is the same at every point, so moving the point through a warp has no effect
    // and the list can go.
    pigment->pattern.warps = qel::Create_Warp(qel::TransformWarp);
    EXPECT_FALSE(qel::Post_Pigment(pigment));
    EXPECT_EQ(pigment->pattern.warps, nullptr);
}

TEST_F(PigmentTest, PostGivesEachKindItsDefaultMap)
{
    // Checker and object patterns share one map. Gradient, granite and uv mapping have none of
    // their own and get the gray one. A bitmap takes its colours from an image, so its map stays
    // null.
    const std::pair<unsigned short, const Blend_Map_Struct*> cases[] = {
        {qel::CheckerPattern, &qel::Check_Default_Map},
        {qel::ObjectPattern, &qel::Check_Default_Map},
        {qel::BrickPattern, &qel::Brick_Default_Map},
        {qel::CubicPattern, &qel::Cubic_Default_Map},
        {qel::SquarePattern, &qel::Square_Default_Map},
        {qel::TriangularPattern, &qel::Triangular_Default_Map},
        {qel::HexagonPattern, &qel::Hex_Default_Map},
        {qel::BozoPattern, &qel::Bozo_Default_Map},
        {qel::MarblePattern, &qel::Marble_Default_Map},
        {qel::WoodPattern, &qel::Wood_Default_Map},
        {qel::AgatePattern, &qel::Agate_Default_Map},
        {qel::MandelPattern, &qel::Mandel_Default_Map},
        {qel::RadialPattern, &qel::Radial_Default_Map},
        {qel::GradientPattern, &qel::Gray_Default_Map},
        {qel::GranitePattern, &qel::Gray_Default_Map},
        {qel::UVMappingPattern, &qel::Gray_Default_Map},
        {qel::BitmapPattern, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        Pigment_Struct* p = qel::Create_Pigment();
        p->pattern.type = c.first;
        EXPECT_FALSE(qel::Post_Pigment(p));
        // The addresses are compared, not the contents: the pigment must point at the shared map
        // itself instead of a copy.
        EXPECT_EQ(p->pattern.blend_map, c.second);
        qel::Destroy_Pigment(p);
    }
    // Two pigments of the loop used this map and were destroyed, yet the count still reads -1. The
    // default maps stay outside reference counting, so destroying a pigment must not free them.
    EXPECT_EQ(qel::Check_Default_Map.references, -1);
}

TEST_F(PigmentTest, PostFlagsPigmentsThatMayBeTransparent)
{
    struct Case
    {
        const char* name;
        Pigment_Struct* (*make)();
        bool transparent;
    };
    // Each case holds a function without captures, so its pigment is built only when the loop
    // reaches it. The transmit of -0.5 must count as transparent, so the sign does not matter,
    // while 1e-12 is small enough to count as zero.
    const Case cases[] = {
        {"opaque plain", [] { return Plain(1, 1, 1); }, false},
        {"filtering plain", [] { return Plain(1, 1, 1, 0.5f); }, true},
        {"transmitting plain", [] { return Plain(1, 1, 1, 0, -0.5f); }, true},
        {"tiny transmit", [] { return Plain(1, 1, 1, 0, 1e-12f); }, false},
        {"opaque colour map",
         [] {
             return Gradient(ColourMap({{0, RGBFTColour(0, 0, 0)}, {1, RGBFTColour(1, 1, 1)}}));
         },
         false},
        {"colour map with transmit",
         [] {
             return Gradient(ColourMap({{0, RGBFTColour(0, 0, 0)}, {1, RGBFTColour(1, 1, 1, 0, 0.2f)}}));
         },
         true},
        {"opaque pigment map",
         [] {
             return Gradient(PigmentMap({{0, Plain(1, 0, 0)}, {1, Plain(0, 1, 0)}}));
         },
         false},
        {"pigment map with a filtering entry",
         [] {
             return Gradient(PigmentMap({{0, Plain(1, 0, 0)}, {1, Plain(0, 1, 0, 0.3f)}}));
         },
         true},
        {"nested filtering entry",
         []
         {
             // The filtering colour sits two maps down, so the flag must travel from the inner
             // plain pigment through the inner gradient to the outer one.
             return Gradient(
                 PigmentMap({{0, Plain(1, 0, 0)}, {1, Gradient(PigmentMap({{0, Plain(0, 0, 1, 0.4f)}}))}}));
         },
         true},
        {"density map with a transmitting entry",
         [] {
             return Gradient(PigmentMap({{0, Plain(1, 0, 0, 0, 1)}}, qel::DensityBlendMap));
         },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pigment_Struct* p = c.make();
        EXPECT_EQ(qel::Post_Pigment(p), c.transparent);
        EXPECT_EQ((p->pattern.flags & qel::PATFLAG_FILTER_TRANSMIT) != 0, c.transparent);
        // A second pass changes nothing and answers the same.
        const unsigned short flags = p->pattern.flags;
        const Blend_Map_Struct* map = p->pattern.blend_map;
        EXPECT_EQ(qel::Post_Pigment(p), c.transparent);
        EXPECT_EQ(p->pattern.flags, flags);
        EXPECT_EQ(p->pattern.blend_map, map);
        // The entry payload may be read as a pigment only if the map is not a colour map. The
        // other types in this table, pigment and density maps, both hold pigments, and each must
        // have been finished along with its owner.
        if (map != nullptr && map->map_type != qel::ColourBlendMap)
        {
            for (int i = 0; i < map->entry_count; ++i)
                EXPECT_TRUE(map->entries[i].vals.pigment->pattern.flags & qel::PATFLAG_FINISHED);
        }
        qel::Destroy_Pigment(p);
    }
}

TEST_F(PigmentTest, PostCompletesTheNextLayerWithoutTakingItsFlag)
{
    pigment = Plain(1, 1, 1);
    Pigment_Struct* clear = Plain(0, 0, 0, 0, 1);
    // A chain links the pattern records inside the pigments, not the pigments themselves. The
    // second pigment now belongs to the chain, so TearDown frees it with the first.
    pigment->pattern.next = &clear->pattern;
    EXPECT_FALSE(qel::Post_Pigment(pigment));
    // The transparent lower layer is finished and flagged in its own right, but the opaque layer
    // above it must keep answering for itself alone.
    EXPECT_FALSE(pigment->pattern.flags & qel::PATFLAG_FILTER_TRANSMIT);
    EXPECT_TRUE(clear->pattern.flags & qel::PATFLAG_FINISHED);
    EXPECT_TRUE(clear->pattern.flags & qel::PATFLAG_FILTER_TRANSMIT);
}

TEST_F(PigmentTest, PostRefusesMapsAPigmentCannotHold)
{
    struct Case
    {
        const char* name;
        Pigment_Struct* (*make)();
        const char* error;
    };
    const Case cases[] = {
        {"slope map",
         []
         {
             // The map has no entries, so the refusal must come from its type alone.
             Blend_Map_Struct* map = qel::Create_Blend_Map();
             map->map_type = qel::SlopeBlendMap;
             return Gradient(map);
         },
         "A pigment cannot use a normal, slope or texture map."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pigment_Struct* p = c.make();
        try
        {
            qel::Post_Pigment(p);
            ADD_FAILURE() << "no error";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
        // The pigment is destroyed after the refusal too, so Post_Pigment must leave it in a state
        // that can still be freed.
        qel::Destroy_Pigment(p);
    }
}

TEST_F(PigmentTest, QuickColourReplacesEvaluationOnlyWhenComplete)
{
    pigment = Plain(0.2f, 0.4f, 0.6f);
    ExpectColour(At(0), RGBFTColour(0.2f, 0.4f, 0.6f, 0, 0));
    thread->qualityFlags |= qel::kQualityQuickColour;
    // One negative channel, here green, is enough to make the quick colour incomplete, so the
    // plain colour still comes back although the quality bit is set.
    pigment->quick_colour = RGBFTColour(1, -1, 1, 0, 0);
    ExpectColour(At(0), RGBFTColour(0.2f, 0.4f, 0.6f, 0, 0));
    // With red, green and blue all given, the quick colour replaces the result in full, its filter
    // and transmit included.
    pigment->quick_colour = RGBFTColour(1, 0.5f, 0, 0.25f, 0.75f);
    ExpectColour(At(0), RGBFTColour(1, 0.5f, 0, 0.25f, 0.75f));
    // Without the quality bit the quick colour is ignored.
    thread->qualityFlags &= ~qel::kQualityQuickColour;
    ExpectColour(At(0), RGBFTColour(0.2f, 0.4f, 0.6f, 0, 0));
}

TEST_F(PigmentTest, ColourMapBlendsBetweenEntriesAndHoldsItsEnds)
{
    pigment = Gradient(ColourMap({{0.2f, RGBFTColour(1, 0, 0, 0, 0)},
                                  {0.6f, RGBFTColour(0, 1, 0, 0.4f, 0.8f)},
                                  {0.6f, RGBFTColour(0, 0, 1, 0, 0)},
                                  {0.8f, RGBFTColour(1, 1, 1, 1, 0)}}));
    // At 0.3 the weight is (0.3 - 0.2) / (0.6 - 0.2) = 0.25, which gives red 0.75, green 0.25,
    // filter 0.25 * 0.4 = 0.1 and transmit 0.25 * 0.8 = 0.2. At 0.7 the blend runs from the second
    // of the equal entries to the last, halfway between blue and white.
    const std::pair<double, RGBFTColour> cases[] = {
        {0.1, RGBFTColour(1, 0, 0, 0, 0)},               // below the first entry
        {0.2, RGBFTColour(1, 0, 0, 0, 0)},               // on the first entry
        {0.3, RGBFTColour(0.75f, 0.25f, 0, 0.1f, 0.2f)}, // filter and transmit blend too
        {0.5, RGBFTColour(0.25f, 0.75f, 0, 0.3f, 0.6f)},
        {0.6, RGBFTColour(0, 1, 0, 0.4f, 0.8f)},    // the first of two equal entries
        {0.7, RGBFTColour(0.5f, 0.5f, 1, 0.5f, 0)}, // past the hard step
        {0.8, RGBFTColour(1, 1, 1, 1, 0)},          // on the last entry
        {0.95, RGBFTColour(1, 1, 1, 1, 0)},         // beyond the last entry
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        bool found = false;
        ExpectColour(At(c.first, 0, 0, &found), c.second);
        EXPECT_TRUE(found);
    }
}

TEST_F(PigmentTest, BozoDefaultMapHasHardSteps)
{
    // The gradient stands in for the noise of the bozo pattern, so each step of the map can be hit
    // at an exact value. The shared map is set by hand, and TearDown must cope with a pigment that
    // does not own it.
    pigment = Gradient(nullptr);
    pigment->pattern.blend_map = &qel::Bozo_Default_Map;
    const std::pair<double, RGBFTColour> cases[] = {
        {0.1, RGBFTColour(1, 1, 1)},  {0.4, RGBFTColour(1, 1, 1)},  {0.45, RGBFTColour(0, 1, 0)},
        {0.65, RGBFTColour(0, 0, 1)}, {0.85, RGBFTColour(1, 0, 0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        ExpectColour(At(c.first), c.second);
    }
}

TEST_F(PigmentTest, PigmentMapBlendsItsEntryPigments)
{
    // The inner gradient's transmit runs from 0 to 1, so a point also shows whether the nested
    // transmit reaches the outer blend.
    Blend_Map_Struct* inner = ColourMap({{0, RGBFTColour(0, 0, 0, 0, 0)}, {1, RGBFTColour(0, 0, 1, 0, 1)}});
    pigment =
        Gradient(PigmentMap({{0.0f, Plain(1, 0, 0)}, {0.5f, Plain(0, 1, 0, 0.5f)}, {1.0f, Gradient(inner)}}));
    EXPECT_TRUE(qel::Post_Pigment(pigment));
    // 0.25 lies halfway between the red and the half-filtering green entry, so each colour gives
    // 0.5 and the filter is 0.5 * 0.5 = 0.25.
    ExpectColour(At(0.25), RGBFTColour(0.5f, 0.5f, 0, 0.25f, 0));
    // Entry pigments are evaluated at the same point: the inner gradient
    // gives 0.75 of its map there.
    ExpectColour(At(0.75), RGBFTColour(0, 0.5f, 0.375f, 0.25f, 0.375f));
}

TEST_F(PigmentTest, CheckerOfTwoPigments)
{
    pigment = qel::Create_Pigment();
    pigment->pattern.type = qel::CheckerPattern;
    pigment->pattern.blend_map = PigmentMap({{0, Plain(1, 0, 0)}, {1, Plain(0, 0, 1, 0, 0.5f)}});
    EXPECT_TRUE(qel::Post_Pigment(pigment));
    // Cells whose floor(x) + floor(y) + floor(z) is even take the first
    // pigment, odd ones the second.
    const RGBFTColour first(1, 0, 0), second(0, 0, 1, 0, 0.5f);
    struct Case
    {
        double x, y, z;
        const RGBFTColour& expected;
    };
    // The negative points tell floor from truncation. For (-0.5, 0.5, 0.5) the floors sum to -1,
    // which is odd and takes the second pigment; truncation would give 0 and the first.
    const Case cases[] = {
        {0.5, 0.5, 0.5, first},   {1.5, 0.5, 0.5, second},    {1.5, 1.5, 0.5, first},
        {-0.5, 0.5, 0.5, second}, {-0.5, -0.5, -0.5, second}, {2.5, -1.5, 3.5, second},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << ", " << c.z);
        ExpectColour(At(c.x, c.y, c.z), c.expected);
    }
}

TEST_F(PigmentTest, AverageWeighsEntriesByValue)
{
    pigment = qel::Create_Pigment();
    pigment->pattern.type = qel::AveragePattern;
    // The values are weights here and need not sum to 1: 1 / (1 + 3) = 0.25 of red with its
    // transmit, and 0.75 of green.
    pigment->pattern.blend_map = PigmentMap({{1, Plain(1, 0, 0, 0, 1)}, {3, Plain(0, 1, 0, 0, 0)}});
    EXPECT_TRUE(qel::Post_Pigment(pigment));
    ExpectColour(At(0.3), RGBFTColour(0.25f, 0.75f, 0, 0, 0.25f));
}

// Nothing to average: no map, a map without pigments, or weights that sum to
// zero (which would divide by zero) give black.
TEST_F(PigmentTest, AverageWithoutPigmentsOrWithCancellingWeightsIsBlack)
{
    struct Case
    {
        const char* name;
        Pigment_Struct* (*make)();
    };
    const Case cases[] = {
        {"no map", [] { return qel::Create_Pigment(); }},
        {"colour map",
         [] {
             return Gradient(ColourMap({{1, RGBFTColour(1, 1, 1)}}));
         }},
        {"weights 0 and 0",
         []
         {
             Pigment_Struct* p = qel::Create_Pigment();
             // The first entry filters, so a result that leaves filter untouched or blends it
             // unweighted would not match the black expected in all five channels.
             p->pattern.blend_map = PigmentMap({{0, Plain(1, 0, 0, 0.5f)}, {0, Plain(0, 1, 0)}});
             return p;
         }},
        {"weights 1 and -1",
         []
         {
             Pigment_Struct* p = qel::Create_Pigment();
             p->pattern.blend_map = PigmentMap({{1, Plain(1, 0, 0, 0.5f)}, {-1, Plain(0, 1, 0)}});
             return p;
         }},
        {"weights -2.5 and 2.5",
         []
         {
             Pigment_Struct* p = qel::Create_Pigment();
             p->pattern.blend_map = PigmentMap({{-2.5f, Plain(1, 0, 0, 0.5f)}, {2.5f, Plain(0, 1, 0)}});
             return p;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pigment_Struct* p = c.make();
        // Sets the type for every case, which also overrides the gradient that the colour map case
        // was built with.
        p->pattern.type = qel::AveragePattern;
        qel::Post_Pigment(p);
        // Starts from a gray that is not black, so the test passes only if the evaluation writes
        // black itself.
        RGBFTColour colour(0.3f, 0.3f, 0.3f, 0.3f, 0.3f);
        const double point[3] = {0, 0, 0};
        qel::Compute_Pigment(colour, p, point, nullptr, nullptr, thread.get());
        ExpectColour(colour, RGBFTColour(0, 0, 0, 0, 0));
        qel::Destroy_Pigment(p);
    }
}

TEST_F(PigmentTest, EvaluationRefusesWhatItCannotDo)
{
    pigment = qel::Create_Pigment();
    pigment->pattern.type = qel::UVMappingPattern;
    EXPECT_EQ(ErrorOf(0.5), "The 'uv_mapping' pattern cannot be used as part of a pigment function!");
    // An image map without an image has no pixel anywhere: transparent
    // white, and no colour found.
    pigment->pattern.type = qel::BitmapPattern;
    // Starts as true so that the false expected below must come from the evaluation.
    bool found = true;
    ExpectColour(At(0.5, 0.5, 0.0, &found), RGBFTColour(1, 1, 1, 0, 1));
    EXPECT_FALSE(found);
}

TEST_F(PigmentTest, UVMappingEvaluatesItsFirstEntryAtTheHitsUV)
{
    pigment = qel::Create_Pigment();
    pigment->pattern.type = qel::UVMappingPattern;
    pigment->pattern.blend_map =
        PigmentMap({{0, Gradient(ColourMap({{0, RGBFTColour(0, 0, 0)}, {1, RGBFTColour(1, 1, 1)}}))},
                    {1, Plain(1, 0, 0)}});
    qel::Post_Pigment(pigment);
    // Without an object the hit's own uv pair counts.
    qel::Intersection hit(1.0, qel::Vector3d(0.8, 0.2, 0.5), nullptr);
    // u = 0.25 differs from the point's x of 0.8, so the gray that comes back tells which
    // coordinates were used: 0.25 for the hit's uv, 0.8 for the point.
    hit.uv = qel::Vector2d(0.25, 0.9);
    RGBFTColour colour;
    const double point[3] = {0.8, 0.2, 0.5};
    EXPECT_TRUE(qel::Compute_Pigment(colour, pigment, point, &hit, nullptr, thread.get()));
    ExpectColour(colour, RGBFTColour(0.25f, 0.25f, 0.25f));

    // With a colour map the first colour is the answer.
    Pigment_Struct* mapped = qel::Create_Pigment();
    mapped->pattern.type = qel::UVMappingPattern;
    // The map is read at its first entry whatever the uv pair is, so the red second entry must not
    // mix in. This pigment is separate from the fixture's and is destroyed below.
    mapped->pattern.blend_map = ColourMap({{0, RGBFTColour(0, 1, 0, 0.5f, 0)}, {1, RGBFTColour(1, 0, 0)}});
    EXPECT_TRUE(qel::Compute_Pigment(colour, mapped, point, &hit, nullptr, thread.get()));
    ExpectColour(colour, RGBFTColour(0, 1, 0, 0.5f, 0));
    qel::Destroy_Pigment(mapped);
}

TEST_F(PigmentTest, DensityChainMultipliesItsLayers)
{
    pigment = Plain(0.5f, 1, 1);
    Pigment_Struct* second = Plain(1, 0.5f, 1);
    pigment->pattern.next = &second->pattern;
    // The starting 7 must be overwritten, not multiplied in: the layers give 0.5 * 1, 1 * 0.5 and
    // 1 * 1.
    qel::RGBColour colour(7.0f);
    qel::Evaluate_Density_Pigment(pigment, qel::Vector3d(0.1, 0.2, 0.3), colour, thread.get());
    EXPECT_FLOAT_EQ(colour.red(), 0.5f);
    EXPECT_FLOAT_EQ(colour.green(), 0.5f);
    EXPECT_FLOAT_EQ(colour.blue(), 1.0f);
    // An empty chain is an empty product, so it gives 1. The colour still holds red 0.5 from the
    // call above, which shows that the 1 is really written.
    qel::Evaluate_Density_Pigment(nullptr, qel::Vector3d(0.0), colour, thread.get());
    EXPECT_FLOAT_EQ(colour.red(), 1.0f);
}

TEST_F(PigmentTest, CopySharesMapsAndCopiesTheChain)
{
    // Taken before the first allocation of this test, because the last check expects memory use to
    // return to exactly this figure.
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    // Layer 1: a gradient through a pigment map nesting another map; layer 2
    // plain.
    Blend_Map_Struct* inner = ColourMap({{0, RGBFTColour(0, 0, 0)}, {1, RGBFTColour(1, 1, 1)}});
    pigment = Gradient(PigmentMap({{0, Plain(1, 0, 0)}, {1, Gradient(inner)}}));
    pigment->colour = RGBFTColour(0.3f, 0.3f, 0.3f);
    pigment->quick_colour = RGBFTColour(0.1f, 0.2f, 0.3f, 0, 0);
    pigment->pattern.warps = qel::Create_Warp(qel::TransformWarp);
    Pigment_Struct* plain = Plain(0.5f, 0.6f, 0.7f, 0.1f, 0.2f);
    pigment->pattern.next = &plain->pattern;

    Pigment_Struct* copy = qel::Copy_Pigment(pigment);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, pigment);
    EXPECT_EQ(copy->pattern.blend_map, pigment->pattern.blend_map);
    // The map is shared by counting references, while each copy gets its own warps, so one pigment
    // can be transformed without moving the other.
    EXPECT_EQ(pigment->pattern.blend_map->references, 2);
    EXPECT_NE(copy->pattern.warps, nullptr);
    EXPECT_NE(copy->pattern.warps, pigment->pattern.warps);
    // Colour is copied for plain pigments only; the quick colour always.
    ExpectColour(copy->colour, RGBFTColour(0, 0, 0, 0, 0));
    ExpectColour(copy->quick_colour, RGBFTColour(0.1f, 0.2f, 0.3f, 0, 0));
    ASSERT_NE(copy->pattern.next, nullptr);
    EXPECT_NE(copy->pattern.next, pigment->pattern.next);
    // The cast relies on the pattern record being the first member of the pigment, so both have
    // the same address.
    const Pigment_Struct* copiedPlain = reinterpret_cast<const Pigment_Struct*>(copy->pattern.next);
    ExpectColour(copiedPlain->colour, RGBFTColour(0.5f, 0.6f, 0.7f, 0.1f, 0.2f));
    EXPECT_EQ(copiedPlain->pattern.next, nullptr);

    // The original goes first; the copy still evaluates its shared maps.
    qel::Destroy_Pigment(pigment);
    // The copy takes the original's place in the fixture because At evaluates that member.
    pigment = copy;
    EXPECT_EQ(pigment->pattern.blend_map->references, 1);
    qel::Post_Pigment(pigment);
    // At x = 0.5 the outer map takes half of red and half of the inner gradient, which is itself
    // 0.5 gray there: red 0.5 + 0.25, green and blue 0.25.
    ExpectColour(At(0.5), RGBFTColour(0.75f, 0.25f, 0.25f));
    EXPECT_EQ(qel::Copy_Pigment(nullptr), nullptr);
    qel::Destroy_Pigment(nullptr);
    qel::Destroy_Pigment(pigment);
    // Keeps TearDown from destroying the copy a second time.
    pigment = nullptr;
    // Every block of both chains and their maps is back.
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST(HeapColourTest, CreateCopyDestroy)
{
    qel::Heap_Colour* colour = qel::Create_Colour();
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ((*colour)[c], 0.0f);
    *colour = RGBFTColour(0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    qel::Heap_Colour* copy = qel::Copy_Colour(colour);
    // Stops the test if both pointers are the same, since the two destroy calls below would then
    // free one block twice.
    ASSERT_NE(copy, colour);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ((*copy)[c], (*colour)[c]);
    EXPECT_EQ(qel::Copy_Colour(nullptr), nullptr);
    qel::Destroy_Colour(copy);
    qel::Destroy_Colour(colour);
    qel::Destroy_Colour(nullptr);
}

} // namespace
