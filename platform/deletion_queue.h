// Deleting files of one directory behind the thread that decides on them:
// threads of their own (lanes, two where the cores are there) carry the
// deletions out, each only while the file still holds what the asker read
// (deleteAsideIfSame), so that the asker need not wait for the system. The
// lanes take the deletions one by one in the order they were asked; their
// outcomes are handed back in that order.
//
// A watch on the directory (inotify), started with the queue, spares most
// read-backs: once a file is moved aside, the events up to that moment are
// read, and a file that no event has named since the watch began (but for
// our own move), that has the length read and that was read after the watch
// began is deleted at once. Anything else (a name some event touched, a
// watch that overflowed or was lost, a file read before the watch began) is
// read back and compared. On a filesystem that other machines may write
// (a network share) there is no watch and every file is read back.
#ifndef QUARLO_PLATFORM_DELETION_QUEUE_H_
#define QUARLO_PLATFORM_DELETION_QUEUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/file.h"

namespace platform {

class DeletionQueue {
 public:
  // A queue for the directory handle `dir` (see openDirectory), which must
  // stay open while the queue lives; nullptr when no thread can be started.
  // Fewer lanes than wished for where threads cannot be started.
  static std::unique_ptr<DeletionQueue> start(int dir);
  // Carries out whatever is still queued, then stops.
  ~DeletionQueue();
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;

  // True while the watch runs: a file whose read begins from now on may be
  // deleted on the watch's word.
  bool watching() const;

  struct Deletion {
    uint32_t id = 0;                 // handed back with the outcome
    std::vector<std::string> names;  // spellings tried in turn while missing
    ByteBuffer bytes;                // what the asker read (in a buffer of any size)
    bool readWatched = false;        // the read began while watching() held
    std::function<bool(std::string* name)> freeName;  // see deleteFileIfSame
    // What we wrote before the push (markWritten), forced to the disk
    // before the file is touched; set by push.
    uint64_t writtenMark = 0;
  };
  struct Outcome {
    uint32_t id = 0;
    SafeDelete result = SafeDelete::kFailed;
  };

  // A deletion to fill in and push: empty, but with the memory of one
  // carried out where there is one, so that pushes seldom allocate.
  Deletion blank();
  // Queues a deletion; our buffered writes reach the host first, and what we
  // wrote to text files reaches the disk before the lane touches the file
  // (where it cannot be forced the file stays: kNotForced). The lanes get
  // deletions in batches, or at finish(). Throws std::bad_alloc only with
  // `deletion` left as it was, not queued.
  void push(Deletion&& deletion);
  // Appends the outcomes of the deletions carried out since the last call,
  // in the order they were pushed: a deletion carried out behind one still
  // being carried out waits for it. Does not wait.
  void takeOutcomes(std::vector<Outcome>* outcomes);
  // Waits until every deletion pushed so far was carried out.
  void finish();
  // The threads that carry deletions out.
  unsigned lanes() const;

#ifdef QUARLO_TEST_HOOKS
  // Test builds only: called by a lane before it carries out each deletion,
  // outside every lock; set it before start() and clear it once the queue
  // is gone.
  static std::function<void(uint32_t id)> testBeforeDeletion;
#endif

 private:
  struct State;
  struct Lane;
  explicit DeletionQueue(std::unique_ptr<State> state);
  void handOver();
  void run(Lane& lane);
  void force();

  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // QUARLO_PLATFORM_DELETION_QUEUE_H_
