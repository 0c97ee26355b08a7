// Default session services and the hooks through which the session replaces
// them. The hooks are read from every thread, so each is an atomic pointer.
#include "base/sessionhooks.h"
#include "base/unicode.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace qel_base
{

namespace
{

std::uintptr_t DefaultThreadId()
{
    return static_cast<std::uintptr_t>(pthread_self());
}

bool DefaultAllowFile(const UCS2*, unsigned int)
{
    return true;
}

void DefaultNotifyCriticalError(const char* text, const char*, int)
{
    std::fprintf(stderr, "QelTrace Critical Error: %s", text != nullptr ? text : "");
    std::fflush(stderr);
}

std::atomic<std::uintptr_t (*)()> gThreadId{DefaultThreadId};
std::atomic<bool (*)(const UCS2*, unsigned int)> gAllowFileRead{DefaultAllowFile};
std::atomic<bool (*)(const UCS2*, unsigned int)> gAllowFileWrite{DefaultAllowFile};
std::atomic<void (*)(const char*, const char*, int)> gNotifyCriticalError{DefaultNotifyCriticalError};

template <typename T> void InstallIfSet(std::atomic<T>& slot, T hook)
{
    if (hook != nullptr)
        slot.store(hook, std::memory_order_release);
}

bool IsStandardStream(const UCS2* name)
{
    static const UCS2 kStdout[] = u"stdout";
    static const UCS2 kStderr[] = u"stderr";
    const std::u16string_view n(name);
    return n == kStdout || n == kStderr;
}

} // namespace

void InstallSessionHooks(const SessionHooks& hooks)
{
    InstallIfSet(gThreadId, hooks.threadId);
    InstallIfSet(gAllowFileRead, hooks.allowFileRead);
    InstallIfSet(gAllowFileWrite, hooks.allowFileWrite);
    InstallIfSet(gNotifyCriticalError, hooks.notifyCriticalError);
}

void ResetSessionHooks()
{
    gThreadId.store(DefaultThreadId, std::memory_order_release);
    gAllowFileRead.store(DefaultAllowFile, std::memory_order_release);
    gAllowFileWrite.store(DefaultAllowFile, std::memory_order_release);
    gNotifyCriticalError.store(DefaultNotifyCriticalError, std::memory_order_release);
}

} // namespace qel_base

namespace vovPlatform
{

std::uintptr_t GetThreadId()
{
    return qel_base::gThreadId.load(std::memory_order_acquire)();
}

void NotifyCriticalError(const char* text, const char* file, int line)
{
    qel_base::gNotifyCriticalError.load(std::memory_order_acquire)(text, file, line);
}

} // namespace vovPlatform

namespace vov
{

bool Allow_File_Read(const qel_base::UCS2* name, unsigned int fileType)
{
    if (name == nullptr)
        return false;
    return qel_base::gAllowFileRead.load(std::memory_order_acquire)(name, fileType);
}

bool Allow_File_Write(const qel_base::UCS2* name, unsigned int fileType)
{
    if (name == nullptr)
        return false;
    if (qel_base::IsStandardStream(name))
        return true;
    return qel_base::gAllowFileWrite.load(std::memory_order_acquire)(name, fileType);
}

bool Allow_File_Write(const char* name, unsigned int fileType)
{
    if (name == nullptr)
        return false;
    if (std::strcmp(name, "stdout") == 0 || std::strcmp(name, "stderr") == 0)
        return true;
    // A name that is not valid UTF-8 names no file the policy could allow.
    qel_base::UCS2String wide;
    if (!qel_base::UTF8toUCS2(name, wide))
        return false;
    return qel_base::gAllowFileWrite.load(std::memory_order_acquire)(wide.c_str(), fileType);
}

std::FILE* vovFOpen(const qel_base::UCS2String& name, const char* mode)
{
    if (mode == nullptr)
        return nullptr;
    // A name with an embedded zero unit would be cut short by the file system
    // and open a different file than the one named.
    if (name.find(u'\0') != qel_base::UCS2String::npos)
        return nullptr;
    const std::string bytes = qel_base::UCS2toUTF8(name);
    return std::fopen(bytes.c_str(), mode);
}

bool vovRemove(const qel_base::UCS2String& name)
{
    if (name.empty() || name.find(u'\0') != qel_base::UCS2String::npos)
        return false;
    // Deleting is writing: the same policy applies. The file type is not
    // known here and the checks do not use it.
    if (!Allow_File_Write(name.c_str(), 0))
        return false;
    const std::string bytes = qel_base::UCS2toUTF8(name);
    return ::unlink(bytes.c_str()) == 0;
}

} // namespace vov
