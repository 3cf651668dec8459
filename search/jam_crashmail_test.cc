// Black-box tests against a real tosser: crashmail tosses FTS-0001 packets
// into JAM areas, and quarlo and qmsg work on what it wrote. The same mail
// kept as *.msg files is the yardstick for the extracts.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgbase/jam_format.h"
#include "testing/blackbox.h"
#include "testing/crashmail_site.h"
#include "testing/fts_packet.h"
#include "testing/jam_bytes.h"
#include "tools/message_json.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CrashmailSite;
using testing_support::crlf;
using testing_support::echoBody;
using testing_support::FtnAddress;
using testing_support::JamBytes;
using testing_support::PacketHeader;
using testing_support::PacketMessage;
using testing_support::RunResult;
using testing_support::Sandbox;

constexpr FtnAddress kLink = CrashmailSite::kLink;
constexpr FtnAddress kHere = CrashmailSite::kHere;
// What crashmail's clock reads while it tosses: every DateProcessed.
const char kTossTime[] = "2026-12-18 03:00:00";

std::vector<int> foundNumbers(const std::string& output) {
  std::vector<int> out;
  static const std::regex found("Found in #([0-9]+):");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), found);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// One message of the tests, in both of its forms: as it travels in a
// packet, and as qmsg writes it into a *.msg area.
struct Mail {
  PacketMessage packet;
  nlohmann::json msg;
};

Mail echoMail(const std::string& from, const std::string& to, const std::string& subject,
              const std::string& msgid, const std::string& text) {
  Mail m;
  m.packet.orig = kLink;
  m.packet.dest = kHere;
  m.packet.dateText = "17 Dec 26  22:10:00";
  m.packet.from = from;
  m.packet.to = to;
  m.packet.subject = subject;
  m.packet.body = echoBody("TECH", {"MSGID: " + msgid, "TZUTC: 0100"}, text, "250/1 30", "250/30");
  // crashmail stores tossed echomail as sent.
  m.msg = {{"attributes", 0x0008}, {"from", from}, {"to", to}, {"subject", subject},
           {"orig", "2:250/30"}, {"written", {2026, 12, 17, 22, 10, 0}},
           {"arrived", {2026, 12, 18, 3, 0, 0}}, {"dateText", "17 Dec 26  22:10:00"},
           {"control", "\x01MSGID: " + msgid + "\x01TZUTC: 0100"},
           // Kept as *.msg, the SEEN-BY lines would print in the extract; a
           // JAM base keeps them apart from the text.
           {"text", bytesToUtf8(text + "\x01PATH: 250/30 1\r")}};
  return m;
}

class JamCrashmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CrashmailSite::installed()) GTEST_SKIP() << "crashmail is not installed";
    box_.makeDir("OUT");
  }

  // The host names are case-sensitive: a base qmsg makes as C:\JAM\TECH is
  // JAM/TECH.jhr, while crashmail's configuration here names its bases in
  // lower case.
  void areas(const std::string& tech = "JAM/tech") {
    site_.echoArea("TECH", tech);
    site_.netmailArea("JAM/netmail");
    site_.badArea("JAM/bad");
  }

  void toss(const std::vector<PacketMessage>& messages) {
    PacketHeader h;
    h.orig = kLink;
    h.dest = kHere;
    h.year = 2026;
    h.month = 11;
    h.day = 17;
    RunResult r = site_.toss(testing_support::buildPacket(h, messages), kTossTime);
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  }

  RunResult quarlo(const std::string& config) {
    box_.write("QUARLO.CFG", crlf(config));
    return box_.run(testing_support::quarloBinary(), {"/CC:\\QUARLO.CFG"});
  }
  RunResult qmsg(const std::vector<std::string>& args, const std::string& input = "") {
    return box_.run(testing_support::qmsgBinary(), args, {}, input);
  }

  // The extract files of OUT, by upper-case name, and then OUT emptied.
  std::map<std::string, std::string> takeExtracts() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(box_.path("OUT"))) {
      std::string name = e.path().filename().string();
      for (char& c : name) c = char(toupper(static_cast<unsigned char>(c)));
      out[name] = box_.read("OUT/" + e.path().filename().string());
    }
    box_.remove("OUT");
    box_.makeDir("OUT");
    return out;
  }

  Sandbox box_;
  CrashmailSite site_{box_};
};

