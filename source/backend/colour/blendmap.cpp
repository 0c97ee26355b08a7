#include "backend/colour/blendmap.h"

#include "backend/texture/texture.h"
#include "qelmem.h"

namespace qel
{

Blend_Map_Entry* Create_BMap_Entries(int count)
{
    const int n = count > 0 ? count : 1;
    return static_cast<Blend_Map_Entry*>(
        QEL_CALLOC(static_cast<unsigned>(n), sizeof(Blend_Map_Entry), "blend map entry"));
}

Blend_Map_Struct* Create_Blend_Map()
{
    Blend_Map_Struct* map = static_cast<Blend_Map_Struct*>(QEL_MALLOC(sizeof(Blend_Map_Struct), "blend map"));
    map->references = 1;
    map->entry_count = 0;
    map->transparency_flag = 0;
    map->map_type = ColourBlendMap;
    map->entries = nullptr;
    return map;
}

Blend_Map_Struct* Copy_Blend_Map(Blend_Map_Struct* map)
{
    if (map != nullptr && map->references >= 0)
        ++map->references;
    return map;
}

void Destroy_Blend_Map(Blend_Map_Struct* map)
{
    if (map == nullptr || map->references <= 0)
        return;
    if (--map->references > 0)
        return;
    if (map->entries != nullptr)
    {
        // Pigment, normal and density entries join with their records' code;
        // until then such maps hold no records.
        if (map->map_type == TextureBlendMap)
            for (int i = 0; i < map->entry_count; ++i)
                Destroy_Textures(map->entries[i].vals.texture);
        QEL_FREE(map->entries);
    }
    QEL_FREE(map);
}

} // namespace qel
