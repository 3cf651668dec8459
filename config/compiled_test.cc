/*
 * These tests write a configuration model to a compiled file inside a sandbox, read it back, and
 * check the bytes, the messages and the exit codes. Helper functions build terms, groups and
 * areas, and the fixture maps drive C: to the sandbox. A typical test fills the global `config`,
 * calls write(), calls fresh() to empty `config`, and calls read(), so that what it then finds
 * there came from the file. Damage tests take the bytes of the smallest file and change them at
 * offsets computed from its layout. Further fixtures add a small data space for multi-pass reading
 * and file times for the currency check.
 */
#include "config/compiled.h"

#include <gtest/gtest.h>

#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "config/model.h"
#include "status/exit.h"
#include "platform/data_space.h"
#include "platform/drives.h"
#include "testing/blackbox.h"
#include "testing/console_capture.h"

using testing_support::Sandbox;

TEST(DatNameFor, ReplacesOrAppendsTheExtension) {
  // The rows cover a dot that belongs to a directory (C:\A.B\NAME gains an extension and A.B stays
  // as it is), a name with two dots (the last part alone is replaced, giving NAME.X.DAT) and a
  // name that is nothing but an extension.
  struct Case {
    const char* config;
    const char* dat;
  } cases[] = {
      {"C:\\QUARLO.CFG", "C:\\QUARLO.DAT"},
      {"..\\FIDO\\SEARCH", "..\\FIDO\\SEARCH.DAT"},
      {".CFG", ".DAT"},
      {"MY.CFG", "MY.DAT"},
      {"MY", "MY.DAT"},
      {"C:\\A.B\\NAME", "C:\\A.B\\NAME.DAT"},
      {"NAME.X.Y", "NAME.X.DAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(datNameFor(c.config), c.dat) << c.config;
}

namespace {

using Outcome = testing_support::Captured;

// Runs f with its console output caught. The tests here expect code -1 from a call that returns
// normally, even one that printed an error on the way, and an EXIT_ value from a call that ends
// the run.
template <typename F>
Outcome capture(F f) {
  return testing_support::captureConsole(f);
}

// Tied to the datPath that fresh() sets. A test that compares against it must keep that path,
// though the case of its letters may differ.
const char kDamaged[] = "Error in compiled config file `C:\\Q.DAT'!\n";

// A null output leaves outputPath unassigned, which is not the same as assigning an empty text.
// Terms and lastTerm are left to the caller.
FlagGroup group(uint16_t flags, const char* output) {
  FlagGroup g;
  g.flags = flags;
  if (output != nullptr) g.outputPath.assign(output);
  return g;
}

// Null text leaves the term without a text, while "" assigns an empty one. Both come back from the
// file as absent.
SearchTerm term(const char* text, uint8_t op) {
  SearchTerm t;
  if (text != nullptr) t.text.assign(text);
  t.op = op;
  return t;
}

// "a[x\xFE]": a literal and a set holding 'x' and the byte 254.
SearchTerm patternTerm() {
  // The pattern is put together by hand and not compiled from the text, so the two need not agree:
  // the set element carries a star that the text does not show. What is tested is that both are
  // stored and returned unchanged.
  SearchTerm t = term("a[x\xfe]", OP_END);
  t.pattern = std::make_unique<Pattern>();
  t.pattern->count = 2;
  t.pattern->kinds[0] = PE_CHAR;
  t.pattern->chars[0] = 'a';
  t.pattern->kinds[1] = PE_SET | PE_STAR;
  t.pattern->sets[1] = std::make_unique<CharSet>();
  t.pattern->sets[1]->members['x'] = true;
  // 254 sits in the last byte of the stored bitmap, next to the bit for 255, so it checks the
  // upper end of the set.
  t.pattern->sets[1]->members[254] = true;
  return t;
}

AreaEntry area(const char* path) {
  AreaEntry a;
  a.typeMask = AT_AREA;
  a.path.assign(path);
  return a;
}

// One area, one R group, one pattern term: the smallest file with every
// kind of record in it.
void setUpSmallest() {
  // Adds to whatever `config.areas` already holds, so the offsets below are right only when it
  // runs once on a fresh configuration.
  AreaEntry a = area("C:\\MSG\\TECH");
  FlagGroup g = group(GF_SUBJECT | GF_REGEX, "C:\\OUT\\A.TXT");
  g.terms.push_back(patternTerm());
  a.groups.push_back(std::move(g));
  config.areas.push_back(std::move(a));
}

// Offsets in the file setUpSmallest writes.
constexpr size_t kSettingsEnd = 38 + 4 + 80 + 12;  // four empty texts, the 79 dashes
// The 38 is the 28-byte signature, two one-byte counts and 8 reserved bytes; the 12 is six
// two-byte settings. The first area record therefore starts at 134.
constexpr size_t kRecord = kSettingsEnd;
// The path takes 11 characters and a NUL, an empty text takes its NUL alone, and two two-byte
// fields follow, which puts the group count at 151. Changing a text in setUpSmallest means
// changing these sums too.
constexpr size_t kGroupCount = kRecord + 12 + 1 + 2 + 2;
constexpr size_t kGroup = kGroupCount + 5;
// lastTerm is one byte, the output path 12 characters and a NUL, the empty archive path one byte.
// With the 12 bytes after them the first term starts at 183, 27 past the group.
constexpr size_t kTerm = kGroup + 1 + 13 + 1 + 2 + 10;
constexpr size_t kForm = kTerm + 1;
// The term's text is five bytes and a NUL, so the element count is at 191.
constexpr size_t kPatternCount = kForm + 1 + 6;
// After the two-byte count come two kinds, two characters and the marker of the literal, so the
// set's own marker is at 198. Its 32 bitmap bytes hold 256 bits and end the file at 231.
constexpr size_t kSetMarker = kPatternCount + 2 + 2 + 2 + 1;
constexpr size_t kBitmap = kSetMarker + 1;
constexpr size_t kFileEnd = kBitmap + 32;

// `a` is the term as written and `b` the one read back; the order matters, because an empty text
// in `a` must be absent in `b`. A failed ASSERT leaves this function but not its caller, so later
// terms are still compared.
void expectSameTerm(const SearchTerm& a, const SearchTerm& b) {
  EXPECT_EQ(a.op, b.op);
  EXPECT_EQ(b.text.present(), !a.text.empty());
  EXPECT_EQ(a.text.view(), b.text.view());
  ASSERT_EQ(static_cast<bool>(a.pattern), static_cast<bool>(b.pattern));
  if (!a.pattern) return;
  ASSERT_EQ(a.pattern->count, b.pattern->count);
  // Elements past `count` are not compared. The character is compared for set elements as well,
  // since the file stores one for them too.
  for (int e = 0; e < a.pattern->count; ++e) {
    EXPECT_EQ(a.pattern->kinds[e], b.pattern->kinds[e]) << e;
    EXPECT_EQ(a.pattern->chars[e], b.pattern->chars[e]) << e;
    const CharSet* sa = a.pattern->sets[e].get();
    const CharSet* sb = b.pattern->sets[e].get();
    ASSERT_EQ(sa == nullptr, sb == nullptr) << e;
    if (sa != nullptr) {
      EXPECT_EQ(sa->members, sb->members) << e;
    }
  }
}

// `b` is `a` read back: the same, but for empty texts that come back absent
// and the working fields that start afresh.
void expectSameEntry(const AreaEntry& a, const AreaEntry& b) {
  EXPECT_EQ(b.path.present(), !a.path.empty());
  EXPECT_EQ(a.path.view(), b.path.view());
  EXPECT_EQ(b.description.present(), !a.description.empty());
  EXPECT_EQ(a.description.view(), b.description.view());
  EXPECT_EQ(a.needsText, b.needsText);
  EXPECT_EQ(a.typeMask, b.typeMask);
  EXPECT_EQ(a.spareCount, b.spareCount);
  EXPECT_EQ(a.minMessages, b.minMessages);
  ASSERT_EQ(a.groups.size(), b.groups.size());
  for (size_t g = 0; g < a.groups.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    const FlagGroup& ga = a.groups[g];
    const FlagGroup& gb = b.groups[g];
    EXPECT_EQ(ga.lastTerm, gb.lastTerm);
    EXPECT_EQ(gb.outputPath.present(), !ga.outputPath.empty());
    EXPECT_EQ(ga.outputPath.view(), gb.outputPath.view());
    EXPECT_EQ(gb.archivePath.present(), !ga.archivePath.empty());
    EXPECT_EQ(ga.archivePath.view(), gb.archivePath.view());
    EXPECT_EQ(ga.flags, gb.flags);
    EXPECT_EQ(ga.attrAllSet, gb.attrAllSet);
    EXPECT_EQ(ga.attrAllClear, gb.attrAllClear);
    EXPECT_EQ(ga.attrAnySet, gb.attrAnySet);
    EXPECT_EQ(ga.attrAnyClear, gb.attrAnyClear);
    // These four do not come from `a`: a group read back has written nothing, has no slot, and
    // names its own index as both neighbours. The round-trip test puts other values in them before
    // writing, so a copy of the old state would show.
    EXPECT_EQ(gb.written, 0);
    EXPECT_EQ(gb.slot, -1);
    EXPECT_EQ(gb.nextShare, g);
    EXPECT_EQ(gb.prevShare, g);
    ASSERT_EQ(ga.terms.size(), gb.terms.size());
    for (size_t t = 0; t < ga.terms.size(); ++t) {
      SCOPED_TRACE("term " + std::to_string(t));
      expectSameTerm(ga.terms[t], gb.terms[t]);
    }
  }
}

class CompiledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be set before initDrives for drive C: to lead to the sandbox, and
    // resetDataSpace has to follow the change to QUARLO_MEMORY in the same way. TearDown repeats
    // both calls after clearing the variables, so that the next test does not inherit this one's
    // drive or memory size.
    setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
    unsetenv("QUARLO_MEMORY");
    platform::initDrives();
    resetConfig();
    platform::resetDataSpace();
    box.makeDir("MSG/TECH");
    box.makeDir("MSG/NET");
    box.makeDir("OUT");
    // This pair of files makes the area $C:\MSG\BASE exist. Without them the reader would report
    // it as missing, and the tests that expect no output would fail.
    box.write("MSG/BASE.ibd", std::string(1, '\0'));
    box.write("MSG/BASE.ibi", std::string(1, '\0'));
    fresh();
  }
  void TearDown() override {
    resetConfig();
    unsetenv("QUARLO_MEMORY");
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
    platform::resetDataSpace();
  }

  // A new run's configuration, naming the sandbox's files.
  static void fresh() {
    resetConfig();
    config.configPath = "C:\\Q.CFG";
    config.datPath = "C:\\Q.DAT";
  }

  // Writes whatever `config` holds at the moment of the call, to config.datPath.
  Outcome write(uint16_t pass) { return capture([pass] { writeCompiled(pass); }); }
  Outcome read(uint16_t pass) { return capture([pass] { readCompiled(pass); }); }

  // The smallest file's bytes.
  std::string smallestFile() {
    setUpSmallest();
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. On return
    // Q.DAT is still in the sandbox and `config` is empty again, so a test may read the file at
    // once or overwrite it first.
    EXPECT_EQ(write(1).code, -1);
    fresh();
    return box.read("Q.DAT");
  }

  Sandbox box;
};

// ---- writing and reading back ---------------------------------------------

TEST_F(CompiledTest, TheSmallestFileHasTheFixedLayout) {
  const std::string bytes = smallestFile();
  ASSERT_EQ(bytes.size(), kFileEnd);
  // The literal has 27 characters, and the length of 28 takes in its closing NUL as well; the file
  // stores that NUL, as the next check shows.
  EXPECT_EQ(bytes.substr(0, 28), std::string("Quarlo Version 3 Data File\x1a", 28));
  EXPECT_EQ(bytes[27], '\0');
  EXPECT_EQ(bytes[28], 1);  // areas
  EXPECT_EQ(bytes[29], 0);  // `all` blocks
  EXPECT_EQ(bytes.substr(30, 12), std::string(12, '\0'));  // reserved, four empty settings
  EXPECT_EQ(bytes.substr(42, 80), std::string(79, '-') + '\0');
  // skipBlank, originNoScan, originNoPrint, multiPassMemory, multiPassActive, localMode.
  EXPECT_EQ(bytes.substr(122, 12), std::string("\0\0\0\0\0\0\0\0\0\0\x02\0", 12));
  EXPECT_EQ(bytes.substr(kRecord, 12), std::string("C:\\MSG\\TECH\0", 12));
  EXPECT_EQ(bytes[kGroupCount], 1);
  EXPECT_EQ(bytes.substr(kGroupCount + 1, 4), "\xff\xff\xff\xff");  // -1, -1
  EXPECT_EQ(bytes[kGroup], 0);                                       // lastTerm
  EXPECT_EQ(bytes.substr(kGroup + 1, 13), std::string("C:\\OUT\\A.TXT\0", 13));
  EXPECT_EQ(bytes.substr(kGroup + 17, 2), "\x01\x02");  // S and R
  EXPECT_EQ(static_cast<uint8_t>(bytes[kTerm]), OP_END);
  EXPECT_EQ(bytes[kForm], 0);
  // The literal is split because a hex escape takes every hex digit after it: unsplit, \x22a would
  // be read as one escape.
  EXPECT_EQ(bytes.substr(kPatternCount, 6), std::string("\x02\0\x01\x22" "a\0", 6));
  EXPECT_EQ(bytes[kSetMarker - 1], 1);  // no set for the literal
  EXPECT_EQ(bytes[kSetMarker], 0);
  // A value v is bit v % 8 of byte v / 8. For 'x', which is 120, that is bit 0 of byte 15; for 254
  // it is bit 6 of byte 31, the 0x40 checked next.
  EXPECT_EQ(bytes[kBitmap + 'x' / 8], 1 << ('x' % 8));
  EXPECT_EQ(bytes[kBitmap + 31], 0x40);  // 254 in, 255 out
}

TEST_F(CompiledTest, WrittenAndReadBackTheModelIsTheSame) {
  config.logFile.assign("C:\\Q.LOG");
  config.archiver.assign("PACKER a @\xfd @\xfe");
  // An assigned but empty text, which is expected to come back absent.
  config.arcBatch.assign("");
  config.arcError.assign("ECHO failed");
  config.divider.assign("==");
  config.skipBlank = 1;
  config.originNoScan = 1;
  config.originNoPrint = 0;
  // With multiPassActive at 0 this figure must survive the trip without splitting the read: both
  // areas below come back in pass 1.
  config.multiPassMemory = 1234;
  config.multiPassActive = 0;
  config.localMode = LOCAL_REDATE;

  AreaEntry block;
  block.typeMask = AT_NETAREA | AT_ECHOAREA;
  block.minMessages = 0;
  block.spareCount = 0;
  FlagGroup every = group(GF_EVERY | GF_LOG | GF_ARCHIVE, "C:\\OUT\\ALL.TXT");
  every.archivePath.assign("C:\\OUT\\ALL.ARC");
  every.attrAllSet = 0x0001;
  every.attrAnyClear = 0x8000;
  every.terms.push_back(term(nullptr, OP_END));
  // Copied, not moved, because the same group is used again in the first area.
  block.groups.push_back(every);
  config.allBlocks.push_back(std::move(block));

  AreaEntry indexed = area("$C:\\MSG\\BASE");
  indexed.typeMask = AT_ECHOAREA;
  indexed.description.assign("The base");
  indexed.needsText = 1;
  indexed.minMessages = 10;
  indexed.spareCount = 20;
  indexed.groups.push_back(every);
  FlagGroup words = group(GF_TEXT | GF_NAMES | GF_STOP, "C:\\OUT\\W.TXT");
  words.attrAllClear = 0x0400;
  words.attrAnySet = 0x00ff;
  // lastTerm is the index of the last term, not a count: 2 for three terms. The file stores this
  // value, so it has to agree with the terms pushed.
  words.lastTerm = 2;
  words.terms.push_back(term("one", OP_AND));
  words.terms.push_back(term("", OP_OR));
  words.terms.push_back(term("three", OP_END));
  // Working state of a pass that went before: none of it is kept.
  words.written = 1;
  words.slot = 4;
  words.nextShare = 0;
  words.prevShare = 7;
  indexed.groups.push_back(std::move(words));
  config.areas.push_back(std::move(indexed));

  AreaEntry plain = area("C:\\MSG\\NET");
  FlagGroup regex = group(GF_SUBJECT | GF_REGEX | GF_NOEXTRACT | GF_DELETE, nullptr);
  regex.lastTerm = 1;
  regex.terms.push_back(patternTerm());
  // patternTerm ends its term with OP_END, but another term follows here.
  regex.terms.back().op = OP_OR;
  SearchTerm anchored = term("^b.+$", OP_END);
  anchored.pattern = std::make_unique<Pattern>();
  // 64 elements is the most a pattern may have; DamagedFieldsAreRefused has 65 turned away. Kinds
  // alternate and characters run through the alphabet (element 27 is a 'b' of kind PE_ANY |
  // PE_PLUS), so elements that changed places would be noticed.
  anchored.pattern->count = 64;
  for (int e = 0; e < 64; ++e) {
    anchored.pattern->kinds[e] = static_cast<uint8_t>(e % 3 == 0 ? PE_ANY | PE_PLUS : PE_CHAR);
    anchored.pattern->chars[e] = static_cast<uint8_t>('a' + e % 26);
  }
  regex.terms.push_back(std::move(anchored));
  plain.groups.push_back(std::move(regex));
  config.areas.push_back(std::move(plain));

  Outcome o = write(1);
  ASSERT_EQ(o.code, -1) << o.output;
  EXPECT_EQ(o.output, "");
  // Kept before fresh(), because the read fills the same `config` that was written from.
  const std::vector<AreaEntry> blocks = config.allBlocks;
  const std::vector<AreaEntry> areas = config.areas;

  fresh();
  o = read(1);
  ASSERT_EQ(o.code, -1) << o.output;
  EXPECT_EQ(o.output, "");

  EXPECT_EQ(config.logFile.view(), "C:\\Q.LOG");
  EXPECT_EQ(config.archiver.view(), "PACKER a @\xfd @\xfe");
  EXPECT_FALSE(config.arcBatch.present());
  EXPECT_EQ(config.arcError.view(), "ECHO failed");
  EXPECT_EQ(config.divider.view(), "==");
  EXPECT_EQ(config.skipBlank, 1);
  EXPECT_EQ(config.originNoScan, 1);
  EXPECT_EQ(config.originNoPrint, 0);
  EXPECT_EQ(config.multiPassMemory, 1234);
  EXPECT_EQ(config.multiPassActive, 0);
  EXPECT_EQ(config.localMode, LOCAL_REDATE);
  // Drives are bits counted from A, so C is bit 2.
  EXPECT_EQ(config.driveSet, 1u << 2);
  EXPECT_FALSE(config.anotherPass);

  ASSERT_EQ(config.allBlocks.size(), blocks.size());
  expectSameEntry(blocks[0], config.allBlocks[0]);
  ASSERT_EQ(config.areas.size(), areas.size());
  for (size_t a = 0; a < areas.size(); ++a) {
    SCOPED_TRACE("area " + std::to_string(a));
    expectSameEntry(areas[a], config.areas[a]);
  }
  // The placeholder term of an F group has no text, and comes back so.
  EXPECT_FALSE(config.areas[0].groups[0].terms[0].text.present());
  EXPECT_TRUE(config.areas[1].groups[0].terms[0].pattern->sets[1]->has(254));
}

TEST_F(CompiledTest, TheBitForByte255IsIgnored) {
  std::string bytes = smallestFile();
  // 0xC0 sets bits 6 and 7 of the last byte, that is 254 and 255. The first must be taken and the
  // second dropped, without the file counting as damaged.
  bytes[kBitmap + 31] = static_cast<char>(0xC0);
  box.write("Q.DAT", bytes);
  Outcome o = read(1);
  ASSERT_EQ(o.code, -1) << o.output;
  const CharSet& set = *config.areas[0].groups[0].terms[0].pattern->sets[1];
  for (int v = 0; v < 255; ++v) EXPECT_EQ(set.has(static_cast<unsigned char>(v)), v == 'x' || v == 254) << v;
  EXPECT_FALSE(set.has(255));
}

TEST_F(CompiledTest, AMissingAreaIsReportedAndKept) {
  config.areas.push_back(area("C:\\MSG\\GONE"));
  config.areas.push_back(area("$D:\\BASE\\NONE"));
  config.areas.push_back(area("C:\\MSG\\TECH"));
  ASSERT_EQ(write(1).code, -1);
  fresh();
  Outcome o = read(1);
  EXPECT_EQ(o.code, -1);
  // The message writes path parts with a leading capital and keeps the '$' of an indexed base.
  // Both missing areas stay in the list, and their drives still count: bit 3 below is the D: of
  // the second one.
  EXPECT_EQ(o.output,
            "Error!  Message area `C:\\Msg\\Gone' does not exist!\n"
            "Error!  Message area `$D:\\Base\\None' does not exist!\n");
  EXPECT_EQ(config.areas.size(), 3u);
  EXPECT_EQ(config.driveSet, (1u << 2) | (1u << 3));
}

// ---- passes ----------------------------------------------------------------

class CompiledPassTest : public CompiledTest {
 protected:
  void SetUp() override {
    CompiledTest::SetUp();
    // A data space small enough that the free-memory figure is not capped.
    setenv("QUARLO_MEMORY", "40000", 1);
    platform::resetDataSpace();
    fresh();
  }
  static void addAreas(const std::vector<const char*>& paths) {
    // Starts from an empty list, since a later write pass appends what `config.areas` holds and
    // would store the earlier areas again.
    config.areas.clear();
    for (const char* p : paths) {
      AreaEntry a = area(p);
      FlagGroup g = group(GF_SUBJECT, "C:\\OUT\\X.TXT");
      g.terms.push_back(term("word", OP_END));
      a.groups.push_back(std::move(g));
      config.areas.push_back(std::move(a));
    }
  }
};

TEST_F(CompiledPassTest, ThreePassesAddUpTheirAreasAndReadBackInPasses) {
  // Any one area fits above the threshold; no two do.
  const int threshold = platform::availableMemory() - 1000 - 40;
  // The value must fit in 16 bits, which the data space of 40000 set in SetUp sees to. The free
  // memory is measured before any area is added.
  config.multiPassMemory = static_cast<uint16_t>(threshold);
  config.multiPassActive = 1;
  addAreas({"C:\\MSG\\TECH", "C:\\MSG\\NET"});
  ASSERT_EQ(write(1).code, -1);
  addAreas({"C:\\MSG\\TECH", "C:\\MSG\\NET", "C:\\MSG\\TECH"});
  ASSERT_EQ(write(2).code, -1);
  // Marks the last pass of writing. The reading below still goes in passes, so it starts from the
  // 1 that was in force at pass 1.
  config.multiPassActive = 0;
  addAreas({"$C:\\MSG\\BASE"});
  ASSERT_EQ(write(3).code, -1);
  // The header's area count grows with each appended pass: 2 + 3 + 1.
  EXPECT_EQ(box.read("Q.DAT")[28], 6);

  fresh();
  std::vector<std::string> seen;
  // The reader makes its own passes, one area each, whatever the split was when writing. Six are
  // needed; the bound of 8 ends the loop if multiPassActive never drops to 0, and the comparison
  // after it would then fail.
  for (uint16_t pass = 1; pass <= 8; ++pass) {
    Outcome o = read(pass);
    ASSERT_EQ(o.code, -1) << o.output;
    EXPECT_EQ(o.output, "");
    ASSERT_EQ(config.areas.size(), 1u) << "pass " << pass;
    seen.push_back(std::string(config.areas[0].path.view()));
    if (!config.multiPassActive) break;
    EXPECT_TRUE(config.anotherPass);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\MSG\\TECH", "C:\\MSG\\NET", "C:\\MSG\\TECH",
                                            "C:\\MSG\\NET", "C:\\MSG\\TECH", "$C:\\MSG\\BASE"}));
}

