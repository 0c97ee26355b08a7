// Turns a scene's parser output messages into console text and
// console-stream file text.
#ifndef QEL_FRONTEND_PARSERMESSAGEHANDLER_H
#define QEL_FRONTEND_PARSERMESSAGEHANDLER_H

#include "base/qelmscpp.h"
#include "frontend/console.h"
#include "frontend/renderfrontend.h"

namespace qel_frontend
{

class ParserMessageHandler
{
public:
    ParserMessageHandler();
    virtual ~ParserMessageHandler();

    void HandleMessage(const SceneData& sd, QELMSType ident, const QELMS_Object& obj);

protected:
    // The console operations; enabled is the console switch of the
    // message's stream (for Progress the verbose flag, which it ignores).
    virtual void Options(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Statistics(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Progress(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Warning(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Error(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void FatalError(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void DebugInfo(Console* console, const QELMS_Object& obj, bool enabled);
};

} // namespace qel_frontend

#endif
