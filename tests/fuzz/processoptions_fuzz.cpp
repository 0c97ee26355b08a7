// Reads arbitrary bytes as an INI file (first half) and as a command line
// (second half) with a small option table, then writes the options back.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fileinputoutput.h"
#include "base/processoptions.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "testsupport/recordingoptions.h"

namespace
{

using qel_base::FourCC;
using qel_base::ProcessOptions;

const ProcessOptions::INI_Parser_Table kOptions[] = {
    {"Width", FourCC("Widt"), kQELMSType_Int},
    {"Antialias_Threshold", FourCC("AntT"), kQELMSType_Float},
    {"Antialias", FourCC("Anti"), kQELMSType_Bool},
    {"Output_File_Name", FourCC("OutN"), kQELMSType_UCS2String},
    {"Library_Path", FourCC("LibP"), kQELMSType_CString},
    {"Pre_Frame_Command", FourCC("PrFC"), kQELMSType_CString},
    {"Old_Option", 0, 0},
    {nullptr, 0, 0}};

const ProcessOptions::Cmd_Parser_Table kSwitches[] = {
    {"A", FourCC("AntT"), kQELMSType_Float, FourCC("Anti")},
    {"A", kQELMSType_Null, kQELMSType_Null, FourCC("Anti")},
    {"W", FourCC("Widt"), kQELMSType_Int, kQELMSType_Null},
    {"O", FourCC("OutN"), kQELMSType_UCS2String, kQELMSType_Null},
    {"L", FourCC("LibP"), kQELMSType_CString, kQELMSType_Null},
    {nullptr, 0, 0, 0}};

// Messages are formatted as usual and kept until the input is done.
class FuzzOptions : public qel_test::RecordingOptions<ProcessOptions>
{
public:
    FuzzOptions(const std::uint8_t* d, std::size_t s)
        : RecordingOptions(kOptions, kSwitches), data(d), size(s)
    {
    }

protected:
    qel_base::ITextStream* OpenFileForRead(const char*, QELMSObjectPtr) override
    {
        // Every INI name opens the same bytes, so includes nest to the limit.
        return new qel_base::ITextStream(u"fuzz.ini", new qel_base::IMemStream(data, size, 15));
    }
    qel_base::OTextStream* OpenFileForWrite(const char*, QELMSObjectPtr) override { return nullptr; }
    int ProcessUnknownString(const char* text, QELMSObjectPtr obj) override
    {
        if (std::strstr(text, ".ini") != nullptr)
            return ParseFile(text, obj);
        return 0;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t half = size / 2;
    FuzzOptions ini(data, half);
    QELMS_Object options(FourCC("Opts"));
    ini.ParseFile("fuzz.ini", *options);

    std::string commandLine(reinterpret_cast<const char*>(data) + half, size - half);
    commandLine = commandLine.c_str(); // up to the first zero byte
    ini.ParseString(commandLine.c_str(), *options, false);
    return 0;
}
