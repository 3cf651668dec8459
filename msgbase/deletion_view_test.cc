#include "msgbase/deletion_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "platform/drives.h"
#include "testing/blackbox.h"

namespace {

struct Format {
  const char* name;
  uint16_t type;
};

// The view is held against the format itself: two identical areas, one that
// really deletes and one seen through a view, must show the same messages
// under the same numbers after every step, and again after both are opened
// anew; the viewed one must not change.
class DeletionViewTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_X", box.root().c_str(), 1);
    platform::initDrives();
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_X");
    platform::initDrives();
  }

  MsgArea* open(const char* name, uint16_t mode = AO_EXISTING) {
    return areaOpen(path(name).c_str(), mode, GetParam().type);
  }
  std::string path(const char* name) const { return std::string("X:\\") + name; }

  // Messages "m1" ... "m<count>"; the numbers in `gaps` are deleted again,
  // so that a directory has holes before the view is taken.
  void build(const char* name, int count, const std::vector<uint32_t>& gaps) {
    if (GetParam().type == AREA_DIRECTORY) box.makeDir(name);
    MsgArea* area = open(name, AO_CREATE);
    ASSERT_NE(area, nullptr);
    for (int i = 1; i <= count; ++i) {
      MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
      ASSERT_NE(msg, nullptr);
      MsgHeader header;
      snprintf(header.fromName, sizeof header.fromName, "Tester");
      snprintf(header.subject, sizeof header.subject, "m%d", i);
      const std::string text = "text " + std::to_string(i) + "\r";
      ASSERT_EQ(area->ops.msgWrite(msg, 0, &header, text.data(), uint32_t(text.size()),
                                   uint32_t(text.size()), 0, nullptr),
                0);
      area->ops.msgClose(msg);
    }
    for (uint32_t n : gaps) ASSERT_EQ(area->ops.msgDelete(area, n), 0);
    area->ops.areaClose(area);
  }

  // "n:subject" for every number up to one past the highest, "n:-" for none.
  static std::string contents(MsgArea* area) {
    std::string out = "highest " + std::to_string(area->highestNumber);
    for (uint32_t n = 1; n <= area->highestNumber + 1; ++n) {
      MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
      out += " " + std::to_string(n) + ":";
      if (msg == nullptr) {
        out += "-";
        continue;
      }
      MsgHeader header;
      area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr);
      out += header.subject;
      area->ops.msgClose(msg);
    }
    return out;
  }

  // Every file of the area, by name, with its bytes.
  std::string filesOf(const char* name) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().string().substr(box.root().size() + 1);
      if (strncasecmp(relative.c_str(), name, strlen(name)) != 0) continue;
      files[relative] = box.read(relative);
    }
    std::string out;
    for (const auto& [file, bytes] : files) out += file + ":" + bytes + "|";
    return out;
  }

  testing_support::Sandbox box;
};

struct Steps {
  const char* name;
  std::vector<uint32_t> gaps;     // deleted before the view is taken
  std::vector<uint32_t> deletes;  // asked of both, by the numbers then current
};

const Steps kSteps[] = {
    {"first", {}, {1}},
    {"highest", {}, {6}},
    {"highest twice", {}, {6, 5}},
    {"same number again and again", {}, {2, 2, 2}},
    {"down from the top", {}, {4, 3, 6, 1}},
    {"every message", {}, {1, 1, 1, 1, 1, 1}},
    {"after a gap", {3}, {2, 4}},
    {"highest above a gap", {5}, {6, 4}},
    {"a number with no message", {3}, {3}},
    {"beyond the highest", {}, {7}},
};

TEST_P(DeletionViewTest, ShowsWhatDeletingWouldLeave) {
  int round = 0;
  for (const Steps& steps : kSteps) {
    SCOPED_TRACE(steps.name);
    // Fresh names each round: the drive layer remembers the names it saw.
    const std::string realName = "REAL" + std::to_string(round);
    const std::string seenName = "SEEN" + std::to_string(round++);
    const char* realArea = realName.c_str();
    const char* seenArea = seenName.c_str();
    build(realArea, 6, steps.gaps);
    build(seenArea, 6, steps.gaps);
    const std::string before = filesOf(seenArea);

    RecordedDeletions deleted;
    MsgArea* real = open(realArea);
    MsgArea* seen = open(seenArea);
    ASSERT_NE(real, nullptr);
    ASSERT_NE(seen, nullptr);
    MsgArea* view = openDeletionView(seen, &deleted);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(contents(view), contents(real));
    for (uint32_t n : steps.deletes) {
      SCOPED_TRACE(n);
      EXPECT_EQ(view->ops.msgDelete(view, n), real->ops.msgDelete(real, n));
      EXPECT_EQ(contents(view), contents(real));
    }
    EXPECT_EQ(view->ops.areaClose(view), 0);
    EXPECT_EQ(real->ops.areaClose(real), 0);

    // A later scan of the same base in the run starts from the same record.
    real = open(realArea);
    view = openDeletionView(open(seenArea), &deleted);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(contents(view), contents(real));
    view->ops.areaClose(view);
    real->ops.areaClose(real);

    EXPECT_EQ(filesOf(seenArea), before);
  }
}

