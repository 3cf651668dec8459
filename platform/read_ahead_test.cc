#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.dir("AREA");
    dir_ = openDirectory("D:\\AREA");
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override { closeDirectory(dir_); }

  std::string name(uint32_t n, const char* ext = "msg") const {
    return "AREA/" + std::to_string(n) + "." + ext;
  }
  void put(uint32_t n, const std::string& bytes, const char* ext = "msg") const {
    drive_.put(name(n, ext), bytes);
  }
  // Whatever the file holds now ("<missing>" when there is none).
  std::string now(uint32_t n) const {
    std::string bytes = drive_.get(name(n));
    return bytes != "<missing>" ? bytes : drive_.get(name(n, "MSG"));
  }

  std::unique_ptr<ReadAhead> started(const std::vector<uint16_t>& numbers, unsigned threads) {
    std::unique_ptr<ReadAhead> ahead = ReadAhead::watch(dir_);
    EXPECT_NE(ahead, nullptr);
    if (ahead) ahead->start(numbers, "msg", threads);
    return ahead;
  }

  TempDrive drive_;
  int dir_ = -1;
};

std::vector<uint16_t> numbersUpTo(uint16_t last) {
  std::vector<uint16_t> numbers;
  for (uint16_t n = 1; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

TEST_F(ReadAheadTest, TakesAnswerAsAReadAtTheTurn) {
  for (uint32_t n = 1; n <= 400; ++n) {
    if (n == 5) continue;  // listed, but gone before the run
    if (n == 7) {
      put(n, "seven in capitals", "MSG");
    } else if (n == 8) {
      put(n, std::string(ReadAhead::kSlotBytes + 10, 'L'));  // longer than a slot
    } else {
      put(n, "file " + std::to_string(n));
    }
  }
  auto ahead = started(numbersUpTo(400), 4);
  ASSERT_NE(ahead, nullptr);
  ahead->waitForReaders();

  // Another program at work, inside the ring and beyond it.
  std::ofstream(drive_.host(name(3)), std::ios::app) << " appended";
  put(999, "replacement");
  ASSERT_EQ(rename(drive_.host(name(999)).c_str(), drive_.host(name(4)).c_str()), 0);
  ASSERT_EQ(unlink(drive_.host(name(6)).c_str()), 0);
  put(200, "rewritten in place");
  put(300, "beyond the ring");

  std::vector<uint32_t> readAgain;
  ByteBuffer bytes;
  for (uint32_t n = 1; n <= 250; ++n) {
    // What the caller hands in is only memory to reuse, a buffer larger
    // than a slot included: none of its bytes shows in a later take.
    bytes.assign(n % 3 == 0 ? 3 * ReadAhead::kSlotBytes : 40, '?');
    if (ahead->take(n, &bytes)) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), now(n)) << n;
    } else {
      readAgain.push_back(n);
    }
  }
  EXPECT_EQ(readAgain, (std::vector<uint32_t>{3, 4, 5, 6, 8, 200}));
  // Numbers behind the last take, and numbers passed over, are the caller's.
  EXPECT_FALSE(ahead->take(100, &bytes));
  ahead->waitForReaders();
  ASSERT_TRUE(ahead->take(300, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "beyond the ring");
  EXPECT_FALSE(ahead->take(299, &bytes));
  EXPECT_FALSE(ahead->take(401, &bytes));
}

// Version `v` of file `n`: a length of its own, so that a file read while
// it was rewritten cannot pass for another version.
std::string versionOf(uint32_t n, uint32_t v) {
  return std::to_string(n) + ":" + std::to_string(v) + ":" +
         std::string(20 + (n * 7 + v * 13) % 500, 'x');
}

