// Buffered text reading and writing over the byte streams, and two string
// helpers.
#ifndef QEL_BASE_TEXTSTREAM_H
#define QEL_BASE_TEXTSTREAM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/fileinputoutput.h"
#include "base/types.h"

namespace qel_base
{

// Reads a whole file through a 64 KiB buffer. CR, LF, CR LF and LF CR each
// come out as one '\n' and count as one line; one character can be pushed
// back, and positions taken with tellg can be returned to with seekg.
class ITextStream
{
public:
    struct FilePos
    {
        std::uint64_t offset;
        std::int64_t lineno;

        FilePos() : offset(0), lineno(0) {}
        FilePos(std::uint64_t o, std::int64_t l) : offset(o), lineno(l) {}
    };

    // Opens name through NewIStream: code -1 for a null name, -8 when the
    // file cannot be opened (or the access check refuses it).
    ITextStream(const UCS2* sname, unsigned int stype);
    // Takes over an opened stream. Code -1 for a null name or stream; the
    // stream then still belongs to the caller.
    ITextStream(const UCS2* sname, IStream* sstream);
    virtual ~ITextStream();

    ITextStream(const ITextStream&) = delete;
    ITextStream& operator=(const ITextStream&) = delete;

    // The next character, or -1 at the end.
    int getchar()
    {
        // Fast paths, which need no refill of the buffer: a pushed-back
        // character other than a line end, or a buffered byte other than a
        // line end with at least one more byte behind it.
        if (ungetbuffer != -1)
        {
            if (ungetbuffer != '\n' && bufferoffset < maxbufferoffset)
            {
                const int chr = ungetbuffer;
                ungetbuffer = -1;
                return chr;
            }
        }
        else if (bufferoffset + 1 < maxbufferoffset)
        {
            const int chr = buffer[bufferoffset];
            if (chr != '\r' && chr != '\n')
            {
                ++bufferoffset;
                return chr;
            }
        }
        return getcharSlow();
    }
    // Takes the characters that follow as long as inClass[byte] holds, at
    // most room of them, into out, as that many getchar calls would; stops
    // early where the buffer would need a refill, and takes nothing while a
    // character is pushed back. Line ends must not be in the class. Returns
    // the number taken.
    std::size_t takeRun(const bool (&inClass)[256], char* out, std::size_t room)
    {
        return takeRun(inClass, out, room, [](int) {});
    }
    // takeRun that also calls each(character) for every character taken.
    template <typename Each>
    std::size_t takeRun(const bool (&inClass)[256], char* out, std::size_t room, Each&& each)
    {
        if (ungetbuffer != -1 || bufferoffset + 1 >= maxbufferoffset)
            return 0;
        const std::uint64_t start = bufferoffset;
        const std::uint64_t end = std::min<std::uint64_t>(maxbufferoffset - 1, start + room);
        std::uint64_t i = start;
        while (i < end && inClass[buffer[i]])
        {
            each(buffer[i]);
            *out++ = static_cast<char>(buffer[i++]);
        }
        bufferoffset = i;
        return static_cast<std::size_t>(i - start);
    }
    // Passes over the characters that follow as long as inClass[byte]
    // holds, as that many getchar calls would, with the same stops as
    // takeRun. Returns the number passed.
    std::size_t skipRun(const bool (&inClass)[256])
    {
        if (ungetbuffer != -1 || bufferoffset + 1 >= maxbufferoffset)
            return 0;
        const std::uint64_t start = bufferoffset;
        const std::uint64_t end = maxbufferoffset - 1;
        std::uint64_t i = start;
        while (i < end && inClass[buffer[i]])
            ++i;
        bufferoffset = i;
        return static_cast<std::size_t>(i - start);
    }
    // One level: a second call replaces the first character.
    void ungetchar(int chr)
    {
        ungetbuffer = chr;
        if (chr == '\n')
            --lineno;
    }

