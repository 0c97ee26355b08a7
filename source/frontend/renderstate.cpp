// The render-state file from which an interrupted render continues: a
// 512-byte header followed by one record per final pixel message of the
// view, each written as the image message handler received it.
#include "frontend/renderfrontend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/blocklayout.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/optionreaders.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/renderoptionkeys.h"
#include "base/sessionhooks.h"

namespace qel_frontend
{

using namespace qel_base::Protocol;
using namespace qel_base::OptionKeys;

namespace
{

using qel_base::UCS2String;

// File type of every stream of this file (the backup type).
constexpr unsigned int kStateFileType = 22;
// Records are gathered in the file's buffer and reach the file when it is
// full, when the front end is about to wait for the back end, and at close.
constexpr std::size_t kStateBufferSize = std::size_t(1) << 20;

constexpr std::size_t kHeaderSize = 512;
// The 26 characters of the signature and two zero bytes.
constexpr std::size_t kSignatureSize = 28;
const char kSignature[kSignatureSize] = "QelTrace Render State File\0";
constexpr std::size_t kVersionOffset = 28;
const char kVersion[4] = {'0', '0', '0', '1'};

// Record framing: magic (8), version (4), stream size (4), type (4); a
// compressed record then holds its inflated size (4).
constexpr std::int64_t kRecordFrame = 20;
constexpr std::int64_t kZipSizeField = 4;
// One record holds one pixel message, and this system never compresses
// them; an inflated size beyond this is a damaged record.
constexpr std::int64_t kMaxInflatedRecord = std::int64_t(256) << 20;

[[noreturn]] void Fail(const char* fn, const char* file, unsigned int line, int code, const char* text)
{
    throw qel_base::Exception(fn, file, line, code, text);
}

#define QEL_STATE_FAIL(fn, code, text) Fail(fn, __FILE__, __LINE__, int(code), text)

// A failure that names the file and, when known, the cause.
[[noreturn]] void FailNamed(const char* fn, unsigned int line, int code, const char* text,
                            const UCS2String& name, int error)
{
    const std::string message = RenderFrontendDetail::NamedFailure(text, name, error);
    throw qel_base::Exception(fn, __FILE__, line, code, message.c_str());
}

// Refuses a render-state name that exists as anything but a regular file,
// before it is opened: a FIFO would block the open, a device take the data.
RenderFrontendDetail::FileStatus CheckStateFileName(const char* fn, const UCS2String& name)
{
    const RenderFrontendDetail::FileStatus status = RenderFrontendDetail::StatFile(name);
    if (status.kind == RenderFrontendDetail::FileStatus::kOther)
    {
        const std::string text =
            "Render state file '" + qel_base::UCS2toUTF8(name) + "' is not a regular file.";
        throw qel_base::Exception(fn, __FILE__, __LINE__, int(qel_base::CannotOpenFile), text.c_str());
    }
    return status;
}

// The errno a failed stream operation left, read right after it.
int LastError()
{
    return errno;
}

// The blocks of a render and the order in which the back end numbers them,
// worked out from the render options with the back end's own layout rules
// when the render starts, so that records of this layout are never taken
// for other blocks. Without a valid layout (an area the back end refuses,
// too many blocks, options of the wrong type) no block belongs to it.
class BlockLayout
{
public:
    explicit BlockLayout(const QELMS_Object& opts) : valid(false)
    {
        try
        {
            Compute(opts);
        }
        catch (qel_base::Exception&)
        {
            // Options of the wrong type: the back end cannot render them.
            valid = false;
        }
    }

    // The rectangle of the block that the back end numbers serial; false
    // for a number outside the layout (or without a valid layout).
    bool Rect(std::int64_t serial, qel_base::QELRect& r) const
    {
        if (!valid || serial < 0 || std::uint64_t(serial) >= blocks)
            return false;
        unsigned int x = 0, y = 0;
        qel_base::BlockLayout::BlockXY(unsigned(serial), across, down, pattern, step, x, y);
        r = qel_base::BlockLayout::BlockRect(area, blockSize, x, y);
        return true;
    }

private:
    bool valid;
    qel_base::QELRect area;
    unsigned int blockSize = 0;
    unsigned int across = 0, down = 0;
    std::uint64_t blocks = 0;
    unsigned int pattern = 0;
    unsigned int step = 0;

