/*
 * Checks the calendar conversion under fixed time zones, the current time against the host clock,
 * and environment lookups. The zone cases change TZ for the whole process, so their fixture saves
 * it beforehand and puts it back afterwards.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one mean different things, and an
    // empty string cannot tell them apart.
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // localtime_r need not look at TZ again by itself, so each change of the variable is followed
    // by tzset.
    tzset();
  }
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(ClockTest, LocalTimeHonoursTz) {
  setenv("TZ", "UTC0", 1);
  tzset();
  CalendarTime t = localTime(0);
  EXPECT_EQ(t.year, 70);
  EXPECT_EQ(t.mon, 0);
  EXPECT_EQ(t.mday, 1);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.wday, 4);  // a Thursday
  EXPECT_EQ(t.yday, 0);

  // Five hours west of UTC, the epoch falls at 19:00 on 31 December 1969, day 364 counted from 0.
  setenv("TZ", "EST5", 1);
  tzset();
  t = localTime(0);
  EXPECT_EQ(t.year, 69);
  EXPECT_EQ(t.mon, 11);
  EXPECT_EQ(t.mday, 31);
  EXPECT_EQ(t.hour, 19);
  EXPECT_EQ(t.yday, 364);
}

TEST_F(ClockTest, LocalNowFollowsTheHostClock) {
  time_t before = time(nullptr);
  CalendarTime now = localNow();
  struct tm tm;
  localtime_r(&before, &tm);
  EXPECT_EQ(now.year, tm.tm_year);
  EXPECT_GE(now.yday * 86400 + now.hour * 3600 + now.min * 60 + now.sec + 2,
            tm.tm_yday * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

TEST(EnvironmentTest, ReadsVariables) {
  setenv("QUARLO_TEST_VARIABLE", "value", 1);
  ASSERT_NE(environment("QUARLO_TEST_VARIABLE"), nullptr);
  EXPECT_STREQ(environment("QUARLO_TEST_VARIABLE"), "value");
  unsetenv("QUARLO_TEST_VARIABLE");
  EXPECT_EQ(environment("QUARLO_TEST_VARIABLE"), nullptr);
}

}  // namespace
}  // namespace platform
