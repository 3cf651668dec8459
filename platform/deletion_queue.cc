// The deletion thread and its watch.
//
// Why the watch's word is as good as a read-back: the kernel queues an event
// inside the system call that writes a file or puts a file under a name, so
// every change made to the file before our move aside is in the queue once
// the move has returned, named by the name the file had then. A file read
// after the watch began that no event named has not been written, replaced or
// renamed into place since the read. Moves away from the name (and deletions)
// need no look: a file can only come back under it by an event that names it.
// Events name the aside file too: anything after our own move into it counts
// as a change. A file with a second link is the exception: written through
// a name in another folder, it changes without an event that names ours, so
// only its bytes tell. Each lane has a watch of its own, on the directory
// and on its folder, read by that lane alone: what one lane reads the other
// still gets.
//
// Aside is a folder of the lane's own inside the directory: the directory
// of an area may hold tens of thousands of files, and each of its entries
// costs a search. A move aside within it added an entry that was searched for
// again to be deleted; a move into the folder takes one entry out of it and
// leaves the rest to a folder of one file, under one name each time (a name
// the folder knew stays known to the system, and new ones would pile up).
// Where it cannot be made (or it goes away), the file is moved aside within
// the directory under the folder's name, which no other lane has.
//
// Why two lanes: a move and an unlink wait on the disk's and the
// directory's locks for most of their time, which another thread's calls
// overlap; a third lane only waits on the same locks longer. Deletions are
// taken one at a time from the queue, so that neither lane is idle while
// the other has a backlog.
#include "platform/deletion_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "platform/aside.h"
#include "platform/read_ahead.h"

namespace platform {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events after which the watch no longer covers the directory.
constexpr uint32_t kWatchLost =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
constexpr size_t kEventBytes = 65536;
// Deletions handed to the lanes at once: one wake-up for each batch rather
// than for each deletion.
constexpr size_t kBatch = 32;
// Deletions waiting at most; the asker waits for room beyond, so that what
// a slow disk leaves queued stays within bounds.
constexpr size_t kMostQueued = 1024;
// The bytes a spent deletion keeps for the next one at most.
constexpr size_t kKeptBytes = 65536;

constexpr unsigned kLanes = 2;

// Folders aside made by this process so far, for the next one's name.
std::atomic<unsigned> foldersMade{0};

// A name of this process's own for a folder aside, or a file aside in the
// area where there is no folder: no other lane or queue of ours has it.
std::string ownName() {
  char name[64];
  std::snprintf(name, sizeof name, ".quarlo-%ld-%u.del", long(getpid()), foldersMade++);
  return name;
}

unsigned lanesWanted() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 1 ? kLanes : 1;
}

// Whether every writer of the directory's files goes through this host's
// kernel, so that the watch sees it: local disk filesystems and memory ones.
// Over a network share (or FUSE, or an overlay whose layers another host or
// the layer below may change) writes of other machines raise no event, and
// every deletion reads its file back.
bool watchSeesEveryWriter(int dir) {
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return true;
    default:
      return false;
  }
}

}  // namespace

// A thread that carries deletions out, with its place aside and its watch.
struct DeletionQueue::Lane {
  int watchFd = -1;
  int dirWatch = -1;    // the watch descriptor of the directory
  int asideWatch = -1;  // of asideDir (dirWatch when that is the directory)
  int asideDir = -1;    // the folder aside, or the directory when there is none
  std::string folder;   // its name in the directory, ".quarlo-<pid>-<n>.del"; or empty
  std::string aside;    // the file aside: in the folder, or under the folder's name
  unsigned asideTaken = 0;  // names in the folder that earlier deletions left taken
  // Names some event touched, and a watch gone blind.
  std::unordered_set<std::string> touched;
  bool blind = false;
  std::vector<char> events;
  std::thread thread;

  static std::unique_ptr<Lane> make(int dir);
  // Closes what make opened; the folder goes where nothing is left in it.
  void close(int dir);
  Outcome carryOut(int dir, const Deletion& deletion);
  bool folderLost(int dir);
  bool knownSame(const Deletion& deletion, const std::string& name);
  void drainEvents(bool* asideTouched);
};

