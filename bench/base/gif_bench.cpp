// GIF reading of a 2048 x 2048 image, in megapixels per second: a 256-colour
// picture of smooth bands with some noise, LZW-compressed here, read from
// memory as a palette image.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/gif.h"
#include "base/image/image.h"
#include "imagebench.h"

namespace
{

using namespace qel_base;

// Builds a GIF byte by byte with its own bit packer and LZW encoder, so the decoder is timed on
// known input. EncodedFile assembles header, palette and compressed stream on first use and keeps
// them. Indices gives the same pixels at every call, which lets BM_ReadGif generate them again and
// compare them with one untimed decode before its loop starts.
constexpr unsigned int kSize = qel_bench::kImageSize;
constexpr unsigned int kCodeSize = 8;

std::vector<std::uint8_t> Indices()
{
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(kSize) * kSize);
    // The xorshift state must start nonzero, since zero would yield nothing but zeros.
    std::uint32_t s = 2463534242u;
    for (unsigned int y = 0; y < kSize; ++y)
        for (unsigned int x = 0; x < kSize; ++x)
        {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            // About one pixel in eight gets noise, and the sum wraps to a byte. Without noise, x =
            // 40 and y = 20 give 40 / 16 + 20 / 8 = 4.
            out.push_back(std::uint8_t((x / 16 + y / 8 + ((s & 7) == 0 ? s >> 8 : 0)) & 0xFF));
        }
    return out;
}

// Packs codes least significant bit first into data sub-blocks.
class CodeWriter
{
public:
    explicit CodeWriter(std::vector<std::uint8_t>& o) : out(o) {}

    void Put(unsigned int code, unsigned int width)
    {
        // Fewer than 8 bits remain between calls, so a 12-bit code brings at most 19 into the
        // accumulator. Code 256 at width 9 emits byte 0 and leaves a single 1 bit, which becomes
        // the lowest bit of the next byte.
        acc |= std::uint64_t(code) << bits;
        bits += width;
        for (; bits >= 8; bits -= 8, acc >>= 8)
            Byte(std::uint8_t(acc));
    }

    void Finish()
    {
        if (bits > 0)
            Byte(std::uint8_t(acc));
        // An empty block must not be flushed: its zero length would end the data before the
        // terminator below.
        if (!block.empty())
            Flush();
        out.push_back(0);
    }

private:
    void Byte(std::uint8_t b)
    {
        block.push_back(b);
        // The length is stored in one byte, so 255 is the largest block.
        if (block.size() == 255)
            Flush();
    }
    void Flush()
    {
        out.push_back(std::uint8_t(block.size()));
        out.insert(out.end(), block.begin(), block.end());
        block.clear();
    }

    std::vector<std::uint8_t>& out;
    std::vector<std::uint8_t> block;
    std::uint64_t acc = 0;
    unsigned int bits = 0;
};

// An LZW encoder that clears its table when it is full.
void Compress(const std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& out)
{
    const unsigned int clear = 1u << kCodeSize;
    // Indexed by prefix code * 256 + next pixel. Zero marks a free slot, which works because
    // assigned codes start at 258.
    std::vector<std::uint16_t> next(4096 * 256);
    CodeWriter w(out);
    unsigned int width = kCodeSize + 1;
    unsigned int free = clear + 2;
    out.push_back(std::uint8_t(kCodeSize));
    w.Put(clear, width);
    unsigned int prefix = pixels[0];
    for (std::size_t i = 1; i < pixels.size(); ++i)
    {
        const unsigned int c = pixels[i];
        std::uint16_t& entry = next[prefix * 256 + c];
        if (entry != 0)
        {
            prefix = entry;
            continue;
        }
        w.Put(prefix, width);
        if (free < 4096)
        {
            entry = std::uint16_t(free++);
            // The decoder's table lags one entry behind, so the width grows from 9 to 10 once code
            // 512 is assigned and free is 513, not when free reaches 512.
            if (free > (1u << width) && width < 12)
                ++width;
        }
        else
        {
            // The clear code still goes out at the old width; table and width are reset after it.
            w.Put(clear, width);
            std::fill(next.begin(), next.end(), 0);
            width = kCodeSize + 1;
            free = clear + 2;
        }
        prefix = c;
    }
    w.Put(prefix, width);
    w.Put(clear + 1, width);
    w.Finish();
}

const std::vector<std::uint8_t>& EncodedFile()
{
    static const std::vector<std::uint8_t> bytes = []
    {
        // Sizes are little-endian: 2048 becomes the bytes 0 and 8. 0xF7 announces a global palette
        // of 256 colours, which must follow the header directly.
        std::vector<std::uint8_t> f = {'G',        'I',          'F',        '8',  '9', 'a', kSize & 0xFF,
                                       kSize >> 8, kSize & 0xFF, kSize >> 8, 0xF7, 0,   0};
        for (unsigned int i = 0; i < 256; ++i)
            f.insert(f.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)});
        f.insert(f.end(), {',', 0, 0, 0, 0, kSize & 0xFF, kSize >> 8, kSize & 0xFF, kSize >> 8, 0});
        Compress(Indices(), f);
        f.push_back(';');
        return f;
    }();
    return bytes;
}

void BM_ReadGif(benchmark::State& state)
{
    const std::vector<std::uint8_t>& file = EncodedFile();
    Image::ReadOptions r;
    r.gammaCorrect = true;
    r.workingGamma = NeutralGammaCurve::Get();
    {
        // The decoding must give back the encoded pixels.
        IMemStream in(file.data(), file.size(), 0);
        std::unique_ptr<Image> img(Gif::Read(&in, r, false));
        const std::vector<std::uint8_t> want = Indices();
        for (unsigned int y = 0; y < kSize; ++y)
            for (unsigned int x = 0; x < kSize; ++x)
                if (img->GetIndexedValue(x, y) != want[std::size_t(y) * kSize + x])
                {
                    state.SkipWithError("decoded pixels differ");
                    return;
                }
    }
    for (auto _ : state)
    {
        IMemStream in(file.data(), file.size(), 0);
        std::unique_ptr<Image> img(Gif::Read(&in, r, false));
        benchmark::DoNotOptimize(img.get());
    }
    qel_bench::SetPixelRate(state);
    state.counters["file KiB"] = double(file.size()) / 1024.0;
}
BENCHMARK(BM_ReadGif)->Unit(benchmark::kMillisecond);

} // namespace
