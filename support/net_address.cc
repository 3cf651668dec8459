/*
 * Turns the four numbers of an address into text and back. The parser moves one pointer from left
 * to right: a separator present in the text lets it store the part before it with numberAt and
 * step past it with restFrom.
 */
#include "support/net_address.h"

#include <cstdio>
#include <cstring>

#include "support/tokens.h"

namespace {

// The standard text-to-number reading (white space, a sign, digits up to
// the first other byte; no digits give 0), kept in 16 bits. Digits beyond
// the range wrap instead of reaching undefined behaviour.
uint16_t numberAt(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
  // Unsigned negation wraps: "-1" becomes 0xFFFFFFFF and is kept as 65535.
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

}  // namespace

const char* formatNetAddress(const NetAddress& address) {
  // The longest text, "65535:65535/65535.65535", takes 23 characters and a terminator.
  static char buffer[32];
  if (address.point != 0) {
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u.%u", unsigned{address.zone},
                  unsigned{address.net}, unsigned{address.node}, unsigned{address.point});
  } else {
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u", unsigned{address.zone},
                  unsigned{address.net}, unsigned{address.node});
  }
  return buffer;
}

void parseNetAddress(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                     uint16_t* point) {
  if (text == nullptr) return;
  const char* p = text;
  if (std::strchr(text, ':') != nullptr) {
    if (zone != nullptr) *zone = numberAt(text);
    // Null when nothing follows the colon, as in "2:", and then the later parts are all skipped.
    p = restFrom(text, ":", 2);
  }
  if (p != nullptr && *p != '\0' && std::strchr(text, '/') != nullptr) {
    if (net != nullptr) *net = numberAt(p);
    p = restFrom(p, "/", 2);
  }
  // A text such as ".5" holds only a point; without the last test the node would be set to 0.
  if (p != nullptr && *p != '\0' && node != nullptr && text[0] != '.') *node = numberAt(p);
  if (p != nullptr) {
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.' && point != nullptr) *point = numberAt(p + 1);
  }
}
