/*
 * Starts real child programs with runProgram and checks the result, the exit code and what reached
 * the child. Most tests lay files or shell scripts in a TempDrive, seen as drive D:, and read back
 * what the child wrote there. PATH belongs to the whole process, so the fixture saves it before
 * each test and restores it afterwards.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "";
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // A shell script that writes its arguments, one a line, to `out`.
  void script(const std::string& rel, const std::string& out, int code = 0) {
    d.put(rel, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + out + "'\nexit " +
                   std::to_string(code) + "\n");
    // The search passes over files without execute permission.
    chmod(d.host(rel).c_str(), 0755);
  }
  TempDrive d;
  std::string savedPath_;
};

TEST_F(ProcessTest, NotFoundIsToldApartFromAnExitCode) {
  int code = -1;
  EXPECT_EQ(runProgram({"quarlo-no-such-program"}, &code), SpawnResult::kNotFound);
  EXPECT_EQ(runProgram({}, &code), SpawnResult::kNotFound);
  EXPECT_EQ(runProgram({"D:\\NOPE.EXE"}, &code), SpawnResult::kNotFound);
  // A non-zero exit is still kRan; the child's own verdict comes only through `code`.
  EXPECT_EQ(runProgram({"sh", "-c", "exit 3"}, &code), SpawnResult::kRan);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(runProgram({"sh", "-c", "exit 0"}, &code), SpawnResult::kRan);
  EXPECT_EQ(code, 0);
}

TEST_F(ProcessTest, FindsTheProgramInTheCurrentDirectoryWithDosExtensions) {
  d.dir("bin");
  d.dir("out");
  script("bin/pack.exe", d.host("args.txt"), 7);
  setCurrentDrive(3);
  ASSERT_TRUE(changeDirectory("D:\\BIN"));
  int code = -1;
  // PACK has no extension, so PACK and PACK.COM are tried before PACK.EXE finds pack.exe. NEWS.ZIP
  // does not exist yet: its folder takes the host's spelling, the file keeps the one given.
  ASSERT_EQ(runProgram({"PACK", "-a", "D:\\OUT\\NEWS.ZIP", "D:\\Out", "plain"}, &code),
            SpawnResult::kRan);
  EXPECT_EQ(code, 7);
  // DOS paths on a mapped drive reach the child as host paths.
  EXPECT_EQ(d.get("args.txt"),
            "-a\n" + d.host("out/NEWS.ZIP") + "\n" + d.host("out") + "\nplain\n");
}

TEST_F(ProcessTest, SearchesPathInHostAndDosForm) {
  d.dir("tools");
  script("tools/arc.com", d.host("arc.txt"), 1);
  setenv("PATH", (d.host("tools") + ":" + savedPath_).c_str(), 1);
  int code = -1;
  ASSERT_EQ(runProgram({"ARC", "x"}, &code), SpawnResult::kRan);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(d.get("arc.txt"), "x\n");

  // The ';' marks the list as DOS form, and the missing first directory must not end the search.
  setenv("PATH", "D:\\NOWHERE;D:\\TOOLS", 1);
  ASSERT_EQ(runProgram({"arc.com", "y"}, &code), SpawnResult::kRan);
  EXPECT_EQ(d.get("arc.txt"), "y\n");
  // With an extension given, none is appended.
  EXPECT_EQ(runProgram({"ARC.EXE"}, &code), SpawnResult::kNotFound);
}

TEST_F(ProcessTest, ANonExecutableFileIsNotAProgram) {
  d.put("data.com", "not a program");
  setCurrentDrive(3);
  ASSERT_TRUE(changeDirectory("D:\\"));
  // Keeps a host program that happens to be called data from being found instead.
  setenv("PATH", "/nonexistent", 1);
  int code = -1;
  EXPECT_EQ(runProgram({"DATA"}, &code), SpawnResult::kNotFound);
}

TEST_F(ProcessTest, ChildRunsInTheEmulatedCurrentDirectory) {
  d.dir("work");
  setCurrentDrive(3);
  ASSERT_TRUE(changeDirectory("D:\\WORK"));
  int code = -1;
  ASSERT_EQ(runProgram({"sh", "-c", "pwd > where.txt"}, &code), SpawnResult::kRan);
  // Both the place of the file and the path in it show where the child ran.
  EXPECT_EQ(d.get("work/where.txt"), d.host("work") + "\n");
}

}  // namespace
}  // namespace platform
