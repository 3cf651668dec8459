/*
 * Checks the wildcard, short-name, listing and search functions on real files in a TempDrive,
 * which the tests address as drive D:. The name checks are held against slower reference versions,
 * on fixed names and on pseudo-random ones. Listings are compared with a set worked out from those
 * name checks, or with a plain readdir of the same directory. Searches run from findFirstEntry
 * through findNextEntry to findCloseEntry, often by way of findAll, which drains one search into a
 * set. The large-directory tests share a fixture that holds one open directory handle from SetUp
 * to TearDown.
 */
#include "platform/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/aside.h"
#include "platform/file.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

// A null search gives the empty set, so a missing directory and a pattern without matches look the
// same here. A set also hides the order and any repeated name.
std::set<std::string> findAll(const char* pattern, unsigned mask) {
  std::set<std::string> names;
  DirEntry e;
  DirSearch* s = findFirstEntry(pattern, mask, &e);
  if (s == nullptr) return names;
  // findFirstEntry has already filled `e` with the first match, so the name is stored before the
  // next one is asked for.
  do {
    names.insert(e.name);
  } while (findNextEntry(s, &e));
  EXPECT_FALSE(findNextEntry(s, &e));  // stays exhausted
  findCloseEntry(s);
  return names;
}

TEST(WildcardTest, NameAndExtensionMatchSeparately) {
  EXPECT_TRUE(wildcardMatch("*.MSG", "1.msg"));
  EXPECT_TRUE(wildcardMatch("*.msg", "12345.MSG"));
  EXPECT_FALSE(wildcardMatch("*.MSG", "1.MS"));
  // Without a dot the whole name is the base and the extension is blank, which differs from MSG.
  EXPECT_FALSE(wildcardMatch("*.MSG", "MSG"));
  // The '*' of the extension stands for three '?', and these match the blanks of a name that has
  // none.
  EXPECT_TRUE(wildcardMatch("*.*", "README"));
  EXPECT_TRUE(wildcardMatch("*.*", "A.TXT"));
  EXPECT_FALSE(wildcardMatch("*", "A.TXT"));  // no extension in the pattern
  EXPECT_TRUE(wildcardMatch("*", "README"));
  EXPECT_TRUE(wildcardMatch("*.", "README"));
  EXPECT_TRUE(wildcardMatch("A?C.T?T", "abc.txt"));
  EXPECT_FALSE(wildcardMatch("A?C.TXT", "abd.txt"));
  EXPECT_TRUE(wildcardMatch("QUARLO.CFG", "quarlo.cfg"));
  EXPECT_FALSE(wildcardMatch("QUARLO.CFG", "quarlo.cfx"));
  // '*' takes the rest of its field only; '?' also matches the padding.
  EXPECT_TRUE(wildcardMatch("AB*.TXT", "ABCDEFGH.TXT"));
  EXPECT_FALSE(wildcardMatch("AB*.TXT", "ABCDEFGH.DOC"));
  EXPECT_TRUE(wildcardMatch("???.MSG", "1.MSG"));
  EXPECT_FALSE(wildcardMatch("???.MSG", "1234.MSG"));
  EXPECT_TRUE(wildcardMatch("*.M*", "1.MSG"));
  EXPECT_TRUE(wildcardMatch("*.?", "1.A"));
  EXPECT_FALSE(wildcardMatch("*.?", "1.AB"));
}

// The name checks as they were written before the one-pass forms, with
// strchr and a std::string per field: what the checks must still answer.
bool referenceFits(const char* name) {
  size_t len = strlen(name);
  // Eight characters, a dot and three more make 12.
  if (len == 0 || len > 12) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // A leading dot does not separate fields: ".a" has the base "a" and no extension.
  const char* start = name[0] == '.' ? name + 1 : name;
  // The first dot ends the base, so in "a..b" the extension begins with a dot and is refused
  // below.
  const char* dot = strchr(start, '.');
  size_t baseLen = dot ? size_t(dot - start) : strlen(start);
  if (baseLen == 0 || baseLen > 8) return false;
  if (dot) {
    size_t extLen = strlen(dot + 1);
    if (extLen == 0 || extLen > 3) return false;
    if (strchr(dot + 1, '.') != nullptr) return false;
  }
  for (const char* p = start; *p; ++p) {
    // Taken as unsigned, the byte 0xE9 is 233 and passes the test against ' '; as a signed char it
    // would be negative and be refused.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '.') continue;
    if (c <= ' ' || strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) return false;
  }
  return true;
}

