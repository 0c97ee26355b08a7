/*
 * Turns byte streams into text and back. Reading works on a buffer that is refilled as soon as its
 * last byte is taken, so an empty buffer stands for the end of the input. The inline getchar in
 * the header serves the common case and leaves line ends and the last buffered byte to
 * getcharSlow, which folds and counts them. Refills and seeks rely on one relation: the valid
 * bytes end at file offset curpos, where the stream itself stands. OTextStream keeps no text of
 * its own and hands each byte or formatted text straight to its stream.
 */
#include "base/textstream.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/errors.h"
#include "base/path.h"

namespace qel_base
{

namespace
{

constexpr int kCR = '\r';
constexpr int kLF = '\n';
constexpr std::size_t kFormatBufferSize = 1024;

// The serial of the next text stream opened for reading.
std::atomic<std::uint64_t> nextSerial{1};

// Called while the constructor's stream is still null. The destructor does not run for a
// half-built object, but nothing is left to free.
[[noreturn]] void RaiseCannotOpen(const char* function, const UCS2* name, const char* tail)
{
    const std::string msg = std::string("Cannot open file '") + UCS2toUTF8(UCS2String(name)) + tail;
    throw Exception(function, __FILE__, __LINE__, CannotOpenFile, msg.c_str());
}

} // namespace

// ---------------------------------------------------------------------------
// ITextStream

ITextStream::ITextStream(const UCS2* sname, unsigned int stype) : stream(nullptr)
{
    if (sname == nullptr)
        QEL_THROW_CODE("ITextStream", InvalidParameter);
    stream = NewIStream(Path(sname), stype);
    if (stream == nullptr)
        RaiseCannotOpen("ITextStream", sname, "' for input.");
    filename = sname;
    Init();
}

ITextStream::ITextStream(const UCS2* sname, IStream* sstream) : stream(nullptr)
{
    if (sname == nullptr || sstream == nullptr)
        QEL_THROW_CODE("ITextStream", InvalidParameter);
    stream = sstream;
    filename = sname;
    Init();
}

ITextStream::~ITextStream()
{
    delete stream;
}

void ITextStream::Init()
{
    lineno = 1;
    serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    fills = 0;
    bufferoffset = 0;
    maxbufferoffset = 0;
    curpos = 0;
    ungetbuffer = -1;

    // The length is measured once, here. Bytes appended to the file later are not read, because
    // RefillBuffer asks for nothing beyond filelength.
    stream->seekg(0, IOBase::seek_end);
    const std::int64_t len = stream->tellg();
    stream->seekg(0, IOBase::seek_set);
    // An input without a length (a pipe) reads as empty.
    filelength = len > 0 ? static_cast<std::uint64_t>(len) : 0;

    // Has to come last: it needs filelength and the cleared offsets, and without it getcharSlow
    // would take the empty buffer for the end.
    RefillBuffer();
}

void ITextStream::RefillBuffer()
{
    // Counted even when nothing can be read, so a ReadMark taken before this call no longer equals
    // a new one.
    ++fills;
    if (bufferoffset < maxbufferoffset)
    {
        // Keep the unread bytes: read again from the first of them.
        curpos = curpos - maxbufferoffset + bufferoffset;
        stream->seekg(static_cast<std::int64_t>(curpos), IOBase::seek_set);
    }

    bufferoffset = 0;
    maxbufferoffset = 0;
    // Testing curpos first keeps the unsigned subtraction from wrapping. With a filelength of
    // 100000 and curpos at 65536, the fill asks for 34464 bytes.
    const std::uint64_t want = curpos < filelength ? std::min(filelength - curpos, kBufferSize) : 0;
    if (want == 0)
        return;

    stream->read(buffer, static_cast<std::size_t>(want));
    std::uint64_t got = want;
    if (stream->fail())
    {
        // A short read: only the bytes that arrived are valid.
        const std::int64_t pos = stream->tellg();
        // If 1000 bytes were wanted at offset 5000 and the stream now stands at 5300, got becomes
        // 300; without a usable position it stays 0.
        got = 0;
        if (pos >= 0 && static_cast<std::uint64_t>(pos) > curpos)
            got = std::min(static_cast<std::uint64_t>(pos) - curpos, want);
    }
    maxbufferoffset = got;
    curpos += got;
}

int ITextStream::getcharSlow()
{
    int chr;
    if (ungetbuffer != -1)
    {
        // Already folded: a pushed-back line end must not swallow the next
        // byte as its partner.
        chr = ungetbuffer;
        ungetbuffer = -1;
        // ungetchar took this line off the count, so reading the line end again adds it back.
        if (chr == kLF)
            ++lineno;
    }
    else
    {
        if (bufferoffset >= maxbufferoffset)
            return -1;
        chr = buffer[bufferoffset++];
        if (chr == kCR || chr == kLF)
        {
            // The partner of a line end in the last buffered byte shows only after a refill.
            // Without it, a CR LF split between two fills would count as two lines.
            if (bufferoffset >= maxbufferoffset)
                RefillBuffer();
            if (bufferoffset < maxbufferoffset && buffer[bufferoffset] == (chr == kCR ? kLF : kCR))
                ++bufferoffset;
            ++lineno;
            chr = kLF;
        }
    }

    // eof() is const and cannot refill, so the next bytes are fetched now for it to tell the end.
    if (bufferoffset >= maxbufferoffset)
        RefillBuffer();

    return chr;
}

bool ITextStream::eof() const
{
    if (ungetbuffer != -1)
        return false;
    if (bufferoffset >= maxbufferoffset || stream->fail())
        return true;
    return stream->eof();
}

bool ITextStream::seekg(FilePos pos)
{
    // A position inside the buffer, or just behind it (the end of a memory
    // stream, which cannot be sought to, is such a position).
    if (curpos - maxbufferoffset < pos.offset && pos.offset <= curpos)
    {
        // With curpos 70000 and 4464 valid bytes the buffer starts at 65536, so offset 65540 gives
        // 4464 - 4460 = 4. Offset 65536 itself fails the strict comparison above and goes through
        // the stream.
        bufferoffset = maxbufferoffset - (curpos - pos.offset);
        lineno = pos.lineno;
        ungetbuffer = -1;
        if (bufferoffset >= maxbufferoffset)
            RefillBuffer();
        return true;
    }

    stream->seekg(static_cast<std::int64_t>(pos.offset), IOBase::seek_set);
    if (stream->fail())
    {
        const std::int64_t at = stream->tellg();
        if (at >= 0 && static_cast<std::uint64_t>(at) != curpos)
        {
            // The buffer no longer lies behind the file position.
            ++fills;
            curpos = static_cast<std::uint64_t>(at);
            bufferoffset = 0;
            maxbufferoffset = 0;
        }
        return false;
    }

    // Set only after the seek has succeeded, so a failed one keeps the line number and the
    // pushed-back character.
    lineno = pos.lineno;
    ungetbuffer = -1;
    curpos = pos.offset;
    bufferoffset = 0;
    maxbufferoffset = 0;
    RefillBuffer();
    return true;
}

// ---------------------------------------------------------------------------
// OTextStream

OTextStream::OTextStream(const UCS2* sname, unsigned int stype, bool append) : stream(nullptr)
{
    if (sname == nullptr)
        QEL_THROW_CODE("OTextStream", InvalidParameter);
    stream = NewOStream(Path(sname), stype, append);
    if (stream == nullptr)
        RaiseCannotOpen("OTextStream", sname, "' for output.");
    filename = sname;
}

OTextStream::OTextStream(const UCS2* sname, OStream* sstream) : stream(nullptr)
{
    if (sname == nullptr || sstream == nullptr)
        QEL_THROW_CODE("OTextStream", InvalidParameter);
    stream = sstream;
    filename = sname;
}

OTextStream::~OTextStream()
{
    delete stream;
}

void OTextStream::putchar(int chr)
{
    const unsigned char byte = static_cast<unsigned char>(chr);
    stream->write(&byte, 1);
}

void OTextStream::putraw(int chr)
{
    const unsigned char byte = static_cast<unsigned char>(chr);
    stream->write(&byte, 1);
}

void OTextStream::printf(const char* format, ...)
{
    if (format == nullptr)
        return;
    char text[kFormatBufferSize];
    va_list ap;
    va_start(ap, format);
    // The size includes the terminator, so 1023 leaves room for 1022 characters. A cut text still
    // gives a positive r.
    const int r = std::vsnprintf(text, kFormatBufferSize - 1, format, ap);
    va_end(ap);
    if (r < 0)
        return;
    // The finished text goes in as an argument, so a '%' in it is not interpreted again.
    stream->printf("%s", text);
}

void OTextStream::flush()
{
    stream->flush();
}

// ---------------------------------------------------------------------------
// String helpers

int qel_stricmp(const char* s1, const char* s2)
{
    const char* a = s1 != nullptr ? s1 : "";
    const char* b = s2 != nullptr ? s2 : "";
    // Only ASCII letters are folded. The signed result puts bytes from 0x80 up before ASCII: 0xE9
    // is -23 and sorts before 'A', which is 65.
    const auto upper = [](char c) -> signed char
    { return static_cast<signed char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c); };
    for (;; ++a, ++b)
    {
        // The ends are tested before the bytes are compared, so a prefix sorts first: "ab" against
        // "abc" gives -1.
        if (*a == '\0')
            return *b == '\0' ? 0 : -1;
        if (*b == '\0')
            return 1;
        const signed char ca = upper(*a);
        const signed char cb = upper(*b);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
}

const char* qel_tsprintf(const char* format, ...)
{
    // Two calls in one expression return the same pointer, so the first result must be copied
    // before the second call.
    thread_local char text[kFormatBufferSize];
    text[0] = '\0';
    if (format == nullptr)
        return text;
    va_list ap;
    va_start(ap, format);
    const int r = std::vsnprintf(text, kFormatBufferSize - 1, format, ap);
    va_end(ap);
    if (r < 0)
        text[0] = '\0';
    return text;
}

} // namespace qel_base
