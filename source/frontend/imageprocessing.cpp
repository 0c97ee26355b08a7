#include "frontend/imageprocessing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/image_linear.h"
#include "base/image/metadata.h"
#include "base/image/png.h"
#include "base/optionreaders.h"
#include "base/path.h"
#include "base/renderoptionkeys.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"

namespace qel_frontend
{

using namespace qel_base::OptionKeys;

using qel_base::Image;
using qel_base::UCS2String;

namespace
{

// The writer flags follow the writers of the image library (Image::Write).
const OutputFileFormat kOutputFileFormats[] = {
    {1, Image::TGA, 1, ".tga", true, true},     {2, Image::TGA, 1, ".tga", true, true},
    {3, Image::PNG, 2, ".png", true, true},     {4, Image::JPEG, 7, ".jpg", false, true},
    {5, Image::PPM, 3, ".ppm", true, true},     {6, Image::BMP, 9, ".bmp", true, true},
    {7, Image::EXR, 10, ".exr", false, true},   {8, Image::HDR, 11, ".hdr", true, true},
    {9, Image::SYS, 12, nullptr, false, false},
};

[[noreturn]] void ThrowInvalidFileType(const char* fn)
{
    throw qel_base::Exception(fn, __FILE__, __LINE__, "Invalid file type for output");
}

[[noreturn]] void ThrowStandardStreamUnsupported(const char* fn)
{
    throw qel_base::Exception(fn, __FILE__, __LINE__,
                              "Output to STDOUT/STDERR not supported for selected file format");
}

// A coded error with a composed text.
[[noreturn]] void Raise(const char* fn, unsigned int line, int code, const std::string& text)
{
    throw qel_base::Exception(fn, __FILE__, line, code, text.c_str());
}

UCS2String Widen(const char* text)
{
    return QELMS_ASCIItoUCS2String(text);
}

// Refuses an image size outside 1 x 1 to kMaxOutputImagePixels; the product
// is taken in 64 bits, so no size can wrap around.
void CheckImageSize(std::int64_t width, std::int64_t height, bool allowEmpty)
{
    if (!allowEmpty && (width < 1 || height < 1))
        throw qel_base::Exception("ImageProcessing", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Image width and height must be at least 1");
    if (width < 0 || height < 0 || std::uint64_t(width) * std::uint64_t(height) > kMaxOutputImagePixels)
        Raise("ImageProcessing", __LINE__, qel_base::InvalidParameter,
              "Image size " + std::to_string(width) + " x " + std::to_string(height) +
                  " exceeds the limit of " + std::to_string(kMaxOutputImagePixels) + " pixels");
}

// An output stream over a file that is already open.
class AdoptedOStream : public qel_base::OStream
{
public:
    AdoptedOStream(unsigned int type, std::FILE* file, const UCS2String& name) : qel_base::OStream(type)
    {
        m_File = file;
        m_Fail = file == nullptr;
        m_Name = name;
    }
    ~AdoptedOStream() override {}

    int Descriptor() const { return m_File != nullptr ? ::fileno(m_File) : -1; }
};

// Scratch files are named ".qeltrace-<tag>-<10 random characters>.tmp",
// where the tag stands for the image they become: its file name, or for a
// name too long to repeat a hash of it. A scratch file that a killed render
// left behind is thus known by the next render of the same image.
constexpr char kScratchPrefix[] = ".qeltrace-";
constexpr char kScratchSuffix[] = ".tmp";
constexpr char kScratchDigits[] = "abcdefghijklmnopqrstuvwxyz012345";
constexpr std::size_t kScratchRandom = 10;
constexpr std::size_t kLongestScratchTag = 200;

std::string ScratchTag(const std::string& leaf)
{
    if (leaf.size() <= kLongestScratchTag)
        return leaf;
    // FNV-1a over the bytes, as 16 hexadecimal digits.
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : leaf)
        h = (h ^ c) * 0x100000001B3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// A scratch file name, unlikely to be taken: a per-process counter mixed
// with the time and the process id. O_EXCL settles any clash.
std::string TemporaryLeafName(const std::string& tag)
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= std::uint64_t(::getpid()) << 32;
    x += (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull;
    // SplitMix64 finaliser: every input bit reaches every output bit.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::string leaf = kScratchPrefix + tag + "-";
    for (std::size_t i = 0; i < kScratchRandom; ++i, x >>= 5)
        leaf.push_back(kScratchDigits[x & 31u]);
    leaf += kScratchSuffix;
    return leaf;
}

// Whether entry is a scratch file name of the image with this tag.
bool IsScratchNameOf(const std::string& entry, const std::string& tag)
{
    const std::string head = kScratchPrefix + tag + "-";
    const std::size_t suffix = sizeof(kScratchSuffix) - 1;
    if (entry.size() != head.size() + kScratchRandom + suffix || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - suffix, suffix, kScratchSuffix) != 0)
        return false;
    for (std::size_t i = head.size(); i < head.size() + kScratchRandom; ++i)
        if (std::strchr(kScratchDigits, entry[i]) == nullptr || entry[i] == '\0')
            return false;
    return true;
}

// Removes the scratch files of this image that no render is writing: a
// render holds a lock on its scratch file from its creation until the
// rename, and a killed one has let go of it. Other files are never touched.
void RemoveLeftoverScratchFiles(const std::string& folder, const std::string& tag)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> leftovers;
    while (const dirent* e = ::readdir(dir))
        if (IsScratchNameOf(e->d_name, tag))
            leftovers.push_back(e->d_name);
    ::closedir(dir);

