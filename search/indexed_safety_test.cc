// An indexed base shared with other programs, through the built programs:
// a deleting run killed at each of its writes in turn, and tossers adding
// messages while Quarlo deletes. No message that no rule deleted may be
// lost, none may be deleted without its extract block, and the base must
// end sound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "msgbase/indexed_format.h"
#include "msgbase/indexed_test_util.h"
#include "platform/drives.h"
#include "support/coding.h"
#include "testing/blackbox.h"

namespace {

using testing_support::canKillAtCalls;
using testing_support::crlf;
using testing_support::qmsgBinary;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::runCountingCalls;
using testing_support::runKilledAtCall;
using testing_support::runOnFullDisk;
using testing_support::runTracingCalls;
using testing_support::runTampered;
using testing_support::Sandbox;

const char kBase[] = "$C:\\IDX\\TECH";
const char kConfig[] =
    "echoarea $C:\\IDX\\TECH \"Tech\"\n"
    "SDL \"spam\" C:\\OUT\\SPAM.TXT\n";

class IndexedSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.makeDir("IDX");
    box_.makeDir("OUT");
    box_.write("QUARLO.CFG", crlf(kConfig));
  }

  // Message i is "spam i" when i is a multiple of three, else "keep i".
  static std::string subject(int i) {
    return (i % 3 == 0 ? "spam " : "keep ") + std::to_string(i);
  }

  // A base of `count` messages, written in this process, message i with
  // the subject `name(i)`.
  void writeBase(int count, const std::function<std::string(int)>& name = subject) {
    setenv("QUARLO_DRIVE_C", box_.root().c_str(), 1);
    platform::initDrives();
    MsgArea* area = areaOpen(kBase + 1, AO_CREATE, AREA_INDEXED);
    ASSERT_NE(area, nullptr);
    for (int i = 1; i <= count; ++i) {
      MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
      ASSERT_NE(msg, nullptr);
      MsgHeader h;
      snprintf(h.fromName, sizeof h.fromName, "Writer");
      snprintf(h.toName, sizeof h.toName, "All");
      snprintf(h.subject, sizeof h.subject, "%s", name(i).c_str());
      std::string text = "Body of " + name(i) + "\r";
      text.push_back('\0');
      uint32_t n = uint32_t(text.size());
      ASSERT_EQ(area->ops.msgWrite(msg, 0, &h, text.data(), n, n, 0, nullptr), 0);
      area->ops.msgClose(msg);
    }
    ASSERT_EQ(area->ops.areaClose(area), 0);
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
  }

  RunResult quarlo() const { return box_.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}); }
  RunResult qmsg(const std::string& command) const {
    return box_.run(qmsgBinary(), {command, kBase});
  }

  // The subjects of the base, in number order, as qmsg lists them.
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    std::istringstream lines(qmsg("list").output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
      if (fields.size() >= 4) out.push_back(fields[3]);
    }
    return out;
  }

  // An extract file, whatever case its name was given.
  std::string extracts(const char* name = "SPAM.TXT") const {
    for (const auto& e : std::filesystem::directory_iterator(box_.path("OUT"))) {
      if (strcasecmp(e.path().filename().c_str(), name) == 0) {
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

  Sandbox box_;
};

TEST_F(IndexedSafetyTest, ADeletionRunKilledAtEachWriteLosesNothing) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to stop a run at a write";
  const int kMessages = 24;
  writeBase(kMessages);
  const std::string data = box_.read("IDX/TECH.ibd");
  const std::string index = box_.read("IDX/TECH.ibi");
  std::vector<std::string> keep;
  for (int i = 1; i <= kMessages; ++i) {
    if (i % 3 != 0) keep.push_back(subject(i));
  }

  // The writes of a whole run: the extract blocks and every change of the base.
  int writes = 0;
  RunResult counted =
      runCountingCalls(box_, "pwrite64", quarloBinary(), {"/CC:\\QUARLO.CFG"}, {}, &writes);
  ASSERT_EQ(counted.exitCode, 0) << counted.output << counted.errors;
  ASSERT_EQ(subjects(), keep);
  ASSERT_GT(writes, 8 + 1);

  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(writes));
    box_.write("IDX/TECH.ibd", data);
    box_.write("IDX/TECH.ibi", index);
    removeExtracts();
    RunResult killed = runKilledAtCall(box_, "pwrite64", k, quarloBinary(), {"/CC:\\QUARLO.CFG"});
    EXPECT_NE(killed.exitCode, 0);
    // What the kill left reads as the index has it: every message kept.
    std::vector<std::string> left = subjects();
    for (const std::string& s : keep) {
      EXPECT_EQ(std::count(left.begin(), left.end(), s), 1) << s;
    }
    const std::string blocks = extracts();
    for (const std::string& s : left) {
      EXPECT_TRUE(s.rfind("keep", 0) == 0 || s.rfind("spam", 0) == 0) << s;
    }
    for (int i = 3; i <= kMessages; i += 3) {
      bool there = std::count(left.begin(), left.end(), subject(i)) == 1;
      EXPECT_TRUE(there || hasBlock(blocks, subject(i))) << subject(i) << " gone without a block";
    }
    qmsg("check");
    RunResult repaired = qmsg("repair");
    EXPECT_EQ(repaired.exitCode, 0) << repaired.output << repaired.errors;
    RunResult checked = qmsg("check");
    EXPECT_EQ(checked.exitCode, 0) << checked.output << "repair said:\n" << repaired.output;
    RunResult again = quarlo();
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(again.output.find("!Could not delete"), std::string::npos) << again.output;
    EXPECT_EQ(subjects(), keep);
    const std::string all = extracts();
    for (int i = 3; i <= kMessages; i += 3) EXPECT_TRUE(hasBlock(all, subject(i))) << subject(i);
    checked = qmsg("check");
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    if (HasFailure()) break;
  }
}

