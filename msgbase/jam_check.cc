/*
 * Reads a JAM base read-only and reports its damage as lines of text, returning how many problems
 * it found. A Checker holds the three file handles, their lengths and the running counts; its run
 * opens the files, validates the base header, then walks the index in chunks and passes the
 * non-empty records to checkMessage. That step also collects the byte range of the headers it
 * could measure, which checkOverlaps compares once the walk is over. Problems go to one string and
 * are counted, while notes go to another and leave the result unchanged.
 */
#include "msgbase/jam_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "msgbase/jam_format.h"
#include "platform/file.h"

namespace {

// Index records are read this many at a time.
constexpr size_t kIndexChunk = 4096;

// Good for one run: the handles are overwritten by run and closed only in the destructor, and the
// counts are never reset.
class Checker {
 public:
  // Both strings are borrowed and must outlive the checker. They are appended to, so text already
  // in them stays.
  Checker(std::string* report, std::string* notes) : report_(report), notes_(notes) {}
  ~Checker() {
    for (int h : {header_, text_, index_}) {
      if (h >= 0) platform::closeFile(h);
    }
  }

  int run(const char* basePath);

 private:
  struct Extent {
    // The range is half open: `end` is the first byte after the subfields, kept in 64 bits because
    // it is a sum of 32-bit values.
    uint32_t offset;
    uint64_t end;
    uint32_t number;
  };

