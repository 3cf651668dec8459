#include "msgbase/control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "msgbase/area.h"

namespace {

struct Freer {
  void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, Freer>;

std::string str(const Owned& p) { return p ? std::string(p.get()) : std::string("<none>"); }

TEST(ControlFromText, Extraction) {
  struct Case {
    std::string text;
    std::string control;
    size_t rest;  // offset of the remaining text
  } cases[] = {
      {"\r\n\x01MSGID: 1:2/3 1\r\x01PID: X\rHello", "\x01MSGID: 1:2/3 1\x01PID: X", 26},
      {"AREA:TEST\r\x01MSGID: x\rBody", "\x01" "AREA:TEST\x01MSGID: x", 20},
      {"Hello\r\x01PID: X\r", "", 0},
      {"\r\rHello", "", 0},  // blank lines of plain text are text
      {"\x01PID: X\n\x8d\r\nText", "\x01PID: X", 11},
      {"\x01\rText", "", 2},                // an empty line leaves no separator
      {"\x01" "A\r\x01\rText", "\x01" "A", 5},
      {"\x01PID: X", "\x01PID: X", 7},    // ends without a line break
      {"area:x\r", "", 0},                // AREA: is case-sensitive
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    uint32_t length = static_cast<uint32_t>(c.text.size());
    Owned control(controlFromText(c.text.c_str(), &end, &length));
    ASSERT_TRUE(control);
    EXPECT_EQ(str(control), c.control) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.rest) << c.text;
    EXPECT_EQ(length, c.text.size() - c.rest) << c.text;
  }
}

TEST(ControlFromText, StopsAtTheGivenLengthWithoutNul) {
  // The buffer holds no NUL at all; nothing past the length may be read.
  std::string bytes = "\x01PID: Very long kludge line";
  std::vector<char> buffer(bytes.begin(), bytes.end());
  uint32_t length = 6;
  const char* end = nullptr;
  Owned control(controlFromText(buffer.data(), &end, &length));
  EXPECT_EQ(str(control), "\x01PID: ");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(end, buffer.data() + 6);

  std::string area = "AREA";  // shorter than "AREA:"
  uint32_t four = 4;
  Owned none(controlFromText(area.data(), nullptr, &four));
  EXPECT_EQ(str(none), "");
  EXPECT_EQ(four, 4u);
}

// The kludge lines taken two byte-at-a-time passes over the text, as they
// were before the one-pass scan: what controlFromText must still give.
struct Taken {
  std::string control;  // "<none>" when no memory was left
  size_t rest;          // offset of *end
  uint32_t length;      // *length after the call
};

Taken referenceFromText(const char* text, uint32_t length) {
  auto lineBreak = [](unsigned char c) { return c == '\r' || c == '\n' || c == 0x8D; };
  const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
  size_t limit = length;
  auto startsItem = [&](size_t at) {
    return start[at] == 0x01 || (limit - at >= 5 && std::memcmp(text + at, "AREA:", 5) == 0);
  };
  size_t pos = 0;
  while (pos < limit && lineBreak(start[pos])) ++pos;
  if (pos >= limit || !startsItem(pos)) return {"", 0, length};
  std::string result;
  while (pos < limit && startsItem(pos)) {
    if (start[pos] == 0x01) ++pos;
    result += '\x01';
    while (pos < limit && start[pos] != 0 && !lineBreak(start[pos])) result += text[pos++];
    while (pos < limit && lineBreak(start[pos])) ++pos;
  }
  if (!result.empty() && result.back() == '\x01') result.pop_back();
  return {result, pos, static_cast<uint32_t>(length - pos)};
}

// controlFromText on exactly `length` bytes held in a buffer of their own
// (so that the sanitizers see any read beyond them), or, without a length,
// on the text up to its first NUL.
Taken takeFromText(const std::string& text, bool withLength) {
  std::vector<char> bytes(text.begin(), text.end());
  if (!withLength) bytes.push_back('\0');
  const char* data = bytes.empty() ? "" : bytes.data();
  uint32_t length = static_cast<uint32_t>(text.size());
  const char* end = nullptr;
  Owned control(controlFromText(data, &end, withLength ? &length : nullptr));
  if (!control) return {"<none>", 0, 0};
  // The zeroed room behind the NUL that callers may append into.
  const size_t stored = std::strlen(control.get());
  for (size_t i = 1; i <= 21; ++i) EXPECT_EQ(control.get()[stored + i], '\0');
  Taken taken{str(control), static_cast<size_t>(end - data), withLength ? length : 0};

  // Into a buffer that still holds what the previous texts left in it.
  static std::vector<char> reused(300, '\x7f');
  uint32_t intoLength = static_cast<uint32_t>(text.size());
  const char* intoEnd = nullptr;
  EXPECT_TRUE(controlFromTextInto(data, &intoEnd, withLength ? &intoLength : nullptr, &reused));
  EXPECT_GE(reused.size(), stored + 22);
  EXPECT_EQ(std::string(reused.data()), taken.control);
  for (size_t i = stored; i < reused.size(); ++i) EXPECT_EQ(reused[i], '\0');
  EXPECT_EQ(intoEnd, end);
  if (withLength) {
    EXPECT_EQ(intoLength, length);
  }
  return taken;
}

TEST(ControlFromText, SameAsTwoPassesOverGeneratedBodies) {
  // Pieces that matter to the scan: every line break, NULs, separators,
  // AREA: whole and cut short, lines longer than a word of eight bytes and
  // more lines than the scan keeps.
  const std::vector<std::string> pieces = {
      "\x01", "\r", "\n", "\x8d", std::string(1, '\0'), "AREA:", "AREA", "A", "x", " ",
      "\r\n", "MSGID: 2:250/1 65a1b2c3", "0123456789abcdef0123", "\x01PID: X\r",
      "\x8c\x8e\x0d\x0b\x7f\xff"};
  std::mt19937 random(20261220);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    if (round % 50 == 0) {
      // Many short kludge lines, past the lines kept in one pass.
      for (int i = 0; i < 40 + round % 7; ++i) text += (i % 3 == 0 ? "AREA:A" : "\x01K") + std::to_string(i) + "\r";
      text += "Body";
    }
    std::string cut = text.substr(0, random() % (text.size() + 1));
    for (const std::string& t : {text, cut}) {
      Taken want = referenceFromText(t.data(), static_cast<uint32_t>(t.size()));
      Taken got = takeFromText(t, true);
      EXPECT_EQ(got.control, want.control) << ::testing::PrintToString(t);
      EXPECT_EQ(got.rest, want.rest) << ::testing::PrintToString(t);
      EXPECT_EQ(got.length, want.length) << ::testing::PrintToString(t);
      // Without a length the text ends at its first NUL.
      const std::string upToNul(t.c_str());
      Taken wantNul = referenceFromText(upToNul.data(), static_cast<uint32_t>(upToNul.size()));
      Taken gotNul = takeFromText(t, false);
      EXPECT_EQ(gotNul.control, wantNul.control) << ::testing::PrintToString(t);
      EXPECT_EQ(gotNul.rest, wantNul.rest) << ::testing::PrintToString(t);
    }
    if (HasFailure()) break;
  }
}

