// Packed DOS date-and-time stamps, message date texts and '%' date codes.
#ifndef QUARLO_SUPPORT_DATES_H_
#define QUARLO_SUPPORT_DATES_H_

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

using platform::CalendarTime;

// The DOS date and time: date word (day 0-4, month 5-8, year-1980 9-15) and
// time word (seconds/2 0-4, minutes 5-10, hours 11-15). Stored date word
// first. A year field of 0 means no date.
struct PackedStamp {
  uint16_t dateWord = 0;
  uint16_t timeWord = 0;

  int day() const { return dateWord & 0x1F; }
  int month() const { return (dateWord >> 5) & 0x0F; }       // 1-12
  int yearField() const { return (dateWord >> 9) & 0x7F; }   // years since 1980
  int year() const { return 1980 + yearField(); }
  int seconds() const { return (timeWord & 0x1F) * 2; }
  int minutes() const { return (timeWord >> 5) & 0x3F; }
  int hours() const { return (timeWord >> 11) & 0x1F; }
  bool hasDate() const { return yearField() != 0; }
};

// No date: year field 0. clearStamp writes exactly this, 1 January 1980.
inline constexpr PackedStamp NO_DATE{0x0021, 0x0000};

// "Jan" ... "Dec", indexed by month - 1.
extern const char* const monthAbbrev[12];

PackedStamp* stampFromCalendar(const CalendarTime& t, PackedStamp* stamp);
void stampNow(PackedStamp* stamp);
// Sets the stamp to no date: 1 January 1980, 00:00:00.
void clearStamp(PackedStamp* stamp);

// Reads a message date text in one of its four forms. An empty text (its
// first byte NUL) is filled with the current date and time, at most 19
// characters, so `text` must have room for 20 bytes; the stamp then
// becomes no date, as it does for a text no form reads.
void parseDateText(char* text, PackedStamp* stamp);

// " 5 Jan 93 14:22:10"; the empty text for no date. `out` holds >= 20 bytes.
// A month field outside 1-12 is shown as "???".
char* formatStamp(const PackedStamp& stamp, char* out);

bool isLeapYear(int year);

// Expands the '%' date codes of `text` into `out` (which must hold at least
// maxLength + 1 + 40 bytes: a code is always completed, so the output can
// pass the limit by one expansion). The limit is min(maxLength, 230).
// Returns the length written; `out` is NUL-terminated.
size_t expandDateCodes(char* out, size_t maxLength, const char* text, const CalendarTime& t);

// Longest output expandDateCodes counts towards its limit, whatever is asked.
constexpr size_t kMaxExpandedCodes = 230;
// How far the one expansion that passes the limit may reach beyond it; a
// longer expansion (only wild calendar fields make one) is cut there.
constexpr size_t kExpansionSlack = 40;

// Room `out` of expandDateCodes needs for a given maximum.
constexpr size_t expandBufferSize(size_t maxLength) { return maxLength + 64; }

#endif  // QUARLO_SUPPORT_DATES_H_
