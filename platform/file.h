// Files by handle, as DOS offers them: open, create, read, write, seek,
// commit, delete, region locks; plus text-mode output and input.
//
// Handles are host file descriptors; -1 is no handle. Reads are buffered per
// handle, so that the small seek-and-read steps of a message base cost one
// system call per buffer, not one per step. A handle opened in text mode
// turns every "\n" written into CR LF on the disk.
#ifndef QUARLO_PLATFORM_FILE_H_
#define QUARLO_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class Access { kRead, kWrite, kReadWrite };
enum class Whence { kStart, kCurrent, kEnd };

// Opens an existing file. With `text`, writes through the handle are
// translated ("\n" -> CR LF). -1 on failure.
int openFile(const char* dosPath, Access access, bool text = false);
// Creates a file, or truncates an existing one, opened for reading and
// writing (writing only in text mode). -1 on failure.
int createFile(const char* dosPath, bool text = false);
// Creates a file that must not exist yet. -1 on failure (also when it exists).
int createNewFile(const char* dosPath);
// Opens a file for appending in text mode, creating it when missing.
int openAppendText(const char* dosPath);

// Read and write at most `count` bytes; the number moved, or -1 when the
// system call fails.
long readFile(int handle, void* buffer, size_t count);
long writeFile(int handle, const void* buffer, size_t count);
// Writes `count` bytes at `offset` of a binary handle straight to the host,
// after the handle's pending writes, and leaves the position alone: a small
// change in place (a flag in a record) amid reading. Bytes the handle's read
// buffer holds are changed in it too instead of dropping it, so that the
// reads around keep it. False when the write fails or the handle cannot
// write in place (text, append, not a regular file).
bool writeInPlace(int handle, int64_t offset, const void* buffer, size_t count);
// Reads up to `count` bytes at `offset` straight from the host, around the
// handle's buffers and position: for reader threads, which may call it at the
// same time as each other and as the handle's owner, while the handle stays
// open. Buffered writes of the handle are not seen. The bytes read (fewer
// only at the end of the file), or -1.
long readAround(int handle, int64_t offset, void* buffer, size_t count);
// seekFile to `offset` from the start, then readFile of `count` bytes, in
// one call: -1 when the seek fails, else what the read gives. A read the
// handle's buffer holds costs no more than the copy.
long seekAndRead(int handle, int64_t offset, void* buffer, size_t count);
// Returns the new position, or -1.
int64_t seekFile(int handle, int64_t offset, Whence whence);
int64_t tellFile(int handle);
// The file's length; the position is not changed. -1 on failure. On a
// handle open for reading only (and the only one of ours on its file) it is
// the length at the open or at the last region lock or unlock, or as far as
// a read has found bytes since: another program's append is seen from then.
int64_t fileLength(int handle);
// Cuts the file to `length` bytes (a file shorter than that is left as it
// is); pending writes of the handle past the new end are dropped and a
// position past it moves to it. False when the host refuses.
bool truncateFile(int handle, int64_t length);
bool closeFile(int handle);
// True while `dosPath` still names the file `handle` is open on: no program
// removed it, or renamed another file over it, since.
bool stillAt(int handle, const char* dosPath);
// Writes the file's buffers through to the disk.
void commitFile(int handle);
// Forces what the host holds of the file to the disk, around the handle's
// buffers: any thread may call it, while the handle's owner goes on using
// the handle. Writes still in the handle's buffer are not included; hand
// them over first (flushFile).
void syncAround(int handle);
// Hands the handle's buffered writes to the host (no fsync). False when
// that, or an earlier buffered write through the handle, failed.
bool flushFile(int handle);
// Hands the handle's buffered writes to the host and forgets what it read,
// so that the next read sees what other programs wrote meanwhile (a region
// lock does this for the handle it locks; this is for the other files the
// lock guards). False when a buffered write failed.
bool refreshFile(int handle);
// Hands every handle's buffered writes to the host (no fsync), e.g. before a
// child program runs that may read the files.
void flushAllFiles();

// A directory opened so that the files in it can be named relative to it:
// -1 when the DOS path names no directory.
int openDirectory(const char* dosPath);
void closeDirectory(int dir);

