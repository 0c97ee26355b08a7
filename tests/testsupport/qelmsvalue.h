// A message-system value owned by a test: freed when the test ends, even
// when it was left "LOCK"ed.
#ifndef QEL_TESTS_TESTSUPPORT_QELMSVALUE_H
#define QEL_TESTS_TESTSUPPORT_QELMSVALUE_H

#include "base/qelms.h"

namespace qel_test
{

inline QELMSData Empty()
{
    return {kQELMSType_Null, 0, nullptr};
}

struct Value
{
    QELMSData v = Empty();
    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value()
    {
        if (v.type == kQELMSType_LockedObject)
            v.type = kQELMSType_Object;
        QELMSAttr_Delete(&v);
    }
    QELMSData* operator&() { return &v; }
};

} // namespace qel_test

#endif
