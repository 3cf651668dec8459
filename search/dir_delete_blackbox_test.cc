// Black-box tests of the deletions a directory scan leaves to a thread of
// their own: another program changes queued messages while that thread is
// held (a test-build hook waits on a FIFO), and runs are killed at each of
// their writes, renames and unlinks. No message that was not deleted as it
// was examined is lost, and every deleted one has its extract block.
#include <fcntl.h>
#include <strings.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/blackbox.h"

using testing_support::canKillAtCalls;
using testing_support::crlf;
using testing_support::msgFile;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::runCountingCalls;
using testing_support::runKilledAtCall;
using testing_support::runTampered;
using testing_support::Sandbox;

namespace {

const char kGone[] = "it is gone or no longer the message examined";
// The threads a run deletes with at most, each with a folder of its own.
constexpr int kLanes = 2;

std::string header(int n) {
  return msgFile("Writer " + std::to_string(n % 17), "All", "Message " + std::to_string(n),
                 "05 Jan 93  14:22:10");
}

// Every fifth message is deleted (and extracted first); every third is
// extracted elsewhere.
std::string message(int n) {
  std::string text = header(n) + "Text of message " + std::to_string(n) + ".\r";
  if (n % 3 == 0) text += "Something about alpha.\r";
  if (n % 5 == 0) text += "A beta line to delete.\r";
  return text;
}

const char kConfig[] =
    "netarea C:\\AREA\n"
    "M \"alpha\" C:\\OUT\\ALPHA.TXT\n"
    "MD \"beta\" C:\\OUT\\BETA.TXT\n";

using Files = std::map<std::string, std::string>;

// Another program, on a thread of its own: once a run held by the test
// hook waits on the FIFO at `fifo` (a minute at most), it makes `change`,
// sets `*held` and lets the run go on.
std::thread changeWhileHeld(const std::string& fifo, bool* held, std::function<void()> change) {
  return std::thread([fifo, held, change = std::move(change)] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    *held = true;
    change();
    ::close(fd);
  });
}

// Whether the extracts hold the block of message `n` (its subject line is
// padded with blanks).
bool hasBlock(const std::string& extracts, int n) {
  const std::string line = "Subject: Message " + std::to_string(n);
  for (size_t at = extracts.find(line); at != std::string::npos; at = extracts.find(line, at + 1)) {
    char after = at + line.size() < extracts.size() ? extracts[at + line.size()] : 0;
    if (after == ' ' || after == '\r') return true;
  }
  return false;
}

// The "!Could not delete" lines of a run's console output, in order.
std::vector<std::string> failedLines(const std::string& output) {
  std::vector<std::string> lines;
  const std::string mark = " QUAR Could not delete ";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    size_t at = line.find(mark);
    if (!line.empty() && line[0] == '!' && at != std::string::npos) {
      lines.push_back(line.substr(at + mark.size()));
    }
    start = end + 1;
  }
  return lines;
}

class DeletionBehindTheScan : public ::testing::TestWithParam<int> {
 protected:
  void makeArea(int count) {
    std::filesystem::remove_all(box.path("AREA"));
    std::filesystem::remove_all(box.path("OUT"));
    box.makeDir("AREA");
    box.makeDir("OUT");
    for (int n = 1; n <= count; ++n) box.write(name(n), message(n));
    box.write("QUARLO.CFG", crlf(kConfig));
  }
  static std::string name(int n) { return "AREA/" + std::to_string(n) + ".msg"; }

  // The area's files, and those of the folders a run keeps files aside in
  // ("folder/name"); a folder left empty counts as nothing.
  Files area() const {
    Files files;
    for (const auto& e : std::filesystem::directory_iterator(box.path("AREA"))) {
      const std::string name = e.path().filename().string();
      if (!e.is_directory()) {
        files[name] = box.read("AREA/" + name);
        continue;
      }
      for (const auto& inner : std::filesystem::directory_iterator(e.path())) {
        const std::string file = name + "/" + inner.path().filename().string();
        files[file] = box.read("AREA/" + file);
      }
    }
    return files;
  }
  // An extract file, whatever case its name was given.
  std::string extracts(const char* file) const {
    for (const auto& e : std::filesystem::directory_iterator(box.path("OUT"))) {
      if (strcasecmp(e.path().filename().c_str(), file) == 0) {
        return box.read("OUT/" + e.path().filename().string());
      }
    }
    return "";
  }

