// Read-ahead of numbered files with inotify revalidation.
//
// The ring holds the files of the numbers [cursor, cursor + kSlots): slot
// i % kSlots belongs to list index i. Readers claim a few next indices whose
// slots are free under the lock, read the files without it and publish each
// slot done with an atomic store. The taking thread, which every message
// waits for, takes no lock unless it must wait: it reads a slot's state,
// frees the slots it passes and moves the cursor with atomic stores, and
// wakes resting readers only when half the ring is free. A slot it passed
// while it was being read is free once done.
//
// Why a take is as good as a read at its moment: the kernel queues an event
// inside the system call that changes a directory entry or writes a file, so
// a change finished before the take's drain is in the queue by then. The
// drain marks every slot whose read had begun: a reader publishes its claim
// of index i (the slot's index, stored last) before it opens the file, and
// the drain reads the slot's index after it read the events, both
// sequentially consistent; a drain that does not see the claim read its
// events before the read began, and the read sees the change itself. The
// drain runs after the slot is done, so no change can fall between the read
// and the check unseen.
#include "platform/read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Waiting for a reader costs a sleep and a wake-up, each a system call and
// a trip through the scheduler, which is more than most reads have left to
// run: the taking thread first watches the slot for a little while.
constexpr auto kSpinFor = std::chrono::microseconds(20);

inline void relaxCore() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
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
  // An event named the file after its read began (set by the drain).
  std::atomic<bool> changed{false};
  bool whole = false;  // the file was read whole
  // List index the slot holds; stored after the phase when claimed, so
  // that whoever sees the index sees the claim's phase or a later one.
  std::atomic<size_t> index{0};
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
  // List index of the next take: stored by the taking thread alone.
  std::atomic<size_t> cursor{0};
  // List index of the next read: stored under the lock.
  std::atomic<size_t> next{0};
  bool started = false;
  bool stopping = false;
  bool watchLost = false;  // the taking thread's own
  std::atomic<bool> takerWaiting{false};
  std::atomic<unsigned> resting{0};   // readers waiting for a free slot
  std::atomic<bool> wakeSent{false};  // they were woken since the last asked
  Processor processor;
  uint64_t generation = 1;  // of the processor; a slot claimed under it carries it
  Slot slots[kSlots];
  std::vector<std::thread> threads;

  // Under the lock.
  bool canClaim() const {
    const size_t at = next.load();
    const size_t taken = cursor.load();
    if (at >= numbers.size() || at >= taken + kSlots) return false;
    const Slot& s = slots[at % kSlots];
    Slot::Phase phase = s.phase.load();
    return phase == Slot::kFree || (phase == Slot::kDone && s.index.load() < taken);
  }

  // True once `slot` is done, false when it was not within kSpinFor.
  static bool spinUntilDone(const Slot& slot) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (slot.phase.load(std::memory_order_acquire) == Slot::kDone) return true;
        relaxCore();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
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
  // of index `index`, when it is done, is asked for a turn ahead. A done
  // slot at or above the cursor is not refilled.
  void prefetchResult(size_t index) {
    if (index >= next.load()) return;
    const Slot& s = slots[index % kSlots];
    if (s.index.load() != index || s.phase.load() != Slot::kDone || !s.hasResult) return;
    constexpr size_t kLine = 64;
    constexpr size_t kLines = 8;  // the prepared header and the answers
    const size_t size = std::min(s.result.size(), kLines * kLine);
    for (size_t k = 0; k < size; k += kLine) __builtin_prefetch(s.result.data() + k);
  }

  // The taking thread: frees the slots of the indices below `index` and
  // moves the cursor there. No reader touches a slot of an index at or
  // above the cursor that it has not claimed, and none claims a slot again
  // before the cursor has passed it.
  void passTo(size_t index) {
    const size_t from = cursor.load(std::memory_order_relaxed);
    if (index <= from) return;
    const size_t reached = next.load();
    for (size_t i = from; i < std::min(index, reached); ++i) {
      Slot& s = slots[i % kSlots];
      if (s.index.load() == i && s.phase.load() == Slot::kDone) s.phase.store(Slot::kFree);
    }
    cursor.store(index);
    if (reached < index) {
      // Passed over numbers no reader claimed yet: none is read now.
      std::lock_guard<std::mutex> lock(mutex);
      if (next.load() < index) next.store(index);
    }
    // Readers that found the ring full rest until half of it is free and
    // then fill it in one go, rather than waking for every slot; once the
    // last number is claimed, they rest until the end. One wake-up per
    // rest: a resting reader asks for it again when it finds the ring full.
    // A reader counts itself resting and asks before it looks at the
    // cursor, and we look at both after moving it, so one of us sees the
    // other's store: either we wake it, or it sees the slots freed.
    const size_t claimed = next.load();
    if (resting.load() > 0 && claimed - index <= kSlots / 2 && claimed < numbers.size() &&
        !wakeSent.exchange(true)) {
      std::lock_guard<std::mutex> lock(mutex);
      work.notify_one();
    }
  }

  // The drain's marks, on the taking thread.
  void markInFlight(size_t i) {
    Slot& s = slots[i % kSlots];
    if (s.index.load() == i && s.phase.load() != Slot::kFree) s.changed.store(true);
  }

  void markAllInFlight() {
    const size_t reached = next.load();
    for (size_t i = cursor.load(std::memory_order_relaxed); i < reached; ++i) markInFlight(i);
  }

  void markNumber(uint32_t number) {
    auto first = numbers.begin() + long(cursor.load(std::memory_order_relaxed));
    auto last = numbers.begin() + long(next.load());
    auto at = std::lower_bound(first, last, number,
                               [](uint16_t entry, uint32_t value) { return entry < value; });
    if (at == last || *at != number) return;
    markInFlight(size_t(at - numbers.begin()));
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
    if (!st.stopping && !st.canClaim()) {
      st.resting.fetch_add(1);
      do {
        st.wakeSent.store(false);
        st.work.wait(lock);
      } while (!st.stopping && !st.canClaim());
      st.resting.fetch_sub(1);
      // The taking thread wakes one of us; each wakes the next, so that
      // the cost of waking them all does not fall on it.
      if (st.resting.load() > 0) st.work.notify_one();
    }
    if (st.stopping) return;
    const size_t first = st.next.load();
    size_t last = first;
    const Processor processor = st.processor;
    do {
      Slot& s = st.slots[last % kSlots];
      s.changed.store(false);
      s.whole = false;
      s.generation = st.generation;
      s.hasResult = false;
      s.phase.store(Slot::kReading);
      s.index.store(last);
      st.next.store(++last);
    } while (last - first < kClaimBatch && st.canClaim());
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
  // A read that leaves room for one more event of the longest name emptied
  // the queue as it stood: the events of our own deletions, behind the
  // turn, cost one read rather than two.
  constexpr size_t kLongestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    ssize_t n = ::read(st.watchFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN is an empty queue; anything else leaves the watch blind.
      if (n < 0 && errno != EAGAIN) st.watchLost = true;
      return;
    }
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
    if (size_t(n) + kLongestEvent <= sizeof buffer) return;
  }
}

