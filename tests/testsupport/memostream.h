// An output stream that collects what is written in memory, optionally
// failing once a given number of bytes has been accepted (a full disk).
#ifndef QEL_TESTS_TESTSUPPORT_MEMOSTREAM_H
#define QEL_TESTS_TESTSUPPORT_MEMOSTREAM_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/fileinputoutput.h"

namespace qel_test
{

class MemOStream : public qel_base::OStream
{
public:
    explicit MemOStream(std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : qel_base::OStream(0), limit(capacity)
    {
        cookie_io_functions_t io = {nullptr, &MemOStream::Write, &MemOStream::Seek, nullptr};
        m_File = fopencookie(this, "w", io);
        if (m_File != nullptr)
        {
            // Unbuffered, so that a failure shows at the write that meets it.
            std::setvbuf(m_File, nullptr, _IONBF, 0);
            m_Fail = false;
        }
    }

    const std::vector<std::uint8_t>& Bytes() const { return bytes; }

private:
    static ssize_t Write(void* cookie, const char* buffer, size_t size)
    {
        MemOStream* self = static_cast<MemOStream*>(cookie);
        const std::size_t room = self->limit - self->bytes.size();
        const std::size_t n = size < room ? size : room;
        self->bytes.insert(self->bytes.end(), buffer, buffer + n);
        // Short counts report the failure, 0 included: a negative result
        // would let the C library count the whole block as written.
        return ssize_t(n);
    }

    // Only the position queries of tellg: every seek must land at the end.
    static int Seek(void* cookie, off64_t* offset, int whence)
    {
        MemOStream* self = static_cast<MemOStream*>(cookie);
        const off64_t end = off64_t(self->bytes.size());
        const off64_t target = whence == SEEK_SET ? *offset : end + *offset;
        if (target != end)
            return -1;
        *offset = end;
        return 0;
    }

    std::size_t limit;
    std::vector<std::uint8_t> bytes;
};

} // namespace qel_test

#endif
