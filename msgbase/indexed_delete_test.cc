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
