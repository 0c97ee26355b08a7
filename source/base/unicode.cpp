#include "base/unicode.h"

#include <cstdint>

namespace qel_base
{

namespace
{

void AppendUTF8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the well-formed sequence at str[i] into cp and returns its length,
// or 0 when none starts there.
std::size_t DecodeOne(const std::string& str, std::size_t i, std::uint32_t& cp)
{
    const unsigned char b = static_cast<unsigned char>(str[i]);
    std::size_t len;
    std::uint32_t min;
    if (b < 0x80)
    {
        cp = b;
        return 1;
    }
    else if (b >= 0xC2 && b <= 0xDF)
    {
        cp = b & 0x1F;
        len = 2;
        min = 0x80;
    }
    else if (b >= 0xE0 && b <= 0xEF)
    {
        cp = b & 0x0F;
        len = 3;
        min = 0x800;
    }
    else if (b >= 0xF0 && b <= 0xF4)
    {
        cp = b & 0x07;
        len = 4;
        min = 0x10000;
    }
    else
        return 0;
    if (len > str.size() - i)
        return 0;
    for (std::size_t k = 1; k < len; ++k)
    {
        const unsigned char c = static_cast<unsigned char>(str[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void AppendUnits(UCS2String& out, std::uint32_t cp)
{
    if (cp >= 0x10000)
    {
        cp -= 0x10000;
        out.push_back(static_cast<UCS2>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<UCS2>(0xDC00 + (cp & 0x3FF)));
    }
    else
        out.push_back(static_cast<UCS2>(cp));
}

} // namespace

std::string UCS2toUTF8(const UCS2String& str)
{
    std::string out;
    out.reserve(str.size());
    for (std::size_t i = 0; i < str.size(); ++i)
    {
        std::uint32_t cp = str[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < str.size() && str[i + 1] >= 0xDC00 &&
            str[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (std::uint32_t(str[i + 1]) - 0xDC00);
            ++i;
        }
        AppendUTF8(out, cp);
    }
    return out;
}

bool UTF8toUCS2(const std::string& str, UCS2String& out)
{
    UCS2String result;
    for (std::size_t i = 0; i < str.size();)
    {
        std::uint32_t cp = 0;
        const std::size_t len = DecodeOne(str, i, cp);
        if (len == 0)
            return false;
        AppendUnits(result, cp);
        i += len;
    }
    out.swap(result);
    return true;
}

UCS2String UTF8toUCS2Lenient(const std::string& str)
{
    UCS2String out;
    for (std::size_t i = 0; i < str.size();)
    {
        std::uint32_t cp = 0;
        std::size_t len = DecodeOne(str, i, cp);
        if (len == 0)
        {
            cp = static_cast<unsigned char>(str[i]);
            len = 1;
        }
        AppendUnits(out, cp);
        i += len;
    }
    return out;
}

bool IsValidUTF8(const std::string& str)
{
    for (std::size_t i = 0; i < str.size();)
    {
        std::uint32_t cp = 0;
        const std::size_t len = DecodeOne(str, i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string UTF8ForMessage(const std::string& str)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(str.size());
    for (std::size_t i = 0; i < str.size();)
    {
        std::uint32_t cp = 0;
        const std::size_t len = DecodeOne(str, i, cp);
        if (len == 0)
        {
            const unsigned char b = static_cast<unsigned char>(str[i]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
            ++i;
            continue;
        }
        out.append(str, i, len);
        i += len;
    }
    return out;
}

} // namespace qel_base
