// JPEG reader and writer over libjpeg.
//
// libjpeg reports fatal errors through the error manager's error_exit hook,
// which must not return. C++ exceptions must not cross the library's C
// frames, so every failure - the library's own, a file that ends too early,
// a stream that takes no more bytes - is recorded in the call's buffer
// record and leaves through longjmp to the record's jump target. Each
// library call that can fail runs inside a small helper that arms the jump
// target and only reports success or failure; the entry points then raise
// our exception from their own frames, while RAII handles free the library
// object, the row and the half-built image on the way out.
#include "base/image/jpeg.h"

// libjpeg's header needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/metadata.h"

namespace qel_base
{

namespace Jpeg
{

namespace
{

// Bytes staged between the library and the stream in each direction.
constexpr std::size_t kBufferSize = 1024;

// Most scans a progressive file may have. Each scan costs a pass over the
// whole image, so a small file of many tiny scans would otherwise take
// minutes to decode; real files have about ten.
constexpr int kMaxScans = 1000;

// The state of one call. The library finds it through the codec object's
// client_data.
template <class Codec, class Stream> struct QEL_JPEG_Buffer
{
    QEL_JPEG_Buffer()
    {
        std::memset(&errorManager, 0, sizeof(errorManager));
        std::memset(&sourceManager, 0, sizeof(sourceManager));
        std::memset(&destinationManager, 0, sizeof(destinationManager));
        std::memset(&progressManager, 0, sizeof(progressManager));
        std::memset(&jumpTarget, 0, sizeof(jumpTarget));
        std::memset(&codec, 0, sizeof(codec));
    }
    QEL_JPEG_Buffer(const QEL_JPEG_Buffer&) = delete;
    QEL_JPEG_Buffer& operator=(const QEL_JPEG_Buffer&) = delete;

    jpeg_error_mgr errorManager;
    jpeg_source_mgr sourceManager;
    jpeg_destination_mgr destinationManager;
    jpeg_progress_mgr progressManager; // the reader's scan count check
    std::jmp_buf jumpTarget;
    JOCTET buffer[kBufferSize] = {};
    JSAMPLE* row = nullptr; // into a vector owned by the entry point
    int rowStride = 0;
    Codec codec;
    std::string message; // the last text the library formatted
    // Set by the stream callbacks: the function that reports their failure.
    const char* failedFunction = nullptr;
    Stream* stream = nullptr;
};

typedef QEL_JPEG_Buffer<jpeg_decompress_struct, IStream> QEL_JPEG_Read_Buffer;
typedef QEL_JPEG_Buffer<jpeg_compress_struct, OStream> QEL_JPEG_Write_Buffer;

template <class Buffer> Buffer* RecordOf(j_common_ptr cinfo)
{
    return static_cast<Buffer*>(cinfo->client_data);
}

// Stores the library's current message as the record's message.
template <class Buffer> void StoreMessage(j_common_ptr cinfo) noexcept
{
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    Buffer* record = RecordOf<Buffer>(cinfo);
    try
    {
        record->message = text;
    }
    catch (...)
    {
        record->message.clear(); // the fallback text then stands in
    }
}

// Sets the record's message to one of our own texts, then leaves the
// library through the jump target.
template <class Buffer>
[[noreturn]] void Fail(Buffer* record, const char* function, const char* text) noexcept
{
    try
    {
        record->message = text;
    }
    catch (...)
    {
        record->message.clear();
    }
    record->failedFunction = function;
    std::longjmp(record->jumpTarget, 1);
}

} // namespace

// ---------------------------------------------------------------------------
// libjpeg callbacks. None of them lets an exception escape; failures leave
// through the record's jump target.

extern "C"
{

    static void read_output_message(j_common_ptr cinfo)
    {
        StoreMessage<QEL_JPEG_Read_Buffer>(cinfo);
    }

    static void write_output_message(j_common_ptr cinfo)
    {
        StoreMessage<QEL_JPEG_Write_Buffer>(cinfo);
    }

    static void read_error_exit(j_common_ptr cinfo)
    {
        (*cinfo->err->output_message)(cinfo);
        std::longjmp(RecordOf<QEL_JPEG_Read_Buffer>(cinfo)->jumpTarget, 1);
    }

    static void write_error_exit(j_common_ptr cinfo)
    {
        (*cinfo->err->output_message)(cinfo);
        std::longjmp(RecordOf<QEL_JPEG_Write_Buffer>(cinfo)->jumpTarget, 1);
    }

    static void read_init_source(j_decompress_ptr cinfo)
    {
        QEL_JPEG_Read_Buffer* record = RecordOf<QEL_JPEG_Read_Buffer>(j_common_ptr(cinfo));
        record->sourceManager.next_input_byte = record->buffer;
        record->sourceManager.bytes_in_buffer = 0;
    }

    // A refill must hand the library at least one byte. At the end of the
    // input the file is cut short: the read ends with the library's own
    // premature-end message as a fatal error, rather than decoding made-up
    // data.
    static boolean read_fill_input_buffer(j_decompress_ptr cinfo)
    {
        QEL_JPEG_Read_Buffer* record = RecordOf<QEL_JPEG_Read_Buffer>(j_common_ptr(cinfo));
        std::size_t count = 0;
        try
        {
            while (count < kBufferSize)
            {
                const int c = record->stream->Read_Byte();
                if (c < 0)
                    break;
                record->buffer[count++] = JOCTET(c);
            }
        }
        catch (...)
        {
            // What was read so far stands; an empty refill fails below.
        }
        if (count == 0)
        {
            cinfo->err->msg_code = JWRN_JPEG_EOF;
            (*cinfo->err->error_exit)(j_common_ptr(cinfo));
        }
        record->sourceManager.next_input_byte = record->buffer;
        record->sourceManager.bytes_in_buffer = count;
        return TRUE;
    }

    static void read_skip_input_data(j_decompress_ptr cinfo, long count)
    {
        if (count <= 0)
            return;
        QEL_JPEG_Read_Buffer* record = RecordOf<QEL_JPEG_Read_Buffer>(j_common_ptr(cinfo));
        jpeg_source_mgr& src = record->sourceManager;
        if (std::size_t(count) <= src.bytes_in_buffer)
        {
            src.next_input_byte += count;
            src.bytes_in_buffer -= std::size_t(count);
            return;
        }
        const std::int64_t forward = std::int64_t(count) - std::int64_t(src.bytes_in_buffer);
        try
        {
            record->stream->seekg(forward, IOBase::seek_cur);
        }
        catch (...)
        {
            // The next refill finds the stream's state.
        }
        src.bytes_in_buffer = 0;
    }

    static void read_term_source(j_decompress_ptr) {}

    static void read_progress(j_common_ptr cinfo)
    {
        if (cinfo->is_decompressor && j_decompress_ptr(cinfo)->input_scan_number > kMaxScans)
            Fail(RecordOf<QEL_JPEG_Read_Buffer>(cinfo), "Read", "Too many scans in JPEG image");
    }

    static void write_init_dest(j_compress_ptr cinfo)
    {
        QEL_JPEG_Write_Buffer* record = RecordOf<QEL_JPEG_Write_Buffer>(j_common_ptr(cinfo));
        record->destinationManager.next_output_byte = record->buffer;
        record->destinationManager.free_in_buffer = kBufferSize;
    }

    // Writes count staged bytes; false when the stream failed.
    static bool write_staged(QEL_JPEG_Write_Buffer* record, std::size_t count) noexcept
    {
        try
        {
            record->stream->write(record->buffer, count);
            return !record->stream->fail();
        }
        catch (...)
        {
            return false;
        }
    }

    static boolean write_empty_output_buffer(j_compress_ptr cinfo)
    {
        QEL_JPEG_Write_Buffer* record = RecordOf<QEL_JPEG_Write_Buffer>(j_common_ptr(cinfo));
        if (!write_staged(record, kBufferSize))
            Fail(record, "write_empty_output_buffer", "Failed to write JPEG data to disk");
        record->destinationManager.next_output_byte = record->buffer;
        record->destinationManager.free_in_buffer = kBufferSize;
        return TRUE;
    }

    static void write_term_destination(j_compress_ptr cinfo)
    {
        QEL_JPEG_Write_Buffer* record = RecordOf<QEL_JPEG_Write_Buffer>(j_common_ptr(cinfo));
        const std::size_t held = kBufferSize - record->destinationManager.free_in_buffer;
        if (held > 0 && !write_staged(record, held))
            Fail(record, "write_term_destination", "Failed to write final JPEG data block to disk");
    }

} // extern "C"

// ---------------------------------------------------------------------------
// Long-jump shields. Each arms the record's jump target and runs library
// calls; false means the library (or one of our callbacks) jumped back. They
// hold no objects with destructors, so the jump skips nothing that needs
// cleaning up.

namespace
{

bool CreateDecompress(QEL_JPEG_Read_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    jpeg_create_decompress(&b.codec);
    return true;
}

bool ReadHeader(QEL_JPEG_Read_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    jpeg_read_header(&b.codec, TRUE);
    return true;
}

bool StartDecompress(QEL_JPEG_Read_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    jpeg_start_decompress(&b.codec);
    return true;
}

bool ReadRow(QEL_JPEG_Read_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    JSAMPROW rows[1] = {b.row};
    return jpeg_read_scanlines(&b.codec, rows, 1) == 1;
}

bool FinishDecompress(QEL_JPEG_Read_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    jpeg_finish_decompress(&b.codec);
    return true;
}

// What the writer hands to the library before the rows.
struct CompressSetup
{
    JDIMENSION width;
    JDIMENSION height;
    bool gray;
    int quality;
    const char* comment;
    unsigned int commentLength;
};

bool StartCompress(QEL_JPEG_Write_Buffer& b, const CompressSetup& s)
{
    if (setjmp(b.jumpTarget))
        return false;
    jpeg_compress_struct& c = b.codec;
    jpeg_create_compress(&c);
    c.dest = &b.destinationManager;
    c.image_width = s.width;
    c.image_height = s.height;
    c.input_components = s.gray ? 1 : 3;
    c.in_color_space = s.gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, s.gray ? JCS_GRAYSCALE : JCS_YCbCr);
    jpeg_set_quality(&c, s.quality, TRUE);
    if (!s.gray)
    {
        // Luma at the chroma's sampling: no chroma subsampling (4:4:4).
        c.comp_info[0].h_samp_factor = 1;
        c.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&c, TRUE);
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(s.comment), s.commentLength);
    return true;
}

bool WriteRow(QEL_JPEG_Write_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    JSAMPROW rows[1] = {b.row};
    return jpeg_write_scanlines(&b.codec, rows, 1) == 1;
}

bool FinishCompress(QEL_JPEG_Write_Buffer& b)
{
    if (setjmp(b.jumpTarget))
        return false;
    jpeg_finish_compress(&b.codec);
    return true;
}

// RAII over the library objects. Destroying an object the library never
// set up (its memory manager still null) does nothing.
class DecompressHandle
{
public:
    explicit DecompressHandle(jpeg_decompress_struct* c) : codec(c) {}
    DecompressHandle(const DecompressHandle&) = delete;
    DecompressHandle& operator=(const DecompressHandle&) = delete;
    ~DecompressHandle() { jpeg_destroy_decompress(codec); }

private:
    jpeg_decompress_struct* codec;
};

class CompressHandle
{
public:
    explicit CompressHandle(jpeg_compress_struct* c) : codec(c) {}
    CompressHandle(const CompressHandle&) = delete;
    CompressHandle& operator=(const CompressHandle&) = delete;
    ~CompressHandle() { jpeg_destroy_compress(codec); }

private:
    jpeg_compress_struct* codec;
};

// Raises the failure recorded in the buffer: the callback's own text from
// its function, else the library's message, else the fallback.
template <class Buffer>
[[noreturn]] void ThrowRecorded(const Buffer& b, const char* function, unsigned int line,
                                const char* fallback)
{
    const char* fn = b.failedFunction != nullptr ? b.failedFunction : function;
    const char* text = b.message.empty() ? fallback : b.message.c_str();
    throw Exception(fn, __FILE__, line, CannotAccessFileData, text);
}

[[noreturn]] void ThrowRead(unsigned int line, const char* text)
{
    throw Exception("Read", __FILE__, line, CannotAccessFileData, text);
}

GammaCurvePtr ReaderCurve(const Image::ReadOptions& options)
{
    if (!options.gammaCorrect)
        return GammaCurvePtr();
    const GammaCurvePtr fileCurve =
        options.defaultGamma ? options.defaultGamma : GammaCurvePtr(SRGBGammaCurve::Get());
    return TranscodingGammaCurve::Get(options.workingGamma, fileCurve);
}

Image* ReadImage(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    if (stream == nullptr)
        throw Exception("Read", __FILE__, __LINE__, NullPointer);

    QEL_JPEG_Read_Buffer b;
    b.stream = stream;
    jpeg_std_error(&b.errorManager);
    b.errorManager.error_exit = read_error_exit;
    b.errorManager.output_message = read_output_message;
    b.codec.err = &b.errorManager;
    b.codec.client_data = &b;

    const DecompressHandle handle(&b.codec);
    if (!CreateDecompress(b))
        ThrowRecorded(b, "Read", __LINE__, "Cannot read JPEG image");
    b.sourceManager.init_source = read_init_source;
    b.sourceManager.fill_input_buffer = read_fill_input_buffer;
    b.sourceManager.skip_input_data = read_skip_input_data;
    b.sourceManager.resync_to_restart = jpeg_resync_to_restart;
    b.sourceManager.term_source = read_term_source;
    b.codec.src = &b.sourceManager;
    b.progressManager.progress_monitor = read_progress;
    b.codec.progress = &b.progressManager;
    if (!ReadHeader(b))
        ThrowRecorded(b, "Read", __LINE__, "Cannot read JPEG image");

    if (b.codec.out_color_space != JCS_GRAYSCALE && b.codec.out_color_space != JCS_RGB)
        ThrowRead(__LINE__, "Unsupported color format in JPEG image");
    // The header's size is checked before the library allocates for it.
    if (std::uint64_t(b.codec.image_width) * b.codec.image_height > maxPixels)
        ThrowRead(__LINE__, "JPEG image too large");

    GammaCurvePtr curve = ReaderCurve(options);
    if (!StartDecompress(b))
        ThrowRecorded(b, "Read", __LINE__, "Cannot read JPEG image");

    const JDIMENSION width = b.codec.output_width;
    const JDIMENSION height = b.codec.output_height;
    const int components = b.codec.output_components;
    if (components != 1 && components != 3)
        ThrowRead(__LINE__, "Unsupported color format in JPEG image");
    if (std::uint64_t(width) * height > maxPixels)
        ThrowRead(__LINE__, "JPEG image too large");

    // The rows are kept as decoded and the image is made once all of them
    // are in: memory grows with the data the file really holds, so a short
    // file that claims a large size costs no large allocation.
    const std::size_t stride = std::size_t(components) * width;
    b.rowStride = int(stride);
    std::vector<JSAMPLE> samples;
    for (JDIMENSION y = 0; y < height; ++y)
    {
        // Each scanline is decoded in place at the end of the samples.
        samples.resize(samples.size() + stride);
        b.row = samples.data() + samples.size() - stride;
        if (!ReadRow(b))
            ThrowRecorded(b, "Read", __LINE__, "Cannot read JPEG image");
    }
    if (!FinishDecompress(b))
        ThrowRecorded(b, "Read", __LINE__, "Cannot read JPEG image");

    Image::ImageDataType type = options.dataType;
    if (type == Image::Undefined)
    {
        const bool encoded = curve && !curve->IsNeutral();
        if (components == 1)
            type = encoded ? Image::GrayEncoded8 : Image::GrayLinear8;
        else
            type = encoded ? Image::RGBEncoded8 : Image::RGBLinear8;
    }
    std::unique_ptr<Image> image(Image::Create(width, height, type, false));
    image->TryDeferDecoding(curve, 255);
    const JSAMPLE* p = samples.data();
    for (JDIMENSION y = 0; y < height; ++y)
    {
        if (components == 3)
            for (JDIMENSION x = 0; x < width; ++x, p += 3)
                SetEncodedRGBValue(image.get(), x, y, curve, 255, p[0], p[1], p[2]);
        else
            for (JDIMENSION x = 0; x < width; ++x, ++p)
                SetEncodedGrayValue(image.get(), x, y, curve, 255, *p);
    }
    // Library warnings kept in the message are dropped.
    return image.release();
}

// The comment marker's text: the render date, the software, then the
// non-empty comment lines, each ending in a newline.
std::string CommentText(const Metadata& meta)
{
    std::string text = "Render Date: " + meta.getDateTime() + "\n" + "Software: " + meta.getSoftware() + "\n";
    for (const std::string& c : {meta.getComment1(), meta.getComment2()})
        if (!c.empty())
            text += c + "\n";
    return text;
}

} // namespace

