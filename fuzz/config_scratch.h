// The scratch directory the configuration fuzz targets read their inputs
// from: mapped as drive C:, with a directory area and an indexed base the
// inputs can name, and a small data space so that inputs reach the
// multipass stop and the out-of-memory stop. Made once per process and
// removed when the fuzzer ends.
#ifndef QUARLO_FUZZ_CONFIG_SCRATCH_H_
#define QUARLO_FUZZ_CONFIG_SCRATCH_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "status/log.h"
#include "platform/drives.h"

namespace fuzzing {

struct Scratch {
  std::filesystem::path dir;
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline const std::filesystem::path& configScratch(const std::string& name) {
  static const Scratch root{[&] {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() /
                   ("quarlo-" + name + "-fuzz-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "MSG" / "TECH");
    fs::create_directories(dir / "OUT");
    std::ofstream(dir / "MSG" / "BASE.ibd").put('\0');
    std::ofstream(dir / "MSG" / "BASE.ibi").put('\0');
    setenv("QUARLO_DRIVE_C", dir.c_str(), 1);
    setenv("QUARLO_MEMORY", "40000", 1);
    platform::initDrives();
    refreshRunTime();
    return dir;
  }()};
  return root.dir;
}

}  // namespace fuzzing

#endif  // QUARLO_FUZZ_CONFIG_SCRATCH_H_
