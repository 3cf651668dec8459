// End-to-end tests of the configuration reader: the quarlo binary runs on
// small configuration files (CR LF line ends) in a sandbox mapped as drive C:,
// and each case checks the reader's console messages and the exit code.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/blackbox.h"

using testing_support::crlf;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

const char kBanner[] =
    "\nQUARLO 1.10  Topical message searching and extraction system\n"
    "Written and maintained by the Quarlo developers.\n\n";

struct Case {
  std::string config;    // the configuration, '\n' line ends (written as CR LF)
  std::string messages;  // the console text between the banner and the first status line
  int code;              // exit code
};

// `n` copies of `line` (each ending in '\n').
std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

class ReaderBlackBox : public ::testing::Test {
 protected:
  void SetUp() override { box.makeDir("MSG"); }

  RunResult runText(const std::string& bytes, const std::vector<std::string>& env = {}) {
    box.write("QUARLO.CFG", bytes);
    return box.run(quarloBinary(), {}, env);
  }
  RunResult run(const std::string& config, const std::vector<std::string>& env = {}) {
    return runText(crlf(config), env);
  }

  // The console text after the banner up to the first status line ("+ 20 Dec
  // 03:57:56 QUAR begin" or the end line). Some messages do not end in a line
  // feed, so the status line is looked for anywhere, not only at a line start.
  static std::string messages(const RunResult& r) {
    std::string out = r.output;
    EXPECT_EQ(out.compare(0, sizeof kBanner - 1, kBanner), 0) << out;
    if (out.compare(0, sizeof kBanner - 1, kBanner) == 0) out.erase(0, sizeof kBanner - 1);
    static const std::regex status(R"(\+ \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d QUAR )");
    std::smatch m;
    if (std::regex_search(out, m, status)) out.erase(static_cast<size_t>(m.position(0)));
    return out;
  }

  static bool endLineLast(const RunResult& r) {
    static const std::regex end(
        R"(\+ \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d QUAR end, Quarlo v1\.10\n\n$)");
    return std::regex_search(r.output, end);
  }

  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.config.size() > 300 ? c.config.substr(0, 300) + "..." : c.config);
      const RunResult r = run(c.config);
      EXPECT_EQ(messages(r), c.messages) << r.output;
      EXPECT_EQ(r.exitCode, c.code);
      EXPECT_TRUE(endLineLast(r)) << r.output;
    }
  }

  Sandbox box;
};

// ---------------------------------------------------------------- verbs

