#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/process.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

std::string readAll(int fd) {
  std::string out;
  char buf[1000];
  long n;
  while ((n = readFile(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

TEST(FileTest, TextModeWritesEveryLineFeedAsCrLf) {
  TempDrive d;
  int fd = createFile("D:\\OUT.TXT", true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "a\nb\r\n\n", 6), 6);
  EXPECT_EQ(writeFile(fd, "c", 1), 1);
  EXPECT_TRUE(closeFile(fd));
  EXPECT_EQ(d.get("OUT.TXT"), "a\r\nb\r\r\n\r\nc");

  // A binary handle writes the bytes as they are.
  fd = createFile("D:\\BIN.DAT");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "a\nb", 3), 3);
  EXPECT_TRUE(closeFile(fd));
  EXPECT_EQ(d.get("BIN.DAT"), "a\nb");
}

// What a text handle must put on the disk for `bytes`, one byte at a time.
std::string crLf(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Writes of every size through text handles, appending ones too, and
// binary ones, buffered and past the buffer, with line feeds at the ends, in
// runs and not at all; reads of the last byte between them make the buffer
// go to the disk and fill the read buffer that the next writes make stale.
TEST(FileTest, WritesOfAnySizeReachTheDiskTranslatedOnTextHandles) {
  TempDrive d;
  std::mt19937 random(7);
  auto piece = [&] {
    static const size_t sizes[] = {0, 1, 2, 79, 8191, 8192, 16383, 16384, 20000};
    size_t size = random() % 3 == 0 ? sizes[random() % 9] : random() % 3000;
    std::string s;
    for (size_t i = 0; i < size; ++i) {
      unsigned r = random() % 20;
      s += r == 0 ? '\n' : r == 1 ? '\r' : r == 2 ? '\0' : char('a' + r);
    }
    if (random() % 4 == 0) s += std::string(random() % 40, '\n');
    return s;
  };
  d.put("T.TXT");
  for (int round = 0; round < 9; ++round) {
    const bool append = round % 3 == 1;
    const bool text = round % 3 != 2;
    int fd = append ? openAppendText("D:\\T.TXT") : openFile("D:\\T.TXT", Access::kReadWrite, text);
    ASSERT_GE(fd, 0);
    std::string expected = d.get("T.TXT");
    if (!append) {
      ASSERT_EQ(seekFile(fd, 0, Whence::kEnd), int64_t(expected.size()));
    }
    for (int k = 0; k < 40; ++k) {
      std::string s = piece();
      ASSERT_EQ(writeFile(fd, s.data(), s.size()), long(s.size()));
      expected += text ? crLf(s) : s;
      if (!append && k % 5 == 3 && !expected.empty()) {
        char c;
        ASSERT_EQ(seekFile(fd, -1, Whence::kEnd), int64_t(expected.size() - 1));
        ASSERT_EQ(readFile(fd, &c, 1), 1);
        ASSERT_EQ(c, expected.back()) << "round " << round << " write " << k;
      }
    }
    ASSERT_TRUE(closeFile(fd));
    ASSERT_EQ(d.get("T.TXT"), expected) << "round " << round;
  }

  // A handle on something other than a regular file writes straight through.
  ASSERT_EQ(mkfifo(d.host("PIPE").c_str(), 0600), 0);
  int reader = open(d.host("PIPE").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int fd = openFile("D:\\PIPE", Access::kWrite, true);
  ASSERT_GE(fd, 0);
  const std::string s = "\nline one\n\nline\rtwo";
  EXPECT_EQ(writeFile(fd, s.data(), s.size()), long(s.size()));
  char buf[100];
  ssize_t n = read(reader, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), crLf(s));
  closeFile(fd);
  close(reader);
}

TEST(FileTest, OpenAppendTextCreatesAndAppends) {
  TempDrive d;
  int fd = openAppendText("D:\\Log.Txt");
  ASSERT_GE(fd, 0);
  writeFile(fd, "one\n", 4);
  closeFile(fd);
  fd = openAppendText("D:\\LOG.TXT");
  ASSERT_GE(fd, 0);
  writeFile(fd, "two\n", 4);
  closeFile(fd);
  EXPECT_EQ(d.get("Log.Txt"), "one\r\ntwo\r\n");
  EXPECT_FALSE(d.exists("LOG.TXT"));
}

// Files written and closed between marks wait to be forced through copies
// of their descriptors; however often that happens before a force comes,
// the copies stay few: one a file, and a bounded number in all.
TEST(FileTest, CopiesWaitingToBeForcedStayFew) {
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  struct Case {
    const char* what;
    int files;  // written in turn, 300 closes in all
    size_t mostMore;
  };
  for (const Case& c : {Case{"one file", 1, 4}, Case{"a few files", 12, 16},
                        Case{"many files", 300, 200}}) {
    SCOPED_TRACE(c.what);
    TempDrive d;
    const size_t before = openDescriptors();
    size_t most = before;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "D:\\OUT" + std::to_string(i % c.files) + ".TXT";
      int fd = openAppendText(name.c_str());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(writeFile(fd, "block\n", 6), 6);
      ASSERT_TRUE(closeFile(fd));
      EXPECT_NE(markWritten(), 0u);
      most = std::max(most, openDescriptors());
    }
    EXPECT_LE(most - before, c.mostMore);
    EXPECT_TRUE(forceWrittenFiles());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(d.get("OUT0.TXT").size(), size_t(300 / c.files) * 7);
    forgetWritten();
  }
}

TEST(FileTest, CreateNewFileRefusesAnExistingFile) {
  TempDrive d;
  d.put("there.dat", "x");
  EXPECT_EQ(createNewFile("D:\\THERE.DAT"), -1);
  int fd = createNewFile("D:\\new.dat");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "xyz", 3), 3);
  EXPECT_EQ(seekFile(fd, 0, Whence::kStart), 0);
  char buf[4] = {};
  EXPECT_EQ(readFile(fd, buf, 3), 3);  // opened for reading and writing
  EXPECT_STREQ(buf, "xyz");
  closeFile(fd);
}

TEST(FileTest, CreateFileTruncatesAndOpenFileNeedsAnExistingFile) {
  TempDrive d;
  d.put("f.dat", "old contents");
  int fd = createFile("D:\\F.DAT");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fileLength(fd), 0);
  closeFile(fd);
  EXPECT_EQ(d.get("f.dat"), "");
  EXPECT_EQ(openFile("D:\\MISSING.DAT", Access::kRead), -1);
  EXPECT_EQ(openFile("Q:\\F.DAT", Access::kRead), -1);
  d.dir("sub");
  EXPECT_EQ(openFile("D:\\SUB", Access::kRead), -1);  // no directory opens
}

TEST(FileTest, DeleteAndMakeDirectory) {
  TempDrive d;
  d.put("gone.txt");
  EXPECT_TRUE(deleteFile("D:\\GONE.TXT"));
  EXPECT_FALSE(d.exists("gone.txt"));
  EXPECT_FALSE(deleteFile("D:\\GONE.TXT"));
  EXPECT_TRUE(makeDirectory("D:\\NewDir"));
  EXPECT_TRUE(d.exists("NewDir"));
  EXPECT_FALSE(makeDirectory("D:\\NEWDIR"));
  EXPECT_FALSE(deleteFile("D:\\NEWDIR"));  // not a file
}

// Resets the switch even when an expectation fails.
struct RefusingChanges {
  RefusingChanges() { setChangesRefused(true); }
  ~RefusingChanges() { setChangesRefused(false); }
};

TEST(FileTest, RefusedChangesLeaveEveryFileAsItWas) {
  TempDrive d;
  d.put("KEEP.DAT", "bytes");
  d.dir("SUB");
  {
    RefusingChanges refusing;
    EXPECT_LT(createFile("D:\\KEEP.DAT"), 0);
    EXPECT_LT(createFile("D:\\NEW.DAT"), 0);
    EXPECT_LT(createNewFile("D:\\NEW.DAT"), 0);
    EXPECT_LT(openAppendText("D:\\KEEP.DAT"), 0);
    EXPECT_LT(openFile("D:\\KEEP.DAT", Access::kWrite), 0);
    EXPECT_FALSE(deleteFile("D:\\KEEP.DAT"));
    EXPECT_FALSE(makeDirectory("D:\\NEWDIR"));
    int exitCode = 0;
    EXPECT_EQ(runProgram({"/bin/true"}, &exitCode), SpawnResult::kFailed);

    // Reading and writing becomes reading only.
    int fd = openFile("D:\\KEEP.DAT", Access::kReadWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "bytes");
    EXPECT_EQ(seekFile(fd, 0, Whence::kStart), 0);
    EXPECT_EQ(writeFile(fd, "XX", 2), -1);
    EXPECT_TRUE(flushFile(fd));
    closeFile(fd);

    // The probe tells what a normal run could open, changing nothing.
    EXPECT_TRUE(mayAppend("D:\\KEEP.DAT"));
    EXPECT_TRUE(mayAppend("D:\\keep.dat"));
    EXPECT_TRUE(mayAppend("D:\\SUB\\NEW.TXT"));
    EXPECT_FALSE(mayAppend("D:\\NOSUCH\\NEW.TXT"));
    EXPECT_FALSE(mayAppend("D:\\SUB"));
  }
  EXPECT_EQ(d.get("KEEP.DAT"), "bytes");
  EXPECT_FALSE(d.exists("NEW.DAT"));
  EXPECT_FALSE(d.exists("NEWDIR"));
  EXPECT_FALSE(d.exists("SUB/NEW.TXT"));

  // Once allowed again, the same calls work.
  int fd = openFile("D:\\KEEP.DAT", Access::kReadWrite);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "XX", 2), 2);
  closeFile(fd);
  EXPECT_EQ(d.get("KEEP.DAT"), "XXtes");
}

