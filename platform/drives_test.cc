#include "platform/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/file.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

TEST(DrivesTest, ResolvesIgnoringCase) {
  TempDrive d;
  d.dir("Msg");
  d.dir("Msg/Tech");
  d.put("Msg/Tech/File.Txt", "x");
  std::string host;
  ASSERT_TRUE(resolvePath("d:\\MSG\\tech\\file.TXT", &host));
  EXPECT_EQ(host, d.host("Msg/Tech/File.Txt"));
  ASSERT_TRUE(resolvePath("D:/msg/TECH/FILE.txt", &host));
  EXPECT_EQ(host, d.host("Msg/Tech/File.Txt"));
  EXPECT_FALSE(resolvePath("D:\\MSG\\TECH\\NOPE.TXT", &host));
}

TEST(DrivesTest, ExactMatchWins) {
  TempDrive d;
  d.put("abc", "lower");
  d.put("ABC", "upper");
  std::string host;
  ASSERT_TRUE(resolvePath("D:\\abc", &host));
  EXPECT_EQ(host, d.host("abc"));
  ASSERT_TRUE(resolvePath("D:\\ABC", &host));
  EXPECT_EQ(host, d.host("ABC"));
  // Neither spelling given: one of the two, the same every time.
  ASSERT_TRUE(resolvePath("D:\\Abc", &host));
  EXPECT_EQ(host, d.host("ABC"));
}

TEST(DrivesTest, MayCreateKeepsSpellingUnlessAMatchExists) {
  TempDrive d;
  d.dir("out");
  d.put("out/old.txt");
  std::string host;
  ASSERT_TRUE(resolvePath("D:\\Out\\News.Txt", &host, true));
  EXPECT_EQ(host, d.host("out/News.Txt"));
  ASSERT_TRUE(resolvePath("D:\\Out\\OLD.TXT", &host, true));
  EXPECT_EQ(host, d.host("out/old.txt"));
  // Only the last component may be missing.
  EXPECT_FALSE(resolvePath("D:\\Missing\\News.Txt", &host, true));
  EXPECT_FALSE(resolvePath("D:\\Out\\News.Txt", &host, false));
}

TEST(DrivesTest, RelativePathsUseEachDrivesCurrentDirectory) {
  TempDrive d;
  d.dir("one");
  d.dir("one/two");
  d.dir("other");
  d.put("one/two/f", "1");
  d.put("top", "t");
  setenv("QUARLO_DRIVE_E", d.host("other").c_str(), 1);
  initDrives();
  int before = currentDrive();

  ASSERT_TRUE(changeDirectory("D:\\ONE"));
  EXPECT_EQ(currentDrive(), before);  // changing a directory keeps the drive
  std::string dir;
  ASSERT_TRUE(currentDirectory(3, &dir));
  EXPECT_EQ(dir, "one");
  ASSERT_TRUE(currentDirectory(4, &dir));
  EXPECT_EQ(dir, "");

  std::string host;
  ASSERT_TRUE(resolvePath("D:TWO\\F", &host));
  EXPECT_EQ(host, d.host("one/two/f"));
  ASSERT_TRUE(resolvePath("D:..\\TOP", &host));
  EXPECT_EQ(host, d.host("top"));
  ASSERT_TRUE(resolvePath("D:\\ONE\\.\\TWO\\..\\TWO\\F", &host));
  EXPECT_EQ(host, d.host("one/two/f"));
  // ".." never climbs above the root of the drive.
  ASSERT_TRUE(resolvePath("D:..\\..\\..\\TOP", &host));
  EXPECT_EQ(host, d.host("top"));

  // A path without a drive letter is on the current drive.
  setCurrentDrive(3);
  EXPECT_EQ(currentDrive(), 3);
  ASSERT_TRUE(resolvePath("two\\f", &host));
  EXPECT_EQ(host, d.host("one/two/f"));
  ASSERT_TRUE(resolvePath("\\top", &host));
  EXPECT_EQ(host, d.host("top"));
  ASSERT_TRUE(resolvePath("D:", &host));
  EXPECT_EQ(host, d.host("one"));

  ASSERT_TRUE(changeDirectory("two"));
  ASSERT_TRUE(currentDirectory(3, &dir));
  EXPECT_EQ(dir, "one\\two");
  ASSERT_TRUE(changeDirectory("\\"));
  ASSERT_TRUE(currentDirectory(3, &dir));
  EXPECT_EQ(dir, "");

  EXPECT_FALSE(changeDirectory("D:\\TOP"));  // a file, not a directory
  EXPECT_FALSE(changeDirectory("D:\\NONE"));
  ASSERT_TRUE(currentDirectory(3, &dir));
  EXPECT_EQ(dir, "");
}

