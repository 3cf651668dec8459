/*
 * Runs the message scan over a fake message base and judges it by what it leaves behind: the
 * status lines on the console, the calls the base recorded and the messages still in it. Tests on
 * the fixture fill a base, put flag groups on the area entry and scan; the wrapper supplies a text
 * buffer and ties the context to the fixture's own base. Tests that need another base set the
 * context themselves and call the scan directly. The remaining tests check the date comparisons
 * and the opening of areas without a scan.
 */
#include "search/area_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/log.h"
#include "search/test_area.h"
#include "testing/console_capture.h"

namespace {

using search_testing::FakeBase;
using search_testing::FakeMessage;
using search_testing::message;

// Packs the day into bits 0-4, the month into bits 5-8 and the years since 1980 above them:
// 2024-03-01 gives 44 << 9 | 3 << 5 | 1 = 22625. Nothing is range-checked, so day 0 and month 0
// can be built on purpose.
PackedStamp date(int year, int month, int day) {
  PackedStamp s;
  s.dateWord = static_cast<uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) | ((year - 1980) << 9));
  return s;
}

// CalendarTime counts years from 1900 and months from 0, so 2024-03-01 is stored as 124, 2, 1.
platform::CalendarTime clock(int year, int month, int day) {
  platform::CalendarTime t{};
  t.year = year - 1900;
  t.mon = month - 1;
  t.mday = day;
  t.hour = 10;
  return t;
}

SearchTerm term(const char* text, uint8_t op = OP_END) {
  SearchTerm t;
  t.text.assign(text);
  t.op = op;
  return t;
}

// Without a text the group still gets one default term, so its term list is never empty.
FlagGroup group(uint16_t flags, const char* text = nullptr) {
  FlagGroup g;
  g.flags = flags;
  g.terms.push_back(text != nullptr ? term(text) : SearchTerm());
  return g;
}

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() : buffer_(4096, '\0') { entry.typeMask = AT_AREA; }

  // Scans and returns the status lines the scan wrote.
  std::string scan(ScanOptions options = {}) {
    // A test that brings its own buffer keeps it together with its size; the others share the
    // fixture's 4096 bytes, which hold whatever the last scan put there.
    if (options.textBuffer == nullptr) {
      options.textBuffer = buffer_.data();
      options.textBufferSize = static_cast<uint32_t>(buffer_.size());
    }
    // Set again on every call, so a scan through here always runs on the fixture's base, whatever
    // a test pointed the context at before.
    context.area = &entry;
    context.msgArea = &base.area;
    return testing_support::captureConsole([&] { scanMessages(&context, options); }).output;
  }

  FakeBase base;
  AreaEntry entry;
  ScanContext context;
  std::string buffer_;
};

// A group that deletes every message it sees, without reading texts, so the
// recorded deletions show which messages reached the groups.
FlagGroup deleteAll() { return group(GF_EVERY | GF_NOEXTRACT | GF_DELETE); }

// An area is skipped when its count is below the minimum: 4 of 5 is skipped, 4 of 4 is scanned. A
// minimum of -1 sets no limit, so even an empty area passes without a notice.
TEST_F(ScanTest, MinimumCountSkipsSmallAreasOnly) {
  struct Case {
    int16_t minimum;
    int messages;
    bool skipped;
  } cases[] = {{5, 4, true}, {4, 4, false}, {-1, 0, false}, {-1, 3, false}, {1, 0, true}};
  for (const Case& c : cases) {
    // One base serves all cases, so messages, recorded calls and highest number must be reset
    // together; a leftover call would spoil the checks of the next case.
    base.messages.clear();
    base.calls.clear();
    base.area.highestNumber = 0;
    for (int i = 0; i < c.messages; ++i) base.add(message("x"));
    entry.minMessages = c.minimum;
    std::string out = scan();
    if (c.skipped) {
      EXPECT_NE(std::string::npos,
                out.find(" QUAR Area skipped - Only " + std::to_string(c.messages) +
                         " messages, " + std::to_string(c.minimum) + " requested\n"))
          << out;
      EXPECT_EQ(' ', out[0]);  // a notice
      // The skip is decided before any message is opened.
      EXPECT_TRUE(base.calls.empty());
    } else {
      EXPECT_EQ("", out);
      // An open of the last number shows the scan got to the end; with no messages, "open 0" must
      // not occur.
      EXPECT_EQ(c.messages > 0, base.called("open " + std::to_string(c.messages)));
    }
  }
}

