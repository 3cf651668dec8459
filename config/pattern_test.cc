#include "config/pattern.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/data_space.h"

namespace {

// The members of a set as a string of bytes, in value order.
std::string members(const CharSet& set) {
  std::string out;
  for (unsigned c = 0; c < 255; ++c) {
    if (set.has(static_cast<unsigned char>(c))) out += static_cast<char>(c);
  }
  return out;
}

struct CompileCase {
  std::string expression;
  int result;
};

TEST(CompilePatternTest, ErrorResults) {
  const CompileCase cases[] = {
      {"*a", 3},  {"+a", 3},   {"a**", 5},   {"a*+", 5},   {"a+*", 5},  {"[]", 4},
      {"[^]", 4}, {"[abc", 1}, {"ab\\", 2},  {"a[b-", 1},  {"[a\\", 1}, {"[a-]", 1},
      {"[\\]", 1}, {"[a-\\]", 1}, {"x[^", 1}, {"a", 0},     {"[\\]]", 0},
  };
  for (const CompileCase& c : cases) {
    Pattern pattern;
    EXPECT_EQ(compilePattern(c.expression.c_str(), &pattern), c.result) << c.expression;
  }
}

TEST(CompilePatternTest, EscapedBracketIsAMember) {
  Pattern p;
  ASSERT_EQ(compilePattern("[a\\]]", &p), 0);
  ASSERT_EQ(p.count, 1);
  EXPECT_EQ(p.kinds[0], PE_SET);
  EXPECT_EQ(members(*p.sets[0]), "]a");
}

TEST(CompilePatternTest, Ranges) {
  const struct {
    const char* expression;
    std::string members;
  } cases[] = {
      {"[z-a]", ""},             // no members, no error
      {"[a-a]", "a"},
      {"[a-e]", "abcde"},
      {"[0-2x-z]", "012xyz"},
      {"[-a]", "-a"},            // a leading '-' is a member
      {"[\\a-c]", "abc"},        // an escaped character is a lower end too
      {"[a\\-c]", "-ac"},        // an escaped '-' makes no range
      {"[\\--/]", "-./"},
      // A ']' right after a range that ends in '\' does not close the set.
      {"[+-\\]]", "+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]"},
      {"[a-\\]]", "]"},
      {"[\\\\]", "\\"},
      {"[.*+]", "*+."},
  };
  for (const auto& c : cases) {
    Pattern p;
    ASSERT_EQ(compilePattern(c.expression, &p), 0) << c.expression;
    ASSERT_EQ(p.count, 1) << c.expression;
    EXPECT_EQ(members(*p.sets[0]), c.members) << c.expression;
  }
}

TEST(CompilePatternTest, LineMarksInsideSetsAreNotMembers) {
  Pattern p;
  ASSERT_EQ(compilePattern("[x$]", &p), 0);
  EXPECT_EQ(p.kinds[0], PE_SET | PE_EOL);
  EXPECT_EQ(members(*p.sets[0]), "x");

  Pattern q;
  ASSERT_EQ(compilePattern("[^^a\\$]", &q), 0);
  EXPECT_EQ(q.kinds[0], PE_SET | PE_BOL);
  EXPECT_FALSE(q.sets[0]->has('a'));
  EXPECT_FALSE(q.sets[0]->has('$'));  // escaped, so a member, then negated
  EXPECT_TRUE(q.sets[0]->has('^'));   // the unescaped '^' was never a member
  EXPECT_EQ(members(*q.sets[0]).size(), 253u);
}

TEST(CompilePatternTest, ByteValue255IsNeverAMember) {
  Pattern range;
  ASSERT_EQ(compilePattern("[\xF0-\xFF]", &range), 0);
  EXPECT_EQ(members(*range.sets[0]).size(), 15u);  // 0xF0 to 0xFE
  EXPECT_FALSE(range.sets[0]->has(0xFF));

  Pattern negated;
  ASSERT_EQ(compilePattern("[^\xFF]", &negated), 0);
  EXPECT_EQ(members(*negated.sets[0]).size(), 255u);
  EXPECT_FALSE(negated.sets[0]->has(0xFF));
}

TEST(CompilePatternTest, ElementsAndTheirCharacters) {
  Pattern p;
  ASSERT_EQ(compilePattern("^a.\\*b+$]-", &p), 0);
  const uint8_t kinds[] = {PE_BOL, PE_CHAR, PE_ANY, PE_CHAR, PE_CHAR | PE_PLUS, PE_EOL, PE_CHAR,
                           PE_CHAR};
  const char chars[] = {0, 'a', 0, '*', 'b', 0, ']', '-'};
  ASSERT_EQ(p.count, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p.kinds[i], kinds[i]) << i;
    if (kinds[i] & PE_CHAR) {
      EXPECT_EQ(p.chars[i], static_cast<uint8_t>(chars[i])) << i;
    }
  }
}

