// Black-box tests of whole runs on JAM areas: the quarlo binary on bases
// built byte by byte from the format's encoders, with the extract files, the
// log lines and every byte of the four files checked afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "msgbase/jam.h"
#include "msgbase/jam_check.h"
#include "msgbase/jam_format.h"
#include "msgbase/jam_test_util.h"
#include "msgbase/jam_write.h"
#include "platform/drives.h"
#include "testing/blackbox.h"

using jam_testing::Builder;
using jam_testing::echo;
using jam_testing::get32;
using jam_testing::Message;
using jam_testing::put32;
using testing_support::crlf;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

namespace fs = std::filesystem;


const std::string kDivider(79, '-');

// Seconds of a wall-clock time, as JAM stores them.
uint32_t at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  CalendarTime t{};
  t.year = year - 1900;
  t.mon = month - 1;
  t.mday = day;
  t.hour = hour;
  t.min = minute;
  t.sec = second;
  return jamSecondsFromCalendar(t);
}

std::string pad(const std::string& s, size_t width) {
  return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}

// A block as an area without description writes it, on disk.
std::string plainBlock(const std::string& from, const std::string& attributes,
                       const std::string& to, const std::string& date,
                       const std::string& subject, const std::string& body) {
  return crlf("From:    " + pad(from, 38) + " " + attributes + "\n" + "To:      " + pad(to, 38) +
              " " + date + "\n" + "Subject: " + subject + "\n\n" + body + kDivider + "\n\n");
}

std::set<int> foundNumbers(const std::string& output) {
  std::set<int> out;
  static const std::regex found("Found in #([0-9]+):");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), found);
       it != std::sregex_iterator(); ++it) {
    out.insert(std::stoi((*it)[1]));
  }
  return out;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

// Status lines of the console output with status character `status` and
// text `text` ("! 20 Dec 09:23:14 QUAR text").
size_t statusLines(const std::string& output, char status, const std::string& text) {
  size_t n = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const std::string tail = " QUAR " + text;
    if (line.size() > tail.size() && line[0] == status &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

// A child process that holds the byte-0 lock of a file, as a tosser does
// while it writes, until it is killed or `holdFor` has passed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& hostPath,
                      std::chrono::milliseconds holdFor = std::chrono::hours(1)) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = ::open(hostPath.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      usleep(useconds_t(holdFor.count()) * 1000);
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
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

class JamRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.makeDir("JAM");
    box.makeDir("OUT");
  }

  void store(const Builder& b, const std::string& base = "JAM/TECH") {
    for (const auto& [name, bytes] : b.files(base)) box.write(name, bytes);
  }
  std::map<std::string, std::string> base(const std::string& name = "JAM/TECH") {
    std::map<std::string, std::string> out;
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) out[ext] = box.read(name + ext);
    return out;
  }

  RunResult run(const std::string& config, const std::vector<std::string>& options = {}) {
    box.write("QUARLO.CFG", crlf(config));
    std::vector<std::string> args = {"/CC:\\QUARLO.CFG"};
    args.insert(args.end(), options.begin(), options.end());
    return box.run(quarloBinary(), args);
  }

  // A run with the process clock stopped at `when`; nothing where the clock
  // cannot be set from outside (no faketime, or the sanitizer build, whose
  // start-up and the preloaded library can deadlock each other).
  std::optional<RunResult> runAt(const std::string& when, const std::string& config,
                                 const std::vector<std::string>& options = {}) {
    std::vector<std::string> clock = testing_support::fakedClock(when);
    if (clock.empty()) return std::nullopt;
    box.write("QUARLO.CFG", crlf(config));
    std::vector<std::string> args = {"/CC:\\QUARLO.CFG"};
    args.insert(args.end(), options.begin(), options.end());
    return box.run(quarloBinary(), args, clock);
  }

  std::optional<std::string> extract(const std::string& name) {
    for (const auto& e : fs::directory_iterator(box.path("OUT"))) {
      std::string file = e.path().filename().string();
      if (strcasecmp(file.c_str(), name.c_str()) == 0) return box.read("OUT/" + file);
    }
    return std::nullopt;
  }

  Sandbox box;
};

