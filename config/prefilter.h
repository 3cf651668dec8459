// One pass over a text that learns which of many search terms can occur in
// it, so that findText and matchPattern walk the text only for those.
//
// Either search answers yes only where a run of bytes stands consecutively
// in the text, ASCII case aside: the whole term for findText, each run of
// plain elements for matchPattern. The pass looks for one such run of each
// term (its needle: the whole plain term, the longest plain run of a
// pattern) and says "absent" only when the needle does not stand in the
// text, that is only when the search would say no. A yes always comes from
// the search itself, so its rules (double-byte characters, no backing up)
// decide every answer.
//
// The pass tests three bytes of every needle at once, sixteen or thirty-two
// text positions a step, through nibble tables: each needle is in one of
// eight buckets, and a position where some needle of a bucket may start is
// checked byte by byte.
#ifndef QUARLO_CONFIG_PREFILTER_H_
#define QUARLO_CONFIG_PREFILTER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/model.h"

// Which needles a pass found; indexed like the needles of the prefilter.
// The first 64 are a word of their own, so that setting up a pass over a
// short subject costs next to nothing.
class NeedleHits {
 public:
  bool has(size_t needle) const { return (word(needle) >> (needle % 64)) & 1; }
  void set(size_t needle) { word(needle) |= uint64_t{1} << (needle % 64); }
  bool any() const {
    if (first_ != 0) return true;
    for (uint64_t w : rest_) {
      if (w != 0) return true;
    }
    return false;
  }
  void reset(size_t count) {
    first_ = 0;
    if (count > 64) rest_.assign((count - 1) / 64, 0);
  }

 private:
  uint64_t word(size_t needle) const { return needle < 64 ? first_ : rest_[needle / 64 - 1]; }
  uint64_t& word(size_t needle) { return needle < 64 ? first_ : rest_[needle / 64 - 1]; }

  uint64_t first_ = 0;
  std::vector<uint64_t> rest_;
};

class Prefilter {
 public:
  // The ways of running the pass; every one gives the same hits.
  enum class Kernel { Scalar, Ssse3, Avx2 };
  // The fastest kernel this processor runs.
  static Kernel bestKernel();
  static bool supported(Kernel kernel);

  // Adds the needle of a plain term (findText's term) or of a compiled
  // pattern; returns its index, counted from 0 in the order of adding. A
  // term or pattern without a needle (an empty term, a pattern without a
  // plain element) is found in every text.
  size_t addTerm(const char* term);
  size_t addPattern(const Pattern& pattern);
  size_t size() const { return needles_.size(); }

  // Which needles stand in text[0, length).
  void scan(const char* text, size_t length, NeedleHits* hits) const {
    scanWith(text, length, hits, kernel_);
  }
  void scan(const char* text, size_t length, NeedleHits* hits, Kernel kernel) const;

 private:
  static constexpr int kWindow = 3;   // needle bytes tested by the tables
  static constexpr int kBuckets = 8;  // one bit of a table byte each

  struct Needle {
    std::string bytes;  // in lower case, as the searches compare
    size_t window = 0;  // where the tested bytes start in it
  };

  struct ScanState;

  size_t add(std::string bytes);
  // scan() with a kernel this processor runs.
  void scanWith(const char* text, size_t length, NeedleHits* hits, Kernel kernel) const;
  // Checks the needles of the buckets in `bits` whose tested bytes would
  // start at text position `pos`, and records those that stand there.
  void verify(const unsigned char* text, size_t length, size_t pos, uint8_t bits,
              ScanState* state) const;
  // verify() for each position base + j of the bits j of `found`, with the
  // buckets of at[j].
  void verifyAll(const unsigned char* text, size_t length, size_t base, const uint8_t* at,
                 uint64_t found, ScanState* state) const;
  // The positions from `from` on, one at a time.
  void scanScalar(const unsigned char* text, size_t length, size_t from, ScanState* state) const;
  void tailSsse3(const unsigned char* text, size_t length, size_t from, ScanState* state) const;
  // A text of at most 32 bytes (the name lines built from a header), in
  // one block.
  void shortAvx2(const unsigned char* text, size_t length, ScanState* state) const;
  void scanSsse3(const unsigned char* text, size_t length, ScanState* state) const;
  void scanAvx2(const unsigned char* text, size_t length, ScanState* state) const;

  std::vector<Needle> needles_;
  std::vector<size_t> always_;                // needles found in every text
  std::vector<size_t> buckets_[kBuckets];
  uint8_t liveBuckets_ = 0;                   // those with a needle
  bool highBytes_ = false;                    // some bucket takes a byte above 0x7F
  bool shortNeedles_ = false;                 // some needle is shorter than the window
  // Bucket bits by the low and the high nibble of the case-folded byte at
  // each tested position; the sixteen entries twice, for both lanes of a
  // 32-byte register.
  alignas(32) uint8_t low_[kWindow][32] = {};
  alignas(32) uint8_t high_[kWindow][32] = {};
  Kernel kernel_ = bestKernel();  // supported, asked once for every pass
};

