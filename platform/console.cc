// Console output on standard output, buffered here.
//
// Output is collected in a buffer of our own and written with write(2) when
// the buffer fills, on consoleFlush (which runProgram calls before a child
// runs), and at the end of the process. When standard output is a terminal
// every call is flushed at once, so that progress shows as it happens.
#include "platform/console.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kConsoleBufferSize = 8192;

char buffer[kConsoleBufferSize];
size_t used = 0;
int isTerminal = -1;  // -1 not yet known

void writeOut(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(1, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing console
    }
    data += n;
    length -= size_t(n);
  }
}

void flushAtExit() { consoleFlush(); }

}  // namespace

void consoleWrite(const char* text, size_t length) {
  if (isTerminal < 0) {
    isTerminal = isatty(1) ? 1 : 0;
    atexit(flushAtExit);
  }
  if (used + length > kConsoleBufferSize) {
    consoleFlush();
    if (length >= kConsoleBufferSize) {
      writeOut(text, length);
      return;
    }
  }
  memcpy(buffer + used, text, length);
  used += length;
  if (isTerminal) consoleFlush();
}

void consoleFlush() {
  size_t n = used;
  used = 0;
  if (n > 0) writeOut(buffer, n);
}

void consoleFlushFromSignal() {
  size_t n = used;
  used = 0;
  const char* data = buffer;
  while (n > 0) {
    ssize_t w = ::write(1, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= size_t(w);
  }
}

}  // namespace platform
