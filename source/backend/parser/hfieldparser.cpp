// The height_field statement: an image (a file of any type but IFF, or a
// function image), `smooth` and `water_level`, then the object modifiers.
// The grid is built from the image once the modifiers are read.
#include <cstdint>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/imagemap.h"
#include "backend/shape/hfield.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// The largest image side a height field takes; a grid row and the block
// arithmetic stay far inside the int range.
constexpr int kMaxHFieldSide = 1 << 24;

// The most vertices one grid holds: with its normals and blocks well under
// the memory of the largest images read.
constexpr std::int64_t kMaxHFieldVertices = std::int64_t(1) << 28;

// The grid's full height range in height-field units.
constexpr double kHeightRange = 65536.0;

unsigned short ImageHeight(const void* image, int x, int y)
{
    return image_height_at(static_cast<const ImageData*>(image), x, y);
}

struct HFieldImageRelease
{
    void operator()(ImageData* image) const { Destroy_Image(image); }
};

} // namespace

ObjectBase* Parser::Parse_HField()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard object(new HField());
    std::unique_ptr<ImageData, HFieldImageRelease> image(Parse_Image(kHeightFieldImageTypes, false));
    image->use = 0;

    // Both sides go through the range-checked conversion before anything is
    // sized from them.
    const int width = Float_To_Int(image->width, 0, kMaxHFieldSide, "Height field image is too large.");
    const int height = Float_To_Int(image->height, 0, kMaxHFieldSide, "Height field image is too large.");
    if (image->iwidth != width || image->iheight != height ||
        std::int64_t(width) * std::int64_t(height) > kMaxHFieldVertices)
        Error("Height field image is too large.");

    // The grid frame: (0, 0, 0) to (width - 1, 65536, height - 1); the water
    // level raises the lower corner.
    auto& field = static_cast<HField&>(*object);
    field.corner1[0] = field.corner1[1] = field.corner1[2] = 0.0;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case SMOOTH_TOKEN:
                field.Flags |= FLAG_SMOOTHED;
                return true;
            case WATER_LEVEL_TOKEN:
            {
                const double level = Parse_Float();
                Check_Finite("height_field", level);
                field.corner1[1] =
                    sceneData->languageVersion >= 200 ? level * kHeightRange : level / 256.0 * kHeightRange;
                return true;
            }
            default:
                return false;
            }
        });

    // A cell needs two pixels each way. Smoothing such an image would find
    // no triangle around its vertices, and says so.
    if (width < 2 || height < 2)
    {
        if ((field.Flags & FLAG_SMOOTHED) != 0)
            Error("Failed to find any normals at.");
        Error("Height field image must be at least 2 pixels wide and 2 pixels high.");
    }

    field.corner2[0] = width - 1.0;
    field.corner2[1] = kHeightRange;
    field.corner2[2] = height - 1.0;
    Transform_Struct scaling;
    Compute_Scaling_Transform(&scaling,
                              Vector3d(1.0 / (width - 1.0), 1.0 / kHeightRange, 1.0 / (height - 1.0)));
    field.Transform(&scaling);

    object.reset(Parse_Object_Mods(object.release()));
    auto& built = static_cast<HField&>(*object);
    try
    {
        built.Compute_HField(width, height, ImageHeight, image.get());
    }
    catch (const qel_base::Exception& e)
    {
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
    image.reset();

    // The box shrinks to the heights found; bounding and clipping objects
    // narrow it again as the modifiers did.
    built.Compute_BBox();
    Narrow_BBox(&built, built.boundedBy);
    Narrow_BBox(&built, built.clippedBy);
    return object.release();
}

} // namespace qel