TEST_F(JamRunTest, BothExtractLayoutsByteForByte) {
  Builder net;
  Message m;
  m.attribute = JAM_MSG_TYPENET | JAM_MSG_PRIVATE | JAM_MSG_CRASH | JAM_MSG_LOCAL |
                JAM_MSG_DIRECT;
  m.subfields = {{JAM_SF_OADDRESS, "2:250/10.3@fidonet"},
                 {JAM_SF_DADDRESS, "1:229/426"},
                 {JAM_SF_DADDRESS, "3:633/1"},
                 {JAM_SF_MSGID, "2:250/10.3 1"},
                 {JAM_SF_SENDERNAME, "Joe Sysop"},
                 {JAM_SF_RECEIVERNAME, "Mary Point"},
                 {JAM_SF_SUBJECT, "Meeting"},
                 {JAM_SF_FTSKLUDGE, "TZUTC: 0100"}};
  m.text = std::string("Hello Mary,\r\rSee you") + '\0' + "there.\r--- Ed\r * Origin: Here (2:250/10.3)\r";
  m.dateWritten = at(2025, 6, 17, 12, 34, 56);
  net.add(m);
  store(net, "JAM/NET");

  Builder tech(40);
  Message e = echo("Anna Writer", "All", "Quarterly report", "First\r\rSecond\r--- Ed\r",
                   "2:250/1 abc");
  e.attribute = JAM_MSG_TYPEECHO | JAM_MSG_SENT;
  e.dateWritten = at(2024, 1, 5, 14, 22, 10);
  tech.add(e);
  store(tech);

  RunResult r = run(
      "netarea #C:\\JAM\\NET\nF C:\\OUT\\NET.TXT\n\n"
      "echoarea #C:\\JAM\\TECH \"Tech talk\"\nSL \"quarterly\" C:\\OUT\\TECH.TXT\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(extract("NET.TXT").value_or("<none>"),
            plainBlock("Joe Sysop (2:250/10.3)", "Pvt Crash ", "Mary Point (1:229/426)",
                       "17 Jun 125 12:34:56", "Meeting",
                       "Hello Mary,\n\nSee you there.\n--- Ed\n * Origin: Here (2:250/10.3)\n\n\n"));
  EXPECT_EQ(extract("TECH.TXT").value_or("<none>"),
            crlf("From:    " + pad("Anna Writer", 38) + " Area: Tech talk\n" + "To:      " +
                 pad("All", 38) + "  5 Jan 124 14:22:10\n" + "Subject: " +
                 pad("Quarterly report", 39) + "Sent \n\n" + "First\n\nSecond\n--- Ed\n\n\n" +
                 kDivider + "\n\n"));
  EXPECT_EQ(count(r.output, " QUAR Found in #40: Quarterly\n"), 1u) << r.output;
  EXPECT_NE(r.output.find("Processing area #C:\\Jam\\Net"), std::string::npos) << r.output;
}

