#include "platform/find.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <set>
#include <string>

#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

std::set<std::string> findAll(const char* pattern, unsigned mask) {
  std::set<std::string> names;
  DirEntry e;
  DirSearch* s = findFirstEntry(pattern, mask, &e);
  if (s == nullptr) return names;
  do {
    names.insert(e.name);
  } while (findNextEntry(s, &e));
  EXPECT_FALSE(findNextEntry(s, &e));  // stays exhausted
  findCloseEntry(s);
  return names;
}

TEST(WildcardTest, NameAndExtensionMatchSeparately) {
  EXPECT_TRUE(wildcardMatch("*.MSG", "1.msg"));
  EXPECT_TRUE(wildcardMatch("*.msg", "12345.MSG"));
  EXPECT_FALSE(wildcardMatch("*.MSG", "1.MS"));
  EXPECT_FALSE(wildcardMatch("*.MSG", "MSG"));
  EXPECT_TRUE(wildcardMatch("*.*", "README"));
  EXPECT_TRUE(wildcardMatch("*.*", "A.TXT"));
  EXPECT_FALSE(wildcardMatch("*", "A.TXT"));  // no extension in the pattern
  EXPECT_TRUE(wildcardMatch("*", "README"));
  EXPECT_TRUE(wildcardMatch("*.", "README"));
  EXPECT_TRUE(wildcardMatch("A?C.T?T", "abc.txt"));
  EXPECT_FALSE(wildcardMatch("A?C.TXT", "abd.txt"));
  EXPECT_TRUE(wildcardMatch("QUARLO.CFG", "quarlo.cfg"));
  EXPECT_FALSE(wildcardMatch("QUARLO.CFG", "quarlo.cfx"));
  // '*' takes the rest of its field only; '?' also matches the padding.
  EXPECT_TRUE(wildcardMatch("AB*.TXT", "ABCDEFGH.TXT"));
  EXPECT_FALSE(wildcardMatch("AB*.TXT", "ABCDEFGH.DOC"));
  EXPECT_TRUE(wildcardMatch("???.MSG", "1.MSG"));
  EXPECT_FALSE(wildcardMatch("???.MSG", "1234.MSG"));
  EXPECT_TRUE(wildcardMatch("*.M*", "1.MSG"));
  EXPECT_TRUE(wildcardMatch("*.?", "1.A"));
  EXPECT_FALSE(wildcardMatch("*.?", "1.AB"));
}

