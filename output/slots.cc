#include "output/slots.h"

#include "status/exit.h"
#include "status/log.h"
#include "output/extract_writer.h"
#include "platform/file.h"
#include "support/files.h"

int slotHandles[SLOT_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int16_t slotOwners[SLOT_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int16_t slotCursor = -1;

namespace {

const char kOpenError[] = "!Error opening output file `%s'!";
const char kArchiveTwice[] = "!Only one archive path allowed per output file";

bool validPosition(const AreaEntry& area, int position) {
  return position >= 0 && position < area.groupCount();
}

// The links come from the per-pass preparation; a damaged configuration
// must still not send a walk out of the table or round in circles, so every
// walk is bounded by the number of groups.
int chainHead(const AreaEntry& area, int position) {
  int steps = area.groupCount();
  while (steps-- > 0) {
    int prev = area.groups[position].prevShare;
    if (prev == position || !validPosition(area, prev)) break;
    position = prev;
  }
  return position;
}

template <typename Visit>
void walkChainFrom(AreaEntry* area, int head, Visit visit) {
  int position = head;
  int steps = area->groupCount();
  while (steps-- > 0) {
    visit(area->groups[position]);
    int next = area->groups[position].nextShare;
    if (next == position || !validPosition(*area, next)) break;
    position = next;
  }
}

template <typename Visit>
void walkChain(AreaEntry* area, int position, Visit visit) {
  if (!validPosition(*area, position)) return;
  walkChainFrom(area, chainHead(*area, position), visit);
}

// Appends to an existing file and creates a missing one. The open is tried
// first, so that a file the directory search cannot see is appended to
// rather than truncated.
int openOutputFile(const char* path) {
  int handle = platform::openFile(path, platform::Access::kWrite, true);
  if (handle >= 0) {
    if (platform::seekFile(handle, 0, platform::Whence::kEnd) < 0) {
      platform::closeFile(handle);
      return -1;
    }
    return handle;
  }
  return platform::createFile(path, true);
}

void freeSlot(int slot) {
  // A close that cannot write the file's last blocks is a full disk like
  // any other failed write; passing over it would let the message of a
  // lost block be deleted.
  if (slotHandles[slot] >= 0) closeExtract(slotHandles[slot]);
  slotHandles[slot] = -1;
  slotOwners[slot] = -1;
}

}  // namespace

void resetSlots() {
  for (int i = 0; i < SLOT_COUNT; ++i) {
    slotHandles[i] = -1;
    slotOwners[i] = -1;
  }
  slotCursor = -1;
}

void shareSlot(AreaEntry* area, int position) {
  if (!validPosition(*area, position)) return;
  const int16_t slot = area->groups[position].slot;
  walkChain(area, position, [slot](FlagGroup& group) { group.slot = slot; });
}

void unshareSlot(AreaEntry* area, int position) {
  walkChain(area, position, [](FlagGroup& group) { group.slot = -1; });
}

void openSlot(AreaEntry* area, int position) {
  if (!validPosition(*area, position)) return;
  FlagGroup& group = area->groups[position];

  slotCursor = static_cast<int16_t>(slotCursor + 1);
  if (slotCursor >= SLOT_COUNT || slotCursor < 0) slotCursor = 0;

  int slot = -1;
  for (int i = slotCursor; i < SLOT_COUNT; ++i) {
    if (slotHandles[i] == -1) {
      slot = i;
      break;
    }
  }
  if (slot >= 0) {
    slotCursor = static_cast<int16_t>(slot);
  } else {
    // Every slot from the cursor on is busy: the one at the cursor was
    // opened longest ago.
    slot = slotCursor;
    const int owner = slotOwners[slot];
    freeSlot(slot);
    if (validPosition(*area, owner)) {
      area->groups[owner].slot = -1;
      unshareSlot(area, owner);
    }
  }

  const int handle = openOutputFile(group.outputPath.c_str());
  if (handle < 0) {
    logMessage(kOpenError, group.outputPath.c_str());
    requestExit(EXIT_FILE);
  }
  slotHandles[slot] = handle;
  slotOwners[slot] = static_cast<int16_t>(position);
  group.slot = static_cast<int16_t>(slot);
  shareSlot(area, position);
}

void checkOutputFile(const FlagGroup& group) {
  if (platform::mayAppend(group.outputPath.c_str())) return;
  logMessage(kOpenError, group.outputPath.c_str());
  requestExit(EXIT_FILE);
}

void flushSlots() {
  for (int handle : slotHandles) {
    if (handle != -1) flushExtract(handle);
  }
}

void releaseSlots(AreaEntry* area) {
  for (int i = 0; i < SLOT_COUNT; ++i) {
    if (slotHandles[i] == -1) continue;
    const int owner = slotOwners[i];
    freeSlot(i);
    if (area != nullptr && validPosition(*area, owner)) {
      area->groups[owner].slot = -1;
      unshareSlot(area, owner);
    }
  }
}

void removeEmptyOutputs(const AreaEntry& area) {
  for (int p = 0; p < area.groupCount(); ++p) {
    const FlagGroup& group = area.groups[p];
    if (group.prevShare != p || !group.outputPath.present()) continue;
    if (fileSize(group.outputPath.c_str()) == 0) platform::deleteFile(group.outputPath.c_str());
  }
}

void resolveSharedArchive(AreaEntry* area) {
  for (int h = 0; h < area->groupCount(); ++h) {
    if (area->groups[h].prevShare != h) continue;
    FlagGroup* head = &area->groups[h];
    bool archiveSeen = false;
    bool anyWritten = false;
    walkChainFrom(area, h, [&](FlagGroup& member) {
      if (member.flags & GF_ARCHIVE) {
        if (archiveSeen) {
          logMessage("%s", kArchiveTwice);
          member.flags = static_cast<uint16_t>(member.flags & ~GF_ARCHIVE);
        } else if (&member != head) {
          head->archivePath = std::move(member.archivePath);
          member.archivePath.reset();
          head->flags = static_cast<uint16_t>(head->flags | GF_ARCHIVE);
          member.flags = static_cast<uint16_t>(member.flags & ~GF_ARCHIVE);
        }
        archiveSeen = true;
      }
      if (member.written) anyWritten = true;
      member.written = 0;
    });
    if (anyWritten) head->written = 1;
  }
}