TEST_F(CompiledPassTest, AFirstAreaThatNeverFitsStopsOnPassOne) {
  // The largest value the field can hold, so the free memory left after an area cannot exceed it.
  // With no earlier area to stop after, another pass would not help, and the run ends.
  config.multiPassMemory = 65535;
  config.multiPassActive = 1;
  addAreas({"C:\\MSG\\TECH"});
  ASSERT_EQ(write(1).code, -1);
  fresh();
  Outcome o = read(1);
  EXPECT_EQ(o.code, EXIT_MEMORY);
  EXPECT_EQ(o.output,
            "Not enough memory to compile area C:\\MSG\\TECH with given\n"
            "MultiPass value!  Either decrease MultiPass value, or\n"
            "reduce size of area.\n");
}

TEST_F(CompiledPassTest, RunningOutOfDataSpaceStopsWithCodeThree) {
  addAreas({"C:\\MSG\\TECH", "C:\\MSG\\NET", "C:\\MSG\\TECH"});
  ASSERT_EQ(write(1).code, -1);
  // Lowered only after the file is written, so the shortage meets the reader alone. Multi-pass is
  // off here, so the three areas have to fit together.
  setenv("QUARLO_MEMORY", "16600", 1);  // room for the settings and an area or so
  platform::resetDataSpace();
  fresh();
  Outcome o = read(1);
  EXPECT_EQ(o.code, EXIT_MEMORY);
  EXPECT_NE(o.output.find("Ran out of memory!"), std::string::npos) << o.output;
}

