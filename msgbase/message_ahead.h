// Reading the messages of a base ahead of a walk in number order, for the
// formats that keep them in a few large files: reader threads claim runs of
// consecutive numbers, read what those messages hold in large blocks, decode
// them and compute the area's digest on them, while the walking thread takes
// them strictly in order.
//
// The engine knows nothing of a format: a Filler reads and decodes a run.
// What a take hands over is only what a reader found; the format checks at
// the message's turn that it still stands for what its own read would give,
// and reads the message itself otherwise.
#ifndef QUARLO_MSGBASE_MESSAGE_AHEAD_H_
#define QUARLO_MSGBASE_MESSAGE_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"

// One message as a reader found it.
struct AheadItem {
  bool ok = false;  // read whole; otherwise the walker reads it itself
  // What the format checks at the turn (indexed: message id and frame
  // offset; JAM: header offset and text offset).
  uint32_t key1 = 0;
  uint32_t key2 = 0;
  // The message's stored bytes inside one of the run's blocks (indexed: the
  // frame header and body; JAM: the fixed header and the subfields), and its
  // text where the format keeps it apart (JAM).
  const unsigned char* bytes = nullptr;
  uint32_t length = 0;
  const char* text = nullptr;
  uint32_t textLength = 0;
  // The header as msgRead gives it, when the format decoded it ahead, and
  // fields of the format's own it decoded (indexed: the frame header's), so
  // that the walker need not touch the bytes again.
  const MsgHeader* header = nullptr;
  uint32_t fields[7] = {};
  // The digest's answer, in the run's results; nullptr when there is none.
  const void* digest = nullptr;
};

struct AheadBlocks;

// A run of consecutive numbers, read by one reader; unchanged once taken.
// When it is released, it goes back with its storage to the read-ahead's
// spares, for a later run.
struct AheadRun {
  AheadRun() = default;
  ~AheadRun();
  AheadRun(const AheadRun&) = delete;
  AheadRun& operator=(const AheadRun&) = delete;

  // A block of MessageAhead::kRunBytes bytes, or nullptr without memory.
  unsigned char* newBlock();
  // Room for `count` headers in `headers` (what it held is left as it
  // was); throws std::bad_alloc without memory.
  void newHeaders(size_t count);

  uint32_t first = 0;
  std::vector<AheadItem> items;
  std::unique_ptr<unsigned char[]> results;
  std::unique_ptr<MsgHeader[]> headers;  // when the format fills them
  size_t bytesRead = 0;
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  std::shared_ptr<AheadBlocks> spares;
  size_t resultRoom = 0;  // bytes `results` holds
  size_t headerRoom = 0;  // headers `headers` holds
};

class MessageAhead {
 public:
  // The largest block, and about the bytes a run reads from one file: a
  // run reads no block once it has read this much (twice this in the
  // indexed format, whose one file holds the frames whole).
  static constexpr size_t kRunBytes = 512 * 1024;
  // A block is read in pieces of about this size (see AheadBlock).
  static constexpr size_t kPieceBytes = 128 * 1024;

  // Reads the run of `count` numbers from `first` into `run` (items sized
  // already) and computes `digest` (when not nullptr) on what it read. Runs
  // on the reader threads, several at once; it must only read the files.
  using Filler = std::function<void(uint32_t first, uint32_t count, const MessageDigest* digest,
                                    AheadRun* run)>;

  MessageAhead(Filler filler, unsigned threads);
  ~MessageAhead();
  MessageAhead(const MessageAhead&) = delete;
  MessageAhead& operator=(const MessageAhead&) = delete;

  // Drops everything read so far and reads the numbers [first, last] from
  // now on, with `digest`. Returns once no reader works with a digest given
  // before, so that the caller may release it.
  void restart(uint32_t first, uint32_t last, const MessageDigest* digest);

  // The turn of `number`: the item a reader found for it (waiting for the
  // reader when its run is under way), with the run kept alive in `*holder`;
  // nullptr when no reader has reached it or it is not in the numbers read.
  // Numbers below the last one taken are not read again.
  const AheadItem* take(uint32_t number, std::shared_ptr<const AheadRun>* holder);

  // The numbers moved: `removed` numbers below the ones read ahead are gone
  // (a deletion of the walker's own), and `last` is now the last number to
  // read. What was read ahead is kept and found under the new numbers; the
  // walker must still check that an item is the message it asks for (a
  // number below the removed ones, or one that changed otherwise, finds
  // another message's item). False when the numbers do not allow it; then
  // a restart is due.
  bool renumber(uint32_t removed, uint32_t last);

  const MessageDigest* digest() const { return digest_; }

  // Waits until the readers have filled the ring or read every number: for
  // tests that change a base surely read ahead.
  void waitForReaders();

 private:
  struct State;
  static void readerLoop(State& st);
  // Shared with the readers, which let go of it as they end: the last one
  // to end frees what was read.
  std::shared_ptr<State> state_;
  const MessageDigest* digest_ = nullptr;  // the walker's copy of the current one
};

// A block of one file that a filler reads in pieces, each when the messages
// it decodes reach it: a piece is still in the core's cache when it is
// decoded and digested, where one read of the whole block would have pushed
// its start out, and the kernel's copy into a block the cache holds is the
// cheaper one. The bytes read stay where they are until the run is released.
//
// With `scratch` (MessageAhead::kRunBytes bytes of the reader's own), every
// block is read into it instead of into a block of the run: the kernel's
// copy then always goes to the same few cache-held pages, and the filler
// keeps in the run only what the walker will want (see AheadKeep).
class AheadBlock {
 public:
  AheadBlock(AheadRun* run, int file, unsigned char* scratch = nullptr)
      : run_(run), file_(file), scratch_(scratch) {}

  // Starts a new block at `at`, meant for the bytes up to `until` (at most
  // MessageAhead::kRunBytes of them), and reads its first piece. False
  // without memory or when nothing could be read; the block is empty then.
  bool start(int64_t at, int64_t until);

  // Whether the bytes [from, to) are in the block, reading the pieces up to
  // `to` when the block is meant to hold them.
  bool holds(int64_t from, int64_t to);

  void clear() { bytes_ = nullptr; }
  bool empty() const { return bytes_ == nullptr; }
  int64_t first() const { return start_; }  // the offset of bytes()[0]
  unsigned char* bytes() const { return bytes_; }
  const unsigned char* at(int64_t offset) const { return bytes_ + (offset - start_); }
  size_t bytesRead() const { return read_; }  // by all its blocks

 private:
  bool readTo(int64_t to);

  AheadRun* run_;
  int file_;
  unsigned char* scratch_;
  unsigned char* bytes_ = nullptr;
  int64_t start_ = 0;
  int64_t end_ = 0;      // read so far
  int64_t planned_ = 0;  // what it is meant for; the file's end once a read came short
  size_t read_ = 0;
};

// Copies of a run's messages into blocks of the run, one after the other,
// for a filler that read them into a scratch block.
class AheadKeep {
 public:
  explicit AheadKeep(AheadRun* run) : run_(run) {}

  // A copy of the `length` bytes at `bytes` (at most
  // MessageAhead::kRunBytes), or nullptr without memory.
  const unsigned char* keep(const unsigned char* bytes, size_t length);

 private:
  AheadRun* run_;
  unsigned char* block_ = nullptr;
  size_t used_ = 0;
};

// Reader threads for a format's read-ahead (see platform::readerThreads).
unsigned aheadThreads();

#endif  // QUARLO_MSGBASE_MESSAGE_AHEAD_H_
