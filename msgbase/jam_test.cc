#include "msgbase/jam.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "msgbase/ahead_test_util.h"
#include "msgbase/header.h"
#include "msgbase/jam_format.h"
#include "msgbase/jam_test_util.h"
#include "msgbase/message_ahead.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "support/net_address.h"
#include "testing/blackbox.h"

namespace {

using jam_testing::Builder;
using jam_testing::echo;
using jam_testing::get32;
using jam_testing::Message;
using jam_testing::put32;

constexpr const char* kBase = "X:\\JAM\\TECH";

class JamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_X", box_.root().c_str(), 1);
    platform::initDrives();
    libSettings = LibSettings{};
    libSettings.defaultZone = 2;
    msgLibError = MLE_OK;
  }
  void TearDown() override {
    setJamLockAttempts(0);
    unsetenv("QUARLO_DRIVE_X");
    platform::initDrives();
    libSettings = LibSettings{};
  }

  void store(const Builder& b) {
    for (const auto& [name, bytes] : b.files("JAM/TECH")) box_.write(name, bytes);
  }
  std::string file(const char* ext) { return box_.read(std::string("JAM/TECH.") + ext); }
  MsgArea* open() { return areaOpen(kBase, AO_EXISTING, AREA_JAM); }
  MsgArea* openAhead(const MessageDigest* digest = &ahead_testing::kChecksum) {
    MsgArea* area = areaOpen(kBase, AO_EXISTING, AREA_JAM | AREA_SEQUENTIAL);
    if (area != nullptr) areaSetDigest(area, digest);
    return area;
  }
  // A walk of the stored base read ahead, which must read what a walk
  // without read-ahead reads.
  ahead_testing::Walk walkAheadAsWithout(
      const MessageDigest* digest = &ahead_testing::kChecksum) {
    ahead_testing::Walk expected;
    ahead_testing::Walk got;
    MsgArea* area = open();
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return got;
    expected = ahead_testing::walkAll(area);
    EXPECT_EQ(area->ops.areaClose(area), 0);
    area = openAhead(digest);
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return got;
    got = ahead_testing::walkAll(area);
    EXPECT_EQ(area->ops.areaClose(area), 0);
    ahead_testing::expectSameWalks(got, expected);
    return got;
  }
  // Writes `bytes` over the file at `at`, as another program changes a
  // header in place.
  void patch(const char* ext, size_t at, const std::string& bytes) {
    std::string name = box_.path(std::string("JAM/TECH.") + ext);
    FILE* f = fopen(name.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, long(at), SEEK_SET), 0);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }

  struct Read {
    MsgHeader header;
    std::string text;
    std::string control;
  };
  // Reads message `n` the way the scan does; false when it does not open.
  static bool read(MsgArea* area, uint32_t n, Read* out, uint16_t* error = nullptr) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    if (error != nullptr) *error = msgLibError;
    if (msg == nullptr) return false;
    uint32_t length = area->ops.textLength(msg);
    EXPECT_EQ(area->ops.msgRead(msg, &out->header, 0, 0, nullptr, 0, nullptr), 0);
    std::vector<char> text(length + 1, '\0');
    int32_t offset = area->ops.msgTell(msg);
    int32_t got = area->ops.msgRead(msg, nullptr, uint32_t(offset), length, text.data(), 0,
                                    nullptr);
    EXPECT_EQ(got, int32_t(length));
    out->text.assign(text.data(), got > 0 ? size_t(got) : 0);
    uint32_t controlLength = area->ops.controlLength(msg);
    std::vector<char> control(controlLength + 1, '\0');
    if (controlLength > 0) {
      area->ops.msgRead(msg, nullptr, 0, 0, nullptr, controlLength, control.data());
    }
    out->control = control.data();
    area->ops.msgClose(msg);
    return true;
  }

  testing_support::Sandbox box_;
};