// ---- the area limit of the header --------------------------------------------

TEST_F(CompiledTest, MoreThan255AreasWriteNoFile) {
  box.write("Q.DAT", "an old compiled file");
  // One more than the header's one-byte count can hold.
  std::vector<const char*> paths(256, "C:\\MSG\\TECH");
  for (const char* p : paths) config.areas.push_back(area(p));
  Outcome o = write(1);
  EXPECT_EQ(o.code, -1);
  EXPECT_NE(o.output.find("More than 255 areas: compiled config file `C:\\Q.DAT' not written!"),
            std::string::npos)
      << o.output;
  // The old file must go as well: left in place, a later run could load it instead of the new
  // configuration. The second pass must not start a file without a header either.
  EXPECT_FALSE(box.exists("Q.DAT"));
  EXPECT_EQ(write(2).code, -1);
  EXPECT_FALSE(box.exists("Q.DAT"));
}

TEST_F(CompiledTest, APassThatPassesTheLimitRemovesThePartWritten) {
  for (int i = 0; i < 200; ++i) config.areas.push_back(area("C:\\MSG\\TECH"));
  ASSERT_EQ(write(1).code, -1);
  ASSERT_TRUE(box.exists("Q.DAT"));
  config.areas.clear();
  // 200 areas fit, and 56 more make 256. The limit applies to the sum over the passes, and the
  // part already on disk is deleted.
  for (int i = 0; i < 56; ++i) config.areas.push_back(area("C:\\MSG\\NET"));
  Outcome o = write(2);
  EXPECT_EQ(o.code, -1);
  EXPECT_NE(o.output.find("not written!"), std::string::npos) << o.output;
  EXPECT_FALSE(box.exists("Q.DAT"));
}