TEST_F(ReaderBlackBox, VerbsAndTheirValues) {
  const std::string log119 = "C:\\" + std::string(116, 'L');
  const std::string text119(119, 'x');
  const std::string text120(120, 'x');
  runCases({
      {"bogus\n", "Error!  Invalid verb in line 1 of configuration file!\n", 0},
      // Reading goes on after an invalid message; the line count includes
      // blank and comment lines.
      {"\n; note\nbogus\nlog\n",
       "Error!  Invalid verb in line 3 of configuration file!\n"
       "Error!  Invalid logfile in line 4 of configuration file!\n",
       0},
      {"arch packer\n", "Error!  Invalid verb in line 1 of configuration file!\n", 0},
      {"areas C:\\MSG\n", "Error!  Invalid verb in line 1 of configuration file!\n", 0},
      {"LOG C:\\Q.LOG\nSkipBlank\nArchiver packer a\n", "", 0},
      // The limits: 119 characters accepted, 120 refused.
      {"log " + log119 + "\n", "", 0},
      {"log " + log119 + "X\n", "Error!  Logfile name is too long in line 1 of configuration file!\n",
       2},
      {"archiver " + text119 + "\n", "", 0},
      {"archiver " + text120 + "\n",
       "Error!  Archiver name is too long in line 1 of configuration file!\n", 2},
      {"arcbatch " + text119 + "\n", "", 0},
      {"\narcbatch " + text120 + "\n",
       "Error!  Archiver batchfile is too long in line 2 of configuration file!\n", 2},
      {"arcerror " + text119 + "\n", "", 0},
      {"arcerror " + text120 + "\n",
       "Error!  Archiver error command is too long in line 1 of configuration file!\n", 2},
      // Inner blanks count towards the limit.
      {"divider " + std::string(39, '-') + " " + std::string(39, '-') + "\n", "", 0},
      {"divider " + std::string(40, '-') + " " + std::string(39, '-') + "\n",
       "Error!  Message divider is too long in line 1 of configuration file!\n", 2},
      {"log\narchiver\narcbatch\narcerror\ndivider\n",
       "Error!  Invalid logfile in line 1 of configuration file!\n"
       "Error!  Invalid archiver in line 2 of configuration file!\n"
       "Error!  Invalid archiver batchfile in line 3 of configuration file!\n"
       "Error!  Invalid archiver error command in line 4 of configuration file!\n"
       "Error!  Invalid message divider in line 5 of configuration file!\n",
       0},
      {"local import\nlocal REDATE\nLocal None extra\n", "", 0},
      {"local\nlocal nothing\n",
       "Error!  Invalid verb in line 1 of configuration file!\n"
       "Error!  Invalid verb in line 2 of configuration file!\n",
       0},
      {"origin none\norigin NoScan\norigin noprint\norigin ALL\n", "", 0},
      {"origin\norigin scan\n",
       "Error!  Invalid verb in line 1 of configuration file!\n"
       "Error!  Invalid verb in line 2 of configuration file!\n",
       0},
      {"multipass 20000\n", "", 0},
      {"multipass 0\nmultipass\nmultipass lots\n",
       "Error!  Invalid MultiPass memory value in line 1 of configuration file!\n"
       "Error!  Invalid MultiPass memory value in line 2 of configuration file!\n"
       "Error!  Invalid MultiPass memory value in line 3 of configuration file!\n",
       0},
  });
}

