// Feeds arbitrary bytes to the compiled-configuration reader as the compiled
// file and reads it in as many passes as it asks for. Whatever the input,
// the reader must end through its exit path or return; it must never crash,
// overrun a buffer, allocate without bound or hang.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/compiled.h"
#include "config/model.h"
#include "status/exit.h"
#include "status/log.h"
#include "fuzz/config_scratch.h"
#include "platform/console.h"
#include "platform/data_space.h"
#include "platform/drives.h"

namespace {

// A file holds at most 255 areas and every pass but the last reads one at
// least, so this many passes always reach the end.
constexpr int kMaxPasses = 260;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = fuzzing::configScratch("compiled") / "FUZZ.DAT";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  resetConfig();
  platform::resetDataSpace();
  config.datPath = "C:\\FUZZ.DAT";
  platform::setCurrentDrive(2);

  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    try {
      readCompiled(static_cast<uint16_t>(pass));
    } catch (const ExitRequest&) {
      break;
    }
    if (!config.multiPassActive) break;
    if (config.areas.empty()) __builtin_trap();  // a pass that reads nothing would never end
    config.areas.clear();
  }
  // The console buffer would otherwise fill the fuzzer's output.
  platform::consoleFlush();
  resetConfig();
  return 0;
}
