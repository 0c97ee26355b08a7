/*
 * Manages layered textures, finishes and materials: creation, copying, shared ownership,
 * post-processing, transformation and release. A texture list is a chain of layers owned as a
 * whole through the reference count in its first layer. The layer's pattern type tells which parts
 * it has: a plain layer holds pigment, normal and finish, a bitmap layer holds a chain of material
 * textures, and other kinds rely on their blend map. Post_Textures has to run before Test_Opacity,
 * which reads the transparency flags that Post_Pigment sets.
 */
#include "backend/texture/texture.h"

#include <cstring>
#include <set>
#include <utility>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/math/matrices.h"
#include "backend/pattern/imagemap.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Destroys every entry of a material-list chain once, first to last, each
// unlinked before it goes so that no entry is reached twice. Iterative, so a
// long list needs no deep recursion.
void Destroy_Material_Chain(Texture_Struct* entry)
{
    while (entry != nullptr)
    {
        Texture_Struct* next = entry->next_material;
        // Destroy_Layer follows next_material as well; with the link still set, it would destroy
        // the rest of the chain by recursion and leave next dangling.
        entry->next_material = nullptr;
        Destroy_Textures(entry);
        entry = next;
    }
}

// Frees one layer and what it owns; its next layer stays.
void Destroy_Layer(Texture_Struct* layer)
{
    Destroy_Material_Chain(layer->next_material);
    layer->next_material = nullptr;
    Destroy_TPat_Fields(&layer->pattern);
    // The type selects which members are released, so it has to match the parts the layer was
    // given. The plain case tolerates missing parts, since the three destroy functions ignore
    // null.
    switch (layer->pattern.type)
    {
    case BitmapPattern:
        Destroy_Material_Chain(layer->materials);
        layer->materials = nullptr;
        break;
    case PlainPattern:
        Destroy_Pigment(layer->pigment);
        Destroy_Tnormal(layer->tnormal);
        Destroy_Finish(layer->finish);
        break;
    default:
        break;
    }
    QEL_FREE(layer);
}

// Copies of every entry of a material list, chained in the same order.
Texture_Struct* Copy_Material_Chain(const Texture_Struct* entry)
{
    Texture_Struct* first = nullptr;
    // Points at the place where the next copy is to be hung: first to begin with, then the
    // next_material of the latest copy. Create_Texture zeroes that field, so the chain is properly
    // ended after each step and can be destroyed if a later copy throws.
    Texture_Struct** link = &first;
    try
    {
        for (; entry != nullptr; entry = entry->next_material)
        {
            *link = Copy_Textures(entry);
            link = &(*link)->next_material;
        }
    }
    catch (...)
    {
        Destroy_Material_Chain(first);
        throw;
    }
    return first;
}

// The kind's own parts of a copied layer.
void Copy_Layer_Parts(Texture_Struct* copy, const Texture_Struct* layer)
{
    // Parts are stored one at a time into a zeroed layer, so if one copy throws, the members not
    // reached are still null and the caller can destroy the layer.
    switch (layer->pattern.type)
    {
    case BitmapPattern:
        copy->materials = Copy_Material_Chain(layer->materials);
        copy->material_count = layer->material_count;
        break;
    case PlainPattern:
        copy->pigment = Copy_Pigment(layer->pigment);
        copy->tnormal = Copy_Tnormal(layer->tnormal);
        copy->finish = Copy_Finish(layer->finish);
        break;
    default:
        break;
    }
}

// Whether one material-map layer makes the surface opaque.
bool Material_Map_Opaque(const Texture_Struct* layer)
{
    // Around an image used once the surface is clear.
    if (layer->pattern.vals.image != nullptr && layer->pattern.vals.image->once)
        return false;
    // Each material has to be opaque, as any of them may show at some point; a single clear one
    // decides against the whole map. Test_Opacity calls back here for materials that are
    // themselves material maps.
    for (const Texture_Struct* entry = layer->materials; entry != nullptr; entry = entry->next_material)
        if (!Test_Opacity(entry))
            return false;
    return true;
}

} // namespace

Texture_Struct* Create_Texture()
{
    Texture_Struct* texture = static_cast<Texture_Struct*>(QEL_MALLOC(sizeof(Texture_Struct), "texture"));
    // Zeroing makes the pigment, normal, finish and material pointers null, which the destroy and
    // copy functions accept.
    std::memset(static_cast<void*>(texture), 0, sizeof(Texture_Struct));
    Init_TPat_Fields(&texture->pattern);
    texture->pattern.type = PlainPattern;
    return texture;
}

