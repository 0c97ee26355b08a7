#include "backend/parser/parser.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/parser/parserutil.h"
#include "backend/scene/threaddata.h"
#include "backend/vm/fnpcode.h"
#include "base/fileinputoutput.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "base/unicode.h"

namespace qel
{

using namespace qel_base::Protocol;

namespace
{

// Every message of the parse goes through the factory, whose warning level
// the scene's options do not change.
constexpr unsigned int kFactoryWarningLevel = 10;

// The #debug buffer and its wrap width; a line sent to the front end holds at
// most this many characters.
constexpr std::size_t kDebugBufferSize = 8192;
constexpr unsigned int kDebugWrapWidth = 160;
constexpr unsigned int kDebugLineChars = 255;

SceneThreadData* NewThreadData(const std::shared_ptr<SceneData>& sd)
{
    if (!sd)
        throw qel_base::Exception("Parser", __FILE__, __LINE__, qel_base::NullPointer);
    return new SceneThreadData(sd);
}

unsigned int FactoryVersion(const SceneData& sd)
{
    return sd.languageVersion > 0 ? static_cast<unsigned int>(sd.languageVersion) : 0u;
}

} // namespace

const Patch_Entry patch_data[] = {
    {"vtor", 137.0f},
    {"vtor-blink", 0.90f},
    {"vtor-file_time", 0.90f},
    {"vtor-read-text", 1.00f},
    {"vtor-reflection-roughness", 0.90f},
    {nullptr, 0.99f},
};

int GetPatchVersion(const char* name)
{
    const Patch_Entry* row = patch_data;
    if (name != nullptr)
    {
        for (; row->name != nullptr; ++row)
        {
            if (qel_base::qel_stricmp(row->name, name) == 0)
                break;
        }
        if (row->name == nullptr)
            return 0;
    }
    else
    {
        while (row->name != nullptr)
            ++row;
    }
    // Hundredths: scaled in single precision, then rounded in double.
    const float scaled = row->version * 100.0f;
    return static_cast<int>(static_cast<double>(scaled) + 0.5);
}

Parser::DebugTextStreamBuffer::DebugTextStreamBuffer(QELMSAddress ba, QELMSAddress fa, int sid)
    : TextStreamBuffer(kDebugBufferSize, kDebugWrapWidth), backendAddress(ba), frontendAddress(fa),
      sceneId(sid)
{
}

Parser::DebugTextStreamBuffer::~DebugTextStreamBuffer() = default;

void Parser::DebugTextStreamBuffer::lineoutput(const char* str, unsigned int chars)
{
    char line[kDebugLineChars + 1];
    const unsigned int n = chars < kDebugLineChars ? chars : kDebugLineChars;
    std::memcpy(line, str, n);
    line[n] = 0;

    // Debug output is advisory: a line that cannot be sent is dropped.
    try
    {
        QELMS_Message msg(kObjectControl, kClassSceneOutput, kIdentDebug);
        msg.SetString(kAttrEnglishText, line);
        msg.SetInt(kAttrSceneId, sceneId);
        msg.SetSourceAddress(backendAddress);
        msg.SetDestinationAddress(frontendAddress);
        QELMS_SendMessage(msg);
    }
    catch (const qel_base::Exception&)
    {
    }
}

void Parser::DebugTextStreamBuffer::directoutput(const char*, unsigned int) {}

Parser::Parser(const std::shared_ptr<SceneData>& sd, bool clockGiven, double clock)
    // The task base is built first and refuses a null scene.
    : Task(NewThreadData(sd), [this](qel_base::Exception& e) { SendFatalError(e); }),
      messageFactory(kFactoryWarningLevel, FactoryVersion(*sd), "Parse", sd->backendAddress,
                     sd->frontendAddress, sd->sceneId, 0),
      sceneData(sd), Debug_Message_Buffer(sd->backendAddress, sd->frontendAddress, sd->sceneId),
      fnVMContext(nullptr), clockGiven(clockGiven), clock(clock), bytesRead(0), Brace_Stack{},
      Brace_Index(0), Token{}, String{}, String2(nullptr),
      String_Ifdef(nullptr), Token_Categories{}, Include_Files{}, Include_File_Index(0), Input_File(nullptr),
      Echo_Column(0), Got_EOF(false), Cond_Stack(nullptr), CS_Index(0), Token_Count(0),
      Current_Token_Count(0), Last_Progress_Ms(0), Tables{}, Table_Index_Top(-1)
{
    Ok_To_Declare = 1;
    Allow_Undefined_Elem = false;
    Allow_Identifier_In_Call = false;
    Identifier_In_Call_Seen = false;
    Skipping = false;
    Inside_Ifdef = false;
    Inside_MacroDef = false;
    experimentalFlags = 0;
    betaFlags = sceneData->realTimeRaytracing ? kBetaFeatureRealTimeRaytracing : 0u;

    if (sceneData->functionVM != nullptr)
        fnVMContext = sceneData->functionVM->NewContext(static_cast<SceneThreadData*>(GetDataPtr()));

    pre_init_tokenizer();
}

Parser::~Parser()
{
    // The phases use the members below: end the thread before they go.
    Stop();

    // Held #debug text without a final newline is not lost.
    FlushDebugMessageBuffer();
    try
    {
        Terminate_Tokenizer();
    }
    catch (...)
    {
        // Nothing may leave a destructor; what could not be released stays.
    }
    if (fnVMContext != nullptr && sceneData->functionVM != nullptr)
        sceneData->functionVM->DeleteContext(fnVMContext);
    fnVMContext = nullptr;
}

void Parser::SendFatalError(qel_base::Exception& e)
{
    if (e.front_end_notified())
        return;
    e.set_front_end_notified(true);
    PossibleError("%s", e.what());
}

void Parser::FormatMessage(char* text, const char* format, va_list args)
{
    std::vsnprintf(text, MessageFactory::kBufferSize, format, args);
}

void Parser::Error(const char* format, ...)
{
    char text[MessageFactory::kBufferSize];
    va_list args;
    va_start(args, format);
    FormatMessage(text, format, args);
    va_end(args);

    qel_base::Exception ex("Error", __FILE__, __LINE__, qel_base::CannotParseInput, text);
    if (HasPosition())
    {
        const auto pos = Token.FileHandle->tellg();
        messageFactory.ErrorAt(ex, Token.FileHandle->name(), Token.Token_Line_No, Token.Token_Col_No,
                               static_cast<std::int64_t>(pos.offset), "%s", text);
    }
    messageFactory.Error(ex, "%s", text);
}

void Parser::Warning(unsigned int level, const char* format, ...)
{
    char text[MessageFactory::kBufferSize];
    va_list args;
    va_start(args, format);
    FormatMessage(text, format, args);
    va_end(args);

    if (HasPosition())
    {
        const auto pos = Token.FileHandle->tellg();
        messageFactory.WarningAt(level, Token.FileHandle->name(), Token.Token_Line_No, Token.Token_Col_No,
                                 static_cast<std::int64_t>(pos.offset), "%s", text);
    }
    else
        messageFactory.Warning(level, "%s", text);
}

void Parser::PossibleError(const char* format, ...)
{
    char text[MessageFactory::kBufferSize];
    va_list args;
    va_start(args, format);
    FormatMessage(text, format, args);
    va_end(args);

    if (HasPosition())
    {
        const auto pos = Token.FileHandle->tellg();
        messageFactory.PossibleErrorAt(Token.FileHandle->name(), Token.Token_Line_No, Token.Token_Col_No,
                                       static_cast<std::int64_t>(pos.offset), "%s", text);
    }
    else
        messageFactory.PossibleError("%s", text);
}

void Parser::Found_Instead_Error(const char* exstr, const char* extokstr)
{
    switch (Token.Token_Id)
    {
    case FLOAT_FUNCT_TOKEN:
        Error("%s '%s', float function '%s' found instead", exstr, extokstr,
              Get_Token_String(Token.Function_Id));
    case VECTOR_FUNCT_TOKEN:
        Error("%s '%s', vector function '%s' found instead", exstr, extokstr,
              Get_Token_String(Token.Function_Id));
    case COLOUR_KEY_TOKEN:
        Error("%s '%s', color keyword '%s' found instead", exstr, extokstr,
              Get_Token_String(Token.Function_Id));
    case IDENTIFIER_TOKEN:
        Error("%s '%s', undeclared identifier '%s' found instead", exstr, extokstr,
              Token.Token_String != nullptr ? Token.Token_String : "");
    default:
        Error("%s '%s', %s found instead", exstr, extokstr, Get_Token_String(Token.Token_Id));
    }
}

void Parser::Expectation_Error(const char* s)
{
    Found_Instead_Error("Expected", s);
}

void Parser::Parse_Error(int tokenId)
{
    Expectation_Error(Get_Token_String(tokenId));
}

void Parser::Warn_Compat(int sure, const char* sym)
{
    Warning(0,
            "%s\n  Use of this syntax %s backwards compatable with earlier versions of QelTrace.\n  The "
            "#version directive or +MV switch will not help.",
            sym, sure != 0 ? "is not" : "may not be");
}

void Parser::Parse_Begin()
{
    // Nesting deeper than the stack only warns: the top record is replaced.
    if (Brace_Index++ >= MAX_BRACES - 1)
    {
        Warning(0, "Too many nested '{' braces.");
        Brace_Index--;
    }

    Brace_Stack[Brace_Index] = Token.Token_Id;

    Get_Token();
    if (Token.Token_Id != LEFT_CURLY_TOKEN)
        Found_Instead_Error("Missing { after", Get_Token_String(Brace_Stack[Brace_Index]));
}

void Parser::Parse_End()
{
    Get_Token();
    if (Token.Token_Id != RIGHT_CURLY_TOKEN)
        Found_Instead_Error("No matching } in", Get_Token_String(Brace_Stack[Brace_Index]));

    if (Brace_Index-- == 0)
    {
        Warning(0, "Possible '}' brace missmatch.");
        Brace_Index = 0;
    }
}

void Parser::Parse_Comma()
{
    Get_Token();
    if (Token.Token_Id != COMMA_TOKEN)
        Unget_Token();
}

void Parser::Parse_Semi_Colon(bool force_semicolon)
{
    Get_Token();
    if (Token.Token_Id == SEMI_COLON_TOKEN)
        return;

    Unget_Token();
    const int version = sceneData->languageVersion;
    if (version >= 350 && force_semicolon)
        Error("All #declares of float, vector, and color require semi-colon ';' at end if the\n"
              "language version is set to 3.5 or higher.\n"
              "Either add the semi-colon or set the language version to 3.1 or lower.");
    else if (version >= 310)
        PossibleError(
            "All #version and #declares of float, vector, and color require semi-colon ';' at end.");
}

int Parser::Debug_Info(const char* format, ...)
{
    char text[MessageFactory::kBufferSize];
    va_list args;
    va_start(args, format);
    FormatMessage(text, format, args);
    va_end(args);

    Debug_Message_Buffer.printf("%s", text);
    return 0;
}

void Parser::FlushDebugMessageBuffer()
{
    Debug_Message_Buffer.flush();
}

int Parser::Float_To_Int(double value, int lo, int hi, const char* message)
{
    // Compared as doubles first: NaN fails every comparison, and no value
    // outside the range reaches the conversion.
    const double t = std::trunc(value);
    if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi)))
        Error("%s", message);
    return static_cast<int>(t);
}