TEST_F(ReaderBlackBox, CapitalVerbsReadAreasAndLog) {
  const RunResult r = run("LOG C:\\Q.LOG\nArea C:\\MSG\nS \"a\" C:\\O.TXT\n\nNETAREA C:\\MSG\n");
  EXPECT_EQ(messages(r), "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(box.exists("Q.LOG"));
  EXPECT_NE(r.output.find("QUAR Processing area C:\\Msg\n"), std::string::npos) << r.output;
  EXPECT_NE(box.read("Q.LOG").find("Processing area C:\\Msg\r\n"), std::string::npos);
}

// --------------------------------------------------------------- macros

TEST_F(ReaderBlackBox, Macros) {
  std::string sixtyFour;
  for (int i = 1; i <= 64; ++i) sixtyFour += "macro m" + std::to_string(i) + " v\n";
  runCases({
      {"log @home@\n", "Error!  Undefined macro 'home' in line 1 of configuration file!\n", 2},
      // A name without a closing at-sign runs to the end of the line.
      {"\nlog C:\\@abc\n", "Error!  Undefined macro 'abc' in line 2 of configuration file!\n", 2},
      // Defined names are found in any case, also inside a word.
      {"macro Home C:\\MSG\narea @HOME@\n", "", 0},
      {"macro home C:\\NOPE\nmacro HOME C:\\MSG\narea @home@\n", "", 0},
      {"macro home C:\\NOPE\narea @home@\n", "Error!  Message area `C:\\Nope' does not exist!\n",
       0},
      // On the archiver lines archive and extract are markers and other
      // undefined names vanish; elsewhere they are undefined macros.
      {"archiver PACKER a @archive@ @extract@ @nosuch@\n"
       "arcbatch C:\\A@Archive@.BAT\narcerror @EXTRACT@ @x@\n",
       "", 0},
      {"log C:\\@archive@\n", "Error!  Undefined macro 'archive' in line 1 of configuration file!\n",
       2},
      {"divider @extract@\n", "Error!  Undefined macro 'extract' in line 1 of configuration file!\n",
       2},
      {"area C:\\MSG\nS \"@nosuch@\" C:\\O\n",
       "Error!  Undefined macro 'nosuch' in line 2 of configuration file!\n", 2},
      {"macro archive x\n",
       "Error on line 1 of configuration file!  You cannot use `archive'\n"
       "or `extract' as a macro name!\n",
       2},
      {"macro EXTRACT x\n",
       "Error on line 1 of configuration file!  You cannot use `archive'\n"
       "or `extract' as a macro name!\n",
       2},
      {sixtyFour, "", 0},
      // Redefining one of 64 is not a 65th.
      {sixtyFour + "macro M64 w\n", "", 0},
      {sixtyFour + "macro m65 v\n",
       "Too many macros in line 65 of configuration file!  (Max 64)\n", 2},
      {"macro " + std::string(59, 'n') + " v\n", "", 0},
      {"macro " + std::string(60, 'n') + " v\n",
       "Error!  Macro name is too long in line 1 of configuration file!\n", 2},
      {"macro x\nmacro\n",
       "Error!  Invalid macro in line 1 of configuration file!\n"
       "Error!  Invalid macro in line 2 of configuration file!\n",
       0},
      {"area C:\\MSG\n\nmacro x y\n",
       "Error on line 3 of configuration file!  Macros must be defined before\n"
       "the first Area/NetArea/EchoArea verb!\n",
       2},
  });
}

TEST_F(ReaderBlackBox, MacroValuesAndAtSigns) {
  box.makeDir("MSG/TECH");
  // A path built from a macro.
  RunResult r = run("macro home C:\\MSG\narea @home@\\TECH\n");
  EXPECT_EQ(messages(r), "");
  EXPECT_NE(r.output.find("QUAR Processing area C:\\Msg\\Tech\n"), std::string::npos) << r.output;

  // "@@" is one at-sign; an inserted value is not expanded again, so the
  // value "@b" (from "@@b") stays as it is in the log name.
  r = run("macro a @@b\nlog C:\\X@a@.LOG\nlog C:\\Y@@Z.LOG\n");
  EXPECT_EQ(messages(r), "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(box.exists("Y@Z.LOG"));
  r = run("macro a @@b\nlog C:\\X@a@.LOG\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(box.exists("X@b.LOG")) << r.output;

  // A macro may use the ones defined before it.
  r = run("macro drive C:\nmacro home @drive@\\MSG\nlog @home@\\M.LOG\n");
  EXPECT_EQ(messages(r), "");
  EXPECT_TRUE(box.exists("MSG/M.LOG"));
}

TEST_F(ReaderBlackBox, ExpandedLineLongerThan255IsRefused) {
  const std::string value(200, 'v');
  runCases({
      {"macro v " + value + "\nlog C:\\" + std::string(50, 'l') + "\n", "", 0},
      {"macro v " + value + "\narchiver @v@ " + std::string(60, 'a') + "\n",
       "Error!  Line 2 of configuration file is longer than 255 characters after macro "
       "expansion!\n",
       2},
  });
}

// ----------------------------------------------------------- all blocks

TEST_F(ReaderBlackBox, AllBlocksAndOrdering) {
  const std::string group = "S \"a\" C:\\O.TXT\n";
  const std::string tenAlls = repeat("all\n\n", 10);
  runCases({
      {"all\n" + group + "\narea C:\\MSG\n" + group, "", 0},
      {"all area NETAREA echoarea\n" + group + "\nnetarea C:\\MSG\n", "", 0},
      {"area C:\\MSG\n\nall\n",
       "Error on line 3 of configuration file!  `All' statements must come\n"
       "before the first Area/NetArea/EchoArea verb!\n",
       2},
      {tenAlls + "area C:\\MSG\n", "", 0},
      {tenAlls + "all\n", "Too many all statements in line 21 of configuration file!  (Max 10)\n",
       2},
      {"all area bogus\n\n", "Error!  Invalid area type in line 1 of configuration file!\n", 0},
  });
}

TEST_F(ReaderBlackBox, InheritedGroupsCountTowardsTheTopicLimit) {
  const std::string group = "S \"a\" C:\\O.TXT\n";
  // An all block of 60 groups (lines 2 to 61); the area line is line 63, so
  // its 41st own group, the 101st in all, stands on line 104.
  auto config = [&](const std::string& allTypes, const std::string& verb, int own) {
    return "all" + allTypes + "\n" + repeat(group, 60) + "\n" + verb + " C:\\MSG\n" +
           repeat(group, own);
  };
  runCases({
      {config("", "area", 40), "", 0},
      {config("", "area", 41), "Too many topics in line 104 of configuration file!  (Max 100)\n", 2},
      {config(" echoarea", "echoarea", 41),
       "Too many topics in line 104 of configuration file!  (Max 100)\n", 2},
      // Only blocks of the area's type are inherited.
      {config(" netarea echoarea", "area", 41), "", 0},
      // Copies beyond 100 stop the program at the area line.
      {"all\n" + repeat(group, 60) + "\nall area\n" + repeat(group, 60) + "\narea C:\\MSG\n",
       "Too many topics in line 125 of configuration file!  (Max 100)\n", 2},
      // Without inheritance: the 101st own group.
      {"area C:\\MSG\n" + repeat(group, 101),
       "Too many topics in line 102 of configuration file!  (Max 100)\n", 2},
  });
}

// Whether `dir` of the sandbox holds `name` in any case of its letters.
bool existsInAnyCase(const Sandbox& box, const std::string& dir, const std::string& name) {
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.path(dir), ec)) {
    if (fold(e.path().filename().string()) == fold(name)) return true;
  }
  return false;
}

// A directory-area message file: the 190-byte header with the subject at
// offset 72, then the text and its NUL.
std::string messageFile(const std::string& subject, const std::string& text) {
  std::string b(190, '\0');
  b.replace(0, 6, "Sender");
  b.replace(36, 3, "All");
  b.replace(72, subject.size(), subject);
  const std::string date = "05 Jan 24  14:22:10";
  b.replace(144, date.size(), date);
  return b + text + std::string(1, '\0');
}

TEST_F(ReaderBlackBox, InheritedGroupsMatch) {
  box.makeDir("OUT");
  box.write("MSG/1.MSG", messageFile("hello world", "body\r\n"));
  box.write("MSG/2.MSG", messageFile("other", "nothing\r\n"));
  const RunResult r = run(
      "all netarea\nS \"nothing\" C:\\OUT\\NET.TXT\n\n"
      "all\nS \"hello\" C:\\OUT\\ALL.TXT\n\n"
      "area C:\\MSG\nS \"other\" C:\\OUT\\OWN.TXT\n");
  EXPECT_EQ(messages(r), "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(existsInAnyCase(box, "OUT", "ALL.TXT")) << r.output;
  EXPECT_TRUE(existsInAnyCase(box, "OUT", "OWN.TXT")) << r.output;
  EXPECT_FALSE(existsInAnyCase(box, "OUT", "NET.TXT")) << r.output;
}

// ----------------------------------------------------------- area lines

TEST_F(ReaderBlackBox, AreaLines) {
  const std::string skipped0 = " Area skipped - Only 0 messages, ";
  struct AreaCase {
    std::string config;
    std::string messages;
    std::vector<std::string> statusTexts;  // expected in the status part
    std::vector<std::string> absent;       // not expected there
  } cases[] = {
      {"area C:\\NOWHERE\n", "Error!  Message area `C:\\Nowhere' does not exist!\n",
       {"QUAR Processing area C:\\Nowhere\n"}, {}},
      {"area $C:\\BBS\\TECH\n", "Error!  Message area `$C:\\Bbs\\Tech' does not exist!\n",
       {"QUAR Processing area $C:\\Bbs\\Tech\n"}, {}},
      {"area C:\\MSG\\\n", "", {"QUAR Processing area C:\\Msg\n"}, {}},
      {"area C:\\\n", "", {"QUAR Processing area C:\\\n"}, {}},
      {"area C:\\MSG\\SUB\\..\\.\n", "", {"QUAR Processing area C:\\Msg\n"}, {}},
      // The root is its own parent.
      {"area C:\\..\\MSG\n", "", {"QUAR Processing area C:\\Msg\n"}, {}},
      {"area C:\\MSG\\..\\..\\NOPE\n", "Error!  Message area `C:\\Nope' does not exist!\n",
       {"QUAR Processing area C:\\Nope\n"}, {}},
      // The numbers: minimum messages, then spare count; 0 or none is none.
      {"area C:\\MSG 10 20\n", "", {skipped0 + "10 requested\n"}, {}},
      {"area C:\\MSG \"Tech talk\" 7 3\n", "", {skipped0 + "7 requested\n"}, {}},
      {"area C:\\MSG \"Tech talk\"\n", "", {}, {"Area skipped"}},
      {"area C:\\MSG 0 5\n", "", {}, {"Area skipped"}},
      // Cut to 16 bits: 65537 is 1, 65536 is 0 and so none.
      {"area C:\\MSG 65537\n", "", {skipped0 + "1 requested\n"}, {}},
      {"area C:\\MSG 65536\n", "", {}, {"Area skipped"}},
      // An empty pair of quotes does not make a description; the text after
      // it is then the quoted token and holds no numbers.
      {"area C:\\MSG \"\" 7\n", "", {}, {"Area skipped"}},
  };
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(c.config);
    const RunResult r = run(c.config);
    EXPECT_EQ(messages(r), c.messages) << r.output;
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string& s : c.statusTexts) EXPECT_NE(r.output.find(s), std::string::npos) << r.output;
    for (const std::string& s : c.absent) EXPECT_EQ(r.output.find(s), std::string::npos) << r.output;
  }
}

