// The byte layouts of the JAM format: the 1024-byte base header at the start
// of NAME.jhr, the 76-byte message header with its subfields, the 8-byte
// index record of NAME.jdx and the 16-byte last-read record of NAME.jlr.
// All integers are little-endian and unsigned. Also the pieces every JAM
// reader and writer shares: the CRC of names and ids, the mapping of the
// attribute bits to the FTS-0001 word, and the dates.
//
// Nothing here touches a file; the structs are plain copies of the fields.
#ifndef QUARLO_MSGBASE_JAM_FORMAT_H_
#define QUARLO_MSGBASE_JAM_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/dates.h"

// "JAM" and NUL, at the start of the base header and of every message header.
constexpr unsigned char kJamSignature[4] = {'J', 'A', 'M', 0};
constexpr size_t kJamSignatureSize = 4;

// A CRC, password CRC or index word that holds "none".
constexpr uint32_t kJamNone = 0xFFFFFFFFu;

// Base header (NAME.jhr, bytes 0-1023).
constexpr size_t kJamBaseHeaderSize = 1024;
constexpr size_t kJbSignature = 0;     // 4 bytes
constexpr size_t kJbDateCreated = 4;   // 32-bit
constexpr size_t kJbModCounter = 8;    // 32-bit, wraps
constexpr size_t kJbActiveMsgs = 12;   // 32-bit
constexpr size_t kJbPasswordCrc = 16;  // 32-bit, kJamNone = none
constexpr size_t kJbBaseMsgNum = 20;   // 32-bit, number of index record 0
constexpr size_t kJbReserved = 24;     // 1000 bytes
constexpr size_t kJbReservedSize = 1000;

// Message header: the fixed part; SubfieldLen bytes of subfields follow.
constexpr size_t kJamMsgHeaderSize = 76;
constexpr size_t kJhSignature = 0;       // 4 bytes
constexpr size_t kJhRevision = 4;        // 16-bit, 1
constexpr size_t kJhReservedWord = 6;    // 16-bit
constexpr size_t kJhSubfieldLen = 8;     // 32-bit, the 76 bytes not included
constexpr size_t kJhTimesRead = 12;      // 32-bit
constexpr size_t kJhMsgIdCrc = 16;       // 32-bit
constexpr size_t kJhReplyCrc = 20;       // 32-bit
constexpr size_t kJhReplyTo = 24;        // 32-bit
constexpr size_t kJhReply1st = 28;       // 32-bit
constexpr size_t kJhReplyNext = 32;      // 32-bit
constexpr size_t kJhDateWritten = 36;    // 32-bit
constexpr size_t kJhDateReceived = 40;   // 32-bit
constexpr size_t kJhDateProcessed = 44;  // 32-bit
constexpr size_t kJhMessageNumber = 48;  // 32-bit
constexpr size_t kJhAttribute = 52;      // 32-bit
constexpr size_t kJhAttribute2 = 56;     // 32-bit
constexpr size_t kJhTxtOffset = 60;      // 32-bit, into NAME.jdt
constexpr size_t kJhTxtLen = 64;         // 32-bit
constexpr size_t kJhPasswordCrc = 68;    // 32-bit
constexpr size_t kJhCost = 72;           // 32-bit
constexpr uint16_t kJamRevision = 1;

// Subfield head; DatLen bytes of data follow it.
constexpr size_t kJamSubfieldHeadSize = 8;
constexpr size_t kJsLoId = 0;    // 16-bit
constexpr size_t kJsHiId = 2;    // 16-bit, 0
constexpr size_t kJsDatLen = 4;  // 32-bit

// Subfield ids (LoID).
enum : uint16_t {
  JAM_SF_OADDRESS = 0,
  JAM_SF_DADDRESS = 1,
  JAM_SF_SENDERNAME = 2,
  JAM_SF_RECEIVERNAME = 3,
  JAM_SF_MSGID = 4,
  JAM_SF_REPLYID = 5,
  JAM_SF_SUBJECT = 6,
  JAM_SF_PID = 7,
  JAM_SF_TRACE = 8,
  JAM_SF_ENCLOSEDFILE = 9,
  JAM_SF_ENCLOSEDFILEWALIAS = 10,
  JAM_SF_ENCLOSEDFREQ = 11,
  JAM_SF_ENCLOSEDFILEWCARD = 12,
  JAM_SF_ENCLOSEDINDIRECTFILE = 13,
  JAM_SF_EMBINDAT = 1000,
  JAM_SF_FTSKLUDGE = 2000,
  JAM_SF_SEENBY2D = 2001,
  JAM_SF_PATH2D = 2002,
  JAM_SF_FLAGS = 2003,
  JAM_SF_TZUTCINFO = 2004,
};

