// Output image writing: the encoding of a finished float image into file
// samples (per-pixel getters against the row getters) and whole PNG writes of
// a render-sized image to /dev/null.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/png.h"
#include "base/unicode.h"

namespace
{

using namespace qel_base;

// Times two ways of turning the same float image into integer sRGB samples, then the complete PNG
// path. The image is built on first use and shared by the three benchmarks, so its cost stays out
// of their loops. Both encoding benchmarks reuse one row buffer that each row overwrites, so no
// file output enters their times. Rates are reported as pixels per second.
constexpr unsigned int kWidth = 1280;
constexpr unsigned int kHeight = 720;

// A premultiplied RGBFT image like the render output: colours mostly within
// 0..1, some above, and an opaque majority.
const Image* RenderLikeImage()
{
    static const std::unique_ptr<Image> image = []
    {
        std::unique_ptr<Image> img(Image::Create(kWidth, kHeight, Image::RGBFTFloat));
        img->SetPremultiplied(true);
        std::uint32_t s = 2463534242u;
        auto next = [&s]
        {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            // A 24-bit integer fits a float exactly, so the result covers 0 to 1 with both ends
            // possible.
            return float(s & 0xFFFFFF) / float(0xFFFFFF);
        };
        // Red reaches 1.1, so some samples exceed 1. Every 17th column, 76 of the 1280, gets a
        // random last component; elsewhere it is 0.
        for (unsigned int y = 0; y < kHeight; ++y)
            for (unsigned int x = 0; x < kWidth; ++x)
                img->SetRGBFTValue(x, y, next() * 1.1f, next(), next() * 0.9f, 0.0f,
                                   (x % 17 == 0) ? next() : 0.0f);
        return img;
    }();
    return image.get();
}

void BM_EncodeRowsPerPixelGetter(benchmark::State& state)
{
    const Image* img = RenderLikeImage();
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    // The largest output code: 255 for 8-bit samples, 65535 for 16-bit ones.
    const unsigned int max = unsigned(state.range(0));
    NoDither dither;
    std::vector<unsigned int> codes(std::size_t(kWidth) * 3);
    for (auto _ : state)
    {
        for (unsigned int y = 0; y < kHeight; ++y)
            for (unsigned int x = 0; x < kWidth; ++x)
                GetEncodedRGBValue(img, x, y, srgb, max, codes[3 * x], codes[3 * x + 1], codes[3 * x + 2],
                                   dither, 0.0f);
        // Keeps the compiler from treating the codes as unused and dropping the work.
        benchmark::DoNotOptimize(codes.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_EncodeRowsPerPixelGetter)->Arg(255)->Arg(65535)->Unit(benchmark::kMillisecond);

void BM_EncodeRowsRowGetter(benchmark::State& state)
{
    const Image* img = RenderLikeImage();
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    const unsigned int max = unsigned(state.range(0));
    const bool diffuse = state.range(1) != 0;
    std::vector<unsigned int> codes(std::size_t(kWidth) * 3);
    for (auto _ : state)
    {
        // The encoder is made per image, as the writers make it.
        const ChannelEncoder encoder(srgb, max, std::uint64_t(kWidth) * kHeight * 3);
        // Requested again for each image, so obtaining the handler is part of the measured time,
        // as is building the encoder.
        DitherHandlerPtr dither = GetDitherHandler(diffuse ? 3 : 0, kWidth);
        for (unsigned int y = 0; y < kHeight; ++y)
            GetEncodedRGBRow(img, y, encoder, *dither, 0.0f, codes.data());
        benchmark::DoNotOptimize(codes.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_EncodeRowsRowGetter)
    ->Args({255, 0})
    ->Args({255, 1})
    ->Args({65535, 0})
    ->Unit(benchmark::kMillisecond);

void BM_WritePng(benchmark::State& state)
{
    const Image* img = RenderLikeImage();
    Image::WriteOptions options;
    options.workingGamma = NeutralGammaCurve::Get();
    options.encodingGamma = SRGBGammaCurve::Get();
    options.bitsPerChannel = std::uint8_t(state.range(0));
    options.dither = GetNoOpDitherHandler();
    for (auto _ : state)
    {
        // Opening and closing the stream are timed with the encoding; the device discards the
        // bytes, so disk speed does not enter.
        OStream out(0);
        if (!out.open(UTF8toUCS2Lenient("/dev/null")))
        {
            state.SkipWithError("cannot open /dev/null");
            // The benchmark library permits leaving the timed loop early only after SkipWithError.
            break;
        }
        Png::Write(&out, img, options);
        out.close();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_WritePng)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace
