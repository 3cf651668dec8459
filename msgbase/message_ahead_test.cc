#include "msgbase/message_ahead.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/drives.h"
#include "platform/file.h"
#include "testing/blackbox.h"

namespace {

// A filler that stands for a format: item n carries n and the base's
// version when it was read; the digest's answer is n + its context's value.
struct FakeBase {
  std::atomic<uint32_t> version{1};
  std::atomic<int> computing{0};   // fillers at work with the digest of `watched`
  const void* watched = nullptr;
  std::atomic<bool> slow{false};
  uint32_t skip = 0;               // a number that is never read whole
  // Numbers removed below: message n is the one that had number n + removed.
  std::atomic<uint32_t> removed{0};

  MessageAhead::Filler filler() {
    return [this](uint32_t first, uint32_t count, const MessageDigest* digest, AheadRun* run) {
      const bool counted = digest != nullptr && digest->context == watched;
      if (counted) ++computing;
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (uint32_t i = 0; i < count; ++i) {
        AheadItem& item = run->items[i];
        item.ok = first + i != skip;
        item.key1 = first + i + removed;
        item.key2 = version;
        if (digest != nullptr) {
          uint64_t value = first + i + *static_cast<const uint64_t*>(digest->context);
          memcpy(run->results.get() + i * digest->resultSize, &value, sizeof value);
          item.digest = run->results.get() + i * digest->resultSize;
        }
      }
      run->bytesRead += count * 1000;
      if (counted) --computing;
    };
  }
};

bool noCompute(const void*, const MsgHeader&, const char*, uint32_t, uint32_t, void*) {
  return false;
}

uint64_t digestOf(const AheadItem* item) {
  uint64_t value = 0;
  memcpy(&value, item->digest, sizeof value);
  return value;
}

TEST(MessageAheadTest, TakesInOrderSkipsAndNeverGoesBack) {
  FakeBase base;
  base.skip = 700;
  uint64_t plus = 1000000;
  MessageDigest digest{noCompute, &plus, sizeof(uint64_t)};
  MessageAhead ahead(base.filler(), 3);
  ahead.restart(5, 5000, &digest);
  std::shared_ptr<const AheadRun> run;
  EXPECT_EQ(ahead.take(4, &run), nullptr);  // below the numbers read
  for (uint32_t n = 5; n <= 5000; n += (n < 600 ? 1 : 100)) {
    const AheadItem* item = ahead.take(n, &run);
    if (n == 700) {
      EXPECT_EQ(item, nullptr);
      continue;
    }
    ASSERT_NE(item, nullptr) << n;
    EXPECT_EQ(item->key1, n);
    EXPECT_EQ(digestOf(item), n + plus);
  }
  EXPECT_EQ(ahead.take(300, &run), nullptr);   // passed
  EXPECT_EQ(ahead.take(5001, &run), nullptr);  // beyond
}

// What was read before a restart is never handed out after it, and a
// restart returns only once no reader still uses the digest given before.
TEST(MessageAheadTest, ARestartDropsWhatWasReadAndReleasesTheOldDigest) {
  FakeBase base;
  uint64_t first = 0;
  uint64_t second = 7;
  MessageDigest before{noCompute, &first, sizeof(uint64_t)};
  MessageDigest after{noCompute, &second, sizeof(uint64_t)};
  base.watched = &first;
  MessageAhead ahead(base.filler(), 4);
  ahead.restart(1, 20000, &before);
  std::shared_ptr<const AheadRun> run;
  ASSERT_NE(ahead.take(1, &run), nullptr);
  ahead.waitForReaders();
  base.slow = true;
  // Past half the ring (a first run of 64, then runs of 524): the readers
  // go on to slow runs.
  ASSERT_NE(ahead.take(2200, &run), nullptr);
  // However busy the machine, a reader gets to a slow run in the end.
  for (int waited = 0; waited < 10000 && base.computing == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(base.computing, 0);
  base.version = 2;
  ahead.restart(2201, 20000, &after);
  EXPECT_EQ(base.computing, 0);
  base.slow = false;
  for (uint32_t n = 2201; n <= 3000; ++n) {
    const AheadItem* item = ahead.take(n, &run);
    ASSERT_NE(item, nullptr) << n;
    EXPECT_EQ(item->key2, 2u) << n;
    EXPECT_EQ(digestOf(item), n + second) << n;
  }
  // A run a handle still holds outlives the read-ahead.
  const AheadItem* kept = run->items.data();
  ahead.restart(1, 0, nullptr);
  EXPECT_EQ(kept->key2, 2u);
}

// A block read in pieces holds exactly the file's bytes, reads no further
// than the bytes asked for (a piece at a time), never past what it was
// meant for, and stops at the file's end.
class AheadBlockTest : public ::testing::Test {
 protected:
  static constexpr int64_t kPiece = int64_t(MessageAhead::kPieceBytes);
  static constexpr int64_t kBlock = int64_t(MessageAhead::kRunBytes);
  static constexpr int64_t kFileSize = 2 * kBlock + 1000;

  void SetUp() override {
    for (int64_t i = 0; i < kFileSize; ++i) bytes_.push_back(char((i * 7 + i / 4099) & 0xff));
    box_.write("DATA.BIN", bytes_);
    setenv("QUARLO_DRIVE_X", box_.root().c_str(), 1);
    platform::initDrives();
    file_ = platform::openFile("X:\\DATA.BIN", platform::Access::kRead);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override {
    if (file_ >= 0) platform::closeFile(file_);
    unsetenv("QUARLO_DRIVE_X");
    platform::initDrives();
  }
  bool sameAsFile(const AheadBlock& block, int64_t from, int64_t to) const {
    return std::string(reinterpret_cast<const char*>(block.at(from)), size_t(to - from)) ==
           bytes_.substr(size_t(from), size_t(to - from));
  }

  testing_support::Sandbox box_;
  std::string bytes_;
  int file_ = -1;
};

TEST_F(AheadBlockTest, ReadsPiecesAsTheyAreReachedAndNoFurther) {
  struct Case {
    const char* name;
    int64_t at, until;   // the block
    int64_t from, to;    // asked for
    bool held;
    int64_t read;        // bytes the block has read from the file then
  };
  const int64_t at = 5000;
  const Case cases[] = {
      {"inside the first piece", at, at + kBlock, at + 10, at + 2000, true, kPiece},
      {"just past the first piece", at, at + kBlock, at + kPiece - 8, at + kPiece + 8, true,
       2 * kPiece},
      {"far into the block: up to there", at, at + kBlock, at + 100, at + 3 * kPiece + 1, true,
       3 * kPiece + 1},
      {"the whole block", at, at + kBlock, at, at + kBlock, true, kBlock},
      {"past what it is meant for", at, at + 3 * kPiece, at, at + 3 * kPiece + 1, false, kPiece},
      {"meant for more than a block", at, at + 4 * kBlock, at, at + kBlock + 1, false, kPiece},
      {"before its start", at, at + kBlock, at - 1, at + 10, false, kPiece},
      {"a small block", at, at + 300, at, at + 300, true, 300},
      {"up to the file's end", kFileSize - kPiece - 50, kFileSize + kBlock, kFileSize - 60,
       kFileSize, true, kPiece + 50},
      {"past the file's end", kFileSize - 50, kFileSize + kBlock, kFileSize - 50, kFileSize + 1,
       false, 50},
  };
  // Into a block of the run, or into the reader's scratch block, which
  // takes none of the run's.
  std::unique_ptr<unsigned char[]> scratch(new unsigned char[MessageAhead::kRunBytes]);
  for (unsigned char* into : {static_cast<unsigned char*>(nullptr), scratch.get()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (into != nullptr ? ", into the scratch" : ""));
      AheadRun run;
      AheadBlock block(&run, file_, into);
      ASSERT_TRUE(block.start(c.at, c.until));
      EXPECT_EQ(block.first(), c.at);
      EXPECT_EQ(block.holds(c.from, c.to), c.held);
      EXPECT_EQ(int64_t(run.bytesRead), c.read);
      if (c.held) {
        EXPECT_TRUE(sameAsFile(block, c.from, c.to));
      }
      EXPECT_EQ(run.blocks.size(), into != nullptr ? 0u : 1u);
      if (into != nullptr) {
        EXPECT_EQ(block.bytes(), into);
      }
    }
  }
}

// Kept copies hold the bytes given, stay where they are while later ones
// are made (a new block of the run once one is full), and a copy larger
// than a block is refused.
TEST(AheadKeepTest, CopiesStayWhileMoreAreKept) {
  AheadRun run;
  AheadKeep keep(&run);
  const size_t kBlock = MessageAhead::kRunBytes;
  std::vector<std::pair<const unsigned char*, std::string>> kept;
  for (size_t length : {size_t(10), kBlock / 2, kBlock / 2, size_t(1), kBlock, size_t(0)}) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = char((i * 13 + kept.size()) & 0xff);
    const unsigned char* at = keep.keep(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size());
    ASSERT_NE(at, nullptr);
    kept.emplace_back(at, bytes);
  }
  for (const auto& [at, bytes] : kept) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), bytes.size()), bytes);
  }
  // 10 + half, then half and 1 in a second block, the whole one in a third.
  EXPECT_EQ(run.blocks.size(), 3u);
  std::string tooLong(kBlock + 1, 'x');
  EXPECT_EQ(keep.keep(reinterpret_cast<const unsigned char*>(tooLong.data()), tooLong.size()),
            nullptr);
}

