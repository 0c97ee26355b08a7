// The tokenizer: characters of the scene to tokens, the reserved words and
// the stack of symbol tables.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "backend/colour/blendmap.h"
#include "backend/colour/colour.h"
#include "backend/control/renderbackend.h"
#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/math/matrices.h"
#include "backend/math/splines.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/fileinputoutput.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "qelmem.h"

namespace qel
{

using namespace qel_base::Protocol;

namespace
{

// Character classes of the C locale, whatever the process locale says.
constexpr bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

constexpr bool IsAlpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsSymbolChar(int c)
{
    return IsAlpha(c) || IsDigit(c) || c == '_';
}

// IsSymbolChar as a table of byte values.
struct SymbolCharTable
{
    bool in[256];
    constexpr SymbolCharTable() : in()
    {
        for (int c = 0; c < 256; ++c)
            in[c] = IsSymbolChar(c);
    }
};
constexpr SymbolCharTable kSymbolChars;

// The white space that is no line end, as a table of byte values.
struct BlankCharTable
{
    bool in[256];
    constexpr BlankCharTable() : in()
    {
        for (int c = 0; c < 256; ++c)
            in[c] = IsSpace(c) && c != '\n' && c != '\r';
    }
};
constexpr BlankCharTable kBlankChars;

// The bodies of Echo_getc and Echo_ungetc, for the tokenizer's own loops to
// inline: stream is the current input (or null), gotEof and column the
// parser's end-of-stream flag and echo column.
inline int EchoGetc(qel_base::ITextStream* stream, bool& gotEof, int& column)
{
    const int c = stream != nullptr ? stream->getchar() : -1;
    if (c < 0)
    {
        // One newline ends every stream, so that the last token is always
        // followed by white space.
        if (!gotEof)
        {
            gotEof = true;
            column = 0;
            return '\n';
        }
        return -1;
    }
    if (c == '\n')
        column = 0;
    else
        ++column;
    return c;
}

inline void EchoUngetc(qel_base::ITextStream* stream, bool& gotEof, int& column, int c)
{
    if (column > 0)
        --column;
    // The newline that ends the stream is not the stream's: giving it back
    // means giving it again, and the stream's line count stays.
    if (gotEof && c == '\n')
    {
        gotEof = false;
        return;
    }
    if (stream != nullptr)
        stream->ungetchar(c);
}

// Skip_Spaces followed by Echo_getc, without giving the first character
// back in between: the first character that is no white space, or -1 at the
// end of the stream; column is the echo column before it.
inline int SkipToToken(qel_base::ITextStream* stream, bool& gotEof, int& echoColumn, int& column)
{
    column = echoColumn;
    int c = EchoGetc(stream, gotEof, echoColumn);
    while (c >= 0 && IsSpace(c))
    {
        // After white space (an indentation, say) the buffered blanks that
        // follow in one step: each would add one column.
        if (stream != nullptr)
            echoColumn += static_cast<int>(stream->skipRun(kBlankChars.in));
        column = echoColumn;
        c = EchoGetc(stream, gotEof, echoColumn);
    }
    return c;
}

// The part of a number that the next character would belong to.
enum class NumberPart
{
    Integer,
    Fraction,
    ExponentSign,
    Exponent
};

// Whether c continues a number in part; the part moves on past a '.', an
// 'e' and an exponent's first character.
constexpr bool ContinuesNumber(NumberPart& part, int c)
{
    switch (part)
    {
    case NumberPart::Integer:
        if (c == '.')
            part = NumberPart::Fraction;
        else if (c == 'e' || c == 'E')
            part = NumberPart::ExponentSign;
        else
            return IsDigit(c);
        return true;
    case NumberPart::Fraction:
        if (c == 'e' || c == 'E')
            part = NumberPart::ExponentSign;
        else
            return IsDigit(c);
        return true;
    case NumberPart::ExponentSign:
        if (!IsDigit(c) && c != '+' && c != '-')
            return false;
        part = NumberPart::Exponent;
        return true;
    case NumberPart::Exponent:
        return IsDigit(c);
    }
    return false;
}

// The longest leading number of the text: "3e" is 3. Out of range the value
// is the C library's (infinity, or 0 below the smallest).
inline double NumberValue(const char* text, int len)
{
    // Up to 15 digits and nothing else: an integer below 2^53, which the
    // sum gives exactly, as the conversion below would.
    if (len <= 15)
    {
        std::uint64_t n = 0;
        int i = 0;
        for (; i < len && IsDigit(text[i]); ++i)
            n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (i == len && len > 0)
            return static_cast<double>(n);
    }
    double value = 0.0;
    const auto result = std::from_chars(text, text + len, value);
    if (result.ec == std::errc::result_out_of_range)
        value = std::strtod(text, nullptr);
    else if (result.ec != std::errc())
        value = 0.0;
    return value;
}

// The kinds of array elements given by the categories of their tokens.
constexpr TokenValue<int> kElementKinds[] = {
    {FLOAT_FUNCT_TOKEN, FLOAT_ID_TOKEN},
    {VECTOR_FUNCT_TOKEN, VECTOR_ID_TOKEN},
    {COLOUR_KEY_TOKEN, COLOUR_ID_TOKEN},
};

// The symbol-table slot of a name; Parser::get_hash_value's function, one
// character at a time.
inline std::uint32_t HashStep(std::uint32_t h, int c)
{
    return (h * 2u) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
}

// The full hash of a name, of which the slot is the rest modulo the table
// size.
inline std::uint32_t NameHash(const char* s)
{
    std::uint32_t h = 0;
    for (; *s != 0; ++s)
        h = HashStep(h, *s);
    return h;
}

inline bool SameText(const char* a, const char* b)
{
    for (; *a != 0 && *a == *b; ++a, ++b)
    {
    }
    return *a == *b;
}

// The entry of name, of full hash hash, in one chain of a symbol table, or
// null.
inline Sym_Table_Entry* FindInChain(Sym_Table_Entry* e, const char* name, std::uint32_t hash)
{
    for (; e != nullptr; e = e->next)
    {
        if (e->Name_Hash == hash && SameText(name, e->Token_Name))
            return e;
    }
    return nullptr;
}

// The warning of an identifier marked deprecated, given once when so
// marked.
void WarnIfDeprecated(Parser& parser, Sym_Table_Entry& entry)
{
    if ((entry.Flags & SYM_ENTRY_FLAG_DEPRECATED) == 0 || (entry.Flags & SYM_ENTRY_FLAG_WARNED) != 0)
        return;
    parser.Warning(0, "%s", entry.Deprecation_Message != nullptr ? entry.Deprecation_Message : "");
    if ((entry.Flags & SYM_ENTRY_FLAG_DEPRECATED_ONCE) != 0)
        entry.Flags |= SYM_ENTRY_FLAG_WARNED;
}

int CategoryOfId(int id)
{
    if (id < FLOAT_FUNCT_TOKEN)
        return FLOAT_FUNCT_TOKEN;
    if (id < VECTOR_FUNCT_TOKEN)
        return VECTOR_FUNCT_TOKEN;
    if (id < COLOUR_KEY_TOKEN)
        return COLOUR_KEY_TOKEN;
    return id;
}

// What the first character of a token begins.
enum class Lead : unsigned char
{
    Illegal,     // no token: an error
    Ignored,     // nothing: skipped between tokens
    Punctuation, // a one-character token
    Quote,       // a string literal
    Hash,        // a directive
    Slash,       // '/' or a comment
    Relational,  // '!', '<' or '>', alone or before '='
    Letter,      // a name
    Number,      // a number, or '.'
};

// The one-character punctuation tokens.
struct CharToken
{
    char c;
    int tokenId;
};

constexpr CharToken kPunctuation[] = {
    {'$', DOLLAR_TOKEN},      {'%', PERCENT_TOKEN},      {'&', AMPERSAND_TOKEN},   {'\'', SINGLE_QUOTE_TOKEN},
    {'(', LEFT_PAREN_TOKEN},  {')', RIGHT_PAREN_TOKEN},  {'*', STAR_TOKEN},        {'+', PLUS_TOKEN},
    {',', COMMA_TOKEN},       {'-', DASH_TOKEN},         {':', COLON_TOKEN},       {';', SEMI_COLON_TOKEN},
    {'=', EQUALS_TOKEN},      {'?', QUESTION_TOKEN},     {'@', AT_TOKEN},          {'[', LEFT_SQUARE_TOKEN},
    {'\\', BACK_SLASH_TOKEN}, {']', RIGHT_SQUARE_TOKEN}, {'^', HAT_TOKEN},         {'`', BACK_QUOTE_TOKEN},
    {'{', LEFT_CURLY_TOKEN},  {'|', BAR_TOKEN},          {'}', RIGHT_CURLY_TOKEN}, {'~', TILDE_TOKEN},
};

// The characters that give one token alone and another before '='.
struct RelationalToken
{
    char c;
    int alone;
    int withEquals;
};

constexpr RelationalToken kRelational[] = {
    {'!', EXCLAMATION_TOKEN, REL_NE_TOKEN},
    {'<', LEFT_ANGLE_TOKEN, REL_LE_TOKEN},
    {'>', RIGHT_ANGLE_TOKEN, REL_GE_TOKEN},
};

// What a character begins, and the tokens it gives.
struct CharRule
{
    Lead lead;
    int tokenId;    // Punctuation, Relational alone
    int withEquals; // Relational before '='
};

// The rules of the byte values, built from the tables above.
struct CharRuleTable
{
    CharRule rule[256];
    constexpr CharRuleTable() : rule()
    {
        for (int c = 0; c < 256; ++c)
        {
            Lead lead = Lead::Illegal;
            if (IsAlpha(c) || c == '_')
                lead = Lead::Letter;
            else if (IsDigit(c) || c == '.')
                lead = Lead::Number;
            rule[c] = CharRule{lead, 0, 0};
        }
        for (const int c : {0, int('\t'), int('\n'), int('\r'), 26})
            rule[c].lead = Lead::Ignored;
        rule[int('"')].lead = Lead::Quote;
        rule[int('#')].lead = Lead::Hash;
        rule[int('/')].lead = Lead::Slash;
        for (const CharToken& p : kPunctuation)
            rule[static_cast<unsigned char>(p.c)] = CharRule{Lead::Punctuation, p.tokenId, 0};
        for (const RelationalToken& r : kRelational)
            rule[static_cast<unsigned char>(r.c)] = CharRule{Lead::Relational, r.alone, r.withEquals};
    }
};
constexpr CharRuleTable kCharRules;

// The rule of a character read from a stream (0 to 255).
inline const CharRule& CharRuleOf(int c)
{
    static constexpr CharRule kOutside{Lead::Illegal, 0, 0};
    return c >= 0 && c < 256 ? kCharRules.rule[c] : kOutside;
}

} // namespace

// ---- Tokenizer state ----

void Parser::pre_init_tokenizer()
{
    Token = TokenState{};
    String[0] = 0;
    Token.Token_String = String;
    String2 = nullptr;
    String_Ifdef = nullptr;

    Token_Count = 0;
    Skip_Jumps = 0;
    Work_Charged = 0;
    Current_Token_Count = 0;
    Last_Progress_Ms = 0;
    Tokenizer_Start = std::chrono::steady_clock::now();

    for (auto& entry : Include_Files)
        entry = Include_File_Entry{nullptr, false};
    Include_File_Index = 0;
    Input_File = &Include_Files[0];
    Echo_Column = 0;
    Got_EOF = false;
    CS_Index = 0;

    for (auto& table : Tables)
        table = nullptr;
    Table_Index_Top = -1;

    for (int id = 0; id < LAST_TOKEN; ++id)
        Token_Categories[id] = CategoryOfId(id);
}

int Parser::CategoryOf(int tokenId) const
{
    if (tokenId >= 0 && tokenId < LAST_TOKEN)
        return Token_Categories[tokenId];
    return tokenId;
}

void Parser::Initialize_Tokenizer()
{
    Terminate_Tokenizer();
    pre_init_tokenizer();

    qel_base::UCS2String found;
    qel_base::ITextStream* text = Open_Text_File(sceneData->inputFile, kSceneFileType, found, false);
    if (text == nullptr)
        Error("Cannot open input file.");
    sceneData->inputFile = found;
    Start_Tokenizer(text);
}

void Parser::Initialize_Tokenizer(qel_base::ITextStream* stream)
{
    Terminate_Tokenizer();
    pre_init_tokenizer();
    if (stream == nullptr)
        Error("Cannot open input file.");
    Start_Tokenizer(stream);
}

void Parser::Start_Tokenizer(qel_base::ITextStream* stream)
{
    Include_Files[0].In_File = stream;
    Include_Files[0].R_Flag = false;
    Got_EOF = false;

    Cond_Stack = new CondStackEntry[COND_STACK_SIZE]();
    CS_Index = 0;
    Cond_Stack[0].Cond_Type = ROOT_COND;

    init_sym_tables();

    // A leading run of bytes of 128 or more (such as the UTF-8 signature)
    // marks the scene as UTF-8 and is skipped.
    int c;
    while ((c = Echo_getc()) >= 128)
        sceneData->stringEncoding = 1;
    Echo_ungetc(c);
}

void Parser::Free_Token_Texts()
{
    if (String2 != nullptr)
    {
        delete[] String2;
        String2 = nullptr;
    }
    if (String_Ifdef != nullptr)
    {
        delete[] String_Ifdef;
        String_Ifdef = nullptr;
    }
    Token.Token_String = String;
}

void Parser::Terminate_Tokenizer()
{
    Token.FileHandle = nullptr;

    while (Table_Index_Top >= 0)
    {
        const int level = Table_Index_Top--;
        Destroy_Table(level);
    }

    for (int i = Include_File_Index; i >= 0; --i)
    {
        delete Include_Files[i].In_File;
        Include_Files[i].In_File = nullptr;
    }

    // Callers' streams held by running macros from other files, and the
    // names of open #for loops.
    if (Cond_Stack != nullptr)
    {
        for (int i = CS_Index; i >= 0; --i)
        {
            delete Cond_Stack[i].Prev_File;
            delete[] Cond_Stack[i].Loop_Identifier;
            Sym_Table_Entry* macro = Cond_Stack[i].Macro_Entry;
            Cond_Stack[i].Macro_Entry = nullptr;
            Release_Entry_Reference(1, macro);
        }
        delete[] Cond_Stack;
        Cond_Stack = nullptr;
    }
    CS_Index = 0;
    Include_File_Index = 0;
    Input_File = &Include_Files[0];
    Got_EOF = false;

    Free_Token_Texts();
    String[0] = 0;
    Skip_Spans.clear();
    Skip_Target = nullptr;
    Free_Spare_Tables();
}

// ---- Characters ----

int Parser::Echo_getc()
{
    return EchoGetc(Input_File->In_File, Got_EOF, Echo_Column);
}

void Parser::Echo_ungetc(int c)
{
    EchoUngetc(Input_File->In_File, Got_EOF, Echo_Column, c);
}

bool Parser::Skip_Spaces()
{
    qel_base::ITextStream* const stream = Input_File->In_File;
    for (;;)
    {
        const int c = EchoGetc(stream, Got_EOF, Echo_Column);
        if (c < 0)
            return false;
        if (!IsSpace(c))
        {
            EchoUngetc(stream, Got_EOF, Echo_Column, c);
            return true;
        }
    }
}

// ---- Tokens ----

void Parser::Bare_Token(int tokenId)
{
    Token.Token_Id = tokenId;
    Token.Function_Id = tokenId;
    Token.Data = nullptr;
    Token.NumberPtr = nullptr;
    Token.DataPtr = nullptr;
    Token.is_array_elem = false;
}

void Parser::Write_Token(int tokenId)
{
    qel_base::ITextStream* stream = Input_File->In_File;
    if (stream != nullptr)
    {
        const auto pos = stream->tellg();
        Token.Token_File_Pos = pos.offset;
        Token.Token_Line_No = pos.lineno;
    }
    Token.FileHandle = stream;
    Token.Data = nullptr;
    Token.NumberPtr = nullptr;
    Token.DataPtr = nullptr;
    Token.Token_Id = CategoryOf(tokenId);
    Token.Function_Id = tokenId;
}

void Parser::Unget_Token()
{
    Token.Unget_Token = true;
}

void Parser::Get_Token()
{
    if (Token.Unget_Token)
    {
        Token.Unget_Token = false;
        return;
    }
    if (Token.End_Of_File)
        return;

    Token.Token_Id = END_OF_FILE_TOKEN;
    Token.is_array_elem = false;

    for (bool made = false; !made;)
    {
        int column;
        const int c = SkipToToken(Input_File->In_File, Got_EOF, Echo_Column, column);
        if (c < 0)
        {
            if (End_Input_File())
                continue;
            Bare_Token(END_OF_FILE_TOKEN);
            Token.End_Of_File = true;
            return;
        }

        Begin_Token(c, column);
        const CharRule& rule = CharRuleOf(c);
        switch (rule.lead)
        {
        case Lead::Ignored:
            break;
        case Lead::Quote:
            Parse_String_Literal();
            made = true;
            break;
        case Lead::Hash:
        {
            // Directives read inside this one belong to no skip being read.
            Skip_Frame* const frame = Skip_Target;
            if (frame != nullptr)
            {
                Note_Skip_Hash(column);
                Skip_Target = nullptr;
            }
            made = Parse_Directive(1);
            Skip_Target = frame;
            break;
        }
        case Lead::Slash:
            made = Read_Slash();
            break;
        case Lead::Relational:
            Read_Relational(rule.tokenId, rule.withEquals);
            made = true;
            break;
        case Lead::Letter:
            made = Read_Symbol(c);
            break;
        case Lead::Number:
            Read_Float(c);
            made = true;
            break;
        case Lead::Punctuation:
            Write_Token(rule.tokenId);
            made = true;
            break;
        case Lead::Illegal:
            Error("Illegal character in input file, value is %02x.", c);
        }
    }

    ++Token_Count;
    if (Memory_Gauge != nullptr && Memory_Gauge() > Memory_Limit)
        throw std::bad_alloc();
    if (Current_Token_Count++ >= kProgressWindow)
    {
        Current_Token_Count = 0;
        Check_Progress();
    }
}

void Parser::Begin_Token(int c, int column)
{
    Free_Token_Texts();
    String[0] = static_cast<char>(c);
    String[1] = 0;

    // Errors while reading the token point at its first character.
    if (Input_File->In_File != nullptr)
    {
        Token.FileHandle = Input_File->In_File;
        Token.Token_Line_No = Input_File->In_File->line();
    }
    Token.Token_Col_No = column;
}

bool Parser::End_Input_File()
{
    if (Input_File->R_Flag)
        return false;
    if (Include_File_Index == 0)
    {
        if (CS_Index != 0)
            Error("End of file reached but #end expected.");
        return false;
    }

    // The end of an include file: back to the file that included it, and
    // its local identifiers go.
    if (Token.FileHandle == Input_File->In_File)
        Token.FileHandle = nullptr;
    // A loop begun in this file cannot end in another one, even in a stream
    // that happens to reuse this one's address.
    for (int i = 1; i <= CS_Index; ++i)
    {
        if (Cond_Stack[i].Loop_File == Input_File->In_File)
            Cond_Stack[i].Loop_File = nullptr;
    }
    delete Input_File->In_File;
    Input_File->In_File = nullptr;
    Got_EOF = false;
    if (Table_Index_Top > 1)
    {
        const int level = Table_Index_Top--;
        Destroy_Table(level);
    }
    --Include_File_Index;
    Input_File = &Include_Files[Include_File_Index];
    if (Token.FileHandle == nullptr)
        Token.FileHandle = Input_File->In_File;
    return true;
}

bool Parser::Read_Slash()
{
    const int next = Echo_getc();
    if (next == '*')
    {
        Parse_C_Comments();
        return false;
    }
    if (next == '/')
    {
        int d;
        do
            d = Echo_getc();
        while (d != '\n' && d >= 0);
        return false;
    }
    Echo_ungetc(next);
    Write_Token(SLASH_TOKEN);
    return true;
}

void Parser::Read_Relational(int alone, int withEquals)
{
    const int next = Echo_getc();
    if (next == '=')
    {
        Write_Token(withEquals);
        return;
    }
    Echo_ungetc(next);
    Write_Token(alone);
}

void Parser::Check_Progress()
{
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - Tokenizer_Start)
                                     .count();
    if (elapsed - Last_Progress_Ms >= kProgressIntervalMs)
    {
        // The report is advisory: a front end that cannot take it does not
        // end the parse.
        try
        {
            QELMS_Object obj(kProgress_Parsing);
            obj.SetLong(kAttrRealTime, elapsed);
            obj.SetLong(kAttrTokenCount, static_cast<std::int64_t>(Token_Count));
            RenderBackend::SendSceneOutput(sceneData->sceneId, sceneData->frontendAddress, kIdentProgress,
                                           obj);
        }
        catch (const qel_base::Exception&)
        {
        }
        Last_Progress_Ms = elapsed;
    }

