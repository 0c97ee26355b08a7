// OpenEXR reader and writer over the library's RGBA interface.
//
// The library reads and writes through two small adapters over our byte
// streams. It reports errors with C++ exceptions of the standard family
// (its own and those our adapters throw); the entry points catch them and
// raise our exception with the same text. Buffers and library objects are
// owned by RAII, so every path releases them.
//
// A damaged header can claim any data window or tile size, and the library
// sizes its tables and buffers from them. Before the library sees the file,
// the first header is scanned for those sizes and the image is refused when
// they pass the pixel limit, need more offset-table entries than the file
// has bytes for, or stand for more pixels than any compression gets into
// the file's size.
#include "base/image/openexr.h"

#include <Imath/half.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgba.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/metadata.h"
#include "base/qelmscpp.h"

namespace qel_base
{

namespace OpenEXR
{

namespace
{

const char* const kReadError = "Error while reading EXR file";
const char* const kWriteError = "Error while writing EXR output";

[[noreturn]] void Fail(const char* function, unsigned int line, const char* text)
{
    throw Exception(function, __FILE__, line, CannotAccessFileData, text);
}

} // namespace

// The library's input over one of our streams, from the stream's start.
class QEL_EXR_IStream : public Imf::IStream
{
public:
    explicit QEL_EXR_IStream(qel_base::IStream& stream)
        : Imf::IStream(QELMS_UCS2toASCIIString(stream.Name()).c_str()), is(&stream)
    {
        is->seekg(0, IOBase::seek_end);
        const std::int64_t end = is->tellg();
        size = end < 0 ? 0 : std::uint64_t(end);
        is->seekg(0, IOBase::seek_set);
    }
    ~QEL_EXR_IStream() override = default;

    bool read(char c[], int n) override
    {
        if (n < 0)
            Fail("read", __LINE__, kReadError);
        is->read(c, std::size_t(n));
        if (is->fail())
            Fail("read", __LINE__, kReadError);
        return std::uint64_t(is->tellg()) < size;
    }

    std::uint64_t tellg() override
    {
        const std::int64_t pos = is->tellg();
        if (pos == -1)
            Fail("tellg", __LINE__, kReadError);
        return std::uint64_t(pos);
    }

    void seekg(std::uint64_t pos) override
    {
        is->seekg(std::int64_t(pos), IOBase::seek_set);
        if (is->fail())
            Fail("seekg", __LINE__, kReadError);
    }

    // Our streams' failure state holds until they are opened again, so
    // there is nothing to clear; a failed stream fails the next call.
    void clear() override {}

    std::uint64_t Size() const { return size; }

private:
    qel_base::IStream* is;
    std::uint64_t size;
};

// The library's output over one of our streams.
class QEL_EXR_OStream : public Imf::OStream
{
public:
    explicit QEL_EXR_OStream(qel_base::OStream& stream)
        : Imf::OStream(QELMS_UCS2toASCIIString(stream.Name()).c_str()), os(&stream)
    {
    }
    ~QEL_EXR_OStream() override = default;

    void write(const char c[], int n) override
    {
        if (n < 0)
            Fail("write", __LINE__, kWriteError);
        os->write(c, std::size_t(n));
        if (os->fail())
            Fail("write", __LINE__, kWriteError);
    }

    std::uint64_t tellp() override
    {
        const std::int64_t pos = os->tellg();
        if (pos == -1)
            Fail("tellp", __LINE__, kWriteError);
        return std::uint64_t(pos);
    }

