// Reads TGA images from arbitrary bytes, with and without gamma handling.
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/targa.h"

namespace
{

// Keeps every image small, so that runs stay fast; larger sizes take the
// same paths.
constexpr std::uint64_t kFuzzPixels = std::uint64_t(1) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel_base::Image::ReadOptions options;
    // The last byte picks the option set, so that every branch gets fuzzed.
    const unsigned int mode = size > 0 ? data[size - 1] : 0;
    options.gammaCorrect = (mode & 1) != 0;
    options.gammaOverride = (mode & 2) != 0;
    options.premultiplyOverride = (mode & 4) != 0;
    options.premultiply = (mode & 8) != 0;
    options.workingGamma = qel_base::NeutralGammaCurve::Get();
    if ((mode & 16) != 0)
        options.defaultGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(2.2f);
    qel_base::IMemStream stream(data, size, 0);
    try
    {
        std::unique_ptr<qel_base::Image> image(qel_base::Targa::Read(&stream, options, kFuzzPixels));
        // Touch every pixel so that reads of stored data are checked too.
        float r, g, b, a;
        for (unsigned int y = 0; y < image->GetHeight(); ++y)
            for (unsigned int x = 0; x < image->GetWidth(); ++x)
                image->GetRGBAValue(x, y, r, g, b, a);
    }
    catch (const qel_base::Exception&)
    {
    }
    return 0;
}