    // Stop and pause requests: a stop unwinds the parse here, a pause holds
    // it until it is resumed or stopped.
    Cooperate();
    if (Token_Budget != 0 && (Work_Charged >= Token_Budget || Token_Count >= Token_Budget - Work_Charged))
        throw StopThreadException();
}

void Parser::Charge_Work(std::uint64_t units)
{
    Work_Charged = units > UINT64_MAX - Work_Charged ? UINT64_MAX : Work_Charged + units;
    if (Token_Budget != 0 && (Work_Charged >= Token_Budget || Token_Count >= Token_Budget - Work_Charged))
        throw StopThreadException();
}

// ---- Readers ----

void Parser::Parse_C_Comments()
{
    int depth = 1;
    int c = Echo_getc();
    for (;;)
    {
        if (c < 0)
            Error("No */ closing comment found.");
        if (c == '*')
        {
            c = Echo_getc();
            if (c == '/')
            {
                if (--depth == 0)
                    return;
                c = Echo_getc();
            }
            continue;
        }
        if (c == '/')
        {
            c = Echo_getc();
            if (c == '*')
            {
                ++depth;
                c = Echo_getc();
            }
            continue;
        }
        c = Echo_getc();
    }
}

void Parser::Parse_String_Literal()
{
    const int column = Echo_Column;

    String2 = new char[MAX_STRING_INDEX];
    int len = 0;

    const auto store = [&](int ch)
    {
        // The terminating zero must fit as well.
        if (len >= MAX_STRING_INDEX - 1)
            Error("String too long.");
        String2[len++] = static_cast<char>(ch);
    };

    for (;;)
    {
        int c = Echo_getc();
        if (c < 0)
            Error("No end quote for string.");
        if (c == '"')
            break;
        if (c == '\\')
        {
            c = Echo_getc();
            if (c == '\n')
                Error("Unterminated string literal.");
            if (c < 0)
                Error("No end quote for string.");
            // Escapes stay as written except the quote, which the string
            // functions read later.
            if (c != '"')
                store('\\');
        }
        store(c);
    }

    char* shrunk = new char[len + 1];
    std::memcpy(shrunk, String2, static_cast<std::size_t>(len));
    shrunk[len] = 0;
    delete[] String2;
    String2 = shrunk;

    Write_Token(STRING_LITERAL_TOKEN);
    Token.Token_String = String2;
    Token.Token_Col_No = column;
}

