/*
 * Exercises the record form of QELMS_Object: an optional 12-byte header of magic and version, then
 * a big-endian size, a four-byte type code and the data. Records made by Write go into a byte
 * vector and come back through Read, while damaged or zlib-packed ones are put together by hand
 * and judged by the error code that Read throws. Reads on one stream continue where the last one
 * ended, so record order and stream position are part of what is checked. The last test repeats
 * the round trip over real files.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/qelmscpp.h"
#include "testsupport/tempdir.h"

namespace
{

using Bytes = std::vector<unsigned char>;

class MemoryOutput : public QELMS_Object::OutputStream
{
public:
    bool write(const void* buffer, std::size_t length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        return true;
    }
    Bytes bytes;
};

// A request is served in full or refused with position unchanged. That keeps position at or below
// bytes.size(), so the unsigned subtraction in read cannot wrap. With 3 bytes held and 8 asked
// for, read returns false.
class MemoryInput : public QELMS_Object::InputStream
{
public:
    explicit MemoryInput(Bytes b) : bytes(std::move(b)) {}
    bool read(void* buffer, std::size_t length) override
    {
        if (length > bytes.size() - position)
            return false;
        std::memcpy(buffer, bytes.data() + position, length);
        position += length;
        return true;
    }
    Bytes bytes;
    std::size_t position = 0;
};

QELMS_Object SampleObject()
{
    QELMS_Object obj(qel_base::FourCC("Test"));
    obj.SetInt(qel_base::FourCC("Widt"), 320);
    obj.SetString(qel_base::FourCC("Name"), "scene.qel");
    // These fractions are exact in binary, so ExpectSample can compare the floats with plain
    // equality.
    obj.SetFloatVector(qel_base::FourCC("Colr"), {0.25f, 0.5f, 1.0f});
    return obj;
}

void ExpectSample(const QELMS_Object& obj)
{
    EXPECT_EQ(obj.GetType(kQELMSObjectClassID), qel_base::FourCC("Test"));
    EXPECT_EQ(obj.GetInt(qel_base::FourCC("Widt")), 320);
    EXPECT_EQ(obj.GetString(qel_base::FourCC("Name")), "scene.qel");
    EXPECT_EQ(obj.GetFloatVector(qel_base::FourCC("Colr")), (std::vector<float>{0.25f, 0.5f, 1.0f}));
}

// The highest byte goes first: 880 is 0x370 and is stored as 00 00 03 70.
void PutBig(Bytes& b, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back((unsigned char)(v >> shift));
}

Bytes Header(std::int32_t version = 880)
{
    Bytes b = {'Q', 'E', 'L', 'T', 'R', 'C', 'M', 'S'};
    PutBig(b, std::uint32_t(version));
    return b;
}

// Turns one read into a number that tests can compare: the code of the thrown exception, or 0 when
// Read returns normally.
int ReadCode(Bytes bytes, bool noheader = false)
{
    MemoryInput in(std::move(bytes));
    QELMS_Object obj;
    try
    {
        obj.Read(in, noheader, false);
    }
    catch (const qel_base::Exception& e)
    {
        // The exception has to name Read even when the trouble lies deeper, as with a damaged item
        // inside a sound record.
        EXPECT_STREQ(e.function_name(), "Read");
        return e.error_code();
    }
    return 0;
}

} // namespace

TEST(QelmsRecord, RoundTripWithAndWithoutHeader)
{
    QELMS_Object obj = SampleObject();
    int n = QELMSStream_Size(*obj);

    MemoryOutput out;
    obj.Write(out);
    // 20 is 8 for the magic and 4 each for version, size and type code, which puts the type code
    // at offset 16.
    ASSERT_EQ(out.bytes.size(), std::size_t(20 + n));
    EXPECT_EQ(std::memcmp(out.bytes.data(), "QELTRCMS", 8), 0);
    EXPECT_EQ(std::memcmp(out.bytes.data() + 16, "RAWS", 4), 0);

    MemoryInput in(out.bytes);
    QELMS_Object back;
    back.Read(in);
    ExpectSample(back);
    // Read must consume exactly one record, or the next read on the same stream would start at the
    // wrong byte.
    EXPECT_EQ(in.position, in.bytes.size());

    MemoryOutput bare;
    obj.Write(bare, true);
    // Without the header only the size and the type code, 4 bytes each, precede the value.
    ASSERT_EQ(bare.bytes.size(), std::size_t(8 + n));
    // Read with a header expected, the bare record has its size and type code where the magic
    // should be.
    EXPECT_EQ(ReadCode(bare.bytes), qel_base::InvalidVersion);
    MemoryInput bareIn(bare.bytes);
    QELMS_Object bareBack;
    bareBack.Read(bareIn, true);
    ExpectSample(bareBack);

    // The compress flag is accepted, and changes nothing.
    MemoryOutput compressed;
    obj.Write(compressed, false, true);
    EXPECT_EQ(compressed.bytes, out.bytes);
}

TEST(QelmsRecord, ConsecutiveRecordsAndACutLastOne)
{
    MemoryOutput out;
    QELMS_Object first = SampleObject();
    first.Write(out);
    QELMS_Object second(qel_base::FourCC("Secn"));
    second.SetLong(qel_base::FourCC("Long"), 1234567890123LL);
    second.Write(out);
    Bytes cut = out.bytes;
    // Three bytes fewer leave the first record whole and end the second inside its data.
    cut.resize(cut.size() - 3);

    MemoryInput in(cut);
    QELMS_Object obj;
    obj.Read(in);
    ExpectSample(obj);
    EXPECT_THROW(obj.Read(in), qel_base::Exception);
    // The wrapper never holds a partly decoded value.
    EXPECT_EQ(obj.Type(), kQELMSType_Object);
    // The first read left the sample in obj, so an empty object shows that the failed read dropped
    // the old value too.
    EXPECT_EQ(obj.Size(), 0);
}

TEST(QelmsRecord, GzipRecordMadeByZlib)
{
    QELMS_Object obj = SampleObject();
    int n = QELMSStream_Size(*obj);
    // A GZIP record packs the encoded value alone, so it is produced here without a record around
    // it.
    Bytes item(static_cast<std::size_t>(n));
    int remaining = n;
    ASSERT_EQ(QELMSStream_Write(*obj, item.data(), &remaining), n);

    // compressBound gives the worst case, and compress then stores the real length in packedSize.
    // Without the resize below, the size field would count unused bytes.
    uLongf packedSize = compressBound(uLong(n));
    Bytes packed(packedSize);
    ASSERT_EQ(compress(packed.data(), &packedSize, item.data(), uLong(n)), Z_OK);
    packed.resize(packedSize);

    Bytes rec = Header();
    // The size field counts the packed bytes only. The unpacked size n stands between type code
    // and data and is not included.
    PutBig(rec, std::uint32_t(packed.size()));
    PutBig(rec, qel_base::FourCC("GZIP"));
    PutBig(rec, std::uint32_t(n));
    rec.insert(rec.end(), packed.begin(), packed.end());

    MemoryInput in(rec);
    QELMS_Object back;
    back.Read(in);
    ExpectSample(back);

    // An announced size larger than the data still decodes what zlib produced.
    Bytes larger = Header();
    PutBig(larger, std::uint32_t(packed.size()));
    PutBig(larger, qel_base::FourCC("GZIP"));
    PutBig(larger, std::uint32_t(n + 100));
    larger.insert(larger.end(), packed.begin(), packed.end());
    EXPECT_EQ(ReadCode(larger), 0);

    // Too small an announced size, and data that is no zlib stream.
    Bytes smaller = Header();
    PutBig(smaller, std::uint32_t(packed.size()));
    PutBig(smaller, qel_base::FourCC("GZIP"));
    // Room for one byte fewer than zlib produces: the read must fail, not deliver a shortened
    // value.
    PutBig(smaller, std::uint32_t(n - 1));
    smaller.insert(smaller.end(), packed.begin(), packed.end());
    EXPECT_EQ(ReadCode(smaller), qel_base::UnhandledDataType);

    Bytes garbage = Header();
    PutBig(garbage, 4);
    PutBig(garbage, qel_base::FourCC("GZIP"));
    PutBig(garbage, 16);
    // A zlib stream needs 8 in the low four bits of its first byte. In 0xDE they are 14.
    PutBig(garbage, 0xDEADBEEF);
    EXPECT_EQ(ReadCode(garbage), qel_base::UnhandledDataType);
}

TEST(QelmsRecord, DamagedRecordsAreRefused)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        int code;
    };
    // Writes n as given, whatever the tail really holds, so a case can announce 100 bytes and
    // supply 8. For GZIP the tail opens with the unpacked size.
    auto rec = [](std::int32_t version, std::int32_t n, const char* type, Bytes tail)
    {
        Bytes b = Header(version);
        PutBig(b, std::uint32_t(n));
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // This record ends after the version. Getting InvalidVersion and not CannotAccessFileData
    // shows that the magic is rejected before the size field is needed.
    Bytes badMagic = Header();
    badMagic[0] = 'X';
    Bytes nullItem = {'N', 'U', 'L', 'L', 0, 0, 0, 0};
    // The damaged item has a correct record size of 12, but its list claims 0x7F000000 entries
    // with four bytes left, so the refusal has to come from decoding the value.
    const Case cases[] = {
        {"version 881", rec(881, 8, "RAWS", nullItem), qel_base::InvalidVersion},
        {"bad magic", badMagic, qel_base::InvalidVersion},
        {"short header", Bytes{'Q', 'E', 'L'}, qel_base::CannotAccessFileData},
        {"size 0", rec(880, 0, "RAWS", {}), qel_base::CannotAccessFileData},
        {"negative size", rec(880, -5, "RAWS", nullItem), qel_base::CannotAccessFileData},
        {"unknown type", rec(880, 8, "ZSTD", nullItem), qel_base::UnhandledDataType},
        {"data cut short", rec(880, 100, "RAWS", nullItem), qel_base::CannotAccessFileData},
        // A size field claiming 2 GiB with a few bytes behind it allocates nothing large.
        {"huge size", rec(880, 0x7FFFFFFF, "RAWS", nullItem), qel_base::CannotAccessFileData},
        {"gzip size 0", rec(880, 4, "GZIP", {0, 0, 0, 0, 1, 2, 3, 4}), qel_base::CannotAccessFileData},
        {"gzip bomb size", rec(880, 4, "GZIP", {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}),
         qel_base::CannotAccessFileData},
        {"damaged item", rec(880, 12, "RAWS", {'L', 'I', 'S', 'T', 0x7F, 0, 0, 0, 1, 2, 3, 4}),
         qel_base::CannotAccessFileData},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadCode(c.bytes), c.code) << c.what;
}

TEST(QelmsRecord, HeaderOnlyStopsAtTheSizeField)
{
    MemoryOutput out;
    SampleObject().Write(out);
    MemoryInput in(out.bytes);
    // Starts filled, so that the empty object below proves a header-only read discards the old
    // value.
    QELMS_Object obj = SampleObject();
    obj.Read(in, false, true);
    // 8 bytes of magic and 4 of version are consumed, so a caller could read the size next.
    EXPECT_EQ(in.position, 12u);
    EXPECT_EQ(obj.Type(), kQELMSType_Object);
    EXPECT_EQ(obj.Size(), 0);
}

TEST(QelmsRecord, ListRecordThenObjectRecord)
{
    // A record may hold any value; reading the next one frees it properly.
    Bytes listItem = {'L', 'I', 'S', 'T', 0, 0, 0, 1, 'I', 'N', 'T', '4', 0, 0, 0, 4, 0, 0, 0, 9};
    Bytes stream = Header();
    // The size is 20: LIST and a count of 1, then INT4, a length of 4 and the value 9.
    PutBig(stream, std::uint32_t(listItem.size()));
    PutBig(stream, qel_base::FourCC("RAWS"));
    stream.insert(stream.end(), listItem.begin(), listItem.end());
    MemoryOutput out;
    SampleObject().Write(out);
    stream.insert(stream.end(), out.bytes.begin(), out.bytes.end());

    MemoryInput in(stream);
    QELMS_Object obj;
    obj.Read(in);
    EXPECT_EQ(obj.Type(), kQELMSType_List);
    obj.Read(in);
    ExpectSample(obj);
}

TEST(QelmsRecord, ThroughFileStreams)
{
    qel_test::TempDir temp("qelrecord");
    std::string name = temp.At("state.dat");
    // Widening byte by byte keeps the name intact as long as the path is ASCII.
    qel_base::UCS2String wide(name.begin(), name.end());

    {
        // The block ends the writer's life before the same file is opened for reading.
        qel_base::OStream file(0);
        ASSERT_TRUE(file.open(wide));
        QELMS_Object::OutputStreamT<qel_base::OStream> out(file);
        SampleObject().Write(out);
        SampleObject().Write(out);
    }
    {
        qel_base::IStream file(0);
        ASSERT_TRUE(file.open(wide));
        QELMS_Object::InputStreamT<qel_base::IStream> in(file);
        QELMS_Object obj;
        obj.Read(in);
        ExpectSample(obj);
        obj.Read(in);
        ExpectSample(obj);
        // Only two records were written. Reaching the end of the file throws and does not pass as
        // an empty object.
        EXPECT_THROW(obj.Read(in), qel_base::Exception);
    }
}
