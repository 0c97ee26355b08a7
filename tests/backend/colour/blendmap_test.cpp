// Blend maps: the built-in default colour maps, sharing and release of
// static and counted maps, and release of every map type with the records
// its entries own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "qelmem.h"

namespace
{

using qel::Blend_Map_Struct;

// Two entries may share a value, as bozo's white and green do at 0.4, so the expected rows are
// matched to the map by position and not looked up by value. The map pointer refers to a library
// global and is not owned here.
struct DefaultMapCase
{
    const char* name;
    const Blend_Map_Struct* map;
    // Value, red, green, blue of every entry.
    std::vector<std::vector<float>> entries;
};

// Row i is the colour expected for entry i of the cubic, triangular and square maps, so reordering
// the rows changes what three cases expect.
const float kCubic[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};

// Builds rows whose value is their own index, followed by that row of kCubic. Numbered(4) gives
// values 0 to 3 with red, green, blue and yellow. The count must not exceed 6, the number of rows
// in kCubic.
std::vector<std::vector<float>> Numbered(int count)
{
    std::vector<std::vector<float>> out;
    for (int i = 0; i < count; ++i)
        out.push_back({static_cast<float>(i), kCubic[i][0], kCubic[i][1], kCubic[i][2]});
    return out;
}

TEST(BlendMapTest, DefaultMapsHoldTheirColours)
{
    const std::vector<DefaultMapCase> cases = {
        {"gray", &qel::Gray_Default_Map, {{0, 0, 0, 0}, {1, 1, 1, 1}}},
        {"bozo",
         &qel::Bozo_Default_Map,
         {{0.4f, 1, 1, 1},
          {0.4f, 0, 1, 0},
          {0.6f, 0, 1, 0},
          {0.6f, 0, 0, 1},
          {0.8f, 0, 0, 1},
          {0.8f, 1, 0, 0}}},
        {"marble",
         &qel::Marble_Default_Map,
         {{0, 0.9f, 0.8f, 0.8f}, {0.9f, 0.9f, 0.08f, 0.08f}, {0.9f, 0, 0, 0}}},
        {"wood", &qel::Wood_Default_Map, {{0.6f, 0.666f, 0.312f, 0.2f}, {0.6f, 0.4f, 0.1333f, 0.066f}}},
        {"agate",
         &qel::Agate_Default_Map,
         {{0, 1, 1, 1},
          {0.5f, 0.95f, 0.75f, 0.5f},
          {0.5f, 0.9f, 0.7f, 0.5f},
          {0.6f, 0.9f, 0.7f, 0.4f},
          {0.6f, 1, 0.7f, 0.4f},
          {1, 0.6f, 0.3f, 0}}},
        {"mandel",
         &qel::Mandel_Default_Map,
         {{0.001f, 0, 0, 0}, {0.001f, 0, 1, 1}, {0.012f, 1, 1, 0}, {0.015f, 1, 0, 1}, {0.1f, 0, 1, 1}}},
        {"radial",
         &qel::Radial_Default_Map,
         {{0, 0, 1, 1}, {0.333f, 1, 1, 0}, {0.666f, 1, 0, 1}, {1, 0, 1, 1}}},
        {"check", &qel::Check_Default_Map, {{0, 0, 0, 1}, {1, 0, 1, 0}}},
        {"brick", &qel::Brick_Default_Map, {{0, 0.5f, 0.5f, 0.5f}, {1, 0.6f, 0.15f, 0.15f}}},
        {"hex", &qel::Hex_Default_Map, {{0, 0, 0, 1}, {1, 0, 1, 0}, {2, 1, 0, 0}}},
        {"cubic", &qel::Cubic_Default_Map, Numbered(6)},
        {"triangular", &qel::Triangular_Default_Map, Numbered(6)},
        {"square", &qel::Square_Default_Map, Numbered(4)},
    };
    for (const DefaultMapCase& c : cases)
    {
        // The name labels each failure, since the checks below read the same for every map.
        SCOPED_TRACE(c.name);
        // A count of -1 marks a static map, one that copying and destroying leave alone.
        EXPECT_EQ(c.map->references, -1);
        EXPECT_EQ(c.map->map_type, qel::ColourBlendMap);
        EXPECT_EQ(c.map->transparency_flag, 0);
        // This has to stop the test on a mismatch, because the loop below indexes the map's own
        // array by the expected count and would read past a shorter one.
        ASSERT_EQ(c.map->entry_count, static_cast<short>(c.entries.size()));
        for (std::size_t i = 0; i < c.entries.size(); ++i)
        {
            const qel::Blend_Map_Entry& e = c.map->entries[i];
            EXPECT_FLOAT_EQ(e.value, c.entries[i][0]) << "entry " << i;
            for (int k = 0; k < 3; ++k)
                EXPECT_FLOAT_EQ(e.vals.colour[k], c.entries[i][1 + k]) << "entry " << i << " channel " << k;
            // Channels 3 and 4 lie beyond red, green and blue. They must be zero to agree with the
            // transparency flag of 0 checked above.
            EXPECT_EQ(e.vals.colour[3], 0.0f);
            EXPECT_EQ(e.vals.colour[4], 0.0f);
        }
    }
    // These compare addresses, not contents: the maps share one array and differ in how much of it
    // they count. Check uses the first 2 of hex's 3 entries, and square the first 4 of cubic's 6,
    // so editing a shared array changes each map built on it.
    EXPECT_EQ(qel::Gray_Default_Map.entries, qel::Black_White_Entries);
    EXPECT_EQ(qel::Check_Default_Map.entries, qel::Hex_Default_Map.entries);
    EXPECT_EQ(qel::Cubic_Default_Map.entries, qel::Triangular_Default_Map.entries);
    EXPECT_EQ(qel::Cubic_Default_Map.entries, qel::Square_Default_Map.entries);
}

TEST(BlendMapTest, StaticMapsAreNeverCounted)
{
    EXPECT_EQ(qel::Copy_Blend_Map(&qel::Bozo_Default_Map), &qel::Bozo_Default_Map);
    // Two releases in a row would take an ordinary count below its start or free the map. Here the
    // count must stay at -1 and the six entries must remain in place.
    qel::Destroy_Blend_Map(&qel::Bozo_Default_Map);
    qel::Destroy_Blend_Map(&qel::Bozo_Default_Map);
    EXPECT_EQ(qel::Bozo_Default_Map.references, -1);
    EXPECT_EQ(qel::Bozo_Default_Map.entry_count, 6);
    // Null is accepted by both calls, so a caller without a map needs no check of its own.
    EXPECT_EQ(qel::Copy_Blend_Map(nullptr), nullptr);
    qel::Destroy_Blend_Map(nullptr);
}

TEST(BlendMapTest, CountedMapLivesUntilItsLastSharer)
{
    Blend_Map_Struct* map = qel::Create_Blend_Map();
    EXPECT_EQ(map->references, 1);
    EXPECT_EQ(map->entry_count, 0);
    EXPECT_EQ(map->entries, nullptr);
    EXPECT_EQ(map->map_type, qel::ColourBlendMap);
    EXPECT_EQ(map->transparency_flag, 0);
    // A new map has no entries, so the array and its count are set by hand and have to agree. The
    // map owns the array from here on, and the last release frees it.
    map->entries = qel::Create_BMap_Entries(3);
    map->entry_count = 3;
    for (int i = 0; i < 3; ++i)
    {
        // New entries start zeroed; the first field and the last colour channel are checked.
        EXPECT_EQ(map->entries[i].value, 0.0f);
        EXPECT_EQ(map->entries[i].vals.colour[4], 0.0f);
    }
    // Copying returns the same pointer and raises the count from 1 to 2, so a change made through
    // one sharer is seen by the other.
    EXPECT_EQ(qel::Copy_Blend_Map(map), map);
    EXPECT_EQ(map->references, 2);
    qel::Destroy_Blend_Map(map);
    EXPECT_EQ(map->references, 1);
    // This takes the count from 1 to 0 and frees the map, so it must not be read afterwards.
    qel::Destroy_Blend_Map(map);
}

// Every map type frees what its entries own (the sanitizer build and the
// tracked allocator catch leaks and double frees).
TEST(BlendMapTest, ReleaseFreesTheRecordsOfEveryMapType)
{
    for (const unsigned char type : {qel::PigmentBlendMap, qel::DensityBlendMap, qel::NormalBlendMap,
                                     qel::TextureBlendMap, qel::SlopeBlendMap, qel::ColourBlendMap})
    {
        SCOPED_TRACE(static_cast<int>(type));
        // Taken before the map is created, so that the map, its entry array and the records must
        // all be gone for the final comparison to hold.
        const std::int64_t before = qel::mem_stats_current_mem_usage();
        Blend_Map_Struct* map = qel::Create_Blend_Map();
        // Create_Blend_Map starts with the colour type. The type has to match what the entries are
        // given below, since it tells the release which records they own.
        map->map_type = type;
        map->entries = qel::Create_BMap_Entries(2);
        map->entry_count = 2;
        for (int i = 0; i < 2; ++i)
        {
            qel::Blend_Map_Entry& e = map->entries[i];
            e.value = static_cast<float>(i);
            switch (type)
            {
            // Density maps keep a pigment in each entry just as pigment maps do, so both types
            // share this branch.
            case qel::PigmentBlendMap:
            case qel::DensityBlendMap:
                e.vals.pigment = qel::Create_Pigment();
                break;
            case qel::NormalBlendMap:
                e.vals.tnormal = qel::Create_Tnormal();
                break;
            case qel::TextureBlendMap:
                e.vals.texture = qel::Create_Texture();
                break;
            case qel::SlopeBlendMap:
                // Slope and colour entries hold plain numbers, so only the map and its array are
                // to be freed for them.
                e.vals.point_slope[0] = 0.5;
                e.vals.point_slope[1] = 1.0;
                break;
            default:
                e.vals.colour[0] = 1.0f;
                break;
            }
        }
        qel::Blend_Map_Struct* shared = qel::Copy_Blend_Map(map);
        // Takes the count from 2 to 1, which must leave both the entries and their records alone.
        qel::Destroy_Blend_Map(map);
        // The second sharer still sees the entries.
        EXPECT_EQ(shared->entry_count, 2);
        EXPECT_EQ(shared->entries[1].value, 1.0f);
        qel::Destroy_Blend_Map(shared);
        EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
    }
}

} // namespace
