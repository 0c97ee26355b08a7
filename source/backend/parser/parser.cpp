// The parse task itself: its life from Run to Finish, the scene's top-level
// statements (camera, background, sky sphere, frame items), the messages
// through which errors and warnings reach the front end, the #debug channel,
// the grammar helpers for braces, commas and semicolons, and the finishing
// of the parsed scene for the renderer.
#include "backend/parser/parser.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "backend/lighting/lightsource.h"
#include "backend/lighting/media.h"
#include "backend/parser/parserutil.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "backend/vm/fnpcode.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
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
// The array in lineoutput is one character longer than this, which leaves room for the terminating
// zero.
constexpr unsigned int kDebugLineChars = 255;

// This runs as an argument of the Task initialiser, ahead of the parser's own members. The throw
// on a null scene therefore comes before the member initialisers dereference sd, for example in
// FactoryVersion(*sd).
SceneThreadData* NewThreadData(const std::shared_ptr<SceneData>& sd)
{
    if (!sd)
        throw qel_base::Exception("Parser", __FILE__, __LINE__, qel_base::NullPointer);
    return new SceneThreadData(sd);
}

// A negative version becomes 0 here, as the plain cast would turn -1 into a huge unsigned number.
unsigned int FactoryVersion(const SceneData& sd)
{
    return sd.languageVersion > 0 ? static_cast<unsigned int>(sd.languageVersion) : 0u;
}

// ---- The run ----

// The scene file named by the scene data, found along the library paths,
// as a text stream owned by the caller; the scene data's input file becomes
// the name found. A file that opens but cannot be read (a folder, a read
// error) is no more use than one that does not open.
qel_base::ITextStream* OpenSceneFile(Parser& parser)
{
    const std::shared_ptr<SceneData>& sd = parser.GetSceneData();
    qel_base::UCS2String foundInput;
    // The last argument turns off error reporting in the search, so the null result is reported
    // below with this function's own message.
    std::unique_ptr<qel_base::IStream> file(
        Parser::Locate_File(&parser, sd, sd->inputFile, kSceneFileType, foundInput, false));
    if (!file)
        parser.Error("Cannot open input file.");
    // One byte is read as a probe and put back, so the tokenizer still starts at the first
    // character. A negative result means either the end of the file or a failure, and fail() tells
    // them apart: an empty file is accepted and goes on to be parsed as an empty scene.
    const int first = file->Read_Byte();
    if (first < 0)
    {
        if (file->fail())
            parser.Error("Cannot open input file.");
    }
    else
        file->UnRead_Byte(first);
    sd->inputFile = foundInput;

    // The unique_ptr keeps the stream until the text stream has been built, so a constructor that
    // throws does not leak it. After that the text stream owns it, and release() prevents a second
    // delete.
    std::unique_ptr<qel_base::ITextStream> text(new qel_base::ITextStream(foundInput.c_str(), file.get()));
    file.release();
    return text.release();
}

// Each light's index in its list, and whether that is the list of lights
// in light groups.
void NumberLightSources(SceneData& sd)
{
    // Indices start at 0 in each list, so an index identifies a light only together with
    // light_group_light. Two ordinary lights and one group light get 0, 1 and 0. Run_Parse calls
    // this after Parse_Scene, when both lists are complete; a light added later would have no
    // valid index.
    for (std::size_t i = 0; i < sd.lightSources.size(); ++i)
    {
        sd.lightSources[i]->index = i;
        sd.lightSources[i]->light_group_light = false;
    }
    for (std::size_t i = 0; i < sd.lightGroupLightSources.size(); ++i)
    {
        sd.lightGroupLightSources[i]->index = i;
        sd.lightGroupLightSources[i]->light_group_light = true;
    }
}

// ---- Frame statements ----

// Fogs and rainbows are kept newest first.
void ParseFogStatement(Parser& parser, SceneData& sd)
{
    Fog_Struct* fog = parser.Parse_Fog();
    // The new fog becomes the head of the list, so a scene with fog A and then fog B ends with B
    // pointing to A. The rainbow list below is built the same way.
    fog->next = sd.fog;
    sd.fog = fog;
}

void ParseRainbowStatement(Parser& parser, SceneData& sd)
{
    Rainbow_Struct* rainbow = parser.Parse_Rainbow();
    rainbow->next = sd.rainbow;
    sd.rainbow = rainbow;
}

// ---- Checks and reports after the scene was read ----

