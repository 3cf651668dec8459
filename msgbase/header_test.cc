/*
 * Checks the two header layouts byte by byte, the conversions between them, the choice between a
 * packed stamp and the date text, and the blanking of control bytes. The layout tests encode a
 * header and look for its values at literal offsets, so a moved field shows even when encoder and
 * decoder still agree with each other. The conversion tests work on small tables of cases built
 * with stamp() and on sampleHeader(). The last test feeds random bytes to readMsgFileHeader and to
 * the step-by-step route in readInSteps, and compares both results in encoded form. Each test
 * builds its own data, so they may run in any order.
 */
#include "msgbase/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/coding.h"

namespace {

// Packs the fields by shifting, without range checks: a value too wide for its field spills into
// the next one, so month must stay below 16 and minutes below 64. Seconds are given in units of
// two. stamp(5, 3, 12, 14, 7, 11) gives date word 5 + 96 + 6144 = 0x1865 and time word 11 + 224 +
// 28672 = 0x70EB, which reads as 5 March 92, 14:07:22.
PackedStamp stamp(int day, int month, int yearField, int hours, int minutes, int twoSeconds) {
  PackedStamp s;
  s.dateWord = static_cast<uint16_t>(day | (month << 5) | (yearField << 9));
  s.timeWord = static_cast<uint16_t>(twoSeconds | (minutes << 5) | (hours << 11));
  return s;
}

// The values are picked to show losses: attributes and replyTo have bits above the low 16, which
// the file header cannot hold, utcOffset is negative to test the sign, and the two addresses
// differ in each part.
MsgHeader sampleHeader() {
  MsgHeader h;
  h.attributes = 0x8001020Fu;
  std::strcpy(h.fromName, "Jane Doe");
  std::strcpy(h.toName, "Sysop");
  std::strcpy(h.subject, "Setup question");
  h.origAddr = NetAddress{2, 250, 10, 3};
  h.destAddr = NetAddress{1, 100, 1, 0};
  h.dateWritten = stamp(5, 3, 12, 14, 7, 11);
  h.dateArrived = stamp(6, 3, 12, 1, 2, 3);
  h.utcOffset = -60;
  h.replyTo = 0x01020304;
  for (uint32_t i = 0; i < 10; ++i) h.replies[i] = 100 + i;
  std::strcpy(h.dateText, "05 Mar 92  14:07:22");
  return h;
}

TEST(MsgHeaderLayout, FieldsSitAtTheirOffsets) {
  unsigned char raw[kMsgHeaderSize];
  // Filled with a value other than zero, so that zeros found later were put there by the encoder.
  std::memset(raw, 0xEE, sizeof raw);
  MsgHeader h = sampleHeader();
  encodeMsgHeader(h, raw);
  EXPECT_EQ(decodeFixed32(raw + 0), 0x8001020Fu);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 4), "Jane Doe");
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 40), "Sysop");
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 76), "Setup question");
  EXPECT_EQ(decodeFixed16(raw + 148), 2);    // orig zone
  EXPECT_EQ(decodeFixed16(raw + 154), 3);    // orig point
  EXPECT_EQ(decodeFixed16(raw + 158), 100);  // dest net
  EXPECT_EQ(decodeFixed16(raw + 164), h.dateWritten.dateWord);
  EXPECT_EQ(decodeFixed16(raw + 166), h.dateWritten.timeWord);
  EXPECT_EQ(decodeFixed16(raw + 168), h.dateArrived.dateWord);
  EXPECT_EQ(static_cast<int16_t>(decodeFixed16(raw + 172)), -60);
  EXPECT_EQ(decodeFixed32(raw + 174), 0x01020304u);
  EXPECT_EQ(decodeFixed32(raw + 178), 100u);
  // The last of the ten replies: 178 + 4 * 9 = 214, holding 100 + 9.
  EXPECT_EQ(decodeFixed32(raw + 214), 109u);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 218), "05 Mar 92  14:07:22");

  // The fields not looked at one by one above are covered by encoding the decoded header again and
  // comparing all 238 bytes.
  MsgHeader back;
  decodeMsgHeader(raw, &back);
  unsigned char again[kMsgHeaderSize];
  encodeMsgHeader(back, again);
  EXPECT_EQ(0, std::memcmp(raw, again, sizeof raw));
  EXPECT_EQ(back.origAddr.point, 3);
  EXPECT_EQ(back.replies[9], 109u);
}