TEST(ControlToText, ItemsBecomeLines) {
  Owned text(controlToText("\x01" "AREA:TEST\x01MSGID: x"));
  EXPECT_EQ(str(text), "AREA:TEST\r\x01MSGID: x\r");
  Owned empty(controlToText(""));
  EXPECT_EQ(str(empty), "");
  Owned trailing(controlToText("\x01PID: X\x01"));
  EXPECT_EQ(str(trailing), "\x01PID: X\r");
}

TEST(ControlRoundTrip, FromTextToTextAndBack) {
  std::string control = "\x01MSGID: 2:250/30 65a1b201\x01" "AREA:TECH\x01PID: Example 1.0";
  Owned text(controlToText(control.c_str()));
  std::string body = str(text) + "Body text\r";
  const char* end = nullptr;
  Owned back(controlFromText(body.c_str(), &end, nullptr));
  EXPECT_EQ(str(back), control);
  EXPECT_STREQ(end, "Body text\r");
}

TEST(ControlGet, FirstOccurrenceMustStartAnItem) {
  const char* control = "\x01PID: INTL\x01INTL 2:3/4 1:5/6";
  EXPECT_FALSE(Owned(controlGet(control, "INTL")));
  Owned pid(controlGet(control, "PID"));
  EXPECT_EQ(str(pid), "PID: INTL");
  Owned intl(controlGet("\x01MSGID: a\x01INTL 2:3/4 1:5/6", "INTL"));
  EXPECT_EQ(str(intl), "INTL 2:3/4 1:5/6");
  EXPECT_FALSE(Owned(controlGet(nullptr, "INTL")));
  EXPECT_FALSE(Owned(controlGet("INTL 1:2/3 4:5/6", "INTL")));  // no 0x01 before it
}