  // After a killed run of makeArea(count): every message it did not delete
  // is there as it was, every one it deleted has its block, and beside them
  // is at most the file each lane was deleting, moved aside (into the
  // lane's own folder), as it was read and with its block. The places
  // holding one.
  size_t expectNothingLostByTheKill(int count) {
    Files left = area();
    const std::string blocks = extracts("BETA.TXT");
    for (int n = 1; n <= count; ++n) {
      const std::string file = std::to_string(n) + ".msg";
      if (left.count(file) != 0) {
        EXPECT_EQ(left[file], message(n)) << n;
      } else {
        EXPECT_EQ(n % 5, 0) << n << " was never to be deleted";
        EXPECT_TRUE(hasBlock(blocks, n)) << n << " gone without its block";
      }
      left.erase(file);
    }
    std::map<std::string, int> asideIn;
    for (const auto& entry : left) ++asideIn[entry.first.substr(0, entry.first.find('/'))];
    EXPECT_LE(asideIn.size(), size_t(kLanes));
    for (const auto& [place, files] : asideIn) EXPECT_EQ(files, 1) << place;
    for (const auto& [file, bytes] : left) {
      EXPECT_EQ(file.rfind(".quarlo-", 0), 0u) << file;
      int n = std::stoi(bytes.substr(72 + 8));
      EXPECT_EQ(bytes, message(n));
      EXPECT_TRUE(hasBlock(blocks, n)) << n;
    }
    return asideIn.size();
  }
  // A run after a killed one finishes the work: what was left aside comes
  // back and is deleted again, and nothing stays aside.
  void expectAnotherRunToFinish(int count) {
    RunResult again = run();
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(failedLines(again.output).empty()) << again.output;
    for (int n = 5; n <= count; n += 5) {
      EXPECT_FALSE(box.exists(name(n))) << n;
      EXPECT_TRUE(hasBlock(extracts("BETA.TXT"), n)) << n;
    }
    EXPECT_EQ(entriesAside(), std::vector<std::string>{});
  }
  // The names in the area that deletions put files aside under.
  std::vector<std::string> entriesAside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(box.path("AREA"))) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".quarlo-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  RunResult run(const std::vector<std::string>& env = {}) const {
    std::vector<std::string> all = {"QUARLO_READERS=" + std::to_string(GetParam())};
    all.insert(all.end(), env.begin(), env.end());
    return box.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}, all);
  }

  Sandbox box;
};

// Every deletion is queued and the scan is over before the held thread goes
// on with message 300; meanwhile another program extends 300 itself,
// rewrites 305 in place with as many bytes, replaces 310, makes 315
// read-only and deletes 320. The changed files stay as it left them, the rest
// is deleted, and the failures are told at the end of the area, in order.
TEST_P(DeletionBehindTheScan, FilesChangedWhileTheirDeletionWaitsStay) {
#ifndef QUARLO_TEST_HOOKS
  GTEST_SKIP() << "built without test hooks";
#endif
  const int kMessages = 400;
  makeArea(kMessages);
  // The alpha matches logged, for where the failures come.
  box.write("QUARLO.CFG",
            crlf("netarea C:\\AREA\nML \"alpha\" C:\\OUT\\ALPHA.TXT\nMD \"beta\" C:\\OUT\\BETA.TXT\n"));
  std::string fifo = box.path("pause.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool paused = false;
  std::thread changer = changeWhileHeld(fifo, &paused, [&] {
    box.write(name(300), message(300) + "Later words.\r");
    std::string rewritten = message(305);
    rewritten[190] = 't';
    FILE* f = std::fopen(box.path(name(305)).c_str(), "r+b");
    std::fwrite(rewritten.data(), 1, rewritten.size(), f);
    std::fclose(f);
    box.write("AREA/new.tmp", header(310) + "Another text.\r");
    std::filesystem::rename(box.path("AREA/new.tmp"), box.path(name(310)));
    chmod(box.path(name(315)).c_str(), 0444);
    std::filesystem::remove(box.path(name(320)));
  });
  RunResult r = run({"QUARLO_TEST_DELETE_PAUSE=300:" + fifo});
  changer.join();
  std::filesystem::remove(fifo);
  ASSERT_TRUE(paused);
  ASSERT_EQ(r.exitCode, 0) << r.output;

  Files left = area();
  for (int n = 1; n <= kMessages; ++n) {
    SCOPED_TRACE(n);
    const std::string file = std::to_string(n) + ".msg";
    if (n == 300) {
      EXPECT_EQ(left[file], message(300) + "Later words.\r");
    } else if (n == 305) {
      EXPECT_EQ(left[file].substr(190, 4), "text");
    } else if (n == 310) {
      EXPECT_EQ(left[file], header(310) + "Another text.\r");
    } else if (n % 5 == 0) {
      EXPECT_EQ(left.count(file), 0u);
    } else {
      EXPECT_EQ(left[file], message(n));
    }
    if (n % 5 == 0) {
      EXPECT_TRUE(hasBlock(extracts("BETA.TXT"), n));
    }
  }
  EXPECT_EQ(left.size(), size_t(kMessages - kMessages / 5 + 3)) << "nothing else is left";
  EXPECT_EQ(failedLines(r.output),
            (std::vector<std::string>{"msg#300: " + std::string(kGone), "msg#305: " + std::string(kGone),
                                      "msg#310: " + std::string(kGone),
                                      "msg#320: " + std::string(kGone)}));
  // Told once the area's last message was examined: after the line logged
  // for 399, before the run's end line.
  const size_t last = r.output.find("QUAR Found in #399");
  const size_t first = r.output.find("QUAR Could not delete msg#300");
  ASSERT_NE(last, std::string::npos) << r.output;
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(last, first) << r.output;
  EXPECT_LT(first, r.output.find("QUAR end,")) << r.output;
}

// A run killed at each of its extract writes, renames and unlinks in turn:
// every message it did not delete is there as it was, every one it deleted
// has its block or is aside, one in each lane's folder at most, as it was
// read; and a run after it finishes the work.
TEST_P(DeletionBehindTheScan, KilledAtEachStepLosesNothing) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to stop a run at a step";
  const int kMessages = 60;
  const char kSteps[] = "pwrite64,write,renameat2,rename,unlinkat,unlink";
  const std::vector<std::string> readers = {"QUARLO_READERS=" + std::to_string(GetParam())};
  makeArea(kMessages);
  int steps = 0;
  RunResult counted =
      runCountingCalls(box, kSteps, quarloBinary(), {"/CC:\\QUARLO.CFG"}, readers, &steps);
  ASSERT_EQ(counted.exitCode, 0) << counted.output << counted.errors;
  ASSERT_GT(steps, 2 * (kMessages / 5));

  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " of " + std::to_string(steps));
    makeArea(kMessages);
    RunResult killed =
        runKilledAtCall(box, kSteps, k, quarloBinary(), {"/CC:\\QUARLO.CFG"}, readers);
    if (killed.exitCode == 0) break;  // past the last step of this run
    expectNothingLostByTheKill(kMessages);
    expectAnotherRunToFinish(kMessages);
    if (HasFailure()) break;
  }
}