void WarnExperimentalFeatures(Parser& parser, std::uint32_t flags)
{
    if (flags == 0)
        return;
    static const struct
    {
        std::uint32_t bit;
        const char* name;
    } kFeatures[] = {
        {0x08, "spline"},
        {0x02, "slope pattern"},
        {0x10, "TIFF image support"},
        {0x20, "backside illumination"},
        {0x40, "mesh camera"},
        {0x01, "subsurface light transport"},
    };
    std::string names;
    // Names appear in the order of the table, not of the bits: flags of 0x0A give "spline, slope
    // pattern". The separator goes in front of each name but the first, so the list has no
    // trailing comma.
    for (const auto& feature : kFeatures)
    {
        if ((flags & feature.bit) == 0)
            continue;
        if (!names.empty())
            names += ", ";
        names += feature.name;
    }
    parser.Warning(0,
                   "This rendering uses the following experimental feature(s): %s.\n"
                   "The design and implementation of these features is likely to change in future\n"
                   "versions of QelTrace. Backward compatibility with the current implementation is\n"
                   "not guaranteed.",
                   names.c_str());
}

void WarnBetaFeatures(Parser& parser, std::uint32_t flags)
{
    if (flags == 0)
        return;
    std::string names;
    if ((flags & Parser::kBetaFeatureRealTimeRaytracing) != 0)
        names = "real-time raytracing render loop";
    parser.Warning(0,
                   "This rendering uses the following beta-test feature(s): %s.\n"
                   "The implementation of these features is likely to change or be completely\n"
                   "removed in subsequent beta-test versions of QelTrace. There is no guarantee\n"
                   "that they will be available in the next full release version.\n",
                   names.c_str());
}

void WarnBspOverrides(Parser& parser, const SceneData& sd)
{
    // Zero stands for a constant that was not overridden. One nonzero value among the five is
    // enough for the warning.
    if (sd.bspMaxDepth != 0 || sd.bspObjectIsectCost != 0.0f || sd.bspBaseAccessCost != 0.0f ||
        sd.bspChildAccessCost != 0.0f || sd.bspMissChance != 0.0f)
        parser.Warning(
            0, "You have overridden a default BSP tree cost constant. Note that these INI settings may "
               "be removed or changed prior to the final 3.7 release.\n");
}

// A scene without assumed_gamma: linear working gamma from language version
// 3.7, no gamma correction before.
void SettleUnsetGamma(Parser& parser, SceneData& sd)
{
    // Both conditions count: a scene that never set its version takes the branch without gamma
    // correction, whatever number languageVersion holds. Finish_Parsed_Scene calls this only when
    // gammaMode is neither 1 nor 2, so an assumed gamma settled earlier is not overwritten.
    if (sd.languageVersionSet && sd.languageVersion >= 370)
    {
        sd.gammaMode = 3;
        sd.workingGamma = qel_base::GetGammaCurve(1, 1.0f);
        // The transcoding curve is made from workingGamma, so it has to be fetched after the line
        // above has set it. Change one and the other must follow.
        sd.workingGammaToSRGB =
            qel_base::TranscodingGammaCurve::Get(sd.workingGamma, qel_base::SRGBGammaCurve::Get());
        parser.PossibleError("assumed_gamma not specified in this QelTrace 3.7 or later scene. Future\n"
                             "versions of QelTrace may consider this a fatal error. To avoid this\n"
                             "warning, explicitly specify 'assumed_gamma 1.0' in the global_settings\n"
                             "section. See the documentation for more details.");
    }
    else
    {
        sd.gammaMode = 0;
        sd.workingGamma.reset();
        sd.workingGammaToSRGB.reset();
        parser.Warning(0, "assumed_gamma not specified, so gamma_correction is turned off for compatibility\n"
                          "with this pre QelTrace 3.7 scene. See the documentation for more details.");
    }
}

// Language versions below 3.5 are rendered as 3.5.
void RaiseOldLanguageVersion(Parser& parser, SceneData& sd)
{
    parser.Warning(0, "The scene finished parsing with a language version set to 3.1 or earlier. Full\n"
                      "backward compatibility with scenes requiring support for bugs in QelTrace\n"
                      "version 3.1 or earlier is not guaranteed. Please use QelTrace 3.5 or earlier if\n"
                      "your scene depends on rendering defects caused by these bugs.");
    // The message factory received its own copy of the version at construction, so the new number
    // is passed on separately. Code that still needs the old version must run before this point.
    sd.languageVersion = 350;
    parser.SetMessageLanguageVersion(350);
}

