// Entry point of qmsg; the commands live in tools/qmsg.cc.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file.h"
#include "tools/qmsg.h"

namespace {

// A larger input is no message of any system.
constexpr size_t kMaxInput = 64u << 20;
constexpr int kStandardInput = 0;
constexpr int kStandardError = 2;

// Reads until readFile returns 0 or less, or the limit is reached. The size is tested before each
// read, so the last block may pass the limit by less than 64 KiB.
std::string readStandardInput() {
  std::string input;
  char buffer[65536];
  long got;
  while (input.size() < kMaxInput &&
         (got = platform::readFile(kStandardInput, buffer, sizeof buffer)) > 0) {
    input.append(buffer, static_cast<size_t>(got));
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  QmsgIo io;
  io.readInput = readStandardInput;
  io.output = [](const std::string& text) { platform::consoleWrite(text.data(), text.size()); };
  // Flushes the console first, so that output written earlier appears before the error message.
  io.errors = [](const std::string& text) {
    platform::consoleFlush();
    platform::writeFile(kStandardError, text.data(), text.size());
  };
  int status = runQmsg(args, io);
  // Output still buffered must go out before the program ends.
  platform::consoleFlush();
  return status;
}
