// POSIX forms of the base services' platform hooks: sleeping, task-thread
// start and clean-up, the elapsed-time timer and path splitting.
#include "base/platform.h"

#include <chrono>
#include <ctime>

namespace qel_base
{

void Delay(unsigned int msec)
{
    timespec span;
    span.tv_sec = static_cast<time_t>(msec / 1000);
    span.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
    // A signal may end the sleep early; it is not resumed.
    nanosleep(&span, nullptr);
}

void vovSysThreadStartup() {}

void vovSysThreadCleanup() {}

namespace
{

struct Reading
{
    std::int64_t sec;
    std::int32_t nsec;
};

Reading RealNow()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return Reading{static_cast<std::int64_t>(ns / 1000000000), static_cast<std::int32_t>(ns % 1000000000)};
}

// CPU time consumed by the calling thread.
Reading CPUNow()
{
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return Reading{0, 0};
    return Reading{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

// Milliseconds from `from` to `to`, truncated toward zero.
std::int64_t MillisecondsBetween(std::int64_t fromSec, std::int32_t fromNsec, const Reading& to)
{
    const std::int64_t ns = (to.sec - fromSec) * 1000000000 + (std::int64_t(to.nsec) - fromNsec);
    return ns / 1000000;
}

} // namespace

vovTimer::vovTimer(bool CPUTimeIsThreadOnly)
    : m_WallTimeOffset(0), m_CPUTimeOffset(0),
      m_ThreadTimeOnly(CPUTimeIsThreadOnly), m_WallTimeStart{0, 0}, m_CPUTimeStart{0, 0}
{
    Reset();
}

vovTimer::~vovTimer() {}

void vovTimer::Reset()
{
    // Two readings start the clocks; two more measure what one reading costs.
    const Reading realStart = RealNow();
    const Reading cpuStart = CPUNow();
    m_WallTimeStart = Stamp{realStart.sec, realStart.nsec};
    m_CPUTimeStart = Stamp{cpuStart.sec, cpuStart.nsec};
    m_WallTimeOffset = MillisecondsBetween(m_WallTimeStart.sec, m_WallTimeStart.nsec, RealNow());
    m_CPUTimeOffset = MillisecondsBetween(m_CPUTimeStart.sec, m_CPUTimeStart.nsec, CPUNow());
}

std::int64_t vovTimer::ElapsedRealTime() const
{
    return GetWallTime() - m_WallTimeOffset;
}

std::int64_t vovTimer::ElapsedCPUTime() const
{
    return GetCPUTime() - m_CPUTimeOffset;
}

std::int64_t vovTimer::GetWallTime() const
{
    return MillisecondsBetween(m_WallTimeStart.sec, m_WallTimeStart.nsec, RealNow());
}

std::int64_t vovTimer::GetCPUTime() const
{
    return MillisecondsBetween(m_CPUTimeStart.sec, m_CPUTimeStart.nsec, CPUNow());
}

bool vovParsePathString(const UCS2String& path, UCS2String& volume, std::list<UCS2String>& folders,
                        UCS2String& filename)
{
    if (path.empty())
        return true;

    if (path.front() == u'/')
        volume.assign(1, u'/');

    UCS2String component;
    for (UCS2 unit : path)
    {
        if (unit == u'/')
        {
            if (!component.empty())
                folders.push_back(component);
            component.clear();
        }
        else
        {
            component.push_back(unit);
        }
    }
    filename = component;
    return true;
}

} // namespace qel_base
