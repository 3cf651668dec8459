#include "platform/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/find.h"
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

// A path handed to another program (an archiver) that may create what is
// missing: existing components take their host spelling, the rest stays.
TEST(DrivesTest, MapPathNamesFilesAndFoldersNotMadeYet) {
  TempDrive d;
  d.dir("Arc");
  d.dir("Arc/Daily");
  d.put("Arc/Daily/News.zip", "x");
  d.dir("work");
  setCurrentDrive(3);
  ASSERT_TRUE(changeDirectory("D:\\WORK"));
  const struct {
    const char* dos;
    std::string host;
  } cases[] = {
      {"D:\\ARC\\DAILY\\NEWS.ZIP", d.host("Arc/Daily/News.zip")},
      {"D:\\ARC\\DAILY\\TECH.ZIP", d.host("Arc/Daily/TECH.ZIP")},
      {"D:\\ARC\\Weekly\\NEWS", d.host("Arc/Weekly/NEWS")},
      {"D:\\Packs\\Daily\\NEWS", d.host("Packs/Daily/NEWS")},
      {"d:/arc/NEW/../daily/x", d.host("Arc/Daily/x")},
      {"D:..\\ARC\\New", d.host("Arc/New")},
      {"new\\a.zip", d.host("work/new/a.zip")},
      {"D:\\", d.root()},
  };
  for (const auto& c : cases) {
    std::string host;
    ASSERT_TRUE(mapPath(c.dos, &host)) << c.dos;
    EXPECT_EQ(host, c.host) << c.dos;
  }
  std::string host;
  unsetenv("QUARLO_DRIVE_Q");
  initDrives();
  EXPECT_FALSE(mapPath("Q:\\ARC\\NEWS", &host));
  EXPECT_FALSE(mapPath(("D:\\" + std::string(5000, 'x')).c_str(), &host));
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
  // A directory changed a moment ago is read again at every look-up, since
  // its time stamp cannot tell a later change apart; age it past that window.
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(d.host("area").c_str(), old), 0);
  ASSERT_EQ(utimes(d.root().c_str(), old), 0);
  uint64_t readsBefore = directoryReads();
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
  // The root and the area directory, each read about once, not per look-up.
  EXPECT_LE(directoryReads() - readsBefore, 4u);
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


// --- directories resolved before ----------------------------------------

std::string readAllOf(const char* dosPath) {
  int fd = openFile(dosPath, Access::kRead);
  if (fd < 0) return "<fails>";
  std::string out;
  char buf[256];
  long n;
  while ((n = readFile(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  closeFile(fd);
  return out;
}

size_t countFound(const char* pattern) {
  DirEntry e;
  DirSearch* s = findFirstEntry(pattern, 0, &e);
  size_t n = 0;
  for (bool more = s != nullptr; more; more = findNextEntry(s, &e)) ++n;
  findCloseEntry(s);
  return n;
}

// Another program changes a directory after paths were resolved through it
// (spelled in another case than the host's, so that the first resolution
// needed the name cache): every operation follows the directory as it is now.
TEST(ResolvedDirsTest, OperationsFollowADirectoryChangedByAnotherProgram) {
  TempDrive d;
  d.dir("AREA");
  d.dir("AREA/Sub");
  d.put("AREA/Sub/1.msg", "first");
  d.put("AREA/Sub/2.msg", "first");
  ASSERT_EQ(readAllOf("D:\\Area\\Sub\\1.msg"), "first");
  ASSERT_EQ(countFound("D:\\Area\\Sub\\*.MSG"), 2u);

  // Renamed away, and another directory made under another spelling.
  ASSERT_EQ(rename(d.host("AREA").c_str(), d.host("OLD").c_str()), 0);
  d.dir("area");
  d.dir("area/SUB");
  d.put("area/SUB/1.msg", "second");
  EXPECT_EQ(readAllOf("D:\\Area\\Sub\\1.msg"), "second");
  EXPECT_EQ(countFound("D:\\Area\\Sub\\*.MSG"), 1u);
  EXPECT_EQ(countFound("D:\\Area\\Sub\\1.MSG"), 1u);
  EXPECT_EQ(readAllOf("D:\\Area\\Sub\\2.msg"), "<fails>");
  EXPECT_EQ(countFound("D:\\Area\\Sub\\2.MSG"), 0u);

  // Removed altogether.
  ASSERT_EQ(system(("rm -rf '" + d.host("area") + "'").c_str()), 0);
  EXPECT_EQ(readAllOf("D:\\Area\\Sub\\1.msg"), "<fails>");
  EXPECT_EQ(countFound("D:\\Area\\Sub\\*.MSG"), 0u);
  EXPECT_FALSE(deleteFile("D:\\Area\\Sub\\1.msg"));
  EXPECT_LT(createFile("D:\\Area\\Sub\\3.msg"), 0);

  // Replaced by a file of the same name.
  d.put("Area", "not a directory");
  EXPECT_EQ(readAllOf("D:\\Area\\Sub\\1.msg"), "<fails>");
  EXPECT_LT(createFile("D:\\Area\\Sub\\3.msg"), 0);

  // And back as a directory under the old spelling: creates land there.
  ASSERT_EQ(unlink(d.host("Area").c_str()), 0);
  ASSERT_EQ(rename(d.host("OLD").c_str(), d.host("AREA").c_str()), 0);
  int fd = createFile("D:\\Area\\Sub\\3.msg");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "third", 5), 5);
  ASSERT_TRUE(closeFile(fd));
  EXPECT_EQ(d.get("AREA/Sub/3.msg"), "third");
  EXPECT_EQ(readAllOf("D:\\Area\\Sub\\1.msg"), "first");
  EXPECT_TRUE(deleteFile("D:\\AREA\\SUB\\2.MSG"));
  EXPECT_FALSE(d.exists("AREA/Sub/2.msg"));
}

TEST(ResolvedDirsTest, DirectoriesTheProgramMakesAreFoundAtOnce) {
  TempDrive d;
  d.dir("out");
  d.dir("out/new");
  d.put("out/new/f.txt", "old");
  ASSERT_EQ(readAllOf("D:\\OUT\\NEW\\F.TXT"), "old");
  ASSERT_EQ(system(("rm -rf '" + d.host("out/new") + "'").c_str()), 0);
  // Made again by the program, now under the spelling it gives.
  ASSERT_TRUE(makeDirectory("D:\\OUT\\NEW"));
  ASSERT_TRUE(d.exists("out/NEW"));
  int fd = createFile("D:\\Out\\New\\F.Txt");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "new", 3), 3);
  ASSERT_TRUE(closeFile(fd));
  EXPECT_EQ(d.get("out/NEW/F.Txt"), "new");
  EXPECT_EQ(readAllOf("D:\\OUT\\NEW\\F.TXT"), "new");
  ASSERT_TRUE(makeDirectory("D:\\OUT\\NEW\\Deeper"));
  EXPECT_TRUE(d.exists("out/NEW/Deeper"));
}

