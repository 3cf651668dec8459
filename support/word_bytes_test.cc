#include "support/word_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The masks against a byte-by-byte look at eight bytes, for words whose
// carries could spill from one byte into the next (0x00 after 0x01, 0x80,
// 0xFF), and the first and last byte marked.
TEST(WordBytes, MarkEveryByteExactlyInMemoryOrder) {
  const std::string words[] = {
      std::string("\x01\x00\x01\x00\x80\x00\xFF\x00", 8), std::string("abcdefgh"),
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8), std::string("\x1F\x20\r\n\x7F\xE0\x9F ", 8),
      std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8)};
  for (const std::string& bytes : words) {
    const uint64_t x = loadEight(bytes.data());
    const uint64_t zeros = zeroBytes(x);
    const uint64_t spaces = bytesEqual(x, ' ');
    const uint64_t controls = controlBytes(x);
    int first = -1;
    int last = -1;
    for (int i = 0; i < 8; ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      unsigned char mark[8];
      std::memcpy(mark, &zeros, 8);
      EXPECT_EQ(mark[i] == 0x80, c == 0) << i;
      EXPECT_EQ(mark[i] & 0x7F, 0) << i;
      std::memcpy(mark, &spaces, 8);
      EXPECT_EQ(mark[i] == 0x80, c == ' ') << i;
      std::memcpy(mark, &controls, 8);
      EXPECT_EQ(mark[i] == 0x80, c < 0x20) << i;
      if (c == 0) {
        if (first < 0) first = i;
        last = i;
      }
    }
    if (zeros != 0) {
      EXPECT_EQ(firstMarked(zeros), size_t(first));
      EXPECT_EQ(lastMarked(zeros), size_t(last));
    }
  }
}

}  // namespace
