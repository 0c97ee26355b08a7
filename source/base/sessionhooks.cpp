// Default session services and the hooks through which the session replaces
// them. The hooks are read from every thread, so each is an atomic pointer.
#include "base/sessionhooks.h"

#include <pthread.h>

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

template <typename T>
void InstallIfSet(std::atomic<T>& slot, T hook)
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

// Decodes UTF-8 into 16-bit units (characters beyond the first plane become
// surrogate pairs). A byte that does not start a well-formed sequence is
// taken as a unit of its own, so no input is rejected.
UCS2String DecodeUTF8(const char* s)
{
    UCS2String out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const std::size_t n = std::strlen(s);
    std::size_t i = 0;
    while (i < n)
    {
        const unsigned char b = p[i];
        std::uint32_t cp = b;
        std::size_t len = 1;
        std::uint32_t min = 0;
        if (b >= 0xC2 && b <= 0xDF)
        {
            len = 2;
            cp = b & 0x1F;
            min = 0x80;
        }
        else if (b >= 0xE0 && b <= 0xEF)
        {
            len = 3;
            cp = b & 0x0F;
            min = 0x800;
        }
        else if (b >= 0xF0 && b <= 0xF4)
        {
            len = 4;
            cp = b & 0x07;
            min = 0x10000;
        }
        bool ok = len > 1 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k)
        {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok)
        {
            out.push_back(static_cast<UCS2>(b));
            ++i;
            continue;
        }
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out.push_back(static_cast<UCS2>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<UCS2>(0xDC00 + (cp & 0x3FF)));
        }
        else
        {
            out.push_back(static_cast<UCS2>(cp));
        }
        i += len;
    }
    return out;
}

void AppendUTF8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Encodes 16-bit units as UTF-8; surrogate pairs join into one character, a
// lone surrogate is encoded as its own value so that distinct names stay
// distinct.
std::string EncodeUTF8(const UCS2String& s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        std::uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (std::uint32_t(s[i + 1]) - 0xDC00);
            ++i;
        }
        AppendUTF8(out, cp);
    }
    return out;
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
    const qel_base::UCS2String wide = qel_base::DecodeUTF8(name);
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
    const std::string bytes = qel_base::EncodeUTF8(name);
    return std::fopen(bytes.c_str(), mode);
}

} // namespace vov
