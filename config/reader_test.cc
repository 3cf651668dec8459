/*
 * Checks the configuration reader at two levels. The first part calls readConfiguration in this
 * process and inspects the global config, the captured console text and the stop code. The second
 * part runs the built program on a sandbox file and looks at its output and exit code. Both depend
 * on process-wide state: the environment variables must be set before the drives and the data
 * space are set up again, and config must be reset between unrelated texts. The multipass tests
 * skip that reset on purpose, because the second read resumes from what the first one left in
 * config.
 */
#include "config/reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config/model.h"
#include "status/exit.h"
#include "platform/data_space.h"
#include "platform/drives.h"
#include "testing/blackbox.h"
#include "testing/console_capture.h"

using testing_support::crlf;
using testing_support::Sandbox;

namespace {

// Expected after the message for a configuration file that cannot be opened, so a change to the
// program's usage text must be repeated here and in the black-box test for the missing file.
const char kUsage[] =
    "Command Format:\n\n"
    "Quarlo [[/X]...]\n\n"
    "If no configuration file is specified, then Quarlo will use QUARLO.CFG\n"
    "by default.\n"
    "An area path that starts with # names a JAM base, with $ an indexed base.\n"
    "With /N, Quarlo shows what it would do and changes nothing on disk.\n";

using Outcome = testing_support::Captured;

// Maps drive C to the sandbox root, so `C:\Q.CFG` in a test is the file Q.CFG that box writes, and
// `C:\MSG\TECH` and `C:\MSG\NET` are directories that exist. Tests may name these two as areas
// without causing a "does not exist" message.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before initDrives, which would otherwise set up the drives without the sandbox
    // mapping.
    setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
    unsetenv("QUARLO_MEMORY");
    platform::initDrives();
    resetConfig();
    platform::resetDataSpace();
    // Assigned after resetConfig, the order fresh() and startRun() keep too, so that the reset
    // cannot undo it.
    config.configPath = "C:\\Q.CFG";
    box.makeDir("MSG/TECH");
    box.makeDir("MSG/NET");
  }
  // Clears the variables first and then sets up drives and data space again, so that the next test
  // does not inherit this sandbox or a reduced memory size.
  void TearDown() override {
    resetConfig();
    unsetenv("QUARLO_MEMORY");
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
    platform::resetDataSpace();
  }

  // Runs the reader once on what the file holds now.
  Outcome readAgain() { return testing_support::captureConsole(readConfiguration); }
  // Writes `text` as the configuration (LF -> CR LF) and reads it.
  Outcome read(const std::string& text) {
    // Leaves config as it is, so settings from an earlier read carry over; use fresh() where that
    // would matter.
    box.write("Q.CFG", crlf(text));
    return readAgain();
  }
  // A fresh run on another text.
  Outcome fresh(const std::string& text) {
    // Drops macros, areas and the line count of the previous text. The data space is not set up
    // again here, so a size chosen by the test stays in force.
    resetConfig();
    config.configPath = "C:\\Q.CFG";
    return read(text);
  }

  Sandbox box;
};

std::string invalid(const char* noun, int line) {
  return std::string("Error!  Invalid ") + noun + " in line " + std::to_string(line) +
         " of configuration file!\n";
}
// The noun opens the sentence here, so callers pass it with a capital letter, unlike the nouns for
// invalid().
std::string tooLong(const char* noun, int line) {
  return std::string("Error!  ") + noun + " is too long in line " + std::to_string(line) +
         " of configuration file!\n";
}

// ---- verbs -----------------------------------------------------------------

