// Mends an indexed base after a program was killed while changing it, or
// after damage: the index decides which messages exist, and the rest is
// made to agree with it.
#ifndef QUARLO_MSGBASE_INDEXED_REPAIR_H_
#define QUARLO_MSGBASE_INDEXED_REPAIR_H_

#include <string>

// Under the base's lock (waited for as every change waits): keeps every
// message an index record names whose frame is whole (a record that repeats
// an id or a frame is dropped), in id order; relinks the message chain in
// that order; gives every other whole frame to the free chain; takes the
// counts, the chain ends, the end of the data and the next id from that.
// The index is written first, then the frames, then the base header.
// Appends one line ("...\n") per change to `report` and returns the number of
// changes (0: the base was sound), or -1 when it could not be repaired (the
// reason is in `report`; nothing was changed).
int repairIndexedArea(const char* basePath, std::string* report);

#endif  // QUARLO_MSGBASE_INDEXED_REPAIR_H_