    for (const std::string& leaf : leftovers)
    {
        const std::string name = folder + leaf;
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(name.c_str());
        ::close(fd);
    }
}

// The scratch file that a finished image is renamed from. Created with
// O_EXCL beside the target, so it is never an existing file and lands on the
// target's file system; removed again unless committed.
class TemporaryOutputFile
{
public:
    explicit TemporaryOutputFile(const std::string& target) : file(nullptr), committed(false)
    {
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        const std::string tag = ScratchTag(target.substr(folder.size()));
        RemoveLeftoverScratchFiles(folder, tag);
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
        {
            name = folder + TemporaryLeafName(tag);
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
        {
            name.clear();
            throw qel_base::Exception("WriteImage", __FILE__, __LINE__, qel_base::CannotOpenFile);
        }
        // Held while the image is written, until the file is closed: the
        // mark of a scratch file in use.
        ::flock(fd, LOCK_EX | LOCK_NB);
        file = ::fdopen(fd, "wb");
        if (file == nullptr)
        {
            ::close(fd);
            ::unlink(name.c_str());
            name.clear();
            throw qel_base::Exception("WriteImage", __FILE__, __LINE__, qel_base::CannotOpenFile);
        }
    }

    ~TemporaryOutputFile()
    {
        if (!committed && !name.empty())
            ::unlink(name.c_str());
    }

    TemporaryOutputFile(const TemporaryOutputFile&) = delete;
    TemporaryOutputFile& operator=(const TemporaryOutputFile&) = delete;

    // Hands the open file to its stream, which closes it.
    std::FILE* ReleaseFile()
    {
        std::FILE* f = file;
        file = nullptr;
        return f;
    }

    const std::string& Name() const { return name; }
    void Commit() { committed = true; }

private:
    std::string name;
    std::FILE* file;
    bool committed;
};

[[noreturn]] void ThrowWriteFailed(const std::string& target)
{
    Raise("WriteImage", __LINE__, qel_base::CannotAccessFileData, "Cannot write image file '" + target + "'");
}

// The image through the format's writer, or the rows compressed during the
// render where they serve.
void WriteThrough(qel_base::OStream* stream, const OutputFileFormat& format, const Image* image,
                  const Image::WriteOptions& writeOptions, BandEncoder* early)
{
    if (early == nullptr || !early->Finish(stream))
        Image::Write(format.imageType, stream, image, writeOptions);
}

void WriteToFile(const UCS2String& name, const OutputFileFormat& format, const Image* image,
                 const Image::WriteOptions& writeOptions, BandEncoder* early)
{
    // A zero unit would cut the name short, in the access check and in the
    // file system alike.
    if (name.find(u'\0') != UCS2String::npos)
        throw qel_base::Exception("WriteImage", __FILE__, __LINE__, qel_base::CannotOpenFile);
    const std::string target = qel_base::UCS2toUTF8(name);
    if (!vov::Allow_File_Write(name.c_str(), format.streamType))
        Raise("WriteImage", __LINE__, qel_base::CannotOpenFile,
              "IO Restrictions prohibit write access to '" + target + "'");
    // The image replaces only a regular file: a FIFO or a device would be
    // swapped for a file, a folder cannot be.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        Raise("WriteImage", __LINE__, qel_base::CannotOpenFile,
              "Output file '" + target + "' is not a regular file.");

