// TIFF reading of a 2048 x 2048 image from memory, in megapixels per second:
// RGB through the library's RGBA reader (uncompressed and LZW strips) and an
// 8-bit palette in LZW strips read index by index.

#include <cstdint>
#include <memory>
#include <vector>

#include <tiffio.h>

#include <benchmark/benchmark.h>

#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/tiff.h"
#include "imagebench.h"

namespace
{

using namespace qel_base;

// Has libtiff write one synthetic picture in the layout picked by the benchmark argument, then
// times decoding it. MakeFile passes WriteFile to the shared temporary-file helper, and
// BM_ReadTiff hands the resulting bytes to the shared read loop. The file is made again at each
// call of BM_ReadTiff, before timing starts.
constexpr unsigned int kSize = qel_bench::kImageSize;
constexpr unsigned int kRowsPerStrip = 16;

// The values are the benchmark arguments and are cast back to Kind, so they must match the order
// spelled out in the argument name below.
enum Kind
{
    kRGB = 0,
    kRGBLzw = 1,
    kPaletteLzw = 2
};

// Smooth shading with some noise, as a rendered image has, written by
// libtiff to a temporary file and loaded into memory.
void WriteFile(Kind kind, const char* name)
{
    const bool palette = kind == kPaletteLzw;
    // When the open fails the temporary file stays empty, and TimeReads then skips the run with an
    // error.
    if (TIFF* tif = TIFFOpen(name, "w"))
    {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, palette ? 1 : 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, kind == kRGB ? COMPRESSION_NONE : COMPRESSION_LZW);
        std::vector<std::uint16_t> map(3 * 256);
        for (unsigned int i = 0; i < 256; ++i)
        {
            // Colour maps hold 16-bit values; the factor 257 takes 255 to exactly 65535.
            map[i] = std::uint16_t(i * 257);
            map[256 + i] = std::uint16_t((255 - i) * 257);
            map[512 + i] = std::uint16_t((i * 7 % 256) * 257);
        }
        // libtiff takes the number of entries from the bits per sample, so that tag must be set
        // first.
        if (palette)
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
        std::vector<std::uint8_t> row(kSize * (palette ? 1 : 3));
        std::uint32_t s = 2463534242u;
        for (unsigned int y = 0; y < kSize; ++y)
        {
            for (unsigned int x = 0; x < kSize; ++x)
            {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                const unsigned int noise = s & 7;
                // The palette index can pass 255 and wraps: the last pixel gives 4094 / 16 = 255,
                // and noise of 7 makes 262, stored as 6.
                if (palette)
                    row[x] = std::uint8_t((x + y) / 16 + noise);
                else
                {
                    row[3 * x] = std::uint8_t(x * 255 / kSize + noise);
                    row[3 * x + 1] = std::uint8_t(y * 255 / kSize);
                    row[3 * x + 2] = std::uint8_t(128 + noise);
                }
            }
            // Rows must go in order, as LZW strips cannot be written at random.
            TIFFWriteScanline(tif, row.data(), y, 0);
        }
        // Closing writes out the last strip and the directory, which must happen before the helper
        // reads the file back.
        TIFFClose(tif);
    }
}

std::vector<std::uint8_t> MakeFile(Kind kind)
{
    return qel_bench::WrittenFile([kind](const char* name) { WriteFile(kind, name); });
}

void BM_ReadTiff(benchmark::State& state)
{
    const std::vector<std::uint8_t> file = MakeFile(Kind(state.range(0)));
    Image::ReadOptions r;
    r.workingGamma = NeutralGammaCurve::Get();
    qel_bench::TimeReads(state, file, "TIFF", [&](IStream* in) { return Tiff::Read(in, r); });
}
BENCHMARK(BM_ReadTiff)
    ->ArgName("rgb_rgblzw_palettelzw")
    ->Arg(kRGB)
    ->Arg(kRGBLzw)
    ->Arg(kPaletteLzw)
    ->Unit(benchmark::kMillisecond);

} // namespace
