/*
 * Checks the archiver step from both ends: expandArcCommand on plain strings, and runArchiver
 * through what it leaves behind. A test fills the shared `config` with areas, groups and command
 * templates, calls step() for a pass, then compares the batch file or the recorded argument list,
 * along with the captured console text. Paths on drive C land in a sandbox folder, so the files
 * are real ones. The batch tests set config.arcBatch; the direct tests leave it unset, and the
 * step then runs a small script found through PATH.
 */
#include "output/archiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "testing/blackbox.h"
#include "testing/console_capture.h"

namespace {

using testing_support::crlf;

// The bytes the configuration reader leaves for @archive@ and @extract@.
const std::string kArc = "@\xFD";
const std::string kExt = "@\xFE";

// `flagA` and `written` are independent, so a test can build a group that asks for archiving but
// wrote nothing, or the reverse. An empty `archive` leaves archivePath unassigned instead of
// assigning it "".
FlagGroup group(const std::string& output, const std::string& archive, bool flagA, bool written) {
  FlagGroup g;
  g.flags = GF_SUBJECT;
  if (flagA) g.flags |= GF_ARCHIVE;
  g.outputPath.assign(output);
  if (!archive.empty()) g.archivePath.assign(archive);
  g.written = written ? 1 : 0;
  return g;
}

// An area whose groups each form a chain of their own, unless linked by
// `chain` afterwards.
AreaEntry area(std::vector<FlagGroup> groups) {
  AreaEntry a;
  a.path.assign("C:\\MSG");
  for (size_t i = 0; i < groups.size(); ++i) {
    // A group linked to its own index on both sides is a chain of one. This overwrites any links
    // the caller had set, which is why chain() has to run afterwards.
    groups[i].prevShare = groups[i].nextShare = static_cast<uint8_t>(i);
    a.groups.push_back(std::move(groups[i]));
  }
  return a;
}

// Links the groups at `positions` in the order given, and both ends point to themselves. For {0,
// 1}, group 0 gets prev 0 and next 1, and group 1 gets prev 0 and next 1.
void chain(AreaEntry* a, const std::vector<int>& positions) {
  for (size_t i = 0; i < positions.size(); ++i) {
    FlagGroup& g = a->groups[positions[i]];
    g.prevShare = static_cast<uint8_t>(positions[i > 0 ? i - 1 : 0]);
    g.nextShare = static_cast<uint8_t>(positions[i + 1 < positions.size() ? i + 1 : i]);
  }
}

// A marker is the pair of "@" and its byte. An "@" without such a byte, as in "user@host" or at
// the very end, stays as it is, and so does a marker byte with no "@" before it. In "@" followed
// by the archive marker, the first "@" is kept and the second still opens the marker.
TEST(ExpandArcCommandTest, ReplacesOnlyTheTwoMarkers) {
  FlagGroup g = group("C:\\OUT\\NEWS.TXT", "C:\\ARC\\NEWS", true, true);
  struct Case {
    std::string templ;
    std::string expected;
  } cases[] = {
      {"packer -m " + kArc + " " + kExt, "packer -m C:\\ARC\\NEWS C:\\OUT\\NEWS.TXT"},
      {kExt + kArc, "C:\\OUT\\NEWS.TXTC:\\ARC\\NEWS"},
      {"packer a x.arc", "packer a x.arc"},
      {"mail user@host " + kExt, "mail user@host C:\\OUT\\NEWS.TXT"},
      {"ends with @", "ends with @"},
      {"@", "@"},
      {"@" + kArc, "@C:\\ARC\\NEWS"},
      {"\xFD" + kArc + "\xFE", "\xFD" "C:\\ARC\\NEWS\xFE"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandArcCommand(c.templ.c_str(), g), c.expected) << c.templ;
  }
  EXPECT_EQ(expandArcCommand(nullptr, g), "");
}

// Only the marker disappears; the blanks on either side of it stay, hence the two spaces after
// "x".
TEST(ExpandArcCommandTest, MissingArchivePathExpandsToNothing) {
  FlagGroup g = group("C:\\OUT\\A.TXT", "", true, true);
  EXPECT_EQ(expandArcCommand(("x " + kArc + " " + kExt).c_str(), g), "x  C:\\OUT\\A.TXT");
}

// Runs the step against a sandbox folder that stands for drive C. `config` is global, so it is
// reset both before and after each test to keep areas and templates from leaking into the next
// one.
class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be in place before initDrives() sets up the drives; TearDown removes it
    // and calls initDrives() again so that the sandbox mapping does not outlive the test.
    setenv("QUARLO_DRIVE_C", box_.root().c_str(), 1);
    platform::initDrives();
    resetConfig();
    box_.makeDir("OUT");
    box_.makeDir("ARC");
  }
  void TearDown() override {
    resetConfig();
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
  }

  // Console output of one archiver step.
  static std::string step(uint16_t pass) {
    return testing_support::captureConsole([&] { runArchiver(pass); }).output;
  }

  // An empty `errorTemplate` leaves config.arcError unset, and the batch file then gets no "if
  // errorlevel" lines.
  void batchMode(const std::string& errorTemplate) {
    config.arcBatch.assign("C:\\ARCHIVE.BAT");
    config.archiver.assign("packer -m " + kArc + " " + kExt);
    if (!errorTemplate.empty()) config.arcError.assign(errorTemplate);
  }

  testing_support::Sandbox box_;
};

