// Answers a scene's file requests: finding the files that the parser asks
// for along the library paths, and keeping note of read and created files.
#ifndef QEL_FRONTEND_FILEMESSAGEHANDLER_H
#define QEL_FRONTEND_FILEMESSAGEHANDLER_H

#include <list>

#include "base/path.h"
#include "base/qelmscpp.h"
#include "frontend/renderfrontend.h"

namespace qel_frontend
{

class FileMessageHandler
{
public:
    FileMessageHandler();
    virtual ~FileMessageHandler();

    void HandleMessage(SceneData& sd, QELMSType ident, QELMS_Object& request, QELMS_Object& reply);

    // The path itself when that file exists; otherwise, for a relative path,
    // the first library path joined with it under which the file exists;
    // otherwise an empty path.
    qel_base::Path FindFilePath(const std::list<qel_base::Path>& lps, const qel_base::Path& path);

protected:
    // "FinF": the first of the request's candidate names ("RFil", a list)
    // that is found; the reply's "RFil" is the path found, or empty.
    virtual bool FindFile(const std::list<qel_base::Path>& lps, QELMS_Object& request, QELMS_Object& reply);
    // "ReaF": the reply's "LFil" is the path of the file named by the
    // request's "RFil" when it is found.
    virtual bool ReadFile(const std::list<qel_base::Path>& lps, QELMS_Object& request, QELMS_Object& reply);
    virtual void CreatedFile(QELMS_Object& request);
};

} // namespace qel_frontend

#endif
