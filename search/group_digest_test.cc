/*
 * Checks that the answers a GroupDigest works out for a message are those the scanning thread
 * reaches by itself. Generator makes random areas and messages from a seed. The first test
 * compares the digest with scannerAnswers group by group, the second compares two complete scans
 * as text through Recorder, and the third lets four threads use one digest. A digest keeps
 * references to the area and the prepared terms, so the area is filled first, the terms are
 * prepared next, and both stay in place while the digest is in use.
 */
#include "search/group_digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/pattern.h"
#include "search/area_scan.h"
#include "search/evaluate.h"
#include "search/test_area.h"
#include "testing/console_capture.h"

namespace {

using search_testing::FakeBase;
using search_testing::FakeMessage;

// Everything the scan hands to its effects, in order.
class Recorder : public RunEffects {
 public:
  bool openLog(const char*) override { return true; }
  void writeCompiled(uint16_t) override {}
  void removeFile(const char*) override {}
  void archive(uint16_t) override {}
  MsgArea* openArea(const AreaEntry&) override { return nullptr; }
  void finishArea(AreaEntry*) override {}
  void groupMatched(const ScanContext& scan, int position) override {
    out += "match " + std::to_string(scan.number) + " group " + std::to_string(position) + "\n";
  }
  void extract(ScanContext* scan, int position) override {
    // The text is taken up to its first NUL, so what lies behind it in the buffer does not count
    // as a difference.
    out += "extract " + std::to_string(scan->number) + " group " + std::to_string(position) +
           ": " + std::string(scan->textBuffer) + "\n";
  }
  void messageDone(const ScanContext& scan, bool deleted) override {
    out += "done " + std::to_string(scan.number) + (deleted ? " deleted\n" : "\n");
  }
  // Records nothing; the scan test counts deletions from the base's own call list instead.
  void deleteExamined(MsgArea*, IndexedDeletion*, size_t, uint32_t, uint32_t*) override {}
  void runEnds() override {}

