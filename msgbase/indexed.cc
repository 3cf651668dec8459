// The indexed format: opening and closing an area, the shared base header,
// positioning and reading messages, numbers and ids, the high-water mark.
// Writing, deleting and locking are in indexed_write.cc.
//
// The files may be damaged or hostile (messages come from the network):
// every offset and length read from them is checked against the file before
// it is followed or used to size anything.
#include "msgbase/indexed.h"

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/indexed_internal.h"
#include "platform/file.h"
#include "support/coding.h"
#include "support/files.h"

namespace {

// Room for a base name and ".ibd".
constexpr size_t kFileNameSize = kBaseNameSize + 8;

void fileName(const char* base, const char* extension, char out[kFileNameSize]) {
  snprintf(out, kFileNameSize, "%s.%s", base, extension);
}

bool sameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool readAt(int handle, int64_t offset, void* buffer, size_t count) {
  return platform::seekAndRead(handle, offset, buffer, count) == long(count);
}

void closeFiles(IndexedArea* ia) {
  // The readers use the handles.
  ia->ahead.reset();
  if (ia->dataFile >= 0) platform::closeFile(ia->dataFile);
  if (ia->indexFile >= 0) platform::closeFile(ia->indexFile);
  ia->dataFile = -1;
  ia->indexFile = -1;
  ia->regionHeld = false;
  // The lock is gone with the handles: what was read under it may change.
  ia->periodFrames.clear();
}

void releaseArea(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  if (ia != nullptr) {
    ia->spare.reset();
    releaseIndexCache(area);
    closeFiles(ia);
    delete ia;
  }
  area->areaId = 0;
  delete area;
}

// Storage for a new handle: the area's spare when it has one.
IndexedMsg* takeHandle(IndexedArea* ia) {
  if (ia->spare) return ia->spare.release();
  return new (std::nothrow) IndexedMsg;
}

// A handle's storage given back (closed, or never handed out): it becomes
// the area's spare, as a fresh handle but for the run it may hold. A run
// whose last message this was is let go: the next take waits for a reader,
// which may want its blocks.
void giveBackHandle(IndexedArea* ia, IndexedMsg* msg) {
  if (ia->spare) {
    delete msg;
    return;
  }
  if (msg->aheadRunEnds) msg->aheadRun.reset();
  std::shared_ptr<const AheadRun> run = std::move(msg->aheadRun);
  *msg = IndexedMsg();
  msg->aheadRun = std::move(run);
  ia->spare.reset(msg);
}

void positionBeforeFirst(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  area->currentNumber = 0;
  ia->currentFrame = 0;
  ia->prevToRead = 0;
  ia->nextToRead = ia->firstFrame;
}

// A frame that is to be read as a message must hold its parts inside its
// body and inside the file.
bool messageFrameSound(MsgArea* area, uint32_t offset, const FrameHeader& frame) {
  IndexedArea* ia = indexedData(area);
  uint64_t parts = uint64_t(kMsgHeaderSize) + frame.controlLength;
  if (frame.messageLength < parts || frame.messageLength > frame.frameLength) return false;
  int64_t end = int64_t(offset) + ia->frameHeaderSize + frame.messageLength;
  if (end > ia->dataLength && end > refreshDataLength(area)) return false;
  return true;
}

// The header as msgRead gives it, from its stored bytes.
void headerFromBytes(const unsigned char bytes[kMsgHeaderSize], MsgHeader* header) {
  decodeMsgHeader(bytes, header);
  header->fromName[sizeof header->fromName - 1] = 0;
  header->toName[sizeof header->toName - 1] = 0;
  header->subject[sizeof header->subject - 1] = 0;
  header->dateText[sizeof header->dateText - 1] = 0;
  blankControlChars(header->fromName);
  blankControlChars(header->toName);
  blankControlChars(header->subject);
}

// A frame header as the fields of a read-ahead item, and back.
void putFrameFields(const FrameHeader& f, uint32_t out[7]) {
  out[0] = f.frameId;
  out[1] = f.nextFrame;
  out[2] = f.prevFrame;
  out[3] = f.frameLength;
  out[4] = f.messageLength;
  out[5] = f.controlLength;
  out[6] = uint32_t(f.frameType) | uint32_t(f.reserved) << 16;
}

void frameFromFields(const uint32_t in[7], FrameHeader* f) {
  f->frameId = in[0];
  f->nextFrame = in[1];
  f->prevFrame = in[2];
  f->frameLength = in[3];
  f->messageLength = in[4];
  f->controlLength = in[5];
  f->frameType = uint16_t(in[6]);
  f->reserved = uint16_t(in[6] >> 16);
}

// Bytes past the last frame of a run's records that a block also takes, so
// that the last frame, whose length only its header tells, fits in it.
constexpr int64_t kBlockSlack = 32 * 1024;

// On a reader thread: the frames the index records [first, first + count)
// name, read in blocks of at most MessageAhead::kRunBytes, with the checks
// msgOpen makes on a frame that do not depend on the area; and the digest of
// each, on its header and text as msgRead gives them. `bodyAt` is the
// distance of a frame's body from its start (the base header's frame header
// size).
void fillIndexedRun(int dataFile, int indexFile, uint16_t bodyAt, uint32_t first, uint32_t count,
                    const MessageDigest* digest, AheadRun* run) {
  const size_t recordBytes = size_t(count) * kIndexRecordSize;
  std::unique_ptr<unsigned char[]> records(new (std::nothrow) unsigned char[recordBytes]);
  if (!records) return;
  long got = platform::readAround(indexFile, int64_t(first - 1) * int64_t(kIndexRecordSize),
                                  records.get(), recordBytes);
  if (got <= 0) return;
  const uint32_t have = uint32_t(size_t(got) / kIndexRecordSize);
  std::vector<IndexRecord> index;
  try {
    index.resize(have);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (uint32_t i = 0; i < have; ++i) {
    decodeIndexRecord(records.get() + size_t(i) * kIndexRecordSize, &index[i]);
  }
  // Blocks are read into this reader's own scratch block, and only the
  // frames the walker may read are copied into the run: most of the bytes
  // are read, digested and left there. Without memory for it, the blocks
  // are the run's and the items point into them.
  thread_local std::unique_ptr<unsigned char[]> scratch;
  if (!scratch) scratch.reset(new (std::nothrow) unsigned char[MessageAhead::kRunBytes]);
  AheadBlock block(run, dataFile, scratch.get());
  AheadKeep keep(run);
  // A block from the frame of record i to a little past the last frame of
  // the records after it that follow it closely in the file, read in pieces
  // as the frames are reached.
  auto readBlock = [&](uint32_t i) {
    // The rest is the walker's; a frame larger than a block costs one.
    if (run->bytesRead >= 2 * MessageAhead::kRunBytes) {
      block.clear();
      return;
    }
    const int64_t at = index[i].frameOffset;
    int64_t end = at + kBlockSlack;
    for (uint32_t k = i + 1; k < have; ++k) {
      const int64_t next = index[k].frameOffset;
      if (next < at || next >= at + int64_t(MessageAhead::kRunBytes)) break;
      end = std::max(end, next + kBlockSlack);
    }
    block.start(at, end);
  };
  FrameHeader frame;
  // The frame of record i, whole in the block.
  auto frameFits = [&](int64_t offset) {
    if (!block.holds(offset, offset + bodyAt)) return false;
    if (!frameHeaderFrom(block.at(offset), uint32_t(offset), &frame) ||
        frame.frameType != FRAME_MSG ||
        frame.messageLength < uint64_t(kMsgHeaderSize) + frame.controlLength ||
        frame.messageLength > frame.frameLength) {
      return false;
    }
    return block.holds(offset, offset + bodyAt + int64_t(frame.messageLength));
  };
  try {
    run->newHeaders(have);
  } catch (const std::bad_alloc&) {
    return;
  }
  thread_local std::string digestCopy;
  // Puts a byte of the block back when the digest is done with it.
  struct Restore {
    unsigned char* at = nullptr;
    unsigned char saved = 0;
    ~Restore() {
      if (at != nullptr) *at = saved;
    }
  };
  for (uint32_t i = 0; i < have; ++i) {
    const int64_t offset = index[i].frameOffset;
    if (offset < int64_t(kBaseHeaderSize)) continue;
    if (!frameFits(offset)) {
      if (!block.empty() && offset == block.first()) continue;  // larger than a block
      readBlock(i);
      if (!frameFits(offset)) continue;
    }
    const unsigned char* frameBytes = block.at(offset);
    const uint32_t frameSize = uint32_t(bodyAt + frame.messageLength);
    MsgHeader& header = run->headers[i];
    headerFromBytes(frameBytes + bodyAt, &header);
    const void* answer = nullptr;
    if (digest != nullptr) {
      const uint32_t textLength =
          frame.messageLength - frame.controlLength - uint32_t(kMsgHeaderSize);
      const uint32_t length = std::min(textLength, kMaxReadCount);
      // The digest wants a NUL after the text, where the block goes on with
      // the next frame (or the text with its bytes past one read). Until the
      // run is handed over its blocks are this reader's alone: the byte is
      // made a NUL for the digest and put back after it. A text that ends
      // the block is copied instead.
      unsigned char* text = block.bytes() + (offset - block.first()) + bodyAt + kMsgHeaderSize +
                            frame.controlLength;
      const char* given = reinterpret_cast<const char*>(text);
      Restore restore;
      if (size_t(text - block.bytes()) + length < MessageAhead::kRunBytes) {
        restore.at = text + length;
        restore.saved = *restore.at;
        *restore.at = 0;
      } else {
        try {
          digestCopy.assign(given, length);
          given = digestCopy.c_str();
        } catch (const std::bad_alloc&) {
          given = nullptr;  // no answer: the walker works it out
        }
      }
      void* result = run->results.get() + size_t(i) * digest->resultSize;
      if (given != nullptr &&
          digest->compute(digest->context, header, given, length, textLength, result)) {
        answer = result;
      }
    }
    AheadItem& item = run->items[i];
    if (scratch) {
      // A frame whose text the walker will not read stays in the scratch
      // block; a read of it goes to the file.
      const bool wanted = answer == nullptr || digest->textWanted == nullptr ||
                          digest->textWanted(digest->context, answer);
      if (wanted) {
        frameBytes = keep.keep(frameBytes, frameSize);
        if (frameBytes == nullptr) continue;  // no memory: the walker reads it
      } else {
        frameBytes = nullptr;
      }
    }
    item.key1 = index[i].messageId;
    item.key2 = uint32_t(offset);
    item.bytes = frameBytes;
    item.length = frameSize;
    putFrameFields(frame, item.fields);
    item.header = &header;
    item.digest = answer;
    item.ok = true;
  }
}

// The readers stop, and start again with the new digest at the next open.
void indexedDigestChanged(MsgArea* area) { indexedData(area)->ahead.reset(); }

int16_t indexedAreaClose(MsgArea* area);
MsgHandle* indexedMsgOpen(MsgArea* area, uint16_t mode, uint32_t number);
int16_t indexedMsgClose(MsgHandle* msg);
int32_t indexedMsgRead(MsgHandle* msg, MsgHeader* header, uint32_t offset, uint32_t count,
                       char* text, uint32_t controlCount, char* control);
int16_t indexedMsgSeek(MsgHandle* msg, uint32_t position);
int32_t indexedMsgTell(MsgHandle* msg);
int32_t indexedNumberToId(MsgArea* area, uint32_t number);
int32_t indexedIdToNumber(MsgArea* area, uint32_t id, uint16_t kind);
int32_t indexedHighWaterGet(MsgArea* area);
int16_t indexedHighWaterSet(MsgArea* area, uint32_t number);
uint32_t indexedTextLength(MsgHandle* msg);
uint32_t indexedControlLength(MsgHandle* msg);

const AreaOps kIndexedOps = {
    indexedAreaClose,   indexedMsgOpen,      indexedMsgClose,     indexedMsgRead,
    indexedMsgWrite,    indexedMsgDelete,    indexedAreaLock,     indexedAreaUnlock,
    indexedMsgSeek,     indexedMsgTell,      indexedNumberToId,   indexedIdToNumber,
    indexedHighWaterGet, indexedHighWaterSet, indexedTextLength,  indexedControlLength,
};

}  // namespace

// --- Files and the base header ---------------------------------------------

bool openIndexedFiles(MsgArea* area, uint16_t* mode) {
  IndexedArea* ia = indexedData(area);
  char dataName[kFileNameSize];
  char indexName[kFileNameSize];
  fileName(ia->path, "ibd", dataName);
  fileName(ia->path, "ibi", indexName);
  uint16_t m = *mode;

  if (m == AO_CREATE) {
    ia->dataFile = platform::createFile(dataName);
  } else {
    ia->dataFile = platform::openFile(dataName, platform::Access::kReadWrite);
    if (ia->dataFile < 0) {
      if (m != AO_OPEN_OR_CREATE) {
        msgLibError = MLE_NOT_FOUND;
        return false;
      }
      // An index without its data file is not replaced by a new, empty pair:
      // the sysop decides what to do with it.
      int orphan = platform::openFile(indexName, platform::Access::kRead);
      if (orphan >= 0) {
        platform::closeFile(orphan);
        msgLibError = MLE_BAD_FILE;
        return false;
      }
      m = AO_CREATE;
      ia->dataFile = platform::createNewFile(dataName);
      if (ia->dataFile < 0) {
        msgLibError = MLE_NOT_FOUND;
        return false;
      }
      ia->indexFile = platform::createNewFile(indexName);
      if (ia->indexFile < 0) {
        platform::closeFile(ia->dataFile);
        ia->dataFile = -1;
        msgLibError = MLE_NOT_FOUND;
        return false;
      }
      *mode = m;
      return true;
    }
  }

  if (m == AO_CREATE) {
    ia->indexFile = platform::createFile(indexName);
  } else {
    ia->indexFile = platform::openFile(indexName, platform::Access::kReadWrite);
  }
  if (ia->indexFile < 0) {
    platform::closeFile(ia->dataFile);
    ia->dataFile = -1;
    // A data file whose index is missing keeps its messages: it is neither
    // given a new base header nor paired with an empty index.
    msgLibError = m == AO_OPEN_OR_CREATE ? MLE_BAD_FILE : MLE_NOT_FOUND;
    return false;
  }
  *mode = m;
  return true;
}

void loadBaseHeader(const unsigned char header[kBaseHeaderSize], MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  BaseHeaderFields h;
  decodeBaseHeader(header, &h);
  area->messageCount = h.messageCount;
  area->highestNumber = h.highestNumber;
  area->highWater = h.highWater;
  ia->keepFirst = h.keepFirst;
  ia->nextId = h.nextId;
  memcpy(ia->baseName, h.baseName, kBaseNameSize);
  ia->firstFrame = h.firstFrame;
  ia->lastFrame = h.lastFrame;
  ia->firstFree = h.firstFree;
  ia->lastFree = h.lastFree;
  ia->endOffset = h.endOffset;
  ia->maxMessages = h.maxMessages;
  ia->keepDays = h.keepDays;
  // Opening refuses a frame header smaller than ours; a later merge with a
  // damaged header on disk must not make frame bodies overlap their headers.
  if (h.frameHeaderSize >= kFrameHeaderSize || ia->frameHeaderSize == 0) {
    ia->frameHeaderSize = h.frameHeaderSize;
  }
  ia->headerLength = h.headerLength;
  if (ia->maxMessages != 0 && ia->keepFirst >= ia->maxMessages - 1) {
    ia->maxMessages = 0;
    ia->keepFirst = 0;
  }

  // A damaged header can claim billions of messages. No number beyond the
  // index can exist, and a walk from 1 to such a number would not end in any
  // useful time, so the counts are held to the records the index holds.
  int64_t indexLength = platform::fileLength(ia->indexFile);
  if (indexLength >= 0) {
    int64_t records = std::max<int64_t>(indexLength, ia->cacheUsed) / int64_t(kIndexRecordSize);
    if (area->messageCount > records) area->messageCount = uint32_t(records);
    if (area->highestNumber > records) area->highestNumber = uint32_t(records);
  }
}

void buildBaseHeader(MsgArea* area, unsigned char header[kBaseHeaderSize]) {
  IndexedArea* ia = indexedData(area);
  // The reserved bytes stay as the file had them: other programs may keep
  // something there.
  memcpy(header, ia->savedHeader, kBaseHeaderSize);
  BaseHeaderFields h;
  h.headerLength = ia->headerLength;
  h.messageCount = area->messageCount;
  h.highestNumber = area->highestNumber;
  h.keepFirst = ia->keepFirst;
  h.highWater = area->highWater;
  h.nextId = ia->nextId;
  memcpy(h.baseName, ia->baseName, kBaseNameSize);
  h.baseName[kBaseNameSize - 1] = 0;
  h.firstFrame = ia->firstFrame;
  h.lastFrame = ia->lastFrame;
  h.firstFree = ia->firstFree;
  h.lastFree = ia->lastFree;
  h.endOffset = ia->endOffset;
  h.maxMessages = ia->maxMessages;
  h.keepDays = ia->keepDays;
  h.frameHeaderSize = ia->frameHeaderSize;
  encodeBaseHeader(h, header);
}

int writeBaseHeader(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  unsigned char header[kBaseHeaderSize];
  buildBaseHeader(area, header);
  if (platform::seekFile(ia->dataFile, 0, platform::Whence::kStart) != 0) return -1;
  if (platform::writeFile(ia->dataFile, header, kBaseHeaderSize) != long(kBaseHeaderSize)) {
    return -1;
  }
  memcpy(ia->savedHeader, header, kBaseHeaderSize);
  ia->headerPending = false;
  if (ia->dataLength < int64_t(kBaseHeaderSize)) ia->dataLength = kBaseHeaderSize;
  // Handed to the host, not forced to the disk: the header may lag the
  // index after a crash (it is read as the index has it), and forcing a
  // large data file out at every change would cost more than the change.
  platform::flushFile(ia->dataFile);
  return 0;
}

namespace {

// The merge of this program's changes (what differs from savedHeader) into
// the header on disk. With `write` the result is written; without, it is
// only taken into memory, and savedHeader becomes the disk's copy so that
// changes not yet written stay pending.
int mergeBaseHeader(MsgArea* area, bool write) {
  IndexedArea* ia = indexedData(area);
  unsigned char mine[kBaseHeaderSize];
  unsigned char disk[kBaseHeaderSize];
  buildBaseHeader(area, mine);
  if (!readAt(ia->dataFile, 0, disk, kBaseHeaderSize)) return -1;
  unsigned char result[kBaseHeaderSize];
  memcpy(result, disk, kBaseHeaderSize);
  const unsigned char* saved = ia->savedHeader;

  char savedName[kBaseNameSize];
  char mineName[kBaseNameSize];
  memcpy(savedName, saved + kBhBaseName, kBaseNameSize);
  memcpy(mineName, mine + kBhBaseName, kBaseNameSize);
  savedName[kBaseNameSize - 1] = 0;
  mineName[kBaseNameSize - 1] = 0;
  if (!sameIgnoringCase(savedName, mineName)) {
    memcpy(result + kBhBaseName, mine + kBhBaseName, kBaseNameSize);
  }

  // Counters add this program's change to what the others wrote meanwhile.
  for (size_t at : {kBhMessageCount, kBhHighestNumber}) {
    uint32_t m = decodeFixed32(mine + at);
    uint32_t s = decodeFixed32(saved + at);
    if (m != s) encodeFixed32(result + at, decodeFixed32(disk + at) + (m - s));
  }
  for (size_t at : {kBhMaxMessages, kBhKeepFirst, kBhHighWater, kBhNextId, kBhFirstFrame,
                    kBhLastFrame, kBhFirstFree, kBhLastFree, kBhEndOffset}) {
    if (decodeFixed32(mine + at) != decodeFixed32(saved + at)) {
      memcpy(result + at, mine + at, 4);
    }
  }
  if (decodeFixed16(mine + kBhKeepDays) != decodeFixed16(saved + kBhKeepDays)) {
    memcpy(result + kBhKeepDays, mine + kBhKeepDays, 2);
  }

  loadBaseHeader(result, area);
  if (write) {
    // The reserved bytes and the fields nobody here changed come from disk.
    memcpy(ia->savedHeader, result, kBaseHeaderSize);
    return writeBaseHeader(area);
  }
  memcpy(ia->savedHeader, disk, kBaseHeaderSize);
  return 0;
}

}  // namespace

int updateBaseHeader(MsgArea* area, bool forced) {
  if (area->locked && !forced) return 0;
  return mergeBaseHeader(area, true);
}

int refreshBaseHeader(MsgArea* area) { return mergeBaseHeader(area, false); }

int64_t refreshDataLength(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  int64_t length = platform::fileLength(ia->dataFile);
  if (length >= 0) ia->dataLength = length;
  return ia->dataLength;
}

bool reopenIndexedFiles(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  bool relock = ia->regionHeld;
  closeFiles(ia);
  uint16_t mode = AO_EXISTING;
  if (!openIndexedFiles(area, &mode)) {
    ia->dataFile = -1;
    ia->indexFile = -1;
    return false;
  }
  refreshDataLength(area);
  if (relock) ia->regionHeld = platform::lockRegion(ia->dataFile, 0, 1);
  ++ia->viewGeneration;
  return true;
}

bool indexedFilesStillThere(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  char dataName[kFileNameSize];
  char indexName[kFileNameSize];
  fileName(ia->path, "ibd", dataName);
  fileName(ia->path, "ibi", indexName);
  return platform::stillAt(ia->dataFile, dataName) && platform::stillAt(ia->indexFile, indexName);
}

// --- Index records and frames ----------------------------------------------

bool indexRecordAt(MsgArea* area, uint32_t record, IndexRecord* out) {
  IndexedArea* ia = indexedData(area);
  uint64_t at = uint64_t(record) * kIndexRecordSize;
  unsigned char bytes[kIndexRecordSize];
  if (area->locked && ia->indexCache != nullptr) {
    if (at + kIndexRecordSize > ia->cacheUsed) return false;
    memcpy(bytes, ia->indexCache + at, kIndexRecordSize);
  } else if (!readAt(ia->indexFile, int64_t(at), bytes, kIndexRecordSize)) {
    return false;
  }
  decodeIndexRecord(bytes, out);
  return true;
}

int reconcileWithIndex(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  int64_t length = area->locked && ia->indexCache != nullptr
                       ? int64_t(ia->cacheUsed)
                       : platform::fileLength(ia->indexFile);
  if (length < 0) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  uint64_t records = uint64_t(length) / kIndexRecordSize;
  // The header is right, or a step or two off after a kill: look near it.
  uint64_t count = std::min<uint64_t>(area->messageCount, records);
  IndexRecord r;
  while (count > 0 && (!indexRecordAt(area, uint32_t(count - 1), &r) || r.frameOffset == 0)) {
    --count;
  }
  while (count < records && indexRecordAt(area, uint32_t(count), &r) && r.frameOffset != 0) {
    ++count;
  }
  if (area->messageCount != count || area->highestNumber != count) {
    area->messageCount = uint32_t(count);
    area->highestNumber = uint32_t(count);
    ia->headerPending = true;
  }
  uint32_t first = 0;
  uint32_t last = 0;
  if (count > 0 && indexRecordAt(area, 0, &r)) first = r.frameOffset;
  if (count > 0 && indexRecordAt(area, uint32_t(count - 1), &r)) last = r.frameOffset;
  if (ia->firstFrame != first || ia->lastFrame != last) {
    ia->firstFrame = first;
    ia->lastFrame = last;
    ia->headerPending = true;
  }
  return 0;
}

int readIndexRecord(MsgArea* area, uint32_t record, IndexRecord* out) {
  IndexedArea* ia = indexedData(area);
  uint64_t at = uint64_t(record) * kIndexRecordSize;
  unsigned char bytes[kIndexRecordSize];
  if (area->locked && ia->indexCache != nullptr) {
    if (at + kIndexRecordSize > ia->cacheUsed) {
      msgLibError = MLE_NOT_FOUND;
      return -1;
    }
    memcpy(bytes, ia->indexCache + at, kIndexRecordSize);
  } else if (!readAt(ia->indexFile, int64_t(at), bytes, kIndexRecordSize)) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  decodeIndexRecord(bytes, out);
  return out->frameOffset == 0 ? -1 : 0;
}

bool frameHeaderFrom(const unsigned char bytes[kFrameHeaderSize], uint32_t offset,
                     FrameHeader* out) {
  // A frame inside the base header is damage, whatever bytes it finds there.
  if (offset < kBaseHeaderSize) return false;
  decodeFrameHeader(bytes, out);
  return out->frameId == kFrameIdentity;
}

int readFrameHeader(MsgArea* area, uint32_t offset, FrameHeader* out) {
  if (offset == 0) return 0;
  IndexedArea* ia = indexedData(area);
  unsigned char bytes[kFrameHeaderSize];
  if (offset < kBaseHeaderSize || !readAt(ia->dataFile, offset, bytes, kFrameHeaderSize) ||
      !frameHeaderFrom(bytes, offset, out)) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  return 0;
}

namespace {

// Headers closer than this are read in one read with the bytes between: a
// read of its own costs about as much as copying 3 KB more from the page
// cache (1.2 us against 0.45 us per KB, measured).
constexpr uint32_t kBatchGap = 4096;
constexpr size_t kBatchReadBytes = 64 * 1024;

}  // namespace

void FrameBatch::read(MsgArea* area) {
  std::sort(wanted_.begin(), wanted_.end());
  wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
  std::vector<Entry> merged;
  merged.reserve(entries_.size() + wanted_.size());
  {
    size_t a = 0;
    for (uint32_t offset : wanted_) {
      while (a < entries_.size() && entries_[a].offset < offset) merged.push_back(entries_[a++]);
      if (a < entries_.size() && entries_[a].offset == offset) {
        merged.push_back(entries_[a++]);
        continue;
      }
      Entry e;
      e.offset = offset;
      merged.push_back(e);
    }
    while (a < entries_.size()) merged.push_back(entries_[a++]);
  }
  wanted_.clear();
  entries_.swap(merged);
  // The reads go around the handle's buffers: what this process still holds
  // in write buffers goes to the host first.
  platform::flushBinaryWrites();
  IndexedArea* ia = indexedData(area);
  std::unique_ptr<unsigned char[]> bytes;
  // Only the headers not yet known are read; the ones known may lie between.
  std::vector<Entry*> unknown;
  for (Entry& e : entries_) {
    if (!e.known && e.offset >= kBaseHeaderSize) unknown.push_back(&e);
  }
  for (size_t k = 0; k < unknown.size();) {
    const uint64_t start = unknown[k]->offset;
    size_t last = k;
    while (last + 1 < unknown.size() &&
           unknown[last + 1]->offset - unknown[last]->offset <= kBatchGap &&
           unknown[last + 1]->offset + kFrameHeaderSize - start <= kBatchReadBytes) {
      ++last;
    }
    const size_t length = size_t(unknown[last]->offset + kFrameHeaderSize - start);
    // Without memory for the reads, no header is known: nothing is changed.
    if (!bytes) bytes.reset(new (std::nothrow) unsigned char[kBatchReadBytes]);
    if (!bytes) return;
    long got = platform::readAround(ia->dataFile, int64_t(start), bytes.get(), length);
    for (size_t j = k; j <= last; ++j) {
      Entry& e = *unknown[j];
      const size_t at = size_t(e.offset - start);
      e.known = got >= 0 && at + kFrameHeaderSize <= size_t(got) &&
                frameHeaderFrom(bytes.get() + at, e.offset, &e.header);
    }
    k = last + 1;
  }
}

FrameBatch::Entry* FrameBatch::find(uint32_t offset) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), offset,
                             [](const Entry& e, uint32_t o) { return e.offset < o; });
  if (at == entries_.end() || at->offset != offset || !at->known) return nullptr;
  return &*at;
}

