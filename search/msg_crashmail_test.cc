// Black-box tests against a real tosser writing a *.msg area: crashmail
// tosses FTS-0001 packets into the directory while quarlo deletes from it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/blackbox.h"
#include "testing/crashmail_site.h"
#include "testing/fts_packet.h"

namespace {

namespace fs = std::filesystem;
using testing_support::canKillAtCalls;
using testing_support::CrashmailSite;
using testing_support::crlf;
using testing_support::echoBody;
using testing_support::PacketMessage;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::runKilledAtCall;
using testing_support::Sandbox;

// The steps a deleting run is killed at.
const char kSteps[] = "renameat2,rename,unlinkat,unlink";

// The subject of every message file in `dir`, by file name, and the names
// that are not message files.
struct Listing {
  std::map<std::string, std::string> subjects;
  std::vector<std::string> others;
};

// A local message written by a reader in the area, for crashmail to export:
// from 2:250/1, the Local flag set, and the kludge and origin lines echomail
// carries.
std::string localMessage(const std::string& subject) {
  std::string raw = testing_support::msgFile("Sysop", "All", subject, "17 Dec 26  22:10:00",
                                             "\x01MSGID: 2:250/1 " + subject + "\rhello there\r"
                                             "--- \r * Origin: here (2:250/1)\r");
  auto put16 = [&](size_t at, uint16_t value) {
    raw[at] = char(value & 0xFF);
    raw[at + 1] = char(value >> 8);
  };
  put16(168, 1);        // origNode
  put16(172, 250);      // origNet
  put16(174, 250);      // destNet
  put16(176, 2);        // destZone
  put16(178, 2);        // origZone
  put16(186, 0x0100);   // Local
  return raw;
}

bool sentFlag(const std::string& bytes) { return bytes.size() > 186 && (bytes[186] & 0x08); }

Listing listArea(const Sandbox& box, const std::string& dir) {
  Listing out;
  for (const auto& e : fs::directory_iterator(box.path(dir))) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > 4 && name.substr(name.size() - 4) == ".msg") {
      const std::string bytes = box.read(dir + "/" + name);
      const std::string field = bytes.size() >= 144 ? bytes.substr(72, 72) : "";
      out.subjects[name] = field.substr(0, field.find('\0'));
    } else {
      out.others.push_back(name);
    }
  }
  return out;
}

class MsgCrashmailTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!CrashmailSite::installed()) GTEST_SKIP() << "crashmail is not installed";
    site_.echoArea("TECH", "MSG/tech", "MSG");
    site_.badArea("JAM/bad");
  }

  std::vector<PacketMessage> packetOf(int p, int each) const {
    std::vector<PacketMessage> out;
    for (int i = 0; i < each; ++i) {
      const int n = p * each + i;
      PacketMessage m;
      m.orig = CrashmailSite::kLink;
      m.dest = CrashmailSite::kHere;
      m.dateText = "17 Dec 26  22:10:00";
      m.from = "Carl Weber";
      m.to = "All";
      m.subject = (n % 4 == 0 ? "spam " : "keep ") + std::to_string(n);
      m.body = echoBody("TECH", {"MSGID: 2:250/30 " + std::to_string(n)}, m.subject + " text\r",
                        "250/1 30", "250/30");
      out.push_back(m);
    }
    return out;
  }

  RunResult toss(int p, int each) {
    return site_.toss(CrashmailSite::packetFromLink(packetOf(p, each)));
  }

  std::vector<std::string> readers() const {
    return {"QUARLO_READERS=" + std::to_string(GetParam())};
  }
  RunResult quarlo() { return box_.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}, readers()); }

  Sandbox box_;
  CrashmailSite site_{box_};
};

