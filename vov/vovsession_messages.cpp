// The session's messages: the message records, and the appending and
// taking of messages.
#include "vov/vovsession.h"

#include <limits>

namespace
{

using qel_base::UCS2String;

} // namespace

namespace vov
{

// ---------------------------------------------------------------------------
// Message records

vovSession::MessageBase::MessageBase(const vovSession& session, MessageType type, const std::string& text)
    : m_TimeStamp(session.GetTimestamp()), m_Type(type), m_Message(text), m_Id(session.GetID()),
      m_Sequence(session.m_NextMessageSequence.fetch_add(1))
{
}

// The text form of a status record. Frame and total stay 0 here; a reader tells the two forms
// apart by m_Type, StatusLineText against AnimationStatusText.
vovSession::StatusMessage::StatusMessage(const vovSession& session, const std::string& text, int delay)
    : MessageBase(session, StatusLineText, text), m_Delay(delay), m_Frame(0), m_TotalFrames(0)
{
}

// The animation form. Its text is empty, so the frame numbers and the file name reach a reader
// only through GetNextStatusMessage; GetNextCombinedMessage hands out just the type and an empty
// string.
vovSession::StatusMessage::StatusMessage(const vovSession& session, const UCS2String& file, int frame,
                                         int totalFrames)
    : MessageBase(session, AnimationStatusText, std::string()), m_Delay(0), m_Frame(frame),
      m_TotalFrames(totalFrames), m_Filename(file)
{
}

vovSession::GenericMessage::GenericMessage(const vovSession& session, MessageType type,
                                           const std::string& text, const UCS2String& file, int line,
                                           int column)
    : MessageBase(session, type, text), m_Line(line), m_Column(column), m_Filename(file)
{
}
// ---------------------------------------------------------------------------
// Appending messages

template <class T> void vovSession::Trim(std::deque<T>& list, int max)
{
    // A negative limit keeps every record, while 0 empties the list.
    if (max < 0)
        return;
    while (list.size() > std::size_t(max))
        list.pop_front();
}

// Splits the text at newlines into one console record per line, all under one lock so that no
// other thread's lines come between them. "a\nb\n" gives "a", "b" and "" without keepFinalNewline,
// and "a" and "b\n" with it.
void vovSession::AppendStreamMessage(MessageType type, const char* text, bool keepFinalNewline)
{
    if (text == nullptr)
        text = "";
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    const char* lineStart = text;
    for (const char* p = text; *p != '\0'; ++p)
    {
        if (*p != '\n')
            continue;
        // Leaving the loop here keeps the closing newline in the last record, because lineStart
        // still points at the start of that line.
        if (keepFinalNewline && p[1] == '\0')
            break;
        m_ConsoleMessages.emplace_back(*this, type, std::string(lineStart, p));
        lineStart = p + 1;
    }
    // The rest after the last split makes a record even when it is empty. Initialize relies on
    // this when it appends a divider with "" as its text.
    m_ConsoleMessages.emplace_back(*this, type, std::string(lineStart));
    // Trimming waits until all lines are in, so a text longer than the limit keeps its last lines.
    // With a limit of 2, the lines a, b, c leave b, c.
    Trim(m_ConsoleMessages, m_MaxConsoleMessages);
    NotifyEvent(EventConsoleText);
}

void vovSession::AppendStreamMessage(MessageType type, const boost::format& fmt, bool keepFinalNewline)
{
    AppendStreamMessage(type, fmt.str().c_str(), keepFinalNewline);
}

void vovSession::AppendErrorMessage(const std::string& text)
{
    AppendErrorMessage(text, UCS2String(), 0, 0);
}

void vovSession::AppendErrorMessage(const std::string& text, const UCS2String& file, int line, int column)
{
    // The prefix is nine characters with its space, and case matters. A shorter or empty text
    // compares unequal without throwing. "Possible overflow" becomes PossibleErrorText, "Possibly
    // wrong" stays ErrorText.
    const bool possible = text.compare(0, 9, "Possible ") == 0;
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_GenericMessages.emplace_back(*this, possible ? PossibleErrorText : ErrorText, text, file, line, column);
    // The flag stands apart from the list, so trimming or taking the record does not lower it.
    if (!possible)
        m_HadErrorMessage = true;
    Trim(m_GenericMessages, m_MaxGenericMessages);
    // Both kinds of error send the same event. It is sent with the mutex held, here as in the
    // other appending methods, so NotifyEvent must not lock m_MessageMutex again on this thread:
    // std::mutex is not recursive.
    NotifyEvent(EventErrorText);
}

void vovSession::AppendWarningMessage(const std::string& text)
{
    AppendWarningMessage(text, UCS2String(), 0, 0);
}

void vovSession::AppendWarningMessage(const std::string& text, const UCS2String& file, int line, int column)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    // Warnings share one list and one limit with errors, so a run of warnings can push out older
    // errors.
    m_GenericMessages.emplace_back(*this, WarningText, text, file, line, column);
    Trim(m_GenericMessages, m_MaxGenericMessages);
    NotifyEvent(EventWarningText);
}