void WarnMissingOrLateVersion(Parser& parser, const SceneData& sd)
{
    // At most one of the two messages is given, and a late #version takes precedence over a
    // missing one.
    if (sd.languageVersionLate)
        parser.Warning(0, "This scene had other declarations preceding the first #version directive.\n"
                          "Please be aware that as of QelTrace 3.7, unless already specified via an INI\n"
                          "option, a #version is expected as the first declaration in a scene file. If\n"
                          "this is not done, Vantor may apply compatibility settings to some features\n"
                          "that are intended to make pre-3.7 scenes render as designed. You are strongly\n"
                          "encouraged to add a #version statement to the scene to make your intent clear.\n"
                          "Future versions of QelTrace may make the presence of a #version mandatory.");
    else if (!sd.languageVersionSet)
        parser.Warning(0, "This scene did not contain a #version directive. Please be aware that as of\n"
                          "QelTrace 3.7, unless already specified via an INI option, a #version is\n"
                          "expected as the first declaration in a scene file. Vantor may apply settings\n"
                          "to some features that are intended to maintain compatibility with pre-3.7\n"
                          "scenes. You are strongly encouraged to add a #version statement to the scene\n"
                          "to make your intent clear. Future versions of QelTrace may make the presence of\n"
                          "a #version statement mandatory.");
}

// A clockless animation runs through the scene's cameras: it needs two.
void SettleClocklessAnimation(Parser& parser, SceneData& sd)
{
    if (sd.cameras.size() < 2)
    {
        parser.Warning(0, "Need at least two cameras for a clockless animation loop - treating\n"
                          "scene as single frame.");
        sd.clocklessAnimation = false;
    }
    else
    {
        // Parse_Camera_Statement has added each camera to the list and left the last one in
        // parsedCamera. The animation starts with the first, so that one is put back here.
        sd.parsedCamera = sd.cameras.front();
        parser.Warning(0, "Clockless animation: total of %d cameras will be used.",
                       static_cast<int>(std::min<std::size_t>(sd.cameras.size(), INT_MAX)));
    }
}

// The pretrace must end no later than it starts, and maximum_reuse must
// stay well above minimum_reuse: a default is moved to make room, given
// values are refused or warned about.
void CheckRadiosityReuse(Parser& parser, SceneRadiositySettings& radiosity)
{
    // Equal values are accepted; only an end above the start is refused.
    if (radiosity.pretraceEnd > radiosity.pretraceStart)
        parser.Error("Radiosity pretrace end must be smaller than or equal to pretrace start.");

    // The rule is that minimum_reuse may be at most half of maximum_reuse. With a minimum of 0.03
    // and a maximum of 0.04 the test is 0.03 > 0.02, so something must be done: an unset minimum
    // drops to 0.02, an unset maximum rises to 0.06, and if both were given there is only a
    // warning. Given values of 0.04 and 0.04 are an error.
    if (!(radiosity.minimumReuse > radiosity.maximumReuse * 0.5))
        return;
    // The minimum is tested first, so when neither value was given it is the minimum that moves
    // and the maximum stays.
    if (!radiosity.minimumReuseSet)
    {
        radiosity.minimumReuse = radiosity.maximumReuse * 0.5;
        parser.Warning(0,
                       "Radiosity maximum_reuse should be significantly larger than minimum_reuse.\n"
                       "Decreasing minimum_reuse to %lf instead of the default.",
                       radiosity.minimumReuse);
    }
    else if (radiosity.maximumReuseSet)
    {
        if (radiosity.minimumReuse >= radiosity.maximumReuse)
            parser.Error("Radiosity maximum_reuse must be larger than minimum_reuse.\n");
        parser.Warning(0, "Radiosity maximum_reuse should be significantly larger than minimum_reuse.\n");
    }
    else
    {
        radiosity.maximumReuse = radiosity.minimumReuse * 2.0;
        parser.Warning(0,
                       "Radiosity maximum_reuse should be significantly larger than minimum_reuse.\n"
                       "Increasing maximum_reuse to %lf instead of the default.",
                       radiosity.maximumReuse);
    }
}

} // namespace

// The last row, with its null name, ends the search in GetPatchVersion and also supplies the
// version returned when no name is asked for. New rows go above it.
const Patch_Entry patch_data[] = {
    {"vtor", 137.0f},
    {"vtor-blink", 0.90f},
    {"vtor-file_time", 0.90f},
    {"vtor-read-text", 1.00f},
    {"vtor-reflection-roughness", 0.90f},
    {nullptr, 0.99f},
};

// Returns a version in hundredths. A name in the table gives its own row, so "vtor" gives 13700;
// an unknown name gives 0; a null pointer skips to the closing row and gives 99.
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
    // Adding 0.5 before the cast turns truncation into rounding, so a product that lands just
    // below a whole number is not one too low. This works for positive versions, which is what the
    // table holds.
    return static_cast<int>(static_cast<double>(scaled) + 0.5);
}

Parser::DebugTextStreamBuffer::DebugTextStreamBuffer(QELMSAddress ba, QELMSAddress fa, int sid)
    : TextStreamBuffer(kDebugBufferSize, kDebugWrapWidth), backendAddress(ba), frontendAddress(fa),
      sceneId(sid)
{
}