    TemporaryOutputFile temp(target);
    AdoptedOStream stream(format.streamType, temp.ReleaseFile(), name);
    WriteThrough(&stream, format, image, writeOptions, early);

    // Everything must have reached the disk before the name is taken over.
    if (stream.flush().fail())
        ThrowWriteFailed(target);
    if (::fsync(stream.Descriptor()) != 0 && errno != EINVAL && errno != ENOTSUP)
        ThrowWriteFailed(target);
    if (!stream.close())
        ThrowWriteFailed(target);
    if (::rename(temp.Name().c_str(), target.c_str()) != 0)
        Raise("WriteImage", __LINE__, qel_base::CannotOpenFile,
              "Cannot open file '" + target + "' for output.");
    temp.Commit();
}

void WriteToStandardStream(const UCS2String& name, const OutputFileFormat& format, const Image* image,
                           const Image::WriteOptions& writeOptions, BandEncoder* early)
{
    std::unique_ptr<qel_base::OStream> stream(
        qel_base::NewOStream(qel_base::Path(name), format.streamType, false));
    if (!stream)
        throw qel_base::Exception("WriteImage", __FILE__, __LINE__, qel_base::CannotOpenFile);
    WriteThrough(stream.get(), format, image, writeOptions, early);
    if (stream->flush().fail())
        ThrowWriteFailed(qel_base::UCS2toUTF8(name));
}

} // namespace

OutputWriteSettings::OutputWriteSettings(const QELMS_Object& options)
    : fileType(options.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType)),
      bitsPerColour(options.TryGetInt(kOpt_BitsPerColour, 8)),
      alpha(options.TryGetBool(kOpt_OutputAlpha, false)), compression(options.TryGetInt(kOpt_Compression, 0)),
      grayscale(options.TryGetBool(kOpt_GrayscaleOutput, false)),
      glareDesaturation(options.TryGetFloat(kOpt_GlareDesaturation, 0.0f)),
      fileGammaType(options.TryGetInt(kOpt_FileGammaType, kDefaultFileGammaType)),
      fileGamma(options.TryGetFloat(kOpt_FileGamma, kDefaultFileGamma)),
      workingGammaType(options.TryGetInt(kOpt_WorkingGammaType, kDefaultWorkingGammaType)),
      workingGamma(options.TryGetFloat(kOpt_WorkingGamma, kDefaultWorkingGamma)),
      dither(options.TryGetBool(kOpt_Dither, false)), ditherMethod(options.TryGetInt(kOpt_DitherMethod, 3))
{
}

BandEncoder::BandEncoder(const ImagePtr& img, const QELMS_Object& options) : image(img), settings(options)
{
    const OutputFileFormat* format = FindOutputFileFormat(int(settings.fileType));
    if (!image || format == nullptr || format->imageType != Image::PNG ||
        dynamic_cast<const qel_base::RGBFTImage*>(image.get()) == nullptr)
        throw qel_base::Exception("BandEncoder", __FILE__, __LINE__, qel_base::InvalidParameter);
    writer = std::make_unique<qel_base::Png::RowWriter>(image.get(),
                                                        MakeOutputWriteOptions(options, image->GetWidth()));
    hasArea = qel_base::BlockLayout::ReadRenderArea(options, image->GetWidth(), image->GetHeight(), area) ==
              qel_base::BlockLayout::AreaCheck::kValid;
    storedInRow.assign(image->GetHeight(), 0);
    // Rows above the render area are complete from the start.
    HandOver();
    worker = std::thread([this] { Run(); });
}

