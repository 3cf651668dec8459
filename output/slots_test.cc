/*
 * Drives the output slot pool against real files in a sandbox directory that is mapped as drive
 * W:, then checks the archive merging on areas held only in memory. The fixture tests build an
 * area, link some of its groups into share chains and write through the same check-then-open
 * sequence a match would use. They then compare group slots, owners, the cursor and the bytes on
 * disk. The pool lives in global arrays, so the fixture has to bring it back to its start state
 * around each test. The last two tests open no file and need no fixture.
 */
#include "output/slots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "status/exit.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "testing/blackbox.h"
#include "testing/console_capture.h"

namespace {

class SlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_W", box_.root().c_str(), 1);
    // Runs after the variable is set, so that W: leads to this test's sandbox; TearDown repeats
    // the pair in reverse to drop the mapping.
    platform::initDrives();
    resetSlots();
  }
  void TearDown() override {
    // Has to come before resetSlots, which only forgets the handles and would leave the files
    // open. The area is passed as null because the one the test used was a local and is already
    // gone.
    releaseSlots(nullptr);
    resetSlots();
    unsetenv("QUARLO_DRIVE_W");
    platform::initDrives();
  }

  // An area of groups writing to the given files (relative names), each in
  // a chain of its own.
  static AreaEntry area(const std::vector<std::string>& files) {
    AreaEntry a;
    for (size_t i = 0; i < files.size(); ++i) {
      FlagGroup g;
      g.flags = GF_SUBJECT;
      g.outputPath.assign("W:\\" + files[i]);
      // A group whose links both name itself is a complete chain: it is its own head, and walks
      // stop at it.
      g.nextShare = g.prevShare = static_cast<uint8_t>(i);
      a.groups.push_back(std::move(g));
    }
    return a;
  }

  // Links the groups at `positions` (ascending) into one chain.
  static void chain(AreaEntry* a, const std::vector<int>& positions) {
    // The ends link to themselves, which is how a walk recognises them. For {0, 2, 5} the
    // prevShare values become 0, 0, 2 and the nextShare values 2, 5, 5.
    for (size_t i = 0; i < positions.size(); ++i) {
      FlagGroup& g = a->groups[positions[i]];
      g.prevShare = static_cast<uint8_t>(positions[i > 0 ? i - 1 : 0]);
      g.nextShare = static_cast<uint8_t>(positions[i + 1 < positions.size() ? i + 1 : i]);
    }
  }

  // What a match of the group at `position` does with its file.
  static void write(AreaEntry* a, int position, const std::string& line) {
    FlagGroup& g = a->groups[position];
    // A group that was lent a slot by another member of its chain skips the open and writes
    // through the shared handle.
    if (g.slot == -1) openSlot(a, position);
    ASSERT_GE(g.slot, 0);
    // The line goes in with a bare "\n", while the tests expect "\r\n" when they read the file
    // back.
    std::string text = line + "\n";
    platform::writeFile(slotHandles[g.slot], text.data(), text.size());
  }

  static int openCount() {
    int n = 0;
    for (int h : slotHandles) n += h != -1;
    return n;
  }

  testing_support::Sandbox box_;
};

