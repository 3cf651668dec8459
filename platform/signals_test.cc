/*
 * Raises break signals in forked children and checks, from exit status and captured output, how
 * the installed handler's answer decides whether the process ends.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/test_dir.h"

#include "platform/console.h"

namespace platform {
namespace {

using testing::inChild;


// Each forked child counts in its own copy, so it starts from zero.
volatile sig_atomic_t calls = 0;

bool stopHandler() {
  calls = calls + 1;
  return false;
}

bool continueHandler() {
  calls = calls + 1;
  return true;
}

TEST(SignalsTest, BreakEndsTheProcessWithCodeZeroAndFlushesTheConsole) {
  for (int sig : {SIGINT, SIGQUIT}) {
    int status = -1;
    std::string out = inChild(
        [sig] {
          installBreakHandler(stopHandler);
          consoleWrite("before\n", 7);
          raise(sig);
          // Reached only if the break did not end the process; code 5 would then show it.
          consoleWrite("after\n", 6);
          consoleFlush();
          _exit(5);
        },
        &status);
    // The exit code means something only after a normal exit, not a death by signal.
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "before\n");
  }
}

TEST(SignalsTest, AHandlerThatAnswersTrueLetsTheProgramGoOn) {
  int status = -1;
  std::string out = inChild(
      [] {
        installBreakHandler(continueHandler);
        raise(SIGINT);
        // Printed only when the handler ran exactly once.
        if (calls == 1) consoleWrite("went on\n", 8);
        consoleFlush();
        _exit(5);
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(out, "went on\n");
}

}  // namespace
}  // namespace platform
