// Files by handle on host file descriptors, with a per-handle read buffer and
// write buffer, text-mode output, region locks and the DOS text reader.
//
// Every regular file is accessed with pread/pwrite at a logical position kept
// here, so that a seek or a tell costs no system call, and a run of small
// seek-and-read steps inside one buffer costs none either: a message read
// (seek, header, seek, text) is one pread when it lies in the buffer. The
// kernel's own file offset is never used for regular files (O_APPEND writes
// aside). Handles that are not regular files (a pipe, a terminal, /dev/null)
// pass straight through to read/write/lseek.
//
// Writes are collected per handle while they are contiguous and are written
// before any read, any lock or unlock, commit and close, before a child
// program runs and at the end of the process. Append handles (the log)
// write through at once, so that a line is on the disk even when Ctrl-Break
// ends the process at once.
//
// Coherence:
// - within a handle, a write drops whatever read buffer it touches (a write
//   in place inside the buffer's bytes changes them there instead);
// - between handles of this process on the same file (rare: such handles are
//   marked `shared`), every operation first hands the other handles' pending
//   writes to the host, and a write drops their read buffers;
// - with other processes, buffered data is dropped and pending writes are
//   written at every region lock and unlock, the moment at which a program
//   sharing a message base expects to see the others' writes. The length of
//   a file open for reading only counts as buffered data: it is the one the
//   open (or the last lock or unlock) found, so that another program's
//   append shows up there, not at once (reads see the appended bytes).
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/drives.h"

namespace platform {
namespace {

constexpr size_t kReadBufferSize = 16384;
constexpr int64_t kFillAlign = 4096;
constexpr size_t kWriteBufferSize = 16384;

// Bytes to be written, never more than kWriteBufferSize: a write that would
// take the buffer past it goes to the host first. The room is taken at the
// handle's first buffered write and kept.
class WriteBuffer {
 public:
  bool empty() const { return used_ == 0; }
  size_t size() const { return used_; }
  const unsigned char* data() const { return bytes_.get(); }
  void clear() { used_ = 0; }
  // Drops what lies past the first `count` bytes.
  void cut(size_t count) { used_ = std::min(used_, count); }
  // Takes `count` more bytes at the end, as yet unwritten; where they start.
  unsigned char* grow(size_t count) {
    if (!bytes_) bytes_.reset(new unsigned char[kWriteBufferSize]);
    unsigned char* start = bytes_.get() + used_;
    used_ += count;
    return start;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t used_ = 0;
};

struct Handle {
  bool regular = true;  // false: pass straight through
  bool text = false;    // "\n" -> CR LF on write
  bool append = false;  // O_APPEND: writes go to the end
  bool canRead = true;
  bool canWrite = true;
  bool shared = false;      // another handle of ours is open on the file
  bool writeError = false;  // a buffered write failed when it was written
  bool unsynced = false;    // text written since the last markWritten
  bool locked = false;      // a region lock was asked for through it
  uint64_t copyList = 0;    // the list of copies to force its copy waits in
  size_t unstarted = 0;     // text bytes written since the disk was last set writing
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t pos = 0;  // logical position

  // The length of a file open for reading only, as the open found it: reads
  // do not change it, and a message read asks for it right after the open.
  // Like buffered data it is taken afresh at every region lock and unlock;
  // it grows with what reads find beyond it. Handles that write, and handles
  // on a file another handle of ours has open, ask the host every time.
  bool sizeKnown = false;
  int64_t size = 0;

  // Read buffer: bytes [readStart, readStart + readLen) of the file. A
  // buffer shorter than kReadBufferSize also says that the file ended there.
  std::unique_ptr<unsigned char[]> readBuf;
  int64_t readStart = 0;
  size_t readLen = 0;

