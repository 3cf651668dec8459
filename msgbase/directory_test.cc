#include "msgbase/directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "support/coding.h"
#include "testing/blackbox.h"

namespace {

// The fields of a message file a fixture sets; the bytes are laid out here
// by hand, independently of the library's encoder.
struct RawFile {
  std::string from = "Jane Doe";
  std::string to = "Sysop";
  std::string subject = "Hello";
  std::string date = "05 Jan 93  14:22:10";
  uint16_t origNet = 200, origNode = 2, destNet = 100, destNode = 1;
  uint16_t timesRead = 0, cost = 0, replyTo = 0, attribute = 0, nextReply = 0;
  uint16_t bytes176[4] = {0, 0, 0, 0};  // the two stamps, or a tosser's zones and points
};

std::string rawMessage(const RawFile& f, const std::string& body) {
  std::string raw(190, '\0');
  auto put = [&](size_t at, const std::string& s) { raw.replace(at, s.size(), s); };
  auto word = [&](size_t at, uint16_t v) {
    raw[at] = static_cast<char>(v & 0xFF);
    raw[at + 1] = static_cast<char>(v >> 8);
  };
  put(0, f.from);
  put(36, f.to);
  put(72, f.subject);
  put(144, f.date);
  word(164, f.timesRead);
  word(166, f.destNode);
  word(168, f.origNode);
  word(170, f.cost);
  word(172, f.origNet);
  word(174, f.destNet);
  for (int i = 0; i < 4; ++i) word(176 + 2 * i, f.bytes176[i]);
  word(184, f.replyTo);
  word(186, f.attribute);
  word(188, f.nextReply);
  return raw + body;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_M", box_.root().c_str(), 1);
    platform::initDrives();
    libSettings = LibSettings{};
    msgLibError = MLE_OK;
    box_.makeDir("AREA");
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_M");
    platform::initDrives();
    libSettings = LibSettings{};
  }

  void put(const std::string& name, const std::string& bytes) { box_.write("AREA/" + name, bytes); }
  void putMessage(uint32_t n, const std::string& body = "Text\r", const RawFile& f = RawFile{}) {
    put(std::to_string(n) + ".MSG", rawMessage(f, body));
  }
  std::string file(const std::string& name) { return box_.read("AREA/" + name); }

  MsgArea* open(uint16_t type = AREA_DIRECTORY, uint16_t mode = AO_EXISTING) {
    return areaOpen("M:\\AREA", mode, type);
  }

  // Writes a new message through the library; returns its number or 0.
  static uint32_t write(MsgArea* area, const MsgHeader& header, const std::string& text,
                        const std::string& control = "") {
    MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
    if (msg == nullptr) return 0;
    uint32_t number = area->currentNumber;
    uint32_t controlLength = control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1);
    int16_t result = area->ops.msgWrite(msg, 0, &header, text.data(),
                                        static_cast<uint32_t>(text.size()),
                                        static_cast<uint32_t>(text.size()), controlLength,
                                        control.c_str());
    area->ops.msgClose(msg);
    return result == 0 ? number : 0;
  }

  // The whole text of message n as the area scan reads it.
  static std::string readText(MsgArea* area, uint32_t n, MsgHeader* header = nullptr) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    if (msg == nullptr) return "<no message>";
    uint32_t length = area->ops.textLength(msg);
    MsgHeader scratch;
    area->ops.msgRead(msg, header ? header : &scratch, 0, 0, nullptr, 0, nullptr);
    std::string text(length, '\0');
    int32_t got = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(area->ops.msgTell(msg)),
                                    length, text.data(), 0, nullptr);
    area->ops.msgClose(msg);
    if (got < 0) return "<read failed>";
    text.resize(static_cast<size_t>(got));
    return text;
  }

  testing_support::Sandbox box_;
};

