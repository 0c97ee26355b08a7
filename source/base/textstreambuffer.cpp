/*
 * Sends each printed text along two paths: printf formats it behind the text still buffered,
 * directflush passes the new part on at once, and lineflush then cuts the buffered text into
 * finished lines. The two wrap independently, directflush by the running column curline, lineflush
 * by the distance from the line's start in the buffer. An unfinished last line stays buffered
 * until later text completes it or flush is called. The other print functions and printfile end in
 * printf, so file contents are wrapped like any other text. Derived classes receive the output
 * through the three virtual functions.
 */
#include "base/textstreambuffer.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "base/errors.h"
#include "base/qelms.h"

namespace qel_base
{

namespace
{

bool IsLineEnd(int c)
{
    return c == '\r' || c == '\n';
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

TextStreamBuffer::TextStreamBuffer(std::size_t buffersize, unsigned int wrapwidth)
    : buffer(nullptr), boffset(0), bsize(buffersize), wrap(wrapwidth), curline(0)
{
    // The allocator is given the size as an int, so anything above INT_MAX would not survive the
    // cast below.
    if (buffersize == 0 || buffersize > std::size_t(INT_MAX))
        QEL_THROW_CODE("TextStreamBuffer", InvalidParameter);
    void* mem = nullptr;
    if (QELMSUtil_TempAlloc(&mem, static_cast<int>(buffersize)) != 0 || mem == nullptr)
        QEL_THROW_CODE("TextStreamBuffer", OutOfMemory);
    buffer = static_cast<char*>(mem);
    // printf measures its text with strlen, so the buffer has to be terminated from the start.
    buffer[0] = '\0';
}

// By now the derived part is gone and a flush could no longer reach its overrides. Whoever needs
// the last unfinished line must call flush() before destruction.
TextStreamBuffer::~TextStreamBuffer()
{
    if (buffer != nullptr)
        QELMSUtil_TempFree(buffer);
}

std::size_t TextStreamBuffer::Width() const
{
    // After a line flush at most one unfinished line of this width stays
    // buffered, so every later printf still finds room for a character.
    const std::size_t capacity = bsize > 4 ? bsize - 3 : 1;
    // With 8192 bytes and a wrap of 80 the width is 80. A buffer of 10 bytes has a capacity of 7,
    // so the width becomes 7: at most 7 bytes stay buffered, and the 3 free ones give printf room
    // for one character and its terminator.
    const std::size_t w = (wrap == 0) ? capacity : std::min<std::size_t>(wrap, capacity);
    return std::max<std::size_t>(w, 1);
}

void TextStreamBuffer::printf(const char* format, ...)
{
    if (format == nullptr)
        return;
    const std::size_t start = boffset;
    // The limit passed to the formatter is the free part less one byte.
    if (bsize - boffset >= 2)
    {
        va_list ap;
        va_start(ap, format);
        const int r = std::vsnprintf(buffer + start, bsize - boffset - 1, format, ap);
        va_end(ap);
        if (r < 0)
            buffer[start] = '\0';
    }
    // Measured in the buffer because r counts the characters of the uncut text. A zero byte, as
    // from putc(0), ends the text and adds nothing.
    const std::size_t n = std::strlen(buffer + start);
    // Must run before lineflush, which moves the buffer's contents so that start would no longer
    // point at the new text.
    directflush(buffer + start, n);
    boffset = start + n;
    lineflush();
}

void TextStreamBuffer::print(const char* str)
{
    // Going through "%s" keeps a '%' in str from being read as a format.
    printf("%s", str != nullptr ? str : "");
}

void TextStreamBuffer::puts(const char* str)
{
    printf("%s\n", str != nullptr ? str : "");
}

void TextStreamBuffer::putc(int chr)
{
    printf("%c", chr);
}

void TextStreamBuffer::flush()
{
    // The direct output has already received the unfinished line, so only its newline is due;
    // lineoutput gets the same text separately below.
    if (curline > 0)
    {
        directoutput("\n", 1);
        curline = 0;
    }
    lineflush();
    if (boffset > 0)
    {
        lineoutput(buffer, static_cast<unsigned int>(boffset));
        boffset = 0;
        buffer[0] = '\0';
    }
}

void TextStreamBuffer::lineoutput(const char* str, unsigned int chars)
{
    if (chars > 0)
        std::fwrite(str, 1, chars, stdout);
    std::fputc('\n', stdout);
    // Flushed for each line, so a finished line does not wait in the stdio buffer.
    std::fflush(stdout);
}

void TextStreamBuffer::directoutput(const char*, unsigned int) {}

void TextStreamBuffer::rawoutput(const char*, unsigned int) {}

void TextStreamBuffer::directflush(const char* str, std::size_t chars)
{
    // Comes before the test for empty text, so an override is also called for a print of zero
    // characters.
    rawoutput(str, static_cast<unsigned int>(chars));
    if (chars == 0)
        return;

    const std::size_t width = Width();
    const char* rest = str;
    std::size_t restlen = chars;
    std::size_t p = 0;
    while (p < restlen)
    {
        const char c = rest[p];
        if (IsLineEnd(c))
        {
            directoutput(rest, static_cast<unsigned int>(p + 1));
            rest += p + 1;
            restlen -= p + 1;
            curline = 0;
            p = 1;
        }
        else if (std::size_t(curline) + p >= width)
        {
            // Looks back over at most a quarter of the width for white space to break at. With
            // width 80, curline 0 and a blank at index 75, p is 80 and brk becomes 75: 75
            // characters go out and the blank starts the next line. Without white space in the
            // last 20 positions the text is split at p.
            const std::size_t look = std::min(p, width / 4);
            std::size_t brk = p;
            for (std::size_t i = 0; i < look; ++i)
            {
                if (IsWhiteSpace(rest[p - i]))
                {
                    brk = p - i;
                    break;
                }
            }
            if (brk > 0)
                directoutput(rest, static_cast<unsigned int>(brk));
            directoutput("\n", 1);
            rest += brk;
            restlen -= brk;
            curline = 0;
            // rest[0] has already been tested and is no line end. Starting behind it also means
            // that the next break takes at least one character.
            p = 1;
        }
        else
        {
            ++p;
        }
    }
    if (restlen > 0)
    {
        directoutput(rest, static_cast<unsigned int>(restlen));
        // The next print goes on in this column: at 78, with a width of 80, two more characters
        // fit before the break.
        curline += std::int64_t(restlen);
    }
}

void TextStreamBuffer::lineflush()
{
    if (boffset == 0)
        return;

    const std::size_t width = Width();
    std::size_t s = 0;
    std::size_t i = 0;
    while (i < boffset)
    {
        if (IsLineEnd(buffer[i]))
        {
            lineoutput(buffer + s, static_cast<unsigned int>(i - s));
            ++i;
            s = i;
        }
        else if (i - s >= width)
        {
            // buffer[i] is the first character that no longer fits, and the search starts with it,
            // so a blank there lets a line of full width go out whole.
            const std::size_t look = std::min(i, width / 4);
            std::size_t end = i;
            for (std::size_t j = 0; j < look; ++j)
            {
                if (IsWhiteSpace(buffer[i - j]))
                {
                    end = i - j;
                    break;
                }
            }
            lineoutput(buffer + s, static_cast<unsigned int>(end - s));
            // Scanning restarts at the break, since the characters between it and the old i now
            // belong to the next line.
            i = end;
            s = end;
        }
        else
        {
            ++i;
        }
    }

    if (s > 0)
    {
        // Moves the unfinished line to the front; the ranges may overlap, hence memmove. After
        // "one\ntwo", s is 4 and "two" stays with boffset 3.
        std::memmove(buffer, buffer + s, boffset - s);
        boffset -= s;
        buffer[boffset] = '\0';
    }
}

void TextStreamBuffer::printfile(const char* filename, std::int64_t offset, std::int64_t lines)
{
    if (filename == nullptr)
        return;
    // Only a regular file can be read again at an offset; opening a named
    // pipe would wait for a writer that may never come.
    struct stat st;
    if (::stat(filename, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::FILE* file = std::fopen(filename, "r");
    if (file == nullptr)
        return;
    if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0)
        printfile(file, lines);
    std::fclose(file);
}

void TextStreamBuffer::printfile(std::FILE* file, std::int64_t lines)
{
    if (file == nullptr)
        return;

    if (lines >= 0)
    {
        // A stop of -1 means no limit, and the file position is then not asked for.
        PrintLines(file, static_cast<std::uint64_t>(lines), -1);
        return;
    }

    const std::int64_t start = ::ftello(file);
    if (start < 0)
        return;
    // -lines without overflow for the most negative value.
    const std::uint64_t count = static_cast<std::uint64_t>(-(lines + 1)) + 1;

    // Back scan: one step back per byte; every line end counts.
    std::int64_t n = lines;
    for (std::int64_t pos = start - 1;; --pos)
    {
        if (pos < 0 || ::fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0)
        {
            ::fseeko(file, 0, SEEK_SET);
            break;
        }
        const int c = std::fgetc(file);
        if (c == EOF)
        {
            ::fseeko(file, 0, SEEK_SET);
            break;
        }
        if (IsLineEnd(c))
        {
            ++n;
            const int d = std::fgetc(file);
            if (d != EOF && !IsLineEnd(d))
                std::ungetc(d, file);
            // The scan goes one line end further than the lines wanted. For lines = -2 at the end
            // of "a\nb\nc\nd", n runs from -2 to 1 and the file stands at "b"; the skip below
            // passes "b", and "c" and "d" are printed.
            if (n == 1)
                break;
        }
    }

    // Forward skip of the line the scan went too far back.
    for (; n > 0; --n)
    {
        int c;
        while ((c = std::fgetc(file)) != EOF && !IsLineEnd(c))
        {
        }
        if (c == EOF)
            return;
        const int d = std::fgetc(file);
        if (d != EOF && !IsLineEnd(d))
            std::ungetc(d, file);
    }

    PrintLines(file, count, start);
}

void TextStreamBuffer::PrintLines(std::FILE* file, std::uint64_t count, std::int64_t stop)
{
    for (std::uint64_t k = 0; k < count; ++k)
    {
        for (;;)
        {
            // Taken before the read, so it is the offset of c itself. Testing for equality is
            // enough, because the one step that takes two bytes checks the second one's offset as
            // well.
            const std::int64_t at = stop >= 0 ? std::int64_t(::ftello(file)) : -1;
            const int c = std::fgetc(file);
            if (c == EOF)
                return;
            if (stop >= 0 && at == stop)
                return;
            if (IsLineEnd(c))
            {
                const std::int64_t partnerAt = stop >= 0 ? std::int64_t(::ftello(file)) : -1;
                const int d = std::fgetc(file);
                if (d != EOF && !IsLineEnd(d))
                    std::ungetc(d, file);
                // Nothing at or behind the stop offset is printed, the closing
                // newline of a line ending there included.
                if (d != EOF && stop >= 0 && partnerAt == stop)
                    return;
                // A line end and its partner are printed as one '\n'; lineflush ends a line at
                // each such byte, so passing on both would add an empty line.
                printf("\n");
                break;
            }
            // At the end of the file a last line without a line end stays buffered until more text
            // or flush() completes it.
            printf("%c", c);
        }
    }
}

} // namespace qel_base