// Readers and taker at full speed while another thread rewrites files at
// and just ahead of the turn, in place and by renaming a new file over
// them. A rewrite is published once its system calls returned: a take that
// hands out bytes gives that version or a later one. Bytes of no whole
// version (a read that met a rewrite in place) are what a read at the turn
// could give only while a later rewrite was under way.
TEST_F(ReadAheadTest, AChangeFinishedBeforeTheTurnIsNeverMissedUnderLoad) {
  constexpr uint32_t kFiles = 4000;
  std::vector<std::atomic<uint32_t>> begun(kFiles + 1);
  std::vector<std::atomic<uint32_t>> published(kFiles + 1);
  for (uint32_t n = 1; n <= kFiles; ++n) put(n, versionOf(n, 0));
  auto ahead = started(numbersUpTo(kFiles), 8);
  ASSERT_NE(ahead, nullptr);

  std::atomic<uint32_t> turn{1};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint32_t seed = 12345;
    while (!stop.load()) {
      seed = seed * 1103515245 + 12345;
      const uint32_t reach = (seed >> 4) % 2 == 0 ? 3 : 2 * ReadAhead::kSlots;
      const uint32_t n = turn.load() + (seed >> 16) % reach;
      if (n > kFiles) continue;
      const uint32_t v = published[n].load() + 1;
      begun[n].store(v);
      if ((seed >> 8) % 2 == 0) {
        put(n, versionOf(n, v));
      } else {
        put(9000, versionOf(n, v));
        if (rename(drive_.host(name(9000)).c_str(), drive_.host(name(n)).c_str()) != 0) break;
      }
      published[n].store(v);
    }
  });

  ByteBuffer bytes;
  int fresh = 0;
  for (uint32_t n = 1; n <= kFiles; ++n) {
    turn.store(n);
    const uint32_t atLeast = published[n].load();
    if (!ahead->take(n, &bytes)) continue;
    ++fresh;
    const std::string got(bytes.begin(), bytes.end());
    uint32_t v = 0;
    if (std::sscanf(got.c_str(), "%*u:%u:", &v) == 1 && got == versionOf(n, v)) {
      ASSERT_GE(v, atLeast) << n;
    } else {
      ASSERT_GT(begun[n].load(), atLeast) << n << ": " << got;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(fresh, 0);
}

// Whether another process could take a write lock on the first bytes of
// `path` now.
bool lockableFromAnotherProcess(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 10;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The readers keep tables of handles of their own, copies of the process's:
// a lock the process holds stays held when they end, and goes when the
// process closes its handle, however many copies there were.
TEST_F(ReadAheadTest, TheProcessesLocksOutliveTheReadersAndNotItsHandles) {
  drive_.put("LOCK.DAT", "0123456789");
  int handle = openFile("D:\\LOCK.DAT", Access::kReadWrite);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(lockRegion(handle, 0, 10));
  for (uint32_t n = 1; n <= 50; ++n) put(n, "file " + std::to_string(n));
  {
    auto ahead = started(numbersUpTo(50), 4);
    ASSERT_NE(ahead, nullptr);
    ByteBuffer bytes;
    for (uint32_t n = 1; n <= 50; ++n) {
      bytes.clear();
      if (ahead->take(n, &bytes)) {
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), now(n));
      }
    }
  }
  EXPECT_FALSE(lockableFromAnotherProcess(drive_.host("LOCK.DAT")));
  ASSERT_TRUE(closeFile(handle));
  EXPECT_TRUE(lockableFromAnotherProcess(drive_.host("LOCK.DAT")));
}

