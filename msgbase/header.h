// The message header every message crosses the interface with, the
// 190-byte header of a message file, and control information.
#ifndef QUARLO_MSGBASE_HEADER_H_
#define QUARLO_MSGBASE_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "support/dates.h"
#include "support/net_address.h"

// Attribute bits (the low 16 follow the FTS-0001 attribute word).
enum : uint32_t {
  AttrPrivate = 0x0001,
  AttrCrash = 0x0002,
  AttrReceived = 0x0004,
  AttrSent = 0x0008,
  AttrFileAttached = 0x0010,
  AttrInTransit = 0x0020,
  AttrOrphan = 0x0040,
  AttrKillSent = 0x0080,
  AttrLocal = 0x0100,
  AttrHold = 0x0200,
  AttrReserved10 = 0x0400,
  AttrFileRequest = 0x0800,
  AttrReceiptRequest = 0x1000,
  AttrIsReceipt = 0x2000,
  AttrAuditRequest = 0x4000,
  AttrUpdateRequest = 0x8000,
};

// In memory; encodeMsgHeader/decodeMsgHeader give the 238-byte stored form.
struct MsgHeader {
  uint32_t attributes = 0;
  char fromName[36] = {};
  char toName[36] = {};
  char subject[72] = {};
  NetAddress origAddr;
  NetAddress destAddr;
  PackedStamp dateWritten;
  PackedStamp dateArrived;
  int16_t utcOffset = 0;
  uint32_t replyTo = 0;
  uint32_t replies[10] = {};
  char dateText[20] = {};
};

constexpr size_t kMsgHeaderSize = 238;
void encodeMsgHeader(const MsgHeader& header, unsigned char out[kMsgHeaderSize]);
void decodeMsgHeader(const unsigned char in[kMsgHeaderSize], MsgHeader* header);

// The first 190 bytes of a message file.
struct MsgFileHeader {
  char fromUserName[36] = {};
  char toUserName[36] = {};
  char fileSubject[72] = {};
  char dateTime[20] = {};
  uint16_t timesRead = 0;
  uint16_t destNode = 0;
  uint16_t origNode = 0;
  uint16_t cost = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  PackedStamp writtenStamp;
  PackedStamp arrivedStamp;
  uint16_t fileReplyTo = 0;
  uint16_t fileAttribute = 0;
  uint16_t nextReply = 0;
};

constexpr size_t kMsgFileHeaderSize = 190;
void encodeMsgFileHeader(const MsgFileHeader& header, unsigned char out[kMsgFileHeaderSize]);
void decodeMsgFileHeader(const unsigned char in[kMsgFileHeaderSize], MsgFileHeader* header);

// Replaces in place every byte below 0x20 by a space; returns the text.
char* blankControlChars(char* text);

// Copies `stamp` into `target` when it is a plausible date: day nonzero,
// year field 1-50, month 1-12, hour at most 23, minute at most 59.
// Otherwise `text` (20 bytes) is read with parseDateText, which fills an
// empty text with the current date and time.
void stampOrText(const PackedStamp& stamp, char* text, PackedStamp* target);

// The conversions of the directory format. The first forces the NULs of the
// file header's texts and may fill its empty date text; both addresses get
// `zone` and point 0 (the origin point from timesRead/cost).
void fileHeaderToMsgHeader(MsgFileHeader* fileHeader, MsgHeader* header, uint16_t zone);
void msgHeaderToFileHeader(const MsgHeader& header, MsgFileHeader* fileHeader);

// The header the first bytes of a message file give for reading, straight
// from the bytes: what decodeMsgFileHeader, fileHeaderToMsgHeader and
// blankControlChars on the names and the subject give. `emptyDate`, when
// given, tells whether the date text was empty (a date then comes from the
// clock).
void readMsgFileHeader(const unsigned char in[kMsgFileHeaderSize], uint16_t zone,
                       MsgHeader* header, bool* emptyDate = nullptr);

#endif  // QUARLO_MSGBASE_HEADER_H_