struct DeletionQueue::State {
  int dir = -1;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::mutex mutex;
  std::condition_variable work;  // an idle lane: a deletion, or stop
  std::condition_variable idle;  // finish(): every deletion was carried out
  std::condition_variable room;  // handOver(): the queue has room again
  unsigned idleLanes = 0;        // waiting on `work`
  struct Queued {
    Queued(uint64_t n, Deletion&& d) : sequence(n), deletion(std::move(d)) {}
    uint64_t sequence;  // in the order deletions were handed over
    Deletion deletion;
  };
  std::deque<Queued> queued;
  std::vector<Deletion> batch;  // the asker's, not yet handed over
  uint64_t handedOver = 0;      // deletions handed over so far
  // One for each deletion handed over and not yet taken by takeOutcomes, from
  // sequence `firstSlot` on.
  struct Slot {
    Outcome outcome;
    bool done = false;
  };
  std::deque<Slot> slots;
  uint64_t firstSlot = 0;
  size_t unfinished = 0;  // handed over and not yet carried out
  // Carried out so far, read by takeOutcomes without the lock.
  std::atomic<uint64_t> carriedOut{0};
  // Deletions carried out, with the memory of their names and bytes, for
  // blank(): what the asker's thread allocated it gets back, rather than
  // the lanes freeing it (a free from another thread waits on the
  // allocator's lock), and most pushes allocate nothing.
  std::vector<Deletion> spent;  // the lanes'
  std::vector<Deletion> spare;  // the asker's
  // What we wrote before the deletions handed over is forced to the disk by
  // a thread of its own, as soon as they are handed over, so that a lane
  // seldom waits for it (a lane forces it itself otherwise).
  std::thread forcer;
  std::condition_variable forceWanted;
  uint64_t wantedMark = 0;  // the mark of the last deletion handed over
  uint64_t forcedMark = 0;  // the forcer's
  bool stopping = false;
  bool finishing = false;  // finish() was called (for the test pause)
#ifdef QUARLO_TEST_HOOKS
  // Test builds only: when QUARLO_TEST_DELETE_PAUSE is "ID:PATH", the deletion
  // of that id waits, once, until the asker called finish() and then until the
  // FIFO at host path PATH has been opened for writing and closed again; no
  // lane carries out a deletion asked after it meanwhile.
  TestPauseRequest pause;
  bool holding = false;        // the paused deletion was handed over and waits
  uint64_t pausedSequence = 0;
  std::condition_variable paused;  // finish() was called, or the pause is over
#endif
};

#ifdef QUARLO_TEST_HOOKS
std::function<void(uint32_t id)> DeletionQueue::testBeforeDeletion;
#endif