TEST_F(ReaderTest, SettingVerbs) {
  struct Case {
    std::string text;
    std::string output;
    int code;
    std::function<bool()> holds;
  } cases[] = {
      {"log C:\\Q.LOG\n", "", -1, [] { return config.logFile.view() == "C:\\Q.LOG"; }},
      {"LOG  two  words \n", "", -1, [] { return config.logFile.view() == "two  words "; }},
      {"log\n", invalid("logfile", 1), -1, [] { return config.logFile.empty(); }},
      {"log " + std::string(119, 'x') + "\n", "", -1, [] { return config.logFile.size() == 119; }},
      {"log " + std::string(120, 'x') + "\n", tooLong("Logfile name", 1), 2, [] { return true; }},
      {"archiver PKZIP -a\n", "", -1, [] { return config.archiver.view() == "PKZIP -a"; }},
      {"archiver\n", invalid("archiver", 1), -1, [] { return true; }},
      {"archiver " + std::string(120, 'x') + "\n", tooLong("Archiver name", 1), 2, [] { return true; }},
      {"arcbatch C:\\ARC.BAT\n", "", -1, [] { return config.arcBatch.view() == "C:\\ARC.BAT"; }},
      {"ArcBatch\n", invalid("archiver batchfile", 1), -1, [] { return true; }},
      {"arcbatch " + std::string(120, 'x') + "\n", tooLong("Archiver batchfile", 1), 2, [] { return true; }},
      {"arcerror ECHO bad\n", "", -1, [] { return config.arcError.view() == "ECHO bad"; }},
      {"arcerror\n", invalid("archiver error command", 1), -1, [] { return true; }},
      {"arcerror " + std::string(120, 'x') + "\n", tooLong("Archiver error command", 1), 2, [] { return true; }},
      {"divider ===\n", "", -1, [] { return config.divider.view() == "==="; }},
      {"divider " + std::string(79, '=') + "\n", "", -1, [] { return config.divider.size() == 79; }},
      {"divider " + std::string(80, '=') + "\n", tooLong("Message divider", 1), 2, [] { return true; }},
      {"\ndivider\n", invalid("message divider", 2), -1, [] { return true; }},
      {"local redate\n", "", -1, [] { return config.localMode == LOCAL_REDATE; }},
      {"local NONE extra\n", "", -1, [] { return config.localMode == LOCAL_NONE; }},
      {"local none\nlocal Import\n", "", -1, [] { return config.localMode == LOCAL_IMPORT; }},
      {"local sometimes\n", invalid("verb", 1), -1, [] { return config.localMode == LOCAL_IMPORT; }},
      {"origin none\n", "", -1, [] { return config.originNoScan == 1 && config.originNoPrint == 1; }},
      {"origin NoScan\n", "", -1, [] { return config.originNoScan == 1 && config.originNoPrint == 0; }},
      {"origin noprint\n", "", -1, [] { return config.originNoScan == 0 && config.originNoPrint == 1; }},
      {"origin none\norigin all\n", "", -1, [] { return config.originNoScan == 0 && config.originNoPrint == 0; }},
      {"origin\n", invalid("verb", 1), -1, [] { return true; }},
      {"skipblank whatever\n", "", -1, [] { return config.skipBlank == 1; }},
      {"multipass 30000\n", "", -1, [] { return config.multiPassMemory == 30000; }},
      {"multipass 65537\n", "", -1, [] { return config.multiPassMemory == 1; }},
      {"multipass 0\n", invalid("MultiPass memory value", 1), -1, [] { return config.multiPassMemory == 0; }},
      {"multipass\n", invalid("MultiPass memory value", 1), -1, [] { return true; }},
      {"arch x\n", invalid("verb", 1), -1, [] { return config.archiver.empty(); }},
      {"logfile x\n", invalid("verb", 1), -1, [] { return config.logFile.empty(); }},
      {"; comment\n\n   \nzzz\n", invalid("verb", 4), -1, [] { return config.lineNumber == 5; }},
      {"log A\nlog B\n", "", -1, [] { return config.logFile.view() == "B"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row needs its own reset: without it, the row that sets only noscan would still see the
    // noprint flag from the row before.
    Outcome o = fresh(c.text);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.code, c.code);
    // Evaluated after the read, since the condition looks at the global config. Rows with nothing
    // further to check simply return true.
    EXPECT_TRUE(c.holds());
  }
}

// ---- the file and its lines ----------------------------------------------------

TEST_F(ReaderTest, OpeningTriesTheCfgExtension) {
  // The file exists only with the extension while the path is given without it, so a successful
  // read proves the second attempt at opening.
  box.write("MY.CFG", crlf("log FOUND\n"));
  config.configPath = "C:\\MY";
  Outcome o = readAgain();
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(config.logFile.view(), "FOUND");

  // Neither name exists now. The message quotes the path as it was given, without the extension
  // that was tried.
  config.configPath = "C:\\NOPE";
  o = readAgain();
  EXPECT_EQ(o.code, EXIT_USAGE);
  EXPECT_EQ(o.output, std::string("Error opening configuration file `C:\\NOPE' for read!\n\n") + kUsage);
}

TEST_F(ReaderTest, LineRules) {
  // A last line without a line end is not handled.
  box.write("Q.CFG", crlf("log A\n") + "log B");
  // The file was written directly, because the text must keep its last line without a line end;
  // SetUp has already prepared config.
  Outcome o = readAgain();
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(config.logFile.view(), "A");

  // 0x1A ends the file.
  resetConfig();
  // The reset also removes the log name A from the first case, so that finding A again shows that
  // this file was read.
  config.configPath = "C:\\Q.CFG";
  box.write("Q.CFG", crlf("log A\n") + "\x1a" + crlf("log B\n"));
  o = readAgain();
  EXPECT_EQ(config.logFile.view(), "A");

  // 252 characters and the line end fit; 253 do not.
  o = fresh(";" + std::string(251, 'c') + "\n");
  // The semicolon and 251 characters make 252, or 254 bytes with CR LF.
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.output, "");
  o = fresh("\n;" + std::string(252, 'c') + "\n");
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output,
            "Error!  Either configuration file line 2 isn't terminated with a CR/LF\n"
            "pair, or the line was longer than 255 characters!\n");
}