TEST_F(DirectoryTest, ScanListsFullFilesWithLeadingDigits) {
  putMessage(1);
  putMessage(2);
  putMessage(5);
  put("7.MSG", std::string(100, 'x'));  // shorter than a header
  put("12A.MSG", rawMessage(RawFile{}, "x"));
  put("X.MSG", rawMessage(RawFile{}, "x"));
  put("9.TXT", rawMessage(RawFile{}, "x"));
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->type, AREA_DIRECTORY);
  EXPECT_EQ(area->headerSize, 238);
  // The listing learns no sizes: 7 is listed, and found out at its read.
  EXPECT_EQ(area->messageCount, 5u);
  EXPECT_EQ(area->highestNumber, 12u);
  for (uint32_t n : {3u, 7u, 12u}) {  // 12 is listed, but 12.msg does not exist
    EXPECT_EQ(area->ops.msgOpen(area, MO_READ, n), nullptr) << n;
    EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  }
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 5);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msgLibError, MLE_OK);
  EXPECT_EQ(area->currentNumber, 5u);
  EXPECT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(DirectoryTest, TwoNamesOfOneNumberAreListedOnce) {
  putMessage(12);
  put("12A.MSG", rawMessage(RawFile{}, "x"));
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->messageCount, 1u);
  EXPECT_EQ(area->ops.msgDelete(area, 12), 0);
  EXPECT_EQ(area->messageCount, 0u);
  EXPECT_EQ(area->highestNumber, 0u);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, NumbersAbove32767SortAndCompareUnsigned) {
  for (uint32_t n : {40000u, 5u, 65535u, 32768u}) putMessage(n, "n" + std::to_string(n));
  putMessage(70000);  // beyond what a 16-bit number names
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->messageCount, 4u);
  EXPECT_EQ(area->highestNumber, 65535u);
  std::vector<uint32_t> walk;
  while (MsgHandle* msg = area->ops.msgOpen(area, MO_READ, MN_NEXT)) {
    walk.push_back(area->currentNumber);
    area->ops.msgClose(msg);
  }
  EXPECT_EQ(walk, (std::vector<uint32_t>{5, 32768, 40000, 65535}));
  EXPECT_EQ(readText(area, 40000), "n40000");
  EXPECT_EQ(area->ops.idToNumber(area, 50000, ID_PREVIOUS), 40000);
  EXPECT_EQ(area->ops.idToNumber(area, 33000, ID_NEXT), 40000);
  EXPECT_EQ(area->ops.idToNumber(area, 65535, ID_EXACT), 65535);
  // An id beyond 16 bits is above every number, not an alias of a low one.
  EXPECT_EQ(area->ops.idToNumber(area, 65536 + 5, ID_EXACT), 0);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area->ops.idToNumber(area, 65536 + 5, ID_PREVIOUS), 65535);
  // No number is left for a new message.
  EXPECT_EQ(area->ops.msgOpen(area, MO_CREATE, 0), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_FILE);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, RelativeNumbers) {
  for (uint32_t n : {1u, 2u, 5u}) putMessage(n);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 2);
  area->ops.msgClose(msg);
  msg = area->ops.msgOpen(area, MO_READ, MN_NEXT);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->currentNumber, 5u);
  area->ops.msgClose(msg);
  EXPECT_EQ(area->ops.msgOpen(area, MO_READ, MN_NEXT), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  msg = area->ops.msgOpen(area, MO_READ, MN_PREVIOUS);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->currentNumber, 2u);
  area->ops.msgClose(msg);
  msg = area->ops.msgOpen(area, MO_READ, MN_CURRENT);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->currentNumber, 2u);
  area->ops.msgClose(msg);
  msg = area->ops.msgOpen(area, MO_READ, 1);
  area->ops.msgClose(msg);
  EXPECT_EQ(area->ops.msgOpen(area, MO_READ, MN_PREVIOUS), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area->ops.idToNumber(area, 3, ID_NEXT), 5);
  EXPECT_EQ(area->ops.idToNumber(area, 3, ID_PREVIOUS), 2);
  EXPECT_EQ(area->ops.idToNumber(area, 3, ID_EXACT), 0);
  EXPECT_EQ(area->ops.idToNumber(area, 6, ID_NEXT), 0);
  EXPECT_EQ(area->ops.numberToId(area, 5), 5);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, NewNumbers) {
  for (uint32_t n : {1u, 2u, 5u}) putMessage(n);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHeader h;
  EXPECT_EQ(write(area, h, "six"), 6u);
  EXPECT_TRUE(box_.exists("AREA/6.msg"));
  EXPECT_EQ(area->highestNumber, 6u);
  EXPECT_EQ(area->messageCount, 4u);

  // Another program wrote 7 and 8 since the scan: the area looks again.
  putMessage(7);
  putMessage(8);
  EXPECT_EQ(write(area, h, "nine"), 9u);
  EXPECT_EQ(area->messageCount, 7u);
  // A file too short to be listed is still never overwritten.
  put("10.MSG", "partial");
  EXPECT_EQ(write(area, h, "eleven"), 11u);
  EXPECT_EQ(file("10.MSG"), "partial");
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, EchoAreaKeepsNumberOneFree) {
  MsgArea* area = open(AREA_DIRECTORY | AREA_ECHO);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->echo, 1);
  EXPECT_EQ(area->type, AREA_DIRECTORY);
  MsgHeader h;
  EXPECT_EQ(write(area, h, "first"), 2u);
  EXPECT_EQ(write(area, h, "second"), 3u);
  EXPECT_FALSE(box_.exists("AREA/1.msg"));
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, IntlThroughAFreshHandle) {
  libSettings.defaultZone = 3;
  putMessage(1, "\x01INTL 2:100/1 1:200/2\rtext\r");
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->ops.textLength(msg), 5u);
  MsgHeader h;
  EXPECT_EQ(area->ops.msgRead(msg, &h, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(h.destAddr.zone, 2);
  EXPECT_EQ(h.origAddr.zone, 1);
  char control[64];
  std::memset(control, 'z', sizeof control);
  EXPECT_EQ(area->ops.msgRead(msg, nullptr, 0, 0, nullptr, sizeof control, control), 0);
  EXPECT_STREQ(control, "");
  // The length measured when the body was examined, the item included.
  EXPECT_EQ(area->ops.controlLength(msg), 22u);

  // The item went with the first header: a second one has the default zone.
  MsgHeader again;
  area->ops.msgRead(msg, &again, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(again.destAddr.zone, 3);
  EXPECT_EQ(again.origAddr.zone, 3);
  area->ops.msgClose(msg);

  // A mismatching INTL stays in the control information.
  putMessage(2, "\x01INTL 2:100/9 1:200/2\r\x01PID: X\rtext\r");
  area->ops.areaClose(area);
  area = open();
  msg = area->ops.msgOpen(area, MO_READ, 2);
  area->ops.msgRead(msg, &h, 0, 0, nullptr, sizeof control, control);
  EXPECT_EQ(h.destAddr.zone, 3);
  EXPECT_STREQ(control, "\x01INTL 2:100/9 1:200/2\x01PID: X");
  area->ops.msgClose(msg);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, TosserStylePointsAndZonesInTheStampBytes) {
  // FTS-0001 keeps destination zone, origin zone, destination point and
  // origin point where this format keeps the two stamps.
  RawFile f;
  f.date = "17 Dec 93  22:10:00";
  f.bytes176[0] = 2;
  f.bytes176[1] = 2;
  f.bytes176[2] = 0;
  f.bytes176[3] = 5;
  putMessage(1, "Text\r", f);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHeader h;
  EXPECT_EQ(readText(area, 1, &h), "Text\r");
  for (const PackedStamp& s : {h.dateWritten, h.dateArrived}) {
    EXPECT_EQ(s.day(), 17);
    EXPECT_EQ(s.month(), 12);
    EXPECT_EQ(s.year(), 1993);
    EXPECT_EQ(s.hours(), 22);
    EXPECT_EQ(s.minutes(), 10);
  }
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, WrittenFileLayout) {
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHeader h;
  std::strcpy(h.fromName, "Jane Doe");
  std::strcpy(h.toName, "Sysop");
  std::strcpy(h.subject, "Hi");
  h.destAddr = NetAddress{2, 100, 1, 0};
  h.origAddr = NetAddress{0, 200, 2, 7};
  h.attributes = AttrPrivate | AttrLocal;
  h.dateWritten.dateWord = static_cast<uint16_t>(5 | (3 << 5) | (12 << 9));
  h.dateWritten.timeWord = static_cast<uint16_t>((14 << 11) | (7 << 5) | 11);
  std::string text = std::string("Body\r") + '\0';
  ASSERT_EQ(write(area, h, text, "\x01MSGID: 1\x01" "AREA:X"), 1u);
  std::string bytes = file("1.msg");
  ASSERT_GE(bytes.size(), 190u);
  EXPECT_EQ(bytes.substr(0, 9), std::string("Jane Doe") + '\0');
  EXPECT_EQ(bytes.substr(144, 20), std::string("05 Mar 92  14:07:22") + '\0');
  EXPECT_EQ(decodeFixed16(reinterpret_cast<const unsigned char*>(bytes.data()) + 164), 7);
  EXPECT_EQ(decodeFixed16(reinterpret_cast<const unsigned char*>(bytes.data()) + 170), 0xFFF8);
  EXPECT_EQ(decodeFixed16(reinterpret_cast<const unsigned char*>(bytes.data()) + 176),
            h.dateWritten.dateWord);
  EXPECT_EQ(decodeFixed16(reinterpret_cast<const unsigned char*>(bytes.data()) + 186), 0x0101);
  EXPECT_EQ(bytes.substr(190),
            std::string("\x01INTL 2:100/1 0:200/2\r\x01" "FMPT 7\r\x01MSGID: 1\rAREA:X\rBody\r") +
                '\0');

  // Read back: the kludges fold into the header again.
  MsgHeader back;
  EXPECT_EQ(readText(area, 1, &back), text);
  EXPECT_EQ(back.destAddr.zone, 2);
  EXPECT_EQ(back.origAddr.point, 7);
  EXPECT_STREQ(back.subject, "Hi");
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  char control[64] = {};
  area->ops.msgRead(msg, &back, 0, 0, nullptr, sizeof control, control);
  EXPECT_STREQ(control, "\x01MSGID: 1\x01" "AREA:X");
  area->ops.msgClose(msg);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, IntlInTheCallersControlIsNotWrittenTwice) {
  MsgArea* area = open();
  MsgHeader h;
  h.destAddr = NetAddress{2, 100, 1, 0};
  h.origAddr = NetAddress{1, 200, 2, 0};
  ASSERT_EQ(write(area, h, "x", "\x01INTL 2:100/1 1:200/2"), 1u);
  EXPECT_EQ(file("1.msg").substr(190), "\x01INTL 2:100/1 1:200/2\rx");
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, AppendAndHeaderRewrite) {
  putMessage(3, "\x01PID: X\rHello\r");
  MsgArea* area = open();
  MsgHandle* msg = area->ops.msgOpen(area, MO_READWRITE, 3);
  ASSERT_NE(msg, nullptr);
  // A header rewritten alone, before anything was read, keeps the body,
  // even with addresses that would need INTL lines.
  MsgHeader h;
  std::strcpy(h.subject, "Changed");
  h.destAddr.zone = 5;
  ASSERT_EQ(area->ops.msgWrite(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgWrite(msg, 1, nullptr, "More\r", 5, 5, 0, nullptr), 0);
  area->ops.msgClose(msg);
  EXPECT_EQ(file("3.MSG").substr(190), "\x01PID: X\rHello\rMore\r");
  EXPECT_EQ(file("3.MSG").substr(72, 8), std::string("Changed") + '\0');
  EXPECT_EQ(readText(area, 3), "Hello\rMore\r");
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, SequentialReadsInSmallPieces) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  putMessage(1, "\x01MSGID: 1:2/3 abc\r\x01PID: X\r" + text);
  MsgArea* area = open();
  for (uint32_t piece : {1u, 100u, 512u, 4096u}) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
    ASSERT_NE(msg, nullptr);
    std::string got;
    std::vector<char> buffer(piece);
    for (int guard = 0; guard < 1000; ++guard) {
      int32_t r = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(area->ops.msgTell(msg)),
                                    piece, buffer.data(), 0, nullptr);
      ASSERT_GE(r, 0);
      if (r == 0) break;
      got.append(buffer.data(), static_cast<size_t>(r));
    }
    EXPECT_EQ(got, text) << "pieces of " << piece;
    EXPECT_EQ(area->ops.textLength(msg), text.size());
    area->ops.msgClose(msg);
  }
  // A text read with an offset skips the kludge lines too.
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  char four[4];
  EXPECT_EQ(area->ops.msgRead(msg, nullptr, 26, 4, four, 0, nullptr), 4);
  EXPECT_EQ(std::string(four, 4), "abcd");
  EXPECT_EQ(area->ops.msgTell(msg), 30);
  EXPECT_EQ(area->ops.msgSeek(msg, 2), 0);
  EXPECT_EQ(area->ops.msgTell(msg), 2);
  area->ops.msgClose(msg);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, DamagedFiles) {
  putMessage(1, "");                                        // header only
  putMessage(2, std::string("\x01") + std::string(2000, 'k'));  // a kludge line that never ends
  putMessage(3, std::string(10, '\0') + "after NULs");
  putMessage(4);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->messageCount, 4u);

  EXPECT_EQ(readText(area, 1), "");
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  EXPECT_EQ(area->ops.textLength(msg), 0u);
  EXPECT_EQ(area->ops.controlLength(msg), 0u);
  area->ops.msgClose(msg);

  // Only the first 512 bytes are taken as kludge lines.
  msg = area->ops.msgOpen(area, MO_READ, 2);
  EXPECT_EQ(area->ops.textLength(msg), 2001u - 512u);
  EXPECT_EQ(area->ops.controlLength(msg), 513u);  // 0x01, 511 bytes, NUL
  area->ops.msgClose(msg);

  EXPECT_EQ(readText(area, 3), std::string(10, '\0') + "after NULs");

  // A file that lost its header after the scan is no message any more.
  put("4.MSG", "short");
  EXPECT_EQ(area->ops.msgOpen(area, MO_READ, 4), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, FilesTooShortForAHeaderAreNoMessages) {
  putMessage(1, "one");
  put("3.MSG", std::string(189, 'x'));
  putMessage(5, "five");
  put("8.MSG", "partial");
  put("9.MSG", "");
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  // The highest number is the highest real message; what lies above it is
  // not listed.
  EXPECT_EQ(area->highestNumber, 5u);
  EXPECT_EQ(area->messageCount, 3u);
  for (uint16_t mode : {MO_READ, MO_WRITE, MO_READWRITE}) {
    EXPECT_EQ(area->ops.msgOpen(area, mode, 3), nullptr) << mode;
    EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  }
  // Relative moves pass over it.
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  area->ops.msgClose(msg);
  msg = area->ops.msgOpen(area, MO_READ, MN_NEXT);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->currentNumber, 5u);
  area->ops.msgClose(msg);
  msg = area->ops.msgOpen(area, MO_READ, MN_PREVIOUS);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->currentNumber, 1u);
  area->ops.msgClose(msg);
  // It may be a message another program is still writing: never deleted.
  EXPECT_EQ(area->ops.msgDelete(area, 3), -1);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(file("3.MSG"), std::string(189, 'x'));
  // Deleting the highest goes down to the next real message.
  EXPECT_EQ(area->ops.msgDelete(area, 5), 0);
  EXPECT_EQ(area->highestNumber, 1u);
  area->ops.areaClose(area);

  // Once written in full, it is a message like any other.
  putMessage(3, "three");
  area = open();
  EXPECT_EQ(area->highestNumber, 3u);
  EXPECT_EQ(readText(area, 3), "three");
  area->ops.areaClose(area);
}

