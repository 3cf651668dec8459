#include "msgbase/jam.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/jam_format.h"
#include "msgbase/message_ahead.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "support/coding.h"
#include "support/files.h"
#include "support/net_address.h"

namespace {

// Numbers from FFFFFFFD up name the current, previous and next message.
constexpr uint32_t kHighestUsableNumber = MN_NEXT - 1;
// Index records are read at the open in runs of this many bytes.
constexpr size_t kIndexChunk = 64 * 1024;
// A header field is cut to its room less the NUL.
constexpr size_t kAddressTextSize = 101;

int lockAttempts = kJamLockAttempts;

// What the scan saw of the message it opened last: a deletion goes ahead
// only when the message under that number is still this one.
struct SeenMessage {
  uint32_t number = 0;
  uint32_t hdrOffset = kJamNone;
  uint32_t messageNumber = 0;
  uint32_t dateWritten = 0;
  uint32_t msgIdCrc = 0;
};

struct JamMsg;

struct JamArea {
  std::string base;
  int hdrFile = -1;
  int txtFile = -1;
  int idxFile = -1;
  bool writable = false;
  // Opened with AREA_SEQUENTIAL: the messages opened for reading are read
  // ahead, from the header offsets below as they were when it started.
  bool sequential = false;
  std::unique_ptr<MessageAhead> ahead;
  // HdrOffset of every record; kJamNone for an empty one and for one that
  // names a header an earlier record already names.
  std::vector<uint32_t> offsets;
  std::vector<bool> duplicate;
  // File sizes as last measured; measured again only when a message seems
  // to pass them (another program may have appended since).
  int64_t hdrSize = 0;
  int64_t txtSize = 0;
  uint16_t openMessages = 0;
  SeenMessage seen;
  // The lock period of a run of deletions.
  bool lockHeld = false;
  int lockedIndex = -1;  // NAME.jdx opened afresh under the lock
  int deletionsInLock = 0;
  int opensSinceDelete = 0;
  int64_t lockTakenAt = 0;
  // The base header as read under the lock (nobody else writes it while we
  // hold the lock), and the messages this period flagged: the counters
  // follow them every kJamFlagsPerCount flags and when the period ends.
  bool baseKnown = false;
  JamBaseHeader lockedBase;
  uint32_t flaggedInLock = 0;
  uint32_t countedInLock = 0;  // of them, in the counters on the file
  // A walk's deletions (AREA_SEQUENTIAL) are answered at once and flagged
  // when the period ends, after what the run wrote (their extract blocks)
  // was forced to the disk: one force for the period. Those that could not
  // be flagged stay, for jamFinishDeletions.
  bool deferFlags = false;
  struct PendingFlag {
    uint32_t number;
    uint32_t hdrOffset;
    uint32_t attribute;  // with JAM_MSG_DELETED
  };
  std::vector<PendingFlag> pendingFlags;
  std::vector<StayedDeletion> stayed;
  // Closed handles for the next opens (at most kSpareHandles).
  std::vector<std::unique_ptr<JamMsg>> spareHandles;
};

struct JamMsg : MsgHandle {
  uint32_t number = 0;
  uint32_t hdrOffset = 0;
  JamMsgHeader fixed;
  // The fixed header's bytes and the subfields after them, as read at the
  // open: kJamMsgHeaderSize + fixed.subfieldLen of the `room` bytes. The
  // room stays with the handle when it goes back to the area's spares.
  std::unique_ptr<unsigned char[]> stored;
  size_t room = 0;
  std::string control;
  bool controlBuilt = false;
  uint32_t position = 0;
  // The header and the text as the read-ahead found them, when the open was
  // served from it.
  std::shared_ptr<const AheadRun> aheadRun;
  const MsgHeader* aheadHeader = nullptr;
  const char* aheadText = nullptr;

  const unsigned char* subfields() const { return stored.get() + kJamMsgHeaderSize; }
  // Room for `length` stored bytes, keeping the first `keep` of those held;
  // false without memory.
  bool reserve(size_t length, size_t keep = 0);
  // What one open found goes, the room stays.
  void forget();
};

// Handles closed are kept for the next opens, up to this many (several may be
// open at once), so that a walk allocates nothing per message.
constexpr size_t kSpareHandles = 4;
// A room grown past this for one large header is not kept for the next.
constexpr size_t kKeptRoom = 64 * 1024;
// The bytes a load reads at once: the fixed header and, mostly, all of the
// subfields that follow it.
constexpr size_t kFirstRead = 1024;

bool JamMsg::reserve(size_t length, size_t keep) {
  if (length <= room) return true;
  unsigned char* bigger = new (std::nothrow) unsigned char[length];
  if (bigger == nullptr) return false;
  if (keep > 0) memcpy(bigger, stored.get(), keep);
  stored.reset(bigger);
  room = length;
  return true;
}

void JamMsg::forget() {
  ownerArea = nullptr;
  handleId = 0;
  digestResult = nullptr;
  number = 0;
  hdrOffset = 0;
  fixed = JamMsgHeader();
  control.clear();
  controlBuilt = false;
  position = 0;
  aheadRun.reset();
  aheadHeader = nullptr;
  aheadText = nullptr;
  if (room > kKeptRoom) {
    stored.reset();
    room = 0;
  }
}

JamArea* jamData(MsgArea* area) { return static_cast<JamArea*>(area->formatData); }

bool validArea(MsgArea* area) {
  if (!areaValid(area) || area->type != AREA_JAM) {
    msgLibError = MLE_BAD_HANDLE;
    return false;
  }
  return true;
}

JamMsg* validMessage(MsgHandle* msg) {
  if (!messageValid(msg) || msg->ownerArea->type != AREA_JAM) {
    msgLibError = MLE_BAD_HANDLE;
    return nullptr;
  }
  return static_cast<JamMsg*>(msg);
}

// True when `end` lies within the file, measuring it again when the size
// known is too small.
bool within(int file, int64_t* knownSize, int64_t end) {
  if (end <= *knownSize) return true;
  *knownSize = platform::fileLength(file);
  return end <= *knownSize;
}

bool readAt(int file, int64_t offset, void* buffer, size_t count) {
  if (platform::seekFile(file, offset, platform::Whence::kStart) != offset) return false;
  return platform::readFile(file, buffer, count) == long(count);
}

// Copies a subfield into a header field of `size` bytes: cut, NUL-ended,
// with NULs and the other control bytes blanked (as blankControlChars does).
void copyField(char* out, size_t size, std::string_view data) {
  size_t n = std::min(data.size(), size - 1);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<unsigned char>(data[i]) < 0x20 ? ' ' : data[i];
  }
  out[n] = '\0';
}

