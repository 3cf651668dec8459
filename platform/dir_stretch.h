// Joining a directory listing that was read in stretches at once.
//
// The position of an entry in a hash-indexed directory is its hash, and a
// read from a position goes on with the entries in hash order from there;
// each record gives the position of the entry after it. Such a listing can
// be cut into stretches of positions, each read by a thread of its own from
// its beginning until it holds the first entry at or after its end, which
// is the next stretch's first. The stretches are joined only where they
// meet: the next stretch must begin with that very entry. Anything else (the
// directory changed at a seam, or positions that are not what they seem)
// leaves the listing to one plain read.
#ifndef QUARLO_PLATFORM_DIR_STRETCH_H_
#define QUARLO_PLATFORM_DIR_STRETCH_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform {

// The position of the directory's end: past every entry.
constexpr int64_t kEndPosition = std::numeric_limits<int64_t>::max();

// Where stretch `i` of `count` begins (and stretch i - 1 ends). A position
// is the hash's high word halved, above its low word, while the entries
// come in the order of the whole hash: only at a position whose low word
// is 0 do the two orders agree on which entries lie before it.
int64_t stretchSeam(unsigned i, unsigned count);

struct StretchEntry {
  uint32_t nameAt;     // in Stretch::names
  int64_t nextAt;      // the position of the entry after it
  bool wanted;         // a name the listing hands over
};

struct Stretch {
  int64_t begin = 0;
  int64_t end = kEndPosition;
  std::vector<char> names;            // each with its NUL
  std::vector<StretchEntry> entries;  // in the order read
  bool atEnd = false;                 // the directory's end came before `end`
  bool ok = true;                     // read without an error
  const char* name(size_t k) const { return names.data() + entries[k].nameAt; }
};

// How many entries of each stretch, from its first, make up the listing in
// order; false when the stretches do not join into one listing.
bool joinStretches(const std::vector<Stretch>& stretches, std::vector<size_t>* counts);

}  // namespace platform

#endif  // QUARLO_PLATFORM_DIR_STRETCH_H_
