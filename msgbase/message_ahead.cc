// The ring of runs: slot s % kSlots holds run s, runs are claimed in number
// order under the lock and read without it; a reader publishes its run only
// while the ring still wants it (same epoch, the slot still its own, not
// passed by the walker). A restart starts a new epoch: what readers still
// read for an older one is thrown away when they finish.
#include "msgbase/message_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/read_ahead.h"

namespace {

constexpr uint32_t kFirstRunCount = 64;
constexpr uint32_t kMinRunCount = 8;
constexpr uint32_t kMaxRunCount = 4096;
constexpr uint64_t kNoRun = ~uint64_t(0);

}  // namespace

unsigned aheadThreads() { return platform::readerThreads(platform::kBlockReaders); }

// Released runs and their blocks, for the next ones: a block is as large as
// the mapping threshold of the allocator, and memory from the system costs
// page faults on every run. A run's arrays would come from its reader's
// arena and go back to it from the walker's thread, which then trims it.
struct AheadBlocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<unsigned char[]>> free;
  size_t keep = 0;
  std::vector<std::unique_ptr<AheadRun>> runs;
  size_t keepRuns = 0;
};

namespace {

// Hands a released run back to the spares instead of deleting it.
struct RunRecycler {
  std::shared_ptr<AheadBlocks> spares;

  void operator()(AheadRun* run) const {
    std::unique_ptr<AheadRun> owned(run);
    std::lock_guard<std::mutex> lock(spares->mutex);
    if (spares->runs.size() >= spares->keepRuns) return;  // deleted, blocks kept
    try {
      spares->runs.reserve(spares->keepRuns);
      for (auto& block : run->blocks) {
        if (spares->free.size() >= spares->keep) break;
        spares->free.push_back(std::move(block));
      }
    } catch (const std::bad_alloc&) {
      return;
    }
    run->blocks.clear();
    run->items.clear();
    run->first = 0;
    run->bytesRead = 0;
    run->spares.reset();  // the spares hold it now
    spares->runs.push_back(std::move(owned));
  }
};

// Gives the spare runs and blocks back to the system, once nothing more is
// to be read: they are freed on a reader's thread while the walker is still
// at the last runs, rather than all at once on its thread at the end, where
// handing back the pages of a few megabytes costs a few milliseconds.
void releaseSpares(AheadBlocks* spares) {
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  std::vector<std::unique_ptr<AheadRun>> runs;
  {
    std::lock_guard<std::mutex> lock(spares->mutex);
    blocks.swap(spares->free);
    runs.swap(spares->runs);
  }
}

// A run from the spares, or a new one; throws std::bad_alloc.
std::shared_ptr<AheadRun> spareRun(const std::shared_ptr<AheadBlocks>& spares) {
  std::unique_ptr<AheadRun> run;
  {
    std::lock_guard<std::mutex> lock(spares->mutex);
    if (!spares->runs.empty()) {
      run = std::move(spares->runs.back());
      spares->runs.pop_back();
    }
  }
  if (!run) run.reset(new AheadRun);
  run->spares = spares;
  // Should the shared pointer find no memory, the recycler takes the run.
  return std::shared_ptr<AheadRun>(run.release(), RunRecycler{spares});
}

}  // namespace

