/*
 * Exercises the JAM writer against real files in a sandbox directory and reads the result back as
 * raw bytes, so that the checks do not lean on the writer's own view of the base. The fixture maps
 * drive X: to the sandbox; appends go through the drive path, while the byte reader uses the host
 * path of the same files. Locking, concurrent writers, sudden death and a full disk are played out
 * by forked children, which inherit the drive table and report by exit status or pipe. The last
 * test needs no files: it converts one netmail and one echomail message and compares the
 * subfields, text and header.
 */
#include "msgbase/jam_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>

#include "msgbase/header.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "testing/blackbox.h"
#include "testing/jam_bytes.h"

namespace {

using testing_support::JamBytes;
using testing_support::JamSubfields;

constexpr const char* kBase = "X:\\AREA";

class JamWriteTest : public ::testing::Test {
 protected:
  // The variable must be set before initDrives(), which is what makes X: lead into this test's
  // sandbox; the path is known once the sandbox exists.
  void SetUp() override {
    box_ = std::make_unique<testing_support::Sandbox>();
    setenv("QUARLO_DRIVE_X", box_->root().c_str(), 1);
    platform::initDrives();
  }
  // The mapping is taken back before the sandbox goes, so that X: does not point at a deleted
  // directory in between.
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_X");
    platform::initDrives();
    box_.reset();
  }

  // The same base as kBase, as a host path without extension.
  std::string host() const { return box_->path("AREA"); }
  JamBytes bytes() const { return JamBytes::read(host()); }

  // The tests rely on the order of these four subfields: index 1 is the receiver, index 2 the
  // subject. Tests that tag messages put the tag in the subject and find it again as sf[2].
  static JamNewMessage message(const std::string& subject, const std::string& text,
                               const std::string& to = "All") {
    JamNewMessage m;
    m.subfields = {{JAM_SF_SENDERNAME, "Carl Weber"}, {JAM_SF_RECEIVERNAME, to},
                   {JAM_SF_SUBJECT, subject}, {JAM_SF_OADDRESS, "2:250/30"}};
    m.header.attribute = JAM_MSG_TYPEECHO;
    m.header.dateWritten = 1797545400;
    m.header.dateProcessed = 1797555723;
    m.text = text;
    return m;
  }

  std::unique_ptr<testing_support::Sandbox> box_;
};

