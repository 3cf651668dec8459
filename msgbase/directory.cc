// The directory format. Each message is a file "%u.msg" in the area's
// directory: the 190-byte file header, then the body (kludge lines, then
// the text). Message numbers are the file numbers and never shift.
//
// The numbers present are kept in an ascending list of 16-bit values,
// compared unsigned; every lookup is a binary search, so a walk over an
// area of n messages costs n log n comparisons.
//
// A message costs three system calls: the listing reads names only (no
// stat per entry), and a message opened for reading is read whole, relative
// to the area directory's descriptor, into the handle's buffer, with one
// read, and closed again. A file too short for a header is therefore only
// found out at its read, where it counts as no message; the highest number
// comes from the top of the list down to the first real message.
#include "msgbase/directory.h"

#include <errno.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msgbase/control.h"
#include "msgbase/header.h"
#include "platform/aside.h"
#include "platform/byte_buffer.h"
#include "platform/deletion_queue.h"
#include "platform/file.h"
#include "platform/find.h"
#include "platform/read_ahead.h"
#include "support/files.h"

namespace {

// dirPath holds 80 bytes: the path, the backslash appended and the NUL.
constexpr size_t kDirPathSize = 80;
constexpr size_t kMaxPathLength = kDirPathSize - 2;
// Message files with numbers beyond 16 bits cannot be named by the list.
constexpr uint32_t kHighestFileNumber = 0xFFFF;
// Kludge lines are looked for in this many bytes at the start of a body.
constexpr uint32_t kExamineBytes = 512;
// One read moves at most this many text bytes, as the system's raw transfer.
constexpr uint32_t kMaxTransfer = 65535;
// textLength and controlLength never pass this, so that callers that keep
// lengths signed see no negative value for a huge file.
constexpr int64_t kMaxReportedLength = 0x7FFFFFFF;
constexpr uint32_t kNotRead = 0xFFFFFFFFu;
// A message file read for reading is held whole in its handle up to this
// size; a longer one is read through a file handle as it is needed.
constexpr size_t kWholeReadBytes = 65536;

constexpr char kHwmName[] = "-=|\xffTarnpost\xff|=-";
constexpr char kHwmSubject[] = "High wadda' mark";
constexpr uint32_t kHwmAttributes = AttrPrivate | AttrReceived | AttrSent | AttrLocal;
constexpr char kHwmText[] =
    "NOECHO\r\rPlease ignore.  This message is only used by the Tarnpost system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Zorvo was here!)\r\r\r";

struct DirMsg : MsgHandle {
  uint32_t position = 0;
  int64_t controlLength = -1;  // with its NUL; -1 until the body was examined
  // In `controlBytes`, or in `digest` when a reader examined the body.
  char* control = nullptr;
  int64_t bodyLength = -1;     // file length - 190; -1 until measured
  uint32_t textStart = 0;      // bytes of kludge lines at the start of the body
  uint16_t kludgeBytes = 0;    // address lines written after the header
  int file = -1;               // -1 when the file was read whole into `data`
  uint32_t number = 0;
  bool created = false;        // opened with MO_CREATE
  platform::ByteBuffer data;  // the whole file, when it was read whole
  std::vector<char> controlBytes;  // the control information examined here
  // What a reader worked out from `data` (see Prepared), when it did: the
  // first header read is then served from `readyHeader` and `readyControl`.
  std::vector<char> digest;
  bool headerReady = false;
  MsgHeader readyHeader;
  char* readyControl = nullptr;  // in `digest`; the control after that read
};

struct DirArea {
  ~DirArea() {
    // Their threads use the directory handle.
    deletions.reset();
    readAhead.reset();
    platform::closeDirectory(dirHandle);
  }
  char dirPath[kDirPathSize] = {};
  std::vector<uint16_t> numberList;  // ascending, each number once
  mutable size_t listHint = 0;       // where `listed` last found a number
  // Numbers deleted but still in the list, ascending: a scan deletes behind
  // itself, and taking each out of the list at once would move the rest of
  // it every time.
  std::vector<uint16_t> dropped;
  // The top number of the last listing, whether its file is a message or
  // not, and the numbers it found free below it (see freeNumbersBelow): a
  // file that cannot have its own name goes into one of those, or above
  // every name listed.
  uint16_t highestListed = 0;
  std::shared_ptr<const std::vector<uint16_t>> freeBelow;
  uint16_t hwmChanged = 0;
  uint16_t openMessages = 0;
  int dirHandle = -1;  // the area directory, for reads relative to it
  std::unique_ptr<platform::ReadAhead> readAhead;
  unsigned readers = 0;  // its threads, once started
  platform::ByteBuffer spareBuffer;  // a closed handle's buffer, for the next one
  uint32_t lastRead = 0;          // number of the last real message opened
  // The bytes of message `lastRead` as it was read, once its handle was
  // closed: a deletion removes that file only while it still holds them.
  platform::ByteBuffer lastBytes;
  bool lastWhole = false;
  // Opened for a scan: the scan's deletions go to a queue that carries them
  // out behind it (started at the first one), and the numbers are dropped
  // from the list when asked; one that could not be deleted comes back.
  bool sequential = false;
  std::unique_ptr<platform::DeletionQueue> deletions;
  bool lastWatched = false;  // message `lastRead` was read under its watch
  std::vector<platform::DeletionQueue::Outcome> outcomes;
  std::vector<StayedDeletion> failedDeletions;  // not yet handed to the scan
  bool reaping = false;
  // What the readers work out each file's first reads and the area's
  // digest with (see prepareFile).
  struct DigestFeed {
    const MessageDigest* digest = nullptr;
    uint16_t zone = 0;
  } feed;
  std::vector<char> spareDigest;  // a closed handle's `prepared`
  // A closed handle, with the memory of its control information, for the
  // next open.
  std::unique_ptr<DirMsg> spareHandle;
};

DirArea* dirData(MsgArea* area) { return static_cast<DirArea*>(area->formatData); }

// The table's entries check the area's type too, so a handle of the other
// format handed in by mistake is refused rather than misread.
bool validArea(MsgArea* area) {
  if (!areaValid(area) || area->type != AREA_DIRECTORY) {
    msgLibError = MLE_BAD_HANDLE;
    return false;
  }
  return true;
}

DirMsg* validMessage(MsgHandle* msg) {
  if (!messageValid(msg) || msg->ownerArea->type != AREA_DIRECTORY) {
    msgLibError = MLE_BAD_HANDLE;
    return nullptr;
  }
  return static_cast<DirMsg*>(msg);
}

// Room for a message file's name: five digits, ".msg" and the NUL.
constexpr size_t kNameSize = 16;

// "%u.msg" of the number's low 16 bits, or "%u.MSG"; composed by hand, as
// every message read composes one. Returns the name's length.
size_t composeName(uint32_t number, bool capitals, char* name) {
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243"
      "4445464748495051525354555657585960616263646566676869707172737475767778798081828384858687"
      "888990919293949596979899";
  unsigned value = number & 0xFFFF;
  const size_t length =
      value >= 10000 ? 5 : value >= 1000 ? 4 : value >= 100 ? 3 : value >= 10 ? 2 : 1;
  // Two digits a step, from the last.
  size_t at = length;
  for (; value >= 100; value /= 100) {
    at -= 2;
    std::memcpy(name + at, kPairs + 2 * (value % 100), 2);
  }
  if (value >= 10) {
    std::memcpy(name, kPairs + 2 * value, 2);
  } else {
    name[0] = static_cast<char>('0' + value);
  }
  std::memcpy(name + length, capitals ? ".MSG" : ".msg", 5);
  return length + 4;
}

std::string messagePath(const DirArea* d, uint32_t number) {
  char name[kNameSize];
  composeName(number, false, name);
  return std::string(d->dirPath) + name;
}

// The host spellings of a message file tried relative to the directory
// handle: as the format names it, then in capitals. (Other spellings go
// through path resolution.)
void fileName(uint32_t number, bool capitals, char (&name)[kNameSize]) {
  composeName(number, capitals, name);
}

// Length of the message file of a number, -1 when there is none.
int64_t messageFileLength(const DirArea* d, uint32_t number) {
  if (d->dirHandle >= 0) {
    char name[kNameSize];
    for (bool capitals : {false, true}) {
      fileName(number, capitals, name);
      int64_t length = platform::fileLengthAt(d->dirHandle, name);
      if (length >= 0 || errno != ENOENT) return length;
    }
  }
  return fileSize(messagePath(d, number).c_str());
}

bool isMessageLength(int64_t length) { return length >= static_cast<int64_t>(kMsgFileHeaderSize); }

bool listed(const DirArea* d, uint32_t number) {
  if (number > kHighestFileNumber) return false;
  const uint16_t n = static_cast<uint16_t>(number);
  const std::vector<uint16_t>& list = d->numberList;
  // A walk asks for the numbers in order, so the one asked for is mostly
  // the last one found or the next; the list is ascending, so an entry
  // equal to it there is proof enough, whatever changed the list since.
  size_t at = d->listHint;
  bool found = false;
  if (at < list.size() && list[at] == n) {
    found = true;
  } else if (at + 1 < list.size() && list[at + 1] == n) {
    d->listHint = at + 1;
    found = true;
  } else {
    auto it = std::lower_bound(list.begin(), list.end(), n);
    if (it != list.end() && *it == n) {
      d->listHint = static_cast<size_t>(it - list.begin());
      found = true;
    }
  }
  return found && (d->dropped.empty() ||
                   !std::binary_search(d->dropped.begin(), d->dropped.end(), n));
}

// Takes the dropped numbers out of the list, in one pass.
void compactList(DirArea* d) {
  if (d->dropped.empty()) return;
  std::vector<uint16_t>& list = d->numberList;
  size_t kept = 0;
  size_t k = 0;
  for (uint16_t n : list) {
    while (k < d->dropped.size() && d->dropped[k] < n) ++k;
    if (k < d->dropped.size() && d->dropped[k] == n) continue;
    list[kept++] = n;
  }
  list.resize(kept);
  d->dropped.clear();
}

// The decimal value of the leading digits of a file name; 0 for none or for
// a value the list cannot hold.
// `*rest`, when given, receives where the digits end.
uint32_t leadingNumber(const char* name, const char** rest = nullptr) {
  uint32_t value = 0;
  const char* p = name;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > kHighestFileNumber) return 0;
  }
  if (rest != nullptr) *rest = p;
  return value;
}

