// The shared body of the image-reader fuzz targets: read options chosen by
// the input's last byte, a read with a small pixel limit, and a read of every
// pixel of whatever decodes (a reader may answer with no image), so that
// stored data is checked too.
#ifndef QEL_TESTS_TESTSUPPORT_IMAGEFUZZ_H
#define QEL_TESTS_TESTSUPPORT_IMAGEFUZZ_H

#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"

namespace qel_fuzz
{

// Keeps every image small, so that runs stay fast; larger sizes take the
// same paths.
constexpr std::uint64_t kFuzzPixels = std::uint64_t(1) << 20;

typedef qel_base::Image* (*ImageReader)(qel_base::IStream*, const qel_base::Image::ReadOptions&,
                                        std::uint64_t);
// A reader that takes no pixel limit.
typedef qel_base::Image* (*UnlimitedImageReader)(qel_base::IStream*, const qel_base::Image::ReadOptions&);

inline qel_base::Image::ReadOptions OptionsFor(const std::uint8_t* data, std::size_t size)
{
    qel_base::Image::ReadOptions options;
    const unsigned int mode = size > 0 ? data[size - 1] : 0;
    options.gammaCorrect = (mode & 1) != 0;
    options.gammaOverride = (mode & 2) != 0;
    options.premultiplyOverride = (mode & 4) != 0;
    options.premultiply = (mode & 8) != 0;
    options.workingGamma = qel_base::NeutralGammaCurve::Get();
    if ((mode & 16) != 0)
        options.defaultGamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(2.2f);
    return options;
}

template <class Read> void ReadImageWith(Read read, const std::uint8_t* data, std::size_t size)
{
    const qel_base::Image::ReadOptions options = OptionsFor(data, size);
    qel_base::IMemStream stream(data, size, 0);
    try
    {
        std::unique_ptr<qel_base::Image> image(read(&stream, options));
        if (!image)
            return; // no image: the TIFF reader's answer for data it cannot use
        float r, g, b, a;
        for (unsigned int y = 0; y < image->GetHeight(); ++y)
            for (unsigned int x = 0; x < image->GetWidth(); ++x)
                image->GetRGBAValue(x, y, r, g, b, a);
    }
    catch (const qel_base::Exception&)
    {
    }
}

inline void ReadImage(ImageReader reader, const std::uint8_t* data, std::size_t size)
{
    ReadImageWith([reader](qel_base::IStream* stream, const qel_base::Image::ReadOptions& options)
                  { return reader(stream, options, kFuzzPixels); },
                  data, size);
}

inline void ReadImageWithoutLimit(UnlimitedImageReader reader, const std::uint8_t* data, std::size_t size)
{
    ReadImageWith(reader, data, size);
}

} // namespace qel_fuzz

#endif
