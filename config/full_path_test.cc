#include "config/full_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/drives.h"
#include "testing/blackbox.h"

using testing_support::Sandbox;

namespace {

class FullPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.makeDir("WORK/SUB");
    d.makeDir("A/B");
    setenv("QUARLO_DRIVE_C", c.root().c_str(), 1);
    setenv("QUARLO_DRIVE_D", d.root().c_str(), 1);
    platform::initDrives();
    platform::setCurrentDrive(2);
    ASSERT_TRUE(platform::changeDirectory("D:\\A\\B"));
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_C");
    unsetenv("QUARLO_DRIVE_D");
    platform::initDrives();
  }
  Sandbox c;
  Sandbox d;
};

TEST_F(FullPathTest, Normalises) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"D:..\\X", "D:\\A\\X"},
      {"C:\\A\\.\\B\\..\\C.", "C:\\A\\C"},
      {"C:\\A\\..", "C:\\"},
      {"C:\\A\\B\\..\\..\\X", "C:\\X"},
      {"C:\\A\\.\\.\\B", "C:\\A\\B"},
      {"C:\\MSG\\TECH\\", "C:\\MSG\\TECH\\"},
      {"c:\\msg", "c:\\msg"},     // the drive keeps the case it was written in
      {"$C:\\BASE", "C:\\BASE"},  // the indexed-base mark is not part of the path
      {"X", "C:\\X"},             // the current drive, at its root
      {"", "C:\\"},
      {"D:X", "D:\\A\\B\\X"},
      {"d:", "d:\\A\\B\\"},
      {"D:.\\X", "D:\\A\\B\\X"},
      {"Q:X", "Q:\\X"},  // a drive the system cannot report on counts as at its root
      {"\\OUT\\X.TXT", "C:\\OUT\\X.TXT"},
      {"C:\\A.B\\C", "C:\\A.B\\C"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(fullPath(k.path), k.expected) << k.path;
  }
}

TEST_F(FullPathTest, FollowsTheCurrentDriveAndDirectory) {
  ASSERT_TRUE(platform::changeDirectory("C:\\WORK\\SUB"));
  EXPECT_EQ(fullPath("OUT.TXT"), "C:\\WORK\\SUB\\OUT.TXT");
  EXPECT_EQ(fullPath("..\\OUT.TXT"), "C:\\WORK\\OUT.TXT");
  platform::setCurrentDrive(3);
  EXPECT_EQ(fullPath("..\\..\\X"), "D:\\X");
}

TEST_F(FullPathTest, ParentsAboveTheRoot) {
  // A ".." with nothing to climb stays at the root, as DOS has it, rather
  // than leaving a drive-relative path behind.
  EXPECT_EQ(fullPath("C:\\..\\X"), "C:\\X");
  EXPECT_EQ(fullPath("D:..\\..\\..\\X"), "D:\\X");
  EXPECT_EQ(fullPath("C:\\..\\..\\A\\..\\B"), "C:\\B");
  EXPECT_EQ(fullPath("C:\\.."), "C:\\");
}

}  // namespace
