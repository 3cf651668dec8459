/*
 * Tests of how one message is judged against the flag groups of an area: attribute masks, AND and
 * OR chains of terms, the prefixed header lines, the text that is read at its first need, the
 * status line and the extract block. The fixture ties an in-memory base, one AreaEntry and one
 * ScanContext together. open() adds a message, opens it and clears what the scan remembered of the
 * one before, so it has to come before a search. The groups are built by hand, so each test sets
 * the flags, masks, paths and share links that it relies on.
 */
#include "search/evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/pattern.h"
#include "output/slots.h"
#include "platform/drives.h"
#include "search/test_area.h"
#include "testing/blackbox.h"
#include "testing/console_capture.h"

namespace {

using search_testing::FakeBase;
using search_testing::message;

// OP_END is the default, so a term made without an operator is a complete chain of one.
SearchTerm term(const char* text, uint8_t op = OP_END) {
  SearchTerm t;
  t.text.assign(text);
  t.op = op;
  return t;
}

FlagGroup group(uint16_t flags, std::vector<SearchTerm> terms = {}) {
  FlagGroup g;
  g.flags = flags;
  // With no terms given, one blank term keeps lastTerm at 0; an empty list would give size() - 1
  // cast to 255.
  if (terms.empty()) terms.push_back(SearchTerm());
  // Taken before the move below, which empties `terms`.
  g.lastTerm = static_cast<uint8_t>(terms.size() - 1);
  g.terms = std::move(terms);
  return g;
}

// "red" | "green" & "blue"
FlagGroup colours(uint16_t flags) {
  return group(flags, {term("red", OP_OR), term("green", OP_AND), term("blue")});
}

// One message open in an in-memory area, for the evaluation alone.
class EvaluateTest : public ::testing::Test {
 protected:
  // The scan gets plain pointers to the other members, which stay valid because they all live in
  // the same fixture object. The buffer is 1024 bytes, so a test makes a text that does not fit
  // simply by passing a longer one.
  EvaluateTest() : buffer_(1024, '\0') {
    entry.typeMask = AT_AREA;
    scan.area = &entry;
    scan.msgArea = &base.area;
    scan.textBuffer = buffer_.data();
    scan.textBufferSize = static_cast<uint32_t>(buffer_.size());
  }
  // Closes the message that the test left open. A test that closes it itself has to set
  // scan.message to nullptr, or it would be closed twice.
  ~EvaluateTest() override {
    if (scan.message != nullptr) base.area.ops.msgClose(scan.message);
  }

  void open(const char* subject, const std::string& text = "", uint32_t attributes = 0) {
    base.add(message(subject, text));
    // Set on the stored message, before the header is read back below, so that the scan's copy has
    // the attributes too.
    base.messages.back()->header.attributes = attributes;
    scan.number = base.area.highestNumber;
    scan.message = base.area.ops.msgOpen(&base.area, MO_READ, scan.number);
    scan.textLength = base.area.ops.textLength(scan.message);
    // Reads the header alone: the text length is 0 and there is no buffer. The text stays unread,
    // so the tests can tell from the base's call list whether a group asked for it.
    base.area.ops.msgRead(scan.message, &scan.header, 0, 0, nullptr, 0, nullptr);
    // Drops the per-message results, such as textLoaded, deleteRequested and stopGroups, and makes
    // the next search build its header lines from the new header.
    scan.scan = MessageScan();
    scan.subjectsReady = false;
  }

  // Runs one group with its actions and returns what it printed. The other results are left in
  // scan.scan and in the group.
  std::string evaluate(int position) {
    return testing_support::captureConsole([&] { evaluateGroup(&scan, position); }).output;
  }

