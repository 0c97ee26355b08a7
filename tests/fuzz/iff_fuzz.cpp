// Reads IFF ILBM pictures from arbitrary bytes.
#include "base/image/iff.h"
#include "testsupport/imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_fuzz::ReadImage(&qel_base::Iff::Read, data, size);
    return 0;
}
