/*
 * Converts between numbers and text without consulting the locale: one function scans a 32-bit
 * integer by hand, the other prints a double through std::to_chars.
 */
#include "base/numbertext.h"

#include <charconv>
#include <cstdint>

namespace qel_base
{

namespace
{

// The C locale's white space and digits.
bool IsWhite(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool ReadLeadingInt(const char* text, QELMSInt& value, const char** end)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (IsWhite(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!IsDigit(*p))
        return false;
    // The limit is a magnitude, since the sign is applied last: -2147483648 is accepted,
    // 2147483648 is refused.
    const std::int64_t limit = negative ? -std::int64_t(INT32_MIN) : std::int64_t(INT32_MAX);
    std::int64_t v = 0;
    for (; IsDigit(*p); p++)
    {
        // Testing after each digit keeps v far inside the 64-bit range, however long the digit
        // run. On refusal value and end stay untouched.
        v = v * 10 + (*p - '0');
        if (v > limit)
            return false;
    }
    value = QELMSInt(negative ? -v : v);
    if (end != nullptr)
        *end = reinterpret_cast<const char*>(p);
    return true;
}

std::string FormatFloat(double v)
{
    char buffer[64];
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::general, 6);
    if (r.ec != std::errc())
        return std::string();
    return std::string(buffer, r.ptr);
}

} // namespace qel_base