// "Z:N/F" or "Z:N/F.P" of digits alone, at most nine in a part, as nearly
// every tosser stores it: the parts parseNetAddress reads from it, without
// its general walk. False for any other text.
bool parsePlainAddress(std::string_view text, NetAddress* a) {
  static constexpr char kAfter[] = {':', '/', '.'};
  uint32_t parts[4] = {};
  size_t i = 0;
  size_t k = 0;
  for (;; ++k) {
    const size_t from = i;
    uint32_t value = 0;
    while (i < text.size() && i - from < 10 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10u + uint32_t(text[i++] - '0');
    }
    if (i == from || i - from > 9) return false;
    parts[k] = value;
    if (i == text.size()) break;
    if (k == 3 || text[i] != kAfter[k]) return false;
    ++i;
  }
  if (k < 2) return false;
  a->zone = uint16_t(parts[0]);
  a->net = uint16_t(parts[1]);
  a->node = uint16_t(parts[2]);
  if (k == 3) a->point = uint16_t(parts[3]);
  return true;
}

// "2:250/10.3@fidonet" into an address; the parts the text lacks keep the
// defaults (zone from the library settings, the rest 0).
NetAddress parseJamAddress(std::string_view text) {
  NetAddress a;
  a.zone = libSettings.defaultZone;
  char buffer[kAddressTextSize];
  size_t n = std::min(text.size(), sizeof buffer - 1);
  std::string_view cut = text.substr(0, n);
  if (parsePlainAddress(cut.substr(0, cut.find('@')), &a)) return a;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  char* at = strchr(buffer, '@');
  if (at != nullptr) *at = '\0';
  parseNetAddress(buffer, &a.zone, &a.net, &a.node, &a.point);
  return a;
}

// The part of a subfield before its first NUL (an alias or a password may
// follow it).
std::string_view beforeNul(std::string_view data) {
  size_t nul = data.find('\0');
  return nul == std::string_view::npos ? data : data.substr(0, nul);
}

void fillHeader(const JamMsgHeader& fixed, const unsigned char* subfields, MsgHeader* h) {
  *h = MsgHeader();
  bool haveFrom = false, haveTo = false, haveSubject = false, haveOrig = false, haveDest = false;
  std::string enclosed;
  JamSubfieldWalk walk(subfields, fixed.subfieldLen);
  JamSubfield sf;
  h->origAddr.zone = h->destAddr.zone = libSettings.defaultZone;
  while (walk.next(&sf)) {
    std::string_view data = sf.text();
    switch (sf.loId) {
      case JAM_SF_SENDERNAME:
        if (!haveFrom) copyField(h->fromName, sizeof h->fromName, data);
        haveFrom = true;
        break;
      case JAM_SF_RECEIVERNAME:
        if (!haveTo) copyField(h->toName, sizeof h->toName, data);
        haveTo = true;
        break;
      case JAM_SF_SUBJECT:
        if (!haveSubject) copyField(h->subject, sizeof h->subject, data);
        haveSubject = true;
        break;
      case JAM_SF_OADDRESS:
        if (!haveOrig) h->origAddr = parseJamAddress(data);
        haveOrig = true;
        break;
      case JAM_SF_DADDRESS:
        if (!haveDest) h->destAddr = parseJamAddress(data);
        haveDest = true;
        break;
      case JAM_SF_ENCLOSEDFILE:
      case JAM_SF_ENCLOSEDFILEWALIAS:
      case JAM_SF_ENCLOSEDFREQ:
      case JAM_SF_ENCLOSEDFILEWCARD:
      case JAM_SF_ENCLOSEDINDIRECTFILE:
        // Never more than the subject can show, whatever the subfields hold.
        if (enclosed.size() < sizeof h->subject) {
          if (!enclosed.empty()) enclosed += ' ';
          enclosed += beforeNul(data).substr(0, sizeof h->subject);
        }
        break;
      default:
        break;
    }
  }
  if (!haveSubject && !enclosed.empty()) copyField(h->subject, sizeof h->subject, enclosed);
  h->attributes = jamToFtsAttributes(fixed.attribute);
  h->dateWritten = jamStampAndText(fixed.dateWritten, h->dateText);
  h->dateArrived = jamStamp(fixed.dateProcessed);
  h->utcOffset = 0;
  h->replyTo = fixed.replyTo;
  h->replies[0] = fixed.reply1st;
}

void appendItem(std::string* out, const char* prefix, std::string_view data) {
  out->push_back('\x01');
  out->append(prefix);
  for (char c : data) out->push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
}

void buildControl(JamMsg* msg) {
  if (msg->controlBuilt) return;
  msg->controlBuilt = true;
  JamSubfieldWalk walk(msg->subfields(), msg->fixed.subfieldLen);
  JamSubfield sf;
  while (walk.next(&sf)) {
    switch (sf.loId) {
      case JAM_SF_MSGID: appendItem(&msg->control, "MSGID: ", sf.text()); break;
      case JAM_SF_REPLYID: appendItem(&msg->control, "REPLY: ", sf.text()); break;
      case JAM_SF_PID: appendItem(&msg->control, "PID: ", sf.text()); break;
      case JAM_SF_FLAGS: appendItem(&msg->control, "FLAGS ", sf.text()); break;
      case JAM_SF_TZUTCINFO: appendItem(&msg->control, "TZUTC: ", sf.text()); break;
      case JAM_SF_FTSKLUDGE: appendItem(&msg->control, "", sf.text()); break;
      default: break;
    }
  }
}

// The checks of a message's fixed header that need nothing but its bytes.
bool fixedHeaderSound(const unsigned char fixed[kJamMsgHeaderSize], const JamMsgHeader& h) {
  return jamSignatureAt(fixed) && h.revision == kJamRevision;
}

// The text as msgRead gives it: every NUL a space. Texts rarely hold one, so
// they are looked for, not copied over.
void blankNuls(char* text, size_t length) {
  char* end = text + length;
  for (char* p = text; (p = static_cast<char*>(memchr(p, 0, size_t(end - p)))) != nullptr;) {
    *p++ = ' ';
  }
}