void ReadAhead::waitForReaders() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  if (st.threads.empty()) return;
  st.work.notify_all();  // readers resting until half the ring is free
  st.awaitReaders(lock, [&] {
    const size_t reached = st.next.load();
    if (reached < std::min(st.numbers.size(), st.cursor.load() + kSlots)) return false;
    for (size_t i = st.cursor.load(); i < reached; ++i) {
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
  // A walk takes the numbers one after the other: the one at the cursor
  // is tried before a search.
  auto from = st.numbers.begin() + long(st.cursor.load(std::memory_order_relaxed));
  auto at = from != st.numbers.end() && *from >= number
                ? from
                : std::lower_bound(from, st.numbers.end(), number,
                                   [](uint16_t entry, uint32_t value) { return entry < value; });
  size_t j = size_t(at - st.numbers.begin());
  st.passTo(j);
  bool listed = at != st.numbers.end() && *at == number;
  if (testPauseRequested(number)) {
    waitForReaders();
    testPause();
  }
  if (!listed) return false;
  Slot& s = st.slots[j % kSlots];
  if (s.index.load() != j || s.phase.load() == Slot::kFree) {
    // No reader has reached it: the caller reads it at its turn.
    st.passTo(j + 1);
    return false;
  }
  if (s.phase.load() != Slot::kDone && !State::spinUntilDone(s)) {
    std::unique_lock<std::mutex> lock(st.mutex);
    st.awaitReaders(lock, [&] { return s.phase.load() == Slot::kDone; });
  }
  drainEvents();
  bool fresh = s.whole && !s.changed.load() && !st.watchLost;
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