    void seekp(std::uint64_t pos) override
    {
        os->seekg(std::int64_t(pos), IOBase::seek_set);
        if (os->fail())
            Fail("seekp", __LINE__, "Error when writing EXR output");
    }

private:
    qel_base::OStream* os;
};

namespace
{

// Sizes from the first header, where present.
struct HeaderSizes
{
    bool hasWindow = false;
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool tiled = false;
    std::uint32_t tileW = 0, tileH = 0;
};

std::int32_t Int32At(const unsigned char* p)
{
    return std::int32_t(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                        (std::uint32_t(p[3]) << 24));
}

// Reads a zero-terminated name of at most 255 bytes; false at the end of
// the data or for a longer name.
bool ReadName(qel_base::IStream& is, std::string& name)
{
    name.clear();
    for (;;)
    {
        const int c = is.Read_Byte();
        if (c < 0)
            return false;
        if (c == 0)
            return true;
        if (name.size() >= 255)
            return false;
        name.push_back(char(c));
    }
}

// Scans the attributes of the headers (all of them in a file of several
// parts) for the first data window and tile size. An attribute longer than
// what is left of the file is refused here: the library would allocate its
// claimed size before reading it. Anything else it cannot follow is left to
// the library to report.
HeaderSizes ScanHeader(qel_base::IStream& is, std::uint64_t fileSize)
{
    HeaderSizes sizes;
    unsigned char raw[16];
    is.read(raw, 8); // magic number and version
    const bool multipart = !is.fail() && (raw[5] & 0x10) != 0;
    std::string name, type;
    for (bool more = !is.fail(); more;)
    {
        while (ReadName(is, name) && !name.empty() && ReadName(is, type))
        {
            is.read(raw, 4);
            const std::int64_t at = is.tellg();
            if (is.fail() || at < 0)
                break;
            const std::int32_t length = Int32At(raw);
            if (length < 0)
                break;
            if (std::uint64_t(at) + std::uint64_t(length) > fileSize)
            {
                is.seekg(0, IOBase::seek_set);
                Fail("Read", __LINE__, kReadError);
            }
            if (name == "dataWindow" && type == "box2i" && length == 16 && !sizes.hasWindow)
            {
                is.read(raw, 16);
                if (is.fail())
                    break;
                sizes.hasWindow = true;
                sizes.minX = Int32At(raw);
                sizes.minY = Int32At(raw + 4);
                sizes.maxX = Int32At(raw + 8);
                sizes.maxY = Int32At(raw + 12);
            }
            else if (name == "tiles" && type == "tiledesc" && length == 9 && !sizes.tiled)
            {
                is.read(raw, 9);
                if (is.fail())
                    break;
                sizes.tiled = true;
                sizes.tileW = std::uint32_t(Int32At(raw));
                sizes.tileH = std::uint32_t(Int32At(raw + 4));
            }
            else
            {
                is.seekg(length, IOBase::seek_cur);
                if (is.fail())
                    break;
            }
        }
        // In a file of several parts an empty header ends the list.
        more = multipart && !is.fail() && name.empty();
        if (more)
        {
            const int next = is.Read_Byte();
            more = next > 0;
            if (more)
                is.UnRead_Byte(next);
        }
    }
    is.seekg(0, IOBase::seek_set);
    return sizes;
}

// Most scanlines in one block of any compression the library knows.
constexpr std::uint64_t kMaxLinesPerBlock = 256;
// Bytes of one entry of a file's offset table.
constexpr std::uint64_t kOffsetEntryBytes = 8;
// Most pixels one byte of a file may stand for. The best compression of a
// flat image comes to a few hundred; a damaged header that claims far more
// than the file can hold is refused before the frame buffer is made.
constexpr std::uint64_t kMaxPixelsPerByte = 8192;

void CheckSizes(const HeaderSizes& s, std::uint64_t fileSize, std::uint64_t maxPixels)
{
    if (!s.hasWindow || s.maxX < s.minX || s.maxY < s.minY)
        return; // the library refuses such a header itself
    const std::uint64_t width = std::uint64_t(s.maxX - s.minX) + 1;
    const std::uint64_t height = std::uint64_t(s.maxY - s.minY) + 1;
    if (width * height > maxPixels)
        Fail("Read", __LINE__, "EXR image too large");
    std::uint64_t blocks = (height + kMaxLinesPerBlock - 1) / kMaxLinesPerBlock;
    if (s.tiled)
    {
        if (s.tileW == 0 || s.tileH == 0)
            return;
        if (std::uint64_t(s.tileW) * s.tileH > maxPixels)
            Fail("Read", __LINE__, "EXR image too large");
        blocks = ((width + s.tileW - 1) / s.tileW) * ((height + s.tileH - 1) / s.tileH);
    }
    if (blocks * kOffsetEntryBytes > fileSize || width * height > fileSize * kMaxPixelsPerByte)
        Fail("Read", __LINE__, kReadError);
}

GammaCurvePtr ReaderCurve(const Image::ReadOptions& options)
{
    if (!options.gammaCorrect)
        return GammaCurvePtr();
    if (options.gammaOverride)
        return TranscodingGammaCurve::Get(options.workingGamma, options.defaultGamma);
    return TranscodingGammaCurve::Get(options.workingGamma, NeutralGammaCurve::Get());
}

Image* ReadImage(qel_base::IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    const GammaCurvePtr curve = ReaderCurve(options);
    const bool premultiplied = options.premultiplyOverride ? options.premultiply : true;

    QEL_EXR_IStream adapter(*stream);
    CheckSizes(ScanHeader(*stream, adapter.Size()), adapter.Size(), maxPixels);

    Imf::RgbaInputFile file(adapter, Imf::globalThreadCount());
    const Imath::Box2i window = file.dataWindow();
    // The library checked the window against the header; recheck in 64 bits
    // as the entries are counted from it here.
    const std::int64_t w64 = std::int64_t(window.max.x) - window.min.x + 1;
    const std::int64_t h64 = std::int64_t(window.max.y) - window.min.y + 1;
    if (w64 <= 0 || h64 <= 0 || std::uint64_t(w64) * std::uint64_t(h64) > maxPixels)
        Fail("Read", __LINE__, "EXR image too large");
    const unsigned int width = unsigned(w64);
    const unsigned int height = unsigned(h64);

    std::vector<Imf::Rgba> pixels(std::size_t(width) * height);
    // The window's corner lands on the first entry; the base pointer itself
    // may lie outside the buffer, the library only adds offsets to it.
    const std::intptr_t shift =
        std::intptr_t(window.min.x) + std::intptr_t(window.min.y) * std::intptr_t(width);
    Imf::Rgba* base = reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::intptr_t>(pixels.data()) -
                                                   shift * std::intptr_t(sizeof(Imf::Rgba)));
    file.setFrameBuffer(base, 1, width);
    file.readPixels(window.min.y, window.max.y);

