// Read-ahead of numbered files with inotify revalidation.
//
// The ring holds the files of the numbers [cursor, cursor + kSlots): slot
// i % kSlots belongs to list index i. Readers claim a few next indices whose
// slots are free under the lock, read the files without it and publish each
// slot done with an atomic store; the lock is taken on completion only when
// the taking thread waits. The taking thread frees the slots it passes; a
// slot it passed while it was being read is free once done.
//
// Why a take is as good as a read at its moment: the kernel queues an event
// inside the system call that changes a directory entry or writes a file, so
// a change finished before the take's drain is in the queue by then. The
// drain marks every slot whose read had begun (claimed under the lock the
// drain also takes); a change before a claim is seen by the read itself. The
// drain runs after the slot is done, so no change can fall between the read
// and the check unseen.
#include "platform/read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file.h"

namespace platform {
namespace {

constexpr unsigned kMaxReaders = 16;
// Indices a reader claims at once: fewer trips through the lock.
constexpr size_t kClaimBatch = 4;

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;
// Events after which the watch no longer covers the directory.
constexpr uint32_t kWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

unsigned coresOnline() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1;
}

// Decimal value of the leading digits of a name; 0 when there are none or
// the value needs more than 16 bits.
uint32_t leadingNumber(const char* name) {
  uint32_t value = 0;
  for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + uint32_t(*p - '0');
    if (value > 0xFFFF) return 0;
  }
  return value;
}

// "<number>.<extension>" into `out` (32 bytes; extensions are three
// letters), composed by hand: the readers do it for every file.
void numberedName(unsigned number, const std::string& extension, char* out) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = char('0' + number % 10);
    number /= 10;
  } while (number != 0);
  size_t at = 0;
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '.';
  const size_t room = 31 - at;
  const size_t length = extension.size() < room ? extension.size() : room;
  std::memcpy(out + at, extension.data(), length);
  out[at + length] = '\0';
}

// Reads a file of `dir` whole into `buffer`: the bytes read, or -1 (also for
// a file that fills the buffer, which may be longer).
long readSmallFile(int dir, const char* name, char* buffer, size_t capacity) {
  long n = readWholeAt(dir, name, buffer, capacity);
  if (n < 0 || size_t(n) >= capacity) return -1;
  return n;
}

}  // namespace

unsigned readerThreads(unsigned preferred) {
  unsigned cores = coresOnline();
  unsigned wanted = std::min(preferred, cores > 1 ? cores - 1 : 0);
  const char* text = std::getenv("QUARLO_READERS");
  if (text != nullptr && *text >= '0' && *text <= '9') {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end == 0) wanted = unsigned(std::min<unsigned long>(value, kMaxReaders));
  }
  return std::min(wanted, cores);
}

struct ReadAhead::Slot {
  enum Phase : uint8_t { kFree, kReading, kDone };
  std::atomic<Phase> phase{kFree};
  bool changed = false;  // an event named the file after its read began
  bool whole = false;    // the file was read whole
  size_t index = 0;      // list index the slot holds
  // The bytes read; a take swaps them with the caller's buffer, whatever
  // that holds.
  ByteBuffer bytes;
  // The processor of generation `generation` gave `result` on the bytes.
  uint64_t generation = 0;
  bool hasResult = false;
  std::vector<char> result;
};

struct ReadAhead::State {
  int dir = -1;
  int watchFd = -1;
  std::mutex mutex;
  std::condition_variable work;  // readers: a slot to fill, or stop
  std::condition_variable done;  // the taker: a slot was filled
  std::vector<uint16_t> numbers;
  std::string extension;
  std::string upperExtension;
  size_t cursor = 0;  // list index of the next take
  size_t next = 0;    // list index of the next read
  bool started = false;
  bool stopping = false;
  bool watchLost = false;
  std::atomic<bool> takerWaiting{false};
  Processor processor;
  uint64_t generation = 1;  // of the processor; a slot claimed under it carries it
  Slot slots[kSlots];
  std::vector<std::thread> threads;

  bool canClaim() const {
    if (next >= numbers.size() || next >= cursor + kSlots) return false;
    const Slot& s = slots[next % kSlots];
    Slot::Phase phase = s.phase.load();
    return phase == Slot::kFree || (phase == Slot::kDone && s.index < cursor);
  }

  // Waits, holding `lock`, until `ready` holds; readers notify only while a
  // wait is announced.
  template <typename Ready>
  void awaitReaders(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    takerWaiting.store(true);
    done.wait(lock, ready);
    takerWaiting.store(false);
  }

