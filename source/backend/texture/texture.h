// Texture lists as objects hold them: layers chained through `next`, shared by
// the reference count of the first layer. Holds for now the layer chain and
// each layer's placement; pigments, normals and finishes join it with the
// texture code.
#ifndef QEL_BACKEND_TEXTURE_TEXTURE_H
#define QEL_BACKEND_TEXTURE_TEXTURE_H

namespace qel
{

struct Transform_Struct;

// Texture kinds by pattern type.
constexpr int kPlainTexture = 1;

struct Texture_Struct
{
    int Type = kPlainTexture;
    // Sharers of the whole list; only the first layer's count is used.
    int References = 1;
    // Next layer, owned.
    Texture_Struct* next = nullptr;
    // Placement of the layer's pattern, owned; null for the identity.
    Transform_Struct* Trans = nullptr;
};

// A new layer with the defaults.
Texture_Struct* Create_Texture();
// A deep copy of every layer; null gives null.
Texture_Struct* Copy_Textures(const Texture_Struct* textures);
// One more sharer of the same list; null gives null.
Texture_Struct* Copy_Texture_Pointer(Texture_Struct* textures);
// Drops one sharer and frees the list with the last; null is ignored.
void Destroy_Textures(Texture_Struct* textures);
// Moves every layer by the transform; null is ignored.
void Transform_Textures(Texture_Struct* textures, const Transform_Struct* transform);

} // namespace qel

#endif
