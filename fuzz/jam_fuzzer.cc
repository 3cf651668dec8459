// Fuzz target of the JAM format: the input becomes the four files of a base,
// which is opened, read through as the area scan reads it, stepped through
// by relative numbers and, when asked, has messages deleted.
//
// Input: byte 0 holds flags (bit 0: delete every third message read, bit 1:
// read ahead, with a digest checked at every turn), bytes
// 1-2 the length of NAME.jdx and bytes 3-4 that of NAME.jdt (little-endian,
// cut to what follows), then NAME.jdx, then NAME.jdt, then NAME.jhr. The
// last-read file is a fixed 32 bytes.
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
#include "msgbase/jam.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;

const std::string& workDir() {
  static const std::string dir = [] {
    std::random_device random;
    // Deletions flush the header file to the disk; in memory that is free.
    std::error_code error;
    fs::path root = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
    fs::path p = root /
                 ("quarlo_jam_fuzz_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(p);
    setenv("QUARLO_DRIVE_Q", p.c_str(), 1);
    platform::initDrives();
    // No other program holds the lock: one try is enough.
    setJamLockAttempts(1);
    return p.string();
  }();
  return dir;
}

void put(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream out(workDir() + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

constexpr const char* kBase = "Q:\\FUZZ";

size_t takeLength(const uint8_t* p, size_t left) {
  size_t n = size_t(p[0]) | (size_t(p[1]) << 8);
  return n < left ? n : left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  size_t left = size - 5;
  const size_t indexLength = takeLength(data + 1, left);
  left -= indexLength;
  const size_t textLength = takeLength(data + 3, left);
  left -= textLength;
  const uint8_t* p = data + 5;
  workDir();
  put("FUZZ.jdx", p, indexLength);
  put("FUZZ.jdt", p + indexLength, textLength);
  put("FUZZ.jhr", p + indexLength + textLength, left);
  static const uint8_t lastRead[32] = {1, 2, 3, 4};
  put("FUZZ.jlr", lastRead, sizeof lastRead);

  MsgArea* area =
      areaOpen(kBase, AO_EXISTING, AREA_JAM | ((flags & 2) != 0 ? AREA_SEQUENTIAL : 0));
  if (area == nullptr) return 0;
  areaSetDigest(area, &fuzz_digest::kDigest);
  std::vector<char> text(65536);
  char control[512];
  // As the area scan does, with a bound so that a huge BaseMsgNum or index
  // does not make one input slow.
  const uint64_t first = area->lowestNumber;
  const uint64_t last = area->highestNumber < first + 300 ? area->highestNumber : first + 300;
  int read = 0;
  for (uint64_t n = first; n <= last; ++n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, uint32_t(n));
    if (msg == nullptr) continue;
    fuzz_digest::check(area, msg);
    MsgHeader header;
    area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr);
    uint32_t length = area->ops.textLength(msg);
    area->ops.controlLength(msg);
    area->ops.msgRead(msg, nullptr, 0, 0, nullptr, sizeof control, control);
    uint32_t want = length < text.size() - 1 ? length : uint32_t(text.size() - 1);
    int32_t got = area->ops.msgRead(msg, nullptr, uint32_t(area->ops.msgTell(msg)), want,
                                    text.data(), 0, nullptr);
    // A text handed out never holds a NUL, whatever the file held.
    if (got > 0 && memchr(text.data(), 0, size_t(got)) != nullptr) abort();
    area->ops.msgClose(msg);
    if ((flags & 1) && ++read % 3 == 0) area->ops.msgDelete(area, uint32_t(n));
  }
  for (uint32_t relative : {MN_NEXT, MN_NEXT, MN_PREVIOUS, MN_CURRENT}) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, relative);
    if (msg != nullptr) area->ops.msgClose(msg);
  }
  area->ops.idToNumber(area, area->highestNumber / 2, ID_NEXT);
  area->ops.areaClose(area);
  return 0;
}
