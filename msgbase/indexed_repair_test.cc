/*
 * Builds broken bases and checks that a repair mends them. For the table of states, the files are
 * copied before and after a change, and parts of the two copies are joined as a kill between two
 * writes would leave them. The checker must complain about the result, a reader's view is
 * compared, then the repair runs and the checker must find nothing more. The other tests cover a
 * sound base, which must keep its bytes, and a damaged record together with an unfinished tail.
 */
#include "msgbase/indexed_repair.h"

#include <functional>

#include "msgbase/indexed_check.h"
#include "msgbase/indexed_test_util.h"

namespace indexed_testing {
namespace {

using IndexedRepairTest = IndexedTest;

// The files of a base at two moments: before a change and after it. A
// program killed between the change's writes leaves a mix of the two.
struct Snapshot {
  std::string data;
  std::string index;
};

// One state a kill can leave (or a damage), built from the files before and
// after a change; what a reader sees in it, and what a repair keeps.
struct KillState {
  const char* name;
  // Builds the change: from a base of m1, m2, m3.
  std::function<void(IndexedTest*, MsgArea*)> change;
  // Mixes the two snapshots into the files as the kill left them.
  std::function<void(const Snapshot& before, const Snapshot& after, Snapshot* out)> mix;
  const char* problem;  // a line qmsg check reports
  // An entry "?n" stands for a message number n that can't be read.
  std::vector<std::string> seen;      // subjects a reader finds before the repair
  std::vector<std::string> repaired;  // and after it
};

std::string headerOf(const std::string& data) { return data.substr(0, kBaseHeaderSize); }

void deleteSecond(IndexedTest*, MsgArea* area) { ASSERT_EQ(area->ops.msgDelete(area, 2), 0); }
void addFourth(IndexedTest*, MsgArea* area) {
  MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MsgHeader header;
  snprintf(header.fromName, sizeof header.fromName, "Tester");
  snprintf(header.toName, sizeof header.toName, "All");
  snprintf(header.subject, sizeof header.subject, "m4");
  ASSERT_EQ(area->ops.msgWrite(msg, 0, &header, "text", 4, 4, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
}

const std::vector<KillState>& killStates() {
  static const std::vector<KillState> states = {
      {"deletion killed after the index was written",
       deleteSecond,
       [](const Snapshot& before, const Snapshot& after, Snapshot* out) {
         // Nothing of the data file was written yet: the chain still holds m2, while the index has
         // already dropped it.
         out->data = before.data;
         out->index = after.index;
       },
       "the index holds 2 messages, the base header counts 3",
       {"m1", "m3"},
       {"m1", "m3"}},
      {"deletion killed after the frame was freed, before the base header",
       deleteSecond,
       [](const Snapshot& before, const Snapshot& after, Snapshot* out) {
         // The frames are the new ones and only the base header is old, so it still counts the
         // deleted message.
         out->data = headerOf(before.data) + after.data.substr(kBaseHeaderSize);
         out->index = after.index;
       },
       "the index holds 2 messages, the base header counts 3",
       {"m1", "m3"},
       {"m1", "m3"}},
      {"new message killed before it was linked",
       addFourth,
       [](const Snapshot& before, const Snapshot& after, Snapshot* out) {
         out->data = headerOf(before.data) + after.data.substr(kBaseHeaderSize);
         // A record starts with its frame offset, so with 12-byte records m3's offset stands at
         // byte 24.
         uint32_t third = decodeFixed32(
             reinterpret_cast<const unsigned char*>(before.index.data()) + 2 * kIndexRecordSize);
         // Cutting m3's forward link takes the new frame out of the message chain while its bytes
         // stay in the file; the repair gives that frame to the free chain.
         encodeFixed32(reinterpret_cast<unsigned char*>(&out->data[third + kFhNextFrame]), 0);
         out->index = before.index;
       },
       "is in no chain",
       {"m1", "m2", "m3"},
       {"m1", "m2", "m3"}},
      {"new message killed after it was linked, before its index record",
       addFourth,
       [](const Snapshot& before, const Snapshot& after, Snapshot* out) {
         out->data = headerOf(before.data) + after.data.substr(kBaseHeaderSize);
         out->index = before.index;
       },
       "message chain holds 4 messages, the base header counts 3",
       {"m1", "m2", "m3"},
       {"m1", "m2", "m3"}},
      {"new message killed after its index record, before the base header",
       addFourth,
       [](const Snapshot& before, const Snapshot& after, Snapshot* out) {
         // The index names m4 and its frame is whole, which is enough to keep it; the repair
         // raises the stored count from 3 to 4.
         out->data = headerOf(before.data) + after.data.substr(kBaseHeaderSize);
         out->index = after.index;
       },
       "the index holds 4 messages, the base header counts 3",
       {"m1", "m2", "m3", "m4"},
       {"m1", "m2", "m3", "m4"}},
      {"an index record naming a frame marked free (an older program's kill)",
       [](IndexedTest*, MsgArea*) {},
       [](const Snapshot& before, const Snapshot&, Snapshot* out) {
         *out = before;
         uint32_t second = decodeFixed32(
             reinterpret_cast<const unsigned char*>(before.index.data()) + kIndexRecordSize);
         // Only the mark is changed. A reader refuses the free frame, yet the repair goes by the
         // index and marks it as a message again.
         encodeFixed16(reinterpret_cast<unsigned char*>(&out->data[second + kFhFrameType]),
                       FRAME_FREE);
       },
       "has frame type 1",
       {"m1", "?2", "m3"},
       {"m1", "m2", "m3"}},
      {"an index rewrite cut short: one record twice",
       deleteSecond,
       [](const Snapshot& before, const Snapshot& after, Snapshot* out) {
         out->data = before.data;
         // Records 1 and 2 come from the new index (ids 1 and 3), record 3 from the old one (id
         // 3). The repair drops the third as a repeat and leaves zeros in its place.
         out->index = after.index.substr(0, 2 * kIndexRecordSize) +
                      before.index.substr(2 * kIndexRecordSize);
       },
       "does not follow",
       {"m1", "m3", "?3"},
       {"m1", "m3"}},
  };
  return states;
}

TEST_F(IndexedRepairTest, EveryStateAKillLeavesIsReadAsTheIndexHasItAndRepaired) {
  for (const KillState& state : killStates()) {
    SCOPED_TRACE(state.name);
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(write(area, s, "text"), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    // Both copies are taken with the area closed, so that no change is still held in the open
    // handle.
    Snapshot before{dataBytes(), indexBytes()};
    area = open();
    ASSERT_NE(area, nullptr);
    state.change(this, area);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    Snapshot after{dataBytes(), indexBytes()};
    Snapshot killed;
    state.mix(before, after, &killed);
    putData(killed.data);
    putIndex(killed.index);

    std::string report;
    // Shows that the mix did produce a broken base; otherwise the later checks could pass without
    // testing the repair.
    EXPECT_GT(checkIndexedArea(kBase, &report), 0);
    EXPECT_NE(report.find(state.problem), std::string::npos) << report;

    // A reader sees what the index names, nothing in its place.
    area = open();
    ASSERT_NE(area, nullptr);
    std::vector<std::string> seen;
    for (uint32_t n = 1; n <= area->highestNumber; ++n) {
      std::string s = subjectOf(area, n);
      // A failed read gives "?" and an error code; the message number takes the code's place so
      // that the table can say which message failed.
      seen.push_back(s[0] == '?' ? "?" + std::to_string(n) : s);
    }
    EXPECT_EQ(seen, state.seen);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    // Opening and reading changed nothing.
    EXPECT_EQ(dataBytes(), killed.data);
    EXPECT_EQ(indexBytes(), killed.index);

    std::string changes;
    EXPECT_GT(repairIndexedArea(kBase, &changes), 0) << changes;
    report.clear();
    EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report << "after:\n" << changes;
    area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(subjects(area), state.repaired);
    // The mended base takes changes as any other.
    ASSERT_EQ(write(area, "m9", "text"), 0);
    ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    report.clear();
    EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report;
    changes.clear();
    // A second repair that finds nothing shows that the first result is stable and that ordinary
    // changes keep it sound.
    EXPECT_EQ(repairIndexedArea(kBase, &changes), 0) << changes;
    sandbox_->remove("AREA.ibd");
    sandbox_->remove("AREA.ibi");
  }
}

TEST_F(IndexedRepairTest, ASoundBaseIsLeftByteForByte) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"m1", "m2", "m3", "m4"}) ASSERT_EQ(write(area, s, "text"), 0);
  // The deletion leaves a free frame, so the free chain is tested as well as the message chain.
  ASSERT_EQ(area->ops.msgDelete(area, 2), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string data = dataBytes();
  std::string index = indexBytes();
  std::string changes;
  EXPECT_EQ(repairIndexedArea(kBase, &changes), 0) << changes;
  EXPECT_EQ(changes, "");
  EXPECT_EQ(dataBytes(), data);
  EXPECT_EQ(indexBytes(), index);
}

TEST_F(IndexedRepairTest, DamagedRecordsAndTheTailOfAnUnfinishedWrite) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(write(area, s, "text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string index = indexBytes();
  // Record 2 names a place inside the base header; behind the last frame
  // lies half a frame header.
  put32(&index, kIndexRecordSize + kIrFrameOffset, 100);
  putIndex(index);
  // The length 6 is given because the bytes contain NULs. Six bytes are fewer than a 28-byte frame
  // header, so the walk ends before them and the end offset leaves them out.
  putData(dataBytes() + std::string("\x4B\x5A\xAE\xAF\x00\x00", 6));
  std::string changes;
  EXPECT_GT(repairIndexedArea(kBase, &changes), 0);
  EXPECT_NE(changes.find("message 2 (id 2): frame 100 is not a whole frame"), std::string::npos)
      << changes;
  std::string report;
  EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report;
  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"m1", "m3"}));
  // The frame no record names any more is free space again.
  EXPECT_EQ(freeChain().size(), 1u);
  // m4 needs the same room as m2 did, so it takes the freed frame and empties the free chain.
  ASSERT_EQ(write(area, "m4", "text"), 0);
  EXPECT_EQ(freeChain().size(), 0u);
  ASSERT_EQ(area->ops.areaClose(area), 0);
}

}  // namespace
}  // namespace indexed_testing