Parser::DebugTextStreamBuffer::~DebugTextStreamBuffer() = default;

// Sends one line of #debug text as a message of its own. The input is taken by its length, not by
// a terminating zero, so the zero is added here after the copy. A line of 300 characters would
// lose its last 45.
void Parser::DebugTextStreamBuffer::lineoutput(const char* str, unsigned int chars)
{
    char line[kDebugLineChars + 1];
    const unsigned int n = chars < kDebugLineChars ? chars : kDebugLineChars;
    std::memcpy(line, str, n);
    line[n] = 0;

    // Debug output is advisory: a line that cannot be sent is dropped.
    try
    {
        // The parser's destructor flushes this buffer outside its own try block, so an exception
        // from the message system must end here and not pass through the destructor.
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

// Raw text is dropped, so what the front end receives from this buffer is what lineoutput sends.
void Parser::DebugTextStreamBuffer::directoutput(const char*, unsigned int) {}

// The handler given to Task captures the parser before its members exist, and SendFatalError uses
// messageFactory. It may therefore run only while the parser is whole, which is also why the
// destructor calls Stop() first.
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
    // This flag comes from a scene option and not from a statement, so it is set before parsing
    // starts. Finish_Parsed_Scene reports it and then clears it.
    betaFlags = sceneData->realTimeRaytracing ? kBetaFeatureRealTimeRaytracing : 0u;

    // A scene without a function VM leaves fnVMContext null, and the destructor tests for that
    // before it deletes the context.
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
    Forget_Default_Texture();
    Free_Spare_Tables();
    Destroy_Textures(Default_Texture);
    Default_Texture = nullptr;
    // Each entry owns two textures, the declared one and the finished one. Both are destroyed here
    // because clear() would drop only the pointers.
    for (auto& [declared, finished] : Finished_Shared_Textures)
    {
        Destroy_Textures(finished);
        Destroy_Textures(declared);
    }
    Finished_Shared_Textures.clear();
    Destroy_Random_Generators();
    // The context goes back to the VM that made it. This is possible here because sceneData is a
    // member and outlives the body of the destructor.
    if (fnVMContext != nullptr && sceneData->functionVM != nullptr)
        sceneData->functionVM->DeleteContext(fnVMContext);
    fnVMContext = nullptr;
}

void Parser::SendFatalError(qel_base::Exception& e)
{
    // An exception that has already been shown is passed over, so the user does not read the same
    // error twice. The flag is set before the message goes out, and the text is passed through
    // "%s" so that a percent sign in it is not read as a format.
    if (e.front_end_notified())
        return;
    e.set_front_end_notified(true);
    PossibleError("%s", e.what());
}

// The buffer must hold at least MessageFactory::kBufferSize characters. Longer text is cut to fit
// and still ends with a zero.
void Parser::FormatMessage(char* text, const char* format, va_list args)
{
    std::vsnprintf(text, MessageFactory::kBufferSize, format, args);
}

// Callers count on this not returning: OpenSceneFile uses the file right after the check, and the
// cases of Found_Instead_Error have no break. Text is formatted once here and then passed on
// through "%s", so its percent signs stay as they are.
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
        // Line and column belong to the current token, while the offset is where its stream stands
        // now, which may be further on.
        const auto pos = Token.FileHandle->tellg();
        messageFactory.ErrorAt(ex, Token.FileHandle->name(), Token.Token_Line_No, Token.Token_Col_No,
                               static_cast<std::int64_t>(pos.offset), "%s", text);
    }
    messageFactory.Error(ex, "%s", text);
}