  // A reader wrote a slot's result in its own core's cache, and the taker's
  // first touch of it would wait for the transfer: the start of the result
  // of index `index`, when it is done, is asked for a turn ahead. Under the
  // lock, so that the slot is not being refilled meanwhile.
  void prefetchResult(size_t index) {
    if (index >= next) return;
    const Slot& s = slots[index % kSlots];
    if (s.index != index || s.phase.load() != Slot::kDone || !s.hasResult) return;
    constexpr size_t kLine = 64;
    constexpr size_t kLines = 8;  // the prepared header and the answers
    const size_t size = std::min(s.result.size(), kLines * kLine);
    for (size_t k = 0; k < size; k += kLine) __builtin_prefetch(s.result.data() + k);
  }

  // Frees the slots of the indices below `index` and moves the cursor there.
  void passTo(size_t index) {
    for (size_t i = cursor; i < std::min(index, next); ++i) {
      Slot& s = slots[i % kSlots];
      if (s.index == i && s.phase == Slot::kDone) s.phase = Slot::kFree;
    }
    cursor = std::max(cursor, index);
    next = std::max(next, cursor);
    // Readers that found the ring full sleep until half of it is free and
    // then fill it in one go, rather than waking for every slot.
    if (next - cursor <= kSlots / 2) work.notify_all();
  }

  void markAllInFlight() {
    for (size_t i = cursor; i < next; ++i) {
      Slot& s = slots[i % kSlots];
      if (s.index == i && s.phase != Slot::kFree) s.changed = true;
    }
  }

  void markNumber(uint32_t number) {
    auto first = numbers.begin() + long(cursor);
    auto last = numbers.begin() + long(next);
    auto at = std::lower_bound(first, last, number,
                               [](uint16_t entry, uint32_t value) { return entry < value; });
    if (at == last || *at != number) return;
    size_t i = size_t(at - numbers.begin());
    Slot& s = slots[i % kSlots];
    if (s.index == i && s.phase != Slot::kFree) s.changed = true;
  }
};

ReadAhead::ReadAhead(int dir, int watchFd) : state_(new State) {
  state_->dir = dir;
  state_->watchFd = watchFd;
}

std::unique_ptr<ReadAhead> ReadAhead::watch(int dir) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir);
  if (inotify_add_watch(fd, path, kWatchMask) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ReadAhead>(new ReadAhead(dir, fd));
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
  for (std::thread& t : state_->threads) t.join();
  ::close(state_->watchFd);
}

void ReadAhead::start(std::vector<uint16_t> numbers, const char* extension, unsigned threads) {
  State& st = *state_;
  st.started = true;
  st.numbers = std::move(numbers);
  st.extension = extension;
  st.upperExtension = extension;
  for (char& c : st.upperExtension) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  threads = unsigned(std::min<size_t>(threads, st.numbers.size()));
  for (unsigned i = 0; i < threads; ++i) {
    try {
      st.threads.emplace_back([this] { readerLoop(); });
    } catch (const std::system_error&) {
      break;  // fewer readers; the taker reads what none reached
    }
  }
}

void ReadAhead::readerLoop() {
  State& st = *state_;
  // A table of handles of the reader's own (a copy of the process's): each
  // open and close takes the table's lock, and a handle used by a thread of a
  // process that shares its table has its count taken for every call, so
  // readers sharing one table queue for it on every file. The copy holds the
  // handles open now (the directory's among them) until the reader ends;
  // locks taken through them belong to the process's table, not to this one,
  // and stay as they are. Without it (refused), the table is shared.
  unshare(CLONE_FILES);
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    st.work.wait(lock, [&] { return st.stopping || st.canClaim(); });
    if (st.stopping) return;
    size_t first = st.next;
    const Processor processor = st.processor;
    do {
      Slot& s = st.slots[st.next % kSlots];
      s.phase.store(Slot::kReading);
      s.index = st.next;
      s.changed = false;
      s.whole = false;
      s.generation = st.generation;
      s.hasResult = false;
      ++st.next;
    } while (st.next - first < kClaimBatch && st.canClaim());
    size_t last = st.next;
    lock.unlock();

    for (size_t i = first; i < last; ++i) {
      Slot& s = st.slots[i % kSlots];
      unsigned number = st.numbers[i];
      char name[32];
      numberedName(number, st.extension, name);
      // A larger buffer handed in by a take is not kept: the ring holds
      // no more than its slots' bytes.
      if (s.bytes.capacity() > kSlotBytes) ByteBuffer().swap(s.bytes);
      s.bytes.clear();
      s.bytes.resize(kSlotBytes);
      long got = readSmallFile(st.dir, name, s.bytes.data(), kSlotBytes);
      if (got < 0 && errno == ENOENT) {
        numberedName(number, st.upperExtension, name);
        got = readSmallFile(st.dir, name, s.bytes.data(), kSlotBytes);
      }
      s.whole = got >= 0;
      s.bytes.resize(got >= 0 ? size_t(got) : 0);
      if (s.whole && processor.run != nullptr) {
        s.hasResult = processor.run(processor.context, s.bytes.data(), s.bytes.size(), &s.result);
      }
      // Paired with the taker's announcement of its wait (both sequentially
      // consistent): either the taker sees the slot done, or we see it wait.
      s.phase.store(Slot::kDone);
      if (st.takerWaiting.load()) {
        std::lock_guard<std::mutex> guard(st.mutex);
        st.done.notify_all();
      }
    }
    lock.lock();
  }
}