qel_base::ITextStream* Parser::Open_Text_File(const qel_base::UCS2String& name, unsigned int fileType,
                                              qel_base::UCS2String& foundName, bool reportErrors)
{
    qel_base::IStream* stream = Locate_File(this, sceneData, name, fileType, foundName, reportErrors);
    if (stream == nullptr)
        return nullptr;
    try
    {
        return new qel_base::ITextStream(foundName.c_str(), stream);
    }
    catch (...)
    {
        delete stream;
        throw;
    }
}

void Parser::Run()
{
    bytesRead = 0;

    // Whatever ends the run, the tokenizer's streams and tables and the
    // random streams go with it.
    struct Cleanup
    {
        Parser& parser;
        ~Cleanup()
        {
            try
            {
                parser.Terminate_Tokenizer();
            }
            catch (...)
            {
            }
            parser.Destroy_Random_Generators();
        }
    } cleanup{*this};

    Init_Random_Generators();

    // A file that opens but cannot be read (a folder, a read error) is no
    // more use than one that does not open.
    qel_base::UCS2String foundInput;
    std::unique_ptr<qel_base::IStream> input(
        Locate_File(this, sceneData, sceneData->inputFile, kSceneFileType, foundInput, false));
    if (!input)
        Error("Cannot open input file.");
    const int first = input->Read_Byte();
    if (first < 0)
    {
        if (input->fail())
            Error("Cannot open input file.");
    }
    else
        input->UnRead_Byte(first);
    sceneData->inputFile = foundInput;

    std::unique_ptr<qel_base::ITextStream> text(new qel_base::ITextStream(foundInput.c_str(), input.get()));
    input.release();
    Initialize_Tokenizer(text.release());
    Cooperate();

    Brace_Index = 0;
    Parse_Scene();

    if (Include_Files[0].In_File != nullptr)
        bytesRead = Include_Files[0].In_File->tellg().offset;
    FlushDebugMessageBuffer();

    // The maxima that size the per-thread data and the trace level keep the
    // scene data's values: no statement read here changes them.
}

