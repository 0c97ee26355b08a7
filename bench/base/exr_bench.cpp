// OpenEXR writing and reading of a 2048 x 2048 image, in megapixels per
// second: writes of a render-like float image to /dev/null, and reads of
// that file from memory.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/openexr.h"
#include "base/unicode.h"
#include "imagebench.h"

namespace
{

using namespace qel_base;

Image::WriteOptions Options(bool alpha)
{
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.alphaChannel = alpha;
    return w;
}

// The test image as an OpenEXR file, in memory.
const std::vector<std::uint8_t>& EncodedFile()
{
    static const std::vector<std::uint8_t> bytes = qel_bench::WrittenFile(
        [](const char* name)
        {
            OStream out(0);
            if (out.open(UTF8toUCS2Lenient(name)))
            {
                OpenEXR::Write(&out, qel_bench::RenderLikeImage(), Options(false));
                out.close();
            }
        });
    return bytes;
}

// Argument: 1 to write an alpha channel.
void BM_WriteExr(benchmark::State& state)
{
    const Image* img = qel_bench::RenderLikeImage();
    const Image::WriteOptions w = Options(state.range(0) != 0);
    qel_bench::TimeWrites(state, [&](OStream* out) { OpenEXR::Write(out, img, w); });
}
BENCHMARK(BM_WriteExr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Argument: 1 to decode through the working curve.
void BM_ReadExr(benchmark::State& state)
{
    Image::ReadOptions r;
    r.gammaCorrect = state.range(0) != 0;
    r.workingGamma = NeutralGammaCurve::Get();
    qel_bench::TimeReads(state, EncodedFile(), "OpenEXR", [&](IStream* in) { return OpenEXR::Read(in, r); });
}
BENCHMARK(BM_ReadExr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
