// Test aid: makes an allocation of the message system fail, counted from
// now (0 fails the next one), for the life of the object.
#ifndef QEL_TESTS_TESTSUPPORT_FAILINGALLOCATION_H
#define QEL_TESTS_TESTSUPPORT_FAILINGALLOCATION_H

#include "base/qelms.h"

namespace qel_test
{

class FailAllocation
{
public:
    explicit FailAllocation(int after)
    {
        AllocationsLeft() = after;
        qelms_internal::SetAllocationFailureHook(&Countdown);
    }
    ~FailAllocation()
    {
        qelms_internal::SetAllocationFailureHook(nullptr);
        AllocationsLeft() = -1;
    }
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;

private:
    static int& AllocationsLeft()
    {
        static int left = -1;
        return left;
    }
    static bool Countdown()
    {
        int& left = AllocationsLeft();
        return left >= 0 && left-- == 0;
    }
};

} // namespace qel_test

#endif
