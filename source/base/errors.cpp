/*
 * Turns error codes and failed assertions into exceptions or a process abort. An Exception carries
 * a message, the place it was raised and optionally a numeric code; when only the code is given,
 * lookup_code composes the message from a table or from the file and line. Assertions take two
 * routes: QELMS_AssertFunction goes through vovAssert, which throws and can be caught, while
 * InternalAssertionFailed prints to stderr and ends the process.
 */
#include "base/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel_base
{

// A null text becomes an empty message, because std::runtime_error must not be built from a null
// pointer. xcodeset stays false, so the 0 in xerror can be told from a code 0 that was really
// given.
Exception::Exception(const char* fn, const char* fi, unsigned int li, const char* err)
    : std::runtime_error(err ? err : ""), xfunction(fn), xfile(fi), xline(li), xerror(0), xcodeset(false),
      xfrontendnotified(false)
{
}

Exception::Exception(const char* fn, const char* fi, unsigned int li, int ec, const char* err)
    : std::runtime_error(err ? err : ""), xfunction(fn), xfile(fi), xline(li), xerror(ec), xcodeset(true),
      xfrontendnotified(false)
{
}

// lookup_code runs before the base and the members exist, so it gets the code and place as
// arguments and must not rely on the object.
Exception::Exception(const char* fn, const char* fi, unsigned int li, int ec)
    : std::runtime_error(lookup_code(ec, fi, li)), xfunction(fn), xfile(fi), xline(li), xerror(ec),
      xcodeset(true), xfrontendnotified(false)
{
}

Exception::Exception(const char* fn, const char* fi, unsigned int li, const std::string& err)
    : std::runtime_error(err), xfunction(fn), xfile(fi), xline(li), xerror(0), xcodeset(false),
      xfrontendnotified(false)
{
}

Exception::~Exception() noexcept = default;

namespace
{

// Indexed by 4 - code, so the order of entries is the mapping: adding or removing a line shifts
// the text of every code after it. The null entries hold the places of 0, -2 and -31 and must not
// reach a std::string.
const char* const kCodeTexts[] = {
    // 4 down to -32; the three codes that quote a place are handled apart.
    "Frontend halted render.",
    "Queue is full.",
    "Cannot perform this operation now.",
    "Result was false but true was expected.",
    nullptr, // 0
    "Invalid parameter.",
    nullptr, // -2
    "Invalid data size.",
    "Cannot handle data of this type or kind.",
    "Unexpected null pointer.",
    "Corrupted data.",
    "Cannot parse input.",
    "Cannot open file.",
    "Invalid destination address.",
    "Cannot establish connection.",
    "Disconnection initiated from client.",
    "Disconnection initiated from host.",
    "Network data transmission failed.",
    "Network connection failed",
    "Cannot access object.",
    "Invalid version.",
    "Cannot access data in file.",
    "Unauthorised access",
    "Data type or kind does not match.",
    "Operation timed out.",
    "Context is invalid.",
    "Cannot handle data because it is incomplete.",
    "Invalid identifier.",
    "Cannot handle request.",
    "Image already rendered.",
    "Memory access violation.",
    "Divide by zero.",
    "Stack overflow.",
    "Native operating-system exception.",
    "A Vantor internal nesting limit was reached.",
    nullptr, // -31
    "A Vantor internal numerical limit was reached.",
};

std::string AtPlace(const char* prefix, const std::string& file, unsigned int line, const char* suffix)
{
    return std::string(prefix) + file + " line " + std::to_string(line) + suffix;
}

} // namespace

std::string Exception::lookup_code(int err, const char* file, unsigned int line)
{
    // Texts are composed without a fixed bound, so long file names are quoted whole.
    std::string place;
    if (file != nullptr)
    {
        // Both prefixes are 13 characters long, so "../../source/base/errors.cpp" is quoted as
        // "base/errors.cpp". A path without a leading prefix is kept whole.
        place = file;
        if (place.size() >= 13 &&
            (place.compare(0, 13, "../../source/") == 0 || place.compare(0, 13, "..\\..\\source\\") == 0))
            place.erase(0, 13);
    }

    // Runs before the table lookup, as the codes handled here need the place in their text.
    switch (err)
    {
    case NoError:
        if (file != nullptr)
            return AtPlace("(Failed to determine error: no code in exception thrown at ", place, line, ".)");
        return "(Failed to determine error: no code found.)";
    case OutOfMemory:
        if (file != nullptr)
            return AtPlace("Memory allocation failure exception thrown at ", place, line, ".");
        return "Out of memory.";
    case Uncategorized:
        if (file != nullptr)
            return AtPlace("Uncategorized error thrown at ", place, line, ".");
        return "Uncategorized error.";
    default:
        break;
    }

    // Code 4 gives index 0, -6 gives 10 and -32 gives 36, the last entry; these bounds must change
    // together with the table.
    if (err <= 4 && err >= -32)
        return kCodeTexts[4 - err];

    if (file == nullptr)
        place = "(unknown)";
    return "(Failed to determine error: unidentified code " + std::to_string(err) +
           " in exception thrown at " + place + " line " + std::to_string(line) + ". Please report this.)";
}

} // namespace qel_base

namespace vov
{

vovException::~vovException() noexcept = default;
vovCriticalError::~vovCriticalError() noexcept = default;
vovInvalidDataError::~vovInvalidDataError() noexcept = default;

void vovAssert(const char* text, const char* file, int line)
{
    throw vovCriticalError(text ? text : "", file ? file : "", line);
}

} // namespace vov

int QELMS_AssertFunction(int cond, const char* text, const char* file, int line)
{
    // vovAssert throws, so the return below is reached only when cond is nonzero.
    if (cond == 0)
        vov::vovAssert(text, file, line);
    return 1;
}

namespace qel_base
{

void InternalAssertionFailed(const char* text, const char* function, const char* file, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, function %s, file %s, line %d.\n", text ? text : "",
                 function ? function : "", file ? file : "", line);
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    // No stack unwinding takes place: destructors and catch blocks further up do not run.
    std::abort();
}

} // namespace qel_base