void Parser::Read_Float(int first)
{
    int len = 0;
    const auto append = [&](int ch)
    {
        if (len >= MAX_STRING_INDEX - 1)
            Error("String too long.");
        String[len++] = static_cast<char>(ch);
        String[len] = 0;
    };

    qel_base::ITextStream* const stream = Input_File->In_File;
    NumberPart part;
    int c = first;
    if (IsDigit(c))
    {
        append(c);
        part = NumberPart::Integer;
    }
    else
    {
        // A period: a number only when a digit follows.
        const int next = EchoGetc(stream, Got_EOF, Echo_Column);
        if (!IsDigit(next))
        {
            EchoUngetc(stream, Got_EOF, Echo_Column, next);
            String[0] = '.';
            String[1] = 0;
            Write_Token(PERIOD_TOKEN);
            return;
        }
        append('0');
        append('.');
        append(next);
        part = NumberPart::Fraction;
    }

    for (;;)
    {
        c = EchoGetc(stream, Got_EOF, Echo_Column);
        if (c == '.' && part != NumberPart::Integer)
            Error("Unexpected additional '.' in floating-point number");
        if (!ContinuesNumber(part, c))
            break;
        append(c);
    }
    EchoUngetc(stream, Got_EOF, Echo_Column, c);

    const double value = NumberValue(String, len);
    Write_Token(FLOAT_TOKEN);
    Token.Token_Float = value;
}

