// The session's file-access checks: the write policy, the current policy
// and the hooks through which the base services reach it.
#include "vov/vovfileaccess.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/tempfolder.h"
#include "base/unicode.h"

namespace vov
{

namespace
{

// Symbolic links followed in one name before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

bool IsStandardStreamName(std::u16string_view name)
{
    return name == u"stdout" || name == u"stderr";
}

bool HasZeroUnit(const qel_base::UCS2String& name)
{
    return name.find(u'\0') != qel_base::UCS2String::npos;
}

// The current working folder as the kernel reports it (absolute, without
// links); false when it cannot be read, for instance once it was removed.
bool CurrentFolder(std::string& out)
{
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec)
        return false;
    out = cwd.native();
    if (out.empty() || out.front() != '/')
        return false;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return true;
}

bool ReadLink(const std::string& path, std::string& target)
{
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // A target that fills the buffer may have been cut short.
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size())
        return false;
    target.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

// Pushes the components of text onto the stack of names still to walk so
// that the first component ends up on top.
void PushComponents(std::vector<std::string>& pending, const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0)
    {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
        if (end > from)
            pending.emplace_back(text, from, end - from);
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// Resolves a UTF-8 name the way the kernel walks it: relative names start in
// the current working folder, "." is dropped, ".." steps back, and every
// symbolic link met in the existing part is replaced by its target. Below
// the first missing component the rest is taken by name only (with ".."
// still stepping back). The result is absolute without a trailing '/' ("" is
// the root). False when the walk cannot be completed safely: an unreadable
// working folder, a folder that cannot be examined, too many links.
bool ResolvePath(const std::string& name, std::string& resolved)
{
    resolved.clear();
    if (name.empty() || name.front() != '/')
    {
        if (!CurrentFolder(resolved))
            return false;
    }

    // The length of resolved before each of its components.
    std::vector<std::size_t> marks;
    for (std::size_t i = 0; i < resolved.size(); ++i)
        if (resolved[i] == '/')
            marks.push_back(i);

    // Components [0, real) are known to exist and not to be links.
    std::size_t real = marks.size();
    std::vector<std::string> pending;
    PushComponents(pending, name);
    int links = 0;

    while (!pending.empty())
    {
        std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == ".")
            continue;
        if (component == "..")
        {
            if (!marks.empty())
            {
                resolved.resize(marks.back());
                marks.pop_back();
            }
            if (real > marks.size())
                real = marks.size();
            continue;
        }

        marks.push_back(resolved.size());
        resolved.push_back('/');
        resolved += component;
        if (real + 1 != marks.size())
            continue; // below a missing component

        struct stat st;
        if (::lstat(resolved.c_str(), &st) != 0)
        {
            if (errno == ENOENT || errno == ENOTDIR)
                continue; // the walk goes on by name only
            return false;
        }
        if (!S_ISLNK(st.st_mode))
        {
            real = marks.size();
            continue;
        }

        if (++links > kMaxLinks)
            return false;
        std::string target;
        if (!ReadLink(resolved, target))
            return false;
        resolved.resize(marks.back());
        marks.pop_back();
        if (!target.empty() && target.front() == '/')
        {
            resolved.clear();
            marks.clear();
            real = 0;
        }
        PushComponents(pending, target);
    }
    return true;
}

// A folder setting resolved to its absolute form; false (and no folder) for
// an empty name, a name with a zero unit or one that does not resolve.
bool ResolveFolder(const qel_base::UCS2String& folder, std::string& out)
{
    out.clear();
    if (folder.empty() || HasZeroUnit(folder))
        return false;
    return ResolvePath(qel_base::UCS2toUTF8(folder), out);
}

// True when path lies strictly below folder (both as ResolvePath gives them).
bool IsBelow(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The folder the platform makes its temporary files in.
qel_base::UCS2String DefaultTemporaryFolder()
{
    qel_base::UCS2String wide;
    qel_base::UTF8toUCS2(qel_base::TemporaryFolder(), wide); // the folder is valid UTF-8
    return wide;
}

std::mutex& CurrentPolicyMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<const vovFileAccessPolicy>& CurrentPolicySlot()
{
    static std::shared_ptr<const vovFileAccessPolicy> slot;
    return slot;
}

[[noreturn]] void RaiseTerminated()
{
    throw vovCriticalError("connection to backend has been terminated", std::string(), 0);
}

} // namespace

vovFileAccessPolicy::vovFileAccessPolicy()
    : m_WorkingMode(ProcessFolder), m_HasOutputFolder(false), m_HasTemporaryFolder(false)
{
    SetTemporaryFolder(DefaultTemporaryFolder());
}

bool vovFileAccessPolicy::SetWorkingFolder(const qel_base::UCS2String& folder)
{
    std::string resolved;
    const bool ok = ResolveFolder(folder, resolved);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WorkingFolder = std::move(resolved);
    m_WorkingMode = folder.empty() ? ProcessFolder : ok ? FixedFolder : NoFolder;
    return ok || folder.empty();
}

bool vovFileAccessPolicy::SetOutputFolder(const qel_base::UCS2String& folder)
{
    std::string resolved;
    const bool ok = ResolveFolder(folder, resolved);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OutputFolder = std::move(resolved);
    m_HasOutputFolder = ok;
    return ok || folder.empty();
}

bool vovFileAccessPolicy::SetTemporaryFolder(const qel_base::UCS2String& folder)
{
    std::string resolved;
    const bool ok = ResolveFolder(folder, resolved);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TemporaryFolder = std::move(resolved);
    m_HasTemporaryFolder = ok;
    return ok || folder.empty();
}

bool vovFileAccessPolicy::SetOutputFile(const qel_base::UCS2String& fileName)
{
    if (fileName.empty())
        return SetOutputFolder(qel_base::UCS2String());
    const std::size_t slash = fileName.rfind(u'/');
    if (slash == qel_base::UCS2String::npos)
        return SetOutputFolder(u".");
    if (slash == 0)
        return SetOutputFolder(u"/");
    return SetOutputFolder(fileName.substr(0, slash));
}

bool vovFileAccessPolicy::TestAccessAllowed(const qel_base::Path& path, bool isWrite) const
{
    return TestAccessAllowed(path(), isWrite);
}

bool vovFileAccessPolicy::TestAccessAllowed(const qel_base::UCS2* name, bool isWrite) const
{
    return name != nullptr && TestAccessAllowed(qel_base::UCS2String(name), isWrite);
}

bool vovFileAccessPolicy::TestAccessAllowed(const qel_base::UCS2String& name, bool isWrite) const
{
    // The file system would stop at the zero and open another file.
    if (HasZeroUnit(name))
        return false;
    if (!isWrite)
        return true;
    if (IsStandardStreamName(name))
        return true;
    if (name.empty())
        return false;

    const std::string bytes = qel_base::UCS2toUTF8(name);
    // Longer names cannot be opened at all.
    if (bytes.size() >= PATH_MAX)
        return false;
    std::string target;
    if (!ResolvePath(bytes, target))
        return false;

    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_HasOutputFolder && IsBelow(target, m_OutputFolder))
            return true;
        if (m_HasTemporaryFolder && IsBelow(target, m_TemporaryFolder))
            return true;
        if (m_WorkingMode == FixedFolder)
            return IsBelow(target, m_WorkingFolder);
        if (m_WorkingMode == NoFolder)
            return false;
    }
    std::string working;
    return CurrentFolder(working) && IsBelow(target, working);
}

