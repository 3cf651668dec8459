// The indexed format: a data file "%s.ibd" of frames and an index file
// "%s.ibi" of 12-byte records, one per message.
#ifndef QUARLO_MSGBASE_INDEXED_H_
#define QUARLO_MSGBASE_INDEXED_H_

#include <cstddef>
#include <cstdint>

#include "msgbase/area.h"

MsgArea* indexedOpen(const char* path, uint16_t mode, uint16_t type);
int16_t indexedExists(const char* path);

// Replaces the message limit, the kept-first count and the age limit in
// memory (-1 leaves a field alone); the base header takes them at its next
// update.
void setAreaLimits(MsgArea* area, int32_t maxMessages, int32_t keepFirst, int32_t keepDays);

uint32_t nameHash(const char* name);

// The lock of an indexed base is a write lock on byte 0 of its data file,
// as every program sharing the base takes it. A lock another program holds
// is waited for, in short steps, for at most this long (10 s unless set);
// after that the change is not made and fails with MLE_LOCKED.
void setIndexedLockWait(uint32_t milliseconds);

// What identifies a message that was read: its id in the index and the
// frame it was read from. False for a handle of another format, or one
// opened for a new message.
bool indexedMessageIdentity(const MsgHandle* msg, uint32_t* messageId, uint32_t* frameOffset);

// A deletion of a message that a caller examined earlier, without holding the
// lock: the message is found by its id (its number may have moved since) and
// deleted only when the index still names the frame it was read from.
struct IndexedDeletion {
  uint32_t number = 0;       // the number it was read under (for reports)
  uint32_t messageId = 0;
  uint32_t frameOffset = 0;
  uint16_t result = MLE_OK;  // MLE_OK: deleted; MLE_NOT_FOUND: gone or no longer the same
};

// Most deletions, and about the longest time, of one lock period: a program
// waiting for the lock is not held up for long.
constexpr size_t kDeletionsPerPeriod = 1000;
constexpr int64_t kPeriodMilliseconds = 1000;

// Deletes `items` in lock periods of at most kDeletionsPerPeriod deletions
// or about kPeriodMilliseconds each; in each period the index is written
// once, from its lowest changed record. Sets every item's result. The
// messages left are numbered afresh: *resumeNumber (when given) receives the
// number of messages whose id is at most `resumeAfterId`, i.e. the number
// after which a walk in id order goes on. Returns the count deleted.
size_t indexedDeleteExamined(MsgArea* area, IndexedDeletion* items, size_t count,
                             uint32_t resumeAfterId, uint32_t* resumeNumber);

#endif  // QUARLO_MSGBASE_INDEXED_H_
