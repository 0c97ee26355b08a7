// The table-driven reader of INI files and command-line text, and the writer
// of INI text. The processor knows no option by itself: a derived class
// passes a table of INI keywords and a table of switches, opens the files
// and decides where messages go.
#ifndef QEL_BASE_PROCESSOPTIONS_H
#define QEL_BASE_PROCESSOPTIONS_H

#include <cstddef>
#include <string>

#include "base/qelms.h"
#include "base/textstream.h"
#include "base/types.h"

namespace qel_base
{

class ProcessOptions
{
public:
    // A row of the INI keyword table; the table ends with a null keyword.
    struct INI_Parser_Table
    {
        const char* keyword; // compared case-insensitively as a whole word
        QELMSType key;       // 0: a keyword that is no longer used
        QELMSType type;      // "BOOL", "INT4", "FLT4", "CSTR", "U2ST" or "****"
    };

    // A row of the switch table; the table ends with a null switch text.
    struct Cmd_Parser_Table
    {
        const char* command; // letters matched case-insensitively as a prefix
        QELMSType key;       // "NULL" for a switch without value
        QELMSType type;      // as for keywords, or "NULL"
        QELMSType is_switch; // "BOOL" key set by the sign, or "NULL"
    };

    // INI files may include each other at most this many levels deep.
    static constexpr int kMaxININesting = 16;
    // Longest word, value or string read from an INI file.
    static constexpr std::size_t kMaxINIString = 65535;

    // Neither table is owned; both must outlive the processor.
    ProcessOptions(const INI_Parser_Table* pit, const Cmd_Parser_Table* pct);

    ProcessOptions(const ProcessOptions&) = delete;
    ProcessOptions& operator=(const ProcessOptions&) = delete;

    // Parses one INI file, "name" or "name[section]", into obj.
    int ParseFile(const char* filespec, QELMSObjectPtr obj);
    // Parses command-line text. With single, blanks between items are kept
    // and each bare item or value runs to the end of the text.
    int ParseString(const char* commandline, QELMSObjectPtr obj, bool single = false);

    // Write obj as INI text: 0, -8 when the file is refused or cannot be
    // opened, -17 when writing to it failed.
    int WriteFile(OTextStream* ini_file, QELMSObjectPtr obj);
    int WriteFile(const char* filename, QELMSObjectPtr obj);

    // True when text agrees with "on", "true", "yes" or "1" (IsFalse: "off",
    // "false", "no" or "0") over the shorter of the two lengths, ignoring
    // the case of letters. The empty text is therefore both.
    static bool IsTrue(const char* value);
    static bool IsFalse(const char* value);

    // The conversions of base/unicode.h over zero-terminated buffers.
    // UTF-8 to UTF-16: units must hold one unit per byte and the terminator.
    // Returns the number of units written before the terminator, or -1 (with
    // an empty text) when the bytes are not well-formed UTF-8.
    static int ConvertUTF8ToUCS2(const char* text, UCS2* units);
    // UTF-16 to UTF-8: text must hold three bytes per unit and the
    // terminator. Returns the number of bytes written before the terminator.
    static int ConvertUCS2ToUTF8(const UCS2* units, char* text);

    // Sets an empty value of the given type from UTF-8 text; -7 when the text
    // is not well-formed UTF-8.
    static int QELMSAttr_SetUTF8String(QELMSAttribute* value, QELMSType type, const char* text);
    // Reads a 16-bit string value as UTF-8 into text. On entry *length is the
    // capacity of text in bytes; on return the bytes written before the
    // terminator, or 0 on failure (-3 when the text does not fit).
    static int QELMSAttr_GetUTF8String(QELMSAttribute* value, QELMSType type, char* text, int* length);
    // Stores UTF-8 text as a "U2ST" attribute; -7 when the text is not
    // well-formed UTF-8.
    static int QELMSUtil_SetUTF8String(QELMSObjectPtr object, QELMSType key, const char* text);