// While crashmail tosses packet after packet (each numbered up from the
// highest file it finds, so that a top number quarlo has just emptied is
// soon taken again), quarlo runs one deleting run after another, every other
// one killed at one of its first moves or unlinks: every message stays whole
// and there once, the ones a rule deleted are gone, and nothing is left
// aside.
TEST_P(MsgCrashmailTest, TossingWhileQuarloDeletesLosesNothing) {
  constexpr int kPackets = 24;
  constexpr int kEach = 40;
  RunResult first = toss(0, kEach);
  ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
  // The tosses run in a child process: a thread would leave the runs'
  // fork-and-exec in a process with two threads, which the sanitizer
  // runtime does not survive.
  pid_t tosser = fork();
  if (tosser == 0) {
    for (int p = 1; p < kPackets; ++p) {
      if (toss(p, kEach).exitCode != 0) _exit(1);
    }
    _exit(0);
  }
  ASSERT_GT(tosser, 0);
  int status = 0;
  bool tossing = true;
  const std::string rules = "echoarea C:\\MSG\\TECH\nSDN \"spam\"\n";
  box_.write("QUARLO.CFG", crlf(rules));
  for (int run = 0; run < 200 && (run < 2 || tossing); ++run) {
    if (tossing && waitpid(tosser, &status, WNOHANG) == tosser) tossing = false;
    if (run % 2 == 1 && canKillAtCalls()) {
      runKilledAtCall(box_, kSteps, 1 + run / 2 % 5, quarloBinary(), {"/CC:\\QUARLO.CFG"},
                      readers());
      continue;
    }
    RunResult r = quarlo();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(("\n" + r.output).find("\n!"), std::string::npos) << r.output;
  }
  if (tossing) waitpid(tosser, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RunResult last = quarlo();
  ASSERT_EQ(last.exitCode, 0) << last.output;

  Listing area = listArea(box_, "MSG/tech");
  std::map<std::string, int> seen;
  for (const auto& [name, subject] : area.subjects) {
    ++seen[subject];
    if (subject.rfind("keep ", 0) == 0 || subject.rfind("spam ", 0) == 0) {
      EXPECT_NE(box_.read("MSG/tech/" + name).find(subject + " text\r"), std::string::npos)
          << name;
    }
  }
  for (int n = 0; n < kPackets * kEach; ++n) {
    const bool spam = n % 4 == 0;
    EXPECT_EQ(seen[(spam ? "spam " : "keep ") + std::to_string(n)], spam ? 0 : 1) << n;
  }
  EXPECT_TRUE(area.others.empty()) << area.others.front();
}

// crashmail numbers what it tosses from the highest file it found when it
// began, and opens each file with O_TRUNC. A message a killed run left aside
// goes back into the area while crashmail, having looked, waits before its
// first file: it goes back under a free number below the highest, which a
// tosser counting upwards does not write, and both it and crashmail's
// messages are there after.
TEST_P(MsgCrashmailTest, AMessagePutBackWhileCrashmailTossesIsNotOverwritten) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to hold crashmail";
  // crashmail writes "spam 0" to "keep 7" as 2.msg to 9.msg (1.msg is where
  // it would keep its mark); 5.msg is gone again.
  RunResult first = toss(0, 8);
  ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
  box_.remove("MSG/tech/5.msg");
  const std::string aside = "MSG/tech/.quarlo-2147483647-0.del";
  box_.makeDir(aside);
  box_.write(aside + "/0", testing_support::msgFile("Ann Lee", "All", "keep aside",
                                                    "17 Dec 26  22:10:00", "kept text\r"));
  pid_t tosser = fork();
  if (tosser == 0) {
    RunResult r = site_.toss(CrashmailSite::packetFromLink(packetOf(3, 3)), "",
                             {"-P", box_.path("MSG/tech/10.msg"), "-e",
                              "inject=openat:delay_enter=2000000:when=1"});
    _exit(r.exitCode == 0 ? 0 : 1);
  }
  ASSERT_GT(tosser, 0);
  usleep(500 * 1000);
  box_.write("QUARLO.CFG", crlf("echoarea C:\\MSG\\TECH\nSDN \"spam\"\n"));
  RunResult r = quarlo();
  int status = 0;
  waitpid(tosser, &status, 0);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The message put back took the free 5.msg; crashmail wrote 10.msg to
  // 12.msg as it meant to.
  Listing area = listArea(box_, "MSG/tech");
  EXPECT_EQ(area.subjects, (std::map<std::string, std::string>{{"3.msg", "keep 1"},
                                                               {"4.msg", "keep 2"},
                                                               {"5.msg", "keep aside"},
                                                               {"7.msg", "keep 5"},
                                                               {"8.msg", "keep 6"},
                                                               {"9.msg", "keep 7"},
                                                               {"10.msg", "keep 9"},
                                                               {"11.msg", "keep 10"},
                                                               {"12.msg", "keep 11"}}));
  EXPECT_NE(box_.read("MSG/tech/5.msg").find("kept text\r"), std::string::npos);
  EXPECT_TRUE(area.others.empty()) << area.others.front();
}