void Parser::Warning(unsigned int level, const char* format, ...)
{
    // Skip_Effects goes up with each message that lets the parse go on: here, in PossibleError and
    // in Debug_Info. Error leaves it alone.
    ++Skip_Effects;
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
    ++Skip_Effects;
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
    // Function and colour keywords share one Token_Id per group, and Function_Id says which word
    // was read. Printing Token_Id for them would name the group and not the word in the scene, so
    // each group has its own case.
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
        // An empty string replaces a missing name, because a null pointer must not reach "%s".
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

// Opens a block and records its keyword for later error messages. Block_Depth is the hard limit on
// nesting; Brace_Index only points into the stack of keywords and stops at its top slot.
// Parse_Begin calls this before reading the brace, while ParseCoordinateFunction calls it directly
// because its brace has already been read. Each call needs a matching Parse_End.
void Parser::Enter_Block(int tokenId)
{
    // Reported at the keyword, before its '{' is read.
    if (Block_Depth >= kMaxBlockDepth)
        Error("Blocks are nested too deeply.");
    ++Block_Depth;

    // Nesting deeper than the stack only warns: the top record is replaced.
    if (Brace_Index++ >= MAX_BRACES - 1)
    {
        Warning(0, "Too many nested '{' braces.");
        Brace_Index--;
    }
    // The index has already moved on, so the first block is recorded in slot 1, and the last slot,
    // MAX_BRACES - 1, is the highest one written.
    Brace_Stack[Brace_Index] = tokenId;
}

void Parser::Parse_Begin()
{
    // The current token must still be the keyword that opens the block, since its id is what the
    // error messages will name. Reading any token between the keyword and this call would record
    // the wrong one.
    Enter_Block(Token.Token_Id);

    Get_Token();
    if (Token.Token_Id != LEFT_CURLY_TOKEN)
        Found_Instead_Error("Missing { after", Get_Token_String(Brace_Stack[Brace_Index]));
}

void Parser::Parse_End()
{
    Get_Token();
    // The keyword is looked up before the index goes down, so the message names the block that was
    // left open.
    if (Token.Token_Id != RIGHT_CURLY_TOKEN)
        Found_Instead_Error("No matching } in", Get_Token_String(Brace_Stack[Brace_Index]));

    if (Block_Depth > 0)
        --Block_Depth;
    // The test sees the value before the decrement. At 0 there is no open block on record, so the
    // index, now -1, is set back to 0 to keep it inside the stack.
    if (Brace_Index-- == 0)
    {
        Warning(0, "Possible '}' brace missmatch.");
        Brace_Index = 0;
    }
}

void Parser::Parse_Comma()
{
    // The comma is optional: a different token is put back for the next reader, so two vectors may
    // follow each other with or without one.
    Get_Token();
    if (Token.Token_Id != COMMA_TOKEN)
        Unget_Token();
}

void Parser::Parse_Semi_Colon(bool force_semicolon)
{
    Get_Token();
    if (Token.Token_Id == SEMI_COLON_TOKEN)
        return;

    // The token goes back before the version is looked at, because it starts the next statement
    // and the parse may go on. From 350 a missing semicolon is an error if force_semicolon is set
    // and a possible error if not; from 310 to 349 it is a possible error; below 310 nothing is
    // said.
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
    ++Skip_Effects;
    char text[MessageFactory::kBufferSize];
    va_list args;
    va_start(args, format);
    FormatMessage(text, format, args);
    va_end(args);

    // The text joins whatever the buffer already holds, so one line may be built by several calls.
    // A part without a newline waits for a later one or for FlushDebugMessageBuffer.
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
    // The fraction is cut before the range is tested. With lo = 1, as for the precompute depth,
    // 1.9 gives 1 but 0.9 becomes 0 and is refused. The test must stay in this negated form, or
    // NaN would pass it and reach the cast.
    if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi)))
        Error("%s", message);
    return static_cast<int>(t);
}

qel_base::ITextStream* Parser::Open_Text_File(const qel_base::UCS2String& name, unsigned int fileType,
                                              qel_base::UCS2String& foundName, bool reportErrors)
{
    // A null result is handed on, so callers must test for it. Otherwise the caller owns the
    // returned text stream, which in turn owns the file stream; only if its constructor throws is
    // the file stream deleted here.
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
    // A null input makes Run_Parse open the scene file named in the scene data.
    Run_Parse(nullptr);
}

// Runs a whole parse and takes ownership of the input, even if the run fails early.
// Release_Run_Resources may be called two or three times in one run, by Out_Of_Memory, by the
// explicit call near the end and by the guard, so it must stay harmless when repeated.
void Parser::Run_Parse(qel_base::ITextStream* input)
{
    std::unique_ptr<qel_base::ITextStream> given(input);
    bytesRead = 0;

    // Whatever ends the run, the tokenizer's streams and tables, the default
    // texture and the random streams go with it.
    struct Release
    {
        Parser& parser;
        ~Release() { parser.Release_Run_Resources(); }
    } release{*this};

    try
    {
        Init_Random_Generators();

        if (given)
            Initialize_Tokenizer(given.release());
        else
            Initialize_Tokenizer(OpenSceneFile(*this));
        // This is the value for a scene that sets none. It has to be in place before Parse_Scene,
        // where Read_Max_Trace_Level may replace it, and Finish_Parsed_Scene copies the result
        // into the scene.
        Max_Trace_Level = 5;
        Cooperate();

        Parse_Scene();

        for (Media& medium : sceneData->atmosphere)
            medium.PostProcess();

        NumberLightSources(*sceneData);
    }
    catch (const std::bad_alloc&)
    {
        // This handler must stay ahead of the one for std::exception, from which bad_alloc
        // derives; otherwise a lack of memory would be reported as an ordinary parse error.
        Out_Of_Memory();
    }
    catch (const qel_base::Exception& e)
    {
        // A reported error goes on as it is. Any other, whichever helper
        // raised it, reaches the user as a parse error at the current token.
        if (e.front_end_notified())
            throw;
        if (e.error_code_set() && e.error_code() == qel_base::OutOfMemory)
            Out_Of_Memory();
        Error("%s", e.what());
    }
    catch (const std::exception& e)
    {
        Error("%s", e.what());
    }

    if (sceneData->objects.empty())
        Warning(0, "No objects in scene.");

    // The position has to be taken while the stream is still open, so before
    // Release_Run_Resources. Only the stream at the bottom of the include stack is asked.
    if (Include_Files[0].In_File != nullptr)
        bytesRead = Include_Files[0].In_File->tellg().offset;
    FlushDebugMessageBuffer();

    Release_Run_Resources();
    // This comes after the try block, so errors raised by the final checks leave the run directly,
    // without being reported a second time.
    Finish_Parsed_Scene();
}

