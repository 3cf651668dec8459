// Feeds arbitrary bytes to the directory format as a message file and walks
// the area as the area scan and qmsg do: header, text length, the text in
// one read and in small pieces, control information. What the read-ahead
// would hand a digest for the file must be what those reads give.
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/directory.h"
#include "msgbase/header.h"
#include "platform/drives.h"
#include "platform/file.h"

namespace {

constexpr const char* kArea = "F:\\AREA";
constexpr const char* kFile = "F:\\AREA\\1.msg";

std::filesystem::path root;

void removeRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  root = std::filesystem::temp_directory_path() /
                               ("msg_file_fuzzer_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root / "AREA");
  std::atexit(removeRoot);
  setenv("QUARLO_DRIVE_F", root.c_str(), 1);
  platform::initDrives();
  LibSettings settings;
  settings.defaultZone = 2;
  msgLibOpen(settings);
}

// The header, the lengths and the text a digest gets, as one string.
std::string seenText(const MsgHeader& header, const char* text, uint32_t length,
                     uint32_t textLength) {
  unsigned char encoded[kMsgHeaderSize];
  encodeMsgHeader(header, encoded);
  return std::string(reinterpret_cast<char*>(encoded), sizeof encoded) + "|" +
         std::to_string(length) + "|" + std::to_string(textLength) + "|" +
         std::string(text, length) + (text[length] == '\0' ? "" : "<no NUL>");
}

std::string digestSaw;

bool recordSeen(const void*, const MsgHeader& header, const char* text, uint32_t length,
                uint32_t textLength, void*) {
  digestSaw = seenText(header, text, length, textLength);
  return true;
}

// The first message's reads in the scan's order, when one read moved the
// whole text.
std::string scanSaw;

// A second handle on message n, read the same way up to its text, holds
// the text the first one read (`got` bytes at `read`), when it holds any.
void textInPlaceAgrees(MsgArea* area, uint32_t n, const char* read, uint32_t got) {
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
  if (msg == nullptr) return;
  const uint32_t length = area->ops.textLength(msg);
  MsgHeader header;
  if (area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr) != -1) {
    uint32_t held = 0;
    const char* text = msgTextInPlace(msg, &held);
    if (text != nullptr &&
        (held > length || held != got || std::memcmp(text, read, held) != 0 || text[held] != 0)) {
      std::abort();
    }
  }
  area->ops.msgClose(msg);
}

void walk(MsgArea* area, size_t piece) {
  std::vector<char> buffer(65537);
  for (uint32_t n = 1; n <= area->highestNumber; ++n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    if (msg == nullptr) continue;
    uint32_t length = area->ops.textLength(msg);
    MsgHeader header;
    char control[600];
    if (piece == 0) {
      if (area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr) != -1) {
        uint32_t count = length < buffer.size() ? length : static_cast<uint32_t>(buffer.size());
        int32_t got = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(area->ops.msgTell(msg)),
                                        count, buffer.data(), 0, nullptr);
        if (n == 1 && got >= 0 && static_cast<uint32_t>(got) == length) {
          buffer[static_cast<size_t>(got)] = '\0';
          scanSaw = seenText(header, buffer.data(), length, length);
        }
        if (got >= 0) textInPlaceAgrees(area, n, buffer.data(), static_cast<uint32_t>(got));
      }
    } else {
      // Header, control information and a first small piece in one call.
      int32_t r = area->ops.msgRead(msg, &header, 0, static_cast<uint32_t>(piece), buffer.data(),
                                    sizeof control, control);
      for (int guard = 0; r > 0 && guard < 100000; ++guard) {
        r = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(area->ops.msgTell(msg)),
                              static_cast<uint32_t>(piece), buffer.data(), 0, nullptr);
      }
    }
    uint32_t controlLength = area->ops.controlLength(msg);
    if (controlLength > 0) {
      std::vector<char> all(controlLength);
      area->ops.msgRead(msg, nullptr, 0, 0, nullptr, controlLength, all.data());
    }
    area->ops.msgClose(msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  int file = platform::createFile(kFile);
  if (file < 0) return 0;
  platform::writeFile(file, data, size);
  platform::closeFile(file);

  digestSaw.clear();
  scanSaw.clear();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const MessageDigest digest{recordSeen, nullptr, 0};
  dirDigestFile(digest, 2, bytes.c_str(), bytes.size(), nullptr);

  size_t piece = size > 0 ? 1 + data[0] % 700 : 1;
  for (size_t p : {size_t{0}, piece}) {
    MsgArea* area = areaOpen(kArea, AO_EXISTING, AREA_DIRECTORY | AREA_ECHO);
    if (area == nullptr) return 0;
    walk(area, p);
    area->ops.highWaterGet(area);
    area->ops.areaClose(area);
  }
  // A digest only for a text one read moves whole, and then of those reads.
  // (A message without a date text gets the time of each read.)
  const bool fromClock = size >= 190 && data[144] == 0;
  if (!digestSaw.empty() && !fromClock && digestSaw != scanSaw) std::abort();
  return 0;
}
