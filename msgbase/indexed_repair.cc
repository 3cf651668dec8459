/*
 * Rebuilds an indexed base from what its two files still hold, letting the index decide which
 * messages exist. run() walks the data file into frames_, notes where the old chains led, filters
 * the index records into kept_, then writes the index, the frame links and the base header in that
 * order. Each step reads what earlier ones stored, so they can't be reordered freely. Index, frame
 * headers and base header are written only where they differ, so a sound base stays untouched.
 */
#include "msgbase/indexed_repair.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_internal.h"
#include "platform/file.h"
#include "support/coding.h"

namespace {

class Repair {
 public:
  Repair(MsgArea* area, std::string* report)
      : area_(area), ia_(indexedData(area)), report_(report) {}
  int run();

 private:
  struct Kept {
    IndexRecord record;
    uint32_t position;  // its record number before the repair
  };

  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool readAt(int handle, int64_t offset, void* buffer, size_t count) const;
  bool whole(uint32_t offset, const FrameHeader& f) const;
  void walkFrames();
  std::unordered_set<uint32_t> chainFrom(uint32_t first) const;
  bool keepRecords(const std::vector<unsigned char>& index, uint64_t records);
  bool writeIndex(std::vector<unsigned char>* index, uint64_t records);
  void relink(const std::vector<uint32_t>& order, uint16_t type, int* rewritten);

