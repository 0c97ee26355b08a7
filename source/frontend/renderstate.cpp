// The render-state file from which an interrupted render continues: a
// 512-byte header followed by one record per final pixel message of the
// view, each written as the image message handler received it.
#include "frontend/renderfrontend.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"

namespace qel_frontend
{

namespace
{

using qel_base::FourCC;
using qel_base::UCS2String;

// File type of every stream of this file (the backup type).
constexpr unsigned int kStateFileType = 22;

constexpr std::size_t kHeaderSize = 512;
// The 26 characters of the signature and two zero bytes.
constexpr std::size_t kSignatureSize = 28;
const char kSignature[kSignatureSize] = "QelTrace Render State File\0";
constexpr std::size_t kVersionOffset = 28;
const char kVersion[4] = {'0', '0', '0', '1'};

constexpr QELMSType kOpt_OutputFileName = FourCC("OFNa");
constexpr QELMSType kOpt_InputFileName = FourCC("IFNa");
constexpr QELMSType kOpt_OutputToFile = FourCC("OToF");
constexpr QELMSType kAttr_PixelId = FourCC("PiId");

// Record framing: magic (8), version (4), stream size (4), type (4); a
// compressed record then holds its inflated size (4).
constexpr std::int64_t kRecordFrame = 20;
constexpr std::int64_t kZipSizeField = 4;
constexpr QELMSType kRecordRaw = FourCC("RAWS");
constexpr QELMSType kRecordZip = FourCC("GZIP");
// One record holds one pixel message, and this system never compresses
// them; an inflated size beyond this is a damaged record.
constexpr std::int64_t kMaxInflatedRecord = std::int64_t(256) << 20;

[[noreturn]] void Fail(const char* fn, const char* file, unsigned int line, int code, const char* text)
{
    throw qel_base::Exception(fn, file, line, code, text);
}

#define QEL_STATE_FAIL(fn, code, text) Fail(fn, __FILE__, __LINE__, int(code), text)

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

void RenderFrontendBase::NewBackup(QELMS_Object& opts, ViewData& vd, const qel_base::Path& outputpath)
{
    vd.stateStream.reset();
    MakeBackupPath(opts, vd, outputpath);

    const UCS2String name = vd.stateFilePath();
    if (!vov::Allow_File_Write(name.c_str(), kStateFileType))
        QEL_STATE_FAIL("NewBackup", qel_base::CannotOpenFile,
                       "Permission denied to create render state output file.");

    qel_base::PlatformBase* platform = qel_base::PlatformBase::self;
    std::shared_ptr<qel_base::OStream> stream(platform != nullptr ? platform->CreateOStream(kStateFileType)
                                                                  : nullptr);
    if (!stream)
        QEL_STATE_FAIL("NewBackup", qel_base::CannotOpenFile, "Cannot create render state output file.");
    vd.stateStream = stream;

    if (!stream->open(name, qel_base::IOBase::none))
        QEL_STATE_FAIL("NewBackup", qel_base::CannotOpenFile, "Cannot create render state output file.");

    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, kSignature, kSignatureSize);
    std::memcpy(header + kVersionOffset, kVersion, sizeof(kVersion));
    // A header that does not reach the file is as bad as one not written.
    if (stream->write(header, sizeof(header)).flush().fail())
        QEL_STATE_FAIL("NewBackup", qel_base::CannotAccessFileData,
                       "Cannot write header to render state output file.");

    // A fresh render state never sits next to an older output image.
    const UCS2String output = opts.TryGetUCS2String(kOpt_OutputFileName, "");
    if (!output.empty() && qel_base::CheckIfFileExists(qel_base::Path(output)))
        vov::vovRemove(output);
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

    if (!in->open(name, qel_base::IOBase::none))
    {
        // Nothing to continue from: this is a fresh render.
        in.reset();
        if (outputToFile)
            NewBackup(opts, vd, outputpath);
        return;
    }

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
            const bool isFinal = msg.Exist(kAttr_PixelId);
            const int block = isFinal ? msg.GetInt(kAttr_PixelId) : 0;
            HandleImageMessage(viewId, msg.GetIdentifier(), msg);
            // Counted only once its pixels are in place: a block whose
            // message could not be shown is traced again.
            if (isFinal && block >= 0)
                finished.push_back(block);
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
        if (!out->open(name, qel_base::IOBase::append))
            QEL_STATE_FAIL("ContinueBackup", qel_base::CannotOpenFile, "Cannot append to state output file.");
        const std::int64_t end = out->tellg();
        if (out->seekg(std::min(position, end), qel_base::IOBase::seek_set).fail())
            QEL_STATE_FAIL("ContinueBackup", qel_base::CannotOpenFile, "Cannot append to state output file.");
    }

    serial = first;
    skip.swap(beyond);
}

} // namespace qel_frontend
