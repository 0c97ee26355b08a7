// Error codes, the shared exception type and the critical-error assertion.
#ifndef QEL_BASE_ERRORS_H
#define QEL_BASE_ERRORS_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qel_base
{

enum ErrorCode : std::int32_t
{
    FrontEndHaltedRender = 4,
    QueueFull = 3,
    NotNow = 2,
    ResultFalse = 1,
    NoError = 0,
    InvalidParameter = -1,
    OutOfMemory = -2,
    InvalidDataSize = -3,
    UnhandledDataType = -4,
    NullPointer = -5,
    CorruptedData = -6,
    CannotParseInput = -7,
    CannotOpenFile = -8,
    InvalidDestination = -9,
    CannotConnect = -10,
    ClientDisconnected = -11,
    HostDisconnected = -12,
    TransmissionFailed = -13,
    ConnectionFailed = -14,
    CannotAccessObject = -15,
    InvalidVersion = -16,
    CannotAccessFileData = -17,
    UnauthorisedAccess = -18,
    DataTypeMismatch = -19,
    TimedOut = -20,
    InvalidContext = -21,
    IncompleteData = -22,
    InvalidIdentifier = -23,
    CannotHandleRequest = -24,
    ImageAlreadyRendered = -25,
    MemoryAccessViolation = -26,
    DivideByZero = -27,
    StackOverflow = -28,
    NativeException = -29,
    NestingLimit = -30,
    Uncategorized = -31,
    NumericalLimit = -32
};

// The one exception type of the system: a message (or the text of an error
// code) together with the place where it was raised.
class Exception : public std::runtime_error
{
public:
    Exception(const char* fn, const char* fi, unsigned int li, const char* err);
    Exception(const char* fn, const char* fi, unsigned int li, int ec, const char* err);
    Exception(const char* fn, const char* fi, unsigned int li, int ec);
    Exception(const char* fn, const char* fi, unsigned int li, const std::string& err);
    ~Exception() noexcept override;

    const char* function_name() const { return xfunction; }
    const char* file_name() const { return xfile; }
    unsigned int line_number() const { return xline; }
    int error_code() const { return xerror; }
    int error_code(int fallback) const { return xcodeset ? xerror : fallback; }
    bool error_code_set() const { return xcodeset; }
    bool front_end_notified() const { return xfrontendnotified; }
    void set_front_end_notified(bool yes = true) { xfrontendnotified = yes; }

    // The fixed English text of an error code; with a file name, the texts
    // that quote a place quote it.
    static std::string lookup_code(int err, const char* file = nullptr, unsigned int line = 0);

private:
    const char* xfunction;
    const char* xfile;
    unsigned int xline;
    int xerror;
    bool xcodeset;
    bool xfrontendnotified;
};

} // namespace qel_base

namespace vov
{

class vovException : public std::runtime_error
{
public:
    explicit vovException(const std::string& msg) : std::runtime_error(msg) {}
    ~vovException() noexcept override;
};

// A broken invariant of the message system or the back-end thread.
class vovCriticalError : public vovException
{
public:
    vovCriticalError(const std::string& msg, const std::string& file, int line)
        : vovException(msg), m_File(file), m_Line(line)
    {
    }
    ~vovCriticalError() noexcept override;

    const std::string& File() const { return m_File; }
    int Line() const { return m_Line; }

private:
    std::string m_File;
    int m_Line;
};

// A queue whose contents contradict its bookkeeping.
class vovInvalidDataError : public vovCriticalError
{
public:
    explicit vovInvalidDataError(const std::string& msg) : vovCriticalError(msg, std::string(), 0) {}
    ~vovInvalidDataError() noexcept override;
};

[[noreturn]] void vovAssert(const char* text, const char* file, int line);

} // namespace vov

// Returns 1 when the condition holds; raises the critical error otherwise.
int QELMS_AssertFunction(int cond, const char* text, const char* file, int line);

#define QELMS_ASSERT(cond, text) QELMS_AssertFunction((cond) ? 1 : 0, text, __FILE__, __LINE__)

namespace qel_base
{
// Stops the program after reporting a broken internal invariant: the
// condition text, the function, the source file and the line.
[[noreturn]] void InternalAssertionFailed(const char* text, const char* function, const char* file, int line);
} // namespace qel_base

// Guards an invariant that the code keeps itself, which no input can break.
#define QEL_INTERNAL_ASSERT(cond, text)                                                                      \
    ((cond) ? static_cast<void>(0) : qel_base::InternalAssertionFailed(text, __func__, __FILE__, __LINE__))

// Raise sites name their own function, as written there.
#define QEL_THROW_CODE(fn, code) throw qel_base::Exception(fn, __FILE__, __LINE__, int(code))
#define QEL_THROW_TEXT(fn, text) throw qel_base::Exception(fn, __FILE__, __LINE__, text)

#endif