// A number of every digit count, and each edge of one, reads its own file.
TEST_F(DirectoryTest, NumbersOfEveryLengthReadTheirOwnFiles) {
  const uint32_t numbers[] = {1, 9, 10, 99, 100, 101, 999, 1000, 1009, 9999, 10000, 10203, 65535};
  for (uint32_t n : numbers) putMessage(n, "n" + std::to_string(n));
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  for (uint32_t n : numbers) EXPECT_EQ(readText(area, n), "n" + std::to_string(n)) << n;
  area->ops.areaClose(area);
}

// The highest number is that of the highest real message under any name the
// listing takes for it: the format's own spellings and others alike, the
// longest file of a number counting, a directory named like one not at all.
TEST_F(DirectoryTest, HighestNumberGoesByEveryNameOfTheTopNumber) {
  struct File {
    const char* name;
    bool full;  // a whole message, or a file too short for a header
  };
  struct Case {
    std::vector<File> files;
    const char* directory;  // named like a message file, or nullptr
    uint32_t highest;
  };
  const Case cases[] = {
      {{{"20.msg", true}}, nullptr, 20},
      {{{"20.MSG", true}}, nullptr, 20},
      {{{"20.Msg", true}}, nullptr, 20},
      {{{"020.msg", true}}, nullptr, 20},
      {{{"20A.MSG", true}}, nullptr, 20},
      {{{"20.msg", false}}, nullptr, 3},
      {{{"20.msg", false}, {"20A.MSG", true}}, nullptr, 20},
      {{{"20.MSG", false}, {"020.msg", false}}, nullptr, 3},
      {{{"20.msg", false}, {"20.MSG", true}}, nullptr, 20},
      {{{"20.MSG", false}, {"20.msg", true}}, nullptr, 20},
      {{{"20A.MSG", false}}, "20.msg", 3},
  };
  for (const Case& c : cases) {
    box_.remove("AREA");
    box_.makeDir("AREA");
    putMessage(3);
    std::string names;
    for (const File& f : c.files) {
      put(f.name, f.full ? rawMessage(RawFile{}, "x") : std::string(100, 'x'));
      names += std::string(f.name) + (f.full ? " " : " (short) ");
    }
    if (c.directory != nullptr) box_.makeDir(std::string("AREA/") + c.directory);
    MsgArea* area = open();
    ASSERT_NE(area, nullptr) << names;
    EXPECT_EQ(area->highestNumber, c.highest) << names;
    area->ops.areaClose(area);
  }
}