TEST_F(JamTest, MessagesShowTheirSubfieldsTextAndDatesThroughTheInterface) {
  Builder b(100);
  Message net;
  net.attribute = JAM_MSG_TYPENET | JAM_MSG_PRIVATE | JAM_MSG_CRASH | JAM_MSG_LOCKED;
  net.subfields = {{JAM_SF_OADDRESS, "2:250/10.3@fidonet"},
                   {JAM_SF_DADDRESS, "1:229/426"},
                   {JAM_SF_DADDRESS, "3:633/1"},
                   {JAM_SF_MSGID, "2:250/10.3 5f3e0a11"},
                   {JAM_SF_REPLYID, "1:229/426 1234abcd"},
                   {JAM_SF_PID, "Editor 1.0"},
                   {JAM_SF_SENDERNAME, std::string("Joe\0Sy\x01sop", 10)},
                   {JAM_SF_SENDERNAME, "Second Sender"},
                   {JAM_SF_RECEIVERNAME, std::string(50, 'R')},
                   {JAM_SF_SUBJECT, std::string(90, 'S')},
                   {JAM_SF_FTSKLUDGE, "TZUTC: 0200"},
                   {JAM_SF_FTSKLUDGE, "Via 2:250/1 @20250617.123456"},
                   {JAM_SF_TZUTCINFO, "0200"},
                   {JAM_SF_FLAGS, "DIR"},
                   {JAM_SF_SEENBY2D, "250/1"},
                   {JAM_SF_PATH2D, "250/1"},
                   {JAM_SF_TRACE, "20250617123456 2:250/1"}};
  net.text = std::string("Hello\0there\rSecond line\r", 24);
  net.replyTo = 7;
  net.reply1st = 9;
  b.add(net);
  Message attach = echo("A", "B", "", "");
  attach.subfields.push_back({JAM_SF_ENCLOSEDFILE, "NODELIST.Z99"});
  attach.subfields.push_back({JAM_SF_ENCLOSEDFREQ, std::string("FILES\0secret", 12)});
  attach.dateWritten = 0;
  attach.dateProcessed = 300000000;  // 1979: no date either
  b.add(attach);
  store(b);

  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->type, AREA_JAM);
  EXPECT_EQ(area->lowestNumber, 100u);
  EXPECT_EQ(area->highestNumber, 101u);
  Read r;
  ASSERT_TRUE(read(area, 100, &r));
  const MsgHeader& h = r.header;
  EXPECT_STREQ(h.fromName, "Joe Sy sop");
  EXPECT_EQ(std::string(h.toName), std::string(35, 'R'));
  EXPECT_EQ(std::string(h.subject), std::string(71, 'S'));
  EXPECT_EQ(h.origAddr.zone, 2);
  EXPECT_EQ(h.origAddr.net, 250);
  EXPECT_EQ(h.origAddr.node, 10);
  EXPECT_EQ(h.origAddr.point, 3);
  EXPECT_EQ(h.destAddr.zone, 1);  // the first DADDRESS
  EXPECT_EQ(h.destAddr.net, 229);
  EXPECT_EQ(h.destAddr.node, 426);
  EXPECT_EQ(h.attributes, uint32_t(AttrPrivate | AttrCrash));
  EXPECT_EQ(h.dateWritten.year(), 2025);
  EXPECT_EQ(h.dateWritten.hours(), 12);
  EXPECT_EQ(h.dateArrived.hours(), 14);  // DateProcessed
  EXPECT_EQ(h.dateArrived.minutes(), 20);
  EXPECT_STREQ(h.dateText, "17 Jun 25  12:34:56");
  EXPECT_EQ(h.utcOffset, 0);
  EXPECT_EQ(h.replyTo, 7u);
  EXPECT_EQ(h.replies[0], 9u);
  EXPECT_EQ(r.text, "Hello there\rSecond line\r");  // the NUL became a space
  EXPECT_EQ(r.control,
            "\x01MSGID: 2:250/10.3 5f3e0a11\x01REPLY: 1:229/426 1234abcd\x01PID: Editor 1.0"
            "\x01TZUTC: 0200\x01Via 2:250/1 @20250617.123456\x01TZUTC: 0200\x01" "FLAGS DIR");

  ASSERT_TRUE(read(area, 101, &r));
  // Without SUBJECT the file names are the subject; a request's password
  // stays out of it.
  EXPECT_STREQ(r.header.subject, "NODELIST.Z99 FILES");
  EXPECT_FALSE(r.header.dateWritten.hasDate());
  EXPECT_FALSE(r.header.dateArrived.hasDate());
  EXPECT_STREQ(r.header.dateText, "");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.header.origAddr.zone, 2);

  // Below BaseMsgNum and past the index there is nothing.
  for (uint32_t n : {0u, 1u, 99u, 102u, 0xFFFFFFF0u}) {
    EXPECT_EQ(area->ops.msgOpen(area, MO_READ, n), nullptr) << n;
    EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  }
  EXPECT_EQ(area->ops.msgOpen(area, MO_CREATE, 0), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_ARGUMENT);
  // The format keeps no high-water mark.
  EXPECT_EQ(area->ops.highWaterGet(area), 0);
  const AreaOps ops = area->ops;
  EXPECT_EQ(ops.areaClose(area), 0);
  EXPECT_EQ(ops.areaClose(nullptr), -1);
}