std::unique_ptr<DeletionQueue::Lane> DeletionQueue::Lane::make(int dir) {
  auto lane = std::make_unique<Lane>();
  lane->asideDir = dir;
  // A name taken already is what a killed run of a process with our number
  // left; the next one is tried.
  std::string own;
  for (int tries = 0; tries < 64; ++tries) {
    own = ownName();
    if (::mkdirat(dir, own.c_str(), 0700) == 0) {
      int folder;
      do {
        folder = ::openat(dir, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (folder < 0 && errno == EINTR);
      if (folder >= 0) {
        holdAsideFolder(folder);
        lane->asideDir = folder;
        lane->folder = own;
      } else {
        ::unlinkat(dir, own.c_str(), AT_REMOVEDIR);
      }
      break;
    }
    if (errno != EEXIST) break;
  }
  lane->aside = lane->folder.empty() ? own : "0";
  int fd = watchSeesEveryWriter(dir) ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  auto watch = [&](int handle) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    return fd >= 0 ? inotify_add_watch(fd, path, kWatchMask) : -1;
  };
  lane->dirWatch = watch(dir);
  lane->asideWatch = lane->folder.empty() ? lane->dirWatch : watch(lane->asideDir);
  if (fd >= 0 && (lane->dirWatch < 0 || lane->asideWatch < 0)) {
    ::close(fd);
    fd = -1;
  }
  lane->watchFd = fd;
  lane->events.resize(kEventBytes);
  return lane;
}

void DeletionQueue::Lane::close(int dir) {
  if (watchFd >= 0) ::close(watchFd);
  watchFd = -1;
  if (!folder.empty()) {
    ::close(asideDir);
    // Left where a file is in it: one that could not be deleted or put back.
    ::unlinkat(dir, folder.c_str(), AT_REMOVEDIR);
    folder.clear();
  }
  asideDir = -1;
}

std::unique_ptr<DeletionQueue> DeletionQueue::start(int dir) {
  auto state = std::make_unique<State>();
  state->dir = dir;
#ifdef QUARLO_TEST_HOOKS
  state->pause = testPauseFrom("QUARLO_TEST_DELETE_PAUSE");
#endif
  std::unique_ptr<DeletionQueue> queue(new DeletionQueue(std::move(state)));
  State& st = *queue->state_;
  const unsigned wanted = lanesWanted();
  st.lanes.reserve(wanted);
  for (unsigned n = 0; n < wanted; ++n) {
    std::unique_ptr<Lane> lane = Lane::make(dir);
    try {
      lane->thread = std::thread([q = queue.get(), l = lane.get()] { q->run(*l); });
    } catch (const std::system_error&) {
      lane->close(dir);
      break;
    }
    st.lanes.push_back(std::move(lane));
  }
  if (st.lanes.empty()) return nullptr;
  try {
    st.forcer = std::thread([q = queue.get()] { q->force(); });
  } catch (const std::system_error&) {
  }
  return queue;
}

DeletionQueue::DeletionQueue(std::unique_ptr<State> state) : state_(std::move(state)) {}

DeletionQueue::~DeletionQueue() {
  State& st = *state_;
  if (!st.lanes.empty()) {
    try {
      handOver();
    } catch (const std::bad_alloc&) {
      // Not carried out: the files stay.
    }
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      st.stopping = true;
    }
    st.work.notify_all();
    st.forceWanted.notify_all();
#ifdef QUARLO_TEST_HOOKS
    st.paused.notify_all();
#endif
    for (auto& lane : st.lanes) lane->thread.join();
    if (st.forcer.joinable()) st.forcer.join();
  }
  for (auto& lane : st.lanes) lane->close(st.dir);
}

bool DeletionQueue::watching() const {
  // A lane without a watch reads every file back whatever it is told.
  for (const auto& lane : state_->lanes) {
    if (lane->watchFd >= 0) return true;
  }
  return false;
}

unsigned DeletionQueue::lanes() const { return unsigned(state_->lanes.size()); }

DeletionQueue::Deletion DeletionQueue::blank() {
  State& st = *state_;
  if (st.spare.empty()) {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.spare.swap(st.spent);
  }
  Deletion deletion;
  if (!st.spare.empty()) {
    deletion = std::move(st.spare.back());
    st.spare.pop_back();
    deletion.id = 0;
    deletion.names.clear();
    deletion.bytes.clear();
    deletion.readWatched = false;
    deletion.freeName = nullptr;
    deletion.writtenMark = 0;
  }
  return deletion;
}

static_assert(std::is_nothrow_move_constructible_v<DeletionQueue::Deletion>,
              "a push that fails leaves the deletion as it was");

void DeletionQueue::push(Deletion&& deletion) {
  flushBinaryWrites();
  const uint64_t written = markWritten();
  state_->batch.push_back(std::move(deletion));
  state_->batch.back().writtenMark = written;
  if (state_->batch.size() < kBatch) return;
  try {
    handOver();
  } catch (const std::bad_alloc&) {
    // What was not handed over stays in the batch for the next time.
  }
}

