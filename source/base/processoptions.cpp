/*
 * Reads INI files and command lines into the attributes of a QELMS object and writes such an
 * object back as INI text, both driven by the tables given to the constructor. ParseFile and
 * ParseString cut their input into switches, keyword=value options and bare items. Switches pass
 * through ProcessSwitchWord and options through FindKeyword; both end in StorePlainValue or, for
 * wildcard rows, in a hook, while bare items end in ProcessUnknownString. Zero means success, and
 * a nonzero code ends the parse, except that CannotParseInput from an option first has the same
 * text tried as a bare item. WriteFile walks the INI table in its own order.
 */
#include "base/processoptions.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/numbertext.h"
#include "base/qelmscpp.h"
#include "base/renderoptionkeys.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"

namespace qel_base
{

namespace
{

// Compared with the result of getchar. Being negative, it cannot equal a byte value, and the
// character tests below all answer false for it.
constexpr int kEndOfInput = -1;
constexpr unsigned int kINIFileType = 15;
constexpr std::size_t kMessageBufferSize = 1024;

bool IsBlank(int c)
{
    return c == ' ' || c == '\t';
}

// The C locale's white space.
bool IsWhite(int c)
{
    // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return,
    // codes 9 to 13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsQuote(int c)
{
    return c == '"' || c == '\'';
}

bool IsLetter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

int ToLower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Case-insensitive prefix test in ASCII only. An empty prefix matches every word.
bool StartsWithNoCase(const std::string& word, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (n > word.size())
        return false;
    for (std::size_t i = 0; i < n; i++)
    {
        if (ToLower(static_cast<unsigned char>(word[i])) != ToLower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Agreement over the shorter length (see IsTrue).
bool AgreesWithOneOf(const char* value, const char* const* words)
{
    const char* text = value != nullptr ? value : "";
    for (; *words != nullptr; ++words)
    {
        const char* w = *words;
        std::size_t i = 0;
        // Only the text is lowered, so the word lists must be written in lower case.
        while (text[i] != '\0' && w[i] != '\0' && ToLower(static_cast<unsigned char>(text[i])) == w[i])
            i++;
        // Running out of either string counts as agreement: "t" agrees with "true", "yesterday"
        // with "yes", and an empty or null value with the first word of any list.
        if (text[i] == '\0' || w[i] == '\0')
            return true;
    }
    return false;
}

// Shared by the three message functions. A null format gives an empty message, and the buffer ends
// in zero on every path.
void FormatMessageText(char (&buffer)[kMessageBufferSize], const char* format, va_list ap)
{
    buffer[0] = '\0';
    if (format == nullptr)
        return;
    // The text is cut at 1022 characters, since the size passed is 1023 and includes the closing
    // zero.
    if (std::vsnprintf(buffer, kMessageBufferSize - 1, format, ap) < 0)
        buffer[0] = '\0';
}

// A leading floating-point number after optional white space and sign, read
// in the C locale whatever the process locale is (decimal or hexadecimal
// form). False when there is none, or when it is not finite or lies outside
// the range of a 32-bit float.
bool ReadLeadingFloat(const char* text, QELMSFloat& value)
{
    const char* p = text != nullptr ? text : "";
    while (IsWhite(static_cast<unsigned char>(*p)))
        p++;
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const char* end = p + std::strlen(p);
    double v = 0.0;
    std::from_chars_result r{p, std::errc::invalid_argument};
    // from_chars does not recognise the "0x" prefix, so it is stepped over here. When no
    // hexadecimal digits follow, the general form below is tried from the "0" itself, so "0xg"
    // reads as 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        r = std::from_chars(p + 2, end, v, std::chars_format::hex);
    if (r.ec != std::errc())
        r = std::from_chars(p, end, v, std::chars_format::general);
    // from_chars accepts "inf" and "nan", which isfinite turns away. The bound is tested in double
    // before narrowing: 1e39 is a valid double but exceeds FLT_MAX, about 3.4e38.
    if (r.ec != std::errc() || !std::isfinite(v) || std::fabs(v) > double(FLT_MAX))
        return false;
    value = QELMSFloat(negative ? -v : v);
    return true;
}

// The text up to the quote character q (consumed) or the end.
std::string CLQuotedText(const char*& pos, char q)
{
    const char* start = pos;
    while (*pos != '\0' && *pos != q)
        pos++;
    // A missing closing quote is no error here: the text then runs to the end of the line and pos
    // stays on the terminating zero.
    std::string text(start, pos);
    if (*pos == q)
        pos++;
    return text;
}

// A command-line key or switch word: up to white space, a quote, "#", ";",
// "=", "[" or "]".
std::string CLWord(const char*& pos)
{
    const char* start = pos;
    for (; *pos != '\0'; pos++)
    {
        const int c = static_cast<unsigned char>(*pos);
        if (IsWhite(c) || IsQuote(c) || c == '#' || c == ';' || c == '=' || c == '[' || c == ']')
            break;
    }
    return std::string(start, pos);
}

// Keys of the shell-command keywords whose values are read in raw mode.
bool IsRawModeOption(const ProcessOptions::INI_Parser_Table* row)
{
    using namespace OptionKeys;
    static const QELMSType kRawKeys[] = {kOpt_FatalErrorCommand, kOpt_PostFrameCommand,
                                         kOpt_PostSceneCommand,  kOpt_PreFrameCommand,
                                         kOpt_PreSceneCommand,   kOpt_UserAbortCommand};
    // Matching the key is not enough: the keyword must also end in "d" or "D". A row with one of
    // these keys but another last letter is read as an ordinary value.
    const std::size_t n = std::strlen(row->keyword);
    if (n == 0 || ToLower(static_cast<unsigned char>(row->keyword[n - 1])) != 'd')
        return false;
    for (QELMSType key : kRawKeys)
    {
        if (row->key == key)
            return true;
    }
    return false;
}

// Writes keyword=value in quotes that read back unchanged: double quotes,
// or single quotes when the value holds a double quote. A value holding
// both cannot be quoted and is not written (-4). The value goes out in
// pieces so that no formatted write cuts it.
int WriteQuotedValue(ProcessOptions& processor, const char* keyword, const char* value, OTextStream* file)
{
    // Both tests come before any output, so a refused value leaves no half-written line in the
    // file.
    const bool hasdouble = std::strchr(value, '"') != nullptr;
    const bool hassingle = std::strchr(value, '\'') != nullptr;
    if (hasdouble && hassingle)
    {
        processor.WriteError(
            "Cannot write INI option '%s': its value contains both single and double quotes.", keyword);
        return UnhandledDataType;
    }
    const char quote = hasdouble ? '\'' : '"';
    file->printf("%s=%c", keyword, quote);
    // A value of 1300 bytes goes out as 512, 512 and 276. The precision in "%.*s" stops each write
    // at its piece, since the pieces are not zero-terminated.
    constexpr std::size_t kPiece = 512;
    for (std::size_t left = std::strlen(value); left > 0;)
    {
        const std::size_t n = left < kPiece ? left : kPiece;
        file->printf("%.*s", int(n), value);
        value += n;
        left -= n;
    }
    file->printf("%c\n", quote);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and the base hooks

ProcessOptions::ProcessOptions(const INI_Parser_Table* pit, const Cmd_Parser_Table* pct)
    : parse_ini_table(pit), parse_cmd_table(pct), ininestingdepth(0)
{
}

// The tables are not freed here. They are kept as plain pointers, so they must outlive this
// object.
ProcessOptions::~ProcessOptions() {}

// The defaults of the three special handlers report success without storing or writing anything. A
// table with wildcard rows needs a derived class that overrides them.
int ProcessOptions::ReadSpecialOptionHandler(const INI_Parser_Table*, const char*, QELMSObjectPtr)
{
    return 0;
}

int ProcessOptions::ReadSpecialSwitchHandler(const Cmd_Parser_Table*, const char*, QELMSObjectPtr, bool)
{
    return 0;
}

int ProcessOptions::WriteSpecialOptionHandler(const INI_Parser_Table*, QELMSObjectPtr, OTextStream*)
{
    return 0;
}

bool ProcessOptions::WriteOptionFilter(const INI_Parser_Table*)
{
    return true;
}

// False means "not handled", which makes ProcessSwitchWord report the switch as unknown. The
// second argument is the quoted value, or null when the switch had none.
bool ProcessOptions::ProcessUnknownSwitch(const char*, const char*, QELMSObjectPtr)
{
    return false;
}

// By default a bare item is accepted and ignored. A nonzero result from an override ends the parse
// that found the item.
int ProcessOptions::ProcessUnknownString(const char*, QELMSObjectPtr)
{
    return 0;
}

void ProcessOptions::ParseError(const char* format, ...)
{
    char buffer[kMessageBufferSize];
    va_list ap;
    va_start(ap, format);
    FormatMessageText(buffer, format, ap);
    va_end(ap);
    // The finished text goes through "%s" and is not used as a format itself, because it may quote
    // user input that contains percent signs.
    std::fprintf(stderr, "%s\n", buffer);
}

// Adds the name and current line of the stream to the message. A null file gives the bare message,
// and a stream without a name shows an empty one.
void ProcessOptions::ParseErrorAt(ITextStream* file, const char* format, ...)
{
    char buffer[kMessageBufferSize];
    va_list ap;
    va_start(ap, format);
    FormatMessageText(buffer, format, ap);
    va_end(ap);
    if (file == nullptr)
    {
        std::fprintf(stderr, "%s\n", buffer);
        return;
    }
    const std::string name = UCS2toUTF8(UCS2String(file->name() != nullptr ? file->name() : u""));
    std::fprintf(stderr, "%s\nFile '%s' at line '%u'", buffer, name.c_str(),
                 static_cast<unsigned int>(file->line()));
}

void ProcessOptions::WriteError(const char* format, ...)
{
    char buffer[kMessageBufferSize];
    va_list ap;
    va_start(ap, format);
    FormatMessageText(buffer, format, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", buffer);
}

// Linear search without regard to case. The first matching row wins, and the table must end in a
// row whose keyword is null. A null table or keyword finds nothing.
const ProcessOptions::INI_Parser_Table* ProcessOptions::FindKeyword(const char* keyword) const
{
    if (parse_ini_table == nullptr || keyword == nullptr)
        return nullptr;
    for (const INI_Parser_Table* row = parse_ini_table; row->keyword != nullptr; ++row)
    {
        if (qel_stricmp(row->keyword, keyword) == 0)
            return row;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// INI files

int ProcessOptions::ParseFile(const char* filespec, QELMSObjectPtr obj)
{
    if (filespec == nullptr)
        return InvalidParameter;

    std::string filename;
    std::string sectionname;
    bool hassection = false;
    int err = Parse_INI_Specification(filespec, filename, sectionname, hassection);
    if (err != 0)
        return err;
    if (!IsValidUTF8(filename))
    {
        ParseError("File name '%s' is not valid UTF-8.", UTF8ForMessage(filename).c_str());
        return CannotParseInput;
    }

    // Files that include each other would otherwise recurse until the stack
    // runs out.
    if (ininestingdepth >= kMaxININesting)
    {
        ParseError("Cannot process INI file '%s' because INI files are nested more than %d levels deep.",
                   filename.c_str(), kMaxININesting);
        return CannotParseInput;
    }
    // Counts this file as open for as long as the call lasts; the destructor takes it off again on
    // every return below, including the one for a file that cannot be opened. It is built after
    // the limit check, so a refused call leaves the count as it was.
    struct DepthGuard
    {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(ininestingdepth);

    std::unique_ptr<ITextStream> file(OpenFileForRead(filename.c_str(), obj));
    if (file == nullptr)
    {
        ParseError("Cannot open INI file '%s'.", filename.c_str());
        return CannotOpenFile;
    }

    // Items before the first section header are read whichever section was asked for. After a
    // header, only sections with the requested name are read, so without a requested section the
    // rest of the file is passed over.
    bool active = true;
    bool headerseen = false;
    std::string lastsection;
    std::int64_t itemline = 1;

    while (err == 0)
    {
        // Line ends are skipped before the line number and position are taken, so both belong to
        // the item itself: the number serves the final message, the position lets an option be
        // read a second time.
        Parse_INI_Skip_Space(file.get(), true);
        itemline = file->line();
        const ITextStream::FilePos itempos = file->tellg();
        int c = file->getchar();

        if (c == kEndOfInput)
            break;

        if (c == '[')
        {
            // The name runs to "]", which is consumed; the loop then goes on right behind it, so
            // an item may follow the header on the same line.
            lastsection = Parse_INI_String(file.get(), ']', false);
            headerseen = true;
            // Evaluated anew at each header. Several sections of the same name are therefore all
            // read, and names are compared without regard to case.
            active = hassection && qel_stricmp(lastsection.c_str(), sectionname.c_str()) == 0;
            continue;
        }

        if (!active)
        {
            // Whole lines are dropped, so a "[" counts as a header here only when it is the first
            // character of a line other than blanks.
            Parse_INI_Skip_Line(file.get());
            continue;
        }

        switch (c)
        {
        case '+':
        case '-':
        case '/':
            err = Parse_INI_Switch(file.get(), c, obj);
            continue;
        case '"':
        case '\'':
        {
            // A quoted item skips the option test, so a file name that holds blanks, "=" or "#"
            // can be given this way.
            const std::string text = Parse_INI_String(file.get(), c, false);
            err = ProcessUnknownItem(text, obj, file.get());
            continue;
        }
        case '#':
        case ';':
            Parse_INI_Skip_Line(file.get());
            continue;
        default:
            break;
        }

        if (IsLetter(c) || IsDigit(c) || c == '_')
        {
            file->ungetchar(c);
            err = Parse_INI_Option(file.get(), obj);
            // CannotParseInput covers an unknown key, a missing "=" and a value that a known key
            // could not take. Any other error leaves the loop at once.
            if (err != CannotParseInput)
            {
                if (err == 0)
                    Parse_INI_Skip_Line(file.get());
                continue;
            }
            // Not an option after all: read the same text again as a bare item.
            if (!file->seekg(itempos))
                break;
            err = 0;
            c = file->getchar();
        }

        // The first character is already consumed, so it is put in by hand and the reader appends
        // to it. This also guarantees progress when the reader stops at once.
        std::string text(1, static_cast<char>(c));
        Parse_INI_String(file.get(), kValueMode, true, text);
        // A bare item may not contain "=". This is how a failed option ends in an error after its
        // second reading: "Width=abc", where Width takes an integer, comes back here whole and is
        // refused instead of being taken for a file name.
        if (text.find('=') != std::string::npos)
            err = CannotParseInput;
        else
            err = ProcessUnknownItem(text, obj, file.get());
    }

    if (err != 0)
    {
        // Clamped because the messages print the line with "%d", while the stream counts in a
        // wider type.
        const int line = itemline > INT_MAX ? INT_MAX : int(itemline);
        if (headerseen)
            ParseErrorAt(
                file.get(),
                "Cannot continue to process INI file '%s' due to a parse error in line %d section '%s'.\n"
                "This is not a valid INI file. Check the file for syntax errors, correct them, and try "
                "again!\n"
                "Valid options in INI files are explained in detail in the reference part of the "
                "documentation.",
                filename.c_str(), line, lastsection.c_str());
        else
            ParseErrorAt(
                file.get(),
                "Cannot continue to process INI file '%s' due to a parse error in line %d.\n"
                "This is not a valid INI file. Check the file for syntax errors, correct them, and try "
                "again!\n"
                "Valid options in INI files are explained in detail in the reference part of the "
                "documentation.",
                filename.c_str(), line);
    }
    return err;
}

// Splits "scene.ini[Low]" into "scene.ini" and "Low". Text after the "]" is ignored, and a "["
// without "]" gives InvalidParameter. hassection tells "a.ini[]", which asks for a section with an
// empty name, from "a.ini", which asks for none.
int ProcessOptions::Parse_INI_Specification(const char* filespec, std::string& filename,
                                            std::string& sectionname, bool& hassection)
{
    const char* open = std::strchr(filespec, '[');
    if (open == nullptr)
    {
        filename = filespec;
        sectionname.clear();
        hassection = false;
        return 0;
    }
    const char* close = std::strchr(open + 1, ']');
    if (close == nullptr)
        return InvalidParameter;
    filename.assign(filespec, open);
    sectionname.assign(open + 1, close);
    hassection = true;
    return 0;
}

// Returns the number of line ends passed, which is 0 when newlines is false. The first character
// that is not skipped goes back to the stream, so the caller reads it next.
int ProcessOptions::Parse_INI_Skip_Space(ITextStream* file, bool newlines)
{
    int count = 0;
    for (;;)
    {
        const int c = file->getchar();
        if (IsBlank(c))
            continue;
        if (newlines && c == '\n')
        {
            count++;
            continue;
        }
        if (c != kEndOfInput)
            file->ungetchar(c);
        return count;
    }
}

// Consumes the line end too. Returns 1 when there was one and 0 at the end of the input.
int ProcessOptions::Parse_INI_Skip_Line(ITextStream* file)
{
    for (;;)
    {
        const int c = file->getchar();
        if (c == '\n')
            return 1;
        if (c == kEndOfInput)
            return 0;
    }
}

std::string ProcessOptions::Parse_INI_String(ITextStream* file, int endchar, bool smartmode)
{
    std::string text;
    Parse_INI_String(file, endchar, smartmode, text);
    return text;
}

// Appends to text until the mode says stop. An endchar of zero or more is a closing character,
// which is consumed but not stored; the named modes stop before a character and put it back. What
// text already holds counts towards kMaxINIString, and on reaching that limit the rest stays in
// the stream.
void ProcessOptions::Parse_INI_String(ITextStream* file, int endchar, bool smartmode, std::string& text)
{
    int mode = endchar;
    while (text.size() < kMaxINIString)
    {
        int c = file->getchar();
        if (c == kEndOfInput)
            return;

        if (mode >= 0)
        {
            // Nothing but the closing character or the end of input is special here, so quoted
            // text and section names may span lines and hold comment characters.
            if (c == mode)
                return;
            text += static_cast<char>(c);
            continue;
        }

        if (mode == kLineMode)
        {
            // Commas and quotes are ordinary text in this mode, so "a b,c" stays one value instead
            // of becoming a list.
            if (c == '\n' || c == '#' || c == ';')
            {
                file->ungetchar(c);
                return;
            }
            text += static_cast<char>(c);
            continue;
        }

        if (smartmode && IsBlank(c))
        {
            // The blank goes back first because the look-ahead starts from it and returns the
            // stream to it. When the value ends here, the caller then finds the blank still
            // unread.
            file->ungetchar(c);
            if (!Parse_INI_String_Smartmode(file))
                return;
            c = file->getchar(); // the blank, now part of the text
            text += static_cast<char>(c);
            // The decision is made once per value: from the first accepted blank on, the text runs
            // to the line end or a comment. "my new file" thus needs one look-ahead, not two.
            mode = kLineMode;
            continue;
        }

        if (mode == kValueMode && IsQuote(c) && !text.empty() && text.back() == '=')
        {
            // A value of the form name="text" (a declaration) keeps its
            // quoted part, quotes included, blanks and all.
            text += static_cast<char>(c);
            // For foo="a, b" the inner call reads a, b up to the quote that opened it. The quote
            // is added again afterwards because the inner call consumes it without storing it.
            std::string quoted;
            Parse_INI_String(file, c, false, quoted);
            text += quoted;
            text += static_cast<char>(c);
            continue;
        }

        // The comma ends a value so that Parse_INI_Option can go on with the next list element.
        // Key mode also stops at "=" and the brackets, whereas a value may contain them.
        bool stop = IsWhite(c) || IsQuote(c) || c == '#' || c == ',' || c == ';';
        if (mode != kValueMode)
            stop = stop || c == '=' || c == '[' || c == ']';
        if (stop)
        {
            file->ungetchar(c);
            return;
        }
        text += static_cast<char>(c);
    }
}

// Looks past the blanks after an unquoted value and answers whether the value goes on. For "my
// Width=3" the answer is no if Width is in the table; for "my file" it is yes, with a warning.
// Only the stream position is borrowed: it is put back on the first blank before returning.
bool ProcessOptions::Parse_INI_String_Smartmode(ITextStream* file)
{
    const ITextStream::FilePos blankpos = file->tellg();
    Parse_INI_Skip_Space(file, false);
    const ITextStream::FilePos wordpos = file->tellg();
    const int c = file->getchar();

    bool goeson = true;
    if (c == kEndOfInput || c == '\n' || c == '#' || c == ',' || c == ';')
    {
        // Trailing blanks and blanks before a comment or the next list
        // element end the value.
        goeson = false;
    }
    else if ((c == '+' || c == '-' || c == '/') && IsLetter(file->getchar()))
    {
        goeson = false; // a switch follows
    }
    else if (file->seekg(wordpos))
    {
        // The whole word after the blanks decides: a keyword starts the next
        // option.
        const std::string word = Parse_INI_String(file, kKeyMode, false);
        goeson = FindKeyword(word.c_str()) == nullptr;
    }

    if (goeson)
        ParseErrorAt(
            file,
            "Most likely detected an unquoted string with spaces in INI file. Assuming string ends at the "
            "of the line.\n"
            "Make sure all strings with spaces are properly quoted in the INI file.\n"
            "Use either \" or ' to quote strings. For details, please check the user manual!");

    // If the position cannot be restored, the value ends here, since the caller could not read the
    // blanks again.
    if (!file->seekg(blankpos))
        return false;
    return goeson;
}

// The sign was consumed by ParseFile and arrives as token. A quoted value must follow the word
// directly, without a blank.
int ProcessOptions::Parse_INI_Switch(ITextStream* file, int token, QELMSObjectPtr obj)
{
    const std::string word = Parse_INI_String(file, kKeyMode, false);
    std::string quoted;
    bool hasquoted = false;
    // A closed or empty pair of quotes still counts as a quoted value, which is why a flag is kept
    // instead of testing the text for emptiness.
    const int c = file->getchar();
    if (IsQuote(c))
    {
        Parse_INI_String(file, c, false, quoted);
        hasquoted = true;
    }
    else if (c != kEndOfInput)
    {
        file->ungetchar(c);
    }
    return ProcessSwitchWord(word, hasquoted ? &quoted : nullptr, token, obj, file);
}

// Reads keyword, "=", a value and any further comma-separated values. CannotParseInput tells
// ParseFile to go back to the start of the item, so the stream need not be restored here.
int ProcessOptions::Parse_INI_Option(ITextStream* file, QELMSObjectPtr obj)
{
    const std::string key = Parse_INI_String(file, kKeyMode, false);
    const INI_Parser_Table* row = FindKeyword(key.c_str());
    if (row == nullptr)
    {
        ParseErrorAt(file, "Unknown key '%s' in INI file.", key.c_str());
        return CannotParseInput;
    }

    // Blanks are allowed on both sides of "=", but not a line end, so the value must begin on the
    // line of its key.
    Parse_INI_Skip_Space(file, false);
    int c = file->getchar();
    if (c != '=')
    {
        if (c != kEndOfInput)
            file->ungetchar(c);
        return CannotParseInput;
    }
    Parse_INI_Skip_Space(file, false);

    // Reads one value: quoted, or unquoted in value mode.
    const auto readvalue = [this, file](bool smart)
    {
        std::string value;
        const int q = file->getchar();
        if (IsQuote(q))
        {
            Parse_INI_String(file, q, false, value);
        }
        else
        {
            if (q != kEndOfInput)
                file->ungetchar(q);
            Parse_INI_String(file, kValueMode, smart, value);
        }
        return value;
    };

    // A shell command is taken whole, with its quotes, blanks and commas, up to the line end or a
    // comment. Other values have one pair of quotes removed, or are read with the look-ahead for
    // blanks.
    const std::string value = IsRawModeOption(row) ? Parse_Raw_INI_String(file) : readvalue(true);

    int err = 0;
    // Key 0 marks a retired keyword. Its value has already been read, and list elements are still
    // read below, so the stream ends up where it would for a live option.
    if (row->key == 0)
        ParseErrorAt(
            file,
            "INI option '%s' is no longer used and will result in an error in future versions of QelTrace.",
            row->keyword);
    else
        err = Process_INI_Option(row, value.c_str(), obj);

    // A value list stores each element in turn under the same row.
    Parse_INI_Skip_Space(file, false);
    // For "Key=a, b" the row is processed with "a" above and with "b" here. The first element that
    // fails ends the list.
    while (err == 0 && !file->eof())
    {
        c = file->getchar();
        if (c != ',')
        {
            if (c != kEndOfInput)
                file->ungetchar(c);
            break;
        }
        Parse_INI_Skip_Space(file, false);
        // Without the look-ahead, an unquoted blank ends the element; later elements that contain
        // blanks must be quoted.
        const std::string element = readvalue(false);
        if (row->key != 0)
            err = Process_INI_Option(row, element.c_str(), obj);
        Parse_INI_Skip_Space(file, false);
    }
    return err;
}

// Copies the text unchanged, backslashes and quotes included. For sh -c "echo #1" the "#" is kept
// because it stands between quotes.
std::string ProcessOptions::Parse_Raw_INI_String(ITextStream* file)
{
    std::string text;
    bool indouble = false;
    bool insingle = false;
    bool escaped = false;
    while (text.size() < kMaxINIString)
    {
        const int c = file->getchar();
        if (c == kEndOfInput)
            break;
        // A line end stops the text even inside quotes, so one missing quote cannot swallow the
        // following lines. The character goes back for the caller to handle.
        if (c == '\n' || ((c == '#' || c == ';') && !indouble && !insingle))
        {
            file->ungetchar(c);
            break;
        }
        text += static_cast<char>(c);
        // A backslash takes away the special meaning of the next character, so \" does not open or
        // close a quoted stretch.
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
            indouble = !indouble;
        else if (c == '\'')
            insingle = !insingle;
    }
    // Only a warning: the text is still returned and used.
    if (indouble || insingle)
        ParseErrorAt(file, "Possible unbalanced quotes detected in INI option being parsed in raw mode");
    return text;
}

// ---------------------------------------------------------------------------
// Switches and values

int ProcessOptions::ProcessSwitchWord(const std::string& word, const std::string* quoted, int token,
                                      QELMSObjectPtr obj, ITextStream* file)
{
    // Both "+" and "/" turn a switch on; only "-" turns it off.
    const bool is_on = token != '-';
    // The first row that fits wins, so table order matters. If a row "A" that takes a value stood
    // before "AM", the word "AM2" would be read as "A" with the value "M2". Longer commands must
    // therefore come before their own prefixes.
    for (const Cmd_Parser_Table* row = parse_cmd_table; row != nullptr && row->command != nullptr; ++row)
    {
        if (!StartsWithNoCase(word, row->command))
            continue;
        // What follows the command is its value: with a row for "W", the word "W640" gives "640".
        const std::string inlinevalue = word.substr(std::strlen(row->command));
        const std::string* value = &inlinevalue;
        if (quoted != nullptr)
        {
            // A switch may carry an inline or a quoted value, not both.
            if (!inlinevalue.empty())
                break;
            value = quoted;
        }
        // Bytes 0x80 and above count as value characters.
        const bool present = !value->empty() && static_cast<unsigned char>((*value)[0]) > 0x20;
        // A row of null type fits only without a value, any other type only with one. The same
        // command may thus have two rows, one for each form.
        if ((row->type == kQELMSType_Null) == present)
            continue;
        return Process_Switch(row, value->c_str(), obj, is_on);
    }

    // Reached when no row fits or when a switch had both an inline and a quoted value. A derived
    // class gets the last word before the error is reported.
    if (ProcessUnknownSwitch(word.c_str(), quoted != nullptr ? quoted->c_str() : nullptr, obj))
        return 0;

    if (file != nullptr)
    {
        if (quoted != nullptr)
            ParseErrorAt(file, "Unknown switch '%s' with value '%s' in INI file.", word.c_str(),
                         quoted->c_str());
        else
            ParseErrorAt(file, "Unknown switch '%s' in INI file.", word.c_str());
    }
    else
    {
        if (quoted != nullptr)
            ParseError("Unknown switch '%s' with value '%s' on command-line.", word.c_str(), quoted->c_str());
        else
            ParseError("Unknown switch '%s' on command-line.", word.c_str());
    }
    return CannotParseInput;
}

// Converts the text by type and stores it under key, returning the setter's code. The kind and
// name serve only the messages. Wildcard rows and switches of null type are dealt with by the
// callers; a type without a case is refused.
int ProcessOptions::StorePlainValue(QELMSType type, QELMSType key, const char* kind, const char* name,
                                    const char* param, QELMSObjectPtr obj)
{
    switch (type)
    {
    case kQELMSType_Bool:
        // A text that agrees with none of the words for true is stored as false; it is not
        // reported as an error.
        return QELMSUtil_SetBool(obj, key, IsTrue(param));
    case kQELMSType_Int:
    {
        QELMSInt value = 0;
        if (!ReadLeadingInt(param, value))
        {
            ParseError("Integer parameter expected for %s '%s', found '%s'.", kind, name, param);
            return CannotParseInput;
        }
        return QELMSUtil_SetInt(obj, key, value);
    }
    case kQELMSType_Float:
    {
        QELMSFloat value = 0.0f;
        if (!ReadLeadingFloat(param, value))
        {
            ParseError("Floating-point parameter expected for %s '%s', found '%s'.", kind, name, param);
            return CannotParseInput;
        }
        return QELMSUtil_SetFloat(obj, key, value);
    }
    case kQELMSType_CString:
        return QELMSUtil_SetString(obj, key, param);
    case kQELMSType_UCS2String:
        // Checked before the setter, which would refuse the text too, so that the message can name
        // the option or switch concerned.
        if (!IsValidUTF8(param))
        {
            ParseError("File name '%s' for %s '%s' is not valid UTF-8.", UTF8ForMessage(param).c_str(), kind,
                       name);
            return CannotParseInput;
        }
        return QELMSUtil_SetUTF8String(obj, key, param);
    default:
        return CannotParseInput;
    }
}

// Common end of bare items from both inputs. A null file means the command line and selects the
// message without a position.
int ProcessOptions::ProcessUnknownItem(const std::string& text, QELMSObjectPtr obj, ITextStream* file)
{
    if (!IsValidUTF8(text))
    {
        // Bare items are file names (scenes, INI files, library folders).
        const std::string shown = UTF8ForMessage(text);
        if (file != nullptr)
            ParseErrorAt(file, "File name '%s' is not valid UTF-8.", shown.c_str());
        else
            ParseError("File name '%s' is not valid UTF-8.", shown.c_str());
        return CannotParseInput;
    }
    return ProcessUnknownString(text.c_str(), obj);
}

// Wildcard rows go to the derived class with the text unconverted; their meaning is not known
// here.
int ProcessOptions::Process_INI_Option(const INI_Parser_Table* option, const char* param, QELMSObjectPtr obj)
{
    if (param == nullptr)
        param = "";
    if (option->type == kQELMSType_WildCard)
        return ReadSpecialOptionHandler(option, param, obj);
    return StorePlainValue(option->type, option->key, "option", option->keyword, param, obj);
}

// A row can act twice: the sign sets the attribute named by is_switch, then the value is stored
// under key. The value is stored for "-" as well, and a failure in the first step skips the
// second.
int ProcessOptions::Process_Switch(const Cmd_Parser_Table* option, const char* param, QELMSObjectPtr obj,
                                   bool is_on)
{
    if (param == nullptr)
        param = "";
    if (option->is_switch != kQELMSType_Null && option->is_switch != 0)
    {
        const int err = QELMSUtil_SetBool(obj, option->is_switch, is_on);
        if (err != 0)
            return err;
    }
    // A pure on/off switch is finished once its flag is set.
    if (option->type == kQELMSType_Null)
        return 0;
    if (option->type == kQELMSType_WildCard)
        return ReadSpecialSwitchHandler(option, param, obj, is_on);
    return StorePlainValue(option->type, option->key, "switch", option->command, param, obj);
}

// ---------------------------------------------------------------------------
// Command lines

int ProcessOptions::ParseString(const char* commandline, QELMSObjectPtr obj, bool single)
{
    if (commandline == nullptr)
        return InvalidParameter;

    const char* pos = commandline;
    int err = 0;
    while (*pos != '\0' && err == 0)
    {
        // Only blanks and tabs separate items; other white space is left for the item code to
        // judge.
        if (!single)
        {
            Parse_CL_Skip_Space(pos);
            if (*pos == '\0')
                break;
        }

        const char* itemstart = pos;
        const char c = *pos;

        if (c == '+' || c == '-' || c == '/')
        {
            pos++;
            err = Parse_CL_Switch(pos, c, obj, single);
            continue;
        }
        if (IsQuote(c))
        {
            pos++;
            const std::string text = CLQuotedText(pos, c);
            err = ProcessUnknownItem(text, obj, nullptr);
            continue;
        }
        if (IsLetter(static_cast<unsigned char>(c)) || IsDigit(c) || c == '_')
        {
            err = Parse_CL_Option(pos, obj, single);
            // CannotParseInput also comes back for a known key with an unusable value. That text
            // contains "=", so the second reading below refuses it instead of treating it as a
            // name.
            if (err != CannotParseInput)
                continue;
            // Not an option after all: read the same text again as a bare item.
            pos = itemstart;
            err = 0;
        }

        const std::string text = Parse_CL_String(pos, single);
        if (text.empty())
        {
            // An item that starts with "#", ";" or a line end collects nothing;
            // taking it as an empty name would never advance.
            err = CannotParseInput;
        }
        else if (text.find('=') != std::string::npos)
        {
            // Puts pos back on the item, so that the message after the loop quotes the offending
            // text from its beginning.
            pos = itemstart;
            err = CannotParseInput;
        }
        else
        {
            err = ProcessUnknownItem(text, obj, nullptr);
        }
    }

    if (err != 0)
    {
        // After an error in a switch or a quoted item, pos already stands behind it, so this shows
        // the remaining text; if nothing remains, the shorter message is used.
        if (*pos != '\0')
            ParseError(
                "Cannot process command-line at '%s' due to a parse error.\n"
                "This is not a valid command-line. Check the command-line for syntax errors, correct them, "
                "and try again.\n"
                "Valid command-line switches are explained in detail in the reference part of the "
                "documentation.",
                UTF8ForMessage(pos).c_str());
        else
            ParseError(
                "Cannot process command-line due to a parse error.\n"
                "This is not a valid command-line. Check the command-line for syntax errors, correct them, "
                "and try again.\n"
                "Valid command-line switches are explained in detail in the reference part of the "
                "documentation.");
    }
    return err;
}

void ProcessOptions::Parse_CL_Skip_Space(const char*& pos)
{
    while (IsBlank(*pos))
        pos++;
}

int ProcessOptions::Parse_CL_Switch(const char*& pos, int token, QELMSObjectPtr obj, bool single)
{
    std::string word;
    if (single)
    {
        // The remaining text becomes the word, quotes included. pos then stands on the terminating
        // zero, so the test for a quoted value below finds none.
        word = pos;
        pos += word.size();
    }
    else
    {
        word = CLWord(pos);
    }

    std::string quoted;
    bool hasquoted = false;
    if (IsQuote(*pos))
    {
        const char q = *pos++;
        quoted = CLQuotedText(pos, q);
        hasquoted = true;
    }
    return ProcessSwitchWord(word, hasquoted ? &quoted : nullptr, token, obj, nullptr);
}

int ProcessOptions::Parse_CL_Option(const char*& pos, QELMSObjectPtr obj, bool single)
{
    // Works on a copy, so pos stays on the key when this turns out not to be an option.
    const char* p = pos;
    const std::string key = CLWord(p);
    const INI_Parser_Table* row = FindKeyword(key.c_str());
    // Unlike in an INI file, "=" must follow the key directly, since a blank separates items here.
    if (row == nullptr || *p != '=')
        return CannotParseInput;
    p++;

    std::string value;
    if (IsQuote(*p))
    {
        const char q = *p++;
        value = CLQuotedText(p, q);
    }
    else
    {
        value = Parse_CL_String(p, single);
    }

    // From here on the item counts as consumed, even if storing the value fails; ParseString goes
    // back by itself when it needs to.
    pos = p;
    if (row->key == 0)
    {
        // As in an INI file: a notice, and the value is dropped.
        ParseError(
            "INI option '%s' is no longer used and will result in an error in future versions of QelTrace.",
            row->keyword);
        return 0;
    }
    return Process_INI_Option(row, value.c_str(), obj);
}

// The unquoted counterpart of value mode in INI files. A comma is ordinary text here, so there are
// no value lists on a command line.
std::string ProcessOptions::Parse_CL_String(const char*& pos, bool single)
{
    const char* start = pos;
    if (single)
    {
        pos += std::strlen(pos);
        return std::string(start, pos);
    }
    for (; *pos != '\0'; pos++)
    {
        const int c = static_cast<unsigned char>(*pos);
        // The test pos > start keeps pos[-1] within the text being read. For a="b c" the quote
        // after "=" does not end the item, and the blank inside it is kept.
        if (IsQuote(c) && pos > start && pos[-1] == '=')
        {
            // name="text" keeps its quoted part, quotes included.
            const char* close = std::strchr(pos + 1, c);
            if (close == nullptr)
                close = pos + std::strlen(pos) - 1;
            // The loop's own increment steps over the closing quote. For an unclosed quote, pos is
            // set to the last character, so that the increment lands on the terminating zero and
            // not beyond it.
            pos = close;
            continue;
        }
        if (IsWhite(c) || IsQuote(c) || c == '#' || c == ';')
            break;
    }
    return std::string(start, pos);
}

// ---------------------------------------------------------------------------
// Writing

int ProcessOptions::WriteFile(OTextStream* ini_file, QELMSObjectPtr obj)
{
    if (ini_file == nullptr)
        return InvalidParameter;
    // Every row is written; a row left out (its message already given) makes
    // the result an error, so that the file is not taken for a full copy.
    int result = 0;
    if (parse_ini_table != nullptr)
    {
        for (const INI_Parser_Table* row = parse_ini_table; row->keyword != nullptr; ++row)
        {
            // A row that the filter turns down is left out on purpose and does not affect the
            // result.
            if (!WriteOptionFilter(row))
                continue;
            const int err = Output_INI_Option(row, obj, ini_file);
            if (err != 0 && result == 0)
                result = err;
        }
    }
    // Flushed first so that a late write failure shows up in fail(). A failed stream outranks an
    // error from a single row.
    ini_file->flush();
    return ini_file->fail() ? CannotAccessFileData : result;
}

int ProcessOptions::WriteFile(const char* filename, QELMSObjectPtr obj)
{
    if (filename == nullptr)
        return InvalidParameter;
    // Permission is asked before the file is opened, so a refusal cannot truncate an existing
    // file.
    if (!vov::Allow_File_Write(filename, kINIFileType))
        return CannotOpenFile;
    std::unique_ptr<OTextStream> file(OpenFileForWrite(filename, obj));
    if (file == nullptr)
        return CannotOpenFile;
    int err = WriteFile(file.get(), obj);
    // Closing can fail on data still held back, so its result counts, but it does not replace an
    // earlier error.
    if (!file->close() && err == 0)
        err = CannotAccessFileData;
    return err;
}

// Writes one row in a form that ParseFile reads back. When a value cannot be read from obj, the
// row is skipped and the result is still 0; errors come only from WriteQuotedValue and the special
// handler.
int ProcessOptions::Output_INI_Option(const INI_Parser_Table* option, QELMSObjectPtr obj, OTextStream* file)
{
    switch (option->type)
    {
    case 0:
        return 0;
    case kQELMSType_WildCard:
        return WriteSpecialOptionHandler(option, obj, file);
    case kQELMSType_Bool:
    {
        QELMSBool value = false;
        if (QELMSUtil_GetBool(obj, option->key, &value) == 0)
            file->printf("%s=%s\n", option->keyword, value ? "On" : "Off");
        return 0;
    }
    case kQELMSType_Int:
    {
        QELMSInt value = 0;
        if (QELMSUtil_GetInt(obj, option->key, &value) == 0)
            file->printf("%s=%d\n", option->keyword, int(value));
        return 0;
    }
    case kQELMSType_Float:
    {
        QELMSFloat value = 0.0f;
        if (QELMSUtil_GetFloat(obj, option->key, &value) == 0)
            file->printf("%s=%s\n", option->keyword, FormatFloat(double(value)).c_str());
        return 0;
    }
    case kQELMSType_CString:
    {
        int size = 0;
        if (QELMSUtil_GetStringLength(obj, option->key, &size) != 0 || size <= 0)
            return 0;
        // The extra zero byte keeps the text terminated even if all size bytes are filled.
        std::vector<char> text(std::size_t(size) + 1, '\0');
        int maxlen = size;
        if (QELMSUtil_GetString(obj, option->key, text.data(), &maxlen) != 0)
            return 0;
        return WriteQuotedValue(*this, option->keyword, text.data(), file);
    }
    case kQELMSType_UCS2String:
    {
        int size = 0;
        if (QELMSUtil_GetUCS2StringLength(obj, option->key, &size) != 0 || size <= 0)
            return 0;
        // Bytes are rounded up to whole two-byte units: 10 gives 5, and 11 gives 6. One more unit,
        // set to zero, ends the text.
        const std::size_t units = (std::size_t(size) + 1) / 2;
        std::vector<UCS2> wide(units + 1, 0);
        int maxlen = int(units);
        if (QELMSUtil_GetUCS2String(obj, option->key, wide.data(), &maxlen) != 0)
            return 0;
        // Room for the worst case of three bytes per unit and the closing zero: 5 units need 16
        // bytes.
        std::vector<char> text(3 * units + 1, '\0');
        ConvertUCS2ToUTF8(wide.data(), text.data());
        return WriteQuotedValue(*this, option->keyword, text.data(), file);
    }
    default:
        WriteError("Ignoring unknown INI option.");
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Truth words and UTF-8

bool ProcessOptions::IsTrue(const char* value)
{
    // Agreement covers the shorter length only, so "y", "TRUE" and "10" all count as true, and so
    // does an empty value.
    static const char* const kWords[] = {"on", "true", "yes", "1", nullptr};
    return AgreesWithOneOf(value, kWords);
}

// Not the opposite of IsTrue: "o" and the empty text satisfy both, and a word such as "maybe"
// satisfies neither.
bool ProcessOptions::IsFalse(const char* value)
{
    static const char* const kWords[] = {"off", "false", "no", "0", nullptr};
    return AgreesWithOneOf(value, kWords);
}

// The caller provides room for one unit per byte of text and a closing zero. Returns the number of
// units without that zero, or -1 with an empty result for invalid UTF-8. Null text converts to the
// empty string.
int ProcessOptions::ConvertUTF8ToUCS2(const char* text, UCS2* units)
{
    if (units == nullptr)
        return 0;
    UCS2String wide;
    if (text != nullptr && !UTF8toUCS2(text, wide))
    {
        units[0] = 0;
        return -1;
    }
    // At most one unit per byte: a four-byte character becomes two units.
    std::copy(wide.begin(), wide.end(), units);
    units[wide.size()] = 0;
    return int(wide.size());
}

// The caller provides three bytes per unit and one for the closing zero. Returns the number of
// bytes without that zero; null units give an empty string.
int ProcessOptions::ConvertUCS2ToUTF8(const UCS2* units, char* text)
{
    if (text == nullptr)
        return 0;
    // At most three bytes per unit: a surrogate pair becomes four bytes.
    const std::string bytes = units != nullptr ? UCS2toUTF8(units) : std::string();
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    return int(bytes.size());
}

int ProcessOptions::QELMSAttr_SetUTF8String(QELMSAttribute* value, QELMSType type, const char* text)
{
    if (value == nullptr || text == nullptr)
        return InvalidParameter;
    const std::size_t len = std::strlen(text);
    // Keeps the byte count below within an int. The longest text allowed has INT_MAX / 2 - 1
    // bytes, hence at most that many units, and twice one more than that is still no larger than
    // INT_MAX.
    if (len >= std::size_t(INT_MAX / 2))
        return InvalidDataSize;
    UCS2String units;
    if (!UTF8toUCS2(std::string(text, len), units))
        return CannotParseInput;
    // The size is in bytes and includes the closing zero: "abc" is stored as 3 units and a zero, 8
    // bytes.
    return ::QELMSAttr_Set(value, type, units.c_str(), int(2 * (units.size() + 1)));
}

// On entry *length is the capacity of text in bytes, closing zero included; on success it becomes
// the length without that zero. It is set to 0 before anything can fail, so an error does not
// leave the old capacity standing as a length.
int ProcessOptions::QELMSAttr_GetUTF8String(QELMSAttribute* value, QELMSType type, char* text, int* length)
{
    if (length == nullptr)
        return InvalidParameter;
    const int capacity = *length;
    *length = 0;
    if (value == nullptr || text == nullptr || capacity <= 0)
        return InvalidParameter;

    int size = 0;
    int err = ::QELMSAttr_Size(value, &size);
    if (err != 0)
        return err;
    if (size < 0)
        return InvalidDataSize;
    // One unit more than the value holds, so the units always end in zero.
    std::vector<UCS2> units(std::size_t(size) / 2 + 2, 0);
    // One unit is held back from the stated size. A value of 8 bytes gets 6 units, of which 5, or
    // 10 bytes, are offered.
    int maxsize = int(std::min<std::size_t>((units.size() - 1) * 2, INT_MAX));
    err = ::QELMSAttr_Get(value, type, units.data(), &maxsize);
    if (err != 0)
        return err;
    // If maxsize is still 10 in that example, the index is 5, the unit held back, and so lies
    // inside the vector.
    units[std::size_t(maxsize) / 2] = 0;

    const std::string bytes = UCS2toUTF8(units.data());
    // Text that does not fit is refused whole, not cut, since a cut could fall inside a character.
    // A text of exactly capacity bytes is refused too, as the closing zero needs a place.
    if (bytes.size() >= std::size_t(capacity))
    {
        text[0] = '\0';
        return InvalidDataSize;
    }
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    *length = int(bytes.size());
    return 0;
}

// Stores nothing when the text is not valid UTF-8 and returns CannotParseInput; reporting it is
// left to the caller, as StorePlainValue does.
int ProcessOptions::QELMSUtil_SetUTF8String(QELMSObjectPtr object, QELMSType key, const char* text)
{
    if (object == nullptr || text == nullptr)
        return InvalidParameter;
    UCS2String units;
    if (!UTF8toUCS2(text, units))
        return CannotParseInput;
    return ::QELMSUtil_SetUCS2String(object, key, units.c_str());
}

} // namespace qel_base
