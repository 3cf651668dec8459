// Test support: runs code of the program in the test's own process and
// collects what it printed and the exit code it asked for.
#ifndef QUARLO_TESTING_CONSOLE_CAPTURE_H_
#define QUARLO_TESTING_CONSOLE_CAPTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "status/exit.h"
#include "platform/console.h"

namespace testing_support {

struct Captured {
  int code = -1;  // -1: the code returned without asking to end the run
  std::string output;
};

template <typename F>
Captured captureConsole(F&& f) {
  Captured c;
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (const ExitRequest& request) {
    c.code = request.code;
  }
  platform::consoleFlush();
  c.output = ::testing::internal::GetCapturedStdout();
  return c;
}

}  // namespace testing_support

#endif  // QUARLO_TESTING_CONSOLE_CAPTURE_H_