void SetCurrentFileAccessPolicy(std::shared_ptr<const vovFileAccessPolicy> policy)
{
    std::lock_guard<std::mutex> lock(CurrentPolicyMutex());
    // The previous policy ends up in the argument and is released by it,
    // unless a check still holds it.
    CurrentPolicySlot().swap(policy);
}

std::shared_ptr<const vovFileAccessPolicy> GetCurrentFileAccessPolicy()
{
    std::lock_guard<std::mutex> lock(CurrentPolicyMutex());
    return CurrentPolicySlot();
}

bool SessionAllowFileRead(const qel_base::UCS2* name, unsigned int)
{
    if (name == nullptr)
        return false;
    const std::shared_ptr<const vovFileAccessPolicy> policy = GetCurrentFileAccessPolicy();
    if (!policy)
        RaiseTerminated();
    return policy->TestAccessAllowed(qel_base::UCS2String(name), false);
}

bool SessionAllowFileWrite(const qel_base::UCS2* name, unsigned int)
{
    if (name == nullptr)
        return false;
    const qel_base::UCS2String wide(name);
    if (IsStandardStreamName(wide))
        return true;
    const std::shared_ptr<const vovFileAccessPolicy> policy = GetCurrentFileAccessPolicy();
    if (!policy)
        RaiseTerminated();
    return policy->TestAccessAllowed(wide, true);
}

void InstallFileAccessChecks()
{
    qel_base::SessionHooks hooks{};
    hooks.allowFileRead = SessionAllowFileRead;
    hooks.allowFileWrite = SessionAllowFileWrite;
    qel_base::InstallSessionHooks(hooks);
}

bool Allow_File_Read(const char* name, unsigned int fileType)
{
    if (name == nullptr)
        return false;
    // A name that is not valid UTF-8 has no 16-bit form: it is refused
    // rather than checked (and then opened) as another name.
    qel_base::UCS2String wide;
    if (!qel_base::UTF8toUCS2(name, wide))
        return false;
    return Allow_File_Read(wide.c_str(), fileType);
}

} // namespace vov