Image* Read(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    try
    {
        return ReadImage(stream, options, std::min(maxPixels, kMaxPixels));
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("Read", __FILE__, __LINE__, OutOfMemory);
    }
}

Image* Read(IStream* stream, const Image::ReadOptions& options)
{
    return Read(stream, options, kMaxPixels);
}

void Write(OStream* stream, const Image* image, const Image::WriteOptions& options)
{
    if (stream == nullptr || image == nullptr)
        throw Exception("Write", __FILE__, __LINE__, NullPointer);

    CompressSetup setup{};
    setup.width = image->GetWidth();
    setup.height = image->GetHeight();
    setup.gray = image->IsGrayscale();
    setup.quality = options.compression <= 1 ? 85 : int(options.compression);
    const DitherHandlerPtr dither = GetNoOpDitherHandler();
    const GammaCurvePtr encodingGamma =
        options.encodingGamma ? GammaCurvePtr(options.encodingGamma) : GammaCurvePtr(SRGBGammaCurve::Get());
    const GammaCurvePtr curve = TranscodingGammaCurve::Get(options.workingGamma, encodingGamma);

    const Metadata meta;
    const std::string comment = CommentText(meta);
    setup.comment = comment.data();
    // A marker holds at most 65533 bytes of data.
    setup.commentLength = unsigned(std::min<std::size_t>(comment.size(), 65533));

    const int components = setup.gray ? 1 : 3;
    std::vector<JSAMPLE> row(std::size_t(components) * setup.width + 1);

    QEL_JPEG_Write_Buffer b;
    b.stream = stream;
    b.row = row.data();
    b.rowStride = components * int(setup.width);
    jpeg_std_error(&b.errorManager);
    b.errorManager.error_exit = write_error_exit;
    b.errorManager.output_message = write_output_message;
    b.codec.err = &b.errorManager;
    b.codec.client_data = &b;
    b.destinationManager.init_destination = write_init_dest;
    b.destinationManager.empty_output_buffer = write_empty_output_buffer;
    b.destinationManager.term_destination = write_term_destination;

    const CompressHandle handle(&b.codec);
    if (!StartCompress(b, setup))
        ThrowRecorded(b, "Write", __LINE__, "Cannot write JPEG image");

    // The row getters give the per-pixel getters' codes, with the curve
    // tabulated once per image.
    std::vector<unsigned int> codes(std::size_t(components) * setup.width);
    const ChannelEncoder encoder(curve, 255, std::uint64_t(codes.size()) * setup.height);
    for (unsigned int y = 0; y < setup.height; ++y)
    {
        if (setup.gray)
            GetEncodedGrayRow(image, y, encoder, *dither, codes.data());
        else
            GetEncodedRGBRow(image, y, encoder, *dither, options.glareDesaturation, codes.data());
        for (std::size_t i = 0; i < codes.size(); ++i)
            b.row[i] = JSAMPLE(codes[i]);
        if (!WriteRow(b))
            ThrowRecorded(b, "Write", __LINE__, "Cannot write JPEG image");
    }
    if (!FinishCompress(b))
        ThrowRecorded(b, "Write", __LINE__, "Cannot write JPEG image");
}

} // namespace Jpeg

} // namespace qel_base
