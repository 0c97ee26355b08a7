// Image maps: the record that projects a raster image onto space, shared by
// pigment image maps, bump maps, material maps, the image_pattern pattern and
// height fields; the projection of a point onto pixel coordinates, the pixel
// lookup with its interpolations, and the lookups built on them.
//
// The parse thread builds a record and stores it in one pattern header;
// copies of the pattern share it by reference count. While rendering the
// record is immutable and every lookup is re-entrant.
#ifndef QEL_BACKEND_PATTERN_IMAGEMAP_H
#define QEL_BACKEND_PATTERN_IMAGEMAP_H

#include <cstdint>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"

namespace qel_base
{
class Image;
}

namespace qel
{

struct Pattern_Struct;
struct Pigment_Struct;
struct Texture_Struct;
struct Tnormal_Struct;

// map_type values.
constexpr int PLANAR_MAP = 0;
constexpr int SPHERICAL_MAP = 1;
constexpr int CYLINDRICAL_MAP = 2;
constexpr int TORUS_MAP = 5;

// interpolation values.
constexpr int NO_INTERPOLATION = 0;
constexpr int BILINEAR = 2;
constexpr int BICUBIC = 3;
constexpr int NORMALIZED_DIST = 4;

// use values: what a lookup takes from the pixel.
constexpr unsigned char use_index = 0;
constexpr unsigned char use_colour = 1;
constexpr unsigned char use_alpha = 3;

struct ImageData
{
    // Sharers of the record; 1 at creation.
    std::int32_t references;
    // The projection: PLANAR_MAP, SPHERICAL_MAP, CYLINDRICAL_MAP or
    // TORUS_MAP; any other value projects as planar.
    std::int32_t map_type;
    // NO_INTERPOLATION, BILINEAR, BICUBIC or NORMALIZED_DIST.
    std::int32_t interpolation;
    // No tiling: points outside the unit square map to nothing.
    bool once;
    unsigned char use;
    // Planar projection: a positive component maps that world axis to u, a
    // negative one to v, zero ignores the axis. Torus: the major radius is
    // the first component.
    Vector3d gradient;
    // The image's size in pixels.
    std::int32_t iwidth;
    std::int32_t iheight;
    // The repeat-scaled extents in pixels.
    float width;
    float height;
    // Pixel offsets (u, v) added before wrapping.
    double offset[2];
    // Added to the filter and transmit of every pixel of a non-palette image.
    double all_filter;
    double all_transmit;
    // Owned.
    qel_base::Image* image;
};

// A zeroed record: references 1, planar, no interpolation, use_index,
// gradient (1, -1, 0), no image.
ImageData* Create_Image();
// The same record with one more reference; null gives null.
ImageData* Copy_Image(ImageData* image);
// Drops one reference; the last deletes the image and frees the record.
// Null is ignored.
void Destroy_Image(ImageData* image);

// The colour of an image-map pigment at a point of its pattern space; false,
// with transparent white, where the point misses the image.
bool image_map(const double point[3], const Pigment_Struct* pigment, RGBFTColour& colour);
// The material of a material-map texture chosen at the point.
Texture_Struct* material_map(const double point[3], const Texture_Struct* texture);
// Perturbs the surface normal by the bump map's image at the point.
void bump_map(const double point[3], const Tnormal_Struct* tnormal, double normal[3]);
// The image_pattern value at the point, in [0, 1].
double image_pattern(const double point[3], const Pattern_Struct* pattern);
// The 16-bit height of pixel (x, y), for height fields.
unsigned short image_height_at(const ImageData* image, int x, int y);
// Whether the record's image is fully opaque.
bool is_image_opaque(const ImageData* image);

// The steps of every lookup, open to tests.
// Projects the point onto pixel coordinates of the pattern's image: 0 on
// the map, with 0 <= *xcoor < iwidth and 0 <= *ycoor < iheight; 1 off it.
int map_pos(const double point[3], const Pattern_Struct* pattern, double* xcoor, double* ycoor);
// The interpolated pixel at image coordinates (xcoor, ycoor); *index is the
// palette index, or -1 for images without a palette.
void image_colour_at(const ImageData* image, double xcoor, double ycoor, RGBFTColour& colour, int* index,
                     bool premul);

} // namespace qel

#endif