    void Compute(const QELMS_Object& opts)
    {
        const qel_base::ImageSize image = qel_base::ReadImageSize(opts);
        const std::int64_t width = image.width;
        const std::int64_t height = image.height;
        if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
            return;

        if (qel_base::BlockLayout::ReadRenderArea(opts, unsigned(width), unsigned(height), area) !=
            qel_base::BlockLayout::AreaCheck::kValid)
            return;

        blockSize = qel_base::BlockLayout::ReadBlockSize(opts, area);
        const std::uint64_t a = qel_base::BlockLayout::BlocksAlong(area.GetWidth(), blockSize);
        const std::uint64_t d = qel_base::BlockLayout::BlocksAlong(area.GetHeight(), blockSize);
        if (a * d > std::uint64_t(UINT32_MAX))
            return;
        across = unsigned(a);
        down = unsigned(d);
        blocks = a * d;

        pattern = qel_base::BlockLayout::ReadRenderPattern(opts);
        step = qel_base::BlockLayout::ReadBlockStep(opts, unsigned(blocks));
        valid = true;
    }
};

// Whether a final pixel message holds exactly the pixels of its block in
// the layout: a block message its rectangle, a pixel set samples that lie
// in the block's rectangle and reach each of its edges.
bool IsBlockOfLayout(const QELMS_Message& msg, int block, const BlockLayout& layout)
{
    qel_base::QELRect rect;
    if (!layout.Rect(block, rect))
        return false;
    // Signed edges, compared with the message's signed positions.
    const std::int64_t left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;

    const QELMSType ident = msg.GetIdentifier();
    if (ident == kIdentPixelBlockSet)
        return msg.GetInt(kAttrLeft) == left && msg.GetInt(kAttrTop) == top &&
               msg.GetInt(kAttrRight) == right && msg.GetInt(kAttrBottom) == bottom;
    if (ident != kIdentPixelSet)
        return false;

    const std::int64_t size = msg.GetInt(kAttrPixelSize);
    const std::vector<QELMSInt> positions = msg.GetIntVector(kAttrPixelPositions);
    if (size < 1 || positions.size() < 2)
        return false;
    std::int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2)
    {
        const std::int64_t x = positions[i], y = positions[i + 1];
        if (x < left || x > right || y < top || y > bottom)
            return false;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    return minX - left < size && minY - top < size && maxX + size - 1 >= right && maxY + size - 1 >= bottom;
}

QELMSInt BigInt(const unsigned char* p)
{
    QELMSInt v = 0;
    int remaining = 4;
    QELMSStream_ReadInt(&v, p, &remaining);
    return v;
}

// Looks at the framing of the record at position and tells whether its
// declared size lies within the file, so that nothing is read or allocated
// for a size the file cannot hold. Leaves the stream at position.
bool RecordFits(qel_base::IStream& in, std::int64_t position, std::int64_t fileSize)
{
    const std::int64_t available = fileSize - position;
    if (available < kRecordFrame)
        return false;

    unsigned char frame[kRecordFrame + kZipSizeField];
    in.read(frame, std::size_t(kRecordFrame));
    if (in.fail())
        return false;

    const QELMSInt size = BigInt(frame + 12);
    const QELMSType type = QELMSType(BigInt(frame + 16));
    bool fits = false;
    if (size > 0)
    {
        if (type == kRecordRaw)
            fits = kRecordFrame + size <= available;
        else if (type == kRecordZip && kRecordFrame + kZipSizeField + size <= available)
        {
            in.read(frame + kRecordFrame, std::size_t(kZipSizeField));
            const QELMSInt inflated = in.fail() ? 0 : BigInt(frame + kRecordFrame);
            fits = inflated > 0 && inflated <= kMaxInflatedRecord;
        }
    }
    in.seekg(position, qel_base::IOBase::seek_set);
    return fits && !in.fail();
}

} // namespace

void RenderFrontendBase::MakeBackupPath(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath)
{
    qel_base::Path statePath(outputpath);

    UCS2String file = qel_base::Path(opts.TryGetUCS2String(kOpt_OutputFileName, "")).GetFile();
    if (file.empty())
        file = opts.TryGetUCS2String(kOpt_InputFileName, "object.qel");

    // Only the file name counts: no folder of either option reaches the
    // path, and the extension is replaced.
    statePath.SetFile(qel_base::GetFileName(qel_base::Path(file)) + u".qel-state");
    vd.stateFilePath = statePath;
}

bool RenderFrontendBase::HasBackup(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath)
{
    MakeBackupPath(opts, vd, outputpath);
    return CheckStateFileName("ContinueBackup", vd.stateFilePath()).kind ==
           RenderFrontendDetail::FileStatus::kRegular;
}

void RenderFrontendBase::NewBackup(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath)
{
    vd.stateStream.reset();
    MakeBackupPath(opts, vd, outputpath);

    // The name is looked at first, so that a name the file system cannot
    // hold (too long, below something that is no folder) is reported as
    // such rather than as a refused write.
    const UCS2String name = vd.stateFilePath();
    const RenderFrontendDetail::FileStatus status = CheckStateFileName("NewBackup", name);
    if (status.kind == RenderFrontendDetail::FileStatus::kUnknown)
        FailNamed("NewBackup", __LINE__, qel_base::CannotOpenFile, "Cannot create render state output file",
                  name, status.error);
    if (!vov::Allow_File_Write(name.c_str(), kStateFileType))
        QEL_STATE_FAIL("NewBackup", qel_base::CannotOpenFile,
                       "Permission denied to create render state output file.");

    qel_base::PlatformBase* platform = qel_base::PlatformBase::self;
    std::shared_ptr<qel_base::OStream> stream(platform != nullptr ? platform->CreateOStream(kStateFileType)
                                                                  : nullptr);
    if (!stream)
        QEL_STATE_FAIL("NewBackup", qel_base::CannotOpenFile, "Cannot create render state output file.");
    vd.stateStream = stream;

    errno = 0;
    if (!stream->open(name, qel_base::IOBase::none))
        FailNamed("NewBackup", __LINE__, qel_base::CannotOpenFile, "Cannot create render state output file",
                  name, LastError());
    stream->SetBuffer(kStateBufferSize);

    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, kSignature, kSignatureSize);
    std::memcpy(header + kVersionOffset, kVersion, sizeof(kVersion));
    // A header that does not reach the file is as bad as one not written.
    errno = 0;
    if (stream->write(header, sizeof(header)).flush().fail())
        FailNamed("NewBackup", __LINE__, qel_base::CannotAccessFileData,
                  "Cannot write header to render state output file", name, LastError());