TEST_F(ReaderTest, CommentsAndTrailingBlanks) {
  // Trailing spaces belong to the value unless a comment follows; then the spaces before the
  // semicolon go, but a tab stops the trimming. `NAME`, tab, space, semicolon therefore leaves
  // `NAME` and the tab. A backslash before a semicolon keeps it from starting a comment, and the
  // backslash itself stays in the value.
  struct Case {
    const char* text;
    const char* logFile;
  } cases[] = {
      {"log NAME   \n", "NAME   "},
      {"log NAME   ; the log\n", "NAME"},
      {"log NAME\t ; tabs stay\n", "NAME\t"},
      {"log A\\;B\n", "A\\;B"},
      {"log A\\;B;C\n", "A\\;B"},
      {";log X\nlog Y\n", "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = fresh(c.text);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(config.logFile.view(), c.logFile);
  }
}

// ---- macros ------------------------------------------------------------

TEST_F(ReaderTest, MacroExpansion) {
  // Names are matched without regard to case, and a macro's value may use macros defined above it.
  // The archiver line treats archive, extract and unknown names differently from other lines.
  Outcome o = fresh(
      "macro HOME C:\\MSG\n"
      "macro tech @Home@\\TECH\n"
      "log a@@b\n"
      "archiver PACKER a @archive@ @extract@ @nosuch@\n"
      "area @home@\\TECH\n");
  EXPECT_EQ(o.output, "");
  ASSERT_EQ(config.macros.size(), 2u);
  // The name was written as HOME; it is stored with only its first letter in upper case.
  EXPECT_EQ(config.macros[0].name.view(), "Home");
  EXPECT_EQ(config.macros[1].value.view(), "C:\\MSG\\TECH");
  // A doubled at-sign stands for one literal at-sign.
  EXPECT_EQ(config.logFile.view(), "a@b");
  // On an archiver line, archive and extract become two-byte marks, an at-sign followed by 0xFD or
  // 0xFE. The unknown nosuch expands to nothing without a message, which leaves only the space
  // that stood before it.
  EXPECT_EQ(config.archiver.view(), "PACKER a @\xFD @\xFE ");
  ASSERT_EQ(config.areas.size(), 1u);
  EXPECT_EQ(config.areas[0].path.view(), "C:\\MSG\\TECH");

  // The same unknown name on another verb's line stops the reader.
  o = fresh("log x @nosuch@\n");
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output, "Error!  Undefined macro 'nosuch' in line 1 of configuration file!\n");
  // A reference without its closing at-sign runs to the end of the line.
  o = fresh("\nlog @archive\n");
  // The name archive is special only on the archiver line, so here it counts as undefined.
  EXPECT_EQ(o.output, "Error!  Undefined macro 'archive' in line 2 of configuration file!\n");
  // Inserted values are not expanded again.
  o = fresh("macro A @@B@@\nmacro B x\nlog @a@\n");
  EXPECT_EQ(o.output, "");
  // The doubled at-signs were reduced when A was defined, so its value is @B@. A second expansion
  // would have given x.
  EXPECT_EQ(config.logFile.view(), "@B@");
}

