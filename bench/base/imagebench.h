// Pieces shared by the image format benchmarks: the 2048 x 2048 size, a
// render-like test image, a file written to a temporary path and loaded
// into memory, the megapixel rate counter, and the timed loops of writes to
// /dev/null and of reads from memory.
#ifndef QEL_BENCH_BASE_IMAGEBENCH_H
#define QEL_BENCH_BASE_IMAGEBENCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/image.h"
#include "base/unicode.h"

namespace qel_bench
{

constexpr unsigned int kImageSize = 2048;

// Smooth shading with some noise, as a rendered image has.
inline const qel_base::Image* RenderLikeImage()
{
    static const std::unique_ptr<qel_base::Image> image = []
    {
        std::unique_ptr<qel_base::Image> img(
            qel_base::Image::Create(kImageSize, kImageSize, qel_base::Image::RGBFTFloat));
        std::uint32_t s = 2463534242u;
        auto next = [&s]
        {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            return float(s & 0xFFFF) / float(0xFFFF);
        };
        for (unsigned int y = 0; y < kImageSize; ++y)
            for (unsigned int x = 0; x < kImageSize; ++x)
                img->SetRGBFTValue(x, y, float(x) / kImageSize + 0.05f * next(), float(y) / kImageSize,
                                   0.5f + 0.1f * next(), 0.0f, 0.0f);
        return img;
    }();
    return image.get();
}

// The bytes of the file that write(path) makes at a temporary path; empty
// when it cannot be made.
template <typename Write> std::vector<std::uint8_t> WrittenFile(Write&& write)
{
    char name[] = "/tmp/qelimagebenchXXXXXX";
    const int fd = mkstemp(name);
    std::vector<std::uint8_t> data;
    if (fd < 0)
        return data;
    close(fd);
    write(static_cast<const char*>(name));
    if (std::FILE* f = std::fopen(name, "rb"))
    {
        for (int c; (c = std::fgetc(f)) != EOF;)
            data.push_back(std::uint8_t(c));
        std::fclose(f);
    }
    std::remove(name);
    return data;
}

// Images of kImageSize x kImageSize per second, in megapixels.
inline void SetPixelRate(benchmark::State& state)
{
    state.counters["Mpixel/s"] = benchmark::Counter(
        double(state.iterations()) * kImageSize * kImageSize / 1e6, benchmark::Counter::kIsRate);
}

// Times write(stream) of whole images to /dev/null.
template <typename Write> void TimeWrites(benchmark::State& state, Write write)
{
    for (auto _ : state)
    {
        qel_base::OStream out(0);
        if (!out.open(qel_base::UTF8toUCS2Lenient("/dev/null")))
        {
            state.SkipWithError("cannot open /dev/null");
            return;
        }
        write(&out);
    }
    SetPixelRate(state);
}

// Times read(stream) of a file held in memory; format names it in the
// texts of a skipped run.
template <typename Read>
void TimeReads(benchmark::State& state, const std::vector<std::uint8_t>& file, const char* format, Read read)
{
    if (file.empty())
    {
        state.SkipWithError((std::string("cannot make the ") + format + " file").c_str());
        return;
    }
    for (auto _ : state)
    {
        qel_base::IMemStream in(file.data(), file.size(), 0);
        std::unique_ptr<qel_base::Image> img(read(&in));
        if (img == nullptr)
        {
            state.SkipWithError((std::string("the ") + format + " file did not read").c_str());
            return;
        }
        benchmark::DoNotOptimize(img.get());
    }
    SetPixelRate(state);
}

} // namespace qel_bench

#endif
