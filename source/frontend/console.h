// The front end's console: a word-wrapping text buffer whose complete lines
// go to the platform's Output.
#ifndef QEL_FRONTEND_CONSOLE_H
#define QEL_FRONTEND_CONSOLE_H

#include <string>

#include "base/textstreambuffer.h"

namespace qel_frontend
{

class Console : public qel_base::TextStreamBuffer
{
public:
    // A text buffer of 8192 bytes wrapping at wrapwidth columns.
    explicit Console(unsigned int wrapwidth = 80);
    ~Console() override;

    virtual void Initialise() = 0;
    // One complete line, without its line end.
    virtual void Output(const std::string& str) = 0;

protected:
    // Hands exactly chars characters of str to Output.
    void lineoutput(const char* str, unsigned int chars) override;
};

} // namespace qel_frontend

#endif
