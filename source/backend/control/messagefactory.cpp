/*
 * Turns printf-style texts into messages for the front end, sent under a view or, when the view
 * number is 0, under a scene. One step writes prefix and text into a stack buffer, and a common
 * sender packs that buffer and the position into a message. Warnings and possible errors pass a
 * level test between the two steps and then return; errors skip the test and end in a throw. The
 * notified flag on the thrown exception prevents double reports: an exception that already carries
 * it is thrown on without a second message.
 */
#include "backend/control/messagefactory.h"

#include <cstdio>

#include "backend/control/renderbackend.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"

namespace qel
{

using namespace qel_base::Protocol;

// Keeps the stage name as a bare pointer, so the string has to outlive the factory; a literal
// does.
MessageFactory::MessageFactory(unsigned int wl, unsigned int lv, const char* sn, QELMSAddress sa,
                               QELMSAddress da, int sid, int vid)
    : warningLevel(wl), languageVersion(lv), stageName(sn), sourceAddress(sa), destinationAddress(da),
      sceneId(sid), viewId(vid)
{
}

void MessageFactory::CleanupString(char* str)
{
    if (str == nullptr)
        return;
    for (; *str != '\0'; ++str)
        if (*str == '\n')
            *str = ' ';
}

// Below warning level 5 no warning passes, and from 5 to 9 those of level 0 are held back. The
// others must lie under the language version: with version 380, level 350 is shown and level 380
// is not.
bool MessageFactory::WarningShown(unsigned int level) const
{
    if (warningLevel < 5)
        return false;
    if (warningLevel <= 9 && level == 0)
        return false;
    return level < languageVersion;
}

void MessageFactory::FormatText(Kind kind, char* buffer, const char* format, va_list arglist) const
{
    const char* stage = stageName != nullptr ? stageName : "";
    int used = 0;
    switch (kind)
    {
    case Kind::Warning:
        used = std::snprintf(buffer, kBufferSize, "%s Warning: ", stage);
        break;
    case Kind::PossibleError:
        used = std::snprintf(buffer, kBufferSize, "Possible %s Error: ", stage);
        break;
    case Kind::Error:
        used = std::snprintf(buffer, kBufferSize, "%s Error: ", stage);
        break;
    }
    if (used < 0)
    {
        used = 0;
        buffer[0] = '\0';
    }
    // snprintf returns the length the whole prefix would have had, which can exceed the buffer.
    // The cap keeps the offset inside it and the remaining size at least 1. With stage "Parse" the
    // warning prefix takes 15 characters and leaves 1009 bytes for text and terminator.
    if (used > kBufferSize - 1)
        used = kBufferSize - 1;

    // After a negative return the bytes behind the prefix cannot be relied on, so the text is cut
    // back to the prefix alone.
    if (format != nullptr &&
        std::vsnprintf(buffer + used, std::size_t(kBufferSize - used), format, arglist) < 0)
        buffer[used] = '\0';
    buffer[kBufferSize - 1] = '\0';

    CleanupString(buffer);
}

void MessageFactory::SendMessage(Kind kind, const char* text, bool withPosition,
                                 const qel_base::UCS2* filename, std::int64_t line, std::int64_t column,
                                 std::int64_t offset) const
{
    QELMSType ident = kIdentWarning;
    if (kind == Kind::PossibleError)
        ident = kIdentPossibleError;
    else if (kind == Kind::Error)
        ident = kIdentError;

    // A failed send ends here, so the error operations still reach their own throw and the caller
    // gets the real error, not one about the transport.
    try
    {
        QELMS_Message msg(kObjectControl, viewId != 0 ? kClassViewOutput : kClassSceneOutput, ident);

        if (kind == Kind::Error)
        {
            // Errors carry each part of the position only when it is known.
            if (filename != nullptr && filename[0] != 0)
                msg.SetUCS2String(kAttrFileName, filename);
            if (line != -1)
                msg.SetLong(kAttrLine, line);
            if (column != -1)
                msg.SetLong(kAttrColumn, column);
            if (offset != -1)
                msg.SetLong(kAttrFilePosition, offset);
        }
        else if (withPosition)
        {
            // A warning or possible error with a position carries all four keys, unknown ones
            // included: -1 is sent as it is and a null file name as an empty one.
            msg.SetUCS2String(kAttrFileName, filename != nullptr ? filename : u"");
            msg.SetLong(kAttrLine, line);
            msg.SetLong(kAttrColumn, column);
            msg.SetLong(kAttrFilePosition, offset);
        }

        msg.SetString(kAttrEnglishText, text);
        // The value is 0 for each kind. Possible errors share the error key and differ from errors
        // by the message identifier.
        msg.SetInt(kind == Kind::Warning ? kAttrWarning : kAttrError, 0);
        if (viewId != 0)
            msg.SetInt(kAttrViewId, viewId);
        else
            msg.SetInt(kAttrSceneId, sceneId);

        msg.SetSourceAddress(sourceAddress);
        msg.SetDestinationAddress(destinationAddress);
        QELMS_SendMessage(msg);
    }
    catch (const qel_base::Exception&)
    {
        // Reporting is best effort: a message that cannot be sent is dropped.
    }
}

void MessageFactory::Warning(unsigned int level, const char* format, ...)
{
    char buffer[kBufferSize];
    va_list args;
    va_start(args, format);
    FormatText(Kind::Warning, buffer, format, args);
    va_end(args);
    // The text is formatted before this test, so the arguments must match the format even for a
    // warning that stays hidden.
    if (WarningShown(level))
        SendMessage(Kind::Warning, buffer, false, nullptr, -1, -1, -1);
}

void MessageFactory::WarningAt(unsigned int level, const qel_base::UCS2* filename, std::int64_t line,
                               std::int64_t column, std::int64_t offset, const char* format, ...)
{
    char buffer[kBufferSize];
    va_list args;
    va_start(args, format);
    FormatText(Kind::Warning, buffer, format, args);
    va_end(args);
    if (WarningShown(level))
        SendMessage(Kind::Warning, buffer, true, filename, line, column, offset);
}

void MessageFactory::PossibleError(const char* format, ...)
{
    char buffer[kBufferSize];
    va_list args;
    va_start(args, format);
    FormatText(Kind::PossibleError, buffer, format, args);
    va_end(args);
    // Only warning level 0 silences possible errors; at levels 1 to 4 they still go out although
    // warnings do not.
    if (warningLevel != 0)
        SendMessage(Kind::PossibleError, buffer, false, nullptr, -1, -1, -1);
}

void MessageFactory::PossibleErrorAt(const qel_base::UCS2* filename, std::int64_t line, std::int64_t column,
                                     std::int64_t offset, const char* format, ...)
{
    char buffer[kBufferSize];
    va_list args;
    va_start(args, format);
    FormatText(Kind::PossibleError, buffer, format, args);
    va_end(args);
    if (warningLevel != 0)
        SendMessage(Kind::PossibleError, buffer, true, filename, line, column, offset);
}

// Sends at every warning level. The returned text is the cut buffer with its line feeds replaced,
// so an exception built from it reads like the message. The arglist is used up here; the caller
// may only end it.
std::string MessageFactory::SendError(const char* format, va_list arglist, const qel_base::UCS2* filename,
                                      std::int64_t line, std::int64_t column, std::int64_t offset)
{
    char buffer[kBufferSize];
    FormatText(Kind::Error, buffer, format, arglist);
    SendMessage(Kind::Error, buffer, true, filename, line, column, offset);
    return std::string(buffer);
}

namespace
{

[[noreturn]] void ThrowReported(const char* fn, const char* file, unsigned int line, const std::string& text)
{
    qel_base::Exception ex(fn, file, line, text);
    ex.set_front_end_notified(true);
    throw ex;
}

[[noreturn]] void ThrowReportedCopy(const qel_base::Exception& ex)
{
    qel_base::Exception copy(ex);
    copy.set_front_end_notified(true);
    throw copy;
}

} // namespace

void MessageFactory::Error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = SendError(format, args, nullptr, -1, -1, -1);
    va_end(args);
    ThrowReported("Error", __FILE__, __LINE__, text);
}

