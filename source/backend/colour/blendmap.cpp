/*
 * Holds the built-in colour maps as static data and manages the life of the maps made at run time.
 * A map starts with one reference, Copy_Blend_Map adds sharers to the same object, and
 * Destroy_Blend_Map drops them one by one. When the last one goes, the map type decides which kind
 * of record each entry owns and has to release. Static maps pass through the same calls, but their
 * count of -1 turns both sharing and releasing into no-ops.
 */
#include "backend/colour/blendmap.h"

#include <cstddef>
#include <iterator>

#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// A colour entry: value, then red, green and blue; filter and transmit 0.
constexpr Blend_Map_Entry ColourEntry(float value, float red, float green, float blue)
{
    // The inner braces fill the first member of the union, so this works only while colour stands
    // first in vals.
    return Blend_Map_Entry{value, {{red, green, blue, 0.0f, 0.0f}}};
}

// entry_count is a short while std::size yields a size_t, so the narrowing is made explicit here.
// The tables counted this way have at most six entries.
constexpr short CountOf(std::size_t n)
{
    return static_cast<short>(n);
}

// Two entries at the same value mark a step instead of a blend: white ends at 0.4 and green starts
// at 0.4. The order within such a pair matters, since swapping the two would exchange the colours
// on either side of the step.
Blend_Map_Entry Bozo_Entries[] = {ColourEntry(0.4f, 1.0f, 1.0f, 1.0f), ColourEntry(0.4f, 0.0f, 1.0f, 0.0f),
                                  ColourEntry(0.6f, 0.0f, 1.0f, 0.0f), ColourEntry(0.6f, 0.0f, 0.0f, 1.0f),
                                  ColourEntry(0.8f, 0.0f, 0.0f, 1.0f), ColourEntry(0.8f, 1.0f, 0.0f, 0.0f)};

Blend_Map_Entry Marble_Entries[] = {ColourEntry(0.0f, 0.9f, 0.8f, 0.8f),
                                    ColourEntry(0.9f, 0.9f, 0.08f, 0.08f),
                                    ColourEntry(0.9f, 0.0f, 0.0f, 0.0f)};

Blend_Map_Entry Wood_Entries[] = {ColourEntry(0.6f, 0.666f, 0.312f, 0.2f),
                                  ColourEntry(0.6f, 0.4f, 0.1333f, 0.066f)};

Blend_Map_Entry Agate_Entries[] = {ColourEntry(0.0f, 1.0f, 1.0f, 1.0f), ColourEntry(0.5f, 0.95f, 0.75f, 0.5f),
                                   ColourEntry(0.5f, 0.9f, 0.7f, 0.5f), ColourEntry(0.6f, 0.9f, 0.7f, 0.4f),
                                   ColourEntry(0.6f, 1.0f, 0.7f, 0.4f), ColourEntry(1.0f, 0.6f, 0.3f, 0.0f)};

Blend_Map_Entry Mandel_Entries[] = {
    ColourEntry(0.001f, 0.0f, 0.0f, 0.0f), ColourEntry(0.001f, 0.0f, 1.0f, 1.0f),
    ColourEntry(0.012f, 1.0f, 1.0f, 0.0f), ColourEntry(0.015f, 1.0f, 0.0f, 1.0f),
    ColourEntry(0.1f, 0.0f, 1.0f, 1.0f)};

// The first and last entries carry the same colour, so no seam shows where the pattern value wraps
// round from 1 to 0.
Blend_Map_Entry Radial_Entries[] = {
    ColourEntry(0.0f, 0.0f, 1.0f, 1.0f), ColourEntry(0.333f, 1.0f, 1.0f, 0.0f),
    ColourEntry(0.666f, 1.0f, 0.0f, 1.0f), ColourEntry(1.0f, 0.0f, 1.0f, 1.0f)};

// Shared by the check and hex maps.
Blend_Map_Entry Hex_Entries[] = {ColourEntry(0.0f, 0.0f, 0.0f, 1.0f), ColourEntry(1.0f, 0.0f, 1.0f, 0.0f),
                                 ColourEntry(2.0f, 1.0f, 0.0f, 0.0f)};

Blend_Map_Entry Brick_Entries[] = {ColourEntry(0.0f, 0.5f, 0.5f, 0.5f),
                                   ColourEntry(1.0f, 0.6f, 0.15f, 0.15f)};

// Shared by the cubic, triangular and square maps.
Blend_Map_Entry Cubic_Entries[] = {ColourEntry(0.0f, 1.0f, 0.0f, 0.0f), ColourEntry(1.0f, 0.0f, 1.0f, 0.0f),
                                   ColourEntry(2.0f, 0.0f, 0.0f, 1.0f), ColourEntry(3.0f, 1.0f, 1.0f, 0.0f),
                                   ColourEntry(4.0f, 0.0f, 1.0f, 1.0f), ColourEntry(5.0f, 1.0f, 0.0f, 1.0f)};

// The reference count of -1 fails the tests in both Copy_Blend_Map and Destroy_Blend_Map, which
// keeps the static entries away from QEL_FREE. The arguments follow the field order of
// Blend_Map_Struct, so reordering the fields means reordering them here too.
constexpr Blend_Map_Struct StaticMap(short count, Blend_Map_Entry* entries)
{
    return Blend_Map_Struct{-1, count, 0, ColourBlendMap, entries, 0};
}

} // namespace