  std::string out;
};

// Random areas and messages over the cases where a search can go wrong:
// case, double-byte characters, NULs in the text, texts whose stated length
// differs from their bytes, AND chains cut short by lastTerm, patterns, empty
// terms, attribute masks, every-message groups and every mix of subjects.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // `n` must not be 0, as the remainder would be undefined; callers that draw from a length add to
  // it first.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string phrase(size_t words) {
    static const char* const kWords[] = {"zeppelin", "xavier", "quill",  "re:",   "flux",
                                         "a",        "\x81\x41", "\x82\xA0z", "le", "parallax",
                                         "\r",       "from: x", "subj: re", "to: mod"};
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      std::string w = kWords[below(std::size(kWords))];
      for (char& c : w) {
        if (below(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      out += w;
      // One separator in eight is a NUL, and a quarter of the rest are CRs: 4 NULs, 7 CRs and 21
      // blanks in 32. Appending single characters keeps the NULs inside the string.
      out += below(8) == 0 ? '\0' : (below(4) == 0 ? '\r' : ' ');
    }
    return out;
  }

  void area(AreaEntry* entry, bool withActions) {
    // "\x41" is also the second byte of "\x81\x41", so it can be met in the middle of a
    // double-byte character, a place where two ways of searching could disagree.
    static const char* const kTerms[] = {"zeppelin", "Xavier", "quill", "re:", "subj: re",
                                         "to: mod", "from: x", "FLUX", "a", "", "\x81\x41",
                                         "\x41", "parallax z", "le"};
    static const char* const kPatterns[] = {"z[a-z]*n", "^from: x", "z+e", "[0-9]", "qu.ll$",
                                            "^",        "x*a",      "pa[r]+al", "le$", "^re"};
    // The 0 at the end makes groups that search neither header lines nor text.
    static const uint16_t kSubjects[] = {GF_SUBJECT, GF_NAMES, GF_TEXT, GF_SUBJECT | GF_TEXT,
                                         GF_NAMES | GF_TEXT, GF_SUBJECT | GF_NAMES | GF_TEXT, 0};
    // 0 is listed three times so that many masks ask for nothing; with four random masks on each
    // group, few messages would pass otherwise.
    static const uint16_t kMasks[] = {0, 0, 0, 0x0001, 0x0010, 0x0011, 0x8000};
    entry->groups.clear();
    entry->needsText = 0;
    for (size_t g = 1 + below(10); g > 0; --g) {
      FlagGroup group;
      group.flags = kSubjects[below(std::size(kSubjects))];
      // Replaces the subjects drawn above. Such a group is answered without its terms, so it is
      // not made a pattern group below.
      if (below(8) == 0) group.flags = GF_EVERY;
      const bool regex = below(3) == 0 && !(group.flags & GF_EVERY);
      if (regex) group.flags |= GF_REGEX;
      if (withActions) {
        static const uint16_t kActions[] = {GF_LOG, GF_NOEXTRACT, GF_LOG | GF_DELETE,
                                            GF_LOG | GF_STOP, 0, GF_NOEXTRACT | GF_LOG};
        group.flags |= kActions[below(std::size(kActions))];
      }
      group.attrAllSet = kMasks[below(std::size(kMasks))];
      group.attrAllClear = kMasks[below(std::size(kMasks))];
      group.attrAnySet = kMasks[below(std::size(kMasks))];
      group.attrAnyClear = kMasks[below(std::size(kMasks))];
      for (size_t t = 1 + below(5); t > 0; --t) {
        SearchTerm term;
        // One term in ten of a pattern group is left without a compiled pattern and has only its
        // text.
        if (regex && below(10) != 0) {
          const char* expression = kPatterns[below(std::size(kPatterns))];
          auto pattern = std::make_unique<Pattern>();
          EXPECT_EQ(compilePattern(expression, pattern.get()), 0);
          term.pattern = Owned<Pattern>(std::move(pattern));
          term.text.assign(expression);
        } else {
          term.text.assign(kTerms[below(std::size(kTerms))]);
        }
        term.op = below(2) == 0 ? OP_AND : OP_OR;
        group.terms.push_back(std::move(term));
      }
      group.terms.back().op = OP_END;
      group.lastTerm = static_cast<uint8_t>(group.terms.size() - 1 - (below(5) == 0 ? 1 : 0));
      // Every-message groups count as well as text groups, although they do not search the text.
      if (group.flags & (GF_TEXT | GF_EVERY)) entry->needsText = 1;
      entry->groups.push_back(std::move(group));
    }
    // An area that says it needs no text still gets its text groups answered.
    if (below(4) == 0) entry->needsText = 0;
  }

  FakeMessage message() {
    FakeMessage m;
    auto field = [&](char* out, size_t size) {
      std::string s = phrase(below(4));
      for (char& c : s) {
        // A NUL would end the field early in the "%s" below; a CR is replaced too, so header
        // fields hold neither.
        if (c == '\0' || c == '\r') c = ' ';
      }
      // One byte is kept for the NUL, so a long phrase is cut to the field.
      snprintf(out, size, "%s", s.substr(0, size - 1).c_str());
    };
    field(m.header.subject, sizeof m.header.subject);
    field(m.header.fromName, sizeof m.header.fromName);
    field(m.header.toName, sizeof m.header.toName);
    // Keeps the three bits that occur in the group masks, 0x0001, 0x0010 and 0x8000, and bit 16,
    // which lies outside a 16-bit mask and must not affect an answer.
    m.header.attributes = static_cast<uint32_t>(rng_()) & 0x18011;
    m.text = phrase(below(60));
    // One message in six states a length from 0 to 19 bytes beyond its real size, so a read may
    // give fewer bytes than were stated, or only part of the text.
    if (below(6) == 0) m.statedLength = static_cast<uint32_t>(below(m.text.size() + 20));
    return m;
  }

 private:
  std::mt19937 rng_;
};

// The text as a read of `stated` bytes gives it, with the NUL after it.
std::string readText(const FakeMessage& m, uint32_t stated) {
  // With 30 bytes of text, a stated length of 10 gives 10 bytes and one of 40 gives the 30 there
  // are.
  return m.text.substr(0, std::min<size_t>(stated, m.text.size()));
}

// What evaluateGroup decides before it acts, through the scanning thread's
// own walk: the attribute masks, then the term walk with the text loaded at
// its first need.
std::vector<int16_t> scannerAnswers(FakeBase* base, AreaEntry* entry, AreaTerms* terms,
                                    std::string* buffer, uint32_t number) {
  ScanContext scan;
  scan.area = entry;
  scan.msgArea = &base->area;
  scan.textBuffer = buffer->data();
  scan.textBufferSize = static_cast<uint32_t>(buffer->size());
  scan.number = number;
  scan.message = base->area.ops.msgOpen(&base->area, MO_READ, number);
  scan.textLength = base->area.ops.textLength(scan.message);
  base->area.ops.msgRead(scan.message, &scan.header, 0, 0, nullptr, 0, nullptr);
  // The prepared terms are lent to this scan and swapped back at the end. The caller's digest
  // refers to the same object, so they have to be home again before its next compute.
  std::swap(scan.terms, *terms);
  // The terms were last used on another message; what they found there must not answer for this
  // one.
  scan.terms.newMessage();
  std::vector<int16_t> answers;
  testing_support::captureConsole([&] {
    for (const FlagGroup& g : entry->groups) {
      // -1 stands for a group turned down by its masks or its terms, and an every-message group
      // that passes its masks answers 0. The digest has to use the same values.
      int answer = -1;
      if (attributesPass(g, scan.header.attributes)) {
        answer = (g.flags & GF_EVERY) ? 0 : matchingTerm(&scan, g);
      }
      answers.push_back(static_cast<int16_t>(answer));
    }
  });
  std::swap(scan.terms, *terms);
  base->area.ops.msgClose(scan.message);
  scan.message = nullptr;
  return answers;
}

TEST(GroupDigest, AnswersAsTheScanningThreadsWalkOverRandomAreasAndMessages) {
  Generator gen(20261220);
  int matched = 0;
  int tooLong = 0;
  for (int round = 0; round < 200; ++round) {
    AreaEntry entry;
    gen.area(&entry, false);
    // Now and then a buffer too small for some of the texts.
    std::string buffer(gen.below(4) == 0 ? 40 + gen.below(200) : 4096, '\0');
    AreaTerms terms;
    terms.prepare(entry);
    GroupDigest digest(entry, terms, buffer.data(), static_cast<uint32_t>(buffer.size()));
    const MessageDigest& d = *digest.digest();
    // One 16-bit value for the first match and one for each group: three groups need 8 bytes.
    ASSERT_EQ(d.resultSize, (entry.groups.size() + 1) * sizeof(int16_t));
    FakeBase base;
    for (int m = 0; m < 10; ++m) {
      base.add(gen.message());
      const FakeMessage& msg = *base.messages.back();
      const uint32_t stated = msg.statedLength ? *msg.statedLength
                                               : static_cast<uint32_t>(msg.text.size());
      const std::string text = readText(msg, stated);
      // Plain bytes are enough, as the digest reads and writes its values with memcpy and needs no
      // alignment.
      std::vector<char> result(d.resultSize);
      const bool computed = d.compute(d.context, msg.header, text.c_str(),
                                      static_cast<uint32_t>(text.size()), stated, result.data());
      // The digest declines a text whose stated length leaves no room for the NUL: a buffer of 200
      // bytes takes 199 and refuses 200. The stated length decides, even when fewer bytes were
      // read.
      ASSERT_EQ(computed, stated < buffer.size()) << "round " << round << " message " << m;
      if (!computed) {
        ++tooLong;
        // A declined message has no result to compare; in a scan it is left to the scanning
        // thread.
        continue;
      }
      const std::vector<int16_t> expected =
          scannerAnswers(&base, &entry, &terms, &buffer, base.area.highestNumber);
      // The number of groups stands for "none matched", as in firstMatched, and is replaced only
      // by the first group that answers.
      size_t first = entry.groups.size();
      for (size_t g = 0; g < entry.groups.size(); ++g) {
        matched += expected[g] >= 0;
        if (expected[g] >= 0 && first == entry.groups.size()) first = g;
        ASSERT_EQ(GroupDigest::answer(result.data(), static_cast<int>(g)), expected[g])
            << "round " << round << " message " << m << " group " << g;
      }
      ASSERT_EQ(GroupDigest::firstMatched(result.data()), static_cast<int>(first))
          << "round " << round << " message " << m;
    }
    terms.clear();
  }
  // The generator reaches both answers often, and the texts that do not fit.
  EXPECT_GT(matched, 1000);
  // Together with the check above, this fails if the generator drifts towards areas that rarely
  // match or texts that nearly all fit.
  EXPECT_GT(tooLong, 20);
}

// Status lines from " QUAR" on: the two scans may fall in other seconds.
std::string withoutStamps(const std::string& lines) {
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    // A last line without a line end is taken up to the end of the string; `at` then passes the
    // size and the loop stops.
    if (end == std::string::npos) end = lines.size();
    const size_t quar = lines.find(" QUAR ", at);
    // The search for " QUAR " may hit a later line, or nothing, which gives npos. Either lies at
    // or beyond `end`, and the line is then kept whole.
    out += lines.substr(quar < end ? quar : at, end - (quar < end ? quar : at)) + "\n";
    at = end + 1;
  }
  return out;
}

