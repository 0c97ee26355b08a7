/*
 * Translates message objects received from the render back end into calls on the session: status
 * lines, warnings, errors, failure marks and progress counts. Each handler looks its session up
 * once by thread when it is built and uses that pointer from then on, so it must be built on a
 * thread for which the lookup finds the session. Parser messages are unpacked into
 * QELMSMessageDetails and then go to the session or, in console-output mode, to the console.
 * Render messages mostly go on to the base handler, except progress, which is worked out here.
 */
#include "vov/vovmessagehandlers.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <boost/format.hpp>

#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"
#include "base/unicode.h"
#include "vov/vovsession.h"

namespace vov
{

namespace
{

using namespace qel_base::OptionKeys;
using namespace qel_base::Protocol;

// Status lines of the render progress are shown at most every 250 ms.
constexpr int kProgressDelay = 250;

// An integer attribute of 32 or 64 bits; def when it is absent or of
// another type.
std::int64_t IntegerOf(const QELMS_Object& obj, QELMSType key, std::int64_t def)
{
    if (!obj.Exist(key))
        return def;
    QELMS_Attribute attr;
    obj.Get(key, attr);
    if (attr.Type() == kQELMSType_Int)
        return attr.GetInt();
    if (attr.Type() == kQELMSType_Long)
        return attr.GetLong();
    return def;
}

// Out-of-range values stick at the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647, not a negative number.
std::int32_t Saturate32(std::int64_t value)
{
    return std::int32_t(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// The UTF-8 form of str cut to at most room bytes, never inside a character.
std::string CutUTF8(std::string str, std::size_t room)
{
    if (str.size() > room)
    {
        // str[cut] is the first byte to be dropped. If it is a continuation byte (10xxxxxx),
        // cutting there would split a character, so the cut moves back to that character's lead
        // byte. With room 4 and "abc" followed by a two-byte character, byte 4 is a continuation
        // and byte 3 a lead, so "abc" remains. The size check above keeps str[cut] in range.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(str[cut]) & 0xC0) == 0x80)
            --cut;
        str.resize(cut);
    }
    return str;
}

// Integer part of done * 100 / total, 0 for a total below 1; kept within
// the int range, so no count converts out of range.
int Percentage(std::int64_t done, std::int64_t total)
{
    if (total < 1)
        return 0;
    // Working in double keeps done * 100 from overflowing 64 bits. The conversion to int
    // truncates, so 2 of 3 gives 66.
    const double percent = double(done) * 100.0 / double(total);
    return int(std::clamp(percent, double(INT_MIN), double(INT_MAX)));
}

std::string FileLineText(const QELMSMessageDetails& d)
{
    return (boost::format("File '%s' line %d: %s") % d.filename % d.line % d.message).str();
}

} // namespace

// ---------------------------------------------------------------------------
// QELMSMessageDetails

QELMSMessageDetails::QELMSMessageDetails(const QELMS_Object& obj) : line(0), col(0), offset(-1)
{
    // The name is cut before it is converted, so file and filename describe the same name. The
    // limit counts UCS-2 units; the UTF-8 form can take more bytes.
    file = obj.TryGetUCS2String(kAttrFileName, "");
    if (file.size() > kMaxName - 1)
        file.resize(kMaxName - 1);
    filename = qel_base::UCS2toUTF8(file);
    message = CutUTF8(obj.TryGetString(kAttrEnglishText, ""), kMaxText - 1);
    line = Saturate32(IntegerOf(obj, kAttrLine, 0));
    // Columns count from 1.
    if (obj.Exist(kAttrColumn))
        col = Saturate32(IntegerOf(obj, kAttrColumn, -1) + 1);
    offset = IntegerOf(obj, kAttrFilePosition, -1);
}

QELMSMessageDetails::~QELMSMessageDetails() {}

// Gives an empty string whatever the argument.
std::string QELMSMessageDetails::GetContext(int)
{
    return std::string();
}

// ---------------------------------------------------------------------------
// vovParserMessageHandler

vovParserMessageHandler::vovParserMessageHandler() : m_Session(vovSession::GetSessionFromThreadID()) {}

vovParserMessageHandler::~vovParserMessageHandler() {}

void vovParserMessageHandler::Options(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    // These options only switch session flags on; an absent or false option leaves the flag as it
    // was.
    if (obj.TryGetBool(kOpt_OutputAlpha, false))
        m_Session->SetUsingAlpha();
    if (obj.TryGetBool(kOpt_ClocklessAnimation, false))
        m_Session->SetClocklessAnimation();
    if (obj.TryGetBool(kOpt_RealTimeRaytracing, false))
        m_Session->SetRealTimeRaytracing();
    ParserMessageHandler::Options(console, obj, enabled);
}

void vovParserMessageHandler::Statistics(qel_frontend::Console* console, const QELMS_Object& obj,
                                         bool enabled)
{
    ParserMessageHandler::Statistics(console, obj, enabled);
}

void vovParserMessageHandler::Progress(qel_frontend::Console*, const QELMS_Object& obj, bool)
{
    // The 0 passed to the status calls below sets no display delay, unlike the render progress.
    // Counts are divided as integers, so 999 tokens show as 0K.
    switch (obj.TryGetType(kQELMSObjectClassID, 0))
    {
    case kProgress_Bounding:
        m_Session->AppendStatusMessage(
            (boost::format("Constructed %uK BSP nodes") % (IntegerOf(obj, kAttrNodeCount, 0) / 1000)).str(),
            0);
        break;
    case kProgress_Parsing:
        m_Session->AppendStatusMessage(
            (boost::format("Parsing %uK tokens") % (IntegerOf(obj, kAttrTokenCount, 0) / 1000)).str(), 0);
        break;
    default:
        break;
    }
}

void vovParserMessageHandler::Warning(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    const ParseWarningDetails d(obj);
    // A warning without text is dropped even if it has a position; Error keeps such a message.
    if (d.message.empty())
        return;

    // The mode decides the route: outside console mode the session gets the message whatever
    // enabled says, while in console mode it is only printed, and only if enabled and a console
    // was passed.
    const bool consoleMode = m_Session->GetOptimizeForConsoleOutput();
    if (!consoleMode)
        m_Session->AppendWarningMessage(d.message, d.file, d.line, d.col);

    const std::string text = !d.filename.empty() && d.line > 0 ? FileLineText(d) : d.message;
    if (!consoleMode)
        m_Session->AppendStatusMessage(text, 0);
    else if (enabled && console != nullptr)
        console->puts(text.c_str());
}

void vovParserMessageHandler::Error(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    const ParseErrorDetails d(obj);
    const bool hasPosition = !d.filename.empty() && d.line > 0;
    if (d.message.empty() && !hasPosition)
        return;

    const bool consoleMode = m_Session->GetOptimizeForConsoleOutput();
    // The session gets the raw message, which may be empty here, with its position as separate
    // values; the text built below is for the status line or the console.
    if (!consoleMode)
        m_Session->AppendErrorMessage(d.message, d.file, d.line, d.col);

    std::string text;
    if (d.message.empty())
        text = (boost::format("Parse error in file '%s' at line %d") % d.filename % d.line).str();
    else if (hasPosition)
        text = FileLineText(d);
    else
        text = d.message;

    if (!consoleMode)
        m_Session->AppendStatusMessage(text, 0);
    else if (enabled && console != nullptr)
        console->puts(text.c_str());
}

void vovParserMessageHandler::FatalError(qel_frontend::Console* console, const QELMS_Object& obj,
                                         bool enabled)
{
    // Marked before Error is called, because Error returns early for a message with neither text
    // nor position, and the job must count as failed even then. A plain parser Error does not set
    // this mark.
    m_Session->SetFailed();
    Error(console, obj, enabled);
}

void vovParserMessageHandler::DebugInfo(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    const std::string text = obj.GetString(kAttrEnglishText);
    if (!m_Session->GetOptimizeForConsoleOutput())
        m_Session->AppendStreamMessage(vovSession::DebugText, text.c_str(), false);
    else if (enabled && console != nullptr)
        console->puts(text.c_str());
}

// ---------------------------------------------------------------------------
// vovRenderMessageHandler

vovRenderMessageHandler::vovRenderMessageHandler() : m_Session(vovSession::GetSessionFromThreadID()) {}

vovRenderMessageHandler::~vovRenderMessageHandler() {}

void vovRenderMessageHandler::Options(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    RenderMessageHandler::Options(console, obj, enabled);
}

void vovRenderMessageHandler::Statistics(qel_frontend::Console* console, const QELMS_Object& obj,
                                         bool enabled)
{
    RenderMessageHandler::Statistics(console, obj, enabled);
}

void vovRenderMessageHandler::Warning(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    RenderMessageHandler::Warning(console, obj, enabled);
}

void vovRenderMessageHandler::Error(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled)
{
    // Unlike the parser handler, a non-fatal error also marks the session as failed here.
    m_Session->SetFailed();
    RenderMessageHandler::Error(console, obj, enabled);
}

void vovRenderMessageHandler::FatalError(qel_frontend::Console* console, const QELMS_Object& obj,
                                         bool enabled)
{
    m_Session->SetFailed();
    RenderMessageHandler::FatalError(console, obj, enabled);
}

void vovRenderMessageHandler::Progress(qel_frontend::Console*, const QELMS_Object& obj, bool enabled)
{
    const std::int64_t total = IntegerOf(obj, kAttrPixels, 0);
    const std::int64_t done = IntegerOf(obj, kAttrPixelsCompleted, 0);
    // Disabled progress is not shown in console-output mode.
    const bool show = enabled || !m_Session->GetOptimizeForConsoleOutput();

    switch (obj.TryGetType(kQELMSObjectClassID, 0))
    {
    case kProgress_Render:
        if (m_Session->GetRealTimeRaytracing())
        {
            // Without a pixel count there is no frame to count.
            const std::int64_t inFrame = total > 0 ? done % total : 0;
            // done runs on across frames, so its remainder is the position in the current frame.
            // With total 1000, done 2500 and 5000 ms elapsed, this reports 500 of 1000 pixels, and
            // the status line shows 2.5 frames over 5 seconds, 0.5 FPS. No percentage is set in
            // this mode.
            m_Session->SetPixelsRendered(Saturate32(inFrame), Saturate32(total));
            const double seconds = double(m_Session->GetElapsedTime()) * 0.001;
            const double frames = total > 0 ? double(done) / double(total) : 0.0;
            const double fps = seconds > 0.0 ? frames / seconds : 0.0;
            if (show)
                m_Session->AppendStatusMessage(
                    (boost::format("Rendered %g frames over %g seconds (%g FPS)") % frames % seconds % fps)
                        .str(),
                    kProgressDelay);
        }
        else
        {
            // Only the session's counters are saturated; the percentage and the text use the full
            // counts. For 3000000000 of 6000000000 both counters read 2147483647, yet the
            // percentage is still 50.
            m_Session->SetPixelsRendered(Saturate32(done), Saturate32(total));
            const int percent = Percentage(done, total);
            m_Session->SetPercentComplete(percent);
            if (show)
                m_Session->AppendStatusMessage(
                    (boost::format("Rendered %u of %u pixels (%d%%)") % done % total % percent).str(),
                    kProgressDelay);
        }
        break;
    case kProgress_Radiosity:
    {
        m_Session->SetPixelsRendered(Saturate32(done), Saturate32(total));
        const int percent = Percentage(done, total);
        m_Session->SetPercentComplete(percent);
        // Pretrace and photon lines ignore show, so they are sent even when progress is disabled
        // in console-output mode.
        m_Session->AppendStatusMessage(
            (boost::format("Performing radiosity pretrace: %d of %d pixels (%d%%)") % done % total % percent)
                .str(),
            kProgressDelay);
        break;
    }
    case kProgress_Photons:
        // The photon count is shown without a total, so the pixel counters and the percentage keep
        // their last values.
        m_Session->AppendStatusMessage(
            (boost::format("Photon count %u") % IntegerOf(obj, kAttrPhotonCount, 0)).str(), kProgressDelay);
        break;
    default:
        break;
    }
}

} // namespace vov
