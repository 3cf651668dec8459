/*
 * Writes stamped status lines to the console and, while a log is open, to the log as well. The
 * shared state is runTime, refreshed by each status message, and one file handle that openLog and
 * closeLog change. Plain console text touches neither.
 */
#include "status/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/file.h"
#include "support/dates.h"

platform::CalendarTime runTime{};

namespace {

// -1 means no log is open.
int logHandle = -1;

}  // namespace

void refreshRunTime() { runTime = platform::localNow(); }

void logMessage(const char* format, ...) {
  char text[kMaxStatusText + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';

  refreshRunTime();
  // The first character becomes the status column: "+Begin" gives "+ 05 Jan 14:22:10 QUAR Begin".
  // An empty text gets a blank status, and rest stays on its NUL instead of stepping past it.
  const char status = text[0] != '\0' ? text[0] : ' ';
  const char* rest = text[0] != '\0' ? text + 1 : text;
  char line[kMaxStatusText + 64];
  int length = snprintf(line, sizeof line, "%c %02d %s %02d:%02d:%02d %s %s\n", status,
                        runTime.mday, monthAbbrev[runTime.mon % 12], runTime.hour, runTime.min,
                        runTime.sec, "QUAR", rest);
  if (length < 0) return;
  // snprintf returns the length the whole line would have had, so a cut line is written only as
  // far as the buffer holds it.
  size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                          : sizeof line - 1;
  platform::consoleWrite(line, size);
  if (logHandle >= 0) platform::writeFile(logHandle, line, size);
}

void consoleText(const char* text) { platform::consoleWrite(text, strlen(text)); }

void consolePrintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  platform::consoleWrite(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                    : sizeof text - 1);
}

bool openLog(const char* name) {
  closeLog();
  logHandle = platform::openAppendText(name);
  return logHandle >= 0;
}

void closeLog() {
  if (logHandle >= 0) platform::closeFile(logHandle);
  logHandle = -1;
}

bool logIsOpen() { return logHandle >= 0; }