Texture_Struct* Copy_Textures(const Texture_Struct* textures)
{
    Texture_Struct* first = nullptr;
    Texture_Struct* last = nullptr;
    try
    {
        for (const Texture_Struct* layer = textures; layer != nullptr; layer = Next_Layer(layer))
        {
            Texture_Struct* copy = Create_Texture();
            try
            {
                Copy_TPat_Fields(&copy->pattern, &layer->pattern);
            }
            catch (...)
            {
                QEL_FREE(copy);
                throw;
            }
            // The copy is a list of its own with one holder, whatever count the header copy
            // brought along. The handler below relies on this: Destroy_Textures brings 1 down to 0
            // and frees the list.
            copy->pattern.references = 1;
            if (last == nullptr)
                first = copy;
            else
                Set_Next_Layer(last, copy);
            last = copy;
            // Runs only after the layer is linked in, so that parts copied before an exception are
            // released with the list.
            Copy_Layer_Parts(copy, layer);
        }
    }
    catch (...)
    {
        Destroy_Textures(first);
        throw;
    }
    return first;
}

// Shares the list instead of copying it: the caller gets the same pointer and owes one
// Destroy_Textures for it. Changes made through one holder show for all of them.
Texture_Struct* Copy_Texture_Pointer(Texture_Struct* textures)
{
    if (textures != nullptr && textures->pattern.references >= 0)
        ++textures->pattern.references;
    return textures;
}

void Destroy_Textures(Texture_Struct* textures)
{
    // A negative count marks a static list, which is never counted or freed.
    if (textures == nullptr || textures->pattern.references < 0 || --textures->pattern.references > 0)
        return;
    while (textures != nullptr)
    {
        Texture_Struct* next = Next_Layer(textures);
        Destroy_Layer(textures);
        textures = next;
    }
}

namespace
{

// The lists one post-processing call has walked, each with whether its first
// layer then had PATFLAG_NO_BUMP_SCALE. Flags only ever gain bits, so a list
// walked again with the same flag would change nothing: a list that many map
// entries share is walked once per call, not once per path to it.
using WalkedLists = std::set<std::pair<const Texture_Struct*, bool>>;

void PostTexturesOnce(Texture_Struct* textures, WalkedLists& walked)
{
    // emplace reports false in second when the pair is already there. The flag is part of the key
    // because a list first walked without it must be walked again once a parent adds it, to hand
    // it further down.
    if (textures == nullptr ||
        !walked.emplace(textures, (textures->pattern.flags & PATFLAG_NO_BUMP_SCALE) != 0).second)
        return;
    for (Texture_Struct* layer = textures; layer != nullptr; layer = Next_Layer(layer))
    {
        const unsigned short noBumpScale = layer->pattern.flags & PATFLAG_NO_BUMP_SCALE;
        if (layer->pattern.type == BitmapPattern)
        {
            for (Texture_Struct* entry = layer->materials; entry != nullptr; entry = entry->next_material)
                PostTexturesOnce(entry, walked);
        }
        else if (layer->pattern.type == PlainPattern)
        {
            // The flag has to be set before Post_Tnormal, which completes a normal only once and
            // passes the flag on to the normals of a normal map at that time.
            if (layer->tnormal != nullptr)
                layer->tnormal->pattern.flags |= noBumpScale;
            // A plain layer needs a pigment: Post_Pigment raises an error for null, while a null
            // normal is ignored.
            Post_Pigment(layer->pigment);
            Post_Tnormal(layer->tnormal);
        }

        Blend_Map_Struct* map = layer->pattern.blend_map;
        if (map != nullptr)
        {
            // Entries of any other map hold no textures to walk.
            if (map->map_type != TextureBlendMap)
                throw qel_base::Exception("Post_Textures", __FILE__, __LINE__,
                                          "A texture can only hold a texture map.");
            for (int i = 0; i < map->entry_count; ++i)
            {
                Texture_Struct* entry = map->entries[i].vals.texture;
                if (entry == nullptr)
                    continue;
                // Set before the recursive call, so that it enters the entry's key and reaches the
                // entry's own normal and map.
                entry->pattern.flags |= noBumpScale;
                PostTexturesOnce(entry, walked);
            }
        }
        else if (layer->pattern.type == AveragePattern)
        {
            throw qel_base::Exception("Post_Textures", __FILE__, __LINE__,
                                      "No texture map in averaged texture.");
        }
    }
}

} // namespace

void Post_Textures(Texture_Struct* textures)
{
    // Lives for one call only, so a later call walks the lists afresh; pigments and normals
    // already finished then return at once.
    WalkedLists walked;
    PostTexturesOnce(textures, walked);
}

