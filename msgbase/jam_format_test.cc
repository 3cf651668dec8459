/*
 * Pins the on-disk form of JAM records and the conversions around it, so that a change that would
 * misread existing message bases fails here. Records are encoded into raw byte buffers, compared
 * with literal bytes or offsets, then decoded again, which catches an encoder and decoder that are
 * wrong in the same way. The subfield tests feed hand-built byte runs, whole and damaged, to the
 * walker. The remaining tests check the CRC, attribute mapping, date conversion and file names
 * against fixed values or the C library. The tests share no state and can run in any order.
 */
#include "msgbase/jam_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "msgbase/header.h"
#include "support/coding.h"

namespace {

TEST(JamLayout, RecordsSitAtTheirOffsets) {
  unsigned char base[kJamBaseHeaderSize];
  // The 0xAB fill makes every byte the encoder leaves alone recognisable afterwards.
  memset(base, 0xAB, sizeof base);
  JamBaseHeader bh;
  // Each value has four different bytes, so both byte order and field order show: 0x01020304 must
  // be stored low byte first, as 04 03 02 01.
  bh.dateCreated = 0x01020304;
  bh.modCounter = 0x11121314;
  bh.activeMsgs = 0x21222324;
  bh.passwordCrc = 0x31323334;
  bh.baseMsgNum = 0x41424344;
  encodeJamBaseHeader(bh, base);
  const unsigned char expect[24] = {'J',  'A',  'M',  0,    0x04, 0x03, 0x02, 0x01,
                                    0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21,
                                    0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41};
  EXPECT_EQ(memcmp(base, expect, sizeof expect), 0);
  // The encoder writes the fields but not the reserved tail, which must still hold the fill. Code
  // that encodes into a fresh buffer has to set those bytes itself, and code that rewrites a
  // header keeps what was there.
  for (size_t i = kJbReserved; i < kJamBaseHeaderSize; ++i) ASSERT_EQ(base[i], 0xAB) << i;
  JamBaseHeader back;
  decodeJamBaseHeader(base, &back);
  EXPECT_EQ(back.dateCreated, bh.dateCreated);
  EXPECT_EQ(back.modCounter, bh.modCounter);
  EXPECT_EQ(back.activeMsgs, bh.activeMsgs);
  EXPECT_EQ(back.passwordCrc, bh.passwordCrc);
  EXPECT_EQ(back.baseMsgNum, bh.baseMsgNum);
  EXPECT_TRUE(jamSignatureAt(base));
  // The signature is four bytes including the closing NUL, so "JAM" followed by a space must be
  // refused.
  base[3] = ' ';
  EXPECT_FALSE(jamSignatureAt(base));

  // Every 32-bit field of the message header gets its own value, so a
  // swapped offset shows as a wrong value at one place.
  JamMsgHeader h;
  h.revision = 1;
  h.reservedWord = 0x0607;
  // The order of this list is the order on disk: entry i is expected at byte 8 + 4 * i, after the
  // signature and two 16-bit words. The last entry, cost, has index 16 and so starts at byte 72.
  // Reordering the list breaks the offset check below.
  uint32_t* fields[] = {&h.subfieldLen,  &h.timesRead,   &h.msgIdCrc,      &h.replyCrc,
                        &h.replyTo,      &h.reply1st,    &h.replyNext,     &h.dateWritten,
                        &h.dateReceived, &h.dateProcessed, &h.messageNumber, &h.attribute,
                        &h.attribute2,   &h.txtOffset,   &h.txtLen,        &h.passwordCrc,
                        &h.cost};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = 0xC0DE0000u + uint32_t(i);
  unsigned char mh[kJamMsgHeaderSize];
  encodeJamMsgHeader(h, mh);
  EXPECT_TRUE(jamSignatureAt(mh));
  EXPECT_EQ(decodeFixed16(mh + 4), 1u);
  EXPECT_EQ(decodeFixed16(mh + 6), 0x0607u);
  for (size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(decodeFixed32(mh + 8 + 4 * i), 0xC0DE0000u + i) << "field at " << 8 + 4 * i;
  }
  // Ties the named constant to the position the encoder uses: attribute is entry 11, and 8 + 4 *
  // 11 = 52.
  EXPECT_EQ(decodeFixed32(mh + kJhAttribute), 0xC0DE0000u + 11);  // Attribute at 52
  JamMsgHeader hb;
  decodeJamMsgHeader(mh, &hb);
  EXPECT_EQ(hb.revision, 1u);
  EXPECT_EQ(hb.reservedWord, 0x0607u);
  // Must list the members in the same order as the first array, since the two are compared entry
  // by entry.
  uint32_t* backFields[] = {&hb.subfieldLen,  &hb.timesRead,   &hb.msgIdCrc,      &hb.replyCrc,
                            &hb.replyTo,      &hb.reply1st,    &hb.replyNext,     &hb.dateWritten,
                            &hb.dateReceived, &hb.dateProcessed, &hb.messageNumber, &hb.attribute,
                            &hb.attribute2,   &hb.txtOffset,   &hb.txtLen,        &hb.passwordCrc,
                            &hb.cost};
  for (size_t i = 0; i < std::size(backFields); ++i) EXPECT_EQ(*backFields[i], *fields[i]);

  unsigned char ix[kJamIndexRecordSize];
  // The second word is the header offset. Distinct values in the two words reveal a swap.
  encodeJamIndexRecord(JamIndexRecord{0x01020304, 0x0A0B0C0D}, ix);
  EXPECT_EQ(decodeFixed32(ix + 0), 0x01020304u);
  EXPECT_EQ(decodeFixed32(ix + 4), 0x0A0B0C0Du);
  JamIndexRecord ir;
  decodeJamIndexRecord(ix, &ir);
  EXPECT_EQ(ir.hdrOffset, 0x0A0B0C0Du);
  EXPECT_FALSE(ir.empty());
  // Either form of an empty record: both words FFFFFFFF, or only HdrOffset.
  EXPECT_TRUE((JamIndexRecord{kJamNone, kJamNone}.empty()));
  // The first word has no say in emptiness: 0x1234 there does not make the record a used one.
  EXPECT_TRUE((JamIndexRecord{0x1234, kJamNone}.empty()));

  unsigned char lr[kJamLastReadSize];
  // The values 1 to 4 follow the member order, so word i must read i + 1, and highReadMsg is the
  // last word.
  encodeJamLastRead(JamLastRead{1, 2, 3, 4}, lr);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(decodeFixed32(lr + 4 * i), i + 1);
  JamLastRead lb;
  decodeJamLastRead(lr, &lb);
  EXPECT_EQ(lb.highReadMsg, 4u);
}

// Builds one raw subfield: an 8-byte head of two 16-bit id halves and a 32-bit length, then the
// data. The length is stored as given and not compared with the data, which lets a case claim more
// bytes than it supplies.
std::string subfieldBytes(uint16_t id, uint16_t hi, uint32_t datLen, std::string_view data) {
  std::string s(8, '\0');
  encodeFixed16(reinterpret_cast<unsigned char*>(s.data()) + 0, id);
  encodeFixed16(reinterpret_cast<unsigned char*>(s.data()) + 2, hi);
  encodeFixed32(reinterpret_cast<unsigned char*>(s.data()) + 4, datLen);
  s += data;
  return s;
}

// One byte run and what walking it must give: the fields handed out before the walk stops, and
// whether it stopped because of damage or at a proper end.
struct WalkCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<uint16_t, std::string>> expect;
  bool damaged;
};

