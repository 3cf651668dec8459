/*
 * Checks the directory search, the path questions built on it and the trailing-character helpers.
 * The search tests fill a TempDrive and look at it through paths on D:, where a name with a
 * leading dot counts as hidden. The tests for drive roots and trailing characters set up no drive.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/test_dir.h"

namespace {

using platform::testing::TempDrive;

TEST(FindTest, WalksEveryMatchAndReportsTheEntry) {
  TempDrive drive;
  drive.put("1.msg", "12345");
  drive.put("2.msg", "");
  drive.put("notes.txt", "x");
  // Matches the pattern but is hidden, so a search with mask 0 must pass over it.
  drive.put(".3.msg", "hidden");

  FindRecord* record = findFirst("D:\\*.msg", 0);
  ASSERT_NE(record, nullptr);
  // A set, so the check does not depend on the order in which entries arrive.
  std::set<std::string> names;
  // The body runs before findNext because findFirst has already filled in the first entry.
  do {
    names.insert(record->name);
    if (std::string(record->name) == "1.msg") {
      EXPECT_EQ(record->size, 5u);
      EXPECT_EQ(record->attribute & platform::kAttrArchive, platform::kAttrArchive);
      EXPECT_NE(record->date, 0);
    }
  } while (findNext(record) == 0);
  EXPECT_EQ(findNext(record), -1);  // stays exhausted
  findClose(record);
  EXPECT_EQ(names, (std::set<std::string>{"1.msg", "2.msg"}));

  EXPECT_EQ(findFirst("D:\\*.zip", 0), nullptr);
  EXPECT_EQ(findNext(nullptr), -1);
  findClose(nullptr);
}

TEST(FileExistsTest, OrdinaryFilesOnly) {
  TempDrive drive;
  drive.put("AREA.IBD", "data");
  drive.put(".hidden", "x");
  drive.dir("MAIL");
  EXPECT_TRUE(fileExists("D:\\AREA.IBD"));
  // Neither the drive letter nor the name is case-sensitive.
  EXPECT_TRUE(fileExists("d:\\area.ibd"));
  EXPECT_FALSE(fileExists("D:\\.hidden"));
  EXPECT_FALSE(fileExists("D:\\MAIL"));
  EXPECT_FALSE(fileExists("D:\\MISSING"));
  // An empty path is not null, so it does reach the search, which finds nothing.
  EXPECT_FALSE(fileExists(""));
}

TEST(FileSizeTest, EmptyIsZeroMissingIsMinusOne) {
  TempDrive drive;
  drive.put("EMPTY.TXT", "");
  drive.put("FULL.TXT", std::string(1000, 'x'));
  drive.dir("MAIL");
  EXPECT_EQ(fileSize("D:\\EMPTY.TXT"), 0);
  EXPECT_EQ(fileSize("D:\\FULL.TXT"), 1000);
  EXPECT_EQ(fileSize("D:\\MISSING.TXT"), -1);
  // Mask 0 does not match a directory, so it gets the same answer as a missing file.
  EXPECT_EQ(fileSize("D:\\MAIL"), -1);
}

TEST(IsDirectoryTest, DriveRootsNeedNoSearch) {
  // Q: is not mapped, so any search on it fails; its root still counts.
  for (const char* root : {"Q:", "Q:\\", "Q:/", "a:", "\\"}) {
    EXPECT_TRUE(isDirectory(root)) << root;
  }
  // None of these is a root: "" and "1:" have no drive letter, and the second backslash in the
  // next one is a fourth character where a root must end. They go on to the search, which fails.
  for (const char* notRoot : {"", "Q:\\\\", "Q:x", "1:", "Q:\\MAIL"}) {
    EXPECT_FALSE(isDirectory(notRoot)) << notRoot;
  }
}

TEST(IsDirectoryTest, LooksUpThePathWithoutItsTrailingBackslash) {
  TempDrive drive;
  drive.dir("MAIL");
  drive.dir(".HIDDEN");
  drive.put("FILE.TXT", "x");
  EXPECT_TRUE(isDirectory("D:\\MAIL"));
  EXPECT_TRUE(isDirectory("D:\\MAIL\\"));
  EXPECT_TRUE(isDirectory("D:\\mail"));
  // Found because the directory mask includes the hidden attribute, unlike the mask 0 of
  // fileExists.
  EXPECT_TRUE(isDirectory("D:\\.HIDDEN"));
  // The search does find this one; the missing directory attribute makes the answer false.
  EXPECT_FALSE(isDirectory("D:\\FILE.TXT"));
  EXPECT_FALSE(isDirectory("D:\\NOWHERE"));
}

TEST(TrailingCharTest, AppendAndStrip) {
  const struct {
    const char* in;
    const char* appended;
    const char* stripped;
  } cases[] = {
      {"", "", ""},
      {"C:\\MSG", "C:\\MSG\\", "C:\\MSG"},
      {"C:\\MSG\\", "C:\\MSG\\", "C:\\MSG"},
      {"C:\\MSG\\\\", "C:\\MSG\\\\", "C:\\MSG\\"},  // only one is removed
      {"\\", "\\", ""},
  };
  for (const auto& c : cases) {
    std::string a = c.in;
    appendTrailingChar(&a, '\\');
    EXPECT_EQ(a, c.appended) << c.in;
    std::string s = c.in;
    stripTrailingChar(&s, '\\');
    EXPECT_EQ(s, c.stripped) << c.in;
  }
}

}  // namespace