bool Parser::Read_Symbol(int first)
{
    String[0] = static_cast<char>(first);
    int len = 1;
    int c;
    std::uint32_t hash = HashStep(0, first);
    qel_base::ITextStream* const stream = Input_File->In_File;
    for (;;)
    {
        // The buffered rest of the name in one step, then character by
        // character (a refill, the end of the name).
        if (stream != nullptr)
        {
            const std::size_t taken =
                stream->takeRun(kSymbolChars.in, String + len, std::size_t(MAX_STRING_INDEX - 1 - len),
                                [&hash](int ch) { hash = HashStep(hash, ch); });
            len += static_cast<int>(taken);
            Echo_Column += static_cast<int>(taken);
        }
        c = EchoGetc(stream, Got_EOF, Echo_Column);
        if (!IsSymbolChar(c))
            break;
        if (len >= MAX_STRING_INDEX - 1)
            Error("String too long.");
        String[len++] = static_cast<char>(c);
        hash = HashStep(hash, c);
    }
    String[len] = 0;
    EchoUngetc(stream, Got_EOF, Echo_Column, c);
    const int slot = static_cast<int>(hash % SYMBOL_TABLE_SIZE);
    // Find_Symbol with the slot computed once.
    const auto find = [this, slot, hash](int level) -> Sym_Table_Entry*
    {
        if (level < 0 || level > Table_Index_Top || Tables[level] == nullptr)
            return nullptr;
        return FindInChain(Tables[level][slot], String, hash);
    };

    const int column = Token.Token_Col_No;

    if (Inside_Ifdef)
    {
        Write_Token(IDENTIFIER_TOKEN);
        return true;
    }

    if (Sym_Table_Entry* word = find(0))
    {
        Write_Token(word->Token_Number);
        Token.Table_Index = 0;
        return true;
    }
    Write_Token(IDENTIFIER_TOKEN);

    if (Skipping)
        return true;

    for (int level = Table_Index_Top; level >= 1; --level)
    {
        if (Sym_Table_Entry* entry = find(level))
            return Identifier_Token(entry, level, len, column);
    }
    return true;
}