TEST_F(DirectoryTest, SpellingsOfTheFileName) {
  struct Case {
    const char* name;
    uint32_t number;
  } cases[] = {{"4.msg", 4}, {"5.MSG", 5}, {"6.Msg", 6}};
  for (const Case& c : cases) put(c.name, rawMessage(RawFile{}, c.name));
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  for (const Case& c : cases) EXPECT_EQ(readText(area, c.number), c.name);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, LongMessagesAreReadThroughAHandle) {
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += "line " + std::to_string(i) + "\r";
  putMessage(2, body);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 2);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->ops.textLength(msg), body.size());
  std::string piece(1000, '\0');
  int32_t got = area->ops.msgRead(msg, nullptr, 150000, 1000, piece.data(), 0, nullptr);
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(piece, body.substr(150000, 1000));
  area->ops.msgClose(msg);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, DeletingLowersTheHighestAndTheMark) {
  RawFile hwm;
  hwm.from = "-=|\xffTarnpost\xff|=-";
  hwm.replyTo = 8;
  putMessage(1, "x", hwm);
  for (uint32_t n : {3u, 6u, 9u}) putMessage(n);
  MsgArea* area = open(AREA_DIRECTORY | AREA_ECHO);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops.highWaterGet(area), 8);
  EXPECT_EQ(area->ops.msgDelete(area, 9), 0);
  EXPECT_EQ(area->highestNumber, 6u);
  EXPECT_EQ(area->ops.highWaterGet(area), 8);  // 9 was above the mark
  EXPECT_EQ(area->ops.msgDelete(area, 6), 0);
  EXPECT_FALSE(box_.exists("AREA/6.MSG"));
  EXPECT_EQ(area->highestNumber, 3u);
  EXPECT_EQ(area->ops.highWaterGet(area), 5);
  EXPECT_EQ(area->ops.msgDelete(area, 6), -1);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(file("1.MSG").substr(190), "x");  // written at close only
  EXPECT_EQ(area->ops.areaClose(area), 0);

  std::string bytes = file("1.MSG");
  ASSERT_GE(bytes.size(), 190u);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string name = std::string("-=|\xffTarnpost\xff|=-") + '\0';
  EXPECT_EQ(bytes.substr(0, name.size()), name);
  EXPECT_EQ(bytes.substr(36, name.size()), name);
  EXPECT_EQ(bytes.substr(72, 17), std::string("High wadda' mark") + '\0');
  EXPECT_EQ(decodeFixed16(raw + 184), 5);       // the mark
  EXPECT_EQ(decodeFixed16(raw + 186), 0x010D);  // private, received, sent, local
  EXPECT_NE(decodeFixed16(raw + 176) >> 9, 0);  // stamped now
  std::string text =
      "NOECHO\r\rPlease ignore.  This message is only used by the Tarnpost system to store\r"
      "the high water mark for each conference area." +
      std::string(27, '\r') + "(Zorvo was here!)\r\r\r" + '\0';
  EXPECT_EQ(bytes.substr(190), text);

  area = open(AREA_DIRECTORY | AREA_ECHO);
  EXPECT_EQ(area->ops.highWaterGet(area), 5);
  area->ops.areaClose(area);
}