// The index of a period goes to the disk while the message chain closes its
// gaps, on a thread of its own; no frame may go to the free chain before it
// is there. Read from the trace of a deleting run: every frame header
// written as free comes after the index was forced to the disk since it was
// last written.
// The blocks reach the disk before the base lets their messages go; where
// they cannot be forced there (an injected EIO), nothing is deleted and the
// run ends as a full disk does.
TEST_F(IndexedSafetyTest, NothingIsDeletedWhileItsBlockCannotReachTheDisk) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to fail the forces";
  writeBase(12);
  const std::vector<std::string> before = subjects();
  RunResult failed = runTampered(box_, {"-e", "inject=fdatasync:error=EIO"}, quarloBinary(),
                                 {"/CC:\\QUARLO.CFG"}, {});
  EXPECT_EQ(failed.exitCode, 4) << failed.output << failed.errors;
  EXPECT_NE(failed.output.find(" QUAR Disk full?"), std::string::npos) << failed.output;
  for (int i = 3; i <= 12; i += 3) {
    const std::string told = "Could not delete msg#" + std::to_string(i) + ": disk full";
    EXPECT_NE(failed.output.find(told), std::string::npos) << failed.output;
  }
  EXPECT_EQ(subjects(), before);
  EXPECT_EQ(qmsg("check").exitCode, 0);

  RunResult again = quarlo();
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(subjects().size(), 8u);
  for (int i = 3; i <= 12; i += 3) EXPECT_TRUE(hasBlock(extracts(), subject(i))) << i;
}

// A full disk while the walk goes on past a batch handed over to be forced:
// the batches are not applied, and every deletion they held is told.
TEST_F(IndexedSafetyTest, ARunEndingEarlyTellsTheDeletionsItsBatchesHeld) {
  const int count = 2400;  // more than one batch of deletions
  std::vector<indexed_testing::BaseMessage> messages;
  for (int i = 1; i <= count; ++i) {
    messages.push_back({"spam " + std::to_string(i), "Body of spam " + std::to_string(i) + "\r"});
  }
  std::string data;
  std::string index;
  indexed_testing::buildBase(messages, "C:\\IDX\\TECH", &data, &index);
  box_.write("IDX/TECH.ibd", data);
  box_.write("IDX/TECH.ibi", index);
  const std::vector<std::string> before = subjects();
  ASSERT_EQ(quarlo().exitCode, 0);
  const size_t whole = extracts().size();
  ASSERT_GT(whole, 0u);
  removeExtracts();
  box_.write("IDX/TECH.ibd", data);
  box_.write("IDX/TECH.ibi", index);

  // No file may grow past the blocks of about 2,150 messages.
  RunResult r = runOnFullDisk(box_, whole / count * 2150, quarloBinary(), {"/CC:\\QUARLO.CFG"});

  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_EQ(subjects(), before);
  EXPECT_EQ(qmsg("check").exitCode, 0);
  // Each message found for deletion but the last, whose block did not fit,
  // is told after the full disk.
  std::vector<int> found;
  std::set<int> told;
  const std::string foundMark = " QUAR Found in #";
  const std::string toldMark = " QUAR Could not delete msg#";
  const size_t full = r.output.find(" QUAR Disk full?");
  ASSERT_NE(full, std::string::npos) << r.output;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(foundMark);
    if (at != std::string::npos) found.push_back(atoi(line.c_str() + at + foundMark.size()));
    at = line.find(toldMark);
    if (at == std::string::npos) continue;
    EXPECT_NE(line.find(": the run ended before it"), std::string::npos) << line;
    told.insert(atoi(line.c_str() + at + toldMark.size()));
  }
  ASSERT_GT(found.size(), 2000u);
  EXPECT_EQ(told, std::set<int>(found.begin(), found.end() - 1));
  EXPECT_GT(r.output.find(toldMark), full);
}

