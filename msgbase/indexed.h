// The indexed format: a data file "%s.ibd" of frames and an index file
// "%s.ibi" of 12-byte records, one per message.
#ifndef QUARLO_MSGBASE_INDEXED_H_
#define QUARLO_MSGBASE_INDEXED_H_

#include <cstdint>

#include "msgbase/area.h"

MsgArea* indexedOpen(const char* path, uint16_t mode, uint16_t type);
int16_t indexedExists(const char* path);

// Replaces the message limit, the kept-first count and the age limit in
// memory (-1 leaves a field alone); the base header takes them at its next
// update.
void setAreaLimits(MsgArea* area, int32_t maxMessages, int32_t keepFirst, int32_t keepDays);

uint32_t nameHash(const char* name);

#endif  // QUARLO_MSGBASE_INDEXED_H_