void Parser::Parse_Scene()
{
    Ok_To_Declare = 1;
    Allow_Undefined_Elem = false;
    Declare_Scene_Variables();
    IncludeHeader(sceneData->headerFile);
    Parse_Frame();
}

void Parser::Declare_Scene_Variables()
{
    for (const auto& [name, value] : sceneData->declaredVariables)
    {
        if (value.empty())
            continue;
        if (value[0] == '"')
        {
            // The text between the quotes, with its escapes.
            const std::string inner = value.substr(1, value.size() >= 2 ? value.size() - 2 : 0);
            std::unique_ptr<qel_base::UCS2[]> s(String_To_UCS2(inner.c_str(), false));
            Sym_Table_Entry* entry = Add_Symbol(1, name.c_str(), STRING_ID_TOKEN);
            entry->Data = s.release();
        }
        else
        {
            // The longest leading number; text that is none gives 0.
            auto number = std::make_unique<double>(std::strtod(value.c_str(), nullptr));
            if (!std::isfinite(*number))
                *number = 0.0;
            Sym_Table_Entry* entry = Add_Symbol(1, name.c_str(), FLOAT_ID_TOKEN);
            entry->Data = number.release();
        }
    }
}

void Parser::Parse_Frame()
{
    for (;;)
    {
        Get_Token();
        if (Token.End_Of_File || Token.Token_Id == END_OF_FILE_TOKEN)
            return;

        switch (Token.Token_Id)
        {
        case FLOAT_FUNCT_TOKEN:
            if (Token.Function_Id != VERSION_TOKEN)
                Found_Instead_Error("Expected", "object or directive");
            Unget_Token();
            if (Parse_Directive(0))
                Unget_Token();
            break;
        case DECLARE_TOKEN:
        case INCLUDE_TOKEN:
            Warning(295, "Should have '#' before '%s'.", Get_Token_String(Token.Token_Id));
            Unget_Token();
            if (Parse_Directive(0))
                Unget_Token();
            break;
        default:
            if (!Skip_Unbuilt_Statement())
                Found_Instead_Error("Expected", "object or directive");
            break;
        }
    }
}

