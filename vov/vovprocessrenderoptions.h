// The render option processor of a session: option errors become error
// messages (and status lines) of the session and fail it.
#ifndef VOV_VOVPROCESSRENDEROPTIONS_H
#define VOV_VOVPROCESSRENDEROPTIONS_H

#include "frontend/processrenderoptions.h"

namespace vov
{

class vovSession;

class vovProcessRenderOptions : public qel_frontend::ProcessRenderOptions
{
public:
    explicit vovProcessRenderOptions(vovSession* session);
    ~vovProcessRenderOptions() override;

    // Each formats into 1024 bytes, cuts the text to 1021 characters, appends
    // it as an error message (and, unless the session is optimised for
    // console output, as a status message), and sets the session failed.
    // ParseErrorAt gives the error the stream's name and line.
    void ParseError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void ParseErrorAt(qel_base::ITextStream* file, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void WriteError(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    // Longest reported text.
    static constexpr unsigned int kMaxErrorText = 1021;

protected:
    vovSession* m_Session;
};

} // namespace vov

#endif