bool Test_Opacity(const Texture_Struct* textures)
{
    // Layers lie on top of each other, so one opaque layer is enough. Kinds other than plain and
    // bitmap are not examined and count as not opaque, as do an empty list and a plain layer
    // without a pigment.
    for (const Texture_Struct* layer = textures; layer != nullptr; layer = Next_Layer(layer))
    {
        switch (layer->pattern.type)
        {
        case PlainPattern:
            if (layer->pigment != nullptr && (layer->pigment->pattern.flags & PATFLAG_FILTER_TRANSMIT) == 0)
                return true;
            break;
        case BitmapPattern:
            if (Material_Map_Opaque(layer))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

void Transform_Textures(Texture_Struct* textures, const Transform_Struct* transform)
{
    if (transform == nullptr)
        return;
    for (Texture_Struct* layer = textures; layer != nullptr; layer = Next_Layer(layer))
    {
        // A plain layer's own header takes no part in its look, so its pigment and normal are
        // moved instead. For other kinds only the layer's header is transformed, not the entries
        // of its map or material list. The change is made in place and affects every holder of a
        // shared list.
        if (layer->pattern.type == PlainPattern)
        {
            if (layer->pigment != nullptr)
                Transform_Tpattern(&layer->pigment->pattern, transform);
            if (layer->tnormal != nullptr)
                Transform_Tpattern(&layer->tnormal->pattern, transform);
        }
        else
        {
            Transform_Tpattern(&layer->pattern, transform);
        }
    }
}

void Destroy_Finish(Finish_Struct* finish)
{
    if (finish != nullptr)
        QEL_FREE(finish);
}

Finish_Struct* Create_Finish()
{
    Finish_Struct* finish = static_cast<Finish_Struct*>(QEL_MALLOC(sizeof(Finish_Struct), "finish"));
    // Fields not set below start at 0.
    std::memset(static_cast<void*>(finish), 0, sizeof(Finish_Struct));
    finish->diffuse = 0.6f;
    finish->raw_diffuse = 0.6f;
    finish->brilliance = 1.0f;
    finish->inverse_roughness = 20.0f;
    finish->phong_size = 40.0f;
    finish->legacy_caustics = -1.0f;
    finish->legacy_ior = -1.0f;
    finish->legacy_dispersion = 1.0f;
    finish->legacy_refraction = 1.0f;
    finish->reflect_exponent = 1.0f;
    for (float& channel : finish->ambient)
        channel = 0.1f;
    finish->reflection_falloff = 1.0f;
    finish->use_subsurface = false;
    return finish;
}

const Finish_Struct& DefaultFinish()
{
    // Initialised on first use, which the language guarantees happens once even with several
    // threads. The values are taken from Create_Finish so that the defaults stay in one place, and
    // the heap record is freed again after its contents are copied.
    static const Finish_Struct finish = []
    {
        Finish_Struct* created = Create_Finish();
        const Finish_Struct copy = *created;
        QEL_FREE(created);
        return copy;
    }();
    return finish;
}

Finish_Struct* Copy_Finish(const Finish_Struct* finish)
{
    if (finish == nullptr)
        return nullptr;
    // A member-by-member copy is enough only while a finish owns no memory. Destroy_Finish
    // likewise frees just the record, so an owning member would need both changed.
    Finish_Struct* copy = static_cast<Finish_Struct*>(QEL_MALLOC(sizeof(Finish_Struct), "finish"));
    *copy = *finish;
    return copy;
}

Material_Struct* Create_Material()
{
    Material_Struct* material =
        static_cast<Material_Struct*>(QEL_MALLOC(sizeof(Material_Struct), "material"));
    // The memory is not zeroed, so each pointer is set by hand; Copy_Material depends on the nulls
    // when it has to destroy a half-built copy.
    material->texture = nullptr;
    material->interior_texture = nullptr;
    material->interior = nullptr;
    return material;
}

Material_Struct* Copy_Material(const Material_Struct* material)
{
    if (material == nullptr)
        return nullptr;
    Material_Struct* copy = Create_Material();
    try
    {
        // Both texture lists are copied in full, not shared by count, so the new material can be
        // transformed without touching the source's layers.
        copy->texture = Copy_Textures(material->texture);
        copy->interior_texture = Copy_Textures(material->interior_texture);
        if (material->interior != nullptr)
            copy->interior = new Interior(*material->interior);
    }
    catch (...)
    {
        Destroy_Material(copy);
        throw;
    }
    return copy;
}

void Destroy_Material(Material_Struct* material)
{
    if (material == nullptr)
        return;
    // Gives up one reference to each list; a list that others still hold survives.
    Destroy_Textures(material->texture);
    Destroy_Textures(material->interior_texture);
    Destroy_Interior(material->interior);
    QEL_FREE(material);
}

} // namespace qel
