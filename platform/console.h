// Console output: standard output with plain "\n" line ends.
#ifndef QUARLO_PLATFORM_CONSOLE_H_
#define QUARLO_PLATFORM_CONSOLE_H_

#include <cstddef>

namespace platform {

void consoleWrite(const char* text, size_t length);
void consoleFlush();
// The Ctrl-Break path's flush: write(2) of the buffer and nothing else, so
// that it is safe inside a signal handler.
void consoleFlushFromSignal();

}  // namespace platform

#endif  // QUARLO_PLATFORM_CONSOLE_H_