    // Hooks of the derived class, with the behaviour of the base.
    virtual int ReadSpecialOptionHandler(const INI_Parser_Table* option, const char* param,
                                         QELMSObjectPtr obj);
    virtual int ReadSpecialSwitchHandler(const Cmd_Parser_Table* option, const char* param,
                                         QELMSObjectPtr obj, bool is_on);
    virtual int WriteSpecialOptionHandler(const INI_Parser_Table* option, QELMSObjectPtr obj,
                                          OTextStream* file);
    virtual bool WriteOptionFilter(const INI_Parser_Table* option);
    // True when the switch was handled; param is the quoted value or null.
    virtual bool ProcessUnknownSwitch(const char* switch_string, const char* param, QELMSObjectPtr obj);
    virtual int ProcessUnknownString(const char* text, QELMSObjectPtr obj);
    // Streams owned by the caller; null when the file cannot be opened.
    virtual ITextStream* OpenFileForRead(const char* filename, QELMSObjectPtr obj) = 0;
    virtual OTextStream* OpenFileForWrite(const char* filename, QELMSObjectPtr obj) = 0;
    // Messages, formatted into 1,024 bytes, on the standard error stream.
    virtual void ParseError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void ParseErrorAt(ITextStream* file, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    virtual void WriteError(const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
    // Not virtual: a processor is never deleted through this class.
    ~ProcessOptions();

    // Splits "name" or "name[section]"; -1 for a "[" without a "]".
    int Parse_INI_Specification(const char* filespec, std::string& filename, std::string& sectionname,
                                bool& hassection);
    // Skips blanks, and line ends too when newlines is true; returns the
    // number of line ends skipped.
    int Parse_INI_Skip_Space(ITextStream* file, bool newlines);
    // 1 when a line end was consumed, 0 at the end of the input.
    int Parse_INI_Skip_Line(ITextStream* file);
    // endchar: kKeyMode, kValueMode, kLineMode or a character that ends the
    // text (consumed, not stored).
    std::string Parse_INI_String(ITextStream* file, int endchar, bool smartmode);
    // The same, appending to text until it holds kMaxINIString characters.
    void Parse_INI_String(ITextStream* file, int endchar, bool smartmode, std::string& text);
    // At a blank inside an unquoted value: true when the value goes on to
    // the end of the line. The stream is left at the blank.
    bool Parse_INI_String_Smartmode(ITextStream* file);
    int Parse_INI_Switch(ITextStream* file, int token, QELMSObjectPtr obj);
    int Parse_INI_Option(ITextStream* file, QELMSObjectPtr obj);
    std::string Parse_Raw_INI_String(ITextStream* file);

    // Command-line helpers: each advances pos over what it read.
    void Parse_CL_Skip_Space(const char*& pos);
    int Parse_CL_Switch(const char*& pos, int token, QELMSObjectPtr obj, bool single);
    int Parse_CL_Option(const char*& pos, QELMSObjectPtr obj, bool single);
    // An unquoted item: up to white space, a quote, "#" or ";"; with single,
    // the rest of the text.
    std::string Parse_CL_String(const char*& pos, bool single);

    int Process_INI_Option(const INI_Parser_Table* option, const char* param, QELMSObjectPtr obj);
    int Process_Switch(const Cmd_Parser_Table* option, const char* param, QELMSObjectPtr obj, bool is_on);
    int Output_INI_Option(const INI_Parser_Table* option, QELMSObjectPtr obj, OTextStream* file);
    // Stores a "BOOL", "INT4", "FLT4", "CSTR" or "U2ST" value of a keyword
    // or switch (kind names which, for the messages); -7 for other types.
    int StorePlainValue(QELMSType type, QELMSType key, const char* kind, const char* name, const char* param,
                        QELMSObjectPtr obj);

    // The row of a keyword (whole word, any case), or null.
    const INI_Parser_Table* FindKeyword(const char* keyword) const;

    // Modes of Parse_INI_String.
    static constexpr int kKeyMode = -1;
    static constexpr int kValueMode = -2;
    static constexpr int kLineMode = -3;

    // Number of ParseFile calls running on this processor.
    int GetININestingDepth() const { return ininestingdepth; }

private:
    const INI_Parser_Table* parse_ini_table;
    const Cmd_Parser_Table* parse_cmd_table;
    int ininestingdepth;

    // Hands a bare or quoted item to ProcessUnknownString once it is known to
    // be UTF-8; file is null on the command line.
    int ProcessUnknownItem(const std::string& text, QELMSObjectPtr obj, ITextStream* file);
    int ProcessSwitchWord(const std::string& word, const std::string* quoted, int token, QELMSObjectPtr obj,
                          ITextStream* file);
};

} // namespace qel_base

#endif