void Parser::Out_Of_Memory()
{
    // With a position the error carries the out-of-memory code; an
    // allocation failure while reporting still ends the run failed with that
    // code, never as if the frame were complete.
    try
    {
        // The position is copied first because the release below takes the tokenizer's streams
        // with it, and Token.FileHandle could no longer be asked. Releasing before reporting also
        // gives the message some memory to work with.
        const bool hasPosition = HasPosition();
        qel_base::UCS2String fileName;
        std::int64_t line = -1;
        std::int64_t column = -1;
        std::int64_t offset = -1;
        if (hasPosition)
        {
            fileName = Token.FileHandle->name();
            line = Token.Token_Line_No;
            column = Token.Token_Col_No;
            offset = static_cast<std::int64_t>(Token.FileHandle->tellg().offset);
        }

        Release_Run_Resources();

        if (hasPosition)
        {
            qel_base::Exception ex("Parser", __FILE__, __LINE__, qel_base::OutOfMemory, "Out of memory.");
            messageFactory.ErrorAt(ex, fileName.c_str(), line, column, offset, "Out of memory.");
        }
        Error("Out of memory.");
    }
    catch (const std::bad_alloc&)
    {
        // The front end cannot be told; the failure code still says why.
        qel_base::Exception ex("Parser", __FILE__, __LINE__, qel_base::OutOfMemory, "Out of memory.");
        // Marking the exception as reported keeps SendFatalError from trying to build and send
        // another message when memory has already run out.
        ex.set_front_end_notified(true);
        throw ex;
    }
}

// Fills in what the scene left open and checks the settings against each other. The order matters:
// several steps read languageVersion, and RaiseOldLanguageVersion changes it on the way.
void Parser::Finish_Parsed_Scene()
{
    SceneData& sd = *sceneData;

    WarnExperimentalFeatures(*this, experimentalFlags);
    WarnBetaFeatures(*this, betaFlags);
    experimentalFlags = 0;
    betaFlags = 0;

    WarnBspOverrides(*this, sd);

    // This must be decided before an old version is raised to 350. A scene of version 310 gets
    // generator 1 here; after the raise it would get 2 and its noise would look different.
    if (!sd.explicitNoiseGenerator)
        sd.noiseGenerator = sd.languageVersion < 350 ? 1 : 2;

    if (sd.gammaMode != 1 && sd.gammaMode != 2)
        SettleUnsetGamma(*this, sd);

    if (sd.languageVersion < 350)
        RaiseOldLanguageVersion(*this, sd);
    WarnMissingOrLateVersion(*this, sd);

    sd.parsedMaxTraceLevel = Max_Trace_Level;

    // The object list grew by doubling; the bounding build that follows is
    // the render's peak of memory, so the list gives back its spare room.
    sd.objects.shrink_to_fit();

    if (sd.clocklessAnimation)
        SettleClocklessAnimation(*this, sd);

    CheckRadiosityReuse(*this, sd.radiositySettings);
}

void Parser::Parse_Scene()
{
    Brace_Index = 0;
    Block_Depth = 0;
    Forget_Default_Texture();
    Destroy_Textures(Default_Texture);
    // The pointer is cleared before the new texture is created. If Create_Texture throws, the
    // destructor then finds null and not a texture that has already been destroyed.
    Default_Texture = nullptr;
    Default_Texture = Create_Texture();
    Default_Texture->pigment = Create_Pigment();
    Default_Texture->tnormal = nullptr;
    Default_Texture->finish = Create_Finish();
    Not_In_Default = true;
    Ok_To_Declare = 1;
    Allow_Undefined_Elem = false;

    Frame_Init();
    // Variables are declared before the header and the scene are read, so that both can use them.
    Declare_Scene_Variables();
    IncludeHeader(sceneData->headerFile);
    Parse_Frame();
    Close_Data_Files();
}

