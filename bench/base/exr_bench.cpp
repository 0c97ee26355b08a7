// OpenEXR writing and reading of a 2048 x 2048 image, in megapixels per
// second: writes of a render-like float image to /dev/null, and reads of
// that file from memory.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/openexr.h"
#include "base/unicode.h"

namespace
{

using namespace qel_base;

constexpr unsigned int kSize = 2048;

// Smooth shading with some noise, as a rendered image has.
const Image* TestImage()
{
    static const std::unique_ptr<Image> image = []
    {
        std::unique_ptr<Image> img(Image::Create(kSize, kSize, Image::RGBFTFloat));
        std::uint32_t s = 2463534242u;
        auto next = [&s]
        {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            return float(s & 0xFFFF) / float(0xFFFF);
        };
        for (unsigned int y = 0; y < kSize; ++y)
            for (unsigned int x = 0; x < kSize; ++x)
                img->SetRGBFTValue(x, y, float(x) / kSize + 0.05f * next(), float(y) / kSize,
                                   0.5f + 0.1f * next(), 0.0f, 0.0f);
        return img;
    }();
    return image.get();
}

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
    static const std::vector<std::uint8_t> bytes = []
    {
        char name[] = "/tmp/qelexrbenchXXXXXX";
        const int fd = mkstemp(name);
        std::vector<std::uint8_t> data;
        if (fd < 0)
            return data;
        close(fd);
        {
            OStream out(0);
            if (out.open(UTF8toUCS2Lenient(name)))
            {
                OpenEXR::Write(&out, TestImage(), Options(false));
                out.close();
            }
        }
        if (std::FILE* f = std::fopen(name, "rb"))
        {
            for (int c; (c = std::fgetc(f)) != EOF;)
                data.push_back(std::uint8_t(c));
            std::fclose(f);
        }
        std::remove(name);
        return data;
    }();
    return bytes;
}

void SetRate(benchmark::State& state)
{
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * kSize * kSize / 1e6, benchmark::Counter::kIsRate);
}

// Argument: 1 to write an alpha channel.
void BM_WriteExr(benchmark::State& state)
{
    const Image* img = TestImage();
    const Image::WriteOptions w = Options(state.range(0) != 0);
    for (auto _ : state)
    {
        OStream out(0);
        if (!out.open(UTF8toUCS2Lenient("/dev/null")))
        {
            state.SkipWithError("cannot open /dev/null");
            return;
        }
        OpenEXR::Write(&out, img, w);
    }
    SetRate(state);
}
BENCHMARK(BM_WriteExr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Argument: 1 to decode through the working curve.
void BM_ReadExr(benchmark::State& state)
{
    const std::vector<std::uint8_t>& file = EncodedFile();
    if (file.empty())
    {
        state.SkipWithError("cannot make the OpenEXR file");
        return;
    }
    Image::ReadOptions r;
    r.gammaCorrect = state.range(0) != 0;
    r.workingGamma = NeutralGammaCurve::Get();
    for (auto _ : state)
    {
        IMemStream in(file.data(), file.size(), 0);
        std::unique_ptr<Image> img(OpenEXR::Read(&in, r));
        benchmark::DoNotOptimize(img.get());
    }
    SetRate(state);
}
BENCHMARK(BM_ReadExr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
