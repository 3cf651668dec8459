// Console output: standard output with plain "\n" line ends.
#ifndef QUARLO_PLATFORM_CONSOLE_H_
#define QUARLO_PLATFORM_CONSOLE_H_

#include <cstddef>

namespace platform {

void consoleWrite(const char* text, size_t length);
void consoleFlush();

}  // namespace platform

#endif  // QUARLO_PLATFORM_CONSOLE_H_