// Both lanes (as a rule) with a file aside when the run is killed: the
// tracer holds the first unlink it sees for a second and kills the run at
// the next, by then the other lane's (or the same lane's next, the other
// still held). Each folder keeps its file, as it was read and with its
// block.
TEST_P(DeletionBehindTheScan, KilledWithAFileAsideInEachLaneLosesNothing) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to stop a run at a step";
  const int kMessages = 60;
  makeArea(kMessages);
  RunResult killed =
      runTampered(box,
                  {"-e", "inject=unlinkat:delay_enter=1000000:when=1", "-e",
                   "inject=unlinkat:signal=KILL:when=2"},
                  quarloBinary(), {"/CC:\\QUARLO.CFG"},
                  {"QUARLO_READERS=" + std::to_string(GetParam())});
  ASSERT_NE(killed.exitCode, 0) << killed.output << killed.errors;
  EXPECT_GE(expectNothingLostByTheKill(kMessages), 1u) << "killed while deleting";
  expectAnotherRunToFinish(kMessages);
}

// Another program rewrites the one message to delete while its deletion
// waits, and the run is killed as it moves the changed file back from
// aside: the message no rule saw is out of the area. The next run puts it
// back under the top free number, its own 5, where it stays (it no longer
// matches), and nothing is left aside.
TEST_P(DeletionBehindTheScan, AChangedFileAKilledRunLeftAsideComesBack) {
#ifndef QUARLO_TEST_HOOKS
  GTEST_SKIP() << "built without test hooks";
#endif
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to stop a run at a step";
  const int kMessages = 9;  // 5 alone is deleted
  makeArea(kMessages);
  const std::string changed = header(5) + "Rewritten by another program.\r";
  const std::string fifo = box.path("pause.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool paused = false;
  std::thread changer = changeWhileHeld(fifo, &paused, [&] { box.write(name(5), changed); });
  // The move aside is the run's first rename, the move back its second.
  RunResult killed = runTampered(
      box, {"-e", "trace=renameat2", "-e", "inject=renameat2:signal=KILL:when=2"}, quarloBinary(),
      {"/CC:\\QUARLO.CFG"},
      {"QUARLO_READERS=" + std::to_string(GetParam()), "QUARLO_TEST_DELETE_PAUSE=5:" + fifo});
  changer.join();
  std::filesystem::remove(fifo);
  ASSERT_TRUE(paused);
  ASSERT_NE(killed.exitCode, 0) << killed.output << killed.errors;
  Files left = area();
  EXPECT_EQ(left.count("5.msg"), 0u);
  size_t asideChanged = 0;
  for (const auto& [file, bytes] : left) {
    asideChanged += file.rfind(".quarlo-", 0) == 0 && bytes == changed;
  }
  ASSERT_EQ(asideChanged, 1u) << "killed with the changed file aside";

  RunResult again = run();
  ASSERT_EQ(again.exitCode, 0) << again.output;
  Files want;
  for (int n = 1; n <= kMessages; ++n) {
    if (n != 5) want[std::to_string(n) + ".msg"] = message(n);
  }
  want["5.msg"] = changed;
  EXPECT_EQ(area(), want);
  EXPECT_EQ(entriesAside(), std::vector<std::string>{});
  EXPECT_TRUE(hasBlock(extracts("BETA.TXT"), 5)) << "examined as it was, before the change";
}

// A deleted message's block is on the disk, not only with the system, before
// its file goes: a power cut after the deletion would otherwise lose it.
// Traced, the run forces the extract before its first unlink; and where
// forcing fails (an injected EIO), no message is deleted, each is told, and
// the run ends as a full disk does.
TEST_P(DeletionBehindTheScan, TheExtractReachesTheDiskBeforeItsMessageGoes) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to watch and fail the forces";
  const int kMessages = 30;
  makeArea(kMessages);
  const std::string trace = box.path("trace.txt");
  RunResult traced = runTampered(box, {"-o", trace, "-e", "trace=fdatasync,fsync,unlinkat"},
                                 quarloBinary(), {"/CC:\\QUARLO.CFG"},
                                 {"QUARLO_READERS=" + std::to_string(GetParam())});
  ASSERT_EQ(traced.exitCode, 0) << traced.output << traced.errors;
  const std::string calls = box.read("trace.txt");
  const size_t firstUnlink = calls.find("unlinkat(");
  ASSERT_NE(firstUnlink, std::string::npos) << calls;
  EXPECT_LT(calls.find("fdatasync("), firstUnlink) << calls;
  for (int n = 5; n <= kMessages; n += 5) {
    EXPECT_FALSE(box.exists(name(n))) << n;
    EXPECT_TRUE(hasBlock(extracts("BETA.TXT"), n)) << n;
  }

  makeArea(kMessages);
  RunResult failed = runTampered(box, {"-e", "inject=fdatasync:error=EIO"}, quarloBinary(),
                                 {"/CC:\\QUARLO.CFG"},
                                 {"QUARLO_READERS=" + std::to_string(GetParam())});
  EXPECT_EQ(failed.exitCode, 4) << failed.output << failed.errors;
  EXPECT_NE(failed.output.find(" QUAR Disk full?"), std::string::npos) << failed.output;
  std::vector<std::string> told;
  for (int n = 5; n <= kMessages; n += 5) told.push_back("msg#" + std::to_string(n) + ": disk full");
  EXPECT_EQ(failedLines(failed.output), told);
  Files want;
  for (int n = 1; n <= kMessages; ++n) want[std::to_string(n) + ".msg"] = message(n);
  EXPECT_EQ(area(), want);
}

