/*
 * Wraps an open message area in a second MsgArea whose operations read from the first and only
 * note deletions in a sorted list of base numbers. Area operations reach the wrapped area through
 * the ViewData in formatData and translate the caller's number before passing it on. Opened
 * messages belong to the wrapped area, so message operations dispatch through ownerArea and need
 * no translation. After an open or a recorded deletion, refresh works out the view's counts again
 * from the base and the list. The functions outside the table recognise a view by its areaClose
 * entry.
 */
#include "msgbase/deletion_view.h"

#include <algorithm>
#include <new>

namespace {

enum class Effect { kRenumbers, kLowersHighest, kKeepsNumbers };

// Neither pointer is freed along with this record: the area goes through its own areaClose, and
// the list stays with the caller.
struct ViewData {
  MsgArea* real = nullptr;
  RecordedDeletions* deleted = nullptr;
  Effect effect = Effect::kKeepsNumbers;
};

ViewData& viewData(MsgArea* view) { return *static_cast<ViewData*>(view->formatData); }

Effect effectOf(const MsgArea& real) {
  if (real.type == AREA_INDEXED) return Effect::kRenumbers;
  if (real.type == AREA_DIRECTORY) return Effect::kLowersHighest;
  return Effect::kKeepsNumbers;
}

bool isDeleted(const ViewData& v, uint32_t base) {
  return std::binary_search(v.deleted->begin(), v.deleted->end(), base);
}

// In a renumbering format the view's message n is the n-th message of the
// base that was not deleted.
uint32_t toBase(const ViewData& v, uint32_t number) {
  if (v.effect != Effect::kRenumbers) return number;
  // With 2 and 3 deleted, view number 2 becomes 3 on passing 2, then 4 on passing 3. The early
  // break relies on the list being ascending. The sum is 64 bits wide so that a number near
  // UINT32_MAX cannot wrap round to a low message; such a result becomes 0, meaning none.
  uint64_t base = number;
  for (uint32_t gone : *v.deleted) {
    if (gone > base) break;
    ++base;
  }
  return base > UINT32_MAX ? 0 : static_cast<uint32_t>(base);
}

// The counts a deleting run would see by now. The base's own figures are
// taken afresh each time, since reading can make a format look again.
void refresh(MsgArea* view) {
  ViewData& v = viewData(view);
  const MsgArea& real = *v.real;
  const uint32_t gone = static_cast<uint32_t>(v.deleted->size());
  view->messageCount = real.messageCount > gone ? real.messageCount - gone : 0;
  switch (v.effect) {
    case Effect::kRenumbers: {
      // Only deletions at or below the base's highest number count: with highest 6 and 2 and 3
      // recorded, the view ends at 4.
      auto end = std::upper_bound(v.deleted->begin(), v.deleted->end(), real.highestNumber);
      view->highestNumber = real.highestNumber - static_cast<uint32_t>(end - v.deleted->begin());
      break;
    }
    case Effect::kLowersHighest: {
      // The format falls back to the highest number it still lists.
      uint32_t highest = real.highestNumber;
      while (highest != 0 && isDeleted(v, highest)) {
        // ID_PREVIOUS gives the id itself or the nearest one below, so asking from highest - 1
        // steps over gaps. With 5 and 6 deleted from 1 to 6, the walk goes 6, 5, 4. An answer that
        // is not lower ends it at 0, so the loop cannot run forever.
        const int32_t below = v.real->ops.idToNumber(v.real, highest - 1, ID_PREVIOUS);
        highest = below > 0 && static_cast<uint32_t>(below) < highest ? below : 0;
      }
      view->highestNumber = highest;
      break;
    }
    case Effect::kKeepsNumbers:
      view->highestNumber = real.highestNumber;
      break;
  }
}

int16_t refuse() {
  msgLibError = MLE_BAD_ARGUMENT;
  return -1;
}

int16_t viewAreaClose(MsgArea* view) {
  if (!requireArea(view)) return -1;
  const int16_t result = viewData(view).real->ops.areaClose(viewData(view).real);
  // When the base declines to close, the view stays whole and the caller can try again.
  if (result != 0) return result;
  view->areaId = 0;
  // The data must go first, as it is found through the view.
  delete &viewData(view);
  delete view;
  return 0;
}

MsgHandle* viewMsgOpen(MsgArea* view, uint16_t mode, uint32_t number) {
  if (!requireArea(view)) return nullptr;
  if (mode != MO_READ || number == 0 || number >= MN_NEXT) {
    refuse();
    return nullptr;
  }
  ViewData& v = viewData(view);
  const uint32_t base = toBase(v, number);
  // In a renumbering format toBase has already stepped past deleted messages; the lookup matters
  // where numbers stay.
  if (base == 0 || isDeleted(v, base)) {
    msgLibError = MLE_NOT_FOUND;
    return nullptr;
  }
  MsgHandle* msg = v.real->ops.msgOpen(v.real, MO_READ, base);
  refresh(view);
  return msg;
}

// The base number of the view's message `number` when the base holds it,
// else 0 with msgLibError set.
uint32_t deletable(ViewData& v, uint32_t number) {
  const uint32_t base = toBase(v, number);
  if (number == 0 || number >= MN_NEXT || base == 0 || isDeleted(v, base)) {
    msgLibError = MLE_NOT_FOUND;
    return 0;
  }
  // The list knows only deletions, not gaps or the end of the base, so a trial open settles
  // whether the message exists. When it fails, the base's own error is left for the caller.
  MsgHandle* msg = v.real->ops.msgOpen(v.real, MO_READ, base);
  if (msg == nullptr) return 0;
  v.real->ops.msgClose(msg);
  return base;
}

// Keeps the list ascending and free of repeats, which the binary searches and the counting in
// toBase and refresh depend on.
void record(ViewData& v, uint32_t base) {
  auto at = std::lower_bound(v.deleted->begin(), v.deleted->end(), base);
  if (at == v.deleted->end() || *at != base) v.deleted->insert(at, base);
}

int16_t viewMsgDelete(MsgArea* view, uint32_t number) {
  if (!requireArea(view)) return -1;
  ViewData& v = viewData(view);
  const uint32_t base = deletable(v, number);
  if (base == 0) return -1;
  record(v, base);
  refresh(view);
  // Set last, because refresh may call into the base, which sets msgLibError itself.
  msgLibError = MLE_OK;
  return 0;
}

// Messages opened through the view are the base's own handles.
int16_t viewMsgClose(MsgHandle* msg) {
  if (!requireMessage(msg)) return -1;
  return msg->ownerArea->ops.msgClose(msg);
}

int32_t viewMsgRead(MsgHandle* msg, MsgHeader* header, uint32_t offset, uint32_t count,
                    char* text, uint32_t controlCount, char* control) {
  if (!requireMessage(msg)) return -1;
  return msg->ownerArea->ops.msgRead(msg, header, offset, count, text, controlCount, control);
}

int16_t viewMsgWrite(MsgHandle*, uint16_t, const MsgHeader*, const char*, uint32_t, uint32_t,
                     uint32_t, const char*) {
  return refuse();
}

int16_t viewAreaLock(MsgArea*) { return refuse(); }
int16_t viewAreaUnlock(MsgArea*) { return refuse(); }

int16_t viewMsgSeek(MsgHandle* msg, uint32_t position) {
  if (!requireMessage(msg)) return -1;
  return msg->ownerArea->ops.msgSeek(msg, position);
}

int32_t viewMsgTell(MsgHandle* msg) {
  if (!requireMessage(msg)) return -1;
  return msg->ownerArea->ops.msgTell(msg);
}

// As the base would answer: a format whose numbers stay answers for a
// deleted number as it did before.
int32_t viewNumberToId(MsgArea* view, uint32_t number) {
  if (!requireArea(view)) return -1;
  ViewData& v = viewData(view);
  return v.real->ops.numberToId(v.real, toBase(v, number));
}

int32_t viewIdToNumber(MsgArea*, uint32_t, uint16_t) {
  // The -1 from refuse is dropped, since 0 is the answer for an id without a number.
  refuse();
  return 0;
}

int32_t viewHighWaterGet(MsgArea* view) {
  if (!requireArea(view)) return -1;
  return viewData(view).real->ops.highWaterGet(viewData(view).real);
}

int16_t viewHighWaterSet(MsgArea*, uint32_t) { return refuse(); }

uint32_t viewTextLength(MsgHandle* msg) { return msg->ownerArea->ops.textLength(msg); }
uint32_t viewControlLength(MsgHandle* msg) { return msg->ownerArea->ops.controlLength(msg); }

// The messages the view opens are the base's own: the base computes the
// digest for them.
void viewDigestChanged(MsgArea* view) { areaSetDigest(viewData(view).real, view->digest); }

// Filled by position, so the entries must keep the order of the members of AreaOps.
const AreaOps kViewOps = {
    viewAreaClose,    viewMsgOpen,      viewMsgClose,   viewMsgRead,    viewMsgWrite,
    viewMsgDelete,    viewAreaLock,     viewAreaUnlock, viewMsgSeek,    viewMsgTell,
    viewNumberToId,   viewIdToNumber,   viewHighWaterGet, viewHighWaterSet, viewTextLength,
    viewControlLength,
};

}  // namespace

