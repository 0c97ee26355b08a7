/*
 * Routes each parser message to the console and to the console-stream files. HandleMessage first
 * flushes what is pending, then picks by the message ident a virtual console operation and, except
 * for progress, the Message2Console printers that ToStreamFiles runs for the same stream. The
 * console operations need a console and, progress aside, the switch of their stream; the file side
 * is called regardless of both. An ident without a case prints nothing but still causes the
 * flushes.
 */
#include "frontend/parsermessagehandler.h"

#include <string>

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

ParserMessageHandler::ParserMessageHandler() {}

ParserMessageHandler::~ParserMessageHandler() {}

void ParserMessageHandler::HandleMessage(const SceneData& sd, QELMSType ident, const QELMS_Object& obj)
{
    Console* console = sd.console.get();

    // A scene may have no console, so the pointer is tested here and again in each operation
    // below; the stream files get their text either way.
    if (console != nullptr)
        console->flush();
    // Debug text is collected line by line; everything else ends it.
    if (ident != kIdentDebug && sd.streams[kStreamDebug])
        sd.streams[kStreamDebug]->flush();

    switch (ident)
    {
    case kIdentParserOptions:
        Options(console, obj, sd.consoleOutput[kStreamRender]);
        ToStreamFiles(sd, kStreamRender, obj, Message2Console::ParserOptions, Message2Console::OutputOptions);
        break;
    case kIdentParserStatistics:
        Statistics(console, obj, sd.consoleOutput[kStreamStatistics]);
        ToStreamFiles(sd, kStreamStatistics, obj, Message2Console::ParserStatistics,
                      Message2Console::ParserTime);
        break;
    case kIdentProgress:
        Progress(console, obj, sd.verbose);
        break;
    case kIdentWarning:
        Warning(console, obj, sd.consoleOutput[kStreamWarning]);
        ToStreamFiles(sd, kStreamWarning, obj, Message2Console::Warning);
        break;
    // Possible errors share the switch and the files of the warning stream; only kIdentError uses
    // the fatal stream.
    case kIdentPossibleError:
        Error(console, obj, sd.consoleOutput[kStreamWarning]);
        ToStreamFiles(sd, kStreamWarning, obj, Message2Console::Error);
        break;
    case kIdentError:
        FatalError(console, obj, sd.consoleOutput[kStreamFatal]);
        ToStreamFiles(sd, kStreamFatal, obj, Message2Console::FatalError);
        break;
    case kIdentDebug:
        DebugInfo(console, obj, sd.consoleOutput[kStreamDebug]);
        ToStreamFiles(sd, kStreamDebug, obj, Message2Console::DebugInfo);
        break;
    default:
        break;
    }
}

void ParserMessageHandler::Options(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
    {
        Message2Console::ParserOptions(obj, console);
        Message2Console::OutputOptions(obj, console);
    }
}

void ParserMessageHandler::Statistics(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
    {
        Message2Console::ParserStatistics(obj, console);
        Message2Console::ParserTime(obj, console);
    }
}

void ParserMessageHandler::Progress(Console* console, const QELMS_Object& obj, bool)
{
    if (console == nullptr)
        return;

    // The closing carriage return puts the cursor back at the line start, so on a terminal the
    // next progress text overwrites this one. Counts are cut to whole thousands: 1999 nodes show
    // as 1K, 999 as 0K.
    std::string text;
    switch (obj.TryGetType(kQELMSObjectClassID, 0))
    {
    case kProgress_Bounding:
        text = Message2Console::GetProgressTime(obj, kAttrRealTime) + " Bounding " +
               std::to_string(obj.TryGetLong(kAttrNodeCount, 0) / 1000) + "K nodes\r";
        break;
    case kProgress_Parsing:
        text = Message2Console::GetProgressTime(obj, kAttrRealTime) + " Parsing " +
               std::to_string(obj.TryGetLong(kAttrTokenCount, 0) / 1000) + "K tokens\r";
        break;
    // Another progress class leaves the text empty, and the empty text is still passed to Output.
    default:
        break;
    }
    console->Output(text);
}

void ParserMessageHandler::Warning(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::Warning(obj, console);
}

void ParserMessageHandler::Error(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::Error(obj, console);
}

void ParserMessageHandler::FatalError(Console* console, const QELMS_Object& obj, bool enabled)
{
    if (enabled && console != nullptr)
        Message2Console::FatalError(obj, console);
}

void ParserMessageHandler::DebugInfo(Console* console, const QELMS_Object& obj, bool enabled)
{
    // The console gets the bare message text, while the files go through
    // Message2Console::DebugInfo.
    if (enabled && console != nullptr)
        console->Output(obj.TryGetString(kAttrEnglishText, ""));
}

} // namespace qel_frontend