TEST(DrivesTest, UnmappedDrivesDoNotExist) {
  TempDrive d;
  unsetenv("QUARLO_DRIVE_Q");
  initDrives();
  std::string host;
  EXPECT_FALSE(driveMapped(16));
  EXPECT_FALSE(resolvePath("Q:\\X", &host, true));
  EXPECT_FALSE(currentDirectory(16, &host));
  EXPECT_FALSE(changeDirectory("Q:\\"));
  EXPECT_FALSE(driveMapped(-1));
  EXPECT_FALSE(driveMapped(26));
  EXPECT_TRUE(driveMapped(3));
}

TEST(DrivesTest, DriveCDefaultsToTheHostRoot) {
  const char* saved = getenv("QUARLO_DRIVE_C");
  std::string keep = saved ? saved : "";
  unsetenv("QUARLO_DRIVE_C");
  initDrives();
  EXPECT_TRUE(driveMapped(2));
  std::string host;
  ASSERT_TRUE(resolvePath("C:\\TMP", &host));
  EXPECT_EQ(host, "/tmp");
  ASSERT_TRUE(resolvePath("c:\\", &host));
  EXPECT_EQ(host, "/");
  if (saved) setenv("QUARLO_DRIVE_C", keep.c_str(), 1);
  initDrives();
}

TEST(DrivesTest, InitialDriveAndDirectoryComeFromTheWorkingDirectory) {
  TempDrive d;
  d.dir("Msg");
  d.dir("Msg/Tech");
  ASSERT_EQ(chdir(d.host("Msg/Tech").c_str()), 0);
  initDrives();
  EXPECT_EQ(currentDrive(), 3);
  std::string dir;
  ASSERT_TRUE(currentDirectory(3, &dir));
  EXPECT_EQ(dir, "Msg\\Tech");
  ASSERT_TRUE(currentDirectory(2, &dir));
  EXPECT_EQ(dir, "");  // every other drive starts at its root

  // The longest mapped prefix wins.
  setenv("QUARLO_DRIVE_E", d.host("Msg").c_str(), 1);
  initDrives();
  EXPECT_EQ(currentDrive(), 4);
  ASSERT_TRUE(currentDirectory(4, &dir));
  EXPECT_EQ(dir, "Tech");
  ASSERT_TRUE(currentDirectory(3, &dir));
  EXPECT_EQ(dir, "");

  // A root given with a trailing slash is the same root.
  setenv("QUARLO_DRIVE_E", (d.host("Msg") + "/").c_str(), 1);
  initDrives();
  EXPECT_EQ(currentDrive(), 4);
  std::string host;
  ASSERT_TRUE(resolvePath("E:\\TECH", &host));
  EXPECT_EQ(host, d.host("Msg/Tech"));
}

TEST(DrivesTest, OutsideEveryMappedRootTheCurrentDriveIsCAtItsRoot) {
  TempDrive d;
  setenv("QUARLO_DRIVE_C", d.host("").c_str(), 1);
  d.dir("x");
  ASSERT_EQ(chdir("/"), 0);
  initDrives();
  EXPECT_EQ(currentDrive(), 2);
  std::string dir;
  ASSERT_TRUE(currentDirectory(2, &dir));
  EXPECT_EQ(dir, "");
  unsetenv("QUARLO_DRIVE_C");
}