bool has(const std::string& output, const std::string& text) {
  return output.find(text) != std::string::npos;
}

// How often the status message `message` (status character first) shows
// on the console.
int logged(const std::string& output, const std::string& message) {
  // Only the first character and the end of a line are compared, so what the log prints between
  // them does not matter. "!Archiver returned errorlevel 3!" matches a line that starts with "!"
  // and ends in " QUAR Archiver returned errorlevel 3!".
  const std::string tail = " QUAR " + message.substr(1);
  int count = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline is still counted; `start` then passes the end of the output
    // and the loop stops.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // The length test must come before compare(): for a line shorter than the tail the subtraction
    // would wrap around, and compare() throws on a position past the end.
    if (!line.empty() && line[0] == message[0] && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// Written state and flag A are taken over the whole chain: group 0 supplies the one and group 1
// the other, together with its archive path, giving one command. Chains do not reach across areas,
// so the second area's group gets a command of its own for the same file.
TEST_F(ArchiverTest, BatchHoldsOneCommandPerArchivedChainOfEachArea) {
  batchMode("echo failed " + kExt);
  // Area 1: groups 0 and 1 share A.TXT; only 0 wrote, only 1 has flag A.
  // Group 2 has flag A but wrote nothing.
  AreaEntry first = area({group("C:\\OUT\\A.TXT", "", false, true),
                          group("C:\\OUT\\A.TXT", "C:\\ARC\\ONE", true, false),
                          group("C:\\OUT\\B.TXT", "C:\\ARC\\B", true, false)});
  chain(&first, {0, 1});
  // Area 2 names the same file with flag A of its own.
  AreaEntry second = area({group("C:\\OUT\\A.TXT", "C:\\ARC\\TWO", true, true)});
  config.areas.push_back(std::move(first));
  config.areas.push_back(std::move(second));

  std::string out = step(1);

  EXPECT_EQ(box_.read("ARCHIVE.BAT"),
            crlf("echo off\n"
                 "packer -m C:\\ARC\\ONE C:\\OUT\\A.TXT\n"
                 "if errorlevel 1 echo failed C:\\OUT\\A.TXT\n"
                 "packer -m C:\\ARC\\TWO C:\\OUT\\A.TXT\n"
                 "if errorlevel 1 echo failed C:\\OUT\\A.TXT\n"));
  EXPECT_EQ(logged(out, ":Cmd: `packer -m C:\\ARC\\ONE C:\\OUT\\A.TXT'"), 1) << out;
  EXPECT_EQ(logged(out, ":Cmd: `packer -m C:\\ARC\\TWO C:\\OUT\\A.TXT'"), 1) << out;
  EXPECT_FALSE(has(out, "C:\\ARC\\B")) << out;
}

TEST_F(ArchiverTest, LaterPassAppendsWithoutSecondEchoOffNorErrorLines) {
  batchMode("");
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, true)}));
  step(1);
  // The next pass has its own areas; one that wrote nothing adds nothing.
  config.areas.clear();
  config.areas.push_back(area({group("C:\\OUT\\C.TXT", "C:\\ARC\\C", true, true),
                               group("C:\\OUT\\D.TXT", "C:\\ARC\\D", true, false)}));
  step(2);

  EXPECT_EQ(box_.read("ARCHIVE.BAT"), "echo off\r\n"
                                      "packer -m C:\\ARC\\A C:\\OUT\\A.TXT\r\n"
                                      "packer -m C:\\ARC\\C C:\\OUT\\C.TXT\r\n");
}

// "echo off" comes from opening the batch file on the first pass, so it is there even when no
// group has anything to archive.
TEST_F(ArchiverTest, PassWithNothingWrittenLeavesOnlyEchoOff) {
  batchMode("echo failed");
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, false)}));
  std::string out = step(1);
  EXPECT_EQ(box_.read("ARCHIVE.BAT"), "echo off\r\n");
  EXPECT_FALSE(has(out, ":Cmd:")) << out;
}