TEST_F(SlotsTest, TwelfthFileEvictsTheOldestAndEvictedFilesReopenForAppend) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back("F" + std::to_string(i) + ".TXT");
  AreaEntry a = area(files);
  for (int i = 0; i < 11; ++i) {
    write(&a, i, "first " + std::to_string(i));
    EXPECT_EQ(i, a.groups[i].slot);
    EXPECT_EQ(i, slotOwners[i]);
  }
  EXPECT_EQ(11, openCount());

  // The cursor moves from 10 to 11 and wraps to 0. No slot from there on is free, so slot 0 is
  // closed and its owner, group 0, detached.
  write(&a, 11, "first 11");
  EXPECT_EQ(0, a.groups[11].slot);
  EXPECT_EQ(-1, a.groups[0].slot);
  EXPECT_EQ(11, slotOwners[0]);

  // Group 0 matches again: its file comes back in the next slot in turn,
  // closing the second file.
  write(&a, 0, "second 0");
  EXPECT_EQ(1, a.groups[0].slot);
  EXPECT_EQ(-1, a.groups[1].slot);
  EXPECT_EQ(1, slotCursor);

  releaseSlots(&a);
  EXPECT_EQ(0, openCount());
  for (const FlagGroup& g : a.groups) EXPECT_EQ(-1, g.slot);
  // The second line follows the first because reopening an existing file seeks to its end.
  EXPECT_EQ("first 0\r\nsecond 0\r\n", box_.read("F0.TXT"));
  EXPECT_EQ("first 1\r\n", box_.read("F1.TXT"));
  EXPECT_EQ("first 11\r\n", box_.read("F11.TXT"));
}

TEST_F(SlotsTest, SharedChainOpensTheFileOnce) {
  AreaEntry a = area({"SAME.TXT", "OTHER.TXT", "SAME.TXT"});
  chain(&a, {0, 2});
  write(&a, 0, "from group 0");
  EXPECT_EQ(0, a.groups[0].slot);
  EXPECT_EQ(0, a.groups[2].slot);
  EXPECT_EQ(-1, a.groups[1].slot);
  // Group 2 already holds slot 0 from group 0's open, so nothing is opened and the cursor stays at
  // 0.
  write(&a, 2, "from group 2");
  EXPECT_EQ(1, openCount());
  EXPECT_EQ(0, slotCursor);
  releaseSlots(&a);
  EXPECT_EQ(-1, a.groups[2].slot);
  EXPECT_EQ("from group 0\r\nfrom group 2\r\n", box_.read("SAME.TXT"));
}

TEST_F(SlotsTest, EvictingAChainOfThreeDetachesAllOfThem) {
  std::vector<std::string> files = {"C.TXT", "A1.TXT", "C.TXT", "A2.TXT", "A3.TXT", "C.TXT"};
  for (int i = 4; i <= 11; ++i) files.push_back("B" + std::to_string(i) + ".TXT");
  AreaEntry a = area(files);
  chain(&a, {0, 2, 5});
  write(&a, 2, "chain");  // opened by the middle of the chain
  for (int p : {0, 2, 5}) EXPECT_EQ(0, a.groups[p].slot);
  EXPECT_EQ(2, slotOwners[0]);
  // Ten single groups take slots 1 to 10, which together with the chain in slot 0 fills the pool.
  for (int p : {1, 3, 4, 6, 7, 8, 9, 10, 11, 12}) write(&a, p, "x");
  EXPECT_EQ(11, openCount());
  for (int p : {0, 2, 5}) EXPECT_EQ(0, a.groups[p].slot);
  // The recorded owner of slot 0 is group 2, the middle of the chain. Detaching therefore has to
  // walk back to group 0 first and then forward through 2 and 5.
  write(&a, 13, "evicts");
  for (int p : {0, 2, 5}) EXPECT_EQ(-1, a.groups[p].slot);
  EXPECT_EQ(0, a.groups[13].slot);
}

TEST_F(SlotsTest, ExistingFileIsAppendedTo) {
  box_.write("OLD.TXT", "old block\r\n");
  AreaEntry a = area({"OLD.TXT"});
  write(&a, 0, "new block");
  releaseSlots(&a);
  EXPECT_EQ("old block\r\nnew block\r\n", box_.read("OLD.TXT"));
}

TEST_F(SlotsTest, FileOutsideTheShortNameRangeIsAppendedNotTruncated) {
  box_.write("LongExtractName.Text", "kept\r\n");
  AreaEntry a = area({"LongExtractName.Text"});
  // The file must be found by the open attempt itself; creation is tried only after that fails.
  write(&a, 0, "added");
  releaseSlots(&a);
  EXPECT_EQ("kept\r\nadded\r\n", box_.read("LongExtractName.Text"));
}

