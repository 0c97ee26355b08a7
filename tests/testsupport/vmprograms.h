// Hand-built functions for the tests of the function table and the
// interpreter: records of given words, and the text of the error a call
// throws.
#ifndef QEL_TESTS_TESTSUPPORT_VMPROGRAMS_H
#define QEL_TESTS_TESTSUPPORT_VMPROGRAMS_H

#include <functional>
#include <initializer_list>
#include <string>

#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"
#include "base/errors.h"

namespace qel_test
{

inline qel::FunctionCode Program(std::initializer_list<qel::FPUInstruction> words, const char* name = "f")
{
    qel::FunctionCode f;
    f.name = name;
    f.code.assign(words.begin(), words.end());
    return f;
}

inline qel::FUNCTION AddProgram(qel::FunctionVM& vm, std::initializer_list<qel::FPUInstruction> words,
                                const char* name = "f")
{
    qel::FunctionCode f = Program(words, name);
    return vm.AddFunction(&f);
}

// The message of the qel_base::Exception that run throws, or "" when it
// throws none.
inline std::string ErrorText(const std::function<void()>& run)
{
    try
    {
        run();
    }
    catch (const qel_base::Exception& e)
    {
        return e.what();
    }
    return "";
}

} // namespace qel_test

#endif
