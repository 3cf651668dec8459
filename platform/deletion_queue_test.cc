#include "platform/deletion_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

const char kRead[] = "the message as it was read";

// What another program does to "7.msg" after it was read and before its
// deletion is carried out, and what must become of it.
struct Change {
  const char* what;
  std::function<void(const TempDrive&)> apply;
  SafeDelete result;
  const char* left;  // what 7.msg holds afterwards; nullptr: no such file
};

void append(const TempDrive& drive, const char* text, const std::string& file = "7.msg") {
  FILE* f = std::fopen(drive.host("AREA/" + file).c_str(), "ab");
  std::fputs(text, f);
  std::fclose(f);
}

// Rewritten in place, same length: only the watch tells.
void rewrite(const TempDrive& drive, const char* text, const std::string& file = "7.msg") {
  FILE* f = std::fopen(drive.host("AREA/" + file).c_str(), "r+b");
  std::fputs(text, f);
  std::fclose(f);
}

// Rewritten in place, same length, through a second link to the file from
// another folder: no event of the area's watch names it.
void rewriteThroughLink(const TempDrive& drive, const char* text) {
  std::filesystem::create_directories(drive.host("ELSEWHERE"));
  const std::string link = drive.host("ELSEWHERE/7.msg");
  std::remove(link.c_str());
  std::filesystem::create_hard_link(drive.host("AREA/7.msg"), link);
  FILE* f = std::fopen(link.c_str(), "r+b");
  std::fputs(text, f);
  std::fclose(f);
}

void replace(const TempDrive& drive, const char* text, const std::string& file = "7.msg") {
  drive.put("AREA/new.tmp", text);
  std::filesystem::rename(drive.host("AREA/new.tmp"), drive.host("AREA/" + file));
}

// Polls `done` until it holds or `seconds` have passed: whether it held.
bool waitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#ifdef QUARLO_TEST_HOOKS
// The lanes' hook for one test; made before the queue, gone after it.
class LaneHook {
 public:
  explicit LaneHook(std::function<void(uint32_t id)> hook) {
    DeletionQueue::testBeforeDeletion = std::move(hook);
  }
  ~LaneHook() { DeletionQueue::testBeforeDeletion = nullptr; }
  LaneHook(const LaneHook&) = delete;
  LaneHook& operator=(const LaneHook&) = delete;
};

// Which thread took each deletion. An odd id is held until the next one was
// taken, which then only the other lane can have done: each pair of ids
// is carried out by both lanes at once.
class PairedLanes {
 public:
  void before(uint32_t id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taker_[id] = std::this_thread::get_id();
    }
    if (id % 2 == 1) {
      waitFor(
          [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return taker_.count(id + 1) != 0;
          },
          5);
    }
  }
  bool apart(uint32_t odd) {
    std::lock_guard<std::mutex> lock(mutex_);
    return taker_.count(odd) != 0 && taker_.count(odd + 1) != 0 && taker_[odd] != taker_[odd + 1];
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::thread::id> taker_;
};
#endif

const std::vector<Change>& changes() {
  static const std::vector<Change> table = {
      {"nothing", [](const TempDrive&) {}, SafeDelete::kDeleted, nullptr},
      {"extended", [](const TempDrive& d) { append(d, " and more"); }, SafeDelete::kChanged,
       "the message as it was read and more"},
      {"rewritten", [](const TempDrive& d) { rewrite(d, "THE"); }, SafeDelete::kChanged,
       "THE message as it was read"},
      {"replaced", [](const TempDrive& d) { replace(d, "another message"); },
       SafeDelete::kChanged, "another message"},
      {"replaced by its like", [](const TempDrive& d) { replace(d, kRead); },
       SafeDelete::kDeleted, nullptr},
      {"rewritten alike", [](const TempDrive& d) { rewrite(d, "the"); }, SafeDelete::kDeleted,
       nullptr},
      {"rewritten through a link from elsewhere",
       [](const TempDrive& d) { rewriteThroughLink(d, "THE"); }, SafeDelete::kChanged,
       "THE message as it was read"},
      {"made read-only", [](const TempDrive& d) { chmod(d.host("AREA/7.msg").c_str(), 0444); },
       SafeDelete::kDeleted, nullptr},
      {"deleted", [](const TempDrive& d) { std::remove(d.host("AREA/7.msg").c_str()); },
       SafeDelete::kMissing, nullptr},
  };
  return table;
}

class DeletionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.dir("AREA");
    dir_ = openDirectory("D:\\AREA");
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override { closeDirectory(dir_); }

  DeletionQueue::Deletion deletion(uint32_t id, const std::string& bytes, bool watched) const {
    DeletionQueue::Deletion d;
    d.id = id;
    d.names = {std::to_string(id) + ".msg", std::to_string(id) + ".MSG"};
    d.bytes.assign(bytes.data(), bytes.data() + bytes.size());
    d.readWatched = watched;
    d.freeName = [](std::string*) { return false; };
    return d;
  }
  // Deletions of 1 to `last`, each of "text <n>" read while watching.
  std::vector<DeletionQueue::Deletion> deletionsUpTo(uint32_t last) const {
    std::vector<DeletionQueue::Deletion> deletions;
    for (uint32_t n = 1; n <= last; ++n) {
      deletions.push_back(deletion(n, "text " + std::to_string(n), true));
    }
    return deletions;
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(drive_.host("AREA"))) {
      found.insert(e.path().filename().string());
    }
    return found;
  }
  // The names of the area's files, beside the folders of a queue at work.
  std::set<std::string> files() const {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(drive_.host("AREA"))) {
      if (!e.is_directory()) found.insert(e.path().filename().string());
    }
    return found;
  }

  // Hands `deletions` to `queue`, waits for them and ends the queue: their
  // outcomes.
  static std::vector<DeletionQueue::Outcome> carriedOut(
      std::unique_ptr<DeletionQueue> queue, std::vector<DeletionQueue::Deletion> deletions) {
    for (DeletionQueue::Deletion& d : deletions) queue->push(std::move(d));
    queue->finish();
    std::vector<DeletionQueue::Outcome> outcomes;
    queue->takeOutcomes(&outcomes);
    return outcomes;
  }
  static std::vector<DeletionQueue::Outcome> carriedOut(std::unique_ptr<DeletionQueue> queue,
                                                        DeletionQueue::Deletion one) {
    std::vector<DeletionQueue::Deletion> deletions;
    deletions.push_back(std::move(one));
    return carriedOut(std::move(queue), std::move(deletions));
  }

  // The folders the lanes of a queue keep aside in the area.
  std::set<std::string> foldersAside() const {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(drive_.host("AREA"))) {
      const std::string name = e.path().filename().string();
      if (e.is_directory() && name.rfind(".quarlo-", 0) == 0) found.insert(name);
    }
    return found;
  }

  // The name of the folder with number `n`, numbered as the `probed`
  // folders are, and the highest number among them.
  struct FolderNames {
    std::string prefix;
    unsigned last = 0;
    std::string operator()(unsigned n) const { return prefix + std::to_string(n) + ".del"; }
  };
  static FolderNames namesAfter(const std::set<std::string>& probed) {
    FolderNames names;
    for (const std::string& folder : probed) {
      const size_t dash = folder.rfind('-');
      names.prefix = folder.substr(0, dash + 1);
      names.last = std::max(names.last, unsigned(std::stoul(folder.substr(dash + 1))));
    }
    return names;
  }

  TempDrive drive_;
  int dir_ = -1;
};

// Each change made after the read: once while the watch ran from before the
// read, once for a read before the queue began (nothing to go by but the
// bytes). Either way a changed file stays as the other program left it.
TEST_F(DeletionQueueTest, AFileChangedAfterItsReadStays) {
  for (bool watched : {true, false}) {
    for (const Change& change : changes()) {
      SCOPED_TRACE(std::string(change.what) + (watched ? ", watched" : ", read before the watch"));
      drive_.put("AREA/7.msg", kRead);
      drive_.put("AREA/8.msg", "a neighbour");
      if (!watched) change.apply(drive_);
      std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
      ASSERT_NE(queue, nullptr);
      if (watched) change.apply(drive_);
      auto outcomes = carriedOut(std::move(queue), deletion(7, kRead, watched));
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].id, 7u);
      EXPECT_EQ(outcomes[0].result, change.result);
      std::set<std::string> expected = {"8.msg"};
      if (change.left != nullptr) {
        expected.insert("7.msg");
        EXPECT_EQ(drive_.get("AREA/7.msg"), change.left);
      }
      EXPECT_EQ(names(), expected) << "nothing left aside";
      EXPECT_EQ(drive_.get("AREA/8.msg"), "a neighbour");
      chmod(drive_.host("AREA/7.msg").c_str(), 0644);
      std::remove(drive_.host("AREA/7.msg").c_str());
    }
  }
}

