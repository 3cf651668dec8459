// Feeds arbitrary bytes to the compiled-configuration reader as the compiled
// file and reads it in as many passes as it asks for. Whatever the input,
// the reader must end through its exit path or return; it must never crash,
// overrun a buffer, allocate without bound or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/compiled.h"
#include "config/model.h"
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

// A scratch directory mapped as drive C:, with an area of each kind that
// the inputs can name, created once per process.
const fs::path& scratch() {
  static const Scratch root{[] {
    fs::path dir = fs::temp_directory_path() /
                   ("quarlo-compiled-fuzz-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "MSG" / "TECH");
    std::ofstream(dir / "MSG" / "BASE.ibd").put('\0');
    std::ofstream(dir / "MSG" / "BASE.ibi").put('\0');
    setenv("QUARLO_DRIVE_C", dir.c_str(), 1);
    // A small data space, so that inputs reach the multipass stop and the
    // out-of-memory stop.
    setenv("QUARLO_MEMORY", "40000", 1);
    platform::initDrives();
    refreshRunTime();
    return dir;
  }()};
  return root.dir;
}

// A file holds at most 255 areas and every pass but the last reads one at
// least, so this many passes always reach the end.
constexpr int kMaxPasses = 260;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = scratch() / "FUZZ.DAT";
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
