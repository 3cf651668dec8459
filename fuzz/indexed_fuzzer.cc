// Fuzz target of the indexed format: the input becomes a data file and an
// index file, and the area is opened, read through, changed and checked as
// the area scan, a tosser and the sysop's check and repair would.
//
// Input: byte 0 holds flags (bit 0: the sharing support is present, bit 1:
// the area is locked for the changes, bit 2: a message limit is set, bit 3:
// the first open reads ahead, with a digest checked at every turn), bytes
// 1-2 the length of the index file (little-endian, cut to what follows),
// then the index file, then the data file.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/digest_check.h"
#include "msgbase/area.h"
#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_check.h"
#include "msgbase/indexed_repair.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;

const std::string& workDir() {
  static const std::string dir = [] {
    std::random_device random;
    fs::path p = fs::temp_directory_path() /
                 ("quarlo_indexed_fuzz_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(p);
    setenv("QUARLO_DRIVE_Q", p.c_str(), 1);
    platform::initDrives();
    return p.string();
  }();
  return dir;
}

void put(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream out(workDir() + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

constexpr const char* kBase = "Q:\\FUZZ";

void readAll(MsgArea* area) {
  std::vector<char> text(65536);
  char control[512];
  // As the area scan does: every number up to the highest, with a bound so
  // that a huge count in a damaged header does not make the run slow.
  uint32_t last = area->highestNumber < 300 ? area->highestNumber + 1 : 300;
  for (uint32_t n = 1; n <= last; ++n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    if (msg == nullptr) continue;
    fuzz_digest::check(area, msg);
    MsgHeader header;
    area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr);
    uint32_t length = area->ops.textLength(msg);
    area->ops.controlLength(msg);
    area->ops.msgRead(msg, nullptr, 0, 0, text.data(), sizeof control, control);
    area->ops.msgRead(msg, nullptr, area->ops.msgTell(msg), length < text.size() ? length : 0,
                      text.data(), 0, nullptr);
    area->ops.msgClose(msg);
  }
  for (uint32_t relative : {MN_PREVIOUS, MN_CURRENT, MN_NEXT}) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, relative);
    if (msg != nullptr) area->ops.msgClose(msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t flags = data[0];
  size_t indexLength = size_t(data[1]) | (size_t(data[2]) << 8);
  data += 3;
  size -= 3;
  if (indexLength > size) indexLength = size;
  put("FUZZ.IBI", data, indexLength);
  put("FUZZ.IBD", data + indexLength, size - indexLength);

  libSettings = LibSettings{};
  if ((flags & 1) != 0) libSettings.sharingLoaded = 1;
  MsgArea* area =
      areaOpen(kBase, AO_EXISTING, AREA_INDEXED | ((flags & 8) != 0 ? AREA_SEQUENTIAL : 0));
  if (area != nullptr) {
    areaSetDigest(area, &fuzz_digest::kDigest);
    readAll(area);
    area->ops.idToNumber(area, 2, ID_EXACT);
    area->ops.idToNumber(area, 3, ID_NEXT);
    area->ops.idToNumber(area, 0x7FFFFFFF, ID_PREVIOUS);
    area->ops.highWaterGet(area);
    area->ops.numberToId(area, 1);
    if ((flags & 4) != 0) setAreaLimits(area, 3, 1, -1);
    if ((flags & 2) != 0) area->ops.areaLock(area);

    area->ops.msgDelete(area, 1);
    // Deletions of what a scan examined: found by id, checked by frame.
    IndexedDeletion items[3];
    for (uint32_t i = 0; i < 3; ++i) {
      items[i].number = i + 1;
      items[i].messageId = i + 2;
      MsgHandle* examined = area->ops.msgOpen(area, MO_READ, i + 1);
      if (examined != nullptr) {
        indexedMessageIdentity(examined, &items[i].messageId, &items[i].frameOffset);
        area->ops.msgClose(examined);
      }
    }
    uint32_t resume = 0;
    indexedDeleteExamined(area, items, 3, items[1].messageId, &resume);
    MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
    if (msg != nullptr) {
      MsgHeader header;
      strcpy(header.fromName, "Fuzz");
      strcpy(header.toName, "All");
      strcpy(header.subject, "new");
      const char text[] = "a small new message\r";
      const char control[] = "\x01MSGID: 1:2/3 4";
      area->ops.msgWrite(msg, 0, &header, text, sizeof text - 1, sizeof text + 4,
                         sizeof control, control);
      area->ops.msgWrite(msg, 1, nullptr, "more", 4, 0, 0, nullptr);
      area->ops.msgClose(msg);
    }
    // Replacing the new last message in place and through a new frame.
    msg = area->ops.msgOpen(area, MO_READWRITE, area->messageCount);
    if (msg != nullptr) {
      area->ops.msgWrite(msg, 0, nullptr, "XY", 2, 2, 0, nullptr);
      area->ops.msgClose(msg);
    }
    msg = area->ops.msgOpen(area, MO_CREATE, area->messageCount);
    if (msg != nullptr) {
      area->ops.msgWrite(msg, 0, nullptr, "replaced", 8, 8, 0, nullptr);
      area->ops.msgClose(msg);
    }
    readAll(area);
    area->ops.highWaterSet(area, 1);
    if (area->locked) area->ops.areaUnlock(area);
    if (area->ops.areaClose(area) != 0) {
      // Only open messages may keep an area open, and none are left.
      abort();
    }
  }
  std::string report;
  checkIndexedArea(kBase, &report);
  // Whatever the changes left, a repair mends it and the result reads.
  std::string changes;
  repairIndexedArea(kBase, &changes);
  area = areaOpen(kBase, AO_EXISTING, AREA_INDEXED);
  if (area != nullptr) {
    readAll(area);
    area->ops.areaClose(area);
  }
  checkIndexedArea(kBase, &report);
  return 0;
}
