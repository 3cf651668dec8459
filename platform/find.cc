// Directory search with DOS wildcards over host directories.
//
// A pattern without wildcards is answered with one stat (its directories
// come from the cache of resolved directories), so that testing for one file in an area of tens of thousands costs
// no directory read. A wildcard pattern reads its directory once; the search
// state holds every entry that matched.
#include "platform/find.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/aside.h"
#include "platform/clock.h"
#include "platform/dir_stretch.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "platform/read_ahead.h"

struct platform::DirSearch {
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
};

namespace platform {
namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool isSep(char c) { return c == '\\' || c == '/'; }

// Characters DOS does not allow in a name: those up to the space and these.
constexpr std::array<bool, 256> kBadNameChar = [] {
  std::array<bool, 256> bad{};
  for (int c = 0; c <= ' '; ++c) bad[c] = true;
  for (const char* p = "\"*+,/:;<=>?[\\]|"; *p != '\0'; ++p) bad[static_cast<unsigned char>(*p)] = true;
  return bad;
}();

// The 11-byte FCB form of a name or pattern: name padded to 8, extension to
// 3; in a pattern '*' fills the rest of its field with '?'.
void fillField(const char* from, const char* to, char* out, size_t width) {
  for (size_t i = 0; i < width && from + i < to; ++i) {
    if (from[i] == '*') {
      for (; i < width; ++i) out[i] = '?';
      break;
    }
    out[i] = upperAscii(from[i]);
  }
}

void toFcb(const char* text, char out[11]) {
  memset(out, ' ', 11);
  // A leading dot (hidden entry) belongs to the name field.
  const char* dot = strrchr(text[0] == '.' ? text + 1 : text, '.');
  const char* end = text + strlen(text);
  fillField(text, dot != nullptr ? dot : end, out, 8);
  if (dot != nullptr) fillField(dot + 1, end, out + 8, 3);
}

// A listing's test of its names, the pattern's FCB form worked out once:
// for a name that does not begin with '.', whether it fits 8.3 and matches,
// in one pass over it.
class ListingPattern {
 public:
  explicit ListingPattern(const char* pattern) {
    toFcb(pattern, want_);
    for (size_t i = 0; i < sizeof want_; ++i) {
      if (want_[i] != '?') fixed_[fixedCount_++] = static_cast<unsigned char>(i);
    }
  }

  // A name some deletion left a file aside under was listed (the hidden
  // entries are looked at for it alone); set by the threads of a listing.
  void noteAside() const { asideSeen_.store(true, std::memory_order_relaxed); }
  bool asideSeen() const { return asideSeen_.load(std::memory_order_relaxed); }

  bool matches(const char* name) const {
    char have[11];
    memset(have, ' ', sizeof have);
    size_t at = 0;  // in `have`
    size_t room = 8;  // left in the field
    bool inExtension = false;
    bool fieldEmpty = true;
    const char* p = name;
    for (; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '.') {
        if (inExtension || fieldEmpty) return false;
        inExtension = true;
        fieldEmpty = true;
        at = 8;
        room = 3;
        continue;
      }
      if (kBadNameChar[c] || room == 0) return false;
      have[at++] = upperAscii(static_cast<char>(c));
      --room;
      fieldEmpty = false;
    }
    if (fieldEmpty) return false;
    for (size_t i = 0; i < fixedCount_; ++i) {
      if (want_[fixed_[i]] != have[fixed_[i]]) return false;
    }
    return true;
  }

 private:
  char want_[11];
  // The positions of `want_` that are no '?', which a name must match.
  unsigned char fixed_[11];
  size_t fixedCount_ = 0;
  mutable std::atomic<bool> asideSeen_{false};
};

bool hasWildcard(const char* s) { return strpbrk(s, "*?") != nullptr; }

uint16_t dosDate(const CalendarTime& t) {
  int year = t.year + 1900 - 1980;
  if (year < 0) return (1 << 5) | 1;  // 1980-01-01, the earliest DOS date
  if (year > 127) year = 127;
  return uint16_t((year << 9) | ((t.mon + 1) << 5) | t.mday);
}

