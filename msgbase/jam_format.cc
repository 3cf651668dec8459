/*
 * Converts between the raw bytes of a JAM base and plain structs, and supplies the CRC, attribute
 * and date conversions that go with them. The decode and encode pairs copy fields at fixed offsets
 * and judge nothing, so bounds and signatures are left to the caller, with jamSignatureAt and the
 * subfield walk as the tools for it. Dates pass through CalendarTime in both directions:
 * jamCalendar splits seconds into fields for the stamp and text functions, and
 * jamSecondsFromCalendar joins them again. The functions keep no state between calls; the tables
 * are constants.
 */
#include "msgbase/jam_format.h"

#include <cstring>

#include "msgbase/header.h"
#include "support/coding.h"

// Reads four bytes at `p` whatever they are, so the caller must know that they exist.
bool jamSignatureAt(const unsigned char* p) {
  return memcmp(p, kJamSignature, kJamSignatureSize) == 0;
}

// The array bound in the parameter is not enforced by the language. The fields read here end at
// byte 24, and the reserved rest is not looked at.
void decodeJamBaseHeader(const unsigned char in[kJamBaseHeaderSize], JamBaseHeader* h) {
  h->dateCreated = decodeFixed32(in + kJbDateCreated);
  h->modCounter = decodeFixed32(in + kJbModCounter);
  h->activeMsgs = decodeFixed32(in + kJbActiveMsgs);
  h->passwordCrc = decodeFixed32(in + kJbPasswordCrc);
  h->baseMsgNum = decodeFixed32(in + kJbBaseMsgNum);
}

// Since the reserved bytes are left alone, a caller updating a header should pass the bytes it
// read, and one making a new file must fill `out` first.
void encodeJamBaseHeader(const JamBaseHeader& h, unsigned char out[kJamBaseHeaderSize]) {
  memcpy(out + kJbSignature, kJamSignature, kJamSignatureSize);
  encodeFixed32(out + kJbDateCreated, h.dateCreated);
  encodeFixed32(out + kJbModCounter, h.modCounter);
  encodeFixed32(out + kJbActiveMsgs, h.activeMsgs);
  encodeFixed32(out + kJbPasswordCrc, h.passwordCrc);
  encodeFixed32(out + kJbBaseMsgNum, h.baseMsgNum);
}

// The values come out as stored: subfieldLen, txtOffset and txtLen may point anywhere and must be
// checked against the file sizes before use.
void decodeJamMsgHeader(const unsigned char in[kJamMsgHeaderSize], JamMsgHeader* h) {
  h->revision = decodeFixed16(in + kJhRevision);
  h->reservedWord = decodeFixed16(in + kJhReservedWord);
  h->subfieldLen = decodeFixed32(in + kJhSubfieldLen);
  h->timesRead = decodeFixed32(in + kJhTimesRead);
  h->msgIdCrc = decodeFixed32(in + kJhMsgIdCrc);
  h->replyCrc = decodeFixed32(in + kJhReplyCrc);
  h->replyTo = decodeFixed32(in + kJhReplyTo);
  h->reply1st = decodeFixed32(in + kJhReply1st);
  h->replyNext = decodeFixed32(in + kJhReplyNext);
  h->dateWritten = decodeFixed32(in + kJhDateWritten);
  h->dateReceived = decodeFixed32(in + kJhDateReceived);
  h->dateProcessed = decodeFixed32(in + kJhDateProcessed);
  h->messageNumber = decodeFixed32(in + kJhMessageNumber);
  h->attribute = decodeFixed32(in + kJhAttribute);
  h->attribute2 = decodeFixed32(in + kJhAttribute2);
  h->txtOffset = decodeFixed32(in + kJhTxtOffset);
  h->txtLen = decodeFixed32(in + kJhTxtLen);
  h->passwordCrc = decodeFixed32(in + kJhPasswordCrc);
  h->cost = decodeFixed32(in + kJhCost);
}

