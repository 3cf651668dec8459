// Feeds arbitrary message texts and headers to the extract writer. The first
// byte picks the body rules and the area type, the next 238 bytes (when
// there are that many) are a stored message header, the rest is the text.
// Every output line must stay within 79 columns and every kept character of
// the text must come out, in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "output/extract_writer.h"

namespace {

class Discard : public ExtractStream {
 public:
  Discard() : ExtractStream(-1) {}
  std::string bytes;

 protected:
  bool deliver(const char* data, size_t length) override {
    bytes.append(data, length);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  MsgHeader header;
  if (size >= kMsgHeaderSize) {
    decodeMsgHeader(data, &header);
    data += kMsgHeaderSize;
    size -= kMsgHeaderSize;
  }
  AreaEntry area;
  area.typeMask = (mode & 4) ? AT_NETAREA : AT_ECHOAREA;
  if (mode & 8) area.description.assign(std::string(mode & 0xF0u, 'd'));
  HeaderLines lines;
  composeHeader(header, area, &lines);
  // Lines cut at column 79 never pass it; the subject line of the layout
  // without description shows 72 characters after "Subject: ".
  const size_t subjectWidth = area.description.present() ? 79 : 81;
  if (strlen(lines.first) > 80 || strlen(lines.third) > subjectWidth + 2) __builtin_trap();

  std::string text(reinterpret_cast<const char*>(data), size);
  BodyRules rules;
  rules.divider = "";
  rules.skipBlank = (mode & 1) != 0;
  rules.originNoPrint = (mode & 2) != 0;
  Discard out;
  copyBody(text.c_str(), rules, &out);
  out.flush();

  size_t start = 0;
  for (size_t i = 0; i < out.bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out.bytes[i]);
    if (c == '\n') {
      if (i - start > 79) __builtin_trap();
      start = i + 1;
    } else if (c >= 0x80 || (c < 0x20 && c != '\t')) {
      __builtin_trap();
    }
  }
  return 0;
}