void ReadAhead::drainEvents() {
  State& st = *state_;
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    ssize_t n = ::read(st.watchFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN is an empty queue; anything else leaves the watch blind.
      if (n < 0 && errno != EAGAIN) {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.watchLost = true;
      }
      return;
    }
    std::lock_guard<std::mutex> lock(st.mutex);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += ssize_t(sizeof(struct inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) st.markAllInFlight();
      if (e->mask & kWatchLost) {
        st.watchLost = true;
        st.markAllInFlight();
      }
      if (e->len > 0) {
        uint32_t number = leadingNumber(e->name);
        if (number != 0) st.markNumber(number);
      }
    }
  }
}

void ReadAhead::waitForReaders() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  if (st.threads.empty()) return;
  st.work.notify_all();  // readers resting until half the ring is free
  st.awaitReaders(lock, [&] {
    if (st.next < std::min(st.numbers.size(), st.cursor + kSlots)) return false;
    for (size_t i = st.cursor; i < st.next; ++i) {
      if (st.slots[i % kSlots].phase == Slot::kReading) return false;
    }
    return true;
  });
}

bool ReadAhead::started() const { return state_->started; }

void ReadAhead::setProcessor(const Processor& processor) {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  st.processor = processor;
  const uint64_t current = ++st.generation;
  // A reader that claimed its slots before runs the old processor on them.
  st.awaitReaders(lock, [&] {
    for (const Slot& s : st.slots) {
      if (s.phase.load() == Slot::kReading && s.generation != current) return false;
    }
    return true;
  });
}

bool ReadAhead::take(uint32_t number, ByteBuffer* bytes, std::vector<char>* result) {
  State& st = *state_;
  if (result != nullptr) result->clear();
  // Our own buffered writes reach the host, and so the queue, first.
  flushBinaryWrites();
  std::unique_lock<std::mutex> lock(st.mutex);
  // A walk takes the numbers one after the other: the one at the cursor
  // is tried before a search.
  auto from = st.numbers.begin() + long(st.cursor);
  auto at = from != st.numbers.end() && *from >= number
                ? from
                : std::lower_bound(from, st.numbers.end(), number,
                                   [](uint16_t entry, uint32_t value) { return entry < value; });
  size_t j = size_t(at - st.numbers.begin());
  st.passTo(j);
  bool listed = at != st.numbers.end() && *at == number;
  if (testPauseRequested(number)) {
    lock.unlock();
    waitForReaders();
    testPause();
    lock.lock();
  }
  if (!listed) return false;
  Slot& s = st.slots[j % kSlots];
  if (s.index != j || s.phase == Slot::kFree) {
    // No reader has reached it: the caller reads it at its turn.
    st.passTo(j + 1);
    return false;
  }
  st.awaitReaders(lock, [&] { return s.phase.load() == Slot::kDone; });
  lock.unlock();
  drainEvents();
  lock.lock();
  bool fresh = s.whole && !s.changed && !st.watchLost;
  if (fresh) bytes->swap(s.bytes);
  if (result != nullptr && fresh && s.hasResult && s.generation == st.generation) {
    result->swap(s.result);
  }
  st.passTo(j + 1);
  st.prefetchResult(j + 2);
  return fresh;
}

#ifdef QUARLO_TEST_HOOKS
TestPauseRequest testPauseFrom(const char* variable) {
  TestPauseRequest r;
  const char* text = std::getenv(variable);
  const char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
  if (colon != nullptr) {
    r.number = uint32_t(std::strtoul(text, nullptr, 10));
    r.fifo = colon + 1;
    r.pending = r.number != 0 && !r.fifo.empty();
  }
  return r;
}

void waitOnTestFifo(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char sink[64];
  for (;;) {
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

namespace {

TestPauseRequest& pauseRequest() {
  static TestPauseRequest request = testPauseFrom("QUARLO_TEST_PAUSE");
  return request;
}

}  // namespace

bool testPauseRequested(uint32_t number) {
  TestPauseRequest& r = pauseRequest();
  if (!r.pending || r.number != number) return false;
  r.pending = false;
  return true;
}

void testPause() { waitOnTestFifo(pauseRequest().fifo); }
#else
bool testPauseRequested(uint32_t) { return false; }
void testPause() {}
TestPauseRequest testPauseFrom(const char*) { return {}; }
void waitOnTestFifo(const std::string&) {}
#endif

}  // namespace platform