// Index record (NAME.jdx); record i belongs to number BaseMsgNum + i.
constexpr size_t kJamIndexRecordSize = 8;
constexpr size_t kJiUserCrc = 0;    // 32-bit, CRC of the lowercased receiver
constexpr size_t kJiHdrOffset = 4;  // 32-bit, kJamNone = no message

// Last-read record (NAME.jlr).
constexpr size_t kJamLastReadSize = 16;
constexpr size_t kJlUserCrc = 0;       // 32-bit
constexpr size_t kJlUserId = 4;        // 32-bit
constexpr size_t kJlLastReadMsg = 8;   // 32-bit
constexpr size_t kJlHighReadMsg = 12;  // 32-bit

// Attribute bits of the message header.
enum : uint32_t {
  JAM_MSG_LOCAL = 0x00000001,
  JAM_MSG_INTRANSIT = 0x00000002,
  JAM_MSG_PRIVATE = 0x00000004,
  JAM_MSG_READ = 0x00000008,
  JAM_MSG_SENT = 0x00000010,
  JAM_MSG_KILLSENT = 0x00000020,
  JAM_MSG_ARCHIVESENT = 0x00000040,
  JAM_MSG_HOLD = 0x00000080,
  JAM_MSG_CRASH = 0x00000100,
  JAM_MSG_IMMEDIATE = 0x00000200,
  JAM_MSG_DIRECT = 0x00000400,
  JAM_MSG_GATE = 0x00000800,
  JAM_MSG_FILEREQUEST = 0x00001000,
  JAM_MSG_FILEATTACH = 0x00002000,
  JAM_MSG_TRUNCFILE = 0x00004000,
  JAM_MSG_KILLFILE = 0x00008000,
  JAM_MSG_RECEIPTREQ = 0x00010000,
  JAM_MSG_CONFIRMREQ = 0x00020000,
  JAM_MSG_ORPHAN = 0x00040000,
  JAM_MSG_ENCRYPT = 0x00080000,
  JAM_MSG_COMPRESS = 0x00100000,
  JAM_MSG_ESCAPED = 0x00200000,
  JAM_MSG_FPU = 0x00400000,
  JAM_MSG_TYPELOCAL = 0x00800000,
  JAM_MSG_TYPEECHO = 0x01000000,
  JAM_MSG_TYPENET = 0x02000000,
  JAM_MSG_NODISP = 0x20000000,
  JAM_MSG_LOCKED = 0x40000000,
  JAM_MSG_DELETED = 0x80000000,
};

// True when the four bytes at `p` are "JAM\0".
bool jamSignatureAt(const unsigned char* p);

struct JamBaseHeader {
  uint32_t dateCreated = 0;
  uint32_t modCounter = 0;
  uint32_t activeMsgs = 0;
  uint32_t passwordCrc = kJamNone;
  uint32_t baseMsgNum = 1;
};

// Decoding does not look at the signature (see jamSignatureAt). Encoding
// writes the signature and the five fields and leaves the reserved bytes of
// `out` as they are.
void decodeJamBaseHeader(const unsigned char in[kJamBaseHeaderSize], JamBaseHeader* header);
void encodeJamBaseHeader(const JamBaseHeader& header, unsigned char out[kJamBaseHeaderSize]);

struct JamMsgHeader {
  uint16_t revision = kJamRevision;
  uint16_t reservedWord = 0;
  uint32_t subfieldLen = 0;
  uint32_t timesRead = 0;
  uint32_t msgIdCrc = kJamNone;
  uint32_t replyCrc = kJamNone;
  uint32_t replyTo = 0;
  uint32_t reply1st = 0;
  uint32_t replyNext = 0;
  uint32_t dateWritten = 0;
  uint32_t dateReceived = 0;
  uint32_t dateProcessed = 0;
  uint32_t messageNumber = 0;
  uint32_t attribute = 0;
  uint32_t attribute2 = 0;
  uint32_t txtOffset = 0;
  uint32_t txtLen = 0;
  uint32_t passwordCrc = kJamNone;
  uint32_t cost = 0;
};