TEST_F(DirectoryTest, DeletionKeepsAMessageChangedSinceItsRead) {
  putMessage(3, "three");
  putMessage(4, "four");
  putMessage(5, "five");
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  // Replaced by another program between the read and the deletion.
  EXPECT_EQ(readText(area, 3), "three");
  putMessage(3, "a new three");
  EXPECT_EQ(area->ops.msgDelete(area, 3), -1);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(file("3.MSG").substr(190), "a new three");
  // Extended in place.
  EXPECT_EQ(readText(area, 4), "four");
  box_.write("AREA/4.MSG", file("4.MSG") + " and more");
  EXPECT_EQ(area->ops.msgDelete(area, 4), -1);
  EXPECT_EQ(file("4.MSG").substr(190), "four and more");
  // Unchanged: deleted, and nothing is left beside it.
  EXPECT_EQ(readText(area, 5), "five");
  EXPECT_EQ(area->ops.msgDelete(area, 5), 0);
  EXPECT_FALSE(box_.exists("AREA/5.MSG"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box_.path("AREA")),
                          std::filesystem::directory_iterator()),
            2);
  area->ops.areaClose(area);
}

// A file a killed run's deletion left aside, in a folder of a process that
// no longer runs, comes back at the next opening under the top free number
// below the highest listed name (but 1, a tosser's high-water mark), or
// above every name when none is free (a tiny file's name is taken, though
// it is no message); while changes are refused it stays where it is,
// unlisted.
TEST_F(DirectoryTest, WhatAKilledRunLeftAsideComesBackUnderAFreeNumber) {
  const struct {
    const char* name;
    std::vector<uint32_t> messages;
    uint32_t back;   // where it comes back
    uint32_t count;  // the messages then, 6 among them once it is below one
  } cases[] = {
      {"the top free number below", {1, 3, 5}, 4, 4},
      {"none free below", {1, 2, 3, 4, 5}, 7, 7},
      {"1 is never taken", {2, 3, 4, 5}, 7, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box_.remove("AREA");
    box_.makeDir("AREA");
    for (uint32_t n : c.messages) putMessage(n, "message " + std::to_string(n));
    put("6.MSG", std::string(100, 'x'));
    const std::string folder = "AREA/.quarlo-2147483647-0.del";
    box_.makeDir(folder);
    box_.write(folder + "/0", rawMessage(RawFile{}, "left aside"));
    for (bool refused : {true, false}) {
      SCOPED_TRACE(refused ? "changes refused" : "changes made");
      platform::setChangesRefused(refused);
      MsgArea* area = open(AREA_DIRECTORY | AREA_SEQUENTIAL);
      platform::setChangesRefused(false);
      ASSERT_NE(area, nullptr);
      EXPECT_EQ(area->messageCount, refused ? c.messages.size() : c.count);
      EXPECT_EQ(area->highestNumber, std::max<uint32_t>(5, refused ? 0 : c.back));
      EXPECT_EQ(readText(area, c.back), refused ? "<no message>" : "left aside");
      EXPECT_EQ(box_.exists(folder), refused);
      EXPECT_EQ(area->leftAside, refused ? 1u : 0u);
      area->ops.areaClose(area);
    }
  }
}

// Deleted numbers are gone for every lookup at once, whether the area
// deletes on the spot or (opened for a scan) behind the caller; in and out of
// number order, the highest included.
TEST_F(DirectoryTest, DeletedNumbersLeaveEveryLookup) {
  for (uint16_t type : {uint16_t(AREA_DIRECTORY), uint16_t(AREA_DIRECTORY | AREA_SEQUENTIAL)}) {
    SCOPED_TRACE(type);
    for (uint32_t n = 1; n <= 12; ++n) putMessage(n);
    MsgArea* area = open(type);
    ASSERT_NE(area, nullptr);
    for (uint32_t n : {3u, 5u, 6u, 9u}) {
      EXPECT_EQ(readText(area, n), "Text\r");
      EXPECT_EQ(area->ops.msgDelete(area, n), 0);
    }
    EXPECT_EQ(area->messageCount, 8u);
    EXPECT_EQ(area->ops.msgOpen(area, MO_READ, 5), nullptr);
    EXPECT_EQ(area->ops.msgDelete(area, 6), -1);
    auto walk = [area] {
      std::vector<uint32_t> walked;
      area->currentNumber = 0;
      while (MsgHandle* msg = area->ops.msgOpen(area, MO_READ, MN_NEXT)) {
        walked.push_back(area->currentNumber);
        area->ops.msgClose(msg);
      }
      return walked;
    };
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 4, 7, 8, 10, 11, 12}));
    EXPECT_EQ(area->ops.idToNumber(area, 5, ID_NEXT), 7);
    EXPECT_EQ(area->ops.idToNumber(area, 6, ID_PREVIOUS), 4);
    EXPECT_EQ(readText(area, 2), "Text\r");
    EXPECT_EQ(area->ops.msgDelete(area, 2), 0);  // below the others
    EXPECT_EQ(readText(area, 12), "Text\r");
    EXPECT_EQ(area->ops.msgDelete(area, 12), 0);
    EXPECT_EQ(area->highestNumber, 11u);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 4, 7, 8, 10, 11}));
    EXPECT_TRUE(dirFinishDeletions(area).empty());
    EXPECT_EQ(area->messageCount, 6u);
    EXPECT_EQ(area->ops.areaClose(area), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(box_.path("AREA"))) {
      left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"1.MSG", "10.MSG", "11.MSG", "4.MSG", "7.MSG",
                                              "8.MSG"}));
    std::filesystem::remove_all(box_.path("AREA"));
    box_.makeDir("AREA");
  }
}

