/*
 * Supplies the POSIX side of a session: temporary files, timestamps, the critical-error notice and
 * file-access checks. Timestamps flow from ReadClockMilliseconds through NextTimestamp, whose last
 * value and offset live in the session under one mutex. The shell-out class stores the command it
 * is given but starts no process, so its process state stays at "not running" and its other
 * methods give fixed answers that fit this.
 */
#include "vov/unix/vovmacsession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "base/tempfolder.h"
#include "base/unicode.h"

namespace vovPlatform
{

// The cast drops the fraction of a millisecond, so calls close together can return the same value.
std::int64_t ReadClockMilliseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Both state values belong to the caller, which must serialise calls. With last 1000 and offset 0,
// a reading of 990 returns 1000 and sets the offset to 10; a later reading of 995 then gives 1005,
// so time moves on from the held value. Equal results may repeat.
std::int64_t NextTimestamp(std::int64_t reading, std::int64_t& lastTimestamp, std::int64_t& timestampOffset)
{
    const std::int64_t candidate = reading + timestampOffset;
    if (candidate < lastTimestamp)
    {
        timestampOffset = lastTimestamp - reading;
        return lastTimestamp;
    }
    lastTimestamp = candidate;
    return candidate;
}

vovMacSession::vovMacSession(int id) : vov::vovSession(id), m_LastTimestamp(0), m_TimestampOffset(0) {}

vovMacSession::~vovMacSession() {}

qel_base::UCS2String vovMacSession::GetTemporaryPath() const
{
    qel_base::UCS2String wide;
    qel_base::UTF8toUCS2(qel_base::TemporaryFolder(), wide); // the folder is valid UTF-8
    return wide;
}

qel_base::UCS2String vovMacSession::CreateTemporaryFile() const
{
    return qel_base::MakeTemporaryFileName("qeltempfile");
}

void vovMacSession::DeleteTemporaryFile(const qel_base::UCS2String& filename) const
{
    // CreateTemporaryFile returns the empty text on failure, so its result can be passed here
    // unchecked.
    if (filename.empty())
        return;
    const std::string name = qel_base::UCS2toUTF8(filename);
    // A name cut short by a zero unit would name another file.
    if (name.find('\0') != std::string::npos)
        return;
    (void)unlink(name.c_str());
}

std::int64_t vovMacSession::GetTimestamp() const
{
    // The clock is read while the lock is held. Read before it, an older reading could arrive
    // after a newer one and push the offset up for all later timestamps.
    std::lock_guard<std::mutex> lock(m_TimestampMutex);
    return NextTimestamp(ReadClockMilliseconds(), m_LastTimestamp, m_TimestampOffset);
}

void vovMacSession::NotifyCriticalError(const char* text, const char*, int)
{
    // Null text is printed as empty, because passing null for %s is undefined.
    std::fprintf(stderr, "QelTrace Critical Error: %s", text != nullptr ? text : "");
    std::fflush(stderr);
}

bool vovMacSession::RequestNewOutputPath(int, const std::string&, const qel_base::UCS2String&,
                                         qel_base::UCS2String&)
{
    return false;
}

void vovMacSession::WorkerThreadStartup() {}

void vovMacSession::WorkerThreadShutdown() {}

bool vovMacSession::TestAccessAllowed(const qel_base::Path& file, bool isWrite)
{
    // An unqualified call would pick this same overload and recurse without end; the const base
    // pointer leads to the session's own check.
    return static_cast<const vov::vovSession*>(this)->TestAccessAllowed(file, isWrite);
}

bool vovMacSession::TestPath(const qel_base::Path& path, const qel_base::Path& folder, bool recursive) const
{
    if (!path.HasVolume() || !folder.HasVolume())
        return false;
    if (!StrCompare(path.GetVolume(), folder.GetVolume()))
        return false;
    const auto& pathFolders = path.GetAllFolders();
    const auto& folderFolders = folder.GetAllFolders();
    if (folderFolders.size() < pathFolders.size())
        return false;
    auto p = pathFolders.begin();
    for (auto f = folderFolders.begin(); p != pathFolders.end(); ++p, ++f)
        if (!StrCompare(*p, *f))
            return false;
    if (folderFolders.size() == pathFolders.size())
        return true;
    return recursive;
}

// Compares code units as they are, without case folding. Lengths matter only once the common part
// matches: "ab" and "abc" differ by length alone.
bool vovMacSession::StrCompare(const qel_base::UCS2String& lhs, const qel_base::UCS2String& rhs) const
{
    const std::size_t common = std::min(lhs.size(), rhs.size());
    for (std::size_t i = 0; i < common; ++i)
        if (lhs[i] != rhs[i])
            return true;
    return lhs.size() != rhs.size();
}

MacShelloutProcessing::MacShelloutProcessing(const QELMS_Object& opts, const std::string& scene,
                                             unsigned int width, unsigned int height)
    : qel_frontend::ShelloutProcessing(opts, scene, width, height), m_ProcessRunning(false), m_ReturnCode(0)
{
}

MacShelloutProcessing::~MacShelloutProcessing() {}

bool MacShelloutProcessing::ShelloutsSupported()
{
    return true;
}

int MacShelloutProcessing::ProcessID()
{
    return 0;
}

bool MacShelloutProcessing::ExecuteCommand(const std::string& cmd, const std::string& params)
{
    // A command still running would be collected before its record is overwritten.
    if (m_ProcessRunning)
        (void)CollectCommand();
    m_LastCommand = cmd;
    m_LastParameters = params;
    m_ReturnCode = 0;
    // Nothing is started.
    return m_ProcessRunning;
}

bool MacShelloutProcessing::KillCommand(int, bool)
{
    return true;
}

bool MacShelloutProcessing::CommandRunning()
{
    return false;
}

int MacShelloutProcessing::CollectCommand(std::string&)
{
    return CollectCommand();
}

int MacShelloutProcessing::CollectCommand()
{
    // No method sets m_ProcessRunning to true, so the result is -2 and not the stored return code.
    if (!m_ProcessRunning)
        return -2;
    return m_ReturnCode;
}

bool MacShelloutProcessing::CommandPermitted(const std::string&, const std::string&)
{
    return false;
}

} // namespace vovPlatform