TEST(DrivesTest, NameCacheFollowsChangesToTheDirectory) {
  TempDrive d;
  d.put("first.txt");
  std::string host;
  ASSERT_TRUE(resolvePath("D:\\FIRST.TXT", &host));  // loads the cache
  // Another program adds an entry: the directory's time changes.
  d.put("second.txt");
  ASSERT_TRUE(resolvePath("D:\\SECOND.TXT", &host));
  EXPECT_EQ(host, d.host("second.txt"));

  // The program's own delete and create are noted, even within one tick of
  // the directory clock.
  ASSERT_TRUE(deleteFile("D:\\SECOND.TXT"));
  EXPECT_FALSE(resolvePath("D:\\SECOND.TXT", &host));
  int fd = createFile("D:\\third.txt");
  ASSERT_GE(fd, 0);
  closeFile(fd);
  ASSERT_TRUE(resolvePath("D:\\THIRD.TXT", &host));
  EXPECT_EQ(host, d.host("third.txt"));
  ASSERT_TRUE(makeDirectory("D:\\SubDir"));
  ASSERT_TRUE(resolvePath("D:\\SUBDIR", &host));
  EXPECT_EQ(host, d.host("SubDir"));
}

TEST(DrivesTest, ManyFilesResolveWithoutRereadingTheDirectory) {
  TempDrive d;
  d.dir("area");
  const int kFiles = 5000;
  for (int i = 1; i <= kFiles; ++i) d.put("area/" + std::to_string(i) + ".msg");
  auto start = std::chrono::steady_clock::now();
  std::string host;
  for (int i = 1; i <= kFiles; ++i) {
    std::string dos = "D:\\AREA\\" + std::to_string(i) + ".MSG";
    ASSERT_TRUE(resolvePath(dos.c_str(), &host));
  }
  for (int i = kFiles + 1; i <= 2 * kFiles; ++i) {
    std::string dos = "D:\\AREA\\" + std::to_string(i) + ".MSG";
    ASSERT_FALSE(resolvePath(dos.c_str(), &host));
    ASSERT_TRUE(resolvePath(dos.c_str(), &host, true));
  }
  // The program's own deletes, each followed by a look-up that misses.
  for (int i = 1; i <= kFiles; i += 2) {
    std::string dos = "D:\\AREA\\" + std::to_string(i) + ".MSG";
    ASSERT_TRUE(deleteFile(dos.c_str()));
    ASSERT_FALSE(resolvePath(dos.c_str(), &host));
    dos = "D:\\AREA\\" + std::to_string(i + 1) + ".MSG";
    ASSERT_TRUE(resolvePath(dos.c_str(), &host));
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Re-reading 5,000 entries per look-up would take minutes.
  EXPECT_LT(seconds, 5.0);
}

TEST(DrivesTest, OverlongPathsAreRefused) {
  TempDrive d;
  std::string longName(PATH_MAX + 10, 'a');
  std::string host;
  EXPECT_FALSE(resolvePath(("D:\\" + longName).c_str(), &host, true));
  std::string deep = "D:";
  while (deep.size() < PATH_MAX * 2) deep += "\\..";
  EXPECT_FALSE(resolvePath(deep.c_str(), &host));
  // Many short components that together exceed the host limit.
  std::string many = "D:";
  for (int i = 0; i < 400; ++i) many += "\\abcdefghij";
  EXPECT_FALSE(resolvePath(many.c_str(), &host, true));
  EXPECT_FALSE(resolvePath("", &host));
  EXPECT_FALSE(resolvePath(nullptr, &host));
}

TEST(DrivesTest, FindHostEntryIgnoresCase) {
  TempDrive d;
  d.put("tool.exe");
  std::string host;
  ASSERT_TRUE(findHostEntry(d.root(), "TOOL.EXE", &host));
  EXPECT_EQ(host, d.host("tool.exe"));
  EXPECT_FALSE(findHostEntry(d.root(), "TOOL.COM", &host));
}

}  // namespace
}  // namespace platform