// Behind a scan, a file changed between its read and its deletion stays,
// listed again, and its number is handed back once.
TEST_F(DirectoryTest, AQueuedDeletionOfAChangedFileGivesItsNumberBack) {
  for (uint32_t n = 1; n <= 5; ++n) putMessage(n);
  MsgArea* area = open(AREA_DIRECTORY | AREA_SEQUENTIAL);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(readText(area, 2), "Text\r");
  EXPECT_EQ(area->ops.msgDelete(area, 2), 0);
  EXPECT_EQ(readText(area, 4), "Text\r");
  box_.write("AREA/4.MSG", file("4.MSG") + "More\r");
  EXPECT_EQ(area->ops.msgDelete(area, 4), 0);  // asked; carried out later
  EXPECT_EQ(area->messageCount, 3u);
  const std::vector<StayedDeletion> stayed = {{4, MLE_NOT_FOUND}};
  EXPECT_EQ(dirFinishDeletions(area), stayed);
  EXPECT_TRUE(dirFinishDeletions(area).empty());
  EXPECT_EQ(area->messageCount, 4u);
  EXPECT_EQ(readText(area, 4), "Text\rMore\r");
  EXPECT_FALSE(box_.exists("AREA/2.MSG"));
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(DirectoryTest, HighWaterWithoutMessageOne) {
  putMessage(2);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops.highWaterGet(area), 0);
  EXPECT_EQ(area->highWater, 0xFFFFFFFFu);  // asks again next time
  // An ordinary message 1 gives the mark 0.
  putMessage(1);
  area->ops.areaClose(area);
  area = open();
  EXPECT_EQ(area->ops.highWaterGet(area), 0);
  EXPECT_EQ(area->highWater, 0u);
  EXPECT_EQ(area->ops.highWaterSet(area, 0), 0);  // unchanged: nothing written
  area->ops.areaClose(area);
  EXPECT_EQ(file("1.MSG").substr(190), "Text\r");
}

TEST_F(DirectoryTest, AreaCloseWithAMessageOpen) {
  putMessage(1);
  MsgArea* area = open();
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->ops.areaClose(area), -1);
  EXPECT_EQ(msgLibError, MLE_MSGS_OPEN);
  EXPECT_TRUE(areaValid(area));
  EXPECT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  EXPECT_EQ(msgLibError, MLE_OK);
}

TEST_F(DirectoryTest, HandlesWithoutTheirIdentityAreRefused) {
  putMessage(1);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  AreaOps ops = area->ops;

  // What closing leaves behind: the identity cleared.
  MsgArea closed;
  closed.type = AREA_DIRECTORY;
  auto check = [&](const char* what, bool failed) {
    EXPECT_TRUE(failed) << what;
    EXPECT_EQ(msgLibError, MLE_BAD_HANDLE) << what;
    msgLibError = MLE_OK;
  };
  for (MsgArea* bad : {&closed, static_cast<MsgArea*>(nullptr)}) {
    check("areaClose", ops.areaClose(bad) == -1);
    check("msgOpen", ops.msgOpen(bad, MO_READ, 1) == nullptr);
    check("msgDelete", ops.msgDelete(bad, 1) == -1);
    check("areaLock", ops.areaLock(bad) == -1);
    check("areaUnlock", ops.areaUnlock(bad) == -1);
    check("numberToId", ops.numberToId(bad, 1) == -1);
    check("idToNumber", ops.idToNumber(bad, 1, ID_EXACT) == -1);
    check("highWaterGet", ops.highWaterGet(bad) == -1);
    check("highWaterSet", ops.highWaterSet(bad, 1) == -1);
  }

  // A message whose area fails validation fails too.
  area->areaId = 0;
  MsgHeader h;
  char text[8];
  check("msgClose", ops.msgClose(msg) == -1);
  check("msgRead", ops.msgRead(msg, &h, 0, 8, text, 0, nullptr) == -1);
  check("msgWrite", ops.msgWrite(msg, 0, &h, "x", 1, 1, 0, nullptr) == -1);
  check("msgSeek", ops.msgSeek(msg, 0) == -1);
  check("msgTell", ops.msgTell(msg) == -1);
  EXPECT_EQ(ops.textLength(msg), 0u);
  EXPECT_EQ(ops.controlLength(msg), 0u);
  area->areaId = kAreaIdentity;

  MsgHandle stale;
  stale.ownerArea = area;
  check("msgClose stale", ops.msgClose(&stale) == -1);
  check("msgRead stale", ops.msgRead(&stale, &h, 0, 0, nullptr, 0, nullptr) == -1);
  check("msgClose null", ops.msgClose(nullptr) == -1);
  EXPECT_FALSE(messageValid(&stale));
  EXPECT_TRUE(messageValid(msg));

  EXPECT_EQ(ops.msgClose(msg), 0);
  EXPECT_EQ(ops.areaClose(area), 0);
}