  FakeBase base;
  AreaEntry entry;
  ScanContext scan;
  std::string buffer_;
};

// The "all" masks and the "any" masks have to hold together. For "T&P|~L", attrAllSet is Private
// and attrAnyClear is Local: attributes 0 leave Local clear but lack Private, so the group fails.
// Masks have 16 bits and attributes 32, so 0x10000 must not count as bit 15, and a mask of 0
// demands nothing.
TEST(AttributesPass, MaskCases) {
  struct Case {
    const char* name;
    uint16_t allSet, allClear, anySet, anyClear;
    uint32_t attributes;
    bool pass;
  } cases[] = {
      {"T&~R, received", 0, AttrReceived, 0, 0, AttrReceived | AttrPrivate, false},
      {"T&~R, not received", 0, AttrReceived, 0, 0, AttrPrivate, true},
      {"T|PC, private", 0, 0, AttrPrivate | AttrCrash, 0, AttrPrivate, true},
      {"T|PC, crash", 0, 0, AttrPrivate | AttrCrash, 0, AttrCrash, true},
      {"T|PC, both", 0, 0, AttrPrivate | AttrCrash, 0, AttrPrivate | AttrCrash, true},
      {"T|PC, neither", 0, 0, AttrPrivate | AttrCrash, 0, AttrLocal, false},
      {"T&P|~L, private not local", AttrPrivate, 0, 0, AttrLocal, AttrPrivate, true},
      {"T&P|~L, private and local", AttrPrivate, 0, 0, AttrLocal, AttrPrivate | AttrLocal, false},
      {"T&P|~L, neither", AttrPrivate, 0, 0, AttrLocal, 0, false},
      {"T&U, bit 15", AttrUpdateRequest, 0, 0, 0, AttrUpdateRequest, true},
      {"T&U, bit 16 only", AttrUpdateRequest, 0, 0, 0, 0x10000, false},
      {"T&~U, high bits", 0, AttrUpdateRequest, 0, 0, 0xFFFF0000u, true},
      {"T|~U, high bits", 0, 0, 0, AttrUpdateRequest, 0xFFFF7FFFu, true},
      {"T|~U, bit 15 set", 0, 0, 0, AttrUpdateRequest, 0x8000, false},
      {"no masks", 0, 0, 0, 0, 0xFFFFFFFFu, true},
  };
  for (const Case& c : cases) {
    FlagGroup g;
    g.attrAllSet = c.allSet;
    g.attrAllClear = c.allClear;
    g.attrAnySet = c.anySet;
    g.attrAnyClear = c.anyClear;
    EXPECT_EQ(c.pass, attributesPass(g, c.attributes)) << c.name;
  }
}

// The answer is the index of the last term of the first chain that holds, or -1. "green only"
// passes term 1 but fails its AND partner, so it gives -1; "green and blue" gives 2. "RED and
// green" gives 0, as the chain of "red" alone is complete and letter case does not count.
TEST_F(EvaluateTest, AndBindsTighterThanOr) {
  FlagGroup g = colours(GF_SUBJECT);
  struct Case {
    const char* subject;
    int term;
  } cases[] = {
      {"green only", -1}, {"blue only", -1}, {"green and blue", 2},
      {"red", 0},         {"RED and green", 0}, {"nothing", -1},
  };
  for (const Case& c : cases) {
    open(c.subject);
    EXPECT_EQ(c.term, matchingTerm(&scan, g)) << c.subject;
    // open() overwrites scan.message without closing it, so each round closes its own message; the
    // nullptr keeps the destructor from closing it again.
    base.area.ops.msgClose(scan.message);
    scan.message = nullptr;
  }
  // a & b | c & d: the second chain matches on its own.
  FlagGroup two = group(GF_SUBJECT, {term("a1", OP_AND), term("b1", OP_OR), term("c1", OP_AND),
                                      term("d1")});
  // "a1" occurs but "b1" does not, so the walk skips to the term after the OR. "c1" and "d1" both
  // occur, and the answer is 3, the index of "d1".
  open("a1 c1 d1");
  EXPECT_EQ(3, matchingTerm(&scan, two));
}

// The number passed is the term that matchingTerm answered with, the end of a chain. From 2 the
// description reaches back over the AND to "green" and stops at the OR after "red", which gives
// "Green & Blue".
TEST(DescribeMatch, ChainsAreJoinedAndCapitalised) {
  char out[kDescriptionSize];
  describeMatch(colours(GF_SUBJECT | GF_LOG), 2, out);
  EXPECT_STREQ("Green & Blue", out);
  describeMatch(colours(GF_SUBJECT | GF_LOG), 0, out);
  EXPECT_STREQ("Red", out);
  describeMatch(colours(GF_SUBJECT | GF_LOG | GF_DELETE), 0, out);
  EXPECT_STREQ("Red (Deleted)", out);
  // An every-message group has only a blank term to show, so its description is a word that comes
  // from none of its terms.
  describeMatch(group(GF_EVERY | GF_LOG), 0, out);
  EXPECT_STREQ("Floobydust", out);

  // Twenty long terms in one chain, and the delete note: cut, not overrun.
  std::vector<SearchTerm> terms;
  // Twenty terms of 60 letters with 19 joins of " & " would need 1257 characters, more than the
  // description can hold.
  for (int i = 0; i < 20; ++i) terms.push_back(term(std::string(60, 'a' + i).c_str(), OP_AND));
  terms.back().op = OP_END;
  // Sixteen bytes of '#' follow the room the description may use; a write past kDescriptionSize
  // would change one of them.
  char guarded[kDescriptionSize + 16];
  memset(guarded, '#', sizeof guarded);
  describeMatch(group(GF_TEXT | GF_DELETE, std::move(terms)), 19, guarded);
  EXPECT_EQ(kDescriptionSize - 1, strlen(guarded));
  // The first 64 characters are 60 of the first term, 3 of " & " and the capital that starts the
  // second term. Only the first letter of a term is raised.
  EXPECT_EQ(std::string("A") + std::string(59, 'a') + " & B", std::string(guarded, 64));
  for (size_t i = kDescriptionSize; i < sizeof guarded; ++i) EXPECT_EQ('#', guarded[i]);
}

// Each header field is searched as a line with its prefix, so a term that includes the prefix is
// tied to the start of the field: "to: Joe Bob" holds "to: joe" but not "to: bob". The group's
// flags pick the lines, which is why "bob" fails under GF_SUBJECT alone and is found once GF_NAMES
// is added.
TEST_F(EvaluateTest, SubjectsCarryTheirPrefixes) {
  open("hello world");
  strcpy(scan.header.fromName, "Bob Smith");
  strcpy(scan.header.toName, "Joe Bob");
  struct Case {
    uint16_t flags;
    const char* text;
    bool match;
  } cases[] = {
      {GF_NAMES, "from: bob", true},
      {GF_NAMES, "to: bob", false},  // Bob is not at the start of the addressee line
      {GF_NAMES, "to: joe", true},
      {GF_NAMES, "smith", true},
      {GF_NAMES, "hello", false},
      {GF_SUBJECT, "subj: hello", true},
      {GF_SUBJECT, "subj: world", false},
      {GF_SUBJECT, "bob", false},
      {GF_SUBJECT | GF_NAMES, "bob", true},
  };
  for (const Case& c : cases) {
    // The names were written into the header after open(), so the lines have to be built afresh
    // from it.
    scan.subjectsReady = false;
    SearchTerm t = term(c.text);
    EXPECT_EQ(c.match, matchTerm(&scan, group(c.flags), t)) << c.text;
  }
}

// The pattern runs over the prefixed line "subj: version 3.14 released", so "^" stands before
// "subj:" and not before the subject itself.
TEST_F(EvaluateTest, RegularExpressionGroupsUseThePattern) {
  open("version 3.14 released");
  SearchTerm t = term("^subj: version [0-9]+");
  t.pattern = std::make_unique<Pattern>();
  // The test stops here on a failure, as the search below depends on a compiled pattern.
  ASSERT_EQ(0, compilePattern(t.text.c_str(), t.pattern.get()));
  EXPECT_TRUE(matchTerm(&scan, group(GF_SUBJECT | GF_REGEX), t));
  SearchTerm plain = term("[0-9]+");  // as plain text it does not occur
  EXPECT_FALSE(matchTerm(&scan, group(GF_SUBJECT), plain));
}

TEST_F(EvaluateTest, FullLengthHeaderFieldsFitTheirSubjects) {
  open("x");
  // The fields are filled to their last byte with no NUL, so the length has to come from the
  // field's size. With the prefixes the lines grow to 78, 40 and 42 characters.
  memset(scan.header.subject, 'S', sizeof scan.header.subject);
  memset(scan.header.toName, 'T', sizeof scan.header.toName);
  memset(scan.header.fromName, 'F', sizeof scan.header.fromName);
  buildSubjects(&scan);
  EXPECT_EQ("subj: " + std::string(72, 'S'), scan.subjectLine);
  EXPECT_EQ("to: " + std::string(36, 'T'), scan.toLine);
  EXPECT_EQ("from: " + std::string(36, 'F'), scan.fromLine);
}

TEST_F(EvaluateTest, TextGroupLoadsTheTextWhenTheAreaDidNot) {
  open("x", "the word is here");
  // open() read only the header, so this first search has to fetch the text itself.
  EXPECT_TRUE(matchTerm(&scan, group(GF_TEXT), term("word")));
  EXPECT_TRUE(scan.scan.textLoaded);
  EXPECT_EQ(1, std::count(base.calls.begin(), base.calls.end(), "text 1"));
  EXPECT_FALSE(matchTerm(&scan, group(GF_TEXT), term("absent")));
  // Still one read: the second term was searched in the text already in the buffer.
  EXPECT_EQ(1, std::count(base.calls.begin(), base.calls.end(), "text 1"));
}

// A match on the subject that extracts nothing can be logged and marked for deletion without the
// text ever being read. evaluateGroup only records the request in deleteRequested.
TEST_F(EvaluateTest, NoExtractDeleteNeedsNoText) {
  entry.groups.push_back(group(GF_SUBJECT | GF_NOEXTRACT | GF_DELETE | GF_LOG, {term("spam")}));
  open("buy spam now", "a long text");
  std::string out = evaluate(0);
  EXPECT_NE(std::string::npos, out.find(" QUAR Found in #1: Spam (Deleted)\n")) << out;
  EXPECT_EQ('#', out[0]);
  EXPECT_TRUE(scan.scan.deleteRequested);
  EXPECT_FALSE(scan.scan.textLoaded);
  EXPECT_FALSE(base.called("text 1"));
}

// The message is received and the group wants that bit clear, so it is turned down although "x"
// occurs in the text. That the text was never read shows the order: masks first, terms after.
TEST_F(EvaluateTest, AttributesAreTestedBeforeAnyTerm) {
  FlagGroup g = group(GF_TEXT | GF_NOEXTRACT | GF_DELETE, {term("x")});
  g.attrAllClear = AttrReceived;
  entry.groups.push_back(std::move(g));
  open("x", "x", AttrReceived);
  evaluate(0);
  EXPECT_FALSE(scan.scan.deleteRequested);
  EXPECT_FALSE(base.called("text 1"));
}

// The subject matches, but without GF_NOEXTRACT the group needs the text for its block, and 2000
// bytes do not fit in 1024. The match is already logged with "(Deleted)" when the read fails, so
// the request has to be withdrawn: otherwise the message would go without a copy. No later group
// is to run, and no output slot is taken.
TEST_F(EvaluateTest, TextTooLongToCopyCancelsTheDeleteAndStopsTheGroups) {
  entry.groups.push_back(group(GF_SUBJECT | GF_DELETE | GF_LOG, {term("big")}));
  open("big one", std::string(2000, 'x'));
  std::string out = evaluate(0);
  EXPECT_NE(std::string::npos, out.find("Found in #1: Big (Deleted)")) << out;
  EXPECT_NE(std::string::npos, out.find("Not enough memory to read message #1!")) << out;
  EXPECT_FALSE(scan.scan.deleteRequested);
  EXPECT_TRUE(scan.scan.stopGroups);
  EXPECT_EQ(-1, entry.groups[0].slot);
}

// With the area's terms prepared, as the scan has them, every group walk
// answers as it does when each term is searched on its own, and a message
// in which no term can occur is one that no group matches: random groups
// of plain terms and patterns over every subject, random messages.
TEST_F(EvaluateTest, PrefilteredWalkAnswersAsTheTermByTermWalk) {
  // The seed is fixed, so a failure reported by round and message comes up again in the next run.
  std::mt19937 rng(8);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Chosen to overlap with the line prefixes, to differ in case, to be empty, and to include a
  // double-byte character whose second byte is also the letter A.
  const char* const words[] = {"zeppelin", "Xavier", "quill", "re:", "subj: re", "to: mod",
                               "from: x", "FLUX", "a", "", "\x81\x41", "parallax", "le"};
  const char* const expressions[] = {"sat[a-z]* left", "^from: x", "z+e", "[0-9]", "qu.ll$",
                                     "^", "x*a", "pa[r]+al"};
  const uint16_t subjects[] = {GF_SUBJECT, GF_NAMES, GF_TEXT, GF_SUBJECT | GF_TEXT,
                               GF_SUBJECT | GF_NAMES | GF_TEXT};
  auto phrase = [&](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      // One word in four is a phrase that the first pattern above can match.
      std::string w = below(4) == 0 ? "satellite left" : words[below(std::size(words))];
      for (char& c : w) {
        if (below(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      out += w + (below(5) == 0 ? "\r" : " ");
    }
    return out;
  };
  int matched = 0;
  int shortcuts = 0;  // messages where no term of the area can occur
  for (int round = 0; round < 300; ++round) {
    entry.groups.clear();
    for (size_t g = 1 + below(12); g > 0; --g) {
      // Drawn once for a group, because GF_REGEX is a flag of the group and applies to all its
      // terms.
      const bool regex = below(3) == 0;
      std::vector<SearchTerm> terms;
      for (size_t t = 1 + below(4); t > 0; --t) {
        SearchTerm st;
        if (regex) {
          auto p = std::make_unique<Pattern>();
          ASSERT_EQ(compilePattern(expressions[below(std::size(expressions))], p.get()), 0);
          st.pattern = Owned<Pattern>(std::move(p));
        } else {
          st.text.assign(words[below(std::size(words))]);
        }
        st.op = below(2) == 0 ? OP_AND : OP_OR;
        terms.push_back(std::move(st));
      }
      // The last term drew AND or OR like the others; it has to end the chain, as no term follows
      // it.
      terms.back().op = OP_END;
      entry.groups.push_back(
          group(static_cast<uint16_t>(subjects[below(std::size(subjects))] | (regex ? GF_REGEX : 0)),
                std::move(terms)));
    }
    // The terms are prepared from the finished groups, so this has to be done again each round
    // once the groups have been replaced.
    scan.terms.prepare(entry);
    scan.searchedSubjects = scan.terms.searchedSubjects(entry);
    for (int m = 0; m < 10; ++m) {
      search_testing::FakeMessage fake = message(phrase(below(4)).substr(0, 60).c_str(),
                                                 phrase(below(40)));
      snprintf(fake.header.fromName, sizeof fake.header.fromName, "%s", phrase(2).substr(0, 30).c_str());
      snprintf(fake.header.toName, sizeof fake.header.toName, "%s", phrase(2).substr(0, 30).c_str());
      base.add(fake);
      scan.number = base.area.highestNumber;
      scan.message = base.area.ops.msgOpen(&base.area, MO_READ, scan.number);
      scan.textLength = base.area.ops.textLength(scan.message);
      base.area.ops.msgRead(scan.message, &scan.header, 0, 0, nullptr, 0, nullptr);
      // The same reset as in open(), and newMessage() as well, since the prepared terms remember
      // what they found in the message before.
      scan.scan = MessageScan();
      scan.subjectsReady = false;
      scan.terms.newMessage();
      // Half the time the text is there before the groups, as a scan loads
      // it; otherwise a text group leaves the answer to the walk.
      if (m % 2 == 1) {
        ASSERT_TRUE(loadText(&scan));
      }
      // Asked before a group is walked, so that the walks below cannot influence the answer.
      const bool none = noTermCanOccur(&scan);
      shortcuts += none;
      for (const FlagGroup& g : entry.groups) {
        const int prefiltered = matchingTerm(&scan, g);
        // With an empty AreaTerms in the scan, matchingTerm searches each term on its own. The
        // second swap brings the prepared terms back, with what they have learnt of this message,
        // for the next group.
        AreaTerms plain;
        std::swap(plain, scan.terms);
        const int expected = matchingTerm(&scan, g);
        std::swap(plain, scan.terms);
        matched += expected >= 0;
        ASSERT_EQ(prefiltered, expected) << "round " << round << " message " << m;
        if (none) {
          ASSERT_EQ(expected, -1) << "round " << round << " message " << m;
        }
      }
      base.area.ops.msgClose(scan.message);
      scan.message = nullptr;
    }
    scan.terms.clear();
  }
  // Floors that keep the test from passing on nothing: they fail if the random groups hardly ever
  // match or the shortcut is hardly ever taken.
  EXPECT_GT(matched, 2000);
  EXPECT_GT(shortcuts, 30);
}

TEST_F(EvaluateTest, MatchWritesTheBlockAndMarksTheGroupWritten) {
  testing_support::Sandbox box;
  // initDrives has to follow, for drive W: to lead into the sandbox; the end of the test undoes
  // both in the same order.
  setenv("QUARLO_DRIVE_W", box.root().c_str(), 1);
  platform::initDrives();
  resetSlots();
  resetConfig();
  entry.groups.push_back(group(GF_SUBJECT, {term("hit")}));
  entry.groups.push_back(group(GF_SUBJECT | GF_STOP, {term("hit")}));
  entry.groups[0].outputPath.assign("W:\\HIT.TXT");
  entry.groups[1].outputPath.assign("W:\\HIT.TXT");
  // Links by hand the two groups that write to one file: group 0 leads on to group 1, which points
  // back to 0 and names itself as next.
  entry.groups[0].nextShare = 1;
  entry.groups[1].prevShare = 0;
  entry.groups[1].nextShare = 1;
  open("a hit", "Body\r");
  evaluate(0);
  evaluate(1);
  // Comes from the GF_STOP of the second group. The test calls evaluate() for each group itself,
  // so the flag stops nothing here.
  EXPECT_TRUE(scan.scan.stopGroups);
  EXPECT_EQ(1, entry.groups[0].written);
  EXPECT_EQ(1, entry.groups[1].written);
  EXPECT_EQ(entry.groups[0].slot, entry.groups[1].slot);
  // The slots are given back before the extract is read from the sandbox.
  releaseSlots(&entry);
  std::string extract = box.read("HIT.TXT");
  const std::string block = "From:    Sender" + std::string(32, ' ') + " \r\n";
  EXPECT_EQ(0u, extract.find(block)) << extract;
  EXPECT_NE(extract.find(block), extract.rfind(block));  // two blocks, one file
  // The lone CR that ends the body in the message is a CR LF in the extract.
  EXPECT_NE(std::string::npos, extract.find("\r\nBody\r\n"));
  unsetenv("QUARLO_DRIVE_W");
  platform::initDrives();
}

}  // namespace
