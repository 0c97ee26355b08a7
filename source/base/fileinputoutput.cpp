/*
 * Moves bytes between callers and either stdio files or constant memory blocks, and controls how a
 * named stream comes into being. Creation asks the platform base for an unopened stream, consults
 * the session's access check, then opens it; a null result or an exception leaves nothing for the
 * caller to free. File streams share the FILE pointer and failure flag held in their base class,
 * and each call tests them before touching stdio or reports through them afterwards. Memory
 * streams leave the FILE pointer null and replace the input calls with position arithmetic. The
 * path helpers at the end use names and file status alone.
 */
#include "base/fileinputoutput.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/font/fonts.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"

namespace qel_base
{

static_assert(sizeof(off_t) == 8, "streams need 64-bit file offsets");

namespace
{

constexpr unsigned int kTrueTypeFontFile = 23;
constexpr std::size_t kPrintfBufferSize = 1024;

bool IsStandardStream(const std::FILE* f)
{
    return f == stdin || f == stdout || f == stderr;
}

// ASCII case-insensitive comparison of a 16-bit name with a lower-case word.
bool NameIs(const UCS2String& name, const char* word)
{
    // The lengths are compared first, so a prefix such as "std" or a longer name such as "stdin2"
    // does not match. Only A to Z are folded, which means word itself has to be lower case.
    const std::size_t n = std::strlen(word);
    if (name.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
    {
        UCS2 u = name[i];
        if (u >= u'A' && u <= u'Z')
            u = UCS2(u - u'A' + u'a');
        if (u != UCS2(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// Opens through the session's opener, refusing folders: the C library opens
// a folder for reading, and every read from it then fails.
std::FILE* OpenFile(const UCS2String& name, const char* mode)
{
    std::FILE* f = vov::vovFOpen(name, mode);
    if (f == nullptr)
        return nullptr;
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode))
    {
        std::fclose(f);
        // The append path of IOBase::open creates a file only on ENOENT. Setting errno after
        // fclose, which may change it, keeps a folder from being taken for a missing file.
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

bool IsLineEnd(int c)
{
    return c == '\r' || c == '\n';
}

int Partner(int c)
{
    // Expects a line-end character: CR LF and LF CR then count as one line end, while LF LF stays
    // two because LF is not its own partner.
    return c == '\r' ? '\n' : '\r';
}

} // namespace

// ---------------------------------------------------------------------------
// IOBase

IOBase::IOBase(unsigned int dir, unsigned int type)
    : m_Fail(true), m_File(nullptr), m_FileType(type), m_Direction(dir)
{
}

IOBase::~IOBase()
{
    IOBase::close();
}

void IOBase::OutputFailed(int error)
{
    m_Fail = true;
    // The first cause is kept, since later errors tend to follow from it. EIO stands in for a zero
    // errno, so error() does not read 0 after a failed output.
    if (m_Error == 0)
        m_Error = error != 0 ? error : EIO;
}

bool IOBase::open(const UCS2String& name, unsigned int mode)
{
    // close() also sets the failure flag, so each early return below leaves the stream failed
    // without setting it again.
    close();
    m_Name = name;
    m_Error = 0;

    const bool appending = (mode & append) != 0;

    // A reserved name that does not suit the direction or comes with append is refused instead of
    // being looked up on disk. A stream of direction io gets none of the three.
    std::FILE* standard = nullptr;
    bool isStandard = true;
    if (NameIs(name, "stdin"))
        standard = (!appending && m_Direction == input) ? stdin : nullptr;
    else if (NameIs(name, "stdout"))
        standard = (!appending && m_Direction == output) ? stdout : nullptr;
    else if (NameIs(name, "stderr"))
        standard = (!appending && m_Direction == output) ? stderr : nullptr;
    else
        isStandard = false;
    if (isStandard)
    {
        if (standard == nullptr)
            return false;
        m_File = standard;
        m_Fail = false;
        return true;
    }

    std::FILE* f = nullptr;
    if (appending)
    {
        errno = 0;
        // Update mode keeps the existing bytes and, unlike the append mode of stdio, lets a later
        // seekg move back and overwrite them; the seek to the end only sets the starting position.
        f = OpenFile(name, "r+b");
        // Create only a file that does not exist: "w+b" truncates, and a file
        // that exists but cannot be opened for update must keep its data.
        if (f == nullptr && errno == ENOENT)
            f = OpenFile(name, "w+b");
        if (f == nullptr)
            return false;
        if (::fseeko(f, 0, SEEK_END) != 0)
        {
            std::fclose(f);
            return false;
        }
    }
    else
    {
        const char* fmode = nullptr;
        switch (m_Direction)
        {
        case input:
            fmode = "rb";
            break;
        case output:
            fmode = "wb";
            break;
        case io:
            fmode = "w+b";
            break;
        default:
            return false;
        }
        f = OpenFile(name, fmode);
        if (f == nullptr)
            return false;
    }

    m_File = f;
    m_Fail = false;
    return true;
}

bool IOBase::close()
{
    bool ok = true;
    if (m_File != nullptr)
    {
        if (IsStandardStream(m_File))
        {
            if (m_File != stdin)
                std::fflush(m_File);
        }
        else
        {
            // fclose writes out what is still buffered, so a full disk may show up only here.
            // errno is cleared first so that a stale value is not recorded as the cause.
            errno = 0;
            ok = std::fclose(m_File) == 0;
            if (!ok)
                OutputFailed(errno);
        }
        m_File = nullptr;
    }
    // Freed only once the file that used it is closed.
    m_Buffer.reset();
    m_Fail = true;
    return ok;
}

IOBase& IOBase::read(void* buffer, std::size_t count)
{
    if (!m_Fail && count != 0)
    {
        if (m_File == nullptr || buffer == nullptr || std::fread(buffer, 1, count, m_File) != count)
            m_Fail = true;
    }
    return *this;
}

IOBase& IOBase::write(const void* buffer, std::size_t count)
{
    if (!m_Fail && count != 0)
    {
        if (m_File == nullptr || buffer == nullptr)
            OutputFailed(EBADF);
        else
        {
            errno = 0;
            if (std::fwrite(buffer, 1, count, m_File) != count)
                OutputFailed(errno);
        }
    }
    return *this;
}

IOBase& IOBase::seekg(std::int64_t offset, unsigned int whence)
{
    if (!m_Fail)
    {
        int origin;
        switch (whence)
        {
        case seek_set:
            origin = SEEK_SET;
            break;
        case seek_cur:
            origin = SEEK_CUR;
            break;
        case seek_end:
            origin = SEEK_END;
            break;
        default:
            m_Fail = true;
            return *this;
        }
        if (m_File == nullptr || ::fseeko(m_File, static_cast<off_t>(offset), origin) != 0)
            m_Fail = true;
    }
    return *this;
}

std::int64_t IOBase::tellg() const
{
    if (m_File == nullptr)
        return -1;
    return static_cast<std::int64_t>(::ftello(m_File));
}

IOBase& IOBase::flush()
{
    errno = 0;
    if (m_File != nullptr && std::fflush(m_File) != 0)
        OutputFailed(errno);
    return *this;
}

bool IOBase::SetBuffer(std::size_t size)
{
    if (m_File == nullptr || IsStandardStream(m_File) || size == 0)
        return false;
    // The FILE keeps using this memory after the call, so ownership moves to m_Buffer only once
    // setvbuf has accepted it; on a refusal the block is freed here.
    std::unique_ptr<char[]> buffer(new char[size]);
    if (std::setvbuf(m_File, buffer.get(), _IOFBF, size) != 0)
        return false;
    m_Buffer = std::move(buffer);
    return true;
}

bool IOBase::eof() const
{
    // Memory streams have no FILE and end up here, so for them the flag doubles as the end-of-file
    // sign.
    if (m_File == nullptr)
        return m_Fail;
    return std::feof(m_File) != 0;
}

// ---------------------------------------------------------------------------
// IStream

IStream::IStream(unsigned int type) : IOBase(input, type) {}

IStream::~IStream() {}

int IStream::Read_Byte()
{
    if (m_Fail || m_File == nullptr)
        return -1;
    const int c = std::fgetc(m_File);
    if (c == EOF)
    {
        // The end of the file is no failure; a read error is.
        if (std::ferror(m_File))
            m_Fail = true;
        return -1;
    }
    return c;
}

IStream& IStream::UnRead_Byte(int c)
{
    if (!m_Fail)
    {
        if (m_File == nullptr || c < 0 || std::ungetc(c & 0xFF, m_File) == EOF)
            m_Fail = true;
    }
    return *this;
}

IStream& IStream::getline(char* buffer, std::size_t size)
{
    if (m_Fail)
        return *this;
    if (m_File == nullptr)
    {
        m_Fail = true;
        return *this;
    }

    // One byte is read ahead of the buffer check, so the end of the file is reported even when
    // size is 0; otherwise the byte goes back.
    int c = std::fgetc(m_File);
    if (c == EOF)
    {
        m_Fail = true;
        return *this;
    }
    if (size == 0 || buffer == nullptr)
    {
        std::ungetc(c, m_File);
        return *this;
    }

    // With size 4, the input "abcdef" and LF gives "abc", then "def"; the LF is consumed by the
    // second call because the line-end test comes before the full-buffer test.
    std::size_t n = 0;
    for (;;)
    {
        if (c == EOF)
        {
            if (std::ferror(m_File))
                m_Fail = true;
            break;
        }
        if (IsLineEnd(c))
        {
            const int d = std::fgetc(m_File);
            if (d != EOF && d != Partner(c))
                std::ungetc(d, m_File);
            break;
        }
        if (n == size - 1)
        {
            // The line does not fit: the rest stays for the next call. A line
            // end right after a full buffer still ends this line.
            std::ungetc(c, m_File);
            break;
        }
        buffer[n++] = static_cast<char>(c);
        c = std::fgetc(m_File);
    }
    buffer[n] = '\0';
    return *this;
}

int IStream::Read_Short()
{
    unsigned char b[2] = {0, 0};
    read(b, sizeof(b));
    if (m_Fail)
        return 0;
    // Copying into a signed type keeps the sign: the bytes FF FF give -1. A failed read also gives
    // 0, so the caller has to check fail() to tell it from a stored zero.
    std::int16_t v;
    std::memcpy(&v, b, sizeof(v));
    return v;
}

int IStream::Read_Int()
{
    unsigned char b[4] = {0, 0, 0, 0};
    read(b, sizeof(b));
    if (m_Fail)
        return 0;
    std::int32_t v;
    std::memcpy(&v, b, sizeof(v));
    return v;
}

// ---------------------------------------------------------------------------
// OStream

OStream::OStream(unsigned int type) : IOBase(output, type) {}

OStream::~OStream() {}

OStream& OStream::printf(const char* format, ...)
{
    if (m_Fail || format == nullptr)
        return *this;
    char buffer[kPrintfBufferSize];
    va_list ap;
    va_start(ap, format);
    // The size passed is 1023, terminator included, so at most 1022 characters are stored, while r
    // is the untruncated length. For r = 2000 the minimum picks 1022; without it write would read
    // past the text. A negative r, a formatting error, writes nothing and leaves the flag alone.
    const int r = std::vsnprintf(buffer, kPrintfBufferSize - 1, format, ap);
    va_end(ap);
    if (r > 0)
        write(buffer, std::min<std::size_t>(std::size_t(r), kPrintfBufferSize - 2));
    return *this;
}

// ---------------------------------------------------------------------------
// IMemStream

IMemStream::IMemStream(int fontnum) : IStream(kTrueTypeFontFile)
{
    switch (fontnum)
    {
    case 1:
        m_Data = font_timrom;
        m_Size = font_timrom_size;
        break;
    case 2:
        m_Data = font_cyrvetic;
        m_Size = font_cyrvetic_size;
        break;
    case 3:
        m_Data = font_crystal;
        m_Size = font_crystal_size;
        break;
    default:
        m_Data = font_qellogo;
        m_Size = font_qellogo_size;
        break;
    }
    m_Pos = 0;
    m_Fail = AtEnd();
}

IMemStream::IMemStream(const unsigned char* data, std::uint64_t size, unsigned int type)
    : IStream(type), m_Size(data != nullptr ? size : 0), m_Pos(0), m_Data(data)
{
    // A null block was given size 0 above, so it starts out failed and m_Data is not read.
    m_Fail = AtEnd();
}

IMemStream::~IMemStream() {}

bool IMemStream::open(const UCS2String&, unsigned int)
{
    return true;
}

bool IMemStream::close()
{
    return true;
}

IOBase& IMemStream::read(void* buffer, std::size_t count)
{
    if (m_Fail)
        return *this;
    // Comparing with the remaining size avoids the overflow that m_Pos + count could have, and the
    // first test keeps the subtraction from wrapping. At position 8 of 10, a count of 3 fails and
    // leaves the position at 8.
    if (m_Pos > m_Size || count > m_Size - m_Pos || (count != 0 && buffer == nullptr))
    {
        m_Fail = true;
        return *this;
    }
    if (count != 0)
        std::memcpy(buffer, m_Data + m_Pos, count);
    // Reading exactly up to the end leaves the flag clear, unlike Read_Byte; the next byte asked
    // for then fails.
    m_Pos += count;
    return *this;
}

IOBase& IMemStream::seekg(std::int64_t offset, unsigned int whence)
{
    // Unsigned arithmetic: an offset before the start wraps to a position far
    // past the end, which leaves the stream failed.
    const std::uint64_t off = static_cast<std::uint64_t>(offset);
    switch (whence)
    {
    case seek_set:
        m_Pos = off;
        break;
    case seek_cur:
        m_Pos += off;
        break;
    case seek_end:
        // The offset counts back from the end: with size 100, an offset of 4 gives 96. The file
        // streams add it instead, so they need -4 for the same place.
        m_Pos = m_Size - off;
        break;
    default:
        break;
    }
    // Recomputed without looking at the old flag, so a seek to a position inside the block revives
    // a failed stream.
    m_Fail = AtEnd();
    return *this;
}

std::int64_t IMemStream::tellg() const
{
    return static_cast<std::int64_t>(m_Pos);
}

int IMemStream::Read_Byte()
{
    if (m_Fail)
        return -1;
    if (AtEnd())
    {
        m_Fail = true;
        return -1;
    }
    // The last byte is returned as valid although the flag is set with it, so callers should test
    // the result for -1 rather than the flag.
    const int c = m_Data[m_Pos++];
    m_Fail = AtEnd();
    return c;
}

IStream& IMemStream::UnRead_Byte(int)
{
    // At position 0 the subtraction wraps to the largest 64-bit value, which counts as past the
    // end and sets the flag.
    --m_Pos;
    m_Fail = AtEnd();
    return *this;
}

IStream& IMemStream::getline(char* buffer, std::size_t size)
{
    // The rules of the file streams' getline, over the block.
    if (m_Fail)
        return *this;
    if (AtEnd())
    {
        m_Fail = true;
        return *this;
    }
    if (size == 0 || buffer == nullptr)
        return *this;
    std::size_t n = 0;
    while (!AtEnd())
    {
        const int c = m_Data[m_Pos];
        if (IsLineEnd(c))
        {
            ++m_Pos;
            if (!AtEnd() && m_Data[m_Pos] == Partner(c))
                ++m_Pos;
            break;
        }
        if (n == size - 1)
            break;
        buffer[n++] = static_cast<char>(c);
        ++m_Pos;
    }
    buffer[n] = '\0';
    return *this;
}

// ---------------------------------------------------------------------------
// Stream creation

namespace
{

[[noreturn]] void RaiseRefusal(const char* function, const char* what, const UCS2String& name)
{
    const std::string msg =
        std::string("IO Restrictions prohibit ") + what + " access to '" + UCS2toUTF8(name) + "'";
    throw Exception(function, __FILE__, __LINE__, CannotOpenFile, msg.c_str());
}

// Every file stream comes from the platform base; without one the caller
// would only see a failed open and look for the fault in the file.
[[noreturn]] void RaiseNoPlatformBase(const char* function, const UCS2String& name)
{
    const std::string msg =
        std::string("No platform base is installed to create a stream for '") + UCS2toUTF8(name) + "'";
    throw Exception(function, __FILE__, __LINE__, CannotOpenFile, msg.c_str());
}

} // namespace

IStream* NewIStream(const Path& path, unsigned int type)
{
    PlatformBase* platform = PlatformBase::self;
    if (platform == nullptr)
        RaiseNoPlatformBase("NewIStream", path());
    // Held in a unique_ptr so that the stream is freed if the access check throws or the open
    // fails; release() passes it on only after success.
    std::unique_ptr<IStream> stream(platform->CreateIStream(type));
    if (!stream)
        return nullptr;
    const UCS2String name = path();
    if (!vov::Allow_File_Read(name.c_str(), type))
        RaiseRefusal("NewIStream", "read", name);
    if (!stream->open(name, IOBase::none))
        return nullptr;
    return stream.release();
}

OStream* NewOStream(const Path& path, unsigned int type, bool append)
{
    PlatformBase* platform = PlatformBase::self;
    if (platform == nullptr)
        RaiseNoPlatformBase("NewOStream", path());
    std::unique_ptr<OStream> stream(platform->CreateOStream(type));
    if (!stream)
        return nullptr;
    const UCS2String name = path();
    if (!vov::Allow_File_Write(name.c_str(), type))
        RaiseRefusal("NewOStream", "write", name);
    if (!stream->open(name, append ? IOBase::append : IOBase::none))
        return nullptr;
    return stream.release();
}

// ---------------------------------------------------------------------------
// File-name helpers

UCS2String GetFileExtension(const Path& p)
{
    const UCS2String file = p.GetFile();
    const std::size_t pos = file.rfind(u'.');
    // "a.tar.gz" gives ".gz" here and "a.tar" from GetFileName; ".rc" gives ".rc" and an empty
    // name.
    return pos == UCS2String::npos ? UCS2String() : file.substr(pos);
}

UCS2String GetFileName(const Path& p)
{
    const UCS2String file = p.GetFile();
    const std::size_t pos = file.rfind(u'.');
    return pos == UCS2String::npos ? file : file.substr(0, pos);
}

namespace
{

// Status of a named file without opening it: opening a named pipe blocks
// until a writer comes, and opening a device may act on it.
bool StatReadable(const Path& p, struct stat& st)
{
    const UCS2String name = p();
    // A zero character would end the C string early, and stat would then describe a different
    // file.
    if (name.empty() || name.find(u'\0') != UCS2String::npos)
        return false;
    const std::string bytes = UCS2toUTF8(name);
    return ::stat(bytes.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(bytes.c_str(), R_OK) == 0;
}

} // namespace

bool CheckIfFileExists(const Path& p)
{
    struct stat st;
    return StatReadable(p, st);
}

std::int64_t GetFileLength(const Path& p)
{
    struct stat st;
    if (!StatReadable(p, st) || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

} // namespace qel_base
