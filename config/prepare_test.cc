/*
 * Checks prepareForPass and its two helpers against fixed inputs. The fixture pins the global
 * runTime to one moment and empties the global config around each test, because prepareForPass
 * takes both from there rather than from arguments. Most tests build one area with a few groups,
 * run the pass and read the rewritten texts or links back from the same records. The last test
 * shrinks the data space to reach the out-of-memory exit.
 */
#include "config/prepare.h"

#include <gtest/gtest.h>

#include <string>

#include "config/model.h"
#include "config/pattern.h"
#include "status/exit.h"
#include "status/log.h"
#include "platform/data_space.h"
#include "testing/console_capture.h"

namespace {

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    platform::resetDataSpace();
    // Date codes are expanded from the global runTime, so it is swapped for a fixed moment here
    // and put back in TearDown. Months count from 0 (6 is July) and so do the days of the year
    // (185 is 5 July).
    saved = runTime;
    // Friday 5 July 1991, 14:03:09.
    runTime = platform::CalendarTime{9, 3, 14, 5, 6, 91, 5, 185};
  }
  void TearDown() override {
    runTime = saved;
    resetConfig();
  }

  // Both links start at the group's own position, which is how an unlinked group looks:
  // linkSharedOutputs ends its walk where nextShare points back at the group itself. `position`
  // must therefore be the index the group will get in its area.
  static FlagGroup group(uint8_t position, const char* output) {
    FlagGroup g;
    g.flags = GF_SUBJECT;
    g.nextShare = g.prevShare = position;
    if (output) g.outputPath.assign(output);
    g.terms.emplace_back();
    g.terms.back().text.assign("x");
    return g;
  }
  // The reference points into config.areas, and adding another area may move the records, so a
  // test calls this once and keeps using what it got.
  AreaEntry& area(const char* path) {
    config.areas.emplace_back();
    config.areas.back().path.assign(path);
    return config.areas.back();
  }

  platform::CalendarTime saved;
};

// Codes are expanded before the words are capitalised, and %m and %M differ: the month gives 07,
// the minute 03. The third group has no output path and must not gain one.
TEST_F(PrepareTest, DateCodesInPaths) {
  AreaEntry& a = area("C:\\MSG\\%M");
  a.groups.push_back(group(0, "C:\\OUT\\%y%m%d.TXT"));
  a.groups.push_back(group(1, "c:\\out\\%a%d.txt"));
  a.groups[1].flags |= GF_ARCHIVE;
  a.groups[1].archivePath.assign("C:\\ARC\\%y%m");
  a.groups.push_back(group(2, nullptr));
  prepareForPass();
  EXPECT_EQ(a.groups[0].outputPath.view(), "C:\\Out\\910705.Txt");
  EXPECT_EQ(a.groups[1].outputPath.view(), "C:\\Out\\Fri05.Txt");
  EXPECT_EQ(a.groups[1].archivePath.view(), "C:\\Arc\\9107");
  EXPECT_FALSE(a.groups[2].outputPath.present());
  EXPECT_EQ(a.path.view(), "C:\\Msg\\03");
}

// The steps run in the order expand, unescape, lower-case. An unknown code such as %q and a lone
// '%' at the end vanish, "%%" leaves one '%', and a backslash with nothing after it stays.
TEST_F(PrepareTest, PlainTermsAreExpandedUnescapedAndLowered) {
  struct Case {
    const char* text;
    const char* prepared;
  } cases[] = {
      {"100%% done", "100% done"},
      {"a%qb", "ab"},
      {"tail%", "tail"},
      {"Say \\\"Hi\\\"", "say \"hi\""},
      {"two \\\\ one", "two \\ one"},
      {"end\\", "end\\"},
      {"\\;", ";"},
      {"%y-%m", "91-07"},
  };
  AreaEntry& a = area("C:\\MSG");
  FlagGroup g = group(0, "C:\\O");
  g.terms.clear();
  for (const Case& c : cases) {
    g.terms.emplace_back();
    g.terms.back().text.assign(c.text);
  }
  // A placeholder term without text stays without text.
  g.terms.emplace_back();
  a.groups.push_back(std::move(g));
  prepareForPass();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(a.groups[0].terms[i].text.view(), cases[i].prepared) << cases[i].text;
  }
  EXPECT_FALSE(a.groups[0].terms.back().text.present());
}

