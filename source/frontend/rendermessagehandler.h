// Turns a view's render output messages into console text and
// console-stream file text.
#ifndef QEL_FRONTEND_RENDERMESSAGEHANDLER_H
#define QEL_FRONTEND_RENDERMESSAGEHANDLER_H

#include <cstdint>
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

    // A pixel count of a progress message: a 64-bit or a 32-bit integer;
    // def when it is absent or of another type.
    static std::int64_t PixelCount(const QELMS_Object& obj, QELMSType key, std::int64_t def = 0);

protected:
    // The console operations; enabled is the console switch of the
    // message's stream (for Progress the verbose flag, which it ignores).
    virtual void Options(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Statistics(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Progress(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Warning(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void Error(Console* console, const QELMS_Object& obj, bool enabled);
    virtual void FatalError(Console* console, const QELMS_Object& obj, bool enabled);

private:
    // Render threads send their progress concurrently, so a message can be
    // overtaken by a later one. The highest pixel count shown since the
    // render started ("ROpt") is kept, and a message with a lower one is not
    // shown: the count on the console never goes backwards. A message of
    // another progress class or total starts a new count.
    bool IsOvertaken(const QELMS_Object& obj);

    QELMSType shownClass = 0;
    std::int64_t shownTotal = -1;
    std::int64_t shownDone = -1;
};

} // namespace qel_frontend

#endif
