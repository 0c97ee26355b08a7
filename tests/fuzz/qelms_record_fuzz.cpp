// Reads render-state records from arbitrary bytes until one fails, and
// checks that every record read is written back in a stable form.
//
// Input: one control byte, then the record bytes. Bit 0 of the control byte
// reads every record without its header (magic and version), bit 1 takes a
// header-only read first, as a reader checking a file's start does. The
// control byte is kept apart so that the records themselves start at the
// magic: a flag taken from the record's first byte would send every seed
// that starts with "Q" down the header-less path, where it fails at once.
//
// The oracle: a record read is written (header-less) and read back twice.
// Reading puts attributes in reverse order, so two round trips give the
// first writing's bytes again; any difference is a fault in the reader or
// the writer. Values the writer refuses (a locked object) end the check.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/qelmscpp.h"

namespace
{

class FuzzInput : public QELMS_Object::InputStream
{
public:
    FuzzInput(const std::uint8_t* d, std::size_t s) : data(d), size(s) {}
    bool read(void* buffer, std::size_t length) override
    {
        if (length > size - position)
            return false;
        if (length != 0)
            std::memcpy(buffer, data + position, length);
        position += length;
        return true;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

class BufferOutput : public QELMS_Object::OutputStream
{
public:
    bool write(const void* buffer, std::size_t length) override
    {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

// The record's bytes as written without header; false when the writer
// refuses the value.
bool WriteRecord(QELMS_Object& obj, std::vector<std::uint8_t>& out)
{
    BufferOutput sink;
    try
    {
        obj.Write(sink, true);
    }
    catch (const qel_base::Exception&)
    {
        return false;
    }
    out.swap(sink.bytes);
    return true;
}

void ReadBack(const std::vector<std::uint8_t>& bytes, QELMS_Object& obj)
{
    FuzzInput in(bytes.data(), bytes.size());
    try
    {
        obj.Read(in, true, false);
    }
    catch (const qel_base::Exception&)
    {
        // What the writer wrote must read back.
        __builtin_trap();
    }
}

void CheckRoundTrip(QELMS_Object& obj)
{
    std::vector<std::uint8_t> first;
    if (!WriteRecord(obj, first))
        return;
    QELMS_Object once;
    ReadBack(first, once);
    std::vector<std::uint8_t> second;
    if (!WriteRecord(once, second) || second.size() != first.size())
        __builtin_trap();
    QELMS_Object twice;
    ReadBack(second, twice);
    std::vector<std::uint8_t> third;
    if (!WriteRecord(twice, third) || third != first)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool noheader = (data[0] & 1) != 0;
    const bool headerfirst = (data[0] & 2) != 0;
    FuzzInput in(data + 1, size - 1);
    QELMS_Object obj;
    try
    {
        if (headerfirst)
            obj.Read(in, false, true);
        for (int i = 0; i < 64; i++)
        {
            obj.Read(in, noheader, false);
            CheckRoundTrip(obj);
        }
    }
    catch (const qel_base::Exception&)
    {
    }
    return 0;
}