TEST_F(ReaderTest, MacroDefinitions) {
  std::string many;
  // Fills the table with m0 to m63, exactly the maximum of 64, one per line.
  for (int i = 0; i < 64; ++i) many += "macro m" + std::to_string(i) + " v\n";
  struct Case {
    std::string text;
    std::string output;
    int code;
  } cases[] = {
      {"macro X one\nmacro x two\nlog @X@\n", "", -1},
      {many, "", -1},
      {many + "macro M0 again\n", "", -1},
      {many + "macro extra v\n", "Too many macros in line 65 of configuration file!  (Max 64)\n", 2},
      {"macro Archive x\n",
       "Error on line 1 of configuration file!  You cannot use `archive'\n"
       "or `extract' as a macro name!\n",
       2},
      {"macro EXTRACT x\n",
       "Error on line 1 of configuration file!  You cannot use `archive'\n"
       "or `extract' as a macro name!\n",
       2},
      {"macro " + std::string(59, 'n') + " v\n", "", -1},
      {"macro " + std::string(60, 'n') + " v\n", tooLong("Macro name", 1), 2},
      {"macro EMPTY\n", invalid("macro", 1), -1},
      {"macro\n", invalid("macro", 1), -1},
      {"area C:\\MSG\\TECH\n\nmacro X y\n",
       "Error on line 3 of configuration file!  Macros must be defined before\n"
       "the first Area/NetArea/EchoArea verb!\n",
       2},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, since some of the texts hold more than 64 lines.
    SCOPED_TRACE(c.text.substr(0, 40));
    Outcome o = fresh(c.text);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.code, c.code);
  }
  fresh("macro X one\nmacro x two\nlog @X@\n");
  // A second definition replaces the first instead of adding an entry behind it.
  ASSERT_EQ(config.macros.size(), 1u);
  EXPECT_EQ(config.logFile.view(), "two");
  // A macro without a value is reported as invalid and yet defined, with an empty value, so the
  // later reference is no error.
  fresh("macro EMPTY\nlog a@empty@b\n");
  EXPECT_EQ(config.logFile.view(), "ab");
}

TEST_F(ReaderTest, ExpandedLinesLongerThanTheLineBufferAreRefused) {
  const std::string value(200, 'v');
  Outcome o = fresh("macro BIG " + value + "\nmacro ONE @big@\nmacro TWO @big@@big@\n");
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output,
            "Error!  Line 3 of configuration file is longer than 255 characters after macro "
            "expansion!\n");
  // BIG and ONE remain, and TWO was refused before it could be stored.
  ASSERT_EQ(config.macros.size(), 2u);
  EXPECT_EQ(config.macros[1].value.view(), value);
}

// ---- areas -------------------------------------------------------------

TEST_F(ReaderTest, AreaLines) {
  // An indexed base is recognised by its files and not by a directory called TECH; empty ones are
  // enough for the reader.
  box.write("BBS/MSG/TECH.ibd", "");
  box.write("BBS/MSG/TECH.ibi", "");
  Outcome o = fresh(
      "area $C:\\BBS\\MSG\\TECH \"Tech talk\" 10 20\n"
      "\n"
      "netarea C:\\MSG\\NET\\ 0\n"
      "\n"
      "echoarea c:\\msg\\tech 5\n"
      "\n"
      "area C:\\\n");
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.code, -1);
  ASSERT_EQ(config.areas.size(), 4u);
  const AreaEntry& indexed = config.areas[0];
  // The leading $ stays part of the stored path, so later users must expect it.
  EXPECT_EQ(indexed.path.view(), "$C:\\BBS\\MSG\\TECH");
  EXPECT_EQ(indexed.description.view(), "Tech talk");
  EXPECT_EQ(indexed.minMessages, 10);
  EXPECT_EQ(indexed.spareCount, 20);
  EXPECT_EQ(indexed.typeMask, AT_AREA);
  const AreaEntry& net = config.areas[1];
  // The trailing backslash is removed here, but kept for the root `C:\` in the last area.
  EXPECT_EQ(net.path.view(), "C:\\MSG\\NET");
  EXPECT_FALSE(net.description.present());
  // A count of 0 is stored as -1, the same value an omitted count gets.
  EXPECT_EQ(net.minMessages, -1);
  EXPECT_EQ(net.spareCount, -1);
  EXPECT_EQ(net.typeMask, AT_NETAREA);
  EXPECT_EQ(config.areas[2].path.view(), "c:\\msg\\tech");
  EXPECT_EQ(config.areas[2].minMessages, 5);
  EXPECT_EQ(config.areas[2].spareCount, -1);
  EXPECT_EQ(config.areas[2].typeMask, AT_ECHOAREA);
  EXPECT_EQ(config.areas[3].path.view(), "C:\\");
  // One bit for each drive, counted from A as bit 0, so C is bit 2. The lower-case c: of the third
  // area sets the same bit.
  EXPECT_EQ(config.driveSet, 1u << 2);
}

