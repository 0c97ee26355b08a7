// The density_file and function patterns.
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/densityfile.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/unicode.h"
#include "qelmem.h"

namespace qel
{

namespace
{
// Density files in the file-type table.
constexpr unsigned int kDensityFileType = 19;
} // namespace

void Parser::Parse_Density_File_Pattern(Pattern_Struct* pattern)
{
    // A new file replaces the data the record held, released exactly once.
    Release_Pattern_Data(pattern);
    pattern->vals.density_file = nullptr;
    pattern->type = DensityFilePattern;

    Get_Token();
    if (Token.Token_Id != DF3_TOKEN)
        Parse_Error(DF3_TOKEN);

    // The name goes to the file system as the 16-bit string it is; the
    // record keeps it as UTF-8 bytes.
    const std::unique_ptr<qel_base::UCS2[]> given(Parse_String(true, true));
    const qel_base::UCS2String wide(given.get());
    const std::string name = qel_base::UCS2toUTF8(wide);

    Density_file_Struct* handle = Create_Density_File();
    pattern->vals.density_file = handle;
    handle->data->name = static_cast<char*>(QEL_MALLOC(name.size() + 1, "density file name"));
    std::memcpy(handle->data->name, name.c_str(), name.size() + 1);

    qel_base::UCS2String found;
    qel_base::IStream* stream = Locate_File(this, sceneData, wide, kDensityFileType, found, true);
    if (stream == nullptr)
        Error("Cannot read media density file.");
    try
    {
        Read_Density_File(stream, handle);
    }
    catch (const qel_base::Exception& e)
    {
        if (e.front_end_notified())
            throw;
        Error("%s", e.what());
    }
}

void Parser::Parse_Function_Pattern(Pattern_Struct* pattern)
{
    Release_Pattern_Data(pattern);
    pattern->type = FunctionPattern;
    pattern->vals.function.function_id = nullptr;
    pattern->vals.function.function_vm = sceneData->functionVM;
    pattern->vals.function.context_slot = 0;

    pattern->vals.function.function_id = Parse_Function();

    // Every function pattern has its own slot in each thread's list of
    // contexts; the parse thread's list grows with the count.
    if (sceneData->functionPatternCount < 0 || sceneData->functionPatternCount == INT_MAX)
        Error("Too many function patterns.");
    pattern->vals.function.context_slot = static_cast<unsigned int>(sceneData->functionPatternCount++);
    if (auto* thread = static_cast<SceneThreadData*>(GetDataPtr()); thread != nullptr)
        thread->functionPatternContext.resize(static_cast<std::size_t>(sceneData->functionPatternCount),
                                              nullptr);
}

} // namespace qel