void Parser::Declare_Scene_Variables()
{
    for (const auto& [name, value] : sceneData->declaredVariables)
    {
        if (value.empty())
            continue;
        // A leading quote makes the value a string, and its last character is dropped as the
        // closing quote: the five characters of "abc" with quotes give the three inside. A lone
        // quote gives an empty string. Values without a leading quote are read as numbers.
        if (value[0] == '"')
        {
            // The text between the quotes, with its escapes.
            const std::string inner = value.substr(1, value.size() >= 2 ? value.size() - 2 : 0);
            // The unique_ptr holds the text while Add_Symbol runs, so a throw there does not leak
            // it. The entry takes it over only once it exists, and the number below is handled the
            // same way.
            std::unique_ptr<qel_base::UCS2[]> s(String_To_UCS2(inner.c_str(), false));
            Sym_Table_Entry* entry = Add_Symbol(1, name.c_str(), STRING_ID_TOKEN);
            entry->Data = s.release();
        }
        else
        {
            // The longest leading number; text that is none gives 0.
            auto number = std::make_unique<double>(std::strtod(value.c_str(), nullptr));
            // An overflowing number such as 1e999, and the words inf and nan, which strtod
            // accepts, become 0 here.
            if (!std::isfinite(*number))
                *number = 0.0;
            Sym_Table_Entry* entry = Add_Symbol(1, name.c_str(), FLOAT_ID_TOKEN);
            entry->Data = number.release();
        }
    }
}

// Reads one top-level statement per turn until the input ends. The statement's first token is
// current when its case runs, so cases whose reader wants to read that token itself must put it
// back, as Parse_Frame_Directive and Parse_Frame_Object do.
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
            // The version keyword arrives as a float function, so it shares this case with the
            // others of that group. It alone may start a statement.
            if (Token.Function_Id != VERSION_TOKEN)
                Found_Instead_Error("Expected", "object or directive");
            Parse_Frame_Directive();
            break;
        case DECLARE_TOKEN:
        case INCLUDE_TOKEN:
            Warning(295, "Should have '#' before '%s'.", Get_Token_String(Token.Token_Id));
            Parse_Frame_Directive();
            break;
        case CAMERA_TOKEN:
            Parse_Camera_Statement();
            break;
        case DEFAULT_TOKEN:
            Parse_Default();
            break;
        case FOG_TOKEN:
            ParseFogStatement(*this, *sceneData);
            break;
        case RAINBOW_TOKEN:
            ParseRainbowStatement(*this, *sceneData);
            break;
        case SKY_SPHERE_TOKEN:
            Parse_Sky_Sphere_Statement();
            break;
        case MEDIA_TOKEN:
            Parse_Media(sceneData->atmosphere);
            break;
        case GLOBAL_SETTINGS_TOKEN:
            Parse_Global_Settings();
            break;
        case BACKGROUND_TOKEN:
            Parse_Background();
            break;
        case MAX_INTERSECTIONS_TOKEN:
            Parse_Max_Intersections();
            break;
        case MAX_TRACE_LEVEL_TOKEN:
            Parse_Max_Trace_Level();
            break;
        default:
            Parse_Frame_Object();
            break;
        }
    }
}

void Parser::Parse_Frame_Directive()
{
    // The keyword is put back so that Parse_Directive can read it itself. When that returns true,
    // the current token is put back as well, for the next turn of Parse_Frame.
    Unget_Token();
    if (Parse_Directive(0))
        Unget_Token();
}

void Parser::Parse_Frame_Object()
{
    Unget_Token();
    // Nothing read at all means no object starts here.
    const std::uint64_t before = Token_Count;
    Object_Guard object(Parse_Object());
    if (!object)
    {
        // No object is still acceptable if tokens were read on the way. If none were, the loop
        // would meet the same token forever, so it is read again to make it current and named in
        // the error.
        if (Token_Count == before)
        {
            Get_Token();
            Found_Instead_Error("Expected", "object or directive");
        }
        return;
    }
    // The guard still owns the object during this step and frees it if the step throws. Ownership
    // is given up only for the call that links it into the frame.
    Post_Process(object.get(), nullptr);
    Link_To_Frame(object.release());
}

void Parser::Parse_Camera_Statement()
{
    // A read-only view of the same scene, not a copy: sd.parsedCamera at the end is the camera
    // that Parse_Camera has just filled in.
    const SceneData& sd = *sceneData;
    // From 3.50 every camera starts from the default camera; before, a later
    // camera statement goes on from the previous one.
    if (sd.languageVersion >= 350)
    {
        // A clockless animation keeps all its cameras in the list, so no earlier camera is ignored
        // there and the warning would be false.
        if (Had_Camera && !sd.clocklessAnimation)
            Warning(0, "More than one camera in scene. Ignoring previous camera(s).");
        sceneData->parsedCamera = Default_Camera;
    }
    Had_Camera = true;

    Parse_Camera(sceneData->parsedCamera);

    if (sd.clocklessAnimation)
        sceneData->cameras.push_back(sd.parsedCamera);
}

