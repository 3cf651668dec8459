/*
 * Opens the data and index files of an indexed base for reading and turns the inconsistencies it
 * finds into report lines and a count. run() decodes the base header first, since the frame header
 * size stored there is the step and the divisor of later passes. Two chain walks then fill the
 * lists of message and free frames, and the overlap, index and orphan passes compare these lists
 * with each other and with the files, so the walks must come first. A walk that meets damage may
 * leave a shorter list, and the later passes still run on it.
 */
#include "msgbase/indexed_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_format.h"
#include "platform/file.h"
#include "support/coding.h"

namespace {

// Serves a single run: the counter, lists and handles start empty and run() does not reset them,
// so a second base needs a new Checker.
class Checker {
 public:
  explicit Checker(std::string* report) : report_(report) {}
  ~Checker() {
    if (data_ >= 0) platform::closeFile(data_);
    if (index_ >= 0) platform::closeFile(index_);
  }

  int run(const char* basePath);

 private:
  struct Frame {
    uint32_t offset;
    FrameHeader header;
  };

  void problem(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool readAt(int handle, int64_t offset, void* buffer, size_t count);
  // Walks one chain from `first`; false when it ends early (damage).
  void walk(const char* name, uint32_t first, uint32_t last, uint16_t type,
            std::vector<Frame>* frames);
  void checkOverlaps();
  void checkIndex();
  // Frames lie one behind the other; one that neither chain reaches is space
  // a killed program left behind (a repair gives it to the free chain).
  void checkOrphans();

  std::string* report_;
  int problems_ = 0;
  int data_ = -1;
  int index_ = -1;
  int64_t dataLength_ = 0;
  int64_t indexLength_ = 0;
  BaseHeaderFields base_;
  // In chain order, which checkIndex() relies on: element i is compared with index record i.
  std::vector<Frame> messages_;
  std::vector<Frame> free_;
};

void Checker::problem(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  // Text beyond 255 characters is cut here; the newline is added outside the buffer, so a cut line
  // still ends in one.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  report_->append(line);
  report_->push_back('\n');
  ++problems_;
}

bool Checker::readAt(int handle, int64_t offset, void* buffer, size_t count) {
  // A short read counts as failure, so callers decode a buffer only when it was filled completely.
  return platform::seekFile(handle, offset, platform::Whence::kStart) == offset &&
         platform::readFile(handle, buffer, count) == long(count);
}

int Checker::run(const char* basePath) {
  if (basePath == nullptr || strlen(basePath) > kMaxBaseNameLength) {
    problem("base name longer than %zu characters", kMaxBaseNameLength);
    return problems_;
  }
  char name[kBaseNameSize + 8];
  snprintf(name, sizeof name, "%s.ibd", basePath);
  data_ = platform::openFile(name, platform::Access::kRead);
  if (data_ < 0) problem("data file %s cannot be opened", name);
  snprintf(name, sizeof name, "%s.ibi", basePath);
  index_ = platform::openFile(name, platform::Access::kRead);
  if (index_ < 0) problem("index file %s cannot be opened", name);
  // Both opens are tried before giving up, so a base with neither file yields two problems.
  if (data_ < 0 || index_ < 0) return problems_;
  dataLength_ = platform::fileLength(data_);
  indexLength_ = platform::fileLength(index_);

  unsigned char header[kBaseHeaderSize];
  if (dataLength_ < int64_t(kBaseHeaderSize) || !readAt(data_, 0, header, sizeof header)) {
    problem("data file of %lld bytes holds no base header", (long long)dataLength_);
    return problems_;
  }
  decodeBaseHeader(header, &base_);
  // Reported without ending the run: the passes below start from the constant kBaseHeaderSize and
  // do not use this field.
  if (base_.headerLength != kBaseHeaderSize) {
    problem("base header: header length %u, not %zu", base_.headerLength, kBaseHeaderSize);
  }
  // A smaller size ends the run, because walk() divides by it and the passes step by it. A larger
  // one is accepted: the known part of each frame header is decoded and the stored size tells
  // where the contents begin.
  if (base_.frameHeaderSize < kFrameHeaderSize) {
    problem("base header: frame header size %u is below %zu", base_.frameHeaderSize,
            kFrameHeaderSize);
    return problems_;
  }
  // A deletion renumbers the messages behind it, so numbers have no gaps and the highest equals
  // the count.
  if (base_.messageCount != base_.highestNumber) {
    problem("base header: message count %u but highest number %u", base_.messageCount,
            base_.highestNumber);
  }
  if (base_.endOffset < kBaseHeaderSize || int64_t(base_.endOffset) > dataLength_) {
    problem("base header: end offset %u outside the data file (%lld bytes)", base_.endOffset,
            (long long)dataLength_);
  }
  if (base_.nextId == 0) problem("base header: next id is 0");
  for (size_t at = kBhReserved2; at < kBaseHeaderSize; ++at) {
    if (header[at] != 0) {
      problem("base header: reserved byte %zu is not zero", at);
      break;
    }
  }

  walk("message", base_.firstFrame, base_.lastFrame, FRAME_MSG, &messages_);
  walk("free", base_.firstFree, base_.lastFree, FRAME_FREE, &free_);
  checkOverlaps();
  checkIndex();
  checkOrphans();
  return problems_;
}

// Steps through the data file by frame lengths, ignoring the links, and looks up each offset among
// those the walks collected. Frames that a broken-off walk did not reach can therefore be reported
// here too.
void Checker::checkOrphans() {
  std::unordered_set<uint32_t> inChain;
  for (const Frame& f : messages_) inChain.insert(f.offset);
  for (const Frame& f : free_) inChain.insert(f.offset);
  int64_t at = kBaseHeaderSize;
  while (at + int64_t(base_.frameHeaderSize) <= dataLength_) {
    unsigned char bytes[kFrameHeaderSize];
    FrameHeader f;
    if (!readAt(data_, at, bytes, sizeof bytes)) break;
    decodeFrameHeader(bytes, &f);
    // Summed in 64 bits, so a damaged length near 4 GiB cannot wrap and send the scan backwards.
    int64_t end = at + base_.frameHeaderSize + int64_t(f.frameLength);
    if (f.frameId != kFrameIdentity || end > dataLength_) {
      // Before the end offset this is damage; behind it the bytes count as unused tail and the
      // scan ends quietly. Either way there is no length to step by, so it stops.
      if (at < int64_t(base_.endOffset)) {
        problem("data file: no whole frame at %lld, before the end offset %u", (long long)at,
                base_.endOffset);
      }
      return;
    }
    if (inChain.count(uint32_t(at)) == 0) problem("frame %lld is in no chain", (long long)at);
    at = end;
  }
}

void Checker::walk(const char* name, uint32_t first, uint32_t last, uint16_t type,
                   std::vector<Frame>* frames) {
  if ((first == 0) != (last == 0)) {
    problem("%s chain: first frame %u but last frame %u", name, first, last);
  }
  std::unordered_set<uint32_t> seen;
  uint32_t previous = 0;
  // Every frame takes at least its header, so no sound chain is longer.
  uint64_t bound = uint64_t(dataLength_) / base_.frameHeaderSize + 1;
  for (uint32_t at = first; at != 0; ) {
    // The set catches a repeated offset. The bound stops a chain of distinct but overlapping
    // frames, which could be far longer than the file has room for, and gives the same text.
    if (!seen.insert(at).second || seen.size() > bound) {
      problem("%s chain loops back to frame %u", name, at);
      return;
    }
    unsigned char bytes[kFrameHeaderSize];
    if (at < kBaseHeaderSize || int64_t(at) + base_.frameHeaderSize > dataLength_ ||
        !readAt(data_, at, bytes, sizeof bytes)) {
      problem("%s chain: frame %u lies outside the data file", name, at);
      return;
    }
    Frame frame{at, {}};
    decodeFrameHeader(bytes, &frame.header);
    const FrameHeader& f = frame.header;
    // Without the identity the decoded links cannot be relied on, so the walk ends. The problems
    // found further down are reported while the walk goes on.
    if (f.frameId != kFrameIdentity) {
      problem("%s chain: frame %u has a wrong frame id %08X", name, at, f.frameId);
      return;
    }
    if (f.prevFrame != previous) {
      problem("%s chain: frame %u links back to %u, not %u", name, at, f.prevFrame, previous);
    }
    if (f.frameType != type) {
      problem("%s chain: frame %u has frame type %u", name, at, f.frameType);
    }
    int64_t end = int64_t(at) + base_.frameHeaderSize + f.frameLength;
    if (end > dataLength_ || end > int64_t(base_.endOffset)) {
      problem("%s chain: frame %u of %u bytes passes the end of the data", name, at,
              f.frameLength);
    }
    if (type == FRAME_MSG) {
      // Added in 64 bits, so a control length near the 32-bit limit cannot wrap to a small sum and
      // pass.
      if (uint64_t(f.messageLength) < uint64_t(kMsgHeaderSize) + f.controlLength) {
        problem("message frame %u: message length %u below header and control (%u)", at,
                f.messageLength, f.controlLength);
      }
      if (f.messageLength > f.frameLength) {
        problem("message frame %u: message length %u exceeds frame length %u", at,
                f.messageLength, f.frameLength);
      }
    }
    frames->push_back(frame);
    previous = at;
    at = f.nextFrame;
  }
  // previous is still 0 when no frame was visited, which agrees with the last field of an empty
  // chain.
  if (previous != last) {
    problem("%s chain ends at frame %u, the base header names %u", name, previous, last);
  }
}

void Checker::checkOverlaps() {
  std::vector<Frame> all = messages_;
  all.insert(all.end(), free_.begin(), free_.end());
  std::sort(all.begin(), all.end(),
            [](const Frame& a, const Frame& b) { return a.offset < b.offset; });
  // Comparing neighbours is enough to detect an overlap: a frame reaching a later one must also
  // reach the one between. Equal offsets come from different chains, as walk() refuses repeats
  // within one.
  for (size_t i = 1; i < all.size(); ++i) {
    const Frame& a = all[i - 1];
    int64_t end = int64_t(a.offset) + base_.frameHeaderSize + a.header.frameLength;
    if (a.offset == all[i].offset) {
      problem("frame %u is in both chains", a.offset);
    } else if (end > int64_t(all[i].offset)) {
      problem("frames %u and %u overlap", a.offset, all[i].offset);
    }
  }
}

void Checker::checkIndex() {
  if (indexLength_ % int64_t(kIndexRecordSize) != 0) {
    problem("index file of %lld bytes is not made of whole records", (long long)indexLength_);
  }
  uint64_t records = uint64_t(indexLength_) / kIndexRecordSize;
  uint64_t indexed = 0;
  // Counts records up to the first whose frame offset is 0. Zeroed records at the end are normal,
  // since a deletion clears them without shortening the file.
  for (; indexed < records; ++indexed) {
    unsigned char bytes[kIndexRecordSize];
    if (!readAt(index_, int64_t(indexed * kIndexRecordSize), bytes, sizeof bytes) ||
        decodeFixed32(bytes + kIrFrameOffset) == 0) {
      break;
    }
  }
  if (indexed != base_.messageCount) {
    problem("the index holds %llu messages, the base header counts %u",
            (unsigned long long)indexed, base_.messageCount);
  }
  if (messages_.size() != base_.messageCount) {
    problem("message chain holds %zu messages, the base header counts %u", messages_.size(),
            base_.messageCount);
  }
  if (records < base_.messageCount) {
    problem("index holds %llu records, the base header counts %u messages",
            (unsigned long long)records, base_.messageCount);
  }
  uint32_t previousId = 0;
  for (uint64_t i = 0; i < records; ++i) {
    unsigned char bytes[kIndexRecordSize];
    if (!readAt(index_, int64_t(i * kIndexRecordSize), bytes, sizeof bytes)) {
      problem("index record %llu cannot be read", (unsigned long long)i);
      return;
    }
    IndexRecord r;
    decodeIndexRecord(bytes, &r);
    unsigned long long n = i + 1;
    if (i >= base_.messageCount) {
      if (r.frameOffset != 0 || r.messageId != 0 || r.toHash != 0) {
        problem("index record %llu lies behind the last message and is not empty", n - 1);
      }
      continue;
    }
    if (i < messages_.size() && r.frameOffset != messages_[i].offset) {
      problem("message %llu: index names frame %u, the message chain frame %u", n,
              r.frameOffset, messages_[i].offset);
    }
    // Ids must rise strictly: indexedDeleteExamined() finds its resume number by a binary search
    // over them.
    if (r.messageId == 0 || r.messageId <= previousId) {
      problem("message %llu: id %u does not follow id %u", n, r.messageId, previousId);
    }
    if (r.messageId >= base_.nextId) {
      problem("message %llu: id %u is not below the next id %u", n, r.messageId, base_.nextId);
    }
    previousId = r.messageId;
    // The message header is read only where index and chain agree, so the offset is one that
    // walk() accepted.
    if (i < messages_.size() && r.frameOffset == messages_[i].offset) {
      unsigned char stored[kMsgHeaderSize];
      if (!readAt(data_, int64_t(r.frameOffset) + base_.frameHeaderSize, stored,
                  sizeof stored)) {
        problem("message %llu: header cannot be read", n);
        continue;
      }
      MsgHeader h;
      decodeMsgHeader(stored, &h);
      // The stored name may fill its field; nameHash() gets just a pointer and needs the
      // terminator.
      h.toName[sizeof h.toName - 1] = 0;
      uint32_t hash = nameHash(h.toName);
      // The index keeps the received flag as a bit of the hash, so a flag that differs from the
      // attribute also shows up as a hash mismatch.
      if ((h.attributes & AttrReceived) != 0) hash |= kHashReceivedBit;
      if (hash != r.toHash) {
        problem("message %llu: name hash %08X, the header gives %08X", n, r.toHash, hash);
      }
    }
  }
}

}  // namespace

int checkIndexedArea(const char* basePath, std::string* report) {
  Checker checker(report);
  return checker.run(basePath);
}