// Signature, two 16-bit words and seventeen 32-bit words make 4 + 4 + 68 = 76 bytes, so `out` is
// filled completely and needs no clearing. The revision is written as the struct has it.
void encodeJamMsgHeader(const JamMsgHeader& h, unsigned char out[kJamMsgHeaderSize]) {
  memcpy(out + kJhSignature, kJamSignature, kJamSignatureSize);
  encodeFixed16(out + kJhRevision, h.revision);
  encodeFixed16(out + kJhReservedWord, h.reservedWord);
  encodeFixed32(out + kJhSubfieldLen, h.subfieldLen);
  encodeFixed32(out + kJhTimesRead, h.timesRead);
  encodeFixed32(out + kJhMsgIdCrc, h.msgIdCrc);
  encodeFixed32(out + kJhReplyCrc, h.replyCrc);
  encodeFixed32(out + kJhReplyTo, h.replyTo);
  encodeFixed32(out + kJhReply1st, h.reply1st);
  encodeFixed32(out + kJhReplyNext, h.replyNext);
  encodeFixed32(out + kJhDateWritten, h.dateWritten);
  encodeFixed32(out + kJhDateReceived, h.dateReceived);
  encodeFixed32(out + kJhDateProcessed, h.dateProcessed);
  encodeFixed32(out + kJhMessageNumber, h.messageNumber);
  encodeFixed32(out + kJhAttribute, h.attribute);
  encodeFixed32(out + kJhAttribute2, h.attribute2);
  encodeFixed32(out + kJhTxtOffset, h.txtOffset);
  encodeFixed32(out + kJhTxtLen, h.txtLen);
  encodeFixed32(out + kJhPasswordCrc, h.passwordCrc);
  encodeFixed32(out + kJhCost, h.cost);
}

// An empty record decodes like any other; ask JamIndexRecord::empty() before using hdrOffset as a
// position.
void decodeJamIndexRecord(const unsigned char in[kJamIndexRecordSize], JamIndexRecord* r) {
  r->userCrc = decodeFixed32(in + kJiUserCrc);
  r->hdrOffset = decodeFixed32(in + kJiHdrOffset);
}

void encodeJamIndexRecord(const JamIndexRecord& r, unsigned char out[kJamIndexRecordSize]) {
  encodeFixed32(out + kJiUserCrc, r.userCrc);
  encodeFixed32(out + kJiHdrOffset, r.hdrOffset);
}

void decodeJamLastRead(const unsigned char in[kJamLastReadSize], JamLastRead* r) {
  r->userCrc = decodeFixed32(in + kJlUserCrc);
  r->userId = decodeFixed32(in + kJlUserId);
  r->lastReadMsg = decodeFixed32(in + kJlLastReadMsg);
  r->highReadMsg = decodeFixed32(in + kJlHighReadMsg);
}

// The four words fill all 16 bytes, so nothing of the former contents of `out` remains.
void encodeJamLastRead(const JamLastRead& r, unsigned char out[kJamLastReadSize]) {
  encodeFixed32(out + kJlUserCrc, r.userCrc);
  encodeFixed32(out + kJlUserId, r.userId);
  encodeFixed32(out + kJlLastReadMsg, r.lastReadMsg);
  encodeFixed32(out + kJlHighReadMsg, r.highReadMsg);
}

// On success moves pos_ past one head and its data. Damage is sticky: after a bad head or length
// every later call returns false, and `out` keeps the last good subfield. With 20 bytes and a
// first length of 4, the second head starts at 12 and has 8 bytes left, so a length of 0 ends the
// walk properly and a length of 1 is damage.
bool JamSubfieldWalk::next(JamSubfield* out) {
  if (damaged_ || pos_ >= size_) return false;
  size_t left = size_ - pos_;
  if (left < kJamSubfieldHeadSize) {
    damaged_ = true;
    return false;
  }
  const unsigned char* head = data_ + pos_;
  uint32_t length = decodeFixed32(head + kJsDatLen);
  // `left` is at least 8 here, so the subtraction cannot go below zero. Comparing this way also
  // avoids a sum of position and length, which could wrap where size_t has 32 bits.
  if (length > left - kJamSubfieldHeadSize) {
    damaged_ = true;
    return false;
  }
  out->loId = decodeFixed16(head + kJsLoId);
  out->hiId = decodeFixed16(head + kJsHiId);
  out->data = head + kJamSubfieldHeadSize;
  out->length = length;
  pos_ += kJamSubfieldHeadSize + length;
  return true;
}

// Must accept and refuse the same bytes as JamSubfieldWalk::next; change the two together. Zero
// bytes are valid.
bool jamSubfieldsValid(const unsigned char* data, size_t size) {
  // The walk's checks, heads and lengths only: every open makes them.
  size_t pos = 0;
  while (pos < size) {
    const size_t left = size - pos;
    if (left < kJamSubfieldHeadSize) return false;
    const uint32_t length = decodeFixed32(data + pos + kJsDatLen);
    if (length > left - kJamSubfieldHeadSize) return false;
    pos += kJamSubfieldHeadSize + length;
  }
  return true;
}

// Writes DatLen as 32 bits, so `data` must be shorter than 4 GiB. It must not view the buffer of
// `out`, because the first append may move that buffer. Empty data gives a head alone.
void appendJamSubfield(std::string* out, uint16_t loId, std::string_view data) {
  unsigned char head[kJamSubfieldHeadSize];
  encodeFixed16(head + kJsLoId, loId);
  encodeFixed16(head + kJsHiId, 0);
  encodeFixed32(head + kJsDatLen, static_cast<uint32_t>(data.size()));
  out->append(reinterpret_cast<const char*>(head), sizeof head);
  out->append(data);
}