void MessageFactory::ErrorAt(const qel_base::UCS2* filename, std::int64_t line, std::int64_t column,
                             std::int64_t offset, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = SendError(format, args, filename, line, column, offset);
    va_end(args);
    ThrowReported("ErrorAt", __FILE__, __LINE__, text);
}

void MessageFactory::Error(const qel_base::Exception& ex, const char* format, ...)
{
    if (ex.front_end_notified())
        throw ex;
    va_list args;
    va_start(args, format);
    SendError(format, args, nullptr, -1, -1, -1);
    va_end(args);
    // The formatted text goes to the front end alone; the thrown exception is copied from ex and
    // does not contain it.
    ThrowReportedCopy(ex);
}

void MessageFactory::ErrorAt(const qel_base::Exception& ex, const qel_base::UCS2* filename, std::int64_t line,
                             std::int64_t column, std::int64_t offset, const char* format, ...)
{
    if (ex.front_end_notified())
        throw ex;
    va_list args;
    va_start(args, format);
    SendError(format, args, filename, line, column, offset);
    va_end(args);
    ThrowReportedCopy(ex);
}

void MessageFactory::Error(qel_base::Exception& ex, const char* format, ...)
{
    // The old flag is read before it is set, or the test below would always skip the message. The
    // caller's object is marked as well as the thrown copy.
    const bool notified = ex.front_end_notified();
    ex.set_front_end_notified(true);
    if (!notified)
    {
        va_list args;
        va_start(args, format);
        SendError(format, args, nullptr, -1, -1, -1);
        va_end(args);
    }
    throw ex;
}

void MessageFactory::ErrorAt(qel_base::Exception& ex, const qel_base::UCS2* filename, std::int64_t line,
                             std::int64_t column, std::int64_t offset, const char* format, ...)
{
    const bool notified = ex.front_end_notified();
    ex.set_front_end_notified(true);
    if (!notified)
    {
        va_list args;
        va_start(args, format);
        SendError(format, args, filename, line, column, offset);
        va_end(args);
    }
    throw ex;
}

} // namespace qel
