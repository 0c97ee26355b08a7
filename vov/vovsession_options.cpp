// The render options: their container, and the session's reading and
// checking of them.
#include "vov/vovsession.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/errors.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/unicode.h"
#include "frontend/imageprocessing.h"
#include "frontend/processrenderoptions.h"
#include "frontend/renderfrontend.h"
#include "vov/vovprocessrenderoptions.h"

namespace
{

using qel_base::UCS2String;
using namespace qel_base::OptionKeys;
using namespace qel_base::Protocol;

constexpr int kGammaTypePowerLaw = 2;
constexpr double kMinimumGamma = 0.001;

// The INI keyword row of the render options, compared exactly.
const qel_base::ProcessOptions::INI_Parser_Table* FindOption(const char* keyword)
{
    if (keyword == nullptr)
        return nullptr;
    for (const qel_base::ProcessOptions::INI_Parser_Table* row = qel_frontend::RenderOptions_INI_Table;
         row->keyword != nullptr; ++row)
        if (std::strcmp(row->keyword, keyword) == 0)
            return row;
    return nullptr;
}

const qel_frontend::Output_FileType_Table* FindFileType(int internalId)
{
    for (const qel_frontend::Output_FileType_Table* row = qel_frontend::FileTypeTable; row->ftype != 0; ++row)
        if (row->internalId == internalId)
            return row;
    return nullptr;
}

// A U2ST value of a list entry, or nothing for any other kind of entry.
bool ListString(const QELMS_List& list, int index, UCS2String& out)
{
    QELMS_Attribute attr;
    list.GetNth(index, attr);
    if (attr.Type() != kQELMSType_UCS2String)
        return false;
    out = attr.GetUCS2String();
    return true;
}

// Paths in the order first added, each once (Path equality: volume, every
// folder and the file exactly). The set beside the list keeps each addition
// constant in time, so that many Library_Path entries read in linear time.
class UniquePathList
{
public:
    void Add(const qel_base::Path& path)
    {
        if (m_Seen.insert(path).second)
            m_Paths.push_back(path);
    }
    const std::vector<qel_base::Path>& Paths() const { return m_Paths; }

private:
    // Equal paths have equal text forms, so the text serves as the hash.
    struct Hash
    {
        std::size_t operator()(const qel_base::Path& p) const { return std::hash<UCS2String>()(p()); }
    };
    std::vector<qel_base::Path> m_Paths;
    std::unordered_set<qel_base::Path, Hash> m_Seen;
};

// ---------------------------------------------------------------------------
// The steps of vovSession::SetOptions. Each gives 0, or the session's error
// code of its failure.

// A new options object holding the thread count.
int NewOptionsObject(int threadCount, QELMS_Object& obj)
{
    try
    {
        obj = QELMS_Object(kIdentRenderOptions);
    }
    catch (const std::exception&)
    {
        return vov::vovSession::kOptionsStorageFailed;
    }
    try
    {
        obj.SetInt(kOpt_WorkThreads, threadCount);
    }
    catch (const std::exception&)
    {
        return vov::vovSession::kThreadCountFailed;
    }
    return 0;
}

// Names that could not be decoded are refused before any file is read.
int RefuseUndecodableNames(vov::vovSession& session, const vov::vovRenderOptions& opts)
{
    if (!opts.m_InvalidIniFiles.empty())
    {
        session.AppendErrorMessage("File name '" + qel_base::UTF8ForMessage(opts.m_InvalidIniFiles.front()) +
                                   "' is not valid UTF-8.");
        return vov::vovSession::kIniParseFailed;
    }
    if (!opts.m_InvalidLibraryPaths.empty())
    {
        session.AppendErrorMessage("Library path '" +
                                   qel_base::UTF8ForMessage(opts.m_InvalidLibraryPaths.front()) +
                                   "' is not valid UTF-8.");
        return vov::vovSession::kCommandLineFailed;
    }
    return 0;
}

// Library paths: those of the options first, then the container's, each
// once.
void MergeLibraryPaths(QELMS_Object& obj, const std::vector<UCS2String>& containerPaths)
{
    UniquePathList libraries;
    if (obj.Exist(kOpt_LibraryPath))
    {
        QELMS_List list;
        obj.Get(kOpt_LibraryPath, list);
        const int count = list.GetListSize();
        for (int i = 1; i <= count; ++i)
        {
            UCS2String text;
            if (ListString(list, i, text))
                libraries.Add(qel_base::Path(text));
        }
    }
    for (const UCS2String& text : containerPaths)
        libraries.Add(qel_base::Path(text));
    if (libraries.Paths().empty())
        return;
    QELMS_List list;
    for (const qel_base::Path& p : libraries.Paths())
    {
        const UCS2String text = p();
        QELMS_Attribute attr(text.c_str());
        list.Append(attr);
    }
    obj.Set(kOpt_LibraryPath, list);
}

// What the output file type can hold, for output to a file.
int CheckOutputFileType(vov::vovSession& session, const QELMS_Object& obj)
{
    const qel_frontend::Output_FileType_Table* type =
        FindFileType(obj.TryGetInt(kOpt_OutputFileType, kDefaultOutputFileType));
    // A format the image library cannot write is refused before any work is
    // done. Numbers outside the table keep their own error.
    if (type != nullptr && !qel_frontend::OutputFileTypeHasWriter(type->internalId))
    {
        session.AppendErrorAndStatusMessage("Unsupported file type for output", 0);
        return vov::vovSession::kUnsupportedOptions;
    }
    const bool grey = type != nullptr && type->has16BitGrayscale;
    const bool alpha = type != nullptr && type->hasAlpha;
    if (obj.TryGetBool(kOpt_GrayscaleOutput, false) && !grey)
    {
        session.AppendErrorAndStatusMessage(
            "Grayscale output not currently supported with selected output file type.", 0);
        return vov::vovSession::kUnsupportedOptions;
    }
    if (obj.TryGetBool(kOpt_OutputAlpha, false) && !alpha)
        session.AppendWarningMessage(
            "Warning: Alpha channel output currently not (or not officially) supported "
            "with selected output file type.");
    return 0;
}

// The folder the output image goes to must exist and take new files, so
// that a render is not refused only after its parse. Without an output name
// the image goes beside the scene; a scene folder that is not there is left
// to the scene's own error.
int CheckOutputFolder(vov::vovSession& session, const QELMS_Object& obj)
{
    UCS2String name = obj.TryGetUCS2String(kOpt_OutputFileName, "");
    if (name == u"stdout" || name == u"stderr")
        return 0;
    const bool named = !name.empty();
    if (!named)
        name = obj.TryGetUCS2String(kOpt_InputFileName, "");
    const UCS2String folder = qel_frontend::RenderFrontendDetail::OutputFolderOf(name);
    const int error = qel_frontend::RenderFrontendDetail::FolderWriteError(folder);
    if (error == 0 || (!named && (error == ENOENT || error == ENOTDIR)))
        return 0;
    session.AppendErrorAndStatusMessage(
        qel_frontend::RenderFrontendDetail::NamedFailure("Cannot write to output folder", folder, error), 0);
    return vov::vovSession::kUnsupportedOptions;
}

// The block size and the display and file gammas.
int CheckBlockSizeAndGammas(const QELMS_Object& obj)
{
    if (obj.TryGetInt(kOpt_RenderBlockSize, kDefaultRenderBlockSize) <= 3)
        return vov::vovSession::kBlockSizeTooSmall;
    // Written so that a value that is not a number fails as well.
    if (obj.TryGetInt(kOpt_DisplayGammaType, kDefaultDisplayGammaType) == kGammaTypePowerLaw &&
        !(double(obj.TryGetFloat(kOpt_DisplayGamma, kDefaultDisplayGamma)) >= kMinimumGamma))
        return vov::vovSession::kDisplayGammaTooSmall;
    if (obj.TryGetInt(kOpt_FileGammaType, kDefaultFileGammaType) == kGammaTypePowerLaw &&
        !(double(obj.TryGetFloat(kOpt_FileGamma, kDefaultFileGamma)) >= kMinimumGamma))
        return vov::vovSession::kFileGammaTooSmall;
    return 0;
}

// The INI files, the source file and the switches, in that order, into obj.
// After each, report is given the scene's name as the options have it so
// far.
template <class Report>
int ReadOptionSources(vov::vovSession& session, vov::vovProcessRenderOptions& processor,
                      const vov::vovRenderOptions& opts, QELMS_Object& obj, const Report& report)
{
    UCS2String input = opts.m_SourceFile;
    const auto readInput = [&obj, &input]
    {
        if (obj.Exist(kOpt_InputFileName))
            input = obj.GetUCS2String(kOpt_InputFileName);
    };

    for (const UCS2String& ini : opts.m_IniFiles)
    {
        if (!session.TestAccessAllowed(qel_base::Path(ini), false))
            return vov::vovSession::kAccessDenied;
        if (processor.ParseFile(qel_base::UCS2toUTF8(ini).c_str(), *obj) != 0)
            return vov::vovSession::kIniParseFailed;
        readInput();
        report(input);
    }

    if (!opts.m_SourceFile.empty())
    {
        input = opts.m_SourceFile;
        report(input);
        try
        {
            obj.SetUCS2String(kOpt_InputFileName, opts.m_SourceFile);
        }
        catch (const std::exception&)
        {
            return vov::vovSession::kSourceFileFailed;
        }
    }

    for (const std::string& command : opts.m_Commands)
    {
        if (processor.ParseString(command.c_str(), *obj, false) != 0)
            return vov::vovSession::kCommandLineFailed;
        readInput();
        report(input);
    }
    return 0;
}

} // namespace

