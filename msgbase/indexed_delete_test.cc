#include <algorithm>
#include <functional>

#include "msgbase/indexed_check.h"
#include "msgbase/indexed_test_util.h"

namespace indexed_testing {
namespace {

using IndexedDeleteTest = IndexedTest;

IndexedDeletion examined(MsgArea* area, uint32_t n) {
  IndexedDeletion item;
  item.number = n;
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
  EXPECT_NE(msg, nullptr);
  if (msg == nullptr) return item;
  EXPECT_TRUE(indexedMessageIdentity(msg, &item.messageId, &item.frameOffset));
  area->ops.msgClose(msg);
  return item;
}

TEST_F(IndexedDeleteTest, OnlyTheMessageExaminedIsDeleted) {
  struct Case {
    const char* name;
    // What another program does between the examination of m3 and the deletion.
    std::function<void(IndexedTest*, MsgArea* other)> meanwhile;
    uint16_t result;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing", [](IndexedTest*, MsgArea*) {}, MLE_OK, {"m1", "m2", "m4", "m5"}},
      {"an earlier message deleted: the number moved",
       [](IndexedTest*, MsgArea* other) { ASSERT_EQ(other->ops.msgDelete(other, 1), 0); },
       MLE_OK,
       {"m2", "m4", "m5"}},
      {"the message deleted already",
       [](IndexedTest*, MsgArea* other) { ASSERT_EQ(other->ops.msgDelete(other, 3), 0); },
       MLE_NOT_FOUND,
       {"m1", "m2", "m4", "m5"}},
      {"deleted, and its frame taken by a new message in its number",
       [](IndexedTest*, MsgArea* other) {
         ASSERT_EQ(other->ops.msgDelete(other, 3), 0);
         ASSERT_EQ(other->ops.msgDelete(other, 3), 0);
         ASSERT_EQ(IndexedTest::write(other, "new", "text"), 0);
       },
       MLE_NOT_FOUND,
       {"m1", "m2", "m5", "new"}},
      {"replaced: the same id in another frame",
       [](IndexedTest*, MsgArea* other) {
         ASSERT_EQ(IndexedTest::write(other, "m3 again", "a longer text than before", "", 3), 0);
       },
       MLE_NOT_FOUND,
       {"m1", "m2", "m3 again", "m4", "m5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (const char* s : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_EQ(write(area, s, "text"), 0);
    IndexedDeletion item = examined(area, 3);
    MsgArea* other = open();
    ASSERT_NE(other, nullptr);
    c.meanwhile(this, other);
    ASSERT_EQ(other->ops.areaClose(other), 0);
    EXPECT_EQ(indexedDeleteExamined(area, &item, 1, 0, nullptr), c.result == MLE_OK ? 1u : 0u);
    EXPECT_EQ(item.result, c.result);
    EXPECT_EQ(subjects(area), c.left);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    std::string report;
    EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report;
    sandbox_->remove("AREA.ibd");
    sandbox_->remove("AREA.ibi");
  }
}

TEST_F(IndexedDeleteTest, ManyDeletionsInPeriodsAndTheWalkGoesOnAfterTheLastExamined) {
  putBase(3000);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  // Every third message up to 2,400, examined in order: more than one period.
  std::vector<IndexedDeletion> items;
  for (uint32_t n = 3; n <= 2400; n += 3) items.push_back(examined(area, n));
  items.push_back(items.front());  // named twice: the second finds it gone
  uint32_t resume = 0;
  EXPECT_EQ(indexedDeleteExamined(area, items.data(), items.size(), 2400, &resume), 800u);
  for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_EQ(items[i].result, MLE_OK) << i;
  EXPECT_EQ(items.back().result, MLE_NOT_FOUND);
  // 2,400 messages examined, 800 of them deleted: the walk goes on at 1,601.
  EXPECT_EQ(resume, 1600u);
  EXPECT_EQ(area->messageCount, 2200u);
  EXPECT_EQ(subjectOf(area, 1601), "m2401");
  EXPECT_EQ(subjectOf(area, 2), "m2");
  EXPECT_EQ(subjectOf(area, 3), "m4");
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string report;
  EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report;
  EXPECT_EQ(indexBytes().size(), 3000u * kIndexRecordSize);
  EXPECT_EQ(freeChain().size(), 800u);
}

// Texts of sizes that put the frames close together, apart, and far apart,
// so that the headers a period reads and writes together come in reads of
// one frame, of several, and of as many as one read takes.
// (The largest only among the first messages, to keep large bases small.)
std::string textOfSize(uint32_t n) {
  static const size_t sizes[] = {1, 3000, 9000, 200, 5000, 40000};
  return std::string(sizes[n <= 30 ? n % 6 : n % 5], char('a' + n % 26));
}

TEST_F(IndexedDeleteTest, GapsOfEveryShapeLeaveSoundChainsAndEverySurvivorWhole) {
  struct Case {
    const char* name;
    uint32_t messages;
    std::function<bool(uint32_t n)> deleted;
    // Message numbers deleted one by one before: a free chain to add to.
    std::vector<uint32_t> freedBefore;
    // Damage to the frame header of this message (0: none) before the run;
    // its deletion must fail and leave it.
    uint32_t damaged = 0;
  };
  const std::vector<Case> cases = {
      {"every other message: each survivor joined on both sides", 14,
       [](uint32_t n) { return n % 2 == 0; }, {}},
      {"the first and the last", 14, [](uint32_t n) { return n == 1 || n == 14; }, {}},
      {"all of them", 14, [](uint32_t) { return true; }, {}},
      {"all but one in the middle", 14, [](uint32_t n) { return n != 7; }, {}},
      {"runs, added to a free chain", 14, [](uint32_t n) { return n % 5 < 3; }, {14, 1}},
      {"every other, one frame damaged", 14, [](uint32_t n) { return n % 2 == 1; }, {}, 5},
      {"two of three in several periods", uint32_t(kDeletionsPerPeriod * 2),
       [](uint32_t n) { return n % 3 != 0; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BaseMessage> messages;
    for (uint32_t n = 1; n <= c.messages; ++n) {
      messages.push_back({"m" + std::to_string(n), textOfSize(n)});
    }
    std::string data;
    std::string index;
    buildBase(messages, kBase, &data, &index);
    if (c.damaged != 0) {
      put16(&data, get32(index, (c.damaged - 1) * kIndexRecordSize + kIrFrameOffset) +
                       kFhFrameType, FRAME_FREE);
    }
    putData(data);
    putIndex(index);
    MsgArea* area = open();
    ASSERT_NE(area, nullptr);
    std::vector<uint32_t> left;
    for (uint32_t n = 1; n <= c.messages; ++n) left.push_back(n);
    for (uint32_t n : c.freedBefore) {
      ASSERT_EQ(area->ops.msgDelete(area, n), 0);
      left.erase(left.begin() + (n - 1));
    }
    std::vector<IndexedDeletion> items;
    std::vector<uint32_t> kept;
    for (uint32_t k = 1; k <= left.size(); ++k) {
      const uint32_t n = left[k - 1];
      if (c.deleted(n) && n != c.damaged) {
        items.push_back(examined(area, k));
      } else {
        if (n == c.damaged) {
          IndexedDeletion item;
          item.number = k;
          IndexRecord r;
          ASSERT_TRUE(indexRecordAt(area, k - 1, &r));
          item.messageId = r.messageId;
          item.frameOffset = r.frameOffset;
          items.push_back(item);
        }
        kept.push_back(n);
      }
    }
    const size_t expected = items.size() - (c.damaged != 0 ? 1 : 0);
    EXPECT_EQ(indexedDeleteExamined(area, items.data(), items.size(), 0, nullptr), expected);
    for (const IndexedDeletion& item : items) {
      EXPECT_EQ(item.result, item.number == c.damaged ? MLE_BAD_FILE : MLE_OK) << item.number;
    }
    ASSERT_EQ(area->messageCount, kept.size());
    for (uint32_t k = 1; k <= kept.size(); ++k) {
      const uint32_t n = kept[k - 1];
      if (n == c.damaged) {
        // Not a message frame any more: the record still names it.
        IndexRecord r;
        ASSERT_TRUE(indexRecordAt(area, k - 1, &r));
        EXPECT_EQ(r.frameOffset, get32(index, (n - 1) * kIndexRecordSize + kIrFrameOffset));
        continue;
      }
      ASSERT_EQ(subjectOf(area, k), "m" + std::to_string(n));
      // The text as stored, with its NUL.
      ASSERT_TRUE(textOf(area, k) == textOfSize(n) + '\0') << n;
    }
    ASSERT_EQ(area->ops.areaClose(area), 0);
    if (c.damaged == 0) {
      std::string report;
      EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report;
    }
    // The message chain is the index's order; every frame freed is in the
    // free chain once, as long as it was.
    const std::string after = dataBytes();
    auto frame = [&](uint32_t f) {
      FrameHeader h;
      if (f + kFrameHeaderSize <= after.size()) decodeFrameHeader(bytesOf(after) + f, &h);
      return h;
    };
    auto walk = [&](uint32_t first) {
      std::vector<uint32_t> out;
      for (uint32_t f = first; f != 0 && out.size() <= c.messages; f = frame(f).nextFrame) {
        out.push_back(f);
      }
      return out;
    };
    std::vector<uint32_t> named;
    for (uint32_t k = 0; k < kept.size(); ++k) named.push_back(recordAt(k).frameOffset);
    EXPECT_EQ(walk(baseHeader().firstFrame), named);
    std::vector<uint32_t> freed = walk(baseHeader().firstFree);
    EXPECT_EQ(freed.size(), c.messages - kept.size());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(std::adjacent_find(freed.begin(), freed.end()), freed.end());
    for (uint32_t f : freed) {
      FrameHeader before;
      decodeFrameHeader(bytesOf(data) + f, &before);
      EXPECT_EQ(frame(f).frameType, FRAME_FREE) << f;
      EXPECT_EQ(frame(f).frameLength, before.frameLength) << f;
    }
    sandbox_->remove("AREA.ibd");
    sandbox_->remove("AREA.ibi");
  }
}

TEST_F(IndexedDeleteTest, ARunThatChangesNothingLeavesTheFilesByteForByte) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(write(area, s, "text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  // Another program keeps something in the reserved bytes, and wrote the
  // header under another name for the base.
  std::string data = dataBytes();
  data[kBhReserved1] = 7;
  data[kBhReserved2 + 10] = 'r';
  memcpy(&data[kBhBaseName], "D:\\ELSEWHERE", 13);
  putData(data);
  std::string index = indexBytes();
  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"m1", "m2", "m3"}));
  IndexedDeletion gone;
  gone.messageId = 99;
  gone.frameOffset = 256;
  EXPECT_EQ(indexedDeleteExamined(area, &gone, 1, 0, nullptr), 0u);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  EXPECT_EQ(dataBytes(), data);
  EXPECT_EQ(indexBytes(), index);
  // A change rewrites the header, and keeps the reserved bytes.
  area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string changed = dataBytes();
  EXPECT_EQ(changed[kBhReserved1], 7);
  EXPECT_EQ(changed[kBhReserved2 + 10], 'r');
  EXPECT_EQ(baseHeader().messageCount, 2u);
}

}  // namespace
}  // namespace indexed_testing
