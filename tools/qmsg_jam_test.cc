// Black-box tests of qmsg on JAM bases.
#include "tools/qmsg_jam.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgbase/jam_format.h"
#include "testing/blackbox.h"
#include "testing/jam_bytes.h"

namespace {

using nlohmann::json;
using testing_support::JamBytes;
using testing_support::RunResult;
using testing_support::Sandbox;

// A netmail in the form qmsg takes for every area.
const char* const kNetmail = R"({"attributes": 257, "from": "Ren\u00e9 Fran\u00e7ois",
  "to": "Sysop", "subject": "High bytes \u0080\u00ff", "orig": "2:250/20.3",
  "dest": "1:100/1", "written": [2026, 12, 19, 20, 2, 30], "arrived": [2026, 12, 19, 20, 5, 0],
  "replyTo": 4,
  "control": "\u0001MSGID: 2:250/20.3 1234abcd\u0001PID: Test 1\u0001TZUTC: 0100",
  "text": "Hello,\r\rline with soft break\u008dend\r\u0001Via 2:250/20 @20261219.200230\r"})";

// Without "dest" this is stored as echomail. The SEEN-BY and PATH lines that end the text are
// there to be moved into subfields, while the tear and origin lines must stay in the text.
const char* const kEcho = R"({"from": "Carl Weber", "to": "All", "subject": "Modem speeds",
  "orig": "2:250/30", "written": [2026, 12, 17, 22, 10, 0], "arrived": [2026, 12, 18, 3, 0, 0],
  "control": "\u0001MSGID: 2:250/30 65a1b201",
  "text": "V.34 at last.\r--- \r * Origin: Example BBS (2:250/30)\rSEEN-BY: 250/1 30\r\u0001PATH: 250/30\r"})";

// Runs the qmsg program as a separate process. gtest builds a new fixture object for each test, so
// no base is carried from one test to the next. The area "#C:\TECH" is found on the host under
// box_.path("TECH").
class QmsgJamTest : public ::testing::Test {
 protected:
  RunResult qmsg(const std::vector<std::string>& args, const std::string& input = "") {
    return box_.run(testing_support::qmsgBinary(), args, {}, input);
  }
  // Parses one object per output line. The exit code is checked with EXPECT because ASSERT cannot
  // be used in a function that returns a value, so after a failed dump the lines that were printed
  // still come back.
  std::vector<json> dump(const std::string& area) {
    RunResult r = qmsg({"dump", area});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    std::vector<json> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  // Returns void so that ASSERT_EQ can be used; a failure there ends this helper only and the
  // calling test goes on. The caller passes the number it expects add to print for the new
  // message.
  void add(const std::string& area, const std::string& input, const std::string& number) {
    RunResult r = qmsg({"add", area}, input);
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, number + "\n");
  }

  Sandbox box_;
};

