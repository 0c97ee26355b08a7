// Blend maps: the shared, reference-counted tables that turn a pattern value
// into a colour, a pigment, a normal, a texture, a slope or a density, with
// the operations that create, share and release them and the built-in
// default colour maps. Pigment code evaluates the entries.
#ifndef QEL_BACKEND_COLOUR_BLENDMAP_H
#define QEL_BACKEND_COLOUR_BLENDMAP_H

namespace qel
{

struct Pigment_Struct;
struct Tnormal_Struct;
struct Texture_Struct;

// What the entries of a map hold. 2 and 3 are not used.
enum BlendMapType : unsigned char
{
    PigmentBlendMap = 0,
    NormalBlendMap = 1,
    TextureBlendMap = 4,
    ColourBlendMap = 5,
    SlopeBlendMap = 6,
    DensityBlendMap = 7
};

struct Blend_Map_Entry
{
    // Position on the pattern axis; entries stand in ascending order.
    float value;
    // Owned by the entry for pigment, normal, texture and density maps.
    union
    {
        // Red, green, blue, filter, transmit.
        float colour[5];
        Pigment_Struct* pigment;
        Tnormal_Struct* tnormal;
        Texture_Struct* texture;
        // Height, then slope.
        double point_slope[2];
    } vals;
};

struct Blend_Map_Struct
{
    // Sharers; -1 for a static map, which is never counted, changed or freed.
    int references;
    short entry_count;
    unsigned char transparency_flag;
    // A BlendMapType.
    unsigned char map_type;
    // Owned; entry_count entries.
    Blend_Map_Entry* entries;
    // Levels of maps and pattern pigments in this map, itself included (0
    // for the static maps), kept as maps are built so that the parser can
    // bound the recursion of evaluating them.
    int nestingDepth;
};

// The built-in colour maps of the patterned pigments without a map of their
// own. Static: their reference count is -1, so sharing and releasing them
// changes nothing. The list-pattern maps (check, brick, hex, cubic,
// triangular, square) number their entries 0, 1, 2, ...
extern Blend_Map_Entry Black_White_Entries[2];
extern Blend_Map_Struct Gray_Default_Map;
extern Blend_Map_Struct Bozo_Default_Map;
extern Blend_Map_Struct Marble_Default_Map;
extern Blend_Map_Struct Wood_Default_Map;
extern Blend_Map_Struct Agate_Default_Map;
extern Blend_Map_Struct Mandel_Default_Map;
extern Blend_Map_Struct Radial_Default_Map;
extern Blend_Map_Struct Check_Default_Map;
extern Blend_Map_Struct Brick_Default_Map;
extern Blend_Map_Struct Hex_Default_Map;
extern Blend_Map_Struct Cubic_Default_Map;
extern Blend_Map_Struct Triangular_Default_Map;
extern Blend_Map_Struct Square_Default_Map;

// count zeroed entries from the tracked allocator ("blend map entry").
Blend_Map_Entry* Create_BMap_Entries(int count);
// A new colour map with one reference and no entries.
Blend_Map_Struct* Create_Blend_Map();
// The same map with one more sharer (none for a static map); null gives null.
Blend_Map_Struct* Copy_Blend_Map(Blend_Map_Struct* map);
// Drops one sharer and frees the map, its entries and the records they own
// with the last; null and static maps are ignored.
void Destroy_Blend_Map(Blend_Map_Struct* map);

} // namespace qel

#endif
