/*
 * Projects points onto a raster image and turns the pixels found there into colours, materials,
 * bent normals, pattern values and heights. map_pos either yields pixel coordinates or reports a
 * miss, and image_colour_at then blends pixels fetched one by one through no_interpolation. The
 * lookups that take a point run these two in that order and read the coordinates only after a hit.
 * image_height_at skips both and reads one pixel directly. Lookups only read the shared record;
 * just Copy_Image and Destroy_Image change its reference count.
 */
#include "backend/pattern/imagemap.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "base/image/image.h"
#include "qelmem.h"

namespace qel
{

ImageData* Create_Image()
{
    ImageData* image = static_cast<ImageData*>(QEL_MALLOC(sizeof(ImageData), "image file"));
    // Zeroing leaves the image pointer null and both sizes 0, so UsableImage turns the record away
    // until an image has been set.
    std::memset(static_cast<void*>(image), 0, sizeof(ImageData));
    image->references = 1;
    image->use = use_index;
    // A torus map reads its major radius from the first component, so that radius is 1 until it is
    // set.
    image->gradient = Vector3d(1.0, -1.0, 0.0);
    return image;
}

ImageData* Copy_Image(ImageData* image)
{
    // The count is a plain integer, so sharers on different threads must not change it at the same
    // time.
    if (image != nullptr)
        ++image->references;
    return image;
}

void Destroy_Image(ImageData* image)
{
    // The null test comes first, so the decrement never touches a null record. With two sharers
    // the count goes from 2 to 1 and the record stays alive.
    if (image == nullptr || --image->references > 0)
        return;
    // The image goes first, because the record holds the only pointer used to reach it here.
    delete image->image;
    QEL_FREE(image);
}

// ---- Projection ----

namespace
{

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPi = 3.1415926535897932384626433832795;

// The angle of (x, z) around the y axis in [0, 2 pi), for a unit-length
// (x / r, z / r) direction: 0 on +x, pi on -x.
double AroundY(double x, double z, double r)
{
    // This also covers x = 0, which gives pi, and it returns before the division by r.
    if (z == 0.0)
        return x > 0.0 ? 0.0 : kPi;
    double c = x / r;
    // Rounding may push the ratio just past 1.
    c = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
    // acos covers only the half turn from 0 to pi, so the sign of z picks the half. For direction
    // (0, -1), acos gives pi/2 and the result is 3 pi/2.
    const double theta = std::acos(c);
    return z < 0.0 ? kTwoPi - theta : theta;
}

// u and v of a planar map: 1 mapped, 0 off.
int planar_image_map(const double point[3], const ImageData* image, double* u, double* v)
{
    // An axis with a zero component is skipped altogether, so it cannot cause a miss under once
    // either. If two axes have the same sign, the later one overwrites the earlier.
    for (int axis = 0; axis < 3; ++axis)
    {
        const double g = image->gradient[axis];
        if (g == 0.0)
            continue;
        const double c = point[axis];
        if (image->once && (c < 0.0 || c > 1.0))
            return 0;
        if (g > 0.0)
        {
            // With a width of 100, c = 1.25 gives 125 and then 25. A negative c keeps its sign,
            // -0.25 giving -25, and map_pos wraps it later.
            const double e = image->width;
            *u = std::fmod(c * e, e);
        }
        else
        {
            const double e = image->height;
            *v = std::fmod(c * e, e);
        }
    }
    return 1;
}

// The record of a pattern that can be looked up, or null.
const ImageData* UsableImage(const Pattern_Struct* pattern)
{
    if (pattern == nullptr)
        return nullptr;
    const ImageData* image = pattern->vals.image;
    // The sizes serve as fmod divisors, where 0 would give NaN. Testing for positive values here
    // also keeps the unsigned casts below from turning a negative size into a huge one.
    if (image == nullptr || image->image == nullptr || image->iwidth <= 0 || image->iheight <= 0)
        return nullptr;
    // A record claiming more pixels than its image holds reads none.
    if (static_cast<unsigned int>(image->iwidth) > image->image->GetWidth() ||
        static_cast<unsigned int>(image->iheight) > image->image->GetHeight())
        return nullptr;
    return image;
}

// A pixel coordinate reduced to a range whose conversion to int is defined,
// keeping the pixel it names (and its fraction) under the lookup's rules:
// tiled coordinates wrap, clamped ones stay beyond the same edge. Not a
// number becomes 0.
double SafeCoordinate(double c, int size, bool once)
{
    if (c != c)
        return 0.0;
    // Well under the int limit of about 2.1e9, which leaves room for the half-pixel shift and the
    // neighbour offsets added afterwards.
    constexpr double kLimit = 1.0e9;
    if (c > -kLimit && c < kLimit)
        return c;
    // Either value lies outside the image on the correct side, so ClampIndex picks the matching
    // edge pixel.
    if (once || std::isinf(c))
        return c < 0.0 ? -1.0 : static_cast<double>(size) + 1.0;
    // fmod is exact, so the pixel survives: 2000000003 with size 100 becomes 3. The sign is kept
    // for WrapIndex to deal with.
    return std::fmod(c, static_cast<double>(size));
}

// A pixel index wrapped into 0..size-1.
unsigned int WrapIndex(double c, int size)
{
    // Most coordinates already lie inside, where fmod would return them.
    if (c >= 0.0 && c < size)
        return static_cast<unsigned int>(static_cast<int>(c));
    // fmod keeps the sign of its first argument: with size 100, -1 stays -1 and the addition below
    // makes it 99.
    double w = std::fmod(c, static_cast<double>(size));
    if (w < 0.0)
        w += size;
    // A tiny negative remainder plus size can round up to size itself, which would be one past the
    // last pixel; it becomes 0 instead.
    int i = static_cast<int>(w);
    if (i >= size || i < 0)
        i = 0;
    return static_cast<unsigned int>(i);
}

// A pixel index clamped into 0..size-1.
unsigned int ClampIndex(double c, int size)
{
    if (c < 0.0)
        return 0;
    // Compared before the conversion, so a huge coordinate never reaches the int cast. With size
    // 100, both 99.9 and 100 give pixel 99.
    if (c >= size)
        return static_cast<unsigned int>(size - 1);
    return static_cast<unsigned int>(static_cast<int>(c));
}

// The nearest pixel of (x, y): clamped with once, wrapped otherwise.
void no_interpolation(const ImageData* image, double x, double y, RGBFTColour& colour, int* index,
                      bool premul)
{
    // This has to precede the index helpers: NaN fails both comparisons in ClampIndex and would
    // reach its int conversion.
    x = SafeCoordinate(x, image->iwidth, image->once);
    y = SafeCoordinate(y, image->iheight, image->once);
    unsigned int ix, iy;
    if (image->once)
    {
        ix = ClampIndex(x, image->iwidth);
        iy = ClampIndex(y, image->iheight);
    }
    else
    {
        ix = WrapIndex(x, image->iwidth);
        iy = WrapIndex(y, image->iheight);
    }

    image->image->GetRGBFTValue(ix, iy, colour, premul);
    if (image->image->IsIndexed())
    {
        *index = image->image->GetIndexedValue(ix, iy);
    }
    else
    {
        *index = -1;
        // Added to each fetched pixel before blending. The blending weights sum to 1, so an
        // interpolated colour gains the amount once.
        colour.filter() = static_cast<float>(colour.filter() + image->all_filter);
        colour.transmit() = static_cast<float>(colour.transmit() + image->all_transmit);
    }
}

// Accumulates weighted pixels in double precision.
struct WeightedSum
{
    double channel[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    // Palette indices are blended like a channel. Without a palette the terms are all -1, and
    // Store ignores the sum.
    double index = 0.0;

    void Add(const RGBFTColour& c, int i, double w)
    {
        for (int k = 0; k < 5; ++k)
            channel[k] += w * static_cast<double>(c[k]);
        index += w * i;
    }

    void Store(RGBFTColour& colour, int* outIndex, bool indexed) const
    {
        for (int k = 0; k < 5; ++k)
            colour[k] = static_cast<float>(channel[k]);
        // The weights sum to 1 only up to rounding: a whole index must not
        // truncate to the one below it.
        *outIndex = indexed ? static_cast<int>(index + 1.0e-9) : -1;
    }
};

// The four weights of the cubic convolution kernel (a = -0.5) at fraction t.
void CubicWeights(double t, double w[4])
{
    // The weights sum to 1. At t = 0 they are 0, 1, 0, 0, so the pixel itself comes back; at t =
    // 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625. The negative outer weights let a result
    // overshoot the range of its pixels.
    const double m = 1.0 - t;
    w[0] = -0.5 * t * m * m;
    w[1] = 0.5 * m * ((3.0 * t + 1.0) * m + 1.0);
    w[2] = 0.5 * t * ((3.0 * m + 1.0) * t + 1.0);
    w[3] = -0.5 * m * t * t;
}

// Filter and transmit take no part.
double Luminance(const RGBFTColour& c)
{
    return qel_base::GreyscaleOf<float>(c.red(), c.green(), c.blue());
}

} // namespace

// Each projection yields u and v in repeat-scaled pixels; the shared tail adds the offsets,
// applies once and wraps into the real image. On a miss *xcoor and *ycoor are left unwritten, so
// callers must test the result first.
int map_pos(const double point[3], const Pattern_Struct* pattern, double* xcoor, double* ycoor)
{
    const ImageData* image = UsableImage(pattern);
    if (image == nullptr)
        return 1;
    const double x = point[0];
    const double y = point[1];
    const double z = point[2];
    // Points that are not numbers, or infinite, have no pixel.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return 1;
    // The planar map writes only the coordinates its gradient names, so the other one must already
    // hold 0.
    double u = 0.0;
    double v = 0.0;

    switch (image->map_type)
    {
    case SPHERICAL_MAP:
    {
        const double len = std::sqrt(x * x + y * y + z * z);
        if (len == 0.0)
            return 1;
        // Rounding can carry the ratio just past 1, where asin would return NaN.
        double s = y / len;
        s = s > 1.0 ? 1.0 : (s < -1.0 ? -1.0 : s);
        const double phi = std::asin(s);
        const double xn = x / len;
        const double zn = z / len;
        const double r = std::sqrt(xn * xn + zn * zn);
        // On the y axis there is no angle to measure, so the poles take 0 rather than miss.
        const double theta = r == 0.0 ? 0.0 : AroundY(xn, zn, r) / kTwoPi;
        u = image->width * theta;
        // asin runs from -pi/2 to pi/2, which becomes 0 to 1 from bottom to top. With a height of
        // 100 the equator lands at 50.
        v = image->height * (phi / kPi + 0.5);
        break;
    }
    case CYLINDRICAL_MAP:
    {
        if (image->once && (y < 0.0 || y > 1.0))
            return 1;
        // The height comes from y itself, before normalising; only the angle uses the unit
        // direction.
        v = std::fmod(y * image->height, static_cast<double>(image->height));
        const double len = std::sqrt(x * x + y * y + z * z);
        if (len == 0.0)
            return 1;
        const double xn = x / len;
        const double zn = z / len;
        const double r = std::sqrt(xn * xn + zn * zn);
        // Points on the axis have no angle and miss, unlike the poles of the sphere.
        if (r == 0.0)
            return 1;
        u = image->width * AroundY(xn, zn, r) / kTwoPi;
        break;
    }
    case TORUS_MAP:
    {
        const double major = image->gradient[0];
        const double len = std::sqrt(x * x + z * z);
        if (len == 0.0)
            return 1;
        const double theta = AroundY(x, z, len);
        // The cosine of the angle around the tube, measured from its inner side: 1 nearest the
        // axis, -1 on the outer rim. At the tube's centre this is 0 / 0, and the NaN travels
        // through acos to the isfinite test below.
        double c = (major - len) / std::sqrt(y * y + (len - major) * (len - major));
        if (c == c)
            c = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
        double phi = std::acos(c);
        // acos cannot tell top from bottom. Straight above the tube's centre it gives pi/2, which
        // becomes 3 pi/2, so v is three quarters of the height.
        if (y > 0.0)
            phi = kTwoPi - phi;
        u = image->width * theta / kTwoPi;
        v = image->height * phi / kTwoPi;
        break;
    }
    default:
        if (planar_image_map(point, image, &u, &v) == 0)
            return 1;
        break;
    }

    // The nudge lifts a value that rounding left just under a whole pixel into that pixel:
    // 24.99999999999 becomes 25.00000000009.
    double xc = u + image->offset[0] + 1e-10;
    double yc = v + image->offset[1] + 1e-10;
    // Degenerate projections (a zero extent, the centre of a torus tube)
    // give no pixel either.
    if (!std::isfinite(xc) || !std::isfinite(yc))
        return 1;
    // Wrapping uses the real size while u and v were scaled by width and height: a width of 200
    // over an iwidth of 100 fits two tiles into one unit.
    const double w = image->iwidth;
    const double h = image->iheight;
    // Must come before the wrap, after which every coordinate would look inside.
    if (image->once && (xc >= w || yc >= h || xc < 0.0 || yc < 0.0))
        return 1;

    xc = std::fmod(xc, w);
    if (xc < 0.0)
        xc += w;
    if (xc >= w)
        xc = 0.0;
    // Image row 0 is the top; v grows upwards.
    yc = std::fmod(-yc, h);
    // With h = 100, v = 0 arrives as -1e-10 and becomes 99.9999999999, the bottom row. Without the
    // nudge above it would stay 0 and read the top row.
    if (yc < 0.0)
        yc += h;
    if (yc >= h)
        yc = 0.0;

    assert(xc >= 0.0 && xc < w && yc >= 0.0 && yc < h);
    *xcoor = xc;
    *ycoor = yc;
    return 0;
}

// Expects a usable record, as map_pos has confirmed by returning 0; neither pointer is tested
// here.
void image_colour_at(const ImageData* image, double xcoor, double ycoor, RGBFTColour& colour, int* index,
                     bool premul)
{
    *index = -1;
    // Blending runs premultiplied if the caller asks for it or the image is stored that way. In
    // the second case the blended result is converted back once at the end, not pixel by pixel.
    const bool working = premul || image->image->IsPremultiplied();
    const bool indexed = image->image->IsIndexed();

    if (image->interpolation == NO_INTERPOLATION)
    {
        no_interpolation(image, xcoor, ycoor, colour, index, working);
    }
    else
    {
        // Pixel centres lie at half coordinates, so the shift makes the fraction count from the
        // centre of pixel ix - 1. For xcoor = 10.25, X is 10.75: ix is 10 and fx is 0.75, so pixel
        // 10 outweighs pixel 9.
        const double X = SafeCoordinate(xcoor, image->iwidth, image->once) + 0.5;
        const double Y = SafeCoordinate(ycoor, image->iheight, image->once) + 0.5;
        // Truncation equals rounding down only while X is not negative, which holds for
        // coordinates in map_pos's range.
        const int ix = static_cast<int>(X);
        const int iy = static_cast<int>(Y);
        const double fx = X - ix;
        const double fy = Y - iy;
        WeightedSum sum;
        RGBFTColour pixel;
        int pixelIndex = -1;

        if (image->interpolation == BICUBIC)
        {
            double wx[4], wy[4];
            CubicWeights(fx, wx);
            CubicWeights(fy, wy);
            // Covers columns ix - 2 to ix + 1, and rows likewise, so the point lies between the
            // middle two. Neighbours beyond an edge are wrapped or clamped by no_interpolation.
            for (int row = 0; row < 4; ++row)
                for (int col = 0; col < 4; ++col)
                {
                    no_interpolation(image, ix - 2 + col, iy - 2 + row, pixel, &pixelIndex, working);
                    sum.Add(pixel, pixelIndex, wx[col] * wy[row]);
                }
        }
        else
        {
            // Pixels A (ix, iy), B (ix - 1, iy), C (ix, iy - 1), D (ix - 1,
            // iy - 1); the point lies fx, fy beyond D's centre.
            const int px[4] = {ix, ix - 1, ix, ix - 1};
            const int py[4] = {iy, iy, iy - 1, iy - 1};
            double w[4];
            if (image->interpolation == NORMALIZED_DIST)
            {
                // Squared distances to the centres of A, B, C and D, in the order of px and py.
                const double d2[4] = {(1.0 - fx) * (1.0 - fx) + (1.0 - fy) * (1.0 - fy),
                                      fx * fx + (1.0 - fy) * (1.0 - fy), (1.0 - fx) * (1.0 - fx) + fy * fy,
                                      fx * fx + fy * fy};
                // On a centre the inverse distance would be infinite and the division by the total
                // would give NaN. The threshold means within 1e-10 of a pixel.
                int exact = -1;
                for (int k = 0; k < 4; ++k)
                    if (d2[k] < 1e-20)
                        exact = k;
                if (exact >= 0)
                {
                    // On a pixel centre: that pixel alone.
                    for (int k = 0; k < 4; ++k)
                        w[k] = k == exact ? 1.0 : 0.0;
                }
                else
                {
                    double total = 0.0;
                    for (int k = 0; k < 4; ++k)
                    {
                        w[k] = 1.0 / d2[k];
                        total += w[k];
                    }
                    for (int k = 0; k < 4; ++k)
                        w[k] /= total;
                }
            }
            else
            {
                // Bilinear weights, also used for unknown interpolation values. With fx = 0.75 and
                // fy = 0.5 they are 0.375, 0.125, 0.375 and 0.125.
                w[0] = fx * fy;
                w[1] = (1.0 - fx) * fy;
                w[2] = fx * (1.0 - fy);
                w[3] = (1.0 - fx) * (1.0 - fy);
            }
            for (int k = 0; k < 4; ++k)
            {
                // Saves the fetch of pixels that add nothing, such as three of the four on an
                // exact centre.
                if (w[k] == 0.0)
                    continue;
                no_interpolation(image, px[k], py[k], pixel, &pixelIndex, working);
                sum.Add(pixel, pixelIndex, w[k]);
            }
        }
        sum.Store(colour, index, indexed);
    }

    if (!premul && working)
        qel_base::AlphaUnPremultiply(colour);
}

// ---- Lookups ----

bool image_map(const double point[3], const Pigment_Struct* pigment, RGBFTColour& colour)
{
    double x, y;
    if (map_pos(point, &pigment->pattern, &x, &y) != 0)
    {
        colour = RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
        return false;
    }
    int index;
    // Requests straight colour; the other lookups pass the image's own form and so take pixels
    // without conversion.
    image_colour_at(pigment->pattern.vals.image, x, y, colour, &index, false);
    return true;
}

Texture_Struct* material_map(const double point[3], const Texture_Struct* texture)
{
    // A miss keeps 0 and so selects the first material.
    int number = 0;
    double x, y;
    if (map_pos(point, &texture->pattern, &x, &y) == 0)
    {
        const ImageData* image = texture->pattern.vals.image;
        RGBFTColour colour;
        int index;
        image_colour_at(image, x, y, colour, &index, image->image->IsPremultiplied());
        // A palette image gives the number directly; otherwise red is scaled to 0..255, so 0.5
        // gives 127.
        if (index != -1)
        {
            number = index;
        }
        else
        {
            // Clamped before the conversion: bright, negative and
            // not-a-number pixels stay within the 256 materials.
            const double v = static_cast<double>(colour.red()) * 255.0;
            number = v > 0.0 ? static_cast<int>(v < 255.0 ? v : 255.0) : 0;
        }
    }
    // Without a count there is nothing to reduce by: the first material.
    const int count = texture->material_count;
    // With three materials, number 4 becomes 1.
    if (count <= 0)
        number = 0;
    else if (number > count)
        number %= count;

    Texture_Struct* material = texture->materials;
    // The walk also stops at the last material, so a number beyond the list's end does not give
    // null.
    for (int i = 0; i < number && material != nullptr && material->next_material != nullptr; ++i)
        material = material->next_material;
    return material;
}

// Compares the height at the point with two neighbours one row further down the image, one column
// to each side, and tilts the normal by the differences. A miss leaves the normal unchanged. The
// normal should have unit length, and then so has the result.
void bump_map(const double point[3], const Tnormal_Struct* tnormal, double normal[3])
{
    double xcoor, ycoor;
    if (map_pos(point, &tnormal->pattern, &xcoor, &ycoor) != 0)
        return;
    const ImageData* image = tnormal->pattern.vals.image;
    const bool premul = image->image->IsPremultiplied();
    const double w = image->iwidth;
    const double h = image->iheight;
    // One correction is enough, since each step is a single pixel from a coordinate already
    // inside: with size 100, 0.3 - 1 gives -0.7 and then 99.3. Neighbours wrap even when once is
    // set.
    auto wrapOnce = [](double c, double size) { return c < 0.0 ? c + size : (c >= size ? c - size : c); };
    const double x1 = wrapOnce(xcoor - 1.0, w);
    const double x2 = wrapOnce(xcoor + 1.0, w);
    const double y1 = wrapOnce(ycoor + 1.0, h);

    RGBFTColour c0, c1, c2;
    int i0, i1, i2;
    image_colour_at(image, xcoor, ycoor, c0, &i0, premul);
    image_colour_at(image, x1, y1, c1, &i1, premul);
    image_colour_at(image, x2, y1, c2, &i2, premul);

    double h0, h1, h2;
    // Indices count in whole steps while luminance is a fraction, so the three heights must come
    // from the same scale.
    if (image->use == use_index && i0 != -1 && i1 != -1 && i2 != -1)
    {
        h0 = i0;
        h1 = i1;
        h2 = i2;
    }
    else
    {
        h0 = Luminance(c0);
        h1 = Luminance(c1);
        h2 = Luminance(c2);
    }

    const double s = tnormal->amount;
    const double a = (h0 - h1) * s;
    const double b = (h2 - h1) * s;
    // Scales (-b, 2, -(2a - b)) to unit length; the 4 keeps the root at 2 or more. On a flat area
    // a and b are 0, k is 0.5 and sn is 1, so the normal keeps its direction.
    const double k = 1.0 / std::sqrt((2.0 * a - b) * (2.0 * a - b) + b * b + 4.0);

    double N[3] = {normal[0], normal[1], normal[2]};
    // A horizontal tangent, perpendicular to N because their dot product cancels.
    double T1[3] = {-N[2], 0.0, N[0]};
    double len = std::sqrt(T1[0] * T1[0] + T1[2] * T1[2]);
    if (len < 1e-10)
    {
        // A normal along the y axis has no such tangent, so it is snapped to exactly up or down
        // and the x axis stands in.
        N[0] = 0.0;
        N[1] = std::fabs(N[1] - 1.0) < 1e-10 ? 1.0 : -1.0;
        N[2] = 0.0;
        T1[0] = 1.0;
        T1[2] = 0.0;
        len = 1.0;
    }
    T1[0] /= len;
    T1[2] /= len;
    // T2 = T1 x N.
    double T2[3] = {T1[1] * N[2] - T1[2] * N[1], T1[2] * N[0] - T1[0] * N[2], T1[0] * N[1] - T1[1] * N[0]};
    const double len2 = std::sqrt(T2[0] * T2[0] + T2[1] * T2[1] + T2[2] * T2[2]);
    if (len2 > 0.0)
        for (double& c : T2)
            c /= len2;

    const double st = -b * k;
    const double sn = 2.0 * k;
    const double sb = -(2.0 * a - b) * k;
    for (int i = 0; i < 3; ++i)
        normal[i] = st * T1[i] + sn * N[i] + sb * T2[i];
}

double image_pattern(const double point[3], const Pattern_Struct* pattern)
{
    double x, y;
    if (map_pos(point, pattern, &x, &y) != 0)
        return 0.0;
    const ImageData* image = pattern->vals.image;
    RGBFTColour colour;
    int index;
    image_colour_at(image, x, y, colour, &index, image->image->IsPremultiplied());
    // With use_index a palette entry counts as a fraction of 255, so 51 gives 0.2; an image
    // without a palette falls through to luminance.
    double value;
    if (index != -1 && image->use == use_index)
        value = index / 255.0;
    else if (image->use == use_alpha)
        value = image->image->HasTransparency() ? colour.transmit() : colour.red();
    else
        value = Luminance(colour);
    // Written as a negation so that NaN also gives 0.
    if (!(value > 0.0))
        return 0.0;
    return value < 1.0 ? value : 1.0;
}

// Reads a single pixel by the image's own size, without projection, tiling or interpolation;
// coordinates outside are clamped to the nearest edge.
unsigned short image_height_at(const ImageData* image, int x, int y)
{
    if (image == nullptr || image->image == nullptr)
        return 0;
    const qel_base::Image* img = image->image;
    const int w = static_cast<int>(img->GetWidth());
    const int h = static_cast<int>(img->GetHeight());
    if (w <= 0 || h <= 0)
        return 0;
    const unsigned int px = static_cast<unsigned int>(x < 0 ? 0 : (x >= w ? w - 1 : x));
    const unsigned int py = static_cast<unsigned int>(y < 0 ? 0 : (y >= h ? h - 1 : y));

    // Rounded to the nearest step so that stored 16-bit values come back
    // unchanged; then kept to 16 bits. Not a number gives 0.
    auto toHeight = [](double v) -> unsigned short
    {
        v = v + 0.5;
        if (!(v == v))
            return 0;
        // Keeps the conversion to long long defined; the mask then drops all but the low 16 bits,
        // so 65536 gives 0.
        constexpr double kLimit = 1.0e15;
        v = v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v);
        return static_cast<unsigned short>(static_cast<long long>(v) & 0xFFFF);
    };

    // The palette index becomes the high byte: 200 gives 51200.
    if (img->IsIndexed())
        return static_cast<unsigned short>(img->GetIndexedValue(px, py) * 256);
    if (img->IsGrayscale())
        return toHeight(static_cast<double>(img->GetGrayValue(px, py)) * 65535.0);
    RGBColour colour;
    img->GetRGBValue(px, py, colour, false);
    // Images with fewer levels carry the height in two channels instead, red as the high byte and
    // green as the low one: 128 and 64 give 128 * 256 + 64 = 32832.
    if (img->GetMaxIntValue() >= 256)
        return toHeight(
            static_cast<double>(qel_base::GreyscaleOf<float>(colour.red(), colour.green(), colour.blue())) *
            65535.0);
    return toHeight((static_cast<double>(colour.red()) * 256.0 + colour.green()) * 255.0);
}

bool is_image_opaque(const ImageData* image)
{
    // A null record, or one without an image, counts as opaque.
    return image == nullptr || image->image == nullptr || image->image->IsOpaque();
}

} // namespace qel