// The highest listed number with a real message file, dropping the numbers
// above it from the list (they are no messages now); 0 when there is none.
// `lengthOf` gives the longest file length under a number.
template <typename LengthOf>
uint32_t settleHighest(DirArea* d, const LengthOf& lengthOf) {
  while (!d->numberList.empty()) {
    uint16_t top = d->numberList.back();
    if (isMessageLength(lengthOf(top))) return top;
    d->numberList.pop_back();
  }
  return 0;
}

struct ListedName {
  uint16_t number;
  char name[13];
};

constexpr size_t kFreeBelowKept = 64;

// The numbers below the top of `listed` (ascending) that no name listed
// has, from the top down, at most kFreeBelowKept of them and none below 2:
// 1.msg is where tossers keep their high-water mark. nullptr without memory.
std::shared_ptr<const std::vector<uint16_t>> freeNumbersBelow(
    const std::vector<uint16_t>& listed) {
  try {
    auto free = std::make_shared<std::vector<uint16_t>>();
    // Down from each listed number to the one below it (or to 2).
    for (size_t i = listed.size(); i-- > 0 && free->size() < kFreeBelowKept;) {
      const uint32_t floor = i > 0 ? listed[i - 1] + 1u : 2u;
      for (uint32_t n = listed[i]; n-- > floor && free->size() < kFreeBelowKept;) {
        free->push_back(static_cast<uint16_t>(n));
      }
    }
    return free;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Whether a listed name, its digits ending at `rest`, is one of the
// format's own spellings of its number, "%u.msg" (0) or "%u.MSG" (1); -1
// for any other (a leading zero, more after the digits, another mix of
// cases).
int ownSpelling(const char* name, const char* rest) {
  if (name[0] == '0' || rest[0] != '.') return -1;
  if (rest[1] == 'm' && rest[2] == 's' && rest[3] == 'g' && rest[4] == '\0') return 0;
  if (rest[1] == 'M' && rest[2] == 'S' && rest[3] == 'G' && rest[4] == '\0') return 1;
  return -1;
}

// Lists the area's messages; `meanwhile`, when given, runs while the
// directory is being read, and `*asideSeen` tells whether a deletion left a
// file aside (see platform::listFiles).
bool scanDirectory(MsgArea* area, const std::function<void()>& meanwhile = {},
                   bool* asideSeen = nullptr) {
  DirArea* d = dirData(area);
  d->numberList.clear();
  d->dropped.clear();
  area->messageCount = 0;
  if (d->dirHandle < 0) return true;
  // The names found under each number, for the lengths of the highest
  // ones: the format's own two spellings one bit each, as they can be
  // composed again, and any other name as it was listed.
  constexpr size_t kWordBits = 64;
  std::vector<uint64_t> spelt[2];
  std::vector<ListedName> names;
  try {
    // The numbers found, one bit each: the list comes out of it ascending,
    // and names such as 12.MSG and 12A.MSG, which name one number, give
    // it once.
    std::vector<uint64_t> found((kHighestFileNumber + 1) / kWordBits);
    for (std::vector<uint64_t>& bits : spelt) bits.assign(found.size(), 0);
    const auto take = [&](const char* name) {
      const char* rest = name;
      uint32_t number = leadingNumber(name, &rest);
      if (number == 0) return;
      const uint64_t bit = uint64_t{1} << (number % kWordBits);
      found[number / kWordBits] |= bit;
      const int own = ownSpelling(name, rest);
      if (own >= 0) {
        spelt[own][number / kWordBits] |= bit;
        return;
      }
      ListedName entry;
      entry.number = static_cast<uint16_t>(number);
      // Cut to the room there is, as the name's first 12 characters.
      const size_t length = strnlen(name, sizeof entry.name - 1);
      std::memcpy(entry.name, name, length);
      entry.name[length] = '\0';
      names.push_back(entry);
    };
    platform::listFiles(d->dirHandle, "*.msg", take, meanwhile, asideSeen);
    size_t count = 0;
    for (uint64_t bits : found) count += static_cast<size_t>(std::popcount(bits));
    d->numberList.reserve(count);
    for (size_t word = 0; word < found.size(); ++word) {
      for (uint64_t bits = found[word]; bits != 0; bits &= bits - 1) {
        d->numberList.push_back(
            static_cast<uint16_t>(word * kWordBits + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
  } catch (const std::bad_alloc&) {
    d->numberList.clear();
    msgLibError = MLE_NO_MEMORY;
    return false;
  }
  d->highestListed = d->numberList.empty() ? 0 : d->numberList.back();
  d->freeBelow = freeNumbersBelow(d->numberList);
  uint32_t highest = settleHighest(d, [&](uint16_t number) {
    int64_t longest = -1;
    for (bool capitals : {false, true}) {
      if (spelt[capitals][number / kWordBits] >> (number % kWordBits) & 1) {
        char name[kNameSize];
        fileName(number, capitals, name);
        longest = std::max(longest, platform::fileLengthAt(d->dirHandle, name));
      }
    }
    for (const ListedName& entry : names) {
      if (entry.number == number) {
        longest = std::max(longest, platform::fileLengthAt(d->dirHandle, entry.name));
      }
    }
    return longest;
  });
  if (highest > area->highestNumber) area->highestNumber = highest;
  area->messageCount = static_cast<uint32_t>(d->numberList.size());
  return true;
}

bool insertNumber(MsgArea* area, uint32_t number) {
  DirArea* d = dirData(area);
  compactList(d);
  auto at = std::lower_bound(d->numberList.begin(), d->numberList.end(),
                             static_cast<uint16_t>(number));
  if (at == d->numberList.end() || *at != number) {
    try {
      d->numberList.insert(at, static_cast<uint16_t>(number));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  area->messageCount = static_cast<uint32_t>(d->numberList.size());
  if (number > area->highestNumber) area->highestNumber = number;
  return true;
}

// Whether anything of that name is in the directory, hidden or not.
bool entryExists(const std::string& path) {
  FindRecord* found = findFirst(path.c_str(), platform::kAttrReadOnly | platform::kAttrHidden |
                                                  platform::kAttrSystem |
                                                  platform::kAttrDirectory);
  if (found == nullptr) return false;
  findClose(found);
  return true;
}

// Creates the file for a new message at `*number` or the first free number
// above it. Another program may write message files at any time, and a file
// too short for the scan to list may be one it is still writing, so a new
// number is only taken by creating its file exclusively.
int createNewMessageFile(const DirArea* d, uint32_t* number) {
  for (uint32_t n = *number; n <= kHighestFileNumber; ++n) {
    std::string path = messagePath(d, n);
    int file = platform::createNewFile(path.c_str());
    if (file >= 0) {
      *number = n;
      return file;
    }
    if (!entryExists(path)) return -1;
  }
  return -1;
}

int16_t dirAreaClose(MsgArea* area);
MsgHandle* dirMsgOpen(MsgArea* area, uint16_t mode, uint32_t number);
int16_t dirMsgClose(MsgHandle* msg);
int32_t dirMsgRead(MsgHandle* msg, MsgHeader* header, uint32_t offset, uint32_t count,
                   char* text, uint32_t controlCount, char* control);
int16_t dirMsgWrite(MsgHandle* msg, uint16_t append, const MsgHeader* header, const char* text,
                    uint32_t length, uint32_t totalLength, uint32_t controlLength,
                    const char* control);
int16_t dirMsgDelete(MsgArea* area, uint32_t number);
int16_t dirAreaLock(MsgArea* area);
int16_t dirAreaUnlock(MsgArea* area);
int16_t dirMsgSeek(MsgHandle* msg, uint32_t position);
int32_t dirMsgTell(MsgHandle* msg);
int32_t dirNumberToId(MsgArea* area, uint32_t number);
int32_t dirIdToNumber(MsgArea* area, uint32_t id, uint16_t kind);
int32_t dirHighWaterGet(MsgArea* area);
int16_t dirHighWaterSet(MsgArea* area, uint32_t number);
uint32_t dirTextLength(MsgHandle* msg);
uint32_t dirControlLength(MsgHandle* msg);

constexpr AreaOps kDirectoryOps = {
    dirAreaClose,   dirMsgOpen,    dirMsgClose,     dirMsgRead,      dirMsgWrite,  dirMsgDelete,
    dirAreaLock,    dirAreaUnlock, dirMsgSeek,      dirMsgTell,      dirNumberToId,
    dirIdToNumber,  dirHighWaterGet, dirHighWaterSet, dirTextLength, dirControlLength,
};

// The readers start at the first read for reading or the first digest.
void feedReaders(MsgArea* area);

void startReadAhead(MsgArea* area) {
  DirArea* d = dirData(area);
  if (d->readAhead && !d->readAhead->started()) {
    feedReaders(area);
    d->readAhead->start(d->numberList, "msg", d->readers);
  }
}

// ---- the decoding of a message file's bytes, shared by the handle's reads
// and by the read-ahead's digest. Nothing here touches shared state.

// The kludge lines at the start of a body's first `r` bytes: the control
// information into `control`, and in `*textStart` the bytes they take.
// False when no memory is left.
bool examineBody(const char* body, uint32_t r, uint32_t* textStart, std::vector<char>* control) {
  uint32_t remaining = r;
  if (!controlFromTextInto(body, nullptr, &remaining, control)) return false;
  *textStart = r - remaining;
  return true;
}

// What textLength reports for a body of `bodyLength` bytes whose text
// starts at `textStart`.
uint32_t textLengthOf(int64_t bodyLength, uint32_t textStart) {
  int64_t length = bodyLength - textStart;
  if (length < 0) length = 0;
  return static_cast<uint32_t>(std::min(length, kMaxReportedLength));
}

// The first reads of a message file held whole, as the scan asks for them:
// textLength (examining the start of the body), the header, then
// textLength bytes of text from msgTell (0).
struct FirstReads {
  MsgHeader header;
  bool fromClock = false;  // a date comes from the clock (see readMsgFileHeader)
  // The control as examined, and the same once the header read applied it,
  // each with its NUL, in the caller's buffer at 0 and at `appliedAt`; none
  // (sizes 0) for an empty body.
  size_t examinedSize = 0;
  size_t appliedAt = 0;
  size_t appliedSize = 0;
  uint32_t textStart = 0;
  uint32_t textLength = 0;
  // The text read, when one read moves the whole rest of the file (and so
  // the NUL after it); nullptr otherwise.
  const char* text = nullptr;
};

// False for no message, or when no memory is left. `controls` receives the
// control information (see FirstReads), its memory used again from one
// call to the next.
bool firstReads(const char* bytes, size_t length, uint16_t zone, FirstReads* out,
                std::vector<char>* controls) {
  if (!isMessageLength(static_cast<int64_t>(length)) || length > kWholeReadBytes) return false;
  const char* body = bytes + kMsgFileHeaderSize;
  const uint32_t bodyLength = static_cast<uint32_t>(length - kMsgFileHeaderSize);
  if (bodyLength > 0) {
    if (!examineBody(body, std::min(bodyLength, kExamineBytes), &out->textStart, controls)) {
      return false;
    }
    out->examinedSize = std::strlen(controls->data()) + 1;
    out->appliedAt = controls->size();
    try {
      controls->resize(out->appliedAt + out->examinedSize);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::memcpy(controls->data() + out->appliedAt, controls->data(), out->examinedSize);
  }
  readMsgFileHeader(reinterpret_cast<const unsigned char*>(bytes), zone, &out->header,
                    &out->fromClock);
  if (out->examinedSize != 0) {
    char* applied = controls->data() + out->appliedAt;
    applyAddressKludges(applied, &out->header.origAddr, &out->header.destAddr);
    out->appliedSize = std::strlen(applied) + 1;
  }
  out->textLength = textLengthOf(bodyLength, out->textStart);
  if (out->textLength <= kMaxTransfer && out->textStart + out->textLength == bodyLength) {
    out->text = body + out->textStart;
  }
  return true;
}

// What a reader hands over with a file it read ahead: this record, then
// the examined and the applied control (each with its NUL), then the
// area's digest.
struct Prepared {
  MsgHeader header;
  bool headerReady = false;  // not for a header that takes the clock's time
  uint32_t textStart = 0;
  uint32_t examinedSize = 0;  // 0: none
  uint32_t appliedSize = 0;
  uint32_t digestSize = 0;    // 0: no digest
};

// The reader threads' processor.
bool prepareFile(const void* context, const char* bytes, size_t length, std::vector<char>* result) {
  const DirArea::DigestFeed& feed = *static_cast<const DirArea::DigestFeed*>(context);
  // Each reader thread's own, kept from one file to the next.
  static thread_local std::vector<char> controls;
  FirstReads reads;
  if (!firstReads(bytes, length, feed.zone, &reads, &controls)) return false;
  Prepared prepared;
  prepared.header = reads.header;
  prepared.headerReady = !reads.fromClock;
  prepared.textStart = reads.textStart;
  prepared.examinedSize = static_cast<uint32_t>(reads.examinedSize);
  prepared.appliedSize = static_cast<uint32_t>(reads.appliedSize);
  const MessageDigest* digest = feed.digest;
  const size_t digestAt = sizeof prepared + prepared.examinedSize + prepared.appliedSize;
  result->resize(digestAt + (digest != nullptr ? digest->resultSize : 0));
  if (digest != nullptr && reads.text != nullptr &&
      digest->compute(digest->context, reads.header, reads.text, reads.textLength,
                      reads.textLength, result->data() + digestAt)) {
    prepared.digestSize = static_cast<uint32_t>(digest->resultSize);
  }
  result->resize(digestAt + prepared.digestSize);
  char* out = result->data();
  std::memcpy(out, &prepared, sizeof prepared);
  if (prepared.examinedSize != 0) {
    std::memcpy(out + sizeof prepared, controls.data(), prepared.examinedSize);
    std::memcpy(out + sizeof prepared + prepared.examinedSize, controls.data() + reads.appliedAt,
                prepared.appliedSize);
  }
  return true;
}

// Sets up a handle on a file read ahead from what its reader worked out,
// in `msg->digest`: as if textLength had examined its body, with the first
// header read ready. The control information stays in `msg->digest`,
// which the handle owns. False (nothing set up) for a record too short.
bool takePrepared(DirMsg* msg) {
  Prepared prepared;
  if (msg->digest.size() < sizeof prepared) return false;
  char* in = msg->digest.data();
  std::memcpy(&prepared, in, sizeof prepared);
  if (prepared.examinedSize != 0) {
    msg->control = in + sizeof prepared;
    msg->controlLength = prepared.examinedSize;
    msg->textStart = prepared.textStart;
    msg->readyControl = in + sizeof prepared + prepared.examinedSize;
  }
  msg->readyHeader = prepared.header;
  msg->headerReady = prepared.headerReady;
  if (!msg->headerReady) msg->readyControl = nullptr;
  if (prepared.digestSize != 0) {
    msg->digestResult = in + sizeof prepared + prepared.examinedSize + prepared.appliedSize;
  }
  return true;
}

// Installs the readers' processor with the area's digest as it is now;
// the previous one is no longer run when this returns.
void feedReaders(MsgArea* area) {
  DirArea* d = dirData(area);
  if (!d->readAhead) return;
  d->readAhead->setProcessor(platform::ReadAhead::Processor());
  const MessageDigest* digest = area->digest;
  d->feed.digest = digest != nullptr && digest->compute != nullptr ? digest : nullptr;
  d->feed.zone = libSettings.defaultZone;
  platform::ReadAhead::Processor processor;
  processor.run = prepareFile;
  processor.context = &d->feed;
  d->readAhead->setProcessor(processor);
}

// The hook areaSetDigest runs.
void dirDigestChanged(MsgArea* area) {
  if (dirData(area)->readAhead && dirData(area)->readAhead->started()) {
    feedReaders(area);
  } else {
    startReadAhead(area);
  }
}

void releaseArea(MsgArea* area) {
  delete dirData(area);
  area->formatData = nullptr;
  area->areaId = 0;
  delete area;
}

// Reads message `n` for reading: its whole file into `data`, or, for a file
// too long to hold, an open handle in `*file`. False when there is no such
// message, a file shorter than a header included.
// `digest` receives the area's digest of the bytes when the read-ahead
// computed it, and is emptied otherwise.
bool readForReading(DirArea* d, uint32_t n, platform::ByteBuffer* data, int* file,
                    std::vector<char>* digest) {
  *file = -1;
  digest->clear();
  if (d->readAhead && d->readAhead->take(n, data, digest)) {
    return isMessageLength(static_cast<int64_t>(data->size()));
  }
  digest->clear();
  if (!d->readAhead && platform::testPauseRequested(n)) platform::testPause();
  long got = -1;
  if (d->dirHandle >= 0) {
    // Read straight into the handle's buffer, cut to what came afterwards.
    data->clear();
    data->resize(kWholeReadBytes);
    char name[kNameSize];
    for (bool capitals : {false, true}) {
      fileName(n, capitals, name);
      got = platform::readFileAt(d->dirHandle, name, data->data(), kWholeReadBytes, file);
      if (got >= 0 || errno != ENOENT) break;
    }
  }
  if (got < 0) {
    // Any other spelling of the name, as path resolution finds it.
    *file = platform::openFile(messagePath(d, n).c_str(), platform::Access::kRead);
    if (*file < 0) return false;
  }
  if (*file < 0) {
    data->resize(static_cast<size_t>(got));
    return isMessageLength(got);
  }
  data->clear();
  if (!isMessageLength(platform::fileLength(*file))) {
    platform::closeFile(*file);
    *file = -1;
    return false;
  }
  return true;
}

// A deletion carried out lowers a high-water mark at or above its number.
void lowerMarkBelow(MsgArea* area, uint32_t number) {
  int32_t mark = dirHighWaterGet(area);
  if (mark != -1 && mark != 0 && static_cast<uint32_t>(mark) >= number) {
    dirHighWaterSet(area, number - 1);
  }
}

// Takes in the outcomes of the queued deletions (with `wait`, of all of
// them): one carried out lowers the mark as it would have at once; a number
// whose file stays is listed again and kept for dirFinishDeletions.
void reapDeletions(MsgArea* area, bool wait) {
  DirArea* d = dirData(area);
  if (!d->deletions || d->reaping) return;
  if (wait) d->deletions->finish();
  d->deletions->takeOutcomes(&d->outcomes);
  if (d->outcomes.empty()) return;
  // Reading the mark opens message 1; the message just read stays the one
  // a deletion checks against.
  d->reaping = true;
  const uint32_t lastRead = d->lastRead;
  const bool lastWhole = d->lastWhole;
  const bool lastWatched = d->lastWatched;
  platform::ByteBuffer lastBytes = std::move(d->lastBytes);
  for (const platform::DeletionQueue::Outcome& outcome : d->outcomes) {
    if (outcome.result == platform::SafeDelete::kDeleted) {
      lowerMarkBelow(area, outcome.id);
    } else {
      insertNumber(area, outcome.id);
      d->failedDeletions.push_back(StayedDeletion{
          outcome.id, outcome.result == platform::SafeDelete::kNotForced ? MLE_DISK_FULL
                                                                          : MLE_NOT_FOUND});
    }
  }
  d->outcomes.clear();
  d->lastRead = lastRead;
  d->lastWhole = lastWhole;
  d->lastWatched = lastWatched;
  d->lastBytes = std::move(lastBytes);
  d->reaping = false;
}

MsgHandle* dirMsgOpen(MsgArea* area, uint16_t mode, uint32_t number) {
  if (!validArea(area)) return nullptr;
  DirArea* d = dirData(area);
  // A message file is written or created only once the deletions asked
  // before are carried out.
  reapDeletions(area, mode != MO_READ);
  // Only the lookup of a number for reading goes by the dropped numbers.
  if (mode != MO_READ || number == MN_PREVIOUS || number == MN_NEXT || number == MN_CURRENT) {
    compactList(d);
  }
  const bool watched = d->deletions && d->deletions->watching();
  std::vector<uint16_t>& list = d->numberList;
  const bool relative = number == MN_PREVIOUS || number == MN_NEXT;
  uint32_t n = number;
  int file = -1;
  platform::ByteBuffer data;
  std::vector<char> digest;

  // A relative move passes over numbers whose files turn out to be no
  // messages, as if they had never been listed.
  for (;;) {
    if (number == MN_CURRENT) {
      n = area->currentNumber;
    } else if (number == MN_PREVIOUS) {
      auto at = std::lower_bound(list.begin(), list.end(), area->currentNumber,
                                 [](uint16_t entry, uint32_t value) { return entry < value; });
      if (at == list.begin()) {
        msgLibError = MLE_NOT_FOUND;
        return nullptr;
      }
      n = *(at - 1);
      area->currentNumber = n;
    } else if (number == MN_NEXT) {
      auto at = std::upper_bound(list.begin(), list.end(), area->currentNumber,
                                 [](uint32_t value, uint16_t entry) { return value < entry; });
      if (at == list.end()) {
        msgLibError = MLE_NOT_FOUND;
        return nullptr;
      }
      n = *at;
      area->currentNumber = n;
    }

    if (mode == MO_CREATE) {
      if (n == 0) {
        // Another program may have written messages since the scan.
        if (fileExists(messagePath(d, area->highestNumber + 1).c_str()) && !scanDirectory(area)) {
          return nullptr;
        }
        n = area->highestNumber + 1;
        if (area->echo && n == 1) n = 2;  // 1 holds the high-water mark
        file = n <= kHighestFileNumber ? createNewMessageFile(d, &n) : -1;
      } else if (n <= kHighestFileNumber) {
        file = platform::createFile(messagePath(d, n).c_str());
      }
      if (file < 0) {
        msgLibError = MLE_BAD_FILE;
        return nullptr;
      }
      break;
    }
    if (!listed(d, n)) {
      msgLibError = MLE_NOT_FOUND;
      return nullptr;
    }
    bool found;
    if (mode == MO_READ) {
      startReadAhead(area);
      data = std::move(d->spareBuffer);
      digest = std::move(d->spareDigest);
      found = readForReading(d, n, &data, &file, &digest);
      if (!found) {
        d->spareBuffer = std::move(data);
        d->spareDigest = std::move(digest);
      }
    } else {
      platform::Access access =
          mode == MO_WRITE ? platform::Access::kWrite : platform::Access::kReadWrite;
      file = platform::openFile(messagePath(d, n).c_str(), access);
      found = file >= 0 && isMessageLength(platform::fileLength(file));
      if (!found && file >= 0) platform::closeFile(file);
    }
    if (found) break;
    if (!relative) {
      msgLibError = MLE_NOT_FOUND;
      return nullptr;
    }
  }
  area->currentNumber = n;
  if (mode != MO_CREATE) {
    d->lastRead = n;
    d->lastWhole = false;
    d->lastWatched = watched;
  }

  DirMsg* msg = d->spareHandle ? d->spareHandle.release() : new (std::nothrow) DirMsg;
  if (msg == nullptr) {
    if (file >= 0) platform::closeFile(file);
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  if (mode == MO_CREATE && !insertNumber(area, n)) {
    delete msg;
    platform::closeFile(file);
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  msg->position = 0;
  msg->bodyLength = mode == MO_CREATE ? 0 : -1;
  msg->controlLength = -1;
  msg->control = nullptr;
  msg->textStart = 0;
  msg->kludgeBytes = 0;
  msg->headerReady = false;
  msg->readyControl = nullptr;
  msg->digestResult = nullptr;
  msg->created = mode == MO_CREATE;
  msg->file = file;
  msg->number = n;
  msg->data = std::move(data);
  msg->digest = std::move(digest);
  if (!msg->digest.empty() && !takePrepared(msg)) msg->digest.clear();
  msg->ownerArea = area;
  msg->handleId = kHandleIdentity;
  ++d->openMessages;
  msgLibError = MLE_OK;
  return msg;
}

int16_t dirMsgClose(MsgHandle* handle) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  DirArea* d = dirData(msg->ownerArea);
  if (d->openMessages > 0) --d->openMessages;
  msg->control = nullptr;
  msg->readyControl = nullptr;
  if (msg->file >= 0) platform::closeFile(msg->file);
  if (msg->file < 0 && msg->number == d->lastRead) {
    d->lastBytes.swap(msg->data);
    d->lastWhole = true;
  }
  if (msg->data.capacity() > d->spareBuffer.capacity()) d->spareBuffer = std::move(msg->data);
  if (msg->digest.capacity() > d->spareDigest.capacity()) d->spareDigest = std::move(msg->digest);
  msg->handleId = 0;
  msg->digestResult = nullptr;
  if (d->spareHandle) {
    delete msg;
  } else {
    d->spareHandle.reset(msg);
  }
  msgLibError = MLE_OK;
  return 0;
}

// Takes the kludge lines at the start of `body` (r bytes) as the message's
// control information.
bool takeControl(DirMsg* msg, const char* body, uint32_t r) {
  if (!examineBody(body, r, &msg->textStart, &msg->controlBytes)) {
    msgLibError = MLE_NO_MEMORY;
    return false;
  }
  msg->control = msg->controlBytes.data();
  msg->controlLength = static_cast<int64_t>(std::strlen(msg->control)) + 1;
  return true;
}

// Reads up to `count` bytes at `offset` of a message file; -1, with
// MLE_BAD_FILE, when the file cannot be positioned or read.
long readAt(const DirMsg* msg, int64_t offset, void* buffer, size_t count) {
  if (msg->file < 0) {
    int64_t size = static_cast<int64_t>(msg->data.size());
    if (offset >= size) return 0;
    size_t n = std::min(count, static_cast<size_t>(size - offset));
    std::memcpy(buffer, msg->data.data() + offset, n);
    return static_cast<long>(n);
  }
  if (platform::seekFile(msg->file, offset, platform::Whence::kStart) < 0) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  long got = platform::readFile(msg->file, buffer, count);
  if (got < 0) msgLibError = MLE_BAD_FILE;
  return got;
}

int32_t dirMsgRead(MsgHandle* handle, MsgHeader* header, uint32_t offset, uint32_t count,
                   char* text, uint32_t controlCount, char* control) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  if (controlCount == 0 || control == nullptr) {
    controlCount = 0;
    control = nullptr;
  }
  if (text == nullptr || count == 0) {
    text = nullptr;
    count = 0;
  }
  if (count > kMaxTransfer) count = kMaxTransfer;

  if (header != nullptr && msg->headerReady) {
    // The first header read, worked out by the reader on these bytes: the
    // header with the address lines applied, and the control as that
    // leaves it.
    *header = msg->readyHeader;
    if (msg->readyControl != nullptr) {
      msg->control = msg->readyControl;
      msg->readyControl = nullptr;
    }
    msg->headerReady = false;
    header = nullptr;
  } else if (header != nullptr && msg->file < 0 &&
             isMessageLength(static_cast<int64_t>(msg->data.size()))) {
    // Held whole: decoded where it lies.
    readMsgFileHeader(reinterpret_cast<const unsigned char*>(msg->data.data()),
                      libSettings.defaultZone, header);
  } else if (header != nullptr) {
    unsigned char raw[kMsgFileHeaderSize];
    if (readAt(msg, 0, raw, sizeof raw) != static_cast<long>(sizeof raw)) {
      msgLibError = MLE_BAD_FILE;
      return -1;
    }
    readMsgFileHeader(raw, libSettings.defaultZone, header);
  }

  int32_t r = 0;
  bool textDone = false;
  if (msg->control == nullptr) {
    // The body is examined once, from its start. A caller's large first
    // read serves as the examination; otherwise a small read of our own
    // does, and the caller's read follows it as any later read would.
    if (text != nullptr && offset == 0 && count >= kExamineBytes) {
      long got = readAt(msg, kMsgFileHeaderSize, text, count);
      if (got < 0) return -1;
      uint32_t bytes = static_cast<uint32_t>(got);
      if (bytes > 0) {
        if (!takeControl(msg, text, bytes)) return -1;
        std::memmove(text, text + msg->textStart, bytes - msg->textStart);
        bytes -= msg->textStart;
      }
      r = static_cast<int32_t>(bytes);
      msg->position = bytes;
      textDone = true;
    } else if (msg->file < 0) {
      // Held whole: the start of the body is examined where it lies.
      const int64_t body =
          static_cast<int64_t>(msg->data.size()) - static_cast<int64_t>(kMsgFileHeaderSize);
      if (body > 0 &&
          !takeControl(msg, msg->data.data() + kMsgFileHeaderSize,
                       static_cast<uint32_t>(std::min<int64_t>(body, kExamineBytes)))) {
        return -1;
      }
    } else {
      // Read from the start of the file, so that the header read that
      // usually follows finds its bytes in the same buffer.
      char scratch[kMsgFileHeaderSize + kExamineBytes + 1];
      long got = readAt(msg, 0, scratch, kMsgFileHeaderSize + kExamineBytes);
      if (got < 0) return -1;
      long body = got - static_cast<long>(kMsgFileHeaderSize);
      if (body > 0 &&
          !takeControl(msg, scratch + kMsgFileHeaderSize, static_cast<uint32_t>(body))) {
        return -1;
      }
    }
  }

  if (text != nullptr && !textDone) {
    int64_t at = static_cast<int64_t>(kMsgFileHeaderSize) + msg->textStart + offset;
    long got = readAt(msg, at, text, count);
    if (got < 0) return -1;
    r = static_cast<int32_t>(got);
    msg->position = offset + static_cast<uint32_t>(got);
  }

  if (header != nullptr && msg->control != nullptr) {
    applyAddressKludges(msg->control, &header->origAddr, &header->destAddr);
  }
  if (control != nullptr && msg->control != nullptr) {
    size_t present = std::strlen(msg->control) + 1;
    std::memcpy(control, msg->control, std::min<size_t>(controlCount, present));
  }
  msgLibError = MLE_OK;
  return r;
}

bool writeAll(int file, const void* data, size_t count) {
  return platform::writeFile(file, data, count) == static_cast<long>(count);
}

int16_t dirMsgWrite(MsgHandle* handle, uint16_t append, const MsgHeader* header,
                    const char* text, uint32_t length, uint32_t /*totalLength*/,
                    uint32_t controlLength, const char* control) {
  if (controlLength == 0 || control == nullptr) control = nullptr;
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  if (msg->file < 0) {
    // Read whole for reading: as a read-only file, it takes no bytes.
    if (header != nullptr || control != nullptr || (text != nullptr && length > 0)) {
      msgLibError = MLE_DISK_FULL;
      return -1;
    }
    msgLibError = MLE_OK;
    return 0;
  }
  if (platform::seekFile(msg->file, 0, platform::Whence::kStart) != 0) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }

  if (header != nullptr) {
    MsgFileHeader fileHeader;
    msgHeaderToFileHeader(*header, &fileHeader);
    unsigned char raw[kMsgFileHeaderSize];
    encodeMsgFileHeader(fileHeader, raw);
    if (!writeAll(msg->file, raw, sizeof raw)) {
      msgLibError = MLE_DISK_FULL;
      return -1;
    }
    // A header rewritten alone on an existing message must leave its body
    // as it is, so address lines only go into a body being written.
    bool bodyWritten = msg->created || text != nullptr || control != nullptr;
    if (!append && msg->controlLength <= 0 && msg->kludgeBytes == 0 && bodyWritten) {
      bool ok = true;
      uint16_t written = writeAddressKludges(
          *header,
          [&](const char* line, size_t n) { ok = writeAll(msg->file, line, n) && ok; },
          control);
      if (!ok) {
        msgLibError = MLE_DISK_FULL;
        return -1;
      }
      msg->kludgeBytes = written;
    }
  } else if (!append || control != nullptr) {
    platform::seekFile(msg->file, kMsgFileHeaderSize + msg->kludgeBytes,
                       platform::Whence::kStart);
  }

  if (control != nullptr) {
    char* lines = controlToText(control);
    if (lines == nullptr) {
      msgLibError = MLE_NO_MEMORY;
      return -1;
    }
    bool ok = writeAll(msg->file, lines, std::strlen(lines));
    std::free(lines);
    if (!ok) {
      msgLibError = MLE_DISK_FULL;
      return -1;
    }
  }

  if (append) platform::seekFile(msg->file, 0, platform::Whence::kEnd);

  // The whole text is written: a length beyond 16 bits is not cut.
  if (text != nullptr && length > 0 && !writeAll(msg->file, text, length)) {
    msgLibError = MLE_DISK_FULL;
    return -1;
  }
  msgLibError = MLE_OK;
  return 0;
}

// The names for a file that cannot have its own, one at each call: first the
// numbers the listing found free below its top, then those above the area's
// highest and every name listed. A number above is one a tosser may be about
// to write (crashmail, for one, counts up from the highest file it saw when
// it began, and opens each file with O_TRUNC); none below is.
std::function<bool(std::string* name)> freeNames(MsgArea* area) {
  DirArea* d = dirData(area);
  const uint32_t highest = std::max<uint32_t>(area->highestNumber, d->highestListed);
  return [below = d->freeBelow, taken = size_t(0),
          candidate = highest](std::string* other) mutable {
    char name[kNameSize];
    if (below && taken < below->size()) {
      fileName((*below)[taken++], false, name);
    } else if (candidate < kHighestFileNumber) {
      fileName(++candidate, false, name);
    } else {
      return false;
    }
    *other = name;
    return true;
  };
}

// Removes the file of message `number`. The message just read is removed
// only while its file holds what was read: another program may have
// replaced or extended it since, and that message was never examined. A
// changed file stays, under its own number or, when that was taken
// meanwhile, under a free one (see freeNames). MLE_OK when it is deleted;
// MLE_DISK_FULL when what we wrote could not be forced to the disk first.
uint16_t deleteMessageFile(MsgArea* area, uint32_t number) {
  DirArea* d = dirData(area);
  if (!platform::forceWrittenFiles()) return MLE_DISK_FULL;
  if (number == d->lastRead && d->lastWhole && d->dirHandle >= 0) {
    const auto freeName = freeNames(area);
    char name[kNameSize];
    for (bool capitals : {false, true}) {
      fileName(number, capitals, name);
      platform::SafeDelete result = platform::deleteFileIfSame(
          d->dirHandle, name, d->lastBytes.data(), d->lastBytes.size(), freeName);
      if (result == platform::SafeDelete::kDeleted) return MLE_OK;
      if (result != platform::SafeDelete::kMissing) return MLE_NOT_FOUND;
    }
    return MLE_NOT_FOUND;  // gone; any other spelling is another file
  }
  // Another spelling of the name, as path resolution finds it.
  return platform::deleteFile(messagePath(d, number).c_str()) ? MLE_OK : MLE_NOT_FOUND;
}

// Hands the deletion of the message just read, as it was read, to the
// area's queue. False when it is not one the queue can take.
bool queueDeletion(MsgArea* area, uint32_t number) {
  DirArea* d = dirData(area);
  if (!d->sequential || number != d->lastRead || !d->lastWhole || d->dirHandle < 0) return false;
  if (!d->deletions) d->deletions = platform::DeletionQueue::start(d->dirHandle);
  if (!d->deletions) return false;
  platform::DeletionQueue::Deletion deletion = d->deletions->blank();
  bool bytesTaken = false;
  try {
    deletion.id = number;
    char name[kNameSize];
    for (bool capitals : {false, true}) {
      fileName(number, capitals, name);
      deletion.names.emplace_back(name);
    }
    deletion.readWatched = d->lastWatched;
    deletion.freeName = freeNames(area);
    // The bytes read go with the deletion; the buffer of one carried out
    // takes their place, for a later read.
    deletion.bytes.swap(d->lastBytes);
    bytesTaken = true;
    d->deletions->push(std::move(deletion));
  } catch (const std::bad_alloc&) {
    if (bytesTaken) d->lastBytes.swap(deletion.bytes);
    return false;  // not queued: deleted at once
  }
  d->lastWhole = false;
  return true;
}

void dropNumber(MsgArea* area, uint32_t number) {
  DirArea* d = dirData(area);
  constexpr size_t kDroppedAtMost = 1024;
  if (area->highestNumber != number && d->dropped.size() < kDroppedAtMost &&
      (d->dropped.empty() || d->dropped.back() < number)) {
    d->dropped.push_back(static_cast<uint16_t>(number));
    area->messageCount = static_cast<uint32_t>(d->numberList.size() - d->dropped.size());
    return;
  }
  compactList(d);
  auto at = std::lower_bound(d->numberList.begin(), d->numberList.end(),
                             static_cast<uint16_t>(number));
  d->numberList.erase(at);
  area->messageCount = static_cast<uint32_t>(d->numberList.size());
  if (area->highestNumber == number) {
    area->highestNumber =
        settleHighest(d, [d](uint16_t n) { return messageFileLength(d, n); });
    area->messageCount = static_cast<uint32_t>(d->numberList.size());
  }
}

int16_t dirMsgDelete(MsgArea* area, uint32_t number) {
  if (!validArea(area)) return -1;
  DirArea* d = dirData(area);
  // A file too short to be a message may be one another program is still
  // writing; only the message just read is known to be a real one.
  if (!listed(d, number) ||
      (number != d->lastRead && !isMessageLength(messageFileLength(d, number)))) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  if (queueDeletion(area, number)) {
    dropNumber(area, number);
    msgLibError = MLE_OK;
    return 0;
  }
  reapDeletions(area, true);  // the deletions asked before go first
  if (const uint16_t failure = deleteMessageFile(area, number); failure != MLE_OK) {
    msgLibError = failure;
    return -1;
  }
  dropNumber(area, number);
  lowerMarkBelow(area, number);
  msgLibError = MLE_OK;
  return 0;
}

int16_t dirAreaLock(MsgArea* area) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  return 0;
}

int16_t dirAreaUnlock(MsgArea* area) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  return 0;
}

int16_t dirMsgSeek(MsgHandle* handle, uint32_t position) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  msg->position = position;
  msgLibError = MLE_OK;
  return 0;
}

int32_t dirMsgTell(MsgHandle* handle) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  msgLibError = MLE_OK;
  return static_cast<int32_t>(msg->position);
}

int32_t dirNumberToId(MsgArea* area, uint32_t number) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  return static_cast<int32_t>(number);
}

int32_t dirIdToNumber(MsgArea* area, uint32_t id, uint16_t kind) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  compactList(dirData(area));
  const std::vector<uint16_t>& list = dirData(area)->numberList;
  // An id beyond 16 bits lies above every number listed.
  auto at = std::lower_bound(list.begin(), list.end(), id,
                             [](uint16_t entry, uint32_t value) { return entry < value; });
  if (at != list.end() && *at == id) return static_cast<int32_t>(id);
  if (kind == ID_NEXT && at != list.end()) return *at;
  if (kind == ID_PREVIOUS && at != list.begin()) return *(at - 1);
  msgLibError = MLE_NOT_FOUND;
  return 0;
}

int32_t dirHighWaterGet(MsgArea* area) {
  if (!validArea(area)) return -1;
  if (area->highWater == kNotRead) {
    // Reading message 1 is no move of the caller's reading position.
    uint32_t current = area->currentNumber;
    MsgHandle* msg = dirMsgOpen(area, MO_READ, 1);
    area->currentNumber = current;
    if (msg == nullptr) return 0;
    MsgHeader header;
    if (dirMsgRead(msg, &header, 0, 0, nullptr, 0, nullptr) == -1 ||
        std::strcmp(header.fromName, kHwmName) != 0) {
      area->highWater = 0;
    } else {
      area->highWater = header.replyTo;
    }
    dirMsgClose(msg);
  }
  return static_cast<int32_t>(area->highWater);
}

int16_t dirHighWaterSet(MsgArea* area, uint32_t number) {
  if (!validArea(area)) return -1;
  if (number != area->highWater) dirData(area)->hwmChanged = 1;
  area->highWater = number;
  return 0;
}

uint32_t dirTextLength(MsgHandle* handle) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return 0;
  if (msg->bodyLength == -1) {
    int64_t length =
        msg->file < 0 ? static_cast<int64_t>(msg->data.size()) : platform::fileLength(msg->file);
    msg->bodyLength = length < static_cast<int64_t>(kMsgFileHeaderSize)
                          ? 0
                          : length - static_cast<int64_t>(kMsgFileHeaderSize);
  }
  if (msg->controlLength == -1 &&
      dirMsgRead(msg, nullptr, 0, 0, nullptr, 0, nullptr) == -1) {
    return 0;
  }
  return textLengthOf(msg->bodyLength, msg->textStart);
}

// A handle that holds its file whole has the text after the kludge lines in
// its buffer, a NUL after it (the buffer's own).
const char* dirTextInPlace(MsgHandle* handle, uint32_t* length) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr || msg->file >= 0 || msg->control == nullptr) return nullptr;
  const size_t size = msg->data.size();
  const size_t at =
      std::min(size, static_cast<size_t>(kMsgFileHeaderSize) + msg->textStart + msg->position);
  if (size - at > kMaxTransfer) return nullptr;
  *length = static_cast<uint32_t>(size - at);
  msg->position += *length;
  return msg->data.data() + at;
}