TEST(FileTest, SeekTellAndLength) {
  TempDrive d;
  d.put("data", "0123456789");
  int fd = openFile("D:\\DATA", Access::kReadWrite);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fileLength(fd), 10);
  EXPECT_EQ(tellFile(fd), 0);
  EXPECT_EQ(seekFile(fd, 4, Whence::kStart), 4);
  char c;
  EXPECT_EQ(readFile(fd, &c, 1), 1);
  EXPECT_EQ(c, '4');
  EXPECT_EQ(seekFile(fd, 2, Whence::kCurrent), 7);
  EXPECT_EQ(readFile(fd, &c, 1), 1);
  EXPECT_EQ(c, '7');
  EXPECT_EQ(seekFile(fd, -1, Whence::kEnd), 9);
  EXPECT_EQ(fileLength(fd), 10);
  EXPECT_EQ(tellFile(fd), 9);  // fileLength leaves the position alone
  EXPECT_EQ(seekFile(fd, -20, Whence::kCurrent), -1);
  EXPECT_EQ(tellFile(fd), 9);
  // Writing past the end grows the file, buffered bytes included.
  EXPECT_EQ(seekFile(fd, 12, Whence::kStart), 12);
  EXPECT_EQ(writeFile(fd, "AB", 2), 2);
  EXPECT_EQ(fileLength(fd), 14);
  EXPECT_EQ(seekFile(fd, 0, Whence::kEnd), 14);
  EXPECT_EQ(seekFile(fd, 8, Whence::kStart), 8);
  char buf[16];
  EXPECT_EQ(readFile(fd, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("89\0\0AB", 6));
  EXPECT_EQ(readFile(fd, buf, sizeof buf), 0);
  closeFile(fd);
}

TEST(FileTest, ReadAfterReachingTheEndSeesLaterWrites) {
  TempDrive d;
  d.put("grow", "abc");
  int fd = openFile("D:\\GROW", Access::kReadWrite);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "abc");
  EXPECT_EQ(writeFile(fd, "def", 3), 3);
  EXPECT_EQ(seekFile(fd, 1, Whence::kStart), 1);
  EXPECT_EQ(readAll(fd), "bcdef");
  // In the middle of buffered data.
  EXPECT_EQ(seekFile(fd, 2, Whence::kStart), 2);
  EXPECT_EQ(writeFile(fd, "X", 1), 1);
  EXPECT_EQ(seekFile(fd, 0, Whence::kStart), 0);
  EXPECT_EQ(readAll(fd), "abXdef");
  closeFile(fd);
  EXPECT_EQ(d.get("grow"), "abXdef");
}

// Random interleavings of seeks, reads, writes and writes in place of every
// size, on one handle or on two handles of the same file, checked byte for
// byte against a plain model of the file.
TEST(FileTest, BufferedReadSeekWriteMatchAModel) {
  TempDrive d;
  std::mt19937 rng(12345);
  for (int round = 0; round < 30; ++round) {
    std::string model;
    size_t initial = rng() % 70000;
    for (size_t i = 0; i < initial; ++i) model.push_back(char(rng()));
    d.put("model.dat", model);
    int handles = 1 + round % 2;
    int fds[2];
    int64_t pos[2] = {0, 0};
    for (int i = 0; i < handles; ++i) {
      fds[i] = openFile("D:\\MODEL.DAT", Access::kReadWrite);
      ASSERT_GE(fds[i], 0);
    }
    for (int step = 0; step < 400; ++step) {
      int k = int(rng() % unsigned(handles));
      int fd = fds[k];
      unsigned op = rng() % 11;
      auto size = [&]() -> size_t {
        unsigned kind = rng() % 10;
        if (kind < 6) return rng() % 300;
        if (kind < 9) return rng() % 20000;
        return rng() % 70000;
      };
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      if (op < 3) {
        int64_t target = int64_t(rng() % (model.size() + 100));
        unsigned w = rng() % 3;
        int64_t got;
        if (w == 0) {
          got = seekFile(fd, target, Whence::kStart);
        } else if (w == 1) {
          got = seekFile(fd, target - pos[k], Whence::kCurrent);
        } else {
          got = seekFile(fd, target - int64_t(model.size()), Whence::kEnd);
        }
        ASSERT_EQ(got, target);
        pos[k] = target;
      } else if (op < 6) {
        size_t n = size();
        std::string buf(n, '\0');
        long got;
        if (rng() % 2 == 0) {
          got = readFile(fd, buf.data(), n);
        } else {
          // A seek and a read in one call.
          pos[k] = int64_t(rng() % (model.size() + 100));
          got = seekAndRead(fd, pos[k], buf.data(), n);
        }
        size_t p = size_t(pos[k]);
        size_t expect = p >= model.size() ? 0 : std::min(n, model.size() - p);
        ASSERT_EQ(got, long(expect));
        ASSERT_TRUE(buf.substr(0, expect) == model.substr(std::min(p, model.size()), expect));
        pos[k] += int64_t(expect);
      } else if (op < 9) {
        size_t n = size();
        std::string data(n, '\0');
        for (char& c : data) c = char(rng());
        ASSERT_EQ(writeFile(fd, data.data(), n), long(n));
        size_t p = size_t(pos[k]);
        if (model.size() < p + n) model.resize(p + n, '\0');
        model.replace(p, n, data);
        pos[k] += int64_t(n);
      } else if (op < 10) {
        size_t n = size();
        size_t at = rng() % (model.size() + 100);
        std::string data(n, '\0');
        for (char& c : data) c = char(rng());
        ASSERT_TRUE(writeInPlace(fd, int64_t(at), data.data(), n));
        if (model.size() < at + n) model.resize(at + n, '\0');
        model.replace(at, n, data);
      } else {
        ASSERT_EQ(fileLength(fd), int64_t(model.size()));
      }
      ASSERT_EQ(tellFile(fd), pos[k]);
    }
    for (int i = 0; i < handles; ++i) ASSERT_TRUE(closeFile(fds[i]));
    std::string onDisk;
    ASSERT_TRUE(readWholeFile("D:\\MODEL.DAT", &onDisk));
    ASSERT_EQ(onDisk.size(), model.size());
    ASSERT_TRUE(onDisk == model) << "round " << round;
  }
}