TEST_F(ReaderTest, AreaProblems) {
  // A missing area is reported without stopping the reader. The message shows the path with its
  // letter case adjusted, `dir` becoming `Dir`.
  Outcome o = fresh("area C:\\NOSUCH\\dir \"x\"\n\nnetarea $D:\\BASE\n");
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.output,
            "Error!  Message area `C:\\Nosuch\\Dir' does not exist!\n"
            "Error!  Message area `$D:\\Base' does not exist!\n");
  ASSERT_EQ(config.areas.size(), 2u);  // the areas stay
  // Drives of missing areas count as well: C gives 4 and D gives 8, so the set is 12.
  EXPECT_EQ(config.driveSet, (1u << 2) | (1u << 3));

  std::string many;
  for (int i = 0; i < 512; ++i) many += "area C:\\MSG\\TECH\n\n";
  o = fresh(many);
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(config.areas.size(), 512u);
  o = fresh(many + "area C:\\MSG\\TECH\n");
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output, "Too many areas in line 1025 of configuration file!  (Max 512)\n");
}

// ---- blocks --------------------------------------------------------------

TEST_F(ReaderTest, AllBlocksAreInheritedAsCopies) {
  // The first block applies to two area types, the second names none and so applies to all three.
  // The last block has no blank line after it.
  Outcome o = fresh(
      "all netarea ECHOAREA\n"
      "S \"net\" C:\\OUT\\NET.TXT\n"
      "M \"text\" C:\\OUT\\TEXT.TXT\n"
      "\n"
      "all\n"
      "T \"everyone\" C:\\OUT\\ALL.TXT\n"
      "\n"
      "area C:\\MSG\\TECH\n"
      "S \"own\" C:\\OUT\\OWN.TXT\n"
      "\n"
      "netarea C:\\MSG\\NET\n"
      "S \"own\" C:\\OUT\\OWN.TXT\n");
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(config.multiPassActive, 0);
  ASSERT_EQ(config.allBlocks.size(), 2u);
  EXPECT_EQ(config.allBlocks[0].typeMask, AT_NETAREA | AT_ECHOAREA);
  EXPECT_EQ(config.allBlocks[1].typeMask, AT_AREA | AT_NETAREA | AT_ECHOAREA);
  EXPECT_EQ(config.allBlocks[0].minMessages, 0);
  EXPECT_FALSE(config.allBlocks[0].path.present());

  ASSERT_EQ(config.areas.size(), 2u);
  const AreaEntry& area = config.areas[0];
  // An area of plain type matches only the second block, so it gets one inherited group, placed
  // before its own.
  ASSERT_EQ(area.groupCount(), 2);
  EXPECT_EQ(area.groups[0].terms[0].text.view(), "everyone");
  EXPECT_EQ(area.groups[1].terms[0].text.view(), "own");
  EXPECT_EQ(area.groups[1].nextShare, 1);
  EXPECT_EQ(area.needsText, 0);

  const AreaEntry& net = config.areas[1];  // the open block is closed at the end
  ASSERT_EQ(net.groupCount(), 4);
  EXPECT_EQ(net.groups[0].terms[0].text.view(), "net");
  EXPECT_EQ(net.groups[1].terms[0].text.view(), "text");
  EXPECT_EQ(net.groups[2].terms[0].text.view(), "everyone");
  EXPECT_EQ(net.groups[3].terms[0].text.view(), "own");
  for (int i = 0; i < 4; ++i) {
    // Both links point back to the group itself, so even the identical "own" groups of the two
    // areas are not linked to each other at this stage.
    EXPECT_EQ(net.groups[i].nextShare, i);
    EXPECT_EQ(net.groups[i].prevShare, i);
    EXPECT_EQ(net.groups[i].slot, -1);
  }
  // Set by the inherited M group; the plain area has only T and S groups and keeps 0.
  EXPECT_EQ(net.needsText, 1);
  // Copies, not shared records.
  EXPECT_NE(&net.groups[2], &area.groups[0]);
  // Comparing addresses shows that the text has storage of its own too, so changing or releasing
  // one area's term cannot affect the other's.
  EXPECT_NE(net.groups[2].terms[0].text.c_str(), area.groups[0].terms[0].text.c_str());
}

