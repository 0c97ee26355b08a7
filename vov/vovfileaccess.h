// The session's file-access checks and the policy they apply.
//
// Reading is allowed everywhere. Writing is allowed below the working folder,
// below the folder of the output image and below the temporary folder;
// "stdout" and "stderr" are always allowed; every other write is refused.
// Names are compared as the file system sees them: converted to UTF-8, made
// absolute, with ".", ".." and symbolic links resolved wherever the file or
// one of its folders exists.
//
// The base services call vov::Allow_File_Read and vov::Allow_File_Write
// (base/sessionhooks.h) through hooks; InstallFileAccessChecks points those
// hooks at the checks below, which consult the current policy. The session
// owns its policy and makes it current while it runs.
#ifndef VOV_VOVFILEACCESS_H
#define VOV_VOVFILEACCESS_H

#include <memory>
#include <mutex>
#include <string>

#include "base/path.h"
#include "base/sessionhooks.h"
#include "base/types.h"

namespace vov
{

class vovFileAccessPolicy
{
public:
    // Working folder: the process's current one at each check. Temporary
    // folder: qel_base::TemporaryFolder(). No output folder.
    vovFileAccessPolicy();

    vovFileAccessPolicy(const vovFileAccessPolicy&) = delete;
    vovFileAccessPolicy& operator=(const vovFileAccessPolicy&) = delete;

    // Each folder is resolved when it is set (relative ones against the
    // current working folder), so a link swapped in later cannot move it.
    // An empty folder clears the setting; for the working folder that means
    // the process's current one again. A folder that cannot be resolved (or
    // has a zero unit) grants nothing and gives false.
    bool SetWorkingFolder(const qel_base::UCS2String& folder);
    bool SetOutputFolder(const qel_base::UCS2String& folder);
    bool SetTemporaryFolder(const qel_base::UCS2String& folder);
    // The output folder becomes the folder of this file (the current
    // working folder for a bare file name); an empty name clears it.
    bool SetOutputFile(const qel_base::UCS2String& fileName);

    // Whether the file may be opened for reading (isWrite false) or created,
    // written or deleted (isWrite true). A name with a zero unit, which the
    // file system would cut short, is refused both ways. Thread-safe.
    bool TestAccessAllowed(const qel_base::Path& path, bool isWrite) const;
    bool TestAccessAllowed(const qel_base::UCS2String& name, bool isWrite) const;
    // A zero-terminated name; null is refused.
    bool TestAccessAllowed(const qel_base::UCS2* name, bool isWrite) const;

private:
    enum WorkingMode
    {
        ProcessFolder, // the process's current working folder
        FixedFolder,   // m_WorkingFolder
        NoFolder       // a folder was set that did not resolve
    };

    mutable std::mutex m_Mutex;
    // Resolved absolute folders as UTF-8, without a trailing '/' ("" is the
    // root); each is used only when its mode or flag says so.
    std::string m_WorkingFolder;
    std::string m_OutputFolder;
    std::string m_TemporaryFolder;
    WorkingMode m_WorkingMode;
    bool m_HasOutputFolder;
    bool m_HasTemporaryFolder;
};

// The policy the checks consult; null when no session is running. Setting
// and reading are thread-safe, and a check keeps the policy it read alive
// until it returns.
void SetCurrentFileAccessPolicy(std::shared_ptr<const vovFileAccessPolicy> policy);
std::shared_ptr<const vovFileAccessPolicy> GetCurrentFileAccessPolicy();

// The checks the hooks call. "stdout" and "stderr" are writable without a
// policy; any other check without one raises vovCriticalError "connection to
// backend has been terminated". A null name is refused. The file type is not
// used.
bool SessionAllowFileRead(const qel_base::UCS2* name, unsigned int fileType);
bool SessionAllowFileWrite(const qel_base::UCS2* name, unsigned int fileType);

// Points the base services' file-access hooks at the checks above; the other
// hooks stay as they are. Call before other threads start;
// qel_base::ResetSessionHooks restores the allow-all defaults.
void InstallFileAccessChecks();

// The byte-name form of the read check: the name is read as UTF-8 and
// checked like the 16-bit form; a name that is not valid UTF-8 is refused.
bool Allow_File_Read(const char* name, unsigned int fileType);

} // namespace vov

#endif
