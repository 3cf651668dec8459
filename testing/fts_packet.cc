/*
 * Serialises a packet header and its messages into one byte string. Each fixed part starts as a
 * zero-filled string of its full size and is patched at the offsets below, so bytes no field
 * covers stay zero; the variable strings are then appended behind it. echoBody is a separate step,
 * whose result a test puts in a message's body before building the packet.
 */
#include "testing/fts_packet.h"

#include "support/coding.h"

namespace testing_support {

namespace {

// Packet header (58 bytes).
constexpr size_t kPktOrigNode = 0;
constexpr size_t kPktDestNode = 2;
constexpr size_t kPktYear = 4;
constexpr size_t kPktMonth = 6;
constexpr size_t kPktDay = 8;
constexpr size_t kPktHour = 10;
constexpr size_t kPktMinute = 12;
constexpr size_t kPktSecond = 14;
constexpr size_t kPktBaud = 16;
constexpr size_t kPktType = 18;
constexpr size_t kPktOrigNet = 20;
constexpr size_t kPktDestNet = 22;
constexpr size_t kPktPassword = 26;
// Bytes 26 to 33, so a longer password would run into the zone at 34.
constexpr size_t kPktPasswordSize = 8;
constexpr size_t kPktOrigZone = 34;
constexpr size_t kPktDestZone = 36;
constexpr size_t kPktHeaderSize = 58;
constexpr uint16_t kPacketType = 2;

// Fixed part of a packed message (14 bytes), then four NUL-ended strings.
constexpr size_t kMsgType = 0;
constexpr size_t kMsgOrigNode = 2;
constexpr size_t kMsgDestNode = 4;
constexpr size_t kMsgOrigNet = 6;
constexpr size_t kMsgDestNet = 8;
constexpr size_t kMsgAttributes = 10;
constexpr size_t kMsgCost = 12;
constexpr size_t kMsgFixedSize = 14;
constexpr uint16_t kMessageType = 2;

// Overwrites two bytes in place and never grows the string, so at + 2 must not exceed its size.
void put16(std::string* out, size_t at, uint16_t v) {
  encodeFixed16(reinterpret_cast<unsigned char*>(out->data()) + at, v);
}

// The limit leaves out the NUL: with a limit of 35, a 40-byte name is stored as its first 35 bytes
// and a NUL, 36 in all.
void appendString(std::string* out, const std::string& s, size_t limit) {
  out->append(s, 0, limit);
  out->push_back('\0');
}

}  // namespace

std::string buildPacket(const PacketHeader& header, const std::vector<PacketMessage>& messages) {
  std::string out(kPktHeaderSize, '\0');
  put16(&out, kPktOrigNode, header.orig.node);
  put16(&out, kPktDestNode, header.dest.node);
  put16(&out, kPktYear, header.year);
  put16(&out, kPktMonth, header.month);
  put16(&out, kPktDay, header.day);
  put16(&out, kPktHour, header.hour);
  put16(&out, kPktMinute, header.minute);
  put16(&out, kPktSecond, header.second);
  put16(&out, kPktBaud, 0);
  put16(&out, kPktType, kPacketType);
  put16(&out, kPktOrigNet, header.orig.net);
  put16(&out, kPktDestNet, header.dest.net);
  // Replaces exactly as many bytes as it inserts, which keeps the header at 58 bytes and the later
  // offsets valid. "abc" takes three bytes and leaves five zeros as padding.
  out.replace(kPktPassword, header.password.substr(0, kPktPasswordSize).size(),
              header.password.substr(0, kPktPasswordSize));
  put16(&out, kPktOrigZone, header.orig.zone);
  put16(&out, kPktDestZone, header.dest.zone);

  for (const PacketMessage& m : messages) {
    std::string fixed(kMsgFixedSize, '\0');
    put16(&fixed, kMsgType, kMessageType);
    put16(&fixed, kMsgOrigNode, m.orig.node);
    put16(&fixed, kMsgDestNode, m.dest.node);
    put16(&fixed, kMsgOrigNet, m.orig.net);
    put16(&fixed, kMsgDestNet, m.dest.net);
    put16(&fixed, kMsgAttributes, m.attributes);
    put16(&fixed, kMsgCost, m.cost);
    out += fixed;
    appendString(&out, m.dateText, 19);
    appendString(&out, m.to, 35);
    appendString(&out, m.from, 35);
    appendString(&out, m.subject, 71);
    appendString(&out, m.body, std::string::npos);
  }
  // A reader finds zero here where another message would have its type word of 2. A packet without
  // messages is thus 60 bytes long.
  out.append(2, '\0');
  return out;
}

std::string echoBody(const std::string& area, const std::vector<std::string>& kludges,
                     const std::string& text, const std::string& seenBy, const std::string& path) {
  std::string body = "AREA:" + area + "\r";
  for (const std::string& k : kludges) body += "\x01" + k + "\r";
  // Nothing is added after the text, so it has to end in CR itself or the SEEN-BY line joins its
  // last line.
  body += text;
  if (!seenBy.empty()) body += "SEEN-BY: " + seenBy + "\r";
  if (!path.empty()) body += "\x01PATH: " + path + "\r";
  return body;
}

}  // namespace testing_support