// A file another program still holds open for writing may not be whole yet
// (a tosser writes a long message in pieces), even when it holds just what
// was read and no event names it: it stays until no one writes it.
TEST_F(DeletionQueueTest, AFileStillOpenForWritingStays) {
  drive_.put("AREA/7.msg", kRead);
  const int writer = ::open(drive_.host("AREA/7.msg").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  auto outcomes = carriedOut(DeletionQueue::start(dir_), deletion(7, kRead, true));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, SafeDelete::kChanged);
  EXPECT_EQ(names(), std::set<std::string>{"7.msg"}) << "back, nothing left aside";
  EXPECT_EQ(drive_.get("AREA/7.msg"), kRead);
  ::close(writer);
  outcomes = carriedOut(DeletionQueue::start(dir_), deletion(7, kRead, true));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, SafeDelete::kDeleted);
  EXPECT_EQ(names(), std::set<std::string>{});
}

// Many deletions in a row: their outcomes come back in order, a change to one
// of them (after the earlier ones were carried out) keeps only that one, and
// the other spelling of a name is found.
TEST_F(DeletionQueueTest, DeletionsAreCarriedOutInOrderBehindTheAsker) {
  std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
  ASSERT_NE(queue, nullptr);
  for (uint32_t n = 1; n <= 40; ++n) {
    drive_.put("AREA/" + std::to_string(n) + (n == 9 ? ".MSG" : ".msg"), "text " + std::to_string(n));
  }
  std::vector<DeletionQueue::Outcome> outcomes;
  for (uint32_t n = 1; n <= 40; ++n) {
    if (n == 30) {
      queue->finish();  // the first ones are done before 30 changes
      replace(drive_, "seven, new");
      drive_.put("AREA/30.msg", "text 30, longer now");
    }
    queue->push(deletion(n, "text " + std::to_string(n), true));
    queue->takeOutcomes(&outcomes);
  }
  queue->finish();
  queue->takeOutcomes(&outcomes);
  queue.reset();
  ASSERT_EQ(outcomes.size(), 40u);
  for (uint32_t n = 1; n <= 40; ++n) {
    EXPECT_EQ(outcomes[n - 1].id, n);
    EXPECT_EQ(outcomes[n - 1].result, n == 30 ? SafeDelete::kChanged : SafeDelete::kDeleted) << n;
  }
  // 7 was gone already: what was put under its name stays too.
  EXPECT_EQ(names(), (std::set<std::string>{"30.msg", "7.msg"}));
  EXPECT_EQ(drive_.get("AREA/30.msg"), "text 30, longer now");
}

// The watch's word spares the read-back: a file no event named since a read
// made while watching, of the length read, is taken as read. Told apart here
// by handing in other bytes of that length, which only a read-back sees.
TEST_F(DeletionQueueTest, TheWatchsWordSparesTheReadBack) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "read while watching" : "read before the watch");
    drive_.put("AREA/3.msg", "abc");
    std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
    ASSERT_NE(queue, nullptr);
    if (!queue->watching()) GTEST_SKIP() << "no watch on this filesystem";
    auto outcomes = carriedOut(std::move(queue), deletion(3, "xyz", watched));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, watched ? SafeDelete::kDeleted : SafeDelete::kChanged);
    std::remove(drive_.host("AREA/3.msg").c_str());
  }
}

// What another program may do to the folder a queue keeps files aside in:
// deletions go on as safely, and nothing it put there is touched.
TEST_F(DeletionQueueTest, AFolderAsideDisturbedByOthersKeepsDeletionsSafe) {
  struct Disturbance {
    const char* what;
    std::function<void(const TempDrive&, const std::string& folder)> apply;
    bool folderStays;
  };
  const std::vector<Disturbance> table = {
      {"removed",
       [](const TempDrive& d, const std::string& f) {
         std::filesystem::remove(d.host("AREA/" + f));
       },
       false},
      {"a file of its own under the name aside",
       [](const TempDrive& d, const std::string& f) { d.put("AREA/" + f + "/0", "somebody's"); },
       true},
  };
  for (const Disturbance& disturbance : table) {
    SCOPED_TRACE(disturbance.what);
    for (uint32_t n = 1; n <= 4; ++n) {
      drive_.put("AREA/" + std::to_string(n) + ".msg", "text " + std::to_string(n));
    }
    std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
    ASSERT_NE(queue, nullptr);
    const std::set<std::string> folders = foldersAside();
    ASSERT_EQ(folders.size(), queue->lanes());
    for (const std::string& folder : folders) disturbance.apply(drive_, folder);
    drive_.put("AREA/2.msg", "text 2, rewritten");
    auto outcomes = carriedOut(std::move(queue), deletionsUpTo(3));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].result, SafeDelete::kDeleted);
    EXPECT_EQ(outcomes[1].result, SafeDelete::kChanged);
    EXPECT_EQ(outcomes[2].result, SafeDelete::kDeleted);
    std::set<std::string> expected = {"2.msg", "4.msg"};
    if (disturbance.folderStays) {
      for (const std::string& folder : folders) {
        expected.insert(folder);
        EXPECT_EQ(drive_.get("AREA/" + folder + "/0"), "somebody's");
      }
    }
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(drive_.get("AREA/2.msg"), "text 2, rewritten");
    for (const std::string& folder : folders) {
      std::filesystem::remove_all(drive_.host("AREA/" + folder));
    }
    std::filesystem::remove(drive_.host("AREA/2.msg"));
    std::filesystem::remove(drive_.host("AREA/4.msg"));
  }
}