// A digest that records what it was handed: the header as encoded, the
// lengths, whether a NUL follows the text, and a hash of the text.
constexpr size_t kSeenSize = kMsgHeaderSize + 4 + 4 + 1 + 8;

void seen(const MsgHeader& header, const char* text, uint32_t length, uint32_t textLength,
          bool nulAfter, unsigned char* out) {
  encodeMsgHeader(header, out);
  encodeFixed32(out + kMsgHeaderSize, length);
  encodeFixed32(out + kMsgHeaderSize + 4, textLength);
  out[kMsgHeaderSize + 8] = nulAfter ? 1 : 0;
  uint64_t hash = 14695981039346656037u;
  for (uint32_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211u;
  for (int i = 0; i < 8; ++i) out[kMsgHeaderSize + 9 + i] = static_cast<unsigned char>(hash >> (8 * i));
}

bool recordSeen(const void*, const MsgHeader& header, const char* text, uint32_t length,
                uint32_t textLength, void* result) {
  seen(header, text, length, textLength, text[length] == '\0', static_cast<unsigned char*>(result));
  return true;
}

const MessageDigest kSeen{recordSeen, nullptr, kSeenSize};

// What the scan's reads of an open message give, in the scan's order.
std::vector<unsigned char> readsOf(MsgArea* area, MsgHandle* msg) {
  const uint32_t textLength = area->ops.textLength(msg);
  MsgHeader header;
  EXPECT_NE(area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr), -1);
  std::string text(textLength + 1, '\0');
  const int32_t got = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(area->ops.msgTell(msg)),
                                        textLength, text.data(), 0, nullptr);
  std::vector<unsigned char> out(kSeenSize);
  seen(header, text.data(), got > 0 ? static_cast<uint32_t>(got) : 0, textLength, true, out.data());
  return out;
}

// The bodies that decide what a reading handle gives: address lines that
// apply and that do not, kludges only, none, NULs, kludges past the part of
// the body examined, control characters in the names.
struct DigestCase {
  const char* name;
  std::string body;
  RawFile file;
  bool digested;
};

std::vector<DigestCase> digestCases() {
  RawFile control;
  control.from = "Jane\x07" "Doe";
  control.subject = "Tab\there";
  std::string manyKludges;
  for (int i = 0; i < 40; ++i) manyKludges += "\x01MSGID: 1:2/3 " + std::to_string(1000 + i) + "\r";
  return {
      {"plain", "Hello there\r", RawFile{}, true},
      {"address lines", "\x01INTL 1:100/1 2:200/2\r\x01" "FMPT 3\r\x01TOPT 4\rText\r", RawFile{}, true},
      {"foreign address line", "\x01INTL 1:999/1 2:200/2\rText\r", RawFile{}, true},
      {"kludges only", "\x01MSGID: 1:2/3 abcd\r", RawFile{}, true},
      {"empty body", "", RawFile{}, true},
      {"NULs", std::string("before\0after\r", 13), RawFile{}, true},
      {"kludges past the examined part", manyKludges + "Text\r", RawFile{}, true},
      {"control characters in names", "\x81\x41 soft\x8d" "cr\r", control, true},
      {"longer than one read moves", std::string(70000, 'x'), RawFile{}, false},
  };
}

TEST_F(DirectoryTest, ADigestSeesWhatTheHandlesReadsGive) {
  libSettings.defaultZone = 2;
  const std::vector<DigestCase> cases = digestCases();
  for (size_t i = 0; i < cases.size(); ++i) putMessage(uint32_t(i + 1), cases[i].body, cases[i].file);
  put("99.MSG", std::string(100, 'x'));  // no message
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string bytes = file(std::to_string(i + 1) + ".MSG");
    std::vector<unsigned char> result(kSeenSize);
    ASSERT_EQ(dirDigestFile(kSeen, 2, bytes.c_str(), bytes.size(), result.data()), cases[i].digested);
    if (!cases[i].digested) continue;
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, uint32_t(i + 1));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(result, readsOf(area, msg));
    area->ops.msgClose(msg);
  }
  std::string shortFile = file("99.MSG");
  std::vector<unsigned char> result(kSeenSize);
  EXPECT_FALSE(dirDigestFile(kSeen, 2, shortFile.c_str(), shortFile.size(), result.data()));
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// The text a handle holds in memory is what the read of the text gives, a
// NUL after it, with the handle moved on as the read moves it; from the
// middle of the text too. A file read through a file handle holds none.
TEST_F(DirectoryTest, TheTextInPlaceIsWhatTheTextReadGives) {
  const std::vector<DigestCase> cases = digestCases();
  for (size_t i = 0; i < cases.size(); ++i) putMessage(uint32_t(i + 1), cases[i].body, cases[i].file);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  for (uint32_t skipped : {0u, 3u}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + " after " + std::to_string(skipped));
      const uint32_t n = uint32_t(i + 1);
      std::string read[2];
      int32_t tell[2] = {};
      const char* inPlace = nullptr;
      for (int way = 0; way < 2; ++way) {
        MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
        ASSERT_NE(msg, nullptr);
        const uint32_t length = area->ops.textLength(msg);
        MsgHeader header;
        ASSERT_NE(area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr), -1);
        char skip[3];
        if (skipped != 0) area->ops.msgRead(msg, nullptr, 0, skipped, skip, 0, nullptr);
        uint32_t got = 0;
        if (way == 0) {
          inPlace = msgTextInPlace(msg, &got);
          if (inPlace != nullptr) {
            EXPECT_EQ(inPlace[got], '\0');
            read[way].assign(inPlace, got);
          }
        } else {
          read[way].assign(length, '\0');
          const int32_t r = area->ops.msgRead(msg, nullptr, uint32_t(area->ops.msgTell(msg)),
                                              length, read[way].data(), 0, nullptr);
          ASSERT_GE(r, 0);
          read[way].resize(size_t(r));
        }
        tell[way] = area->ops.msgTell(msg);
        area->ops.msgClose(msg);
      }
      const bool whole = cases[i].digested && !cases[i].body.empty();
      EXPECT_EQ(inPlace != nullptr, whole);
      if (inPlace == nullptr) continue;
      EXPECT_EQ(read[0], read[1]);
      EXPECT_EQ(tell[0], tell[1]);
    }
  }
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// Everything a handle's reads give, in the scan's order and on after it:
// the text length, the header, the text, the control information, and the
// header of a second read.
std::string everyRead(MsgArea* area, MsgHandle* msg) {
  std::vector<unsigned char> first = readsOf(area, msg);
  const uint32_t controlLength = area->ops.controlLength(msg);
  std::string control(controlLength + 1, '\0');
  area->ops.msgRead(msg, nullptr, 0, 0, nullptr, controlLength, control.data());
  MsgHeader again;
  area->ops.msgRead(msg, &again, 0, 0, nullptr, 0, nullptr);
  unsigned char encoded[kMsgHeaderSize];
  encodeMsgHeader(again, encoded);
  return std::string(first.begin(), first.end()) + "|" + std::to_string(controlLength) + "|" +
         control + "|" + std::string(reinterpret_cast<char*>(encoded), sizeof encoded);
}