// The 76-byte fixed part. Decoding ignores the signature; encoding writes it.
void decodeJamMsgHeader(const unsigned char in[kJamMsgHeaderSize], JamMsgHeader* header);
void encodeJamMsgHeader(const JamMsgHeader& header, unsigned char out[kJamMsgHeaderSize]);

struct JamIndexRecord {
  uint32_t userCrc = kJamNone;
  uint32_t hdrOffset = kJamNone;

  // Either form of "no message under this number".
  bool empty() const { return hdrOffset == kJamNone; }
};

void decodeJamIndexRecord(const unsigned char in[kJamIndexRecordSize], JamIndexRecord* record);
void encodeJamIndexRecord(const JamIndexRecord& record, unsigned char out[kJamIndexRecordSize]);

struct JamLastRead {
  uint32_t userCrc = 0;
  uint32_t userId = 0;
  uint32_t lastReadMsg = 0;
  uint32_t highReadMsg = 0;
};

void decodeJamLastRead(const unsigned char in[kJamLastReadSize], JamLastRead* record);
void encodeJamLastRead(const JamLastRead& record, unsigned char out[kJamLastReadSize]);

// One subfield as found in a header: `data` points into the caller's bytes.
struct JamSubfield {
  uint16_t loId = 0;
  uint16_t hiId = 0;
  const unsigned char* data = nullptr;
  uint32_t length = 0;

  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(data), length);
  }
};

// Walks the subfields of `size` bytes (SubfieldLen of them, already read).
// Every head and every DatLen is checked against what is left of `size`, so
// the walk never reads outside it and ends after at most size / 8 steps.
//
//   JamSubfieldWalk walk(bytes, length);
//   JamSubfield sf;
//   while (walk.next(&sf)) ...;
//   if (walk.damaged()) ...;
class JamSubfieldWalk {
 public:
  JamSubfieldWalk(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  // The next subfield; false at the end or at the first one that overruns.
  bool next(JamSubfield* out);
  // True once a head or a DatLen did not fit in the bytes left.
  bool damaged() const { return damaged_; }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool damaged_ = false;
};

// True when the whole run of subfields fits exactly in `size` bytes.
bool jamSubfieldsValid(const unsigned char* data, size_t size);

// Appends one subfield (head and data) to `out`.
void appendJamSubfield(std::string* out, uint16_t loId, std::string_view data);

// "OADDRESS", "FTSKLUDGE" ...; nullptr for an id the format does not define.
const char* jamSubfieldName(uint16_t loId);

// The CRC of names and ids: A-Z lowered (8-bit bytes stay), reflected
// polynomial EDB88320, register starting at FFFFFFFF, no final inversion.
uint32_t jamCrc(std::string_view bytes);

// The FTS-0001 attribute word of a JAM Attribute (bits 16-31 stay 0), and
// the JAM bits of an FTS word (the FTS bits without a JAM pair are dropped).
uint32_t jamToFtsAttributes(uint32_t jamAttribute);
uint32_t ftsToJamAttributes(uint32_t ftsAttributes);

// JAM seconds broken down by UTC rules: they count a wall-clock time.
CalendarTime jamCalendar(uint32_t seconds);
// The stamp of JAM seconds; NO_DATE for 0 and for years outside 1980-2107.
PackedStamp jamStamp(uint32_t seconds);
// "%02d %s %02d  %02d:%02d:%02d" (day, month, two-digit year, time), the
// FTS date text; the empty text for 0. `out` holds at least 20 bytes.
char* jamDateText(uint32_t seconds, char* out);
// Both of them at once: the stamp, with the text in `out`.
PackedStamp jamStampAndText(uint32_t seconds, char* out);
// The JAM seconds of a wall-clock time (years 1970-2106); 0 outside them.
uint32_t jamSecondsFromCalendar(const CalendarTime& t);
// The JAM seconds of a stamp; 0 for a stamp without a date.
uint32_t jamSecondsFromStamp(const PackedStamp& stamp);

// The four files of base name `base` ("/srv/jam/TECH" -> "/srv/jam/TECH.jhr").
enum class JamFile { kHeader, kText, kIndex, kLastRead };
std::string jamFileName(std::string_view base, JamFile file);

#endif  // QUARLO_MSGBASE_JAM_FORMAT_H_