TEST(MsgFileHeaderLayout, FieldsSitAtTheirOffsets) {
  MsgFileHeader f;
  std::strcpy(f.fromUserName, "A");
  std::strcpy(f.toUserName, "B");
  std::strcpy(f.fileSubject, "C");
  std::strcpy(f.dateTime, "D");
  // The 16-bit values rise in the order of the stored words, which is not the order of names one
  // might expect: destNode comes before origNode, but origNet before destNet. Both bytes of each
  // value are equal, so this test says nothing about byte order.
  f.timesRead = 0x0101;
  f.destNode = 0x0202;
  f.origNode = 0x0303;
  f.cost = 0x0404;
  f.origNet = 0x0505;
  f.destNet = 0x0606;
  f.writtenStamp = PackedStamp{0x0707, 0x0808};
  f.arrivedStamp = PackedStamp{0x0909, 0x0A0A};
  f.fileReplyTo = 0x0B0B;
  f.fileAttribute = 0x0C0C;
  f.nextReply = 0x0D0D;
  unsigned char raw[kMsgFileHeaderSize];
  encodeMsgFileHeader(f, raw);
  EXPECT_EQ(raw[0], 'A');
  EXPECT_EQ(raw[36], 'B');
  EXPECT_EQ(raw[72], 'C');
  EXPECT_EQ(raw[144], 'D');
  // Thirteen words from offset 164 to 188, the two stamps taking two words each. Word 6, at 176,
  // is the date word of writtenStamp and must be 0x0707.
  for (unsigned i = 0; i < 13; ++i) {
    EXPECT_EQ(decodeFixed16(raw + 164 + 2 * i), 0x0101 * (i + 1)) << "word " << i;
  }
  MsgFileHeader back;
  decodeMsgFileHeader(raw, &back);
  unsigned char again[kMsgFileHeaderSize];
  encodeMsgFileHeader(back, again);
  EXPECT_EQ(0, std::memcmp(raw, again, sizeof raw));
}

TEST(BlankControlChars, ControlBytesBecomeSpaces) {
  // The literal is split because a hex escape takes in every hex digit after it: "\x01b" would be
  // the single byte 0x1B. The nine bytes take one eight-byte step and leave 0xFF to the byte loop;
  // 0x7F and 0xFF are not below 0x20 and stay.
  char text[] = "a\x01" "b\tc\x1f" "d\x7f\xff";
  EXPECT_STREQ(blankControlChars(text), "a b c d\x7f\xff");
  // Every length around the eight-byte steps, every byte value at every
  // place of a step, and nothing touched past the NUL.
  for (size_t length = 0; length <= 40; ++length) {
    // Starts at 1, since a NUL inside the text would end it early and the comparison with the
    // full-length string would fail.
    for (unsigned value = 1; value < 256; ++value) {
      std::string bytes(length, 'x');
      // Spreads the values over the text: at length 10, value 3 lands at 21 % 10 = 1. The check on
      // length avoids a remainder by zero.
      if (length > 0) bytes[(value * 7) % length] = static_cast<char>(value);
      std::string expected = bytes;
      for (char& c : expected) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      }
      std::vector<char> buffer(bytes.begin(), bytes.end());
      buffer.push_back('\0');
      // A control byte just behind the NUL: a pass that ran on too far would turn it into a space.
      buffer.push_back('\x01');
      blankControlChars(buffer.data());
      ASSERT_EQ(std::string(buffer.data()), expected) << length << " " << value;
      ASSERT_EQ(buffer.back(), '\x01');
    }
  }
}

