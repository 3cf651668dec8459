#include "support/dates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// 5 January 2005 (a Wednesday), 14:22:10.
CalendarTime calendar(int hour = 14, int min = 22, int sec = 10, int mday = 5, int mon = 0,
                      int year = 105, int wday = 3, int yday = 4) {
  CalendarTime t{};
  t.sec = sec;
  t.min = min;
  t.hour = hour;
  t.mday = mday;
  t.mon = mon;
  t.year = year;
  t.wday = wday;
  t.yday = yday;
  return t;
}

std::string expand(const char* text, const CalendarTime& t, size_t maxLength = 255) {
  char out[expandBufferSize(255)];
  size_t length = expandDateCodes(out, maxLength, text, t);
  EXPECT_EQ(length, std::strlen(out));
  return out;
}

// Sets TZ for the life of the object and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    const char* old = getenv("TZ");
    if (old != nullptr) saved_ = old;
    if (value != nullptr) setenv("TZ", value, 1);
    else unsetenv("TZ");
  }
  ~ScopedTz() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  std::optional<std::string> saved_;
};

struct Fields {
  int day, month, year, hours, minutes, seconds;
};

Fields fieldsOf(const PackedStamp& s) {
  return {s.day(), s.month(), s.year(), s.hours(), s.minutes(), s.seconds()};
}

TEST(PackedStampTest, FromCalendarPacksEveryFieldAndMasksWithoutRangeChecks) {
  PackedStamp s;
  stampFromCalendar(calendar(14, 22, 11, 5, 0, 93), &s);
  EXPECT_EQ(s.dateWord, (13 << 9) | (1 << 5) | 5);
  EXPECT_EQ(s.timeWord, (14 << 11) | (22 << 5) | 5);  // 11 s stored as 10
  EXPECT_EQ(s.seconds(), 10);

  // 32 for the day wraps to 0, month 15 + 1 to 0, year 79 to field 127.
  stampFromCalendar(calendar(33, 64, 60, 32, 15, 79), &s);
  EXPECT_EQ(s.day(), 0);
  EXPECT_EQ(s.month(), 0);
  EXPECT_EQ(s.yearField(), 127);
  EXPECT_EQ(s.hours(), 1);
  EXPECT_EQ(s.minutes(), 0);
  EXPECT_EQ(s.seconds(), 60);  // field (60 >> 1) & 0x1F = 30
}

TEST(PackedStampTest, ClearStampIsNoDate) {
  PackedStamp s{0xFFFF, 0xFFFF};
  clearStamp(&s);
  EXPECT_EQ(s.dateWord, 0x0021);
  EXPECT_EQ(s.timeWord, 0x0000);
  EXPECT_FALSE(s.hasDate());
}

TEST(PackedStampTest, StampNowHasTodaysDate) {
  PackedStamp s;
  stampNow(&s);
  CalendarTime now = platform::localNow();
  EXPECT_EQ(s.day(), now.mday);
  EXPECT_EQ(s.month(), now.mon + 1);
  EXPECT_EQ(s.year(), now.year + 1900);
}

struct ParseCase {
  const char* text;
  bool hasDate;
  Fields expected;
};