bool Parser::Identifier_Token(Sym_Table_Entry* entry, int level, int len, int column)
{
    Token.Table_Index = level;
    WarnIfDeprecated(*this, *entry);

    if (entry->Token_Number == MACRO_ID_TOKEN)
        return Macro_Token(entry);

    int* numberPtr = &entry->Token_Number;
    void** dataPtr = &entry->Data;
    bool element = false;

    // Parameters name other identifiers; a subscripted array names one of
    // its elements.
    for (int follow = 0; follow < MAX_NUMBER_OF_TABLES; ++follow)
    {
        if (*numberPtr == PARAMETER_ID_TOKEN)
        {
            auto* ref = static_cast<Param_Reference*>(*dataPtr);
            if (ref == nullptr || ref->NumberPtr == nullptr || ref->DataPtr == nullptr)
                Error("Invalid parameter reference.");
            numberPtr = ref->NumberPtr;
            dataPtr = ref->DataPtr;
            continue;
        }
        if (*numberPtr == ARRAY_ID_TOKEN && !element && Select_Array_Element(numberPtr, dataPtr, len, level))
        {
            element = true;
            continue;
        }
        break;
    }

    Token.Token_Col_No = column;
    Token.NumberPtr = numberPtr;
    Token.DataPtr = dataPtr;
    Token.Data = *dataPtr;
    Token.Function_Id = *numberPtr;
    Token.Token_Id = CategoryOf(*numberPtr);
    Token.is_array_elem = element;
    return true;
}

