#include "frontend/filemessagehandler.h"

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/protocolkeys.h"
#include "base/types.h"

namespace qel_frontend
{

namespace
{
using namespace qel_base::Protocol;
} // namespace

FileMessageHandler::FileMessageHandler() {}

FileMessageHandler::~FileMessageHandler() {}

void FileMessageHandler::HandleMessage(SceneData& sd, QELMSType ident, QELMS_Object& request,
                                       QELMS_Object& reply)
{
    switch (ident)
    {
    case kIdentFindFile:
        (void)FindFile(sd.searchPaths, request, reply);
        break;
    case kIdentReadFile:
        if (ReadFile(sd.searchPaths, request, reply))
            sd.readFiles.push_back(reply);
        break;
    case kIdentCreatedFile:
        CreatedFile(request);
        sd.createdFiles.push_back(request);
        break;
    default:
        break;
    }
}

bool FileMessageHandler::FindFile(const std::list<qel_base::Path>& lps, QELMS_Object& request,
                                  QELMS_Object& reply)
{
    QELMS_List files;
    request.Get(kAttrReadFile, files);

    qel_base::Path found;
    for (int i = 1; i <= files.GetListSize() && found.Empty(); ++i)
    {
        QELMS_Attribute item;
        files.GetNth(i, item);
        try
        {
            found = FindFilePath(lps, qel_base::Path(item.GetUCS2String()));
        }
        catch (qel_base::Exception&)
        {
            // A name that is no valid path names no file; try the next.
            found = qel_base::Path();
        }
    }

    reply.SetUCS2String(kAttrReadFile, found());
    return !found.Empty();
}

bool FileMessageHandler::ReadFile(const std::list<qel_base::Path>& lps, QELMS_Object& request,
                                  QELMS_Object& reply)
{
    const qel_base::Path path(request.GetUCS2String(kAttrReadFile));
    const qel_base::Path found = FindFilePath(lps, path);
    if (found.Empty())
        return false;
    reply.SetUCS2String(kAttrLocalFile, found());
    return true;
}

void FileMessageHandler::CreatedFile(QELMS_Object&) {}

qel_base::Path FileMessageHandler::FindFilePath(const std::list<qel_base::Path>& lps,
                                                const qel_base::Path& path)
{
    if (path.Empty())
        return qel_base::Path();
    if (qel_base::CheckIfFileExists(path))
        return path;
    if (path.HasVolume())
        return qel_base::Path();
    for (const qel_base::Path& lp : lps)
    {
        const qel_base::Path joined(lp, path);
        if (qel_base::CheckIfFileExists(joined))
            return joined;
    }
    return qel_base::Path();
}

} // namespace qel_frontend
