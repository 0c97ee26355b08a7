// The fixed console texts: option summaries, statistics tables, times,
// warnings, errors, debug lines and the connect banner, printed into any
// text buffer (the console or a console-stream file). A missing attribute
// takes its default; a missing statistics counter counts as 0.
#ifndef QEL_FRONTEND_MESSAGE2CONSOLE_H
#define QEL_FRONTEND_MESSAGE2CONSOLE_H

#include <string>

#include "base/qelmscpp.h"
#include "base/textstreambuffer.h"

namespace qel_frontend
{

namespace Message2Console
{

// The connect reply: version line, banner text, credits and support
// libraries.
void InitInfo(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);

void ParserOptions(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void AnimationOptions(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void RenderOptions(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
// Throws qel_base::Exception "Unknown gamma mode in OutputOptions()" for a
// display gamma mode other than 1, 2 or 3.
void OutputOptions(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);

void ParserStatistics(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void RenderStatistics(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void ParserTime(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void RenderTime(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);

// Warning and Error print on stream 6, FatalError on stream 3 (with the
// lines of the file before the error's offset). A missing or over-long
// "ETxt" throws qel_base::Exception.
void Warning(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void Error(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void FatalError(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void DebugInfo(const QELMS_Object& cppmsg, qel_base::TextStreamBuffer* tsb);
void FileMessage(qel_base::TextStreamBuffer* tsb, int stream, const QELMS_Object& cppmsg);

// ".On " or ".Off" for a boolean option, for defval when it is missing.
const char* GetOptionSwitchString(const QELMS_Object& cppmsg, QELMSType key, bool defval = false);
// The default is a state, not a word: a text would silently convert to true.
const char* GetOptionSwitchString(const QELMS_Object& cppmsg, QELMSType key, const char* defval) = delete;
// The elapsed time "%3d:%02d:%02d" of the object's "ReaT" milliseconds; the
// key is not consulted.
std::string GetProgressTime(const QELMS_Object& cppmsg, QELMSType key);

// Print nothing.
void RenderDone(qel_base::TextStreamBuffer* tsb, const QELMS_Object& cppmsg);
void Progress(qel_base::TextStreamBuffer* tsb, const QELMS_Object& cppmsg);

} // namespace Message2Console

} // namespace qel_frontend

#endif