TEST_F(ReaderTest, BlockProblems) {
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "FN\n";
  std::string elevenAll;
  for (int i = 0; i < 11; ++i) elevenAll += "all\n\n";
  struct Case {
    std::string text;
    std::string output;
    int code;
  } cases[] = {
      {"area C:\\MSG\\TECH\n\nall\n",
       "Error on line 3 of configuration file!  `All' statements must come\n"
       "before the first Area/NetArea/EchoArea verb!\n",
       2},
      {elevenAll, "Too many all statements in line 21 of configuration file!  (Max 10)\n", 2},
      // A bad type is reported; the block opens with the types that are good.
      {"all area bogus\nS \"x\" C:\\O\n", invalid("area type", 1), -1},
      {"all\n" + sixty + "\nall area\n" + sixty + "\narea C:\\MSG\\TECH\n",
       "Too many topics in line 125 of configuration file!  (Max 100)\n", 2},
      // A comment line ends the block; the next flag line is a verb line.
      {"area C:\\MSG\\TECH\n; note\nS \"x\" C:\\O\n", invalid("verb", 3), -1},
      {"area C:\\MSG\\TECH\narea C:\\MSG\\NET\n",
       "Invalid flag `E' on line 2 of configuration file!\n"
       "(Could you have forgotten to insert a blank line between each area?)\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Outcome o = fresh(c.text);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.code, c.code);
  }
  // Repeats the bad-type row to look at the model: the good type is kept, and the S line joins the
  // block.
  fresh("all area bogus\nS \"x\" C:\\O\n");
  ASSERT_EQ(config.allBlocks.size(), 1u);
  EXPECT_EQ(config.allBlocks[0].typeMask, AT_AREA);
  EXPECT_EQ(config.allBlocks[0].groupCount(), 1);
}

// ---- memory --------------------------------------------------------------

TEST_F(ReaderTest, RunningOutOfDataSpaceStopsWithCodeThree) {
  setenv("QUARLO_MEMORY", "16484", 1);  // 100 bytes for the model
  // Needed after the variable changes, or the earlier size would stay in force. fresh() does not
  // do this.
  platform::resetDataSpace();
  std::string text = "area C:\\MSG\\TECH\n";
  // Ten groups need far more than 100 bytes, so the reader runs out partway through the block.
  for (int i = 0; i < 10; ++i) text += "S \"term\" C:\\OUT\\X.TXT\n";
  Outcome o = fresh(text);
  EXPECT_EQ(o.code, EXIT_MEMORY);
  EXPECT_EQ(o.output, "Ran out of memory while parsing configuration file!\n");
}

// Reads one file in several passes, as the driver does: read until free memory falls below the
// multipass value, clear the areas, read again. Thresholds are taken from the measured free
// memory, so the tests do not depend on exact record sizes.
class MultipassTest : public ReaderTest {
 protected:
  // The base SetUp removes QUARLO_MEMORY, so it must run before the variable is set here.
  void SetUp() override {
    ReaderTest::SetUp();
    // A small data space, so that the free-memory figure is below its cap.
    setenv("QUARLO_MEMORY", "40000", 1);
    platform::resetDataSpace();
  }
  // A fresh configuration; the free-memory figure it leaves.
  int startRun() {
    // Measured only after the reset and the path assignment, so that whatever these take is
    // already counted.
    resetConfig();
    config.configPath = "C:\\Q.CFG";
    return platform::availableMemory();
  }
  // What the driver does at the end of a pass.
  void endPass() { config.areas.clear(); }
};

TEST_F(MultipassTest, APassStopsBeforeTheAreaThatDoesNotFit) {
  // The first area and its group take more than 50 bytes, the log name less.
  const int threshold = startRun() - 50;
  const std::string head = "multipass " + std::to_string(threshold) + "\n";
  const std::string text = head +
                           "area C:\\MSG\\TECH\n"      // line 2
                           "S \"a\" C:\\OUT\\A.TXT\n"  // line 3
                           "\n"                        // line 4
                           "log C:\\Q.LOG\n"           // line 5
                           "area C:\\MSG\\NET\n"       // line 6
                           "S \"b\" C:\\O C:\\X\n";    // line 7: an error
  Outcome o = read(text);
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.output, "");
  ASSERT_EQ(config.areas.size(), 1u);
  EXPECT_TRUE(config.anotherPass);
  EXPECT_EQ(config.multiPassActive, 1);
  // Stays at the line of the area that was put off, which the next pass reads again.
  EXPECT_EQ(config.lineNumber, 6);
  const std::string crlfText = crlf(text);
  // A byte offset in the file as written, so it is looked up in the converted text, where each
  // line end takes two bytes.
  EXPECT_EQ(config.resumeOffset, static_cast<int64_t>(crlfText.find("area C:\\MSG\\NET")));
  EXPECT_EQ(config.passStartOffset, 0);

  endPass();
  // Must not be fresh(), which would discard the resume offset and the line number.
  o = readAgain();
  // The same line number a single pass would quote.
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output, "Error!  Extraneous archive path specified on line 7 of configuration file!\n");
  // The place where the first pass stopped has become the start of this one.
  EXPECT_EQ(config.passStartOffset, static_cast<int64_t>(crlfText.find("area C:\\MSG\\NET")));
  // The area is entered before its groups are read, so it is there although its first group was
  // refused.
  ASSERT_EQ(config.areas.size(), 1u);
  EXPECT_EQ(config.areas[0].path.view(), "C:\\MSG\\NET");
}