TEST_F(PrepareTest, RegexTermsKeepTheirText) {
  AreaEntry& a = area("C:\\MSG");
  FlagGroup g = group(0, "C:\\O");
  g.flags |= GF_REGEX;
  g.terms[0].text.assign("100%% \\[x\\]");
  // An uncompiled Pattern is enough, since prepareArea only asks whether the term has one; it does
  // not look at GF_REGEX.
  g.terms[0].pattern = std::make_unique<Pattern>();
  a.groups.push_back(std::move(g));
  prepareForPass();
  EXPECT_EQ(a.groups[0].terms[0].text.view(), "100%% \\[x\\]");
}

// Paths are compared once both are capitalised, so spellings that differ only in case meet. Groups
// 0, 2 and 5 form one chain, 1 and 4 another, and 3 has no path. The ends of a chain point at
// themselves: prev of 0 is 0, next of 5 is 5.
TEST_F(PrepareTest, GroupsWritingOneFileShareAChain) {
  AreaEntry& a = area("C:\\MSG");
  const char* paths[] = {"c:\\out\\x.txt", "C:\\OUT\\Y.TXT", "C:\\OUT\\X.TXT", nullptr,
                         "C:\\OUT\\Y.TXT", "C:\\Out\\X.Txt"};
  for (uint8_t i = 0; i < 6; ++i) a.groups.push_back(group(i, paths[i]));
  prepareForPass();
  const int next[] = {2, 4, 5, 3, 4, 5};
  const int prev[] = {0, 1, 0, 3, 1, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(a.groups[i].nextShare, next[i]) << i;
    EXPECT_EQ(a.groups[i].prevShare, prev[i]) << i;
  }
}

TEST_F(PrepareTest, LinkSharedOutputsOnItsOwn) {
  AreaEntry a;
  for (uint8_t i = 0; i < 6; ++i) a.groups.push_back(group(i, i % 2 == 0 || i == 5 ? "P" : "Q"));
  // Positions 0, 2 and 5 hold P once 4 is made another path.
  a.groups[4].outputPath.assign("R");
  // Groups are linked in ascending order, as prepareArea does it, because each call only looks at
  // earlier groups. For group 5 the match at 0 is followed to 2, the end of the chain so far, and
  // 5 is hung on there.
  for (int g = 0; g < 6; ++g) linkSharedOutputs(&a, g);
  EXPECT_EQ(a.groups[0].nextShare, 2);
  EXPECT_EQ(a.groups[2].nextShare, 5);
  EXPECT_EQ(a.groups[5].nextShare, 5);
  EXPECT_EQ(a.groups[0].prevShare, 0);
  EXPECT_EQ(a.groups[2].prevShare, 0);
  EXPECT_EQ(a.groups[5].prevShare, 2);

  // Links that point outside the area or round in a circle end the walk.
  AreaEntry bad;
  for (uint8_t i = 0; i < 3; ++i) bad.groups.push_back(group(i, "P"));
  bad.groups[0].nextShare = 1;
  bad.groups[1].nextShare = 0;
  // Groups 0 and 1 point at each other, so only the bound of three steps (the group count) ends
  // this walk. In the next call the link 200 lies past the last group and stops it at once;
  // position 7 is turned away before any walk.
  linkSharedOutputs(&bad, 2);
  bad.groups[0].nextShare = 200;
  linkSharedOutputs(&bad, 2);
  linkSharedOutputs(&bad, 7);
  // Returning at all is what is tested; the links left behind are not checked.
  SUCCEED();
}

// Pairs are taken from the left: of three backslashes the first two give one and the third, with
// nothing after it, stays, which makes two.
TEST_F(PrepareTest, UnescapeBackslashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"\\", "\\"}, {"\\\\", "\\"}, {"\\\\\\", "\\\\"}, {"a\\bc", "abc"}, {"\\\"", "\""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    unescapeBackslashes(&s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST_F(PrepareTest, RunningOutOfMemoryStopsWithCodeThree) {
  AreaEntry& a = area("C:\\MSG");
  a.groups.push_back(group(0, "C:\\OUT\\%y%m%d%H%M%S.TXT"));
  // The limit is set only after the area and its group are built, so that it is the preparation
  // that runs out. The data space is reset after each change of the variable, the second time so
  // that later tests do not run under the small limit.
  setenv("QUARLO_MEMORY", "16384", 1);
  platform::resetDataSpace();
  const testing_support::Captured c = testing_support::captureConsole(prepareForPass);
  const int code = c.code;
  const std::string& out = c.output;
  unsetenv("QUARLO_MEMORY");
  platform::resetDataSpace();
  EXPECT_EQ(code, EXIT_MEMORY);
  EXPECT_EQ(out, "Ran out of memory while parsing configuration file!\n");
}

}  // namespace