TEST_F(JamWriteTest, CreatesTheBaseAndStoresEveryPart) {
  JamNewMessage first = message("Modem speeds", "V.34 at last\r");
  first.subfields.emplace_back(JAM_SF_MSGID, "2:250/30 65A1B201");
  first.subfields.emplace_back(JAM_SF_REPLYID, "2:250/20 11111111");
  first.subfields.emplace_back(JAM_SF_FTSKLUDGE, "TZUTC: 0100");
  first.header.replyTo = 7;
  first.header.cost = 3;
  // The writer owns these fields whatever the caller put there.
  first.header.txtLen = 999;
  first.header.messageNumber = 999;
  JamNewMessage second = message("", "", "Sysop");
  JamAppendResult r = jamAppend(kBase, true, {first, second});
  ASSERT_EQ(r.error, JamAppendError::kNone);
  EXPECT_EQ(r.firstNumber, 1u);
  // The explicit length keeps the text whole: 3 + 1 + 6 + 1 = 11 bytes, where a plain literal
  // would end at the nul. The text must be stored by length, not as a C string.
  JamNewMessage third = message("Third", std::string("nul\0inside\r", 11));
  r = jamAppend(kBase, false, {third});
  ASSERT_EQ(r.error, JamAppendError::kNone);
  EXPECT_EQ(r.firstNumber, 3u);

  JamBytes b = bytes();
  ASSERT_GE(b.jhr.size(), kJamBaseHeaderSize);
  EXPECT_TRUE(jamSignatureAt(reinterpret_cast<const unsigned char*>(b.jhr.data())));
  JamBaseHeader base = b.baseHeader();
  EXPECT_EQ(base.baseMsgNum, 1u);
  EXPECT_EQ(base.activeMsgs, 3u);
  // The modification counter goes up once per append call, not per message: two calls stored 2 + 1
  // messages, so it is 2 while activeMsgs is 3.
  EXPECT_EQ(base.modCounter, 2u);
  EXPECT_EQ(base.passwordCrc, kJamNone);
  EXPECT_NE(base.dateCreated, 0u);
  EXPECT_EQ(b.jhr.substr(kJbReserved, kJbReservedSize), std::string(kJbReservedSize, '\0'));
  EXPECT_TRUE(box_->exists("AREA.jlr"));
  EXPECT_EQ(b.jlr, "");
  ASSERT_EQ(b.records(), 3u);

  const JamNewMessage* sent[] = {&first, &second, &third};
  // Both offsets are carried along by the loop: headers must follow each other without gaps from
  // the end of the base header, texts from byte 0. After the loop they must equal the file sizes,
  // which shows that nothing else was written.
  uint32_t expectOffset = kJamBaseHeaderSize;
  uint32_t expectText = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    JamIndexRecord rec = b.record(i);
    EXPECT_EQ(rec.hdrOffset, expectOffset);
    JamMsgHeader h = b.headerOf(i);
    EXPECT_TRUE(jamSignatureAt(reinterpret_cast<const unsigned char*>(b.jhr.data()) + rec.hdrOffset));
    EXPECT_EQ(h.revision, 1u);
    EXPECT_EQ(h.messageNumber, i + 1);
    EXPECT_EQ(h.txtOffset, expectText);
    EXPECT_EQ(h.txtLen, sent[i]->text.size());
    EXPECT_EQ(h.attribute, JAM_MSG_TYPEECHO);
    EXPECT_EQ(h.dateWritten, 1797545400u);
    EXPECT_EQ(h.dateProcessed, 1797555723u);
    EXPECT_EQ(h.dateReceived, 0u);
    EXPECT_EQ(h.passwordCrc, kJamNone);
    EXPECT_EQ(b.subfieldsOf(i), sent[i]->subfields);
    EXPECT_EQ(b.textOf(i), sent[i]->text);
    // The index record carries the CRC of the receiver's name, subfield 1 in message(); the second
    // message differs there ("Sysop").
    std::string to = sent[i]->subfields[1].second;
    EXPECT_EQ(rec.userCrc, jamCrc(to));
    size_t subfieldBytes = 0;
    for (const auto& [id, data] : sent[i]->subfields) subfieldBytes += kJamSubfieldHeadSize + data.size();
    EXPECT_EQ(h.subfieldLen, subfieldBytes);
    expectOffset += uint32_t(kJamMsgHeaderSize + subfieldBytes);
    expectText += h.txtLen;
  }
  EXPECT_EQ(b.jhr.size(), expectOffset);
  EXPECT_EQ(b.jdt.size(), expectText);
  JamMsgHeader h1 = b.headerOf(0);
  // The MSGID was stored with capitals (65A1B201) and is checked here against small letters, so
  // the CRC must not depend on case.
  EXPECT_EQ(h1.msgIdCrc, jamCrc("2:250/30 65a1b201"));
  EXPECT_EQ(h1.replyCrc, jamCrc("2:250/20 11111111"));
  EXPECT_EQ(h1.replyTo, 7u);
  EXPECT_EQ(h1.cost, 3u);
  EXPECT_EQ(b.headerOf(1).msgIdCrc, kJamNone);
  EXPECT_EQ(b.headerOf(1).replyCrc, kJamNone);
}

