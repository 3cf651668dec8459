#include "msgbase/header.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "support/coding.h"
#include "support/word_bytes.h"

namespace {

// MsgHeader, 238 bytes; the indexed format stores it as it stands.
constexpr size_t kMhAttributes = 0;     // 32-bit
constexpr size_t kMhFromName = 4;       // 36 bytes
constexpr size_t kMhToName = 40;        // 36 bytes
constexpr size_t kMhSubject = 76;       // 72 bytes
constexpr size_t kMhOrigAddr = 148;     // 8 bytes
constexpr size_t kMhDestAddr = 156;     // 8 bytes
constexpr size_t kMhDateWritten = 164;  // 4 bytes, date word first
constexpr size_t kMhDateArrived = 168;  // 4 bytes
constexpr size_t kMhUtcOffset = 172;    // 16-bit signed
constexpr size_t kMhReplyTo = 174;      // 32-bit
constexpr size_t kMhReplies = 178;      // 10 x 32-bit
constexpr size_t kMhDateText = 218;     // 20 bytes
static_assert(kMhDateText + 20 == kMsgHeaderSize);

// MsgFileHeader, 190 bytes: the FTS-0001 header with two stamps in the
// bytes that header leaves undefined.
constexpr size_t kFhFromUserName = 0;   // 36 bytes
constexpr size_t kFhToUserName = 36;    // 36 bytes
constexpr size_t kFhFileSubject = 72;   // 72 bytes
constexpr size_t kFhDateTime = 144;     // 20 bytes
constexpr size_t kFhTimesRead = 164;
constexpr size_t kFhDestNode = 166;
constexpr size_t kFhOrigNode = 168;
constexpr size_t kFhCost = 170;
constexpr size_t kFhOrigNet = 172;
constexpr size_t kFhDestNet = 174;
constexpr size_t kFhWrittenStamp = 176;  // 4 bytes
constexpr size_t kFhArrivedStamp = 180;  // 4 bytes
constexpr size_t kFhReplyTo = 184;
constexpr size_t kFhAttribute = 186;
constexpr size_t kFhNextReply = 188;
static_assert(kFhNextReply + 2 == kMsgFileHeaderSize);

void encodeAddress(unsigned char* p, const NetAddress& a) {
  encodeFixed16(p, a.zone);
  encodeFixed16(p + 2, a.net);
  encodeFixed16(p + 4, a.node);
  encodeFixed16(p + 6, a.point);
}

void decodeAddress(const unsigned char* p, NetAddress* a) {
  a->zone = decodeFixed16(p);
  a->net = decodeFixed16(p + 2);
  a->node = decodeFixed16(p + 4);
  a->point = decodeFixed16(p + 6);
}

void encodeStamp(unsigned char* p, const PackedStamp& s) {
  encodeFixed16(p, s.dateWord);
  encodeFixed16(p + 2, s.timeWord);
}

void decodeStamp(const unsigned char* p, PackedStamp* s) {
  s->dateWord = decodeFixed16(p);
  s->timeWord = decodeFixed16(p + 2);
}

// Copies at most size - 1 bytes of a NUL-terminated text and always ends the
// field with NUL; the rest of the field stays as it was (zero).
void copyField(char* dst, const char* src, size_t size) {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool plausibleStamp(const PackedStamp& s) {
  // Other tossers keep zones and points in these bytes; such values show as
  // year field 0 or a month outside 1-12, and the date text is the truth.
  return s.day() != 0 && s.yearField() != 0 && s.yearField() <= 50 && s.month() >= 1 &&
         s.month() <= 12 && s.hours() <= 23 && s.minutes() <= 59;
}

}  // namespace

void encodeMsgHeader(const MsgHeader& h, unsigned char out[kMsgHeaderSize]) {
  encodeFixed32(out + kMhAttributes, h.attributes);
  std::memcpy(out + kMhFromName, h.fromName, sizeof h.fromName);
  std::memcpy(out + kMhToName, h.toName, sizeof h.toName);
  std::memcpy(out + kMhSubject, h.subject, sizeof h.subject);
  encodeAddress(out + kMhOrigAddr, h.origAddr);
  encodeAddress(out + kMhDestAddr, h.destAddr);
  encodeStamp(out + kMhDateWritten, h.dateWritten);
  encodeStamp(out + kMhDateArrived, h.dateArrived);
  encodeFixed16(out + kMhUtcOffset, static_cast<uint16_t>(h.utcOffset));
  encodeFixed32(out + kMhReplyTo, h.replyTo);
  for (size_t i = 0; i < 10; ++i) encodeFixed32(out + kMhReplies + 4 * i, h.replies[i]);
  std::memcpy(out + kMhDateText, h.dateText, sizeof h.dateText);
}

void decodeMsgHeader(const unsigned char in[kMsgHeaderSize], MsgHeader* h) {
  h->attributes = decodeFixed32(in + kMhAttributes);
  std::memcpy(h->fromName, in + kMhFromName, sizeof h->fromName);
  std::memcpy(h->toName, in + kMhToName, sizeof h->toName);
  std::memcpy(h->subject, in + kMhSubject, sizeof h->subject);
  decodeAddress(in + kMhOrigAddr, &h->origAddr);
  decodeAddress(in + kMhDestAddr, &h->destAddr);
  decodeStamp(in + kMhDateWritten, &h->dateWritten);
  decodeStamp(in + kMhDateArrived, &h->dateArrived);
  h->utcOffset = static_cast<int16_t>(decodeFixed16(in + kMhUtcOffset));
  h->replyTo = decodeFixed32(in + kMhReplyTo);
  for (size_t i = 0; i < 10; ++i) h->replies[i] = decodeFixed32(in + kMhReplies + 4 * i);
  std::memcpy(h->dateText, in + kMhDateText, sizeof h->dateText);
}

void encodeMsgFileHeader(const MsgFileHeader& h, unsigned char out[kMsgFileHeaderSize]) {
  std::memcpy(out + kFhFromUserName, h.fromUserName, sizeof h.fromUserName);
  std::memcpy(out + kFhToUserName, h.toUserName, sizeof h.toUserName);
  std::memcpy(out + kFhFileSubject, h.fileSubject, sizeof h.fileSubject);
  std::memcpy(out + kFhDateTime, h.dateTime, sizeof h.dateTime);
  encodeFixed16(out + kFhTimesRead, h.timesRead);
  encodeFixed16(out + kFhDestNode, h.destNode);
  encodeFixed16(out + kFhOrigNode, h.origNode);
  encodeFixed16(out + kFhCost, h.cost);
  encodeFixed16(out + kFhOrigNet, h.origNet);
  encodeFixed16(out + kFhDestNet, h.destNet);
  encodeStamp(out + kFhWrittenStamp, h.writtenStamp);
  encodeStamp(out + kFhArrivedStamp, h.arrivedStamp);
  encodeFixed16(out + kFhReplyTo, h.fileReplyTo);
  encodeFixed16(out + kFhAttribute, h.fileAttribute);
  encodeFixed16(out + kFhNextReply, h.nextReply);
}

void decodeMsgFileHeader(const unsigned char in[kMsgFileHeaderSize], MsgFileHeader* h) {
  std::memcpy(h->fromUserName, in + kFhFromUserName, sizeof h->fromUserName);
  std::memcpy(h->toUserName, in + kFhToUserName, sizeof h->toUserName);
  std::memcpy(h->fileSubject, in + kFhFileSubject, sizeof h->fileSubject);
  std::memcpy(h->dateTime, in + kFhDateTime, sizeof h->dateTime);
  h->timesRead = decodeFixed16(in + kFhTimesRead);
  h->destNode = decodeFixed16(in + kFhDestNode);
  h->origNode = decodeFixed16(in + kFhOrigNode);
  h->cost = decodeFixed16(in + kFhCost);
  h->origNet = decodeFixed16(in + kFhOrigNet);
  h->destNet = decodeFixed16(in + kFhDestNet);
  decodeStamp(in + kFhWrittenStamp, &h->writtenStamp);
  decodeStamp(in + kFhArrivedStamp, &h->arrivedStamp);
  h->fileReplyTo = decodeFixed16(in + kFhReplyTo);
  h->fileAttribute = decodeFixed16(in + kFhAttribute);
  h->nextReply = decodeFixed16(in + kFhNextReply);
}

void stampOrText(const PackedStamp& stamp, char* text, PackedStamp* target) {
  if (plausibleStamp(stamp)) {
    *target = stamp;
    return;
  }
  parseDateText(text, target);
}

void fileHeaderToMsgHeader(MsgFileHeader* f, MsgHeader* h, uint16_t zone) {
  *h = MsgHeader{};
  f->fromUserName[35] = '\0';
  f->toUserName[35] = '\0';
  f->fileSubject[71] = '\0';
  f->dateTime[19] = '\0';

  copyField(h->fromName, f->fromUserName, sizeof h->fromName);
  copyField(h->toName, f->toUserName, sizeof h->toName);
  copyField(h->subject, f->fileSubject, sizeof h->subject);

  h->origAddr = NetAddress{zone, f->origNet, f->origNode, 0};
  h->destAddr = NetAddress{zone, f->destNet, f->destNode, 0};

  stampOrText(f->writtenStamp, f->dateTime, &h->dateWritten);
  stampOrText(f->arrivedStamp, f->dateTime, &h->dateArrived);
  copyField(h->dateText, f->dateTime, sizeof h->dateText);

  h->utcOffset = 0;
  h->replyTo = f->fileReplyTo;
  h->replies[0] = f->nextReply;
  h->attributes = f->fileAttribute;

  if (f->timesRead != 0 && f->timesRead == static_cast<uint16_t>(~f->cost)) {
    h->origAddr.point = f->timesRead;
  }
}

namespace {

// `word` with every byte below 0x20 among those `kept` (a mask of whole
// bytes) a space.
uint64_t blankControlBytes(uint64_t word, uint64_t kept) {
  const uint64_t low = ((controlBytes(word) >> 7) * 0xFF) & kept;
  return (word & ~low) | (kEveryByte * ' ' & low);
}

// A text field of a file header as it is read: up to its NUL, at most
// `limit` bytes, every byte below 0x20 a space; the rest of `out` keeps its
// zeros (`out` holds limit + 1 bytes). Eight bytes at a time while eight
// are left before the limit.
void takeText(char* out, const unsigned char* in, size_t limit) {
  size_t i = 0;
  for (; limit - i >= 8; i += 8) {
    uint64_t word = loadEight(in + i);
    const uint64_t zeros = zeroBytes(word);
    // The bytes before the first NUL, each as 0xFF.
    uint64_t kept = ~uint64_t{0};
    if (zeros != 0) {
      const size_t nul = firstMarked(zeros);
      if (nul == 0) return;
      kept = std::endian::native == std::endian::little ? ~uint64_t{0} >> (64 - 8 * nul)
                                                        : ~uint64_t{0} << (64 - 8 * nul);
    }
    word = blankControlBytes(word, kept) & kept;
    std::memcpy(out + i, &word, sizeof word);
    if (zeros != 0) return;
  }
  for (; i < limit && in[i] != 0; ++i) {
    out[i] = in[i] < 0x20 ? ' ' : static_cast<char>(in[i]);
  }
}

}  // namespace

// Eight bytes at a time up to the text's NUL: every format's readers blank
// the names and subject of every message.
char* blankControlChars(char* text) {
  const size_t length = std::strlen(text);
  size_t i = 0;
  for (; length - i >= 8; i += 8) {
    // No NUL before `length`.
    const uint64_t word = loadEight(text + i);
    if (controlBytes(word) == 0) continue;
    const uint64_t blanked = blankControlBytes(word, ~uint64_t{0});
    std::memcpy(text + i, &blanked, sizeof blanked);
  }
  for (; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = ' ';
  }
  return text;
}

void readMsgFileHeader(const unsigned char in[kMsgFileHeaderSize], uint16_t zone, MsgHeader* h,
                       bool* emptyDate) {
  *h = MsgHeader{};
  // The stored fields' last bytes count as their NULs.
  takeText(h->fromName, in + kFhFromUserName, sizeof h->fromName - 1);
  takeText(h->toName, in + kFhToUserName, sizeof h->toName - 1);
  takeText(h->subject, in + kFhFileSubject, sizeof h->subject - 1);
  char dateTime[20];
  std::memcpy(dateTime, in + kFhDateTime, sizeof dateTime - 1);
  dateTime[sizeof dateTime - 1] = '\0';
  if (emptyDate != nullptr) *emptyDate = dateTime[0] == '\0';

  h->origAddr = NetAddress{zone, decodeFixed16(in + kFhOrigNet), decodeFixed16(in + kFhOrigNode), 0};
  h->destAddr = NetAddress{zone, decodeFixed16(in + kFhDestNet), decodeFixed16(in + kFhDestNode), 0};
  PackedStamp written;
  PackedStamp arrived;
  decodeStamp(in + kFhWrittenStamp, &written);
  decodeStamp(in + kFhArrivedStamp, &arrived);
  stampOrText(written, dateTime, &h->dateWritten);
  stampOrText(arrived, dateTime, &h->dateArrived);
  copyField(h->dateText, dateTime, sizeof h->dateText);

  h->replyTo = decodeFixed16(in + kFhReplyTo);
  h->replies[0] = decodeFixed16(in + kFhNextReply);
  h->attributes = decodeFixed16(in + kFhAttribute);
  const uint16_t timesRead = decodeFixed16(in + kFhTimesRead);
  if (timesRead != 0 && timesRead == static_cast<uint16_t>(~decodeFixed16(in + kFhCost))) {
    h->origAddr.point = timesRead;
  }
}

void msgHeaderToFileHeader(const MsgHeader& h, MsgFileHeader* f) {
  *f = MsgFileHeader{};
  copyField(f->fromUserName, h.fromName, sizeof f->fromUserName);
  copyField(f->toUserName, h.toName, sizeof f->toUserName);
  copyField(f->fileSubject, h.subject, sizeof f->fileSubject);

  f->origNet = h.origAddr.net;
  f->origNode = h.origAddr.node;
  f->destNet = h.destAddr.net;
  f->destNode = h.destAddr.node;

  if (h.dateText[0] != '\0') {
    copyField(f->dateTime, h.dateText, sizeof f->dateTime);
  } else {
    const PackedStamp& s = h.dateWritten;
    // Month fields 0 and 13-15 have no name; both get "Jan", which every
    // reader of the text can parse.
    int month = s.month();
    const char* name = month >= 1 && month <= 12 ? monthAbbrev[month - 1] : monthAbbrev[0];
    char text[48];
    std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", s.day() == 0 ? 1 : s.day(),
                  name, (s.yearField() + 80) % 100, s.hours(), s.minutes(), s.seconds());
    copyField(f->dateTime, text, sizeof f->dateTime);
  }

  f->writtenStamp = h.dateWritten;
  f->arrivedStamp = h.dateArrived;
  f->fileReplyTo = static_cast<uint16_t>(h.replyTo);
  f->nextReply = static_cast<uint16_t>(h.replies[0]);
  f->fileAttribute = static_cast<uint16_t>(h.attributes);

  if (h.origAddr.point != 0) {
    f->timesRead = h.origAddr.point;
    f->cost = static_cast<uint16_t>(~h.origAddr.point);
  }
}
