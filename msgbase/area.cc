#include "msgbase/area.h"

#include "msgbase/directory.h"
#include "msgbase/indexed.h"
#include "msgbase/jam.h"
#include "platform/file.h"

LibSettings libSettings;
uint16_t msgLibError = MLE_OK;

int16_t msgLibOpen(const LibSettings& settings) {
  libSettings = settings;
  // Region locks are only worth taking when the system can honour them.
  libSettings.sharingLoaded = platform::sharingInstalled() ? 1 : 0;
  return 0;
}

int16_t msgLibClose() { return 0; }

MsgArea* areaOpen(const char* path, uint16_t mode, uint16_t type) {
  if (type & AREA_JAM) return jamOpen(path, mode, type);
  if (type & AREA_INDEXED) return indexedOpen(path, mode, type);
  return dirOpen(path, mode, type);
}

int16_t areaExists(uint16_t type, const char* path) {
  if (type & AREA_JAM) return jamExists(path);
  if (type & AREA_INDEXED) return indexedExists(path);
  return dirExists(path);
}

// Only the identity word is looked at: a handle that fails here may be
// released memory of a closed area, so nothing behind it is trusted.
void areaSetDigest(MsgArea* area, const MessageDigest* digest) {
  if (!areaValid(area)) return;
  area->digest = digest;
  if (area->digestChanged != nullptr) area->digestChanged(area);
}

std::vector<StayedDeletion> areaFinishDeletions(MsgArea* area) {
  if (!areaValid(area) || area->finishDeletions == nullptr) return {};
  return area->finishDeletions(area);
}

const char* msgTextInPlace(MsgHandle* msg, uint32_t* length) {
  if (!messageValid(msg) || msg->ownerArea->textInPlace == nullptr) return nullptr;
  return msg->ownerArea->textInPlace(msg, length);
}

const void* msgDigest(const MsgHandle* msg) {
  return messageValid(msg) ? msg->digestResult : nullptr;
}

bool requireArea(const MsgArea* area) {
  if (areaValid(area)) return true;
  msgLibError = MLE_BAD_HANDLE;
  return false;
}

bool requireMessage(const MsgHandle* msg) {
  if (messageValid(msg)) return true;
  msgLibError = MLE_BAD_HANDLE;
  return false;
}