bool Parser::Macro_Token(Sym_Table_Entry* entry)
{
    Token.Token_Id = CategoryOf(MACRO_ID_TOKEN);
    Token.Function_Id = MACRO_ID_TOKEN;
    Token.NumberPtr = &entry->Token_Number;
    Token.DataPtr = &entry->Data;
    if (Ok_To_Declare)
    {
        Token.Data = entry->Data;
        Invoke_Macro();
        return false;
    }
    Token.Data = nullptr;
    return true;
}

bool Parser::Select_Array_Element(int*& numberPtr, void**& dataPtr, int len, int level)
{
    int next = -1;
    if (Skip_Spaces())
    {
        next = Echo_getc();
        Echo_ungetc(next);
    }
    if (next != '[')
        return false;

    auto* array = static_cast<QEL_ARRAY*>(*dataPtr);
    if (array == nullptr)
        Error("Attempt to access uninitialized array element.");

    // The subscripts are expressions read through this tokenizer: keep the
    // name and the table level meanwhile.
    char name[MAX_STRING_INDEX];
    std::memcpy(name, String, static_cast<std::size_t>(len) + 1);

    dataPtr = &array->DataPtrs[Subscript_Array(array)];
    numberPtr = &array->Type;

    std::memcpy(String, name, static_cast<std::size_t>(len) + 1);
    Free_Token_Texts();
    Token.Table_Index = level;

    if (*dataPtr == nullptr && !Allow_Undefined_Elem)
        Error("Attempt to access uninitialized array element.");
    return true;
}

std::int64_t Parser::Subscript_Array(QEL_ARRAY* a)
{
    if (a->Dims < 1 || a->Dims > MAX_ARRAY_DIMENSIONS || a->DataPtrs == nullptr)
        Error("Attempt to access uninitialized array element.");

    std::int64_t slot = 0;
    for (int i = 0; i < a->Dims; ++i)
    {
        Get_Token();
        if (Token.Token_Id != LEFT_SQUARE_TOKEN)
            Parse_Error(LEFT_SQUARE_TOKEN);
        const double value = Parse_Float();
        Get_Token();
        if (Token.Token_Id != RIGHT_SQUARE_TOKEN)
            Parse_Error(RIGHT_SQUARE_TOKEN);

        if (value < -1e-10)
            Error("Negative subscript");
        if (a->Sizes[i] < 1)
            Error("Array subscript out of range");
        const int index = Float_To_Int(value + 1e-10, 0, a->Sizes[i] - 1, "Array subscript out of range");
        slot += static_cast<std::int64_t>(index) * a->Mags[i];
    }
    if (slot < 0 || slot >= a->Total)
        Error("Array subscript out of range");
    return slot;
}

const char* Parser::Get_Token_String(int tokenId)
{
    for (const Reserved_Word& row : Reserved_Words)
    {
        if (row.Token_Number == tokenId)
            return row.Token_Name;
    }
    return "";
}

// ---- Symbol tables ----

int Parser::get_hash_value(const char* s)
{
    return static_cast<int>(NameHash(s) % SYMBOL_TABLE_SIZE);
}

void Parser::init_sym_tables()
{
    Add_Sym_Table();
    for (const Reserved_Word& row : Reserved_Words)
        Add_Symbol(0, row.Token_Name, row.Token_Number);
    Add_Sym_Table();
}

void Parser::Add_Sym_Table()
{
    if (Table_Index_Top >= MAX_NUMBER_OF_TABLES - 1)
        Error("Too many nested symbol tables");
    Sym_Table_Entry** table = nullptr;
    if (!Spare_Tables.empty())
    {
        table = Spare_Tables.back();
        Spare_Tables.pop_back();
    }
    else
        table = new Sym_Table_Entry*[SYMBOL_TABLE_SIZE]();
    Tables[Table_Index_Top + 1] = table;
    for (std::uint64_t& word : Table_Slots[Table_Index_Top + 1])
        word = 0;
    ++Table_Index_Top;
}

