// Status messages and the log.
//
// A status message is one line whose first character classifies it: '+'
// begin and end, '#' figures and results, ':' progress, '!' errors and
// warnings, ' ' notices. It always reaches the console, and the log while
// that is open, as "%c %02d %s %02d:%02d:%02d QUAR %s\n".
#ifndef QUARLO_STATUS_LOG_H_
#define QUARLO_STATUS_LOG_H_

#include "platform/clock.h"

// The program's current local time: read at start-up and again by every
// status message. Date codes and the date filters use it.
extern platform::CalendarTime runTime;
void refreshRunTime();

// Composes a status message in the printf manner and writes it. A composed
// text longer than kMaxStatusText characters is cut there.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr int kMaxStatusText = 511;

// Plain console output, never logged.
void consoleText(const char* text);
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens `name` for appending (text mode); false when it cannot be opened.
bool openLog(const char* name);
void closeLog();
bool logIsOpen();

#endif  // QUARLO_STATUS_LOG_H_