// These entries have external linkage, and the header repeats the size 2, so both places must
// change together.
Blend_Map_Entry Black_White_Entries[2] = {ColourEntry(0.0f, 0.0f, 0.0f, 0.0f),
                                          ColourEntry(1.0f, 1.0f, 1.0f, 1.0f)};

// StaticMap is constexpr and the entry arrays have fixed addresses, so these maps are set up
// before any dynamic initialisation runs and other static initialisers may use them.
Blend_Map_Struct Gray_Default_Map = StaticMap(2, Black_White_Entries);
Blend_Map_Struct Bozo_Default_Map = StaticMap(CountOf(std::size(Bozo_Entries)), Bozo_Entries);
Blend_Map_Struct Marble_Default_Map = StaticMap(CountOf(std::size(Marble_Entries)), Marble_Entries);
Blend_Map_Struct Wood_Default_Map = StaticMap(CountOf(std::size(Wood_Entries)), Wood_Entries);
Blend_Map_Struct Agate_Default_Map = StaticMap(CountOf(std::size(Agate_Entries)), Agate_Entries);
Blend_Map_Struct Mandel_Default_Map = StaticMap(CountOf(std::size(Mandel_Entries)), Mandel_Entries);
Blend_Map_Struct Radial_Default_Map = StaticMap(CountOf(std::size(Radial_Entries)), Radial_Entries);
// Takes only the first two of the three shared entries, blue at 0 and green at 1. The count is
// written out because std::size would give 3.
Blend_Map_Struct Check_Default_Map = StaticMap(2, Hex_Entries);
Blend_Map_Struct Brick_Default_Map = StaticMap(CountOf(std::size(Brick_Entries)), Brick_Entries);
Blend_Map_Struct Hex_Default_Map = StaticMap(3, Hex_Entries);
Blend_Map_Struct Cubic_Default_Map = StaticMap(6, Cubic_Entries);
Blend_Map_Struct Triangular_Default_Map = StaticMap(6, Cubic_Entries);
// Uses the first four of the six shared entries: red, green, blue and yellow. Reordering
// Cubic_Entries therefore changes this map as well as the cubic and triangular ones.
Blend_Map_Struct Square_Default_Map = StaticMap(4, Cubic_Entries);

Blend_Map_Entry* Create_BMap_Entries(int count)
{
    // A count of zero or less still yields one entry. This avoids a zero-sized request, and a
    // negative count is never converted to a huge unsigned one.
    const int n = count > 0 ? count : 1;
    return static_cast<Blend_Map_Entry*>(
        QEL_CALLOC(static_cast<unsigned>(n), sizeof(Blend_Map_Entry), "blend map entry"));
}

Blend_Map_Struct* Create_Blend_Map()
{
    Blend_Map_Struct* map = static_cast<Blend_Map_Struct*>(QEL_MALLOC(sizeof(Blend_Map_Struct), "blend map"));
    // The memory comes uninitialised, so each field is set by hand; a field added to the struct
    // needs its line here as well.
    map->references = 1;
    map->entry_count = 0;
    map->transparency_flag = 0;
    map->map_type = ColourBlendMap;
    // Destroy_Blend_Map skips null entries, so a map may be released before its entries have been
    // attached.
    map->entries = nullptr;
    map->nestingDepth = 0;
    return map;
}

Blend_Map_Struct* Copy_Blend_Map(Blend_Map_Struct* map)
{
    // Zero or more means a counted map. No copy is made, so a change through one sharer's pointer
    // is seen by the others.
    if (map != nullptr && map->references >= 0)
        ++map->references;
    return map;
}

void Destroy_Blend_Map(Blend_Map_Struct* map)
{
    // Catches the static maps at -1, and also a count of 0, before the decrement below can alter
    // them.
    if (map == nullptr || map->references <= 0)
        return;
    // With two sharers the count falls from 2 to 1 and the map stays; from 1 it falls to 0 and the
    // release goes on.
    if (--map->references > 0)
        return;
    if (map->entries != nullptr)
    {
        for (int i = 0; i < map->entry_count; ++i)
        {
            Blend_Map_Entry& entry = map->entries[i];
            // The union does not record which member is in use, so map_type must agree with what
            // was stored in the entries. A wrong type would pass the bytes of one kind of record
            // to the destructor of another.
            switch (map->map_type)
            {
            case PigmentBlendMap:
            // Density maps keep their entries as pigments, so they share the pigment release.
            case DensityBlendMap:
                Destroy_Pigment(entry.vals.pigment);
                break;
            case NormalBlendMap:
                Destroy_Tnormal(entry.vals.tnormal);
                break;
            case TextureBlendMap:
                Destroy_Textures(entry.vals.texture);
                break;
            default:
                // Colours and slopes are held in place.
                break;
            }
        }
        // Freed only after the loop, which still reads the owned pointers out of this array.
        QEL_FREE(map->entries);
    }
    QEL_FREE(map);
}

} // namespace qel
