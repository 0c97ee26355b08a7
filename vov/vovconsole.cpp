/*
 * Turns front-end console text into session stream messages. The Output overloads pass the text
 * and then a lone line end to BufferOutput, which gathers text in one fixed buffer and hands it to
 * the session when a line end arrives. The buffer is shared by all message types, so a message
 * takes the type of the call that completes it.
 */
#include "vov/vovconsole.h"

#include <cstring>

#include "vov/vovsession.h"

namespace vov
{

namespace
{

const char kParserFailurePrefix[] = "Fatal error in parser: ";

// Any negative width asks the session, or gives 80 without one. It takes the session as a
// parameter because the base class is built before m_Session is set.
unsigned int ConsoleWidth(vovSession* session, int width)
{
    if (width < 0)
        width = session != nullptr ? session->GetConsoleWidth() : 80;
    return unsigned(width);
}

} // namespace

vovConsole::vovConsole(vovSession* session, int width)
    : qel_frontend::Console(ConsoleWidth(session, width)), m_Session(session)
{
    m_Buffer[0] = '\0';
}

vovConsole::~vovConsole() {}

void vovConsole::Initialise()
{
    m_Buffer[0] = '\0';
}

void vovConsole::Output(const std::string& str)
{
    Output(str, 0);
}

void vovConsole::Output(const std::string& str, int type)
{
    BufferOutput(str.c_str(), unsigned(str.size()), type);
    BufferOutput("\n", 1, type);
}

void vovConsole::Output(const char* str, int type)
{
    if (str == nullptr)
        str = "";
    BufferOutput(str, unsigned(std::strlen(str)), type);
    BufferOutput("\n", 1, type);
}

void vovConsole::BufferOutput(const char* str, unsigned int length, int type)
{
    if (str == nullptr || m_Session == nullptr)
        return;
    // A caller that passes 0 must supply terminated text.
    if (length == 0)
        length = unsigned(std::strlen(str));

    const vovSession::MessageType msgType = vovSession::MessageType(type);

    // A failed parse is reported once, by its error message; the front end's
    // closing line would repeat it.
    const std::size_t prefixLength = sizeof(kParserFailurePrefix) - 1;
    if (m_Session->HadErrorMessage() && length >= prefixLength &&
        std::strncmp(str, kParserFailurePrefix, prefixLength) == 0)
        return;

    // Handled before the copy, so a full buffer can still be flushed.
    if (length == 1 && str[0] == '\n')
    {
        m_Session->AppendStreamMessage(msgType, m_Buffer, false);
        m_Buffer[0] = '\0';
        return;
    }

    std::size_t used = std::strlen(m_Buffer);
    const std::size_t room = kBufferSize - 1 - used;
    const std::size_t take = length < room ? length : room;
    std::memcpy(m_Buffer + used, str, take);
    used += take;
    m_Buffer[used] = '\0';

    // Cutting at the last line end sends several lines as one message: "a\nb\nc" in an empty
    // buffer appends "a\nb" and keeps "c".
    char* lastNewline = std::strrchr(m_Buffer, '\n');
    if (lastNewline == nullptr)
        return;
    *lastNewline = '\0';
    m_Session->AppendStreamMessage(msgType, m_Buffer, false);
    const std::size_t rest = used - std::size_t(lastNewline + 1 - m_Buffer);
    // Source and target may overlap, which memcpy does not allow.
    std::memmove(m_Buffer, lastNewline + 1, rest);
    m_Buffer[rest] = '\0';
}

} // namespace vov