// A folder name taken already (a killed run of a process with the same
// number) is left alone: the queue takes the next.
TEST_F(DeletionQueueTest, AFolderNameTakenAlreadyIsLeftAlone) {
  std::set<std::string> probed;
  {
    std::unique_ptr<DeletionQueue> probe = DeletionQueue::start(dir_);
    ASSERT_NE(probe, nullptr);
    probed = foldersAside();
  }
  ASSERT_FALSE(probed.empty());
  // The number after the probe's last is the next queue's: it is taken, with
  // a file in it that a deletion once left aside.
  const FolderNames folders = namesAfter(probed);
  const std::string taken = folders(folders.last + 1);
  drive_.dir("AREA/" + taken);
  drive_.put("AREA/" + taken + "/0", "left by a killed run");
  drive_.put("AREA/5.msg", "text 5");
  std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
  ASSERT_NE(queue, nullptr);
  auto outcomes = carriedOut(std::move(queue), deletion(5, "text 5", true));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, SafeDelete::kDeleted);
  EXPECT_EQ(names(), std::set<std::string>{taken});
  EXPECT_EQ(drive_.get("AREA/" + taken + "/0"), "left by a killed run");
}

#ifdef QUARLO_TEST_HOOKS
// One lane held on a deletion while the other carries out all that was
// asked after it: takeOutcomes hands back only what came before the held
// one, and the rest in order once it is done.
TEST_F(DeletionQueueTest, OutcomesComeBackInTheOrderAskedWhenALaterLaneIsAhead) {
  const uint32_t kCount = 64;
  const uint32_t kHeld = 20;
  for (uint32_t n = 1; n <= kCount; ++n) {
    drive_.put("AREA/" + std::to_string(n) + ".msg", "text " + std::to_string(n));
  }
  std::atomic<bool> release{false};
  LaneHook hook([&](uint32_t id) {
    if (id == kHeld) waitFor([&] { return release.load(); });
  });
  std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
  ASSERT_NE(queue, nullptr);
  if (queue->lanes() < 2) GTEST_SKIP() << "one lane on this machine";
  for (uint32_t n = 1; n <= kCount; ++n) {
    queue->push(deletion(n, "text " + std::to_string(n), true));
  }
  const bool othersDone =
      waitFor([&] { return files() == std::set<std::string>{std::to_string(kHeld) + ".msg"}; });
  std::vector<DeletionQueue::Outcome> outcomes;
  queue->takeOutcomes(&outcomes);
  const size_t whileHeld = outcomes.size();
  release = true;
  ASSERT_TRUE(othersDone) << "the other lane went on";
  EXPECT_EQ(whileHeld, kHeld - 1);
  queue->finish();
  queue->takeOutcomes(&outcomes);
  ASSERT_EQ(outcomes.size(), kCount);
  for (uint32_t n = 1; n <= kCount; ++n) {
    EXPECT_EQ(outcomes[n - 1].id, n);
    EXPECT_EQ(outcomes[n - 1].result, SafeDelete::kDeleted) << n;
  }
  queue.reset();
  EXPECT_TRUE(names().empty());
}

