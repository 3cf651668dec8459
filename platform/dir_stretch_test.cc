/*
 * Builds stretches by hand, with no directory read, and checks how they join and where they are
 * cut. A table of cases runs through joinStretches, which must give the expected verdict and,
 * where the stretches join, the expected counts. A second test checks that the seams for several
 * counts start at 0, rise strictly and have a zero low word.
 */
#include "platform/dir_stretch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A stretch of [begin, end) holding `entries` (a name and the position of
// the entry after it), read to the directory's end or not.
Stretch stretch(int64_t begin, int64_t end, std::vector<std::pair<std::string, int64_t>> entries,
                bool atEnd = false, bool ok = true) {
  Stretch s;
  s.begin = begin;
  s.end = end;
  for (const auto& [name, nextAt] : entries) {
    // The offset is the size of `names` before this name goes in, so this must precede the insert:
    // "a" then "b" get 0 and 2.
    s.entries.push_back({uint32_t(s.names.size()), nextAt, true});
    // The extra one copies the terminating NUL, which joinStretches needs to compare names with
    // strcmp.
    s.names.insert(s.names.end(), name.c_str(), name.c_str() + name.size() + 1);
  }
  s.atEnd = atEnd;
  s.ok = ok;
  return s;
}

constexpr int64_t E = kEndPosition;

TEST(JoinStretchesTest, JoinsOnlyWhereTheNextStretchBeginsWithTheSeamEntry) {
  // An entry's position is the `nextAt` of the one before it. In the second case "b" lies at 4 and
  // "c" at 12, past the seam at 10, so the first stretch counts 2 and "c" is counted by the next.
  struct Case {
    const char* what;
    std::vector<Stretch> stretches;
    bool joins;
    std::vector<size_t> counts;
  } cases[] = {
      {"one stretch to the end", {stretch(0, E, {{"a", 4}, {"b", E}}, true)}, true, {2}},
      {"two meeting at the seam",
       {stretch(0, 10, {{"a", 4}, {"b", 12}, {"c", 15}}),
        stretch(10, E, {{"c", 15}, {"d", E}}, true)},
       true,
       {2, 2}},
      {"the seam entry missing from the next",
       {stretch(0, 10, {{"a", 4}, {"b", 12}, {"c", 15}}), stretch(10, E, {{"d", E}}, true)},
       false,
       {}},
      {"a stretch with no entry of its own",
       {stretch(0, 10, {{"a", 4}, {"b", 25}, {"c", 30}}), stretch(10, 20, {{"c", 30}, {"d", 40}}),
        stretch(20, E, {{"c", 30}, {"d", E}}, true)},
       true,
       {2, 0, 2}},
      {"the carried seam entry missing later",
       {stretch(0, 10, {{"a", 4}, {"b", 25}, {"c", 30}}), stretch(10, 20, {{"c", 30}, {"d", 40}}),
        stretch(20, E, {{"d", E}}, true)},
       false,
       {}},
      {"the end inside the first, nothing after",
       {stretch(0, 10, {{"a", 4}, {"b", E}}, true), stretch(10, E, {}, true)},
       true,
       {2, 0}},
      {"the end inside the first, yet entries after",
       {stretch(0, 10, {{"a", 4}, {"b", E}}, true), stretch(10, E, {{"x", E}}, true)},
       false,
       {}},
      {"a stretch that stopped short of its end",
       {stretch(0, 10, {{"a", 4}}), stretch(10, E, {{"b", E}}, true)},
       false,
       {}},
      {"the last stretch not read to the end",
       {stretch(0, 10, {{"a", 4}, {"b", 12}, {"c", 15}}), stretch(10, E, {{"c", 15}})},
       false,
       {}},
      {"a stretch with a read error",
       {stretch(0, 10, {{"a", 4}, {"b", 12}, {"c", 15}}),
        stretch(10, E, {{"c", 15}, {"d", E}}, true, false)},
       false,
       {}},
      {"an empty directory", {stretch(0, 10, {}, true), stretch(10, E, {}, true)}, true, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> counts;
    EXPECT_EQ(joinStretches(c.stretches, &counts), c.joins) << c.what;
    // A failed join may leave counts from earlier stretches behind, so they are compared only on
    // success.
    if (c.joins) {
      EXPECT_EQ(counts, c.counts) << c.what;
    }
  }
}

TEST(JoinStretchesTest, SeamsLieWhereTheLowWordOfAPositionIsZero) {
  // 3 does not divide 2^31; the quotient is cut to 715827882 before multiplying, so the low word
  // stays 0.
  for (unsigned count : {2u, 3u, 4u}) {
    EXPECT_EQ(stretchSeam(0, count), 0);
    for (unsigned i = 1; i < count; ++i) {
      EXPECT_EQ(stretchSeam(i, count) & 0xFFFFFFFF, 0) << i << " of " << count;
      EXPECT_GT(stretchSeam(i, count), stretchSeam(i - 1, count));
    }
  }
}

}  // namespace
}  // namespace platform