TEST(CompilePatternTest, ElementsPastTheSixtyFourthAreIgnored) {
  Pattern seventy;
  EXPECT_EQ(compilePattern(std::string(70, 'a').c_str(), &seventy), 0);
  EXPECT_EQ(seventy.count, 64);

  Pattern starred;
  EXPECT_EQ(compilePattern((std::string(63, 'a') + "*").c_str(), &starred), 0);
  EXPECT_EQ(starred.count, 63);
  EXPECT_EQ(starred.kinds[62], PE_CHAR | PE_STAR);

  // The 65th element is not read at all, so an error in it is not seen.
  Pattern cut;
  EXPECT_EQ(compilePattern((std::string(64, 'a') + "[").c_str(), &cut), 0);
  EXPECT_EQ(cut.count, 64);
  Pattern lateStar;
  EXPECT_EQ(compilePattern((std::string(64, 'a') + "*").c_str(), &lateStar), 0);
  EXPECT_EQ(lateStar.kinds[63], PE_CHAR);
}

TEST(CompilePatternTest, EmptyExpressionMatchesNothing) {
  Pattern p;
  EXPECT_EQ(compilePattern("", &p), 0);
  EXPECT_EQ(p.count, 0);
  EXPECT_FALSE(matchPattern("anything", p));
  EXPECT_FALSE(matchPattern("", p));
}

TEST(CompilePatternTest, SetThatDoesNotFitThrows) {
  Pattern p;
  uint32_t free = platform::freeDataSpace();
  ASSERT_GT(free, kCharSetCharge);
  const size_t held = free - (kCharSetCharge - 1);
  ASSERT_TRUE(platform::chargeDataSpace(held));
  EXPECT_THROW(compilePattern("a[bc]", &p), OutOfDataSpace);
  platform::releaseDataSpace(held);
  Pattern fits;
  EXPECT_EQ(compilePattern("a[bc]", &fits), 0);
}

struct MatchCase {
  std::string expression;
  std::string text;
  bool answer;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.expression) << " in " << ::testing::PrintToString(c.text)
      << " -> " << (c.answer ? "yes" : "no");
}

class MatchPatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchPatternTest, AnswersAsTheOnePassScanDoes) {
  const MatchCase& c = GetParam();
  Pattern p;
  ASSERT_EQ(compilePattern(c.expression.c_str(), &p), 0);
  EXPECT_EQ(matchPattern(c.text.c_str(), p), c.answer);
}

const MatchCase kMatchTable[] = {
    {"test", "this is a TEST", true},
    {"aab", "aaab", false},  // no backing up
    {"aab", "xaab", true},
    {"a\\*b", "a*b", true},
    {"a\\*b", "ab", false},
    {"\\^a", "^a", true},
    {"^from:bob", "from:Bob Smith", true},
    {"^from:bob", "from:Joe\rfrom:bob", true},
    {"^from:bob", "to:Joe", false},
    {"foo$", "foo", true},
    {"foo$", "xfoo", true},
    {"foo$", "foo\r\nbar", true},
    {"foo$", "foobar", false},
    {"$", "any text", true},
    {"$", "", true},
    {"^", "any text", true},
    {"^", "", true},
    {"$foo", "foo", true},
    {"$foo", "x\rfoo", true},
    {"$foo", "xfoo", false},
    {"a.c", "abc", true},
    {"a.c", "a\nc", true},  // '.' matches a line break too
    {"colou*r", "color", true},
    {"colou*r", "colour", true},
    {"colou*r", "colouur", true},
    {"ab*", "ax", true},
    {"ab*", "abbb", true},
    {"ab*", "a", false},  // the text ends while the starred element is pending
    {"x[$y]", "xy", true},
    {"x[$y]", "x\r", true},
    {"x[$y]", "x", true},
    {"x[$y]", "xz", false},
    {"b+c", "bc", false},  // a repeat on the first element skips what ends its run
    {"b+c", "bbc", false},
    {"b+c", "bxc", true},
    {"[0-9]+ msg", "12 msg", false},
    {"[a-z]*x", "abx", false},
    {"[a-z]*x", "1x", true},
    {"a+", "a", true},
    {"^x*y", "y", true},  // the first element is '^', not the repeat
    {"^x*y", "xy", true},
    {"^x*y", "xxy", true},
    {"x.*", "xabc", true},
    {"f.*r", "for", false},  // the run of '.' takes the rest and gives nothing back
    {"f.*r", "f r", false},
    {"f.*r", "", false},
};

