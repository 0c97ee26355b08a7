// Reads portable pixmaps and graymaps from arbitrary bytes, with and without
// gamma handling; both readers see every input.
#include "base/image/ppm.h"
#include "testsupport/imagefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_fuzz::ReadImage(&qel_base::Ppm::Read, data, size);
    qel_fuzz::ReadImage(&qel_base::Pgm::Read, data, size);
    return 0;
}
