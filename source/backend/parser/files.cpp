// The search for the files a scene names, and user data files.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/support/fileutil.h"
#include "base/fileinputoutput.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "base/unicode.h"
#include "qelmem.h"

namespace qel
{

static_assert(Parser::kFileTypeCount == kQelFileTypeCount, "one file-type table");

namespace
{

// Longest line a text-mode #read takes, in bytes.
constexpr std::size_t kMaxTextLine = std::size_t(16) << 20;

// A name for the messages.
std::string Bytes(const qel_base::UCS2String& name)
{
    return qel_base::UCS2toUTF8(name);
}

const char* StreamName(const qel_base::ITextStream* in, const qel_base::OTextStream* out, std::string& keep,
                       const char* fallback)
{
    if (in != nullptr)
        keep = Bytes(in->name());
    else if (out != nullptr)
        keep = Bytes(out->name());
    else
        keep = fallback;
    return keep.c_str();
}

// Whether a token begins a numeric expression.
bool StartsNumber(int tokenId)
{
    return tokenId == PLUS_TOKEN || StartsNumericValue(tokenId);
}

// The width, range and byte order of a binary format word.
struct BinaryFormat
{
    int tokenId;
    int bytes;
    double lo;
    double hi;
    bool bigEndian;
};

constexpr BinaryFormat kBinaryFormats[] = {
    {UINT8_TOKEN, 1, 0.0, 255.0, false},
    {SINT8_TOKEN, 1, -128.0, 127.0, false},
    {UINT16LE_TOKEN, 2, 0.0, 65535.0, false},
    {UINT16BE_TOKEN, 2, 0.0, 65535.0, true},
    {SINT16LE_TOKEN, 2, -32768.0, 32767.0, false},
    {SINT16BE_TOKEN, 2, -32768.0, 32767.0, true},
    {SINT32LE_TOKEN, 4, -2147483648.0, 2147483647.0, false},
    {SINT32BE_TOKEN, 4, -2147483648.0, 2147483647.0, true},
};

// The format of a binary format word; null for any other token.
const BinaryFormat* BinaryFormatOf(int tokenId)
{
    for (const BinaryFormat& f : kBinaryFormats)
        if (f.tokenId == tokenId)
            return &f;
    return nullptr;
}

// A value clamped to the format's range and rounded; NaN gives 0.
std::int64_t BinaryValue(double value, const BinaryFormat& f)
{
    if (std::isnan(value))
        return 0;
    if (value <= f.lo)
        return static_cast<std::int64_t>(f.lo);
    if (value >= f.hi)
        return static_cast<std::int64_t>(f.hi);
    return static_cast<std::int64_t>(std::floor(value + 0.5));
}

} // namespace

// ---- File types ----

const int Parser::gFile_Type_To_Mask[kFileTypeCount] = {
    0x0000, // 0 no particular type
    0x0010, // 1 Targa
    0x0100, // 2 PNG
    0x0080, // 3 PPM
    0x0040, // 4 PGM
    0x0001, // 5 GIF
    0x0008, // 6 IFF
    0x0200, // 7 JPEG
    0x0400, // 8 TIFF
    0x0800, // 9 BMP
    0x1000, // 10 OpenEXR
    0x2000, // 11 Radiance HDR
    0x0004, // 12 the platform's own image format
    0,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

int Parser::InferFileTypeFromExt(const qel_base::UCS2String& ext)
{
    const std::string bytes = QELMS_UCS2toASCIIString(ext);
    for (unsigned int type = 0; type < kQelFileTypeCount; ++type)
    {
        for (unsigned int i = 0; i < kQelFileTypeExtensions; ++i)
        {
            const qel_base::UCS2* e = gQEL_File_Extensions[type][i];
            if (e[0] == 0)
                continue;
            if (qel_base::qel_stricmp(bytes.c_str(), QELMS_UCS2toASCIIString(e).c_str()) == 0)
                return static_cast<int>(type);
        }
    }
    return 0;
}

// ---- Finding files ----

qel_base::IStream* Parser::Locate_File(Parser* parser, const std::shared_ptr<SceneData>& sd,
                                       const qel_base::UCS2String& name, unsigned int fileType,
                                       qel_base::UCS2String& foundName, bool reportErrors)
{
    const qel_base::UCS2String found = sd->FindFile(parser->GetContext(), name, fileType);
    if (found.empty())
    {
        if (reportErrors)
            parser->PossibleError("Cannot find file '%s', even after trying to append file type extension.",
                                  Bytes(name).c_str());
        return nullptr;
    }

    qel_base::IStream* stream = sd->ReadFile(parser->GetContext(), name, found, fileType);
    foundName = found;
    if (stream == nullptr && reportErrors)
        parser->PossibleError("Cannot open file '%s'.", Bytes(found).c_str());
    return stream;
}

boost::posix_time::ptime Parser::Get_File_Time(Parser* parser, const std::shared_ptr<SceneData>& sd,
                                               const qel_base::UCS2String& name, unsigned int fileType,
                                               bool reportErrors)
{
    const qel_base::UCS2String found = sd->FindFile(parser->GetContext(), name, fileType);
    if (found.empty())
    {
        if (reportErrors)
            parser->PossibleError("Cannot find file '%s', even after trying to append file type extension.",
                                  Bytes(name).c_str());
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    return sd->GetFileTime(parser->GetContext(), name, found);
}

qel_base::IStream* Parser::Internal_Font_File(int fontNumber, qel_base::UCS2String&)
{
    return new qel_base::IMemStream(fontNumber);
}

// ---- User data files ----

void Parser::Destroy_Data_File(DATA_FILE* file)
{
    if (file == nullptr)
        return;
    delete file->In_File;
    delete file->Out_File;
    file->~DATA_FILE();
    QEL_FREE(file);
}

void Parser::Unlink_Global_Entry(Sym_Table_Entry* entry)
{
    if (entry != nullptr && Table_Index_Top >= 1 && Tables[1] != nullptr)
    {
        for (Sym_Table_Entry** link = &Tables[1][get_hash_value(entry->Token_Name)]; *link != nullptr;
             link = &(*link)->next)
        {
            if (*link == entry)
            {
                *link = entry->next;
                Destroy_Entry(1, entry);
                return;
            }
        }
    }
    Error("Tried to free undefined symbol");
}

namespace
{

// The start of #read and #write: '(' and a file identifier with a value.
// The identifier's name goes to identName.
Parser::DATA_FILE* Parse_File_Param(Parser& parser, std::string& identName)
{
    RequireToken(parser, LEFT_PAREN_TOKEN);
    parser.Get_Token();
    const auto& token = parser.CurrentToken();
    if (token.Token_Id != FILE_ID_TOKEN || token.Data == nullptr)
        parser.Parse_Error(FILE_ID_TOKEN);
    identName = token.Token_String != nullptr ? token.Token_String : "";
    return static_cast<Parser::DATA_FILE*>(token.Data);
}

} // namespace

namespace
{

// #fopen of a file to write (or append to): the session's file-access
// policy decides.
void OpenUserOutput(Parser& parser, SceneData& sd, Parser::DATA_FILE* record,
                    const qel_base::UCS2String& wide, const char* name, bool append)
{
    record->R_Flag = false;
    std::unique_ptr<qel_base::OStream> stream;
    try
    {
        stream.reset(sd.CreateFile(parser.GetContext(), wide, kUserDataFileType, append));
    }
    catch (const qel_base::Exception& e)
    {
        if (e.front_end_notified())
            throw;
        parser.Error("%s", e.what());
    }
    if (!stream)
    {
        if (append)
            parser.Error("Cannot open user file %s (append).", name);
        parser.Error("Cannot open user file %s (write).", name);
    }
    record->Out_File = new qel_base::OTextStream(wide.c_str(), stream.get());
    stream.release();
}

// #fopen of a file to read, looked for as written.
void OpenUserInput(Parser& parser, const std::shared_ptr<SceneData>& sd, Parser::DATA_FILE* record,
                   const qel_base::UCS2String& wide, const char* name)
{
    record->R_Flag = true;
    qel_base::UCS2String found;
    std::unique_ptr<qel_base::IStream> stream(
        Parser::Locate_File(&parser, sd, wide, kUserDataFileType, found, true));
    if (!stream)
        parser.Error("Cannot open user file %s (read).", name);
    record->In_File = new qel_base::ITextStream(wide.c_str(), stream.get());
    stream.release();
}

} // namespace

void Parser::Parse_Fopen()
{
    Get_Token();
    if (Token.Token_Id != IDENTIFIER_TOKEN)
        Parse_Error(IDENTIFIER_TOKEN);

    // File identifiers are global, whatever the nesting of the #fopen.
    auto* record = new (QEL_MALLOC(sizeof(DATA_FILE), "user file")) DATA_FILE{nullptr, nullptr, false};
    Sym_Table_Entry* entry;
    try
    {
        entry = Add_Symbol(1, Token.Token_String, FILE_ID_TOKEN);
    }
    catch (...)
    {
        QEL_FREE(record);
        throw;
    }
    entry->Data = record;

    // The name goes to the file system as the 16-bit string it is (UTF-8
    // there), never narrowed to bytes; messages show it as UTF-8.
    const std::unique_ptr<qel_base::UCS2[]> given(Parse_String(true, true));
    const qel_base::UCS2String wide(given.get());
    const std::string shown = qel_base::UCS2toUTF8(wide);
    const char* const name = shown.c_str();

    Get_Token();
    switch (Token.Token_Id)
    {
    case WRITE_TOKEN:
    case APPEND_TOKEN:
        OpenUserOutput(*this, *sceneData, record, wide, name, Token.Token_Id == APPEND_TOKEN);
        break;
    case READ_TOKEN:
        OpenUserInput(*this, sceneData, record, wide, name);
        break;
    default:
        Expectation_Error("read or write");
    }
}

void Parser::Parse_Fclose()
{
    Get_Token();
    if (Token.Token_Id != FILE_ID_TOKEN)
        return;
    auto* record = static_cast<DATA_FILE*>(Token.Data);
    std::string failed;
    int cause = 0;
    if (record != nullptr)
    {
        delete record->In_File;
        record->In_File = nullptr;
        if (record->Out_File != nullptr && !record->Out_File->close())
        {
            failed = Bytes(record->Out_File->name());
            cause = record->Out_File->error();
        }
        delete record->Out_File;
        record->Out_File = nullptr;
    }
    Got_EOF = false;
    Unlink_Global_Entry(Find_Symbol(1, Token.Token_String));
    // The data that did not reach the file is reported once the file is
    // gone from the scene.
    if (!failed.empty())
        Data_File_Error(failed.c_str(), cause);
}

void Parser::Data_File_Error(const char* fileName, int cause)
{
    const std::string text = std::generic_category().message(cause != 0 ? cause : EIO);
    Error("Cannot write to file %s: %s", fileName, text.c_str());
}

void Parser::Check_Data_File_Write(const DATA_FILE* record, const char* fileName)
{
    if (record->Out_File != nullptr && record->Out_File->fail())
        Data_File_Error(fileName, record->Out_File->error());
}

void Parser::Close_Data_Files()
{
    // Files the scene left open are closed at its end, so that data that
    // never reached the file fails the parse like a failed #fclose.
    if (Table_Index_Top < 1 || Tables[1] == nullptr)
        return;
    for (int slot = 0; slot < SYMBOL_TABLE_SIZE; ++slot)
    {
        for (Sym_Table_Entry* entry = Tables[1][slot]; entry != nullptr; entry = entry->next)
        {
            if (entry->Token_Number != FILE_ID_TOKEN || entry->Data == nullptr)
                continue;
            auto* record = static_cast<DATA_FILE*>(entry->Data);
            if (record->Out_File == nullptr)
                continue;
            const bool ok = record->Out_File->close();
            const std::string name = Bytes(record->Out_File->name());
            const int cause = record->Out_File->error();
            delete record->Out_File;
            record->Out_File = nullptr;
            if (!ok)
                Data_File_Error(name.c_str(), cause);
        }
    }
}

namespace
{

// Reads one value of #read into the slots, as the next item says (textMode
// is then cleared); a file closed meanwhile counts as ended. True when the
// end of the file was reached.
bool ReadInto(Parser& parser, Parser::DATA_FILE* record, bool& textMode, int previous, int* numberPtr,
              void** dataPtr, bool allowRedefine)
{
    if (record->In_File == nullptr)
        return true;
    const bool text = textMode;
    const bool ended = parser.Parse_Read_Value(record, previous, numberPtr, dataPtr, text, allowRedefine);
    textMode = false;
    if (!text)
        parser.Parse_Comma();
    return ended;
}

// Whether a token is an identifier that #read gives a new value: a float,
// vector or string identifier.
bool IsReadTarget(const Parser::TokenState& token)
{
    return (token.Token_Id == FLOAT_FUNCT_TOKEN && token.Function_Id == FLOAT_ID_TOKEN) ||
           (token.Token_Id == VECTOR_FUNCT_TOKEN && token.Function_Id == VECTOR_ID_TOKEN) ||
           token.Token_Id == STRING_ID_TOKEN;
}

} // namespace

void Parser::Parse_Read()
{
    std::string fileName;
    DATA_FILE* const record = Parse_File_Param(*this, fileName);
    Sym_Table_Entry* entry = Find_Symbol(1, fileName.c_str());
    if (entry == nullptr || entry->Data != record)
        Error("Tried to free undefined symbol");
    const EntryReference hold(*this, 1, entry);

    if (record->In_File == nullptr)
    {
        std::string keep;
        Error("Cannot read from file %s because the file is open for writing only.",
              StreamName(nullptr, record->Out_File, keep, fileName.c_str()));
    }

    Parse_Comma();
    Allow_Undefined_Elem = true;

    bool endReached = false;
    bool textMode = false;
    for (;;)
    {
        Get_Token();
        if (IsReadTarget(Token))
        {
            if (!endReached)
                endReached = ReadInto(*this, record, textMode, Token.Function_Id, Token.NumberPtr,
                                      Token.DataPtr, !Token.is_array_elem);
            continue;
        }
        switch (Token.Token_Id)
        {
        case FLOAT_FUNCT_TOKEN:
        case VECTOR_FUNCT_TOKEN:
            Parse_Error(IDENTIFIER_TOKEN);
        case IDENTIFIER_TOKEN:
            if (!endReached)
                endReached = Read_New_Identifier(record, textMode);
            break;
        case TEXT_TOKEN:
            Parse_Comma();
            textMode = true;
            break;
        case COMMA_TOKEN:
            if (!endReached)
                Parse_Error(IDENTIFIER_TOKEN);
            break;
        case RIGHT_PAREN_TOKEN:
            End_Read(record, entry, endReached);
            return;
        default:
            Parse_Error(IDENTIFIER_TOKEN);
        }
    }
}

bool Parser::Read_New_Identifier(DATA_FILE* record, bool& textMode)
{
    // New identifiers made by #read are global; one the file gave no value
    // goes again.
    const std::string name = Token.Token_String != nullptr ? Token.Token_String : "";
    Sym_Table_Entry* target = Add_Symbol(1, name.c_str(), IDENTIFIER_TOKEN);
    const EntryReference targetHold(*this, 1, target);
    const bool ended =
        ReadInto(*this, record, textMode, IDENTIFIER_TOKEN, &target->Token_Number, &target->Data, true);
    if (target->Token_Number == IDENTIFIER_TOKEN)
        Unlink_Global_Entry(target);
    return ended;
}

void Parser::End_Read(DATA_FILE* record, Sym_Table_Entry* entry, bool endReached)
{
    Allow_Undefined_Elem = false;
    if (endReached)
    {
        delete record->In_File;
        record->In_File = nullptr;
        Got_EOF = false;
        Unlink_Global_Entry(entry);
    }
}

void Parser::Store_Read_Value(int Previous, int* NumberPtr, void** DataPtr, int kind, void* value,
                              bool allowRedefine)
{
    *NumberPtr = kind;
    try
    {
        Test_Redefine(Previous, NumberPtr, *DataPtr, allowRedefine);
    }
    catch (...)
    {
        Destroy_Ident_Data(value, kind);
        throw;
    }
    *DataPtr = value;
}

bool Parser::Parse_Read_Value(DATA_FILE* User_File, int Previous, int* NumberPtr, void** DataPtr,
                              bool textMode, bool allowRedefine)
{
    if (User_File == nullptr || User_File->In_File == nullptr)
        return true;

    if (textMode)
    {
        // The rest of the current line, straight from the stream.
        qel_base::ITextStream* in = User_File->In_File;
        std::string line;
        int c;
        while ((c = in->getchar()) >= 0 && c != '\n')
        {
            if (line.size() >= kMaxTextLine)
                Error("Line too long in user file %s.", Bytes(in->name()).c_str());
            line.push_back(static_cast<char>(c));
        }
        Store_Read_Value(Previous, NumberPtr, DataPtr, STRING_ID_TOKEN, String_To_UCS2(line.c_str(), true),
                         allowRedefine);
        return c < 0;
    }

    // The tokenizer reads the file through the current include entry, whose
    // end then ends the tokens; directives and macros do not run in it. Every
    // way out gives the stream back to the record and the entry its own.
    struct Swap
    {
        Parser& p;
        DATA_FILE* file;
        Include_File_Entry* entry;
        qel_base::ITextStream* savedStream;
        bool savedFlag;
        bool savedEOF;
        int savedColumn;
        short savedDeclare;
        ~Swap()
        {
            file->In_File = entry->In_File;
            entry->In_File = savedStream;
            entry->R_Flag = savedFlag;
            p.Got_EOF = savedEOF;
            p.Echo_Column = savedColumn;
            p.Ok_To_Declare = savedDeclare;
            p.Token.Unget_Token = false;
            p.Token.End_Of_File = false;
        }
    } swap{*this,   User_File,   Input_File,   Input_File->In_File, Input_File->R_Flag,
           Got_EOF, Echo_Column, Ok_To_Declare};

    Input_File->In_File = User_File->In_File;
    Input_File->R_Flag = User_File->R_Flag;
    User_File->In_File = nullptr;
    Got_EOF = false;
    Echo_Column = 0;
    Ok_To_Declare = 0;

    Get_Token();
    if (Token.End_Of_File || Token.Token_Id == END_OF_FILE_TOKEN)
        return true;
    Unget_Token();
    Parse_Read_Token_Value(Previous, NumberPtr, DataPtr, allowRedefine);
    Parse_Comma();
    return Token.End_Of_File || Token.Token_Id == END_OF_FILE_TOKEN;
}

namespace
{

// Whether the current token begins a number of a data file: a number or a
// sign.
bool StartsDataNumber(const Parser::TokenState& token)
{
    return token.Function_Id == FLOAT_TOKEN || token.Token_Id == DASH_TOKEN || token.Token_Id == PLUS_TOKEN;
}

} // namespace

void Parser::Parse_Read_Token_Value(int Previous, int* NumberPtr, void** DataPtr, bool allowRedefine)
{
    Get_Token();
    if (StartsDataNumber(Token))
    {
        Unget_Token();
        Store_Read_Value(Previous, NumberPtr, DataPtr, FLOAT_ID_TOKEN, new double(Parse_Signed_Float()),
                         allowRedefine);
        return;
    }

    switch (Token.Token_Id)
    {
    case LEFT_ANGLE_TOKEN:
        Read_Vector_Value(Previous, NumberPtr, DataPtr, allowRedefine);
        return;
    case STRING_LITERAL_TOKEN:
        Store_Read_Value(Previous, NumberPtr, DataPtr, STRING_ID_TOKEN,
                         String_To_UCS2(Token.Token_String != nullptr ? Token.Token_String : "", false),
                         allowRedefine);
        return;
    default:
        Expectation_Error("float, vector, or string literal");
    }
}

void Parser::Read_Vector_Value(int Previous, int* NumberPtr, void** DataPtr, bool allowRedefine)
{
    double v[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    int count = 0;
    v[count++] = Parse_Signed_Float();
    Parse_Comma();
    v[count++] = Parse_Signed_Float();
    Parse_Comma();
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == RIGHT_ANGLE_TOKEN)
            break;
        if (!StartsDataNumber(Token))
            Expectation_Error("vector");
        if (count == 5)
            Error("Vector data too long");
        Unget_Token();
        v[count++] = Parse_Signed_Float();
        Parse_Comma();
    }
    switch (count)
    {
    case 2:
        Store_Read_Value(Previous, NumberPtr, DataPtr, UV_ID_TOKEN, new Vector2d(v[0], v[1]), allowRedefine);
        break;
    case 3:
        Store_Read_Value(Previous, NumberPtr, DataPtr, VECTOR_ID_TOKEN, new Vector3d(v[0], v[1], v[2]),
                         allowRedefine);
        break;
    case 4:
    {
        auto* value = new double[4];
        std::memcpy(value, v, 4 * sizeof(double));
        Store_Read_Value(Previous, NumberPtr, DataPtr, VECTOR_4D_ID_TOKEN, value, allowRedefine);
        break;
    }
    default:
        Store_Read_Value(Previous, NumberPtr, DataPtr, COLOUR_ID_TOKEN,
                         new RGBFTColour(float(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4])),
                         allowRedefine);
        break;
    }
}

void Parser::Write_Binary_Run(DATA_FILE* User_File, int format, const char* fileName)
{
    const BinaryFormat& f = *BinaryFormatOf(format);
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == COMMA_TOKEN || Token.Token_Id == RIGHT_PAREN_TOKEN)
        {
            Unget_Token();
            return;
        }
        if (!StartsNumber(Token.Token_Id))
            Expectation_Error("expression");
        Unget_Token();
        EXPRESS value;
        const int terms = Parse_Unknown_Vector(value);
        if (terms < 1 || terms > 5)
            Expectation_Error("expression");
        qel_base::OTextStream* out = User_File->Out_File;
        if (out == nullptr)
            Error("Cannot write to file %s because the file is open for reading only.", fileName);
        for (int i = 0; i < terms; ++i)
        {
            // Two's complement in the format's width.
            const auto bits = static_cast<std::uint32_t>(BinaryValue(value[i], f));
            for (int b = 0; b < f.bytes; ++b)
            {
                const int shift = 8 * (f.bigEndian ? f.bytes - 1 - b : b);
                out->putraw(static_cast<int>((bits >> shift) & 0xFFu));
            }
        }
    }
}

