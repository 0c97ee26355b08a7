// Test aid: sets an environment variable (or unsets it, for a null value)
// for the life of the object, then restores what was there before.
#ifndef QEL_TESTS_TESTSUPPORT_SCOPEDENV_H
#define QEL_TESTS_TESTSUPPORT_SCOPEDENV_H

#include <cstdlib>
#include <optional>
#include <string>

namespace qel_test
{

class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = std::string(old);
        Set(value);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() { Set(saved ? saved->c_str() : nullptr); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value)
    {
        if (value != nullptr)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> saved;
};

} // namespace qel_test

#endif