MsgArea* openDeletionView(MsgArea* real, RecordedDeletions* deleted) {
  if (!requireArea(real) || deleted == nullptr) return nullptr;
  MsgArea* view = new (std::nothrow) MsgArea;
  ViewData* data = new (std::nothrow) ViewData;
  if (view == nullptr || data == nullptr) {
    delete view;
    delete data;
    msgLibError = MLE_NO_MEMORY;
    return nullptr;
  }
  data->real = real;
  // The caller's list is shared, not copied, so a later view given the same list starts with these
  // deletions.
  data->deleted = deleted;
  data->effect = effectOf(*real);
  view->areaId = kAreaIdentity;
  view->recordLength = sizeof(MsgArea);
  view->type = real->type;
  view->headerSize = real->headerSize;
  view->echo = real->echo;
  view->highWater = real->highWater;
  view->ops = kViewOps;
  view->formatData = data;
  view->digestChanged = viewDigestChanged;
  // Needs formatData and all of ViewData in place.
  refresh(view);
  return view;
}

uint32_t baseNumberOf(const MsgArea* view, uint32_t number) {
  if (!areaValid(view) || view->ops.areaClose != viewAreaClose) return 0;
  // The bound is the view's highest number, not a test for a message: where numbers stay, a
  // deleted number below it comes back unchanged.
  if (number == 0 || number > view->highestNumber) return 0;
  return toBase(*static_cast<const ViewData*>(view->formatData), number);
}

