// The byte layouts of the indexed format: the 256-byte base header at the
// start of the data file, the 28-byte frame header in front of every frame,
// and the 12-byte index record. All integers are little-endian.
#ifndef QUARLO_MSGBASE_INDEXED_FORMAT_H_
#define QUARLO_MSGBASE_INDEXED_FORMAT_H_

#include <cstddef>
#include <cstdint>

// BaseHeader.
constexpr size_t kBaseHeaderSize = 256;
constexpr size_t kBhHeaderLength = 0;     // 16-bit, 256
constexpr size_t kBhReserved1 = 2;        // 16-bit
constexpr size_t kBhMessageCount = 4;     // 32-bit
constexpr size_t kBhHighestNumber = 8;    // 32-bit
constexpr size_t kBhKeepFirst = 12;       // 32-bit
constexpr size_t kBhHighWater = 16;       // 32-bit, a message id
constexpr size_t kBhNextId = 20;          // 32-bit
constexpr size_t kBhBaseName = 24;        // 80 bytes, NUL-terminated
constexpr size_t kBhFirstFrame = 104;     // 32-bit
constexpr size_t kBhLastFrame = 108;      // 32-bit
constexpr size_t kBhFirstFree = 112;      // 32-bit
constexpr size_t kBhLastFree = 116;       // 32-bit
constexpr size_t kBhEndOffset = 120;      // 32-bit
constexpr size_t kBhMaxMessages = 124;    // 32-bit
constexpr size_t kBhKeepDays = 128;       // 16-bit
constexpr size_t kBhFrameHeaderSize = 130;  // 16-bit, 28
constexpr size_t kBhReserved2 = 132;      // 124 bytes

constexpr size_t kBaseNameSize = 80;
constexpr size_t kMaxBaseNameLength = kBaseNameSize - 1;

// FrameHeader.
constexpr size_t kFrameHeaderSize = 28;
constexpr size_t kFhFrameId = 0;          // 32-bit
constexpr size_t kFhNextFrame = 4;        // 32-bit
constexpr size_t kFhPrevFrame = 8;        // 32-bit
constexpr size_t kFhFrameLength = 12;     // 32-bit, body bytes of the frame
constexpr size_t kFhMessageLength = 16;   // 32-bit, body bytes in use
constexpr size_t kFhControlLength = 20;   // 32-bit
constexpr size_t kFhFrameType = 24;       // 16-bit
constexpr size_t kFhReserved = 26;        // 16-bit

constexpr uint32_t kFrameIdentity = 0xAFAE5A4B;
enum : uint16_t { FRAME_MSG = 0, FRAME_FREE = 1 };

// IndexRecord.
constexpr size_t kIndexRecordSize = 12;
constexpr size_t kIrFrameOffset = 0;      // 32-bit, 0 marks an empty record
constexpr size_t kIrMessageId = 4;        // 32-bit
constexpr size_t kIrToHash = 8;           // 32-bit
constexpr uint32_t kHashReceivedBit = 0x80000000u;

// The base header is kept as its 256 bytes (the merge of several writers
// works on them field by field); these give typed access.
struct BaseHeaderFields {
  uint16_t headerLength = 0;
  uint32_t messageCount = 0;
  uint32_t highestNumber = 0;
  uint32_t keepFirst = 0;
  uint32_t highWater = 0;
  uint32_t nextId = 0;
  char baseName[kBaseNameSize] = {};
  uint32_t firstFrame = 0;
  uint32_t lastFrame = 0;
  uint32_t firstFree = 0;
  uint32_t lastFree = 0;
  uint32_t endOffset = 0;
  uint32_t maxMessages = 0;
  uint16_t keepDays = 0;
  uint16_t frameHeaderSize = 0;
};

// Decoding forces a NUL into the last byte of baseName. Encoding writes the
// fields over `out` and leaves the reserved bytes as they are.
void decodeBaseHeader(const unsigned char in[kBaseHeaderSize], BaseHeaderFields* header);
void encodeBaseHeader(const BaseHeaderFields& header, unsigned char out[kBaseHeaderSize]);

struct FrameHeader {
  uint32_t frameId = 0;
  uint32_t nextFrame = 0;
  uint32_t prevFrame = 0;
  uint32_t frameLength = 0;
  uint32_t messageLength = 0;
  uint32_t controlLength = 0;
  uint16_t frameType = FRAME_MSG;
  uint16_t reserved = 0;
};

void decodeFrameHeader(const unsigned char in[kFrameHeaderSize], FrameHeader* frame);
void encodeFrameHeader(const FrameHeader& frame, unsigned char out[kFrameHeaderSize]);

struct IndexRecord {
  uint32_t frameOffset = 0;
  uint32_t messageId = 0;
  uint32_t toHash = 0;
};

void decodeIndexRecord(const unsigned char in[kIndexRecordSize], IndexRecord* record);
void encodeIndexRecord(const IndexRecord& record, unsigned char out[kIndexRecordSize]);

#endif  // QUARLO_MSGBASE_INDEXED_FORMAT_H_
