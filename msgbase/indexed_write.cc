// The indexed format's changes: writing messages into frames of the free
// chain or at the end of the data file, deleting them into the free chain,
// the message limit, the in-memory index of a locked area and the region
// lock that guards the data file against other programs.
//
// The index is what says which messages exist; the chains follow it. Every
// change is ordered so that a process killed between any two of its writes
// leaves each index record naming the message frame it named before or the
// one it was to name after, never a freed or half-written frame:
// - a new message: its frame (header and body) is written first, then
//   linked, then its index record, then the base header;
// - a replacement: the new frame, the links, the index record, and only then
//   the old frame goes to the free chain;
// - a deletion: the index without the record first, then the frame leaves the
//   message chain for the free chain, then the base header.
// What a kill can leave behind is a frame that no record names (skipped by
// every reader, returned to the free chain by a repair) and a base header
// whose count and chain ends lag the index (read as the index has them).
// Writes go through the platform's buffers; each step hands its file's
// buffered writes to the host before the next step touches the other file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_internal.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "support/coding.h"

namespace {

uint32_t lockWaitMilliseconds = 10000;
constexpr int kLockRetryMilliseconds = 20;

bool writeAt(MsgArea* area, int64_t offset, const void* data, size_t count) {
  IndexedArea* ia = indexedData(area);
  ia->periodFrames.clear();
  if (platform::seekFile(ia->dataFile, offset, platform::Whence::kStart) != offset) return false;
  if (platform::writeFile(ia->dataFile, data, count) != long(count)) return false;
  if (offset + int64_t(count) > ia->dataLength) ia->dataLength = offset + int64_t(count);
  return true;
}

uint32_t indexHash(const MsgHeader& header) {
  char name[sizeof header.toName];
  memcpy(name, header.toName, sizeof name);
  name[sizeof name - 1] = 0;
  uint32_t hash = nameHash(name);
  if ((header.attributes & AttrReceived) != 0) hash |= kHashReceivedBit;
  return hash;
}

// Hands a file's buffered writes to the host: the order in which two files
// reach the disk is the order of the steps above.
void handOver(int handle) { platform::flushFile(handle); }

// Before an unlocked area changes its files: the lock is taken (waited for),
// and under it the base header and the index are read afresh, so that the
// chains, the counters and the end of the file include what other programs
// wrote. The lock covers everything from there to the end of the change; a
// locked area did all this when its period began. *lockTaken tells the caller
// whether it must release the lock. Without the sharing support there is no
// lock, and opening the files again is how other programs' writes are seen.
int beginChange(MsgArea* area, bool* lockTaken) {
  IndexedArea* ia = indexedData(area);
  *lockTaken = false;
  if (area->locked) return 0;
  if (ia->regionDepth == 0 && libSettings.sharingLoaded == 0 && !reopenIndexedFiles(area)) {
    return -1;
  }
  if (!regionLock(area)) return -1;
  *lockTaken = true;
  if (refreshBaseHeader(area) != 0 || reconcileWithIndex(area) != 0) {
    regionUnlock(area);
    *lockTaken = false;
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  refreshDataLength(area);
  return 0;
}

// The end of a change begun by beginChange: the base header (merged with the
// one on disk) goes out before the lock is given up.
int endChange(MsgArea* area, bool lockTaken) {
  int result = 0;
  if (!area->locked && indexedData(area)->headerPending) result = updateBaseHeader(area, false);
  if (lockTaken) regionUnlock(area);
  return result;
}

// The most frames a chain can hold in a data file that ends at `end`: every
// frame takes at least its header. Walks are bounded by it, so that a chain
// that loops ends.
uint64_t frameBound(const IndexedArea* ia, int64_t end) {
  if (end < int64_t(kBaseHeaderSize)) return 1;
  return uint64_t(end - int64_t(kBaseHeaderSize)) / ia->frameHeaderSize + 1;
}

}  // namespace

// --- Region lock -----------------------------------------------------------

void setIndexedLockWait(uint32_t milliseconds) { lockWaitMilliseconds = milliseconds; }

bool regionLock(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  if (ia->regionDepth > 0) {
    ++ia->regionDepth;
    return true;
  }
  if (libSettings.sharingLoaded != 0) {
    // Another program's lock is waited for, but not for ever: a program that
    // hangs with the lock must not hang every other one.
    int64_t deadline = platform::steadyMilliseconds() + lockWaitMilliseconds;
    for (;;) {
      const bool locked = platform::lockRegion(ia->dataFile, 0, 1);
      if (locked && indexedFilesStillThere(area)) break;
      if (locked) {
        // A program wrote the base anew and renamed its files over ours: our
        // lock would keep no one out, and what we wrote would go to files no
        // one reads. The files there now are opened, and their lock taken.
        platform::unlockRegion(ia->dataFile, 0, 1);
        if (!reopenIndexedFiles(area)) return false;
      }
      if (platform::steadyMilliseconds() >= deadline) {
        msgLibError = MLE_LOCKED;
        return false;
      }
      if (!locked) platform::sleepMilliseconds(kLockRetryMilliseconds);
    }
    ia->regionHeld = true;
    // The lock guards the index too: what this process read of it before may
    // have changed.
    platform::refreshFile(ia->indexFile);
  }
  ++ia->regionDepth;
  ++ia->viewGeneration;
  return true;
}

void regionUnlock(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  if (ia->regionDepth == 0) return;
  if (--ia->regionDepth == 0 && ia->regionHeld) {
    platform::unlockRegion(ia->dataFile, 0, 1);
    ia->regionHeld = false;
  }
  if (ia->regionDepth == 0) ++ia->viewGeneration;
}

// --- Index cache -----------------------------------------------------------

void releaseIndexCache(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  free(ia->indexCache);
  ia->indexCache = nullptr;
}

int loadIndexCache(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  releaseIndexCache(area);
  int64_t length = platform::seekFile(ia->indexFile, 0, platform::Whence::kEnd);
  if (length < 0) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  // Any index the format can address is loaded: offsets are 32-bit.
  if (length > int64_t(0xFFFFFFFFu - kCacheGrowth)) {
    msgLibError = MLE_NO_MEMORY;
    return -1;
  }
  ia->cacheUsed = ia->dirtyEnd = ia->dirtyStart = uint32_t(length);
  ia->cacheSize = uint32_t(length) + kCacheGrowth;
  ia->indexCache = static_cast<unsigned char*>(malloc(ia->cacheSize));
  if (ia->indexCache == nullptr) {
    msgLibError = MLE_NO_MEMORY;
    return -1;
  }
  if (length == 0) return 0;
  if (platform::seekFile(ia->indexFile, 0, platform::Whence::kStart) != 0 ||
      platform::readFile(ia->indexFile, ia->indexCache, size_t(length)) != long(length)) {
    releaseIndexCache(area);
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  return 0;
}

int flushIndexCache(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  if (ia->indexCache == nullptr) return -1;
  int result = 0;
  if (ia->dirtyStart < ia->dirtyEnd) {
    size_t count = ia->dirtyEnd - ia->dirtyStart;
    if (platform::seekFile(ia->indexFile, ia->dirtyStart, platform::Whence::kStart) !=
            int64_t(ia->dirtyStart) ||
        platform::writeFile(ia->indexFile, ia->indexCache + ia->dirtyStart, count) !=
            long(count)) {
      msgLibError = MLE_BAD_FILE;
      result = -1;
    }
  }
  if (!platform::flushFile(ia->indexFile) && result == 0) {
    msgLibError = MLE_BAD_FILE;
    result = -1;
  }
  releaseIndexCache(area);
  return result;
}

int writeIndexRecord(MsgArea* area, uint32_t record, const IndexRecord& value) {
  IndexedArea* ia = indexedData(area);
  uint64_t at = uint64_t(record) * kIndexRecordSize;
  unsigned char bytes[kIndexRecordSize];
  encodeIndexRecord(value, bytes);
  if (area->locked && ia->indexCache != nullptr) {
    // A record may only replace one or come directly after the last.
    if (at > ia->cacheUsed) return -1;
    if (at + kIndexRecordSize > ia->cacheSize) {
      // The copy grows with the index, by a share of its size so that a long
      // run of new messages does not copy it over and over.
      uint64_t grown = uint64_t(ia->cacheSize) + std::max<uint64_t>(kCacheGrowth, ia->cacheSize / 4);
      void* larger = grown > 0xFFFFFFFFu ? nullptr : realloc(ia->indexCache, size_t(grown));
      if (larger == nullptr) {
        msgLibError = MLE_NO_MEMORY;
        return -1;
      }
      ia->indexCache = static_cast<unsigned char*>(larger);
      ia->cacheSize = uint32_t(grown);
    }
    memcpy(ia->indexCache + at, bytes, kIndexRecordSize);
    if (at + kIndexRecordSize > ia->cacheUsed) ia->cacheUsed = uint32_t(at + kIndexRecordSize);
    if (at + kIndexRecordSize > ia->dirtyEnd) ia->dirtyEnd = uint32_t(at + kIndexRecordSize);
    if (at < ia->dirtyStart) ia->dirtyStart = uint32_t(at);
    return 0;
  }
  // Likewise in the file: a record far behind the end would make a sparse
  // file of any size out of a damaged count.
  int64_t length = platform::seekFile(ia->indexFile, 0, platform::Whence::kEnd);
  if (length < 0 || int64_t(at) > length ||
      platform::seekFile(ia->indexFile, int64_t(at), platform::Whence::kStart) != int64_t(at) ||
      platform::writeFile(ia->indexFile, bytes, kIndexRecordSize) != long(kIndexRecordSize)) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  return 0;
}

// --- Frames ----------------------------------------------------------------

void initFrameHeader(FrameHeader* frame) {
  *frame = FrameHeader{};
  frame->frameId = kFrameIdentity;
  frame->frameType = FRAME_MSG;
}

int writeFrameHeader(MsgArea* area, uint32_t offset, FrameHeader* frame) {
  if (offset == 0) return 0;
  frame->frameId = kFrameIdentity;
  unsigned char bytes[kFrameHeaderSize];
  encodeFrameHeader(*frame, bytes);
  if (offset < kBaseHeaderSize || !writeAt(area, offset, bytes, kFrameHeaderSize)) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  return 0;
}

int setNextLink(MsgArea* area, uint32_t offset, FrameHeader* scratch, uint32_t next) {
  if (offset == 0) return 0;
  if (readFrameHeader(area, offset, scratch) != 0) return -1;
  scratch->nextFrame = next;
  return writeFrameHeader(area, offset, scratch);
}

int setPrevLink(MsgArea* area, uint32_t offset, FrameHeader* scratch, uint32_t prev) {
  if (offset == 0) return 0;
  if (readFrameHeader(area, offset, scratch) != 0) return -1;
  scratch->prevFrame = prev;
  return writeFrameHeader(area, offset, scratch);
}

int freeFrame(MsgArea* area, uint32_t offset, FrameHeader* frame) {
  IndexedArea* ia = indexedData(area);
  bool startChain = ia->firstFree == 0 || ia->lastFree == 0;
  if (!startChain) {
    // A tail that is not a free frame is damage; linking to it would tie the
    // free chain into a message. The old chain is given up (its frames only
    // waste space) and a new one begins with this frame.
    FrameHeader tail;
    uint16_t saved = msgLibError;
    if (ia->lastFree == offset || readFrameHeader(area, ia->lastFree, &tail) != 0 ||
        tail.frameType != FRAME_FREE) {
      msgLibError = saved;
      startChain = true;
    } else {
      tail.nextFrame = offset;
      if (writeFrameHeader(area, ia->lastFree, &tail) != 0) return -1;
    }
  }
  if (startChain) {
    ia->firstFree = offset;
    frame->prevFrame = 0;
  } else {
    frame->prevFrame = ia->lastFree;
  }
  frame->nextFrame = 0;
  ia->lastFree = offset;
  frame->frameType = FRAME_FREE;
  ia->headerPending = true;
  if (writeFrameHeader(area, offset, frame) != 0) return -1;
  return 0;
}

int FrameBatch::writeChanged(MsgArea* area) {
  int result = 0;
  for (Entry& e : entries_) {
    if (!e.changed) continue;
    if (writeFrameHeader(area, e.offset, &e.header) != 0) result = -1;
    e.changed = false;
  }
  return result;
}

void relinkFrames(MsgArea* area, const std::vector<std::pair<uint32_t, uint32_t>>& joins,
                  const std::vector<uint32_t>& frees, const std::function<void()>& beforeFrees) {
  IndexedArea* ia = indexedData(area);
  uint16_t saved = msgLibError;
  // What the period read under the lock it still holds, and has not written
  // since, is what the file holds.
  FrameBatch batch;
  if (ia->regionHeld) batch = std::move(ia->periodFrames);
  ia->periodFrames.clear();
  for (const auto& [before, after] : joins) {
    batch.add(before);
    batch.add(after);
  }
  for (uint32_t offset : frees) batch.add(offset);
  const uint32_t tailOffset = ia->firstFree != 0 ? ia->lastFree : 0;
  batch.add(tailOffset);
  batch.read(area);

  // The message chain first, as the frames between would have left it one
  // deletion after another.
  for (const auto& [before, after] : joins) {
    FrameBatch::Entry* e = batch.find(before);
    if (e != nullptr && e->header.frameType == FRAME_MSG && e->header.nextFrame != after) {
      e->header.nextFrame = after;
      e->changed = true;
    }
    e = batch.find(after);
    if (e != nullptr && e->header.frameType == FRAME_MSG && e->header.prevFrame != before) {
      e->header.prevFrame = before;
      e->changed = true;
    }
  }
  batch.writeChanged(area);

  // A tail that is not a free frame is damage (see freeFrame): the run
  // starts a new chain instead.
  FrameBatch::Entry* tail = batch.find(tailOffset);
  if (tail != nullptr && tail->header.frameType != FRAME_FREE) tail = nullptr;
  std::vector<FrameBatch::Entry*> run;
  run.reserve(frees.size());
  for (uint32_t offset : frees) {
    // Marked at once, so that an offset given twice joins the run once: twice
    // would make the free chain loop.
    FrameBatch::Entry* e = batch.find(offset);
    if (e == nullptr || e->header.frameType != FRAME_MSG) continue;
    e->header.frameType = FRAME_FREE;
    run.push_back(e);
  }
  if (run.empty()) {
    msgLibError = saved;
    return;
  }
  if (beforeFrees) beforeFrees();
  for (size_t k = 0; k < run.size(); ++k) {
    FrameHeader& f = run[k]->header;
    f.prevFrame = k > 0 ? run[k - 1]->offset : tail != nullptr ? tailOffset : 0;
    f.nextFrame = k + 1 < run.size() ? run[k + 1]->offset : 0;
    run[k]->changed = true;
    for (uint32_t* link : {&ia->nextToRead, &ia->prevToRead, &ia->currentFrame}) {
      if (*link == run[k]->offset) *link = 0;
    }
  }
  // The run is whole before the chain leads into it.
  batch.writeChanged(area);
  if (tail != nullptr) {
    tail->header.nextFrame = run.front()->offset;
    writeFrameHeader(area, tailOffset, &tail->header);
  } else {
    ia->firstFree = run.front()->offset;
  }
  ia->lastFree = run.back()->offset;
  ia->headerPending = true;
  msgLibError = saved;
}

int64_t allocateFrame(MsgArea* area, IndexedMsg* msg, uint32_t totalLength,
                      uint32_t controlLength, FrameHeader* chosen, uint32_t* absorbed,
                      FrameHeader* scratch, bool* fromFreeChain) {
  IndexedArea* ia = indexedData(area);
  uint64_t need = uint64_t(totalLength) + controlLength + kMsgHeaderSize;
  *fromFreeChain = false;
  *absorbed = 0;

  if (ia->maxMessages != 0 && msg->number == 0) {
    bool lockedHere = false;
    // Each pass removes a message, so the count bounds the loop.
    for (uint32_t guard = area->messageCount;
         guard > 0 && uint64_t(area->messageCount) + 1 > ia->maxMessages; --guard) {
      if (!area->locked && !lockedHere) lockedHere = indexedAreaLock(area) == 0;
      if (indexedMsgDelete(area, ia->keepFirst + 1) != 0) {
        if (lockedHere) indexedAreaUnlock(area);
        return -1;
      }
    }
    if (lockedHere) indexedAreaUnlock(area);
  }

  // Free frames must lie wholly before the end of the file; one that claims
  // more is damage, and the search ends there (the message is appended).
  int64_t end = ia->endOffset;
  if (end < ia->dataLength) end = ia->dataLength;
  if (end < int64_t(kBaseHeaderSize)) end = kBaseHeaderSize;
  auto sound = [&](uint32_t offset, const FrameHeader& f) {
    return f.frameType == FRAME_FREE &&
           int64_t(offset) + ia->frameHeaderSize + int64_t(f.frameLength) <= end;
  };
  uint16_t savedError = msgLibError;
  uint64_t steps = frameBound(ia, end);
  for (uint32_t f = ia->firstFree; f != 0 && steps > 0; --steps) {
    if (readFrameHeader(area, f, chosen) != 0 || !sound(f, *chosen)) break;
    if (chosen->frameLength >= need) {
      msgLibError = savedError;
      *fromFreeChain = true;
      return f;
    }
    *absorbed = 0;
    while (uint64_t(f) + ia->frameHeaderSize + chosen->frameLength == chosen->nextFrame &&
           chosen->frameLength < need) {
      if (readFrameHeader(area, chosen->nextFrame, scratch) != 0 ||
          !sound(chosen->nextFrame, *scratch)) {
        break;
      }
      chosen->frameLength += ia->frameHeaderSize + scratch->frameLength;
      *absorbed = chosen->nextFrame;
      chosen->nextFrame = scratch->nextFrame;
    }
    if (chosen->frameLength >= need) {
      if (*absorbed == ia->lastFree) ia->lastFree = f;
      msgLibError = savedError;
      *fromFreeChain = true;
      return f;
    }
    f = chosen->nextFrame;
  }
  msgLibError = savedError;

  // Appended: never over bytes that already exist behind the recorded end
  // (a damaged header, or a writer that did not finish).
  *absorbed = 0;
  initFrameHeader(chosen);
  if (uint64_t(end) + ia->frameHeaderSize + need > 0xFFFFFFFFu) {
    msgLibError = MLE_DISK_FULL;
    return -1;
  }
  return end;
}

// --- Operations ------------------------------------------------------------

namespace {

// Forces a file to the disk, on a thread of its own when `aside` (and a
// thread can be had), so that the caller can go on until it must wait.
class IndexSync {
 public:
  IndexSync(int handle, bool aside) {
    if (aside) {
      try {
        thread_ = std::thread([handle] { platform::syncAround(handle); });
        return;
      } catch (const std::system_error&) {
      }
    }
    platform::syncAround(handle);
  }
  ~IndexSync() { wait(); }
  IndexSync(const IndexSync&) = delete;
  IndexSync& operator=(const IndexSync&) = delete;
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Ends a locked period: the index copy goes to the file first, and only then
// do the frames whose records left it go to the free chain. When the index
// cannot be written, those records may still name the frames, so they stay.
int commitPeriod(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  reconcileWithIndex(area);
  if (!ia->pendingFree.empty() && ia->indexCache != nullptr) {
    // A frame that a record still names (an index a killed program left with
    // a record twice) is never freed.
    // The frames of a period lie close together: most records fall outside
    // their range and cost two comparisons.
    std::vector<uint32_t> pending(ia->pendingFree);
    std::sort(pending.begin(), pending.end());
    const uint32_t low = pending.front();
    const uint32_t high = pending.back();
    std::vector<uint32_t> named;
    for (uint32_t at = 0; at + kIndexRecordSize <= ia->cacheUsed; at += kIndexRecordSize) {
      uint32_t offset = decodeFixed32(ia->indexCache + at + kIrFrameOffset);
      if (offset >= low && offset <= high &&
          std::binary_search(pending.begin(), pending.end(), offset)) {
        named.push_back(offset);
      }
    }
    if (!named.empty()) {
      std::sort(named.begin(), named.end());
      std::erase_if(ia->pendingFree, [&](uint32_t offset) {
        return std::binary_search(named.begin(), named.end(), offset);
      });
    }
  }
  if (ia->dirtyStart < ia->dirtyEnd) ia->headerPending = true;
  // Frames written in the period reach the disk before records name them.
  if (ia->framesUnsynced) platform::commitFile(ia->dataFile);
  ia->framesUnsynced = false;
  if (flushIndexCache(area) != 0) {
    platform::syncAround(ia->indexFile);
    ia->pendingFree.clear();
    ia->pendingJoins.clear();
    ia->periodFrames.clear();
    return -1;
  }
  {
    // The index goes to the disk while the message chain closes its gaps:
    // a join frees nothing, and the frames wait for the index before they
    // go to the free chain. The host holds the index before the first join
    // is written, so a kill finds the files in the states it found before.
    IndexSync sync(ia->indexFile, !ia->pendingJoins.empty());
    relinkFrames(area, ia->pendingJoins, ia->pendingFree, [&] { sync.wait(); });
  }
  ia->pendingJoins.clear();
  ia->pendingFree.clear();
  ia->periodFrames.clear();
  handOver(ia->dataFile);
  return 0;
}

}  // namespace

int16_t indexedMsgWrite(MsgHandle* handle, uint16_t append, const MsgHeader* header,
                        const char* text, uint32_t length, uint32_t totalLength,
                        uint32_t controlLength, const char* control) {
  if (!requireMessage(handle)) return -1;
  IndexedMsg* msg = static_cast<IndexedMsg*>(handle);
  MsgArea* area = msg->ownerArea;
  IndexedArea* ia = indexedData(area);
  FrameHeader chosen;
  FrameHeader written;
  FrameHeader scratch;
  initFrameHeader(&chosen);
  initFrameHeader(&written);
  initFrameHeader(&scratch);

  if (control == nullptr) controlLength = 0;
  if (text == nullptr) length = 0;
  if (length == 0) text = nullptr;
  if (controlLength == 0) control = nullptr;

  if (msg->mode != MO_CREATE) {
    // An existing message is written in place, and only within its text.
    if (!msg->hasFrame || msg->frame.frameType != FRAME_MSG) {
      msgLibError = MLE_BAD_FILE;
      return -1;
    }
    msg->bytesWritten = 0;
    msg->totalLength = msg->textLength;
    append = 1;
  } else if (msg->frameOffset == 0) {
    // Nothing to append to before the first write.
    append = 0;
  }
  if (control != nullptr) {
    size_t n = strnlen(control, controlLength);
    if (n < controlLength) controlLength = uint32_t(n + 1);
  }
  unsigned char oldHeader[kMsgHeaderSize] = {};

  // The parts, from the start of the frame's body.
  auto writeParts = [&]() -> bool {
    msg->wrote = true;
    int64_t pos = int64_t(msg->frameOffset) + ia->frameHeaderSize;
    if (header != nullptr) {
      unsigned char bytes[kMsgHeaderSize];
      encodeMsgHeader(*header, bytes);
      if (!writeAt(area, pos, bytes, kMsgHeaderSize)) return false;
    } else if (append == 0) {
      // The body always begins with a header; a first write without one gets
      // the old message's, or an empty one.
      if (!writeAt(area, pos, oldHeader, kMsgHeaderSize)) return false;
    }
    pos += kMsgHeaderSize;
    if (append == 0) {
      if (control == nullptr) controlLength = 0;
      if (controlLength != 0 && !writeAt(area, pos, control, controlLength)) return false;
      msg->controlLength = controlLength;
      msg->bytesWritten = 0;
    }
    pos += msg->controlLength;
    if (text != nullptr) {
      pos += msg->bytesWritten;
      uint32_t room = msg->totalLength - msg->bytesWritten;
      uint32_t n = length < room ? length : room;
      if (n != 0) {
        if (!writeAt(area, pos, text, n)) return false;
        msg->bytesWritten += n;
      }
    }
    return true;
  };

  if (append != 0) {
    controlLength = 0;
    control = nullptr;
    if (!writeParts()) {
      msgLibError = MLE_DISK_FULL;
      return -1;
    }
    return 0;
  }

  bool lockTaken = false;
  if (beginChange(area, &lockTaken) != 0) return -1;
  auto fail = [&]() -> int16_t {
    if (lockTaken) regionUnlock(area);
    return -1;
  };
  msg->totalLength = totalLength;
  uint32_t absorbed = 0;
  bool fromFree = false;
  int64_t at = allocateFrame(area, msg, totalLength, controlLength, &chosen, &absorbed, &scratch,
                             &fromFree);
  if (at < 0) return fail();
  uint32_t frameOffset = uint32_t(at);
  uint32_t need = totalLength + controlLength + uint32_t(kMsgHeaderSize);

  if (msg->number == 0) msg->number = area->messageCount + 1;
  bool isNew = uint64_t(msg->number) == uint64_t(area->messageCount) + 1;
  uint32_t oldOffset = 0;
  FrameHeader old;
  IndexRecord record;
  if (!isNew) {
    // A message that cannot be found is written as a new one.
    bool replacing = false;
    uint16_t savedError = msgLibError;
    FrameHeader* copy = frameForNumber(area, msg->number, &oldOffset, &record, false);
    msgLibError = savedError;
    if (copy != nullptr) {
      old = *copy;
      delete copy;
      // Only a message frame can be replaced; anything else is damage, and
      // freeing it would tie it into the free chain twice.
      replacing = old.frameType == FRAME_MSG && oldOffset != frameOffset;
    }
    if (replacing && header == nullptr) {
      // A replacement without a header keeps the old one.
      int64_t from = int64_t(oldOffset) + ia->frameHeaderSize;
      if (platform::seekFile(ia->dataFile, from, platform::Whence::kStart) != from ||
          platform::readFile(ia->dataFile, oldHeader, kMsgHeaderSize) != long(kMsgHeaderSize)) {
        msgLibError = MLE_BAD_FILE;
        return fail();
      }
    }
    if (!replacing) {
      isNew = true;
      msg->number = area->messageCount + 1;
    }
  }
  if (isNew) {
    // The new record must land on the index, not far behind its end.
    uint64_t slot = uint64_t(area->messageCount) * kIndexRecordSize;
    bool cached = area->locked && ia->indexCache != nullptr;
    int64_t indexEnd = cached ? int64_t(ia->cacheUsed)
                              : platform::seekFile(ia->indexFile, 0, platform::Whence::kEnd);
    if (indexEnd < 0 || slot > uint64_t(indexEnd)) {
      msgLibError = MLE_BAD_FILE;
      return fail();
    }
  }

  // The frame, whole, before anything links to it or names it. A frame of
  // the free chain that cannot be filled is given back its header as it was.
  FrameHeader original;
  bool haveOriginal = fromFree && readFrameHeader(area, frameOffset, &original) == 0;
  written.frameLength = fromFree ? chosen.frameLength : need;
  written.prevFrame = isNew ? ia->lastFrame : old.prevFrame;
  written.nextFrame = isNew ? 0 : old.nextFrame;
  written.messageLength = need;
  written.controlLength = controlLength;
  written.frameType = FRAME_MSG;
  if (writeFrameHeader(area, frameOffset, &written) != 0) return fail();
  msg->frameOffset = frameOffset;
  if (!writeParts()) {
    if (haveOriginal) writeFrameHeader(area, frameOffset, &original);
    msg->frameOffset = 0;
    msgLibError = MLE_DISK_FULL;
    return fail();
  }
  handOver(ia->dataFile);

  // The links: the frame leaves the free chain (or the end of the file moves)
  // and joins the message chain.
  if (fromFree) {
    if (ia->firstFree == frameOffset) ia->firstFree = chosen.nextFrame;
    if (ia->lastFree == frameOffset) ia->lastFree = chosen.prevFrame;
    setNextLink(area, chosen.prevFrame, &scratch, chosen.nextFrame);
    setPrevLink(area, chosen.nextFrame, &scratch, chosen.prevFrame);
  } else {
    ia->endOffset = frameOffset + ia->frameHeaderSize + need;
  }
  if (isNew) {
    setNextLink(area, ia->lastFrame, &scratch, frameOffset);
    ia->lastFrame = frameOffset;
    if (ia->firstFrame == 0) ia->firstFrame = frameOffset;
    // A reader that stands after the last message finds the new one next.
    if (ia->nextToRead == 0) ia->nextToRead = frameOffset;
  } else {
    setNextLink(area, written.prevFrame, &scratch, frameOffset);
    setPrevLink(area, written.nextFrame, &scratch, frameOffset);
    for (uint32_t* link : {&ia->firstFrame, &ia->lastFrame, &ia->currentFrame, &ia->nextToRead,
                           &ia->prevToRead}) {
      if (*link == oldOffset) *link = frameOffset;
    }
  }
  ia->headerPending = true;
  handOver(ia->dataFile);

  // The index record: from here on the message is this frame, which must be
  // on the disk before any record names it.
  if (area->locked) {
    ia->framesUnsynced = true;
  } else {
    platform::commitFile(ia->dataFile);
  }
  IndexRecord fresh;
  fresh.frameOffset = frameOffset;
  fresh.messageId = ia->nextId++;
  fresh.toHash = header != nullptr ? indexHash(*header) : nameHash("");
  if (isNew) {
    if (writeIndexRecord(area, area->messageCount, fresh) != 0) return fail();
    ++area->messageCount;
    ++area->highestNumber;
  } else {
    record.frameOffset = frameOffset;
    if (header != nullptr) record.toHash = indexHash(*header);
    if (writeIndexRecord(area, msg->number - 1, record) != 0) return fail();
  }
  // Other programs read the index through their own handles.
  if (!area->locked) platform::commitFile(ia->indexFile);

  // The old frame, once no record names it.
  if (!isNew) {
    if (area->locked) {
      ia->pendingFree.push_back(oldOffset);
    } else {
      relinkFrames(area, {}, {oldOffset});
    }
  }
  endChange(area, lockTaken);
  return 0;
}

void completeNewMessage(IndexedMsg* msg) {
  if (msg->frameOffset == 0 || msg->bytesWritten >= msg->totalLength) return;
  MsgArea* area = msg->ownerArea;
  IndexedArea* ia = indexedData(area);
  int64_t last = int64_t(msg->frameOffset) + ia->frameHeaderSize + int64_t(kMsgHeaderSize) +
                 msg->controlLength + msg->totalLength - 1;
  const unsigned char zero = 0;
  writeAt(area, last, &zero, 1);
}

int16_t indexedMsgDelete(MsgArea* area, uint32_t number) {
  if (!requireArea(area)) return -1;
  IndexedArea* ia = indexedData(area);
  if (number == 0) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  // A single deletion is a locked period of its own: the number is looked up
  // in the index as it is under the lock, not as it was when it was read.
  bool lockedHere = false;
  if (!area->locked) {
    if (indexedAreaLock(area) != 0) return -1;
    lockedHere = true;
  }
  auto finish = [&](int16_t result) -> int16_t {
    if (lockedHere && indexedAreaUnlock(area) != 0) result = -1;
    return result;
  };
  if (number > area->messageCount) {
    msgLibError = MLE_NOT_FOUND;
    return finish(-1);
  }
  uint32_t r = number - 1;
  uint64_t at = uint64_t(r) * kIndexRecordSize;
  IndexRecord record;
  FrameHeader frame;
  if (at + kIndexRecordSize > ia->cacheUsed || !indexRecordAt(area, r, &record) ||
      record.frameOffset == 0 || readFrameHeader(area, record.frameOffset, &frame) != 0 ||
      frame.frameType != FRAME_MSG) {
    msgLibError = MLE_BAD_FILE;
    return finish(-1);
  }
  uint32_t offset = record.frameOffset;

  memmove(ia->indexCache + at, ia->indexCache + at + kIndexRecordSize,
          ia->cacheUsed - at - kIndexRecordSize);
  if (at < ia->dirtyStart) ia->dirtyStart = uint32_t(at);
  ia->cacheUsed -= kIndexRecordSize;
  memset(ia->indexCache + ia->cacheUsed, 0, kIndexRecordSize);
  ia->pendingFree.push_back(offset);
  IndexRecord neighbour;
  uint32_t before = r > 0 && indexRecordAt(area, r - 1, &neighbour) ? neighbour.frameOffset : 0;
  uint32_t after = r + 1 < area->messageCount && indexRecordAt(area, r, &neighbour)
                       ? neighbour.frameOffset
                       : 0;
  ia->pendingJoins.emplace_back(before, after);
  ia->headerPending = true;

  --area->messageCount;
  if (area->highestNumber > 0) --area->highestNumber;
  if (ia->nextToRead == offset) ia->nextToRead = frame.nextFrame;
  if (ia->prevToRead == offset) ia->prevToRead = frame.prevFrame;
  if (area->currentNumber == number) {
    uint16_t saved = msgLibError;
    FrameHeader* before = nullptr;
    uint32_t beforeOffset = 0;
    if (number > 1) before = frameForNumber(area, number - 1, &beforeOffset, nullptr, true);
    msgLibError = saved;
    if (before != nullptr) {
      delete before;
    } else {
      area->currentNumber = 0;
      ia->currentFrame = 0;
      ia->prevToRead = 0;
      IndexRecord first;
      ia->nextToRead = indexRecordAt(area, 0, &first) ? first.frameOffset : 0;
    }
  } else if (area->currentNumber > number) {
    --area->currentNumber;
  }
  return finish(0);
}

int16_t indexedAreaLock(MsgArea* area) {
  if (!requireArea(area)) return -1;
  if (area->locked) return 0;
  IndexedArea* ia = indexedData(area);
  if (ia->regionDepth == 0 && libSettings.sharingLoaded == 0 && !reopenIndexedFiles(area)) {
    return -1;
  }
  if (!regionLock(area)) return -1;
  // The locked period starts from the files as they are now.
  if (refreshBaseHeader(area) != 0) {
    regionUnlock(area);
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  if (loadIndexCache(area) != 0) {
    regionUnlock(area);
    return -1;
  }
  area->locked = 1;
  ia->pendingFree.clear();
  ia->pendingJoins.clear();
  ia->periodFrames.clear();
  reconcileWithIndex(area);
  refreshDataLength(area);
  return 0;
}

int16_t indexedAreaUnlock(MsgArea* area) {
  if (!requireArea(area)) return -1;
  if (!area->locked) return -1;
  IndexedArea* ia = indexedData(area);
  // Index, frames and base header reach the files before the lock is given
  // up: a program that locks next must not find the index changed and the
  // header (chains, end of file) as it was.
  int result = commitPeriod(area);
  area->locked = 0;
  if (ia->headerPending && updateBaseHeader(area, false) != 0) result = -1;
  regionUnlock(area);
  return result == 0 ? 0 : -1;
}
