#include "platform/dir_stretch.h"

#include <cstring>

namespace platform {

int64_t stretchSeam(unsigned i, unsigned count) {
  constexpr uint64_t kHighWords = uint64_t{1} << 31;
  return int64_t((kHighWords / count * i) << 32);
}

bool joinStretches(const std::vector<Stretch>& stretches, std::vector<size_t>* counts) {
  counts->assign(stretches.size(), 0);
  // The entry the next stretch must begin with, and its position: the
  // first at or after the last seam, carried past stretches that hold no
  // entry of their own.
  const char* seamName = nullptr;
  int64_t seamAt = 0;
  bool ended = false;
  for (size_t i = 0; i < stretches.size(); ++i) {
    const Stretch& s = stretches[i];
    if (!s.ok) return false;
    if (ended) {
      if (!s.entries.empty()) return false;
      continue;
    }
    int64_t at = s.begin;
    if (i > 0) {
      if (s.entries.empty() || std::strcmp(s.name(0), seamName) != 0) return false;
      at = seamAt;
      if (at >= s.end) continue;
    }
    size_t taken = 0;
    while (taken < s.entries.size() && at < s.end) at = s.entries[taken++].nextAt;
    (*counts)[i] = taken;
    if (taken < s.entries.size()) {
      seamName = s.name(taken);
      seamAt = at;
    } else if (s.atEnd) {
      ended = true;
    } else {
      return false;  // it stopped short of its end
    }
  }
  return ended;
}

}  // namespace platform
