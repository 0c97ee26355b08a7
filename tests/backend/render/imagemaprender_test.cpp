// Whole renders of image maps on a plane, through the real bounding task,
// view and trace tasks. An orthographic camera at the origin looking along
// +z sees the square [-0.5, 0.5] x [-0.5, 0.5] of the plane z = 5; on an
// 8 x 6 render, pixel (x, y) looks at x = (x + 0.5) / 8 - 0.5 and, from the
// top, y = 0.5 - (y + 0.5) / 6. A map moved by (-0.5, -0.5) fills that
// square: a 4 x 3 image then shows its pixel (x / 2, y / 2) at render pixel
// (x, y), with no render pixel centre on an image pixel's edge.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "testsupport/imagerecords.h"
#include "testsupport/scenerender.h"

namespace
{

using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::RenderResult;
using qel_test::SceneRender;

const RGBFTColour kBlue(0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

::testing::AssertionResult Near(const RGBFTColour& actual, const RGBFTColour& expected)
{
    for (int i = 0; i < 5; ++i)
        if (!(std::fabs(actual[i] - expected[i]) <= 1e-5f))
            return ::testing::AssertionFailure()
                   << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", " << actual[3] << ", "
                   << actual[4] << ") instead of (" << expected[0] << ", " << expected[1] << ", "
                   << expected[2] << ", " << expected[3] << ", " << expected[4] << ")";
    return ::testing::AssertionSuccess();
}

// A scene with the orthographic unit camera and a flat plane at z = 5.
struct PlaneScene
{
    PlaneScene()
    {
        r.SetBackground(kBlue);
        qel::Camera& c = r.Camera();
        c.type = qel::ORTHOGRAPHIC_CAMERA;
        c.location = Vector3d(0.0, 0.0, 0.0);
        c.direction = Vector3d(0.0, 0.0, 1.0);
        c.right = Vector3d(1.0, 0.0, 0.0);
        c.up = Vector3d(0.0, 1.0, 0.0);
        c.angle = 90.0;
        plane = r.AddPlane(Vector3d(0.0, 0.0, 1.0), 5.0, RGBFTColour(0.0f, 0.0f, 0.0f));
    }
    SceneRender r;
    qel::Plane* plane;
};

void MoveOntoTheView(qel::Pattern_Struct* pattern)
{
    const double shift[3] = {-0.5, -0.5, 0.0};
    qel::Translate_Tpattern(pattern, shift);
}

// The 8-bit levels of the 4 x 3 image of distinct colours: column c, row r
// has red kRed8[c], green kGreen8[r] and blue 255 - kRed8[c].
const unsigned int kRed8[4] = {0, 64, 128, 192};
const unsigned int kGreen8[3] = {0, 128, 255};

TEST(ImageMapRenderTest, AnImageMapPigmentShowsItsPixelsUnderAFlatFinish)
{
    PlaneScene s;
    qel_base::Image* image = qel_base::Image::Create(4, 3, qel_base::Image::RGBLinear8);
    for (unsigned int row = 0; row < 3; ++row)
        for (unsigned int col = 0; col < 4; ++col)
            image->SetRGBValue(col, row, kRed8[col], kGreen8[row], 255u - kRed8[col]);

    qel::Pigment_Struct* pigment = s.plane->texture->pigment;
    pigment->pattern.type = qel::BitmapPattern;
    pigment->pattern.vals.image = qel_test::ImageRecord(image);
    MoveOntoTheView(&pigment->pattern);

    const RenderResult result = s.r.Render(8, 6);
    ASSERT_TRUE(result.done);
    for (unsigned int y = 0; y < 6; ++y)
        for (unsigned int x = 0; x < 8; ++x)
        {
            const unsigned int col = x / 2, row = y / 2;
            const RGBFTColour want(kRed8[col] / 255.0f, kGreen8[row] / 255.0f, (255u - kRed8[col]) / 255.0f,
                                   0.0f, 0.0f);
            EXPECT_TRUE(Near(result.At(x, y), want)) << "pixel " << x << ", " << y;
        }
}

TEST(ImageMapRenderTest, AroundAnImageUsedOnceTheSurfaceIsClear)
{
    // A one-pixel grey image used once, squeezed into the left half of the
    // view: the right half sees the background through the plane, whose
    // interior bends nothing.
    PlaneScene s;
    s.plane->interior = new qel::Interior();
    s.plane->interior->ior = 1.0f;
    qel_base::Image* image = qel_base::Image::Create(1, 1, qel_base::Image::RGBLinear8);
    image->SetRGBValue(0, 0, 51u, 102u, 153u);
    qel::Pigment_Struct* pigment = s.plane->texture->pigment;
    pigment->pattern.type = qel::BitmapPattern;
    pigment->pattern.vals.image = qel_test::ImageRecord(image);
    pigment->pattern.vals.image->once = true;
    const double half[3] = {0.5, 1.0, 1.0};
    qel::Scale_Tpattern(&pigment->pattern, half);
    MoveOntoTheView(&pigment->pattern);
    pigment->pattern.flags &= static_cast<unsigned short>(~qel::PATFLAG_FINISHED);
    qel::Post_Pigment(pigment);

    const RenderResult result = s.r.Render(8, 6);
    ASSERT_TRUE(result.done);
    for (unsigned int y = 0; y < 6; ++y)
        for (unsigned int x = 0; x < 8; ++x)
        {
            const RGBFTColour want = x < 4 ? RGBFTColour(0.2f, 0.4f, 0.6f, 0.0f, 0.0f) : kBlue;
            EXPECT_TRUE(Near(result.At(x, y), want)) << "pixel " << x << ", " << y;
        }
}

TEST(ImageMapRenderTest, AMaterialMapChoosesTexturesByPaletteIndex)
{
    // Two columns of indexes 1, 0 over two rows 0, 1 (top to bottom): index
    // 0 picks red, 1 green.
    PlaneScene s;
    const RGBFTColour red(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    const RGBFTColour green(0.0f, 1.0f, 0.0f, 0.0f, 0.0f);
    qel::Texture_Struct* map = qel::Create_Texture();
    map->pattern.type = qel::BitmapPattern;
    map->pattern.vals.image = qel_test::ImageRecord(
        qel_test::PaletteImage(2, 2, std::vector<qel_base::Image::RGBMapEntry>(2), {1, 0, 0, 1}));
    map->materials = SceneRender::PlainTexture(red);
    map->materials->next_material = SceneRender::PlainTexture(green);
    map->material_count = 2;
    MoveOntoTheView(&map->pattern);
    qel::Post_Textures(map);
    qel::Destroy_Textures(s.plane->texture);
    s.plane->texture = map;

    const RenderResult result = s.r.Render(8, 6);
    ASSERT_TRUE(result.done);
    for (unsigned int y = 0; y < 6; ++y)
        for (unsigned int x = 0; x < 8; ++x)
        {
            const bool top = y < 3, left = x < 4;
            EXPECT_TRUE(Near(result.At(x, y), top == left ? green : red)) << "pixel " << x << ", " << y;
        }
}

} // namespace
