// Test aid for renders: a front end on the test thread that collects the
// view's output and image messages, stands in as the back end's sending
// context while it lives, and reads the pixels the messages carry.
#ifndef QEL_TESTS_TESTSUPPORT_RENDERFRONTENDSTUB_H
#define QEL_TESTS_TESTSUPPORT_RENDERFRONTENDSTUB_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "backend/control/renderbackend.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/types.h"
#include "testsupport/messagecollector.h"

namespace qel_test
{

class RenderFrontend
{
public:
    RenderFrontend()
        : collector({qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kClassViewImage}),
          savedContext(qel::RenderBackend::context)
    {
        qel::RenderBackend::context = collector.Context();
    }
    ~RenderFrontend()
    {
        collector.Drain();
        qel::RenderBackend::context = savedContext;
    }

    RenderFrontend(const RenderFrontend&) = delete;
    RenderFrontend& operator=(const RenderFrontend&) = delete;

    QELMSAddress Address() const { return collector.Address(); }

    // Handles messages until count messages with the identifier have come
    // or five seconds have passed.
    bool WaitFor(QELMSType ident, std::size_t count = 1)
    {
        // One message at a time: the render may still be sending.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::size_t seen = Received(ident);
        std::size_t scanned = collector.messages.size();
        while (seen < count)
        {
            if (std::chrono::steady_clock::now() >= giveUp)
                return false;
            QELMS_ProcessMessages(collector.Context(), true, true);
            for (; scanned < collector.messages.size(); ++scanned)
                if (collector.messages[scanned].GetIdentifier() == ident)
                    ++seen;
        }
        return true;
    }

    // Messages with the identifier, after handling everything queued.
    std::vector<QELMS_Message> With(QELMSType ident)
    {
        collector.Drain();
        std::vector<QELMS_Message> out;
        for (QELMS_Message& m : collector.messages)
            if (m.GetIdentifier() == ident)
                out.push_back(m);
        return out;
    }

    // Messages with the identifier, after handling everything queued.
    std::size_t Count(QELMSType ident)
    {
        collector.Drain();
        return Received(ident);
    }

    // Messages with the identifier handled so far.
    std::size_t Received(QELMSType ident)
    {
        std::size_t n = 0;
        for (QELMS_Message& m : collector.messages)
            if (m.GetIdentifier() == ident)
                ++n;
        return n;
    }

    // Everything received so far, in arrival order.
    std::vector<QELMS_Message>& All()
    {
        collector.Drain();
        return collector.messages;
    }

    void Clear()
    {
        collector.Drain();
        collector.messages.clear();
    }

private:
    MessageCollector collector;
    QELMSContext savedContext;
};

// How often each pixel of an image was delivered, and the colours it got.
struct PixelCoverage
{
    PixelCoverage(unsigned w, unsigned h) : width(w), height(h), hits(std::size_t(w) * h, 0) {}

    // Adds a pixel-block ("PxBS") or pixel-set ("PxSe") message; colours
    // other than expected count as wrong.
    void Add(QELMS_Message& msg, const std::vector<QELMSFloat>& expected)
    {
        if (msg.GetIdentifier() == qel_base::FourCC("PxBS"))
        {
            const int left = msg.GetInt(qel_base::FourCC("Left"));
            const int top = msg.GetInt(qel_base::FourCC("Top "));
            const int right = msg.GetInt(qel_base::FourCC("Righ"));
            const int bottom = msg.GetInt(qel_base::FourCC("Bott"));
            const std::vector<QELMSFloat> data = msg.GetFloatVector(qel_base::FourCC("PBlo"));
            ASSERT_EQ(data.size(), std::size_t(right - left + 1) * std::size_t(bottom - top + 1) * 5);
            for (int y = top; y <= bottom; ++y)
                for (int x = left; x <= right; ++x)
                    Hit(x, y);
            CheckColours(data, expected);
        }
        else if (msg.GetIdentifier() == qel_base::FourCC("PxSe"))
        {
            const std::vector<QELMSInt> pos = msg.GetIntVector(qel_base::FourCC("PPos"));
            const std::vector<QELMSFloat> data = msg.GetFloatVector(qel_base::FourCC("PCol"));
            ASSERT_EQ(data.size(), pos.size() / 2 * 5);
            for (std::size_t i = 0; i + 1 < pos.size(); i += 2)
                Hit(pos[i], pos[i + 1]);
            CheckColours(data, expected);
        }
    }

    bool EachOnce() const
    {
        for (int h : hits)
            if (h != 1)
                return false;
        return true;
    }

    unsigned width;
    unsigned height;
    std::vector<int> hits;
    int outside = 0;
    int wrongColours = 0;

private:
    void Hit(int x, int y)
    {
        if (x < 0 || y < 0 || unsigned(x) >= width || unsigned(y) >= height)
            ++outside;
        else
            ++hits[std::size_t(y) * width + unsigned(x)];
    }

    void CheckColours(const std::vector<QELMSFloat>& data, const std::vector<QELMSFloat>& expected)
    {
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] != expected[i % 5])
                ++wrongColours;
    }
};

} // namespace qel_test

#endif