TEST_F(QmsgJamTest, AddStoresWhatATosserStoresAndDumpShowsEverySubfield) {
  box_.makeDir("JAM");
  add("#C:\\JAM\\NET", kNetmail, "1");
  add("#C:\\JAM\\NET", kEcho, "2");
  std::vector<json> got = dump("#C:\\JAM\\NET");
  ASSERT_EQ(got.size(), 2u);
  json expect = json::parse(R"({"number": 1, "deleted": false,
    "attribute": 33554437, "written": [2026, 12, 19, 20, 2, 30], "received": null,
    "processed": [2026, 12, 19, 20, 5, 0], "replyTo": 4, "reply1st": 0, "replyNext": 0,
    "timesRead": 0, "cost": 0, "msgIdCrc": 0, "replyCrc": 4294967295,
    "passwordCrc": 4294967295, "messageNumber": 1,
    "subfields": [["SENDERNAME", "Ren\u00e9 Fran\u00e7ois"], ["RECEIVERNAME", "Sysop"],
      ["SUBJECT", "High bytes \u0080\u00ff"], ["OADDRESS", "2:250/20.3"],
      ["DADDRESS", "1:100/1"], ["MSGID", "2:250/20.3 1234abcd"], ["PID", "Test 1"],
      ["FTSKLUDGE", "TZUTC: 0100"], ["FTSKLUDGE", "Via 2:250/20 @20261219.200230"]],
    "text": "Hello,\r\rline with soft break\u008dend\r"})");
  // The CRC covers the id alone, without the "MSGID: " that stands before it in the control text.
  expect["msgIdCrc"] = jamCrc("2:250/20.3 1234abcd");
  // Ties the plain number in the JSON to the flag constants, so a wrong literal shows up here and
  // not as a mismatch of the whole object.
  ASSERT_EQ(expect["attribute"], JAM_MSG_PRIVATE | JAM_MSG_LOCAL | JAM_MSG_TYPENET);
  EXPECT_EQ(got[0], expect);
  EXPECT_EQ(got[1]["attribute"], JAM_MSG_TYPEECHO);
  EXPECT_EQ(got[1]["subfields"], json::parse(R"([["SENDERNAME", "Carl Weber"],
    ["RECEIVERNAME", "All"], ["SUBJECT", "Modem speeds"], ["OADDRESS", "2:250/30"],
    ["MSGID", "2:250/30 65a1b201"], ["SEENBY2D", "250/1 30"], ["PATH2D", "250/30"]])"));
  EXPECT_EQ(got[1]["text"], "V.34 at last.\r--- \r * Origin: Example BBS (2:250/30)\r");

  // The dump's form goes back in unchanged: a copy is the same message.
  add("#C:\\JAM\\COPY", got[0].dump(), "1");
  add("#C:\\JAM\\COPY", got[1].dump(), "2");
  EXPECT_EQ(dump("#C:\\JAM\\COPY"), got);
  JamBytes a = JamBytes::read(box_.path("JAM/NET"));
  JamBytes b = JamBytes::read(box_.path("JAM/COPY"));
  EXPECT_EQ(a.jdt, b.jdt);
  EXPECT_EQ(a.jdx, b.jdx);
  // Message headers must match byte for byte. The base header is left out because it holds the
  // creation date of the base, which may differ between the two.
  EXPECT_EQ(a.jhr.substr(kJamBaseHeaderSize), b.jhr.substr(kJamBaseHeaderSize));
}

TEST_F(QmsgJamTest, ListShowsDeletedAndEmptyRecords) {
  add("#C:\\TECH", kEcho, "1");
  add("#C:\\TECH", kNetmail, "2");
  JamBytes b = JamBytes::read(box_.path("TECH"));
  uint32_t second = b.record(1).hdrOffset;
  // The flag is patched straight into the file, so the base header's count of active messages
  // stays as it was.
  JamBytes::patch32(&b.jhr, second + kJhAttribute, b.headerOf(1).attribute | JAM_MSG_DELETED);
  // An index record is 8 bytes, a CRC and a header offset; all bits set in both marks a record
  // with no message.
  b.jdx += std::string(8, '\xFF');
  // A message's number is this base number plus its place in the index, so the three records
  // become 10, 11 and 12.
  JamBytes::patch32(&b.jhr, kJbBaseMsgNum, 10);
  b.write(box_.path("TECH"));
  RunResult r = qmsg({"list", "#C:\\TECH"});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output,
            "10\t\tCarl Weber\tAll\tModem speeds\t17 Dec 26  22:10:00\t18 Dec 26  03:00:00\n"
            "11\tD\tRen\u00e9 Fran\u00e7ois\tSysop\tHigh bytes \u0080\u00ff\t19 Dec 26  20:02:30"
            "\t19 Dec 26  20:05:00\n"
            "12\t-\t\t\t\t\t\n");
  RunResult one = qmsg({"dump", "#C:\\TECH", "12"});
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_EQ(one.output, "{\"number\":12,\"empty\":true}\n");
  EXPECT_EQ(json::parse(qmsg({"dump", "#C:\\TECH", "11"}).output)["deleted"], true);
  // The numbers just outside the range 10 to 12. Unlike the empty record 12, which dumps with exit
  // code 0, they are errors.
  for (const char* outside : {"9", "13"}) {
    RunResult none = qmsg({"dump", "#C:\\TECH", outside});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.errors, std::string("qmsg: no message ") + outside + "\n");
  }
}