TEST(StampOrText, ImplausibleStampsGiveWayToTheText) {
  // The kept cases include the upper limits of year, month, hour and minute. Each rejected case
  // built with stamp() breaks one field alone, so a dropped check in plausibleStamp fails under
  // its own name.
  struct Case {
    const char* what;
    PackedStamp stamp;
    bool kept;
  } cases[] = {
      {"ordinary", stamp(5, 3, 12, 14, 7, 11), true},
      {"year 50, 23:59", stamp(31, 12, 50, 23, 59, 29), true},
      {"day 0", stamp(0, 3, 12, 14, 7, 0), false},
      {"year field 0", stamp(5, 3, 0, 14, 7, 0), false},
      {"year 51", stamp(5, 3, 51, 14, 7, 0), false},
      {"month 0", stamp(5, 0, 12, 14, 7, 0), false},
      {"month 13", stamp(5, 13, 12, 14, 7, 0), false},
      {"hour 24", stamp(5, 3, 12, 24, 7, 0), false},
      {"minute 60", stamp(5, 3, 12, 14, 60, 0), false},
      // A zone number where the stamp should be: date word 2.
      {"zone 2", PackedStamp{2, 2}, false},
  };
  for (const Case& c : cases) {
    // The text's date differs from the stamps' so that the source of the result can be told; 93
    // gives year field 13. It is set anew for each case because stampOrText may write to it.
    char text[20] = "05 Jan 93  14:22:10";
    PackedStamp out;
    stampOrText(c.stamp, text, &out);
    if (c.kept) {
      EXPECT_EQ(out.dateWord, c.stamp.dateWord) << c.what;
      EXPECT_EQ(out.timeWord, c.stamp.timeWord) << c.what;
    } else {
      EXPECT_EQ(out.day(), 5) << c.what;
      EXPECT_EQ(out.month(), 1) << c.what;
      EXPECT_EQ(out.yearField(), 13) << c.what;
      EXPECT_EQ(out.hours(), 14) << c.what;
      EXPECT_EQ(out.minutes(), 22) << c.what;
      EXPECT_EQ(out.seconds(), 10) << c.what;
    }
  }
}

TEST(StampOrText, EmptyTextIsFilledAndGivesNoDate) {
  char text[20] = "";
  // Starts from nonzero words, so that a target left untouched is not taken for a cleared one. The
  // text comes from the clock, so its length is checked and not its content.
  PackedStamp out{0x1234, 0x5678};
  stampOrText(PackedStamp{0, 0}, text, &out);
  EXPECT_FALSE(out.hasDate());
  EXPECT_GT(std::strlen(text), 10u);
}

TEST(FileHeaderToMsgHeader, AddressesDatesAndOriginPoint) {
  struct Case {
    // The point counts when timesRead is nonzero and cost is its complement: 7 and 0xFFF8 give
    // point 7, 7 and 0 give none, and 0 with 0xFFFF matches as a complement but is still no point.
    uint16_t timesRead, cost, point;
  } cases[] = {{7, 0xFFF8, 7}, {7, 0, 0}, {0, 0xFFFF, 0}};
  for (const Case& c : cases) {
    MsgFileHeader f;
    std::memset(f.fromUserName, 'x', sizeof f.fromUserName);  // no NUL of its own
    std::strcpy(f.toUserName, "Sysop");
    std::strcpy(f.fileSubject, "Hi");
    std::strcpy(f.dateTime, "05 Jan 93  14:22:10");
    f.origNet = 250;
    f.origNode = 10;
    f.destNet = 250;
    f.destNode = 1;
    f.timesRead = c.timesRead;
    f.cost = c.cost;
    f.writtenStamp = stamp(5, 3, 12, 14, 7, 11);
    f.fileReplyTo = 4;
    f.nextReply = 9;
    f.fileAttribute = 0x0101;
    MsgHeader h;
    fileHeaderToMsgHeader(&f, &h, 2);
    // The conversion overwrites the 36th byte with a NUL, so 35 of the 36 characters are left.
    EXPECT_EQ(std::string(h.fromName), std::string(35, 'x'));
    EXPECT_STREQ(h.toName, "Sysop");
    EXPECT_EQ(h.origAddr.zone, 2);
    EXPECT_EQ(h.origAddr.net, 250);
    EXPECT_EQ(h.origAddr.node, 10);
    EXPECT_EQ(h.origAddr.point, c.point) << c.timesRead << " " << c.cost;
    EXPECT_EQ(h.destAddr.zone, 2);
    EXPECT_EQ(h.destAddr.node, 1);
    EXPECT_EQ(h.destAddr.point, 0);
    EXPECT_EQ(h.dateWritten.dateWord, f.writtenStamp.dateWord);
    EXPECT_EQ(h.dateArrived.yearField(), 13);  // arrival stamp 0: from the text
    EXPECT_STREQ(h.dateText, "05 Jan 93  14:22:10");
    EXPECT_EQ(h.replyTo, 4u);
    EXPECT_EQ(h.replies[0], 9u);
    EXPECT_EQ(h.attributes, 0x0101u);
  }
}