AheadRun::~AheadRun() {
  if (!spares) return;
  std::lock_guard<std::mutex> lock(spares->mutex);
  for (auto& block : blocks) {
    if (spares->free.size() >= spares->keep) break;
    try {
      spares->free.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

void AheadRun::newHeaders(size_t count) {
  if (count <= headerRoom) return;
  headers.reset(new MsgHeader[count]);
  headerRoom = count;
}

unsigned char* AheadRun::newBlock() {
  std::unique_ptr<unsigned char[]> block;
  if (spares) {
    std::lock_guard<std::mutex> lock(spares->mutex);
    if (!spares->free.empty()) {
      block = std::move(spares->free.back());
      spares->free.pop_back();
    }
  }
  try {
    if (!block) block.reset(new unsigned char[MessageAhead::kRunBytes]);
    blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return blocks.back().get();
}

bool AheadBlock::start(int64_t at, int64_t until) {
  bytes_ = nullptr;
  if (until <= at) return false;
  unsigned char* bytes = scratch_ != nullptr ? scratch_ : run_->newBlock();
  if (bytes == nullptr) return false;
  bytes_ = bytes;
  start_ = end_ = at;
  planned_ = at + std::min<int64_t>(until - at, int64_t(MessageAhead::kRunBytes));
  if (!readTo(std::min<int64_t>(planned_, at + int64_t(MessageAhead::kPieceBytes)))) {
    bytes_ = nullptr;
    return false;
  }
  return true;
}

bool AheadBlock::holds(int64_t from, int64_t to) {
  if (bytes_ == nullptr || from < start_ || to > planned_) return false;
  if (to > end_) readTo(std::min(planned_, std::max(to, end_ + int64_t(MessageAhead::kPieceBytes))));
  return to <= end_;
}

// Reads from the end of what the block holds up to `to`; false when nothing
// more was read.
bool AheadBlock::readTo(int64_t to) {
  const size_t want = size_t(to - end_);
  long n = platform::readAround(file_, end_, bytes_ + (end_ - start_), want);
  if (n <= 0) {
    planned_ = end_;
    return false;
  }
  run_->bytesRead += size_t(n);
  read_ += size_t(n);
  end_ += n;
  if (size_t(n) < want) planned_ = end_;
  return true;
}

const unsigned char* AheadKeep::keep(const unsigned char* bytes, size_t length) {
  if (length > MessageAhead::kRunBytes) return nullptr;
  if (block_ == nullptr || MessageAhead::kRunBytes - used_ < length) {
    block_ = run_->newBlock();
    used_ = 0;
    if (block_ == nullptr) return nullptr;
  }
  unsigned char* at = block_ + used_;
  std::memcpy(at, bytes, length);
  used_ += length;
  return at;
}

struct MessageAhead::State {
  struct Slot {
    uint64_t seq = kNoRun;
    uint32_t first = 0;
    uint32_t count = 0;
    bool done = false;
    std::shared_ptr<AheadRun> run;
  };

  Filler filler;
  std::shared_ptr<AheadBlocks> spares;
  std::mutex mutex;
  std::condition_variable work;  // readers: a run to claim, or stop
  std::condition_variable done;  // the walker: a run was published; a restart: readers idle
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
  uint64_t epoch = 0;
  uint64_t claimSeq = 0;  // the next run to claim
  uint64_t takeSeq = 0;   // the run the walker stands in
  // Runs, slots and claims count in labels: a number plus `shift`, the
  // numbers removed below since the restart, so that what was read ahead
  // keeps its label while the numbers move down under it.
  uint64_t nextFirst = 1;
  uint64_t last = 0;
  uint64_t shift = 0;
  const MessageDigest* digest = nullptr;
  uint32_t perRun = kFirstRunCount;
  int busyCurrent = 0;  // readers at a run of this epoch
  int busyOld = 0;      // readers at a run of an earlier one
  bool stopping = false;
  bool release = false;  // every number is read, and the walker gave runs back

  // The walker's run, read without the lock: published runs do not change.
  std::shared_ptr<const AheadRun> current;
  uint64_t currentFirst = 0;
  uint64_t currentEnd = 0;

  // Every number is read: no reader will want a spare again before a restart.
  bool readAll() const { return nextFirst > last && busyCurrent == 0; }

  bool canClaim() const {
    return nextFirst <= last && claimSeq - takeSeq < slots.size();
  }

  void dropAll() {
    for (Slot& s : slots) {
      s.seq = kNoRun;
      s.done = false;
      s.run.reset();
    }
    current.reset();
    currentFirst = currentEnd = 0;
    claimSeq = takeSeq = 0;
    release = false;
  }
};

MessageAhead::MessageAhead(Filler filler, unsigned threads) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.filler = std::move(filler);
  st.slots.resize(2 * size_t(threads) + 2);
  st.spares = std::make_shared<AheadBlocks>();
  st.spares->keep = 2 * st.slots.size() + 2;
  st.spares->keepRuns = st.slots.size() + 2;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      st.threads.emplace_back([state = state_] { readerLoop(*state); });
    } catch (const std::system_error&) {
      break;  // fewer readers; the walker reads what none reached
    }
  }
}

// The readers are not joined: once none reads the files any more (the
// caller closes them next), they end on their own, and the last one frees
// the runs and the spares. Waiting for each to wake and end cost the walker
// a few milliseconds at the end of every scan.
MessageAhead::~MessageAhead() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  ++st.epoch;
  st.busyOld += st.busyCurrent;
  st.busyCurrent = 0;
  st.done.wait(lock, [&] { return st.busyOld == 0; });
  st.stopping = true;
  lock.unlock();
  st.work.notify_all();
  for (std::thread& t : st.threads) t.detach();
}

