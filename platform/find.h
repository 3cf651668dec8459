// Directory search with DOS wildcards and attribute masks.
#ifndef QUARLO_PLATFORM_FIND_H_
#define QUARLO_PLATFORM_FIND_H_

#include <cstdint>
#include <functional>

namespace platform {

// DOS attribute bits.
enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

struct DirEntry {
  uint8_t attributes;
  uint16_t time;  // packed DOS time word of the last change (local time)
  uint16_t date;  // packed DOS date word
  uint32_t size;
  char name[13];  // 8.3 name as found on the host, NUL-terminated
};

struct DirSearch;  // opaque search state

// Starts a search for `pattern` (a DOS path whose last component may hold
// '*' and '?'). Mask 0 finds ordinary files only; kAttrHidden and
// kAttrDirectory in the mask add hidden entries and directories. Names that
// do not fit 8.3 are never found. Returns the search, or nullptr when
// nothing matches; the first entry goes into `entry`.
DirSearch* findFirstEntry(const char* pattern, unsigned mask, DirEntry* entry);
// False when the search is exhausted.
bool findNextEntry(DirSearch* search, DirEntry* entry);
void findCloseEntry(DirSearch* search);

// Calls `take` with the name of every ordinary file (no directory, no hidden
// entry) of the directory handle `dir` (see openDirectory) whose name fits
// 8.3 and matches the DOS wildcard `pattern`, in the host's order. Only the
// names are read: an entry is stat'ed only when the file system leaves its
// type open (or it is a symbolic link), so nothing about sizes or times is
// learnt. False when the directory cannot be read. `meanwhile`, when given,
// runs on the calling thread before the first name is taken, while other
// threads may already read the directory (see below). `*asideSeen`, when
// given, tells whether the directory holds an entry by a name deletions put
// files aside under (see aside.h).
bool listFiles(int dir, const char* pattern, const std::function<void(const char* name)>& take,
               const std::function<void()>& meanwhile = {}, bool* asideSeen = nullptr);
// A large hash-indexed directory is listed in a few stretches read at once;
// where the directory changed at a seam between them, the listing is read
// again in one piece. The stretches a listing of `dir` is read in (1: one
// piece), and the listings since the start of the process that had to be
// read again.
unsigned listingStretches(int dir);
uint64_t listingsReadAgain();

// Whether a host name fits the 8.3 form: up to 8 characters, optionally a
// dot and up to 3 more, none of them one DOS does not allow in a name. A
// leading '.' is the mark of a hidden entry and belongs to the name.
bool fitsShortName(const char* name);

// Whether an 8.3 name matches a DOS wildcard pattern, ignoring case, name
// and extension matched separately.
bool wildcardMatch(const char* pattern, const char* name);

}  // namespace platform

#endif  // QUARLO_PLATFORM_FIND_H_