TEST_F(MultipassTest, TheLastPassClearsTheFlag) {
  const int threshold = startRun() - 50;
  read("multipass " + std::to_string(threshold) +
       "\narea C:\\MSG\\TECH\nS \"a\" C:\\OUT\\A.TXT\n\narea C:\\MSG\\NET\nS \"b\" C:\\O\n\n");
  EXPECT_EQ(config.lineNumber, 5);
  ASSERT_EQ(config.areas.size(), 1u);
  ASSERT_EQ(config.multiPassActive, 1);
  endPass();
  Outcome o = readAgain();
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.code, -1);
  ASSERT_EQ(config.areas.size(), 1u);
  EXPECT_EQ(config.areas[0].groupCount(), 1);
  // This flag, not anotherPass, tells that the file is finished: anotherPass stays true once a
  // pass has been cut short.
  EXPECT_EQ(config.multiPassActive, 0);
  EXPECT_TRUE(config.anotherPass);
  // The file has seven lines, the last one blank, and the number ends one past them.
  EXPECT_EQ(config.lineNumber, 8);
}

TEST_F(MultipassTest, AnAreaThatNeverFitsStopsOnTheNextPass) {
  // A data space of 40000 bytes can never offer 65535 free, so even the first area is put off.
  Outcome o = fresh("multipass 65535\narea C:\\MSG\\TECH\n");
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(config.areas.size(), 0u);
  EXPECT_TRUE(config.anotherPass);
  EXPECT_EQ(config.lineNumber, 2);
  endPass();
  // The first pass ended without a message. A pass that cannot take even the area it starts with
  // must stop the program, or passes would repeat forever.
  o = readAgain();
  EXPECT_EQ(o.code, EXIT_MEMORY);
  EXPECT_EQ(o.output,
            "Not enough memory to compile area C:\\MSG\\TECH with given\n"
            "MultiPass value!  Either decrease MultiPass value, or\n"
            "reduce size of area.\n");
}

}  // namespace

// ---- end to end ------------------------------------------------------------