void MessageAhead::restart(uint32_t first, uint32_t last, const MessageDigest* digest) {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  ++st.epoch;
  st.busyOld += st.busyCurrent;
  st.busyCurrent = 0;
  st.dropAll();
  st.nextFirst = first;
  st.last = last;
  st.shift = 0;
  st.digest = digest;
  digest_ = digest;
  st.done.wait(lock, [&] { return st.busyOld == 0; });
  lock.unlock();
  st.work.notify_all();
}

void MessageAhead::readerLoop(State& st) {
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    st.work.wait(lock, [&] { return st.stopping || st.canClaim() || st.release; });
    if (st.stopping) return;
    if (!st.canClaim()) {
      // Woken to give the spares back; not while there is more to read.
      st.release = false;
      if (st.readAll()) {
        lock.unlock();
        releaseSpares(st.spares.get());
        lock.lock();
      }
      continue;
    }
    const uint64_t seq = st.claimSeq++;
    const uint64_t epoch = st.epoch;
    const uint32_t first = uint32_t(st.nextFirst);
    const uint32_t count = uint32_t(std::min<uint64_t>(st.perRun, st.last - st.nextFirst + 1));
    const uint32_t at = uint32_t(first - st.shift);  // the number the label stands for now
    st.nextFirst += count;
    State::Slot& slot = st.slots[seq % st.slots.size()];
    slot.seq = seq;
    slot.first = first;
    slot.count = count;
    slot.done = false;
    slot.run.reset();
    const MessageDigest* digest = st.digest;
    ++st.busyCurrent;
    // The walker wakes one reader when room comes free; each wakes the next
    // while there is more to claim, so that the wakes are not the walker's.
    const bool more = st.canClaim();
    lock.unlock();
    st.done.notify_all();
    if (more) st.work.notify_one();

    std::shared_ptr<AheadRun> run;
    try {
      run = spareRun(st.spares);
      run->first = first;
      run->items.resize(count);
      if (digest != nullptr && digest->compute != nullptr && digest->resultSize > 0) {
        const size_t bytes = size_t(count) * digest->resultSize;
        if (bytes > run->resultRoom) {
          run->results.reset(new unsigned char[bytes]);
          run->resultRoom = bytes;
        }
      } else {
        digest = nullptr;
      }
    } catch (const std::bad_alloc&) {
      run.reset();
    }
    if (run) st.filler(at, count, digest, run.get());

    lock.lock();
    if (epoch == st.epoch) {
      --st.busyCurrent;
    } else if (--st.busyOld == 0) {
      st.done.notify_all();
    }
    if (epoch == st.epoch && slot.seq == seq && seq >= st.takeSeq) {
      if (!run) {
        // No memory for the run: the walker reads these itself.
        run = std::shared_ptr<AheadRun>(new (std::nothrow) AheadRun);
      }
      slot.run = run;
      slot.done = true;
      if (run && run->bytesRead > 0) {
        uint64_t fit = uint64_t(kRunBytes) * count / run->bytesRead;
        st.perRun = uint32_t(std::clamp<uint64_t>(fit, kMinRunCount, kMaxRunCount));
      }
      st.done.notify_all();
    }
  }
}

