// The pool of open extract files. At most eleven are open at a time; the
// groups of an area that write to one file (a share chain) use one handle,
// and when every slot is busy the file opened longest ago is closed.
#ifndef QUARLO_OUTPUT_SLOTS_H_
#define QUARLO_OUTPUT_SLOTS_H_

#include <cstdint>

#include "config/model.h"

constexpr int SLOT_COUNT = 11;

// An index 0-10 into slotHandles and slotOwners; -1 for none.
using OutputSlot = int16_t;

// File handle of each slot, -1 when free.
extern int slotHandles[SLOT_COUNT];
// Position in the current area's groups of the group that opened each
// slot, -1 when free.
extern int16_t slotOwners[SLOT_COUNT];
// The slot used last; -1 at program start. Carries over areas and passes.
extern int16_t slotCursor;

// Program-start state: every slot free, the cursor at -1. Closes nothing.
void resetSlots();

// Opens the output file of the group at `position` of `area` (whose slot is
// -1) into a slot and lends it to the group's whole share chain. A file
// that cannot be opened ends the run with exit code 4.
void openSlot(AreaEntry* area, int position);

// For a run that opens nothing: ends the run as openSlot would when the
// group's output file could not be opened for appending.
void checkOutputFile(const FlagGroup& group);

// Gives every group of the chain holding `position` that group's slot.
void shareSlot(AreaEntry* area, int position);
// Detaches every group of the chain holding `position` from its slot.
void unshareSlot(AreaEntry* area, int position);

// Hands what was written to the open output files on to the system; a
// failed write ends the run ("!Disk full?", exit code 4). Called before a
// message with extract blocks is deleted, so that no message leaves its
// area while its extract is still unwritten.
void flushSlots();

// Closes every open slot and detaches the groups that used them.
void releaseSlots(AreaEntry* area);
// Deletes the output file of each share chain of `area` that is 0 bytes long.
void removeEmptyOutputs(const AreaEntry& area);
// Moves each chain's archive request to its first group and gathers the
// chain's `written` flags there.
void resolveSharedArchive(AreaEntry* area);

#endif  // QUARLO_OUTPUT_SLOTS_H_
