/*
 * Converts the base header, frame header and index record between their little-endian bytes on
 * disk and structs, field by field at fixed offsets, so struct padding and host byte order never
 * reach the files. Each decoder pairs with an encoder that uses the same offsets, and a layout
 * change has to touch both. None of them checks what it reads. The name hash at the end is a pure
 * function of its string.
 */
#include "msgbase/indexed_format.h"

#include <cstring>

#include "msgbase/indexed.h"
#include "support/coding.h"

void decodeBaseHeader(const unsigned char in[kBaseHeaderSize], BaseHeaderFields* h) {
  h->headerLength = decodeFixed16(in + kBhHeaderLength);
  h->messageCount = decodeFixed32(in + kBhMessageCount);
  h->highestNumber = decodeFixed32(in + kBhHighestNumber);
  h->keepFirst = decodeFixed32(in + kBhKeepFirst);
  h->highWater = decodeFixed32(in + kBhHighWater);
  h->nextId = decodeFixed32(in + kBhNextId);
  memcpy(h->baseName, in + kBhBaseName, kBaseNameSize);
  // The bytes may come from another program and fill all 80 places, so the end is forced before
  // string functions see the name.
  h->baseName[kBaseNameSize - 1] = 0;
  h->firstFrame = decodeFixed32(in + kBhFirstFrame);
  h->lastFrame = decodeFixed32(in + kBhLastFrame);
  h->firstFree = decodeFixed32(in + kBhFirstFree);
  h->lastFree = decodeFixed32(in + kBhLastFree);
  h->endOffset = decodeFixed32(in + kBhEndOffset);
  h->maxMessages = decodeFixed32(in + kBhMaxMessages);
  h->keepDays = decodeFixed16(in + kBhKeepDays);
  h->frameHeaderSize = decodeFixed16(in + kBhFrameHeaderSize);
}

// The 16 bits at 2 and the 124 bytes at 132 are not written, so `out` must already hold the header
// or be initialised.
void encodeBaseHeader(const BaseHeaderFields& h, unsigned char out[kBaseHeaderSize]) {
  encodeFixed16(out + kBhHeaderLength, h.headerLength);
  encodeFixed32(out + kBhMessageCount, h.messageCount);
  encodeFixed32(out + kBhHighestNumber, h.highestNumber);
  encodeFixed32(out + kBhKeepFirst, h.keepFirst);
  encodeFixed32(out + kBhHighWater, h.highWater);
  encodeFixed32(out + kBhNextId, h.nextId);
  // Clears the whole field first, so that a shorter name leaves no tail of a longer one; at most
  // 79 bytes are then copied, which keeps the last one NUL.
  memset(out + kBhBaseName, 0, kBaseNameSize);
  memcpy(out + kBhBaseName, h.baseName, strnlen(h.baseName, kBaseNameSize - 1));
  encodeFixed32(out + kBhFirstFrame, h.firstFrame);
  encodeFixed32(out + kBhLastFrame, h.lastFrame);
  encodeFixed32(out + kBhFirstFree, h.firstFree);
  encodeFixed32(out + kBhLastFree, h.lastFree);
  encodeFixed32(out + kBhEndOffset, h.endOffset);
  encodeFixed32(out + kBhMaxMessages, h.maxMessages);
  encodeFixed16(out + kBhKeepDays, h.keepDays);
  encodeFixed16(out + kBhFrameHeaderSize, h.frameHeaderSize);
}

// frameId is passed on as found, without a comparison with kFrameIdentity.
void decodeFrameHeader(const unsigned char in[kFrameHeaderSize], FrameHeader* f) {
  f->frameId = decodeFixed32(in + kFhFrameId);
  f->nextFrame = decodeFixed32(in + kFhNextFrame);
  f->prevFrame = decodeFixed32(in + kFhPrevFrame);
  f->frameLength = decodeFixed32(in + kFhFrameLength);
  f->messageLength = decodeFixed32(in + kFhMessageLength);
  f->controlLength = decodeFixed32(in + kFhControlLength);
  f->frameType = decodeFixed16(in + kFhFrameType);
  f->reserved = decodeFixed16(in + kFhReserved);
}

// The eight fields cover all 28 bytes, so `out` needs no initial content.
void encodeFrameHeader(const FrameHeader& f, unsigned char out[kFrameHeaderSize]) {
  encodeFixed32(out + kFhFrameId, f.frameId);
  encodeFixed32(out + kFhNextFrame, f.nextFrame);
  encodeFixed32(out + kFhPrevFrame, f.prevFrame);
  encodeFixed32(out + kFhFrameLength, f.frameLength);
  encodeFixed32(out + kFhMessageLength, f.messageLength);
  encodeFixed32(out + kFhControlLength, f.controlLength);
  encodeFixed16(out + kFhFrameType, f.frameType);
  encodeFixed16(out + kFhReserved, f.reserved);
}

void decodeIndexRecord(const unsigned char in[kIndexRecordSize], IndexRecord* r) {
  r->frameOffset = decodeFixed32(in + kIrFrameOffset);
  r->messageId = decodeFixed32(in + kIrMessageId);
  r->toHash = decodeFixed32(in + kIrToHash);
}

void encodeIndexRecord(const IndexRecord& r, unsigned char out[kIndexRecordSize]) {
  encodeFixed32(out + kIrFrameOffset, r.frameOffset);
  encodeFixed32(out + kIrMessageId, r.messageId);
  encodeFixed32(out + kIrToHash, r.toHash);
}

// Every program that shares an area computes the same hash, so the steps
// (including the odd treatment of 0xFF, and the top bits that stay set once
// they were set) must not change.
uint32_t nameHash(const char* name) {
  uint32_t h = 0;
  // Read as unsigned, since a signed char would never equal 0xFF.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    uint32_t v;
    if (*p == 0xFF) {
      // Adding this wraps around and subtracts 1: 'a' followed by 0xFF gives 0x610 - 1 = 0x60F.
      v = 0xFFFFFFFFu;
    } else if (*p >= 'A' && *p <= 'Z') {
      // Folds ASCII letters only, so "Ab" and "aB" both give 0x672.
      v = uint32_t(*p - 'A' + 'a');
    } else {
      v = *p;
    }
    h = (h << 4) + v;
    uint32_t g = h & 0xF0000000u;
    // Copies the top four bits into bits 4 to 7 without clearing them: 0x20000001 becomes
    // 0x20000021.
    if (g != 0) h |= g >> 24;
  }
  // Bit 31 is left clear because kHashReceivedBit uses it in the index record.
  return h & 0x7FFFFFFFu;
}