// The header offset of the message under `number`, checked against what
// is known of the files without reading; false with msgLibError set when
// there is none or it lies outside NAME.jhr.
bool recordOffset(MsgArea* area, uint32_t number, uint32_t* offset) {
  JamArea* j = jamData(area);
  if (number < area->lowestNumber || number > area->highestNumber) {
    msgLibError = MLE_NOT_FOUND;
    return false;
  }
  const size_t record = number - area->lowestNumber;
  *offset = j->offsets[record];
  if (*offset == kJamNone) {
    msgLibError = j->duplicate[record] ? MLE_BAD_FILE : MLE_NOT_FOUND;
    return false;
  }
  if (*offset < kJamBaseHeaderSize ||
      !within(j->hdrFile, &j->hdrSize, int64_t(*offset) + int64_t(kJamMsgHeaderSize))) {
    msgLibError = MLE_BAD_FILE;
    return false;
  }
  return true;
}

// Reads and checks the message under `number`, whose header is at `offset`
// (from recordOffset); false with msgLibError set when there is none or it
// is damaged. One read brings the fixed header and, unless they are long,
// its subfields.
bool loadAt(MsgArea* area, uint32_t number, uint32_t offset, JamMsg* msg) {
  JamArea* j = jamData(area);
  if (!msg->reserve(kFirstRead)) {
    msgLibError = MLE_NO_MEMORY;
    return false;
  }
  unsigned char* fixed = msg->stored.get();
  long got = platform::seekFile(j->hdrFile, offset, platform::Whence::kStart) == offset
                 ? platform::readFile(j->hdrFile, fixed, kFirstRead)
                 : -1;
  if (got < long(kJamMsgHeaderSize)) {
    msgLibError = MLE_BAD_FILE;
    return false;
  }
  decodeJamMsgHeader(fixed, &msg->fixed);
  const JamMsgHeader& h = msg->fixed;
  const size_t length = kJamMsgHeaderSize + size_t(h.subfieldLen);
  if (!fixedHeaderSound(fixed, h) ||
      !within(j->hdrFile, &j->hdrSize, int64_t(offset) + int64_t(length))) {
    msgLibError = MLE_BAD_FILE;
    return false;
  }
  if (h.attribute & JAM_MSG_DELETED) {
    msgLibError = MLE_NOT_FOUND;
    return false;
  }
  if (!within(j->txtFile, &j->txtSize, int64_t(h.txtOffset) + int64_t(h.txtLen))) {
    msgLibError = MLE_BAD_FILE;
    return false;
  }
  if (length > size_t(got)) {
    // The length was checked against the file, so the room asked for exists
    // on the disk. The rest follows where the first read ended.
    if (!msg->reserve(length, size_t(got))) {
      msgLibError = MLE_NO_MEMORY;
      return false;
    }
    const size_t rest = length - size_t(got);
    if (platform::readFile(j->hdrFile, msg->stored.get() + got, rest) != long(rest)) {
      msgLibError = MLE_BAD_FILE;
      return false;
    }
  }
  if (!jamSubfieldsValid(msg->subfields(), h.subfieldLen)) {
    msgLibError = MLE_BAD_FILE;
    return false;
  }
  msg->number = number;
  msg->hdrOffset = offset;
  return true;
}

bool loadMessage(MsgArea* area, uint32_t number, JamMsg* msg) {
  uint32_t offset = 0;
  return recordOffset(area, number, &offset) && loadAt(area, number, offset, msg);
}

// ActiveMsgs and ModCounter for the messages the lock period flagged so far,
// in one write. The flags are on the file by then: a live message is never
// counted as deleted.
void writeCounters(JamArea* j) {
  if (j->flaggedInLock == j->countedInLock) return;
  const uint32_t k = j->flaggedInLock;
  const uint32_t active = j->lockedBase.activeMsgs;
  unsigned char counters[8];
  static_assert(kJbActiveMsgs == kJbModCounter + 4);
  encodeFixed32(counters, j->lockedBase.modCounter + k);
  encodeFixed32(counters + 4, active >= k ? active - k : 0);
  if (platform::writeInPlace(j->hdrFile, kJbModCounter, counters, sizeof counters)) {
    j->countedInLock = k;
  }
}

// Bytes past the last header or text a block is sized for: headers hold
// their subfields after the fixed part.
constexpr int64_t kHeaderSlack = 8 * 1024;
const char kNoText[] = "";

// Starts a block of `at` to `end` (at most MessageAhead::kRunBytes) in
// `block`, while it has read fewer than that from its file; false, and the
// block empty, otherwise.
bool startJamBlock(AheadBlock* block, int64_t at, int64_t end) {
  if (block->bytesRead() >= MessageAhead::kRunBytes) {
    block->clear();
    return false;
  }
  return block->start(at, end);
}