// The names are string literals, so callers may keep the pointer and must not free it.
const char* jamSubfieldName(uint16_t loId) {
  switch (loId) {
    case JAM_SF_OADDRESS: return "OADDRESS";
    case JAM_SF_DADDRESS: return "DADDRESS";
    case JAM_SF_SENDERNAME: return "SENDERNAME";
    case JAM_SF_RECEIVERNAME: return "RECEIVERNAME";
    case JAM_SF_MSGID: return "MSGID";
    case JAM_SF_REPLYID: return "REPLYID";
    case JAM_SF_SUBJECT: return "SUBJECT";
    case JAM_SF_PID: return "PID";
    case JAM_SF_TRACE: return "TRACE";
    case JAM_SF_ENCLOSEDFILE: return "ENCLOSEDFILE";
    case JAM_SF_ENCLOSEDFILEWALIAS: return "ENCLOSEDFILEWALIAS";
    case JAM_SF_ENCLOSEDFREQ: return "ENCLOSEDFREQ";
    case JAM_SF_ENCLOSEDFILEWCARD: return "ENCLOSEDFILEWCARD";
    case JAM_SF_ENCLOSEDINDIRECTFILE: return "ENCLOSEDINDIRECTFILE";
    case JAM_SF_EMBINDAT: return "EMBINDAT";
    case JAM_SF_FTSKLUDGE: return "FTSKLUDGE";
    case JAM_SF_SEENBY2D: return "SEENBY2D";
    case JAM_SF_PATH2D: return "PATH2D";
    case JAM_SF_FLAGS: return "FLAGS";
    case JAM_SF_TZUTCINFO: return "TZUTCINFO";
    default: return nullptr;
  }
}

namespace {

// Entry i is what a byte i leaves after its eight bits are shifted through the register, low bit
// first. For i = 128, seven shifts bring the set bit down to 1 and the eighth yields EDB88320
// itself.
struct CrcTable {
  uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[i] = c;
    }
  }
};

constexpr CrcTable kCrcTable;

// The attribute pairs with an FTS-0001 bit; the other JAM bits have none.
struct AttributePair {
  uint32_t jam;
  uint32_t fts;
};

// Both directions read this one table, so a new pair works for both. No JAM bit appears twice.
constexpr AttributePair kAttributePairs[] = {
    {JAM_MSG_LOCAL, AttrLocal},
    {JAM_MSG_INTRANSIT, AttrInTransit},
    {JAM_MSG_PRIVATE, AttrPrivate},
    {JAM_MSG_READ, AttrReceived},
    {JAM_MSG_SENT, AttrSent},
    {JAM_MSG_KILLSENT, AttrKillSent},
    {JAM_MSG_HOLD, AttrHold},
    {JAM_MSG_CRASH, AttrCrash},
    {JAM_MSG_FILEREQUEST, AttrFileRequest},
    {JAM_MSG_FILEATTACH, AttrFileAttached},
    {JAM_MSG_RECEIPTREQ, AttrReceiptRequest},
    {JAM_MSG_ORPHAN, AttrOrphan},
};

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  // Division truncates toward zero; taking off 399 first makes it round down for negative years,
  // which keeps yoe within 0-399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // March becomes month 0 and February month 11. The fraction gives the days before a month: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Names that differ only in the case of A-Z get the same CRC. Empty input leaves the starting
