// The indexed format's changes: writing messages into frames of the free
// chain or at the end of the data file, deleting them into the free chain,
// the message limit, the in-memory index of a locked area and the region
// lock that guards the data file against other programs.
#include <cstdlib>
#include <cstring>

#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_internal.h"
#include "platform/file.h"

namespace {

bool writeAt(MsgArea* area, int64_t offset, const void* data, size_t count) {
  IndexedArea* ia = indexedData(area);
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

// Before an unlocked area changes its files: the files are opened again and
// the base header on disk is taken in, so that the chains, the counters and
// the end of the file include what other programs wrote; the region lock
// covers everything from there to the end of the change. An outer change
// that already holds the lock has done this. *lockTaken tells the caller
// whether it must release a lock.
int beginChange(MsgArea* area, bool* lockTaken) {
  IndexedArea* ia = indexedData(area);
  *lockTaken = false;
  if (area->locked) return 0;
  if (ia->regionDepth == 0 && !reopenIndexedFiles(area)) return -1;
  *lockTaken = regionLock(area);
  if (refreshBaseHeader(area) != 0) {
    if (*lockTaken) regionUnlock(area);
    *lockTaken = false;
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  return 0;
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

bool regionLock(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  if (ia->regionDepth > 0) {
    ++ia->regionDepth;
    return true;
  }
  if (libSettings.sharingLoaded != 0) {
    if (!platform::lockRegion(ia->dataFile, 0, 1)) return false;
    ia->regionHeld = true;
  }
  ++ia->regionDepth;
  return true;
}

void regionUnlock(MsgArea* area) {
  IndexedArea* ia = indexedData(area);
  if (ia->regionDepth == 0) return;
  if (--ia->regionDepth == 0 && ia->regionHeld) {
    platform::unlockRegion(ia->dataFile, 0, 1);
    ia->regionHeld = false;
  }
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
  if (length + kCacheGrowth >= kCacheLimit) {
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
  platform::commitFile(ia->indexFile);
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
    bool fits = true;
    if (at + kIndexRecordSize > ia->cacheSize) {
      uint32_t grown = ia->cacheSize + kCacheGrowth;
      void* larger = grown >= kCacheLimit ? nullptr : realloc(ia->indexCache, grown);
      if (larger == nullptr) {
        // The copy that cannot grow still holds every change: it goes to
        // the file, and the area carries on unlocked.
        fits = false;
        indexedAreaUnlock(area);
      } else {
        ia->indexCache = static_cast<unsigned char*>(larger);
        ia->cacheSize = grown;
      }
    }
    if (fits) {
      memcpy(ia->indexCache + at, bytes, kIndexRecordSize);
      if (at + kIndexRecordSize > ia->cacheUsed) ia->cacheUsed = uint32_t(at + kIndexRecordSize);
      if (at + kIndexRecordSize > ia->dirtyEnd) ia->dirtyEnd = uint32_t(at + kIndexRecordSize);
      if (at < ia->dirtyStart) ia->dirtyStart = uint32_t(at);
      return 0;
    }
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
  if (writeFrameHeader(area, offset, frame) != 0) return -1;
  updateBaseHeader(area, false);
  return 0;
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

  bool lockTaken = false;
  bool isNew = false;
  uint32_t frameOffset = msg->frameOffset;
  uint32_t oldOffset = 0;
  FrameHeader old;
  IndexRecord record;
  unsigned char oldHeader[kMsgHeaderSize] = {};
  auto fail = [&]() -> int16_t {
    if (lockTaken) regionUnlock(area);
    return -1;
  };

  if (append != 0) {
    controlLength = 0;
    control = nullptr;
  } else {
    if (beginChange(area, &lockTaken) != 0) return -1;
    msg->totalLength = totalLength;
    uint32_t absorbed = 0;
    bool fromFree = false;
    int64_t at = allocateFrame(area, msg, totalLength, controlLength, &chosen, &absorbed,
                               &scratch, &fromFree);
    if (at < 0) return fail();
    frameOffset = uint32_t(at);
    uint32_t need = totalLength + controlLength + uint32_t(kMsgHeaderSize);

    if (msg->number == 0) msg->number = area->messageCount + 1;
    isNew = uint64_t(msg->number) == uint64_t(area->messageCount) + 1;
    bool replacing = false;
    if (!isNew) {
      // A message that cannot be found is written as a new one.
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
        int64_t at = int64_t(oldOffset) + ia->frameHeaderSize;
        if (platform::seekFile(ia->dataFile, at, platform::Whence::kStart) != at ||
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

    // The chosen frame leaves the free chain before the old frame joins it,
    // so that the chain stays whole when the chosen frame was its last.
    if (fromFree) {
      if (ia->firstFree == frameOffset) ia->firstFree = chosen.nextFrame;
      if (ia->lastFree == frameOffset) ia->lastFree = chosen.prevFrame;
      setNextLink(area, chosen.prevFrame, &scratch, chosen.nextFrame);
      setPrevLink(area, chosen.nextFrame, &scratch, chosen.prevFrame);
      written.frameLength = chosen.frameLength;
    } else {
      written.frameLength = need;
      ia->endOffset = frameOffset + ia->frameHeaderSize + need;
    }

    if (isNew) {
      written.nextFrame = 0;
      written.prevFrame = ia->lastFrame;
      setNextLink(area, ia->lastFrame, &scratch, frameOffset);
    } else {
      record.frameOffset = frameOffset;
      if (header != nullptr) record.toHash = indexHash(*header);
      written.nextFrame = old.nextFrame;
      written.prevFrame = old.prevFrame;
      if (writeIndexRecord(area, msg->number - 1, record) != 0) return fail();
      if (freeFrame(area, oldOffset, &old) != 0) return fail();
      setNextLink(area, written.prevFrame, &scratch, frameOffset);
      setPrevLink(area, written.nextFrame, &scratch, frameOffset);
      for (uint32_t* link : {&ia->firstFrame, &ia->lastFrame, &ia->currentFrame, &ia->nextToRead,
                             &ia->prevToRead}) {
        if (*link == oldOffset) *link = frameOffset;
      }
    }

    if (isNew) ia->lastFrame = frameOffset;
    written.messageLength = need;
    written.controlLength = controlLength;
    written.frameType = FRAME_MSG;
    if (writeFrameHeader(area, frameOffset, &written) != 0) return fail();
    if (ia->firstFrame == 0) ia->firstFrame = frameOffset;
    // A reader that stands after the last message finds the new one next.
    if (isNew && ia->nextToRead == 0) ia->nextToRead = frameOffset;
    msg->frameOffset = frameOffset;
  }

  // The parts, from the start of the frame's body.
  msg->wrote = true;
  int64_t pos = int64_t(msg->frameOffset) + ia->frameHeaderSize;
  if (header != nullptr) {
    unsigned char bytes[kMsgHeaderSize];
    encodeMsgHeader(*header, bytes);
    if (!writeAt(area, pos, bytes, kMsgHeaderSize)) {
      msgLibError = MLE_DISK_FULL;
      return fail();
    }
  } else if (append == 0) {
    // The body always begins with a header; a first write without one gets
    // the old message's, or an empty one.
    if (!writeAt(area, pos, oldHeader, kMsgHeaderSize)) {
      msgLibError = MLE_DISK_FULL;
      return fail();
    }
  }
  pos += kMsgHeaderSize;
  if (append == 0) {
    if (control == nullptr) controlLength = 0;
    if (controlLength != 0 && !writeAt(area, pos, control, controlLength)) {
      msgLibError = MLE_DISK_FULL;
      return fail();
    }
    msg->controlLength = controlLength;
    msg->bytesWritten = 0;
  }
  pos += msg->controlLength;
  if (text != nullptr) {
    pos += msg->bytesWritten;
    uint32_t room = msg->totalLength - msg->bytesWritten;
    uint32_t n = length < room ? length : room;
    if (n != 0) {
      if (!writeAt(area, pos, text, n)) {
        msgLibError = MLE_DISK_FULL;
        return fail();
      }
      msg->bytesWritten += n;
    }
  }
  if (append != 0) return 0;

  IndexRecord fresh;
  fresh.frameOffset = frameOffset;
  fresh.messageId = ia->nextId++;
  fresh.toHash = header != nullptr ? indexHash(*header) : nameHash("");
  if (isNew) {
    if (writeIndexRecord(area, area->messageCount, fresh) != 0) return fail();
    ++area->messageCount;
    ++area->highestNumber;
  }
  updateBaseHeader(area, false);
  // Other programs read the index through their own handles.
  if (!area->locked) platform::commitFile(ia->indexFile);
  if (lockTaken) regionUnlock(area);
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
  FrameHeader frame;
  FrameHeader scratch;
  initFrameHeader(&frame);
  initFrameHeader(&scratch);
  if (number == 0) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  bool lockTaken = false;
  if (beginChange(area, &lockTaken) != 0) return -1;
  bool cachedHere = false;
  auto fail = [&](uint16_t code) -> int16_t {
    if (code != MLE_OK) msgLibError = code;
    if (cachedHere) releaseIndexCache(area);
    if (lockTaken) regionUnlock(area);
    return -1;
  };
  if (number > area->messageCount) return fail(MLE_NOT_FOUND);

  uint32_t r = number - 1;
  uint32_t offset;
  if (r == 0) {
    offset = ia->firstFrame;
  } else {
    IndexRecord record;
    if (readIndexRecord(area, r, &record) != 0) return fail(MLE_BAD_FILE);
    offset = record.frameOffset;
  }
  if (offset == 0 || readFrameHeader(area, offset, &frame) != 0 ||
      frame.frameType != FRAME_MSG) {
    return fail(MLE_BAD_FILE);
  }
  if (!area->locked) {
    if (loadIndexCache(area) != 0) return fail(MLE_OK);
    cachedHere = true;
  }
  uint64_t at = uint64_t(r) * kIndexRecordSize;
  if (at + kIndexRecordSize > ia->cacheUsed) return fail(MLE_BAD_FILE);

  setNextLink(area, frame.prevFrame, &scratch, frame.nextFrame);
  setPrevLink(area, frame.nextFrame, &scratch, frame.prevFrame);
  if (ia->firstFrame == offset) ia->firstFrame = frame.nextFrame;
  if (ia->lastFrame == offset) ia->lastFrame = frame.prevFrame;
  if (ia->nextToRead == offset) ia->nextToRead = frame.nextFrame;
  if (ia->prevToRead == offset) ia->prevToRead = frame.prevFrame;
  if (ia->currentFrame == offset) ia->currentFrame = frame.nextFrame;

  if (freeFrame(area, offset, &frame) != 0) return fail(MLE_OK);

  memmove(ia->indexCache + at, ia->indexCache + at + kIndexRecordSize,
          ia->cacheUsed - at - kIndexRecordSize);
  ia->dirtyStart = 0;
  ia->cacheUsed -= kIndexRecordSize;
  memset(ia->indexCache + ia->cacheUsed, 0, kIndexRecordSize);
  if (cachedHere) {
    cachedHere = false;
    if (flushIndexCache(area) != 0) return fail(MLE_OK);
  }

  --area->messageCount;
  if (area->highestNumber > 0) --area->highestNumber;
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
      ia->nextToRead = ia->firstFrame;
    }
  } else if (area->currentNumber > number) {
    --area->currentNumber;
  }
  updateBaseHeader(area, false);
  if (lockTaken) regionUnlock(area);
  return 0;
}

int16_t indexedAreaLock(MsgArea* area) {
  if (!requireArea(area)) return -1;
  if (area->locked) return 0;
  IndexedArea* ia = indexedData(area);
  // The locked period starts from the files as they are now.
  if (ia->regionDepth == 0 && !reopenIndexedFiles(area)) return -1;
  if (!regionLock(area)) return -1;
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
  return 0;
}

int16_t indexedAreaUnlock(MsgArea* area) {
  if (!requireArea(area)) return -1;
  if (!area->locked) return -1;
  area->locked = 0;
  // Index and base header reach the files before the lock is given up: a
  // program that locks next must not find the index changed and the header
  // (chains, end of file) as it was.
  flushIndexCache(area);
  updateBaseHeader(area, false);
  regionUnlock(area);
  return 0;
}
