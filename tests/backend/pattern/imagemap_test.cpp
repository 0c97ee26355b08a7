// Image maps over small in-memory images: the projections onto pixels, the
// four interpolations, and the pigment, material, bump, pattern and height
// lookups built on them. Expected pixels and colours are worked out by hand
// from the image layouts below.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/image/image.h"
#include "testsupport/imagerecords.h"

namespace
{

using qel::ImageData;
using qel::RGBFTColour;
using qel_base::Image;
using qel_test::ImageRecord;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The 4 x 3 test image: the pixel of column c, row r (row 0 at the top) has
// red (20 c + 5) / 255, green (60 r + 5) / 255 and blue 7 / 255, so a colour
// names its pixel.
float RedOf(double column)
{
    return static_cast<float>((20.0 * column + 5.0) / 255.0);
}
float GreenOf(double row)
{
    return static_cast<float>((60.0 * row + 5.0) / 255.0);
}

Image* GridImage()
{
    Image* image = Image::Create(4, 3, Image::RGBLinear8);
    for (unsigned int r = 0; r < 3; ++r)
        for (unsigned int c = 0; c < 4; ++c)
            image->SetRGBValue(c, r, 20 * c + 5, 60 * r + 5, 7u);
    return image;
}

// A five-channel float image with the given pixels, row by row from the top.
Image* FloatImage(unsigned int w, unsigned int h, const std::vector<RGBFTColour>& pixels)
{
    Image* image = Image::Create(w, h, Image::RGBFTFloat);
    for (unsigned int i = 0; i < pixels.size(); ++i)
        image->SetRGBFTValue(i % w, i / w, pixels[i]);
    return image;
}

void ExpectColour(const RGBFTColour& got, const RGBFTColour& want, float tolerance = 1e-6f)
{
    for (int k = 0; k < 5; ++k)
        EXPECT_NEAR(got[k], want[k], tolerance) << "channel " << k;
}

// A pattern header holding a record; the header owns it.
class ImageMapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qel::Init_TPat_Fields(&pattern);
        pattern.type = qel::BitmapPattern;
        pattern.vals.image = nullptr;
    }
    void TearDown() override
    {
        for (ImageData* r : records)
            qel::Destroy_Image(r);
    }

    ImageData* Keep(ImageData* record)
    {
        records.push_back(record);
        return record;
    }
    ImageData* Grid() { return Keep(ImageRecord(GridImage())); }

    // The pixel a point lands on, or (-1, -1) off the map.
    std::pair<int, int> PixelAt(ImageData* record, double x, double y, double z)
    {
        pattern.vals.image = record;
        const double p[3] = {x, y, z};
        double xc = -7.0, yc = -7.0;
        if (qel::map_pos(p, &pattern, &xc, &yc) != 0)
            return {-1, -1};
        EXPECT_TRUE(xc >= 0.0 && xc < record->iwidth && yc >= 0.0 && yc < record->iheight)
            << xc << ", " << yc;
        return {static_cast<int>(xc), static_cast<int>(yc)};
    }

    RGBFTColour ColourAt(const ImageData* record, double xc, double yc, int* index = nullptr,
                         bool premul = false)
    {
        RGBFTColour colour(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        int i = 99;
        qel::image_colour_at(record, xc, yc, colour, &i, premul);
        if (index != nullptr)
            *index = i;
        return colour;
    }

    qel::Pattern_Struct pattern;
    std::vector<ImageData*> records;
};