// value, which is the same word as kJamNone.
uint32_t jamCrc(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    crc = kCrcTable.entry[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// Bits without a pair vanish: JAM_MSG_PRIVATE with JAM_MSG_DELETED gives AttrPrivate alone.
uint32_t jamToFtsAttributes(uint32_t jamAttribute) {
  uint32_t fts = 0;
  for (const AttributePair& p : kAttributePairs) {
    if (jamAttribute & p.jam) fts |= p.fts;
  }
  return fts;
}

// The result never holds JAM-only bits such as JAM_MSG_TYPEECHO or JAM_MSG_DELETED, so a caller
// that replaces an existing Attribute must carry those over itself.
uint32_t ftsToJamAttributes(uint32_t ftsAttributes) {
  uint32_t jam = 0;
  for (const AttributePair& p : kAttributePairs) {
    if (ftsAttributes & p.fts) jam |= p.jam;
  }
  return jam;
}

// The inverse of daysFromCivil. `seconds` is unsigned, so the day count is never negative and
// plain division is enough. For 951782400 the days are 11016, doe is 146096, yoe 399, doy 365 and
// mp 11, which gives 29 February 2000.
CalendarTime jamCalendar(uint32_t seconds) {
  const int64_t days = seconds / kSecondsPerDay;
  const int64_t rest = seconds % kSecondsPerDay;
  // The days-to-date step of the proleptic Gregorian calendar, eras of 400
  // years counted from 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; without that, the last day of a leap year
  // would fall into the next one. Day 1460 gives 1459 / 365 = 3, still year 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp 0-9 are March to December; 10 and 11 are January and February, which belong to the next
  // calendar year, hence the 1 added to the year below.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);

  CalendarTime t{};
  t.sec = static_cast<int>(rest % 60);
  t.min = static_cast<int>(rest / 60 % 60);
  t.hour = static_cast<int>(rest / 3600);
  t.mday = static_cast<int>(day);
  t.mon = static_cast<int>(month) - 1;
  t.year = static_cast<int>(year - 1900);
  t.wday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
  t.yday = static_cast<int>(days - daysFromCivil(year, 1, 1));
  return t;
}

namespace {

PackedStamp stampOf(const CalendarTime& t) {
  // t.year counts from 1900. JAM dates of 1970-1979 get no stamp here, though dateTextOf still
  // writes them.
  if (t.year < 80 || t.year > 207) return NO_DATE;
  PackedStamp stamp;
  stampFromCalendar(t, &stamp);
  return stamp;
}

// Written digit by digit: every message of a scan needs one.
char* dateTextOf(const CalendarTime& t, char* out) {
  const auto two = [](char* p, int value) {
    p[0] = static_cast<char>('0' + value / 10 % 10);
    p[1] = static_cast<char>('0' + value % 10);
  };
  two(out, t.mday);
  out[2] = ' ';
  memcpy(out + 3, monthAbbrev[t.mon], 3);
  out[6] = ' ';
  // The year counts from 1900, so 2005 is 105 and prints as "05".
  two(out + 7, t.year % 100);
  out[9] = ' ';
  out[10] = ' ';
  two(out + 11, t.hour);
  out[13] = ':';
  two(out + 14, t.min);
  out[16] = ':';
  two(out + 17, t.sec);
  out[19] = '\0';
  return out;
}

}  // namespace

// Zero means that no date was set, so the first second of 1970 cannot be expressed.
PackedStamp jamStamp(uint32_t seconds) {
  if (seconds == 0) return NO_DATE;
  return stampOf(jamCalendar(seconds));
}

char* jamDateText(uint32_t seconds, char* out) {
  if (seconds == 0) {
    out[0] = '\0';
    return out;
  }
  return dateTextOf(jamCalendar(seconds), out);
}

// Breaks the seconds down once for both results. The text can be filled while the stamp is
// NO_DATE, as for a date in 1975.
PackedStamp jamStampAndText(uint32_t seconds, char* out) {
  if (seconds == 0) {
    out[0] = '\0';
    return NO_DATE;
  }
  const CalendarTime t = jamCalendar(seconds);
  dateTextOf(t, out);
  return stampOf(t);
}

uint32_t jamSecondsFromCalendar(const CalendarTime& t) {
  const int64_t year = int64_t(t.year) + 1900;
  // Refuses a month outside 0-11 before the cast to unsigned below, where a negative one would
  // turn into a huge number.
  if (year < 1970 || year > 2106 || t.mon < 0 || t.mon > 11 || t.mday < 1 || t.mday > 31) {
    return 0;
  }
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(t.mon) + 1,
                                     static_cast<unsigned>(t.mday));
  const int64_t seconds = days * kSecondsPerDay + int64_t(t.hour) * 3600 + int64_t(t.min) * 60 +
                          int64_t(t.sec);
  // The year test alone is not enough: 32 bits of seconds run out on 7 February 2106, and later
  // times would wrap to 1970.
  if (seconds < 0 || seconds > int64_t(0xFFFFFFFFu)) return 0;
  return static_cast<uint32_t>(seconds);
}

// Shifts the year and month to the calendar's bases, 1900 and 0. A stamp of 2107 is past the range
// of JAM seconds and gives 0 as well.
uint32_t jamSecondsFromStamp(const PackedStamp& stamp) {
  if (!stamp.hasDate()) return 0;
  CalendarTime t{};
  t.year = stamp.year() - 1900;
  t.mon = stamp.month() - 1;
  t.mday = stamp.day();
  t.hour = stamp.hours();
  t.min = stamp.minutes();
  t.sec = stamp.seconds();
  return jamSecondsFromCalendar(t);
}

// Appends the extension to `base` as it stands, without looking for one already there. The initial
// value serves a JamFile outside the four named ones.
std::string jamFileName(std::string_view base, JamFile file) {
  const char* extension = ".jhr";
  switch (file) {
    case JamFile::kHeader: extension = ".jhr"; break;
    case JamFile::kText: extension = ".jdt"; break;
    case JamFile::kIndex: extension = ".jdx"; break;
    case JamFile::kLastRead: extension = ".jlr"; break;
  }
  std::string name(base);
  name += extension;
  return name;
}
