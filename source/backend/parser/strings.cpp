// String expressions: literals, string identifiers and the string functions,
// the conversion of scene bytes to 16-bit strings by the scene's encoding
// with its escape sequences, and helpers on 16-bit strings.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "base/errors.h"

namespace qel
{

namespace
{

using qel_base::UCS2;
using UCS2Ptr = std::unique_ptr<UCS2[]>;

// Continuation bytes after each kind of lead byte, and what the
// accumulation leaves to subtract for each count.
int UTF8Continuations(unsigned char lead)
{
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

constexpr std::uint32_t kUTF8Offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                           0x03C82080u, 0xFA082080u, 0x82082080u};

// Decodes UTF-8 into 32-bit units. A sequence cut short by the end of the
// bytes gives one replacement character.
std::vector<std::uint32_t> DecodeUTF8(const unsigned char* text, std::size_t count)
{
    std::vector<std::uint32_t> out;
    out.reserve(count);
    std::size_t i = 0;
    while (i < count)
    {
        const unsigned char lead = text[i++];
        const int extra = UTF8Continuations(lead);
        if (extra == 0)
        {
            out.push_back(lead);
            continue;
        }
        if (count - i < static_cast<std::size_t>(extra))
        {
            out.push_back(0xFFFD);
            break;
        }
        std::uint32_t value = lead;
        for (int k = 0; k < extra; ++k)
            value = value * 64u + text[i++];
        out.push_back(value - kUTF8Offsets[extra]);
    }
    return out;
}

UCS2* NewString(const std::u16string& s)
{
    auto* out = new UCS2[s.size() + 1];
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return out;
}

UCS2* EmptyString()
{
    auto* s = new UCS2[1];
    s[0] = 0;
    return s;
}

int HexDigit(UCS2 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Widths and precisions beyond this make no different text in str (a field
// wider than its buffer is invalid anyway, and no double has more digits);
// vstr refuses them rather than make a huge text.
constexpr double kMaxFormatField = 4096.0;

// The longest string concat makes, in 16-bit units: strings that double in a
// loop end in an error, not in exhausted memory.
constexpr std::size_t kMaxConcatLength = std::size_t(1) << 24;

// The width and precision of str and vstr: a negative width pads with
// zeros, a negative precision keeps the default.
struct FormatSpec
{
    int width = 0;
    int precision = -1;
    bool zeroPad = false;
};

// Formats value by the width, precision and padding given and conversion 'f' or 'g'; the length the
// whole text needs (negative on failure), at most size - 1 of it written.
int FormatValue(char* buffer, std::size_t size, const FormatSpec& spec, char conversion, double value)
{
    if (conversion == 'f')
        return spec.zeroPad ? std::snprintf(buffer, size, "%0*.*f", spec.width, spec.precision, value)
                            : std::snprintf(buffer, size, "%*.*f", spec.width, spec.precision, value);
    return spec.zeroPad ? std::snprintf(buffer, size, "%0*.*g", spec.width, spec.precision, value)
                        : std::snprintf(buffer, size, "%*.*g", spec.width, spec.precision, value);
}

// The text of one vstr component, in a buffer sized for it.
std::string FormatComponent(const FormatSpec& spec, double value)
{
    const int n = FormatValue(nullptr, 0, spec, 'f', value);
    if (n < 0)
        return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
    FormatValue(buffer.data(), buffer.size(), spec, 'f', value);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The locale of date formatting: the time category of the environment's
// locale, the C locale where that cannot be made. The process's own locale
// is never changed.
std::locale TimeLocale()
{
    try
    {
        return std::locale(std::locale::classic(), std::locale(""), std::locale::time);
    }
    catch (const std::runtime_error&)
    {
        return std::locale::classic();
    }
}

constexpr std::size_t kMaxDateFormat = 200;
constexpr std::size_t kDateBufferSize = 200;
// Seconds of 0001-01-01 00:00:00 and of 9999-12-31 23:59:59 after
// 1970-01-01, the instants datetime formats.
constexpr double kFirstDateSecond = -62135596800.0;
constexpr double kLastDateSecond = 253402300799.0;

// The escapes of one letter after '\' and the units they stand for.
struct Escape
{
    UCS2 letter;
    UCS2 unit;
};

constexpr Escape kEscapes[] = {{u'\\', u'\\'}, {u'\'', u'\''}, {u'a', 7}, {u'b', 8}, {u'f', 12},
                               {u'n', 10},     {u'r', 13},     {u't', 9}, {u'v', 11}};

const Escape* FindEscape(UCS2 letter)
{
    for (const Escape& e : kEscapes)
        if (e.letter == letter)
            return &e;
    return nullptr;
}

// The scene bytes as 16-bit units by the scene's string encoding.
std::u16string DecodeSceneText(Parser& parser, const unsigned char* bytes, std::size_t count)
{
    std::u16string units;
    switch (parser.GetSceneData()->stringEncoding)
    {
    case 0: // ascii
        units.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            if (bytes[i] >= 128 && parser.GetSceneData()->languageVersion >= 350)
            {
                units += u' ';
                parser.PossibleError("Non-ASCII character has been replaced by space character.");
            }
            else
                units += static_cast<UCS2>(bytes[i]);
        }
        break;
    case 1: // utf8
    {
        std::size_t n = 0;
        const UCS2Ptr decoded(Parser::Convert_UTF8_To_UCS2(bytes, count, &n));
        units.assign(decoded.get(), n);
        break;
    }
    default: // sys
        parser.Error("Cannot convert system specific text format to Unicode.");
    }
    return units;
}

// The unit of a \u escape whose 'u' is at units[i]: four characters are
// taken; their value is that of the hexadecimal digits they start with.
UCS2 UnicodeEscape(Parser& parser, const std::u16string& units, std::size_t i)
{
    if (units.size() - i - 1 < 4)
        parser.Error("Unexpected end of escape sequence in text string.");
    unsigned int value = 0;
    for (std::size_t k = 1; k <= 4; ++k)
    {
        const int d = HexDigit(units[i + k]);
        if (d < 0)
            break;
        value = value * 16 + static_cast<unsigned int>(d);
    }
    return static_cast<UCS2>(value);
}

// The units with their escape sequences replaced; a '\' at the very end
// stays as it is.
std::u16string ReplaceEscapes(Parser& parser, const std::u16string& units)
{
    std::u16string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        if (units[i] != u'\\')
        {
            out += units[i];
            continue;
        }
        if (i + 1 >= units.size())
        {
            out += u'\\';
            break;
        }
        const UCS2 c = units[++i];
        if (const Escape* escape = FindEscape(c))
            out += escape->unit;
        else if (c == u'u')
        {
            out += UnicodeEscape(parser, units, i);
            i += 4;
        }
        else
            parser.Error("Illegal escape sequence in string.");
    }
    return out;
}

} // namespace

// ---- String expressions ----

qel_base::UCS2* Parser::Parse_String_Operand(bool required)
{
    return Parse_String(false, required);
}

qel_base::UCS2* Parser::Parse_String(bool pathname, bool require)
{
    Get_Token();
    switch (Token.Token_Id)
    {
    case STRING_LITERAL_TOKEN:
        return String_To_UCS2(Token.Token_String != nullptr ? Token.Token_String : "", pathname);
    case STRING_ID_TOKEN:
        if (Token.Data == nullptr)
            return EmptyString();
        if (Token_Budget != 0)
            Charge_Work(UCS2_strlen(static_cast<const UCS2*>(Token.Data)) / kCharactersPerWork);
        return UCS2_strdup(static_cast<const UCS2*>(Token.Data));
    case STR_TOKEN:
        return Parse_Str(pathname);
    case VSTR_TOKEN:
        return Parse_VStr(pathname);
    case CONCAT_TOKEN:
        return Parse_Concat(pathname);
    case CHR_TOKEN:
        return Parse_Chr(pathname);
    case SUBSTR_TOKEN:
        return Parse_Substr(pathname);
    case STRUPR_TOKEN:
        return Parse_Change_Case(pathname, true);
    case STRLWR_TOKEN:
        return Parse_Change_Case(pathname, false);
    case DATETIME_TOKEN:
        return Parse_Datetime(pathname);
    default:
        if (require)
            Expectation_Error("string expression");
        Unget_Token();
        return nullptr;
    }
}

char* Parser::Parse_C_String(bool pathname, bool require)
{
    const UCS2Ptr s(Parse_String(pathname, require));
    if (!s)
        return nullptr;
    return UCS2_To_String(s.get());
}

namespace
{

// '(' and ')' of the string functions.
void ExpectToken(Parser& parser, int tokenId)
{
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != tokenId)
        parser.Parse_Error(tokenId);
}

// The width and precision arguments as a format; function names the
// function in the error for a value that is no number (or, when refuse is
// set, too large a field).
FormatSpec MakeFormatSpec(Parser& parser, double width, double precision, bool refuse, const char* function)
{
    const double w = std::trunc(width);
    const double p = std::trunc(precision);
    if (std::isnan(w) || std::isnan(p) || (refuse && (std::fabs(w) > kMaxFormatField || p > kMaxFormatField)))
        parser.Error("Illegal parameters in %s.", function);
    FormatSpec spec;
    const double field = std::min(std::fabs(w), kMaxFormatField);
    spec.width = static_cast<int>(field);
    spec.zeroPad = w < 0.0;
    spec.precision = p < 0.0 ? -1 : static_cast<int>(std::min(p, kMaxFormatField));
    return spec;
}

} // namespace

qel_base::UCS2* Parser::Parse_Str(bool pathname)
{
    ExpectToken(*this, LEFT_PAREN_TOKEN);
    const double value = Parse_Float();
    Parse_Comma();
    const double width = Parse_Float();
    Parse_Comma();
    const double precision = Parse_Float();
    ExpectToken(*this, RIGHT_PAREN_TOKEN);

    const FormatSpec spec = MakeFormatSpec(*this, width, precision, false, "str");
    constexpr std::size_t kBufferSize = 255;
    char buffer[kBufferSize];
    int n = FormatValue(buffer, kBufferSize, spec, 'f', value);
    if (n < 0 || n >= static_cast<int>(kBufferSize))
    {
        n = FormatValue(buffer, kBufferSize, spec, 'g', value);
        if (n < 0 || n >= static_cast<int>(kBufferSize))
            std::snprintf(buffer, kBufferSize, "%s", "<invalid>");
    }
    return String_To_UCS2(buffer, pathname);
}

qel_base::UCS2* Parser::Parse_VStr(bool pathname)
{
    ExpectToken(*this, LEFT_PAREN_TOKEN);
    const double count = std::trunc(Parse_Float());
    const int dim = count > 5.0 ? 5 : (count >= 2.0 ? static_cast<int>(count) : 2);
    Parse_Comma();
    EXPRESS vector = {0.0, 0.0, 0.0, 0.0, 0.0};
    Parse_Unknown_Vector(vector);
    Parse_Comma();
    const UCS2Ptr separator(Parse_String(pathname, true));
    Parse_Comma();
    const double width = Parse_Float();
    Parse_Comma();
    const double precision = Parse_Float();
    ExpectToken(*this, RIGHT_PAREN_TOKEN);

    const FormatSpec spec = MakeFormatSpec(*this, width, precision, true, "vstr");
    std::u16string result;
    for (int i = 0; i < dim; ++i)
    {
        if (i > 0)
            result += separator.get();
        const UCS2Ptr part(String_To_UCS2(FormatComponent(spec, vector[i]).c_str(), pathname));
        result += part.get();
    }
    return NewString(result);
}

qel_base::UCS2* Parser::Parse_Concat(bool pathname)
{
    ExpectToken(*this, LEFT_PAREN_TOKEN);
    // The first string is never a path name, whatever the caller reads.
    UCS2Ptr first(Parse_String(false, true));
    std::u16string result(first.get());
    first.reset();
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == RIGHT_PAREN_TOKEN)
            break;
        Unget_Token();
        Parse_Comma();
        const UCS2Ptr next(Parse_String(pathname, true));
        if (UCS2_strlen(next.get()) > kMaxConcatLength - result.size())
            Error("String too long.");
        result += next.get();
    }
    if (Token_Budget != 0)
        Charge_Work(result.size() / kCharactersPerWork);
    return NewString(result);
}

