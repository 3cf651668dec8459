// The simulated data space behind the free-memory figure.
//
// The figure a reader can predict:
//
//   size      = QUARLO_MEMORY when it is set to a decimal number of bytes,
//               otherwise 655360 (a DOS conventional-memory machine)
//   free      = size - kStartupReserve (16384) - charged, and 0 when that
//               would be negative
//   available = free - 2500, at most 65535, and 0 when free < 2500
//
// `charged` is the sum of what the configuration model charged with
// chargeDataSpace and has not released; config/model.h states what each
// record and text costs. A charge that would make `charged` exceed
// size - kStartupReserve fails and charges nothing.
#include "platform/data_space.h"

#include <cstdlib>

namespace platform {
namespace {

constexpr uint64_t kDefaultSize = 655360;

struct Space {
  bool initialized = false;
  uint64_t size = kDefaultSize;
  uint64_t charged = 0;
};

Space& space() {
  static Space s;
  if (!s.initialized) {
    s.initialized = true;
    resetDataSpace();
  }
  return s;
}

// Bytes the model may hold in all: the size less the start-up reserve.
uint64_t capacity(const Space& s) { return s.size > kStartupReserve ? s.size - kStartupReserve : 0; }

}  // namespace

void resetDataSpace() {
  Space& s = space();
  s.size = kDefaultSize;
  s.charged = 0;
  const char* value = getenv("QUARLO_MEMORY");
  if (value != nullptr && *value) {
    char* end = nullptr;
    unsigned long long n = strtoull(value, &end, 10);
    if (end != value && *end == 0) s.size = n;
  }
}

bool chargeDataSpace(size_t bytes) {
  Space& s = space();
  uint64_t cap = capacity(s);
  if (s.charged > cap || uint64_t(bytes) > cap - s.charged) return false;
  s.charged += bytes;
  return true;
}

void releaseDataSpace(size_t bytes) {
  Space& s = space();
  s.charged = uint64_t(bytes) > s.charged ? 0 : s.charged - bytes;
}

uint32_t freeDataSpace() {
  Space& s = space();
  uint64_t cap = capacity(s);
  uint64_t free = s.charged >= cap ? 0 : cap - s.charged;
  return free > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(free);
}

uint16_t availableMemory() {
  uint32_t free = freeDataSpace();
  if (free < 2500) return 0;
  uint32_t available = free - 2500;
  return available > 65535 ? 65535 : uint16_t(available);
}

}  // namespace platform