  MsgArea* area_;
  IndexedArea* ia_;
  std::string* report_;
  int changes_ = 0;
  int64_t dataLength_ = 0;
  int64_t walkEnd_ = kBaseHeaderSize;
  BaseHeaderFields disk_;
  std::map<uint32_t, FrameHeader> frames_;  // every whole frame found, by offset
  std::unordered_set<uint32_t> walked_;     // those found by the walk
  std::vector<Kept> kept_;
};

// Counts as well as reports, so it is called for findings only; the failure messages in run() go
// straight to report_ and leave the count alone. A line longer than 255 characters is cut.
void Repair::note(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  report_->append(line);
  report_->push_back('\n');
  ++changes_;
}

bool Repair::readAt(int handle, int64_t offset, void* buffer, size_t count) const {
  return platform::seekFile(handle, offset, platform::Whence::kStart) == offset &&
         platform::readFile(handle, buffer, count) == long(count);
}

// The sum is taken in 64 bits because frameLength may come from damaged bytes. With offset 256, a
// 28-byte header and length 0xFFFFFFF0, 32-bit arithmetic would wrap to 268 and seem to fit.
bool Repair::whole(uint32_t offset, const FrameHeader& f) const {
  return offset >= kBaseHeaderSize && f.frameId == kFrameIdentity &&
         int64_t(offset) + ia_->frameHeaderSize + int64_t(f.frameLength) <= dataLength_;
}

// Frames lie one behind the other from the end of the base header (a frame
// that absorbed free neighbours carries their old headers in its body). The
// walk stops at the first place that holds no whole frame: what follows is
// the tail of a write that did not finish, or damage.
void Repair::walkFrames() {
  int64_t at = kBaseHeaderSize;
  // The second bound keeps each offset within the 32 bits that index records and chain links can
  // hold, so the casts below lose nothing.
  while (at + int64_t(ia_->frameHeaderSize) <= dataLength_ && at <= int64_t(0xFFFFFFFFu)) {
    unsigned char bytes[kFrameHeaderSize];
    FrameHeader f;
    if (!readAt(ia_->dataFile, at, bytes, sizeof bytes)) break;
    decodeFrameHeader(bytes, &f);
    if (!whole(uint32_t(at), f)) break;
    frames_[uint32_t(at)] = f;
    walked_.insert(uint32_t(at));
    // With 28-byte headers a frame at 256 of length 338 puts the next one at 256 + 28 + 338 = 622.
    at += ia_->frameHeaderSize + int64_t(f.frameLength);
  }
  walkEnd_ = at;
}

// Collects the offsets reached by following nextFrame links. A link to 0, to a place that is no
// known frame, or back to a frame already seen ends it, so a looping chain terminates.
std::unordered_set<uint32_t> Repair::chainFrom(uint32_t first) const {
  std::unordered_set<uint32_t> seen;
  for (uint32_t at = first; at != 0 && seen.size() <= frames_.size();) {
    auto it = frames_.find(at);
    if (it == frames_.end() || !seen.insert(at).second) break;
    at = it->second.nextFrame;
  }
  return seen;
}

// Tests the records in file order and puts the survivors into kept_. Where two records share an id
// or a frame the earlier one wins, since the sets fill as the loop goes.
bool Repair::keepRecords(const std::vector<unsigned char>& index, uint64_t records) {
  std::unordered_set<uint32_t> ids;
  std::unordered_set<uint32_t> offsets;
  for (uint64_t i = 0; i < records; ++i) {
    IndexRecord r;
    decodeIndexRecord(index.data() + i * kIndexRecordSize, &r);
    unsigned long long n = i + 1;
    if (r.frameOffset == 0) {
      // An all-zero record is passed over in silence: writeIndex() leaves such records behind the
      // last message, and a later repair must not count them as changes.
      if (r.messageId != 0 || r.toHash != 0) note("index record %llu names no frame: dropped", n);
      continue;
    }
    auto it = frames_.find(r.frameOffset);
    FrameHeader f;
    if (it != frames_.end()) {
      f = it->second;
    } else {
      // A frame beyond the place the walk stopped is still kept when whole.
      unsigned char bytes[kFrameHeaderSize];
      if (!readAt(ia_->dataFile, r.frameOffset, bytes, sizeof bytes)) f.frameId = 0;
      if (f.frameId != 0) decodeFrameHeader(bytes, &f);
      if (!whole(r.frameOffset, f)) {
        note("message %llu (id %u): frame %u is not a whole frame: record dropped", n, r.messageId,
             r.frameOffset);
        continue;
      }
      // Stored so that relink() and the end offset find this header later. It isn't added to
      // walked_, which is how run() recognises such a frame.
      frames_[r.frameOffset] = f;
    }
    // The message length covers header, control information and text. A damaged control length is
    // why this is 64-bit: 0xFFFFFFF0 plus a 238-byte header would wrap to 222 and pass as small.
    if (f.messageLength < uint64_t(kMsgHeaderSize) + f.controlLength ||
        f.messageLength > f.frameLength) {
      note("message %llu (id %u): frame %u holds no whole message: record dropped", n,
           r.messageId, r.frameOffset);
      continue;
    }
    if (!ids.insert(r.messageId).second) {
      note("message %llu: id %u is in the index twice: the second record dropped", n, r.messageId);
      continue;
    }
    if (!offsets.insert(r.frameOffset).second) {
      note("message %llu (id %u): frame %u is named twice: the second record dropped", n,
           r.messageId, r.frameOffset);
      continue;
    }
    if (f.frameType != FRAME_MSG) {
      note("message %llu (id %u): frame %u was marked free, its message is kept", n, r.messageId,
           r.frameOffset);
    }
    kept_.push_back({r, uint32_t(i)});
  }
  // Ids grow with every new message: their order is the order of arrival.
  bool ordered = std::is_sorted(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
    return a.record.messageId < b.record.messageId;
  });
  if (!ordered) {
    std::stable_sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
      return a.record.messageId < b.record.messageId;
    });
    note("index: records put back in the order of their ids");
  }
  int hashes = 0;
  for (Kept& k : kept_) {
    unsigned char stored[kMsgHeaderSize];
    if (!readAt(ia_->dataFile, int64_t(k.record.frameOffset) + ia_->frameHeaderSize, stored,
                sizeof stored)) {
      continue;
    }
    MsgHeader h;
    decodeMsgHeader(stored, &h);
    // A damaged name may fill its whole field, and nameHash() needs a NUL to stop at.
    h.toName[sizeof h.toName - 1] = 0;
    uint32_t hash = nameHash(h.toName);
    if ((h.attributes & AttrReceived) != 0) hash |= kHashReceivedBit;
    if (hash != k.record.toHash) {
      k.record.toHash = hash;
      ++hashes;
    }
  }
  if (hashes > 0) note("index: %d name hashes made to match their headers", hashes);
  return true;
}

