#include "support/dates.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/tokens.h"

const char* const monthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

const char* const kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char* const kWeekdayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

// Calendar fields come from the clock, but nothing stops a caller from
// handing in nonsense; a name is never looked up outside its table.
const char* nameOf(const char* const* table, int count, int index) {
  return (index >= 0 && index < count) ? table[index] : "???";
}

// Date texts give the year in two digits, as years since 1900. A stamp holds
// no year before 1980, so a two-digit year below 80 can only mean 20xx (a
// message written "20 Dec 26" is from 2026, not 2054); a year written with
// its century that a stamp can hold is taken as it stands.
int yearsSince1900(int year) {
  if (year >= 0 && year < 80) return year + 100;
  if (year >= 1980 && year <= 2107) return year - 1900;
  return year;
}

uint16_t packDate(unsigned day, unsigned month, unsigned yearField) {
  return static_cast<uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) | ((yearField & 0x7F) << 9));
}

uint16_t packTime(unsigned hours, unsigned minutes, unsigned secondsField) {
  return static_cast<uint16_t>((secondsField & 0x1F) | ((minutes & 0x3F) << 5) |
                               ((hours & 0x1F) << 11));
}

// Copies at most `limit` characters of `from` and a NUL.
void copyAtMost(char* to, const char* from, size_t limit) {
  size_t i = 0;
  for (; i < limit && from[i] != '\0'; ++i) to[i] = from[i];
  to[i] = '\0';
}

// ---- the formatted scan of the date forms ---------------------------------
//
// The date forms are read with the rules of the standard formatted scan: a
// blank in the form matches any run of white space (none included), %d
// skips white space and reads a signed decimal number, %s reads a word,
// %*s reads a word and drops it, and every other character must match. It
// is done here rather than with sscanf so that an overlong word or number
// in a hostile message cannot overrun anything or reach undefined
// behaviour: numbers wrap like the 32-bit int they are stored in.

struct ScanResult {
  int numbers[6] = {};
  std::string_view word;
  int filled = 0;  // assigned fields, as the standard scan counts them
};

bool isScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

ScanResult scanForm(const char* text, const char* form) {
  ScanResult result;
  const char* p = text;
  int numberIndex = 0;
  for (const char* f = form; *f != '\0'; ++f) {
    if (*f == ' ') {
      while (isScanSpace(*p)) ++p;
      continue;
    }
    if (*f != '%') {
      if (*p != *f) return result;
      ++p;
      continue;
    }
    ++f;
    bool drop = false;
    if (*f == '*') {
      drop = true;
      ++f;
    }
    while (isScanSpace(*p)) ++p;
    if (*f == 'd') {
      const char* q = p;
      bool negative = false;
      if (*q == '+' || *q == '-') negative = (*q++ == '-');
      if (*q < '0' || *q > '9') return result;
      uint32_t value = 0;
      while (*q >= '0' && *q <= '9') value = value * 10u + static_cast<uint32_t>(*q++ - '0');
      if (negative) value = 0u - value;
      p = q;
      if (!drop) {
        result.numbers[numberIndex++] = static_cast<int>(value);
        ++result.filled;
      }
    } else {  // 's'
      const char* q = p;
      while (*q != '\0' && !isScanSpace(*q)) ++q;
      if (q == p) return result;
      if (!drop) {
        result.word = std::string_view(p, static_cast<size_t>(q - p));
        ++result.filled;
      }
      p = q;
    }
  }
  return result;
}

unsigned monthFromWord(std::string_view word) {
  for (unsigned i = 0; i < 12; ++i) {
    std::string_view name = monthAbbrev[i];
    if (word.size() != name.size()) continue;
    bool equal = true;
    for (size_t k = 0; k < name.size(); ++k) {
      if (asciiLower(word[k]) != asciiLower(name[k])) {
        equal = false;
        break;
      }
    }
    if (equal) return i + 1;
  }
  return 1;
}

// Halving that rounds towards minus infinity, as an arithmetic shift does.
unsigned halfDown(int value) { return static_cast<unsigned>(value >> 1); }

}  // namespace

PackedStamp* stampFromCalendar(const CalendarTime& t, PackedStamp* stamp) {
  stamp->dateWord = packDate(static_cast<unsigned>(t.mday), static_cast<unsigned>(t.mon) + 1u,
                             static_cast<unsigned>(t.year) - 80u);
  stamp->timeWord = packTime(static_cast<unsigned>(t.hour), static_cast<unsigned>(t.min),
                             halfDown(t.sec));
  return stamp;
}

void stampNow(PackedStamp* stamp) {
  CalendarTime now = platform::localNow();
  stampFromCalendar(now, stamp);
}

void clearStamp(PackedStamp* stamp) { *stamp = NO_DATE; }

void parseDateText(char* text, PackedStamp* stamp) {
  if (text[0] == '\0') {
    char buffer[expandBufferSize(19)];
    expandDateCodes(buffer, 19, "%d %b %y %H:%M:%S", platform::localNow());
    copyAtMost(text, buffer, 19);
    clearStamp(stamp);
    return;
  }

  // day, month, year, hours, minutes, seconds
  int day = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  unsigned month = 0;
  ScanResult r = scanForm(text, "%d %s %d %d:%d:%d");
  if (r.filled == 6) {
    day = r.numbers[0];
    year = r.numbers[1];
    hours = r.numbers[2];
    minutes = r.numbers[3];
    seconds = r.numbers[4];
    month = monthFromWord(r.word);
  } else if ((r = scanForm(text, "%d %s %d %d:%d")).filled == 5 ||
             (r = scanForm(text, "%*s %d %s %d %d:%d")).filled == 5) {
    day = r.numbers[0];
    year = r.numbers[1];
    hours = r.numbers[2];
    minutes = r.numbers[3];
    month = monthFromWord(r.word);
  } else if ((r = scanForm(text, "%d/%d/%d %d:%d:%d")).filled == 6) {
    month = static_cast<unsigned>(r.numbers[0]) & 0x0F;
    day = r.numbers[1];
    year = r.numbers[2];
    hours = r.numbers[3];
    minutes = r.numbers[4];
    seconds = r.numbers[5];
  } else {
    clearStamp(stamp);
    return;
  }
  stamp->dateWord =
      packDate(static_cast<unsigned>(day), month, static_cast<unsigned>(yearsSince1900(year)) - 80u);
  stamp->timeWord = packTime(static_cast<unsigned>(hours), static_cast<unsigned>(minutes),
                             halfDown(seconds));
}