TEST(ParseDateTextTest, FormsInOrder) {
  const ParseCase cases[] = {
      // form 1, two blanks before the time
      {"05 Jan 93  14:22:10", true, {5, 1, 1993, 14, 22, 10}},
      {"31 Dec 99 23:59:59", true, {31, 12, 1999, 23, 59, 58}},  // odd second rounded down
      // form 2: no seconds, month in small letters
      {"5 jan 93 14:22", true, {5, 1, 1993, 14, 22, 0}},
      // form 3: a leading weekday word
      {"Tue 5 Jan 93 14:22", true, {5, 1, 1993, 14, 22, 0}},
      {"Tue 5 JAN 93 14:22:33", true, {5, 1, 1993, 14, 22, 0}},  // seconds ignored
      // form 4: the first number is the month
      {"01/05/93 14:22:10", true, {5, 1, 1993, 14, 22, 10}},
      {"12/31/99 01:02:03", true, {31, 12, 1999, 1, 2, 2}},
      // a month word that is no month name gives January
      {"5 Foo 93 14:22:10", true, {5, 1, 1993, 14, 22, 10}},
      {"5 January 93 14:22:10", true, {5, 1, 1993, 14, 22, 10}},
      // years count from 1900; two digits below 80 are this century, and a
      // year with its century stands as written
      {"1 Jan 100 00:00:00", true, {1, 1, 2000, 0, 0, 0}},
      {"1 Jan 126 00:00:00", true, {1, 1, 2026, 0, 0, 0}},
      {"1 Jan 05 00:00:00", true, {1, 1, 2005, 0, 0, 0}},
      {"1 Jan 00 00:00:00", true, {1, 1, 2000, 0, 0, 0}},
      {"20 Dec 26  09:41:12", true, {20, 12, 2026, 9, 41, 12}},
      {"1 Jan 79 00:00:00", true, {1, 1, 2079, 0, 0, 0}},
      {"1 Jan 81 00:00:00", true, {1, 1, 1981, 0, 0, 0}},
      {"1 Jan 1993 00:00:00", true, {1, 1, 1993, 0, 0, 0}},
      {"01/05/2026 14:22:10", true, {5, 1, 2026, 14, 22, 10}},
      // a blank in the form also matches no blank at all
      {"5Jan 93 14:22", true, {5, 1, 1993, 14, 22, 0}},
      // out-of-range values are masked, not rejected
      {"40 Feb 93 25:70:90", true, {40 & 0x1F, 2, 1993, 25, 70 & 0x3F, ((90 / 2) & 0x1F) * 2}},
      {"13/05/93 14:22:10", true, {5, 13, 1993, 14, 22, 10}},
      // no form
      {"5 Jan 93", false, {}},
      {"garbage", false, {}},
      {"05 Jan 93 14-22", false, {}},
      {"   ", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    char text[64];
    std::strcpy(text, c.text);
    PackedStamp s{0x1234, 0x5678};
    parseDateText(text, &s);
    EXPECT_STREQ(text, c.text);  // only an empty text is rewritten
    if (!c.hasDate) {
      EXPECT_EQ(s.dateWord, NO_DATE.dateWord);
      EXPECT_EQ(s.timeWord, NO_DATE.timeWord);
      continue;
    }
    Fields f = fieldsOf(s);
    EXPECT_EQ(f.day, c.expected.day);
    EXPECT_EQ(f.month, c.expected.month);
    EXPECT_EQ(f.year, c.expected.year);
    EXPECT_EQ(f.hours, c.expected.hours & 0x1F);
    EXPECT_EQ(f.minutes, c.expected.minutes);
    EXPECT_EQ(f.seconds, c.expected.seconds);
  }
}

TEST(ParseDateTextTest, YearEightyReadsAsNoDate) {
  char text[] = "1 Mar 80 10:00:00";
  PackedStamp s;
  parseDateText(text, &s);
  EXPECT_FALSE(s.hasDate());
  EXPECT_EQ(s.month(), 3);
}

TEST(ParseDateTextTest, NegativeAndHugeNumbersStayInTheirFields) {
  char negative[] = "-1 Jan 93 00:00:-1";
  PackedStamp s;
  parseDateText(negative, &s);
  EXPECT_EQ(s.day(), 31);
  EXPECT_EQ(s.seconds(), 62);  // -1 / 2 rounded down is -1: all five bits set

  char huge[] = "99999999999999999999 Jan 93 00:00:00";
  parseDateText(huge, &s);
  EXPECT_EQ(s.month(), 1);
  EXPECT_EQ(s.year(), 1993);
}

TEST(ParseDateTextTest, OverlongWordIsReadWhole) {
  std::string long_text = "5 " + std::string(5000, 'x') + " 93 14:22:10";
  PackedStamp s;
  parseDateText(long_text.data(), &s);
  EXPECT_EQ(s.month(), 1);
  EXPECT_EQ(s.day(), 5);
}

TEST(ParseDateTextTest, EmptyTextIsFilledWithNowAndStampHasNoDate) {
  char text[20] = "";
  PackedStamp s{0x1234, 0x5678};
  parseDateText(text, &s);
  EXPECT_EQ(s.dateWord, NO_DATE.dateWord);
  EXPECT_EQ(s.timeWord, NO_DATE.timeWord);
  ASSERT_EQ(std::strlen(text), 18u) << text;
  // "dd Mon yy hh:mm:ss" of today
  CalendarTime now = platform::localNow();
  char day[3];
  std::snprintf(day, sizeof day, "%02d", now.mday);
  EXPECT_EQ(std::string(text, 2), day);
  EXPECT_EQ(std::string(text + 3, 3), monthAbbrev[now.mon]);
  EXPECT_EQ(text[12], ':');
  EXPECT_EQ(text[15], ':');
  // and it reads back by form 1
  PackedStamp back;
  parseDateText(text, &back);
  EXPECT_EQ(back.day(), now.mday);
  EXPECT_EQ(back.month(), now.mon + 1);
}

TEST(FormatStampTest, Examples) {
  struct Case {
    Fields in;
    const char* expected;
  } const cases[] = {
      {{5, 1, 1993, 14, 22, 10}, " 5 Jan 93 14:22:10"},
      {{31, 12, 1999, 23, 59, 58}, "31 Dec 99 23:59:58"},
      {{1, 1, 2000, 0, 0, 0}, " 1 Jan 100 00:00:00"},
      {{1, 2, 2001, 0, 0, 0}, " 1 Feb 101 00:00:00"},
  };
  for (const Case& c : cases) {
    PackedStamp s;
    stampFromCalendar(calendar(c.in.hours, c.in.minutes, c.in.seconds, c.in.day, c.in.month - 1,
                               c.in.year - 1900),
                      &s);
    char out[20];
    EXPECT_STREQ(formatStamp(s, out), c.expected);
  }
}

TEST(FormatStampTest, NoDateIsEmpty) {
  char out[20] = "x";
  EXPECT_STREQ(formatStamp(NO_DATE, out), "");
  PackedStamp anyTimeYear0{0x01FF, 0xFFFF};
  EXPECT_STREQ(formatStamp(anyTimeYear0, out), "");
}

TEST(FormatStampTest, MonthWithoutNameAndWidestFieldsStayInTwentyBytes) {
  char out[20];
  PackedStamp month0{static_cast<uint16_t>((13 << 9) | (0 << 5) | 5), 0};
  EXPECT_STREQ(formatStamp(month0, out), " 5 ??? 93 00:00:00");
  // every field at its widest: day 31, month 15, year field 127, 31:63:62
  PackedStamp widest{0xFFFF, 0xFFFF};
  EXPECT_STREQ(formatStamp(widest, out), "31 ??? 207 31:63:62");
}

// Written digit by digit for every extract block: the same text as the
// formatted print, for every date word (fields out of range included) at
// some time of it, and for every time word on one date.
TEST(FormatStampTest, MatchesTheFormattedPrintOnEveryDateAndTime) {
  auto reference = [](const PackedStamp& stamp) {
    if (stamp.yearField() == 0) return std::string();
    const int month = stamp.month();
    char text[48];
    snprintf(text, sizeof text, "%2d %s %d %02d:%02d:%02d", stamp.day(),
             month >= 1 && month <= 12 ? monthAbbrev[month - 1] : "???", stamp.yearField() + 80,
             stamp.hours(), stamp.minutes(), stamp.seconds());
    return std::string(text);
  };
  char out[20];
  for (uint32_t word = 0; word <= 0xFFFF; ++word) {
    const PackedStamp stamp{static_cast<uint16_t>(word), static_cast<uint16_t>(word * 7919u)};
    ASSERT_EQ(formatStamp(stamp, out), reference(stamp)) << word;
  }
  for (uint32_t word = 0; word <= 0xFFFF; ++word) {
    const PackedStamp stamp{0xFFFF, static_cast<uint16_t>(word)};
    ASSERT_EQ(formatStamp(stamp, out), reference(stamp)) << word;
  }
}

TEST(IsLeapYearTest, GregorianRule) {
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_TRUE(isLeapYear(1996));
  EXPECT_FALSE(isLeapYear(1997));
  EXPECT_FALSE(isLeapYear(2100));
}

TEST(ExpandDateCodesTest, EveryCode) {
  ScopedTz tz("est5edt");
  const CalendarTime t = calendar();  // Wed 5 Jan 2005 14:22:10, day 4 of the year
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"%%", "%"},
      {"%a", "Wed"},
      {"%A", "Wednesday"},
      {"%b", "Jan"},
      {"%B", "January"},
      {"%c", "01-05-05 14:22:10"},
      {"%d", "05"},
      {"%H", "14"},
      {"%I", "02"},
      {"%j", "005"},
      {"%m", "01"},
      {"%M", "22"},
      {"%p", "pm"},
      {"%S", "10"},
      {"%U", "00"},
      {"%w", "3"},
      {"%W", "00"},
      {"%x", "01-05-05"},
      {"%X", "14:22:10"},
      {"%y", "05"},
      {"%Y", "2005"},
      {"%Z", "EST"},
      {"X%Y%m%d.TXT", "X20050105.TXT"},
      {"a%qb", "ab"},     // unknown code: dropped with its '%'
      {"a%", "a"},        // '%' at the end
      {"100%%", "100%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text, t), c.expected) << c.text;
}

TEST(ExpandDateCodesTest, TwelveHourClockAtItsBoundaries) {
  EXPECT_EQ(expand("%I %p", calendar(0, 30)), "00 am");
  EXPECT_EQ(expand("%I %p", calendar(11, 59)), "11 am");
  EXPECT_EQ(expand("%I %p", calendar(12, 30)), "12 pm");
  EXPECT_EQ(expand("%I %p", calendar(13, 30)), "01 pm");
  EXPECT_EQ(expand("%I %p", calendar(23, 0)), "11 pm");
}

TEST(ExpandDateCodesTest, WeekNumberAndDayOfYear) {
  // 31 December 2004, a Friday, day 365 of a leap year
  CalendarTime t = calendar(0, 0, 0, 31, 11, 104, 5, 365);
  EXPECT_EQ(expand("%j %U %W %w %a %y %Y", t), "366 52 52 5 Fri 04 2004");
  EXPECT_EQ(expand("%y %Y %x", calendar(0, 0, 0, 1, 0, 100, 6, 0)), "00 2000 01-01-00");
}

TEST(ExpandDateCodesTest, ZoneFromTz) {
  const CalendarTime t = calendar();
  {
    ScopedTz tz(nullptr);
    EXPECT_EQ(expand("%Z", t), "??T");
  }
  {
    ScopedTz tz("pst8pdt");
    EXPECT_EQ(expand("[%Z]", t), "[PST]");
  }
  {
    ScopedTz tz("z");  // shorter than three characters: all there is
    EXPECT_EQ(expand("[%Z]", t), "[Z]");
  }
}

TEST(ExpandDateCodesTest, LimitIsCheckedBeforeEachCharacterAndCodesComplete) {
  const CalendarTime t = calendar();
  EXPECT_EQ(expand("abcdef", t, 3), "abc");
  EXPECT_EQ(expand("ab%Bxyz", t, 3), "abJanuary");  // the code started below the limit
  EXPECT_EQ(expand("abc%B", t, 3), "abc");
  EXPECT_EQ(expand("abc", t, 0), "");

  // The limit is 230 whatever is asked.
  std::string longText(300, 'x');
  EXPECT_EQ(expand(longText.c_str(), t, 255).size(), 230u);
  std::string codes;
  for (int i = 0; i < 40; ++i) codes += "%A";  // 9 characters each
  std::string out = expand(codes.c_str(), t, 255);
  EXPECT_EQ(out.size(), 234u);  // 26 names make 234, the first at or past 230
}

TEST(ExpandDateCodesTest, WildFieldsNeverOverrunTheBuffer) {
  CalendarTime wild = calendar(-2147483647, 2147483647, -2147483647, 2147483647, 2147483647,
                               -2147483647, 99, 2147483647);
  char out[expandBufferSize(4)];
  std::memset(out, 0x55, sizeof out);
  size_t length = expandDateCodes(out, 4, "%c%a%B", wild);
  EXPECT_LE(length, 4 + kExpansionSlack);
  EXPECT_EQ(out[length], '\0');
  std::string s = expand("%a %A %b %B", wild);
  EXPECT_EQ(s, "??? ??? ??? ???");
}

}  // namespace
