// Reads portable pixmaps and graymaps from arbitrary bytes, with and without
// gamma handling; both readers see every input.
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/ppm.h"

namespace
{

// Keeps every image small, so that runs stay fast; larger sizes take the
// same paths.
constexpr std::uint64_t kFuzzPixels = std::uint64_t(1) << 20;

typedef qel_base::Image* (*Reader)(qel_base::IStream*, const qel_base::Image::ReadOptions&, std::uint64_t);

void ReadWith(Reader reader, const std::uint8_t* data, std::size_t size, const qel_base::Image::ReadOptions& options)
{
    qel_base::IMemStream stream(data, size, 0);
    try
    {
        std::unique_ptr<qel_base::Image> image(reader(&stream, options, kFuzzPixels));
        // Touch every pixel so that reads of stored data are checked too.
        float r, g, b, a;
        for (unsigned int y = 0; y < image->GetHeight(); ++y)
            for (unsigned int x = 0; x < image->GetWidth(); ++x)
                image->GetRGBAValue(x, y, r, g, b, a);
    }
    catch (const qel_base::Exception&)
    {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_base::Image::ReadOptions options;
    // The last byte picks the option set, so that every branch gets fuzzed.
    const unsigned int mode = size > 0 ? data[size - 1] : 0;
    options.gammaCorrect = (mode & 1) != 0;
    options.workingGamma = qel_base::NeutralGammaCurve::Get();
    if ((mode & 16) != 0)
        options.defaultGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(2.2f);
    ReadWith(&qel_base::Ppm::Read, data, size, options);
    ReadWith(&qel_base::Pgm::Read, data, size, options);
    return 0;
}
