/*
 * Routes each render message by its identifier to the console and to the stream files. The two
 * outputs are independent: a missing console or a switched-off console stream silences only the
 * console, while the stream file call is still made. Progress goes to the console alone, after a
 * filter drops reports that arrive behind one already shown. That filter remembers the last
 * accepted class and pixel counts between calls, and a render options message resets them, so it
 * has to come before the progress of a new render.
 */
#include "frontend/rendermessagehandler.h"

#include <algorithm>
#include <cstdint>

#include "base/protocolkeys.h"
#include "base/types.h"
#include "frontend/message2console.h"
#include "frontend/streamfiles.h"

namespace qel_frontend
{

namespace
{

using namespace qel_base::Protocol;

} // namespace

RenderMessageHandler::RenderMessageHandler() {}

RenderMessageHandler::~RenderMessageHandler() {}

void RenderMessageHandler::HandleMessage(const SceneData& sd, const ViewData&, QELMSType ident,
                                         const QELMS_Object& obj)
{
    Console* console = sd.console.get();

    // Progress texts end in a carriage return and rewrite one line, so they skip the flush; other
    // messages, even ones the switch ignores, flush first.
    if (ident != kIdentProgress && console != nullptr)
        console->flush();

    switch (ident)
    {
    case kIdentRenderOptions:
        // A render starts: its progress counts from nothing.
        shownClass = 0;
        // With -1 as the last count, a first report of 0 pixels done is not taken for a step back.
        shownTotal = -1;
        shownDone = -1;
        Options(console, obj, sd.consoleOutput[kStreamRender]);
        ToStreamFiles(sd, kStreamRender, obj, Message2Console::RenderOptions);
        break;
    case kIdentRenderStatistics:
        Statistics(console, obj, sd.consoleOutput[kStreamStatistics]);
        ToStreamFiles(sd, kStreamStatistics, obj, Message2Console::RenderStatistics,
                      Message2Console::RenderTime);
        break;
    case kIdentProgress:
        if (!IsOvertaken(obj))
            Progress(console, obj, sd.verbose);
        break;
    case kIdentWarning:
        Warning(console, obj, sd.consoleOutput[kStreamWarning]);
        ToStreamFiles(sd, kStreamWarning, obj, Message2Console::Warning);
        break;
    // A possible error shares the warning stream and its console switch, so turning warnings off
    // on the console hides these too.
    case kIdentPossibleError:
        Error(console, obj, sd.consoleOutput[kStreamWarning]);
        ToStreamFiles(sd, kStreamWarning, obj, Message2Console::Error);
        break;
    case kIdentError:
        FatalError(console, obj, sd.consoleOutput[kStreamFatal]);
        ToStreamFiles(sd, kStreamFatal, obj, Message2Console::FatalError);
        break;
    default:
        break;
    }
}

// Returns def both when the key is absent and when its value is neither a long nor an int, so
// callers can't tell the two apart.
std::int64_t RenderMessageHandler::PixelCount(const QELMS_Object& obj, QELMSType key, std::int64_t def)
{
    if (!obj.Exist(key))
        return def;
    QELMS_Attribute attr;
    obj.Get(key, attr);
    if (attr.Type() == kQELMSType_Long)
        return attr.GetLong();
    if (attr.Type() == kQELMSType_Int)
        return attr.GetInt();
    return def;
}

// Not a pure test: an accepted report becomes the new reference, so call it once per message.
// After 400 of 1000, a report of 300 of 1000 is dropped and 400 stays the reference; a repeated
// 400 passes.
bool RenderMessageHandler::IsOvertaken(const QELMS_Object& obj)
{
    const QELMSType progressClass = obj.TryGetType(kQELMSObjectClassID, 0);
    // Other classes, photons among them, pass unfiltered and leave the reference untouched.
    if (progressClass != kProgress_Render && progressClass != kProgress_Radiosity)
        return false;
    const std::int64_t total = PixelCount(obj, kAttrPixels);
    const std::int64_t done = PixelCount(obj, kAttrPixelsCompleted);
    // A change of class or total starts a new count, so 300 of 2000 is accepted after 400 of 1000.
    if (progressClass == shownClass && total == shownTotal && done < shownDone)
        return true;
    shownClass = progressClass;
    shownTotal = total;
    shownDone = done;
    return false;
}

std::string RenderMessageHandler::ProgressText(const QELMS_Object& obj)
{
    // The counts come as 64-bit values (32-bit ones are read too); the
    // percentage is worked out in double, so no product can overflow, and
    // kept in a range that converts back whatever the counts are.
    const std::int64_t total = PixelCount(obj, kAttrPixels);
    const std::int64_t done = PixelCount(obj, kAttrPixelsCompleted);
    // The cast cuts off the fraction: 2 of 3 pixels gives 66. A total below 1 gives 0 and avoids
    // the division. Results above 100 are not capped.
    const std::int64_t percent =
        total < 1 ? 0 : std::int64_t(std::clamp(double(done) * 100.0 / double(total), -1e15, 1e15));

    switch (obj.TryGetType(kQELMSObjectClassID, 0))
    {
    case kProgress_Photons:
        // The trailing blanks cover leftovers of a slightly longer previous text, and the carriage
        // return lets the next one overwrite this line.
        return Message2Console::GetProgressTime(obj, kAttrRealTime) + " Photons " +
               std::to_string(obj.TryGetInt(kAttrPhotonCount, 0)) + "    \r";
    case kProgress_Radiosity:
        return Message2Console::GetProgressTime(obj, kAttrRealTime) + " Radiosity pretrace completed " +
               std::to_string(done) + " of " + std::to_string(total) + " pixels (" + std::to_string(percent) +
               "%)    \r";
    case kProgress_Render:
        return Message2Console::GetProgressTime(obj, kAttrRealTime) + "Rendering completed " +
               std::to_string(done) + " of " + std::to_string(total) + " pixels (" + std::to_string(percent) +
               "%) and " + std::to_string(PixelCount(obj, kAttrPixelsPending)) + " pixels pending    \r";
    default:
        // An unknown class yields an empty text, which Progress still hands to the console.
        return std::string();
    }
}

void RenderMessageHandler::Options(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::RenderOptions(obj, console);
}

void RenderMessageHandler::Statistics(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
    {
        // Same two parts, in the same order, as the pair passed to ToStreamFiles for this message.
        Message2Console::RenderStatistics(obj, console);
        Message2Console::RenderTime(obj, console);
    }
}

void RenderMessageHandler::Progress(Console* console, const QELMS_Object& obj, bool)
{
    // Needs only a console, as no stream switch governs progress.
    if (console != nullptr)
        console->Output(ProgressText(obj));
}

void RenderMessageHandler::Warning(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::Warning(obj, console);
}

void RenderMessageHandler::Error(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::Error(obj, console);
}

// Only prints and then returns normally; the handler's progress state stays as it was.
void RenderMessageHandler::FatalError(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::FatalError(obj, console);
}

} // namespace qel_frontend
