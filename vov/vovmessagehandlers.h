// The session's parser and render message handlers, which route progress,
// warnings and errors into the session, and the details of a warning or
// error message.
#ifndef VOV_VOVMESSAGEHANDLERS_H
#define VOV_VOVMESSAGEHANDLERS_H

#include <cstdint>
#include <string>

#include "base/qelmscpp.h"
#include "base/types.h"
#include "frontend/parsermessagehandler.h"
#include "frontend/rendermessagehandler.h"

namespace vov
{

class vovSession;

// File, line, column, offset and text of a warning or error message.
class QELMSMessageDetails
{
public:
    // Room for file names (16-bit units) and texts (bytes); longer ones are
    // cut to fit.
    static constexpr std::size_t kMaxName = 2048;
    static constexpr std::size_t kMaxText = 2048;

    // "File" (16-bit), "ETxt", "Line" (0 when missing), "Colu" + 1 (0 when
    // missing) and "FPos" (-1 when missing).
    explicit QELMSMessageDetails(const QELMS_Object& obj);
    virtual ~QELMSMessageDetails();

    // An empty text.
    virtual std::string GetContext(int lines);

    std::string filename;      // the 16-bit name narrowed unit by unit
    qel_base::UCS2String file; // "File"
    std::string message;       // "ETxt"
    std::int32_t line;         // "Line"
    std::int32_t col;          // "Colu" + 1
    std::int64_t offset;       // "FPos"
};

class ParseErrorDetails : public QELMSMessageDetails
{
public:
    explicit ParseErrorDetails(const QELMS_Object& obj) : QELMSMessageDetails(obj) {}
};

class ParseWarningDetails : public QELMSMessageDetails
{
public:
    explicit ParseWarningDetails(const QELMS_Object& obj) : QELMSMessageDetails(obj) {}
};

// Both handlers take the session from vovSession::GetSessionFromThreadID
// when they are built; they are default-constructible and copyable.
class vovParserMessageHandler : public qel_frontend::ParserMessageHandler
{
public:
    vovParserMessageHandler();
    ~vovParserMessageHandler() override;

protected:
    void Options(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Statistics(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Progress(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Warning(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Error(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void FatalError(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void DebugInfo(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;

    vovSession* m_Session;
};

class vovRenderMessageHandler : public qel_frontend::RenderMessageHandler
{
public:
    vovRenderMessageHandler();
    ~vovRenderMessageHandler() override;

protected:
    void Options(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Statistics(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Progress(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Warning(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void Error(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;
    void FatalError(qel_frontend::Console* console, const QELMS_Object& obj, bool enabled) override;

    vovSession* m_Session;
};

} // namespace vov

#endif