namespace vov
{

// ---------------------------------------------------------------------------
// Render options container

vovRenderOptions::vovRenderOptions() : m_ThreadCount(2) {}

vovRenderOptions::vovRenderOptions(const vovRenderOptions& other)
    : m_ThreadCount(other.m_ThreadCount), m_IniFiles(other.m_IniFiles), m_LibraryPaths(other.m_LibraryPaths),
      m_Commands(other.m_Commands), m_SourceFile(other.m_SourceFile), m_Options(other.m_Options),
      m_InvalidIniFiles(other.m_InvalidIniFiles), m_InvalidLibraryPaths(other.m_InvalidLibraryPaths)
{
}

vovRenderOptions& vovRenderOptions::operator=(const vovRenderOptions& other)
{
    if (this != &other)
    {
        m_ThreadCount = other.m_ThreadCount;
        m_IniFiles = other.m_IniFiles;
        m_LibraryPaths = other.m_LibraryPaths;
        m_Commands = other.m_Commands;
        m_SourceFile = other.m_SourceFile;
        m_Options = other.m_Options;
        m_InvalidIniFiles = other.m_InvalidIniFiles;
        m_InvalidLibraryPaths = other.m_InvalidLibraryPaths;
    }
    return *this;
}

vovRenderOptions::~vovRenderOptions() {}

// File names are UTF-8 on this platform; they are kept as UTF-16 and turned
// back into the same bytes when the files are opened. Other bytes have no
// such form: they wait, unchanged, for SetOptions to refuse them.
void vovRenderOptions::AddINI(const std::string& file)
{
    UCS2String wide;
    if (qel_base::UTF8toUCS2(file, wide))
        m_IniFiles.push_back(wide);
    else
        m_InvalidIniFiles.push_back(file);
}

void vovRenderOptions::AddLibraryPath(const std::string& path)
{
    UCS2String wide;
    if (qel_base::UTF8toUCS2(path, wide))
        m_LibraryPaths.push_back(wide);
    else
        m_InvalidLibraryPaths.push_back(path);
}

void vovRenderOptions::Clear()
{
    m_IniFiles.clear();
    m_LibraryPaths.clear();
    m_Commands.clear();
    m_SourceFile.clear();
    m_InvalidIniFiles.clear();
    m_InvalidLibraryPaths.clear();
    m_ThreadCount = 2;
    m_Options = QELMS_Object(kIdentRenderOptions);
}
// ---------------------------------------------------------------------------
// Options

void vovSession::ClearOptions()
{
    m_RenderOptions.Clear();
    m_OptionsSet = false;
}

int vovSession::SetOptions(vovRenderOptions& opts)
{
    const auto fail = [this](int code)
    {
        m_LastError = code;
        return code;
    };

    vovProcessRenderOptions processor(this);
    m_OutputToFileSet = false;
    m_RenderWidth = 0;
    m_RenderHeight = 0;
    m_UsingAlpha = false;
    m_RenderingAnimation = false;
    m_RealTimeRaytracing = false;
    m_ClocklessAnimation = false;
    ClearOptions();

    QELMS_Object obj;
    if (const int code = NewOptionsObject(opts.m_ThreadCount, obj))
        return fail(code);

    // The scene's name as the options have it so far.
    const auto setInput = [this](const UCS2String& input)
    {
        std::lock_guard<std::mutex> lock(m_MessageMutex);
        m_InputFilename = input;
    };
    setInput(opts.m_SourceFile);

    if (const int code = RefuseUndecodableNames(*this, opts))
        return fail(code);
    if (const int code = ReadOptionSources(*this, processor, opts, obj, setInput))
        return fail(code);

    if (!obj.Exist(kOpt_InputFileName))
        return fail(kNoInputFile);
    setInput(obj.GetUCS2String(kOpt_InputFileName));
    if (obj.Exist(kOpt_Width))
        m_RenderWidth = obj.GetInt(kOpt_Width);
    if (obj.Exist(kOpt_Height))
        m_RenderHeight = obj.GetInt(kOpt_Height);

    MergeLibraryPaths(obj, opts.m_LibraryPaths);

    if (obj.TryGetBool(kOpt_RealTimeRaytracing, false))
        obj.SetBool(kOpt_OutputToFile, false);
    m_OutputToFileSet = obj.TryGetBool(kOpt_OutputToFile, true);
    if (m_OutputToFileSet)
    {
        if (const int code = CheckOutputFileType(*this, obj))
            return fail(code);
        if (const int code = CheckOutputFolder(*this, obj))
            return fail(code);
    }
    if (const int code = CheckBlockSizeAndGammas(obj))
        return fail(code);

    // The INI file may go beside the output image: that folder is opened
    // for writing first.
    const UCS2String iniOut = obj.TryGetUCS2String(kOpt_CreateIni, "");
    if (!iniOut.empty())
    {
        AdviseOutputFolder(obj);
        if (processor.WriteFile(qel_base::UCS2toUTF8(iniOut).c_str(), *obj) != 0)
            return fail(kIniWriteFailed);
    }

    opts.m_Options = obj;
    m_RenderOptions = opts;
    m_OptionsSet = true;
    m_LastError = 0;
    return 0;
}

const qel_base::ProcessOptions::INI_Parser_Table* vovSession::OptionRow(const char* keyword,
                                                                        const char* fn) const
{
    const qel_base::ProcessOptions::INI_Parser_Table* row = FindOption(keyword);
    if (row == nullptr)
        throw qel_base::Exception(fn, __FILE__, __LINE__, "Invalid option");
    if (!m_OptionsSet)
        throw qel_base::Exception(fn, __FILE__, __LINE__, "Options not set");
    return row;
}

bool vovSession::OptionPresent(const char* keyword)
{
    const auto* row = OptionRow(keyword, "OptionPresent");
    return m_RenderOptions.m_Options.Exist(row->key);
}

bool vovSession::GetBoolOption(const char* keyword, bool def)
{
    const auto* row = OptionRow(keyword, "GetBoolOption");
    return m_RenderOptions.m_Options.TryGetBool(row->key, def);
}

int vovSession::GetIntOption(const char* keyword, int def)
{
    const auto* row = OptionRow(keyword, "GetIntOption");
    return m_RenderOptions.m_Options.TryGetInt(row->key, def);
}

float vovSession::GetFloatOption(const char* keyword, float def)
{
    const auto* row = OptionRow(keyword, "GetFloatOption");
    return m_RenderOptions.m_Options.TryGetFloat(row->key, def);
}

std::string vovSession::GetStringOption(const char* keyword, const char* def)
{
    const auto* row = OptionRow(keyword, "GetStringOption");
    return m_RenderOptions.m_Options.TryGetString(row->key, def != nullptr ? def : "");
}

UCS2String vovSession::GetUCS2StringOption(const char* keyword, const UCS2String& def)
{
    const auto* row = OptionRow(keyword, "GetUCS2StringOption");
    return m_RenderOptions.m_Options.TryGetUCS2String(row->key, def);
}

} // namespace vov
