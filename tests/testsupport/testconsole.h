// Test aid: a front-end console that keeps every line it outputs.
#ifndef QEL_TESTS_TESTSUPPORT_TESTCONSOLE_H
#define QEL_TESTS_TESTSUPPORT_TESTCONSOLE_H

#include <string>
#include <vector>

#include "frontend/console.h"

namespace qel_test
{

class TestConsole : public qel_frontend::Console
{
public:
    explicit TestConsole(unsigned int width = 80) : Console(width) {}

    void Initialise() override { ++initialised; }
    void Output(const std::string& str) override { lines.push_back(str); }

    // Flushes an unfinished line, then gives every line, each ended by "\n".
    std::string All()
    {
        flush();
        std::string s;
        for (const std::string& l : lines)
            s += l + "\n";
        return s;
    }

    int initialised = 0;
    std::vector<std::string> lines;
};

} // namespace qel_test

#endif