FrameHeader* frameForNumber(MsgArea* area, uint32_t number, uint32_t* frameOffset,
                            IndexRecord* record, bool setCurrent) {
  IndexedArea* ia = indexedData(area);
  IndexRecord own;
  IndexRecord* r = record != nullptr ? record : &own;
  if (readIndexRecord(area, number - 1, r) != 0) return nullptr;
  *frameOffset = r->frameOffset;
  FrameHeader* frame = new (std::nothrow) FrameHeader;
  if (frame == nullptr) {
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  if (readFrameHeader(area, r->frameOffset, frame) != 0) {
    delete frame;
    return nullptr;
  }
  if (setCurrent) {
    area->currentNumber = number;
    ia->currentFrame = r->frameOffset;
    ia->nextToRead = frame->nextFrame;
    ia->prevToRead = frame->prevFrame;
  }
  return frame;
}

// --- Entry points ----------------------------------------------------------

MsgArea* indexedOpen(const char* path, uint16_t mode, uint16_t type) {
  // The base name field holds 79 characters and its NUL; a longer path is
  // not an area of this format.
  if (path == nullptr || strlen(path) > kMaxBaseNameLength) {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  MsgArea* area = new (std::nothrow) MsgArea;
  if (area == nullptr) {
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  area->areaId = kAreaIdentity;
  area->recordLength = sizeof(MsgArea);
  area->echo = (type & AREA_ECHO) != 0 ? 1 : 0;
  IndexedArea* ia = new (std::nothrow) IndexedArea;
  if (ia == nullptr) {
    delete area;
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  area->formatData = ia;
  snprintf(ia->path, sizeof ia->path, "%s", path);

  if (!openIndexedFiles(area, &mode)) {
    releaseArea(area);
    return nullptr;
  }

  unsigned char header[kBaseHeaderSize] = {};
  if (mode == AO_CREATE) {
    BaseHeaderFields h;
    h.headerLength = kBaseHeaderSize;
    h.nextId = 1;
    h.endOffset = kBaseHeaderSize;
    h.frameHeaderSize = kFrameHeaderSize;
    encodeBaseHeader(h, header);
  } else if (!readAt(ia->dataFile, 0, header, kBaseHeaderSize) ||
             decodeFixed16(header + kBhFrameHeaderSize) < kFrameHeaderSize) {
    releaseArea(area);
    msgLibError = MLE_BAD_FILE;
    return nullptr;
  }
  memcpy(ia->savedHeader, header, kBaseHeaderSize);
  memset(header + kBhBaseName, 0, kBaseNameSize);
  memcpy(header + kBhBaseName, path, strlen(path));
  loadBaseHeader(header, area);
  refreshDataLength(area);
  // A count a killed program left off, or a chain end that is no message any
  // more, is read as the index has it; the file changes only with a change.
  if (mode != AO_CREATE) {
    reconcileWithIndex(area);
    ia->headerPending = false;
  }
  positionBeforeFirst(area);

  if (mode == AO_CREATE && writeBaseHeader(area) != 0) {
    releaseArea(area);
    msgLibError = MLE_DISK_FULL;
    return nullptr;
  }
  area->type = AREA_INDEXED;
  area->ops = kIndexedOps;
  ia->sequential = (type & AREA_SEQUENTIAL) != 0 && aheadThreads() > 0;
  if (ia->sequential) area->digestChanged = indexedDigestChanged;
  area->headerSize = kMsgHeaderSize;
  return area;
}

int16_t indexedExists(const char* path) {
  if (path == nullptr || strlen(path) > kMaxBaseNameLength) return 0;
  char dataName[kFileNameSize];
  char indexName[kFileNameSize];
  fileName(path, "ibd", dataName);
  fileName(path, "ibi", indexName);
  return fileExists(dataName) && fileExists(indexName) ? 1 : 0;
}

void setAreaLimits(MsgArea* area, int32_t maxMessages, int32_t keepFirst, int32_t keepDays) {
  if (!areaValid(area) || area->type != AREA_INDEXED) {
    msgLibError = MLE_BAD_HANDLE;
    return;
  }
  IndexedArea* ia = indexedData(area);
  ia->headerPending = true;
  if (maxMessages != -1) ia->maxMessages = uint32_t(maxMessages);
  if (keepFirst != -1) ia->keepFirst = uint32_t(keepFirst);
  if (keepDays != -1) ia->keepDays = uint16_t(keepDays);
  // The same rule as for a header read from the file: a limit that would
  // have to delete a kept message is no limit.
  if (ia->maxMessages != 0 && ia->keepFirst >= ia->maxMessages - 1) {
    ia->maxMessages = 0;
    ia->keepFirst = 0;
  }
}

namespace {

int16_t indexedAreaClose(MsgArea* area) {
  if (!requireArea(area)) return -1;
  IndexedArea* ia = indexedData(area);
  if (area->locked) indexedAreaUnlock(area);
  // Only a change of this program's own is merged, and under the lock: a run
  // that changed nothing leaves the files as they were.
  if (ia->headerPending && regionLock(area)) {
    updateBaseHeader(area, true);
    regionUnlock(area);
  }
  if (ia->openMessages != 0) {
    msgLibError = MLE_MSGS_OPEN;
    return -1;
  }
  releaseArea(area);
  return 0;
}

// The frame of message `number` as the read-ahead found it, when the index
// record the open resolved the number to is the one it was read for. The
// readers start afresh after every new view of the base, and after a record
// that changed under them.
const AheadItem* takeAhead(MsgArea* area, uint32_t number, const IndexRecord& record,
                           std::shared_ptr<const AheadRun>* run) {
  IndexedArea* ia = indexedData(area);
  if (!ia->ahead || ia->aheadGeneration != ia->viewGeneration) {
    ia->ahead.reset();
    const int dataFile = ia->dataFile;
    const int indexFile = ia->indexFile;
    const uint16_t bodyAt = ia->frameHeaderSize;
    try {
      ia->ahead = std::make_unique<MessageAhead>(
          [=](uint32_t first, uint32_t count, const MessageDigest* digest, AheadRun* out) {
            fillIndexedRun(dataFile, indexFile, bodyAt, first, count, digest, out);
          },
          aheadThreads());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    ia->aheadGeneration = ia->viewGeneration;
    ia->ahead->restart(number, area->messageCount, area->digest);
  } else if (ia->ahead->digest() != area->digest) {
    ia->ahead->restart(number, area->messageCount, area->digest);
  }
  const AheadItem* item = ia->ahead->take(number, run);
  if (item == nullptr) return nullptr;
  if (item->key1 == record.messageId && item->key2 == record.frameOffset) return item;
  run->reset();
  ia->ahead->restart(number + 1, area->messageCount, area->digest);
  return nullptr;
}

MsgHandle* indexedMsgOpen(MsgArea* area, uint16_t mode, uint32_t number) {
  if (!requireArea(area)) return nullptr;
  IndexedArea* ia = indexedData(area);
  if (mode == MO_CREATE) {
    if (number > area->messageCount) {
      msgLibError = MLE_NOT_FOUND;
      return nullptr;
    }
    IndexedMsg* msg = takeHandle(ia);
    if (msg == nullptr) {
      msgLibError = MLE_NO_MEMORY;
      return nullptr;
    }
    msg->aheadRun.reset();
    msg->number = number;
    msg->mode = mode;
    msg->ownerArea = area;
    msg->handleId = kHandleIdentity;
    ++ia->openMessages;
    return msg;
  }
  if (number == 0) {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }

  enum class Kind { kCurrent, kNext, kPrevious, kNumber };
  uint32_t old = ia->currentFrame;
  if (number == MN_CURRENT && (ia->currentFrame == 0 || ia->currentFrame == ia->endOffset)) {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  Kind kind;
  uint32_t offset = 0;
  uint32_t target = 0;  // the number the open resolves to
  FrameHeader frame;
  IndexRecord record;
  if (number == MN_CURRENT || number == area->currentNumber) {
    kind = Kind::kCurrent;
    offset = ia->currentFrame;
    target = area->currentNumber;
  } else if (number == MN_NEXT || number == area->currentNumber + 1) {
    kind = Kind::kNext;
    offset = ia->nextToRead;
    target = area->currentNumber + 1;
  } else if (number == MN_PREVIOUS || number == area->currentNumber - 1) {
    kind = Kind::kPrevious;
    offset = ia->prevToRead;
    target = area->currentNumber - 1;
  } else {
    kind = Kind::kNumber;
    target = number;
    if (readIndexRecord(area, number - 1, &record) != 0) return nullptr;
    offset = record.frameOffset;
  }
  if (kind != Kind::kNumber) {
    // The chain is only a guide: the index says which frame holds message
    // `target`. A frame the chain reaches but the index does not name (a
    // change another program was killed in) is never read as a message.
    if (target != 0 && target <= area->messageCount &&
        indexRecordAt(area, target - 1, &record) && record.frameOffset != 0) {
      offset = record.frameOffset;
    } else if (offset != 0) {
      msgLibError = MLE_NOT_FOUND;
      return nullptr;
    }
  }
  if (kind == Kind::kPrevious && offset == 0) {
    positionBeforeFirst(area);
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  if (offset == 0) {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  if (kind != Kind::kNumber && offset == old && kind != Kind::kCurrent) {
    msgLibError = MLE_BAD_ARGUMENT;
    return nullptr;
  }
  IndexedMsg* msg = takeHandle(ia);
  if (msg == nullptr) {
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  const AheadItem* ahead = nullptr;
  if (mode == MO_READ && ia->sequential && offset == record.frameOffset) {
    ahead = takeAhead(area, target, record, &msg->aheadRun);
  }
  if (ahead == nullptr) msg->aheadRun.reset();
  if (ahead != nullptr) {
    frameFromFields(ahead->fields, &frame);
  } else if (readFrameHeader(area, offset, &frame) != 0) {
    giveBackHandle(ia, msg);
    return nullptr;
  }
  // A damaged frame fails the open and leaves the reading position as it
  // was, so that the next number is found through the index instead. A free
  // frame is a message that is gone, whatever its body still holds.
  if (frame.frameType != FRAME_MSG || !messageFrameSound(area, offset, frame)) {
    giveBackHandle(ia, msg);
    msgLibError = MLE_BAD_FILE;
    return nullptr;
  }
  switch (kind) {
    case Kind::kCurrent:
      msg->number = MN_CURRENT;
      break;
    case Kind::kNext:
      msg->number = MN_NEXT;
      ++area->currentNumber;
      break;
    case Kind::kPrevious:
      msg->number = MN_PREVIOUS;
      --area->currentNumber;
      break;
    case Kind::kNumber:
      msg->number = number;
      area->currentNumber = number;
      break;
  }
  ia->currentFrame = offset;
  ia->nextToRead = frame.nextFrame;
  ia->prevToRead = frame.prevFrame;

  if (ahead != nullptr) {
    msg->aheadRunEnds = ahead == &msg->aheadRun->items.back();
    msg->aheadBody =
        ahead->bytes != nullptr ? ahead->bytes + (ahead->length - frame.messageLength) : nullptr;
    msg->aheadHeader = ahead->header;
    msg->digestResult = ahead->digest;
  }
  msg->hasFrame = true;
  msg->frame = frame;
  msg->frameOffset = offset;
  msg->messageId = record.messageId;
  msg->position = 0;
  msg->controlLength = frame.controlLength;
  msg->textLength = frame.messageLength - frame.controlLength - uint32_t(kMsgHeaderSize);
  msg->mode = mode;
  msg->ownerArea = area;
  msg->handleId = kHandleIdentity;
  ++ia->openMessages;
  return msg;
}

int16_t indexedMsgClose(MsgHandle* handle) {
  if (!requireMessage(handle)) return -1;
  IndexedMsg* msg = static_cast<IndexedMsg*>(handle);
  if (msg->mode == MO_CREATE) completeNewMessage(msg);
  IndexedArea* ia = indexedData(msg->ownerArea);
  // Other programs read the files through their own handles.
  if (msg->wrote) platform::commitFile(ia->dataFile);
  if (ia->openMessages > 0) --ia->openMessages;
  giveBackHandle(ia, msg);
  return 0;
}

int32_t indexedMsgRead(MsgHandle* handle, MsgHeader* header, uint32_t offset, uint32_t count,
                       char* text, uint32_t controlCount, char* control) {
  if (!requireMessage(handle)) return -1;
  IndexedMsg* msg = static_cast<IndexedMsg*>(handle);
  MsgArea* area = msg->ownerArea;
  IndexedArea* ia = indexedData(area);
  // A message being created has nothing to read before its first write.
  if (msg->frameOffset == 0) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  int64_t body = int64_t(msg->frameOffset) + ia->frameHeaderSize;

  const unsigned char* kept = msg->aheadBody;
  if (header != nullptr) {
    unsigned char bytes[kMsgHeaderSize];
    if (msg->aheadHeader != nullptr) {
      *header = *msg->aheadHeader;
    } else if (!readAt(ia->dataFile, body, bytes, kMsgHeaderSize)) {
      msgLibError = MLE_BAD_FILE;
      return -1;
    } else {
      headerFromBytes(bytes, header);
    }
  }

  uint32_t available = offset < msg->textLength ? msg->textLength - offset : 0;
  if (count == 0 || count > available) count = available;
  bool wantText = text != nullptr && count != 0;
  if (!wantText && controlCount == 0) return 0;
  if (msg->hasFrame && msg->frame.frameType != FRAME_MSG) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  msg->position = offset;

  if (kept != nullptr) {
    // The frame read ahead, read as from the file below.
    const unsigned char* controlBytes = kept + kMsgHeaderSize;
    uint32_t textAt = offset;
    if (controlCount != 0 && control != nullptr) {
      uint32_t n = controlCount < msg->controlLength ? controlCount : msg->controlLength;
      memcpy(control, controlBytes, n);
      textAt = 0;
    }
    if (!wantText) return 0;
    if (count > kMaxReadCount) count = kMaxReadCount;
    memcpy(text, controlBytes + msg->controlLength + textAt, count);
    msg->position += count;
    return int32_t(count);
  }

  int64_t controlStart = body + int64_t(kMsgHeaderSize);
  if (controlCount != 0 && control != nullptr) {
    uint32_t n = controlCount < msg->controlLength ? controlCount : msg->controlLength;
    if (platform::seekFile(ia->dataFile, controlStart, platform::Whence::kStart) != controlStart ||
        platform::readFile(ia->dataFile, control, n) != long(n)) {
      msgLibError = MLE_BAD_FILE;
      return -1;
    }
    // The text of such a call starts at the start of the text.
    if (msg->controlLength > controlCount && wantText) {
      platform::seekFile(ia->dataFile, controlStart + msg->controlLength,
                         platform::Whence::kStart);
    }
  } else {
    int64_t at = controlStart + msg->controlLength + offset;
    if (platform::seekFile(ia->dataFile, at, platform::Whence::kStart) != at) {
      msgLibError = MLE_BAD_FILE;
      return -1;
    }
  }
  if (!wantText) return 0;
  if (count > kMaxReadCount) count = kMaxReadCount;
  long got = platform::readFile(ia->dataFile, text, count);
  if (got < 0) return -1;
  msg->position += uint32_t(got);
  return int32_t(got);
}

int16_t indexedMsgSeek(MsgHandle* handle, uint32_t position) {
  if (!requireMessage(handle)) return -1;
  static_cast<IndexedMsg*>(handle)->position = position;
  return 0;
}

int32_t indexedMsgTell(MsgHandle* handle) {
  if (!requireMessage(handle)) return -1;
  return int32_t(static_cast<IndexedMsg*>(handle)->position);
}

int32_t indexedNumberToId(MsgArea* area, uint32_t number) {
  if (!requireArea(area)) return -1;
  if (number == 0) return 0;
  IndexRecord record;
  if (readIndexRecord(area, number - 1, &record) != 0) return 0;
  return int32_t(record.messageId);
}

int32_t indexedIdToNumber(MsgArea* area, uint32_t id, uint16_t kind) {
  if (!requireArea(area)) return 0;
  if (id == 0) return 0;
  IndexedArea* ia = indexedData(area);
  bool loadedHere = false;
  if (!area->locked || ia->indexCache == nullptr) {
    if (loadIndexCache(area) != 0) return 0;
    loadedHere = true;
  }
  uint32_t count = ia->cacheUsed / kIndexRecordSize;
  if (area->messageCount < count) count = area->messageCount;
  int32_t result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t recordId = decodeFixed32(ia->indexCache + i * kIndexRecordSize + kIrMessageId);
    if (recordId == id || (kind == ID_NEXT && recordId > id)) {
      result = int32_t(i + 1);
      break;
    }
    if (kind == ID_PREVIOUS && recordId != 0 && recordId < id) {
      bool last = i + 1 == count;
      if (last ||
          decodeFixed32(ia->indexCache + (i + 1) * kIndexRecordSize + kIrMessageId) > id) {
        result = int32_t(i + 1);
        break;
      }
    }
  }
  if (loadedHere) releaseIndexCache(area);
  return result;
}

int32_t indexedHighWaterGet(MsgArea* area) {
  if (!requireArea(area)) return -1;
  return indexedIdToNumber(area, area->highWater, ID_PREVIOUS);
}

int16_t indexedHighWaterSet(MsgArea* area, uint32_t number) {
  if (!requireArea(area)) return -1;
  uint32_t mark = number == 0 ? 0 : uint32_t(indexedNumberToId(area, number));
  if (mark != area->highWater) indexedData(area)->headerPending = true;
  area->highWater = mark;
  return 0;
}

}  // namespace

bool indexedMessageIdentity(const MsgHandle* handle, uint32_t* messageId, uint32_t* frameOffset) {
  if (!messageValid(handle) || handle->ownerArea->type != AREA_INDEXED) return false;
  const IndexedMsg* msg = static_cast<const IndexedMsg*>(handle);
  if (msg->frameOffset == 0 || msg->messageId == 0) return false;
  *messageId = msg->messageId;
  *frameOffset = msg->frameOffset;
  return true;
}

namespace {

uint32_t indexedTextLength(MsgHandle* handle) {
  return handle == nullptr ? 0 : static_cast<IndexedMsg*>(handle)->textLength;
}

uint32_t indexedControlLength(MsgHandle* handle) {
  return handle == nullptr ? 0 : static_cast<IndexedMsg*>(handle)->controlLength;
}

}  // namespace