INSTANTIATE_TEST_SUITE_P(Table, MatchPatternTest, ::testing::ValuesIn(kMatchTable));

const MatchCase kMoreMatches[] = {
    // line breaks: CR, LF and the soft break 0x8D, a run taken whole
    {"a$b", "a\r\n\x8d\nb", true},
    {"a$b", "a\r\nxb", false},
    {"^b", "a\x8d" "b", true},
    {"[^$]x", "ax", false},  // an empty set that is all but nothing still needs a member
    // the upper-case text matches the lower-case expression, never the reverse
    {"[a-c]+x", "dBx", false},
    {"q[a-c]", "QB", true},
    // after a failed attempt the scan goes on at the point of failure
    {"^ab", "a\rab", true},
    {"abc", "ababc", true},
    {"abac", "ababac", false},
    {"abc", "abxabc", true},
    // the end rule: only a last line mark may wait for the end of the text
    {"ab$", "ab", true},
    {"ab$$", "ab", false},
    {"a[$]", "a", true},
    // a repeated line mark at the first character does not stall the scan
    {"^*a", "xa", true},
    {"[$b]*a", "ba", true},    // the mark matches first, without consuming, and is skipped
    {"[$b]*a", "bba", false},  // a real run: the 'a' that stops it is skipped
    {"[$b]+", "", true},
    {"[$b]+", "zzz", true},
    {"x[^a-z]", "xy", false},
    {"x[^a-z]", "x1", true},
    // the characters around a repeat are not next to each other in the text
    {"ab+c", "xabbbc", true},
    {"ab*c", "xabbc", true},
    {"a.c", "xabc", true},
    {"\xE9t\xE9", "\xC9t\xE9", false},  // only ASCII letters fold
};

INSTANTIATE_TEST_SUITE_P(More, MatchPatternTest, ::testing::ValuesIn(kMoreMatches));

TEST(MatchPatternTest, SixtyFourElementsAllNeeded) {
  std::string expression(64, 'a');
  Pattern p;
  ASSERT_EQ(compilePattern((expression + "bbb").c_str(), &p), 0);
  EXPECT_TRUE(matchPattern(("x" + expression + "c").c_str(), p));  // the b's were cut
  EXPECT_FALSE(matchPattern(std::string(63, 'a').c_str(), p));
}

