/*
 * Turns messages in FTS form into JAM subfields, text and header, and appends batches of such
 * messages to a JAM base on disk. The converter fills in what the source message knows; the append
 * then sets what depends on the base, such as numbers, offsets, lengths and CRCs. An append holds
 * a lock on the first byte of NAME.jhr from before it measures the files until its handles close.
 * It builds the batch in memory, then writes text, headers, index and counters in that order, so
 * that an index record never reaches the disk ahead of what it points to.
 */
#include "msgbase/jam_write.h"

#include <cstring>

#include "msgbase/header.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "support/coding.h"
#include "support/net_address.h"

namespace {

// JAM keeps offsets and message numbers in 32 bits. Sums are made in 64 bits and compared with
// this limit before they are narrowed.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
// ModCounter and ActiveMsgs lie side by side; an append rewrites just them.
constexpr size_t kCountersOffset = kJbModCounter;
constexpr size_t kCountersSize = 8;
static_assert(kJbActiveMsgs == kJbModCounter + 4);

// Owns the handles of one append, so each early return closes whatever was opened; -1 marks a file
// not opened. The header comes last in the closing order, which keeps the lock until the other
// files are closed. Don't copy an object of this class: both copies would close the same handles.
class BaseFiles {
 public:
  ~BaseFiles() {
    // Closing NAME.jhr drops the lock with it.
    for (int* h : {&text_, &index_, &lastRead_, &header_}) {
      if (*h >= 0) platform::closeFile(*h);
    }
  }
  int& header() { return header_; }
  int& text() { return text_; }
  int& index() { return index_; }
  int& lastRead() { return lastRead_; }

 private:
  int header_ = -1, text_ = -1, index_ = -1, lastRead_ = -1;
};

// A short read counts as failure, so on true the whole buffer is filled.
bool readAt(int handle, int64_t offset, void* buffer, size_t count) {
  return platform::seekFile(handle, offset, platform::Whence::kStart) == offset &&
         platform::readFile(handle, buffer, count) == long(count);
}

bool writeAt(int handle, int64_t offset, const void* data, size_t count) {
  return platform::seekFile(handle, offset, platform::Whence::kStart) == offset &&
         platform::writeFile(handle, data, count) == long(count);
}

// Hands the writes to the host and then to the disk; false when the host
// refused them (a full disk shows here).
bool makeDurable(int handle) {
  if (!platform::flushFile(handle)) return false;
  platform::commitFile(handle);
  return true;
}

// Tries at least once, even when `attempts` is 0, and sleeps only between tries: with 3 attempts
// there are up to three lock calls and two sleeps.
bool lockHeader(int handle, const JamLockWait& wait) {
  for (unsigned attempt = 1;; ++attempt) {
    if (platform::lockRegion(handle, 0, 1)) return true;
    if (attempt >= wait.attempts) return false;
    platform::sleepMilliseconds(int(wait.retryMilliseconds));
  }
}

// The second open covers a file that another process created between the first open and the
// create. The result is negative when all three steps fail.
int openOrCreate(const std::string& name) {
  int handle = platform::openFile(name.c_str(), platform::Access::kReadWrite);
  if (handle < 0) handle = platform::createNewFile(name.c_str());
  if (handle < 0) handle = platform::openFile(name.c_str(), platform::Access::kReadWrite);
  return handle;
}

// Returns the first match when an id occurs more than once, or null when there is none. The
// pointer goes into `m` and holds only while its subfields stay unchanged.
const std::string* firstSubfield(const JamNewMessage& m, uint16_t id) {
  for (const auto& [loId, data] : m.subfields) {
    if (loId == id) return &data;
  }
  return nullptr;
}

}  // namespace

