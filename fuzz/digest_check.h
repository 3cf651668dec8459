// A digest for the fuzz targets of the formats that read ahead: a checksum
// of the header and the text it is given, which aborts when the text is not
// what the digest was promised, and a check that a message's digest is the
// checksum of what msgRead gives at its turn.
#ifndef QUARLO_FUZZ_DIGEST_CHECK_H_
#define QUARLO_FUZZ_DIGEST_CHECK_H_

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "msgbase/area.h"
#include "msgbase/header.h"

namespace fuzz_digest {

inline uint64_t checksum(const MsgHeader& header, const char* text, uint32_t length) {
  unsigned char bytes[kMsgHeaderSize];
  encodeMsgHeader(header, bytes);
  uint64_t h = 1469598103934665603ull ^ length;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  for (uint32_t i = 0; i < length; ++i) h = (h ^ uint8_t(text[i])) * 1099511628211ull;
  return h;
}

inline bool compute(const void*, const MsgHeader& header, const char* text, uint32_t length,
                    uint32_t textLength, void* result) {
  if (length > textLength || text[length] != '\0') abort();
  uint64_t value = checksum(header, text, length);
  memcpy(result, &value, sizeof value);
  return true;
}

// Says that the walker reads the text of half the messages, so that a
// format keeps some of the texts it read ahead and leaves the others to be
// read from the file.
inline bool textWanted(const void*, const void* result) {
  uint64_t value;
  memcpy(&value, result, sizeof value);
  return (value & 1) != 0;
}

inline const MessageDigest kDigest{compute, nullptr, sizeof(uint64_t), textWanted};

// Reads the message as the area scan does and compares.
inline void check(MsgArea* area, MsgHandle* msg) {
  const void* digest = msgDigest(msg);
  if (digest == nullptr) return;
  MsgHeader header;
  if (area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr) != 0) abort();
  uint32_t length = area->ops.textLength(msg);
  if (length > (1u << 20)) return;
  std::string text(size_t(length) + 1, '\0');
  int32_t got = area->ops.msgRead(msg, nullptr, uint32_t(area->ops.msgTell(msg)), length,
                                  text.data(), 0, nullptr);
  if (got < 0) abort();
  uint64_t value;
  memcpy(&value, digest, sizeof value);
  if (value != checksum(header, text.data(), uint32_t(got))) abort();
}

}  // namespace fuzz_digest

#endif  // QUARLO_FUZZ_DIGEST_CHECK_H_