TEST_F(ReaderBlackBox, AreaLimit) {
  const std::string areas = repeat("area C:\\MSG\n\n", 512);
  runCases({
      {areas, "", 0},
      {areas + "netarea C:\\MSG\n", "Too many areas in line 1025 of configuration file!  (Max 512)\n",
       2},
  });
}

// ------------------------------------------------------ flag-group lines

TEST_F(ReaderBlackBox, FlagGroupLines) {
  const std::string area = "area C:\\MSG\n";
  const std::string operatorHint =
      "Invalid operator on line 2 of configuration file!\n\n"
      "(Could you have forgotten a quote, forgotten an operator, used an operator\n"
      "in the wrong place, used an operator besides `&' or `|', or used an\n"
      "archive path when one wasn't needed?)\n";
  const std::string keywordHint =
      "Invalid keyword on line 2 of configuration file!\n"
      "(Did you forget to use a keyword on that line, or forget a double-quote?)";
  const std::string blankLineHint =
      "(Could you have forgotten to insert a blank line between each area?)\n";
  std::string terms20 = "\"k1\"";
  for (int i = 2; i <= 20; ++i) terms20 += " | \"k" + std::to_string(i) + "\"";
  runCases({
      {area + "tm \"foo\" & \"bar\" C:\\O.TXT\nSA \"a\" C:\\O.TXT C:\\ARC\\A\nFL C:\\ALL.TXT\nFND\n"
              "SN \"a\" | \"b\"\nF&P~R|CH C:\\O.TXT\nS ignored words \"a\\\"b\" C:\\O.TXT\n",
       "", 0},
      {area + "D \"x\" C:\\O\n",
       "Error!  No searching operation specified in flag group on\n"
       "line 2 of configuration file!  (Each line must have either a\n"
       "T, M, S, or F flag!)\n",
       2},
      {area + "FS C:\\O\n",
       "Error on line 2 of configuration file!  The F flag cannot be\n"
       "specified with either the T, M, or S flags!\n",
       2},
      {area + "MF C:\\O\n",
       "Error on line 2 of configuration file!  The F flag cannot be\n"
       "specified with either the T, M, or S flags!\n",
       2},
      {area + "SNA \"a\"\n",
       "Error!  Scan types N and A cannot be mixed in line 2 of configuration file!\n", 2},
      {area + "SAN \"a\"\n",
       "Error!  Scan types N and A cannot be mixed in line 2 of configuration file!\n", 2},
      {area + "SQ \"a\" C:\\O\n", "Invalid flag `Q' on line 2 of configuration file!\n", 2},
      {area + "AREA C:\\MSG\n", "Invalid flag `E' on line 2 of configuration file!\n" + blankLineHint,
       2},
      {area + "netarea C:\\MSG\n",
       "Invalid flag `E' on line 2 of configuration file!\n" + blankLineHint, 2},
      {area + "EchoArea C:\\MSG\n",
       "Invalid flag `E' on line 2 of configuration file!\n" + blankLineHint, 2},
      {area + "ARE C:\\MSG\n", "Invalid flag `E' on line 2 of configuration file!\n", 2},
      {area + "S&Y \"a\" C:\\O\n", "Invalid attribute type `Y' on line 2 of configuration file!\n", 2},
      {area + "F&&P C:\\O\n", "Invalid attribute type `&' on line 2 of configuration file!\n", 2},
      {area + "S&~Y \"a\" C:\\O\n", "Invalid attribute type `Y' on line 2 of configuration file!\n",
       2},
      {area + "S|Y \"a\" C:\\O\n",
       "Invalid message attribute type `Y' on line 2 of configuration file!\n", 2},
      {area + "F||P C:\\O\n",
       "Invalid message attribute type `|' on line 2 of configuration file!\n", 2},
      {area + "S|~Y \"a\" C:\\O\n", "Invalid attribute type `Y' on line 2 of configuration file!\n",
       2},
      {area + "S C:\\O\n", keywordHint, 2},
      // An empty pair of quotes is no term: the text after it is the term.
      {area + "S \"\" C:\\O\n", "Error!  Invalid output path in line 2 of configuration file!\n",
       0},
      // After the last term the first word is the output path, here "|".
      {area + "S \"a\" | C:\\O\n",
       "Error!  Extraneous archive path specified on line 2 of configuration file!\n", 2},
      {area + "S \"a\" x \"b\" C:\\O\n", operatorHint, 2},
      {area + "SN \"a\" C:\\O\n", operatorHint, 2},
      {area + "S \"a\" C:\\O C:\\X\n",
       "Error!  Extraneous archive path specified on line 2 of configuration file!\n", 2},
      {area + "F C:\\O C:\\X\n",
       "Error!  Extraneous archive path specified on line 2 of configuration file!\n", 2},
      // The path messages only report; reading goes on.
      {area + "S \"a\"\nSA \"a\" C:\\O\nFA C:\\O\nbogus\n",
       "Error!  Invalid output path in line 2 of configuration file!\n"
       "Error!  Invalid archive path in line 3 of configuration file!\n"
       "Error!  Invalid archive path in line 4 of configuration file!\n"
       "Invalid flag `B' on line 5 of configuration file!\n",
       2},
      {area + "S " + terms20 + " C:\\O\n", "", 0},
      {area + "S " + terms20 + " | \"k21\" C:\\O\n",
       "Too many keywords in line 2 of configuration file!  (Max 20)\n", 2},
  });
}

