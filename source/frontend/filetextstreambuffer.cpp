#include "frontend/filetextstreambuffer.h"

namespace qel_frontend
{

namespace
{
// File type of text files.
constexpr unsigned int kTextFileType = 17;
} // namespace

FileTextStreamBuffer::FileTextStreamBuffer(const qel_base::UCS2* filename, bool append)
    : qel_base::TextStreamBuffer(8192, 80), stream(new qel_base::OTextStream(filename, kTextFileType, append))
{
}

FileTextStreamBuffer::~FileTextStreamBuffer()
{
    flush();
    stream->flush();
}

void FileTextStreamBuffer::lineoutput(const char* str, unsigned int chars)
{
    if (str == nullptr)
        chars = 0;
    stream->printf("%.*s\n", int(chars), str != nullptr ? str : "");
    stream->flush();
}

} // namespace qel_frontend