// On a reader thread: the messages of the numbers [first, first + count),
// their headers at `offsets` (the offset of number `lowest` first), read in
// blocks of both files with the checks loadMessage makes on the bytes; and
// the digest of each, on its header and text as msgRead gives them.
void fillJamRun(int hdrFile, int txtFile, const std::vector<uint32_t>& offsets, uint32_t lowest,
                uint32_t first, uint32_t count, const MessageDigest* digest, AheadRun* run) {
  struct Found {
    uint32_t i;
    JamMsgHeader h;
  };
  std::vector<Found> found;
  // Blocks of each file, read in pieces as the messages reach them.
  AheadBlock headers(run, hdrFile);
  auto offsetOf = [&](uint32_t i) -> int64_t {
    uint64_t record = uint64_t(first) + i - lowest;
    return record < offsets.size() && offsets[record] != kJamNone ? offsets[record] : -1;
  };
  try {
    found.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t at = offsetOf(i);
      if (at < int64_t(kJamBaseHeaderSize)) continue;
      for (int attempt = 0; attempt < 2 && !headers.holds(at, at + int64_t(kJamMsgHeaderSize));
           ++attempt) {
        int64_t end = at + kHeaderSlack;
        for (uint32_t k = i + 1; k < count; ++k) {
          const int64_t next = offsetOf(k);
          if (next < 0) continue;
          if (next < at || next >= at + int64_t(MessageAhead::kRunBytes)) break;
          end = std::max(end, next + kHeaderSlack);
        }
        startJamBlock(&headers, at, end);
      }
      if (!headers.holds(at, at + int64_t(kJamMsgHeaderSize))) continue;
      JamMsgHeader h;
      const unsigned char* fixed = headers.at(at);
      decodeJamMsgHeader(fixed, &h);
      if (!fixedHeaderSound(fixed, h) || (h.attribute & JAM_MSG_DELETED) != 0) continue;
      int64_t end = at + int64_t(kJamMsgHeaderSize) + int64_t(h.subfieldLen);
      if (!headers.holds(at, end) && at != headers.first()) {
        if (startJamBlock(&headers, at, end + kHeaderSlack)) fixed = headers.at(at);
      }
      if (!headers.holds(at, end) ||
          !jamSubfieldsValid(fixed + kJamMsgHeaderSize, h.subfieldLen)) {
        continue;
      }
      AheadItem& item = run->items[i];
      item.key1 = uint32_t(at);
      item.bytes = fixed;
      item.length = uint32_t(kJamMsgHeaderSize + h.subfieldLen);
      found.push_back({i, h});
    }
  } catch (const std::bad_alloc&) {
    return;
  }

  try {
    run->newHeaders(count);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The texts, in blocks that end with the last text that follows closely,
  // read into this reader's own scratch block: only the texts the walker
  // may read are copied into the run (without memory for the scratch
  // block, the blocks are the run's and every text is left in them).
  thread_local std::unique_ptr<unsigned char[]> textScratch;
  if (!textScratch) textScratch.reset(new (std::nothrow) unsigned char[MessageAhead::kRunBytes]);
  AheadBlock texts(run, txtFile, textScratch.get());
  AheadKeep keep(run);
  thread_local std::string scratch;
  for (size_t f = 0; f < found.size(); ++f) {
    const JamMsgHeader& h = found[f].h;
    AheadItem& item = run->items[found[f].i];
    const int64_t at = h.txtOffset;
    const int64_t end = at + int64_t(h.txtLen);
    if (h.txtLen == 0) {
      item.text = kNoText;
    } else if (h.txtLen > MessageAhead::kRunBytes) {
      continue;  // larger than a block: the walker's
    } else {
      if (!texts.holds(at, end)) {
        int64_t last = end;
        for (size_t g = f + 1; g < found.size(); ++g) {
          const int64_t next = int64_t(found[g].h.txtOffset) + found[g].h.txtLen;
          if (int64_t(found[g].h.txtOffset) < at || next > at + int64_t(MessageAhead::kRunBytes)) {
            break;
          }
          last = std::max(last, next);
        }
        startJamBlock(&texts, at, last);
      }
      if (!texts.holds(at, end)) continue;
      item.text = reinterpret_cast<const char*>(texts.at(at));
    }
    item.textLength = h.txtLen;
    item.ok = true;
    MsgHeader& header = run->headers[found[f].i];
    fillHeader(h, item.bytes + kJamMsgHeaderSize, &header);
    item.header = &header;
    bool copied = false;
    if (digest != nullptr) {
      try {
        scratch.assign(item.text, h.txtLen);
        copied = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (copied) {
      blankNuls(scratch.data(), scratch.size());
      void* result = run->results.get() + size_t(found[f].i) * digest->resultSize;
      if (digest->compute(digest->context, header, scratch.c_str(), h.txtLen, h.txtLen, result)) {
        item.digest = result;
      }
    }
    if (textScratch && h.txtLen != 0) {
      // A text the walker will not read stays in the scratch block; a read
      // of it goes to the file.
      const bool wanted = item.digest == nullptr || digest->textWanted == nullptr ||
                          digest->textWanted(digest->context, item.digest);
      const unsigned char* kept =
          wanted ? keep.keep(reinterpret_cast<const unsigned char*>(item.text), h.txtLen)
                 : nullptr;
      item.text = reinterpret_cast<const char*>(kept);
    }
  }
}

// The item the read-ahead holds for `number`, whose header is at `offset`,
// with its run in `*run`; nullptr when there is none. Starts the readers at
// the first call.
const AheadItem* takeAhead(MsgArea* area, uint32_t number, uint32_t offset,
                           std::shared_ptr<const AheadRun>* run) {
  JamArea* j = jamData(area);
  if (!j->ahead) {
    const int hdrFile = j->hdrFile;
    const int txtFile = j->txtFile;
    const uint32_t lowest = area->lowestNumber;
    try {
      auto offsets = std::make_shared<const std::vector<uint32_t>>(j->offsets);
      j->ahead = std::make_unique<MessageAhead>(
          [=](uint32_t first, uint32_t count, const MessageDigest* digest, AheadRun* run) {
            fillJamRun(hdrFile, txtFile, *offsets, lowest, first, count, digest, run);
          },
          aheadThreads());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    j->ahead->restart(number, area->highestNumber, area->digest);
  } else if (j->ahead->digest() != area->digest) {
    j->ahead->restart(number, area->highestNumber, area->digest);
  }
  const AheadItem* item = j->ahead->take(number, run);
  if (item != nullptr && item->key1 != offset) {
    // The offsets changed since the readers started: they start again.
    j->ahead->restart(number + 1, area->highestNumber, area->digest);
    return nullptr;
  }
  return item;
}

// Opens message `number`, its header at `offset`, from the read-ahead: only
// when the fixed header and subfields read now through NAME.jhr's handle are
// byte for byte the ones a reader read and checked. Those checks held for
// these bytes and need not be made again; what is left are the ones on the
// files' sizes. False when the open must load the message itself.
bool openAhead(MsgArea* area, uint32_t number, uint32_t offset, JamMsg* msg) {
  JamArea* j = jamData(area);
  std::shared_ptr<const AheadRun> run;
  const AheadItem* item = takeAhead(area, number, offset, &run);
  if (item == nullptr) return false;
  const size_t length = item->length;
  if (length < kJamMsgHeaderSize || !msg->reserve(length) ||
      !readAt(j->hdrFile, offset, msg->stored.get(), length) ||
      memcmp(msg->stored.get(), item->bytes, length) != 0) {
    return false;  // changed since it was read ahead
  }
  decodeJamMsgHeader(msg->stored.get(), &msg->fixed);
  const JamMsgHeader& h = msg->fixed;
  if (!within(j->hdrFile, &j->hdrSize, int64_t(offset) + int64_t(length)) ||
      !within(j->txtFile, &j->txtSize, int64_t(h.txtOffset) + int64_t(h.txtLen))) {
    return false;
  }
  msg->number = number;
  msg->hdrOffset = offset;
  msg->aheadRun = std::move(run);
  msg->aheadHeader = item->header;
  msg->aheadText = item->text;
  msg->digestResult = item->digest;
  return true;
}

// A handle for an open: a spare one, or a new one (nullptr without memory).
JamMsg* newHandle(JamArea* j) {
  if (j->spareHandles.empty()) return new (std::nothrow) JamMsg;
  JamMsg* msg = j->spareHandles.back().release();
  j->spareHandles.pop_back();
  return msg;
}

// A handle no longer open goes back to the spares, or away when they are
// many. msgLibError is left alone.
void keepHandle(JamArea* j, JamMsg* msg) {
  msg->forget();
  if (j->spareHandles.size() < kSpareHandles) {
    try {
      j->spareHandles.emplace_back(msg);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  delete msg;
}

// The readers stop, and start again with the new digest at the next open.
void jamDigestChanged(MsgArea* area) { jamData(area)->ahead.reset(); }

// Sets MSG_DELETED in the header at `hdrOffset`; the counters follow every
// kJamFlagsPerCount flags. False when the write fails.
bool writeFlag(JamArea* j, uint32_t hdrOffset, uint32_t attribute) {
  // Written in place: the scan reads on from the headers around this one.
  unsigned char word[4];
  encodeFixed32(word, attribute);
  if (!platform::writeInPlace(j->hdrFile, int64_t(hdrOffset) + int64_t(kJhAttribute), word,
                              sizeof word)) {
    return false;
  }
  // The flag is set: the message is deleted whatever becomes of the
  // counters, which no reader relies on.
  if (++j->flaggedInLock - j->countedInLock >= kJamFlagsPerCount) writeCounters(j);
  return true;
}

// The period's deferred flags, once what the run wrote is on the disk; none
// when it cannot be forced there.
void writePendingFlags(JamArea* j) {
  if (j->pendingFlags.empty()) return;
  const bool forced = platform::forceWrittenFiles();
  for (const JamArea::PendingFlag& flag : j->pendingFlags) {
    if (forced && writeFlag(j, flag.hdrOffset, flag.attribute)) continue;
    try {
      j->stayed.push_back(StayedDeletion{flag.number, MLE_DISK_FULL});
    } catch (const std::bad_alloc&) {
      // Stays untold.
    }
  }
  j->pendingFlags.clear();
}

void releaseLock(JamArea* j) {
  if (!j->lockHeld) return;
  writePendingFlags(j);
  writeCounters(j);
  platform::commitFile(j->hdrFile);
  platform::unlockRegion(j->hdrFile, 0, 1);
  if (j->lockedIndex >= 0) platform::closeFile(j->lockedIndex);
  j->lockedIndex = -1;
  j->lockHeld = false;
  j->baseKnown = false;
  j->deletionsInLock = 0;
  j->opensSinceDelete = 0;
}

// Ends the period, so that its deferred flags are written, and hands over
// the deletions that stayed.
std::vector<StayedDeletion> jamFinishDeletions(MsgArea* area) {
  std::vector<StayedDeletion> stayed;
  if (!validArea(area)) return stayed;
  JamArea* j = jamData(area);
  releaseLock(j);
  stayed.swap(j->stayed);
  return stayed;
}

// The lock is a record lock of this process: closing any descriptor of
// NAME.jhr in the process drops it at once, so nothing may open and close
// that file (a reader of its own included) while a period holds it.
bool takeLock(JamArea* j) {
  if (j->lockHeld) return true;
  for (int attempt = 0; attempt < lockAttempts; ++attempt) {
    if (attempt > 0) platform::sleepMilliseconds(kJamLockPauseMs);
    if (!platform::lockRegion(j->hdrFile, 0, 1)) continue;
    // A program that wrote the base anew and renamed its files over ours
    // left us the lock of a header file no one else looks at, and the
    // messages we read are not those of the base there now: none of them
    // may be deleted any more.
    if (!platform::stillAt(j->hdrFile, jamFileName(j->base, JamFile::kHeader).c_str())) {
      platform::unlockRegion(j->hdrFile, 0, 1);
      msgLibError = MLE_NOT_FOUND;
      return false;
    }
    // The index is read afresh under the lock: the scan's handle may still
    // hold bytes from before a writer's change.
    j->lockedIndex = platform::openFile(jamFileName(j->base, JamFile::kIndex).c_str(),
                                        platform::Access::kRead);
    if (j->lockedIndex < 0) {
      platform::unlockRegion(j->hdrFile, 0, 1);
      msgLibError = MLE_BAD_FILE;
      return false;
    }
    j->lockHeld = true;
    j->baseKnown = false;
    j->flaggedInLock = 0;
    j->countedInLock = 0;
    j->lockTakenAt = platform::steadyMilliseconds();
    j->deletionsInLock = 0;
    j->opensSinceDelete = 0;
    return true;
  }
  msgLibError = MLE_LOCKED;
  return false;
}

int16_t jamAreaClose(MsgArea* area);
MsgHandle* jamMsgOpen(MsgArea* area, uint16_t mode, uint32_t number);
int16_t jamMsgClose(MsgHandle* msg);
int32_t jamMsgRead(MsgHandle* msg, MsgHeader* header, uint32_t offset, uint32_t count,
                   char* text, uint32_t controlCount, char* control);
int16_t jamMsgWrite(MsgHandle* msg, uint16_t append, const MsgHeader* header, const char* text,
                    uint32_t length, uint32_t totalLength, uint32_t controlLength,
                    const char* control);
int16_t jamMsgDelete(MsgArea* area, uint32_t number);
int16_t jamAreaLock(MsgArea* area);
int16_t jamAreaUnlock(MsgArea* area);
int16_t jamMsgSeek(MsgHandle* msg, uint32_t position);
int32_t jamMsgTell(MsgHandle* msg);
int32_t jamNumberToId(MsgArea* area, uint32_t number);
int32_t jamIdToNumber(MsgArea* area, uint32_t id, uint16_t kind);
int32_t jamHighWaterGet(MsgArea* area);
int16_t jamHighWaterSet(MsgArea* area, uint32_t number);
uint32_t jamTextLength(MsgHandle* msg);
uint32_t jamControlLength(MsgHandle* msg);

constexpr AreaOps kJamOps = {
    jamAreaClose,  jamMsgOpen,    jamMsgClose,     jamMsgRead,      jamMsgWrite,   jamMsgDelete,
    jamAreaLock,   jamAreaUnlock, jamMsgSeek,      jamMsgTell,      jamNumberToId,
    jamIdToNumber, jamHighWaterGet, jamHighWaterSet, jamTextLength, jamControlLength,
};

void releaseArea(MsgArea* area) {
  JamArea* j = jamData(area);
  if (j != nullptr) {
    j->ahead.reset();  // the readers use the files
    releaseLock(j);
    if (j->hdrFile >= 0) platform::closeFile(j->hdrFile);
    if (j->txtFile >= 0) platform::closeFile(j->txtFile);
    if (j->idxFile >= 0) platform::closeFile(j->idxFile);
    delete j;
  }
  area->formatData = nullptr;
  area->areaId = 0;
  delete area;
}

// Steps to a number that opens, for the relative numbers.
uint32_t relativeNumber(MsgArea* area, uint32_t number) {
  uint32_t n = area->currentNumber;
  if (number == MN_CURRENT) return n;
  JamMsg probe;
  while (true) {
    if (number == MN_NEXT) {
      if (n >= area->highestNumber) return 0;
      n = std::max(n + 1, area->lowestNumber);
    } else {
      if (n <= area->lowestNumber) return 0;
      n = std::min(n - 1, area->highestNumber);
    }
    if (loadMessage(area, n, &probe)) return n;
  }
}

MsgHandle* jamMsgOpen(MsgArea* area, uint16_t mode, uint32_t number) {
  if (!validArea(area)) return nullptr;
  JamArea* j = jamData(area);
  if (mode != MO_READ) {
    msgLibError = MLE_BAD_ARGUMENT;
    return nullptr;
  }
  if (j->lockHeld && (++j->opensSinceDelete > kJamOpensPerLock ||
                      platform::steadyMilliseconds() - j->lockTakenAt >= kJamLockPeriodMs)) {
    releaseLock(j);
  }
  uint32_t n = number;
  if (number == MN_CURRENT || number == MN_NEXT || number == MN_PREVIOUS) {
    n = relativeNumber(area, number);
    if (n == 0) {
      msgLibError = MLE_NOT_FOUND;
      return nullptr;
    }
  }
  JamMsg* msg = newHandle(j);
  if (msg == nullptr) {
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  uint32_t offset = 0;
  if (!recordOffset(area, n, &offset) ||
      !((j->sequential && openAhead(area, n, offset, msg)) || loadAt(area, n, offset, msg))) {
    keepHandle(j, msg);
    return nullptr;
  }
  area->currentNumber = n;
  j->seen = SeenMessage{n, msg->hdrOffset, msg->fixed.messageNumber, msg->fixed.dateWritten,
                        msg->fixed.msgIdCrc};
  msg->ownerArea = area;
  msg->handleId = kHandleIdentity;
  ++j->openMessages;
  msgLibError = MLE_OK;
  return msg;
}

int16_t jamMsgClose(MsgHandle* handle) {
  JamMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  JamArea* j = jamData(msg->ownerArea);
  if (j->openMessages > 0) --j->openMessages;
  keepHandle(j, msg);
  msgLibError = MLE_OK;
  return 0;
}

int32_t jamMsgRead(MsgHandle* handle, MsgHeader* header, uint32_t offset, uint32_t count,
                   char* text, uint32_t controlCount, char* control) {
  JamMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  JamArea* j = jamData(msg->ownerArea);
  if (header != nullptr && msg->aheadHeader != nullptr) {
    *header = *msg->aheadHeader;
  } else if (header != nullptr) {
    fillHeader(msg->fixed, msg->subfields(), header);
  }
  if (control != nullptr && controlCount > 0) {
    buildControl(msg);
    if (!msg->control.empty()) {
      size_t present = msg->control.size() + 1;
      memcpy(control, msg->control.c_str(), std::min<size_t>(controlCount, present));
    }
  }
  int32_t got = 0;
  if (text != nullptr && count > 0) {
    const uint32_t length = msg->fixed.txtLen;
    uint32_t n = offset < length ? std::min(count, length - offset) : 0;
    // Reads are handed out in signed counts.
    n = std::min<uint32_t>(n, 0x7FFFFFFF);
    if (n > 0 && msg->aheadText != nullptr) {
      // Read ahead, whole.
      memcpy(text, msg->aheadText + offset, n);
      got = int32_t(n);
      blankNuls(text, n);
    } else if (n > 0) {
      // Offset + TxtLen fitted the file at the open; a file cut since then
      // gives a short read, which ends the text where the bytes end.
      int64_t at = int64_t(msg->fixed.txtOffset) + offset;
      if (platform::seekFile(j->txtFile, at, platform::Whence::kStart) != at) {
        msgLibError = MLE_BAD_FILE;
        return -1;
      }
      long r = platform::readFile(j->txtFile, text, n);
      if (r < 0) {
        msgLibError = MLE_BAD_FILE;
        return -1;
      }
      got = int32_t(r);
      blankNuls(text, size_t(got));
    }
    msg->position = offset + uint32_t(got);
  }
  msgLibError = MLE_OK;
  return got;
}

int16_t jamMsgWrite(MsgHandle* handle, uint16_t, const MsgHeader*, const char*, uint32_t,
                    uint32_t, uint32_t, const char*) {
  if (validMessage(handle) == nullptr) return -1;
  msgLibError = MLE_BAD_ARGUMENT;
  return -1;
}

// Under the lock: checks that `seen` is still the message under its number
// and flags it deleted. 0 when it is deleted (also by someone else before).
// The base header is read at the first deletion of a lock period.
int16_t deleteUnderLock(JamArea* j, const SeenMessage& seen) {
  if (!j->baseKnown) {
    unsigned char base[kJamBaseHeaderSize];
    if (!readAt(j->hdrFile, 0, base, sizeof base) || !jamSignatureAt(base)) {
      msgLibError = MLE_BAD_FILE;
      return -1;
    }
    decodeJamBaseHeader(base, &j->lockedBase);
    j->baseKnown = true;
  }
  const JamBaseHeader& bh = j->lockedBase;
  const uint32_t lowest = bh.baseMsgNum == 0 ? 1 : bh.baseMsgNum;
  if (seen.number < lowest) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  unsigned char rec[kJamIndexRecordSize];
  JamIndexRecord record;
  const int64_t at = int64_t(seen.number - lowest) * int64_t(kJamIndexRecordSize);
  if (!readAt(j->lockedIndex, at, rec, sizeof rec)) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  decodeJamIndexRecord(rec, &record);
  unsigned char fixed[kJamMsgHeaderSize];
  if (record.hdrOffset != seen.hdrOffset ||
      !readAt(j->hdrFile, seen.hdrOffset, fixed, sizeof fixed) || !jamSignatureAt(fixed)) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  JamMsgHeader h;
  decodeJamMsgHeader(fixed, &h);
  if (h.messageNumber != seen.messageNumber || h.dateWritten != seen.dateWritten ||
      h.msgIdCrc != seen.msgIdCrc) {
    msgLibError = MLE_NOT_FOUND;
    return -1;
  }
  if (h.attribute & JAM_MSG_DELETED) {
    msgLibError = MLE_OK;
    return 0;
  }
  if (j->deferFlags) {
    try {
      j->pendingFlags.push_back(
          JamArea::PendingFlag{seen.number, seen.hdrOffset, h.attribute | JAM_MSG_DELETED});
      msgLibError = MLE_OK;
      return 0;
    } catch (const std::bad_alloc&) {
      // Flagged at once instead.
    }
  }
  if (!platform::forceWrittenFiles() ||
      !writeFlag(j, seen.hdrOffset, h.attribute | JAM_MSG_DELETED)) {
    msgLibError = MLE_DISK_FULL;
    return -1;
  }
  msgLibError = MLE_OK;
  return 0;
}

int16_t jamMsgDelete(MsgArea* area, uint32_t number) {
  if (!validArea(area)) return -1;
  JamArea* j = jamData(area);
  if (!j->writable) {
    msgLibError = MLE_BAD_FILE;
    return -1;
  }
  SeenMessage seen = j->seen;
  if (seen.number != number || seen.hdrOffset == kJamNone) {
    JamMsg probe;
    if (!loadMessage(area, number, &probe)) return -1;
    seen = SeenMessage{number, probe.hdrOffset, probe.fixed.messageNumber,
                       probe.fixed.dateWritten, probe.fixed.msgIdCrc};
  }
  if (!takeLock(j)) return -1;
  int16_t result = deleteUnderLock(j, seen);
  const uint16_t error = msgLibError;
  j->opensSinceDelete = 0;
  if (result != 0 || ++j->deletionsInLock >= kJamDeletionsPerLock ||
      platform::steadyMilliseconds() - j->lockTakenAt >= kJamLockPeriodMs) {
    releaseLock(j);
  }
  if (result == 0) j->seen = SeenMessage();
  msgLibError = error;
  return result;
}

int16_t jamAreaLock(MsgArea* area) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  return 0;
}

int16_t jamAreaUnlock(MsgArea* area) {
  if (!validArea(area)) return -1;
  releaseLock(jamData(area));
  msgLibError = MLE_OK;
  return 0;
}

int16_t jamMsgSeek(MsgHandle* handle, uint32_t position) {
  JamMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  msg->position = position;
  msgLibError = MLE_OK;
  return 0;
}

int32_t jamMsgTell(MsgHandle* handle) {
  JamMsg* msg = validMessage(handle);
  if (msg == nullptr) return -1;
  msgLibError = MLE_OK;
  return int32_t(msg->position);
}

// Message numbers are their own ids: they never shift.
int32_t jamNumberToId(MsgArea* area, uint32_t number) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  return int32_t(number);
}

int32_t jamIdToNumber(MsgArea* area, uint32_t id, uint16_t kind) {
  if (!validArea(area)) return 0;
  msgLibError = MLE_OK;
  if (id >= area->lowestNumber && id <= area->highestNumber) {
    JamMsg probe;
    if (loadMessage(area, id, &probe)) return int32_t(id);
  }
  if (kind == ID_EXACT) {
    msgLibError = MLE_NOT_FOUND;
    return 0;
  }
  uint32_t saved = area->currentNumber;
  area->currentNumber = id;
  uint32_t n = relativeNumber(area, kind == ID_NEXT ? MN_NEXT : MN_PREVIOUS);
  area->currentNumber = saved;
  msgLibError = n == 0 ? MLE_NOT_FOUND : MLE_OK;
  return int32_t(n);
}

int32_t jamHighWaterGet(MsgArea* area) {
  if (!validArea(area)) return -1;
  msgLibError = MLE_OK;
  return int32_t(area->highWater);
}

int16_t jamHighWaterSet(MsgArea* area, uint32_t number) {
  if (!validArea(area)) return -1;
  area->highWater = number;
  msgLibError = MLE_OK;
  return 0;
}

uint32_t jamTextLength(MsgHandle* handle) {
  JamMsg* msg = validMessage(handle);
  return msg == nullptr ? 0 : msg->fixed.txtLen;
}

uint32_t jamControlLength(MsgHandle* handle) {
  JamMsg* msg = validMessage(handle);
  if (msg == nullptr) return 0;
  buildControl(msg);
  return msg->control.empty() ? 0 : uint32_t(msg->control.size() + 1);
}

int16_t jamAreaClose(MsgArea* area) {
  if (!validArea(area)) return -1;
  JamArea* j = jamData(area);
  releaseLock(j);
  if (j->openMessages != 0) {
    msgLibError = MLE_MSGS_OPEN;
    return -1;
  }
  releaseArea(area);
  msgLibError = MLE_OK;
  return 0;
}

// Reads the index into `j->offsets` and marks every record that names a
// header an earlier record names.
bool readIndex(JamArea* j, uint64_t records) {
  try {
    j->offsets.resize(records);
    j->duplicate.assign(records, false);
    std::vector<unsigned char> chunk(kIndexChunk);
    uint64_t done = 0;
    if (records > 0 && platform::seekFile(j->idxFile, 0, platform::Whence::kStart) != 0) {
      return false;
    }
    while (done < records) {
      size_t want = size_t(std::min<uint64_t>(records - done, kIndexChunk / kJamIndexRecordSize));
      long got = platform::readFile(j->idxFile, chunk.data(), want * kJamIndexRecordSize);
      if (got < long(want * kJamIndexRecordSize)) {
        // The file shrank under us: what is missing holds no message.
        size_t whole = got > 0 ? size_t(got) / kJamIndexRecordSize : 0;
        for (size_t i = 0; i < whole; ++i) {
          JamIndexRecord r;
          decodeJamIndexRecord(chunk.data() + i * kJamIndexRecordSize, &r);
          j->offsets[done + i] = r.hdrOffset;
        }
        for (uint64_t i = done + whole; i < records; ++i) j->offsets[i] = kJamNone;
        break;
      }
      for (size_t i = 0; i < want; ++i) {
        JamIndexRecord r;
        decodeJamIndexRecord(chunk.data() + i * kJamIndexRecordSize, &r);
        j->offsets[done + i] = r.hdrOffset;
      }
      done += want;
    }
    // Writers append, so the offsets mostly rise with the records, and then
    // no two can be the same; only a base that is out of order is sorted.
    uint32_t previous = 0;
    bool rising = true;
    for (uint64_t i = 0; i < records && rising; ++i) {
      const uint32_t offset = j->offsets[i];
      if (offset == kJamNone) continue;
      rising = offset > previous;
      previous = offset;
    }
    if (rising) return true;
    std::vector<std::pair<uint32_t, uint32_t>> byOffset;
    byOffset.reserve(records);
    for (uint32_t i = 0; i < records; ++i) {
      if (j->offsets[i] != kJamNone) byOffset.emplace_back(j->offsets[i], i);
    }
    std::sort(byOffset.begin(), byOffset.end());
    for (size_t k = 1; k < byOffset.size(); ++k) {
      if (byOffset[k].first == byOffset[k - 1].first) j->duplicate[byOffset[k].second] = true;
    }
    for (uint64_t i = 0; i < records; ++i) {
      if (j->duplicate[i]) j->offsets[i] = kJamNone;
    }
  } catch (const std::bad_alloc&) {
    msgLibError = MLE_NO_MEMORY;
    return false;
  }
  return true;
}

}  // namespace

void jamAwaitReadAhead(MsgArea* area) {
  if (validArea(area) && jamData(area)->ahead) jamData(area)->ahead->waitForReaders();
}

void setJamLockAttempts(int attempts) {
  lockAttempts = attempts > 0 ? attempts : kJamLockAttempts;
}

MsgArea* jamOpen(const char* path, uint16_t mode, uint16_t type) {
  (void)mode;
  if (path == nullptr || path[0] == '\0') {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  MsgArea* area = new (std::nothrow) MsgArea;
  JamArea* j = area != nullptr ? new (std::nothrow) JamArea : nullptr;
  if (j == nullptr) {
    delete area;
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  area->formatData = j;
  area->areaId = kAreaIdentity;
  area->echo = (type & AREA_ECHO) != 0;
  area->type = AREA_JAM;
  area->recordLength = sizeof(MsgArea);
  area->headerSize = kMsgHeaderSize;
  try {
    j->base = path;
    j->spareHandles.reserve(kSpareHandles);
  } catch (const std::bad_alloc&) {
    releaseArea(area);
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }

  const std::string hdrName = jamFileName(j->base, JamFile::kHeader);
  j->hdrFile = platform::openFile(hdrName.c_str(), platform::Access::kReadWrite);
  j->writable = j->hdrFile >= 0;
  if (j->hdrFile < 0) j->hdrFile = platform::openFile(hdrName.c_str(), platform::Access::kRead);
  j->txtFile = platform::openFile(jamFileName(j->base, JamFile::kText).c_str(),
                                  platform::Access::kRead);
  j->idxFile = platform::openFile(jamFileName(j->base, JamFile::kIndex).c_str(),
                                  platform::Access::kRead);
  if (j->hdrFile < 0 || j->txtFile < 0 || j->idxFile < 0) {
    releaseArea(area);
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  unsigned char base[kJamBaseHeaderSize];
  if (!readAt(j->hdrFile, 0, base, sizeof base) || !jamSignatureAt(base)) {
    releaseArea(area);
    msgLibError = MLE_BAD_FILE;
    return nullptr;
  }
  JamBaseHeader bh;
  decodeJamBaseHeader(base, &bh);
  const uint32_t lowest = bh.baseMsgNum == 0 ? 1 : bh.baseMsgNum;
  j->hdrSize = platform::fileLength(j->hdrFile);
  j->txtSize = platform::fileLength(j->txtFile);
  const int64_t idxLength = platform::fileLength(j->idxFile);
  uint64_t records = idxLength > 0 ? uint64_t(idxLength) / kJamIndexRecordSize : 0;
  // Records whose numbers would pass 32 bits (or reach the relative
  // numbers) cannot be named, so they are not read.
  records = std::min<uint64_t>(records, uint64_t(kHighestUsableNumber) - lowest + 1);
  if (!readIndex(j, records)) {
    releaseArea(area);
    if (msgLibError != MLE_NO_MEMORY) msgLibError = MLE_BAD_FILE;
    return nullptr;
  }
  area->lowestNumber = lowest;
  area->highestNumber = records == 0 ? 0 : uint32_t(lowest + records - 1);
  area->messageCount = uint32_t(records);
  area->currentNumber = 0;
  area->highWater = 0;
  area->ops = kJamOps;
  j->sequential = (type & AREA_SEQUENTIAL) != 0 && aheadThreads() > 0;
  if (j->sequential) area->digestChanged = jamDigestChanged;
  j->deferFlags = (type & AREA_SEQUENTIAL) != 0;
  if (j->deferFlags) area->finishDeletions = jamFinishDeletions;
  msgLibError = MLE_OK;
  return area;
}

int16_t jamExists(const char* path) {
  msgLibError = MLE_OK;
  if (path == nullptr || path[0] == '\0') return 0;
  for (JamFile f : {JamFile::kHeader, JamFile::kText, JamFile::kIndex}) {
    if (!fileExists(jamFileName(path, f).c_str())) return 0;
  }
  return 1;
}
