#include "search/area_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <exception>
#include <thread>
#include <vector>

#include "msgbase/indexed.h"
#include "platform/file.h"
#include "status/log.h"
#include "output/extract_writer.h"
#include "output/slots.h"
#include "search/evaluate.h"
#include "search/group_digest.h"

namespace {

const char kAreaSkipped[] = " Area skipped - Only %d messages, %d requested";
const char kHeaderError[] = "!Error reading msghdr#%ld";
const char kTextTooLong[] = "!Not enough memory to read message #%d!";
const char kDumpWritten[] = "Msg #%-4d: Date written: %02d:%02d:%02d  %02d-%02d-%02d\n";
const char kDumpArrived[] = "           Date arrived: %02d:%02d:%02d  %02d-%02d-%02d\n";
const char kDumpText[] = "            ASCII stamp: %s\n\n";
const char kJamUnreadable[] = "!Area %s is not a readable JAM base; not searched";
const char kDeleteFailed[] = "!Could not delete msg#%lu: %s";
const char kRunEndedFirst[] = "the run ended before it";

// Why a deletion failed, for the sysop.
const char* deletionFailure(uint16_t code) {
  switch (code) {
    case MLE_NOT_FOUND:
      return "it is gone or no longer the message examined";
    case MLE_LOCKED:
      return "another program kept the area locked";
    case MLE_NO_MEMORY:
      return "not enough memory";
    case MLE_DISK_FULL:
      return "disk full";
    case MLE_BAD_HANDLE:
      return "the area is not open";
    default:
      return "the message base is damaged or unreadable";
  }
}

ScanContext theScan;

// A format may delete behind the scan (a directory area does): the
// deletions whose messages stayed (changed or gone since they were read) are
// told once all are carried out, at the end of the area, in number order.
// One that stayed because the extracts could not be forced to the disk ends
// the run as a full disk does (unless it is ending already, `mayStop`
// false): the extracts may not hold what was written.
void reportQueuedDeletions(MsgArea* area, bool mayStop) {
  bool unforced = false;
  for (const StayedDeletion& stayed : areaFinishDeletions(area)) {
    logMessage(kDeleteFailed, static_cast<unsigned long>(stayed.number),
               deletionFailure(stayed.reason));
    unforced = unforced || stayed.reason == MLE_DISK_FULL;
  }
  if (unforced && mayStop) reportDiskFull();
}

// January first. February is worked out from the year each time, so a run
// that outlives a leap year does not keep its 29 days.
const uint8_t monthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int monthLength(int month, int year) {
  if (month == 2 && isLeapYear(year)) return 29;
  return monthLengths[month - 1];
}

bool sameDate(const PackedStamp& stamp, int day, int month, int year) {
  return stamp.day() == day && stamp.month() == month && stamp.year() == year;
}

void dumpDates(const ScanContext& scan) {
  const MsgHeader& h = scan.header;
  const PackedStamp& w = h.dateWritten;
  const PackedStamp& a = h.dateArrived;
  char text[sizeof h.dateText + 1];
  size_t n = strnlen(h.dateText, sizeof h.dateText);
  memcpy(text, h.dateText, n);
  text[n] = '\0';
  consolePrintf(kDumpWritten, static_cast<int>(scan.number), w.hours(), w.minutes(), w.seconds(),
                w.month(), w.day(), w.year());
  consolePrintf(kDumpArrived, a.hours(), a.minutes(), a.seconds(), a.month(), a.day(), a.year());
  consolePrintf(kDumpText, text);
}

bool passesFilter(const PackedStamp& arrived, DateFilter filter) {
  switch (filter) {
    case DateFilter::Today:
      return isToday(arrived);
    case DateFilter::Yesterday:
      return isYesterday(arrived);
    case DateFilter::All:
      break;
  }
  return true;
}

// Closes the open message, also when a fatal error unwinds through the scan,
// so that the area can still be closed properly afterwards.
class OpenMessage {
 public:
  OpenMessage(ScanContext* scan, MsgHandle* message) : scan_(scan) { scan_->message = message; }
  ~OpenMessage() { close(); }
  OpenMessage(const OpenMessage&) = delete;
  OpenMessage& operator=(const OpenMessage&) = delete;

