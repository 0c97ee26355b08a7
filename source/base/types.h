// Basic types shared by every layer.
#ifndef QEL_BASE_TYPES_H
#define QEL_BASE_TYPES_H

#include <cstdint>
#include <string>

namespace qel_base
{

// 16-bit strings hold Unicode code units (UCS-2).
using UCS2 = char16_t;
using UCS2String = std::u16string;

// A four-character code: the first character sits in the high byte.
constexpr std::uint32_t FourCC(const char (&s)[5])
{
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

} // namespace qel_base

#endif