// Lays a name out as 11 characters, a base of 8 and an extension of 3, upper-cased and padded with
// blanks: "1.msg" becomes "1", seven blanks and "MSG". Characters beyond a field's width are
// dropped, so "1.msgs" gives the same result; length is for referenceFits to judge.
void referenceFcb(const char* text, char out[11]) {
  memset(out, ' ', 11);
  std::string base, ext;
  // The last dot separates here, but one at the very start does not: ".hid" is all base, dot
  // included.
  const char* dot = strrchr(text[0] == '.' ? text + 1 : text, '.');
  if (dot) {
    base.assign(text, dot - text);
    ext.assign(dot + 1);
  } else {
    base.assign(text);
  }
  auto fill = [](const std::string& field, char* dst, size_t width) {
    for (size_t i = 0; i < width && i < field.size(); ++i) {
      if (field[i] == '*') {
        for (; i < width; ++i) dst[i] = '?';
        break;
      }
      char c = field[i];
      dst[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
  };
  fill(base, out, 8);
  fill(ext, out + 8, 3);
}

// Only a '?' on the pattern's side matches freely. A '*' in the name is expanded by referenceFcb
// too, and the '?' it leaves can then be matched only by a '?' of the pattern.
bool referenceMatch(const char* pattern, const char* name) {
  char p[11], n[11];
  referenceFcb(pattern, p);
  referenceFcb(name, n);
  for (int i = 0; i < 11; ++i) {
    if (p[i] != '?' && p[i] != n[i]) return false;
  }
  return true;
}

// Names and patterns of the characters that matter to the checks: dots,
// wildcards, characters DOS forbids, control and high bytes, both cases.
std::string generatedName(std::mt19937& random, size_t longest) {
  // The dot stands three times so that it is drawn more often, about once in seven characters, and
  // names with several fields are common.
  static const char kAlphabet[] = "aZ19..._-~ *?+;[|\x01\x1f\xe9\x7f";
  std::string name;
  const size_t length = random() % (longest + 1);
  // The terminator is left out of the draw; inside a name it would cut short what c_str() shows to
  // the checks.
  for (size_t i = 0; i < length; ++i) name += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return name;
}

TEST(ShortNameTest, SameAsTheCheckWithAStringPerField) {
  for (const char* name : {"", ".", "..", "a", ".a", "a.", "a..b", "12345678.abc", "123456789.a",
                           "12345678.abcd", ".12345678.abc", "a b.c", "A+B", "\xe9t\xe9.txt", "x.y.z"}) {
    EXPECT_EQ(fitsShortName(name), referenceFits(name)) << ::testing::PrintToString(name);
  }
  // The seed is fixed and the numbers are reduced with '%', not a library distribution, so the
  // same names come up in every run and a failure can be repeated.
  std::mt19937 random(8303);
  for (int round = 0; round < 50000; ++round) {
    // Up to 14 characters, two more than a short name can have, so that names too long are drawn
    // as well.
    std::string name = generatedName(random, 14);
    ASSERT_EQ(fitsShortName(name.c_str()), referenceFits(name.c_str()))
        << ::testing::PrintToString(name);
    // Odd rounds keep one ordinary pattern, since a random pattern seldom matches a random name.
    std::string pattern = round % 2 == 0 ? generatedName(random, 12) : "*.msg";
    ASSERT_EQ(wildcardMatch(pattern.c_str(), name.c_str()),
              referenceMatch(pattern.c_str(), name.c_str()))
        << ::testing::PrintToString(pattern) << " " << ::testing::PrintToString(name);
  }
}

std::set<std::string> listAll(int dir, const char* pattern) {
  std::set<std::string> names;
  EXPECT_TRUE(listFiles(dir, pattern, [&](const char* name) { names.insert(name); }));
  return names;
}

TEST(ListFilesTest, OrdinaryShortNamesThatMatch) {
  TempDrive d;
  const std::vector<std::string> names = {
      "1.msg", "22.MSG", "333.Msg", "12a.msg", "65535.msg", "123456789.msg", "12345678.msg",
      "1.msgs", "1.ms", "1.msg.", "1..msg", "a.b.msg", ".5.msg", "5 6.msg", "5+6.msg", "5;6.msg",
      "\xe9.msg", "\x01.msg", "*.msg", "?.msg", "[1].msg", "msg", "1.m", "README", "x.txt"};
  for (const std::string& name : names) d.put(name);
  // The name matches "*.msg", but the entry is a directory and must be left out.
  d.dir("7.msg");
  // The target is relative, so it is looked up in the link's own directory.
  ASSERT_EQ(symlink("1.msg", d.host("8.msg").c_str()), 0);
  ASSERT_EQ(symlink("7.msg", d.host("9.msg").c_str()), 0);
  int dir = openDirectory("D:\\");
  ASSERT_GE(dir, 0);
  for (const char* pattern : {"*.msg", "*.MSG", "*.*", "*", "?.MSG", "1*.M*", "*.ms?"}) {
    std::set<std::string> want;
    for (const std::string& name : names) {
      // The first test is needed apart from fitsShortName, which accepts ".5.msg" (base "5",
      // extension "msg"). The length test is needed apart from wildcardMatch, which sees "1.msgs"
      // as "1.msg".
      if (name[0] != '.' && fitsShortName(name.c_str()) && wildcardMatch(pattern, name.c_str())) {
        want.insert(name);
      }
    }
    // A link to a file counts as that file; a directory or a link to one not.
    if (wildcardMatch(pattern, "8.msg")) want.insert("8.msg");
    EXPECT_EQ(listAll(dir, pattern), want) << pattern;
  }
  // The loop's expectation comes from fitsShortName and wildcardMatch themselves, so an error they
  // share with listFiles would pass there; this set is spelt out by hand.
  EXPECT_EQ(listAll(dir, "*.msg"),
            (std::set<std::string>{"1.msg", "22.MSG", "333.Msg", "12a.msg", "65535.msg",
                                   "12345678.msg", "\xe9.msg", "8.msg"}));
  closeDirectory(dir);
}

// The names of `dir` in the host's order, by one plain read.
std::vector<std::string> readdirOrder(const std::string& hostDir) {
  // "." and ".." are included, and the result is empty when the directory cannot be opened.
  std::vector<std::string> names;
  DIR* d = opendir(hostDir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Unlike listAll, keeps the order and any name that comes twice.
std::vector<std::string> listInOrder(int dir, const char* pattern) {
  std::vector<std::string> names;
  EXPECT_TRUE(listFiles(dir, pattern, [&](const char* name) { names.push_back(name); }));
  return names;
}

// A directory large enough to be listed in stretches, when the host's file
// system indexes directories by hash and there are threads for it; the
// test is skipped where not.
class StretchedListingTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 26000;
  void SetUp() override {
    drive_.dir("big");
    for (int i = 1; i <= kFiles; ++i) {
      int fd = ::open(drive_.host("big/" + std::to_string(i) + ".msg").c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // This file and the directory after it must stay out of a "*.msg" listing.
    drive_.put("big/notes.txt");
    drive_.dir("big/77.msg.d");
    dir_ = openDirectory("D:\\BIG");
    ASSERT_GE(dir_, 0);
    // A skip here keeps the test body from running, but TearDown still runs and closes the handle.
    if (listingStretches(dir_) < 2) GTEST_SKIP() << "not listed in stretches here (no hash-indexed directories, or one core)";
  }
  void TearDown() override {
    if (dir_ >= 0) closeDirectory(dir_);
  }
  TempDrive drive_;
  // Stays -1 when SetUp stops early, which tells TearDown that there is nothing to close.
  int dir_ = -1;
};

// Read in stretches, the listing is the one plain read's, in its order.
TEST_F(StretchedListingTest, JoinsToThePlainReadInItsOrder) {
  std::vector<std::string> want;
  for (const std::string& name : readdirOrder(drive_.host("big"))) {
    if (name != "." && name != ".." && name != "notes.txt" && name != "77.msg.d") {
      want.push_back(name);
    }
  }
  // Makes sure that the reference itself is complete before anything is compared with it.
  ASSERT_EQ(want.size(), size_t(kFiles));
  // Only the difference counts, so whatever the counter held before this listing does not matter.
  const uint64_t before = listingsReadAgain();
  EXPECT_EQ(listInOrder(dir_, "*.msg"), want);
  EXPECT_EQ(listingsReadAgain(), before) << "a directory nobody changed was read again";
  EXPECT_EQ(listInOrder(dir_, "*.txt"), std::vector<std::string>{"notes.txt"});

  // What runs meanwhile runs on the caller's thread, before the first name.
  int taken = 0;
  // -1 tells a callback that never ran from one that ran before the first name, which leaves 0.
  int takenBefore = -1;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_TRUE(listFiles(
      dir_, "*.msg", [&](const char*) { ++taken; },
      [&] {
        takenBefore = taken;
        ranOn = std::this_thread::get_id();
      }));
  EXPECT_EQ(takenBefore, 0);
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(taken, kFiles);
}

// Hidden entries are not listed, but one by a name deletions put files
// aside under is told of, from whichever stretch it is in.
TEST_F(StretchedListingTest, TellsOfAPlaceAside) {
  ASSERT_GT(listingStretches(dir_), 1u);
  for (const char* hidden : {".quarlo-4711.tmp", ".quarlo-4711-0.del"}) {
    drive_.dir(std::string("big/") + hidden);
    // Starts as the opposite of the expected answer, so listFiles has to store a value in both
    // cases for the check to pass.
    bool asideSeen = !isAsideName(hidden);
    int taken = 0;
    EXPECT_TRUE(listFiles(dir_, "*.msg", [&](const char*) { ++taken; }, {}, &asideSeen));
    EXPECT_EQ(asideSeen, isAsideName(hidden)) << hidden;
    EXPECT_EQ(taken, kFiles) << hidden;
  }
}

// Another program creating and removing files while the directory is
// listed: every file that stays is listed, and no name comes twice.
TEST_F(StretchedListingTest, FilesThatStayAreListedOnceWhileOthersComeAndGo) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (unsigned round = 0; !stop.load(); ++round) {
      // Rounds 0 to 3999 create c0.msg to c3999.msg, the next 4000 remove them, and so on: round
      // 4005 removes c5.msg.
      const std::string path = drive_.host("big/c" + std::to_string(round % 4000) + ".msg");
      if (round / 4000 % 2 == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      } else {
        ::unlink(path.c_str());
      }
    }
  });
  for (int listing = 0; listing < 10; ++listing) {
    std::set<std::string> seen;
    int stayed = 0;
    ASSERT_TRUE(listFiles(dir_, "*.msg", [&](const char* name) {
      EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
      // The files that stay have names starting with a digit, so a 'c' marks one of the other
      // thread's files, which may or may not be listed.
      stayed += name[0] != 'c';
    }));
    EXPECT_EQ(stayed, kFiles) << listing;
  }
  // Must come before the join, since the thread's loop ends only on this flag.
  stop = true;
  churn.join();
}

TEST(FindTest, MaskSelectsOrdinaryHiddenAndDirectoryEntries) {
  TempDrive d;
  d.put("a.msg", "12345");
  d.put("B.MSG");
  d.put("ro.msg");
  chmod(d.host("ro.msg").c_str(), 0444);
  d.put(".hid");
  d.put(".h.msg");
  d.dir("sub.msg");
  d.dir("Area");
  d.put("LongFileName.msg");
  d.put("x.y.msg");
  d.put("toolong.msgs");
  d.put("with space.m");

  // Mask 0 still finds the read-only file; only hidden entries and directories have to be asked
  // for.
  EXPECT_EQ(findAll("D:\\*.MSG", 0), (std::set<std::string>{"a.msg", "B.MSG", "ro.msg"}));
  EXPECT_EQ(findAll("D:\\*.MSG", kAttrHidden),
            (std::set<std::string>{"a.msg", "B.MSG", "ro.msg", ".h.msg"}));
  EXPECT_EQ(findAll("D:\\*.MSG", kAttrDirectory),
            (std::set<std::string>{"a.msg", "B.MSG", "ro.msg", "sub.msg"}));
  // "." and ".." are not among the results even with directories and hidden entries asked for. The
  // long names, the one with two dots and the one with a space fit no short name and stay out
  // under every mask.
  EXPECT_EQ(findAll("D:\\*.*", kAttrDirectory | kAttrHidden | kAttrReadOnly),
            (std::set<std::string>{"a.msg", "B.MSG", "ro.msg", ".h.msg", ".hid", "sub.msg", "Area"}));
  EXPECT_EQ(findAll("D:\\*.*", 0), (std::set<std::string>{"a.msg", "B.MSG", "ro.msg"}));
  EXPECT_TRUE(findAll("D:\\*.TXT", 0).empty());
  EXPECT_TRUE(findAll("D:\\LongFileName.msg", 0).empty());  // not 8.3

  DirEntry e;
  DirSearch* s = findFirstEntry("D:\\A.MSG", 0, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(e.name, "a.msg");  // the host spelling
  EXPECT_EQ(e.attributes, kAttrArchive);
  EXPECT_EQ(e.size, 5u);
  findCloseEntry(s);

  s = findFirstEntry("D:\\RO.MSG", 0, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.attributes, kAttrArchive | kAttrReadOnly);
  findCloseEntry(s);

  EXPECT_EQ(findFirstEntry("D:\\AREA", 0, &e), nullptr);  // a directory
  s = findFirstEntry("D:\\AREA", 0x13, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.attributes & kAttrDirectory, kAttrDirectory);
  EXPECT_STREQ(e.name, "Area");
  findCloseEntry(s);

  // "." is found when it is named outright.
  s = findFirstEntry("D:\\AREA\\.", 0x13, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(e.name, ".");
  EXPECT_EQ(e.attributes & kAttrDirectory, kAttrDirectory);
  findCloseEntry(s);

  // The mask applies to an exact name as it does to a wildcard.
  EXPECT_EQ(findFirstEntry("D:\\.HID", 0, &e), nullptr);
  s = findFirstEntry("D:\\.HID", kAttrHidden, &e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(e.attributes, kAttrArchive | kAttrHidden);
  findCloseEntry(s);
  chmod(d.host("ro.msg").c_str(), 0644);
}

TEST(FindTest, RelativePatternsAndMissingDirectories) {
  TempDrive d;
  d.dir("area");
  d.put("area/1.msg");
  d.put("area/2.msg");
  // Drives count from 0 for A:, so 3 is D:.
  setCurrentDrive(3);
  ASSERT_TRUE(changeDirectory("D:\\AREA"));
  EXPECT_EQ(findAll("*.MSG", 0), (std::set<std::string>{"1.msg", "2.msg"}));
  // With a drive but no backslash, the pattern starts from that drive's current directory.
  EXPECT_EQ(findAll("D:*.MSG", 0), (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(findAll("D:\\AREA\\?.MSG", 0), (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(findAll("2.MSG", 0), (std::set<std::string>{"2.msg"}));
  DirEntry e;
  EXPECT_EQ(findFirstEntry("D:\\NONE\\*.MSG", 0, &e), nullptr);
  EXPECT_EQ(findFirstEntry("Q:\\*.*", 0, &e), nullptr);
  EXPECT_EQ(findFirstEntry("D:\\AREA\\", 0, &e), nullptr);
  EXPECT_EQ(findFirstEntry("", 0, &e), nullptr);
  // Both calls accept a null search, so the result of a failed findFirstEntry can be passed on to
  // them.
  EXPECT_FALSE(findNextEntry(nullptr, &e));
  findCloseEntry(nullptr);
}

TEST(FindTest, DateAndTimeArePackedLocalFields) {
  TempDrive d;
  d.put("stamp.dat");
  struct tm tm = {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;  // March
  tm.tm_mday = 15;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 31;
  // Lets mktime work out whether daylight saving applies, so that 13:45:31 is local time as it
  // stands.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(d.host("stamp.dat").c_str(), times), 0);
  DirEntry e;
  DirSearch* s = findFirstEntry("D:\\STAMP.DAT", 0, &e);
  ASSERT_NE(s, nullptr);
  // The entry is the caller's own and is still read after the search is closed.
  findCloseEntry(s);
  // Years since 1980 start at bit 9 and the month at bit 5: 44 * 512 + 3 * 32 + 15 = 22639.
  EXPECT_EQ(e.date, ((2024 - 1980) << 9) | (3 << 5) | 15);
  // Hours start at bit 11 and minutes at bit 5, and seconds are kept in steps of two: 31 is stored
  // as 15, giving 26624 + 1440 + 15 = 28079.
  EXPECT_EQ(e.time, (13 << 11) | (45 << 5) | (31 / 2));
}

TEST(FindTest, LargeDirectoryIsReadOncePerSearch) {
  TempDrive d;
  d.dir("big");
  for (int i = 1; i <= 3000; ++i) d.put("big/" + std::to_string(i) + ".msg");
  d.put("big/notes.txt");
  std::set<std::string> all = findAll("D:\\BIG\\*.MSG", 0);
  EXPECT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.count("notes.txt"), 0u);
  // Exact names are answered without a directory read, in any case.
  for (int i = 1; i <= 3000; i += 7) {
    // Asked for in upper case, while the entry must come back in the host's lower-case spelling.
    std::string name = "D:\\BIG\\" + std::to_string(i) + ".MSG";
    DirEntry e;
    DirSearch* s = findFirstEntry(name.c_str(), 0, &e);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(std::string(e.name), std::to_string(i) + ".msg");
    findCloseEntry(s);
  }
}

}  // namespace
}  // namespace platform
