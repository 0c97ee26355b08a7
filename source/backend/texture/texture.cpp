#include "backend/texture/texture.h"

#include "backend/math/matrices.h"

namespace qel
{

Texture_Struct* Create_Texture()
{
    return new Texture_Struct();
}

Texture_Struct* Copy_Textures(const Texture_Struct* textures)
{
    Texture_Struct* first = nullptr;
    Texture_Struct** link = &first;
    try
    {
        for (const Texture_Struct* layer = textures; layer != nullptr; layer = layer->next)
        {
            Texture_Struct* copy = new Texture_Struct();
            *link = copy;
            link = &copy->next;
            copy->Type = layer->Type;
            copy->Trans = Copy_Transform(layer->Trans);
        }
    }
    catch (...)
    {
        Destroy_Textures(first);
        throw;
    }
    return first;
}

Texture_Struct* Copy_Texture_Pointer(Texture_Struct* textures)
{
    if (textures != nullptr)
        ++textures->References;
    return textures;
}

void Destroy_Textures(Texture_Struct* textures)
{
    if (textures == nullptr || --textures->References > 0)
        return;
    while (textures != nullptr)
    {
        Texture_Struct* next = textures->next;
        Destroy_Transform(textures->Trans);
        delete textures;
        textures = next;
    }
}

void Transform_Textures(Texture_Struct* textures, const Transform_Struct* transform)
{
    if (transform == nullptr)
        return;
    for (Texture_Struct* layer = textures; layer != nullptr; layer = layer->next)
    {
        if (layer->Trans == nullptr)
            layer->Trans = Create_Transform();
        Compose_Transforms(layer->Trans, transform);
    }
}

} // namespace qel