TEST(FileTest, CommitMakesWritesVisibleToOtherHandles) {
  TempDrive d;
  int w = createFile("D:\\SHARED.DAT");
  ASSERT_GE(w, 0);
  writeFile(w, "hello", 5);
  commitFile(w);
  int r = openFile("D:\\SHARED.DAT", Access::kRead);
  ASSERT_GE(r, 0);
  EXPECT_EQ(readAll(r), "hello");
  // A reader that locks a region sees what was written since its last read.
  writeFile(w, " world", 6);
  commitFile(w);
  ASSERT_TRUE(lockRegion(r, 0, 1));
  EXPECT_EQ(seekFile(r, 0, Whence::kStart), 0);
  EXPECT_EQ(readAll(r), "hello world");
  EXPECT_TRUE(unlockRegion(r, 0, 1));
  closeFile(r);
  closeFile(w);
}

TEST(FileTest, TwoHandlesOnOneFileSeeEachOthersWrites) {
  TempDrive d;
  d.put("two.dat", "0123456789");
  int a = openFile("D:\\TWO.DAT", Access::kReadWrite);
  int b = openFile("D:\\two.dat", Access::kReadWrite);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(readAll(a), "0123456789");  // a's buffer holds the file
  EXPECT_EQ(seekFile(b, 2, Whence::kStart), 2);
  EXPECT_EQ(writeFile(b, "BB", 2), 2);  // buffered in b
  EXPECT_EQ(seekFile(a, 0, Whence::kStart), 0);
  EXPECT_EQ(readAll(a), "01BB456789");
  EXPECT_EQ(seekFile(a, 3, Whence::kStart), 3);
  EXPECT_EQ(writeFile(a, "A", 1), 1);
  EXPECT_EQ(writeFile(b, "b", 1), 1);  // b's later write wins at offset 4
  EXPECT_EQ(seekFile(a, 0, Whence::kEnd), 10);
  EXPECT_EQ(writeFile(a, "+", 1), 1);
  EXPECT_EQ(fileLength(b), 11);
  EXPECT_EQ(seekFile(b, 0, Whence::kStart), 0);
  EXPECT_EQ(readAll(b), "01BAb56789+");
  closeFile(a);
  closeFile(b);
  EXPECT_EQ(d.get("two.dat"), "01BAb56789+");
}

TEST(FileTest, PendingWritesReachReadersAndSearches) {
  TempDrive d;
  int fd = createFile("D:\\PENDING.TXT", true);
  ASSERT_GE(fd, 0);
  writeFile(fd, "line\n", 5);
  std::string whole;
  ASSERT_TRUE(readWholeFile("D:\\PENDING.TXT", &whole));
  EXPECT_EQ(whole, "line\r\n");
  writeFile(fd, "more\n", 5);
  TextReader r;
  ASSERT_TRUE(r.open("D:\\PENDING.TXT"));
  char buf[64];
  size_t len;
  ASSERT_TRUE(r.readLine(buf, sizeof buf, &len));
  ASSERT_TRUE(r.readLine(buf, sizeof buf, &len));
  EXPECT_STREQ(buf, "more\n");
  closeFile(fd);
}