// ---- open failures, versions and damage ----------------------------------------

TEST_F(CompiledTest, OpenFailuresEndWithCodeFour) {
  config.datPath = "C:\\NODIR\\Q.DAT";
  Outcome o = write(1);
  EXPECT_EQ(o.code, EXIT_FILE);
  EXPECT_NE(o.output.find("Error opening compiled config file `C:\\NODIR\\Q.DAT' for write!"),
            std::string::npos)
      << o.output;
  o = write(2);
  EXPECT_EQ(o.code, EXIT_FILE);
  o = read(1);
  EXPECT_EQ(o.code, EXIT_FILE);
  EXPECT_NE(o.output.find("Error opening compiled config file `C:\\NODIR\\Q.DAT' for read!"),
            std::string::npos)
      << o.output;
}

TEST_F(CompiledTest, AnotherSignatureIsAnotherVersion) {
  std::string bytes = smallestFile();
  // One signature differs in a digit, one ends early at a NUL, and one has no NUL in its 28 bytes.
  // All three give the version message and not the one for damage.
  for (const std::string& signature :
       {std::string("Quarlo Version 2 Data File\x1a", 28), std::string("Quarlo\0", 7),
        std::string(28, 'Q')}) {
    box.write("Q.DAT", signature + bytes.substr(28));
    Outcome o = read(1);
    EXPECT_EQ(o.code, EXIT_CONFIG);
    EXPECT_EQ(o.output, "Error!  Invalid version in compiled config file C:\\Q.DAT!\n");
  }
}