  void close() {
    if (scan_->message == nullptr) return;
    scan_->msgArea->ops.msgClose(scan_->message);
    scan_->message = nullptr;
  }

 private:
  ScanContext* scan_;
};

// One message: header, dump, filter, text, groups. True when a group asked
// for it to be deleted (and it is closed by then).
bool scanMessage(ScanContext* scan, const ScanOptions& options, MsgHandle* handle) {
  const AreaOps& ops = scan->msgArea->ops;
  OpenMessage open(scan, handle);
  scan->scan = MessageScan();
  scan->subjectsReady = false;
  scan->terms.newMessage();
  scan->textLength = ops.textLength(handle);

  // The answers the read-ahead worked out, when it did, are those the
  // evaluation would give; the actions are carried out here, in order.
  // They come only for a text that fits, and the text is then read when a
  // matching group wants it, as the same bytes.
  const void* answers = msgDigest(handle);
  const int groups = scan->area->groupCount();
  const int first = answers != nullptr ? GroupDigest::firstMatched(answers) : 0;
  // Answers come from a header the reader decoded from the very bytes this
  // handle reads, so the read cannot fail; when no group matched, only the
  // date dump and the date filter would look at it.
  const bool headerUnused = answers != nullptr && first >= groups && !options.dateDebug &&
                            options.dateFilter == DateFilter::All;
  if (!headerUnused && ops.msgRead(handle, &scan->header, 0, 0, nullptr, 0, nullptr) == -1) {
    logMessage(kHeaderError, static_cast<long>(scan->number));
    return false;
  }
  scan->scan.headerRead = true;
  if (options.dateDebug) dumpDates(*scan);
  if (passesFilter(scan->header.dateArrived, options.dateFilter)) {
    scan->scan.passedFilter = true;
    if (scan->area->needsText && answers == nullptr && !loadText(scan)) return false;
    scan->scan.stopGroups = false;
    const bool noTerms = answers == nullptr && noTermCanOccur(scan);
    // With no term there, only the groups that take every message act.
    const int from = noTerms && scan->firstEveryGroup > first ? scan->firstEveryGroup : first;
    for (int g = from; g < groups && !scan->scan.stopGroups; ++g) {
      if (answers != nullptr) {
        applyGroupAnswer(scan, g, GroupDigest::answer(answers, g));
      } else if (!noTerms || (scan->area->groups[g].flags & GF_EVERY)) {
        evaluateGroup(scan, g);
      }
    }
  }
  open.close();
  return scan->scan.deleteRequested;
}

}  // namespace

ScanContext& currentScan() { return theScan; }

bool isToday(const PackedStamp& stamp, const platform::CalendarTime& now) {
  return sameDate(stamp, now.mday, now.mon + 1, now.year + 1900);
}

bool isYesterday(const PackedStamp& stamp, const platform::CalendarTime& now) {
  const int d = now.mday;
  const int m = now.mon + 1;
  const int y = now.year + 1900;
  if (d != 1) return sameDate(stamp, d - 1, m, y);
  if (m != 1) return sameDate(stamp, monthLength(m - 1, y), m - 1, y);
  return sameDate(stamp, 31, 12, y - 1);
}

bool isToday(const PackedStamp& stamp) { return isToday(stamp, runTime); }
bool isYesterday(const PackedStamp& stamp) { return isYesterday(stamp, runTime); }

