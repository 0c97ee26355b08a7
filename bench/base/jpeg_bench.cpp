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
    qel_bench::TimeWrites(state, [&](OStream* out) { Jpeg::Write(out, img, w); });
}
BENCHMARK(BM_WriteJpeg)->Arg(85)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReadJpeg(benchmark::State& state)
{
    Image::ReadOptions r;
    r.gammaCorrect = state.range(0) != 0;
    r.workingGamma = NeutralGammaCurve::Get();
    qel_bench::TimeReads(state, EncodedFile(), "JPEG", [&](IStream* in) { return Jpeg::Read(in, r); });
}
BENCHMARK(BM_ReadJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