TEST_F(JamTest, RelativeNumbersStepOverTheGaps) {
  Builder b(5);
  b.add(echo("A", "B", "one", "1"));
  b.addRecord(JamIndexRecord{kJamNone, kJamNone});
  Message gone = echo("A", "B", "gone", "2");
  gone.attribute |= JAM_MSG_DELETED;
  b.add(gone);
  b.add(echo("A", "B", "four", "4"));
  store(b);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  MsgHandle* m = area->ops.msgOpen(area, MO_READ, MN_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->currentNumber, 5u);
  area->ops.msgClose(m);
  m = area->ops.msgOpen(area, MO_READ, MN_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->currentNumber, 8u);
  area->ops.msgClose(m);
  EXPECT_EQ(area->ops.msgOpen(area, MO_READ, MN_NEXT), nullptr);
  m = area->ops.msgOpen(area, MO_READ, MN_PREVIOUS);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->currentNumber, 5u);
  area->ops.msgClose(m);
  EXPECT_EQ(area->ops.idToNumber(area, 6, ID_NEXT), 8);
  EXPECT_EQ(area->ops.idToNumber(area, 7, ID_PREVIOUS), 5);
  EXPECT_EQ(area->ops.idToNumber(area, 7, ID_EXACT), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// Three good messages around one that a damage case spoils; the others must
// read as before.
struct DamageCase {
  const char* name;
  std::function<void(Builder*)> damage;
  uint16_t error;  // of message 2
};

TEST_F(JamTest, DamageSpoilsOnlyTheMessageItHits) {
  const auto hdr = [](Builder* b) { return b->headerAt(1); };
  const DamageCase cases[] = {
      {"empty record", [](Builder* b) { put32(&b->jdx, 8, kJamNone); put32(&b->jdx, 12, kJamNone); },
       MLE_NOT_FOUND},
      {"only HdrOffset empty", [](Builder* b) { put32(&b->jdx, 12, kJamNone); }, MLE_NOT_FOUND},
      {"deleted", [&](Builder* b) { put32(&b->jhr, hdr(b) + kJhAttribute, JAM_MSG_DELETED); },
       MLE_NOT_FOUND},
      {"HdrOffset past the end", [](Builder* b) { put32(&b->jdx, 12, uint32_t(b->jhr.size())); },
       MLE_BAD_FILE},
      {"HdrOffset in the base header", [](Builder* b) { put32(&b->jdx, 12, 20); }, MLE_BAD_FILE},
      {"HdrOffset in the middle of a header",
       [&](Builder* b) { put32(&b->jdx, 12, b->headerAt(0) + 8); }, MLE_BAD_FILE},
      {"header cut by the end of the file",
       [](Builder* b) { put32(&b->jdx, 12, uint32_t(b->jhr.size() - 40)); }, MLE_BAD_FILE},
      {"wrong header signature", [&](Builder* b) { b->jhr[hdr(b) + 2] = 'X'; }, MLE_BAD_FILE},
      {"revision 2", [&](Builder* b) { b->jhr[hdr(b) + kJhRevision] = 2; }, MLE_BAD_FILE},
      {"SubfieldLen past the file",
       [&](Builder* b) { put32(&b->jhr, hdr(b) + kJhSubfieldLen, 0xFFFFFFF0u); }, MLE_BAD_FILE},
      {"subfield DatLen past SubfieldLen",
       [&](Builder* b) { put32(&b->jhr, hdr(b) + kJamMsgHeaderSize + kJsDatLen, 5000); },
       MLE_BAD_FILE},
      {"SubfieldLen cuts a subfield",
       [&](Builder* b) {
         put32(&b->jhr, hdr(b) + kJhSubfieldLen, get32(b->jhr, hdr(b) + kJhSubfieldLen) - 3);
       },
       MLE_BAD_FILE},
      {"text past the end of .jdt",
       [&](Builder* b) { put32(&b->jhr, hdr(b) + kJhTxtLen, uint32_t(b->jdt.size())); },
       MLE_BAD_FILE},
      {"Offset + TxtLen wraps 32 bits",
       [&](Builder* b) {
         put32(&b->jhr, hdr(b) + kJhTxtOffset, 2);
         put32(&b->jhr, hdr(b) + kJhTxtLen, 0xFFFFFFFFu);
       },
       MLE_BAD_FILE},
      {"two records name one header (the second is damaged)",
       [](Builder* b) { put32(&b->jdx, 12, b->headerAt(0)); }, MLE_BAD_FILE},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.add(echo("Anna", "All", "first", "text one\r"));
    b.add(echo("Bert", "All", "second", "text two\r"));
    b.add(echo("Cleo", "All", "third", "text three\r"));
    c.damage(&b);
    store(b);
    MsgArea* area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->highestNumber, 3u);
    Read r;
    uint16_t error = MLE_OK;
    EXPECT_FALSE(read(area, 2, &r, &error));
    EXPECT_EQ(error, c.error);
    ASSERT_TRUE(read(area, 1, &r));
    EXPECT_STREQ(r.header.fromName, "Anna");
    EXPECT_EQ(r.text, "text one\r");
    ASSERT_TRUE(read(area, 3, &r));
    EXPECT_STREQ(r.header.fromName, "Cleo");
    EXPECT_EQ(r.text, "text three\r");
    EXPECT_EQ(area->ops.areaClose(area), 0);
    // Read ahead, the walk refuses what it refuses without.
    walkAheadAsWithout();
  }
}