// Files changed after their read, carried out by both lanes at once (each
// pair by the two lanes): each stays as the other program left it, in the
// order asked, and nothing is left aside.
TEST_F(DeletionQueueTest, ChangedFilesStayWhicheverLaneTakesThem) {
  using Text = std::string;
  struct Changed {
    uint32_t first;  // and the one after it
    std::function<void(const TempDrive&, const std::string& file)> apply;
    SafeDelete result;
    std::function<Text(const Text& read)> left;  // what the file holds then; none when empty
  };
  const std::vector<Changed> table = {
      {3, [](const TempDrive& d, const std::string& f) { append(d, " and more", f); },
       SafeDelete::kChanged, [](const Text& read) { return read + " and more"; }},
      {9, [](const TempDrive& d, const std::string& f) { rewrite(d, "TEXT", f); },
       SafeDelete::kChanged, [](const Text& read) { return "TEXT" + read.substr(4); }},
      {15, [](const TempDrive& d, const std::string& f) { replace(d, "another message", f); },
       SafeDelete::kChanged, [](const Text&) { return Text("another message"); }},
      {21, [](const TempDrive& d, const std::string& f) { std::remove(d.host("AREA/" + f).c_str()); },
       SafeDelete::kMissing, [](const Text&) { return Text(); }},
  };
  const uint32_t kCount = 40;
  for (uint32_t n = 1; n <= kCount; ++n) {
    drive_.put("AREA/" + std::to_string(n) + ".msg", "text " + std::to_string(n));
  }
  PairedLanes lanes;
  LaneHook hook([&](uint32_t id) { lanes.before(id); });
  std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
  ASSERT_NE(queue, nullptr);
  if (queue->lanes() < 2) GTEST_SKIP() << "one lane on this machine";
  std::map<uint32_t, const Changed*> changedAt;
  std::map<std::string, std::string> expected;
  for (const Changed& c : table) {
    for (uint32_t n : {c.first, c.first + 1}) {
      const std::string file = std::to_string(n) + ".msg";
      c.apply(drive_, file);
      changedAt[n] = &c;
      const Text left = c.left("text " + std::to_string(n));
      if (!left.empty()) expected[file] = left;
    }
  }
  auto outcomes = carriedOut(std::move(queue), deletionsUpTo(kCount));
  ASSERT_EQ(outcomes.size(), kCount);
  for (uint32_t n = 1; n <= kCount; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(outcomes[n - 1].id, n);
    auto at = changedAt.find(n);
    EXPECT_EQ(outcomes[n - 1].result, at == changedAt.end() ? SafeDelete::kDeleted : at->second->result);
  }
  for (const Changed& c : table) EXPECT_TRUE(lanes.apart(c.first)) << c.first;
  std::set<std::string> expectedNames;
  for (const auto& [file, bytes] : expected) {
    expectedNames.insert(file);
    EXPECT_EQ(drive_.get("AREA/" + file), bytes) << file;
  }
  EXPECT_EQ(names(), expectedNames) << "nothing left aside";
}

// Where no folder can be had (here: every name a lane tries is taken, as by
// killed runs of a process with our number), each lane moves files aside
// in the area under a name of its own, the one it tried last giving way to
// a free one: lanes deleting at the same time never meet on one, and what
// the names were taken by is left alone.
TEST_F(DeletionQueueTest, WithoutAFolderEachLaneHasItsOwnNameAside) {
  std::set<std::string> probed;
  {
    std::unique_ptr<DeletionQueue> probe = DeletionQueue::start(dir_);
    ASSERT_NE(probe, nullptr);
    if (probe->lanes() < 2) GTEST_SKIP() << "one lane on this machine";
    probed = foldersAside();
  }
  ASSERT_FALSE(probed.empty());
  const FolderNames folders = namesAfter(probed);
  std::set<std::string> taken;
  for (unsigned n = folders.last + 1; n <= folders.last + 2 * 64; ++n) {
    taken.insert(folders(n));
    drive_.dir("AREA/" + folders(n));
  }
  const uint32_t kCount = 400;
  for (uint32_t n = 1; n <= kCount; ++n) {
    drive_.put("AREA/" + std::to_string(n) + ".msg", "text " + std::to_string(n));
  }
  std::unique_ptr<DeletionQueue> queue = DeletionQueue::start(dir_);
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue->lanes(), 2u);
  EXPECT_EQ(foldersAside(), taken) << "no folder of its own";
  auto outcomes = carriedOut(std::move(queue), deletionsUpTo(kCount));
  ASSERT_EQ(outcomes.size(), kCount);
  for (uint32_t n = 1; n <= kCount; ++n) {
    EXPECT_EQ(outcomes[n - 1].id, n);
    EXPECT_EQ(outcomes[n - 1].result, SafeDelete::kDeleted) << n;
  }
  EXPECT_EQ(names(), taken);
}
#endif

}  // namespace
}  // namespace platform
