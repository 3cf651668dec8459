/*
 * Tests the consistency check on a small base of two message frames and one free frame. The
 * fixture builds the base through the area's own operations, closes it and keeps the frame
 * offsets. The tests then look at the report for the intact base, for missing or short files, and
 * for a table of damages, each applied to copies of the file bytes that are written back before
 * the check runs.
 */
#include "msgbase/indexed_check.h"

#include <algorithm>

#include "msgbase/indexed_test_util.h"

namespace indexed_testing {
namespace {

class IndexedCheckTest : public IndexedTest {
 protected:
  // Three messages, the second deleted: two message frames, one free frame.
  void SetUp() override {
    IndexedTest::SetUp();
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (const char* s : {"one", "two", "three"}) {
      ASSERT_EQ(write(area, s, "text", "", 0, "Sysop"), 0);
    }
    ASSERT_EQ(area->ops.msgDelete(area, 2), 0);
    // Closed before a test runs the check, whose own closing of the files would drop region locks
    // this process held on them.
    ASSERT_EQ(area->ops.areaClose(area), 0);
    first_ = recordAt(0).frameOffset;
    // The deletion closed the gap in the index, so the third message now has record 1.
    third_ = recordAt(1).frameOffset;
    freed_ = baseHeader().firstFree;
  }
  uint32_t first_ = 0, third_ = 0, freed_ = 0;
};

TEST_F(IndexedCheckTest, ASoundAreaHasNoProblems) {
  std::string report;
  EXPECT_EQ(checkIndexedArea(kBase, &report), 0);
  EXPECT_EQ(report, "");
}

TEST_F(IndexedCheckTest, MissingOrShortFiles) {
  std::string report;
  EXPECT_EQ(checkIndexedArea("X:\\NONE", &report), 2);
  EXPECT_NE(report.find("data file"), std::string::npos);
  EXPECT_NE(report.find("index file"), std::string::npos);
  report.clear();
  // 83 characters: refused before any file is opened, hence one problem and not two.
  std::string longName = "X:\\" + std::string(80, 'L');
  EXPECT_EQ(checkIndexedArea(longName.c_str(), &report), 1);
  report.clear();
  putData(std::string(100, '\0'));
  EXPECT_EQ(checkIndexedArea(kBase, &report), 1);
  EXPECT_NE(report.find("no base header"), std::string::npos);
}

struct Damage {
  const char* name;
  void (*apply)(std::string* data, std::string* index, uint32_t first, uint32_t third,
                uint32_t freed);
  const char* expect;  // a part of the report
};

// Overwrites four bytes in place; the string is not grown, so at + 4 must not pass its end.
void set32(std::string* s, size_t at, uint32_t v) {
  encodeFixed32(reinterpret_cast<unsigned char*>(&(*s)[at]), v);
}

const Damage kDamages[] = {
    {"header length", [](std::string* d, std::string*, uint32_t, uint32_t, uint32_t) {
       encodeFixed16(reinterpret_cast<unsigned char*>(&(*d)[0]), 300);
     }, "header length 300"},
    {"frame header size", [](std::string* d, std::string*, uint32_t, uint32_t, uint32_t) {
       // Too small to step by, so the run ends here and the chains are not walked.
       encodeFixed16(reinterpret_cast<unsigned char*>(&(*d)[kBhFrameHeaderSize]), 4);
     }, "frame header size 4"},
    {"counts disagree", [](std::string* d, std::string*, uint32_t, uint32_t, uint32_t) {
       // The highest number stays 2, so the header contradicts itself; the index and the chain,
       // with two messages each, add problems of their own.
       set32(d, kBhMessageCount, 3);
     }, "highest number 2"},
    {"end offset past the file", [](std::string* d, std::string*, uint32_t, uint32_t, uint32_t) {
       set32(d, kBhEndOffset, 99999);
     }, "end offset 99999"},
    {"reserved bytes", [](std::string* d, std::string*, uint32_t, uint32_t, uint32_t) {
       (*d)[200] = 'x';
     }, "reserved byte 200"},
    {"wrong frame id", [](std::string* d, std::string*, uint32_t, uint32_t third, uint32_t) {
       set32(d, third, 0);
     }, "wrong frame id"},
    {"message chain loops", [](std::string* d, std::string*, uint32_t first, uint32_t third,
                               uint32_t) { set32(d, third + kFhNextFrame, first); },
     "loops back"},
    {"chain into the base header",
     [](std::string* d, std::string*, uint32_t first, uint32_t, uint32_t) {
       set32(d, first + kFhNextFrame, 12);
     }, "outside the data file"},
    {"back link", [](std::string* d, std::string*, uint32_t, uint32_t third, uint32_t) {
       set32(d, third + kFhPrevFrame, 0);
     }, "links back to 0"},
    {"last frame", [](std::string* d, std::string*, uint32_t first, uint32_t, uint32_t) {
       set32(d, kBhLastFrame, first);
     }, "message chain ends at frame"},
    {"free frame in the message chain",
     [](std::string* d, std::string*, uint32_t first, uint32_t, uint32_t freed) {
       // Both walks now reach the freed frame, so the overlap pass reports it as well as the wrong
       // type.
       set32(d, first + kFhNextFrame, freed);
     }, "frame type 1"},
    {"message shorter than its parts",
     [](std::string* d, std::string*, uint32_t first, uint32_t, uint32_t) {
       set32(d, first + kFhControlLength, 100);
     }, "below header and control"},
    {"message longer than its frame",
     [](std::string* d, std::string*, uint32_t first, uint32_t, uint32_t) {
       set32(d, first + kFhMessageLength, 5000);
     }, "exceeds frame length"},
    {"frame past the end", [](std::string* d, std::string*, uint32_t, uint32_t third, uint32_t) {
       set32(d, third + kFhFrameLength, 100000);
     }, "passes the end"},
    {"overlapping frames", [](std::string* d, std::string*, uint32_t first, uint32_t, uint32_t) {
       // Long enough to reach past the start of the frame behind it.
       set32(d, first + kFhFrameLength, 400);
     }, "overlap"},
    {"free chain ends early",
     [](std::string* d, std::string*, uint32_t, uint32_t, uint32_t) { set32(d, kBhLastFree, 0); },
     "free chain: first frame"},
    {"index names another frame",
     [](std::string*, std::string* i, uint32_t, uint32_t, uint32_t freed) { set32(i, 12, freed); },
     "index names frame"},
    {"ids out of order", [](std::string*, std::string* i, uint32_t, uint32_t, uint32_t) {
       set32(i, 4, 9);
     }, "does not follow"},
    {"id not below the next id", [](std::string*, std::string* i, uint32_t, uint32_t, uint32_t) {
       // The id of record 1: 12 bytes of record 0, then 4 for the frame offset.
       set32(i, 16, 40);
     }, "next id"},
    {"name hash", [](std::string*, std::string* i, uint32_t, uint32_t, uint32_t) {
       set32(i, 8, 1);
     }, "name hash"},
    {"record behind the last message",
     [](std::string*, std::string* i, uint32_t, uint32_t, uint32_t) { (*i)[30] = 1; },
     "behind the last message"},
    {"index too short", [](std::string*, std::string* i, uint32_t, uint32_t, uint32_t) {
       // 14 bytes are one record and 2 bytes over, so the check also finds one record where the
       // header counts two messages.
       i->resize(14);
     }, "not made of whole records"},
};

TEST_F(IndexedCheckTest, EachDamageIsReportedAndTheFilesStayAsTheyWere) {
  const std::string data = dataBytes();
  const std::string index = indexBytes();
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    // Each row starts from the intact bytes and both files are rewritten, so no damage carries
    // over to the next row.
    std::string d = data;
    std::string i = index;
    damage.apply(&d, &i, first_, third_, freed_);
    putData(d);
    putIndex(i);
    std::string report;
    int problems = checkIndexedArea(kBase, &report);
    // One damage can upset several passes, so a minimum is expected and not an exact count.
    EXPECT_GE(problems, 1);
    EXPECT_NE(report.find(damage.expect), std::string::npos) << report;
    // One line per problem.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), problems) << report;
    // Compared with the damaged bytes: the check must report them and repair nothing.
    EXPECT_EQ(dataBytes(), d);
    EXPECT_EQ(indexBytes(), i);
  }
}

}  // namespace
}  // namespace indexed_testing
