#include "config/group_line.h"

#include <gtest/gtest.h>

#include <string>

#include "config/model.h"
#include "status/exit.h"
#include "platform/data_space.h"
#include "testing/console_capture.h"

namespace {

// The defaults matter for failed reads: added is assigned only when readGroupLine returns, so it
// stays false if the run is stopped.
struct Outcome {
  bool added = false;
  int code = -1;  // -1: no exit requested
  std::string output;
};

class GroupLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    platform::resetDataSpace();
    // Has to follow resetConfig, which puts the line number back to 1.
    config.lineNumber = 7;
  }
  void TearDown() override {
    // Drops the groups, terms and texts read by the test, and with them the charges they hold.
    record = AreaEntry();
    resetConfig();
  }

  Outcome read(const std::string& line) {
    Outcome o;
    testing_support::Captured c =
        testing_support::captureConsole([&] { o.added = readGroupLine(line.c_str(), &record); });
    o.code = c.code;
    o.output = c.output;
    return o;
  }

  // Needs at least one group in the record. The reference may dangle after the next successful
  // read, since the vector can grow, so tests call last() again.
  const FlagGroup& last() const { return record.groups.back(); }

  AreaEntry record;
};

// An empty line, spaces alone and a tab alone all leave the first word empty. The block ends
// without output or exit, and no group is added.
TEST_F(GroupLineTest, BlankFirstWordEndsTheBlock) {
  for (const char* line : {"", "   ", "\t"}) {
    Outcome o = read(line);
    EXPECT_FALSE(o.added) << '[' << line << ']';
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.output, "");
  }
  EXPECT_EQ(record.groupCount(), 0);
}

TEST_F(GroupLineTest, TermsOperatorsAndPaths) {
  Outcome o = read("TM \"foo\" & \"bar\" C:\\OUT\\FOOBAR.TXT");
  ASSERT_TRUE(o.added) << o.output;
  const FlagGroup& g = last();
  EXPECT_EQ(g.flags, GF_NAMES | GF_TEXT);
  // The index of "bar", the second term; the next line checks the count.
  EXPECT_EQ(g.lastTerm, 1);
  ASSERT_EQ(g.terms.size(), 2u);
  EXPECT_EQ(g.terms[0].text.view(), "foo");
  EXPECT_EQ(g.terms[0].op, OP_AND);
  EXPECT_EQ(g.terms[1].text.view(), "bar");
  EXPECT_EQ(g.terms[1].op, OP_END);
  // Without flag R a term is plain text and gets no pattern.
  EXPECT_FALSE(g.terms[0].pattern);
  EXPECT_EQ(g.outputPath.view(), "C:\\OUT\\FOOBAR.TXT");
  EXPECT_FALSE(g.archivePath.present());
  EXPECT_EQ(record.needsText, 1);
  // The reader does not touch slot, so the default of the struct shows through.
  EXPECT_EQ(g.slot, -1);
  EXPECT_EQ(g.nextShare, 0);
  EXPECT_EQ(g.prevShare, 0);

  // A second group sits at position 1 and links to itself.
  ASSERT_TRUE(read("S \"x\" | \"y\" | \"z\" C:\\OUT\\X.TXT").added);
  EXPECT_EQ(last().nextShare, 1);
  EXPECT_EQ(last().prevShare, 1);
  EXPECT_EQ(last().lastTerm, 2);
  EXPECT_EQ(last().terms[0].op, OP_OR);
  EXPECT_EQ(last().terms[1].op, OP_OR);
}