// The mail crashmail tossed is found and extracted exactly as the same mail
// kept in *.msg files, and deleted by flag with nothing else changed.
TEST_F(JamCrashmailTest, TossedMailIsFoundExtractedAndDeleted) {
  areas();
  std::vector<Mail> echo = {
      echoMail("Carl Weber", "All", "Modem speeds", "2:250/30 65a1b201",
               "My new modem connects at V.34 with the hub.\r\r--- Ed\r"
               " * Origin: Example BBS (2:250/30)\r"),
      echoMail("Rich Quick", "All", "Make MONEY fast", "2:250/30 00000001",
               "Send five dollars to ...\r"),
      echoMail("Dora Lane", "Sysop", "Noisy machine", "2:250/30 65a1b202",
               "The fan in the power supply\x8d is loud.\r--- Ed\r"
               " * Origin: Another BBS (2:250/30)\r"),
  };
  // Netmail from a point of another zone: INTL and FMPT carry the addresses.
  PacketMessage net;
  net.orig = FtnAddress{1, 123, 45, 0};
  net.dest = kHere;
  net.attributes = 0x0001 | 0x0002;  // private, crash
  net.dateText = "18 Dec 26  01:02:03";
  net.from = "Net Sender";
  net.to = "Test Sysop";
  net.subject = "Meeting";
  net.body = std::string("\x01INTL 2:250/1 1:123/45\r\x01") + "FMPT 3\r\x01MSGID: 1:123/45.3 abcd\r" +
             "Hello Sysop,\rsee you there.\r";
  nlohmann::json netMsg = {{"attributes", 0x0001 | 0x0002 | 0x0008}, {"from", "Net Sender"},
                           {"to", "Test Sysop"}, {"subject", "Meeting"},
                           {"orig", "1:123/45.3"}, {"dest", "2:250/1"},
                           {"written", {2026, 12, 18, 1, 2, 3}},
                           {"dateText", "18 Dec 26  01:02:03"},
                           {"control", "\x01MSGID: 1:123/45.3 abcd"},
                           {"text", "Hello Sysop,\rsee you there.\r"}};
  std::vector<PacketMessage> packet;
  for (const Mail& m : echo) packet.push_back(m.packet);
  packet.push_back(net);
  PacketMessage stray = echo[0].packet;
  stray.body = echoBody("NOSUCH", {}, "lost\r");
  packet.push_back(stray);
  toss(packet);

  box_.makeDir("MSG/TECH");
  box_.makeDir("MSG/NET");
  for (const Mail& m : echo) ASSERT_EQ(qmsg({"add", "C:\\MSG\\TECH"}, m.msg.dump()).exitCode, 0);
  ASSERT_EQ(qmsg({"add", "C:\\MSG\\NET"}, netMsg.dump()).exitCode, 0);

  const std::string rules =
      "SL \"modem\" C:\\OUT\\MODEM.TXT\n"
      "TL \"to: sysop\" C:\\OUT\\SYSOP.TXT\n"
      "ML \"power supply\" | \"dollars\" C:\\OUT\\TEXT.TXT\n";
  RunResult msgRun = quarlo("netarea C:\\MSG\\NET\nF C:\\OUT\\NET.TXT\n\n"
                            "echoarea C:\\MSG\\TECH \"Tech talk\"\n" + rules);
  ASSERT_EQ(msgRun.exitCode, 0) << msgRun.output;
  std::map<std::string, std::string> fromMsg = takeExtracts();
  RunResult jamRun = quarlo("netarea #C:\\JAM\\NETMAIL\nF C:\\OUT\\NET.TXT\n\n"
                            "echoarea #C:\\JAM\\TECH \"Tech talk\"\n" + rules +
                            "\nechoarea #C:\\JAM\\BAD\nF C:\\OUT\\BAD.TXT\n");
  ASSERT_EQ(jamRun.exitCode, 0) << jamRun.output;
  std::map<std::string, std::string> fromJam = takeExtracts();

  ASSERT_EQ(fromMsg.size(), 4u);
  for (const auto& [name, bytes] : fromMsg) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fromJam[name], bytes);
  }
  // The zone and point came through INTL and FMPT; crashmail adds Sent.
  const std::string netStart =
            crlf("From:    Net Sender (1:123/45.3)                Pvt Crash Sent \nTo:      "
                 "Test Sysop (2:250/1)");
  EXPECT_EQ(fromJam["NET.TXT"].substr(0, netStart.size()), netStart);
  EXPECT_EQ(foundNumbers(jamRun.output), foundNumbers(msgRun.output));
  // The BAD copy: its AREA line is skipped, crashmail's notes are text.
  EXPECT_NE(fromJam["BAD.TXT"].find(crlf("PKTORIG:2:250/30.0\nPKTDEST:2:250/1.0\nERROR:")),
            std::string::npos)
      << fromJam["BAD.TXT"];
  EXPECT_EQ(fromJam["BAD.TXT"].find("AREA:NOSUCH"), std::string::npos);

  for (const char* base : {"#C:\\JAM\\TECH", "#C:\\JAM\\NETMAIL", "#C:\\JAM\\BAD"}) {
    RunResult check = qmsg({"check", base});
    EXPECT_EQ(check.exitCode, 0) << base << "\n" << check.output;
  }

  // Deleting: the flag and the counters, not another byte of any file.
  JamBytes before = JamBytes::read(box_.path("JAM/tech"));
  RunResult del = quarlo("echoarea #C:\\JAM\\TECH\nSLDN \"money\"\n");
  ASSERT_EQ(del.exitCode, 0) << del.output;
  EXPECT_EQ(foundNumbers(del.output), std::vector<int>{2});
  JamBytes expect = before;
  const uint32_t at = before.record(1).hdrOffset + kJhAttribute;
  JamBytes::patch32(&expect.jhr, at, before.headerOf(1).attribute | JAM_MSG_DELETED);
  JamBytes::patch32(&expect.jhr, kJbActiveMsgs, before.baseHeader().activeMsgs - 1);
  JamBytes::patch32(&expect.jhr, kJbModCounter, before.baseHeader().modCounter + 1);
  JamBytes after = JamBytes::read(box_.path("JAM/tech"));
  EXPECT_EQ(after.jhr, expect.jhr);
  EXPECT_EQ(after.jdt, before.jdt);
  EXPECT_EQ(after.jdx, before.jdx);
  EXPECT_EQ(after.jlr, before.jlr);
  RunResult again = quarlo("echoarea #C:\\JAM\\TECH\nFLN\n");
  EXPECT_EQ(foundNumbers(again.output), (std::vector<int>{1, 3})) << again.output;

  // crashmail goes on tossing into the base after the deletion.
  toss({echoMail("Carl Weber", "All", "After", "2:250/30 77", "later\r").packet});
  RunResult last = quarlo("echoarea #C:\\JAM\\TECH\nFLN\n");
  EXPECT_EQ(foundNumbers(last.output), (std::vector<int>{1, 3, 4})) << last.output;
  EXPECT_EQ(qmsg({"check", "#C:\\JAM\\TECH"}).exitCode, 0);
}