void Parser::Destroy_Table(int index)
{
    if (index < 0 || index >= MAX_NUMBER_OF_TABLES || Tables[index] == nullptr)
        return;
    Sym_Table_Entry** table = Tables[index];
    // From the last slot to the first, as a pass over every slot goes; the
    // slots never used are empty.
    std::uint64_t* const used = Table_Slots[index];
    for (int word = kSlotWords - 1; word >= 0; --word)
    {
        while (used[word] != 0)
        {
            const int bit = 63 - __builtin_clzll(used[word]);
            used[word] &= ~(std::uint64_t(1) << bit);
            const int slot = word * 64 + bit;
            while (table[slot] != nullptr)
                table[slot] = Destroy_Entry(index, table[slot]);
        }
    }
    Tables[index] = nullptr;
    if (Spare_Tables.size() < kMaxSpareTables)
        Spare_Tables.push_back(table);
    else
        delete[] table;
}

void Parser::Free_Spare_Tables()
{
    for (Sym_Table_Entry** table : Spare_Tables)
        delete[] table;
    Spare_Tables.clear();
}

Sym_Table_Entry* Parser::Create_Entry(int Index, const char* Name, int Number)
{
    // Outside level 0 the entry owns a copy of the name, kept right behind
    // it in the same block.
    const bool copy = Index != 0;
    const std::size_t n = copy ? std::strlen(Name) + 1 : 0;
    void* block = ::operator new(sizeof(Sym_Table_Entry) + n, std::nothrow);
    if (block == nullptr)
        throw std::bad_alloc();
    char* name = const_cast<char*>(Name);
    if (copy)
    {
        name = static_cast<char*>(block) + sizeof(Sym_Table_Entry);
        std::memcpy(name, Name, n);
    }
    return new (block) Sym_Table_Entry{nullptr, name, nullptr, nullptr, Number, 0, 1, NameHash(name)};
}

void Parser::Add_Entry(int Index, Sym_Table_Entry* Table_Entry)
{
    if (Index < 0 || Index > Table_Index_Top || Tables[Index] == nullptr)
        Error("Internal error: no symbol table at level %d", Index);
    const int slot = static_cast<int>(Table_Entry->Name_Hash % SYMBOL_TABLE_SIZE);
    Table_Entry->next = Tables[Index][slot];
    Tables[Index][slot] = Table_Entry;
    Table_Slots[Index][slot / 64] |= std::uint64_t(1) << (slot % 64);
}

Sym_Table_Entry* Parser::Add_Symbol(int Index, const char* Name, int Number)
{
    if (Index < 0 || Index > Table_Index_Top || Tables[Index] == nullptr)
        Error("Internal error: no symbol table at level %d", Index);
    Sym_Table_Entry* entry = Create_Entry(Index, Name, Number);
    Add_Entry(Index, entry);
    return entry;
}

Sym_Table_Entry* Parser::Find_Symbol(int index, const char* s)
{
    if (index < 0 || index > Table_Index_Top || Tables[index] == nullptr)
        return nullptr;
    const std::uint32_t hash = NameHash(s);
    return FindInChain(Tables[index][hash % SYMBOL_TABLE_SIZE], s, hash);
}

void Parser::Remove_Symbol(int Index, const char* Name, bool is_array_elem, void** DataPtr, int ttype)
{
    if (is_array_elem)
    {
        if (DataPtr == nullptr)
            Error("Invalid array element!");
        const int* kind = FindTokenValue(kElementKinds, ttype);
        Destroy_Ident_Data(*DataPtr, kind != nullptr ? *kind : ttype);
        *DataPtr = nullptr;
        return;
    }

    if (Index >= 0 && Index <= Table_Index_Top && Tables[Index] != nullptr)
    {
        Sym_Table_Entry** link = &Tables[Index][get_hash_value(Name)];
        for (; *link != nullptr; link = &(*link)->next)
        {
            if (std::strcmp(Name, (*link)->Token_Name) == 0)
            {
                Sym_Table_Entry* entry = *link;
                *link = entry->next;
                Destroy_Entry(Index, entry);
                return;
            }
        }
    }
    Error("Tried to free undefined symbol");
}

Sym_Table_Entry* Parser::Destroy_Entry(int Index, Sym_Table_Entry* Entry)
{
    if (Entry == nullptr)
        return nullptr;
    Sym_Table_Entry* next = Entry->next;
    Entry->next = nullptr;
    Release_Entry_Reference(Index, Entry);
    return next;
}

void Parser::Acquire_Entry_Reference(Sym_Table_Entry* Entry)
{
    if (Entry == nullptr)
        return;
    if (Entry->ref_count >= 65535)
        Error("Too many unresolved references to symbol");
    ++Entry->ref_count;
}

void Parser::Release_Entry_Reference(int Index, Sym_Table_Entry* Entry)
{
    if (Entry == nullptr)
        return;
    if (Entry->ref_count == 0)
        Error("Internal error: Symbol reference counter underflow");
    if (--Entry->ref_count > 0)
        return;

    if (Index != 0)
    {
        void* data = Entry->Data;
        Entry->Data = nullptr;
        Destroy_Ident_Data(data, Entry->Token_Number);
    }
    delete[] Entry->Deprecation_Message;
    Entry->~Sym_Table_Entry();
    ::operator delete(Entry);
}