TEST_P(DeletionViewTest, ReadsOnlyAndNamesTheBaseNumbers) {
  build("SEEN", 4, {});
  const std::string before = filesOf("SEEN");
  RecordedDeletions deleted;
  MsgArea* view = openDeletionView(open("SEEN"), &deleted);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->ops.msgOpen(view, MO_READWRITE, 1), nullptr);
  EXPECT_EQ(view->ops.msgOpen(view, MO_CREATE, 0), nullptr);
  EXPECT_EQ(view->ops.areaLock(view), -1);
  EXPECT_EQ(view->ops.highWaterSet(view, 2), -1);

  ASSERT_EQ(view->ops.msgDelete(view, 2), 0);
  ASSERT_EQ(view->ops.msgDelete(view, 2), GetParam().type == AREA_INDEXED ? 0 : -1);
  EXPECT_EQ(deleted, (GetParam().type == AREA_INDEXED ? RecordedDeletions{2, 3}
                                                      : RecordedDeletions{2}));
  EXPECT_EQ(baseNumberOf(view, 1), 1u);
  EXPECT_EQ(baseNumberOf(view, 2), GetParam().type == AREA_INDEXED ? 4u : 2u);
  EXPECT_EQ(baseNumberOf(view, 9), 0u);
  view->ops.areaClose(view);
  EXPECT_EQ(filesOf("SEEN"), before);
}

// A batch deletes by the numbers the messages had when it began, as the
// indexed format's batch of examined messages does, and the walk goes on
// after the last message examined.
TEST_P(DeletionViewTest, ABatchDeletesByTheNumbersItBeganWith) {
  build("REAL", 7, {});
  build("SEEN", 7, {});
  const std::vector<uint32_t> numbers = {2, 3, 6};
  const uint32_t lastExamined = 6;

  MsgArea* real = open("REAL");
  ASSERT_NE(real, nullptr);
  uint32_t resumeReal = lastExamined;
  if (GetParam().type == AREA_INDEXED) {
    std::vector<IndexedDeletion> items;
    for (uint32_t n : numbers) {
      MsgHandle* msg = real->ops.msgOpen(real, MO_READ, n);
      ASSERT_NE(msg, nullptr);
      IndexedDeletion item;
      item.number = n;
      ASSERT_TRUE(indexedMessageIdentity(msg, &item.messageId, &item.frameOffset));
      real->ops.msgClose(msg);
      items.push_back(item);
    }
    indexedDeleteExamined(real, items.data(), items.size(), items.back().messageId, &resumeReal);
    for (const IndexedDeletion& item : items) EXPECT_EQ(item.result, MLE_OK);
  } else {
    for (uint32_t n : numbers) ASSERT_EQ(real->ops.msgDelete(real, n), 0);
  }

  RecordedDeletions deleted;
  MsgArea* view = openDeletionView(open("SEEN"), &deleted);
  ASSERT_NE(view, nullptr);
  std::vector<uint16_t> results(numbers.size(), 99);
  deleteTogether(view, numbers.data(), numbers.size(), results.data());
  for (uint16_t result : results) EXPECT_EQ(result, MLE_OK);
  EXPECT_EQ(deleted, RecordedDeletions(numbers));
  EXPECT_EQ(contents(view), contents(real));
  EXPECT_EQ(viewCountUpTo(view, lastExamined), resumeReal);
  EXPECT_NE(viewedArea(view), nullptr);

  // A number the batch already took, or one beyond the base, is not there
  // to delete.
  for (uint32_t gone : {GetParam().type == AREA_INDEXED ? 5u : 2u, 99u}) {
    deleteTogether(view, &gone, 1, results.data());
    EXPECT_NE(results[0], MLE_OK) << gone;
  }
  EXPECT_EQ(deleted, RecordedDeletions(numbers));
  view->ops.areaClose(view);
  real->ops.areaClose(real);
}

// The messages come from the area the view shows: its read-ahead is the one
// that computes a digest set on the view.
TEST_P(DeletionViewTest, ADigestSetOnTheViewGoesToTheShownArea) {
  build("SEEN", 2, {});
  RecordedDeletions deleted;
  MsgArea* view = openDeletionView(open("SEEN"), &deleted);
  ASSERT_NE(view, nullptr);
  MessageDigest digest;
  areaSetDigest(view, &digest);
  EXPECT_EQ(viewedArea(view)->digest, &digest);
  areaSetDigest(view, nullptr);
  EXPECT_EQ(viewedArea(view)->digest, nullptr);
  view->ops.areaClose(view);
}

INSTANTIATE_TEST_SUITE_P(Formats, DeletionViewTest,
                         ::testing::Values(Format{"Directory", AREA_DIRECTORY},
                                           Format{"Indexed", AREA_INDEXED}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
