#include "base/image/metadata.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/scopedenv.h"

using qel_base::Metadata;

namespace
{

// 2026-12-20 14:41:25 UTC.
const std::time_t kSample = 1797777685;

// Sets TZ for the lifetime of the object, then restores it.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz) : env("TZ", tz) { tzset(); }

private:
    // Ends last, once env has put the old value back.
    struct Reload
    {
        ~Reload() { tzset(); }
    } reload;
    qel_test::ScopedEnv env;
};

} // namespace

TEST(Metadata, TextsAndFieldsOfARecordedTime)
{
    const Metadata m(kSample);
    EXPECT_EQ(m.getSoftware(), "Vantor 1.37.0.0-beta.4");
    EXPECT_EQ(m.getDateTime(), "2026-12-20 14:41:25Z");
    EXPECT_EQ(m.getYear(), 2026);
    EXPECT_EQ(m.getMonth(), 12);
    EXPECT_EQ(m.getDay(), 20);
    EXPECT_EQ(m.getHour(), 14);
    EXPECT_EQ(m.getMin(), 41);
    EXPECT_EQ(m.getSec(), 25);
    EXPECT_EQ(m.getComment1(), "Platform: Unknown Platform");
    EXPECT_EQ(m.getComment2().rfind("Compiler: ", 0), 0u);
    EXPECT_GT(m.getComment2().size(), std::string("Compiler: ").size());
    EXPECT_TRUE(m.getComment3().empty());
    EXPECT_TRUE(m.getComment4().empty());
}

TEST(Metadata, SmallFieldsKeepLeadingZeros)
{
    // 2027-01-02 09:05:03 UTC.
    const Metadata m(1798880703);
    EXPECT_EQ(m.getDateTime(), "2027-01-02 09:05:03Z");
}

TEST(Metadata, DateIsUtcWhateverTheLocalZone)
{
    // 00:00:30 UTC on 2026-12-21 is still 2026-12-20 in a zone 10 hours
    // behind and already 14:00 in one 14 hours ahead.
    const std::time_t justAfterMidnight = 1797811230;
    for (const char* tz : {"XXX+10", "YYY-14", "UTC0"})
    {
        ScopedTimeZone zone(tz);
        const Metadata m(justAfterMidnight);
        EXPECT_EQ(m.getDateTime(), "2026-12-21 00:00:30Z") << tz;
        EXPECT_EQ(m.getDay(), 21) << tz;
        EXPECT_EQ(m.getHour(), 0) << tz;
    }
}

TEST(Metadata, ClockConstructionRecordsWholeSecondsNow)
{
    // The same clock as the metadata's: time() reads a coarser clock that
    // can lag a second behind at a second's boundary.
    const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const Metadata m;
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::string text = m.getDateTime();
    ASSERT_EQ(text.size(), 20u); // no fraction of a second
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t)
        matched = matched || Metadata(t).getDateTime() == text;
    EXPECT_TRUE(matched) << text;
}