uint32_t dirControlLength(MsgHandle* handle) {
  DirMsg* msg = validMessage(handle);
  if (msg == nullptr) return 0;
  if (msg->controlLength == -1 &&
      dirMsgRead(msg, nullptr, 0, 0, nullptr, 0, nullptr) == -1) {
    return 0;
  }
  // An empty body has no control information.
  if (msg->controlLength < 0) return 0;
  return static_cast<uint32_t>(std::min(msg->controlLength, kMaxReportedLength));
}

void writeHighWaterMessage(MsgArea* area) {
  uint32_t current = area->currentNumber;
  MsgHandle* msg = dirMsgOpen(area, MO_CREATE, 1);
  area->currentNumber = current;
  if (msg == nullptr) return;
  MsgHeader header;
  std::memcpy(header.fromName, kHwmName, sizeof kHwmName);
  std::memcpy(header.toName, kHwmName, sizeof kHwmName);
  std::memcpy(header.subject, kHwmSubject, sizeof kHwmSubject);
  header.attributes = kHwmAttributes;
  stampNow(&header.dateWritten);
  stampNow(&header.dateArrived);
  header.origAddr.zone = libSettings.defaultZone;
  header.destAddr.zone = libSettings.defaultZone;
  header.replyTo = area->highWater;
  dirMsgWrite(msg, 0, &header, kHwmText, sizeof kHwmText, sizeof kHwmText, 0, nullptr);
  dirMsgClose(msg);
}

