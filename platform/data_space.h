// The simulated data space behind the free-memory figure.
//
// The program was laid out for a small data space; its multipass splitting
// and its text-buffer size follow the free-memory figure. Here that figure
// is computed against QUARLO_MEMORY bytes (default 655360): free memory is
// that size, less kStartupReserve, less every byte charged by the
// configuration model. Charges are computed by the caller from the kind and
// length of what it keeps (see config/model.h), never from the host
// allocator, so the figure is the same on every host.
#ifndef QUARLO_PLATFORM_DATA_SPACE_H_
#define QUARLO_PLATFORM_DATA_SPACE_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Bytes the run time keeps for its stack and its own data at start-up.
constexpr uint32_t kStartupReserve = 16384;

// Re-reads QUARLO_MEMORY and forgets every charge. Runs implicitly on first
// use.
void resetDataSpace();
// Charges `bytes`; false (and nothing charged) when they do not fit.
bool chargeDataSpace(size_t bytes);
void releaseDataSpace(size_t bytes);
// Bytes still free in the data space.
uint32_t freeDataSpace();
// The program's free-memory figure: free bytes less 2,500, at most 65,535,
// and 0 when fewer than 2,500 are free.
uint16_t availableMemory();

}  // namespace platform

#endif  // QUARLO_PLATFORM_DATA_SPACE_H_
