// Feeds arbitrary bytes to the text configuration reader as a configuration
// file, runs a few passes of it, and prepares each pass's areas. Whatever
// the input, the reader must end through its exit path or return; it must
// never crash, overrun a buffer or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/model.h"
#include "config/prepare.h"
#include "config/reader.h"
#include "driver/exit.h"
#include "driver/log.h"
#include "platform/console.h"
#include "platform/data_space.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;

// Removes the scratch directory when the fuzzer ends.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A scratch directory mapped as drive C:, with a few areas the inputs can
// name, created once per process.
const fs::path& scratch() {
  static const Scratch root{[] {
    fs::path dir = fs::temp_directory_path() / ("quarlo-config-fuzz-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "MSG" / "TECH");
    fs::create_directories(dir / "OUT");
    std::ofstream(dir / "MSG" / "BASE.ibd").put('\0');
    std::ofstream(dir / "MSG" / "BASE.ibi").put('\0');
    setenv("QUARLO_DRIVE_C", dir.c_str(), 1);
    // A small data space, so that inputs can reach the multipass stop and
    // the out-of-memory stop.
    setenv("QUARLO_MEMORY", "40000", 1);
    platform::initDrives();
    refreshRunTime();
    return dir;
  }()};
  return root.dir;
}

constexpr int kMaxPasses = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = scratch() / "FUZZ.CFG";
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