bool Parser::Is_Statement_Word() const
{
    const char* text = Token.Token_String;
    if (Token.Table_Index != 0 || text == nullptr)
        return false;
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (!(std::isalpha(c) || c == '_'))
        return false;
    switch (Token.Token_Id)
    {
    case FLOAT_FUNCT_TOKEN:
    case VECTOR_FUNCT_TOKEN:
    case COLOUR_KEY_TOKEN:
    case IDENTIFIER_TOKEN:
    case STRING_LITERAL_TOKEN:
        return false;
    default:
        break;
    }
    // The token is the word itself, not a value whose text happens to be one.
    return std::strcmp(Get_Token_String(Token.Function_Id), text) == 0;
}

bool Parser::Skip_Unbuilt_Statement()
{
    if (!Is_Statement_Word())
        return false;

    // The name outlives the tokens read below.
    const char* name = Get_Token_String(Token.Function_Id);
    Warning(0, "Statement '%s' is not supported yet and is skipped.", name);

    Get_Token();
    if (Token.Token_Id != LEFT_CURLY_TOKEN)
        Found_Instead_Error("Missing { after", name);

    // Directives and macros inside the block still run as they are read.
    for (int depth = 1; depth > 0;)
    {
        Get_Token();
        if (Token.End_Of_File || Token.Token_Id == END_OF_FILE_TOKEN)
            Found_Instead_Error("No matching } in", name);
        if (Token.Token_Id == LEFT_CURLY_TOKEN)
            ++depth;
        else if (Token.Token_Id == RIGHT_CURLY_TOKEN)
            --depth;
    }
    return true;
}

void Parser::Stopped()
{
    // The scene that asked for the stop reports it to the front end.
}

void Parser::Finish()
{
    // The parse has ended, whichever way: held #debug text goes out now.
    FlushDebugMessageBuffer();

    auto* td = static_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kParseTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