  // Write buffer: bytes to be written at writeStart.
  WriteBuffer writeBuf;
  int64_t writeStart = 0;
};

// The handle records by descriptor. Never destroyed, so that the exit-time
// flush can still reach it.
std::vector<std::unique_ptr<Handle>>& table() {
  static auto* t = new std::vector<std::unique_ptr<Handle>>;
  return *t;
}

Handle* lookup(int fd) {
  auto& t = table();
  if (fd < 0 || size_t(fd) >= t.size()) return nullptr;
  return t[fd].get();
}

void invalidateRead(Handle* h) { h->readLen = 0; }

// A copy of the descriptor of a closed file that waits to be forced, and
// the file it names: one copy a file serves, since a force writes out the
// file, whichever descriptor it goes through.
struct ClosedCopy {
  int fd;
  dev_t device;
  ino_t inode;
  bool sameFile(dev_t d, ino_t i) const { return device == d && inode == i; }
};

// Text handles with writes the disk may not have yet, and copies of the
// descriptors of such files closed since (see markWritten). Only the
// handles' owner touches them.
int unsyncedHandles = 0;
std::vector<ClosedCopy> closedUnsynced;
// A file of those that could not be forced on its own: the next mark counts
// as failed.
bool unsyncedLost = false;
// At most so many closed files wait for the next mark, and so many copies
// in all for a force; beyond, files are forced at once.
constexpr size_t kMostClosedUnsynced = 32;
constexpr size_t kMostWaitingCopies = 128;

// fdatasync, where a file that cannot be forced (a device) counts as forced.
bool forceToDisk(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno == EINVAL || errno == EROFS;
}

void noteUnsynced(Handle* h) {
  if (!h->text || h->unsynced) return;
  h->unsynced = true;
  ++unsyncedHandles;
}

// Text written since the disk was last told to write a file out: past this,
// it is told to start (without waiting), so that a force before a deletion
// finds most of the text on the disk already.
constexpr size_t kStartWritingAfter = 1 << 20;

// Writes all of [data, data + count) at `offset` (or at the end for an
// append handle).
bool writeAll(int fd, Handle* h, const unsigned char* data, size_t count, int64_t offset) {
  if (count > 0) noteUnsynced(h);
  if (h->text && (h->unstarted += count) >= kStartWritingAfter) {
    h->unstarted = 0;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  while (count > 0) {
    ssize_t n = h->append ? ::write(fd, data, count) : ::pwrite(fd, data, count, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    count -= size_t(n);
    offset += n;
  }
  return true;
}

bool flushWrites(int fd, Handle* h) {
  if (h->writeBuf.empty()) return !h->writeError;
  bool ok = writeAll(fd, h, h->writeBuf.data(), h->writeBuf.size(), h->writeStart);
  h->writeBuf.clear();
  if (!ok) h->writeError = true;
  return ok;
}

void flushEverything() {
  auto& t = table();
  for (size_t fd = 0; fd < t.size(); ++fd) {
    if (t[fd] && !t[fd]->writeBuf.empty()) flushWrites(int(fd), t[fd].get());
  }
}

// For a shared handle: the other handles on the same file hand their pending
// writes to the host; with `dropReads`, their read buffers go too.
void syncOthers(int fd, Handle* h, bool dropReads) {
  if (!h->shared) return;
  auto& t = table();
  for (size_t other = 0; other < t.size(); ++other) {
    Handle* o = t[other].get();
    if (o == nullptr || int(other) == fd || o->dev != h->dev || o->ino != h->ino) continue;
    flushWrites(int(other), o);
    if (dropReads) invalidateRead(o);
  }
}

// Hands every pending write on the file `st` describes to the host: for the
// readers that open files on their own (TextReader, readWholeFile) and for
// the directory search's sizes.
void flushPendingOn(const struct stat& st) {
  auto& t = table();
  for (size_t fd = 0; fd < t.size(); ++fd) {
    Handle* h = t[fd].get();
    if (h && !h->writeBuf.empty() && h->dev == st.st_dev && h->ino == st.st_ino) {
      flushWrites(int(fd), h);
    }
  }
}

// Open binary handles that may write: while there are none, no message file
// can have writes of ours waiting in a buffer.
int binaryWriters = 0;

void registerHandle(int fd, const struct stat& st, int flags, bool text, bool append) {
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(flushEverything);
  }
  auto& t = table();
  if (size_t(fd) >= t.size()) t.resize(size_t(fd) + 1);
  auto h = std::make_unique<Handle>();
  h->regular = S_ISREG(st.st_mode);
  h->text = text;
  h->append = append;
  int acc = flags & O_ACCMODE;
  h->canRead = acc == O_RDONLY || acc == O_RDWR;
  h->canWrite = acc == O_WRONLY || acc == O_RDWR;
  if (h->canWrite && !text) ++binaryWriters;
  h->dev = st.st_dev;
  h->ino = st.st_ino;
  h->pos = append ? int64_t(st.st_size) : 0;
  if (h->regular && !h->canWrite) {
    h->sizeKnown = true;
    h->size = int64_t(st.st_size);
  }
  for (auto& other : t) {
    if (other && other->dev == h->dev && other->ino == h->ino) {
      other->shared = true;
      h->shared = true;
      other->sizeKnown = false;
      h->sizeKnown = false;
      // A truncation through the new handle leaves nothing to read.
      invalidateRead(other.get());
    }
  }
  t[fd] = std::move(h);
}

bool refuseChanges = false;

int openHost(const char* dosPath, int flags, bool text, bool append) {
  if (refuseChanges) {
    if ((flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0 || (flags & O_ACCMODE) == O_WRONLY) {
      errno = EROFS;
      return -1;
    }
    flags = (flags & ~O_ACCMODE) | O_RDONLY;
  }
  // Only a create needs to know beforehand whether the file was there: to
  // tell the name cache, and to hand the pending bytes of one of our handles
  // on it to the host before the truncation.
  bool creating = (flags & O_CREAT) != 0;
  bool existed = true;
  std::string host;
  int fd = -1;
  auto attempt = [&](const std::string& path) {
    if (creating) {
      struct stat before;
      existed = stat(hostCallPath(path), &before) == 0;
      if (existed && S_ISDIR(before.st_mode)) {
        errno = EISDIR;
        return false;
      }
      if (existed) flushPendingOn(before);
    }
    do {
      fd = ::open(hostCallPath(path), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    host = path;
    return true;
  };
  if (!(creating ? onCreatablePath(dosPath, attempt) : onExistingPath(dosPath, attempt))) {
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  if (!existed) noteDirectoryChanged(host);
  registerHandle(fd, st, flags, text, append);
  return fd;
}

long rawRead(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return long(n);
}

ssize_t preadRetry(int fd, void* buffer, size_t count, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, count, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Where a buffer fill for the handle's position starts. A message file is
// read as its text and its header, in either order: a fill from the start of
// the file whenever the position lies within the first buffer serves both
// with one read. Further out, fills start at a 4 KB boundary below the
// position. A reader going on past the bytes the buffer holds reads on from
// its position, so that reading at the end of a file does not read its
// start again.
int64_t fillStart(const Handle* h) {
  int64_t pos = h->pos;
  int64_t start = pos < int64_t(kReadBufferSize) ? 0 : pos & ~(kFillAlign - 1);
  if (h->readLen > 0) {
    int64_t end = h->readStart + int64_t(h->readLen);
    if (pos >= end && start < end) start = pos;
  }
  return start;
}

void noteReadUpTo(Handle* h, int64_t end) {
  if (h->sizeKnown && end > h->size) h->size = end;
}

// The read buffer must never show stale bytes of a region written here. A
// short buffer also stands for "the file ends here", so a write anywhere in
// the span a full buffer would cover counts as touching it.
void dropStaleRead(Handle* h, int64_t at, size_t bytes) {
  if (h->readLen > 0 && (h->append || (at < h->readStart + int64_t(kReadBufferSize) &&
                                       at + int64_t(bytes) > h->readStart))) {
    invalidateRead(h);
  }
}

// The number of bytes `count` bytes become on a text handle: one more for
// every line feed.
size_t textLength(const unsigned char* src, size_t count) {
  size_t length = count;
  const unsigned char* end = src + count;
  for (const void* lf; (lf = memchr(src, '\n', size_t(end - src))) != nullptr; ++length) {
    src = static_cast<const unsigned char*>(lf) + 1;
  }
  return length;
}

// Writes the text-mode form of `count` bytes at `src` to `out`, which has
// room for textLength() bytes: the runs between line feeds are copied whole.
// Returns the end of what it wrote.
unsigned char* translate(const unsigned char* src, size_t count, unsigned char* out) {
  const unsigned char* end = src + count;
  while (src < end) {
    const void* lf = memchr(src, '\n', size_t(end - src));
    size_t run = lf != nullptr ? size_t(static_cast<const unsigned char*>(lf) - src)
                               : size_t(end - src);
    memcpy(out, src, run);
    out += run;
    src += run;
    if (lf == nullptr) break;
    *out++ = '\r';
    *out++ = '\n';
    ++src;
  }
  return out;
}

// The text-mode form of a write that does not go through the write buffer,
// which needs it in one piece. Kept between calls, so that writing the log
// line by line allocates nothing once it has grown.
const unsigned char* translated(const unsigned char* src, size_t count, size_t bytes) {
  thread_local std::vector<unsigned char> scratch;
  if (scratch.size() < bytes) scratch.resize(bytes);
  translate(src, count, scratch.data());
  return scratch.data();
}

}  // namespace

int openFile(const char* dosPath, Access access, bool text) {
  int flags = access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
  return openHost(dosPath, flags, text, false);
}

int createFile(const char* dosPath, bool text) {
  int flags = (text ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC;
  return openHost(dosPath, flags, text, false);
}

int createNewFile(const char* dosPath) {
  return openHost(dosPath, O_RDWR | O_CREAT | O_EXCL, false, false);
}

int openAppendText(const char* dosPath) {
  return openHost(dosPath, O_WRONLY | O_CREAT | O_APPEND, true, true);
}

long readAround(int handle, int64_t offset, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(handle, static_cast<char*>(buffer) + done, count - done,
                        off_t(offset + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

long readFile(int handle, void* buffer, size_t count) {
  Handle* h = lookup(handle);
  if (h == nullptr || !h->regular) return rawRead(handle, buffer, count);
  if (!h->canRead) {
    errno = EBADF;
    return -1;
  }
  if (!flushWrites(handle, h)) return -1;
  syncOthers(handle, h, false);
  if (!h->readBuf) h->readBuf.reset(new unsigned char[kReadBufferSize]);
  unsigned char* dst = static_cast<unsigned char*>(buffer);
  size_t total = 0;
  while (count > 0) {
    if (h->readLen > 0 && h->pos >= h->readStart && h->pos < h->readStart + int64_t(h->readLen)) {
      size_t at = size_t(h->pos - h->readStart);
      size_t n = std::min(count, h->readLen - at);
      memcpy(dst, h->readBuf.get() + at, n);
      dst += n;
      count -= n;
      total += n;
      h->pos += int64_t(n);
      // A short buffer ends where the file ended when it was read.
      if (count > 0 && h->readLen < kReadBufferSize) break;
      continue;
    }
    if (count >= kReadBufferSize) {
      ssize_t n = preadRetry(handle, dst, count, h->pos);
      if (n < 0) return total > 0 ? long(total) : -1;
      if (n == 0) break;
      dst += n;
      count -= size_t(n);
      total += size_t(n);
      h->pos += n;
      noteReadUpTo(h, h->pos);
      continue;
    }
    int64_t start = fillStart(h);
    ssize_t n = preadRetry(handle, h->readBuf.get(), kReadBufferSize, start);
    if (n < 0) {
      h->readLen = 0;
      return total > 0 ? long(total) : -1;
    }
    h->readStart = start;
    h->readLen = size_t(n);
    if (n > 0) noteReadUpTo(h, start + n);
    // The fill covers the position unless the file ends before it.
    if (h->pos >= start + n) break;
  }
  return long(total);
}

long writeFile(int handle, const void* buffer, size_t count) {
  Handle* h = lookup(handle);
  const unsigned char* src = static_cast<const unsigned char*>(buffer);
  const bool text = h != nullptr && h->text;
  if (h == nullptr || !h->regular) {
    const size_t bytes = text ? textLength(src, count) : count;
    if (text) src = translated(src, count, bytes);
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = ::write(handle, src + done, bytes - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += size_t(n);
    }
    return long(count);
  }
  if (!h->canWrite) {
    errno = EBADF;
    return -1;
  }
  if (h->writeError) return -1;
  if (count == 0) return 0;
  noteUnsynced(h);
  syncOthers(handle, h, true);
  const int64_t at = h->pos;
  const bool contiguous =
      !h->writeBuf.empty() && h->writeStart + int64_t(h->writeBuf.size()) == at;
  size_t bytes = count;
  if (text && !h->append && (contiguous || h->writeBuf.empty()) && count < kWriteBufferSize / 2 &&
      h->writeBuf.size() + 2 * count < kWriteBufferSize) {
    // The buffer has room even if every byte were a line feed: the text is
    // translated straight into it, in one pass.
    if (h->writeBuf.empty()) h->writeStart = at;
    const size_t used = h->writeBuf.size();
    unsigned char* out = h->writeBuf.grow(2 * count);
    bytes = size_t(translate(src, count, out) - out);
    h->writeBuf.cut(used + bytes);
    dropStaleRead(h, at, bytes);
    h->pos = at + int64_t(bytes);
    return long(count);
  }
  if (text) bytes = textLength(src, count);
  dropStaleRead(h, at, bytes);
  if ((!contiguous || h->writeBuf.size() + bytes > kWriteBufferSize) && !flushWrites(handle, h)) {
    return -1;
  }
  if (bytes >= kWriteBufferSize || h->append) {
    if (text) src = translated(src, count, bytes);
    if (!writeAll(handle, h, src, bytes, at)) return -1;
  } else {
    if (h->writeBuf.empty()) h->writeStart = at;
    unsigned char* out = h->writeBuf.grow(bytes);
    if (text) {
      translate(src, count, out);
    } else {
      memcpy(out, src, bytes);
    }
  }
  h->pos = at + int64_t(bytes);
  return long(count);
}

bool writeInPlace(int handle, int64_t offset, const void* buffer, size_t count) {
  Handle* h = lookup(handle);
  if (h == nullptr || !h->regular || h->text || h->append || offset < 0) {
    errno = EINVAL;
    return false;
  }
  if (!h->canWrite || h->writeError) {
    errno = EBADF;
    return false;
  }
  if (!flushWrites(handle, h)) return false;
  syncOthers(handle, h, true);
  const unsigned char* src = static_cast<const unsigned char*>(buffer);
  if (h->readLen > 0) {
    const int64_t end = h->readStart + int64_t(h->readLen);
    if (offset >= h->readStart && offset + int64_t(count) <= end) {
      memcpy(h->readBuf.get() + (offset - h->readStart), src, count);
    } else if (offset < h->readStart + int64_t(kReadBufferSize) &&
               offset + int64_t(count) > h->readStart) {
      // Past the end of a short buffer (the file grows) or across its edge.
      invalidateRead(h);
    }
  }
  if (!writeAll(handle, h, src, count, offset)) {
    // What the buffer now shows may not be on the disk.
    invalidateRead(h);
    return false;
  }
  return true;
}

int64_t fileLength(int handle) {
  Handle* h = lookup(handle);
  if (h != nullptr && h->sizeKnown) return h->size;
  if (h != nullptr) syncOthers(handle, h, false);
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  int64_t length = st.st_size;
  if (h != nullptr && h->regular && !h->canWrite && !h->shared) {
    h->sizeKnown = true;
    h->size = length;
  }
  if (h != nullptr && !h->writeBuf.empty()) {
    length = std::max(length, h->writeStart + int64_t(h->writeBuf.size()));
  }
  return length;
}

long seekAndRead(int handle, int64_t offset, void* buffer, size_t count) {
  Handle* h = lookup(handle);
  // What readFile does when its buffer holds the bytes and nothing waits to
  // be written, on a handle that is the only one of ours on its file.
  if (h != nullptr && h->regular && h->canRead && !h->shared && h->writeBuf.empty() &&
      !h->writeError && h->readLen > 0 && offset >= h->readStart &&
      count <= h->readLen && offset - h->readStart <= int64_t(h->readLen - count)) {
    memcpy(buffer, h->readBuf.get() + (offset - h->readStart), count);
    h->pos = offset + int64_t(count);
    return long(count);
  }
  if (seekFile(handle, offset, Whence::kStart) != offset) return -1;
  return readFile(handle, buffer, count);
}

int64_t seekFile(int handle, int64_t offset, Whence whence) {
  Handle* h = lookup(handle);
  if (h == nullptr || !h->regular) {
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    return int64_t(::lseek(handle, off_t(offset), w));
  }
  int64_t base = 0;
  if (whence == Whence::kCurrent) {
    base = h->pos;
  } else if (whence == Whence::kEnd) {
    base = fileLength(handle);
    if (base < 0) return -1;
  }
  int64_t target = base + offset;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  h->pos = target;
  return target;
}

int64_t tellFile(int handle) {
  Handle* h = lookup(handle);
  if (h == nullptr || !h->regular) return int64_t(::lseek(handle, 0, SEEK_CUR));
  return h->pos;
}

bool truncateFile(int handle, int64_t length) {
  if (length < 0) {
    errno = EINVAL;
    return false;
  }
  Handle* h = lookup(handle);
  if (h != nullptr) {
    syncOthers(handle, h, true);
    if (!h->writeBuf.empty()) {
      if (h->writeStart >= length) {
        h->writeBuf.clear();
      } else if (h->writeStart + int64_t(h->writeBuf.size()) > length) {
        h->writeBuf.cut(size_t(length - h->writeStart));
      }
    }
    invalidateRead(h);
  }
  struct stat st;
  if (fstat(handle, &st) != 0) return false;
  if (st.st_size > length) {
    while (::ftruncate(handle, off_t(length)) != 0) {
      if (errno != EINTR) return false;
    }
  }
  if (h != nullptr) {
    h->sizeKnown = false;
    if (h->pos > length) h->pos = length;
  }
  return true;
}

bool closeFile(int handle) {
  Handle* h = lookup(handle);
  bool ok = true;
  if (h != nullptr) {
    ok = flushWrites(handle, h);
    if (h->canWrite && !h->text) --binaryWriters;
    if (h->unsynced) {
      // It still goes to the disk before the next deletion.
      --unsyncedHandles;
      bool waits = false;  // a copy of the file waits for the next mark
      // (A copy of a locked one would drop the process's locks on the file
      // when it is closed.)
      if (!h->locked) {
        waits = std::any_of(closedUnsynced.begin(), closedUnsynced.end(),
                            [&](const ClosedCopy& c) { return c.sameFile(h->dev, h->ino); });
        if (!waits && closedUnsynced.size() < kMostClosedUnsynced) {
          try {
            closedUnsynced.reserve(kMostClosedUnsynced);
            const int copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) closedUnsynced.push_back(ClosedCopy{copy, h->dev, h->ino});
            waits = copy >= 0;
          } catch (const std::bad_alloc&) {
          }
        }
      }
      if (!waits && !forceToDisk(handle)) unsyncedLost = true;
    }
    table()[handle].reset();
  }
  if (::close(handle) != 0 && errno != EINTR) ok = false;
  return ok;
}

void syncAround(int handle) { fsync(handle); }

void commitFile(int handle) {
  Handle* h = lookup(handle);
  if (h != nullptr) flushWrites(handle, h);
  syncAround(handle);
}

bool flushFile(int handle) {
  Handle* h = lookup(handle);
  return h == nullptr || flushWrites(handle, h);
}

bool refreshFile(int handle) {
  Handle* h = lookup(handle);
  if (h == nullptr) return true;
  bool ok = flushWrites(handle, h);
  invalidateRead(h);
  h->sizeKnown = false;
  return ok;
}

void flushAllFiles() { flushEverything(); }

int openDirectory(const char* dosPath) {
  int fd = -1;
  onExistingPath(dosPath, [&](const std::string& path) {
    do {
      fd = ::open(hostCallPath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0;
  });
  return fd;
}

bool stillAt(int handle, const char* dosPath) {
  const Handle* h = lookup(handle);
  if (h == nullptr) return false;
  bool same = false;
  onExistingPath(dosPath, [&](const std::string& path) {
    struct stat now;
    if (::stat(hostCallPath(path), &now) != 0) return false;
    same = now.st_dev == h->dev && now.st_ino == h->ino;
    return true;
  });
  return same;
}

void closeDirectory(int dir) {
  if (dir >= 0) ::close(dir);
}

void flushBinaryWrites() {
  if (binaryWriters == 0) return;
  auto& t = table();
  for (size_t fd = 0; fd < t.size(); ++fd) {
    Handle* h = t[fd].get();
    if (h && !h->text && !h->writeBuf.empty()) flushWrites(int(fd), h);
  }
}

namespace {

// Opens a file of `dir` for reading without blocking (a pipe put in a
// file's place cannot stop the scan), with the system's calls alone, so
// that any thread may; -1 with errno.
int openToRead(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads `fd` from where it stands into `buffer` until it is full or a read
// comes short; -1 with errno when a read fails.
long readUpTo(int fd, char* buffer, size_t capacity) {
  size_t got = 0;
  while (got < capacity) {
    ssize_t n = ::read(fd, buffer + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errno = errno == EISDIR ? ENOENT : errno;
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
    if (got < capacity) break;
  }
  return long(got);
}

// Opens a file of `dir` (see openToRead) and reads it into `buffer` up to a
// short read, which is a regular file's end, or a full buffer: the bytes
// read, the descriptor still open in `*fd`; or -1, errno set, nothing open.
long openAndRead(int dir, const char* name, char* buffer, size_t capacity, int* fd) {
  *fd = openToRead(dir, name);
  if (*fd < 0) return -1;
  const long got = readUpTo(*fd, buffer, capacity);
  if (got < 0) {
    const int error = errno;
    ::close(*fd);
    *fd = -1;
    errno = error;
  }
  return got;
}

}  // namespace

long readFileAt(int dir, const char* name, char* buffer, size_t capacity, int* handle) {
  *handle = -1;
  flushBinaryWrites();
  int fd;
  long got = openAndRead(dir, name, buffer, capacity, &fd);
  if (got < 0) return -1;
  if (size_t(got) < capacity) {
    ::close(fd);
    return got;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  registerHandle(fd, st, O_RDONLY, false, false);
  *handle = fd;
  return long(got);
}

long readWholeAt(int dir, const char* name, char* buffer, size_t capacity) {
  int fd;
  long got = openAndRead(dir, name, buffer, capacity, &fd);
  if (got >= 0) ::close(fd);
  return got;
}

namespace {

std::atomic<unsigned> keptFiles{0};

// Takes the SIGIO of a broken lease (see openForWriting).
void leaseBroken(int) {}

// Whether some process holds the file open for writing that `fd` (opened
// for reading) is on: it may not be whole yet (a tosser writes a long
// message in pieces, and may stall between them), whatever it holds now.
// The system refuses a read lease exactly then; one given stays until `fd`
// is closed. False when that cannot be told (no lease on this filesystem,
// or the file is another user's).
bool openForWriting(int fd) {
  // A lease held is broken by another program's open for writing through a
  // second link of the file, with SIGIO to us, whose default would end the
  // run; ours is given back at once anyway. A handler rather than SIG_IGN,
  // which the child programs of the run would inherit.
  static const bool handled = [] {
    struct sigaction sa {};
    sa.sa_handler = leaseBroken;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGIO, &sa, nullptr) == 0;
  }();
  (void)handled;
  return ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
}

}  // namespace

SafeDelete deleteAsideIfSame(int dir, const char* name, int asideDir, const char* aside,
                             const char* bytes, size_t length,
                             const std::function<bool(std::string* name)>& freeName,
                             const std::function<bool()>& knownSame) {
  if (::renameat2(dir, name, asideDir, aside, RENAME_NOREPLACE) != 0) {
    return errno == ENOENT ? SafeDelete::kMissing : SafeDelete::kFailed;
  }
  // One descriptor asks whether the file is still being written and, where
  // nothing else tells, reads it back; closing it gives the lease back.
  const int fd = openToRead(asideDir, aside);
  bool same = false;
  // From here on the file is aside: whatever fails (memory too), it goes
  // back unless it is known to be the same.
  try {
    if (fd < 0 || !openForWriting(fd)) {
      same = knownSame && knownSame();
      if (!same && fd >= 0) {
        std::vector<char> now(length + 1);
        long got = readUpTo(fd, now.data(), now.size());
        same = got == long(length) && std::memcmp(now.data(), bytes, length) == 0;
      }
    }
  } catch (const std::bad_alloc&) {
    same = false;
  }
  if (fd >= 0) ::close(fd);
  if (same) {
    return ::unlinkat(asideDir, aside, 0) == 0 ? SafeDelete::kDeleted : SafeDelete::kFailed;
  }
  if (::renameat2(asideDir, aside, dir, name, RENAME_NOREPLACE) == 0) return SafeDelete::kChanged;
  try {
    std::string other;
    while (errno == EEXIST && freeName(&other)) {
      if (::renameat2(asideDir, aside, dir, other.c_str(), RENAME_NOREPLACE) == 0) {
        return SafeDelete::kChanged;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  // Kept under a name of its own rather than lost.
  char keep[48];
  do {
    std::snprintf(keep, sizeof keep, "Q%ld-%u.DEL", long(getpid()), keptFiles++);
  } while (::renameat2(asideDir, aside, dir, keep, RENAME_NOREPLACE) != 0 && errno == EEXIST);
  return SafeDelete::kChanged;
}

SafeDelete deleteFileIfSame(int dir, const char* name, const char* bytes, size_t length,
                            const std::function<bool(std::string* name)>& freeName) {
  flushBinaryWrites();
  char aside[48];
  std::snprintf(aside, sizeof aside, ".quarlo-%ld.del", long(getpid()));
  return deleteAsideIfSame(dir, name, dir, aside, bytes, length, freeName, nullptr);
}

namespace {

// Copies of the descriptors of text files written since the last force
// began, to force at the next; `pendingList` counts the forces begun, so
// that a handle whose copy still waits in the list needs no second one. The
// files of the closed ones among them, for the same end.
std::mutex pendingMutex;
std::vector<int> pendingCopies;
std::vector<ClosedCopy> pendingClosed;
uint64_t pendingList = 0;
uint64_t lastMark = 0;  // the owner's
// Serializes the forces; what they reached.
std::mutex forcing;
std::atomic<uint64_t> forcedMark{0};
std::atomic<uint64_t> failedMark{UINT64_MAX};

// Counts `mark` and every later one as failed.
void failFrom(uint64_t mark) {
  uint64_t expected = failedMark.load();
  while (mark < expected && !failedMark.compare_exchange_weak(expected, mark)) {
  }
}

}  // namespace

uint64_t markWritten() {
  if (unsyncedHandles == 0 && closedUnsynced.empty() && !unsyncedLost) return lastMark;
  std::lock_guard<std::mutex> lock(pendingMutex);
  bool failed = unsyncedLost;
  unsyncedLost = false;
  // Room for every copy at once; without it, each file is forced here.
  bool room = true;
  try {
    pendingCopies.reserve(pendingCopies.size() + size_t(unsyncedHandles) + closedUnsynced.size());
    pendingClosed.reserve(pendingClosed.size() + closedUnsynced.size());
  } catch (const std::bad_alloc&) {
    room = false;
  }
  auto& t = table();
  for (size_t fd = 0; fd < t.size() && unsyncedHandles > 0; ++fd) {
    Handle* h = t[fd].get();
    if (h == nullptr || !h->unsynced) continue;
    if (!flushWrites(int(fd), h)) failed = true;
    h->unsynced = false;
    --unsyncedHandles;
    if (h->copyList == pendingList + 1) continue;  // its copy is still waiting
    // A copy of a descriptor, once closed, would drop the process's region
    // locks on the file: a locked one is forced here.
    const int copy = room && !h->locked ? ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0) : -1;
    if (copy >= 0) {
      pendingCopies.push_back(copy);
      h->copyList = pendingList + 1;
    } else if (!forceToDisk(int(fd))) {
      failed = true;
    }
  }
  unsyncedHandles = 0;
  // A closed file whose copy waits for the force already needs no second
  // one; past kMostWaitingCopies, one is forced here.
  for (const ClosedCopy& copy : closedUnsynced) {
    const bool waits =
        std::any_of(pendingClosed.begin(), pendingClosed.end(),
                    [&](const ClosedCopy& c) { return c.sameFile(copy.device, copy.inode); });
    if (!waits && room && pendingCopies.size() < kMostWaitingCopies) {
      pendingClosed.push_back(copy);
      pendingCopies.push_back(copy.fd);
      continue;
    }
    if (!waits && !forceToDisk(copy.fd)) failed = true;
    ::close(copy.fd);
  }
  closedUnsynced.clear();
  ++lastMark;
  if (failed) failFrom(lastMark);
  return lastMark;
}

bool forceWrittenUpTo(uint64_t mark) {
  if (mark == 0) return true;
  if (forcedMark.load(std::memory_order_acquire) < mark) {
    std::lock_guard<std::mutex> serial(forcing);
    if (forcedMark.load(std::memory_order_acquire) < mark) {
      std::vector<int> copies;
      uint64_t reached;
      {
        std::lock_guard<std::mutex> lock(pendingMutex);
        copies.swap(pendingCopies);
        pendingClosed.clear();
        ++pendingList;
        // Every mark handed out so far has its files in the list taken.
        reached = lastMark;
      }
      // The writes of every file start at once; each force then waits only
      // for what is still under way.
      for (int fd : copies) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      bool ok = true;
      for (int fd : copies) {
        if (!forceToDisk(fd)) ok = false;
        ::close(fd);
      }
      if (!ok) failFrom(forcedMark.load() + 1);
      forcedMark.store(reached, std::memory_order_release);
    }
  }
  return mark < failedMark.load(std::memory_order_acquire);
}

bool forceWrittenFiles() { return forceWrittenUpTo(markWritten()); }

void forgetWritten() {
  auto& t = table();
  for (size_t fd = 0; fd < t.size() && unsyncedHandles > 0; ++fd) {
    Handle* h = t[fd].get();
    if (h == nullptr || !h->unsynced) continue;
    h->unsynced = false;
    --unsyncedHandles;
  }
  unsyncedHandles = 0;
  for (const ClosedCopy& copy : closedUnsynced) ::close(copy.fd);
  closedUnsynced.clear();
  unsyncedLost = false;
  std::lock_guard<std::mutex> serial(forcing);
  std::lock_guard<std::mutex> lock(pendingMutex);
  for (int fd : pendingCopies) ::close(fd);
  pendingCopies.clear();
  pendingClosed.clear();
  ++pendingList;
  forcedMark.store(lastMark, std::memory_order_release);
}

int64_t fileLengthAt(int dir, const char* name) {
  flushBinaryWrites();
  struct stat st;
  if (fstatat(dir, name, &st, 0) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  return int64_t(st.st_size);
}

bool deleteFile(const char* dosPath) {
  if (refuseChanges) {
    errno = EROFS;
    return false;
  }
  std::string host;
  bool ok = onExistingPath(dosPath, [&](const std::string& path) {
    if (::unlink(hostCallPath(path)) != 0) return false;
    host = path;
    return true;
  });
  if (ok) noteDirectoryChanged(host);
  return ok;
}

bool makeDirectory(const char* dosPath) {
  if (refuseChanges) {
    errno = EROFS;
    return false;
  }
  std::string host;
  bool ok = onCreatablePath(dosPath, [&](const std::string& path) {
    if (::mkdir(hostCallPath(path), 0777) != 0) return false;
    host = path;
    return true;
  });
  if (ok) noteDirectoryChanged(host);
  return ok;
}

namespace {

bool setLock(int handle, int64_t offset, int64_t length, short type) {
  Handle* h = lookup(handle);
  if (h != nullptr) {
    h->locked = true;
    if (!flushWrites(handle, h)) return false;
    syncOthers(handle, h, true);
    invalidateRead(h);
    h->sizeKnown = false;
  }
  if (offset < 0 || length < 0) {
    errno = EINVAL;
    return false;
  }
  // A zero length would mean "to the end of the file" to fcntl.
  if (length == 0) return true;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  // A write lock needs a handle open for writing; a read-only handle takes a
  // read lock, which still keeps every other program's write lock out.
  if (type != F_UNLCK && h != nullptr && !h->canWrite) fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = off_t(length);
  int r;
  do {
    r = fcntl(handle, F_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

void setChangesRefused(bool refused) { refuseChanges = refused; }
bool changesRefused() { return refuseChanges; }

bool mayAppend(const char* dosPath) {
  bool writable = false;
  bool found = onExistingPath(dosPath, [&](const std::string& path) {
    struct stat st;
    if (stat(hostCallPath(path), &st) != 0) return false;
    writable = !S_ISDIR(st.st_mode) && ::access(hostCallPath(path), W_OK) == 0;
    return true;
  });
  if (found) return writable;
  return onCreatablePath(dosPath, [](const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return ::access(hostCallPath(dir), W_OK | X_OK) == 0;
  });
}

bool lockRegion(int handle, int64_t offset, int64_t length) {
  return setLock(handle, offset, length, F_WRLCK);
}

bool unlockRegion(int handle, int64_t offset, int64_t length) {
  return setLock(handle, offset, length, F_UNLCK);
}

bool sharingInstalled() { return true; }

// Opens a host file for the readers below, after any pending writes of our
// own handles on it reached the host.
static int openForReading(const char* dosPath) {
  int fd = -1;
  bool ok = onExistingPath(dosPath, [&](const std::string& path) {
    do {
      fd = ::open(hostCallPath(path), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0;
  });
  if (!ok) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  flushPendingOn(st);
  return fd;
}

// --- TextReader -----------------------------------------------------------

TextReader::~TextReader() { close(); }

bool TextReader::open(const char* dosPath) {
  close();
  int fd = openForReading(dosPath);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

void TextReader::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  bufferStart_ = 0;
  used_ = next_ = 0;
  ended_ = false;
}

// Keeps the unread bytes, moves them to the front and reads more behind
// them. Returns the number of bytes added (0 at the end of the file).
int TextReader::fill() {
  if (handle_ < 0) return 0;
  if (next_ > 0) {
    memmove(buffer_, buffer_ + next_, used_ - next_);
    bufferStart_ += int64_t(next_);
    used_ -= next_;
    next_ = 0;
  }
  if (used_ >= sizeof buffer_) return 0;
  ssize_t n = preadRetry(handle_, buffer_ + used_, sizeof buffer_ - used_,
                         bufferStart_ + int64_t(used_));
  if (n <= 0) return 0;
  used_ += size_t(n);
  return int(n);
}

bool TextReader::readLine(char* buffer, size_t capacity, size_t* length) {
  size_t stored = 0;
  if (length) *length = 0;
  if (capacity == 0) return false;
  bool any = false;
  while (!ended_ && stored + 1 < capacity) {
    if (next_ >= used_ && fill() == 0) break;
    unsigned char c = buffer_[next_];
    if (c == 0x1A) {
      ended_ = true;
      break;
    }
    if (c == '\r') {
      if (next_ + 1 >= used_) fill();
      if (next_ + 1 < used_ && buffer_[next_ + 1] == '\n') {
        next_ += 2;
        buffer[stored++] = '\n';
        any = true;
        break;
      }
    }
    ++next_;
    buffer[stored++] = char(c);
    any = true;
    if (c == '\n') break;
  }
  buffer[stored] = 0;
  if (length) *length = stored;
  return any;
}

int64_t TextReader::tell() const { return bufferStart_ + int64_t(next_); }

bool TextReader::seek(int64_t offset) {
  if (handle_ < 0 || offset < 0) return false;
  ended_ = false;
  if (offset >= bufferStart_ && offset <= bufferStart_ + int64_t(used_)) {
    next_ = size_t(offset - bufferStart_);
  } else {
    bufferStart_ = offset;
    used_ = next_ = 0;
  }
  return true;
}

bool readWholeFile(const char* dosPath, std::string* out) {
  int fd = openForReading(dosPath);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  out->clear();
  if (st.st_size > 0) out->reserve(size_t(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(chunk, size_t(n));
  }
  ::close(fd);
  return true;
}

}  // namespace platform
