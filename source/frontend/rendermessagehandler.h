// Turns a view's render output messages into console text and
// console-stream file text.
#ifndef QEL_FRONTEND_RENDERMESSAGEHANDLER_H
#define QEL_FRONTEND_RENDERMESSAGEHANDLER_H

#include <string>

#include "base/qelmscpp.h"
#include "frontend/console.h"
#include "frontend/renderfrontend.h"

namespace qel_frontend
{

class RenderMessageHandler
{
public:
    RenderMessageHandler();
    virtual ~RenderMessageHandler();

    void HandleMessage(const SceneData& sd, const ViewData& vd, QELMSType ident, const QELMS_Object& obj);

    // The progress line of a "Prog" message of a view: an empty text for an
    // unknown progress class.
    static std::string ProgressText(const QELMS_Object& obj);

protected:
    // The console operations; enabled is the console switch of the
    // message's stream (for Progress the verbose flag, which it ignores).
    virtual void Options(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Statistics(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Progress(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Warning(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Error(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void FatalError(Console* console, const QELMS_Object& obj, bool enabled);
};

} // namespace qel_frontend

#endif
