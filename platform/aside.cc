#include "platform/aside.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace platform {
namespace {

constexpr char kPrefix[] = ".quarlo-";
constexpr char kSuffix[] = ".del";

// The digits at `*p` as a number, `*p` moved past them; 0 when there are
// none or they run beyond a process number.
long takeNumber(const char** p) {
  long value = 0;
  const char* start = *p;
  while (**p >= '0' && **p <= '9') {
    if (*p - start >= 10) return 0;
    value = value * 10 + (**p - '0');
    ++*p;
  }
  return *p == start ? 0 : value;
}

// The process number in an aside name, 0 when it is none.
long asideOwner(const char* name) {
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* p = name + sizeof kPrefix - 1;
  const long pid = takeNumber(&p);
  if (pid == 0) return 0;
  if (*p == '-') {
    ++p;
    const char* before = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == before) return 0;
  }
  return std::strcmp(p, kSuffix) == 0 ? pid : 0;
}

bool running(long pid) {
  if (pid > INT_MAX) return false;
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// The names of `dir`'s entries but "." and "..".
std::vector<std::string> entryNames(int dir) {
  std::vector<std::string> names;
  int fd;
  do {
    fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(listing)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(listing);
  return names;
}

bool regularFile(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Moves `name` of `from` into `dir` under a free name; false when none of
// those offered was free or the move failed otherwise. Without `freeName`,
// only counts it.
bool putBack(int from, const char* name, int dir,
             const std::function<bool(std::string* name)>* freeName) {
  if (freeName == nullptr) return true;
  std::string target;
  while ((*freeName)(&target)) {
    if (::renameat2(from, name, dir, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// The files of a folder aside whose thread no longer runs, then the folder.
unsigned putBackFolder(int dir, const char* folderName,
                       const std::function<bool(std::string* name)>* freeName) {
  int folder;
  do {
    folder = ::openat(dir, folderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (folder < 0 && errno == EINTR);
  if (folder < 0) return 0;
  unsigned count = 0;
  if (::flock(folder, (freeName != nullptr ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
    bool all = true;
    for (const std::string& name : entryNames(folder)) {
      if (regularFile(folder, name.c_str()) && putBack(folder, name.c_str(), dir, freeName)) {
        ++count;
      } else {
        all = false;
      }
    }
    // Removed while still locked, so that no run takes it up meanwhile.
    if (all && freeName != nullptr) ::unlinkat(dir, folderName, AT_REMOVEDIR);
  }
  ::close(folder);
  return count;
}

unsigned leftAside(int dir, const std::function<bool(std::string* name)>* freeName) {
  unsigned count = 0;
  for (const std::string& name : entryNames(dir)) {
    const long owner = asideOwner(name.c_str());
    if (owner == 0 || running(owner)) continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      count += putBackFolder(dir, name.c_str(), freeName);
    } else if (S_ISREG(st.st_mode) && putBack(dir, name.c_str(), dir, freeName)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

bool isAsideName(const char* name) { return asideOwner(name) != 0; }

unsigned putBackAside(int dir, const std::function<bool(std::string* name)>& freeName) {
  return changesRefused() ? 0 : leftAside(dir, &freeName);
}

unsigned countLeftAside(int dir) { return leftAside(dir, nullptr); }

void holdAsideFolder(int folder) {
  while (::flock(folder, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
