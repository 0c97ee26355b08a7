// Textures and finishes. A texture layer is a pattern header with the parts
// of its kind: a plain layer (type 1) holds a pigment, a normal and a finish;
// an averaged layer (type 2) averages the textures of its texture map; a
// material-map layer (type 4) picks one entry of its material list by the
// pixel of an image; any other type picks or blends the textures of its
// texture map by the pattern value. Layers chain through the header's `next`
// link; a whole list is shared by the reference count of its first layer.
//
// Textures and finishes are built by the parse thread and only read while
// rendering.
#ifndef QEL_BACKEND_TEXTURE_TEXTURE_H
#define QEL_BACKEND_TEXTURE_TEXTURE_H

#include "backend/pattern/pattern.h"

namespace qel
{

class Interior;
struct Pigment_Struct;
struct Tnormal_Struct;
struct Transform_Struct;

// The lighting coefficients of a surface. Colours are red, green, blue.
struct Finish_Struct
{
    float diffuse;
    float diffuse_back;
    // diffuse and diffuse_back as given, before any albedo scaling.
    float raw_diffuse;
    float raw_diffuse_back;
    float brilliance;
    float specular;
    // The reciprocal of the roughness; 0 for a roughness of 0.
    float inverse_roughness;
    float phong;
    float phong_size;
    float irid;
    float irid_thickness;
    float irid_turbulence;
    // Below 0 while unset; moved into an interior by post-processing.
    float legacy_caustics;
    float legacy_ior;
    float legacy_dispersion;
    float legacy_refraction;
    // The reciprocal of the reflection exponent.
    float reflect_exponent;
    // The reciprocal of the reflection roughness; 0 for none.
    float reflect_blur;
    int reflect_blur_count;
    float crand;
    float metallic;
    float ambient[3];
    float emission[3];
    float reflection_max[3];
    float reflection_min[3];
    float subsurface_translucency[3];
    float subsurface_anisotropy[3];
    float reflection_falloff;
    // 0 plain, 1 Fresnel.
    int reflection_type;
    float reflect_metallic;
    int conserve_energy;
    bool use_subsurface;
};

typedef Finish_Struct FINISH;

// One layer of a texture list.
struct Texture_Struct
{
    // Kind, flags, warps, the next layer (a Texture_Struct, owned by the
    // list), the shared texture map and the kind's data (the image of a
    // material map). Only the first layer's reference count is used: it
    // counts the sharers of the whole list.
    Pattern_Struct pattern;
    // The next entry of the material list this list stands in.
    Texture_Struct* next_material;
    // Plain layers only; owned. The normal may stay null.
    Pigment_Struct* pigment;
    Tnormal_Struct* tnormal;
    Finish_Struct* finish;
    // Material maps only: the first entry of the material list, each entry a
    // texture list of its own chained through next_material; owned.
    Texture_Struct* materials;
    int material_count;
};

typedef Texture_Struct TEXTURE;

// The layer after this one, or null.
inline Texture_Struct* Next_Layer(const Texture_Struct* layer)
{
    return reinterpret_cast<Texture_Struct*>(layer->pattern.next);
}

// Links next behind layer (null ends the list).
inline void Set_Next_Layer(Texture_Struct* layer, Texture_Struct* next)
{
    layer->pattern.next = next != nullptr ? &next->pattern : nullptr;
}

// What a material block collects: a texture list, an interior texture list
// and one reference to an interior.
struct Material_Struct
{
    Texture_Struct* texture;
    Texture_Struct* interior_texture;
    Interior* interior;
};

typedef Material_Struct MATERIAL;

// A new plain layer from the tracked allocator ("texture"): header defaults,
// reference count 1, no next layer, every texture field null or 0.
Texture_Struct* Create_Texture();
// A new, unshared deep copy of every layer (reference count 1): warps and
// pattern data copied, texture maps shared, pigments, normals, finishes and
// material lists copied. Null gives null.
Texture_Struct* Copy_Textures(const Texture_Struct* textures);
// One more sharer of the same list; null gives null. A list whose count is
// negative is static: never counted, and never freed by Destroy_Textures.
Texture_Struct* Copy_Texture_Pointer(Texture_Struct* textures);
// Drops one sharer and frees the list with the last: each layer with its
// header's fields, its pigment, normal and finish or its material list, and
// the entries chained behind it through next_material. Null is ignored.
void Destroy_Textures(Texture_Struct* textures);
// Frees a normal, as normal.h declares it: repeated here for the owners of
// normals, such as blend maps, that need no more of the normal's header.
void Destroy_Tnormal(Tnormal_Struct* normal);
// Completes a parsed list: the entries of material lists and texture maps,
// the pigments and normals of plain layers, passing no_bump_scale on to the
// normal and to the textures of the map. Each call walks every layer again.
// Raises "No texture map in averaged texture." for an averaged layer without
// a map, "A texture can only hold a texture map." for a map of another kind
// and "Missing pigment" for a plain layer without pigment.
void Post_Textures(Texture_Struct* textures);
// Whether the list is certainly opaque: some plain layer's pigment cannot be
// transparent, or some material map without a once-used image has only
// opaque entries. Null gives false.
bool Test_Opacity(const Texture_Struct* textures);
// Moves every layer: a plain layer's pigment and normal, any other layer's
// own pattern. Finishes stay. Null list or transform is ignored.
void Transform_Textures(Texture_Struct* textures, const Transform_Struct* transform);

// A new finish from the tracked allocator ("finish") with every default.
Finish_Struct* Create_Finish();
// A finish with every default, built once: for layers made without one.
const Finish_Struct& DefaultFinish();
// A copy of every field; null gives null.
Finish_Struct* Copy_Finish(const Finish_Struct* finish);
// Frees a finish; null is ignored.
void Destroy_Finish(Finish_Struct* finish);

// A new material ("material") with no textures and no interior.
Material_Struct* Create_Material();
// Copies of both texture lists and a new interior copied from the source's;
// null gives null.
Material_Struct* Copy_Material(const Material_Struct* material);
// Destroys both texture lists, drops the interior and frees the record; null
// is ignored.
void Destroy_Material(Material_Struct* material);

} // namespace qel

#endif