// An index whose ids are out of order (damage): after each batch the walk
// goes on after the messages it examined, by its own count, and examines
// each message once.
TEST_F(IndexedSafetyTest, AWalkOverIdsOutOfOrderExaminesEachMessageOnce) {
  // Two batches and more of deletions, so that one is applied mid-walk.
  const int count = 4500;
  std::vector<indexed_testing::BaseMessage> messages;
  for (int i = 1; i <= count; ++i) {
    const std::string subject = (i % 9 == 0 ? "keep " : "spam ") + std::to_string(i);
    messages.push_back({subject, "Body of " + subject + "\r"});
  }
  std::string data;
  std::string index;
  indexed_testing::buildBase(messages, "C:\\IDX\\TECH", &data, &index);
  for (int r = 0; r < count; ++r) {
    encodeFixed32(reinterpret_cast<unsigned char*>(&index[r * kIndexRecordSize + kIrMessageId]),
                  uint32_t(count - r));
  }
  box_.write("IDX/TECH.ibd", data);
  box_.write("IDX/TECH.ibi", index);
  box_.write("QUARLO.CFG", crlf(std::string(kConfig) + "S \"keep\" C:\\OUT\\KEEP.TXT\n"));

  RunResult r = quarlo();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("!Could not delete"), std::string::npos) << r.output;
  const std::string spam = extracts();
  const std::string kept = extracts("KEEP.TXT");
  auto blocks = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("Subject: "); at != std::string::npos;
         at = text.find("Subject: ", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(blocks(spam), size_t(count - count / 9));
  EXPECT_EQ(blocks(kept), size_t(count / 9));
  const std::vector<std::string> left = subjects();
  EXPECT_EQ(left.size(), size_t(count / 9));
  for (const std::string& subject : left) EXPECT_EQ(subject.rfind("keep ", 0), 0u) << subject;
}

TEST_F(IndexedSafetyTest, FramesAreFreedOnlyOnceTheIndexIsOnTheDisk) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to trace a run";
  // One gap of eight: two joins, so that the frees come at once after them.
  writeBase(24, [](int i) { return (i > 8 && i <= 16 ? "spam " : "keep ") + std::to_string(i); });
  std::string trace;
  RunResult run = runTracingCalls(box_, "openat,fsync,pwrite64", quarloBinary(),
                                  {"/CC:\\QUARLO.CFG"}, {}, &trace);
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  std::map<int, std::string> files;   // descriptor -> extension, as opened
  std::map<std::string, int> pendingSync;  // thread -> descriptor of its fsync under way
  bool indexOnDisk = true;
  int freed = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // The thread's number, padded with blanks to a width of its own.
    std::istringstream words(line);
    std::string thread;
    std::string call;
    words >> thread >> std::ws;
    std::getline(words, call);
    auto result = [&]() {
      size_t at = call.rfind(") = ");
      return at == std::string::npos ? -1 : atoi(call.c_str() + at + 4);
    };
    if (call.rfind("openat(", 0) == 0) {
      // The name, byte by byte as \xHH.
      size_t from = call.find('"');
      size_t end = call.find('"', from + 1);
      std::string name;
      for (size_t at = from + 1; from != std::string::npos && at + 4 <= end; at += 4) {
        name.push_back(char(strtol(call.substr(at + 2, 2).c_str(), nullptr, 16)));
      }
      std::string extension = name.size() > 4 ? name.substr(name.size() - 4) : "";
      for (char& ch : extension) ch = char(tolower(ch));
      if (result() >= 0) files[result()] = extension;
    } else if (call.rfind("fsync(", 0) == 0) {
      int fd = atoi(call.c_str() + 6);
      if (call.find("<unfinished") != std::string::npos) {
        pendingSync[thread] = fd;
      } else if (files[fd] == ".ibi") {
        indexOnDisk = true;
      }
    } else if (call.rfind("<... fsync resumed>", 0) == 0) {
      if (files[pendingSync[thread]] == ".ibi") indexOnDisk = true;
    } else if (call.rfind("pwrite64(", 0) == 0) {
      int fd = atoi(call.c_str() + 9);
      if (files[fd] == ".ibi") indexOnDisk = false;
      // A frame header: 28 bytes, the frame type at byte 24.
      size_t quote = call.find('"');
      if (files[fd] != ".ibd" || quote == std::string::npos ||
          call.find("\", 28, ") == std::string::npos) {
        continue;
      }
      std::string type = call.substr(quote + 1 + 24 * 4, 8);
      if (type != "\\x01\\x00") continue;
      ++freed;
      EXPECT_TRUE(indexOnDisk) << "a frame freed before the index was on the disk: " << line;
    }
  }
  EXPECT_EQ(freed, 8);
  EXPECT_EQ(qmsg("check").exitCode, 0);
}