TEST(FileTest, RegionLockHeldByAnotherProcessFails) {
  TempDrive d;
  d.put("base.ibd", std::string(100, 'x'));
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = openFile("D:\\BASE.IBD", Access::kReadWrite);
    char ok = (fd >= 0 && lockRegion(fd, 0, 1)) ? 'L' : 'F';
    if (write(toParent[1], &ok, 1) != 1) _exit(2);
    char c;
    if (read(toChild[0], &c, 1) != 1) _exit(2);  // hold until told
    _exit(0);
  }
  char state;
  ASSERT_EQ(read(toParent[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');
  int fd = openFile("D:\\BASE.IBD", Access::kReadWrite);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(sharingInstalled());
  EXPECT_FALSE(lockRegion(fd, 0, 1));   // fails at once, does not wait
  EXPECT_FALSE(lockRegion(fd, 0, 10));  // overlapping
  EXPECT_TRUE(lockRegion(fd, 1, 5));    // beside it
  EXPECT_TRUE(unlockRegion(fd, 1, 5));
  char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lockRegion(fd, 0, 1));  // the holder is gone
  EXPECT_TRUE(unlockRegion(fd, 0, 1));
  closeFile(fd);
  for (int p : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(p);
}

TEST(FileTest, ReadOnlyHandleCanStillLock) {
  TempDrive d;
  d.put("ro.dat", "abc");
  int fd = openFile("D:\\RO.DAT", Access::kRead);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(lockRegion(fd, 0, 1));
  EXPECT_TRUE(unlockRegion(fd, 0, 1));
  EXPECT_EQ(writeFile(fd, "x", 1), -1);
  closeFile(fd);
}

// A read-only handle keeps the length its open found; another program's
// append shows up at the next region lock or unlock (where a program
// sharing a file expects to see the others' changes) and wherever a read
// found the appended bytes. A handle that can write asks every time.
TEST(FileTest, LengthOfAReadOnlyHandleAfterAnotherProgramAppended) {
  TempDrive d;
  d.put("grow.dat", "abc");
  int ro = openFile("D:\\GROW.DAT", Access::kRead);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(fileLength(ro), 3);
  int rw = ::open(d.host("grow.dat").c_str(), O_WRONLY | O_APPEND);  // the other program
  ASSERT_GE(rw, 0);
  ASSERT_EQ(::write(rw, "def", 3), 3);
  EXPECT_EQ(fileLength(ro), 3);
  EXPECT_EQ(seekFile(ro, 0, Whence::kEnd), 3);
  ASSERT_TRUE(lockRegion(ro, 0, 1));
  EXPECT_EQ(fileLength(ro), 6);
  ASSERT_EQ(::write(rw, "gh", 2), 2);
  ASSERT_TRUE(unlockRegion(ro, 0, 1));
  EXPECT_EQ(seekFile(ro, 0, Whence::kEnd), 8);
  ASSERT_EQ(::write(rw, "ij", 2), 2);
  EXPECT_EQ(seekFile(ro, 0, Whence::kStart), 0);
  EXPECT_EQ(readAll(ro), "abcdefghij");
  EXPECT_EQ(fileLength(ro), 10);
  closeFile(ro);

  int mine = openFile("D:\\GROW.DAT", Access::kReadWrite);
  ASSERT_GE(mine, 0);
  ASSERT_EQ(::write(rw, "k", 1), 1);
  EXPECT_EQ(fileLength(mine), 11);
  closeFile(mine);
  ::close(rw);
}

// A message base locks one file and guards two: the other file's handle must
// forget what it buffered, and hand over what it wrote, when asked.
TEST(FileTest, RefreshFileSeesAnotherProgramsChangesAndHandsOverOwnWrites) {
  TempDrive d;
  d.put("index.dat", "aaaaaaaa");
  int mine = openFile("D:\\INDEX.DAT", Access::kReadWrite);
  ASSERT_GE(mine, 0);
  char got[4] = {};
  ASSERT_EQ(readFile(mine, got, 4), 4);
  int other = ::open(d.host("index.dat").c_str(), O_RDWR);  // the other program
  ASSERT_GE(other, 0);
  ASSERT_EQ(::pwrite(other, "bbbbbbbbcc", 10, 0), 10);
  ASSERT_EQ(seekFile(mine, 0, Whence::kStart), 0);
  ASSERT_EQ(readFile(mine, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "aaaa");  // still the buffer
  EXPECT_TRUE(refreshFile(mine));
  ASSERT_EQ(seekFile(mine, 0, Whence::kStart), 0);
  ASSERT_EQ(readFile(mine, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "bbbb");
  EXPECT_EQ(fileLength(mine), 10);
  ASSERT_EQ(seekFile(mine, 2, Whence::kStart), 2);
  ASSERT_EQ(writeFile(mine, "XY", 2), 2);
  EXPECT_TRUE(refreshFile(mine));
  char seen[4] = {};
  ASSERT_EQ(::pread(other, seen, 4, 0), 4);
  EXPECT_EQ(std::string(seen, 4), "bbXY");
  ::close(other);
  closeFile(mine);
}

// A read-only handle beside one of ours that writes follows its writes.
TEST(FileTest, LengthOfAReadOnlyHandleFollowsOurOwnWrites) {
  TempDrive d;
  d.put("both.dat", "12345");
  for (bool readerFirst : {true, false}) {
    SCOPED_TRACE(readerFirst ? "reader opened first" : "writer opened first");
    int ro = -1, rw = -1;
    if (readerFirst) ro = openFile("D:\\BOTH.DAT", Access::kRead);
    rw = openFile("D:\\BOTH.DAT", Access::kReadWrite);
    if (!readerFirst) ro = openFile("D:\\BOTH.DAT", Access::kRead);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    int64_t before = fileLength(ro);
    EXPECT_EQ(seekFile(rw, 0, Whence::kEnd), before);
    EXPECT_EQ(writeFile(rw, "+", 1), 1);  // still buffered in rw
    EXPECT_EQ(fileLength(ro), before + 1);
    EXPECT_EQ(seekFile(ro, before, Whence::kStart), before);
    EXPECT_EQ(readAll(ro), "+");
    closeFile(ro);
    closeFile(rw);
  }
}

// Seeks and reads of every size on a read-only handle, with the buffer
// filled from aligned offsets, against the bytes of the file.
TEST(FileTest, ReadOnlySeeksAndReadsMatchTheFile) {
  TempDrive d;
  std::mt19937 rng(777);
  for (size_t fileSize : {size_t(0), size_t(190), size_t(2156), size_t(16383), size_t(16384),
                          size_t(16385), size_t(40000), size_t(70001)}) {
    std::string bytes;
    for (size_t i = 0; i < fileSize; ++i) bytes.push_back(char(rng()));
    d.put("ro.dat", bytes);
    int fd = openFile("D:\\RO.DAT", Access::kRead);
    ASSERT_GE(fd, 0);
    int64_t pos = 0;
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("size " + std::to_string(fileSize) + " step " + std::to_string(step));
      if (rng() % 2 == 0) {
        // Near the last position (both ways), anywhere, or past the end.
        unsigned kind = rng() % 3;
        int64_t target = kind == 0   ? std::max<int64_t>(0, pos + int64_t(rng() % 9000) - 4500)
                         : kind == 1 ? int64_t(rng() % (fileSize + 1))
                                     : int64_t(fileSize + rng() % 100);
        ASSERT_EQ(seekFile(fd, target, Whence::kStart), target);
        pos = target;
      }
      size_t n = rng() % 4 == 0 ? rng() % 40000 : rng() % 600;
      std::string buf(n, '\0');
      size_t expect = size_t(pos) >= fileSize ? 0 : std::min(n, fileSize - size_t(pos));
      ASSERT_EQ(readFile(fd, buf.data(), n), long(expect));
      ASSERT_TRUE(buf.substr(0, expect) == bytes.substr(std::min(size_t(pos), fileSize), expect));
      pos += int64_t(expect);
      ASSERT_EQ(tellFile(fd), pos);
      ASSERT_EQ(fileLength(fd), int64_t(fileSize));
    }
    closeFile(fd);
  }
}

TEST(FileTest, WriteInPlaceReachesTheHostAtOnceAfterPendingWrites) {
  TempDrive d;
  d.put("REC.DAT", std::string(40000, '.'));
  int fd = openFile("D:\\REC.DAT", Access::kReadWrite);
  ASSERT_GE(fd, 0);
  char buf[8];
  ASSERT_EQ(seekFile(fd, 30000, Whence::kStart), 30000);
  ASSERT_EQ(readFile(fd, buf, 4), 4);  // the read buffer now holds 30000 on
  ASSERT_EQ(seekFile(fd, 30002, Whence::kStart), 30002);
  ASSERT_EQ(writeFile(fd, "pp", 2), 2);  // still pending
  // The pending bytes go first, the bytes in place over them; the position
  // stays where the buffered write left it.
  ASSERT_TRUE(writeInPlace(fd, 30003, "FL", 2));
  EXPECT_EQ(d.get("REC.DAT").substr(30000, 6), "..pFL.");
  EXPECT_EQ(tellFile(fd), 30004);
  ASSERT_EQ(seekFile(fd, 30000, Whence::kStart), 30000);
  ASSERT_EQ(readFile(fd, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "..pFL.");
  // Past the end the file grows, and a read sees it.
  ASSERT_TRUE(writeInPlace(fd, 40002, "END", 3));
  ASSERT_EQ(seekFile(fd, 39999, Whence::kStart), 39999);
  ASSERT_EQ(readFile(fd, buf, 8), 6);
  EXPECT_EQ(std::string(buf, 6), std::string(".\0\0END", 6));
  closeFile(fd);
  int text = createFile("D:\\T.TXT", true);
  ASSERT_GE(text, 0);
  EXPECT_FALSE(writeInPlace(text, 0, "x", 1));
  closeFile(text);
}

TEST(FileTest, FlushFileWritesPendingOutputAndReportsFailedWrites) {
  TempDrive d;
  int fd = createFile("D:\\OUT.TXT", true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFile(fd, "one\n", 4), 4);
  EXPECT_EQ(d.get("OUT.TXT"), "");  // still buffered
  EXPECT_TRUE(flushFile(fd));
  EXPECT_EQ(d.get("OUT.TXT"), "one\r\n");
  EXPECT_TRUE(flushFile(fd));  // nothing pending
  closeFile(fd);
  EXPECT_TRUE(flushFile(-1));

  // A file size limit makes the buffered write fail when it is written;
  // the failure is reported by this flush and every later one.
  int status;
  std::string out = testing::inChild(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        int h = createFile("D:\\BIG.TXT");
        std::string text(100, 'x');
        bool buffered = h >= 0 && writeFile(h, text.data(), text.size()) == 100;
        bool first = flushFile(h);
        bool second = flushFile(h);
        printf("%d%d%d", buffered, first, second);
        fflush(stdout);
        _exit(0);
      },
      &status);
  EXPECT_EQ(out, "100");
}

TEST(FileTest, TruncateFileCutsWrittenAndPendingBytes) {
  TempDrive d;
  int fd = createFile("D:\\CUT.TXT");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeFile(fd, "0123456789", 10), 10);
  ASSERT_TRUE(flushFile(fd));
  ASSERT_EQ(writeFile(fd, "abcdef", 6), 6);  // pending, from offset 10
  // The cut falls inside the pending bytes: what lies before it stays.
  ASSERT_TRUE(truncateFile(fd, 12));
  EXPECT_EQ(tellFile(fd), 12);
  EXPECT_EQ(fileLength(fd), 12);
  ASSERT_TRUE(flushFile(fd));
  EXPECT_EQ(d.get("CUT.TXT"), "0123456789ab");
  // A cut before the pending bytes drops them all, and the written ones.
  ASSERT_EQ(writeFile(fd, "XY", 2), 2);
  ASSERT_TRUE(truncateFile(fd, 4));
  EXPECT_EQ(tellFile(fd), 4);
  ASSERT_TRUE(flushFile(fd));
  EXPECT_EQ(d.get("CUT.TXT"), "0123");
  // A length past the end changes nothing: no hole is made.
  ASSERT_TRUE(truncateFile(fd, 100));
  EXPECT_EQ(d.get("CUT.TXT"), "0123");
  EXPECT_EQ(tellFile(fd), 4);
  EXPECT_FALSE(truncateFile(fd, -1));
  closeFile(fd);
  EXPECT_FALSE(truncateFile(fd, 0));
}

class TextReaderTest : public ::testing::Test {
 protected:
  std::string line(TextReader* r, size_t capacity = 256) {
    std::string buf(capacity, '\xff');
    size_t len = 99999;
    if (!r->readLine(buf.data(), capacity, &len)) return "<eof>";
    EXPECT_EQ(buf[len], '\0');
    return buf.substr(0, len);
  }
  TempDrive d;
};

TEST_F(TextReaderTest, TranslatesCrLfAndStopsAtCtrlZ) {
  d.put("cfg.txt", std::string("one\r\ntwo\rthree\n\r\nlast\r") + "\x1a" + "after\r\n");
  TextReader r;
  ASSERT_TRUE(r.open("D:\\CFG.TXT"));
  EXPECT_EQ(line(&r), "one\n");
  EXPECT_EQ(r.tell(), 5);
  EXPECT_EQ(line(&r), "two\rthree\n");  // a lone CR stays
  EXPECT_EQ(r.tell(), 15);
  EXPECT_EQ(line(&r), "\n");
  EXPECT_EQ(line(&r), "last\r");
  EXPECT_EQ(line(&r), "<eof>");
  EXPECT_EQ(line(&r), "<eof>");
  // Raw offsets: back to the start of the second line.
  ASSERT_TRUE(r.seek(5));
  EXPECT_EQ(line(&r), "two\rthree\n");
  ASSERT_TRUE(r.seek(0));
  EXPECT_EQ(line(&r), "one\n");
  r.close();
  EXPECT_FALSE(r.isOpen());
  EXPECT_FALSE(r.open("D:\\MISSING.TXT"));
}

TEST_F(TextReaderTest, ReadsLikeFgets) {
  const char kText[] = "abcdefghij\r\nxy\0z\r\nend";
  d.put("long.txt", std::string(kText, sizeof kText - 1));
  TextReader r;
  ASSERT_TRUE(r.open("D:\\LONG.TXT"));
  EXPECT_EQ(line(&r, 5), "abcd");
  EXPECT_EQ(r.tell(), 4);
  EXPECT_EQ(line(&r, 5), "efgh");
  EXPECT_EQ(line(&r, 5), "ij\n");
  EXPECT_EQ(line(&r), std::string("xy\0z\n", 5));  // a NUL is a byte like any
  EXPECT_EQ(line(&r), "end");
  EXPECT_EQ(line(&r), "<eof>");
}

TEST_F(TextReaderTest, CrLfAcrossTheBufferBoundaryAndOffsetsFarAway) {
  std::string content;
  std::vector<int64_t> starts;
  for (int i = 0; i < 3000; ++i) {
    starts.push_back(int64_t(content.size()));
    content += "line " + std::to_string(i) + std::string(size_t(i % 17), '.') + "\r\n";
  }
  d.put("big.txt", content);
  TextReader r;
  ASSERT_TRUE(r.open("D:\\BIG.TXT"));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(r.tell(), starts[size_t(i)]);
    ASSERT_EQ(line(&r), "line " + std::to_string(i) + std::string(size_t(i % 17), '.') + "\n");
  }
  EXPECT_EQ(line(&r), "<eof>");
  ASSERT_TRUE(r.seek(starts[1234]));
  EXPECT_EQ(line(&r), "line 1234" + std::string(1234 % 17, '.') + "\n");
  ASSERT_TRUE(r.seek(starts[7]));
  EXPECT_EQ(line(&r), "line 7" + std::string(7, '.') + "\n");

  // A CR as the very last byte of a buffer with its LF in the next.
  std::string edge(8191, 'a');
  edge += "\r\nb\r\n";
  d.put("edge.txt", edge);
  TextReader e;
  ASSERT_TRUE(e.open("D:\\EDGE.TXT"));
  std::string first = line(&e, 10000);
  EXPECT_EQ(first.size(), 8192u);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(e.tell(), 8193);
  EXPECT_EQ(line(&e), "b\n");
}

TEST(FileTest, ReadWholeFileKeepsBytes) {
  TempDrive d;
  std::string content("a\r\nb\x1a" "c", 6);
  d.put("whole.bin", content);
  std::string out;
  ASSERT_TRUE(readWholeFile("D:\\WHOLE.BIN", &out));
  EXPECT_EQ(out, content);
  EXPECT_FALSE(readWholeFile("D:\\NONE.BIN", &out));
}

// Short of memory once the file is aside, where it would be read back or
// put under another name: it goes back, never lost.
TEST(FileTest, AFileAsideGoesBackWhenMemoryRunsShort) {
  TempDrive d;
  d.dir("AREA");
  const int dir = openDirectory("D:\\AREA");
  ASSERT_GE(dir, 0);
  const auto noMemory = [] {
    throw std::bad_alloc();
    return false;
  };
  const auto noMemoryForAName = [](std::string*) {
    throw std::bad_alloc();
    return false;
  };
  const auto none = [](std::string*) { return false; };

  d.put("AREA/1.msg", "text");
  EXPECT_EQ(deleteAsideIfSame(dir, "1.msg", dir, "aside", "text", 4, none, noMemory),
            SafeDelete::kChanged);
  EXPECT_EQ(d.get("AREA/1.msg"), "text");

  // Changed, and its name taken meanwhile: kept under a name of its own.
  d.put("AREA/2.msg", "changed");
  const auto takeTheName = [&] {
    d.put("AREA/2.msg", "new");
    return false;
  };
  EXPECT_EQ(deleteAsideIfSame(dir, "2.msg", dir, "aside", "text", 4, noMemoryForAName,
                              takeTheName),
            SafeDelete::kChanged);
  EXPECT_EQ(d.get("AREA/2.msg"), "new");
  closeDirectory(dir);
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(d.host("AREA"))) {
    const std::string name = e.path().filename().string();
    if (name != "1.msg" && name != "2.msg") kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("Q", 0), 0u) << kept[0];
  EXPECT_EQ(d.get("AREA/" + kept[0]), "changed");
}

