// The local clock and the environment.
#ifndef QUARLO_PLATFORM_CLOCK_H_
#define QUARLO_PLATFORM_CLOCK_H_

#include <cstdint>

namespace platform {

// Broken-down local time, as the standard library gives it.
struct CalendarTime {
  int sec;   // 0-59
  int min;   // 0-59
  int hour;  // 0-23
  int mday;  // 1-31
  int mon;   // 0-11
  int year;  // years since 1900
  int wday;  // 0 = Sunday
  int yday;  // 0-365
};

// The host clock as local time, TZ honoured.
CalendarTime localNow();
// A host time (seconds since the epoch) as local calendar fields.
CalendarTime localTime(int64_t epochSeconds);

// Milliseconds of a clock that only moves forward, for measuring waits.
int64_t steadyMilliseconds();
// Sleeps for about `milliseconds` (signals may end it early).
void sleepMilliseconds(int milliseconds);

// An environment variable, or nullptr.
const char* environment(const char* name);

}  // namespace platform

#endif  // QUARLO_PLATFORM_CLOCK_H_