TEST_F(AheadBlockTest, BytesReadStayWhileLaterPiecesAreRead) {
  AheadRun run;
  AheadBlock block(&run, file_);
  ASSERT_TRUE(block.start(0, kBlock));
  const unsigned char* first = block.at(100);
  const std::string before(reinterpret_cast<const char*>(first), 64);
  for (int64_t to = 1; to <= kBlock; to += 4097) ASSERT_TRUE(block.holds(0, to));
  ASSERT_TRUE(block.holds(0, kBlock));
  EXPECT_EQ(block.at(100), first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), 64), before);
  EXPECT_TRUE(sameAsFile(block, 0, kBlock));
  // A new block leaves the old one's bytes to the run.
  ASSERT_TRUE(block.start(kBlock, 2 * kBlock));
  EXPECT_EQ(run.blocks.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), 64), before);
  EXPECT_FALSE(block.holds(0, 10));
  EXPECT_FALSE(block.start(kFileSize, kFileSize + 10));  // nothing there
  EXPECT_TRUE(block.empty());
  EXPECT_FALSE(block.holds(kFileSize, kFileSize + 1));
}

// The walker removed numbers behind itself: what was read ahead under the
// old numbers is found under the new ones, and what the readers read from
// then on is read at the new numbers.
TEST(MessageAheadTest, RenumberedItemsAreFoundUnderTheirNewNumbers) {
  FakeBase base;
  MessageAhead ahead(base.filler(), 3);
  ahead.restart(1, 20000, nullptr);
  std::shared_ptr<const AheadRun> run;
  for (uint32_t n = 1; n <= 100; ++n) ASSERT_NE(ahead.take(n, &run), nullptr);
  ahead.waitForReaders();
  for (uint32_t removed : {30u, 5u}) {
    base.removed += removed;
    ASSERT_TRUE(ahead.renumber(removed, 20000 - base.removed));
  }
  // Message 101, which had number 101, is number 66 now; message 20000 is
  // the last.
  for (uint32_t n = 66; n <= 20000 - 35; n += (n < 3000 ? 1 : 97)) {
    const AheadItem* item = ahead.take(n, &run);
    ASSERT_NE(item, nullptr) << n;
    EXPECT_EQ(item->key1, n + 35) << n;
  }
  EXPECT_EQ(ahead.take(20000 - 34, &run), nullptr);  // beyond
  // Numbers that do not fit in 32 bits with what was removed are refused.
  EXPECT_FALSE(ahead.renumber(1, 0xFFFFFFFFu - 35));
}

}  // namespace