TEST(MsgHeaderToFileHeader, DateTextFromTheStampWhenEmpty) {
  // Year field 20 prints as (20 + 80) % 100 = 00 and 127 as 207 % 100 = 07; day 0 becomes 01.
  // Hours, minutes and seconds are printed unchecked, but even the largest fields, 31:63:62, take
  // two digits each, so the text stays at 19 characters and fits its field with the NUL.
  struct Case {
    PackedStamp written;
    const char* text;
  } cases[] = {
      {stamp(5, 3, 12, 14, 7, 11), "05 Mar 92  14:07:22"},
      {stamp(0, 0, 20, 0, 0, 0), "01 Jan 00  00:00:00"},
      // No month name for 13-15: a text any reader parses.
      {stamp(9, 14, 13, 1, 2, 3), "09 Jan 93  01:02:06"},
      {stamp(31, 15, 127, 31, 63, 31), "31 Jan 07  31:63:62"},
  };
  for (const Case& c : cases) {
    MsgHeader h;
    h.dateWritten = c.written;
    MsgFileHeader f;
    msgHeaderToFileHeader(h, &f);
    EXPECT_STREQ(f.dateTime, c.text);
  }
}

TEST(MsgHeaderToFileHeader, FieldsAndPointAndRoundTrip) {
  MsgHeader h = sampleHeader();
  std::memset(h.subject, 's', sizeof h.subject);  // no NUL of its own
  MsgFileHeader f;
  msgHeaderToFileHeader(h, &f);
  EXPECT_STREQ(f.fromUserName, "Jane Doe");
  EXPECT_EQ(std::string(f.fileSubject), std::string(71, 's'));
  EXPECT_STREQ(f.dateTime, "05 Mar 92  14:07:22");
  EXPECT_EQ(f.origNet, 250);
  EXPECT_EQ(f.origNode, 10);
  EXPECT_EQ(f.destNet, 100);
  EXPECT_EQ(f.destNode, 1);
  // Point 3 travels as timesRead 3 with its complement 0xFFFC in cost; the 32-bit fields keep
  // their low 16 bits.
  EXPECT_EQ(f.timesRead, 3);
  EXPECT_EQ(f.cost, 0xFFFC);
  EXPECT_EQ(f.fileReplyTo, 0x0304);
  EXPECT_EQ(f.nextReply, 100);
  EXPECT_EQ(f.fileAttribute, 0x020F);
  EXPECT_EQ(f.writtenStamp.dateWord, h.dateWritten.dateWord);
  EXPECT_EQ(f.arrivedStamp.timeWord, h.dateArrived.timeWord);

  // The way back is lossy: the file header stores no zone, so both addresses get the 2 passed
  // here, although the sample's destination was in zone 1. The UTC offset and the replies after
  // the first are lost too, which is why single fields are compared.
  MsgHeader back;
  fileHeaderToMsgHeader(&f, &back, 2);
  EXPECT_STREQ(back.fromName, h.fromName);
  EXPECT_EQ(back.origAddr.point, 3);
  EXPECT_EQ(back.dateWritten.dateWord, h.dateWritten.dateWord);
  EXPECT_EQ(back.dateWritten.timeWord, h.dateWritten.timeWord);
  EXPECT_EQ(back.dateArrived.dateWord, h.dateArrived.dateWord);
  EXPECT_EQ(back.attributes, 0x020Fu);
}

