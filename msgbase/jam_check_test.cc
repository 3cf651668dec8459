/*
 * Tests checkJamBase on a small real base written by jamAppend in a sandbox directory that stands
 * in for DOS drive X. SetUp keeps the bytes of that sound base as an in-memory image; each test
 * copies the image, patches bytes in the copy, writes it back through the host path and checks it
 * through the DOS path. One test holds that a sound base is silent, one that odd but harmless
 * contents only produce notes, and a table pairs each kind of damage with the exact report
 * expected.
 */
#include "msgbase/jam_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "msgbase/jam_write.h"
#include "platform/drives.h"
#include "testing/blackbox.h"
#include "testing/jam_bytes.h"

namespace {

using testing_support::JamBytes;

// The DOS name that the checked code sees; host() names the same files for the test's own reads
// and writes. Drive X leads into the sandbox only after SetUp has set it.
constexpr const char* kBase = "X:\\AREA";

class JamCheckTest : public ::testing::Test {
 protected:
  // The order matters: the variable must name the sandbox before initDrives runs, and the drives
  // must be ready before jamAppend resolves kBase.
  void SetUp() override {
    box_ = std::make_unique<testing_support::Sandbox>();
    setenv("QUARLO_DRIVE_X", box_->root().c_str(), 1);
    platform::initDrives();
    // Three messages; the second has a NUL in its text and a subject past
    // the format's limit, neither of which is damage.
    std::vector<JamNewMessage> messages(3);
    // The null entry marks the message that gets the generated 300-byte subject.
    const char* subjects[] = {"one", nullptr, "three"};
    for (size_t i = 0; i < messages.size(); ++i) {
      JamNewMessage& m = messages[i];
      std::string subject = subjects[i] != nullptr ? subjects[i] : std::string(300, 's');
      m.subfields = {{JAM_SF_SENDERNAME, "Carl"}, {JAM_SF_RECEIVERNAME, "All"},
                     {JAM_SF_SUBJECT, subject}, {JAM_SF_MSGID, "2:250/30 " + std::to_string(i)}};
      // The explicit length 9 keeps the bytes after the NUL; built from the literal alone, the
      // string would stop at "nul".
      m.text = i == 1 ? std::string("nul\0byte\r", 9) : "text " + subject + "\r";
      m.header.attribute = JAM_MSG_TYPEECHO;
    }
    ASSERT_EQ(jamAppend(kBase, true, messages).error, JamAppendError::kNone);
    sound_ = JamBytes::read(host());
  }
  // Clears the variable and runs initDrives again before the directory goes, so that drive X does
  // not outlive the sandbox into the next test.
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_X");
    platform::initDrives();
    box_.reset();
  }

  std::string host() const { return box_->path("AREA"); }

  // Runs the checker on the base as it now stands on disk. A caller that passes no `notes` has
  // them dropped, so a test about problems need not care about the counts.
  int check(std::string* report, std::string* notes = nullptr) {
    std::string ignored;
    return checkJamBase(kBase, report, notes != nullptr ? notes : &ignored);
  }

  std::unique_ptr<testing_support::Sandbox> box_;
  // Bytes of the undamaged base; tests patch copies of it, so the offsets computed from it stay
  // valid for a whole test.
  JamBytes sound_;
};

TEST_F(JamCheckTest, ASoundBaseHasNoProblems) {
  std::string report, notes;
  EXPECT_EQ(check(&report, &notes), 0) << report;
  EXPECT_EQ(report, "");
  EXPECT_EQ(notes, "");
}

