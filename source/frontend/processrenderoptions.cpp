/*
 * Translates render options between INI text or command-line switches and the attributes of an
 * options object, in both directions. Two tables tie keywords and switches to attribute keys and
 * value types; rows of the special type are read and written by the handlers here, which work
 * through small code tables and list helpers. Reading may recurse, because an included INI file is
 * parsed into the same object before its name is recorded. The rest finds INI files along the
 * library paths, opens streams and reports failures through ParseError while reading and
 * WriteError while writing.
 */
#include "frontend/processrenderoptions.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <locale.h>
#include <sys/stat.h>

#include "backend/support/fileutil.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/numbertext.h"
#include "base/path.h"
#include "base/renderoptionkeys.h"
#include "base/sessionhooks.h"
#include "base/types.h"
#include "base/unicode.h"

namespace qel_frontend
{

using namespace qel_base::OptionKeys;
using qel_base::FormatFloat;
using qel_base::ITextStream;
using qel_base::OTextStream;
using qel_base::ReadLeadingInt;
using qel_base::UCS2;
using qel_base::UCS2String;

namespace
{

// Short names that keep the option tables readable. kSpecial marks the rows whose values the
// ReadSpecial and WriteSpecial handlers below take care of.
constexpr QELMSType kBool = kQELMSType_Bool;
constexpr QELMSType kInt = kQELMSType_Int;
constexpr QELMSType kFloat = kQELMSType_Float;
constexpr QELMSType kUStr = kQELMSType_UCS2String;
constexpr QELMSType kSpecial = kQELMSType_WildCard;
// Stands in the switch table for an absent value type and for an absent attribute key alike.
constexpr QELMSType kNone = kQELMSType_Null;

// Serves as the index into gQEL_File_Extensions and as the file type given to the access checks
// and the streams, so reading and writing must use the same number.
constexpr unsigned int kINIFileType = 15;

// Changes ASCII letters only and ignores the locale. Callers cast to unsigned char first, so bytes
// above 127 arrive as positive numbers and pass through unchanged.
int ToUpper(int c)
{
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

int ToLower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool IsWhite(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// Works in place, so the text must be writable. Bytes of multi-byte UTF-8 characters are left as
// they are.
void UpperCase(char* text)
{
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(ToUpper(static_cast<unsigned char>(*text)));
}

// Stops at the terminator at the latest, since a zero byte is not white space; the result points
// into the same text.
const char* SkipWhite(const char* text)
{
    while (IsWhite(static_cast<unsigned char>(*text)))
        text++;
    return text;
}

// The standard text-to-double conversion, in the C locale whatever the
// process locale is: the leading number, 0 when there is none.
double TextToDouble(const char* text)
{
    // Created once on the first call and kept for the life of the process, so later calls pay
    // nothing for it.
    static const locale_t clocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (clocale == static_cast<locale_t>(0))
        return 0.0;
    // Text after the number is ignored: "2.2abc" gives 2.2. The words "inf" and "nan" and
    // hexadecimal numbers are accepted too, so callers must cope with values that are not finite.
    return strtod_l(text, nullptr, clocale);
}

// A double as a float; values beyond the float range become infinities
// rather than undefined conversions.
QELMSFloat ToFloat(double v)
{
    if (v > double(FLT_MAX))
        return HUGE_VALF;
    if (v < -double(FLT_MAX))
        return -HUGE_VALF;
    // A NaN fails both comparisons above and arrives here, where it stays a NaN.
    return static_cast<QELMSFloat>(v);
}

// Writes text in pieces, so that no formatted write of the stream cuts it.
void WriteText(OTextStream* file, const std::string& text)
{
    constexpr std::size_t kPiece = 512;
    for (std::size_t at = 0; at < text.size(); at += kPiece)
    {
        // The last piece may be shorter: 1200 bytes go out as 512, 512 and 176.
        const std::size_t n = std::min(kPiece, text.size() - at);
        // The precision bounds each piece, because the data has no terminator at the end of a
        // piece.
        file->printf("%.*s", int(n), text.data() + at);
    }
}

bool HasLineEnd(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// Tells the two keywords of a shell-out event apart by their last letter: Pre_Scene_Command ends
// in d, Pre_Scene_Return does not. A new keyword for such an event must keep to this pattern.
bool EndsWithCommandLetter(const char* keyword)
{
    const std::size_t n = std::strlen(keyword);
    return n > 0 && ToUpper(static_cast<unsigned char>(keyword[n - 1])) == 'D';
}

// The "U2ST" payload of a plain value; false for any other value.
bool GetUCS2Value(QELMSData& value, UCS2String& out)
{
    if (value.type != kQELMSType_UCS2String || value.size < 0)
        return false;
    // The size counts bytes and a unit takes two, so a value of 10 bytes gets 5 units and one more
    // for the terminator.
    std::vector<UCS2> units(std::size_t(value.size) / 2 + 1, 0);
    int size = value.size;
    if (QELMSAttr_Get(&value, kQELMSType_UCS2String, units.data(), &size) != 0)
        return false;
    // The terminator goes where the returned size ends. The assignment below then copies up to the
    // first zero unit, so a zero inside the value cuts the text there.
    units[std::size_t(size) / 2] = 0;
    out = units.data();
    return true;
}

// The byte-string counterpart of GetUCS2Value, with the same rules: another type or a negative
// size gives false and leaves out unchanged, and the text ends at its first zero byte.
bool GetCStringValue(QELMSData& value, std::string& out)
{
    if (value.type != kQELMSType_CString || value.size < 0)
        return false;
    std::vector<char> bytes(std::size_t(value.size) + 1, '\0');
    int size = value.size;
    if (QELMSAttr_Get(&value, kQELMSType_CString, bytes.data(), &size) != 0)
        return false;
    bytes[std::size_t(size)] = '\0';
    out = bytes.data();
    return true;
}

// The text of an errno value; "unknown error" for 0.
std::string ErrorText(int error)
{
    return error != 0 ? std::error_code(error, std::generic_category()).message()
                      : std::string("unknown error");
}

std::string UCS2ToUTF8(const UCS2String& text)
{
    // One UCS-2 unit takes at most three bytes in UTF-8, so this size holds the longest result
    // together with its terminator.
    std::vector<char> bytes(3 * text.size() + 1, '\0');
    qel_base::ProcessOptions::ConvertUCS2ToUTF8(text.c_str(), bytes.data());
    return bytes.data();
}

// Stores the value under key; the value's ownership passes to obj.
int StoreValue(QELMSObjectPtr obj, QELMSType key, QELMSValueOwner& value)
{
    // The owner lets go only after the object has taken the value. On an error it still holds the
    // value, so the caller has nothing to clean up by hand.
    const int err = QELMSObject_Set(obj, &value.value, key);
    if (err == 0)
        value.Release();
    return err;
}

// The list stored under key, itself rather than a copy, with a new empty
// list stored first when there is none. Null and -15 when the attribute
// exists but is no list.
QELMSAttributeList* StoredList(QELMSObjectPtr obj, QELMSType key, int& err)
{
    err = 0;
    // Three outcomes are told apart: 0 means the attribute is there, a positive result that it is
    // missing, a negative one that the object cannot be queried.
    const int exist = QELMSObject_Exist(obj, key);
    if (exist < 0)
    {
        err = qel_base::CannotAccessObject;
        return nullptr;
    }
    if (exist != 0)
    {
        QELMSValueOwner list;
        err = QELMSAttrList_New(&list.value);
        if (err == 0)
            err = StoreValue(obj, key, list);
        if (err != 0)
            return nullptr;
    }
    // Looked up again even after a new list was stored, because the caller needs the node inside
    // the object and not the local value. The pointer is usable only while obj keeps this
    // attribute.
    QELMSAttributeNode* node = QELMSObject_Find(obj, key);
    if (node == nullptr || node->data.type != kQELMSType_List)
    {
        err = qel_base::CannotAccessObject;
        return nullptr;
    }
    return &node->data;
}

// Appends the item to the list under key in place; the item's ownership
// passes to the list. Each entry of an INI file costs the same whatever the
// list's length, where copying the list for every entry would make reading
// n entries take time in n squared.
int AppendToStoredList(QELMSObjectPtr obj, QELMSType key, QELMSValueOwner& item)
{
    int err = 0;
    QELMSAttributeList* list = StoredList(obj, key, err);
    if (list == nullptr)
        return err;
    // On failure the item stays with its owner, and the list created by StoredList may remain
    // empty in the object.
    err = QELMSAttrList_Append(list, &item.value);
    if (err == 0)
        item.Release();
    return err;
}

// A name that cannot form a path counts as missing, so a search over several candidates goes on
// with the next one instead of ending in an exception.
bool FileExists(const UCS2String& name)
{
    try
    {
        return qel_base::CheckIfFileExists(qel_base::Path(name));
    }
    catch (const qel_base::Exception&)
    {
        return false; // not a valid path
    }
}

// Quotes a value so that it reads back unchanged: double quotes, or single
// quotes when it holds a double quote. False when it holds both kinds or a
// line end, which no INI value can carry.
bool WriteQuotedLine(qel_base::ProcessOptions& processor, OTextStream* file, const char* keyword,
                     const std::string& value)
{
    const bool hasdouble = value.find('"') != std::string::npos;
    const bool hassingle = value.find('\'') != std::string::npos;
    // With both kinds inside, either delimiter would end the value too early when it is read back.
    if (hasdouble && hassingle)
    {
        processor.WriteError(
            "Cannot write INI option '%s': its value contains both single and double quotes.", keyword);
        return false;
    }
    // Double quotes are the normal case: it's is written between double quotes, while a value such
    // as 5" goes between single ones.
    const char quote = hasdouble ? '\'' : '"';
    file->printf("%s=%c", keyword, quote);
    WriteText(file, value);
    file->printf("%c\n", quote);
    return true;
}

// keyword=value without quotes; a value with a line end would spill into
// the next line of the file and is not written.
bool WritePlainLine(qel_base::ProcessOptions& processor, OTextStream* file, const char* keyword,
                    const std::string& value)
{
    // The check comes before the first write, so a refused value leaves no half-written line in
    // the file.
    if (HasLineEnd(value))
    {
        processor.WriteError("Cannot write INI option '%s': its value contains a line end.", keyword);
        return false;
    }
    file->printf("%s=", keyword);
    WriteText(file, value);
    file->printf("\n");
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Tables

const qel_base::ProcessOptions::INI_Parser_Table RenderOptions_INI_Table[] = {
    {"All_Console", kOpt_AllConsole, kBool},
    {"All_File", kOpt_AllFile, kUStr},
    {"Antialias_Depth", kOpt_AntialiasDepth, kInt},
    {"Antialias", kOpt_Antialias, kBool},
    {"Antialias_Threshold", kOpt_AntialiasThreshold, kFloat},
    {"Antialias_Gamma", kOpt_AntialiasGamma, kFloat},
    {"Antialias_Confidence", kOpt_AntialiasConfidence, kFloat},
    {"Append_File", kOpt_AppendConsoleFiles, kBool},
    {"Bits_Per_Color", kOpt_BitsPerColour, kInt},
    {"Bits_Per_Colour", kOpt_BitsPerColour, kInt},
    {"Bounding", kOpt_Bounding, kBool},
    {"Bounding_Method", kOpt_BoundingMethod, kInt},
    {"Bounding_Threshold", kOpt_BoundingThreshold, kInt},
    {"BSP_BaseAccessCost", kOpt_BSPBaseAccessCost, kFloat},
    {"BSP_ChildAccessCost", kOpt_BSPChildAccessCost, kFloat},
    {"BSP_ISectCost", kOpt_BSPIsectCost, kFloat},
    {"BSP_MaxDepth", kOpt_BSPMaxDepth, kInt},
    {"BSP_MissChance", kOpt_BSPMissChance, kFloat},
    {"Buffer_Output", 0, 0},
    {"Buffer_Size", 0, 0},
    {"Clock", kOpt_Clock, kFloat},
    {"Clockless_Animation", kOpt_ClocklessAnimation, kBool},
    {"Compression", kOpt_Compression, kInt},
    {"Continue_Trace", kOpt_ContinueTrace, kBool},
    {"Create_Continue_Trace_Log", kOpt_BackupTrace, kBool},
    {"Create_Histogram", 0, 0},
    {"Create_Ini", kOpt_CreateIni, kUStr},
    {"Cyclic_Animation", kOpt_CyclicAnimation, kBool},
    {"Debug_Console", kOpt_DebugConsole, kBool},
    {"Debug_File", kOpt_DebugFile, kUStr},
    {"Declare", kOpt_Declare, kSpecial},
    {"Display", kOpt_Display, kBool},
    {"Display_Gamma", kOpt_DisplayGamma, kSpecial},
    {"Dither", kOpt_Dither, kBool},
    {"Dither_Method", kOpt_DitherMethod, kSpecial},
    {"Draw_Vistas", kOpt_DrawVistas, kBool},
    {"End_Column", kOpt_EndColumn, kFloat},
    {"End_Row", kOpt_EndRow, kFloat},
    {"Fatal_Console", kOpt_FatalConsole, kBool},
    {"Fatal_Error_Command", kOpt_FatalErrorCommand, kSpecial},
    {"Fatal_Error_Return", kOpt_FatalErrorCommand, kSpecial},
    {"Fatal_File", kOpt_FatalFile, kUStr},
    {"Field_Render", kOpt_FieldRender, kBool},
    {"File_Gamma", kOpt_FileGamma, kSpecial},
    {"Final_Clock", kOpt_FinalClock, kFloat},
    {"Final_Frame", kOpt_FinalFrame, kInt},
    {"Frame_Step", kOpt_FrameStep, kInt},
    {"Glare_Desaturation", kOpt_GlareDesaturation, kFloat},
    {"Grayscale_Output", kOpt_GrayscaleOutput, kBool},
    {"Height", kOpt_Height, kInt},
    {"High_Reproducibility", kOpt_HighReproducibility, kBool},
    {"Histogram_Name", 0, 0},
    {"Histogram_Grid_Size", 0, 0},
    {"Histogram_Type", 0, 0},
    {"Initial_Clock", kOpt_InitialClock, kFloat},
    {"Initial_Frame", kOpt_InitialFrame, kInt},
    {"Input_File_Name", kOpt_InputFileName, kUStr},
    {"Include_Header", kOpt_HeaderFile, kUStr},
    {"Include_Ini", kOpt_IncludeIni, kSpecial},
    {"Jitter_Amount", kOpt_JitterAmount, kFloat},
    {"Jitter", kOpt_Jitter, kBool},
    {"Library_Path", kOpt_LibraryPath, kSpecial},
    {"Light_Buffer", kOpt_LightBuffer, kBool},
    {"Max_Image_Buffer_Memory", kOpt_MaxImageBufferMemory, kInt},
    {"Odd_Field", kOpt_OddField, kBool},
    {"Output_Alpha", kOpt_OutputAlpha, kBool},
    {"Output_File_Name", kOpt_OutputFileName, kUStr},
    {"Output_File_Type", kOpt_OutputFileType, kSpecial},
    {"Output_To_File", kOpt_OutputToFile, kBool},
    {"Palette", kOpt_Palette, kSpecial},
    {"Pause_When_Done", kOpt_PauseWhenDone, kBool},
    {"Post_Frame_Command", kOpt_PostFrameCommand, kSpecial},
    {"Post_Frame_Return", kOpt_PostFrameCommand, kSpecial},
    {"Post_Scene_Command", kOpt_PostSceneCommand, kSpecial},
    {"Post_Scene_Return", kOpt_PostSceneCommand, kSpecial},
    {"Preview_End_Size", kOpt_PreviewEndSize, kInt},
    {"Preview_Start_Size", kOpt_PreviewStartSize, kInt},
    {"Pre_Frame_Command", kOpt_PreFrameCommand, kSpecial},
    {"Pre_Frame_Return", kOpt_PreFrameCommand, kSpecial},
    {"Pre_Scene_Command", kOpt_PreSceneCommand, kSpecial},
    {"Pre_Scene_Return", kOpt_PreSceneCommand, kSpecial},
    {"Quality", kOpt_Quality, kInt},
    {"Radiosity_File_Name", kOpt_RadiosityFileName, kUStr},
    {"Radiosity_From_File", kOpt_RadiosityFromFile, kBool},
    {"Radiosity_To_File", kOpt_RadiosityToFile, kBool},
    {"Radiosity_Vain_Pretrace", kOpt_RadiosityVainPretrace, kBool},
    {"Real_Time_Raytracing", kOpt_RealTimeRaytracing, kBool},
    {"Remove_Bounds", kOpt_RemoveBounds, kBool},
    {"Render_Block_Size", kOpt_RenderBlockSize, kInt},
    {"Render_Block_Step", kOpt_RenderBlockStep, kInt},
    {"Render_Console", kOpt_RenderConsole, kBool},
    {"Render_File", kOpt_RenderFile, kUStr},
    {"Render_Pattern", kOpt_RenderPattern, kInt},
    {"Sampling_Method", kOpt_SamplingMethod, kInt},
    {"Split_Unions", kOpt_SplitUnions, kBool},
    {"Start_Column", kOpt_StartColumn, kFloat},
    {"Start_Row", kOpt_StartRow, kFloat},
    {"Statistic_Console", kOpt_StatisticConsole, kBool},
    {"Statistic_File", kOpt_StatisticFile, kUStr},
    {"Subset_End_Frame", kOpt_SubsetEndFrame, kFloat},
    {"Subset_Start_Frame", kOpt_SubsetStartFrame, kFloat},
    {"Test_Abort_Count", kOpt_TestAbortCount, kInt},
    {"Test_Abort", kOpt_TestAbort, kBool},
    {"User_Abort_Command", kOpt_UserAbortCommand, kSpecial},
    {"User_Abort_Return", kOpt_UserAbortCommand, kSpecial},
    {"Verbose", kOpt_Verbose, kBool},
    {"Version", kOpt_Version, kFloat},
    {"Video_Mode", kOpt_VideoMode, kSpecial},
    {"Vista_Buffer", kOpt_VistaBuffer, kBool},
    {"Warning_Console", kOpt_WarningConsole, kBool},
    {"Warning_File", kOpt_WarningFile, kUStr},
    {"Warning_Level", kOpt_WarningLevel, kInt},
    {"Width", kOpt_Width, kInt},
    {"Work_Threads", kOpt_WorkThreads, kInt},
    {nullptr, 0, 0}};

// The columns are the switch text, the key and type of its value, and the key of the on/off option
// it sets. Where one switch text begins another, the longer one stands first, as KFF and KFI
// before KF and KF before K. Where a text occurs twice, the row with a value precedes the row
// without one. Keep both orders when adding rows.
const qel_base::ProcessOptions::Cmd_Parser_Table RenderOptions_Cmd_Table[] = {
    {"AC", kOpt_AntialiasConfidence, kFloat, kNone},
    {"AG", kOpt_AntialiasGamma, kFloat, kNone},
    {"AM", kOpt_SamplingMethod, kInt, kNone},
    {"A0", kOpt_AntialiasThreshold, kFloat, kOpt_Antialias},
    {"A", kNone, kNone, kOpt_Antialias},
    {"BM", kOpt_BoundingMethod, kInt, kNone},
    {"BS", kOpt_RenderBlockSize, kInt, kNone},
    {"B", kNone, kNone, kOpt_Bounding},
    {"CC", kNone, kNone, kOpt_BackupTrace},
    {"C", kNone, kNone, kOpt_ContinueTrace},
    {"D", kOpt_Display, kSpecial, kOpt_Display},
    {"D", kNone, kNone, kOpt_Display},
    {"EC", kOpt_EndColumn, kFloat, kNone},
    {"EF0", kOpt_SubsetEndFrame, kFloat, kNone},
    {"EF", kOpt_SubsetEndFrame, kInt, kNone},
    {"EP", kOpt_PreviewEndSize, kInt, kNone},
    {"ER", kOpt_EndRow, kFloat, kNone},
    {"F", kOpt_OutputFileType, kSpecial, kOpt_OutputToFile},
    {"F", kNone, kNone, kOpt_OutputToFile},
    {"GA", kOpt_AllFile, kUStr, kOpt_AllConsole},
    {"GA", kNone, kNone, kOpt_AllConsole},
    {"GD", kOpt_DebugFile, kUStr, kOpt_DebugConsole},
    {"GD", kNone, kNone, kOpt_DebugConsole},
    {"GF", kOpt_FatalFile, kUStr, kOpt_FatalConsole},
    {"GF", kNone, kNone, kOpt_FatalConsole},
    {"GI", kOpt_CreateIni, kUStr, kNone},
    {"GLD", kOpt_GlareDesaturation, kFloat, kNone},
    {"GP", kNone, kNone, kOpt_AppendConsoleFiles},
    {"GR", kOpt_RenderFile, kUStr, kOpt_RenderConsole},
    {"GR", kNone, kNone, kOpt_RenderConsole},
    {"GS", kOpt_StatisticFile, kUStr, kOpt_StatisticConsole},
    {"GS", kNone, kNone, kOpt_StatisticConsole},
    {"GW", kOpt_WarningFile, kUStr, kOpt_WarningConsole},
    {"GW", kNone, kNone, kOpt_WarningConsole},
    {"HI", kOpt_HeaderFile, kUStr, kNone},
    {"HR", kNone, kNone, kOpt_HighReproducibility},
    {"H", kOpt_Height, kInt, kNone},
    {"I", kOpt_InputFileName, kUStr, kNone},
    {"J", kOpt_JitterAmount, kFloat, kOpt_Jitter},
    {"J", kNone, kNone, kOpt_Jitter},
    {"KC", kNone, kNone, kOpt_CyclicAnimation},
    {"KI", kOpt_InitialClock, kFloat, kNone},
    {"KFF", kOpt_FinalFrame, kInt, kNone},
    {"KFI", kOpt_InitialFrame, kInt, kNone},
    {"KF", kOpt_FinalClock, kFloat, kNone},
    {"KLA", kNone, kNone, kOpt_ClocklessAnimation},
    {"K", kOpt_Clock, kFloat, kNone},
    {"L", kOpt_LibraryPath, kSpecial, kNone},
    {"MB", kOpt_BoundingThreshold, kInt, kOpt_Bounding},
    {"MB", kNone, kNone, kOpt_Bounding},
    {"MI", kOpt_MaxImageBufferMemory, kInt, kNone},
    {"MV", kOpt_Version, kFloat, kNone},
    {"O", kOpt_OutputFileName, kUStr, kNone},
    {"P", kNone, kNone, kOpt_PauseWhenDone},
    {"Q", kOpt_Quality, kInt, kNone},
    {"RFI", kNone, kNone, kOpt_RadiosityFromFile},
    {"RFO", kNone, kNone, kOpt_RadiosityToFile},
    {"RF", kOpt_RadiosityFileName, kUStr, kNone},
    {"RS", kOpt_RenderBlockStep, kInt, kNone},
    {"RP", kOpt_RenderPattern, kInt, kNone},
    {"RTR", kNone, kNone, kOpt_RealTimeRaytracing},
    {"RVP", kNone, kNone, kOpt_RadiosityVainPretrace},
    {"R", kOpt_AntialiasDepth, kInt, kNone},
    {"SC", kOpt_StartColumn, kFloat, kNone},
    {"SF0", kOpt_SubsetStartFrame, kFloat, kNone},
    {"SF", kOpt_SubsetStartFrame, kInt, kNone},
    {"SP", kOpt_PreviewStartSize, kInt, kNone},
    {"SR", kOpt_StartRow, kFloat, kNone},
    {"STP", kOpt_FrameStep, kInt, kNone},
    {"SU", kNone, kNone, kOpt_SplitUnions},
    {"TH", kOpt_DitherMethod, kSpecial, kOpt_Dither},
    {"TH", kNone, kNone, kOpt_Dither},
    {"UA", kNone, kNone, kOpt_OutputAlpha},
    {"UD", kNone, kNone, kOpt_DrawVistas},
    {"UF", kNone, kNone, kOpt_FieldRender},
    {"UL", kNone, kNone, kOpt_LightBuffer},
    {"UO", kNone, kNone, kOpt_OddField},
    {"UR", kNone, kNone, kOpt_RemoveBounds},
    {"UV", kNone, kNone, kOpt_VistaBuffer},
    {"V", kNone, kNone, kOpt_Verbose},
    {"WL", kOpt_WarningLevel, kInt, kNone},
    {"WT", kOpt_WorkThreads, kInt, kNone},
    {"W", kOpt_Width, kInt, kNone},
    {"X", kOpt_TestAbortCount, kSpecial, kOpt_TestAbort},
    {"X", kNone, kNone, kOpt_TestAbort},
    {nullptr, 0, 0, 0}};

// A second column of 0 lets a row match whatever option key is asked for. The third column is the
// number stored in the options object; it must be unique for UnparseFileType and not 0, which
// ParseFileType takes as not found. The fourth tells whether the grayscale modifier is accepted. A
// zero letter ends the table.
const Output_FileType_Table FileTypeTable[] = {{'T', 0, 1, false, true},  // TGA
                                               {'C', 0, 2, false, true},  // compressed TGA
                                               {'N', 0, 3, true, true},   // PNG
                                               {'J', 0, 4, false, false}, // JPEG
                                               {'P', 0, 5, true, false},  // PPM/PGM
                                               {'B', 0, 6, false, false}, // BMP
                                               {'E', 0, 7, false, true},  // OpenEXR
                                               {'H', 0, 8, false, false}, // Radiance HDR
                                               {0, 0, 0, false, false}};

// Only named gammas need a row. The types 1 and 2 are given by ReadGamma to numeric values, so a
// new keyword must not reuse those numbers.
const Parameter_Code_Table GammaTypeTable[] = {{"SRGB", 3}, {nullptr, 0}};

// Keywords must be in capitals, because the text is converted to capitals before it is compared.
const Parameter_Code_Table DitherMethodTable[] = {{"B2", 4}, {"B3", 5}, {"B4", 6},   {"D1", 1},
                                                  {"D2", 2}, {"FS", 3}, {nullptr, 0}};

// ---------------------------------------------------------------------------
// Construction and lookups

ProcessRenderOptions::ProcessRenderOptions()
    : ProcessOptions(RenderOptions_INI_Table, RenderOptions_Cmd_Table)
{
}

ProcessRenderOptions::~ProcessRenderOptions() {}

// Converts the caller's text to capitals in place and compares whole words: "fs" becomes "FS" and
// gives 3 from the dither table, while "FS1" matches nothing. On failure the result is left
// unchanged and nothing is reported; the message is up to the caller.
int ProcessRenderOptions::ParseParameterCode(const Parameter_Code_Table* codes, char* text, int* result)
{
    if (codes == nullptr || text == nullptr || result == nullptr)
        return qel_base::InvalidParameter;
    UpperCase(text);
    for (const Parameter_Code_Table* row = codes; row->keyword != nullptr; ++row)
    {
        if (std::strcmp(row->keyword, text) == 0)
        {
            *result = row->value;
            return 0;
        }
    }
    return qel_base::InvalidParameter;
}

// Looks the letter up without regard to case: 'n' gives 3 and a true grayscale flag, 'j' gives 4
// and false. Both output pointers may be null, and neither target is written on failure. An empty
// parameter arrives as a zero character and is refused like an unknown letter.
int ProcessRenderOptions::ParseFileType(char type, QELMSType attribute, int* result, bool* has16BitGrayscale)
{
    const char letter = static_cast<char>(ToUpper(static_cast<unsigned char>(type)));
    int found = 0;
    bool grey = false;
    for (const Output_FileType_Table* row = FileTypeTable; row->ftype != 0; ++row)
    {
        if ((row->attribute == 0 || row->attribute == attribute) && row->ftype == letter)
        {
            found = row->internalId;
            grey = row->has16BitGrayscale;
            break;
        }
    }
    if (found == 0)
    {
        // The message shows the character as the user typed it, not the converted one.
        ParseError("Unrecognized output file format %c.", type);
        return qel_base::InvalidParameter;
    }
    if (result != nullptr)
        *result = found;
    if (has16BitGrayscale != nullptr)
        *has16BitGrayscale = grey;
    return 0;
}

// Knows the named gammas only; numbers are handled by ReadGamma before it calls this.
int ProcessRenderOptions::ParseGammaType(char* text, int* result)
{
    if (text == nullptr || result == nullptr)
        return qel_base::InvalidParameter;
    if (ParseParameterCode(GammaTypeTable, text, result) != 0)
    {
        // The text has been converted in place by now, so the message shows it in capitals.
        ParseError("Unrecognized gamma setting '%s'.", text);
        return qel_base::InvalidParameter;
    }
    return 0;
}

// The reverse of ParseParameterCode. It returns the keyword held by the table, which the caller
// must not free, or null for a code without a row; the writers then leave the line out.
const char* ProcessRenderOptions::UnparseParameterCode(const Parameter_Code_Table* codes, int code)
{
    if (codes == nullptr)
        return nullptr;
    for (const Parameter_Code_Table* row = codes; row->keyword != nullptr; ++row)
    {
        if (row->value == code)
            return row->keyword;
    }
    return nullptr;
}

// Gives null for the types 1 and 2, which stand for numbers and have no keyword.
const char* ProcessRenderOptions::UnparseGammaType(int code)
{
    return UnparseParameterCode(GammaTypeTable, code);
}

// Returns the letter in capitals, or 0 for an unknown number, which callers must test before
// printing.
char ProcessRenderOptions::UnparseFileType(int type)
{
    for (const Output_FileType_Table* row = FileTypeTable; row->ftype != 0; ++row)
    {
        if (row->internalId == type)
            return row->ftype;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reading

int ProcessRenderOptions::AppendToStringList(QELMSObjectPtr obj, QELMSType key, const char* text)
{
    QELMSValueOwner item;
    // Only text that is not valid UTF-8 gets a message here. Other failures, of this conversion or
    // of the append, are passed on by their code alone.
    int err = QELMSAttr_SetUTF8String(&item.value, kQELMSType_UCS2String, text);
    if (err == 0)
        err = AppendToStoredList(obj, key, item);
    else if (!qel_base::IsValidUTF8(text))
        ParseError(key == kOpt_LibraryPath ? "Library path '%s' is not valid UTF-8."
                                           : "File name '%s' is not valid UTF-8.",
                   qel_base::UTF8ForMessage(text).c_str());
    return err;
}

// Splits a gamma setting into a value and a type, stored under two keys. "1.0" gives type 1 and
// 1.0, "2.2" gives type 2 and 2.2, and "sRGB" has no leading number, so it goes to the keyword
// table and gives type 3 with the value 0. Nothing is stored when the setting is refused.
int ProcessRenderOptions::ReadGamma(const INI_Parser_Table* option, const char* param, QELMSObjectPtr obj)
{
    const double value = TextToDouble(param);
    int type = 0;
    double stored = 0.0;
    if (value == 1.0)
    {
        type = 1;
        stored = 1.0;
    }
    else if (value >= double(FLT_MIN) && value <= double(FLT_MAX))
    {
        // Infinities, and values that no float holds as a positive number,
        // are no gamma.
        type = 2;
        stored = value;
    }
    else
    {
        // Zero, negative numbers, infinities and NaN end up here as well as words, and are refused
        // as unknown keywords. The copy is needed because the lookup changes its text.
        std::string text = param;
        const int err = ParseGammaType(text.data(), &type);
        if (err != 0)
            return err;
        stored = 0.0;
    }
    // The type has a key of its own for display and file gamma; WriteGamma picks the same pair to
    // read them back.
    const QELMSType typekey = option->key == kOpt_DisplayGamma ? kOpt_DisplayGammaType : kOpt_FileGammaType;
    int err = QELMSUtil_SetFloat(obj, option->key, static_cast<QELMSFloat>(std::fabs(stored)));
    if (err == 0)
        err = QELMSUtil_SetInt(obj, typekey, type);
    return err;
}

// Takes "name=value" and appends one object with an identifier and a value to the declare list.
// The value becomes a string when it is quoted and a float otherwise: x=1.5 stores the float 1.5,
// x="abc" the string abc.
int ProcessRenderOptions::ReadDeclare(const char* param, QELMSObjectPtr obj)
{
    // Even an entry without a value leaves a (possibly empty) list.
    int err = 0;
    if (StoredList(obj, kOpt_Declare, err) == nullptr)
        return err;

    // The first equals sign separates name and value, so later ones belong to the value. With no
    // sign, or nothing after it, no entry is added and the result is still success.
    const char* equals = std::strchr(param, '=');
    if (equals != nullptr && equals[1] != '\0')
    {
        QELMSValueOwner decl;
        err = QELMSObject_New(&decl.value, kQELMSType_WildCard);
        if (err == 0)
            err = QELMSUtil_SetString(&decl.value, kDecl_Identifier, std::string(param, equals).c_str());
        if (err == 0)
        {
            const char* value = equals + 1;
            // A string in double quotes anywhere in the value, or in the
            // single quotes the INI reader accepts as well (which may then
            // hold double quotes).
            const char q = value[0] == '\'' ? '\'' : '"';
            const char* quote = std::strchr(value, q);
            if (quote != nullptr)
            {
                const char* start = quote + 1;
                const char* end = std::strchr(start, q);
                // Without a closing quote the rest of the text is taken as the string.
                const std::string text = end != nullptr ? std::string(start, end) : std::string(start);
                err = QELMSUtil_SetString(&decl.value, kDecl_Value, text.c_str());
            }
            else
            {
                // A value without quotes that does not start with a number is stored as 0.
                err = QELMSUtil_SetFloat(&decl.value, kDecl_Value, ToFloat(TextToDouble(value)));
            }
        }
        if (err == 0)
            err = AppendToStoredList(obj, kOpt_Declare, decl);
    }
    return err;
}

int ProcessRenderOptions::ReadShelloutEvent(const INI_Parser_Table* option, const char* param,
                                            QELMSObjectPtr obj)
{
    // The command and the return keyword of one event fill one object.
    QELMSValueOwner event;
    int err = 0;
    // Starting from the stored event keeps the half that was read earlier: a Return line must not
    // drop the command set before it, nor the other way round.
    if (QELMSObject_Exist(obj, option->key) == 0)
        err = QELMSObject_Get(obj, &event.value, option->key);
    else
        err = QELMSObject_New(&event.value, kQELMSType_WildCard);
    if (err != 0)
        return err;

    if (EndsWithCommandLetter(option->keyword))
    {
        err = QELMSUtil_SetString(&event.value, kShellout_Command, param);
    }
    else
    {
        // An upper-case letter stands for a negated return-code test.
        int action = 0;
        // The case of the stored letter carries the negation: "q" and "Q" both store 'q', while
        // "!q" and "-q" store 'Q'. A lone "!" yields a zero character. WriteShelloutEvent relies
        // on this coding.
        if (param[0] == '!' || param[0] == '-')
            action = ToUpper(static_cast<unsigned char>(param[1]));
        else
            action = ToLower(static_cast<unsigned char>(param[0]));
        // Without a letter there is no action to store; a zero character
        // would later be written into the INI file as a raw zero byte.
        if (action != 0)
            err = QELMSUtil_SetInt(&event.value, kShellout_ReturnAction, action);
    }
    // The event goes back under its key even when no action was found, so a Return line without a
    // letter can leave an event with no content.
    if (err == 0)
        err = StoreValue(obj, option->key, event);
    return err;
}

int ProcessRenderOptions::ReadIncludeIni(const char* param, QELMSObjectPtr obj)
{
    // ParseFile refuses files nested deeper than kMaxININesting, so files
    // that include each other end with a parse error.
    const int err = ParseFile(param, obj);
    if (err != 0)
        return err;
    return AppendToStringList(obj, kOpt_IncludeIni, param);
}

// Handles the INI rows of the special type. A null parameter is treated as empty text, so the
// helpers may look at the first character without a test of their own. A key without a case is
// accepted and ignored.
int ProcessRenderOptions::ReadSpecialOptionHandler(const INI_Parser_Table* option, const char* param,
                                                   QELMSObjectPtr obj)
{
    if (option == nullptr || obj == nullptr)
        return qel_base::InvalidParameter;
    if (param == nullptr)
        param = "";

    switch (option->key)
    {
    case kOpt_DisplayGamma:
    case kOpt_FileGamma:
        return ReadGamma(option, param, obj);
    case kOpt_DitherMethod:
    {
        // A copy, since the lookup converts it to capitals. Only leading white space is dropped;
        // anything extra after the keyword makes it unknown.
        std::string text = SkipWhite(param);
        int code = 0;
        if (ParseParameterCode(DitherMethodTable, text.data(), &code) != 0)
        {
            ParseError("Unrecognized dither method '%s'.", text.c_str());
            return qel_base::InvalidParameter;
        }
        return QELMSUtil_SetInt(obj, option->key, code);
    }
    case kOpt_Declare:
        return ReadDeclare(param, obj);
    case kOpt_PreSceneCommand:
    case kOpt_PostSceneCommand:
    case kOpt_PreFrameCommand:
    case kOpt_PostFrameCommand:
    case kOpt_UserAbortCommand:
    case kOpt_FatalErrorCommand:
        return ReadShelloutEvent(option, param, obj);
    case kOpt_IncludeIni:
        return ReadIncludeIni(param, obj);
    case kOpt_LibraryPath:
        return AppendToStringList(obj, kOpt_LibraryPath, param);
    case kOpt_OutputFileType:
    {
        // Only the first letter counts here. Bit depth and grayscale have INI keywords of their
        // own, unlike on the command line, where they follow the letter.
        const char* text = SkipWhite(param);
        int type = 0;
        const int err = ParseFileType(text[0], option->key, &type);
        if (err != 0)
            return err;
        return QELMSUtil_SetInt(obj, option->key, type);
    }
    case kOpt_Palette:
    case kOpt_VideoMode:
    {
        // Stores the character code of the first letter. An empty value stores 0, for which
        // WriteSpecialOptionHandler writes no line.
        const char* text = SkipWhite(param);
        return QELMSUtil_SetInt(obj, option->key, ToLower(static_cast<unsigned char>(text[0])));
    }
    default:
        return 0;
    }
}

// Reads a type letter with an optional modifier, either a grayscale flag or a bit depth: "N16"
// stores the PNG type and 16 bits, "Ng" the PNG type and grayscale. The two modifiers cannot be
// combined; "N16g" ends with an error about the 'g'.
int ProcessRenderOptions::ReadFileTypeSwitch(const Cmd_Parser_Table* option, const char* param,
                                             QELMSObjectPtr obj)
{
    const char type = param[0];
    int filetype = 0;
    bool grey = false;
    int err = ParseFileType(type, option->key, &filetype, &grey);
    // Returning here also covers an empty parameter, so the step past the first character below
    // never leaves the text.
    if (err != 0)
        return err;
    // The type is stored before the modifier is looked at, so it remains set when the modifier
    // turns out to be invalid.
    err = QELMSUtil_SetInt(obj, option->key, filetype);
    if (err != 0)
        return err;

    const char* rest = param + 1;
    const int next = static_cast<unsigned char>(rest[0]);
    // The terminator, a space and control characters all lie below '!' and end the option.
    if (next < '!')
        return 0;

    if (next == 'g' || next == 'G')
    {
        // Depends on the format's row in FileTypeTable: "Ng" is accepted, "Jg" is refused.
        if (!grey)
        {
            ParseError("Grayscale not currently supported with output file format '%c'.", type);
            return qel_base::InvalidParameter;
        }
        err = QELMSUtil_SetBool(obj, kOpt_GrayscaleOutput, true);
        if (err != 0)
            return err;
        if (static_cast<unsigned char>(rest[1]) >= '!')
        {
            ParseError("Unexpected '%s' following grayscale flag in +F%c option.", rest + 1, type);
            return qel_base::InvalidParameter;
        }
        return 0;
    }

    if (IsDigit(next))
    {
        QELMSInt bits = 0;
        const char* end = rest;
        if (!ReadLeadingInt(rest, bits, &end))
        {
            ParseError("Invalid bits per color '%s' found in +F%c option.", rest, type);
            return qel_base::InvalidParameter;
        }
        err = QELMSUtil_SetInt(obj, kOpt_BitsPerColour, bits);
        if (err != 0)
            return err;
        // After a valid number the end pointer stands on the first character that was not used:
        // for "16x" that is the x, which is reported.
        if (static_cast<unsigned char>(end[0]) >= '!')
        {
            ParseError("Unexpected '%s' following bits per color in +F%c option.", end, type);
            return qel_base::InvalidParameter;
        }
        return 0;
    }

    ParseError("Invalid modifier '%s' following +F%c option.", rest, type);
    return qel_base::InvalidParameter;
}

// Handles the special rows of the switch table. The on/off key of a row is not set here, only its
// value. The last argument is not used, and a null parameter counts as empty text.
int ProcessRenderOptions::ReadSpecialSwitchHandler(const Cmd_Parser_Table* option, const char* param,
                                                   QELMSObjectPtr obj, bool)
{
    if (option == nullptr || obj == nullptr)
        return qel_base::InvalidParameter;
    if (param == nullptr)
        param = "";

    switch (option->key)
    {
    case kOpt_Display:
    {
        int err = 0;
        // The first character selects the video mode and the second the palette; characters after
        // these are not looked at. An empty parameter leaves both options as they were.
        if (param[0] != '\0')
        {
            err = QELMSUtil_SetInt(obj, kOpt_VideoMode, ToUpper(static_cast<unsigned char>(param[0])));
            if (err == 0 && param[1] != '\0')
                err = QELMSUtil_SetInt(obj, kOpt_Palette, ToUpper(static_cast<unsigned char>(param[1])));
        }
        return err;
    }
    case kOpt_DitherMethod:
    {
        // Unlike the INI form, no white space is skipped, so a leading blank makes the method
        // unknown.
        std::string text = param;
        int code = 0;
        if (ParseParameterCode(DitherMethodTable, text.data(), &code) != 0)
        {
            ParseError("Unrecognized dither method '%s'.", text.c_str());
            return qel_base::InvalidParameter;
        }
        return QELMSUtil_SetInt(obj, option->key, code);
    }
    case kOpt_LibraryPath:
        return AppendToStringList(obj, kOpt_LibraryPath, param);
    case kOpt_OutputFileType:
        return ReadFileTypeSwitch(option, param, obj);
    case kOpt_TestAbortCount:
    {
        // The switch may come without a number; a count stored earlier is then kept.
        if (param[0] == '\0')
            return 0;
        QELMSInt count = 0;
        if (!ReadLeadingInt(param, count))
        {
            ParseError("No or integer parameter expected for switch '%s', found '%s'.", option->command,
                       param);
            return qel_base::InvalidParameter;
        }
        return QELMSUtil_SetInt(obj, option->key, count);
    }
    default:
        return 0;
    }
}

// Sorts a bare word by its ending. "scene.qel", in upper or lower case, becomes the input file,
// "inc/" is added to the library paths, and anything else, such as "quick.ini", is parsed as an
// INI file on the spot.
int ProcessRenderOptions::ProcessUnknownString(const char* text, QELMSObjectPtr obj)
{
    if (text == nullptr)
    {
        ParseError("Expected filename, nothing was found.");
        return qel_base::InvalidParameter;
    }
    if (obj == nullptr)
        return qel_base::InvalidParameter;

    const std::string word = text;
    // The last dot decides, so "a.b.qel" is still a scene file.
    const std::size_t dot = word.rfind('.');
    if (dot != std::string::npos && qel_base::qel_stricmp(word.c_str() + dot, ".qel") == 0)
        return QELMSUtil_SetUTF8String(obj, kOpt_InputFileName, text);

    // The test for an empty word must come first, since back() is undefined on an empty string.
    if (!word.empty() && word.back() == '/')
        return AppendToStringList(obj, kOpt_LibraryPath, text);

    // An INI file, read at once; ParseFile ends files that name each other
    // at the nesting limit.
    const int err = ParseFile(text, obj);
    if (err != 0)
        return err;
    return AppendToStringList(obj, kOpt_IncludeIni, text);
}

// ---------------------------------------------------------------------------
// Files

ITextStream* ProcessRenderOptions::OpenINIFileStream(const char* filename, unsigned int stype,
                                                     QELMSObjectPtr obj)
{
    if (filename == nullptr)
        return nullptr;

    // A tail of at most four characters, dot included, counts as an extension: "quick.ini" has
    // one, "quick.json" does not. A name without one is tried only with the extensions of its type
    // added, not as it stands.
    const UCS2String name = qel_base::UTF8toUCS2Lenient(filename);
    const std::size_t dot = name.rfind(u'.');
    const bool hasextension = dot != UCS2String::npos && name.size() - dot <= 4;

    // The name is checked as it was given, before the disk is searched.
    if (!vov::Allow_File_Read(name.c_str(), stype))
        return nullptr;

    std::vector<UCS2String> extensions;
    // A type outside the table has no extensions, so only a name that brings its own can then be
    // found.
    if (stype < qel::kQelFileTypeCount)
    {
        for (unsigned int i = 0; i < qel::kQelFileTypeExtensions; i++)
        {
            const UCS2* ext = qel::gQEL_File_Extensions[stype][i];
            if (ext != nullptr && ext[0] != 0)
                extensions.push_back(ext);
        }
    }

    // The first existing name among the name itself (when it has an
    // extension) and the name with each extension, all below folder.
    const auto search = [&](const UCS2String& folder, UCS2String& found)
    {
        // The name as given wins over a name with an added extension when both files exist.
        if (hasextension && FileExists(folder + name))
        {
            found = folder + name;
            return true;
        }
        for (const UCS2String& ext : extensions)
        {
            if (FileExists(folder + name + ext))
            {
                found = folder + name + ext;
                return true;
            }
        }
        return false;
    };

    UCS2String found;
    // The empty folder stands for the name as given; the library paths are consulted only when
    // that fails.
    if (!search(UCS2String(), found))
    {
        // With no library path stored, the search ends without a message, unlike a search that
        // went through the paths.
        if (obj == nullptr || QELMSObject_Exist(obj, kOpt_LibraryPath) != 0)
            return nullptr;
        QELMSValueOwner list;
        if (QELMSObject_Get(obj, &list.value, kOpt_LibraryPath) != 0 || list.value.type != kQELMSType_List)
            return nullptr;
        int count = 0;
        if (QELMSAttrList_Count(&list.value, &count) != 0)
            return nullptr;

        bool ok = false;
        // List positions start at 1. The paths are tried in stored order and the first hit ends
        // the loop, so earlier paths take precedence.
        for (int i = 1; i <= count && !ok; i++)
        {
            QELMSValueOwner item;
            UCS2String folder;
            if (QELMSAttrList_GetNth(&list.value, i, &item.value) != 0 || !GetUCS2Value(item.value, folder))
                continue; // an entry that cannot be read
            // Added even when the stored path ends in a slash, as those from ProcessUnknownString
            // do; "inc//quick.ini" names the same file as with one slash.
            folder += u'/';
            ok = search(folder, found);
        }
        if (!ok)
        {
            const std::string utf8 = filename;
            // The message can name only one candidate and uses the first extension of the type,
            // though all were tried.
            if (!extensions.empty())
                ParseError("Could not find file '%s%s'", utf8.c_str(),
                           UCS2ToUTF8(extensions.front()).c_str());
            else
                ParseError("Could not find file '%s'", utf8.c_str());
            return nullptr;
        }
    }

    try
    {
        // The stream belongs to the caller, who must delete it.
        return new ITextStream(found.c_str(), stype);
    }
    catch (const qel_base::Exception&)
    {
        return nullptr; // refused by the access check, or gone meanwhile
    }
}

// Fixes the type to INI, so a name without an extension is completed with the INI extensions.
ITextStream* ProcessRenderOptions::OpenFileForRead(const char* filename, QELMSObjectPtr obj)
{
    return OpenINIFileStream(filename, kINIFileType, obj);
}

// Returns a stream that the caller owns, or null after reporting why. A name that does not exist
// yet passes the check below, because stat fails for it.
OTextStream* ProcessRenderOptions::OpenFileForWrite(const char* filename, QELMSObjectPtr)
{
    if (filename == nullptr)
        return nullptr;
    const UCS2String name = qel_base::UTF8toUCS2Lenient(filename);
    // Only a regular file is opened: a FIFO would block the open.
    struct stat st;
    if (::stat(filename, &st) == 0 && !S_ISREG(st.st_mode))
    {
        WriteError("Cannot write INI file '%s': it is not a regular file.", filename);
        return nullptr;
    }
    // Cleared so that a value found in the handler stems from this attempt and not from an earlier
    // call.
    errno = 0;
    try
    {
        return new OTextStream(name.c_str(), kINIFileType, false);
    }
    catch (const qel_base::Exception& e)
    {
        // Saved at once, since later calls may change errno. A value of 0 means that no system
        // call failed, and the text of the exception is the better explanation.
        const int error = errno;
        if (error != 0)
            WriteError("Cannot write INI file '%s': %s", filename, ErrorText(error).c_str());
        else
            WriteError("%s", e.what());
        return nullptr;
    }
}

// Writes all options to a named file: permission first, then opening, the options themselves, and
// an explicit close. A refused or failed open returns CannotOpenFile, and a failure to get the
// data out returns CannotAccessFileData.
int ProcessRenderOptions::WriteFile(const char* filename, QELMSObjectPtr obj)
{
    if (filename == nullptr)
        return qel_base::InvalidParameter;
    if (!vov::Allow_File_Write(filename, kINIFileType))
    {
        WriteError("IO Restrictions prohibit write access to '%s'", filename);
        return qel_base::CannotOpenFile;
    }
    std::unique_ptr<OTextStream> file(OpenFileForWrite(filename, obj));
    if (file == nullptr)
        return qel_base::CannotOpenFile;
    errno = 0;
    int err = WriteFile(file.get(), obj);
    // Saved before the close, which may overwrite errno; the message prefers this earlier cause.
    const int error = errno;
    // Data still buffered may fail to reach the disk only at this point, so the result of the
    // close counts. An error from the writing itself is kept.
    if (!file->close() && err == 0)
        err = qel_base::CannotAccessFileData;
    // Only data failures are reported here, with the system's reason; other codes go back without
    // a message from this function.
    if (err == qel_base::CannotAccessFileData)
        WriteError("Cannot write INI file '%s': %s", filename, ErrorText(error != 0 ? error : errno).c_str());
    return err;
}

// ---------------------------------------------------------------------------
// Writing

bool ProcessRenderOptions::WriteOptionFilter(const INI_Parser_Table* option)
{
    // Both spellings share one attribute key, so without this the bit depth would be written
    // twice. Bits_Per_Color is the one kept; reading accepts either.
    return option != nullptr && std::strcmp(option->keyword, "Bits_Per_Colour") != 0;
}

// Called once for the Command row and once for the Return row of an event, and writes the half
// that belongs to the row. An event that was never stored gives no line.
void ProcessRenderOptions::WriteShelloutEvent(const INI_Parser_Table* option, QELMSObjectPtr obj,
                                              OTextStream* file)
{
    QELMSValueOwner event;
    if (QELMSObject_Exist(obj, option->key) != 0 || QELMSObject_Get(obj, &event.value, option->key) != 0)
        return;
    if (QELMSObject_Exist(&event.value, kShellout_Command) != 0)
        return; // a return action without its command is not written

    if (EndsWithCommandLetter(option->keyword))
    {
        QELMSValueOwner command;
        std::string text;
        if (QELMSObject_Get(&event.value, &command.value, kShellout_Command) == 0 &&
            GetCStringValue(command.value, text))
            WritePlainLine(*this, file, option->keyword, text);
        return;
    }

    QELMSInt action = 0;
    if (QELMSUtil_GetInt(&event.value, kShellout_ReturnAction, &action) != 0)
        return;
    // Only the low byte is used, because the action is a character code.
    const int letter = action & 0xFF;
    if (letter <= ' ')
        return; // no letter that a file line can carry
    // The reverse of ReadShelloutEvent: a stored 'Q' is written as "!q" and a stored 'q' as "q",
    // and both read back to the same code.
    if (letter >= 'A' && letter <= 'Z')
        file->printf("%s=!%c\n", option->keyword, static_cast<char>(ToLower(letter)));
    else
        file->printf("%s=%c\n", option->keyword, static_cast<char>(letter));
}

void ProcessRenderOptions::WriteDeclares(const INI_Parser_Table* option, QELMSObjectPtr obj,
                                         OTextStream* file)
{
    QELMSValueOwner list;
    if (QELMSObject_Exist(obj, option->key) != 0 || QELMSObject_Get(obj, &list.value, option->key) != 0)
        return;
    int count = 0;
    if (QELMSAttrList_Count(&list.value, &count) != 0)
        return;
    // Positions start at 1. An entry that cannot be read or written is passed over, and the rest
    // still go out.
    for (int i = 1; i <= count; i++)
    {
        QELMSValueOwner decl;
        if (QELMSAttrList_GetNth(&list.value, i, &decl.value) != 0)
            continue;
        // Only float values are written; quoted string values are not.
        QELMSFloat value = 0.0f;
        QELMSValueOwner valu;
        if (QELMSObject_Get(&decl.value, &valu.value, kDecl_Value) != 0 ||
            valu.value.type != kQELMSType_Float || QELMSUtil_GetFloat(&decl.value, kDecl_Value, &value) != 0)
            continue;
        QELMSValueOwner iden;
        std::string name;
        if (QELMSObject_Get(&decl.value, &iden.value, kDecl_Identifier) != 0 ||
            !GetCStringValue(iden.value, name))
            continue;
        // Gives lines of the form Declare=name=number, which ReadDeclare splits again at the first
        // equals sign after the keyword.
        WritePlainLine(*this, file, option->keyword, name + "=" + FormatFloat(double(value)));
    }
}

// Writes one line per path in list order, so that reading the file back gives the same search
// order.
void ProcessRenderOptions::WriteLibraryPaths(const INI_Parser_Table* option, QELMSObjectPtr obj,
                                             OTextStream* file)
{
    QELMSValueOwner list;
    if (QELMSObject_Exist(obj, option->key) != 0 || QELMSObject_Get(obj, &list.value, option->key) != 0)
        return;
    int count = 0;
    if (QELMSAttrList_Count(&list.value, &count) != 0)
        return;
    for (int i = 1; i <= count; i++)
    {
        QELMSValueOwner item;
        UCS2String path;
        if (QELMSAttrList_GetNth(&list.value, i, &item.value) != 0 || !GetUCS2Value(item.value, path))
            continue;
        // Quoted, so that blanks in a path belong to the value.
        WriteQuotedLine(*this, file, option->keyword, UCS2ToUTF8(path));
    }
}

// Undoes ReadGamma. The stored type, not the value, decides the form: 1 gives "1.0", 2 the number
// and 3 the keyword SRGB. Without a stored type nothing is written.
void ProcessRenderOptions::WriteGamma(const INI_Parser_Table* option, QELMSObjectPtr obj, OTextStream* file)
{
    const QELMSType typekey = option->key == kOpt_DisplayGamma ? kOpt_DisplayGammaType : kOpt_FileGammaType;
    QELMSInt type = 0;
    if (QELMSUtil_GetInt(obj, typekey, &type) != 0)
        return;
    if (type == 1)
    {
        file->printf("%s=1.0\n", option->keyword);
        return;
    }
    if (type == 2)
    {
        QELMSFloat value = 0.0f;
        // Zero, negative and infinite values are left out, because ReadGamma would refuse them
        // when the file is read again.
        if (QELMSUtil_GetFloat(obj, option->key, &value) == 0 && value > 0.0f && std::isfinite(value))
            file->printf("%s=%s\n", option->keyword, FormatFloat(double(value)).c_str());
        return;
    }
    const char* keyword = UnparseGammaType(type);
    // A type that has no keyword gives no line.
    if (keyword != nullptr)
        file->printf("%s=%s\n", option->keyword, keyword);
}

// Writes the special rows of the INI table. An option that is missing or has no text form is left
// out, and the result is still 0; only null arguments give an error.
int ProcessRenderOptions::WriteSpecialOptionHandler(const INI_Parser_Table* option, QELMSObjectPtr obj,
                                                    OTextStream* file)
{
    if (option == nullptr || obj == nullptr || file == nullptr)
        return qel_base::InvalidParameter;

    switch (option->key)
    {
    case kOpt_LibraryPath:
        WriteLibraryPaths(option, obj, file);
        break;
    case kOpt_OutputFileType:
    {
        QELMSInt type = 0;
        if (QELMSUtil_GetInt(obj, option->key, &type) == 0)
        {
            // The table gives capitals, so a type read from "n" is written as N.
            const char letter = UnparseFileType(type);
            if (letter != 0)
                file->printf("%s=%c\n", option->keyword, letter);
        }
        break;
    }
    case kOpt_Palette:
    case kOpt_VideoMode:
    {
        QELMSInt value = 0;
        if (QELMSUtil_GetInt(obj, option->key, &value) == 0)
        {
            // As a signed char, codes from 128 to 255 turn negative: 0xE9 becomes -23. The one
            // comparison below therefore drops them together with blanks and control characters,
            // leaving single ASCII characters.
            const signed char c = static_cast<signed char>(value & 0xFF);
            if (c > ' ')
                file->printf("%s=%c\n", option->keyword, static_cast<char>(c));
        }
        break;
    }
    case kOpt_PreSceneCommand:
    case kOpt_PostSceneCommand:
    case kOpt_PreFrameCommand:
    case kOpt_PostFrameCommand:
    case kOpt_UserAbortCommand:
    case kOpt_FatalErrorCommand:
        WriteShelloutEvent(option, obj, file);
        break;
    case kOpt_Declare:
        WriteDeclares(option, obj, file);
        break;
    case kOpt_DisplayGamma:
    case kOpt_FileGamma:
        WriteGamma(option, obj, file);
        break;
    case kOpt_DitherMethod:
    {
        QELMSInt code = 0;
        if (QELMSUtil_GetInt(obj, option->key, &code) == 0)
        {
            // A code without a keyword is skipped, since a bare number would not be recognized on
            // reading.
            const char* keyword = UnparseParameterCode(DitherMethodTable, code);
            if (keyword != nullptr)
                file->printf("%s=%s\n", option->keyword, keyword);
        }
        break;
    }
    default:
        break; // Include_Ini and the others: the options read are written instead
    }
    return 0;
}

} // namespace qel_frontend
