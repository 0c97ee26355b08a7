// Test aid: a message context on the test thread that stands in for the
// front end and keeps a copy of every message of the classes it listens to.
#ifndef QEL_TESTS_TESTSUPPORT_MESSAGECOLLECTOR_H
#define QEL_TESTS_TESTSUPPORT_MESSAGECOLLECTOR_H

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <vector>

#include "base/qelms.h"
#include "base/qelmscpp.h"

namespace qel_test
{

class MessageCollector
{
public:
    explicit MessageCollector(std::initializer_list<QELMSType> classes)
    {
        EXPECT_EQ(QELMS_OpenContext(&context), 0);
        EXPECT_EQ(QELMS_GetContextAddress(context, &address), 0);
        for (QELMSType c : classes)
            EXPECT_EQ(QELMS_InstallReceiver(context, &Collect, c, kQELMSType_WildCard, this), 0);
    }

    ~MessageCollector()
    {
        Drain();
        QELMS_CloseContext(context);
    }

    MessageCollector(const MessageCollector&) = delete;
    MessageCollector& operator=(const MessageCollector&) = delete;

    QELMSContext Context() const { return context; }
    QELMSAddress Address() const { return address; }

    // Handles everything already queued.
    void Drain()
    {
        while (QELMS_ProcessMessages(context, false, false) == 1)
        {
        }
    }

    // Handles messages until count have arrived or five seconds have passed.
    bool WaitFor(std::size_t count)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (messages.size() < count && std::chrono::steady_clock::now() < giveUp)
            QELMS_ProcessMessages(context, true, true);
        return messages.size() >= count;
    }

    std::vector<QELMS_Message> messages;

private:
    QELMSContext context = nullptr;
    QELMSAddress address = QELMSInvalidAddress;

    static int Collect(QELMSObject* msg, QELMSObject*, int, void* self)
    {
        QELMSObject copy{kQELMSType_Null, 0, nullptr};
        if (QELMSObject_Copy(msg, &copy) == 0)
            static_cast<MessageCollector*>(self)->messages.emplace_back(copy);
        return 0;
    }
};

} // namespace qel_test

#endif
