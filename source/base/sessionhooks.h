// Services the session layer provides to the layers below it. Each is a hook
// with a default, so the base and back-end libraries work on their own; the
// session installs the real ones at start-up.
#ifndef QEL_BASE_SESSIONHOOKS_H
#define QEL_BASE_SESSIONHOOKS_H

#include <cstdint>
#include <cstdio>

#include "base/types.h"

namespace qel_base
{

struct SessionHooks
{
    // Identity of the calling thread. Default: the POSIX thread handle.
    std::uintptr_t (*threadId)();
    // File-access checks; name is a zero-terminated 16-bit string. Default:
    // every request is granted.
    bool (*allowFileRead)(const UCS2* name, unsigned int fileType);
    bool (*allowFileWrite)(const UCS2* name, unsigned int fileType);
    // Report of a critical error caught on the session worker's thread.
    // Default: "QelTrace Critical Error: %s" on the standard error stream.
    void (*notifyCriticalError)(const char* text, const char* file, int line);
};

// Installs hooks; a null member keeps the current one. Not thread-safe:
// install before other threads start.
void InstallSessionHooks(const SessionHooks& hooks);
// Restores every default.
void ResetSessionHooks();

} // namespace qel_base

namespace vovPlatform
{
std::uintptr_t GetThreadId();
void NotifyCriticalError(const char* text, const char* file, int line);
} // namespace vovPlatform

namespace vov
{
bool Allow_File_Read(const qel_base::UCS2* name, unsigned int fileType);
bool Allow_File_Write(const qel_base::UCS2* name, unsigned int fileType);
// "stdout" and "stderr" are always allowed.
bool Allow_File_Write(const char* name, unsigned int fileType);
// Opens a file with the standard file interface, converting the 16-bit name
// to UTF-8; no access check. Returns null on failure.
std::FILE* vovFOpen(const qel_base::UCS2String& name, const char* mode);
// Deletes a file named by a 16-bit string (converted to UTF-8) once the
// write-access check allows it. True when the file was removed.
bool vovRemove(const qel_base::UCS2String& name);
} // namespace vov

#endif