TEST_F(ArchiverTest, FlagAWithoutArchiverEndsTheStepAtTheFirstSuchGroup) {
  config.arcBatch.assign("C:\\ARCHIVE.BAT");
  // Nothing was written, yet the first group with flag A stops the step.
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, false),
                               group("C:\\OUT\\B.TXT", "C:\\ARC\\B", true, false)}));
  config.areas.push_back(area({group("C:\\OUT\\C.TXT", "C:\\ARC\\C", true, true)}));
  std::string out = step(1);

  EXPECT_EQ(logged(out, "!No archiving program specified, yet 'A' flag used!"), 1) << out;
  EXPECT_EQ(box_.read("ARCHIVE.BAT"), "echo off\r\n");
  // The second area was never reached.
  EXPECT_EQ(config.areas[1].groups[0].written, 1);
}

// SetUp makes OUT and ARC but not NODIR, so the open fails. The group itself is ready for
// archiving, so only the failed open can account for the missing command.
TEST_F(ArchiverTest, BatchFileThatCannotBeOpenedArchivesNothing) {
  config.arcBatch.assign("C:\\NODIR\\ARCHIVE.BAT");
  config.archiver.assign("packer " + kExt);
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, true)}));
  std::string out = step(1);
  EXPECT_EQ(logged(out, "!Error opening `C:\\NODIR\\ARCHIVE.BAT' for write!"), 1) << out;
  EXPECT_FALSE(has(out, ":Cmd:")) << out;
}

TEST_F(ArchiverTest, FailedBatchWritesAreReported) {
  struct stat st;
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  // On /dev/full opening succeeds and writing fails for lack of space, which tells this case apart
  // from the failed open above. The link gives the device a name on drive C.
  ASSERT_EQ(symlink("/dev/full", box_.path("FULL.BAT").c_str()), 0);
  config.arcBatch.assign("C:\\FULL.BAT");
  config.archiver.assign("packer " + kExt);
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, true)}));
  std::string out = step(1);
  EXPECT_EQ(logged(out, "!Error writing `C:\\FULL.BAT'!"), 1) << out;
}

TEST_F(ArchiverTest, OverlongCommandIsRefusedNotCut) {
  batchMode("");
  // The fixed part is 26 characters, so 229 letters F make a command of exactly 255 and 230
  // letters L make one of 256. The third group shows that a refusal does not stop the groups after
  // it.
  const size_t fixedPart = std::string("packer -m C:\\ARC\\A C:\\OUT\\").size();
  const std::string outFits = "C:\\OUT\\" + std::string(255 - fixedPart, 'F');
  const std::string outLong = "C:\\OUT\\" + std::string(256 - fixedPart, 'L');
  config.areas.push_back(area({group(outFits, "C:\\ARC\\A", true, true),
                               group(outLong, "C:\\ARC\\A", true, true),
                               group("C:\\OUT\\B.TXT", "C:\\ARC\\B", true, true)}));
  std::string out = step(1);

  std::string fitting = "packer -m C:\\ARC\\A " + outFits;
  ASSERT_EQ(fitting.size(), 255u);
  EXPECT_EQ(box_.read("ARCHIVE.BAT"), crlf("echo off\n" + fitting +
                                           "\n"
                                           "packer -m C:\\ARC\\B C:\\OUT\\B.TXT\n"));
  EXPECT_TRUE(logged(out, "!Archiver command for `" + outLong + "' too long; not archived!") == 1)
      << out;
}

// The archiver command has only 31 characters and would fit, but the error command comes to 250 +
// 1 + 12 = 263. Neither line is written, so the batch never holds a command without its error
// line.
TEST_F(ArchiverTest, OverlongErrorCommandRefusesTheWholeEntry) {
  batchMode(std::string(250, 'e') + " " + kExt);
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, true)}));
  std::string out = step(1);
  EXPECT_EQ(box_.read("ARCHIVE.BAT"), "echo off\r\n");
  EXPECT_TRUE(has(out, "too long; not archived!")) << out;
}