BandEncoder::~BandEncoder()
{
    Stop(false);
}

void BandEncoder::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [&] { return stopping || released > writer->RowsWritten(); });
        if (stopping)
            break;
        // The rows before released are final: the storing thread handed
        // them over under the lock and stores nothing in them any more.
        const unsigned int end = std::min(released, writer->RowsWritten() + kRowsPerTurn);
        lock.unlock();
        try
        {
            writer->WriteRows(end);
        }
        catch (...)
        {
            lock.lock();
            failed = true;
            return;
        }
        lock.lock();
    }
}

void BandEncoder::Stop(bool spoil)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (worker.joinable())
        worker.join();
    if (spoil)
        spoiled = true;
}

void BandEncoder::HandOver()
{
    const unsigned int height = unsigned(storedInRow.size());
    while (completeRows < height)
    {
        const unsigned int y = completeRows;
        const bool inArea = hasArea ? (y >= area.top && y <= area.bottom) : true;
        const std::uint64_t needed = !inArea ? 0 : hasArea ? area.GetWidth() : image->GetWidth();
        if (storedInRow[y] < needed)
            break;
        ++completeRows;
    }
    if (completeRows <= handedOver || spoiled || finished)
        return;
    handedOver = completeRows;
    std::lock_guard<std::mutex> lock(mutex);
    released = handedOver;
    wake.notify_one();
}

void BandEncoder::BeforeStore(unsigned int top, unsigned int)
{
    if (!spoiled && !finished && top < handedOver)
        Stop(true);
}

void BandEncoder::Stored(unsigned int left, unsigned int top, unsigned int right, unsigned int bottom)
{
    if (spoiled || finished || right < left || bottom < top)
        return;
    const unsigned int height = unsigned(storedInRow.size());
    const std::uint64_t count = std::uint64_t(right - left) + 1;
    for (std::uint64_t y = top; y <= bottom && y < height; ++y)
        storedInRow[std::size_t(y)] += count;
    if (top <= completeRows && completeRows <= bottom)
        HandOver();
}

bool BandEncoder::Serves(const qel_base::Image* img, const QELMS_Object& options) const
{
    try
    {
        return img == image.get() && OutputWriteSettings(options) == settings;
    }
    catch (...)
    {
        return false;
    }
}

bool BandEncoder::Finish(qel_base::OStream* stream)
{
    // The moment of the write, as a write in one go takes it.
    const qel_base::Metadata meta;
    if (finished)
        return false;
    finished = true;
    Stop(false);
    if (spoiled || failed)
        return false;
    try
    {
        writer->Complete();
    }
    catch (...)
    {
        return false;
    }
    writer->WriteFile(stream, meta);
    return true;
}

const OutputFileFormat* FindOutputFileFormat(int outputFileType)
{
    for (const OutputFileFormat& f : kOutputFileFormats)
        if (f.outputFileType == outputFileType)
            return &f;
    return nullptr;
}

bool OutputFileTypeHasWriter(int outputFileType)
{
    const OutputFileFormat* format = FindOutputFileFormat(outputFileType);
    return format != nullptr && format->hasWriter;
}