void Parser::Parse_Sky_Sphere_Statement()
{
    // The new sky sphere is parsed in full before the old one is touched, so a statement that
    // fails leaves the scene with the one it had.
    std::unique_ptr<Skysphere_Struct, void (*)(Skysphere_Struct*)> sky(Parse_Skysphere(), Destroy_Skysphere);
    if (sceneData->skysphere != nullptr)
    {
        Warning(0, "Only one sky-sphere allowed (last one will be used).");
        Destroy_Skysphere(sceneData->skysphere);
        // Post_Pigment may still throw below, and without this line the scene would then hold a
        // pointer to a destroyed sky sphere. The new one is stored only after its pigments are
        // finished.
        sceneData->skysphere = nullptr;
    }
    for (std::int32_t i = 0; i < sky->count; ++i)
        Post_Pigment(sky->pigments[i]);
    sceneData->skysphere = sky.release();
}

void Parser::Parse_Background()
{
    RGBFTColour colour;
    Parse_Begin();
    Parse_Colour(colour);
    Parse_End();

    const SceneData& sd = *sceneData;
    // Below version 3.7, or with no version set, the filter and transmit written in the scene are
    // ignored and the output alone decides: fully transparent with an alpha channel, opaque
    // without. From 3.7 with an alpha channel the colour is kept as written.
    if (!sd.languageVersionSet || sd.languageVersion < 370)
    {
        colour.filter() = 0.0f;
        colour.transmit() = sd.outputAlpha ? 1.0f : 0.0f;
    }
    else if (!sd.outputAlpha)
    {
        // Without an alpha channel the transparency darkens the colour.
        const float opacity = 1.0f - colour.transmit();
        // With a transmit of 0.25 the opacity is 0.75, so a red of 0.8 is stored as 0.6. The
        // opacity must be computed before transmit is cleared below.
        colour.red() *= opacity;
        colour.green() *= opacity;
        colour.blue() *= opacity;
        colour.filter() = 0.0f;
        colour.transmit() = 0.0f;
    }
    sceneData->backgroundColour = colour;
}

void Parser::Parse_Max_Trace_Level()
{
    if (sceneData->languageVersion >= 350)
        PossibleError("'max_trace_level' should be in global_settings block.\n"
                      "Future versions may not support 'max_trace_level' outside global_settings.");
    // This message names the current token, so it must come before Read_Max_Trace_Level reads the
    // number and replaces that token.
    Global_Setting_Warn();

    Read_Max_Trace_Level();
}

void Parser::Read_Max_Trace_Level()
{
    // Clamped as a double first, so that no value is converted out of range.
    const double value = std::trunc(Parse_Float());
    constexpr int kMaxTraceLevel = 256;
    // Anything below 1 gives 1, and so does NaN, which fails the comparison. The fraction is
    // already gone, so 0.9 gives 1, 256.9 gives 256 without a warning, and 300 gives 256 with one.
    if (!(value >= 1.0))
        Max_Trace_Level = 1;
    else if (value > kMaxTraceLevel)
    {
        // The number is needed only for the message, but a value such as 1e12 does not fit an int,
        // so it is shown as INT_MAX.
        const int given = value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
        Warning(0, "Maximum max_trace_level is %d but %d was specified.\nGoing to use max_trace_level %d.",
                kMaxTraceLevel, given, kMaxTraceLevel);
        Max_Trace_Level = kMaxTraceLevel;
    }
    else
        Max_Trace_Level = static_cast<int>(value);
}

void Parser::Parse_Max_Intersections()
{
    // The value has no use, but it must be read, or Parse_Frame would meet the number as the start
    // of the next statement.
    Parse_Float();
    if (sceneData->languageVersion >= 370)
        Warning(0, "'max_intersections' is no longer needed and has no effect in QelTrace 3.7 or "
                   "later.");
}

void Parser::Global_Setting_Warn()
{
    if (sceneData->languageVersion >= 300)
        PossibleError("'%s' should be in 'global_settings{...}' statement.",
                      Token.Token_String != nullptr ? Token.Token_String : "");
}

void Parser::Stopped()
{
    // The scene that asked for the stop reports it to the front end.
}

void Parser::Finish()
{
    // The parse has ended, whichever way: held #debug text goes out now.
    FlushDebugMessageBuffer();
    Cleanup();

    // The times are stored with the thread data of this task, marked as parse time, so they can be
    // told from those of other tasks.
    auto* td = static_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kParseTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