JamAppendResult jamAppend(const char* basePath, bool create,
                          const std::vector<JamNewMessage>& messages, const JamLockWait& wait) {
  JamAppendResult result;
  // Clears the number as well, so a failed append never reports one.
  auto fail = [&result](JamAppendError error) {
    result.error = error;
    result.firstNumber = 0;
    return result;
  };
  const std::string headerName = jamFileName(basePath, JamFile::kHeader);
  BaseFiles files;
  files.header() = platform::openFile(headerName.c_str(), platform::Access::kReadWrite);
  if (files.header() < 0) {
    if (!create) return fail(JamAppendError::kNoBase);
    files.header() = openOrCreate(headerName);
    if (files.header() < 0) return fail(JamAppendError::kNoBase);
  }
  // The lock must come before any length or counter is read. Two appenders that measured the files
  // at the same time would choose the same offsets and message numbers.
  if (!lockHeader(files.header(), wait)) return fail(JamAppendError::kLocked);

  // An empty NAME.jhr is a base whose creator has not written it yet, or
  // died before it did: nothing in it can be lost, so it is written afresh.
  int64_t headerEnd = platform::fileLength(files.header());
  bool fresh = headerEnd == 0;
  if (fresh && !create) return fail(JamAppendError::kDamaged);
  // A negative length from a failed query ends here too, since it is neither 0 nor large enough.
  if (!fresh && headerEnd < int64_t(kJamBaseHeaderSize)) return fail(JamAppendError::kDamaged);

  unsigned char base[kJamBaseHeaderSize] = {};
  JamBaseHeader baseHeader;
  if (fresh) {
    baseHeader.dateCreated = jamSecondsFromCalendar(platform::localNow());
    baseHeader.modCounter = 0;
    baseHeader.activeMsgs = 0;
    baseHeader.passwordCrc = kJamNone;
    baseHeader.baseMsgNum = 1;
    encodeJamBaseHeader(baseHeader, base);
    if (!writeAt(files.header(), 0, base, sizeof base) || !makeDurable(files.header())) {
      return fail(JamAppendError::kWriteFailed);
    }
    // The first message header follows the base header directly.
    headerEnd = kJamBaseHeaderSize;
  } else {
    if (!readAt(files.header(), 0, base, sizeof base) || !jamSignatureAt(base + kJbSignature)) {
      return fail(JamAppendError::kDamaged);
    }
    decodeJamBaseHeader(base, &baseHeader);
  }

  const std::string textName = jamFileName(basePath, JamFile::kText);
  const std::string indexName = jamFileName(basePath, JamFile::kIndex);
  if (fresh) {
    files.text() = openOrCreate(textName);
    files.index() = openOrCreate(indexName);
    // Opened just so that the file exists; the append writes nothing to it.
    files.lastRead() = openOrCreate(jamFileName(basePath, JamFile::kLastRead));
    if (files.text() < 0 || files.index() < 0 || files.lastRead() < 0) {
      return fail(JamAppendError::kWriteFailed);
    }
  } else {
    // A base without its text or index file is damaged; making new empty
    // ones would hide the messages the headers still hold.
    files.text() = platform::openFile(textName.c_str(), platform::Access::kReadWrite);
    files.index() = platform::openFile(indexName.c_str(), platform::Access::kReadWrite);
    if (files.text() < 0 || files.index() < 0) return fail(JamAppendError::kDamaged);
  }

  const int64_t textEnd = platform::fileLength(files.text());
  const int64_t indexLength = platform::fileLength(files.index());
  if (textEnd < 0 || indexLength < 0) return fail(JamAppendError::kDamaged);
  // The division drops an incomplete record at the end. With 8-byte records, a 20-byte index
  // counts as 2 records and the new ones start at byte 16, over the leftover 4 bytes.
  const uint64_t records = uint64_t(indexLength) / kJamIndexRecordSize;
  // A message's number is the base number plus its position in the index. A stored base number of
  // 0 is read as 1.
  const uint64_t baseNumber = baseHeader.baseMsgNum == 0 ? 1 : baseHeader.baseMsgNum;
  const uint64_t firstNumber = baseNumber + records;
  // An empty batch only reports the number the next message would get, or 0 when that no longer
  // fits in 32 bits. The counters stay as they are.
  if (messages.empty()) {
    result.firstNumber = uint32_t(firstNumber <= kMaxOffset ? firstNumber : 0);
    return result;
  }
  // The last number of the batch must fit: from 0xFFFFFFFF one message can still be added, two
  // cannot.
  if (firstNumber + messages.size() - 1 > kMaxOffset) return fail(JamAppendError::kTooLarge);

  // The whole batch is encoded before the first message byte is written, so a message that is too
  // large fails the call without storing the ones before it.
  std::string texts, headers, index;
  for (size_t i = 0; i < messages.size(); ++i) {
    const JamNewMessage& m = messages[i];
    std::string subfields;
    for (const auto& [loId, data] : m.subfields) appendJamSubfield(&subfields, loId, data);
    // Offsets count from the old end of each file plus what the batch has gathered so far: with
    // 100 bytes in the text file and a first text of 40, the second text starts at 140.
    const uint64_t textOffset = uint64_t(textEnd) + texts.size();
    const uint64_t headerOffset = uint64_t(headerEnd) + headers.size();
    if (textOffset + m.text.size() > kMaxOffset ||
        headerOffset + kJamMsgHeaderSize + subfields.size() > kMaxOffset) {
      return fail(JamAppendError::kTooLarge);
    }
    // Attributes, dates and reply links stay as the caller set them. The fields assigned below are
    // overwritten, whatever the caller put there.
    JamMsgHeader h = m.header;
    h.revision = kJamRevision;
    h.subfieldLen = uint32_t(subfields.size());
    const std::string* msgId = firstSubfield(m, JAM_SF_MSGID);
    const std::string* replyId = firstSubfield(m, JAM_SF_REPLYID);
    const std::string* receiver = firstSubfield(m, JAM_SF_RECEIVERNAME);
    h.msgIdCrc = msgId != nullptr ? jamCrc(*msgId) : kJamNone;
    h.replyCrc = replyId != nullptr ? jamCrc(*replyId) : kJamNone;
    h.messageNumber = uint32_t(firstNumber + i);
    h.txtOffset = uint32_t(textOffset);
    h.txtLen = uint32_t(m.text.size());
    unsigned char fixed[kJamMsgHeaderSize];
    encodeJamMsgHeader(h, fixed);
    headers.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
    headers += subfields;
    texts += m.text;

    JamIndexRecord record;
    // Without a receiver the record holds the CRC of an empty name, not kJamNone as the two id
    // CRCs above do.
    record.userCrc = jamCrc(receiver != nullptr ? std::string_view(*receiver) : std::string_view());
    record.hdrOffset = uint32_t(headerOffset);
    unsigned char encoded[kJamIndexRecordSize];
    encodeJamIndexRecord(record, encoded);
    index.append(reinterpret_cast<const char*>(encoded), sizeof encoded);
  }

  if (!texts.empty() && !writeAt(files.text(), textEnd, texts.data(), texts.size())) {
    return fail(JamAppendError::kWriteFailed);
  }
  // If a step fails before the index is written, the added text and headers stay in the files with
  // no index record pointing to them. The next append takes its offsets from the file lengths and
  // so goes behind them.
  if (!makeDurable(files.text()) ||
      !writeAt(files.header(), headerEnd, headers.data(), headers.size()) ||
      !makeDurable(files.header())) {
    return fail(JamAppendError::kWriteFailed);
  }
  // The index records make the messages visible; everything they point to
  // is on the disk by now.
  if (!writeAt(files.index(), int64_t(records * kJamIndexRecordSize), index.data(), index.size()) ||
      !makeDurable(files.index())) {
    return fail(JamAppendError::kWriteFailed);
  }
  // ModCounter rises by one per call, ActiveMsgs by one per message: 7 and 10 become 8 and 13
  // after a batch of three. Both start from the values read under the lock.
  unsigned char counters[kCountersSize];
  encodeFixed32(counters + (kJbModCounter - kCountersOffset), baseHeader.modCounter + 1);
  encodeFixed32(counters + (kJbActiveMsgs - kCountersOffset),
                baseHeader.activeMsgs + uint32_t(messages.size()));
  // The messages are stored; counters no reader relies on do not make the
  // append fail.
  if (writeAt(files.header(), kCountersOffset, counters, sizeof counters)) {
    makeDurable(files.header());
  }
  // The rest of the batch follows without gaps: three messages from 101 are 101, 102 and 103.
  result.firstNumber = uint32_t(firstNumber);
  return result;
}