int16_t dirAreaClose(MsgArea* area) {
  if (!validArea(area)) return -1;
  DirArea* d = dirData(area);
  reapDeletions(area, true);
  if (d->hwmChanged) {
    writeHighWaterMessage(area);
    d->hwmChanged = 0;
  }
  if (d->openMessages != 0) {
    msgLibError = MLE_MSGS_OPEN;
    return -1;
  }
  releaseArea(area);
  msgLibError = MLE_OK;
  return 0;
}

}  // namespace

MsgArea* dirOpen(const char* path, uint16_t mode, uint16_t type) {
  if (path == nullptr || std::strlen(path) > kMaxPathLength) {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  MsgArea* area = new (std::nothrow) MsgArea;
  DirArea* d = area != nullptr ? new (std::nothrow) DirArea : nullptr;
  if (d == nullptr) {
    delete area;
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  area->formatData = d;
  area->areaId = kAreaIdentity;
  area->echo = (type & AREA_ECHO) != 0;
  d->sequential = (type & AREA_SEQUENTIAL) != 0;

  std::string dirPath(path);
  appendTrailingChar(&dirPath, '\\');
  std::memcpy(d->dirPath, dirPath.c_str(), dirPath.size() + 1);

  area->recordLength = sizeof(MsgArea);
  area->messageCount = 0;
  area->highestNumber = 0;
  area->highWater = kNotRead;

  if (!isDirectory(path)) {
    std::string bare(path);
    stripTrailingChar(&bare, '\\');
    if (mode == AO_EXISTING || !platform::makeDirectory(bare.c_str())) {
      releaseArea(area);
      msgLibError = MLE_NOT_FOUND;
      return nullptr;
    }
  }
  d->dirHandle = platform::openDirectory(path);
  unsigned readers =
      (type & AREA_SEQUENTIAL) != 0 ? platform::readerThreads(platform::kFileReaders) : 0;
  d->readers = readers;
  // The watch starts while the directory is read, and so before the first
  // message is: no change after the listing goes unseen.
  const auto watch = [&] {
    if (readers > 0 && d->dirHandle >= 0) d->readAhead = platform::ReadAhead::watch(d->dirHandle);
  };
  bool asideSeen = false;
  if (!scanDirectory(area, watch, &asideSeen)) {
    releaseArea(area);
    return nullptr;
  }
  // What a killed run left aside comes back as messages under free numbers
  // (see freeNames), examined like the others; the area is listed again
  // with them. While changes are refused it is only counted.
  if (asideSeen && platform::changesRefused()) {
    area->leftAside = platform::countLeftAside(d->dirHandle);
  } else if (asideSeen && platform::putBackAside(d->dirHandle, freeNames(area)) > 0 &&
             !scanDirectory(area)) {
    releaseArea(area);
    return nullptr;
  }
  // The readers start at the first read or digest, so that a digest set
  // before the walk covers its first messages too.
  if (d->readAhead) area->digestChanged = dirDigestChanged;
  if (d->sequential) area->finishDeletions = dirFinishDeletions;
  area->textInPlace = dirTextInPlace;
  area->type = AREA_DIRECTORY;
  area->ops = kDirectoryOps;
  area->headerSize = kMsgHeaderSize;
  msgLibError = MLE_OK;
  return area;
}

// The walker asks in this order: textLength (examining the start of the
// body), the header, then textLength bytes of text from msgTell (0).
bool dirDigestFile(const MessageDigest& digest, uint16_t zone, const char* bytes, size_t length,
                   void* result) {
  FirstReads reads;
  std::vector<char> controls;
  return firstReads(bytes, length, zone, &reads, &controls) && reads.text != nullptr &&
         digest.compute(digest.context, reads.header, reads.text, reads.textLength,
                        reads.textLength, result);
}

int16_t dirExists(const char* path) {
  msgLibError = MLE_OK;
  // A path the format cannot open does not count as an area.
  if (path == nullptr || std::strlen(path) > kMaxPathLength) return 0;
  return isDirectory(path) ? 1 : 0;
}

std::vector<StayedDeletion> dirFinishDeletions(MsgArea* area) {
  std::vector<StayedDeletion> failed;
  if (!areaValid(area) || area->type != AREA_DIRECTORY || area->ops.msgDelete != dirMsgDelete) {
    return failed;
  }
  reapDeletions(area, true);
  DirArea* d = dirData(area);
  failed.swap(d->failedDeletions);
  std::sort(failed.begin(), failed.end(),
            [](const StayedDeletion& a, const StayedDeletion& b) { return a.number < b.number; });
  return failed;
}