namespace {

using testing_support::quarloBinary;
using testing_support::RunResult;

// Precedes the messages in each run and is cut off by its length, so it must match the program's
// text to the byte.
const char kBanner[] =
    "\nQUARLO 1.10  Topical message searching and extraction system\n"
    "Written and maintained by the Quarlo developers.\n\n";

// Runs the program as a separate process, so nothing here touches the global config of the
// in-process tests.
class ReaderBlackBoxTest : public ::testing::Test {
 protected:
  // The parameter hides the global config. The file gets the default name, so no argument is
  // needed to find it.
  RunResult run(const std::string& config, const std::vector<std::string>& env = {}) {
    box.write("QUARLO.CFG", crlf(config));
    return box.run(quarloBinary(), {}, env);
  }
  // The console text between the banner and the end line.
  static std::string messages(const RunResult& r) {
    std::string out = r.output;
    // The size less one leaves out the terminating zero. Text without the banner is left uncut, so
    // a test that cares about the banner must check it separately.
    if (out.compare(0, sizeof kBanner - 1, kBanner) == 0) out.erase(0, sizeof kBanner - 1);
    // Searches from the back, so an earlier "+ " in a message does not cut the text short unless
    // the end line is absent.
    const size_t end = out.rfind("+ ");
    if (end != std::string::npos) out.erase(end);
    return out;
  }
  Sandbox box;
};

TEST_F(ReaderBlackBoxTest, MessagesAndExitCodes) {
  box.makeDir("MSG");
  // Reported errors that let reading go on still end in exit code 0; the ones that stop the reader
  // give 2.
  struct Case {
    std::string config;
    std::string messages;
    int code;
  } cases[] = {
      {"bogus\nlog\n",
       "Error!  Invalid verb in line 1 of configuration file!\n"
       "Error!  Invalid logfile in line 2 of configuration file!\n",
       0},
      {"area C:\\MSG\nS \"a\" C:\\O C:\\X\n",
       "Error!  Extraneous archive path specified on line 2 of configuration file!\n", 2},
      {"log @home@\n", "Error!  Undefined macro 'home' in line 1 of configuration file!\n", 2},
      {"area C:\\NOWHERE\n", "Error!  Message area `C:\\Nowhere' does not exist!\n", 0},
      {"area C:\\MSG\nSR \"[]\" C:\\O\n",
       "Error in regular expression on line 2 of configuration file!\n"
       "You cannot specify an empty [] character set!\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    RunResult r = run(c.config);
    EXPECT_EQ(r.exitCode, c.code);
    // messages() passes over a missing banner silently, so its presence is checked here.
    EXPECT_EQ(r.output.compare(0, sizeof kBanner - 1, kBanner), 0);
    // Messages that end the run come before the end line; the others before
    // the pass's status lines.
    EXPECT_EQ(messages(r).compare(0, c.messages.size(), c.messages), 0) << r.output;
  }
}

TEST_F(ReaderBlackBoxTest, MissingConfigurationFile) {
  // The path follows /C directly, without a space. The name comes back in the message exactly as
  // given.
  RunResult r = box.run(quarloBinary(), {"/CNOPE"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(messages(r),
            "Error opening configuration file `NOPE' for read!\n\n"
            "Command Format:\n\n"
            "Quarlo [[/X]...]\n\n"
            "If no configuration file is specified, then Quarlo will use QUARLO.CFG\n"
            "by default.\n"
            "An area path that starts with # names a JAM base, with $ an indexed base.\n"
            "With /N, Quarlo shows what it would do and changes nothing on disk.\n");
}

TEST_F(ReaderBlackBoxTest, MultipassRunsOnePassPerArea) {
  box.makeDir("MSG/ONE");
  box.makeDir("MSG/TWO");
  // 40000 bytes leave about 21000 available once the defaults are in place;
  // each area with its ten groups takes more than 500 of them.
  std::string groups;
  for (int i = 0; i < 10; ++i) groups += "S \"term\" C:\\OUT\\A.TXT\n";
  // With about 21000 bytes free at the start, one area of more than 500 bytes leaves less than
  // 20500, below 20700. The second area therefore has to wait for a pass of its own.
  const std::string config = "multipass 20700\narea C:\\MSG\\ONE\n" + groups +
                             "\narea C:\\MSG\\TWO\n" + groups;
  RunResult r = run(config, {"QUARLO_MEMORY=40000"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("QUAR Pass #1 - Available memory: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("QUAR Pass #2 - Available memory: "), std::string::npos);
  EXPECT_EQ(r.output.find("QUAR Pass #3"), std::string::npos);
  const size_t one = r.output.find("Processing area C:\\Msg\\One");
  const size_t pass2 = r.output.find("Pass #2");
  const size_t two = r.output.find("Processing area C:\\Msg\\Two");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  // The heading of pass 2 must stand between the two areas, which shows that the first was
  // processed before the second was read in.
  EXPECT_LT(one, pass2);
  EXPECT_LT(pass2, two);

  // A threshold no area can meet: pass 1 ends without areas, pass 2 stops.
  r = run("multipass 65535\narea C:\\MSG\\ONE\n", {"QUARLO_MEMORY=40000"});
  // The memory stop reaches the shell as exit code 3.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.output.find("Not enough memory to compile area C:\\MSG\\ONE with given\n"
                          "MultiPass value!  Either decrease MultiPass value, or\n"
                          "reduce size of area.\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