// crashmail exports the new local messages of a *.msg area by writing each
// one's header again in place, of the same length, with the Sent flag. A
// message quarlo examined and is to delete, rewritten so while its deletion
// waits (the test hook holds it), stays: that change was never examined. The
// next run examines it as it is now and deletes it.
TEST_P(MsgCrashmailTest, AMessageCrashmailExportsWhileItsDeletionWaitsStays) {
#ifndef QUARLO_TEST_HOOKS
  GTEST_SKIP() << "built without test hooks";
#endif
  const std::vector<std::string> subjects = {"keep a", "keep b", "keep c", "spam d", "keep e"};
  for (size_t i = 0; i < subjects.size(); ++i) {
    box_.write("MSG/tech/" + std::to_string(i + 2) + ".msg", localMessage(subjects[i]));
  }
  const std::string fifo = box_.path("pause.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // crashmail exports in a child process once the run waits before it
  // deletes 5.msg, and then lets it go on.
  pid_t exporter = fork();
  if (exporter == 0) {
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(10 * 1000);
    }
    if (fd < 0) _exit(2);
    const int exported = site_.scan("TECH").exitCode;
    ::close(fd);
    _exit(exported == 0 ? 0 : 1);
  }
  ASSERT_GT(exporter, 0);
  box_.write("QUARLO.CFG", crlf("echoarea C:\\MSG\\TECH\nSDN \"spam\"\n"));
  std::vector<std::string> env = readers();
  env.push_back("QUARLO_TEST_DELETE_PAUSE=5:" + fifo);
  RunResult held = box_.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}, env);
  int status = 0;
  waitpid(exporter, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "crashmail did not export";
  ASSERT_EQ(held.exitCode, 0) << held.output;
  EXPECT_NE(held.output.find("Could not delete msg#5"), std::string::npos) << held.output;

  Listing area = listArea(box_, "MSG/tech");
  std::map<std::string, std::string> all;
  for (size_t i = 0; i < subjects.size(); ++i) all[std::to_string(i + 2) + ".msg"] = subjects[i];
  EXPECT_EQ(area.subjects, all);
  for (const auto& [name, subject] : area.subjects) {
    EXPECT_TRUE(sentFlag(box_.read("MSG/tech/" + name))) << name << " was exported";
  }
  EXPECT_TRUE(area.others.empty()) << area.others.front();

  RunResult again = quarlo();
  ASSERT_EQ(again.exitCode, 0) << again.output;
  all.erase("5.msg");
  EXPECT_EQ(listArea(box_, "MSG/tech").subjects, all);
}

// crashmail writes a long message in pieces of 4 KB. Held after the first
// one (strace delays its second write), the file holds the header and the
// start of the text, and a run that extracts and deletes the message reads
// only that much. crashmail still has the file open for writing, so the
// message is not whole yet: it stays, and crashmail's later pieces reach it.
// The next run extracts it whole and deletes it.
TEST_P(MsgCrashmailTest, AMessageCrashmailIsStillWritingIsNotDeleted) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to hold crashmail";
  box_.makeDir("OUT");
  const std::string text = std::string(10000, 'x') + "\r";
  std::vector<PacketMessage> long_ = packetOf(0, 1);  // "spam 0"
  long_[0].body = echoBody("TECH", {"MSGID: 2:250/30 0"}, text, "250/1 30", "250/30");
  pid_t tosser = fork();
  if (tosser == 0) {
    RunResult r = site_.toss(CrashmailSite::packetFromLink(long_), "",
                             {"-P", box_.path("MSG/tech/2.msg"), "-e",
                              "inject=write:delay_enter=2000000:when=2"});
    _exit(r.exitCode == 0 ? 0 : 1);
  }
  ASSERT_GT(tosser, 0);
  const std::string file = "MSG/tech/2.msg";
  for (int i = 0; i < 1000 && !(box_.exists(file) && fs::file_size(box_.path(file)) > 0); ++i) {
    usleep(10 * 1000);
  }
  const auto piece = fs::file_size(box_.path(file));
  ASSERT_GT(piece, 190u) << "held after its first piece";
  ASSERT_LT(piece, text.size());
  box_.write("QUARLO.CFG", crlf("echoarea C:\\MSG\\TECH\nSD \"spam\" C:\\OUT\\SPAM.TXT\n"));
  RunResult held = quarlo();
  int status = 0;
  waitpid(tosser, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(held.exitCode, 0) << held.output;
  EXPECT_NE(held.output.find("Could not delete msg#2"), std::string::npos) << held.output;
  ASSERT_TRUE(box_.exists(file));
  EXPECT_NE(box_.read(file).find(text), std::string::npos) << "whole";
  auto xs = [&] {
    const std::string extracts = box_.read("OUT/Spam.Txt");
    return std::count(extracts.begin(), extracts.end(), 'x');
  };
  const auto before = xs();
  EXPECT_LT(before, 10000) << "only the start extracted";

  RunResult again = quarlo();
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_FALSE(box_.exists(file));
  EXPECT_EQ(xs() - before, 10000) << "extracted whole";
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, MsgCrashmailTest, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Off") : std::string("On");
                         });

}  // namespace