// A run that deletes nothing forces nothing, however many extract files its
// areas write and close: what an area wrote guards no later area's
// deletions. Forty areas of one matching message, each with its own
// extract; then one more area deletes its message and forces once (its
// extract and the log).
TEST_P(DeletionBehindTheScan, ExtractsOfAreasWithoutDeletionsAreNotForced) {
  if (!canKillAtCalls()) GTEST_SKIP() << "strace is needed to count the forces";
  std::string config;
  for (int k = 1; k <= 41; ++k) {
    const std::string area = "A" + std::to_string(k);
    box.makeDir(area);
    box.write(area + "/1.msg", message(3));
    config += "netarea C:\\" + area + "\n" + (k == 41 ? "MD" : "M") + " \"alpha\" C:\\OUT\\" +
              area + ".TXT\n\n";
  }
  box.makeDir("OUT");
  box.write("QUARLO.CFG", crlf(config));
  const std::string trace = box.path("trace.txt");
  RunResult r = runTampered(box, {"-o", trace, "-e", "trace=fdatasync"}, quarloBinary(),
                            {"/CC:\\QUARLO.CFG"}, {"QUARLO_READERS=" + std::to_string(GetParam())});
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  const std::string calls = box.read("trace.txt");
  size_t forces = 0;
  for (size_t at = calls.find("fdatasync("); at != std::string::npos;
       at = calls.find("fdatasync(", at + 1)) {
    ++forces;
  }
  // The last area's extract, and the log its lines went to.
  EXPECT_GE(forces, 1u) << calls;
  EXPECT_LE(forces, 2u) << calls;
  EXPECT_FALSE(box.exists("A41/1.msg"));
  EXPECT_TRUE(box.exists("A40/1.msg"));
}

INSTANTIATE_TEST_SUITE_P(Readers, DeletionBehindTheScan, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "readers" + std::to_string(info.param);
                         });

}  // namespace