void DeletionQueue::handOver() {
  State& st = *state_;
  if (st.batch.empty()) return;
  {
    std::unique_lock<std::mutex> lock(st.mutex);
    st.room.wait(lock, [&] {
#ifdef QUARLO_TEST_HOOKS
      if (st.holding) return true;  // nothing is carried out before finish()
#endif
      return st.queued.size() < kMostQueued;
    });
    size_t handed = 0;
    try {
      // Each deletion whole or not at all: a failing insertion changes
      // nothing, and the rest stays in the batch.
      for (; handed < st.batch.size(); ++handed) {
        Deletion& deletion = st.batch[handed];
        st.slots.emplace_back();
        try {
          st.queued.emplace_back(st.handedOver, std::move(deletion));
        } catch (const std::bad_alloc&) {
          st.slots.pop_back();
          throw;
        }
#ifdef QUARLO_TEST_HOOKS
        if (st.pause.pending && st.pause.number == st.queued.back().deletion.id) {
          st.pause.pending = false;
          st.holding = true;
          st.pausedSequence = st.handedOver;
        }
#endif
        ++st.handedOver;
        ++st.unfinished;
      }
    } catch (const std::bad_alloc&) {
      st.batch.erase(st.batch.begin(), st.batch.begin() + long(handed));
      if (handed > 0 && st.idleLanes > 0) st.work.notify_one();
      throw;
    }
    // One lane is woken; it wakes the other while there is more to do.
    if (st.idleLanes > 0) st.work.notify_one();
    const uint64_t mark = st.queued.back().deletion.writtenMark;
    if (mark > st.wantedMark) {
      st.wantedMark = mark;
      st.forceWanted.notify_one();
    }
  }
  st.batch.clear();
}

void DeletionQueue::force() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    st.forceWanted.wait(lock, [&] { return st.stopping || st.wantedMark > st.forcedMark; });
    if (st.wantedMark <= st.forcedMark) return;  // stopping, and nothing left to force
    const uint64_t mark = st.wantedMark;
    lock.unlock();
    forceWrittenUpTo(mark);
    lock.lock();
    st.forcedMark = mark;
  }
}

void DeletionQueue::takeOutcomes(std::vector<Outcome>* outcomes) {
  State& st = *state_;
  if (st.carriedOut.load(std::memory_order_relaxed) == st.firstSlot) return;
  std::lock_guard<std::mutex> lock(st.mutex);
  while (!st.slots.empty() && st.slots.front().done) {
    outcomes->push_back(st.slots.front().outcome);
    st.slots.pop_front();
    ++st.firstSlot;
  }
}

void DeletionQueue::finish() {
  State& st = *state_;
  handOver();
  std::unique_lock<std::mutex> lock(st.mutex);
  st.finishing = true;
#ifdef QUARLO_TEST_HOOKS
  st.paused.notify_all();
#endif
  st.idle.wait(lock, [&] { return st.unfinished == 0; });
}

void DeletionQueue::run(Lane& lane) {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    if (st.queued.empty() && !st.stopping) {
      ++st.idleLanes;
      st.work.wait(lock, [&] { return st.stopping || !st.queued.empty(); });
      --st.idleLanes;
    }
    if (st.queued.empty()) return;  // stopping, and nothing left to do
    State::Queued item = std::move(st.queued.front());
    st.queued.pop_front();
    if (st.queued.size() + 1 == kMostQueued) st.room.notify_all();
    if (!st.queued.empty() && st.idleLanes > 0) st.work.notify_one();
#ifdef QUARLO_TEST_HOOKS
    if (st.holding && item.sequence == st.pausedSequence) {
      st.paused.wait(lock, [&] { return st.finishing || st.stopping; });
      lock.unlock();
      waitOnTestFifo(st.pause.fifo);
      lock.lock();
      st.holding = false;
      st.paused.notify_all();
    } else if (st.holding && item.sequence > st.pausedSequence) {
      st.paused.wait(lock, [&] { return !st.holding; });
    }
#endif
    lock.unlock();

#ifdef QUARLO_TEST_HOOKS
    if (testBeforeDeletion) testBeforeDeletion(item.deletion.id);
#endif
    Outcome outcome;
    if (!forceWrittenUpTo(item.deletion.writtenMark)) {
      // The message may be nowhere else yet: it stays.
      outcome.id = item.deletion.id;
      outcome.result = SafeDelete::kNotForced;
    } else {
      try {
        outcome = lane.carryOut(st.dir, item.deletion);
      } catch (const std::bad_alloc&) {
        // Short of memory before anything was moved: the file stays.
        outcome.id = item.deletion.id;
        outcome.result = SafeDelete::kFailed;
      }
    }
    if (item.deletion.bytes.capacity() > kKeptBytes) ByteBuffer().swap(item.deletion.bytes);

    lock.lock();
    State::Slot& slot = st.slots[size_t(item.sequence - st.firstSlot)];
    slot.outcome = outcome;
    slot.done = true;
    st.carriedOut.fetch_add(1, std::memory_order_relaxed);
    try {
      st.spent.push_back(std::move(item.deletion));
    } catch (const std::bad_alloc&) {
      // Freed here after all.
    }
    if (--st.unfinished == 0) st.idle.notify_all();
  }
}