// Keeps the number of whole records in the file: the kept ones move to the front and the rest
// become zero, so no old record remains behind them. Ids 1, 3, 3 become 1, 3 and an empty record.
bool Repair::writeIndex(std::vector<unsigned char>* index, uint64_t records) {
  std::vector<unsigned char> fresh(size_t(records * kIndexRecordSize), 0);
  for (size_t k = 0; k < kept_.size(); ++k) {
    encodeIndexRecord(kept_[k].record, fresh.data() + k * kIndexRecordSize);
  }
  if (fresh == *index) return true;
  size_t from = 0;
  while (from < fresh.size() && fresh[from] == (*index)[from]) ++from;
  // Goes back to the start of the record with the first difference: byte 17 with 12-byte records
  // gives 12, and the note then names message 2.
  from -= from % kIndexRecordSize;
  if (platform::seekFile(ia_->indexFile, int64_t(from), platform::Whence::kStart) !=
          int64_t(from) ||
      platform::writeFile(ia_->indexFile, fresh.data() + from, fresh.size() - from) !=
          long(fresh.size() - from)) {
    return false;
  }
  platform::commitFile(ia_->indexFile);
  note("index: rewritten from message %zu on, %zu messages", from / kIndexRecordSize + 1,
       kept_.size());
  *index = fresh;
  return true;
}

// Makes the offsets in order a doubly linked chain with 0 at both ends. For 256, 622, 900 the
// middle frame gets prev 256 and next 900. Frames already right are skipped, which saves the write
// and keeps the count at 0.
void Repair::relink(const std::vector<uint32_t>& order, uint16_t type, int* rewritten) {
  for (size_t k = 0; k < order.size(); ++k) {
    FrameHeader& f = frames_[order[k]];
    uint32_t prev = k > 0 ? order[k - 1] : 0;
    uint32_t next = k + 1 < order.size() ? order[k + 1] : 0;
    if (f.prevFrame == prev && f.nextFrame == next && f.frameType == type) continue;
    f.prevFrame = prev;
    f.nextFrame = next;
    f.frameType = type;
    writeFrameHeader(area_, order[k], &f);
    ++*rewritten;
  }
}

