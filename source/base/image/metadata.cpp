/*
 * Splits one moment into UTC calendar fields when the object is built, then formats those fields
 * and fixed build texts on request, so repeated calls on one object give the same stamp.
 */
#include "base/image/metadata.h"

#include <chrono>
#include <cstdio>

namespace qel_base
{

namespace
{

const std::string kSoftware = "Vantor 1.37.0.0-beta.4";
// getComment3 and getComment4 return references, so they need a string that outlives the call.
const std::string kEmpty;

#if defined(__clang__)
const char* const kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
const char* const kCompiler = "g++ " __VERSION__;
#else
const char* const kCompiler = "unknown compiler";
#endif

} // namespace

Metadata::Metadata()
{
    setFrom(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

Metadata::Metadata(std::time_t when)
{
    setFrom(when);
}

Metadata::~Metadata() = default;

void Metadata::setFrom(std::time_t when)
{
    std::tm utc{};
    if (gmtime_r(&when, &utc) == nullptr)
        return; // not representable: keep the epoch
    // tm counts years from 1900 and months from 0: 126 and 11 become 2026 and 12.
    year = utc.tm_year + 1900;
    month = utc.tm_mon + 1;
    day = utc.tm_mday;
    hour = utc.tm_hour;
    minute = utc.tm_min;
    second = utc.tm_sec > 59 ? 59 : utc.tm_sec; // a leap second reads as :59
}

const std::string& Metadata::getSoftware() const
{
    return kSoftware;
}

std::string Metadata::getDateTime() const
{
    // The year takes at most 11 characters and the rest 16, so the text and its terminator fit
    // without truncation.
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02dZ", year, month, day, hour, minute,
                  second);
    return buffer;
}

std::string Metadata::getComment1() const
{
    return "Platform: Unknown Platform";
}

std::string Metadata::getComment2() const
{
    return std::string("Compiler: ") + kCompiler;
}

const std::string& Metadata::getComment3() const
{
    return kEmpty;
}

const std::string& Metadata::getComment4() const
{
    return kEmpty;
}

} // namespace qel_base
