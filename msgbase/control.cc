#include "msgbase/control.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/pattern.h"
#include "msgbase/area.h"
#include "support/word_bytes.h"

namespace {

constexpr char kSeparator = '\x01';
constexpr unsigned char kSoftCr = 0x8D;
// The stored form gets this much zeroed room behind its NUL, so that a
// caller may append a short item in place.
constexpr size_t kControlSlack = 21;

bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n' || c == kSoftCr; }

// Whether a kludge line starts at `p` (`available` bytes there).
bool startsItem(const unsigned char* p, size_t available) {
  return available > 0 &&
         (p[0] == kSeparator || (available >= 5 && std::memcmp(p, "AREA:", 5) == 0));
}

// Where the text of a kludge line that starts at `from` ends: at the first
// NUL or line break before `limit`, or at `limit`. Sixteen bytes at a time
// where the processor has the instructions for it, then eight.
size_t lineTextEnd(const unsigned char* text, size_t from, size_t limit) {
  size_t at = from;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i softCr = _mm_set1_epi8(static_cast<char>(kSoftCr));
  while (limit - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()),
                                  _mm_cmpeq_epi8(bytes, cr)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, softCr)));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (found != 0) return at + static_cast<size_t>(std::countr_zero(found));
    at += 16;
  }
#endif
  while (limit - at >= 8) {
    const uint64_t word = loadEight(text + at);
    const uint64_t stops = zeroBytes(word) | bytesEqual(word, '\r') | bytesEqual(word, '\n') |
                           bytesEqual(word, kSoftCr);
    if (stops != 0) return at + firstMarked(stops);
    at += 8;
  }
  while (at < limit && text[at] != 0 && !isLineBreak(text[at])) ++at;
  return at;
}

// The text of one kludge line, [from, to).
struct LineText {
  size_t from;
  size_t to;
};

// The kludge line that starts at `at` (see startsItem): its text, and in
// `*next` where the line after it and the line breaks that follow start.
LineText kludgeLine(const unsigned char* text, size_t at, size_t limit, size_t* next) {
  if (text[at] == kSeparator) ++at;
  LineText line{at, lineTextEnd(text, at, limit)};
  size_t after = line.to;
  while (after < limit && isLineBreak(text[after])) ++after;
  *next = after;
  return line;
}

// The standard text-to-number conversion, kept in 16 bits: white space, a
// sign, then digits; no digits give 0.
uint16_t leadingNumber(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  return static_cast<uint16_t>(negative ? 0u - value : value);
}

// The text of an item after its first five characters ("INTL ", "FMPT "),
// or its end when it is shorter.
const char* afterName(const char* item) {
  size_t n = strnlen(item, 5);
  return item + n;
}

}  // namespace

namespace {

// controlFromText with the memory of the stored form from `allocate(size)`
// (nullptr when there is none).
template <typename Allocate>
char* takeKludgeLines(const char* text, const char** end, uint32_t* length,
                      const Allocate& allocate) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
  // Without a length the text ends at its NUL, which no step below passes.
  size_t limit = length != nullptr ? *length : std::strlen(text);
  size_t pos = 0;
  while (pos < limit && isLineBreak(start[pos])) ++pos;

  // One pass finds the lines and the stored form's length; the first lines
  // are kept, and any beyond them are found again as they are copied.
  constexpr size_t kKeptLines = 32;
  LineText kept[kKeptLines];
  size_t lines = 0;
  size_t stored = 0;
  size_t scan = pos;
  while (scan < limit && startsItem(start + scan, limit - scan)) {
    LineText line = kludgeLine(start, scan, limit, &scan);
    if (lines < kKeptLines) kept[lines] = line;
    ++lines;
    stored += 1 + (line.to - line.from);
  }

  const size_t size = stored + 1 + kControlSlack;
  char* result = allocate(size);
  if (result == nullptr) return nullptr;
  if (lines == 0) {
    std::memset(result, 0, size);
    if (end != nullptr) *end = text;
    return result;
  }

  size_t out = 0;
  size_t next = pos;
  for (size_t i = 0; i < lines; ++i) {
    LineText line = i < kKeptLines ? kept[i] : kludgeLine(start, next, limit, &next);
    if (i + 1 == kKeptLines) {
      // The lines found again start after the last one kept.
      next = line.to;
      while (next < limit && isLineBreak(start[next])) ++next;
    }
    result[out++] = kSeparator;
    std::memcpy(result + out, text + line.from, line.to - line.from);
    out += line.to - line.from;
  }
  // An empty last line would leave a separator at the end.
  if (result[out - 1] == kSeparator) --out;
  std::memset(result + out, 0, size - out);

  if (end != nullptr) *end = text + scan;
  if (length != nullptr) *length -= static_cast<uint32_t>(scan);
  return result;
}

}  // namespace

char* controlFromText(const char* text, const char** end, uint32_t* length) {
  return takeKludgeLines(text, end, length,
                         [](size_t size) { return static_cast<char*>(std::malloc(size)); });
}

