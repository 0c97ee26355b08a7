// The word-wrapping text buffer behind the console, the console-stream log
// files and the parser's debug output. Printed text goes unwrapped to
// rawoutput, wrapped at the current column to directoutput at once, and as
// complete wrapped lines (without their line end) to lineoutput.
#ifndef QEL_BASE_TEXTSTREAMBUFFER_H
#define QEL_BASE_TEXTSTREAMBUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qel_base
{

class TextStreamBuffer
{
public:
    // Code -2 when the buffer cannot be allocated, -1 for a size of 0 or
    // above 2 GiB. A wrap width of 0, or one that does not leave room in the
    // buffer, wraps at the buffer's capacity (size - 3).
    TextStreamBuffer(std::size_t buffersize = 8192, unsigned int wrapwidth = 80);
    // Frees the buffer without flushing it.
    virtual ~TextStreamBuffer();

    TextStreamBuffer(const TextStreamBuffer&) = delete;
    TextStreamBuffer& operator=(const TextStreamBuffer&) = delete;

    // Adds at most the free part of the buffer less two bytes; longer text
    // is cut.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void print(const char* str);
    void puts(const char* str);
    void putc(int chr);
    // Opens filename with the standard open (no access check), seeks to
    // offset and prints lines as printfile(file, lines) does; nothing when
    // the name is no regular file or cannot be opened or sought.
    void printfile(const char* filename, std::int64_t offset, std::int64_t lines);
    // lines >= 0: that many lines from the file's position. lines < 0: the
    // -lines lines that lead up to the position, up to the position itself.
    void printfile(std::FILE* file, std::int64_t lines);
    // Ends the current direct-output line and passes all buffered text on.
    void flush();

protected:
    // One complete, wrapped line without its line end; the base writes it
    // and a newline to standard output.
    virtual void lineoutput(const char* str, unsigned int chars);
    // Text as printed, wrapped at the current column, line ends included.
    virtual void directoutput(const char* str, unsigned int chars);
    // Every printed text once, unwrapped.
    virtual void rawoutput(const char* str, unsigned int chars);

private:
    char* buffer;
    std::size_t boffset; // buffered length
    std::size_t bsize;
    unsigned int wrap;
    std::int64_t curline; // column of the direct output

    // The width actually wrapped at: wrap, bounded by the buffer's capacity.
    std::size_t Width() const;
    void directflush(const char* str, std::size_t chars);
    void lineflush();
    void PrintLines(std::FILE* file, std::uint64_t count, std::int64_t stop);
};

} // namespace qel_base

#endif
