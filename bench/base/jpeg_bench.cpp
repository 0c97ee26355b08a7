// JPEG writing and reading of a 2048 x 2048 image, in megapixels per second:
// writes of a render-like float image to /dev/null, and reads of that file
// from memory.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/jpeg.h"
#include "base/unicode.h"
#include "imagebench.h"

namespace
{

using namespace qel_base;

Image::WriteOptions Options(int quality)
{
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = SRGBGammaCurve::Get();
    w.compression = std::uint8_t(quality);
    return w;
}

// The test image as a JPEG file, in memory.
const std::vector<std::uint8_t>& EncodedFile()
{
    static const std::vector<std::uint8_t> bytes = qel_bench::WrittenFile(
        [](const char* name)
        {
            OStream out(0);
            if (out.open(UTF8toUCS2Lenient(name)))
            {
                Jpeg::Write(&out, qel_bench::RenderLikeImage(), Options(85));
                out.close();
            }
        });
    return bytes;
}

void BM_WriteJpeg(benchmark::State& state)
{
    const Image* img = qel_bench::RenderLikeImage();
    const Image::WriteOptions w = Options(int(state.range(0)));
    for (auto _ : state)
    {
        OStream out(0);
        if (!out.open(UTF8toUCS2Lenient("/dev/null")))
        {
            state.SkipWithError("cannot open /dev/null");
            return;
        }
        Jpeg::Write(&out, img, w);
    }
    qel_bench::SetPixelRate(state);
}
BENCHMARK(BM_WriteJpeg)->Arg(85)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReadJpeg(benchmark::State& state)
{
    const std::vector<std::uint8_t>& file = EncodedFile();
    if (file.empty())
    {
        state.SkipWithError("cannot make the JPEG file");
        return;
    }
    Image::ReadOptions r;
    r.gammaCorrect = state.range(0) != 0;
    r.workingGamma = NeutralGammaCurve::Get();
    for (auto _ : state)
    {
        IMemStream in(file.data(), file.size(), 0);
        std::unique_ptr<Image> img(Jpeg::Read(&in, r));
        benchmark::DoNotOptimize(img.get());
    }
    qel_bench::SetPixelRate(state);
}
BENCHMARK(BM_ReadJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
