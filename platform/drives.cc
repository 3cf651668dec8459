// Drive mapping, emulated current directories and DOS-to-host path
// resolution with a per-directory case-insensitive name cache.
#include "platform/drives.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <ctime>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {
namespace {

constexpr int kDrives = 26;

struct Drive {
  bool mapped = false;
  std::string root;                // host root, no trailing '/' unless "/"
  std::vector<std::string> cwd;    // host spellings of the current directory
};

struct DriveState {
  bool initialized = false;
  int current = 2;
  Drive drives[kDrives];
  // The host working directory at start followed by '/', "" when unknown or
  // the host root.
  std::string workPrefix;
};

DriveState& state() {
  static DriveState s;
  return s;
}

void ensureInit() {
  if (!state().initialized) initDrives();
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowerName(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string joinHost(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// --- the name cache -------------------------------------------------------
//
// One entry per host directory that needed a case-insensitive look-up: the
// lower-cased names of its entries, mapped to their host spelling. It is
// rebuilt when the directory's modification time (or identity) changes, or
// when the program itself said it changed an entry there. The exact spelling
// is always tried first with one stat, so the cache is only read on a miss.

struct DirCache {
  bool valid = false;
  // Read so soon after the directory's last change that a later change in
  // the same tick of the file system's clock would leave the time as it is:
  // such a list is read again at the next miss.
  bool racy = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {0, 0};
  std::unordered_map<std::string, std::string> names;
  std::unordered_set<std::string> ambiguous;  // keys with several spellings
};

std::unordered_map<std::string, DirCache>& caches() {
  static std::unordered_map<std::string, DirCache> c;
  return c;
}

constexpr size_t kMaxCachedDirs = 512;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Longer than any file system's timestamp granularity that matters here.
constexpr int64_t kRacyNanoseconds = 50 * 1000 * 1000;

bool isRacy(const struct timespec& mtime) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t diff = (int64_t(now.tv_sec) - int64_t(mtime.tv_sec)) * 1000000000 +
                 (int64_t(now.tv_nsec) - int64_t(mtime.tv_nsec));
  return diff < kRacyNanoseconds;
}

uint64_t directoryReadCount = 0;

void readDirectory(const std::string& dir, const struct stat& st, DirCache* c) {
  ++directoryReadCount;
  c->names.clear();
  c->ambiguous.clear();
  c->valid = false;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string n(e->d_name);
    if (n == "." || n == "..") continue;
    std::string key = lowerName(n);
    auto existing = c->names.find(key);
    // Several spellings of one name: keep the smallest, so that the choice
    // does not depend on the order of the directory.
    if (existing == c->names.end()) {
      c->names.emplace(std::move(key), std::move(n));
    } else {
      c->ambiguous.insert(key);
      if (n < existing->second) existing->second = n;
    }
  }
  closedir(d);
  c->valid = true;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  c->mtime = st.st_mtim;
  c->racy = isRacy(st.st_mtim);
}

// Finds `name` ignoring case in host directory `dir`; the host spelling goes
// into `found`. `dir` is known to exist as a directory (or the call fails).
bool cachedLookup(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto& all = caches();
  auto it = all.find(dir);
  if (it == all.end()) {
    if (all.size() >= kMaxCachedDirs) all.clear();
    it = all.emplace(dir, DirCache()).first;
  }
  DirCache& c = it->second;
  if (!c.valid || c.racy || c.dev != st.st_dev || c.ino != st.st_ino ||
      !sameTime(c.mtime, st.st_mtim)) {
    readDirectory(dir, st, &c);
    if (!c.valid) return false;
  }
  auto hit = c.names.find(lowerName(name));
  if (hit == c.names.end()) return false;
  *found = hit->second;
  return true;
}

// --- parsing --------------------------------------------------------------

// Splits a DOS path into its drive (or -1 when it names none), whether it is
// absolute, and its components.
void splitDosPath(const char* path, int* drive, bool* absolute, std::vector<std::string>* parts) {
  *drive = -1;
  const char* p = path;
  char c0 = p[0];
  if (((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')) && p[1] == ':') {
    *drive = (c0 | 0x20) - 'a';
    p += 2;
  }
  *absolute = isSep(*p);
  parts->clear();
  while (*p) {
    while (isSep(*p)) ++p;
    const char* start = p;
    while (*p && !isSep(*p)) ++p;
    if (p > start) parts->emplace_back(start, p - start);
  }
}

// A DOS path taken apart lexically: its drive, and the components below the
// drive's root with "." and ".." resolved. Components taken from the current
// directory are host spellings already (`known`).
struct Lexical {
  int drive = 0;
  std::vector<std::string> names;
  std::vector<bool> known;
};

bool lexicalParts(const char* dosPath, Lexical* out) {
  ensureInit();
  if (dosPath == nullptr || *dosPath == 0) return false;
  size_t len = strlen(dosPath);
  if (len >= PATH_MAX) return false;
  int drive;
  bool absolute;
  std::vector<std::string> parts;
  splitDosPath(dosPath, &drive, &absolute, &parts);
  if (drive < 0) drive = state().current;
  const Drive& d = state().drives[drive];
  if (!d.mapped) return false;
  out->drive = drive;
  out->names.clear();
  out->known.clear();
  if (!absolute) {
    out->names = d.cwd;
    out->known.assign(out->names.size(), true);
  }
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out->names.empty()) {
        out->names.pop_back();
        out->known.pop_back();
      }
      continue;
    }
    out->names.push_back(part);
    out->known.push_back(false);
  }
  return true;
}

// --- the cache of resolved directories ------------------------------------
//
// A message area is a directory of thousands of files, each opened by a DOS
// path through the same directories. Resolving those directories for every
// file would cost a stat per component (and one that fails wherever the
// configured spelling differs in case from the host's), so every directory a
// full resolution walked through is remembered: drive and DOS components as
// given -> host path. The key keeps the case of the DOS spelling, because
// "Msg" and "MSG" may name different host directories when both exist (an
// exact match wins).
//
// The entries are not checked before use. An operation on a path whose
// directory came from here that fails with ENOENT or ENOTDIR drops the entry
// and resolves the path afresh once (the directory was removed, renamed or
// replaced meanwhile). The program's own creates and deletes drop the entries
// they may affect. What goes unseen is another program creating, beside a
// directory resolved ignoring case, one that matches the DOS spelling
// exactly: the one resolved before keeps serving until it fails.

std::unordered_map<std::string, std::string>& resolvedDirs() {
  static std::unordered_map<std::string, std::string> m;
  return m;
}

constexpr size_t kMaxResolvedDirs = 256;

// Key of the directory made of the first `count` components. '/' cannot
// occur in a component (it separates them in both worlds).
std::string dirKey(const Lexical& lex, size_t count) {
  std::string key(1, char('A' + lex.drive));
  for (size_t i = 0; i < count; ++i) {
    key.push_back('/');
    key.append(lex.names[i]);
  }
  return key;
}

void rememberDir(const Lexical& lex, size_t count, const std::string& host) {
  auto& m = resolvedDirs();
  if (m.size() >= kMaxResolvedDirs) m.clear();
  m[dirKey(lex, count)] = host;
}

bool isDirectoryPath(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves the first `count` components from the drive's root, each stat'ed
// (or looked up ignoring case), to the host spellings and the host path.
// With `mayCreate`, a missing last component keeps its given spelling.
// Every prefix found to be a directory is remembered.
bool walk(const Lexical& lex, size_t count, bool mayCreate, std::vector<std::string>* hostParts,
          std::string* hostPath, bool* lastExists) {
  const Drive& d = state().drives[lex.drive];
  std::string host = d.root;
  hostParts->clear();
  if (lastExists) *lastExists = true;
  for (size_t i = 0; i < count; ++i) {
    bool last = (i + 1 == count);
    std::string candidate = joinHost(host, lex.names[i]);
    if (candidate.size() >= PATH_MAX) return false;
    std::string name = lex.names[i];
    struct stat st;
    bool exists;
    if (lex.known[i]) {
      exists = true;
    } else if (stat(candidate.c_str(), &st) == 0) {
      exists = true;
    } else {
      std::string found;
      exists = cachedLookup(host, lex.names[i], &found);
      if (exists) {
        name = found;
        candidate = joinHost(host, name);
        if (candidate.size() >= PATH_MAX) return false;
      }
    }
    if (!exists) {
      if (!(last && mayCreate)) return false;
      if (lastExists) *lastExists = false;
    }
    // Something was found below the previous component: that one is a
    // directory.
    if (exists && i > 0) rememberDir(lex, i, host);
    hostParts->push_back(name);
    host = candidate;
  }
  *hostPath = host;
  return true;
}

// The host directory that holds the last component, from the cache when it
// is there (`*fromCache`). False when a directory on the way is missing.
bool resolveDir(const Lexical& lex, std::string* hostDir, bool* fromCache) {
  size_t count = lex.names.size() - 1;
  *fromCache = false;
  if (count == 0) {
    *hostDir = state().drives[lex.drive].root;
    return true;
  }
  auto& m = resolvedDirs();
  auto hit = m.find(dirKey(lex, count));
  if (hit != m.end()) {
    *hostDir = hit->second;
    *fromCache = true;
    return true;
  }
  std::vector<std::string> parts;
  if (!walk(lex, count, false, &parts, hostDir, nullptr)) return false;
  if (isDirectoryPath(*hostDir)) rememberDir(lex, count, *hostDir);
  return true;
}

// The host path of the last component in `dir`, as resolution with
// `mayCreate` finds it: the exact spelling when it exists, else an entry
// matching it ignoring case, else the spelling given.
bool lastForCreate(const Lexical& lex, const std::string& dir, std::string* host) {
  const std::string& name = lex.names.back();
  std::string candidate = joinHost(dir, name);
  if (candidate.size() >= PATH_MAX) return false;
  struct stat st;
  std::string found;
  if (!lex.known.back() && stat(candidate.c_str(), &st) != 0 && cachedLookup(dir, name, &found)) {
    candidate = joinHost(dir, found);
    if (candidate.size() >= PATH_MAX) return false;
  }
  *host = candidate;
  return true;
}

// Runs `action` on the last component in `dir`. For an existing entry the
// exact spelling is tried first (no stat beforehand) and the name cache is
// asked only when that fails with ENOENT.
bool actOnLast(const Lexical& lex, const std::string& dir, bool mayCreate,
               const HostAction& action) {
  std::string host;
  if (mayCreate) {
    if (!lastForCreate(lex, dir, &host)) {
      errno = ENAMETOOLONG;
      return false;
    }
    return action(host);
  }
  const std::string& name = lex.names.back();
  host = joinHost(dir, name);
  if (host.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (action(host)) return true;
  if (errno != ENOENT || lex.known.back()) return false;
  std::string found;
  if (!cachedLookup(dir, name, &found) || found == name) {
    errno = ENOENT;
    return false;
  }
  host = joinHost(dir, found);
  if (host.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  return action(host);
}

bool onPath(const char* dosPath, bool mayCreate, const HostAction& action) {
  Lexical lex;
  if (!lexicalParts(dosPath, &lex)) {
    errno = ENOENT;
    return false;
  }
  if (lex.names.empty()) return action(state().drives[lex.drive].root);
  std::string dir;
  bool fromCache;
  if (!resolveDir(lex, &dir, &fromCache)) {
    errno = ENOENT;
    return false;
  }
  if (actOnLast(lex, dir, mayCreate, action)) return true;
  int error = errno;
  if (!fromCache || (error != ENOENT && error != ENOTDIR)) return false;
  // The directory may have gone or changed since it was resolved.
  resolvedDirs().erase(dirKey(lex, lex.names.size() - 1));
  std::string fresh;
  if (!resolveDir(lex, &fresh, &fromCache)) {
    errno = error;
    return false;
  }
  if (fresh == dir) {
    errno = error;
    return false;
  }
  return actOnLast(lex, fresh, mayCreate, action);
}

// Resolves to the drive and the host spellings of every component. With
// `mayCreate`, a missing last component keeps its given spelling.
bool resolveParts(const char* dosPath, bool mayCreate, int* driveOut,
                  std::vector<std::string>* hostParts, std::string* hostPath, bool* lastExists) {
  Lexical lex;
  if (!lexicalParts(dosPath, &lex)) return false;
  if (!walk(lex, lex.names.size(), mayCreate, hostParts, hostPath, lastExists)) return false;
  *driveOut = lex.drive;
  return true;
}

bool equalIgnoringCase(const char* a, size_t aLen, const std::string& b) {
  if (aLen != b.size()) return false;
  for (size_t i = 0; i < aLen; ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Drops the resolved directories that an entry `name` created or removed in
// host directory `dir` may change: the entry itself, everything below it,
// and any directory resolved to another spelling of the same name (which
// an exact match may now beat).
void forgetResolvedDirs(const std::string& dir, const std::string& name) {
  std::string prefix = dir == "/" ? dir : dir + "/";
  auto& m = resolvedDirs();
  for (auto it = m.begin(); it != m.end();) {
    const std::string& h = it->second;
    bool affected = false;
    if (h.size() > prefix.size() && h.compare(0, prefix.size(), prefix) == 0) {
      size_t end = h.find('/', prefix.size());
      if (end == std::string::npos) end = h.size();
      affected = equalIgnoringCase(h.data() + prefix.size(), end - prefix.size(), name);
    }
    it = affected ? m.erase(it) : std::next(it);
  }
}

}  // namespace

void initDrives() {
  DriveState& s = state();
  s.initialized = true;
  resolvedDirs().clear();
  for (int i = 0; i < kDrives; ++i) {
    Drive& d = s.drives[i];
    d = Drive();
    char var[] = "QUARLO_DRIVE_X";
    var[sizeof(var) - 2] = char('A' + i);
    const char* value = getenv(var);
    if (value != nullptr && *value) {
      d.mapped = true;
      d.root = stripTrailingSlashes(value);
      // A relative root is taken against the working directory at start, so
      // that host paths handed to a child mean the same in its directory.
      if (d.root[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr) d.root = joinHost(here, d.root);
      }
    } else if (i == 2 && value == nullptr) {
      d.mapped = true;
      d.root = "/";
    }
  }

  // The current drive: the mapped root that is the longest prefix of the
  // host working directory, compared by canonical path.
  s.current = 2;
  s.workPrefix.clear();
  char cwdBuf[PATH_MAX];
  if (getcwd(cwdBuf, sizeof cwdBuf) == nullptr) return;
  std::string cwd(cwdBuf);
  if (cwd.size() > 1 && cwd[0] == '/') s.workPrefix = cwd + "/";
  size_t bestLen = 0;
  int best = -1;
  std::string bestRest;
  for (int i = 0; i < kDrives; ++i) {
    const Drive& d = s.drives[i];
    if (!d.mapped) continue;
    char real[PATH_MAX];
    std::string root = realpath(d.root.c_str(), real) ? std::string(real) : d.root;
    root = stripTrailingSlashes(root);
    std::string rest;
    if (root == "/") {
      rest = cwd.substr(1);
    } else if (cwd == root) {
      rest = "";
    } else if (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 &&
               cwd[root.size()] == '/') {
      rest = cwd.substr(root.size() + 1);
    } else {
      continue;
    }
    size_t len = root == "/" ? 1 : root.size() + 1;
    if (best < 0 || len > bestLen) {
      best = i;
      bestLen = len;
      bestRest = rest;
    }
  }
  if (best < 0) return;
  s.current = best;
  Drive& d = s.drives[best];
  size_t p = 0;
  while (p < bestRest.size()) {
    size_t q = bestRest.find('/', p);
    if (q == std::string::npos) q = bestRest.size();
    if (q > p) d.cwd.push_back(bestRest.substr(p, q - p));
    p = q + 1;
  }
}

bool driveMapped(int drive) {
  ensureInit();
  return drive >= 0 && drive < kDrives && state().drives[drive].mapped;
}

int currentDrive() {
  ensureInit();
  return state().current;
}

void setCurrentDrive(int drive) {
  ensureInit();
  if (driveMapped(drive)) state().current = drive;
}

bool currentDirectory(int drive, std::string* dir) {
  ensureInit();
  if (!driveMapped(drive)) return false;
  dir->clear();
  for (const std::string& part : state().drives[drive].cwd) {
    if (!dir->empty()) dir->push_back('\\');
    dir->append(part);
  }
  return true;
}

bool changeDirectory(const char* dosPath) {
  int drive;
  std::vector<std::string> parts;
  std::string host;
  if (!resolveParts(dosPath, false, &drive, &parts, &host, nullptr)) return false;
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  state().drives[drive].cwd = parts;
  return true;
}

bool resolvePath(const char* dosPath, std::string* hostPath, bool mayCreate) {
  int drive;
  std::vector<std::string> parts;
  return resolveParts(dosPath, mayCreate, &drive, &parts, hostPath, nullptr);
}

bool mapPath(const char* dosPath, std::string* hostPath) {
  Lexical lex;
  if (!lexicalParts(dosPath, &lex)) return false;
  std::string host = state().drives[lex.drive].root;
  // Once a component is missing nothing below it can exist either.
  bool existing = true;
  for (size_t i = 0; i < lex.names.size(); ++i) {
    std::string candidate = joinHost(host, lex.names[i]);
    struct stat st;
    if (existing && !lex.known[i] && stat(candidate.c_str(), &st) != 0) {
      std::string found;
      if (cachedLookup(host, lex.names[i], &found)) {
        candidate = joinHost(host, found);
      } else {
        existing = false;
      }
    }
    if (candidate.size() >= PATH_MAX) return false;
    host = candidate;
  }
  *hostPath = host;
  return true;
}

bool onExistingPath(const char* dosPath, const HostAction& action) {
  return onPath(dosPath, false, action);
}

bool onCreatablePath(const char* dosPath, const HostAction& action) {
  return onPath(dosPath, true, action);
}

const char* hostCallPath(const std::string& hostPath) {
  ensureInit();
  const std::string& prefix = state().workPrefix;
  if (!prefix.empty() && hostPath.size() > prefix.size() &&
      hostPath.compare(0, prefix.size(), prefix) == 0) {
    return hostPath.c_str() + prefix.size();
  }
  return hostPath.c_str();
}

bool findHostEntry(const std::string& hostDir, const std::string& name, std::string* hostPath) {
  std::string dir = stripTrailingSlashes(hostDir.empty() ? std::string(".") : hostDir);
  std::string candidate = joinHost(dir, name);
  if (candidate.size() >= PATH_MAX) return false;
  struct stat st;
  if (stat(candidate.c_str(), &st) == 0) {
    *hostPath = candidate;
    return true;
  }
  std::string found;
  if (!cachedLookup(dir, name, &found)) return false;
  *hostPath = joinHost(dir, found);
  return true;
}

// The program's own creates and deletes update the list in place, so that
// writing or deleting many files in a large directory never re-reads it; the
// list takes the directory's new time and counts as settled. (A change by
// another program within the same clock tick as one of ours goes unseen by
// the case-insensitive look-up until the directory changes again; exact
// spellings are always found.)
void noteDirectoryChanged(const std::string& hostPath) {
  std::string p = stripTrailingSlashes(hostPath);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return;
  std::string dir = slash == 0 ? std::string("/") : p.substr(0, slash);
  std::string name = p.substr(slash + 1);
  forgetResolvedDirs(dir, name);
  // The entry itself may have been a cached directory that is gone now.
  caches().erase(p);
  auto it = caches().find(dir);
  if (it == caches().end()) return;
  DirCache& c = it->second;
  struct stat dirSt, entrySt;
  if (!c.valid || stat(dir.c_str(), &dirSt) != 0) {
    c.valid = false;
    return;
  }
  std::string key = lowerName(name);
  auto hit = c.names.find(key);
  if (lstat(p.c_str(), &entrySt) == 0) {
    if (hit == c.names.end()) {
      c.names.emplace(key, name);
    } else if (hit->second != name) {
      c.ambiguous.insert(key);
      if (name < hit->second) hit->second = name;
    }
  } else if (hit != c.names.end()) {
    if (c.ambiguous.count(key)) {
      // Which spellings are left is not known here.
      c.valid = false;
      return;
    }
    if (hit->second == name) c.names.erase(hit);
  }
  c.mtime = dirSt.st_mtim;
  c.dev = dirSt.st_dev;
  c.ino = dirSt.st_ino;
  c.racy = false;
}

uint64_t directoryReads() { return directoryReadCount; }

}  // namespace platform