TEST(ResolvedDirsTest, FilesAddedToAResolvedDirectoryAreFoundInAnyCase) {
  TempDrive d;
  d.dir("Area");
  d.put("Area/1.msg", "one");
  ASSERT_EQ(readAllOf("D:\\AREA\\1.MSG"), "one");
  // Another program adds a file at once (within the directory clock's
  // tick); its spelling differs from the one asked for.
  d.put("Area/Late.Msg", "late");
  EXPECT_EQ(readAllOf("D:\\AREA\\LATE.MSG"), "late");
  EXPECT_EQ(countFound("D:\\AREA\\late.msg"), 1u);
  // The program's own create finds the existing file rather than making a
  // second spelling of it.
  int fd = createFile("D:\\AREA\\late.msg");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "again", 5), 5);
  ASSERT_TRUE(closeFile(fd));
  EXPECT_EQ(d.get("Area/Late.Msg"), "again");
  EXPECT_FALSE(d.exists("Area/late.msg"));
}

TEST(ResolvedDirsTest, ACompleteResolutionTakesAnExactMatchMadeLater) {
  TempDrive d;
  d.dir("MSG");
  d.put("MSG/1.msg", "upper");
  ASSERT_EQ(readAllOf("D:\\Msg\\1.msg"), "upper");
  // Another program makes the exact spelling beside it: a complete
  // resolution prefers it, and so does every operation after it.
  d.dir("Msg");
  d.put("Msg/1.msg", "exact");
  std::string host;
  ASSERT_TRUE(resolvePath("D:\\Msg\\1.msg", &host));
  EXPECT_EQ(host, d.host("Msg/1.msg"));
  EXPECT_EQ(readAllOf("D:\\Msg\\1.msg"), "exact");
  EXPECT_EQ(readAllOf("D:\\MSG\\1.msg"), "upper");
}

TEST(ResolvedDirsTest, RelativePathsAndDriveRemappings) {
  TempDrive d;
  d.dir("one");
  d.dir("one/Two");
  d.dir("other");
  d.dir("other/Two");
  d.put("one/Two/f", "one");
  d.put("other/Two/f", "other");
  ASSERT_TRUE(changeDirectory("D:\\ONE"));
  EXPECT_EQ(readAllOf("D:TWO\\F"), "one");
  EXPECT_EQ(readAllOf("D:..\\ONE\\TWO\\F"), "one");
  ASSERT_TRUE(changeDirectory("D:\\OTHER"));
  EXPECT_EQ(readAllOf("D:TWO\\F"), "other");
  // The same DOS path on a drive mapped elsewhere now.
  setenv("QUARLO_DRIVE_D", d.host("one").c_str(), 1);
  initDrives();
  EXPECT_EQ(readAllOf("D:\\TWO\\F"), "one");
  setenv("QUARLO_DRIVE_D", d.host("other").c_str(), 1);
  initDrives();
  EXPECT_EQ(readAllOf("D:\\TWO\\F"), "other");
}


TEST(ResolvedDirsTest, PathsBelowTheWorkingDirectoryAreHandedOnRelative) {
  TempDrive d;
  d.dir("Area");
  d.put("Area/1.msg", "one");
  ASSERT_EQ(chdir(d.root().c_str()), 0);
  initDrives();
  EXPECT_STREQ(hostCallPath(d.host("Area/1.msg")), "Area/1.msg");
  EXPECT_EQ(std::string(hostCallPath(d.root())), d.root());
  EXPECT_STREQ(hostCallPath("/elsewhere/x"), "/elsewhere/x");
  // A sibling whose name begins with the working directory's is not below it.
  EXPECT_EQ(std::string(hostCallPath(d.root() + "x/y")), d.root() + "x/y");
  EXPECT_EQ(readAllOf("D:\\AREA\\1.MSG"), "one");
  EXPECT_EQ(readAllOf("\\AREA\\1.MSG"), "one");
  int fd = createFile("D:\\Area\\2.msg");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(closeFile(fd));
  EXPECT_TRUE(d.exists("Area/2.msg"));
  ASSERT_EQ(chdir("/"), 0);
  initDrives();
  EXPECT_STREQ(hostCallPath("/tmp/x"), "/tmp/x");
  EXPECT_EQ(readAllOf("D:\\AREA\\1.MSG"), "one");
}

}  // namespace
}  // namespace platform