Image::WriteOptions MakeOutputWriteOptions(const QELMS_Object& options, unsigned int imageWidth)
{
    Image::WriteOptions wo;
    wo.bitsPerChannel = std::uint8_t(std::clamp(options.TryGetInt(kOpt_BitsPerColour, 8), 5, 16));
    wo.alphaChannel = options.TryGetBool(kOpt_OutputAlpha, false);
    wo.compression = std::uint8_t(std::clamp(options.TryGetInt(kOpt_Compression, 0), 0, 255));
    wo.grayscale = options.TryGetBool(kOpt_GrayscaleOutput, false);
    wo.glareDesaturation = options.TryGetFloat(kOpt_GlareDesaturation, 0.0f);

    switch (options.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType))
    {
    case 1: // plain TGA
        wo.compression = 0;
        break;
    case 2: // run-length encoded TGA
        wo.compression = 1;
        break;
    case 4: // JPEG: compression is the quality, at most 100
        wo.compression = std::min<std::uint8_t>(wo.compression, 100);
        break;
    case 7: // high-dynamic-range formats keep over-range colours
    case 8:
        wo.glareDesaturation = 0.0f;
        break;
    case 3:
    case 5:
    case 6:
    case 9:
        break;
    default:
        ThrowInvalidFileType("WriteImage");
    }

    wo.encodingGamma = qel_base::GetGammaCurve(options.TryGetInt(kOpt_FileGammaType, kDefaultFileGammaType),
                                               options.TryGetFloat(kOpt_FileGamma, kDefaultFileGamma));
    wo.workingGamma =
        qel_base::GetGammaCurve(options.TryGetInt(kOpt_WorkingGammaType, kDefaultWorkingGammaType),
                                options.TryGetFloat(kOpt_WorkingGamma, kDefaultWorkingGamma));
    const int method = options.TryGetBool(kOpt_Dither, false) ? options.TryGetInt(kOpt_DitherMethod, 3) : 0;
    wo.dither = qel_base::GetDitherHandler(method, imageWidth);
    return wo;
}

ImageProcessing::ImageProcessing(const QELMS_Object& options) : toStdout(false), toStderr(false)
{
    const auto [width, height] = qel_base::ReadImageSize(options);
    CheckImageSize(width, height, false);
    // Refused now rather than after the whole render. Numbers outside the
    // table keep their own error where the name is made.
    const QELMSInt type = options.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType);
    if (options.TryGetBool(kOpt_OutputToFile, true) && FindOutputFileFormat(type) != nullptr &&
        !OutputFileTypeHasWriter(type))
        throw qel_base::Exception("ImageProcessing", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Unsupported file type for output");

    // A block of at least one pixel and at most the whole image.
    const std::int64_t blockSize = options.TryGetInt(kOpt_RenderBlockSize, kDefaultRenderBlockSize);
    const std::int64_t pixels = std::int64_t(width) * height;
    const std::int64_t blockPixels = std::clamp<std::int64_t>(blockSize * blockSize, 1, pixels);
    const QELMSInt memoryLimit =
        std::max(options.TryGetInt(kOpt_MaxImageBufferMemory, kDefaultMaxImageBufferMemory), 0);

    image.reset(Image::Create(unsigned(width), unsigned(height), Image::RGBFTFloat, unsigned(memoryLimit),
                              unsigned(blockPixels)));
    toStdout = OutputIsStdout(options);
    toStderr = OutputIsStderr(options);
    image->SetPremultiplied(true);
}

ImageProcessing::ImageProcessing(unsigned int width, unsigned int height) : toStdout(false), toStderr(false)
{
    CheckImageSize(width, height, true);
    image.reset(Image::Create(width, height, Image::RGBFTFloat));
    image->SetPremultiplied(true);
}

ImageProcessing::ImageProcessing(const ImagePtr& img) : image(img), toStdout(false), toStderr(false)
{
    if (image)
        image->SetPremultiplied(true);
}

ImageProcessing::~ImageProcessing() {}

bool ImageProcessing::OutputIsStdout(const QELMS_Object& options)
{
    const UCS2String name = options.TryGetUCS2String(kOpt_OutputFileName, "");
    toStdout = name == u"-" || name == u"stdout";
    toStderr = name == u"stderr";
    return toStdout;
}

bool ImageProcessing::OutputIsStderr(const QELMS_Object& options)
{
    OutputIsStdout(options);
    return toStderr;
}