void vovSession::AppendStatusMessage(const std::string& text, int delay)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_StatusMessages.emplace_back(*this, text, delay);
    // The latest text is kept apart from the list, so GetStatusLineMessage still returns it after
    // the record was taken, trimmed or cleared.
    m_StatusLineMessage = text;
    Trim(m_StatusMessages, m_MaxStatusMessages);
    NotifyEvent(EventStatusText);
}

void vovSession::AppendStatusMessage(const boost::format& fmt, int delay)
{
    AppendStatusMessage(fmt.str(), delay);
}

void vovSession::AppendAnimationStatus(int frame, int totalFrames, const UCS2String& filename)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    m_CurrentFrame = frame;
    m_TotalFrames = totalFrames;
    m_StatusMessages.emplace_back(*this, filename, frame, totalFrames);
    // Frame 3 of 10 gives "Rendering frame 3 of 10". The record itself carries no text, so the
    // readable form exists only here.
    m_StatusLineMessage = (boost::format("Rendering frame %d of %d") % frame % totalFrames).str();
    Trim(m_StatusMessages, m_MaxStatusMessages);
    NotifyEvent(EventAnimationStatus);
}

void vovSession::AppendWarningAndStatusMessage(const std::string& text, int delay)
{
    // The two calls lock separately, so another thread's record may fall between the warning and
    // its status copy.
    AppendWarningMessage(text);
    if (!m_OptimizeForConsoleOutput)
        AppendStatusMessage(text, delay);
}

void vovSession::AppendErrorAndStatusMessage(const std::string& text, int delay)
{
    AppendErrorMessage(text);
    if (!m_OptimizeForConsoleOutput)
        AppendStatusMessage(text, delay);
}

void vovSession::AppendErrorAndStatusMessage(const std::string& text, const UCS2String& file, int line,
                                             int column)
{
    AppendErrorMessage(text, file, line, column);
    if (!m_OptimizeForConsoleOutput)
        AppendStatusMessage(text, 0);
}
// ---------------------------------------------------------------------------
// Taking messages

namespace
{

// Where a record stands among all of the session's: by timestamp, and among
// equal timestamps by the order in which the records were added. An empty
// list stands after every record.
using OrderKey = std::pair<std::int64_t, std::uint64_t>;

template <class T> OrderKey KeyOfFront(const std::deque<T>& list)
{
    if (list.empty())
        return {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
    // Records are added at the back under the message mutex, so the front has the lowest sequence
    // number of its list.
    return {list.front().m_TimeStamp, list.front().m_Sequence};
}

} // namespace

// Takes one record from whichever list has the smallest front key. With generic (100, 5), status
// (100, 4) and console (120, 3), the status record goes first: its timestamp ties with the generic
// one and its sequence number is lower.
bool vovSession::GetNextCombinedMessage(MessageType& type, std::string& text)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_GenericMessages.empty() && m_StatusMessages.empty() && m_ConsoleMessages.empty())
        return false;
    const OrderKey kG = KeyOfFront(m_GenericMessages);
    const OrderKey kS = KeyOfFront(m_StatusMessages);
    const OrderKey kC = KeyOfFront(m_ConsoleMessages);
    // The oldest record comes first (the session numbers every record, so
    // keys do not tie). An empty list never wins: at least one is not.
    if (!m_GenericMessages.empty() && kG <= kS && kG <= kC)
    {
        type = m_GenericMessages.front().m_Type;
        text = m_GenericMessages.front().m_Message;
        m_GenericMessages.pop_front();
    }
    else if (!m_StatusMessages.empty() && kS <= kC)
    {
        type = m_StatusMessages.front().m_Type;
        text = m_StatusMessages.front().m_Message;
        m_StatusMessages.pop_front();
    }
    else
    {
        // The console list cannot be empty here: its key would then be the largest possible, and a
        // branch above would have taken a record.
        type = m_ConsoleMessages.front().m_Type;
        text = m_ConsoleMessages.front().m_Message;
        m_ConsoleMessages.pop_front();
    }
    return true;
}

