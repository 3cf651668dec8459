// The records and routines the reading and the writing half of the indexed
// format share. Not for use outside the indexed format (and its tests).
#ifndef QUARLO_MSGBASE_INDEXED_INTERNAL_H_
#define QUARLO_MSGBASE_INDEXED_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/indexed_format.h"
#include "msgbase/message_ahead.h"

// The in-memory index copy grows by at least this much (16 records).
constexpr uint32_t kCacheGrowth = 192;

// One msgRead moves at most this many text bytes.
constexpr uint32_t kMaxReadCount = 65535;

struct IndexedMsg;

// Frame headers that one step reads together before it writes any: they are
// read in the order of their offsets, the ones close to each other in one
// read, so that n headers cost far fewer than n reads (a write between two
// reads would make every read one of its own).
class FrameBatch {
 public:
  struct Entry {
    uint32_t offset = 0;
    bool known = false;    // a frame header could be read there
    bool changed = false;  // written by writeChanged
    FrameHeader header;
  };
  // Offset 0 (no frame) is ignored; an offset added twice is read once.
  void add(uint32_t offset) {
    if (offset != 0) wanted_.push_back(offset);
  }
  // Reads every header added so far (with readFrameHeader's checks).
  void read(MsgArea* area);
  // The entry of `offset` when its header could be read, else nullptr.
  Entry* find(uint32_t offset);
  // Writes the headers marked changed, in offset order. -1 when one failed.
  int writeChanged(MsgArea* area);
  void clear() {
    wanted_.clear();
    entries_.clear();
  }

 private:
  std::vector<uint32_t> wanted_;
  std::vector<Entry> entries_;  // sorted by offset
};

struct IndexedArea {
  int dataFile = -1;
  int indexFile = -1;
  // The path the files are opened under; baseName follows the base header,
  // which another program sharing the area may have written under its own
  // name for it.
  char path[kBaseNameSize] = {};
  char baseName[kBaseNameSize] = {};
  uint32_t firstFrame = 0;
  uint32_t lastFrame = 0;
  uint32_t firstFree = 0;
  uint32_t lastFree = 0;
  uint32_t endOffset = 0;
  uint32_t nextToRead = 0;
  uint32_t prevToRead = 0;
  uint32_t currentFrame = 0;
  uint32_t nextId = 0;
  uint32_t maxMessages = 0;
  uint32_t keepFirst = 0;
  uint16_t keepDays = 0;
  uint16_t frameHeaderSize = 0;
  uint16_t headerLength = 0;
  uint32_t cacheSize = 0;
  uint32_t cacheUsed = 0;
  uint32_t dirtyEnd = 0;
  uint32_t dirtyStart = 0;
  unsigned char savedHeader[kBaseHeaderSize] = {};
  uint16_t openMessages = 0;
  unsigned char* indexCache = nullptr;  // malloc'ed, none when not loaded

  // Length of the data file as last seen; frames are checked against it, and
  // it is refreshed from the file only when a frame seems to pass it.
  int64_t dataLength = 0;
  // Nesting depth of the region lock: areaLock, a write and the message limit
  // inside a write may each ask for it, and only the outermost release may
  // drop it (a POSIX record lock is not counted).
  int regionDepth = 0;
  bool regionHeld = false;  // a region lock is actually taken

  // Frames of messages whose records left the index copy of a locked period.
  // They are freed only once the index is in the file: a process killed
  // before that leaves every record naming a message frame.
  std::vector<uint32_t> pendingFree;
  // Pairs of message frames that become neighbours in the message chain once
  // the frames between them are gone (0: the start or the end of the chain);
  // joined in order, after the index and before the frames are freed.
  std::vector<std::pair<uint32_t, uint32_t>> pendingJoins;
  // Frame headers a locked period read before it changed anything in the
  // data file (the frames it is to delete): the period's chain work starts
  // from them instead of reading them again. Any write to the data file, and
  // the end of the period, drop them.
  FrameBatch periodFrames;
  // This program changed the base header in memory since it last wrote it;
  // closing merges it then, and only then.
  bool headerPending = false;
  // A locked period wrote message frames that are not yet forced to the disk.
  bool framesUnsynced = false;

  // Opened with AREA_SEQUENTIAL: messages opened for reading are read ahead.
  bool sequential = false;
  // Counts the moments at which this program takes a new view of the base
  // (a region lock taken or released, the files opened again); what was read
  // ahead before one is not used after it, but across a deletion period of
  // this program's own (see indexedDeleteExamined).
  uint32_t viewGeneration = 0;
  uint32_t aheadGeneration = 0;
  std::unique_ptr<MessageAhead> ahead;
  // The storage of the last message handle closed, which the next open
  // takes instead of a new one: a walk opens one message after another. It
  // still holds the read-ahead run its message came from, so that handing
  // over the next message of the same run does not touch the run's count;
  // after the run's last message it holds none, as before the next take.
  std::unique_ptr<IndexedMsg> spare;
};