TEST_F(ReadAheadTest, AnOverflowedQueueRereadsEverythingInFlight) {
  long limit = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  if (limit > 200000) GTEST_SKIP() << "event queue too long to overflow quickly";
  for (uint32_t n = 1; n <= 600; ++n) put(n, "file " + std::to_string(n));
  auto ahead = started(numbersUpTo(600), 2);
  ASSERT_NE(ahead, nullptr);
  ahead->waitForReaders();
  // Changes to files no take asks for; alternating, so that the kernel
  // cannot merge them into one event.
  int files[2] = {::open(drive_.host("AREA/a.txt").c_str(), O_WRONLY | O_CREAT, 0644),
                   ::open(drive_.host("AREA/b.txt").c_str(), O_WRONLY | O_CREAT, 0644)};
  ASSERT_GE(files[0], 0);
  ASSERT_GE(files[1], 0);
  for (long i = 0; i <= limit; ++i) ASSERT_EQ(pwrite(files[i % 2], "x", 1, 0), 1);
  ::close(files[0]);
  ::close(files[1]);
  ByteBuffer bytes;
  for (uint32_t n = 1; n <= ReadAhead::kSlots; ++n) EXPECT_FALSE(ahead->take(n, &bytes)) << n;
  // Files read after the overflow was seen are fresh again.
  ahead->waitForReaders();
  ASSERT_TRUE(ahead->take(ReadAhead::kSlots + 1, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "file " + std::to_string(ReadAhead::kSlots + 1));
}

// A processor that sums the bytes it gets, tagged with its own mark, and
// counts the runs that would break the guarantees: a missing NUL after the
// bytes, or a run once setProcessor moved on from it.
struct Summer {
  char mark;
  std::atomic<bool> retired{false};
  std::atomic<int> faults{0};

  static bool run(const void* context, const char* bytes, size_t length,
                  std::vector<char>* result) {
    const Summer& s = *static_cast<const Summer*>(context);
    if (bytes[length] != '\0' || s.retired.load()) const_cast<Summer&>(s).faults++;
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = sum * 31 + static_cast<unsigned char>(bytes[i]);
    // Of a length that depends on the bytes.
    result->assign(1 + length % 7, s.mark);
    result->resize(result->size() + sizeof sum);
    std::memcpy(result->data() + result->size() - sizeof sum, &sum, sizeof sum);
    return length % 10 != 9;  // some files get no result
  }
  ReadAhead::Processor processor() const { return {run, this}; }
  std::vector<char> expected(const ByteBuffer& bytes) const {
    std::vector<char> out;
    if (!run(this, std::string(bytes.begin(), bytes.end()).c_str(), bytes.size(), &out)) return {};
    return out;
  }
};

TEST_F(ReadAheadTest, AProcessorsResultComesWithTheBytesItWasWorkedOutOn) {
  for (uint32_t n = 1; n <= 600; ++n) put(n, "file " + std::to_string(n) + std::string(n % 13, '.'));
  Summer first{'a'};
  Summer second{'b'};
  std::unique_ptr<ReadAhead> ahead = ReadAhead::watch(dir_);
  ASSERT_NE(ahead, nullptr);
  ahead->setProcessor(first.processor());
  ahead->start(numbersUpTo(600), "msg", 4);
  ahead->waitForReaders();
  std::ofstream(drive_.host(name(3)), std::ios::app) << " appended";

  ByteBuffer bytes;
  std::vector<char> result{'x'};
  int withResult = 0;
  for (uint32_t n = 1; n <= 100; ++n) {
    const bool fresh = ahead->take(n, &bytes, &result);
    EXPECT_EQ(fresh, n != 3) << n;
    if (!fresh) {
      EXPECT_TRUE(result.empty()) << "a result for bytes the caller reads again: " << n;
      continue;
    }
    EXPECT_EQ(result, first.expected(bytes)) << n;
    withResult += !result.empty();
  }
  EXPECT_GT(withResult, 50);

  // Another processor: what was worked out with the first one is not handed
  // out any more, and the first one no longer runs.
  ahead->setProcessor(second.processor());
  first.retired = true;
  int fromSecond = 0;
  for (uint32_t n = 101; n <= 600; ++n) {
    if (n == 400) ahead->waitForReaders();
    if (!ahead->take(n, &bytes, &result)) continue;
    EXPECT_TRUE(result.empty() || result == second.expected(bytes)) << n;
    fromSecond += !result.empty();
  }
  EXPECT_GT(fromSecond, 100);
  ahead->setProcessor(ReadAhead::Processor());
  second.retired = true;
  ahead.reset();
  EXPECT_EQ(first.faults.load(), 0);
  EXPECT_EQ(second.faults.load(), 0);
}

TEST_F(ReadAheadTest, WithoutReadersEveryTakeIsTheCallers) {
  for (uint32_t n = 1; n <= 3; ++n) put(n, "file");
  auto ahead = started(numbersUpTo(3), 0);
  ASSERT_NE(ahead, nullptr);
  ByteBuffer bytes;
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_FALSE(ahead->take(n, &bytes));
}

TEST(ReaderThreads, FromTheEnvironmentBoundedByTheCores) {
  unsigned cores = unsigned(sysconf(_SC_NPROCESSORS_ONLN));
  struct Case {
    const char* value;
    unsigned expected;
  } cases[] = {{"0", 0}, {"1", 1}, {"3", std::min(3u, cores)}, {"1000", std::min(16u, cores)}};
  for (const Case& c : cases) {
    setenv("QUARLO_READERS", c.value, 1);
    EXPECT_EQ(readerThreads(kFileReaders), c.expected) << c.value;
    EXPECT_EQ(readerThreads(kBlockReaders), c.expected) << c.value;
  }
  unsetenv("QUARLO_READERS");
  // By default the preferred number, with a core left to the scan.
  for (unsigned preferred : {kFileReaders, kBlockReaders}) {
    unsigned byDefault = readerThreads(preferred);
    EXPECT_EQ(byDefault, std::min(preferred, cores - 1)) << preferred;
    setenv("QUARLO_READERS", "many", 1);
    EXPECT_EQ(readerThreads(preferred), byDefault);
    unsetenv("QUARLO_READERS");
  }
}

}  // namespace
}  // namespace platform
