// Anti-aliasing and focal blur over whole renders: scenes built in memory,
// rendered through the real view and trace tasks, with the sample counts of
// the view's statistics and chosen pixels computed by hand. The statistics
// count a pixel's first trace as a pixel and every further sample (a
// supersample) as a sample.
//
// The camera looks along +z with right (1, 0, 0) and up (0, 1, 0): on the
// 16 x 16 image pixel column i spans x0 = (i - 0.5 + 0.5) / 16 - 0.5 ... one
// sixteenth further, so column 8 spans x0 = 0 to 0.0625. A white wall whose
// left edge lies at x0 = 0.01875 (0.3 of column 8) on a black background
// leaves columns 0 to 7 black and 9 to 15 white.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/pattern/noise.h"
#include "base/types.h"
#include "testsupport/scenerender.h"

namespace
{

using qel::RGBFTColour;
using qel::Vector3d;
using qel_base::FourCC;
using qel_test::RenderResult;
using qel_test::RenderSettings;
using qel_test::SceneRender;

constexpr unsigned int kSize = 16;
// The pixels of the one-pixel ring above and left of the single block.
constexpr std::int64_t kRing = 2 * kSize;
// The pixel corners that method 2 traces.
constexpr std::int64_t kCorners = (kSize + 1) * (kSize + 1);

struct Antialiasing
{
    int method = 1;
    int depth = 3;
    float threshold = 0.3f;
    float confidence = 0.9f;
    bool jitter = false;
    float gamma = 2.5f;
    int blockSize = int(kSize);
    int threads = 1;
};

RenderResult Render(SceneRender& r, const Antialiasing& aa, unsigned int width = kSize,
                    unsigned int height = kSize)
{
    RenderSettings settings;
    settings.threads = aa.threads;
    settings.blockSize = aa.blockSize;
    settings.extra = [aa](QELMS_Object& options)
    {
        options.SetBool(FourCC("Anti"), true);
        options.SetInt(FourCC("AASM"), aa.method);
        options.SetInt(FourCC("AADe"), aa.depth);
        options.SetFloat(FourCC("AATh"), aa.threshold);
        options.SetFloat(FourCC("AACo"), aa.confidence);
        options.SetBool(FourCC("AAJi"), aa.jitter);
        options.SetFloat(FourCC("AAGa"), aa.gamma);
    };
    RenderResult image = r.Render(width, height, settings);
    EXPECT_TRUE(image.done);
    EXPECT_TRUE(image.EachPixelOnce());
    return image;
}

class AntialiasTest : public ::testing::Test
{
protected:
    AntialiasTest()
    {
        qel::Initialize_Noise();
        r.Camera().right = Vector3d(1.0, 0.0, 0.0);
    }

    // The wall of the grey at z = 5, its left edge at x0 = 0.01875; thin, so
    // that no sample grazes its far corner.
    void AddWall(float grey = 1.0f)
    {
        r.AddBox(Vector3d(0.09375, -100.0, 5.0), Vector3d(100.0, 100.0, 5.01),
                 RGBFTColour(grey, grey, grey, 0.0f, 0.0f));
    }

    SceneRender r;
};

TEST_F(AntialiasTest, NonAdaptiveSupersamplingTakesAGridOfDepthSquaredSamplesWhereNeighboursDiffer)
{
    // On a uniform image threshold 0 supersamples every pixel, 0.3 none;
    // the ring pixels are traced once and never supersampled.
    for (int depth : {1, 2, 3})
    {
        SCOPED_TRACE(depth);
        Antialiasing aa;
        aa.depth = depth;
        for (float threshold : {0.0f, 0.3f})
        {
            aa.threshold = threshold;
            const RenderResult image = Render(r, aa);
            EXPECT_EQ(image.pixelCount, kSize * kSize + kRing);
            const std::int64_t extra = threshold == 0.0f ? kSize * kSize * depth * depth : 0;
            EXPECT_EQ(image.samples, extra) << threshold;
        }
    }

    // At the wall's edge column 8 is supersampled with its left neighbour in
    // every row: depth 1 samples the centre (white), depth 2 the quarter
    // points (one of two columns white), depth 3 the sixths (two of three);
    // the pixel's own colour counts as one more sample. Column 9, white,
    // then differs from the grey of column 8 and is supersampled too.
    AddWall();
    const struct
    {
        int depth;
        float edge;
        int perRow;
    } cases[] = {{1, 1.0f, 2}, {2, 3.0f / 5.0f, 3}, {3, 7.0f / 10.0f, 3}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.depth);
        Antialiasing aa;
        aa.depth = c.depth;
        const RenderResult image = Render(r, aa);
        EXPECT_EQ(image.samples, c.perRow * kSize * c.depth * c.depth);
        for (unsigned int y = 0; y < kSize; ++y)
        {
            EXPECT_EQ(image.At(7, y), RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f)) << y;
            EXPECT_FLOAT_EQ(image.At(8, y).red(), c.edge) << y;
            EXPECT_EQ(image.At(9, y), RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f)) << y;
        }
    }
}

