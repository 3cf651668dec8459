// Black-box tests of the run driver: the binary runs in a temporary
// directory mapped as drive C:.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "testing/blackbox.h"

using testing_support::crlf;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

const char kBanner[] =
    "\nQUARLO 1.10  Topical message searching and extraction system\n"
    "Written and maintained by the Quarlo developers.\n\n";

const char kUsage[] =
    "Command Format:\n\n"
    "Quarlo [[/X]...]\n\n"
    "If no configuration file is specified, then Quarlo will use QUARLO.CFG\n"
    "by default.\n"
    "An area path that starts with # names a JAM base, with $ an indexed base.\n"
    "With /N, Quarlo shows what it would do and changes nothing on disk.\n";

// A status line as the console shows it.
std::string statusPattern(char status, const std::string& text) {
  std::string escaped = std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  return std::string("\\") + status + " \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) " +
         "\\d\\d:\\d\\d:\\d\\d QUAR " + escaped;
}

bool endsWithEndLine(const std::string& out) {
  return std::regex_search(out, std::regex(statusPattern('+', "end, Quarlo v1.10") + "\n\n$"));
}

class DriverTestBase : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return box.run(quarloBinary(), args, env);
  }
  Sandbox box;
};

using DriverTest = DriverTestBase;

TEST_F(DriverTest, UsageCasesEndWithCodeOneAndTheEndLine) {
  struct Case {
    std::vector<std::string> args;
    std::string before;  // what stands between the banner and the usage text
  } cases[] = {
      {{"/?"}, ""},
      {{"-?"}, ""},
      {{"foo"}, ""},
      {{"/q"}, "Invalid command-line option: `/Q'!\n\n"},
      {{"/"}, "Invalid command-line option: `/'!\n\n"},
      {{"/T", "-x"}, "Invalid command-line option: `-X'!\n\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.exitCode, 1);
    std::string expected = std::string(kBanner) + c.before + kUsage;
    ASSERT_EQ(r.output.substr(0, expected.size()), expected);
    EXPECT_TRUE(endsWithEndLine(r.output)) << r.output;
    EXPECT_EQ(r.output.find("begin"), std::string::npos);
  }
}

TEST_F(DriverTest, RunWithoutAreasShowsBeginMemoryAndEndLines) {
  box.write("QUARLO.CFG", crlf("divider ====\n"));
  RunResult r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, sizeof kBanner - 1), kBanner);
  std::regex lines(statusPattern('+', "begin, Quarlo v1.10") + "\n" +
                   statusPattern('#', "Available memory: ") + "\\d+\n" +
                   statusPattern('+', "end, Quarlo v1.10") + "\n\n$");
  EXPECT_TRUE(std::regex_search(r.output, lines)) << r.output;
}

TEST_F(DriverTest, FWithoutTodayOrYesterdayWarnsAndGoesOn) {
  box.write("QUARLO.CFG", crlf("skipblank\n"));
  for (const char* arg : {"/F", "-f"}) {
    RunResult r = run({arg});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find(
                  "Warning!  -F has no effect if not used in conjunction with -T or -Y!\n"),
              std::string::npos);
    EXPECT_TRUE(endsWithEndLine(r.output));
  }
  RunResult quiet = run({"/T", "/F"});
  EXPECT_EQ(quiet.output.find("Warning!"), std::string::npos);
}

TEST_F(DriverTest, DateDebuggingIsAnnounced) {
  box.write("QUARLO.CFG", crlf("skipblank\n"));
  RunResult r = run({"/d"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("Date debugging mode on!\n\n"), std::string::npos);
}

TEST_F(DriverTest, OptionCNamesTheConfigurationFile) {
  box.write("MY.CFG", crlf("log C:\\Q.LOG\n"));
  EXPECT_EQ(run({"/CMY.CFG"}).exitCode, 0);
  EXPECT_TRUE(box.exists("Q.LOG"));
  box.remove("Q.LOG");
  EXPECT_EQ(run({"/cMY"}).exitCode, 0);  // MY does not exist, MY.CFG does
  EXPECT_TRUE(box.exists("Q.LOG"));
}

TEST_F(DriverTest, OverLongConfigurationNameIsRefused) {
  RunResult r = run({"/C" + std::string(200, 'X')});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("Configuration file name too long"), std::string::npos);
  EXPECT_TRUE(endsWithEndLine(r.output));
}

TEST_F(DriverTest, LogLinesAreWrittenInTheLineFormatWithCrLf) {
  box.write("QUARLO.CFG", crlf("log C:\\QUARLO.LOG\n"));
  box.write("QUARLO.LOG", "old line\r\n");
  ASSERT_EQ(run({}).exitCode, 0);
  std::string log = box.read("QUARLO.LOG");
  std::regex expected("^old line\r\n" + statusPattern('+', "begin, Quarlo v1.10") + "\r\n" +
                      statusPattern('#', "Available memory: ") + "\\d+\r\n" +
                      statusPattern('+', "end, Quarlo v1.10") + "\r\n\r\n$");
  EXPECT_TRUE(std::regex_search(log, expected)) << log;
}

TEST_F(DriverTest, ErrorBeforeTheLogOpensLeavesOnlyTheEndLineInIt) {
  box.write("QUARLO.CFG", crlf("log C:\\QUARLO.LOG\narea C:\\NOWHERE\n\n@undefined@\n"));
  RunResult r = run({});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  std::string log = box.read("QUARLO.LOG");
  EXPECT_TRUE(std::regex_match(log, std::regex(statusPattern('+', "end, Quarlo v1.10") +
                                               "\r\n\r\n")))
      << log;
}