qel_base::UCS2* Parser::Parse_Chr(bool pathname)
{
    static_cast<void>(pathname);
    const double code = std::trunc(Parse_Float_Param());
    if (!(code >= static_cast<double>(INT_MIN) && code <= static_cast<double>(INT_MAX)))
        Error("Value %.0f cannot be used in chr(...).", std::isnan(code) ? std::fabs(code) : code);
    const int c = static_cast<int>(code);
    if (c < 0 || c > 65535)
        Error("Value %d cannot be used in chr(...).", c);
    auto* s = new UCS2[2];
    s[0] = static_cast<UCS2>(c);
    s[1] = 0;
    return s;
}

qel_base::UCS2* Parser::Parse_Substr(bool pathname)
{
    ExpectToken(*this, LEFT_PAREN_TOKEN);
    const UCS2Ptr s(Parse_String(pathname, true));
    Parse_Comma();
    const double position = std::trunc(Parse_Float());
    Parse_Comma();
    const double length = std::trunc(Parse_Float());
    ExpectToken(*this, RIGHT_PAREN_TOKEN);

    // Compared as doubles, each bounded by the string's length first, so
    // that no sum can overflow and NaN fails.
    const double n = static_cast<double>(UCS2_strlen(s.get()));
    if (!(position >= 0.0 && length >= 0.0 && position <= n + 1.0 && length <= n + 1.0) ||
        position + length - 1.0 > n || (position == 0.0 && length >= 1.0))
        Error("Illegal parameters in substr.");

    const auto len = static_cast<std::size_t>(length);
    auto* out = new UCS2[len + 1];
    if (len > 0)
        std::memcpy(out, s.get() + static_cast<std::size_t>(position) - 1, len * sizeof(UCS2));
    out[len] = 0;
    return out;
}

