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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/file.h"

struct platform::DirSearch {
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
};

namespace platform {
namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool isSep(char c) { return c == '\\' || c == '/'; }

// Characters DOS does not allow in a name.
bool badNameChar(unsigned char c) {
  return c <= ' ' || strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

// Whether a host name fits the 8.3 form: up to 8 characters, optionally a dot
// and up to 3 more, and at most 12 in all. A leading '.' is the mark of a
// hidden entry and belongs to the name.
bool fits83(const char* name) {
  size_t len = strlen(name);
  if (len == 0 || len > 12) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  const char* start = name[0] == '.' ? name + 1 : name;
  const char* dot = strchr(start, '.');
  size_t baseLen = dot ? size_t(dot - start) : strlen(start);
  if (baseLen == 0 || baseLen > 8) return false;
  if (dot) {
    size_t extLen = strlen(dot + 1);
    if (extLen == 0 || extLen > 3) return false;
    if (strchr(dot + 1, '.') != nullptr) return false;
  }
  for (const char* p = start; *p; ++p) {
    if (*p == '.') continue;
    if (badNameChar(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// The 11-byte FCB form of a name or pattern: name padded to 8, extension to
// 3; in a pattern '*' fills the rest of its field with '?'.
void toFcb(const char* text, char out[11]) {
  memset(out, ' ', 11);
  const char* p = text;
  std::string base, ext;
  // A leading dot (hidden entry) belongs to the name field.
  const char* dot = strrchr(p[0] == '.' ? p + 1 : p, '.');
  if (dot) {
    base.assign(p, dot - p);
    ext.assign(dot + 1);
  } else {
    base.assign(p);
  }
  auto fill = [](const std::string& field, char* dst, size_t width) {
    for (size_t i = 0, j = 0; i < width; ++i, ++j) {
      if (j >= field.size()) break;
      if (field[j] == '*') {
        for (; i < width; ++i) dst[i] = '?';
        break;
      }
      dst[i] = upperAscii(field[j]);
    }
  };
  fill(base, out, 8);
  fill(ext, out + 8, 3);
}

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
      if ((dots || fits83(hostName.c_str())) && describe(st, hostName.c_str(), mask, &e)) {
        search->entries.push_back(e);
      }
    }
  } else {
    if (dirPart.empty()) dirPart = ".";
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
        if (!fits83(name) || !wildcardMatch(last, name)) continue;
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

}  // namespace

bool listFiles(int dir, const char* pattern, const std::function<void(const char* name)>& take) {
  // A descriptor of its own, so that the listing starts at the first entry
  // whatever earlier listings did.
  int fd;
  do {
    fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Aligned for the records' 64-bit fields.
  alignas(8) static thread_local char buffer[65536];
  bool ok = true;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const KernelDirent*>(buffer + at);
      at += e->reclen;
      const char* name = e->name;
      if (name[0] == '.' || !fits83(name) || !wildcardMatch(pattern, name)) continue;
      if (isOrdinaryFile(fd, name, e->type)) take(name);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace platform