namespace {

// Stops at the first NUL or at the field's size, so a field filled to its last byte needs no
// terminator.
std::string fieldText(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// Zone, net and node all 0 means no address; no other part is looked at.
bool hasAddress(const NetAddress& a) { return a.zone != 0 || a.net != 0 || a.node != 0; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One kludge line without its ^A and line end.
void addKludge(std::string_view line, std::vector<std::pair<uint16_t, std::string>>* out) {
  struct Named {
    std::string_view prefix;
    uint16_t id;
  };
  // The prefix, with its space, is cut off because the subfield id takes its place: "PID: X" is
  // stored as "X". A line such as "PID:X" does not match and is kept whole as a general kludge.
  static const Named kNamed[] = {
      {"MSGID: ", JAM_SF_MSGID}, {"REPLY: ", JAM_SF_REPLYID}, {"PID: ", JAM_SF_PID},
      {"PATH: ", JAM_SF_PATH2D}, {"FLAGS ", JAM_SF_FLAGS},
  };
  for (const Named& n : kNamed) {
    if (startsWith(line, n.prefix)) {
      out->emplace_back(n.id, std::string(line.substr(n.prefix.size())));
      return;
    }
  }
  // These lines are dropped, as the addresses are taken from the message header instead.
  for (std::string_view addressing : {"INTL ", "FMPT ", "TOPT "}) {
    if (startsWith(line, addressing)) return;
  }
  if (!line.empty()) out->emplace_back(JAM_SF_FTSKLUDGE, std::string(line));
}

// The file names of an attach or a request, as FTS carries them in the subject.
void addFileNames(std::string_view subject, uint16_t id,
                  std::vector<std::pair<uint16_t, std::string>>* out) {
  size_t at = 0;
  while (at < subject.size()) {
    size_t end = subject.find(' ', at);
    if (end == std::string_view::npos) end = subject.size();
    // Runs of spaces give empty pieces, which are skipped: "A.ZIP  B.ZIP" yields two names.
    if (end > at) out->emplace_back(id, std::string(subject.substr(at, end - at)));
    at = end + 1;
  }
}

}  // namespace

// Sender and receiver are always stored, even when empty; subject and addresses only when present.
// Numbers, offsets, lengths and CRCs are left to jamAppend.
JamNewMessage jamMessageFromFts(const MsgHeader& header, std::string_view control,
                                std::string_view text, bool netmail) {
  JamNewMessage m;
  auto& sf = m.subfields;
  sf.emplace_back(JAM_SF_SENDERNAME, fieldText(header.fromName, sizeof header.fromName));
  sf.emplace_back(JAM_SF_RECEIVERNAME, fieldText(header.toName, sizeof header.toName));
  std::string subject = fieldText(header.subject, sizeof header.subject);
  if (!subject.empty()) sf.emplace_back(JAM_SF_SUBJECT, subject);
  if (hasAddress(header.origAddr)) sf.emplace_back(JAM_SF_OADDRESS, formatNetAddress(header.origAddr));
  // The destination is kept for netmail only.
  if (netmail && hasAddress(header.destAddr)) {
    sf.emplace_back(JAM_SF_DADDRESS, formatNetAddress(header.destAddr));
  }
  // The names are added besides the subject, which stays in its own subfield.
  if (header.attributes & AttrFileAttached) addFileNames(subject, JAM_SF_ENCLOSEDFILE, &sf);
  if (header.attributes & AttrFileRequest) addFileNames(subject, JAM_SF_ENCLOSEDFREQ, &sf);

  size_t at = 0;
  while (at < control.size()) {
    // The search starts one past `at` so that it does not find the ^A that opens the current line.
    // For "^AA^AB" the pieces are "^AA" and "^AB".
    size_t end = control.find('\1', at + 1);
    if (end == std::string_view::npos) end = control.size();
    std::string_view line = control.substr(at, end - at);
    if (!line.empty() && line[0] == '\1') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    addKludge(line, &sf);
    at = end;
  }

  std::vector<std::pair<uint16_t, std::string>> seenBy;
  at = 0;
  while (at < text.size()) {
    size_t end = text.find('\r', at);
    // `next` lies behind the CR, so kept lines go into the text with their line end, and a last
    // line without a CR is kept as it is.
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (startsWith(line, "SEEN-BY: ")) {
      seenBy.emplace_back(JAM_SF_SEENBY2D, std::string(line.substr(9)));
    } else if (!line.empty() && line[0] == '\1') {
      // Kludges inside the body become subfields like those of the control block and are left out
      // of the stored text.
      addKludge(line.substr(1), &sf);
    } else {
      m.text.append(text.substr(at, next - at));
    }
    at = next;
  }
  // SEEN-BY before PATH, as they travel.
  std::vector<std::pair<uint16_t, std::string>> paths;
  // PATH entries may have come from the control block or the body. They are moved out in their
  // found order and put back after the SEEN-BY lines. `erase` already returns the next element, so
  // the iterator advances only in the other branch.
  for (auto it = sf.begin(); it != sf.end();) {
    if (it->first == JAM_SF_PATH2D) {
      paths.push_back(std::move(*it));
      it = sf.erase(it);
    } else {
      ++it;
    }
  }
  sf.insert(sf.end(), seenBy.begin(), seenBy.end());
  sf.insert(sf.end(), paths.begin(), paths.end());

  m.header.attribute =
      ftsToJamAttributes(header.attributes) | (netmail ? JAM_MSG_TYPENET : JAM_MSG_TYPEECHO);
  m.header.dateWritten = jamSecondsFromStamp(header.dateWritten);
  m.header.dateProcessed = jamSecondsFromStamp(header.dateArrived);
  m.header.replyTo = header.replyTo;
  return m;
}
