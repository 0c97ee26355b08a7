#ifndef QEL_BASE_IMAGE_METADATA_H
#define QEL_BASE_IMAGE_METADATA_H

#include <ctime>
#include <string>

namespace qel_base
{

/// Descriptive texts and the time stamp embedded by image writers.
/// The time is taken once, at construction, in UTC and whole seconds.
class Metadata
{
public:
    /// Reads the system clock now.
    Metadata();
    /// Uses the given moment (seconds since the epoch, UTC) instead of the clock.
    explicit Metadata(std::time_t when);
    virtual ~Metadata();

    /// "Vantor 1.37.0.0-beta.4"
    const std::string& getSoftware() const;
    /// e.g. "2026-12-20 14:41:25Z"
    std::string getDateTime() const;
    /// "Platform: " and the platform name.
    std::string getComment1() const;
    /// "Compiler: " and the version text of the compiler.
    std::string getComment2() const;
    /// Always empty.
    const std::string& getComment3() const;
    /// Always empty.
    const std::string& getComment4() const;

    int getYear() const { return year; }
    int getMonth() const { return month; }
    int getDay() const { return day; }
    int getHour() const { return hour; }
    int getMin() const { return minute; }
    int getSec() const { return second; }

private:
    void setFrom(std::time_t when);

    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

} // namespace qel_base

#endif
