/*
 * Converts messages to JSON and back, with one byte of message text standing for one character
 * from U+0000 to U+00FF. Going out, fixed-size header fields are cut at their NUL and widened to
 * UTF-8. Coming in, each member passes through a helper for its kind, which gives a missing or
 * null member an empty or zero value and reports a bad one through the error string and a false
 * return.
 */
#include "tools/message_json.h"

#include <cstring>

#include "support/net_address.h"

namespace {

using nlohmann::json;

// strnlen stops at the field's end, so a field filled completely, without a NUL, is still read
// within its bounds.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

nlohmann::ordered_json stampToJson(const PackedStamp& s) {
  if (!s.hasDate()) return nullptr;
  return nlohmann::ordered_json::array(
      {s.year(), s.month(), s.day(), s.hours(), s.minutes(), s.seconds()});
}

// A maxLength of 0 means no limit and also lets NULs through. The length is checked after
// conversion, so it counts stored bytes: an accented letter of two UTF-8 bytes counts as one.
bool textField(const json& j, const char* name, size_t maxLength, std::string* out,
               std::string* error) {
  out->clear();
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *error = std::string(name) + ": not a string";
    return false;
  }
  if (!utf8ToBytes(it->get_ref<const std::string&>(), out)) {
    *error = std::string(name) + ": a character above U+00FF";
    return false;
  }
  if (out->find('\0') != std::string::npos && maxLength != 0) {
    *error = std::string(name) + ": holds a NUL";
    return false;
  }
  if (maxLength != 0 && out->size() > maxLength) {
    *error = std::string(name) + ": longer than " + std::to_string(maxLength) + " characters";
    return false;
  }
  return true;
}

// The limit of size - 1 keeps room for the closing NUL. The size must be at least 2, because a
// limit of 0 would switch the length check off.
bool copyTextField(const json& j, const char* name, char* dst, size_t size, std::string* error) {
  std::string bytes;
  if (!textField(j, name, size - 1, &bytes, error)) return false;
  // Clearing the whole field first leaves no old bytes behind a shorter text.
  std::memset(dst, 0, size);
  std::memcpy(dst, bytes.data(), bytes.size());
  return true;
}

bool numberField(const json& j, const char* name, uint32_t* out, std::string* error) {
  *out = 0;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  // The type is tested before the value is fetched: 1.0 is refused as a float, -1 by its sign and
  // 4294967296 by the upper bound.
  bool ok = it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0) &&
            it->get<uint64_t>() <= 0xFFFFFFFFull;
  if (!ok) {
    *error = std::string(name) + ": not a number from 0 to 4294967295";
    return false;
  }
  *out = static_cast<uint32_t>(it->get<uint64_t>());
  return true;
}

// A missing, null or empty text leaves the address at its default and counts as success.
bool addressField(const json& j, const char* name, NetAddress* out, std::string* error) {
  *out = NetAddress{};
  std::string text;
  if (!textField(j, name, 40, &text, error)) return false;
  if (!text.empty()) parseNetAddress(text.c_str(), &out->zone, &out->net, &out->node, &out->point);
  return true;
}

// [year, month, day, hour, minute, second] with every value in the range
// its field of the packed stamp can hold; null for no date.
bool stampField(const json& j, const char* name, PackedStamp* out, std::string* error) {
  *out = PackedStamp{};
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  static const int kLow[6] = {1980, 0, 0, 0, 0, 0};
  // These are the limits of the bit fields, not of the calendar: 7 bits of year from 1980 reach
  // 2107, 4 bits of month reach 15. Seconds are stored halved in 5 bits, so 63 is the highest that
  // fits (63 / 2 = 31).
  static const int kHigh[6] = {2107, 15, 31, 31, 63, 63};
  int v[6];
  bool ok = it->is_array() && it->size() == 6;
  // With ok false from the start the loop never runs, so a value that is not a six-element array
  // is not indexed.
  for (size_t i = 0; ok && i < 6; ++i) {
    const json& e = (*it)[i];
    ok = e.is_number_integer() && e.get<int64_t>() >= kLow[i] && e.get<int64_t>() <= kHigh[i];
    if (ok) v[i] = static_cast<int>(e.get<int64_t>());
  }
  if (!ok) {
    *error = std::string(name) + ": not [year, month, day, hour, minute, second]";
    return false;
  }
  // For 2024-03-01: 44 << 9 is 22528, 3 << 5 is 96, and day 1 makes 22625 (0x5861).
  out->dateWord = static_cast<uint16_t>(v[2] | (v[1] << 5) | ((v[0] - 1980) << 9));
  // Halving drops odd seconds: 22:10:31 is stored like 22:10:30, as 45056 + 320 + 15 = 45391
  // (0xB14F).
  out->timeWord = static_cast<uint16_t>((v[5] / 2) | (v[4] << 5) | (v[3] << 11));
  return true;
}

}  // namespace