// What other writers left must stay byte for byte: a raised BaseMsgNum,
// garbled counters, an empty record, the partial record of a writer that
// died, and the unreferenced tails a dead writer leaves in the data files.
TEST_F(JamWriteTest, AppendingChangesNothingButTheCountersAndTheEnds) {
  ASSERT_EQ(jamAppend(kBase, true, {message("one", "first text\r")}).error, JamAppendError::kNone);
  JamBytes before = bytes();
  // With BaseMsgNum 40 and two whole index records, the real one and the empty one added below,
  // the next number is 40 + 2 = 42.
  JamBytes::patch32(&before.jhr, kJbBaseMsgNum, 40);
  JamBytes::patch32(&before.jhr, kJbActiveMsgs, 0xFFFFFFFF);
  // Adding one carries into the next byte (D3FF becomes D400), so a counter written only in its
  // lowest byte would show.
  JamBytes::patch32(&before.jhr, kJbModCounter, 0x7F52D3FF);
  JamBytes::patch32(&before.jhr, kJbPasswordCrc, 0xFAFAFAFF);
  // Eight bytes of FF make a whole index record without a message. It still takes up a number,
  // here 41.
  before.jdx += std::string(8, '\xFF');
  before.jhr += "JAM";     // a header that never got its index record
  before.jdt += "orphan";  // and its text
  before.jdx += "\x01\x02\x03";
  before.write(host());

  JamAppendResult r = jamAppend(kBase, false, {message("two", "second text\r")});
  ASSERT_EQ(r.error, JamAppendError::kNone);
  EXPECT_EQ(r.firstNumber, 42u);
  JamBytes after = bytes();
  // Before the append the index had 8 + 8 + 3 = 19 bytes. The three stray bytes are overwritten by
  // the new record, which gives 24 and not 27.
  ASSERT_EQ(after.jdx.size(), 24u);
  EXPECT_EQ(after.jdx.substr(0, 16), before.jdx.substr(0, 16));
  EXPECT_EQ(after.jdt.substr(0, before.jdt.size()), before.jdt);
  EXPECT_EQ(after.jhr.substr(0, kJbModCounter), before.jhr.substr(0, kJbModCounter));
  // Together with the line above this leaves out just the two counters; the rest, up to and
  // including the stray "JAM" at the old end, must be unchanged.
  EXPECT_EQ(after.jhr.substr(kJbActiveMsgs + 4, before.jhr.size() - kJbActiveMsgs - 4),
            before.jhr.substr(kJbActiveMsgs + 4));
  EXPECT_EQ(after.baseHeader().activeMsgs, 0u);  // wraps like any 32-bit field
  EXPECT_EQ(after.baseHeader().modCounter, 0x7F52D400u);
  // New data goes after the unreferenced tails, not over them: the header starts at the old file
  // size, and so does the text.
  EXPECT_EQ(after.record(2).hdrOffset, before.jhr.size());
  JamMsgHeader h = after.headerOf(2);
  EXPECT_EQ(h.messageNumber, 42u);
  EXPECT_EQ(h.txtOffset, before.jdt.size());
  EXPECT_EQ(after.textOf(2), "second text\r");
  EXPECT_EQ(after.textOf(0), "first text\r");
}