TEST(ControlRemove, EveryItemBeginningWithTheName) {
  char control[] = "\x01INTL 1:2/3 4:5/6\x01MSGID: a\x01INTLX y\x01PID: INTL";
  controlRemove(control, "INTL");
  EXPECT_STREQ(control, "\x01MSGID: a\x01PID: INTL");
  controlRemove(control, "PID");
  EXPECT_STREQ(control, "\x01MSGID: a");
  controlRemove(control, "MSGID");
  EXPECT_STREQ(control, "");
  EXPECT_EQ(controlCount("\x01" "a\x01" "b\x01"), 3);
  EXPECT_EQ(controlCount(""), 0);
}

std::string formatAll(const NetAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point);
}

class AddressKludges : public ::testing::Test {
 protected:
  void SetUp() override { libSettings = LibSettings{}; }
  void TearDown() override { libSettings = LibSettings{}; }
};

TEST_F(AddressKludges, IntlAppliedOnlyWhenNetsAndNodesMatch) {
  struct Case {
    NetAddress dest;
    bool applied;
  } cases[] = {{{0, 3, 4, 0}, true}, {{0, 3, 9, 0}, false}};
  for (const Case& c : cases) {
    char control[] = "\x01MSGID: x\x01INTL 2:3/4 1:5/6";
    NetAddress orig{0, 5, 6, 0};
    NetAddress dest = c.dest;
    applyAddressKludges(control, &orig, &dest);
    if (c.applied) {
      EXPECT_EQ(dest.zone, 2);
      EXPECT_EQ(orig.zone, 1);
      EXPECT_STREQ(control, "\x01MSGID: x");
    } else {
      EXPECT_EQ(dest.zone, 0);
      EXPECT_EQ(orig.zone, 0);
      EXPECT_EQ(dest.node, 9);
      EXPECT_STREQ(control, "\x01MSGID: x\x01INTL 2:3/4 1:5/6");
    }
  }
}

TEST_F(AddressKludges, PointsWithoutIntl) {
  char control[] = "\x01" "FMPT 7\x01MSGID: x\x01TOPT 12";
  NetAddress orig{2, 5, 6, 0};
  NetAddress dest{2, 3, 4, 0};
  applyAddressKludges(control, &orig, &dest);
  EXPECT_EQ(orig.point, 7);
  EXPECT_EQ(dest.point, 12);
  EXPECT_EQ(orig.zone, 2);
  EXPECT_STREQ(control, "\x01MSGID: x");

  char shortItems[] = "\x01" "FMPT\x01TOPT";  // nothing after the name
  applyAddressKludges(shortItems, &orig, &dest);
  EXPECT_EQ(orig.point, 0);
  EXPECT_EQ(dest.point, 0);
  EXPECT_STREQ(shortItems, "");
}

