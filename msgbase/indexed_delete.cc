// Deleting messages that a caller examined earlier, in lock periods: the
// area scan reads without the lock, and other programs may add, delete and
// renumber meanwhile. Under the lock each message is found again by its id
// and deleted only when the index still names the frame it was read from.
//
// One period marks its messages in the index copy and closes the gaps in one
// pass, so that d deletions from n messages cost O(n + d), not O(n * d); the
// index is written once per period, from the lowest record that changed.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "msgbase/indexed.h"
#include "msgbase/indexed_internal.h"
#include "platform/clock.h"
#include "support/coding.h"

namespace {

uint32_t recordId(const IndexedArea* ia, uint32_t i) {
  return decodeFixed32(ia->indexCache + size_t(i) * kIndexRecordSize + kIrMessageId);
}

uint32_t recordFrame(const IndexedArea* ia, uint32_t i) {
  return decodeFixed32(ia->indexCache + size_t(i) * kIndexRecordSize + kIrFrameOffset);
}

// Finds records by id. Ids grow with every new message and never change, so
// an index in good order is sorted by them and a binary search serves; an
// index that is not (damage, or a program of other habits) is mapped once.
// An id that appears twice names no message that could safely be deleted.
class IdLookup {
 public:
  IdLookup(const IndexedArea* ia, uint32_t count) : ia_(ia), count_(count) {
    for (uint32_t i = 1; i < count && sorted_; ++i) {
      if (recordId(ia, i) <= recordId(ia, i - 1)) sorted_ = false;
    }
    if (sorted_) return;
    for (uint32_t i = 0; i < count; ++i) {
      auto [at, inserted] = map_.emplace(recordId(ia, i), i);
      if (!inserted) at->second = kAmbiguous;
    }
  }

  // The record of `id`, or -1.
  int64_t find(uint32_t id) const {
    if (sorted_) {
      uint32_t low = 0;
      uint32_t high = count_;
      while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (recordId(ia_, mid) < id) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      return low < count_ && recordId(ia_, low) == id ? int64_t(low) : -1;
    }
    auto at = map_.find(id);
    if (at == map_.end() || at->second == kAmbiguous) return -1;
    return at->second;
  }

