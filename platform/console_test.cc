/*
 * Runs console writes in child processes and compares the output collected from them, covering the
 * flush at exit, text larger than the buffer, and the order kept around a program that is started.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::inChild;

TEST(ConsoleTest, OutputIsFlushedAtExitAndWhenLarge) {
  int status = -1;
  std::string out = inChild(
      [] {
        consoleWrite("one\n", 4);
        exit(3);  // an orderly end flushes
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, "one\n");

  out = inChild(
      [] {
        std::string big(100000, 'x');
        consoleWrite("a", 1);
        // At 100000 bytes this exceeds the 8192-byte buffer, so the pending "a" is flushed first
        // and the text then bypasses the buffer.
        consoleWrite(big.data(), big.size());
        consoleWrite("b\n", 2);
        // _exit runs no atexit handlers, so only this flush brings out the last bytes.
        consoleFlush();
        _exit(0);
      },
      &status);
  EXPECT_EQ(out, "a" + std::string(100000, 'x') + "b\n");
}

TEST(ConsoleTest, PendingOutputComesBeforeAChildsOutput) {
  int status = -1;
  std::string out = inChild(
      [] {
        consoleWrite("first\n", 6);
        int code;
        runProgram({"sh", "-c", "echo second"}, &code);
        consoleWrite("third\n", 6);
        exit(0);
      },
      &status);
  EXPECT_EQ(out, "first\nsecond\nthird\n");
}

}  // namespace
}  // namespace platform
