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
// as a change. The events are read by this thread alone.
//
// Aside is a folder of the queue's own inside the directory: the directory
// of an area may hold tens of thousands of files, and each of its entries
// costs a search. A move aside within it added an entry that was searched for
// again to be deleted; a move into the folder takes one entry out of it and
// leaves the rest to a folder of one file, under one name each time (a name
// the folder knew stays known to the system, and new ones would pile up). The
// folder has a watch of its own. Where it cannot be made (or it goes away),
// the file is moved aside within the directory under the folder's name.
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
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/read_ahead.h"

namespace platform {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events after which the watch no longer covers the directory.
constexpr uint32_t kWatchLost =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
constexpr size_t kEventBytes = 65536;
// Deletions handed to the thread at once: one wake-up for each batch rather
// than for each deletion.
constexpr size_t kBatch = 32;
// Deletions waiting at most; the asker waits for room beyond, so that what
// a slow disk leaves queued stays within bounds.
constexpr size_t kMostQueued = 2048;

std::atomic<unsigned> queuesStarted{0};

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

struct DeletionQueue::State {
  int dir = -1;
  int watchFd = -1;
  int dirWatch = -1;    // the watch descriptor of dir
  int asideWatch = -1;  // of asideDir (dirWatch when that is dir)
  int asideDir = -1;    // the folder aside, or dir when there is none
  std::string folder;   // its name in dir, ".quarlo-<pid>-<queue>.del"; or empty
  std::string aside;    // the file aside: in the folder, or under the folder's name
  unsigned asideTaken = 0;  // names in the folder that earlier deletions left taken
  std::mutex mutex;
  std::condition_variable work;  // the thread: a deletion, or stop
  std::condition_variable idle;  // finish(): the queue ran empty
  std::condition_variable room;  // handOver(): the queue has room again
  std::deque<Deletion> queued;
  std::vector<Deletion> batch;  // the asker's, not yet handed over
  std::vector<Outcome> outcomes;
  bool busy = false;  // the thread holds a deletion taken off the queue
  bool stopping = false;
  bool finishing = false;  // finish() was called (for the test pause)
  std::thread thread;
  // The thread's own: names some event touched, and a watch gone blind.
  std::unordered_set<std::string> touched;
  bool blind = false;
  std::vector<char> events;
#ifdef QUARLO_TEST_HOOKS
  // Test builds only: when QUARLO_TEST_DELETE_PAUSE is "ID:PATH", the deletion
  // of that id waits, once, until the asker called finish() and then until the
  // FIFO at host path PATH has been opened for writing and closed again.
  TestPauseRequest pause;
#endif
};

std::unique_ptr<DeletionQueue> DeletionQueue::start(int dir) {
  auto state = std::make_unique<State>();
  state->dir = dir;
  state->asideDir = dir;
  // A name taken already is what a killed run of a process with our number
  // left; the next one is tried.
  char own[64];
  for (int tries = 0; tries < 64; ++tries) {
    std::snprintf(own, sizeof own, ".quarlo-%ld-%u.del", long(getpid()), queuesStarted++);
    if (::mkdirat(dir, own, 0700) == 0) {
      int folder;
      do {
        folder = ::openat(dir, own, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (folder < 0 && errno == EINTR);
      if (folder >= 0) {
        state->asideDir = folder;
        state->folder = own;
      } else {
        ::unlinkat(dir, own, AT_REMOVEDIR);
      }
      break;
    }
    if (errno != EEXIST) break;
  }
  state->aside = state->folder.empty() ? own : "0";
  int fd = watchSeesEveryWriter(dir) ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  auto watch = [&](int handle) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    return fd >= 0 ? inotify_add_watch(fd, path, kWatchMask) : -1;
  };
  state->dirWatch = watch(dir);
  state->asideWatch = state->folder.empty() ? state->dirWatch : watch(state->asideDir);
  if (fd >= 0 && (state->dirWatch < 0 || state->asideWatch < 0)) {
    ::close(fd);
    fd = -1;
  }
  state->watchFd = fd;
  state->events.resize(kEventBytes);
#ifdef QUARLO_TEST_HOOKS
  state->pause = testPauseFrom("QUARLO_TEST_DELETE_PAUSE");
#endif
  std::unique_ptr<DeletionQueue> queue(new DeletionQueue(std::move(state)));
  try {
    queue->state_->thread = std::thread([q = queue.get()] { q->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return queue;
}

DeletionQueue::DeletionQueue(std::unique_ptr<State> state) : state_(std::move(state)) {}

DeletionQueue::~DeletionQueue() {
  if (state_->thread.joinable()) {
    handOver();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
    }
    state_->work.notify_all();
    state_->thread.join();
  }
  if (state_->watchFd >= 0) ::close(state_->watchFd);
  if (!state_->folder.empty()) {
    ::close(state_->asideDir);
    // Left where a file is in it: one that could not be deleted or put back.
    ::unlinkat(state_->dir, state_->folder.c_str(), AT_REMOVEDIR);
  }
}

bool DeletionQueue::watching() const { return state_->watchFd >= 0; }

void DeletionQueue::push(Deletion deletion) {
  flushBinaryWrites();
  state_->batch.push_back(std::move(deletion));
  if (state_->batch.size() >= kBatch) handOver();
}

void DeletionQueue::handOver() {
  State& st = *state_;
  if (st.batch.empty()) return;
  {
    std::unique_lock<std::mutex> lock(st.mutex);
    st.room.wait(lock, [&] { return st.queued.size() < kMostQueued; });
    for (Deletion& deletion : st.batch) st.queued.push_back(std::move(deletion));
  }
  st.batch.clear();
  st.work.notify_one();
}

void DeletionQueue::takeOutcomes(std::vector<Outcome>* outcomes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->outcomes.empty()) return;
  outcomes->insert(outcomes->end(), state_->outcomes.begin(), state_->outcomes.end());
  state_->outcomes.clear();
}

void DeletionQueue::finish() {
  State& st = *state_;
  handOver();
  std::unique_lock<std::mutex> lock(st.mutex);
  st.finishing = true;
  st.work.notify_all();
  st.idle.wait(lock, [&] { return st.queued.empty() && !st.busy; });
}

void DeletionQueue::run() {
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    st.work.wait(lock, [&] { return st.stopping || !st.queued.empty(); });
    if (st.queued.empty()) return;  // stopping, and nothing left to do
    Deletion deletion = std::move(st.queued.front());
    st.queued.pop_front();
    if (st.queued.size() + 1 == kMostQueued) st.room.notify_all();
    st.busy = true;
#ifdef QUARLO_TEST_HOOKS
    if (st.pause.pending && st.pause.number == deletion.id) {
      st.pause.pending = false;
      st.work.wait(lock, [&] { return st.finishing || st.stopping; });
      lock.unlock();
      waitOnTestFifo(st.pause.fifo);
      lock.lock();
    }
#endif
    lock.unlock();

    Outcome outcome;
    outcome.id = deletion.id;
    outcome.result = SafeDelete::kMissing;
    for (size_t k = 0, tries = 0; k < deletion.names.size() && tries < 16; ++tries) {
      const std::string& name = deletion.names[k];
      outcome.result =
          deleteAsideIfSame(st.dir, name.c_str(), st.asideDir, st.aside.c_str(),
                            deletion.bytes.data(), deletion.bytes.size(), deletion.freeName,
                            [&] { return knownSame(deletion, name, st.aside.c_str()); });
      if (outcome.result == SafeDelete::kFailed && errno == EEXIST && !st.folder.empty()) {
        // The name aside holds a file an earlier deletion could not end with.
        st.aside = std::to_string(++st.asideTaken);
        continue;
      }
      if (outcome.result == SafeDelete::kMissing && folderLost()) continue;  // again, without
      if (outcome.result != SafeDelete::kMissing) break;
      ++k;
    }

    lock.lock();
    st.outcomes.push_back(outcome);
    st.busy = false;
    if (st.queued.empty()) st.idle.notify_all();
  }
}

bool DeletionQueue::folderLost() {
  State& st = *state_;
  if (st.folder.empty()) return false;
  struct stat now;
  if (fstat(st.asideDir, &now) == 0 && now.st_nlink > 0) return false;
  // Removed by another program: a move into it finds no folder, whether or
  // not the file is there.
  ::close(st.asideDir);
  st.asideDir = st.dir;
  st.asideWatch = st.dirWatch;
  st.aside = st.folder;
  st.folder.clear();
  return true;
}

bool DeletionQueue::knownSame(const Deletion& deletion, const std::string& name,
                              const char* aside) {
  State& st = *state_;
  if (st.watchFd < 0) return false;
  // Drained also for a file read too early, so that our own move into the
  // aside name is not left for the next deletion to count.
  bool asideTouched = false;
  drainEvents(aside, &asideTouched);
  if (!deletion.readWatched || st.blind || asideTouched || st.touched.count(name) != 0) {
    return false;
  }
  struct stat now;
  return fstatat(st.asideDir, aside, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
         uint64_t(now.st_size) == deletion.bytes.size();
}

void DeletionQueue::drainEvents(const char* aside, bool* asideTouched) {
  State& st = *state_;
  bool ownMoveSeen = false;
  // A read that leaves room for one more event of the longest name emptied
  // the queue as it stood.
  constexpr size_t kLongestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    ssize_t n = ::read(st.watchFd, st.events.data(), st.events.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN is an empty queue; anything else leaves the watch blind.
      if (n == 0 || errno != EAGAIN) st.blind = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      struct inotify_event e;
      std::memcpy(&e, st.events.data() + at, sizeof e);
      const char* name = st.events.data() + at + sizeof e;
      at += ssize_t(sizeof e + e.len);
      if (e.mask & kWatchLost) st.blind = true;
      if (e.len == 0) continue;
      if (e.wd == st.asideWatch && std::strcmp(name, aside) == 0) {
        if ((e.mask & IN_MOVED_TO) && !ownMoveSeen) {
          ownMoveSeen = true;
        } else {
          *asideTouched = true;
        }
        continue;
      }
      if (e.wd == st.dirWatch) st.touched.insert(name);
    }
    if (size_t(n) + kLongestEvent <= st.events.size()) return;
  }
}

}  // namespace platform