TEST_F(JamWriteTest, RefusesBasesItCannotAppendToAndChangesNothing) {
  using Box = testing_support::Sandbox;
  struct Case {
    const char* name;
    void (*damage)(const Box& box);
    // True in most of the damaged cases, to show that permission to create a base does not let the
    // writer rebuild or replace a damaged one.
    bool create;
    JamAppendError error;
  };
  const Case cases[] = {
      {"no base", [](const Box& box) { box.remove("AREA.jhr"); }, false, JamAppendError::kNoBase},
      {"wrong signature",
       [](const Box& box) {
         std::string jhr = box.read("AREA.jhr");
         jhr[1] = 'B';
         box.write("AREA.jhr", jhr);
       },
       true, JamAppendError::kDamaged},
      {"short base header",
       [](const Box& box) {
         box.write("AREA.jhr", box.read("AREA.jhr").substr(0, kJamBaseHeaderSize - 1));
       },
       true, JamAppendError::kDamaged},
      {"empty header file, no create", [](const Box& box) { box.write("AREA.jhr", ""); }, false,
       JamAppendError::kDamaged},
      {"no index file", [](const Box& box) { box.remove("AREA.jdx"); }, true,
       JamAppendError::kDamaged},
      {"no text file", [](const Box& box) { box.remove("AREA.jdt"); }, true,
       JamAppendError::kDamaged},
  };
  const char* const files[] = {"AREA.jhr", "AREA.jdt", "AREA.jdx", "AREA.jlr"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base, so the damage of the previous one cannot carry over.
    for (const char* f : files) box_->remove(f);
    ASSERT_EQ(jamAppend(kBase, true, {message("one", "text\r")}).error, JamAppendError::kNone);
    c.damage(*box_);
    std::vector<std::string> before;
    for (const char* f : files) before.push_back(box_->exists(f) ? box_->read(f) : "<none>");
    JamAppendResult r = jamAppend(kBase, c.create, {message("two", "text\r")});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.firstNumber, 0u);
    std::vector<std::string> after;
    for (const char* f : files) after.push_back(box_->exists(f) ? box_->read(f) : "<none>");
    EXPECT_EQ(after, before);
  }
}

// A creator that died after making NAME.jhr left an empty file; the next
// writer makes the base in it.
TEST_F(JamWriteTest, AnEmptyHeaderFileIsCreatedAfresh) {
  box_->write("AREA.jhr", "");
  // Creating makes the difference: the same empty file without it gives kDamaged, as the refusal
  // cases above expect.
  JamAppendResult r = jamAppend(kBase, true, {message("one", "text\r")});
  ASSERT_EQ(r.error, JamAppendError::kNone);
  EXPECT_EQ(r.firstNumber, 1u);
  JamBytes b = bytes();
  EXPECT_EQ(b.baseHeader().activeMsgs, 1u);
  EXPECT_EQ(b.textOf(0), "text\r");
}

// A child process that holds the byte-0 lock of NAME.jhr, as a tosser does
// while it writes, until it is released.
class LockHolder {
 public:
  // Returns once the child has tried for the lock: the read on the pipe blocks until the child's
  // answer arrives. Callers must check locked(), since a failed pipe, fork, open or lock shows
  // only there.
  LockHolder() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = platform::openFile("X:\\AREA.jhr", platform::Access::kReadWrite);
      char ok = fd >= 0 && platform::lockRegion(fd, 0, 1) ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      // The child sleeps with the file open, so the lock lasts until release() kills it.
      for (;;) pause();
    }
    // The parent's copy of the write end must be closed before the read; otherwise a child that
    // died without answering would leave the parent waiting forever instead of seeing the end of
    // the pipe.
    close(ready[1]);
    char ok = 0;
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  void release() {
    // The test for a positive pid matters: after a failed fork pid_ is -1, and kill(-1) would
    // signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Waiting for the child's end means its lock is gone when release() returns. Resetting pid_
      // then makes a second call, such as the destructor's, do nothing.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(JamWriteTest, WaitsForTheLockAndGivesUpWithoutWriting) {
  ASSERT_EQ(jamAppend(kBase, true, {message("one", "text\r")}).error, JamAppendError::kNone);
  JamBytes before = bytes();
  {
    LockHolder holder;
    ASSERT_TRUE(holder.locked());
    // Five attempts 10 ms apart give up after about 50 ms; the default wait would take about 10
    // seconds.
    JamAppendResult r = jamAppend(kBase, false, {message("two", "text\r")}, JamLockWait{10, 5});
    EXPECT_EQ(r.error, JamAppendError::kLocked);
    JamBytes now = bytes();
    EXPECT_EQ(now.jhr, before.jhr);
    EXPECT_EQ(now.jdt, before.jdt);
    EXPECT_EQ(now.jdx, before.jdx);
  }
  // A holder that lets go while the writer waits.
  LockHolder holder;
  ASSERT_TRUE(holder.locked());
  pid_t releaser = fork();
  if (releaser == 0) {
    usleep(300 * 1000);
    // Children must leave by _exit: returning from the test would run the destructors in the copy,
    // which would kill the lock holder and remove the sandbox under the parent.
    _exit(0);
  }
  // The parent releases once the sleeper ends; the append waits meanwhile.
  pid_t appender = fork();
  if (appender == 0) {
    // 200 attempts at 20 ms allow about 4 seconds, far more than the 300 ms the lock stays held.
    // The exit status carries the result, since a failed expectation in a child would not reach
    // the parent.
    JamAppendResult r = jamAppend(kBase, false, {message("two", "text\r")}, JamLockWait{20, 200});
    _exit(r.error == JamAppendError::kNone && r.firstNumber == 2 ? 0 : 1);
  }
  waitpid(releaser, nullptr, 0);
  EXPECT_EQ(bytes().jdx, before.jdx);  // still waiting
  holder.release();
  int status = 0;
  waitpid(appender, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bytes().records(), 2u);
}

