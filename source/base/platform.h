// Platform hooks that portable code calls: sleeping, per-thread start and
// clean-up, the elapsed-time timer and path splitting.
#ifndef QEL_BASE_PLATFORM_H
#define QEL_BASE_PLATFORM_H

#include <cstdint>
#include <list>

#include "base/types.h"

namespace qel_base
{

// Suspends the calling thread for the given milliseconds.
void Delay(unsigned int msec);

// Called by every task thread when it starts and just before it ends.
void vovSysThreadStartup();
void vovSysThreadCleanup();

// Elapsed real time (steady clock) and CPU time (the CPU clock of the thread
// that constructed or last reset the timer; read it on that thread), in ms.
class vovTimer
{
public:
    explicit vovTimer(bool CPUTimeIsThreadOnly = false);
    ~vovTimer();

    std::int64_t ElapsedRealTime() const;
    std::int64_t ElapsedCPUTime() const;
    std::int64_t GetWallTime() const;
    std::int64_t GetCPUTime() const;
    bool HasValidCPUTime() const { return true; }
    void Reset();

private:
    struct Stamp
    {
        std::int64_t sec;
        std::int32_t nsec;
    };

    std::int64_t m_WallTimeOffset;
    std::int64_t m_CPUTimeOffset;
    bool m_ThreadTimeOnly;
    Stamp m_WallTimeStart;
    Stamp m_CPUTimeStart;
};

// Splits a path into volume, folders (appended to) and file name.
bool vovParsePathString(const UCS2String& path, UCS2String& volume, std::list<UCS2String>& folders,
                        UCS2String& filename);

} // namespace qel_base

#endif