namespace
{

// The output of a file that #write writes; a file closed by a directive
// among the items cannot be written either.
qel_base::OTextStream* OutputOf(Parser& parser, const Parser::DATA_FILE* record, const std::string& fileName)
{
    if (record->Out_File == nullptr)
        parser.Error("Cannot write to file %s because the file is open for reading only.", fileName.c_str());
    return record->Out_File;
}

// A string item of #write; its first token is the current one.
void WriteString(Parser& parser, const Parser::DATA_FILE* record, const std::string& fileName)
{
    parser.Unget_Token();
    const std::unique_ptr<char[]> text(parser.Parse_C_String(false, true));
    qel_base::OTextStream* out = OutputOf(parser, record, fileName);
    const char* s = text ? text.get() : "";
    const std::size_t n = std::strlen(s);
    // The formatted write holds a limited text: longer ones go byte by
    // byte.
    if (n <= 512)
        out->printf("%s", s);
    else
        for (std::size_t i = 0; i < n; ++i)
            out->putchar(static_cast<unsigned char>(s[i]));
}

// A numeric item of #write: a float, or a vector of two to five
// components; its first token is the current one.
void WriteNumbers(Parser& parser, const Parser::DATA_FILE* record, const std::string& fileName)
{
    parser.Unget_Token();
    EXPRESS v;
    const int terms = parser.Parse_Unknown_Vector(v);
    qel_base::OTextStream* out = OutputOf(parser, record, fileName);
    switch (terms)
    {
    case 1:
        out->printf("%g", v[0]);
        break;
    case 2:
        out->printf("<%g,%g> ", v[0], v[1]);
        break;
    case 3:
        out->printf("<%g,%g,%g> ", v[0], v[1], v[2]);
        break;
    case 4:
        out->printf("<%g,%g,%g,%g> ", v[0], v[1], v[2], v[3]);
        break;
    case 5:
        out->printf("<%g,%g,%g,%g,%g> ", v[0], v[1], v[2], v[3], v[4]);
        break;
    default:
        parser.Expectation_Error("expression");
    }
}

} // namespace

void Parser::Parse_Write()
{
    std::string identName;
    DATA_FILE* const record = Parse_File_Param(*this, identName);
    const EntryReference hold(*this, 1, Find_Symbol(1, identName.c_str()));

    std::string fileName;
    StreamName(record->In_File, record->Out_File, fileName, identName.c_str());
    OutputOf(*this, record, fileName);

    Parse_Comma();
    for (;;)
    {
        Get_Token();
        const int id = Token.Token_Id;
        if (id == RIGHT_PAREN_TOKEN)
        {
            // A write the file refused (a full disk, a size limit) fails the
            // parse at its directive.
            Check_Data_File_Write(record, fileName.c_str());
            return;
        }
        if (id == COMMA_TOKEN)
            continue;
        if (StartsStringExpression(id))
            WriteString(*this, record, fileName);
        else if (StartsNumber(id))
            WriteNumbers(*this, record, fileName);
        else if (BinaryFormatOf(id) != nullptr)
            Write_Binary_Run(record, id, fileName.c_str());
        else
            Expectation_Error("string");
    }
}

} // namespace qel