TEST_F(AddressKludges, OnlyItemsThatBeginWithTheNamesCount) {
  struct Case {
    const char* control;
    const char* left;
    NetAddress orig;  // from {0, 5, 6, 0}
    NetAddress dest;  // from {0, 3, 4, 0}
  } cases[] = {
      {"", "", {0, 5, 6, 0}, {0, 3, 4, 0}},
      {"\x01MSGID: 2:3/4 1\x01PID: Tosser", "\x01MSGID: 2:3/4 1\x01PID: Tosser", {0, 5, 6, 0},
       {0, 3, 4, 0}},
      // The first INTL is inside another item, so the item is not used.
      {"\x01PID: INTL\x01INTL 2:3/4 1:5/6", "\x01PID: INTL\x01INTL 2:3/4 1:5/6", {0, 5, 6, 0},
       {0, 3, 4, 0}},
      {"\x01intl 2:3/4 1:5/6\x01" "fmpt 1", "\x01intl 2:3/4 1:5/6\x01" "fmpt 1", {0, 5, 6, 0},
       {0, 3, 4, 0}},
      {"\x01ID x\x01" "FM\x01INTL 2:3/4 1:5/6", "\x01ID x\x01" "FM", {1, 5, 6, 0}, {2, 3, 4, 0}},
      {"\x01" "AREA:X\x01" "FMPT 2", "\x01" "AREA:X", {0, 5, 6, 2}, {0, 3, 4, 0}},
      {"\x01TOPT 3", "", {0, 5, 6, 0}, {0, 3, 4, 3}},
      {"\x01TOP\x01" "FMP 1", "\x01TOP\x01" "FMP 1", {0, 5, 6, 0}, {0, 3, 4, 0}},
  };
  for (const Case& c : cases) {
    std::string stored = c.control;
    std::vector<char> control(stored.begin(), stored.end());
    control.push_back('\0');
    NetAddress orig{0, 5, 6, 0};
    NetAddress dest{0, 3, 4, 0};
    applyAddressKludges(control.data(), &orig, &dest);
    EXPECT_STREQ(control.data(), c.left) << ::testing::PrintToString(stored);
    EXPECT_EQ(formatAll(orig), formatAll(c.orig)) << ::testing::PrintToString(stored);
    EXPECT_EQ(formatAll(dest), formatAll(c.dest)) << ::testing::PrintToString(stored);
  }
  NetAddress orig{0, 5, 6, 0};
  NetAddress dest{0, 3, 4, 0};
  applyAddressKludges(nullptr, &orig, &dest);
  EXPECT_EQ(formatAll(orig), "0:5/6.0");
}

std::vector<std::string> linesFor(const MsgHeader& h, const char* control, uint16_t* total) {
  std::vector<std::string> lines;
  *total = writeAddressKludges(
      h, [&](const char* line, size_t n) { lines.emplace_back(line, n); }, control);
  return lines;
}

TEST_F(AddressKludges, WrittenLines) {
  MsgHeader h;
  uint16_t total = 99;
  EXPECT_TRUE(linesFor(h, nullptr, &total).empty());
  EXPECT_EQ(total, 0);

  h.destAddr = NetAddress{2, 100, 1, 4};
  h.origAddr = NetAddress{1, 200, 2, 3};
  auto lines = linesFor(h, nullptr, &total);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\x01INTL 2:100/1 1:200/2\r");
  EXPECT_EQ(lines[1], "\x01" "FMPT 3\r");
  EXPECT_EQ(lines[2], "\x01TOPT 4\r");
  EXPECT_EQ(total, lines[0].size() + lines[1].size() + lines[2].size());

  // Lines the control information already holds are not repeated; INTL is
  // looked for ignoring case, the points exactly.
  lines = linesFor(h, "\x01intl 2:100/1 1:200/2\x01" "fmpt 3\x01TOPT 4", &total);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "\x01" "FMPT 3\r");

  libSettings.defaultZone = 2;
  h.origAddr.zone = 2;
  h.origAddr.point = 0;
  h.destAddr.point = 0;
  EXPECT_TRUE(linesFor(h, "", &total).empty());
  EXPECT_EQ(total, 0);
}

}  // namespace