// Each row gives the expected flags, the four masks and needsText. In "F&P~R" P must be set
// (0x0001) and R clear (0x0004); in "S|CH" the letters add up to 0x0002 + 0x0200 = 0x0202. The row
// with all fifteen attribute letters gives 0xFBFF, because no letter stands for 0x0400. Rows in
// lower case show that the flag word is raised first.
TEST_F(GroupLineTest, FlagWordsAndAttributeMasks) {
  struct Case {
    const char* line;
    uint16_t flags;
    uint16_t allSet, allClear, anySet, anyClear;
    uint8_t needsText;
  } cases[] = {
      {"tmr \"a\" C:\\O", GF_NAMES | GF_TEXT | GF_REGEX, 0, 0, 0, 0, 1},
      {"SDLX \"a\" C:\\O", GF_SUBJECT | GF_DELETE | GF_LOG | GF_STOP, 0, 0, 0, 0, 0},
      {"F&P~R C:\\O", GF_EVERY, 0x0001, 0x0004, 0, 0, 1},
      {"S|CH \"a\" C:\\O", GF_SUBJECT, 0, 0, 0x0202, 0, 0},
      {"S|~K&L|W \"a\" C:\\O", GF_SUBJECT, 0x0100, 0, 0x0020, 0x0080, 0},
      {"s&pcrsfwoklhzqtau \"a\" C:\\O", GF_SUBJECT, 0xFBFF, 0, 0, 0, 0},
      {"SN \"a\"", GF_SUBJECT | GF_NOEXTRACT, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // needsText is not cleared by later groups, so without a new record the 1 from the first row
    // would spoil the rows that expect 0.
    record = AreaEntry();
    Outcome o = read(c.line);
    ASSERT_TRUE(o.added) << o.output;
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(last().flags, c.flags);
    EXPECT_EQ(last().attrAllSet, c.allSet);
    EXPECT_EQ(last().attrAllClear, c.allClear);
    EXPECT_EQ(last().attrAnySet, c.anySet);
    EXPECT_EQ(last().attrAnyClear, c.anyClear);
    EXPECT_EQ(record.needsText, c.needsText);
  }
}

TEST_F(GroupLineTest, RegexTermsAreLoweredAndCompiled) {
  ASSERT_TRUE(read("SR \"^FROM:BOB\" | \"x[a-z]+\" C:\\O").added);
  const FlagGroup& g = last();
  EXPECT_EQ(g.terms[0].text.view(), "^from:bob");
  ASSERT_TRUE(g.terms[0].pattern);
  // One element for each character of "^from:bob", the anchor included, which puts 'f' at index 1.
  EXPECT_EQ(g.terms[0].pattern->count, 9);
  EXPECT_EQ(g.terms[0].pattern->chars[1], 'f');
  ASSERT_TRUE(g.terms[1].pattern);
  // The x and the set; the '+' is not counted as an element of its own.
  EXPECT_EQ(g.terms[1].pattern->count, 2);
}

// The line reads S "Say \"Hi\"" C:\O. The escaped quotes do not end the term, and their
// backslashes stay in the stored text.
TEST_F(GroupLineTest, PlainTermsKeepTheirEscapesAndCase) {
  ASSERT_TRUE(read("S \"Say \\\"Hi\\\"\" C:\\O").added);
  EXPECT_EQ(last().terms.size(), 1u);
  EXPECT_EQ(last().terms[0].text.view(), "Say \\\"Hi\\\"");
}

// All text before the first quote falls into token 1, of which only the first word is used, while
// the term is token 2.
TEST_F(GroupLineTest, WordsBeforeTheFirstQuoteAreIgnored) {
  ASSERT_TRUE(read("S whatever here \"a\" C:\\O").added);
  EXPECT_EQ(last().terms[0].text.view(), "a");
  EXPECT_EQ(last().outputPath.view(), "C:\\O");
}

TEST_F(GroupLineTest, ArchiveAndNoExtractPaths) {
  ASSERT_TRUE(read("SA \"a\" C:\\OUT\\A.TXT C:\\ARC\\A").added);
  EXPECT_EQ(last().outputPath.view(), "C:\\OUT\\A.TXT");
  EXPECT_EQ(last().archivePath.view(), "C:\\ARC\\A");

  // Two terms with archiving: the look-ahead skips the paths' token.
  ASSERT_TRUE(read("SA \"a\" & \"b\" C:\\OUT\\B.TXT C:\\ARC\\B").added);
  // For "a" the look-ahead is token 5, which holds the paths, so the '&' is read as an operator.
  // For "b" it is token 7, which is empty, so "b" is the last term.
  EXPECT_EQ(last().lastTerm, 1);
  EXPECT_EQ(last().outputPath.view(), "C:\\OUT\\B.TXT");
  EXPECT_EQ(last().archivePath.view(), "C:\\ARC\\B");

  // With N the operator is the only text after "a", and nothing after "b" ends the list.
  ASSERT_TRUE(read("SN \"a\" | \"b\"").added);
  EXPECT_EQ(last().lastTerm, 1);
  EXPECT_FALSE(last().outputPath.present());

  ASSERT_TRUE(read("FL C:\\OUT\\ALL.TXT").added);
  ASSERT_EQ(last().terms.size(), 1u);
  // An F group still has one term, without text, to carry OP_END.
  EXPECT_FALSE(last().terms[0].text.present());
  EXPECT_EQ(last().terms[0].op, OP_END);
  EXPECT_EQ(last().outputPath.view(), "C:\\OUT\\ALL.TXT");

  // The archive path of an F group is stored as written.
  ASSERT_TRUE(read("FA C:\\OUT\\X\\..\\ALL.TXT C:\\ARC\\.\\ALL").added);
  EXPECT_EQ(last().outputPath.view(), "C:\\OUT\\ALL.TXT");
  EXPECT_EQ(last().archivePath.view(), "C:\\ARC\\.\\ALL");

  // N removes the need for any path, so the flag word alone is a complete line.
  ASSERT_TRUE(read("FND").added);
  EXPECT_EQ(last().flags, GF_EVERY | GF_NOEXTRACT | GF_DELETE);
  EXPECT_FALSE(last().outputPath.present());
}

// An empty path is the one problem that does not stop the run: the message appears, no exit is
// requested and the group is still added. The record is shared by all four rows.
TEST_F(GroupLineTest, MissingPathsAreReportedAndReadingGoesOn) {
  struct Case {
    const char* line;
    const char* output;
  } cases[] = {
      {"SA \"a\" C:\\OUT\\A.TXT", "Error!  Invalid archive path in line 7 of configuration file!\n"},
      {"S \"a\"", "Error!  Invalid output path in line 7 of configuration file!\n"},
      {"F", "Error!  Invalid output path in line 7 of configuration file!\n"},
      {"FA C:\\O", "Error!  Invalid archive path in line 7 of configuration file!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = read(c.line);
    EXPECT_TRUE(o.added);
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.output, c.output);
  }
}

// The rows check the exact text as well as the exit code. In the "SN" row the path is taken for an
// operator, because N expects no path. In "F&&P" the second '&' is looked up as an attribute
// letter, while "F||P" gives the longer message of the any-of mode. A bad letter after '~' gives
// the shorter message in both modes.
TEST_F(GroupLineTest, FatalErrors) {
  const std::string operatorHint =
      "Invalid operator on line 7 of configuration file!\n\n"
      "(Could you have forgotten a quote, forgotten an operator, used an operator\n"
      "in the wrong place, used an operator besides `&' or `|', or used an\n"
      "archive path when one wasn't needed?)\n";
  // Strings rather than character pointers, since the last expected text has a zero byte inside:
  // in "F|&~" nothing follows the '~', and the terminator is printed as the bad letter.
  struct Case {
    std::string line;
    std::string output;
  } cases[] = {
      {"S \"a\" C:\\O C:\\X",
       "Error!  Extraneous archive path specified on line 7 of configuration file!\n"},
      {"F C:\\O C:\\X",
       "Error!  Extraneous archive path specified on line 7 of configuration file!\n"},
      {"SN \"a\" C:\\O", operatorHint},
      {"S \"a\" and \"b\" C:\\O", operatorHint},
      {"S \"a\" \"b\" C:\\O", operatorHint},
      {"S C:\\O", "Invalid keyword on line 7 of configuration file!\n"
                  "(Did you forget to use a keyword on that line, or forget a double-quote?)"},
      {"DL \"a\" C:\\O",
       "Error!  No searching operation specified in flag group on\n"
       "line 7 of configuration file!  (Each line must have either a\n"
       "T, M, S, or F flag!)\n"},
      {"FS C:\\O",
       "Error on line 7 of configuration file!  The F flag cannot be\n"
       "specified with either the T, M, or S flags!\n"},
      {"SNA \"a\"",
       "Error!  Scan types N and A cannot be mixed in line 7 of configuration file!\n"},
      {"SAN \"a\"",
       "Error!  Scan types N and A cannot be mixed in line 7 of configuration file!\n"},
      {"SQ \"a\" C:\\O", "Invalid flag `Q' on line 7 of configuration file!\n"},
      {"AREA C:\\MSG",
       "Invalid flag `E' on line 7 of configuration file!\n"
       "(Could you have forgotten to insert a blank line between each area?)\n"},
      {"netarea C:\\MSG",
       "Invalid flag `E' on line 7 of configuration file!\n"
       "(Could you have forgotten to insert a blank line between each area?)\n"},
      {"F&&P C:\\O", "Invalid attribute type `&' on line 7 of configuration file!\n"},
      {"F&~Y C:\\O", "Invalid attribute type `Y' on line 7 of configuration file!\n"},
      {"F&B C:\\O", "Invalid attribute type `B' on line 7 of configuration file!\n"},
      {"F||P C:\\O", "Invalid message attribute type `|' on line 7 of configuration file!\n"},
      {"F|~B C:\\O", "Invalid attribute type `B' on line 7 of configuration file!\n"},
      {"F|&~ C:\\O", std::string("Invalid attribute type `") + '\0' +
                         "' on line 7 of configuration file!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    record = AreaEntry();
    Outcome o = read(c.line);
    EXPECT_EQ(o.code, EXIT_CONFIG);
    EXPECT_EQ(o.output, c.output);
  }
}

TEST_F(GroupLineTest, RegexErrors) {
  struct Case {
    const char* line;
    const char* second;
  } cases[] = {
      {"SR \"[abc\" C:\\O", "Unterminated [] character set!\n"},
      // A '\' before the closing quote would escape it; only the end of the
      // line can follow the lone '\'.
      {"SR \"ab\\", "There must be a valid character following the quote charcater ('\\')!\n"},
      {"SR \"*a\" C:\\O", "'*' or '+' cannot be the first character in the expression!\n"},
      {"SR \"[]\" C:\\O", "You cannot specify an empty [] character set!\n"},
      {"SR \"a+*\" C:\\O", "You cannot specify two repeat characters ('+' or '*') in a row!\n"},
  };
  // The general line comes first, then the one chosen by the compiler's result code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = read(c.line);
    EXPECT_EQ(o.code, EXIT_CONFIG);
    EXPECT_EQ(o.output,
              std::string("Error in regular expression on line 7 of configuration file!\n") +
                  c.second);
  }
}

TEST_F(GroupLineTest, TermAndGroupLimits) {
  std::string line = "S ";
  // Builds "t0" to "t19" joined by '|', exactly the 20 terms allowed; the next read adds a
  // twenty-first and fails when k is 20.
  for (int i = 0; i < 20; ++i) line += std::string(i ? " | " : "") + "\"t" + std::to_string(i) + "\"";
  ASSERT_TRUE(read(line + " C:\\O").added);
  EXPECT_EQ(last().lastTerm, 19);

  Outcome o = read(line + " | \"t20\" C:\\O");
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output, "Too many keywords in line 7 of configuration file!  (Max 20)\n");

  // The successful read above left a group in the record, so the hundredth "FN" would already hit
  // the limit without a new one.
  record = AreaEntry();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(read("FN").added);
  o = read("FN");
  EXPECT_EQ(o.code, EXIT_CONFIG);
  EXPECT_EQ(o.output, "Too many topics in line 7 of configuration file!  (Max 100)\n");
  // The refused line changed nothing, and the last group accepted links to its own index, 99.
  EXPECT_EQ(record.groupCount(), 100);
  EXPECT_EQ(record.groups[99].nextShare, 99);
}

TEST_F(GroupLineTest, OutOfDataSpaceReachesTheCaller) {
  // The limit is set before the data space is reset and removed before the second reset, so the
  // tests that follow do not run with it.
  setenv("QUARLO_MEMORY", "16484", 1);
  platform::resetDataSpace();
  bool thrown = false;
  try {
    // Called without captureConsole, so the exception arrives here directly.
    readGroupLine("SR \"[a-z]x\" C:\\OUT\\X.TXT", &record);
  } catch (const OutOfDataSpace&) {
    thrown = true;
  }
  unsetenv("QUARLO_MEMORY");
  platform::resetDataSpace();
  EXPECT_TRUE(thrown);
  // The group is added as the last step, so the half-built one never reached the record.
  EXPECT_EQ(record.groupCount(), 0);
}

}  // namespace
