// A console stream's output file: a word-wrapping text buffer whose lines are
// written to a text file, which is flushed after every line.
#ifndef QEL_FRONTEND_FILETEXTSTREAMBUFFER_H
#define QEL_FRONTEND_FILETEXTSTREAMBUFFER_H

#include <memory>

#include "base/textstream.h"
#include "base/textstreambuffer.h"
#include "base/types.h"

namespace qel_frontend
{

class FileTextStreamBuffer : public qel_base::TextStreamBuffer
{
public:
    // Opens the file as a text output stream (file type 17), appending when
    // asked; raises the text stream's exception (code -8) when it cannot.
    FileTextStreamBuffer(const qel_base::UCS2* filename, bool append = false);
    // Passes the buffered text on, then flushes and closes the file.
    ~FileTextStreamBuffer() override;

protected:
    void lineoutput(const char* str, unsigned int chars) override;

private:
    std::unique_ptr<qel_base::OTextStream> stream;
};

} // namespace qel_frontend

#endif