TEST(FindTextTest, PlainSearch) {
  const struct {
    const char* text;
    const char* term;
    bool found;
    int where;
  } cases[] = {
      {"aaab", "aab", false, 0},
      {"xxabcxx", "AbC", true, 2},
      {"\x81\x41", "A", false, 0},  // one double-byte character
      {"\x81\x41", "\x81", false, 0},
      {"x\x81\x41y", "\x81\x41", true, 1},
      {"x\x81\x61y", "\x81\x41", false, 0},  // double-byte: byte for byte
      {"\x81", "\x81", true, 0},  // a lead byte at the end stands alone
      {"\x81" "1z", "\x81" "1Z", true, 0},  // no trail byte: single-byte characters
      {"\x81z", "\x81Z", false, 0},  // 'z' is a trail byte, so no case folding
      {"\x81\x41" "a", "a", true, 2},
      {"abab", "aba", true, 0},
      {"aabab", "abab", true, 1},  // the character that broke a partial match starts anew
      {"ababac", "abac", false, 0},  // but the characters before it are not looked at again
      {"xaabab", "aab", true, 1},
      {"[hello]", "HELLO]", true, 1},
      {"some text", "", true, 0},  // an empty term is in any non-empty text
      {"", "", false, 0},
      {"", "x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.term);
    const char* where = nullptr;
    EXPECT_EQ(findText(c.text, c.term, &where), c.found);
    if (c.found) {
      EXPECT_EQ(where, c.text + c.where);
    }
    EXPECT_EQ(findText(c.text, c.term), c.found);
  }
  EXPECT_FALSE(findText(nullptr, "x"));
}

TEST(FindTextTest, FindsControlLineAfterLineBreak) {
  const char text[] = "Hello\r\x01MSGID: 2:250/10 1234\rbody";
  const char* where = nullptr;
  EXPECT_TRUE(findText(text, "\x01msgid:", &where));
  EXPECT_EQ(where, text + 6);
}

// ---- the searches against a plain transcription of the one-pass walk ----
//
// The matcher and findText take short cuts; these are the walks without
// them, byte by byte as first written. Every answer (and every start that
// findText yields) must be the same.
namespace reference {

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n' || c == 0x8D; }

struct Step {
  bool matched;
  size_t end;
};

Step tryOnce(const unsigned char* text, size_t pos, uint8_t kind, uint8_t ch, const CharSet* set) {
  const unsigned char c = text[pos];
  if (c == '\0') return {false, pos};
  if (kind & (PE_BOL | PE_EOL)) {
    if (isLineBreak(c)) {
      size_t end = pos;
      while (isLineBreak(text[end])) ++end;
      return {true, end};
    }
    if (pos == 0) return {true, pos};
  }
  const unsigned char folded = lower(c);
  if (((kind & PE_CHAR) && folded == ch) || ((kind & PE_SET) && set != nullptr && set->has(folded)) ||
      (kind & PE_ANY)) {
    return {true, pos + 1};
  }
  return {false, pos};
}

bool matchPattern(const char* textChars, const Pattern& pattern) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(textChars);
  const int count = pattern.count <= kMaxPatternElements ? pattern.count : kMaxPatternElements;
  if (count == 0) return false;
  size_t pos = 0;
  int e = 0;
  while (text[pos] != '\0') {
    const uint8_t kind = pattern.kinds[e];
    const uint8_t ch = pattern.chars[e];
    const CharSet* set = pattern.sets[e].get();
    Step step = tryOnce(text, pos, kind, ch, set);
    if (step.matched && (kind & (PE_STAR | PE_PLUS))) {
      size_t at = pos;
      while (step.matched && step.end > at) {
        at = step.end;
        step = tryOnce(text, at, kind, ch, set);
      }
      step = {true, at};
      if (e == 0 && text[at] != '\0') ++step.end;
    } else if (!step.matched && (kind & PE_STAR)) {
      step = {true, pos};
      if (e == 0) ++step.end;
    }
    if (step.matched) {
      pos = step.end;
      if (++e == count) return true;
    } else if (e == 0) {
      pos += 1;
    } else {
      e = 0;
      if (pos == 0) pos += 1;
    }
  }
  return e == count - 1 && (pattern.kinds[e] & (PE_BOL | PE_EOL)) != 0;
}

size_t charLength(const unsigned char* s) {
  if (s[0] >= 0x81 && s[0] <= 0xFE &&
      ((s[1] >= 0x40 && s[1] <= 0x7E) || (s[1] >= 0xA1 && s[1] <= 0xFE))) {
    return 2;
  }
  return 1;
}

bool sameChar(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength) {
  if (aLength != bLength) return false;
  if (aLength == 1) return upper(a[0]) == upper(b[0]);
  return a[0] == b[0] && a[1] == b[1];
}

bool findText(const char* textChars, const char* termChars, const char** where) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(textChars);
  const unsigned char* term = reinterpret_cast<const unsigned char*>(termChars);
  size_t t = 0;
  size_t start = 0;
  for (size_t pos = 0; text[pos] != '\0';) {
    const size_t length = charLength(text + pos);
    for (int pass = 0; pass < 2; ++pass) {
      const size_t termLength = charLength(term + t);
      if (term[t] != '\0' && sameChar(text + pos, length, term + t, termLength)) {
        if (t == 0) start = pos;
        t += termLength;
        break;
      }
      if (t == 0) break;
      t = 0;
    }
    pos += length;
    if (term[t] == '\0') {
      *where = textChars + (t == 0 ? pos - length : start);
      return true;
    }
  }
  return false;
}

}  // namespace reference