// Another program that opens a file for writing through a second link while
// a deletion holds its lease on it for a moment breaks the lease, and the
// system tells the run with SIGIO: the run goes on, and every deletion ends
// in one of its outcomes.
TEST(FileTest, ALeaseBrokenByAnotherProgramDoesNotEndTheRun) {
  TempDrive d;
  d.dir("AREA");
  d.dir("ELSEWHERE");
  d.put("ELSEWHERE/link", "text");
  const int dir = openDirectory("D:\\AREA");
  ASSERT_GE(dir, 0);
  const std::string other = d.host("ELSEWHERE/link");
  const pid_t parent = getpid();
  pid_t opener = fork();
  if (opener == 0) {
    // Ends with the test, also when the test dies of the signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < 20'000'000 && getppid() == parent; ++i) {
      const int fd = ::open(other.c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
    }
    _exit(0);
  }
  ASSERT_GT(opener, 0);
  const auto none = [](std::string*) { return false; };
  int outcomes = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::link(other.c_str(), d.host("AREA/1.msg").c_str()) != 0) {
      ASSERT_EQ(errno, EEXIST);  // kept, as one being written
    }
    const SafeDelete result = deleteFileIfSame(dir, "1.msg", "text", 4, none);
    outcomes += result == SafeDelete::kDeleted || result == SafeDelete::kChanged;
  }
  kill(opener, SIGKILL);
  waitpid(opener, nullptr, 0);
  closeDirectory(dir);
  EXPECT_EQ(outcomes, 3000);
}

}  // namespace
}  // namespace platform
