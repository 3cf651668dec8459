// Feeds arbitrary bytes to the text configuration reader as a configuration
// file, runs a few passes of it, and prepares each pass's areas. Whatever
// the input, the reader must end through its exit path or return; it must
// never crash, overrun a buffer or hang.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/model.h"
#include "config/prepare.h"
#include "config/reader.h"
#include "status/exit.h"
#include "status/log.h"
#include "fuzz/config_scratch.h"
#include "platform/console.h"
#include "platform/data_space.h"
#include "platform/drives.h"

namespace {

constexpr int kMaxPasses = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = fuzzing::configScratch("config") / "FUZZ.CFG";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  resetConfig();
  platform::resetDataSpace();
  config.configPath = "C:\\FUZZ.CFG";
  platform::setCurrentDrive(2);

  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    try {
      readConfiguration();
      prepareForPass();
    } catch (const ExitRequest&) {
      break;
    }
    if (!config.multiPassActive) break;
    config.areas.clear();
  }
  // The console buffer would otherwise fill the fuzzer's output.
  platform::consoleFlush();
  resetConfig();
  return 0;
}