bool MessageAhead::renumber(uint32_t removed, uint32_t last) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mutex);
  const uint64_t shift = st.shift + removed;
  // Labels live in 32 bits, and the next claim must stand for a number.
  if (uint64_t(last) + shift > 0xFFFFFFFFu || st.nextFirst <= shift) return false;
  st.shift = shift;
  st.last = uint64_t(last) + shift;
  st.work.notify_all();
  return true;
}

void MessageAhead::waitForReaders() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  if (st.threads.empty()) return;
  st.work.notify_all();
  st.done.wait(lock, [&] {
    if (st.canClaim()) return false;
    for (uint64_t q = st.takeSeq; q < st.claimSeq; ++q) {
      if (!st.slots[q % st.slots.size()].done) return false;
    }
    return true;
  });
}

const AheadItem* MessageAhead::take(uint32_t asked, std::shared_ptr<const AheadRun>* holder) {
  State& st = *state_;
  // Only the walker changes the shift, and this is the walker.
  const uint64_t number = uint64_t(asked) + st.shift;
  auto found = [&](const AheadRun& run) -> const AheadItem* {
    const AheadItem& item = run.items[number - run.first];
    if (!item.ok) return nullptr;
    *holder = st.current;
    return &item;
  };
  const bool pause = platform::testPauseRequested(asked);
  if (st.current && number >= st.currentFirst && number < st.currentEnd && !pause) {
    return found(*st.current);
  }

  // The runs left behind are released once the lock is given up, so that
  // the readers need not wait while their memory goes back; without room
  // for them, under the lock.
  std::shared_ptr<const AheadRun> previous;
  std::vector<std::shared_ptr<AheadRun>> passed;
  try {
    passed.reserve(st.slots.size());
  } catch (const std::bad_alloc&) {
  }
  std::unique_lock<std::mutex> lock(st.mutex);
  previous = std::move(st.current);
  // Runs wholly below the number are passed. The readers, resting on a full
  // ring, are woken when half of it is free rather than for every run, and
  // only one of them by the walker: each wake costs the walker a system call
  // and, on a busy machine, its core.
  const uint64_t takenBefore = st.takeSeq;
  while (st.takeSeq < st.claimSeq) {
    State::Slot& s = st.slots[st.takeSeq % st.slots.size()];
    if (number < uint64_t(s.first) + s.count) break;
    if (passed.size() < passed.capacity()) {
      passed.push_back(std::move(s.run));
    } else {
      s.run.reset();
    }
    s.done = false;
    ++st.takeSeq;
  }
  if (st.takeSeq != takenBefore && st.claimSeq - st.takeSeq <= st.slots.size() / 2) {
    st.work.notify_one();
  }
  if (st.takeSeq != takenBefore && st.readAll() && !st.threads.empty()) {
    // The runs passed come back to the spares once the lock is given up; a
    // reader with nothing left to read hands them on to the system.
    st.release = true;
    st.work.notify_one();
  }
  if (st.takeSeq == st.claimSeq && !st.threads.empty() && number >= st.nextFirst &&
      number <= st.last) {
    // The readers are about to start here (after a restart, or when the
    // walker skipped ahead): they do it, not the walker.
    st.nextFirst = number;
    st.work.notify_one();
    st.done.wait(lock, [&] { return st.claimSeq > st.takeSeq; });
  }
  if (pause && !st.threads.empty()) {
    // Until the ring is full or everything is read, then until the test
    // has made its changes.
    lock.unlock();
    waitForReaders();
    platform::testPause();
    lock.lock();
  }
  if (st.takeSeq == st.claimSeq) {
    // Beyond the numbers read, or passed over by them.
    if (st.nextFirst <= number) st.nextFirst = uint64_t(number) + 1;
    return nullptr;
  }
  State::Slot& s = st.slots[st.takeSeq % st.slots.size()];
  if (number < s.first) return nullptr;
  st.done.wait(lock, [&] { return s.done; });
  if (!s.run || s.run->items.size() != s.count) return nullptr;
  st.current = s.run;
  st.currentFirst = s.first;
  st.currentEnd = uint64_t(s.first) + s.count;
  return found(*st.current);
}