// Whole scans with the answers worked out at each open (as a read-ahead
// does) and without: the same matches, extracts, log lines, errors and
// deletions, in the same order, with stop groups, deleting groups, texts
// that do not fit and an area that does not read its text first.
TEST(GroupDigest, ScansWithAndWithoutAnswersDoTheSame) {
  Generator gen(77);
  int deleted = 0;
  for (int round = 0; round < 60; ++round) {
    AreaEntry entry;
    entry.typeMask = AT_AREA;
    gen.area(&entry, true);
    std::vector<FakeMessage> messages;
    // Made once and added to both bases, so that the two scans see the same messages.
    for (int m = 0; m < 12; ++m) messages.push_back(gen.message());
    std::string runs[2];
    for (int withDigests = 0; withDigests < 2; ++withDigests) {
      // A new base for each run, as the first scan may have deleted messages from its own.
      FakeBase base;
      base.digests = withDigests != 0;
      for (const FakeMessage& m : messages) base.add(m);
      // Every third round has a buffer of 200 bytes, which brings in texts that neither run can
      // load and the errors they cause.
      std::string buffer(round % 3 == 0 ? 200 : 4096, '\0');
      Recorder recorder;
      ScanContext context;
      context.area = &entry;
      context.msgArea = &base.area;
      ScanOptions options;
      options.textBuffer = buffer.data();
      options.textBufferSize = static_cast<uint32_t>(buffer.size());
      options.effects = &recorder;
      const std::string console =
          testing_support::captureConsole([&] { scanMessages(&context, options); }).output;
      // The area lives on after the scan, so a pointer left here would lead to a digest that is no
      // longer meant to be used.
      EXPECT_EQ(base.area.digest, nullptr) << "the digest outlives the scan";
      // The console output and the effects are joined one after the other. The order within each
      // is compared, but not how the two were interleaved.
      runs[withDigests] = withoutStamps(console) + recorder.out;
      // rfind at position 0 tests whether the call starts with "delete"; calls of both runs are
      // counted.
      for (const std::string& call : base.calls) deleted += call.rfind("delete", 0) == 0;
    }
    ASSERT_EQ(runs[1], runs[0]) << "round " << round;
  }
  // Shows that the rounds really reached deletions, without which equal runs would say little
  // about them.
  EXPECT_GT(deleted, 20);
}