// Merges errors, warnings and console lines by age. Status records are passed over and stay
// queued.
bool vovSession::GetNextNonStatusMessage(MessageType& type, std::string& text, UCS2String& file, int& line,
                                         int& column)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_GenericMessages.empty() && m_ConsoleMessages.empty())
        return false;
    const bool takeConsole =
        !m_ConsoleMessages.empty() &&
        (m_GenericMessages.empty() || KeyOfFront(m_ConsoleMessages) <= KeyOfFront(m_GenericMessages));
    if (takeConsole)
    {
        type = m_ConsoleMessages.front().m_Type;
        text = m_ConsoleMessages.front().m_Message;
        // Console lines have no location, so the caller's variables are reset rather than left
        // with that of an earlier message.
        file.clear();
        line = 0;
        column = 0;
        m_ConsoleMessages.pop_front();
    }
    else
    {
        // m refers into the list, so the record may be removed only after all its fields are
        // copied.
        const GenericMessage& m = m_GenericMessages.front();
        type = m.m_Type;
        text = m.m_Message;
        file = m.m_Filename;
        line = m.m_Line;
        column = m.m_Column;
        m_GenericMessages.pop_front();
    }
    return true;
}

bool vovSession::GetNextNonStatusMessage(MessageType& type, std::string& text, std::string& file, int& line,
                                         int& column)
{
    UCS2String wide;
    if (!GetNextNonStatusMessage(type, text, wide, line, column))
        return false;
    file = QELMS_UCS2toASCIIString(wide);
    return true;
}

bool vovSession::GetNextNonStatusMessage(MessageType& type, std::string& text)
{
    // The location is dropped for good, since the record leaves the list with this call.
    UCS2String file;
    int line = 0;
    int column = 0;
    return GetNextNonStatusMessage(type, text, file, line, column);
}

// Gives the whole record, with its delay and frame data. It draws on the same list as
// GetNextCombinedMessage, so each record reaches only one of the two.
bool vovSession::GetNextStatusMessage(StatusMessage& message)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_StatusMessages.empty())
        return false;
    message = m_StatusMessages.front();
    m_StatusMessages.pop_front();
    return true;
}

bool vovSession::GetNextGenericMessage(GenericMessage& message)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_GenericMessages.empty())
        return false;
    message = m_GenericMessages.front();
    m_GenericMessages.pop_front();
    return true;
}

bool vovSession::GetNextConsoleMessage(MessageBase& message)
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    if (m_ConsoleMessages.empty())
        return false;
    message = m_ConsoleMessages.front();
    m_ConsoleMessages.pop_front();
    return true;
}

void vovSession::ClearStatusMessages()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    // Only the queued records go; m_StatusLineMessage keeps its text.
    m_StatusMessages.clear();
    NotifyEvent(EventStatusListCleared);
}

std::string vovSession::GetStatusLineMessage()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    return m_StatusLineMessage;
}

UCS2String vovSession::GetInputFilename()
{
    // SetOptions writes this name under the same mutex, and the returned copy is made before the
    // lock is released.
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    return m_InputFilename;
}

UCS2String vovSession::GetOutputFilename()
{
    std::lock_guard<std::mutex> lock(m_MessageMutex);
    return m_OutputFilename;
}

void vovSession::SetMaxStatusMessages(int max)
{
    // A list already over the new limit is cut at its next append, not here.
    m_MaxStatusMessages = max;
}

void vovSession::SetMaxGenericMessages(int max)
{
    m_MaxGenericMessages = max;
}

void vovSession::SetMaxConsoleMessages(int max)
{
    m_MaxConsoleMessages = max;
}

} // namespace vov
