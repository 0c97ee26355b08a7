// Byte streams over files and constant memory, stream creation through the
// platform base with the session's access checks, and file-name helpers.
//
// Streams report failures through one sticky failure flag, never by
// exceptions: once set, reads, writes and seeks do nothing until the stream
// is opened again. Only stream creation throws, for an access refusal.
#ifndef QEL_BASE_FILEINPUTOUTPUT_H
#define QEL_BASE_FILEINPUTOUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/path.h"
#include "base/types.h"
#include "base/unicode.h"

namespace qel_base
{

class IOBase
{
public:
    enum Direction : unsigned int
    {
        input = 0,
        output = 1,
        io = 2
    };
    // Mode bits of open.
    enum : unsigned int
    {
        none = 0,
        append = 1
    };
    // Origins of seekg, as for the standard seek.
    enum : unsigned int
    {
        seek_set = 0,
        seek_cur = 1,
        seek_end = 2
    };

    IOBase(unsigned int dir, unsigned int type);
    virtual ~IOBase();

    IOBase(const IOBase&) = delete;
    IOBase& operator=(const IOBase&) = delete;

    // Closes first, then opens name; bit 0 of mode means append. The names
    // "stdin", "stdout" and "stderr" (any case) attach the process's own
    // streams where the direction allows it.
    virtual bool open(const UCS2String& name, unsigned int mode = none);
    // Closes the file (never a standard stream) and sets the failure flag.
    // False only when closing the file reported an error (data not written).
    virtual bool close();
    // Reads exactly count bytes as one block; a short read sets the flag.
    virtual IOBase& read(void* buffer, std::size_t count);
    virtual IOBase& seekg(std::int64_t offset, unsigned int whence = seek_set);
    // The position, or -1 without a file; ignores the failure flag.
    virtual std::int64_t tellg() const;

    // Writes exactly count bytes as one block; a short write sets the flag.
    IOBase& write(const void* buffer, std::size_t count);
    // A failed flush sets the flag (buffered data did not reach the file).
    IOBase& flush();
    // Gives an open file (no standard stream) a write buffer of size bytes,
    // kept until the file is closed. Only before the first read or write
    // after open; false when refused.
    bool SetBuffer(std::size_t size);

    bool fail() const { return m_Fail; }
    // The errno of the first write, flush or close that failed since the
    // file was opened (the cause to report); 0 when none failed.
    int error() const { return m_Error; }
    bool operator!() const { return m_Fail; }
    explicit operator bool() const { return !m_Fail; }
    // The end-of-file indicator of the file; without a file, the flag.
    bool eof() const;

    unsigned int GetFileType() const { return m_FileType; }
    unsigned int GetDirection() const { return m_Direction; }
    const UCS2String& Name() const { return m_Name; }

protected:
    // Sets the failure flag and keeps the first cause of an output failure.
    void OutputFailed(int error);

    bool m_Fail;
    int m_Error = 0;
    std::FILE* m_File;
    std::unique_ptr<char[]> m_Buffer; // the file's own buffer, when set
    unsigned int m_FileType;
    unsigned int m_Direction;
    UCS2String m_Name;
};

class IStream : public IOBase
{
public:
    explicit IStream(unsigned int type);
    ~IStream() override;

    // A byte 0-255, or -1 at end of file (flag untouched) or when failed.
    virtual int Read_Byte();
    // Pushes one byte back into the input; a refusal sets the flag.
    virtual IStream& UnRead_Byte(int c);
    // Reads one line of at most size - 1 bytes, zero-terminated, without its
    // line end (CR, LF, CR LF or LF CR). A longer line is cut and continues
    // in the next call. At end of file it sets the flag and leaves the buffer
    // untouched.
    virtual IStream& getline(char* buffer, std::size_t size);

    // Host (little-endian) order; 0 after a failed read.
    int Read_Short();
    int Read_Int();
};

class OStream : public IOBase
{
public:
    explicit OStream(unsigned int type);
    ~OStream() override;

    // Formats at most 1,022 characters (longer text is cut) and writes them
    // as one block unless the stream has failed.
    OStream& printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A read-only stream over constant bytes, ready from construction; it owns
// nothing and has no file.
class IMemStream : public IStream
{
public:
    // Built-in font n: 1 "Time Roman", 2 "Cyrvetica", 3 "Crystal", any other
    // number the logo font. File type 23 (TrueType font).
    explicit IMemStream(int fontnum);
    // Any constant block; the bytes must outlive the stream.
    IMemStream(const unsigned char* data, std::uint64_t size, unsigned int type);
    ~IMemStream() override;

    bool open(const UCS2String& name, unsigned int mode = none) override;
    bool close() override;
    IOBase& read(void* buffer, std::size_t count) override;
    // Origin 0 from the start, 1 from the position, 2 the size minus offset;
    // the flag is then set exactly when the position is at or past the end.
    IOBase& seekg(std::int64_t offset, unsigned int whence = seek_set) override;
    std::int64_t tellg() const override;
    // Sets the flag together with the last byte.
    int Read_Byte() override;
    // Steps back one byte whatever the argument; the flag becomes
    // (position >= size), so stepping back from the end clears it.
    IStream& UnRead_Byte(int c) override;
    IStream& getline(char* buffer, std::size_t size) override;

private:
    std::uint64_t m_Size;
    std::uint64_t m_Pos;
    const unsigned char* m_Data;

    bool AtEnd() const { return m_Pos >= m_Size; }
};

// Stream creation: an unopened stream from the installed platform base, the
// session's access check, then open. A refused check raises code -8 with
// "IO Restrictions prohibit read access to '<path>'" (write access for
// output). Without an installed platform base they raise code -8 with a
// message that says so; no stream from the platform base or a failed open
// give null. The caller owns the stream.
IStream* NewIStream(const Path& path, unsigned int type);
OStream* NewOStream(const Path& path, unsigned int type, bool append);

// The file part from its last '.' on, the dot included; empty without one.
UCS2String GetFileExtension(const Path& p);
// The file part up to its last '.'; all of it without one.
UCS2String GetFileName(const Path& p);
// True when the path names something readable that is not a folder. Decided
// from the file's status without opening it, so a named pipe or a device
// never blocks the check. No access check.
bool CheckIfFileExists(const Path& p);
// The length in bytes of a readable regular file, from its status; -1 for
// anything else (missing, a folder, a pipe, a device). No access check.
std::int64_t GetFileLength(const Path& p);

} // namespace qel_base

#endif
