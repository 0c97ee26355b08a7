#include "frontend/console.h"

namespace qel_frontend
{

Console::Console(unsigned int wrapwidth) : qel_base::TextStreamBuffer(8192, wrapwidth) {}

Console::~Console() {}

void Console::lineoutput(const char* str, unsigned int chars)
{
    Output(str != nullptr ? std::string(str, chars) : std::string());
}

} // namespace qel_frontend