// Four programs create and fill one base at the same time, one message per
// lock period: every message is there once, whole, and each program's
// messages keep their order.
TEST_F(JamWriteTest, InterleavedWritersLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = std::to_string(w) + "/" + std::to_string(i);
        // Each call may create, so the writers also race to make the base; one must make it and
        // the others must append to it.
        JamAppendResult r = jamAppend(kBase, true, {message(tag, "text of " + tag + "\r")});
        if (r.error != JamAppendError::kNone) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  JamBytes b = bytes();
  ASSERT_EQ(b.records(), size_t(kWriters * kEach));
  EXPECT_EQ(b.baseHeader().activeMsgs, uint32_t(kWriters * kEach));
  EXPECT_EQ(b.baseHeader().modCounter, uint32_t(kWriters * kEach));
  // next[w] is the message number expected next from writer w. Walking the index in order, the tag
  // must match it, which catches a lost, doubled or reordered message: after "2/5" the next tag of
  // writer 2 must be "2/6".
  int next[kWriters] = {};
  std::set<uint32_t> offsets;
  for (size_t i = 0; i < b.records(); ++i) {
    EXPECT_TRUE(offsets.insert(b.record(i).hdrOffset).second);
    EXPECT_EQ(b.headerOf(i).messageNumber, i + 1);
    JamSubfields sf = b.subfieldsOf(i);
    ASSERT_EQ(sf.size(), 4u);
    const std::string& tag = sf[2].second;
    // One digit is enough while kWriters is at most 10.
    int w = tag[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << tag;
    EXPECT_EQ(tag, std::to_string(w) + "/" + std::to_string(next[w]));
    ++next[w];
    EXPECT_EQ(b.textOf(i), "text of " + tag + "\r");
  }
}

// A writer killed at any moment leaves every message it made visible whole,
// and the next writer goes on from there.
TEST_F(JamWriteTest, AKilledWriterLeavesOnlyWholeMessages) {
  ASSERT_EQ(jamAppend(kBase, true, {message("seed", "seed\r")}).error, JamAppendError::kNone);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        std::string tag = std::to_string(round) + "/" + std::to_string(i);
        // The text ends with the same tag as the subject, so a header paired with another
        // message's text, or a text cut short, is noticed. The lengths vary from 2000 to 2006
        // bytes, so the offsets do not fall into a fixed step.
        jamAppend(kBase, false, {message(tag, std::string(2000 + i % 7, 'x') + tag + "\r")});
      }
    }
    // Kill it once it is well into its loop, at a moment that differs per round.
    size_t start = bytes().records();
    // Waits for three new records, looking every 5 ms for at most about 10 seconds; the delay
    // after it then runs from 0 to 8.5 ms over the six rounds.
    for (int wait = 0; wait < 2000 && bytes().records() < start + 3; ++wait) usleep(5000);
    usleep(useconds_t(round) * 1700);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    JamBytes b = bytes();
    // All records are checked again in each round, so damage done to older messages by a later
    // writer shows too.
    for (size_t i = 0; i < b.records(); ++i) {
      JamMsgHeader h = b.headerOf(i);
      ASSERT_EQ(h.messageNumber, i + 1);
      JamSubfields sf = b.subfieldsOf(i);
      ASSERT_EQ(sf.size(), 4u);
      std::string text = b.textOf(i);
      ASSERT_GE(text.size(), sf[2].second.size() + 1);
      EXPECT_EQ(text.substr(text.size() - sf[2].second.size() - 1), sf[2].second + "\r");
    }
    size_t before = b.records();
    JamAppendResult r = jamAppend(kBase, false, {message("after", "after\r")});
    ASSERT_EQ(r.error, JamAppendError::kNone);
    EXPECT_EQ(r.firstNumber, before + 1);
  }
  // The seed, and per round at least three messages from the killed writer and one after it: 1 + 6
  // * 4 = 25.
  EXPECT_GE(bytes().records(), 1u + 6 * 4);
}