// A damaged message is named on standard error and the walk goes on.
TEST_F(QmsgJamTest, DamagedMessagesAreNamedAndTheOthersListed) {
  for (const char* n : {"1", "2", "3"}) add("#C:\\TECH", kEcho, n);
  JamBytes b = JamBytes::read(box_.path("TECH"));
  // 1u << 30 is 1073741824 bytes, far more than the text file holds, so the text of message 2
  // cannot lie inside it. Messages 1 and 3 stay whole.
  JamBytes::patch32(&b.jhr, b.record(1).hdrOffset + kJhTxtLen, 1u << 30);
  b.write(box_.path("TECH"));
  RunResult r = qmsg({"list", "#C:\\TECH"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "qmsg: message 2 cannot be read (text past the end of the text file)\n");
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2);
  EXPECT_EQ(r.output.substr(0, 2), "1\t");
  // The newline in the pattern ties the 3 to the start of a line, so a 3 inside a date or subject
  // cannot match.
  EXPECT_NE(r.output.find("\n3\t"), std::string::npos);

  RunResult check = qmsg({"check", "#C:\\TECH"});
  EXPECT_EQ(check.exitCode, 1);
  // Two findings are printed but the total is 1: the ActiveMsgs line follows from the unreadable
  // message and is not counted as a problem of its own.
  EXPECT_EQ(check.output,
            "message 2: its text (offset " + std::to_string(b.headerOf(1).txtOffset) +
                ", 1073741824 bytes) runs past the end of TECH.jdt (" +
                std::to_string(b.jdt.size()) + " bytes)\n"
                "ActiveMsgs says 3; 2 messages read whole and are not deleted\n"
                "1 problem found in #C:\\TECH\n");
}

// A child process that holds the byte-0 lock of NAME.jhr for a while, as a
// tosser does while it writes.
class BriefLock {
 public:
  // Returns only after the child has reported through the pipe, so when locked() is true the lock
  // was already held before the test goes on. If the pipe or the fork fails, locked() stays false.
  BriefLock(const std::string& hostPath, int milliseconds) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    // The child opens the file and takes the lock itself, since fcntl locks belong to a process
    // and are not inherited through fork. It leaves by _exit, which skips the exit handlers and
    // stdio buffers copied from the test process; its end also releases the lock.
    if (pid_ == 0) {
      close(ready[0]);
      int fd = ::open(hostPath.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      // F_SETLK does not wait: if the lock is already taken the child answers 'n' at once.
      char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      usleep(useconds_t(milliseconds) * 1000);
      _exit(0);
    }
    // The parent must close its write end, or the read below would wait forever if the child died
    // before writing.
    close(ready[1]);
    char ok = 0;
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  // A child that has already ended stays a zombie until waitpid, so its pid cannot have passed to
  // another process when kill is called. The test on pid_ matters because kill with -1 would
  // signal every process it may reach.
  ~BriefLock() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// Deleting sets MSG_DELETED and moves the counters, nothing else; it waits
// for a lock another program holds briefly.
TEST_F(QmsgJamTest, DeleteSetsTheFlagUnderTheLock) {
  for (const char* n : {"1", "2", "3"}) add("#C:\\TECH", kEcho, n);
  JamBytes before = JamBytes::read(box_.path("TECH"));
  RunResult r;
  {
    // The child ends after about 400 ms and frees the lock. The delete starts while it is held and
    // must wait for it, not fail.
    BriefLock lock(box_.path("TECH.jhr"), 400);
    // Without this check the delete could succeed with no lock in its way and the test would prove
    // nothing about waiting.
    ASSERT_TRUE(lock.locked());
    r = qmsg({"delete", "#C:\\TECH", "2"});
  }
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output + r.errors, "");
  JamBytes expect = before;
  uint32_t second = before.record(1).hdrOffset;
  // The whole attribute can be written out because an echomail added without attributes has only
  // the type bit set.
  JamBytes::patch32(&expect.jhr, second + kJhAttribute, JAM_MSG_TYPEECHO | JAM_MSG_DELETED);
  JamBytes::patch32(&expect.jhr, kJbActiveMsgs, 2);
  // Three adds and one delete make 4. Every other byte of the header file must equal the copy
  // taken before.
  JamBytes::patch32(&expect.jhr, kJbModCounter, 4);
  JamBytes after = JamBytes::read(box_.path("TECH"));
  EXPECT_EQ(after.jhr, expect.jhr);
  EXPECT_EQ(after.jdt, before.jdt);
  EXPECT_EQ(after.jdx, before.jdx);
  EXPECT_EQ(after.jlr, before.jlr);
  std::string list = qmsg({"list", "#C:\\TECH"}).output;
  // Skips the first line and takes the 4 characters "2", tab, "D", tab at the start of the second.
  EXPECT_EQ(list.substr(list.find('\n') + 1, 4), "2\tD\t");

  // Message 2 is already deleted and 4 lies past the last record; both get the same answer.
  for (const char* gone : {"2", "4"}) {
    RunResult again = qmsg({"delete", "#C:\\TECH", gone});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.errors, std::string("qmsg: cannot delete message ") + gone + " (no such message)\n");
  }
  // A refused delete must not move the counters either: ModCounter is still 4 and ActiveMsgs still
  // 2.
  EXPECT_EQ(JamBytes::read(box_.path("TECH")).jhr, expect.jhr);
  RunResult none = qmsg({"delete", "#C:\\NONE", "1"});
  EXPECT_EQ(none.exitCode, 1);
}

