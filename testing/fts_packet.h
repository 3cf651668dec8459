// Test support: FTS-0001 (type 2) packets, the form in which mail reaches a
// tosser, so that tests can hand a real tosser (crashmail) the messages they
// then look for in the areas it writes.
#ifndef QUARLO_TESTING_FTS_PACKET_H_
#define QUARLO_TESTING_FTS_PACKET_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct FtnAddress {
  uint16_t zone = 2, net = 0, node = 0, point = 0;
};

// One packed message. `body` is everything after the subject as it travels:
// "AREA:TAG\r" for echomail, kludge lines starting with ^A, the text, the
// tear and origin lines, SEEN-BY and ^APATH lines; lines end in CR.
struct PacketMessage {
  FtnAddress orig, dest;        // only net and node travel in the message
  uint16_t attributes = 0;      // the FTS-0001 attribute word
  uint16_t cost = 0;
  std::string dateText;         // "17 Dec 26  22:10:00", at most 19 bytes
  std::string to, from;         // at most 35 bytes each
  std::string subject;          // at most 71 bytes
  std::string body;
};

struct PacketHeader {
  FtnAddress orig, dest;
  uint16_t year = 2026, month = 0, day = 1, hour = 0, minute = 0, second = 0;  // month 0-11
  std::string password;  // at most 8 bytes
};

// The packet: the 58-byte header, each message, then the two-byte end mark.
std::string buildPacket(const PacketHeader& header, const std::vector<PacketMessage>& messages);

// An echomail body: the area line, the kludges (each without ^A and CR),
// the text as given, then "SEEN-BY: " and "^APATH: " lines of the lists given.
std::string echoBody(const std::string& area, const std::vector<std::string>& kludges,
                     const std::string& text, const std::string& seenBy = "",
                     const std::string& path = "");

}  // namespace testing_support

#endif  // QUARLO_TESTING_FTS_PACKET_H_