uint16_t dosTime(const CalendarTime& t) {
  return uint16_t((t.hour << 11) | (t.min << 5) | (t.sec / 2));
}

// Fills `entry` from a host entry; false when the mask excludes it.
bool describe(const struct stat& st, const char* name, unsigned mask, DirEntry* entry) {
  uint8_t attr = 0;
  if (S_ISDIR(st.st_mode)) {
    attr |= kAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    attr |= kAttrArchive;
  } else {
    return false;  // devices, sockets, pipes: not DOS files
  }
  if (name[0] == '.') attr |= kAttrHidden;
  if ((st.st_mode & S_IWUSR) == 0) attr |= kAttrReadOnly;
  if ((attr & kAttrDirectory) && !(mask & kAttrDirectory)) return false;
  if ((attr & kAttrHidden) && !(mask & kAttrHidden)) return false;
  entry->attributes = attr;
  CalendarTime t = localTime(int64_t(st.st_mtime));
  entry->date = dosDate(t);
  entry->time = dosTime(t);
  entry->size = (attr & kAttrDirectory) ? 0 : (st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(st.st_size));
  strncpy(entry->name, name, sizeof entry->name - 1);
  entry->name[sizeof entry->name - 1] = 0;
  return true;
}

}  // namespace

bool fitsShortName(const char* name) {
  // A leading '.' is the mark of a hidden entry and belongs to the name.
  const char* start = name[0] == '.' ? name + 1 : name;
  const char* dot = nullptr;
  const char* p = start;
  for (; *p != '\0'; ++p) {
    if (p - name == 12) return false;  // longer than 12
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '.') {
      if (dot != nullptr) return false;
      dot = p;
    } else if (kBadNameChar[c]) {
      return false;
    }
  }
  const size_t baseLength = static_cast<size_t>((dot != nullptr ? dot : p) - start);
  if (baseLength == 0 || baseLength > 8) return false;
  if (dot != nullptr) {
    const size_t extensionLength = static_cast<size_t>(p - dot - 1);
    if (extensionLength == 0 || extensionLength > 3) return false;
  }
  return true;
}

bool wildcardMatch(const char* pattern, const char* name) {
  char p[11], n[11];
  toFcb(pattern, p);
  toFcb(name, n);
  for (int i = 0; i < 11; ++i) {
    if (p[i] != '?' && p[i] != n[i]) return false;
  }
  return true;
}

DirSearch* findFirstEntry(const char* pattern, unsigned mask, DirEntry* entry) {
  if (pattern == nullptr || *pattern == 0) return nullptr;
  // Split into the directory part and the last component.
  size_t len = strlen(pattern);
  size_t cut = 0;  // start of the last component
  for (size_t i = 0; i < len; ++i) {
    if (isSep(pattern[i])) cut = i + 1;
  }
  if (cut == 0 && len >= 2 && pattern[1] == ':') cut = 2;
  std::string dirPart(pattern, cut);
  const char* last = pattern + cut;
  if (*last == 0) return nullptr;

  // Sizes and times must include what our own handles still hold.
  flushAllFiles();
  auto* search = new DirSearch;
  if (!hasWildcard(last)) {
    std::string host;
    struct stat st;
    bool found = onExistingPath(pattern, [&](const std::string& path) {
      if (stat(hostCallPath(path), &st) != 0) return false;
      host = path;
      return true;
    });
    if (found) {
      // "." and ".." name the directory itself or its parent, as DOS lists
      // them; every other name is the host's spelling.
      bool dots = strcmp(last, ".") == 0 || strcmp(last, "..") == 0;
      std::string hostName = dots ? std::string(last) : host.substr(host.rfind('/') + 1);
      DirEntry e;
      if ((dots || fitsShortName(hostName.c_str())) && describe(st, hostName.c_str(), mask, &e)) {
        search->entries.push_back(e);
      }
    }
  } else {
    if (dirPart.empty()) dirPart.push_back('.');
    else if (dirPart.size() == 2 && dirPart[1] == ':') dirPart += ".";
    DIR* d = nullptr;
    onExistingPath(dirPart.c_str(), [&](const std::string& path) {
      d = opendir(hostCallPath(path));
      return d != nullptr;
    });
    if (d != nullptr) {
      int dfd = dirfd(d);
      while (struct dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (!fitsShortName(name) || !wildcardMatch(last, name)) continue;
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0) continue;
        DirEntry e;
        if (describe(st, name, mask, &e)) search->entries.push_back(e);
      }
      closedir(d);
      // The host gives no useful order; a sorted list keeps runs repeatable.
      std::sort(search->entries.begin(), search->entries.end(),
                [](const DirEntry& a, const DirEntry& b) { return strcmp(a.name, b.name) < 0; });
    }
  }
  if (search->entries.empty()) {
    delete search;
    return nullptr;
  }
  *entry = search->entries[0];
  search->next = 1;
  return search;
}

