// The block an extracted message becomes in its extract file: three header
// lines, a blank line, the text re-flowed to 79 columns without its control
// lines, and the divider.
#ifndef QUARLO_OUTPUT_EXTRACT_WRITER_H_
#define QUARLO_OUTPUT_EXTRACT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/model.h"
#include "msgbase/header.h"

// Names of the attribute bits 0-15, in bit order, run together as written.
extern const char* const attributeNames[16];

// Room for the longest attribute string and its NUL.
constexpr size_t kAttributeTextSize = 128;
// The names of the set bits 0-15, concatenated; returns its length.
size_t formatAttributes(uint32_t attributes, char* out);

// Formats into a 256-byte buffer and writes it to `handle`. The number of
// characters written; -1 when the text does not fit the buffer or the write
// was short; -2 when no buffer could be had.
int writeFormatted(int handle, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Buffers the bytes of one block on their way to a file handle.
class ExtractStream {
 public:
  explicit ExtractStream(int handle) : handle_(handle) {}
  virtual ~ExtractStream() = default;
  ExtractStream(const ExtractStream&) = delete;
  ExtractStream& operator=(const ExtractStream&) = delete;

  void write(const char* data, size_t length) {
    if (length <= sizeof buffer_ - used_) {
      memcpy(buffer_ + used_, data, length);
      used_ += length;
    } else {
      writeOn(data, length);
    }
  }
  void write(const char* text);
  // Hands the buffered bytes on; false when any delivery so far fell short.
  bool flush();

 protected:
  // Writes to the handle; false on a short write.
  virtual bool deliver(const char* data, size_t length);

 private:
  // Fills the buffer, hands it on, and so on.
  void writeOn(const char* data, size_t length);

  int handle_;
  bool failed_ = false;
  size_t used_ = 0;
  char buffer_[4096];
};

// The settings of the configuration that shape the body.
struct BodyRules {
  const char* divider = "";
  bool skipBlank = false;
  bool originNoPrint = false;
};
BodyRules bodyRulesFromConfig();

// The three header lines, each with its line breaks, as the block starts.
struct HeaderLines {
  char first[96];
  char second[160];
  char third[96];
};
void composeHeader(const MsgHeader& header, const AreaEntry& area, HeaderLines* lines);

// Copies a NUL-terminated message text as the body of a block, divider
// included.
void copyBody(const char* text, const BodyRules& rules, ExtractStream* out);

// Appends one block for the message to the extract file behind `handle`.
// A failed write ends the run ("!Disk full?", exit code 4). Returns the
// length of its first line.
int writeExtract(int handle, const MsgHeader& header, const char* text, const AreaEntry& area);
// The blocks writeExtract has appended so far in the run: unchanged over
// the examination of a message, none of that message waits to be handed on.
uint64_t extractBlocksWritten();

// After a failed write an extract file is cut back to the end of its last
// block that reached the disk whole, so that no fragment of a message that
// stayed in its area is left for the next run to append after. For that the
// starts of the blocks written through a handle are remembered until its
// writes have reached the system.

// Hands the blocks written through `handle` on to the system; a failed
// write ends the run ("!Disk full?", exit code 4).
void flushExtract(int handle);
// flushExtract, then closes the handle.
void closeExtract(int handle);

// "!Disk full?" and the end of the run with exit code 4, after every extract
// file with blocks not yet handed on has been flushed and, where that
// failed, cut back.
[[noreturn]] void reportDiskFull();

#endif  // QUARLO_OUTPUT_EXTRACT_WRITER_H_