int Repair::run() {
  unsigned char header[kBaseHeaderSize];
  if (!readAt(ia_->dataFile, 0, header, sizeof header)) {
    report_->append("the data file holds no base header\n");
    return -1;
  }
  decodeBaseHeader(header, &disk_);
  // The area was opened before the lock was taken, so its view of the header may be stale and is
  // replaced by what the file holds now.
  memcpy(ia_->savedHeader, header, kBaseHeaderSize);
  loadBaseHeader(header, area_);
  dataLength_ = platform::fileLength(ia_->dataFile);
  int64_t indexLength = platform::fileLength(ia_->indexFile);
  if (dataLength_ < 0 || indexLength < 0) {
    report_->append("the files cannot be measured\n");
    return -1;
  }
  // Rounds down: 31 bytes are 2 records of 12, and the odd 7 are neither read nor rewritten.
  uint64_t records = uint64_t(indexLength) / kIndexRecordSize;
  std::vector<unsigned char> index(size_t(records * kIndexRecordSize));
  if (!index.empty() && !readAt(ia_->indexFile, 0, index.data(), index.size())) {
    report_->append("the index file cannot be read\n");
    return -1;
  }

  walkFrames();
  // Both old chains are followed before relink() overwrites the links in frames_. They only decide
  // whether a freed frame gets a note and how it is worded.
  std::unordered_set<uint32_t> oldMessages = chainFrom(disk_.firstFrame);
  std::unordered_set<uint32_t> oldFree = chainFrom(disk_.firstFree);
  keepRecords(index, records);

  // The index first: from here on it names only whole message frames.
  if (!writeIndex(&index, records)) {
    report_->append("the index cannot be written\n");
    return -1;
  }

  // Then the chains: the messages in index order, every other frame free.
  std::vector<uint32_t> messages;
  std::unordered_set<uint32_t> isMessage;
  for (const Kept& k : kept_) {
    messages.push_back(k.record.frameOffset);
    isMessage.insert(k.record.frameOffset);
  }
  // A record may name a frame the walk did not find as such (inside another
  // frame's body): that frame is then left in no chain, so that reusing it
  // can never overwrite the message.
  std::unordered_set<uint32_t> covering;
  for (uint32_t offset : messages) {
    if (walked_.count(offset) != 0) continue;
    // Steps back to the nearest walked frame before offset; one is enough, as walked frames don't
    // overlap. If a walked frame at 256 ends at 1284 and a record names 600, the frame at 256 is
    // covering.
    auto it = frames_.upper_bound(offset);
    while (it != frames_.begin()) {
      --it;
      if (walked_.count(it->first) == 0) continue;
      if (int64_t(it->first) + ia_->frameHeaderSize + it->second.frameLength > int64_t(offset)) {
        covering.insert(it->first);
      }
      break;
    }
  }
  std::vector<uint32_t> free;
  // The map runs by ascending offset, so the rebuilt free chain follows the order of the file. A
  // covering frame that is itself a message is caught by the first test and stays in the message
  // chain.
  for (const auto& [offset, f] : frames_) {
    if (isMessage.count(offset) != 0) continue;
    if (covering.count(offset) != 0) {
      note("frame %u holds a frame an index record names: left out of both chains", offset);
      continue;
    }
    free.push_back(offset);
    if (oldFree.count(offset) == 0) {
      note("frame %u, %s, given to the free chain", offset,
           oldMessages.count(offset) != 0 ? "in the message chain but in no index record"
                                          : "in no chain");
    }
  }
  int rewritten = 0;
  relink(messages, FRAME_MSG, &rewritten);
  int freeRewritten = 0;
  relink(free, FRAME_FREE, &freeRewritten);
  if (rewritten > 0) note("message chain: %d frame headers relinked", rewritten);
  if (freeRewritten > 0) note("free chain: %d frame headers relinked", freeRewritten);
  platform::flushFile(ia_->dataFile);

  // The base header last.
  uint32_t count = uint32_t(kept_.size());
  uint32_t maxId = 0;
  // The walk's end already takes in the frames it found, free ones too; a kept frame behind that
  // point pushes it further.
  int64_t end = walkEnd_;
  for (const Kept& k : kept_) {
    maxId = std::max(maxId, k.record.messageId);
    const FrameHeader& f = frames_[k.record.frameOffset];
    end = std::max<int64_t>(end, int64_t(k.record.frameOffset) + ia_->frameHeaderSize +
                                     f.frameLength);
  }
  BaseHeaderFields want = disk_;
  want.messageCount = want.highestNumber = count;
  want.firstFrame = messages.empty() ? 0 : messages.front();
  want.lastFrame = messages.empty() ? 0 : messages.back();
  want.firstFree = free.empty() ? 0 : free.front();
  want.lastFree = free.empty() ? 0 : free.back();
  want.endOffset = uint32_t(std::min<int64_t>(end, 0xFFFFFFFFu));
  // Raised but never lowered here, so a next id already ahead of the kept messages survives: ids
  // up to 5 turn a stored 4 into 6 and leave a stored 9 alone.
  if (want.nextId <= maxId) want.nextId = maxId + 1;
  if (want.nextId == 0) want.nextId = 1;
  struct Field {
    const char* name;
    uint32_t was;
    uint32_t now;
  };
  bool headerChanged = false;
  for (const Field& f : {Field{"message count", disk_.messageCount, want.messageCount},
                         Field{"highest number", disk_.highestNumber, want.highestNumber},
                         Field{"first frame", disk_.firstFrame, want.firstFrame},
                         Field{"last frame", disk_.lastFrame, want.lastFrame},
                         Field{"first free frame", disk_.firstFree, want.firstFree},
                         Field{"last free frame", disk_.lastFree, want.lastFree},
                         Field{"end offset", disk_.endOffset, want.endOffset},
                         Field{"next id", disk_.nextId, want.nextId}}) {
    if (f.was == f.now) continue;
    note("base header: %s %u, now %u", f.name, f.was, f.now);
    headerChanged = true;
  }
  if (headerChanged) {
    encodeBaseHeader(want, ia_->savedHeader);
    loadBaseHeader(ia_->savedHeader, area_);
    if (writeBaseHeader(area_) != 0) {
      report_->append("the base header cannot be written\n");
      return -1;
    }
  }
  return changes_;
}

}  // namespace

int repairIndexedArea(const char* basePath, std::string* report) {
  MsgArea* area = areaOpen(basePath, AO_EXISTING, AREA_INDEXED);
  if (area == nullptr) {
    report->append("the base cannot be opened\n");
    return -1;
  }
  int result;
  if (!regionLock(area)) {
    report->append("another program kept the base locked\n");
    result = -1;
  } else {
    // Runs only with the lock held, so programs that take the same lock can't change the files
    // between its reads and its writes.
    Repair repair(area, report);
    result = repair.run();
    regionUnlock(area);
  }
  // Everything is written; closing must not merge an older view over it.
  indexedData(area)->headerPending = false;
  area->ops.areaClose(area);
  return result;
}
