// A JAM base under deleting runs, through the built programs: a run killed at
// each of its writes in turn. Every message no rule deleted must stay byte
// for byte as it was, none may be flagged without its extract block, the
// counters may lag the flags but never run ahead of them, and the base must
// check clean, also after the next run finished the work.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "msgbase/jam.h"
#include "msgbase/jam_format.h"
#include "msgbase/jam_test_util.h"
#include "testing/blackbox.h"

namespace {

using jam_testing::Builder;
using jam_testing::echo;
using jam_testing::get32;
using testing_support::canKillAtCalls;
using testing_support::crlf;
using testing_support::qmsgBinary;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::runCountingCalls;
using testing_support::runKilledAtCall;
using testing_support::Sandbox;

const char kConfig[] =
    "echoarea #C:\\JAM\\TECH\n"
    "SDL \"spam\" C:\\OUT\\SPAM.TXT\n";

class JamSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.makeDir("JAM");
    box_.makeDir("OUT");
    box_.write("QUARLO.CFG", crlf(kConfig));
  }

  // Message i (from 1) is "spam i" when i is a multiple of three, else "keep i".
  static std::string subject(size_t i) {
    return (i % 3 == 0 ? "spam " : "keep ") + std::to_string(i);
  }

  void store() {
    for (const auto& [name, bytes] : built_.files("JAM/TECH")) box_.write(name, bytes);
  }

  // The extract file, whatever case its name was given.
  std::string extracts() const {
    for (const auto& e : std::filesystem::directory_iterator(box_.path("OUT"))) {
      if (strcasecmp(e.path().filename().c_str(), "SPAM.TXT") == 0) {
        return box_.read("OUT/" + e.path().filename().string());
      }
    }
    return "";
  }
  void removeExtracts() const {
    for (const auto& e : std::filesystem::directory_iterator(box_.path("OUT"))) {
      std::filesystem::remove(e.path());
    }
  }
  // The subject line of a block is padded with blanks.
  static bool hasBlock(const std::string& extracts, const std::string& subject) {
    const std::string line = "Subject: " + subject;
    for (size_t at = extracts.find(line); at != std::string::npos;
         at = extracts.find(line, at + 1)) {
      char after = at + line.size() < extracts.size() ? extracts[at + line.size()] : 0;
      if (after == ' ' || after == '\r') return true;
    }
    return false;
  }

  // Checks the base against the one built: the text, index and last-read
  // files unchanged; in the header file only spam flagged and the two
  // counters moved, together, by no more than the flags. Every flagged
  // message has its block in `blocks`. Returns the flags set, and in
  // `*uncounted` how many of them the counters miss.
  size_t checkBase(const std::string& blocks, uint32_t* uncounted) {
    EXPECT_EQ(box_.read("JAM/TECH.jdt"), built_.jdt);
    EXPECT_EQ(box_.read("JAM/TECH.jdx"), built_.jdx);
    EXPECT_EQ(box_.read("JAM/TECH.jlr"), built_.jlr);
    const std::string jhr = box_.read("JAM/TECH.jhr");
    EXPECT_EQ(jhr.size(), built_.jhr.size());
    if (jhr.size() != built_.jhr.size()) return 0;
    std::string expect = built_.jhr;
    size_t flagged = 0;
    for (size_t i = 1; i <= kMessages; ++i) {
      const size_t word = built_.headerAt(i - 1) + kJhAttribute;
      const uint32_t now = get32(jhr, word);
      if (now == get32(built_.jhr, word)) continue;
      EXPECT_EQ(i % 3, 0u) << "a kept message was changed: " << subject(i);
      EXPECT_EQ(now, get32(built_.jhr, word) | JAM_MSG_DELETED) << subject(i);
      EXPECT_TRUE(hasBlock(blocks, subject(i))) << subject(i) << " flagged without its block";
      expect.replace(word, 4, jhr, word, 4);
      ++flagged;
    }
    expect.replace(kJbModCounter, 8, jhr, kJbModCounter, 8);
    EXPECT_TRUE(jhr == expect) << "bytes changed beside the flags and the counters";
    const uint32_t counted = built_.base().activeMsgs - get32(jhr, kJbActiveMsgs);
    EXPECT_EQ(get32(jhr, kJbModCounter) - built_.base().modCounter, counted);
    EXPECT_LE(counted, flagged) << "a live message counted as deleted";
    *uncounted = uint32_t(flagged) - counted;
    return flagged;
  }

  // More deletions than go into one write of the counters.
  static constexpr size_t kMessages = 3 * (kJamFlagsPerCount + 2);

  Sandbox box_;
  Builder built_;
};

TEST_F(JamSafetyTest, ADeletionRunKilledAtEachWriteLosesNothing) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to stop a run at a write";
  for (size_t i = 1; i <= kMessages; ++i) {
    built_.add(echo("Writer", "All", subject(i), "Body of " + subject(i) + "\r",
                    "2:250/1 " + std::to_string(i)));
  }
  built_.jlr = std::string(16, '\x5a');
  store();

  // The writes of a whole run: the extract blocks, the flags and the counters.
  int writes = 0;
  RunResult counted =
      runCountingCalls(box_, "pwrite64", quarloBinary(), {"/CC:\\QUARLO.CFG"}, {}, &writes);
  ASSERT_EQ(counted.exitCode, 0) << counted.output << counted.errors;
  uint32_t uncounted = 0;
  ASSERT_EQ(checkBase(extracts(), &uncounted), kMessages / 3);
  ASSERT_EQ(uncounted, 0u);
  ASSERT_GT(writes, int(kMessages / 3));

  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(writes));
    store();
    removeExtracts();
    RunResult killed = runKilledAtCall(box_, "pwrite64", k, quarloBinary(), {"/CC:\\QUARLO.CFG"});
    EXPECT_NE(killed.exitCode, 0);
    checkBase(extracts(), &uncounted);
    EXPECT_LE(uncounted, kJamFlagsPerCount);
    RunResult checked = box_.run(qmsgBinary(), {"check", "#C:\\JAM\\TECH"});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;

    // The next run deletes the rest; the blocks of the killed run stay.
    RunResult again = box_.run(quarloBinary(), {"/CC:\\QUARLO.CFG"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(("\n" + again.output).find("\n!"), std::string::npos) << again.output;
    uint32_t missed = 0;
    EXPECT_EQ(checkBase(extracts(), &missed), kMessages / 3);
    EXPECT_EQ(missed, uncounted);
    checked = box_.run(qmsgBinary(), {"check", "#C:\\JAM\\TECH"});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    if (HasFailure()) break;
  }
}

}  // namespace