    const Image::ImageDataType type =
        options.dataType != Image::Undefined ? options.dataType : Image::RGBFTFloat;
    std::unique_ptr<Image> image(Image::Create(width, height, type, false));
    image->SetPremultiplied(premultiplied);
    const Imf::Rgba* p = pixels.data();
    for (unsigned int y = 0; y < height; ++y)
        for (unsigned int x = 0; x < width; ++x, ++p)
            SetEncodedRGBAValue(image.get(), x, y, curve, float(p->r), float(p->g), float(p->b), float(p->a),
                                premultiplied);
    return image.release();
}

} // namespace

Image* Read(qel_base::IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    if (stream == nullptr)
        throw Exception("Read", __FILE__, __LINE__, NullPointer);
    try
    {
        return ReadImage(stream, options, std::min(maxPixels, kMaxPixels));
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("Read", __FILE__, __LINE__, OutOfMemory);
    }
    catch (const std::exception& e)
    {
        throw Exception("Read", __FILE__, __LINE__, CannotAccessFileData, e.what());
    }
}

Image* Read(qel_base::IStream* stream, const Image::ReadOptions& options)
{
    return Read(stream, options, kMaxPixels);
}

void Write(qel_base::OStream* stream, const Image* image, const Image::WriteOptions& options)
{
    if (stream == nullptr || image == nullptr)
        throw Exception("Write", __FILE__, __LINE__, NullPointer);

    const unsigned int width = image->GetWidth();
    const unsigned int height = image->GetHeight();
    const bool alpha = image->HasTransparency() && options.alphaChannel;
    // The file receives linear values whatever the encoding gamma says.
    const GammaCurvePtr curve = TranscodingGammaCurve::Get(options.workingGamma, NeutralGammaCurve::Get());
    const bool premultiplied = options.premultiplyOverride ? options.premultiply : true;

    try
    {
        Imf::Header header(int(width), int(height), 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                           Imf::ZIP_COMPRESSION);

        std::vector<Imf::Rgba> pixels(std::size_t(width) * height);
        Imf::Rgba* p = pixels.data();
        for (unsigned int y = 0; y < height; ++y)
            for (unsigned int x = 0; x < width; ++x, ++p)
            {
                float r, g, b, a;
                GetEncodedRGBAValue(image, x, y, curve, r, g, b, a, premultiplied);
                p->r = half(r);
                p->g = half(g);
                p->b = half(b);
                p->a = alpha ? half(a) : half(1.0f);
            }

        QEL_EXR_OStream adapter(*stream);
        const Metadata meta;
        std::string comments;
        for (const std::string& c : {meta.getComment1(), meta.getComment2()})
            if (!c.empty())
                comments += c + "\n";
        if (!comments.empty())
            header.insert("comments", Imf::StringAttribute(comments));
        header.insert("software", Imf::StringAttribute(meta.getSoftware()));
        header.insert("creation", Imf::StringAttribute(meta.getDateTime()));

        const Imf::RgbaChannels channels = options.grayscale ? (alpha ? Imf::WRITE_YA : Imf::WRITE_Y)
                                                             : (alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
        Imf::RgbaOutputFile file(adapter, header, channels, Imf::globalThreadCount());
        file.setFrameBuffer(pixels.data(), 1, width);
        file.writePixels(int(height));
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("Write", __FILE__, __LINE__, OutOfMemory);
    }
    catch (const std::exception& e)
    {
        throw Exception("Write", __FILE__, __LINE__, CannotAccessFileData, e.what());
    }
}

} // namespace OpenEXR

} // namespace qel_base
