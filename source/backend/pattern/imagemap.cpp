#include "backend/pattern/imagemap.h"

#include <cstring>

#include "base/errors.h"
#include "base/image/image.h"
#include "qelmem.h"

namespace qel
{

ImageData* Create_Image()
{
    ImageData* image = static_cast<ImageData*>(QEL_MALLOC(sizeof(ImageData), "image file"));
    std::memset(static_cast<void*>(image), 0, sizeof(ImageData));
    image->references = 1;
    image->use = use_index;
    image->gradient = Vector3d(1.0, -1.0, 0.0);
    return image;
}

ImageData* Copy_Image(ImageData* image)
{
    if (image != nullptr)
        ++image->references;
    return image;
}

void Destroy_Image(ImageData* image)
{
    if (image == nullptr || --image->references > 0)
        return;
    delete image->image;
    QEL_FREE(image);
}

// ---- Lookups (to be built) ----

namespace
{
[[noreturn]] void Pending(const char* what)
{
    throw qel_base::Exception(what, __FILE__, __LINE__, "Image map lookups are not yet implemented.");
}
} // namespace

bool image_map(const double[3], const Pigment_Struct*, RGBFTColour&)
{
    Pending("image_map");
}
Texture_Struct* material_map(const double[3], const Texture_Struct*)
{
    Pending("material_map");
}
void bump_map(const double[3], const Tnormal_Struct*, double[3])
{
    Pending("bump_map");
}
double image_pattern(const double[3], const Pattern_Struct*)
{
    Pending("image_pattern");
}
unsigned short image_height_at(const ImageData*, int, int)
{
    Pending("image_height_at");
}
bool is_image_opaque(const ImageData*)
{
    Pending("is_image_opaque");
}
int map_pos(const double[3], const Pattern_Struct*, double*, double*)
{
    Pending("map_pos");
}
void image_colour_at(const ImageData*, double, double, RGBFTColour&, int*, bool)
{
    Pending("image_colour_at");
}

} // namespace qel