TEST_F(IndexedSafetyTest, TossersAddingWhileQuarloDeletesLoseNothing) {
  const int kMessages = 150;
  const int kWriters = 3;
  const int kAdds = 30;
  writeBase(kMessages);
  // Three tossers add messages, a third of them spam, while Quarlo runs over
  // and over deleting spam.
  std::string script =
      "for w in $(seq 1 " + std::to_string(kWriters) + "); do\n"
      "  ( for i in $(seq 1 " + std::to_string(kAdds) + "); do\n"
      "      if [ $((i % 3)) = 0 ]; then s=\"spam w$w-$i\"; else s=\"keep w$w-$i\"; fi\n"
      "      printf '{\"from\":\"Tosser\",\"to\":\"All\",\"subject\":\"%s\",\"text\":\"Body\"}' "
      "\"$s\" | \"$QMSG\" add \"$BASE\" >/dev/null || echo \"add failed: $s\"\n"
      "    done ) &\n"
      "done\n"
      "( for r in 1 2 3 4 5 6; do\n"
      "    \"$QUARLO\" '/CC:\\QUARLO.CFG' >>runs.txt || echo \"run $r failed\"\n"
      "  done ) &\n"
      "wait\n";
  RunResult r = box_.run("/bin/bash", {"-c", script},
                         {std::string("QMSG=") + qmsgBinary(),
                          std::string("QUARLO=") + quarloBinary(), std::string("BASE=") + kBase});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, "");
  const std::string runs = box_.read("runs.txt");
  EXPECT_EQ(runs.find("!Could not delete"), std::string::npos) << runs;

  RunResult checked = qmsg("check");
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  std::vector<std::string> left = subjects();
  std::multiset<std::string> present(left.begin(), left.end());
  const std::string blocks = extracts();
  std::vector<std::string> expected;
  for (int i = 1; i <= kMessages; ++i) expected.push_back(subject(i));
  for (int w = 1; w <= kWriters; ++w) {
    for (int i = 1; i <= kAdds; ++i) {
      expected.push_back((i % 3 == 0 ? "spam w" : "keep w") + std::to_string(w) + "-" +
                         std::to_string(i));
    }
  }
  for (const std::string& s : expected) {
    size_t n = present.count(s);
    if (s.rfind("keep", 0) == 0) {
      EXPECT_EQ(n, 1u) << s;
    } else {
      EXPECT_TRUE(n == 1 || (n == 0 && hasBlock(blocks, s))) << s << " x" << n;
    }
  }
  EXPECT_EQ(left.size() + 0, present.size());
  size_t known = 0;
  for (const std::string& s : expected) known += present.count(s);
  EXPECT_EQ(known, left.size()) << "messages nobody wrote";
  // Each tosser's messages keep their order among themselves.
  for (int w = 1; w <= kWriters; ++w) {
    int last = 0;
    for (const std::string& s : left) {
      std::string prefix = "w" + std::to_string(w) + "-";
      size_t at = s.find(prefix);
      if (at == std::string::npos) continue;
      int i = std::stoi(s.substr(at + prefix.size()));
      EXPECT_GT(i, last) << s;
      last = i;
    }
  }
}

}  // namespace
