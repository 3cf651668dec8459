#include "msgbase/control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/pattern.h"
#include "msgbase/area.h"

namespace {

constexpr char kSeparator = '\x01';
constexpr unsigned char kSoftCr = 0x8D;
// The stored form gets this much zeroed room behind its NUL, so that a
// caller may append a short item in place.
constexpr size_t kControlSlack = 21;

bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n' || c == kSoftCr; }

bool startsWith(const char* text, size_t available, const char* prefix) {
  size_t n = std::strlen(prefix);
  return available >= n && std::memcmp(text, prefix, n) == 0;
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

char* controlFromText(const char* text, const char** end, uint32_t* length) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
  // Without a length the text ends at its NUL, which no step below passes.
  size_t limit = length != nullptr ? *length : std::strlen(text);
  size_t pos = 0;
  while (pos < limit && isLineBreak(start[pos])) ++pos;

  // First pass: how long the stored form is and where the lines end.
  size_t stored = 0;
  size_t scan = pos;
  bool any = false;
  while (scan < limit && (start[scan] == kSeparator ||
                          startsWith(text + scan, limit - scan, "AREA:"))) {
    any = true;
    if (start[scan] == kSeparator) ++scan;
    size_t lineStart = scan;
    while (scan < limit && start[scan] != 0 && !isLineBreak(start[scan])) ++scan;
    stored += 1 + (scan - lineStart);
    while (scan < limit && isLineBreak(start[scan])) ++scan;
  }

  char* result = static_cast<char*>(std::calloc(stored + 1 + kControlSlack, 1));
  if (result == nullptr) return nullptr;
  if (!any) {
    if (end != nullptr) *end = text;
    return result;
  }

  size_t out = 0;
  while (pos < limit && (start[pos] == kSeparator ||
                         startsWith(text + pos, limit - pos, "AREA:"))) {
    if (start[pos] == kSeparator) ++pos;
    result[out++] = kSeparator;
    while (pos < limit && start[pos] != 0 && !isLineBreak(start[pos])) {
      result[out++] = static_cast<char>(start[pos++]);
    }
    while (pos < limit && isLineBreak(start[pos])) ++pos;
  }
  // An empty last line would leave a separator at the end.
  if (out > 0 && result[out - 1] == kSeparator) result[out - 1] = '\0';

  if (end != nullptr) *end = text + pos;
  if (length != nullptr) *length -= static_cast<uint32_t>(pos);
  return result;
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

void applyAddressKludges(char* control, NetAddress* orig, NetAddress* dest) {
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