// qmsg add and crashmail writing turn about into one base: every message is
// seen, in the order written.
TEST_F(JamCrashmailTest, QmsgAndCrashmailFillOneBase) {
  areas("JAM/TECH");
  auto qmsgAdd = [&](const std::string& subject) {
    nlohmann::json m = {{"from", "Local User"}, {"to", "All"}, {"subject", subject},
                        {"orig", "2:250/1"}, {"written", {2026, 12, 18, 9, 0, 0}},
                        {"arrived", {2026, 12, 18, 9, 0, 0}}, {"text", subject + " text\r"}};
    RunResult r = qmsg({"add", "#C:\\JAM\\TECH"}, m.dump());
    ASSERT_EQ(r.exitCode, 0) << r.errors;
  };
  auto tossOne = [&](const std::string& subject) {
    toss({echoMail("Carl Weber", "All", subject, "2:250/30 " + subject, subject + " text\r")
              .packet});
  };
  qmsgAdd("order 1");
  qmsgAdd("order 2");
  tossOne("order 3");
  tossOne("order 4");
  qmsgAdd("order 5");
  tossOne("order 6");
  RunResult r = quarlo("echoarea #C:\\JAM\\TECH\nSL \"order\" C:\\OUT\\ALL.TXT\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(foundNumbers(r.output), (std::vector<int>{1, 2, 3, 4, 5, 6})) << r.output;
  std::string all = takeExtracts()["ALL.TXT"];
  size_t pos = 0;
  for (int i = 1; i <= 6; ++i) {
    size_t next = all.find("Subject: order " + std::to_string(i), pos);
    ASSERT_NE(next, std::string::npos) << i;
    pos = next;
  }
  RunResult check = qmsg({"check", "#C:\\JAM\\TECH"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

// crashmail's 64-bit build garbles the base header's counters once they
// pass 127, and its CRCs throughout: the base still reads completely, qmsg
// check takes it as sound, and each real damage is still caught.
TEST_F(JamCrashmailTest, ABaseWithCrashmailsDefectsReadsCompletely) {
  areas();
  constexpr int kMessages = 140;
  std::vector<PacketMessage> batch;
  for (int i = 1; i <= kMessages; ++i) {
    batch.push_back(echoMail("Carl Weber", "All", "Item " + std::to_string(i),
                             "2:250/30 " + std::to_string(1000 + i),
                             "Body " + std::to_string(i) + "\r").packet);
    if (batch.size() == 70) {
      toss(batch);
      batch.clear();
    }
  }
  JamBytes b = JamBytes::read(box_.path("JAM/tech"));
  ASSERT_EQ(b.records(), size_t(kMessages));
  // The defects really show.
  EXPECT_NE(b.baseHeader().activeMsgs, uint32_t(kMessages));
  EXPECT_NE(b.baseHeader().modCounter, uint32_t(kMessages + 1));
  EXPECT_NE(b.record(0).userCrc, jamCrc("all"));

  RunResult r = quarlo("echoarea #C:\\JAM\\TECH\nSL \"item\" C:\\OUT\\ALL.TXT\n");
  ASSERT_EQ(r.exitCode, 0);
  std::vector<int> all;
  for (int i = 1; i <= kMessages; ++i) all.push_back(i);
  EXPECT_EQ(foundNumbers(r.output), all);
  std::string extract = takeExtracts()["ALL.TXT"];
  for (int i : {1, 128, 129, kMessages}) {
    EXPECT_NE(extract.find(crlf("Subject: Item " + std::to_string(i) + "\n\nBody " +
                                std::to_string(i) + "\n")),
              std::string::npos)
        << i;
  }
  RunResult check = qmsg({"check", "#C:\\JAM\\TECH"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("140 messages read whole and are not deleted"), std::string::npos)
      << check.output;

  struct Damage {
    const char* name;
    void (*apply)(JamBytes* b);
  };
  const Damage damages[] = {
      {"index record into the middle of a header",
       [](JamBytes* b) { JamBytes::patch32(&b->jdx, 8 * 5 + kJiHdrOffset, b->record(4).hdrOffset + 12); }},
      {"subfields overrun", [](JamBytes* b) {
         JamBytes::patch32(&b->jhr, b->record(7).hdrOffset + kJhSubfieldLen, 0x7FFFFFFF);
       }},
      {"text past the end", [](JamBytes* b) {
         JamBytes::patch32(&b->jhr, b->record(9).hdrOffset + kJhTxtOffset, uint32_t(b->jdt.size()));
       }},
      {"base signature", [](JamBytes* b) { b->jhr[0] = 'j'; }},
      {"partial index record", [](JamBytes* b) { b->jdx.push_back('\x01'); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    JamBytes damaged = b;
    d.apply(&damaged);
    damaged.write(box_.path("JAM/tech"));
    RunResult bad = qmsg({"check", "#C:\\JAM\\TECH"});
    EXPECT_EQ(bad.exitCode, 1) << bad.output;
    EXPECT_NE(bad.output.find("1 problem found in #C:\\JAM\\TECH"), std::string::npos)
        << bad.output;
  }
  b.write(box_.path("JAM/tech"));
}

// crashmail tosses into the base while quarlo deletes from it: both take
// the byte-0 lock of NAME.jhr, so every message stays whole, and exactly the
// ones a rule deleted are deleted.
TEST_F(JamCrashmailTest, TossingWhileQuarloDeletesLosesNothing) {
  areas();
  constexpr int kPackets = 6;
  constexpr int kEach = 60;
  auto packetOf = [](int p) {
    std::vector<PacketMessage> out;
    for (int i = 0; i < kEach; ++i) {
      int n = p * kEach + i;
      std::string subject = (n % 4 == 0 ? "spam " : "keep ") + std::to_string(n);
      out.push_back(echoMail("Carl Weber", "All", subject, "2:250/30 " + std::to_string(n),
                             subject + " text\r").packet);
    }
    return out;
  };
  toss(packetOf(0));
  // The tosses run in a child process: a thread would leave the runs'
  // fork-and-exec in a process with two threads, which the sanitizer
  // runtime does not survive.
  pid_t tosser = fork();
  if (tosser == 0) {
    for (int p = 1; p < kPackets; ++p) {
      RunResult r = site_.toss(CrashmailSite::packetFromLink(packetOf(p)), kTossTime);
      if (r.exitCode != 0) _exit(1);
    }
    _exit(0);
  }
  ASSERT_GT(tosser, 0);
  int status = 0;
  bool tossing = true;
  // Deleting runs one after another for as long as crashmail tosses.
  for (int run = 0; run < 100 && (run < 2 || tossing); ++run) {
    if (tossing && waitpid(tosser, &status, WNOHANG) == tosser) tossing = false;
    RunResult r = quarlo("echoarea #C:\\JAM\\TECH\nSDN \"spam\"\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(("\n" + r.output).find("\n!"), std::string::npos) << r.output;
  }
  if (tossing) waitpid(tosser, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RunResult last = quarlo("echoarea #C:\\JAM\\TECH\nSDN \"spam\"\n");
  ASSERT_EQ(last.exitCode, 0) << last.output;

  JamBytes b = JamBytes::read(box_.path("JAM/tech"));
  ASSERT_EQ(b.records(), size_t(kPackets * kEach));
  std::set<std::string> seen;
  for (size_t i = 0; i < b.records(); ++i) {
    JamMsgHeader h = b.headerOf(i);
    std::string subject;
    for (const auto& [id, data] : b.subfieldsOf(i)) {
      if (id == JAM_SF_SUBJECT) subject = data;
    }
    EXPECT_EQ(b.textOf(i), subject + " text\r");
    EXPECT_EQ((h.attribute & JAM_MSG_DELETED) != 0, subject.rfind("spam", 0) == 0) << subject;
    EXPECT_TRUE(seen.insert(subject).second) << subject;
  }
  EXPECT_EQ(seen.size(), size_t(kPackets * kEach));
  RunResult check = qmsg({"check", "#C:\\JAM\\TECH"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  RunResult kept = quarlo("echoarea #C:\\JAM\\TECH\nFLN\n");
  EXPECT_EQ(foundNumbers(kept.output).size(), size_t(kPackets * kEach * 3 / 4));
}

// What crashmail really stores, as far as the reader and the extracts rely
// on it; a changed tosser shows here first.
TEST_F(JamCrashmailTest, CrashmailsHabits) {
  areas();
  PacketMessage e = echoMail("Carl Weber", "All", "", "2:250/30 1", "").packet;
  e.body = echoBody("TECH", {"MSGID: 2:250/30 1", "REPLY: 2:250/20 2", "PID: Probe 1",
                             "TZUTC: 0100", "CHRS: CP437 2"},
                    "Line one\nLF only\r\nCRLF\rSEEN-BY: 250/7\rno final CR");
  PacketMessage n;
  n.orig = kLink;
  n.dest = kHere;
  n.attributes = 0x0100 | 0x0010;  // local, file attached
  n.dateText = "18 Dec 26  01:02:03";
  n.from = "Net Sender";
  n.to = "Test Sysop";
  n.subject = "FILE.ZIP";
  n.body = "\x01" "FMPT 3\r\x01" "TOPT 7\rno final CR";
  toss({e, n});

  JamBytes echo = JamBytes::read(box_.path("JAM/tech"));
  ASSERT_EQ(echo.records(), 1u);
  // LF bytes dropped; an echomail text gets no final CR.
  EXPECT_EQ(echo.textOf(0), "Line oneLF only\rCRLF\rno final CR");
  // No SUBJECT for an empty subject, OADDRESS 0:0/0 without an origin line;
  // kludges in order; a SEEN-BY line of the body in a SEENBY2D rebuilt with
  // the site's and the link's nodes; a PATH of the site's own.
  EXPECT_EQ(echo.subfieldsOf(0), (testing_support::JamSubfields{
                                     {JAM_SF_SENDERNAME, "Carl Weber"},
                                     {JAM_SF_RECEIVERNAME, "All"},
                                     {JAM_SF_OADDRESS, "0:0/0"},
                                     {JAM_SF_MSGID, "2:250/30 1"},
                                     {JAM_SF_REPLYID, "2:250/20 2"},
                                     {JAM_SF_PID, "Probe 1"},
                                     {JAM_SF_FTSKLUDGE, "TZUTC: 0100"},
                                     {JAM_SF_FTSKLUDGE, "CHRS: CP437 2"},
                                     {JAM_SF_SEENBY2D, "250/1 7 30"},
                                     {JAM_SF_PATH2D, "250/1"},
                                 }));
  JamMsgHeader h = echo.headerOf(0);
  EXPECT_EQ(h.attribute, JAM_MSG_TYPEECHO | JAM_MSG_SENT);
  EXPECT_EQ(h.dateReceived, 0u);
  EXPECT_EQ(h.dateWritten, 1797545400u);  // 17 Dec 26 22:10:00 as wall clock

  JamBytes net = JamBytes::read(box_.path("JAM/netmail"));
  ASSERT_EQ(net.records(), 1u);
  // A netmail text gets a final CR; FMPT and TOPT go into the addresses.
  EXPECT_EQ(net.textOf(0), "no final CR\r");
  EXPECT_EQ(net.subfieldsOf(0), (testing_support::JamSubfields{
                                    {JAM_SF_SENDERNAME, "Net Sender"},
                                    {JAM_SF_RECEIVERNAME, "Test Sysop"},
                                    {JAM_SF_SUBJECT, "FILE.ZIP"},
                                    {JAM_SF_OADDRESS, "2:250/30.3"},
                                    {JAM_SF_DADDRESS, "2:250/1.7"},
                                    {JAM_SF_ENCLOSEDFILE, "FILE.ZIP"},
                                }));
  // Local cleared, Sent set.
  EXPECT_EQ(net.headerOf(0).attribute, JAM_MSG_TYPENET | JAM_MSG_FILEATTACH | JAM_MSG_SENT);
}

}  // namespace