bool loadText(ScanContext* scan) {
  if (scan->scan.textLoaded) return true;
  if (scan->scan.textTooLong || scan->message == nullptr) return false;
  if (scan->textBuffer == nullptr || scan->textLength >= scan->textBufferSize) {
    logMessage(kTextTooLong, static_cast<int>(scan->number));
    scan->scan.textTooLong = true;
    return false;
  }
  // Searched where the message holds it, when it does: the same bytes as
  // the read below would copy.
  uint32_t length = 0;
  const char* inPlace = msgTextInPlace(scan->message, &length);
  if (inPlace != nullptr && length <= scan->textLength) {
    scan->text = inPlace;
    scan->textSpan = length;
    scan->scan.textLoaded = true;
    return true;
  }
  const AreaOps& ops = scan->msgArea->ops;
  const int32_t offset = ops.msgTell(scan->message);
  const int32_t got = ops.msgRead(scan->message, nullptr, static_cast<uint32_t>(offset),
                                  scan->textLength, scan->textBuffer, 0, nullptr);
  // The text ends where the read ended: a file shorter than its stated
  // length must not leave the previous message's bytes in the text.
  uint32_t end = 0;
  if (got > 0) end = static_cast<uint32_t>(got) < scan->textLength ? got : scan->textLength;
  scan->textBuffer[end] = '\0';
  scan->text = scan->textBuffer;
  scan->textSize = static_cast<uint32_t>(strlen(scan->textBuffer));
  scan->textSpan = scan->textSize;
  scan->scan.textMeasured = true;
  scan->scan.textLoaded = true;
  return true;
}

uint32_t loadedTextSize(ScanContext* scan) {
  if (!scan->scan.textMeasured) {
    scan->textSize = static_cast<uint32_t>(strnlen(scan->text, scan->textSpan));
    scan->scan.textMeasured = true;
  }
  return scan->textSize;
}

bool openArea(AreaEntry* area, RunEffects& effects) {
  ScanContext& scan = theScan;
  scan.area = area;
  scan.message = nullptr;
  scan.msgArea = effects.openArea(*area);
  // A missing JAM base was reported with the configuration; one that is
  // there but cannot be read is not passed over in silence.
  const char* path = area->path.c_str();
  if (scan.msgArea == nullptr && path[0] == '#' && msgLibError != MLE_NOT_FOUND) {
    logMessage(kJamUnreadable, path);
  }
  return scan.msgArea != nullptr;
}

void scanArea(const ScanOptions& options) { scanMessages(&theScan, options); }

void closeArea() {
  ScanContext& scan = theScan;
  if (scan.msgArea != nullptr) {
    if (scan.message != nullptr) scan.msgArea->ops.msgClose(scan.message);
    scan.message = nullptr;
    reportQueuedDeletions(scan.msgArea, false);  // after a fatal error inside the area
    scan.msgArea->ops.areaClose(scan.msgArea);
  }
  scan.msgArea = nullptr;
  scan.area = nullptr;
}

namespace {

// Forces what the walk wrote up to a mark on a thread of its own (on the
// caller's, where no thread can be had) while the walk goes on.
class BlockForce {
 public:
  ~BlockForce() { wait(); }
  void start(uint64_t mark) {
    wait();
    mark_ = mark;
    try {
      thread_ = std::thread([this] { forced_ = platform::forceWrittenUpTo(mark_); });
    } catch (const std::exception&) {  // no thread, or no memory for one
      forced_ = platform::forceWrittenUpTo(mark_);
    }
  }
  // True when what was written up to the mark is on the disk.
  bool wait() {
    if (thread_.joinable()) thread_.join();
    return forced_;
  }

