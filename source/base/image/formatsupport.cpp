#include "base/image/formatsupport.h"

#include "base/fileinputoutput.h"

namespace qel_base
{

namespace formatsupport
{

std::int64_t BytesLeft(IStream* file)
{
    if (file == nullptr)
        return -1;
    if (file->fail())
        return 0; // a failed stream gives nothing more
    const std::int64_t pos = file->tellg();
    if (pos < 0)
        return -1;
    file->seekg(0, IOBase::seek_end);
    const std::int64_t end = file->tellg();
    file->seekg(pos, IOBase::seek_set);
    if (end < pos)
        return -1;
    return end - pos;
}

bool MayHold(IStream* file, std::uint64_t count)
{
    const std::int64_t left = BytesLeft(file);
    return left < 0 || std::uint64_t(left) >= count;
}

int PeekByte(IStream* file)
{
    const int c = file->Read_Byte();
    if (c >= 0)
        file->UnRead_Byte(c);
    return c;
}

bool ReadLine(IStream* file, std::string& line, std::size_t maxLength)
{
    line.clear();
    if (maxLength < 2)
        maxLength = 2; // room for at least one byte, so that every call moves on
    bool any = false;
    for (;;)
    {
        const int c = file->Read_Byte();
        if (c < 0)
            return any;
        any = true;
        if (c == '\n')
            return true;
        if (c == '\r')
        {
            if (PeekByte(file) == '\n')
                file->Read_Byte();
            return true;
        }
        if (line.size() + 1 >= maxLength)
        {
            // Full: this byte begins the next call's line.
            file->UnRead_Byte(c);
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
}

} // namespace formatsupport

} // namespace qel_base