    // An older image of the output name stays: images are written under a
    // scratch name and renamed into place, so it goes only when a new one
    // replaces it, and a render that fails or is cancelled keeps it.
}

void RenderFrontendBase::ContinueBackup(QELMS_Object& opts, ViewData& vd, Id viewId, int& serial,
                                        std::vector<int>& skip, const qel_base::Path& outputpath)
{
    const bool outputToFile = opts.TryGetBool(kOpt_OutputToFile, true);
    serial = 0;
    skip.clear();
    vd.stateStream.reset();
    MakeBackupPath(opts, vd, outputpath);
    const UCS2String name = vd.stateFilePath();

    qel_base::PlatformBase* platform = qel_base::PlatformBase::self;
    std::unique_ptr<qel_base::IStream> in(platform != nullptr ? platform->CreateIStream(kStateFileType)
                                                              : nullptr);
    if (!in)
        QEL_STATE_FAIL("ContinueBackup", qel_base::CannotOpenFile,
                       "Cannot open state file from previous render.");

    const RenderFrontendDetail::FileStatus status = CheckStateFileName("ContinueBackup", name);
    if (status.kind != RenderFrontendDetail::FileStatus::kRegular)
    {
        // Nothing to continue from: this is a fresh render.
        in.reset();
        if (outputToFile)
            NewBackup(opts, vd, outputpath);
        return;
    }
    errno = 0;
    if (!in->open(name, qel_base::IOBase::none))
        FailNamed("ContinueBackup", __LINE__, qel_base::CannotOpenFile, "Cannot open render state file", name,
                  LastError());

    in->seekg(0, qel_base::IOBase::seek_end);
    const std::int64_t fileSize = in->tellg();
    in->seekg(0, qel_base::IOBase::seek_set);

    unsigned char header[kHeaderSize];
    if (in->read(header, sizeof(header)).fail())
        QEL_STATE_FAIL("ContinueBackup", qel_base::CannotAccessFileData,
                       "Cannot read header from render state file.");
    if (std::memcmp(header, kSignature, kSignatureSize) != 0)
        QEL_STATE_FAIL("ContinueBackup", qel_base::CannotAccessFileData,
                       "Render state file header appears to be invalid.");
    if (std::memcmp(header + kVersionOffset, kVersion, sizeof(kVersion)) != 0)
        QEL_STATE_FAIL("ContinueBackup", qel_base::CannotAccessFileData,
                       "Render state file was written by another version of QelTrace.");

    // Replay every complete record; the first that cannot be read or shown
    // ends the replay, and new records will overwrite it and what follows.
    // A final record that is not a block of this render's layout (one left
    // by a render with another size, area or block size) is passed over:
    // neither shown nor counted, so that its block is rendered again.
    const BlockLayout layout(opts);
    std::vector<int> finished;
    std::int64_t position = std::int64_t(kHeaderSize);
    QELMS_Object::InputStreamT<qel_base::IStream> source(*in);
    while (position < fileSize && !in->fail() && !in->eof())
    {
        if (!RecordFits(*in, position, fileSize))
            break;
        try
        {
            QELMS_Message msg;
            msg.Read(source);
            const bool isFinal = msg.Exist(kAttrPixelId);
            const int block = isFinal ? msg.GetInt(kAttrPixelId) : 0;
            if (!isFinal || IsBlockOfLayout(msg, block, layout))
            {
                HandleImageMessage(viewId, msg.GetIdentifier(), msg);
                // Counted only once its pixels are in place: a block whose
                // message could not be shown is traced again.
                if (isFinal)
                    finished.push_back(block);
            }
        }
        catch (qel_base::Exception&)
        {
            break;
        }
        position = in->tellg();
    }
    in.reset();

    // Each block counts once, however often it was recorded: the serial is
    // the first block not known to be finished, the skip list the finished
    // blocks beyond it.
    std::sort(finished.begin(), finished.end());
    finished.erase(std::unique(finished.begin(), finished.end()), finished.end());
    int first = 0;
    std::vector<int> beyond;
    for (int block : finished)
    {
        if (block == first && first < INT_MAX)
            ++first;
        else
            beyond.push_back(block);
    }

    if (outputToFile)
    {
        if (!vov::Allow_File_Write(name.c_str(), kStateFileType))
            QEL_STATE_FAIL("ContinueBackup", qel_base::CannotOpenFile, "Cannot append to state output file.");
        std::shared_ptr<qel_base::OStream> out(platform->CreateOStream(kStateFileType));
        if (!out)
            QEL_STATE_FAIL("ContinueBackup", qel_base::CannotOpenFile,
                           "Cannot create state output file stream.");
        vd.stateStream = out;
        errno = 0;
        if (!out->open(name, qel_base::IOBase::append))
            FailNamed("ContinueBackup", __LINE__, qel_base::CannotOpenFile,
                      "Cannot append to state output file", name, LastError());
        out->SetBuffer(kStateBufferSize);
        const std::int64_t end = out->tellg();
        if (out->seekg(std::min(position, end), qel_base::IOBase::seek_set).fail())
            QEL_STATE_FAIL("ContinueBackup", qel_base::CannotOpenFile, "Cannot append to state output file.");
    }

    serial = first;
    skip.swap(beyond);
}

} // namespace qel_frontend
