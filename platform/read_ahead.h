// Reading the numbered files of one directory ahead of a walk in number
// order: a few reader threads read the next files into a bounded ring while
// the walking thread takes them strictly in order.
//
// What a take hands over is what a read of the file at that moment would
// give: the directory is watched (inotify) from before the caller's listing
// ends, and so before any file is read; every take first reads the events
// that arrived, and a file that any event named after its read began is
// handed back to the caller to read itself.
// An overflowed event queue does the same for every file in flight.
#ifndef QUARLO_PLATFORM_READ_AHEAD_H_
#define QUARLO_PLATFORM_READ_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_buffer.h"

namespace platform {

// Reader threads for read-ahead: QUARLO_READERS when it is a number (0 turns
// read-ahead off), else `preferred` but one core left to the scan; never more
// than the cores there are.
unsigned readerThreads(unsigned preferred);
// The preferred numbers: readers of whole files (a directory area) spend
// most of their time in the kernel's open and close, and more of them keep
// the scan fed; readers of a few large files (the bases) do not need as many.
constexpr unsigned kFileReaders = 8;
constexpr unsigned kBlockReaders = 4;

class ReadAhead {
 public:
  // Slots of the ring, and the bytes a slot holds; a longer file is left to
  // the caller.
  static constexpr size_t kSlots = 256;
  static constexpr size_t kSlotBytes = 16384;

  // Starts watching the directory handle `dir` (see openDirectory); nullptr
  // when the host offers no watch, and the caller reads everything itself.
  static std::unique_ptr<ReadAhead> watch(int dir);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts `threads` readers on the files "<n>.<extension>" (or, when that
  // spelling is missing, with the extension in capitals) for `numbers`, in
  // ascending order.
  void start(std::vector<uint16_t> numbers, const char* extension, unsigned threads);
  // Whether start was called; it is called once.
  bool started() const;

  // Work the reader does on each file it read whole, before the file's
  // turn: `run` gets its bytes (bytes[length] is a NUL, outside them) and
  // puts what it works out into `result` (a vector it may reuse), or
  // returns false for none. It runs on the reader threads, several at
  // once, and must only read `context`.
  struct Processor {
    bool (*run)(const void* context, const char* bytes, size_t length,
                std::vector<char>* result) = nullptr;
    const void* context = nullptr;
  };
  // Runs `processor` (none: run == nullptr) on the files read from now on.
  // When it returns, no reader runs the previous one any more, and no take
  // hands out a result of it.
  void setProcessor(const Processor& processor);

  // The turn of `number`: true with the file's bytes in `bytes` when they
  // were read ahead and nothing has changed the file since; false when the
  // caller must read it itself (not read ahead, changed, missing, longer
  // than a slot, or a failed read). Numbers below the last one taken are
  // never read ahead again; numbers skipped over are dropped. `result`,
  // when given, receives the processor's result on exactly these bytes, or
  // is emptied when there is none; what it held goes to the read-ahead.
  // What `bytes` held before goes to the read-ahead, as a buffer to reuse.
  bool take(uint32_t number, ByteBuffer* bytes, std::vector<char>* result = nullptr);

  // Waits until the readers have filled the ring or read every number: for
  // tests that change files surely read ahead.
  void waitForReaders();

 private:
  struct Slot;
  ReadAhead(int dir, int watchFd);
  void readerLoop();
  void drainEvents();

  struct State;
  std::unique_ptr<State> state_;
};

// Test builds only: when QUARLO_TEST_PAUSE is "N:PATH", the turn of message
// number N waits, once, until the read-ahead has filled its ring and then
// until the FIFO at host path PATH has been opened for writing and closed
// again. Does nothing in other builds.
bool testPauseRequested(uint32_t number);
void testPause();

// The pieces of such test pauses, test builds only. A pause asked for in the
// environment variable `variable` as "N:PATH": its pending flag, N and PATH.
struct TestPauseRequest {
  bool pending = false;
  uint32_t number = 0;
  std::string fifo;
};
TestPauseRequest testPauseFrom(const char* variable);
// Waits until the FIFO at host path `fifo` has been opened for writing and
// closed again.
void waitOnTestFifo(const std::string& fifo);

}  // namespace platform

#endif  // QUARLO_PLATFORM_READ_AHEAD_H_