bool findNextEntry(DirSearch* search, DirEntry* entry) {
  if (search == nullptr || search->next >= search->entries.size()) return false;
  *entry = search->entries[search->next++];
  return true;
}

void findCloseEntry(DirSearch* search) { delete search; }

namespace {

// The kernel's record of one entry, as getdents64 lays it out.
struct KernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool isOrdinaryFile(int dir, const char* name, unsigned char type) {
  if (type == DT_REG) return true;
  if (type != DT_UNKNOWN && type != DT_LNK) return false;
  struct stat st;
  return fstatat(dir, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// Whether a listing of `wanted` in directory `dir` hands the entry over:
// an ordinary file, not hidden, whose name matches.
bool listedEntry(int dir, const ListingPattern& wanted, const KernelDirent* e) {
  if (e->name[0] == '.') {
    if (isAsideName(e->name)) wanted.noteAside();
    return false;
  }
  return wanted.matches(e->name) && isOrdinaryFile(dir, e->name, e->type);
}

// A descriptor of its own on the directory, positioned at its first entry
// whatever earlier listings did; -1 when it cannot be opened.
int ownDescriptor(int dir) {
  int fd;
  do {
    fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One getdents64 into `buffer`: the bytes, 0 at the end, -1 on an error.
long readEntries(int fd, char* buffer, size_t size) {
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Aligned for the records' 64-bit fields.
constexpr size_t kEntriesBuffer = 65536;
alignas(8) thread_local char entriesBuffer[kEntriesBuffer];

bool listInOne(int dir, const ListingPattern& wanted,
               const std::function<void(const char* name)>& take) {
  int fd = ownDescriptor(dir);
  if (fd < 0) return false;
  bool ok = true;
  for (;;) {
    long got = readEntries(fd, entriesBuffer, kEntriesBuffer);
    if (got < 0) ok = false;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const KernelDirent*>(entriesBuffer + at);
      at += e->reclen;
      if (listedEntry(fd, wanted, e)) take(e->name);
    }
  }
  ::close(fd);
  return ok;
}

// A large hash-indexed directory is read in stretches, each by a thread of
// its own (see dir_stretch.h): listing tens of thousands of entries is
// mostly the kernel's work on each (its hash, its place in the order), and
// all of it comes before the first file can be read.
constexpr long kStretchDirBytes = 256 * 1024;  // a directory this large per thread
constexpr unsigned kMaxStretches = 4;

// Reads the entries of `stretch` from the descriptor `fd`, positioned at
// its beginning, marking those `wanted` takes: false on an error.
bool readStretchFrom(int fd, const ListingPattern& wanted, Stretch* stretch) {
  for (;;) {
    long got = readEntries(fd, entriesBuffer, kEntriesBuffer);
    if (got < 0) return false;
    if (got == 0) {
      stretch->atEnd = true;
      return true;
    }
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const KernelDirent*>(entriesBuffer + at);
      at += e->reclen;
      const size_t length = strlen(e->name) + 1;
      stretch->entries.push_back(
          {uint32_t(stretch->names.size()), e->off, listedEntry(fd, wanted, e)});
      stretch->names.insert(stretch->names.end(), e->name, e->name + length);
      // The entry before this one ended the stretch: this one is the next
      // stretch's first, kept for the seam.
      const size_t count = stretch->entries.size();
      if (count >= 2 && stretch->entries[count - 2].nextAt >= stretch->end) return true;
    }
  }
}

// Reads `stretch` from `fd`, a descriptor of its own on the directory,
// which it closes; on a thread of its own, so that nothing may escape.
void readStretch(int fd, const ListingPattern* wanted, Stretch* stretch) {
  if (fd < 0) {
    stretch->ok = false;
    return;
  }
  try {
    stretch->ok = (stretch->begin == 0 || lseek(fd, stretch->begin, SEEK_SET) == stretch->begin) &&
                  readStretchFrom(fd, *wanted, stretch);
  } catch (const std::bad_alloc&) {
    stretch->ok = false;
  }
  ::close(fd);
}

std::atomic<uint64_t> readAgain{0};

bool listAgainInOne(int dir, const ListingPattern& wanted,
                    const std::function<void(const char* name)>& take) {
  readAgain.fetch_add(1, std::memory_order_relaxed);
  return listInOne(dir, wanted, take);
}

}  // namespace

// Whether the directory is one whose positions are hashes, and how many
// stretches it is worth. The threads are read-ahead's: none when it is
// turned off.
unsigned listingStretches(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0 || st.st_size < 2 * kStretchDirBytes) return 1;
  int flags = 0;
  if (ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_INDEX_FL) == 0) return 1;
  const long wanted = std::min<long>(st.st_size / kStretchDirBytes, readerThreads(kMaxStretches));
  return unsigned(std::max<long>(wanted, 1));
}

uint64_t listingsReadAgain() { return readAgain.load(std::memory_order_relaxed); }

namespace {

bool listInStretches(int dir, unsigned count, const ListingPattern& wanted,
                     const std::function<void(const char* name)>& take,
                     const std::function<void()>& meanwhile) {
  std::vector<Stretch> stretches(count);
  // The descriptors are opened first: opening one takes a count on the
  // directory's entry, which `meanwhile` may hold locked for a while.
  std::vector<int> fds(count);
  for (unsigned i = 0; i < count; ++i) {
    stretches[i].begin = stretchSeam(i, count);
    if (i + 1 < count) stretches[i].end = stretchSeam(i + 1, count);
    fds[i] = ownDescriptor(dir);
  }
  // Joined on every way out, an exception from `meanwhile` included.
  struct Threads {
    std::vector<std::thread> running;
    ~Threads() {
      for (std::thread& t : running) t.join();
    }
  } threads;
  threads.running.reserve(count);
  unsigned started = 1;
  for (; started < count; ++started) {
    try {
      threads.running.emplace_back(readStretch, fds[started], &wanted, &stretches[started]);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (meanwhile) {
    try {
      meanwhile();
    } catch (...) {
      for (unsigned i = started; i < count; ++i) ::close(fds[i]);
      ::close(fds[0]);
      throw;
    }
  }
  for (unsigned i = started; i < count; ++i) readStretch(fds[i], &wanted, &stretches[i]);
  readStretch(fds[0], &wanted, &stretches[0]);
  for (std::thread& t : threads.running) t.join();
  threads.running.clear();

  std::vector<size_t> counts;
  if (!joinStretches(stretches, &counts)) return listAgainInOne(dir, wanted, take);
  for (size_t i = 0; i < count; ++i) {
    for (size_t k = 0; k < counts[i]; ++k) {
      if (stretches[i].entries[k].wanted) take(stretches[i].name(k));
    }
  }
  return true;
}

}  // namespace

bool listFiles(int dir, const char* pattern, const std::function<void(const char* name)>& take,
               const std::function<void()>& meanwhile, bool* asideSeen) {
  const ListingPattern wanted(pattern);
  const unsigned stretches = listingStretches(dir);
  bool ok;
  if (stretches > 1) {
    ok = listInStretches(dir, stretches, wanted, take, meanwhile);
  } else {
    if (meanwhile) meanwhile();
    ok = listInOne(dir, wanted, take);
  }
  if (asideSeen != nullptr) *asideSeen = wanted.asideSeen();
  return ok;
}

}  // namespace platform
