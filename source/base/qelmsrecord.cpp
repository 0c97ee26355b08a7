// Render-state records: one message object stored in a byte stream as a
// self-contained record (magic, version, size, type, stream bytes).
#include "base/qelmscpp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "base/errors.h"
#include "base/protocolkeys.h"

namespace
{

const char kRecordMagic[8] = {'Q', 'E', 'L', 'T', 'R', 'C', 'M', 'S'};
const QELMSInt kRecordVersion = 880;
using qel_base::Protocol::kRecordRaw;
using qel_base::Protocol::kRecordZip;

// zlib's deflate cannot shrink data by more than this factor; an uncompressed
// size beyond it is a damaged record, not something to allocate.
const std::int64_t kMaxInflateRatio = 1032;
// Records are read in pieces of at most this size, so a damaged size field
// costs no more memory than the bytes the file really holds.
const std::size_t kReadChunk = 1 << 20;

QELMSInt ReadBigInt(const unsigned char* p)
{
    QELMSInt v = 0;
    int remaining = 4;
    QELMSStream_ReadInt(&v, p, &remaining);
    return v;
}

void PutBigInt(unsigned char* p, std::uint32_t v)
{
    int remaining = 4;
    QELMSStream_WriteInt(QELMSInt(v), p, &remaining);
}

// Reads exactly n bytes, growing the buffer only as data arrives.
bool ReadBytes(QELMS_Object::InputStream& stream, std::vector<unsigned char>& buffer, std::size_t n)
{
    buffer.clear();
    while (buffer.size() < n)
    {
        std::size_t piece = std::min(kReadChunk, n - buffer.size());
        std::size_t at = buffer.size();
        buffer.resize(at + piece);
        if (!stream.read(buffer.data() + at, piece))
            return false;
    }
    return true;
}

} // namespace

void QELMS_Object::Write(OutputStream& stream, bool noheader, bool /*compress*/)
{
    int n = QELMSStream_Size(&data);
    if (n <= 0)
        QEL_THROW_CODE("Write", qel_base::InvalidDataSize);

    if (!noheader)
    {
        unsigned char header[12];
        std::memcpy(header, kRecordMagic, 8);
        PutBigInt(header + 8, std::uint32_t(kRecordVersion));
        if (!stream.write(header, sizeof(header)))
            QEL_THROW_CODE("Write", qel_base::CannotAccessFileData);
    }

    std::vector<unsigned char> buffer(static_cast<std::size_t>(n));
    int remaining = n;
    int written = QELMSStream_Write(&data, buffer.data(), &remaining);
    if (written != n)
        QEL_THROW_CODE("Write", qel_base::CannotAccessFileData);

    unsigned char sizeAndType[8];
    PutBigInt(sizeAndType, std::uint32_t(n));
    PutBigInt(sizeAndType + 4, kRecordRaw);
    if (!stream.write(sizeAndType, sizeof(sizeAndType)))
        QEL_THROW_CODE("Write", qel_base::CannotAccessFileData);
    if (!stream.write(buffer.data(), buffer.size()))
        QEL_THROW_CODE("Write", qel_base::CannotAccessFileData);
}

void QELMS_Object::Read(InputStream& stream, bool noheader, bool headeronly)
{
    // A previous record may have decoded to a value of any type.
    int err = (data.type == kQELMSType_Object || data.type == kQELMSType_Null) ? QELMSObject_Delete(&data)
                                                                               : QELMSAttr_Delete(&data);
    if (err != 0)
        QEL_THROW_CODE("Read", err);
    data.type = kQELMSType_Object;
    data.size = 0;
    data.ptr = nullptr;

    if (!noheader)
    {
        unsigned char header[12];
        if (!stream.read(header, sizeof(header)))
            QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
        if (std::memcmp(header, kRecordMagic, 8) != 0 || ReadBigInt(header + 8) != kRecordVersion)
            QEL_THROW_CODE("Read", qel_base::InvalidVersion);
    }

    if (headeronly)
        return;

    unsigned char sizeAndType[8];
    if (!stream.read(sizeAndType, sizeof(sizeAndType)))
        QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
    QELMSInt n = ReadBigInt(sizeAndType);
    QELMSType type = QELMSType(ReadBigInt(sizeAndType + 4));
    if (n <= 0)
        QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);

    std::vector<unsigned char> stored;
    std::vector<unsigned char> inflated;
    const unsigned char* items = nullptr;
    int limit = 0;

    if (type == kRecordRaw)
    {
        if (!ReadBytes(stream, stored, std::size_t(n)))
            QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
        items = stored.data();
        limit = n;
    }
    else if (type == kRecordZip)
    {
        unsigned char sizeField[4];
        if (!stream.read(sizeField, sizeof(sizeField)))
            QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
        QELMSInt u = ReadBigInt(sizeField);
        if (u <= 0 || std::int64_t(u) > std::int64_t(n) * kMaxInflateRatio + 64)
            QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
        if (!ReadBytes(stream, stored, std::size_t(n)))
            QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
        inflated.resize(std::size_t(u));
        uLongf produced = uLongf(u);
        if (uncompress(inflated.data(), &produced, stored.data(), uLong(n)) != Z_OK)
            QEL_THROW_CODE("Read", qel_base::UnhandledDataType);
        // Decode only what zlib actually produced.
        items = inflated.data();
        limit = int(produced);
    }
    else
        QEL_THROW_CODE("Read", qel_base::UnhandledDataType);

    QELMSData value = {kQELMSType_Null, 0, nullptr};
    int remaining = limit;
    int consumed = QELMSStream_Read(&value, items, &remaining);
    if (consumed <= 0)
    {
        QELMSAttr_Delete(&value);
        QEL_THROW_CODE("Read", qel_base::CannotAccessFileData);
    }
    data = value;
}