qel_base::UCS2* Parser::Parse_Change_Case(bool pathname, bool upper)
{
    ExpectToken(*this, LEFT_PAREN_TOKEN);
    UCS2Ptr s(Parse_String(pathname, true));
    ExpectToken(*this, RIGHT_PAREN_TOKEN);
    Change_Case(s.get(), upper);
    return s.release();
}

void Parser::Change_Case(qel_base::UCS2* s, bool upper)
{
    bool nonAscii = false;
    for (; *s != 0; ++s)
    {
        const unsigned int u = *s;
        if (u > 127)
            nonAscii = true;
        // Only byte values have a mapping in the C library; the others stay.
        if (u > 255)
            continue;
        const int mapped = upper ? std::toupper(static_cast<int>(u)) : std::tolower(static_cast<int>(u));
        if (mapped >= 0 && mapped <= 255 && static_cast<unsigned int>(mapped) != u)
            *s = static_cast<UCS2>(mapped);
    }
    if (nonAscii)
    {
        if (upper)
            Warning(0, "Non-ASCII charcater in string, strupr may not work as expected.");
        else
            Warning(0, "Non-ASCII charcater in string, strlwr may not work as expected.");
    }
}

void Parser::UCS2_strupr(qel_base::UCS2* s)
{
    Change_Case(s, true);
}