// Reads the file `name` of the directory `dir` as it is now: open, one read
// into `buffer`, close; the length needs no stat, since a short read of a
// regular file is its end. Returns the bytes read, or -1 with errno (ENOENT
// also for anything but a regular file). A file that fills `capacity` may be
// longer: it then stays open as a read-only handle of this layer, at
// position 0, in `*handle`; otherwise `*handle` is -1.
long readFileAt(int dir, const char* name, char* buffer, size_t capacity, int* handle);
// Reads the file `name` of `dir` into `buffer` (at most `capacity` bytes)
// with the system's calls alone, around the handles, so that any thread may:
// the bytes read, or -1.
long readWholeAt(int dir, const char* name, char* buffer, size_t capacity);
// Deletes the file `name` of `dir` only while it holds exactly `bytes` and no
// program has it open for writing. It is first moved aside under a name no
// listing takes, so that a file another program puts in its place meanwhile
// is never the one deleted; a file that changed, or may still be changing,
// goes back under its name or, when another file has taken that name
// meanwhile, under the first name `freeName` offers that is free (false from
// it: the file stays under a name of its own, "Q<pid>-<k>.DEL"). kNotForced
// is the deletion queue's: what we wrote could not be forced to the disk
// first, and nothing was touched.
enum class SafeDelete { kDeleted, kMissing, kChanged, kFailed, kNotForced };
SafeDelete deleteFileIfSame(int dir, const char* name, const char* bytes, size_t length,
                            const std::function<bool(std::string* name)>& freeName);
// The same with the place aside given (the name `aside` in the directory
// `asideDir`, which may be `dir` itself) and without touching the handles of
// this layer, so that any thread may call it (our own buffered writes must
// have reached the host before). A file that changed goes back into `dir`.
// `knownSame`, when given, is asked once the file is aside: true when what it
// knows shows the file still holds `bytes`, which spares reading it back.
SafeDelete deleteAsideIfSame(int dir, const char* name, int asideDir, const char* aside,
                             const char* bytes, size_t length,
                             const std::function<bool(std::string* name)>& freeName,
                             const std::function<bool()>& knownSame);
// The length of the regular file `name` in `dir`; -1 with errno otherwise.
int64_t fileLengthAt(int dir, const char* name);
// Hands the buffered writes of every binary handle to the host, so that a
// read that goes around the handles (readFileAt, the read-ahead) sees them.
// Text handles are left alone: they write extracts, logs and batch files,
// never message files.
void flushBinaryWrites();

// What we wrote to text files (extracts, the log) reaches the disk before a
// message it may hold is deleted. Handed to the host is not enough: the
// system may make the deletion lasting before it writes the extract out, and
// a power cut in between loses the message; a write error that only shows
// when the file is forced (a network share, a quota) would never be seen.
//
// A mark of what was written through text handles up to now, for
// forceWrittenUpTo (0: nothing waits). Only the handles' owner calls it.
uint64_t markWritten();
// Forces what was written up to `mark` to the disk, if no one did yet: any
// thread may call it, and one force serves every mark up to the latest
// (callers that come while one runs wait for it). True when it got there;
// once forcing failed, false for that mark and every later one.
bool forceWrittenUpTo(uint64_t mark);
// Both, on this thread.
bool forceWrittenFiles();
// Forgets what was written so far, unforced: for when no deletion that
// could need it is still to come (an area's deletions are all carried out,
// and its blocks guard nothing more). Only the handles' owner calls it; a
// force under way is waited for.
void forgetWritten();

bool deleteFile(const char* dosPath);
bool makeDirectory(const char* dosPath);

// While changes are refused, nothing here changes the disk: a create, an
// open for writing or appending, a deletion and a new directory fail with
// EROFS, and an open for reading and writing gives a handle that only reads
// (its writes fail). runProgram starts nothing. Reads are not affected.
void setChangesRefused(bool refused);
bool changesRefused();

// Whether the host would let the path be opened for appending: the file
// exists and may be written, or it is missing and its directory may take a
// new entry. Nothing is opened or created.
bool mayAppend(const char* dosPath);

// Byte-range locks: non-blocking POSIX record locks. A region another
// process holds makes lockRegion fail at once.
bool lockRegion(int handle, int64_t offset, int64_t length);
bool unlockRegion(int handle, int64_t offset, int64_t length);
// The file-sharing support that region locks need is always present here.
bool sharingInstalled();

// Reads a text file as DOS text mode does: CR LF becomes LF, a 0x1A byte
// ends the file. Offsets are raw file offsets, so that a reader can return
// to the start of a line it has read.
class TextReader {
 public:
  TextReader() = default;
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  bool open(const char* dosPath);
  void close();
  bool isOpen() const { return handle_ >= 0; }

  // Reads like fgets: up to `capacity` - 1 bytes or through the first LF,
  // whichever comes first, and NUL-terminates. `*length` receives the bytes
  // stored (a NUL inside the line is stored like any byte). False at the end
  // of the file with nothing read.
  bool readLine(char* buffer, size_t capacity, size_t* length);
  // Raw file offset of the next byte readLine would return.
  int64_t tell() const;
  bool seek(int64_t offset);

 private:
  int fill();
  int handle_ = -1;
  int64_t bufferStart_ = 0;  // file offset of buffer_[0]
  size_t used_ = 0;
  size_t next_ = 0;
  bool ended_ = false;
  unsigned char buffer_[8192];
};

// Reads a whole file (no translation) into `out`. False on failure.
bool readWholeFile(const char* dosPath, std::string* out);

}  // namespace platform

#endif  // QUARLO_PLATFORM_FILE_H_