  // The format attribute counts the implicit `this` as argument 1, so the format string is 2 and
  // the variable arguments start at 3.
  void problem(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool readAt(int handle, int64_t offset, void* buffer, size_t count);
  // Checks the header record `number` points to; true when it reads whole.
  bool checkMessage(uint32_t number, const JamIndexRecord& record);
  void checkOverlaps();

  std::string* report_;
  std::string* notes_;
  int problems_ = 0;
  int header_ = -1, text_ = -1, index_ = -1;
  int64_t headerLength_ = 0, textLength_ = 0, indexLength_ = 0;
  uint32_t deleted_ = 0;
  std::vector<Extent> extents_;
  // The file names without their folders, for the report.
  std::string headerFile_, textFile_, indexFile_;
};

// Cuts after the last backslash, slash or colon, so "C:net.jhr" gives "net.jhr" just as a full
// path would; a name without any of them comes back whole.
std::string lastPart(const std::string& path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A line longer than 511 characters is cut by vsnprintf, not overrun. The newline is added
// afterwards, so even a cut line ends properly.
void append(std::string* out, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  out->append(line);
  out->push_back('\n');
}

void Checker::problem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  append(report_, format, args);
  va_end(args);
  ++problems_;
}

void Checker::note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  append(notes_, format, args);
  va_end(args);
}

// Seeks before reading, so callers need not care where an earlier read left the handle. A short
// read counts as failure.
bool Checker::readAt(int handle, int64_t offset, void* buffer, size_t count) {
  return platform::seekFile(handle, offset, platform::Whence::kStart) == offset &&
         platform::readFile(handle, buffer, count) == long(count);
}

bool Checker::checkMessage(uint32_t number, const JamIndexRecord& record) {
  // Widened to 64 bits so that the sums below cannot wrap for an offset near 4294967295.
  const uint64_t offset = record.hdrOffset;
  if (offset < kJamBaseHeaderSize || offset + kJamMsgHeaderSize > uint64_t(headerLength_)) {
    problem("message %u: its header offset %u lies outside the headers of %s (%lld bytes)",
            number, record.hdrOffset, headerFile_.c_str(), static_cast<long long>(headerLength_));
    return false;
  }
  unsigned char fixed[kJamMsgHeaderSize];
  if (!readAt(header_, int64_t(offset), fixed, sizeof fixed)) {
    problem("message %u: its header cannot be read", number);
    return false;
  }
  JamMsgHeader h;
  decodeJamMsgHeader(fixed, &h);
  if (!jamSignatureAt(fixed + kJhSignature) || h.revision != kJamRevision) {
    problem("message %u: no message header at offset %u (signature or revision wrong)", number,
            record.hdrOffset);
    return false;
  }
  // Cannot go below zero, because the range check above already proved that the fixed header fits
  // in the file.
  const uint64_t room = uint64_t(headerLength_) - offset - kJamMsgHeaderSize;
  bool whole = true;
  if (h.subfieldLen > room) {
    problem("message %u: SubfieldLen %u runs past the end of %s (%llu bytes left)", number,
            h.subfieldLen, headerFile_.c_str(), static_cast<unsigned long long>(room));
    whole = false;
  } else {
    // Bounded by the file size just checked.
    std::vector<unsigned char> subfields(h.subfieldLen);
    if (h.subfieldLen > 0 &&
        !readAt(header_, int64_t(offset + kJamMsgHeaderSize), subfields.data(), subfields.size())) {
      problem("message %u: its subfields cannot be read", number);
      whole = false;
    } else if (!jamSubfieldsValid(subfields.data(), subfields.size())) {
      problem("message %u: a subfield runs past SubfieldLen %u", number, h.subfieldLen);
      whole = false;
    }
  }
  // The sum is done in 64 bits: offset 4294967290 with length 10 would wrap to 4 in 32 bits and
  // pass. Only the range is tested; the text itself is not read.
  if (uint64_t(h.txtOffset) + h.txtLen > uint64_t(textLength_)) {
    problem("message %u: its text (offset %u, %u bytes) runs past the end of %s (%lld bytes)",
            number, h.txtOffset, h.txtLen, textFile_.c_str(), static_cast<long long>(textLength_));
    whole = false;
  }
  // Counted as a problem, but `whole` stays true: the number comes from the index position, so the
  // message can still be read.
  if (h.messageNumber != number) {
    problem("message %u: its header says number %u; the index position decides", number,
            h.messageNumber);
  }
  if (h.attribute & JAM_MSG_DELETED) ++deleted_;
  // Deleted messages and those with bad text or subfields are recorded too, since their headers
  // still occupy space. A SubfieldLen past the end of the file gives no usable end, so that header
  // is left out.
  if (h.subfieldLen <= room) {
    extents_.push_back({record.hdrOffset, offset + kJamMsgHeaderSize + h.subfieldLen, number});
  }
  return whole;
}

// Two records naming one header, or headers that overlap: a header reached
// through the wrong record. The later message of a pair is the damaged one.
void Checker::checkOverlaps() {
  std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.number < b.number;
  });
  // `reach` is the extent with the furthest end so far, not simply the previous one. With headers
  // at 1100-1400, 1200-1250 and 1300-1500, the third misses its neighbour but still overlaps the
  // first, and is caught because `reach` stayed there.
  const Extent* reach = nullptr;
  for (const Extent& e : extents_) {
    if (reach != nullptr && e.offset < reach->end) {
      uint32_t later = std::max(e.number, reach->number);
      uint32_t earlier = std::min(e.number, reach->number);
      if (e.offset == reach->offset) {
        problem("message %u: its index record names the header of message %u", later, earlier);
      } else {
        problem("message %u: its header overlaps that of message %u", later, earlier);
      }
    }
    if (reach == nullptr || e.end > reach->end) reach = &e;
  }
}

