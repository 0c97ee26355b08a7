// Image-map records over small in-memory images, set up as the image-map
// parser leaves them: use_colour, the image's size, no repeat or offset.
#ifndef QEL_TESTSUPPORT_IMAGERECORDS_H
#define QEL_TESTSUPPORT_IMAGERECORDS_H

#include <initializer_list>
#include <vector>

#include "backend/pattern/imagemap.h"
#include "base/image/image.h"

namespace qel_test
{

// A record owning the image.
inline qel::ImageData* ImageRecord(qel_base::Image* image)
{
    qel::ImageData* record = qel::Create_Image();
    record->use = qel::use_colour;
    record->image = image;
    record->iwidth = static_cast<int>(image->GetWidth());
    record->iheight = static_cast<int>(image->GetHeight());
    record->width = static_cast<float>(record->iwidth);
    record->height = static_cast<float>(record->iheight);
    return record;
}

// An 8-bit RGB image whose pixels are given row by row from the top, as
// 0-255 values.
struct RGB8
{
    unsigned int r, g, b;
};
inline qel_base::Image* RGBImage(unsigned int w, unsigned int h, std::initializer_list<RGB8> pixels)
{
    qel_base::Image* image = qel_base::Image::Create(w, h, qel_base::Image::RGBLinear8);
    unsigned int i = 0;
    for (const RGB8& p : pixels)
    {
        image->SetRGBValue(i % w, i / w, p.r, p.g, p.b);
        ++i;
    }
    return image;
}

// A palette image over the colours, with the indexes given row by row from
// the top.
inline qel_base::Image* PaletteImage(unsigned int w, unsigned int h,
                                     const std::vector<qel_base::Image::RGBMapEntry>& palette,
                                     std::initializer_list<unsigned char> indexes)
{
    qel_base::Image* image = qel_base::Image::Create(w, h, qel_base::Image::PalettePixels, palette);
    unsigned int i = 0;
    for (unsigned char index : indexes)
    {
        image->SetIndexedValue(i % w, i / w, index);
        ++i;
    }
    return image;
}

} // namespace qel_test

#endif