TEST(FindTest, MaskSelectsOrdinaryHiddenAndDirectoryEntries) {
  TempDrive d;
  d.put("a.msg", "12345");
  d.put("B.MSG");
  d.put("ro.msg");
  chmod(d.host("ro.msg").c_str(), 0444);
  d.put(".hid");
  d.put(".h.msg");
  d.dir("sub.msg");
  d.dir("Area");
  d.put("LongFileName.msg");
  d.put("x.y.msg");
  d.put("toolong.msgs");
  d.put("with space.m");

  EXPECT_EQ(findAll("D:\\*.MSG", 0), (std::set<std::string>{"a.msg", "B.MSG", "ro.msg"}));
  EXPECT_EQ(findAll("D:\\*.MSG", kAttrHidden),
            (std::set<std::string>{"a.msg", "B.MSG", "ro.msg", ".h.msg"}));
  EXPECT_EQ(findAll("D:\\*.MSG", kAttrDirectory),
            (std::set<std::string>{"a.msg", "B.MSG", "ro.msg", "sub.msg"}));
  EXPECT_EQ(findAll("D:\\*.*", kAttrDirectory | kAttrHidden | kAttrReadOnly),
            (std::set<std::string>{"a.msg", "B.MSG", "ro.msg", ".h.msg", ".hid", "sub.msg", "Area"}));
  EXPECT_EQ(findAll("D:\\*.*", 0), (std::set<std::string>{"a.msg", "B.MSG", "ro.msg"}));
  EXPECT_TRUE(findAll("D:\\*.TXT", 0).empty());
  EXPECT_TRUE(findAll("D:\\LongFileName.msg", 0).empty());  // not 8.3

  DirEntry e;
  DirSearch* s = findFirstEntry("D:\\A.MSG", 0, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(e.name, "a.msg");  // the host spelling
  EXPECT_EQ(e.attributes, kAttrArchive);
  EXPECT_EQ(e.size, 5u);
  findCloseEntry(s);

  s = findFirstEntry("D:\\RO.MSG", 0, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.attributes, kAttrArchive | kAttrReadOnly);
  findCloseEntry(s);

  EXPECT_EQ(findFirstEntry("D:\\AREA", 0, &e), nullptr);  // a directory
  s = findFirstEntry("D:\\AREA", 0x13, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.attributes & kAttrDirectory, kAttrDirectory);
  EXPECT_STREQ(e.name, "Area");
  findCloseEntry(s);

  s = findFirstEntry("D:\\AREA\\.", 0x13, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(e.name, ".");
  EXPECT_EQ(e.attributes & kAttrDirectory, kAttrDirectory);
  findCloseEntry(s);

  EXPECT_EQ(findFirstEntry("D:\\.HID", 0, &e), nullptr);
  s = findFirstEntry("D:\\.HID", kAttrHidden, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.attributes, kAttrArchive | kAttrHidden);
  findCloseEntry(s);
  chmod(d.host("ro.msg").c_str(), 0644);
}

TEST(FindTest, RelativePatternsAndMissingDirectories) {
  TempDrive d;
  d.dir("area");
  d.put("area/1.msg");
  d.put("area/2.msg");
  setCurrentDrive(3);
  ASSERT_TRUE(changeDirectory("D:\\AREA"));
  EXPECT_EQ(findAll("*.MSG", 0), (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(findAll("D:*.MSG", 0), (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(findAll("D:\\AREA\\?.MSG", 0), (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(findAll("2.MSG", 0), (std::set<std::string>{"2.msg"}));
  DirEntry e;
  EXPECT_EQ(findFirstEntry("D:\\NONE\\*.MSG", 0, &e), nullptr);
  EXPECT_EQ(findFirstEntry("Q:\\*.*", 0, &e), nullptr);
  EXPECT_EQ(findFirstEntry("D:\\AREA\\", 0, &e), nullptr);
  EXPECT_EQ(findFirstEntry("", 0, &e), nullptr);
  EXPECT_FALSE(findNextEntry(nullptr, &e));
  findCloseEntry(nullptr);
}

TEST(FindTest, DateAndTimeArePackedLocalFields) {
  TempDrive d;
  d.put("stamp.dat");
  struct tm tm = {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;  // March
  tm.tm_mday = 15;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 31;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(d.host("stamp.dat").c_str(), times), 0);
  DirEntry e;
  DirSearch* s = findFirstEntry("D:\\STAMP.DAT", 0, &e);
  ASSERT_NE(s, nullptr);
  findCloseEntry(s);
  EXPECT_EQ(e.date, ((2024 - 1980) << 9) | (3 << 5) | 15);
  EXPECT_EQ(e.time, (13 << 11) | (45 << 5) | (31 / 2));
}

TEST(FindTest, LargeDirectoryIsReadOncePerSearch) {
  TempDrive d;
  d.dir("big");
  for (int i = 1; i <= 3000; ++i) d.put("big/" + std::to_string(i) + ".msg");
  d.put("big/notes.txt");
  std::set<std::string> all = findAll("D:\\BIG\\*.MSG", 0);
  EXPECT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.count("notes.txt"), 0u);
  // Exact names are answered without a directory read, in any case.
  for (int i = 1; i <= 3000; i += 7) {
    std::string name = "D:\\BIG\\" + std::to_string(i) + ".MSG";
    DirEntry e;
    DirSearch* s = findFirstEntry(name.c_str(), 0, &e);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(std::string(e.name), std::to_string(i) + ".msg");
    findCloseEntry(s);
  }
}

}  // namespace
}  // namespace platform
