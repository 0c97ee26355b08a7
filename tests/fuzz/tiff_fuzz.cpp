// Reads TIFF images from arbitrary bytes, with and without gamma handling.
#include "base/image/tiff.h"
#include "testsupport/imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_fuzz::ReadImage(&qel_base::Tiff::Read, data, size);
    return 0;
}
