// Test aid: runs a parse task to its end against the test file server and
// gathers the diagnostics the front end received from it.
#ifndef QEL_TESTS_TESTSUPPORT_PARSETASKRUN_H
#define QEL_TESTS_TESTSUPPORT_PARSETASKRUN_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "backend/parser/parser.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "testsupport/fileserver.h"
#include "testsupport/parsertext.h"

namespace qel_test
{

struct ParseTaskOutcome
{
    bool failed = false;
    // The first error, with its line and file; empty when there was none.
    std::string error;
    std::int64_t line = -1;
    std::string errorFile;
    std::vector<std::string> possible;
    std::vector<std::string> debug;
};

// Starts the task, waits for it to end and, when it failed, for its error to
// arrive. The caller still owns the task and its thread data.
inline ParseTaskOutcome RunParseTask(qel::Parser& task, FileServer& frontend)
{
    using namespace parser_messages;
    std::promise<void> done;
    task.Start([&done]() { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    ParseTaskOutcome r;
    r.failed = task.FailureCode() != 0;
    if (r.failed)
    {
        EXPECT_TRUE(frontend.WaitFor(
            [](const FileServer::MessageList& list)
            {
                for (const auto& m : list)
                    if (m.GetIdentifier() == kError)
                        return true;
                return false;
            }));
    }
    for (const auto& m : frontend.Messages())
    {
        if (m.GetIdentifier() == kError && r.error.empty())
        {
            r.error = m.GetString(qel_base::FourCC("ETxt"));
            r.line = m.TryGetLong(qel_base::FourCC("Line"), -1);
            r.errorFile =
                qel_base::UCS2toUTF8(m.TryGetUCS2String(qel_base::FourCC("File"), qel_base::UCS2String()));
        }
        else if (m.GetIdentifier() == kPossible)
            r.possible.push_back(m.GetString(qel_base::FourCC("ETxt")));
        else if (m.GetIdentifier() == kDebug)
            r.debug.push_back(m.GetString(qel_base::FourCC("ETxt")));
    }
    return r;
}

} // namespace qel_test

#endif