 private:
  std::thread thread_;
  uint64_t mark_ = 0;
  bool forced_ = true;
};

// The deletions of an indexed base's walk whose blocks one force covers: two
// lock periods' worth (the base splits a batch into its periods), so that a
// force has the walk of a whole batch to hide behind.
constexpr size_t kDeletionsPerForce = 2 * kDeletionsPerPeriod;

void tellNotDeleted(const std::vector<IndexedDeletion>& items, const char* reason) {
  for (const IndexedDeletion& item : items) {
    logMessage(kDeleteFailed, static_cast<unsigned long>(item.number), reason);
  }
}

// An indexed base is read without its lock while other programs may change
// it. What a group asked to delete is remembered by id and frame and deleted
// in batches, under the lock, only when it is still the message examined.
// The extract blocks of a batch reach the disk before it is applied: a
// thread forces them while the walk goes on, and the batch is applied when
// the next one is full (or the walk ends). The numbers do not move until a
// batch is applied; afterwards the walk goes on after the last message
// examined, wherever that now stands. A walk that ends early (a fatal error)
// applies no more batches and tells each deletion they held.
void scanIndexed(ScanContext* scan, const ScanOptions& options) {
  MsgArea* area = scan->msgArea;
  std::vector<IndexedDeletion> pending;
  std::vector<IndexedDeletion> forcing;  // the batch whose blocks are being forced
  BlockForce force;
  uint32_t lastId = 0;
  // Ids grow with every new message, so the walk finds the last one it
  // examined by id wherever the batch and other programs moved it. It never
  // goes on later than its count (the messages it examined, less those the
  // batch deleted), which is all it goes by in an index out of id order
  // (damage): there the search by id could send it back over what it
  // examined, or on for ever while another program holds the lock.
  bool idsInOrder = true;
  uint64_t n = 1;
  // Applies the batch being forced, once its blocks are on the disk.
  auto applyForced = [&]() {
    if (forcing.empty()) return;
    if (!force.wait()) {
      tellNotDeleted(forcing, deletionFailure(MLE_DISK_FULL));
      tellNotDeleted(pending, deletionFailure(MLE_DISK_FULL));
      forcing.clear();
      pending.clear();
      reportDiskFull();
    }
    uint32_t resume = 0;
    scan->effects->deleteExamined(area, forcing.data(), forcing.size(), lastId, &resume);
    uint64_t deleted = 0;
    for (const IndexedDeletion& item : forcing) {
      if (item.result == MLE_OK) {
        ++deleted;
      } else {
        logMessage(kDeleteFailed, static_cast<unsigned long>(item.number),
                   deletionFailure(item.result));
      }
    }
    forcing.clear();
    const uint64_t counted = n - std::min(deleted, n - 1);
    n = idsInOrder ? std::min(uint64_t(resume) + 1, counted) : counted;
  };
  // The full batch goes to be forced, after the one before it is applied.
  auto apply = [&]() {
    if (pending.empty()) return;
    applyForced();
    flushSlots();
    forcing.swap(pending);
    force.start(platform::markWritten());
  };
  // Queues the deletion of a message examined; false, and told, when it
  // cannot be (no identity to find it again by, or no memory).
  auto queue = [&](const IndexedDeletion& item, bool known) {
    uint16_t failure = MLE_BAD_FILE;
    if (known) {
      try {
        pending.push_back(item);
        return true;
      } catch (const std::bad_alloc&) {
        failure = MLE_NO_MEMORY;
      }
    }
    logMessage(kDeleteFailed, static_cast<unsigned long>(item.number), deletionFailure(failure));
    return false;
  };
  auto walk = [&]() {
    while (n <= area->highestNumber) {
      scan->number = static_cast<uint32_t>(n);
      MsgHandle* handle = area->ops.msgOpen(area, MO_READ, scan->number);
      if (handle == nullptr) {
        ++n;
        continue;
      }
      IndexedDeletion item;
      item.number = scan->number;
      bool known = indexedMessageIdentity(handle, &item.messageId, &item.frameOffset);
      const bool queued = scanMessage(scan, options, handle) && queue(item, known);
      scan->effects->messageDone(*scan, queued);
      if (known) {
        if (item.messageId <= lastId) idsInOrder = false;
        lastId = item.messageId;
      }
      ++n;
      if (pending.size() >= kDeletionsPerForce) apply();
    }
    apply();
    applyForced();
  };
  try {
    walk();
  } catch (...) {
    // The run ends: what the batches held stays where it is, and says so.
    force.wait();
    tellNotDeleted(forcing, kRunEndedFirst);
    tellNotDeleted(pending, kRunEndedFirst);
    throw;
  }
  platform::forgetWritten();  // as at the end of the other walks
}

}  // namespace