void Parser::UCS2_strlwr(qel_base::UCS2* s)
{
    Change_Case(s, false);
}

qel_base::UCS2* Parser::Parse_Datetime(bool pathname)
{
    ExpectToken(*this, LEFT_PAREN_TOKEN);
    const double when = Parse_Float();
    Parse_Comma();

    std::string format = "%Y-%m-%d %H:%M:%SZ";
    Get_Token();
    if (Token.Token_Id != RIGHT_PAREN_TOKEN)
    {
        Unget_Token();
        const std::unique_ptr<char[]> text(Parse_C_String(pathname, true));
        format = text.get();
        if (format.empty())
            Error("Empty format string.");
        if (format.size() > kMaxDateFormat)
            Error("Format string too long.");
        ExpectToken(*this, RIGHT_PAREN_TOKEN);
    }

    // Days after 2000-01-01 to seconds after 1970-01-01, in 64 bits.
    const double seconds = std::floor((when + 10957.0) * 86400.0 + 0.5);
    if (!(seconds >= kFirstDateSecond && seconds <= kLastDateSecond))
        Error("Illegal parameters in datetime.");
    const auto total = static_cast<std::int64_t>(seconds);
    std::int64_t day = total / 86400;
    std::int64_t second = total % 86400;
    if (second < 0)
    {
        second += 86400;
        --day;
    }

    using namespace std::chrono;
    const sys_days date{std::chrono::days{day}};
    const year_month_day ymd{date};
    const sys_days newYear{ymd.year() / January / 1};
    std::tm fields{};
    fields.tm_year = static_cast<int>(ymd.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    fields.tm_wday = static_cast<int>(weekday{date}.c_encoding());
    fields.tm_yday = static_cast<int>((date - newYear).count());
    fields.tm_hour = static_cast<int>(second / 3600);
    fields.tm_min = static_cast<int>(second / 60 % 60);
    fields.tm_sec = static_cast<int>(second % 60);
    fields.tm_isdst = -1;

    const std::locale locale = TimeLocale();
    std::ostringstream out;
    out.imbue(locale);
    const auto& put = std::use_facet<std::time_put<char>>(locale);
    put.put(std::ostreambuf_iterator<char>(out), out, ' ', &fields, format.data(),
            format.data() + format.size());
    const std::string text = out.str();
    if (text.empty() || text.size() >= kDateBufferSize)
        Error("Invalid formatting code in format string, or resulting string too long.");
    return String_To_UCS2(text.c_str(), pathname);
}

// ---- Conversions ----

qel_base::UCS2* Parser::String_To_UCS2(const char* str, bool pathname)
{
    if (str == nullptr || *str == 0)
        return EmptyString();

    const auto* bytes = reinterpret_cast<const unsigned char*>(str);
    const std::u16string units = DecodeSceneText(*this, bytes, std::strlen(str));
    if (pathname)
        return NewString(units);
    return NewString(ReplaceEscapes(*this, units));
}

char* Parser::UCS2_To_String(const qel_base::UCS2* s)
{
    const std::size_t n = UCS2_strlen(s);
    const bool blank = sceneData->languageVersion >= 350;
    auto* out = new char[n + 1];
    for (std::size_t i = 0; i < n; ++i)
    {
        const unsigned int u = s[i];
        out[i] = static_cast<char>(u < 128 ? u : (blank ? 0x20u : (u & 0xFFu)));
    }
    out[n] = 0;
    return out;
}

qel_base::UCS2* Parser::Convert_UTF8_To_UCS2(const unsigned char* text, std::size_t count,
                                             std::size_t* unitCount)
{
    if (text == nullptr || unitCount == nullptr || count == 0)
        return nullptr;
    try
    {
        const std::vector<std::uint32_t> decoded = DecodeUTF8(text, count);
        auto* out = new UCS2[std::max<std::size_t>(decoded.size(), 1)];
        for (std::size_t i = 0; i < decoded.size(); ++i)
            out[i] = static_cast<UCS2>(decoded[i] > 0xFFFFu ? 0xFFFDu : decoded[i]);
        *unitCount = decoded.size();
        return out;
    }
    catch (const std::bad_alloc&)
    {
        throw qel_base::Exception("Convert_UTF8_To_UCS2", __FILE__, __LINE__, qel_base::OutOfMemory);
    }
}

std::uint32_t* Parser::Convert_UTF8_To_UCS4(const unsigned char* text, std::size_t count,
                                            std::size_t* unitCount)
{
    if (text == nullptr || unitCount == nullptr || count == 0)
        return nullptr;
    const std::vector<std::uint32_t> decoded = DecodeUTF8(text, count);
    auto* out = new std::uint32_t[std::max<std::size_t>(decoded.size(), 1)];
    std::copy(decoded.begin(), decoded.end(), out);
    *unitCount = decoded.size();
    return out;
}

// ---- Helpers on 16-bit strings ----

std::size_t Parser::UCS2_strlen(const qel_base::UCS2* s)
{
    std::size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

int Parser::UCS2_strcmp(const qel_base::UCS2* a, const qel_base::UCS2* b)
{
    for (; *a != 0 && *a == *b; ++a, ++b)
    {
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

qel_base::UCS2* Parser::UCS2_strdup(const qel_base::UCS2* s)
{
    const std::size_t n = UCS2_strlen(s);
    auto* out = new UCS2[n + 1];
    std::memcpy(out, s, (n + 1) * sizeof(UCS2));
    return out;
}

void Parser::UCS2_strcpy(qel_base::UCS2* dst, const qel_base::UCS2* src)
{
    while ((*dst++ = *src++) != 0)
    {
    }
}

void Parser::UCS2_strncpy(qel_base::UCS2* dst, const qel_base::UCS2* src, std::size_t n)
{
    std::size_t i = 0;
    for (; i < n && src[i] != 0; ++i)
        dst[i] = src[i];
    dst[i] = 0;
}

qel_base::UCS2* Parser::UCS2_strcat(qel_base::UCS2* a, const qel_base::UCS2* b)
{
    const std::size_t na = UCS2_strlen(a);
    const std::size_t nb = UCS2_strlen(b);
    auto* out = new UCS2[na + nb + 1];
    std::memcpy(out, a, na * sizeof(UCS2));
    std::memcpy(out + na, b, (nb + 1) * sizeof(UCS2));
    delete[] a;
    return out;
}

} // namespace qel