UCS2String ImageProcessing::GetOutputFilename(const QELMS_Object& options, int frame, int digits)
{
    qel_base::Path path(options.TryGetUCS2String(kOpt_OutputFileName, ""));
    UCS2String base = path.GetFile();

    const OutputFileFormat* format =
        FindOutputFileFormat(options.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType));
    if (format == nullptr || format->extension == nullptr)
        ThrowInvalidFileType("GetOutputFilename");
    const UCS2String extension = Widen(format->extension);

    if (OutputIsStdout(options) || toStderr)
    {
        if (!format->stdoutAllowed)
            ThrowStandardStreamUnsupported("GetOutputFilename");
        return Widen(toStdout ? "stdout" : "stderr");
    }

    if (base.empty() || base == extension)
    {
        // Only a folder (or just the extension) is named: the image takes the
        // scene's name, beside the scene when no folder is named either.
        const qel_base::Path input(options.TryGetUCS2String(kOpt_InputFileName, "object.qel"));
        if (path.Empty())
            path = input;
        else
            path.SetFile(input.GetFile());
        base = path.GetFile();
        const std::size_t dot = base.rfind(u'.');
        if (dot != UCS2String::npos)
            base.erase(dot);
    }
    else
    {
        // An explicit name loses a trailing dot, or its own extension when it
        // is exactly the one appended.
        const std::size_t dot = base.rfind(u'.');
        if (dot != UCS2String::npos &&
            (dot + 1 == base.size() || base.compare(dot, UCS2String::npos, extension) == 0))
            base.erase(dot);
    }

    if (digits > 0)
    {
        // The frame number right-aligned in a field of zeros; a number longer
        // than the field is written whole, so that frames never share a name.
        UCS2String number = frame > 0 ? Widen(std::to_string(frame).c_str()) : UCS2String();
        if (number.size() < std::size_t(digits))
            number.insert(0, std::size_t(digits) - number.size(), u'0');
        base += number;
    }

    path.SetFile(base + extension);
    return path();
}

std::shared_ptr<BandEncoder> ImageProcessing::StartBandEncoding(const QELMS_Object& options)
{
    bandEncoder.reset();
    if (!image)
        return nullptr;
    try
    {
        if (!options.TryGetBool(kOpt_OutputToFile, true))
            return nullptr;
        std::shared_ptr<BandEncoder> started = std::make_shared<BandEncoder>(image, options);
        bandEncoder = started;
        return started;
    }
    catch (...)
    {
        // The image is written at the end, which reports any fault.
        return nullptr;
    }
}

UCS2String ImageProcessing::WriteImage(const QELMS_Object& options, int frame, int digits)
{
    if (!options.TryGetBool(kOpt_OutputToFile, true))
        return UCS2String();

    const OutputFileFormat* format =
        FindOutputFileFormat(options.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType));
    if (format == nullptr)
        ThrowInvalidFileType("WriteImage");
    if (!image)
        throw qel_base::Exception("WriteImage", __FILE__, __LINE__, qel_base::NullPointer);
    const Image::WriteOptions writeOptions = MakeOutputWriteOptions(options, image->GetWidth());
    // The rows compressed during the render serve this one write, and only
    // when they were made for this image and these settings.
    std::shared_ptr<BandEncoder> early = bandEncoder.lock();
    bandEncoder.reset();
    if (early && !early->Serves(image.get(), options))
        early.reset();

    if (OutputIsStdout(options) || toStderr)
    {
        if (!format->stdoutAllowed)
            ThrowStandardStreamUnsupported("WriteImage");
        const UCS2String name = Widen(toStdout ? "stdout" : "stderr");
        WriteToStandardStream(name, *format, image.get(), writeOptions, early.get());
        return name;
    }

    UCS2String name = options.TryGetUCS2String(kOpt_OutputFileName, "");
    if (name.empty())
        name = GetOutputFilename(options, frame, digits);
    WriteToFile(name, *format, image.get(), writeOptions, early.get());
    return name;
}

} // namespace qel_frontend