TEST_F(JamRunTest, SearchFamiliesAndAttributeMasks) {
  Builder b(100);
  Message report = echo("Joe Sysop", "Mary Point", "Quarterly report",
                        std::string("Sales went up") + '\0' + "and costs down\r", "2:250/1 1");
  report.subfields.push_back({JAM_SF_FTSKLUDGE, "CHRS: CP437 2"});
  report.attribute |= JAM_MSG_PRIVATE;
  b.add(report);                                             // 100
  b.addRecord(JamIndexRecord{kJamNone, kJamNone});           // 101: empty
  Message attach = echo("Fred", "Joe Sysop", "", "Here it is\r");
  attach.subfields.push_back({JAM_SF_ENCLOSEDFILE, "NODELIST.Z26"});
  attach.attribute |= JAM_MSG_FILEATTACH | JAM_MSG_CRASH;
  b.add(attach);                                             // 102
  Message gone = echo("Joe Sysop", "All", "Quarterly old", "old\r");
  gone.attribute |= JAM_MSG_DELETED;
  b.add(gone);                                               // 103: deleted
  Message plain = echo("Zed", "All", "Weather", "rain, then sun\r");
  plain.attribute = JAM_MSG_TYPEECHO | JAM_MSG_LOCKED | JAM_MSG_DIRECT;
  b.add(plain);                                              // 104
  store(b);

  struct Case {
    const char* group;
    std::set<int> found;
  };
  const Case cases[] = {
      {"SNL \"quarterly\"", {100}},
      {"SNL \"nodelist\"", {102}},  // the attached file's name is the subject
      {"TNL \"mary\"", {100}},
      {"TNL \"joe sysop\"", {100, 102}},
      {"TNL \"to: joe\"", {102}},
      {"MNL \"and costs\"", {100}},  // the text goes on after its NUL
      {"MNL \"MSGID\"", {}},         // kludges are not in the text
      {"MNL \"CHRS\"", {}},
      {"MNL \"SEEN-BY\"", {}},
      {"MNL \"250/1 2 3\"", {}},
      {"SNLR \"quarterly\"", {100}},
      {"MNL \"sun\" & \"rain\"", {104}},
      {"FNL&P", {100}},
      {"FNL&~P", {102, 104}},
      {"FNL|FC", {102}},
      {"FNL&L", {100, 102}},  // echo() marks its messages local
      // No JAM bit becomes bits 10, 13, 14 or 15: a mask asking for them
      // set never passes, one asking for them clear always does.
      {"FNL&U", {}},
      {"FNL&T", {}},
      {"FNL&A", {}},
      {"FNL&~U~T~A", {100, 102, 104}},
      {"FNL", {100, 102, 104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    RunResult r = run(std::string("echoarea #C:\\JAM\\TECH\n") + c.group + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(foundNumbers(r.output), c.found) << r.output;
  }
  // Stop: a group with X hides the message from the groups after it.
  RunResult r = run(
      "echoarea #C:\\JAM\\TECH\nSNLX \"quarterly\"\nFL C:\\OUT\\REST.TXT\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(count(r.output, "Found in #100"), 1u) << r.output;
  EXPECT_EQ(count(extract("REST.TXT").value_or(""), "Subject: "), 2u);
  EXPECT_EQ(base(), (std::map<std::string, std::string>{
                        {".jhr", b.jhr}, {".jdt", b.jdt}, {".jdx", b.jdx}, {".jlr", b.jlr}}));
}

TEST_F(JamRunTest, TodayAndYesterdayGoByTheProcessedDate) {
  struct Case {
    const char* now;
    uint32_t today, yesterday, neither;
  };
  const Case cases[] = {
      {"2024-03-01 10:00:00", at(2024, 3, 1, 0, 0, 1), at(2024, 2, 29, 23, 59, 59),
       at(2024, 2, 28, 12)},
      {"2025-01-01 00:30:00", at(2025, 1, 1, 0, 10), at(2024, 12, 31, 8), at(2025, 12, 31, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    Builder b;
    Message today = echo("A", "All", "today", "t\r");
    today.dateProcessed = c.today;
    today.dateWritten = c.yesterday;  // the date written does not count
    today.dateReceived = c.yesterday;
    Message yesterday = echo("A", "All", "yesterday", "y\r");
    yesterday.dateProcessed = c.yesterday;
    yesterday.dateWritten = c.today;
    yesterday.dateReceived = c.today;
    Message neither = echo("A", "All", "neither", "n\r");
    neither.dateProcessed = c.neither;
    neither.dateWritten = c.today;
    Message undated = echo("A", "All", "undated", "u\r");
    undated.dateProcessed = 0;
    undated.dateWritten = c.today;
    b.add(today);
    b.add(yesterday);
    b.add(neither);
    b.add(undated);
    store(b);
    const std::string config = "echoarea #C:\\JAM\\TECH\nFNL\n";
    std::optional<RunResult> r = runAt(c.now, config, {"/T"});
    if (!r) GTEST_SKIP() << "the clock cannot be set from outside here";
    ASSERT_EQ(r->exitCode, 0) << r->output;
    EXPECT_EQ(foundNumbers(r->output), std::set<int>{1}) << r->output;
    r = runAt(c.now, config, {"/Y"});
    ASSERT_EQ(r->exitCode, 0) << r->output;
    EXPECT_EQ(foundNumbers(r->output), std::set<int>{2}) << r->output;
  }
}

TEST_F(JamRunTest, DateDumpShowsWrittenProcessedAndTheDateText) {
  Builder b;
  Message m = echo("A", "All", "dated", "x\r");
  m.dateWritten = at(2025, 6, 17, 12, 34, 56);
  m.dateProcessed = at(2025, 6, 18, 7, 5, 9);
  m.dateReceived = at(2026, 1, 1);
  b.add(m);
  Message undated = echo("A", "All", "undated", "x\r");
  undated.dateWritten = 0;
  undated.dateProcessed = 0;
  b.add(undated);
  store(b);
  RunResult r = run("echoarea #C:\\JAM\\TECH\nS \"nothing\" C:\\OUT\\X.TXT\n", {"/D"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Msg #1   : Date written: 12:34:56  06-17-2025\n"
                          "           Date arrived: 07:05:08  06-18-2025\n"
                          "            ASCII stamp: 17 Jun 25  12:34:56\n\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Msg #2   : Date written: 00:00:00  01-01-1980\n"
                          "           Date arrived: 00:00:00  01-01-1980\n"
                          "            ASCII stamp: \n\n"),
            std::string::npos)
      << r.output;
}

class JamDeleteRunTest : public JamRunTest {
 protected:
  void build(size_t n, const std::vector<std::string>& subjects) {
    built = Builder();
    for (size_t i = 0; i < n; ++i) {
      built.add(echo("Sender", "All", subjects[i % subjects.size()],
                     "Text of " + subjects[i % subjects.size()] + "\r",
                     "2:250/1 " + std::to_string(i + 1)));
    }
    built.jlr = std::string(16, '\x11') + std::string(16, '\x22');
    store(built);
  }
  // The four files as built, with `deleted` (numbers) flagged and the
  // counters moved by as many.
  std::map<std::string, std::string> expected(const std::vector<uint32_t>& deleted) {
    std::string jhr = built.jhr;
    for (uint32_t n : deleted) {
      size_t at = built.headerAt(n - 1) + kJhAttribute;
      put32(&jhr, at, get32(jhr, at) | JAM_MSG_DELETED);
    }
    put32(&jhr, kJbModCounter, built.base().modCounter + uint32_t(deleted.size()));
    put32(&jhr, kJbActiveMsgs, built.base().activeMsgs - uint32_t(deleted.size()));
    return {{".jhr", jhr}, {".jdt", built.jdt}, {".jdx", built.jdx}, {".jlr", built.jlr}};
  }
  Builder built;
};

TEST_F(JamDeleteRunTest, DeletesByFlagAndChangesNothingElse) {
  build(6, {"keep one", "spam offer", "junk mail", "keep two", "spam again", "keep three"});
  RunResult r = run(
      "echoarea #C:\\JAM\\TECH\n"
      "SDL \"spam\" C:\\OUT\\SPAM.TXT\n"
      "SND \"junk\"\n"
      "S \"keep\" C:\\OUT\\KEEP.TXT\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(base(), expected({2, 3, 5}));
  EXPECT_EQ(count(r.output, "Found in #2: Spam (Deleted)\n"), 1u) << r.output;
  EXPECT_EQ(count(r.output, "Found in #5: Spam (Deleted)\n"), 1u) << r.output;
  EXPECT_EQ(count(r.output, "!"), 0u) << r.output;
  EXPECT_EQ(count(extract("SPAM.TXT").value_or(""), "Subject: spam"), 2u);
  EXPECT_EQ(count(extract("KEEP.TXT").value_or(""), "Subject: keep"), 3u);

  // The deleted messages are gone for the next run; the numbers stay.
  r = run("echoarea #C:\\JAM\\TECH\nFNL\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(foundNumbers(r.output), (std::set<int>{1, 4, 6})) << r.output;
}

TEST_F(JamDeleteRunTest, ManyDeletionsInOneRunShareLockPeriods) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 130; ++i) subjects.push_back(i % 3 == 1 ? "keep" : "spam");
  build(130, subjects);
  RunResult r = run("echoarea #C:\\JAM\\TECH\nSND \"spam\"\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<uint32_t> deleted;
  for (uint32_t n = 1; n <= 130; ++n) {
    if ((n - 1) % 3 != 1) deleted.push_back(n);
  }
  EXPECT_EQ(base(), expected(deleted));
}

// The flags of a period are written once what the run wrote (the extract
// blocks) was forced to the disk: traced, the force comes before the first
// flag; where it fails (an injected EIO), nothing is flagged, each message
// is told, and the run ends as on a full disk.
TEST_F(JamDeleteRunTest, TheExtractReachesTheDiskBeforeTheFlag) {
  if (!testing_support::canKillAtCalls()) GTEST_SKIP() << "strace is needed to fail the forces";
  build(6, {"keep one", "spam offer", "keep two", "spam again", "keep three", "spam more"});
  const char kConfig[] = "echoarea #C:\\JAM\\TECH\nSDL \"spam\" C:\\OUT\\SPAM.TXT\n";
  box.write("QUARLO.CFG", crlf(kConfig));
  const std::string trace = box.path("trace.txt");
  RunResult traced = testing_support::runTampered(
      box, {"-o", trace, "-e", "trace=fdatasync,pwrite64"}, quarloBinary(), {"/CC:\\QUARLO.CFG"},
      {});
  ASSERT_EQ(traced.exitCode, 0) << traced.output << traced.errors;
  EXPECT_EQ(base(), expected({2, 4, 6}));
  // The first flag: four bytes written in place into the header file.
  const std::string calls = box.read("trace.txt");
  const size_t flag = calls.find("\", 4, ");
  ASSERT_NE(flag, std::string::npos) << calls;
  EXPECT_LT(calls.find("fdatasync("), flag) << calls;

  store(built);
  fs::remove_all(box.path("OUT"));
  box.makeDir("OUT");
  RunResult failed = testing_support::runTampered(box, {"-e", "inject=fdatasync:error=EIO"},
                                                  quarloBinary(), {"/CC:\\QUARLO.CFG"}, {});
  EXPECT_EQ(failed.exitCode, 4) << failed.output << failed.errors;
  for (const char* line : {"Could not delete msg#2: disk full", "Could not delete msg#4: disk full",
                           "Could not delete msg#6: disk full", "Disk full?"}) {
    EXPECT_EQ(statusLines(failed.output, '!', line), 1u) << line << "\n" << failed.output;
  }
  EXPECT_EQ(base(), expected({}));
}

TEST_F(JamDeleteRunTest, ALockHeldTooLongLeavesTheMessageWithALogLine) {
  build(3, {"keep", "spam", "keep"});
  LockHolder holder(box.path("JAM/TECH.jhr"));
  ASSERT_TRUE(holder.locked());
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run("echoarea #C:\\JAM\\TECH\nSDL \"spam\" C:\\OUT\\SPAM.TXT\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(statusLines(r.output, '!', "Could not delete msg#2: another program kept the area locked"),
            1u)
      << r.output;
  EXPECT_EQ(base(), expected({}));
  // The extract was written all the same: the message is in both places.
  EXPECT_EQ(count(extract("SPAM.TXT").value_or(""), "Subject: spam"), 1u);
}

TEST_F(JamDeleteRunTest, ALockHeldBrieflyIsWaitedFor) {
  build(3, {"keep", "spam", "keep"});
  LockHolder holder(box.path("JAM/TECH.jhr"), std::chrono::milliseconds(1500));
  ASSERT_TRUE(holder.locked());
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run("echoarea #C:\\JAM\\TECH\nSND \"spam\"\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(count(r.output, "!"), 0u) << r.output;
  EXPECT_EQ(base(), expected({2}));
}

TEST_F(JamRunTest, DamagedMessagesAreSkippedAndTheRunGoesOn) {
  struct Damage {
    const char* name;
    std::function<void(Builder*, size_t record)> apply;
  };
  const Damage damages[] = {
      {"HdrOffset past the end",
       [](Builder* b, size_t i) { put32(&b->jdx, i * 8 + 4, 0x7FFFFFF0u); }},
      {"HdrOffset into the middle of a header",
       [](Builder* b, size_t i) { put32(&b->jdx, i * 8 + 4, b->headerAt(0) + 12); }},
      {"wrong signature", [](Builder* b, size_t i) { b->jhr[b->headerAt(i)] = 'X'; }},
      {"SubfieldLen overruns the file",
       [](Builder* b, size_t i) { put32(&b->jhr, b->headerAt(i) + kJhSubfieldLen, 0xFFFFFFFFu); }},
      {"a DatLen overruns SubfieldLen",
       [](Builder* b, size_t i) {
         put32(&b->jhr, b->headerAt(i) + kJamMsgHeaderSize + kJsDatLen, 0xFFFFFFF0u);
       }},
      {"text past .jdt",
       [](Builder* b, size_t i) { put32(&b->jhr, b->headerAt(i) + kJhTxtLen, 0x10000000u); }},
      {"a second record for one header",
       [](Builder* b, size_t i) { put32(&b->jdx, i * 8 + 4, b->headerAt(0)); }},
  };
  // One base with every damage, each on its own message between good ones.
  Builder b;
  b.add(echo("Good", "All", "good 1", "fine\r"));
  for (size_t i = 0; i < std::size(damages); ++i) {
    b.add(echo("Bad", "All", damages[i].name, "bad\r"));
    b.add(echo("Good", "All", "good " + std::to_string(i + 2), "fine\r"));
  }
  for (size_t i = 0; i < std::size(damages); ++i) damages[i].apply(&b, 1 + 2 * i);
  b.base().activeMsgs = 0xFFFFFFFFu;  // counters nobody may trust
  b.sync();
  store(b);
  // A second area after a base that cannot open at all.
  Builder broken;
  broken.add(echo("Good", "All", "never seen", "x\r"));
  broken.jhr[1] = 'X';
  store(broken, "JAM/BROKEN");
  Builder next;
  next.add(echo("Good", "All", "next area", "x\r"));
  store(next, "JAM/NEXT");

  RunResult r = run(
      "echoarea #C:\\JAM\\TECH\nFL C:\\OUT\\ALL.TXT\nFND\n\n"
      "echoarea #C:\\JAM\\BROKEN\nFL C:\\OUT\\BROKEN.TXT\n\n"
      "echoarea #C:\\JAM\\NEXT\nFL C:\\OUT\\NEXT.TXT\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::set<int> good;
  for (size_t i = 0; i <= std::size(damages); ++i) good.insert(int(1 + 2 * i));
  std::string all = extract("ALL.TXT").value_or("");
  EXPECT_EQ(count(all, "Subject: good"), good.size()) << all;
  EXPECT_EQ(count(all, "Subject: "), good.size()) << all;
  EXPECT_EQ(statusLines(r.output, '!', "Area #C:\\Jam\\Broken is not a readable JAM base; not searched"),
            1u)
      << r.output;
  EXPECT_FALSE(extract("BROKEN.TXT"));
  EXPECT_EQ(count(extract("NEXT.TXT").value_or(""), "Subject: next area"), 1u);
  // Only the good messages were deleted; the damaged ones are untouched.
  std::string jhr = b.jhr;
  for (int n : good) {
    size_t at = b.headerAt(size_t(n - 1)) + kJhAttribute;
    put32(&jhr, at, get32(jhr, at) | JAM_MSG_DELETED);
  }
  put32(&jhr, kJbModCounter, b.base().modCounter + uint32_t(good.size()));
  put32(&jhr, kJbActiveMsgs, 0xFFFFFFFFu - uint32_t(good.size()));
  EXPECT_EQ(box.read("JAM/TECH.jhr"), jhr);
  EXPECT_EQ(box.read("JAM/TECH.jdx"), b.jdx);
  EXPECT_EQ(box.read("JAM/TECH.jdt"), b.jdt);
}

TEST_F(JamRunTest, ConfigurationCarriesTheJamMark) {
  Builder b(7);
  b.add(echo("A", "All", "hello one", "x\r"));
  b.add(echo("A", "All", "hello two", "x\r"));
  store(b);
  box.makeDir("JAM/SUB");

  // The path is normalised behind the mark; a missing base is named.
  RunResult r = run(
      "echoarea #c:\\jam\\sub\\..\\tech \"Tech\"\nSNL \"hello\"\n\n"
      "area #C:\\JAM\\NONE\nFNL\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Processing area #C:\\Jam\\Tech\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Error!  Message area `#C:\\Jam\\None' does not exist!\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(foundNumbers(r.output), (std::set<int>{7, 8})) << r.output;

  // The four names match ignoring case, as every path does.
  for (const auto& [name, bytes] : b.files("JAM/Upper")) {
    std::string upper = name;
    for (size_t i = upper.size() - 3; i < upper.size(); ++i) upper[i] = char(toupper(upper[i]));
    box.write(upper, bytes);
  }
  r = run("echoarea #C:\\JAM\\UPPER\nSNL \"hello\"\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("does not exist"), std::string::npos) << r.output;
  EXPECT_EQ(foundNumbers(r.output), (std::set<int>{7, 8})) << r.output;

  // The minimum count compares with the highest number.
  r = run("echoarea #C:\\JAM\\TECH 9\nSNL \"hello\"\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Area skipped - Only 8 messages, 9 requested"), std::string::npos)
      << r.output;
  EXPECT_EQ(foundNumbers(r.output), std::set<int>{});

  // `all` blocks reach JAM areas; the compiled file keeps the mark.
  const std::string config =
      "all echoarea\nSNL \"two\"\n\n"
      "echoarea #C:\\JAM\\TECH 8\nSNL \"one\"\n";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    r = run(config, {"/P"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(foundNumbers(r.output), (std::set<int>{7, 8})) << r.output;
    EXPECT_NE(r.output.find("Processing area #C:\\Jam\\Tech\n"), std::string::npos) << r.output;
  }
}

TEST_F(JamRunTest, DateCodesInTheBasePath) {
  Builder b;
  b.add(echo("A", "All", "daily", "x\r"));
  store(b, "JAM/T241231");
  std::optional<RunResult> r =
      runAt("2024-12-31 10:00:00", "echoarea #C:\\JAM\\T%y%m%d\nSNL \"daily\"\n");
  if (!r) GTEST_SKIP() << "the clock cannot be set from outside here";
  ASSERT_EQ(r->exitCode, 0) << r->output;
  EXPECT_EQ(foundNumbers(r->output), std::set<int>{1}) << r->output;
}

// Subject and text of every message the library reads in the base, by
// number, from this process (drive C: mapped to the sandbox for the time).
std::map<uint32_t, std::pair<std::string, std::string>> readBase(const Sandbox& box,
                                                                 const char* dosBase) {
  std::map<uint32_t, std::pair<std::string, std::string>> out;
  setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
  platform::initDrives();
  MsgArea* area = areaOpen(dosBase, AO_EXISTING, AREA_JAM);
  if (area != nullptr) {
    for (uint64_t n = area->lowestNumber; n <= area->highestNumber; ++n) {
      MsgHandle* msg = area->ops.msgOpen(area, MO_READ, uint32_t(n));
      if (msg == nullptr) continue;
      MsgHeader h;
      area->ops.msgRead(msg, &h, 0, 0, nullptr, 0, nullptr);
      std::string text(area->ops.textLength(msg), '\0');
      int32_t got = area->ops.msgRead(msg, nullptr, 0, uint32_t(text.size()), text.data(), 0,
                                      nullptr);
      text.resize(got > 0 ? size_t(got) : 0);
      out[uint32_t(n)] = {h.subject, text};
      area->ops.msgClose(msg);
    }
    area->ops.areaClose(area);
  }
  unsetenv("QUARLO_DRIVE_C");
  platform::initDrives();
  return out;
}

// A tosser appends to the base while runs delete from it: every message no
// rule deleted is there afterwards, whole, and every one a rule asked for is
// gone.
TEST_F(JamRunTest, ATosserAppendingDuringTheRunsLosesNothing) {
  Builder b;
  for (int i = 0; i < 200; ++i) {
    const std::string subject = (i % 2 ? "keep " : "spam ") + std::to_string(i);
    b.add(echo("Early", "All", subject, "text of " + subject + "\r"));
  }
  store(b);
  constexpr int kLate = 300;
  pid_t tosser = fork();
  if (tosser == 0) {
    setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
    platform::initDrives();
    for (int i = 0; i < kLate; ++i) {
      const std::string subject = (i % 2 ? "keep late " : "spam late ") + std::to_string(i);
      JamNewMessage m;
      m.header.attribute = JAM_MSG_TYPEECHO;
      m.header.dateWritten = m.header.dateProcessed = at(2026, 12, 20, 9);
      m.subfields = {{JAM_SF_SENDERNAME, "Late"},
                     {JAM_SF_RECEIVERNAME, "All"},
                     {JAM_SF_SUBJECT, subject}};
      m.text = "text of " + subject + "\r";
      if (jamAppend("C:\\JAM\\TECH", false, {m}).error != JamAppendError::kNone) _exit(1);
      if (i % 20 == 0) usleep(2000);
    }
    _exit(0);
  }
  ASSERT_GT(tosser, 0);
  int runs = 0;
  int status = 0;
  bool done = false;
  while (!done || runs < 3) {
    RunResult r = run("echoarea #C:\\JAM\\TECH\nSND \"spam\"\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(count(r.output, "!"), 0u) << r.output;
    ++runs;
    if (!done && waitpid(tosser, &status, WNOHANG) == tosser) done = true;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One run after the tosser ended sees everything it wrote.
  RunResult r = run("echoarea #C:\\JAM\\TECH\nSND \"spam\"\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;

  auto messages = readBase(box, "C:\\JAM\\TECH");
  std::set<std::string> kept;
  for (const auto& [n, m] : messages) {
    EXPECT_EQ(m.first.rfind("keep", 0), 0u) << n << " " << m.first;
    EXPECT_EQ(m.second, "text of " + m.first + "\r") << n;
    kept.insert(m.first);
  }
  EXPECT_EQ(kept.size(), size_t(100 + kLate / 2));
  EXPECT_EQ(messages.size(), kept.size());
  std::string report, notes;
  setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
  platform::initDrives();
  EXPECT_EQ(checkJamBase("C:\\JAM\\TECH", &report, &notes), 0) << report;
  unsetenv("QUARLO_DRIVE_C");
  platform::initDrives();
  // The index holds every message once, in the order written.
  EXPECT_EQ(box.read("JAM/TECH.jdx").size(), size_t(200 + kLate) * kJamIndexRecordSize);
  // No kill: the counters are exact, however the runs' lock periods and
  // the appends fell between each other.
  const std::string jhr = box.read("JAM/TECH.jhr");
  EXPECT_EQ(get32(jhr, kJbActiveMsgs), uint32_t(kept.size()));
  EXPECT_EQ(get32(jhr, kJbModCounter), b.base().modCounter + kLate + (100 + kLate / 2));
}

// Runs killed at any moment of their deletions leave each message either
// alive or flagged, and every other byte as it was.
TEST_F(JamDeleteRunTest, KilledRunsLeaveEveryMessageAliveOrFlagged) {
  // Spam comes in runs of 60 with 240 kept messages between them, more than
  // kJamOpensPerLock: each run of spam is a lock period of its own, whose
  // flags are written as it ends. The flags thus reach the base in bursts
  // spread over the whole run, so that a kill between two bursts is likely.
  static_assert(240 > kJamOpensPerLock);
  auto isSpam = [](size_t i) { return i % 300 < 60; };
  constexpr uint32_t kSpam = 600;
  std::vector<std::string> subjects;
  for (size_t i = 0; i < 3000; ++i) subjects.push_back(isSpam(i) ? "spam" : "keep");
  build(3000, subjects);
  // How long a whole run takes here, on a copy: the kills fall across it.
  store(built, "JAM/COPY");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run("echoarea #C:\\JAM\\COPY\nSND \"spam\"\n").exitCode, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  box.write("QUARLO.CFG", crlf("echoarea #C:\\JAM\\TECH\nSND \"spam\"\n"));
  const std::string root = box.root();
  int interrupted = 0;
  uint32_t uncounted = 0;  // flags the counters missed after the kills so far
  // The deletions are a short stretch of a run, and where it falls moves
  // with the machine's load: the kills close in on it, moving later after a
  // kill that came before any deletion and earlier after a run that got
  // through all of them (the base is then built afresh), until a few kills
  // fell among the deletions.
  auto early = std::chrono::microseconds(0);
  auto late = whole;
  for (int attempt = 0; attempt < 48 && interrupted < 4; ++attempt) {
    // Every fourth kill anywhere in the window, the others in its middle.
    const auto delay = attempt % 4 == 3 ? early + (late - early) * ((attempt / 4) % 7 + 1) / 8
                                        : early + (late - early) / 2;
    SCOPED_TRACE(delay.count());
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(root.c_str()) != 0) _exit(127);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      setenv("QUARLO_DRIVE_C", root.c_str(), 1);
      execl(quarloBinary(), quarloBinary(), "/CC:\\QUARLO.CFG", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    usleep(useconds_t(delay.count()));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    const std::string jhr = box.read("JAM/TECH.jhr");
    ASSERT_EQ(jhr.size(), built.jhr.size());
    EXPECT_EQ(box.read("JAM/TECH.jdt"), built.jdt);
    EXPECT_EQ(box.read("JAM/TECH.jdx"), built.jdx);
    EXPECT_EQ(box.read("JAM/TECH.jlr"), built.jlr);
    // Byte for byte but the Attribute words of spam and the two counters.
    std::string expect = built.jhr;
    uint32_t flagged = 0;
    for (size_t i = 0; i < 3000; ++i) {
      const size_t word = built.headerAt(i) + kJhAttribute;
      const uint32_t now = get32(jhr, word);
      if (now != get32(built.jhr, word)) {
        ASSERT_TRUE(isSpam(i)) << "a kept message was flagged: " << i + 1;
        ASSERT_EQ(now, get32(built.jhr, word) | JAM_MSG_DELETED) << i + 1;
        put32(&expect, word, now);
        ++flagged;
      }
    }
    put32(&expect, kJbModCounter, get32(jhr, kJbModCounter));
    put32(&expect, kJbActiveMsgs, get32(jhr, kJbActiveMsgs));
    ASSERT_EQ(jhr, expect);
    // The counters move together and lag the flags: ActiveMsgs is never too
    // low, and each kill leaves at most kJamFlagsPerCount flags uncounted.
    const uint32_t counted = built.base().activeMsgs - get32(jhr, kJbActiveMsgs);
    EXPECT_EQ(get32(jhr, kJbModCounter) - built.base().modCounter, counted);
    EXPECT_LE(counted, flagged);
    EXPECT_LE(flagged - counted, uncounted + kJamFlagsPerCount) << counted << " " << flagged;
    uncounted = flagged - counted;
    if (flagged > 0 && flagged < kSpam) ++interrupted;
    if (flagged == 0) early = delay;
    if (flagged == kSpam) {
      late = delay;
      store(built);
      uncounted = 0;
    }
    // A window that closed up, or a run that took longer than the first:
    // open it out again.
    if (late - early < std::chrono::microseconds(200)) {
      early = early / 2;
      late = late + whole / 4;
    }
  }
  // At least one kill fell in the middle of the deletions.
  EXPECT_GT(interrupted, 0);
  RunResult r = run("echoarea #C:\\JAM\\TECH\nSND \"spam\"\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto messages = readBase(box, "C:\\JAM\\TECH");
  EXPECT_EQ(messages.size(), 3000u - kSpam);
  for (const auto& [n, m] : messages) EXPECT_EQ(m.first, "keep") << n;
}

}  // namespace