char* formatStamp(const PackedStamp& stamp, char* out) {
  char* p = out;
  // Digits of a field value below 1000, at least `width` of them, padded
  // with `pad`; the fields are written for every extract block, so without a
  // formatted print.
  auto put = [&p](int value, int width, char pad) {
    char digits[4];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 3);
    for (int k = n; k < width; ++k) *p++ = pad;
    while (n > 0) *p++ = digits[--n];
  };
  if (stamp.yearField() != 0) {
    // Month fields 0 and 13-15 have no name; the widest result is 19
    // characters, "31 ??? 207 31:63:62".
    put(stamp.day(), 2, ' ');
    *p++ = ' ';
    const char* month = nameOf(monthAbbrev, 12, stamp.month() - 1);
    for (int k = 0; k < 3; ++k) *p++ = month[k];
    *p++ = ' ';
    put(stamp.yearField() + 80, 1, '0');
    *p++ = ' ';
    put(stamp.hours(), 2, '0');
    *p++ = ':';
    put(stamp.minutes(), 2, '0');
    *p++ = ':';
    put(stamp.seconds(), 2, '0');
  }
  *p = '\0';
  return out;
}

bool isLeapYear(int year) {
  if (year % 400 == 0) return true;
  if (year % 100 == 0) return false;
  return year % 4 == 0;
}

size_t expandDateCodes(char* out, size_t maxLength, const char* text, const CalendarTime& t) {
  const size_t limit = maxLength < kMaxExpandedCodes ? maxLength : kMaxExpandedCodes;
  // One expansion may pass the limit; never by more than the slack the
  // caller's buffer is promised to have, however wild the fields are.
  const size_t room = limit + kExpansionSlack;
  size_t length = 0;
  char piece[96];

  auto append = [&](const char* s) {
    while (*s != '\0' && length < room) out[length++] = *s++;
  };

  const int year = t.year;
  const int yearInCentury = ((year % 100) + 100) % 100;
  for (const char* p = text; *p != '\0'; ++p) {
    if (length >= limit) break;
    if (*p != '%') {
      out[length++] = *p;
      continue;
    }
    if (p[1] == '\0') break;
    piece[0] = '\0';
    switch (*++p) {
      case '%': append("%"); break;
      case 'a': append(nameOf(kWeekdayAbbrev, 7, t.wday)); break;
      case 'A': append(nameOf(kWeekdayNames, 7, t.wday)); break;
      case 'b': append(nameOf(monthAbbrev, 12, t.mon)); break;
      case 'B': append(nameOf(kMonthNames, 12, t.mon)); break;
      case 'c':
        std::snprintf(piece, sizeof piece, "%02lld-%02d-%02d %02d:%02d:%02d", t.mon + 1LL, t.mday,
                      yearInCentury, t.hour, t.min, t.sec);
        break;
      case 'd': std::snprintf(piece, sizeof piece, "%02d", t.mday); break;
      case 'H': std::snprintf(piece, sizeof piece, "%02d", t.hour); break;
      case 'I': std::snprintf(piece, sizeof piece, "%02d", t.hour > 12 ? t.hour - 12 : t.hour); break;
      case 'j': std::snprintf(piece, sizeof piece, "%03lld", t.yday + 1LL); break;
      case 'm': std::snprintf(piece, sizeof piece, "%02lld", t.mon + 1LL); break;
      case 'M': std::snprintf(piece, sizeof piece, "%02d", t.min); break;
      case 'p': append(t.hour < 12 ? "am" : "pm"); break;
      case 'S': std::snprintf(piece, sizeof piece, "%02d", t.sec); break;
      case 'U':
      case 'W': std::snprintf(piece, sizeof piece, "%02d", t.yday / 7); break;
      case 'w': std::snprintf(piece, sizeof piece, "%d", t.wday); break;
      case 'x':
        std::snprintf(piece, sizeof piece, "%02lld-%02d-%02d", t.mon + 1LL, t.mday, yearInCentury);
        break;
      case 'X': std::snprintf(piece, sizeof piece, "%02d:%02d:%02d", t.hour, t.min, t.sec); break;
      case 'y': std::snprintf(piece, sizeof piece, "%02d", yearInCentury); break;
      case 'Y': std::snprintf(piece, sizeof piece, "%04lld", static_cast<long long>(year) + 1900); break;
      case 'Z': {
        const char* zone = platform::environment("TZ");
        if (zone == nullptr) {
          append("??T");
        } else {
          size_t i = 0;
          for (; i < 3 && zone[i] != '\0'; ++i) piece[i] = asciiUpper(zone[i]);
          piece[i] = '\0';
        }
        break;
      }
      default: break;  // an unknown code vanishes with its '%'
    }
    append(piece);
  }
  out[length] = '\0';
  return length;
}