// Reader threads ask at once, each with its own learnt state.
TEST(GroupDigest, ThreadsComputeAtOnce) {
  Generator gen(5);
  AreaEntry entry;
  gen.area(&entry, false);
  std::string buffer(4096, '\0');
  AreaTerms terms;
  terms.prepare(entry);
  GroupDigest digest(entry, terms, buffer.data(), static_cast<uint32_t>(buffer.size()));
  const MessageDigest& d = *digest.digest();
  std::vector<FakeMessage> messages;
  std::vector<std::vector<char>> expected;
  for (int m = 0; m < 50; ++m) {
    messages.push_back(gen.message());
    // Without a stated length the real size is used below; the texts then fit in 4096 bytes, since
    // 59 words of at most 9 bytes with their separators make 531.
    messages.back().statedLength.reset();
    expected.emplace_back(d.resultSize);
    // The reference answers are worked out on this thread before the others start, and are only
    // read afterwards.
    EXPECT_TRUE(d.compute(d.context, messages[m].header, messages[m].text.c_str(),
                          static_cast<uint32_t>(messages[m].text.size()),
                          static_cast<uint32_t>(messages[m].text.size()), expected[m].data()));
  }
  std::vector<std::thread> threads;
  // One counter for each thread, so that no two threads write to the same element.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it; the rest is shared by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      std::vector<char> result(d.resultSize);
      for (int pass = 0; pass < 20; ++pass) {
        for (size_t m = 0; m < messages.size(); ++m) {
          // 7 and 50 have no common factor, so each pass visits each message once. Thread 0 takes
          // 0, 7, 14 and thread 1 takes 1, 8, 15, so the threads tend to be at different messages
          // at the same time.
          const FakeMessage& msg = messages[(m * 7 + size_t(t)) % messages.size()];
          d.compute(d.context, msg.header, msg.text.c_str(), static_cast<uint32_t>(msg.text.size()),
                    static_cast<uint32_t>(msg.text.size()), result.data());
          // `result` is used again for each message, so a value left over from the one before
          // would show up here as a difference.
          wrong[t] += result != expected[(m * 7 + size_t(t)) % messages.size()];
        }
      }
    });
  }
  // The counters may be read only after the threads have ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
