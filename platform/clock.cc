// The host clock as local time, and the environment.
#include "platform/clock.h"

#include <cstdlib>
#include <ctime>

namespace platform {

CalendarTime localTime(int64_t epochSeconds) {
  time_t t = time_t(epochSeconds);
  struct tm tm;
  CalendarTime out = {};
  // When the conversion fails, the caller gets all fields zero, recognisable by an mday of 0,
  // which no real date has.
  if (localtime_r(&t, &tm) == nullptr) return out;
  out.sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // no leap second in DOS
  out.min = tm.tm_min;
  out.hour = tm.tm_hour;
  out.mday = tm.tm_mday;
  out.mon = tm.tm_mon;
  out.year = tm.tm_year;
  out.wday = tm.tm_wday;
  out.yday = tm.tm_yday;
  return out;
}

CalendarTime localNow() { return localTime(int64_t(time(nullptr))); }

// The pointer leads into the environment itself, so a later setenv or unsetenv of that name can
// invalidate it.
const char* environment(const char* name) { return getenv(name); }

int64_t steadyMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  // The remainder keeps tv_nsec below the billion that nanosleep requires: 1500 ms becomes 1 s and
  // 500000000 ns.
  ts.tv_nsec = long(milliseconds % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

}  // namespace platform