// What tossers in use leave in the redundant fields, a deleted message and
// an empty record are no problems; the notes tell the counts.
TEST_F(JamCheckTest, GarbledCountersAndCrcsDeletedAndEmptyAreNoProblems) {
  JamBytes b = sound_;
  JamBytes::patch32(&b.jhr, kJbActiveMsgs, 2136244524);
  JamBytes::patch32(&b.jhr, kJbModCounter, 2136178989);
  JamBytes::patch32(&b.jhr, kJbDateCreated, 0x6B26961C);
  JamBytes::patch32(&b.jhr, kJbPasswordCrc, 0xFEFEFEFF);
  // No record offset is added, so this changes the receiver CRC in index record 0, the first
  // message.
  JamBytes::patch32(&b.jdx, kJiUserCrc, 0x56AB);
  uint32_t second = b.record(1).hdrOffset;
  JamBytes::patch32(&b.jhr, second + kJhMsgIdCrc, 0x583E4E);
  JamBytes::patch32(&b.jhr, second + kJhReplyCrc, 0x251704);
  JamBytes::patch32(&b.jhr, second + kJhPasswordCrc, 0x12345678);
  // patch32 replaces the whole word, so the echo type bit is given again beside the deleted bit.
  // The message stays whole but leaves the live count, which is why the note below speaks of 2
  // messages and not 3.
  JamBytes::patch32(&b.jhr, second + kJhAttribute, JAM_MSG_TYPEECHO | JAM_MSG_DELETED);
  // Two forms of an empty record: the first has FFFFFFFF in both words, the second a receiver CRC
  // of 0. Only the header offset decides emptiness, so both are counted.
  b.jdx += std::string(8, '\xFF');
  b.jdx += std::string(4, '\0') + std::string(4, '\xFF');
  b.write(host());
  std::string report, notes;
  EXPECT_EQ(check(&report, &notes), 0) << report;
  EXPECT_EQ(notes,
            "ActiveMsgs says 2136244524; 2 messages read whole and are not deleted\n"
            "1 deleted messages\n"
            "2 empty index records\n");
}

