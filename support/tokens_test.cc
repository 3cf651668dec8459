/*
 * Checks the token functions and the ASCII case helpers, mostly with literal configuration lines.
 * Tokens are counted from 1, and both a count of 0 and one past the last token are tried. Bytes
 * above 0x7F appear in the case tests to show that they stay as they are.
 */
#include "support/tokens.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The quote is not among these, so "Tech" keeps its quotes as the third token below.
const char kBlanks[] = " \t\n";

TEST(NextTokenTest, TokensAreRunsOfNonDelimiters) {
  const struct {
    const char* text;
    int n;
    const char* expected;
  } cases[] = {
      {"area  C:\\MSG\\TECH\t  \"Tech\"", 1, "area"},
      {"area  C:\\MSG\\TECH\t  \"Tech\"", 2, "C:\\MSG\\TECH"},
      {"area  C:\\MSG\\TECH\t  \"Tech\"", 3, "\"Tech\""},
      {"area  C:\\MSG\\TECH\t  \"Tech\"", 4, ""},
      {"   leading", 1, "leading"},
      {"trailing   ", 1, "trailing"},
      {"trailing   ", 2, ""},
      {"word", 0, ""},
      {"", 1, ""},
      {" \t\n", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextToken(c.text, kBlanks, c.n), c.expected) << c.text << " #" << c.n;
  }
  // Null text gives the same answer as empty text.
  EXPECT_EQ(nextToken(nullptr, kBlanks, 1), "");
}

TEST(RestFromTest, PointsAtTheTokenAndKeepsTheRestOfTheLine) {
  const char line[] = "log   C:\\LOG\\QUARLO.LOG  extra  ";
  // Compares pointers, not text: the result must lie in `line` itself.
  EXPECT_EQ(restFrom(line, kBlanks, 1), line);
  EXPECT_STREQ(restFrom(line, kBlanks, 2), "C:\\LOG\\QUARLO.LOG  extra  ");
  // Only the start of the token matters here, so the blanks at the end of the line stay.
  EXPECT_STREQ(restFrom(line, kBlanks, 3), "extra  ");
  EXPECT_EQ(restFrom(line, kBlanks, 4), nullptr);
  EXPECT_EQ(restFrom(line, kBlanks, 0), nullptr);
  EXPECT_EQ(restFrom("", kBlanks, 1), nullptr);
  EXPECT_STREQ(restFrom("2:250/10", ":", 2), "250/10");
  // Null, not a pointer to an empty rest, when nothing follows the delimiter.
  EXPECT_EQ(restFrom("2:", ":", 2), nullptr);
}

TEST(QuotedTokenTest, EscapedDelimiterStaysInItsToken) {
  // The space is no delimiter here, so the text between two quoted terms is a token of its own,
  // such as " | ".
  const char delims[] = "\"\t\n";
  // S "say \"hi\"" | "bye"
  const char line[] = "S \"say \\\"hi\\\"\" | \"bye\"";
  EXPECT_EQ(quotedToken(line, delims, 1, '\\'), "S ");
  // The escaped quotes do not end the token, and their backslashes remain in it.
  EXPECT_EQ(quotedToken(line, delims, 2, '\\'), "say \\\"hi\\\"");
  EXPECT_EQ(quotedToken(line, delims, 3, '\\'), " | ");
  EXPECT_EQ(quotedToken(line, delims, 4, '\\'), "bye");
  EXPECT_EQ(quotedToken(line, delims, 5, '\\'), "");
  // An empty pair of quotes separates only once; a tab splits a term.
  EXPECT_EQ(quotedToken("a\"\"b", delims, 2, '\\'), "b");
  EXPECT_EQ(quotedToken("\"x\ty\"", delims, 2, '\\'), "y");
  // Without escapes it is nextToken.
  EXPECT_EQ(quotedToken("a\"b\"c", delims, 2, '\\'), nextToken("a\"b\"c", delims, 2));
}

TEST(CapitalizeWordsTest, LetterAfterLetterOrDigitIsSmall) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\MSG\\TECH", "C:\\Msg\\Tech"},
      {"FloobyDust", "Floobydust"},
      {"red & green", "Red & Green"},
      {"x25abc 2ND", "X25abc 2nd"},
      {"o'brien-smith", "O'Brien-Smith"},
      {"\x81" "az \xE9t\xE9", "\x81" "Az \xE9T\xE9"},  // only ASCII letters change
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    capitalizeWords(&text);
    EXPECT_EQ(text, c.out) << c.in;
    char buffer[64];
    // The char* form edits in place, so it needs a writable copy of the literal.
    std::snprintf(buffer, sizeof buffer, "%s", c.in);
    EXPECT_STREQ(capitalizeWords(buffer), c.out) << c.in;
  }
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
  // The last four characters are the direct neighbours of the two letter ranges: "[" follows "Z",
  // "`" precedes "a", "{" follows "z" and "@" precedes "A".
  std::string s = "Ab\xC4z[`{@";
  asciiUpperInPlace(&s);
  EXPECT_EQ(s, "AB\xC4Z[`{@");
  asciiLowerInPlace(&s);
  EXPECT_EQ(s, "ab\xC4z[`{@");
  EXPECT_EQ(compareIgnoreCase("Macro Name", "MACRO name"), 0);
  EXPECT_LT(compareIgnoreCase("abc", "ABD"), 0);
  // The third byte decides: "c" is compared with the terminator of the shorter text.
  EXPECT_GT(compareIgnoreCase("abc", "AB"), 0);
  EXPECT_LT(compareIgnoreCase("a", "\xE9"), 0);  // bytes compare unsigned
  // These two lie 32 apart, as the two cases of a letter do, but must not be folded together.
  EXPECT_NE(compareIgnoreCase("[", "{"), 0);
}

}  // namespace