// Direct mode: a recording archiver on PATH.
class DirectArchiverTest : public ArchiverTest {
 protected:
  // The script appends each argument it receives on a line of its own and exits with 3. A run can
  // therefore be seen twice over: in args.txt and in the errorlevel message.
  void SetUp() override {
    ArchiverTest::SetUp();
    const char* path = getenv("PATH");
    // getenv() returns null when PATH is unset, and a std::string must not be built from a null
    // pointer.
    savedPath_ = path ? path : "";
    box_.makeDir("bin");
    box_.write("bin/recarg", "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" >> '" + box_.path("args.txt") + "'\n"
                             "exit 3\n");
    // Without the execute bits the script could not be started through PATH.
    chmod(box_.path("bin/recarg").c_str(), 0755);
    setenv("PATH", (box_.path("bin") + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    ArchiverTest::TearDown();
  }
  std::string savedPath_;
};

// Tab, repeated blanks and newline all separate words. The quoting-sensitive words arrive
// unchanged, "$(touch pwned)" as two of them, and the drive C paths arrive as host paths.
TEST_F(DirectArchiverTest, RunsTheWordsWithoutAShellAndReportsTheErrorlevel) {
  box_.write("OUT/NEWS.TXT", "x");
  config.archiver.assign("recarg\t-m  " + kArc + "\n" + kExt + " a;b $(touch pwned) *");
  config.areas.push_back(area({group("C:\\OUT\\NEWS.TXT", "C:\\ARC\\NEWS", true, true)}));
  std::string out = step(1);

  // Uses has() because the command contains a newline, and logged() compares one console line at a
  // time.
  EXPECT_TRUE(has(out, "QUAR Executing `recarg\t-m  C:\\ARC\\NEWS\nC:\\OUT\\NEWS.TXT a;b")) << out;
  EXPECT_EQ(logged(out, "!Archiver returned errorlevel 3!"), 1) << out;
  EXPECT_EQ(box_.read("args.txt"), "-m\n" + box_.path("ARC/NEWS") + "\n" +
                                       box_.path("OUT/NEWS.TXT") +
                                       "\n"
                                       "a;b\n$(touch\npwned)\n*\n");
  EXPECT_FALSE(box_.exists("pwned"));
  EXPECT_FALSE(box_.exists("bin/pwned"));
}

// The archiver is often the one that makes the archive's folder, so a path
// into a folder that does not exist yet is still a host path for it.
TEST_F(DirectArchiverTest, PathsIntoFoldersNotMadeYetReachTheArchiverAsHostPaths) {
  box_.write("OUT/NEWS.TXT", "x");
  // "C:\\arc" differs in case from the folder ARC made by SetUp and is expected to resolve to it,
  // while the parts that do not exist yet keep their spelling.
  config.archiver.assign("recarg " + kArc + " " + kExt + " C:\\arc\\NEW\\LIST C:\\OUT\\nope.txt");
  config.areas.push_back(
      area({group("C:\\OUT\\NEWS.TXT", "C:\\PACKS\\DAILY\\NEWS", true, true)}));
  std::string out = step(1);
  EXPECT_EQ(logged(out, "!Archiver returned errorlevel 3!"), 1) << out;
  EXPECT_EQ(box_.read("args.txt"), box_.path("PACKS/DAILY/NEWS") + "\n" +
                                       box_.path("OUT/NEWS.TXT") + "\n" +
                                       box_.path("ARC/NEW/LIST") + "\n" +
                                       box_.path("OUT/nope.txt") + "\n");
}

// Two "not found" messages, one for each group, and the "Executing" line for B.TXT show that the
// first failure did not end the step.
TEST_F(DirectArchiverTest, EveryFailureIsReportedAndTheStepGoesOn) {
  config.archiver.assign("nosuchpacker " + kExt);
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, true),
                               group("C:\\OUT\\B.TXT", "C:\\ARC\\B", true, true)}));
  std::string out = step(1);
  EXPECT_EQ(logged(out, "!Check your PATH; Archiver not found!"), 2) << out;
  EXPECT_EQ(logged(out, ":Executing `nosuchpacker C:\\OUT\\B.TXT'"), 1) << out;
}

TEST_F(DirectArchiverTest, CommandWithTooManyWordsIsRefused) {
  std::string words = "recarg";
  // Adds 63 words to "recarg", which makes 64, one over kMaxArcWords. The text is only 132
  // characters long, so it is the word count that refuses it, not the length.
  for (int i = 1; i < 64; ++i) words += " w";
  config.archiver.assign(words);
  config.areas.push_back(area({group("C:\\OUT\\A.TXT", "C:\\ARC\\A", true, true)}));
  std::string out = step(1);
  EXPECT_TRUE(logged(out, "!Archiver command for `C:\\OUT\\A.TXT' too long; not archived!") == 1)
      << out;
  EXPECT_FALSE(box_.exists("args.txt"));

  // One word fewer is run.
  config.archiver.assign(words.substr(0, words.size() - 2));
  // The same group goes through a second step, so it is marked as written again first; a group
  // that wrote nothing would not be archived.
  config.areas[0].groups[0].written = 1;
  out = step(1);
  EXPECT_EQ(logged(out, "!Archiver returned errorlevel 3!"), 1) << out;
  EXPECT_TRUE(box_.exists("args.txt"));
}

}  // namespace