void scanMessages(ScanContext* scan, const ScanOptions& options) {
  MsgArea* area = scan->msgArea;
  if (area == nullptr || scan->area == nullptr) return;
  scan->textBuffer = options.textBuffer;
  scan->textBufferSize = options.textBufferSize;
  scan->effects = options.effects != nullptr ? options.effects : &realEffects();

  // Compared in 64 bits: a JAM base may number beyond what 31 bits hold.
  if (int64_t(scan->area->minMessages) > int64_t(area->highestNumber)) {
    logMessage(kAreaSkipped, static_cast<int>(area->highestNumber), scan->area->minMessages);
    return;
  }

  // The prefilter of the terms holds pointers into the area's groups: it
  // lives only while they stay as they are, for this scan.
  struct PreparedTerms {
    AreaTerms* terms;
    ~PreparedTerms() { terms->clear(); }
  } prepared{&scan->terms};
  scan->terms.prepare(*scan->area);
  // The read-ahead may work out the groups' answers on its threads; it
  // stops before the terms go.
  GroupDigest digest(*scan->area, scan->terms, scan->textBuffer, scan->textBufferSize);
  struct SetDigest {
    MsgArea* area;
    ~SetDigest() { areaSetDigest(area, nullptr); }
  } setDigest{area};
  if (scan->area->groupCount() > 0) areaSetDigest(area, digest.digest());
  scan->searchedSubjects = scan->terms.searchedSubjects(*scan->area);
  scan->firstEveryGroup = 0;
  while (scan->firstEveryGroup < scan->area->groupCount() &&
         !(scan->area->groups[scan->firstEveryGroup].flags & GF_EVERY)) {
    ++scan->firstEveryGroup;
  }

  if (area->type == AREA_INDEXED) {
    scanIndexed(scan, options);
    return;
  }

  // In a format that renumbers on deletion, the message after a deleted
  // one moves into its number; the same number is then examined again,
  // unless the deleted message itself comes back under it. Each retry
  // follows a fall of highestNumber, so they are bounded.
  uint64_t retriesLeft = area->highestNumber;
  uint64_t n = area->lowestNumber > 1 ? area->lowestNumber : 1;
  while (n <= area->highestNumber) {
    scan->number = static_cast<uint32_t>(n);
    MsgHandle* handle = area->ops.msgOpen(area, MO_READ, scan->number);
    if (handle == nullptr) {
      ++n;
      continue;
    }
    bool deleted = false;
    bool retry = false;
    const uint64_t blocksBefore = extractBlocksWritten();
    if (scanMessage(scan, options, handle)) {
      // The message's own blocks reach the system before it goes; the
      // others' wait for their buffer to fill (an area's scan ends with its
      // extract files closed, so no earlier block of it can be waiting).
      if (extractBlocksWritten() != blocksBefore) flushSlots();
      const uint32_t before = area->highestNumber;
      const int32_t id = area->ops.numberToId(area, scan->number);
      if (area->ops.msgDelete(area, scan->number) != 0) {
        const uint16_t failure = msgLibError;
        logMessage(kDeleteFailed, static_cast<unsigned long>(n), deletionFailure(failure));
        // What was written may not have reached the disk: as a full disk.
        if (failure == MLE_DISK_FULL) reportDiskFull();
      } else {
        deleted = true;
        retry = area->highestNumber < before && retriesLeft > 0 &&
                area->ops.numberToId(area, scan->number) != id;
      }
    }
    scan->effects->messageDone(*scan, deleted);
    if (retry) {
      --retriesLeft;
      continue;
    }
    ++n;
  }
  reportQueuedDeletions(area, true);
  // Every deletion of the area is carried out: the blocks written for it
  // need not be forced for any later one.
  platform::forgetWritten();
}
