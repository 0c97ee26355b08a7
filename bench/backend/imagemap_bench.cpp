// Image-map lookups per second: an image-map pigment over a 1024 x 1024
// 8-bit RGB image evaluated through Compute_Pigment, for each interpolation
// (0 none, 2 bilinear, 3 bicubic, 4 normalised distance). The image, the
// pigment and the points are built before the timed loop; the loop
// allocates nothing and takes no lock.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/vector.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/pigment.h"
#include "base/image/image.h"

namespace
{

constexpr unsigned int kSize = 1024;
// A power of two, so that the loop picks points with a mask.
constexpr std::size_t kPointCount = 4096;

qel::Pigment_Struct* ImageMapPigment(int interpolation)
{
    qel_base::Image* image = qel_base::Image::Create(kSize, kSize, qel_base::Image::RGBLinear8);
    for (unsigned int y = 0; y < kSize; ++y)
        for (unsigned int x = 0; x < kSize; ++x)
            image->SetRGBValue(x, y, x & 255u, y & 255u, (x ^ y) & 255u);
    qel::ImageData* record = qel::Create_Image();
    record->use = qel::use_colour;
    record->interpolation = interpolation;
    record->image = image;
    record->iwidth = record->iheight = static_cast<int>(kSize);
    record->width = record->height = static_cast<float>(kSize);

    qel::Pigment_Struct* pigment = qel::Create_Pigment();
    pigment->pattern.type = qel::BitmapPattern;
    pigment->pattern.vals.image = record;
    qel::Post_Pigment(pigment);
    return pigment;
}

// Points spread evenly over three tiles of the map in x and y (a
// low-discrepancy sequence), so that most lookups miss the cache line of
// the previous one and some wrap.
const std::vector<qel::Vector3d>& Points()
{
    static const std::vector<qel::Vector3d> points = []
    {
        std::vector<qel::Vector3d> p;
        p.reserve(kPointCount);
        for (std::size_t i = 0; i < kPointCount; ++i)
        {
            const double a = std::fmod(0.7548776662466927 * double(i), 1.0);
            const double b = std::fmod(0.5698402909980532 * double(i), 1.0);
            p.emplace_back(3.0 * a - 1.0, 3.0 * b - 1.0, 0.5);
        }
        return p;
    }();
    return points;
}

void BM_ImageMapPigment(benchmark::State& state)
{
    const std::vector<qel::Vector3d>& points = Points();
    qel::Pigment_Struct* pigment = ImageMapPigment(static_cast<int>(state.range(0)));
    qel::RGBFTColour colour;
    std::size_t i = 0;
    for (auto _ : state)
    {
        const qel::Vector3d& p = points[i++ & (kPointCount - 1)];
        benchmark::DoNotOptimize(qel::Compute_Pigment(colour, pigment, p.data(), nullptr, nullptr, nullptr));
        benchmark::DoNotOptimize(colour);
    }
    state.SetItemsProcessed(state.iterations());
    qel::Destroy_Pigment(pigment);
}

BENCHMARK(BM_ImageMapPigment)->ArgName("interpolation")->Arg(0)->Arg(2)->Arg(3)->Arg(4);

} // namespace
