// The session's console: front-end console text, buffered into whole lines
// and appended to the session as stream messages.
#ifndef VOV_VOVCONSOLE_H
#define VOV_VOVCONSOLE_H

#include <string>

#include "frontend/console.h"

namespace vov
{

class vovSession;

class vovConsole : public qel_frontend::Console
{
public:
    // Size of the line buffer, terminator included.
    static constexpr unsigned int kBufferSize = 16384;

    // A width of -1 takes the session's console width.
    vovConsole(vovSession* session, int width = -1);
    ~vovConsole() override;

    // Empties the line buffer.
    void Initialise() override;
    // A finished console line, as a plain-text (type 0) message.
    void Output(const std::string& str) override;
    // The text and a line end, as messages of the given
    // vovSession::MessageType.
    virtual void Output(const std::string& str, int type);
    virtual void Output(const char* str, int type);
    // Buffers the first length characters of str (all of it for length 0)
    // and appends every complete line to the session. A lone "\n" flushes
    // the buffer as one message, even when it is empty. Text beyond the
    // buffer's capacity is cut.
    virtual void BufferOutput(const char* str, unsigned int length, int type);

    // The text waiting for its line end.
    const char* PendingText() const { return m_Buffer; }

private:
    vovSession* m_Session;
    char m_Buffer[kBufferSize];
};

} // namespace vov

#endif