TEST_F(DriverTest, LogThatCannotBeOpenedEndsWithCodeFour) {
  box.write("QUARLO.CFG", crlf("log C:\\NODIR\\QUARLO.LOG\n"));
  RunResult r = run({});
  EXPECT_EQ(r.exitCode, 4);
  const std::string message = "Fatal error opening Quarlo log file!\n";
  size_t first = r.output.find(message);
  ASSERT_NE(first, std::string::npos) << r.output;
  EXPECT_NE(r.output.find(message, first + message.size()), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("end, Quarlo"), std::string::npos);
}

TEST_F(DriverTest, MemoryTooSmallForTheTextBufferEndsWithCodeThree) {
  box.write("QUARLO.CFG", crlf("skipblank\n"));
  RunResult r = run({}, {"QUARLO_MEMORY=18000"});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(statusPattern('!', "Ran out of memory!") +
                                                     "\n\n")));
  EXPECT_TRUE(endsWithEndLine(r.output));
}

// Ctrl-Break while the run waits for its configuration (a named pipe that
// nobody writes): the program ends at once with code 0, without the end line
// and without removing anything.
TEST(DriverBreak, SigintEndsTheRunWithCodeZeroAndNoEndLine) {
  Sandbox box;
  std::string fifo = box.path("QUARLO.CFG");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string outPath = box.path("out.txt");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    if (chdir(box.root().c_str()) != 0) _exit(126);
    setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
    execl(quarloBinary(), quarloBinary(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the program blocks opening the pipe (system call openat).
  std::string syscallFile = "/proc/" + std::to_string(pid) + "/syscall";
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked; ++i) {
    std::ifstream in(syscallFile);
    std::string number;
    in >> number;
    blocked = number == "257";
    if (!blocked) usleep(5000);
  }
  ASSERT_TRUE(blocked);
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(box.read("out.txt").find("end, Quarlo"), std::string::npos);
}

// The archiver batch file: written at the end of a pass, left in place after
// a normal end, removed by an error exit and by the first pass of the next run.
TEST_F(DriverTest, ArchiverBatchFileLivesUntilTheNextRunOrAnError) {
  box.makeDir("MSG");
  box.makeDir("OUT");
  RunResult added = box.run(testing_support::qmsgBinary(), {"add", "C:\\MSG"}, {},
                            R"({"from": "A", "to": "B", "subject": "news today", "text": "x\r"})");
  ASSERT_EQ(added.exitCode, 0) << added.output << added.errors;
  const std::string settings =
      "arcbatch C:\\ARC.BAT\narcerror echo failed\narchiver packer a @archive@ @extract@\n";
  box.write("QUARLO.CFG", crlf(settings + "area C:\\MSG\nSA \"news\" C:\\OUT\\NEWS.TXT C:\\ARC\\NEWS\n"));
  RunResult r = run({});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Cmd: `packer a C:\\Arc\\News C:\\Out\\News.Txt'"), std::string::npos)
      << r.output;
  EXPECT_EQ(box.read("ARC.BAT"),
            "echo off\r\npacker a C:\\Arc\\News C:\\Out\\News.Txt\r\nif errorlevel 1 echo failed\r\n");

  // The next run starts the file afresh.
  ASSERT_EQ(run({}).exitCode, 0);
  EXPECT_EQ(box.read("ARC.BAT"),
            "echo off\r\npacker a C:\\Arc\\News C:\\Out\\News.Txt\r\nif errorlevel 1 echo failed\r\n");

  // An error exit removes it.
  box.write("QUARLO.CFG", crlf(settings + "log @nosuch@\n"));
  EXPECT_EQ(run({}).exitCode, 2);
  EXPECT_FALSE(box.exists("ARC.BAT"));
}

// Option P: the compiled configuration is built from the text, used while it
// is not older than the text, rebuilt when it is, and never left behind
// half-built by a run that ends in an error.
class CompiledRunTest : public DriverTestBase {
 protected:
  void setMtime(const std::string& name, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, box.path(name).c_str(), times, 0), 0);
  }
};

TEST_F(CompiledRunTest, BuiltThenUsedWhileCurrentThenRebuilt) {
  box.write("QUARLO.CFG", crlf("skipblank\n"));
  ASSERT_EQ(run({"/P"}).exitCode, 0);
  ASSERT_TRUE(box.exists("QUARLO.DAT"));
  EXPECT_EQ(box.read("QUARLO.DAT").substr(0, 27), "Quarlo Version 3 Data File\x1a");

  // The text now names a log, but the compiled file is as new: it is used.
  box.write("QUARLO.CFG", crlf("log C:\\Q.LOG\n"));
  setMtime("QUARLO.CFG", 1700000000);
  setMtime("QUARLO.DAT", 1700000000);
  ASSERT_EQ(run({"/P"}).exitCode, 0);
  EXPECT_FALSE(box.exists("Q.LOG"));

  // A text newer than the compiled file is read, and the file rebuilt.
  setMtime("QUARLO.DAT", 1699999990);
  ASSERT_EQ(run({"/P"}).exitCode, 0);
  EXPECT_TRUE(box.exists("Q.LOG"));
  box.remove("Q.LOG");
  ASSERT_EQ(run({"/P"}).exitCode, 0);
  EXPECT_TRUE(box.exists("Q.LOG"));
}

TEST_F(CompiledRunTest, ErrorWhileRebuildingLeavesNoCompiledFile) {
  box.write("QUARLO.CFG", crlf("skipblank\n"));
  ASSERT_EQ(run({"/P"}).exitCode, 0);
  setMtime("QUARLO.DAT", 1600000000);
  box.write("QUARLO.CFG", crlf("log @nosuch@\n"));
  RunResult r = run({"/P"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_FALSE(box.exists("QUARLO.DAT"));
}

}  // namespace