TEST(JamSubfields, WalkStopsAtEveryOverrun) {
  std::string two;
  appendJamSubfield(&two, JAM_SF_SENDERNAME, "Joe Sysop");
  // The explicit length 13 keeps the NUL and the 'x' behind it; from the bare literal the string
  // would end after 11 characters.
  appendJamSubfield(&two, JAM_SF_FTSKLUDGE, std::string("TZUTC: 0100\0x", 13));
  // The damaged rows each break one bound: 7 bytes where a head needs 8, 4 bytes claimed with 3
  // present, and lengths near the 32-bit limit. 0xFFFFFFF8 plus the 8-byte head is 0 in 32 bits,
  // so a check that adds them in that width would accept it. Fields before the damage are still
  // delivered, while nothing after it is, even where good fields follow.
  const WalkCase cases[] = {
      {"empty run", "", {}, false},
      {"two fields", two,
       {{JAM_SF_SENDERNAME, "Joe Sysop"}, {JAM_SF_FTSKLUDGE, std::string("TZUTC: 0100\0x", 13)}},
       false},
      {"empty data", subfieldBytes(JAM_SF_SUBJECT, 0, 0, ""), {{JAM_SF_SUBJECT, ""}}, false},
      {"head cut short", two + std::string(7, '\0'),
       {{JAM_SF_SENDERNAME, "Joe Sysop"}, {JAM_SF_FTSKLUDGE, std::string("TZUTC: 0100\0x", 13)}},
       true},
      {"data one byte short", subfieldBytes(JAM_SF_SUBJECT, 0, 4, "abc"), {}, true},
      {"huge DatLen", subfieldBytes(JAM_SF_SUBJECT, 0, 0xFFFFFFFFu, "abc") + two, {}, true},
      {"DatLen wraps a 32-bit sum", subfieldBytes(JAM_SF_SUBJECT, 0, 0xFFFFFFF8u, "") + two, {},
       true},
      {"good then bad", two + subfieldBytes(JAM_SF_PID, 0, 100, "x"),
       {{JAM_SF_SENDERNAME, "Joe Sysop"}, {JAM_SF_FTSKLUDGE, std::string("TZUTC: 0100\0x", 13)}},
       true},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    JamSubfieldWalk walk(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    JamSubfield sf;
    std::vector<std::pair<uint16_t, std::string>> got;
    while (walk.next(&sf)) {
      // Every field found lies inside the bytes handed over.
      ASSERT_GE(sf.data, reinterpret_cast<const unsigned char*>(c.bytes.data()));
      ASSERT_LE(sf.data + sf.length,
                reinterpret_cast<const unsigned char*>(c.bytes.data()) + c.bytes.size());
      // The text is copied because the same sf is filled again by the next call.
      got.emplace_back(sf.loId, std::string(sf.text()));
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(walk.damaged(), c.damaged);
    EXPECT_FALSE(walk.next(&sf));  // stays at the end
    // The one-call check must give the same verdict as a full walk over the same bytes.
    EXPECT_EQ(jamSubfieldsValid(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                c.bytes.size()),
              !c.damaged);
  }
}

TEST(JamSubfields, NamesOfTheDefinedIds) {
  EXPECT_STREQ(jamSubfieldName(JAM_SF_OADDRESS), "OADDRESS");
  EXPECT_STREQ(jamSubfieldName(JAM_SF_ENCLOSEDINDIRECTFILE), "ENCLOSEDINDIRECTFILE");
  EXPECT_STREQ(jamSubfieldName(JAM_SF_EMBINDAT), "EMBINDAT");
  EXPECT_STREQ(jamSubfieldName(JAM_SF_TZUTCINFO), "TZUTCINFO");
  // An id without a name gives a null pointer, not an empty string, so callers have to test the
  // result before printing it.
  EXPECT_EQ(jamSubfieldName(14), nullptr);
  EXPECT_EQ(jamSubfieldName(2005), nullptr);
}

TEST(JamCrc, CheckValueAndCaseFolding) {
  // This is the usual CRC-32 without its final inversion: the common check value for these digits
  // is 0xCBF43926, and its complement is 0x340BC6D9.
  EXPECT_EQ(jamCrc("123456789"), 0x340BC6D9u);
  EXPECT_EQ(jamCrc(""), 0xFFFFFFFFu);
  EXPECT_EQ(jamCrc("sysop"), 0x754FADB6u);
  EXPECT_EQ(jamCrc("SysOp"), jamCrc("sysop"));
  // Only A-Z are lowered: an 8-bit capital stays as it is.
  EXPECT_NE(jamCrc("\xC4"), jamCrc("\xE4"));
  // Case folding must also reach letters behind a NUL. The length 3 is needed because a view made
  // from the bare literal would end at the first letter.
  EXPECT_EQ(jamCrc(std::string_view("a\0b", 3)), jamCrc(std::string_view("A\0B", 3)));
}

TEST(JamAttributes, EachPairAndTheBitsWithoutOne) {
  const std::pair<uint32_t, uint32_t> pairs[] = {
      {JAM_MSG_LOCAL, AttrLocal},           {JAM_MSG_INTRANSIT, AttrInTransit},
      {JAM_MSG_PRIVATE, AttrPrivate},       {JAM_MSG_READ, AttrReceived},
      {JAM_MSG_SENT, AttrSent},             {JAM_MSG_KILLSENT, AttrKillSent},
      {JAM_MSG_HOLD, AttrHold},             {JAM_MSG_CRASH, AttrCrash},
      {JAM_MSG_FILEREQUEST, AttrFileRequest}, {JAM_MSG_FILEATTACH, AttrFileAttached},
      {JAM_MSG_RECEIPTREQ, AttrReceiptRequest}, {JAM_MSG_ORPHAN, AttrOrphan},
  };
  // Collects the JAM bits that have a partner, so the loop further down can test exactly the ones
  // left over.
  uint32_t pairedJam = 0;
  for (auto [jam, fts] : pairs) {
    EXPECT_EQ(jamToFtsAttributes(jam), fts) << std::hex << jam;
    EXPECT_EQ(ftsToJamAttributes(fts), jam) << std::hex << fts;
    pairedJam |= jam;
  }
  // Every other JAM bit maps to nothing, and the result never leaves 16 bits.
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t jam = 1u << bit;
    if (jam & pairedJam) continue;
    EXPECT_EQ(jamToFtsAttributes(jam), 0u) << std::hex << jam;
  }
  // With all bits set only the twelve partners may come out: bits 0 to 9 give 0x03FF, bits 11 and
  // 12 add 0x1800, and bit 10 stays clear.
  EXPECT_EQ(jamToFtsAttributes(0xFFFFFFFFu), 0x1BFFu);
  // These flags have no JAM counterpart and are dropped, so a trip through JAM attributes loses
  // them.
  for (uint32_t fts : {AttrReserved10, AttrIsReceipt, AttrAuditRequest, AttrUpdateRequest}) {
    EXPECT_EQ(ftsToJamAttributes(fts), 0u) << std::hex << fts;
  }
}

TEST(JamDates, CalendarAgreesWithTheUtcRules) {
  // A stride across the whole 32-bit range that hits every time of day.
  for (uint64_t s = 0; s <= 0xFFFFFFFFull; s += 86400ull * 37 + 3607) {
    time_t t = static_cast<time_t>(s);
    // gmtime returns a buffer that later calls may overwrite, so its fields are compared within
    // the same round.
    std::tm* g = std::gmtime(&t);
    ASSERT_NE(g, nullptr);
    // CalendarTime counts as struct tm does, with years from 1900 and months from 0, which is why
    // the fields compare without adjustment.
    CalendarTime c = jamCalendar(uint32_t(s));
    ASSERT_EQ(c.year, g->tm_year) << s;
    ASSERT_EQ(c.mon, g->tm_mon) << s;
    ASSERT_EQ(c.mday, g->tm_mday) << s;
    ASSERT_EQ(c.hour, g->tm_hour) << s;
    ASSERT_EQ(c.min, g->tm_min) << s;
    ASSERT_EQ(c.sec, g->tm_sec) << s;
    ASSERT_EQ(c.wday, g->tm_wday) << s;
    ASSERT_EQ(c.yday, g->tm_yday) << s;
    ASSERT_EQ(jamSecondsFromCalendar(c), uint32_t(s));
  }
  // The last second that fits must survive in both directions; treating the value as signed would
  // put it before 1970.
  CalendarTime last = jamCalendar(0xFFFFFFFFu);
  EXPECT_EQ(last.year + 1900, 2106);
  EXPECT_EQ(jamSecondsFromCalendar(last), 0xFFFFFFFFu);
}

// The stamp and the text at once are the two made apart.
TEST(JamDates, StampAndTextTogetherAreTheTwoApart) {
  // The values sit at edges: zero, both sides of the start of 1980, a leap day, an odd second, the
  // signed 32-bit maximum and the top of the unsigned range.
  for (uint32_t seconds : {0u, 1u, 315532799u, 315532800u, 951782400u, 1750163697u,
                           4102444800u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seconds);
    char apart[20];
    // Nineteen letters and the NUL fill the buffer, so a missing terminator or an unwritten text
    // shows up, notably for 0, whose text is empty.
    char together[20] = "xxxxxxxxxxxxxxxxxxx";
    jamDateText(seconds, apart);
    PackedStamp both = jamStampAndText(seconds, together);
    PackedStamp alone = jamStamp(seconds);
    EXPECT_STREQ(together, apart);
    EXPECT_EQ(both.dateWord, alone.dateWord);
    EXPECT_EQ(both.timeWord, alone.timeWord);
  }
}

TEST(JamDates, StampsAndTexts) {
  struct Case {
    uint32_t seconds;
    const char* text;
    int year, month, day, hours, minutes, secondsField;  // year 0: NO_DATE
  };
  // Text and stamp have different ranges: 315532799 still has a text but falls one second before
  // 1980, so its stamp is NO_DATE. Stamps also hold seconds in steps of two, so 12:34:57 reads
  // back as 56 while the text keeps 57.
  const Case cases[] = {
      {0, "", 0, 0, 0, 0, 0, 0},                                        // no date
      {315532799, "31 Dec 79  23:59:59", 0, 0, 0, 0, 0, 0},             // before 1980
      {1750163696, "17 Jun 25  12:34:56", 2025, 6, 17, 12, 34, 56},
      {951782400, "29 Feb 00  00:00:00", 2000, 2, 29, 0, 0, 0},
      {1750163697, "17 Jun 25  12:34:57", 2025, 6, 17, 12, 34, 56},     // seconds halved
      {0xFFFFFFFFu, "07 Feb 06  06:28:15", 2106, 2, 7, 6, 28, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The longest text takes 19 characters, and the terminator fills the twentieth place.
    char text[20];
    EXPECT_STREQ(jamDateText(c.seconds, text), c.text);
    PackedStamp s = jamStamp(c.seconds);
    if (c.year == 0) {
      EXPECT_EQ(s.dateWord, NO_DATE.dateWord);
      EXPECT_EQ(s.timeWord, NO_DATE.timeWord);
      // NO_DATE cannot lead back to the original seconds, so the round trip below does not apply
      // to these rows.
      continue;
    }
    EXPECT_EQ(s.year(), c.year);
    EXPECT_EQ(s.month(), c.month);
    EXPECT_EQ(s.day(), c.day);
    EXPECT_EQ(s.hours(), c.hours);
    EXPECT_EQ(s.minutes(), c.minutes);
    EXPECT_EQ(s.seconds(), c.secondsField);
    // Only the lowest bit is lost on the way back: 1750163697 returns as 1750163696.
    EXPECT_EQ(jamSecondsFromStamp(s), c.seconds & ~1u);
  }
  EXPECT_EQ(jamSecondsFromStamp(NO_DATE), 0u);
  // Zero is the answer for a calendar time that cannot be converted, the same value that stands
  // for no date.
  CalendarTime bad{};
  bad.year = 69;
  bad.mday = 1;
  EXPECT_EQ(jamSecondsFromCalendar(bad), 0u);  // before 1970
  // Year 125 is 2025 and valid, which leaves the month as the one fault: months run from 0 to 11.
  bad.year = 125;
  bad.mon = 12;
  EXPECT_EQ(jamSecondsFromCalendar(bad), 0u);  // month out of range
}

// The extension is appended to the base path as it stands, with its separators, drive letter and
// case unchanged.
TEST(JamFiles, FourNamesOfOneBase) {
  EXPECT_EQ(jamFileName("/srv/jam/TECH", JamFile::kHeader), "/srv/jam/TECH.jhr");
  EXPECT_EQ(jamFileName("N:\\JAM\\TECH", JamFile::kText), "N:\\JAM\\TECH.jdt");
  EXPECT_EQ(jamFileName("TECH", JamFile::kIndex), "TECH.jdx");
  EXPECT_EQ(jamFileName("TECH", JamFile::kLastRead), "TECH.jlr");
}

}  // namespace