namespace
{

// How the value of one kind of identifier is freed.
using DestroyValue = void (*)(void*);

template <typename T> void DeleteOne(void* data)
{
    delete static_cast<T*>(data);
}

template <typename T> void DeleteArray(void* data)
{
    delete[] static_cast<T*>(data);
}

template <typename T, void (*Destroy)(T*)> void DestroyWith(void* data)
{
    Destroy(static_cast<T*>(data));
}

constexpr TokenValue<DestroyValue> kValueDestroyers[] = {
    {FLOAT_ID_TOKEN, &DeleteOne<double>},
    {VECTOR_ID_TOKEN, &DeleteOne<Vector3d>},
    {COLOUR_ID_TOKEN, &DeleteOne<RGBFTColour>},
    {UV_ID_TOKEN, &DeleteOne<Vector2d>},
    {VECTOR_4D_ID_TOKEN, &DeleteArray<double>},
    {STRING_ID_TOKEN, &DeleteArray<qel_base::UCS2>},
    {COLOUR_MAP_ID_TOKEN, &DestroyWith<Blend_Map_Struct, Destroy_Blend_Map>},
    {PIGMENT_MAP_ID_TOKEN, &DestroyWith<Blend_Map_Struct, Destroy_Blend_Map>},
    {NORMAL_MAP_ID_TOKEN, &DestroyWith<Blend_Map_Struct, Destroy_Blend_Map>},
    {SLOPE_MAP_ID_TOKEN, &DestroyWith<Blend_Map_Struct, Destroy_Blend_Map>},
    {TEXTURE_MAP_ID_TOKEN, &DestroyWith<Blend_Map_Struct, Destroy_Blend_Map>},
    {DENSITY_MAP_ID_TOKEN, &DestroyWith<Blend_Map_Struct, Destroy_Blend_Map>},
    {SPLINE_ID_TOKEN, &DestroyWith<SPLINE, Destroy_Spline>},
    {OBJECT_ID_TOKEN, &DestroyWith<ObjectBase, Destroy_Object>},
    {TRANSFORM_ID_TOKEN, &DestroyWith<Transform_Struct, Destroy_Transform>},
    {PIGMENT_ID_TOKEN, &DestroyWith<Pigment_Struct, Destroy_Pigment>},
    {DENSITY_ID_TOKEN, &DestroyWith<Pigment_Struct, Destroy_Pigment>},
    {TNORMAL_ID_TOKEN, &DestroyWith<Tnormal_Struct, Destroy_Tnormal>},
    {TEXTURE_ID_TOKEN, &DestroyWith<Texture_Struct, Destroy_Textures>},
    {FINISH_ID_TOKEN, &DestroyWith<Finish_Struct, Destroy_Finish>},
    {MATERIAL_ID_TOKEN, &DestroyWith<Material_Struct, Destroy_Material>},
    {CAMERA_ID_TOKEN, &DeleteOne<Camera>},
    {FOG_ID_TOKEN, &DestroyWith<Fog_Struct, Destroy_Fog>},
    {RAINBOW_ID_TOKEN, &DestroyWith<Rainbow_Struct, Destroy_Rainbow>},
    {SKYSPHERE_ID_TOKEN, &DestroyWith<Skysphere_Struct, Destroy_Skysphere>},
    {MEDIA_ID_TOKEN, &DeleteOne<Media>},
    {INTERIOR_ID_TOKEN, &DestroyWith<Interior, Destroy_Interior>},
    {MACRO_ID_TOKEN, &DestroyWith<Parser::QEL_MACRO, Parser::Destroy_Macro>},
    {TEMPORARY_MACRO_ID_TOKEN, &DestroyWith<Parser::QEL_MACRO, Parser::Destroy_Macro>},
    {FILE_ID_TOKEN, &DestroyWith<Parser::DATA_FILE, Parser::Destroy_Data_File>},
};

// A parameter's reference to the identifier it names.
void DestroyParameter(Parser& parser, Param_Reference* ref)
{
    Sym_Table_Entry* named = ref->Entry;
    const int level = ref->Table_Index;
    delete ref;
    parser.Release_Entry_Reference(level, named);
}

// An array and its elements.
void DestroyArray(Parser& parser, Parser::QEL_ARRAY* a)
{
    if (a->DataPtrs != nullptr)
    {
        for (int i = 0; i < a->Total; ++i)
            parser.Destroy_Ident_Data(a->DataPtrs[i], a->Type);
        delete[] a->DataPtrs;
    }
    delete a;
}

} // namespace

void Parser::Destroy_Ident_Data(void* Data, int Type)
{
    if (Data == nullptr)
        return;
    if (const DestroyValue* destroy = FindTokenValue(kValueDestroyers, Type))
    {
        (*destroy)(Data);
        return;
    }
    switch (Type)
    {
    case PARAMETER_ID_TOKEN:
        DestroyParameter(*this, static_cast<Param_Reference*>(Data));
        break;
    case ARRAY_ID_TOKEN:
        DestroyArray(*this, static_cast<QEL_ARRAY*>(Data));
        break;
    case FUNCT_ID_TOKEN:
    case VECTFUNCT_ID_TOKEN:
        Destroy_Function(static_cast<FunctionID*>(Data));
        break;
    default:
        // No declarable kind comes here; a new kind without its destroy
        // rule is a fault to report, never a silent leak.
        Error("Do not know how to free memory for identifier type %d", Type);
    }
}

} // namespace qel