DeletionQueue::Outcome DeletionQueue::Lane::carryOut(int dir, const Deletion& deletion) {
  Outcome outcome;
  outcome.id = deletion.id;
  outcome.result = SafeDelete::kMissing;
  for (size_t k = 0, tries = 0; k < deletion.names.size() && tries < 16; ++tries) {
    const std::string& name = deletion.names[k];
    outcome.result = deleteAsideIfSame(dir, name.c_str(), asideDir, aside.c_str(),
                                       deletion.bytes.data(), deletion.bytes.size(),
                                       deletion.freeName,
                                       [&] { return knownSame(deletion, name); });
    if (outcome.result == SafeDelete::kFailed && errno == EEXIST) {
      // The name aside holds a file an earlier deletion could not end with
      // (in the area: anything by that name, such as a folder left by a
      // killed run of a process with our number).
      aside = folder.empty() ? ownName() : std::to_string(++asideTaken);
      continue;
    }
    if (outcome.result == SafeDelete::kMissing && folderLost(dir)) continue;  // again, without
    if (outcome.result != SafeDelete::kMissing) break;
    ++k;
  }
  return outcome;
}

bool DeletionQueue::Lane::folderLost(int dir) {
  if (folder.empty()) return false;
  struct stat now;
  if (fstat(asideDir, &now) == 0 && now.st_nlink > 0) return false;
  // Removed by another program: a move into it finds no folder, whether or
  // not the file is there.
  ::close(asideDir);
  asideDir = dir;
  asideWatch = dirWatch;
  aside = folder;
  folder.clear();
  return true;
}

bool DeletionQueue::Lane::knownSame(const Deletion& deletion, const std::string& name) {
  if (watchFd < 0) return false;
  // Drained also for a file read too early, so that our own move into the
  // aside name is not left for the next deletion to count.
  bool asideTouched = false;
  drainEvents(&asideTouched);
  if (!deletion.readWatched || blind || asideTouched || touched.count(name) != 0) return false;
  struct stat now;
  return fstatat(asideDir, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && now.st_nlink == 1 &&
         uint64_t(now.st_size) == deletion.bytes.size();
}

void DeletionQueue::Lane::drainEvents(bool* asideTouched) {
  bool ownMoveSeen = false;
  // A read that leaves room for one more event of the longest name emptied
  // the queue as it stood.
  constexpr size_t kLongestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    ssize_t n = ::read(watchFd, events.data(), events.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN is an empty queue; anything else leaves the watch blind.
      if (n == 0 || errno != EAGAIN) blind = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      struct inotify_event e;
      std::memcpy(&e, events.data() + at, sizeof e);
      const char* name = events.data() + at + sizeof e;
      at += ssize_t(sizeof e + e.len);
      if (e.mask & kWatchLost) blind = true;
      if (e.len == 0) continue;
      if (e.wd == asideWatch && std::strcmp(name, aside.c_str()) == 0) {
        if ((e.mask & IN_MOVED_TO) && !ownMoveSeen) {
          ownMoveSeen = true;
        } else {
          *asideTouched = true;
        }
        continue;
      }
      if (e.wd == dirWatch) touched.insert(name);
    }
    if (size_t(n) + kLongestEvent <= events.size()) return;
  }
}

}  // namespace platform