 private:
  static constexpr uint32_t kAmbiguous = 0xFFFFFFFFu;
  const IndexedArea* ia_;
  uint32_t count_;
  bool sorted_ = true;
  std::unordered_map<uint32_t, uint32_t> map_;
};

// One lock period over items [from, count). Returns the index of the first
// item not handled.
size_t deletePeriod(MsgArea* area, IndexedDeletion* items, size_t from, size_t count,
                    size_t* deleted, bool* committed) {
  *committed = false;
  IndexedArea* ia = indexedData(area);
  if (indexedAreaLock(area) != 0) {
    uint16_t code = msgLibError;
    for (size_t i = from; i < count; ++i) items[i].result = code;
    return count;
  }
  int64_t started = platform::steadyMilliseconds();
  uint32_t n = area->messageCount;
  if (uint64_t(n) * kIndexRecordSize > ia->cacheUsed) n = ia->cacheUsed / kIndexRecordSize;
  IdLookup lookup(ia, n);
  std::vector<bool> dead(n, false);
  uint32_t lowest = n;
  size_t marked = 0;
  size_t i = from;
  // Items are taken a batch at a time, their frame headers read together;
  // a batch never holds more than the period has room for.
  struct Candidate {
    size_t item;
    uint32_t record;
  };
  std::vector<Candidate> batch;
  FrameBatch& frames = ia->periodFrames;
  bool timeUp = false;
  while (i < count && marked < kDeletionsPerPeriod && !timeUp) {
    batch.clear();
    for (; i < count && batch.size() < kDeletionsPerPeriod - marked; ++i) {
      if (i > from && (i - from) % 16 == 0 &&
          platform::steadyMilliseconds() - started > kPeriodMilliseconds) {
        timeUp = true;
        break;
      }
      IndexedDeletion& item = items[i];
      int64_t r = item.messageId == 0 ? -1 : lookup.find(item.messageId);
      if (r < 0 || recordFrame(ia, uint32_t(r)) != item.frameOffset) {
        item.result = MLE_NOT_FOUND;
        continue;
      }
      batch.push_back({i, uint32_t(r)});
      // The neighbours too: the survivors around a gap are joined when the
      // period ends, and are read now along with the frames between them.
      frames.add(item.frameOffset);
      if (r > 0) frames.add(recordFrame(ia, uint32_t(r - 1)));
      if (r + 1 < n) frames.add(recordFrame(ia, uint32_t(r + 1)));
    }
    frames.read(area);
    for (const Candidate& c : batch) {
      IndexedDeletion& item = items[c.item];
      if (dead[c.record]) {
        item.result = MLE_NOT_FOUND;
        continue;
      }
      const FrameBatch::Entry* frame = frames.find(item.frameOffset);
      if (frame == nullptr || frame->header.frameType != FRAME_MSG) {
        item.result = MLE_BAD_FILE;
        continue;
      }
      dead[c.record] = true;
      lowest = std::min(lowest, c.record);
      ia->pendingFree.push_back(item.frameOffset);
      item.result = MLE_OK;
      ++marked;
    }
  }

  if (marked > 0) {
    // The gaps close in one pass; the records behind the last message are
    // zeroed, the index file keeps its length.
    // Each run of deleted messages leaves two survivors to be joined.
    uint32_t write = lowest;
    uint32_t before = lowest > 0 ? recordFrame(ia, lowest - 1) : 0;
    bool inGap = false;
    for (uint32_t r = lowest; r < n; ++r) {
      if (dead[r]) {
        inGap = true;
        continue;
      }
      if (inGap) ia->pendingJoins.emplace_back(before, recordFrame(ia, r));
      inGap = false;
      before = recordFrame(ia, r);
      if (write != r) {
        memcpy(ia->indexCache + size_t(write) * kIndexRecordSize,
               ia->indexCache + size_t(r) * kIndexRecordSize, kIndexRecordSize);
      }
      ++write;
    }
    if (inGap) ia->pendingJoins.emplace_back(before, 0);
    memset(ia->indexCache + size_t(write) * kIndexRecordSize, 0,
           size_t(n - write) * kIndexRecordSize);
    uint32_t start = lowest * uint32_t(kIndexRecordSize);
    uint32_t end = n * uint32_t(kIndexRecordSize);
    if (start < ia->dirtyStart) ia->dirtyStart = start;
    if (end > ia->dirtyEnd) ia->dirtyEnd = end;
    area->messageCount -= uint32_t(marked);
    area->highestNumber = area->messageCount;
    ia->headerPending = true;
    // The reading position named frames that are going; it starts again.
    area->currentNumber = 0;
    ia->currentFrame = 0;
    ia->prevToRead = 0;
    ia->nextToRead = write > 0 ? recordFrame(ia, 0) : 0;
  }
  if (indexedAreaUnlock(area) != 0) {
    // The index may not hold the change: none of these counts as deleted.
    for (size_t k = from; k < i; ++k) {
      if (items[k].result == MLE_OK) items[k].result = MLE_BAD_FILE;
    }
    return i;
  }
  *deleted += marked;
  *committed = true;
  return i;
}

}  // namespace

size_t indexedDeleteExamined(MsgArea* area, IndexedDeletion* items, size_t count,
                             uint32_t resumeAfterId, uint32_t* resumeNumber) {
  if (!requireArea(area) || area->type != AREA_INDEXED) {
    for (size_t i = 0; i < count; ++i) items[i].result = MLE_BAD_HANDLE;
    return 0;
  }
  IndexedArea* ia = indexedData(area);
  size_t deleted = 0;
  for (size_t from = 0; from < count;) {
    // What the read-ahead holds was read before the period, keyed by the
    // numbers of then. When nothing but the period came between (its lock
    // and its unlock, on the same handles), the numbers behind the messages
    // it deleted moved down by as many, and the read-ahead follows them
    // instead of reading everything again; each message it hands over is
    // still checked against the record of its number, so that one another
    // program replaced or moved meanwhile is read afresh.
    const uint32_t generation = ia->viewGeneration;
    const bool aheadCurrent = ia->ahead && ia->aheadGeneration == generation;
    const int dataFile = ia->dataFile;
    const int indexFile = ia->indexFile;
    const size_t before = deleted;
    bool committed = false;
    from = deletePeriod(area, items, from, count, &deleted, &committed);
    if (aheadCurrent && committed && ia->ahead && ia->viewGeneration == generation + 2 &&
        ia->dataFile == dataFile && ia->indexFile == indexFile &&
        ia->ahead->renumber(uint32_t(deleted - before), area->messageCount)) {
      ia->aheadGeneration = ia->viewGeneration;
    }
  }
  if (resumeNumber != nullptr) {
    // Without the lock: the number only tells a walk where to go on.
    uint32_t low = 0;
    uint32_t high = area->messageCount;
    IndexRecord r;
    while (low < high) {
      uint32_t mid = low + (high - low) / 2;
      if (indexRecordAt(area, mid, &r) && r.messageId != 0 && r.messageId <= resumeAfterId) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    *resumeNumber = low;
  }
  return deleted;
}
