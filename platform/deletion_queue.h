// Deleting files of one directory behind the thread that decides on them: a
// thread of its own carries the deletions out in the order they were asked,
// each only while the file still holds what the asker read
// (deleteAsideIfSame), so that the asker need not wait for the system.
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

#include "platform/file.h"

namespace platform {

class DeletionQueue {
 public:
  // A queue for the directory handle `dir` (see openDirectory), which must
  // stay open while the queue lives; nullptr when no thread can be started.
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
    std::vector<char> bytes;         // what the asker read
    bool readWatched = false;        // the read began while watching() held
    std::function<bool(std::string* name)> freeName;  // see deleteFileIfSame
  };
  struct Outcome {
    uint32_t id = 0;
    SafeDelete result = SafeDelete::kFailed;
  };

  // Queues a deletion; our buffered writes reach the host first. The thread
  // gets deletions in batches, or at finish().
  void push(Deletion deletion);
  // Appends the outcomes of the deletions carried out since the last call,
  // in the order they were pushed. Does not wait.
  void takeOutcomes(std::vector<Outcome>* outcomes);
  // Waits until every deletion pushed so far was carried out.
  void finish();

 private:
  struct State;
  explicit DeletionQueue(std::unique_ptr<State> state);
  void run();
  void handOver();
  bool folderLost();
  bool knownSame(const Deletion& deletion, const std::string& name, const char* aside);
  void drainEvents(const char* aside, bool* asideTouched);

  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // QUARLO_PLATFORM_DELETION_QUEUE_H_
