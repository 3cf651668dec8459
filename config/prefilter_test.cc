#include "config/prefilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/pattern.h"

namespace {

using Kernel = Prefilter::Kernel;

std::vector<Kernel> kernels() {
  std::vector<Kernel> out;
  for (Kernel k : {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2}) {
    if (Prefilter::supported(k)) out.push_back(k);
  }
  return out;
}

const char* name(Kernel k) {
  return k == Kernel::Scalar ? "scalar" : k == Kernel::Ssse3 ? "ssse3" : "avx2";
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Whether `needle` (in lower case) stands in the text, lower-casing the text.
bool standsIn(const std::string& text, const std::string& needle) {
  if (needle.empty()) return true;
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    size_t k = 0;
    while (k < needle.size() && lower(text[at + k]) == static_cast<unsigned char>(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  return s;
}

// Texts as the searches meet them: letters in both cases, line breaks,
// double-byte pairs, bytes above 0x7F; terms that are often pieces of them.
class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string text() {
    static const char kAlphabet[] = "abcABC xyz\r\n\x8d\x81\x41\xa1\xfe\xff-.";
    const size_t length = below(3) == 0 ? below(40) : below(400);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kAlphabet[below(sizeof kAlphabet - 1)];
    return out;
  }

  std::string termFor(const std::string& text) {
    static const char kAlphabet[] = "abcAxyz \x81\x41\xa1";
    std::string term;
    if (text.empty() || below(3) == 0) {
      const size_t length = below(6);
      for (size_t i = 0; i < length; ++i) term += kAlphabet[below(sizeof kAlphabet - 1)];
      return term;
    }
    term = text.substr(below(text.size()), 1 + below(7));
    for (char& c : term) {
      if (below(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (below(5) == 0) term[below(term.size())] = kAlphabet[below(sizeof kAlphabet - 1)];
    return term;
  }

  std::string expressionFor(const std::string& text) {
    static const char* const kPieces[] = {"a", "b", "x", " ", ".", "^", "$", "*", "+", "\\*",
                                          "[ab]", "[^a]", "[a-c]*", "\x81", "\r"};
    std::string out;
    if (!text.empty() && below(2) == 0) {
      for (char c : text.substr(below(text.size()), 1 + below(8))) {
        const unsigned char u = lower(static_cast<unsigned char>(c));
        out += (u == '\\' || u == '[' || u == ']' || u == '*' || u == '+') ? 'a' : static_cast<char>(u);
        if (below(5) == 0) out += kPieces[below(sizeof kPieces / sizeof kPieces[0])];
      }
      return out;
    }
    const size_t pieces = below(7);
    for (size_t i = 0; i < pieces; ++i) out += kPieces[below(sizeof kPieces / sizeof kPieces[0])];
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The answers with the prefilter in front equal the term-by-term searches,
// for every kernel, over random texts and sets of terms (more terms than
// buckets included).
TEST(PrefilterTest, AnswersEqualTheTermByTermSearch) {
  Random random(1993);
  int answers[2] = {};
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random.text();
    const size_t count = 1 + random.below(20);
    Prefilter filter;
    std::vector<std::string> terms;
    std::vector<std::unique_ptr<Pattern>> patterns;  // null for a plain term
    for (size_t i = 0; i < count; ++i) {
      if (random.below(3) == 0) {
        auto p = std::make_unique<Pattern>();
        std::string expression = random.expressionFor(text);
        if (compilePattern(expression.c_str(), p.get()) != 0) continue;
        ASSERT_EQ(filter.addPattern(*p), terms.size());
        terms.push_back(expression);
        patterns.push_back(std::move(p));
      } else {
        terms.push_back(random.termFor(text));
        ASSERT_EQ(filter.addTerm(terms.back().c_str()), terms.size() - 1);
        patterns.emplace_back();
      }
    }
    for (Kernel kernel : kernels()) {
      NeedleHits hits;
      filter.scan(text.data(), text.size(), &hits, kernel);
      for (size_t i = 0; i < terms.size(); ++i) {
        const bool plain = patterns[i]
                               ? matchPattern(text.c_str(), text.size(), *patterns[i])
                               : findText(text.c_str(), text.size(), terms[i].c_str());
        ++answers[plain];
        ASSERT_EQ(hits.has(i) && plain, plain)
            << name(kernel) << ": " << ::testing::PrintToString(terms[i]) << " in "
            << ::testing::PrintToString(text);
      }
    }
  }
  EXPECT_GT(answers[0], 20000);
  EXPECT_GT(answers[1], 20000);
}

// What a pass finds is exactly the needles that stand in the text, whatever
// the kernel, and in the pass without one (the processor's own, which takes
// a short text in one block): every byte-by-byte check the tables skip is
// one that fails.
TEST(PrefilterTest, HitsAreTheNeedlesThatStandInTheText) {
  Random random(2026);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random.text();
    Prefilter filter;
    std::vector<std::string> needles;
    const size_t count = 1 + random.below(24);
    for (size_t i = 0; i < count; ++i) {
      needles.push_back(random.termFor(text));
      filter.addTerm(needles.back().c_str());
    }
    std::vector<Kernel> passes = kernels();
    const size_t ownPass = passes.size();
    passes.push_back(Prefilter::bestKernel());
    for (size_t pass = 0; pass < passes.size(); ++pass) {
      NeedleHits hits;
      if (pass == ownPass) {
        filter.scan(text.data(), text.size(), &hits);
      } else {
        filter.scan(text.data(), text.size(), &hits, passes[pass]);
      }
      for (size_t i = 0; i < needles.size(); ++i) {
        ASSERT_EQ(hits.has(i), standsIn(text, lowered(needles[i])))
            << (pass == ownPass ? "own pass" : name(passes[pass])) << ": "
            << ::testing::PrintToString(needles[i]) << " in " << ::testing::PrintToString(text);
      }
    }
  }
}

// A needle at every offset of texts of every length up to past two pairs
// of the widest blocks, so that every way of taking the last positions
// (whole blocks, a block drawn back, one by one, a copy) meets it first and
// last in the text; and its near miss.
TEST(PrefilterTest, NeedlesAtEveryOffset) {
  const char* const needles[] = {"q", "zq", "qzj", "quill", "XAVIER QUILL"};
  for (size_t length = 0; length < 140; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const char* needle : needles) {
        Prefilter filter;
        filter.addTerm(needle);
        filter.addTerm("quilt");  // shares its first bytes with "quill"
        std::string text(length, 'e');
        text.insert(at, needle);
        for (Kernel kernel : kernels()) {
          NeedleHits hits;
          filter.scan(text.data(), text.size(), &hits, kernel);
          ASSERT_TRUE(hits.has(0)) << name(kernel) << " " << needle << " at " << at << " of "
                                   << length;
          ASSERT_FALSE(hits.has(1)) << name(kernel) << " " << needle << " at " << at;
          // Cut short by one byte, the needle is gone.
          filter.scan(text.data(), at + strlen(needle) - 1, &hits, kernel);
          ASSERT_FALSE(hits.has(0)) << name(kernel) << " " << needle << " at " << at;
        }
      }
    }
  }
}

// Long texts whose bytes share their low nibbles with the tested bytes, so
// that the quick look at the low nibbles lets nearly every block through
// and the kernel goes over to the full lookup partway: a needle before, at
// and after that point is found, and one that is absent is not.
TEST(PrefilterTest, LowNibbleLookalikes) {
  struct Case {
    const char* needle;
    const char* filler;  // repeated; low nibbles as the needle's, other bytes
  } const cases[] = {
      {"qzj", "a**"},        // q, z, j: 1, A, A as a, *, *
      {"\xa1zj", "a:*"},     // a byte above 0x7F in the window
      {"flux", "v,u8"},      // "lux" tested: C, 5, 8 as ",", u, 8
      {"qzj", "qz*qz:zj "},  // two of the three bytes right, never all
  };
  for (const Case& c : cases) {
    std::string filler;
    while (filler.size() < 5000) filler += c.filler;
    Prefilter filter;
    filter.addTerm(c.needle);
    filter.addTerm("zzzz");  // never there
    // Places a step apart that is prime to the block widths; the one past
    // the end stands for a text without the needle.
    for (size_t place = 0; place < filler.size() + 61; place += 61) {
      std::string text = filler;
      if (place + strlen(c.needle) <= text.size()) text.replace(place, strlen(c.needle), c.needle);
      for (Kernel kernel : kernels()) {
        NeedleHits hits;
        filter.scan(text.data(), text.size(), &hits, kernel);
        ASSERT_EQ(hits.has(0), standsIn(text, lowered(c.needle)))
            << name(kernel) << " " << ::testing::PrintToString(c.needle) << " at " << place;
        ASSERT_FALSE(hits.has(1)) << name(kernel);
      }
    }
  }
}

TEST(PrefilterTest, NeedlesOfTermsAndPatterns) {
  struct Case {
    const char* term;  // a pattern when it starts with "R:"
    const char* text;
    bool hit;
  } const cases[] = {
      {"moderator", "To: MODERATOR", true},
      {"", "", true},                              // no needle: every text
      {"R:^$", "", true},
      {"R:[a-z]*[xy]", "anything", true},          // no plain element
      {"R:sat[a-z]* left", "the satellite left", true},
      {"R:sat[a-z]* left", "the satellite is gone", false},  // " left" is the needle
      {"R:sat[a-z]* left", "sat left", true},
      {"R:b+c", "xc", true},                       // "c": the repeat is no plain element
      {"A", "\x81\x41", true},                     // the search itself then says no
      {"\x81\x41", "x\x81\x61", true},             // lenient on the second byte as well
      {"\x81\x41", "x\x82\x41", false},
      {"flux capacitor", "flux capacito", false},
  };
  for (const Case& c : cases) {
    Prefilter filter;
    Pattern pattern;
    if (strncmp(c.term, "R:", 2) == 0) {
      ASSERT_EQ(compilePattern(c.term + 2, &pattern), 0) << c.term;
      filter.addPattern(pattern);
    } else {
      filter.addTerm(c.term);
    }
    for (Kernel kernel : kernels()) {
      NeedleHits hits;
      filter.scan(c.text, strlen(c.text), &hits, kernel);
      EXPECT_EQ(hits.has(0), c.hit) << name(kernel) << ": " << c.term << " in " << c.text;
    }
  }
}

FlagGroup group(uint16_t flags, std::vector<const char*> terms) {
  FlagGroup g;
  g.flags = flags;
  for (const char* t : terms) {
    SearchTerm term;
    if (flags & GF_REGEX) {
      auto p = std::make_unique<Pattern>();
      EXPECT_EQ(compilePattern(t, p.get()), 0);
      term.pattern = Owned<Pattern>(std::move(p));
    } else {
      term.text.assign(t);
    }
    term.op = OP_OR;
    g.terms.push_back(std::move(term));
  }
  g.terms.back().op = OP_END;
  g.lastTerm = static_cast<uint8_t>(g.terms.size() - 1);
  return g;
}

bool mayOccur(AreaTerms& terms, Subject kind, const std::string& subject, const AreaEntry& area,
              int g, int t) {
  return terms.mayOccur(kind, subject.c_str(), subject.size(), area.groups[g], area.groups[g].terms[t]);
}

// Each group's terms are looked up in the filter of the subject searched,
// what is learnt holds for one message only, and terms of groups that were
// not prepared always pass.
TEST(AreaTermsTest, TermsByGroupSubjectAndMessage) {
  AreaEntry area;
  area.groups.push_back(group(GF_SUBJECT, {"zeppelin", "firmware"}));
  area.groups.push_back(group(GF_NAMES, {"xavier quill"}));
  area.groups.push_back(group(GF_TEXT | GF_REGEX, {"sat[a-z]* left", "ionosphere"}));
  area.groups.push_back(group(GF_SUBJECT | GF_TEXT, {"parallax"}));
  AreaTerms terms;
  terms.prepare(area);

  terms.newMessage();
  const std::string subject = "subj: Firmware update", text = "the satellite left parallax";
  EXPECT_FALSE(mayOccur(terms, Subject::SubjectLine, subject, area, 0, 0));
  EXPECT_TRUE(mayOccur(terms, Subject::SubjectLine, subject, area, 0, 1));
  EXPECT_FALSE(mayOccur(terms, Subject::SubjectLine, subject, area, 3, 0));
  EXPECT_FALSE(mayOccur(terms, Subject::ToLine, "to: All", area, 1, 0));
  EXPECT_TRUE(mayOccur(terms, Subject::FromLine, "from: Xavier Quill", area, 1, 0));
  EXPECT_TRUE(mayOccur(terms, Subject::Text, text, area, 2, 0));
  EXPECT_FALSE(mayOccur(terms, Subject::Text, text, area, 2, 1));
  EXPECT_TRUE(mayOccur(terms, Subject::Text, text, area, 3, 0));

  terms.newMessage();
  const std::string other = "nothing here";
  EXPECT_FALSE(mayOccur(terms, Subject::SubjectLine, other, area, 0, 1));
  EXPECT_FALSE(mayOccur(terms, Subject::Text, other, area, 2, 0));
  EXPECT_FALSE(mayOccur(terms, Subject::Text, other, area, 3, 0));

  // A group that is not the area's, and any group once cleared.
  const FlagGroup stray = group(GF_SUBJECT, {"zeppelin"});
  EXPECT_TRUE(terms.mayOccur(Subject::SubjectLine, other.c_str(), other.size(), stray, stray.terms[0]));
  terms.clear();
  EXPECT_TRUE(mayOccur(terms, Subject::SubjectLine, other, area, 0, 0));
}

}  // namespace