std::string bytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Byte 0xE9 becomes 0xC3 0xA9: its top two bits go into the lead byte, its low six into the
      // second.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool utf8ToBytes(std::string_view utf8, std::string* bytes) {
  bytes->clear();
  bytes->reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes->push_back(static_cast<char>(c));
      continue;
    }
    // Only the two-byte forms of U+0080-U+00FF are bytes of the code page.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size()) return false;
    unsigned char d = static_cast<unsigned char>(utf8[i + 1]);
    if ((d & 0xC0) != 0x80) return false;
    // The reverse of bytesToUtf8: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9. The index then steps over
    // the second byte.
    bytes->push_back(static_cast<char>(((c & 0x1F) << 6) | (d & 0x3F)));
    ++i;
  }
  return true;
}

nlohmann::ordered_json messageToJson(const ToolMessage& m) {
  const MsgHeader& h = m.header;
  nlohmann::ordered_json j;
  j["number"] = m.number;
  j["attributes"] = h.attributes;
  j["from"] = bytesToUtf8(field(h.fromName, sizeof h.fromName));
  j["to"] = bytesToUtf8(field(h.toName, sizeof h.toName));
  j["subject"] = bytesToUtf8(field(h.subject, sizeof h.subject));
  j["orig"] = formatNetAddress(h.origAddr);
  j["dest"] = formatNetAddress(h.destAddr);
  j["written"] = stampToJson(h.dateWritten);
  j["arrived"] = stampToJson(h.dateArrived);
  j["dateText"] = bytesToUtf8(field(h.dateText, sizeof h.dateText));
  j["replyTo"] = h.replyTo;
  j["control"] = bytesToUtf8(m.control);
  j["text"] = bytesToUtf8(m.text);
  // Present only when true, so its absence means the text is whole.
  if (m.textCut) j["textCut"] = true;
  return j;
}

// Members are looked up by name: unknown ones are ignored, and "number" and "textCut" are not read
// back. On failure *m may be partly filled and must not be used.
bool messageFromJson(const json& j, ToolMessage* m, std::string* error) {
  *m = ToolMessage{};
  if (!j.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  MsgHeader& h = m->header;
  // The chain stops at the first failure, so the error names the first bad member in this order.
  if (!numberField(j, "attributes", &h.attributes, error) ||
      !copyTextField(j, "from", h.fromName, sizeof h.fromName, error) ||
      !copyTextField(j, "to", h.toName, sizeof h.toName, error) ||
      !copyTextField(j, "subject", h.subject, sizeof h.subject, error) ||
      !addressField(j, "orig", &h.origAddr, error) ||
      !addressField(j, "dest", &h.destAddr, error) ||
      !stampField(j, "written", &h.dateWritten, error) ||
      !stampField(j, "arrived", &h.dateArrived, error) ||
      !copyTextField(j, "dateText", h.dateText, sizeof h.dateText, error) ||
      !numberField(j, "replyTo", &h.replyTo, error) ||
      !textField(j, "control", 0, &m->control, error) ||
      !textField(j, "text", 0, &m->text, error)) {
    return false;
  }
  // textField was called without a limit and so let NULs through; they are refused for control but
  // remain allowed in text.
  if (m->control.find('\0') != std::string::npos) {
    *error = "control: holds a NUL";
    return false;
  }
  // The stored form begins with 0x01; an item given without it keeps its
  // text rather than being dropped on the way to the message.
  if (!m->control.empty() && m->control[0] != '\x01') m->control.insert(0, 1, '\x01');
  return true;
}