TEST_F(ScanTest, MissingNumbersAndUnreadableHeadersAreSkipped) {
  base.add(message("one"));
  base.add(message("two"));
  base.add(std::nullopt);
  base.add(std::nullopt);
  base.add(message("five"));
  base.messages[1]->headerFails = true;
  entry.groups.push_back(deleteAll());
  std::string out = scan();
  EXPECT_NE(std::string::npos, out.find("! ")) << out;
  EXPECT_NE(std::string::npos, out.find(" QUAR Error reading msghdr#2\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("#3")) << out;
  // Numbers 3 and 4 fail to open, so no header, close or error line follows. Number 2 opens but
  // its header fails: it is closed and reported, yet never reaches the deleting group.
  EXPECT_EQ(
      "open 1, header 1, close 1, delete 1, open 2, header 2, close 2, open 3, open 4, "
      "open 5, header 5, close 5, delete 5",
      base.callsText());
  EXPECT_EQ(0, base.openMessages);
  EXPECT_FALSE(base.deletedWhileOpen);
}

TEST_F(ScanTest, DeletionInARenumberingAreaExaminesTheMessageThatMovesUp) {
  FakeBase indexed(/*renumbers=*/true);
  for (const char* s : {"del a", "del b", "keep c", "del d", "keep e"}) indexed.add(message(s));
  entry.groups.push_back(group(GF_SUBJECT | GF_NOEXTRACT | GF_DELETE, "del"));
  context.area = &entry;
  context.msgArea = &indexed.area;
  ScanOptions options;
  options.textBuffer = buffer_.data();
  options.textBufferSize = 4096;
  scanMessages(&context, options);
  ASSERT_EQ(2u, indexed.messages.size());
  EXPECT_STREQ("keep c", indexed.messages[0]->header.subject);
  EXPECT_STREQ("keep e", indexed.messages[1]->header.subject);
  // Deleting number 1 moves "del b" down to 1, so the scan must open 1 again instead of going on
  // to 2. The end moves down too: after three deletions two messages are left, and nothing beyond
  // 2 is opened.
  EXPECT_EQ(
      "open 1, header 1, close 1, delete 1, open 1, header 1, close 1, delete 1, "
      "open 1, header 1, close 1, open 2, header 2, close 2, delete 2, "
      "open 2, header 2, close 2",
      indexed.callsText());
}

TEST_F(ScanTest, DeletingInADirectoryAreaNeverRevisitsANumber) {
  for (int i = 0; i < 3; ++i) base.add(message("x"));
  entry.groups.push_back(deleteAll());
  scan();
  EXPECT_EQ(
      "open 1, header 1, close 1, delete 1, open 2, header 2, close 2, delete 2, "
      "open 3, header 3, close 3, delete 3",
      base.callsText());
  EXPECT_EQ(0u, base.area.highestNumber);
}

TEST_F(ScanTest, TextIsReadBeforeTheGroupsOnlyWhenTheAreaNeedsIt) {
  base.add(message("x", "hello"));
  entry.groups.push_back(deleteAll());
  scan();
  EXPECT_FALSE(base.called("text 1"));
  EXPECT_TRUE(base.called("delete 1"));

  // A second base keeps the calls of the two scans apart. The entry still holds the deleting group
  // from above, so needsText is the one setting that differs.
  FakeBase again;
  again.add(message("x", "hello"));
  entry.needsText = 1;
  context.msgArea = &again.area;
  ScanOptions options;
  options.textBuffer = buffer_.data();
  options.textBufferSize = 4096;
  scanMessages(&context, options);
  EXPECT_EQ("open 1, header 1, text 1, close 1, delete 1", again.callsText());
  EXPECT_STREQ("hello", buffer_.c_str());
}

// A text needs its length plus one byte for the closing zero: with a buffer of 10, a length of 10
// is refused and 9 fits.
TEST_F(ScanTest, TextThatDoesNotFitStopsTheMessageWithoutDeletion) {
  base.add(message("x", std::string(10, 'a')));  // length equals the buffer size
  base.add(message("x", std::string(9, 'b')));   // fits with its zero byte
  entry.needsText = 1;
  entry.groups.push_back(deleteAll());
  ScanOptions options;
  std::string small(10, '\0');
  options.textBuffer = small.data();
  options.textBufferSize = 10;
  std::string out = scan(options);
  EXPECT_NE(std::string::npos, out.find(" QUAR Not enough memory to read message #1!\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("message #2")) << out;
  // The group deletes whatever reaches it, so message 1 surviving shows it was held back from the
  // groups, while the scan went on to message 2.
  EXPECT_FALSE(base.called("delete 1"));
  EXPECT_TRUE(base.called("delete 2"));
  EXPECT_EQ(std::string(9, 'b'), std::string(small.c_str()));
}

TEST_F(ScanTest, ShortReadEndsTheTextWhereTheBytesEnd) {
  FakeMessage m = message("x", "abc");
  m.statedLength = 100;
  base.add(m);
  buffer_.assign(4096, 'S');  // what an earlier message left behind
  entry.needsText = 1;
  entry.groups.push_back(group(GF_TEXT | GF_NOEXTRACT | GF_DELETE, "sss"));
  scan();
  // The zero byte belongs after the 3 bytes really read, not at the stated 100; otherwise the old
  // filler would count as message text and be open to the search for "sss".
  EXPECT_STREQ("abc", buffer_.c_str());
  EXPECT_FALSE(base.called("delete 1"));
}

// Message 1 matches the stop group, so the second group, which takes every message, must not log
// it. Message 2 misses the first group and shows that the second one does work.
TEST_F(ScanTest, StopGroupKeepsLaterGroupsAway) {
  base.add(message("stop here"));
  base.add(message("go on"));
  FlagGroup first = group(GF_SUBJECT | GF_NOEXTRACT | GF_STOP | GF_LOG, "stop");
  FlagGroup second = group(GF_EVERY | GF_NOEXTRACT | GF_LOG);
  entry.groups.push_back(std::move(first));
  entry.groups.push_back(std::move(second));
  std::string out = scan();
  EXPECT_NE(std::string::npos, out.find("# ")) << out;
  EXPECT_NE(std::string::npos, out.find(" QUAR Found in #1: Stop\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("Found in #1: Floobydust")) << out;
  EXPECT_NE(std::string::npos, out.find(" QUAR Found in #2: Floobydust\n")) << out;
}

// The written dates contradict the arrival dates: "today" was written in 2023, the other two on
// the run's own day. A filter that looked at the written date would pick the wrong messages.
TEST_F(ScanTest, DateFiltersLookAtTheArrivalDateOnly) {
  // The filters compare with this global run time; 1 March 2024 makes yesterday the leap day.
  runTime = clock(2024, 3, 1);
  FakeMessage today = message("today");
  today.header.dateArrived = date(2024, 3, 1);
  today.header.dateWritten = date(2023, 1, 1);
  FakeMessage yesterday = message("yesterday");
  yesterday.header.dateArrived = date(2024, 2, 29);
  yesterday.header.dateWritten = date(2024, 3, 1);
  FakeMessage older = message("older");
  older.header.dateArrived = date(2024, 2, 28);
  older.header.dateWritten = date(2024, 3, 1);
  for (DateFilter filter : {DateFilter::All, DateFilter::Today, DateFilter::Yesterday}) {
    // Each filter needs a new base, because the deletions of the previous round empty slots.
    FakeBase fresh;
    fresh.add(today);
    fresh.add(yesterday);
    fresh.add(older);
    entry.groups.clear();
    entry.groups.push_back(deleteAll());
    context.area = &entry;
    context.msgArea = &fresh.area;
    ScanOptions options;
    options.dateFilter = filter;
    options.textBuffer = buffer_.data();
    options.textBufferSize = 4096;
    scanMessages(&context, options);
    // Messages the filter passed were deleted and leave empty slots, so what remains is what the
    // filter kept from the groups.
    std::vector<std::string> left;
    for (auto& m : fresh.messages) {
      if (m) left.push_back(m->header.subject);
    }
    switch (filter) {
      case DateFilter::All:
        EXPECT_TRUE(left.empty());
        break;
      case DateFilter::Today:
        EXPECT_EQ((std::vector<std::string>{"yesterday", "older"}), left);
        break;
      case DateFilter::Yesterday:
        EXPECT_EQ((std::vector<std::string>{"today", "older"}), left);
        break;
    }
  }
}

TEST_F(ScanTest, DateDumpShowsBothStampsAndTheText) {
  FakeMessage m = message("x");
  m.header.dateWritten = date(2024, 2, 29);
  m.header.dateWritten.timeWord = static_cast<uint16_t>((13 << 11) | (5 << 5) | 11);  // 13:05:22
  m.header.dateArrived = date(1999, 12, 31);
  // Seconds are stored in steps of two, so 29 reads back as 58.
  m.header.dateArrived.timeWord = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
  // With the field filled to its last byte, the dump has to stop at the field's size instead of
  // looking for a zero byte.
  memset(m.header.dateText, '7', sizeof m.header.dateText);  // no terminator
  base.add(m);
  ScanOptions options;
  options.dateDebug = true;
  EXPECT_EQ(
      "Msg #1   : Date written: 13:05:22  02-29-2024\n"
      "           Date arrived: 23:59:58  12-31-1999\n"
      "            ASCII stamp: 77777777777777777777\n\n",
      scan(options));
}

TEST(DateFilter, TodayAndYesterdayAcrossBoundaries) {
  // The rows with day 0 and month 0 guard against plain subtraction: on 1 July, day minus one is
  // 0, which would match a stamp of 2024-07-00 if the month were not stepped back to 30 June.
  struct Case {
    int nowYear, nowMonth, nowDay;
    int year, month, day;
    bool today, yesterday;
  } cases[] = {
      {2024, 3, 1, 2024, 3, 1, true, false},
      {2024, 3, 1, 2024, 2, 29, false, true},  // leap year
      {2024, 3, 1, 2024, 2, 28, false, false},
      {2023, 3, 1, 2023, 2, 28, false, true},
      {2023, 3, 1, 2023, 2, 29, false, false},
      {2100, 3, 1, 2100, 2, 28, false, true},  // a century that is no leap year
      {2000, 3, 1, 2000, 2, 29, false, true},  // one that is
      {2025, 1, 1, 2024, 12, 31, false, true},
      {2025, 1, 1, 2025, 12, 31, false, false},
      {2024, 5, 1, 2024, 4, 30, false, true},
      {2024, 8, 1, 2024, 7, 31, false, true},
      {2024, 7, 15, 2024, 7, 14, false, true},
      {2024, 7, 15, 2023, 7, 15, false, false},  // same day, other year
      {2024, 7, 15, 2024, 6, 15, false, false},
      {2024, 7, 1, 2024, 7, 0, false, false},    // day 0
      {2024, 1, 1, 2024, 0, 1, false, false},    // month 0
  };
  // Ask on a leap day first: the answer for a later year must not depend on it.
  isYesterday(date(2024, 2, 29), clock(2024, 3, 1));
  // Both questions are asked of every row, so a date that is neither today nor yesterday must fail
  // both.
  for (const Case& c : cases) {
    platform::CalendarTime now = clock(c.nowYear, c.nowMonth, c.nowDay);
    PackedStamp s = date(c.year, c.month, c.day);
    EXPECT_EQ(c.today, isToday(s, now)) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(c.yesterday, isYesterday(s, now)) << c.year << "-" << c.month << "-" << c.day;
  }
}

// The leading $ marks the indexed kind of area. closeArea() follows each failed open, so it has to
// cope with an area that never opened.
TEST(AreaOpen, PathSelectsTheFormatAndAMissingAreaDoesNotOpen) {
  AreaEntry directory;
  directory.path.assign("Q:\\NO\\SUCH\\AREA");
  EXPECT_FALSE(openArea(&directory));
  closeArea();
  AreaEntry indexed;
  indexed.path.assign("$Q:\\NO\\SUCH\\BASE");
  EXPECT_FALSE(openArea(&indexed));
  closeArea();
}

}  // namespace