// The subjects a flag group's terms are searched in (the lines built from
// the header and the message text).
enum class Subject { SubjectLine = 0, ToLine, FromLine, Text };

// What the passes learnt about one message: which needles stand in each of
// its subjects, for the subjects passed over so far.
class TermHits {
 public:
  // Forgets what was learnt about the previous message.
  void newMessage() { learnt_ = 0; }

 private:
  friend class AreaTerms;
  NeedleHits hits_[4];
  unsigned learnt_ = 0;  // the subjects whose hits_ are the current message's
};

// The terms of one area's flag groups, one prefilter for each kind of
// subject, and what the passes learnt about the scanning thread's message.
class AreaTerms {
 public:
  // Takes the terms of `area`; until clear(), its groups and their terms
  // must stay where they are.
  void prepare(const AreaEntry& area);
  void clear();
  // Forgets what was learnt about the previous message.
  void newMessage() { own_.newMessage(); }

  // False when `term` of `group` cannot occur in `subject` (of the given
  // kind, its NUL at subject[length]); true when it may, and also for
  // terms of groups that were not prepared.
  bool mayOccur(Subject kind, const char* subject, size_t length, const FlagGroup& group,
                const SearchTerm& term) {
    return mayOccur(&own_, kind, subject, length, group, term);
  }
  // The same, learning into `hits` (the caller's message): threads that
  // each bring their own may ask at once, while nothing prepares or clears.
  // Inline: the term walk asks this for every term and subject of every
  // message, and most answers are a bit already learnt.
  bool mayOccur(TermHits* hits, Subject kind, const char* subject, size_t length,
                const FlagGroup& group, const SearchTerm& term) const {
    const std::less<const void*> before;
    if (groups_ == nullptr || before(&group, groups_) || !before(&group, groups_ + groupCount_)) {
      return true;
    }
    const size_t g = static_cast<size_t>(&group - groups_);
    const Filter f = filterOf(kind);
    const int32_t first = first_[f][g];
    const SearchTerm* terms = group.terms.data();
    if (first < 0 || group.terms.size() != termCount_[g] || before(&term, terms) ||
        !before(&term, terms + termCount_[g])) {
      return true;
    }
    const unsigned k = static_cast<unsigned>(kind);
    if (!(hits->learnt_ & (1u << k))) learn(hits, f, k, subject, length);
    return hits->hits_[k].has(static_cast<size_t>(first) + static_cast<size_t>(&term - terms));
  }

  // The subjects (bit 1 << Subject) that the groups of `area` search for
  // terms, when the terms were prepared on exactly these groups and terms;
  // 0 otherwise, and then nothing below may be concluded.
  unsigned searchedSubjects(const AreaEntry& area) const;
  // False when none of the terms of any group can occur in `subject` (of
  // the given kind, its NUL at subject[length]), learning into `hits`.
  bool anyMayOccur(Subject kind, const char* subject, size_t length) {
    return anyMayOccur(&own_, kind, subject, length);
  }
  bool anyMayOccur(TermHits* hits, Subject kind, const char* subject, size_t length) const {
    const unsigned k = static_cast<unsigned>(kind);
    if (!(hits->learnt_ & (1u << k))) learn(hits, filterOf(kind), k, subject, length);
    return hits->hits_[k].any();
  }

 private:
  enum Filter { kSubjectFilter = 0, kNamesFilter, kTextFilter, kFilters };
  static Filter filterOf(Subject kind) {
    switch (kind) {
      case Subject::SubjectLine:
        return kSubjectFilter;
      case Subject::ToLine:
      case Subject::FromLine:
        return kNamesFilter;
      case Subject::Text:
        break;
    }
    return kTextFilter;
  }
  // Runs subject `k`'s pass of filter `f` over `subject` into `hits`.
  void learn(TermHits* hits, Filter f, unsigned k, const char* subject, size_t length) const {
    filters_[f].scan(subject, length, &hits->hits_[k]);
    hits->learnt_ |= 1u << k;
  }

  const FlagGroup* groups_ = nullptr;
  size_t groupCount_ = 0;
  Prefilter filters_[kFilters];
  // For each group, the index of its first term's needle in each filter,
  // or -1 when the group does not search that kind of subject.
  std::vector<int32_t> first_[kFilters];
  std::vector<size_t> termCount_;
  unsigned searched_ = 0;  // the subjects some group searches for terms
  TermHits own_;
};

#endif  // QUARLO_CONFIG_PREFILTER_H_