TEST_F(AntialiasTest, NonAdaptiveSupersamplingComparesGammaEncodedColours)
{
    // A dark grey edge: 0.05 against black differs by 0.15 in linear terms,
    // by 0.9 once encoded with gamma 2.5.
    AddWall(0.05f);
    for (float gamma : {0.0f, 2.5f})
    {
        Antialiasing aa;
        aa.gamma = gamma;
        const RenderResult image = Render(r, aa);
        EXPECT_EQ(image.samples, gamma > 0.0f ? 2 * kSize * 9 : 0) << gamma;
    }
}

TEST_F(AntialiasTest, AdaptiveSubdivisionSamplesOnlyWhereCornersDiffer)
{
    // A uniform image: threshold 0 subdivides every pixel fully, 0.3 takes
    // the corners only.
    const struct
    {
        int depth;
        std::int64_t full;
    } uniform[] = {{1, 0}, {2, 9 - 4}, {3, 25 - 4}};
    for (const auto& c : uniform)
    {
        SCOPED_TRACE(c.depth);
        Antialiasing aa;
        aa.method = 2;
        aa.depth = c.depth;
        for (float threshold : {0.0f, 0.3f})
        {
            aa.threshold = threshold;
            const RenderResult image = Render(r, aa);
            EXPECT_EQ(image.pixelCount, kCorners);
            EXPECT_EQ(image.samples, threshold == 0.0f ? kSize * kSize * c.full : 0) << threshold;
        }
    }

    // The hard edge: only column 8, whose corners straddle it, takes extra
    // samples. Its buffer cells i = 0 ... 2^depth span the column; those at
    // x0 > 0.01875 are white. Depth 1 averages the corners; depth 2 takes 5
    // samples and averages a half and a white half; depth 3 takes 14 and
    // averages two quarters of 0.25 with two white ones.
    AddWall();
    const struct
    {
        int depth;
        std::int64_t extra;
        float edge;
    } cases[] = {{1, 0, 0.5f}, {2, 5, 0.75f}, {3, 14, 0.625f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.depth);
        Antialiasing aa;
        aa.method = 2;
        aa.depth = c.depth;
        const RenderResult image = Render(r, aa);
        EXPECT_EQ(image.samples, kSize * c.extra);
        for (unsigned int y = 0; y < kSize; ++y)
        {
            EXPECT_EQ(image.At(7, y), RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f)) << y;
            EXPECT_FLOAT_EQ(image.At(8, y).red(), c.edge) << y;
            EXPECT_EQ(image.At(9, y), RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f)) << y;
        }
    }
}

TEST_F(AntialiasTest, StochasticSupersamplingStopsAtItsConfidence)
{
    const auto samples = [this](float confidence, int depth, unsigned int size = kSize)
    {
        Antialiasing aa;
        aa.method = 3;
        aa.depth = depth;
        aa.confidence = confidence;
        aa.threshold = 0.1f;
        const RenderResult image = Render(r, aa, size, size);
        EXPECT_EQ(image.pixelCount, size * size);
        return image.samples;
    };

    // A uniform image: every pixel's first sample agrees with its
    // neighbours'; none takes a supersample.
    EXPECT_EQ(samples(0.9f, 3), 0);

    AddWall();
    // A pixel alone in its block has no neighbours to pool with: one
    // sample, though the edge crosses it.
    EXPECT_EQ(samples(0.99f, 3, 1), 0);
    // Higher confidence takes more samples, never more than 4^depth per
    // pixel, the first included.
    const std::int64_t low = samples(0.5f, 3);
    const std::int64_t high = samples(0.99f, 3);
    EXPECT_GT(low, 0);
    EXPECT_GT(high, low);
    EXPECT_LE(high, kSize * kSize * 63);
    EXPECT_LE(samples(0.99f, 1), kSize * kSize * 3);

    // The edge pixels end grey, the flat ones keep their colour.
    Antialiasing aa;
    aa.method = 3;
    aa.threshold = 0.1f;
    const RenderResult image = Render(r, aa);
    EXPECT_EQ(image.At(2, 5), RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(image.At(13, 5), RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f));
}

TEST_F(AntialiasTest, EveryMethodCoversTheImageOnSeveralThreads)
{
    AddWall();
    for (int method : {1, 2, 3})
    {
        SCOPED_TRACE(method);
        Antialiasing aa;
        aa.method = method;
        aa.jitter = true;
        aa.threads = 3;
        aa.blockSize = 5;
        const RenderResult image = Render(r, aa);
        for (unsigned int y = 0; y < kSize; ++y)
        {
            EXPECT_EQ(image.At(0, y).red(), 0.0f);
            EXPECT_EQ(image.At(15, y).red(), 1.0f);
        }
    }
}