void deleteTogether(MsgArea* view, const uint32_t* numbers, size_t count, uint16_t* results) {
  if (!areaValid(view) || view->ops.areaClose != viewAreaClose) {
    for (size_t i = 0; i < count; ++i) results[i] = MLE_BAD_HANDLE;
    return;
  }
  ViewData& v = viewData(view);
  std::vector<uint32_t> bases(count);
  // All numbers are translated before any is recorded. For 2, 3 and 6 in a fresh renumbering view
  // the bases are 2, 3 and 6; recording along the way would turn them into 2, 4 and 8. A number
  // given twice succeeds twice but is recorded once.
  for (size_t i = 0; i < count; ++i) {
    bases[i] = deletable(v, numbers[i]);
    results[i] = bases[i] != 0 ? uint16_t{MLE_OK} : msgLibError;
  }
  for (uint32_t base : bases) {
    if (base != 0) record(v, base);
  }
  refresh(view);
}

uint32_t viewCountUpTo(const MsgArea* view, uint32_t baseNumber) {
  if (!areaValid(view) || view->ops.areaClose != viewAreaClose) return 0;
  const ViewData& v = *static_cast<const ViewData*>(view->formatData);
  if (v.effect != Effect::kRenumbers) return baseNumber;
  // With 2, 3 and 6 deleted, base number 6 gives 6 - 3 = 3, and 5 gives 5 - 2 = 3.
  auto end = std::upper_bound(v.deleted->begin(), v.deleted->end(), baseNumber);
  return baseNumber - static_cast<uint32_t>(end - v.deleted->begin());
}

// The view keeps charge of the returned area, which closes with it.
MsgArea* viewedArea(const MsgArea* view) {
  if (!areaValid(view) || view->ops.areaClose != viewAreaClose) return nullptr;
  return static_cast<const ViewData*>(view->formatData)->real;
}