TEST_F(ReaderBlackBox, RegularExpressionErrors) {
  const std::string head =
      "area C:\\MSG\nSR \"ok\" C:\\O\n";  // the failing group is on line 3
  const std::string first = "Error in regular expression on line 3 of configuration file!\n";
  runCases({
      {head + "SR \"[abc\" C:\\O\n", first + "Unterminated [] character set!\n", 2},
      {head + "SR \"ab\\\n",
       first + "There must be a valid character following the quote charcater ('\\')!\n", 2},
      {head + "SR \"*a\" C:\\O\n",
       first + "'*' or '+' cannot be the first character in the expression!\n", 2},
      {head + "SR \"+\" C:\\O\n",
       first + "'*' or '+' cannot be the first character in the expression!\n", 2},
      {head + "SR \"[]\" C:\\O\n", first + "You cannot specify an empty [] character set!\n", 2},
      {head + "SR \"[^]\" C:\\O\n", first + "You cannot specify an empty [] character set!\n", 2},
      {head + "SR \"a*+\" C:\\O\n",
       first + "You cannot specify two repeat characters ('+' or '*') in a row!\n", 2},
      {head + "SR \"a++\" C:\\O\n",
       first + "You cannot specify two repeat characters ('+' or '*') in a row!\n", 2},
      // Without R the same texts are plain words.
      {head + "S \"[abc\" | \"*a\" | \"[]\" | \"a*+\" C:\\O\n", "", 0},
  });
}