TEST_F(SlotsTest, CursorCarriesOverAreas) {
  AreaEntry first = area({"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT"});
  for (int i = 0; i < 5; ++i) write(&first, i, "x");
  EXPECT_EQ(4, slotCursor);
  releaseSlots(&first);
  EXPECT_EQ(4, slotCursor);

  AreaEntry second = area({"F.TXT", "G.TXT"});
  // Slots 0 to 4 are free again, but the search starts one past the cursor, at 5. The owner
  // recorded is the position within the second area.
  write(&second, 1, "x");
  EXPECT_EQ(5, second.groups[1].slot);
  EXPECT_EQ(1, slotOwners[5]);
}

TEST_F(SlotsTest, CursorWrapsAndFillsTheLowSlots) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back("W" + std::to_string(i) + ".TXT");
  slotCursor = 8;
  AreaEntry a = area(files);
  for (int i = 0; i < 11; ++i) write(&a, i, "x");
  // Slots 9 and 10, then 0 to 8.
  EXPECT_EQ(9, a.groups[0].slot);
  EXPECT_EQ(10, a.groups[1].slot);
  EXPECT_EQ(0, a.groups[2].slot);
  EXPECT_EQ(8, a.groups[10].slot);
  // The cursor goes from 8 to 9, and slots 9 and 10 are both busy, so slot 9 is evicted.
  write(&a, 11, "x");
  EXPECT_EQ(9, a.groups[11].slot);  // the oldest, group 0's
  EXPECT_EQ(-1, a.groups[0].slot);
}

TEST_F(SlotsTest, EmptyOutputsAreRemovedAfterTheArea) {
  box_.write("EMPTY.TXT", "");  // existed before and got nothing
  box_.write("FULL.TXT", "something\r\n");
  AreaEntry a = area({"EMPTY.TXT", "FULL.TXT", "NEW.TXT", "MISSING.TXT", "EMPTY.TXT"});
  chain(&a, {0, 4});
  openSlot(&a, 2);  // created, nothing written
  openSlot(&a, 4);  // opened through the second group of a chain
  releaseSlots(&a);
  // Releasing only closes files; deleting the empty ones is left to removeEmptyOutputs.
  EXPECT_TRUE(box_.exists("NEW.TXT"));
  removeEmptyOutputs(a);
  // Only chain heads are examined, so this file is handled through group 0 although group 4 opened
  // it.
  EXPECT_FALSE(box_.exists("EMPTY.TXT"));
  EXPECT_FALSE(box_.exists("NEW.TXT"));
  EXPECT_FALSE(box_.exists("MISSING.TXT"));
  EXPECT_EQ("something\r\n", box_.read("FULL.TXT"));
}

TEST_F(SlotsTest, UnopenableOutputEndsTheRunWithCode4) {
  AreaEntry a = area({"NO\\SUCH\\DIR\\X.TXT"});
  testing_support::Captured c = testing_support::captureConsole([&] { openSlot(&a, 0); });
  EXPECT_EQ(EXIT_FILE, c.code);
  const std::string& out = c.output;
  EXPECT_NE(std::string::npos, out.find(" QUAR Error opening output file `W:\\NO\\SUCH\\DIR\\X.TXT'!\n"))
      << out;
  // The failure is reported before any handle is stored in the slot.
  EXPECT_EQ(0, openCount());
}