// The header for reading as the three steps give it, one after the other.
MsgHeader readInSteps(const unsigned char raw[kMsgFileHeaderSize], uint16_t zone) {
  MsgFileHeader fileHeader;
  decodeMsgFileHeader(raw, &fileHeader);
  MsgHeader h;
  fileHeaderToMsgHeader(&fileHeader, &h, zone);
  // Blanking comes after the conversion, which makes sure the texts end in a NUL;
  // blankControlChars relies on one to find the length.
  blankControlChars(h.fromName);
  blankControlChars(h.toName);
  blankControlChars(h.subject);
  return h;
}

// The stored form has no padding and copies the text arrays whole, so comparing it also catches
// stray bytes left behind a text's NUL. The size is passed because the bytes contain NULs.
std::string encoded(const MsgHeader& h) {
  unsigned char out[kMsgHeaderSize];
  encodeMsgHeader(h, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

TEST(ReadMsgFileHeader, SameAsDecodeConvertAndBlank) {
  std::mt19937 random(190);
  // Text bytes that matter: NULs, control bytes, spaces, high bytes.
  const unsigned char kTextBytes[] = {0, 1, 0x1F, 0x20, 'a', 'Z', 0x7F, 0x80, 0xFF, '\t', '\r'};
  // The draw below takes random() % 5, the length of this list; an added entry is not used until
  // that number changes too.
  const char* kDates[] = {"", "05 Mar 12  14:07:22", "Mon  5 Mar 12 14:07", "garbage",
                          "01 Jan 99  00:00:00XYZ"};
  for (int round = 0; round < 20000; ++round) {
    unsigned char raw[kMsgFileHeaderSize];
    for (unsigned char& b : raw) b = static_cast<unsigned char>(random());
    // Names and subject: cut anywhere or filling the whole field.
    for (size_t field : {size_t{0}, size_t{36}, size_t{72}}) {
      const size_t size = field == 72 ? 72 : 36;
      const size_t used = random() % (size + 1);
      for (size_t i = 0; i < size; ++i) {
        // The table itself holds a NUL, so many texts end early with more bytes behind, which
        // neither route may let through.
        raw[field + i] = i < used ? kTextBytes[random() % sizeof kTextBytes] : 0;
      }
    }
    const char* date = kDates[random() % 5];
    std::memset(raw + 144, 0, 20);
    // The last entry is longer than the field: 20 bytes are copied and no NUL is among them, so
    // both routes must cut it at 19.
    std::memcpy(raw + 144, date, std::min<size_t>(std::strlen(date), 20));
    const bool plausible = random() % 2 == 0;
    if (plausible || date[0] == '\0') {
      // Stamps the dates come from; an empty text with implausible ones
      // would take the clock's time.
      encodeFixed16(raw + 176, stamp(1 + random() % 28, 1 + random() % 12, 1 + random() % 50,
                                     random() % 24, random() % 60, random() % 30).dateWord);
      // Just the time word is used here, as the date word alone was above; the day, month and year
      // given are fillers.
      encodeFixed16(raw + 178, stamp(1, 1, 1, random() % 24, random() % 60, 0).timeWord);
      encodeFixed16(raw + 180, stamp(2, 2, 2, 2, 2, 2).dateWord);
      encodeFixed16(raw + 182, stamp(2, 2, 2, 2, 2, 2).timeWord);
    }
    if (round % 3 == 0) {
      // An origin point kept in timesRead and its complement in cost.
      const uint16_t point = static_cast<uint16_t>(random() % 3);
      encodeFixed16(raw + 164, point);
      encodeFixed16(raw + 170, static_cast<uint16_t>(~point));
    }
    const uint16_t zone = static_cast<uint16_t>(random() % 4);
    MsgHeader direct;
    // Starts as true, so that a date text with content shows whether the call really sets it.
    bool emptyDate = true;
    readMsgFileHeader(raw, zone, &direct, &emptyDate);
    ASSERT_EQ(encoded(direct), encoded(readInSteps(raw, zone))) << "round " << round;
    // The flag must describe the stored text, though an empty one may be filled in the reader's
    // own copy while the dates are worked out.
    ASSERT_EQ(emptyDate, raw[144] == 0);
  }
}

}  // namespace