TEST_F(CompiledTest, EveryCutShortFileIsDamaged) {
  const std::string bytes = smallestFile();
  config.datPath = "c:\\q.dat";  // the message shows the name in capitals
  // Cuts inside the signature count as damage too, unlike a complete signature that differs.
  // `config` is not reset between rounds, so the last read also shows that failed reads do not
  // spoil a good one.
  for (size_t length = 0; length < bytes.size(); ++length) {
    box.write("Q.DAT", bytes.substr(0, length));
    Outcome o = read(1);
    EXPECT_EQ(o.code, EXIT_CONFIG) << length;
    EXPECT_EQ(o.output, kDamaged) << length;
  }
  box.write("Q.DAT", bytes);
  EXPECT_EQ(read(1).code, -1);
}

TEST_F(CompiledTest, DamagedFieldsAreRefused) {
  const std::string good = smallestFile();
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
  } cases[] = {
      {"form byte 2", kForm, "\x02"},
      {"set marker 2", kSetMarker, "\x02"},
      {"21 terms", kGroup, "\x14"},
      {"65 pattern elements", kPatternCount, std::string("\x41\0", 2)},
      {"no pattern elements", kPatternCount, std::string("\0\0", 2)},
      {"101 groups", kGroupCount, "\x65"},
      {"11 all blocks", 29, "\x0b"},
      {"a reserved text", 30, "x"},
      {"more areas than records", 28, "\x02"},
  };
  // Each case overwrites bytes without moving those after them, so the offsets stay valid. The
  // byte at kGroup is the last term's index, so 0x14, which is 20, means 21 terms. Values with a
  // NUL are built with an explicit length, which a plain literal would lose.
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes.replace(c.offset, c.bytes.size(), c.bytes);
    box.write("Q.DAT", bytes);
    Outcome o = read(1);
    EXPECT_EQ(o.code, EXIT_CONFIG) << c.what;
    EXPECT_EQ(o.output, kDamaged) << c.what;
  }
  // A divider longer than its limit.
  std::string bytes = good;
  // Makes 80 dashes before the NUL, one over the limit of 79. An insertion moves all that follows,
  // so the bytes are taken from `good` again afterwards.
  bytes.insert(42, "-");
  box.write("Q.DAT", bytes);
  EXPECT_EQ(read(1).output, kDamaged);
  // A path longer than any the reader makes, ended at last.
  bytes = good;
  bytes.insert(kRecord, std::string(1000, 'x'));
  box.write("Q.DAT", bytes);
  EXPECT_EQ(read(1).output, kDamaged);
}

