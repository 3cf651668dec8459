#include "msgbase/message_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A filler that stands for a format: item n carries n and the base's
// version when it was read; the digest's answer is n + its context's value.
struct FakeBase {
  std::atomic<uint32_t> version{1};
  std::atomic<int> computing{0};   // fillers at work with the digest of `watched`
  const void* watched = nullptr;
  std::atomic<bool> slow{false};
  uint32_t skip = 0;               // a number that is never read whole

  MessageAhead::Filler filler() {
    return [this](uint32_t first, uint32_t count, const MessageDigest* digest, AheadRun* run) {
      const bool counted = digest != nullptr && digest->context == watched;
      if (counted) ++computing;
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (uint32_t i = 0; i < count; ++i) {
        AheadItem& item = run->items[i];
        item.ok = first + i != skip;
        item.key1 = first + i;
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

}  // namespace
