/*
 * Turns printf-style option errors into messages of the session: each method formats its arguments
 * into a bounded text, appends that and then marks the session failed.
 */
#include "vov/vovprocessrenderoptions.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "vov/vovsession.h"

namespace vov
{

namespace
{

// The formatted text, at most kMaxErrorText bytes and never cut inside a
// UTF-8 character.
std::string FormatError(const char* format, va_list args)
{
    char buffer[1024];
    buffer[0] = '\0';
    // Output beyond 1023 bytes is dropped, and a null format gives an empty text.
    std::vsnprintf(buffer, sizeof(buffer), format != nullptr ? format : "", args);
    std::string text(buffer);
    if (text.size() > vovProcessRenderOptions::kMaxErrorText)
    {
        std::size_t cut = vovProcessRenderOptions::kMaxErrorText;
        // Continuation bytes look like 10xxxxxx. If a two-byte character fills bytes 1020 and
        // 1021, text[1021] is a continuation byte, so the cut moves back to 1020 and the lead byte
        // goes too.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

} // namespace

vovProcessRenderOptions::vovProcessRenderOptions(vovSession* session) : m_Session(session) {}

vovProcessRenderOptions::~vovProcessRenderOptions() {}

void vovProcessRenderOptions::ParseError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatError(format, args);
    va_end(args);

    m_Session->AppendErrorAndStatusMessage(text, 0);
    m_Session->SetFailed();
}

void vovProcessRenderOptions::ParseErrorAt(qel_base::ITextStream* file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatError(format, args);
    va_end(args);

    qel_base::UCS2String name;
    int line = 0;
    if (file != nullptr)
    {
        if (file->name() != nullptr)
            name = file->name();
        const std::int64_t l = file->line();
        // Clamped to the range of int: -1 becomes 0, 3000000000 becomes 2147483647.
        line = l < 0 ? 0 : l > 0x7FFFFFFF ? 0x7FFFFFFF : int(l);
    }

    m_Session->AppendErrorAndStatusMessage(text, name, line, 0);
    m_Session->SetFailed();
}

void vovProcessRenderOptions::WriteError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatError(format, args);
    va_end(args);

    m_Session->AppendErrorAndStatusMessage(text, 0);
    m_Session->SetFailed();
}

} // namespace vov