TEST_F(QmsgJamTest, CheckAcceptsWhatAddWrote) {
  for (const char* n : {"1", "2"}) add("#C:\\TECH", kEcho, n);
  RunResult r = qmsg({"check", "#C:\\TECH"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "no problems found in #C:\\TECH\n");
}

TEST_F(QmsgJamTest, BadInputAndBadBasesFailWithoutChangingAnything) {
  add("#C:\\TECH", kEcho, "1");
  JamBytes before = JamBytes::read(box_.path("TECH"));
  // The error is compared as a prefix only, so an entry without a final newline leaves the rest of
  // the message open.
  struct Case {
    const char* input;
    const char* error;
  };
  // An object with "subfields" is read in the dump's form and the others in the common form, so
  // both readers are covered. U+0100 is the first character that does not fit a byte, and the year
  // 2200 is beyond what 32-bit unsigned seconds from 1970 can hold.
  const Case cases[] = {
      {"not json", "qmsg: the input is no JSON object"},
      {"[1, 2]", "qmsg: the input is no JSON object\n"},
      {R"({"subfields": [["NOSUCH", "x"]]})",
       "qmsg: subfields: each must be [name or number, text of bytes up to U+00FF]: "
       "[\"NOSUCH\",\"x\"]\n"},
      {R"({"subfields": [["SUBJECT", "\u0100"]]})",
       "qmsg: subfields: each must be [name or number, text of bytes up to U+00FF]: "},
      {R"({"subfields": [], "written": [2200, 1, 1, 0, 0, 0]})",
       "qmsg: written: not [year, month, day, hour, minute, second] from 1970 to 2106\n"},
      {R"({"subfields": [], "attribute": -1})",
       "qmsg: attribute: not a number from 0 to 4294967295\n"},
      {R"({"subfields": {}})", "qmsg: subfields: not an array\n"},
      {R"({"from": 7})", "qmsg: from: not a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RunResult r = qmsg({"add", "#C:\\TECH"}, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors.substr(0, strlen(c.error)), c.error);
    EXPECT_EQ(r.output, "");
  }
  JamBytes after = JamBytes::read(box_.path("TECH"));
  EXPECT_EQ(after.jhr, before.jhr);
  EXPECT_EQ(after.jdx, before.jdx);
  EXPECT_EQ(after.jdt, before.jdt);

  // Long enough for a JAM base header but without its signature, so the base exists and still
  // cannot be opened.
  box_.write("BAD.jhr", std::string(1024, 'x'));
  box_.write("BAD.jdt", "");
  box_.write("BAD.jdx", "");
  RunResult r = qmsg({"add", "#C:\\BAD"}, kEcho);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "qmsg: cannot add to #C:\\BAD (the base is damaged)\n");
  // The damaged file must be left as it was, not replaced by a new base.
  EXPECT_EQ(box_.read("BAD.jhr"), std::string(1024, 'x'));
  RunResult list = qmsg({"list", "#C:\\BAD"});
  EXPECT_EQ(list.exitCode, 1);
  EXPECT_EQ(list.errors, "qmsg: cannot open area #C:\\BAD (no JAM base header)\n");
  RunResult none = qmsg({"list", "#C:\\NONE"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.errors, "qmsg: cannot open area #C:\\NONE (no JAM base)\n");
  // Wrong usage gives 2, apart from the 1 of a command that ran and failed: no name after '#', a
  // message number that is no number, and arguments too many.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list", "#"}, {"dump", "#C:\\TECH", "x"},
                                             {"add", "#C:\\TECH", "1"}, {"check", "#C:\\TECH", "1"}}) {
    EXPECT_EQ(qmsg(args).exitCode, 2);
  }
}

}  // namespace