// A full disk, made by a file size limit in a child: the write fails, no
// index record appears, and the base takes the next message as before.
TEST_F(JamWriteTest, AFullDiskAddsNoMessage) {
  ASSERT_EQ(jamAppend(kBase, true, {message("one", "first\r")}).error, JamAppendError::kNone);
  struct Case {
    const char* name;
    size_t textSize;
    rlim_t room;  // bytes the largest file may grow by
  };
  const Case cases[] = {
      {"text does not fit", 5000, 100},
      {"header does not fit", 10, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JamBytes before = bytes();
    pid_t pid = fork();
    if (pid == 0) {
      // By default SIGXFSZ would kill the child at the limit; when it is ignored, the write fails
      // with an error that jamAppend can report.
      signal(SIGXFSZ, SIG_IGN);
      // The limit is an absolute size that holds for each file, so it is worked out from the
      // header file's present size. In the first case 5000 bytes of text run into it; in the
      // second the text fits, but 50 bytes are too few for the new header.
      rlimit limit{before.jhr.size() + c.room, before.jhr.size() + c.room};
      setrlimit(RLIMIT_FSIZE, &limit);
      JamAppendResult r = jamAppend(kBase, false, {message("big", std::string(c.textSize, 'y'))});
      _exit(r.error == JamAppendError::kWriteFailed ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    JamBytes after = bytes();
    EXPECT_EQ(after.jdx, before.jdx);
    // Only the index and the base header are compared, because a failed append may leave
    // unreferenced bytes at the ends of the text and header files.
    EXPECT_EQ(after.jhr.substr(0, kJamBaseHeaderSize), before.jhr.substr(0, kJamBaseHeaderSize));
    JamAppendResult r = jamAppend(kBase, false, {message("next", "next\r")});
    ASSERT_EQ(r.error, JamAppendError::kNone);
    after = bytes();
    EXPECT_EQ(after.textOf(after.records() - 1), "next\r");
    EXPECT_EQ(after.textOf(0), "first\r");
  }
}

TEST(JamMessageFromFtsTest, StoresWhatATosserStores) {
  MsgHeader h;
  snprintf(h.fromName, sizeof h.fromName, "%s", "Net Sender");
  snprintf(h.toName, sizeof h.toName, "%s", "Test Sysop");
  // With the attach attribute set below, each name in the subject becomes an ENCLOSEDFILE of its
  // own, while the subject itself is still stored whole.
  snprintf(h.subject, sizeof h.subject, "%s", "FILE.ZIP OTHER.TXT");
  h.origAddr = NetAddress{1, 123, 45, 3};
  h.destAddr = NetAddress{2, 250, 1, 7};
  // AttrReserved10 has no counterpart in the expected JAM attribute and must be dropped.
  h.attributes = AttrPrivate | AttrCrash | AttrFileAttached | AttrLocal | AttrReserved10;
  h.replyTo = 9;
  CalendarTime written{0, 10, 22, 17, 11, 126, 0, 0};
  stampFromCalendar(written, &h.dateWritten);
  CalendarTime arrived{0, 0, 3, 18, 11, 126, 0, 0};
  stampFromCalendar(arrived, &h.dateArrived);
  // FMPT 3 and TOPT 7 do not come back as kludges; the points appear in the expected addresses,
  // 1:123/45.3 and 2:250/1.7.
  std::string control =
      "\1INTL 2:250/1 1:123/45\1" "FMPT 3\1TOPT 7\1MSGID: 1:123/45.3 abcd\1REPLY: 2:250/1 1234"
      "\1PID: Tool 1\1TZUTC: 0100";
  // Control lines are mixed in between ordinary ones: a SEEN-BY in mid-text leaves like the one at
  // the end, the tear line stays, and the last line keeps its missing carriage return.
  std::string text =
      "Hello\rSEEN-BY: 250/7\rBody\r\1Via 2:250/30 @20261218.010203\r--- tear\r"
      "SEEN-BY: 250/1 30\r\1PATH: 250/30\rno end";
  JamNewMessage m = jamMessageFromFts(h, control, text, true);
  JamSubfields expect = {
      {JAM_SF_SENDERNAME, "Net Sender"},  {JAM_SF_RECEIVERNAME, "Test Sysop"},
      {JAM_SF_SUBJECT, "FILE.ZIP OTHER.TXT"}, {JAM_SF_OADDRESS, "1:123/45.3"},
      {JAM_SF_DADDRESS, "2:250/1.7"},     {JAM_SF_ENCLOSEDFILE, "FILE.ZIP"},
      {JAM_SF_ENCLOSEDFILE, "OTHER.TXT"}, {JAM_SF_MSGID, "1:123/45.3 abcd"},
      {JAM_SF_REPLYID, "2:250/1 1234"},   {JAM_SF_PID, "Tool 1"},
      {JAM_SF_FTSKLUDGE, "TZUTC: 0100"},  {JAM_SF_FTSKLUDGE, "Via 2:250/30 @20261218.010203"},
      {JAM_SF_SEENBY2D, "250/7"},         {JAM_SF_SEENBY2D, "250/1 30"},
      {JAM_SF_PATH2D, "250/30"},
  };
  EXPECT_EQ(m.subfields, expect);
  EXPECT_EQ(m.text, "Hello\rBody\r--- tear\rno end");
  EXPECT_EQ(m.header.attribute, JAM_MSG_PRIVATE | JAM_MSG_CRASH | JAM_MSG_FILEATTACH |
                                    JAM_MSG_LOCAL | JAM_MSG_TYPENET);
  // 17 December 2026, 22:10, counted as if it were UTC: the TZUTC kludge of 0100 does not shift
  // the stored time.
  EXPECT_EQ(m.header.dateWritten, 1797545400u);
  EXPECT_EQ(m.header.dateProcessed, 1797562800u);
  EXPECT_EQ(m.header.dateReceived, 0u);
  EXPECT_EQ(m.header.replyTo, 9u);

  // Echomail: no DADDRESS, no empty SUBJECT, no OADDRESS without an origin.
  MsgHeader e;
  snprintf(e.fromName, sizeof e.fromName, "%s", "A");
  // A destination is set, so the missing DADDRESS below must come from the netmail flag being
  // false, not from an empty address.
  e.destAddr = NetAddress{2, 250, 1, 0};
  JamNewMessage em = jamMessageFromFts(e, "", "text\r", false);
  // The receiver's name is stored even when empty, unlike the subject, which is left out.
  EXPECT_EQ(em.subfields, (JamSubfields{{JAM_SF_SENDERNAME, "A"}, {JAM_SF_RECEIVERNAME, ""}}));
  EXPECT_EQ(em.header.attribute, JAM_MSG_TYPEECHO);
  EXPECT_EQ(em.header.dateWritten, 0u);
}

}  // namespace
