// Ctrl-Break: SIGINT and SIGQUIT call the program's handler.
//
// The handler path does only async-signal-safe work: the program's handler
// (which the contract restricts the same way), then, when it answers false,
// write(2) of the pending console output and _exit(0).
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/console.h"

namespace platform {
namespace {

bool (*volatile breakHandler)() = nullptr;

void onBreak(int) {
  bool (*handler)() = breakHandler;
  bool goOn = handler != nullptr && handler();
  if (!goOn) {
    consoleFlushFromSignal();
    _exit(0);
  }
}

}  // namespace

void installBreakHandler(bool (*handler)()) {
  breakHandler = handler;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onBreak;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGQUIT);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
}

}  // namespace platform