    bool eof() const;
    // Returns to a position taken with tellg; false when the file cannot be
    // sought there (the line number then stays).
    bool seekg(FilePos pos);
    // The position of the next character.
    FilePos tellg() const
    {
        std::uint64_t offset = curpos - maxbufferoffset + bufferoffset;
        if (ungetbuffer != -1 && offset > 0)
            --offset;
        return FilePos(offset, lineno);
    }

    std::int64_t line() const { return lineno; }
    const UCS2* name() const { return filename.c_str(); }

    // Where reading stands, exactly: the stream (a number no other stream
    // of the process has), how often its buffer was filled, the offset of
    // the next buffered byte and the pushed-back character. Two equal
    // marks give the same characters from there on as long as the fill
    // count stays, since the bytes then come from the same buffer.
    struct ReadMark
    {
        std::uint64_t serial;
        std::uint64_t fills;
        std::uint64_t offset;
        std::int64_t lineno;
        int unget;

        bool operator==(const ReadMark&) const = default;
    };
    ReadMark mark() const
    {
        return ReadMark{serial, fills, curpos - maxbufferoffset + bufferoffset, lineno, ungetbuffer};
    }
    // The fill count of mark().
    std::uint64_t fillCount() const { return fills; }
    // Moves to a position taken with tellg that lies in the buffer, before
    // its last byte, with nothing pushed back there; false (and nothing
    // moved) otherwise.
    bool seekInBuffer(FilePos pos)
    {
        const std::uint64_t start = curpos - maxbufferoffset;
        if (pos.offset < start || pos.offset + 1 >= curpos)
            return false;
        bufferoffset = pos.offset - start;
        lineno = pos.lineno;
        ungetbuffer = -1;
        return true;
    }

private:
    static constexpr std::uint64_t kBufferSize = 65536;

    IStream* stream;
    unsigned char buffer[kBufferSize];
    std::uint64_t bufferoffset;    // cursor: the next unread byte
    std::uint64_t maxbufferoffset; // fill: the valid bytes
    std::uint64_t filelength;
    std::uint64_t curpos; // the file offset just behind the valid bytes
    UCS2String filename;
    std::int64_t lineno;
    int ungetbuffer; // -1 when none
    std::uint64_t serial;
    std::uint64_t fills; // RefillBuffer calls and resets of the buffer

    void Init();
    void RefillBuffer();
    int getcharSlow();
};

class OTextStream
{
public:
    // Opens name through NewOStream: code -1 for a null name, -8 when the
    // file cannot be opened (or the access check refuses it).
    OTextStream(const UCS2* sname, unsigned int stype, bool append = false);
    // Takes over an opened stream. Code -1 for a null name or stream; the
    // stream then still belongs to the caller.
    OTextStream(const UCS2* sname, OStream* sstream);
    virtual ~OTextStream();

    OTextStream(const OTextStream&) = delete;
    OTextStream& operator=(const OTextStream&) = delete;

    // Both write the low byte unchanged.
    void putchar(int chr);
    void putraw(int chr);
    // At most 1,022 characters; longer text is cut.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void flush();
    // True once a write or a flush has failed, and after close.
    bool fail() const { return stream->fail(); }
    // The errno of the first failed write, flush or close; 0 when none.
    int error() const { return stream->error(); }
    // Flushes and closes the file; false when a write, the flush or the
    // close failed. Later writes do nothing.
    bool close()
    {
        stream->flush();
        const bool ok = !stream->fail();
        return stream->close() && ok;
    }

    const UCS2* name() const { return filename.c_str(); }

private:
    OStream* stream;
    UCS2String filename;
};

// Case-insensitive comparison of ASCII letters; -1, 0 or 1. A null string
// compares as an empty one.
int qel_stricmp(const char* s1, const char* s2);

// Formats at most 1,022 characters into a buffer of the calling thread,
// valid until the same thread calls again.
const char* qel_tsprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace qel_base

#endif