// Bytes that make the walks differ: both cases of a few letters, the three
// line breaks, lead and trail bytes of double-byte characters, 0xFF (never
// a set member), and the characters that mean something in an expression.
const char kAlphabet[] = "aabbAB zZ\r\n\x8d\x81\x41\x61\xa1\xfe\xff\x80*^$[]-@`";

class RandomTexts {
 public:
  explicit RandomTexts(unsigned seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string text() {
    // Short, as the header subjects are, or long enough to fill several of
    // the blocks the quick test takes at a time.
    size_t length = below(2) == 0 ? below(300) : below(40);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kAlphabet[below(sizeof kAlphabet - 1)];
    return out;
  }

  // A term that is often in the text: a piece of it, perhaps with its case
  // turned or a byte changed.
  std::string termFor(const std::string& text) {
    std::string term;
    if (text.empty() || below(3) == 0) {
      size_t length = below(6);
      for (size_t i = 0; i < length; ++i) term += kAlphabet[below(sizeof kAlphabet - 1)];
      return term;
    }
    size_t at = below(text.size());
    term = text.substr(at, 1 + below(8));
    for (char& c : term) {
      if (below(4) == 0) c = static_cast<char>(reference::upper(static_cast<unsigned char>(c)));
      if (below(4) == 0) c = static_cast<char>(reference::lower(static_cast<unsigned char>(c)));
    }
    if (below(5) == 0) term[below(term.size())] = kAlphabet[below(sizeof kAlphabet - 1)];
    return term;
  }

  // An expression the compiler accepts or rejects, in lower case.
  std::string expression(const std::string& text) {
    static const char* const kPieces[] = {"a", "b", "z", " ", ".", "^", "$", "*", "+",
                                          "\\*", "\\a", "[ab]", "[^a]", "[$a]", "[^$b]",
                                          "[a-c]", "\xa1", "\x81", "\x8d", "-"};
    std::string out;
    if (!text.empty() && below(2) == 0) {
      // A piece of the text with some operators let in.
      // Runs of one character become that character with a repeat.
      std::string piece = text.substr(below(text.size()), 1 + below(6));
      for (size_t i = 0; i < piece.size(); ++i) {
        unsigned char u = reference::lower(static_cast<unsigned char>(piece[i]));
        if (u == '\0' || u == '\\' || u == '[' || u == ']' || u == '*' || u == '+') u = 'a';
        out += static_cast<char>(u);
        if (i + 1 < piece.size() && piece[i + 1] == piece[i] && below(2) == 0) {
          while (i + 1 < piece.size() && piece[i + 1] == piece[i]) ++i;
          out += below(2) == 0 ? "+" : "*";
        } else if (below(5) == 0) {
          out += kPieces[below(sizeof kPieces / sizeof kPieces[0])];
        }
      }
      return out;
    }
    size_t pieces = below(7);
    for (size_t i = 0; i < pieces; ++i) out += kPieces[below(sizeof kPieces / sizeof kPieces[0])];
    return out;
  }

  // A pattern as a damaged compiled file could hold it: any kinds, any
  // characters (upper case and zero too), sets or none, any count.
  void rawPattern(Pattern* p, const std::vector<std::unique_ptr<CharSet>>& sets) {
    static const uint8_t kKinds[] = {PE_CHAR, PE_CHAR, PE_CHAR, PE_CHAR | PE_STAR,
                                     PE_CHAR | PE_PLUS, PE_ANY, PE_ANY | PE_STAR, PE_BOL,
                                     PE_EOL, PE_SET, PE_SET | PE_EOL, PE_SET | PE_PLUS,
                                     PE_CHAR | PE_BOL, 0, 0xFF};
    p->count = static_cast<uint16_t>(below(8) == 0 ? below(80) : below(6));
    for (int e = 0; e < kMaxPatternElements; ++e) {
      p->kinds[e] = below(10) == 0 ? static_cast<uint8_t>(rng_()) : kKinds[below(sizeof kKinds)];
      p->chars[e] = static_cast<uint8_t>(below(10) == 0 ? rng_()
                                                         : kAlphabet[below(sizeof kAlphabet - 1)]);
      p->sets[e].reset();
      if ((p->kinds[e] & PE_SET) && below(4) != 0) {
        p->sets[e] = std::make_unique<CharSet>(*sets[below(sets.size())]);
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(SearchShortCutsTest, FindTextAnswersAsTheOnePassWalk) {
  RandomTexts random(1991);
  int found[2] = {};
  for (int i = 0; i < 100000; ++i) {
    const std::string text = random.text();
    const std::string term = random.termFor(text);
    const char* expectedWhere = nullptr;
    const char* where = nullptr;
    const bool expected = reference::findText(text.c_str(), term.c_str(), &expectedWhere);
    ++found[expected];
    ASSERT_EQ(findText(text.c_str(), term.c_str(), &where), expected)
        << ::testing::PrintToString(term) << " in " << ::testing::PrintToString(text);
    if (expected) {
      ASSERT_EQ(where, expectedWhere) << ::testing::PrintToString(term) << " in "
                                      << ::testing::PrintToString(text);
    }
  }
  // Both answers, often enough to mean something.
  EXPECT_GT(found[0], 20000);
  EXPECT_GT(found[1], 20000);
}

TEST(SearchShortCutsTest, MatchPatternAnswersAsTheOnePassWalk) {
  RandomTexts random(2024);
  int compiled = 0;
  int found[2] = {};
  for (int i = 0; i < 100000; ++i) {
    const std::string text = random.text();
    const std::string expression = random.expression(text);
    Pattern p;
    if (compilePattern(expression.c_str(), &p) != 0) continue;
    ++compiled;
    const bool expected = reference::matchPattern(text.c_str(), p);
    ++found[expected];
    ASSERT_EQ(matchPattern(text.c_str(), p), expected)
        << ::testing::PrintToString(expression) << " in " << ::testing::PrintToString(text);
  }
  EXPECT_GT(compiled, 50000);
  EXPECT_GT(found[0], 10000);
  EXPECT_GT(found[1], 10000);
}

TEST(SearchShortCutsTest, DamagedPatternsAnswerAsTheOnePassWalk) {
  RandomTexts random(7);
  std::vector<std::unique_ptr<CharSet>> sets;
  for (const char* members : {"ab", "A\r", "\x81\xff", ""}) {
    auto set = std::make_unique<CharSet>();
    for (const char* m = members; *m != '\0'; ++m) {
      set->members[static_cast<unsigned char>(*m)] = true;
    }
    sets.push_back(std::move(set));
  }
  Pattern p;
  for (int i = 0; i < 50000; ++i) {
    random.rawPattern(&p, sets);
    const std::string text = random.text();
    ASSERT_EQ(matchPattern(text.c_str(), p), reference::matchPattern(text.c_str(), p)) << i;
  }
}

// An occurrence, or a near miss, at every place in texts that end on every
// side of the block boundaries of the quick test.
TEST(SearchShortCutsTest, OccurrencesAtEveryOffset) {
  const std::string plants[] = {"tuNer", "tunex", "\x81\x41q", "q\x81\x41", "aab"};
  Pattern tuner;
  ASSERT_EQ(compilePattern("tu[m-o]er$", &tuner), 0);
  Pattern dbcs;
  ASSERT_EQ(compilePattern("^.*\x81" "a", &dbcs), 0);
  for (size_t length = 0; length < 140; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const std::string& plant : plants) {
        std::string text(length, 'u');
        text.insert(at, plant);
        for (const char* term : {"TUNER", "\x81\x41q", "q\x81\x41", "aab", "ab"}) {
          const char* expectedWhere = nullptr;
          const char* where = nullptr;
          const bool expected = reference::findText(text.c_str(), term, &expectedWhere);
          ASSERT_EQ(findText(text.c_str(), term, &where), expected)
              << ::testing::PrintToString(term) << " in " << ::testing::PrintToString(text);
          if (expected) {
            ASSERT_EQ(where, expectedWhere);
          }
        }
        ASSERT_EQ(matchPattern(text.c_str(), tuner), reference::matchPattern(text.c_str(), tuner));
        ASSERT_EQ(matchPattern(text.c_str(), dbcs), reference::matchPattern(text.c_str(), dbcs));
      }
    }
  }
}

}  // namespace
