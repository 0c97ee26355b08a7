// Reads PNG images from arbitrary bytes, with and without gamma handling.
#include "base/image/png.h"
#include "testsupport/imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_fuzz::ReadImageWithoutLimit(&qel_base::Png::Read, data, size);
    return 0;
}