// Read ahead on reader threads, a handle gives every read as one that reads
// its file itself, and carries the digest of exactly the bytes it reads;
// one whose file the caller read itself carries none, and none comes once
// the digest is cleared.
TEST_F(DirectoryTest, HandlesReadAheadCarryTheDigestOfTheirBytes) {
  libSettings.defaultZone = 2;
  const std::vector<DigestCase> cases = digestCases();
  const uint32_t count = 600;
  for (uint32_t n = 1; n <= count; ++n) {
    const DigestCase& c = cases[n % cases.size()];
    putMessage(n, c.body + (c.digested ? std::to_string(n) : std::string()), c.file);
  }
  std::vector<std::string> expected(count + 1);
  MsgArea* plain = open();
  ASSERT_NE(plain, nullptr);
  for (uint32_t n = 1; n <= count; ++n) {
    MsgHandle* msg = plain->ops.msgOpen(plain, MO_READ, n);
    ASSERT_NE(msg, nullptr) << n;
    expected[n] = everyRead(plain, msg);
    plain->ops.msgClose(msg);
  }
  EXPECT_EQ(plain->ops.areaClose(plain), 0);

  setenv("QUARLO_READERS", "2", 1);
  MsgArea* area = open(AREA_DIRECTORY | AREA_SEQUENTIAL);
  unsetenv("QUARLO_READERS");
  ASSERT_NE(area, nullptr);
  areaSetDigest(area, &kSeen);
  int digested = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    if (n == 400) areaSetDigest(area, nullptr);
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    ASSERT_NE(msg, nullptr) << n;
    const void* digest = msgDigest(msg);
    const std::vector<unsigned char> reads = readsOf(area, msg);
    if (digest != nullptr) {
      ++digested;
      EXPECT_TRUE(cases[n % cases.size()].digested) << n;
      EXPECT_LT(n, 400u);
      EXPECT_EQ(std::vector<unsigned char>(static_cast<const unsigned char*>(digest),
                                           static_cast<const unsigned char*>(digest) + kSeenSize),
                reads)
          << n;
    }
    area->ops.msgClose(msg);
    msg = area->ops.msgOpen(area, MO_READ, n);  // read again: the caller's own
    ASSERT_NE(msg, nullptr) << n;
    EXPECT_EQ(msgDigest(msg), nullptr) << n;
    area->ops.msgClose(msg);
  }
  EXPECT_GT(digested, 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);

  // Every read, in the scan's order, of handles served from the readers.
  setenv("QUARLO_READERS", "2", 1);
  area = open(AREA_DIRECTORY | AREA_SEQUENTIAL);
  unsetenv("QUARLO_READERS");
  ASSERT_NE(area, nullptr);
  areaSetDigest(area, &kSeen);
  for (uint32_t n = 1; n <= count; ++n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    ASSERT_NE(msg, nullptr) << n;
    EXPECT_EQ(everyRead(area, msg), expected[n]) << n << (msgDigest(msg) ? " read ahead" : "");
    area->ops.msgClose(msg);
  }
  areaSetDigest(area, nullptr);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(DirectoryTest, OpeningAndExistence) {
  EXPECT_EQ(areaOpen("M:\\NEW", AO_EXISTING, AREA_DIRECTORY), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(areaExists(AREA_DIRECTORY, "M:\\NEW"), 0);
  EXPECT_EQ(areaExists(0, "M:\\AREA"), 1);
  EXPECT_EQ(areaExists(AREA_DIRECTORY, "M:\\AREA\\"), 1);
  EXPECT_EQ(msgLibError, MLE_OK);

  MsgArea* area = areaOpen("M:\\NEW\\", AO_OPEN_OR_CREATE, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(box_.exists("NEW"));
  EXPECT_EQ(area->messageCount, 0u);
  area->ops.areaClose(area);
  EXPECT_EQ(areaOpen("M:\\MISSING\\DEEP", AO_CREATE, 0), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);

  // 78 characters fit with the backslash and the NUL in 80 bytes; 79 do not.
  std::string host;
  for (int i = 0; i < 8; ++i) host += (i ? "/" : "") + std::string("ABCDEFGH");
  box_.makeDir(host + "/ABC");
  box_.makeDir(host + "/ABCD");
  std::string dos = host;
  for (char& c : dos) c = c == '/' ? '\\' : c;
  std::string dir78 = "M:\\" + dos + "\\ABC";
  std::string dir79 = dir78 + "D";
  ASSERT_EQ(dir78.size(), 78u);
  area = areaOpen(dir78.c_str(), AO_EXISTING, 0);
  ASSERT_NE(area, nullptr);
  MsgHeader h;
  EXPECT_EQ(write(area, h, "x"), 1u);
  area->ops.areaClose(area);
  EXPECT_EQ(areaOpen(dir79.c_str(), AO_EXISTING, 0), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(areaExists(0, dir79.c_str()), 0);
  EXPECT_EQ(areaOpen(nullptr, AO_EXISTING, 0), nullptr);
}

}  // namespace