TEST_F(SlotsTest, DamagedShareLinksNeitherLoopNorLeaveTheTable) {
  AreaEntry a = area({"A.TXT", "A.TXT", "A.TXT"});
  a.groups[0].prevShare = 1;  // a cycle with no head
  a.groups[1].prevShare = 0;
  a.groups[0].nextShare = 1;
  a.groups[1].nextShare = 0;
  a.groups[2].prevShare = 200;  // out of range
  a.groups[2].nextShare = 77;
  // With three groups the search for a head stops after three steps, 0 to 1 to 0 to 1, and the
  // walk from there visits 1, 0, 1. Both groups of the cycle get the slot.
  openSlot(&a, 0);
  EXPECT_EQ(0, a.groups[0].slot);
  EXPECT_EQ(0, a.groups[1].slot);
  // Links 200 and 77 lie outside the table, so group 2 is treated as a chain of its own.
  openSlot(&a, 2);
  EXPECT_EQ(1, a.groups[2].slot);
  unshareSlot(&a, 1);
  EXPECT_EQ(-1, a.groups[0].slot);
  releaseSlots(&a);
  // No group here has itself as prevShare, so this call and the next find no head and pass over
  // all three groups.
  removeEmptyOutputs(a);
  resolveSharedArchive(&a);
}

// ---- archive requests of shared files ---------------------------------------

TEST(ResolveSharedArchive, MovesTheRequestToTheHeadAndGathersWrittenFlags) {
  AreaEntry a;
  for (int i = 0; i < 4; ++i) {
    FlagGroup g;
    g.outputPath.assign("C:\\OUT\\X.TXT");
    g.nextShare = g.prevShare = static_cast<uint8_t>(i);
    a.groups.push_back(std::move(g));
  }
  // Chain 0 -> 1 -> 3; group 2 alone.
  a.groups[0].nextShare = 1;
  a.groups[1].prevShare = 0;
  a.groups[1].nextShare = 3;
  a.groups[3].prevShare = 1;
  a.groups[1].flags = GF_ARCHIVE;
  a.groups[1].archivePath.assign("C:\\ARC\\ONE");
  a.groups[3].written = 1;
  a.groups[2].written = 1;

  // The walk clears `written` on each member, the head included, and sets it on the head only
  // afterwards. Group 3's flag thus ends up on group 0.
  resolveSharedArchive(&a);
  EXPECT_TRUE(a.groups[0].flags & GF_ARCHIVE);
  EXPECT_EQ("C:\\ARC\\ONE", a.groups[0].archivePath.view());
  EXPECT_FALSE(a.groups[1].flags & GF_ARCHIVE);
  EXPECT_FALSE(a.groups[1].archivePath.present());
  EXPECT_EQ(1, a.groups[0].written);
  EXPECT_EQ(0, a.groups[1].written);
  EXPECT_EQ(0, a.groups[3].written);
  EXPECT_EQ(1, a.groups[2].written);  // a chain of its own keeps its flag
}

TEST(ResolveSharedArchive, SecondArchiveOfAChainIsDroppedWithOneMessage) {
  AreaEntry a;
  for (int i = 0; i < 3; ++i) {
    FlagGroup g;
    g.flags = GF_ARCHIVE;
    g.archivePath.assign("C:\\ARC\\" + std::to_string(i));
    g.nextShare = static_cast<uint8_t>(i < 2 ? i + 1 : i);
    g.prevShare = static_cast<uint8_t>(i > 0 ? i - 1 : i);
    a.groups.push_back(std::move(g));
  }
  // With no request on the head, group 1's moves there first; group 2's then counts as the second
  // of the chain and loses its flag.
  a.groups[0].flags = 0;
  a.groups[0].archivePath.reset();
  std::string out = testing_support::captureConsole([&] { resolveSharedArchive(&a); }).output;
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    for (size_t at = out.find("Only one archive path"); at != std::string::npos;
         at = out.find("Only one archive path", at + 1)) {
      ++n;
    }
    return n;
  }());
  EXPECT_NE(std::string::npos, out.find("! ")) << out;
  // The first in chain order wins.
  EXPECT_EQ("C:\\ARC\\1", a.groups[0].archivePath.view());
  EXPECT_TRUE(a.groups[0].flags & GF_ARCHIVE);
  EXPECT_FALSE(a.groups[1].flags & GF_ARCHIVE);
  EXPECT_FALSE(a.groups[2].flags & GF_ARCHIVE);
}

}  // namespace