TEST_F(ImageMapTest, ProjectionsPlacePointsOnTheirPixels)
{
    struct Case
    {
        const char* name;
        int mapType;
        bool once;
        double repeatU;
        double offsetU; // a fraction of the image, as written in a scene
        double x, y, z;
        int column, row; // -1, -1 off the map
    };
    const Case cases[] = {
        // Planar: x across from the left, y up from the bottom row.
        {"planar low corner", 0, false, 1, 0, 0.1, 0.1, 0, 0, 2},
        {"planar high corner", 0, false, 1, 0, 0.9, 0.9, 0, 3, 0},
        {"planar middle", 0, false, 1, 0, 0.3, 0.5, 0, 1, 1},
        {"planar ignores z", 0, false, 1, 0, 0.3, 0.5, 42.0, 1, 1},
        {"planar tiles beyond 1", 0, false, 1, 0, 1.5, 0.5, 0, 2, 1},
        {"planar tiles below 0", 0, false, 1, 0, -0.1, -0.1, 0, 3, 0},
        {"once at x = 1 lands on the first column", 0, true, 1, 0, 1.0, 0.5, 0, 0, 1},
        {"once at x = 1.5 is off", 0, true, 1, 0, 1.5, 0.5, 0, -1, -1},
        {"once below 0 is off", 0, true, 1, 0, -0.1, 0.5, 0, -1, -1},
        {"once at y = 1.5 is off", 0, true, 1, 0, 0.5, 1.5, 0, -1, -1},
        {"repeat 2, first copy", 0, false, 2, 0, 0.3, 0.5, 0, 2, 1},
        {"repeat 2, second copy", 0, false, 2, 0, 0.6, 0.5, 0, 0, 1},
        {"offset a quarter", 0, false, 1, 0.25, 0.1, 0.5, 0, 3, 1},
        {"map types 3 and 4 are planar", 3, false, 1, 0, 0.3, 0.5, 0, 1, 1},
        // Spherical: theta from +x towards +z, v up from the south pole.
        {"sphere at the origin is off", 1, false, 1, 0, 0, 0, 0, -1, -1},
        {"sphere on +x", 1, false, 1, 0, 1, 0, 0, 0, 1},
        {"sphere on +z", 1, false, 1, 0, 0, 0, 1, 1, 1},
        {"sphere on -x", 1, false, 1, 0, -1, 0, 0, 2, 1},
        {"sphere on -z", 1, false, 1, 0, 0, 0, -1, 3, 1},
        {"sphere on the y axis uses theta 0", 1, false, 1, 0, 0, -2, 0, 0, 2},
        {"sphere at 45 degrees up", 1, false, 1, 0, 1, 1, 0, 0, 0},
        // Cylindrical.
        {"cylinder on its axis is off", 2, false, 1, 0, 0, 0.5, 0, -1, -1},
        {"cylinder at the origin is off", 2, false, 1, 0, 0, 0, 0, -1, -1},
        {"cylinder on +z", 2, false, 1, 0, 0, 0.5, 1, 1, 1},
        {"cylinder on -x low", 2, false, 1, 0, -1, 0.1, 0, 2, 2},
        {"cylinder once above 1 is off", 2, true, 1, 0, 1, 1.5, 0, -1, -1},
        // Torus of major radius 1.
        {"torus on its axis is off", 5, false, 1, 0, 0, 0.3, 0, -1, -1},
        {"torus outer equator", 5, false, 1, 0, 2, 0, 0, 0, 1},
        {"torus inner equator", 5, false, 1, 0, 0.5, 0, 0, 0, 2},
        {"torus top", 5, false, 1, 0, 1, 0.5, 0, 0, 0},
        {"torus outer equator on -z", 5, false, 1, 0, 0, 0, -2, 3, 1},
        {"torus tube centre is off", 5, false, 1, 0, 1, 0, 0, -1, -1},
        // Points that are not numbers or infinite have no pixel.
        {"planar NaN", 0, false, 1, 0, kNaN, 0.5, 0, -1, -1},
        {"planar infinite", 0, false, 1, 0, 0.5, -kInf, 0, -1, -1},
        {"sphere NaN", 1, false, 1, 0, kNaN, 0, 0, -1, -1},
        {"cylinder infinite", 2, false, 1, 0, kInf, 0.5, 0, -1, -1},
        {"torus infinite", 5, false, 1, 0, kInf, 0, 0, -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ImageData* record = Grid();
        record->map_type = c.mapType;
        record->once = c.once;
        record->width = static_cast<float>(record->iwidth * c.repeatU);
        record->offset[0] = -record->iwidth * c.offsetU;
        if (c.mapType == qel::TORUS_MAP)
            record->gradient = qel::Vector3d(1.0, 0.0, 0.0);
        EXPECT_EQ(PixelAt(record, c.x, c.y, c.z), std::make_pair(c.column, c.row));
    }
}

TEST_F(ImageMapTest, PlanarGradientChoosesTheAxes)
{
    // z across (u), x up (v); y ignored.
    ImageData* record = Grid();
    record->gradient = qel::Vector3d(-1.0, 0.0, 1.0);
    EXPECT_EQ(PixelAt(record, 0.1, 5.0, 0.9), std::make_pair(3, 2));
    // A vertical offset of a third moves the point one row down.
    record->offset[1] = -record->iheight / 3.0;
    EXPECT_EQ(PixelAt(record, 0.5, 5.0, 0.9), std::make_pair(3, 2));
}

TEST_F(ImageMapTest, HugePointsStayOnTheMap)
{
    ImageData* record = Grid();
    for (double v : {1e300, -1e300, 1e18})
    {
        SCOPED_TRACE(v);
        const auto px = PixelAt(record, v, v, v);
        EXPECT_GE(px.first, 0);
        EXPECT_GE(px.second, 0);
    }
}

TEST_F(ImageMapTest, RecordsWithoutPixelsToReadMapNothing)
{
    ImageData* wider = Grid();
    wider->iwidth = 8;
    wider->width = 8.0f;
    EXPECT_EQ(PixelAt(wider, 0.9, 0.5, 0.0), std::make_pair(-1, -1));
    ImageData* empty = Keep(qel::Create_Image());
    EXPECT_EQ(PixelAt(empty, 0.5, 0.5, 0.0), std::make_pair(-1, -1));
}

TEST_F(ImageMapTest, InterpolationsWeighTheNeighbouringPixels)
{
    struct Case
    {
        const char* name;
        int interpolation;
        bool once;
        double x, y;
        float red, green;
    };
    // Pixel centres lie at (column + 0.5, row + 0.5).
    const auto inverseSquare = [](double x, double y, double cx, double cy)
    { return 1.0 / ((x - cx) * (x - cx) + (y - cy) * (y - cy)); };
    // At (1.25, 1.0): between the centres of columns 0 and 1, rows 0 and 1.
    const double wNear = inverseSquare(1.25, 1.0, 1.5, 1.5);
    const double wFar = inverseSquare(1.25, 1.0, 0.5, 1.5);
    const double nearShare = wNear / (wNear + wFar);
    const Case cases[] = {
        {"none takes the pixel", 0, false, 1.7, 2.2, RedOf(1), GreenOf(2)},
        {"bilinear halfway averages four", 2, false, 1.0, 1.0, RedOf(0.5), GreenOf(0.5)},
        {"bilinear three quarters across", 2, false, 1.25, 1.5, RedOf(0.75), GreenOf(1)},
        {"bilinear wraps past the left edge", 2, false, 0.2, 1.5,
         static_cast<float>((0.7 * 5 + 0.3 * 65) / 255.0), GreenOf(1)},
        {"bilinear clamps at the edge once", 2, true, 0.2, 1.5, RedOf(0), GreenOf(1)},
        {"bicubic fx = 0 takes column ix - 1", 3, false, 1.5, 1.5, RedOf(1), GreenOf(1)},
        {"bicubic keeps a linear ramp", 3, false, 2.0, 1.5, RedOf(1.5), GreenOf(1)},
        {"normalised distance halfway averages four", 4, false, 1.0, 1.0, RedOf(0.5), GreenOf(0.5)},
        {"normalised distance by inverse squares", 4, false, 1.25, 1.0, RedOf(nearShare), GreenOf(0.5)},
        {"normalised distance on a pixel centre", 4, false, 2.5, 0.5, RedOf(2), GreenOf(0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ImageData* record = Grid();
        record->interpolation = c.interpolation;
        record->once = c.once;
        int index = 0;
        ExpectColour(ColourAt(record, c.x, c.y, &index), RGBFTColour(c.red, c.green, 7.0f / 255.0f, 0, 0),
                     2e-6f);
        EXPECT_EQ(index, -1);
    }
}

TEST_F(ImageMapTest, CoordinatesBeyondAnyPixelGiveADefinedColour)
{
    for (int interpolation : {0, 2, 3, 4})
        for (bool once : {false, true})
            for (double v : {kNaN, kInf, -kInf, 1e300, -3e9})
            {
                SCOPED_TRACE(std::to_string(interpolation) + (once ? " once " : " tiled ") +
                             std::to_string(v));
                ImageData* record = Grid();
                record->interpolation = interpolation;
                record->once = once;
                const RGBFTColour c = ColourAt(record, v, v);
                for (int k = 0; k < 5; ++k)
                    EXPECT_TRUE(std::isfinite(c[k]));
            }
}

TEST_F(ImageMapTest, PaletteImagesGiveTheIndexAndKeepTheirColours)
{
    // Indexes 1 3 / 3 1 over a four-colour palette.
    const std::vector<Image::RGBMapEntry> palette = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    ImageData* record = Keep(ImageRecord(qel_test::PaletteImage(2, 2, palette, {1, 3, 3, 1})));
    record->all_filter = 0.5;
    record->all_transmit = 0.25;
    int index = 0;
    ExpectColour(ColourAt(record, 1.5, 0.5, &index), RGBFTColour(0, 0, 1, 0, 0));
    EXPECT_EQ(index, 3);

    // Interpolated, the index is weighed like a channel: halfway between
    // 1 and 3 is 2.
    record->interpolation = qel::BILINEAR;
    ColourAt(record, 1.0, 1.0, &index);
    EXPECT_EQ(index, 2);

    // A uniform area keeps its index under every weighting.
    ImageData* uniform = Keep(ImageRecord(qel_test::PaletteImage(2, 2, palette, {3, 3, 3, 3})));
    for (int interpolation : {2, 3, 4})
        for (double x : {0.1, 0.37, 0.73, 1.3})
        {
            uniform->interpolation = interpolation;
            ColourAt(uniform, x, 0.61, &index);
            EXPECT_EQ(index, 3) << interpolation << " at " << x;
        }

    // Without a palette the all-pixel filter and transmit are added.
    ImageData* grid = Grid();
    grid->all_filter = 0.5;
    grid->all_transmit = 0.25;
    ExpectColour(ColourAt(grid, 0.5, 0.5, &index),
                 RGBFTColour(RedOf(0), GreenOf(0), 7.0f / 255.0f, 0.5f, 0.25f));
}

TEST_F(ImageMapTest, PremultipliedImagesAreUnPremultipliedUnlessAsked)
{
    // Stored premultiplied: red 0.25 at transmit 0.5 is a red of 0.5.
    Image* image = FloatImage(1, 1, {RGBFTColour(0.25f, 0.0f, 0.0f, 0.0f, 0.5f)});
    image->SetPremultiplied(true);
    ImageData* record = Keep(ImageRecord(image));
    for (int interpolation : {0, 2})
    {
        record->interpolation = interpolation;
        EXPECT_NEAR(ColourAt(record, 0.5, 0.5, nullptr, false).red(), 0.5f, 1e-6f);
        EXPECT_NEAR(ColourAt(record, 0.5, 0.5, nullptr, true).red(), 0.25f, 1e-6f);
    }
}

TEST_F(ImageMapTest, PigmentImageMapGivesThePixelOrTransparentWhite)
{
    qel::Pigment_Struct* pigment = qel::Create_Pigment();
    pigment->pattern.type = qel::BitmapPattern;
    pigment->pattern.vals.image = ImageRecord(GridImage());
    pigment->pattern.vals.image->once = true;
    RGBFTColour colour;
    const double on[3] = {0.3, 0.5, 0.0};
    EXPECT_TRUE(qel::image_map(on, pigment, colour));
    ExpectColour(colour, RGBFTColour(RedOf(1), GreenOf(1), 7.0f / 255.0f, 0, 0));
    const double off[3] = {1.5, 0.5, 0.0};
    EXPECT_FALSE(qel::image_map(off, pigment, colour));
    ExpectColour(colour, RGBFTColour(1, 1, 1, 0, 1));

    // Through the pigment, the warps move the point first; opacity follows
    // the image and its use.
    const double shift[3] = {0.5, 0.0, 0.0};
    qel::Translate_Tpattern(&pigment->pattern, shift);
    EXPECT_TRUE(qel::Compute_Pigment(colour, pigment, off, nullptr, nullptr, nullptr));
    ExpectColour(colour, RGBFTColour(RedOf(0), GreenOf(1), 7.0f / 255.0f, 0, 0));
    EXPECT_TRUE(qel::Post_Pigment(pigment)) << "used once, the area around the image is clear";
    qel::Destroy_Pigment(pigment);

    for (bool clearPixels : {false, true})
    {
        qel::Pigment_Struct* tiled = qel::Create_Pigment();
        tiled->pattern.type = qel::BitmapPattern;
        tiled->pattern.vals.image =
            ImageRecord(clearPixels ? FloatImage(1, 1, {RGBFTColour(1, 1, 1, 0, 0.5f)}) : GridImage());
        EXPECT_EQ(qel::Post_Pigment(tiled), clearPixels);
        EXPECT_EQ(qel::is_image_opaque(tiled->pattern.vals.image), !clearPixels);
        qel::Destroy_Pigment(tiled);
    }
}

TEST_F(ImageMapTest, APigmentMapOfImageMapsFindsNoColourOnlyWhereBothMiss)
{
    // A gradient along y blends an image used once over x in [0, 1] with
    // one moved to x in [2, 3].
    qel::Pigment_Struct* entries[2];
    for (int i = 0; i < 2; ++i)
    {
        entries[i] = qel::Create_Pigment();
        entries[i]->pattern.type = qel::BitmapPattern;
        entries[i]->pattern.vals.image = ImageRecord(GridImage());
        entries[i]->pattern.vals.image->once = true;
    }
    const double shift[3] = {2.0, 0.0, 0.0};
    qel::Translate_Tpattern(&entries[1]->pattern, shift);
    qel::Pigment_Struct* blend = qel::Create_Pigment();
    blend->pattern.type = qel::GradientPattern;
    blend->pattern.vals.gradient[0] = 0.0;
    blend->pattern.vals.gradient[1] = 1.0;
    blend->pattern.vals.gradient[2] = 0.0;
    qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->map_type = qel::PigmentBlendMap;
    map->entry_count = 2;
    map->entries = qel::Create_BMap_Entries(2);
    map->entries[0].value = 0.0f;
    map->entries[0].vals.pigment = entries[0];
    map->entries[1].value = 1.0f;
    map->entries[1].vals.pigment = entries[1];
    blend->pattern.blend_map = map;
    qel::Post_Pigment(blend);

    for (const double x : {0.5, 2.5, 5.0})
    {
        RGBFTColour colour;
        const double p[3] = {x, 0.5, 0.0};
        EXPECT_EQ(qel::Compute_Pigment(colour, blend, p, nullptr, nullptr, nullptr), x < 3.0) << x;
    }
    qel::Destroy_Pigment(blend);
}

// A material map over the record with the given number of plain materials;
// the materials' red says which they are (1, 2, 3 ...).
class MaterialMapTest : public ImageMapTest
{
protected:
    void TearDown() override
    {
        qel::Destroy_Textures(map);
        ImageMapTest::TearDown();
    }
    void Make(ImageData* record, int materials, int count)
    {
        map = qel::Create_Texture();
        map->pattern.type = qel::BitmapPattern;
        map->pattern.vals.image = record;
        Texture_Struct** link = &map->materials;
        for (int i = 0; i < materials; ++i)
        {
            Texture_Struct* t = qel::Create_Texture();
            t->pigment = qel::Create_Pigment();
            t->pigment->pattern.type = qel::PlainPattern;
            t->pigment->colour = RGBFTColour(static_cast<float>(i + 1), 0, 0);
            *link = t;
            link = &t->next_material;
        }
        map->material_count = count;
    }
    // Which material (1, 2, ...) the map picks at the point; 0 for none.
    int Pick(double x, double y)
    {
        const double p[3] = {x, y, 0.0};
        const Texture_Struct* t = qel::material_map(p, map);
        return t == nullptr ? 0 : static_cast<int>(t->pigment->colour.red());
    }
    using Texture_Struct = qel::Texture_Struct;
    Texture_Struct* map = nullptr;
};

TEST_F(MaterialMapTest, PaletteIndexPicksTheMaterial)
{
    // One row of indexes 0, 1, 3, 5 over three materials.
    const std::vector<Image::RGBMapEntry> palette(6);
    Make(ImageRecord(qel_test::PaletteImage(4, 1, palette, {0, 1, 3, 5})), 3, 3);
    EXPECT_EQ(Pick(0.1, 0.5), 1);
    EXPECT_EQ(Pick(0.3, 0.5), 2);
    EXPECT_EQ(Pick(0.6, 0.5), 3) << "index 3 is not reduced and stops at the last material";
    EXPECT_EQ(Pick(0.9, 0.5), 3) << "index 5 reduces to 5 mod 3 = 2";
    map->pattern.vals.image->once = true;
    EXPECT_EQ(Pick(1.5, 0.5), 1) << "off the map the first material";
}

TEST_F(MaterialMapTest, ACountOfZeroPicksTheFirstMaterialOrNone)
{
    const std::vector<Image::RGBMapEntry> palette(6);
    Make(ImageRecord(qel_test::PaletteImage(1, 1, palette, {5})), 2, 0);
    EXPECT_EQ(Pick(0.5, 0.5), 1);
    qel::Destroy_Textures(map);
    Make(ImageRecord(qel_test::PaletteImage(1, 1, palette, {5})), 0, 0);
    EXPECT_EQ(Pick(0.5, 0.5), 0);
}

TEST_F(MaterialMapTest, RedPicksTheMaterialWithinTheRangeOfAnIndex)
{
    // int(red x 255) clamped to 0..255, then taken modulo 2: 255 picks the
    // second material, 0 the first.
    struct Case
    {
        float red;
        int material;
    };
    const Case cases[] = {
        {1.0f, 2},
        {2.0f, 2},
        {1e30f, 2},
        {0.0f, 1},
        {-1.0f, 1},
        {-1e30f, 1},
        {std::numeric_limits<float>::quiet_NaN(), 1},
        {std::numeric_limits<float>::infinity(), 2},
        {3.0f / 255.0f + 1e-6f, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.red);
        Make(ImageRecord(FloatImage(1, 1, {RGBFTColour(c.red, 0, 0)})), 2, 2);
        EXPECT_EQ(Pick(0.5, 0.5), c.material);
        qel::Destroy_Textures(map);
        map = nullptr;
    }
}

// A bump map over a float height image whose pixel of column c and row r
// has height 0.1 c + 0.05 r, bump size 2.
class BumpMapTest : public ImageMapTest
{
protected:
    void SetUp() override
    {
        ImageMapTest::SetUp();
        std::vector<RGBFTColour> pixels;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
            {
                const float h = static_cast<float>(0.1 * c + 0.05 * r);
                pixels.emplace_back(h, h, h);
            }
        normal = qel::Create_Tnormal();
        normal->pattern.type = qel::BitmapPattern;
        normal->pattern.vals.image = ImageRecord(FloatImage(4, 3, pixels));
        normal->amount = 2.0f;
    }
    void TearDown() override
    {
        qel::Destroy_Tnormal(normal);
        ImageMapTest::TearDown();
    }
    qel::Tnormal_Struct* normal = nullptr;
};

TEST_F(BumpMapTest, SlopesOfTheImageTiltTheNormalInItsFrame)
{
    // (0.375, 0.5) lands on (1.5, 1.5): h0 = 0.15 (column 1, row 1); the
    // samples one column left and right, one row down: h1 = 0.1, h2 = 0.3.
    // a = (h0 - h1) 2 = 0.1, b = (h2 - h1) 2 = 0.4, 2a - b = -0.2.
    const double k = 1.0 / std::sqrt(0.04 + 0.16 + 4.0);
    struct Case
    {
        const char* name;
        qel::Vector3d in, out;
    };
    const Case cases[] = {
        // The fixed frame: T1 = (1, 0, 0), T2 = (0, 0, 1).
        {"up", {0, 1, 0}, {-0.4 * k, 2 * k, 0.2 * k}},
        // T1 = N x (0, 1, 0) = (-1, 0, 0), T2 = T1 x N = (0, 1, 0).
        {"towards +z", {0, 0, 1}, {0.4 * k, 0.2 * k, 2 * k}},
        // Down: the fixed frame with N = (0, -1, 0), T2 = (0, 0, -1).
        {"down", {0, -1, 0}, {-0.4 * k, -2 * k, -0.2 * k}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        double n[3] = {c.in[0], c.in[1], c.in[2]};
        const double p[3] = {0.375, 0.5, 0.0};
        qel::bump_map(p, normal, n);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(n[i], c.out[i], 1e-6) << i;
    }

    // Off an image used once the normal stays.
    normal->pattern.vals.image->once = true;
    double n[3] = {0.0, 0.0, 1.0};
    const double off[3] = {1.5, 0.5, 0.0};
    qel::bump_map(off, normal, n);
    EXPECT_EQ(n[0], 0.0);
    EXPECT_EQ(n[1], 0.0);
    EXPECT_EQ(n[2], 1.0);
}

TEST_F(BumpMapTest, PerturbNormalWarpsThePointAndNormalisesTheResult)
{
    // Moved by (0.5, 0, 0), the point (0.875, 0.5) lands where (0.375, 0.5)
    // did.
    const double shift[3] = {0.5, 0.0, 0.0};
    qel::Translate_Tpattern(&normal->pattern, shift);
    double n[3] = {0.0, 1.0, 0.0};
    const double p[3] = {0.875, 0.5, 0.0};
    qel::Perturb_Normal(n, normal, p, nullptr, nullptr, nullptr);
    const double len = std::sqrt(0.16 + 4.0 + 0.04);
    EXPECT_NEAR(n[0], -0.4 / len, 1e-6);
    EXPECT_NEAR(n[1], 2.0 / len, 1e-6);
    EXPECT_NEAR(n[2], 0.2 / len, 1e-6);
}

TEST_F(BumpMapTest, PaletteIndexesAreHeightsWithUseIndex)
{
    // Indexes in column order 0, 1, 2, 3 in every row, each a dark colour;
    // at (1.5, 1.5): h0 = 1, h1 = 0, h2 = 2; a = 1 x 0.01, b = 2 x 0.01.
    const std::vector<Image::RGBMapEntry> palette(4);
    qel::Destroy_Image(normal->pattern.vals.image);
    normal->pattern.vals.image =
        ImageRecord(qel_test::PaletteImage(4, 3, palette, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    normal->pattern.vals.image->use = qel::use_index;
    normal->amount = 0.01f;
    const double a = 0.01, b = 0.02;
    const double k = 1.0 / std::sqrt((2 * a - b) * (2 * a - b) + b * b + 4.0);
    double n[3] = {0.0, 1.0, 0.0};
    const double p[3] = {0.375, 0.5, 0.0};
    qel::bump_map(p, normal, n);
    EXPECT_NEAR(n[0], -b * k, 1e-7);
    EXPECT_NEAR(n[1], 2 * k, 1e-7);
    EXPECT_NEAR(n[2], -(2 * a - b) * k, 1e-7);
}

TEST_F(ImageMapTest, ImagePatternTakesWhatItsUseSays)
{
    struct Case
    {
        const char* name;
        unsigned char use;
        RGBFTColour pixel;
        double value;
    };
    const Case cases[] = {
        {"colour gives the luminance", qel::use_colour, RGBFTColour(0.5f, 0.25f, 1.0f, 0, 0.75f),
         static_cast<float>(0.297 * 0.5 + 0.589 * 0.25 + 0.114 * 1.0)},
        {"alpha gives the transmit", qel::use_alpha, RGBFTColour(0.5f, 0.25f, 1.0f, 0, 0.75f), 0.75},
        {"index without a palette gives the luminance", qel::use_index, RGBFTColour(1, 0, 0, 0, 0),
         static_cast<float>(0.297)},
        {"bright is clamped to 1", qel::use_colour, RGBFTColour(4, 4, 4, 0, 0), 1.0},
        {"negative is clamped to 0", qel::use_colour, RGBFTColour(-4, -4, -4, 0, 0), 0.0},
        {"not a number gives 0", qel::use_colour, RGBFTColour(std::nanf(""), 0, 0, 0, 0), 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Pattern_Struct p;
        qel::Init_TPat_Fields(&p);
        p.type = qel::ImagePattern;
        ImageData* record = Keep(ImageRecord(FloatImage(1, 1, {c.pixel})));
        record->use = c.use;
        p.vals.image = record;
        const double at[3] = {0.5, 0.5, 0.0};
        EXPECT_NEAR(qel::image_pattern(at, &p), c.value, 1e-7);
    }

    // Use alpha over an image without transparency gives the red channel.
    ImageData* grid = Grid();
    grid->use = qel::use_alpha;
    pattern.vals.image = grid;
    const double at[3] = {0.3, 0.5, 0.0};
    EXPECT_NEAR(qel::image_pattern(at, &pattern), RedOf(1), 1e-7);

    // A palette index over 255.
    const std::vector<Image::RGBMapEntry> palette(256);
    ImageData* indexed = Keep(ImageRecord(qel_test::PaletteImage(1, 1, palette, {51})));
    indexed->use = qel::use_index;
    pattern.vals.image = indexed;
    EXPECT_NEAR(qel::image_pattern(at, &pattern), 0.2, 1e-12);

    // Off the map 0.
    indexed->once = true;
    const double off[3] = {1.5, 0.5, 0.0};
    EXPECT_EQ(qel::image_pattern(off, &pattern), 0.0);
}

TEST_F(ImageMapTest, HeightsComeBackAsStored)
{
    // 8-bit colour: red is the high byte, green the low one.
    ImageData* rgb = Keep(ImageRecord(qel_test::RGBImage(2, 1, {{1, 2, 0}, {255, 255, 9}})));
    EXPECT_EQ(qel::image_height_at(rgb, 0, 0), 258);
    EXPECT_EQ(qel::image_height_at(rgb, 1, 0), 65535);

    // 16-bit grey keeps every level.
    Image* grey = Image::Create(6, 1, Image::GrayLinear16);
    const unsigned int levels[6] = {0, 1, 258, 12345, 65534, 65535};
    for (unsigned int x = 0; x < 6; ++x)
        grey->SetGrayValue(x, 0, levels[x]);
    ImageData* grey16 = Keep(ImageRecord(grey));
    for (int x = 0; x < 6; ++x)
        EXPECT_EQ(qel::image_height_at(grey16, x, 0), levels[x]) << x;

    // 16-bit colour gives the luminance over 65535 steps.
    Image* colour16 = Image::Create(1, 1, Image::RGBLinear16);
    colour16->SetRGBValue(0, 0, 12345u, 12345u, 12345u);
    EXPECT_EQ(qel::image_height_at(Keep(ImageRecord(colour16)), 0, 0), 12345);

    // A palette index is the high byte.
    const std::vector<Image::RGBMapEntry> palette(8);
    ImageData* indexed = Keep(ImageRecord(qel_test::PaletteImage(1, 1, palette, {7})));
    EXPECT_EQ(qel::image_height_at(indexed, 0, 0), 7 * 256);

    // Float values that are not numbers give 0.
    ImageData* nan = Keep(ImageRecord(FloatImage(1, 1, {RGBFTColour(std::nanf(""), 0, 0)})));
    EXPECT_EQ(qel::image_height_at(nan, 0, 0), 0);
}

} // namespace
