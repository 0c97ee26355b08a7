// Reads GIF images from arbitrary bytes, with and without gamma handling.
#include "base/image/gif.h"
#include "testsupport/imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_fuzz::ReadImage(
        [](qel_base::IStream* stream, const qel_base::Image::ReadOptions& options, std::uint64_t maxPixels)
        { return qel_base::Gif::Read(stream, options, false, maxPixels); },
        data, size);
    return 0;
}