// With focal blur every traced position takes its lens samples; with 7
// blur samples (one group of the 7-point grid) exactly 7, so each position
// adds 6 samples beyond its first, and a supersample 7 in all. On a uniform
// image: method 0 and the mosaic passes trace each position once, method 1
// at threshold 0 and depth 1 adds one supersample to each of the 256 pixels
// (its 32 ring pixels take none), method 3 takes one sample a pixel.
TEST_F(AntialiasTest, LensSamplesCountAsSamplesBeyondEachPositionsFirst)
{
    qel::Camera& camera = r.Camera();
    camera.aperture = 0.5;
    camera.focal_distance = 5.0;
    camera.blur_samples_max = 7;
    camera.blur_samples_min = 0;
    const std::int64_t pixels = kSize * kSize;
    const std::int64_t lens = 6;

    const struct
    {
        const char* name;
        int method;
        int previewStart, previewEnd;
        std::int64_t traced, samples;
    } cases[] = {
        {"method 0", 0, 0, 0, pixels, pixels * lens},
        // Mosaic passes of 4 and 2 (16 and 48 positions), then the final
        // one of size 1, which traces every pixel.
        {"mosaic", 0, 4, 1, 16 + 48 + pixels, (16 + 48 + pixels) * lens},
        {"method 1", 1, 0, 0, pixels + kRing, (pixels + kRing) * lens + pixels * 7},
        {"method 3", 3, 0, 0, pixels, pixels * lens},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RenderSettings settings;
        settings.blockSize = int(kSize);
        settings.previewStart = c.previewStart;
        settings.previewEnd = c.previewEnd;
        const int method = c.method;
        settings.extra = [method](QELMS_Object& options)
        {
            options.SetBool(FourCC("Anti"), method != 0);
            options.SetInt(FourCC("AASM"), method);
            options.SetInt(FourCC("AADe"), 1);
            options.SetFloat(FourCC("AATh"), 0.0f);
            options.SetBool(FourCC("AAJi"), false);
        };
        const RenderResult image = r.Render(kSize, kSize, settings);
        ASSERT_TRUE(image.done);
        EXPECT_EQ(image.pixelCount, c.traced);
        EXPECT_EQ(image.samples, c.samples);
    }
}

// Focal blur on a 32 x 8 image with right (4, 0, 0): a pixel is 0.125 of
// slope wide. The upper rows see a wall edge on the focal plane (z = 5), the
// lower rows one four times as far (z = 20); both edges lie a quarter into
// column 16. A lens offset o moves what lies at depth z by o (1/z - 1/f) in
// slope, and offsets reach a quarter of the aperture, so the far edge
// spreads over at most R = 0.3 x aperture pixels to each side.
TEST_F(AntialiasTest, FocalBlurKeepsTheFocalPlaneSharpAndBlursByTheAperture)
{
    qel::Camera& camera = r.Camera();
    camera.right = Vector3d(4.0, 0.0, 0.0);
    camera.focal_distance = 5.0;
    camera.blur_samples_max = 37;
    const double edge = 0.25 / 32.0 * 4.0;
    r.AddBox(Vector3d(edge * 5.0, 0.0, 5.0), Vector3d(100.0, 100.0, 5.01), RGBFTColour(1.0f));
    r.AddBox(Vector3d(edge * 20.0, -100.0, 20.0), Vector3d(100.0, 0.0, 20.01), RGBFTColour(1.0f));

    // The columns that are neither black nor white, which must lie within
    // reach of the edge; black lies left of it, white right.
    const auto greyColumns = [](const RenderResult& image, unsigned int row, double reach)
    {
        int grey = 0;
        for (unsigned int x = 0; x < 32; ++x)
        {
            const float v = image.At(x, row).red();
            if (v > 0.0f && v < 1.0f)
            {
                ++grey;
                EXPECT_LT(double(x), 16.25 + reach) << "row " << row;
                EXPECT_GT(double(x) + 1.0, 16.25 - reach) << "row " << row;
            }
            else if (v == 0.0f)
            {
                EXPECT_LT(x, 16u) << "black right of the edge, row " << row;
            }
            else
            {
                EXPECT_GE(x, 16u) << "white left of the edge, row " << row;
            }
        }
        return grey;
    };

    std::vector<int> spread;
    for (double aperture : {4.0, 8.0})
    {
        SCOPED_TRACE(aperture);
        camera.aperture = aperture;
        RenderSettings settings;
        settings.threads = 2;
        const RenderResult image = r.Render(32, 8, settings);
        ASSERT_TRUE(image.done);
        // On the focal plane only the column the edge crosses is grey: the
        // sub-pixel positions stay within their pixel.
        EXPECT_EQ(greyColumns(image, 1, 0.6), 1);
        // Off it the edge spreads with the aperture.
        spread.push_back(greyColumns(image, 6, 0.3 * aperture + 0.6));
    }
    EXPECT_GT(spread[0], 1);
    EXPECT_GT(spread[1], spread[0]);
}

} // namespace
