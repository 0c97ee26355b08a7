// Test aid: an option processor (the base one or a processor built on it)
// that keeps every message it is given, formatted in full.
#ifndef QEL_TESTS_TESTSUPPORT_RECORDINGOPTIONS_H
#define QEL_TESTS_TESTSUPPORT_RECORDINGOPTIONS_H

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/processoptions.h"

namespace qel_test
{

// Overrides the processor's three error hooks so that each passes its argument list to one
// formatter, which appends the text to a public list in call order. The hooks don't call the base
// versions, and a test reads the list or searches it.
template <class Processor> class RecordingOptions : public Processor
{
public:
    using Processor::Processor;

    std::vector<std::string> messages;

    void ParseError(const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        Record(format, ap);
        va_end(ap);
    }
    void ParseErrorAt(qel_base::ITextStream*, const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        Record(format, ap);
        va_end(ap);
    }
    void WriteError(const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        Record(format, ap);
        va_end(ap);
    }

    // Matches a whole message, not a part of one.
    bool Saw(const std::string& text) const
    {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

private:
    void Record(const char* format, va_list ap)
    {
        va_list again;
        // The measuring pass uses up ap, so the second pass needs its own copy.
        va_copy(again, ap);
        const int length = std::vsnprintf(nullptr, 0, format, ap);
        std::string text(length > 0 ? std::size_t(length) : 0, '\0');
        // For "bad %d" with 12, length is 6 and 7 bytes are written, the last being the string's
        // own terminator.
        if (length > 0)
            std::vsnprintf(text.data(), text.size() + 1, format, again);
        va_end(again);
        messages.push_back(text);
    }
};

} // namespace qel_test

#endif
