// Tests of a format's read-ahead: a digest that is a checksum of the header
// and the text it is given, and a walk that reads every message as the area
// scan does and tells what it read, so that a walk with read-ahead can be
// compared with one without.
#ifndef QUARLO_MSGBASE_AHEAD_TEST_UTIL_H_
#define QUARLO_MSGBASE_AHEAD_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"

namespace ahead_testing {

inline uint64_t checksum(const MsgHeader& header, const char* text, uint32_t length) {
  unsigned char bytes[kMsgHeaderSize];
  encodeMsgHeader(header, bytes);
  uint64_t h = 1469598103934665603ull ^ length;
  auto mix = [&](const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(bytes, sizeof bytes);
  mix(text, length);
  return h;
}

// Answers every message, except those whose text holds "no digest". A text
// not followed by a NUL, or a length that passes what textLength says, gets
// an answer that is surely wrong.
inline bool computeChecksum(const void*, const MsgHeader& header, const char* text,
                            uint32_t length, uint32_t textLength, void* result) {
  if (std::string(text, length).find("no digest") != std::string::npos) return false;
  uint64_t value = checksum(header, text, length);
  if (text[length] != '\0' || length > textLength) value = ~value;
  memcpy(result, &value, sizeof value);
  return true;
}

inline const MessageDigest kChecksum{computeChecksum, nullptr, sizeof(uint64_t)};

// The checksum, with a walker that says it reads the text of no message, or
// only of those whose checksum is odd: a format may then let go of the
// texts it read ahead, and the walk must still read every text as stored.
inline bool noText(const void*, const void*) { return false; }
inline bool oddText(const void*, const void* result) {
  uint64_t value;
  memcpy(&value, result, sizeof value);
  return (value & 1) != 0;
}
inline const MessageDigest kChecksumNoText{computeChecksum, nullptr, sizeof(uint64_t), noText};
inline const MessageDigest kChecksumOddText{computeChecksum, nullptr, sizeof(uint64_t), oddText};
// The three, for a walk with each.
inline const MessageDigest* const kTextDigests[] = {&kChecksum, &kChecksumNoText,
                                                    &kChecksumOddText};
inline const char* textDigestName(const MessageDigest* digest) {
  return digest == &kChecksum ? "every text read" : digest == &kChecksumNoText ? "no text read"
                                                                                : "some texts read";
}

struct Walk {
  std::vector<std::string> seen;  // one line per number
  size_t digests = 0;             // messages that came with a digest
  size_t wrongDigests = 0;        // ... that was not the checksum of what was read
};

// Reads message `number` as the area scan does: header, then the text in
// one read from msgTell; then the control information.
inline std::string readAsTheScan(MsgArea* area, uint32_t number, Walk* walk) {
  msgLibError = MLE_OK;
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, number);
  if (msg == nullptr) return "error " + std::to_string(msgLibError);
  MsgHeader header;
  std::string line;
  if (area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr) != 0) {
    line = "header unread";
  } else {
    uint32_t length = area->ops.textLength(msg);
    std::string text(length, '\0');
    int32_t got = area->ops.msgRead(msg, nullptr, uint32_t(area->ops.msgTell(msg)), length,
                                    text.data(), 0, nullptr);
    text.resize(got > 0 ? size_t(got) : 0);
    const void* digest = msgDigest(msg);
    if (digest != nullptr) {
      ++walk->digests;
      uint64_t value;
      memcpy(&value, digest, sizeof value);
      if (value != checksum(header, text.data(), uint32_t(text.size()))) ++walk->wrongDigests;
    }
    std::string control(area->ops.controlLength(msg) + 1, '\0');
    area->ops.msgRead(msg, nullptr, 0, 0, nullptr, uint32_t(control.size()), control.data());
    unsigned char bytes[kMsgHeaderSize];
    encodeMsgHeader(header, bytes);
    line = std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) + "|" +
           control.c_str() + "|" + text + "|" + std::to_string(got);
  }
  area->ops.msgClose(msg);
  return line;
}

// Every number from the lowest to one past the highest, in turn; `between`
// runs before each open.
inline Walk walkAll(MsgArea* area, const std::function<void(uint32_t)>& between = {}) {
  Walk walk;
  uint32_t last = area->highestNumber;
  for (uint32_t n = area->lowestNumber; n <= last + 1; ++n) {
    if (between) between(n);
    walk.seen.push_back(std::to_string(n) + ": " + readAsTheScan(area, n, &walk));
  }
  return walk;
}

inline void expectSameWalks(const Walk& got, const Walk& expected) {
  ASSERT_EQ(got.seen.size(), expected.seen.size());
  for (size_t i = 0; i < got.seen.size(); ++i) {
    EXPECT_EQ(got.seen[i], expected.seen[i]) << "at the " << i + 1 << "th number";
  }
  EXPECT_EQ(got.wrongDigests, 0u);
}

}  // namespace ahead_testing

#endif  // QUARLO_MSGBASE_AHEAD_TEST_UTIL_H_