bool controlFromTextInto(const char* text, const char** end, uint32_t* length,
                         std::vector<char>* out) {
  return takeKludgeLines(text, end, length, [out](size_t size) -> char* {
           try {
             out->resize(size);
           } catch (const std::bad_alloc&) {
             return nullptr;
           }
           return out->data();
         }) != nullptr;
}

char* controlToText(const char* control) {
  size_t length = std::strlen(control);
  size_t separators = 0;
  for (const char* p = control; *p != 0; ++p) separators += *p == kSeparator;
  char* result = static_cast<char*>(std::malloc(length + separators + 20));
  if (result == nullptr) return nullptr;
  char* out = result;
  const char* p = control;
  while (p[0] == kSeparator && p[1] != '\0') {
    ++p;
    if (std::strncmp(p, "AREA:", 5) != 0) *out++ = kSeparator;
    while (*p != '\0' && *p != kSeparator) *out++ = *p++;
    *out++ = '\r';
  }
  *out = '\0';
  return result;
}

char* controlGet(const char* control, const char* name) {
  if (control == nullptr || name == nullptr) return nullptr;
  const char* found = std::strstr(control, name);
  if (found == nullptr || found == control || found[-1] != kSeparator) return nullptr;
  const char* stop = std::strchr(found, kSeparator);
  size_t n = stop != nullptr ? static_cast<size_t>(stop - found) : std::strlen(found);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, found, n);
  copy[n] = '\0';
  return copy;
}

void controlRemove(char* control, const char* name) {
  if (control == nullptr || name == nullptr) return;
  size_t nameLength = std::strlen(name);
  char* key = static_cast<char*>(std::malloc(nameLength + 2));
  if (key == nullptr) return;
  key[0] = kSeparator;
  std::memcpy(key + 1, name, nameLength + 1);
  char* match;
  while ((match = std::strstr(control, key)) != nullptr) {
    char* next = std::strchr(match + 1, kSeparator);
    if (next == nullptr) {
      *match = '\0';
    } else {
      std::memmove(match, next, std::strlen(next) + 1);
    }
  }
  std::free(key);
}

uint16_t controlCount(const char* control) {
  if (control == nullptr) return 0;
  uint32_t count = 0;
  for (const char* p = control; *p != '\0'; ++p) count += *p == kSeparator;
  return static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
}

namespace {

// Whether an item of `control` begins with INTL, FMPT or TOPT. When none
// does, the first occurrence of none of them starts an item, and
// applyAddressKludges has nothing to do.
bool holdsAddressItem(const char* control) {
  for (const char* p = control; (p = std::strchr(p, kSeparator)) != nullptr;) {
    ++p;
    if ((p[0] == 'I' && std::strncmp(p, "INTL", 4) == 0) ||
        (p[0] == 'F' && std::strncmp(p, "FMPT", 4) == 0) ||
        (p[0] == 'T' && std::strncmp(p, "TOPT", 4) == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void applyAddressKludges(char* control, NetAddress* orig, NetAddress* dest) {
  if (control == nullptr || !holdsAddressItem(control)) return;
  if (char* intl = controlGet(control, "INTL")) {
    NetAddress to = *dest;
    NetAddress from = *orig;
    const char* p = afterName(intl);
    parseNetAddress(p, &to.zone, &to.net, &to.node, &to.point);
    const char* space = std::strchr(p, ' ');
    p = space != nullptr ? space + 1 : p + std::strlen(p);
    parseNetAddress(p, &from.zone, &from.net, &from.node, &from.point);
    if (to.net == dest->net && to.node == dest->node && from.net == orig->net &&
        from.node == orig->node) {
      *dest = to;
      *orig = from;
      controlRemove(control, "INTL");
    }
    std::free(intl);
  }
  if (char* fmpt = controlGet(control, "FMPT")) {
    orig->point = leadingNumber(afterName(fmpt));
    controlRemove(control, "FMPT");
    std::free(fmpt);
  }
  if (char* topt = controlGet(control, "TOPT")) {
    dest->point = leadingNumber(afterName(topt));
    controlRemove(control, "TOPT");
    std::free(topt);
  }
}

uint16_t writeAddressKludges(const MsgHeader& header, const KludgeSink& sink,
                             const char* control) {
  if (control == nullptr) control = "";
  const NetAddress& o = header.origAddr;
  const NetAddress& d = header.destAddr;
  char line[80];
  uint32_t total = 0;
  auto emit = [&](int n) {
    if (n <= 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    sink(line, length);
    total += static_cast<uint32_t>(length);
  };
  if ((d.zone != libSettings.defaultZone || o.zone != libSettings.defaultZone) &&
      !findText(control, "\x01INTL")) {
    emit(std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", d.zone, d.net, d.node,
                       o.zone, o.net, o.node));
  }
  if (o.point != 0 && std::strstr(control, "\x01" "FMPT") == nullptr) {
    emit(std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", o.point));
  }
  if (d.point != 0 && std::strstr(control, "\x01TOPT") == nullptr) {
    emit(std::snprintf(line, sizeof line, "\x01TOPT %u\r", d.point));
  }
  return static_cast<uint16_t>(total);
}