int Checker::run(const char* basePath) {
  const std::string headerName = jamFileName(basePath, JamFile::kHeader);
  const std::string textName = jamFileName(basePath, JamFile::kText);
  const std::string indexName = jamFileName(basePath, JamFile::kIndex);
  header_ = platform::openFile(headerName.c_str(), platform::Access::kRead);
  text_ = platform::openFile(textName.c_str(), platform::Access::kRead);
  index_ = platform::openFile(indexName.c_str(), platform::Access::kRead);
  headerFile_ = lastPart(headerName);
  textFile_ = lastPart(textName);
  indexFile_ = lastPart(indexName);
  // All three opens are tried before giving up, so one run names every file that fails to open.
  if (header_ < 0) problem("%s cannot be opened; the area does not open", headerFile_.c_str());
  if (text_ < 0) problem("%s cannot be opened; the area does not open", textFile_.c_str());
  if (index_ < 0) problem("%s cannot be opened; the area does not open", indexFile_.c_str());
  if (problems_ > 0) return problems_;

  headerLength_ = platform::fileLength(header_);
  textLength_ = platform::fileLength(text_);
  indexLength_ = platform::fileLength(index_);
  unsigned char base[kJamBaseHeaderSize];
  if (headerLength_ < int64_t(kJamBaseHeaderSize) || !readAt(header_, 0, base, sizeof base)) {
    problem("%s holds %lld bytes, fewer than the 1024 of the base header; the area does not open",
            headerFile_.c_str(), static_cast<long long>(headerLength_));
    return problems_;
  }
  if (!jamSignatureAt(base + kJbSignature)) {
    problem("%s does not start with the JAM signature; the area does not open",
            headerFile_.c_str());
    return problems_;
  }
  JamBaseHeader baseHeader;
  decodeJamBaseHeader(base, &baseHeader);
  // Only a problem, not a stop: the division below drops the rest. A 20-byte index gives 2 records
  // and 4 ignored bytes.
  if (indexLength_ % kJamIndexRecordSize != 0) {
    problem("%s holds %lld bytes, not a whole number of 8-byte records; the last %lld are ignored",
            indexFile_.c_str(), static_cast<long long>(indexLength_),
            static_cast<long long>(indexLength_ % kJamIndexRecordSize));
  }
  uint64_t first = baseHeader.baseMsgNum;
  if (first == 0) {
    problem("BaseMsgNum is 0; the numbers start at 1");
    first = 1;
  }
  const uint64_t records = uint64_t(indexLength_) / kJamIndexRecordSize;
  // With BaseMsgNum 4294967290 and 10 records the last number would be 4294967299, so only the
  // first 6 records are walked. Testing `records > 0` first keeps the subtraction meaningful for
  // an empty index.
  if (records > 0 && first + records - 1 > 0xFFFFFFFFull) {
    problem("BaseMsgNum %llu and %llu index records give numbers past 4294967295; the records "
            "beyond are never read",
            static_cast<unsigned long long>(first), static_cast<unsigned long long>(records));
  }

  uint32_t empty = 0, live = 0;
  std::vector<unsigned char> chunk(kIndexChunk * kJamIndexRecordSize);
  for (uint64_t i = 0; i < records && first + i <= 0xFFFFFFFFull;) {
    size_t count = size_t(std::min<uint64_t>(kIndexChunk, records - i));
    if (!readAt(index_, int64_t(i * kJamIndexRecordSize), chunk.data(),
                count * kJamIndexRecordSize)) {
      problem("%s cannot be read from record %llu on", indexFile_.c_str(),
              static_cast<unsigned long long>(i));
      break;
    }
    // The limit is tested again here because the numbers can run out in the middle of a chunk; it
    // also makes the cast to 32 bits lossless.
    for (size_t k = 0; k < count && first + i + k <= 0xFFFFFFFFull; ++k) {
      JamIndexRecord record;
      decodeJamIndexRecord(chunk.data() + k * kJamIndexRecordSize, &record);
      uint32_t number = uint32_t(first + i + k);
      if (record.empty()) {
        ++empty;
        continue;
      }
      // checkMessage returns true for a whole message even when it is deleted, so a change in
      // `deleted_` is what tells the two apart: 3 before and 4 after means not live.
      uint32_t deletedBefore = deleted_;
      if (checkMessage(number, record) && deleted_ == deletedBefore) ++live;
    }
    i += count;
  }
  // Needs the extents of the complete walk, as two records naming one header can be far apart in
  // the index. After a failed index read it covers the records seen until then.
  checkOverlaps();

  // A wrong counter is only a note, because the message numbers come from the index and do not
  // depend on it.
  if (baseHeader.activeMsgs != live) {
    note("ActiveMsgs says %u; %u messages read whole and are not deleted", baseHeader.activeMsgs,
         live);
  }
  if (deleted_ > 0) note("%u deleted messages", deleted_);
  if (empty > 0) note("%u empty index records", empty);
  return problems_;
}

}  // namespace

int checkJamBase(const char* basePath, std::string* report, std::string* notes) {
  Checker checker(report, notes);
  return checker.run(basePath);
}
