// An open area seen as it would be after deletions that were only recorded.
//
// A run that shows what it would do scans through such a view: the numbers,
// the highest number and the message that moves into a deleted number are
// the ones a run that deletes would meet, while the area itself is only
// read. Which way a deletion shows depends on the format: the indexed one
// renumbers every later message down by one, the directory one leaves a gap
// and lowers its highest number when the highest goes, and any other format
// leaves the numbers as they are.
#ifndef QUARLO_MSGBASE_DELETION_VIEW_H_
#define QUARLO_MSGBASE_DELETION_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msgbase/area.h"

// The messages of one base deleted so far, by the numbers they have in the
// base itself; ascending, without repeats.
using RecordedDeletions = std::vector<uint32_t>;

// Wraps the open area `real` in a view that hides the messages named in
// `deleted` and adds to it every message deleted through the view. The
// view reads only: it opens messages for reading alone, and refuses writes,
// locks and high-water changes. Closing the view closes `real`. `deleted`
// must outlive the view. None (MLE_NO_MEMORY) when no memory is left, with
// `real` still open.
MsgArea* openDeletionView(MsgArea* real, RecordedDeletions* deleted);

// The number in the base itself of the view's message `number`; 0 when the
// handle is not a view or the number lies beyond it.
uint32_t baseNumberOf(const MsgArea* view, uint32_t number);

// Deletes through the view, as one batch, the messages that bear `numbers`
// in it now: none of them moves because another one of them goes, as when a
// base applies a batch of deletions at once. Each result is MLE_OK, or the
// error msgDelete would give.
void deleteTogether(MsgArea* view, const uint32_t* numbers, size_t count, uint16_t* results);

// How many messages of the view are left up to the base's own message
// number `baseNumber`, that message included: the number after which a walk
// goes on in a format that renumbers. Elsewhere numbers are the base's, and
// `baseNumber` is the answer.
uint32_t viewCountUpTo(const MsgArea* view, uint32_t baseNumber);

// The area the view shows; none when the handle is not a view.
MsgArea* viewedArea(const MsgArea* view);

#endif  // QUARLO_MSGBASE_DELETION_VIEW_H_
