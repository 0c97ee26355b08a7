// Packs the warnings, possible errors and errors of one stage (parsing,
// photons, shutdown...) with their source positions into messages for the
// front end. The error operations then throw, marking the exception as
// reported so that nobody reports it again.
//
// Texts from outside (scene text, file names) are passed as arguments of a
// fixed format such as "%s", never as the format itself.
#ifndef QEL_BACKEND_CONTROL_MESSAGEFACTORY_H
#define QEL_BACKEND_CONTROL_MESSAGEFACTORY_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/qelms.h"
#include "base/types.h"

namespace qel
{

class MessageFactory
{
public:
    // Formatted texts, prefix included, are cut to fit this buffer.
    static constexpr int kBufferSize = 1024;

    MessageFactory(unsigned int warningLevel, unsigned int languageVersion, const char* stageName,
                   QELMSAddress sourceAddress, QELMSAddress destinationAddress, int sceneId, int viewId);

    // A warning of level L (a language version x 100) is sent only while L
    // is below the language version; level 0 applies to every version.
    void Warning(unsigned int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void WarningAt(unsigned int level, const qel_base::UCS2* filename, std::int64_t line, std::int64_t column,
                   std::int64_t offset, const char* format, ...) __attribute__((format(printf, 7, 8)));

    void PossibleError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PossibleErrorAt(const qel_base::UCS2* filename, std::int64_t line, std::int64_t column,
                         std::int64_t offset, const char* format, ...) __attribute__((format(printf, 6, 7)));

    [[noreturn]] void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void ErrorAt(const qel_base::UCS2* filename, std::int64_t line, std::int64_t column,
                              std::int64_t offset, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // On behalf of an exception that stays as it is: throws a copy marked as
    // reported (sending nothing when it already was).
    [[noreturn]] void Error(const qel_base::Exception& ex, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    [[noreturn]] void ErrorAt(const qel_base::Exception& ex, const qel_base::UCS2* filename,
                              std::int64_t line, std::int64_t column, std::int64_t offset, const char* format,
                              ...) __attribute__((format(printf, 7, 8)));

    // On behalf of an exception that is marked as reported itself.
    [[noreturn]] void Error(qel_base::Exception& ex, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    [[noreturn]] void ErrorAt(qel_base::Exception& ex, const qel_base::UCS2* filename, std::int64_t line,
                              std::int64_t column, std::int64_t offset, const char* format, ...)
        __attribute__((format(printf, 7, 8)));

    // Builds and sends an error message; a null or empty file name and -1
    // numbers leave the position keys out. Returns the text.
    std::string SendError(const char* format, va_list arglist, const qel_base::UCS2* filename,
                          std::int64_t line, std::int64_t column, std::int64_t offset)
        __attribute__((format(printf, 2, 0)));

    // Replaces every line feed by a blank.
    static void CleanupString(char* str);

    unsigned int GetLanguageVersion() const { return languageVersion; }
    // The parser updates the version when the scene declares one.
    void SetLanguageVersion(unsigned int version) { languageVersion = version; }

private:
    enum class Kind
    {
        Warning,
        PossibleError,
        Error
    };

    unsigned int warningLevel;
    unsigned int languageVersion;
    const char* stageName;
    QELMSAddress sourceAddress;
    QELMSAddress destinationAddress;
    int sceneId;
    int viewId;

    bool WarningShown(unsigned int level) const;
    // Prefix, caller's text (cut to the buffer), line feeds made blanks.
    void FormatText(Kind kind, char* buffer, const char* format, va_list arglist) const
        __attribute__((format(printf, 4, 0)));
    // Sends one message; a failure to send is not reported.
    void SendMessage(Kind kind, const char* text, bool withPosition, const qel_base::UCS2* filename,
                     std::int64_t line, std::int64_t column, std::int64_t offset) const;
};

} // namespace qel

#endif
