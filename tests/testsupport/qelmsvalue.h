// Test aid: a message-system value owned by a test (the message system's own
// owner, so a value left "LOCK"ed is freed too), whose address is the
// value's, so that &x hands it to the C functions.
#ifndef QEL_TESTS_TESTSUPPORT_QELMSVALUE_H
#define QEL_TESTS_TESTSUPPORT_QELMSVALUE_H

#include "base/qelms.h"

namespace qel_test
{

inline QELMSData Empty()
{
    return {kQELMSType_Null, 0, nullptr};
}

struct Value : QELMSValueOwner
{
    QELMSData* operator&() { return &value; }
};

} // namespace qel_test

#endif