// ------------------------------------------------------------ line rules

TEST_F(ReaderBlackBox, LineRules) {
  const std::string tooLong =
      "Error!  Either configuration file line 2 isn't terminated with a CR/LF\n"
      "pair, or the line was longer than 255 characters!\n";
  runCases({
      {"\n;" + std::string(251, 'x') + "\nbogus\n",
       "Error!  Invalid verb in line 3 of configuration file!\n", 0},
      {"\n;" + std::string(252, 'x') + "\nbogus\n", tooLong, 2},
      {"\nlog C:\\" + std::string(246, 'x') + "\n", tooLong, 2},
      // A comment-only line ends the area block; the next group line is then
      // a verb line.
      {"area C:\\MSG\n; the groups\nS \"a\" C:\\O\n",
       "Error!  Invalid verb in line 3 of configuration file!\n", 0},
      {"area C:\\MSG\n   \nS \"a\" C:\\O\n",
       "Error!  Invalid verb in line 3 of configuration file!\n", 0},
      // A comment after a group keeps the block open.
      {"area C:\\MSG\nS \"a\" C:\\O ; first\nS \"b\" C:\\O\n", "", 0},
      {"bogus ; an invalid verb\n;bogus\n", "Error!  Invalid verb in line 1 of configuration file!\n",
       0},
  });

  // The last line without CR LF is not handled.
  for (const std::string& last : {std::string("bogus"), std::string("log @nosuch@"),
                                  std::string("area C:\\MSG\r\nSQ \"a\" C:\\O")}) {
    SCOPED_TRACE(last);
    const RunResult r = runText("log C:\\Q.LOG\r\n" + last);
    EXPECT_EQ(messages(r), "") << r.output;
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(ReaderBlackBox, CommentsAndTrailingBlanksInValues) {
  box.makeDir("D");
  // "\;" is no comment: the log is D\;B.LOG.
  RunResult r = run("log C:\\D\\;B.LOG\n");
  EXPECT_EQ(messages(r), "");
  EXPECT_TRUE(box.exists("D/;B.LOG")) << r.output;
  // A plain ';' cuts the name.
  r = run("log C:\\L;X.LOG\n");
  EXPECT_TRUE(box.exists("L")) << r.output;
  EXPECT_FALSE(box.exists("L;X.LOG"));

  // Trailing blanks stay in an uncommented value...
  r = run("log C:\\A.LOG   \n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(box.exists("A.LOG   ")) << r.output;
  EXPECT_FALSE(box.exists("A.LOG"));
  // ...and go with the comment after them.
  r = run("log C:\\B.LOG   ; the log\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(box.exists("B.LOG")) << r.output;
  EXPECT_FALSE(box.exists("B.LOG   "));
  // Only blanks go with a comment, not a tab.
  r = run("log C:\\T.LOG\t; the log\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(box.exists("T.LOG\t")) << r.output;
}

// ------------------------------------------------------------- multipass

TEST_F(ReaderBlackBox, LineNumbersAreTheSameOverPasses) {
  box.makeDir("MSG/ONE");
  box.makeDir("MSG/TWO");
  const std::string groups = repeat("S \"term\" C:\\OUT\\A.TXT\n", 10);
  // Line 1 is the multipass verb or a comment; area ONE is line 2 with its
  // groups on lines 3 to 12, area TWO line 14 with groups on 15 to 24.
  auto config = [&](const std::string& first) {
    return first + "\narea C:\\MSG\\ONE\n" + groups + "\narea C:\\MSG\\TWO\n" + groups +
           "S \"b\"\n"                  // line 25: invalid output path
           "SA \"c\" C:\\O\n"           // line 26: invalid archive path
           "S \"d\" C:\\O C:\\X\n";     // line 27: ends the run
  };
  const std::string expected =
      "Error!  Invalid output path in line 25 of configuration file!\n"
      "Error!  Invalid archive path in line 26 of configuration file!\n"
      "Error!  Extraneous archive path specified on line 27 of configuration file!\n";

  const RunResult single = run(config("; one pass"), {"QUARLO_MEMORY=40000"});
  EXPECT_EQ(messages(single), expected);
  EXPECT_EQ(single.exitCode, 2);

  // 40000 bytes leave about 21000 free; each area with its groups takes more
  // than 500, so pass 1 stops before area TWO.
  const RunResult multi = run(config("multipass 20700"), {"QUARLO_MEMORY=40000"});
  EXPECT_EQ(multi.exitCode, 2);
  EXPECT_EQ(messages(multi), "");  // pass 1 reads no faulty line
  // Pass 2 reads from area TWO on and stops before its status lines.
  const std::string pass1End = "QUAR Processing area C:\\Msg\\One\n";
  const size_t one = multi.output.find(pass1End);
  ASSERT_NE(one, std::string::npos) << multi.output;
  EXPECT_EQ(multi.output.compare(one + pass1End.size(), expected.size(), expected), 0)
      << multi.output;
  EXPECT_TRUE(endLineLast(multi));
}

TEST_F(ReaderBlackBox, MultipassAreaThatNeverFits) {
  const std::string notEnough =
      "Not enough memory to compile area C:\\MSG with given\n"
      "MultiPass value!  Either decrease MultiPass value, or\n"
      "reduce size of area.\n";
  // The area line directly after the verb on pass 1: pass 1 ends with no
  // areas and the message comes on pass 2.
  RunResult r = run("multipass 65535\narea C:\\MSG\n", {"QUARLO_MEMORY=40000"});
  EXPECT_EQ(r.exitCode, 3);
  const std::string pass1 = "QUAR Pass #1 - Available memory: ";
  const size_t at = r.output.find(pass1);
  ASSERT_NE(at, std::string::npos) << r.output;
  const size_t lineEnd = r.output.find('\n', at);
  EXPECT_EQ(r.output.compare(lineEnd + 1, notEnough.size(), notEnough), 0) << r.output;
  EXPECT_EQ(r.output.find("Processing area"), std::string::npos);

  // An area that never fits after one that did: pass 1 reads area ONE and
  // stops before the other; pass 2 starts at that line and cannot go on.
  box.makeDir("MSG/ONE");
  r = run("multipass 20700\narea C:\\MSG\\ONE\nS \"a\" C:\\O\n\nmultipass 65535\narea C:\\MSG\n",
          {"QUARLO_MEMORY=40000"});
  EXPECT_EQ(r.exitCode, 3);
  const std::string one = "QUAR Processing area C:\\Msg\\One\n";
  const size_t after = r.output.find(one);
  ASSERT_NE(after, std::string::npos) << r.output;
  EXPECT_EQ(r.output.compare(after + one.size(), notEnough.size(), notEnough), 0) << r.output;
  EXPECT_TRUE(endLineLast(r));
}

}  // namespace