TEST_F(JamCheckTest, ReportsEachDamageOfTheTable) {
  using Damage = std::function<void(JamBytes*, testing_support::Sandbox*)>;
  // One row: `damage` either edits the image it is given or removes a file from the sandbox, and
  // the loop below handles the two kinds differently.
  struct Case {
    const char* name;
    Damage damage;
    std::string report;  // the whole report
  };
  // Offsets of the sound base.
  const uint32_t h1 = sound_.record(0).hdrOffset;
  const uint32_t h2 = sound_.record(1).hdrOffset;
  const uint32_t h3 = sound_.record(2).hdrOffset;
  const uint32_t jhrSize = uint32_t(sound_.jhr.size());
  const uint32_t jdtSize = uint32_t(sound_.jdt.size());
  // The expected texts are built here from the sizes and offsets of the sound base. Rows with two
  // lines also fix the order in which the problems are reported, since the whole string is
  // compared.
  const std::vector<Case> cases = {
      {"no header file", [](JamBytes*, testing_support::Sandbox* box) { box->remove("AREA.jhr"); },
       "AREA.jhr cannot be opened; the area does not open\n"},
      {"no text file", [](JamBytes*, testing_support::Sandbox* box) { box->remove("AREA.jdt"); },
       "AREA.jdt cannot be opened; the area does not open\n"},
      {"no index file", [](JamBytes*, testing_support::Sandbox* box) { box->remove("AREA.jdx"); },
       "AREA.jdx cannot be opened; the area does not open\n"},
      {"short base header", [](JamBytes* b, testing_support::Sandbox*) { b->jhr.resize(1000); },
       "AREA.jhr holds 1000 bytes, fewer than the 1024 of the base header; the area does not "
       "open\n"},
      {"base signature", [](JamBytes* b, testing_support::Sandbox*) { b->jhr[2] = 'X'; },
       "AREA.jhr does not start with the JAM signature; the area does not open\n"},
      {"partial index record", [](JamBytes* b, testing_support::Sandbox*) { b->jdx += "abc"; },
       "AREA.jdx holds 27 bytes, not a whole number of 8-byte records; the last 3 are ignored\n"},
      {"BaseMsgNum 0",
       [](JamBytes* b, testing_support::Sandbox*) { JamBytes::patch32(&b->jhr, kJbBaseMsgNum, 0); },
       "BaseMsgNum is 0; the numbers start at 1\n"},
      {"header offset inside the base header",
       [](JamBytes* b, testing_support::Sandbox*) {
         // Index records are 8 bytes, so 8 + 4 is the header offset word of the second record,
         // that is of message 2.
         JamBytes::patch32(&b->jdx, 8 + kJiHdrOffset, 100);
       },
       "message 2: its header offset 100 lies outside the headers of AREA.jhr (" +
           std::to_string(jhrSize) + " bytes)\n"},
      {"header offset past the end",
       [=](JamBytes* b, testing_support::Sandbox*) {
         // One byte too far: a 76-byte header starting here has only 75 bytes left, while jhrSize
         // - 76 would still fit.
         JamBytes::patch32(&b->jdx, 8 + kJiHdrOffset, jhrSize - 75);
       },
       "message 2: its header offset " + std::to_string(jhrSize - 75) +
           " lies outside the headers of AREA.jhr (" + std::to_string(jhrSize) + " bytes)\n"},
      {"header signature",
       [=](JamBytes* b, testing_support::Sandbox*) { b->jhr[h2 + 1] = 'a'; },
       "message 2: no message header at offset " + std::to_string(h2) +
           " (signature or revision wrong)\n"},
      {"header revision",
       [=](JamBytes* b, testing_support::Sandbox*) { b->jhr[h3 + kJhRevision] = 2; },
       "message 3: no message header at offset " + std::to_string(h3) +
           " (signature or revision wrong)\n"},
      {"SubfieldLen past the file",
       [=](JamBytes* b, testing_support::Sandbox*) {
         // Close to the 32-bit limit, so adding it to a header offset in 32 bits would wrap to a
         // small end that seems to lie inside the file.
         JamBytes::patch32(&b->jhr, h3 + kJhSubfieldLen, 0xFFFFFFF0);
       },
       "message 3: SubfieldLen 4294967280 runs past the end of AREA.jhr (" +
           std::to_string(jhrSize - h3 - 76) + " bytes left)\n"},
      {"DatLen past SubfieldLen",
       [=](JamBytes* b, testing_support::Sandbox*) {
         // The first subfield claims more than the header holds.
         JamBytes::patch32(&b->jhr, h1 + kJamMsgHeaderSize + kJsDatLen, 1000);
       },
       "message 1: a subfield runs past SubfieldLen " +
           std::to_string(sound_.header(h1).subfieldLen) + "\n"},
      {"text past the end, 32-bit sum wraps",
       [=](JamBytes* b, testing_support::Sandbox*) {
         // FFFFFFF0 + 20 hex is 10 hex in 32 bits, an end at byte 16, which would pass a bounds
         // test made on the wrapped sum.
         JamBytes::patch32(&b->jhr, h2 + kJhTxtOffset, 0xFFFFFFF0);
         JamBytes::patch32(&b->jhr, h2 + kJhTxtLen, 0x20);
       },
       "message 2: its text (offset 4294967280, 32 bytes) runs past the end of AREA.jdt (" +
           std::to_string(jdtSize) + " bytes)\n"},
      {"two records name one header",
       [=](JamBytes* b, testing_support::Sandbox*) {
         // Record 3 (bytes 16-23) now leads to the header of message 1, so both the stored number
         // and the shared header are reported.
         JamBytes::patch32(&b->jdx, 16 + kJiHdrOffset, h1);
       },
       "message 3: its header says number 1; the index position decides\n"
       "message 3: its index record names the header of message 1\n"},
      {"a header that overlaps the next",
       [=](JamBytes* b, testing_support::Sandbox*) {
         // Message 1 claims the bytes of message 2's header as its subfields.
         JamBytes::patch32(&b->jhr, h1 + kJhSubfieldLen, h2 - h1 - 76 + 16);
       },
       "message 1: a subfield runs past SubfieldLen " + std::to_string(h2 - h1 - 76 + 16) +
           "\nmessage 2: its header overlaps that of message 1\n"},
      {"MessageNumber differs from the position",
       [=](JamBytes* b, testing_support::Sandbox*) {
         JamBytes::patch32(&b->jhr, h2 + kJhMessageNumber, 7);
       },
       "message 2: its header says number 7; the index position decides\n"},
  };
  // SetUp runs once for the whole table, so each pass writes the sound files first and removes
  // them at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JamBytes b = sound_;
    b.write(host());
    c.damage(&b, box_.get());
    for (const char* ext : {"jhr", "jdt", "jdx"}) {
      // A removed file shows that the damage was done on disk. Emptying the image makes the next
      // step skip the write, which would otherwise bring the file back.
      if (!box_->exists(std::string("AREA.") + ext)) b = JamBytes{};
    }
    if (!b.jhr.empty()) b.write(host());
    JamBytes before = JamBytes::read(host());
    std::string got;
    int problems = check(&got);
    EXPECT_EQ(got, c.report);
    // Every problem is one line of the report, so the returned count must equal the newlines.
    EXPECT_EQ(problems, int(std::count(got.begin(), got.end(), '\n')));
    // Checking changes nothing.
    JamBytes after = JamBytes::read(host());
    EXPECT_EQ(after.jhr, before.jhr);
    EXPECT_EQ(after.jdt, before.jdt);
    EXPECT_EQ(after.jdx, before.jdx);
    for (const char* ext : {"jhr", "jdt", "jdx", "jlr"}) box_->remove(std::string("AREA.") + ext);
  }
}

}  // namespace
