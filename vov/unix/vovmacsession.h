// The concrete session of the console build and its POSIX platform services:
// temporary files, never-decreasing timestamps, the critical-error notice,
// and a shell-out class this build carries but does not use.
#ifndef VOV_UNIX_VOVMACSESSION_H
#define VOV_UNIX_VOVMACSESSION_H

#include <cstdint>
#include <mutex>
#include <string>

#include "base/path.h"
#include "base/types.h"
#include "frontend/shelloutprocessing.h"
#include "vov/vovsession.h"

namespace vovPlatform
{

// Milliseconds of the steady clock; 0 when it cannot be read.
std::int64_t ReadClockMilliseconds();

// One step of the never-decreasing timestamp: the reading plus the offset,
// unless that is below the last value returned, in which case the offset is
// moved so that this reading maps to the last value, which is returned.
std::int64_t NextTimestamp(std::int64_t reading, std::int64_t& lastTimestamp, std::int64_t& timestampOffset);

class vovMacSession : public vov::vovSession
{
public:
    explicit vovMacSession(int id);
    ~vovMacSession() override;

    // qel_base::TemporaryFolder(): the folder followed by one '/'.
    qel_base::UCS2String GetTemporaryPath() const override;
    // A new, unique, empty file in the temporary folder (mode 0600), named
    // "qeltempfile" and six unique characters; the empty text when none can
    // be created.
    qel_base::UCS2String CreateTemporaryFile() const override;
    // Deletes the file (name as UTF-8); the result is ignored.
    void DeleteTemporaryFile(const qel_base::UCS2String& filename) const override;
    // Milliseconds that never decrease. Safe to call from any thread.
    std::int64_t GetTimestamp() const override;
    // "QelTrace Critical Error: %s" on the standard error stream, without a
    // line feed; file and line are not printed.
    void NotifyCriticalError(const char* text, const char* filename, int line) override;
    // This platform never offers another output path: false.
    bool RequestNewOutputPath(int code, const std::string& reason, const qel_base::UCS2String& path,
                              qel_base::UCS2String& newPath) override;

    void WorkerThreadStartup() override;
    void WorkerThreadShutdown() override;

    // Not called anywhere. The check defers to the session's own
    // file-access check, so that this overload can never grant more.
    virtual bool TestAccessAllowed(const qel_base::Path& file, bool isWrite);
    using vov::vovSession::TestAccessAllowed;
    // Not called anywhere.
    virtual bool TestPath(const qel_base::Path& path, const qel_base::Path& folder, bool recursive) const;
    // True when the strings differ, false when they are equal.
    virtual bool StrCompare(const qel_base::UCS2String& lhs, const qel_base::UCS2String& rhs) const;

private:
    mutable std::mutex m_TimestampMutex;
    mutable std::int64_t m_LastTimestamp;
    mutable std::int64_t m_TimestampOffset;
};

// A shell-out class for a platform that runs commands. This build does not
// use it: it records the command but starts nothing.
class MacShelloutProcessing : public qel_frontend::ShelloutProcessing
{
public:
    MacShelloutProcessing(const QELMS_Object& opts, const std::string& scene, unsigned int width,
                          unsigned int height);
    ~MacShelloutProcessing() override;

    bool ShelloutsSupported() override;
    int ProcessID() override;

    const std::string& LastCommand() const { return m_LastCommand; }
    const std::string& LastParameters() const { return m_LastParameters; }

protected:
    bool ExecuteCommand(const std::string& cmd, const std::string& params) override;
    bool KillCommand(int timeout, bool force) override;
    bool CommandRunning() override;
    int CollectCommand(std::string& output) override;
    int CollectCommand() override;
    bool CommandPermitted(const std::string& cmd, const std::string& params) override;

private:
    std::string m_LastCommand;
    std::string m_LastParameters;
    bool m_ProcessRunning;
    int m_ReturnCode;
};

} // namespace vovPlatform

#endif