// ---- currency ----------------------------------------------------------------

class CompiledStampTest : public CompiledTest {
 protected:
  // Sets a file's modification time, in seconds since the epoch.
  void setTime(const std::string& relative, time_t seconds) {
    // The first value is the access time and the second the modification time.
    struct utimbuf times = {seconds, seconds};
    ASSERT_EQ(utime(box.path(relative).c_str(), &times), 0);
  }
  // An even second: DOS stamps count in two-second steps.
  static constexpr time_t kEven = 1700000000;
};

TEST_F(CompiledStampTest, TheCompiledFileIsCurrentUnlessOlder) {
  box.write("Q.CFG", "log C:\\Q.LOG\r\n");
  EXPECT_FALSE(datIsCurrent()) << "no compiled file";
  box.write("Q.DAT", "x");
  struct Case {
    time_t text;
    time_t compiled;
    bool current;
  } cases[] = {
      {kEven, kEven, true},
      {kEven, kEven - 1, false},  // one second older: the previous two-second step
      {kEven, kEven + 2, true},
      {kEven, kEven - 86400, false},
      {kEven - 86400 * 400, kEven, true},
      {kEven + 1, kEven, true},  // the same two-second step
  };
  // Times are compared in two-second steps: kEven + 1 falls in the step of kEven and counts as
  // equal, while kEven - 1 falls in the step before and is older. The row one day back has the
  // same time of day, so it fails if the date is left out of the comparison.
  for (const Case& c : cases) {
    setTime("Q.CFG", c.text);
    setTime("Q.DAT", c.compiled);
    EXPECT_EQ(datIsCurrent(), c.current) << c.text << " " << c.compiled;
  }
}

TEST_F(CompiledStampTest, TheTextFileIsFoundWithItsExtensionAdded) {
  // No extension is given, so the text file has to be looked for as Q.CFG. Until that file exists
  // the compiled one does not count as current, even though it is there.
  config.configPath = "C:\\Q";
  box.write("Q.DAT", "x");
  EXPECT_FALSE(datIsCurrent()) << "no text file";
  box.write("Q.CFG", "log C:\\Q.LOG\r\n");
  setTime("Q.CFG", kEven);
  setTime("Q.DAT", kEven);
  EXPECT_TRUE(datIsCurrent());
  setTime("Q.DAT", kEven - 2);
  EXPECT_FALSE(datIsCurrent());
}

}  // namespace
