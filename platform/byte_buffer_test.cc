#include "platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

// A NUL follows the bytes after every change, and the bytes kept stay what
// they were, across growth that moves them.
TEST(ByteBuffer, KeepsItsBytesAndTheNulAfterThem) {
  ByteBuffer b;
  EXPECT_EQ(b.data()[0], '\0');
  const char abc[] = "abc";
  b.assign(abc, abc + 3);
  EXPECT_EQ(text(b), "abc");
  EXPECT_EQ(b.data()[3], '\0');
  b.resize(100000);  // moves
  EXPECT_EQ(std::string(b.data(), 3), "abc");
  EXPECT_EQ(b.data()[100000], '\0');
  b.data()[5] = 'z';
  b.resize(2);
  EXPECT_EQ(text(b), "ab");
  EXPECT_EQ(b.data()[2], '\0');
  const size_t room = b.capacity();
  b.resize(6);  // within its room: nothing moves, the bytes are those left
  EXPECT_EQ(b.capacity(), room);
  EXPECT_EQ(b.data()[5], 'z');
  EXPECT_EQ(b.data()[6], '\0');
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data()[0], '\0');
  b.assign(4, 'q');
  EXPECT_EQ(text(b), "qqqq");
  EXPECT_EQ(b.data()[4], '\0');

  ByteBuffer other;
  other.swap(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data()[0], '\0');
  EXPECT_EQ(text(other), "qqqq");
  ByteBuffer moved(std::move(other));
  EXPECT_EQ(text(moved), "qqqq");
  EXPECT_EQ(other.size(), 0u);
  b = std::move(moved);
  EXPECT_EQ(text(b), "qqqq");
  EXPECT_EQ(b.data()[4], '\0');
}

// Nothing to hold, on a buffer that never held anything: still a NUL.
TEST(ByteBuffer, EmptyChangesOfAFreshBuffer) {
  static const char none[] = "";
  void (*const changes[])(ByteBuffer*) = {
      [](ByteBuffer* b) { b->resize(0); },
      [](ByteBuffer* b) { b->assign(none, none); },
      [](ByteBuffer* b) { b->assign(0, 'x'); },
      [](ByteBuffer* b) { b->clear(); },
  };
  for (auto change : changes) {
    ByteBuffer b;
    change(&b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data()[0], '\0');
  }
}

}  // namespace
}  // namespace platform