struct IndexedMsg : MsgHandle {
  uint32_t bytesWritten = 0;
  uint32_t position = 0;
  uint32_t textLength = 0;
  uint32_t controlLength = 0;
  uint32_t number = 0;
  uint32_t totalLength = 0;
  bool hasFrame = false;  // the frame-header copy below is valid
  FrameHeader frame;
  uint32_t frameOffset = 0;
  uint16_t mode = 0;
  bool wrote = false;  // written through; closing commits the data file
  uint32_t messageId = 0;  // from the index record that named the frame
  // The frame as the read-ahead found it (header and body), when the open
  // was served from it; reads then come from these bytes.
  std::shared_ptr<const AheadRun> aheadRun;
  const unsigned char* aheadBody = nullptr;
  const MsgHeader* aheadHeader = nullptr;  // decoded by the reader
  bool aheadRunEnds = false;  // the message is the last of its run
};

inline IndexedArea* indexedData(MsgArea* area) {
  return static_cast<IndexedArea*>(area->formatData);
}

// The shared routines. Results: 0 or -1 unless said otherwise.
bool openIndexedFiles(MsgArea* area, uint16_t* mode);
void loadBaseHeader(const unsigned char header[kBaseHeaderSize], MsgArea* area);
void buildBaseHeader(MsgArea* area, unsigned char header[kBaseHeaderSize]);
int writeBaseHeader(MsgArea* area);
int updateBaseHeader(MsgArea* area, bool forced);
// Takes what other programs wrote into the base header into memory without
// writing it; changes of this program not yet written stay pending.
int refreshBaseHeader(MsgArea* area);
int readIndexRecord(MsgArea* area, uint32_t record, IndexRecord* out);
int readFrameHeader(MsgArea* area, uint32_t offset, FrameHeader* out);
// The checks readFrameHeader makes on the bytes of the frame header at
// `offset`; false when they are not a frame header.
bool frameHeaderFrom(const unsigned char bytes[kFrameHeaderSize], uint32_t offset,
                     FrameHeader* out);
// A new frame-header copy (release with delete), or nullptr.
FrameHeader* frameForNumber(MsgArea* area, uint32_t number, uint32_t* frameOffset,
                            IndexRecord* record, bool setCurrent);

// Raw access to record r of the index (the copy while locked); false when it
// cannot be read. An empty record reads as a record with frame offset 0.
bool indexRecordAt(MsgArea* area, uint32_t record, IndexRecord* out);
// The index is what says which messages exist: its records up to the first
// empty one. Takes the message count and the ends of the message chain from
// it, so that a count a killed program left one off, or a chain end that is
// no longer a message, is never used. -1 when the index cannot be read.
int reconcileWithIndex(MsgArea* area);

// The data file's length, refreshed from the file.
int64_t refreshDataLength(MsgArea* area);
// Closes and re-opens both files, so that what other programs wrote is seen;
// a region lock held is taken again on the new handle. False when the files
// cannot be opened again (the area is then no longer usable).
bool reopenIndexedFiles(MsgArea* area);
// False once a program removed the base's files or renamed others over them
// since they were opened.
bool indexedFilesStillThere(MsgArea* area);

// Writing half.
int loadIndexCache(MsgArea* area);
// Writes the changed part of the index copy and hands it to the host, and
// releases the copy; forcing the index to the disk is the caller's.
int flushIndexCache(MsgArea* area);
void releaseIndexCache(MsgArea* area);
int writeIndexRecord(MsgArea* area, uint32_t record, const IndexRecord& value);
void initFrameHeader(FrameHeader* frame);
int writeFrameHeader(MsgArea* area, uint32_t offset, FrameHeader* frame);
int setNextLink(MsgArea* area, uint32_t offset, FrameHeader* scratch, uint32_t next);
int setPrevLink(MsgArea* area, uint32_t offset, FrameHeader* scratch, uint32_t prev);
int freeFrame(MsgArea* area, uint32_t offset, FrameHeader* frame);
// The chain work that follows frames leaving the index: first the pairs of
// message frames in `joins` become neighbours in the message chain (in the
// order given), then the message frames in `frees`, which no record names
// any more, go to the end of the free chain as one run in the order given.
// A frame is changed only while it is of the type expected, so that a chain
// a killed program left unfinished is not made worse. All headers are read
// first, in one batch, and each is written at most once per step.
// `beforeFrees`, when given, runs between the two steps.
void relinkFrames(MsgArea* area, const std::vector<std::pair<uint32_t, uint32_t>>& joins,
                  const std::vector<uint32_t>& frees,
                  const std::function<void()>& beforeFrees = {});
// The offset of the frame a message of totalLength + controlLength + 238
// body bytes goes to, or -1. `fromFreeChain` tells whether `chosen` is a
// frame of the free chain (its links as the chain holds them, its length
// grown by the frames it absorbed) or the end of the data file.
int64_t allocateFrame(MsgArea* area, IndexedMsg* msg, uint32_t totalLength,
                      uint32_t controlLength, FrameHeader* chosen, uint32_t* absorbed,
                      FrameHeader* scratch, bool* fromFreeChain);
bool regionLock(MsgArea* area);
void regionUnlock(MsgArea* area);

// The operations the writing half installs.
int16_t indexedMsgWrite(MsgHandle* msg, uint16_t append, const MsgHeader* header,
                        const char* text, uint32_t length, uint32_t totalLength,
                        uint32_t controlLength, const char* control);
int16_t indexedMsgDelete(MsgArea* area, uint32_t number);
int16_t indexedAreaLock(MsgArea* area);
int16_t indexedAreaUnlock(MsgArea* area);
// The completion step msgClose runs for a message opened with MO_CREATE.
void completeNewMessage(IndexedMsg* msg);

#endif  // QUARLO_MSGBASE_INDEXED_INTERNAL_H_