// Writers append, so the index mostly names headers in rising order; one that
// does not is still read record by record, each header once.
TEST_F(JamTest, AnIndexOutOfOrderNamesEveryHeaderOnce) {
  Builder b;
  b.add(echo("Anna", "All", "first", "text one\r"));
  b.add(echo("Bert", "All", "second", "text two\r"));
  b.add(echo("Cleo", "All", "third", "text three\r"));
  const uint32_t first = b.headerAt(0);
  put32(&b.jdx, kJiHdrOffset, b.headerAt(2));
  put32(&b.jdx, 2 * kJamIndexRecordSize + kJiHdrOffset, first);
  store(b);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  const char* names[] = {"Cleo", "Bert", "Anna"};
  for (uint32_t n = 1; n <= 3; ++n) {
    Read r;
    ASSERT_TRUE(read(area, n, &r)) << n;
    EXPECT_STREQ(r.header.fromName, names[n - 1]);
  }
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(JamTest, CountersCrcsAndCopiedNumbersAreNeverTrusted) {
  Builder b(0);  // BaseMsgNum 0 is taken as 1
  b.add(echo("Anna", "All", "first", "one"));
  b.add(echo("Bert", "All", "second", "two"));
  put32(&b.jhr, b.headerAt(0) + kJhMessageNumber, 77);
  put32(&b.jhr, b.headerAt(1) + kJhMsgIdCrc, 0x12345678);
  put32(&b.jdx, kJiUserCrc, 0xDEADBEEF);
  b.base().activeMsgs = 0x80FFFF80;  // as a garbling writer leaves them
  b.base().modCounter = 0xFFFFFF80;
  b.base().passwordCrc = 0x1234;
  b.sync();
  b.jdx += "abc";  // a partial record is ignored
  store(b);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->lowestNumber, 1u);
  EXPECT_EQ(area->highestNumber, 2u);
  Read r;
  ASSERT_TRUE(read(area, 1, &r));
  EXPECT_STREQ(r.header.subject, "first");
  ASSERT_TRUE(read(area, 2, &r));
  EXPECT_STREQ(r.header.subject, "second");
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(JamTest, AreasThatCannotOpen) {
  struct Case {
    const char* name;
    std::function<void(Builder*)> damage;
    const char* missing;  // a file not written
    uint16_t error;
  };
  const Case cases[] = {
      {"wrong base signature", [](Builder* b) { b->jhr[0] = 'j'; }, nullptr, MLE_BAD_FILE},
      {"base header too short", [](Builder* b) { b->jhr.resize(1000); }, nullptr, MLE_BAD_FILE},
      {"no .jdx", [](Builder*) {}, "JAM/TECH.jdx", MLE_NOT_FOUND},
      {"no .jdt", [](Builder*) {}, "JAM/TECH.jdt", MLE_NOT_FOUND},
      {"no .jhr", [](Builder*) {}, "JAM/TECH.jhr", MLE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.add(echo("Anna", "All", "first", "one"));
    c.damage(&b);
    store(b);
    if (c.missing != nullptr) box_.remove(c.missing);
    EXPECT_EQ(areaExists(AREA_JAM, kBase), c.missing == nullptr ? 1 : 0);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(msgLibError, c.error);
  }
  // The last-read file is not needed; a huge BaseMsgNum cuts the numbers
  // below the relative ones.
  Builder b(0xFFFFFFFCu);
  b.add(echo("Anna", "All", "first", "one"));
  b.add(echo("Bert", "All", "second", "two"));
  store(b);
  box_.remove("JAM/TECH.jlr");
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->lowestNumber, 0xFFFFFFFCu);
  EXPECT_EQ(area->highestNumber, 0xFFFFFFFCu);
  Read r;
  ASSERT_TRUE(read(area, 0xFFFFFFFCu, &r));
  EXPECT_STREQ(r.header.subject, "first");
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// A child process holds the byte-0 lock of TECH.jhr until it is killed.
class LockHolder {
 public:
  LockHolder() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = platform::openFile("X:\\JAM\\TECH.jhr", platform::Access::kReadWrite);
      char ok = fd >= 0 && platform::lockRegion(fd, 0, 1) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  void release() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class JamDeleteTest : public JamTest {
 protected:
  void build() {
    Builder b;
    b.base().activeMsgs = 0;
    for (int i = 1; i <= 5; ++i) {
      b.add(echo("From " + std::to_string(i), "All", "subject " + std::to_string(i),
                 "text " + std::to_string(i) + "\r", "2:250/1 " + std::to_string(1000 + i)));
    }
    b.jlr = std::string(32, '\x55');
    store(b);
    before_ = b;
  }
  // Opens and closes `n` as the scan does, then deletes it.
  static int16_t scanAndDelete(MsgArea* area, uint32_t n) {
    MsgHandle* m = area->ops.msgOpen(area, MO_READ, n);
    if (m == nullptr) return -2;
    area->ops.msgClose(m);
    return area->ops.msgDelete(area, n);
  }
  // Every byte as built, except the Attribute words of `deleted` (numbers)
  // and the two counters.
  void expectOnlyFlagsAndCounters(const std::vector<uint32_t>& deleted, uint32_t modCounter,
                                  uint32_t active) {
    std::string expect = before_.jhr;
    for (uint32_t n : deleted) {
      size_t at = before_.headerAt(n - 1) + kJhAttribute;
      put32(&expect, at, get32(expect, at) | JAM_MSG_DELETED);
    }
    put32(&expect, kJbModCounter, modCounter);
    put32(&expect, kJbActiveMsgs, active);
    EXPECT_EQ(file("jhr"), expect);
    EXPECT_EQ(file("jdt"), before_.jdt);
    EXPECT_EQ(file("jdx"), before_.jdx);
    EXPECT_EQ(file("jlr"), before_.jlr);
  }
  Builder before_;
};

TEST_F(JamDeleteTest, SetsTheFlagAndTheCountersAndNothingElse) {
  build();
  const uint32_t mod = before_.base().modCounter;
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(scanAndDelete(area, 2), 0);
  EXPECT_EQ(scanAndDelete(area, 3), 0);
  // Deleted messages are gone for every reader, at once and after a reopen.
  EXPECT_EQ(area->ops.msgOpen(area, MO_READ, 2), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectOnlyFlagsAndCounters({2, 3}, mod + 2, 3);

  area = open();
  ASSERT_NE(area, nullptr);
  Read r;
  EXPECT_FALSE(read(area, 3, &r));
  ASSERT_TRUE(read(area, 4, &r));
  EXPECT_EQ(r.text, "text 4\r");
  // Deleting without a scan first reads the message itself.
  EXPECT_EQ(area->ops.msgDelete(area, 5), 0);
  // Nothing to delete under an empty or deleted number.
  EXPECT_EQ(area->ops.msgDelete(area, 2), -1);
  EXPECT_EQ(area->ops.msgDelete(area, 9), -1);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectOnlyFlagsAndCounters({2, 3, 5}, mod + 3, 2);
}

TEST_F(JamDeleteTest, CountersStayInRange) {
  build();
  Builder b = before_;
  b.base().activeMsgs = 0;
  b.base().modCounter = 0xFFFFFFFFu;
  b.sync();
  store(b);
  before_ = b;
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(scanAndDelete(area, 1), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectOnlyFlagsAndCounters({1}, 0, 0);
}

// The counters a lock period writes start from what the base header held
// when the period began: another program's change between two periods of
// one open area stays counted.
TEST_F(JamDeleteTest, CountersOfAnotherProgramBetweenLockPeriodsAreKept) {
  build();
  const uint32_t mod = before_.base().modCounter;
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(scanAndDelete(area, 2), 0);
  EXPECT_EQ(area->ops.areaUnlock(area), 0);
  // A tosser's append, as far as the counters go.
  std::string jhr = file("jhr");
  EXPECT_EQ(get32(jhr, kJbActiveMsgs), 4u);
  put32(&jhr, kJbModCounter, get32(jhr, kJbModCounter) + 1);
  put32(&jhr, kJbActiveMsgs, get32(jhr, kJbActiveMsgs) + 1);
  box_.write("JAM/TECH.jhr", jhr);
  EXPECT_EQ(scanAndDelete(area, 3), 0);
  EXPECT_EQ(scanAndDelete(area, 4), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectOnlyFlagsAndCounters({2, 3, 4}, mod + 4, 3);
}

TEST_F(JamDeleteTest, AMessageThatChangedSinceTheScanStays) {
  struct Case {
    const char* name;
    std::function<void(std::string* jhr, std::string* jdx)> change;
    int16_t result;
  };
  const Case cases[] = {
      // Someone else deleted it: the deletion is done, and counted only once.
      {"flagged by another program",
       [&](std::string* jhr, std::string*) {
         size_t at = before_.headerAt(1) + kJhAttribute;
         put32(jhr, at, get32(*jhr, at) | JAM_MSG_DELETED);
       },
       0},
      {"record points elsewhere",
       [&](std::string*, std::string* jdx) { put32(jdx, 8 + kJiHdrOffset, before_.headerAt(3)); },
       -1},
      {"record emptied", [&](std::string*, std::string* jdx) { put32(jdx, 12, kJamNone); }, -1},
      {"header rewritten with another MSGID",
       [&](std::string* jhr, std::string*) {
         put32(jhr, before_.headerAt(1) + kJhMsgIdCrc, 1);
       },
       -1},
      {"header rewritten with another date",
       [&](std::string* jhr, std::string*) {
         put32(jhr, before_.headerAt(1) + kJhDateWritten, 1);
       },
       -1},
      {"base renumbered",
       [&](std::string* jhr, std::string*) { put32(jhr, kJbBaseMsgNum, 2); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    MsgArea* area = open();
    ASSERT_NE(area, nullptr);
    MsgHandle* m = area->ops.msgOpen(area, MO_READ, 2);
    ASSERT_NE(m, nullptr);
    area->ops.msgClose(m);
    std::string jhr = file("jhr");
    std::string jdx = file("jdx");
    c.change(&jhr, &jdx);
    box_.write("JAM/TECH.jhr", jhr);
    box_.write("JAM/TECH.jdx", jdx);
    EXPECT_EQ(area->ops.msgDelete(area, 2), c.result);
    EXPECT_EQ(area->ops.areaClose(area), 0);
    // Nothing was written: the files are as the other program left them.
    EXPECT_EQ(file("jhr"), jhr);
    EXPECT_EQ(file("jdx"), jdx);
  }
}

// A maintenance program that honours the lock writes the base anew and
// renames the new files over ours between two lock periods (here byte for
// byte the same). What we read and would flag is then an old file no one
// looks at, and its lock keeps no one out: the deletion stays.
TEST_F(JamDeleteTest, AMessageOfABaseWrittenAnewSinceTheScanStays) {
  for (uint16_t type : {uint16_t(AREA_JAM), uint16_t(AREA_JAM | AREA_SEQUENTIAL)}) {
    SCOPED_TRACE(type);
    build();
    MsgArea* area = areaOpen(kBase, AO_EXISTING, type);
    ASSERT_NE(area, nullptr);
    MsgHandle* m = area->ops.msgOpen(area, MO_READ, 2);
    ASSERT_NE(m, nullptr);
    area->ops.msgClose(m);
    for (const char* ext : {"jhr", "jdx", "jdt"}) {
      const std::string name = std::string("JAM/TECH.") + ext;
      box_.write(name + ".new", box_.read(name));
      ASSERT_EQ(rename(box_.path(name + ".new").c_str(), box_.path(name).c_str()), 0);
    }
    EXPECT_EQ(area->ops.msgDelete(area, 2), -1);
    EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
    EXPECT_TRUE(areaFinishDeletions(area).empty());
    EXPECT_EQ(area->ops.areaClose(area), 0);
    expectOnlyFlagsAndCounters({}, before_.base().modCounter, before_.base().activeMsgs);
  }
}

TEST_F(JamDeleteTest, ALockHeldElsewhereIsWaitedForThenGivenUp) {
  build();
  setJamLockAttempts(3);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  {
    LockHolder holder;
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(scanAndDelete(area, 2), -1);
    EXPECT_EQ(msgLibError, MLE_LOCKED);
    EXPECT_EQ(file("jhr"), before_.jhr);
  }
  // Once it is free the deletion goes ahead, and while a run of deletions
  // holds the lock, nobody else gets it.
  EXPECT_EQ(scanAndDelete(area, 2), 0);
  {
    LockHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  EXPECT_EQ(scanAndDelete(area, 3), 0);
  // Messages opened and left alone end the period after a while.
  for (int i = 0; i < kJamOpensPerLock; ++i) {
    MsgHandle* m = area->ops.msgOpen(area, MO_READ, 4 + i % 2);
    ASSERT_NE(m, nullptr);
    area->ops.msgClose(m);
  }
  {
    LockHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  MsgHandle* m = area->ops.msgOpen(area, MO_READ, 4);
  ASSERT_NE(m, nullptr);
  area->ops.msgClose(m);
  {
    LockHolder holder;
    EXPECT_TRUE(holder.locked());
  }
  // So does the end of the area's work.
  EXPECT_EQ(scanAndDelete(area, 1), 0);
  {
    LockHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  EXPECT_EQ(area->ops.areaUnlock(area), 0);
  {
    LockHolder holder;
    EXPECT_TRUE(holder.locked());
  }
  EXPECT_EQ(scanAndDelete(area, 5), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectOnlyFlagsAndCounters({1, 2, 3, 5}, before_.base().modCounter + 4, 1);
  {
    LockHolder holder;
    EXPECT_TRUE(holder.locked());
  }
}

TEST_F(JamDeleteTest, AReadOnlyBaseReadsButDoesNotDelete) {
  build();
  chmod(box_.path("JAM/TECH.jhr").c_str(), 0444);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  Read r;
  ASSERT_TRUE(read(area, 1, &r));
  if (geteuid() != 0) {
    EXPECT_EQ(scanAndDelete(area, 1), -1);
    EXPECT_EQ(file("jhr"), before_.jhr);
  }
  EXPECT_EQ(area->ops.areaClose(area), 0);
  chmod(box_.path("JAM/TECH.jhr").c_str(), 0644);
}

// --- Read-ahead --------------------------------------------------------------

// Message n: texts from none to past a block, NULs, a message without an
// answer of the digest, file attachments instead of a subject, one deleted.
Message aheadMessage(uint32_t n) {
  std::string text = "text " + std::to_string(n) + "\r";
  if (n == 40) text += std::string(70000, 'x');
  if (n == 90) text += std::string(MessageAhead::kRunBytes + 1000, 'y');
  if (n == 130) text += "no digest";
  if (n == 150) text.clear();
  text.append((n * 37) % 3000, char('a' + n % 26));
  if (n % 11 == 0) text.insert(3, 1, '\0');
  Message m = echo("Writer " + std::to_string(n % 7), "All", n == 60 ? "" : "m" + std::to_string(n),
                   text, "2:250/1 " + std::to_string(n));
  if (n == 60) m.subfields.push_back({JAM_SF_ENCLOSEDFILE, "FILE.ZIP"});
  if (n == 70) m.attribute |= JAM_MSG_DELETED;
  return m;
}

TEST_F(JamTest, AWalkReadsAheadWhatItReadsWithout) {
  constexpr uint32_t kCount = 300;
  Builder b(5);
  for (uint32_t n = 1; n <= kCount; ++n) b.add(aheadMessage(n));
  // Records that no longer follow the files: two swapped, one empty.
  const uint32_t tenth = b.headerAt(9);
  put32(&b.jdx, 9 * kJamIndexRecordSize + kJiHdrOffset, b.headerAt(19));
  put32(&b.jdx, 19 * kJamIndexRecordSize + kJiHdrOffset, tenth);
  put32(&b.jdx, 29 * kJamIndexRecordSize + kJiHdrOffset, kJamNone);
  store(b);
  for (const MessageDigest* digest : ahead_testing::kTextDigests) {
    SCOPED_TRACE(ahead_testing::textDigestName(digest));
    const ahead_testing::Walk got = walkAheadAsWithout(digest);
    // All but the deleted one, the empty record, the one past a block and
    // the one without an answer.
    if (aheadThreads() > 0) {
      EXPECT_EQ(got.digests, kCount - 4);
    }
  }
}

// Another program flags and changes headers that were read ahead, and
// appends, while the walk is part-way: the walk reads what a walk without
// read-ahead reads at the same moments.
TEST_F(JamTest, ChangesByAnotherProgramAheadOfTheWalkAreSeen) {
  constexpr uint32_t kCount = 400;
  constexpr uint32_t kChangeAt = 100;
  Builder b;
  std::vector<uint32_t> headers;
  for (uint32_t n = 1; n <= kCount; ++n) {
    headers.push_back(b.add(echo("Writer", "All", "subject " + std::to_string(n + 1000),
                                 "text of " + std::to_string(n) + "\r")));
  }
  store(b);
  MsgArea* plain = open();
  MsgArea* area = openAhead();
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(area, nullptr);
  ahead_testing::Walk expected;
  ahead_testing::Walk got;
  for (uint32_t n = 1; n <= kCount + 1; ++n) {
    if (n == kChangeAt) {
      // The readers have read past the changes; the walkers' own buffers of
      // the header file end far before them.
      jamAwaitReadAhead(area);
      unsigned char word[4];
      encodeFixed32(word, JAM_MSG_TYPEECHO | JAM_MSG_LOCAL | JAM_MSG_DELETED);
      patch("jhr", headers[299] + kJhAttribute, std::string(reinterpret_cast<char*>(word), 4));
      // "subject 1311" becomes "subject 9311", and a reply link is set.
      const Builder& original = b;
      size_t at = original.jhr.find("subject 1311");
      ASSERT_NE(at, std::string::npos);
      patch("jhr", at + 8, "9");
      encodeFixed32(word, 7);
      patch("jhr", headers[319] + kJhReplyTo, std::string(reinterpret_cast<char*>(word), 4));
      Builder more = b;
      more.add(echo("Late", "All", "appended", "late text\r"));
      for (const auto& [name, bytes] : more.files("JAM/TECH")) {
        if (name != "JAM/TECH.jhr") box_.write(name, bytes);
      }
      patch("jhr", b.jhr.size(), more.jhr.substr(b.jhr.size()));
    }
    expected.seen.push_back(ahead_testing::readAsTheScan(plain, n, &expected));
    got.seen.push_back(ahead_testing::readAsTheScan(area, n, &got));
  }
  ASSERT_EQ(plain->ops.areaClose(plain), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  ahead_testing::expectSameWalks(got, expected);
  EXPECT_EQ(got.seen[299], "error " + std::to_string(MLE_NOT_FOUND));
  EXPECT_NE(got.seen[310].find("subject 9311"), std::string::npos);
}


// Addresses as tossers store them and as they should not: each part reads
// as the general address parser reads the text before "@" (within the
// first 100 bytes), the zone defaulting to the library's.
TEST_F(JamTest, AddressesReadAsTheAddressParserReadsThem) {
  const std::string texts[] = {"2:250/10.3@fidonet",
                               "1:229/426",
                               "3:633/1.0",
                               "2:250/1.",
                               "2:250/1.2.3",
                               "2:250",
                               "250/10",
                               "250/10.4",
                               "2:250/",
                               "2:/10",
                               ":250/10",
                               "",
                               " 2:250/1",
                               "2:250/1 ",
                               "2: 250/1",
                               "+2:-250/1",
                               "65537:70000/65536.65535",
                               "123456789:1/1",
                               "1234567890:1/1",
                               "2:250/12345678901",
                               "2:250/1@",
                               "@2:250/1",
                               "2:250/1x",
                               "2::250/1",
                               "2:250//1",
                               "2:250/1.3@x:9/9",
                               std::string("2:250/1\0.7", 10),
                               std::string(96, '1') + ":2/3",
                               std::string(95, ' ') + "2:3/4.5"};
  Builder b;
  for (const std::string& text : texts) {
    Message m = echo("A", "B", "address", "text\r");
    m.subfields[0].second = text;
    m.subfields.push_back({JAM_SF_DADDRESS, text});
    b.add(m);
  }
  store(b);
  for (bool ahead : {false, true}) {
    MsgArea* area = ahead ? openAhead() : open();
    ASSERT_NE(area, nullptr);
    for (size_t i = 0; i < std::size(texts); ++i) {
      SCOPED_TRACE(texts[i]);
      NetAddress want;
      want.zone = 2;
      std::string before = texts[i].substr(0, 100);
      before = before.substr(0, before.find('@'));
      parseNetAddress(before.c_str(), &want.zone, &want.net, &want.node, &want.point);
      Read r;
      ASSERT_TRUE(read(area, uint32_t(i + 1), &r));
      for (const NetAddress& got : {r.header.origAddr, r.header.destAddr}) {
        EXPECT_EQ(got.zone, want.zone);
        EXPECT_EQ(got.net, want.net);
        EXPECT_EQ(got.node, want.node);
        EXPECT_EQ(got.point, want.point);
      }
    }
    ASSERT_EQ(area->ops.areaClose(area), 0);
  }
}

// --- Handles -------------------------------------------------------------

// Subfields of every length around what one read of a header brings, up to
// far past it, the last message's ending with the file: the subject and the
// MSGID, stored after a long kludge, show whole, read ahead or not.
TEST_F(JamTest, SubfieldsOfAnyLengthShowWhole) {
  const size_t kludges[] = {0, 900, 920, 925, 926, 927, 940, 1000, 1023, 1024, 3000, 70000, 10};
  Builder b;
  for (size_t length : kludges) {
    Message m;
    m.subfields = {{JAM_SF_OADDRESS, "2:250/1"},
                   {JAM_SF_FTSKLUDGE, std::string(length, 'k')},
                   {JAM_SF_SUBJECT, "after " + std::to_string(length)},
                   {JAM_SF_MSGID, "2:250/1 " + std::to_string(length)}};
    m.text = "text\r";
    b.add(m);
  }
  store(b);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  for (size_t i = 0; i < std::size(kludges); ++i) {
    Read r;
    ASSERT_TRUE(read(area, uint32_t(i + 1), &r)) << kludges[i];
    EXPECT_EQ(std::string(r.header.subject), "after " + std::to_string(kludges[i]));
    EXPECT_EQ(r.control, "\x01" + std::string(kludges[i], 'k') + "\x01MSGID: 2:250/1 " +
                             std::to_string(kludges[i]));
  }
  ASSERT_EQ(area->ops.areaClose(area), 0);
  walkAheadAsWithout();
}

// Handles open at the same time each keep their own message, and a handle
// opened after others were closed shows nothing of theirs: header, text,
// control, position and digest are the new message's.
TEST_F(JamTest, HandlesOpenTogetherAndOneAfterAnotherStayApart) {
  constexpr uint32_t kCount = 40;
  Builder b;
  for (uint32_t n = 1; n <= kCount; ++n) {
    Message m = echo("From " + std::to_string(n), "All", "subject " + std::to_string(n),
                     "text " + std::to_string(n) + std::string(n * 50, 't') + "\r",
                     n % 2 == 0 ? "2:250/1 " + std::to_string(n) : "");
    if (n == 7) m.subfields.push_back({JAM_SF_FTSKLUDGE, std::string(5000, 'k')});
    b.add(m);
  }
  store(b);
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "not read ahead");
    MsgArea* area = ahead ? openAhead() : open();
    ASSERT_NE(area, nullptr);
    // What each message shows alone, from a fresh area.
    MsgArea* alone = open();
    ASSERT_NE(alone, nullptr);
    std::vector<std::string> expected(kCount + 1);
    for (uint32_t n = 1; n <= kCount; ++n) {
      ahead_testing::Walk w;
      expected[n] = ahead_testing::readAsTheScan(alone, n, &w);
    }
    ASSERT_EQ(alone->ops.areaClose(alone), 0);

    // Message 7 (the long kludge) and 2 stay open across the walk; every
    // third one is held until three later ones were read.
    ahead_testing::Walk w;
    MsgHandle* held7 = nullptr;
    MsgHandle* held2 = nullptr;
    std::vector<std::pair<uint32_t, MsgHandle*>> held;
    for (uint32_t n = 1; n <= kCount; ++n) {
      if (n == 2 || n == 7) {
        MsgHandle* h = area->ops.msgOpen(area, MO_READ, n);
        ASSERT_NE(h, nullptr);
        (n == 2 ? held2 : held7) = h;
        continue;
      }
      if (n % 3 == 0) {
        MsgHandle* h = area->ops.msgOpen(area, MO_READ, n);
        ASSERT_NE(h, nullptr);
        held.push_back({n, h});
        continue;
      }
      EXPECT_EQ(ahead_testing::readAsTheScan(area, n, &w), expected[n]) << n;
      while (held.size() > 3) {
        // Read late, then closed: the handle still shows its own message.
        auto [number, h] = held.front();
        held.erase(held.begin());
        MsgHeader header;
        ASSERT_EQ(area->ops.msgRead(h, &header, 0, 0, nullptr, 0, nullptr), 0);
        EXPECT_EQ(std::string(header.subject), "subject " + std::to_string(number));
        std::string text(area->ops.textLength(h), '\0');
        EXPECT_EQ(area->ops.msgRead(h, nullptr, 0, uint32_t(text.size()), text.data(), 0, nullptr),
                  int32_t(text.size()));
        EXPECT_EQ(text.substr(0, 5 + std::to_string(number).size()),
                  "text " + std::to_string(number));
        EXPECT_EQ(area->ops.msgClose(h), 0);
      }
    }
    for (auto [number, h] : held) EXPECT_EQ(area->ops.msgClose(h), 0);
    for (MsgHandle* h : {held2, held7}) {
      const uint32_t number = h == held2 ? 2 : 7;
      std::string control(area->ops.controlLength(h) + 1, '\0');
      area->ops.msgRead(h, nullptr, 0, 0, nullptr, uint32_t(control.size()), control.data());
      EXPECT_EQ(expected[number].find(control.c_str()) != std::string::npos, true) << number;
      EXPECT_EQ(area->ops.msgClose(h), 0);
    }
    // Reopened after all those closes, each shows only itself.
    for (uint32_t n = 1; n <= kCount; ++n) {
      EXPECT_EQ(ahead_testing::readAsTheScan(area, n, &w), expected[n]) << n;
    }
    EXPECT_EQ(w.wrongDigests, 0u);
    ASSERT_EQ(area->ops.areaClose(area), 0);
  }
}

}  // namespace
