// Reads OpenEXR images from arbitrary bytes, with and without gamma handling.
#include "base/image/openexr.h"
#include "testsupport/imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_fuzz::ReadImage(&qel_base::OpenEXR::Read, data, size);
    return 0;
}
